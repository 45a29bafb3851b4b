#include "xades/xml/xml_xpath.h"

#include <libxml/valid.h>
#include <libxml/xpathInternals.h>
#include <xmlsec/strings.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "atl/atlexcept.h"
#include "xades/xml/xml_libs.h"
#include "xades/xml/xml_walk.h"

CXMLXPathInternal::~CXMLXPathInternal() {
    Cleanup();
}

void CXMLXPathInternal::Cleanup() noexcept {
    if (m_result != nullptr) {
        xmlXPathFreeObject(m_result);
        m_result = nullptr;
    }
    if (m_context != nullptr) {
        xmlXPathFreeContext(m_context);
        m_context = nullptr;
    }
}

xmlNodeSetPtr CXMLXPathInternal::GetNodesFromDoc(xmlDocPtr& document,
                                                 const ATL::CStringA& expression) {
    if (m_context != nullptr) {
        xmlXPathFreeContext(m_context);
    }
    m_context = xmlXPathNewContext(document);
    if (m_context == nullptr) {
        XTRACE("Error: unable to create new XPath context\n");
        ATL::AtlThrow(XML_E_PARSE);
    }
    if (m_result != nullptr) {
        xmlXPathFreeObject(m_result);
        m_result = nullptr;
    }
    m_result = xmlXPathEvalExpression(BAD_CAST expression.GetString(), m_context);
    if (m_result == nullptr) {
        XTRACE("Error: unable to evaluate xpath expression \"%s\"\n", expression.GetString());
        ATL::AtlThrow(XML_E_PARSE);
    }
    return m_result->type == XPATH_NODESET ? m_result->nodesetval : nullptr;
}

CXMLSecAttrPtrEx::CXMLSecAttrPtrEx(xmlNodePtr element, const char* name)
    : m_element(element), m_name(name) {}

CXMLSecAttrPtrEx::~CXMLSecAttrPtrEx() {
    if (m_value != nullptr) {
        xmlFree(m_value);
    }
}

HRESULT CXMLSecAttrPtrEx::FillValue() {
    if (m_value != nullptr) {
        return S_OK;
    }
    xmlAttrPtr attr = GetHandle();
    if (attr != nullptr) {
        m_value = xmlNodeListGetString(attr->doc, attr->children, 1);
        if (m_value == nullptr) {
            m_value = xmlStrdup(BAD_CAST "");
        }
    }
    if (m_value != nullptr) {
        return S_OK;
    }
    XTRACE_AS("FillValue", "Failed to get [%s] attribute value\n", m_name.GetString());
    return XML_E_MISSING;
}

HRESULT CXMLSecAttrPtrEx::EnsureValueEqual(const char* expected) {
    if (FAILED(FillValue())) {
        ATL::AtlThrow(XML_E_MISSING);
    }
    if (xmlStrEqual(m_value, BAD_CAST expected) == 1) {
        return S_OK;
    }
    XTRACE("Invalid < %s > attribute value: %s. Expected: %s\n",
           m_element != nullptr ? reinterpret_cast<const char*>(m_element->name) : "",
           reinterpret_cast<const char*>(m_value), expected);
    return XML_E_MISSING;
}

ATL::CStringA CXMLSecAttrPtrEx::GetValueString() {
    if (FAILED(FillValue())) {
        ATL::AtlThrow(XML_E_MISSING);
    }
    return ATL::CStringA(reinterpret_cast<const char*>(m_value));
}

xmlAttrPtr CXMLSecAttrPtrEx::GetHandle() {
    if (m_attr == nullptr) {
        m_attr = FindAttributeByLocalName(m_element, m_name.GetString());
    }
    return m_attr;
}

xmlAttrPtr FindAttributeByLocalName(xmlNodePtr element, const char* name) {
    if (element == nullptr || element->type != XML_ELEMENT_NODE || name == nullptr) {
        return nullptr;
    }
    for (xmlAttrPtr a = element->properties; a != nullptr; a = a->next) {
        if (xmlStrEqual(a->name, BAD_CAST name)) {
            return a;
        }
    }
    return nullptr;
}

