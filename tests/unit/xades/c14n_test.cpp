// Canonical form of one element, checked against xmllint's canonicaliser, and the canonical form
// of a whole document by the tree writer, checked against libxml2's canonicaliser.
#include <libxml/c14n.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "xades/xml/xml_c14n.h"
#include "xades/xml/xml_stream.h"
#include "xades_test_util.h"

using namespace xades_test;

namespace {

const char kDoc[] =
    "<?xml version='1.0'?>\n<!-- before -->"
    "<root xmlns='urn:default' xmlns:a='urn:a' xmlns:unused='urn:unused'>"
    "<a:child attr2='2' attr1='1'><!-- inside --><leaf>t&amp;&lt;\xC3\xA9</leaf></a:child>"
    "</root>";

std::string canonical(CXMLDocPtrEx& doc, xmlNodePtr node, const char* uri) {
    ATL::CStringA text;
    EXPECT_TRUE(CanonicalizeXmlNode(node, doc.GetHandle(), BAD_CAST uri, text)) << uri;
    return std::string(text.GetString(), static_cast<size_t>(text.GetLength()));
}

const char kExc[] = "http://www.w3.org/2001/10/xml-exc-c14n#";
const char kExcComments[] = "http://www.w3.org/2001/10/xml-exc-c14n#WithComments";
const char kInc[] = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
const char kInc11[] = "http://www.w3.org/2006/12/xml-c14n11";

}  // namespace

TEST(XmlC14n, TheWholeDocumentElementAsXmllintWritesIt) {
    std::string file = trv_test::home() + "/c14n.xml";
    mscrypto_test::write_file(file, kDoc);
    CXMLDocPtrEx doc;
    ASSERT_EQ(doc.Import(ATL::CStringA(kDoc)), S_OK);
    const struct {
        const char* uri;
        const char* option;
    } methods[] = {{kExc, "--exc-c14n"}, {kInc, "--c14n"}, {kInc11, "--c14n11"}};
    for (const auto& m : methods) {
        SCOPED_TRACE(m.uri);
        std::string out = trv_test::home() + "/c14n.out";
        ASSERT_EQ(
            std::system((std::string("xmllint ") + m.option + " " + file + " > " + out).c_str()),
            0);
        std::string expected = file_text(out);
        // xmllint writes the whole document with its comments; the form of one element has none.
        expected.erase(0, expected.find("<root"));
        size_t comment = expected.find("<!-- inside -->");
        ASSERT_NE(comment, std::string::npos);
        expected.erase(comment, strlen("<!-- inside -->"));
        EXPECT_EQ(canonical(doc, doc.GetRootElement(), m.uri), expected);
    }
}

TEST(XmlC14n, MethodsOnAnInnerElement) {
    CXMLDocPtrEx doc;
    ASSERT_EQ(doc.Import(ATL::CStringA(kDoc)), S_OK);
    xmlNodePtr child = xmlFirstElementChild(doc.GetRootElement());
    std::string exc = canonical(doc, child, kExc);
    EXPECT_EQ(exc,
              "<a:child xmlns:a=\"urn:a\" attr1=\"1\" attr2=\"2\"><leaf xmlns=\"urn:default\">"
              "t&amp;&lt;\xC3\xA9</leaf></a:child>");
    EXPECT_EQ(canonical(doc, child, nullptr), exc);
    EXPECT_EQ(canonical(doc, child, kExcComments), exc) << "comments are never part of the form";
    std::string inc = canonical(doc, child, kInc);
    EXPECT_NE(inc.find("xmlns:unused=\"urn:unused\""), std::string::npos)
        << "the inclusive method copies the ancestors' declarations";

    ATL::CStringA text("kept");
    EXPECT_FALSE(CanonicalizeXmlNode(child, doc.GetHandle(),
                                     BAD_CAST "http://www.w3.org/2000/09/xmldsig#sha1", text));
    EXPECT_EQ(text, "kept");
    EXPECT_TRUE(CanonicalizeXmlNode(child, doc.GetHandle(), nullptr, text));
    EXPECT_EQ(std::string(text.GetString()), exc) << "replaced, not appended";
}

