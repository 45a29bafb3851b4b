/*
 * Converts between UTF-8 bytes and wide characters that each hold one whole code point, with no
 * state kept between calls. Decoding and validation walk the input through the same strict reader,
 * so they accept exactly the same byte sequences. Each converter makes a counting pass that checks
 * the whole input, then a writing pass, which is why a failed call leaves the destination
 * untouched. The encoder's two passes depend on the width helper and the single-character encoder
 * agreeing on the length of every valid character.
 */
#include "win32/utf8.h"

#include <cstdint>

namespace trv {
namespace utf8 {
namespace {

// Reads one scalar value at src[i]; returns the sequence length, or 0 when the bytes there do not
// start a valid, complete sequence within n.
size_t read_one(const unsigned char* s, size_t i, size_t n, char32_t* out) {
    unsigned char b = s[i];
    if (b < 0x80) {
        *out = b;
        return 1;
    }
    size_t len;
    char32_t c;
    // The smallest value that needs this length. A smaller result is an overlong form: E0 80 80
    // decodes to 0, below 0x800, and is refused.
    char32_t min;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        c = b & 0x1F;
        min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        c = b & 0x0F;
        min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        c = b & 0x07;
        min = 0x10000;
    } else {
        return 0;  // continuation byte, 0xC0/0xC1 overlong lead, or beyond U+10FFFF
    }
    // Callers keep i below n, so the subtraction cannot wrap, and the loop below stays inside the
    // input.
    if (n - i < len) {
        return 0;
    }
    for (size_t k = 1; k < len; ++k) {
        unsigned char cb = s[i + k];
        if ((cb & 0xC0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        c = (c << 6) | (cb & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return 0;
    }
    *out = c;
    return len;
}

bool scalar(wchar_t w) {
    // Widening to signed 64 bits keeps the range tests right whether wchar_t is signed or
    // unsigned.
    int64_t v = static_cast<int64_t>(w);
    return v >= 0 && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF);
}

size_t width(char32_t c) {
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

}  // namespace

size_t encode_one(char32_t c, char* out) {
    // The replacement takes three bytes but width() gives 4 above 0x10FFFF, so encode() has to
    // reject such values before it counts.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        c = 0xFFFD;
    }
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

Status decode(const char* src, size_t n, wchar_t* dst, size_t cap, size_t* needed) {
    const auto* s = reinterpret_cast<const unsigned char*>(src);
    size_t count = 0;
    for (size_t i = 0; i < n;) {
        char32_t c;
        size_t len = read_one(s, i, n, &c);
        if (len == 0) {
            return Status::invalid;
        }
        i += len;
        ++count;
    }
    *needed = count;
    if (dst == nullptr) {
        return Status::ok;
    }
    if (count > cap) {
        // *needed is already set here, so the caller can retry with a large enough buffer.
        return Status::too_small;
    }
    size_t o = 0;
    for (size_t i = 0; i < n;) {
        char32_t c = 0;
        // The first pass accepted these bytes, so the length is never 0 and the loop always
        // advances.
        i += read_one(s, i, n, &c);
        dst[o++] = static_cast<wchar_t>(c);
    }
    return Status::ok;
}

Status encode(const wchar_t* src, size_t n, char* dst, size_t cap, size_t* needed) {
    size_t count = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!scalar(src[i])) {
            return Status::invalid;
        }
        count += width(static_cast<char32_t>(src[i]));
    }
    *needed = count;
    if (dst == nullptr) {
        return Status::ok;
    }
    if (count > cap) {
        return Status::too_small;
    }
    size_t o = 0;
    for (size_t i = 0; i < n; ++i) {
        o += encode_one(static_cast<char32_t>(src[i]), dst + o);
    }
    return Status::ok;
}

size_t encoded_prefix(const wchar_t* src, size_t n, size_t cap, size_t* bytes) {
    size_t used = 0;
    size_t i = 0;
    for (; i < n; ++i) {
        size_t w = width(static_cast<char32_t>(src[i]));
        // Stops at the first character that does not fit, even if a later one would: widths 3, 2,
        // 1 with cap 4 give one character and 3 bytes.
        if (used + w > cap) {
            break;
        }
        used += w;
    }
    *bytes = used;
    return i;
}

bool valid(const char* src, size_t n) {
    const auto* s = reinterpret_cast<const unsigned char*>(src);
    for (size_t i = 0; i < n;) {
        char32_t c;
        size_t len = read_one(s, i, n, &c);
        if (len == 0) {
            return false;
        }
        i += len;
    }
    return true;
}

}  // namespace utf8
}  // namespace trv
