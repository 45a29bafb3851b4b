#include "xades/xml/xml_xpath_filter.h"

#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <xmlsec/list.h>
#include <xmlsec/nodeset.h>
#include <xmlsec/strings.h>
#include <xmlsec/xmltree.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/support.h"
#include "xades/xml/xml_libs.h"
#include "xades/xml/xml_walk.h"
#include "xades/xml/xml_xpath_rewrite.h"

namespace {

thread_local CXPathBudget* t_budget = nullptr;

unsigned long TextLength(const xmlNode* node) {
    return node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE
               ? static_cast<unsigned long>(xmlStrlen(node->content))
               : 0;
}

// How far libxml2's comparison of two nodes of the document may walk, beside their depth: back from
// a text, comment or processing-instruction node over the like siblings before it (from one at the
// top of the document, over all the document's children), and back over an element's attributes.
struct Walks {
    unsigned long others = 0;
    unsigned long attributes = 0;
};

// Elements, attributes and other nodes of the document, in one walk, the characters of its text
// and attribute values, and the walks of its comparisons.
unsigned long NodesOf(xmlDocPtr doc, unsigned long* characters = nullptr, Walks* walks = nullptr) {
    unsigned long count = 0;
    unsigned long text = 0;
    Walks longest;
    unsigned long topLevel = 0;
    bool otherAtTop = false;
    // Nodes other than elements just before the current one in its sibling list.
    unsigned long run = 0;
    xmlNodePtr node = doc == nullptr ? nullptr : doc->children;
    while (node != nullptr) {
        ++count;
        text += TextLength(node);
        if (node->parent == reinterpret_cast<xmlNodePtr>(doc)) {
            ++topLevel;
            otherAtTop = otherAtTop || node->type != XML_ELEMENT_NODE;
        }
        if (node->type == XML_ELEMENT_NODE) {
            unsigned long attributes = 0;
            for (xmlAttrPtr a = node->properties; a != nullptr; a = a->next) {
                ++count;
                ++attributes;
                for (const xmlNode* v = a->children; v != nullptr; v = v->next) {
                    text += TextLength(v);
                }
            }
            longest.attributes = std::max(longest.attributes, attributes);
            if (node->children != nullptr) {
                node = node->children;
                run = 0;
                continue;
            }
            run = 0;
        } else {
            longest.others = std::max(longest.others, ++run);
        }
        if (node->next == nullptr) {
            run = 0;
        }
        node = XmlNextAfterSubtree(node);
    }
    if (otherAtTop) {
        longest.others = std::max(longest.others, topLevel);
    }
    if (characters != nullptr) {
        *characters = text;
    }
    if (walks != nullptr) {
        *walks = longest;
    }
    return count;
}

// One expression of the transform and how its node set joins the others.
struct Filter {
    xmlXPathCompExprPtr compiled = nullptr;
    xmlSecNodeSetOp op = xmlSecNodeSetIntersection;
    // The expression is a boolean asked of every node of the document (XPathSelectEveryNode).
    bool overAllNodes = false;
    // The namespace declarations in scope for the element that bears the expression.
    std::vector<std::pair<std::string, std::string>> namespaces;
    // The nodes other than elements its node sets may hold several of.
    XPathSortedNodes sorted;
    // The XPath transform's expression names subtrees (subtreeTest): its set is made of them.
    bool subtrees = false;
    XPathSubtreeTest subtreeTest;
};

struct Filters {
    // XPath Filter 2.0: each result stands for its subtrees.
    bool filter2 = false;
    std::vector<Filter> items;

    ~Filters() {
        for (Filter& f : items) {
            if (f.compiled != nullptr) {
                xmlXPathFreeCompExpr(f.compiled);
            }
        }
    }
};

Filters*& StateOf(xmlSecTransformPtr transform) {
    return *reinterpret_cast<Filters**>(reinterpret_cast<xmlSecByte*>(transform) +
                                        sizeof(xmlSecTransform));
}

// The deepest nesting of parentheses and brackets outside string literals, and whether a variable
// is named there (no variable is bound for a document's expressions).
long NestingOf(const std::string& expression, bool& variable) {
    long depth = 0;
    long deepest = 0;
    char quote = 0;
    variable = false;
    for (char c : expression) {
        if (quote != 0) {
            quote = c == quote ? 0 : quote;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '(' || c == '[') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ')' || c == ']') && depth > 0) {
            --depth;
        } else if (c == '$') {
            variable = true;
        }
    }
    return deepest;
}

