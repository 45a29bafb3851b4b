// Time-stamps of the enhancement: a request set up from the caller's service and proxy
// parameters, sent to the "::::"-separated service addresses in turn, the authority's chain
// validated at the stamp time with the evidence collected, and the token stored as one unsigned
// attribute of the signer, with its authority's evidence in its own unsigned attributes when
// asked. Also the CAdES-C hash input and the re-enhancement of tokens a signer already carries.
#pragma once

#include <list>
#include <string>
#include <vector>

#include "cades/cades_frame.h"
#include "cades/cades_utils.h"
#include "cades/private.h"
#include "common/atl2.h"
#include "common/oids.h"
#include "ocsp/ocsp_client.h"
#include "tsp/client.h"
#include "tsp/service_addresses.h"
#include "validation/engine/process.h"
#include "validation/evidence/cades_refs.h"
#include "validation/evidence/evidence.h"
#include "validation/evidence/evidence_collector.h"

namespace CadesTimestampDetail {
template <class C, class A>
A ArgOf(void (C::*)(A));
}  // namespace CadesTimestampDetail

// The service address list and the authentication to the service. A null para changes nothing;
// an authentication type of 0 keeps the request's policy default.
template <class CRequest>
void ConfigureRequestServicePara(CRequest& request, const _CADES_SERVICE_CONNECTION_PARA* pPara) {
    if (pPara == nullptr) {
        return;
    }
    if (FIELD_PRESENT_AND_DEFINED(pPara, wszUri)) {
        request.put_TSAAddress(pPara->wszUri);
    }
    if (!FIELD_PRESENT_AND_DEFINED(pPara, pAuthPara)) {
        return;
    }
    const _CADES_AUTH_PARA* auth = pPara->pAuthPara;
    if (FIELD_PRESENT(auth, dwAuthType) && auth->dwAuthType != 0) {
        using AuthType = decltype(CadesTimestampDetail::ArgOf(&CRequest::put_TSAAuthType));
        request.put_TSAAuthType(static_cast<AuthType>(auth->dwAuthType));
    }
    if (FIELD_PRESENT_AND_DEFINED(auth, wszUsername)) {
        request.put_TSAUserName(auth->wszUsername);
    }
    if (FIELD_PRESENT_AND_DEFINED(auth, wszPassword)) {
        request.put_TSAPassword(auth->wszPassword);
    }
    if (FIELD_PRESENT_AND_DEFINED(auth, pClientCertificate)) {
        request.put_ClientCertificate(auth->pClientCertificate);
    }
}

// The proxy and the authentication to it; proxy parameters without authentication make the
// proxy anonymous whatever the policy's default. A null para changes nothing.
template <class CRequest>
void ConfigureRequestProxyPara(CRequest& request, const _CADES_PROXY_PARA* pPara) {
    if (pPara == nullptr) {
        return;
    }
    const _CADES_AUTH_PARA* auth =
        FIELD_PRESENT_AND_DEFINED(pPara, pProxyAuthPara) ? pPara->pProxyAuthPara : nullptr;
    using AuthType = decltype(CadesTimestampDetail::ArgOf(&CRequest::put_ProxyAuthType));
    request.put_ProxyAuthType(static_cast<AuthType>(
        auth != nullptr && FIELD_PRESENT(auth, dwAuthType) ? auth->dwAuthType : 0));
    if (FIELD_PRESENT_AND_DEFINED(pPara, wszProxyUri)) {
        request.put_ProxyAddress(pPara->wszProxyUri);
    }
    if (auth == nullptr) {
        return;
    }
    if (FIELD_PRESENT_AND_DEFINED(auth, wszUsername)) {
        request.put_ProxyUserName(auth->wszUsername);
    }
    if (FIELD_PRESENT_AND_DEFINED(auth, wszPassword)) {
        request.put_ProxyPassword(auth->wszPassword);
    }
    if (FIELD_PRESENT_AND_DEFINED(auth, pClientCertificate)) {
        request.put_ClientCertificate(auth->pClientCertificate);
    }
}

