// The XPath and XPath Filter 2.0 transforms a signed or encrypted document may name, evaluated
// under bounds: every evaluation stops after an operation limit, and an expression nested deeper
// than a depth limit is refused before it is compiled. The XML Security Library's own transforms
// of the same algorithms make their XPath contexts where no limit can be set; these take their
// place on the lists of allowed transforms (xml_transforms.h).
//
// The limits come from the configuration store: XPathOperationLimit (operations any run may
// spend), XPathOperationsPerNode and XPathOperationsPerCharacter (what each node and each
// character of text of the document add to that, so that a large document is not refused for being
// large) and XPathDepthLimit, all under \config\XAdES; missing or out of range means the default.
// While a CXPathBudget is open on the thread, the operations are shared by every evaluation of that
// scope: one verification or decryption spends them once, however many references or transforms it
// runs, and its work stays linear in the document.
//
// An operation is what the work costs, not only what libxml2 counts (a step, a node an axis
// visits): the string functions charge the characters they read and compare (translate and
// contains the product of their arguments' lengths), reading a node's string value charges its
// subtree, every filter charges the document's nodes that canonicalisation will look up in its
// set, and the XPath transform's set of every node is made in one walk. Expressions are always
// evaluated, never matched by libxml2's streaming matcher, whose work is not counted. Unions,
// comparisons and steps from many nodes along axes that may reach one node twice, which libxml2
// would do in time the product of their sides, are rewritten into functions that do them in time
// linear in their sides and string values and charge that (xml_xpath_rewrite.h); libxml2's pairwise
// comparison, kept only where its result could differ, is charged the product. libxml2 sorts node
// sets inside its evaluation, where nothing can count: elements are compared by a document-order
// index put in for each evaluation, and an expression whose sets may hold several nodes of other
// kinds (whose comparison walks back over their like siblings) is charged, over a document where
// those walks are long, each operation times what the comparisons of a sort of the nodes it made
// may walk.
#pragma once

#include <libxml/xpath.h>
#include <xmlsec/transforms.h>

#include <string>
#include <utility>
#include <vector>

#include "win32/winerror.h"
#include "xades/private.h"

// The transforms (klass records) of http://www.w3.org/TR/1999/REC-xpath-19991116 and
// http://www.w3.org/2002/06/xmldsig-filter2.
xmlSecTransformId XmlBoundedXPathTransform();
xmlSecTransformId XmlBoundedXPath2Transform();

// The nodes of the document for which the compiled expression (a boolean) holds, each asked as
// libxml2 asks a predicate over the union (//. | //@* | //namespace::*): the node as the context,
// its position in the union and the union's size. The union is made in one walk and counted in the
// context as libxml2 counts it; the nodes stay in its order, so libxml2 is asked for no sort (its
// comparison of text nodes walks their siblings: a sort costs the square of a flat document). Null
// when an evaluation fails or the context's operation limit is reached.
xmlNodeSetPtr XPathSelectEveryNode(xmlXPathCompExprPtr compiled, xmlXPathContextPtr ctx);

// An expression of the XPath transform that names subtrees: ancestor-or-self::N holds of the nodes
// of the subtrees of the elements named N (their attributes and namespace nodes with them), and
// not(ancestor-or-self::N) of every other node. The XML Security Library's node sets say that
// with the elements alone, as its enveloped-signature transform does, so no node is asked.
struct XPathSubtreeTest {
    bool negated = false;
    std::string local;
    bool inNamespace = false;
    std::string uri;
};

// Whether the expression is such a test, its prefix (if any) bound by the declarations given.
bool XPathSubtreeTestOf(const std::string& expression,
                        const std::vector<std::pair<std::string, std::string>>& namespaces,
                        XPathSubtreeTest& test);

// The elements the test names that are not below another, in document order, found in one walk of
// the document (walked counts the nodes it visits). Null when memory fails.
xmlNodeSetPtr XPathSubtreeRoots(xmlDocPtr doc, const XPathSubtreeTest& test, unsigned long& walked);

// Puts them in the place of the library's own among the registered transforms (the library finds
// a document's transform there by its URI, then checks it against a context's list). 0 or -1.
int RegisterBoundedXPathTransforms();

// Operations (libxml2's count: steps evaluated and nodes visited) of any run, and what each node
// (element, attribute, text) of the document adds; no real signature comes near them (an XPath
// transform that keeps a Signature out of a document spends about 13 per node).
constexpr unsigned long kXPathDefaultOperationLimit = 1000000;
constexpr unsigned long kXPathDefaultOperationsPerNode = 256;
// What each character of the document's text and attribute values adds: a string function may read
// the whole text a few times over.
constexpr unsigned long kXPathDefaultOperationsPerCharacter = 16;
// Nesting of parentheses and brackets an expression may have.
constexpr long kXPathDefaultDepthLimit = 64;

unsigned long XPathOperationLimit();
unsigned long XPathOperationsPerNode();
unsigned long XPathOperationsPerCharacter();
long XPathDepthLimit();

// The operation budget of one verification or decryption on this thread (scopes nest: the inner
// one is in force while it lives).
class CXPathBudget {
public:
    // The budget of a run over the document (or of the fixed limit alone, without one).
    explicit CXPathBudget(xmlDocPtr doc = nullptr);
    ~CXPathBudget();
    CXPathBudget(const CXPathBudget&) = delete;
    CXPathBudget& operator=(const CXPathBudget&) = delete;

    unsigned long Limit() const noexcept { return m_limit; }
    // Nodes (elements, attributes, others) of the document of the scope (0 without one).
    unsigned long Nodes() const noexcept { return m_nodes; }
    // How far libxml2's comparison of two nodes of that document may walk back over the text,
    // comment and processing-instruction nodes beside one of them, and over the attributes of an
    // element (xml_xpath_filter.cpp).
    unsigned long OthersWalk() const noexcept { return m_othersWalk; }
    unsigned long AttributesWalk() const noexcept { return m_attributesWalk; }
    // Operations spent so far by the evaluations of this scope.
    unsigned long Spent() const noexcept { return m_spent; }
    // Whether an evaluation ran out of the budget, or an expression was nested too deep.
    bool Exceeded() const noexcept { return m_exceeded; }

    // For the transforms: the limit of the next evaluation and what it spent.
    unsigned long Remaining() const noexcept { return m_spent >= m_limit ? 0 : m_limit - m_spent; }
    void Spend(unsigned long operations, bool exceeded) noexcept;
    void MarkExceeded() noexcept { m_exceeded = true; }

    // The scope open on this thread, or null.
    static CXPathBudget* Current() noexcept;

private:
    unsigned long m_limit;
    unsigned long m_nodes = 0;
    unsigned long m_othersWalk = 0;
    unsigned long m_attributesWalk = 0;
    unsigned long m_spent = 0;
    bool m_exceeded = false;
    CXPathBudget* m_previous;
};

// For the functions that count their own work (xml_xpath_rewrite.h): charges the operations to
// the evaluation (false, with libxml2's error for the limit, past it); what is left of its limit;
// what reading a node's string value costs, counted no further than past bound; a product that
// stops at the largest value.
bool XPathCharge(xmlXPathParserContextPtr ctxt, unsigned long operations);
unsigned long XPathRemaining(xmlXPathParserContextPtr ctxt);
unsigned long XPathStringValueCost(xmlNodePtr node, unsigned long bound);
unsigned long XPathProduct(unsigned long a, unsigned long b);

// The code of a verification or decryption stopped by the limits: not enough quota.
const HRESULT XML_E_XPATH_LIMIT = HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA);
