#pragma once

// Where a test finds the generated test PKI and the local peers (tests/pki/README.md).

#include <string>
#include <vector>

namespace trv_test {
// Directory of the test PKI: $TRV_PKI_DIR (set by CTest), else <build>/pki.
std::string pki_dir();
// Path of a file of the test PKI, e.g. pki_file("signer-rsa.der").
std::string pki_file(const std::string& name);
// Whole content of a file of the test PKI; empty when the file is missing.
std::vector<unsigned char> pki_bytes(const std::string& name);
// URL of a local peer by its name in urls.txt ("tsa-rsa", "ocsp-inter-gost", "crl-root-rsa",
// "cert-inter-rsa", "base", ...); empty when unknown. Read at each call: the port is chosen when
// the peers start.
std::string peer_url(const std::string& name);
// The never-changing password of every PKCS#12 file of the test PKI.
std::string pki_pfx_password();
}  // namespace trv_test
