// The walk over the qualifying properties of one Signature element and the form they make.
#include "xades/props/props_walk.h"

#include <xmlsec/strings.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmltree.h>

#include <cstring>
#include <string>
#include <vector>

#include "xades/xml/xml_libs.h"

using namespace XadesNames;

namespace {

// The 1.3.2 namespace as the xmlChar pointer that libxml2 and xmlsec expect. Lookups through
// IsXades and FirstXadesChild see this namespace alone; names that may also stand in the 1.4.1 one
// go through the EitherNs functions.
const xmlChar* const kXadesNs = BAD_CAST kNs132;

// Tests the local name and the 1.3.2 namespace, whatever prefix the document uses. Null and
// non-element nodes give false, which lets loops such as the one in AppendRun use it as their end
// condition. The cast is there because xmlsec takes a non-const node.
bool IsXades(const xmlNode* node, const char* name) {
    return node != nullptr && node->type == XML_ELEMENT_NODE &&
           xmlSecCheckNodeName(const_cast<xmlNode*>(node), BAD_CAST name, kXadesNs);
}

// A null parent gives null, so a lookup can be applied directly to the result of another that may
// have found nothing.
xmlNode* FirstXadesChild(xmlNode* parent, const char* name) {
    return parent == nullptr ? nullptr : xmlSecFindChild(parent, BAD_CAST name, kXadesNs);
}

// The number of direct XAdES children of that name.
int CountXadesChildren(xmlNode* parent, const char* name) {
    // The parent must not be null. Children of the name are counted wherever they stand, also with
    // other elements between them.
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
    // xmlGetProp returns a newly allocated copy that belongs to the caller, so the text is moved
    // into the string before it is freed.
    xmlChar* v = xmlGetProp(node, BAD_CAST name);
    std::string s = v != nullptr ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return s;
}

// The Objects of the signature the walk looks into, one after another: from the first
// XML-Signature Object up to the first other element (kOwn), or every child element of local name
// Object (kFirstFound).
xmlNode* FirstObject(xmlNode* signature, XadesWalk walk) {
    // xmlsec's search tests name and namespace, while the other walk below compares the local name
    // only, so there an Object of any namespace counts.
    if (walk == XadesWalk::kOwn) {
        return xmlSecFindChild(signature, xmlSecNodeObject, xmlSecDSigNs);
    }
    xmlNode* c = signature->children;
    while (c != nullptr &&
           (c->type != XML_ELEMENT_NODE || !xmlStrEqual(c->name, xmlSecNodeObject))) {
        c = c->next;
    }
    return c;
}

xmlNode* NextObject(xmlNode* object, XadesWalk walk) {
    if (walk == XadesWalk::kOwn) {
        // Text and comments between Objects are skipped, but any other element ends this walk. For
        // the children Object, Object, KeyInfo, Object it visits the first two, while kFirstFound
        // steps over KeyInfo and visits all three.
        xmlNode* next = xmlSecGetNextElementNode(object->next);
        return next != nullptr && xmlSecCheckNodeName(next, xmlSecNodeObject, xmlSecDSigNs)
                   ? next
                   : nullptr;
    }
    xmlNode* c = object->next;
    while (c != nullptr &&
           (c->type != XML_ELEMENT_NODE || !xmlStrEqual(c->name, xmlSecNodeObject))) {
        c = c->next;
    }
    return c;
}

// Every QualifyingProperties in the walk's Objects that targets the signature, in document order.
// kOwn takes no target from an empty Id; kFirstFound needs the attribute only.
std::vector<xmlNode*> TargetingQualifyingProperties(xmlNode* signature, XadesWalk walk) {
    std::vector<xmlNode*> found;
    if (signature == nullptr) {
        return found;
    }
    xmlChar* id = xmlGetProp(signature, BAD_CAST "Id");
    if (id == nullptr) {
        return found;
    }
    // An Id of "sig1" gives the target "#sig1". A QualifyingProperties without a Target reads as
    // an empty string and can never match, because the target always begins with "#".
    const std::string target = std::string("#") + reinterpret_cast<const char*>(id);
    xmlFree(id);
    // A length of one means that the Id is present but empty and only the "#" is left.
    if (walk == XadesWalk::kOwn && target.size() == 1) {
        return found;
    }
    for (xmlNode* object = FirstObject(signature, walk); object != nullptr;
         object = NextObject(object, walk)) {
        // Only direct children of an Object are examined; a QualifyingProperties nested deeper
        // inside its content is not found.
        for (xmlNode* qp = object->children; qp != nullptr; qp = qp->next) {
            if (IsXades(qp, kQualifyingProperties) && Attribute(qp, kTarget) == target) {
                found.push_back(qp);
            }
        }
    }
    return found;
}

// The child container of that name: the only one (kOwn; null when there are several) or the first.
xmlNode* Container(xmlNode* parent, const char* name, XadesWalk walk) {
    if (parent == nullptr) {
        return nullptr;
    }
    // Under kOwn several containers of the name are treated like none, since choosing one would be
    // arbitrary. A caller that must tell the two cases apart uses
    // QualifyingPropertiesAreAmbiguous. The trace text names GetSignedSignatureProperties
    // whichever container was looked for.
    if (walk == XadesWalk::kOwn && CountXadesChildren(parent, name) != 1) {
        XTRACE("Warning: GetSignedSignatureProperties(), node \"%s\" not found.\n", name);
        return nullptr;
    }
    return FirstXadesChild(parent, name);
}

// The first property of the first name (1.3.2), else of the second (a V2 name, either namespace).
void AppendOne(xmlNode* properties, const char* first, const char* second,
               std::list<xmlNode*>& out) {
    // The first name wins wherever it stands: with the V2 element before the older one in the
    // document, the older one is still returned. At most one node is appended, so callers may take
    // front() of a list that was empty before.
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
    // The two names are never mixed. As soon as one property of the first name exists, those of
    // the second are left out altogether.
    xmlNode* n = FirstXadesChild(properties, first);
    if (n != nullptr) {
        // The run ends at the first element of another name, while text and comments are stepped
        // over. For SignatureTimeStamp, SignatureTimeStamp, CertificateValues, SignatureTimeStamp
        // only the first two are appended.
        for (; IsXades(n, first); n = xmlSecGetNextElementNode(n->next)) {
            out.push_back(n);
        }
        return;
    }
    if (second == nullptr) {
        return;
    }
    // Each step tests both namespaces, so a run may hold 1.3.2 and 1.4.1 elements of the same name
    // side by side.
    for (n = FindXadesChildOfEitherNs(properties, second); IsXadesElementOfEitherNs(n, second);
         n = xmlSecGetNextElementNode(n->next)) {
        out.push_back(n);
    }
}

}  // namespace

