// The OCSP client for C callers: requests for the certificates of a chain, sending a request to
// its responder, verifying a response for one certificate, and two questions about the
// administrator's OCSP policy. Buffers returned here are allocated with malloc and released by
// the caller with free.
#pragma once

#include "capi/chain.h"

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
// when the response does not cover cert; 0xC2110128 when the response is not successful; any
// other failure HRESULT when it cannot be verified. Never a success code for an unverified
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
