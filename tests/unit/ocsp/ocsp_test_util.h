// Helpers of the OCSP client tests: the test PKI as blobs and contexts, openssl as the
// independent checker, and responses of the local responder fetched by openssl.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "capi_cert_util.h"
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

// Output of an openssl command (stderr included); empty when it failed and ok is false.
inline std::string openssl_output(const std::string& args, bool* ok = nullptr) {
    std::string cmd = "cd '" + trv_test::pki_dir() + "' && OPENSSL_CONF='" + trv_test::pki_dir() +
                      "/openssl.cnf' openssl " + args + " 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    int rc = pclose(p);
    if (ok != nullptr) {
        *ok = rc == 0;
    }
    return out;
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
    std::string text = openssl_output("ocsp -issuer " + issuer + ".pem -cert " + cert +
                                          ".pem -url '" + url + "' -respout '" + out + "'" +
                                          (nonce ? "" : " -no_nonce") + " -noverify",
                                      &ok);
    EXPECT_TRUE(ok) << text;
    return read_blob(out);
}

}  // namespace ocsp_test
