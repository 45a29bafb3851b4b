#include "xades/xml/xml_sigctx.h"

#include <libxml/valid.h>
#include <xmlsec/keyinfo.h>
#include <xmlsec/membuf.h>
#include <xmlsec/strings.h>
#include <xmlsec/transforms.h>
#include <xmlsec/xmltree.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "atl/atlexcept.h"
#include "common/oids.h"
#include "trovane_xmlsec_mscrypto.h"
#include "win32/last_error.h"
#include "xades/xml/xml_c14n.h"
#include "xades/xml/xml_libs.h"
#include "xades/xml/xml_transforms.h"
#include "xades/xml/xml_walk.h"
#include "xades/xml/xml_wssid.h"
#include "xades/xml/xml_xpath.h"
#include "xades/xml/xml_xpath_filter.h"

namespace {

// ---------------------------------------------------------------------------------------------
// What a context may do with a signed document

int PrepareSigningRun(xmlSecTransformCtxPtr ctx);
int PrepareReferenceRun(xmlSecTransformCtxPtr ctx);

// Same-document and empty URIs only, for References and for RetrievalMethod alike, and only the
// transforms the signature forms need: a Reference's Transforms and DigestMethod, SignedInfo's
// methods and a RetrievalMethod's Transforms each from their own list.
int RestrictContext(xmlSecDSigCtxPtr ctx) {
    const int local = xmlSecTransformUriTypeEmpty | xmlSecTransformUriTypeSameDocument;
    ctx->enabledReferenceUris = local;
    ctx->keyInfoReadCtx.maxRetrievalMethodLevel = 1;
    if (RestrictXmlTransformCtx(&ctx->transformCtx, kXmlSignedInfoMethods) < 0 ||
        RestrictXmlTransformCtx(&ctx->keyInfoReadCtx.retrievalMethodCtx, kXmlDocumentTransforms) <
            0 ||
        RestrictXmlTransformCtx(&ctx->keyInfoWriteCtx.retrievalMethodCtx, kXmlDocumentTransforms) <
            0) {
        return -1;
    }
    // Every run is prepared as every chain of a document is (PrepareXmlChain); a whole-document
    // Reference then takes the short way (see ShortcutEnvelopedReference); a signature in the
    // making narrows the document for the runs that canonicalise inside it (see
    // CNarrowedDocument).
    ctx->referencePreExecuteCallback = PrepareReferenceRun;
    ctx->transformCtx.preExecCallback = PrepareSigningRun;
    // The list the library copies into every Reference's context.
    if (ctx->enabledReferenceTransforms == nullptr) {
        ctx->enabledReferenceTransforms = xmlSecPtrListCreate(xmlSecTransformIdListId);
    }
    return AllowXmlTransforms(ctx->enabledReferenceTransforms,
                              kXmlDocumentTransforms | kXmlDigestMethods);
}

// The library's failure as an HRESULT from the thread's last error.
HRESULT RunFailure() {
    DWORD e = CSP_GetLastError();
    if (e == 0) {
        return XML_E_MISSING;
    }
    return HRESULT_FROM_WIN32(e);
}

// Whether a Reference of the run (of SignedInfo or of a Manifest) stopped at text that is not
// Base64 in front of its Base64 transform.
bool ReferenceBase64Refused(xmlSecDSigCtxPtr ctx) {
    for (xmlSecPtrListPtr list : {&ctx->signedInfoReferences, &ctx->manifestReferences}) {
        const xmlSecSize size = xmlSecPtrListGetSize(list);
        for (xmlSecSize i = 0; i < size; ++i) {
            auto* reference = static_cast<xmlSecDSigReferenceCtxPtr>(xmlSecPtrListGetItem(list, i));
            if (reference != nullptr && XmlBase64Refused(&reference->transformCtx)) {
                return true;
            }
        }
    }
    return false;
}

// Whether a Reference of a Manifest that SignedInfo digests failed its digest: its DigestValue is
// signed, so signed content changed (the library itself only records it). The library keeps the
// Manifests' References in the order it meets them (each Object's Manifests, each Manifest's
// References), which the walk follows; one met out of that order counts as failed. A Manifest
// nothing signs is left to the reader, as the library leaves it.
bool SignedManifestReferenceFailed(xmlSecDSigCtxPtr ctx, xmlNodePtr signature) {
    xmlSecPtrListPtr list = &ctx->manifestReferences;
    const xmlSecSize size = xmlSecPtrListGetSize(list);
    if (size == 0) {
        return false;  // no Manifest Reference was run: none failed, and nothing to walk
    }
    const std::vector<xmlNodePtr> signedManifests = ManifestsSignedBy(signature);
    if (signedManifests.empty()) {
        return false;
    }
    const std::unordered_set<xmlNodePtr> manifests(signedManifests.begin(), signedManifests.end());
    xmlSecSize at = 0;
    for (xmlNodePtr object = signature->children; object != nullptr; object = object->next) {
        if (object->type != XML_ELEMENT_NODE ||
            !xmlSecCheckNodeName(object, xmlSecNodeObject, xmlSecDSigNs)) {
            continue;
        }
        for (xmlNodePtr m = object->children; m != nullptr; m = m->next) {
            if (m->type != XML_ELEMENT_NODE ||
                !xmlSecCheckNodeName(m, xmlSecNodeManifest, xmlSecDSigNs)) {
                continue;
            }
            const bool digested = manifests.count(m) != 0;
            for (xmlNodePtr ref = m->children; ref != nullptr; ref = ref->next) {
                if (ref->type != XML_ELEMENT_NODE ||
                    !xmlSecCheckNodeName(ref, xmlSecNodeReference, xmlSecDSigNs)) {
                    continue;
                }
                auto* met =
                    at < size
                        ? static_cast<xmlSecDSigReferenceCtxPtr>(xmlSecPtrListGetItem(list, at))
                        : nullptr;
                ++at;
                if (!digested) {
                    continue;
                }
                xmlChar* uri = xmlGetProp(ref, xmlSecAttrURI);
                const bool same = met != nullptr && xmlStrEqual(met->uri, uri) == 1;
                xmlFree(uri);
                if (!same || met->status != xmlSecDSigStatusSucceeded) {
                    return true;
                }
            }
        }
    }
    return false;
}

// Whether the certificate's key is of a type the backend verifies with (RSA, DSA, GOST R 34.10);
// ECDSA and RSASSA-PSS keys, for instance, are not.
bool BackendKeyAlgorithm(const ATL2::CCertContext& certificate) {
    static const char* const kKeys[] = {
        szOID_RSA_RSA,          kOidDsa,
        kOidGostR3410_2001,     kOidGostR3410_2001Dh,
        kOidGostR3410_2012_256, kOidGostR3410_2012_512,
    };
    const char* oid = certificate->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
    for (const char* k : kKeys) {
        if (oid != nullptr && std::strcmp(oid, k) == 0) {
            return true;
        }
    }
    return false;
}

// Whether SignedInfo names a signature method or a reference digest method that no transform of
// the backend implements (ECDSA, RSASSA-PSS, SHA-3 and the like): such a signature is refused as
// unsupported, not as invalid.
bool NamesUnsupportedMethod(xmlNodePtr signature) {
    xmlNodePtr info = xmlSecFindChild(signature, xmlSecNodeSignedInfo, xmlSecDSigNs);
    if (info == nullptr) {
        return false;
    }
    auto unknown = [](xmlNodePtr method, xmlSecTransformUsage usage) {
        if (method == nullptr) {
            return false;
        }
        xmlChar* href = xmlGetProp(method, xmlSecAttrAlgorithm);
        if (href == nullptr) {
            return false;
        }
        bool missing = xmlSecTransformIdListFindByHref(xmlSecTransformIdsGet(), href, usage) ==
                       xmlSecTransformIdUnknown;
        xmlFree(href);
        return missing;
    };
    if (unknown(xmlSecFindChild(info, xmlSecNodeSignatureMethod, xmlSecDSigNs),
                xmlSecTransformUsageSignatureMethod)) {
        return true;
    }
    for (xmlNodePtr ref = xmlSecGetNextElementNode(info->children); ref != nullptr;
         ref = xmlSecGetNextElementNode(ref->next)) {
        if (xmlSecCheckNodeName(ref, xmlSecNodeReference, xmlSecDSigNs) &&
            unknown(xmlSecFindChild(ref, xmlSecNodeDigestMethod, xmlSecDSigNs),
                    xmlSecTransformUsageDigestMethod)) {
            return true;
        }
    }
    return false;
}

// Declares the single attribute of local name Id, id or ID (any namespace) of every element as an
// XML ID for one run, so that "#name" reaches elements whose identifier was never declared; a value
// declared before keeps its owner, and an element with two attributes of one of those names is
// left out. Given the values a signature resolves, only attributes carrying one of them. The
// declarations are withdrawn when the run ends (the object goes).
class CLenientIds {
public:
    CLenientIds(xmlDocPtr doc, bool on, const std::vector<std::string>* values = nullptr)
        : m_doc(doc), m_values(values) {
        if (on && (values == nullptr || !values->empty())) {
            Register();
        }
    }
    ~CLenientIds() {
        for (xmlAttrPtr attr : m_added) {
            xmlRemoveID(m_doc, attr);
        }
    }
    CLenientIds(const CLenientIds&) = delete;
    CLenientIds& operator=(const CLenientIds&) = delete;

private:
    void Register();

