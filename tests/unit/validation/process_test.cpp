// The validation process over chains of the test PKI: chain observers (shape, trust status,
// chain policies), the revocation walk by CRL (stores, distribution points at the local peers),
// the status word, and the observer and checker plumbing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// The library's headers first: some of them reach OpenSSL's, which must come before the
// CryptoAPI names the test helpers define.
#include "asn1/signing_cert_id.h"
#include "atl/atlexcept.h"
#include "chain_util.h"
#include "loopback_peer.h"
#include "net_test_util.h"
#include "support/work.h"
#include "validation/checks/crl_check.h"
#include "validation/engine/policy_verification.h"
#include "validation/engine/process.h"
#include "validation/engine/revocation.h"
#include "validation/engine/trace.h"

using namespace chain_test;

namespace {

const FILETIME kIn2026 = day(2026, 1, 1);
const FILETIME kBeforeRevocation = day(2025, 3, 1);  // the revoked certificates: 2025-06-01

// An evidence source over stores of the test PKI.
class TestSource : public IEvidenceSource {
public:
    TestSource(std::vector<std::string> roots, std::vector<std::string> others,
               std::vector<std::string> crls, bool storeOnly, bool download)
        : m_roots(std::move(roots)),
          m_others(std::move(others)),
          m_crls(std::move(crls)),
          m_storeOnly(storeOnly),
          m_download(download) {}

    TestSource* clone() const override {
        ++*clones;
        return new TestSource(*this);
    }
    HCERTCHAINENGINE chainEngine() override {
        ATL2::CCertStore roots = storeOf(m_roots);
        ATL2::CCertStore others = storeOf(m_others);
        CERT_CHAIN_ENGINE_CONFIG config{};
        config.cbSize = sizeof(config);
        config.hExclusiveRoot = roots.GetHandle();
        HCERTSTORE extra = others.GetHandle();
        config.cAdditionalStore = 1;
        config.rghAdditionalStore = &extra;
        HCERTCHAINENGINE engine = nullptr;
        if (!CertCreateCertificateChainEngine(&config, &engine)) {
            ATL::AtlThrowLastWin32();
        }
        return engine;
    }
    ATL2::CCertStore store() override { return storeOf(m_others); }
    ATL2::CCertStore crlStore() override {
        ATL2::CCertStore s = storeOf({});
        for (const std::string& name : m_crls) {
            capi_test::Crl crl = capi_test::crl(name);
            EXPECT_TRUE(CertAddCRLContextToStore(s, crl.get(), CERT_STORE_ADD_ALWAYS, nullptr));
        }
        for (const Bytes& der : extraCrls) {
            EXPECT_TRUE(CertAddEncodedCRLToStore(s, kEnc, der.data(),
                                                 static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_ALWAYS, nullptr));
        }
        return s;
    }
    bool answersFromEvidence() override { return atHand; }
    bool isDownloadAllowed() override { return m_download; }
    bool useStoreOnly() override { return m_storeOnly; }
    unsigned int getFlags() override { return 0; }
    std::list<Trovane::PKI::OCSP::Client::CResponse> findOcsp(ATL2::CCertContext&,
                                                              const CERT_CONTEXT*) override {
        ATL::AtlThrow(E_NOTIMPL);  // no OCSP in these tests
    }
    _CADES_PROXY_PARA* ocspProxyPara() override { return nullptr; }
    Trovane::PKI::ICertListStorer* context() override { return &m_context; }
    void putAdditionalStore(ATL2::CCertStore&) override {}
    IEvidenceSource* create() override { return clone(); }

private:
    static ATL2::CCertStore storeOf(const std::vector<std::string>& names) {
        ATL2::CCertStore s;
        EXPECT_EQ(s.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr), S_OK);
        for (const std::string& n : names) {
            Cert c = capi_test::cert(n);
            EXPECT_TRUE(
                CertAddCertificateContextToStore(s, c.get(), CERT_STORE_ADD_ALWAYS, nullptr));
        }
        return s;
    }

public:
    std::vector<Bytes> extraCrls;  // CRLs by their bytes, beside those of the test PKI by name
    bool atHand = false;           // holds a signature's own evidence
    // Copies made of this source and of its copies.
    std::shared_ptr<int> clones = std::make_shared<int>(0);

private:
    std::vector<std::string> m_roots, m_others, m_crls;
    bool m_storeOnly, m_download;
    Trovane::PKI::ContextCertListStorer m_context;
};

// A sink whose clones share one record of what reached it.
class RecordingSink : public IEvidenceSink {
public:
    struct Record {
        std::vector<Bytes> elements;
        std::vector<std::pair<Bytes, Bytes>> crls;  // (CRL, certificate)
    };
    RecordingSink() : m_record(std::make_shared<Record>()) {}

    RecordingSink* clone() const override { return new RecordingSink(*this); }
    HRESULT firstElement(CERT_CHAIN_ELEMENT* e, CERT_CHAIN_ELEMENT*, unsigned, unsigned) override {
        return note(e);
    }
    HRESULT middleElement(CERT_CHAIN_ELEMENT* e, CERT_CHAIN_ELEMENT*, unsigned, unsigned) override {
        return note(e);
    }
    HRESULT lastElement(CERT_CHAIN_ELEMENT* e, unsigned, unsigned) override { return note(e); }
    HRESULT appendOcspResponse(const Trovane::PKI::OCSP::Client::CResponse&,
                               const CERT_CONTEXT*) override {
        return E_NOTIMPL;
    }
    HRESULT appendCrl(ATL2::CCRLContext& crl, const CERT_CONTEXT* cert) override {
        m_record->crls.emplace_back(
            Bytes(crl->pbCrlEncoded, crl->pbCrlEncoded + crl->cbCrlEncoded),
            Bytes(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded));
        return S_OK;
    }
    std::unique_ptr<CEvidencePoolToken> extractEvidencePool() override { return nullptr; }
    void appendEvidencePool(std::unique_ptr<CEvidencePoolToken>) override {}
    IEvidenceSink* create() override { return new RecordingSink; }

