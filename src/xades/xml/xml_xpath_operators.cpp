// The functions the rewritten expressions call (xml_xpath_rewrite.h): each charges what it does to
// the evaluation's count and computes what libxml2 computes.
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "mscrypto/nodeset_membership.h"
#include "xades/xml/xml_walk.h"
#include "xades/xml/xml_xpath_filter.h"
#include "xades/xml/xml_xpath_rewrite.h"

namespace {

bool IsNodeSet(xmlXPathObjectPtr obj) {
    return obj != nullptr && obj->type == XPATH_NODESET;
}

int SizeOf(xmlXPathObjectPtr obj) {
    return IsNodeSet(obj) && obj->nodesetval != nullptr ? obj->nodesetval->nodeNr : 0;
}

// Takes the top count values off the stack, in the order they were pushed; false (values freed,
// the error set) when the stack does not hold them.
bool PopArguments(xmlXPathParserContextPtr ctxt, int count, std::vector<xmlXPathObjectPtr>& args) {
    if (ctxt->valueNr < ctxt->valueFrame + count) {
        xmlXPathErr(ctxt, XPATH_STACK_ERROR);
        return false;
    }
    args.assign(static_cast<size_t>(count), nullptr);
    for (int i = count - 1; i >= 0; --i) {
        args[static_cast<size_t>(i)] = valuePop(ctxt);
    }
    return true;
}

void FreeAll(std::vector<xmlXPathObjectPtr>& args) {
    for (xmlXPathObjectPtr& obj : args) {
        if (obj != nullptr) {
            xmlXPathFreeObject(obj);
            obj = nullptr;
        }
    }
}

// A node as libxml2's merge tells nodes apart: a namespace node (a copy made for each evaluation)
// by its element and prefix, any other by itself. The default namespace's missing prefix is read
// as "", so that it stays apart from its element (whose key has no prefix).
xml_nodeset::NsKey NodeKey(xmlNodePtr node) {
    if (node != nullptr && node->type == XML_NAMESPACE_DECL) {
        const xmlNs* ns = reinterpret_cast<const xmlNs*>(node);
        return {ns->next, ns->prefix != nullptr ? ns->prefix : BAD_CAST ""};
    }
    return {node, nullptr};
}

using NodeKeys =
    xml_nodeset::FlatSet<xml_nodeset::NsKey, xml_nodeset::NsKeyHash, xml_nodeset::NsKeyEqual>;

// The union of its node-set arguments, as libxml2 merges them one after the other (the first's
// nodes, then each later one's that the merged set does not hold yet), in time linear in them.
void UnionFunction(xmlXPathParserContextPtr ctxt, int nargs) {
    if (nargs < 2) {
        XP_ERROR(XPATH_INVALID_ARITY);
    }
    std::vector<xmlXPathObjectPtr> args;
    if (!PopArguments(ctxt, nargs, args)) {
        return;
    }
    unsigned long work = 1;
    for (xmlXPathObjectPtr obj : args) {
        if (!IsNodeSet(obj)) {
            FreeAll(args);
            XP_ERROR(XPATH_INVALID_TYPE);
        }
        work += static_cast<unsigned long>(SizeOf(obj)) + 1;
    }
    if (!XPathCharge(ctxt, work)) {
        FreeAll(args);
        return;
    }
    xmlXPathObjectPtr result = args[0];
    args[0] = nullptr;
    if (result->nodesetval == nullptr) {
        result->nodesetval = xmlXPathNodeSetCreate(nullptr);
    }
    bool ok = result->nodesetval != nullptr;
    try {
        NodeKeys held;
        held.reserve(static_cast<size_t>(work));
        for (int i = 0; ok && i < result->nodesetval->nodeNr; ++i) {
            held.insert(NodeKey(result->nodesetval->nodeTab[i]));
        }
        for (size_t a = 1; ok && a < args.size(); ++a) {
            xmlNodeSetPtr more = args[a]->nodesetval;
            const int before = result->nodesetval->nodeNr;
            for (int i = 0; ok && more != nullptr && i < more->nodeNr; ++i) {
                if (held.count(NodeKey(more->nodeTab[i])) == 0) {
                    ok = xmlXPathNodeSetAddUnique(result->nodesetval, more->nodeTab[i]) == 0;
                }
            }
            // Nodes of one argument are not looked for among themselves, as in libxml2's merge.
            for (int i = before; ok && i < result->nodesetval->nodeNr; ++i) {
                held.insert(NodeKey(result->nodesetval->nodeTab[i]));
            }
        }
    } catch (...) {
        ok = false;
    }
    FreeAll(args);
    if (!ok) {
        xmlXPathFreeObject(result);
        XP_ERROR(XPATH_MEMORY_ERROR);
    }
    if (valuePush(ctxt, result) < 0) {
        xmlXPathFreeObject(result);
    }
}

enum class Compare { kEq, kNeq, kLt, kLe, kGt, kGe, kUnknown };

Compare CompareOf(xmlXPathObjectPtr obj) {
    if (obj == nullptr || obj->type != XPATH_STRING || obj->stringval == nullptr) {
        return Compare::kUnknown;
    }
    static const char* const kNames[] = {"=", "!=", "<", "<=", ">", ">="};
    for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
        if (xmlStrEqual(obj->stringval, BAD_CAST kNames[i])) {
            return static_cast<Compare>(i);
        }
    }
    return Compare::kUnknown;
}

