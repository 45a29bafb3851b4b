// Locates the test PKI that tests/pki/generate.py writes and the peers that serve it.
#include "pki_paths.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#ifndef TRV_DEFAULT_PKI_DIR
// Applies only when the build does not define the macro; being relative, it resolves against the
// working directory of the test process.
#define TRV_DEFAULT_PKI_DIR "pki"
#endif

std::string trv_test::pki_dir() {
    const char* dir = std::getenv("TRV_PKI_DIR");
    // A variable set to an empty string counts as unset, so paths never start at "/" by accident.
    return dir && *dir ? dir : TRV_DEFAULT_PKI_DIR;
}

std::string trv_test::pki_file(const std::string& name) {
    return pki_dir() + "/" + name;
}

std::vector<unsigned char> trv_test::pki_bytes(const std::string& name) {
    std::ifstream in(pki_file(name), std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in),
                                      std::istreambuf_iterator<char>());
}

std::string trv_test::peer_url(const std::string& name) {
    std::ifstream in(pki_file("urls.txt"));
    std::string line;
    // The '=' belongs to the key so that a name cannot match a longer one: "ocsp-inter=" does not
    // match a line starting "ocsp-inter-rsa=".
    const std::string key = name + "=";
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) == 0) {
            return line.substr(key.size());
        }
    }
    return std::string();
}

std::string trv_test::pki_pfx_password() {
    std::ifstream in(pki_file("pfx-password.txt"));
    std::string password;
    std::getline(in, password);
    return password;
}
