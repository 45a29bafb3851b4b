// The canonical form of one element, the canonical writer's entry (with libxml2's canonicaliser
// for documents the walk does not follow), the ancestry cut and the canonical escaping.
#include "xades/xml/xml_c14n.h"

#include <libxml/c14n.h>
#include <libxml/uri.h>
#include <libxml/xpathInternals.h>
#include <xmlsec/nodeset.h>
#include <xmlsec/transforms.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "xades/xml/xml_c14n_writer.h"
#include "xades/xml/xml_libs.h"
#include "xades/xml/xml_stream.h"
#include "xades/xml/xml_walk.h"

namespace {

struct MethodMode {
    xmlSecTransformId (*klass)(void);
    int mode;
    int withComments;
};

const MethodMode kMethods[] = {
    {xmlSecTransformInclC14NGetKlass, XML_C14N_1_0, 0},
    {xmlSecTransformInclC14NWithCommentsGetKlass, XML_C14N_1_0, 1},
    {xmlSecTransformInclC14N11GetKlass, XML_C14N_1_1, 0},
    {xmlSecTransformInclC14N11WithCommentsGetKlass, XML_C14N_1_1, 1},
    {xmlSecTransformExclC14NGetKlass, XML_C14N_EXCLUSIVE_1_0, 0},
    {xmlSecTransformExclC14NWithCommentsGetKlass, XML_C14N_EXCLUSIVE_1_0, 1},
};

}  // namespace

bool CanonicalizeXmlNode(xmlNodePtr node, xmlDocPtr& doc, const xmlChar* methodUri,
                         ATL::CStringA& text) {
    XTRACE("CanonicalizeXmlNode() canonicalizing nodes...\n");
    if (node == nullptr || doc == nullptr) {
        XTRACE("Error: CanonicalizeXmlNode() incorrect return value.\n");
        return false;
    }
    xmlSecTransformId id = xmlSecTransformExclC14NGetKlass();
    if (methodUri != nullptr) {
        id = xmlSecTransformIdListFindByHref(xmlSecTransformIdsGet(), methodUri,
                                             xmlSecTransformUsageC14NMethod);
    }
    const MethodMode* method = nullptr;
    for (const MethodMode& m : kMethods) {
        if (id != xmlSecTransformIdUnknown &&
            (m.klass() == id || OwnCanonicalization(m.klass()) == id)) {
            method = &m;
        }
    }
    if (method == nullptr) {
        // Not found, or a class whose serialisation the canonical writer does not perform.
        XTRACE("Error: CanonicalizeXmlNode() can't get transform.\n");
        return false;
    }
    xmlNodeSetPtr nodes = xmlXPathNodeSetCreate(node);
    if (nodes == nullptr) {
        XTRACE("Error: CanonicalizeXmlNode() can't allocate memory for nodes.\n");
        return false;
    }
    xmlSecNodeSetPtr nodeSet = xmlSecNodeSetCreate(doc, nodes, xmlSecNodeSetTreeWithoutComments);
    if (nodeSet == nullptr) {
        xmlXPathFreeNodeSet(nodes);
        XTRACE("Error: CanonicalizeXmlNode() incorrect return value.\n");
        return false;
    }
    std::string out;
    bool ok = false;
    try {
        ok = WriteCanonicalForm(nodeSet,
                                CanonicalMethod{method->mode, method->withComments != 0, nullptr},
                                [&out](const char* data, size_t size) {
                                    out.append(data, size);
                                    return true;
                                });
        if (ok) {
            // The exact bytes, by their count.
            text.SetString(out.data(), static_cast<int>(out.size()));
        }
    } catch (...) {
        ok = false;
    }
    xmlSecNodeSetDestroy(nodeSet);
    if (!ok) {
        XTRACE("Error: CanonicalizeXmlNode() incorrect return value.\n");
        return false;
    }
    XTRACE("CanonicalizeXmlNode() nodes canonicalized.\n");
    return true;
}

// ---- the canonical writer -----------------------------------------------------------------------