// The declarations in scope for the element, the nearest of each prefix (the default namespace
// has no part in XPath 1.0).
void CollectNamespaces(xmlNodePtr element,
                       std::vector<std::pair<std::string, std::string>>& namespaces) {
    std::set<std::string> seen;
    for (xmlNodePtr n = element; n != nullptr && n->type == XML_ELEMENT_NODE; n = n->parent) {
        for (xmlNsPtr ns = n->nsDef; ns != nullptr; ns = ns->next) {
            if (ns->prefix == nullptr || ns->href == nullptr) {
                continue;
            }
            std::string prefix(reinterpret_cast<const char*>(ns->prefix));
            if (seen.insert(prefix).second) {
                namespaces.emplace_back(prefix, reinterpret_cast<const char*>(ns->href));
            }
        }
    }
}

// Reads and compiles the expression the element bears, put between before and after; the
// expression as the document wrote it goes to written when asked for.
int ReadFilter(xmlNodePtr element, const char* before, const char* after, Filter& filter,
               std::string* written = nullptr) {
    xmlChar* content = xmlNodeGetContent(element);
    if (content == nullptr) {
        return -1;
    }
    std::string text(reinterpret_cast<const char*>(content));
    xmlFree(content);
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
        return -1;
    }
    const long limit = XPathDepthLimit();
    bool variable = false;
    if (NestingOf(text, variable) > limit) {
        XTRACE("Error: an XPath expression of the document is nested deeper than the limit (%ld)\n",
               limit);
        if (CXPathBudget* budget = CXPathBudget::Current()) {
            budget->MarkExceeded();
        }
        return -1;
    }
    if (variable) {
        XTRACE("Error: an XPath expression of the document names a variable\n");
        return -1;
    }
    // Its unions and comparisons made calls of functions that count their work.
    std::string rewritten;
    if (!RewriteXPathOperators(text, rewritten)) {
        XTRACE("Error: an XPath expression of the document does not parse\n");
        return -1;
    }
    // Always in parentheses: libxml2 evaluates a bare path such as //*//* with a streaming
    // matcher whose work grows with the power of the document's depth and is not counted.
    const std::string full = before + std::string("(") + rewritten + ")" + after;
    filter.compiled = xmlXPathCompile(BAD_CAST full.c_str());
    if (filter.compiled == nullptr) {
        return -1;
    }
    filter.sorted = XPathNodesSorted(text);
    CollectNamespaces(element, filter.namespaces);
    if (written != nullptr) {
        *written = std::move(text);
    }
    return 0;
}

// ---- work the operation count of libxml2 does not see -----------------------------------------
//
// libxml2 counts a step and a node an axis visits, not the characters a string function reads or
// writes. The functions below take the place of those of the core library that handle strings in
// the contexts of these transforms: each converts its arguments as libxml2 would, charges the
// characters it handles to the same count, then calls libxml2's own implementation.

// Adds the operations to the evaluation's count; past the limit the evaluation stops as libxml2
// stops it.
bool Charge(xmlXPathParserContextPtr ctxt, unsigned long operations) {
    xmlXPathContextPtr c = ctxt->context;
    if (c->opLimit != 0 && (c->opCount >= c->opLimit || operations >= c->opLimit - c->opCount)) {
        c->opCount = c->opLimit;
        xmlXPathErr(ctxt, XPATH_OP_LIMIT_EXCEEDED);
        return false;
    }
    c->opCount = operations > ULONG_MAX - c->opCount ? ULONG_MAX : c->opCount + operations;
    return true;
}

unsigned long Product(unsigned long a, unsigned long b) {
    return b != 0 && a > ULONG_MAX / b ? ULONG_MAX : a * b;
}

unsigned long Remaining(xmlXPathParserContextPtr ctxt) {
    xmlXPathContextPtr c = ctxt->context;
    return c->opLimit == 0 ? ULONG_MAX : c->opCount >= c->opLimit ? 0 : c->opLimit - c->opCount;
}

// What reading the string value of the node costs: one for each node of its subtree and one for
// each character of its text, counted no further than past bound.
unsigned long StringValueCost(xmlNodePtr node, unsigned long bound) {
    if (node == nullptr) {
        return 1;
    }
    switch (node->type) {
        case XML_NAMESPACE_DECL: {
            const xmlNs* ns = reinterpret_cast<const xmlNs*>(node);
            return 1 + static_cast<unsigned long>(xmlStrlen(ns->href));
        }
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
        case XML_COMMENT_NODE:
        case XML_PI_NODE:
            return 1 + static_cast<unsigned long>(xmlStrlen(node->content));
        case XML_ATTRIBUTE_NODE:
        case XML_ELEMENT_NODE:
        case XML_DOCUMENT_NODE:
        case XML_HTML_DOCUMENT_NODE:
        case XML_DOCUMENT_FRAG_NODE:
            break;
        default:
            return 1;
    }
    unsigned long cost = 1;
    xmlNodePtr cur = node->children;
    while (cur != nullptr && cost <= bound) {
        ++cost;
        if (cur->type == XML_TEXT_NODE || cur->type == XML_CDATA_SECTION_NODE) {
            cost += static_cast<unsigned long>(xmlStrlen(cur->content));
        }
        if (cur->type == XML_ELEMENT_NODE && cur->children != nullptr) {
            cur = cur->children;
            continue;
        }
        cur = XmlNextAfterSubtree(cur, node);
    }
    return cost;
}

