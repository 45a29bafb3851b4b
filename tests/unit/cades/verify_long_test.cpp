// Verification of the enhanced CAdES forms (T, X Long Type 1, A): each verifies with its times,
// tampered evidence and stamps fail, the long forms verify offline from what they carry, a
// verification does each piece of work once, and carried evidence answers without requests but
// never outweighs a revocation.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>

#include "asn1/attribute.h"
#include "cades/verify/verify_stamp.h"
#include "cades_verify_util.h"
#include "capi/cert/cert_impl.h"
#include "capi/cert/store_impl.h"
#include "net_test_util.h"
#include "stamp_test_util.h"
#include "support/work.h"
#include "tsp/client.h"
#include "validation/evidence/cades_refs.h"
#include "validation/evidence/evidence.h"
#include "validation/evidence/evidenced.h"
#include "validation/evidence/extraction.h"

using namespace msg_test;
using namespace cades_verify_test;

namespace {

// Every form the enhancement makes verifies with its times; the readers and the type detection
// see what it added.
TEST_F(CadesVerifyEnhanced, EnhancedFormsVerifyWithTheirTimes) {
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.signer);
        Bytes bes = SignOpenssl(f.signer, f.md, true, false);
        Bytes t = Enhance(bes, CADES_T, f.tsa);
        Bytes xl = Enhance(bes, CADES_X_LONG_TYPE_1, f.tsa);
        Bytes a = Enhance(xl, CADES_A, f.tsa);
        struct Row {
            const char* name;
            const Bytes* msg;
            DWORD verifyAs, type;
            bool cadesC, archive;
        } rows[] = {
            {"T", &t, CADES_T, CADES_T, false, false},
            {"X Long Type 1", &xl, CADES_X_LONG_TYPE_1, CADES_X_LONG_TYPE_1, true, false},
            {"X Long Type 1, default form", &xl, CADES_DEFAULT, CADES_X_LONG_TYPE_1, true, false},
            {"A", &a, CADES_A, CADES_A, true, true},
            {"A as X Long Type 1", &a, CADES_X_LONG_TYPE_1, CADES_A, true, false},
            {"A as BES", &a, CADES_BES, CADES_A, false, false},
        };
        for (const Row& r : rows) {
            SCOPED_TRACE(r.name);
            Verdict v = VerifyAttached(*r.msg, r.verifyAs);
            ASSERT_TRUE(v.ok) << std::hex << v.error << " status "
                              << (v.info ? v.info->dwStatus : 99);
            EXPECT_EQ(v.content, kContent);
            EXPECT_EQ(v.info->dwStatus, 0u);
            EXPECT_NE(v.info->pSigningTime, nullptr);
            EXPECT_EQ(v.info->pSignatureTimeStampTime != nullptr, r.verifyAs != CADES_BES);
            EXPECT_EQ(v.info->pCadesCTimeStampTime != nullptr, r.cadesC);
            EXPECT_EQ(v.info->pArchiveTimeStampTime != nullptr, r.archive);
            if (r.cadesC) {
                EXPECT_GE(CSP_CompareFileTime(v.info->pCadesCTimeStampTime,
                                              v.info->pSignatureTimeStampTime),
                          0);
            }
            if (r.archive) {
                EXPECT_GE(CSP_CompareFileTime(v.info->pArchiveTimeStampTime,
                                              v.info->pCadesCTimeStampTime),
                          0);
            }
            Msg m = decode(*r.msg);
            DWORD type = 0;
            ASSERT_TRUE(CadesMsgGetType(m.get(), 0, &type));
            EXPECT_EQ(type, r.type);
        }
        // A form the signature does not reach.
        Verdict v = VerifyAttached(t, CADES_X_LONG_TYPE_1);
        EXPECT_FALSE(v.ok);

        // The readers hand out what the enhancement stored.
        Msg m = decode(a);
        PCRYPT_SEQUENCE_OF_ANY stamps = nullptr;
        ASSERT_TRUE(CadesMsgGetSignatureTimestamps(m.get(), 0, &stamps));
        ASSERT_EQ(stamps->cValue, 1u);
        EXPECT_EQ(Blob(stamps->rgValue[0]), AttrValue(a, kTs));
        CadesFreeBlobArray(stamps);
        for (DWORD flags : {0u, 1u}) {
            ASSERT_TRUE(CadesMsgGetArchiveTimestamps(m.get(), 0, flags, nullptr, &stamps))
                << std::hex << CSP_GetLastError();
            ASSERT_EQ(stamps->cValue, 1u);
            // Re-exported in time order, the token is the stored one.
            EXPECT_EQ(Blob(stamps->rgValue[0]), AttrValue(a, kArchiveOid));
            CadesFreeBlobArray(stamps);
        }
        PCRYPT_SEQUENCE_OF_ANY certs = nullptr, crls = nullptr, ocsp = nullptr;
        ASSERT_TRUE(CadesMsgGetCertificateValues(m.get(), 0, &certs));
        EXPECT_GE(certs->cValue, 2u);  // the authority's and the signer's chains
        CadesFreeBlobArray(certs);
        ASSERT_TRUE(CadesMsgGetRevocationValues(m.get(), 0, &crls, &ocsp));
        EXPECT_GE(crls->cValue + ocsp->cValue, 1u);
        CadesFreeBlobArray(crls);
        CadesFreeBlobArray(ocsp);
    }
}

