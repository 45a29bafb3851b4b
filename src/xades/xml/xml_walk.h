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