// Reading each node's string value once (and the nodes themselves), or a string's characters.
unsigned long ReadingCost(xmlXPathParserContextPtr ctxt, xmlXPathObjectPtr obj,
                          unsigned long* longest = nullptr) {
    unsigned long cost = 1;
    if (longest != nullptr) {
        *longest = 0;
    }
    if (obj == nullptr) {
        return cost;
    }
    if (obj->type == XPATH_STRING) {
        return cost + static_cast<unsigned long>(xmlStrlen(obj->stringval));
    }
    if (obj->type != XPATH_NODESET || obj->nodesetval == nullptr) {
        return cost;
    }
    const unsigned long bound = XPathRemaining(ctxt);
    for (int i = 0; i < obj->nodesetval->nodeNr && cost <= bound; ++i) {
        const unsigned long one = XPathStringValueCost(obj->nodesetval->nodeTab[i], bound);
        cost = one > ULONG_MAX - cost ? ULONG_MAX : cost + one;
        if (longest != nullptr) {
            *longest = std::max(*longest, one);
        }
    }
    return cost;
}

// Whether libxml2's comparison of the node's string value with another's is that of the strings
// (it first compares a hash of their first characters, which skips the text of an entity
// reference and gives the document node no hash of its text): then equality may be hashed on
// the strings.
bool ComparesByItsString(xmlNodePtr node) {
    switch (node->type) {
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
        case XML_COMMENT_NODE:
        case XML_PI_NODE:
        case XML_NAMESPACE_DECL:
            return true;
        case XML_ELEMENT_NODE:
        case XML_ATTRIBUTE_NODE:
            break;
        default:
            return false;
    }
    xmlNodePtr cur = node->children;
    while (cur != nullptr) {
        switch (cur->type) {
            case XML_ELEMENT_NODE:
            case XML_TEXT_NODE:
            case XML_CDATA_SECTION_NODE:
            case XML_COMMENT_NODE:
            case XML_PI_NODE:
                break;
            default:
                return false;
        }
        if (cur->type == XML_ELEMENT_NODE && cur->children != nullptr) {
            cur = cur->children;
            continue;
        }
        cur = XmlNextAfterSubtree(cur, node);
    }
    return true;
}

// The string value as libxml2 reads it to compare node sets: its content, null apart from "".
void ValueKey(xmlNodePtr node, std::string& key) {
    xmlChar* content = xmlNodeGetContent(node);
    key.assign(content != nullptr ? "+" : "-");
    if (content != nullptr) {
        key += reinterpret_cast<const char*>(content);
        xmlFree(content);
    }
}

