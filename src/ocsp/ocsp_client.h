// The OCSP client: the response as the client holds it (import, getters, verification), the
// response handlers, and the request (building, signing, sending, verifying).
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "capi/chain.h"
#include "common/atl2.h"
#include "ocsp/ocsp_ext.h"
#include "ocsp/ocsp_msg.h"
#include "ocsp/private.h"
#include "trovane_ocsp.h"

namespace Trovane {
namespace PKI {
namespace OCSP {
namespace Client {

class CRequest;
class CResponse;
class CResponsePolicy;
class CRequestPolicy;

// The codes of the OCSP client (OCSP_E_...) are those of trovane_ocsp.h.

// The index the look-ups give when nothing matches.
constexpr unsigned long kNotFound = (unsigned long)-1;

// ---- response handlers ------------------------------------------------------------------------

class IResponseHandler {
public:
    virtual ~IResponseHandler() = default;
    // 0 accepts the response; a positive value is a Win32 error, a negative one an HRESULT.
    virtual long OnResponse(const CResponse& response) = 0;
};

// Verifies a response against the request that asked for it.
class CVerifyingResponseHandler : public IResponseHandler {
public:
    CVerifyingResponseHandler(CRequest& request, void** stores, unsigned long count)
        : m_request(request), m_stores(stores), m_count(count) {}
    long OnResponse(const CResponse& response) override;

private:
    CRequest& m_request;
    void** m_stores;
    unsigned long m_count;
};

// ---- response -------------------------------------------------------------------------------

class CResponse {
public:
    CResponse();
    CResponse(const CResponse& other);
    CResponse& operator=(const CResponse& other);
    ~CResponse();

    void Import(const unsigned char* pb, unsigned long cb, const CRequest* request);
    // Import without a request of an OCSPResponse whose basic response is basicBytes, read as
    // basic already: it is not decoded again, and is shared rather than copied (never null).
    void ImportRead(const unsigned char* pb, unsigned long cb,
                    std::shared_ptr<const CBasicResponse> basic, const Trovane::CBlob& basicBytes);
    void Export(unsigned char* pb, unsigned long* pcb) const;

    ResponseStatus get_Status() const;
    Trovane::CDateTime get_ProducedAt() const;
    CResponderID::Type get_responderIDType() const;
    Trovane::CBlob get_responderID() const;
    ALG_ID get_SignatureAlgorithm() const;
    const char* get_SignatureAlgorithmOID() const;
    Trovane::CBlob get_SignatureAlgorithmParameters() const;
    HCERTSTORE get_Certificates() const;
    bool get_HasNonce() const;
    // Whether the response's nonce is these bytes (or neither has one).
    bool VerifyNonce(const unsigned char* pb, unsigned long cb) const;
    // How the response's nonce stands to a request's nonce value (empty: none).
    Trovane::NonceMatch MatchNonce(const Trovane::CBlob& requestNonce) const;
    const Trovane::ASN1::CExtensions& get_AdditionalExtensions() const;
    // The decoded basic response (for evidence kept by the validation engine).
    const CBasicResponse& get_BasicResponse() const;
    // The bytes of that basic response as the imported OCSPResponse carries them, read at the
    // import; empty before an import, for an unsuccessful response and when a bare
    // BasicOCSPResponse was imported.
    const Trovane::CBlob& get_EncodedBasicResponse() const;

    unsigned long get_SRNumber() const;
    CCertID get_SRCertID(unsigned long i) const;
    // The same CertID as the response holds it, while the response holds this content.
    const CCertID& get_SRCertIDRef(unsigned long i) const;
    uint32_t get_SRStatus(unsigned long i) const;
    const Trovane::CDateTime* get_SRRevTime(unsigned long i) const;
    const Trovane::ASN1::CrlReason* get_SRRevReason(unsigned long i) const;
    Trovane::CDateTime get_SRThisUpdate(unsigned long i) const;
    const Trovane::CDateTime* get_SRNextUpdate(unsigned long i) const;
    const Trovane::CDateTime* get_SRArchiveCutoff(unsigned long i) const;
    const CExtCrlID* get_SRCRLReference(unsigned long i) const;
    const CExtHistoricalRequest* get_SRHistoricalRequest(unsigned long i) const;
    const Trovane::ASN1::CExtensions* get_SRAdditionalExtensions(unsigned long i) const;
    unsigned long get_SRIndexByCertID(const CCertID& id) const;
    unsigned long get_SRIndexByCert(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer) const;

    // Verification of the response.
    // The responder: the first certificate that signed the response, among its own, then in
    // stores, then in the system stores; held by the response until its next search or import.
    // One found among its own is the answer to every later search of this object.
    PCCERT_CONTEXT get_OCSPCertificate(void** stores, unsigned long count) const;
    HRESULT Verify(PCCERT_CONTEXT cert, const char* criticalExtensions) const;
    HRESULT VerifyCertificate(PCCERT_CONTEXT cert, bool verifySingleResponses, void** stores,
                              unsigned long count) const;
    HRESULT VerifySR(unsigned long index, const char* criticalExtensions, bool* accepted) const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

// ---- request --------------------------------------------------------------------------------

class CRequest {
public:
    enum enumAuthTypes : uint32_t {
        authAnonymous = 0,
        authBasic = 1,
        authNTLM = 2,
        authDigest = 8,
        authNegotiate = 16,
    };
    enum enumCertToInclude : uint32_t {
        certsNone = 0,
        certsSigner = 1,
        certsChainWithoutCA = 2,
        certsChainWithoutRoot = 3,
        certsFromPolicy = 0xFF,
    };

