// The responder addresses a certificate names, as the OCSP client's search asks them: http and
// https only, each once, at most TRV_MAX_URLS_PER_KIND of them and all within one time-out; and
// when none answers, the error of the attempt that got furthest (the earliest among equals).
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "capi/net.h"
#include "loopback_peer.h"
#include "ocsp/ocsp_client.h"
#include "ocsp_test_util.h"
#include "support/work.h"

using namespace Trovane::PKI::OCSP::Client;
using namespace ocsp_test;

namespace {

// A certificate of inter-rsa (signer-rsa's key) whose authority information access names these
// OCSP addresses, in order.
Cert naming(const std::vector<std::string>& urls) {
    static int serial = 0x4401;
    const std::string base = tmp("aia-" + std::to_string(++serial));
    {
        std::ofstream ext(base + ".ext");
        ext << "authorityInfoAccess = ";
        for (size_t i = 0; i < urls.size(); ++i) {
            ext << (i != 0 ? "," : "") << "OCSP;URI:" << urls[i];
        }
        ext << "\n";
    }
    bool ok = false;
    std::string text = openssl_output(
        "req -new -key signer-rsa.key.pem -subj /CN=Addresses -out '" + base + ".csr'", &ok);
    EXPECT_TRUE(ok) << text;
    text = openssl_output("x509 -req -in '" + base +
                              ".csr' -CA inter-rsa.pem -CAkey inter-rsa.key.pem -set_serial " +
                              std::to_string(serial) + " -days 30 -extfile '" + base +
                              ".ext' -outform DER -out '" + base + ".der'",
                          &ok);
    EXPECT_TRUE(ok) << text;
    Trovane::CBlob der = read_blob(base + ".der");
    return Cert(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.pbData(),
                                             static_cast<DWORD>(der.cbData())));
}

HRESULT search(const std::vector<std::string>& urls, bool verify = false) {
    Cert cert = naming(urls);
    EXPECT_NE(cert, nullptr);
    if (cert == nullptr) {
        return E_FAIL;
    }
    Cert issuer = capi_test::cert("inter-rsa");
    CRequest request(cert.get(), issuer.get());
    return code_of([&] { request.Send(verify); });
}

// Sets a long value of "\config\net" for the life of the object.
class ScopedNet {
public:
    ScopedNet(const char* name, long value) : m_path(std::string("\\config\\net\\") + name) {
        EXPECT_EQ(support_registry_set_long(m_path.c_str(), value), 0);
    }
    ~ScopedNet() { support_registry_delete_value(m_path.c_str()); }

private:
    std::string m_path;
};

}  // namespace

// Only http and https addresses are asked, each once, and no more than the cap: a certificate
// that names many (or names one many times) costs no more than one that names a few.
TEST(OcspAddresses, FewDistinctHttpAddressesAreAsked) {
    ScopedNet backoff("OfflineBackoffMs", 0);
    trv_test::LoopbackPeer failing({trv_test::LoopbackPeer::Answer{500, "", "", false}});
    auto at = [&](int i) { return failing.url("/ocsp?" + std::to_string(i)); };
    const struct {
        const char* name;
        std::vector<std::string> urls;
        size_t asked;
        HRESULT result;
    } rows[] = {
        {"many",
         {at(0), at(1), at(2), at(3), at(4), at(5)},
         TRV_MAX_URLS_PER_KIND,
         OCSP_E_HTTP_STATUS},
        {"repeated", {at(0), at(0), at(0), at(1), at(1)}, 2, OCSP_E_HTTP_STATUS},
        // Other schemes are not asked and do not count: the http address after them is.
        {"other schemes",
         {"file:///etc/passwd", "ldap://127.0.0.1/cn=x", "ftp://127.0.0.1/x", "file:///dev/zero",
          at(0)},
         1,
         OCSP_E_HTTP_STATUS},
        {"no http", {"file:///etc/passwd", "ldap://127.0.0.1/cn=x"}, 0, OCSP_E_NO_ADDRESS},
    };
    size_t before = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(search(r.urls), r.result);
        size_t now = failing.requests().size();
        EXPECT_EQ(now - before, r.asked);
        before = now;
    }
}

