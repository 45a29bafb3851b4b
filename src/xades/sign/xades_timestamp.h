// The time-stamps of the unsigned qualifying properties: the RFC 3161 token over the exclusive
// canonical form of the covered elements, its authority's chain validated at the token's time with
// the evidence collected, and the token written with that evidence in its own unsigned attributes.
#pragma once

#include <libxml/tree.h>

#include <list>

#include "asn1rt/asn1rt.h"
#include "cades_para.h"
#include "trovane_cades.h"
#include "tsp/client.h"
#include "xades/private.h"

class CXMLDocPtrEx;
class CInitialEvidence;
namespace ATL2 {
class CCertStore;
}
namespace Trovane {
namespace PKI {
namespace OCSP {
namespace Client {
class CResponse;
}
}  // namespace OCSP
}  // namespace PKI
}  // namespace Trovane

// Adds SignatureTimeStamp to unsignedSignPropNode: CanonicalizationMethod (exclusive
// canonicalisation), then EncapsulatedTimeStamp with the token requested over the covered nodes,
// the authority's chain validated at its time into evidence (whose store and response list the
// validation also reads), and that evidence put into the token. stamp receives the token as the
// service returned it. S_OK; every failure raises.
HRESULT MakeXAdES_T(xmlNodePtr sgNode, xmlNodePtr unsignedSignPropNode, CXMLDocPtrEx& doc,
                    std::list<xmlNodePtr>& coveredNodes, const char* szHashAlgorithm,
                    const _CADES_SERVICE_CONNECTION_PARA* pTspConnectionPara,
                    const _CADES_PROXY_PARA* pTspProxyPara, HCERTSTORE hAdditionalStore,
                    _CADES_PROXY_PARA* pOcspProxyPara, CInitialEvidence* evidence,
                    ATL2::CCertStore& evidenceStore,
                    std::list<Trovane::PKI::OCSP::Client::CResponse>& ocspResponses,
                    Trovane::PKI::TSP::Client::CStamp& stamp, int bCertReq, bool bValidationFlag,
                    DWORD dwEvidenceFlags);

// The exclusive canonical forms of the nodes, concatenated in list order; raises E_INVALIDARG
// after failureLine when one cannot be canonicalised.
Trovane::CBlob CanonicalizeCoveredNodes(std::list<xmlNodePtr>& nodes, xmlDocPtr doc,
                                        const char* failureLine);

// Adds SigAndRefsTimeStampV2 (CanonicalizationMethod, EncapsulatedTimeStamp) as the last child of
// unsignedSignPropNode: a token over the covered nodes, always with the authority's certificate
// asked for, the authority's chain validated at its time as for SignatureTimeStamp, with the
// evidence that answers for it put into the token: what evidenceStore and responses hold (the
// signer's chain's) where issued late enough, else what is fetched into them. Failures raise.
void MakeXAdES_X_Long_Type_1(xmlNodePtr sgNode, xmlNodePtr unsignedSignPropNode, CXMLDocPtrEx& doc,
                             std::list<xmlNodePtr>& coveredNodes, const char* szHashAlgorithm,
                             const _CADES_SERVICE_CONNECTION_PARA* pTspConnectionPara,
                             const _CADES_PROXY_PARA* pTspProxyPara, HCERTSTORE hAdditionalStore,
                             _CADES_PROXY_PARA* pOcspProxyPara, bool bValidationFlag,
                             DWORD dwEvidenceFlags, ATL2::CCertStore& evidenceStore,
                             std::list<Trovane::PKI::OCSP::Client::CResponse>& responses);

// A time-stamp over data from the service (several addresses joined by "::::" tried in turn).
Trovane::PKI::TSP::Client::CStamp RequestStamp(
    const Trovane::CBlob& data, const char* szHashAlgorithm,
    const _CADES_SERVICE_CONNECTION_PARA* pTspConnectionPara,
    const _CADES_PROXY_PARA* pTspProxyPara, bool certReq, bool requestFlag);
