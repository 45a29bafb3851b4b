// The OCSP client for C callers: requests for the certificates of a chain, sending a request to
// its responder, verifying a response for one certificate, and two questions about the
// administrator's OCSP policy. Buffers returned here are allocated with malloc and released by
// the caller with free.
#pragma once

#include "capi/chain.h"

// Error codes of the OCSP client (GetErrorMessage gives their texts).
#define OCSP_E_HTTP_STATUS ((HRESULT)0xC2110100L)        // not reached, or HTTP status not 200
#define OCSP_E_AUTH_DENIED ((HRESULT)0xC2110101L)        // responder authentication type denied
#define OCSP_E_PROXY_AUTH_DENIED ((HRESULT)0xC2110102L)  // proxy authentication type denied
#define OCSP_E_ADDRESS_DENIED ((HRESULT)0xC2110103L)     // responder or proxy address not allowed
#define OCSP_E_EXTENSION_POLICY ((HRESULT)0xC2110104L)   // nonce or extension against the policy
#define OCSP_E_SIGNED_REFUSED ((HRESULT)0xC2110110L)     // signed requests not allowed
#define OCSP_E_UNSIGNED_REFUSED ((HRESULT)0xC2110111L)   // unsigned requests not allowed
#define OCSP_E_NONCE_MISMATCH ((HRESULT)0xC2110120L)  // the response's nonce is not the request's
#define OCSP_E_NO_ADDRESS ((HRESULT)0xC2110121L)      // no responder address
#define OCSP_E_PRODUCED_AT ((HRESULT)0xC2110122L)     // producedAt outside the allowed window
#define OCSP_E_THIS_UPDATE ((HRESULT)0xC2110123L)     // thisUpdate too old or in the future
#define OCSP_E_NEXT_UPDATE ((HRESULT)0xC2110124L)     // nextUpdate passed
#define OCSP_E_NO_SINGLE_RESPONSE ((HRESULT)0xC2110125L)  // no answer for the certificate asked
#define OCSP_E_REVOKED ((HRESULT)0xC2110126L)             // the certificate is revoked
#define OCSP_E_UNKNOWN ((HRESULT)0xC2110127L)             // the responder does not know it
#define OCSP_E_NOT_SUCCESSFUL ((HRESULT)0xC2110128L)      // responseStatus not successful
#define OCSP_E_CRITICAL_EXTENSION ((HRESULT)0xC2110129L)  // an unknown critical extension
#define OCSP_E_TIME_OUT_OF_SYNC ((HRESULT)0xC2110130L)    // responder's clock behind the stamp
#define OCSP_E_NOT_IMPORTED ((HRESULT)0x80040007L)        // no response imported yet
#define OCSP_E_REQUEST_STATE ((HRESULT)0x8004D011L)  // request changed after signing, or unsigned

extern "C" {

// An unsigned OCSPRequest with one single request per certificate of the chain's first simple
// chain (end certificate first); extensions, when given, is a DER Extensions value put into the
// request (a nonce among them becomes the request's nonce). 0, NTE_FAIL (0x80090020) for a null
// chain, or the error; *request and *requestLength receive the encoding.
HRESULT ocspCreateRequest(const CERT_CHAIN_CONTEXT* chain, const BYTE* extensions,
                          DWORD extensionsLength, BYTE** request, unsigned long* requestLength);

// Sends an encoded request to its responder (the policy's and the certificates' addresses) and
// hands back the encoded response: 0 when it is successful and its first single response says
// good or revoked; 0x80090304 when the response is not successful or says unknown; otherwise the
// error. The response is not verified here: see ocspVerifyResponse.
HRESULT ocspSendRequest(const BYTE* request, unsigned long requestLength, BYTE** response,
                        unsigned long* responseLength);

// Verifies an encoded OCSPResponse for cert: its signature, its responder (chaining to a trusted
// root and entitled to answer for cert), its freshness and, with requestExtensions (the DER
// Extensions of the request), the nonce. 0 good; CRYPT_E_REVOKED (0x80092010) revoked;
// CRYPT_E_NO_REVOCATION_CHECK (0x80092012) unknown or a nonce that differs; NTE_FAIL (0x80090020)
// when the response does not cover cert; OCSP_E_NOT_SUCCESSFUL when the response is not successful;
// any other failure HRESULT when it cannot be verified. Never a success code for an unverified
// response.
HRESULT ocspVerifyResponse(const CERT_CONTEXT* cert, const BYTE* response, DWORD responseLength,
                           const BYTE* requestExtensions, DWORD requestExtensionsLength);

// Whether the administrator listed the certificate's SHA-1 thumbprint in "AuthorizedOCSPs"
// (section "ocsppolicy"), which lets it answer for any certificate.
BOOL IsOCSPAuthorized(PCCERT_CONTEXT cert);

// Whether every OCSP request and response object reads the policy afresh ("LegacyPolicyReading"
// of "ocsppolicy", read once per process).
BOOL IsLegacyPolicyReading();

}  // extern "C"
