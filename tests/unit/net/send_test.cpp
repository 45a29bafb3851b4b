// SendPKIRequest against the local peers: the POST itself, what reaches the server, and every
// way a transfer can fail without an HTTP status.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "capi/wincrypt.h"
#include "capi_cert_util.h"
#include "loopback_peer.h"
#include "net_test_util.h"
#include "provider/pkirequest.h"
#include "support/process_state.h"
#include "support/support.h"
#include "support/work.h"
#include "test_home.h"

using namespace net_test;

namespace {

struct Buffer {
    PKI_TRANSPORT_BUFFER b{0, nullptr, 0};
    Buffer() = default;
    explicit Buffer(const Bytes& data) {
        if (!data.empty()) {
            b.pbData = new BYTE[data.size()];
            std::memcpy(b.pbData, data.data(), data.size());
        }
        b.cbData = b.cbCapacity = static_cast<DWORD>(data.size());
    }
    ~Buffer() { delete[] b.pbData; }
    std::string text() const { return std::string((const char*)b.pbData, b.cbData); }
};

DWORD post(const std::string& url, const Bytes& body, Buffer& reply, DWORD timeout = 0,
           DWORD cap = 0, const wchar_t* proxy = L"", const wchar_t* credentials = L"",
           const wchar_t* header = L"Content-type: application/ocsp-request") {
    Buffer request(body);
    std::wstring w = wide(url);
    return SendPKIRequestEx(w.c_str(), L"Trovane statusagent.dll", header, proxy, credentials,
                            &request.b, &reply.b, timeout, cap);
}

}  // namespace

TEST(SendPKIRequest, PostsAnOcspRequestAndReturnsTheResponderAnswer) {
    Bytes req = ocsp_request("inter-rsa", "signer-rsa");
    ASSERT_FALSE(req.empty());
    Buffer reply;
    std::wstring url = wide(trv_test::peer_url("ocsp-inter-rsa"));
    Buffer request(req);
    DWORD status =
        SendPKIRequest(url.c_str(), L"Trovane statusagent.dll",
                       L"Content-type: application/ocsp-request", L"", L"", &request.b, &reply.b);
    ASSERT_EQ(status, 200u) << std::hex << CSP_GetLastError();
    // openssl reads it as a successful, signed response for the certificate asked about.
    std::string out = trv_test::home() + "/send.resp";
    FILE* f = std::fopen(out.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(reply.b.pbData, 1, reply.b.cbData, f);
    std::fclose(f);
    // The request's nonce came back: openssl checks it against the request.
    EXPECT_TRUE(openssl("ocsp -reqin '" + trv_test::home() + "/signer-rsa.ocsp.req' -respin '" +
                        out + "' -CAfile roots.pem -verify_other intermediates.pem"));
}

namespace {

// This program's dynamic section as readelf prints it, empty when it cannot be read.
std::string own_dynamic_section() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return "";
    }
    self[n] = 0;
    std::string cmd = std::string("readelf -d '") + self + "'";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) {
        return "";
    }
    std::string dynamic;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        dynamic += line;
    }
    return pclose(pipe) == 0 ? dynamic : "";
}

}  // namespace

// libcurl is not a start-up dependency of a program that links the platform (it and what it
// brings cost megabytes of resident memory in every process): it is loaded by the first transfer,
// which works as before.
TEST(SendPKIRequest, LibcurlIsLoadedByTheFirstTransferNotAtStart) {
    std::string dynamic = own_dynamic_section();
    EXPECT_NE(dynamic.find("(NEEDED)"), std::string::npos);
    EXPECT_EQ(dynamic.find("libcurl"), std::string::npos) << dynamic;

    Buffer reply;
    std::wstring url = wide(trv_test::peer_url("ocsp-inter-rsa"));
    Buffer request(ocsp_request("inter-rsa", "signer-rsa"));
    EXPECT_EQ(
        SendPKIRequest(url.c_str(), L"Trovane statusagent.dll",
                       L"Content-type: application/ocsp-request", L"", L"", &request.b, &reply.b),
        200u)
        << std::hex << CSP_GetLastError();
    EXPECT_NE(dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD), nullptr);
}

