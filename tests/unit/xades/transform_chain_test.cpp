// The chains of transforms a signed or encrypted document makes the XML Security Library run.
// Every canonical form in them is the library's own writer's, the canonicalisation the XML
// Security Library puts in by itself (between a node set and binary data) included: the chain's
// transforms after the run show it, and the octets are those of the stock transform. A chain that
// names more transforms than the limit is refused with ERROR_NOT_ENOUGH_QUOTA in signing,
// verification and decryption, while the chains of real signatures run.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <xmlsec/keys.h>
#include <xmlsec/keysmngr.h>
#include <xmlsec/membuf.h>
#include <xmlsec/strings.h>
#include <xmlsec/transforms.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlenc.h>
#include <xmlsec/xmltree.h>

#include <string>
#include <vector>

#include "capi_cert_util.h"
#include "trovane_xmlsec_mscrypto.h"
#include "xades/xml/xml_c14n.h"
#include "xades/xml/xml_encctx.h"
#include "xades/xml/xml_sigctx.h"
#include "xades/xml/xml_transforms.h"
#include "xades_test_util.h"
#include "xml_transform_docs.h"

namespace {

using mscrypto_test::Bytes;
using xades_test::Outcome;
using xml_docs::kDs;
using xml_docs::padding;
using xml_docs::xpath_transform;

const DWORD kQuota = HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA);
const char kLimitPath[] = "\\config\\XAdES\\TransformLimit";

// The transforms of a chain that are stock canonicalisations, and those that are the own ones.
struct Canonicalisations {
    int stock = 0;
    int own = 0;
};

Canonicalisations canonicalisations_of(const xmlSecTransformCtx* ctx) {
    Canonicalisations c;
    for (xmlSecTransformPtr t = ctx->first; t != nullptr; t = t->next) {
        if (IsOwnCanonicalization(t->id)) {
            ++c.own;
        } else if (IsXmlCanonicalization(t->id)) {
            ++c.stock;
        }
    }
    return c;
}

struct ChainRun {
    int rc = -1;
    std::string octets;
    Canonicalisations c14n;
};

// Runs the context's chain over the document from the URI, through the Transforms element when
// one is given, as the library runs a Reference, CipherReference or RetrievalMethod.
ChainRun run_chain(xmlSecTransformCtxPtr ctx, xmlDocPtr doc, const char* uri,
                   xmlNodePtr transforms) {
    ChainRun r;
    xmlSecTransformCtxReset(ctx);
    if (xmlSecTransformCtxSetUri(ctx, BAD_CAST uri, xmlDocGetRootElement(doc)) < 0 ||
        (transforms != nullptr &&
         xmlSecTransformCtxNodesListRead(ctx, transforms, xmlSecTransformUsageDSigTransform) < 0)) {
        return r;
    }
    r.rc = xmlSecTransformCtxExecute(ctx, doc);
    if (r.rc >= 0 && ctx->result != nullptr) {
        r.octets.assign(reinterpret_cast<const char*>(xmlSecBufferGetData(ctx->result)),
                        xmlSecBufferGetSize(ctx->result));
    }
    r.c14n = canonicalisations_of(ctx);
    return r;
}

// The same chain in a context of the library's own making: its stock canonicalisation.
ChainRun run_stock_chain(xmlDocPtr doc, const char* uri, xmlNodePtr transforms) {
    xmlSecTransformCtxPtr ctx = xmlSecTransformCtxCreate();
    if (ctx == nullptr) {
        ADD_FAILURE();
        return ChainRun();
    }
    ChainRun r = run_chain(ctx, doc, uri, transforms);
    xmlSecTransformCtxDestroy(ctx);
    return r;
}

std::string repeated(const std::string& text, long count) {
    std::string out;
    for (long i = 0; i < count; ++i) {
        out += text;
    }
    return out;
}

std::string transforms_of(const std::string& each, long count) {
    return std::string("<ds:Transforms xmlns:ds='") + kDs + "'>" + repeated(each, count) +
           "</ds:Transforms>";
}

