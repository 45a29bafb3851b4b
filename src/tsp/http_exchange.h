// The HTTP exchange of the time-stamp and OCSP clients: one encoded request POSTed to a service,
// the reply body back, and the connection record each client keeps for its service.
#pragma once

#include <cstdint>
#include <string>

#include "capi/wincrypt.h"
#include "provider/pkirequest.h"
#include "tsp/private.h"
#include "util/blob.h"

// The connection record of a client: service address and credentials, proxy and the HTTP status
// of the last exchange. Owners copy it member by member; passwords are wiped when it goes.
struct WinHTTPParams {
    WinHTTPParams() = default;
    WinHTTPParams(const WinHTTPParams&) = default;
    WinHTTPParams& operator=(const WinHTTPParams&) = default;
    ~WinHTTPParams();

    std::wstring address;   // service URL
    int64_t authType = 0;   // service authentication scheme (0, 1, 2, 8, 16)
    std::wstring userName;  // service credentials, sent when the user name is not empty
    std::wstring password;
    PCCERT_CONTEXT clientCert = nullptr;  // TLS client certificate, not owned
    std::wstring proxyAddress;            // empty: no proxy
    bool proxyGiven = false;              // the owner's caller named a proxy (also a null one)
    std::wstring reserved1;
    int64_t proxyAuthType = 0;  // proxy authentication scheme (0, 1, 2, 8, 16)
    std::wstring proxyUserName;
    std::wstring proxyPassword;
    uint64_t httpStatus = 0;  // written by SendRequest
    DWORD timeoutMs = 0;      // time-out of the next exchange in milliseconds; 0: the configured
    bool reservedFlag = true;
    std::wstring reserved2;
};

// POSTs body to params->address and returns the reply body; the HTTP status goes to
// params->httpStatus and the thread's last error says what the transport made of it: without a
// status (0) the transport's error (ERROR_INTERNET_TIMEOUT, ERROR_FILE_TOO_LARGE for a reply over
// the cap, ERROR_INTERNET_CONNECTION_RESET, ERROR_INTERNET_INVALID_SERVER_RESPONSE, ...),
// ERROR_INTERNET_REDIRECT_FAILED for a redirect (never followed), else 0; on the URL retrieval's
// path the retrieval's error when it failed. header is
// one header line or null. unused is not acted upon. An OCSP request ("Content-type:
// application/ocsp-request") without proxy and without service credentials or client
// certificate goes through the platform's URL retrieval when the configuration value
// OcspValiditySeconds of "\config\Brannock\cache_settings" is 1 or more; allowCache lets the cache
// answer it and cacheResync is the retrieval's re-synchronisation time (may be null). Every other
// request goes straight to the transport, with the service credentials as HTTP authentication, the
// proxy credentials in the proxy's scheme and the client certificate presented in the TLS
// handshake. A client certificate the transport could not present (an address other than https, a
// private key that cannot be had) raises the transport's error before anything is sent
// (ERROR_NOT_SUPPORTED, CRYPT_E_NO_KEY_PROPERTY, ... as HRESULTs). A libcurl that cannot be
// loaded raises HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) on both paths. Raises ATL::CAtlException.
Trovane::CBlob SendRequest(WinHTTPParams* params, wchar_t const* agent, wchar_t const* header,
                           Trovane::CBlob* body, bool unused, bool allowCache,
                           FILETIME* cacheResync);

// Whether SendRequest with these arguments would fail at once, sending nothing, because the
// service's origin is backed off by the transport (it failed to answer lately); the HTTP status
// and the thread's last error are then set as that failure sets them. Asked before a request is
// built: an offline service costs its client nothing but this.
bool RefusedOffline(WinHTTPParams& params, const wchar_t* header, bool allowCache);

// The platform's English text of a transport error for a trace line ("" when it has none).
std::string TransportErrorText(DWORD error);

namespace Trovane {
namespace PKI {
namespace detail {

// The transport SendRequest calls on its direct path (SendPKIRequestAuth); tests put a recorder
// of its arguments in its place. Returns the previous one.
typedef DWORD (*PKITransport)(LPCWSTR address, LPCWSTR agent, LPCWSTR header, LPCWSTR proxy,
                              LPCWSTR proxyCredentials, const PKI_TRANSPORT_AUTH* auth,
                              const PKI_TRANSPORT_BUFFER* request, PKI_TRANSPORT_BUFFER* reply);
PKITransport SetPKITransport(PKITransport transport);

// The capacity of the request buffer for a body of n bytes: 4096 doubled until it holds n, n
// itself above 0x80000000, 0 for an empty body.
DWORD RequestCapacity(size_t n);

}  // namespace detail
}  // namespace PKI
}  // namespace Trovane
