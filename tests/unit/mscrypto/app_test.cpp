// The application layer and the keys store: keys built from the test PKI's certificate files,
// refused inputs, the default keys manager, and keys found by name in the user's system stores.
#include <xmlsec/base64.h>
#include <xmlsec/errors.h>
#include <xmlsec/keyinfo.h>
#include <xmlsec/keysmngr.h>
#include <xmlsec/xmlsec.h>

#include <string>
#include <vector>

#include "mscrypto_test_util.h"

using namespace mscrypto_test;

namespace {

// Returns the path by value. Callers take c_str() from the temporary inside the call itself, which
// keeps the pointer valid until that call returns.
std::string pki_path(const std::string& name) {
    return trv_test::pki_file(name);
}

// The store name is process-wide state, so the order of calls here matters: set, refused second
// set, shutdown, set again.
TEST(MSCryptoApp, StoreNameSetOnceUntilShutdown) {
    Reports r;
    EXPECT_EQ(xmlSecMSCryptoAppInit(nullptr), 0);
    // Neither this call nor the one above counts as setting a name, which is why "First" is still
    // accepted below.
    EXPECT_EQ(xmlSecMSCryptoAppInit(""), 0);
    EXPECT_EQ(xmlSecMSCryptoAppGetCertStoreName(), nullptr);
    EXPECT_EQ(xmlSecMSCryptoAppInit("First"), 0);
    // The second name is refused even though it is valid in itself. The refusal leaves "First" in
    // place, as the getter confirms two lines down.
    EXPECT_EQ(xmlSecMSCryptoAppInit("Second"), -1);
    EXPECT_TRUE(r.has(XMLSEC_ERRORS_R_INVALID_CONFIG, "config=Second, config already set"));
    EXPECT_STREQ(xmlSecMSCryptoAppGetCertStoreName(), "First");
    EXPECT_EQ(xmlSecMSCryptoAppShutdown(), 0);
    EXPECT_EQ(xmlSecMSCryptoAppGetCertStoreName(), nullptr);
    // The same name that was refused above is accepted now, because shutdown has cleared the
    // earlier one.
    EXPECT_EQ(xmlSecMSCryptoAppInit("Second"), 0);
    EXPECT_STREQ(xmlSecMSCryptoAppGetCertStoreName(), "Second");
    // Leaves no name behind. The keys store tests below search "MY" and would look elsewhere if a
    // name were still set.
    EXPECT_EQ(xmlSecMSCryptoAppShutdown(), 0);
}

// A key loaded from a DER certificate file: the value class follows the public-key algorithm, and
// the X509 key data carries the very certificate as the key's own.
TEST(MSCryptoApp, KeyFromCertificateFile) {
    // Both GOST certificates expect the value name "gost2001", so that name alone does not tell a
    // 2012 key from a 2001 one.
    struct Case {
        const char* cert;
        const char* valueName;
    } cases[] = {{"signer-rsa", "rsa"},
                 {"signer-gost2012-256", "gost2001"},
                 {"signer-gost2001", "gost2001"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cert);
        Key key(xmlSecMSCryptoAppKeyLoad(pki_path(std::string(c.cert) + ".der").c_str(),
                                         xmlSecKeyDataFormatCertDer, nullptr, nullptr, nullptr));
        ASSERT_TRUE(key);
        xmlSecKeyDataPtr value = xmlSecKeyGetValue(key.get());
        ASSERT_NE(value, nullptr);
        EXPECT_STREQ((const char*)xmlSecKeyDataGetName(value), c.valueName);
        // The test is for equality, not for a bit in a mask: a key from a certificate file must be
        // public and nothing more.
        EXPECT_EQ(xmlSecKeyDataGetType(value), (xmlSecKeyDataType)xmlSecKeyDataTypePublic);
        xmlSecKeyDataPtr x509 = xmlSecKeyGetData(key.get(), xmlSecMSCryptoKeyDataX509GetKlass());
        ASSERT_NE(x509, nullptr);
        // The context is borrowed from the key data and is not freed here. It must not be used
        // after key goes out of scope at the end of the iteration.
        PCCERT_CONTEXT own = xmlSecMSCryptoKeyDataX509GetKeyCert(x509);
        ASSERT_NE(own, nullptr);
        Bytes der = capi_test::pki(std::string(c.cert) + ".der");
        EXPECT_EQ(Bytes(own->pbCertEncoded, own->pbCertEncoded + own->cbCertEncoded), der);
    }
}

// Files and bytes that are no key: each gives a report and no key.
TEST(MSCryptoApp, BadInputsGiveErrorAndNoKey) {
    std::string garbage = path("garbage.der");
    write_file(garbage, "this is not a certificate at all");
    std::string empty = path("empty.pfx");
    write_file(empty, "");
    std::string pfx = pki_path("signer-rsa.pfx");
    const std::string pfx_password = trv_test::pki_pfx_password();  // outlives the table
    // Each row names the input and the one report it must cause. The PEM row passes a good DER
    // file, so the format is the only ground for refusal. The two PKCS#12 password rows expect the
    // same report, so that load fails whichever password is given.
    struct Case {
        const char* what;
        // Held as a std::string because path() and pki_path() results are temporaries; a const
        // char* taken from one would dangle once the table is built.
        std::string file;
        xmlSecKeyDataFormat format;
        const char* pwd;
        int reason;
        const char* text;
    } cases[] = {
        {"missing file", path("no-such-file.der"), xmlSecKeyDataFormatCertDer, nullptr,
         XMLSEC_ERRORS_R_XMLSEC_FAILED, "xmlSecBufferReadFile"},
        {"garbage bytes", garbage, xmlSecKeyDataFormatCertDer, nullptr,
         XMLSEC_ERRORS_R_CRYPTO_FAILED, "CertCreateCertificateContext"},
        {"PEM refused", pki_path("signer-rsa.der"), xmlSecKeyDataFormatPem, nullptr,
         XMLSEC_ERRORS_R_INVALID_FORMAT, "format=2"},
        {"PKCS#12, wrong password", pfx, xmlSecKeyDataFormatPkcs12, "wrong password",
         XMLSEC_ERRORS_R_XMLSEC_FAILED, "xmlSecMSCryptoAppPkcs12Load"},
        {"PKCS#12, right password", pfx, xmlSecKeyDataFormatPkcs12, pfx_password.c_str(),
         XMLSEC_ERRORS_R_XMLSEC_FAILED, "xmlSecMSCryptoAppPkcs12Load"},
        {"empty PKCS#12 file", empty, xmlSecKeyDataFormatPkcs12, "x", XMLSEC_ERRORS_R_INVALID_DATA,
         "data buffer is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // In place before the load, so that it is there when the load reports its error.
        Reports r;
        Key key(xmlSecMSCryptoAppKeyLoad(c.file.c_str(), c.format, c.pwd, nullptr, nullptr));
        EXPECT_FALSE(key);
        EXPECT_TRUE(r.has(c.reason, c.text));
    }
    // The same bytes from memory; a truncated certificate too.
    Bytes der = capi_test::pki("signer-rsa.der");
    // Half a certificate and a single byte both get as far as the parser and fail there, like the
    // garbage file. The cast gives both list elements one type, which the braced list needs to
    // compile.
    for (size_t size : {der.size() / 2, (size_t)1}) {
        Reports r;
        Key key(xmlSecMSCryptoAppKeyLoadMemory(
            der.data(), (xmlSecSize)size, xmlSecKeyDataFormatCertDer, nullptr, nullptr, nullptr));
        EXPECT_FALSE(key);
        EXPECT_TRUE(r.has(XMLSEC_ERRORS_R_CRYPTO_FAILED, "CertCreateCertificateContext"));
    }
}

TEST(MSCryptoApp, CertificatesAddedToKeyAndManager) {
    Key key(xmlSecMSCryptoAppKeyLoad(pki_path("signer-rsa.der").c_str(), xmlSecKeyDataFormatCertDer,
                                     nullptr, nullptr, nullptr));
    ASSERT_TRUE(key);
    // The file call passes the Der format and the memory call below passes CertDer; both are
    // accepted for a certificate.
    EXPECT_EQ(xmlSecMSCryptoAppKeyCertLoad(key.get(), pki_path("inter-rsa.der").c_str(),
                                           xmlSecKeyDataFormatDer),
              0);
    Bytes root = capi_test::pki("root-rsa.der");
    EXPECT_EQ(xmlSecMSCryptoAppKeyCertLoadMemory(key.get(), root.data(), (xmlSecSize)root.size(),
                                                 xmlSecKeyDataFormatCertDer),
              0);
    xmlSecKeyDataPtr x509 = xmlSecKeyGetData(key.get(), xmlSecMSCryptoKeyDataX509GetKlass());
    // Two is the intermediate plus the root. The signer certificate that came with the key is not
    // counted, so code that needs it has to ask for the key certificate separately.
    EXPECT_EQ(xmlSecMSCryptoKeyDataX509GetCertsSize(x509), 2u);
    {
        Reports r;
        EXPECT_EQ(xmlSecMSCryptoAppKeyCertLoadMemory(
                      key.get(), root.data(), (xmlSecSize)root.size(), xmlSecKeyDataFormatPem),
                  -1);
        EXPECT_TRUE(r.has(XMLSEC_ERRORS_R_INVALID_FORMAT, "format=2"));
        EXPECT_EQ(xmlSecMSCryptoAppKeyCertLoad(key.get(), path("no-such-file.der").c_str(),
                                               xmlSecKeyDataFormatDer),
                  -1);
    }
    // The failed calls added nothing: the count is still 2, and the x509 pointer taken before them
    // still serves.
    EXPECT_EQ(xmlSecMSCryptoKeyDataX509GetCertsSize(x509), 2u);

    // A bare key gains an empty X509 key data even when the format is refused.
    Key bare(xmlSecKeyCreate());
    EXPECT_EQ(xmlSecMSCryptoAppKeyCertLoadMemory(bare.get(), root.data(), (xmlSecSize)root.size(),
                                                 xmlSecKeyDataFormatPem),
              -1);
    xmlSecKeyDataPtr gained = xmlSecKeyGetData(bare.get(), xmlSecMSCryptoKeyDataX509GetKlass());
    // A return of -1 therefore does not mean the key is unchanged; callers that test for X509 key
    // data must also look at its size.
    ASSERT_NE(gained, nullptr);
    EXPECT_EQ(xmlSecMSCryptoKeyDataX509GetCertsSize(gained), 0u);

    // The manager's X.509 store takes trusted certificates; without the store the call fails.
    Mngr bareMngr(xmlSecKeysMngrCreate());
    EXPECT_EQ(xmlSecMSCryptoAppKeysMngrCertLoadMemory(
                  bareMngr.get(), root.data(), (xmlSecSize)root.size(), xmlSecKeyDataFormatDer,
                  xmlSecKeyDataTypeTrusted),
              -1);
    Mngr mngr(xmlSecKeysMngrCreate());
    // This call is what supplies the X.509 store, so the same root that was refused for the bare
    // manager is accepted below.
    ASSERT_EQ(xmlSecMSCryptoAppDefaultKeysMngrInit(mngr.get()), 0);
    EXPECT_EQ(xmlSecMSCryptoAppKeysMngrCertLoad(mngr.get(), pki_path("root-rsa.der").c_str(),
                                                xmlSecKeyDataFormatDer, xmlSecKeyDataTypeTrusted),
              0);
    std::string garbage = path("garbage-cert.der");
    // The store is present this time, so the failure comes from the content and not from the
    // manager.
    write_file(garbage, "not DER");
    EXPECT_EQ(xmlSecMSCryptoAppKeysMngrCertLoad(mngr.get(), garbage.c_str(), xmlSecKeyDataFormatDer,
                                                xmlSecKeyDataTypeTrusted),
              -1);
}

// Finds a key through the manager the way the library does, asking for a public key.
Key find(xmlSecKeysMngrPtr mngr, const char* name, xmlSecKeyDataType type) {
    xmlSecKeyInfoCtx ctx;
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed set-up is
    // recorded and the function carries on.
    EXPECT_EQ(xmlSecKeyInfoCtxInitialize(&ctx, mngr), 0);
    // Set after the initialize call, which resets the key requirements. The type decides which
    // keys qualify, so callers looking for an HMAC key pass the symmetric type.
    ctx.keyReq.keyType = type;
    Key key(xmlSecKeysMngrFindKey(mngr, BAD_CAST name, &ctx));
    // Finalize releases what the context holds. The key found is owned separately by the returned
    // Key and outlives the context.
    xmlSecKeyInfoCtxFinalize(&ctx);
    return key;
}

TEST(MSCryptoApp, DefaultManagerKeepsItsKeysStoreAndFindsAdoptedKeys) {
    Mngr mngr(xmlSecKeysMngrCreate());
    ASSERT_EQ(xmlSecMSCryptoAppDefaultKeysMngrInit(mngr.get()), 0);
    xmlSecKeyStorePtr store = xmlSecKeysMngrGetKeysStore(mngr.get());
    ASSERT_NE(store, nullptr);
    EXPECT_STREQ((const char*)xmlSecKeyStoreGetName(store), "MSCrypto-keys-store");
    EXPECT_NE(xmlSecKeysMngrGetDataStore(mngr.get(), xmlSecMSCryptoX509StoreGetKlass()), nullptr);

    Key key(xmlSecMSCryptoAppKeyLoad(pki_path("signer-gost2012-256.der").c_str(),
                                     xmlSecKeyDataFormatCertDer, nullptr, nullptr, nullptr));
    ASSERT_TRUE(key);
    // The certificate load gives no name to search by, so one has to be set before the key is
    // handed over.
    ASSERT_EQ(xmlSecKeySetName(key.get(), BAD_CAST "adopted"), 0);
    // The manager takes ownership, hence release(). From here on key is empty, and the lookup
    // below yields another key object that the caller owns.
    ASSERT_EQ(xmlSecMSCryptoAppDefaultKeysMngrAdoptKey(mngr.get(), key.release()), 0);
    Key found = find(mngr.get(), "adopted", xmlSecKeyDataTypePublic);
    ASSERT_TRUE(found);
    EXPECT_STREQ((const char*)xmlSecKeyDataGetName(xmlSecKeyGetValue(found.get())), "gost2001");

    // A manager that has a keys store keeps it and still gains the X.509 store.
    Mngr other(xmlSecKeysMngrCreate());
    xmlSecKeyStorePtr simple = xmlSecKeyStoreCreate(xmlSecSimpleKeysStoreId);
    // The manager owns the store from here on. The raw pointer is kept only to compare identity
    // below, which shows that the init call did not replace the store.
    ASSERT_EQ(xmlSecKeysMngrAdoptKeysStore(other.get(), simple), 0);
    ASSERT_EQ(xmlSecMSCryptoAppDefaultKeysMngrInit(other.get()), 0);
    EXPECT_EQ(xmlSecKeysMngrGetKeysStore(other.get()), simple);
    EXPECT_NE(xmlSecKeysMngrGetDataStore(other.get(), xmlSecMSCryptoX509StoreGetKlass()), nullptr);
}

// Puts a test-PKI certificate into one of the user's system stores, with a friendly name if given.
void add_to_system_store(const char* store, const char* cert, const wchar_t* friendly) {
    // Opens the store for the current user and creates it if it does not exist, which is how
    // "TrvKeys" comes into being.
    capi_test::Store s(CertOpenSystemStoreA(0, store));
    // In a helper a fatal ASSERT leaves only the helper; the calling test goes on and fails later
    // at its lookup.
    ASSERT_NE(s, nullptr);
    capi_test::Cert c = capi_test::cert(cert);
    if (friendly != nullptr) {
        // The size is in bytes and includes the terminating null: "my signing key" has 14
        // characters, so (14 + 1) * 2 = 30 bytes with the two-byte wchar_t of Windows.
        CRYPT_DATA_BLOB blob{(DWORD)((wcslen(friendly) + 1) * sizeof(wchar_t)), (BYTE*)friendly};
        ASSERT_TRUE(
            CertSetCertificateContextProperty(c.get(), CERT_FRIENDLY_NAME_PROP_ID, 0, &blob));
    }
    // The property is set before this call because the store receives a copy of the context.
    // Replacing an existing entry lets the test run again when the certificate is already there.
    ASSERT_TRUE(CertAddCertificateContextToStore(s.get(), c.get(), CERT_STORE_ADD_REPLACE_EXISTING,
                                                 nullptr));
}

// Keys by name from the system store: subject text, friendly name, the configured store.
TEST(MSCryptoKeysStore, FindsKeyByNameInSystemStore) {
    // Relies on no store name being configured, since only then is "MY" searched.
    add_to_system_store("MY", "signer-rsa", L"my signing key");
    Mngr mngr(xmlSecKeysMngrCreate());
    ASSERT_EQ(xmlSecMSCryptoAppDefaultKeysMngrInit(mngr.get()), 0);
    Bytes der = capi_test::pki("signer-rsa.der");
    // Both names lead to the same certificate: the first matches its subject text, the second the
    // friendly name set above.
    for (const char* name : {"Signer RSA 2048", "my signing key"}) {
        SCOPED_TRACE(name);
        Key key = find(mngr.get(), name, xmlSecKeyDataTypePublic);
        ASSERT_TRUE(key);
        // The key carries the name that was asked for, so one certificate gives differently named
        // keys depending on the lookup.
        EXPECT_STREQ((const char*)xmlSecKeyGetName(key.get()), name);
        EXPECT_STREQ((const char*)xmlSecKeyDataGetName(xmlSecKeyGetValue(key.get())), "rsa");
        xmlSecKeyDataPtr x509 = xmlSecKeyGetData(key.get(), xmlSecMSCryptoKeyDataX509GetKlass());
        ASSERT_NE(x509, nullptr);
        PCCERT_CONTEXT own = xmlSecMSCryptoKeyDataX509GetKeyCert(x509);
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(Bytes(own->pbCertEncoded, own->pbCertEncoded + own->cbCertEncoded), der);
        // Here the key's own certificate is in the list as well, unlike a key loaded from a file,
        // where only certificates added later are counted.
        EXPECT_EQ(xmlSecMSCryptoKeyDataX509GetCertsSize(x509), 1u);
    }
    // No name match, no name, or no public/private bit asked for: no key, no report.
    {
        Reports r;
        EXPECT_FALSE(find(mngr.get(), "Nobody At All", xmlSecKeyDataTypePublic));
        // Uses a name that was found above, so only the requested type can be the cause of the
        // miss.
        EXPECT_FALSE(find(mngr.get(), "Signer RSA 2048", xmlSecKeyDataTypeUnknown));
        xmlSecKeyInfoCtx ctx;
        ASSERT_EQ(xmlSecKeyInfoCtxInitialize(&ctx, mngr.get()), 0);
        ctx.keyReq.keyType = xmlSecKeyDataTypePublic;
        // Calls the store's search function directly to pass a null name, which is why the context
        // set-up from find is repeated here.
        EXPECT_EQ(
            xmlSecMSCryptoKeysStoreFindKey(xmlSecKeysMngrGetKeysStore(mngr.get()), nullptr, &ctx),
            nullptr);
        xmlSecKeyInfoCtxFinalize(&ctx);
        // One check covers all three lookups. Finding nothing is an ordinary result for a store
        // and must not be reported as an error.
        EXPECT_TRUE(Reports::list().empty());
    }
    // With a configured store name the search looks there and not in "MY".
    add_to_system_store("TrvKeys", "signer-gost2012-256", nullptr);
    // The certificate is already in "TrvKeys", but the name is not configured yet, so the search
    // does not reach it.
    EXPECT_FALSE(find(mngr.get(), "Signer GOST 2012-256", xmlSecKeyDataTypePublic));
    // The manager was initialized before this call and is not rebuilt, so the store name is read
    // at each search and not fixed at init.
    ASSERT_EQ(xmlSecMSCryptoAppInit("TrvKeys"), 0);
    Key gost = find(mngr.get(), "Signer GOST 2012-256", xmlSecKeyDataTypePublic);
    // This key was found through the same manager earlier. Missing it now shows that keys found in
    // a system store are not kept by the manager.
    EXPECT_FALSE(find(mngr.get(), "Signer RSA 2048", xmlSecKeyDataTypePublic));
    // Runs before the check on gost, because a failed ASSERT returns at once and would leave the
    // name set for later tests.
    xmlSecMSCryptoAppShutdown();
    ASSERT_TRUE(gost);
    EXPECT_STREQ((const char*)xmlSecKeyDataGetName(xmlSecKeyGetValue(gost.get())), "gost2001");
}

// Keys read from a Keys file into the store; the root element and the children are checked.
TEST(MSCryptoKeysStore, LoadAndSave) {
    // An HMAC key: a certificate in X509Data would need its private key reachable, since the file's
    // keys are read with every key type asked for.
    std::string keyInfo =
        "<KeyInfo xmlns=\"http://www.w3.org/2000/09/xmldsig#\">"
        "<KeyValue>"
        "<HMACKeyValue xmlns=\"http://www.aleksey.com/xmlsec/2002\">"
        "c2VjcmV0IGZvciB0ZXN0cw==</HMACKeyValue></KeyValue>"
        "<KeyName>from-file</KeyName></KeyInfo>";
    std::string good = path("keys.xml");
    // The second KeyInfo has a name but no key value. It must be skipped without making the whole
    // load fail.
    write_file(good, "<Keys xmlns=\"http://www.aleksey.com/xmlsec/2002\">" + keyInfo +
                         "<KeyInfo xmlns=\"http://www.w3.org/2000/09/xmldsig#\">"
                         "<KeyName>no value</KeyName></KeyInfo></Keys>");
    std::string wrongRoot = path("wrong-root.xml");
    // The right element name and a valid key, but no namespace on the root.
    write_file(wrongRoot, "<Keys>" + keyInfo + "</Keys>");
    std::string wrongChild = path("wrong-child.xml");
    write_file(wrongChild, "<Keys xmlns=\"http://www.aleksey.com/xmlsec/2002\"><Other/></Keys>");

    Mngr mngr(xmlSecKeysMngrCreate());
    ASSERT_EQ(xmlSecMSCryptoAppDefaultKeysMngrInit(mngr.get()), 0);
    {
        Reports r;
        EXPECT_EQ(xmlSecMSCryptoAppDefaultKeysMngrLoad(mngr.get(), wrongRoot.c_str()), -1);
        // The two names read alike because the report shows only element names; the difference is
        // the namespace.
        EXPECT_TRUE(r.has(XMLSEC_ERRORS_R_INVALID_NODE, "actual=Keys; expected=Keys"));
        EXPECT_EQ(xmlSecMSCryptoAppDefaultKeysMngrLoad(mngr.get(), wrongChild.c_str()), -1);
        EXPECT_TRUE(r.has(XMLSEC_ERRORS_R_UNEXPECTED_NODE, "node=Other"));
        EXPECT_EQ(xmlSecMSCryptoAppDefaultKeysMngrLoad(mngr.get(), path("none.xml").c_str()), -1);
        EXPECT_TRUE(r.has(XMLSEC_ERRORS_R_XML_FAILED, "xmlParseFile"));
        // The file with the wrong root did contain this key. Its absence shows that the root is
        // checked before any key is taken in, and that the load below starts without it.
        EXPECT_FALSE(find(mngr.get(), "from-file", xmlSecKeyDataTypeSymmetric));
    }
    ASSERT_EQ(xmlSecMSCryptoAppDefaultKeysMngrLoad(mngr.get(), good.c_str()), 0);
    // Asks for the symmetric type because an HMAC key has neither a public nor a private part.
    Key key = find(mngr.get(), "from-file", xmlSecKeyDataTypeSymmetric);
    ASSERT_TRUE(key);
    EXPECT_STREQ((const char*)xmlSecKeyDataGetName(xmlSecKeyGetValue(key.get())), "hmac");
    // The KeyInfo without a value was skipped: its name is not in the store, and the system
    // store knows no certificate of that name either.
    EXPECT_FALSE(find(mngr.get(), "no value", xmlSecKeyDataTypeAny));

    std::string saved = path("saved.xml");
    // With every type asked for, the secret itself is written to the file, so the output has to be
    // treated as key material.
    ASSERT_EQ(xmlSecMSCryptoAppDefaultKeysMngrSave(mngr.get(), saved.c_str(), xmlSecKeyDataTypeAny),
              0);
    Bytes text = read_file(saved);
    std::string written(text.begin(), text.end());
    // A plain text search: it holds only while the element is written without a namespace prefix
    // or inner white space. On failure the whole file is printed.
    EXPECT_NE(written.find("<KeyName>from-file</KeyName>"), std::string::npos) << written;
    // The same base64 text as in the input, so the secret came through load and save unchanged.
    EXPECT_NE(written.find("c2VjcmV0IGZvciB0ZXN0cw=="), std::string::npos) << written;
    EXPECT_EQ(written.find("no value"), std::string::npos) << written;
}

}  // namespace