namespace {

// The attribute's value as one text node holds it, without a copy; null when it is spread over
// several nodes (entity references) or has none.
const xmlChar* PlainValue(xmlAttrPtr attr) {
    xmlNodePtr text = attr->children;
    if (text == nullptr) {
        return BAD_CAST "";
    }
    if (text->next == nullptr && text->type == XML_TEXT_NODE && text->content != nullptr) {
        return text->content;
    }
    return nullptr;
}

bool AttributeValueIs(xmlAttrPtr attr, const xmlChar* value) {
    if (const xmlChar* plain = PlainValue(attr)) {
        return xmlStrEqual(plain, value) == 1;
    }
    xmlChar* v = xmlNodeListGetString(attr->doc, attr->children, 1);
    bool equal = xmlStrEqual(v != nullptr ? v : BAD_CAST "", value) == 1;
    if (v != nullptr) {
        xmlFree(v);
    }
    return equal;
}

std::string AttributeValue(xmlAttrPtr attr) {
    if (const xmlChar* plain = PlainValue(attr)) {
        return reinterpret_cast<const char*>(plain);
    }
    xmlChar* v = xmlNodeListGetString(attr->doc, attr->children, 1);
    std::string value = v != nullptr ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return value;
}

// The name as a DTD writes it: prefix:local, or local alone.
std::string QualifiedName(const xmlNs* ns, const xmlChar* name) {
    std::string q;
    if (ns != nullptr && ns->prefix != nullptr) {
        q = reinterpret_cast<const char*>(ns->prefix);
        q += ':';
    }
    return q + reinterpret_cast<const char*>(name);
}

// Whether the document's DTD (internal or external subset) declares the attribute of the element
// an ID. The declaration decides, not the mark libxml2 sets only on the first carrier of a value.
bool DeclaredIdentifier(xmlNodePtr element, xmlAttrPtr attr) {
    xmlDocPtr doc = element->doc;
    if (doc == nullptr || (doc->intSubset == nullptr && doc->extSubset == nullptr)) {
        return false;
    }
    const std::string elementName = QualifiedName(element->ns, element->name);
    const std::string attributeName = QualifiedName(attr->ns, attr->name);
    for (xmlDtdPtr dtd : {doc->intSubset, doc->extSubset}) {
        if (dtd == nullptr) {
            continue;
        }
        xmlAttributePtr declared =
            xmlGetDtdAttrDesc(dtd, BAD_CAST elementName.c_str(), BAD_CAST attributeName.c_str());
        if (declared != nullptr) {
            return declared->atype == XML_ATTRIBUTE_ID;
        }
    }
    return false;
}

// An attribute that names its element: local name Id, id or ID in any namespace (wsu:Id, xml:id
// among them), or an ID by the document's declarations or libxml2's registration.
bool IsIdentifierAttribute(xmlNodePtr element, xmlAttrPtr a) {
    return xmlStrEqual(a->name, BAD_CAST "Id") || xmlStrEqual(a->name, BAD_CAST "id") ||
           xmlStrEqual(a->name, BAD_CAST "ID") || a->atype == XML_ATTRIBUTE_ID ||
           DeclaredIdentifier(element, a);
}

bool ElementMatches(xmlNodePtr element, const std::vector<const char*>& names, const xmlChar* value,
                    bool exactlyOne) {
    for (const char* name : names) {
        xmlAttrPtr found = nullptr;
        int count = 0;
        for (xmlAttrPtr a = element->properties; a != nullptr; a = a->next) {
            if (xmlStrEqual(a->name, BAD_CAST name)) {
                if (found == nullptr) {
                    found = a;
                }
                ++count;
            }
        }
        if (found == nullptr || (exactlyOne && count != 1)) {
            continue;
        }
        if (exactlyOne) {
            if (AttributeValueIs(found, value)) {
                return true;
            }
        } else {
            for (xmlAttrPtr a = element->properties; a != nullptr; a = a->next) {
                if (xmlStrEqual(a->name, BAD_CAST name) && AttributeValueIs(a, value)) {
                    return true;
                }
            }
        }
    }
    return false;
}

// Calls visit for every element of the document in document order, without recursion: deep
// documents cannot exhaust the stack.
template <class Visit>
void ForEachElement(xmlDocPtr document, Visit&& visit) {
    xmlNodePtr node = document->children;
    while (node != nullptr) {
        if (node->type == XML_ELEMENT_NODE) {
            visit(node);
        }
        if (node->type == XML_ELEMENT_NODE && node->children != nullptr) {
            node = node->children;
            continue;
        }
        node = XmlNextAfterSubtree(node);
    }
}

// Calls visit(value) once for each distinct identifier value of the element (an element that
// names itself twice, Id and wsu:Id alike, is still one element); empty values are none.
template <class Visit>
void ForEachOwnIdentifier(xmlNodePtr node, Visit&& visit) {
    std::vector<std::string> own;
    for (xmlAttrPtr a = node->properties; a != nullptr; a = a->next) {
        if (!IsIdentifierAttribute(node, a)) {
            continue;
        }
        std::string value = AttributeValue(a);
        if (!value.empty() && std::find(own.begin(), own.end(), value) == own.end()) {
            own.push_back(std::move(value));
        }
    }
    for (const std::string& value : own) {
        visit(value);
    }
}

}  // namespace

