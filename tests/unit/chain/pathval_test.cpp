// The path-validation tables. tests/pathval/cases.txt: each case built with an engine whose only
// anchor is the case's anchor, the intermediates (and the case's CRLs) in the extra store, at the
// case's time; the chain's error bits and the base policy's verdict must be those of the table.
// Every case with CRLs runs once more through the validation engine's CRL check (the CRLs in its
// source's store, in the table's order and reversed), which must reach the same verdict.
// tests/pathval/ocsp.txt: the platform's judgement of OCSP responses signed by responders with
// and without authority. openssl's verdicts on the same files are checked by
// interop_pathval_openssl.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

// The library's headers first: some of them reach OpenSSL's, which must come before the
// CryptoAPI names the test helpers define.
#include "asn1/signing_cert_id.h"
#include "atl/atlexcept.h"
#include "capi/revocation/ocsp.h"
#include "validation/checks/crl_check.h"
#include "validation/engine/process.h"
#include "validation/engine/revocation.h"
// clang-format off
#include "chain_util.h"
// clang-format on

using namespace chain_test;

namespace {

struct Case {
    std::string name, end, inters, anchor, time, usage, crls, errors, policy;
};

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

std::vector<Case> read_cases() {
    std::vector<Case> cases;
    std::ifstream in(env("TRV_TEST_DATA") + "/pathval/cases.txt");
    EXPECT_TRUE(in.good()) << "tests/pathval/cases.txt not found (TRV_TEST_DATA)";
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream cols(line);
        Case c;
        std::string openssl;
        cols >> c.name >> c.end >> c.inters >> c.anchor >> c.time >> c.usage >> c.crls >>
            c.errors >> c.policy >> openssl;
        EXPECT_FALSE(openssl.empty()) << "short line: " << line;
        cases.push_back(c);
    }
    return cases;
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::istringstream in(s);
    std::string p;
    while (std::getline(in, p, sep)) {
        if (p != "-") {
            parts.push_back(p);
        }
    }
    return parts;
}

DWORD error_bits(const std::string& names) {
    static const std::map<std::string, DWORD> bits = {
        {"NOT_TIME_VALID", CERT_TRUST_IS_NOT_TIME_VALID},
        {"NOT_SIGNATURE_VALID", CERT_TRUST_IS_NOT_SIGNATURE_VALID},
        {"NOT_VALID_FOR_USAGE", CERT_TRUST_IS_NOT_VALID_FOR_USAGE},
        {"UNTRUSTED_ROOT", CERT_TRUST_IS_UNTRUSTED_ROOT},
        {"IS_CYCLIC", CERT_TRUST_IS_CYCLIC},
        {"INVALID_BASIC_CONSTRAINTS", CERT_TRUST_INVALID_BASIC_CONSTRAINTS},
        {"PARTIAL_CHAIN", CERT_TRUST_IS_PARTIAL_CHAIN},
        {"INVALID_EXTENSION", CERT_TRUST_INVALID_EXTENSION},
        {"HAS_NOT_SUPPORTED_CRITICAL_EXT", CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT},
        {"REVOKED", CERT_TRUST_IS_REVOKED},
        {"REVOCATION_UNKNOWN", CERT_TRUST_REVOCATION_STATUS_UNKNOWN},
        {"OFFLINE", CERT_TRUST_IS_OFFLINE_REVOCATION},
        {"INVALID_NAME_CONSTRAINTS", CERT_TRUST_INVALID_NAME_CONSTRAINTS},
        {"NOT_SUPPORTED_NAME_CONSTRAINT", CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT},
        {"NOT_DEFINED_NAME_CONSTRAINT", CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT},
        {"NOT_PERMITTED_NAME_CONSTRAINT", CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT},
        {"EXCLUDED_NAME_CONSTRAINT", CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT},
        {"INVALID_POLICY_CONSTRAINTS", CERT_TRUST_INVALID_POLICY_CONSTRAINTS},
        {"NO_ISSUANCE_CHAIN_POLICY", CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY},
    };
    DWORD v = 0;
    for (const std::string& n : split(names, '|')) {
        auto it = bits.find(n);
        EXPECT_NE(it, bits.end()) << "unknown error name " << n;
        v |= it != bits.end() ? it->second : 0;
    }
    return v;
}

