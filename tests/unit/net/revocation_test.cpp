// CertVerifyRevocation with the test PKI and the local peers: CRLs from the given stores (full
// and delta, the revocation date against the time asked for), OCSP by the certificates' AIA, and
// the OCSP response checks against each misbehaviour of the responder.
#include <gtest/gtest.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "capi/revocation/ocsp.h"
#include "capi/wincrypt.h"
#include "capi_cert_util.h"
#include "loopback_peer.h"
#include "net_test_util.h"
#include "provider/pkirequest.h"
#include "support/work.h"

using namespace capi_test;

namespace {

// Turns Unix seconds into the 100-nanosecond ticks since 1601 that a FILETIME counts: 11644473600
// is the number of seconds from 1601 to 1970. For 0 the ticks are 116444736000000000, or
// 0x019DB1DED53E8000, so the low word is 0xD53E8000 (the cast drops the upper half) and the high
// word 0x019DB1DE. A time before 1601 would wrap in the unsigned product.
FILETIME filetime(int64_t seconds) {
    uint64_t t = static_cast<uint64_t>(seconds + 11644473600LL) * 10000000ULL;
    return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

const int64_t kBeforeRevocation = 1740787200;  // 2025-03-01, the CAs' revocations are 2025-06-01

// What one CertVerifyRevocation call said of its single certificate. The status starts zeroed, so
// a good certificate gives an error equal to S_OK; the reason is compared only for revoked
// certificates.
struct Outcome {
    BOOL ok;
    DWORD error;
    DWORD reason;
};

// Checks the certificate against its issuer with the CRLs (DER) in the CRL store.
Outcome verify_der(const std::string& name, const std::string& issuer_name,
                   const std::vector<Bytes>& crls, DWORD flags, const FILETIME* time = nullptr,
                   CERT_REVOCATION_CRL_INFO* info = nullptr) {
    // These owners must outlive the call below: the parameter block and the context array hold
    // plain pointers taken from them.
    Cert cert = capi_test::cert(name);
    Cert issuer = capi_test::cert(issuer_name);
    Store store = memory_store();
    // CERT_STORE_ADD_ALWAYS adds each CRL without looking for one already there, so an older and a
    // newer CRL of one issuer both stay in the store and the choice between them is left to the
    // check under test.
    for (const Bytes& der : crls) {
        EXPECT_TRUE(CertAddEncodedCRLToStore(store.get(), kEnc, der.data(), (DWORD)der.size(),
                                             CERT_STORE_ADD_ALWAYS, nullptr));
    }
    CERT_REVOCATION_PARA para{};
    para.cbSize = sizeof(para);
    para.pIssuerCert = issuer.get();
    para.hCrlStore = store.get();
    // The field is not const, hence the cast. A null time asks for the verdict as of now.
    para.pftTimeToUse = const_cast<FILETIME*>(time);
    para.dwUrlRetrievalTimeout = 5000;
    // Contexts that the call puts into info pass to the caller, who has to free them.
    para.pCrlInfo = info;
    CERT_REVOCATION_STATUS status{};
    status.cbSize = sizeof(status);
    void* contexts[] = {const_cast<CERT_CONTEXT*>(cert.get())};
    // Cleared first, so that the comparison after a failure can't be met by an error left from an
    // earlier call.
    CSP_SetLastError(0);
    BOOL ok = CertVerifyRevocation(kEnc, CERT_CONTEXT_REVOCATION_TYPE, 1, contexts, flags, &para,
                                   &status);
    // On failure the thread's last error and the status must name the same cause. The tests can
    // then look at the status alone.
    if (!ok) {
        EXPECT_EQ(CSP_GetLastError(), status.dwError) << name;
    }
    return Outcome{ok, status.dwError, status.dwReason};
}

// The same with CRLs of the test PKI by name ("inter-rsa-base").
Outcome verify(const std::string& name, const std::string& issuer_name,
               const std::vector<std::string>& crls, DWORD flags, const FILETIME* time = nullptr,
               CERT_REVOCATION_CRL_INFO* info = nullptr) {
    // Reads each named CRL and leaves the rest to verify_der. The order of the names is the order
    // in which the CRLs enter the store.
    std::vector<Bytes> der;
    for (const std::string& c : crls) {
        der.push_back(pki(c + ".crl"));
    }
    return verify_der(name, issuer_name, der, flags, time, info);
}

}  // namespace

// CRLs without a number (version 1) of one issuer: the one issued last answers, whichever of
// them lists the certificate.
TEST(CertVerifyRevocation, TheNewestOfCrlsWithoutANumberAnswers) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    struct Case {
        bool older_lists, newer_lists;
        HRESULT error;
    };
    // The expected error follows newer_lists alone. Both CRLs listing the certificate is no row
    // here, since either choice would then give the same verdict and show nothing.
    const Case cases[] = {
        {false, false, S_OK},
        {false, true, CRYPT_E_REVOKED},
        {true, false, S_OK},
    };
    using net_test::numberless_crl;
    for (const Case& c : cases) {
        // The older CRL is dated two days back and the newer one a day back, so the issue date is
        // what tells them apart, there being no CRL number to compare.
        Bytes older = numberless_crl(now - 2 * 86400, c.older_lists);
        Bytes newer = numberless_crl(now - 86400, c.newer_lists);
        // Both orders of adding are tried: a check that simply took the first or the last CRL in
        // the store would pass one order and fail the other.
        for (const std::vector<Bytes>& crls :
             {std::vector<Bytes>{older, newer}, std::vector<Bytes>{newer, older}}) {
            Outcome o = verify_der("revoked-rsa", "inter-rsa", crls,
                                   CERT_VERIFY_CACHE_ONLY_BASED_REVOCATION);
            EXPECT_EQ(o.error, (DWORD)c.error) << c.older_lists << c.newer_lists;
        }
    }
}