// An element without a namespace is refused before its href is read. Null gives false, which ends
// the run in AppendRun.
bool IsXadesElementOfEitherNs(const xmlNode* node, const char* name) {
    if (node == nullptr || node->type != XML_ELEMENT_NODE || node->ns == nullptr ||
        !xmlStrEqual(node->name, BAD_CAST name)) {
        return false;
    }
    return xmlStrEqual(node->ns->href, kXadesNs) || xmlStrEqual(node->ns->href, BAD_CAST kNs141);
}

// Returns the first match in document order; neither namespace is preferred over the other.
xmlNode* FindXadesChildOfEitherNs(xmlNode* parent, const char* name) {
    for (xmlNode* c = parent != nullptr ? parent->children : nullptr; c != nullptr; c = c->next) {
        if (IsXadesElementOfEitherNs(c, name)) {
            return c;
        }
    }
    return nullptr;
}

// Null has two meanings under kOwn: nothing targets the signature, or more than one set does.
// kFirstFound takes the first of several instead.
xmlNode* GetQualifyingProperties(xmlNode* signature, XadesWalk walk) {
    std::vector<xmlNode*> targeting = TargetingQualifyingProperties(signature, walk);
    if (targeting.empty()) {
        XTRACE(
            "Warning: GetSignedSignatureProperties(), node \"QualifyingProperties\" not "
            "found.\n");
        return nullptr;
    }
    if (walk == XadesWalk::kOwn && targeting.size() > 1) {
        // Two property sets claim the signature: neither is taken as its own.
        XTRACE(
            "Error: GetSignedSignatureProperties(), more than one \"QualifyingProperties\" "
            "target the signature.\n");
        return nullptr;
    }
    return targeting.front();
}

// Tells apart the two cases that GetQualifyingProperties reports alike as null: 0 means none and 2
// or more means rival sets.
int CountTargetingQualifyingProperties(xmlNode* signature) {
    return static_cast<int>(TargetingQualifyingProperties(signature, XadesWalk::kOwn).size());
}

