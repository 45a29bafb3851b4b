// The canonical writer's namespace nodes: what each element renders in the inclusive forms and
// in the exclusive form (libxml2's stack of rendered namespaces), and their output.
#include <algorithm>

#include "xades/xml/xml_c14n_writer.h"

namespace xml_c14n_detail {

// Gives the innermost declaration of the prefix. The element's own declarations must already be on
// m_scope, and a prefix whose stack runs empty must leave the map, as back() is taken without a
// test.
xmlNsPtr CC14NWriter::SearchNs(const xmlChar* prefix) const {
    if (prefix != nullptr && xmlStrEqual(prefix, BAD_CAST "xml")) {
        return nullptr;  // the document's own xml declaration: never written
    }
    auto it = m_scope.find(ScopeKey(prefix));
    return it == m_scope.end() ? nullptr : it->second.back();
}

// Asked by element and prefix, because one declaration stands for a separate namespace node on
// each element below it.
bool CC14NWriter::NsVisible(xmlNodePtr element, const Frame& f, const xmlNs* ns) const {
    if (f.allNamespaces) {
        return true;
    }
    return m_set.Contains(Kind::kNamespace, element, ns->prefix);
}

// Records the earlier state before changing it, so the change can be taken back: a key not there
// yet gives an entry saying absent with a null URI.
void CC14NWriter::SetRendered(const std::string& key, const xmlChar* href) {
    auto it = m_rendered.find(key);
    m_undo.push_back(
        Undo{key, it != m_rendered.end(), it != m_rendered.end() ? it->second : nullptr});
    m_rendered[key] = href;
}

// Leaves no undo entry when there was nothing to erase. The old URI is saved first because the
// erase destroys it.
void CC14NWriter::EraseRendered(const std::string& key) {
    auto it = m_rendered.find(key);
    if (it == m_rendered.end()) {
        return;
    }
    m_undo.push_back(Undo{key, true, it->second});
    m_rendered.erase(it);
}

// Whether the output already has this binding in force. An empty default counts as rendered unless
// a non-empty default is: with nothing above it is not written, below a default of u it must be.
bool CC14NWriter::InclusiveRendered(const xmlNs* ns) const {
    if (SameC14NText(ns->prefix, nullptr) && SameC14NText(ns->href, nullptr)) {
        return m_hasDefault ? SameC14NText(m_defaultHref, nullptr) : true;
    }
    auto it = m_rendered.find(RenderKey(ns->prefix));
    return it != m_rendered.end() && SameC14NText(it->second, ns->href);
}

void CC14NWriter::InclusiveOne(xmlNsPtr ns, bool visible, bool& hasEmpty) {
    trv::work::Count(trv::work::Event::kCanonicalWork);
    // Asked before SetRendered, or the namespace would find itself and never be listed.
    const bool already = InclusiveRendered(ns);
    // An element that is not written may still have namespace nodes in the set. They are listed,
    // but do not change what counts as rendered.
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

// Picks one of three routes: only the element's declarations, every binding in scope, or none at
// all. The routes fill m_list and keep m_rendered up to date for the descendants.
bool CC14NWriter::InclusiveNamespaces(xmlNodePtr element, bool visible) {
    m_list.clear();
    bool hasEmpty = false;
    const Frame& f = m_frames.back();
    const Frame* parent = m_frames.size() > 1 ? &m_frames[m_frames.size() - 2] : nullptr;
    // The shortcut needs both elements written with all their namespaces. Then each binding not
    // declared here is already in m_rendered with the same URI, and testing it again could add
    // nothing.
    const bool fast = visible && f.allNamespaces && parent != nullptr &&
                      parent->element == element->parent && parent->visible &&
                      parent->allNamespaces;
    if (fast) {
        // The parent rendered everything in scope: only what this element declares differs.
        for (xmlNsPtr ns = element->nsDef; ns != nullptr; ns = ns->next) {
            // Passes over a declaration that is not the one in force for its prefix.
            if (ns->href == nullptr || SearchNs(ns->prefix) != ns || IsXmlNamespace(ns)) {
                continue;
            }
            InclusiveOne(ns, visible, hasEmpty);
        }
        // The loop saw only local declarations, so an inherited default must be counted too. With
        // u as the parent's default and only a prefix declared here, the test at the end would
        // otherwise write an empty default and cancel u.
        hasEmpty = hasEmpty || SearchNs(nullptr) != nullptr || m_scope.count(std::string()) != 0;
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
            // A binding left out here must not count as rendered, or a descendant that does have
            // it would skip writing it.
            for (xmlNsPtr ns : m_invisible) {
                EraseRendered(RenderKey(ns->prefix));
            }
        }
    } else if (visible && !m_rendered.empty()) {
        // No namespace node of the element is in the set.
        m_keys.clear();
        // The keys are copied first because EraseRendered removes from the very map being walked.
        for (const auto& r : m_rendered) {
            m_keys.push_back(r.first);
        }
        for (const std::string& key : m_keys) {
            trv::work::Count(trv::work::Event::kCanonicalWork);
            EraseRendered(key);
        }
    }
    // No default applies here, yet a written ancestor left a non-empty one in force, so it has to
    // be cancelled. It goes out ahead of PutNamespaces, since the default sorts before all
    // prefixes.
    if (visible && !hasEmpty && m_hasDefault && !SameC14NText(m_defaultHref, nullptr)) {
        m_pending += " xmlns=\"\"";
    }
    PutNamespaces();
    return true;
}

// Pushes on m_entries and notes the position under its prefix, so lookups need no walk of the
// stack. Both must change together.
void CC14NWriter::AddEntry(const xmlNs* ns, bool visible) {
    m_entries.push_back(Entry{ns->prefix, ns->href, visible});
    m_byPrefix[RenderKey(ns->prefix)].push_back(static_cast<int>(m_entries.size() - 1));
}

// Cuts the stack back to end entries. With prefixes a, b, a and end 1, position 2 leaves a's list,
// then position 1 leaves b's, which is erased; a keeps 0. Popping from the back makes each removed
// position the last of its list.
void CC14NWriter::TruncateEntries(int end) {
    while (static_cast<int>(m_entries.size()) > end) {
        auto it = m_byPrefix.find(RenderKey(m_entries.back().prefix));
        it->second.pop_back();
        if (it->second.empty()) {
            m_byPrefix.erase(it);
        }
        m_entries.pop_back();
    }
}

// Position of the innermost entry for the prefix, or -1. back() relies on TruncateEntries erasing
// empty lists.
int CC14NWriter::Nearest(const xmlChar* prefix) const {
    auto it = m_byPrefix.find(RenderKey(prefix));
    return it == m_byPrefix.end() ? -1 : it->second.back();
}

// The rule for prefixes on the PrefixList: an entry below m_prevStart does not count, so with
// m_prevStart 3 a match at 1 is written again. The empty default is searched from 0 and counts as
// rendered when no default is found.
bool CC14NWriter::FindInclusive(const xmlChar* prefix, const xmlChar* href) const {
    const bool emptyDefault = SameC14NText(prefix, nullptr) && SameC14NText(href, nullptr);
    const int start = emptyDefault ? 0 : m_prevStart;
    const int i = Nearest(prefix);
    if (i >= start && i >= 0) {
        return SameC14NText(href, m_entries[i].href);
    }
    return emptyDefault;
}

// Only the nearest entry decides: after a=u1 and then a=u2, asking for u1 gives false, so it is
// written again. An entry marked not visible was not written and gives false too.
bool CC14NWriter::FindExclusive(const xmlChar* prefix, const xmlChar* href) const {
    const bool emptyDefault = SameC14NText(prefix, nullptr) && SameC14NText(href, nullptr);
    const int i = Nearest(prefix);
    if (i >= 0) {
        return SameC14NText(href, m_entries[i].href) && m_entries[i].visible;
    }
    return emptyDefault;
}

// Renders what the PrefixList names and what the element and its attributes use. The stack is
// asked before each add, so a prefix used several times on one element is listed once.
bool CC14NWriter::ExclusiveNamespaces(xmlNodePtr element, bool visible) {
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
    // An element without a namespace relies on there being no default in force. If one is in scope
    // after all, hasEmpty below cancels the empty declaration.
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
            // Added even when its namespace node is outside the set, marked as not visible, so
            // that it hides an outer entry and descendants write the binding again.
            AddEntry(own, nsVisible);
        }
        if (Len(own->prefix) == 0) {
            hasEmpty = true;
        }
    }
    for (xmlAttrPtr attr = element->properties; attr != nullptr; attr = attr->next) {
        trv::work::Count(trv::work::Event::kCanonicalWork);
        // Attributes outside the set use no prefix in the output, so they render nothing.
        if (attr->ns != nullptr && !IsXmlNamespace(attr->ns) &&
            m_set.Contains(Kind::kAttribute, attr)) {
            const bool already = FindExclusive(attr->ns->prefix, attr->ns->href);
            // Unlike the two adds above, this one is also made when the element itself is not
            // written.
            AddEntry(attr->ns, NsVisible(element, f, attr->ns));
            if (!already && visible) {
                m_list.push_back(attr->ns);
            }
            if (Len(attr->ns->prefix) == 0) {
                hasEmpty = true;
            }
        } else if (attr->ns != nullptr && Len(attr->ns->prefix) == 0 && Len(attr->ns->href) == 0) {
            utilisesEmpty = true;
        }
    }
    // An empty default is written only where a non-empty one is in force: with no default on the
    // stack the lookup answers true and nothing is added. When the PrefixList names the default,
    // the inclusive rule decides instead.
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

void CC14NWriter::PutNamespaces() {
    // Must be stable: the reversal below counts on equal prefixes still standing in order of
    // arrival. a1, b, a2 sorts to a1, a2, b and ends as a2, a1, b.
    std::stable_sort(m_list.begin(), m_list.end(), NsWrittenBefore);
    // Equal prefixes: libxml2's sorted list puts the later one first.
    for (size_t i = 0; i < m_list.size();) {
        size_t j = i + 1;
        while (j < m_list.size() && xmlStrcmp(m_list[i]->prefix, m_list[j]->prefix) == 0) {
            ++j;
        }
        std::reverse(m_list.begin() + static_cast<long>(i), m_list.begin() + static_cast<long>(j));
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

// Double quotes unless the URI holds one, then single quotes; only a URI with both kinds needs the
// double ones escaped. PutNamespaces deals with a null URI itself.
void CC14NWriter::Quoted(const xmlChar* s) {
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

}  // namespace xml_c14n_detail