// Every context whose chain a document can make the library run, as the signature and decryption
// contexts make them: a Reference of SignedInfo or of a Manifest, SignedInfo, RetrievalMethod of
// a signature's KeyInfo, an EncryptedData's CipherReference and RetrievalMethod, and those of an
// EncryptedKey. Over a same-document URI, and through an XPath transform where the context allows
// document transforms, the library inserts its inclusive canonicalisation before the result: after
// the run it is the own one, with the stock transform's octets. Where transforms are allowed, a
// chain naming as many as the limit runs and one more is refused, the scope noting it.
TEST(XmlTransformChain, EveryContextCanonicalisesWithTheOwnWriterAndCountsTransforms) {
    ASSERT_EQ(LoadXMLLibs(), S_OK);
    std::string text = "<r xmlns:a='urn:a' xml:lang='en'><p Id='x' a:q='1'>";
    for (int i = 0; i < 500; ++i) {
        text += "t" + std::to_string(i) + "<i a:n='" + std::to_string(i) + "'>&amp;</i>";
    }
    text += "</p><s>u</s>" + transforms_of(xpath_transform("ancestor-or-self::p"), 1) +
            transforms_of(xpath_transform("1"), kXmlDefaultTransformLimit) +
            transforms_of(xpath_transform("1"), kXmlDefaultTransformLimit + 1) + "</r>";
    CXMLDocPtrEx doc;
    ASSERT_EQ(doc.Import(ATL::CStringA(text.c_str())), S_OK);
    static const xmlChar* kIds[] = {BAD_CAST "Id", nullptr};
    xmlSecAddIDs(doc.GetHandle(), doc.GetRootElement(), kIds);
    std::vector<xmlNodePtr> lists;
    for (xmlNodePtr n = xmlSecFindNode(doc.GetRootElement(), xmlSecNodeTransforms, xmlSecDSigNs);
         n != nullptr; n = xmlSecGetNextElementNode(n->next)) {
        lists.push_back(n);
    }
    ASSERT_EQ(lists.size(), 3u);
    xmlNodePtr oneXPath = lists[0], atLimit = lists[1], overLimit = lists[2];

    CXMLSecDSigCtxPtrEx sig;
    ASSERT_EQ(sig.Create(), S_OK);
    xmlSecDSigCtxPtr dsig = sig.GetHandle();
    xmlSecDSigReferenceCtxPtr signedInfoRef =
        xmlSecDSigReferenceCtxCreate(dsig, xmlSecDSigReferenceOriginSignedInfo);
    xmlSecDSigReferenceCtxPtr manifestRef =
        xmlSecDSigReferenceCtxCreate(dsig, xmlSecDSigReferenceOriginManifest);
    ASSERT_NE(signedInfoRef, nullptr);
    ASSERT_NE(manifestRef, nullptr);
    // The decryption context is made by a first run, here one that finds no EncryptedData.
    CEncXmlCtx enc;
    ASSERT_EQ(enc.Create(), S_OK);
    CEncXmlDoc nothing;
    ASSERT_EQ(nothing.Import(ATL::CStringA("<r/>")), S_OK);
    EXPECT_EQ(enc.Decrypt(nothing), XML_E_MISSING);
    xmlSecEncCtxPtr data = enc.GetHandle();
    ASSERT_NE(data, nullptr);
    xmlSecEncCtxPtr key = data->keyInfoReadCtx.encCtx;
    ASSERT_NE(key, nullptr);

    const struct {
        const char* name;
        xmlSecTransformCtxPtr ctx;
        bool transforms;
    } contexts[] = {
        {"Reference of SignedInfo", &signedInfoRef->transformCtx, true},
        {"Reference of a Manifest", &manifestRef->transformCtx, true},
        {"SignedInfo", &dsig->transformCtx, false},
        {"RetrievalMethod of a signature read", &dsig->keyInfoReadCtx.retrievalMethodCtx, true},
        {"RetrievalMethod of a signature written", &dsig->keyInfoWriteCtx.retrievalMethodCtx, true},
        {"CipherReference of EncryptedData", &data->transformCtx, true},
        {"RetrievalMethod of EncryptedData", &data->keyInfoReadCtx.retrievalMethodCtx, true},
        {"CipherReference of EncryptedKey", &key->transformCtx, false},
        {"RetrievalMethod of EncryptedKey", &key->keyInfoReadCtx.retrievalMethodCtx, true},
    };
    for (const auto& c : contexts) {
        SCOPED_TRACE(c.name);
        const struct {
            const char* uri;
            xmlNodePtr transforms;
        } runs[] = {{"#x", nullptr}, {"", oneXPath}};
        for (const auto& run : runs) {
            if (run.transforms != nullptr && !c.transforms) {
                continue;
            }
            SCOPED_TRACE(run.uri);
            const ChainRun stock = run_stock_chain(doc.GetHandle(), run.uri, run.transforms);
            ASSERT_GE(stock.rc, 0);
            ASSERT_EQ(stock.c14n.stock, 1);
            const ChainRun own = run_chain(c.ctx, doc.GetHandle(), run.uri, run.transforms);
            ASSERT_GE(own.rc, 0);
            EXPECT_EQ(own.c14n.stock, 0);
            EXPECT_EQ(own.c14n.own, 1);
            EXPECT_EQ(own.octets, stock.octets);
            EXPECT_TRUE(xades_test::contains(own.octets, "t499<i a:n=\"499\">&amp;</i>"));
        }
        if (c.transforms) {
            CXmlTransformLimitScope scope;
            EXPECT_GE(run_chain(c.ctx, doc.GetHandle(), "#x", atLimit).rc, 0);
            EXPECT_FALSE(scope.Exceeded());
            EXPECT_LT(run_chain(c.ctx, doc.GetHandle(), "#x", overLimit).rc, 0);
            EXPECT_TRUE(scope.Exceeded());
        }
    }
    xmlSecDSigReferenceCtxDestroy(signedInfoRef);
    xmlSecDSigReferenceCtxDestroy(manifestRef);
}

