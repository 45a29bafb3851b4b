// Verifies a CAdES-BES and a XAdES document in a process of its own with the network turned off
// in the configuration, then says whether libcurl was ever loaded (unit_xades runs it).
//
//   offline_verify <cades message> <xades document>
//
// The platform home comes from the environment (the caller's, with its stores). One line each:
// "cades <ok> <last error in hex>", "xades <ok> <last error in hex>", "libcurl <0|1>".
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/support.h"
#include "trovane_cades.h"
#include "trovane_xades.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Whether a libcurl is mapped into this process.
bool curlMapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("libcurl") != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: offline_verify <cades message> <xades document>\n");
        return 2;
    }
    if (support_registry_set_long("\\config\\net\\Offline", 1) != 0) {
        return 2;
    }
    const Bytes message = readFile(argv[1]);
    CRYPT_VERIFY_MESSAGE_PARA vp{sizeof vp, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, nullptr,
                                 nullptr};
    CADES_VERIFICATION_PARA cvp{};
    cvp.dwSize = sizeof cvp;
    cvp.dwCadesType = CADES_BES;
    CADES_VERIFY_MESSAGE_PARA para{sizeof para, &vp, &cvp};
    PCRYPT_DATA_BLOB content = nullptr;
    BOOL ok = CadesVerifyMessage(&para, 0, message.data(), static_cast<DWORD>(message.size()),
                                 &content, nullptr);
    std::printf("cades %d %x\n", ok ? 1 : 0, ok ? 0u : static_cast<unsigned>(CSP_GetLastError()));
    CadesFreeBlob(content);

    const Bytes doc = readFile(argv[2]);
    XADES_VERIFICATION_PARA xpara{};
    xpara.dwSize = sizeof xpara;
    XADES_VERIFY_MESSAGE_PARA xmessage{sizeof xmessage, &xpara};
    PXADES_VERIFICATION_INFO_ARRAY info = nullptr;
    ok = XadesVerify(&xmessage, nullptr, doc.data(), static_cast<DWORD>(doc.size()), &info);
    std::printf("xades %d %x\n", ok ? 1 : 0, ok ? 0u : static_cast<unsigned>(CSP_GetLastError()));
    XadesFreeVerificationInfoArray(info);
    std::printf("libcurl %d\n", curlMapped() ? 1 : 0);
    return 0;
}
