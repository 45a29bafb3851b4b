// XPath queries, the attribute reader and the look-up of elements by identifier values.
#include "atl/atlexcept.h"
#include "xades/xml/xml_xpath.h"
#include "xades_test_util.h"

using namespace xades_test;

namespace {

const char kDoc[] =
    "<r xmlns:u='urn:u' xmlns:v='urn:v'>"
    "<e u:Id='first' v:Id='second' Kind='Mixed'/>"
    "<e Id='a&apos; or &apos;1&apos;=&apos;1'/>"
    "<e Id='x' id='x'/><e ID='y' u:ID='z'/>"
    "</r>";

CXMLDocPtrEx& doc() {
    static CXMLDocPtrEx d;
    if (d.GetHandle() == nullptr) {
        EXPECT_EQ(d.Import(ATL::CStringA(kDoc)), S_OK);
    }
    return d;
}

}  // namespace

TEST(XmlXPath, ResultsAndFailures) {
    const struct {
        const char* expression;
        int nodes;  // -1: no node set
    } cases[] = {
        {"//*[local-name()='e']", 4},
        {"//*[local-name()='none']", 0},
        {"count(//*)", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        CXMLXPathInternal query;
        xmlNodeSetPtr set = query.GetNodesFromDoc(doc().GetHandle(), ATL::CStringA(c.expression));
        if (c.nodes < 0) {
            EXPECT_EQ(set, nullptr);
        } else {
            EXPECT_EQ(set == nullptr ? 0 : set->nodeNr, c.nodes);
        }
    }
    trace_on();
    CXMLXPathInternal query;
    try {
        query.GetNodesFromDoc(doc().GetHandle(), ATL::CStringA("//*[@Id='"));
        ADD_FAILURE() << "no exception";
    } catch (const ATL::CAtlException& e) {
        EXPECT_EQ(static_cast<HRESULT>(e), XML_E_PARSE);
    }
    trace_off();
    EXPECT_TRUE(contains(trace(), "Error: unable to evaluate xpath expression \"//*[@Id='\"\n"));
}

TEST(XmlXPath, AttributeReader) {
    xmlNodePtr first = xmlDocGetRootElement(doc().GetHandle())->children;
    CXMLSecAttrPtrEx id(first, "Id");
    EXPECT_EQ(id.GetValueString(), "first")
        << "the first attribute of the local name, any namespace";
    EXPECT_EQ(id.EnsureValueEqual("first"), S_OK);
    CXMLSecAttrPtrEx kind(first, "Kind");
    EXPECT_EQ(kind.EnsureValueEqual("mixed"), XML_E_MISSING) << "byte for byte";
    CXMLSecAttrPtrEx missing(first, "Nope");
    EXPECT_EQ(missing.GetHandle(), nullptr);
    EXPECT_EQ(missing.FillValue(), XML_E_MISSING);
    for (int step = 0; step < 2; ++step) {
        try {
            if (step == 0) {
                missing.EnsureValueEqual("x");
            } else {
                missing.GetValueString();
            }
            ADD_FAILURE() << "no exception";
        } catch (const ATL::CAtlException& e) {
            EXPECT_EQ(static_cast<HRESULT>(e), XML_E_MISSING);
        }
    }
}

// A value taken from a document is compared, never spliced into an expression: quotes and
// expression text select nothing but an element that carries exactly that value.
TEST(XmlXPath, IdentifierValuesSelectOnlyTheirOwnElement) {
    xmlDocPtr d = doc().GetHandle();
    const struct {
        std::vector<const char*> names;
        const char* value;
        bool exactlyOne;
        size_t found;
    } cases[] = {
        {{"Id"}, "second", false, 1},
        {{"Id"}, "a' or '1'='1", false, 1},
        {{"Id"}, "' or '1'='1", false, 0},
        {{"Id", "id", "ID"}, "x", true, 1},
        {{"ID"}, "z", true, 0},  // two attributes of the local name ID
        {{"Id"}, "second", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(FindElementsByAttributeValue(d, c.names, BAD_CAST c.value, c.exactlyOne).size(),
                  c.found);
    }
}