    const Record& record() const { return *m_record; }

private:
    HRESULT note(CERT_CHAIN_ELEMENT* e) {
        const CERT_CONTEXT* c = e->pCertContext;
        m_record->elements.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
        return S_OK;
    }
    std::shared_ptr<Record> m_record;
};

struct Built {
    std::unique_ptr<CChainValidationProcess> process;
};

// A process as the initial validation assembles it, with CRL checks for end and CA
// certificates (and the given chain-policy observer last).
std::unique_ptr<CChainValidationProcess> makeProcess(
    IEvidenceSource& source, IEvidenceSink& sink, IChainObserver* policy = nullptr,
    SignaturePolicy::RevocationReq end = SignaturePolicy::crlCheck) {
    std::unique_ptr<CChainValidationProcess> p(new CChainValidationProcess(source, true, false));
    p->chainObservers().push_back(new CSingleChain);
    p->chainObservers().push_back(new CChainStatus(CERT_TRUST_STATUS{0, 0xFFFFFFFF}));
    CCrlCheck crl(source, sink);
    CNoCheck noOcsp;
    CChainRevocationCheckBuilder builder(crl, noOcsp);
    std::unique_ptr<IChainObserver> revocation =
        builder.buildObserver(end, SignaturePolicy::crlCheck);
    p->revocationObservers().push_back(revocation.release());
    p->chainObservers().push_back(sink.clone());
    if (policy != nullptr) {
        p->chainObservers().push_back(policy);
    }
    return p;
}

Bytes der(const std::string& name) {
    return capi_test::pki(name);
}

TEST(ValidationProcess, VerdictsByCrlFromTheStore) {
    const std::vector<std::string> rsaCrls = {"inter-rsa", "root-rsa"};
    struct Row {
        const char* cert;
        FILETIME time;
        std::vector<std::string> roots;
        std::vector<std::string> crls;
        HRESULT result;
        unsigned status;
    } rows[] = {
        {"signer-rsa", kIn2026, {"root-rsa"}, rsaCrls, S_OK, 0},
        {"signer-gost2012-256", kIn2026, {"root-gost"}, {"inter-gost", "root-gost"}, S_OK, 0},
        {"revoked-rsa", kIn2026, {"root-rsa"}, rsaCrls, CERT_E_REVOKED, 6},
        // A revocation dated after the time asked for does not count.
        {"revoked-rsa", kBeforeRevocation, {"root-rsa"}, rsaCrls, S_OK, 0},
        {"expired-rsa", kIn2026, {"root-rsa"}, rsaCrls, CERT_E_EXPIRED, 5},
        {"signer-rsa", kIn2026, {"root-gost"}, rsaCrls, CERT_E_CHAINING, 5},  // untrusted root
        {"signer-rsa", kIn2026, {"root-rsa"}, {"root-rsa"}, CERT_E_REVOCATION_FAILURE, 6},
        {"signer-rsa", kIn2026, {"root-rsa"}, {"inter-rsa"}, CERT_E_REVOCATION_FAILURE, 7},
        // A delta CRL without its base decides nothing, even one that lists the certificate.
        {"revoked-rsa",
         kIn2026,
         {"root-rsa"},
         {"inter-rsa-delta", "root-rsa"},
         CERT_E_REVOCATION_FAILURE,
         6},
        // A root alone is its own issuer: its own CRL decides.
        {"root-rsa", kIn2026, {"root-rsa"}, {"root-rsa"}, S_OK, 0},
        {"root-rsa", kIn2026, {"root-rsa"}, {}, CERT_E_REVOCATION_FAILURE, 6},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.cert) + " " + std::to_string(r.crls.size()));
        TestSource source(r.roots, {"inter-rsa", "inter-gost"}, r.crls, true, false);
        RecordingSink sink;
        auto process = makeProcess(source, sink);
        ATL2::CCertContext cert(capi_test::cert(r.cert).release());
        FILETIME t = r.time;
        unsigned int status = 99;
        EXPECT_EQ(process->validateChain(cert, t, t, &status, 0), r.result);
        EXPECT_EQ(status, r.status);
    }
}

TEST(ValidationProcess, EvidenceOfASuccessfulWalk) {
    TestSource source({"root-rsa"}, {"inter-rsa"}, {"inter-rsa", "root-rsa"}, true, false);
    RecordingSink sink;
    auto process = makeProcess(source, sink);
    ATL2::CCertContext cert(capi_test::cert("signer-rsa").release());
    FILETIME t = kIn2026;
    ASSERT_EQ(process->validateChain(cert, t, t, nullptr, 0), S_OK);
    // Every element, root included, in walk order; one CRL per checked certificate.
    std::vector<Bytes> chain = {der("signer-rsa.der"), der("inter-rsa.der"), der("root-rsa.der")};
    EXPECT_EQ(sink.record().elements, chain);
    ASSERT_EQ(sink.record().crls.size(), 2u);
    EXPECT_EQ(sink.record().crls[0].first, der("inter-rsa.crl"));
    EXPECT_EQ(sink.record().crls[0].second, der("signer-rsa.der"));
    EXPECT_EQ(sink.record().crls[1].first, der("root-rsa.crl"));
    EXPECT_EQ(sink.record().crls[1].second, der("inter-rsa.der"));
}