namespace {

using xml_c14n_detail::Len;

thread_local CCanonicalRunScope* t_runScope = nullptr;

// Whether anything in the document makes libxml2's canonicaliser refuse it (a relative namespace
// URI, a node kind it does not write), for a form that walks only part of it.
bool DocumentRefused(xmlDocPtr doc) {
    for (xmlNodePtr n = doc->children; n != nullptr; n = n->next) {
        xmlNodePtr node = n;
        for (;;) {
            switch (node->type) {
                case XML_ELEMENT_NODE:
                    for (xmlNsPtr ns = node->nsDef; ns != nullptr; ns = ns->next) {
                        if (Len(ns->href) == 0) {
                            continue;
                        }
                        xmlURIPtr uri = xmlParseURI(reinterpret_cast<const char*>(ns->href));
                        if (uri == nullptr) {
                            return true;
                        }
                        bool relative = Len(BAD_CAST uri->scheme) == 0;
                        xmlFreeURI(uri);
                        if (relative) {
                            return true;
                        }
                    }
                    break;
                case XML_ATTRIBUTE_NODE:
                case XML_NAMESPACE_DECL:
                case XML_ENTITY_REF_NODE:
                case XML_ENTITY_NODE:
                    return true;
                default:
                    break;
            }
            if (node->type == XML_ELEMENT_NODE && node->children != nullptr) {
                node = node->children;
                continue;
            }
            while (node != n && node->next == nullptr) {
                node = node->parent;
            }
            if (node == n) {
                break;
            }
            node = node->next;
        }
    }
    return false;
}

bool DocumentRefusedOnce(xmlDocPtr doc) {
    CCanonicalRunScope* scope = t_runScope;
    if (scope == nullptr) {
        return DocumentRefused(doc);
    }
    if (scope->checkedDoc != doc) {
        scope->checkedDoc = doc;
        scope->checkedClean = !DocumentRefused(doc);
    }
    return !scope->checkedClean;
}

// Documents whose canonical form depends on what the walk does not follow: attribute defaults of
// a DTD (C14N 1.1 looks xml: attributes up through them), an external subset (read in place of
// the document node's attributes by C14N 1.0).
bool NeedsLibxml2(xmlDocPtr doc, int mode) {
    if (mode == XML_C14N_1_1) {
        return (doc->intSubset != nullptr && doc->intSubset->attributes != nullptr) ||
               (doc->extSubset != nullptr && doc->extSubset->attributes != nullptr);
    }
    return mode == XML_C14N_1_0 && doc->extSubset != nullptr;
}

int WriteToOutput(void* context, const char* buffer, int length) {
    const CanonicalOutput* out = static_cast<const CanonicalOutput*>(context);
    // Nothing may unwind through libxml2.
    try {
        return (*out)(buffer, static_cast<size_t>(length)) ? length : -1;
    } catch (...) {
        return -1;
    }
}

int ContainsCallback(void* set, xmlNodePtr node, xmlNodePtr parent) {
    return xmlSecNodeSetContains(static_cast<xmlSecNodeSetPtr>(set), node, parent);
}

bool WriteByLibxml2(xmlSecNodeSetPtr nodes, const CanonicalMethod& method,
                    const CanonicalOutput& out) {
    xmlOutputBufferPtr buffer = xmlOutputBufferCreateIO(
        WriteToOutput, nullptr, const_cast<CanonicalOutput*>(&out), nullptr);
    if (buffer == nullptr) {
        return false;
    }
    std::vector<xmlChar*> list;
    if (method.prefixes != nullptr) {
        for (const std::string& p : *method.prefixes) {
            list.push_back(const_cast<xmlChar*>(BAD_CAST p.c_str()));
        }
        list.push_back(nullptr);
    }
    int rc =
        xmlC14NExecute(nodes->doc, ContainsCallback, nodes, method.mode,
                       list.empty() ? nullptr : list.data(), method.withComments ? 1 : 0, buffer);
    return xmlOutputBufferClose(buffer) >= 0 && rc >= 0;
}

// Subtrees a set may leave out to have them unlinked; a document with more goes the general way.
constexpr int kMostSubtreesLeftOut = 64;

// The elements whose subtrees the set leaves out of the whole document, when the set is just that:
// the document without comments as URI="" gives it, intersected with the complement of those
// subtrees, none inside another (what not(ancestor-or-self::N) in an XPath transform makes).
bool SubtreesLeftOut(xmlSecNodeSetPtr set, std::vector<xmlNodePtr>& roots) {
    if (!IsWholeDocumentPart(set)) {
        return false;
    }
    xmlSecNodeSetPtr cut = set->next;
    if (cut == set || cut->next != set || cut->op != xmlSecNodeSetIntersection ||
        cut->type != xmlSecNodeSetTreeInvert || cut->children != nullptr || cut->nodes == nullptr ||
        cut->nodes->nodeNr > kMostSubtreesLeftOut) {
        return false;
    }
    for (int i = 0; i < cut->nodes->nodeNr; ++i) {
        xmlNodePtr node = cut->nodes->nodeTab[i];
        if (node == nullptr || node->type != XML_ELEMENT_NODE || node->doc != set->doc ||
            node->parent == nullptr || node->parent->type != XML_ELEMENT_NODE) {
            return false;
        }
        roots.push_back(node);
    }
    for (xmlNodePtr root : roots) {
        if (std::count(roots.begin(), roots.end(), root) != 1) {
            return false;
        }
        for (xmlNodePtr a = root->parent; a != nullptr; a = a->parent) {
            if (std::find(roots.begin(), roots.end(), a) != roots.end()) {
                return false;
            }
        }
    }
    return true;
}

// Whether the set, alone in its ring, keeps every node of the document but comments: no node list
// (every node), or the document's children as URI="" gives them.
bool WholeDocumentWithoutComments(const xmlSecNodeSet* set) {
    return set->next == set && set->children == nullptr &&
           set->type == xmlSecNodeSetTreeWithoutComments &&
           (set->nodes == nullptr || IsWholeDocumentPart(set));
}

}  // namespace

