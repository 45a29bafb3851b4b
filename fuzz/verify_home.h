// What the verification fuzz targets set up before the first input: a platform home of their own
// whose Root and CA stores hold the test PKI that signed the seeds (fuzz/home), so that checks
// behind the chain's trust are reached. Nothing goes online: offline.cpp, linked into the same
// targets, refuses every transfer.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "capi/wincrypt.h"

#ifndef TRV_FUZZ_HOME_DIR
#error "TRV_FUZZ_HOME_DIR names the directory of the test PKI's roots and the base signatures"
#endif

namespace fuzz {

inline std::vector<uint8_t> read_home_file(const std::string& name) {
    std::ifstream f(std::string(TRV_FUZZ_HOME_DIR) + "/" + name, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)),
                               std::istreambuf_iterator<char>());
    if (bytes.empty()) {
        std::fprintf(stderr, "fuzz home: %s/%s missing\n", TRV_FUZZ_HOME_DIR, name.c_str());
        std::abort();
    }
    return bytes;
}

inline void add_to_store(const wchar_t* store, const std::string& name) {
    std::vector<uint8_t> der = read_home_file(name);
    HCERTSTORE h =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, store);
    if (h == nullptr || !CertAddEncodedCertificateToStore(
                            h, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                            static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING, nullptr)) {
        std::fprintf(stderr, "fuzz home: adding %s failed\n", name.c_str());
        std::abort();
    }
    CertCloseStore(h, 0);
}

inline std::string& home_dir() {
    static std::string dir;
    return dir;
}

inline void remove_home() {
    std::error_code ignored;
    std::filesystem::remove_all(home_dir(), ignored);
}

// A fresh home in the temporary directory with the test roots trusted and the intermediates in
// CA; removed when the process exits normally.
inline void set_up_home() {
    std::string pattern = (std::filesystem::temp_directory_path() / "trv-fuzz-XXXXXX").string();
    if (mkdtemp(&pattern[0]) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    home_dir() = pattern;
    setenv("TROVANE_HOME", pattern.c_str(), 1);
    std::atexit(remove_home);
    add_to_store(L"Root", "root-gost.der");
    add_to_store(L"Root", "root-rsa.der");
    add_to_store(L"CA", "inter-gost.der");
    add_to_store(L"CA", "inter-rsa.der");
}

}  // namespace fuzz