DWORD policy_error(const std::string& name) {
    static const std::map<std::string, HRESULT> errors = {
        {"0", S_OK},
        {"CERT_E_EXPIRED", CERT_E_EXPIRED},
        {"TRUST_E_CERT_SIGNATURE", TRUST_E_CERT_SIGNATURE},
        {"TRUST_E_BASIC_CONSTRAINTS", TRUST_E_BASIC_CONSTRAINTS},
        {"CERT_E_WRONG_USAGE", CERT_E_WRONG_USAGE},
        {"CERT_E_CRITICAL", CERT_E_CRITICAL},
        {"CERT_E_CHAINING", CERT_E_CHAINING},
        {"CERT_E_UNTRUSTEDROOT", CERT_E_UNTRUSTEDROOT},
        {"CERT_E_INVALID_POLICY", CERT_E_INVALID_POLICY},
        {"CERT_E_INVALID_NAME", CERT_E_INVALID_NAME},
        {"CRYPT_E_REVOKED", CRYPT_E_REVOKED},
        {"CRYPT_E_REVOCATION_OFFLINE", CRYPT_E_REVOCATION_OFFLINE},
    };
    auto it = errors.find(name);
    EXPECT_NE(it, errors.end()) << "unknown policy error " << name;
    return it != errors.end() ? static_cast<DWORD>(it->second) : 0;
}

// The case's anchor alone in a store; its intermediates in another.
Store anchor_store(const Case& c) {
    Store s = capi_test::memory_store();
    add(s.get(), pathval_cert(c.anchor).get());
    return s;
}

Store intermediates_store(const Case& c) {
    Store s = capi_test::memory_store();
    for (const std::string& n : split(c.inters, ',')) {
        add(s.get(), pathval_cert(n).get());
    }
    return s;
}

FILETIME parse_day(const std::string& s) {
    int y = 0;
    unsigned m = 0, d = 0;
    EXPECT_EQ(std::sscanf(s.c_str(), "%d-%u-%u", &y, &m, &d), 3) << s;
    return day(y, m, d);
}

}  // namespace

