// The time-stamps of a CAdES signer: order failures keep their own codes, stamps over the empty
// string never match, refused stamps keep their reason, each stamp is judged on its own bytes,
// and the one check of a time-stamping authority takes its caller's rule for a refused token.
#include <cstring>
#include <filesystem>

#include "asn1/attribute.h"
#include "asn1/signing_cert_id.h"
#include "asn1rt/tlv.h"
#include "cades/stamp/archive.h"
#include "cades/stamp/ats_hash_index.h"
#include "cades/stamp/timestamp.h"
#include "cades/verify/verify_stamp.h"
#include "cades_verify_util.h"
#include "common/oids.h"
#include "validation/checks/initial_processes.h"
#include "validation/checks/stamp_authority.h"
#include "validation/engine/process.h"
#include "validation/evidence/initial.h"

using namespace msg_test;
using namespace cades_verify_test;

namespace {

using namespace CadesMsgEnhanceSignatureImplNamespace;
using CadesMsgArchiveSignatureImplNamespace::GetCertsFromSignedData;
using CadesMsgArchiveSignatureImplNamespace::GetCRLsFromSignedData;

// Signer 0 of an X Long Type 1 with an archive time-stamp v3 of the authority at url added the way
// the enhancement adds one, but without the enhancement's refusal of a stamp older than the ones
// before it; with overEmptyString the token stamps "" instead of the archive input.
Bytes ArchiveAt(const Bytes& xl, const std::string& url, const char* hashOid,
                bool overEmptyString = false) {
    ATL2::CCryptMsg msg = OpenToDecode(Trovane::CBlob(xl.data(), xl.size()));
    {
        // The CAdES-C time-stamp gets its authority's evidence first, as the enhancement does.
        OcspResponses responses;
        ATL2::CCertStore store;
        EXPECT_EQ(store.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr), S_OK);
        EnhanceTimeStamps(msg, 0, kOidCadesCTimeStamp, hashOid, store, responses, nullptr, nullptr,
                          false, 0, nullptr);
        Bytes refreshed = param(msg, CMSG_ENCODED_MESSAGE);
        msg = OpenToDecode(Trovane::CBlob(refreshed.data(), refreshed.size()));
    }
    ATL::CStringA encodedSigner, unsignedAttrs, contentType;
    EXPECT_EQ(msg.GetParam(CMSG_ENCODED_SIGNER, 0, encodedSigner), S_OK);
    EXPECT_EQ(msg.GetParam(CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0, unsignedAttrs), S_OK);
    EXPECT_EQ(msg.GetParam(CMSG_INNER_CONTENT_TYPE_PARAM, 0, contentType), S_OK);
    Trovane::CBlob indexValue;
    ATSHashIndexV3 index;
    index.SetHashAlgOID(hashOid);
    ATL2::CCertStore certs = GetCertsFromSignedData(msg);
    ATL2::CCertStore crls = GetCRLsFromSignedData(msg);
    index.SetCertStore(certs);
    index.SetCRLStore(crls);
    index.SetUnsignedAttributes(
        reinterpret_cast<const CRYPT_ATTRIBUTES*>(unsignedAttrs.GetString()));
    index.Calculate();
    index.Encode(indexValue);
    ToHashBlobPair pair;
    EXPECT_EQ(CadesMsgArchiveSignatureImplNamespace::PrepareArchiveTimestampV3HashData(
                  ATL::CStringA(contentType.GetString()), encodedSigner, indexValue, pair),
              S_OK);
    std::wstring address(url.begin(), url.end());
    _CADES_SERVICE_CONNECTION_PARA service{};
    service.dwSize = sizeof service;
    service.wszUri = address.c_str();
    OcspResponses responses;
    ATL2::CCertStore store;
    EXPECT_EQ(store.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr), S_OK);
    CEvidenceCollector collector(hashOid, store, responses);
    CStamp stamp =
        MakeCAdES_T_NoEvidence(msg, 0, hashOid, overEmptyString ? Trovane::CBlob() : pair.second,
                               &service, nullptr, nullptr, nullptr, collector, false, 1, false, 0);
    ATL2::CCertContext tsa = TsaCertificate(stamp);
    MakeCAdES_Timestamp_CollectEvidence(msg, 0, hashOid, collector,
                                        OpenToDecode(ExportStamp(stamp)), kArchiveOid, tsa, false,
                                        &indexValue);
    return param(msg, CMSG_ENCODED_MESSAGE);
}

