// CryptAcquireCertificatePrivateKey: the key-provider property leads to the key container (GOST
// and RSA keys of the test PKI); a container with another key and a missing property are errors.
#include "capi_cert_util.h"

using namespace capi_test;

namespace {

TEST(CertPrivateKey, AcquiredThroughTheKeyProviderProperty) {
    for (const KeyCase& k : kKeyCases) {
        SCOPED_TRACE(k.cert);
        import_key(k);
        Cert c = cert(k.cert);
        link_key(c.get(), k);
        sign_and_verify(c.get(), k,
                        CRYPT_ACQUIRE_USE_PROV_INFO_FLAG | CRYPT_ACQUIRE_COMPARE_KEY_FLAG);
    }
}

TEST(CertPrivateKey, WrongKeyAndMissingProperty) {
    const KeyCase& rsa = kKeyCases[2];
    import_key(rsa);
    // Another certificate pointed at signer-rsa's container: the key comparison refuses it.
    Cert other = cert("kx-rsa");
    link_key(other.get(), rsa);
    HCRYPTPROV prov = 0;
    DWORD spec = 0;
    BOOL callerFree = FALSE;
    EXPECT_FALSE(CryptAcquireCertificatePrivateKey(other.get(), CRYPT_ACQUIRE_COMPARE_KEY_FLAG,
                                                   nullptr, &prov, &spec, &callerFree));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)NTE_BAD_PUBLIC_KEY);
    EXPECT_EQ(prov, 0u);
    // Without the comparison the container opens (the caller asked for no check).
    ASSERT_TRUE(
        CryptAcquireCertificatePrivateKey(other.get(), 0, nullptr, &prov, &spec, &callerFree));
    CryptReleaseContext(prov, 0);

    Cert bare = cert("signer-gost2012-512");
    EXPECT_FALSE(CryptAcquireCertificatePrivateKey(bare.get(), CRYPT_ACQUIRE_USE_PROV_INFO_FLAG,
                                                   nullptr, &prov, &spec, &callerFree));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_NO_KEY_PROPERTY);

    // A property naming a container that does not exist fails with the provider's error.
    std::wstring missing = L"no-such-container";
    CRYPT_KEY_PROV_INFO info{missing.data(), nullptr,       PROV_GOST_2012_512, 0, 0,
                             nullptr,        AT_KEYEXCHANGE};
    ASSERT_TRUE(
        CertSetCertificateContextProperty(bare.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    EXPECT_FALSE(
        CryptAcquireCertificatePrivateKey(bare.get(), 0, nullptr, &prov, &spec, &callerFree));
    EXPECT_NE(CSP_GetLastError(), 0u);
}

}  // namespace