std::vector<xmlNodePtr> FindElementsByAttributeValue(xmlDocPtr document,
                                                     const std::vector<const char*>& names,
                                                     const xmlChar* value, bool exactlyOne) {
    std::vector<xmlNodePtr> found;
    if (document == nullptr || value == nullptr) {
        return found;
    }
    ForEachElement(document, [&](xmlNodePtr node) {
        if (ElementMatches(node, names, value, exactlyOne)) {
            found.push_back(node);
        }
    });
    return found;
}

std::vector<xmlAttrPtr> FindAttributesWithValues(xmlDocPtr document,
                                                 const std::vector<const char*>& names,
                                                 const std::vector<std::string>& values) {
    std::vector<xmlAttrPtr> found;
    if (document == nullptr || values.empty()) {
        return found;
    }
    const std::unordered_set<std::string_view> wanted(values.begin(), values.end());
    ForEachElement(document, [&](xmlNodePtr node) {
        for (xmlAttrPtr a = node->properties; a != nullptr; a = a->next) {
            bool named = false;
            for (const char* name : names) {
                named = named || xmlStrEqual(a->name, BAD_CAST name) == 1;
            }
            if (!named) {
                continue;
            }
            const xmlChar* plain = PlainValue(a);
            const std::string copy = plain == nullptr ? AttributeValue(a) : std::string();
            if (wanted.count(plain != nullptr
                                 ? std::string_view(reinterpret_cast<const char*>(plain))
                                 : std::string_view(copy)) != 0) {
                found.push_back(a);
            }
        }
    });
    return found;
}

std::vector<xmlNodePtr> FindElementsByIdentifier(xmlDocPtr document, const xmlChar* value) {
    std::vector<xmlNodePtr> found;
    if (document == nullptr || value == nullptr) {
        return found;
    }
    ForEachElement(document, [&](xmlNodePtr node) {
        bool carries = false;
        for (xmlAttrPtr a = node->properties; !carries && a != nullptr; a = a->next) {
            carries = IsIdentifierAttribute(node, a) && AttributeValueIs(a, value);
        }
        if (carries) {
            found.push_back(node);
        }
    });
    return found;
}

bool HasDuplicatedIdentifier(xmlDocPtr document, std::string& duplicate) {
    if (document == nullptr) {
        return false;
    }
    std::unordered_set<std::string> seen;
    bool found = false;
    ForEachElement(document, [&](xmlNodePtr node) {
        if (found) {
            return;
        }
        ForEachOwnIdentifier(node, [&](const std::string& value) {
            if (!found && !seen.insert(value).second) {
                duplicate = value;
                found = true;
            }
        });
    });
    return found;
}

bool HasDuplicatedIdentifier(xmlDocPtr document, const std::vector<std::string>& values,
                             std::string& duplicate) {
    if (document == nullptr || values.empty()) {
        return false;
    }
    std::unordered_map<std::string_view, int> carriers;
    for (const std::string& v : values) {
        carriers.emplace(v, 0);
    }
    bool found = false;
    ForEachElement(document, [&](xmlNodePtr node) {
        if (found || node->properties == nullptr) {
            return;
        }
        // The values of the set this element carries, each counted once for it.
        std::vector<int*> own;
        for (xmlAttrPtr a = node->properties; !found && a != nullptr; a = a->next) {
            if (!IsIdentifierAttribute(node, a)) {
                continue;
            }
            const xmlChar* plain = PlainValue(a);
            const std::string copy = plain == nullptr ? AttributeValue(a) : std::string();
            const std::string_view value =
                plain != nullptr ? std::string_view(reinterpret_cast<const char*>(plain)) : copy;
            auto it = carriers.find(value);
            if (value.empty() || it == carriers.end() ||
                std::find(own.begin(), own.end(), &it->second) != own.end()) {
                continue;
            }
            own.push_back(&it->second);
            if (++it->second > 1) {
                duplicate = std::string(value);
                found = true;
            }
        }
    });
    return found;
}

namespace {

bool IsNameChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_' || c == ':' || c >= 0x80;
}

