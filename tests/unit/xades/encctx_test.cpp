// XML encryption for GOST recipients and decryption with a recipient's key from the caller's
// stores; what an encrypted document may not make decryption do.
#include <set>

#include "xades/xml/xml_encctx.h"
#include "xades_test_util.h"

using namespace xades_test;

namespace {

// Passed both to the generation of the session key and to the template of the encrypted data, so
// that key and declared algorithm agree.
const char kOid28147[] = "1.2.643.2.2.21";
const char kPlain[] =
    "<?xml version=\"1.0\"?>\n<!-- kept -->\n<Doc xmlns=\"urn:d\"><Secret>GOST protected text"
    "</Secret></Doc>\n";

struct Recipient {
    capi_test::KeyCase key;
    // The end of the algorithm URI expected in this recipient's EncryptedKey, used to find that
    // element in the encrypted text.
    const char* transport;
};
// The tests pick entries by position: the first two are recipients of the shared document and the
// third is the outsider, so the order matters.
const Recipient kRecipients[] = {
    {{"kx-gost2012-256", PROV_GOST_2012_256, nullptr, CALG_GR3411_2012_256},
     "transport-gost2012-256"},
    {{"kx-gost2001", PROV_GOST_2001_DH, nullptr, CALG_GR3411}, "transport-gost2001"},
    {{"kx-gost2012-512", PROV_GOST_2012_512, nullptr, CALG_GR3411_2012_512},
     "transport-gost2012-512"},
};

// What the exported encryption does, for the given recipients.
HRESULT encrypt(const std::string& plain, const std::vector<const Recipient*>& recipients,
                std::string& out) {
    // From here on a step runs only while the earlier ones have succeeded, so the first failure is
    // what the function returns. The document must be imported before its template is made, and
    // the context created before it takes keys.
    CXMLSecKeyPtrEx session;
    HRESULT hr = session.Generate(kOid28147, 0);
    CEncXmlDoc doc;
    if (SUCCEEDED(hr))
        hr = doc.Import(ATL::CStringA(plain.c_str()));
    if (SUCCEEDED(hr))
        hr = doc.CreateEncDataTemplate(kOid28147);
    CEncXmlCtx ctx;
    if (SUCCEEDED(hr))
        hr = ctx.Create();
    // For each recipient the same name goes into the document's template and onto the key given to
    // the context, which ties the two together. Templates are added in the order of the list, and
    // that is the order the EncryptedKey elements appear in.
    for (const Recipient* r : recipients) {
        capi_test::Cert cert = capi_test::cert(r->key.cert);
        ATL::CStringA name;
        if (SUCCEEDED(hr))
            hr = CEncXmlCtx::RecipientKeyName(cert.get(), name);
        // The key transport follows from the algorithm of the certificate's public key, so callers
        // do not choose it.
        if (SUCCEEDED(hr))
            hr = doc.AddRecipientTemplate(cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId,
                                          name);
        CXMLSecKeyPtrEx key;
        if (SUCCEEDED(hr))
            hr = key.InitByCertificate(cert.get(), 1);
        if (SUCCEEDED(hr))
            hr = key.SetKeyName(name);
        if (SUCCEEDED(hr))
            hr = ctx.AddRecipientKey(key);
    }
    if (SUCCEEDED(hr))
        hr = ctx.Encrypt(doc, session);
    // The output is written on success alone; after a failure the caller's string is as it was.
    if (SUCCEEDED(hr)) {
        EXPECT_FALSE(session.IsEmpty()) << "the wrapper refers to the context's key";
        out = text_of(doc);
    }
    return hr;
}

// What the exported decryption does. The recipient's certificate, linked to its key, is in the
// user's "My" store, where the backend finds the private key of a certificate of the document,
// and in the store given to the call.
HRESULT decrypt(const std::string& text, const Recipient& r, std::string& out) {
    // Once per test's home: each test starts from an empty one.
    static std::set<std::string> imported;
    capi_test::Cert cert = capi_test::cert(r.key.cert);
    // insert returns true in second when the entry is new, so testing and recording happen in one
    // step.
    if (imported.insert(trv_test::home() + "/" + r.key.cert).second) {
        capi_test::import_key(r.key);
        capi_test::link_key(cert.get(), r.key);
        capi_test::Store my(
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"My"));
        EXPECT_TRUE(CertAddCertificateContextToStore(my.get(), cert.get(),
                                                     CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    }
    // Linking is repeated outside the block because the certificate is obtained anew in each call;
    // when the import is skipped, this is the one place where the context is given its key.
    capi_test::link_key(cert.get(), r.key);
    capi_test::Store store = capi_test::memory_store();
    EXPECT_TRUE(
        CertAddCertificateContextToStore(store.get(), cert.get(), CERT_STORE_ADD_ALWAYS, nullptr));
    CEncXmlDoc doc;
    HRESULT hr = doc.Import(ATL::CStringA(text.c_str()));
    CEncXmlCtx ctx;
    if (SUCCEEDED(hr))
        hr = ctx.Create();
    // The store is declared before the context, so it is closed after the context is destroyed and
    // stays open while the context may still use it.
    void* stores[] = {store.get()};
    if (SUCCEEDED(hr))
        hr = ctx.AddKeysStores(1, stores);
    if (SUCCEEDED(hr))
        hr = ctx.Decrypt(doc);
    // A failed decryption leaves the output empty if the caller passed it empty, which the checks
    // for leaked text rely on.
    if (SUCCEEDED(hr))
        out = text_of(doc);
    return hr;
}

}  // namespace

TEST(XmlEncryption, OrderOfOperations) {
    const HRESULT invalidState = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    CEncXmlCtx ctx;
    CEncXmlDoc doc;
    CXMLSecKeyPtrEx key;
    trace_on();
    // Before Create, all three calls are refused with the same state error and write nothing to
    // the trace.
    EXPECT_EQ(ctx.AddRecipientKey(key), invalidState);
    EXPECT_EQ(ctx.AddKeysStores(0, nullptr), invalidState);
    EXPECT_EQ(ctx.Encrypt(doc, key), invalidState);
    trace_off();
    EXPECT_EQ(trace(), "");
    trace_on();
    // No document has been imported yet, so there is no template to add a recipient to. Unlike the
    // context's state errors, this one is traced.
    EXPECT_EQ(doc.AddRecipientTemplate("1.2.643.7.1.1.1.1", "n"), XML_E_MISSING);
    trace_off();
    EXPECT_TRUE(contains(trace(), "Document template not initialized."));

    ASSERT_EQ(doc.Import(ATL::CStringA("<a/>")), S_OK);
    ASSERT_EQ(doc.CreateEncDataTemplate(kOid28147), S_OK);
    // This is the RSA identifier. The document and its template are ready by now, so the algorithm
    // is the reason for the refusal.
    EXPECT_EQ(doc.AddRecipientTemplate("1.2.840.113549.1.1.1", "n"), CRYPT_E_UNKNOWN_ALGO);
    EXPECT_EQ(ctx.Create(), S_OK);
    // The same arguments failed before Create; an empty list of stores is valid once the context
    // exists.
    EXPECT_EQ(ctx.AddKeysStores(0, nullptr), S_OK);
}

TEST(XmlEncryption, KeyNameIsTheThumbprint) {
    capi_test::Cert cert = capi_test::cert("kx-gost2001");
    ATL::CStringA name;
    ASSERT_EQ(CEncXmlCtx::RecipientKeyName(cert.get(), name), S_OK);
    std::string hex = prov_test::to_hex(capi_test::sha1_of(cert.get()));
    // A SHA-1 digest has 20 bytes, which makes 40 hexadecimal digits. The next check ignores case,
    // so the case of the digits is not fixed here.
    ASSERT_EQ(name.GetLength(), 40);
    EXPECT_EQ(ATL::CStringA(name).MakeLower(), ATL::CStringA(hex.c_str()).MakeLower());
}

TEST(XmlEncryption, EachRecipientDecryptsAndOthersCannot) {
    std::string encrypted;
    ASSERT_EQ(encrypt(kPlain, {&kRecipients[0], &kRecipients[1]}, encrypted), S_OK);
    EXPECT_FALSE(contains(encrypted, "GOST protected"));
    // The declaration has 21 characters and a line feed follows, so the offset of 22 means the
    // comment still stands right behind it, outside the encrypted part.
    EXPECT_EQ(encrypted.find("<!-- kept -->"), encrypted.find("<?xml") + 22);
    size_t first = encrypted.find(kRecipients[0].transport);
    size_t second = encrypted.find(kRecipients[1].transport);
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second) << "EncryptedKey elements in the callers' order";
    EXPECT_TRUE(contains(encrypted, "urn:ietf:params:xml:ns:trvxmlsec:algorithms:gost28147"));
    // A user who holds only another GOST key cannot open it; each recipient can.
    for (const Recipient* r : {&kRecipients[2], &kRecipients[1], &kRecipients[0]}) {
        SCOPED_TRACE(r->key.cert);
        std::string plain;
        HRESULT hr = decrypt(encrypted, *r, plain);
        if (r == &kRecipients[2]) {
            EXPECT_EQ(hr, XML_E_MISSING);
        } else {
            ASSERT_EQ(hr, S_OK);
            EXPECT_TRUE(contains(plain, "<Secret>GOST protected text</Secret>")) << plain;
            EXPECT_TRUE(contains(plain, "<!-- kept -->"));
        }
    }
}

