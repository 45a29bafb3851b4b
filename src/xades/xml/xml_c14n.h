// The canonical form of one element with everything below it (comments never included).
#pragma once

#include <libxml/tree.h>
#include <xmlsec/nodeset.h>
#include <xmlsec/transforms.h>

#include <functional>
#include <string>
#include <vector>

#include "atl/atlstr.h"
#include "xades/private.h"

// Canonicalises node (of doc) by the canonicalisation method's URI (null: exclusive XML
// canonicalisation 1.0 without comments) and replaces text with the exact bytes. False after a
// trace line when the URI names no canonicalisation method or the canonicaliser fails (text
// unchanged).
bool CanonicalizeXmlNode(xmlNodePtr node, xmlDocPtr& doc, const xmlChar* methodUri,
                         ATL::CStringA& text);

// Takes the next piece of a canonical form; false stops the writing.
using CanonicalOutput = std::function<bool(const char*, size_t)>;

// How the canonical forms escape character data: text, attribute values, processing-instruction
// data (W3C Canonical XML 1.0, section 2.3).
struct CanonicalEscaping {
    enum Kind { kText, kAttribute, kPi };
};
// Appends s (null: nothing) to out with the escapes of that kind of data.
void AppendCanonicalEscaped(std::string& out, const xmlChar* s, CanonicalEscaping::Kind how);

// How a canonical form is written: libxml2's mode (XML_C14N_1_0, XML_C14N_EXCLUSIVE_1_0,
// XML_C14N_1_1), comments or not, and for the exclusive form the InclusiveNamespaces PrefixList as
// the XML Security Library splits it (null: no list).
struct CanonicalMethod {
    int mode;
    bool withComments;
    const std::vector<std::string>* prefixes;
};

// Writes the canonical form of the node set (the XML Security Library's, with its operations) by
// one walk of the tree, in pieces of about 16 KiB: the octets libxml2's xmlC14NExecute writes when
// it asks xmlSecNodeSetContains about each node. Membership is answered from tables made once (no
// walk of the set per node); a set that only keeps subtrees has only those walked, their ancestors
// giving the namespaces and xml: attributes; namespace declarations cost what an element declares,
// save where the recommendations make an element render everything in scope. False when the
// document cannot be canonicalised (as libxml2 refuses it) or the output refused a piece.
bool WriteCanonicalForm(xmlSecNodeSetPtr nodes, const CanonicalMethod& method,
                        const CanonicalOutput& out);

// Whether the set (its first part, whatever follows in its ring) is the one the library makes for
// URI="": the document's children other than comments, each as a tree without comments.
bool IsWholeDocumentPart(const xmlSecNodeSet* set);

// The library's own canonicalisation transforms (klass records with the URIs of the XML Security
// Library's): each writes by WriteCanonicalForm. Null for a transform that is not a stock
// canonicalisation.
xmlSecTransformId OwnCanonicalization(xmlSecTransformId stock);

// Puts them in the place of the library's among the registered transforms. 0 or -1.
int RegisterOwnCanonicalizations();

// Replaces every stock canonicalisation in the chain (the one the library inserts when XML meets
// a digest, for instance) by the own one. 0, or -1 when a replacement cannot be made.
int AdoptOwnCanonicalizations(xmlSecTransformCtxPtr ctx);

// Whether the transform is one of the own canonicalisations, and of which kind.
bool IsOwnCanonicalization(xmlSecTransformId id);
bool IsOwnExclusiveWithoutComments(xmlSecTransformId id);

// Within a scope, the checks of a whole document that a canonical form of a part of it owes
// (namespace URIs, node kinds libxml2 refuses) are made once per document instead of once per
// canonical form. Scopes nest.
class CCanonicalRunScope {
public:
    CCanonicalRunScope();
    ~CCanonicalRunScope();
    CCanonicalRunScope(const CCanonicalRunScope&) = delete;
    CCanonicalRunScope& operator=(const CCanonicalRunScope&) = delete;

    xmlDocPtr checkedDoc = nullptr;
    bool checkedClean = false;

private:
    CCanonicalRunScope* m_previous;
};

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