// Enhancing and verifying the time-stamped forms frees no context twice and none the code does not
// own: the platform's count of refused frees stays where it was. (A stale free of a context the
// time-stamp still held could drop the reference of whatever context took its address since.)
TEST_F(CadesVerifyEnhanced, StampedFormsFreeOnlyTheContextsTheyOwn) {
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.signer);
        const uint64_t refused = trv::work::Read(trv::work::Event::kRefusedContextFrees);
        Bytes bes = SignOpenssl(f.signer, f.md, true, false);
        Bytes t = Enhance(bes, CADES_T, f.tsa);
        Bytes xl = Enhance(bes, CADES_X_LONG_TYPE_1, f.tsa);
        EXPECT_EQ(trv::work::Read(trv::work::Event::kRefusedContextFrees), refused)
            << "while enhancing";
        struct Row {
            const char* name;
            const Bytes* msg;
            DWORD form;
        };
        for (const Row& r :
             {Row{"T", &t, CADES_T}, Row{"X Long Type 1", &xl, CADES_X_LONG_TYPE_1}}) {
            SCOPED_TRACE(r.name);
            const uint64_t before = trv::work::Read(trv::work::Event::kRefusedContextFrees);
            Verdict v = VerifyAttached(*r.msg, r.form);
            ASSERT_TRUE(v.ok) << std::hex << v.error;
            EXPECT_EQ(trv::work::Read(trv::work::Event::kRefusedContextFrees), before);
        }
    }
}

// Tampered enhanced signatures fail at the stage that catches them.
TEST_F(CadesVerifyEnhanced, TamperedEvidenceAndStampsFail) {
    Bytes bes = SignOpenssl("signer-rsa", "sha256", true, false);
    Signer rsa(kSigners[3]);
    Bytes otherBes =
        Enhance(Enhance(SignBes(rsa, false, Bytes(50, 7)), CADES_X_LONG_TYPE_1, "tsa-rsa"), CADES_A,
                "tsa-rsa");
    Bytes xl = Enhance(bes, CADES_X_LONG_TYPE_1, "tsa-rsa");
    Bytes a = Enhance(xl, CADES_A, "tsa-rsa");
    Bytes t = Enhance(bes, CADES_T, "tsa-rsa");
    {
        Verdict v = VerifyAttached(a, CADES_A);
        ASSERT_TRUE(v.ok) << std::hex << v.error << " status " << (v.info ? v.info->dwStatus : 99);
    }

    Bytes otherStamp = AttrValue(otherBes, kTs);
    Bytes otherArchive = AttrValue(otherBes, kArchiveOid);
    // A reference whose hash no longer matches its value: a byte of the last certificate hash.
    Bytes refs = AttrValue(xl, kCertRefsOid);
    Bytes badRefs = refs;
    std::vector<Bytes> ids = der_edit::elements(badRefs);
    std::vector<Bytes> first = der_edit::elements(ids.at(0));
    first.at(0).back() ^= 1;  // otherHash (SHA-1 form) or its hashValue's last octet
    ids.at(0) = der_edit::constructed(0x30, first);
    badRefs = der_edit::constructed(0x30, ids);

    static const SignerCase kRevoked{"revoked-rsa", PROV_RSA_AES,
                                     L"Microsoft Enhanced RSA and AES Cryptographic Provider",
                                     "2.16.840.1.101.3.4.2.1", "sha256"};
    Signer revoked(kRevoked);
    Bytes revokedT = Enhance(SignBes(revoked, false), CADES_T, "tsa-rsa");
    // Stamped before the signer's revocation: the stamp's time counts for X Long Type 1, whose
    // evidence shows the revocation came later; T judges the chain now.
    Bytes revokedBes = SignBes(revoked, false);
    Bytes revokedLaterT = EnhanceAt(revokedBes, CADES_T, MisbehavingTsa("tsa-time-past", "rsa"));
    Bytes revokedLaterXl =
        EnhanceAt(revokedBes, CADES_X_LONG_TYPE_1, MisbehavingTsa("tsa-time-past", "rsa"));

    struct Case {
        const char* name;
        Bytes msg;
        DWORD form;
        std::vector<DWORD> statuses;
        bool ok = false;
    } cases[] = {
        {"signature time-stamp over other data", Replace(t, kTs, &otherStamp), CADES_T, {3}},
        {"archive time-stamp over other data",
         Replace(a, kArchiveOid, &otherArchive),
         CADES_A,
         {14}},
        {"revocation values removed",
         Replace(xl, kRevValuesOid, nullptr),
         CADES_X_LONG_TYPE_1,
         {1, 2, 4, 5, 6, 7, 9, 12}},
        {"certificate reference hash changed",
         Replace(xl, kCertRefsOid, &badRefs),
         CADES_X_LONG_TYPE_1,
         {1, 2, 4, 9}},
        {"revoked signer before the signature time-stamp", revokedT, CADES_T, {6}},
        {"revoked signer after the signature time-stamp, T", revokedLaterT, CADES_T, {6}},
        {"revoked signer after the signature time-stamp, X Long Type 1",
         revokedLaterXl,
         CADES_X_LONG_TYPE_1,
         {0},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Verdict v = VerifyAttached(c.msg, c.form);
        EXPECT_EQ(v.ok, c.ok);
        EXPECT_TRUE(c.ok ? v.error == S_OK : FAILED(v.error)) << std::hex << v.error;
        ASSERT_NE(v.info, nullptr);
        EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), v.info->dwStatus),
                  c.statuses.end())
            << "status " << v.info->dwStatus << " error " << std::hex << v.error;
    }
}

