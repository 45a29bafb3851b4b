/*
 * Registers a document's wsu:Id attributes as XML IDs and turns a WS-Security token reference into
 * a certificate context. The lookup goes from the reference's URI to the element whose Id has that
 * value, checks the token's declared types and hands the element to the Base64 reader. The two
 * document operations share only the document: the lookup compares attribute values itself and
 * does not need the registration to have run.
 */
#include "xades/xml/xml_wssid.h"

#include <libxml/valid.h>

#include <cstring>

#include "atl/atlexcept.h"
#include "win32/last_error.h"
#include "xades/xml/xml_libs.h"
#include "xades/xml/xml_xpath.h"

const char kWsseNamespace[] =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
const char kWsuNamespace[] =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
// Compared as whole strings, case included, so an attribute with a trailing blank does not match.
const char kWssX509v3ValueType[] =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-x509-token-profile-1.0#X509v3";
const char kWssBase64EncodingType[] =
    "http://docs.oasis-open.org/wss/2004/01/"
    "oasis-200401-wss-soap-message-security-1.0#Base64Binary";

HRESULT CXMLDocPtrEx::RegisterWsuID() {
    // The elements that carry a wsu:Id, in document order.
    for (xmlNodePtr element : FindElementsWithAttribute(GetHandle(), "Id", kWsuNamespace)) {
        // FillValue goes first because GetValueString throws when the attribute cannot be read;
        // here such an element is just passed over.
        CXMLSecAttrPtrEx id(element, "Id");
        if (FAILED(id.FillValue())) {
            continue;
        }
        ATL::CStringA value = id.GetValueString();
        if (value.IsEmpty()) {
            continue;
        }
        // The first owner of a value keeps it.
        if (xmlGetID(GetHandle(), BAD_CAST value.GetString()) == nullptr) {
            xmlAddID(nullptr, GetHandle(), BAD_CAST value.GetString(), id.GetHandle());
        }
    }
    return S_OK;
}

// Failure comes in two forms: an HRESULT, or an ATL exception with XML_E_MISSING when an attribute
// read here is absent. Callers must be ready for both.
HRESULT CXMLDocPtrEx::GetCertFromSecurityTokenReference(xmlNodePtr tokenReference,
                                                        ATL2::CCertContext& certificate) {
    if (tokenReference == nullptr || tokenReference->children == nullptr) {
        XTRACE("<SecurityTokenReference> node hasn't got children\n");
        return XML_E_MISSING;
    }
    xmlNodePtr reference = nullptr;
    for (xmlNodePtr c = tokenReference->children; c != nullptr; c = c->next) {
        // The type test passes over the whitespace text nodes of an indented document.
        if (c->type == XML_ELEMENT_NODE && xmlStrEqual(c->name, BAD_CAST "Reference")) {
            reference = c;
            break;
        }
    }
    if (reference == nullptr) {
        XTRACE("<SecurityTokenReference> node hasn't got expected child node <Reference>\n");
        return XML_E_MISSING;
    }
    CXMLSecAttrPtrEx valueType(reference, "ValueType");
    HRESULT hr = valueType.EnsureValueEqual(kWssX509v3ValueType);
    if (FAILED(hr)) {
        return hr;
    }
    CXMLSecAttrPtrEx uri(reference, "URI");
    ATL::CStringA uriText = uri.GetValueString();
    if (uriText.GetLength() < 2) {
        // Nothing would be left once the "#" is dropped.
        XTRACE("Valid <Id> nodes not found\n");
        return XML_E_MISSING;
    }
    // "#X509-1" (7 characters) gives "X509-1"; "#" alone has length 1 and was refused above.
    ATL::CStringA identifier = uriText.Mid(1);
    // Matched on attribute values, never by an expression built from the identifier.
    std::vector<xmlNodePtr> tokens =
        FindElementsByAttributeValue(GetHandle(), {"Id"}, BAD_CAST identifier.GetString(), false);
    if (tokens.empty()) {
        XTRACE("Valid <Id> nodes not found\n");
        return XML_E_MISSING;
    }
    // The first match in document order is taken when several elements carry the value.
    xmlNodePtr token = tokens.front();
    CXMLSecAttrPtrEx tokenId(token, "Id");
    // The search accepts a match on any attribute with local name Id, while this reads the
    // element's first one. A token whose first Id differs is refused.
    hr = tokenId.EnsureValueEqual(identifier.GetString());
    if (FAILED(hr)) {
        return hr;
    }
    CXMLSecAttrPtrEx tokenType(token, "ValueType");
    hr = tokenType.EnsureValueEqual(kWssX509v3ValueType);
    if (FAILED(hr)) {
        return hr;
    }
    CXMLSecAttrPtrEx encoding(token, "EncodingType");
    hr = encoding.EnsureValueEqual(kWssBase64EncodingType);
    if (FAILED(hr)) {
        return hr;
    }
    hr = ReadBase64Certificate(token, certificate);
    return FAILED(hr) ? hr : S_OK;
}

HRESULT ReadBase64Certificate(xmlNodePtr node, ATL2::CCertContext& certificate) {
    // Attach below takes over a new context, so a holder already in use is refused before anything
    // is allocated.
    if (!certificate.IsEmpty()) {
        return E_FAIL;
    }
    xmlChar* content = node == nullptr ? nullptr : xmlNodeGetContent(node);
    if (content == nullptr || *content == 0) {
        if (content != nullptr) {
            xmlFree(content);
        }
        XTRACE("Error: certificate text not found\n");
        return XML_E_MISSING;
    }
    ATL::CStringA der;
    HRESULT hr = ATL2::CryptStringToBinaryA(reinterpret_cast<const char*>(content),
                                            static_cast<DWORD>(xmlStrlen(content)),
                                            CRYPT_STRING_BASE64, der);
    // Freed before the result is tested, so that both outcomes release the copy.
    xmlFree(content);
    if (FAILED(hr)) {
        return hr;
    }
    // The string serves as a byte buffer: GetLength gives the size, as DER may contain zero bytes.
    // The new context keeps its own copy, so der may go out of scope.
    PCCERT_CONTEXT created = CertCreateCertificateContext(
        ATL2::kDefaultEncoding, reinterpret_cast<const BYTE*>(der.GetString()),
        static_cast<DWORD>(der.GetLength()));
    if (created == nullptr) {
        return trv::hresult_of_last_error();
    }
    certificate.Attach(created);
    return S_OK;
}
