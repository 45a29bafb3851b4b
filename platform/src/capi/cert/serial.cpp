// The one comparison of serial numbers.
#include "capi/cert/serial.h"

#include <cstring>

namespace trv::capi {

bool same_serial(const CRYPT_INTEGER_BLOB& a, const CRYPT_INTEGER_BLOB& b) {
    if (a.cbData == 0 || b.cbData == 0 || a.pbData == nullptr || b.pbData == nullptr) {
        return false;
    }
    auto significant = [](const CRYPT_INTEGER_BLOB& v) {
        DWORD n = v.cbData;
        // Drop sign-extension octets: 00 before a clear top bit, FF before a set one.
        while (n > 1 && ((v.pbData[n - 1] == 0x00 && (v.pbData[n - 2] & 0x80) == 0) ||
                         (v.pbData[n - 1] == 0xFF && (v.pbData[n - 2] & 0x80) != 0))) {
            --n;
        }
        return n;
    };
    const DWORD na = significant(a);
    return na == significant(b) && std::memcmp(a.pbData, b.pbData, na) == 0;
}

}  // namespace trv::capi

BOOL WINAPI CertCompareIntegerBlob(PCRYPT_INTEGER_BLOB pInt1, PCRYPT_INTEGER_BLOB pInt2) {
    return pInt1 != nullptr && pInt2 != nullptr && trv::capi::same_serial(*pInt1, *pInt2) ? TRUE
                                                                                          : FALSE;
}
