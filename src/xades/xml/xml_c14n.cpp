#include "xades/xml/xml_c14n.h"

#include <libxml/c14n.h>
#include <libxml/uri.h>
#include <libxml/xpathInternals.h>
#include <xmlsec/buffer.h>
#include <xmlsec/nodeset.h>
#include <xmlsec/strings.h>
#include <xmlsec/transforms.h>
#include <xmlsec/xmltree.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "support/work.h"
#include "xades/xml/xml_libs.h"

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

thread_local CCanonicalRunScope* t_runScope = nullptr;

const xmlChar kXmlNsHref[] = "http://www.w3.org/XML/1998/namespace";

size_t Len(const xmlChar* s) {
    return s == nullptr ? 0 : static_cast<size_t>(xmlStrlen(s));
}

bool IsXmlNamespace(const xmlNs* ns) {
    return ns != nullptr && xmlStrEqual(ns->prefix, BAD_CAST "xml") &&
           xmlStrEqual(ns->href, kXmlNsHref);
}

// Absent and empty are the same text here (as libxml2's canonicaliser compares).
bool SameC14NText(const xmlChar* a, const xmlChar* b) {
    if (a == b) {
        return true;
    }
    if (a == nullptr) {
        return *b == 0;
    }
    if (b == nullptr) {
        return *a == 0;
    }
    return xmlStrEqual(a, b) != 0;
}

// The key of a prefix as the namespace look-up tells them apart (no prefix is not the empty one).
std::string ScopeKey(const xmlChar* prefix) {
    return prefix == nullptr ? std::string(1, '\x01')
                             : std::string(reinterpret_cast<const char*>(prefix));
}

// The key of a prefix as the canonicaliser compares them (no prefix is the empty one).
std::string RenderKey(const xmlChar* prefix) {
    return prefix == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(prefix));
}

struct NsKey {
    const void* element;
    const xmlChar* prefix;
};

struct NsKeyHash {
    size_t operator()(const NsKey& k) const {
        size_t h = std::hash<const void*>()(k.element);
        if (k.prefix != nullptr) {
            for (const xmlChar* p = k.prefix; *p != 0; ++p) {
                h = h * 31 + *p;
            }
            h ^= 0x9e3779b97f4a7c15ull;
        }
        return h;
    }
};

struct NsKeyEqual {
    bool operator()(const NsKey& a, const NsKey& b) const {
        return a.element == b.element && xmlStrEqual(a.prefix, b.prefix);
    }
};

// What a node is to the set: the queries libxml2's canonicaliser makes.
enum class Kind { kElement, kLeaf, kAttribute, kNamespace, kDocument };

// The XML Security Library's node set (a ring of sets joined by operations, a set being a node
// list read as nodes, their complement, subtrees or the complement of subtrees), answered for each
// node from hash tables made once; the subtree flags of the elements on the path of the walk are
// kept by Enter/Leave.
class CSetMembership {
public:
    bool Build(xmlSecNodeSetPtr set) {
        m_top = AddRing(set, 0);
        return m_top >= 0;
    }

    // The ring's single subtree set that bounds what is kept, if any (its nodes are elements).
    const std::vector<xmlNodePtr>* Region() const {
        const Ring& ring = m_rings[m_top];
        int chosen = -1;
        for (size_t i = 0; i < ring.members.size(); ++i) {
            const Component& c = m_components[ring.members[i]];
            if (c.op == xmlSecNodeSetUnion) {
                chosen = -1;
                continue;
            }
            if (c.op != xmlSecNodeSetIntersection || !c.hasNodes || !c.namespaces.empty() ||
                (c.type != xmlSecNodeSetTree && c.type != xmlSecNodeSetTreeWithoutComments) ||
                !c.allElements) {
                continue;
            }
            if (chosen < 0 || c.order.size() <= m_components[chosen].order.size()) {
                chosen = ring.members[i];
            }
        }
        return chosen < 0 ? nullptr : &m_components[chosen].order;
    }

    // The subtree flags of an element entered below the current one (or at the top).
    void Enter(xmlNodePtr element) {
        const size_t n = m_components.size();
        const size_t base = m_flags.size();
        const bool parentOnPath = m_depth > 0;
        m_flags.resize(base + n);
        for (size_t i = 0; i < n; ++i) {
            const Component& c = m_components[i];
            bool in = !c.hasNodes || c.nodes.count(element) != 0;
            m_flags[base + i] = in || (parentOnPath && m_flags[base - n + i] != 0);
        }
        ++m_depth;
    }

    void Leave() {
        m_flags.resize(m_flags.size() - m_components.size());
        --m_depth;
    }

    // The current element (the last entered) or a node whose parent is it.
    bool Contains(Kind kind, const void* node, const xmlChar* prefix = nullptr,
                  bool absent = false) const {
        return RingContains(m_rings[m_top], kind, node, prefix, absent, m_depth);
    }

    // Whether namespace nodes of the element appear in some set (else each is decided by the
    // element's subtree flags alone).
    bool NamespacesListed(const void* element) const { return m_nsElements.count(element) != 0; }

private:
    struct Component {
        xmlSecNodeSetType type;
        xmlSecNodeSetOp op;
        bool hasNodes = false;
        bool allElements = true;
        std::unordered_set<const void*> nodes;
        std::unordered_set<NsKey, NsKeyHash, NsKeyEqual> namespaces;
        std::vector<xmlNodePtr> order;
        int ring = -1;
    };
    struct Ring {
        std::vector<int> members;
    };

    int AddRing(xmlSecNodeSetPtr set, int depth) {
        if (set == nullptr || depth > 16) {
            return -1;
        }
        Ring ring;
        xmlSecNodeSetPtr cur = set;
        do {
            Component c;
            c.type = cur->type;
            c.op = cur->op;
            if (cur->type == xmlSecNodeSetList) {
                c.ring = AddRing(cur->children, depth + 1);
                if (c.ring < 0) {
                    return -1;
                }
            }
            if (cur->nodes != nullptr) {
                c.hasNodes = true;
                for (int i = 0; i < cur->nodes->nodeNr; ++i) {
                    xmlNodePtr node = cur->nodes->nodeTab[i];
                    trv::work::Count(trv::work::Event::kCanonicalWork);
                    if (node == nullptr) {
                        continue;
                    }
                    if (node->type == XML_NAMESPACE_DECL) {
                        xmlNsPtr ns = reinterpret_cast<xmlNsPtr>(node);
                        c.namespaces.insert(NsKey{ns->next, ns->prefix});
                        m_nsElements.insert(ns->next);
                        c.allElements = false;
                    } else {
                        if (node->type != XML_ELEMENT_NODE) {
                            c.allElements = false;
                        } else if (c.nodes.count(node) == 0) {
                            c.order.push_back(node);
                        }
                        c.nodes.insert(node);
                    }
                }
            }
            m_components.push_back(std::move(c));
            ring.members.push_back(static_cast<int>(m_components.size() - 1));
            cur = cur->next;
        } while (cur != set && cur != nullptr);
        m_rings.push_back(std::move(ring));
        return static_cast<int>(m_rings.size() - 1);
    }

