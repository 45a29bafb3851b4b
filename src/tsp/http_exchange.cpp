// The HTTP exchange shared by the time-stamp and OCSP clients.
#include "tsp/http_exchange.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <vector>

#include "atl/atlexcept.h"
#include "capi/net.h"
#include "support/support.h"
#include "win32/last_error.h"
#include "win32/winerror.h"

namespace {

const wchar_t kOcspHeader[] = L"Content-type: application/ocsp-request";
// The URL retrieval's time-out: 0 takes the platform's "\config\net\TimeoutMs", as the direct
// path's transport does, so the administrator's limit holds on both paths.
const DWORD kCachedRetrievalTimeoutMs = 0;
// The status of a cached retrieval that failed without one of its own.
const uint64_t kNoStatus = 456;

Trovane::PKI::detail::PKITransport g_transport = &SendPKIRequestAuth;

// Overwrites a secret through a volatile pointer, which the compiler may not drop.
void wipe(std::wstring& text) {
    volatile wchar_t* p = text.empty() ? nullptr : &text[0];
    for (size_t i = 0; i < text.size(); ++i) {
        p[i] = L'\0';
    }
    text.clear();
}

// Owns the data of a transport buffer (allocated with new[]).
struct TransportBuffer {
    PKI_TRANSPORT_BUFFER buffer{0, nullptr, 0};
    TransportBuffer() = default;
    TransportBuffer(const TransportBuffer&) = delete;
    TransportBuffer& operator=(const TransportBuffer&) = delete;
    ~TransportBuffer() { delete[] buffer.pbData; }
};

[[noreturn]] void raiseLastError() {
    ATL::AtlThrow(trv::hresult_of_last_error());
}

// A libcurl that cannot be loaded is no answer of the service: the call fails with the loader's
// code, as the platform's own network calls do, rather than the client's HTTP status code.
void raiseIfTransportMissing(DWORD error) {
    if (error == ERROR_MOD_NOT_FOUND) {
        ATL::AtlThrow(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
    }
}

bool cachedPath(const WinHTTPParams& params, const wchar_t* header) {
    if (!params.proxyAddress.empty() || !params.proxyUserName.empty()) {
        return false;
    }
    if (header == nullptr || std::wcscmp(header, kOcspHeader) != 0) {
        return false;
    }
    // The URL retrieval carries neither service credentials nor a client certificate.
    if (!params.userName.empty() || params.clientCert != nullptr) {
        return false;
    }
    long seconds = 0;
    return support_registry_get_long("\\config\\Brannock\\cache_settings\\OcspValiditySeconds",
                                     &seconds) == 0 &&
           seconds >= 1;
}

Trovane::CBlob sendDirect(WinHTTPParams& params, const wchar_t* agent, const wchar_t* header,
                          const Trovane::CBlob& body) {
    if (params.clientCert != nullptr &&
        !CheckPKIClientCertificate(params.address.c_str(), params.clientCert)) {
        // The transport could not present it: the request does not go out without it.
        raiseLastError();
    }
    std::wstring proxyCredentials;
    if (!params.proxyUserName.empty()) {
        proxyCredentials = params.proxyUserName + L":" + params.proxyPassword;
    }
    PKI_TRANSPORT_AUTH auth{};
    auth.cbSize = sizeof(auth);
    auth.dwAuthType = static_cast<DWORD>(params.authType);
    auth.pwszUserName = params.userName.c_str();
    auth.pwszPassword = params.password.c_str();
    auth.pClientCert = params.clientCert;
    auth.dwProxyAuthType = static_cast<DWORD>(params.proxyAuthType);
    auth.dwTimeoutMs = params.timeoutMs;

    TransportBuffer request;
    TransportBuffer reply;
    if (!body.empty()) {
        DWORD capacity = Trovane::PKI::detail::RequestCapacity(body.cbData());
        request.buffer.pbData = new BYTE[capacity];
        std::memcpy(request.buffer.pbData, body.pbData(), body.cbData());
        request.buffer.cbData = static_cast<DWORD>(body.cbData());
        request.buffer.cbCapacity = capacity;
    }
    DWORD status = g_transport(params.address.c_str(), agent, header, params.proxyAddress.c_str(),
                               proxyCredentials.c_str(), &auth, &request.buffer, &reply.buffer);
    // Without a status the transport's own error says what failed. A redirect is not followed
    // (the request would go to another address) and says so; any other status is the reply.
    DWORD error = status == 0 ? CSP_GetLastError()
                  : status >= 300 && status < 400 && status != 304
                      ? static_cast<DWORD>(ERROR_INTERNET_REDIRECT_FAILED)
                      : 0;
    wipe(proxyCredentials);
    params.httpStatus = status;
    if (status == 0) {
        raiseIfTransportMissing(error);
    }
    Trovane::CBlob result(reply.buffer.pbData, reply.buffer.pbData ? reply.buffer.cbData : 0);
    CSP_SetLastError(error);
    return result;
}

Trovane::CBlob sendCached(WinHTTPParams& params, const Trovane::CBlob& body, bool allowCache,
                          FILETIME* cacheResync) {
    params.httpStatus = kNoStatus;
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    DWORD chars = 0;
    if (!CryptBinaryToStringW(body.pbData(), static_cast<DWORD>(body.cbData()), flags, nullptr,
                              &chars)) {
        raiseLastError();
    }
    std::vector<wchar_t> base64(chars + 1, L'\0');
    if (!CryptBinaryToStringW(body.pbData(), static_cast<DWORD>(body.cbData()), flags,
                              base64.data(), &chars)) {
        raiseLastError();
    }
    std::wstring url = params.address + L"/";
    for (const wchar_t* p = base64.data(); *p != L'\0'; ++p) {
        switch (*p) {
            case L'=':
                url += L"%3D";
                break;
            case L'/':
                url += L"%2F";
                break;
            case L'+':
                url += L"%2B";
                break;
            default:
                url += *p;
        }
    }
    url += L"?";
    url += kOcspHeader;

    CRYPT_RETRIEVE_AUX_INFO aux;
    std::memset(&aux, 0, sizeof(aux));
    aux.cbSize = sizeof(aux);
    aux.pftCacheResync = cacheResync;
    DWORD retrieval = CRYPT_HTTP_POST_RETRIEVAL | (allowCache ? 0 : CRYPT_WIRE_ONLY_RETRIEVAL);
    void* object = nullptr;
    const DWORD timeout = params.timeoutMs != 0 ? params.timeoutMs : kCachedRetrievalTimeoutMs;
    if (!CryptRetrieveObjectByUrlW(url.c_str(), CONTEXT_OID_OCSP_RESP, retrieval, timeout, &object,
                                   nullptr, nullptr, nullptr, &aux)) {
        if (aux.dwHttpStatusCode != 0) {
            params.httpStatus = aux.dwHttpStatusCode;
        } else {
            raiseIfTransportMissing(CSP_GetLastError());
        }
        return Trovane::CBlob();
    }
    std::unique_ptr<CRYPT_BLOB_ARRAY, void (*)(void*)> array(static_cast<CRYPT_BLOB_ARRAY*>(object),
                                                             &std::free);
    if (array->cBlob != 1) {
        ATL::AtlThrow(HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    }
    Trovane::CBlob result(array->rgBlob[0].pbData, array->rgBlob[0].cbData);
    params.httpStatus = 200;
    return result;
}

}  // namespace

std::string TransportErrorText(DWORD error) {
    char text[512] = {};
    DWORD n = CSP_FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, error, 0x0409, text, sizeof text, nullptr);
    std::string out(text, n < sizeof text ? n : 0);
    while (!out.empty() && (out.back() == '\r' || out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

WinHTTPParams::~WinHTTPParams() {
    wipe(password);
    wipe(proxyPassword);
}

bool RefusedOffline(WinHTTPParams& params, const wchar_t* header, bool allowCache) {
    DWORD error = 0;
    if (cachedPath(params, header)) {
        // The URL cache may still answer; the retrieval goes to the address without a proxy.
        error = allowCache ? 0 : PKIAddressOfflineError(params.address.c_str(), nullptr);
        if (error != 0) {
            params.httpStatus = kNoStatus;
        }
    } else if (params.clientCert == nullptr && g_transport == &SendPKIRequestAuth) {
        // A client certificate is checked before the back-off is; a test's transport is its own.
        error = PKIAddressOfflineError(params.address.c_str(), params.proxyAddress.c_str());
        if (error != 0) {
            params.httpStatus = 0;
        }
    }
    if (error == 0) {
        return false;
    }
    CSP_SetLastError(error);
    return true;
}

Trovane::CBlob SendRequest(WinHTTPParams* params, wchar_t const* agent, wchar_t const* header,
                           Trovane::CBlob* body, bool, bool allowCache, FILETIME* cacheResync) {
    if (params == nullptr) {
        ATL::AtlThrow(E_POINTER);
    }
    const Trovane::CBlob empty;
    const Trovane::CBlob& request = body != nullptr ? *body : empty;
    if (cachedPath(*params, header)) {
        return sendCached(*params, request, allowCache, cacheResync);
    }
    return sendDirect(*params, agent, header, request);
}

namespace Trovane {
namespace PKI {
namespace detail {

PKITransport SetPKITransport(PKITransport transport) {
    PKITransport previous = g_transport;
    g_transport = transport != nullptr ? transport : &SendPKIRequestAuth;
    return previous;
}

DWORD RequestCapacity(size_t n) {
    if (n == 0) {
        return 0;
    }
    if (n > 0xFFFFFFFFu) {
        ATL::AtlThrow(E_OUTOFMEMORY);
    }
    if (n > 0x80000000u) {
        return static_cast<DWORD>(n);
    }
    size_t capacity = 4096;
    while (capacity < n) {
        capacity *= 2;
    }
    return static_cast<DWORD>(capacity);
}

}  // namespace detail
}  // namespace PKI
}  // namespace Trovane