// What converting the object to a string or a number costs: the string value of the first node
// of a node set in document order (the set is put in that order, as the conversion puts it).
unsigned long ConversionCost(xmlXPathObjectPtr obj, unsigned long bound) {
    if (obj == nullptr) {
        return 1;
    }
    switch (obj->type) {
        case XPATH_NODESET:
        case XPATH_XSLT_TREE:
            if (obj->nodesetval == nullptr || obj->nodesetval->nodeNr == 0) {
                return 1;
            }
            xmlXPathNodeSetSort(obj->nodesetval);
            return static_cast<unsigned long>(obj->nodesetval->nodeNr) +
                   StringValueCost(obj->nodesetval->nodeTab[0], bound);
        case XPATH_STRING:
            return 1 + static_cast<unsigned long>(xmlStrlen(obj->stringval));
        default:
            return 32;
    }
}

// What the function does with its (converted) arguments beyond reading them.
enum class Work {
    kRead,       // each character once
    kConcat,     // each argument appended to what the ones before it made
    kSearch,     // the second argument looked for at each position of the first
    kTranslate,  // each character of the first looked up in the second and third
    kLang,       // the argument, then the ancestors of the context node
};

struct CountedFunction {
    const char* name;
    const char* uri;
    xmlXPathFunction original;
    // Per argument: S converted to a string, N to a number, X left as it is (a node set's nodes
    // each read as strings); the last letter stands for any further arguments.
    const char* arguments;
    Work work;
    // Without arguments the function reads the string value of the context node.
    bool readsContextNode;
};

const char kXQueryFunctions[] = "http://www.w3.org/2002/08/xquery-functions";

const CountedFunction kCounted[] = {
    {"string", nullptr, xmlXPathStringFunction, "S", Work::kRead, true},
    {"concat", nullptr, xmlXPathConcatFunction, "S", Work::kConcat, false},
    {"starts-with", nullptr, xmlXPathStartsWithFunction, "SS", Work::kRead, false},
    {"contains", nullptr, xmlXPathContainsFunction, "SS", Work::kSearch, false},
    {"substring-before", nullptr, xmlXPathSubstringBeforeFunction, "SS", Work::kSearch, false},
    {"substring-after", nullptr, xmlXPathSubstringAfterFunction, "SS", Work::kSearch, false},
    {"substring", nullptr, xmlXPathSubstringFunction, "SNN", Work::kRead, false},
    {"string-length", nullptr, xmlXPathStringLengthFunction, "S", Work::kRead, true},
    {"normalize-space", nullptr, xmlXPathNormalizeFunction, "S", Work::kRead, true},
    {"translate", nullptr, xmlXPathTranslateFunction, "SSS", Work::kTranslate, false},
    {"number", nullptr, xmlXPathNumberFunction, "N", Work::kRead, true},
    {"sum", nullptr, xmlXPathSumFunction, "X", Work::kRead, false},
    {"id", nullptr, XPathIdFunction, "X", Work::kRead, false},
    {"lang", nullptr, xmlXPathLangFunction, "S", Work::kLang, false},
    // Not exported: taken from a context's table when first needed.
    {"escape-uri", kXQueryFunctions, nullptr, "SX", Work::kConcat, false},
};

// The function libxml2 registers under the name in a new context.
xmlXPathFunction RegisteredFunction(const CountedFunction& f) {
    if (f.original != nullptr) {
        return f.original;
    }
    xmlXPathContextPtr ctx = xmlXPathNewContext(nullptr);
    if (ctx == nullptr) {
        return nullptr;
    }
    xmlXPathFunction found = xmlXPathFunctionLookupNS(ctx, BAD_CAST f.name, BAD_CAST f.uri);
    xmlXPathFreeContext(ctx);
    return found;
}

// Converts the argument in place on the stack; its length when it is a string now.
bool ConvertArgument(xmlXPathParserContextPtr ctxt, int index, char kind, unsigned long& length) {
    xmlXPathObjectPtr obj = ctxt->valueTab[index];
    length = 0;
    if (obj == nullptr) {
        return true;
    }
    if (kind == 'X') {
        unsigned long cost = 1;
        if (obj->type == XPATH_NODESET && obj->nodesetval != nullptr) {
            for (int i = 0; i < obj->nodesetval->nodeNr && cost <= Remaining(ctxt); ++i) {
                cost += StringValueCost(obj->nodesetval->nodeTab[i], Remaining(ctxt));
            }
        } else if (obj->type == XPATH_STRING) {
            length = static_cast<unsigned long>(xmlStrlen(obj->stringval));
            cost += length;
        }
        return Charge(ctxt, cost);
    }
    const xmlXPathObjectType target = kind == 'S' ? XPATH_STRING : XPATH_NUMBER;
    if (obj->type != target) {
        if (!Charge(ctxt, ConversionCost(obj, Remaining(ctxt)))) {
            return false;
        }
        xmlXPathObjectPtr converted =
            kind == 'S' ? xmlXPathConvertString(obj) : xmlXPathConvertNumber(obj);
        ctxt->valueTab[index] = converted;
        if (converted == nullptr) {
            xmlXPathErr(ctxt, XPATH_MEMORY_ERROR);
            return false;
        }
        obj = converted;
    }
    if (obj->type == XPATH_STRING) {
        length = static_cast<unsigned long>(xmlStrlen(obj->stringval));
    }
    return true;
}