TEST(CertVerifyRevocation, ByCrlsOfTheGivenStore) {
    // Cache-only keeps every check off the wire: only the CRLs given can answer.
    const DWORD local = CERT_VERIFY_CACHE_ONLY_BASED_REVOCATION;
    // The rows keep a pointer to this value, so it must live as long as the table.
    const FILETIME before = filetime(kBeforeRevocation);
    // One row: the certificate, its issuer, the CRLs put in the store, the time asked for (null
    // for now) and the error expected, where S_OK also means that the call returns TRUE.
    struct Case {
        const char* cert;
        const char* issuer;
        std::vector<std::string> crls;
        const FILETIME* time;
        HRESULT error;
    };
    const Case cases[] = {
        {"signer-rsa", "inter-rsa", {"inter-rsa"}, nullptr, S_OK},
        {"revoked-rsa", "inter-rsa", {"inter-rsa"}, nullptr, CRYPT_E_REVOKED},
        {"revoked-rsa", "inter-rsa", {"inter-rsa"}, &before, S_OK},
        {"revoked-gost", "inter-gost", {"inter-gost"}, nullptr, CRYPT_E_REVOKED},
        {"signer-gost2012-512", "inter-gost", {"inter-gost"}, nullptr, S_OK},
        {"inter-rsa", "root-rsa", {"root-rsa", "inter-rsa"}, nullptr, S_OK},
        // The base CRL predates the revocation; the delta on it lists it.
        {"revoked-rsa", "inter-rsa", {"inter-rsa-base"}, nullptr, S_OK},
        {"revoked-rsa",
         "inter-rsa",
         {"inter-rsa-base", "inter-rsa-delta"},
         nullptr,
         CRYPT_E_REVOKED},
        {"revoked-gost", "inter-gost", {"inter-gost-delta", "inter-gost-base"}, &before, S_OK},
        // A delta alone, another CA's CRL, or none: no verdict.
        {"revoked-rsa", "inter-rsa", {"inter-rsa-delta"}, nullptr, CRYPT_E_REVOCATION_OFFLINE},
        {"revoked-rsa",
         "inter-rsa",
         {"root-rsa", "inter-gost"},
         nullptr,
         CRYPT_E_REVOCATION_OFFLINE},
        {"signer-rsa", "inter-rsa", {}, nullptr, CRYPT_E_REVOCATION_OFFLINE},
        // The issuer given must have signed the certificate.
        {"signer-rsa", "inter-gost", {"inter-gost"}, nullptr, CRYPT_E_NO_REVOCATION_CHECK},
    };
    for (const Case& c : cases) {
        Outcome o = verify(c.cert, c.issuer, c.crls, local, c.time);
        EXPECT_EQ(o.ok, c.error == S_OK) << c.cert << " with " << c.crls.size() << " CRLs";
        EXPECT_EQ(o.error, (DWORD)c.error) << c.cert << " with " << c.crls.size() << " CRLs";
        // The reason is checked for revoked rows alone. It has to come through whether the entry
        // was found in a full CRL or in a delta.
        if (c.error == CRYPT_E_REVOKED) {
            EXPECT_EQ(o.reason, (DWORD)CRL_REASON_KEY_COMPROMISE) << c.cert;
        }
    }
}

namespace {

// The verdict together with the number of CRL signatures verified to reach it, so a test can
// compare the work done as well as the result.
struct CrlRuleOutcome {
    DWORD error;
    uint64_t signatureChecks;
};

// TrvVerifyRevocationByCrls over the CRLs of the test PKI by name (a name twice: two contexts of
// the same bytes).
CrlRuleOutcome crl_rule(const std::string& name, const std::string& issuer_name,
                        const std::vector<std::string>& crls) {
    Cert cert = capi_test::cert(name);
    Cert issuer = capi_test::cert(issuer_name);
    // held owns the contexts and handles lists their plain pointers for the API. When held grows,
    // its owners move but the contexts stay where they are, so pointers taken earlier remain good.
    // Both must last until the call has returned.
    std::vector<Crl> held;
    std::vector<PCCRL_CONTEXT> handles;
    for (const std::string& c : crls) {
        Bytes der = pki(c + ".crl");
        held.emplace_back(CertCreateCRLContext(kEnc, der.data(), (DWORD)der.size()));
        handles.push_back(held.back().get());
    }
    TRV_CRL_CHECK_PARA para{};
    para.cbSize = sizeof(para);
    para.pIssuerCert = issuer.get();
    para.cCrl = (DWORD)handles.size();
    para.rgpCrl = handles.data();
    para.dwFlags = TRV_CRL_CHECK_NO_RETRIEVAL;
    TRV_CRL_CHECK_STATUS status{};
    status.cbSize = sizeof(status);
    // The count for this call is the difference of two readings, so what earlier calls left in the
    // counter does not matter. Nothing else may verify a CRL signature between the readings. The
    // contexts are made before the first reading and so stay out of the count.
    const uint64_t before = trv::work::Read(trv::work::Event::kCrlSignatureChecks);
    // Unlike CertVerifyRevocation, this call returns TRUE for a revoked certificate too: the
    // return value says that the check ran, and the verdict is in dwError.
    EXPECT_TRUE(TrvVerifyRevocationByCrls(cert.get(), &para, &status));
    const uint64_t checks = trv::work::Read(trv::work::Event::kCrlSignatureChecks) - before;
    // The status hands back references of its own, to be released apart from those in held. Either
    // may be null, for instance the delta when none was used.
    for (PCCRL_CONTEXT c : {status.pBaseCrlContext, status.pDeltaCrlContext}) {
        if (c != nullptr) {
            CertFreeCRLContext(c);
        }
    }
    return CrlRuleOutcome{status.dwError, checks};
}

}  // namespace