// = or != between two node sets: whether some pair of nodes has equal (or different) string
// values, by hashing the values once each.
int EqualNodeSets(xmlNodeSetPtr a, xmlNodeSetPtr b, bool equal) {
    std::unordered_set<std::string> values;
    std::string key;
    for (int i = 0; i < a->nodeNr; ++i) {
        ValueKey(a->nodeTab[i], key);
        values.insert(key);
    }
    if (equal) {
        for (int i = 0; i < b->nodeNr; ++i) {
            ValueKey(b->nodeTab[i], key);
            if (values.count(key) != 0) {
                return 1;
            }
        }
        return 0;
    }
    // Some pair differs unless every node of both has the one same value.
    if (values.size() > 1) {
        return 1;
    }
    for (int i = 0; i < b->nodeNr; ++i) {
        ValueKey(b->nodeTab[i], key);
        if (values.count(key) == 0) {
            return 1;
        }
    }
    return 0;
}

// <, <=, > or >= between two node sets: whether some pair of nodes whose numbers are not NaN
// holds, which only the least and the greatest number of each side decide.
int OrderNodeSets(xmlNodeSetPtr a, xmlNodeSetPtr b, Compare op) {
    const double inf = std::numeric_limits<double>::infinity();
    double least[2] = {inf, inf};
    double greatest[2] = {-inf, -inf};
    bool any[2] = {false, false};
    const xmlNodeSetPtr sides[2] = {a, b};
    for (int s = 0; s < 2; ++s) {
        for (int i = 0; i < sides[s]->nodeNr; ++i) {
            const double v = xmlXPathCastNodeToNumber(sides[s]->nodeTab[i]);
            if (xmlXPathIsNaN(v)) {
                continue;
            }
            any[s] = true;
            least[s] = std::min(least[s], v);
            greatest[s] = std::max(greatest[s], v);
        }
    }
    if (!any[0] || !any[1]) {
        return 0;
    }
    switch (op) {
        case Compare::kLt:
            return least[0] < greatest[1];
        case Compare::kLe:
            return least[0] <= greatest[1];
        case Compare::kGt:
            return greatest[0] > least[1];
        default:
            return greatest[0] >= least[1];
    }
}

// One comparison of the chain, charged first; takes both values. -1 on an error (set).
int CompareOne(xmlXPathParserContextPtr ctxt, xmlXPathObjectPtr a, Compare op,
               xmlXPathObjectPtr b) {
    unsigned long longestA = 0;
    unsigned long longestB = 0;
    const unsigned long readA = ReadingCost(ctxt, a, &longestA);
    const unsigned long readB = ReadingCost(ctxt, b, &longestB);
    // The string values are read (and walked) once each before anything else is done.
    if (!XPathCharge(ctxt, readA > ULONG_MAX - readB ? ULONG_MAX : readA + readB)) {
        xmlXPathFreeObject(a);
        xmlXPathFreeObject(b);
        return -1;
    }
    bool ours = false;
    if (IsNodeSet(a) && IsNodeSet(b)) {
        xmlNodeSetPtr sides[2] = {a->nodesetval, b->nodesetval};
        ours = true;
        if (op == Compare::kEq || op == Compare::kNeq) {
            for (xmlNodeSetPtr set : sides) {
                for (int i = 0; ours && set != nullptr && i < set->nodeNr; ++i) {
                    ours = ComparesByItsString(set->nodeTab[i]);
                }
            }
        }
        // Otherwise libxml2's own, which compares the pairs: each pair, and the strings of any
        // pair whose hashes agree.
        if (!ours &&
            !XPathCharge(ctxt, XPathProduct(XPathProduct(static_cast<unsigned long>(SizeOf(a)),
                                                         static_cast<unsigned long>(SizeOf(b))),
                                            1 + std::min(longestA, longestB)))) {
            xmlXPathFreeObject(a);
            xmlXPathFreeObject(b);
            return -1;
        }
    }
    int result = 0;
    if (ours) {
        xmlNodeSetPtr x = a->nodesetval;
        xmlNodeSetPtr y = b->nodesetval;
        if (x != nullptr && y != nullptr && x->nodeNr > 0 && y->nodeNr > 0) {
            try {
                result = op == Compare::kEq || op == Compare::kNeq
                             ? EqualNodeSets(x, y, op == Compare::kEq)
                             : OrderNodeSets(x, y, op);
            } catch (...) {
                result = -1;
                xmlXPathErr(ctxt, XPATH_MEMORY_ERROR);
            }
        }
        xmlXPathFreeObject(a);
        xmlXPathFreeObject(b);
        return result;
    }
    // libxml2's own comparisons take their operands off the stack.
    if (valuePush(ctxt, a) < 0) {
        xmlXPathFreeObject(a);
        xmlXPathFreeObject(b);
        return -1;
    }
    if (valuePush(ctxt, b) < 0) {
        xmlXPathFreeObject(b);
        return -1;
    }
    switch (op) {
        case Compare::kEq:
            result = xmlXPathEqualValues(ctxt);
            break;
        case Compare::kNeq:
            result = xmlXPathNotEqualValues(ctxt);
            break;
        case Compare::kLt:
            result = xmlXPathCompareValues(ctxt, 1, 1);
            break;
        case Compare::kLe:
            result = xmlXPathCompareValues(ctxt, 1, 0);
            break;
        case Compare::kGt:
            result = xmlXPathCompareValues(ctxt, 0, 1);
            break;
        default:
            result = xmlXPathCompareValues(ctxt, 0, 0);
            break;
    }
    return ctxt->error != XPATH_EXPRESSION_OK ? -1 : result;
}

