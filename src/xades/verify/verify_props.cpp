// Qualifying-property look-ups of one Signature element and the form they make.
#include "xades/verify/verify_props.h"

#include <xmlsec/strings.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmltree.h>

#include <cstring>
#include <string>

#include "xades/xml/xml_libs.h"

namespace {

// Finds the XAdES property elements below one Signature and derives the signature's form from
// those present. A look-up goes down in steps: the QualifyingProperties whose Target names the
// signature, then the signed or unsigned container, then the signature properties inside it, then
// single elements or runs of them. A missing container and a duplicated one both come back as
// null; QualifyingPropertiesAreAmbiguous is there to tell the two apart. The nodes handed out
// belong to the parsed tree, so the document must outlive them, and nothing is cached between
// calls.
const xmlChar* const kXadesNs = BAD_CAST XADES_NS_132;

// Accepts the 1.3.2 namespace alone; names that may also stand in 1.4.1 go through
// IsXadesElementOfEitherNs. Null and non-element nodes give false, so a loop can use this as its
// end condition.
bool IsXades(const xmlNode* node, const char* name) {
    return node != nullptr && node->type == XML_ELEMENT_NODE &&
           xmlSecCheckNodeName(const_cast<xmlNode*>(node), BAD_CAST name, kXadesNs);
}

// A null parent gives null, so look-ups can be chained without a test after each step.
xmlNode* FirstXadesChild(xmlNode* parent, const char* name) {
    return parent == nullptr ? nullptr : xmlSecFindChild(parent, BAD_CAST name, kXadesNs);
}

// The number of direct XAdES children of that name.
int CountXadesChildren(xmlNode* parent, const char* name) {
    // parent is dereferenced without a null test; callers establish that it exists before
    // counting.
    int n = 0;
    for (xmlNode* c = parent->children; c != nullptr; c = c->next) {
        if (IsXades(c, name)) {
            ++n;
        }
    }
    return n;
}

// The attribute's value as text ("" when absent).
std::string Attribute(xmlNode* node, const char* name) {
    // xmlGetProp returns an allocated copy, so the text is moved into a std::string before the
    // copy is freed. An absent attribute and an empty one look the same to callers.
    xmlChar* v = xmlGetProp(node, BAD_CAST name);
    std::string s = v != nullptr ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return s;
}

// The QualifyingProperties that targets the signature, or null (also when several do).
xmlNode* OwnQualifyingProperties(xmlNode* signature) {
    if (signature == nullptr) {
        return nullptr;
    }
    // An Id of "S1" makes the wanted Target "#S1"; without an Id the target stays empty and
    // nothing can match below.
    std::string id = Attribute(signature, "Id");
    std::string target = id.empty() ? std::string() : "#" + id;
    xmlNode* object = xmlSecFindChild(signature, xmlSecNodeObject, xmlSecDSigNs);
    if (object == nullptr) {
        XTRACE("Warning: GetSignedSignatureProperties(), node \"Object\" not found.\n");
        return nullptr;
    }
    xmlNode* found = nullptr;
    // Walks the run of neighbouring Object elements: text between them is skipped, and the first
    // element of another name ends the search.
    for (xmlNode* cur = object; cur != nullptr; cur = xmlSecGetNextElementNode(cur->next)) {
        if (!xmlSecCheckNodeName(cur, xmlSecNodeObject, xmlSecDSigNs)) {
            break;
        }
        for (xmlNode* qp = cur->children; qp != nullptr; qp = qp->next) {
            if (!IsXades(qp, "QualifyingProperties")) {
                continue;
            }
            // The test for an empty target is needed: a missing Target also reads as "", so a
            // signature without Id would otherwise claim a property set that names no signature.
            if (target.empty() || Attribute(qp, "Target") != target) {
                continue;
            }
            if (found != nullptr) {
                // Two property sets claim the signature: neither is taken as its own.
                XTRACE(
                    "Error: GetSignedSignatureProperties(), more than one \"QualifyingProperties\" "
                    "target the signature.\n");
                return nullptr;
            }
            // The walk goes on after a match, because a second match has to turn the result into
            // null.
            found = qp;
        }
    }
    if (found == nullptr) {
        XTRACE(
            "Warning: GetSignedSignatureProperties(), node \"QualifyingProperties\" not found.\n");
    }
    return found;
}

// The first property of the first name (1.3.2), else of the second (a V2 name, either namespace).
void AppendOne(xmlNode* properties, const char* first, const char* second,
               std::list<xmlNode*>& out) {
    // At most one node is appended. When both names are present, the first name wins and the
    // second is not looked at.
    xmlNode* n = FirstXadesChild(properties, first);
    if (n == nullptr && second != nullptr) {
        n = FindXadesChildOfEitherNs(properties, second);
    }
    if (n != nullptr) {
        out.push_back(n);
    }
}

// The run that starts at the first property of the first name (1.3.2), else of the second (either
// namespace): it and every following sibling of the same name.
void AppendRun(xmlNode* properties, const char* first, const char* second,
               std::list<xmlNode*>& out) {
    // The run ends at the first element of another name. For the children A, A, B, A the first two
    // are appended and the last one is not.
    xmlNode* n = FirstXadesChild(properties, first);
    if (n != nullptr) {
        for (; IsXades(n, first); n = xmlSecGetNextElementNode(n->next)) {
            out.push_back(n);
        }
        return;
    }
    if (second == nullptr) {
        return;
    }
    // A null result of the look-up fails the loop condition at once, so out stays as it was.
    for (n = FindXadesChildOfEitherNs(properties, second); IsXadesElementOfEitherNs(n, second);
         n = xmlSecGetNextElementNode(n->next)) {
        out.push_back(n);
    }
}

}  // namespace

