// The XPath and XPath Filter 2.0 transforms under their bounds. Within them they select what the
// XML Security Library's own transforms select (each row run through both, over the whole document
// and over one element); past them, a verification and a decryption whose expression costs the
// cube of the document's size stop when the operation budget is spent, with ERROR_NOT_ENOUGH_QUOTA
// and a trace line, beside controls that succeed. The cost is asserted as the budget's count of
// operations, never as a time.
#include <gtest/gtest.h>
#include <xmlsec/nodeset.h>
#include <xmlsec/strings.h>
#include <xmlsec/transforms.h>
#include <xmlsec/xmltree.h>

#include <string>
#include <utility>
#include <vector>

#include "capi_cert_util.h"
#include "support/work.h"
#include "trovane_xades.h"
#include "xades/xades_methods.h"
#include "xades/xml/xml_xpath_filter.h"
#include "xades_test_util.h"
#include "xml_transform_docs.h"

namespace {

using xml_docs::kDs;
const DWORD kQuota = HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA);

std::string replaced(const std::string& text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? std::string()
                                   : text.substr(0, at) + to + text.substr(at + from.size());
}

using xml_docs::Filters;
using xml_docs::padding;
using xml_docs::xpath2_transform;
using xml_docs::xpath_transform;

// ---- the same selections as the library's own transforms --------------------------------------

struct TransformRun {
    int rc = -1;
    std::string octets;
};

// Runs one transform (the Transform element of the document) of the class given over the input the
// URI selects, then the inclusive canonicalisation.
TransformRun run_transform(xmlDocPtr doc, xmlNodePtr transformNode, xmlSecTransformId id,
                           const char* uri) {
    TransformRun r;
    xmlSecTransformCtxPtr ctx = xmlSecTransformCtxCreate();
    xmlSecTransformPtr t = xmlSecTransformCreate(id);
    if (ctx == nullptr || t == nullptr) {
        ADD_FAILURE();
        return r;
    }
    t->hereNode = transformNode;
    if (id->readNode(t, transformNode, ctx) < 0 || xmlSecTransformCtxAppend(ctx, t) < 0) {
        xmlSecTransformDestroy(t);
        xmlSecTransformCtxDestroy(ctx);
        return r;
    }
    if (xmlSecTransformCtxSetUri(ctx, BAD_CAST uri, transformNode) < 0) {
        ADD_FAILURE() << uri;
    }
    r.rc = xmlSecTransformCtxExecute(ctx, doc);
    if (r.rc >= 0 && ctx->result != nullptr) {
        r.octets.assign(reinterpret_cast<const char*>(xmlSecBufferGetData(ctx->result)),
                        xmlSecBufferGetSize(ctx->result));
    }
    xmlSecTransformCtxDestroy(ctx);
    return r;
}

