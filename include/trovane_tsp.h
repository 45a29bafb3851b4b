// Time-stamps for host applications: the Authenticode time-stamp of a piece of data.
#pragma once

#include "capi/wincrypt.h"

// Error codes of the time-stamp client.
#define TSP_E_HTTP_STATUS ((HRESULT)0xC2100100L)          // TSA not reached, or HTTP status not 200
#define TSP_E_AUTH_DENIED ((HRESULT)0xC2100101L)          // TSA authentication type denied
#define TSP_E_PROXY_AUTH_DENIED ((HRESULT)0xC2100102L)    // proxy authentication type denied
#define TSP_E_ADDRESS_NOT_ALLOWED ((HRESULT)0xC2100103L)  // TSA or proxy address not allowed
#define TSP_E_NONCE_POLICY ((HRESULT)0xC2100104L)         // nonce required, or disabled
#define TSP_E_HASH_NOT_ALLOWED ((HRESULT)0xC2100110L)     // hash algorithm not allowed
#define TSP_E_POLICY_NOT_ALLOWED ((HRESULT)0xC2100111L)   // policy identifier not allowed
#define TSP_E_NONCE_MISMATCH ((HRESULT)0xC2100120L)       // the token's nonce is not the request's
#define TSP_E_NO_ADDRESS ((HRESULT)0xC2100121L)           // no TSA address
#define TSP_E_TIME_OUTSIDE_ACCURACY ((HRESULT)0xC2100122L)  // genTime outside the window
#define TSP_E_NO_DATA_HASH ((HRESULT)0xC2100123L)           // no data hash to stamp
#define TSP_E_NOT_GRANTED ((HRESULT)0xC2100124L)            // verification asked, stamp not granted
// The certificate is not the one the token's signer identifier names, or the token's tsa field
// names another authority than the certificate that signed it.
#define TSP_E_SIGNER_MISMATCH ((HRESULT)0xC2100125L)
#define TSP_E_POLICY_MISMATCH ((HRESULT)0xC2100126L)  // the token's policy is not the one asked for
#define TSP_E_TOO_MANY_CERTIFICATES ((HRESULT)0xC2100127L)  // a token with over 256 certificates
// A reply whose imprint names another hash algorithm than the request's is refused like one whose
// hash differs: CRYPT_E_HASH_VALUE (0x80091007).

extern "C" {

// Sends the Authenticode time-stamp request for data (its bytes are the content to be stamped,
// usually a signature value) as Base64 text by HTTP POST to url, or, when url is null, to the
// "DefaultMSTSPURL" of the time-stamp policy; when the policy lists "AllowedMSTSPs" the address
// must be one of them (ERROR_ACCESS_DISABLED_BY_POLICY otherwise). attributes (may be null) go
// into the request. Returns the service's reply, Base64-decoded (a PKCS #7 SignedData, neither
// parsed nor verified here: the caller verifies it), in a block released with FreeMSStamp; null
// with the last error set on failure (0xC2100100 when the service could not be reached or did
// not answer with HTTP status 200).
PCRYPT_DATA_BLOB GetMSStamp(PCRYPT_DATA_BLOB data, const wchar_t* url,
                            PCRYPT_ATTRIBUTES attributes);

// Releases a block of GetMSStamp; null is accepted. Returns TRUE.
BOOL FreeMSStamp(PCRYPT_DATA_BLOB stamp);

}  // extern "C"
