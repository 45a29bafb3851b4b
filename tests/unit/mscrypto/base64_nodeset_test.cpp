// The checked Base64 transform fed a node set: it decodes the same text as the XML Security
// Library's own dump of the set's text nodes gives, for sets of every type and chains of them, and
// its work grows with the document, not with the document times the set.
#include <libxml/xpath.h>
#include <xmlsec/base64.h>
#include <xmlsec/membuf.h>
#include <xmlsec/nodeset.h>
#include <xmlsec/transforms.h>

#include <functional>
#include <string>
#include <vector>

#include "mscrypto_test_util.h"
#include "support/work.h"

using namespace mscrypto_test;

namespace {

// Every text, attribute value, comment and processing instruction is one Base64 quantum of its
// own, so that any text written out of place, twice or not at all changes the decoded octets.
const char kDoc[] =
    "<?pi0 QUFB?><r xmlns:p='urn:p' a='QkJC'><!--Q0ND-->QUJD<e p:x='REVG'>R0hJ<f>SktM</f>"
    "<![CDATA[TU5P]]>UFFS<?pi1 U1RV?><!--VldY--><f>WVph</f></e>YmNk<g><h>ZWZn</h>aGlq<e>a2xt</e>"
    "</g>bm9w</r><!--cXJz-->";

xmlNodeSetPtr Select(xmlDocPtr doc, const char* expression) {
    xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
    xmlXPathObjectPtr result = ctx != nullptr ? xmlXPathEval(BAD_CAST expression, ctx) : nullptr;
    xmlNodeSetPtr nodes = nullptr;
    if (result != nullptr && result->type == XPATH_NODESET) {
        nodes = result->nodesetval;
        result->nodesetval = nullptr;
    }
    if (result != nullptr) {
        xmlXPathFreeObject(result);
    }
    if (ctx != nullptr) {
        xmlXPathFreeContext(ctx);
    }
    EXPECT_NE(nodes, nullptr) << expression;
    return nodes;
}

xmlSecNodeSetPtr Set(xmlDocPtr doc, const char* expression, xmlSecNodeSetType type) {
    return xmlSecNodeSetCreate(doc, Select(doc, expression), type);
}

// The octets the library's dump of the set's text decodes to.
Bytes LibraryDump(xmlSecNodeSetPtr set) {
    xmlBufferPtr text = xmlBufferCreate();
    xmlOutputBufferPtr out = xmlOutputBufferCreateBuffer(text, nullptr);
    EXPECT_GE(xmlSecNodeSetDumpTextNodes(set, out), 0);
    xmlOutputBufferClose(out);
    std::string s(reinterpret_cast<const char*>(xmlBufferContent(text)), xmlBufferLength(text));
    xmlBufferFree(text);
    Bytes decoded(s.size() + 4);
    xmlSecSize n = 0;
    EXPECT_EQ(xmlSecBase64Decode_ex(BAD_CAST s.c_str(), decoded.data(),
                                    static_cast<xmlSecSize>(decoded.size()), &n),
              0)
        << s;
    decoded.resize(n);
    return decoded;
}

// The octets the checked Base64 transform gives for the set pushed into it.
Bytes Transformed(xmlSecNodeSetPtr set, int* rc = nullptr) {
    xmlSecTransformCtxPtr ctx = xmlSecTransformCtxCreate();
    xmlSecTransformPtr t =
        xmlSecTransformCtxCreateAndAppend(ctx, xmlSecMSCryptoTransformBase64CheckedGetKlass());
    EXPECT_NE(t, nullptr);
    t->operation = xmlSecTransformOperationDecode;
    xmlSecTransformPtr sink = xmlSecTransformCtxCreateAndAppend(ctx, xmlSecTransformMemBufId);
    EXPECT_NE(sink, nullptr);
    Bytes out;
    int result = t != nullptr && sink != nullptr ? xmlSecTransformPushXml(t, set, ctx) : -1;
    xmlSecBufferPtr buffer = result >= 0 ? xmlSecTransformMemBufGetBuffer(sink) : nullptr;
    if (buffer != nullptr) {
        const xmlSecByte* data = xmlSecBufferGetData(buffer);
        out.assign(data, data + xmlSecBufferGetSize(buffer));
    }
    if (rc != nullptr) {
        *rc = result;
    }
    xmlSecTransformCtxDestroy(ctx);
    return out;
}

struct Shape {
    const char* name;
    std::function<xmlSecNodeSetPtr(xmlDocPtr)> make;
};

TEST(MSCryptoBase64NodeSet, DecodesWhatTheLibrarysDumpOfEachSetGives) {
    using S = xmlSecNodeSetPtr;
    const Shape shapes[] = {
        {"text nodes", [](xmlDocPtr d) { return Set(d, "//text()", xmlSecNodeSetNormal); }},
        // Each listed node starts a walk of its own: text under two listed nodes comes twice.
        {"every node", [](xmlDocPtr d) { return Set(d, "//node()", xmlSecNodeSetNormal); }},
        {"a text node before its element",
         [](xmlDocPtr d) { return Set(d, "//f/text() | //g", xmlSecNodeSetNormal); }},
        {"document node",
         [](xmlDocPtr d) { return Set(d, "/ | //h/text()", xmlSecNodeSetNormal); }},
        {"attributes and namespaces",
         [](xmlDocPtr d) { return Set(d, "//@* | //namespace::*", xmlSecNodeSetNormal); }},
        {"inverted", [](xmlDocPtr d) { return Set(d, "//f | //h/text()", xmlSecNodeSetInvert); }},
        {"subtrees", [](xmlDocPtr d) { return Set(d, "//e | //h", xmlSecNodeSetTree); }},
        {"subtrees of the document", [](xmlDocPtr d) { return Set(d, "/", xmlSecNodeSetTree); }},
        {"subtrees without comments",
         [](xmlDocPtr d) { return Set(d, "//e", xmlSecNodeSetTreeWithoutComments); }},
        {"subtrees inverted",
         [](xmlDocPtr d) { return Set(d, "//e | //h", xmlSecNodeSetTreeInvert); }},
        {"subtrees without comments inverted",
         [](xmlDocPtr d) { return Set(d, "//g", xmlSecNodeSetTreeWithoutCommentsInvert); }},
        {"empty list", [](xmlDocPtr d) { return Set(d, "//none", xmlSecNodeSetNormal); }},
        // An XPath transform's output: the document intersected with what the expression chose.
        {"document intersected with text",
         [](xmlDocPtr d) {
             S s = xmlSecNodeSetGetChildren(d, nullptr, 0, 0);
             return xmlSecNodeSetAdd(s, Set(d, "//text()[not(parent::f)]", xmlSecNodeSetNormal),
                                     xmlSecNodeSetIntersection);
         }},
        {"every node intersected with subtrees",
         [](xmlDocPtr d) {
             return xmlSecNodeSetAdd(Set(d, "//node()", xmlSecNodeSetNormal),
                                     Set(d, "//g", xmlSecNodeSetTree), xmlSecNodeSetIntersection);
         }},
        {"subtrees less subtrees",
         [](xmlDocPtr d) {
             return xmlSecNodeSetAdd(Set(d, "/r", xmlSecNodeSetTree),
                                     Set(d, "//e", xmlSecNodeSetTree), xmlSecNodeSetSubtraction);
         }},
        {"subtrees joined with a list",
         [](xmlDocPtr d) {
             S s = xmlSecNodeSetAdd(Set(d, "//g", xmlSecNodeSetTree),
                                    Set(d, "//e", xmlSecNodeSetTree), xmlSecNodeSetSubtraction);
             return xmlSecNodeSetAdd(s, Set(d, "//f/text()", xmlSecNodeSetNormal),
                                     xmlSecNodeSetUnion);
         }},
        {"chained sets as a list",
         [](xmlDocPtr d) {
             S inner = xmlSecNodeSetAdd(Set(d, "/r", xmlSecNodeSetTree),
                                        Set(d, "//g", xmlSecNodeSetTree), xmlSecNodeSetSubtraction);
             return xmlSecNodeSetAddList(Set(d, "//text()", xmlSecNodeSetNormal), inner,
                                         xmlSecNodeSetIntersection);
         }},
    };
    xmlDocPtr doc = xmlReadMemory(kDoc, sizeof(kDoc) - 1, "doc.xml", nullptr, 0);
    ASSERT_NE(doc, nullptr);
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        xmlSecNodeSetPtr set = shape.make(doc);
        ASSERT_NE(set, nullptr);
        const Bytes expected = LibraryDump(set);
        int rc = -1;
        EXPECT_EQ(Transformed(set, &rc), expected);
        EXPECT_GE(rc, 0);
        xmlSecNodeSetDestroy(set);
    }
    xmlFreeDoc(doc);
}

