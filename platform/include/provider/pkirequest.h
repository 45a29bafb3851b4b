// The provider runtime's HTTP POST transport of time-stamp and OCSP requests.
#pragma once

#include "win32/win32.h"

// A transport buffer: cbData bytes in use of cbCapacity at pbData (allocated with new[]).
struct PKI_TRANSPORT_BUFFER {
    DWORD cbData;
    BYTE* pbData;
    DWORD cbCapacity;
};
typedef PKI_TRANSPORT_BUFFER* PPKI_TRANSPORT_BUFFER;
static_assert(sizeof(PKI_TRANSPORT_BUFFER) == 24, "PKI_TRANSPORT_BUFFER layout");

extern "C" {

// POSTs the request body to pwszAddress (http or https; user information in the address is sent
// as the server's credentials) with the agent and the one header line (or none when null),
// through the proxy when pwszProxy is not empty ("user:password" in pwszProxyCredentials when
// not empty). Returns the HTTP status and puts the body in pReply (its old data is released with
// delete[]; the new data is allocated with new[] and released by the caller). Returns 0 with the
// last error set when no HTTP status came back (refused scheme, time-out, body over the cap,
// no connection); pReply is then left as it was. Time-out and cap come from the configuration
// ("\config\net\TimeoutMs", default 30000; "\config\net\MaxBodyBytes", default 16 MiB). TLS
// peers are verified against the system's trust anchors, or those of the PEM file that
// "\config\net\CAFile" names.
DWORD WINAPI SendPKIRequest(LPCWSTR pwszAddress, LPCWSTR pwszAgent, LPCWSTR pwszHeader,
                            LPCWSTR pwszProxy, LPCWSTR pwszProxyCredentials,
                            const PKI_TRANSPORT_BUFFER* pRequest, PKI_TRANSPORT_BUFFER* pReply);

// SendPKIRequest with the time-out (milliseconds) and body cap given; 0 for either means the
// configured value.
DWORD WINAPI SendPKIRequestEx(LPCWSTR pwszAddress, LPCWSTR pwszAgent, LPCWSTR pwszHeader,
                              LPCWSTR pwszProxy, LPCWSTR pwszProxyCredentials,
                              const PKI_TRANSPORT_BUFFER* pRequest, PKI_TRANSPORT_BUFFER* pReply,
                              DWORD dwTimeoutMs, DWORD cbMaxReply);

}  // extern "C"
