#include "xades/xml/xml_transforms.h"

#include <xmlsec/list.h>
#include <xmlsec/membuf.h>
#include <xmlsec/nodeset.h>
#include <xmlsec/strings.h>
#include <xmlsec/xmltree.h>

#include <vector>

#include "support/support.h"
#include "trovane_xmlsec_mscrypto.h"
#include "xades/xml/xml_c14n.h"
#include "xades/xml/xml_libs.h"
#include "xades/xml/xml_stream.h"
#include "xades/xml/xml_walk.h"
#include "xades/xml/xml_xpath_filter.h"

namespace {

const char kTransformLimitPath[] = "\\config\\XAdES\\TransformLimit";

thread_local CXmlTransformLimitScope* t_limitScope = nullptr;

int Add(xmlSecPtrListPtr list, xmlSecTransformId id) {
    if (id == xmlSecTransformIdUnknown) {
        return 0;
    }
    // The canonicalisations are the library's own writer's.
    if (OwnCanonicalization(id) != nullptr) {
        id = OwnCanonicalization(id);
    }
    return xmlSecPtrListAdd(list, const_cast<void*>(static_cast<const void*>(id)));
}

int AddDocumentTransforms(xmlSecPtrListPtr list) {
    const xmlSecTransformId ids[] = {
        xmlSecTransformInclC14NGetKlass(),
        xmlSecTransformInclC14NWithCommentsGetKlass(),
        xmlSecTransformInclC14N11GetKlass(),
        xmlSecTransformInclC14N11WithCommentsGetKlass(),
        xmlSecTransformExclC14NGetKlass(),
        xmlSecTransformExclC14NWithCommentsGetKlass(),
        xmlSecMSCryptoTransformBase64CheckedGetKlass(),
        xmlSecTransformEnvelopedGetKlass(),
        XmlBoundedXPathTransform(),
        XmlBoundedXPath2Transform(),
    };
    for (xmlSecTransformId id : ids) {
        if (Add(list, id) < 0) {
            return -1;
        }
    }
    return 0;
}

int AddCanonicalizations(xmlSecPtrListPtr list) {
    const xmlSecTransformId ids[] = {
        xmlSecTransformInclC14NGetKlass(),   xmlSecTransformInclC14NWithCommentsGetKlass(),
        xmlSecTransformInclC14N11GetKlass(), xmlSecTransformInclC14N11WithCommentsGetKlass(),
        xmlSecTransformExclC14NGetKlass(),   xmlSecTransformExclC14NWithCommentsGetKlass(),
    };
    for (xmlSecTransformId id : ids) {
        if (Add(list, id) < 0) {
            return -1;
        }
    }
    return 0;
}

int AddContentCiphers(xmlSecPtrListPtr list) {
    const xmlSecTransformId ids[] = {
        xmlSecMSCryptoTransformGost28147TRVXMLSecGetKlass(),
        xmlSecMSCryptoTransformAes128CbcGetKlass(),
        xmlSecMSCryptoTransformAes192CbcGetKlass(),
        xmlSecMSCryptoTransformAes256CbcGetKlass(),
        xmlSecMSCryptoTransformDes3CbcGetKlass(),
    };
    for (xmlSecTransformId id : ids) {
        if (Add(list, id) < 0) {
            return -1;
        }
    }
    return 0;
}

// The registered transforms of one usage: the backend's digests or signature methods, which
// compute and never read or run anything else.
int AddByUsage(xmlSecPtrListPtr list, xmlSecTransformUsage usage) {
    xmlSecPtrListPtr ids = xmlSecTransformIdsGet();
    xmlSecSize size = xmlSecPtrListGetSize(ids);
    for (xmlSecSize i = 0; i < size; ++i) {
        xmlSecTransformId id = static_cast<xmlSecTransformId>(xmlSecPtrListGetItem(ids, i));
        if (id != xmlSecTransformIdUnknown && (id->usage & usage) != 0 && Add(list, id) < 0) {
            return -1;
        }
    }
    return 0;
}

// Whether the set is the one the library makes for URI="", alone.
bool IsWholeDocumentSet(const xmlSecNodeSet* set) {
    return set != nullptr && set->next == set && IsWholeDocumentPart(set);
}

bool IsExclusiveWithoutComments(xmlSecTransformId id) {
    return id == xmlSecTransformExclC14NId || IsOwnExclusiveWithoutComments(id);
}

// Where the Signature's own canonical form lies in that of a document read as a stream: an empty
// span for the one signature being made (the root holds it alone; the canonical form was written
// before it existed), the signature's span for one kept by a read for verification (the root holds
// exactly the kept signatures, in their order). False for any other skeleton.
bool StreamedSpanOf(const CStreamedContent& streamed, xmlNodePtr signature, size_t& begin,
                    size_t& end) {
    xmlNodePtr root = signature->parent;
    if (!StreamedRootUnchanged(streamed) || root != streamed.root) {
        return false;
    }
    if (!streamed.keepsSignatures) {
        begin = end = 0;
        return !streamed.consumed && root->children == signature && root->last == signature;
    }
    bool found = false;
    xmlNodePtr child = root->children;
    for (const CStreamedContent::KeptSignature& kept : streamed.kept) {
        if (child != kept.element) {
            return false;
        }
        if (child == signature) {
            begin = kept.begin;
            end = kept.end;
            found = true;
        }
        child = child->next;
    }
    return found && child == nullptr;
}

// A document read as a stream is a skeleton: its canonical form without the Signature is the one
// written while it was read, less the Signature's own span. It goes straight to the digest; any
// other chain over the skeleton would digest the wrong octets, so it fails.
int PushStreamedCanonicalForm(CStreamedContent& streamed, xmlNodePtr signature,
                              xmlSecTransformPtr enveloped, xmlSecTransformCtxPtr transformCtx) {
    xmlSecTransformPtr c14n = enveloped->next;
    xmlSecTransformPtr digest = c14n->next;
    size_t begin = 0;
    size_t end = 0;
    if (!StreamedSpanOf(streamed, signature, begin, end) || !IsExclusiveWithoutComments(c14n->id) ||
        c14n->hereNode == nullptr ||
        xmlSecGetNextElementNode(c14n->hereNode->children) != nullptr || digest == nullptr) {
        return -1;
    }
    enveloped->status = xmlSecTransformStatusFinished;
    c14n->status = xmlSecTransformStatusFinished;
    bool pushed = ForEachCanonicalPiece(streamed, begin, end, [&](const char* data, size_t size) {
        return xmlSecTransformPushBin(digest, reinterpret_cast<const xmlSecByte*>(data),
                                      static_cast<xmlSecSize>(size), 0, transformCtx) >= 0;
    });
    if (!streamed.keepsSignatures) {
        // Digested: the octets are not needed again.
        streamed.consumed = true;
        streamed.canonical.Clear();
    }
    if (!pushed) {
        return -1;
    }
    return xmlSecTransformPushBin(digest, nullptr, 0, 1, transformCtx);
}

// In front of the enveloped-signature transform of a whole-document Reference. The library's own
// transform removes the Signature by a node set that the canonicaliser then asks about every node,
// attribute and namespace (a walk up to the root for each). The document with that Signature
// unlinked, under a set that only leaves out comments, gives the canonicaliser the same nodes.
// Input other than the whole document goes on to the library's transform unchanged.
int DetachedEnvelopedPushXml(xmlSecTransformPtr transform, xmlSecNodeSetPtr nodes,
                             xmlSecTransformCtxPtr transformCtx) {
    xmlSecTransformPtr enveloped = transform->next;
    if (enveloped == nullptr || enveloped->id != xmlSecTransformEnvelopedId) {
        return -1;
    }
    transform->status = xmlSecTransformStatusFinished;
    transform->inNodes = nodes;
    xmlNodePtr signature =
        enveloped->hereNode == nullptr
            ? nullptr
            : xmlSecFindParent(enveloped->hereNode, xmlSecNodeSignature, xmlSecDSigNs);
    const bool whole = IsWholeDocumentSet(nodes) && signature != nullptr &&
                       signature->doc == nodes->doc && signature->parent != nullptr &&
                       enveloped->next != nullptr;
    CStreamedContent* streamed = nodes != nullptr ? StreamedContentOf(nodes->doc) : nullptr;
    if (streamed != nullptr) {
        return whole ? PushStreamedCanonicalForm(*streamed, signature, enveloped, transformCtx)
                     : -1;
    }
    if (!whole) {
        return xmlSecTransformPushXml(enveloped, nodes, transformCtx);
    }
    // The canonicalisation after it writes a whole document by one walk of the tree where it can.
    // Released with the transform, as the library releases a transform's own output set.
    transform->outNodes =
        xmlSecNodeSetCreate(nodes->doc, nullptr, xmlSecNodeSetTreeWithoutComments);
    if (transform->outNodes == nullptr) {
        return -1;
    }
    CUnlinkedNode unlinked(signature);
    return xmlSecTransformPushXml(enveloped->next, transform->outNodes, transformCtx);
}

const xmlSecTransformKlass kDetachedEnvelopedKlass = {
    sizeof(xmlSecTransformKlass),       // klassSize
    sizeof(xmlSecTransform),            // objSize
    BAD_CAST "enveloped-detached",      // name
    nullptr,                            // href: no document can name it
    xmlSecTransformUsageDSigTransform,  // usage
    nullptr,                            // initialize
    nullptr,                            // finalize
    nullptr,                            // readNode
    nullptr,                            // writeNode
    nullptr,                            // setKeyReq
    nullptr,                            // setKey
    nullptr,                            // verify
    xmlSecTransformDefaultGetDataType,  // getDataType
    nullptr,                            // pushBin
    nullptr,                            // popBin
    DetachedEnvelopedPushXml,           // pushXml
    nullptr,                            // popXml: chains of the document are pushed
    nullptr,                            // execute
    nullptr,                            // reserved0
    nullptr,                            // reserved1
};

}  // namespace