// f(a, 'op', b, 'op', c, ...): (a op b) op c ..., each comparison as libxml2 makes it.
void CompareFunction(xmlXPathParserContextPtr ctxt, int nargs) {
    if (nargs < 3 || nargs % 2 == 0) {
        XP_ERROR(XPATH_INVALID_ARITY);
    }
    std::vector<xmlXPathObjectPtr> args;
    if (!PopArguments(ctxt, nargs, args)) {
        return;
    }
    for (size_t i = 1; i < args.size(); i += 2) {
        if (CompareOf(args[i]) == Compare::kUnknown) {
            FreeAll(args);
            XP_ERROR(XPATH_INVALID_OPERAND);
        }
    }
    xmlXPathObjectPtr value = args[0];
    args[0] = nullptr;
    for (size_t i = 1; i < args.size(); i += 2) {
        const Compare op = CompareOf(args[i]);
        xmlXPathObjectPtr right = args[i + 1];
        args[i + 1] = nullptr;
        const int holds = CompareOne(ctxt, value, op, right);
        value = holds < 0 ? nullptr : xmlXPathNewBoolean(holds);
        if (value == nullptr) {
            if (holds >= 0) {
                xmlXPathErr(ctxt, XPATH_MEMORY_ERROR);
            }
            FreeAll(args);
            return;
        }
    }
    FreeAll(args);
    if (valuePush(ctxt, value) < 0) {
        xmlXPathFreeObject(value);
    }
}

thread_local CXPathStepCache* t_steps = nullptr;

// The step compiled in parentheses: libxml2 would match a bare path with its streaming matcher,
// whose work is not counted.
xmlXPathCompExprPtr CompileStep(const xmlChar* step) {
    const std::string text = std::string("(") + reinterpret_cast<const char*>(step) + ")";
    return xmlXPathCompile(BAD_CAST text.c_str());
}