bool IsXmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Repeats are removed once all are in (an expression may hold many literals).
void AddValue(std::vector<std::string>& values, const std::string& value) {
    if (!value.empty()) {
        values.push_back(value);
    }
}

// A string literal of an expression: the whole text (an attribute test compares it) and each
// whitespace-separated token (id() takes a list).
void AddLiteral(std::vector<std::string>& values, const std::string& literal) {
    AddValue(values, literal);
    size_t at = 0;
    while (at < literal.size()) {
        while (at < literal.size() && IsXmlSpace(literal[at])) {
            ++at;
        }
        size_t end = at;
        while (end < literal.size() && !IsXmlSpace(literal[end])) {
            ++end;
        }
        AddValue(values, literal.substr(at, end - at));
        at = end;
    }
}

// Whether an attribute name read by an expression may be an identifier's: local name id in any
// case, any name (*), or, with a DTD that may declare any attribute an ID, every name.
bool IdentifierLikeName(const std::string& name, bool anyName) {
    const size_t colon = name.rfind(':');
    const std::string local = colon == std::string::npos ? name : name.substr(colon + 1);
    return anyName || local == "*" ||
           (local.size() == 2 && (local[0] == 'i' || local[0] == 'I') &&
            (local[1] == 'd' || local[1] == 'D'));
}

// The values an XPath expression may name: the tokens of its string literals. False when an id()
// call takes anything but one literal (a computed name, a node set), or when an identifier-like
// attribute is read other than compared (= or !=) with a literal that follows it: any value may
// be named then. anyAttribute: every attribute is identifier-like (the document has a DTD).
bool ExpressionValues(const std::string& e, std::vector<std::string>& values, bool anyAttribute) {
    size_t i = 0;
    auto skipSpace = [&](size_t at) {
        while (at < e.size() && IsXmlSpace(e[at])) {
            ++at;
        }
        return at;
    };
    // The attribute step whose name begins at `at`: false when it reads an identifier-like
    // attribute other than in a comparison with a literal.
    auto attributeRead = [&](size_t at) {
        size_t end = at;
        if (end < e.size() && e[end] == '*') {
            ++end;
        }
        while (end < e.size() &&
               (IsNameChar(static_cast<unsigned char>(e[end])) || e[end] == '*')) {
            ++end;
        }
        if (!IdentifierLikeName(e.substr(at, end - at), anyAttribute)) {
            return true;
        }
        size_t next = skipSpace(end);
        if (next + 1 < e.size() && e[next] == '!' && e[next + 1] == '=') {
            ++next;
        }
        if (next >= e.size() || e[next] != '=') {
            return false;
        }
        next = skipSpace(next + 1);
        return next < e.size() && (e[next] == '\'' || e[next] == '"');
    };
    while (i < e.size()) {
        const char c = e[i];
        if (c == '@') {
            if (!attributeRead(skipSpace(i + 1))) {
                return false;
            }
            ++i;
            continue;
        }
        if (c == '\'' || c == '"') {
            const size_t end = e.find(c, i + 1);
            if (end == std::string::npos) {
                return false;
            }
            AddLiteral(values, e.substr(i + 1, end - i - 1));
            i = end + 1;
            continue;
        }
        if (!IsNameChar(static_cast<unsigned char>(c)) || c == ':') {
            ++i;
            continue;
        }
        // A name, up to an axis separator (::) if one follows it.
        const size_t start = i;
        while (i < e.size() && IsNameChar(static_cast<unsigned char>(e[i])) &&
               !(e[i] == ':' && i + 1 < e.size() && e[i + 1] == ':')) {
            ++i;
        }
        size_t at = skipSpace(i);
        if (e.compare(start, i - start, "attribute") == 0 && at + 1 < e.size() && e[at] == ':' &&
            e[at + 1] == ':') {
            if (!attributeRead(skipSpace(at + 2))) {
                return false;
            }
            continue;
        }
        if (e.compare(start, i - start, "id") != 0 || at >= e.size() || e[at] != '(') {
            continue;
        }
        // id( 'literal' ): the literal is read as any other on the next turn.
        at = skipSpace(at + 1);
        if (at >= e.size() || (e[at] != '\'' && e[at] != '"')) {
            return false;
        }
        const size_t close = e.find(e[at], at + 1);
        if (close == std::string::npos || skipSpace(close + 1) >= e.size() ||
            e[skipSpace(close + 1)] != ')') {
            return false;
        }
    }
    return true;
}

