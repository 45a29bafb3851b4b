// The recorder that tests of the time-stamp client put in the transport's place.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "atl/atlexcept.h"
#include "tsp/http_exchange.h"

namespace tsp_test {

namespace detail = Trovane::PKI::detail;

// The HRESULT that f raises, S_OK when it returns.
inline HRESULT hresult(const std::function<void()>& f) {
    try {
        f();
    } catch (const ATL::CAtlException& e) {
        return e.m_hr;
    }
    return S_OK;
}

struct Recorded {
    int calls = 0;
    std::wstring address, agent, header, proxy, proxyCredentials;
    bool headerNull = false;
    DWORD authType = 0, proxyAuthType = 0;
    std::wstring user, password;
    PCCERT_CONTEXT cert = nullptr;
    DWORD length = 0, capacity = 0;
    std::vector<unsigned char> body;
    std::vector<DWORD> proxyAuthTypes;  // of every call
    // What the recorder answers: the status of each call in turn (the last one repeats).
    std::vector<DWORD> statuses{202};
    std::string reply = "reply";
};
inline Recorded g_recorded;

inline std::wstring text(LPCWSTR s) {
    return s != nullptr ? std::wstring(s) : std::wstring(L"<null>");
}

inline DWORD recorder(LPCWSTR address, LPCWSTR agent, LPCWSTR header, LPCWSTR proxy,
                      LPCWSTR proxyCredentials, const PKI_TRANSPORT_AUTH* auth,
                      const PKI_TRANSPORT_BUFFER* request, PKI_TRANSPORT_BUFFER* reply) {
    Recorded& r = g_recorded;
    ++r.calls;
    r.address = text(address);
    r.agent = text(agent);
    r.headerNull = header == nullptr;
    r.header = text(header);
    r.proxy = text(proxy);
    r.proxyCredentials = text(proxyCredentials);
    r.authType = auth->dwAuthType;
    r.proxyAuthType = auth->dwProxyAuthType;
    r.user = text(auth->pwszUserName);
    r.password = text(auth->pwszPassword);
    r.cert = auth->pClientCert;
    r.length = request->cbData;
    r.capacity = request->cbCapacity;
    r.body.assign(request->pbData, request->pbData + request->cbData);
    r.proxyAuthTypes.push_back(auth->dwProxyAuthType);
    const std::string& answer = r.reply;
    if (!answer.empty()) {
        reply->pbData = new BYTE[answer.size()];
        std::memcpy(reply->pbData, answer.data(), answer.size());
    }
    reply->cbData = reply->cbCapacity = static_cast<DWORD>(answer.size());
    size_t i = static_cast<size_t>(r.calls - 1);
    return i < r.statuses.size() ? r.statuses[i] : r.statuses.back();
}

// Puts the recorder in the transport's place for the life of the object.
class RecordingTransport {
public:
    RecordingTransport() {
        g_recorded = Recorded();
        m_previous = detail::SetPKITransport(&recorder);
    }
    ~RecordingTransport() { detail::SetPKITransport(m_previous); }

private:
    detail::PKITransport m_previous;
};

}  // namespace tsp_test
