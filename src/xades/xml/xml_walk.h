// The one step of the document-order walks over a tree: after a node whose children the walk has
// done (or skips), the next node outside its subtree.
#pragma once

#include <libxml/tree.h>

// The node after node's subtree in document order, within root's subtree when root is given;
// null past the end (root's last descendant, or a node whose ancestors leave the elements).
inline xmlNodePtr XmlNextAfterSubtree(xmlNodePtr node, const xmlNode* root = nullptr) {
    while (node != nullptr && node != root && node->next == nullptr) {
        node = node->parent;
        if (node == nullptr || node == root || node->type != XML_ELEMENT_NODE) {
            return nullptr;
        }
    }
    return node == nullptr || node == root ? nullptr : node->next;
}

// The node out of its parent's list of children for a scope, its own links kept, so that a walk
// of the document passes it by; linked back in when the scope ends.
class CUnlinkedNode {
public:
    explicit CUnlinkedNode(xmlNodePtr node) noexcept : m_node(node) {
        xmlNodePtr parent = node->parent;
        if (node->prev != nullptr) {
            node->prev->next = node->next;
        } else {
            parent->children = node->next;
        }
        if (node->next != nullptr) {
            node->next->prev = node->prev;
        } else {
            parent->last = node->prev;
        }
    }
    ~CUnlinkedNode() {
        xmlNodePtr parent = m_node->parent;
        if (m_node->prev != nullptr) {
            m_node->prev->next = m_node;
        } else {
            parent->children = m_node;
        }
        if (m_node->next != nullptr) {
            m_node->next->prev = m_node;
        } else {
            parent->last = m_node;
        }
    }
    CUnlinkedNode(const CUnlinkedNode&) = delete;
    CUnlinkedNode& operator=(const CUnlinkedNode&) = delete;

private:
    xmlNodePtr m_node;
};