bool IsXadesElementOfEitherNs(const xmlNode* node, const char* name) {
    // The namespace is compared by its URI, so the prefix used in the document does not matter. An
    // element without a namespace has a null ns and must be refused before href is read.
    if (node == nullptr || node->type != XML_ELEMENT_NODE || node->ns == nullptr ||
        !xmlStrEqual(node->name, BAD_CAST name)) {
        return false;
    }
    return xmlStrEqual(node->ns->href, kXadesNs) ||
           xmlStrEqual(node->ns->href, BAD_CAST XADES_NS_141);
}

xmlNode* FindXadesChildOfEitherNs(xmlNode* parent, const char* name) {
    for (xmlNode* c = parent != nullptr ? parent->children : nullptr; c != nullptr; c = c->next) {
        if (IsXadesElementOfEitherNs(c, name)) {
            return c;
        }
    }
    return nullptr;
}

int CountTargetingQualifyingProperties(xmlNode* signature) {
    if (signature == nullptr) {
        return 0;
    }
    std::string id = Attribute(signature, "Id");
    // Without this return an empty Id would be compared as "#", and a Target of just "#" would
    // count as a match.
    if (id.empty()) {
        return 0;
    }
    int n = 0;
    // Visits all children of the signature, so an Object standing behind some other element is
    // counted too, whereas OwnQualifyingProperties stops at such an element.
    for (xmlNode* object = signature->children; object != nullptr; object = object->next) {
        if (object->type != XML_ELEMENT_NODE ||
            !xmlSecCheckNodeName(object, xmlSecNodeObject, xmlSecDSigNs)) {
            continue;
        }
        for (xmlNode* qp = object->children; qp != nullptr; qp = qp->next) {
            if (IsXades(qp, "QualifyingProperties") && Attribute(qp, "Target") == "#" + id) {
                ++n;
            }
        }
    }
    return n;
}

bool QualifyingPropertiesAreAmbiguous(xmlNode* signature) {
    // Must come before the look-up below: OwnQualifyingProperties returns null for several matches
    // as well as for none, and null is answered with false here.
    if (CountTargetingQualifyingProperties(signature) > 1) {
        return true;
    }
    xmlNode* qp = OwnQualifyingProperties(signature);
    if (qp == nullptr) {
        return false;
    }
    // Each pair is a container and the element that may occur once inside it.
    const char* const kPairs[][2] = {{"SignedProperties", "SignedSignatureProperties"},
                                     {"UnsignedProperties", "UnsignedSignatureProperties"}};
    for (const auto& pair : kPairs) {
        if (CountXadesChildren(qp, pair[0]) > 1) {
            return true;
        }
        // The container may be absent, which is no ambiguity; the null test also protects the
        // count, which dereferences its parent.
        xmlNode* props = FirstXadesChild(qp, pair[0]);
        if (props != nullptr && CountXadesChildren(props, pair[1]) > 1) {
            return true;
        }
    }
    return false;
}

