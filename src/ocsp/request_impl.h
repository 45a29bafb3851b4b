// State of a client request (private to the OCSP client).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ocsp/ocsp_client.h"
#include "ocsp/ocsp_private.h"
#include "ocsp/policy.h"
#include "ocsp/private.h"
#include "tsp/http_exchange.h"

namespace Trovane {
namespace PKI {
namespace OCSP {
namespace Client {

// The settings of the HTTP exchange that the request keeps: the connection record of the
// time-stamp and OCSP clients.
typedef WinHTTPParams TransportSettings;

class CRequest::Impl {
public:
    Impl(CRequest& owner);
    Impl(const Impl& other, CRequest& owner);
    Impl& operator=(const Impl& other);
    ~Impl();

    void LoadGroupPolicy();
    void ClearRequest();
    void CheckPolicies(bool http);
    void MakeRequest(PCCERT_CONTEXT signer, enumCertToInclude certs, wchar_t* pin);
    void Sign(PCCERT_CONTEXT signer, enumCertToInclude certs, wchar_t* pin);
    void SignRequest(CRequestMessage* message, PCCERT_CONTEXT signer, enumCertToInclude certs,
                     wchar_t* pin);
    const CResponse& Send(bool verify);
    // Send without raising for what an exchange ends in (no answer, a refused response, no
    // address): S_OK when lastResponse was accepted, else the code Send raises.
    HRESULT Ask(bool verify);
    // Before the request goes to transport.address: the address's policies, and the transport's
    // back-off of an origin that failed lately (OCSP_E_HTTP_STATUS at level 3, nothing sent).
    HRESULT Approach();
    // The exchange of the encoded request with transport.address and the checks of its reply: S_OK
    // with the reply in lastResponse, or the code of the step that failed (level: how far it got).
    HRESULT Exchange();
    // Raises what keeps the request's content from being encoded: a CertID without a serial
    // number, a nonce length out of range.
    void checkContent() const;
    std::list<Trovane::ASN1::CAccessDescription> GetOCSPAddressFromIssuerCertProp();
    // The verifying handler (when verify) and then the caller's; 0 when both accept.
    long runHandlers(bool verify);

    // Rules of the content setters.
    void checkNotSigned() const;
    void checkIndex(unsigned long index) const;
    void dropEncoding();
    // The three rules of a change to single request index: not signed, index valid, encoding
    // dropped.
    void checkContentChange(unsigned long index) {
        checkNotSigned();
        checkIndex(index);
        dropEncoding();
    }
    template <class Map, class Ext>
    void putSingleExtension(Map& map, const Ext* ext, unsigned long index) {
        checkContentChange(index);
        map.erase(index);
        if (ext != nullptr) {
            map.emplace(index, *ext);
        }
    }
    template <class Map>
    const typename Map::mapped_type* singleExtension(const Map& map, unsigned long index) const {
        checkIndex(index);
        auto it = map.find(index);
        return it != map.end() ? &it->second : nullptr;
    }
    bool isSigned() const { return !signatureAlgorithm.empty(); }

    CRequest& owner;
    bool addressGiven = false;
    bool useNonce = false;
    bool producedAtCheckOff = false;
    bool useAcceptableResponses = false;
    unsigned int flags = 0;
    FILETIME* cacheResync = nullptr;
    Trovane::CBlob nonce;
    Trovane::CBlob encoded;
    Trovane::ASN1::CExtensions additional;
    IResponseHandler* handler = nullptr;
    std::vector<CCertID> ids;
    std::vector<ATL2::CCertContext> certs;
    std::map<unsigned long, CExtHistoricalRequest> historical;
    std::map<unsigned long, CExtServiceLocator> serviceLocators;
    std::map<unsigned long, CExtCRLLocator> crlLocators;
    std::map<unsigned long, Trovane::ASN1::CExtensions> singleAdditional;
    ATL2::CCertContext signer;
    std::string signatureAlgorithm;
    ATL2::CCertStore requestCerts;
    mutable ATL2::CCertContext requestor;
    ATL2::CCertContext issuer;
    ATL2::CCertContext clientCert;
    TransportSettings transport;
    unsigned long long level = 0;
    bool exchangeMark = false;
    std::unique_ptr<CResponse> lastResponse;
    Trovane::CBlob encodedResponse;
    HCRYPTPROV provider = 0;
    const CRequestPolicy* policy = nullptr;
    std::unique_ptr<CRequestPolicy> ownedPolicy;
    CVerifyingResponseHandler verifier;
};

// One HTTP exchange of the encoded request with the settings' address; the reply body, with
// the HTTP status set in the settings.
Trovane::CBlob ExchangeOverHttp(TransportSettings& settings, const Trovane::CBlob& request,
                                bool flag0, bool allowUrlCache, FILETIME* cacheResync);

}  // namespace Client
}  // namespace OCSP
}  // namespace PKI
}  // namespace Trovane