void RunCounted(const CountedFunction& f, xmlXPathFunction original, xmlXPathParserContextPtr ctxt,
                int nargs) {
    if (ctxt == nullptr || ctxt->context == nullptr) {
        return;
    }
    if (nargs == 0 && f.readsContextNode) {
        xmlNodePtr node = ctxt->context->node;
        if (!Charge(ctxt, StringValueCost(node, Remaining(ctxt)))) {
            return;
        }
        // f() is f(string(.)) for each of these (number() reads the same string).
        if (f.arguments[0] == 'S') {
            xmlChar* text =
                node != nullptr ? xmlXPathCastNodeToString(node) : xmlStrdup(BAD_CAST "");
            xmlXPathObjectPtr arg = text != nullptr ? xmlXPathWrapString(text) : nullptr;
            if (arg == nullptr) {
                xmlFree(text);
                XP_ERROR(XPATH_MEMORY_ERROR);
            }
            if (valuePush(ctxt, arg) < 0) {
                xmlXPathFreeObject(arg);
                return;
            }
            nargs = 1;
        }
    }
    std::array<unsigned long, 4> lengths{};
    unsigned long total = 0;
    unsigned long concatenated = 0;
    if (nargs > 0 && ctxt->valueNr >= ctxt->valueFrame + nargs) {
        const size_t kinds = strlen(f.arguments);
        for (int i = 0; i < nargs; ++i) {
            const char kind = f.arguments[std::min(static_cast<size_t>(i), kinds - 1)];
            unsigned long length = 0;
            if (!ConvertArgument(ctxt, ctxt->valueNr - nargs + i, kind, length)) {
                return;
            }
            if (static_cast<size_t>(i) < lengths.size()) {
                lengths[i] = length;
            }
            total = length > ULONG_MAX - total ? ULONG_MAX : total + length;
            concatenated = total > ULONG_MAX - concatenated ? ULONG_MAX : concatenated + total;
        }
        ctxt->value = ctxt->valueTab[ctxt->valueNr - 1];
    }
    unsigned long work = total;
    switch (f.work) {
        case Work::kRead:
            break;
        case Work::kConcat:
            work = concatenated;
            break;
        case Work::kSearch:
            // Each position of the first, compared with as much of the second as the first holds.
            work = Product(lengths[0] + 1, std::min(lengths[0], lengths[1]) + 1);
            break;
        case Work::kTranslate:
            work = Product(lengths[0] + 1, lengths[1] + lengths[2] + 1);
            break;
        case Work::kLang: {
            unsigned long depth = 0;
            for (xmlNodePtr n = ctxt->context->node;
                 n != nullptr && n->type != XML_NAMESPACE_DECL && n->type != XML_DOCUMENT_NODE;
                 n = n->parent) {
                ++depth;
            }
            work = total + depth;
            break;
        }
    }
    if (!Charge(ctxt, work + 1)) {
        return;
    }
    original(ctxt, nargs);
}

template <size_t I>
void Counted(xmlXPathParserContextPtr ctxt, int nargs) {
    static const xmlXPathFunction original = RegisteredFunction(kCounted[I]);
    if (original == nullptr) {
        XP_ERROR(XPATH_UNKNOWN_FUNC_ERROR);
    }
    RunCounted(kCounted[I], original, ctxt, nargs);
}

template <size_t... I>
constexpr std::array<xmlXPathFunction, sizeof...(I)> CountedTable(std::index_sequence<I...>) {
    return {{Counted<I>...}};
}

constexpr auto kCountedFunctions =
    CountedTable(std::make_index_sequence<sizeof(kCounted) / sizeof(kCounted[0])>());

// Looked up before the functions the context registers: the counted ones in their place.
xmlXPathFunction LookupCounted(void* /*data*/, const xmlChar* name, const xmlChar* uri) {
    if (xmlXPathFunction op = XPathOperatorFunction(name, uri)) {
        return op;
    }
    for (size_t i = 0; i < kCountedFunctions.size(); ++i) {
        const CountedFunction& f = kCounted[i];
        if (xmlStrEqual(name, BAD_CAST f.name) &&
            (f.uri == nullptr ? uri == nullptr : xmlStrEqual(uri, BAD_CAST f.uri) == 1)) {
            return kCountedFunctions[i];
        }
    }
    return nullptr;
}

