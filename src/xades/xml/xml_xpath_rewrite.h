// A document's XPath 1.0 expression made countable: libxml2 merges a union (A | B), compares two
// node sets (=, !=, <, <=, >, >=) and merges what a step along an axis such as descendant gives
// from each of several context nodes inside its evaluator, where nothing can count the work, and
// that work grows with the product of the two sides. The expression is parsed by the grammar of
// XPath 1.0 and written out again with each union, each chain of comparisons and each such step
// from several nodes a call of a function of ours, which charges what it does to the evaluation's
// count (xml_xpath_filter.h) and computes what libxml2 computes: the union and the step's merge
// by hashing the nodes, the comparison of two node sets by hashing their string values or taking
// the least and greatest of their numbers, any other comparison by libxml2's own.
#pragma once

#include <libxml/xpath.h>

#include <string>
#include <unordered_map>

#include "xades/private.h"

// The names the rewritten expressions call (xml_xpath_operators.cpp); an expression of the document
// may not name them.
constexpr char kXPathUnionFunction[] = "trv-union";
constexpr char kXPathCompareFunction[] = "trv-compare";
constexpr char kXPathStepFunction[] = "trv-step";

// The expression with its unions and comparisons rewritten; false when it is not an expression of
// XPath 1.0 or names one of the functions below itself. Each token and the space before it is
// copied as it stands, so the rest reads to libxml2 as before.
bool RewriteXPathOperators(const std::string& expression, std::string& rewritten);

// The function of the rewritten expressions of that name (no namespace), or null.
xmlXPathFunction XPathOperatorFunction(const xmlChar* name, const xmlChar* uri);

// id() as libxml2 computes it (the elements in the order of the identifiers, each once), with the
// elements found kept apart by hashing: libxml2 searches what it found before for each one.
void XPathIdFunction(xmlXPathParserContextPtr ctxt, int nargs);

// Whether the expression is ancestor-or-self::N or not(ancestor-or-self::N) for a name N without a
// wildcard (given as written, perhaps prefixed): true of a node exactly when the node lies in (or,
// negated, outside) the subtree of an element named N, which the XML Security Library's node sets
// say without asking each node.
bool XPathAncestorOrSelfTest(const std::string& expression, bool& negated, std::string& name);

// The steps the rewritten expressions pass as strings, compiled once while an object lives (one
// evaluation of a document's expression, however often it calls them); without one open on the
// thread each call compiles its step.
class CXPathStepCache {
public:
    CXPathStepCache() noexcept;
    ~CXPathStepCache();
    CXPathStepCache(const CXPathStepCache&) = delete;
    CXPathStepCache& operator=(const CXPathStepCache&) = delete;

    // The compiled step, owned by the cache; null when it does not compile.
    xmlXPathCompExprPtr Get(const xmlChar* step);
    static CXPathStepCache* Current() noexcept;

private:
    std::unordered_map<std::string, xmlXPathCompExprPtr> m_compiled;
    CXPathStepCache* m_previous;
};

// Which nodes other than elements the expression may put several of into one node set, so that
// libxml2's sorts compare them (its comparison of two such nodes walks their sibling lists): text,
// comment and processing-instruction nodes (a node-type test other than in a first step on the
// self or parent axis, which gives one node at most as '.' does, or such a step or '.' after '//'
// or beside a union) and attributes of one element (the attribute axis with a wildcard, or beside
// a union).
// Node tests by name on other axes give elements, which libxml2 compares by their index. For an
// expression RewriteXPathOperators takes.
struct XPathSortedNodes {
    bool others = false;
    bool attributes = false;
};
XPathSortedNodes XPathNodesSorted(const std::string& expression);
