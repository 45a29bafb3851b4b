/*
 * Each of the four functions here raises E_NOTIMPL through ATL::AtlThrow without reading an
 * argument, which is why the parameters have no names. A caller gets an ATL exception, not an
 * empty VerifiedStamp or an empty token list, so it must not take the call to mean that no stamp
 * was found.
 */
#include "cades/verify_stamp.h"

namespace CadesMsgVerifySignatureImplNamespace {

VerifiedStamp VerifyArchiveStamps(HCRYPTMSG, DWORD, _CADES_PROXY_PARA*, ReferencedValidationData*,
                                  boost::shared_ptr<SignaturePolicy>, bool, DWORD, bool) {
    ATL::AtlThrow(E_NOTIMPL);
}

VerifiedStamp VerifyCadesCStamps(HCRYPTMSG, DWORD, _CADES_PROXY_PARA*, ReferencedValidationData*,
                                 boost::shared_ptr<SignaturePolicy>, bool, DWORD, bool,
                                 const Trovane::CDateTime*) {
    ATL::AtlThrow(E_NOTIMPL);
}

VerifiedStamp VerifySignatureStamps(HCRYPTMSG, DWORD, _CADES_PROXY_PARA*, ReferencedValidationData*,
                                    boost::shared_ptr<SignaturePolicy>, bool, DWORD,
                                    const Trovane::CDateTime&) {
    ATL::AtlThrow(E_NOTIMPL);
}

}  // namespace CadesMsgVerifySignatureImplNamespace

namespace CadesMsgVerifySignatureImplNamespace {

std::vector<Trovane::CBlob> ArchiveTokensInTimeOrder(const CRYPT_ATTRIBUTES*) {
    ATL::AtlThrow(E_NOTIMPL);
}

}  // namespace CadesMsgVerifySignatureImplNamespace