// The stores of a collection often hold one CRL more than once: the copies change no verdict, and
// each CRL's signature is checked once however many copies come.
TEST(CrlRule, CopiesOfACrlAreJudgedOnce) {
    // The same certificate is judged twice, with each CRL given once and then with repeats. The
    // two lists of a row must name the same set of CRLs, or the counts could not be compared.
    struct Case {
        const char* cert;
        const char* issuer;
        std::vector<std::string> distinct, copies;
        HRESULT error;
    };
    // The repeats are placed both next to each other and apart: base, delta, delta, base has a
    // pair side by side and a pair at the two ends, so comparing neighbours alone would not find
    // every copy.
    const Case cases[] = {
        {"signer-rsa", "inter-rsa", {"inter-rsa"}, {"inter-rsa", "inter-rsa"}, S_OK},
        {"revoked-rsa", "inter-rsa", {"inter-rsa"}, {"inter-rsa", "inter-rsa"}, CRYPT_E_REVOKED},
        {"revoked-rsa",
         "inter-rsa",
         {"inter-rsa-base", "inter-rsa-delta"},
         {"inter-rsa-base", "inter-rsa-delta", "inter-rsa-delta", "inter-rsa-base"},
         CRYPT_E_REVOKED},
        {"inter-rsa",
         "root-rsa",
         {"root-rsa", "inter-rsa"},
         {"root-rsa", "inter-rsa", "root-rsa"},
         S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cert) + " with " + std::to_string(c.copies.size()) + " CRLs");
        CrlRuleOutcome once = crl_rule(c.cert, c.issuer, c.distinct);
        CrlRuleOutcome twice = crl_rule(c.cert, c.issuer, c.copies);
        EXPECT_EQ(once.error, (DWORD)c.error);
        EXPECT_EQ(twice.error, once.error);
        // Without this the next comparison could hold as 0 == 0 and prove nothing.
        EXPECT_GT(once.signatureChecks, 0u);
        // The run without copies sets the number expected, so no fixed count is written here. It
        // also means that the second run verifies afresh: if results were remembered from one call
        // to the next, its count would fall and this would fail.
        EXPECT_EQ(twice.signatureChecks, once.signatureChecks);
    }
}

// The base CRL alone calls this certificate good, so the entry that revokes it must be reported as
// coming from the delta, with both contexts handed out.
TEST(CertVerifyRevocation, ReportsTheCrlsUsed) {
    CERT_REVOCATION_CRL_INFO info{};
    info.cbSize = sizeof(info);
    Outcome o = verify("revoked-rsa", "inter-rsa", {"inter-rsa-base", "inter-rsa-delta"},
                       CERT_VERIFY_CACHE_ONLY_BASED_REVOCATION, nullptr, &info);
    EXPECT_EQ(o.error, (DWORD)CRYPT_E_REVOKED);
    // Fatal checks, because the lines below read through these pointers.
    ASSERT_NE(info.pBaseCrlContext, nullptr);
    ASSERT_NE(info.pDeltaCrlContext, nullptr);
    EXPECT_EQ(Bytes(info.pBaseCrlContext->pbCrlEncoded,
                    info.pBaseCrlContext->pbCrlEncoded + info.pBaseCrlContext->cbCrlEncoded),
              pki("inter-rsa-base.crl"));
    // TRUE says that pCrlEntry belongs to the delta CRL and not to the base.
    EXPECT_TRUE(info.fDeltaCrlEntry);
    ASSERT_NE(info.pCrlEntry, nullptr);
    // The entry lies inside one of the two contexts: it is read before they are freed and is not
    // freed itself.
    EXPECT_EQ(info.pCrlEntry->SerialNumber.cbData, 2u);
    CertFreeCRLContext(info.pBaseCrlContext);
    CertFreeCRLContext(info.pDeltaCrlContext);
}