    bool RingContains(const Ring& ring, Kind kind, const void* node, const xmlChar* prefix,
                      bool absent, size_t depth) const {
        bool status = true;
        for (int index : ring.members) {
            const Component& c = m_components[index];
            switch (c.op) {
                case xmlSecNodeSetIntersection:
                    if (status && !OneContains(index, kind, node, prefix, absent, depth)) {
                        status = false;
                    }
                    break;
                case xmlSecNodeSetSubtraction:
                    if (status && OneContains(index, kind, node, prefix, absent, depth)) {
                        status = false;
                    }
                    break;
                case xmlSecNodeSetUnion:
                    if (!status && OneContains(index, kind, node, prefix, absent, depth)) {
                        status = true;
                    }
                    break;
                default:
                    return false;
            }
        }
        return status;
    }

    bool OneContains(int index, Kind kind, const void* node, const xmlChar* prefix, bool absent,
                     size_t depth) const {
        const Component& c = m_components[index];
        if ((c.type == xmlSecNodeSetTreeWithoutComments ||
             c.type == xmlSecNodeSetTreeWithoutCommentsInvert) &&
            kind == Kind::kLeaf && static_cast<const xmlNode*>(node)->type == XML_COMMENT_NODE) {
            return false;
        }
        if (c.type == xmlSecNodeSetList) {
            return RingContains(m_rings[c.ring], kind, node, prefix, absent, depth);
        }
        bool in = true;
        if (c.hasNodes) {
            if (kind == Kind::kNamespace) {
                in = !absent && c.namespaces.count(NsKey{node, prefix}) != 0;
            } else {
                in = c.nodes.count(node) != 0;
            }
        }
        // The subtree flag of the element the node belongs to: itself for an element is its
        // parent's, which the flags of the path hold one level up.
        bool parentTree = false;
        const size_t n = m_components.size();
        if (kind == Kind::kElement) {
            parentTree = depth > 1 && m_flags[(depth - 2) * n + index] != 0;
        } else if (kind != Kind::kDocument) {
            parentTree = depth > 0 && m_flags[(depth - 1) * n + index] != 0;
        }
        switch (c.type) {
            case xmlSecNodeSetNormal:
                return in;
            case xmlSecNodeSetInvert:
                return !in;
            case xmlSecNodeSetTree:
            case xmlSecNodeSetTreeWithoutComments:
                return in || parentTree;
            case xmlSecNodeSetTreeInvert:
            case xmlSecNodeSetTreeWithoutCommentsInvert:
                return !(in || parentTree);
            default:
                return false;
        }
    }

    std::vector<Component> m_components;
    std::vector<Ring> m_rings;
    std::unordered_set<const void*> m_nsElements;
    std::vector<char> m_flags;
    size_t m_depth = 0;
    int m_top = -1;
};

enum class Position { kBefore, kInside, kAfter };

// A namespace declaration in the order it is written: by prefix.
bool NsWrittenBefore(const xmlNs* a, const xmlNs* b) {
    return xmlStrcmp(a->prefix, b->prefix) < 0;
}

// An attribute to write: a node of the document, or xml:base as C14N 1.1 fixes it up.
struct AttrOut {
    const xmlNs* ns;
    const xmlChar* name;
    xmlAttrPtr attr;
    std::string fixed;
    bool isFixed;
};

int CompareAttrs(const AttrOut& a, const AttrOut& b) {
    if (a.ns == b.ns) {
        return xmlStrcmp(a.name, b.name);
    }
    if (a.ns == nullptr) {
        return -1;
    }
    if (b.ns == nullptr) {
        return 1;
    }
    if (a.ns->prefix == nullptr) {
        return -1;
    }
    if (b.ns->prefix == nullptr) {
        return 1;
    }
    int order = xmlStrcmp(a.ns->href, b.ns->href);
    return order != 0 ? order : xmlStrcmp(a.name, b.name);
}

// Walks the tree once and writes what libxml2's canonicaliser writes for the set: the same
// positions of processing instructions and comments, the same namespace stack (exclusive form),
// the same inherited xml: attributes, as libxml2 2.9 behaves, its quirks included.
class CC14NWriter {
public:
    CC14NWriter(xmlDocPtr doc, CSetMembership& set, const CanonicalMethod& method,
                const CanonicalOutput& out)
        : m_doc(doc), m_set(set), m_mode(method.mode), m_comments(method.withComments), m_out(out) {
        if (method.prefixes != nullptr) {
            m_hasPrefixes = true;
            for (const std::string& p : *method.prefixes) {
                m_prefixes.push_back(p);
            }
        }
    }

    bool WriteWhole() {
        for (xmlNodePtr n = m_doc->children; n != nullptr; n = n->next) {
            if (!Walk(n)) {
                return false;
            }
        }
        return Flush();
    }

    // The subtrees of the roots (in document order, none inside another), their ancestors
    // entered for what they pass down.
    bool WriteRegion(const std::vector<xmlNodePtr>& roots) {
        std::vector<xmlNodePtr> chain;
        for (xmlNodePtr root : roots) {
            chain.clear();
            for (xmlNodePtr a = root->parent; a != nullptr && a->type == XML_ELEMENT_NODE;
                 a = a->parent) {
                chain.push_back(a);
            }
            // Leave the entered elements that are not ancestors of this root.
            size_t keep = 0;
            while (keep < m_frames.size() && keep < chain.size() &&
                   m_frames[keep].element == chain[chain.size() - 1 - keep]) {
                ++keep;
            }
            while (m_frames.size() > keep) {
                LeaveContext();
            }
            for (size_t i = keep; i < chain.size(); ++i) {
                if (!EnterContext(chain[chain.size() - 1 - i])) {
                    return false;
                }
            }
            if (!Walk(root)) {
                return false;
            }
        }
        while (!m_frames.empty()) {
            LeaveContext();
        }
        return Flush();
    }

private:
    struct Frame {
        xmlNodePtr element;
        bool visible;
        // Every namespace node of the element is in the set (none listed apart, the default yes).
        bool allNamespaces;
        bool parentIsDoc;
        bool context;
        size_t scopeMark;
        size_t renderedMark;
        bool hasDefault;
        const xmlChar* defaultHref;
        int curEnd, prevStart, prevEnd;
    };
    struct Entry {
        const xmlChar* prefix;
        const xmlChar* href;
        bool visible;
    };
    struct Undo {
        std::string key;
        bool had;
        const xmlChar* href;
    };

