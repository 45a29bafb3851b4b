// The canonical form of one element with everything below it (comments never included).
#pragma once

#include <libxml/tree.h>

#include <vector>

#include "atl/atlstr.h"
#include "xades/private.h"

// Canonicalises node (of doc) by the canonicalisation method's URI (null: exclusive XML
// canonicalisation 1.0 without comments) and replaces text with the exact bytes. False after a
// trace line when the URI names no canonicalisation method or the canonicaliser fails (text
// unchanged).
bool CanonicalizeXmlNode(xmlNodePtr node, xmlDocPtr& doc, const xmlChar* methodUri,
                         ATL::CStringA& text);

// The document cut down to the chain of ancestors of one element: while narrowed, every level keeps
// only the child on the way to it. libxml2's canonicaliser walks the whole document and asks about
// every node, while only the ancestors contribute to the form of nodes inside the element (their
// namespaces and xml: attributes), so the cut makes such a run cost the element, not the tree.
// Widening puts the siblings back around whatever each level holds by then; the destructor widens.
class CAncestryCut {
public:
    explicit CAncestryCut(xmlNodePtr element);
    ~CAncestryCut() { Widen(); }
    CAncestryCut(const CAncestryCut&) = delete;
    CAncestryCut& operator=(const CAncestryCut&) = delete;

    void Narrow() noexcept;
    void Widen() noexcept;

private:
    // The document node shares the first fields (children, last) of an element, as libxml2 uses
    // it; children and last of parent are saved with the sibling links of child.
    struct Level {
        xmlNodePtr parent;
        xmlNodePtr child;
        xmlNodePtr first;
        xmlNodePtr last;
        xmlNodePtr prev;
        xmlNodePtr next;
    };
    std::vector<Level> m_levels;
    bool m_narrowed = false;
};