TEST(CertVerifyRevocation, FetchesTheDeltaTheBaseCrlNames) {
    // The base CRL alone says "not revoked"; its freshest CRL extension leads to the delta.
    for (const char* fam : {"rsa", "gost"}) {
        std::string inter = std::string("inter-") + fam;
        // A fresh block for each family, so pointers to the contexts freed at the end of one round
        // can't be taken for results of the next.
        CERT_REVOCATION_CRL_INFO info{};
        info.cbSize = sizeof(info);
        // Flags of 0 allow retrieval, and just the base CRL is in the store. A revoked verdict
        // therefore needs something from outside the store, and the checks on info below show that
        // it was the delta.
        Outcome o =
            verify(std::string("revoked-") + fam, inter, {inter + "-base"}, 0, nullptr, &info);
        EXPECT_EQ(o.error, (DWORD)CRYPT_E_REVOKED) << fam;
        ASSERT_NE(info.pDeltaCrlContext, nullptr) << fam;
        EXPECT_EQ(Bytes(info.pDeltaCrlContext->pbCrlEncoded,
                        info.pDeltaCrlContext->pbCrlEncoded + info.pDeltaCrlContext->cbCrlEncoded),
                  pki(inter + "-delta.crl"));
        EXPECT_TRUE(info.fDeltaCrlEntry);
        // Both contexts are released before the second call, which gets no info block and so hands
        // none back. That call depends on the first one having stored the delta: run on its own
        // with an empty cache it would have nothing but the base.
        CertFreeCRLContext(info.pBaseCrlContext);
        CertFreeCRLContext(info.pDeltaCrlContext);
        // Now in the URL cache: cache-only finds it too.
        EXPECT_EQ(verify(std::string("revoked-") + fam, inter, {inter + "-base"},
                         CERT_VERIFY_CACHE_ONLY_BASED_REVOCATION)
                      .error,
                  (DWORD)CRYPT_E_REVOKED);
    }
}

TEST(CertVerifyRevocation, RefusesATamperedCrl) {
    Bytes der = pki("inter-rsa.crl");
    // Flips the lowest bit of the fifth byte from the end. No length changes, so the DER still
    // parses and the CRL still enters the store; it is the signature check that must turn it down.
    // The CRL lists the certificate, yet the verdict is "offline" and not "revoked", because a CRL
    // that fails its signature counts as none.
    der[der.size() - 5] ^= 1;  // inside the signature
    EXPECT_EQ(verify_der("revoked-rsa", "inter-rsa", {der}, CERT_VERIFY_CACHE_ONLY_BASED_REVOCATION)
                  .error,
              (DWORD)CRYPT_E_REVOCATION_OFFLINE);
}

TEST(CertVerifyRevocation, ByOcspAndByDistributionPoints) {
    struct Case {
        const char* cert;
        const char* issuer;
        DWORD flags;
        HRESULT error;
    };
    // Flags of 0 leave the source to the call, while CERT_VERIFY_REV_SERVER_OCSP_FLAG holds it to
    // OCSP. The GOST rows use certificates with different keys under the same issuer.
    const Case cases[] = {
        {"signer-rsa", "inter-rsa", CERT_VERIFY_REV_SERVER_OCSP_FLAG, S_OK},
        {"revoked-rsa", "inter-rsa", CERT_VERIFY_REV_SERVER_OCSP_FLAG, CRYPT_E_REVOKED},
        {"signer-gost2001", "inter-gost", CERT_VERIFY_REV_SERVER_OCSP_FLAG, S_OK},
        {"revoked-gost", "inter-gost", CERT_VERIFY_REV_SERVER_OCSP_FLAG, CRYPT_E_REVOKED},
        // The root answers for its intermediate itself.
        {"inter-gost", "root-gost", CERT_VERIFY_REV_SERVER_OCSP_FLAG, S_OK},
        // No CRL given: OCSP, then the distribution point.
        {"revoked-rsa", "inter-rsa", 0, CRYPT_E_REVOKED},
        {"signer-gost2012-256", "inter-gost", 0, S_OK},
    };
    for (const Case& c : cases) {
        // The empty list means that the store holds no CRL, so no verdict here can come from it.
        Outcome o = verify(c.cert, c.issuer, {}, c.flags);
        EXPECT_EQ(o.error, (DWORD)c.error) << c.cert;
        EXPECT_EQ(o.ok, c.error == S_OK) << c.cert;
    }
    // A revocation after the time asked for did not apply then.
    const FILETIME before = filetime(kBeforeRevocation);
    // The same certificate and flag gave CRYPT_E_REVOKED in the table above. An OCSP answer
    // carries the time of the revocation, and here that lies after the time asked for, so the
    // certificate counts as good.
    EXPECT_TRUE(
        verify("revoked-rsa", "inter-rsa", {}, CERT_VERIFY_REV_SERVER_OCSP_FLAG, &before).ok);
}