// trv-step(nodes, 'step'): the step taken from each node alone (as libxml2 takes it from each
// context node, so position() in its predicates counts along the axis from that node), the results
// merged by hashing and sorted into document order, as libxml2 gives them.
void StepFunction(xmlXPathParserContextPtr ctxt, int nargs) {
    if (nargs != 2) {
        XP_ERROR(XPATH_INVALID_ARITY);
    }
    std::vector<xmlXPathObjectPtr> args;
    if (!PopArguments(ctxt, nargs, args)) {
        return;
    }
    if (!IsNodeSet(args[0]) || args[1] == nullptr || args[1]->type != XPATH_STRING ||
        args[1]->stringval == nullptr) {
        FreeAll(args);
        XP_ERROR(XPATH_INVALID_TYPE);
    }
    const int count = SizeOf(args[0]);
    if (!XPathCharge(ctxt, static_cast<unsigned long>(count) + 1 +
                               static_cast<unsigned long>(xmlStrlen(args[1]->stringval)))) {
        FreeAll(args);
        return;
    }
    CXPathStepCache* cache = CXPathStepCache::Current();
    xmlXPathCompExprPtr own = cache == nullptr ? CompileStep(args[1]->stringval) : nullptr;
    xmlXPathCompExprPtr step = own;
    xmlNodeSetPtr merged = xmlXPathNodeSetCreate(nullptr);
    xmlXPathContextPtr c = ctxt->context;
    const xmlNodePtr node = c->node;
    const int position = c->proximityPosition;
    const int size = c->contextSize;
    // libxml2 starts each evaluation's recursion count at zero: the outer one's is put back.
    const int depth = c->depth;
    int error = merged == nullptr ? XPATH_MEMORY_ERROR : 0;
    try {
        if (cache != nullptr) {
            step = cache->Get(args[1]->stringval);
        }
        if (step == nullptr && error == 0) {
            error = XPATH_EXPR_ERROR;
        }
        NodeKeys held;
        for (int i = 0; error == 0 && i < count; ++i) {
            c->node = args[0]->nodesetval->nodeTab[i];
            c->proximityPosition = i + 1;
            c->contextSize = count;
            xmlXPathObjectPtr one = xmlXPathCompiledEval(step, c);
            if (one == nullptr) {
                error = c->opLimit != 0 && c->opCount >= c->opLimit ? XPATH_OP_LIMIT_EXCEEDED
                                                                    : XPATH_EXPR_ERROR;
                break;
            }
            const int found = SizeOf(one);
            if (!IsNodeSet(one)) {
                error = XPATH_INVALID_TYPE;
            } else if (!XPathCharge(ctxt, static_cast<unsigned long>(found) + 1)) {
                error = -1;
            }
            for (int k = 0; error == 0 && k < found; ++k) {
                xmlNodePtr n = one->nodesetval->nodeTab[k];
                if (held.insert(NodeKey(n)) && xmlXPathNodeSetAddUnique(merged, n) != 0) {
                    error = XPATH_MEMORY_ERROR;
                }
            }
            xmlXPathFreeObject(one);
        }
    } catch (...) {
        error = XPATH_MEMORY_ERROR;
    }
    c->node = node;
    c->proximityPosition = position;
    c->contextSize = size;
    c->depth = depth;
    if (own != nullptr) {
        xmlXPathFreeCompExpr(own);
    }
    FreeAll(args);
    if (error == 0 && !XPathCharge(ctxt, static_cast<unsigned long>(merged->nodeNr))) {
        error = -1;
    }
    if (error != 0) {
        if (merged != nullptr) {
            xmlXPathFreeNodeSet(merged);
        }
        if (error > 0) {
            XP_ERROR(error);
        }
        return;
    }
    xmlXPathNodeSetSort(merged);
    xmlXPathObjectPtr result = xmlXPathWrapNodeSet(merged);
    if (result == nullptr) {
        xmlXPathFreeNodeSet(merged);
        XP_ERROR(XPATH_MEMORY_ERROR);
    }
    if (valuePush(ctxt, result) < 0) {
        xmlXPathFreeObject(result);
    }
}

