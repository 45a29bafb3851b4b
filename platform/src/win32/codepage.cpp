// Code-page conversion. Code page 0 (the "ANSI" page) and 65001 are both UTF-8 here; wide text is
// UTF-32. Invalid input is refused, never replaced, so that text round-trips exactly or not at all.
#include <climits>
#include <string>

#include "win32/fail.h"
#include "win32/utf8.h"
#include "win32/win32.h"

namespace {

// Both directions follow the Win32 protocol: a source length of -1 means NUL-terminated with the
// NUL converted too, an output size of 0 asks for the size, and nothing is written on failure.
template <class In, class Out>
int convert(UINT cp, DWORD flags, DWORD allowed_flags, const In* src, int src_len, Out* dst,
            int dst_len, trv::utf8::Status (*conv)(const In*, size_t, Out*, size_t, size_t*)) {
    int result = 0;
    trv::guarded([&] {
        if (cp != CP_ACP && cp != CP_UTF8) {
            trv::fail_win32(ERROR_INVALID_PARAMETER);
        }
        if ((flags & ~allowed_flags) != 0) {
            trv::fail_win32(ERROR_INVALID_FLAGS);
        }
        if (src == nullptr || src_len == 0 || src_len < -1 || dst_len < 0 ||
            (dst_len > 0 && dst == nullptr)) {
            trv::fail_win32(ERROR_INVALID_PARAMETER);
        }
        size_t n =
            src_len == -1 ? std::char_traits<In>::length(src) + 1 : static_cast<size_t>(src_len);
        size_t needed = 0;
        switch (conv(src, n, dst_len == 0 ? nullptr : dst, static_cast<size_t>(dst_len), &needed)) {
            case trv::utf8::Status::invalid:
                trv::fail_win32(ERROR_NO_UNICODE_TRANSLATION);
            case trv::utf8::Status::too_small:
                trv::fail_win32(ERROR_INSUFFICIENT_BUFFER);
            case trv::utf8::Status::ok:
                break;
        }
        if (needed > static_cast<size_t>(INT_MAX)) {
            trv::fail_win32(ERROR_INVALID_PARAMETER);
        }
        result = static_cast<int>(needed);
        return true;
    });
    return result;
}

}  // namespace

extern "C" int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr,
                                   int cbMultiByte, LPWSTR lpWideCharStr, int cchWideChar) {
    return convert<char, wchar_t>(CodePage, dwFlags, MB_ERR_INVALID_CHARS, lpMultiByteStr,
                                  cbMultiByte, lpWideCharStr, cchWideChar, trv::utf8::decode);
}

// lpDefaultChar is never used: nothing is replaced, invalid text is refused instead.
extern "C" int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr,
                                   int cchWideChar, LPSTR lpMultiByteStr, int cbMultiByte,
                                   LPCSTR lpDefaultChar, BOOL* lpUsedDefaultChar) {
    (void)lpDefaultChar;
    int n = convert<wchar_t, char>(CodePage, dwFlags, WC_ERR_INVALID_CHARS, lpWideCharStr,
                                   cchWideChar, lpMultiByteStr, cbMultiByte, trv::utf8::encode);
    if (n != 0 && lpUsedDefaultChar != nullptr) {
        *lpUsedDefaultChar = FALSE;
    }
    return n;
}