bool IsXmlCanonicalization(xmlSecTransformId id) {
    return IsOwnCanonicalization(id) || id == xmlSecTransformInclC14NId ||
           id == xmlSecTransformInclC14NWithCommentsId || id == xmlSecTransformInclC14N11Id ||
           id == xmlSecTransformInclC14N11WithCommentsId || id == xmlSecTransformExclC14NId ||
           id == xmlSecTransformExclC14NWithCommentsId;
}

bool XmlBase64Refused(const xmlSecTransformCtx* ctx) {
    for (xmlSecTransformPtr t = ctx == nullptr ? nullptr : ctx->first; t != nullptr; t = t->next) {
        if (t->id == xmlSecMSCryptoTransformBase64CheckedGetKlass() &&
            t->status == xmlSecTransformStatusFail) {
            return true;
        }
    }
    return false;
}

int AllowXmlTransforms(xmlSecPtrListPtr list, unsigned uses) {
    if (list == nullptr) {
        return -1;
    }
    xmlSecPtrListEmpty(list);
    int rc = 0;
    if (rc == 0 && (uses & kXmlDocumentTransforms) != 0) {
        rc = AddDocumentTransforms(list);
    }
    if (rc == 0 && (uses & kXmlDigestMethods) != 0) {
        rc = AddByUsage(list, xmlSecTransformUsageDigestMethod);
    }
    if (rc == 0 && (uses & kXmlSignedInfoMethods) != 0) {
        rc = AddCanonicalizations(list);
        if (rc == 0) {
            rc = AddByUsage(list, xmlSecTransformUsageSignatureMethod);
        }
    }
    if (rc == 0 && (uses & kXmlContentCiphers) != 0) {
        rc = AddContentCiphers(list);
    }
    if (rc < 0 || xmlSecPtrListGetSize(list) == 0) {
        xmlSecPtrListEmpty(list);
        return -1;
    }
    return 0;
}