    // ---- the walk
    bool Walk(xmlNodePtr top) {
        xmlNodePtr node = top;
        for (;;) {
            trv::work::Count(trv::work::Event::kCanonicalWork);
            if (node->type == XML_ELEMENT_NODE) {
                if (!StartElement(node)) {
                    return false;
                }
                if (node->children != nullptr) {
                    node = node->children;
                    continue;
                }
            } else if (!Leaf(node)) {
                return false;
            }
            for (;;) {
                if (node->type == XML_ELEMENT_NODE) {
                    EndElement();
                }
                if (node == top) {
                    return true;
                }
                if (node->next != nullptr) {
                    node = node->next;
                    break;
                }
                node = node->parent;
                if (node == nullptr) {
                    return false;
                }
            }
        }
    }

    bool InsideElement(xmlNodePtr node) const {
        return node->parent != nullptr && node->parent->type == XML_ELEMENT_NODE;
    }

    bool Leaf(xmlNodePtr node) {
        const bool inside = InsideElement(node);
        bool visible;
        if (inside) {
            visible = m_set.Contains(Kind::kLeaf, node);
        } else {
            visible = TopLevelContains(node);
        }
        switch (node->type) {
            case XML_TEXT_NODE:
            case XML_CDATA_SECTION_NODE:
                if (visible && node->content != nullptr) {
                    AppendCanonicalEscaped(m_pending, node->content, CanonicalEscaping::kText);
                }
                return Spill();
            case XML_PI_NODE:
                if (visible) {
                    m_pending += m_pos == Position::kAfter ? "\n<?" : "<?";
                    Put(node->name);
                    if (node->content != nullptr && node->content[0] != 0) {
                        m_pending += ' ';
                        AppendCanonicalEscaped(m_pending, node->content, CanonicalEscaping::kPi);
                    }
                    m_pending += m_pos == Position::kBefore ? "?>\n" : "?>";
                }
                return Spill();
            case XML_COMMENT_NODE:
                if (visible && m_comments) {
                    m_pending += m_pos == Position::kAfter ? "\n<!--" : "<!--";
                    if (node->content != nullptr) {
                        AppendCanonicalEscaped(m_pending, node->content, CanonicalEscaping::kPi);
                    }
                    m_pending += m_pos == Position::kBefore ? "-->\n" : "-->";
                }
                return Spill();
            case XML_DOCUMENT_TYPE_NODE:
            case XML_NOTATION_NODE:
            case XML_DTD_NODE:
            case XML_ELEMENT_DECL:
            case XML_ATTRIBUTE_DECL:
            case XML_ENTITY_DECL:
            case XML_XINCLUDE_START:
            case XML_XINCLUDE_END:
                return true;
            default:
                // Attribute, namespace, entity reference or entity nodes, or anything unknown:
                // libxml2 refuses the document.
                return false;
        }
    }

    // A child of the document: the set decides with no element above it.
    bool TopLevelContains(xmlNodePtr node) {
        // No element is entered here: the flags of the path are empty.
        return m_set.Contains(node->type == XML_ELEMENT_NODE ? Kind::kElement : Kind::kLeaf, node);
    }

    bool CheckNamespaces(xmlNodePtr element) {
        for (xmlNsPtr ns = element->nsDef; ns != nullptr; ns = ns->next) {
            if (Len(ns->href) == 0) {
                continue;
            }
            xmlURIPtr uri = xmlParseURI(reinterpret_cast<const char*>(ns->href));
            if (uri == nullptr) {
                return false;
            }
            bool relative = Len(BAD_CAST uri->scheme) == 0;
            xmlFreeURI(uri);
            if (relative) {
                return false;
            }
        }
        return true;
    }

    // Pushes the element's frame: its declarations into the scope, its subtree flags.
    Frame& PushFrame(xmlNodePtr element, bool context) {
        Frame f{};
        f.element = element;
        f.context = context;
        f.scopeMark = m_scopeLog.size();
        f.renderedMark = m_undo.size();
        f.hasDefault = m_hasDefault;
        f.defaultHref = m_defaultHref;
        f.curEnd = static_cast<int>(m_entries.size());
        f.prevStart = m_prevStart;
        f.prevEnd = m_prevEnd;
        for (xmlNsPtr ns = element->nsDef; ns != nullptr; ns = ns->next) {
            trv::work::Count(trv::work::Event::kCanonicalWork);
            if (ns->href == nullptr) {
                continue;
            }
            std::string key = ScopeKey(ns->prefix);
            std::vector<xmlNsPtr>& stack = m_scope[key];
            stack.push_back(ns);
            m_scopeLog.push_back(std::move(key));
        }
        m_set.Enter(element);
        m_frames.push_back(f);
        Frame& frame = m_frames.back();
        frame.visible = m_set.Contains(Kind::kElement, element);
        frame.allNamespaces = !m_set.NamespacesListed(element) &&
                              m_set.Contains(Kind::kNamespace, element, nullptr, true);
        return frame;
    }

    void PopFrame() {
        const Frame& f = m_frames.back();
        while (m_scopeLog.size() > f.scopeMark) {
            auto it = m_scope.find(m_scopeLog.back());
            it->second.pop_back();
            if (it->second.empty()) {
                m_scope.erase(it);
            }
            m_scopeLog.pop_back();
        }
        while (m_undo.size() > f.renderedMark) {
            Undo& u = m_undo.back();
            if (u.had) {
                m_rendered[u.key] = u.href;
            } else {
                m_rendered.erase(u.key);
            }
            m_undo.pop_back();
        }
        m_hasDefault = f.hasDefault;
        m_defaultHref = f.defaultHref;
        TruncateEntries(f.curEnd);
        m_prevStart = f.prevStart;
        m_prevEnd = f.prevEnd;
        m_set.Leave();
        m_frames.pop_back();
    }

    // An ancestor of a region: passes down its declarations and attributes, writes nothing.
    bool EnterContext(xmlNodePtr element) {
        trv::work::Count(trv::work::Event::kCanonicalWork);
        if (!CheckNamespaces(element)) {
            return false;
        }
        Frame& f = PushFrame(element, true);
        // A region lies inside a subtree set: nothing above it is in the set.
        return !f.visible;
    }

    void LeaveContext() { PopFrame(); }

