// The XPath transform's every-node set: the nodes of the document in the order libxml2's union
// (//. | //@* | //namespace::*) gives them, made in one walk, and the expression asked of each;
// and, for an expression that names subtrees, the elements that root them.
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <climits>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "support/work.h"
#include "xades/xml/xml_walk.h"
#include "xades/xml/xml_xpath_filter.h"
#include "xades/xml/xml_xpath_rewrite.h"

namespace {

// What libxml2 counts for the union (//. | //@* | //namespace::*) and a predicate over it, beside
// the predicate's own work: some steps, then five for each node of the tree (three descendant walks
// and two axes asked of each node), one for each attribute and one for each namespace node.
const unsigned long kAllNodesSteps = 20;
const unsigned long kAllNodesPerTreeNode = 5;

// Adds operations to the context's count as libxml2 adds them; false once the limit is reached.
bool ChargeContext(xmlXPathContextPtr ctx, unsigned long operations) {
    if (ctx->opLimit != 0 &&
        (ctx->opCount >= ctx->opLimit || operations >= ctx->opLimit - ctx->opCount)) {
        ctx->opCount = ctx->opLimit;
        return false;
    }
    ctx->opCount = operations > ULONG_MAX - ctx->opCount ? ULONG_MAX : ctx->opCount + operations;
    return true;
}

// The element's namespace nodes as libxml2's namespace axis gives them: the xml namespace, then
// the declarations in scope (the nearest of each prefix) in the reverse of the order met going up
// from the element (libxml2's list of them, handed out from its end). The list is made with a
// table of the prefixes seen rather than libxml2's search of the list for each declaration, which
// costs the square of the declarations in scope. The set keeps copies bound to the element.
bool AddNamespaceNodes(xmlXPathContextPtr ctx, xmlNodeSetPtr all, xmlNodePtr element,
                       std::vector<xmlNsPtr>& scope) {
    xmlNs one{};
    one.type = XML_NAMESPACE_DECL;
    one.href = XML_XML_NAMESPACE;
    one.prefix = BAD_CAST "xml";
    one.next = reinterpret_cast<xmlNsPtr>(element);
    trv::work::Count(trv::work::Event::kNodeSetWork);
    if (!ChargeContext(ctx, 1) ||
        xmlXPathNodeSetAddUnique(all, reinterpret_cast<xmlNodePtr>(&one)) != 0) {
        return false;
    }
    scope.clear();
    try {
        std::unordered_set<std::string> seen;
        for (xmlNodePtr n = element; n != nullptr; n = n->parent) {
            if (n->type != XML_ELEMENT_NODE) {
                continue;
            }
            for (xmlNsPtr ns = n->nsDef; ns != nullptr; ns = ns->next) {
                trv::work::Count(trv::work::Event::kNodeSetWork);
                // No prefix is not the empty one.
                std::string key = ns->prefix == nullptr
                                      ? std::string(1, '\x01')
                                      : std::string(reinterpret_cast<const char*>(ns->prefix));
                if (seen.insert(std::move(key)).second) {
                    scope.push_back(ns);
                }
            }
        }
    } catch (...) {
        return false;
    }
    bool ok = true;
    for (size_t i = scope.size(); ok && i-- > 0;) {
        if (xmlStrEqual(scope[i]->prefix, BAD_CAST "xml")) {
            continue;  // the axis keeps the first node of a prefix
        }
        one = *scope[i];
        one.next = reinterpret_cast<xmlNsPtr>(element);
        ok = ChargeContext(ctx, 1) &&
             xmlXPathNodeSetAddUnique(all, reinterpret_cast<xmlNodePtr>(&one)) == 0;
    }
    return ok;
}

// Every node of the document, as libxml2's union (//. | //@* | //namespace::*) gives them to a
// predicate (in its order, which the expression's position() sees): the document, then each node
// of the tree in document order with an element's attributes after it, then the namespace nodes of
// the elements in document order. Made in one walk with no sort (libxml2's comparison of nodes
// walks sibling lists: sorting the union costs the square of a flat document) and counted in the
// context as evaluating the union counts; null when the count reaches the limit or memory runs out.
xmlNodeSetPtr AllNodes(xmlXPathContextPtr ctx) {
    xmlDocPtr doc = ctx->doc;
    xmlNodeSetPtr all = xmlXPathNodeSetCreate(nullptr);
    std::vector<xmlNodePtr> elements;
    bool ok = all != nullptr && doc != nullptr &&
              ChargeContext(ctx, kAllNodesSteps + kAllNodesPerTreeNode) &&
              xmlXPathNodeSetAddUnique(all, reinterpret_cast<xmlNodePtr>(doc)) == 0;
    xmlNodePtr node = ok ? doc->children : nullptr;
    while (ok && node != nullptr) {
        trv::work::Count(trv::work::Event::kNodeSetWork);
        const xmlElementType type = node->type;
        // The node types a node() test takes; the walk passes the document type declaration by.
        const bool taken = type == XML_ELEMENT_NODE || type == XML_TEXT_NODE ||
                           type == XML_CDATA_SECTION_NODE || type == XML_COMMENT_NODE ||
                           type == XML_PI_NODE;
        if (type != XML_DTD_NODE) {
            ok = ChargeContext(ctx, kAllNodesPerTreeNode) &&
                 (!taken || xmlXPathNodeSetAddUnique(all, node) == 0);
        }
        if (ok && type == XML_ELEMENT_NODE) {
            try {
                elements.push_back(node);
            } catch (...) {
                ok = false;
            }
            for (xmlAttrPtr a = node->properties; ok && a != nullptr; a = a->next) {
                trv::work::Count(trv::work::Event::kNodeSetWork);
                ok = ChargeContext(ctx, 1) &&
                     xmlXPathNodeSetAddUnique(all, reinterpret_cast<xmlNodePtr>(a)) == 0;
            }
            if (node->children != nullptr) {
                node = node->children;
                continue;
            }
        }
        node = XmlNextAfterSubtree(node);
    }
    std::vector<xmlNsPtr> scope;
    for (size_t i = 0; ok && i < elements.size(); ++i) {
        ok = AddNamespaceNodes(ctx, all, elements[i], scope);
    }
    if (!ok && all != nullptr) {
        xmlXPathFreeNodeSet(all);
        all = nullptr;
    }
    return all;
}

}  // namespace

