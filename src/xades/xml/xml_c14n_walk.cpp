// The canonical writer's walk: the tree in document order (or the subtrees of a region with
// their ancestors entered), each element's frame pushed and popped, and leaves written.
#include <libxml/uri.h>

#include "xades/xml/xml_c14n_writer.h"

namespace xml_c14n_detail {

// Takes the document's children one after another, so comments and processing instructions beside
// the root pass through Leaf too. The final Flush hands over what never reached the spill size.
bool CC14NWriter::WriteWhole() {
    for (xmlNodePtr n = m_doc->children; n != nullptr; n = n->next) {
        if (!Walk(n)) {
            return false;
        }
    }
    return Flush();
}

// Writes several subtrees in one pass, keeping the frames of ancestors that consecutive roots
// share, so a common ancestor is entered once for neighbouring roots and not once for each.
bool CC14NWriter::WriteRegion(const std::vector<xmlNodePtr>& roots) {
    std::vector<xmlNodePtr> chain;
    for (xmlNodePtr root : roots) {
        chain.clear();
        // The chain runs from the parent upwards while m_frames runs from the top down, hence the
        // index chain.size() - 1 - i for depth i.
        for (xmlNodePtr a = root->parent; a != nullptr && a->type == XML_ELEMENT_NODE;
             a = a->parent) {
            chain.push_back(a);
        }
        // Leave the entered elements that are not ancestors of this root.
        size_t keep = 0;
        // With frames r, a, b and a next root under r, a, c, the chain is c, a, r and keep stops
        // at 2: b is left and c entered.
        while (keep < m_frames.size() && keep < chain.size() &&
               m_frames[keep].element == chain[chain.size() - 1 - keep]) {
            ++keep;
        }
        // The old branch must be left before the new one is entered, because each frame restores
        // the state that was saved when it was pushed.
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

// Walks without recursion, so the depth of the tree costs frames in m_frames and no call stack.
// The outer loop opens a node and goes down; the inner loop closes nodes and climbs until there is
// a next sibling.
bool CC14NWriter::Walk(xmlNodePtr top) {
    xmlNodePtr node = top;
    for (;;) {
        trv::work::Count(trv::work::Event::kCanonicalWork);
        if (node->type == XML_ELEMENT_NODE) {
            if (!StartElement(node)) {
                return false;
            }
            // An element without children falls into the climbing loop, which closes it at once,
            // so an empty element comes out as a start tag and an end tag.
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
            // Tested before the siblings are looked at, so the siblings of top stay out of the
            // walk; in WriteRegion they may not belong to the region.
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

bool CC14NWriter::InsideElement(xmlNodePtr node) const {
    return node->parent != nullptr && node->parent->type == XML_ELEMENT_NODE;
}

bool CC14NWriter::Leaf(xmlNodePtr node) {
    // An invisible leaf writes nothing and still succeeds; false comes from a refused node type or
    // a failed Spill.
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
                // Outside the root the line feed goes between the node and the root: a processing
                // instruction a, an element r and a processing instruction b give <?a?>, line
                // feed, <r></r>, line feed, <?b?>.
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

bool CC14NWriter::TopLevelContains(xmlNodePtr node) {
    // No element is entered here: the flags of the path are empty.
    return m_set.Contains(node->type == XML_ELEMENT_NODE ? Kind::kElement : Kind::kLeaf, node);
}

// Refuses an element that declares a relative namespace URI, judged by the missing scheme: urn:x
// passes, a/b does not. An empty href withdraws the default namespace and is skipped.
bool CC14NWriter::CheckNamespaces(xmlNodePtr element) {
    for (xmlNsPtr ns = element->nsDef; ns != nullptr; ns = ns->next) {
        if (Len(ns->href) == 0) {
            continue;
        }
        xmlURIPtr uri = xmlParseURI(reinterpret_cast<const char*>(ns->href));
        if (uri == nullptr) {
            return false;
        }
        // Must be worked out before xmlFreeURI, which releases the scheme with the rest of the
        // URI.
        bool relative = Len(BAD_CAST uri->scheme) == 0;
        xmlFreeURI(uri);
        if (relative) {
            return false;
        }
    }
    return true;
}

// Saves the writer's state before the element changes it, so that PopFrame can restore it. The
// returned reference points into m_frames and holds only until the next push or pop.
CC14NWriter::Frame& CC14NWriter::PushFrame(xmlNodePtr element, bool context) {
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
        // A declaration without an href is not pushed, which leaves an outer declaration of the
        // same prefix on top of its stack.
        if (ns->href == nullptr) {
            continue;
        }
        std::string key = ScopeKey(ns->prefix);
        std::vector<xmlNsPtr>& stack = m_scope[key];
        stack.push_back(ns);
        m_scopeLog.push_back(std::move(key));
    }
    // The element is entered before its visibility is asked for below, and PopFrame pairs this
    // with Leave.
    m_set.Enter(element);
    m_frames.push_back(f);
    Frame& frame = m_frames.back();
    frame.visible = m_set.Contains(Kind::kElement, element);
    frame.allNamespaces = !m_set.NamespacesListed(element) &&
                          m_set.Contains(Kind::kNamespace, element, nullptr, true);
    return frame;
}

void CC14NWriter::PopFrame() {
    const Frame& f = m_frames.back();
    // The log lists the keys this element pushed, so only those stacks lose an entry. A stack that
    // runs empty is erased with its key.
    while (m_scopeLog.size() > f.scopeMark) {
        auto it = m_scope.find(m_scopeLog.back());
        it->second.pop_back();
        if (it->second.empty()) {
            m_scope.erase(it);
        }
        m_scopeLog.pop_back();
    }
    // Replayed from the newest entry back, so a key changed twice within the element ends with the
    // value it had before the first change.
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
    // Comes last, because f refers to the frame that is removed here.
    m_frames.pop_back();
}

bool CC14NWriter::EnterContext(xmlNodePtr element) {
    trv::work::Count(trv::work::Event::kCanonicalWork);
    if (!CheckNamespaces(element)) {
        return false;
    }
    Frame& f = PushFrame(element, true);
    // A region lies inside a subtree set: nothing above it is in the set.
    return !f.visible;
}

bool CC14NWriter::StartElement(xmlNodePtr element) {
    if (!CheckNamespaces(element)) {
        return false;
    }
    Frame& f = PushFrame(element, false);
    const bool visible = f.visible;
    if (visible) {
        // The first visible element with no visible one above it takes the flag and counts as the
        // top one, even if it is not the document's root. EndElement gives the flag back.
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
        // The window moves to the entries this element added: with an old end of 2 and three new
        // entries it becomes 2 to 5. An invisible element leaves it alone, so its children still
        // compare with the nearest visible ancestor.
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

// Closes the element of the newest frame. An invisible one writes nothing, but its frame must
// still be popped to restore the namespace state.
void CC14NWriter::EndElement() {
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

}  // namespace xml_c14n_detail
