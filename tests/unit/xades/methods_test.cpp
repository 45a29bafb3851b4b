// Method URIs and OIDs of the signing side, the Base64 text helper and the release functions.
#include <gtest/gtest.h>
// OpenSSL's headers before the CryptoAPI ones (X509_NAME).
#include <libxml/parser.h>

#include <string>

#include "asn1rt/asn1rt.h"
#include "capi_cert_util.h"
#include "trovane_xades.h"
#include "xades/sign/xades_props.h"
#include "xades/xades_methods.h"

namespace {

using namespace XadesMethods;

// One expectation: the name of a test certificate and the two method URIs its public key should
// lead to, with empty strings where there is no default.
struct KeyMethods {
    const char* cert;
    const char* digest;
    const char* signature;
};

TEST(XadesMethods, DefaultsFollowThePublicKey) {
    const KeyMethods cases[] = {
        {"signer-gost2001", kDigestGost94, kSignatureGost2001},
        {"signer-gost2012-256", kDigestGost2012_256, kSignatureGost2012_256},
        {"signer-gost2012-512", kDigestGost2012_512, kSignatureGost2012_512},
        {"signer-rsa", "", ""},  // no default: the caller names RSA methods
    };
    for (const KeyMethods& k : cases) {
        capi_test::Cert c = capi_test::cert(k.cert);
        ATL2::CCertContext ctx;
        ctx.AttachCopy(c.get());
        // Fresh strings for each certificate, so an earlier row's answer cannot pass for the RSA
        // row's missing default.
        ATL::CStringA digest, signature;
        GetMethod(ctx, digest, signature);
        EXPECT_STREQ(digest.GetString(), k.digest) << k.cert;
        EXPECT_STREQ(signature.GetString(), k.signature) << k.cert;
    }
    // Without a certificate there is no key to choose by, and the caller's digest must stay as it
    // was; the filled-in text tells "left alone" apart from "cleared".
    ATL::CStringA digest("kept"), signature("kept");
    GetMethod(ATL2::CCertContext(), digest, signature);
    EXPECT_STREQ(digest.GetString(), "kept");
}

TEST(XadesMethods, UriToOid) {
    // Every URI goes through both lookups, so an empty column is a check too: a digest URI must
    // not be taken for a signature method, nor the other way round.
    struct Row {
        const char* uri;
        const char* digestOid;     // "" when not a digest method
        const char* signatureOid;  // "" when not a signature method
    };
    const Row rows[] = {
        {kDigestGost94, "1.2.643.2.2.9", ""},
        {kDigestGost94W3c, "1.2.643.2.2.9", ""},
        {kDigestGost2012_256, "1.2.643.7.1.1.2.2", ""},
        {kDigestGost2012_512, "1.2.643.7.1.1.2.3", ""},
        {kDigestSha256, "2.16.840.1.101.3.4.2.1", ""},
        {kSignatureGost2001, "", "1.2.643.2.2.3"},
        {kSignatureGost2001W3c, "", "1.2.643.2.2.3"},
        {kSignatureGost2012_256, "", "1.2.643.7.1.1.3.2"},
        {kSignatureGost2012_512, "", "1.2.643.7.1.1.3.3"},
        {kSignatureRsaSha256, "", "1.2.840.113549.1.1.11"},
        // refused: SHA-1, letter case, empty
        {"http://www.w3.org/2000/09/xmldsig#sha1", "", ""},
        {"http://www.w3.org/2000/09/xmldsig#rsa-sha1", "", ""},
        {"urn:ietf:params:xml:ns:trvxmlsec:algorithms:GOSTR34112012-256", "", ""},
        {"", "", ""},
    };
    for (const Row& r : rows) {
        // Both start empty, so a refused URI shows up as a string that is still empty.
        ATL::CStringA d, s;
        GetDigestOid(r.uri, d);
        GetSignatureOid(r.uri, s);
        EXPECT_STREQ(d.GetString(), r.digestOid) << r.uri;
        EXPECT_STREQ(s.GetString(), r.signatureOid) << r.uri;
    }
}

TEST(XadesMethods, DigestOfGostOids) {
    // The left column mixes public key and signature identifiers, and both kinds lead to the
    // digest that belongs with them. For example 1.2.643.7.1.1.1.1, a key, gives
    // 1.2.643.7.1.1.2.2, while 1.2.643.7.1.1.3.3, a signature, gives 1.2.643.7.1.1.2.3.
    const std::pair<const char*, const char*> rows[] = {
        {"1.2.643.2.2.98", "1.2.643.2.2.9"},        {"1.2.643.2.2.19", "1.2.643.2.2.9"},
        {"1.2.643.2.2.3", "1.2.643.2.2.9"},         {"1.2.643.7.1.1.6.1", "1.2.643.7.1.1.2.2"},
        {"1.2.643.7.1.1.1.1", "1.2.643.7.1.1.2.2"}, {"1.2.643.7.1.1.6.2", "1.2.643.7.1.1.2.3"},
        {"1.2.643.7.1.1.3.3", "1.2.643.7.1.1.2.3"}, {"1.2.840.113549.1.1.1", "unchanged"},
    };
    for (const auto& r : rows) {
        // Filled beforehand because an identifier outside the GOST families, such as the RSA one
        // in the last row, must leave the output untouched.
        ATL::CStringA out("unchanged");
        GetDigestOidFromSignature(r.first, out);
        EXPECT_STREQ(out.GetString(), r.second) << r.first;
    }
    ATL::CStringA uri;
    // The opposite direction, from digest identifier to URI, reports by its return value whether
    // the identifier is known.
    EXPECT_TRUE(GetDigestMethodFromDigestAlgOid("1.2.643.7.1.1.2.3", uri));
    EXPECT_STREQ(uri.GetString(), kDigestGost2012_512);
    EXPECT_FALSE(GetDigestMethodFromDigestAlgOid("1.3.14.3.2.26", uri));  // SHA-1
}

TEST(XadesMethods, Base64Text) {
    ATL::CStringA text;
    // No bytes at all is valid input: a null pointer with length 0 succeeds and gives empty text.
    EXPECT_EQ(ATL2::CryptBinaryToStringA(nullptr, 0, CRYPT_STRING_BINARY, text), S_OK);
    EXPECT_EQ(text.GetLength(), 0);
    // 1024 is 341 * 3 + 1, so the last group holds a single byte. That makes 342 groups of four
    // characters, 1368 in all, and forces the two padding signs checked at the end.
    std::string bytes(1024, '\xA5');
    ATL::CStringA line =
        Base64Line(reinterpret_cast<const BYTE*>(bytes.data()), (DWORD)bytes.size());
    std::string s(line.GetString(), line.GetLength());
    EXPECT_EQ(s.size(), 1368u);  // 4 * ceil(1024 / 3), one unbroken line
    EXPECT_EQ(s.find_first_of(" \r\n"), std::string::npos);
    EXPECT_EQ(s.substr(s.size() - 2), "==");
}

TEST(XadesFree, ReleasesWhatTheLibraryHandsOut) {
    // Clears the last error so that the E_INVALIDARG read below must have been set by the call on
    // the null pointer.
    CSP_SetLastError(0);
    EXPECT_FALSE(XadesFreeBlob(nullptr));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
    EXPECT_FALSE(XadesFreeBlobArray(nullptr));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);