// here(): the element whose text is the expression.
void HereFunction(xmlXPathParserContextPtr ctxt, int nargs) {
    CHECK_ARITY(0);
    if (ctxt->context->here == nullptr) {
        XP_ERROR(XPATH_INVALID_CTXT);
    }
    valuePush(ctxt, xmlXPathNewNodeSet(ctxt->context->here));
}

// Walks of libxml2's comparison no longer than this cost what any document's sorts cost.
const unsigned long kShortWalk = 16;

// What one counted operation of an evaluation of the filter may cost in libxml2's sorts of its node
// sets: a set of k nodes, each counted when it was made, is sorted in about k log2 k comparisons,
// and each comparison may walk twice the longest walk back over the nodes that set can hold.
unsigned long SortScale(const Filter& filter, unsigned long nodes, const Walks& walks) {
    unsigned long walk = 0;
    if (filter.sorted.others) {
        walk = walks.others;
    }
    if (filter.sorted.attributes) {
        walk = std::max(walk, walks.attributes);
    }
    if (walk <= kShortWalk) {
        return 1;
    }
    unsigned long log2 = 1;
    while (log2 < 63 && (1UL << log2) <= nodes) {
        ++log2;
    }
    return Product(Product(2, walk), log2);
}

// libxml2 compares two elements by an index it keeps in their content when the document has one
// (xmlXPathOrderDocElems), and otherwise walks their sibling lists, which costs the square of a
// flat document. The index is put in for an evaluation and taken out after it.
class ElementIndex {
public:
    explicit ElementIndex(xmlDocPtr doc) : m_doc(doc) { xmlXPathOrderDocElems(doc); }
    ~ElementIndex() {
        xmlNodePtr node = m_doc->children;
        while (node != nullptr) {
            if (node->type == XML_ELEMENT_NODE) {
                node->content = nullptr;
                if (node->children != nullptr) {
                    node = node->children;
                    continue;
                }
            }
            node = XmlNextAfterSubtree(node);
        }
    }
    ElementIndex(const ElementIndex&) = delete;
    ElementIndex& operator=(const ElementIndex&) = delete;

private:
    xmlDocPtr m_doc;
};

// Evaluates the filter over the document under what is left of the budget (or the limit of one
// evaluation when no budget is open), the evaluation charged upfront operations before it starts
// and each of its own scale times. The node set, the caller's to free, or null.
xmlNodeSetPtr Evaluate(const Filter& filter, xmlDocPtr doc, xmlNodePtr here, unsigned long upfront,
                       unsigned long scale) {
    CXPathBudget* budget = CXPathBudget::Current();
    const unsigned long limit = budget != nullptr ? budget->Remaining() : XPathOperationLimit();
    if (limit <= upfront || (limit - upfront) / scale == 0) {
        if (budget != nullptr) {
            budget->Spend(limit, true);
        }
        XTRACE("Error: the XPath expressions of the document used up the operation limit\n");
        return nullptr;
    }
    xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
    if (ctx == nullptr) {
        return nullptr;
    }
    for (const auto& ns : filter.namespaces) {
        if (xmlXPathRegisterNs(ctx, BAD_CAST ns.first.c_str(), BAD_CAST ns.second.c_str()) != 0) {
            xmlXPathFreeContext(ctx);
            return nullptr;
        }
    }
    if (xmlXPathRegisterFunc(ctx, BAD_CAST "here", HereFunction) != 0) {
        xmlXPathFreeContext(ctx);
        return nullptr;
    }
    xmlXPathRegisterFuncLookup(ctx, LookupCounted, nullptr);
    ctx->here = here;
    ctx->node = reinterpret_cast<xmlNodePtr>(doc);
    ctx->opLimit = upfront + (limit - upfront) / scale;
    ctx->opCount = upfront;
    xmlXPathObjectPtr result = nullptr;
    xmlNodeSetPtr kept = nullptr;
    {
        ElementIndex index(doc);
        CXPathStepCache steps;
        if (filter.overAllNodes) {
            kept = XPathSelectEveryNode(filter.compiled, ctx);
        } else {
            result = xmlXPathCompiledEval(filter.compiled, ctx);
        }
    }
    const bool exceeded =
        ctx->opCount >= ctx->opLimit ||
        ctx->lastError.code ==
            XML_XPATH_EXPRESSION_OK + (XPATH_OP_LIMIT_EXCEEDED - XPATH_EXPRESSION_OK);
    if (budget != nullptr) {
        const unsigned long own = ctx->opCount > upfront ? ctx->opCount - upfront : 0;
        budget->Spend(exceeded ? limit : std::min(limit, upfront + Product(own, scale)), exceeded);
    }
    xmlXPathFreeContext(ctx);
    if (exceeded) {
        XTRACE("Error: an XPath expression of the document exceeded the operation limit (%lu)\n",
               limit);
        if (result != nullptr) {
            xmlXPathFreeObject(result);
        }
        if (kept != nullptr) {
            xmlXPathFreeNodeSet(kept);
        }
        return nullptr;
    }
    if (filter.overAllNodes) {
        return kept;
    }
    if (result == nullptr || result->type != XPATH_NODESET) {
        if (result != nullptr) {
            xmlXPathFreeObject(result);
        }
        return nullptr;
    }
    xmlNodeSetPtr nodes = result->nodesetval;
    result->nodesetval = nullptr;
    xmlXPathFreeObject(result);
    return nodes != nullptr ? nodes : xmlXPathNodeSetCreate(nullptr);
}