// Evidence read once is kept by its exact bytes: in one process, a signature whose evidence
// differs from a good one's in one octet, and a revoked signer, are each judged as if alone, and
// the good signature again after them.
TEST_F(CadesVerifyEnhanced, VerdictsOfOneProcessStayApart) {
    const char kCertValuesOid[] = "1.2.840.113549.1.9.16.2.23";
    Bytes xl =
        Enhance(SignOpenssl("signer-rsa", "sha256", true, false), CADES_X_LONG_TYPE_1, "tsa-rsa");
    static const SignerCase kRevoked{"revoked-rsa", PROV_RSA_AES,
                                     L"Microsoft Enhanced RSA and AES Cryptographic Provider",
                                     "2.16.840.1.101.3.4.2.1", "sha256"};
    Signer revoked(kRevoked);
    Bytes revokedT = Enhance(SignBes(revoked, false), CADES_T, "tsa-rsa");
    // One octet of the last certificate value's signature, and of the last reference's hash.
    std::vector<Bytes> values = der_edit::elements(AttrValue(xl, kCertValuesOid));
    values.back().back() ^= 1;
    Bytes badValues = der_edit::constructed(0x30, values);
    std::vector<Bytes> refs = der_edit::elements(AttrValue(xl, kCertRefsOid));
    std::vector<Bytes> last = der_edit::elements(refs.back());
    last.at(0).back() ^= 1;
    refs.back() = der_edit::constructed(0x30, last);
    Bytes badRefs = der_edit::constructed(0x30, refs);
    struct Row {
        const char* name;
        Bytes msg;
        DWORD form;
        bool ok;
    } rows[] = {
        {"good", xl, CADES_X_LONG_TYPE_1, true},
        {"revoked signer", revokedT, CADES_T, false},
        {"good after the revoked one", xl, CADES_X_LONG_TYPE_1, true},
        {"a certificate value changed", Replace(xl, kCertValuesOid, &badValues),
         CADES_X_LONG_TYPE_1, false},
        {"good after the changed value", xl, CADES_X_LONG_TYPE_1, true},
        {"a certificate reference changed", Replace(xl, kCertRefsOid, &badRefs),
         CADES_X_LONG_TYPE_1, false},
        {"good after the changed reference", xl, CADES_X_LONG_TYPE_1, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Verdict v = VerifyAttached(r.msg, r.form);
        EXPECT_EQ(v.ok != FALSE, r.ok)
            << std::hex << v.error << " status " << (v.info ? v.info->dwStatus : 99);
    }
}

}  // namespace