// The strict lookups return null for a repeated container just as for an absent one, so a
// signature with doubled properties would look like one with fewer. This check reports the
// doubling itself, at each of the three levels: QualifyingProperties, the signed or unsigned
// container, and the signature properties inside it.
bool QualifyingPropertiesAreAmbiguous(xmlNode* signature) {
    if (CountTargetingQualifyingProperties(signature) > 1) {
        return true;
    }
    // Rival sets were ruled out above, so null here can only mean that there are no qualifying
    // properties, which is not ambiguous.
    xmlNode* qp = GetQualifyingProperties(signature, XadesWalk::kOwn);
    if (qp == nullptr) {
        return false;
    }
    // Each pair is an outer container and the inner one expected within it. Both are checked,
    // since a doubled unsigned side matters as much as a doubled signed one.
    const char* const kPairs[][2] = {{kSignedProperties, kSignedSignatureProperties},
                                     {kUnsignedProperties, kUnsignedSignatureProperties}};
    for (const auto& pair : kPairs) {
        if (CountXadesChildren(qp, pair[0]) > 1) {
            return true;
        }
        // The count above was at most one, so the first child of this name is also the only one.
        xmlNode* props = FirstXadesChild(qp, pair[0]);
        if (props != nullptr && CountXadesChildren(props, pair[1]) > 1) {
            return true;
        }
    }
    return false;
}

xmlNode* GetSignedPropertiesElement(xmlNode* signature) {
    return Container(GetQualifyingProperties(signature, XadesWalk::kOwn), kSignedProperties,
                     XadesWalk::kOwn);
}

// Resolved from the inside out: the QualifyingProperties, then the outer container, then the inner
// one. The same walk applies at each level, and a null from any step passes through the remaining
// ones to the caller.
xmlNode* GetSignatureProperties(xmlNode* signature, bool signedProperties, XadesWalk walk) {
    const char* outer = signedProperties ? kSignedProperties : kUnsignedProperties;
    const char* inner =
        signedProperties ? kSignedSignatureProperties : kUnsignedSignatureProperties;
    return Container(Container(GetQualifyingProperties(signature, walk), outer, walk), inner, walk);
}

xmlNode* GetSignedSignatureProperties(xmlNode* signature) {
    return GetSignatureProperties(signature, true);
}

xmlNode* GetUnsignedSignatureProperties(xmlNode* signature) {
    return GetSignatureProperties(signature, false);
}

// Takes the property container, not the Signature. A null container and a missing SigningTime give
// the same null result with the same trace line.
xmlNode* GetSignedAttributesSigningTime(xmlNode* signedSignatureProperties) {
    XTRACE("GetSignedAttributesSigningTime() extracting singing-time...\n");
    xmlNode* n = FirstXadesChild(signedSignatureProperties, kSigningTime);
    if (n == nullptr) {
        XTRACE("Warning: GetSignedAttributesSigningTime() signingTime node not found.\n");
    }
    return n;
}

// Takes the Signature element and finds the container itself, unlike the SigningTime lookup. When
// both properties are present the V2 one is returned, whatever their order.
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
    xmlNode* n = FindXadesChildOfEitherNs(ssp, kSigningCertificateV2);
    if (n == nullptr) {
        n = FirstXadesChild(ssp, kSigningCertificate);
    }
    if (n == nullptr) {
        XTRACE(
            "Warning: GetSignedAttributesSigningCertificateV2() SigningCertificate and "
            "SigningCertificateV2 node not found.\n");
    }
    return n;
}