// The checkers of a process read the process's own source and report to its own sink: none of
// them is handed a copy, also where one checker serves the end and the CA certificates.
TEST(ValidationProcess, CheckersUseTheProcesssSourceAndSink) {
    for (SignaturePolicy::RevocationReq end :
         {SignaturePolicy::crlCheck, SignaturePolicy::noCheck}) {
        SCOPED_TRACE(end);
        TestSource source({"root-rsa"}, {"inter-rsa"}, {"inter-rsa", "root-rsa"}, true, false);
        RecordingSink sink;
        auto process = makeProcess(source, sink, nullptr, end);
        ATL2::CCertContext cert(capi_test::cert("signer-rsa").release());
        FILETIME t = kIn2026;
        ASSERT_EQ(process->validateChain(cert, t, t, nullptr, 0), S_OK);
        EXPECT_EQ(*source.clones, 0);
        // Both CRLs (one without the end certificate's check) reached the caller's sink.
        EXPECT_EQ(sink.record().crls.size(), end == SignaturePolicy::crlCheck ? 2u : 1u);
    }
}

TEST(ValidationProcess, CrlsFromTheDistributionPoints) {
    // Nothing stored: the CRLs come from the local peers the certificates name.
    TestSource source({"root-gost"}, {"inter-gost"}, {}, false, true);
    RecordingSink sink;
    auto process = makeProcess(source, sink);
    ATL2::CCertContext cert(capi_test::cert("signer-gost2012-512").release());
    FILETIME t = kIn2026;
    unsigned int status = 99;
    ASSERT_EQ(process->validateChain(cert, t, t, &status, 0), S_OK);
    EXPECT_EQ(status, 0u);
    ASSERT_EQ(sink.record().crls.size(), 2u);
    EXPECT_EQ(capi_test::crl_content(sink.record().crls[0].first),
              capi_test::crl_content(der("inter-gost.crl")));
    EXPECT_EQ(capi_test::crl_content(sink.record().crls[1].first),
              capi_test::crl_content(der("root-gost.crl")));

    ATL2::CCertContext revoked(capi_test::cert("revoked-gost").release());
    EXPECT_EQ(makeProcess(source, sink)->validateChain(revoked, t, t, &status, 0), CERT_E_REVOKED);
    EXPECT_EQ(status, 6u);

    // Downloads barred: only the URL cache is asked, which now holds both CRLs.
    TestSource cacheOnly({"root-gost"}, {"inter-gost"}, {}, false, false);
    EXPECT_EQ(makeProcess(cacheOnly, sink)->validateChain(cert, t, t, &status, 0), S_OK);
}

const char kUrlTimeoutPath[] =
    "\\CRYPTOGRAPHY\\OID\\EncodingType 0\\CertDllCreateCertificateChainEngine\\Config\\"
    "ChainUrlRetrievalTimeoutMilliseconds";

// Sets the CRL check's retrieval time-out for the life of the object (the setting is read once
// per process: its reading is run again), then puts the default back.
class ScopedCrlTimeout {
public:
    explicit ScopedCrlTimeout(long ms) { set(ms); }
    ~ScopedCrlTimeout() {
        set(15000);
        support_registry_delete_value(kUrlTimeoutPath);
    }

private:
    static void set(long ms) {
        EXPECT_EQ(support_registry_set_long(kUrlTimeoutPath, ms), 0);
        CCrlCheck::SetUrlRetrievalTimeout();
    }
};

// The time-out setting: 1..65535 ms is taken; 0, a negative value or one above the range leaves
// what was there.
TEST(CrlCheck, RetrievalTimeoutSetting) {
    ScopedCrlTimeout base(15000);
    for (long refused : {0L, -1L, 70000L, 65536L}) {
        EXPECT_EQ(support_registry_set_long(kUrlTimeoutPath, refused), 0);
        CCrlCheck::SetUrlRetrievalTimeout();
        EXPECT_EQ(CCrlCheck::UrlRetrievalTimeout(), 15000u) << refused;
    }
    for (long taken : {30000L, 1L, 65535L}) {
        EXPECT_EQ(support_registry_set_long(kUrlTimeoutPath, taken), 0);
        CCrlCheck::SetUrlRetrievalTimeout();
        EXPECT_EQ(CCrlCheck::UrlRetrievalTimeout(), static_cast<DWORD>(taken));
    }
}

// The legacy switch: non-zero turns it on, zero off, an unreadable value leaves it.
TEST(CrlCheck, LegacyRetrievalSetting) {
    const char path[] = "\\config\\CAdES\\LegacyCRLRetrieve";
    const bool before = CCrlCheck::LegacyCRLRetrieve();
    EXPECT_EQ(support_registry_set_long(path, 5), 0);
    CCrlCheck::SetLegacyCRLRetrieve();
    EXPECT_TRUE(CCrlCheck::LegacyCRLRetrieve());
    EXPECT_EQ(support_registry_set_string(path, "not a number"), 0);
    CCrlCheck::SetLegacyCRLRetrieve();
    EXPECT_TRUE(CCrlCheck::LegacyCRLRetrieve());
    EXPECT_EQ(support_registry_set_long(path, 0), 0);
    CCrlCheck::SetLegacyCRLRetrieve();
    EXPECT_FALSE(CCrlCheck::LegacyCRLRetrieve());
    EXPECT_EQ(support_registry_set_long(path, before ? 1 : 0), 0);
    CCrlCheck::SetLegacyCRLRetrieve();
    support_registry_delete_value(path);
}

// A certificate of inter-rsa whose distribution points are the given URLs.
Cert certificateWithPoints(const std::vector<std::string>& urls, const std::string& name) {
    std::string ext = trv_test::home() + "/" + name + ".ext";
    {
        std::ofstream f(ext);
        f << "crlDistributionPoints = ";
        for (size_t i = 0; i < urls.size(); ++i) {
            f << (i ? ", " : "") << "URI:" << urls[i];
        }
        f << "\n";
    }
    std::string out = trv_test::home() + "/" + name;
    EXPECT_TRUE(net_test::openssl("req -new -newkey rsa:2048 -nodes -keyout '" + out +
                                  ".key' -subj /CN=" + name + " -out '" + out + ".csr'"));
    EXPECT_TRUE(net_test::openssl("x509 -req -in '" + out +
                                  ".csr' -CA inter-rsa.pem -CAkey inter-rsa.key.pem "
                                  "-set_serial 0x5108 -days 30 -extfile '" +
                                  ext + "' -outform DER -out '" + out + ".der'"));
    Bytes der = net_test::read_file(out + ".der");
    return Cert(CertCreateCertificateContext(kEnc, der.data(), static_cast<DWORD>(der.size())));
}

