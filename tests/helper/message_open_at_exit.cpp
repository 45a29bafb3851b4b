// A host that exits with decoded messages still open: the library's static objects then go in
// the order the runtime chooses, and no message may reach a provider or hash handle after it.
// Exit status 0 when the messages were decoded; run by the message tests as a child process.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "capi/msg.h"
#include "capi/wincrypt.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s message.der...\n", argv[0]);
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        std::ifstream f(argv[i], std::ios::binary);
        std::vector<unsigned char> der((std::istreambuf_iterator<char>(f)),
                                       std::istreambuf_iterator<char>());
        // Opened before anything else of the library is used, so its table is made first.
        HCRYPTMSG msg = CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0,
                                             nullptr, nullptr);
        if (msg == nullptr || der.empty() ||
            !CryptMsgUpdate(msg, der.data(), static_cast<DWORD>(der.size()), TRUE)) {
            std::fprintf(stderr, "%s: not decoded (0x%08x)\n", argv[i],
                         static_cast<unsigned>(CSP_GetLastError()));
            return 1;
        }
    }
    return 0;  // the messages stay open
}