int RestrictXmlTransformCtx(xmlSecTransformCtxPtr ctx, unsigned uses) {
    if (ctx == nullptr) {
        return -1;
    }
    ctx->enabledUris = xmlSecTransformUriTypeEmpty | xmlSecTransformUriTypeSameDocument;
    ctx->preExecCallback = PrepareXmlChain;
    return AllowXmlTransforms(&ctx->enabledTransforms, uses);
}

long XmlTransformLimit() {
    // Read while a chain is prepared: a missing value must not become the run's last error.
    const DWORD lastError = CSP_GetLastError();
    long value = 0;
    const bool set = support_registry_get_long(kTransformLimitPath, &value) == 0 && value >= 1;
    CSP_SetLastError(lastError);
    return set ? value : kXmlDefaultTransformLimit;
}

int PrepareXmlChain(xmlSecTransformCtxPtr ctx) {
    if (ctx == nullptr) {
        return -1;
    }
    // The chain is whole only now: the library adds its canonicalisation while it links the
    // transforms it read, and again when it prepares the run.
    unsigned long named = 0;
    for (xmlSecTransformPtr t = ctx->first; t != nullptr; t = t->next) {
        xmlNodePtr parent = t->hereNode != nullptr ? t->hereNode->parent : nullptr;
        if (parent != nullptr && parent->type == XML_ELEMENT_NODE &&
            xmlStrEqual(parent->name, xmlSecNodeTransforms)) {
            ++named;
        }
    }
    const long limit = XmlTransformLimit();
    if (named > static_cast<unsigned long>(limit)) {
        XTRACE("Error: a reference's Transforms name %lu transforms, more than the limit of %ld\n",
               named, limit);
        if (CXmlTransformLimitScope* scope = CXmlTransformLimitScope::Current()) {
            scope->MarkExceeded();
        }
        return -1;
    }
    return AdoptOwnCanonicalizations(ctx);
}