// The work for the text of all n text nodes of a document of n elements: at 4n, about four times
// that at n (a search of the set for each node of the document makes it sixteen).
TEST(MSCryptoBase64NodeSet, WorkGrowsWithTheDocument) {
    uint64_t work[2] = {};
    const int sizes[2] = {2000, 8000};
    for (int i = 0; i < 2; ++i) {
        std::string text = "<r>";
        for (int k = 0; k < sizes[i]; ++k) {
            text += "<l>QUJD</l>";
        }
        text += "</r>";
        xmlDocPtr doc =
            xmlReadMemory(text.data(), static_cast<int>(text.size()), "doc.xml", nullptr, 0);
        ASSERT_NE(doc, nullptr);
        xmlSecNodeSetPtr set = Set(doc, "//text()", xmlSecNodeSetNormal);
        const uint64_t before = trv::work::Read(trv::work::Event::kNodeSetWork);
        const Bytes out = Transformed(set);
        work[i] = trv::work::Read(trv::work::Event::kNodeSetWork) - before;
        EXPECT_EQ(out.size(), 3u * static_cast<size_t>(sizes[i]));
        xmlSecNodeSetDestroy(set);
        xmlFreeDoc(doc);
    }
    EXPECT_GT(work[0], 0u);
    EXPECT_LE(work[1], work[0] * 9 / 2) << work[0] << " then " << work[1];
}

}  // namespace
