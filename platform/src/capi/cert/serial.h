// The one comparison of serial numbers: CRL entries and OCSP CertIDs both name certificates by it.
#pragma once

#include "base/private.h"
#include "capi/cert.h"

namespace trv::capi {

// Serial numbers are INTEGERs: compared as the signed numbers they are (little-endian, two's
// complement, as CERT_INFO and CRL_ENTRY hold them), so a negative serial never matches a
// positive one of the same octets. An empty or unreadable blob matches nothing.
bool same_serial(const CRYPT_INTEGER_BLOB& a, const CRYPT_INTEGER_BLOB& b);

}  // namespace trv::capi
