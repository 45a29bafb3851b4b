/*
 * Builds the unsigned skeleton of an XML signature inside a libxml2 document, ready for digests
 * and signature value to be filled in. Each form's Initialize has CreateNodeTemplate make a
 * detached Signature, links it into a document, then calls CompleteTemplate, which resolves the
 * digest class, adds the form's Reference through a virtual call and ends with KeyInfo. Once
 * linked, m_node is only borrowed, because the document's tree owns the element. The enveloping
 * form also carries its copied content in m_content from Initialize to AddReferenceNode. Steps run
 * in that order and stop at the first failing HRESULT.
 */
#include "xades/xml/xml_template.h"

#include <xmlsec/templates.h>
#include <xmlsec/xmltree.h>

#include <cctype>
#include <cstring>
#include <string>

#include "atl/atlexcept.h"
#include "common/codes.h"
#include "trovane_xmlsec_mscrypto.h"
#include "util/blob.h"
#include "xades/xml/xml_libs.h"

namespace {

const HRESULT kGuidFailure = Trovane::kHrNoIdentifier;

const char kGostR3411_94Urn[] = "urn:ietf:params:xml:ns:trvxmlsec:algorithms:gostr3411";
const char kGostR3411_94Uri[] = "http://www.w3.org/2001/04/xmldsig-more#gostr3411";
const char kGostR3411_256Urn[] = "urn:ietf:params:xml:ns:trvxmlsec:algorithms:gostr34112012-256";
const char kGostR3411_512Urn[] = "urn:ietf:params:xml:ns:trvxmlsec:algorithms:gostr34112012-512";

const char kGost2001Urn[] = "urn:ietf:params:xml:ns:trvxmlsec:algorithms:gostr34102001-gostr3411";
const char kGost2001Uri[] = "http://www.w3.org/2001/04/xmldsig-more#gostr34102001-gostr3411";
const char kGost2012_256Urn[] =
    "urn:ietf:params:xml:ns:trvxmlsec:algorithms:gostr34102012-gostr34112012-256";
const char kGost2012_512Urn[] =
    "urn:ietf:params:xml:ns:trvxmlsec:algorithms:gostr34102012-gostr34112012-512";

// Pairs an algorithm identifier with the function that returns its xmlsec class. The function is
// stored rather than its result, so a class is requested only when a lookup matches.
struct MethodClass {
    const char* uri;
    xmlSecTransformId (*klass)(void);
};

// The two GOST R 34.11-94 names lead to different classes, so they are not interchangeable
// aliases: the spelling the caller passes decides which implementation goes into the template.
const MethodClass kDigests[] = {
    {kGostR3411_94Urn, xmlSecMSCryptoTransformGostR3411_94TRVXMLSecGetKlass},
    {kGostR3411_94Uri, xmlSecMSCryptoTransformGostR3411_94GetKlass},
    {kGostR3411_256Urn, xmlSecMSCryptoTransformGostR3411_2012_256TRVXMLSecGetKlass},
    {kGostR3411_512Urn, xmlSecMSCryptoTransformGostR3411_2012_512TRVXMLSecGetKlass},
    // SHA-2 for RSA signers that name their methods.
    {"http://www.w3.org/2001/04/xmlenc#sha256", xmlSecMSCryptoTransformSha256GetKlass},
    {"http://www.w3.org/2001/04/xmldsig-more#sha384", xmlSecMSCryptoTransformSha384GetKlass},
    {"http://www.w3.org/2001/04/xmlenc#sha512", xmlSecMSCryptoTransformSha512GetKlass},
};

// Looked up separately from kDigests: this choice sets the SignedInfo signature method, while the
// Reference's digest comes from its own URI.
const MethodClass kSignatures[] = {
    {kGost2001Urn, xmlSecMSCryptoTransformGost2001GostR3411_94TRVXMLSecGetKlass},
    {kGost2001Uri, xmlSecMSCryptoTransformGost2001GostR3411_94GetKlass},
    {kGost2012_256Urn, xmlSecMSCryptoTransformGost2012GostR3411_256TRVXMLSecGetKlass},
    {kGost2012_512Urn, xmlSecMSCryptoTransformGost2012GostR3411_512TRVXMLSecGetKlass},
    {"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256", xmlSecMSCryptoTransformRsaSha256GetKlass},
    {"http://www.w3.org/2001/04/xmldsig-more#rsa-sha384", xmlSecMSCryptoTransformRsaSha384GetKlass},
    {"http://www.w3.org/2001/04/xmldsig-more#rsa-sha512", xmlSecMSCryptoTransformRsaSha512GetKlass},
};

// Sixteen bytes of the platform's generator; identifiers made within one second never repeat.
bool RandomBytes(unsigned char* out, DWORD size) {
    HCRYPTPROV prov = 0;
    // CRYPT_VERIFYCONTEXT asks for a temporary context without a stored key container, which is
    // enough for drawing random bytes.
    if (!CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) {
        return false;
    }
    // The result is kept until the context has been released, so the handle is freed whether or
    // not the generator succeeded.
    BOOL ok = CryptGenRandom(prov, size, out);
    CryptReleaseContext(prov, 0);
    return ok != FALSE;
}

// Null and empty text both count as blank, since the loop body never runs for them.
bool IsBlankText(const xmlChar* text) {
    for (const xmlChar* p = text; p != nullptr && *p != 0; ++p) {
        if (*p != ' ' && *p != '\r' && *p != '\n') {
            return false;
        }
    }
    return true;
}

}  // namespace

