// The canonical writer's parts, shared by its sources: the membership of nodes in a node set
// (answered from tables made once), and the writer that walks the tree once. xml_c14n_walk.cpp
// holds the walk and the output, xml_c14n_namespaces.cpp the namespace nodes and
// xml_c14n_attributes.cpp the attributes.
#pragma once

#include <libxml/c14n.h>
#include <libxml/tree.h>
#include <xmlsec/nodeset.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "support/work.h"
#include "xades/xml/xml_c14n.h"

namespace xml_c14n_detail {

const xmlChar kXmlNsHref[] = "http://www.w3.org/XML/1998/namespace";

inline size_t Len(const xmlChar* s) {
    return s == nullptr ? 0 : static_cast<size_t>(xmlStrlen(s));
}

inline bool IsXmlNamespace(const xmlNs* ns) {
    return ns != nullptr && xmlStrEqual(ns->prefix, BAD_CAST "xml") &&
           xmlStrEqual(ns->href, kXmlNsHref);
}

// Absent and empty are the same text here (as libxml2's canonicaliser compares).
inline bool SameC14NText(const xmlChar* a, const xmlChar* b) {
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
inline std::string ScopeKey(const xmlChar* prefix) {
    return prefix == nullptr ? std::string(1, '\x01')
                             : std::string(reinterpret_cast<const char*>(prefix));
}

// The key of a prefix as the canonicaliser compares them (no prefix is the empty one).
inline std::string RenderKey(const xmlChar* prefix) {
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
inline bool NsWrittenBefore(const xmlNs* a, const xmlNs* b) {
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

inline int CompareAttrs(const AttrOut& a, const AttrOut& b) {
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

    bool WriteWhole();

    // The subtrees of the roots (in document order, none inside another), their ancestors
    // entered for what they pass down.
    bool WriteRegion(const std::vector<xmlNodePtr>& roots);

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
    bool Walk(xmlNodePtr top);
    bool InsideElement(xmlNodePtr node) const;
    bool Leaf(xmlNodePtr node);

    // A child of the document: the set decides with no element above it.
    bool TopLevelContains(xmlNodePtr node);

    bool CheckNamespaces(xmlNodePtr element);

    // Pushes the element's frame: its declarations into the scope, its subtree flags.
    Frame& PushFrame(xmlNodePtr element, bool context);

    void PopFrame();

    // An ancestor of a region: passes down its declarations and attributes, writes nothing.
    bool EnterContext(xmlNodePtr element);

    void LeaveContext() { PopFrame(); }

    bool StartElement(xmlNodePtr element);
    void EndElement();

    // ---- namespaces
    xmlNsPtr SearchNs(const xmlChar* prefix) const;
    bool NsVisible(xmlNodePtr element, const Frame& f, const xmlNs* ns) const;

    // Inclusive forms: what the nearest element in the set rendered, by prefix, and the nearest
    // default namespace any ancestor in the set rendered.
    void SetRendered(const std::string& key, const xmlChar* href);
    void EraseRendered(const std::string& key);
    bool InclusiveRendered(const xmlNs* ns) const;
    void InclusiveOne(xmlNsPtr ns, bool visible, bool& hasEmpty);
    bool InclusiveNamespaces(xmlNodePtr element, bool visible);

    // Exclusive form: libxml2's stack of rendered namespaces, with the nearest entry of each
    // prefix found through an index instead of a scan.
    void AddEntry(const xmlNs* ns, bool visible);
    void TruncateEntries(int end);
    int Nearest(const xmlChar* prefix) const;

    // xmlC14NVisibleNsStackFind: from the previous element in the set on (the whole stack for
    // the empty default).
    bool FindInclusive(const xmlChar* prefix, const xmlChar* href) const;

    // xmlExcC14NVisibleNsStackFind: the whole stack, and the entry's namespace must be in the set.
    bool FindExclusive(const xmlChar* prefix, const xmlChar* href) const;

    bool ExclusiveNamespaces(xmlNodePtr element, bool visible);
    void PutNamespaces();

    // xmlBufWriteQuotedString: double quotes, single ones around a value with a double quote,
    // and &quot; when it has both.
    void Quoted(const xmlChar* s);

    // ---- attributes
    static bool IsXmlAttr(const xmlAttr* attr);
    void Insert(AttrOut a);
    static AttrOut Of(xmlAttrPtr attr);

    // Visibility of an element on the path (index into the frames), or the document node.
    bool FrameVisible(size_t index) const { return m_frames[index].visible; }

    bool DocumentVisible() { return m_set.Contains(Kind::kDocument, m_doc); }

    static xmlAttrPtr XmlAttr(xmlNodePtr element, const char* name);

    // xmlC14NFindHiddenParentAttr from the parent of the current element: up while not in the set.
    xmlAttrPtr HiddenParentAttr(const char* name);

    // xmlC14NFixupBaseAttr: the value joined with the xml:base of the hidden ancestors above the
    // attribute's element; false when the result is empty or cannot be made.
    bool FixupBase(xmlAttrPtr base, std::string& value);

    bool Attributes(xmlNodePtr element, bool visible);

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

}  // namespace xml_c14n_detail
