/*
 * Builds the EncryptedData template of a document and drives xmlsec to encrypt the root element
 * into it, or to decrypt an EncryptedData element found in a document. CreateEncDataTemplate must
 * precede AddRecipientTemplate, which hangs one EncryptedKey per call under the template's
 * KeyInfo. On the context side, Create makes the keys manager, AddRecipientKey and AddKeysStores
 * fill it, and Encrypt or Decrypt run on one xmlsec context made at first use and then kept. That
 * context is narrowed to chosen transforms and key data before it meets a document.
 */
#include "xades/xml/xml_encctx.h"

#include <xmlsec/keyinfo.h>
#include <xmlsec/templates.h>
#include <xmlsec/transforms.h>
#include <xmlsec/xmltree.h>

#include <cstring>

#include "common/oids.h"
#include "trovane_xmlsec_mscrypto.h"
#include "win32/last_error.h"
#include "xades/xml/xml_libs.h"
#include "xades/xml/xml_transforms.h"
#include "xades/xml/xml_xpath_filter.h"

namespace {

const xmlChar kEncNs[] = "http://www.w3.org/2001/04/xmlenc#";
// Goes into the template's Type attribute. It makes xmlsec encrypt the root with its own tags and
// later swap the whole element, not just its content.
const xmlChar kEncElementType[] = "http://www.w3.org/2001/04/xmlenc#Element";

const HRESULT kInvalidState = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

// Chooses the key transport by the OID of the recipient's public key. A null or unlisted OID gives
// xmlSecTransformIdUnknown, which AddRecipientTemplate turns into CRYPT_E_UNKNOWN_ALGO.
xmlSecTransformId TransportOf(const char* keyAlgOid) {
    if (keyAlgOid == nullptr) {
        return xmlSecTransformIdUnknown;
    }
    if (strcmp(keyAlgOid, kOidGostR3410_2012_256) == 0) {
        return xmlSecMSCryptoTransformGostTransport2012_256GetKlass();
    }
    if (strcmp(keyAlgOid, kOidGostR3410_2012_512) == 0) {
        return xmlSecMSCryptoTransformGostTransport2012_512GetKlass();
    }
    // These three OIDs share one transport, while each 2012 key size has its own.
    if (strcmp(keyAlgOid, kOidGostR3410_2001) == 0 ||
        strcmp(keyAlgOid, kOidGostR3410_2001Dh) == 0 ||
        strcmp(keyAlgOid, kOidGostR3410_2001Esdh) == 0) {
        return xmlSecMSCryptoTransformGostTransport2001GetKlass();
    }
    return xmlSecTransformIdUnknown;
}

// Allows an empty URI or a fragment such as "#id"; xmlsec refuses a reference of another kind.
const int kLocalUris = xmlSecTransformUriTypeEmpty | xmlSecTransformUriTypeSameDocument;

// Key information a document may carry: names, certificates and encrypted keys; no key values
// and no retrieval out of the document.
int RestrictKeyInfo(xmlSecKeyInfoCtxPtr keyInfo) {
    if (RestrictXmlTransformCtx(&keyInfo->retrievalMethodCtx, kXmlDocumentTransforms) < 0) {
        return -1;
    }
    // xmlsec reads an empty list as "everything enabled", so the list restricts only once an entry
    // is in it. A failed add must therefore fail the whole setup.
    xmlSecPtrListEmpty(&keyInfo->enabledKeyData);
    if (xmlSecPtrListAdd(&keyInfo->enabledKeyData, (void*)xmlSecKeyDataNameId) < 0 ||
        xmlSecPtrListAdd(&keyInfo->enabledKeyData, (void*)xmlSecKeyDataEncryptedKeyId) < 0 ||
        xmlSecPtrListAdd(&keyInfo->enabledKeyData, (void*)xmlSecMSCryptoKeyDataX509GetKlass()) <
            0) {
        return -1;
    }
    return 0;
}

// The context of the document's EncryptedKey elements, made ahead so that it accepts only the
// GOST key transports and stays inside the document.
int RestrictEncryptedKeys(xmlSecEncCtxPtr ctx) {
    xmlSecKeyInfoCtxPtr keyInfo = &ctx->keyInfoReadCtx;
    // xmlsec would make this nested context itself on meeting the first EncryptedKey, with its
    // default settings. Once it exists xmlsec reuses it, and the restrictions below survive its
    // resets.
    if (keyInfo->encCtx == nullptr && xmlSecKeyInfoCtxCreateEncCtx(keyInfo) < 0) {
        return -1;
    }
    xmlSecEncCtxPtr keyCtx = keyInfo->encCtx;
    keyCtx->transformCtx.enabledUris = kLocalUris;
    // A CipherReference of an EncryptedKey names no transform, but its node set still meets the
    // transport through the canonicalisation the library puts in.
    keyCtx->transformCtx.preExecCallback = PrepareXmlChain;
    // As with key data, an empty transform list would enable every registered transform, so a
    // failed add is an error here too.
    xmlSecPtrListEmpty(&keyCtx->transformCtx.enabledTransforms);
    xmlSecTransformId transports[] = {xmlSecMSCryptoTransformGostTransport2001GetKlass(),
                                      xmlSecMSCryptoTransformGostTransport2012_256GetKlass(),
                                      xmlSecMSCryptoTransformGostTransport2012_512GetKlass()};
    for (xmlSecTransformId id : transports) {
        if (xmlSecPtrListAdd(&keyCtx->transformCtx.enabledTransforms, (void*)id) < 0) {
            return -1;
        }
    }
    // An EncryptedKey has a KeyInfo of its own, read through this inner context, so it needs the
    // same restriction as the outer one.
    if (RestrictKeyInfo(&keyCtx->keyInfoReadCtx) < 0) {
        return -1;
    }
    // Set here because Decrypt sets the flag only on the outer context's key information.
    keyCtx->keyInfoReadCtx.flags = XMLSEC_KEYINFO_FLAGS_X509DATA_DONT_VERIFY_CERTS;
    return 0;
}

}  // namespace