    // The release function takes over the structure as well as its bytes, and a blob without bytes
    // is as valid as a filled one.
    EXPECT_TRUE(XadesFreeBlob(new CRYPT_DATA_BLOB{0, nullptr}));
    EXPECT_TRUE(XadesFreeBlob(new CRYPT_DATA_BLOB{3, new BYTE[3]}));
    EXPECT_TRUE(XadesFreeBlobArray(new CRYPT_SEQUENCE_OF_ANY{0, nullptr}));
    // Three levels have to be released: the structure, the array of blobs and the bytes of each
    // blob. The second blob is empty, so the walk must also cope with a null entry.
    auto* array = new CRYPT_SEQUENCE_OF_ANY{2, new CRYPT_DER_BLOB[2]};
    array->rgValue[0] = {4, new BYTE[4]};
    array->rgValue[1] = {0, nullptr};
    EXPECT_TRUE(XadesFreeBlobArray(array));  // AddressSanitizer checks nothing leaks
}

}  // namespace

namespace {

// Names and other text written into properties stay text: "&", "<" and ";" survive a round trip.
TEST(XadesText, MarkupCharactersStayText) {
    const char* const texts[] = {"CN=A&B,O=X", "CN=A&B;C", "O=<none>", "plain"};
    for (const char* text : texts) {
        xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
        xmlNodePtr root = xmlNewDocNode(doc, nullptr, BAD_CAST "Issuer", nullptr);
        xmlDocSetRootElement(doc, root);
        XadesSetText(root, text);
        xmlChar* mem = nullptr;
        int size = 0;
        xmlDocDumpMemory(doc, &mem, &size);
        // Parsing the serialised document again tests the escaping itself; reading the node in
        // memory would not show whether the written XML is well formed.
        xmlDocPtr reread = xmlReadMemory(reinterpret_cast<char*>(mem), size, nullptr, nullptr, 0);
        ASSERT_NE(reread, nullptr) << text;
        xmlChar* content = xmlNodeGetContent(xmlDocGetRootElement(reread));
        EXPECT_STREQ(reinterpret_cast<char*>(content), text);
        // The content is a newly allocated string, separate from the document, so it needs its own
        // release.
        xmlFree(content);
        xmlFree(mem);
        xmlFreeDoc(reread);
        xmlFreeDoc(doc);
    }
}

}  // namespace