bool IsDsigElement(xmlNodePtr node, const xmlChar* name) {
    return node != nullptr && node->type == XML_ELEMENT_NODE && xmlStrEqual(node->name, name) &&
           node->ns != nullptr && xmlStrEqual(node->ns->href, xmlSecDSigNs);
}

// Adds what the Reference's transforms may name; false when one may name any value (an id() of a
// computed name, or a transform other than the XPath forms that is not plain).
bool TransformValues(xmlNodePtr reference, std::vector<std::string>& values) {
    const xmlDoc* doc = reference->doc;
    const bool dtd = doc != nullptr && (doc->intSubset != nullptr || doc->extSubset != nullptr);
    static const xmlChar* const kPlain[] = {
        xmlSecHrefC14N,      xmlSecHrefC14NWithComments,
        xmlSecHrefC14N11,    xmlSecHrefC14N11WithComments,
        xmlSecHrefExcC14N,   xmlSecHrefExcC14NWithComments,
        xmlSecHrefEnveloped, xmlSecHrefBase64,
    };
    for (xmlNodePtr list = reference->children; list != nullptr; list = list->next) {
        if (!IsDsigElement(list, xmlSecNodeTransforms)) {
            continue;
        }
        for (xmlNodePtr t = list->children; t != nullptr; t = t->next) {
            if (t->type != XML_ELEMENT_NODE) {
                continue;
            }
            xmlChar* algorithm = xmlGetProp(t, xmlSecAttrAlgorithm);
            bool plain = false;
            for (const xmlChar* href : kPlain) {
                plain = plain || xmlStrEqual(algorithm, href) == 1;
            }
            const bool xpath = xmlStrEqual(algorithm, xmlSecXPathNs) == 1 ||
                               xmlStrEqual(algorithm, xmlSecXPath2Ns) == 1;
            xmlFree(algorithm);
            if (plain) {
                continue;
            }
            if (!xpath) {
                return false;
            }
            // Every expression the transform bears (its text, the XPath children's).
            xmlChar* text = xmlNodeGetContent(t);
            const bool known = text != nullptr &&
                               ExpressionValues(reinterpret_cast<const char*>(text), values, dtd);
            xmlFree(text);
            if (!known) {
                return false;
            }
        }
    }
    return true;
}

// What the References of a signature's SignedInfo and of the Manifests it digests may name. A
// Manifest is a ds:Manifest child of one of the signature's ds:Object children (those the XML
// Security Library checks); it is digested when it or its Object carries a value a digested
// Reference names. Each Reference and each Manifest is met once, however they name each other.
struct CSignedReferences {
    std::vector<xmlNodePtr> manifests;  // in the order they were found digested
    std::vector<std::string> values;    // with repeats
    bool known = true;                  // false: some Reference may name any value
};

CSignedReferences WalkSignedReferences(xmlNodePtr signature) {
    CSignedReferences out;
    xmlNodePtr signedInfo = signature != nullptr ? signature->children : nullptr;
    while (signedInfo != nullptr && !IsDsigElement(signedInfo, xmlSecNodeSignedInfo)) {
        signedInfo = signedInfo->next;
    }
    if (signedInfo == nullptr) {
        return out;
    }
    // The Manifests by the values they or their Objects carry.
    std::vector<xmlNodePtr> candidates;
    std::unordered_map<std::string, std::vector<size_t>> carriers;
    for (xmlNodePtr object = signature->children; object != nullptr; object = object->next) {
        if (!IsDsigElement(object, xmlSecNodeObject)) {
            continue;
        }
        for (xmlNodePtr m = object->children; m != nullptr; m = m->next) {
            if (!IsDsigElement(m, xmlSecNodeManifest)) {
                continue;
            }
            for (xmlNodePtr named : {object, m}) {
                ForEachOwnIdentifier(named, [&](const std::string& value) {
                    carriers[value].push_back(candidates.size());
                });
            }
            candidates.push_back(m);
        }
    }
    std::vector<bool> digested(candidates.size(), false);
    std::vector<xmlNodePtr> pending;  // References met, not yet read
    auto addReferences = [&](xmlNodePtr parent) {
        for (xmlNodePtr ref = parent->children; ref != nullptr; ref = ref->next) {
            if (IsDsigElement(ref, xmlSecNodeReference)) {
                pending.push_back(ref);
            }
        }
    };
    addReferences(signedInfo);
    for (size_t next = 0; next < pending.size(); ++next) {
        xmlNodePtr ref = pending[next];
        const size_t before = out.values.size();
        xmlChar* uri = xmlGetProp(ref, xmlSecAttrURI);
        const CReferenceTarget target =
            ResolveReferenceUri(uri != nullptr ? reinterpret_cast<const char*>(uri) : nullptr);
        xmlFree(uri);
        if (target.kind == CReferenceTarget::kIdentifier) {
            AddValue(out.values, target.identifier);
        } else if (target.kind == CReferenceTarget::kUnsupported) {
            out.known = false;  // another XPointer expression may compute any name
        }
        if (!TransformValues(ref, out.values)) {
            out.known = false;
        }
        for (size_t i = before; i < out.values.size(); ++i) {
            auto it = carriers.find(out.values[i]);
            if (it == carriers.end()) {
                continue;
            }
            for (size_t index : it->second) {
                if (!digested[index]) {
                    digested[index] = true;
                    out.manifests.push_back(candidates[index]);
                    addReferences(candidates[index]);
                }
            }
        }
    }
    return out;
}

}  // namespace

