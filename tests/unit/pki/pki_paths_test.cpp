// The helpers that locate the test PKI and the local peers, checked against what the generator
// and the peers really wrote and serve.
#include "pki_paths.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// libcurl may call this several times for one response, so each piece is appended. Any return
// value other than the number of bytes offered makes libcurl abort the transfer, and http_get
// would then report 0.
size_t collect(char* data, size_t size, size_t count, void* out) {
    auto* body = static_cast<std::vector<unsigned char>*>(out);
    body->insert(body->end(), data, data + size * count);
    return size * count;
}

// GET over loopback; returns the HTTP status (0 when the transfer failed).
long http_get(const std::string& url, std::vector<unsigned char>& body) {
    // The body is appended to and never cleared here, so a caller that reuses a vector keeps the
    // earlier bytes in front.
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        return 0;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    // The "*" matches every host, so a proxy named in the environment cannot take over a request
    // meant for loopback.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    long status = 0;
    // Without CURLOPT_FAILONERROR an HTTP error is still a completed transfer: a 503 gives
    // CURLE_OK and is returned as 503, while a refused connection or a timeout leaves 0.
    if (curl_easy_perform(curl) == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    }
    curl_easy_cleanup(curl);
    return status;
}

const char* const kCertificates[] = {
    "root-gost",
    "inter-gost",
    "signer-gost2001",
    "signer-gost2012-256",
    "signer-gost2012-512",
    "kx-gost2001",
    "kx-gost2012-256",
    "kx-gost2012-512",
    "tsa-gost",
    "ocsp-gost",
    "revoked-gost",
    "root-rsa",
    "inter-rsa",
    "signer-rsa",
    "kx-rsa",
    "tsa-rsa",
    "ocsp-rsa",
    "revoked-rsa",
    "expired-gost",
    "expired-rsa",
};

// A CRL's issuer and entries, in DER: what it says apart from when it was issued.
std::vector<unsigned char> crl_content(const std::vector<unsigned char>& der) {
    // d2i_X509_CRL advances the pointer it is given, so it gets a copy. Input that does not parse
    // gives an empty result.
    const unsigned char* p = der.data();
    X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
    std::vector<unsigned char> out;
    if (crl == nullptr) {
        return out;
    }
    // Takes ownership of the buffer that an i2d call allocated. A negative length means the
    // encoding failed and adds nothing; OPENSSL_free accepts null.
    auto append = [&out](unsigned char* d, int n) {
        if (n > 0) {
            out.insert(out.end(), d, d + n);
        }
        OPENSSL_free(d);
    };
    // i2d allocates the output only when the pointer is null; otherwise it writes through it and
    // moves it. That is why d is reset before each entry, after append has freed the previous
    // buffer.
    unsigned char* d = nullptr;
    int n = i2d_X509_NAME(X509_CRL_get_issuer(crl), &d);
    append(d, n);
    // The stack still belongs to crl, so it is not freed here and must not be used after
    // X509_CRL_free. A CRL without entries gives null, for which sk_X509_REVOKED_num returns -1
    // and the loop is skipped.
    STACK_OF(X509_REVOKED)* entries = X509_CRL_get_REVOKED(crl);
    for (int i = 0; i < sk_X509_REVOKED_num(entries); ++i) {
        d = nullptr;
        n = i2d_X509_REVOKED(sk_X509_REVOKED_value(entries, i), &d);
        append(d, n);
    }
    X509_CRL_free(crl);
    return out;
}

}  // namespace

TEST(PkiPaths, EveryCertificateHasItsFilesAndParses) {
    for (const char* name : kCertificates) {
        SCOPED_TRACE(name);
        std::vector<unsigned char> der = trv_test::pki_bytes(std::string(name) + ".der");
        ASSERT_FALSE(der.empty());
        const unsigned char* p = der.data();
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        EXPECT_NE(cert, nullptr);
        // The parser stops after the certificate, so this holds only when no bytes trail it in the
        // file.
        EXPECT_EQ(p, der.data() + der.size());
        X509_free(cert);
        EXPECT_FALSE(trv_test::pki_bytes(std::string(name) + ".pem").empty());
        EXPECT_FALSE(trv_test::pki_bytes(std::string(name) + ".key.pem").empty());
    }
    EXPECT_TRUE(trv_test::pki_bytes("no-such-file").empty());
    EXPECT_FALSE(trv_test::pki_pfx_password().empty());
}

TEST(PkiPaths, PeerUrlsAreLoopbackOnTheChosenPort) {
    std::ifstream port_file(trv_test::pki_file("port"));
    int port = 0;
    port_file >> port;
    // A missing or unreadable port file leaves 0, which stops the test before the URLs are
    // compared.
    ASSERT_GT(port, 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(trv_test::peer_url("base"), base);
    EXPECT_EQ(trv_test::peer_url("tsa-rsa"), base + "/tsa/rsa");
    EXPECT_EQ(trv_test::peer_url("ocsp-inter-gost"), base + "/ocsp/inter-gost");
    EXPECT_EQ(trv_test::peer_url("crl-root-rsa"), base + "/crl/root-rsa.crl");
    EXPECT_EQ(trv_test::peer_url("no-such-peer"), "");
    EXPECT_EQ(trv_test::peer_url(""), "");
}

TEST(PkiPaths, PeersServeTheFilesOfThePki) {
    struct Case {
        const char* url;
        const char* file;
    } cases[] = {
        {"crl-inter-gost", "inter-gost.crl"},
        {"crl-root-rsa", "root-rsa.crl"},
        {"cert-inter-rsa", "inter-rsa.der"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        std::vector<unsigned char> body;
        EXPECT_EQ(http_get(trv_test::peer_url(c.url), body), 200);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test: "crl-root-rsa" passes, "cert-inter-rsa" does not.
        if (std::string(c.url).rfind("crl-", 0) == 0) {
            // Issued at request time: the file's issuer and entries, not its bytes.
            EXPECT_EQ(crl_content(body), crl_content(trv_test::pki_bytes(c.file)));
        } else {
            EXPECT_EQ(body, trv_test::pki_bytes(c.file));
        }
    }
    std::vector<unsigned char> body;
    EXPECT_EQ(http_get(trv_test::peer_url("base") + "/status/503", body), 503);
    EXPECT_EQ(http_get(trv_test::peer_url("base") + "/crl/unknown.crl", body), 404);
}
