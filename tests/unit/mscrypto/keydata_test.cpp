// The asymmetric key data: the class a certificate's key algorithm selects, shared handles of
// duplicates, sizes, the private key reached only when asked for, and generated key pairs.
#include <xmlsec/keysdata.h>

#include "mscrypto_test_util.h"
#include "util/owner.h"

using namespace mscrypto_test;

namespace {

using Data = Trovane::unique_c_ptr<xmlSecKeyData, xmlSecKeyDataDestroy>;

Data adopt(PCCERT_CONTEXT cert, xmlSecKeyDataType type) {
    PCCERT_CONTEXT dup = CertDuplicateCertificateContext(cert);
    Data d(xmlSecMSCryptoCertAdopt(dup, type));
    if (!d) {
        CertFreeCertificateContext(dup);  // refused: still the caller's
    }
    return d;
}

TEST(MSCryptoKeyData, ClassAndSizeFromTheCertificate) {
    struct Case {
        const char* cert;
        xmlSecKeyDataId (*klass)(void);
        xmlSecSize bits;
        DWORD provType;
    };
    const Case cases[] = {
        {"signer-rsa", xmlSecMSCryptoKeyDataRsaGetKlass, 2048, PROV_RSA_AES},
        {"signer-gost2001", xmlSecMSCryptoKeyDataGost2001GetKlass, 256, PROV_GOST_2012_512},
        {"signer-gost2012-256", xmlSecMSCryptoKeyDataGost2001GetKlass, 256, PROV_GOST_2012_512},
        {"signer-gost2012-512", xmlSecMSCryptoKeyDataGost2001GetKlass, 512, PROV_GOST_2012_512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cert);
        capi_test::Cert cert = capi_test::cert(c.cert);
        Data d = adopt(cert.get(), xmlSecKeyDataTypePublic);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->id, c.klass());
        EXPECT_EQ(xmlSecKeyDataGetType(d.get()), (xmlSecKeyDataType)xmlSecKeyDataTypePublic);
        EXPECT_EQ(xmlSecMSCryptoKeyDataGetMSCryptoKeySpec(d.get()), 0u);
        EXPECT_NE(xmlSecMSCryptoKeyDataGetKey(d.get()), 0u);
        ASSERT_NE(xmlSecMSCryptoKeyDataGetCert(d.get()), nullptr);
        EXPECT_TRUE(CertCompareCertificate(capi_test::kEnc, cert->pCertInfo,
                                           xmlSecMSCryptoKeyDataGetCert(d.get())->pCertInfo));
        // The public key lives in the first provider of the class's list (type 81 for GOST).
        DWORD type = 0;
        DWORD len = sizeof(type);
        ASSERT_TRUE(CryptGetProvParam(xmlSecMSCryptoKeyDataGetMSCryptoProvider(d.get()),
                                      PP_PROVTYPE, reinterpret_cast<BYTE*>(&type), &len, 0));
        EXPECT_EQ(type, c.provType);
        EXPECT_EQ(xmlSecKeyDataGetSize(d.get()), c.bits);
    }
}

TEST(MSCryptoKeyData, DuplicatesShareTheHandles) {
    capi_test::Cert cert = capi_test::cert("signer-gost2012-256");
    Data src = adopt(cert.get(), xmlSecKeyDataTypePublic);
    ASSERT_TRUE(src);
    HCRYPTKEY key = xmlSecMSCryptoKeyDataGetKey(src.get());
    HCRYPTPROV prov = xmlSecMSCryptoKeyDataGetMSCryptoProvider(src.get());
    Data dup(xmlSecKeyDataDuplicate(src.get()));
    ASSERT_TRUE(dup);
    EXPECT_EQ(xmlSecMSCryptoKeyDataGetKey(dup.get()), key);
    EXPECT_EQ(xmlSecMSCryptoKeyDataGetMSCryptoProvider(dup.get()), prov);
    // Each holds its own certificate reference.
    EXPECT_NE(xmlSecMSCryptoKeyDataGetCert(dup.get()), nullptr);
    src.reset();
    // The handles outlive the source: the duplicate still answers for its key.
    DWORD bits = 0;
    DWORD len = sizeof(bits);
    EXPECT_TRUE(CryptGetKeyParam(key, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &len, 0));
    dup.reset();
    // The last sharer gone, the key handle is released.
    EXPECT_FALSE(CryptGetKeyParam(key, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &len, 0));
}