// A copy of a chain of node sets that the copy's owner may destroy: the input of a transform
// belongs to the transform before it.
xmlSecNodeSetPtr CopyNodeSet(xmlSecNodeSetPtr set, unsigned long& copied) {
    xmlSecNodeSetPtr copy = nullptr;
    xmlSecNodeSetPtr cur = set;
    do {
        xmlNodeSetPtr nodes = nullptr;
        ++copied;
        if (cur->nodes != nullptr) {
            copied += static_cast<unsigned long>(cur->nodes->nodeNr);
            nodes = xmlXPathNodeSetMerge(nullptr, cur->nodes);
            if (nodes == nullptr) {
                break;
            }
        }
        xmlSecNodeSetPtr one = xmlSecNodeSetCreate(cur->doc, nodes, cur->type);
        if (one == nullptr) {
            if (nodes != nullptr) {
                xmlXPathFreeNodeSet(nodes);
            }
            break;
        }
        if (cur->children != nullptr) {
            one->children = CopyNodeSet(cur->children, copied);
            if (one->children == nullptr) {
                xmlSecNodeSetDestroy(one);
                break;
            }
        }
        one->op = cur->op;
        copy = copy == nullptr ? one : xmlSecNodeSetAdd(copy, one, cur->op);
        cur = cur->next;
        if (cur == set || cur == nullptr) {
            return copy;
        }
    } while (true);
    if (copy != nullptr) {
        xmlSecNodeSetDestroy(copy);
    }
    return nullptr;
}

// A filter that names subtrees: the elements rooting them, found in one walk charged to the budget
// beside the upfront operations, stand for its set.
xmlSecNodeSetPtr SubtreesSet(const Filter& filter, xmlDocPtr doc, unsigned long upfront) {
    CXPathBudget* budget = CXPathBudget::Current();
    const unsigned long limit = budget != nullptr ? budget->Remaining() : XPathOperationLimit();
    unsigned long walked = 0;
    xmlNodeSetPtr roots =
        limit > upfront ? XPathSubtreeRoots(doc, filter.subtreeTest, walked) : nullptr;
    const bool exceeded = limit <= upfront || walked >= limit - upfront;
    if (budget != nullptr) {
        budget->Spend(exceeded ? limit : upfront + walked, exceeded);
    }
    if (exceeded) {
        XTRACE("Error: an XPath expression of the document exceeded the operation limit (%lu)\n",
               limit);
        if (roots != nullptr) {
            xmlXPathFreeNodeSet(roots);
        }
        return nullptr;
    }
    if (roots == nullptr) {
        return nullptr;
    }
    xmlSecNodeSetPtr set = xmlSecNodeSetCreate(
        doc, roots, filter.subtreeTest.negated ? xmlSecNodeSetTreeInvert : xmlSecNodeSetTree);
    if (set == nullptr) {
        xmlXPathFreeNodeSet(roots);
    }
    return set;
}

// The node set of one filter as a set of the chain (which then owns the nodes), or null.
xmlSecNodeSetPtr FilterSet(const Filter& filter, xmlDocPtr doc, xmlNodePtr here,
                           xmlSecNodeSetType type, unsigned long upfront, unsigned long scale) {
    if (filter.subtrees) {
        return SubtreesSet(filter, doc, upfront);
    }
    xmlNodeSetPtr nodes = Evaluate(filter, doc, here, upfront, scale);
    if (nodes == nullptr) {
        return nullptr;
    }
    xmlSecNodeSetPtr set = xmlSecNodeSetCreate(doc, nodes, type);
    if (set == nullptr) {
        xmlXPathFreeNodeSet(nodes);
    }
    return set;
}

