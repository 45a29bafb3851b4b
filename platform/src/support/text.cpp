// Locale-independent UTF-32 <-> UTF-8 conversion over the shared UTF-8 code.
#include <string>

#include "support/support.h"
#include "win32/utf8.h"
#include "win32/win32.h"

namespace {

constexpr size_t kInvalid = static_cast<size_t>(-1);

// How many wide characters fit in room bytes of UTF-8.
size_t wide_prefix(const wchar_t* src, size_t len, size_t room) {
    size_t bytes = 0;
    return trv::utf8::encoded_prefix(src, len, room, &bytes);
}

// How many bytes of valid UTF-8 make the first room characters.
size_t utf8_prefix(const char* src, size_t len, size_t room) {
    size_t chars = 0;
    for (size_t i = 0; i < len; ++i) {
        if ((static_cast<unsigned char>(src[i]) & 0xC0) != 0x80 && chars++ == room) {
            return i;
        }
    }
    return len;
}

// Validates the whole input first, so that invalid text leaves dst alone; then converts the
// longest prefix that fits in n - 1 units and terminates it.
template <class In, class Out>
size_t convert(Out* dst, const In* src, size_t n,
               trv::utf8::Status (*conv)(const In*, size_t, Out*, size_t, size_t*),
               size_t (*prefix)(const In*, size_t, size_t)) {
    if (src == nullptr) {
        CSP_SetLastError(ERROR_INVALID_PARAMETER);
        return kInvalid;
    }
    size_t len = std::char_traits<In>::length(src);
    size_t needed = 0;
    if (conv(src, len, nullptr, 0, &needed) != trv::utf8::Status::ok) {
        CSP_SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return kInvalid;
    }
    if (dst == nullptr) {
        return needed;
    }
    if (n == 0) {
        return 0;
    }
    size_t take = needed <= n - 1 ? len : prefix(src, len, n - 1);
    size_t written = 0;
    conv(src, take, dst, n - 1, &written);
    dst[written] = Out();
    return written;
}

}  // namespace

extern "C" size_t safe_wcsrtombs(char* dst, const wchar_t* src, size_t n) {
    return convert<wchar_t, char>(dst, src, n, trv::utf8::encode, wide_prefix);
}

extern "C" size_t safe_mbsrtowcs(wchar_t* dst, const char* src, size_t n) {
    return convert<char, wchar_t>(dst, src, n, trv::utf8::decode, utf8_prefix);
}