// A certificate of inter-rsa whose distribution points all lead to a peer that reads each request
// and never answers (the back-off of unreachable origins off, so that it does not hide the rest):
// one time-out covers every retrieval of the call, with CERT_VERIFY_REV_ACCUMULATIVE_TIMEOUT_FLAG
// or without, so after the first retrieval spent it the others never reach the wire (counted
// there, not timed here).
TEST(CertVerifyRevocation, OneTimeOutSpansEveryRetrieval) {
    const int kUrls = 5;
    const DWORD kTimeout = 400;
    net_test::ScopedLong backoff("\\config\\net\\OfflineBackoffMs", 0);
    // Makes the peer, the certificate and the check anew for each flag value and returns how many
    // requests the peer saw. The certificate has to be made here because it carries the address of
    // this run's peer. The lambda returns a value, so the fatal ASSERT macros can't be used in it;
    // hence the EXPECT with an explicit return below.
    auto run = [&](DWORD flags) {
        trv_test::LoopbackPeer silent({trv_test::LoopbackPeer::Answer{200, "", "", true}});
        std::string ext = trv_test::home() + "/slow.ext";
        {
            std::ofstream f(ext);
            f << "crlDistributionPoints = ";
            // Writes "URI:…?0, URI:…?1" and so on up to ?4: the same path with a different query
            // each time, so the five count as separate addresses.
            for (int i = 0; i < kUrls; ++i) {
                f << (i ? ", " : "")
                  << "URI:" << silent.url("/crl/inter-rsa.crl?" + std::to_string(i));
            }
            f << "\n";
        }
        std::string out = trv_test::home() + "/slow";
        EXPECT_TRUE(net_test::openssl("req -new -newkey rsa:2048 -nodes -keyout '" + out +
                                      ".key' -subj /CN=Slow -out '" + out + ".csr'"));
        // Signed by inter-rsa, the issuer later given to the check, so the call gets past matching
        // certificate and issuer and on to the retrievals. The extension file holds nothing but
        // the distribution points, so the certificate names no OCSP responder.
        EXPECT_TRUE(net_test::openssl("x509 -req -in '" + out +
                                      ".csr' -CA inter-rsa.pem -CAkey "
                                      "inter-rsa.key.pem -set_serial 0x5107 -days 30 -extfile '" +
                                      ext + "' -outform DER -out '" + out + ".der'"));
        Bytes der = net_test::read_file(out + ".der");
        Cert slow(CertCreateCertificateContext(kEnc, der.data(), (DWORD)der.size()));
        EXPECT_NE(slow, nullptr);
        // The return type is deduced, so this value must be a size_t like the one at the end.
        if (slow == nullptr) {
            return size_t(0);
        }
        Cert issuer = capi_test::cert("inter-rsa");
        CERT_REVOCATION_PARA para{};
        para.cbSize = sizeof(para);
        para.pIssuerCert = issuer.get();
        para.dwUrlRetrievalTimeout = kTimeout;
        CERT_REVOCATION_STATUS status{};
        status.cbSize = sizeof(status);
        void* contexts[] = {const_cast<CERT_CONTEXT*>(slow.get())};
        EXPECT_FALSE(CertVerifyRevocation(kEnc, CERT_CONTEXT_REVOCATION_TYPE, 1, contexts, flags,
                                          &para, &status));
        EXPECT_EQ(status.dwError, DWORD(CRYPT_E_REVOCATION_OFFLINE));
        return silent.requests().size();
    };
    // One request is the proof: the first retrieval uses up the 400 ms and nothing is left for the
    // other four. With a time-out for each retrieval the peer would see five requests and the call
    // would last about 2000 ms.
    for (DWORD flags : {DWORD(0), DWORD(CERT_VERIFY_REV_ACCUMULATIVE_TIMEOUT_FLAG)}) {
        EXPECT_EQ(run(flags), 1u) << flags;
    }
}

TEST(CertVerifyRevocation, RefusesBadArguments) {
    Cert cert = capi_test::cert("signer-rsa");
    void* contexts[] = {const_cast<CERT_CONTEXT*>(cert.get())};
    CERT_REVOCATION_STATUS status{};
    status.cbSize = sizeof(status);
    // A size of 8 is less than the structure needs, so the block must be refused by its size.
    CERT_REVOCATION_PARA small{};
    small.cbSize = 8;
    struct Case {
        DWORD type;
        void** contexts;
        PCERT_REVOCATION_PARA para;
        PCERT_REVOCATION_STATUS status;
    };
    // Each row spoils one argument: an unknown context type, no context array, a parameter block
    // that is too small, and no status to write to. Since the status may be null, just the last
    // error is looked at, and any value but 0 will do.
    for (const Case& c :
         {Case{2, contexts, nullptr, &status}, Case{1, nullptr, nullptr, &status},
          Case{1, contexts, &small, &status}, Case{1, contexts, nullptr, nullptr}}) {
        CSP_SetLastError(0);
        EXPECT_FALSE(CertVerifyRevocation(kEnc, c.type, 1, c.contexts, 0, c.para, c.status));
        EXPECT_NE(CSP_GetLastError(), 0u);
    }
    // No issuer given and none in the stores: no check possible.
    EXPECT_FALSE(CertVerifyRevocation(kEnc, 1, 1, contexts, 0, nullptr, &status));
    EXPECT_EQ(status.dwError, (DWORD)CRYPT_E_NO_REVOCATION_CHECK);
}