// A CAdES-C time-stamp older than the signature time-stamp, and a first archive time-stamp older
// than the CAdES-C time-stamp, fail with their CAdES codes while dwStatus names the stage; equal
// times pass.
TEST_F(CadesVerifyEnhanced, StampOrderFailuresHaveTheirOwnCodes) {
    const char* sha256 = "2.16.840.1.101.3.4.2.1";
    Bytes bes = SignOpenssl("signer-rsa", "sha256", true, false);
    const std::string past = MisbehavingTsa("tsa-time-past", "rsa");
    Bytes t = Enhance(bes, CADES_T, "tsa-rsa");
    Bytes cadesCEarlier =
        EnhanceAt(t, CADES_X_LONG_TYPE_1, MisbehavingTsa("tsa-time-shift", "rsa"));
    Bytes sameTimes = EnhanceAt(bes, CADES_X_LONG_TYPE_1, past);
    Bytes xl = Enhance(bes, CADES_X_LONG_TYPE_1, "tsa-rsa");
    struct Case {
        const char* name;
        Bytes msg;
        DWORD form;
        HRESULT error;  // S_OK: verifies
        DWORD status;
    } cases[] = {
        {"CAdES-C before the signature time-stamp", cadesCEarlier, CADES_X_LONG_TYPE_1,
         CADES_E_CADESC_BEFORE_SIGNATURE_TS, 9},
        {"the same under the default form", cadesCEarlier, CADES_DEFAULT,
         CADES_E_CADESC_BEFORE_SIGNATURE_TS, 9},
        {"CAdES-C and signature time-stamp at one time", sameTimes, CADES_X_LONG_TYPE_1, S_OK, 0},
        {"archive before the CAdES-C time-stamp", ArchiveAt(xl, past, sha256), CADES_A,
         CADES_E_ARCHIVE_TS_TOO_EARLY, 14},
        {"archive at the CAdES-C time-stamp's time", ArchiveAt(sameTimes, past, sha256), CADES_A,
         S_OK, 0},
        {"archive after the CAdES-C time-stamp", Enhance(xl, CADES_A, "tsa-rsa"), CADES_A, S_OK, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Verdict v = VerifyAttached(c.msg, c.form);
        EXPECT_EQ(v.ok, c.error == S_OK);
        EXPECT_EQ(v.error, c.error) << std::hex << v.error;
        ASSERT_NE(v.info, nullptr);
        EXPECT_EQ(v.info->dwStatus, c.status);
    }
}

}  // namespace

namespace {

using namespace CadesMsgEnhanceSignatureImplNamespace;

const char kSha256[] = "2.16.840.1.101.3.4.2.1";

// msg whose signer 0 has its time-stamp attribute oid replaced by a token of the authority at url
// over data, with the authority's evidence in it, as the enhancement adds a token.
Bytes RestampedOver(const Bytes& msg, const char* oid, const std::string& url,
                    const Trovane::CBlob& data) {
    Bytes without = Replace(msg, oid, nullptr);
    ATL2::CCryptMsg m = OpenToDecode(Trovane::CBlob(without.data(), without.size()));
    std::wstring address(url.begin(), url.end());
    _CADES_SERVICE_CONNECTION_PARA service{};
    service.dwSize = sizeof service;
    service.wszUri = address.c_str();
    OcspResponses responses;
    ATL2::CCertStore store;
    EXPECT_EQ(store.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr), S_OK);
    CEvidenceCollector collector(kSha256, store, responses);
    CStamp stamp = MakeCAdES_T_NoEvidence(m, 0, kSha256, data, &service, nullptr, nullptr, nullptr,
                                          collector, true, 1, false, 0);
    MakeCAdES_Timestamp_CollectEvidence(m, 0, kSha256, collector, OpenToDecode(ExportStamp(stamp)),
                                        oid, TsaCertificate(stamp), true, nullptr);
    return param(m, CMSG_ENCODED_MESSAGE);
}