namespace CadesMsgEnhanceSignatureImplNamespace {

using Trovane::PKI::TSP::Client::CRequest;
using Trovane::PKI::TSP::Client::CStamp;

// The time-stamp client's service-address list under the names the enhancement has always
// called it by.
using Trovane::PKI::TSP::Client::SendTspRequestAllUrls;
using Trovane::PKI::TSP::Client::SplitServiceAddresses;

// A collection of the caller's additional store, the token's certificates, the message's
// certificates and those of the signer's certificate-values attribute.
ATL2::CCertStore BuildStampChainStore(void* hMsg, void* hAdditionalStore, void* hStampCertStore,
                                      unsigned int dwSignatureIndex);

// What a stamp's chain store takes from the message: its certificates, and the certificate
// values of the signer (with those inside the signer's signature time-stamps) in a memory store.
// A verification reads them once for all of its stamps.
struct MessageChainStores {
    ATL2::CCertStore certificates;
    ATL2::CCertStore values;
};
MessageChainStores ReadMessageChainStores(void* hMsg, unsigned int dwSignatureIndex);

// The collection above over stores read before (message null: none of the message's).
ATL2::CCertStore BuildStampChainStore(const MessageChainStores* message, void* hAdditionalStore,
                                      void* hStampCertStore);

// Obtains a token over the parts, in their order, and checks it (authority's chain, then its
// signature) without changing any message. With an evidence collector the authority's chain is
// validated at the stamp time into it, its revocation checked and its accuracy allowed when
// collectEvidence; without one, at the present time with nothing kept. Its failure lines are
// traced under traceAs, the caller's name.
CStamp ObtainCheckedStamp(void* hMsg, unsigned int dwSignatureIndex, const char* szHashAlgorithm,
                          const std::vector<Trovane::CBlob>& parts,
                          const _CADES_SERVICE_CONNECTION_PARA* pServicePara,
                          const _CADES_PROXY_PARA* pTspProxyPara, void* hAdditionalStore,
                          _CADES_PROXY_PARA* pOcspProxyPara, CEvidenceCollector* evidence,
                          bool collectEvidence, int certReq, bool requestFlag, unsigned int dwFlags,
                          const char* traceAs);

// Obtains a token over data and checks it (authority's chain at the stamp time, then its
// signature) without changing any message.
CStamp MakeCAdES_T_NoEvidence(void* hMsg, unsigned int dwSignatureIndex,
                              const char* szHashAlgorithm, Trovane::CBlob data,
                              const _CADES_SERVICE_CONNECTION_PARA* pServicePara,
                              const _CADES_PROXY_PARA* pTspProxyPara, void* hAdditionalStore,
                              _CADES_PROXY_PARA* pOcspProxyPara, CEvidenceCollector& evidence,
                              bool collectEvidence, int certReq, bool requestFlag,
                              unsigned int dwFlags);

// Adds the token (opened as stampMsg) to the signer as one attribute of szAttrOid, with the
// authority's evidence in it (its certificates and CRLs removed) when embedEvidence, and the
// ats-hash-index-v3 value when given.
void MakeCAdES_Timestamp_CollectEvidence(void* hMsg, unsigned int dwSignatureIndex,
                                         const char* szHashAlgorithm, CEvidenceCollector& evidence,
                                         ATL2::CCryptMsg stampMsg, const char* szAttrOid,
                                         PCCERT_CONTEXT pTSACert, bool embedEvidence,
                                         const Trovane::CBlob* pAtsHashIndexV3AttrValue);

// The two above in sequence; returns the token as the service sent it.
CStamp MakeCAdES_Timestamp(void* hMsg, unsigned int dwSignatureIndex, const char* szHashAlgorithm,
                           Trovane::CBlob data, const char* szAttrOid,
                           const _CADES_SERVICE_CONNECTION_PARA* pServicePara,
                           const _CADES_PROXY_PARA* pTspProxyPara, void* hAdditionalStore,
                           _CADES_PROXY_PARA* pOcspProxyPara, CEvidenceCollector& evidence,
                           bool collectEvidence, int certReq, bool requestFlag,
                           unsigned int dwFlags);

// Takes the end certificate's reference out of certRefs and puts its revocation reference first
// in revRefs. Not found: E_UNEXPECTED.
void RemoveEndCertificateFromRefs(const Trovane::ASN1::COtherCertID& signerId,
                                  Trovane::PKI::CAdES::CCompleteCertificateRefs& certRefs,
                                  Trovane::PKI::CAdES::CCompleteRevocationRefs& revRefs);

// The four evidence attributes of data added to signer index of msg, in this order:
// complete-certificate-refs (without endId's own), complete-revocation-refs (endId's first),
// certificate-values (as collected), revocation-values (each list only when not empty).
void AddEvidenceAttributes(void* msg, unsigned int index, const CValidationData& data,
                           const Trovane::ASN1::COtherCertID& endId);

// The DER encodings of the signer's unsigned attributes of type szOid, in their order; without
// their outer tag and length when bStripTagLen.
Trovane::CBlob ExtractUnsignedAttributesToHash(void* hMsg, unsigned int dwSignatureIndex,
                                               const char* szOid, bool bStripTagLen);
// The same, from the signer's unsigned attributes already read.
Trovane::CBlob ExtractUnsignedAttributesToHash(const CRYPT_ATTRIBUTES* attrs, const char* szOid,
                                               bool bStripTagLen);

// The token's chain validated now, its evidence embedded, added to the signer as a new
// attribute of szAttrOid.
void EnhanceTimeStamp(const Trovane::CBlob& token, void* hMsg, unsigned int dwSignatureIndex,
                      const char* szAttrOid, const char* szHashAlgorithm, ATL2::CCertStore& store,
                      OcspResponses& responses, void* hAdditionalStore,
                      _CADES_PROXY_PARA* pProxyPara, bool requestFlag, unsigned int dwFlags);

// Every token of the signer's attribute szAttrOid re-enhanced; pLatest (may be null) receives
// the one with the latest time. More than one attribute of the type: NTE_NOT_SUPPORTED, before
// anything is changed; none with a token: 0x80070490.
void EnhanceTimeStamps(void* hMsg, unsigned int dwSignatureIndex, const char* szAttrOid,
                       const char* szHashAlgorithm, ATL2::CCertStore& store,
                       OcspResponses& responses, void* hAdditionalStore,
                       _CADES_PROXY_PARA* pProxyPara, bool requestFlag, unsigned int dwFlags,
                       CStamp* pLatest);

// The authority's certificate the stamp finds (a reference of the caller's own), or empty.
ATL2::CCertContext TsaCertificate(const CStamp& stamp);
// The stamp's accuracy in microseconds, 0 when it states none.
long Tolerance(const CStamp& stamp);
// The encoded token of a stamp.
Trovane::CBlob ExportStamp(const CStamp& stamp);
// A message opened for decoding over an encoded CMS message.
ATL2::CCryptMsg OpenToDecode(const Trovane::CBlob& encoded);
// The signer's unsigned attributes into buffer; null when it has none.
const CRYPT_ATTRIBUTES* UnsignedAttributesOrNull(void* hMsg, unsigned int index,
                                                 ATL::CStringA& buffer);

}  // namespace CadesMsgEnhanceSignatureImplNamespace