HRESULT CEncXmlDoc::CreateEncDataTemplate(const char* /*algOid*/) {
    // GOST 28147-89 is the only content-encryption algorithm; the key generation refused others.
    xmlDocPtr doc = GetHandle();
    // The node is made for this document but not linked into its tree, so the root stays in place
    // until Encrypt swaps the two. If a later step here fails, the node is left to the destructor.
    m_pEncDataNode = doc == nullptr ? nullptr
                                    : xmlSecTmplEncDataCreate(
                                          doc, xmlSecMSCryptoTransformGost28147TRVXMLSecGetKlass(),
                                          nullptr, kEncElementType, nullptr, nullptr);
    if (m_pEncDataNode == nullptr) {
        XTRACE("Add EncryptedData node template failed.\n");
        return XML_E_MISSING;
    }
    // The empty CipherValue is the place where xmlsec writes the encrypted bytes.
    if (xmlSecTmplEncDataEnsureCipherValue(m_pEncDataNode) == nullptr) {
        XTRACE("Ensure CipherValue node template failed.\n");
        return XML_E_MISSING;
    }
    m_pKeyInfoNode = xmlSecTmplEncDataEnsureKeyInfo(m_pEncDataNode, nullptr);
    if (m_pKeyInfoNode == nullptr) {
        XTRACE("Ensure KeyInfo node template failed.\n");
        return XML_E_MISSING;
    }
    return S_OK;
}

// After a successful Encrypt the template has the document as its parent and is freed with the
// tree; freeing it here as well would be a double free.
CEncXmlDoc::~CEncXmlDoc() {
    // A template that never replaced the root element belongs to no tree.
    if (m_pEncDataNode != nullptr && m_pEncDataNode->parent == nullptr) {
        xmlFreeNode(m_pEncDataNode);
    }
}