bool IdentifiersResolvedBy(xmlNodePtr signature, std::vector<std::string>& values) {
    CSignedReferences walked = WalkSignedReferences(signature);
    values.clear();
    if (!walked.known) {
        return false;
    }
    values = std::move(walked.values);
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return true;
}

std::vector<xmlNodePtr> ManifestsSignedBy(xmlNodePtr signature) {
    return WalkSignedReferences(signature).manifests;
}

namespace {

// XPath's namespace-uri(): the URI of the node's namespace, empty without one.
bool NamespaceIs(const xmlNs* ns, const char* uri) {
    const xmlChar* own = ns != nullptr && ns->href != nullptr ? ns->href : BAD_CAST "";
    return xmlStrEqual(own, BAD_CAST(uri != nullptr ? uri : "")) == 1;
}

}  // namespace

std::vector<xmlNodePtr> FindElementsByName(xmlDocPtr document, const char* localName,
                                           const char* namespaceUri) {
    std::vector<xmlNodePtr> found;
    if (document == nullptr || localName == nullptr) {
        return found;
    }
    ForEachElement(document, [&](xmlNodePtr node) {
        if (xmlStrEqual(node->name, BAD_CAST localName) && NamespaceIs(node->ns, namespaceUri)) {
            found.push_back(node);
        }
    });
    return found;
}

std::vector<xmlNodePtr> FindElementsWithAttribute(xmlDocPtr document, const char* localName,
                                                  const char* namespaceUri) {
    std::vector<xmlNodePtr> found;
    if (document == nullptr || localName == nullptr) {
        return found;
    }
    ForEachElement(document, [&](xmlNodePtr node) {
        for (xmlAttrPtr a = node->properties; a != nullptr; a = a->next) {
            if (xmlStrEqual(a->name, BAD_CAST localName) && NamespaceIs(a->ns, namespaceUri)) {
                found.push_back(node);
                return;
            }
        }
    });
    return found;
}

CReferenceTarget ResolveReferenceUri(const char* uri) {
    CReferenceTarget target;
    std::string text = uri != nullptr ? uri : "";
    if (text.empty()) {
        target.kind = CReferenceTarget::kWholeDocument;
        return target;
    }
    if (text[0] != '#') {
        target.kind = CReferenceTarget::kOutside;
        return target;
    }
    const std::string fragment = text.substr(1);
    if (fragment == "xpointer(/)") {
        target.kind = CReferenceTarget::kWholeDocument;
        return target;
    }
    const std::string open = "xpointer(id(";
    if (fragment.compare(0, open.size(), open) == 0) {
        // xpointer(id('name')) or xpointer(id("name")), nothing around it.
        const std::string rest = fragment.substr(open.size());
        if (rest.size() >= 5 && (rest[0] == '\'' || rest[0] == '"') &&
            rest.compare(rest.size() - 3, 3, std::string(1, rest[0]) + "))") == 0) {
            std::string name = rest.substr(1, rest.size() - 4);
            if (!name.empty() && name.find(rest[0]) == std::string::npos) {
                target.kind = CReferenceTarget::kIdentifier;
                target.identifier = name;
                return target;
            }
        }
        target.kind = CReferenceTarget::kUnsupported;
        return target;
    }
    if (fragment.empty() || fragment.compare(0, 9, "xpointer(") == 0 ||
        fragment.compare(0, 6, "xmlns(") == 0) {
        target.kind = CReferenceTarget::kUnsupported;
        return target;
    }
    target.kind = CReferenceTarget::kIdentifier;
    target.identifier = fragment;
    return target;
}
