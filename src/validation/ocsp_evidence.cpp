// The parts of the evidence sink and source that read OCSP client responses.
#include "atl/atlexcept.h"
#include "validation/evidence.h"
#include "validation/evidenced.h"
#include "validation/extraction.h"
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

void ResolveOcspReferences(ReferencedValidationData&, const Trovane::PKI::CAdES::COcspListID&,
                           const Trovane::PKI::CAdES::CRevocationValues&) {
    // A reference this build cannot resolve is never passed over.
    VTRACE("OCSP response from revRefs not found in revVals\n");
    ATL::AtlThrow(E_NOTIMPL);
}

std::list<Trovane::PKI::OCSP::Client::CResponse> CEvidencedValidation::findOcsp(
    ATL2::CCertContext&, const CERT_CONTEXT*) {
    ATL::AtlThrow(E_NOTIMPL);
}

HRESULT CEvidenceMatch::appendOcspResponse(const Trovane::PKI::OCSP::Client::CResponse&,
                                           const CERT_CONTEXT*) {
    VTRACE("#start#\n");
    VTRACE("#failure# HRESULT: (0x%08x)\n", static_cast<unsigned>(CERT_E_REVOCATION_FAILURE));
    VTRACE("OCSP response, which was used for signature verification, is not in referenced "
           "revocation values\n");
    return CERT_E_REVOCATION_FAILURE;
}