// The distribution points of a certificate under check cost one time-out per check, whatever
// their number (a peer that never answers holds the first retrieval, and the others never reach
// the wire), and at most four of them are asked: http and https ones, each once. Counted at the
// peer, not timed.
TEST(CrlCheck, DistributionPointsShareOneTimeOutAndACap) {
    net_test::ScopedLong backoff("\\config\\net\\OfflineBackoffMs", 0);
    ScopedCrlTimeout timeout(400);
    struct Row {
        const char* name;
        bool silent;
        size_t requests;
    } rows[] = {{"silent", true, 1}, {"refusing", false, 4}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        trv_test::LoopbackPeer peer({trv_test::LoopbackPeer::Answer{404, "", "", r.silent}});
        std::vector<std::string> urls = {"ldap://127.0.0.1/cn=crl", "file:///etc/hostname"};
        for (int i = 0; i < 6; ++i) {
            urls.push_back(peer.url("/crl/" + std::to_string(i) + ".crl"));
        }
        urls.insert(urls.begin() + 3, peer.url("/crl/0.crl"));  // once more
        Cert cert = certificateWithPoints(urls, std::string("points-") + r.name);
        ASSERT_NE(cert, nullptr);
        Cert issuer = capi_test::cert("inter-rsa");
        TestSource source({"root-rsa"}, {"inter-rsa"}, {}, false, true);
        RecordingSink sink;
        CCrlCheck check(source, sink);
        CERT_CHAIN_ELEMENT element{};
        element.cbSize = sizeof(element);
        element.pCertContext = cert.get();
        FILETIME t = kIn2026;
        EXPECT_EQ(check.checkRevocation(&element, issuer.get(), t, t), CERT_E_REVOCATION_FAILURE);
        EXPECT_EQ(peer.requests().size(), r.requests);
    }
}

CERT_CHAIN_ELEMENT ElementOf(const Cert& cert) {
    CERT_CHAIN_ELEMENT element{};
    element.cbSize = sizeof(element);
    element.pCertContext = cert.get();
    return element;
}

// What a signature carries answers "not revoked" before any request only for a time it proves:
// each CRL of the verdict issued no earlier than the stamp's time less its accuracy. A
// revocation at hand is final whatever the CRL's age.
TEST(CrlCheck, EvidenceAtHandAnswersForATimeItWasIssuedAfter) {
    const Trovane::CDateTime now = Trovane::CDateTime::Now();
    const Trovane::CDateTime stamp = now - Trovane::CDateTimeSpan::OneDay();
    const Bytes afterStamp = net_test::issue_crl("inter-rsa", "after-stamp",
                                                 now - Trovane::CDateTimeSpan::OneHour(), "");
    const Bytes withinAccuracy = net_test::issue_crl(
        "inter-rsa", "within-accuracy", stamp - Trovane::CDateTimeSpan::OneMinute() * 30, "");
    const Bytes old = capi_test::pki("inter-rsa.crl");  // thisUpdate 2025-01-01
    const int64_t kHour = INT64_C(3600000000);
    struct Row {
        const char* name;
        const char* cert;
        Bytes crl;
        bool stamped;
        int64_t accuracy;
        HRESULT result;
    } rows[] = {
        {"issued after the stamp", "signer-rsa", afterStamp, true, 0, S_OK},
        {"issued within the stamp's accuracy", "signer-rsa", withinAccuracy, true, kHour, S_OK},
        {"issued before it by more than the accuracy", "signer-rsa", withinAccuracy, true, 0,
         CERT_E_REVOCATION_FAILURE},
        {"issued long before the stamp", "signer-rsa", old, true, kHour, CERT_E_REVOCATION_FAILURE},
        // A check given no stamp's time (an authority's chain) takes a CRL current at the time.
        {"no stamp's time", "signer-rsa", old, false, 0, S_OK},
        {"revoked by an old CRL", "revoked-rsa", old, true, 0, CERT_E_REVOKED},
        {"revoked, no stamp", "revoked-rsa", old, false, 0, CERT_E_REVOKED},
    };
    Cert issuer = capi_test::cert("inter-rsa");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TestSource source({"root-rsa"}, {"inter-rsa"}, {}, false, true);
        source.atHand = true;
        source.extraCrls = {r.crl};
        RecordingSink sink;
        CCrlCheck check(source, sink, r.stamped ? &stamp : nullptr, r.accuracy);
        Cert cert = capi_test::cert(r.cert);
        CERT_CHAIN_ELEMENT element = ElementOf(cert);
        FILETIME t = (r.stamped ? stamp : now).getFileTime();
        EXPECT_EQ(check.checkRevocationAtHand(&element, issuer.get(), t, t), r.result);
        EXPECT_EQ(sink.record().crls.size(), r.result == S_OK ? 1u : 0u);
    }
}

// Stands for a checker that answers "not revoked" live (a responder's "good") and holds nothing
// at hand.
class GoodLiveChecker : public IRevocationChecker {
public:
    GoodLiveChecker* clone() const override { return new GoodLiveChecker(*this); }
    HRESULT checkRevocation(CERT_CHAIN_ELEMENT*, const CERT_CONTEXT*, FILETIME, FILETIME) override {
        return S_OK;
    }
};

