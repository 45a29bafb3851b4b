// XPath queries, the attribute reader and the look-up of elements by identifier values.
#include "atl/atlexcept.h"
#include "xades/xml/xml_xpath.h"
#include "xades_test_util.h"

using namespace xades_test;

namespace {

// Each element covers one look-up case. The first has Id in two namespaces and none without a
// prefix, with u:Id first. The second's value parses to a' or '1'='1. The third carries x under
// both Id and id. The last has a plain ID with y and a u:ID with z. No whitespace stands between
// the tags, so a child pointer lands on an element, not on a text node.
const char kDoc[] =
    "<r xmlns:u='urn:u' xmlns:v='urn:v'>"
    "<e u:Id='first' v:Id='second' Kind='Mixed'/>"
    "<e Id='a&apos; or &apos;1&apos;=&apos;1'/>"
    "<e Id='x' id='x'/><e ID='y' u:ID='z'/>"
    "</r>";

// The document is parsed on the first call and then shared by the tests that use it, so they must
// only read it. A failed import is recorded with EXPECT_EQ because the ASSERT macros need a
// function returning void; while the handle is still null, the next call tries the import again.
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
            // An expression that matches nothing may come back as null or as a set with nodeNr 0;
            // both count as 0 here, so the second row does not depend on which one it is.
            EXPECT_EQ(set == nullptr ? 0 : set->nodeNr, c.nodes);
        }
    }
    // Tracing goes on only now, after the successful queries, so that the failing one's message is
    // captured.
    trace_on();
    CXMLXPathInternal query;
    try {
        // The string literal is never closed, so evaluation fails for a syntax reason, which has
        // to arrive as an exception carrying XML_E_PARSE and not as a null set like the one
        // count() gives.
        query.GetNodesFromDoc(doc().GetHandle(), ATL::CStringA("//*[@Id='"));
        ADD_FAILURE() << "no exception";
    } catch (const ATL::CAtlException& e) {
        EXPECT_EQ(static_cast<HRESULT>(e), XML_E_PARSE);
    }
    trace_off();
    // The trace is read after tracing is turned off, so the collected text has to outlive
    // trace_off. The message must quote the expression exactly as it was passed.
    EXPECT_TRUE(contains(trace(), "Error: unable to evaluate xpath expression \"//*[@Id='\"\n"));
}

TEST(XmlXPath, AttributeReader) {
    // The root's first child is the element with u:Id='first' and v:Id='second'.
    xmlNodePtr first = xmlDocGetRootElement(doc().GetHandle())->children;
    CXMLSecAttrPtrEx id(first, "Id");
    EXPECT_EQ(id.GetValueString(), "first")
        << "the first attribute of the local name, any namespace";
    EXPECT_EQ(id.EnsureValueEqual("first"), S_OK);
    CXMLSecAttrPtrEx kind(first, "Kind");
    // The stored value is Mixed. A differing value is reported through the return code, with the
    // same XML_E_MISSING that an absent attribute gives.
    EXPECT_EQ(kind.EnsureValueEqual("mixed"), XML_E_MISSING) << "byte for byte";
    CXMLSecAttrPtrEx missing(first, "Nope");
    EXPECT_EQ(missing.GetHandle(), nullptr);
    // On an absent attribute FillValue returns the error, while EnsureValueEqual and
    // GetValueString, called below, throw it.
    EXPECT_EQ(missing.FillValue(), XML_E_MISSING);
    // One call per pass, each in its own try: placed together, the first throw would skip the
    // second call and leave it untested.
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
        // When true, an element with two attributes of one searched local name is passed over:
        // second is found through v:Id without the flag and not with it. The count is taken per
        // name, not over all of them: the element with Id='x' and id='x' still matches, and is
        // returned once.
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
        // For ' or '1'='1 the result must be 0; placed between the quotes of a predicate, that
        // text would have made the condition true for every element.
        EXPECT_EQ(FindElementsByAttributeValue(d, c.names, BAD_CAST c.value, c.exactlyOne).size(),
                  c.found);
    }
}

