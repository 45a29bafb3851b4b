// Base64 (RFC 4648 alphabet) with the class library's flags and sizing.
//
// Encoding with ATL_BASE64_FLAG_NONE writes "=" padding and breaks the text into lines of 76
// characters with CR LF between them; the text never ends with CR LF. The characters of a final
// incomplete group follow the complete groups directly (so a last line is at most 76 long).
// Decoding skips every character outside the alphabet ("=", blanks and line breaks among them)
// and stops at a NUL or after nSrcLen characters; a trailing group of 2, 3 or 4 characters gives
// 1, 2 or 3 bytes, a lone character none.
//
// Both report the length through *pnDestLen. A destination that is too small (or null, for the
// encoder) gets nothing written: the call returns FALSE with the required length in *pnDestLen.
// Negative lengths and lengths whose output would pass INT_MAX are refused with FALSE.
#pragma once

#include <climits>

#include "win32/win32.h"

#define ATL_BASE64_FLAG_NONE 0
#define ATL_BASE64_FLAG_NOPAD 1
#define ATL_BASE64_FLAG_NOCRLF 2

namespace ATL {

namespace detail {

constexpr int kBase64LineChars = 76;
constexpr int kBase64GroupsPerLine = kBase64LineChars / 4;

inline const char* Base64Alphabet() noexcept {
    return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

inline int Base64Value(char ch) noexcept {
    if (ch >= 'A' && ch <= 'Z') {
        return ch - 'A';
    }
    if (ch >= 'a' && ch <= 'z') {
        return ch - 'a' + 26;
    }
    if (ch >= '0' && ch <= '9') {
        return ch - '0' + 52;
    }
    if (ch == '+') {
        return 62;
    }
    if (ch == '/') {
        return 63;
    }
    return -1;
}

// Exact length of the encoding, or -1 when it cannot be expressed.
inline long long Base64EncodedLength(long long nSrcLen, DWORD dwFlags) noexcept {
    if (nSrcLen < 0) {
        return -1;
    }
    long long groups = nSrcLen / 3;
    long long rest = nSrcLen % 3;
    long long chars = groups * 4;
    if (rest != 0) {
        chars += (dwFlags & ATL_BASE64_FLAG_NOPAD) ? rest + 1 : 4;
    }
    if ((dwFlags & ATL_BASE64_FLAG_NOCRLF) == 0) {
        // A CR LF follows every full line that has more text after it.
        long long fullLines = groups / kBase64GroupsPerLine;
        bool endsOnLine = groups % kBase64GroupsPerLine == 0 && rest == 0;
        long long breaks = fullLines - (endsOnLine && fullLines > 0 ? 1 : 0);
        chars += 2 * breaks;
    }
    return chars;
}

}  // namespace detail

inline int Base64EncodeGetRequiredLength(int nSrcLen,
                                         DWORD dwFlags = ATL_BASE64_FLAG_NONE) noexcept {
    long long n = detail::Base64EncodedLength(nSrcLen, dwFlags);
    return (n < 0 || n > INT_MAX) ? -1 : static_cast<int>(n);
}

// No NUL is written after the text.
inline BOOL Base64Encode(const BYTE* pbSrcData, int nSrcLen, LPSTR szDest, int* pnDestLen,
                         DWORD dwFlags = ATL_BASE64_FLAG_NONE) noexcept {
    if (pnDestLen == nullptr || nSrcLen < 0 || (pbSrcData == nullptr && nSrcLen > 0)) {
        return FALSE;
    }
    int nRequired = Base64EncodeGetRequiredLength(nSrcLen, dwFlags);
    if (nRequired < 0) {
        return FALSE;
    }
    if (szDest == nullptr || *pnDestLen < nRequired) {
        *pnDestLen = nRequired;
        return FALSE;
    }
    const char* alphabet = detail::Base64Alphabet();
    bool bBreaks = (dwFlags & ATL_BASE64_FLAG_NOCRLF) == 0;
    int groups = nSrcLen / 3;
    int rest = nSrcLen % 3;
    int out = 0;
    for (int g = 0; g < groups; ++g) {
        const BYTE* s = pbSrcData + 3 * g;
        DWORD v = (DWORD(s[0]) << 16) | (DWORD(s[1]) << 8) | s[2];
        szDest[out++] = alphabet[(v >> 18) & 0x3F];
        szDest[out++] = alphabet[(v >> 12) & 0x3F];
        szDest[out++] = alphabet[(v >> 6) & 0x3F];
        szDest[out++] = alphabet[v & 0x3F];
        bool bMore = g + 1 < groups || rest != 0;
        if (bBreaks && (g + 1) % detail::kBase64GroupsPerLine == 0 && bMore) {
            szDest[out++] = '\r';
            szDest[out++] = '\n';
        }
    }
    if (rest != 0) {
        const BYTE* s = pbSrcData + 3 * groups;
        DWORD v = (DWORD(s[0]) << 16) | (rest == 2 ? DWORD(s[1]) << 8 : 0);
        szDest[out++] = alphabet[(v >> 18) & 0x3F];
        szDest[out++] = alphabet[(v >> 12) & 0x3F];
        if (rest == 2) {
            szDest[out++] = alphabet[(v >> 6) & 0x3F];
        }
        if ((dwFlags & ATL_BASE64_FLAG_NOPAD) == 0) {
            for (int pad = rest; pad < 3; ++pad) {
                szDest[out++] = '=';
            }
        }
    }
    *pnDestLen = out;
    return TRUE;
}

// An upper bound of the decoded length, as the class library gives it: the text's length.
inline int Base64DecodeGetRequiredLength(int nSrcLen) noexcept {
    return nSrcLen < 0 ? 0 : nSrcLen;
}

// pbDest may be null to learn the length (TRUE, length in *pnDestLen).
inline BOOL Base64Decode(LPCSTR szSrc, int nSrcLen, BYTE* pbDest, int* pnDestLen) noexcept {
    if (szSrc == nullptr || pnDestLen == nullptr || nSrcLen < 0 ||
        (pbDest != nullptr && *pnDestLen < 0)) {
        return FALSE;
    }
    // First pass: the number of alphabet characters before the end or a NUL.
    long long nChars = 0;
    for (int i = 0; i < nSrcLen && szSrc[i] != 0; ++i) {
        if (detail::Base64Value(szSrc[i]) >= 0) {
            ++nChars;
        }
    }
    long long nBytes = nChars / 4 * 3 + (nChars % 4) * 6 / 8;
    if (nBytes > INT_MAX) {
        return FALSE;
    }
    int nRequired = static_cast<int>(nBytes);
    if (pbDest == nullptr) {
        *pnDestLen = nRequired;
        return TRUE;
    }
    if (*pnDestLen < nRequired) {
        *pnDestLen = nRequired;
        return FALSE;
    }
    DWORD acc = 0;
    int nGroup = 0;
    int out = 0;
    for (int i = 0; i < nSrcLen && szSrc[i] != 0; ++i) {
        int v = detail::Base64Value(szSrc[i]);
        if (v < 0) {
            continue;
        }
        acc = (acc << 6) | static_cast<DWORD>(v);
        if (++nGroup == 4) {
            pbDest[out++] = static_cast<BYTE>(acc >> 16);
            pbDest[out++] = static_cast<BYTE>(acc >> 8);
            pbDest[out++] = static_cast<BYTE>(acc);
            acc = 0;
            nGroup = 0;
        }
    }
    if (nGroup >= 2) {
        acc <<= 6 * (4 - nGroup);
        pbDest[out++] = static_cast<BYTE>(acc >> 16);
        if (nGroup == 3) {
            pbDest[out++] = static_cast<BYTE>(acc >> 8);
        }
    }
    *pnDestLen = out;
    return TRUE;
}

}  // namespace ATL