// A "not revoked" from the first checker does not outvote a verified revocation that a later
// checker holds among the signature's own evidence, whether or not downloads are allowed; without
// such a revocation the first answer stands.
TEST(RevocationQueue, ARevocationAtHandOutweighsAnEarlierGoodAnswer) {
    Cert issuer = capi_test::cert("inter-rsa");
    // Judged at the present time, as a signature without a time-stamp is: no CRL at hand proves
    // "not revoked" for it, so the live answer decides.
    const Trovane::CDateTime now = Trovane::CDateTime::Now();
    const FILETIME t = now.getFileTime();
    struct Row {
        const char* cert;
        bool download;
        HRESULT result;
    } rows[] = {{"revoked-rsa", false, CERT_E_REVOKED},
                {"revoked-rsa", true, CERT_E_REVOKED},
                {"signer-rsa", false, S_OK}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.cert) + (r.download ? ", downloads allowed" : ", offline"));
        TestSource source({"root-rsa"}, {"inter-rsa"}, {"inter-rsa"}, false, r.download);
        source.atHand = true;
        RecordingSink sink;
        CRevocationCheckerQueue queue;
        queue.push_back(new GoodLiveChecker);
        queue.push_back(new CCrlCheck(source, sink, &now, 0));
        Cert cert = capi_test::cert(r.cert);
        CERT_CHAIN_ELEMENT element = ElementOf(cert);
        FILETIME time = t;
        EXPECT_EQ(queue.checkRevocation(&element, issuer.get(), time, time), r.result);
        // Only the answer given reaches the evidence: the CRL asked after it hands nothing on.
        EXPECT_TRUE(sink.record().crls.empty());
    }
}

// Only a verified CRL at hand revokes: a CRL that lists the certificate is judged whole (a forged
// one revokes nothing), and CRLs that list it nowhere have no signature checked at all (the
// counter counts each check, a kept verdict's too).
TEST(CrlCheck, RevokedAtHandJudgesOnlyACrlThatListsTheCertificate) {
    Cert issuer = capi_test::cert("inter-rsa");
    const Trovane::CDateTime now = Trovane::CDateTime::Now();
    const Bytes fresh = net_test::issue_crl("inter-rsa", "at-hand-listing",
                                            now - Trovane::CDateTimeSpan::OneHour(), "");
    Bytes forged = net_test::issue_crl("inter-rsa", "at-hand-forged",
                                       now - Trovane::CDateTimeSpan::OneMinute() * 30, "");
    forged[forged.size() - 8] ^= 0x40;  // in the signature value, which ends the CRL
    struct Row {
        const char* name;
        const char* cert;
        Bytes crl;
        bool revoked;
        bool signatureChecked;
    } rows[] = {
        {"listed", "revoked-rsa", fresh, true, true},
        {"not listed", "signer-rsa", fresh, false, false},
        {"listed by a forged CRL", "revoked-rsa", forged, false, true},
        {"not listed by a forged CRL", "signer-rsa", forged, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TestSource source({"root-rsa"}, {"inter-rsa"}, {}, false, false);
        source.atHand = true;
        source.extraCrls = {r.crl};
        RecordingSink sink;
        CCrlCheck check(source, sink, &now, 0);
        Cert cert = capi_test::cert(r.cert);
        CERT_CHAIN_ELEMENT element = ElementOf(cert);
        const FILETIME t = now.getFileTime();
        const uint64_t before = trv::work::Read(trv::work::Event::kCrlSignatureChecks);
        EXPECT_EQ(check.revokedAtHand(&element, issuer.get(), t, t), r.revoked);
        const uint64_t checks = trv::work::Read(trv::work::Event::kCrlSignatureChecks) - before;
        if (r.signatureChecked) {
            EXPECT_GE(checks, 1u);
        } else {
            EXPECT_EQ(checks, 0u);
        }
        EXPECT_TRUE(sink.record().crls.empty());
    }
}

// A live check takes a CRL at hand that proves nothing newer than its own date only when the
// distribution point has none newer: the CA's base CRL from before the revocations gives way to
// its current CRL at the local peer, which lists the certificate.
TEST(CrlCheck, AnOlderCrlAtHandGivesWayToTheDistributionPoint) {
    Cert issuer = capi_test::cert("inter-rsa");
    const FILETIME t = Trovane::CDateTime::Now().getFileTime();
    struct Row {
        const char* cert;
        HRESULT result;
    } rows[] = {{"revoked-rsa", CERT_E_REVOKED}, {"signer-rsa", S_OK}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.cert);
        TestSource source({"root-rsa"}, {"inter-rsa"}, {"inter-rsa-base"}, false, true);
        RecordingSink sink;
        CCrlCheck check(source, sink);
        Cert cert = capi_test::cert(r.cert);
        CERT_CHAIN_ELEMENT element = ElementOf(cert);
        FILETIME time = t;
        EXPECT_EQ(check.checkRevocation(&element, issuer.get(), time, time), r.result);
        if (r.result == S_OK) {
            // The newest CRL of the scope is the one the verdict rests on.
            ASSERT_EQ(sink.record().crls.size(), 1u);
            EXPECT_EQ(capi_test::crl_content(sink.record().crls[0].first),
                      capi_test::crl_content(der("inter-rsa.crl")));
        }
    }
}

