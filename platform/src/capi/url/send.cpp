// SendPKIRequest: the provider runtime's POST transport over the platform's HTTP client.
#include <curl/curl.h>

#include <cstring>
#include <new>

#include "base/guarded.h"
#include "capi/url/client_cert.h"  // first: OpenSSL before the CryptoAPI headers
#include "net/http.h"
#include "provider/pkirequest.h"
#include "win32/fail.h"

namespace {

// libcurl's scheme mask for a client's authentication type; 0 for a type that names none.
long curl_scheme(DWORD type) {
    switch (type) {
        case PKI_AUTH_BASIC:
            return static_cast<long>(CURLAUTH_BASIC);
        case PKI_AUTH_NTLM:
            return static_cast<long>(CURLAUTH_NTLM);
        case PKI_AUTH_DIGEST:
            return static_cast<long>(CURLAUTH_DIGEST);
        case PKI_AUTH_NEGOTIATE:
            // Negotiate, or whatever else the peer offers when it does not speak it.
            return static_cast<long>(CURLAUTH_ANY);
        default:
            return 0;
    }
}

// Never sent without the certificate the caller asked to present: over plain http, or when its
// key cannot be had, the exchange fails before anything goes out.
trv::net::ClientIdentity identity_for(const std::string& url, PCCERT_CONTEXT cert) {
    // Tested first, so for any other scheme the private key is not even requested from its
    // provider.
    if (trv::net::url_scheme(url) != "https") {
        trv::fail_win32(ERROR_NOT_SUPPORTED);
    }
    return trv::net::client_identity(cert);
}

// The common body of the three Send functions. It returns the HTTP status of whatever reply
// arrived, so a 404 or 500 is a completed exchange with its body in pReply. 0 means that no reply
// was delivered, and pReply is then unchanged.
DWORD send_request(LPCWSTR pwszAddress, LPCWSTR pwszAgent, LPCWSTR pwszHeader, LPCWSTR pwszProxy,
                   LPCWSTR pwszProxyCredentials, const PKI_TRANSPORT_AUTH* pAuth,
                   const PKI_TRANSPORT_BUFFER* pRequest, PKI_TRANSPORT_BUFFER* pReply,
                   DWORD dwTimeoutMs, DWORD cbMaxReply) {
    DWORD status = 0;
    trv::guarded([&]() -> bool {
        // An empty request may have a null pbData, but a nonzero cbData needs a pointer and must
        // fit in cbCapacity. A pAuth structure shorter than the one known here is refused, since
        // its later fields are read below.
        if (pwszAddress == nullptr || pRequest == nullptr || pReply == nullptr ||
            (pRequest->cbData != 0 && pRequest->pbData == nullptr) ||
            pRequest->cbData > pRequest->cbCapacity ||
            (pAuth != nullptr && pAuth->cbSize < sizeof(PKI_TRANSPORT_AUTH))) {
            trv::fail(E_INVALIDARG);
        }
        trv::net::HttpRequest request;
        request.url = trv::net::narrow(pwszAddress);
        // Declared outside the if because request.client keeps a pointer to it, which must stay
        // valid until http_exchange returns.
        trv::net::ClientIdentity client;
        if (pAuth != nullptr && pAuth->pClientCert != nullptr) {
            client = identity_for(request.url, pAuth->pClientCert);
            request.client = &client;
        }
        request.post = true;
        request.body = pRequest->pbData;
        request.body_size = pRequest->cbData;
        request.agent = trv::net::narrow(pwszAgent);
        if (pwszHeader != nullptr && *pwszHeader != L'\0') {
            request.headers.push_back(trv::net::narrow(pwszHeader));
        }
        request.proxy = trv::net::narrow(pwszProxy);
        request.proxy_credentials = trv::net::narrow(pwszProxyCredentials);
        if (pAuth != nullptr) {
            request.proxy_auth = curl_scheme(pAuth->dwProxyAuthType);
            request.user = trv::net::narrow(pAuth->pwszUserName);
            // The password and the server's scheme are taken over only with a user name. The
            // proxy's scheme above is set either way, since the proxy credentials come as a
            // separate argument.
            if (!request.user.empty()) {
                request.password = trv::net::narrow(pAuth->pwszPassword);
                request.server_auth = curl_scheme(pAuth->dwAuthType);
            }
        }
        // An explicit timeout wins, then the one in pAuth, then the configured one.
        // SendPKIRequestAuth passes 0, so a value of 5000 in pAuth is used, and a 0 there falls
        // through to the configuration.
        if (dwTimeoutMs == 0 && pAuth != nullptr) {
            dwTimeoutMs = pAuth->dwTimeoutMs;
        }
        request.timeout_ms = dwTimeoutMs != 0 ? dwTimeoutMs : trv::net::configured_timeout_ms();
        request.max_body = cbMaxReply != 0 ? cbMaxReply : trv::net::configured_max_body();
        if (DWORD error = trv::net::offline_error(request)) {
            trv::set_failure(
                error);  // refused without raising: the common answer of an offline peer
            return false;
        }
        trv::net::HttpReply reply = trv::net::http_exchange(request);
        // The copy is made before the old reply is released, so a failed allocation leaves the
        // caller's buffer intact. An empty body gives a null pointer and a length of 0.
        BYTE* data = nullptr;
        if (!reply.body.empty()) {
            data = new BYTE[reply.body.size()];
            std::memcpy(data, reply.body.data(), reply.body.size());
        }
        // The previous buffer is freed with delete[], so pbData must come in either null or
        // allocated with new[]. The caller owns the new array and has to release it the same way.
        delete[] pReply->pbData;
        pReply->pbData = data;
        pReply->cbData = static_cast<DWORD>(reply.body.size());
        pReply->cbCapacity = pReply->cbData;
        status = static_cast<DWORD>(reply.status);
        return true;
    });
    return status;
}

}  // namespace