namespace {

// What a verification in the offline child gave (times zero when not reported).
struct OfflineVerdict {
    BOOL ok;
    HRESULT error;
    DWORD status;
    FILETIME stamp, cadesC, archive;
};

FILETIME TimeOrZero(const FILETIME* t) {
    return t != nullptr ? *t : FILETIME{0, 0};
}

bool SameTime(const FILETIME& a, const FILETIME& b) {
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

OfflineVerdict ToOffline(const Verdict& v) {
    OfflineVerdict o{v.ok, v.error, v.info ? v.info->dwStatus : 99u, {0, 0}, {0, 0}, {0, 0}};
    if (v.info) {
        o.stamp = TimeOrZero(v.info->pSignatureTimeStampTime);
        o.cadesC = TimeOrZero(v.info->pCadesCTimeStampTime);
        o.archive = TimeOrZero(v.info->pArchiveTimeStampTime);
    }
    return o;
}

// Each message verified under its form in a child process with no network at all (a network
// namespace of its own) and a fresh platform home that holds the trust stores and settings of
// this one but no URL cache, so only what a signature carries can answer. Empty when the child
// cannot leave the network.
std::vector<OfflineVerdict> VerifyOffline(const std::vector<std::pair<const Bytes*, DWORD>>& jobs) {
    namespace fs = std::filesystem;
    std::string home = fs::path(trv_test::home()).parent_path() / "trovane-offline-XXXXXX";
    EXPECT_NE(mkdtemp(home.data()), nullptr);
    fs::copy(trv_test::home(), home, fs::copy_options::recursive);
    fs::remove_all(fs::path(home) / "urlcache");
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    EXPECT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        if (unshare(CLONE_NEWNET) != 0) {
            _exit(77);
        }
        setenv("TROVANE_HOME", home.c_str(), 1);
        for (const auto& job : jobs) {
            OfflineVerdict o = ToOffline(VerifyAttached(*job.first, job.second));
            if (write(fds[1], &o, sizeof o) != (ssize_t)sizeof o) {
                _exit(3);
            }
        }
        _exit(0);
    }
    close(fds[1]);
    std::vector<OfflineVerdict> out;
    OfflineVerdict o{};
    while (read(fds[0], &o, sizeof o) == (ssize_t)sizeof o) {
        out.push_back(o);
    }
    close(fds[0]);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    std::error_code ec;
    fs::remove_all(home, ec);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        return {};
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(out.size(), jobs.size());
    return out;
}

// msg whose signer-0 attribute of type oid (a SEQUENCE OF) lost its elements equal to element.
Bytes WithoutElement(const Bytes& msg, const char* oid, const Bytes& element) {
    std::vector<Bytes> parts = der_edit::elements(AttrValue(msg, oid));
    size_t before = parts.size();
    parts.erase(std::remove(parts.begin(), parts.end(), element), parts.end());
    EXPECT_LT(parts.size(), before);
    Bytes value = der_edit::constructed(0x30, parts);
    return Replace(msg, oid, &value);
}

// msg whose archive time-stamp token was changed by edit.
Bytes WithArchiveToken(const Bytes& msg, const std::function<Bytes(const Bytes&)>& edit) {
    Bytes token = edit(AttrValue(msg, kArchiveOid));
    return Replace(msg, kArchiveOid, &token);
}

}  // namespace

// X Long Type 1 and A verify offline from the evidence they carry, with the times they show
// online; with one embedded value taken away they do not.
TEST_F(CadesVerifyEnhanced, LongFormsOffline) {
    const char kCertValuesOid[] = "1.2.840.113549.1.9.16.2.23";
    Bytes bes = SignOpenssl("signer-gost2012-256", "md_gost12_256", true, false);
    Bytes xl = Enhance(bes, CADES_X_LONG_TYPE_1, "tsa-gost");
    Bytes a = Enhance(xl, CADES_A, "tsa-gost");
    Bytes xlNoRevocation = Replace(xl, kRevValuesOid, nullptr);
    Bytes xlNoCaCert = WithoutElement(xl, kCertValuesOid, read_file(pki("inter-gost.der")));
    Bytes aNoTokenRevocation =
        WithArchiveToken(a, [&](const Bytes& t) { return Replace(t, kRevValuesOid, nullptr); });
    Bytes aNoTokenStatus = WithArchiveToken(a, [&](const Bytes& t) {
        return Replace(Replace(t, kRevValuesOid, nullptr), "1.2.840.113549.1.9.16.2.22", nullptr);
    });
    struct Row {
        const char* name;
        const Bytes* msg;
        DWORD form;
        HRESULT error;  // offline; S_OK: verifies with the times it shows online
        bool online;    // verifies online
    } rows[] = {
        {"X Long Type 1", &xl, CADES_X_LONG_TYPE_1, S_OK, true},
        {"A", &a, CADES_A, S_OK, true},
        // The references name values the signature no longer carries.
        {"X Long Type 1 without revocation values", &xlNoRevocation, CADES_X_LONG_TYPE_1, kNotFound,
         false},
        {"A whose archive token lost its revocation values", &aNoTokenRevocation, CADES_A,
         kNotFound, false},
        // Values required: the chain cannot be built from what is carried.
        {"X Long Type 1 without the CA certificate value", &xlNoCaCert, CADES_X_LONG_TYPE_1,
         CERT_E_CHAINING, false},
        // Nothing carried tells the archive authority's status now: online asks the services.
        {"A whose archive token lost its revocation references and values", &aNoTokenStatus,
         CADES_A, CERT_E_REVOCATION_FAILURE, true},
    };
    std::vector<std::pair<const Bytes*, DWORD>> jobs;
    for (const Row& r : rows) {
        jobs.emplace_back(r.msg, r.form);
    }
    std::vector<OfflineVerdict> offline = VerifyOffline(jobs);
    if (offline.empty()) {
        GTEST_SKIP() << "no network namespace for this user";
    }
    ASSERT_EQ(offline.size(), jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i) {
        const Row& r = rows[i];
        const OfflineVerdict& o = offline[i];
        SCOPED_TRACE(r.name);
        OfflineVerdict online = ToOffline(VerifyAttached(*r.msg, r.form));
        EXPECT_EQ(online.ok != FALSE, r.online) << std::hex << online.error;
        if (r.error != S_OK) {
            EXPECT_FALSE(o.ok);
            EXPECT_EQ(o.error, r.error)
                << std::hex << o.error << " status " << std::dec << o.status;
            continue;
        }
        ASSERT_TRUE(o.ok) << std::hex << o.error << " status " << std::dec << o.status;
        EXPECT_EQ(o.status, 0u);
        EXPECT_TRUE(SameTime(o.stamp, online.stamp));
        EXPECT_TRUE(SameTime(o.cadesC, online.cadesC));
        EXPECT_TRUE(SameTime(o.archive, online.archive));
        EXPECT_NE(o.stamp.dwHighDateTime, 0u);
        EXPECT_NE(o.cadesC.dwHighDateTime, 0u);
        EXPECT_EQ(o.archive.dwHighDateTime != 0, r.form == CADES_A);
        Msg m = decode(*r.msg);
        DWORD type = 0;
        ASSERT_TRUE(CadesMsgGetType(m.get(), 0, &type));
        EXPECT_EQ(type, r.form);
    }
}