// CRLs that each speak for some reasons tell "not revoked" only together: every one of them
// reaches the evidence, and the evidence alone gives the same verdict again, offline.
TEST(CrlCheck, EveryCrlOfAPartitionedVerdictReachesTheEvidence) {
    const Trovane::CDateTime issued = Trovane::CDateTime::Now() - Trovane::CDateTimeSpan::OneHour();
    const std::string idp = "issuingDistributionPoint = critical, @idp\n[idp]\nonlysomereasons = ";
    const Bytes partA =
        net_test::issue_crl("inter-rsa", "reasons-a", issued, idp + "keyCompromise, CACompromise");
    const Bytes partB = net_test::issue_crl(
        "inter-rsa", "reasons-b", issued,
        idp +
            "affiliationChanged, superseded, cessationOfOperation, certificateHold, "
            "privilegeWithdrawn, AACompromise");
    const Bytes signerDer = der("signer-rsa.der");
    FILETIME t = kIn2026;
    TestSource source({"root-rsa"}, {"inter-rsa"}, {"root-rsa"}, true, false);
    source.extraCrls = {partA, partB};
    RecordingSink sink;
    ATL2::CCertContext signer(capi_test::cert("signer-rsa").release());
    ASSERT_EQ(makeProcess(source, sink)->validateChain(signer, t, t, nullptr, 0), S_OK);
    std::vector<Bytes> evidence;
    for (const auto& [crl, cert] : sink.record().crls) {
        if (cert == signerDer) {
            evidence.push_back(crl);
        }
    }
    EXPECT_EQ(evidence.size(), 2u);
    EXPECT_NE(std::find(evidence.begin(), evidence.end(), partA), evidence.end());
    EXPECT_NE(std::find(evidence.begin(), evidence.end(), partB), evidence.end());

    TestSource offline({"root-rsa"}, {"inter-rsa"}, {"root-rsa"}, true, false);
    offline.extraCrls = evidence;
    RecordingSink again;
    unsigned int status = 99;
    EXPECT_EQ(makeProcess(offline, again)->validateChain(signer, t, t, &status, 0), S_OK);
    EXPECT_EQ(status, 0u);
    // Either part alone speaks for some reasons only; the revoked certificate is listed in both.
    for (const Bytes& part : {partA, partB}) {
        TestSource half({"root-rsa"}, {"inter-rsa"}, {"root-rsa"}, true, false);
        half.extraCrls = {part};
        EXPECT_EQ(makeProcess(half, again)->validateChain(signer, t, t, &status, 0),
                  CERT_E_REVOCATION_FAILURE);
        ATL2::CCertContext revoked(capi_test::cert("revoked-rsa").release());
        EXPECT_EQ(makeProcess(half, again)->validateChain(revoked, t, t, &status, 0),
                  CERT_E_REVOKED);
    }
}

TEST(ValidationProcess, ChainPolicyObservers) {
    const std::vector<std::string> crls = {"inter-rsa", "root-rsa"};
    FILETIME t = kIn2026;
    struct Row {
        const char* cert;
        IChainObserver* policy;
        HRESULT result;
    } rows[] = {
        {"signer-rsa", new CSignaturePolicyVerification(0, &t), S_OK},
        {"signer-rsa", new CSignaturePolicyVerification(0, nullptr), S_OK},
        {"kx-rsa", new CSignaturePolicyVerification(0, nullptr), CERT_E_WRONG_USAGE},
        {"tsa-rsa", new CTspPolicyVerification(0x20000, t), S_OK},
        {"signer-rsa", new CTspPolicyVerification(0x20000, t), CERT_E_WRONG_USAGE},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.cert);
        TestSource source({"root-rsa"}, {"inter-rsa"}, crls, true, false);
        RecordingSink sink;
        auto process = makeProcess(source, sink, r.policy);
        ATL2::CCertContext cert(capi_test::cert(r.cert).release());
        unsigned int status = 99;
        EXPECT_EQ(process->validateChain(cert, t, t, &status, 0), r.result);
        EXPECT_EQ(status, r.result == S_OK ? 0u : 5u);
    }
}

TEST(ValidationProcess, SignaturePolicyStepNeedsAStatusWord) {
    TestSource source({"root-rsa"}, {"inter-rsa"}, {"inter-rsa", "root-rsa"}, true, false);
    RecordingSink sink;
    FILETIME t = kIn2026;
    ATL2::CCertContext signer(capi_test::cert("signer-rsa").release());
    EXPECT_EQ(makeProcess(source, sink)->validateChain(signer, t, t, nullptr, 1), E_POINTER);
    unsigned int status = 99;
    EXPECT_EQ(makeProcess(source, sink)->validateChain(signer, t, t, &status, 1), S_OK);
    EXPECT_EQ(status, 0u);
    // The verdict of the policy lands in the status word, the call itself succeeds.
    ATL2::CCertContext kx(capi_test::cert("kx-rsa").release());
    EXPECT_EQ(makeProcess(source, sink)->validateChain(kx, t, t, &status, 1), S_OK);
    EXPECT_EQ(status, static_cast<unsigned>(CERT_E_WRONG_USAGE));
    // An empty holder cannot be built.
    ATL2::CCertContext none;
    EXPECT_EQ(makeProcess(source, sink)->validateChain(none, t, t, &status, 0), E_FAIL);
    EXPECT_EQ(status, 5u);
}

// The trace level of the engine's and the chain policies' contexts is read once per validation,
// not at every line; a context whose level is on still gets every line.
TEST(ValidationProcess, TraceLevelReadOncePerValidation) {
    struct Row {
        long level;
        uint64_t most;  // level checks one validation may make
        uint64_t least;
    } rows[] = {{0, 2, 0}, {8, UINT64_MAX, 20}};
    const char* kLevel = "\\config\\trace\\Level";
    const char* kFile = "\\config\\trace\\File";
    const std::string file = std::string(support_platform_home()) + "/process-test-trace.log";
    for (const Row& r : rows) {
        SCOPED_TRACE(r.level);
        ASSERT_EQ(support_registry_set_long(kLevel, r.level), 0);
        ASSERT_EQ(support_registry_set_string(kFile, "process-test-trace.log"), 0);
        TestSource source({"root-rsa"}, {"inter-rsa"}, {"inter-rsa", "root-rsa"}, true, false);
        RecordingSink sink;
        FILETIME t = kIn2026;
        auto process = makeProcess(source, sink, new CSignaturePolicyVerification(0, &t));
        ATL2::CCertContext signer(capi_test::cert("signer-rsa").release());
        const uint64_t before = trv::work::Read(trv::work::Event::kEngineTraceChecks);
        unsigned int status = 99;
        EXPECT_EQ(process->validateChain(signer, t, t, &status, 0), S_OK);
        const uint64_t checks = trv::work::Read(trv::work::Event::kEngineTraceChecks) - before;
        EXPECT_LE(checks, r.most);
        EXPECT_GE(checks, r.least);
        support_registry_delete_value(kLevel);
        support_registry_delete_value(kFile);
        std::remove(file.c_str());
    }
}

