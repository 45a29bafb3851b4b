// The platform's minimal RFC 6960 client, as CertVerifyRevocation uses it: a request by CertID
// (SHA-1) with a nonce, and the verdict of a response, checked before it counts.
#pragma once

#include <cstdint>
#include <vector>

#include "base/private.h"
#include "capi/cert.h"

namespace trv {
namespace revocation {

enum class OcspStatus { unusable, good, revoked, unknown };

// DER OCSPRequest for the certificate, with the nonce in its request extensions.
std::vector<unsigned char> ocsp_request_for(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer,
                                            const std::vector<unsigned char>& nonce);

// The status a response gives the certificate at `time` (seconds since the epoch; `now` is the
// present): unusable unless successful, signed by the issuer or by a responder it certified for
// id-kp-OCSPSigning (and, without ocsp-nocheck, not revoked by the issuer's CRL at its
// distribution point, fetched only when may_download, else from the URL cache), with our nonce
// when it carries one, and current. *reason receives the CRLReason of a revocation.
OcspStatus ocsp_check(const std::vector<unsigned char>& response, PCCERT_CONTEXT cert,
                      PCCERT_CONTEXT issuer, const std::vector<unsigned char>& nonce, int64_t time,
                      int64_t now, bool may_download, DWORD* reason);

}  // namespace revocation
}  // namespace trv