TEST(PathValidation, EveryCaseOfTheTable) {
    std::vector<Case> cases = read_cases();
    ASSERT_GE(cases.size(), 10u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store anchors = anchor_store(c);
        Store extra = intermediates_store(c);
        // "chain:<crls>": every certificate below the anchor is checked, not only the end one.
        const std::string kChain = "chain:";
        const bool wholeChain = c.crls.compare(0, kChain.size(), kChain) == 0;
        const std::string crls = wholeChain ? c.crls.substr(kChain.size()) : c.crls;
        for (const std::string& n : split(crls, ',')) {
            Crl crl = pathval_crl(n);
            ASSERT_NE(crl, nullptr);
            ASSERT_TRUE(
                CertAddCRLContextToStore(extra.get(), crl.get(), CERT_STORE_ADD_ALWAYS, nullptr));
        }
        // With CRLs, the end certificate's revocation from them alone: nothing is fetched.
        const DWORD flags = c.crls == "-" ? 0
                            : wholeChain  ? CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT |
                                               CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY
                                         : CERT_CHAIN_REVOCATION_CHECK_END_CERT |
                                               CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY;
        Engine engine = exclusive_engine(anchors.get());
        Cert end = pathval_cert(c.end);
        ASSERT_NE(end, nullptr);
        // "issuance=<OID>": an issuance policy asked for instead of an application usage.
        const std::string kIssuance = "issuance=";
        const bool issuance = c.usage.compare(0, kIssuance.size(), kIssuance) == 0;
        const std::string policy_oid = issuance ? c.usage.substr(kIssuance.size()) : "";
        Chain chain = build(engine.get(), end.get(), parse_day(c.time), extra.get(), flags,
                            c.usage == "-" || issuance ? nullptr : c.usage.c_str(),
                            issuance ? policy_oid.c_str() : nullptr);
        ASSERT_NE(chain, nullptr);
        EXPECT_EQ(chain->TrustStatus.dwErrorStatus, error_bits(c.errors))
            << std::hex << chain->TrustStatus.dwErrorStatus;
        EXPECT_EQ(base_policy(chain.get()), policy_error(c.policy));
        // The walk never leaves the certificates it was given, and never runs away.
        EXPECT_LE(chain->rgpChain[0]->cElement, 16u);
        if (wholeChain) {
            // Each element below the anchor has the verdict of its own CRL; a revocation names
            // its entry. An element no CRL speaks for is offline, with no CRL named.
            const CERT_SIMPLE_CHAIN& simple = *chain->rgpChain[0];
            for (DWORD e = 0; e + 1 < simple.cElement; ++e) {
                SCOPED_TRACE(e);
                const CERT_REVOCATION_INFO* info = element(chain.get(), e).pRevocationInfo;
                ASSERT_NE(info, nullptr);
                const DWORD status = element(chain.get(), e).TrustStatus.dwErrorStatus;
                const bool revoked = (status & CERT_TRUST_IS_REVOKED) != 0;
                const bool offline = (status & CERT_TRUST_IS_OFFLINE_REVOCATION) != 0;
                EXPECT_EQ(info->dwRevocationResult, revoked   ? DWORD(CRYPT_E_REVOKED)
                                                    : offline ? DWORD(CRYPT_E_REVOCATION_OFFLINE)
                                                              : 0u);
                if (offline) {
                    continue;
                }
                ASSERT_NE(info->pCrlInfo, nullptr);
                EXPECT_EQ(info->pCrlInfo->pCrlEntry != nullptr, revoked);
            }
        } else if (flags != 0) {
            // The verdict names the CRL it rests on; a revocation names its entry.
            const CERT_REVOCATION_INFO* info = element(chain.get(), 0).pRevocationInfo;
            ASSERT_NE(info, nullptr);
            const bool revoked = (chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_REVOKED) != 0;
            EXPECT_EQ(info->dwRevocationResult,
                      revoked ? DWORD(CRYPT_E_REVOKED) : policy_error(c.policy));
            if (info->dwRevocationResult == 0 || revoked) {
                ASSERT_NE(info->pCrlInfo, nullptr);
                EXPECT_EQ(info->pCrlInfo->pCrlEntry != nullptr, revoked);
            }
        }
    }
}

