// What the local peers were asked, read from their /count page: requests by key
// ("ocsp/<ca>/<serial hex>", or the path such as "crl/inter-rsa.crl"). A test compares a reading
// before and after its call.
#pragma once

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "capi/wincrypt.h"
#include "pki_paths.h"

namespace trv_test {

using PeerCounts = std::map<std::string, long>;

inline PeerCounts peer_counts() {
    PeerCounts counts;
    const std::string cmd = "curl -s --max-time 10 '" + peer_url("base") + "/count'";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return counts;
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        text.append(buf, n);
    }
    pclose(p);
    std::istringstream lines(text);
    std::string key;
    long count = 0;
    while (lines >> key >> count) {
        counts[key] = count;
    }
    return counts;
}

// The requests of after that were not in before, by key (keys asked nothing are left out).
inline PeerCounts peer_counts_since(const PeerCounts& before, const PeerCounts& after) {
    PeerCounts out;
    for (const auto& [key, n] : after) {
        auto it = before.find(key);
        const long added = n - (it != before.end() ? it->second : 0);
        if (added > 0) {
            out[key] = added;
        }
    }
    return out;
}

// The key of the OCSP requests to the responder of ca about the certificate.
inline std::string ocsp_count_key(const std::string& ca, PCCERT_CONTEXT cert) {
    // Certificates' information holds the serial number little-endian.
    const CRYPT_INTEGER_BLOB& serial = cert->pCertInfo->SerialNumber;
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (DWORD i = serial.cbData; i-- > 0;) {
        hex += kDigits[serial.pbData[i] >> 4];
        hex += kDigits[serial.pbData[i] & 0xF];
    }
    const size_t first = hex.find_first_not_of('0');
    return "ocsp/" + ca + "/" + (first == std::string::npos ? "0" : hex.substr(first));
}

}  // namespace trv_test