// A libcurl that cannot be loaded (here a file of its name that is no library, found first on the
// loader's path) fails a transfer with a code of its own and a "net" trace line giving the loader's
// reason, never as a peer that is down. The loader's path is read at start, so a copy of this
// program started with it makes the transfer and prints what it got.
TEST(SendPKIRequest, LibcurlThatCannotBeLoadedIsReportedAsSuch) {
    if (std::getenv("TRV_TEST_UNLOADABLE_LIBCURL") != nullptr) {
        support_registry_set_long("\\config\\trace\\net\\Level", 0x7F);
        Buffer request(Bytes{1, 2, 3});
        Buffer reply;
        DWORD status = SendPKIRequest(L"http://127.0.0.1:9/", L"agent", nullptr, L"", L"",
                                      &request.b, &reply.b);
        std::printf("\nstatus %u, error %u\n", (unsigned)status, (unsigned)CSP_GetLastError());
        return;
    }
    const std::string dir = trv_test::scratch_dir() + "/unloadable-libcurl";
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
    std::ofstream(dir + "/libcurl.so.4") << "not a library\n";
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = 0;
    const std::string cmd =
        "TRV_TEST_UNLOADABLE_LIBCURL=1 LD_LIBRARY_PATH='" + dir + "' '" + self +
        "' --gtest_filter=" + "SendPKIRequest.LibcurlThatCannotBeLoadedIsReportedAsSuch 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        output += line;
    }
    pclose(pipe);
    EXPECT_NE(output.find("status 0, error " + std::to_string(ERROR_MOD_NOT_FOUND) + "\n"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("libcurl cannot be loaded: " + dir + "/libcurl.so.4: "),
              std::string::npos)
        << output;
}

TEST(SendPKIRequest, SendsAgentHeaderBodyAndServerCredentials) {
    Bytes body(5000, 0x30);
    Buffer reply;
    std::string url = peer("/echo");
    url.insert(url.find("://") + 3, "alice:s3cret@");
    ASSERT_EQ(post(url, body, reply), 200u);
    EXPECT_EQ(reply.text(),
              "POST\nUser-Agent: Trovane statusagent.dll\nContent-Type: application/ocsp-request\n"
              "Authorization: Basic YWxpY2U6czNjcmV0\nProxy-Authorization: \nBody: 5000\n");
}

TEST(SendPKIRequest, GoesThroughTheNamedProxyWithItsCredentials) {
    // The peer answers requests in proxy form too, so it can stand for the proxy.
    Buffer reply;
    std::wstring proxy = wide(trv_test::peer_url("base"));
    ASSERT_EQ(post("http://127.0.0.1:9/echo", Bytes{1, 2, 3}, reply, 0, 0, proxy.c_str(),
                   L"proxyuser:pw"),
              200u);
    EXPECT_NE(reply.text().find("Proxy-Authorization: Basic cHJveHl1c2VyOnB3\n"), std::string::npos)
        << reply.text();
}

TEST(SendPKIRequest, ReturnsHttpErrorsAndRedirectsAsStatus) {
    for (const char* path :
         {"/bad/http-500/ocsp/inter-rsa", "/bad/http-404/x", "/bad/redirect-same/echo"}) {
        Buffer reply;
        DWORD status = post(peer(path), Bytes{0x30, 0x00}, reply);
        EXPECT_EQ(status, std::string(path).find("500") != std::string::npos   ? 500u
                          : std::string(path).find("404") != std::string::npos ? 404u
                                                                               : 302u)
            << path;
    }
}