// XPath: the input's nodes for which the expression holds. XPath Filter 2.0: the input, then each
// filter's subtrees intersected, subtracted or joined in turn, as the XML Security Library's own
// transform combines them (a union may reach beyond the input).
//
// Each set added to the chain is later asked about every node of the document (canonicalisation
// asks the chain whether it holds each node), so each filter is charged the document's nodes
// before it runs, and the first also the nodes of the input it copies: many filters, or many
// transforms one after the other, spend the budget as they spend time.
xmlSecNodeSetPtr Apply(const Filters& filters, xmlSecNodeSetPtr input, xmlDocPtr doc,
                       xmlNodePtr here) {
    CXPathBudget* budget = CXPathBudget::Current();
    Walks walks;
    unsigned long nodes = 0;
    if (budget != nullptr && budget->Nodes() != 0) {
        nodes = budget->Nodes();
        walks.others = budget->OthersWalk();
        walks.attributes = budget->AttributesWalk();
    } else {
        nodes = NodesOf(doc, nullptr, &walks);
    }
    unsigned long copied = 0;
    xmlSecNodeSetPtr result = nullptr;
    if (input != nullptr) {
        result = CopyNodeSet(input, copied);
        if (result == nullptr) {
            return nullptr;
        }
    }
    for (const Filter& f : filters.items) {
        xmlSecNodeSetPtr set =
            FilterSet(f, doc, here, filters.filter2 ? xmlSecNodeSetTree : xmlSecNodeSetNormal,
                      nodes + copied, SortScale(f, nodes, walks));
        copied = 0;
        if (set == nullptr) {
            if (result != nullptr) {
                xmlSecNodeSetDestroy(result);
            }
            return nullptr;
        }
        result = result == nullptr ? set : xmlSecNodeSetAdd(result, set, f.op);
    }
    return result;
}

int FiltersInitialize(xmlSecTransformPtr transform) {
    try {
        StateOf(transform) = new Filters;
    } catch (...) {
        return -1;
    }
    StateOf(transform)->filter2 = transform->id == XmlBoundedXPath2Transform();
    return 0;
}

void FiltersFinalize(xmlSecTransformPtr transform) {
    delete StateOf(transform);
    StateOf(transform) = nullptr;
    // The output set goes with the transform, as the library destroys it.
}

// XPath: one XPath child of the XML-Signature namespace, whose expression is a predicate over every
// node of the document.
int XPathReadNode(xmlSecTransformPtr transform, xmlNodePtr node,
                  xmlSecTransformCtxPtr /*transformCtx*/) {
    Filters* filters = StateOf(transform);
    xmlNodePtr cur = xmlSecGetNextElementNode(node->children);
    if (filters == nullptr || cur == nullptr ||
        !xmlSecCheckNodeName(cur, xmlSecNodeXPath, xmlSecDSigNs) ||
        xmlSecGetNextElementNode(cur->next) != nullptr) {
        return -1;
    }
    try {
        filters->items.emplace_back();
    } catch (...) {
        return -1;
    }
    Filter& filter = filters->items.back();
    filter.overAllNodes = true;
    std::string expression;
    if (ReadFilter(cur, "boolean", "", filter, &expression) < 0) {
        return -1;
    }
    filter.subtrees = XPathSubtreeTestOf(expression, filter.namespaces, filter.subtreeTest);
    return 0;
}

// XPath Filter 2.0: one or more XPath children of its namespace, each with its Filter operation.
int XPath2ReadNode(xmlSecTransformPtr transform, xmlNodePtr node,
                   xmlSecTransformCtxPtr /*transformCtx*/) {
    Filters* filters = StateOf(transform);
    if (filters == nullptr) {
        return -1;
    }
    xmlNodePtr cur = xmlSecGetNextElementNode(node->children);
    if (cur == nullptr) {
        return -1;
    }
    for (; cur != nullptr; cur = xmlSecGetNextElementNode(cur->next)) {
        if (!xmlSecCheckNodeName(cur, xmlSecNodeXPath2, xmlSecXPath2Ns)) {
            return -1;
        }
        xmlChar* operation = xmlGetProp(cur, xmlSecAttrFilter);
        xmlSecNodeSetOp op;
        bool known = true;
        if (xmlStrEqual(operation, xmlSecXPath2FilterIntersect)) {
            op = xmlSecNodeSetIntersection;
        } else if (xmlStrEqual(operation, xmlSecXPath2FilterSubtract)) {
            op = xmlSecNodeSetSubtraction;
        } else if (xmlStrEqual(operation, xmlSecXPath2FilterUnion)) {
            op = xmlSecNodeSetUnion;
        } else {
            known = false;
        }
        if (operation != nullptr) {
            xmlFree(operation);
        }
        if (!known) {
            return -1;
        }
        try {
            filters->items.emplace_back();
        } catch (...) {
            return -1;
        }
        filters->items.back().op = op;
        if (ReadFilter(cur, "", "", filters->items.back()) < 0) {
            return -1;
        }
    }
    return 0;
}