TEST(XmlXPathBounds, SelectAsTheLibrarysOwnTransforms) {
    ASSERT_EQ(LoadXMLLibs(), S_OK);
    const std::string document =
        "<r xmlns:a='urn:a' a:x='1'><!--c--><p Id='p1'><q a:y='2'>t<!--in--></q><s>u</s></p>"
        "<n xmlns='urn:d'><m>v</m></n><p Id='p2'><q>w</q></p><a:k><a:k x='y'>z</a:k></a:k>"
        "<k/><sig>@</sig></r>";
    const std::string xpaths[] = {
        "1",
        "not(ancestor-or-self::sig)",
        // Subtrees named by the test alone: nested, in a namespace, in none, spaced out.
        "ancestor-or-self::a:k",
        "not(ancestor-or-self::a:k)",
        " not ( ancestor-or-self :: k ) ",
        "ancestor-or-self::p",
        "not(ancestor-or-self::r)",
        "ancestor-or-self::p[@Id='p2']",
        "self::text() or self::q",
        "count(ancestor-or-self::*) &gt; 2",
        "namespace::a or self::*",
        "self::comment() or self::p",
        "ancestor-or-self::*[local-name()=local-name(here()/..)]",
        "count(ancestor-or-self::node() | here()/ancestor::sig) = count(ancestor-or-self::node())",
        // The string functions, which these transforms count, select what libxml2's select.
        "contains(string(.), 't') or string-length() = 1",
        "normalize-space() = 'u' or starts-with(name(), 's')",
        "translate(name(), 'pq', 'PQ') = 'Q' or substring-before(concat(name(), 'x'), 'x') = 'm'",
        "substring-after(string(), 'v') = '' and substring(string(..), 1, 1) = 'w'",
        "number(@a:x) = 1 or sum(@a:y) = 2 or string() = 'w' or lang('en')",
        "position() mod 3 = 1 or last() &lt; 10",
        // Unions and comparisons, which these transforms rewrite into counted functions.
        "count(. | //q) = count(//q) or self::* = //s",
        "(//p | //q)[2] = . or @* &lt; //q/@a:y or //p/@Id != @Id",
    };
    const Filters filters[] = {
        {{"intersect", "//p"}},
        {{"subtract", "//q"}},
        {{"intersect", "//p"}, {"subtract", "//q"}, {"union", "//s"}},
        {{"union", "//*[local-name()='n']"}},
        {{"intersect", "//q"}, {"union", "//*[local-name()='m']"}, {"subtract", "//q/@*"}},
        {{"intersect", "/"}, {"subtract", "here()/ancestor::sig"}},
        {{"subtract", "//comment()"}},
        {{"intersect", "//p[@Id='p1']"}, {"union", "//p[@Id='p2']/q"}},
        {{"intersect", "//@*"}},
        {{"intersect", "//*//*//*"}},
        {{"intersect", "//*[contains(concat(string(), '|'), 'u|')]"}},
        {{"union", "id('p2')"}, {"subtract", "//*[string-length(normalize-space()) = 1]"}},
        {{"intersect", "//q | //s | //n"}, {"subtract", "//*[. = //s | //m]"}},
        {{"union", "//p[q = 't' or q = //s][. != //q] | //comment()"}},
    };
    std::vector<std::pair<std::string, bool>> rows;
    for (const std::string& x : xpaths) {
        rows.emplace_back(xpath_transform(x), false);
    }
    for (const Filters& f : filters) {
        rows.emplace_back(xpath2_transform(f), true);
    }
    for (const auto& row : rows) {
        for (const char* uri : {"", "#xpointer(id('p1'))"}) {
            SCOPED_TRACE(row.first + " over '" + uri + "'");
            const std::string text = replaced(document, "@", row.first);
            CXMLDocPtrEx doc;
            ASSERT_EQ(doc.Import(ATL::CStringA(text.c_str())), S_OK);
            static const xmlChar* kIds[] = {BAD_CAST "Id", nullptr};
            xmlSecAddIDs(doc.GetHandle(), doc.GetRootElement(), kIds);
            xmlNodePtr node =
                xmlSecFindNode(doc.GetRootElement(), xmlSecNodeTransform, xmlSecDSigNs);
            ASSERT_NE(node, nullptr);
            const TransformRun library = run_transform(
                doc.GetHandle(), node,
                row.second ? xmlSecTransformXPath2GetKlass() : xmlSecTransformXPathGetKlass(), uri);
            const TransformRun bounded = run_transform(
                doc.GetHandle(), node,
                row.second ? XmlBoundedXPath2Transform() : XmlBoundedXPathTransform(), uri);
            ASSERT_GE(library.rc, 0);
            EXPECT_GE(bounded.rc, 0);
            EXPECT_EQ(bounded.octets, library.octets);
        }
    }
}

// The XPath transform over a flat document of n text and comment siblings (whose order libxml2's
// comparison of nodes finds by walking the siblings one by one): its node-set work at 4n is about
// four times that at n, and the selection is still the library's own transform's.
TEST(XmlXPathBounds, WorkOverAFlatDocumentGrowsWithIt) {
    ASSERT_EQ(LoadXMLLibs(), S_OK);
    // The test of subtrees alone, and an expression asked of every node.
    for (const char* expression :
         {"not(ancestor-or-self::sig)", "not(ancestor-or-self::sig) and true()"}) {
        SCOPED_TRACE(expression);
        uint64_t work[2] = {};
        const int sizes[2] = {1000, 4000};
        for (int i = 0; i < 2; ++i) {
            std::string text = "<r>";
            for (int k = 0; k < sizes[i]; ++k) {
                text += "t" + std::to_string(k) + "<!---->";
            }
            text += "<sig>" + xpath_transform(expression) + "</sig></r>";
            CXMLDocPtrEx doc;
            ASSERT_EQ(doc.Import(ATL::CStringA(text.c_str())), S_OK);
            xmlNodePtr node =
                xmlSecFindNode(doc.GetRootElement(), xmlSecNodeTransform, xmlSecDSigNs);
            ASSERT_NE(node, nullptr);
            const uint64_t before = trv::work::Read(trv::work::Event::kNodeSetWork);
            const TransformRun bounded =
                run_transform(doc.GetHandle(), node, XmlBoundedXPathTransform(), "");
            work[i] = trv::work::Read(trv::work::Event::kNodeSetWork) - before;
            EXPECT_GE(bounded.rc, 0);
            if (i == 0) {
                const TransformRun library =
                    run_transform(doc.GetHandle(), node, xmlSecTransformXPathGetKlass(), "");
                EXPECT_EQ(bounded.octets, library.octets);
            }
        }
        EXPECT_GT(work[0], 0u);
        EXPECT_LE(work[1], work[0] * 9 / 2) << work[0] << " then " << work[1];
    }
}

