// The five exported OCSP functions as a host calls them: through include/ only, with chains of
// the test PKI, the local responder and openssl as the independent checker.
#include <gtest/gtest.h>

#include <cstdlib>

#include "capi_cert_util.h"
#include "pki_paths.h"
#include "support/support.h"
#include "test_home.h"
#include "trovane_ocsp.h"
#include "util/capi_owner.h"

namespace {

using Bytes = std::vector<unsigned char>;
using capi_test::Cert;

using Chain = Trovane::chain_ptr;

Chain chain_of(PCCERT_CONTEXT cert) {
    CERT_CHAIN_PARA para{};
    para.cbSize = CERT_CHAIN_PARA_CLASSIC_SIZE;
    PCCERT_CHAIN_CONTEXT c = nullptr;
    EXPECT_TRUE(CertGetCertificateChain(nullptr, cert, nullptr, nullptr, &para, 0, nullptr, &c));
    return Chain(c);
}

// A buffer the library allocated with malloc.
struct Malloced {
    BYTE* p = nullptr;
    unsigned long n = 0;
    ~Malloced() { std::free(p); }
    Bytes bytes() const { return Bytes(p, p + n); }
};

std::string save(const std::string& name, const Bytes& b) {
    std::string path = trv_test::home() + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
    return path;
}

std::string openssl(const std::string& args, bool* ok) {
    std::string cmd = "cd '" + trv_test::pki_dir() + "' && OPENSSL_CONF='" + trv_test::pki_dir() +
                      "/openssl.cnf' openssl " + args + " 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while (p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    *ok = p != nullptr && pclose(p) == 0;
    return out;
}

Bytes read_file(const std::string& path) {
    Bytes b;
    FILE* f = std::fopen(path.c_str(), "rb");
    int ch;
    while (f != nullptr && (ch = std::fgetc(f)) != EOF) {
        b.push_back((unsigned char)ch);
    }
    if (f != nullptr) {
        std::fclose(f);
    }
    return b;
}

// The response ocspSendRequest brings back for a request that openssl made for one certificate
// (with a nonce unless extensions brings our own).
// bad: a misbehaviour of the local responder ("" for none).
Bytes send_for(const char* name, const Bytes* extensions = nullptr, const std::string& bad = "") {
    bool gost = std::string(name).find("gost") != std::string::npos;
    std::string url = trv_test::peer_url(gost ? "ocsp-inter-gost" : "ocsp-inter-rsa");
    if (!bad.empty()) {
        std::string base = trv_test::peer_url("base");
        url = base + "/bad/" + bad + url.substr(base.size());
    }
    support_registry_set_string("\\config\\cades\\ocsppolicy\\DefaultOCSPURL", url.c_str());
    Bytes request;
    if (extensions == nullptr) {
        std::string path = trv_test::home() + "/" + name + ".openssl.req";
        bool ok = false;
        std::string text =
            openssl(std::string("ocsp -issuer ") + (gost ? "inter-gost" : "inter-rsa") +
                        ".pem -cert " + name + ".pem -reqout '" + path + "'",
                    &ok);
        EXPECT_TRUE(ok) << text;
        request = read_file(path);
    } else {
        // The certificate alone, as a host's own one-element chain: the responder of its CA is
        // not entitled to answer for the CA's own certificate and the root, and a response that
        // carries answers it may not give is refused as a whole.
        Cert c = capi_test::cert(name);
        CERT_CHAIN_ELEMENT element{};
        element.cbSize = sizeof element;
        element.pCertContext = c.get();
        PCERT_CHAIN_ELEMENT elements[] = {&element};
        CERT_SIMPLE_CHAIN simple{};
        simple.cbSize = sizeof simple;
        simple.cElement = 1;
        simple.rgpElement = elements;
        PCERT_SIMPLE_CHAIN simples[] = {&simple};
        CERT_CHAIN_CONTEXT chain{};
        chain.cbSize = sizeof chain;
        chain.cChain = 1;
        chain.rgpChain = simples;
        Malloced req;
        EXPECT_EQ(ocspCreateRequest(&chain, extensions->data(), (DWORD)extensions->size(), &req.p,
                                    &req.n),
                  S_OK);
        request = req.bytes();
    }
    Malloced resp;
    HRESULT hr = ocspSendRequest(request.data(), (unsigned long)request.size(), &resp.p, &resp.n);
    EXPECT_TRUE(hr == S_OK) << std::hex << hr;
    return resp.bytes();
}

class ExportedOcsp : public ::testing::Test {
protected:
    void SetUp() override {
        capi_test::Store root(
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root"));
        capi_test::Store ca(
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"CA"));
        for (const char* n : {"root-rsa", "root-gost"}) {
            CertAddCertificateContextToStore(root.get(), capi_test::cert(n).get(),
                                             CERT_STORE_ADD_USE_EXISTING, nullptr);
        }
        for (const char* n : {"inter-rsa", "inter-gost"}) {
            CertAddCertificateContextToStore(ca.get(), capi_test::cert(n).get(),
                                             CERT_STORE_ADD_USE_EXISTING, nullptr);
        }
        // The request's certificates name the responder in their AIA; the policy names it too.
        std::string url = trv_test::peer_url("ocsp-inter-rsa");
        support_registry_set_string("\\config\\cades\\ocsppolicy\\DefaultOCSPURL", url.c_str());
    }
};

}  // namespace