namespace {

// Documents of the shapes the canonical forms must agree on: namespaces declared, inherited,
// redeclared, undeclared and unused, xml: attributes, attributes of several namespaces, escapes in
// text, attributes and processing instructions, CDATA, comments and processing instructions
// inside and around the root, characters beyond ASCII, empty elements and deep nesting.
std::vector<std::string> Shapes() {
    std::string deep = "<x:e xmlns:x='urn:x'>";
    for (int i = 0; i < 60; ++i) {
        deep += i % 3 == 0   ? "<e a='" + std::to_string(i) + "'>t"
                : i % 3 == 1 ? "<x:e xmlns='urn:d'>"
                             : "<f xmlns=''>";
    }
    for (int i = 59; i >= 0; --i) {
        deep += i % 3 == 0 ? "</e>" : i % 3 == 1 ? "</x:e>" : "</f>";
    }
    deep += "</x:e>";
    return {
        "<?xml version='1.0'?>\n<!-- head -->\n<?app x?>\n"
        "<p:Root xmlns:p='urn:p' xmlns='urn:d' xmlns:unused='urn:u' xml:lang='en' b='2' a='1'>"
        "<Item xmlns='' p:x='&lt;&amp;&#9;&#10;&#13;\"&gt;' a:y='1' xmlns:a='urn:a' b:y='2' "
        "xmlns:b='urn:0'>a &amp; b &gt; c&#13;\"'</Item>"
        "<![CDATA[raw <text> &amp; > more]]><?in y <&>?><?empty?><!-- inner -->"
        "<p:Deep xmlns:q='urn:q'><q:Leaf xml:space='preserve' q:a='1'/><Empty></Empty>"
        "<p:Re xmlns:p='urn:p2'><p:In/></p:Re></p:Deep>\xC3\xA9\xE4\xB8\xAD</p:Root>\n"
        "<!-- tail --><?after z?>",
        "<R>only text</R>",
        "<R/>",
        "<a:R xmlns:a='urn:a'><a:S xmlns:a='urn:a'><T xmlns='urn:a'/></a:S></a:R>",
        deep,
    };
}

std::string TreeForm(xmlDocPtr doc, bool* written, bool inclusive = false) {
    std::string out;
    *written = WriteTreeCanonicalForm(
        doc,
        [&out](const char* data, size_t size) {
            out.append(data, size);
            return true;
        },
        inclusive);
    return out;
}

std::string Libxml2Form(xmlDocPtr doc, bool inclusive = false) {
    xmlChar* text = nullptr;
    int size = xmlC14NDocDumpMemory(doc, nullptr, inclusive ? XML_C14N_1_0 : XML_C14N_EXCLUSIVE_1_0,
                                    nullptr, 0, &text);
    std::string out = size >= 0 && text != nullptr
                          ? std::string(reinterpret_cast<char*>(text), size)
                          : std::string("(failed)");
    xmlFree(text);
    return out;
}

// The element's subtree without comments: what the canonical form of one element covers, asked of
// the whole document.
int InSubtree(void* apex, xmlNodePtr node, xmlNodePtr parent) {
    if (node != nullptr && node->type == XML_COMMENT_NODE) {
        return 0;
    }
    xmlNodePtr n =
        node == nullptr || node->type == XML_NAMESPACE_DECL || node->type == XML_ATTRIBUTE_NODE
            ? parent
            : node;
    for (; n != nullptr; n = n->parent) {
        if (n == apex) {
            return 1;
        }
    }
    return 0;
}

std::string Libxml2SubtreeForm(xmlDocPtr doc, xmlNodePtr element, int mode) {
    xmlBufferPtr buffer = xmlBufferCreate();
    xmlOutputBufferPtr out = xmlOutputBufferCreateBuffer(buffer, nullptr);
    int rc = xmlC14NExecute(doc, InSubtree, element, mode, nullptr, 0, out);
    xmlOutputBufferClose(out);
    std::string text = rc >= 0
                           ? std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                                         static_cast<size_t>(xmlBufferLength(buffer)))
                           : std::string("(failed)");
    xmlBufferFree(buffer);
    return text;
}

std::string Serialised(xmlDocPtr doc) {
    xmlChar* text = nullptr;
    int size = 0;
    xmlDocDumpMemory(doc, &text, &size);
    std::string out(reinterpret_cast<char*>(text), static_cast<size_t>(size));
    xmlFree(text);
    return out;
}

}  // namespace

