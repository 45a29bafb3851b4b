// The XML Security Library's node sets answered from hash tables made once: membership for a
// walk down the tree (the canonical writer's, and the text of a set a Base64 transform reads). The
// XML backend and the XAdES layer above it share it; it needs only libxml2, the XML Security
// Library and the work counters.
#pragma once

#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <xmlsec/nodeset.h>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "support/work.h"

namespace xml_nodeset {

struct PointerHash {
    size_t operator()(const void* p) const {
        uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdull;
        h ^= h >> 33;
        return static_cast<size_t>(h);
    }
};

struct NsKey {
    const void* element;
    const xmlChar* prefix;
};

struct NsKeyHash {
    size_t operator()(const NsKey& k) const {
        size_t h = PointerHash()(k.element);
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

// A set of keys in one array with open addressing, for the tables made once per node set: a node
// set of a large document puts hundreds of thousands of nodes in, and a node-based set would make
// an allocation of each.
template <class Key, class Hash, class Equal = std::equal_to<Key>>
class FlatSet {
public:
    void reserve(size_t n) {
        if (n * 2 > m_slots.size()) {
            Rehash(n * 2);
        }
    }

    // Whether the key was not in the set before.
    bool insert(const Key& key) {
        if ((m_size + 1) * 2 > m_slots.size()) {
            Rehash(m_slots.size() * 2);
        }
        size_t i = Hash()(key) & m_mask;
        while (m_used[i] != 0) {
            if (Equal()(m_slots[i], key)) {
                return false;
            }
            i = (i + 1) & m_mask;
        }
        m_slots[i] = key;
        m_used[i] = 1;
        ++m_size;
        return true;
    }

    size_t count(const Key& key) const {
        if (m_size == 0) {
            return 0;
        }
        for (size_t i = Hash()(key) & m_mask; m_used[i] != 0; i = (i + 1) & m_mask) {
            if (Equal()(m_slots[i], key)) {
                return 1;
            }
        }
        return 0;
    }

    bool empty() const { return m_size == 0; }

private:
    void Rehash(size_t wanted) {
        size_t capacity = 16;
        while (capacity < wanted) {
            capacity *= 2;
        }
        std::vector<Key> slots(capacity);
        std::vector<unsigned char> used(capacity, 0);
        const size_t mask = capacity - 1;
        for (size_t i = 0; i < m_slots.size(); ++i) {
            if (m_used[i] == 0) {
                continue;
            }
            size_t j = Hash()(m_slots[i]) & mask;
            while (used[j] != 0) {
                j = (j + 1) & mask;
            }
            slots[j] = m_slots[i];
            used[j] = 1;
        }
        m_slots.swap(slots);
        m_used.swap(used);
        m_mask = mask;
    }

    std::vector<Key> m_slots;
    std::vector<unsigned char> m_used;
    size_t m_size = 0;
    size_t m_mask = 0;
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
        FlatSet<const void*, PointerHash> nodes;
        FlatSet<NsKey, NsKeyHash, NsKeyEqual> namespaces;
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
                size_t namespaces = 0;
                for (int i = 0; i < cur->nodes->nodeNr; ++i) {
                    const xmlNodePtr node = cur->nodes->nodeTab[i];
                    namespaces += node != nullptr && node->type == XML_NAMESPACE_DECL ? 1 : 0;
                }
                c.nodes.reserve(static_cast<size_t>(cur->nodes->nodeNr) - namespaces);
                c.namespaces.reserve(namespaces);
                m_nsElements.reserve(namespaces);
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
                        const bool added = c.nodes.insert(node);
                        if (node->type != XML_ELEMENT_NODE) {
                            c.allElements = false;
                        } else if (added) {
                            c.order.push_back(node);
                        }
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
    FlatSet<const void*, PointerHash> m_nsElements;
    std::vector<char> m_flags;
    size_t m_depth = 0;
    int m_top = -1;
};

}  // namespace xml_nodeset