extern "C" {

// The two zeros leave both the timeout and the reply limit to the configuration.
DWORD WINAPI SendPKIRequest(LPCWSTR pwszAddress, LPCWSTR pwszAgent, LPCWSTR pwszHeader,
                            LPCWSTR pwszProxy, LPCWSTR pwszProxyCredentials,
                            const PKI_TRANSPORT_BUFFER* pRequest, PKI_TRANSPORT_BUFFER* pReply) {
    return send_request(pwszAddress, pwszAgent, pwszHeader, pwszProxy, pwszProxyCredentials,
                        nullptr, pRequest, pReply, 0, 0);
}

// Here too a 0 in dwTimeoutMs or cbMaxReply selects the configured value, not an unlimited one.
DWORD WINAPI SendPKIRequestEx(LPCWSTR pwszAddress, LPCWSTR pwszAgent, LPCWSTR pwszHeader,
                              LPCWSTR pwszProxy, LPCWSTR pwszProxyCredentials,
                              const PKI_TRANSPORT_BUFFER* pRequest, PKI_TRANSPORT_BUFFER* pReply,
                              DWORD dwTimeoutMs, DWORD cbMaxReply) {
    return send_request(pwszAddress, pwszAgent, pwszHeader, pwszProxy, pwszProxyCredentials,
                        nullptr, pRequest, pReply, dwTimeoutMs, cbMaxReply);
}

DWORD WINAPI SendPKIRequestAuth(LPCWSTR pwszAddress, LPCWSTR pwszAgent, LPCWSTR pwszHeader,
                                LPCWSTR pwszProxy, LPCWSTR pwszProxyCredentials,
                                const PKI_TRANSPORT_AUTH* pAuth,
                                const PKI_TRANSPORT_BUFFER* pRequest,
                                PKI_TRANSPORT_BUFFER* pReply) {
    return send_request(pwszAddress, pwszAgent, pwszHeader, pwszProxy, pwszProxyCredentials, pAuth,
                        pRequest, pReply, 0, 0);
}

DWORD WINAPI GetPKIRequestTimeout(void) {
    // Set beforehand, so the built-in default is returned if reading the configuration throws.
    DWORD timeout = trv::net::kDefaultTimeoutMs;
    trv::guarded([&] { timeout = trv::net::configured_timeout_ms(); });
    return timeout;
}

// Returns 0 when no offline error applies, and also for a null address or when the check itself
// throws, so 0 does not prove that the address can be reached.
DWORD WINAPI PKIAddressOfflineError(LPCWSTR pwszAddress, LPCWSTR pwszProxy) {
    DWORD error = 0;
    trv::guarded([&] {
        if (pwszAddress != nullptr) {
            trv::net::HttpRequest request;
            request.url = trv::net::narrow(pwszAddress);
            request.proxy = trv::net::narrow(pwszProxy);
            error = trv::net::offline_error(request, false);
        }
    });
    return error;
}

void WINAPI PKIBeginNetworkCall(void) {
    trv::guarded([] { trv::net::begin_call(); });
}

void WINAPI PKIEndNetworkCall(void) {
    trv::net::end_call();
}

// A failure to read the setting counts as not offline, because the flag starts as false.
BOOL WINAPI PKINetworkOffline(void) {
    bool offline = false;
    trv::guarded([&] { offline = trv::net::configured_offline(); });
    return offline ? TRUE : FALSE;
}

// Builds the identity that send_request would present and drops it at once. TRUE therefore means
// that the address is https and the key could be had and matched the certificate; no request is
// sent to the address.
BOOL WINAPI CheckPKIClientCertificate(LPCWSTR pwszAddress, PCCERT_CONTEXT pClientCert) {
    return trv::guarded([&] {
        if (pwszAddress == nullptr || pClientCert == nullptr) {
            trv::fail(E_INVALIDARG);
        }
        identity_for(trv::net::narrow(pwszAddress), pClientCert);
    });
}

}  // extern "C"

// Kept outside the extern "C" block because it takes and returns C++ strings.
std::string PKIAddressForTrace(const std::string& address) {
    return trv::net::url_for_trace(address);
}