// One verification opens each system store it reads once: the signer's evidence, each stamp's and
// every chain it builds share that open, so it checks no more directories than there are stores
// it reads, however many stamps and chains the form carries: My, CA, AddressBook and Root of the
// user and Root of the machine; as a BES (whose revocation is asked for online), also the
// machine's Trust, TrustedPeople and CA, where an OCSP request looks for its responder.
TEST_F(CadesVerifyEnhanced, AVerificationChecksEachSystemStoreOnce) {
    Bytes bes = SignOpenssl("signer-gost2012-256", "md_gost12_256", true, false);
    Bytes xl = Enhance(bes, CADES_X_LONG_TYPE_1, "tsa-gost");
    const struct {
        DWORD form;
        uint64_t stores;
    } forms[] = {{CADES_BES, 8}, {CADES_X_LONG_TYPE_1, 5}};
    for (const auto& f : forms) {
        SCOPED_TRACE(f.form);
        for (int round = 0; round < 2; ++round) {
            const uint64_t before = trv::work::Read(trv::work::Event::kSystemStoreStamps);
            Verdict v = VerifyAttached(xl, f.form);
            EXPECT_TRUE(v.ok) << std::hex << v.error;
            EXPECT_LE(trv::work::Read(trv::work::Event::kSystemStoreStamps) - before, f.stores);
        }
    }
}

// One verification reads the evidence the signer carries once, for its own evidence and for that
// of each of its time-stamps (which includes the signer's): the signer's attributes and each
// token's are read once each, and the signer's values, message store and collections are not
// made again for each stamp. An X Long Type 1 signature has a signature and a CAdES-C time-stamp,
// each token carrying its authority's evidence attributes.
TEST_F(CadesVerifyEnhanced, AVerificationReadsTheSignersEvidenceOnce) {
    // The stores the extractions and chains of one verification open, at most.
    const uint64_t kXlStoreOpens = 48;
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.signer);
        Bytes xl = Enhance(SignOpenssl(f.signer, f.md, true, false), CADES_X_LONG_TYPE_1, f.tsa);
        for (int round = 0; round < 2; ++round) {
            const uint64_t reads = trv::work::Read(trv::work::Event::kEvidenceReads);
            const uint64_t opens = trv::work::Read(trv::work::Event::kCertStoreOpens);
            Verdict v = VerifyAttached(xl, CADES_X_LONG_TYPE_1);
            EXPECT_TRUE(v.ok) << std::hex << v.error;
            // The signer's attributes, then each token's.
            EXPECT_EQ(trv::work::Read(trv::work::Event::kEvidenceReads) - reads, 3u);
            EXPECT_LE(trv::work::Read(trv::work::Event::kCertStoreOpens) - opens, kXlStoreOpens);
        }
    }
}

// One X Long Type 1 verification reads each of its two tokens (the signature and the CAdES-C
// time-stamp) as a message once, though the chain store of each stamp takes the signature
// time-stamp's evidence too; takes each token's attribute arrays as its import read them (its
// signer found and checked from the signed ones too: only the signature's signer's are read from a
// message, by its evidence and by its identifier reader); hashes
// each authority against its token's reference once (the search finds it, the verification of
// the token does not hash it again); and asks the encoder for none of the three attributes the
// CAdES-C stamp covers (each is one SEQUENCE value, composed from its bytes as they stand).
TEST_F(CadesVerifyEnhanced, AVerificationReadsEachTokenOnce) {
    using trv::work::Event;
    using trv::work::Read;
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.signer);
        Bytes xl = Enhance(SignOpenssl(f.signer, f.md, true, false), CADES_X_LONG_TYPE_1, f.tsa);
        for (int round = 0; round < 2; ++round) {
            const uint64_t tokenReads = Read(Event::kTokenReads);
            const uint64_t attributeReads = Read(Event::kStampAttributeReads);
            const uint64_t authorityHashes = Read(Event::kStampAuthorityHashes);
            const uint64_t encodings = Read(Event::kCadesCAttributeEncodings);
            const uint64_t signedReads = Read(Event::kSignedAttributeReads);
            Verdict v = VerifyAttached(xl, CADES_X_LONG_TYPE_1);
            EXPECT_TRUE(v.ok) << std::hex << v.error;
            EXPECT_EQ(Read(Event::kTokenReads) - tokenReads, 2u);
            EXPECT_EQ(Read(Event::kStampAttributeReads) - attributeReads, 0u);
            EXPECT_EQ(Read(Event::kStampAuthorityHashes) - authorityHashes, 2u);
            EXPECT_EQ(Read(Event::kCadesCAttributeEncodings) - encodings, 0u);
            EXPECT_EQ(Read(Event::kSignedAttributeReads) - signedReads, 2u);
        }
    }
}