xmlNode* GetSignedPropertiesElement(xmlNode* signature) {
    xmlNode* qp = OwnQualifyingProperties(signature);
    if (qp == nullptr) {
        return nullptr;
    }
    // Zero and two or more are refused alike, with the same trace text. The content of
    // SignedProperties is not examined here, unlike in GetSignatureProperties.
    if (CountXadesChildren(qp, "SignedProperties") != 1) {
        XTRACE("Warning: GetSignedSignatureProperties(), node \"%s\" not found.\n",
               "SignedProperties");
        return nullptr;
    }
    return FirstXadesChild(qp, "SignedProperties");
}

xmlNode* GetSignatureProperties(xmlNode* signature, bool signedProperties) {
    const char* outer = signedProperties ? "SignedProperties" : "UnsignedProperties";
    const char* inner =
        signedProperties ? "SignedSignatureProperties" : "UnsignedSignatureProperties";
    xmlNode* qp = OwnQualifyingProperties(signature);
    if (qp == nullptr) {
        return nullptr;
    }
    // Counting before fetching is what keeps a second container from being silently ignored:
    // FirstXadesChild alone would return the first of two.
    if (CountXadesChildren(qp, outer) != 1) {
        XTRACE("Warning: GetSignedSignatureProperties(), node \"%s\" not found.\n", outer);
        return nullptr;
    }
    xmlNode* props = FirstXadesChild(qp, outer);
    // props cannot be null here, because the count above was exactly one.
    if (CountXadesChildren(props, inner) != 1) {
        XTRACE("Warning: GetSignedSignatureProperties(), node \"%s\" not found.\n", inner);
        return nullptr;
    }
    return FirstXadesChild(props, inner);
}

xmlNode* GetSignedSignatureProperties(xmlNode* signature) {
    return GetSignatureProperties(signature, true);
}

xmlNode* GetUnsignedSignatureProperties(xmlNode* signature) {
    return GetSignatureProperties(signature, false);
}

xmlNode* GetSignedAttributesSigningTime(xmlNode* signedSignatureProperties) {
    XTRACE("GetSignedAttributesSigningTime() extracting singing-time...\n");
    // A null argument ends in the same warning and null result as a missing SigningTime.
    xmlNode* n = FirstXadesChild(signedSignatureProperties, "SigningTime");
    if (n == nullptr) {
        XTRACE("Warning: GetSignedAttributesSigningTime() signingTime node not found.\n");
    }
    return n;
}

xmlNode* GetSignedAttributesSigningCertificateV2(xmlNode* signature) {
    XTRACE(
        "GetSignedAttributesSigningCertificateV2() extracting singing-certificate or "
        "singing-certificateV2...\n");
    xmlNode* ssp = GetSignatureProperties(signature, true);
    if (ssp == nullptr) {
        XTRACE(
            "Error: GetSignedAttributesSigningCertificateV2() Incorrect \"SignedProperties\" "
            "param.\n");
        return nullptr;
    }
    // The V2 element is preferred when both are present. It is accepted in either namespace, the
    // older SigningCertificate in 1.3.2 alone.
    xmlNode* n = FindXadesChildOfEitherNs(ssp, "SigningCertificateV2");
    if (n == nullptr) {
        n = FirstXadesChild(ssp, "SigningCertificate");
    }
    if (n == nullptr) {
        XTRACE(
            "Warning: GetSignedAttributesSigningCertificateV2() SigningCertificate and "
            "SigningCertificateV2 node not found.\n");
    }
    return n;
}