    bool StartElement(xmlNodePtr element) {
        if (!CheckNamespaces(element)) {
            return false;
        }
        Frame& f = PushFrame(element, false);
        const bool visible = f.visible;
        if (visible) {
            if (m_parentIsDoc) {
                f.parentIsDoc = true;
                m_parentIsDoc = false;
                m_pos = Position::kInside;
            }
            m_pending += '<';
            PutName(element);
        }
        bool ok = m_mode == XML_C14N_EXCLUSIVE_1_0 ? ExclusiveNamespaces(element, visible)
                                                   : InclusiveNamespaces(element, visible);
        if (!ok) {
            return false;
        }
        if (visible) {
            m_prevStart = m_prevEnd;
            m_prevEnd = static_cast<int>(m_entries.size());
        }
        if (!Attributes(element, visible)) {
            return false;
        }
        if (visible) {
            m_pending += '>';
        }
        return Spill();
    }

    void EndElement() {
        Frame& f = m_frames.back();
        if (f.visible) {
            m_pending += "</";
            PutName(f.element);
            m_pending += '>';
            if (f.parentIsDoc) {
                m_parentIsDoc = true;
                m_pos = Position::kAfter;
            }
        }
        PopFrame();
    }

    // ---- namespaces
    xmlNsPtr SearchNs(const xmlChar* prefix) const {
        if (prefix != nullptr && xmlStrEqual(prefix, BAD_CAST "xml")) {
            return nullptr;  // the document's own xml declaration: never written
        }
        auto it = m_scope.find(ScopeKey(prefix));
        return it == m_scope.end() ? nullptr : it->second.back();
    }

    bool NsVisible(xmlNodePtr element, const Frame& f, const xmlNs* ns) const {
        if (f.allNamespaces) {
            return true;
        }
        return m_set.Contains(Kind::kNamespace, element, ns->prefix);
    }

    // Inclusive forms: what the nearest element in the set rendered, by prefix, and the nearest
    // default namespace any ancestor in the set rendered.
    void SetRendered(const std::string& key, const xmlChar* href) {
        auto it = m_rendered.find(key);
        m_undo.push_back(
            Undo{key, it != m_rendered.end(), it != m_rendered.end() ? it->second : nullptr});
        m_rendered[key] = href;
    }

    void EraseRendered(const std::string& key) {
        auto it = m_rendered.find(key);
        if (it == m_rendered.end()) {
            return;
        }
        m_undo.push_back(Undo{key, true, it->second});
        m_rendered.erase(it);
    }

    bool InclusiveRendered(const xmlNs* ns) const {
        if (SameC14NText(ns->prefix, nullptr) && SameC14NText(ns->href, nullptr)) {
            return m_hasDefault ? SameC14NText(m_defaultHref, nullptr) : true;
        }
        auto it = m_rendered.find(RenderKey(ns->prefix));
        return it != m_rendered.end() && SameC14NText(it->second, ns->href);
    }

    void InclusiveOne(xmlNsPtr ns, bool visible, bool& hasEmpty) {
        trv::work::Count(trv::work::Event::kCanonicalWork);
        const bool already = InclusiveRendered(ns);
        if (visible) {
            SetRendered(RenderKey(ns->prefix), ns->href);
            if (Len(ns->prefix) == 0) {
                m_hasDefault = true;
                m_defaultHref = ns->href;
            }
        }
        if (!already) {
            m_list.push_back(ns);
        }
        if (Len(ns->prefix) == 0) {
            hasEmpty = true;
        }
    }

    bool InclusiveNamespaces(xmlNodePtr element, bool visible) {
        m_list.clear();
        bool hasEmpty = false;
        const Frame& f = m_frames.back();
        const Frame* parent = m_frames.size() > 1 ? &m_frames[m_frames.size() - 2] : nullptr;
        const bool fast = visible && f.allNamespaces && parent != nullptr &&
                          parent->element == element->parent && parent->visible &&
                          parent->allNamespaces;
        if (fast) {
            // The parent rendered everything in scope: only what this element declares differs.
            for (xmlNsPtr ns = element->nsDef; ns != nullptr; ns = ns->next) {
                if (ns->href == nullptr || SearchNs(ns->prefix) != ns || IsXmlNamespace(ns)) {
                    continue;
                }
                InclusiveOne(ns, visible, hasEmpty);
            }
            hasEmpty =
                hasEmpty || SearchNs(nullptr) != nullptr || m_scope.count(std::string()) != 0;
        } else if (f.allNamespaces || m_set.NamespacesListed(element)) {
            m_invisible.clear();
            for (const auto& binding : m_scope) {
                xmlNsPtr ns = binding.second.back();
                trv::work::Count(trv::work::Event::kCanonicalWork);
                if (IsXmlNamespace(ns) || xmlStrEqual(ns->prefix, BAD_CAST "xml")) {
                    continue;
                }
                if (!NsVisible(element, f, ns)) {
                    m_invisible.push_back(ns);
                    continue;
                }
                InclusiveOne(ns, visible, hasEmpty);
            }
            if (visible) {
                for (xmlNsPtr ns : m_invisible) {
                    EraseRendered(RenderKey(ns->prefix));
                }
            }
        } else if (visible && !m_rendered.empty()) {
            // No namespace node of the element is in the set.
            m_keys.clear();
            for (const auto& r : m_rendered) {
                m_keys.push_back(r.first);
            }
            for (const std::string& key : m_keys) {
                trv::work::Count(trv::work::Event::kCanonicalWork);
                EraseRendered(key);
            }
        }
        if (visible && !hasEmpty && m_hasDefault && !SameC14NText(m_defaultHref, nullptr)) {
            m_pending += " xmlns=\"\"";
        }
        PutNamespaces();
        return true;
    }

    // Exclusive form: libxml2's stack of rendered namespaces, with the nearest entry of each
    // prefix found through an index instead of a scan.
    void AddEntry(const xmlNs* ns, bool visible) {
        m_entries.push_back(Entry{ns->prefix, ns->href, visible});
        m_byPrefix[RenderKey(ns->prefix)].push_back(static_cast<int>(m_entries.size() - 1));
    }

    void TruncateEntries(int end) {
        while (static_cast<int>(m_entries.size()) > end) {
            auto it = m_byPrefix.find(RenderKey(m_entries.back().prefix));
            it->second.pop_back();
            if (it->second.empty()) {
                m_byPrefix.erase(it);
            }
            m_entries.pop_back();
        }
    }

    int Nearest(const xmlChar* prefix) const {
        auto it = m_byPrefix.find(RenderKey(prefix));
        return it == m_byPrefix.end() ? -1 : it->second.back();
    }

