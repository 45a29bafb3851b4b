// Documents of the XML transform tests and benchmarks: Transform elements of the XPath and XPath
// Filter 2.0 transforms, an enveloping signature template, elements no expression finds anything
// in, and an encrypted document read through a same-document CipherReference. Free of the test
// framework, so that the benchmarks build the same documents at full size.
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "xades/xades_methods.h"

namespace xml_docs {

const char kDs[] = "http://www.w3.org/2000/09/xmldsig#";
const char kXPath[] = "http://www.w3.org/TR/1999/REC-xpath-19991116";
const char kXPath2[] = "http://www.w3.org/2002/06/xmldsig-filter2";

// The Transform element of an XPath transform with the expression.
inline std::string xpath_transform(const std::string& expression) {
    return std::string("<ds:Transform xmlns:ds='") + kDs + "' Algorithm='" + kXPath +
           "'><ds:XPath>" + expression + "</ds:XPath></ds:Transform>";
}

using Filters = std::vector<std::pair<const char*, std::string>>;

// The Transform element of an XPath Filter 2.0 transform with the (operation, expression) pairs.
inline std::string xpath2_transform(const Filters& filters) {
    std::string text = std::string("<ds:Transform xmlns:ds='") + kDs + "' Algorithm='" + kXPath2 +
                       "' xmlns:f='" + kXPath2 + "'>";
    for (const auto& f : filters) {
        text += std::string("<f:XPath Filter='") + f.first + "'>" + f.second + "</f:XPath>";
    }
    return text + "</ds:Transform>";
}

// Elements no expression finds anything in.
inline std::string padding(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += "<z/>";
    }
    return text;
}

// An enveloping XML-Signature template (RSA with SHA-256) whose one Reference takes the Object
// "obj", holding objectText, through the given ds:Transform elements.
inline std::string enveloping_template(const std::string& transforms,
                                       const std::string& objectText) {
    return std::string(
               "<ds:Signature xmlns:ds='http://www.w3.org/2000/09/xmldsig#'>"
               "<ds:SignedInfo>"
               "<ds:CanonicalizationMethod "
               "Algorithm='http://www.w3.org/2001/10/xml-exc-c14n#'/>"
               "<ds:SignatureMethod Algorithm='") +
           XadesMethods::kSignatureRsaSha256 + "'/><ds:Reference URI='#obj'><ds:Transforms>" +
           transforms + "</ds:Transforms><ds:DigestMethod Algorithm='" +
           XadesMethods::kDigestSha256 +
           "'/><ds:DigestValue/></ds:Reference></ds:SignedInfo><ds:SignatureValue/>"
           "<ds:KeyInfo><ds:X509Data><ds:X509Certificate/></ds:X509Data></ds:KeyInfo>"
           "<ds:Object Id='obj'>" +
           objectText + "</ds:Object></ds:Signature>";
}

// A document of CryptEncryptXml with its cipher text moved into an element Stash after padding
// and extra, read through a same-document CipherReference whose XPath transform (the expression)
// selects it, then Base64. Empty when the encrypted document is not of that form.
inline std::string cipher_by_reference(const std::string& encrypted, const std::string& expression,
                                       const std::string& extra = std::string()) {
    const size_t value = encrypted.rfind("<CipherValue>");
    const size_t valueEnd = encrypted.rfind("</CipherValue>");
    const size_t data = encrypted.rfind("<CipherData>");
    const size_t dataEnd = encrypted.rfind("</CipherData>");
    const size_t root = encrypted.find("<EncryptedData");
    if (value == std::string::npos || valueEnd == std::string::npos || data == std::string::npos ||
        dataEnd == std::string::npos || root == std::string::npos) {
        return std::string();
    }
    const std::string cipher = encrypted.substr(value + 13, valueEnd - value - 13);
    const std::string transforms = xpath_transform(expression) + "<ds:Transform xmlns:ds='" + kDs +
                                   "' Algorithm='http://www.w3.org/2000/09/xmldsig#base64'/>";
    return "<Doc>" + encrypted.substr(root, data - root) +
           "<CipherData><CipherReference URI=\"\"><Transforms>" + transforms +
           "</Transforms></CipherReference></CipherData>" +
           encrypted.substr(dataEnd + std::strlen("</CipherData>")) + padding(300) + extra +
           "<Stash>" + cipher + "</Stash></Doc>";
}

}  // namespace xml_docs