// ---- decryption through a CipherReference -------------------------------------------------------

// AES-128-CBC cipher text (the IV first) of `blocks` blocks after the IV, made of letters and
// digits only so that it can stand as the text of a document, whose last block decrypts to a valid
// pad count; its decryption without the padding into plain.
std::string printable_cipher(const Bytes& key, int blocks, std::string& plain) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const size_t letters = sizeof kAlphabet - 1;
    std::string cipher(16 * (blocks + 1), 'A');
    unsigned seed = 12345;
    for (char& ch : cipher) {
        seed = seed * 1103515245u + 12345u;
        ch = kAlphabet[(seed >> 16) % letters];
    }
    // The last byte of the block before the last decides the last plain byte alone.
    const size_t lever = cipher.size() - 17;
    for (size_t attempt = 0; attempt < letters * letters; ++attempt) {
        cipher[lever] = kAlphabet[attempt % letters];
        cipher.back() = kAlphabet[attempt / letters];
        std::string out(16 * blocks, '\0');
        int n = 0, m = 0;
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(),
                           reinterpret_cast<const unsigned char*>(cipher.data()));
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n,
                          reinterpret_cast<const unsigned char*>(cipher.data()) + 16,
                          static_cast<int>(cipher.size() - 16));
        EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(&out[0]) + n, &m);
        EVP_CIPHER_CTX_free(ctx);
        const unsigned char pad = static_cast<unsigned char>(out.back());
        if (n + m == static_cast<int>(out.size()) && pad >= 1 && pad <= 16) {
            plain = out.substr(0, out.size() - pad);
            return cipher;
        }
    }
    ADD_FAILURE() << "no cipher text of letters decrypts to a valid pad count";
    return std::string();
}