// The elements the identifiers of the whitespace-separated list name, each once, added in the
// order libxml2 adds them. The list is cut as libxml2 cuts it: white space before the first
// identifier stays part of it.
bool AddElementsByIds(xmlDocPtr doc, const xmlChar* ids, xmlNodeSetPtr found,
                      xml_nodeset::FlatSet<const void*, xml_nodeset::PointerHash>& held) {
    const auto blank = [](xmlChar c) { return c == 0x20 || c == 0x09 || c == 0x0A || c == 0x0D; };
    const xmlChar* start = ids;
    const xmlChar* cur = ids;
    while (cur != nullptr && blank(*cur)) {
        ++cur;
    }
    while (cur != nullptr && *cur != 0) {
        while (*cur != 0 && !blank(*cur)) {
            ++cur;
        }
        xmlChar* id = xmlStrndup(start, static_cast<int>(cur - start));
        if (id == nullptr) {
            return false;
        }
        xmlAttrPtr attr = xmlGetID(doc, id);
        xmlFree(id);
        xmlNodePtr element = nullptr;
        if (attr != nullptr && attr->type == XML_ATTRIBUTE_NODE) {
            element = attr->parent;
        } else if (attr != nullptr && attr->type == XML_ELEMENT_NODE) {
            element = reinterpret_cast<xmlNodePtr>(attr);
        }
        if (element != nullptr && held.insert(element) &&
            xmlXPathNodeSetAddUnique(found, element) != 0) {
            return false;
        }
        while (blank(*cur)) {
            ++cur;
        }
        start = cur;
    }
    return true;
}

}  // namespace

void XPathIdFunction(xmlXPathParserContextPtr ctxt, int nargs) {
    if (nargs != 1) {
        XP_ERROR(XPATH_INVALID_ARITY);
    }
    xmlXPathObjectPtr obj = valuePop(ctxt);
    if (obj == nullptr) {
        XP_ERROR(XPATH_INVALID_OPERAND);
    }
    xmlNodeSetPtr found = xmlXPathNodeSetCreate(nullptr);
    bool ok = found != nullptr;
    try {
        xml_nodeset::FlatSet<const void*, xml_nodeset::PointerHash> held;
        if (ok && IsNodeSet(obj)) {
            for (int i = 0; ok && i < SizeOf(obj); ++i) {
                xmlChar* ids = xmlXPathCastNodeToString(obj->nodesetval->nodeTab[i]);
                ok = ids != nullptr && AddElementsByIds(ctxt->context->doc, ids, found, held);
                xmlFree(ids);
            }
        } else if (ok) {
            xmlChar* ids = xmlXPathCastToString(obj);
            ok = ids != nullptr && AddElementsByIds(ctxt->context->doc, ids, found, held);
            xmlFree(ids);
        }
    } catch (...) {
        ok = false;
    }
    xmlXPathFreeObject(obj);
    xmlXPathObjectPtr result = ok ? xmlXPathWrapNodeSet(found) : nullptr;
    if (result == nullptr) {
        xmlXPathFreeNodeSet(found);
        XP_ERROR(XPATH_MEMORY_ERROR);
    }
    if (valuePush(ctxt, result) < 0) {
        xmlXPathFreeObject(result);
    }
}

CXPathStepCache::CXPathStepCache() noexcept : m_previous(t_steps) {
    t_steps = this;
}

CXPathStepCache::~CXPathStepCache() {
    t_steps = m_previous;
    for (auto& entry : m_compiled) {
        xmlXPathFreeCompExpr(entry.second);
    }
}

CXPathStepCache* CXPathStepCache::Current() noexcept {
    return t_steps;
}

xmlXPathCompExprPtr CXPathStepCache::Get(const xmlChar* step) {
    const std::string key = reinterpret_cast<const char*>(step);
    auto at = m_compiled.find(key);
    if (at != m_compiled.end()) {
        return at->second;
    }
    xmlXPathCompExprPtr compiled = CompileStep(step);
    if (compiled != nullptr) {
        try {
            m_compiled.emplace(key, compiled);
        } catch (...) {
            xmlXPathFreeCompExpr(compiled);
            throw;
        }
    }
    return compiled;
}

xmlXPathFunction XPathOperatorFunction(const xmlChar* name, const xmlChar* uri) {
    if (uri != nullptr || name == nullptr) {
        return nullptr;
    }
    if (xmlStrEqual(name, BAD_CAST kXPathUnionFunction)) {
        return UnionFunction;
    }
    if (xmlStrEqual(name, BAD_CAST kXPathCompareFunction)) {
        return CompareFunction;
    }
    if (xmlStrEqual(name, BAD_CAST kXPathStepFunction)) {
        return StepFunction;
    }
    return nullptr;
}
