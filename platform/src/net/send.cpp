// SendPKIRequest: the provider runtime's POST transport over the platform's HTTP client.
#include <cstring>
#include <new>

#include "base/guarded.h"
#include "net/http.h"
#include "provider/pkirequest.h"

namespace {

// Both exports end here. The result is the HTTP status of whatever reply came, 404 as well as 200;
// it stays 0 when a check or the exchange fails, and pReply is then as the caller left it.
DWORD send_request(LPCWSTR pwszAddress, LPCWSTR pwszAgent, LPCWSTR pwszHeader, LPCWSTR pwszProxy,
                   LPCWSTR pwszProxyCredentials, const PKI_TRANSPORT_BUFFER* pRequest,
                   PKI_TRANSPORT_BUFFER* pReply, DWORD dwTimeoutMs, DWORD cbMaxReply) {
    DWORD status = 0;
    trv::guarded([&] {
        // A null pbData is accepted only with cbData 0, an empty POST; a size above the buffer's
        // own capacity is refused before the address is even converted.
        if (pwszAddress == nullptr || pRequest == nullptr || pReply == nullptr ||
            (pRequest->cbData != 0 && pRequest->pbData == nullptr) ||
            pRequest->cbData > pRequest->cbCapacity) {
            trv::fail(E_INVALIDARG);
        }
        trv::net::HttpRequest request;
        request.url = trv::net::narrow(pwszAddress);
        request.post = true;
        request.body = pRequest->pbData;
        request.body_size = pRequest->cbData;
        request.agent = trv::net::narrow(pwszAgent);
        if (pwszHeader != nullptr && *pwszHeader != L'\0') {
            request.headers.push_back(trv::net::narrow(pwszHeader));
        }
        // A null proxy becomes an empty string here, and that means a direct connection.
        request.proxy = trv::net::narrow(pwszProxy);
        request.proxy_credentials = trv::net::narrow(pwszProxyCredentials);
        // Zero stands for the configured limit; SendPKIRequest passes it for both.
        request.timeout_ms = dwTimeoutMs != 0 ? dwTimeoutMs : trv::net::configured_timeout_ms();
        request.max_body = cbMaxReply != 0 ? cbMaxReply : trv::net::configured_max_body();
        trv::net::HttpReply reply = trv::net::http_exchange(request);
        // The new buffer is filled before the old one goes, so a failed allocation leaves pReply
        // intact. An empty body gives a null pbData with cbData 0.
        BYTE* data = nullptr;
        if (!reply.body.empty()) {
            data = new BYTE[reply.body.size()];
            std::memcpy(data, reply.body.data(), reply.body.size());
        }
        // The old buffer is released with delete[]: pReply->pbData must come in null or from a
        // matching new[], and what is stored here needs the same release.
        delete[] pReply->pbData;
        pReply->pbData = data;
        pReply->cbData = static_cast<DWORD>(reply.body.size());
        pReply->cbCapacity = pReply->cbData;
        status = static_cast<DWORD>(reply.status);
    });
    return status;
}

}  // namespace

extern "C" {

DWORD WINAPI SendPKIRequest(LPCWSTR pwszAddress, LPCWSTR pwszAgent, LPCWSTR pwszHeader,
                            LPCWSTR pwszProxy, LPCWSTR pwszProxyCredentials,
                            const PKI_TRANSPORT_BUFFER* pRequest, PKI_TRANSPORT_BUFFER* pReply) {
    return send_request(pwszAddress, pwszAgent, pwszHeader, pwszProxy, pwszProxyCredentials,
                        pRequest, pReply, 0, 0);
}

DWORD WINAPI SendPKIRequestEx(LPCWSTR pwszAddress, LPCWSTR pwszAgent, LPCWSTR pwszHeader,
                              LPCWSTR pwszProxy, LPCWSTR pwszProxyCredentials,
                              const PKI_TRANSPORT_BUFFER* pRequest, PKI_TRANSPORT_BUFFER* pReply,
                              DWORD dwTimeoutMs, DWORD cbMaxReply) {
    return send_request(pwszAddress, pwszAgent, pwszHeader, pwszProxy, pwszProxyCredentials,
                        pRequest, pReply, dwTimeoutMs, cbMaxReply);
}

}  // extern "C"