bool GenerateGUID(const char* prefix, ATL::CStringA& out) {
    unsigned char bytes[16];
    if (!RandomBytes(bytes, sizeof bytes)) {
        return false;
    }
    std::string hex = Trovane::CBlob(bytes, sizeof bytes).writeToHexString(0);
    for (char& c : hex) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    // Positions refer to the undivided 32 digits and are taken from the right, so an insertion
    // never shifts one still to come. The hyphens end up at indexes 9, 14, 19 and 24 of a
    // 36-character string. The clamp to the string's length keeps insert() from throwing if the
    // text were shorter.
    for (size_t pos : {21u, 17u, 13u, 9u}) {
        hex.insert(pos < hex.size() ? pos : hex.size(), 1, '-');
    }
    // A prefix that starts with a letter matters: an XML ID may not begin with a digit, and the
    // random part often does.
    out += prefix;
    out += "-";
    out += hex.c_str();
    return true;
}

HRESULT ParseDigestMethod(const ATL::CStringA& uri, const xmlSecTransformKlass*& transform) {
    for (const MethodClass& m : kDigests) {
        if (strcmp(uri.GetString(), m.uri) == 0) {
            transform = m.klass();
            return S_OK;
        }
    }
    return CRYPT_E_NOT_FOUND;
}

xmlSecTransformId SignatureMethodTransform(const ATL::CStringA& uri) {
    for (const MethodClass& m : kSignatures) {
        if (strcmp(uri.GetString(), m.uri) == 0) {
            return m.klass();
        }
    }
    return xmlSecTransformIdUnknown;
}

