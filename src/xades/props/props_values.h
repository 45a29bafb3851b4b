// The certificates one XAdES signature carries (KeyInfo, its time-stamp tokens' certificate values,
// its CertificateValues), the store a time-stamping authority's chain is built in, and the token
// of a time-stamp property: what signing reads back of the signature it makes and verification
// reads of the signature it checks.
#pragma once

#include <libxml/tree.h>

#include <vector>

#include "asn1/cert_id.h"
#include "asn1rt/asn1rt.h"
#include "capi/cert.h"
#include "common/atl2.h"
#include "tsp/client.h"
#include "util/blob.h"
#include "validation/evidence/cades_refs.h"
#include "win32/winerror.h"
#include "xades/private.h"

class CXMLDocPtrEx;
class CXMLSignatureNodePtrEx;

// The signer's certificate from the first element of the signature's own KeyInfo that carries one
// (X509Data, its end-entity certificate when it holds a chain, or a WS-Security token reference).
// 0x800705BA when there is none.
HRESULT GetSigningCertFromKeyInfo(CXMLDocPtrEx& document, CXMLSignatureNodePtrEx& signature,
                                  ATL2::CCertContext& certificate);

// The certificate of the signature's CertificateValues that reference names (an issuer read from
// X509IssuerName text in either RDN order), walked as XadesWalk::kFirstFound: how the signer is
// found when KeyInfo carries no certificate. False when none is named. Raises nothing.
bool GetSignerFromCertificateValues(xmlNode* signature,
                                    const Trovane::ASN1::COtherCertID& reference,
                                    ATL2::CCertContext& certificate);

// A new blob array (released with XadesFreeBlobArray) of DER certificates: the KeyInfo
// certificate, the certificate values of each SignatureTimeStamp token, the CertificateValues.
// S_OK with *certificates set; a failure code with *certificates untouched. Raises nothing.
HRESULT GetCertificateValuesFromOneSignatureImpl(xmlNode* signature, CXMLDocPtrEx& document,
                                                 PCRYPT_SEQUENCE_OF_ANY* certificates);

// A collection of the given stores (either may be null) and, with a document, a memory store of
// the signature's certificates. Raises on failure.
ATL2::CCertStore BuildStampChainStore(CXMLDocPtrEx* document, xmlNode* signature, void* extraStore,
                                      void* tokenCertificates);

// Takes the first reference of certRefs that names the end certificate (same hash form and value,
// the algorithm's parameters not compared; issuer and serial both absent or equal) out of it.
// The revocation references are not touched: the writers store them as the engine collected
// them, the end certificate's entry included. Not found: trace line, E_UNEXPECTED raised, certRefs
// unchanged.
void RemoveEndCertificateFromRefs(const Trovane::ASN1::COtherCertID& endId,
                                  Trovane::PKI::CAdES::CCompleteCertificateRefs& certRefs);

// The token of a XAdES time-stamp property imported into stamp; false when the element has no
// EncapsulatedTimeStamp or its text is not Base64.
bool DecodeTimestamp(xmlNode* timeStampElement, Trovane::PKI::TSP::Client::CStamp& stamp);
// Appends the certificates of the certificate-values attribute of the token that a time-stamp
// property carries, and of the signature time-stamps nested in its unsigned attributes; false
// when the property holds no decodable token.
bool AppendTokenCertificateValues(xmlNode* timeStampElement, std::vector<Trovane::CBlob>& out);
