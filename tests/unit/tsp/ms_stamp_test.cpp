// GetMSStamp and FreeMSStamp: stamps from the local Authenticode end point checked by openssl,
// the 407 round, the administrator's address list, and the request's Base64 body.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "loopback_peer.h"
#include "net_test_util.h"
#include "trovane_tsp.h"
#include "tsp_test_util.h"

using namespace net_test;
using namespace tsp_test;

namespace {

const char kAllowed[] = "\\config\\cades\\tsppolicy\\AllowedMSTSPs";
const char kDefault[] = "\\config\\cades\\tsppolicy\\DefaultMSTSPURL";

struct Stamp {
    PCRYPT_DATA_BLOB blob = nullptr;
    DWORD error = 0;
    ~Stamp() { EXPECT_TRUE(FreeMSStamp(blob)); }
};

void get(Stamp& stamp, const std::string& data, const wchar_t* url,
         PCRYPT_ATTRIBUTES attributes = nullptr) {
    CRYPT_DATA_BLOB in{static_cast<DWORD>(data.size()), (BYTE*)data.data()};
    CSP_SetLastError(0);
    stamp.blob = GetMSStamp(&in, url, attributes);
    stamp.error = CSP_GetLastError();
}

// A path prefix that the peer answers with 407 once.
std::string once407() {
    static std::atomic<int> n{0};
    return "/bad/auth407-ms" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

// True when openssl verifies the SignedData up to the family's root and finds data inside.
bool verifies(const Stamp& stamp, const std::string& fam, const std::string& data) {
    std::string dir = trv_test::home() + "/";
    std::string in = dir + "ms-" + fam + ".p7", out = dir + "ms-" + fam + ".out";
    FILE* f = std::fopen(in.c_str(), "wb");
    std::fwrite(stamp.blob->pbData, 1, stamp.blob->cbData, f);
    std::fclose(f);
    if (!openssl("cms -verify -inform DER -binary -purpose any -in '" + in + "' -CAfile root-" +
                 fam + ".pem -out '" + out + "'")) {
        return false;
    }
    Bytes content = read_file(out);
    return std::string(content.begin(), content.end()) == data;
}

}  // namespace

TEST(GetMSStamp, StampsFromTheLocalEndPointVerifyWithOpenssl) {
    const std::string data = "signature value to be time-stamped";
    for (const char* fam : {"rsa", "gost"}) {
        SCOPED_TRACE(fam);
        Stamp stamp;
        std::wstring url = wide(trv_test::peer_url(std::string("authenticode-") + fam));
        get(stamp, data, url.c_str());
        ASSERT_NE(stamp.blob, nullptr) << std::hex << stamp.error;
        EXPECT_TRUE(verifies(stamp, fam, data));
    }
    // Attributes given by the caller travel in the request; the end point ignores them.
    BYTE value[] = {0x05, 0x00};
    CRYPT_ATTR_BLOB values[] = {{2, value}};
    CRYPT_ATTRIBUTE attr{const_cast<LPSTR>("1.2.3.4"), 1, values};
    CRYPT_ATTRIBUTES attrs{1, &attr};
    Stamp stamp;
    std::wstring url = wide(trv_test::peer_url("authenticode-rsa"));
    get(stamp, data, url.c_str(), &attrs);
    ASSERT_NE(stamp.blob, nullptr) << std::hex << stamp.error;
    EXPECT_TRUE(verifies(stamp, "rsa", data));
}

TEST(GetMSStamp, AnswersAProxyAuthenticationRoundOnce) {
    Stamp stamp;
    std::wstring url = wide(peer(once407() + "/authenticode/rsa"));
    get(stamp, "data", url.c_str());
    ASSERT_NE(stamp.blob, nullptr) << std::hex << stamp.error;
    EXPECT_TRUE(verifies(stamp, "rsa", "data"));

    Stamp twice;
    std::wstring always = wide(peer("/bad/http-407/authenticode/rsa"));
    get(twice, "data", always.c_str());
    EXPECT_EQ(twice.blob, nullptr);
    EXPECT_EQ(twice.error, (DWORD)TSP_E_HTTP_STATUS);
}

// What reaches the service: without a proxy there is no challenge to answer, so the retry after a
// 407 is the same request again, with no credentials of any scheme; a second 407 ends the call.
TEST(GetMSStamp, RetriesAfterA407WithTheSameRequest) {
    const std::string challenge = "Proxy-Authenticate: Negotiate\r\nProxy-Authenticate: Basic\r\n";
    struct Case {
        const char* name;
        std::vector<trv_test::LoopbackPeer::Answer> answers;
        DWORD error;  // 0: the stamp comes back
    } cases[] = {
        {"407, then 200", {{407, challenge, ""}, {200, "", "AAEC"}}, 0},
        {"407 twice", {{407, challenge, ""}}, (DWORD)TSP_E_HTTP_STATUS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        trv_test::LoopbackPeer service(c.answers);
        std::wstring url = wide(service.url("/ms"));
        Stamp stamp;
        get(stamp, "data", url.c_str());
        std::vector<std::string> seen = service.requests();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1], seen[0]);
        for (const std::string& request : seen) {
            EXPECT_EQ(request.find("Authorization"), std::string::npos) << request;
            EXPECT_EQ(request.find("POST /ms "), 0u) << request;
        }
        if (c.error == 0) {
            ASSERT_NE(stamp.blob, nullptr) << std::hex << stamp.error;
            EXPECT_EQ(Bytes(stamp.blob->pbData, stamp.blob->pbData + stamp.blob->cbData),
                      (Bytes{0x00, 0x01, 0x02}));
        } else {
            EXPECT_EQ(stamp.blob, nullptr);
            EXPECT_EQ(stamp.error, c.error);
        }
    }
}