// Adds an EncryptedKey holding an empty CipherValue and a KeyInfo with the KeyName and an empty
// X509Certificate. The OID is checked before any node is added, so an unsupported algorithm leaves
// the template as it was.
HRESULT CEncXmlDoc::AddRecipientTemplate(const char* keyAlgOid, const char* keyName) {
    if (m_pEncDataNode == nullptr || m_pKeyInfoNode == nullptr) {
        XTRACE("Document template not initialized. You should to initialize it first.\n");
        return XML_E_MISSING;
    }
    xmlSecTransformId transport = TransportOf(keyAlgOid);
    if (transport == xmlSecTransformIdUnknown) {
        XTRACE("Unsupported public key algorithm used.\n");
        return CRYPT_E_UNKNOWN_ALGO;
    }
    xmlNodePtr encKey =
        xmlSecTmplKeyInfoAddEncryptedKey(m_pKeyInfoNode, transport, nullptr, nullptr, nullptr);
    if (encKey == nullptr) {
        XTRACE("Add EncryptedKey node template failed.\n");
        return XML_E_MISSING;
    }
    if (xmlSecTmplEncDataEnsureCipherValue(encKey) == nullptr) {
        XTRACE("Ensure CipherValue node template for EncryptedKey node failed.\n");
        return XML_E_MISSING;
    }
    xmlNodePtr keyInfo = xmlSecTmplEncDataEnsureKeyInfo(encKey, nullptr);
    if (keyInfo == nullptr) {
        XTRACE("Add KeyInfo node template for EncryptedKey node failed.\n");
        return XML_E_MISSING;
    }
    // While encrypting, xmlsec looks up the recipient's key in the keys manager by this name, so
    // it has to match the name of a key added there.
    if (xmlSecTmplKeyInfoAddKeyName(keyInfo, reinterpret_cast<const xmlChar*>(keyName)) ==
        nullptr) {
        XTRACE("Add KeyName node failed.\n");
        return XML_E_MISSING;
    }
    xmlNodePtr x509 = xmlSecTmplKeyInfoAddX509Data(keyInfo);
    if (x509 == nullptr) {
        XTRACE("Add X509Data node failed.\n");
        return XML_E_MISSING;
    }
    // Left empty on purpose: xmlsec fills it with the certificate attached to the recipient's key
    // when it writes the KeyInfo.
    if (xmlSecTmplX509DataAddCertificate(x509) == nullptr) {
        XTRACE("Add X509Certificate node failed.\n");
        return XML_E_MISSING;
    }
    return S_OK;
}

// The context only refers to the manager, so each is released separately. Destroying the context
// also destroys the session key that Encrypt left in it.
CEncXmlCtx::~CEncXmlCtx() {
    if (m_pKeysMngr != nullptr) {
        xmlSecKeysMngrDestroy(m_pKeysMngr);
    }
    if (m_pEncCtx != nullptr) {
        xmlSecEncCtxDestroy(m_pEncCtx);
    }
}

// Starts over with a new manager; keys and stores added earlier go with the old one. Call it
// before the first Encrypt or Decrypt, because EnsureContext gives the manager's pointer to the
// context once and then keeps that context.
HRESULT CEncXmlCtx::Create() {
    if (m_pKeysMngr != nullptr) {
        xmlSecKeysMngrDestroy(m_pKeysMngr);
    }
    m_pKeysMngr = xmlSecKeysMngrCreate();
    if (m_pKeysMngr == nullptr) {
        XTRACE("xmlSecKeysMngrCreate() failed.\n");
        return XML_E_MISSING;
    }
    if (xmlSecMSCryptoAppDefaultKeysMngrInit(m_pKeysMngr) < 0) {
        XTRACE("xmlSecCryptoAppDefaultKeysMngrInit() failed.\n");
        return XML_E_MISSING;
    }
    return S_OK;
}

HRESULT CEncXmlCtx::AddRecipientKey(CXMLSecKeyPtrEx& key) {
    if (m_pKeysMngr == nullptr) {
        return kInvalidState;
    }
    // The manager gets a duplicate, so the caller keeps its own key. Adoption passes ownership
    // only on success, hence the destroy on failure.
    xmlSecKeyPtr copy = key.Duplicate();
    if (copy == nullptr || xmlSecMSCryptoAppDefaultKeysMngrAdoptKey(m_pKeysMngr, copy) < 0) {
        if (copy != nullptr) {
            xmlSecKeyDestroy(copy);
        }
        XTRACE("Error: failed to add key to keys manager.\n");
        return XML_E_MISSING;
    }
    return S_OK;
}