// TrvJudgeCertPath over the path the engine built for each case without CRLs or a usage asked
// for: every element gets the engine's error bits but those of times, signatures, trust and
// revocation; malformed arguments are refused.
TEST(PathValidation, ThePathRulesAloneAreTheEngines) {
    const DWORD kNotOfTheCertificates =
        CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_IS_NOT_TIME_NESTED | CERT_TRUST_IS_REVOKED |
        CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_UNTRUSTED_ROOT |
        CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_CYCLIC | CERT_TRUST_IS_PARTIAL_CHAIN |
        CERT_TRUST_IS_OFFLINE_REVOCATION | CERT_TRUST_IS_EXPLICIT_DISTRUST;
    int judged = 0;
    for (const Case& c : read_cases()) {
        if (c.crls != "-" || c.usage != "-") {
            continue;
        }
        SCOPED_TRACE(c.name);
        Store anchors = anchor_store(c);
        Store extra = intermediates_store(c);
        Engine engine = exclusive_engine(anchors.get());
        Cert end = pathval_cert(c.end);
        ASSERT_NE(end, nullptr);
        Chain chain =
            build(engine.get(), end.get(), parse_day(c.time), extra.get(), 0, nullptr, nullptr);
        ASSERT_NE(chain, nullptr);
        const DWORD n = chain->rgpChain[0]->cElement;
        std::vector<PCCERT_CONTEXT> path;
        for (DWORD k = 0; k < n; ++k) {
            path.push_back(element(chain.get(), k).pCertContext);
        }
        std::vector<DWORD> bits(n, 0xFFFFFFFF);
        ASSERT_TRUE(TrvJudgeCertPath(n, path.data(), bits.data()));
        for (DWORD k = 0; k < n; ++k) {
            EXPECT_EQ(bits[k],
                      element(chain.get(), k).TrustStatus.dwErrorStatus & ~kNotOfTheCertificates)
                << "element " << k;
        }
        ++judged;
    }
    EXPECT_GT(judged, 40);

    Cert ee = pathval_cert("ee");
    PCCERT_CONTEXT with_null[] = {ee.get(), nullptr};
    DWORD bits[2] = {};
    EXPECT_FALSE(TrvJudgeCertPath(0, with_null, bits));
    EXPECT_EQ(CSP_GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(TrvJudgeCertPath(2, with_null, bits));
    EXPECT_FALSE(TrvJudgeCertPath(1, with_null, nullptr));
    EXPECT_FALSE(TrvJudgeCertPath(1, nullptr, bits));
}

namespace {

// The evidence source of one case: an engine whose only anchor is the case's, the intermediates
// as the chain-building store, and the case's CRLs alone in the CRL store. Nothing else is
// consulted: no CRL of a chain element, no retrieval.
class CaseSource : public IEvidenceSource {
public:
    CaseSource(HCERTSTORE anchors, HCERTSTORE extra, HCERTSTORE crls, bool storeOnly = true)
        : m_anchors(anchors), m_extra(extra), m_crls(crls), m_storeOnly(storeOnly) {}
    CaseSource* clone() const override { return new CaseSource(*this); }
    HCERTCHAINENGINE chainEngine() override { return exclusive_engine(m_anchors).release(); }
    ATL2::CCertStore store() override { return duplicate(m_extra); }
    ATL2::CCertStore crlStore() override { return duplicate(m_crls); }
    bool isDownloadAllowed() override { return false; }
    bool useStoreOnly() override { return m_storeOnly; }
    unsigned int getFlags() override { return 0; }
    std::list<Trovane::PKI::OCSP::Client::CResponse> findOcsp(ATL2::CCertContext&,
                                                              const CERT_CONTEXT*) override {
        ATL::AtlThrow(E_NOTIMPL);
    }
    _CADES_PROXY_PARA* ocspProxyPara() override { return nullptr; }
    Trovane::PKI::ICertListStorer* context() override { return &m_context; }
    void putAdditionalStore(ATL2::CCertStore&) override {}
    IEvidenceSource* create() override { return clone(); }

private:
    static ATL2::CCertStore duplicate(HCERTSTORE h) {
        ATL2::CCertStore s;
        s.Attach(CertDuplicateStore(h));
        return s;
    }
    HCERTSTORE m_anchors, m_extra, m_crls;
    bool m_storeOnly;
    Trovane::PKI::ContextCertListStorer m_context;
};

// A sink that takes every CRL and counts them.
class CountingSink : public IEvidenceSink {
public:
    explicit CountingSink(std::shared_ptr<int> crls) : m_crls(std::move(crls)) {}
    CountingSink* clone() const override { return new CountingSink(*this); }
    HRESULT appendOcspResponse(const Trovane::PKI::OCSP::Client::CResponse&,
                               const CERT_CONTEXT*) override {
        return E_NOTIMPL;
    }
    HRESULT appendCrl(ATL2::CCRLContext& crl, const CERT_CONTEXT*) override {
        ++*m_crls;
        return crl.IsEmpty() ? E_POINTER : S_OK;
    }
    std::unique_ptr<CEvidencePoolToken> extractEvidencePool() override { return nullptr; }
    void appendEvidencePool(std::unique_ptr<CEvidencePoolToken>) override {}
    IEvidenceSink* create() override { return new CountingSink(std::make_shared<int>(0)); }

private:
    std::shared_ptr<int> m_crls;
};

// The engine's verdicts for the platform's: revoked, no CRL speaks, or good.
HRESULT engine_verdict(const std::string& policy) {
    if (policy == "CRYPT_E_REVOKED") {
        return CERT_E_REVOKED;
    }
    if (policy == "CRYPT_E_REVOCATION_OFFLINE") {
        return CERT_E_REVOCATION_FAILURE;
    }
    return policy == "0" ? S_OK : E_UNEXPECTED;
}

}  // namespace

// The cases with CRLs through the validation process with the engine's CRL check for the end
// certificate ("chain:": for the CA certificates too), the CRLs in the store in the table's order
// and reversed: the verdict is the platform's, whichever CRL comes first.
TEST(PathValidation, EveryCrlCaseThroughTheEngine) {
    int rows = 0;
    for (const Case& c : read_cases()) {
        if (c.crls == "-") {
            continue;
        }
        SCOPED_TRACE(c.name);
        const HRESULT want = engine_verdict(c.policy);
        ASSERT_NE(want, E_UNEXPECTED) << "not a revocation verdict: " << c.policy;
        const std::string kChain = "chain:";
        const bool wholeChain = c.crls.compare(0, kChain.size(), kChain) == 0;
        std::vector<std::string> names =
            split(wholeChain ? c.crls.substr(kChain.size()) : c.crls, ',');
        for (bool reversed : {false, true}) {
            SCOPED_TRACE(reversed ? "reversed" : "in order");
            Store anchors = anchor_store(c);
            Store extra = intermediates_store(c);
            Store crls = capi_test::memory_store();
            std::vector<std::string> order = names;
            if (reversed) {
                std::reverse(order.begin(), order.end());
            }
            for (const std::string& n : order) {
                Crl crl = pathval_crl(n);
                ASSERT_NE(crl, nullptr);
                ASSERT_TRUE(CertAddCRLContextToStore(crls.get(), crl.get(), CERT_STORE_ADD_ALWAYS,
                                                     nullptr));
            }
            CaseSource source(anchors.get(), extra.get(), crls.get());
            auto appended = std::make_shared<int>(0);
            CountingSink sink(appended);
            CCrlCheck crl(source, sink);
            CNoCheck none;
            CChainRevocationCheckBuilder builder(crl, none);
            CChainValidationProcess process(source, true, false);
            process.revocationObservers().push_back(
                builder
                    .buildObserver(SignaturePolicy::crlCheck, wholeChain ? SignaturePolicy::crlCheck
                                                                         : SignaturePolicy::noCheck)
                    .release());
            ATL2::CCertContext end(pathval_cert(c.end).release());
            FILETIME t = parse_day(c.time);
            EXPECT_EQ(process.validateChain(end, t, t, nullptr, 0), want);
            // A verdict of "not revoked" hands on the CRLs it rests on.
            if (want == S_OK) {
                EXPECT_GE(*appended, 1);
            }
        }
        ++rows;
    }
    EXPECT_GE(rows, 40);
}

// The CRLs the chain building left in an element are judged with those of the store, unless the
// source keeps to its store: the newest CRL of a scope decides wherever it was found, and a
// revocation in either counts.
TEST(PathValidation, TheElementsOwnCrls) {
    struct Row {
        const char* name;
        const char* end;
        std::vector<std::string> element, store;
        bool storeOnly;
        HRESULT want;
    } rows[] = {
        {"element alone", "ee", {"crl_full"}, {}, false, S_OK},
        {"element alone, source keeps to its store",
         "ee",
         {"crl_full"},
         {},
         true,
         CERT_E_REVOCATION_FAILURE},
        {"element lists it", "ee_revoked", {"crl_full"}, {}, false, CERT_E_REVOKED},
        // crl_hold (number 10) puts the certificate on hold; crl_full (number 1) is older.
        {"older in the element, newer in the store",
         "ee_hold",
         {"crl_full"},
         {"crl_hold"},
         false,
         CERT_E_REVOKED},
        {"newer in the element, older in the store",
         "ee_hold",
         {"crl_hold"},
         {"crl_full"},
         false,
         CERT_E_REVOKED},
        // The element's delta takes the hold off again.
        {"element's base and delta", "ee_hold", {"crl_hold", "crl_hold_delta"}, {}, false, S_OK},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Store anchors = capi_test::memory_store();
        add(anchors.get(), pathval_cert("root").get());
        Store extra = capi_test::memory_store();
        add(extra.get(), pathval_cert("inter").get());
        Store crls = capi_test::memory_store();
        for (const std::string& n : r.store) {
            ASSERT_TRUE(CertAddCRLContextToStore(crls.get(), pathval_crl(n).get(),
                                                 CERT_STORE_ADD_ALWAYS, nullptr));
        }
        Crl base = pathval_crl(r.element[0]);
        Crl delta = r.element.size() > 1 ? pathval_crl(r.element[1]) : Crl();
        CERT_REVOCATION_CRL_INFO crlInfo{};
        crlInfo.cbSize = sizeof(crlInfo);
        crlInfo.pBaseCrlContext = base.get();
        crlInfo.pDeltaCrlContext = delta.get();
        CERT_REVOCATION_INFO info{};
        info.cbSize = sizeof(info);
        info.pCrlInfo = &crlInfo;
        Cert end = pathval_cert(r.end);
        Cert inter = pathval_cert("inter");
        CERT_CHAIN_ELEMENT element{};
        element.cbSize = sizeof(element);
        element.pCertContext = end.get();
        element.pRevocationInfo = &info;
        CaseSource source(anchors.get(), extra.get(), crls.get(), r.storeOnly);
        auto appended = std::make_shared<int>(0);
        CountingSink sink(appended);
        CCrlCheck check(source, sink);
        const FILETIME t = day(2026, 1, 1);
        EXPECT_EQ(check.checkRevocation(&element, inter.get(), t, t), r.want);
        EXPECT_EQ(*appended, r.want == S_OK ? int(r.element.size()) : 0);
    }
}

// The CRL rule on its own refuses what it cannot judge by: no certificate, no issuer, a short
// structure, CRLs or stores announced but not given, flags it does not know.
TEST(PathValidation, CrlRuleRefusesBadArguments) {
    Cert end = pathval_cert("ee");
    Cert inter = pathval_cert("inter");
    Crl crl = pathval_crl("crl_full");
    PCCRL_CONTEXT crls[] = {crl.get()};
    auto good = [&] {
        TRV_CRL_CHECK_PARA p{};
        p.cbSize = sizeof(p);
        p.pIssuerCert = inter.get();
        p.cCrl = 1;
        p.rgpCrl = crls;
        return p;
    };
    TRV_CRL_CHECK_STATUS status{};
    status.cbSize = sizeof(status);
    const TRV_CRL_CHECK_PARA ok = good();
    ASSERT_TRUE(TrvVerifyRevocationByCrls(end.get(), &ok, &status));
    EXPECT_EQ(status.dwError, 0u);
    EXPECT_NE(status.pBaseCrlContext, nullptr);
    CertFreeCRLContext(status.pBaseCrlContext);
    std::vector<TRV_CRL_CHECK_PARA> bad(5, good());
    bad[0].cbSize = 8;
    bad[1].pIssuerCert = nullptr;
    bad[2].rgpCrl = nullptr;
    bad[3].cCertStore = 1;
    bad[4].dwFlags = 0x80;
    for (size_t i = 0; i < bad.size(); ++i) {
        SCOPED_TRACE(i);
        CSP_SetLastError(0);
        EXPECT_FALSE(TrvVerifyRevocationByCrls(end.get(), &bad[i], &status));
        EXPECT_EQ(CSP_GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    }
    TRV_CRL_CHECK_PARA p = good();
    EXPECT_FALSE(TrvVerifyRevocationByCrls(nullptr, &p, &status));
    EXPECT_FALSE(TrvVerifyRevocationByCrls(end.get(), &p, nullptr));
    TRV_CRL_CHECK_STATUS small{};
    small.cbSize = 8;
    EXPECT_FALSE(TrvVerifyRevocationByCrls(end.get(), &p, &small));
}

// OCSP responder authorisation (tests/pathval/ocsp.txt): a response counts only when the
// issuer signed it, or a responder the issuer certified for OCSP signing (and that needs no
// revocation check of its own, or passes one).
TEST(PathValidation, OcspResponderAuthorisation) {
    std::ifstream in(env("TRV_TEST_DATA") + "/pathval/ocsp.txt");
    ASSERT_TRUE(in.good()) << "tests/pathval/ocsp.txt not found (TRV_TEST_DATA)";
    const std::map<std::string, trv::revocation::OcspStatus> statuses = {
        {"good", trv::revocation::OcspStatus::good},
        {"revoked", trv::revocation::OcspStatus::revoked},
        {"unknown", trv::revocation::OcspStatus::unknown},
        {"unusable", trv::revocation::OcspStatus::unusable},
    };
    Cert issuer = pathval_cert("inter");
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    int rows = 0;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream cols(line);
        std::string name, cert, responder, status, openssl;
        cols >> name >> cert >> responder >> status >> openssl;
        SCOPED_TRACE(name);
        ASSERT_FALSE(openssl.empty()) << "short line: " << line;
        auto want = statuses.find(status);
        ASSERT_NE(want, statuses.end()) << status;
        Cert subject = pathval_cert(cert);
        ASSERT_NE(subject, nullptr);
        DWORD reason = 0;
        // Nothing may be fetched: a responder that needs a CRL of its own finds none.
        EXPECT_EQ(trv::revocation::ocsp_check(pathval_file(name + ".resp"), subject.get(),
                                              issuer.get(), Bytes(16, 1), now, now, false, &reason),
                  want->second);
        ++rows;
    }
    EXPECT_GE(rows, 5);
}

namespace {

// The chain of a path-validation case's end certificate over its intermediates, under root.
Chain case_chain(const std::string& end, const std::vector<std::string>& inters,
                 const CERT_CHAIN_PARA* para = nullptr) {
    Store anchors = capi_test::memory_store();
    add(anchors.get(), pathval_cert("root").get());
    Store extra = capi_test::memory_store();
    for (const std::string& n : inters) {
        add(extra.get(), pathval_cert(n).get());
    }
    Engine engine = exclusive_engine(anchors.get());
    Cert c = pathval_cert(end);
    CERT_CHAIN_PARA classic{};
    classic.cbSize = CERT_CHAIN_PARA_CLASSIC_SIZE;
    FILETIME at = day(2026, 1, 1);
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    EXPECT_TRUE(CertGetCertificateChain(engine.get(), c.get(), &at, extra.get(),
                                        const_cast<CERT_CHAIN_PARA*>(para ? para : &classic), 0,
                                        nullptr, &chain))
        << std::hex << CSP_GetLastError();
    return Chain(chain);
}

std::vector<std::string> oids_of(const CERT_ENHKEY_USAGE* u) {
    std::vector<std::string> out;
    for (DWORD i = 0; u != nullptr && i < u->cUsageIdentifier; ++i) {
        out.emplace_back(u->rgpszUsageIdentifier[i]);
    }
    return out;
}

}  // namespace

// Each element's issuance usage holds the policies valid down to it, named in the domain of the
// top of the chain (a mapped policy by the name it had there).
TEST(PathValidation, IssuanceUsageOfEachElement) {
    struct Row {
        const char* end;
        const char* ca;
        std::vector<std::string> end_policies;
    };
    const Row rows[] = {
        {"ee_map_p11", "pol_map", {"2.999.1"}},
        {"ee_pol_any", "pol_req", {"2.999.1", "2.999.2"}},
        {"ee_pol_p1", "pol_req", {"2.999.1"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.end);
        Chain chain = case_chain(r.end, {r.ca});
        ASSERT_NE(chain, nullptr);
        ASSERT_EQ(chain->rgpChain[0]->cElement, 3u);
        ASSERT_NE(element(chain.get(), 0).pIssuanceUsage, nullptr);
        EXPECT_EQ(oids_of(element(chain.get(), 0).pIssuanceUsage), r.end_policies);
        EXPECT_TRUE(chain->TrustStatus.dwInfoStatus & CERT_TRUST_HAS_ISSUANCE_CHAIN_POLICY);
        EXPECT_EQ(element(chain.get(), 2).pIssuanceUsage, nullptr);  // the anchor: any
    }
    // No policy left valid: an empty list, not "any".
    Chain none = case_chain("ee_free_p3", {"pol_free"});
    for (DWORD i : {0u, 1u}) {
        ASSERT_NE(element(none.get(), i).pIssuanceUsage, nullptr) << i;
        EXPECT_EQ(element(none.get(), i).pIssuanceUsage->cUsageIdentifier, 0u) << i;
    }
    EXPECT_EQ(element(none.get(), 2).pIssuanceUsage, nullptr);
    EXPECT_FALSE(none->TrustStatus.dwInfoStatus & CERT_TRUST_HAS_ISSUANCE_CHAIN_POLICY);
}

// Several issuance policies asked for: all of them (AND) or one of them (OR).
TEST(PathValidation, IssuanceMatchTypes) {
    LPSTR asked[] = {const_cast<LPSTR>("2.999.3"), const_cast<LPSTR>("2.999.1")};
    for (DWORD type : {DWORD(USAGE_MATCH_TYPE_AND), DWORD(USAGE_MATCH_TYPE_OR)}) {
        SCOPED_TRACE(type);
        CERT_CHAIN_PARA para{};
        para.cbSize = sizeof(para);
        para.RequestedIssuancePolicy.dwType = type;
        para.RequestedIssuancePolicy.Usage.cUsageIdentifier = 2;
        para.RequestedIssuancePolicy.Usage.rgpszUsageIdentifier = asked;
        Chain chain = case_chain("ee_pol_p1", {"pol_req"}, &para);
        ASSERT_NE(chain, nullptr);
        EXPECT_EQ((chain->TrustStatus.dwErrorStatus & CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY) != 0,
                  type == USAGE_MATCH_TYPE_AND);
    }
    // A null identifier is the caller's error, not a policy.
    LPSTR null_oid[] = {nullptr};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof(para);
    para.RequestedIssuancePolicy.Usage.cUsageIdentifier = 1;
    para.RequestedIssuancePolicy.Usage.rgpszUsageIdentifier = null_oid;
    Store anchors = capi_test::memory_store();
    Engine engine = exclusive_engine(anchors.get());
    Cert c = pathval_cert("ee");
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    EXPECT_FALSE(CertGetCertificateChain(engine.get(), c.get(), nullptr, nullptr, &para, 0, nullptr,
                                         &chain));
    EXPECT_EQ(CSP_GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

// A name-constraint verdict stands on the element whose name it judged; an element judged and
// found inside the subtrees says so.
TEST(PathValidation, NameConstraintVerdictsByElement) {
    Chain out = case_chain("ee_dn_out", {"nc_dn"});
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(element(out.get(), 0).TrustStatus.dwErrorStatus,
              DWORD(CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT));
    EXPECT_EQ(element(out.get(), 1).TrustStatus.dwErrorStatus, 0u);
    Chain in = case_chain("ee_dn_ok", {"nc_dn"});
    ASSERT_NE(in, nullptr);
    EXPECT_TRUE(element(in.get(), 0).TrustStatus.dwInfoStatus &
                CERT_TRUST_HAS_VALID_NAME_CONSTRAINTS);
    // The self-issued new key of the CA is passed over, the certificate it issued is judged.
    Chain rollover = case_chain("ee_dn_rollover", {"nc_dn_new", "nc_dn"});
    ASSERT_NE(rollover, nullptr);
    ASSERT_EQ(rollover->rgpChain[0]->cElement, 4u);
    EXPECT_FALSE(element(rollover.get(), 1).TrustStatus.dwInfoStatus &
                 CERT_TRUST_HAS_VALID_NAME_CONSTRAINTS);
    EXPECT_TRUE(element(rollover.get(), 0).TrustStatus.dwInfoStatus &
                CERT_TRUST_HAS_VALID_NAME_CONSTRAINTS);
}