// ---- a signature whose reference costs the cube of the document
// -------------------------------------

// Every node tests every pair of elements: the cube of the number of elements.
const char kCubic[] = "not(//*[//*[name()='none']])";

// An enveloping XML-Signature template whose one Reference selects its Object with the transform.
std::string xpath_template(const std::string& transform, const std::string& objectText) {
    return xades_test::enveloping_template(transform, objectText);
}

using xades_test::Outcome;
using xades_test::sign_template;

Outcome verify(const std::string& doc) {
    return xades_test::verify_document(doc);
}

class XmlXPathBoundsSigned : public xades_test::RsaSigned {};

TEST_F(XmlXPathBoundsSigned, ACubicExpressionStopsVerificationAtTheBudget) {
    const std::string object = "<d>signed text</d>" + padding(400);
    // Each control signed as it stands; its hostile copy has the text `from` replaced by `to`.
    const struct {
        const char* name;
        std::string control;
        std::string from;
        std::string to;
        bool evaluated;
    } cases[] = {
        {"XPath", xpath_transform("1"), ">1</ds:XPath>", std::string(">") + kCubic + "</ds:XPath>",
         true},
        {"XPath Filter 2.0", xpath2_transform({{"intersect", "/"}}), "/</f:XPath>",
         "/</f:XPath><f:XPath Filter=\"subtract\">//*[//*[//*[name()='none']]]</f:XPath>", true},
        {"nested deeper than the limit", xpath_transform("1"), ">1</ds:XPath>",
         ">" + std::string(65, '(') + "1" + std::string(65, ')') + "</ds:XPath>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome control = sign_template(m_cert.get(), xpath_template(c.control, object));
        ASSERT_TRUE(control.ok) << std::hex << control.error;
        const Outcome verified = verify(control.text);
        EXPECT_TRUE(verified.ok) << std::hex << verified.error;

        // The control with its expression replaced: the signature no longer holds, but the
        // reference runs before the signature value is checked.
        const std::string hostile = replaced(control.text, c.from, c.to);
        ASSERT_FALSE(hostile.empty());
        xades_test::trace_on();
        CXPathBudget outer;
        const Outcome r = verify(hostile);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, kQuota) << std::hex << r.error;
        // Stopped within the budget of a document of this size (the nested expression before it
        // is evaluated).
        EXPECT_EQ(outer.Spent() > 0, c.evaluated);
        EXPECT_LE(outer.Spent(), XPathOperationLimit() + 1000 * XPathOperationsPerNode());
        EXPECT_TRUE(xades_test::contains(xades_test::trace(), "went over their limits"));
        xades_test::trace_off();
    }
}

TEST_F(XmlXPathBoundsSigned, TheLimitsAreSettings) {
    const std::string object = "<d>signed text</d>" + padding(5);
    const Outcome control =
        sign_template(m_cert.get(), xpath_template(xpath_transform(kCubic), object));
    ASSERT_TRUE(control.ok) << std::hex << control.error;
    {
        CXPathBudget outer;
        EXPECT_TRUE(verify(control.text).ok);
        // Over 20 elements, each node testing every pair of them.
        EXPECT_GT(outer.Spent(), 20u * 20u * 20u);
    }
    // The fixed part alone, then the part for each node alone.
    ASSERT_EQ(support_registry_set_long("\\config\\XAdES\\XPathOperationsPerCharacter", 0), 0);
    ASSERT_EQ(support_registry_set_long("\\config\\XAdES\\XPathOperationLimit", 1000), 0);
    ASSERT_EQ(support_registry_set_long("\\config\\XAdES\\XPathOperationsPerNode", 0), 0);
    {
        CXPathBudget outer;
        const Outcome r = verify(control.text);
        EXPECT_EQ(r.error, kQuota) << std::hex << r.error;
        EXPECT_EQ(outer.Spent(), 1000u);
    }
    ASSERT_EQ(support_registry_set_long("\\config\\XAdES\\XPathOperationLimit", 1), 0);
    ASSERT_EQ(support_registry_set_long("\\config\\XAdES\\XPathOperationsPerNode", 2), 0);
    {
        CXPathBudget outer;
        const Outcome r = verify(control.text);
        EXPECT_EQ(r.error, kQuota) << std::hex << r.error;
        EXPECT_LT(outer.Spent(), 1000u);
    }
    support_registry_delete_value("\\config\\XAdES\\XPathOperationLimit");
    support_registry_delete_value("\\config\\XAdES\\XPathOperationsPerNode");
    support_registry_delete_value("\\config\\XAdES\\XPathOperationsPerCharacter");
    ASSERT_EQ(support_registry_set_long("\\config\\XAdES\\XPathDepthLimit", 2), 0);
    EXPECT_EQ(verify(control.text).error, kQuota);
    support_registry_delete_value("\\config\\XAdES\\XPathDepthLimit");
    EXPECT_TRUE(verify(control.text).ok);
}

