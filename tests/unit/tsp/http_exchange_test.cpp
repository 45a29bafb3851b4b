// The HTTP exchange: what reaches the transport (a recorder in its place), the choice between
// the transport and the URL retrieval, and real exchanges with the local peers.
#include "tsp/http_exchange.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "atl/atlexcept.h"
#include "capi/wincrypt.h"
#include "capi_cert_util.h"
#include "net_test_util.h"
#include "tsp_test_util.h"

using namespace net_test;
using namespace tsp_test;
using Trovane::CBlob;
namespace detail = Trovane::PKI::detail;

namespace {

// These two headers steer SendRequest: a request with the OCSP text may go to the URL retrieval,
// while one with the time-stamp text goes to the transport even when the cache value is set.
const wchar_t kOcsp[] = L"Content-type: application/ocsp-request";
const wchar_t kTsp[] = L"Content-type: application/timestamp-query";
// Registry value that opens the URL retrieval to OCSP requests: a positive number (1 or 60 below)
// does so, while 0 and an absent value both keep the request on the transport.
const char kValidity[] = "\\config\\Brannock\\cache_settings\\OcspValiditySeconds";

CBlob blob(const std::vector<unsigned char>& bytes) {
    return CBlob(bytes.data(), bytes.size());
}

}  // namespace

// The recorder answers with status 202 and the bytes "reply", so both directions are checked: the
// record's fields must arrive at the transport, and its status and bytes must come back through
// params and the return value. The proxy password is left unset to show how a lone user name is
// written.
TEST(SendRequest, HandsTheRecordAndTheBodyToTheTransport) {
    RecordingTransport transport;
    WinHTTPParams params;
    params.address = L"http://tsa.example/tsp";
    params.authType = 1;
    params.userName = L"alice";
    params.password = L"pw";
    params.proxyAddress = L"http://proxy.example:3128";
    params.proxyAuthType = 16;
    params.proxyUserName = L"bob";
    // 5000 is no multiple of 4096, so length and capacity must differ: two steps of 4096 are
    // needed, hence 8192. The marked last byte would be missing from a body cut short.
    CBlob body(5000);
    body.pbData()[4999] = 0x5A;
    CBlob reply =
        SendRequest(&params, L"Trovane stampagent.dll", kTsp, &body, true, false, nullptr);
    EXPECT_EQ(std::string((const char*)reply.pbData(), reply.cbData()), "reply");
    EXPECT_EQ(params.httpStatus, 202u);
    const Recorded& r = g_recorded;
    ASSERT_EQ(r.calls, 1);
    EXPECT_EQ(r.address, L"http://tsa.example/tsp");
    EXPECT_EQ(r.agent, L"Trovane stampagent.dll");
    EXPECT_EQ(r.header, kTsp);
    EXPECT_EQ(r.proxy, L"http://proxy.example:3128");
    EXPECT_EQ(r.proxyCredentials, L"bob:");  // an empty password still gets its colon
    EXPECT_EQ(r.proxyAuthType, 16u);
    EXPECT_EQ(r.authType, 1u);
    EXPECT_EQ(r.user, L"alice");
    EXPECT_EQ(r.password, L"pw");
    EXPECT_EQ(r.length, 5000u);
    EXPECT_EQ(r.capacity, 8192u);
    EXPECT_EQ(r.body, std::vector<unsigned char>(body.pbData(), body.pbData() + 5000));
}

// The capacity is the length rounded up to a multiple of 4096: 1 gives 4096, 4097 gives 8192, and
// 0 stays 0. Past 0x80000000 the length is returned as it is, so 0x80000001 is not rounded.
TEST(SendRequest, RequestBufferCapacityAndEmptyTexts) {
    EXPECT_EQ(detail::RequestCapacity(0), 0u);
    EXPECT_EQ(detail::RequestCapacity(1), 4096u);
    EXPECT_EQ(detail::RequestCapacity(4096), 4096u);
    EXPECT_EQ(detail::RequestCapacity(4097), 8192u);
    EXPECT_EQ(detail::RequestCapacity(0x80000000u), 0x80000000u);
    EXPECT_EQ(detail::RequestCapacity(0x80000001u), 0x80000001u);

    RecordingTransport transport;
    WinHTTPParams params;  // nothing set: empty texts go as empty strings, never null
    CBlob empty;
    // A null header must stay null for the transport, unlike the unset texts of the record. With
    // no proxy user the credentials are an empty string, without the colon that a lone user name
    // gets.
    SendRequest(&params, L"Trovane stampagent.dll", nullptr, &empty, false, false, nullptr);
    const Recorded& r = g_recorded;
    ASSERT_EQ(r.calls, 1);
    EXPECT_TRUE(r.headerNull);
    EXPECT_EQ(r.address, L"");
    EXPECT_EQ(r.proxy, L"");
    EXPECT_EQ(r.proxyCredentials, L"");
    EXPECT_EQ(r.user, L"");
    EXPECT_EQ(r.length, 0u);
    EXPECT_EQ(r.capacity, 0u);
}