// A transport that fails by raising, as a host's own transport may.
DWORD raising_transport(LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, const PKI_TRANSPORT_AUTH*,
                        const PKI_TRANSPORT_BUFFER*, PKI_TRANSPORT_BUFFER*) {
    ATL::AtlThrow(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
}

TEST(GetMSStamp, AnExceptionOfTheExchangeLeavesItsHresultAsTheLastError) {
    Trovane::PKI::detail::PKITransport previous =
        Trovane::PKI::detail::SetPKITransport(&raising_transport);
    Stamp stamp;
    get(stamp, "data", L"http://tsa.example/ms");
    Trovane::PKI::detail::SetPKITransport(previous);
    EXPECT_EQ(stamp.blob, nullptr);
    EXPECT_EQ(stamp.error, (DWORD)HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
}

TEST(GetMSStamp, OnlyAddressesThePolicyAllows) {
    RecordingTransport transport;
    g_recorded.statuses = {200};
    g_recorded.reply = "AAEC";
    ASSERT_EQ(support_registry_set_multi_string(kAllowed, "http://tsa.example/ms\0\0"), 0);
    ASSERT_EQ(support_registry_set_string(kDefault, "http://tsa.example/ms"), 0);
    struct Case {
        const wchar_t* url;
        DWORD error;
    } cases[] = {
        {L"http://TSA.example/ms", ERROR_ACCESS_DISABLED_BY_POLICY},  // exact comparison
        {L"http://other.example/ms", ERROR_ACCESS_DISABLED_BY_POLICY},
        {L"http://tsa.example/ms", 0},
        {nullptr, 0},  // the default, which the list holds
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url ? std::string(c.url, c.url + wcslen(c.url)) : "default");
        int before = g_recorded.calls;
        Stamp stamp;
        get(stamp, "data", c.url);
        if (c.error != 0) {
            EXPECT_EQ(stamp.blob, nullptr);
            EXPECT_EQ(stamp.error, c.error);
            EXPECT_EQ(g_recorded.calls, before);  // nothing sent
        } else {
            ASSERT_NE(stamp.blob, nullptr);
            EXPECT_EQ(g_recorded.address, L"http://tsa.example/ms");
            EXPECT_TRUE(g_recorded.headerNull);
            EXPECT_EQ(g_recorded.agent, L"Trovane stampagent.dll");
        }
    }
    // A default outside the list is refused as well.
    ASSERT_EQ(support_registry_set_string(kDefault, "http://other.example/ms"), 0);
    Stamp refused;
    get(refused, "data", nullptr);
    EXPECT_EQ(refused.error, (DWORD)ERROR_ACCESS_DISABLED_BY_POLICY);
    support_registry_delete_value(kAllowed);

    // No list and no default: an empty address, and the transport's status decides.
    support_registry_delete_value(kDefault);
    g_recorded.statuses = {0};
    Stamp empty;
    get(empty, "data", nullptr);
    EXPECT_EQ(g_recorded.address, L"");
    EXPECT_EQ(empty.blob, nullptr);
    EXPECT_EQ(empty.error, (DWORD)TSP_E_HTTP_STATUS);
}

TEST(GetMSStamp, SendsTheRequestAsBase64InLinesOf76) {
    RecordingTransport transport;
    g_recorded.statuses = {200};
    g_recorded.reply = "AAEC";
    // The encoded request is 31 bytes longer than the data.
    struct Case {
        size_t data;
        size_t length;
        const char* tail;
    } cases[] = {
        {26, 76 + 2, ""},        // 57 bytes: one full line and its CR LF
        {27, 76 + 2 + 4, "=="},  // 58 bytes
        {29, 76 + 2 + 4, ""},    // 60 bytes
    };
    for (const Case& c : cases) {
        Stamp stamp;
        get(stamp, std::string(c.data, 'x'), L"http://tsa.example/ms");
        ASSERT_NE(stamp.blob, nullptr);
        std::string body(g_recorded.body.begin(), g_recorded.body.end());
        ASSERT_EQ(body.size(), c.length) << body;
        EXPECT_EQ(body.substr(76, 2), "\r\n");
        if (*c.tail != '\0') {
            EXPECT_EQ(body.substr(body.size() - 2), c.tail) << body;
        } else {
            EXPECT_EQ(body.find('='), std::string::npos) << body;
        }
    }
}

TEST(GetMSStamp, FailuresReturnNullWithTheirError) {
    EXPECT_TRUE(FreeMSStamp(nullptr));
    CSP_SetLastError(0);
    EXPECT_EQ(GetMSStamp(nullptr, L"http://tsa.example/ms", nullptr), nullptr);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);

    RecordingTransport transport;
    struct Case {
        DWORD status;
        std::string reply;
        DWORD error;
    } cases[] = {
        {500, "AAEC", (DWORD)TSP_E_HTTP_STATUS},
        {200, "", (DWORD)ERROR_INVALID_DATA},        // granted, but nothing in it
        {200, "\r\n==", (DWORD)ERROR_INVALID_DATA},  // no Base64 characters
    };
    for (const Case& c : cases) {
        g_recorded.statuses = {c.status};
        g_recorded.reply = c.reply;
        Stamp stamp;
        get(stamp, "data", L"http://tsa.example/ms");
        EXPECT_EQ(stamp.blob, nullptr);
        EXPECT_EQ(stamp.error, c.error);
    }
}