TEST_F(ExportedOcsp, CreateRequestForAChain) {
    Malloced req;
    EXPECT_EQ(ocspCreateRequest(nullptr, nullptr, 0, &req.p, &req.n), (HRESULT)0x80090020L);
    EXPECT_EQ(req.p, nullptr);

    Cert c = capi_test::cert("signer-rsa");
    Chain chain = chain_of(c.get());
    ASSERT_EQ(chain->rgpChain[0]->cElement, 3u);
    ASSERT_EQ(ocspCreateRequest(chain.get(), nullptr, 0, &req.p, &req.n), S_OK);
    bool ok = false;
    std::string text =
        openssl("ocsp -reqin '" + save("chain.req", req.bytes()) + "' -req_text", &ok);
    EXPECT_TRUE(ok) << text;
    // Three single requests, no nonce.
    size_t count = 0;
    for (size_t at = text.find("Certificate ID:"); at != std::string::npos;
         at = text.find("Certificate ID:", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 3u) << text;
    EXPECT_EQ(text.find("Nonce"), std::string::npos) << text;
    // The local responder (openssl ocsp) answers it: good for the end certificate.
    std::string url = trv_test::peer_url("ocsp-inter-rsa");
    text = openssl(
        "ocsp -reqin '" + trv_test::home() + "/chain.req' -url '" + url + "' -resp_text -noverify",
        &ok);
    EXPECT_TRUE(ok) << text;
    EXPECT_NE(text.find("Cert Status: good"), std::string::npos) << text;

    // A caller's nonce is carried as it is; two of them are refused.
    const unsigned char oneNonce[] = {0x30, 0x17, 0x30, 0x15, 0x06, 0x09, 0x2B, 0x06, 0x01,
                                      0x05, 0x05, 0x07, 0x30, 0x01, 0x02, 0x04, 0x08, 0x04,
                                      0x06, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    Malloced withNonce;
    ASSERT_EQ(ocspCreateRequest(chain.get(), oneNonce, sizeof oneNonce, &withNonce.p, &withNonce.n),
              S_OK);
    text = openssl("ocsp -reqin '" + save("nonce.req", withNonce.bytes()) + "' -req_text", &ok);
    EXPECT_NE(text.find("0406010203040506"), std::string::npos) << text;
    Bytes two(oneNonce, oneNonce + sizeof oneNonce);
    two[1] = 0x2E;
    two.insert(two.end(), oneNonce + 2, oneNonce + sizeof oneNonce);
    Malloced refused;
    EXPECT_EQ(ocspCreateRequest(chain.get(), two.data(), (DWORD)two.size(), &refused.p, &refused.n),
              (HRESULT)0x80071392L);
    EXPECT_EQ(refused.p, nullptr);
}

TEST_F(ExportedOcsp, SendAndVerifyGoodRevokedUnknown) {
    struct Row {
        const char* cert;
        HRESULT verdict;
    } rows[] = {{"signer-rsa", S_OK},
                {"revoked-rsa", CRYPT_E_REVOKED},
                {"signer-gost2012-256", S_OK},
                {"revoked-gost", CRYPT_E_REVOKED}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.cert);
        Bytes response = send_for(row.cert);
        ASSERT_FALSE(response.empty());
        Cert c = capi_test::cert(row.cert);
        EXPECT_EQ(ocspVerifyResponse(c.get(), response.data(), (DWORD)response.size(), nullptr, 0),
                  row.verdict);
        // openssl verifies the same response with the responder's certificate.
        bool gost = std::string(row.cert).find("gost") != std::string::npos;
        std::string issuer = gost ? "inter-gost" : "inter-rsa";
        bool ok = false;
        std::string text =
            openssl("ocsp -respin '" + save("sent.resp", response) + "' -issuer " + issuer +
                        ".pem -cert " + row.cert + ".pem -verify_other " +
                        (gost ? "chain-gost" : "chain-rsa") + ".pem -CAfile roots.pem -no_nonce",
                    &ok);
        EXPECT_NE(text.find("Response verify OK"), std::string::npos) << text;
        EXPECT_NE(text.find(row.verdict == S_OK ? ": good" : ": revoked"), std::string::npos)
            << text;
        // Another certificate is not covered by it.
        Cert other = capi_test::cert(gost ? "kx-gost2012-256" : "kx-rsa");
        EXPECT_EQ(
            ocspVerifyResponse(other.get(), response.data(), (DWORD)response.size(), nullptr, 0),
            (HRESULT)0x80090020L);
    }
    // The first single response unknown (a chain's end certificate the CA does not know):
    // no buffer, 0x80090304.
    Cert root = capi_test::cert("root-rsa");
    Chain chain = chain_of(root.get());
    Malloced req, resp;
    ASSERT_EQ(ocspCreateRequest(chain.get(), nullptr, 0, &req.p, &req.n), S_OK);
    EXPECT_EQ(ocspSendRequest(req.p, req.n, &resp.p, &resp.n), (HRESULT)0x80090304L);
    EXPECT_EQ(resp.p, nullptr);
    // Garbage is refused by the request's decoder.
    const BYTE garbage[] = {1, 2, 3};
    EXPECT_EQ(ocspSendRequest(garbage, sizeof garbage, &resp.p, &resp.n), (HRESULT)0x80093101L);
}

TEST_F(ExportedOcsp, VerifyRefusesWhatCannotBeTrusted) {
    Cert c = capi_test::cert("signer-rsa");
    // A nonce that differs from the request's.
    const unsigned char ext[] = {0x30, 0x17, 0x30, 0x15, 0x06, 0x09, 0x2B, 0x06, 0x01,
                                 0x05, 0x05, 0x07, 0x30, 0x01, 0x02, 0x04, 0x08, 0x04,
                                 0x06, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    Bytes extensions(ext, ext + sizeof ext);
    Bytes withNonce = send_for("signer-rsa", &extensions);
    EXPECT_EQ(
        ocspVerifyResponse(c.get(), withNonce.data(), (DWORD)withNonce.size(), ext, sizeof ext),
        S_OK);
    Bytes other = extensions;
    other.back() ^= 1;
    EXPECT_EQ(ocspVerifyResponse(c.get(), withNonce.data(), (DWORD)withNonce.size(), other.data(),
                                 (DWORD)other.size()),
              CRYPT_E_NO_REVOCATION_CHECK);

    // An unsuccessful status, garbage and a null certificate are failures, never S_FALSE.
    const BYTE tryLater[] = {0x30, 0x03, 0x0A, 0x01, 0x03};
    EXPECT_EQ(ocspVerifyResponse(c.get(), tryLater, sizeof tryLater, nullptr, 0),
              (HRESULT)0xC2110128L);
    const BYTE garbage[] = {0x30, 0x01, 0x00};
    HRESULT hr = ocspVerifyResponse(c.get(), garbage, sizeof garbage, nullptr, 0);
    EXPECT_LT(hr, 0);
    EXPECT_LT(ocspVerifyResponse(nullptr, withNonce.data(), (DWORD)withNonce.size(), nullptr, 0),
              0);

    // A response of a responder that is not entitled, and a replayed old one.
    bool ok = false;
    for (const char* bad : {"wrong-key", "expired"}) {
        SCOPED_TRACE(bad);
        std::string base = trv_test::peer_url("base");
        std::string url =
            base + "/bad/" + bad + trv_test::peer_url("ocsp-inter-rsa").substr(base.size());
        std::string path = trv_test::home() + "/" + bad + ".resp";
        std::string text = openssl(
            "ocsp -issuer inter-rsa.pem -cert signer-rsa.pem -no_nonce "
            "-noverify -url '" +
                url + "' -respout '" + path + "'",
            &ok);
        ASSERT_TRUE(ok) << text;
        FILE* f = std::fopen(path.c_str(), "rb");
        Bytes resp;
        int ch;
        while ((ch = std::fgetc(f)) != EOF) {
            resp.push_back((unsigned char)ch);
        }
        std::fclose(f);
        hr = ocspVerifyResponse(c.get(), resp.data(), (DWORD)resp.size(), nullptr, 0);
        EXPECT_LT(hr, 0) << std::hex << hr;
    }
}

// Each nonce class a response can stand in to the caller's request extensions, with the verdict
// of ocspVerifyResponse: a nonce extension among them (even one with an empty value) must come
// back as it is; without a nonce extension the response's nonce is not asked about.
TEST_F(ExportedOcsp, VerifyMapsEveryNonceClass) {
    Cert c = capi_test::cert("signer-rsa");
    const Bytes nonce = {0x30, 0x17, 0x30, 0x15, 0x06, 0x09, 0x2B, 0x06, 0x01,
                         0x05, 0x05, 0x07, 0x30, 0x01, 0x02, 0x04, 0x08, 0x04,
                         0x06, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    Bytes otherNonce = nonce;
    otherNonce.back() ^= 1;
    const Bytes emptyNonce = {0x30, 0x0F, 0x30, 0x0D, 0x06, 0x09, 0x2B, 0x06, 0x01,
                              0x05, 0x05, 0x07, 0x30, 0x01, 0x02, 0x04, 0x00};
    const Bytes noExtension = {0x30, 0x00};
    Bytes echoed = send_for("signer-rsa", &nonce);
    Bytes plain = send_for("signer-rsa", &noExtension);
    ASSERT_FALSE(echoed.empty());
    ASSERT_FALSE(plain.empty());
    struct Row {
        const char* name;
        const Bytes* response;
        const Bytes* extensions;  // null: none given
        HRESULT expected;
    } rows[] = {
        {"equal", &echoed, &nonce, S_OK},
        {"differ", &echoed, &otherNonce, CRYPT_E_NO_REVOCATION_CHECK},
        {"request only", &plain, &nonce, CRYPT_E_NO_REVOCATION_CHECK},
        {"response only", &echoed, &emptyNonce, CRYPT_E_NO_REVOCATION_CHECK},
        {"both absent", &plain, &emptyNonce, S_OK},
        {"no nonce extension", &echoed, &noExtension, S_OK},
        {"no extensions", &echoed, nullptr, S_OK},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes* ext = row.extensions;
        EXPECT_EQ(ocspVerifyResponse(c.get(), row.response->data(), (DWORD)row.response->size(),
                                     ext != nullptr ? ext->data() : nullptr,
                                     ext != nullptr ? (DWORD)ext->size() : 0),
                  row.expected);
    }
}

// An answer produced two days ago (thisUpdate within the week the policy allows, nextUpdate
// ahead) is a replay unless the caller's nonce comes back in it: without one its producedAt must
// lie within ResponseAccuracy of now, as in the exchange.
TEST_F(ExportedOcsp, VerifyRefusesAReplayedAnswer) {
    const HRESULT kProducedAt = (HRESULT)0xC2110122L;
    Cert c = capi_test::cert("signer-rsa");
    bool ok = false;
    std::string base = trv_test::peer_url("base");
    std::string url =
        base + "/bad/stale" + trv_test::peer_url("ocsp-inter-rsa").substr(base.size());
    std::string path = trv_test::home() + "/stale.resp";
    std::string text = openssl(
        "ocsp -issuer inter-rsa.pem -cert signer-rsa.pem -no_nonce "
        "-noverify -url '" +
            url + "' -respout '" + path + "'",
        &ok);
    ASSERT_TRUE(ok) << text;
    Bytes stale = read_file(path);
    EXPECT_EQ(ocspVerifyResponse(c.get(), stale.data(), (DWORD)stale.size(), nullptr, 0),
              kProducedAt);

    // The same age with the caller's nonce echoed: fresh. Its nonce unchecked: a replay again.
    const unsigned char ext[] = {0x30, 0x17, 0x30, 0x15, 0x06, 0x09, 0x2B, 0x06, 0x01,
                                 0x05, 0x05, 0x07, 0x30, 0x01, 0x02, 0x04, 0x08, 0x04,
                                 0x06, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
    Bytes extensions(ext, ext + sizeof ext);
    Bytes echoed = send_for("signer-rsa", &extensions, "stale");
    ASSERT_FALSE(echoed.empty());
    EXPECT_EQ(ocspVerifyResponse(c.get(), echoed.data(), (DWORD)echoed.size(), ext, sizeof ext),
              S_OK);
    EXPECT_EQ(ocspVerifyResponse(c.get(), echoed.data(), (DWORD)echoed.size(), nullptr, 0),
              kProducedAt);

    // ResponseAccuracy 0 switches the rule off.
    ASSERT_EQ(support_registry_set_long("\\config\\cades\\ocsppolicy\\ResponseAccuracy", 0), 0);
    EXPECT_EQ(ocspVerifyResponse(c.get(), stale.data(), (DWORD)stale.size(), nullptr, 0), S_OK);
    support_registry_delete_value("\\config\\cades\\ocsppolicy\\ResponseAccuracy");
}

TEST_F(ExportedOcsp, PolicyQuestions) {
    Cert responder = capi_test::cert("ocsp-rsa");
    EXPECT_FALSE(IsOCSPAuthorized(responder.get()));
    BYTE hash[20];
    DWORD n = sizeof hash;
    ASSERT_TRUE(
        CertGetCertificateContextProperty(responder.get(), CERT_SHA1_HASH_PROP_ID, hash, &n));
    char hex[41] = {};
    for (int i = 0; i < 20; ++i) {
        std::snprintf(hex + 2 * i, 3, "%02x", hash[i]);
    }
    std::string multi = std::string(hex) + '\0' + '\0';
    ASSERT_EQ(support_registry_set_multi_string("\\config\\cades\\ocsppolicy\\AuthorizedOCSPs",
                                                multi.data()),
              0);
    EXPECT_TRUE(IsOCSPAuthorized(responder.get()));
    support_registry_delete_value("\\config\\cades\\ocsppolicy\\AuthorizedOCSPs");
    EXPECT_FALSE(IsOCSPAuthorized(responder.get()));
    // The mode is read once; this program reads policies per object.
    EXPECT_TRUE(IsLegacyPolicyReading());
}
