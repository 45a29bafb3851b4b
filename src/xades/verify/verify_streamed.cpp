#include "xades/verify/verify_streamed.h"

#include <xmlsec/strings.h>
#include <xmlsec/xmltree.h>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "xades/props/props_names.h"
#include "xades/xml/xml_document.h"
#include "xades/xml/xml_stream.h"
#include "xades/xml/xml_xpath.h"

namespace {

std::atomic<int> g_reading{static_cast<int>(XadesVerifyReading::kStreamWhereExact)};
std::atomic<unsigned long> g_streamed{0};
std::atomic<unsigned long> g_differed{0};

bool IsDsig(xmlNodePtr node, const xmlChar* name) {
    return node != nullptr && node->type == XML_ELEMENT_NODE &&
           xmlSecCheckNodeName(node, name, xmlSecDSigNs);
}

// The value of the element's one attribute of local name name, which must be in no namespace;
// false when there is none, more than one, or one in a namespace.
bool OnlyAttribute(xmlNodePtr element, const char* name, std::string& value) {
    xmlAttrPtr found = nullptr;
    for (xmlAttrPtr a = element->properties; a != nullptr; a = a->next) {
        if (xmlStrEqual(a->name, BAD_CAST name)) {
            if (found != nullptr || a->ns != nullptr) {
                return false;
            }
            found = a;
        }
    }
    if (found == nullptr) {
        return false;
    }
    xmlChar* text = xmlNodeListGetString(element->doc, found->children, 1);
    value = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    xmlFree(text);
    return true;
}

bool HasAttribute(xmlNodePtr element, const char* name) {
    for (xmlAttrPtr a = element->properties; a != nullptr; a = a->next) {
        if (xmlStrEqual(a->name, BAD_CAST name)) {
            return true;
        }
    }
    return false;
}

bool HasElementChild(xmlNodePtr element) {
    return xmlSecGetNextElementNode(element->children) != nullptr;
}

// The Transform elements of the Reference's Transforms (none without it); false when the
// Reference holds anything but Transforms, DigestMethod and DigestValue in that order.
bool ReferenceTransforms(xmlNodePtr reference, std::vector<xmlNodePtr>& transforms) {
    xmlNodePtr child = xmlSecGetNextElementNode(reference->children);
    if (IsDsig(child, xmlSecNodeTransforms)) {
        for (xmlNodePtr t = xmlSecGetNextElementNode(child->children); t != nullptr;
             t = xmlSecGetNextElementNode(t->next)) {
            if (!IsDsig(t, xmlSecNodeTransform)) {
                return false;
            }
            transforms.push_back(t);
        }
        child = xmlSecGetNextElementNode(child->next);
    }
    if (!IsDsig(child, xmlSecNodeDigestMethod)) {
        return false;
    }
    child = xmlSecGetNextElementNode(child->next);
    return IsDsig(child, xmlSecNodeDigestValue) && xmlSecGetNextElementNode(child->next) == nullptr;
}

bool AlgorithmIs(xmlNodePtr transform, const xmlChar* href) {
    std::string algorithm;
    return OnlyAttribute(transform, "Algorithm", algorithm) &&
           algorithm == reinterpret_cast<const char*>(href);
}

bool IsCanonicalization(xmlNodePtr transform) {
    static const xmlChar* const kHrefs[] = {
        xmlSecHrefC14N,    xmlSecHrefC14NWithComments,
        xmlSecHrefC14N11,  xmlSecHrefC14N11WithComments,
        xmlSecHrefExcC14N, xmlSecHrefExcC14NWithComments,
    };
    for (const xmlChar* href : kHrefs) {
        if (AlgorithmIs(transform, href)) {
            return true;
        }
    }
    return false;
}

// A bare name (no XPointer, no scheme): letters, digits and the few marks of an XML name.
bool IsBareName(const std::string& name) {
    if (name.empty()) {
        return false;
    }
    for (unsigned char c : name) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_' || c == '.' || c >= 0x80;
        if (!plain) {
            return false;
        }
    }
    return true;
}

