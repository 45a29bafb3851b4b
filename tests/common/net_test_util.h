// Helpers of the network, revocation, time-stamp and validation tests: wide URLs of the local
// peers, request bytes made by openssl, and a scoped configuration value.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pki_paths.h"
#include "support/support.h"
#include "test_home.h"
#include "util/datetime.h"

namespace net_test {

using Bytes = std::vector<unsigned char>;

inline std::wstring wide(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

// URL of the peers' base plus a path ("/health").
inline std::string peer(const std::string& path) {
    return trv_test::peer_url("base") + path;
}

inline Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs an openssl command line in the test PKI (gost engine loaded); true when it succeeded.
// A prefix (e.g. "flock <file> ") goes before the openssl command.
inline bool openssl(const std::string& args, const std::string& prefix = "") {
    std::string cmd = "cd '" + trv_test::pki_dir() + "' && OPENSSL_CONF='" + trv_test::pki_dir() +
                      "/openssl.cnf' " + prefix + "openssl " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// What an openssl command run in the test PKI writes to stdout (and to stderr, with_errors); *ok
// says whether it succeeded.
inline std::string openssl_capture(const std::string& args, bool with_errors, bool* ok = nullptr) {
    std::string cmd = "cd '" + trv_test::pki_dir() + "' && OPENSSL_CONF='" + trv_test::pki_dir() +
                      "/openssl.cnf' openssl " + args + (with_errors ? " 2>&1" : " 2>/dev/null");
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        if (ok != nullptr) {
            *ok = false;
        }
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

// `openssl ts -reply <args>` as the test PKI's time-stamp authority of a family ("rsa", "gost").
// It rewrites the authority's serial file, as the local services' authority does: both hold the
// lock file beside it meanwhile, so that no reply reads a serial half written.
inline bool openssl_tsa_reply(const std::string& family, const std::string& args) {
    return openssl("ts -reply -config openssl.cnf -section tsa_" + family + " " + args,
                   "flock 'tsa/tsa-" + family + ".serial.lock' ");
}

// An OCSPRequest (with a nonce) for a certificate of the test PKI, made by openssl.
inline Bytes ocsp_request(const std::string& issuer, const std::string& cert) {
    std::string out = trv_test::home() + "/" + cert + ".ocsp.req";
    EXPECT_TRUE(
        openssl("ocsp -issuer " + issuer + ".pem -cert " + cert + ".pem -reqout '" + out + "'"));
    return read_file(out);
}

// A CRL of a CA of the test PKI ("inter-rsa", "root-rsa") issued by openssl at thisUpdate,
// current for 30 days, with the CRL extensions given (lines of a configuration section) and the
// revocations of the CA's database; the CA's own files are left as they are.
inline Bytes issue_crl(const std::string& ca, const std::string& name,
                       const Trovane::CDateTime& thisUpdate, const std::string& extensions) {
    const std::string dir = trv_test::home() + "/crl-" + name;
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(trv_test::pki_file("ca/" + ca + "/index.txt"), dir + "/index.txt",
                               std::filesystem::copy_options::overwrite_existing);
    {
        std::ofstream number(dir + "/crlnumber");
        number << "10\n";
        std::ofstream conf(dir + "/ca.cnf");
        conf << "[ca_test]\ndatabase = " << dir << "/index.txt\ncrlnumber = " << dir
             << "/crlnumber\ncertificate = " << trv_test::pki_file(ca + ".pem")
             << "\nprivate_key = " << trv_test::pki_file(ca + ".key.pem")
             << "\ndefault_md = sha256\n[crl_test]\nauthorityKeyIdentifier = keyid:always\n"
             << extensions << "\n";
    }
    auto text = [](const Trovane::CDateTime& t) {
        return t.getGeneralizedTime().substr(0, 14) + "Z";  // whole seconds
    };
    const std::string pem = dir + "/crl.pem", der = dir + "/crl.der";
    EXPECT_TRUE(openssl(
        "ca -gencrl -config '" + dir + "/ca.cnf' -name ca_test -crlexts crl_test -crl_lastupdate " +
        text(thisUpdate) + " -crl_nextupdate " +
        text(thisUpdate + Trovane::CDateTimeSpan::OneDay() * 30) + " -out '" + pem + "'"));
    EXPECT_TRUE(openssl("crl -in '" + pem + "' -outform DER -out '" + der + "'"));
    return read_file(der);
}

// A version 1 CRL of inter-rsa (no extensions, so no CRL number) issued at `issued`, listing
// revoked-rsa when `listing`, signed with the CA's key; current for 30 days, or without nextUpdate
// when not `nextUpdate` (which `openssl ca` cannot make).
Bytes numberless_crl(int64_t issued, bool listing, bool nextUpdate = true);

// Sets a long value of the configuration for the life of the object.
class ScopedLong {
public:
    ScopedLong(const char* path, long value) : m_path(path) {
        EXPECT_EQ(support_registry_set_long(path, value), 0);
    }
    ~ScopedLong() { support_registry_delete_value(m_path); }

private:
    const char* m_path;
};

}  // namespace net_test