// ---- work libxml2 does not count ----------------------------------------------------------------

// The hostile documents of each kind at a small size, each beside a control of the same kind
// that verifies: string functions over long texts, a Filter 2.0 expression of many descendant
// steps over nested elements, many Filter 2.0 filters. Each stops with ERROR_NOT_ENOUGH_QUOTA
// within the budget of its document.
TEST_F(XmlXPathBoundsSigned, UncountedWorkStopsVerificationAtTheBudget) {
    const std::string a(2000, 'a');
    const std::string b(2000, 'b');
    const std::string texts = "<Doc><A>" + a + "</A><B>" + b + "</B></Doc>";
    std::string concat100 = "concat(string(//A)";
    for (int i = 1; i < 100; ++i) {
        concat100 += ", string(//A)";
    }
    concat100 += ")";
    std::string unions;
    for (int i = 0; i < 3000; ++i) {
        unions += "<f:XPath Filter=\"union\">here()</f:XPath>";
    }
    const std::string manyNodes = texts + padding(2000);
    const struct {
        const char* name;
        std::string object;
        std::string control;
        std::string from;
        std::string to;
    } cases[] = {
        {"translate over two long texts", texts,
         xpath_transform("string-length(translate(string(self::text()), 'xyz', '')) &gt;= 0"),
         "translate(string(self::text()), 'xyz', '')", "translate(string(//A), string(//B), '')"},
        {"contains of a long prefix of the document", texts,
         xpath_transform("not(contains(self::text(), 'zzz'))"),
         "not(contains(self::text(), 'zzz'))",
         "contains(string(/), concat(substring(string(/), 1, 1500), 'b'))"},
        {"a hundred copies of a long text", texts,
         xpath2_transform({{"intersect", "//Doc[string-length(concat(string(//A), 'x')) &gt; 0]"}}),
         "concat(string(//A), 'x')", concat100},
        {"many Filter 2.0 filters", manyNodes,
         xpath2_transform({{"intersect", "//Doc"}, {"union", "here()"}}), "here()</f:XPath>",
         "here()</f:XPath>" + unions},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome control = sign_template(m_cert.get(), xpath_template(c.control, c.object));
        ASSERT_TRUE(control.ok) << std::hex << control.error;
        const Outcome verified = verify(control.text);
        EXPECT_TRUE(verified.ok) << std::hex << verified.error;

        const std::string hostile = replaced(control.text, c.from, c.to);
        ASSERT_FALSE(hostile.empty());
        xades_test::trace_on();
        CXPathBudget outer;
        const Outcome r = verify(hostile);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, kQuota) << std::hex << r.error;
        // Within the budget of the document (the 3,000 filters are 12,000 nodes of it).
        EXPECT_LE(outer.Spent(), XPathOperationLimit() + 16000 * XPathOperationsPerNode() +
                                     20000 * XPathOperationsPerCharacter());
        EXPECT_TRUE(xades_test::contains(xades_test::trace(), "went over their limits"));
        xades_test::trace_off();
    }
}

