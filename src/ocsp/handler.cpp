// The response handler that verifies a response against the request that asked for it.
#include "ocsp/ocsp_client.h"

namespace Trovane {
namespace PKI {
namespace OCSP {
namespace Client {

// Accepts a response only when it is successful, its signature and its responder's certificate
// verify, and each certificate ID in m_request has a single response that verifies too. The
// signature comes before any status is read, so no status is acted on from unverified data. Most
// failures are returned as codes, but a revoked certificate throws OCSP_E_REVOKED, so callers must
// handle both ways out.
long CVerifyingResponseHandler::OnResponse(const CResponse& response) {
    if (response.get_Status() != successful) {
        return OCSP_E_NOT_SUCCESSFUL;
    }
    PCCERT_CONTEXT responder = response.get_OCSPCertificate(m_stores, m_count);
    HRESULT hr = response.Verify(responder, nullptr);
    if (hr != S_OK) {
        return hr;
    }
    hr = response.VerifyCertificate(responder, false, m_stores, m_count);
    if (hr != S_OK) {
        return hr;
    }
    unsigned long n = m_request.get_SRNumber();
    for (unsigned long k = 0; k < n; ++k) {
        unsigned long index = response.get_SRIndexByCertID(m_request.get_SRCertID(k));
        if (index == kNotFound) {
            return OCSP_E_NO_SINGLE_RESPONSE;
        }
        hr = response.VerifySR(index, nullptr, nullptr);
        if (hr != S_OK) {
            return hr;
        }
        uint32_t status = response.get_SRStatus(index);
        if (status == 2) {
            return OCSP_E_UNKNOWN;
        }
        if (status == 1) {
            ATL::AtlThrow(OCSP_E_REVOKED);
        }
    }
    return S_OK;
}

}  // namespace Client
}  // namespace OCSP
}  // namespace PKI
}  // namespace Trovane