    // xmlC14NVisibleNsStackFind: from the previous element in the set on (the whole stack for
    // the empty default).
    bool FindInclusive(const xmlChar* prefix, const xmlChar* href) const {
        const bool emptyDefault = SameC14NText(prefix, nullptr) && SameC14NText(href, nullptr);
        const int start = emptyDefault ? 0 : m_prevStart;
        const int i = Nearest(prefix);
        if (i >= start && i >= 0) {
            return SameC14NText(href, m_entries[i].href);
        }
        return emptyDefault;
    }

    // xmlExcC14NVisibleNsStackFind: the whole stack, and the entry's namespace must be in the set.
    bool FindExclusive(const xmlChar* prefix, const xmlChar* href) const {
        const bool emptyDefault = SameC14NText(prefix, nullptr) && SameC14NText(href, nullptr);
        const int i = Nearest(prefix);
        if (i >= 0) {
            return SameC14NText(href, m_entries[i].href) && m_entries[i].visible;
        }
        return emptyDefault;
    }

    bool ExclusiveNamespaces(xmlNodePtr element, bool visible) {
        m_list.clear();
        const Frame& f = m_frames.back();
        bool hasEmpty = false;
        bool utilisesEmpty = false;
        bool emptyInList = false;
        if (m_hasPrefixes) {
            for (const std::string& listed : m_prefixes) {
                trv::work::Count(trv::work::Event::kCanonicalWork);
                const xmlChar* prefix = BAD_CAST listed.c_str();
                if (listed == "#default" || listed.empty()) {
                    prefix = nullptr;
                    emptyInList = true;
                }
                xmlNsPtr ns = SearchNs(prefix);
                if (ns != nullptr && !IsXmlNamespace(ns) && NsVisible(element, f, ns)) {
                    const bool already = FindInclusive(ns->prefix, ns->href);
                    if (visible) {
                        AddEntry(ns, true);
                    }
                    if (!already) {
                        m_list.push_back(ns);
                    }
                    if (Len(ns->prefix) == 0) {
                        hasEmpty = true;
                    }
                }
            }
        }
        xmlNsPtr own = element->ns;
        if (own == nullptr) {
            own = SearchNs(nullptr);
            utilisesEmpty = true;
        }
        if (own != nullptr && !IsXmlNamespace(own)) {
            const bool nsVisible = NsVisible(element, f, own);
            if (visible && nsVisible && !FindExclusive(own->prefix, own->href)) {
                m_list.push_back(own);
            }
            if (visible) {
                AddEntry(own, nsVisible);
            }
            if (Len(own->prefix) == 0) {
                hasEmpty = true;
            }
        }
        for (xmlAttrPtr attr = element->properties; attr != nullptr; attr = attr->next) {
            trv::work::Count(trv::work::Event::kCanonicalWork);
            if (attr->ns != nullptr && !IsXmlNamespace(attr->ns) &&
                m_set.Contains(Kind::kAttribute, attr)) {
                const bool already = FindExclusive(attr->ns->prefix, attr->ns->href);
                AddEntry(attr->ns, NsVisible(element, f, attr->ns));
                if (!already && visible) {
                    m_list.push_back(attr->ns);
                }
                if (Len(attr->ns->prefix) == 0) {
                    hasEmpty = true;
                }
            } else if (attr->ns != nullptr && Len(attr->ns->prefix) == 0 &&
                       Len(attr->ns->href) == 0) {
                utilisesEmpty = true;
            }
        }
        if (visible && utilisesEmpty && !hasEmpty && !emptyInList) {
            if (!FindExclusive(nullptr, nullptr)) {
                m_pending += " xmlns=\"\"";
            }
        } else if (visible && !hasEmpty && emptyInList) {
            if (!FindInclusive(nullptr, nullptr)) {
                m_pending += " xmlns=\"\"";
            }
        }
        PutNamespaces();
        return true;
    }

    void PutNamespaces() {
        std::stable_sort(m_list.begin(), m_list.end(), NsWrittenBefore);
        // Equal prefixes: libxml2's sorted list puts the later one first.
        for (size_t i = 0; i < m_list.size();) {
            size_t j = i + 1;
            while (j < m_list.size() && xmlStrcmp(m_list[i]->prefix, m_list[j]->prefix) == 0) {
                ++j;
            }
            std::reverse(m_list.begin() + static_cast<long>(i),
                         m_list.begin() + static_cast<long>(j));
            i = j;
        }
        for (const xmlNs* ns : m_list) {
            if (ns->prefix != nullptr) {
                m_pending += " xmlns:";
                Put(ns->prefix);
                m_pending += '=';
            } else {
                m_pending += " xmlns=";
            }
            if (ns->href != nullptr) {
                Quoted(ns->href);
            } else {
                m_pending += "\"\"";
            }
        }
    }

    // xmlBufWriteQuotedString: double quotes, single ones around a value with a double quote,
    // and &quot; when it has both.
    void Quoted(const xmlChar* s) {
        if (xmlStrchr(s, '"') == nullptr) {
            m_pending += '"';
            Put(s);
            m_pending += '"';
        } else if (xmlStrchr(s, '\'') == nullptr) {
            m_pending += '\'';
            Put(s);
            m_pending += '\'';
        } else {
            m_pending += '"';
            for (const xmlChar* p = s; *p != 0; ++p) {
                if (*p == '"') {
                    m_pending += "&quot;";
                } else {
                    m_pending += static_cast<char>(*p);
                }
            }
            m_pending += '"';
        }
    }

    // ---- attributes
    static bool IsXmlAttr(const xmlAttr* attr) {
        return attr->ns != nullptr && IsXmlNamespace(attr->ns);
    }

    void Insert(AttrOut a) {
        // Before the first one that is not lower (xmlListInsert).
        size_t at = 0;
        while (at < m_attrs.size() && CompareAttrs(m_attrs[at], a) < 0) {
            ++at;
        }
        m_attrs.insert(m_attrs.begin() + static_cast<long>(at), std::move(a));
    }

    static AttrOut Of(xmlAttrPtr attr) {
        return AttrOut{attr->ns, attr->name, attr, std::string(), false};
    }

    // Visibility of an element on the path (index into the frames), or the document node.
    bool FrameVisible(size_t index) const { return m_frames[index].visible; }

    bool DocumentVisible() { return m_set.Contains(Kind::kDocument, m_doc); }

    static xmlAttrPtr XmlAttr(xmlNodePtr element, const char* name) {
        for (xmlAttrPtr a = element->properties; a != nullptr; a = a->next) {
            if (a->ns != nullptr && xmlStrEqual(a->name, BAD_CAST name) &&
                xmlStrEqual(a->ns->href, kXmlNsHref)) {
                return a;
            }
        }
        return nullptr;
    }

