// The one walk over the XAdES qualifying properties of a Signature element, for signing (reading
// the signature's own properties back), verification and the signer's look-up among the values:
// where the signed and unsigned signature properties are, the property elements below them, and
// the XAdES form the properties present make. Pointers are borrowed from the caller's document.
#pragma once

#include <libxml/tree.h>

#include <list>

#include "xades/private.h"
#include "xades/props/props_names.h"

// How a walk takes the signature's qualifying properties.
enum class XadesWalk {
    // The signature's own, as verification reads them: the QualifyingProperties in the run of
    // XML-Signature Objects that starts at the first one, Target "#" + a non-empty Id. A container
    // the signature may have only once (QualifyingProperties targeting it, SignedProperties or
    // UnsignedProperties in them, the signature properties in either) that it has twice makes it
    // have none: a second, forged set must not stand in for the signed one.
    kOwn,
    // The first of each, as the signer's certificate is looked for among the values before the
    // signature value is checked: QualifyingProperties in any child element of local name Object,
    // the first that targets the signature, and the first container of each name below it. The
    // verification's verdict on such sets depends on this walk (the value check and the property
    // check then report them), so it stays apart from kOwn.
    kFirstFound,
};

// XAdES forms as the readers report them (the values grow with the richness of the form).
enum : unsigned {
    XADES_FORM_XMLDSIG = 0x000,
    XADES_FORM_BES = 0x020,
    XADES_FORM_T = 0x050,
    XADES_FORM_X_LONG_TYPE_1 = 0x5D0,
    XADES_FORM_A = 0x7D0,
};

// Whether node is the XAdES element of that local name in the 1.3.2 or the 1.4.1 namespace: how
// the V2 properties, the 1.4.1 ones and what they hold are read.
bool IsXadesElementOfEitherNs(const xmlNode* node, const char* name);
// The first element child of parent that IsXadesElementOfEitherNs of that name, or null.
xmlNode* FindXadesChildOfEitherNs(xmlNode* parent, const char* name);

// The QualifyingProperties of the signature as the walk takes them, or null.
xmlNode* GetQualifyingProperties(xmlNode* signature, XadesWalk walk);
// SignedSignatureProperties (signedProperties true) or UnsignedSignatureProperties of the
// signature's QualifyingProperties as the walk takes them, or null.
xmlNode* GetSignatureProperties(xmlNode* signature, bool signedProperties,
                                XadesWalk walk = XadesWalk::kOwn);
xmlNode* GetSignedSignatureProperties(xmlNode* signature);
xmlNode* GetUnsignedSignatureProperties(xmlNode* signature);
// How many QualifyingProperties in the run of the signature's Objects name it as their target.
int CountTargetingQualifyingProperties(xmlNode* signature);
// True when the signature has more than one of what it may have only once: QualifyingProperties
// targeting it, SignedProperties or UnsignedProperties in them, or signature properties in either.
bool QualifyingPropertiesAreAmbiguous(xmlNode* signature);
// The SignedProperties element the signature's own properties hang from, or null.
xmlNode* GetSignedPropertiesElement(xmlNode* signature);

xmlNode* GetSignedAttributesSigningTime(xmlNode* signedSignatureProperties);
xmlNode* GetSignedAttributesSigningCertificateV2(xmlNode* signature);

void GetUnsignedAttributesSignatureTimestamps(xmlNode* properties, std::list<xmlNode*>& out);
void GetUnsignedAttributesSigAndRefsTimestamps(xmlNode* properties, std::list<xmlNode*>& out);
void GetUnsignedAttributesArchiveTimeStamps(xmlNode* properties, std::list<xmlNode*>& out);
void GetUnsignedAttributesCertRefs(xmlNode* properties, std::list<xmlNode*>& out);
void GetUnsignedAttributesRevRefs(xmlNode* properties, std::list<xmlNode*>& out);
void GetUnsignedAttributesCertValues(xmlNode* properties, std::list<xmlNode*>& out);
void GetUnsignedAttributesRevValues(xmlNode* properties, std::list<xmlNode*>& out);
// The certificates of a CertificateValues property. kOwn: from the first
// EncapsulatedX509Certificate (either namespace) every element that follows it; kFirstFound: the
// run of 1.3.2 EncapsulatedX509Certificate elements that starts at the first one.
void GetCertificateValueElements(xmlNode* certificateValues, XadesWalk walk,
                                 std::list<xmlNode*>& out);

unsigned EvaluateSignatureType(xmlNode* signature);