// The walks that replace the selection of every signature and of every element with a wsu:Id
// select what the XPath expressions they replace select, in the same order.
TEST(XmlXPath, WalksSelectWhatTheirExpressionsSelect) {
    const char kDsig[] = "http://www.w3.org/2000/09/xmldsig#";
    const char kWsu[] =
        "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
    // The mix tells namespace from prefix and attribute from element: w and w2 are bound to one
    // URI, w:Id also occurs as an element, x:Signature belongs to neither searched namespace, and
    // an unprefixed Id has no namespace even under a default one. The four searches find 3, 2, 3
    // and 3 nodes in turn.
    const std::string document =
        std::string("<?xml version='1.0'?><!-- c --><Signature>") + "<ds:Signature xmlns:ds='" +
        kDsig + "' xmlns:w='" + kWsu + "' w:Id='1'>" + "<Signature xmlns='" + kDsig +
        "' Id='2'><x:Signature xmlns:x='urn:other'/></Signature>" + "<w:Id/><e xmlns:w2='" + kWsu +
        "' w2:Id='3' Id='4'/><e Id='5' xmlns:o='urn:o' o:Id='6'/>" +
        "</ds:Signature><Signature xmlns=''/><p xmlns='" + kDsig + "'><Signature/></p>" +
        "<Sig xmlns='" + kDsig + "' w:Id='7' xmlns:w='" + kWsu + "'/></Signature>";
    CXMLDocPtrEx d;
    ASSERT_EQ(d.Import(ATL::CStringA(document.c_str())), S_OK);
    const struct {
        std::vector<xmlNodePtr> walked;
        std::string expression;
    } cases[] = {
        {FindElementsByName(d.GetHandle(), "Signature", kDsig),
         std::string("//*[local-name()='Signature' and namespace-uri()='") + kDsig + "']"},
        {FindElementsByName(d.GetHandle(), "Signature", ""),
         "//*[local-name()='Signature' and namespace-uri()='']"},
        {FindElementsWithAttribute(d.GetHandle(), "Id", kWsu),
         std::string("//*[@*[local-name() = 'Id' and namespace-uri() = '") + kWsu + "']]"},
        {FindElementsWithAttribute(d.GetHandle(), "Id", ""),
         "//*[@*[local-name() = 'Id' and namespace-uri() = '']]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        CXMLXPathInternal query;
        xmlNodeSetPtr set =
            query.GetNodesFromDoc(d.GetHandle(), ATL::CStringA(c.expression.c_str()));
        ASSERT_NE(set, nullptr);
        // At least two nodes are required, since with one or none the comparison below would say
        // nothing about order.
        ASSERT_GT(set->nodeNr, 1);
        // Node pointers are compared position by position, so a walk that finds the right elements
        // in another order fails too.
        EXPECT_EQ(c.walked, std::vector<xmlNodePtr>(set->nodeTab, set->nodeTab + set->nodeNr));
    }
}

// What a signature's verification may resolve by identifier: the names of its References and what
// its XPath transforms name by literal; any value once a transform computes a name or reads an
// identifier-like attribute other than against a literal.
TEST(XmlXPath, IdentifiersASignatureResolves) {
    const std::string xpath = "http://www.w3.org/TR/1999/REC-xpath-19991116";
    const std::string filter2 = "http://www.w3.org/2002/06/xmldsig-filter2";
    // The expression goes into the XML text unescaped, so the rows must not use a bare less-than
    // sign or ampersand in it.
    auto transform = [](const std::string& algorithm, const std::string& expression) {
        return "<Transform Algorithm='" + algorithm + "'><XPath>" + expression +
               "</XPath></Transform>";
    };
    const struct {
        std::string prolog;
        std::string uri;
        std::string transforms;
        bool known;
        // Expected in sorted order, not in the order met: URI #d2 with a transform naming d1 gives
        // d1, d2. A literal with spaces counts whole and by its parts, since id() splits its
        // argument at whitespace: "a b" gives a, a b and b. Where known is false the list is
        // empty.
        std::vector<std::string> values;
    } cases[] = {
        {"", "", "", true, {}},
        {"", "#d1", "", true, {"d1"}},
        {"", "#xpointer(id('d1'))", "", true, {"d1"}},
        {"", "#xpointer(/)", "", true, {}},
        {"", "", transform(xpath, "not(ancestor-or-self::dsig:Signature)"), true, {}},
        {"", "", transform(filter2, "id('d1')"), true, {"d1"}},
        {"", "", transform(filter2, "id( \"a b\" ) | here()"), true, {"a", "a b", "b"}},
        {"", "#d2", transform(xpath, "ancestor-or-self::*[@Id = 'd1']"), true, {"d1", "d2"}},
        {"", "", transform(xpath, "@wsu:Id!='d1'"), true, {"d1"}},
        {"", "", transform(xpath, "@Kind=concat('a', 'b')"), true, {"a", "b"}},
        {"", "", transform(filter2, "valid('x') | my-id(.)"), true, {"x"}},
        {"", "", transform(filter2, "id(concat('d', '1'))"), false, {}},
        {"", "", transform(filter2, "id(//@ref)"), false, {}},
        {"", "", transform(filter2, "//*[@Id]"), false, {}},
        {"", "", transform(filter2, "//*[@xml:id = ../@n]"), false, {}},
        {"", "", transform(filter2, "//*[attribute::iD = concat('d', '1')]"), false, {}},
        {"", "", transform(filter2, "//*[@* = 'd1']"), true, {"d1"}},
        {"", "", transform(filter2, "//*[string(@*) = 'd1']"), false, {}},
        {"<!DOCTYPE r [<!ATTLIST e ref ID #IMPLIED>]>",
         "",
         transform(filter2, "//*[@ref]"),
         false,
         {}},
        {"<!DOCTYPE r [<!ATTLIST e ref ID #IMPLIED>]>",
         "",
         transform(filter2, "//*[@n='d1']"),
         true,
         {"d1"}},
        {"", "", "<Transform Algorithm='http://www.w3.org/2001/10/xml-exc-c14n#'/>", true, {}},
        {"", "", "<Transform Algorithm='http://www.w3.org/TR/1999/REC-xslt-19991116'/>", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prolog + c.uri + c.transforms);
        const std::string text =
            c.prolog +
            "<r><Signature xmlns='http://www.w3.org/2000/09/xmldsig#'><SignedInfo>"
            "<Reference URI=\"" +
            c.uri + "\">" +
            (c.transforms.empty() ? "" : "<Transforms>" + c.transforms + "</Transforms>") +
            "</Reference></SignedInfo></Signature></r>";
        CXMLDocPtrEx d;
        ASSERT_EQ(d.Import(ATL::CStringA(text.c_str())), S_OK);
        xmlNodePtr signature = xmlDocGetRootElement(d.GetHandle())->children;
        // Starts with a stale entry to show that the function replaces the caller's list, also
        // when it answers false.
        std::vector<std::string> values{"left over"};
        EXPECT_EQ(IdentifiersResolvedBy(signature, values), c.known);
        EXPECT_EQ(values, c.values);
    }
}

// A Manifest counts as signed when SignedInfo, or a Manifest counted so, names it or its Object,
// wherever it stands among the Objects; what its References name is then resolved as SignedInfo's
// is, and a Manifest nothing names adds nothing.
TEST(XmlXPath, IdentifiersSignedManifestsResolve) {
    auto ref = [](const std::string& uri) { return "<Reference URI=\"" + uri + "\"/>"; };
    // attrs is pasted directly after the tag name, so a non-empty value must begin with a space,
    // as " Id='o1'" does.
    auto object = [](const std::string& attrs, const std::string& id, const std::string& refs) {
        return "<Object" + attrs + "><Manifest Id='" + id + "'>" + refs + "</Manifest></Object>";
    };
    const std::string filter2 =
        "<Transforms><Transform Algorithm='http://www.w3.org/2002/06/xmldsig-filter2'><XPath>"
        "id('d1')</XPath></Transform></Transforms>";
    const struct {
        const char* name;
        std::string signedInfo;
        std::string objects;
        bool known;
        std::vector<std::string> values;
        // Found order follows the naming, not the document: where m2 stands before m1 but only m1
        // names it, the result is m1, m2. Manifests that name each other must end the search and
        // appear once each. The list is expected even where known is false, as in the XPointer
        // row.
        std::vector<std::string> manifests;  // the Ids of those counted signed, in order found
    } cases[] = {
        {"by its Id", ref("#m1"), object("", "m1", ref("#d1")), true, {"d1", "m1"}, {"m1"}},
        {"by its Object",
         ref("#o1"),
         object(" Id='o1'", "m1", ref("#xpointer(id('d1'))")),
         true,
         {"d1", "o1"},
         {"m1"}},
        {"named by nothing", ref("#d2"), object("", "m1", ref("#d1")), true, {"d2"}, {}},
        {"named by a Manifest after it",
         ref("#m1"),
         object("", "m2", ref("#d2")) + object("", "m1", ref("#m2")),
         true,
         {"d2", "m1", "m2"},
         {"m1", "m2"}},
        {"Manifests naming each other",
         ref("#m1"),
         object("", "m1", ref("#m2")) + object("", "m2", ref("#m1") + ref("#d1")),
         true,
         {"d1", "m1", "m2"},
         {"m1", "m2"}},
        {"a Reference's transform names",
         ref("#m1"),
         object("", "m1", "<Reference URI=''>" + filter2 + "</Reference>"),
         true,
         {"d1", "m1"},
         {"m1"}},
        {"another XPointer expression",
         ref("#m1"),
         object("", "m1", ref("#xpointer(//d)")),
         false,
         {},
         {"m1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text =
            "<r><d Id='d1'/><d Id='d2'/><Signature xmlns='http://www.w3.org/2000/09/xmldsig#'>"
            "<SignedInfo>" +
            c.signedInfo + "</SignedInfo>" + c.objects + "</Signature></r>";
        CXMLDocPtrEx d;
        ASSERT_EQ(d.Import(ATL::CStringA(text.c_str())), S_OK);
        // The Signature comes after the two d elements, hence last and not children.
        xmlNodePtr signature = xmlDocGetRootElement(d.GetHandle())->last;
        std::vector<std::string> values;
        EXPECT_EQ(IdentifiersResolvedBy(signature, values), c.known);
        EXPECT_EQ(values, c.values);
        std::vector<std::string> manifests;
        for (xmlNodePtr m : ManifestsSignedBy(signature)) {
            // xmlGetProp returns an allocated copy that the caller frees. It would be null without
            // an Id, which a std::string cannot be built from; the object helper writes an Id on
            // each Manifest.
            xmlChar* id = xmlGetProp(m, BAD_CAST "Id");
            manifests.push_back(reinterpret_cast<const char*>(id));
            xmlFree(id);
        }
        EXPECT_EQ(manifests, c.manifests);
    }
}

// A value is a duplicate when two elements carry it, whatever names it an identifier there (a
// DTD's declaration counts for every carrier); an element naming itself twice is one carrier.
TEST(XmlXPath, DuplicatedIdentifiersAmongValues) {
    // The pairs differ in what makes them identifiers: ref is declared an ID for e but not for k,
    // g uses id and ID, and h uses xml:id and Id. The f element holds s twice by itself.
    const std::string doc =
        "<!DOCTYPE r [<!ATTLIST e ref ID #IMPLIED>]>"
        "<r xmlns:w='urn:w'><e ref='d1'/><e ref='d1'/><f Id='s' w:Id='s'/><g id='p'/><g ID='p'/>"
        "<h xml:id='x1'/><h Id='x1'/><k ref='d2'/><k ref='d2'/></r>";
    CXMLDocPtrEx d;
    ASSERT_EQ(d.Import(ATL::CStringA(doc.c_str())), S_OK);
    const struct {
        std::vector<std::string> values;
        const char* duplicate;  // null: none
    } cases[] = {
        {{"d1"}, "d1"},           {{"s"}, nullptr},  {{"p"}, "p"},
        {{"x1"}, "x1"},           {{"d2"}, nullptr},  // ref is an ID of e only
        {{"none", "s"}, nullptr}, {{}, nullptr},
    };
    for (const auto& c : cases) {
        // The last row has no values, and front() on an empty vector is undefined.
        SCOPED_TRACE(c.values.empty() ? "(none)" : c.values.front());
        std::string duplicate;
        EXPECT_EQ(HasDuplicatedIdentifier(d.GetHandle(), c.values, duplicate),
                  c.duplicate != nullptr);
        // The out parameter is read only when a duplicate is reported; its content in the other
        // case is left open.
        if (c.duplicate != nullptr) {
            EXPECT_EQ(duplicate, c.duplicate);
        }
        // This does not depend on the row: looking up d1 must give both e elements, not just the
        // first one registered under that ID.
        EXPECT_EQ(FindElementsByIdentifier(d.GetHandle(), BAD_CAST "d1").size(), 2u);
    }
}