// A checker that answers a fixed result and counts its calls.
class FixedChecker : public IRevocationChecker {
public:
    FixedChecker(HRESULT result, std::shared_ptr<int> calls) : m_result(result), m_calls(calls) {}
    FixedChecker* clone() const override { return new FixedChecker(*this); }
    HRESULT checkRevocation(CERT_CHAIN_ELEMENT*, const CERT_CONTEXT*, FILETIME, FILETIME) override {
        ++*m_calls;
        return m_result;
    }

private:
    HRESULT m_result;
    std::shared_ptr<int> m_calls;
};

TEST(RevocationComposition, RequirementsToQueues) {
    struct Row {
        SignaturePolicy::RevocationReq req;
        HRESULT ocsp, crl;
        HRESULT result;
        int ocspCalls, crlCalls;
    } rows[] = {
        {SignaturePolicy::eitherCheck, CERT_E_REVOCATION_FAILURE, S_OK, S_OK, 1, 1},
        {SignaturePolicy::eitherCheck, CERT_E_REVOKED, S_OK, CERT_E_REVOKED, 1, 0},
        {SignaturePolicy::eitherCheck, CERT_E_REVOCATION_FAILURE, E_FAIL, E_FAIL, 1, 1},
        {SignaturePolicy::crlCheck, S_OK, CERT_E_REVOKED, CERT_E_REVOKED, 0, 1},
        {SignaturePolicy::ocspCheck, S_OK, E_FAIL, S_OK, 1, 0},
        {SignaturePolicy::noCheck, E_FAIL, E_FAIL, S_OK, 0, 0},
        {static_cast<SignaturePolicy::RevocationReq>(6), E_FAIL, E_FAIL, S_OK, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.req));
        auto ocspCalls = std::make_shared<int>(0);
        auto crlCalls = std::make_shared<int>(0);
        FixedChecker ocsp(r.ocsp, ocspCalls), crl(r.crl, crlCalls);
        CChainRevocationCheckBuilder builder(crl, ocsp);
        std::unique_ptr<IRevocationChecker> checker = builder.buildChecker(r.req);
        std::unique_ptr<IRevocationChecker> copy(checker->clone());
        EXPECT_EQ(copy->checkRevocation(nullptr, nullptr, FILETIME{}, FILETIME{}), r.result);
        EXPECT_EQ(*ocspCalls, r.ocspCalls);
        EXPECT_EQ(*crlCalls, r.crlCalls);
    }
    auto calls = std::make_shared<int>(0);
    FixedChecker any(S_OK, calls);
    CChainRevocationCheckBuilder builder(any, any);
    for (auto req : {SignaturePolicy::bothCheck, SignaturePolicy::otherCheck}) {
        try {
            builder.buildChecker(req);
            ADD_FAILURE() << "requirement " << req << " accepted";
        } catch (const ATL::CAtlException& e) {
            EXPECT_EQ(e.m_hr, E_UNEXPECTED);
        }
    }
}

// A builder that owns its two checkers places each itself at its last place: a process's set-up
// clones a checker only where a requirement needs it twice, and the checkers still answer for
// the elements they watch.
TEST(RevocationComposition, OwnedCheckersGoToTheirLastPlace) {
    using P = SignaturePolicy;
    struct Row {
        P::RevocationReq end, ca;
        uint64_t clones;
        int ocspCalls, crlCalls;  // the end certificate and one CA checked
    } rows[] = {
        {P::noCheck, P::eitherCheck, 0, 1, 0}, {P::eitherCheck, P::eitherCheck, 2, 2, 0},
        {P::crlCheck, P::crlCheck, 1, 0, 2},   {P::ocspCheck, P::noCheck, 0, 1, 0},
        {P::noCheck, P::noCheck, 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.end) + "/" + std::to_string(r.ca));
        auto ocspCalls = std::make_shared<int>(0);
        auto crlCalls = std::make_shared<int>(0);
        const uint64_t before = trv::work::Read(trv::work::Event::kRevocationCheckerClones);
        CChainRevocationCheckBuilder builder(
            std::unique_ptr<IRevocationChecker>(new FixedChecker(S_OK, crlCalls)),
            std::unique_ptr<IRevocationChecker>(new FixedChecker(S_OK, ocspCalls)));
        CChainObserverQueue queue;
        builder.appendObservers(queue, r.end, r.ca);
        EXPECT_EQ(trv::work::Read(trv::work::Event::kRevocationCheckerClones) - before, r.clones);
        EXPECT_EQ(queue.size(), 2u);
        CERT_CHAIN_ELEMENT element{};
        EXPECT_EQ(queue.firstElement(&element, &element, 0, 0), S_OK);
        EXPECT_EQ(queue.middleElement(&element, &element, 1, 0), S_OK);
        EXPECT_EQ(*ocspCalls, r.ocspCalls);
        EXPECT_EQ(*crlCalls, r.crlCalls);
        // Its checkers handed out, an owning builder builds no second set.
        try {
            builder.appendObservers(queue, r.end, r.ca);
            ADD_FAILURE() << "a second build of an owning builder";
        } catch (const ATL::CAtlException& e) {
            EXPECT_EQ(e.m_hr, E_UNEXPECTED);
        }
    }
}