TEST(SendPKIRequest, FailsWithoutStatusAndLeavesTheReplyAlone) {
    struct Case {
        std::string url;
        DWORD timeout;
        DWORD cap;
        DWORD error;
    };
    const Case cases[] = {
        {"file:///etc/passwd", 0, 0, ERROR_INTERNET_UNRECOGNIZED_SCHEME},
        {"ftp://127.0.0.1/x", 0, 0, ERROR_INTERNET_UNRECOGNIZED_SCHEME},
        {"ldap://127.0.0.1/cn=x", 0, 0, ERROR_INTERNET_UNRECOGNIZED_SCHEME},
        {"gopher://127.0.0.1/", 0, 0, ERROR_INTERNET_UNRECOGNIZED_SCHEME},
        {"/no/scheme", 0, 0, ERROR_INTERNET_UNRECOGNIZED_SCHEME},
        {peer("/size/5000"), 0, 1000, ERROR_FILE_TOO_LARGE},
        {peer("/chunked/300000"), 0, 1000, ERROR_FILE_TOO_LARGE},
        {"http://127.0.0.1:1/", 2000, 0, ERROR_INTERNET_CANNOT_CONNECT},
        {peer("/bad/reset/echo"), 0, 0, ERROR_INTERNET_CONNECTION_RESET},
        {peer("/bad/not-http/echo"), 0, 0, ERROR_INTERNET_INVALID_SERVER_RESPONSE},
        // Last: a peer that sends nothing within the time-out is backed off like one that refuses.
        {peer("/bad/slow/ocsp/inter-rsa"), 300, 0, ERROR_INTERNET_TIMEOUT},
    };
    for (const Case& c : cases) {
        Buffer reply(Bytes{7, 7});
        BYTE* before = reply.b.pbData;
        CSP_SetLastError(0);
        EXPECT_EQ(post(c.url, Bytes{0x30, 0x00}, reply, c.timeout, c.cap), 0u) << c.url;
        EXPECT_EQ(CSP_GetLastError(), c.error) << c.url;
        EXPECT_EQ(reply.b.pbData, before) << c.url;
        EXPECT_EQ(reply.b.cbData, 2u) << c.url;
    }
}

// An origin that refused the connection is not tried again while its back-off lasts: the socket
// below listens after the first refusal (never answering), so a second attempt that went out
// would end in a time-out, not in the refusal; with the back-off off it does go out.
TEST(SendPKIRequest, UnreachableOriginIsNotTriedAgainDuringItsBackoff) {
    trv_test::RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    const std::string url = refusing.origin() + "/ocsp";
    const std::string other = "http://localhost:" + std::to_string(refusing.port()) + "/ocsp";
    auto error_of_post = [](const std::string& to) {
        Buffer reply;
        CSP_SetLastError(0);
        EXPECT_EQ(post(to, Bytes{0x30, 0x00}, reply, 500), 0u) << to;
        return CSP_GetLastError();
    };
    EXPECT_EQ(error_of_post(url), (DWORD)ERROR_INTERNET_CANNOT_CONNECT);
    ASSERT_EQ(listen(refusing.fd(), 4), 0);
    EXPECT_EQ(error_of_post(url), (DWORD)ERROR_INTERNET_CANNOT_CONNECT);
    // Another origin (the name, not the address) is its own.
    EXPECT_EQ(error_of_post(other), (DWORD)ERROR_INTERNET_TIMEOUT);
    {
        ScopedLong off("\\config\\net\\OfflineBackoffMs", 0);
        EXPECT_EQ(error_of_post(url), (DWORD)ERROR_INTERNET_TIMEOUT);
    }
}

// A peer that took the connection and held a request for longer than the back-off stays backed
// off for as long as the request took: a verifier in a loop would otherwise wait on it most of
// its time.
TEST(SendPKIRequest, BackoffLastsAsLongAsTheRequestThatFailed) {
    trv_test::LoopbackPeer::Answer silent;
    silent.silent = true;
    trv_test::LoopbackPeer peer({silent});
    ScopedLong backoff("\\config\\net\\OfflineBackoffMs", 100);
    const std::string url = peer.url("/ocsp");
    Buffer reply;
    CSP_SetLastError(0);
    EXPECT_EQ(post(url, Bytes{0x30, 0x00}, reply, 2500), 0u);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INTERNET_TIMEOUT);
    // Past the configured back-off, well within the time the request took.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::wstring address(url.begin(), url.end());
    EXPECT_EQ(PKIAddressOfflineError(address.c_str(), nullptr), (DWORD)ERROR_INTERNET_TIMEOUT);
}