// Each misbehaviour of the responder, against the response checks.
TEST(OcspCheck, JudgesEachResponderMisbehaviour) {
    using trv::revocation::OcspStatus;
    // Both key families run through the same cases, as the signature on the response is verified
    // with a different algorithm for each.
    for (const char* fam : {"rsa", "gost"}) {
        std::string signer = std::string(fam) == "rsa" ? "signer-rsa" : "signer-gost2012-256";
        std::string inter = std::string("inter-") + fam;
        Cert cert = capi_test::cert(signer);
        Cert issuer = capi_test::cert(inter);
        // bad is the part of the peer's path that selects the misbehaviour, and an empty string
        // selects the well-behaved responder.
        struct Case {
            const char* bad;
            OcspStatus expect;
        };
        // A missing nonce is accepted but a wrong one is not: a responder may leave the nonce out,
        // whereas a different one shows an answer to another request.
        for (const Case& c :
             {Case{"", OcspStatus::good}, Case{"nonce-missing", OcspStatus::good},
              Case{"nonce-wrong", OcspStatus::unusable}, Case{"expired", OcspStatus::unusable},
              // Current until its nextUpdate, however old: the client's own limits judge more.
              Case{"stale", OcspStatus::good}, Case{"revoked", OcspStatus::revoked},
              Case{"unknown", OcspStatus::unknown}, Case{"wrong-key", OcspStatus::unusable},
              Case{"badsig", OcspStatus::unusable}}) {
            // A new nonce for each case, so no answer to an earlier request can match this one.
            Bytes nonce(16);
            ASSERT_EQ(RAND_bytes(nonce.data(), 16), 1);
            Bytes request = trv::revocation::ocsp_request_for(cert.get(), issuer.get(), nonce);
            // For "expired" and inter-rsa the path becomes /bad/expired/ocsp/inter-rsa, and for
            // the empty case /ocsp/inter-rsa.
            std::string path = *c.bad ? std::string("/bad/") + c.bad : std::string();
            std::wstring url = net_test::wide(net_test::peer(path + "/ocsp/" + inter));
            PKI_TRANSPORT_BUFFER req{(DWORD)request.size(), request.data(), (DWORD)request.size()};
            // Starts empty: SendPKIRequest allocates the reply, and the caller copies it and
            // releases it with delete[]. The status is 200 in each case, since the misbehaviour is
            // in the response body and not in the HTTP exchange.
            PKI_TRANSPORT_BUFFER reply{0, nullptr, 0};
            ASSERT_EQ(SendPKIRequest(url.c_str(), L"", L"Content-Type: application/ocsp-request",
                                     L"", L"", &req, &reply),
                      200u)
                << c.bad;
            Bytes body(reply.pbData, reply.pbData + reply.cbData);
            delete[] reply.pbData;
            // 99 is no CRL reason code, so a reason that was never written can't pass for key
            // compromise.
            DWORD reason = 99;
            int64_t now = static_cast<int64_t>(std::time(nullptr));
            EXPECT_EQ(trv::revocation::ocsp_check(body, cert.get(), issuer.get(), nonce, now, now,
                                                  true, &reason),
                      c.expect)
                << fam << " " << c.bad;
            if (c.expect == OcspStatus::revoked) {
                EXPECT_EQ(reason, (DWORD)CRL_REASON_KEY_COMPROMISE);
            }
            // Every byte cut off, or garbage: unusable, never a crash.
            for (size_t n : {size_t(0), size_t(1), body.size() / 2, body.size() - 1}) {
                Bytes cut(body.begin(), body.begin() + static_cast<long>(n));
                EXPECT_EQ(trv::revocation::ocsp_check(cut, cert.get(), issuer.get(), nonce, now,
                                                      now, true, nullptr),
                          OcspStatus::unusable);
            }
        }
    }
}

TEST(CryptGetObjectUrl, NamesTheDistributionPointsAndResponders) {
    Cert cert = capi_test::cert("signer-rsa");
    struct Case {
        LPCSTR kind;
        std::vector<std::string> urls;
    };
    const Case cases[] = {
        {URL_OID_CERTIFICATE_CRL_DIST_POINT, {trv_test::peer_url("crl-inter-rsa")}},
        {URL_OID_CERTIFICATE_OCSP, {trv_test::peer_url("ocsp-inter-rsa")}},
        {URL_OID_CERTIFICATE_ISSUER, {trv_test::peer_url("cert-inter-rsa")}},
        {URL_OID_CERTIFICATE_OCSP_AND_CRL_DIST_POINT,
         {trv_test::peer_url("ocsp-inter-rsa"), trv_test::peer_url("crl-inter-rsa")}},
    };
    for (const Case& c : cases) {
        DWORD size = 0;
        // The first call has no buffer and just reports the size needed for the array together
        // with its strings.
        ASSERT_TRUE(CryptGetObjectUrl(c.kind, (void*)cert.get(), 0, nullptr, &size, nullptr,
                                      nullptr, nullptr));
        std::vector<unsigned char> buffer(size, 0);
        auto* array = reinterpret_cast<CRYPT_URL_ARRAY*>(buffer.data());
        // One byte too few must be refused. The short size has its own variable because the call
        // may write the needed size back, and size has to stay right for the call that follows.
        DWORD small = size - 1;
        EXPECT_FALSE(CryptGetObjectUrl(c.kind, (void*)cert.get(), 0, array, &small, nullptr,
                                       nullptr, nullptr));
        EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_MORE_DATA);
        ASSERT_TRUE(CryptGetObjectUrl(c.kind, (void*)cert.get(), 0, array, &size, nullptr, nullptr,
                                      nullptr));
        std::vector<std::string> got;
        // The string pointers lead into buffer, so the text is copied out while it lives.
        // Narrowing character by character is enough here because the URLs are ASCII.
        for (DWORD i = 0; i < array->cUrl; ++i) {
            std::wstring w(array->rgwszUrl[i]);
            got.emplace_back(w.begin(), w.end());
        }
        // Compares the order too: for the combined kind the responder comes before the
        // distribution point.
        EXPECT_EQ(got, c.urls);
    }
    // A root names none of them.
    Cert root = capi_test::cert("root-rsa");
    DWORD size = 0;
    // Already the size query fails, so a caller learns that there is no URL before allocating
    // anything.
    EXPECT_FALSE(CryptGetObjectUrl(URL_OID_CERTIFICATE_CRL_DIST_POINT, (void*)root.get(), 0,
                                   nullptr, &size, nullptr, nullptr, nullptr));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_NOT_FOUND);
}

