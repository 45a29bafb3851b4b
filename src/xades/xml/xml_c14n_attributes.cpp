// The canonical writer's attributes: the element's own in canonical order, the xml: attributes
// inherited from ancestors outside the set, and xml:base as C14N 1.1 fixes it up.
#include <libxml/uri.h>

#include "xades/xml/xml_c14n_writer.h"

namespace xml_c14n_detail {

// The null test comes first because an attribute without a prefix has no namespace record to look
// at.
bool CC14NWriter::IsXmlAttr(const xmlAttr* attr) {
    return attr->ns != nullptr && IsXmlNamespace(attr->ns);
}

// Keeps m_attrs sorted by CompareAttrs after every call, so Attributes can write the list as it
// stands. With a and c held, b stops at index 1 and goes between them. One that compares equal
// goes in front of its equal.
void CC14NWriter::Insert(AttrOut a) {
    // Before the first one that is not lower (xmlListInsert).
    size_t at = 0;
    while (at < m_attrs.size() && CompareAttrs(m_attrs[at], a) < 0) {
        ++at;
    }
    m_attrs.insert(m_attrs.begin() + static_cast<long>(at), std::move(a));
}

// Only points at the tree's attribute. The value is read from there when Attributes writes it, so
// the tree must not change in between.
AttrOut CC14NWriter::Of(xmlAttrPtr attr) {
    return AttrOut{attr->ns, attr->name, attr, std::string(), false};
}

// Matches by namespace URI, not by prefix, and asks nothing about the set: callers want the
// attribute even though its element is not written.
xmlAttrPtr CC14NWriter::XmlAttr(xmlNodePtr element, const char* name) {
    for (xmlAttrPtr a = element->properties; a != nullptr; a = a->next) {
        if (a->ns != nullptr && xmlStrEqual(a->name, BAD_CAST name) &&
            xmlStrEqual(a->ns->href, kXmlNsHref)) {
            return a;
        }
    }
    return nullptr;
}

// Needs the current element's frame on top of m_frames, since size() - 1 would wrap on an empty
// stack. With frames root, a, b it looks at a, then root. The first visible ancestor ends the
// search, hidden ones beyond it included.
xmlAttrPtr CC14NWriter::HiddenParentAttr(const char* name) {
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

// Resolves the attribute's value against the xml:base of each hidden ancestor, nearest first:
// x.xml under b/ under a/ becomes b/x.xml, then a/b/x.xml. False means that no xml:base is to be
// written, either because a step failed or because the result is empty.
bool CC14NWriter::FixupBase(xmlAttrPtr base, std::string& value) {
    xmlChar* res = xmlNodeListGetString(m_doc, base->children, 1);
    if (res == nullptr) {
        return false;
    }
    // The attribute may belong to a hidden ancestor rather than the current element, so the walk
    // starts at the frame of its own element. i ends one past that frame's index.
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
        // For a base of two dots (length 2) byte 0 is a dot, so a slash is added. Without it
        // xmlBuildURI would take the dots for a file name and drop them.
        if (len > 1 && tmp[len - 2] == '.') {
            tmp = xmlStrcat(tmp, BAD_CAST "/");
        }
        // Both inputs are freed whether or not a result came, so the failure exit has nothing left
        // to release.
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

// Gathers and sorts into m_attrs first, then writes to m_pending, because an inherited attribute
// may sort before the element's own.
bool CC14NWriter::Attributes(xmlNodePtr element, bool visible) {
    m_attrs.clear();
    const size_t depth = m_frames.size();
    if (m_mode == XML_C14N_1_0 || m_mode == XML_C14N_EXCLUSIVE_1_0) {
        for (xmlAttrPtr attr = element->properties; attr != nullptr; attr = attr->next) {
            trv::work::Count(trv::work::Event::kCanonicalWork);
            if (m_set.Contains(Kind::kAttribute, attr)) {
                Insert(Of(attr));
            }
        }
        // The top element has no parent frame, so the document node's own membership decides for
        // it.
        const bool parentHidden = depth > 1 ? !FrameVisible(depth - 2)
                                            : (element->parent != nullptr && !DocumentVisible());
        // Only the inclusive 1.0 form takes over xml: attributes here; the exclusive form shares
        // just the loop above. This walk goes up to the root and does not stop at a visible
        // ancestor.
        if (m_mode == XML_C14N_1_0 && visible && element->parent != nullptr && parentHidden) {
            for (size_t i = depth - 1; i > 0; --i) {
                for (xmlAttrPtr attr = m_frames[i - 1].element->properties; attr != nullptr;
                     attr = attr->next) {
                    trv::work::Count(trv::work::Event::kCanonicalWork);
                    if (!IsXmlAttr(attr)) {
                        continue;
                    }
                    AttrOut candidate = Of(attr);
                    // The walk goes outwards, so the nearest ancestor wins: xml:lang en on the
                    // parent is inserted first, and de on the grandparent then compares equal and
                    // is dropped.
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
            // On a visible element lang, space and base are set aside without asking the set.
            // Other xml: attributes, such as xml:id, still need membership and are not looked up
            // on ancestors.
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
            // Runs for the element's own xml:base as well as an inherited one, since hidden
            // ancestors between it and the output change what it resolves to.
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
            // The common value, one text node, is escaped straight from the tree without a copy.
            // Several children, such as text with entity references, are first joined into one
            // string; no children leave an empty value.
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

}  // namespace xml_c14n_detail