// A CAdES-C input attribute composed from its value's bytes is the encoder's DER of it, byte for
// byte, whatever the value's length form; what the encoder would not keep as it stands (a value
// that is no single definite SEQUENCE or SET, more values, another type) is left to the encoder.
TEST(CadesCInput, ComposedAttributesAreTheEncodersBytes) {
    auto sequenceOf = [](size_t contentSize) {
        Bytes v = {0x30};
        if (contentSize < 0x80) {
            v.push_back(static_cast<unsigned char>(contentSize));
        } else if (contentSize < 0x100) {
            v.insert(v.end(), {0x81, static_cast<unsigned char>(contentSize)});
        } else if (contentSize < 0x10000) {
            v.insert(v.end(), {0x82, static_cast<unsigned char>(contentSize >> 8),
                               static_cast<unsigned char>(contentSize)});
        } else {
            v.insert(v.end(), {0x83, static_cast<unsigned char>(contentSize >> 16),
                               static_cast<unsigned char>(contentSize >> 8),
                               static_cast<unsigned char>(contentSize)});
        }
        v.resize(v.size() + contentSize, 0x05);  // content bytes are the encoder's to keep
        return v;
    };
    struct Case {
        const char* name;
        const char* oid;
        std::vector<Bytes> values;
        bool composed;
    };
    const Case cases[] = {
        {"short SEQUENCE", kOidSignatureTimeStamp, {{0x30, 0x03, 0x02, 0x01, 0x05}}, true},
        {"SET", kOidCompleteCertRefs, {{0x31, 0x03, 0x02, 0x01, 0x01}}, true},
        {"one length octet", kOidCompleteRevRefs, {sequenceOf(0x7F - 0x10)}, true},
        {"outer length 0x81", kOidSignatureTimeStamp, {sequenceOf(0xC8)}, true},
        {"outer length 0x82", kOidSignatureTimeStamp, {sequenceOf(0x12C)}, true},
        {"outer length 0x83", kOidCompleteCertRefs, {sequenceOf(0x11170)}, true},
        {"value in a long length form",
         kOidCompleteRevRefs,
         {{0x30, 0x81, 0x03, 0x02, 0x01, 0x05}},
         true},
        {"indefinite inside",
         kOidSignatureTimeStamp,
         {{0x30, 0x07, 0x31, 0x80, 0x02, 0x01, 0x05, 0x00, 0x00}},
         true},
        {"INTEGER", kOidSignatureTimeStamp, {{0x02, 0x01, 0x05}}, false},
        {"indefinite", kOidSignatureTimeStamp, {{0x30, 0x80, 0x02, 0x01, 0x05, 0x00, 0x00}}, false},
        {"trailing octet", kOidCompleteCertRefs, {{0x30, 0x03, 0x02, 0x01, 0x05, 0x00}}, false},
        {"two values",
         kOidCompleteRevRefs,
         {{0x30, 0x03, 0x02, 0x01, 0x07}, {0x30, 0x03, 0x02, 0x01, 0x05}},
         false},
        {"no value", kOidCompleteRevRefs, {}, false},
        {"another type", "1.2.840.113549.1.9.16.2.23", {{0x30, 0x03, 0x02, 0x01, 0x05}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> values = c.values;
        std::vector<CRYPT_ATTR_BLOB> blobs;
        for (Bytes& v : values) {
            blobs.push_back(CRYPT_ATTR_BLOB{static_cast<DWORD>(v.size()), v.data()});
        }
        CRYPT_ATTRIBUTE attr{const_cast<char*>(c.oid), static_cast<DWORD>(blobs.size()),
                             blobs.empty() ? nullptr : blobs.data()};
        std::vector<unsigned char> composed;
        ASSERT_EQ(CadesMsgVerifySignatureImplNamespace::ComposeCadesCAttribute(attr, composed),
                  c.composed);
        if (!c.composed) {
            continue;
        }
        ATL::CStringA encoded;
        ASSERT_EQ(ATL2::CryptEncodeObject(PKCS_ATTRIBUTE, &attr, encoded), S_OK);
        const auto* der = reinterpret_cast<const unsigned char*>(encoded.GetString());
        EXPECT_EQ(composed, Bytes(der, der + encoded.GetLength()));
    }
}

// A long form whose evidence answers for every certificate it names verifies without a request:
// each OCSP request would reach the proxy, which counts them and answers none. The intermediate
// proved by its root's OCSP answer and, with that responder denied at enhancement, by its root's
// CRL (issued as it is fetched). The CAdES-C token's authority is judged at the present time, when
// a request would be allowed, by evidence issued after that stamp: the token carries it, so it
// answers also when the authority answers seconds after the evidence the stamp covers was read.
TEST_F(CadesVerifyEnhanced, EvidenceCarriedAnswersWithoutRequests) {
    ASSERT_TRUE(IsLegacyPolicyReading());  // the OCSP policy is read per request
    for (const Family& f : kFamilies) {
        const std::string family = std::string(f.tsa).substr(4);
        Bytes bes = SignOpenssl(f.signer, f.md, true, false);
        struct Row {
            const char* name;
            bool byCrl, slowAuthority;
        } rows[] = {{"by OCSP", false, false},
                    {"intermediate by CRL", true, false},
                    {"by OCSP, the authority answering seconds later", false, true}};
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(f.signer) + ", " + r.name);
            Bytes xl;
            {
                std::optional<ocsp_test::ScopedPolicy> deny;
                if (r.byCrl) {
                    deny.emplace(ocsp_test::ScopedPolicy::list(
                        "DeniedOCSPs", trv_test::peer_url("ocsp-root-" + family)));
                }
                xl = r.slowAuthority ? EnhanceAt(bes, CADES_X_LONG_TYPE_1,
                                                 MisbehavingTsa("slow", family.c_str()))
                                     : Enhance(bes, CADES_X_LONG_TYPE_1, f.tsa);
            }
            ASSERT_EQ(AttrValue(xl, kRevValuesOid).empty(), false);
            trv_test::LoopbackPeer proxy({trv_test::LoopbackPeer::Answer{503, "", "", false}});
            const std::string proxyUrl = proxy.url("");
            const std::wstring proxyUri(proxyUrl.begin(), proxyUrl.end());
            CADES_PROXY_PARA proxyPara{sizeof proxyPara, proxyUri.c_str(), nullptr};
            CRYPT_VERIFY_MESSAGE_PARA vp = MessagePara();
            CADES_VERIFICATION_PARA cvp{};
            cvp.dwSize = sizeof cvp;
            cvp.dwCadesType = CADES_X_LONG_TYPE_1;
            cvp.pProxyPara = &proxyPara;
            CADES_VERIFY_MESSAGE_PARA para{sizeof para, &vp, &cvp};
            for (int round = 0; round < 2; ++round) {
                PCADES_VERIFICATION_INFO info = nullptr;
                BOOL ok = CadesVerifyMessage(&para, 0, xl.data(), (DWORD)xl.size(), nullptr, &info);
                Info owned(info);
                EXPECT_TRUE(ok) << std::hex << CSP_GetLastError();
                ASSERT_NE(owned, nullptr);
                EXPECT_EQ(owned->dwStatus, 0u);
                EXPECT_NE(owned->pCadesCTimeStampTime, nullptr);
            }
            std::vector<std::string> asked = proxy.requests();
            EXPECT_TRUE(asked.empty())
                << asked.size()
                << " requests, the first: " << asked.front().substr(0, asked.front().find('\r'));
        }
    }
}

