// XML documents from outside through the XML backend: every Signature is verified and every
// EncryptedData decrypted with a keys manager that holds an HMAC, an AES and a Triple DES key and
// an X.509 store, so KeyInfo (KeyValue, X509Data, RetrievalMethod, EncryptedKey), the
// transforms' node readers and the ciphers all see the input. Failures are expected; crashes,
// leaks and undefined behaviour are not.
#include <libxml/parser.h>
// xmlsec.h first: the other xmlsec headers rely on its types.
// clang-format off
#include <xmlsec/xmlsec.h>
// clang-format on
#include <xmlsec/errors.h>
#include <xmlsec/keysmngr.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlenc.h>
#include <xmlsec/xmltree.h>

#include <cstdint>
#include <cstring>

#include "trovane_xmlsec_mscrypto.h"

namespace {

void quiet(const char*, int, const char*, const char*, const char*, int, const char*) {}

xmlSecKeyPtr symmetricKey(xmlSecKeyDataId id, size_t size, const char* name) {
    xmlSecKeyPtr key = xmlSecKeyCreate();
    xmlSecKeyDataPtr value = xmlSecKeyDataCreate(id);
    unsigned char bytes[32];
    for (size_t i = 0; i < sizeof(bytes); ++i) {
        bytes[i] = static_cast<unsigned char>(i * 7 + 1);
    }
    xmlSecBufferSetData(xmlSecKeyDataBinaryValueGetBuffer(value), bytes, (xmlSecSize)size);
    xmlSecKeySetValue(key, value);
    xmlSecKeySetName(key, BAD_CAST name);
    return key;
}

xmlSecKeysMngrPtr manager() {
    static xmlSecKeysMngrPtr mngr = [] {
        xmlInitParser();
        xmlSecInit();
        xmlSecMSCryptoInit();
        xmlSecErrorsSetCallback(quiet);
        xmlSecKeysMngrPtr m = xmlSecKeysMngrCreate();
        xmlSecKeyStorePtr store = xmlSecKeyStoreCreate(xmlSecSimpleKeysStoreId);
        xmlSecKeysMngrAdoptKeysStore(m, store);
        xmlSecMSCryptoKeysMngrInit(m);
        m->getKey = xmlSecKeysMngrGetKey;
        xmlSecSimpleKeysStoreAdoptKey(
            store, symmetricKey(xmlSecMSCryptoKeyDataHmacGetKlass(), 32, "hmac"));
        xmlSecSimpleKeysStoreAdoptKey(store,
                                      symmetricKey(xmlSecMSCryptoKeyDataAesGetKlass(), 16, "aes"));
        xmlSecSimpleKeysStoreAdoptKey(store,
                                      symmetricKey(xmlSecMSCryptoKeyDataDesGetKlass(), 24, "des"));
        return m;
    }();
    return mngr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    xmlSecKeysMngrPtr mngr = manager();
    xmlDocPtr doc = xmlReadMemory(reinterpret_cast<const char*>(data), (int)size, "fuzz.xml",
                                  nullptr, XML_PARSE_NONET);
    if (doc == nullptr) {
        return 0;
    }
    // The library refuses every document that declares entities before the backend sees it (an
    // unexpanded entity reference links the tree into the DTD, where a node search never ends).
    if (doc->intSubset != nullptr &&
        (doc->intSubset->entities != nullptr || doc->intSubset->pentities != nullptr)) {
        xmlFreeDoc(doc);
        return 0;
    }
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (root != nullptr) {
        xmlNodePtr sig = xmlSecFindNode(root, xmlSecNodeSignature, xmlSecDSigNs);
        if (sig != nullptr) {
            xmlSecDSigCtxPtr ctx = xmlSecDSigCtxCreate(mngr);
            // No network or file access from a document.
            ctx->keyInfoReadCtx.flags |= XMLSEC_KEYINFO_FLAGS_X509DATA_DONT_VERIFY_CERTS;
            ctx->enabledReferenceUris =
                xmlSecTransformUriTypeEmpty | xmlSecTransformUriTypeSameDocument;
            xmlSecDSigCtxVerify(ctx, sig);
            xmlSecDSigCtxDestroy(ctx);
        }
        xmlNodePtr enc = xmlSecFindNode(root, xmlSecNodeEncryptedData, xmlSecEncNs);
        if (enc != nullptr) {
            xmlSecEncCtxPtr ctx = xmlSecEncCtxCreate(mngr);
            xmlSecEncCtxDecrypt(ctx, enc);
            xmlSecEncCtxDestroy(ctx);
        }
    }
    xmlFreeDoc(doc);
    return 0;
}
