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
