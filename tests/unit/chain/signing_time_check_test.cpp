// The signing-time chain check over the test PKI: the chain is built now by the default engine
// from the system stores, its revocation asked of the local peers, and judged by the signature
// chain policy. Until the validation engine installs its own function for that policy, the test
// installs one that gives the base policy's verdict.
// The system's header (over the type library, whose X509_NAME the CryptoAPI redefines) first.
// clang-format off
#include "common/signing_cert_id.h"
// clang-format on

#include <gtest/gtest.h>

#include <cstring>

#include "chain_util.h"

using namespace chain_test;

namespace {

const char kSignaturePolicy[] = "{B52FF66F-13A5-402C-B958-A3A6B5300FB6}";

BOOL WINAPI base_verdict(LPCSTR, PCCERT_CHAIN_CONTEXT chain, PCERT_CHAIN_POLICY_PARA para,
                         PCERT_CHAIN_POLICY_STATUS status) {
    return CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, chain, para, status);
}

void install_signature_policy() {
    PFN_CERT_DLL_VERIFY_CERTIFICATE_CHAIN_POLICY fn = base_verdict;
    void* address = nullptr;
    std::memcpy(&address, &fn, sizeof(address));
    CRYPT_OID_FUNC_ENTRY entry{kSignaturePolicy, address};
    ASSERT_TRUE(CryptInstallOIDFunctionAddress(
        nullptr, X509_ASN_ENCODING, CRYPT_OID_VERIFY_CERTIFICATE_CHAIN_POLICY_FUNC, 1, &entry, 0));
}

void add_to_system_store(const wchar_t* name, const std::string& cert) {
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, name);
    ASSERT_NE(store, nullptr) << std::hex << CSP_GetLastError();
    EXPECT_TRUE(CertAddCertificateContextToStore(store, capi_test::cert(cert).get(),
                                                 CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    CertCloseStore(store, 0);
}

}  // namespace

TEST(SigningTimeChainCheck, VerdictsOverTheTestPki) {
    install_signature_policy();
    // The RSA hierarchy is trusted; the GOST root is known only as an intermediate would be.
    add_to_system_store(L"Root", "root-rsa");
    add_to_system_store(L"CA", "inter-rsa");
    add_to_system_store(L"CA", "root-gost");
    add_to_system_store(L"CA", "inter-gost");
    struct Case {
        const char* cert;
        DWORD policy_error;
    };
    const Case cases[] = {
        {"signer-rsa", 0},
        {"expired-rsa", DWORD(CERT_E_EXPIRED)},
        {"revoked-rsa", DWORD(CRYPT_E_REVOKED)},
        {"signer-gost2012-256", DWORD(CERT_E_UNTRUSTEDROOT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cert);
        ATL2::CCertContext holder;
        holder.Attach(capi_test::cert(c.cert).release());
        unsigned int policy_error = 0xFFFFFFFF;
        EXPECT_EQ(IsCertChainValidForSignatureOnTimeNow(holder, &policy_error), S_OK);
        EXPECT_EQ(policy_error, c.policy_error) << std::hex << policy_error;
    }
}