// Real signatures' expressions verify under the default budget: the enveloped-signature XPath,
// here()-based selections, Filter 2.0 intersect and subtract, as the XML Security Library's test
// vectors write them.
TEST_F(XmlXPathBoundsSigned, RealExpressionsVerify) {
    const std::string object =
        "<Doc><A Id='a1'>" + std::string(5000, 'a') + "</A><B>b</B></Doc>" + padding(1000);
    const std::string dsig = std::string(" xmlns:dsig='") + kDs + "'";
    const std::string transforms[] = {
        xpath_transform("not(ancestor-or-self::ds:SignatureValue)"),
        xpath_transform("count(ancestor-or-self::dsig:Object | here()/ancestor::dsig:Signature[1]/"
                        "dsig:Object) = count(ancestor-or-self::dsig:Object)")
            .insert(13, dsig),
        xpath_transform("ancestor-or-self::A or self::text()[parent::B]"),
        xpath_transform("string-length(string(self::text())) &gt; 0 or self::*"),
        xpath2_transform({{"intersect", "//Doc"}, {"subtract", "//B"}}),
        xpath2_transform(
            {{"intersect", "/"}, {"subtract", "here()/ancestor::ds:Signature/ds:SignedInfo"}}),
        xpath2_transform({{"intersect", "id('a1')"}, {"union", "//B[normalize-space() = 'b']"}}),
    };
    for (const std::string& t : transforms) {
        SCOPED_TRACE(t);
        const Outcome control = sign_template(m_cert.get(), xpath_template(t, object));
        ASSERT_TRUE(control.ok) << std::hex << control.error;
        const Outcome verified = verify(control.text);
        EXPECT_TRUE(verified.ok) << std::hex << verified.error;
    }
}