// An EncryptedData (AES-128-CBC, the content key named) whose CipherReference selects with the
// transforms the text nodes of Blob: the cipher text, one character per text node.
std::string cipher_reference_document(const std::string& cipher, const std::string& transforms) {
    std::string blob;
    for (char ch : cipher) {
        blob += std::string(1, ch) + "<!---->";
    }
    return std::string(
               "<Doc><EncryptedData xmlns='http://www.w3.org/2001/04/xmlenc#'>"
               "<EncryptionMethod "
               "Algorithm='http://www.w3.org/2001/04/xmlenc#aes128-cbc'/>"
               "<KeyInfo xmlns='") +
           kDs +
           "'><KeyName>content-key</KeyName></KeyInfo><CipherData><CipherReference URI=''>"
           "<Transforms>" +
           transforms + "</Transforms></CipherReference></CipherData></EncryptedData>" +
           padding(200) + "<Blob>" + blob + "</Blob></Doc>";
}

// Decrypts the document with the host holding the content key by name; the decrypted octets
// (the EncryptedData names no type, so they replace nothing) and the chain's canonicalisations.
struct Decryption {
    HRESULT hr = E_FAIL;
    std::string plain;
    Canonicalisations c14n;
};

Decryption decrypt_with_key(const std::string& text, const Bytes& contentKey) {
    Decryption d;
    CEncXmlDoc doc;
    CEncXmlCtx ctx;
    EXPECT_EQ(doc.Import(ATL::CStringA(text.c_str())), S_OK);
    EXPECT_EQ(ctx.Create(), S_OK);
    EXPECT_EQ(ctx.AddKeysStores(0, nullptr), S_OK);
    xmlSecKeyPtr key = xmlSecKeyReadMemory(xmlSecMSCryptoKeyDataAesGetKlass(), contentKey.data(),
                                           static_cast<xmlSecSize>(contentKey.size()));
    EXPECT_NE(key, nullptr);
    if (key == nullptr) {
        return d;
    }
    EXPECT_EQ(xmlSecKeySetName(key, BAD_CAST "content-key"), 0);
    CXMLSecKeyPtrEx wrapper;
    wrapper.AttachWeak(key);
    EXPECT_EQ(ctx.AddRecipientKey(wrapper), S_OK);
    xmlSecKeyDestroy(key);
    d.hr = ctx.Decrypt(doc);
    xmlSecEncCtxPtr handle = ctx.GetHandle();
    if (SUCCEEDED(d.hr) && handle != nullptr && handle->result != nullptr) {
        d.plain.assign(reinterpret_cast<const char*>(xmlSecBufferGetData(handle->result)),
                       xmlSecBufferGetSize(handle->result));
    }
    if (handle != nullptr) {
        d.c14n = canonicalisations_of(&handle->transformCtx);
    }
    return d;
}

// An XPath transform straight before the cipher: the library inserts the canonicalisation that
// hands the cipher the selected text, over a thousand text nodes. The own writer does it, and
// the decryption gives what OpenSSL gives for the cipher text. Past the limit of transforms the
// same document is refused.
TEST(XmlTransformChain, CipherReferenceThroughXPathDecryptsWithTheOwnWriter) {
    ASSERT_EQ(LoadXMLLibs(), S_OK);
    const Bytes contentKey(16, 0x5A);
    std::string expected;
    const std::string cipher = printable_cipher(contentKey, 64, expected);
    ASSERT_FALSE(cipher.empty());
    const std::string select = xpath_transform("self::text()[parent::Blob]");

    const Decryption d = decrypt_with_key(cipher_reference_document(cipher, select), contentKey);
    ASSERT_EQ(d.hr, S_OK) << std::hex << d.hr;
    EXPECT_EQ(d.plain, expected);
    EXPECT_EQ(d.c14n.stock, 0);
    EXPECT_EQ(d.c14n.own, 1);

    const std::string any = xpath_transform("1");
    const Decryption atLimit = decrypt_with_key(
        cipher_reference_document(cipher, repeated(any, kXmlDefaultTransformLimit - 1) + select),
        contentKey);
    EXPECT_EQ(atLimit.hr, S_OK) << std::hex << atLimit.hr;
    EXPECT_EQ(atLimit.plain, expected);
    const Decryption over = decrypt_with_key(
        cipher_reference_document(cipher, repeated(any, kXmlDefaultTransformLimit) + select),
        contentKey);
    EXPECT_EQ(over.hr, static_cast<HRESULT>(kQuota)) << std::hex << over.hr;
    EXPECT_TRUE(over.plain.empty());
}

