// The internal records of one XadesSign call: what the form functions, the template builders, the
// signature context and the qualifying-property writers read. Both live on XadesSign's stack and
// die with the call; dwSize is always the record's full size, so every member counts as present.
#pragma once

#include <xmlsec/transforms.h>
#include <xmlsec/xmlsec.h>

#include <list>

#include "asn1rt/asn1rt.h"
#include "atl/atlstr.h"
#include "common/atl2.h"
#include "trovane_xades.h"
#include "xades/private.h"

namespace Trovane {
namespace ASN1 {
class COtherCertID;
}
namespace PKI {
namespace OCSP {
namespace Client {
class CResponse;
}
}  // namespace OCSP
}  // namespace PKI
}  // namespace Trovane
class CInitialEvidence;

// Everything the time-stamp and evidence steps need.
struct _XADES_SIGN_SERVICE_PARA_INT {
    DWORD dwSize = sizeof(_XADES_SIGN_SERVICE_PARA_INT);
    // Responses known to the evidence collectors of this signing; empty at the start.
    std::list<Trovane::PKI::OCSP::Client::CResponse>* pOcspResponses = nullptr;
    // In-memory store shared by the evidence collectors of this signing.
    ATL2::CCertStore* pEvidenceStore = nullptr;
    // The evidence sink over digestOid, the store and the response list.
    CInitialEvidence* pEvidence = nullptr;
    ATL::CStringA digestOid;
    // The call's own short copy (dwSize up to pAuthPara) of the caller's service address and
    // authentication.
    PCADES_SERVICE_CONNECTION_PARA pTspServicePara = nullptr;
    // Proxy of time-stamp requests: the service record's own, else the caller's pProxyPara.
    PCADES_PROXY_PARA pTspProxyPara = nullptr;
    PCADES_PROXY_PARA pOcspProxyPara = nullptr;
    HCERTSTORE hAdditionalStore = nullptr;
    DWORD fRequestTsaCert = 1;  // 0 with XADES_FLAG_NO_TSA_CERT_REQUEST
    DWORD fExtraFlag4 = 0;      // XADES_FLAG_REQUEST_FLAG
    DWORD dwFlags = 0;          // the caller's whole flags word
};

struct _XADES_SIGN_PARA_INT {
    DWORD dwSize = sizeof(_XADES_SIGN_PARA_INT);
    DWORD dwXadesType = 0;          // effective XAdES type (XADES_DEFAULT already 0x5D0)
    DWORD dwSignatureForm = 0;      // 0 enveloped, 1 enveloping, 2 template
    DWORD dwSignatureTypeWord = 0;  // the caller's whole dwSignatureType
    ATL2::CCertContext* pSignerCert = nullptr;              // the call's duplicate
    Trovane::ASN1::COtherCertID* pSigningCertId = nullptr;  // hash under digestOid, issuer, serial
    ATL::CStringA digestMethod;
    ATL::CStringA signatureMethod;
    ATL::CStringA digestOid;
    ATL::CStringA signatureOid;
    xmlSecTransformId digestMethodId = nullptr;     // set by the template builders
    xmlSecTransformId signatureMethodId = nullptr;  // set by the template builders
    HCERTSTORE hAdditionalStore = nullptr;
    PCADES_SERVICE_CONNECTION_PARA pTspConnectionPara = nullptr;  // the caller's, unchanged
    PCADES_PROXY_PARA pProxyPara = nullptr;
    PXADES_EXTRA_PARA pExtraPara = nullptr;
    _XADES_SIGN_SERVICE_PARA_INT* pServicePara = nullptr;
    DWORD dwValidationFlags = 0;                // handed to the initial chain validation
    const wchar_t** rgwszOcspParams = nullptr;  // OCSP addresses of the initial chain validation
};