    // xmlC14NFindHiddenParentAttr from the parent of the current element: up while not in the set.
    xmlAttrPtr HiddenParentAttr(const char* name) {
        for (size_t i = m_frames.size() - 1; i > 0; --i) {
            if (FrameVisible(i - 1)) {
                return nullptr;
            }
            xmlAttrPtr a = XmlAttr(m_frames[i - 1].element, name);
            if (a != nullptr) {
                return a;
            }
        }
        return nullptr;
    }

    // xmlC14NFixupBaseAttr: the value joined with the xml:base of the hidden ancestors above the
    // attribute's element; false when the result is empty or cannot be made.
    bool FixupBase(xmlAttrPtr base, std::string& value) {
        xmlChar* res = xmlNodeListGetString(m_doc, base->children, 1);
        if (res == nullptr) {
            return false;
        }
        size_t i = m_frames.size();
        while (i > 0 && m_frames[i - 1].element != base->parent) {
            --i;
        }
        // Up from the attribute element's parent while it is not in the set.
        for (size_t j = i > 0 ? i - 1 : 0; j > 0; --j) {
            if (FrameVisible(j - 1)) {
                break;
            }
            xmlAttrPtr a = XmlAttr(m_frames[j - 1].element, "base");
            if (a == nullptr) {
                continue;
            }
            xmlChar* tmp = xmlNodeListGetString(m_doc, a->children, 1);
            if (tmp == nullptr) {
                xmlFree(res);
                return false;
            }
            int len = xmlStrlen(tmp);
            if (len > 1 && tmp[len - 2] == '.') {
                tmp = xmlStrcat(tmp, BAD_CAST "/");
            }
            xmlChar* built = xmlBuildURI(res, tmp);
            xmlFree(tmp);
            xmlFree(res);
            if (built == nullptr) {
                return false;
            }
            res = built;
        }
        const bool empty = res[0] == 0;
        value.assign(reinterpret_cast<const char*>(res));
        xmlFree(res);
        return !empty;
    }

    bool Attributes(xmlNodePtr element, bool visible) {
        m_attrs.clear();
        const size_t depth = m_frames.size();
        if (m_mode == XML_C14N_1_0 || m_mode == XML_C14N_EXCLUSIVE_1_0) {
            for (xmlAttrPtr attr = element->properties; attr != nullptr; attr = attr->next) {
                trv::work::Count(trv::work::Event::kCanonicalWork);
                if (m_set.Contains(Kind::kAttribute, attr)) {
                    Insert(Of(attr));
                }
            }
            const bool parentHidden = depth > 1
                                          ? !FrameVisible(depth - 2)
                                          : (element->parent != nullptr && !DocumentVisible());
            if (m_mode == XML_C14N_1_0 && visible && element->parent != nullptr && parentHidden) {
                for (size_t i = depth - 1; i > 0; --i) {
                    for (xmlAttrPtr attr = m_frames[i - 1].element->properties; attr != nullptr;
                         attr = attr->next) {
                        trv::work::Count(trv::work::Event::kCanonicalWork);
                        if (!IsXmlAttr(attr)) {
                            continue;
                        }
                        AttrOut candidate = Of(attr);
                        bool found = false;
                        for (const AttrOut& a : m_attrs) {
                            found = found || CompareAttrs(a, candidate) == 0;
                        }
                        if (!found) {
                            Insert(std::move(candidate));
                        }
                    }
                }
            }
        } else {
            xmlAttrPtr lang = nullptr;
            xmlAttrPtr space = nullptr;
            xmlAttrPtr base = nullptr;
            for (xmlAttrPtr attr = element->properties; attr != nullptr; attr = attr->next) {
                trv::work::Count(trv::work::Event::kCanonicalWork);
                if (!visible || !IsXmlAttr(attr)) {
                    if (m_set.Contains(Kind::kAttribute, attr)) {
                        Insert(Of(attr));
                    }
                    continue;
                }
                bool matched = false;
                if (lang == nullptr && xmlStrEqual(attr->name, BAD_CAST "lang")) {
                    lang = attr;
                    matched = true;
                }
                if (!matched && space == nullptr && xmlStrEqual(attr->name, BAD_CAST "space")) {
                    space = attr;
                    matched = true;
                }
                if (!matched && base == nullptr && xmlStrEqual(attr->name, BAD_CAST "base")) {
                    base = attr;
                    matched = true;
                }
                if (!matched && m_set.Contains(Kind::kAttribute, attr)) {
                    Insert(Of(attr));
                }
            }
            if (visible) {
                if (lang == nullptr) {
                    lang = HiddenParentAttr("lang");
                }
                if (lang != nullptr) {
                    Insert(Of(lang));
                }
                if (space == nullptr) {
                    space = HiddenParentAttr("space");
                }
                if (space != nullptr) {
                    Insert(Of(space));
                }
                if (base == nullptr) {
                    base = HiddenParentAttr("base");
                }
                std::string fixed;
                if (base != nullptr && FixupBase(base, fixed)) {
                    Insert(AttrOut{base->ns, BAD_CAST "base", nullptr, std::move(fixed), true});
                }
            }
        }
        for (const AttrOut& a : m_attrs) {
            m_pending += ' ';
            if (a.ns != nullptr && Len(a.ns->prefix) > 0) {
                Put(a.ns->prefix);
                m_pending += ':';
            }
            Put(a.name);
            m_pending += "=\"";
            if (a.isFixed) {
                AppendCanonicalEscaped(m_pending, BAD_CAST a.fixed.c_str(),
                                       CanonicalEscaping::kAttribute);
            } else {
                xmlNodePtr value = a.attr->children;
                if (value != nullptr && value->next == nullptr && value->type == XML_TEXT_NODE) {
                    if (value->content != nullptr) {
                        AppendCanonicalEscaped(m_pending, value->content,
                                               CanonicalEscaping::kAttribute);
                    }
                } else if (value != nullptr) {
                    xmlChar* text = xmlNodeListGetString(m_doc, value, 1);
                    if (text != nullptr) {
                        AppendCanonicalEscaped(m_pending, text, CanonicalEscaping::kAttribute);
                        xmlFree(text);
                    }
                }
            }
            m_pending += '"';
        }
        return true;
    }

    // ---- output

    void Put(const xmlChar* s) {
        if (s != nullptr) {
            m_pending += reinterpret_cast<const char*>(s);
        }
    }

    void PutName(xmlNodePtr element) {
        if (element->ns != nullptr && Len(element->ns->prefix) > 0) {
            Put(element->ns->prefix);
            m_pending += ':';
        }
        Put(element->name);
    }

    bool Spill() { return m_pending.size() < kSpillSize || Flush(); }