// Generates the list lookups, which share a null check and a trace line carrying the function's
// own name. Results are added to out, which is not cleared, so a caller needs a fresh list to
// judge one lookup by whether it is empty. A null container leaves out unchanged.
#define XADES_LIST_LOOKUP(fn, append, first, second)                                              \
    void fn(xmlNode* properties, std::list<xmlNode*>& out) {                                      \
        if (properties == nullptr) {                                                              \
            XTRACE("Warning: " #fn "() Incorrect \"UnsignedSignatureProperties\" node param.\n"); \
            return;                                                                               \
        }                                                                                         \
        append(properties, first, second, out);                                                   \
    }

// Time-stamps use AppendRun because a signature may carry several of a kind, whereas references
// and values use AppendOne and give at most one container. Where a second name is passed it is
// only a fallback: a signature with both ArchiveTimeStamp and ArchiveTimeStampV2 yields the former
// alone.
XADES_LIST_LOOKUP(GetUnsignedAttributesSignatureTimestamps, AppendRun, kSignatureTimeStamp, nullptr)
XADES_LIST_LOOKUP(GetUnsignedAttributesSigAndRefsTimestamps, AppendRun, kSigAndRefsTimeStamp,
                  kSigAndRefsTimeStampV2)
XADES_LIST_LOOKUP(GetUnsignedAttributesArchiveTimeStamps, AppendRun, kArchiveTimeStamp,
                  kArchiveTimeStampV2)
XADES_LIST_LOOKUP(GetUnsignedAttributesCertRefs, AppendOne, kCompleteCertificateRefs,
                  kCompleteCertificateRefsV2)
XADES_LIST_LOOKUP(GetUnsignedAttributesRevRefs, AppendOne, kCompleteRevocationRefs,
                  kCompleteRevocationRefsV2)
XADES_LIST_LOOKUP(GetUnsignedAttributesCertValues, AppendOne, kCertificateValues, nullptr)
XADES_LIST_LOOKUP(GetUnsignedAttributesRevValues, AppendOne, kRevocationValues, nullptr)

void GetCertificateValueElements(xmlNode* certificateValues, XadesWalk walk,
                                 std::list<xmlNode*>& out) {
    if (walk == XadesWalk::kOwn) {
        for (xmlNode* n = FindXadesChildOfEitherNs(certificateValues, kEncapsulatedX509Certificate);
             n != nullptr; n = xmlSecGetNextElementNode(n->next)) {
            out.push_back(n);
        }
        return;
    }
    // This walk reads the 1.3.2 namespace only and takes one unbroken run of certificates: text
    // and comments are passed over, and the first element of another kind ends it.
    for (xmlNode* n = FirstXadesChild(certificateValues, kEncapsulatedX509Certificate);
         n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) {
            continue;
        }
        if (!IsXades(n, kEncapsulatedX509Certificate)) {
            break;
        }
        out.push_back(n);
    }
}

// Derives the form purely from which properties are present; no digest, time-stamp or certificate
// is verified here. The tests go from the signed properties upwards, and the first requirement
// that is not met settles the result.
unsigned EvaluateSignatureType(xmlNode* signature) {
    XTRACE("EvaluateSignatureType() evaluating signature type...\n");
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
    xmlNode* usp = GetSignatureProperties(signature, false);
    if (usp == nullptr) {
        XTRACE(
            "EvaluateSignatureType() node \"UnsignedProperties\" not found. Actual type: "
            "XADES_BES.\n");
        return XADES_FORM_BES;
    }
    // Only whether each list is empty matters below, so several time-stamps count the same as one.
    std::list<xmlNode*> sts, sarts, ats, crefs, rrefs, cvals, rvals;
    GetUnsignedAttributesSignatureTimestamps(usp, sts);
    GetUnsignedAttributesSigAndRefsTimestamps(usp, sarts);
    GetUnsignedAttributesArchiveTimeStamps(usp, ats);
    GetUnsignedAttributesCertRefs(usp, crefs);
    GetUnsignedAttributesRevRefs(usp, rrefs);
    GetUnsignedAttributesCertValues(usp, cvals);
    GetUnsignedAttributesRevValues(usp, rvals);
    // The long form needs all six kinds together. A signature time-stamp with references but no
    // RevocationValues is therefore reported as T.
    bool longForm = !sts.empty() && !sarts.empty() && !crefs.empty() && !rrefs.empty() &&
                    !cvals.empty() && !rvals.empty();
    // An archive time-stamp raises the form only on top of a complete long form. With
    // SignatureTimeStamp and ArchiveTimeStamp alone the result is still T.
    if (longForm && !ats.empty()) {
        XTRACE("EvaluateSignatureType() actual type: XADES_A.\n");
        return XADES_FORM_A;
    }
    if (longForm) {
        XTRACE("EvaluateSignatureType() actual type: XADES_X_LONG_TYPE_1.\n");
        return XADES_FORM_X_LONG_TYPE_1;
    }
    // Without a signature time-stamp the result falls back to BES, even when references, values or
    // other time-stamps are present.
    if (!sts.empty()) {
        XTRACE("EvaluateSignatureType() actual type: XADES_T.\n");
        return XADES_FORM_T;
    }
    XTRACE("EvaluateSignatureType() actual type: XADES_BES.\n");
    return XADES_FORM_BES;
}