CCanonicalRunScope::CCanonicalRunScope() : m_previous(t_runScope) {
    t_runScope = this;
}

CCanonicalRunScope::~CCanonicalRunScope() {
    t_runScope = m_previous;
}

bool WriteCanonicalForm(xmlSecNodeSetPtr nodes, const CanonicalMethod& method,
                        const CanonicalOutput& out) {
    if (nodes == nullptr || nodes->doc == nullptr) {
        return false;
    }
    xmlDocPtr doc = nodes->doc;
    if (method.mode != XML_C14N_1_0 && method.mode != XML_C14N_1_1 &&
        method.mode != XML_C14N_EXCLUSIVE_1_0) {
        return false;
    }
    if (doc->charset != XML_CHAR_ENCODING_UTF8) {
        return false;
    }
    if (NeedsLibxml2(doc, method.mode)) {
        return WriteByLibxml2(nodes, method, out);
    }
    // The whole document without comments, in the exclusive form or inclusive 1.0, has a writer
    // of its own, which asks no set (1.1 still fixes up xml:base attributes of a whole document),
    // for a document it writes as libxml2 does; in such a document libxml2 refuses nothing.
    const bool treeForm =
        !method.withComments && method.prefixes == nullptr && method.mode != XML_C14N_1_1;
    if (treeForm && WholeDocumentWithoutComments(nodes) && TreeCanonicalFormWritable(doc)) {
        return WriteWritableTreeCanonicalForm(doc, out, method.mode == XML_C14N_1_0);
    }
    // The whole document but some subtrees: with those unlinked, the whole document's set alone
    // gives the same octets (no node kept has an ancestor left out), and no node is looked up in
    // the subtrees' table. What libxml2 refuses in a subtree left out is still refused.
    std::vector<xmlNodePtr> leftOut;
    if (SubtreesLeftOut(nodes, leftOut)) {
        const bool tree = treeForm && TreeCanonicalFormWritable(doc);
        if (!tree && DocumentRefusedOnce(doc)) {
            return false;
        }
        xmlSecNodeSet whole = *nodes;
        whole.next = whole.prev = &whole;
        std::vector<std::unique_ptr<CUnlinkedNode>> unlinked;
        unlinked.reserve(leftOut.size());
        for (xmlNodePtr root : leftOut) {
            unlinked.emplace_back(new CUnlinkedNode(root));
        }
        const bool written =
            tree ? WriteWritableTreeCanonicalForm(doc, out, method.mode == XML_C14N_1_0)
                 : WriteCanonicalForm(&whole, method, out);
        // Linked back in the reverse order: siblings unlinked one after another find their places.
        while (!unlinked.empty()) {
            unlinked.pop_back();
        }
        return written;
    }
    xml_c14n_detail::CSetMembership set;
    if (!set.Build(nodes)) {
        return WriteByLibxml2(nodes, method, out);
    }
    xml_c14n_detail::CC14NWriter writer(doc, set, method, out);
    const std::vector<xmlNodePtr>* region = set.Region();
    if (region == nullptr) {
        return writer.WriteWhole();
    }
    if (DocumentRefusedOnce(doc)) {
        return false;
    }
    // The roots in document order, none inside another (libxml2 walks the document in order).
    std::vector<xmlNodePtr> roots;
    for (xmlNodePtr node : *region) {
        if (node->doc != doc) {
            return WriteByLibxml2(nodes, method, out);
        }
        roots.push_back(node);
    }
    std::sort(roots.begin(), roots.end(),
              [](xmlNodePtr a, xmlNodePtr b) { return xmlXPathCmpNodes(a, b) > 0; });
    std::vector<xmlNodePtr> top;
    for (xmlNodePtr node : roots) {
        bool inside = false;
        for (xmlNodePtr a = node->parent; a != nullptr && !inside; a = a->parent) {
            inside = !top.empty() && a == top.back();
        }
        if (!inside) {
            top.push_back(node);
        }
    }
    return writer.WriteRegion(top);
}