Bytes RestampedOverEmptyString(const Bytes& msg, const char* oid, const std::string& url) {
    return RestampedOver(msg, oid, url, Trovane::CBlob());
}

// The CAdES-C time-stamp's input of signer 0 of msg made with the platform's encoder: the
// signature value, then each signature time-stamp, complete-certificate-refs and
// complete-revocation-refs attribute in that order, with (withOuter) or without its outer tag and
// length.
Trovane::CBlob CadesCInputByEncoder(const Bytes& msg, bool withOuter) {
    Msg m = decode(msg);
    Bytes signature = param(m.get(), CMSG_ENCRYPTED_DIGEST);
    Trovane::CBlob input(signature.data(), signature.size());
    Bytes b = param(m.get(), CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0);
    const auto* attrs = reinterpret_cast<const CRYPT_ATTRIBUTES*>(b.data());
    for (const char* oid : {kTs, kOidCompleteCertRefs, kOidCompleteRevRefs}) {
        for (DWORD i = 0; i < attrs->cAttr; ++i) {
            if (std::strcmp(attrs->rgAttr[i].pszObjId, oid) != 0) {
                continue;
            }
            DWORD n = 0;
            EXPECT_TRUE(CryptEncodeObject(kEnc, PKCS_ATTRIBUTE, &attrs->rgAttr[i], nullptr, &n));
            Bytes der(n);
            EXPECT_TRUE(CryptEncodeObject(kEnc, PKCS_ATTRIBUTE, &attrs->rgAttr[i], der.data(), &n));
            ASN1TagInfo t{};
            EXPECT_EQ(rtReadTLV(der.data(), n, &t), 0);
            const size_t skip = withOuter ? 0 : t.headerLength;
            input.append(der.data() + skip, n - skip);
        }
    }
    return input;
}

