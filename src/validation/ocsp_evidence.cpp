// The parts of the evidence sink and source that read OCSP client responses.
#include "atl/atlexcept.h"
#include "validation/evidence.h"
#include "validation/initial.h"
#include "validation/trace.h"

HRESULT CInitialEvidenceImpl::appendOcspResponse(const Trovane::PKI::OCSP::Client::CResponse&,
                                                 const CERT_CONTEXT*) {
    VTRACE("#start#\n");
    return E_NOTIMPL;
}

std::list<Trovane::PKI::OCSP::Client::CResponse> CInitialValidation::findOcsp(
    ATL2::CCertContext&, const CERT_CONTEXT*) {
    ATL::AtlThrow(E_NOTIMPL);
}
