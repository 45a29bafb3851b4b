// Canonical form of one element, checked against xmllint's canonicaliser.
#include <cstdlib>

#include "xades/xml/xml_c14n.h"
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