    xmlDocPtr m_doc;
    const std::vector<std::string>* m_values;
    std::vector<xmlAttrPtr> m_added;
};

void CLenientIds::Register() {
    xmlDocPtr doc = m_doc;
    xmlNodePtr node = xmlDocGetRootElement(doc);
    static const char* const kNames[] = {"Id", "id", "ID"};
    while (node != nullptr) {
        if (node->type == XML_ELEMENT_NODE) {
            for (const char* name : kNames) {
                xmlAttrPtr found = nullptr;
                int count = 0;
                for (xmlAttrPtr a = node->properties; a != nullptr; a = a->next) {
                    if (xmlStrEqual(a->name, BAD_CAST name)) {
                        found = a;
                        ++count;
                    }
                }
                if (count != 1) {
                    continue;
                }
                xmlChar* value = xmlNodeListGetString(doc, found->children, 1);
                const bool wanted =
                    value != nullptr && (m_values == nullptr ||
                                         std::binary_search(m_values->begin(), m_values->end(),
                                                            reinterpret_cast<const char*>(value)));
                if (wanted && *value != 0 && xmlGetID(doc, value) == nullptr &&
                    xmlAddID(nullptr, doc, value, found) != nullptr) {
                    m_added.push_back(found);
                }
                if (value != nullptr) {
                    xmlFree(value);
                }
            }
        }
        if (node->type == XML_ELEMENT_NODE && node->children != nullptr) {
            node = node->children;
            continue;
        }
        node = XmlNextAfterSubtree(node);
    }
}

// Declares as XML IDs the attributes of local name Id (any namespace) that carry a value the
// signature can resolve, the first carrier of a value keeping it, as the XML Security Library's
// xmlSecAddIDs does for every such attribute; the whole document only when the signature may
// resolve any value (see IdentifiersResolvedBy). The values, or null for any, into values.
const std::vector<std::string>* RegisterResolvedIds(xmlNodePtr signature,
                                                    std::vector<std::string>& values) {
    xmlDocPtr doc = signature->doc;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (!IdentifiersResolvedBy(signature, values)) {
        static const xmlChar* kIds[] = {BAD_CAST "Id", nullptr};
        if (root != nullptr) {
            xmlSecAddIDs(doc, root, kIds);
        }
        return nullptr;
    }
    std::vector<std::string> missing;
    for (const std::string& v : values) {
        if (xmlGetID(doc, BAD_CAST v.c_str()) == nullptr) {
            missing.push_back(v);
        }
    }
    for (xmlAttrPtr attr : FindAttributesWithValues(doc, {"Id"}, missing)) {
        xmlChar* value = xmlNodeListGetString(doc, attr->children, 1);
        if (value != nullptr && xmlGetID(doc, value) == nullptr) {
            xmlAddID(nullptr, doc, value, attr);
        }
        xmlFree(value);
    }
    return &values;
}

// A "#name" Reference is resolved through the expression xpointer(id('name')); a name holding an
// apostrophe would change that expression, so such a Reference is refused before the run.
bool HasQuotedNameReference(xmlNodePtr signature) {
    xmlNodePtr node = signature;
    while (node != nullptr) {
        if (node->type == XML_ELEMENT_NODE && xmlStrEqual(node->name, BAD_CAST "Reference") &&
            node->ns != nullptr && xmlStrEqual(node->ns->href, xmlSecDSigNs)) {
            xmlChar* uri = xmlGetProp(node, BAD_CAST "URI");
            bool quoted = uri != nullptr && uri[0] == '#' &&
                          xmlStrncmp(uri + 1, BAD_CAST "xpointer(", 9) != 0 &&
                          xmlStrncmp(uri + 1, BAD_CAST "xmlns(", 6) != 0 &&
                          xmlStrchr(uri, '\'') != nullptr;
            if (uri != nullptr) {
                xmlFree(uri);
            }
            if (quoted) {
                return true;
            }
        }
        if (node->type == XML_ELEMENT_NODE && node->children != nullptr) {
            node = node->children;
            continue;
        }
        while (node != nullptr && node != signature && node->next == nullptr) {
            node = node->parent;
        }
        if (node == nullptr || node == signature) {
            break;
        }
        node = node->next;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// The document narrowed to the Signature's ancestry while nodes inside the Signature are
// canonicalised

// libxml2's canonicaliser walks the whole document to find the nodes of a set, so SignedInfo and
// SignedProperties each cost a walk of the entire tree. Only the chain of ancestors contributes to
// their canonical form (namespaces and xml: attributes are inherited through it; everything else
// lies outside the set), so for those runs every level of the chain is cut down to the one child
// on the way to the Signature, and put back before any other run and when signing ends.
class CNarrowedDocument {
public:
    CNarrowedDocument(xmlNodePtr signature, xmlSecTransformCtxPtr signedInfo)
        : m_signature(signature), m_signedInfo(signedInfo), m_cut(signature) {}
    CNarrowedDocument(const CNarrowedDocument&) = delete;
    CNarrowedDocument& operator=(const CNarrowedDocument&) = delete;

    // Called before every run of the signature: the whole document again, then narrowed when the
    // run canonicalises nodes inside the Signature and nothing else in it reads the tree.
    void Prepare(xmlSecTransformCtxPtr ctx) noexcept {
        m_cut.Widen();
        if ((ctx == m_signedInfo || NamesNodeInside(ctx)) && CanonicalisesOnly(ctx)) {
            m_cut.Narrow();
        }
    }

private:
    // A Reference "#name" whose element lies inside the Signature.
    bool NamesNodeInside(xmlSecTransformCtxPtr ctx) const {
        if (ctx->uri != nullptr && ctx->uri[0] != 0) {
            return false;
        }
        const xmlChar* name = ctx->xptrExpr;
        if (name == nullptr) {
            return false;
        }
        if (name[0] == '#') {
            ++name;
        }
        if (name[0] == 0 || xmlStrncmp(name, BAD_CAST "xpointer(", 9) == 0 ||
            xmlStrncmp(name, BAD_CAST "xmlns(", 6) == 0) {
            return false;
        }
        xmlAttrPtr id = xmlGetID(m_signature->doc, name);
        if (id == nullptr || id->type != XML_ATTRIBUTE_NODE) {
            return false;
        }
        for (xmlNodePtr n = id->parent; n != nullptr; n = n->parent) {
            if (n == m_signature) {
                return true;
            }
        }
        return false;
    }

    // Canonicalisation, the id() pointer of a "#name", digest, signature, Base64 and the result's
    // buffer: nothing that evaluates an expression over the document or removes nodes from it.
    static bool CanonicalisesOnly(xmlSecTransformCtxPtr ctx) {
        for (xmlSecTransformPtr t = ctx->first; t != nullptr; t = t->next) {
            const xmlSecTransformId id = t->id;
            const bool ok =
                IsXmlCanonicalization(id) || id == xmlSecTransformXPointerId ||
                id == xmlSecTransformBase64Id ||
                id == xmlSecMSCryptoTransformBase64CheckedGetKlass() ||
                id == xmlSecTransformMemBufId ||
                (id != nullptr && (id->usage & (xmlSecTransformUsageDigestMethod |
                                                xmlSecTransformUsageSignatureMethod)) != 0);
            if (!ok) {
                return false;
            }
        }
        return true;
    }

    xmlNodePtr m_signature;
    xmlSecTransformCtxPtr m_signedInfo;
    CAncestryCut m_cut;
};

// The narrowing of the signature being made on this thread, if any.
thread_local CNarrowedDocument* t_narrowing = nullptr;

void NarrowForRun(xmlSecTransformCtxPtr ctx) {
    if (t_narrowing != nullptr && ctx != nullptr) {
        t_narrowing->Prepare(ctx);
    }
}

int PrepareSigningRun(xmlSecTransformCtxPtr ctx) {
    if (PrepareXmlChain(ctx) < 0) {
        return -1;
    }
    NarrowForRun(ctx);
    return 0;
}

int PrepareReferenceRun(xmlSecTransformCtxPtr ctx) {
    if (PrepareXmlChain(ctx) < 0 || ShortcutEnvelopedReference(ctx) < 0) {
        return -1;
    }
    NarrowForRun(ctx);
    return 0;
}

// Makes the narrowing the current one of the thread for a scope.
class CNarrowingScope {
public:
    explicit CNarrowingScope(CNarrowedDocument* narrowing) : m_previous(t_narrowing) {
        t_narrowing = narrowing;
    }
    ~CNarrowingScope() { t_narrowing = m_previous; }
    CNarrowingScope(const CNarrowingScope&) = delete;
    CNarrowingScope& operator=(const CNarrowingScope&) = delete;

private:
    CNarrowedDocument* m_previous;
};

}  // namespace

CXMLSecDSigCtxPtrEx::~CXMLSecDSigCtxPtrEx() {
    Delete();
}

HRESULT CXMLSecDSigCtxPtrEx::Create() {
    Delete();
    m_pCtx = xmlSecDSigCtxCreate(nullptr);
    if (m_pCtx == nullptr || RestrictContext(m_pCtx) < 0) {
        Delete();
        XTRACE("Failed to initialize xmlDSig context\n");
        return XML_E_MISSING;
    }
    return S_OK;
}

void CXMLSecDSigCtxPtrEx::Delete() noexcept {
    if (m_pCtx != nullptr) {
        xmlSecDSigCtxDestroy(m_pCtx);
        m_pCtx = nullptr;
    }
    m_lenientIds = false;
}

void CXMLSecDSigCtxPtrEx::SetFlag(unsigned int flags) noexcept {
    // The library's own flags word is left alone: its bits mean other things there.
    if (m_pCtx != nullptr && (flags & XADES_LENIENT_ID_FLAG) != 0) {
        m_lenientIds = true;
    }
}

HRESULT CXMLSecDSigCtxPtrEx::Sign(CXMLSecKeyPtrEx& key, CXMLSignatureNodePtrEx& signature) {
    if (key.IsEmpty()) {
        XTRACE("Error: xmlsec key is empty\n");
        return CRYPT_E_NO_KEY_PROPERTY;
    }
    if (m_pCtx == nullptr) {
        XTRACE("Error: signature context doesn't initialized\n");
        return XML_E_MISSING;
    }
    xmlNodePtr node = signature.GetHandle();
    if (node == nullptr || node->doc == nullptr) {
        XTRACE("Error: signature failed\n");
        return XML_E_MISSING;
    }
    if (m_pCtx->signKey != nullptr) {
        xmlSecKeyDestroy(m_pCtx->signKey);
    }
    m_pCtx->signKey = key.Duplicate();
    if (m_pCtx->signKey == nullptr) {
        XTRACE("Error: signature failed\n");
        return XML_E_MISSING;
    }
    if (HasQuotedNameReference(node)) {
        XTRACE("Error: signature failed\n");
        return XML_E_PARSE;
    }
    CLenientIds lenient(node->doc, m_lenientIds);
    // Declared after the identifiers, so the document is whole again before they are withdrawn.
    CNarrowedDocument narrowing(node, &m_pCtx->transformCtx);
    CNarrowingScope scope(&narrowing);
    CXPathBudget budget(node->doc);
    CXmlTransformLimitScope transformLimit;
    CSP_SetLastError(0);
    const int rc = xmlSecDSigCtxSign(m_pCtx, node);
    if (budget.Exceeded()) {
        XTRACE("Error: the document's XPath expressions went over their limits (%lu operations)\n",
               budget.Spent());
        return XML_E_XPATH_LIMIT;
    }
    if (transformLimit.Exceeded()) {
        return XML_E_TRANSFORM_LIMIT;
    }
    if (ReferenceBase64Refused(m_pCtx)) {
        XTRACE("Error: a reference's Base64 transform was given text that is not Base64\n");
        return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    }
    if (rc < 0) {
        XTRACE("Error: signature failed\n");
        return RunFailure();
    }
    if (m_pCtx->status != xmlSecDSigStatusSucceeded) {
        XTRACE("Signature was not created\n");
        return NTE_BAD_SIGNATURE;
    }
    return S_OK;
}

HRESULT CXMLSecDSigCtxPtrEx::Verify(CXMLSignatureNodePtrEx& signature) {
    if (m_pCtx == nullptr) {
        XTRACE("Error: signature context doesn't initialized\n");
        return XML_E_MISSING;
    }
    xmlNodePtr node = signature.GetHandle();
    if (node == nullptr || node->doc == nullptr) {
        XTRACE("Error: signature verification failed\n");
        return XML_E_MISSING;
    }
    if (HasQuotedNameReference(node)) {
        XTRACE("Error: signature verification failed\n");
        return XML_E_PARSE;
    }
    // Only what the signature can resolve is declared: a document's other identifiers cost nothing.
    // The values come sorted.
    std::vector<std::string> values;
    const std::vector<std::string>* resolved = RegisterResolvedIds(node, values);
    CLenientIds lenient(node->doc, m_lenientIds, resolved);
    // The document does not change while it is verified: checked once for every Reference.
    CCanonicalRunScope canonicalRun;
    CXPathBudget budget(node->doc);
    CXmlTransformLimitScope transformLimit;
    CSP_SetLastError(0);
    const int rc = xmlSecDSigCtxVerify(m_pCtx, node);
    if (budget.Exceeded()) {
        XTRACE("Error: the document's XPath expressions went over their limits (%lu operations)\n",
               budget.Spent());
        return XML_E_XPATH_LIMIT;
    }
    if (transformLimit.Exceeded()) {
        return XML_E_TRANSFORM_LIMIT;
    }
    if (ReferenceBase64Refused(m_pCtx)) {
        XTRACE("Error: a reference's Base64 transform was given text that is not Base64\n");
        return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    }
    if (rc < 0) {
        XTRACE("Error: signature verification failed\n");
        if (NamesUnsupportedMethod(node)) {
            XTRACE(
                "Error: the signature names a signature or digest method that is not "
                "supported\n");
            return NTE_BAD_ALGID;
        }
        return RunFailure();
    }
    if (m_pCtx->status != xmlSecDSigStatusSucceeded) {
        XTRACE("Signature is INVALID\n");
        return NTE_BAD_SIGNATURE;
    }
    if (SignedManifestReferenceFailed(m_pCtx, node)) {
        XTRACE("Error: a reference of a signed manifest does not match its digest\n");
        return NTE_BAD_SIGNATURE;
    }
    return S_OK;
}

HRESULT CXMLSecDSigCtxPtrEx::InitBySignatureNodeAndFillCert(CXMLDocPtrEx& doc,
                                                            CXMLSignatureNodePtrEx& signature,
                                                            CXMLSignerLocator& locator) {
    xmlNodePtr node = signature.GetHandle();
    if (node == nullptr) {
        XTRACE("Signing certificate not found\n");
        return XML_E_MISSING;
    }
    ATL2::CCertContext fromKeyInfo;
    const bool keyInfoCert = locator.KeyInfoCertificate(doc, signature, fromKeyInfo) == S_OK;
    Trovane::ASN1::COtherCertID signerCertId;
    try {
        locator.SigningCertificateReference(node, signerCertId,
                                            keyInfoCert ? fromKeyInfo.GetHandle() : nullptr);
    } catch (const ATL::CAtlException&) {
        // An unreadable reference leaves the identifier empty; KeyInfo may still give the signer.
    }
    if (keyInfoCert) {
        m_cert = fromKeyInfo;
    } else if (!locator.ValuesCertificate(node, signerCertId, m_cert)) {
        XTRACE("InitBySignatureNodeAndFillCert() <KeyInfo> node search failed\n");
        return XML_E_MISSING;
    }
    if (m_pCtx == nullptr) {
        XTRACE("Failed to initialize xmlDSig context\n");
        return XML_E_MISSING;
    }
    if (m_cert.IsEmpty()) {
        XTRACE("Signing certificate not found\n");
        return XML_E_MISSING;
    }
    m_key.Delete();
    HRESULT hr = m_key.InitByCertificate(m_cert, 1);
    if (FAILED(hr)) {
        if (!BackendKeyAlgorithm(m_cert)) {
            XTRACE("Error: the signer's key algorithm is not supported\n");
            return NTE_BAD_ALGID;
        }
        return hr;
    }
    if (m_pCtx->signKey != nullptr) {
        xmlSecKeyDestroy(m_pCtx->signKey);
    }
    m_pCtx->signKey = m_key.Duplicate();
    return m_pCtx->signKey == nullptr ? XML_E_MISSING : S_OK;
}

HRESULT CXMLSecDSigCtxPtrEx::GetCertificate(ATL2::CCertContext& cert) {
    if (&cert != &m_cert) {
        cert.AttachCopy(m_cert.GetHandle());
    }
    return S_OK;
}
