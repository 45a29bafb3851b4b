// The writers of the XAdES 1.3.2 qualifying properties of a signature being made: the signed
// properties (SigningTime, SigningCertificateV2 and the Reference that covers them) before the
// signature value is computed, and the unsigned ones of XAdES-T and XAdES-X Long Type 1 after.
#pragma once

#include <libxml/tree.h>

#include <list>

#include "atl/atlstr.h"
#include "trovane_common.h"
#include "xades/private.h"
#include "xades/sign/xades_para.h"

class CXMLDocPtrEx;
class CInitialEvidence;
namespace Trovane {
namespace PKI {
namespace TSP {
namespace Client {
class CStamp;
}
}  // namespace TSP
}  // namespace PKI
}  // namespace Trovane

// Adds the Object with QualifyingProperties (Target "#" + the Signature's Id), SignedProperties
// with a fresh Id, SigningTime and SigningCertificateV2, and the Reference to the SignedProperties
// as the last of SignedInfo. The QualifyingProperties element goes to qualifyingProperties as soon
// as it exists. 0, or E_INVALIDARG after a trace line; service failures raise.
HRESULT AddSignedAttributes(xmlNodePtr signature, _XADES_SIGN_PARA_INT& para,
                            xmlNodePtr& qualifyingProperties);

// For XAdES-T and XAdES-X Long Type 1: UnsignedProperties with the signature time-stamp, and for
// the latter the validation references and values and the time-stamp over them. Nothing for the
// other types. S_OK or a failure code; service failures raise.
HRESULT AddUnsignedAttributes(CXMLDocPtrEx& doc, xmlNodePtr signature, _XADES_SIGN_PARA_INT* para,
                              xmlNodePtr qualifyingProperties);

// Appends a child element of name to parent in the parent's namespace (the XML Security Library's
// line-break layout), E_INVALIDARG with trace line on failure.
xmlNodePtr XadesAddChild(xmlNodePtr parent, const char* name, const char* failureLine);
// Puts the element into the XML-Signature namespace under the prefix "ds" declared on itself.
bool XadesSetDsNamespace(xmlNodePtr element);
// Replaces the element's content with text, escaped (markup characters stay text).
void XadesSetText(xmlNodePtr element, const ATL::CStringA& text);