bool IsWholeDocumentPart(const xmlSecNodeSet* set) {
    if (set == nullptr || set->doc == nullptr || set->children != nullptr ||
        set->type != xmlSecNodeSetTreeWithoutComments || set->nodes == nullptr) {
        return false;
    }
    int count = 0;
    for (xmlNodePtr c = set->doc->children; c != nullptr; c = c->next) {
        if (c->type == XML_COMMENT_NODE) {
            continue;
        }
        if (count >= set->nodes->nodeNr || set->nodes->nodeTab[count] != c) {
            return false;
        }
        ++count;
    }
    return count == set->nodes->nodeNr;
}

CAncestryCut::CAncestryCut(xmlNodePtr element) {
    for (xmlNodePtr child = element; child->parent != nullptr; child = child->parent) {
        m_levels.push_back(Level{child->parent, child, nullptr, nullptr, nullptr, nullptr});
        if (child->parent->type == XML_DOCUMENT_NODE) {
            break;
        }
    }
}

void CAncestryCut::Narrow() noexcept {
    if (m_narrowed) {
        return;
    }
    for (Level& l : m_levels) {
        l.first = l.parent->children;
        l.last = l.parent->last;
        l.prev = l.child->prev;
        l.next = l.child->next;
        l.parent->children = l.child;
        l.parent->last = l.child;
        l.child->prev = nullptr;
        l.child->next = nullptr;
    }
    m_narrowed = true;
}

void CAncestryCut::Widen() noexcept {
    if (!m_narrowed) {
        return;
    }
    for (Level& l : m_levels) {
        xmlNodePtr first = l.parent->children;
        xmlNodePtr last = l.parent->last;
        if (l.prev != nullptr) {
            l.prev->next = first;
            if (first != nullptr) {
                first->prev = l.prev;
            } else {
                last = l.prev;
            }
            first = l.first;
        }
        if (l.next != nullptr) {
            l.next->prev = last;
            if (last != nullptr) {
                last->next = l.next;
            } else {
                first = l.next;
            }
            last = l.last;
        }
        l.parent->children = first;
        l.parent->last = last;
    }
    m_narrowed = false;
}

void AppendCanonicalEscaped(std::string& out, const xmlChar* s, CanonicalEscaping::Kind how) {
    if (s == nullptr) {
        return;
    }
    const char* p = reinterpret_cast<const char*>(s);
    const char* run = p;
    for (;; ++p) {
        const char* replacement = nullptr;
        switch (*p) {
            case 0:
                out.append(run, static_cast<size_t>(p - run));
                return;
            case '\r':
                replacement = "&#xD;";
                break;
            case '&':
                replacement = how != CanonicalEscaping::kPi ? "&amp;" : nullptr;
                break;
            case '<':
                replacement = how != CanonicalEscaping::kPi ? "&lt;" : nullptr;
                break;
            case '>':
                replacement = how == CanonicalEscaping::kText ? "&gt;" : nullptr;
                break;
            case '"':
                replacement = how == CanonicalEscaping::kAttribute ? "&quot;" : nullptr;
                break;
            case '\t':
                replacement = how == CanonicalEscaping::kAttribute ? "&#x9;" : nullptr;
                break;
            case '\n':
                replacement = how == CanonicalEscaping::kAttribute ? "&#xA;" : nullptr;
                break;
            default:
                break;
        }
        if (replacement != nullptr) {
            out.append(run, static_cast<size_t>(p - run));
            out += replacement;
            run = p + 1;
        }
    }
}
