// Wiping of secrets.
#include "util/secure.h"

#include <openssl/crypto.h>

namespace Trovane {

void secure_wipe(void* p, size_t n) noexcept {
    if (p != nullptr && n != 0) {
        OPENSSL_cleanse(p, n);
    }
}

void wipe(std::string& text) noexcept {
    if (!text.empty()) {
        // This must precede clear(), after which size() is 0 and the old characters could stay in
        // the buffer.
        secure_wipe(&text[0], text.size());
    }
    text.clear();
}

}  // namespace Trovane
