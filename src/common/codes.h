// The system's own names for values the platform does not name: result codes that reach callers
// and the parts of the signature type words and verification flags.
#pragma once

#include "win32/types.h"

namespace Trovane {

// A signature that does not meet what its signature policy (or the caller's detached or attached
// expectation) requires.
constexpr HRESULT kHrPolicyNotSatisfied = static_cast<HRESULT>(0x80097010L);
// No unique identifier could be made for a new element.
constexpr HRESULT kHrNoIdentifier = static_cast<HRESULT>(0x80010136L);

// dwCadesType and dwSignatureType: the form in the low word, the flags in the high word.
constexpr DWORD kTypeFormMask = 0x0000FFFF;
constexpr DWORD kTypeFlagsMask = 0xFFFF0000;

// dwFlags of the CAdES and XAdES verification parameters: the bit that, as
// CADES_OPTION_REQUEST_FLAG and XADES_FLAG_REQUEST_FLAG do when signing, hands the request flag
// to the validation's time-stamp and OCSP checks.
constexpr DWORD kVerifyRequestFlag = 0x00000004;

}  // namespace Trovane
