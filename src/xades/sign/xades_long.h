// The reference and value properties of XAdES-X Long Type 1.
#pragma once

#include <libxml/tree.h>

#include "asn1/cert_id.h"
#include "xades/private.h"

class CInitialEvidence;

// Appends CompleteCertificateRefsV2, CompleteRevocationRefs, CertificateValues and
// RevocationValues (those with content) for the evidence collected, the signer's own certificate
// left out of the certificate references and values. Failures raise; a signer missing from the
// evidence raises E_UNEXPECTED before anything is written.
void MakeXAdES_X_Long(xmlNodePtr unsignedSignPropNode, CInitialEvidence& evidence,
                      Trovane::ASN1::COtherCertID& signerCertId);
