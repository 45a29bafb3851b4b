#include <libxml/xmlIO.h>
#include <xmlsec/base64.h>
#include <xmlsec/nodeset.h>
#include <xmlsec/transforms.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mscrypto/nodeset_membership.h"
#include "mscrypto/private.h"
#include "support/work.h"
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

// The text of the set's text nodes as the library's dump of a set gives it: its walk starts at
// each node of the first set's list when that set is plain or of subtrees (a text node under two
// listed nodes is written twice), else at the top of the document, and goes down elements and the
// document only. The document is walked once, membership answered from tables and each listed
// node's text kept as a range of what the walk wrote; false when the set has a shape the tables
// do not hold (the caller then asks the library).
bool SetText(xmlSecNodeSetPtr set, std::string& out) {
    xml_nodeset::CSetMembership membership;
    if (set == NULL || set->doc == NULL || !membership.Build(set)) {
        return false;
    }
    const bool fromList =
        set->nodes != NULL && (set->type == xmlSecNodeSetNormal || set->type == xmlSecNodeSetTree ||
                               set->type == xmlSecNodeSetTreeWithoutComments);
    // Where the walk starts: the text each listed element, document or text node holds.
    std::unordered_map<const void*, std::pair<size_t, size_t>> ranges;
    if (fromList) {
        for (int i = 0; i < set->nodes->nodeNr; ++i) {
            const xmlNode* n = set->nodes->nodeTab[i];
            if (n != NULL && (n->type == XML_ELEMENT_NODE || n->type == XML_DOCUMENT_NODE ||
                              n->type == XML_TEXT_NODE)) {
                // Not reached until the walk says so.
                ranges.emplace(n, std::make_pair(std::string::npos, size_t(0)));
            }
        }
    }
    std::string text;
    const auto listed = [&](const xmlNode* n) { return fromList ? ranges.find(n) : ranges.end(); };
    auto doc = listed(reinterpret_cast<const xmlNode*>(set->doc));
    xmlNodePtr node = set->doc->children;
    while (node != NULL) {
        trv::work::Count(trv::work::Event::kNodeSetWork);
        auto at = listed(node);
        if (at != ranges.end()) {
            at->second.first = text.size();
        }
        if (node->type == XML_TEXT_NODE && node->content != NULL &&
            membership.Contains(xml_nodeset::Kind::kLeaf, node)) {
            text += reinterpret_cast<const char*>(node->content);
        }
        if (node->type == XML_ELEMENT_NODE) {
            membership.Enter(node);
            if (node->children != NULL) {
                node = node->children;
                continue;
            }
        }
        // Up past every node whose subtree is done, closing each one's range.
        while (node != NULL) {
            at = listed(node);
            if (at != ranges.end()) {
                at->second.second = text.size();
            }
            if (node->type == XML_ELEMENT_NODE) {
                membership.Leave();
            }
            if (node->next != NULL) {
                node = node->next;
                break;
            }
            node = node->parent;
            if (node != NULL && node->type != XML_ELEMENT_NODE) {
                node = NULL;
            }
        }
    }
    if (!fromList) {
        out = std::move(text);
        return true;
    }
    if (doc != ranges.end()) {
        doc->second = std::make_pair(size_t(0), text.size());
    }
    out.clear();
    for (int i = 0; i < set->nodes->nodeNr; ++i) {
        trv::work::Count(trv::work::Event::kNodeSetWork);
        const xmlNode* n = set->nodes->nodeTab[i];
        auto at = n != NULL ? ranges.find(n) : ranges.end();
        if (at == ranges.end()) {
            // Attributes, namespaces and the like hold no text the walk reads.
            continue;
        }
        if (at->second.first == std::string::npos) {
            return false;  // under a node the walk does not go into
        }
        out.append(text, at->second.first, at->second.second - at->second.first);
    }
    return true;
}

// A node set in: the text of its text nodes, as the library gives a Base64 transform of its own.
// Taking the set here keeps the library from putting a writer of its own in front.
int CheckedPushXml(xmlSecTransformPtr transform, xmlSecNodeSetPtr nodes,
                   xmlSecTransformCtxPtr transformCtx) {
    xmlSecAssert2(transform != NULL, -1);
    std::string own;
    bool made = false;
    try {
        made = SetText(nodes, own);
    } catch (...) {
        MSC_CALL_ERROR(NULL, "SetText");
        return -1;
    }
    if (made) {
        if (own.size() > static_cast<size_t>(XMLSEC_SIZE_MAX)) {
            MSC_CALL_ERROR(NULL, "SetText");
            return -1;
        }
        return CheckedPushBin(transform, reinterpret_cast<const xmlSecByte*>(own.data()),
                              static_cast<xmlSecSize>(own.size()), 1, transformCtx);
    }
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
