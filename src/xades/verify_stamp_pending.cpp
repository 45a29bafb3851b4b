// Time-stamp validation of XAdES-T and XAdES-X Long Type 1 signatures needs the time-stamp client,
// which this build does not have yet: such signatures fail verification with E_NOTIMPL, and their
// tokens contribute no certificates.
#include "atl/atlexcept.h"
#include "xades/verify_stamp.h"

HRESULT ValidateSigAndRefsTimeStamps(XadesStampContext&, std::list<xmlNode*>&,
                                     std::list<xmlNode*>&, Trovane::CDateTime&,
                                     Trovane::CDateTime&) {
    return E_NOTIMPL;
}

HRESULT ValidateSignatureTimeStamps(XadesStampContext&, std::list<xmlNode*>&,
                                    std::list<xmlNode*>&, Trovane::CDateTime&,
                                    Trovane::CDateTime&, long&) {
    return E_NOTIMPL;
}

bool AppendTokenCertificateValues(xmlNode*, std::vector<Trovane::CBlob>&) {
    return false;
}