HRESULT CEncXmlCtx::AddKeysStores(unsigned int count, void** stores) {
    if (m_pKeysMngr == nullptr) {
        return kInvalidState;
    }
    if (count > 0 && stores == nullptr) {
        return E_INVALIDARG;
    }
    xmlSecKeyDataStorePtr x509 = xmlSecKeyDataStoreCreate(xmlSecMSCryptoX509StoreGetKlass());
    if (x509 == nullptr) {
        XTRACE("Error: failed to create x509 keys store.\n");
        return XML_E_MISSING;
    }
    // A null or refused store is traced and skipped without changing the result: of three stores
    // with the second null, the first and third are still adopted and S_OK can follow.
    for (unsigned int i = 0; i < count; ++i) {
        if (stores[i] == nullptr ||
            xmlSecMSCryptoX509StoreAdoptKeyStore(x509, static_cast<HCERTSTORE>(stores[i])) < 0) {
            XTRACE("Error: failed to adopt keys store rghCertStore[%d].\n", static_cast<int>(i));
        }
    }
    // From success on the manager owns x509, so the later failure path must not destroy it. xmlsec
    // keeps one data store per class, so a second call replaces the stores of the first.
    if (xmlSecKeysMngrAdoptDataStore(m_pKeysMngr, x509) < 0) {
        XTRACE("Error: failed to add keys store to keys manager.\n");
        xmlSecKeyDataStoreDestroy(x509);
        return XML_E_MISSING;
    }
    if (xmlSecMSCryptoKeysMngrInit(m_pKeysMngr) < 0) {
        XTRACE("Error: failed to initialize crypto data in keys manager.\n");
        return XML_E_MISSING;
    }
    // The callback through which xmlsec turns a KeyInfo element into a key.
    m_pKeysMngr->getKey = xmlSecKeysMngrGetKey;
    return S_OK;
}

HRESULT CEncXmlCtx::EnsureContext(const char* failureLine) {
    if (m_pEncCtx != nullptr) {
        return S_OK;
    }
    m_pEncCtx = xmlSecEncCtxCreate(m_pKeysMngr);
    if (m_pEncCtx == nullptr) {
        XTRACE("%s", failureLine);
        return XML_E_MISSING;
    }
    // The EncryptedData's method and a CipherReference's Transforms: the content ciphers and the
    // document transforms, never XSLT.
    if (RestrictXmlTransformCtx(&m_pEncCtx->transformCtx,
                                kXmlContentCiphers | kXmlDocumentTransforms) < 0 ||
        RestrictKeyInfo(&m_pEncCtx->keyInfoReadCtx) < 0 || RestrictEncryptedKeys(m_pEncCtx) < 0) {
        // A context whose restrictions are incomplete must not stay in the member, or the next
        // call would return it as ready.
        xmlSecEncCtxDestroy(m_pEncCtx);
        m_pEncCtx = nullptr;
        XTRACE("%s", failureLine);
        return XML_E_MISSING;
    }
    return S_OK;
}

// Encrypts the root with the session key, and xmlsec wraps that key for each EncryptedKey in the
// template. On success the template has taken the root's place in the tree.
HRESULT CEncXmlCtx::Encrypt(CEncXmlDoc& doc, CXMLSecKeyPtrEx& sessionKey) {
    if (m_pKeysMngr == nullptr) {
        return kInvalidState;
    }
    xmlNodePtr tmpl = doc.GetEncryptedDataNodePtr();
    xmlNodePtr root = doc.GetRootElement();
    if (tmpl == nullptr || root == nullptr || sessionKey.IsEmpty()) {
        XTRACE("Error: encryption failed.\n");
        return XML_E_MISSING;
    }
    HRESULT hr = EnsureContext("Error: failed to create xmlSec encryption context.\n");
    if (FAILED(hr)) {
        return hr;
    }
    // Releases the key left by an earlier run, which the next assignment would otherwise lose.
    if (m_pEncCtx->encKey != nullptr) {
        xmlSecKeyDestroy(m_pEncCtx->encKey);
    }
    // The context owns the key from here on, even if the encryption fails.
    m_pEncCtx->encKey = sessionKey.Detach();
    if (xmlSecEncCtxXmlEncrypt(m_pEncCtx, tmpl, root) < 0) {
        XTRACE("Error: encryption failed.\n");
        return XML_E_MISSING;
    }
    // Hands the key back without ownership: it lives only until the context is destroyed or the
    // next Encrypt replaces it.
    sessionKey.AttachWeak(m_pEncCtx->encKey);
    return S_OK;
}

