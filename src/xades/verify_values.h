// The certificates one XAdES signature carries (KeyInfo, its time-stamp tokens' certificate values,
// its CertificateValues), and the store a time-stamping authority's chain is built in.
#pragma once

#include <libxml/tree.h>

#include "asn1rt/asn1rt.h"  // OpenSSL before the CryptoAPI names
#include "capi/cert.h"
#include "common/atl2.h"
#include "win32/winerror.h"

class CXMLDocPtrEx;

// A new blob array (released with XadesFreeBlobArray) of DER certificates: the KeyInfo
// certificate, the certificate values of each SignatureTimeStamp token, the CertificateValues.
// S_OK with *certificates set; a failure code with *certificates untouched. Raises nothing.
HRESULT GetCertificateValuesFromOneSignatureImpl(xmlNode* signature, CXMLDocPtrEx& document,
                                                 PCRYPT_SEQUENCE_OF_ANY* certificates);

// A collection of the given stores (either may be null) and, with a document, a memory store of
// the signature's certificates. Raises on failure.
ATL2::CCertStore BuildStampChainStore(CXMLDocPtrEx* document, xmlNode* signature, void* extraStore,
                                      void* tokenCertificates);
