#include "xades/xml/xml_xpath_filter.h"

#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <xmlsec/list.h>
#include <xmlsec/nodeset.h>
#include <xmlsec/strings.h>
#include <xmlsec/xmltree.h>

#include <climits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/support.h"
#include "xades/xml/xml_libs.h"

namespace {

thread_local CXPathBudget* t_budget = nullptr;

const char kOperationLimitPath[] = "\\config\\XAdES\\XPathOperationLimit";
const char kPerNodePath[] = "\\config\\XAdES\\XPathOperationsPerNode";
const char kDepthLimitPath[] = "\\config\\XAdES\\XPathDepthLimit";

// Elements, attributes and other nodes of the document, in one walk.
unsigned long NodesOf(xmlDocPtr doc) {
    unsigned long count = 0;
    xmlNodePtr node = doc == nullptr ? nullptr : doc->children;
    while (node != nullptr) {
        ++count;
        if (node->type == XML_ELEMENT_NODE) {
            for (xmlAttrPtr a = node->properties; a != nullptr; a = a->next) {
                ++count;
            }
            if (node->children != nullptr) {
                node = node->children;
                continue;
            }
        }
        while (node != nullptr && node->next == nullptr) {
            node = node->parent;
            if (node != nullptr && node->type == XML_DOCUMENT_NODE) {
                node = nullptr;
            }
        }
        if (node != nullptr) {
            node = node->next;
        }
    }
    return count;
}

// One expression of the transform and how its node set joins the others.
struct Filter {
    xmlXPathCompExprPtr compiled = nullptr;
    xmlSecNodeSetOp op = xmlSecNodeSetIntersection;
    // The namespace declarations in scope for the element that bears the expression.
    std::vector<std::pair<std::string, std::string>> namespaces;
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

// The deepest nesting of parentheses and brackets outside string literals.
long NestingOf(const std::string& expression) {
    long depth = 0;
    long deepest = 0;
    char quote = 0;
    for (char c : expression) {
        if (quote != 0) {
            quote = c == quote ? 0 : quote;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '(' || c == '[') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ')' || c == ']') && depth > 0) {
            --depth;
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

// Reads and compiles the expression the element bears, put between before and after.
int ReadFilter(xmlNodePtr element, const char* before, const char* after, Filter& filter) {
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
    if (NestingOf(text) > limit) {
        XTRACE("Error: an XPath expression of the document is nested deeper than the limit (%ld)\n",
               limit);
        if (CXPathBudget* budget = CXPathBudget::Current()) {
            budget->MarkExceeded();
        }
        return -1;
    }
    const std::string full = before + text + after;
    filter.compiled = xmlXPathCompile(BAD_CAST full.c_str());
    if (filter.compiled == nullptr) {
        return -1;
    }
    CollectNamespaces(element, filter.namespaces);
    return 0;
}

// here(): the element whose text is the expression.
void HereFunction(xmlXPathParserContextPtr ctxt, int nargs) {
    CHECK_ARITY(0);
    if (ctxt->context->here == nullptr) {
        XP_ERROR(XPATH_INVALID_CTXT);
    }
    valuePush(ctxt, xmlXPathNewNodeSet(ctxt->context->here));
}

// Evaluates the filter over the document under what is left of the budget (or the limit of one
// evaluation when no budget is open). The node set, the caller's to free, or null.
xmlNodeSetPtr Evaluate(const Filter& filter, xmlDocPtr doc, xmlNodePtr here) {
    CXPathBudget* budget = CXPathBudget::Current();
    const unsigned long limit = budget != nullptr ? budget->Remaining() : XPathOperationLimit();
    if (limit == 0) {
        budget->MarkExceeded();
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
    ctx->here = here;
    ctx->node = reinterpret_cast<xmlNodePtr>(doc);
    ctx->opLimit = limit;
    ctx->opCount = 0;
    xmlXPathObjectPtr result = xmlXPathCompiledEval(filter.compiled, ctx);
    const bool exceeded =
        ctx->opCount >= limit ||
        ctx->lastError.code ==
            XML_XPATH_EXPRESSION_OK + (XPATH_OP_LIMIT_EXCEEDED - XPATH_EXPRESSION_OK);
    if (budget != nullptr) {
        budget->Spend(ctx->opCount, exceeded);
    }
    xmlXPathFreeContext(ctx);
    if (exceeded) {
        XTRACE("Error: an XPath expression of the document exceeded the operation limit (%lu)\n",
               limit);
        if (result != nullptr) {
            xmlXPathFreeObject(result);
        }
        return nullptr;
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
xmlSecNodeSetPtr CopyNodeSet(xmlSecNodeSetPtr set) {
    xmlSecNodeSetPtr copy = nullptr;
    xmlSecNodeSetPtr cur = set;
    do {
        xmlNodeSetPtr nodes = nullptr;
        if (cur->nodes != nullptr) {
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
            one->children = CopyNodeSet(cur->children);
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

// The node set of one filter as a set of the chain (which then owns the nodes), or null.
xmlSecNodeSetPtr FilterSet(const Filter& filter, xmlDocPtr doc, xmlNodePtr here,
                           xmlSecNodeSetType type) {
    xmlNodeSetPtr nodes = Evaluate(filter, doc, here);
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
xmlSecNodeSetPtr Apply(const Filters& filters, xmlSecNodeSetPtr input, xmlDocPtr doc,
                       xmlNodePtr here) {
    xmlSecNodeSetPtr result = nullptr;
    if (input != nullptr) {
        result = CopyNodeSet(input);
        if (result == nullptr) {
            return nullptr;
        }
    }
    for (const Filter& f : filters.items) {
        xmlSecNodeSetPtr set =
            FilterSet(f, doc, here, filters.filter2 ? xmlSecNodeSetTree : xmlSecNodeSetNormal);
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
    return ReadFilter(cur, "(//. | //@* | //namespace::*)[boolean(", ")]", filters->items.back());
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

unsigned long XPathOperationLimit() {
    long value = 0;
    if (support_registry_get_long(kOperationLimitPath, &value) == 0 && value >= 1) {
        return static_cast<unsigned long>(value);
    }
    return kXPathDefaultOperationLimit;
}

unsigned long XPathOperationsPerNode() {
    long value = 0;
    if (support_registry_get_long(kPerNodePath, &value) == 0 && value >= 0) {
        return static_cast<unsigned long>(value);
    }
    return kXPathDefaultOperationsPerNode;
}

long XPathDepthLimit() {
    long value = 0;
    if (support_registry_get_long(kDepthLimitPath, &value) == 0 && value >= 1) {
        return value;
    }
    return kXPathDefaultDepthLimit;
}

CXPathBudget::CXPathBudget(xmlDocPtr doc) : m_limit(XPathOperationLimit()), m_previous(t_budget) {
    const unsigned long perNode = XPathOperationsPerNode();
    const unsigned long nodes = perNode == 0 ? 0 : NodesOf(doc);
    const unsigned long most = static_cast<unsigned long>(LONG_MAX);
    m_limit =
        nodes > (most - m_limit) / (perNode == 0 ? 1 : perNode) ? most : m_limit + nodes * perNode;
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