xmlNodeSetPtr XPathSelectEveryNode(xmlXPathCompExprPtr compiled, xmlXPathContextPtr ctx) {
    xmlNodeSetPtr all = AllNodes(ctx);
    if (all == nullptr) {
        return nullptr;
    }
    ctx->contextSize = all->nodeNr;
    int kept = 0;
    for (int i = 0; i < all->nodeNr; ++i) {
        xmlNodePtr node = all->nodeTab[i];
        ctx->node = node;
        ctx->proximityPosition = i + 1;
        const int holds = xmlXPathCompiledEvalToBoolean(compiled, ctx);
        if (holds < 0 || ctx->lastError.code != XML_ERR_OK) {
            xmlXPathFreeNodeSet(all);
            return nullptr;
        }
        all->nodeTab[i] = nullptr;
        if (holds != 0) {
            all->nodeTab[kept++] = node;
        } else if (node->type == XML_NAMESPACE_DECL) {
            xmlXPathNodeSetFreeNs(reinterpret_cast<xmlNsPtr>(node));
        }
    }
    all->nodeNr = kept;
    return all;
}

bool XPathSubtreeTestOf(const std::string& expression,
                        const std::vector<std::pair<std::string, std::string>>& namespaces,
                        XPathSubtreeTest& test) {
    std::string name;
    if (!XPathAncestorOrSelfTest(expression, test.negated, name)) {
        return false;
    }
    const size_t colon = name.find(':');
    test.inNamespace = colon != std::string::npos;
    test.local = test.inNamespace ? name.substr(colon + 1) : name;
    if (!test.inNamespace) {
        return true;
    }
    // A prefix bound nowhere is left to the evaluation, which reports it.
    const std::string prefix = name.substr(0, colon);
    for (const auto& ns : namespaces) {
        if (ns.first == prefix) {
            test.uri = ns.second;
            return true;
        }
    }
    return false;
}

xmlNodeSetPtr XPathSubtreeRoots(xmlDocPtr doc, const XPathSubtreeTest& test,
                                unsigned long& walked) {
    xmlNodeSetPtr roots = xmlXPathNodeSetCreate(nullptr);
    if (roots == nullptr) {
        return nullptr;
    }
    const xmlChar* local = BAD_CAST test.local.c_str();
    const xmlChar* uri = BAD_CAST test.uri.c_str();
    xmlNodePtr node = doc->children;
    while (node != nullptr) {
        ++walked;
        trv::work::Count(trv::work::Event::kNodeSetWork);
        if (node->type != XML_ELEMENT_NODE) {
            node = XmlNextAfterSubtree(node);
            continue;
        }
        // XPath's name test: an unprefixed name is an element in no namespace.
        const bool named =
            xmlStrEqual(node->name, local) &&
            (test.inNamespace ? node->ns != nullptr && xmlStrEqual(node->ns->href, uri)
                              : node->ns == nullptr);
        if (named && xmlXPathNodeSetAddUnique(roots, node) != 0) {
            xmlXPathFreeNodeSet(roots);
            return nullptr;
        }
        // A named element's subtree is in the set with it: one named below it adds nothing.
        node = !named && node->children != nullptr ? node->children : XmlNextAfterSubtree(node);
    }
    return roots;
}
