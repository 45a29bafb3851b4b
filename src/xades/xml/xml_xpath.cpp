#include "xades/xml/xml_xpath.h"

#include <libxml/xpathInternals.h>

#include <algorithm>
#include <unordered_set>

#include "atl/atlexcept.h"
#include "xades/xml/xml_libs.h"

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

bool AttributeValueIs(xmlAttrPtr attr, const xmlChar* value) {
    xmlChar* v = xmlNodeListGetString(attr->doc, attr->children, 1);
    bool equal = xmlStrEqual(v != nullptr ? v : BAD_CAST "", value) == 1;
    if (v != nullptr) {
        xmlFree(v);
    }
    return equal;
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

}  // namespace

namespace {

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
        while (node != nullptr && node->next == nullptr) {
            node = node->parent;
            if (node == nullptr || node->type == XML_DOCUMENT_NODE) {
                node = nullptr;
            }
        }
        if (node != nullptr) {
            node = node->next;
        }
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

std::vector<xmlNodePtr> FindElementsByIdentifier(xmlDocPtr document, const xmlChar* value) {
    std::vector<xmlNodePtr> found;
    if (document == nullptr || value == nullptr) {
        return found;
    }
    static const std::vector<const char*> kNames = {"Id", "id", "ID"};
    ForEachElement(document, [&](xmlNodePtr node) {
        bool carries = ElementMatches(node, kNames, value, false);
        for (xmlAttrPtr a = node->properties; !carries && a != nullptr; a = a->next) {
            carries = a->atype == XML_ATTRIBUTE_ID && AttributeValueIs(a, value);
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
        // The values of this element, each once: an element that names itself twice (Id and
        // wsu:Id alike) is still one element.
        std::vector<std::string> own;
        for (xmlAttrPtr a = node->properties; a != nullptr; a = a->next) {
            if (!xmlStrEqual(a->name, BAD_CAST "Id") && !xmlStrEqual(a->name, BAD_CAST "id") &&
                !xmlStrEqual(a->name, BAD_CAST "ID") && a->atype != XML_ATTRIBUTE_ID) {
                continue;
            }
            xmlChar* v = xmlNodeListGetString(a->doc, a->children, 1);
            std::string value = v != nullptr ? reinterpret_cast<const char*>(v) : "";
            xmlFree(v);
            if (!value.empty() && std::find(own.begin(), own.end(), value) == own.end()) {
                own.push_back(value);
            }
        }
        for (const std::string& value : own) {
            if (!seen.insert(value).second) {
                duplicate = value;
                found = true;
                return;
            }
        }
    });
    return found;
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
