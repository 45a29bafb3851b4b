// The reading side of the XAdES qualifying properties of one Signature element: where the signed
// and unsigned signature properties are, the property elements below them, and the XAdES form the
// properties present make. Pointers are borrowed from the caller's document.
#pragma once

#include <libxml/tree.h>

#include <list>

#include "xades/private.h"

#define XADES_NS_132 "http://uri.etsi.org/01903/v1.3.2#"
// EN 319 132-1 writes what XAdES 1.4.1 added (the V2 properties among them) in this namespace;
// earlier writers, this library among them, in the 1.3.2 one.
#define XADES_NS_141 "http://uri.etsi.org/01903/v1.4.1#"
#define XADES_SIGNED_PROPERTIES_TYPE "http://uri.etsi.org/01903#SignedProperties"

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

// SignedSignatureProperties (signedProperties true) or UnsignedSignatureProperties of the
// signature's own QualifyingProperties, or null. The properties are the signature's only when
// exactly one QualifyingProperties of the signature targets it, holding exactly one
// SignedProperties: a second, forged set makes the signature have none.
xmlNode* GetSignatureProperties(xmlNode* signature, bool signedProperties);
xmlNode* GetSignedSignatureProperties(xmlNode* signature);
xmlNode* GetUnsignedSignatureProperties(xmlNode* signature);
// How many QualifyingProperties in the signature's Objects name it as their target.
int CountTargetingQualifyingProperties(xmlNode* signature);
// True when the signature has more than one of what it may have only once: QualifyingProperties
// targeting it, SignedProperties or UnsignedProperties in them, or signature properties in either.
bool QualifyingPropertiesAreAmbiguous(xmlNode* signature);
// The SignedProperties element the signature's properties hang from, or null.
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

unsigned EvaluateSignatureType(xmlNode* signature);