// ---- transforms of a signature's Reference ------------------------------------------------------

class XmlTransformLimitSigned : public xades_test::RsaSigned {
protected:
    void TearDown() override {
        support_registry_delete_value(kLimitPath);
        RsaSigned::TearDown();
    }

    Outcome sign(const std::string& transforms) {
        return xades_test::sign_template(
            m_cert.get(), xml_docs::enveloping_template(transforms, "<d>signed text</d>"));
    }
};

const char kExcC14n[] = "<ds:Transform Algorithm='http://www.w3.org/2001/10/xml-exc-c14n#'/>";
const char kIncC14n[] =
    "<ds:Transform Algorithm='http://www.w3.org/TR/2001/REC-xml-c14n-20010315'/>";

// The usual two or three transforms, and as many as the limit, sign and verify; one more is
// refused by signing, and a signature made under a higher limit is refused by verification under
// the default one, each with ERROR_NOT_ENOUGH_QUOTA and a trace line. The limit comes from the
// configuration store.
TEST_F(XmlTransformLimitSigned, AReferenceNamingMoreTransformsThanTheLimitIsRefused) {
    const long limit = kXmlDefaultTransformLimit;
    const std::string accepted[] = {
        xpath_transform("1") + kExcC14n,
        xpath_transform("not(self::comment())") + xpath_transform("1") + kIncC14n,
        repeated(kIncC14n, limit),
    };
    for (const std::string& transforms : accepted) {
        SCOPED_TRACE(transforms.substr(0, 200));
        const Outcome signedDoc = sign(transforms);
        ASSERT_TRUE(signedDoc.ok) << std::hex << signedDoc.error;
        const Outcome verified = xades_test::verify_document(signedDoc.text);
        EXPECT_TRUE(verified.ok) << std::hex << verified.error;
    }

    const std::string tooMany = repeated(kIncC14n, limit + 1);
    xades_test::trace_on();
    const Outcome refused = sign(tooMany);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, kQuota) << std::hex << refused.error;
    EXPECT_TRUE(refused.text.empty());
    EXPECT_TRUE(xades_test::contains(xades_test::trace(), "name 17 transforms"))
        << xades_test::trace();

    ASSERT_EQ(support_registry_set_long(kLimitPath, limit + 1), 0);
    const Outcome signedOver = sign(tooMany);
    ASSERT_TRUE(signedOver.ok) << std::hex << signedOver.error;
    EXPECT_TRUE(xades_test::verify_document(signedOver.text).ok);
    support_registry_delete_value(kLimitPath);
    DWORD status = 0;
    const Outcome verified = xades_test::verify_document(signedOver.text, &status);
    EXPECT_FALSE(verified.ok);
    EXPECT_EQ(verified.error, kQuota) << std::hex << verified.error;
    EXPECT_EQ(status, 8u);

    // A lower limit refuses the usual three transforms; out of range means the default.
    const Outcome three = sign(accepted[1]);
    ASSERT_TRUE(three.ok);
    ASSERT_EQ(support_registry_set_long(kLimitPath, 2), 0);
    EXPECT_EQ(xades_test::verify_document(three.text).error, kQuota);
    ASSERT_EQ(support_registry_set_long(kLimitPath, 0), 0);
    EXPECT_TRUE(xades_test::verify_document(three.text).ok);
}

}  // namespace