CXmlTransformLimitScope::CXmlTransformLimitScope() noexcept : m_previous(t_limitScope) {
    t_limitScope = this;
}

CXmlTransformLimitScope::~CXmlTransformLimitScope() {
    t_limitScope = m_previous;
}

CXmlTransformLimitScope* CXmlTransformLimitScope::Current() noexcept {
    return t_limitScope;
}

int ShortcutEnvelopedReference(xmlSecTransformCtxPtr ctx) {
    if (ctx == nullptr) {
        return -1;
    }
    if ((ctx->uri != nullptr && ctx->uri[0] != 0) ||
        (ctx->xptrExpr != nullptr && ctx->xptrExpr[0] != 0)) {
        return 0;
    }
    // Enveloped signature, one canonicalisation, the digest, and then only what the library adds
    // to keep the value (the Base64 of a DigestValue being written, the result's buffer).
    xmlSecTransformPtr enveloped = ctx->first;
    if (enveloped == nullptr || enveloped->id != xmlSecTransformEnvelopedId ||
        enveloped->next == nullptr || !IsXmlCanonicalization(enveloped->next->id)) {
        return 0;
    }
    xmlSecTransformPtr digest = enveloped->next->next;
    if (digest == nullptr || digest->id == nullptr ||
        (digest->id->usage & xmlSecTransformUsageDigestMethod) == 0) {
        return 0;
    }
    for (xmlSecTransformPtr t = digest->next; t != nullptr; t = t->next) {
        if (t->id != xmlSecTransformMemBufId &&
            (t->id != xmlSecTransformBase64Id || t->operation != xmlSecTransformOperationEncode)) {
            return 0;
        }
    }
    xmlSecTransformPtr front = xmlSecTransformCreate(&kDetachedEnvelopedKlass);
    if (front == nullptr) {
        return -1;
    }
    // Linked in as the context links its own; the chain owns it from here on.
    front->next = enveloped;
    enveloped->prev = front;
    ctx->first = front;
    return 0;
}