// The addresses of one search share one time-out: once responders that never answer have spent
// it, no further address is asked.
TEST(OcspAddresses, OneTimeOutSpansTheSearch) {
    ScopedNet backoff("OfflineBackoffMs", 0);
    ScopedNet timeout("TimeoutMs", 400);
    trv_test::LoopbackPeer silent({trv_test::LoopbackPeer::Answer{200, "", "", true}});
    std::vector<std::string> urls;
    for (int i = 0; i < 3; ++i) {
        urls.push_back(silent.url("/ocsp?" + std::to_string(i)));
    }
    EXPECT_EQ(search(urls), OCSP_E_HTTP_STATUS);
    EXPECT_EQ(silent.requests().size(), 1u);
}

// When no address answers, the search raises the error of the attempt that got furthest (policy,
// transport and HTTP status, the response, its checks, the handlers), the earliest among equals.
TEST(OcspAddresses, TheAttemptThatGotFurthestSpeaks) {
    const std::string base = trv_test::peer_url("base");
    const std::string plain = base + "/ocsp/inter-rsa";  // knows nothing of these certificates
    const std::string denied = base + "/ocsp/inter-rsa?denied";
    const std::string status500 = base + "/bad/http-500/ocsp/inter-rsa";
    const std::string tryLater = base + "/ocsp-error/3";
    const std::string wrongKey = base + "/bad/wrong-key/ocsp/inter-rsa";
    ScopedPolicy deny = ScopedPolicy::list("DeniedOCSPs", denied);
    const struct {
        std::vector<std::string> urls;
        bool verify;
        HRESULT result;
    } rows[] = {
        {{denied, status500}, false, OCSP_E_HTTP_STATUS},
        {{status500, denied}, false, OCSP_E_HTTP_STATUS},
        {{status500, tryLater, denied}, false, OCSP_E_NOT_SUCCESSFUL},
        {{tryLater, status500}, false, OCSP_E_NOT_SUCCESSFUL},
        // Refused by the verifying handler: the furthest of all, and of two refusals the first.
        {{status500, wrongKey, tryLater}, true, CERT_E_WRONG_USAGE},
        {{wrongKey, plain}, true, CERT_E_WRONG_USAGE},
        {{plain, wrongKey}, true, OCSP_E_UNKNOWN},
        {{denied}, false, OCSP_E_ADDRESS_DENIED},
    };
    for (const auto& r : rows) {
        std::string trace;
        for (const std::string& u : r.urls) {
            trace += u.substr(base.size()) + " ";
        }
        SCOPED_TRACE(trace);
        EXPECT_EQ(search(r.urls, r.verify), r.result);
    }
}

// A responder whose origin refused the connection is not asked again while its back-off lasts,
// and no request is even made for it: the search answers at once with the code, HTTP status and
// last error of that refusal. With the back-off off it is asked, and the request made, again.
TEST(OcspAddresses, BackedOffResponderIsGivenNoRequest) {
    trv_test::RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    Cert cert = naming({refusing.origin() + "/ocsp"});
    ASSERT_NE(cert, nullptr);
    Cert issuer = capi_test::cert("inter-rsa");
    const struct {
        const char* name;
        long backoff;  // "\config\net\OfflineBackoffMs"; -1: the default
        uint64_t encoded;
    } rows[] = {{"refused", -1, 1}, {"backed off", -1, 0}, {"back-off off", 0, 1}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::unique_ptr<ScopedNet> backoff;
        if (r.backoff >= 0) {
            backoff.reset(new ScopedNet("OfflineBackoffMs", r.backoff));
        }
        CRequest request(cert.get(), issuer.get());
        const uint64_t before = trv::work::Read(trv::work::Event::kOcspRequestsEncoded);
        CSP_SetLastError(0);
        EXPECT_EQ(request.Ask(false), OCSP_E_HTTP_STATUS);
        EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INTERNET_CANNOT_CONNECT);
        EXPECT_EQ(request.get_HTTPStatus(), 0u);
        EXPECT_EQ(trv::work::Read(trv::work::Event::kOcspRequestsEncoded) - before, r.encoded);
        EXPECT_EQ(code_of([&] { request.Send(false); }), OCSP_E_HTTP_STATUS);
    }
}
