// The provider runtime's private-key usage period policy and application-usage test.
#include <gtest/gtest.h>

#include "capi/chain/chain_impl.h"
#include "chain_util.h"
#include "provider/chain_policy.h"
#include "support/work.h"

using namespace chain_test;

namespace {

// Members are initialised in the order declared, so both stores exist when the engine is made from
// their raw handles, and they are destroyed after it. Keep the engine last.
struct Fixture {
    Store roots = pki_store({"root-rsa"});
    Store inter = pki_store({"inter-rsa"});
    Engine engine = exclusive_engine(roots.get(), inter.get());

    // The chain's own date is fixed at 2026-01-01, apart from any time a policy is given later, so
    // results do not move with the day the test runs.
    Chain chain_of(PCCERT_CONTEXT c) { return build(engine.get(), c, day(2026, 1, 1)); }
};

}  // namespace

// The period of extension 2.5.29.16 (2025-01-01 to 2027-01-01) judged at the time given.
TEST(KeyUsagePeriodPolicy, Verdicts) {
    Fixture f;
    Cert period = pathval_cert("ee_pkup");
    Cert none = capi_test::cert("signer-rsa");
    Cert bad = pathval_cert("ee_pkup_bad");
    Chain with_period = f.chain_of(period.get());
    Chain without = f.chain_of(none.get());
    Chain malformed = f.chain_of(bad.get());
    FILETIME before = day(2024, 6, 1), inside = day(2026, 6, 1), after = day(2028, 1, 1);
    struct Row {
        const char* name;
        PCCERT_CHAIN_CONTEXT chain;
        // Points at the test's local times; null stands for a caller that gives no time.
        FILETIME* time;
        DWORD flags;
        DWORD error;
        DWORD bits;
    };
    // "after" and "time waived" share chain and time, so the flag alone turns CERT_E_EXPIRED into
    // 0. A malformed extension is an error of its own, with no period bit set.
    const Row rows[] = {
        {"inside", with_period.get(), &inside, 0, 0, 0},
        {"before", with_period.get(), &before, 0, DWORD(CERT_E_EXPIRED),
         KEY_USAGE_PERIOD_NOT_YET_VALID},
        {"after", with_period.get(), &after, 0, DWORD(CERT_E_EXPIRED), KEY_USAGE_PERIOD_EXPIRED},
        {"no time", with_period.get(), nullptr, 0, 0, 0},
        {"time waived", with_period.get(), &after, KEY_USAGE_PERIOD_NO_TIME_FLAG, 0, 0},
        {"no period", without.get(), &after, 0, 0, 0},
        {"malformed", malformed.get(), &inside, 0, DWORD(CERT_E_MALFORMED), 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        CERT_CHAIN_POLICY_KEY_USAGE_PERIOD_PARA extra_para{sizeof(extra_para), r.time};
        CERT_CHAIN_POLICY_PARA para{sizeof(para), r.flags, &extra_para};
        // Both status structures start with non-zero junk, so an expected 0 shows that the policy
        // wrote the field.
        CERT_CHAIN_POLICY_KEY_USAGE_PERIOD_STATUS extra{sizeof(extra), 0x55, 7, 7};
        CERT_CHAIN_POLICY_STATUS status{sizeof(status), 0x55, 7, 7, &extra};
        // TRUE means only that the policy could judge the chain; the "before" row returns TRUE
        // too, with its verdict in dwError.
        ASSERT_TRUE(CertDllVerifyPrivateKeyUsagePeriodCertificateChainPolicy(
            "{C03D5610-26C8-4B6F-9549-245B5B3AB743}", r.chain, &para, &status));
        EXPECT_EQ(status.dwError, r.error);
        EXPECT_EQ(extra.dwError, r.bits);
        // A failure points at element 0, the end certificate; success gives -1.
        EXPECT_EQ(status.lElementIndex, r.error != 0 ? 0 : -1);
    }
    // Structures of the wrong size are refused with 87.
    CERT_CHAIN_POLICY_KEY_USAGE_PERIOD_STATUS extra{8, 0, 0, 0};
    // The outer status carries its true size, so only the nested structure is wrong.
    CERT_CHAIN_POLICY_STATUS status{sizeof(status), 0, 0, 0, &extra};
    CSP_SetLastError(0);
    EXPECT_FALSE(CertDllVerifyPrivateKeyUsagePeriodCertificateChainPolicy(
        nullptr, with_period.get(), nullptr, &status));
    EXPECT_EQ(CSP_GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

// Usage tests as the time-stamp and OCSP-signing policies ask them.
TEST(ApplicationUsage, Switches) {
    Fixture f;
    Cert tsa = capi_test::cert("tsa-rsa");
    Cert ocsp = capi_test::cert("ocsp-rsa");
    Cert signer = capi_test::cert("signer-rsa");
    Cert codesign = pathval_cert("ee_codesign");
    Chain tsa_chain = f.chain_of(tsa.get());
    // Borrowed from tsa_chain, which must outlive the rows.
    PCERT_ENHKEY_USAGE tsa_usage = tsa_chain->rgpChain[0]->rgpElement[0]->pApplicationUsage;
    // A null usage passes the chain test, as the "any usage allowed" row shows, so a null here
    // would spoil the "wrong certificate" row.
    ASSERT_NE(tsa_usage, nullptr);
    const char* kStamp = "1.3.6.1.5.5.7.3.8";
    const char* kOcsp = "1.3.6.1.5.5.7.3.9";
    struct Row {
        const char* name;
        PCCERT_CONTEXT cert;
        PCERT_ENHKEY_USAGE usage;
        const char* oid;
        int sole, critical, own, chain;
        int result;
    };
    // The two signer rows without an extension differ only in critical: 1 gives
    // APP_USAGE_NO_EXTENSION, 0 passes. The wrong OCSP certificate fails both own and chain, and
    // the two bits come back together.
    const Row rows[] = {
        {"stamping authority", tsa.get(), tsa_usage, kStamp, 1, 1, 0, 1, 0},
        {"stamping, no extension", signer.get(), nullptr, kStamp, 0, 1, 0, 1,
         APP_USAGE_NO_EXTENSION},
        {"any usage allowed", signer.get(), nullptr, kStamp, 0, 0, 0, 1, 0},
        {"ocsp responder", ocsp.get(), nullptr, kOcsp, 0, 0, 1, 1, 0},
        {"ocsp, wrong certificate", tsa.get(), tsa_usage, kOcsp, 0, 0, 1, 1,
         APP_USAGE_CHAIN_LACKS_USAGE | APP_USAGE_EXTENSION_LACKS_USAGE},
        {"not critical", codesign.get(), nullptr, "1.3.6.1.5.5.7.3.3", 0, 1, 0, 0,
         APP_USAGE_NOT_CRITICAL},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(
            IsValidByApplicationUsage(r.cert, r.usage, r.oid, r.sole, r.critical, r.own, r.chain),
            r.result)
            << r.name;
    }
    // The usages of a certificate are read from its bytes once, not at every ask.
    const uint64_t decodes = trv::work::Read(trv::work::Event::kChainExtensionDecodes);
    // The first loop has already asked about these certificates, so the count taken after it must
    // hold through this second pass.
    for (const Row& r : rows) {
        IsValidByApplicationUsage(r.cert, r.usage, r.oid, r.sole, r.critical, r.own, r.chain);
    }
    EXPECT_EQ(trv::work::Read(trv::work::Event::kChainExtensionDecodes), decodes);
    CSP_SetLastError(0);
    // Only a non-zero result and some last error are required, not particular values.
    EXPECT_NE(IsValidByApplicationUsage(nullptr, nullptr, kStamp, 0, 0, 0, 1), 0);
    EXPECT_NE(CSP_GetLastError(), 0u);
}
