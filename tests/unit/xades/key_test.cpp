// The key wrapper: keys from certificates, session keys, ownership.
#include "xades/xml/xml_key.h"
#include "xades_test_util.h"

using namespace xades_test;

// The wrapper starts empty, is filled by InitByCertificate, and must hand back a key that survives
// on its own once duplicated.
TEST(XmlKey, FromCertificates) {
    CXMLSecKeyPtrEx none;
    trace_on();
    // A null certificate is turned down with E_INVALIDARG, and the empty trace shows that this
    // refusal writes no message.
    EXPECT_EQ(none.InitByCertificate(nullptr, 1), E_INVALIDARG);
    trace_off();
    EXPECT_EQ(trace(), "");

    capi_test::Cert gost = capi_test::cert("signer-gost2012-256");
    CXMLSecKeyPtrEx key;
    ASSERT_EQ(key.InitByCertificate(gost.get(), 1), S_OK);
    ASSERT_FALSE(key.IsEmpty());
    // The certificate rides along in the key's X.509 data.
    xmlSecKeyDataPtr x509 = xmlSecKeyGetData(key.GetHandle(), xmlSecMSCryptoKeyDataX509GetKlass());
    ASSERT_NE(x509, nullptr);
    EXPECT_EQ(xmlSecMSCryptoKeyDataX509GetCertsSize(x509), 1u);
    EXPECT_EQ(key.SetKeyParam(1, nullptr, 0), NTE_BAD_KEY) << "not a session key";
    EXPECT_EQ(key.SetKeyName("name"), S_OK);
    // The copy is a raw key that the test must destroy itself; the name set on the wrapper has to
    // come along with it.
    xmlSecKeyPtr copy = key.Duplicate();
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(xmlStrEqual(xmlSecKeyGetName(copy), BAD_CAST "name"));
    xmlSecKeyDestroy(copy);
}

TEST(XmlKey, StrictProviderModeRefusesOtherProviderTypes) {
    capi_test::KeyCase rsa{"signer-rsa", PROV_RSA_AES,
                           L"Microsoft Enhanced RSA and AES Cryptographic Provider", CALG_SHA_256};
    capi_test::import_key(rsa);
    capi_test::Cert cert = capi_test::cert(rsa.cert);
    capi_test::link_key(cert.get(), rsa);
    ASSERT_EQ(support_registry_set_long("\\config\\CAdES\\ProviderTypeStrictMode", 1), 0);
    CXMLSecKeyPtrEx key;
    EXPECT_EQ(key.InitByCertificate(cert.get(), 3), NTE_BAD_PROVIDER);
    EXPECT_TRUE(key.IsEmpty());
    // The same certificate and key succeed once the setting is gone, so the refusal above came
    // from strict mode alone. Only EXPECTs stand before this line: a failed ASSERT would return
    // early and skip the deletion.
    support_registry_delete_value("\\config\\CAdES\\ProviderTypeStrictMode");
    EXPECT_EQ(key.InitByCertificate(cert.get(), 3), S_OK);
}

TEST(XmlKey, SessionKeysAndOwnership) {
    CXMLSecKeyPtrEx empty;
    EXPECT_EQ(empty.SetKeyName("n"), CRYPT_E_NOT_FOUND);
    EXPECT_EQ(empty.SetKeyParam(1, nullptr, 0), CRYPT_E_NOT_FOUND);
    DWORD len = 0;
    EXPECT_EQ(empty.GetKeyParam(1, nullptr, &len, 0), CRYPT_E_NOT_FOUND);
    EXPECT_EQ(empty.Duplicate(), nullptr);

    CXMLSecKeyPtrEx wrong;
    EXPECT_EQ(wrong.Generate("1.2.840.113549.3.7", 0), CRYPT_E_UNKNOWN_ALGO);
    EXPECT_TRUE(wrong.IsEmpty());

    CXMLSecKeyPtrEx session;
    ASSERT_EQ(session.Generate("1.2.643.2.2.21", 0), S_OK);
    // Kept to prove that the second Generate is refused without replacing the key already held.
    xmlSecKeyPtr first = session.GetHandle();
    EXPECT_EQ(session.Generate("1.2.643.2.2.21", 0), HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(session.GetHandle(), first);
    BYTE mode[4] = {};
    // The length goes in as the buffer's size, so the zero left from the earlier call must be
    // replaced.
    len = sizeof mode;
    EXPECT_EQ(session.GetKeyParam(KP_MODE, mode, &len, 0), S_OK);

    // Detached: the wrapper destroys nothing; referring: the owner's key outlives the wrapper.
    xmlSecKeyPtr detached = session.Detach();
    EXPECT_TRUE(session.IsEmpty());
    {
        CXMLSecKeyPtrEx weak;
        weak.AttachWeak(detached);
        EXPECT_EQ(weak.GetHandle(), detached);
    }
    EXPECT_TRUE(xmlSecKeyIsValid(detached));
    // After Detach the key belongs to the test, and the weak wrapper never took it over, so it is
    // destroyed exactly once, here.
    xmlSecKeyDestroy(detached);
}
