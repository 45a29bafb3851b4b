// A document's XPath 1.0 expression made countable: libxml2 merges a union (A | B) and compares two
// node sets (=, !=, <, <=, >, >=) inside its evaluator, where nothing can count the work, and that
// work grows with the product of the two sides. The expression is parsed by the grammar of XPath
// 1.0 and written out again with each union and each chain of comparisons a call of a function of
// ours, which charges what it does to the evaluation's count (xml_xpath_filter.h) and computes
// what libxml2 computes: the union by hashing the nodes, the comparison of two node sets by
// hashing their string values or taking the least and greatest of their numbers, any other
// comparison by libxml2's own.
#pragma once

#include <libxml/xpath.h>

#include <string>

#include "xades/private.h"

// The names the rewritten expressions call (xml_xpath_operators.cpp); an expression of the document
// may not name them.
constexpr char kXPathUnionFunction[] = "trv-union";
constexpr char kXPathCompareFunction[] = "trv-compare";

// The expression with its unions and comparisons rewritten; false when it is not an expression of
// XPath 1.0 or names one of the functions below itself. Each token and the space before it is
// copied as it stands, so the rest reads to libxml2 as before.
bool RewriteXPathOperators(const std::string& expression, std::string& rewritten);

// The function of the rewritten expressions of that name (no namespace), or null.
xmlXPathFunction XPathOperatorFunction(const xmlChar* name, const xmlChar* uri);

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