// Records the notifications it gets.
class Tracer : public IChainObserver {
public:
    explicit Tracer(std::shared_ptr<std::string> log, HRESULT stopAt = S_OK)
        : m_log(log), m_stop(stopAt) {}
    Tracer* clone() const override { return new Tracer(*this); }
    HRESULT chainContext(const CERT_CHAIN_CONTEXT*) override { return add("C"); }
    HRESULT firstElement(CERT_CHAIN_ELEMENT*, CERT_CHAIN_ELEMENT* issuer, unsigned,
                         unsigned) override {
        return add(issuer != nullptr ? "F" : "F0");
    }
    HRESULT middleElement(CERT_CHAIN_ELEMENT*, CERT_CHAIN_ELEMENT*, unsigned, unsigned) override {
        return add("M");
    }
    HRESULT lastElement(CERT_CHAIN_ELEMENT*, unsigned, unsigned) override { return add("L"); }

private:
    HRESULT add(const char* what) {
        *m_log += what;
        return (m_stop != S_OK && *what == 'M') ? m_stop : S_OK;
    }
    std::shared_ptr<std::string> m_log;
    HRESULT m_stop;
};

// Records the order of its notifications in a shared log and its own deletion in a count.
class Numbered : public IChainObserver {
public:
    Numbered(char mark, std::shared_ptr<std::string> log, std::shared_ptr<int> deleted,
             HRESULT answer = S_OK)
        : m_mark(mark), m_log(std::move(log)), m_deleted(std::move(deleted)), m_answer(answer) {}
    ~Numbered() override { ++*m_deleted; }
    Numbered* clone() const override { return new Numbered(m_mark, m_log, m_deleted, m_answer); }
    HRESULT firstElement(CERT_CHAIN_ELEMENT*, CERT_CHAIN_ELEMENT*, unsigned, unsigned) override {
        *m_log += m_mark;
        return m_answer;
    }

private:
    char m_mark;
    std::shared_ptr<std::string> m_log;
    std::shared_ptr<int> m_deleted;
    HRESULT m_answer;
};

// A queue holds more observers than a validation usually puts in it as it holds a few: each told
// in the order pushed until one refuses, the owned ones deleted with the queue, the held ones
// left to their holder.
TEST(ValidationProcess, ObserverQueueOfManyMembers) {
    struct Row {
        int members;
        int refusing;  // the index of the member that refuses, or -1
        const char* told;
    } rows[] = {
        {3, -1, "abc"},           {8, -1, "abcdefgh"},
        {9, -1, "abcdefghi"},     {20, -1, "abcdefghijklmnopqrst"},
        {20, 11, "abcdefghijkl"}, {9, 2, "abc"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.told);
        auto log = std::make_shared<std::string>();
        auto deleted = std::make_shared<int>(0);
        std::vector<std::unique_ptr<Numbered>> held;
        int owned = 0;
        {
            CChainObserverQueue queue;
            for (int i = 0; i < r.members; ++i) {
                const HRESULT answer = i == r.refusing ? CERT_E_WRONG_USAGE : S_OK;
                auto member =
                    std::make_unique<Numbered>(static_cast<char>('a' + i), log, deleted, answer);
                if (i % 3 == 1) {
                    queue.push_back_held(*member);
                    held.push_back(std::move(member));
                } else {
                    queue.push_back(member.release());
                    ++owned;
                }
            }
            EXPECT_EQ(queue.size(), static_cast<size_t>(r.members));
            CERT_CHAIN_ELEMENT element{};
            EXPECT_EQ(queue.firstElement(&element, nullptr, 0, 0),
                      r.refusing < 0 ? S_OK : CERT_E_WRONG_USAGE);
            EXPECT_EQ(*log, r.told);
            // A clone tells its own copies in the same order.
            log->clear();
            std::unique_ptr<CChainObserverQueue> copy(queue.clone());
            EXPECT_EQ(copy->size(), static_cast<size_t>(r.members));
            copy->firstElement(&element, nullptr, 0, 0);
            EXPECT_EQ(*log, r.told);
            copy.reset();
            EXPECT_EQ(*deleted, r.members);
            *deleted = 0;
        }
        EXPECT_EQ(*deleted, owned);
    }
}

TEST(ValidationProcess, WalkOrderAndQueueStops) {
    TestSource source({"root-rsa"}, {"inter-rsa"}, {}, true, false);
    FILETIME t = kIn2026;
    auto log = std::make_shared<std::string>();
    CChainValidationProcess process(source, true, false);
    process.chainObservers().push_back(new Tracer(log));
    ATL2::CCertContext signer(capi_test::cert("signer-rsa").release());
    EXPECT_EQ(process.validateChain(signer, t, t, nullptr, 0), S_OK);
    EXPECT_EQ(*log, "CFML");

    // A self-signed certificate alone reaches firstElement only, with no issuer element.
    log->clear();
    ATL2::CCertContext root(capi_test::cert("root-rsa").release());
    EXPECT_EQ(process.validateChain(root, t, t, nullptr, 0), S_OK);
    EXPECT_EQ(*log, "CF0");

    // The first refusal in a queue ends the walk: the second observer never sees "M" or "L".
    auto second = std::make_shared<std::string>();
    CChainValidationProcess stopping(source, true, false);
    stopping.chainObservers().push_back(new Tracer(log, CERT_E_WRONG_USAGE));
    stopping.chainObservers().push_back(new Tracer(second));
    log->clear();
    EXPECT_EQ(stopping.validateChain(signer, t, t, nullptr, 0), CERT_E_WRONG_USAGE);
    EXPECT_EQ(*log, "CFM");
    EXPECT_EQ(*second, "CF");
}

}  // namespace