// libxml2 sorts the node sets of an evaluation, and its comparison of two text or comment nodes
// walks back over the like siblings before them: over 96 KB of text and comments with no element
// among them, sorting every node took seconds that no count saw. Such expressions are charged the
// walks their sorts may take and stop at the budget; over the same siblings, expressions whose sets
// hold only elements, such as the enveloped-signature one, still verify.
TEST_F(XmlXPathBoundsSigned, SortsOverLongRunsOfTextAreCharged) {
    std::string run;
    for (int i = 0; i < 10700; ++i) {
        run += "<!--c-->t";
    }
    const std::string object = "<d>signed text</d>";
    const struct {
        const char* name;
        std::string transform;
        bool verifies;
    } cases[] = {
        {"every node, Filter 2.0", xpath2_transform({{"intersect", "//node()"}}), false},
        {"the siblings before each node",
         xpath_transform("count(preceding-sibling::node()) &gt;= 0"), false},
        {"the enveloped-signature expression",
         xpath_transform("not(ancestor-or-self::ds:SignatureValue)"), true},
        {"elements, Filter 2.0",
         xpath2_transform({{"intersect", "//d | here()/ancestor::ds:Signature[1]"}}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome control = sign_template(m_cert.get(), xpath_template(c.transform, object));
        ASSERT_TRUE(control.ok) << std::hex << control.error;
        EXPECT_TRUE(verify(control.text).ok);

        // Signed over the long run: verifies, or stops at the budget.
        const Outcome grown =
            sign_template(m_cert.get(), xpath_template(c.transform, run + object));
        if (c.verifies) {
            ASSERT_TRUE(grown.ok) << std::hex << grown.error;
            EXPECT_TRUE(verify(grown.text).ok);
            continue;
        }
        // The control with the run put in: no longer its digest, but the reference is run first.
        const std::string hostile = replaced(control.text, object, run + object);
        ASSERT_GE(hostile.size(), 96000u);
        xades_test::trace_on();
        CXPathBudget outer;
        const Outcome r = verify(hostile);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, kQuota) << std::hex << r.error;
        EXPECT_LE(outer.Spent(), XPathOperationLimit() + 25000 * XPathOperationsPerNode() +
                                     100000 * XPathOperationsPerCharacter());
        EXPECT_TRUE(xades_test::contains(xades_test::trace(), "went over their limits"));
        xades_test::trace_off();
    }
}

// A path of descendant steps over nested elements costs the number of steps times the square of
// the depth; libxml2's streaming matcher, which takes such a bare path, spent the power of the
// depth and counted a node each. Counted now, it runs out of a budget of a few thousand.
TEST_F(XmlXPathBoundsSigned, DescendantStepsAreCounted) {
    std::string nested;
    for (int i = 0; i < 30; ++i) {
        nested += "<e>";
    }
    for (int i = 0; i < 30; ++i) {
        nested += "</e>";
    }
    const Outcome control = sign_template(
        m_cert.get(), xpath_template(xpath2_transform({{"intersect", "//e"}}), nested));
    ASSERT_TRUE(control.ok) << std::hex << control.error;
    const std::string hostile = replaced(control.text, ">//e<", ">//*//*//*//*//*<");
    {
        CXPathBudget outer;
        const Outcome r = verify(hostile);
        EXPECT_FALSE(r.ok);
        // Steps from up to thirty elements over their descendants.
        EXPECT_GT(outer.Spent(), 30u * 30u);
    }
    ASSERT_EQ(support_registry_set_long("\\config\\XAdES\\XPathOperationLimit", 2000), 0);
    ASSERT_EQ(support_registry_set_long("\\config\\XAdES\\XPathOperationsPerNode", 0), 0);
    ASSERT_EQ(support_registry_set_long("\\config\\XAdES\\XPathOperationsPerCharacter", 0), 0);
    EXPECT_TRUE(verify(control.text).ok);
    EXPECT_EQ(verify(hostile).error, kQuota);
    support_registry_delete_value("\\config\\XAdES\\XPathOperationLimit");
    support_registry_delete_value("\\config\\XAdES\\XPathOperationsPerNode");
    support_registry_delete_value("\\config\\XAdES\\XPathOperationsPerCharacter");
}

// ---- a cipher reference whose transform costs the cube of the document
// ----------------------------------

using xades_test::encrypt_for_recipient;
using xades_test::kRecipient;

using xml_docs::cipher_by_reference;

Outcome decrypt(const std::string& doc) {
    CRYPT_DECRYPT_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    PCRYPT_DATA_BLOB out = nullptr;
    Outcome r;
    CSP_SetLastError(0);
    r.ok = CryptDecryptXml(&para, reinterpret_cast<const BYTE*>(doc.data()),
                           static_cast<DWORD>(doc.size()), &out);
    r.error = r.ok ? 0 : CSP_GetLastError();
    if (out != nullptr) {
        r.text.assign(reinterpret_cast<const char*>(out->pbData), out->cbData);
        EXPECT_TRUE(XadesFreeBlob(out));
    }
    return r;
}

TEST(XmlXPathBoundsEncrypted, ACubicExpressionStopsDecryptionAtTheBudget) {
    ASSERT_EQ(LoadXMLLibs(), S_OK);
    const std::string encrypted = encrypt_for_recipient("<Secret>protected text</Secret>");
    ASSERT_FALSE(encrypted.empty());
    const Outcome control = decrypt(cipher_by_reference(encrypted, "self::text()[parent::Stash]"));
    ASSERT_TRUE(control.ok) << std::hex << control.error;
    EXPECT_TRUE(xades_test::contains(control.text, "<Secret>protected text</Secret>"));

    xades_test::trace_on();
    CXPathBudget outer;
    const Outcome r = decrypt(
        cipher_by_reference(encrypted, std::string(kCubic) + " and self::text()[parent::Stash]"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, kQuota) << std::hex << r.error;
    EXPECT_TRUE(r.text.empty());
    EXPECT_GT(outer.Spent(), 0u);
    EXPECT_LE(outer.Spent(), XPathOperationLimit() + 1000 * XPathOperationsPerNode());
    EXPECT_TRUE(xades_test::contains(xades_test::trace(), "went over their limits"));
    xades_test::trace_off();
}

TEST(XmlXPathBoundsEncrypted, StringWorkStopsDecryptionAtTheBudget) {
    ASSERT_EQ(LoadXMLLibs(), S_OK);
    const std::string encrypted = encrypt_for_recipient("<Secret>protected text</Secret>");
    ASSERT_FALSE(encrypted.empty());
    const std::string pad = "<Pad>" + std::string(3000, 'a') + "</Pad>";
    const Outcome control = decrypt(cipher_by_reference(
        encrypted, "not(contains(self::text(), 'zzz')) and self::text()[parent::Stash]", pad));
    ASSERT_TRUE(control.ok) << std::hex << control.error;
    EXPECT_TRUE(xades_test::contains(control.text, "<Secret>protected text</Secret>"));

    xades_test::trace_on();
    CXPathBudget outer;
    const Outcome r = decrypt(
        cipher_by_reference(encrypted,
                            "contains(string(/), concat(substring(string(/), 1, 1500), 'b')) or "
                            "self::text()[parent::Stash]",
                            pad));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, kQuota) << std::hex << r.error;
    EXPECT_TRUE(r.text.empty());
    EXPECT_LE(outer.Spent(), XPathOperationLimit() + 1000 * XPathOperationsPerNode() +
                                 5000 * XPathOperationsPerCharacter());
    EXPECT_TRUE(xades_test::contains(xades_test::trace(), "went over their limits"));
    xades_test::trace_off();
}

}  // namespace