    CRequest();
    CRequest(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer);
    CRequest(const CRequest& other);
    CRequest& operator=(const CRequest& other);
    ~CRequest();

    // Single requests.
    void AddSingleRequest();
    unsigned long get_SRNumber() const;
    void put_SRCertID(CCertID id, unsigned long index);
    CCertID get_SRCertID(unsigned long index) const;
    void put_SRCertIDFromCert(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer, unsigned long index,
                              const char* hashAlgorithm);
    void put_SRHistoricalRequest(CExtHistoricalRequest* ext, unsigned long index);
    const CExtHistoricalRequest* get_SRHistoricalRequest(unsigned long index) const;
    void put_SRServiceLocator(CExtServiceLocator* ext, unsigned long index);
    const CExtServiceLocator* get_SRServiceLocator(unsigned long index) const;
    void put_SRServiceLocatorFromCertAIA(PCCERT_CONTEXT cert, unsigned long index);
    void put_SRCRLLocatorFromCertCDP(PCCERT_CONTEXT cert, unsigned long index);
    const CExtCRLLocator* get_SRCRLLocator(unsigned long index) const;
    const Trovane::ASN1::CExtensions* get_SRAdditionalExtensions(unsigned long index) const;

    // Request extensions.
    void put_UseNonce(bool use);
    bool get_UseNonce() const;
    void put_UseAcceptableResponses(bool use);
    bool get_UseAcceptableResponses() const;
    void put_AdditionalExtensions(Trovane::ASN1::CExtensions* extensions);
    const Trovane::ASN1::CExtensions* get_AdditionalExtensions() const;

    // Signature, certificates, verification.
    void Sign(PCCERT_CONTEXT signer, enumCertToInclude certs, wchar_t* pin);
    const char* get_SignatureAlgorithmOID() const;
    ALG_ID get_SignatureAlgorithm() const;
    HCERTSTORE get_Certificates() const;
    PCCERT_CONTEXT get_RequestorCertificate(void** stores, unsigned long count) const;
    HRESULT Verify(PCCERT_CONTEXT cert, const char* criticalExtensions,
                   bool verifySingleRequests) const;
    HRESULT VerifySR(unsigned long index, const char* criticalExtensions) const;
    HRESULT VerifyCertificate(PCCERT_CONTEXT cert, void** stores, unsigned long count) const;

    // Encoding.
    void Export(unsigned char* buffer, unsigned long* length);
    void Import(unsigned char* data, unsigned long length);

    // Transport settings.
    void put_OCSPAddress(const wchar_t* url);
    const wchar_t* get_OCSPAddress() const;
    bool put_OCSPAddressFromCertAIA(PCCERT_CONTEXT cert, unsigned long index);
    void put_OCSPAuthType(enumAuthTypes type);
    enumAuthTypes get_OCSPAuthType() const;
    void put_OCSPUserName(const wchar_t* name);
    const wchar_t* get_OCSPUserName() const;
    void put_OCSPPassword(const wchar_t* password);
    const wchar_t* get_OCSPPassword() const;
    void put_ClientCertificate(PCCERT_CONTEXT cert);
    PCCERT_CONTEXT get_ClientCertificate() const;
    void put_ProxyAuthType(enumAuthTypes type);
    enumAuthTypes get_ProxyAuthType() const;
    void put_ProxyAddress(const wchar_t* url);
    const wchar_t* get_ProxyAddress() const;
    void put_ProxyUserName(const wchar_t* name);
    const wchar_t* get_ProxyUserName() const;
    void put_ProxyPassword(const wchar_t* password);
    const wchar_t* get_ProxyPassword() const;
    unsigned long long get_HTTPStatus() const;
    void put_Flags(unsigned int flags);
    unsigned int get_Flags() const;
    void put_CacheResync(FILETIME* time);
    void put_DisableProducedAtCheck(bool off);
    bool get_DisableProducedAtCheck() const;

    // Exchange.
    void put_ResponseHandler(IResponseHandler* handler);
    const CResponse& Send(bool verify);
    // Send, with what an exchange ends in returned rather than raised: S_OK when a response was
    // accepted, else the code Send would raise (a failure of the request itself still raises).
    HRESULT Ask(bool verify);
    Trovane::CBlob get_Response() const;

    class Impl;

private:
    friend const Trovane::CBlob& RequestNonce(const CRequest& request);
    friend bool RequestExchangeMark(const CRequest& request);
    friend PCCERT_CONTEXT RequestSRCertificate(const CRequest& request, unsigned long index);
    std::unique_ptr<Impl> m_impl;
};

// What a response imported for a request reads of it: the nonce of its encoding, whether the
// exchange is importing, and the certificate of a single request (null when unknown).
const Trovane::CBlob& RequestNonce(const CRequest& request);
bool RequestExchangeMark(const CRequest& request);
PCCERT_CONTEXT RequestSRCertificate(const CRequest& request, unsigned long index);

}  // namespace Client
}  // namespace OCSP
}  // namespace PKI
}  // namespace Trovane
