/*
 * Builds the list of transforms that an xmlSec context may use, from bits naming the intended
 * uses. RestrictXmlTransformCtx limits the URIs and passes the context's list to
 * AllowXmlTransforms, which refills it group by group. Callers must stop on -1, because xmlSec
 * takes an empty list as no restriction.
 */
#include "xades/xml_transforms.h"

#include <xmlsec/list.h>

#include "trovane_xmlsec_mscrypto.h"

namespace {

int Add(xmlSecPtrListPtr list, xmlSecTransformId id) {
    // An algorithm the library does not offer is skipped with 0, so only a failed insertion gives
    // a negative result.
    if (id == xmlSecTransformIdUnknown) {
        return 0;
    }
    return xmlSecPtrListAdd(list, const_cast<void*>(static_cast<const void*>(id)));
}

int AddDocumentTransforms(xmlSecPtrListPtr list) {
    // XSLT is not among these, so a document naming it is refused.
    const xmlSecTransformId ids[] = {
        xmlSecTransformInclC14NGetKlass(),
        xmlSecTransformInclC14NWithCommentsGetKlass(),
        xmlSecTransformInclC14N11GetKlass(),
        xmlSecTransformInclC14N11WithCommentsGetKlass(),
        xmlSecTransformExclC14NGetKlass(),
        xmlSecTransformExclC14NWithCommentsGetKlass(),
        xmlSecTransformBase64GetKlass(),
        xmlSecTransformEnvelopedGetKlass(),
        xmlSecTransformXPathGetKlass(),
        xmlSecTransformXPath2GetKlass(),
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
        xmlSecTransformInclC14NGetKlass(),         xmlSecTransformInclC14NWithCommentsGetKlass(),
        xmlSecTransformInclC14N11GetKlass(),       xmlSecTransformInclC14N11WithCommentsGetKlass(),
        xmlSecTransformExclC14NGetKlass(),         xmlSecTransformExclC14NWithCommentsGetKlass(),
    };
    for (xmlSecTransformId id : ids) {
        if (Add(list, id) < 0) {
            return -1;
        }
    }
    return 0;
}

int AddContentCiphers(xmlSecPtrListPtr list) {
    // Named one by one because xmlSec's encryption usage also covers key transport.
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
    // This is the library-wide registry, so xmlSec and its crypto backend must be initialized
    // before; otherwise nothing is found.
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

}  // namespace

int AllowXmlTransforms(xmlSecPtrListPtr list, unsigned uses) {
    if (list == nullptr) {
        return -1;
    }
    // Starting empty makes a second call replace the earlier choice. Asking for document
    // transforms and SignedInfo methods together adds the canonicalizations twice, which does not
    // alter what is allowed.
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
    // Uses that match nothing, such as 0, count as failure too, since the empty list would allow
    // everything. A partly filled list is dropped.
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
    // Only URI="" and same-document references such as "#id" stay enabled, so references to files
    // or remote addresses are refused.
    ctx->enabledUris = xmlSecTransformUriTypeEmpty | xmlSecTransformUriTypeSameDocument;
    return AllowXmlTransforms(&ctx->enabledTransforms, uses);
}