// The back-off belongs to the origin (scheme, host, port, proxy), however its URLs are written:
// PKIAddressOfflineError tells a client before it builds a request what the post would fail with.
TEST(SendPKIRequest, BackOffHoldsForEverySpellingOfTheOrigin) {
    trv_test::RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    const std::string port = std::to_string(refusing.port());
    const std::string other = std::to_string(refusing.port() == 65535 ? 1 : refusing.port() + 1);
    auto offline = [](const std::string& url, const std::string& proxy = "") {
        std::wstring u(url.begin(), url.end()), p(proxy.begin(), proxy.end());
        return PKIAddressOfflineError(u.c_str(), p.c_str());
    };
    const std::string refused = "http://127.0.0.1:" + port + "/ocsp";
    EXPECT_EQ(offline(refused), 0u);
    Buffer reply;
    EXPECT_EQ(post(refused, Bytes{0x30, 0x00}, reply, 500), 0u);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INTERNET_CANNOT_CONNECT);
    const struct {
        std::string url;
        std::string proxy;
        DWORD error;
    } rows[] = {
        {refused, "", ERROR_INTERNET_CANNOT_CONNECT},
        {"http://127.0.0.1:" + port, "", ERROR_INTERNET_CANNOT_CONNECT},
        {"HTTP://127.0.0.1:" + port + "/other?x#y", "", ERROR_INTERNET_CANNOT_CONNECT},
        {"http://user:secret@127.0.0.1:" + port + "/", "", ERROR_INTERNET_CANNOT_CONNECT},
        {"https://127.0.0.1:" + port + "/", "", 0},
        {"http://localhost:" + port + "/", "", 0},
        {"http://127.0.0.1:" + other + "/", "", 0},
        {refused, "http://127.0.0.1:1", 0},
        {"ftp://127.0.0.1:" + port + "/", "", 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.url + " via " + r.proxy);
        EXPECT_EQ(offline(r.url, r.proxy), r.error);
    }
    {
        ScopedLong off("\\config\\net\\OfflineBackoffMs", 0);
        EXPECT_EQ(offline(refused), 0u);
    }
}

// A verifier whose responders are down asks about the same addresses at every verification:
// asked again while its back-off holds, an address is answered without the shared set of
// backed-off origins being looked in, with the same error, inside a call and outside one. The
// answer is the address's with its proxy alone, and ends with the back-off.
TEST(SendPKIRequest, BackedOffAddressAskedAgainIsAnsweredWithoutALookup) {
    trv_test::RefusingPort refusing;
    trv_test::RefusingPort shortly;  // backed off for a short while only
    ASSERT_NE(refusing.port(), 0);
    ASSERT_NE(shortly.port(), 0);
    auto lookups = [] { return trv::work::Read(trv::work::Event::kBackoffLookups); };
    auto refused = [](const std::string& url) {
        Buffer reply;
        CSP_SetLastError(0);
        EXPECT_EQ(post(url, Bytes{0x30, 0x00}, reply, 500), 0u);
        EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INTERNET_CANNOT_CONNECT);
        return std::wstring(url.begin(), url.end());
    };
    const std::wstring address = refused(refusing.origin() + "/ocsp");
    EXPECT_EQ(PKIAddressOfflineError(address.c_str(), nullptr),
              (DWORD)ERROR_INTERNET_CANNOT_CONNECT);
    const uint64_t before = lookups();
    for (int call = 0; call < 3; ++call) {
        PKIBeginNetworkCall();
        for (int ask = 0; ask < 2; ++ask) {
            EXPECT_EQ(PKIAddressOfflineError(address.c_str(), nullptr),
                      (DWORD)ERROR_INTERNET_CANNOT_CONNECT);
        }
        PKIEndNetworkCall();
    }
    EXPECT_EQ(PKIAddressOfflineError(address.c_str(), L""), (DWORD)ERROR_INTERNET_CANNOT_CONNECT);
    EXPECT_EQ(lookups() - before, 0u);
    EXPECT_EQ(PKIAddressOfflineError(address.c_str(), L"http://127.0.0.1:1"), 0u);
    {
        ScopedLong backoff("\\config\\net\\OfflineBackoffMs", 200);
        const std::wstring brief = refused(shortly.origin() + "/ocsp");
        PKIAddressOfflineError(brief.c_str(), nullptr);  // backed off, unless already over
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        EXPECT_EQ(PKIAddressOfflineError(brief.c_str(), nullptr), 0u);
    }
}