TEST(XmlEncryption, Base64InBase64OutAndOnlyTheFirstEncryptedData) {
    std::string encrypted;
    ASSERT_EQ(encrypt(base64(kPlain), {&kRecipients[2]}, encrypted), S_OK);
    // A first character other than an angle bracket shows that the encrypted document kept the
    // Base64 form of its input.
    ASSERT_NE(encrypted[0], '<');
    ATL::CStringA xml;
    ASSERT_EQ(ATL2::CryptStringToBinaryA(encrypted.c_str(), static_cast<DWORD>(encrypted.size()),
                                         CRYPT_STRING_BASE64, xml),
              S_OK);
    std::string text = xml.GetString();
    // Cutting from the root's start tag drops the XML declaration, which may not stand inside
    // another element. What remains is a complete element that can be placed twice under a new
    // root.
    std::string data = text.substr(text.find("<EncryptedData"));
    std::string twice = "<Both>" + data + data + "</Both>";
    std::string plain;
    ASSERT_EQ(decrypt(twice, kRecipients[2], plain), S_OK);
    EXPECT_TRUE(contains(plain, "GOST protected text"));
    EXPECT_TRUE(contains(plain, "<EncryptedData")) << "the second stays encrypted";
}

// Decryption reads nothing from outside the document and accepts no other key transport.
TEST(XmlEncryption, HostileDocumentsFailCleanly) {
    std::string secret = trv_test::home() + "/secret.txt";
    mscrypto_test::write_file(secret, "PGU+JQ5SHNACA7HVYEghKW5=");
    std::string encrypted;
    ASSERT_EQ(encrypt(kPlain, {&kRecipients[0]}, encrypted), S_OK);
    // The search runs from the end because the EncryptedKey has a CipherData of its own, which
    // comes earlier in the text; the last one belongs to the document's data.
    size_t cipher = encrypted.rfind("<CipherData>");
    size_t cipherEnd = encrypted.rfind("</CipherData>");
    ASSERT_NE(cipherEnd, std::string::npos);
    std::string fromFile = encrypted;
    // The replaced range ends before the closing tag, which then closes the new start tag, so the
    // document stays well-formed and is not refused merely for its syntax.
    fromFile.replace(cipher, cipherEnd - cipher,
                     "<CipherData><CipherReference URI=\"file://" + secret + "\"/>");
    std::string otherTransport = encrypted;
    size_t t =
        otherTransport.find("urn:ietf:params:xml:ns:trvxmlsec:algorithms:transport-gost2012-256");
    // Only the algorithm URI changes, so the key name still matches the recipient, and the
    // unsupported transport alone stands in the way.
    otherTransport.replace(
        t, strlen("urn:ietf:params:xml:ns:trvxmlsec:algorithms:transport-gost2012-256"),
        "http://www.w3.org/2001/04/xmlenc#kw-aes128");
    std::string retrieval = encrypted;
    // Inserting before the first KeyName puts the retrieval in the same KeyInfo, ahead of the name
    // that leads to the right key.
    size_t keyName = retrieval.find("<KeyName>");
    retrieval.insert(keyName, "<RetrievalMethod URI=\"file://" + secret + "\"/>");
    const struct {
        const char* name;
        std::string text;
        bool refused;  // else the foreign part is passed over
    } cases[] = {
        {"cipher data from a file", fromFile, true},
        {"another key transport", otherTransport, true},
        {"key information from a file", retrieval, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string plain;
        HRESULT hr = decrypt(c.text, kRecipients[0], plain);
        // In the case that is passed over, the result code is left open and the check is that
        // nothing from the file reaches the output.
        if (c.refused) {
            EXPECT_EQ(hr, XML_E_MISSING);
        }
        EXPECT_FALSE(contains(plain, "TOP-SECRET"));
    }
}