// The first row meets all the conditions for the retrieval. Each later row breaks exactly one of
// them and must therefore reach the transport.
TEST(SendRequest, OnlyAnOcspRequestWithoutProxyOrCredentialsTakesTheUrlRetrieval) {
    struct Case {
        const char* name;
        const wchar_t* header;
        const wchar_t* proxy;
        const wchar_t* proxyUser;
        const wchar_t* user;
        long validity;  // -1: absent
        bool retrieval;
    } cases[] = {
        {"ocsp, cache on", kOcsp, L"", L"", L"", 1, true},
        {"ocsp, cache 0", kOcsp, L"", L"", L"", 0, false},
        {"ocsp, cache absent", kOcsp, L"", L"", L"", -1, false},
        {"ocsp with proxy", kOcsp, L"http://127.0.0.1:1", L"", L"", 60, false},
        {"ocsp with proxy user", kOcsp, L"", L"bob", L"", 60, false},
        {"ocsp with credentials", kOcsp, L"", L"", L"alice", 60, false},
        {"time-stamp", kTsp, L"", L"", L"", 60, false},
        {"no header", nullptr, L"", L"", L"", 60, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A recorder for each row starts the call count afresh, which the expected 0 or 1 below
        // depends on.
        RecordingTransport transport;
        // For -1 nothing is written; the value is absent because the row before deleted it after
        // its call.
        if (c.validity >= 0) {
            ASSERT_EQ(support_registry_set_long(kValidity, c.validity), 0);
        }
        WinHTTPParams params;
        // Nothing listens there: the retrieval fails without an HTTP status.
        params.address = L"http://127.0.0.1:1/ocsp";
        params.proxyAddress = c.proxy;
        params.proxyUserName = c.proxyUser;
        params.userName = c.user;
        // The temporary vector dies at the end of this statement, so the body relies on CBlob
        // taking its own copy of the bytes.
        CBlob body(std::vector<unsigned char>{0x30, 0x00}.data(), 2);
        CBlob reply =
            SendRequest(&params, L"Trovane statusagent.dll", c.header, &body, false, true, nullptr);
        support_registry_delete_value(kValidity);
        EXPECT_EQ(g_recorded.calls, c.retrieval ? 0 : 1);
        if (c.retrieval) {
            // 456 is what SendRequest reports when the retrieval got no HTTP status; the
            // recorder's 202 in the other branch shows that the transport answered.
            EXPECT_EQ(params.httpStatus, 456u);
            EXPECT_TRUE(reply.empty());
        } else {
            EXPECT_EQ(params.httpStatus, 202u);
        }
    }
}

// The record asks for a client certificate on a plain http address, where it cannot be presented.
// SendRequest must raise before anything is sent, which leaves the call count and the status at 0,
// instead of going on without the certificate.
TEST(SendRequest, AClientCertificateIsNeverDroppedSilently) {
    RecordingTransport transport;
    WinHTTPParams params;
    params.address = L"http://127.0.0.1:1/tsa";
    std::vector<unsigned char> der = trv_test::pki_bytes("signer-rsa.der");
    ASSERT_FALSE(der.empty());
    PCCERT_CONTEXT cert =
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), (DWORD)der.size());
    ASSERT_NE(cert, nullptr);
    // The recorded pointer is later compared with this same context, so it is freed only after the
    // last call and check.
    params.clientCert = cert;
    CBlob body(10);
    HRESULT hr = S_OK;
    try {
        SendRequest(&params, L"Trovane stampagent.dll", kTsp, &body, false, false, nullptr);
    } catch (const ATL::CAtlException& e) {
        hr = e;
    }
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(g_recorded.calls, 0);
    EXPECT_EQ(params.httpStatus, 0u);

    // Over https, with its key in a container, it reaches the transport.
    const capi_test::KeyCase& rsa = capi_test::kKeyCases[2];
    capi_test::import_key(rsa);
    capi_test::link_key(cert, rsa);
    params.address = L"https://127.0.0.1:1/tsa";
    // The recorder is the one from the refused call, so a count of 1 afterwards means that only
    // this call got through.
    SendRequest(&params, L"Trovane stampagent.dll", kTsp, &body, false, false, nullptr);
    EXPECT_EQ(g_recorded.calls, 1);
    EXPECT_EQ(g_recorded.cert, cert);
    CertFreeCertificateContext(cert);
}