// A peer that takes the connection and the request and then sends nothing costs its callers the
// whole time-out each, as one that swallows the connection does: it is backed off alike, and
// the second post fails at once with the same error without reaching it (counted there).
TEST(SendPKIRequest, StalledOriginIsNotTriedAgainDuringItsBackoff) {
    struct Case {
        const char* name;
        long backoff;  // "\config\net\OfflineBackoffMs"; -1: the default
        size_t reached;
    };
    const Case cases[] = {{"default back-off", -1, 1}, {"back-off off", 0, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ScopedLong> backoff;
        if (c.backoff >= 0) {
            backoff.reset(new ScopedLong("\\config\\net\\OfflineBackoffMs", c.backoff));
        }
        trv_test::LoopbackPeer stalling({trv_test::LoopbackPeer::Answer{200, "", "", true}});
        for (int i = 0; i < 2; ++i) {
            Buffer reply;
            CSP_SetLastError(0);
            EXPECT_EQ(post(stalling.url("/ocsp"), Bytes{0x30, 0x00}, reply, 300), 0u);
            EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INTERNET_TIMEOUT);
        }
        EXPECT_EQ(stalling.requests().size(), c.reached);
    }
}

TEST(SendPKIRequest, RefusesAProxyOfAnotherScheme) {
    Buffer reply;
    CSP_SetLastError(0);
    EXPECT_EQ(post(peer("/echo"), Bytes{1}, reply, 0, 0, L"socks5://127.0.0.1:1080"), 0u);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INTERNET_UNRECOGNIZED_SCHEME);
}

TEST(SendPKIRequest, TimeOutAndCapComeFromTheConfiguration) {
    {
        ScopedLong cap("\\config\\net\\MaxBodyBytes", 100);
        Buffer reply;
        EXPECT_EQ(post(peer("/size/101"), Bytes{1}, reply), 0u);
        EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_FILE_TOO_LARGE);
        EXPECT_EQ(post(peer("/size/100"), Bytes{1}, reply), 200u);
    }
    ScopedLong timeout("\\config\\net\\TimeoutMs", 300);
    Buffer reply;
    EXPECT_EQ(post(peer("/bad/slow/echo"), Bytes{1}, reply), 0u);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INTERNET_TIMEOUT);
}

TEST(SendPKIRequest, NeverTracesCredentials) {
    ASSERT_EQ(support_registry_set_long("\\config\\trace\\net\\Level", 0x7F), 0);
    ASSERT_EQ(support_registry_set_string("\\config\\trace\\net\\File", "net-trace.log"), 0);
    std::string url = peer("/echo");
    url.insert(url.find("://") + 3, "alice:topsecret1@");
    Buffer reply;
    std::wstring proxy = wide(trv_test::peer_url("base"));
    EXPECT_EQ(post(url, Bytes{1}, reply, 0, 0, proxy.c_str(), L"bob:topsecret2"), 200u);
    support_registry_delete_value("\\config\\trace\\net\\Level");
    support_registry_delete_value("\\config\\trace\\net\\File");
    Bytes log = read_file(trv_test::home() + "/net-trace.log");
    std::string text(log.begin(), log.end());
    EXPECT_NE(text.find("/echo"), std::string::npos) << "the exchange was not traced";
    EXPECT_EQ(text.find("topsecret"), std::string::npos) << text;
    EXPECT_EQ(text.find("alice"), std::string::npos) << text;
}