    bool Flush() {
        bool ok = m_pending.empty() || m_out(m_pending.data(), m_pending.size());
        m_pending.clear();
        return ok;
    }

    static constexpr size_t kSpillSize = 16 * 1024;

    xmlDocPtr m_doc;
    CSetMembership& m_set;
    int m_mode;
    bool m_comments;
    const CanonicalOutput& m_out;
    bool m_hasPrefixes = false;
    std::vector<std::string> m_prefixes;
    std::string m_pending;
    Position m_pos = Position::kBefore;
    bool m_parentIsDoc = true;
    std::vector<Frame> m_frames;
    // Namespaces in scope: the declarations of each prefix along the path.
    std::unordered_map<std::string, std::vector<xmlNsPtr>> m_scope;
    std::vector<std::string> m_scopeLog;
    // Inclusive forms.
    std::unordered_map<std::string, const xmlChar*> m_rendered;
    std::vector<Undo> m_undo;
    bool m_hasDefault = false;
    const xmlChar* m_defaultHref = nullptr;
    // Exclusive form.
    std::vector<Entry> m_entries;
    std::unordered_map<std::string, std::vector<int>> m_byPrefix;
    int m_prevStart = 0;
    int m_prevEnd = 0;
    std::vector<xmlNsPtr> m_list;
    std::vector<xmlNsPtr> m_invisible;
    std::vector<std::string> m_keys;
    std::vector<AttrOut> m_attrs;
};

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
    CSetMembership set;
    if (!set.Build(nodes)) {
        return WriteByLibxml2(nodes, method, out);
    }
    CC14NWriter writer(doc, set, method, out);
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

// ---- the transforms -----------------------------------------------------------------------------

namespace {

struct OwnMethod {
    xmlSecTransformId (*stock)(void);
    int mode;
    bool withComments;
    const char* name;
};

const OwnMethod kOwnMethods[] = {
    {xmlSecTransformInclC14NGetKlass, XML_C14N_1_0, false, "c14n"},
    {xmlSecTransformInclC14NWithCommentsGetKlass, XML_C14N_1_0, true, "c14n-with-comments"},
    {xmlSecTransformInclC14N11GetKlass, XML_C14N_1_1, false, "c14n11"},
    {xmlSecTransformInclC14N11WithCommentsGetKlass, XML_C14N_1_1, true, "c14n11-with-comments"},
    {xmlSecTransformExclC14NGetKlass, XML_C14N_EXCLUSIVE_1_0, false, "exc-c14n"},
    {xmlSecTransformExclC14NWithCommentsGetKlass, XML_C14N_EXCLUSIVE_1_0, true,
     "exc-c14n-with-comments"},
};
constexpr size_t kOwnCount = sizeof(kOwnMethods) / sizeof(kOwnMethods[0]);

// What a transform object holds after the transform itself.
struct OwnState {
    bool hasList = false;
    std::vector<std::string> prefixes;
    // Output not yet handed out by a pop.
    size_t popped = 0;
};

OwnState*& StateOf(xmlSecTransformPtr transform) {
    return *reinterpret_cast<OwnState**>(reinterpret_cast<xmlSecByte*>(transform) +
                                         sizeof(xmlSecTransform));
}

const OwnMethod* MethodOf(xmlSecTransformId id);

int OwnInitialize(xmlSecTransformPtr transform) {
    try {
        StateOf(transform) = new OwnState;
    } catch (...) {
        StateOf(transform) = nullptr;
        return -1;
    }
    return 0;
}

void OwnFinalize(xmlSecTransformPtr transform) {
    delete StateOf(transform);
    StateOf(transform) = nullptr;
}

// The optional InclusiveNamespaces child of an exclusive canonicalisation, its PrefixList split at
// single spaces as the XML Security Library splits it.
int OwnReadNode(xmlSecTransformPtr transform, xmlNodePtr node, xmlSecTransformCtxPtr /*ctx*/) {
    OwnState* state = StateOf(transform);
    if (state == nullptr || node == nullptr) {
        return -1;
    }
    xmlNodePtr cur = xmlSecGetNextElementNode(node->children);
    if (cur != nullptr) {
        if (!xmlSecCheckNodeName(cur, xmlSecNodeInclusiveNamespaces, xmlSecNsExcC14N)) {
            return -1;
        }
        xmlChar* list = xmlGetProp(cur, xmlSecAttrPrefixList);
        if (list == nullptr) {
            return -1;
        }
        try {
            const char* p = reinterpret_cast<const char*>(list);
            while (*p != 0) {
                const char* space = std::strchr(p, ' ');
                if (space == nullptr) {
                    state->prefixes.emplace_back(p);
                    break;
                }
                state->prefixes.emplace_back(p, static_cast<size_t>(space - p));
                p = space + 1;
            }
        } catch (...) {
            xmlFree(list);
            return -1;
        }
        xmlFree(list);
        state->hasList = true;
        cur = xmlSecGetNextElementNode(cur->next);
    }
    return cur == nullptr ? 0 : -1;
}

bool Execute(xmlSecTransformPtr transform, xmlSecNodeSetPtr nodes, const CanonicalOutput& out) {
    const OwnMethod* method = MethodOf(transform->id);
    OwnState* state = StateOf(transform);
    if (method == nullptr || state == nullptr || nodes == nullptr || nodes->doc == nullptr) {
        return false;
    }
    CanonicalMethod how{method->mode, method->withComments,
                        state->hasList ? &state->prefixes : nullptr};
    // Nothing may unwind through the XML Security Library.
    try {
        return WriteCanonicalForm(nodes, how, out);
    } catch (...) {
        return false;
    }
}

int OwnPushXml(xmlSecTransformPtr transform, xmlSecNodeSetPtr nodes,
               xmlSecTransformCtxPtr transformCtx) {
    if (transform->status == xmlSecTransformStatusWorking ||
        transform->status == xmlSecTransformStatusFinished) {
        return 0;
    }
    if (transform->status != xmlSecTransformStatusNone) {
        return -1;
    }
    transform->status = xmlSecTransformStatusWorking;
    xmlSecTransformPtr next = transform->next;
    bool ok = Execute(transform, nodes, [&](const char* data, size_t size) {
        if (next == nullptr) {
            return xmlSecBufferAppend(&transform->outBuf, reinterpret_cast<const xmlSecByte*>(data),
                                      static_cast<xmlSecSize>(size)) >= 0;
        }
        return xmlSecTransformPushBin(next, reinterpret_cast<const xmlSecByte*>(data),
                                      static_cast<xmlSecSize>(size), 0, transformCtx) >= 0;
    });
    if (!ok) {
        return -1;
    }
    if (next != nullptr && xmlSecTransformPushBin(next, nullptr, 0, 1, transformCtx) < 0) {
        return -1;
    }
    transform->status = xmlSecTransformStatusFinished;
    return 0;
}

int OwnPopBin(xmlSecTransformPtr transform, xmlSecByte* data, xmlSecSize maxDataSize,
              xmlSecSize* dataSize, xmlSecTransformCtxPtr transformCtx) {
    OwnState* state = StateOf(transform);
    if (state == nullptr || dataSize == nullptr) {
        return -1;
    }
    xmlSecBufferPtr out = &transform->outBuf;
    if (transform->status == xmlSecTransformStatusNone) {
        if (transform->prev == nullptr) {
            *dataSize = 0;
            transform->status = xmlSecTransformStatusFinished;
            return 0;
        }
        if (xmlSecTransformPopXml(transform->prev, &transform->inNodes, transformCtx) < 0) {
            return -1;
        }
        bool ok = Execute(transform, transform->inNodes, [&](const char* bytes, size_t size) {
            return xmlSecBufferAppend(out, reinterpret_cast<const xmlSecByte*>(bytes),
                                      static_cast<xmlSecSize>(size)) >= 0;
        });
        if (!ok) {
            return -1;
        }
        state->popped = 0;
        transform->status = xmlSecTransformStatusWorking;
    }
    if (transform->status == xmlSecTransformStatusWorking) {
        size_t left = xmlSecBufferGetSize(out) - state->popped;
        size_t size = std::min<size_t>(left, maxDataSize);
        size = std::min<size_t>(size, XMLSEC_TRANSFORM_BINARY_CHUNK);
        if (size > 0) {
            std::memcpy(data, xmlSecBufferGetData(out) + state->popped, size);
            state->popped += size;
        } else {
            xmlSecBufferEmpty(out);
            transform->status = xmlSecTransformStatusFinished;
        }
        *dataSize = static_cast<xmlSecSize>(size);
        return 0;
    }
    if (transform->status == xmlSecTransformStatusFinished) {
        *dataSize = 0;
        return 0;
    }
    return -1;
}

xmlSecTransformKlass MakeOwnKlass(const OwnMethod& m) {
    xmlSecTransformId stock = m.stock();
    return xmlSecTransformKlass{
        sizeof(xmlSecTransformKlass),                 // klassSize
        sizeof(xmlSecTransform) + sizeof(OwnState*),  // objSize: the transform, then its state
        BAD_CAST m.name,                              // name
        stock->href,                                  // href: the algorithm's, as the library's
        stock->usage,                                 // usage
        OwnInitialize,                                // initialize
        OwnFinalize,                                  // finalize
        m.mode == XML_C14N_EXCLUSIVE_1_0 ? OwnReadNode : nullptr,  // readNode
        nullptr,                                                   // writeNode
        nullptr,                                                   // setKeyReq
        nullptr,                                                   // setKey
        nullptr,                                                   // verify
        xmlSecTransformDefaultGetDataType,                         // getDataType
        nullptr,                                                   // pushBin
        OwnPopBin,                                                 // popBin
        OwnPushXml,                                                // pushXml
        nullptr,                                                   // popXml
        nullptr,                                                   // execute
        nullptr,                                                   // reserved0
        nullptr,                                                   // reserved1
    };
}

const xmlSecTransformKlass* OwnKlasses() {
    static const xmlSecTransformKlass klasses[kOwnCount] = {
        MakeOwnKlass(kOwnMethods[0]), MakeOwnKlass(kOwnMethods[1]), MakeOwnKlass(kOwnMethods[2]),
        MakeOwnKlass(kOwnMethods[3]), MakeOwnKlass(kOwnMethods[4]), MakeOwnKlass(kOwnMethods[5]),
    };
    return klasses;
}

const OwnMethod* MethodOf(xmlSecTransformId id) {
    const xmlSecTransformKlass* klasses = OwnKlasses();
    for (size_t i = 0; i < kOwnCount; ++i) {
        if (id == &klasses[i]) {
            return &kOwnMethods[i];
        }
    }
    return nullptr;
}

}  // namespace