// A CAdES-C time-stamp over either form of its input verifies, the form with each attribute's
// outer tag and length too (the verification makes that form only for such a token); a token over
// neither does not.
TEST_F(CadesVerifyEnhanced, CadesCStampsOverEitherFormOfTheirInput) {
    const std::string url = trv_test::peer_url("tsa-rsa");
    Bytes xl =
        Enhance(SignOpenssl("signer-rsa", "sha256", true, false), CADES_X_LONG_TYPE_1, "tsa-rsa");
    Trovane::CBlob without = CadesCInputByEncoder(xl, false);
    Trovane::CBlob with = CadesCInputByEncoder(xl, true);
    ASSERT_GT(with.cbData(), without.cbData());
    Trovane::CBlob shorter = with;
    shorter.resize(shorter.cbData() - 1);
    struct Case {
        const char* name;
        const Trovane::CBlob& data;
        HRESULT error;
        DWORD status;
    } cases[] = {
        {"without the outer tags and lengths", without, S_OK, 0},
        {"with the outer tags and lengths", with, S_OK, 0},
        {"with them, less the last octet", shorter, NTE_BAD_HASH, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Verdict v = VerifyAttached(RestampedOver(xl, kOidCadesCTimeStamp, url, c.data),
                                   CADES_X_LONG_TYPE_1);
        EXPECT_EQ(v.ok, c.error == S_OK);
        EXPECT_EQ(v.error, c.error) << std::hex << v.error;
        ASSERT_NE(v.info, nullptr);
        EXPECT_EQ(v.info->dwStatus, c.status);
    }
}

// A token of the authority at url over the empty string matches no stamped data, whatever the
// kind of stamp: the archive stamp's input has no form without its outer tag and length, and an
// empty first form is no data to compare with.
TEST_F(CadesVerifyEnhanced, StampsOverTheEmptyStringNeverMatch) {
    const std::string url = trv_test::peer_url("tsa-rsa");
    Bytes bes = SignOpenssl("signer-rsa", "sha256", true, false);
    Bytes t = Enhance(bes, CADES_T, "tsa-rsa");
    Bytes xl = Enhance(bes, CADES_X_LONG_TYPE_1, "tsa-rsa");
    struct Case {
        const char* name;
        Bytes msg;
        DWORD form;
        DWORD status;
    } cases[] = {
        {"signature time-stamp", RestampedOverEmptyString(t, kTs, url), CADES_T, 3},
        {"CAdES-C time-stamp", RestampedOverEmptyString(xl, kOidCadesCTimeStamp, url),
         CADES_X_LONG_TYPE_1, 9},
        // With an ats-hash-index-v3 that matches the signature: only the imprint is wrong.
        {"archive time-stamp", ArchiveAt(xl, url, kSha256, true), CADES_A, 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Verdict v = VerifyAttached(c.msg, c.form);
        EXPECT_FALSE(v.ok);
        EXPECT_EQ(v.error, NTE_BAD_HASH) << std::hex << v.error;
        ASSERT_NE(v.info, nullptr);
        EXPECT_EQ(v.info->dwStatus, c.status);
    }
    // The same archive stamp over the archive input verifies.
    Verdict v = VerifyAttached(ArchiveAt(xl, url, kSha256), CADES_A);
    EXPECT_TRUE(v.ok) << std::hex << v.error;
}

// A time-stamping authority of a root nobody trusts, made with the openssl command line: its
// token over data (SHA-256) as openssl ts -reply gives it.
Bytes UntrustedAuthorityToken(const Bytes& data) {
    const std::string dir = temp_path("untrusted-tsa");
    std::filesystem::create_directories(dir);
    const std::string cnf = dir + "/tsa.cnf";
    const std::string conf =
        "[ tsa ]\ndefault_tsa = tsa_x\n[ tsa_x ]\nserial = " + dir +
        "/serial\nsigner_digest = sha256\ndefault_policy = 2.999.1.1\ndigests = sha256\n"
        "ess_cert_id_alg = sha256\ness_cert_id_chain = no\n"
        "[ ext ]\nbasicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n"
        "extendedKeyUsage = critical,timeStamping\n";
    write_file(cnf, Bytes(conf.begin(), conf.end()));
    write_file(dir + "/serial", Bytes{'0', '1', '\n'});
    write_file(dir + "/data.bin", data);
    const std::string root = dir + "/root", tsa = dir + "/tsa";
    EXPECT_TRUE(openssl("req -x509 -newkey rsa:2048 -nodes -keyout " + root + ".key -out " + root +
                        ".pem -days 3650 -subj /CN=Untrusted-Root -addext "
                        "basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"));
    EXPECT_TRUE(openssl("req -newkey rsa:2048 -nodes -keyout " + tsa + ".key -out " + tsa +
                        ".csr -subj /CN=Untrusted-TSA"));
    EXPECT_TRUE(openssl("x509 -req -in " + tsa + ".csr -CA " + root + ".pem -CAkey " + root +
                        ".key -set_serial 7 -days 3650 -extfile " + cnf + " -extensions ext -out " +
                        tsa + ".pem"));
    EXPECT_TRUE(
        openssl("ts -query -data " + dir + "/data.bin -sha256 -cert -out " + dir + "/q.tsq"));
    EXPECT_TRUE(openssl("ts -reply -config " + cnf + " -queryfile " + dir + "/q.tsq -signer " +
                        tsa + ".pem -inkey " + tsa + ".key -chain " + root +
                        ".pem -token_out -out " + dir + "/token.der"))
        << read_file(temp_path("openssl.log")).data();
    return read_file(dir + "/token.der");
}

// When every stamp of a kind fails for one reason, that reason is the verification's code; stamps
// that fail for different reasons leave "no valid stamp".
TEST_F(CadesVerifyEnhanced, RefusedStampsKeepTheirReason) {
    Bytes bes = SignOpenssl("signer-rsa", "sha256", true, false);
    Bytes t = Enhance(bes, CADES_T, "tsa-rsa");
    Msg m = decode(t);
    Bytes untrusted = UntrustedAuthorityToken(param(m.get(), CMSG_ENCRYPTED_DIGEST));
    ASSERT_FALSE(untrusted.empty());
    Bytes overEmpty =
        AttrValue(RestampedOverEmptyString(t, kTs, trv_test::peer_url("tsa-rsa")), kTs);
    Bytes both = Replace(t, kTs, &untrusted);
    {
        Msg b = decode(both);
        AddUnsigned(b.get(), kTs, overEmpty);
        both = param(b.get(), CMSG_ENCODED_MESSAGE);
    }
    struct Case {
        const char* name;
        Bytes msg;
        HRESULT error;
    } cases[] = {
        {"authority of an untrusted root", Replace(t, kTs, &untrusted), CERT_E_CHAINING},
        {"token over the empty string", Replace(t, kTs, &overEmpty), NTE_BAD_HASH},
        {"both", both, kNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Verdict v = VerifyAttached(c.msg, CADES_T);
        EXPECT_FALSE(v.ok);
        EXPECT_EQ(v.error, c.error) << std::hex << v.error;
        ASSERT_NE(v.info, nullptr);
        EXPECT_EQ(v.info->dwStatus, 3u);
    }
}

// Each signature time-stamp of a message is judged on its own bytes, whatever the verification
// read for the stamps before it: a token that differs from the genuine one in one octet of its
// signature fails, alone, beside the genuine one (before or after it) and beside another such
// token.
TEST_F(CadesVerifyEnhanced, EachStampIsJudgedOnItsOwnBytes) {
    Bytes t = Enhance(SignOpenssl("signer-rsa", "sha256", true, false), CADES_T, "tsa-rsa");
    const Bytes genuine = AttrValue(t, kTs);
    ASSERT_FALSE(genuine.empty());
    Bytes changed = genuine, changedElsewhere = genuine;
    changed.back() ^= 1;  // the token's last octet is its signature's
    changedElsewhere[changedElsewhere.size() - 2] ^= 1;
    auto withStamps = [&](const std::vector<const Bytes*>& tokens) {
        Bytes msg = Replace(t, kTs, tokens.at(0));
        Msg m = decode(msg);
        for (size_t i = 1; i < tokens.size(); ++i) {
            AddUnsigned(m.get(), kTs, *tokens[i]);
        }
        return param(m.get(), CMSG_ENCODED_MESSAGE);
    };
    Verdict alone = VerifyAttached(t, CADES_T);
    ASSERT_TRUE(alone.ok) << std::hex << alone.error;
    const FILETIME stampTime = *alone.info->pSignatureTimeStampTime;
    struct Case {
        const char* name;
        std::vector<const Bytes*> tokens;
        HRESULT error;
    } cases[] = {
        {"changed alone", {&changed}, NTE_BAD_SIGNATURE},
        {"genuine, then changed", {&genuine, &changed}, S_OK},
        {"changed, then genuine", {&changed, &genuine}, S_OK},
        {"changed in two ways", {&changed, &changedElsewhere}, NTE_BAD_SIGNATURE},
        {"genuine twice", {&genuine, &genuine}, S_OK},
        {"changed, genuine, changed", {&changed, &genuine, &changedElsewhere}, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Verdict v = VerifyAttached(withStamps(c.tokens), CADES_T);
        EXPECT_EQ(v.error, c.error) << std::hex << v.error;
        ASSERT_NE(v.info, nullptr);
        if (c.error == S_OK) {
            EXPECT_TRUE(v.ok);
            ASSERT_NE(v.info->pSignatureTimeStampTime, nullptr);
            EXPECT_EQ(CSP_CompareFileTime(v.info->pSignatureTimeStampTime, &stampTime), 0);
        } else {
            EXPECT_FALSE(v.ok);
            EXPECT_EQ(v.info->dwStatus, 3u);
        }
    }
}

// Stands for a chain check that ends with a success code other than S_OK: it judged nothing.
class NotJudged : public IChainObserver {
public:
    NotJudged* clone() const override { return new NotJudged; }
    HRESULT chainContext(const CERT_CHAIN_CONTEXT*) override { return S_FALSE; }
};

// A time-stamping authority's chain counts as valid only when its validation gives S_OK, as the
// signer's does: the one check every CAdES and XAdES caller goes through, whatever its rule for a
// refused token.
TEST_F(CadesVerifyEnhanced, StampChainValidOnlyOnSOk) {
    using namespace CadesMsgEnhanceSignatureImplNamespace;
    Bytes t = Enhance(SignOpenssl("signer-rsa", "sha256", true, false), CADES_T, "tsa-rsa");
    const Bytes token = AttrValue(t, kTs);
    ASSERT_FALSE(token.empty());
    Trovane::PKI::TSP::Client::CStamp stamp;
    stamp.Import(token.data(), static_cast<unsigned long>(token.size()), nullptr);
    ATL2::CCertContext authority = TsaCertificate(stamp);
    ASSERT_FALSE(authority.IsEmpty());
    ATL2::CCertStore chainStore = BuildStampChainStore(
        static_cast<const MessageChainStores*>(nullptr), nullptr, stamp.get_Certificates());
    const Trovane::CDateTime now = Trovane::CDateTime::Now();
    FILETIME stampTime = stamp.get_Time().getFileTime();
    for (bool judged : {true, false}) {
        for (StampTokenRule rule : {StampTokenRule::verifyCode, StampTokenRule::badSignature}) {
            SCOPED_TRACE(::testing::Message() << (judged ? "judged" : "not judged") << ", rule "
                                              << static_cast<int>(rule));
            CInitialValidation source(nullptr, chainStore, nullptr, nullptr, nullptr, nullptr, 0);
            CEvidenceSinkNull sink;
            CCadesInitialChainValidation factory(nullptr, &now, 0, false, 0, nullptr);
            std::unique_ptr<CChainValidationProcess> process =
                factory.tspValidation(source, sink, &stampTime, false);
            if (!judged) {
                process->chainObservers().push_back(new NotJudged);
            }
            StampAuthorityVerdict v = JudgeStampAuthority(*process, authority, stamp, now, rule);
            EXPECT_EQ(v.chain, judged ? S_OK : CERT_E_UNTRUSTEDROOT) << std::hex << v.chain;
            EXPECT_EQ(v.token, S_OK) << std::hex << v.token;
            EXPECT_EQ(v.code(), v.chain);
        }
    }
}

// A token its authority did not sign, over a valid chain: each caller's rule gives its code, the
// verification's own (CAdES) or NTE_BAD_SIGNATURE (XAdES).
TEST_F(CadesVerifyEnhanced, RefusedStampTokenTakesTheCallersRule) {
    using namespace CadesMsgEnhanceSignatureImplNamespace;
    Bytes t = Enhance(SignOpenssl("signer-rsa", "sha256", true, false), CADES_T, "tsa-rsa");
    Bytes token = AttrValue(t, kTs);
    ASSERT_FALSE(token.empty());
    token.back() ^= 1;  // the token's last octet is its signature's
    Trovane::PKI::TSP::Client::CStamp stamp;
    stamp.Import(token.data(), static_cast<unsigned long>(token.size()), nullptr);
    ATL2::CCertContext authority = TsaCertificate(stamp);
    ASSERT_FALSE(authority.IsEmpty());
    const HRESULT refusal = stamp.Verify(authority.GetHandle(), nullptr);
    ASSERT_TRUE(FAILED(refusal)) << std::hex << refusal;
    ATL2::CCertStore chainStore = BuildStampChainStore(
        static_cast<const MessageChainStores*>(nullptr), nullptr, stamp.get_Certificates());
    const Trovane::CDateTime now = Trovane::CDateTime::Now();
    struct Case {
        StampTokenRule rule;
        HRESULT expected;
    } cases[] = {{StampTokenRule::verifyCode, refusal},
                 {StampTokenRule::badSignature, NTE_BAD_SIGNATURE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.rule));
        CInitialValidation source(nullptr, chainStore, nullptr, nullptr, nullptr, nullptr, 0);
        CEvidenceSinkNull sink;
        StampAuthorityVerdict v = CheckStampAuthority(StampChainValidation(), source, sink,
                                                      authority, stamp, now, c.rule);
        EXPECT_EQ(v.chain, S_OK) << std::hex << v.chain;
        EXPECT_EQ(v.token, c.expected) << std::hex << v.token;
        EXPECT_EQ(v.code(), c.expected);
    }
}

// The stores every stamp's chain is built with take a time-stamp token's certificate-values as the
// token's import decoded them (found by where the value lies, never by equal bytes elsewhere), and
// hold what reading the message afresh gives, in its order.
TEST_F(CadesVerifyEnhanced, StampChainStoresTakeTheTokensValuesAsImported) {
    Bytes xl =
        Enhance(SignOpenssl("signer-rsa", "sha256", true, false), CADES_X_LONG_TYPE_1, "tsa-rsa");
    Msg m = decode(xl);
    auto encodings = [](HCERTSTORE store) {
        std::vector<Bytes> out;
        for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c != nullptr;
             c = CertEnumCertificatesInStore(store, c)) {
            out.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
        }
        return out;
    };
    MessageChainStores fresh = ReadMessageChainStores(m.get(), 0);

    CadesMsgVerifySignatureImplNamespace::StampReadings readings(m.get(), 0);
    const CRYPT_ATTRIBUTES* attrs = readings.UnsignedAttributes(nullptr);
    const CRYPT_ATTRIBUTE* ts = Trovane::FindOneInstanceSingleValueAttr(attrs, kTs);
    ASSERT_NE(ts, nullptr);
    const CStamp& stamp = readings.Stamp(ts->rgValue[0]);
    const CRYPT_ATTRIBUTES* tokenAttrs = nullptr;
    ASSERT_TRUE(stamp.get_UnsignedAttributesAsRead(tokenAttrs));
    const CRYPT_ATTRIBUTE* values =
        Trovane::FindOneInstanceSingleValueAttr(tokenAttrs, kOidCertValues);
    ASSERT_NE(values, nullptr);
    const Trovane::CBlobList* asRead = stamp.get_CertificateValuesAsRead(values->rgValue[0]);
    ASSERT_NE(asRead, nullptr);
    Trovane::ASN1::CCertificateValues decoded;
    decoded.decode(Trovane::CBlob(values->rgValue[0].pbData, values->rgValue[0].cbData));
    EXPECT_FALSE(decoded.empty());
    EXPECT_TRUE(*asRead == decoded);
    // The same octets elsewhere are not the value the import read.
    Bytes copy(values->rgValue[0].pbData, values->rgValue[0].pbData + values->rgValue[0].cbData);
    CRYPT_ATTR_BLOB elsewhere{static_cast<DWORD>(copy.size()), copy.data()};
    EXPECT_EQ(stamp.get_CertificateValuesAsRead(elsewhere), nullptr);
    EXPECT_EQ(stamp.get_CertificateValuesAsRead(attrs->rgAttr[0].rgValue[0]), nullptr);

    const MessageChainStores& kept = readings.ChainStores();
    EXPECT_EQ(encodings(kept.values), encodings(fresh.values));
    EXPECT_GT(encodings(kept.values).size(), decoded.size());  // the signer's values come first
    EXPECT_EQ(encodings(kept.certificates), encodings(fresh.certificates));
}

}  // namespace