// Each exchange's trace line names the method it used, and a query (a token, say) is never shown:
// a CRL fetched with GET from an answering and from a refusing origin, then the same origin
// backed off as a CRL check asks about it (the address alone: no method named), as a GET and as a
// POST would meet it.
TEST(SendPKIRequest, TraceNamesTheMethodUsedAndNoQuery) {
    trv_test::RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    ASSERT_EQ(support_registry_set_long("\\config\\trace\\net\\Level", 0x7F), 0);
    ASSERT_EQ(support_registry_set_string("\\config\\trace\\net\\File", "net-trace.log"), 0);
    auto get_crl = [](const std::string& url) {
        std::wstring w = wide(url);
        void* crl = nullptr;
        BOOL ok = CryptRetrieveObjectByUrlW(w.c_str(), CONTEXT_OID_CRL, CRYPT_WIRE_ONLY_RETRIEVAL,
                                            2000, &crl, nullptr, nullptr, nullptr, nullptr);
        CertFreeCRLContext(static_cast<PCCRL_CONTEXT>(crl));
        return ok;
    };
    const std::string answering = trv_test::peer_url("crl-inter-rsa");
    const std::string refused = refusing.origin() + "/crl/inter-rsa.crl";
    EXPECT_TRUE(get_crl(answering + "?token=topsecret3#part")) << std::hex << CSP_GetLastError();
    EXPECT_FALSE(get_crl(refused + "?token=topsecret4"));
    std::wstring asked = wide(refused + "?token=topsecret5");
    EXPECT_EQ(PKIAddressOfflineError(asked.c_str(), nullptr), (DWORD)ERROR_INTERNET_CANNOT_CONNECT);
    EXPECT_FALSE(get_crl(refused + "?token=topsecret6"));
    Buffer reply;
    EXPECT_EQ(post(refusing.origin() + "/ocsp?token=topsecret7", Bytes{0x30, 0x00}, reply), 0u);
    support_registry_delete_value("\\config\\trace\\net\\Level");
    support_registry_delete_value("\\config\\trace\\net\\File");
    Bytes log = read_file(trv_test::home() + "/net-trace.log");
    const std::string text(log.begin(), log.end());
    EXPECT_EQ(text.find("topsecret"), std::string::npos) << text;
    EXPECT_EQ(text.find("#part"), std::string::npos) << text;
    for (const std::string& line :
         {"GET " + answering + "?...: curl 0", "GET " + refused + "?...: curl 7",
          ": " + refused + "?...: not tried, unreachable lately",
          "GET " + refused + "?...: not tried, unreachable lately",
          "POST " + refusing.origin() + "/ocsp?...: not tried"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    EXPECT_EQ(text.find("POST " + refused), std::string::npos) << text;
}

TEST(SendPKIRequest, RefusesBadArguments) {
    Buffer reply;
    Buffer request(Bytes{1});
    request.b.cbData = 5;  // more than its capacity
    std::wstring url = wide(peer("/echo"));
    CSP_SetLastError(0);
    EXPECT_EQ(SendPKIRequest(url.c_str(), L"", nullptr, L"", L"", &request.b, &reply.b), 0u);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(SendPKIRequest(nullptr, L"", nullptr, L"", L"", &request.b, &reply.b), 0u);
    EXPECT_NE(CSP_GetLastError(), 0u);
}

TEST(SendPKIRequest, VerifiesTlsPeers) {
    const std::string tls = trv_test::peer_url("base-tls");
    ASSERT_FALSE(tls.empty());
    Buffer reply;
    // The test root is no trust anchor of the system.
    EXPECT_EQ(post(tls + "/echo", Bytes{1}, reply), 0u);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INTERNET_SECURE_FAILURE);
    // With the test roots as anchors the peer is trusted; an anchor file of another PKI is not.
    ASSERT_EQ(support_registry_set_string("\\config\\net\\CAFile",
                                          trv_test::pki_file("roots.pem").c_str()),
              0);
    EXPECT_EQ(post(tls + "/echo", Bytes{1, 2}, reply), 200u) << std::hex << CSP_GetLastError();
    EXPECT_EQ(reply.text().substr(0, 5), "POST\n");
    ASSERT_EQ(support_registry_set_string("\\config\\net\\CAFile",
                                          trv_test::pki_file("root-gost.pem").c_str()),
              0);
    EXPECT_EQ(post(tls + "/echo", Bytes{1}, reply), 0u);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INTERNET_SECURE_FAILURE);
    support_registry_delete_value("\\config\\net\\CAFile");
}

