// Unions, comparisons and steps from several nodes of a document's XPath expressions, rewritten
// into calls of functions that count their work: each expression of the table gives what libxml2
// gives for the text as written (node sets node for node, values alike, failures alike), from
// several context nodes; and a signature whose XPath transform unions, compares or steps from large
// node sets for each node of an 82 KB document stops at the operation budget, the budget's count
// staying within its limit.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpathInternals.h>
#include <xmlsec/xmltree.h>

#include <cmath>
#include <string>

#include "capi_cert_util.h"
#include "trovane_xades.h"
#include "xades/xml/xml_xpath_filter.h"
#include "xades/xml/xml_xpath_rewrite.h"
#include "xades_test_util.h"
#include "xml_transform_docs.h"

namespace {

const char kDocument[] =
    "<!DOCTYPE r [<!ENTITY ent 'tv'>]>"
    "<r xmlns:a='urn:a' a:x='1'><!--c--><?pi 3?>"
    "<p Id='p1' n='3'><q a:y='2'>t<!--in--></q><s>u</s><div>4</div><mod>5</mod></p>"
    "<n xmlns='urn:d'><m>v</m></n>"
    "<p Id='p2' n='10'><q>w</q><and>t</and><or>1</or><k>&ent;</k><j>tv</j></p>"
    "<sig>x|y=z</sig></r>";

void Here(xmlXPathParserContextPtr ctxt, int /*nargs*/) {
    valuePush(ctxt, xmlXPathNewNodeSet(ctxt->context->here));
}

xmlXPathFunction Operators(void* /*data*/, const xmlChar* name, const xmlChar* uri) {
    if (uri == nullptr && xmlStrEqual(name, BAD_CAST "id")) {
        return XPathIdFunction;
    }
    return XPathOperatorFunction(name, uri);
}

// The expression evaluated at the node, with or without the functions of the rewritten ones.
xmlXPathObjectPtr evaluate(xmlDocPtr doc, xmlNodePtr node, const std::string& expression,
                           bool operators) {
    xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
    xmlXPathRegisterNs(ctx, BAD_CAST "a", BAD_CAST "urn:a");
    xmlXPathRegisterNs(ctx, BAD_CAST "d", BAD_CAST "urn:d");
    xmlXPathRegisterFunc(ctx, BAD_CAST "here", Here);
    if (operators) {
        xmlXPathRegisterFuncLookup(ctx, Operators, nullptr);
    }
    ctx->here = xmlDocGetRootElement(doc)->last;
    ctx->node = node;
    xmlXPathObjectPtr result = xmlXPathEval(BAD_CAST expression.c_str(), ctx);
    xmlXPathFreeContext(ctx);
    return result;
}

bool sameNode(xmlNodePtr a, xmlNodePtr b) {
    if (a->type == XML_NAMESPACE_DECL && b->type == XML_NAMESPACE_DECL) {
        const xmlNs* x = reinterpret_cast<const xmlNs*>(a);
        const xmlNs* y = reinterpret_cast<const xmlNs*>(b);
        return x->next == y->next && xmlStrEqual(x->prefix, y->prefix) != 0;
    }
    return a == b;
}

void expectSame(xmlXPathObjectPtr expected, xmlXPathObjectPtr actual) {
    ASSERT_EQ(expected == nullptr, actual == nullptr);
    if (expected == nullptr) {
        return;
    }
    ASSERT_EQ(expected->type, actual->type);
    switch (expected->type) {
        case XPATH_NODESET: {
            const int n = expected->nodesetval != nullptr ? expected->nodesetval->nodeNr : 0;
            const int m = actual->nodesetval != nullptr ? actual->nodesetval->nodeNr : 0;
            ASSERT_EQ(n, m);
            for (int i = 0; i < n; ++i) {
                EXPECT_TRUE(
                    sameNode(expected->nodesetval->nodeTab[i], actual->nodesetval->nodeTab[i]))
                    << "node " << i;
            }
            break;
        }
        case XPATH_BOOLEAN:
            EXPECT_EQ(expected->boolval, actual->boolval);
            break;
        case XPATH_NUMBER:
            if (std::isnan(expected->floatval)) {
                EXPECT_TRUE(std::isnan(actual->floatval));
            } else {
                EXPECT_EQ(expected->floatval, actual->floatval);
            }
            break;
        case XPATH_STRING:
            EXPECT_STREQ(reinterpret_cast<const char*>(expected->stringval),
                         reinterpret_cast<const char*>(actual->stringval));
            break;
        default:
            ADD_FAILURE() << "type " << expected->type;
    }
}

TEST(XmlXPathOperators, RewrittenExpressionsGiveWhatLibxml2Gives) {
    xmlDocPtr doc =
        xmlReadMemory(kDocument, sizeof kDocument - 1, nullptr, nullptr, XML_PARSE_NONET);
    ASSERT_NE(doc, nullptr);
    static const xmlChar* kIds[] = {BAD_CAST "Id", nullptr};
    xmlSecAddIDs(doc, xmlDocGetRootElement(doc), kIds);
    xmlNodePtr root = xmlDocGetRootElement(doc);
    xmlNodePtr p1 = xmlSecFindNode(root, BAD_CAST "p", nullptr);
    xmlNodePtr q1 = xmlSecFindNode(root, BAD_CAST "q", nullptr);
    ASSERT_NE(q1, nullptr);
    const char* const expressions[] = {
        // Unions: precedence, order, position and duplicates.
        "//q | //s",
        "//s | //q | //q | //p/q",
        "//q|//p/s",
        "-//mod|//div",
        "- - //div | //nothing",
        "(//mod|//div)[1]",
        "(//p|//q)[last()]/@Id",
        "(//p | //q)/*",
        "//p[2]/q | //p[1]/q",
        "q | s | ../n",
        "child::q|attribute::n|@Id",
        "descendant-or-self::node()[self::q | self::s][1]",
        "//processing-instruction('pi') | //comment() | //text()",
        "count(//namespace::* | //namespace::*)",
        "//q/namespace::* | //p/namespace::*",
        "//n | //n/namespace::* | //n",
        "count(//n/namespace::* | //n | //m/namespace::*)",
        "//n/*[local-name() = 'm'] | //*[namespace-uri() = 'urn:d']",
        "here()/.. | //sig",
        "count(here() | //sig)",
        "id('p2') | id('p1')/q",
        "sum(//div | //mod)",
        "string(//mod | //div)",
        "number(//div | //nothing) + 1",
        "name(//p[1]/*[2] | //n)",
        "//q[ancestor::p | self::q]",
        "//p[count(q | s | div) &gt; 2]",
        "//q | 'x'",
        // Comparisons: precedence against unions and each other, and chains.
        "//p[@Id='p2'] = //q | //s",
        "//q|//s = 'u'",
        "//sig = 'x|y=z'",
        "//*[. = '&lt;' or . = '|' or . = '*']",
        "//p[q[. = //q | //s]]",
        "1 = 1 = 1",
        "1 < 2 < 3",
        "3 > 2 > 1",
        "1 = 2 != 0",
        "(//q = //s) = false()",
        "'a' = 'a' and 1 >= 1",
        // Two node sets.
        "//p/@n > //div",
        "//p/@n < //div",
        "//p/@n <= //mod",
        "//p/@n >= //mod",
        "//div < //mod",
        "//mod <= //div",
        "//sig < //div",
        "//q != //q",
        "//s != //s",
        "//s = //s",
        "//q = //and",
        "//q/text() = //and/text()",
        "//nothing != //nothing",
        "//nothing = //q",
        "//k = //j",
        "//k != //j",
        "/ = //sig",
        "/ != //sig",
        "//namespace::a = //namespace::*",
        "//comment() = //q/comment()",
        // A node set and a value.
        "//p/@n = 3",
        "3 = //p/@n",
        "//p/@n != 3",
        "//p/@n &lt;= 3",
        "5 &gt; //p/@n",
        "//q = true()",
        "//nothing = false()",
        "//s = 'u'",
        "'u' != //s",
        "//div &lt; '4.5'",
        "//processing-instruction() = //div - 1",
        "//namespace::a = 'urn:a'",
        // Lexing: * and operator names as names and as operators, literals, numbers.
        "count(//p/*) * 2",
        "//div * 2",
        "//div div //div",
        "//mod mod 3",
        "//and and //or",
        "//or or //and",
        "//p/and | //p/or",
        "//*[self::div or self::mod or self::and]",
        "@*",
        "//p/@* = 3",
        "a:*",
        "//@a:* | //@Id",
        ".5 + 1. + 2.25",
        "'|' = \"|\"",
        "string-length('a = b | c &lt; d')",
        "concat('x', //s | //q, \"'\")",
        "//p [ q ] | //n",
        "child :: p",
        "//q[1] | //q[2]",
        "//*[1][. = 't'] | //*[2][. != 'u']",
        "boolean(//q | //s)",
        "not(//q = //s)",
        // Steps from several nodes along axes whose results libxml2 merges with a search.
        "//q/..",
        "//@*/..",
        "//q/ancestor::*",
        "//q/ancestor-or-self::node()[2]",
        "//p/descendant::node()",
        "//p/descendant::*[1]",
        "//p//*[last()]",
        "//p//text()",
        "//p//..",
        "//p//descendant::*[2]",
        "p//q/..",
        ".//q/parent::p",
        "//q/following::*[1] | //s/preceding::text()",
        "//q/following-sibling::*[position() = 2]",
        "//div/preceding-sibling::*[1]/@Id",
        "//*/descendant-or-self::*[@Id]",
        "//namespace::*/..",
        "id('p1 p2')/descendant::*[. = 'w' or . = \"t\"]",
        "(//q | //s)/../following::*[1]",
        "count(//p/descendant::*/..)",
        "//p[.//q/.. = ../p]/@n",
        "//*[ancestor::p/descendant::*[1] = 't']",
        "//q/../s[../q = 't']/ancestor::r",
        "//p[descendant::q/following-sibling::*[1][. = concat('u', \"\")]]",
        "here()/ancestor::*/..",
        "sum(//p/descendant::div/ancestor::*/@n)",
        "//p/descendant::*[name() = 'q'][1]/following::*[2]",
        "//p//*[contains(., \"'\") or contains(., '\"')]/..",
        // id(): the elements in the order of their identifiers, each once.
        "id('p2 p1 p2 nothing p1')",
        "id('  p2 p1 ')[1]",
        "id(//p/@Id)",
        "id(//p/@Id | //q)[2]/@n",
        "count(id(concat('p1 ', 'p2 p1')))",
        "id(3)",
        "id(//nothing)",
        // Failures: both fail alike.
        "= 1",
        "//q | 1",
    };
    for (const char* expression : expressions) {
        std::string text = expression;
        for (const auto& e : {std::make_pair("&lt;", "<"), std::make_pair("&gt;", ">")}) {
            for (size_t at = text.find(e.first); at != std::string::npos; at = text.find(e.first)) {
                text.replace(at, std::strlen(e.first), e.second);
            }
        }
        for (xmlNodePtr node : {reinterpret_cast<xmlNodePtr>(doc), p1, q1}) {
            SCOPED_TRACE(text + " at " +
                         (node->name != nullptr ? reinterpret_cast<const char*>(node->name) : "/"));
            std::string rewritten;
            const bool parsed = RewriteXPathOperators(text, rewritten);
            xmlXPathObjectPtr expected = evaluate(doc, node, text, false);
            xmlXPathObjectPtr actual = parsed ? evaluate(doc, node, rewritten, true) : nullptr;
            SCOPED_TRACE(rewritten);
            expectSame(expected, actual);
            if (expected != nullptr) {
                xmlXPathFreeObject(expected);
            }
            if (actual != nullptr) {
                xmlXPathFreeObject(actual);
            }
        }
    }
    xmlFreeDoc(doc);
}

TEST(XmlXPathOperators, ExpressionsWithoutThemStayAsWritten) {
    const char* const same[] = {"//p[1]/q", "count(ancestor-or-self::node())", " a:* ",
                                "-1 + 2 * //div", "processing-instruction( 'x' )"};
    for (const char* expression : same) {
        std::string rewritten;
        EXPECT_TRUE(RewriteXPathOperators(expression, rewritten)) << expression;
        EXPECT_EQ(rewritten, expression);
    }
    // The names the rewritten expressions call are not the document's to call; nor is text that
    // is no expression.
    const char* const refused[] = {"trv-union(//a, //b)",
                                   "trv-compare(1, '=', 1)",
                                   "trv-step(//a, '..')",
                                   "'open",
                                   "a b",
                                   "a:",
                                   "a!b",
                                   ".[1]"};
    for (const char* expression : refused) {
        std::string rewritten;
        EXPECT_FALSE(RewriteXPathOperators(expression, rewritten)) << expression;
    }
}

// A step along an axis that can reach one node from two context nodes, taken from several nodes,
// goes to the counted function (libxml2 would merge its results with a search of everything it
// merged before); a first step, whose context is one node, and steps libxml2 merges by appending
// stay as written.
TEST(XmlXPathOperators, StepsFromSeveralNodesAlongMergedAxesAreCounted) {
    const struct {
        const char* expression;
        bool counted;
    } cases[] = {
        {"//a/ancestor::b", true},
        {"//a/ancestor-or-self::b", true},
        {"//a/descendant::b", true},
        {"//a/descendant-or-self::b", true},
        {"//a/following::b", true},
        {"//a/following-sibling::b", true},
        {"//a/parent::b", true},
        {"//a/preceding::b", true},
        {"//a/preceding-sibling::b", true},
        {"//a/..", true},
        {"//a//b", true},
        {"a/b/..", true},
        {"//following::a", true},
        {"id('x')/descendant::a", true},
        {"(//a | //b)/..", true},
        {"//a[b/..]", true},
        {"not(ancestor-or-self::ds:Signature)", false},
        {"descendant::a/b/@c", false},
        {"../a", false},
        {"/descendant::a", false},
        {"//a/b/self::b/@*", false},
        {"//a/namespace::*", false},
        {".//a", false},
        {"count(//a) = count(//*)", false},
    };
    for (const auto& c : cases) {
        std::string rewritten;
        ASSERT_TRUE(RewriteXPathOperators(c.expression, rewritten)) << c.expression;
        EXPECT_EQ(rewritten.find(kXPathStepFunction) != std::string::npos, c.counted)
            << c.expression << " => " << rewritten;
    }
}

// Which nodes other than elements an expression's node sets may hold several of (what libxml2's
// sorts then compare by walking sibling lists): none where each set holds elements or the context
// node alone, others and attributes where a step or a union may gather them.
TEST(XmlXPathOperators, NodesThatSortsMayCompare) {
    const struct {
        const char* expression;
        bool others;
        bool attributes;
    } cases[] = {
        {"not(ancestor-or-self::ds:Signature)", false, false},
        {"count(ancestor-or-self::a | here()/ancestor::a[1]) > count(ancestor-or-self::a)", false,
         false},
        {"self::text()[parent::l]", false, false},
        {"string-length(string(self::text())) > 0 or self::*", false, false},
        {"//*[@Id = 'x'][. = 'v']/..", false, false},
        {"//node()", true, false},
        {"count(preceding-sibling::node()) >= 0", true, false},
        {"//self::text()", true, false},
        {"a/parent::node()", true, false},
        {"//.", true, false},
        {". | ..", true, false},
        {"self::comment() | ..", true, false},
        {"count(@*) > 1", false, true},
        {"attribute::a:* = 'v'", false, true},
        {"//@a | //@b", false, true},
        {"attribute::node()", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        const XPathSortedNodes sorted = XPathNodesSorted(c.expression);
        EXPECT_EQ(sorted.others, c.others);
        EXPECT_EQ(sorted.attributes, c.attributes);
    }
}

// Which expressions of the XPath transform name subtrees alone (their set is made of the elements,
// no node asked): ancestor-or-self with one name, perhaps under not(), its prefix bound.
TEST(XmlXPathOperators, SubtreeTestsAreTakenAsSubtrees) {
    const std::vector<std::pair<std::string, std::string>> bound = {
        {"ds", "http://www.w3.org/2000/09/xmldsig#"}};
    const struct {
        const char* expression;
        bool subtrees;
        bool negated;
        const char* local;
        const char* uri;
    } cases[] = {
        {"not(ancestor-or-self::ds:Signature)", true, true, "Signature",
         "http://www.w3.org/2000/09/xmldsig#"},
        {" not (\tancestor-or-self :: ds:Signature ) ", true, true, "Signature",
         "http://www.w3.org/2000/09/xmldsig#"},
        {"ancestor-or-self::Signature", true, false, "Signature", ""},
        {"not(ancestor-or-self::dsig:Signature)", false, false, "", ""},  // prefix not bound
        {"not(ancestor-or-self::*)", false, false, "", ""},
        {"not(ancestor-or-self::ds:*)", false, false, "", ""},
        {"not(ancestor-or-self::ds:Signature[1])", false, false, "", ""},
        {"not(ancestor-or-self::ds:Signature) and true()", false, false, "", ""},
        {"not(not(ancestor-or-self::ds:Signature))", false, false, "", ""},
        {"not(ancestor::ds:Signature)", false, false, "", ""},
        {"not(ancestor-or-self::ds:Signature/ds:Object)", false, false, "", ""},
        {"boolean(ancestor-or-self::ds:Signature)", false, false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        XPathSubtreeTest test;
        ASSERT_EQ(XPathSubtreeTestOf(c.expression, bound, test), c.subtrees);
        if (c.subtrees) {
            EXPECT_EQ(test.negated, c.negated);
            EXPECT_EQ(test.local, c.local);
            EXPECT_EQ(test.inNamespace, *c.uri != 0);
            EXPECT_EQ(test.uri, c.uri);
        }
    }
}

// ---- large node sets united or compared for each node of the document --------------------------

class XmlXPathOperatorsSigned : public xades_test::RsaSigned {};

// libxml2 merges a union, compares two node sets and merges a step's results from many context
// nodes in time the product of their sizes, which its count does not see: over 82 KB of elements
// each of these took the better part of a minute or more before the budget stopped it. Counted by
// their work, they stop at once; the same operators over the small Object of a control verify.
TEST_F(XmlXPathOperatorsSigned, LargeUnionsAndComparisonsStopAtTheBudget) {
    std::string numbers;
    for (int i = 0; i < 8000; ++i) {
        numbers += "<v>7</v>";
    }
    const std::string big = xml_docs::padding(20000);
    // Chains of nested elements: each element's descendants are found again from its ancestors.
    std::string chains;
    while (chains.size() < 70000) {
        for (int depth = 0; depth < 16; ++depth) {
            chains += "<a>";
        }
        for (int depth = 0; depth < 16; ++depth) {
            chains += "</a>";
        }
    }
    const struct {
        const char* name;
        std::string expression;
        std::string padding;
    } cases[] = {
        {"a union", "count(//z | //z) &gt;= 0", big},
        {"a union of many sides", "count(//z | //z | //z/.. | //z) &gt;= 0", big},
        {"equal node sets", "not(//z != //z)", big},
        {"ordered node sets", "not(//v &lt; //v)", numbers},
        {"a step from many nodes", "count(//a/descendant::a) &gt;= 0", chains},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string t = xml_docs::xpath_transform(c.expression);
        const xades_test::Outcome control = xades_test::sign_template(
            m_cert.get(), xades_test::enveloping_template(t, "<d>signed text</d>"));
        ASSERT_TRUE(control.ok) << std::hex << control.error;
        EXPECT_TRUE(xades_test::verify_document(control.text).ok);

        // The same signature with the Object grown: no longer its digest, but the reference is
        // run before the value is checked.
        std::string hostile = control.text;
        const size_t at = hostile.find("<d>signed text</d>");
        ASSERT_NE(at, std::string::npos);
        hostile.insert(at, c.padding);
        ASSERT_GE(hostile.size(), 64000u);
        xades_test::trace_on();
        CXPathBudget outer;
        const xades_test::Outcome r = xades_test::verify_document(hostile);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, static_cast<DWORD>(XML_E_XPATH_LIMIT)) << std::hex << r.error;
        // Stopped within the budget of a document of this size.
        EXPECT_LE(outer.Spent(), XPathOperationLimit() + 50000 * XPathOperationsPerNode());
        EXPECT_TRUE(xades_test::contains(xades_test::trace(), "went over their limits"));
        xades_test::trace_off();
    }
}

}  // namespace
