// GetMSStamp and FreeMSStamp: the Authenticode time-stamp of a piece of data for host
// applications.
#include <climits>
#include <cstring>
#include <vector>

#include "atl/atlenc.h"
#include "atl/atlexcept.h"
#include "common/trace_line.h"
#include "trovane_common.h"
#include "trovane_tsp.h"
#include "tsp/http_exchange.h"
#include "tsp/policy_value.h"
#include "win32/last_error.h"

namespace {

const DWORD kHttpStatusError = static_cast<DWORD>(TSP_E_HTTP_STATUS);
const uint64_t kProxyAuthRequired = 407;

// With the transport's error, when it gave one: the last error the caller sees is the fixed code.
void traceStatus(int line, uint64_t status, DWORD transport) {
    TRV_TRACE_AT(tsp_db_ctx, line, "GetMSStamp", "HTTP STATUS: %d\n", static_cast<int>(status));
    if (transport != 0) {
        TRV_TRACE_AT(tsp_db_ctx, line, "GetMSStamp", "Transport error: 0x%08x (%s)\n",
                     static_cast<unsigned>(transport), TransportErrorText(transport).c_str());
    }
}

PCRYPT_DATA_BLOB fail(DWORD error) {
    trv::set_failure(error);
    return nullptr;
}

bool allowed(const Trovane::PKI::CGPStrings& list, const std::wstring& address) {
    return !list.present() || list.values().count(address) != 0;
}

}  // namespace

extern "C" {

PCRYPT_DATA_BLOB GetMSStamp(PCRYPT_DATA_BLOB data, const wchar_t* url,
                            PCRYPT_ATTRIBUTES attributes) {
    if (data == nullptr || (data->cbData != 0 && data->pbData == nullptr) ||
        (attributes != nullptr && attributes->cAttr != 0 && attributes->rgAttr == nullptr)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    std::wstring address;
    try {
        wchar_t* unused = nullptr;
        wchar_t* section = const_cast<wchar_t*>(L"tsppolicy");
        Trovane::PKI::CGPStrings allowedList;
        Trovane::PKI::CGPString defaultUrl;
        allowedList.Load(unused, section, L"AllowedMSTSPs", L"MSTSAsAllowedSetted", false);
        defaultUrl.Load(unused, section, L"DefaultMSTSPURL");
        address = url != nullptr ? std::wstring(url) : defaultUrl.value();
        if (!allowed(allowedList, address)) {
            return fail(ERROR_ACCESS_DISABLED_BY_POLICY);
        }
    } catch (const ATL::CAtlException& e) {
        return fail(static_cast<DWORD>(e.m_hr));
    } catch (...) {
        return fail(ERROR_OUTOFMEMORY);
    }

    CRYPT_TIME_STAMP_REQUEST_INFO info{};
    info.pszTimeStampAlgorithm = const_cast<LPSTR>("1.3.6.1.4.1.311.3.2.1");
    info.pszContentType = const_cast<LPSTR>(szOID_RSA_data);
    info.Content.cbData = data->cbData;
    info.Content.pbData = data->pbData;
    if (attributes != nullptr) {
        info.cAttribute = attributes->cAttr;
        info.rgAttribute = attributes->rgAttr;
    }
    DWORD encodedSize = 0;
    if (!CryptEncodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, PKCS_TIME_REQUEST, &info,
                           nullptr, &encodedSize)) {
        return nullptr;  // the last error is the encoder's
    }
    std::vector<BYTE> encoded(encodedSize);
    if (!CryptEncodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, PKCS_TIME_REQUEST, &info,
                           encoded.data(), &encodedSize)) {
        return nullptr;
    }
    encoded.resize(encodedSize);

    // Base64 in lines of 76 characters; a request whose text would pass INT_MAX is refused.
    if (encoded.size() > static_cast<size_t>(INT_MAX)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    int textLength = ATL::Base64EncodeGetRequiredLength(static_cast<int>(encoded.size()));
    if (textLength < 0) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    std::vector<char> text(static_cast<size_t>(textLength) + 2);
    if (!ATL::Base64Encode(encoded.data(), static_cast<int>(encoded.size()), text.data(),
                           &textLength)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    // Every full line of the request text ends with CR LF, the last one too; the encoder leaves
    // that one off.
    if (!encoded.empty() && encoded.size() % 57 == 0) {
        text[static_cast<size_t>(textLength)] = '\r';
        text[static_cast<size_t>(textLength) + 1] = '\n';
        textLength += 2;
    }

    Trovane::CBlob reply;
    uint64_t status = 0;
    try {
        Trovane::CBlob body(reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<size_t>(textLength));
        WinHTTPParams params;
        params.address = address;
        reply =
            SendRequest(&params, L"Trovane stampagent.dll", nullptr, &body, false, false, nullptr);
        if (params.httpStatus == kProxyAuthRequired) {
            // The same request once more. The record names no proxy and no proxy credentials, so
            // there is no challenge this side could answer: a proxy in between may let it pass.
            reply = SendRequest(&params, L"Trovane stampagent.dll", nullptr, &body, false, false,
                                nullptr);
        }
        status = params.httpStatus;
    } catch (const ATL::CAtlException& e) {
        return fail(static_cast<DWORD>(e.m_hr));
    } catch (...) {
        return fail(kHttpStatusError);
    }
    if (status != 200) {
        traceStatus(__LINE__, status, CSP_GetLastError());
        return fail(kHttpStatusError);
    }

    int decodedLength = 0;
    if (reply.cbData() > static_cast<size_t>(INT_MAX) ||
        !ATL::Base64Decode(reinterpret_cast<const char*>(reply.pbData()),
                           static_cast<int>(reply.cbData()), nullptr, &decodedLength) ||
        decodedLength == 0) {
        // A reply without a stamp in it.
        return fail(ERROR_INVALID_DATA);
    }
    auto* result = static_cast<PCRYPT_DATA_BLOB>(LocalAlloc(0, sizeof(CRYPT_DATA_BLOB)));
    if (result == nullptr) {
        return fail(ERROR_OUTOFMEMORY);
    }
    auto* bytes = static_cast<BYTE*>(LocalAlloc(0, static_cast<SIZE_T>(decodedLength)));
    if (bytes == nullptr) {
        LocalFree(result);
        return fail(ERROR_OUTOFMEMORY);
    }
    ATL::Base64Decode(reinterpret_cast<const char*>(reply.pbData()),
                      static_cast<int>(reply.cbData()), bytes, &decodedLength);
    result->cbData = static_cast<DWORD>(decodedLength);
    result->pbData = bytes;
    return result;
}

BOOL FreeMSStamp(PCRYPT_DATA_BLOB stamp) {
    if (stamp != nullptr) {
        if (stamp->pbData != nullptr) {
            LocalFree(stamp->pbData);
        }
        LocalFree(stamp);
    }
    return TRUE;
}

}  // extern "C"