TEST(SendPKIRequest, ServerAuthenticationAndClientCertificate) {
    Buffer request(Bytes{1, 2, 3});
    std::wstring url = wide(peer("/echo"));
    PKI_TRANSPORT_AUTH auth{};
    auth.cbSize = sizeof(auth);
    auth.dwAuthType = PKI_AUTH_BASIC;
    auth.pwszUserName = L"alice";
    auth.pwszPassword = L"s3cret";
    Buffer reply;
    ASSERT_EQ(
        SendPKIRequestAuth(url.c_str(), L"agent", nullptr, L"", L"", &auth, &request.b, &reply.b),
        200u);
    EXPECT_NE(reply.text().find("Authorization: Basic YWxpY2U6czNjcmV0"), std::string::npos)
        << reply.text();

    // Digest waits for the server's challenge: nothing is sent in the clear to one that sets none.
    auth.dwAuthType = PKI_AUTH_DIGEST;
    Buffer digest;
    ASSERT_EQ(
        SendPKIRequestAuth(url.c_str(), L"agent", nullptr, L"", L"", &auth, &request.b, &digest.b),
        200u);
    EXPECT_NE(digest.text().find("\nAuthorization: \n"), std::string::npos) << digest.text();

    // A client certificate cannot go over plain http: nothing goes out, the reply is untouched.
    Bytes der = trv_test::pki_bytes("signer-rsa.der");
    PCCERT_CONTEXT cert =
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), (DWORD)der.size());
    ASSERT_NE(cert, nullptr);
    auth.pClientCert = cert;
    Buffer refused;
    CSP_SetLastError(0);
    EXPECT_EQ(
        SendPKIRequestAuth(url.c_str(), L"agent", nullptr, L"", L"", &auth, &request.b, &refused.b),
        0u);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);
    EXPECT_EQ(refused.b.pbData, nullptr);
    CertFreeCertificateContext(cert);

    // A structure of an unknown size is refused.
    auth.pClientCert = nullptr;
    auth.cbSize = 8;
    EXPECT_EQ(
        SendPKIRequestAuth(url.c_str(), L"agent", nullptr, L"", L"", &auth, &request.b, &refused.b),
        0u);
}