// A delegated responder without ocsp-nocheck counts only when the issuer's CRL says it is not
// revoked: with the CRL out of reach, its answer is not relied on.
TEST(OcspCheck, ChecksADelegatedResponderWithoutNocheck) {
    Cert cert = capi_test::cert("signer-rsa");
    Cert issuer = capi_test::cert("inter-rsa");
    Bytes nonce(16, 0x5A);
    Bytes request = trv::revocation::ocsp_request_for(cert.get(), issuer.get(), nonce);
    std::wstring url = net_test::wide(net_test::peer("/bad/checked-responder/ocsp/inter-rsa"));
    PKI_TRANSPORT_BUFFER req{(DWORD)request.size(), request.data(), (DWORD)request.size()};
    PKI_TRANSPORT_BUFFER reply{0, nullptr, 0};
    ASSERT_EQ(SendPKIRequest(url.c_str(), L"", L"Content-Type: application/ocsp-request", L"", L"",
                             &req, &reply),
              200u);
    Bytes body(reply.pbData, reply.pbData + reply.cbData);
    delete[] reply.pbData;
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    // A CRL left in the cache by an earlier test would let the first check below succeed without
    // the wire.
    std::filesystem::remove_all(trv_test::home() + "/urlcache");
    // The same body is judged twice and just the last but one argument differs: false keeps the
    // check from fetching the responder's CRL, true lets it. The false call must come first, since
    // the fetch made by the other one may fill the cache again.
    EXPECT_EQ(trv::revocation::ocsp_check(body, cert.get(), issuer.get(), nonce, now, now, false,
                                          nullptr),
              trv::revocation::OcspStatus::unusable);
    EXPECT_EQ(
        trv::revocation::ocsp_check(body, cert.get(), issuer.get(), nonce, now, now, true, nullptr),
        trv::revocation::OcspStatus::good);
}

// A caller's nonce of any length goes out in DER, as OpenSSL reads it, and the responder's echo
// of it answers ours: lengths across the short and long length forms.
TEST(OcspCheck, NonceOfAnyLengthRoundTrips) {
    Cert cert = capi_test::cert("signer-rsa");
    Cert issuer = capi_test::cert("inter-rsa");
    // DER writes a length up to 127 in one byte, up to 255 as 81 and a byte, and beyond that as 82
    // and two bytes. The nonce's own header is thus 04 7F for 127, 04 81 80 for 128 and 04 82 01
    // 2C for 300. At 127 the wrapper around it already needs the long form, as it holds 129 bytes.
    for (size_t n : {size_t(1), size_t(127), size_t(128), size_t(200), size_t(300)}) {
        Bytes nonce(n);
        ASSERT_EQ(RAND_bytes(nonce.data(), static_cast<int>(n)), 1);
        Bytes request = trv::revocation::ocsp_request_for(cert.get(), issuer.get(), nonce);
        const unsigned char* p = request.data();
        OCSP_REQUEST* parsed = d2i_OCSP_REQUEST(nullptr, &p, static_cast<long>(request.size()));
        ASSERT_NE(parsed, nullptr) << n;
        // d2i moves p past what it has read, so p at the end shows that no bytes follow the
        // request.
        EXPECT_EQ(p, request.data() + request.size()) << n;
        // Starting from -1 searches from the first extension; a negative result means that there
        // is none of this kind.
        int at = OCSP_REQUEST_get_ext_by_NID(parsed, NID_id_pkix_OCSP_Nonce, -1);
        ASSERT_GE(at, 0) << n;
        // An extension's value is an OCTET STRING, and for the nonce its content is the DER of
        // another one, which is why a second decode follows. value belongs to parsed and must not
        // be freed or used after it, while inner is a separate object.
        ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(OCSP_REQUEST_get_ext(parsed, at));
        const unsigned char* q = ASN1_STRING_get0_data(value);
        ASN1_OCTET_STRING* inner = d2i_ASN1_OCTET_STRING(nullptr, &q, ASN1_STRING_length(value));
        ASSERT_NE(inner, nullptr) << n;
        EXPECT_EQ(q, ASN1_STRING_get0_data(value) + ASN1_STRING_length(value)) << n;
        EXPECT_EQ(Bytes(ASN1_STRING_get0_data(inner),
                        ASN1_STRING_get0_data(inner) + ASN1_STRING_length(inner)),
                  nonce)
            << n;
        ASN1_OCTET_STRING_free(inner);
        OCSP_REQUEST_free(parsed);

        std::wstring url = net_test::wide(net_test::peer("/ocsp/inter-rsa"));
        PKI_TRANSPORT_BUFFER req{(DWORD)request.size(), request.data(), (DWORD)request.size()};
        PKI_TRANSPORT_BUFFER reply{0, nullptr, 0};
        ASSERT_EQ(SendPKIRequest(url.c_str(), L"", L"Content-Type: application/ocsp-request", L"",
                                 L"", &req, &reply),
                  200u)
            << n;
        Bytes body(reply.pbData, reply.pbData + reply.cbData);
        delete[] reply.pbData;
        int64_t now = static_cast<int64_t>(std::time(nullptr));
        EXPECT_EQ(trv::revocation::ocsp_check(body, cert.get(), issuer.get(), nonce, now, now, true,
                                              nullptr),
                  trv::revocation::OcspStatus::good)
            << n;
        // The echo is compared whole: another nonce of the same length does not answer ours.
        Bytes other = nonce;
        // Changing the last byte makes the comparison run to the end of the nonce: a check of a
        // prefix or of the length alone would still accept the answer. For a length of 1 it is the
        // only byte.
        other.back() ^= 1;
        EXPECT_EQ(trv::revocation::ocsp_check(body, cert.get(), issuer.get(), other, now, now, true,
                                              nullptr),
                  trv::revocation::OcspStatus::unusable)
            << n;
    }
}