// The whole-document form an enveloped Reference digests, written by one walk of the tree: the
// octets of libxml2's exclusive and inclusive (1.0) canonicalisers for every shape, also with an
// element taken out (as the Signature is for the run); a document the writer cannot write exactly
// is left to libxml2.
TEST(XmlC14n, TheTreeWriterWritesWhatLibxml2Writes) {
    for (const std::string& shape : Shapes()) {
        SCOPED_TRACE(shape.substr(0, 120));
        CXMLDocPtrEx doc;
        ASSERT_EQ(doc.Import(ATL::CStringA(shape.c_str())), S_OK);
        bool written = false;
        for (bool inclusive : {false, true}) {
            EXPECT_EQ(TreeForm(doc.GetHandle(), &written, inclusive),
                      Libxml2Form(doc.GetHandle(), inclusive))
                << "inclusive " << inclusive;
            EXPECT_TRUE(written);
        }
        // Every element below the root in turn taken out of the tree, as the enveloped Reference
        // takes out its Signature.
        std::vector<xmlNodePtr> elements;
        for (xmlNodePtr n = xmlFirstElementChild(doc.GetRootElement()); n != nullptr;
             n = n->children != nullptr && xmlFirstElementChild(n) != nullptr
                     ? xmlFirstElementChild(n)
                     : xmlNextElementSibling(n)) {
            elements.push_back(n);
        }
        for (xmlNodePtr element : elements) {
            xmlNodePtr parent = element->parent;
            xmlNodePtr next = element->next;
            xmlUnlinkNode(element);
            for (bool inclusive : {false, true}) {
                EXPECT_EQ(TreeForm(doc.GetHandle(), &written, inclusive),
                          Libxml2Form(doc.GetHandle(), inclusive))
                    << element->name << " inclusive " << inclusive;
                EXPECT_TRUE(written);
            }
            if (next != nullptr) {
                xmlAddPrevSibling(next, element);
            } else {
                xmlAddChild(parent, element);
            }
        }
    }
    const char* unwritable[] = {
        "<!DOCTYPE R [<!ELEMENT R ANY>]>\n<R><S>with a document type</S></R>",
        "<R xmlns:r='relative'><S/></R>",
    };
    for (const char* text : unwritable) {
        SCOPED_TRACE(text);
        CXMLDocPtrEx doc;
        ASSERT_EQ(doc.Import(ATL::CStringA(text)), S_OK);
        EXPECT_FALSE(TreeCanonicalFormWritable(doc.GetHandle()));
        bool written = true;
        EXPECT_EQ(TreeForm(doc.GetHandle(), &written), "") << "nothing goes to the sink";
        EXPECT_FALSE(written);
    }
}

// The form of one element is made over the document cut down to the element's ancestry: the same
// octets as libxml2 writes asking about every node of the whole document, for every element and
// method, with the namespaces and xml: attributes the element inherits; the tree is whole after.
TEST(XmlC14n, OneElementOverItsAncestryAlone) {
    const struct {
        const char* uri;
        int mode;
    } methods[] = {{kExc, XML_C14N_EXCLUSIVE_1_0}, {kInc, XML_C14N_1_0}, {kInc11, XML_C14N_1_1}};
    for (const std::string& shape : Shapes()) {
        SCOPED_TRACE(shape.substr(0, 120));
        CXMLDocPtrEx doc;
        ASSERT_EQ(doc.Import(ATL::CStringA(shape.c_str())), S_OK);
        const std::string before = Serialised(doc.GetHandle());
        for (xmlNodePtr n = doc.GetRootElement(); n != nullptr;
             n = xmlFirstElementChild(n) != nullptr ? xmlFirstElementChild(n)
                                                    : xmlNextElementSibling(n)) {
            for (const auto& m : methods) {
                SCOPED_TRACE(m.uri);
                std::string expected = Libxml2SubtreeForm(doc.GetHandle(), n, m.mode);
                EXPECT_EQ(canonical(doc, n, m.uri), expected) << n->name;
            }
        }
        EXPECT_EQ(Serialised(doc.GetHandle()), before);
    }
}