// The peers' second listener requires a client certificate that the test roots anchor and knows
// no intermediate: the transport presents the certificate with the key of its container and the
// issuers the chain builder finds in the stores.
TEST(SendPKIRequest, PresentsAClientCertificateWhereTheServerRequiresOne) {
    // libssl is no start-up dependency either: the calls that hand the identity to the TLS
    // context find it in libcurl's.
    std::string dynamic = own_dynamic_section();
    EXPECT_NE(dynamic.find("(NEEDED)"), std::string::npos);
    EXPECT_EQ(dynamic.find("libssl"), std::string::npos) << dynamic;
    const std::string base = trv_test::peer_url("base-tls-client");
    ASSERT_FALSE(base.empty());
    ASSERT_EQ(support_registry_set_string("\\config\\net\\CAFile",
                                          trv_test::pki_file("roots.pem").c_str()),
              0);
    const capi_test::KeyCase& rsa = capi_test::kKeyCases[2];
    ASSERT_STREQ(rsa.cert, "signer-rsa");
    capi_test::import_key(rsa);
    capi_test::Cert signer = capi_test::cert("signer-rsa");
    capi_test::link_key(signer.get(), rsa);
    std::wstring url = wide(base + "/echo");

    auto send = [&](PCCERT_CONTEXT cert, Buffer& reply) {
        PKI_TRANSPORT_AUTH auth{};
        auth.cbSize = sizeof(auth);
        auth.pClientCert = cert;
        Buffer request(Bytes{1, 2, 3});
        CSP_SetLastError(0);
        return SendPKIRequestAuth(url.c_str(), L"agent", nullptr, L"", L"", &auth, &request.b,
                                  &reply.b);
    };
    {
        // Without the certificate the server refuses the handshake. Under TLS 1.3 the client
        // may hear of it only as a closed connection, so the code is not fixed.
        Buffer reply;
        EXPECT_EQ(send(nullptr, reply), 0u);
        EXPECT_NE(CSP_GetLastError(), 0u);
        EXPECT_EQ(reply.b.pbData, nullptr);
    }
    {
        // Its issuer is in no store: the server cannot build the chain and refuses it.
        Buffer reply;
        EXPECT_EQ(send(signer.get(), reply), 0u);
        EXPECT_NE(CSP_GetLastError(), 0u);
        EXPECT_EQ(reply.b.pbData, nullptr);
    }
    capi_test::Store ca(
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"CA"));
    ASSERT_NE(ca, nullptr);
    ASSERT_TRUE(CertAddCertificateContextToStore(ca.get(), capi_test::cert("inter-rsa").get(),
                                                 CERT_STORE_ADD_USE_EXISTING, nullptr));
    {
        Buffer reply;
        ASSERT_EQ(send(signer.get(), reply), 200u) << std::hex << CSP_GetLastError();
        EXPECT_EQ(reply.text().substr(0, 5), "POST\n");
        EXPECT_NE(reply.text().find("Body: 3\n"), std::string::npos) << reply.text();
    }
    support_registry_delete_value("\\config\\net\\CAFile");
}

namespace {
BOOL WINAPI ForgottenFunction() {
    return TRUE;
}
}  // namespace

// A host moving to another home forgets what every area keeps, though support, which it asks,
// stands below them all: the back-off of an unreachable origin (net), a closed system store's
// kept content (capi), an OID function address installed at run time (capi's chain).
TEST(ProcessState, ForgettingReachesWhatEveryAreaKeeps) {
    trv_test::RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    const std::string url = refusing.origin() + "/ocsp";
    const std::wstring address = wide(url);
    Buffer reply;
    EXPECT_EQ(post(url, Bytes{0x30, 0x00}, reply, 500), 0u);
    ASSERT_EQ(PKIAddressOfflineError(address.c_str(), nullptr),
              (DWORD)ERROR_INTERNET_CANNOT_CONNECT);

    HCERTSTORE store = CertOpenSystemStoreA(0, "CA");
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(CertCloseStore(store, 0));

    const char* kSet = "TrvForgottenFunctionSet";
    const char* kOid = "1.3.6.1.4.1.99999.17";
    CRYPT_OID_FUNC_ENTRY entry{kOid, reinterpret_cast<void*>(&ForgottenFunction)};
    ASSERT_TRUE(CryptInstallOIDFunctionAddress(nullptr, X509_ASN_ENCODING, kSet, 1, &entry, 0));
    HCRYPTOIDFUNCSET set = CryptInitOIDFunctionSet(kSet, 0);
    ASSERT_NE(set, nullptr);
    auto installed = [&] {
        void* found = nullptr;
        HCRYPTOIDFUNCADDR hold = nullptr;
        BOOL ok = CryptGetOIDFunctionAddress(set, X509_ASN_ENCODING, kOid,
                                             CRYPT_GET_INSTALLED_OID_FUNC_FLAG, &found, &hold);
        if (ok) {
            CryptFreeOIDFunctionAddress(hold, 0);
        }
        return ok && found == reinterpret_cast<void*>(&ForgottenFunction);
    };
    ASSERT_TRUE(installed());

    const uint64_t scanned = trv::work::Read(trv::work::Event::kSystemSlotsScanned);
    support_forget_process_state();
    EXPECT_EQ(PKIAddressOfflineError(address.c_str(), nullptr), 0u);
    EXPECT_GT(trv::work::Read(trv::work::Event::kSystemSlotsScanned), scanned);
    EXPECT_FALSE(installed());
}