// Generates one list look-up per property. Results are appended and out is never cleared, so a
// caller reusing a list keeps its old entries; null properties leave the list untouched. The
// function name is pasted into the trace text.
#define XADES_LIST_LOOKUP(fn, append, first, second)                                              \
    void fn(xmlNode* properties, std::list<xmlNode*>& out) {                                      \
        if (properties == nullptr) {                                                              \
            XTRACE("Warning: " #fn "() Incorrect \"UnsignedSignatureProperties\" node param.\n"); \
            return;                                                                               \
        }                                                                                         \
        append(properties, first, second, out);                                                   \
    }

// Time-stamps may repeat and are collected with AppendRun; references and values are taken as one
// element with AppendOne. A nullptr as the last argument means that there is no V2 name to fall
// back to.
XADES_LIST_LOOKUP(GetUnsignedAttributesSignatureTimestamps, AppendRun, "SignatureTimeStamp",
                  nullptr)
XADES_LIST_LOOKUP(GetUnsignedAttributesSigAndRefsTimestamps, AppendRun, "SigAndRefsTimeStamp",
                  "SigAndRefsTimeStampV2")
XADES_LIST_LOOKUP(GetUnsignedAttributesArchiveTimeStamps, AppendRun, "ArchiveTimeStamp",
                  "ArchiveTimeStampV2")
XADES_LIST_LOOKUP(GetUnsignedAttributesCertRefs, AppendOne, "CompleteCertificateRefs",
                  "CompleteCertificateRefsV2")
XADES_LIST_LOOKUP(GetUnsignedAttributesRevRefs, AppendOne, "CompleteRevocationRefs",
                  "CompleteRevocationRefsV2")
XADES_LIST_LOOKUP(GetUnsignedAttributesCertValues, AppendOne, "CertificateValues", nullptr)
XADES_LIST_LOOKUP(GetUnsignedAttributesRevValues, AppendOne, "RevocationValues", nullptr)

unsigned EvaluateSignatureType(xmlNode* signature) {
    XTRACE("EvaluateSignatureType() evaluating signature type...\n");
    // A null here also covers duplicated signed properties, so an ambiguous signature is reported
    // as XMLDSIG rather than as some XAdES form.
    xmlNode* ssp = GetSignatureProperties(signature, true);
    if (ssp == nullptr) {
        XTRACE(
            "EvaluateSignatureType() node \"SignedProperties\" not found. Actual type: XMLDSIG.\n");
        return XADES_FORM_XMLDSIG;
    }
    // SigningTime is optional: signed properties naming the signer make the signature XAdES
    // without it, so that the certificate they name is checked.
    if (GetSignedAttributesSigningCertificateV2(signature) == nullptr) {
        XTRACE(
            "EvaluateSignatureType() node \"SigningCertificateV2\" and \"SigningCertificate\" "
            "not found. Actual type: XMLDSIG.\n");
        return XADES_FORM_XMLDSIG;
    }
    // From here on the signature is at least BES; missing or duplicated unsigned properties leave
    // it at that.
    xmlNode* usp = GetSignatureProperties(signature, false);
    if (usp == nullptr) {
        XTRACE(
            "EvaluateSignatureType() node \"UnsignedProperties\" not found. Actual type: "
            "XADES_BES.\n");
        return XADES_FORM_BES;
    }
    std::list<xmlNode*> sts, sarts, ats, crefs, rrefs, cvals, rvals;
    GetUnsignedAttributesSignatureTimestamps(usp, sts);
    GetUnsignedAttributesSigAndRefsTimestamps(usp, sarts);
    GetUnsignedAttributesArchiveTimeStamps(usp, ats);
    GetUnsignedAttributesCertRefs(usp, crefs);
    GetUnsignedAttributesRevRefs(usp, rrefs);
    GetUnsignedAttributesCertValues(usp, cvals);
    GetUnsignedAttributesRevValues(usp, rvals);
    // All six kinds have to be present. A signature with time-stamps and certificate references
    // but no revocation references, for example, is still reported as T.
    bool longForm = !sts.empty() && !sarts.empty() && !crefs.empty() && !rrefs.empty() &&
                    !cvals.empty() && !rvals.empty();
    // An archive time-stamp raises the form only on top of the complete long form; next to a
    // signature time-stamp alone it changes nothing and the result is T.
    if (longForm && !ats.empty()) {
        XTRACE("EvaluateSignatureType() actual type: XADES_A.\n");
        return XADES_FORM_A;
    }
    if (longForm) {
        XTRACE("EvaluateSignatureType() actual type: XADES_X_LONG_TYPE_1.\n");
        return XADES_FORM_X_LONG_TYPE_1;
    }
    // Reached when the long form is incomplete, so the signature time-stamp alone decides between
    // T and BES.
    if (!sts.empty()) {
        XTRACE("EvaluateSignatureType() actual type: XADES_T.\n");
        return XADES_FORM_T;
    }
    XTRACE("EvaluateSignatureType() actual type: XADES_BES.\n");
    return XADES_FORM_BES;
}