// One Reference of a kept signature's SignedInfo, as the summary in the header allows it.
bool ReferenceIsExact(xmlNodePtr reference, xmlNodePtr root, const CStreamedContent& content) {
    std::string uri;
    std::vector<xmlNodePtr> transforms;
    if (!OnlyAttribute(reference, "URI", uri) || !ReferenceTransforms(reference, transforms)) {
        return false;
    }
    if (uri.empty()) {
        // What the enveloped shortcut digests from the kept canonical form, and nothing else.
        return transforms.size() == 2 && AlgorithmIs(transforms[0], xmlSecHrefEnveloped) &&
               !HasElementChild(transforms[0]) && AlgorithmIs(transforms[1], xmlSecHrefExcC14N) &&
               !HasElementChild(transforms[1]);
    }
    const std::string name = uri.substr(1);
    if (uri[0] != '#' || !IsBareName(name)) {
        return false;
    }
    for (xmlNodePtr t : transforms) {
        if (!IsCanonicalization(t)) {
            return false;
        }
    }
    // Every element of the skeleton but the root lies inside a kept signature; a name the content
    // may carry too is left to the tree, where every carrier is seen.
    if (StreamedContentMayCarry(content, name.c_str())) {
        return false;
    }
    std::vector<xmlNodePtr> owners = FindElementsByIdentifier(root->doc, BAD_CAST name.c_str());
    if (owners.empty()) {
        return false;
    }
    for (xmlNodePtr owner : owners) {
        if (owner == root) {
            return false;
        }
    }
    return true;
}

// Whether the kept signature dereferences nothing but what ReferenceIsExact allows: every element
// of it with a URI attribute is a Reference of its SignedInfo (no RetrievalMethod, token
// reference, Manifest or time-stamp Include).
bool SignatureIsExact(xmlNodePtr signature, xmlNodePtr root, const CStreamedContent& content) {
    xmlNodePtr signedInfo = xmlSecGetNextElementNode(signature->children);
    if (!IsDsig(signedInfo, xmlSecNodeSignedInfo)) {
        return false;
    }
    xmlNodePtr node = signature;
    while (node != nullptr) {
        if (node->type == XML_ELEMENT_NODE && HasAttribute(node, "URI") &&
            !(node->parent == signedInfo && IsDsig(node, xmlSecNodeReference))) {
            return false;
        }
        if (node->type == XML_ELEMENT_NODE && node->children != nullptr) {
            node = node->children;
            continue;
        }
        while (node != signature && node->next == nullptr) {
            node = node->parent;
        }
        node = node == signature ? nullptr : node->next;
    }
    for (xmlNodePtr ref = signedInfo->children; ref != nullptr; ref = ref->next) {
        if (IsDsig(ref, xmlSecNodeReference) && !ReferenceIsExact(ref, root, content)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool StreamedVerificationIsExact(CXMLDocPtrEx& document) {
    const CStreamedContent* streamed = document.Streamed();
    xmlDocPtr doc = document.GetHandle();
    if (streamed == nullptr || !streamed->keepsSignatures || streamed->kept.empty() ||
        doc == nullptr || xmlDocGetRootElement(doc) != streamed->root) {
        return false;
    }
    std::vector<xmlNodePtr> selected = FindElementsByName(doc, "Signature", XADES_NAMES_DSIG_NS);
    if (selected.size() != streamed->kept.size()) {
        return false;
    }
    for (size_t i = 0; i < selected.size(); ++i) {
        if (selected[i] != streamed->kept[i].element ||
            !SignatureIsExact(selected[i], streamed->root, *streamed)) {
            return false;
        }
    }
    return true;
}

bool StreamedVerificationMayBeExact(const unsigned char* data, size_t size) {
    static const xmlChar* const kNeverExact[] = {xmlSecXPathNs, xmlSecXPath2Ns, xmlSecHrefXslt,
                                                 xmlSecHrefBase64};
    const std::string_view text(reinterpret_cast<const char*>(data), data == nullptr ? 0 : size);
    for (const xmlChar* algorithm : kNeverExact) {
        if (text.find(reinterpret_cast<const char*>(algorithm)) != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

void SetXadesVerifyReading(XadesVerifyReading reading) noexcept {
    g_reading = static_cast<int>(reading);
}

XadesVerifyReading GetXadesVerifyReading() noexcept {
    return static_cast<XadesVerifyReading>(g_reading.load());
}

XadesVerifyReadingCounts GetXadesVerifyReadingCounts() noexcept {
    return {g_streamed.load(), g_differed.load()};
}

void CountStreamedVerification(bool differed) noexcept {
    ++g_streamed;
    if (differed) {
        ++g_differed;
    }
}
