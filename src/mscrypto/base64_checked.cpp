#include <libxml/xmlIO.h>
#include <xmlsec/base64.h>
#include <xmlsec/nodeset.h>
#include <xmlsec/transforms.h>

#include <vector>

#include "mscrypto/private.h"
#include "trovane_xmlsec_mscrypto.h"

namespace {

// The object: the transform, then the library's own Base64 transform that does the coding once the
// text has passed (the library's functions work only on objects of their own class).
xmlSecTransformPtr& InnerOf(xmlSecTransformPtr transform) {
    return *reinterpret_cast<xmlSecTransformPtr*>(reinterpret_cast<xmlSecByte*>(transform) +
                                                  sizeof(xmlSecTransform));
}

int CheckedInitialize(xmlSecTransformPtr transform) {
    InnerOf(transform) = xmlSecTransformCreate(xmlSecTransformBase64Id);
    if (InnerOf(transform) == NULL) {
        MSC_CALL_ERROR(NULL, "xmlSecTransformCreate");
        return -1;
    }
    return 0;
}

void CheckedFinalize(xmlSecTransformPtr transform) {
    xmlSecTransformPtr inner = InnerOf(transform);
    if (inner != NULL) {
        inner->next = NULL;
        inner->prev = NULL;
        xmlSecTransformDestroy(inner);
        InnerOf(transform) = NULL;
    }
}

// Text or a node set in, octets out; only pushed (nothing in a document's chain pulls).
xmlSecTransformDataType CheckedGetDataType(xmlSecTransformPtr /*transform*/,
                                           xmlSecTransformMode mode,
                                           xmlSecTransformCtxPtr /*transformCtx*/) {
    return mode == xmlSecTransformModePush
               ? (xmlSecTransformDataType)(xmlSecTransformDataTypeBin | xmlSecTransformDataTypeXml)
               : xmlSecTransformDataTypeBin;
}

// Hands the bytes to the library's transform, whose output goes on to this one's next.
int PushToInner(xmlSecTransformPtr transform, const xmlSecByte* data, xmlSecSize dataSize, int last,
                xmlSecTransformCtxPtr transformCtx) {
    xmlSecTransformPtr inner = InnerOf(transform);
    inner->operation = transform->operation == xmlSecTransformOperationEncode
                           ? xmlSecTransformOperationEncode
                           : xmlSecTransformOperationDecode;
    inner->next = transform->next;
    const int rc = xmlSecTransformPushBin(inner, data, dataSize, last, transformCtx);
    inner->next = NULL;
    if (rc >= 0 && last != 0) {
        transform->status = xmlSecTransformStatusFinished;
    }
    return rc;
}

// Gathers the text of a decoding run and hands it on only on the last push, and only when it
// decodes; encoding runs go straight through.
int CheckedPushBin(xmlSecTransformPtr transform, const xmlSecByte* data, xmlSecSize dataSize,
                   int last, xmlSecTransformCtxPtr transformCtx) {
    xmlSecAssert2(transform != NULL, -1);
    xmlSecAssert2(InnerOf(transform) != NULL, -1);
    if (transform->operation == xmlSecTransformOperationEncode) {
        return PushToInner(transform, data, dataSize, last, transformCtx);
    }
    if (transform->status == xmlSecTransformStatusFail ||
        transform->status == xmlSecTransformStatusFinished) {
        return 0;
    }
    transform->status = xmlSecTransformStatusWorking;
    if (data != NULL && dataSize > 0 && xmlSecBufferAppend(&transform->inBuf, data, dataSize) < 0) {
        MSC_CALL_ERROR(NULL, "xmlSecBufferAppend");
        return -1;
    }
    if (last == 0) {
        return 0;
    }
    const xmlSecByte* text = xmlSecBufferGetData(&transform->inBuf);
    const xmlSecSize size = xmlSecBufferGetSize(&transform->inBuf);
    if (xmlSecMSCryptoBase64Decodes(text, size) == 0) {
        transform->status = xmlSecTransformStatusFail;
        xmlSecBufferEmpty(&transform->inBuf);
        return 0;
    }
    const int rc = PushToInner(transform, text, size, 1, transformCtx);
    xmlSecBufferEmpty(&transform->inBuf);
    return rc;
}

// A node set in: the text of its text nodes, as the library gives a Base64 transform of its own.
// Taking the set here keeps the library from putting a writer of its own in front.
int CheckedPushXml(xmlSecTransformPtr transform, xmlSecNodeSetPtr nodes,
                   xmlSecTransformCtxPtr transformCtx) {
    xmlSecAssert2(transform != NULL, -1);
    xmlBufferPtr text = xmlBufferCreate();
    if (text == NULL) {
        MSC_CALL_ERROR(NULL, "xmlBufferCreate");
        return -1;
    }
    xmlOutputBufferPtr out = xmlOutputBufferCreateBuffer(text, NULL);
    if (out == NULL) {
        MSC_CALL_ERROR(NULL, "xmlOutputBufferCreateBuffer");
        xmlBufferFree(text);
        return -1;
    }
    const int dumped = xmlSecNodeSetDumpTextNodes(nodes, out);
    const int closed = xmlOutputBufferClose(out);
    int rc = -1;
    if (dumped < 0 || closed < 0) {
        MSC_CALL_ERROR(NULL, "xmlSecNodeSetDumpTextNodes");
    } else {
        rc = CheckedPushBin(transform, xmlBufferContent(text),
                            static_cast<xmlSecSize>(xmlBufferLength(text)), 1, transformCtx);
    }
    xmlBufferFree(text);
    return rc;
}

}  // namespace

extern "C" {

int xmlSecMSCryptoBase64Decodes(const xmlSecByte* text, xmlSecSize size) {
    xmlSecBase64CtxPtr decoder = xmlSecBase64CtxCreate(0, 0);
    if (decoder == NULL) {
        return 0;
    }
    // Four characters give at most three octets.
    std::vector<xmlSecByte> out(static_cast<size_t>(size) + 4);
    const xmlSecSize outSize = static_cast<xmlSecSize>(out.size());
    xmlSecSize written = 0;
    xmlSecSize last = 0;
    int ok = xmlSecBase64CtxUpdate_ex(decoder, text, size, out.data(), outSize, &written) >= 0 &&
             xmlSecBase64CtxFinal_ex(decoder, out.data() + written, outSize - written, &last) >= 0;
    xmlSecBase64CtxDestroy(decoder);
    return ok;
}

xmlSecTransformId xmlSecMSCryptoTransformBase64CheckedGetKlass(void) {
    static const xmlSecTransformKlass klass = {
        sizeof(xmlSecTransformKlass),                          // klassSize
        sizeof(xmlSecTransform) + sizeof(xmlSecTransformPtr),  // objSize: then the library's own
        xmlSecTransformBase64GetKlass()->name,                 // name: the library's
        xmlSecTransformBase64GetKlass()->href,                 // href: the algorithm's
        xmlSecTransformBase64GetKlass()->usage,                // usage
        CheckedInitialize,                                     // initialize
        CheckedFinalize,                                       // finalize
        NULL,                                                  // readNode
        NULL,                                                  // writeNode
        NULL,                                                  // setKeyReq
        NULL,                                                  // setKey
        NULL,                                                  // verify
        CheckedGetDataType,                                    // getDataType
        CheckedPushBin,                                        // pushBin
        NULL,            // popBin: chains of documents are pushed
        CheckedPushXml,  // pushXml
        NULL,            // popXml
        NULL,            // execute
        NULL,            // reserved0
        NULL,            // reserved1
    };
    return &klass;
}

}  // extern "C"