HRESULT CEncXmlCtx::Decrypt(CEncXmlDoc& doc) {
    HRESULT hr = EnsureContext("Error: failed to create xmlSec decryption context.\n");
    if (FAILED(hr)) {
        return hr;
    }
    // Certificates met in X509Data only select the caller's own private key: no chain is built.
    m_pEncCtx->keyInfoReadCtx.flags = XMLSEC_KEYINFO_FLAGS_X509DATA_DONT_VERIFY_CERTS;
    m_pEncCtx->keyInfoWriteCtx.flags = XMLSEC_KEYINFO_FLAGS_X509DATA_DONT_VERIFY_CERTS;
    xmlNodePtr root = doc.GetRootElement();
    // The search includes the root itself and stops at the first match in document order; only
    // that element is decrypted.
    xmlNodePtr node =
        root == nullptr ? nullptr : xmlSecFindNode(root, BAD_CAST "EncryptedData", kEncNs);
    if (node == nullptr) {
        XTRACE("Error: failed to find EncryptedData node.\n");
        return XML_E_MISSING;
    }
    // Both guards must exist before the decryption starts and be asked before they go out of
    // scope.
    CXPathBudget budget(doc.GetHandle());
    CXmlTransformLimitScope transformLimit;
    const int rc = xmlSecEncCtxDecrypt(m_pEncCtx, node);
    // The limits and the Base64 refusal are tested before rc, so each reports its own code instead
    // of the general XML_E_MISSING.
    if (budget.Exceeded()) {
        XTRACE("Error: the document's XPath expressions went over their limits (%lu operations)\n",
               budget.Spent());
        return XML_E_XPATH_LIMIT;
    }
    if (transformLimit.Exceeded()) {
        return XML_E_TRANSFORM_LIMIT;
    }
    if (XmlBase64Refused(&m_pEncCtx->transformCtx)) {
        XTRACE(
            "Error: a cipher reference's Base64 transform was given text that is not "
            "Base64.\n");
        return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    }
    if (rc < 0 || m_pEncCtx->result == nullptr) {
        XTRACE("Error: decryption failed.\n");
        return XML_E_MISSING;
    }
    return S_OK;
}

// Makes the name from the certificate's SHA-1 thumbprint in hexadecimal: 20 bytes give 40
// characters. On failure name is unchanged.
HRESULT CEncXmlCtx::RecipientKeyName(PCCERT_CONTEXT certificate, ATL::CStringA& name) {
    if (certificate == nullptr) {
        return E_INVALIDARG;
    }
    BYTE thumbprint[20];
    DWORD size = sizeof thumbprint;
    if (!CertGetCertificateContextProperty(certificate, CERT_SHA1_HASH_PROP_ID, thumbprint,
                                           &size)) {
        return trv::hresult_of_last_error();
    }
    ATL::CStringA text;
    HRESULT hr = ATL2::FillSizeThenData(text, [&](BYTE* out, DWORD* n) {
        return CryptBinaryToStringA(thumbprint, size, CRYPT_STRING_HEX | CRYPT_STRING_NOCRLF,
                                    reinterpret_cast<LPSTR>(out), n);
    });
    if (FAILED(hr)) {
        return hr;
    }
    // The platform's hex form separates bytes with spaces, so "ab cd" becomes "abcd". Zero
    // characters are dropped too, which keeps a counted terminator out of the name.
    ATL::CStringA compact;
    for (int i = 0; i < text.GetLength(); ++i) {
        char c = text[i];
        if (c != '\r' && c != '\n' && c != '\t' && c != ' ' && c != 0) {
            compact += c;
        }
    }
    name = compact;
    return S_OK;
}
