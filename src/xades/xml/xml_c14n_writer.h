// The canonical writer's parts, shared by its sources: the membership of nodes in a node set
// (answered from tables made once, mscrypto/nodeset_membership.h), and the writer that walks the
// tree once. xml_c14n_walk.cpp holds the walk and the output, xml_c14n_namespaces.cpp the
// namespace nodes and xml_c14n_attributes.cpp the attributes.
#pragma once

#include <libxml/c14n.h>
#include <libxml/tree.h>
#include <xmlsec/nodeset.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "mscrypto/nodeset_membership.h"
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

// The set's membership, shared with the XML backend.
using xml_nodeset::CSetMembership;
using xml_nodeset::Kind;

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