int FiltersExecute(xmlSecTransformPtr transform, int /*last*/,
                   xmlSecTransformCtxPtr /*transformCtx*/) {
    Filters* filters = StateOf(transform);
    if (filters == nullptr || filters->items.empty() || transform->outNodes != nullptr) {
        return -1;
    }
    xmlDocPtr doc = transform->inNodes != nullptr    ? transform->inNodes->doc
                    : transform->hereNode != nullptr ? transform->hereNode->doc
                                                     : nullptr;
    if (doc == nullptr) {
        return -1;
    }
    transform->outNodes = Apply(*filters, transform->inNodes, doc, transform->hereNode);
    if (transform->outNodes == nullptr) {
        return -1;
    }
    transform->status = xmlSecTransformStatusFinished;
    return 0;
}

xmlSecTransformKlass MakeKlass(const char* name, xmlSecTransformId stock,
                               xmlSecTransformNodeReadMethod readNode) {
    return xmlSecTransformKlass{
        sizeof(xmlSecTransformKlass),                // klassSize
        sizeof(xmlSecTransform) + sizeof(Filters*),  // objSize: the transform, then its filters
        BAD_CAST name,                               // name
        stock->href,                                 // href: the algorithm's, as the library's
        xmlSecTransformUsageDSigTransform,           // usage
        FiltersInitialize,                           // initialize
        FiltersFinalize,                             // finalize
        readNode,                                    // readNode
        nullptr,                                     // writeNode
        nullptr,                                     // setKeyReq
        nullptr,                                     // setKey
        nullptr,                                     // verify
        xmlSecTransformDefaultGetDataType,           // getDataType
        nullptr,                                     // pushBin
        nullptr,                                     // popBin
        xmlSecTransformDefaultPushXml,               // pushXml
        xmlSecTransformDefaultPopXml,                // popXml
        FiltersExecute,                              // execute
        nullptr,                                     // reserved0
        nullptr,                                     // reserved1
    };
}

}  // namespace

xmlSecTransformId XmlBoundedXPathTransform() {
    static const xmlSecTransformKlass klass =
        MakeKlass("xpath", xmlSecTransformXPathGetKlass(), XPathReadNode);
    return &klass;
}

xmlSecTransformId XmlBoundedXPath2Transform() {
    static const xmlSecTransformKlass klass =
        MakeKlass("xpath2", xmlSecTransformXPath2GetKlass(), XPath2ReadNode);
    return &klass;
}

int RegisterBoundedXPathTransforms() {
    xmlSecPtrListPtr ids = xmlSecTransformIdsGet();
    const xmlSecSize size = xmlSecPtrListGetSize(ids);
    for (xmlSecSize i = 0; i < size; ++i) {
        const void* item = xmlSecPtrListGetItem(ids, i);
        xmlSecTransformId bounded =
            item == xmlSecTransformXPathGetKlass()    ? XmlBoundedXPathTransform()
            : item == xmlSecTransformXPath2GetKlass() ? XmlBoundedXPath2Transform()
                                                      : nullptr;
        if (bounded != nullptr &&
            xmlSecPtrListSet(ids, const_cast<void*>(static_cast<const void*>(bounded)), i) < 0) {
            return -1;
        }
    }
    return 0;
}

bool XPathCharge(xmlXPathParserContextPtr ctxt, unsigned long operations) {
    return Charge(ctxt, operations);
}

unsigned long XPathRemaining(xmlXPathParserContextPtr ctxt) {
    return Remaining(ctxt);
}

unsigned long XPathStringValueCost(xmlNodePtr node, unsigned long bound) {
    return StringValueCost(node, bound);
}

unsigned long XPathProduct(unsigned long a, unsigned long b) {
    return Product(a, b);
}

CXPathBudget::CXPathBudget(xmlDocPtr doc) : m_limit(XPathOperationLimit()), m_previous(t_budget) {
    unsigned long characters = 0;
    Walks walks;
    m_nodes = NodesOf(doc, &characters, &walks);
    m_othersWalk = walks.others;
    m_attributesWalk = walks.attributes;
    const unsigned long most = static_cast<unsigned long>(LONG_MAX);
    for (const auto& part : {std::make_pair(m_nodes, XPathOperationsPerNode()),
                             std::make_pair(characters, XPathOperationsPerCharacter())}) {
        const unsigned long add = Product(part.first, part.second);
        m_limit = add > most - std::min(m_limit, most) ? most : m_limit + add;
    }
    t_budget = this;
}

CXPathBudget::~CXPathBudget() {
    t_budget = m_previous;
}

void CXPathBudget::Spend(unsigned long operations, bool exceeded) noexcept {
    m_spent = operations > ULONG_MAX - m_spent ? ULONG_MAX : m_spent + operations;
    m_exceeded = m_exceeded || exceeded;
    // An enclosing scope sees what its inner scopes spent.
    if (m_previous != nullptr) {
        m_previous->Spend(operations, false);
    }
}

CXPathBudget* CXPathBudget::Current() noexcept {
    return t_budget;
}