// msg with an OCSP answer carried in its revocation values, and referenced, as a long form
// carries it.
Bytes WithOcspAnswer(const Bytes& msg, const Trovane::CBlob& response) {
    Trovane::CBlob basic = ExctractEncodedBasicOCSPResponse(response);
    CCachedOcspId cached(basic);
    Trovane::PKI::CAdES::COcspListID ids;
    ids.push_back(MakeOcspIdFromBasicOcspResponse(
        cached.basicResponse(), basic,
        Trovane::ASN1::CAlgorithmIdentifierEx(Trovane::ASN1::kSha256Oid)));
    Trovane::PKI::CAdES::CCrlOcspRef ref;
    ref.put_ocspids(&ids);
    Trovane::PKI::CAdES::CCompleteRevocationRefs refs;
    refs.push_back(ref);
    Trovane::CBlobList answers;
    answers.push_back(basic);
    Trovane::PKI::CAdES::CRevocationValues values;
    values.put_ocspVals(&answers);
    Trovane::CBlob r = refs.encode(), v = values.encode();
    Msg m = decode(msg);
    AddUnsigned(m.get(), "1.2.840.113549.1.9.16.2.22", Bytes(r.pbData(), r.pbData() + r.cbData()));
    AddUnsigned(m.get(), kRevValuesOid, Bytes(v.pbData(), v.pbData() + v.cbData()));
    return param(m.get(), CMSG_ENCODED_MESSAGE);
}

