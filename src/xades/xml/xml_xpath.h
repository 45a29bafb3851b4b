// One XPath query over a document whose result lives as long as the object, a lazy reader of one
// attribute of one element, and the look-up of elements by identifier attributes.
//
// No expression of the library is composed from document content: identifiers taken from a
// document are matched against attribute values here, in C++, so a value can never change which
// nodes an expression selects.
#pragma once

#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <string>
#include <vector>

#include "atl/atlstr.h"
#include "xades/private.h"

class CXMLXPathInternal {
public:
    CXMLXPathInternal() noexcept = default;
    ~CXMLXPathInternal();
    CXMLXPathInternal(const CXMLXPathInternal&) = delete;
    CXMLXPathInternal& operator=(const CXMLXPathInternal&) = delete;

    // Evaluates the expression over the document (no namespace prefix registered). The node set,
    // in document order and valid while the object lives; null or empty when nothing matched or
    // the result is not a node set. Raises ATL::CAtlException XML_E_PARSE when no context can be
    // made or the expression cannot be evaluated.
    xmlNodeSetPtr GetNodesFromDoc(xmlDocPtr& document, const ATL::CStringA& expression);
    void Cleanup() noexcept;

private:
    xmlXPathObjectPtr m_result = nullptr;
    xmlXPathContextPtr m_context = nullptr;
};

// The attribute of an element found by local name, in any namespace or none (the first such).
class CXMLSecAttrPtrEx {
public:
    CXMLSecAttrPtrEx(xmlNodePtr element, const char* name);
    ~CXMLSecAttrPtrEx();
    CXMLSecAttrPtrEx(const CXMLSecAttrPtrEx&) = delete;
    CXMLSecAttrPtrEx& operator=(const CXMLSecAttrPtrEx&) = delete;

    // Reads the value once. S_OK, or XML_E_MISSING when the element lacks the attribute.
    HRESULT FillValue();
    // S_OK when the value equals expected byte for byte, XML_E_MISSING when it differs; raises
    // ATL::CAtlException XML_E_MISSING when the attribute is missing.
    HRESULT EnsureValueEqual(const char* expected);
    // The value; raises ATL::CAtlException XML_E_MISSING when the attribute is missing.
    ATL::CStringA GetValueString();
    // The attribute node, or null.
    xmlAttrPtr GetHandle();

private:
    xmlChar* m_value = nullptr;
    xmlNodePtr m_element;
    ATL::CStringA m_name;
    xmlAttrPtr m_attr = nullptr;
};

// The first attribute of the element whose local name is name, in any namespace or none.
xmlAttrPtr FindAttributeByLocalName(xmlNodePtr element, const char* name);

// Every element of the document, in document order, that carries an attribute of one of the
// local names (in any namespace) whose value equals value byte for byte. With exactlyOne, an
// element counts for a name only when it carries exactly one attribute of that local name.
std::vector<xmlNodePtr> FindElementsByAttributeValue(xmlDocPtr document,
                                                     const std::vector<const char*>& names,
                                                     const xmlChar* value, bool exactlyOne);

// Every attribute of one of the local names (in any namespace) whose value is one of values, in
// document order; one walk.
std::vector<xmlAttrPtr> FindAttributesWithValues(xmlDocPtr document,
                                                 const std::vector<const char*>& names,
                                                 const std::vector<std::string>& values);

// Every element of the document, in document order, of this local name in this namespace (empty:
// none): what //*[local-name()='name' and namespace-uri()='uri'] selects, in one walk without an
// XPath run (which makes and frees two strings for every element).
std::vector<xmlNodePtr> FindElementsByName(xmlDocPtr document, const char* localName,
                                           const char* namespaceUri);

// Every element of the document, in document order, that carries an attribute of this local name in
// this namespace (empty: none): what //*[@*[local-name()='name' and namespace-uri()='uri']]
// selects, in one walk.
std::vector<xmlNodePtr> FindElementsWithAttribute(xmlDocPtr document, const char* localName,
                                                  const char* namespaceUri);

// Every element of the document that carries value as an identifier: in an attribute of local name
// Id, id or ID (any namespace: wsu:Id, xml:id), or in an attribute the document's DTD declares an
// ID (each carrier, not only the first, which libxml2 alone marks).
std::vector<xmlNodePtr> FindElementsByIdentifier(xmlDocPtr document, const xmlChar* value);

// Whether some identifier value (as FindElementsByIdentifier reads identifiers; empty values are
// none) is carried by more than one element of the document; the first such value into duplicate.
// One walk of the document.
bool HasDuplicatedIdentifier(xmlDocPtr document, std::string& duplicate);

// The same for the given values only: whether one of them is carried by more than one element.
// One walk, which copies no attribute value it does not have to.
bool HasDuplicatedIdentifier(xmlDocPtr document, const std::vector<std::string>& values,
                             std::string& duplicate);

// The identifier values the verification of the signature may resolve: the names its References
// give ("#name", "#xpointer(id('name'))") and the tokens of the string literals of their XPath and
// XPath Filter 2.0 transforms (an id() call or an attribute test names its value there), for the
// References of SignedInfo and of every Manifest it digests (see ManifestsSignedBy). False, with
// values empty, when one may resolve any value: another XPointer expression, an id() of anything
// but one literal (a computed name, a node set), an identifier-like attribute (local name id in
// any case, @*, any attribute in a document with a DTD) read other than compared with a literal,
// or a transform other than those and the plain ones (canonicalisation, enveloped signature,
// Base64). The values come sorted, each once.
bool IdentifiersResolvedBy(xmlNodePtr signature, std::vector<std::string>& values);

// The Manifests of the signature that its SignedInfo digests: each ds:Manifest child of one of its
// ds:Object children (those the XML Security Library checks) that carries, itself or through its
// Object, a value a Reference of SignedInfo or of a Manifest so digested may name (as
// IdentifiersResolvedBy reads them). Found in one pass however the Manifests name each other.
std::vector<xmlNodePtr> ManifestsSignedBy(xmlNodePtr signature);

// What a Reference URI of a signed document names, for every form the library dereferences:
// the empty URI and "#xpointer(/)" the whole document, "#name" and "#xpointer(id('name'))" (either
// quote) the element carrying that identifier. Any other fragment (another XPointer expression,
// xmlns() schemes) is unsupported; a URI that does not begin with "#" points outside the document.
struct CReferenceTarget {
    enum Kind { kWholeDocument, kIdentifier, kOutside, kUnsupported };
    Kind kind = kUnsupported;
    std::string identifier;
};
CReferenceTarget ResolveReferenceUri(const char* uri);
