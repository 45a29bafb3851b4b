#include "xades/xml/xml_transforms.h"

#include <xmlsec/base64.h>
#include <xmlsec/list.h>

#include <vector>

#include "trovane_xmlsec_mscrypto.h"

namespace {

int Add(xmlSecPtrListPtr list, xmlSecTransformId id) {
    if (id == xmlSecTransformIdUnknown) {
        return 0;
    }
    return xmlSecPtrListAdd(list, const_cast<void*>(static_cast<const void*>(id)));
}

int AddDocumentTransforms(xmlSecPtrListPtr list) {
    const xmlSecTransformId ids[] = {
        xmlSecTransformInclC14NGetKlass(),   xmlSecTransformInclC14NWithCommentsGetKlass(),
        xmlSecTransformInclC14N11GetKlass(), xmlSecTransformInclC14N11WithCommentsGetKlass(),
        xmlSecTransformExclC14NGetKlass(),   xmlSecTransformExclC14NWithCommentsGetKlass(),
        xmlSecTransformBase64GetKlass(),     xmlSecTransformEnvelopedGetKlass(),
        xmlSecTransformXPathGetKlass(),      xmlSecTransformXPath2GetKlass(),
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

// Whether the library's own decoder takes the text whole: the same state machine as its Base64
// transform, so what passes here decodes there too.
bool DecodesAsBase64(const xmlSecByte* text, xmlSecSize size) {
    xmlSecBase64CtxPtr decoder = xmlSecBase64CtxCreate(0, 0);
    if (decoder == nullptr) {
        return false;
    }
    // Four characters give at most three octets.
    std::vector<xmlSecByte> out(static_cast<size_t>(size) + 4);
    const xmlSecSize outSize = static_cast<xmlSecSize>(out.size());
    xmlSecSize written = 0;
    xmlSecSize last = 0;
    bool ok = xmlSecBase64CtxUpdate_ex(decoder, text, size, out.data(), outSize, &written) >= 0 &&
              xmlSecBase64CtxFinal_ex(decoder, out.data() + written, outSize - written, &last) >= 0;
    xmlSecBase64CtxDestroy(decoder);
    return ok;
}

// The check in front of a Base64 transform: collects the text, and on the last push hands it on
// whole or, when it is not Base64, keeps it and marks itself failed. It never fails a push, so the
// library's output buffer that feeds it is always closed cleanly.
int Base64GuardPushBin(xmlSecTransformPtr transform, const xmlSecByte* data, xmlSecSize dataSize,
                       int last, xmlSecTransformCtxPtr transformCtx) {
    if (transform->status == xmlSecTransformStatusFail ||
        transform->status == xmlSecTransformStatusFinished) {
        return 0;
    }
    transform->status = xmlSecTransformStatusWorking;
    if (data != nullptr && dataSize > 0 &&
        xmlSecBufferAppend(&transform->inBuf, data, dataSize) < 0) {
        return -1;
    }
    if (last == 0) {
        return 0;
    }
    const xmlSecByte* text = xmlSecBufferGetData(&transform->inBuf);
    const xmlSecSize size = xmlSecBufferGetSize(&transform->inBuf);
    if (!DecodesAsBase64(text, size)) {
        transform->status = xmlSecTransformStatusFail;
        xmlSecBufferEmpty(&transform->inBuf);
        return 0;
    }
    transform->status = xmlSecTransformStatusFinished;
    if (transform->next == nullptr) {
        return 0;
    }
    return xmlSecTransformPushBin(transform->next, text, size, 1, transformCtx);
}

const xmlSecTransformKlass kBase64GuardKlass = {
    sizeof(xmlSecTransformKlass),       // klassSize
    sizeof(xmlSecTransform),            // objSize
    BAD_CAST "base64-check",            // name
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
    Base64GuardPushBin,                 // pushBin
    nullptr,                            // popBin: chains of the document are pushed
    nullptr,                            // pushXml
    nullptr,                            // popXml
    nullptr,                            // execute
    nullptr,                            // reserved0
    nullptr,                            // reserved1
};

}  // namespace

int GuardXmlBase64Transforms(xmlSecTransformCtxPtr ctx) {
    if (ctx == nullptr) {
        return -1;
    }
    for (xmlSecTransformPtr t = ctx->first; t != nullptr; t = t->next) {
        // One that opens the chain is pushed its bytes directly, and its failure leaves nothing.
        if (t->id != xmlSecTransformBase64Id || t->operation == xmlSecTransformOperationEncode ||
            t->prev == nullptr) {
            continue;
        }
        xmlSecTransformPtr guard = xmlSecTransformCreate(&kBase64GuardKlass);
        if (guard == nullptr) {
            return -1;
        }
        // Linked in as the context links its own; the chain owns it from here on.
        guard->prev = t->prev;
        guard->next = t;
        if (t->prev != nullptr) {
            t->prev->next = guard;
        } else {
            ctx->first = guard;
        }
        t->prev = guard;
    }
    return 0;
}

bool XmlBase64Refused(const xmlSecTransformCtx* ctx) {
    for (xmlSecTransformPtr t = ctx == nullptr ? nullptr : ctx->first; t != nullptr; t = t->next) {
        if (t->id == &kBase64GuardKlass && t->status == xmlSecTransformStatusFail) {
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
    return AllowXmlTransforms(&ctx->enabledTransforms, uses);
}