// A CRL the presenter puts into a message is as old as he chooses: the CA's CRL from before the
// revocation (thisUpdate 2025-01-01, current till 2045) does not outweigh the responder that says
// "revoked", nor a revoked answer carried beside it, nor, with the responder denied, the CA's
// newer CRL at its distribution point. The status at the present time is asked of the live
// sources; what was carried answers only for a time it was issued after.
TEST_F(CadesVerifyEnhanced, ACarriedOldCrlDoesNotOutweighARevocation) {
    ASSERT_TRUE(IsLegacyPolicyReading());  // the OCSP policy is read per request
    const Bytes oldCrl = capi_test::pki("inter-rsa-base.crl");
    const Trovane::CBlob revokedAnswer = ocsp_test::responder_answer("revoked-rsa");
    const Bytes pkcs7 = SignOpenssl("revoked-rsa", "sha256", false, false);
    const Bytes bes = SignOpenssl("revoked-rsa", "sha256", true, false);
    const Bytes t = Enhance(bes, CADES_T, "tsa-rsa");
    struct Form {
        const char* name;
        DWORD form;
        Bytes msg;
    } forms[] = {{"PKCS #7", PKCS7_TYPE, pkcs7}, {"BES", CADES_BES, bes}, {"T", CADES_T, t}};
    for (const Form& f : forms) {
        for (bool answerCarried : {false, true}) {
            for (bool responderDenied : {false, true}) {
                SCOPED_TRACE(std::string(f.name) + (answerCarried ? ", answer carried" : "") +
                             (responderDenied ? ", responder denied" : ""));
                Bytes msg = stamp_test::with_crl(f.msg, oldCrl);
                if (answerCarried) {
                    msg = WithOcspAnswer(msg, revokedAnswer);
                }
                std::optional<ocsp_test::ScopedPolicy> deny;
                if (responderDenied) {
                    deny.emplace(ocsp_test::ScopedPolicy::list(
                        "DeniedOCSPs", trv_test::peer_url("ocsp-inter-rsa")));
                }
                Verdict v = VerifyAttached(msg, f.form);
                EXPECT_FALSE(v.ok);
                EXPECT_EQ(v.error, CERT_E_REVOKED) << std::hex << v.error;
                ASSERT_NE(v.info, nullptr);
                EXPECT_EQ(v.info->dwStatus, 6u);
            }
        }
    }
    // The signer's CRL of the same CA answers for a good signer as it did.
    Verdict good =
        VerifyAttached(stamp_test::with_crl(SignOpenssl("signer-rsa", "sha256", true, false),
                                            capi_test::pki("inter-rsa.crl")),
                       CADES_BES);
    EXPECT_TRUE(good.ok) << std::hex << good.error;
}

// A time-stamping authority's chain obeys the signer's rule: a CRL its CA issued before the
// authority's revocation (thisUpdate 2025-01-01, current till 2045), carried in the signature or
// in the token, does not vouch for the authority while its responder says "revoked". A CRL of the
// CA issued after the stamp answers for a good authority with its responder denied.
TEST_F(CadesVerifyEnhanced, ACarriedOldCrlDoesNotVouchForARevokedAuthority) {
    const Bytes oldCrl = capi_test::pki("inter-rsa-base.crl");
    const Bytes t = Enhance(SignOpenssl("signer-rsa", "sha256", true, false), CADES_T, "tsa-rsa");
    const Bytes revokedToken = stamp_test::restamped(AttrValue(t, kTs), "tsa-revoked-rsa");
    const Bytes revokedTokenWithCrl = stamp_test::with_crl(revokedToken, oldCrl);
    const Bytes byRevoked = Replace(t, kTs, &revokedToken);
    struct Row {
        const char* name;
        Bytes msg;
    } rows[] = {
        {"nothing carried", byRevoked},
        {"old CRL in the signature", stamp_test::with_crl(byRevoked, oldCrl)},
        {"old CRL in the token", Replace(t, kTs, &revokedTokenWithCrl)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Verdict v = VerifyAttached(r.msg, CADES_T);
        EXPECT_FALSE(v.ok);
        EXPECT_EQ(v.error, CERT_E_REVOKED) << std::hex << v.error;
    }
    // Control: the good authority's token with its CA's CRL issued after the stamp.
    const Bytes freshCrl =
        net_test::issue_crl("inter-rsa", "after-stamp", Trovane::CDateTime::Now(), "");
    const Bytes tokenWithCrl = stamp_test::with_crl(AttrValue(t, kTs), freshCrl);
    ocsp_test::ScopedPolicy deny =
        ocsp_test::ScopedPolicy::list("DeniedOCSPs", trv_test::peer_url("ocsp-inter-rsa"));
    Verdict good = VerifyAttached(Replace(t, kTs, &tokenWithCrl), CADES_T);
    EXPECT_TRUE(good.ok) << std::hex << good.error;
}
