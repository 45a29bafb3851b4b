// The provider runtime's HTTP POST transport of time-stamp and OCSP requests.
#pragma once

#include <string>

#include "capi/cert.h"
#include "win32/win32.h"

// A transport buffer: cbData bytes in use of cbCapacity at pbData (allocated with new[]).
struct PKI_TRANSPORT_BUFFER {
    DWORD cbData;
    BYTE* pbData;
    DWORD cbCapacity;
};
typedef PKI_TRANSPORT_BUFFER* PPKI_TRANSPORT_BUFFER;
static_assert(sizeof(PKI_TRANSPORT_BUFFER) == 24, "PKI_TRANSPORT_BUFFER layout");

// Authentication schemes of PKI_TRANSPORT_AUTH, the values the clients keep in their settings.
#define PKI_AUTH_ANONYMOUS 0
#define PKI_AUTH_BASIC 1
#define PKI_AUTH_NTLM 2
#define PKI_AUTH_DIGEST 8
#define PKI_AUTH_NEGOTIATE 16

// Authentication of one exchange beyond the proxy credentials.
struct PKI_TRANSPORT_AUTH {
    DWORD cbSize;          // sizeof(PKI_TRANSPORT_AUTH)
    DWORD dwAuthType;      // server scheme (PKI_AUTH_*); another value: any the server offers
    LPCWSTR pwszUserName;  // server credentials, sent when the user name is not empty
    LPCWSTR pwszPassword;
    PCCERT_CONTEXT pClientCert;  // TLS client certificate, or null
    DWORD dwProxyAuthType;       // proxy scheme for the proxy credentials (PKI_AUTH_*):
                                 // anonymous or another value keeps basic, negotiate accepts
                                 // any scheme the proxy offers
    DWORD dwTimeoutMs;           // time-out of the exchange in milliseconds; 0: the configured
};
typedef PKI_TRANSPORT_AUTH* PPKI_TRANSPORT_AUTH;
static_assert(sizeof(PKI_TRANSPORT_AUTH) == 40, "PKI_TRANSPORT_AUTH layout");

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

// SendPKIRequest with the authentication of pAuth (null: none beyond the proxy credentials).
// A client certificate is presented in the TLS handshake of an https address with its private
// key from the platform's providers (its key-provider property, or the same certificate in a
// "My" store), and the issuers the chain builder finds in the stores. The request never goes
// out without it: over plain http it fails with ERROR_NOT_SUPPORTED, and without a usable key
// with the provider's error (CRYPT_E_NO_KEY_PROPERTY, NTE_BAD_KEYSET, NTE_BAD_PUBLIC_KEY; a key
// other than RSA: NTE_BAD_ALGID), nothing sent. A server that requires a certificate none was
// given for fails it without an HTTP status (ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED when its
// alert reaches the client before the connection closes). Credentials are wiped after use and
// never traced; the private key is never written out.
DWORD WINAPI SendPKIRequestAuth(LPCWSTR pwszAddress, LPCWSTR pwszAgent, LPCWSTR pwszHeader,
                                LPCWSTR pwszProxy, LPCWSTR pwszProxyCredentials,
                                const PKI_TRANSPORT_AUTH* pAuth,
                                const PKI_TRANSPORT_BUFFER* pRequest, PKI_TRANSPORT_BUFFER* pReply);

// The error SendPKIRequest would fail at once with, sending nothing, because the origin of
// pwszAddress (through pwszProxy, when not null or empty) failed to answer lately and is not tried
// again before its back-off ("\config\net\OfflineBackoffMs") ends; else 0. Cheap while no
// origin is backed off: a client asks it before it builds a request for the address.
DWORD WINAPI PKIAddressOfflineError(LPCWSTR pwszAddress, LPCWSTR pwszProxy);

// The configured time-out of one exchange in milliseconds ("\config\net\TimeoutMs", default
// 30000). A client that asks several services in one call gives them this span together.
DWORD WINAPI GetPKIRequestTimeout(void);

// One call's network on this thread, from PKIBeginNetworkCall to the matching PKIEndNetworkCall
// (a verification with all its chains, nested validations and stamps): every request of the
// thread waits at most the configured time-out ("\config\net\TimeoutMs") in all, and one to an
// origin that failed to answer earlier in the call fails at once with that failure's error. Calls
// nest; the outermost counts. The offline setting ("\config\net\Offline") is read once at its
// start.
void WINAPI PKIBeginNetworkCall(void);
void WINAPI PKIEndNetworkCall(void);

// Whether the configuration turns the network off ("\config\net\Offline" not 0): no request
// is sent (the transport fails with ERROR_INTERNET_CANNOT_CONNECT), URL retrievals take what the
// cache holds, and revocation checks take what the message and the stores carry.
BOOL WINAPI PKINetworkOffline(void);

// Whether SendPKIRequestAuth could present pClientCert to pwszAddress: FALSE with the error it
// would fail with (as above) when not. Nothing is sent; the key is only looked at.
BOOL WINAPI CheckPKIClientCertificate(LPCWSTR pwszAddress, PCCERT_CONTEXT pClientCert);

}  // extern "C"

// PKIBeginNetworkCall for the life of the object.
class CPKINetworkCall {
public:
    CPKINetworkCall() { PKIBeginNetworkCall(); }
    ~CPKINetworkCall() { PKIEndNetworkCall(); }
    CPKINetworkCall(const CPKINetworkCall&) = delete;
    CPKINetworkCall& operator=(const CPKINetworkCall&) = delete;
};

// An address as the transport traces it: the user information of "scheme://user:pass@host"
// left out, the rest as given. Clients tracing addresses use it, so no secret reaches a trace.
std::string PKIAddressForTrace(const std::string& address);
