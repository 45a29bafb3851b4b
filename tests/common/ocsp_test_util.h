// Helpers of the OCSP, time-stamp, CAdES and XAdES tests: the test PKI as blobs and contexts,
// openssl as the independent checker, and responses of the local responder fetched by openssl.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "atl/atlexcept.h"
#include "capi_cert_util.h"
#include "net_test_util.h"
#include "pki_paths.h"
#include "test_home.h"
#include "util/blob.h"

namespace ocsp_test {

using Bytes = std::vector<unsigned char>;
using capi_test::Cert;

inline Trovane::CBlob blob(const Bytes& b) {
    return Trovane::CBlob(b.data(), b.size());
}

inline Bytes bytes(const Trovane::CBlob& b) {
    return Bytes(b.pbData(), b.pbData() + b.cbData());
}

inline Trovane::CBlob der(const std::string& name) {
    return blob(capi_test::pki(name + ".der"));
}

inline std::string tmp(const std::string& name) {
    return trv_test::home() + "/" + name;
}

inline void write_file(const std::string& path, const Trovane::CBlob& b) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (b.cbData() > 0) {
        std::fwrite(b.pbData(), 1, b.cbData(), f);
    }
    std::fclose(f);
}

inline Trovane::CBlob read_blob(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return blob(Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

// Output of an openssl command (stderr included); ok tells whether it succeeded.
inline std::string openssl_output(const std::string& args, bool* ok = nullptr) {
    return net_test::openssl_capture(args, true, ok);
}

// The issuer of each end certificate of the test PKI, and the responder URL naming it.
inline std::string issuer_of(const std::string& cert) {
    return cert.find("gost") != std::string::npos ? "inter-gost" : "inter-rsa";
}

// An OCSPResponse of the local responder for cert, fetched by openssl (path: "" or a
// "/bad/<name>" prefix); with nonce or without.
inline Trovane::CBlob responder_answer(const std::string& cert, const std::string& bad = "",
                                       bool nonce = false) {
    std::string issuer = issuer_of(cert);
    std::string url = trv_test::peer_url("ocsp-" + issuer);
    if (!bad.empty()) {
        std::string base = trv_test::peer_url("base");
        url = base + "/bad/" + bad + url.substr(base.size());
    }
    std::string out = tmp(cert + "-" + (bad.empty() ? "ok" : bad) + ".resp");
    bool ok = false;
    std::string text =
        openssl_output("ocsp -issuer " + issuer + ".pem -cert " + cert + ".pem -url '" + url +
                           "' -respout '" + out + "'" + (nonce ? "" : " -no_nonce") + " -noverify",
                       &ok);
    EXPECT_TRUE(ok) << text;
    return read_blob(out);
}

}  // namespace ocsp_test

#include "capi/chain.h"
#include "support/support.h"

namespace ocsp_test {

// The test PKI's roots in the current user's Root store and its intermediates in CA, so that
// chains build and end in a trusted root.
inline void install_test_pki_trust() {
    capi_test::Store root(
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root"));
    capi_test::Store ca(
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"CA"));
    ASSERT_NE(root, nullptr);
    ASSERT_NE(ca, nullptr);
    for (const char* n : {"root-rsa", "root-gost"}) {
        ASSERT_TRUE(CertAddCertificateContextToStore(root.get(), capi_test::cert(n).get(),
                                                     CERT_STORE_ADD_USE_EXISTING, nullptr));
    }
    for (const char* n : {"inter-rsa", "inter-gost"}) {
        ASSERT_TRUE(CertAddCertificateContextToStore(ca.get(), capi_test::cert(n).get(),
                                                     CERT_STORE_ADD_USE_EXISTING, nullptr));
    }
}

inline std::string policy_path(const char* name) {
    return std::string("\\config\\cades\\ocsppolicy\\") + name;
}

// One value of the OCSP policy for the life of the object.
class ScopedPolicy {
public:
    ScopedPolicy(const char* name, long value) : m_path(policy_path(name)) {
        EXPECT_EQ(support_registry_set_long(m_path.c_str(), value), 0);
    }
    ScopedPolicy(const char* name, bool value) : m_path(policy_path(name)) {
        EXPECT_EQ(support_registry_set_bool(m_path.c_str(), value ? 1 : 0), 0);
    }
    ScopedPolicy(const char* name, const char* value) : m_path(policy_path(name)) {
        EXPECT_EQ(support_registry_set_string(m_path.c_str(), value), 0);
    }
    // A list: entries separated by '|'.
    static ScopedPolicy list(const char* name, const std::string& entries) {
        std::string multi;
        size_t start = 0;
        while (start <= entries.size() && !entries.empty()) {
            size_t bar = entries.find('|', start);
            multi +=
                entries.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
            multi.push_back('\0');
            if (bar == std::string::npos) {
                break;
            }
            start = bar + 1;
        }
        multi.push_back('\0');
        return ScopedPolicy(name, multi, 0);
    }
    ScopedPolicy(ScopedPolicy&& other) : m_path(std::move(other.m_path)) { other.m_path.clear(); }
    ~ScopedPolicy() {
        if (!m_path.empty()) {
            support_registry_delete_value(m_path.c_str());
        }
    }

private:
    ScopedPolicy(const char* name, const std::string& multi, int) : m_path(policy_path(name)) {
        EXPECT_EQ(support_registry_set_multi_string(m_path.c_str(), multi.data()), 0);
    }
    std::string m_path;
};

template <class F>
HRESULT code_of(F f) {
    try {
        f();
    } catch (const ATL::CAtlException& e) {
        return e.m_hr;
    }
    return S_OK;
}

// The URL of the OCSP responder of a CA with a misbehaviour prefix ("" for none).
inline std::wstring responder_url(const std::string& ca, const std::string& bad = "") {
    std::string url = trv_test::peer_url("ocsp-" + ca);
    if (!bad.empty()) {
        std::string base = trv_test::peer_url("base");
        url = base + "/bad/" + bad + url.substr(base.size());
    }
    return std::wstring(url.begin(), url.end());
}

}  // namespace ocsp_test