TEST(MSCryptoKeyData, PrivateKeyOnlyThroughTheKeyLink) {
    // No key link and no copy in "My": asking for the private key fails, the caller keeps the
    // certificate (freed by its owner below, which would crash on a double release).
    capi_test::Cert bare = capi_test::cert("signer-gost2012-512");
    Data d = adopt(bare.get(), xmlSecKeyDataTypePublic | xmlSecKeyDataTypePrivate);
    EXPECT_FALSE(d);

    capi_test::Cert linked = signer(capi_test::kKeyCases[0]);
    Data p = adopt(linked.get(), xmlSecKeyDataTypePublic | xmlSecKeyDataTypePrivate);
    ASSERT_TRUE(p);
    EXPECT_EQ(xmlSecMSCryptoKeyDataGetMSCryptoKeySpec(p.get()), (DWORD)AT_KEYEXCHANGE);
    PCRYPT_KEY_PROV_INFO info = xmlSecMSCryptoKeyDataGetMSCryptoProviderInfo(p.get());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(std::wstring(info->pwszContainerName), L"signer-gost2012-256");
    free(info);
    HCRYPTKEY decrypt = xmlSecMSCryptoKeyDataGetDecryptKey(p.get());
    EXPECT_NE(decrypt, 0u);
    CryptDestroyKey(decrypt);
}

TEST(MSCryptoKeyData, UnsupportedKeyAlgorithmIsRefused) {
    // An ECDSA certificate made by openssl: no class is guessed for its key.
    ASSERT_EQ(run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                  path("ec.key") + " -subj /CN=ec -days 1 -outform DER -out " + path("ec.der")),
              0);
    Bytes der = read_file(path("ec.der"));
    capi_test::Cert cert(
        CertCreateCertificateContext(capi_test::kEnc, der.data(), (DWORD)der.size()));
    ASSERT_TRUE(cert);
    EXPECT_FALSE(adopt(cert.get(), xmlSecKeyDataTypePublic));
}

TEST(MSCryptoKeyData, GeneratedKeyPairs) {
    struct Case {
        xmlSecKeyDataId (*klass)(void);
        xmlSecSize bits;
        DWORD spec;
    };
    const Case cases[] = {{xmlSecMSCryptoKeyDataRsaGetKlass, 1024, AT_KEYEXCHANGE | AT_SIGNATURE},
                          {xmlSecMSCryptoKeyDataDsaGetKlass, 1024, AT_SIGNATURE}};
    for (const Case& c : cases) {
        Data d(xmlSecKeyDataCreate(c.klass()));
        ASSERT_TRUE(d);
        ASSERT_EQ(xmlSecKeyDataGenerate(d.get(), c.bits, xmlSecKeyDataTypePrivate), 0)
            << c.klass()->name;
        EXPECT_EQ(xmlSecMSCryptoKeyDataGetMSCryptoKeySpec(d.get()), c.spec);
        EXPECT_EQ(xmlSecKeyDataGetType(d.get()),
                  (xmlSecKeyDataType)(xmlSecKeyDataTypePublic | xmlSecKeyDataTypePrivate));
        EXPECT_EQ(xmlSecKeyDataGetSize(d.get()), c.bits);
    }
    // GOST keys are never generated here.
    Data g(xmlSecKeyDataCreate(xmlSecMSCryptoKeyDataGost2001GetKlass()));
    EXPECT_LT(xmlSecKeyDataGenerate(g.get(), 512, xmlSecKeyDataTypePrivate), 0);
}

}  // namespace
