// Helpers of the ASN.1 runtime tests: fixtures made by the openssl command line, hex, files.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "test_home.h"

namespace asn1test {

using Bytes = std::vector<unsigned char>;

inline int run(const std::string& cmd) {
    std::string full = "cd '" + trv_test::home() + "' && (" + cmd + ") >/dev/null 2>&1";
    return std::system(full.c_str());
}

inline Bytes readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline Bytes readHome(const std::string& name) {
    return readFile(trv_test::home() + "/" + name);
}

inline void writeHome(const std::string& name, const Bytes& b) {
    std::ofstream f(trv_test::home() + "/" + name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), (std::streamsize)b.size());
}

inline Bytes hex(const std::string& h) {
    Bytes r;
    for (size_t i = 0; i + 1 < h.size();) {
        if (h[i] == ' ') {
            ++i;
            continue;
        }
        r.push_back((unsigned char)std::stoi(h.substr(i, 2), nullptr, 16));
        i += 2;
    }
    return r;
}

inline std::string dataDir() {
    const char* d = std::getenv("TRV_TEST_DATA");
    return std::string(d != nullptr ? d : ".") + "/unit/asn1rt/data";
}

// The openssl command line with the gost engine loaded through a configuration file.
inline std::string gostConf() {
    std::string conf = trv_test::home() + "/gost.cnf";
    std::ofstream f(conf);
    f << "openssl_conf = openssl_def\n[openssl_def]\nengines = engine_section\n"
         "[engine_section]\ngost = gost_section\n[gost_section]\nengine_id = gost\n"
         "default_algorithms = ALL\n"
         "[req]\ndistinguished_name = dn\n[dn]\n"
         "[v3]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = "
         "keyCertSign,cRLSign,digitalSignature\n"
         "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid:always\n"
         "extendedKeyUsage = timeStamping\n"
         "crlDistributionPoints = URI:http://127.0.0.1/ca.crl\n"
         "authorityInfoAccess = "
         "OCSP;URI:http://127.0.0.1/ocsp,caIssuers;URI:http://127.0.0.1/ca.crt\n"
         "certificatePolicies = 1.2.643.100.113.1,1.2.3.4\n";
    return conf;
}

}  // namespace asn1test

#include "asn1rt/asn1rt.h"

namespace asn1test {

// Dotted text of an identifier, or "?" when it has none.
inline std::string oidText(const ASN1OBJID& oid) {
    char buf[ASN_K_MAXSUBIDS * 11 + 1];
    return rtOidToText(&oid, buf, sizeof(buf)) >= 0 ? std::string(buf) : std::string("?");
}

// Encodes a structure with its control class; empty on failure (the status goes to *status).
template <class C, class T>
Bytes encodeWith(T& value, int* status = nullptr) {
    ASN1BEREncodeBuffer buf;
    C coder(buf, value);
    int n = coder.encode();
    if (status != nullptr) {
        *status = n;
    }
    if (n <= 0) {
        return Bytes();
    }
    return Bytes(buf.getMsgPtr(), buf.getMsgPtr() + buf.getMsgLen());
}

// Decodes bytes with a control class into value; memory from buf's context.
template <class C, class T>
int decodeWith(ASN1BERDecodeBuffer& buf, T& value) {
    C coder(buf, value);
    return coder.decode();
}

// Decode, re-encode and compare: the re-encoding of DER input is the input itself.
template <class C, class T>
::testing::AssertionResult reencodes(const Bytes& der) {
    ASN1BERDecodeBuffer buf(der.data(), der.size());
    T value{};
    int st = decodeWith<C>(buf, value);
    if (st < 0) {
        return ::testing::AssertionFailure() << "decode failed with " << st;
    }
    int est = 0;
    Bytes again = encodeWith<C>(value, &est);
    if (again != der) {
        return ::testing::AssertionFailure() << "re-encoding differs (status " << est << ", "
                                             << again.size() << " vs " << der.size() << " bytes)";
    }
    return ::testing::AssertionSuccess();
}

struct Fixtures {
    std::string dir;
    Fixtures() {
        dir = trv_test::scratch_dir() + "/asn1rt-fixtures";
        std::string cmd = "mkdir -p '" + dir + "' && '" +
                          std::string(std::getenv("TRV_TEST_DATA")) +
                          "/unit/asn1rt/make_fixtures.sh' '" + dir + "' >/dev/null 2>&1";
        ok = std::system(cmd.c_str()) == 0;
    }
    Bytes get(const std::string& name) const { return readFile(dir + "/" + name); }
    bool ok = false;
};

// One set of fixtures per test program run, made by the first test that needs them, outside the
// tests' homes.
inline const Fixtures& fixtures() {
    static Fixtures f;
    return f;
}

}  // namespace asn1test
