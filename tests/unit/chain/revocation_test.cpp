// Revocation through the chain: the verdicts of the revocation provider land in the elements'
// trust bits and revocation information.
#include <gtest/gtest.h>

#include "chain_util.h"

using namespace chain_test;

namespace {

struct CrlCase {
    const char* name;
    const char* end;
    FILETIME time;
    DWORD errors;
    bool entry;
};

}  // namespace

// The intermediate's CRL in the extra store: revoked-rsa is revoked on 2025-06-01, so a chain
// asked for before that date is good and one asked for after it is revoked; the element names
// the CRL it was judged by.
TEST(ChainRevocation, ByCrlAtTheTimeAskedFor) {
    const CrlCase cases[] = {
        {"good", "signer-rsa", day(2026, 1, 1), 0, false},
        {"revoked later", "revoked-rsa", day(2025, 3, 1), 0, false},
        {"revoked", "revoked-rsa", day(2026, 1, 1), CERT_TRUST_IS_REVOKED, true},
    };
    Store roots = pki_store({"root-rsa"});
    Engine engine = exclusive_engine(roots.get());
    for (const CrlCase& c : cases) {
        SCOPED_TRACE(c.name);
        Store extra = pki_store({"inter-rsa"});
        capi_test::Crl crl = capi_test::crl("inter-rsa");
        ASSERT_TRUE(
            CertAddCRLContextToStore(extra.get(), crl.get(), CERT_STORE_ADD_ALWAYS, nullptr));
        Cert end = capi_test::cert(c.end);
        Chain chain =
            build(engine.get(), end.get(), c.time, extra.get(),
                  CERT_CHAIN_REVOCATION_CHECK_END_CERT | CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY);
        ASSERT_NE(chain, nullptr);
        EXPECT_EQ(chain->TrustStatus.dwErrorStatus, c.errors)
            << std::hex << chain->TrustStatus.dwErrorStatus;
        const CERT_REVOCATION_INFO* info = element(chain.get(), 0).pRevocationInfo;
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->dwRevocationResult, c.errors != 0 ? DWORD(CRYPT_E_REVOKED) : 0u);
        ASSERT_NE(info->pCrlInfo, nullptr);
        ASSERT_NE(info->pCrlInfo->pBaseCrlContext, nullptr);
        EXPECT_EQ(info->pCrlInfo->pBaseCrlContext->cbCrlEncoded, crl->cbCrlEncoded);
        EXPECT_EQ(info->pCrlInfo->pCrlEntry != nullptr, c.entry);
        if (c.errors != 0) {
            EXPECT_EQ(base_policy(chain.get()), DWORD(CRYPT_E_REVOKED));
        }
    }
}

// No CRL at hand: the certificate's own pointers (its CRL distribution point or OCSP responder,
// both local peers) decide.
TEST(ChainRevocation, ByTheCertificatesPointers) {
    Store roots = pki_store({"root-gost"});
    Store inter = pki_store({"inter-gost"});
    Engine engine = exclusive_engine(roots.get(), inter.get());
    Cert revoked = capi_test::cert("revoked-gost");
    Chain chain = build(engine.get(), revoked.get(), day(2026, 1, 1), nullptr,
                        CERT_CHAIN_REVOCATION_CHECK_END_CERT);
    ASSERT_NE(chain, nullptr);
    EXPECT_NE(element(chain.get(), 0).TrustStatus.dwErrorStatus & CERT_TRUST_IS_REVOKED, 0u);
    Cert good = capi_test::cert("signer-gost2012-256");
    Chain fine = build(engine.get(), good.get(), day(2026, 1, 1), nullptr,
                       CERT_CHAIN_REVOCATION_CHECK_END_CERT);
    EXPECT_EQ(fine->TrustStatus.dwErrorStatus, 0u);
}
