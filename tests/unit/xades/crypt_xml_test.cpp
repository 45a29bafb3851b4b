// CryptEncryptXml / CryptDecryptXml: documents encrypted for GOST 2001, 2012-256 and 2012-512
// recipients of the test PKI and decrypted with their private keys; several recipients in one
// document; refusals; and hostile documents that must fail without reaching outside them.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "capi_cert_util.h"
#include "support/work.h"
#include "trovane_xades.h"

namespace {

using capi_test::Cert;

const char kDocument[] = "<Doc><Secret>GOST protected text, several blocks long</Secret></Doc>";

struct Recipient {
    capi_test::KeyCase key;
    const char* transport;
};
const Recipient kRecipients[] = {
    {{"kx-gost2001", PROV_GOST_2001_DH, nullptr, CALG_GR3411},
     "urn:ietf:params:xml:ns:trvxmlsec:algorithms:transport-gost2001"},
    {{"kx-gost2012-256", PROV_GOST_2012_256, nullptr, CALG_GR3411_2012_256},
     "urn:ietf:params:xml:ns:trvxmlsec:algorithms:transport-gost2012-256"},
    {{"kx-gost2012-512", PROV_GOST_2012_512, nullptr, CALG_GR3411_2012_512},
     "urn:ietf:params:xml:ns:trvxmlsec:algorithms:transport-gost2012-512"},
};

// The recipient's key in its container, and its certificate linked to it in the user's "My"
// store, where decryption finds it.
Cert install(const capi_test::KeyCase& k) {
    capi_test::import_key(k);
    Cert c = capi_test::cert(k.cert);
    capi_test::link_key(c.get(), k);
    HCERTSTORE my =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"My");
    EXPECT_NE(my, nullptr);
    EXPECT_TRUE(
        CertAddCertificateContextToStore(my, c.get(), CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    CertCloseStore(my, 0);
    return c;
}

struct Result {
    BOOL ok = FALSE;
    DWORD error = 0;
    std::string text;
};

Result encrypt(const std::vector<PCCERT_CONTEXT>& recipients, const std::string& doc,
               const char* oid = XML_ENCRYPTION_OID_GOST28147_89) {
    CRYPT_ENCRYPT_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.ContentEncryptionAlgorithm.pszObjId = const_cast<char*>(oid);
    PCRYPT_DATA_BLOB out = nullptr;
    Result r;
    CSP_SetLastError(0);
    r.ok = CryptEncryptXml(&para, static_cast<DWORD>(recipients.size()),
                           const_cast<PCCERT_CONTEXT*>(recipients.data()),
                           reinterpret_cast<const BYTE*>(doc.data()),
                           static_cast<DWORD>(doc.size()), &out);
    r.error = CSP_GetLastError();
    if (out != nullptr) {
        r.text.assign(reinterpret_cast<const char*>(out->pbData), out->cbData);
        XadesFreeBlob(out);
    }
    return r;
}

Result decrypt(const std::string& doc, std::vector<HCERTSTORE> stores = {}) {
    CRYPT_DECRYPT_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.cCertStore = static_cast<DWORD>(stores.size());
    para.rghCertStore = stores.empty() ? nullptr : stores.data();
    PCRYPT_DATA_BLOB out = nullptr;
    Result r;
    CSP_SetLastError(0);
    r.ok = CryptDecryptXml(&para, reinterpret_cast<const BYTE*>(doc.data()),
                           static_cast<DWORD>(doc.size()), &out);
    r.error = CSP_GetLastError();
    if (out != nullptr) {
        r.text.assign(reinterpret_cast<const char*>(out->pbData), out->cbData);
        XadesFreeBlob(out);
    }
    return r;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) {
        ++n;
    }
    return n;
}

// The number of elements of that local name (their closing tags, whatever the prefix).
size_t closing_tags(const std::string& text, const std::string& name) {
    std::regex re("</([A-Za-z0-9]+:)?" + name + ">");
    return static_cast<size_t>(
        std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

TEST(CryptXml, RoundTripForEachRecipientKind) {
    for (const Recipient& r : kRecipients) {
        SCOPED_TRACE(r.key.cert);
        Cert c = install(r.key);
        Result enc = encrypt({c.get()}, kDocument);
        ASSERT_TRUE(enc.ok) << std::hex << enc.error;
        EXPECT_EQ(closing_tags(enc.text, "EncryptedKey"), 1u);
        EXPECT_NE(enc.text.find(r.transport), std::string::npos);
        EXPECT_NE(enc.text.find("urn:ietf:params:xml:ns:trvxmlsec:algorithms:gost28147"),
                  std::string::npos);
        EXPECT_EQ(enc.text.find("GOST protected"), std::string::npos);
        // The recipient is named by its certificate's SHA-1 thumbprint, 40 hexadecimal digits.
        EXPECT_TRUE(std::regex_search(enc.text, std::regex("KeyName>[0-9A-Fa-f]{40}<")));
        Result dec = decrypt(enc.text);
        ASSERT_TRUE(dec.ok) << std::hex << dec.error;
        EXPECT_NE(dec.text.find("<Secret>GOST protected text, several blocks long</Secret>"),
                  std::string::npos);
    }
}

TEST(CryptXml, SeveralRecipientsInOneDocument) {
    std::vector<Cert> certs;
    for (const Recipient& r : kRecipients) {
        certs.push_back(install(r.key));
    }
    Result enc =
        encrypt({certs[0].get(), certs[1].get(), certs[2].get(), certs[1].get()}, kDocument);
    ASSERT_TRUE(enc.ok) << std::hex << enc.error;
    // One EncryptedKey per entry, in order, the repeated certificate twice.
    size_t p1 = enc.text.find(kRecipients[0].transport);
    size_t p2 = enc.text.find(kRecipients[1].transport);
    size_t p3 = enc.text.find(kRecipients[2].transport);
    EXPECT_TRUE(p1 < p2 && p2 < p3);
    EXPECT_EQ(count(enc.text, kRecipients[1].transport), 2u);
    EXPECT_EQ(closing_tags(enc.text, "EncryptedKey"), 4u);
    Result dec = decrypt(enc.text);
    ASSERT_TRUE(dec.ok) << std::hex << dec.error;
    EXPECT_NE(dec.text.find("GOST protected text"), std::string::npos);
}

TEST(CryptXml, AnotherRecipientsDocumentDoesNotOpen) {
    install(kRecipients[1].key);
    // A recipient whose private key this user does not hold.
    Cert stranger = capi_test::cert("tsa-gost");
    Result enc = encrypt({stranger.get()}, kDocument);
    ASSERT_TRUE(enc.ok) << std::hex << enc.error;
    Result dec = decrypt(enc.text);
    EXPECT_FALSE(dec.ok);
    EXPECT_EQ(dec.error, 0x800705BAu);
    EXPECT_TRUE(dec.text.empty());
}

TEST(CryptXml, Base64DocumentStaysBase64) {
    Cert c = install(kRecipients[1].key);
    // "<Doc><Secret>b64</Secret></Doc>" as Base64.
    const std::string b64 = "PERvYz48U2VjcmV0PmI2NDwvU2VjcmV0PjwvRG9jPg==";
    Result enc = encrypt({c.get()}, b64);
    ASSERT_TRUE(enc.ok) << std::hex << enc.error;
    EXPECT_EQ(enc.text.find('<'), std::string::npos);
    Result dec = decrypt(enc.text);
    ASSERT_TRUE(dec.ok) << std::hex << dec.error;
    EXPECT_EQ(dec.text.find('<'), std::string::npos);
    BYTE buf[512];
    DWORD n = sizeof buf;
    ASSERT_TRUE(CryptStringToBinaryA(dec.text.c_str(), static_cast<DWORD>(dec.text.size()),
                                     CRYPT_STRING_BASE64, buf, &n, nullptr, nullptr));
    EXPECT_NE(std::string(reinterpret_cast<char*>(buf), n).find("<Secret>b64</Secret>"),
              std::string::npos);
}

TEST(CryptXml, Refusals) {
    Cert kx = install(kRecipients[1].key);
    Cert rsa = capi_test::cert("kx-rsa");
    struct Case {
        const char* name;
        std::vector<PCCERT_CONTEXT> recipients;
        std::string doc;
        const char* oid;
        DWORD error;
    };
    const std::string bomb =
        "<?xml version='1.0'?><!DOCTYPE d [<!ENTITY a 'aaaaaaaaaa'>"
        "<!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'><!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'>"
        "]><d>&c;</d>";
    const std::string xxe =
        "<?xml version='1.0'?><!DOCTYPE d [<!ENTITY x SYSTEM 'file:///etc/hostname'>]><d>&x;</d>";
    const Case cases[] = {
        {"content algorithm other than GOST 28147",
         {kx.get()},
         "not XML at all",
         "2.16.840.1.101.3.4.1.2",
         0x80091002},
        {"RSA recipient", {rsa.get()}, kDocument, "1.2.643.2.2.21", 0x80091002},
        {"null recipient after a valid one",
         {kx.get(), nullptr},
         kDocument,
         "1.2.643.2.2.21",
         0x8009100B},
        {"no recipients", {}, kDocument, "1.2.643.2.2.21", (DWORD)E_INVALIDARG},
        {"not XML", {kx.get()}, "<Doc>", "1.2.643.2.2.21", 0x800705B9},
        {"entity expansion", {kx.get()}, bomb, "1.2.643.2.2.21", 0x800705B9},
        {"external entity", {kx.get()}, xxe, "1.2.643.2.2.21", 0x800705B9},
    };
    for (const Case& c : cases) {
        Result r = encrypt(c.recipients, c.doc, c.oid);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name << " " << std::hex << r.error;
        EXPECT_TRUE(r.text.empty()) << c.name;
    }
    PCRYPT_DATA_BLOB out = nullptr;
    EXPECT_FALSE(CryptEncryptXml(nullptr, 1, nullptr, nullptr, 0, &out));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
    EXPECT_FALSE(CryptDecryptXml(nullptr, reinterpret_cast<const BYTE*>(kDocument), 10, &out));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
    CRYPT_DECRYPT_MESSAGE_PARA para{sizeof para, 0, 0, nullptr, 0};
    EXPECT_FALSE(CryptDecryptXml(&para, reinterpret_cast<const BYTE*>(kDocument), 0, &out));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
    EXPECT_FALSE(CryptDecryptXml(&para, reinterpret_cast<const BYTE*>(kDocument),
                                 sizeof kDocument - 1, nullptr));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
    para.cCertStore = 2;  // stores counted but not given
    EXPECT_FALSE(CryptDecryptXml(&para, reinterpret_cast<const BYTE*>(kDocument),
                                 sizeof kDocument - 1, &out));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
    EXPECT_EQ(out, nullptr);

    Result none = decrypt(kDocument);
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.error, 0x800705BAu);
}

// Documents that try to make decryption read a key from the document itself, fetch data from
// outside it, or expand entities: each fails cleanly.
TEST(CryptXml, HostileDocumentsFail) {
    install(kRecipients[1].key);
    const std::string head =
        "<Doc><EncryptedData xmlns='http://www.w3.org/2001/04/xmlenc#' "
        "Type='http://www.w3.org/2001/04/xmlenc#Element'>"
        "<EncryptionMethod Algorithm='urn:ietf:params:xml:ns:trvxmlsec:algorithms:gost28147'/>";
    const std::string plainKey =
        "<KeyInfo xmlns='http://www.w3.org/2000/09/xmldsig#'>"
        "<EncryptedKey xmlns='http://www.w3.org/2001/04/xmlenc#'>"
        "<EncryptionMethod Algorithm='http://www.w3.org/2001/04/xmlenc#kw-aes128'/>"
        "<KeyInfo xmlns='http://www.w3.org/2000/09/xmldsig#'><KeyValue>"
        "<AESKeyValue xmlns='http://www.aleksey.com/xmlsec/2002'>AAAAAAAAAAAAAAAAAAAAAA=="
        "</AESKeyValue></KeyValue></KeyInfo>"
        "<CipherData><CipherValue>AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA</CipherValue></CipherData>"
        "</EncryptedKey></KeyInfo>";
    const std::string cipherValue =
        "<CipherData><CipherValue>AAAAAAAAAAAAAAAAAAAAAA==</CipherValue></CipherData>";
    const std::string cipherReference =
        "<CipherData><CipherReference URI='file:///etc/hostname'/></CipherData>";
    const std::string retrieval =
        "<KeyInfo xmlns='http://www.w3.org/2000/09/xmldsig#'>"
        "<RetrievalMethod URI='http://127.0.0.1:9/key.xml' "
        "Type='http://www.w3.org/2001/04/xmlenc#EncryptedKey'/></KeyInfo>";
    const std::string tail = "</EncryptedData></Doc>";
    const std::string docs[] = {
        head + plainKey + cipherValue + tail,
        head + plainKey + cipherReference + tail,
        head + retrieval + cipherValue + tail,
    };
    for (const std::string& doc : docs) {
        Result r = decrypt(doc);
        EXPECT_FALSE(r.ok) << doc;
        EXPECT_EQ(r.error, 0x800705BAu) << doc;
        EXPECT_TRUE(r.text.empty());
    }
}

// Small AES and Triple DES documents for a recipient who is not here are refused when their key is
// looked for, without the RSA key pair that importing a found key would need.
TEST(CryptXml, RefusedSymmetricDocumentsMakeNoKeyPair) {
    for (const char* method : {"aes128-cbc", "aes256-cbc", "tripledes-cbc"}) {
        const std::string doc =
            std::string(
                "<EncryptedData xmlns='http://www.w3.org/2001/04/xmlenc#'>"
                "<EncryptionMethod Algorithm='http://www.w3.org/2001/04/xmlenc#") +
            method +
            "'/><KeyInfo xmlns='http://www.w3.org/2000/09/xmldsig#'><KeyName>nobody</KeyName>"
            "</KeyInfo><CipherData><CipherValue>AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="
            "</CipherValue></CipherData></EncryptedData>";
        const uint64_t before = trv::work::Read(trv::work::Event::kExponentOneKeysMade);
        Result r = decrypt(doc);
        EXPECT_FALSE(r.ok) << method;
        EXPECT_EQ(r.error, 0x800705BAu) << method;
        EXPECT_EQ(trv::work::Read(trv::work::Event::kExponentOneKeysMade), before) << method;
    }
}

}  // namespace