// Reports by exception because a constructor has no HRESULT to return. A wrapped node gets no
// signature class: m_signatureMethod stays null, as only CreateNodeTemplate sets it.
CXMLSignatureNodePtrEx::CXMLSignatureNodePtrEx(xmlNodePtr node) {
    if (node == nullptr || node->type != XML_ELEMENT_NODE) {
        XTRACE_AS("CXMLSignatureNodePtrEx", "Error: Selected node is not xml_element node.\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    if (!xmlStrEqual(node->name, BAD_CAST "Signature")) {
        XTRACE_AS("CXMLSignatureNodePtrEx", "Error: Selected node is not <Signature> node: %s\n",
                  reinterpret_cast<const char*>(node->name));
        ATL::AtlThrow(E_INVALIDARG);
    }
    m_node = node;
}

HRESULT CXMLSignatureNodePtrEx::CreateNodeTemplate(CXMLDocPtrEx& document,
                                                   const ATL::CStringA& signatureMethod) {
    ATL::CStringA id;
    if (!GenerateGUID("Signature1", id)) {
        XTRACE("Error: CreateNodeTemplate() GenerateGUID() can't create signature uid.\n");
        return kGuidFailure;
    }
    // Resolved before any node exists, so an unsupported method leaves nothing to free.
    xmlSecTransformId method = SignatureMethodTransform(signatureMethod);
    if (method == xmlSecTransformIdUnknown) {
        return CRYPT_E_NOT_FOUND;
    }
    xmlNodePtr node = xmlSecTmplSignatureCreate(
        document.GetHandle(), xmlSecTransformExclC14NGetKlass(), method, BAD_CAST id.GetString());
    if (node == nullptr) {
        return XML_E_MISSING;
    }
    // Both members change only after every step has succeeded. The new element has no parent yet
    // and this class's destructor does not free it, so the caller must link it into a tree or free
    // it.
    m_node = node;
    m_signatureMethod = method;
    return S_OK;
}

HRESULT CXMLSignatureNodePtrEx::CompleteTemplate(const ATL::CStringA& digestMethod,
                                                 const xmlSecTransformKlass*& digest) {
    // Must come first, because the Reference added next needs the digest class for its
    // DigestMethod.
    HRESULT hr = ParseDigestMethod(digestMethod, digest);
    if (FAILED(hr)) {
        return hr;
    }
    hr = AddReferenceNode(digest);
    if (FAILED(hr)) {
        return hr;
    }
    hr = AddKeyInfoNode();
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CXMLSignatureNodePtrEx::AddReferenceNode(const xmlSecTransformKlass*& /*digest*/) {
    return S_OK;
}

HRESULT CXMLSignatureNodePtrEx::AddKeyInfoNode() {
    xmlNodePtr keyInfo =
        m_node == nullptr ? nullptr : xmlSecTmplSignatureEnsureKeyInfo(m_node, nullptr);
    if (keyInfo == nullptr) {
        XTRACE("Failed to add KeyInfo node\n");
        return XML_E_MISSING;
    }
    // Existing key information is left as it is. Comments, processing instructions and blank text
    // do not count as content, so a KeyInfo holding just a line break still gets its X509Data.
    for (xmlNodePtr child = keyInfo->children; child != nullptr; child = child->next) {
        if (child->type == XML_ELEMENT_NODE) {
            return S_OK;
        }
        if (child->type == XML_TEXT_NODE && !IsBlankText(child->content)) {
            return S_OK;
        }
    }
    if (xmlSecTmplKeyInfoAddX509Data(keyInfo) == nullptr) {
        XTRACE("Failed to add X509Data node\n");
        return XML_E_MISSING;
    }
    return S_OK;
}

HRESULT CXMLEnvelopedSignaturePtr::Initialize(CXMLDocPtrEx& document,
                                              const ATL::CStringA& signatureMethod,
                                              const ATL::CStringA& digestMethod,
                                              const xmlSecTransformKlass*& digest) {
    HRESULT hr = CreateNodeTemplate(document, signatureMethod);
    if (FAILED(hr)) {
        return hr;
    }
    xmlNodePtr root = document.GetRootElement();
    // A successful xmlAddChild hands the Signature to the document. On failure, or when there is
    // no root, no tree owns it, so it is freed here and the pointer cleared to keep GetHandle from
    // returning a dead node.
    if (root == nullptr || xmlAddChild(root, m_node) == nullptr) {
        XTRACE("Error: failed to add signature node to document\n");
        xmlFreeNode(m_node);
        m_node = nullptr;
        return XML_E_MISSING;
    }
    return CompleteTemplate(digestMethod, digest);
}

HRESULT CXMLEnvelopedSignaturePtr::AddReferenceNode(const xmlSecTransformKlass*& digest) {
    xmlNodePtr ref = xmlSecTmplSignatureAddReference(m_node, digest, nullptr, BAD_CAST "", nullptr);
    if (ref == nullptr) {
        XTRACE("Error: failed to add reference to signature template\n");
        return XML_E_MISSING;
    }
    // The order of the two transforms matters: the enveloped transform removes the Signature from
    // a node set, whereas canonicalisation turns nodes into octets. ShortcutEnvelopedReference
    // also recognises just this sequence, enveloped then one canonicalisation then the digest.
    if (xmlSecTmplReferenceAddTransform(ref, xmlSecTransformEnvelopedGetKlass()) == nullptr) {
        XTRACE("Error: failed to add enveloped transform to reference\n");
        return XML_E_MISSING;
    }
    if (xmlSecTmplReferenceAddTransform(ref, xmlSecTransformExclC14NGetKlass()) == nullptr) {
        XTRACE("Error: failed to add c14n transform to reference\n");
        return XML_E_MISSING;
    }
    return S_OK;
}

HRESULT CXMLEnvelopingSignaturePtr::Initialize(CXMLDocPtrEx& newDocument,
                                               CXMLDocPtrEx& sourceDocument,
                                               const ATL::CStringA& signatureMethod,
                                               const ATL::CStringA& digestMethod,
                                               const xmlSecTransformKlass*& digest) {
    HRESULT hr = CreateNodeTemplate(newDocument, signatureMethod);
    if (FAILED(hr)) {
        return hr;
    }
    // xmlDocSetRootElement unlinks a former root and returns it without freeing it, so it becomes
    // this method's to release. From here on the new document owns m_node, and later failures need
    // not free it.
    xmlNodePtr previous = xmlDocSetRootElement(newDocument.GetHandle(), m_node);
    if (previous != nullptr) {
        xmlFreeNode(previous);
    }
    // The root element, not the first child node: a document may begin with a comment, a
    // processing instruction or a DOCTYPE.
    xmlNodePtr sourceRoot = sourceDocument.GetRootElement();
    if (sourceRoot != nullptr && sourceRoot->ns == nullptr) {
        // An empty default-namespace declaration keeps the copied content out of the signature's
        // namespace once it is read back.
        xmlSetProp(sourceRoot, BAD_CAST "xmlns", BAD_CAST "");
        // xmlSetProp stored the declaration as an ordinary attribute. Writing the document out and
        // parsing it again turns it into a real namespace declaration. This changes the caller's
        // source document.
        ATL::CStringA text;
        hr = sourceDocument.Export(text);
        if (FAILED(hr)) {
            return hr;
        }
        hr = sourceDocument.Import(text);
        if (FAILED(hr)) {
            return hr;
        }
        // Fetched again because the pointer taken before Import belongs to the earlier tree.
        sourceRoot = sourceDocument.GetRootElement();
    }
    // A deep copy (last argument 1) made for the new document, so the source keeps its own root.
    // It has no parent until AddReferenceNode places it. A source without a root ends in the error
    // below.
    m_content =
        sourceRoot == nullptr ? nullptr : xmlDocCopyNode(sourceRoot, newDocument.GetHandle(), 1);
    if (m_content == nullptr) {
        XTRACE("Error: failed to copy initial document\n");
        return XML_E_MISSING;
    }
    return CompleteTemplate(digestMethod, digest);
}

// Reads m_content even after it was linked, so the new document must outlive this object.
CXMLEnvelopingSignaturePtr::~CXMLEnvelopingSignaturePtr() {
    // A copy that never reached its Object belongs to no tree.
    if (m_content != nullptr && m_content->parent == nullptr) {
        xmlFreeNode(m_content);
    }
}

// Needs m_content to be set already, which Initialize does before it calls CompleteTemplate.
HRESULT CXMLEnvelopingSignaturePtr::AddReferenceNode(const xmlSecTransformKlass*& digest) {
    ATL::CStringA objectId;
    if (!GenerateGUID("Object1", objectId)) {
        XTRACE("Error: AddReferenceNode() GenerateGUID() can't create object uid.\n");
        return kGuidFailure;
    }
    // The same generated string serves as the Object's Id and, after "#", as the Reference's URI:
    // Id "Object1-x" is named by "#Object1-x". If they differed, the Reference would not resolve.
    ATL::CStringA uri("#");
    uri += objectId;
    xmlNodePtr ref =
        xmlSecTmplSignatureAddReference(m_node, digest, nullptr, BAD_CAST uri.GetString(), nullptr);
    if (ref == nullptr) {
        XTRACE("Error: failed to add reference to signature template\n");
        return XML_E_MISSING;
    }
    xmlNodePtr object =
        xmlSecTmplSignatureAddObject(m_node, BAD_CAST objectId.GetString(), nullptr, nullptr);
    if (object == nullptr) {
        XTRACE("Error: failed to add reference to signature template\n");
        return XML_E_MISSING;
    }
    // Gives the copy a parent and passes ownership to the tree, which is what the destructor tests
    // before freeing.
    if (xmlAddChild(object, m_content) == nullptr) {
        XTRACE("Error: failed to add content to object\n");
        return XML_E_MISSING;
    }
    // No enveloped transform is needed here, since the referenced Object does not contain the
    // Signature.
    if (xmlSecTmplReferenceAddTransform(ref, xmlSecTransformExclC14NGetKlass()) == nullptr) {
        XTRACE("Error: failed to add c14n transform to reference\n");
        return XML_E_MISSING;
    }
    return S_OK;
}