xmlSecTransformId OwnCanonicalization(xmlSecTransformId stock) {
    const xmlSecTransformKlass* klasses = OwnKlasses();
    for (size_t i = 0; i < kOwnCount; ++i) {
        if (stock != nullptr && stock == kOwnMethods[i].stock()) {
            return &klasses[i];
        }
    }
    return nullptr;
}

bool IsOwnCanonicalization(xmlSecTransformId id) {
    return MethodOf(id) != nullptr;
}

bool IsOwnExclusiveWithoutComments(xmlSecTransformId id) {
    const OwnMethod* m = MethodOf(id);
    return m != nullptr && m->mode == XML_C14N_EXCLUSIVE_1_0 && !m->withComments;
}

int RegisterOwnCanonicalizations() {
    xmlSecPtrListPtr ids = xmlSecTransformIdsGet();
    const xmlSecSize size = xmlSecPtrListGetSize(ids);
    for (xmlSecSize i = 0; i < size; ++i) {
        xmlSecTransformId own =
            OwnCanonicalization(static_cast<xmlSecTransformId>(xmlSecPtrListGetItem(ids, i)));
        if (own != nullptr &&
            xmlSecPtrListSet(ids, const_cast<void*>(static_cast<const void*>(own)), i) < 0) {
            return -1;
        }
    }
    return 0;
}

int AdoptOwnCanonicalizations(xmlSecTransformCtxPtr ctx) {
    if (ctx == nullptr) {
        return -1;
    }
    for (xmlSecTransformPtr t = ctx->first; t != nullptr; t = t->next) {
        xmlSecTransformId own = OwnCanonicalization(t->id);
        if (own == nullptr) {
            continue;
        }
        if (t->status != xmlSecTransformStatusNone) {
            return -1;
        }
        xmlSecTransformPtr mine = xmlSecTransformCreate(own);
        if (mine == nullptr) {
            return -1;
        }
        if (t->hereNode != nullptr && own->readNode != nullptr &&
            own->readNode(mine, t->hereNode, ctx) < 0) {
            xmlSecTransformDestroy(mine);
            return -1;
        }
        mine->hereNode = t->hereNode;
        mine->operation = t->operation;
        mine->prev = t->prev;
        mine->next = t->next;
        if (t->prev != nullptr) {
            t->prev->next = mine;
        } else {
            ctx->first = mine;
        }
        if (t->next != nullptr) {
            t->next->prev = mine;
        } else {
            ctx->last = mine;
        }
        t->prev = nullptr;
        t->next = nullptr;
        xmlSecTransformDestroy(t);
        t = mine;
    }
    return 0;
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
