// Helpers of the value-class coding tests: hex blobs, raised HRESULTs and DER made by the openssl
// command line from an ASN1_generate_nconf description.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "hresult_of.h"
#include "test_home.h"
#include "util/blob.h"

namespace asn1sys {

inline Trovane::CBlob hexBlob(const std::string& text) {
    std::string digits;
    for (char c : text) {
        if (c != ' ') {
            digits += c;
        }
    }
    Trovane::CBlob b;
    b.readFromHexString(digits);
    return b;
}

inline std::string hexOf(const Trovane::CBlob& b) {
    return b.writeToHexString();
}

// DER of `config` (the -genconf syntax of openssl asn1parse, first line "asn1=...").
inline Trovane::CBlob genconf(const std::string& config) {
    static int serial = 0;
    std::string base = trv_test::home() + "/gen" + std::to_string(++serial);
    {
        std::ofstream f(base + ".cnf");
        f << config;
    }
    std::string cmd = "openssl asn1parse -genconf '" + base + ".cnf' -out '" + base +
                      ".der' -noout >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
        ADD_FAILURE() << "openssl asn1parse -genconf failed for:\n" << config;
        return Trovane::CBlob();
    }
    std::ifstream in(base + ".der", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Trovane::CBlob(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

}  // namespace asn1sys