// No recorder is installed here: the request really travels to the peer, whose echo shows the
// headers and the body size it received.
TEST(SendRequest, CarriesCredentialsToTheLocalPeer) {
    WinHTTPParams params;
    params.address = wide(peer("/echo"));
    params.authType = 1;  // basic
    params.userName = L"alice";
    params.password = L"s3cret";
    CBlob body(std::vector<unsigned char>(300, 7).data(), 300);
    CBlob reply =
        SendRequest(&params, L"Trovane stampagent.dll", kTsp, &body, false, false, nullptr);
    ASSERT_EQ(params.httpStatus, 200u);
    std::string echo((const char*)reply.pbData(), reply.cbData());
    EXPECT_NE(echo.find("User-Agent: Trovane stampagent.dll"), std::string::npos) << echo;
    EXPECT_NE(echo.find("Content-Type: application/timestamp-query"), std::string::npos) << echo;
    // Basic credentials are the Base64 of user name, colon and password: alice:s3cret becomes
    // YWxpY2U6czNjcmV0.
    EXPECT_NE(echo.find("Authorization: Basic YWxpY2U6czNjcmV0"), std::string::npos) << echo;
    EXPECT_NE(echo.find("Body: 300"), std::string::npos) << echo;

    // Through the peer as a proxy, with its credentials; the HTTP status of an error is kept.
    WinHTTPParams proxied;
    proxied.address = wide(peer("/bad/http-500/tsa/rsa"));
    proxied.proxyAddress = wide(peer(""));
    proxied.proxyUserName = L"bob";
    proxied.proxyPassword = L"pw";
    CBlob none =
        SendRequest(&proxied, L"Trovane stampagent.dll", kTsp, &body, false, false, nullptr);
    EXPECT_EQ(proxied.httpStatus, 500u);
    EXPECT_TRUE(none.empty());
}

TEST(SendRequest, CachedOcspExchangeWithTheLocalResponder) {
    Bytes req = ocsp_request("inter-rsa", "signer-rsa");
    ASSERT_FALSE(req.empty());
    // With 60 set, and neither proxy nor credentials in the records, the three exchanges below
    // meet the conditions for the URL retrieval.
    ScopedLong validity(kValidity, 60);
    WinHTTPParams params;
    params.address = wide(trv_test::peer_url("ocsp-inter-rsa"));
    CBlob body = blob(req);
    CBlob reply =
        SendRequest(&params, L"Trovane statusagent.dll", kOcsp, &body, false, false, nullptr);
    EXPECT_EQ(params.httpStatus, 200u) << std::hex << CSP_GetLastError();
    ASSERT_FALSE(reply.empty());
    // 0x30 is the DER tag of a SEQUENCE, with which an OCSP response begins.
    EXPECT_EQ(reply.pbData()[0], 0x30);

    // A responder that answers with an error status: the status, an empty body, nothing raised.
    WinHTTPParams failing;
    failing.address = wide(peer("/bad/http-503/ocsp/inter-rsa"));
    CBlob empty =
        SendRequest(&failing, L"Trovane statusagent.dll", kOcsp, &body, false, false, nullptr);
    // The responder did answer, so its own 503 is reported and not 456.
    EXPECT_EQ(failing.httpStatus, 503u);
    EXPECT_TRUE(empty.empty());

    // Last (a peer that stalls is backed off): the administrator's time-out holds here as on the
    // direct path, so a responder that answers only after it does not answer at all.
    ScopedLong timeout("\\config\\net\\TimeoutMs", 500);
    WinHTTPParams slow;
    slow.address = wide(peer("/bad/slow/ocsp/inter-rsa"));
    // Cleared first, so that the time-out read at the end comes from this call and not from an
    // earlier one.
    CSP_SetLastError(0);
    CBlob late =
        SendRequest(&slow, L"Trovane statusagent.dll", kOcsp, &body, false, false, nullptr);
    EXPECT_EQ(slow.httpStatus, 456u);
    EXPECT_TRUE(late.empty());
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INTERNET_TIMEOUT);
}

TEST(SendRequest, RefusesANullRecord) {
    CBlob body;
    // Any CAtlException passes; the HRESULT is not pinned.
    EXPECT_THROW(SendRequest(nullptr, L"a", nullptr, &body, false, false, nullptr),
                 ATL::CAtlException);
}