// A CertID names a certificate by the octets of its serial, as a CRL entry does: a "good" answer
// for the negative serial 9A010203 says nothing of the certificate whose serial is 00 9A010203,
// although both have the magnitude 9A010203.
TEST(OcspCheck, SerialsCompareByTheirOctets) {
    using trv::revocation::OcspStatus;
    const std::string dir = trv_test::home() + "/serial-octets";
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(net_test::openssl("req -new -key signer-rsa.key.pem -subj /CN=Serial -out '" + dir +
                                  "/cert.csr'"));
    // The top bit of 9A is set, so the positive serial needs a leading zero byte and is encoded as
    // 00 9A 01 02 03. Without that byte the same octets read as the negative number 9A010203 -
    // 100000000 = -65FEFDFD (hex), the second serial used below.
    ASSERT_TRUE(net_test::openssl("x509 -req -in '" + dir +
                                  "/cert.csr' -CA inter-rsa.pem -CAkey inter-rsa.key.pem "
                                  "-set_serial 0x9A010203 -days 30 -outform DER -out '" +
                                  dir + "/cert.der'"));
    {
        // Both numbers are good in the responder's index.
        std::ofstream index(dir + "/index.txt");
        // The fields are separated by tabs: V for valid, the expiry date, an empty revocation
        // date, the serial, the file name and the subject. As both serials are listed as valid,
        // the responder says "good" to either request, and a refusal can come from nothing but our
        // comparison of serials.
        index << "V\t351231000000Z\t\t9A010203\tunknown\t/CN=Serial\n"
              << "V\t351231000000Z\t\t-65FEFDFD\tunknown\t/CN=Negative\n";
    }
    Bytes der = net_test::read_file(dir + "/cert.der");
    Cert cert(CertCreateCertificateContext(kEnc, der.data(), (DWORD)der.size()));
    ASSERT_NE(cert, nullptr);
    // CryptoAPI keeps the serial with its lowest byte first, so the leading zero of the DER comes
    // last here.
    ASSERT_EQ(blob_bytes(cert->pCertInfo->SerialNumber), (Bytes{0x03, 0x02, 0x01, 0x9A, 0x00}));
    Cert issuer = capi_test::cert("inter-rsa");
    const struct {
        const char* serial;  // as openssl's -serial reads it
        Bytes octets;        // the CertID's serial as it goes out
        OcspStatus expect;
    } rows[] = {
        {"0x9A010203", {0x00, 0x9A, 0x01, 0x02, 0x03}, OcspStatus::good},
        {"-0x65FEFDFD", {0x9A, 0x01, 0x02, 0x03}, OcspStatus::unusable},
    };
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    for (const auto& r : rows) {
        SCOPED_TRACE(r.serial);
        const std::string req = dir + "/" + r.serial + ".req";
        const std::string resp = dir + "/" + r.serial + ".resp";
        // The request has no nonce and neither has the answer. The nonce handed to ocsp_check
        // later is therefore just missing from the response, which is accepted.
        ASSERT_TRUE(net_test::openssl("ocsp -issuer inter-rsa.pem -serial " +
                                      std::string(r.serial) + " -no_nonce -reqout '" + req + "'"));
        Bytes request = net_test::read_file(req);
        // The serial's INTEGER in the request, to show the two rows differ only there.
        Bytes integer = {0x02, static_cast<unsigned char>(r.octets.size())};
        // Gives 02 05 00 9A 01 02 03 for the first row and 02 04 9A 01 02 03 for the second. The
        // tag and length in front keep the shorter serial from being found inside the longer one.
        integer.insert(integer.end(), r.octets.begin(), r.octets.end());
        ASSERT_NE(std::search(request.begin(), request.end(), integer.begin(), integer.end()),
                  request.end());
        // The issuer signs the response itself, so there is no delegated responder whose
        // revocation would have to be looked up, and the check can run without retrieval. The
        // response is current for 60 minutes.
        ASSERT_TRUE(net_test::openssl("ocsp -index '" + dir +
                                      "/index.txt' -CA inter-rsa.pem -rsigner inter-rsa.pem "
                                      "-rkey inter-rsa.key.pem -nmin 60 -reqin '" +
                                      req + "' -respout '" + resp + "'"));
        Bytes body = net_test::read_file(resp);
        EXPECT_EQ(trv::revocation::ocsp_check(body, cert.get(), issuer.get(), Bytes(16, 1), now,
                                              now, false, nullptr),
                  r.expect);
    }
}
