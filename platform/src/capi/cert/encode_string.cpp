// CryptBinaryToString and CryptStringToBinary: Base64 with and without PEM headers, hex forms.
// Base64 lines are 64 characters, each ended by CR LF (LF with CRYPT_STRING_NOCR, nothing with
// CRYPT_STRING_NOCRLF). The decoders are strict: only the alphabet, '=' padding at the end and
// white space are accepted, so XML or other text is never taken for Base64.
#include <cstring>
#include <string>

#include "capi/cert/struct_layout.h"

using trv::capi::Bytes;

namespace {

// The position of a character is its 6-bit value, which base64 and b64_value both rely on, so the
// order must not change.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The low 16 bits name the format and the rest are modifiers such as CRYPT_STRING_NOCRLF. Formats
// are compared only after masking, or a modifier would make a known format look unknown.
const DWORD kFormatMask = 0x0000FFFF;

// CRYPT_STRING_NOCRLF wins when both modifiers are set.
std::string line_end(DWORD flags) {
    if (flags & CRYPT_STRING_NOCRLF) {
        return "";
    }
    return (flags & CRYPT_STRING_NOCR) ? "\n" : "\r\n";
}

// Encodes everything into one run of characters and cuts it into lines afterwards, so groups and
// line ends do not interfere. Empty input gives empty text without a line end.
std::string base64(const BYTE* p, size_t n, DWORD flags) {
    std::string flat;
    for (size_t i = 0; i < n; i += 3) {
        // Three bytes form a 24-bit number that is read out six bits at a time; missing bytes
        // count as zero. 4D 61 6E gives "TWFu", and 4D alone gives "TQ==".
        uint32_t v = static_cast<uint32_t>(p[i]) << 16;
        if (i + 1 < n) {
            v |= static_cast<uint32_t>(p[i + 1]) << 8;
        }
        if (i + 2 < n) {
            v |= p[i + 2];
        }
        flat.push_back(kAlphabet[(v >> 18) & 63]);
        flat.push_back(kAlphabet[(v >> 12) & 63]);
        flat.push_back(i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=');
        flat.push_back(i + 2 < n ? kAlphabet[v & 63] : '=');
    }
    std::string eol = line_end(flags);
    std::string out;
    // Every line gets its end, the last one too: 49 bytes make 68 characters, so a line of 64 and
    // a line of 4. With an empty line end the pieces join up again.
    for (size_t i = 0; i < flat.size(); i += 64) {
        out += flat.substr(i, 64);
        out += eol;
    }
    return out;
}

// Gives null for a format without a header, so it may only be called for the three header formats,
// as to_text does.
const char* header_label(DWORD format) {
    switch (format) {
        case CRYPT_STRING_BASE64HEADER:
            return "CERTIFICATE";
        case CRYPT_STRING_BASE64REQUESTHEADER:
            return "NEW CERTIFICATE REQUEST";
        case CRYPT_STRING_BASE64X509CRLHEADER:
            return "X509 CRL";
        default:
            return nullptr;
    }
}

// The raw form is one unbroken run of digits with a single line end, even for empty input. The
// other form puts 16 bytes on a line and gives nothing for empty input.
std::string hex(const BYTE* p, size_t n, DWORD flags, bool raw) {
    static const char kDigits[] = "0123456789abcdef";
    std::string eol = line_end(flags);
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        // The separator goes before a byte and not after it, so no line ends in a space. The ninth
        // byte of a line gets two spaces, which splits the line into halves of eight.
        if (!raw && i % 16 != 0) {
            out += (i % 16 == 8) ? "  " : " ";
        }
        out.push_back(kDigits[p[i] >> 4]);
        out.push_back(kDigits[p[i] & 15]);
        // Closes a full line or the last partial one. With exactly 16 bytes both conditions hold
        // for the same byte, and the line still ends only once.
        if (!raw && (i % 16 == 15 || i + 1 == n)) {
            out += eol;
        }
    }
    if (raw) {
        out += eol;
    }
    return out;
}

// Handles the text formats only; the binary format is dealt with by the exported functions and
// would fail here.
std::string to_text(const BYTE* p, size_t n, DWORD flags) {
    if (p == nullptr && n > 0) {
        trv::fail(E_INVALIDARG);
    }
    DWORD format = flags & kFormatMask;
    switch (format) {
        case CRYPT_STRING_BASE64:
            return base64(p, n, flags);
        case CRYPT_STRING_BASE64HEADER:
        case CRYPT_STRING_BASE64REQUESTHEADER:
        case CRYPT_STRING_BASE64X509CRLHEADER: {
            std::string eol = line_end(flags);
            if (eol.empty()) {
                eol = "\r\n";  // a PEM block needs its lines
            }
            std::string label = header_label(format);
            // The body is made with CRYPT_STRING_NOCRLF cleared, because the END marker must start
            // on a line of its own.
            return "-----BEGIN " + label + "-----" + eol +
                   base64(p, n, flags & ~CRYPT_STRING_NOCRLF) + "-----END " + label + "-----" + eol;
        }
        case CRYPT_STRING_HEX:
            return hex(p, n, flags, false);
        case CRYPT_STRING_HEXRAW:
            return hex(p, n, flags, true);
        default:
            trv::fail(E_INVALIDARG);
    }
}

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

int b64_value(char c) {
    // strchr also finds the terminator of the alphabet, so without the test a NUL in the input
    // would count as value 64.
    const char* at = c != 0 ? strchr(kAlphabet, c) : nullptr;
    return at != nullptr ? static_cast<int>(at - kAlphabet) : -1;
}

// Strict Base64 of [begin, end): white space is skipped, everything else must be the alphabet,
// with '=' only as the padding of the last quantum.
bool decode_base64(const std::string& s, size_t begin, size_t end, Bytes& out) {
    std::string chars;
    for (size_t i = begin; i < end; ++i) {
        if (!blank(s[i])) {
            chars.push_back(s[i]);
        }
    }
    // Groups are counted after white space is gone, so line breaks may fall anywhere. Missing
    // padding is refused: "TQ==" passes and "TQ" does not. Empty or blank text is refused as well.
    if (chars.empty() || chars.size() % 4 != 0) {
        return false;
    }
    out.clear();
    for (size_t i = 0; i < chars.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = chars[i + k];
            if (c == '=') {
                // Padding may stand only in the third or fourth place of the last group, since one
                // byte already needs two characters.
                if (i + 4 != chars.size() || k < 2) {
                    return false;
                }
                ++pad;
                v[k] = 0;
            } else {
                if (pad > 0) {
                    return false;  // data after padding
                }
                v[k] = b64_value(c);
                if (v[k] < 0) {
                    return false;
                }
            }
        }
        // Undoes the packing in base64: "TQ==" gives the values 19, 16, 0, 0 and the number
        // 4D0000. Two padding characters mean that only the first byte, 4D, is kept.
        uint32_t q = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                     (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
        out.push_back(static_cast<BYTE>(q >> 16));
        if (pad < 2) {
            out.push_back(static_cast<BYTE>(q >> 8));
        }
        if (pad < 1) {
            out.push_back(static_cast<BYTE>(q));
        }
    }
    return true;
}

// A PEM block: "-----BEGIN <label>-----", Base64, "-----END <label>-----"; text around it is
// skipped (skip receives where the block starts).
bool decode_pem(const std::string& s, Bytes& out, DWORD& skip) {
    // Only the first BEGIN marker is tried; if its block is not well formed, the search does not
    // go on to a later one.
    size_t begin = s.find("-----BEGIN ");
    if (begin == std::string::npos) {
        return false;
    }
    // The 11 is the length of "-----BEGIN " with its space, and the 5 added to labelEnd below is
    // the length of the closing dashes.
    size_t labelEnd = s.find("-----", begin + 11);
    if (labelEnd == std::string::npos) {
        return false;
    }
    std::string label = s.substr(begin + 11, labelEnd - begin - 11);
    size_t body = labelEnd + 5;
    // The END marker must repeat the label found above. The label itself is not compared with the
    // requested format, so each header format accepts any label.
    size_t end = s.find("-----END " + label + "-----", body);
    if (end == std::string::npos || !decode_base64(s, body, end, out)) {
        return false;
    }
    skip = static_cast<DWORD>(begin);
    return true;
}

// Reads digits in pairs, with high holding the first digit of a pair or -1 between bytes. White
// space may separate bytes but not digits: "0a 0b" gives two bytes and "0 a" fails.
bool decode_hex(const std::string& s, Bytes& out) {
    out.clear();
    int high = -1;
    bool any = false;
    for (char c : s) {
        if (blank(c)) {
            if (high >= 0) {
                return false;  // a byte split by white space
            }
            continue;
        }
        int v = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (v < 0) {
            return false;
        }
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<BYTE>((high << 4) | v));
            high = -1;
            any = true;
        }
    }
    // Fails on a leftover single digit and on input with no digits at all.
    return high < 0 && any;
}

// Reports through used which form was recognized, which matters for the ANY formats, and through
// skip where a PEM block began. It either returns the bytes or fails; no partly decoded result
// gets out.
Bytes from_text(const std::string& s, DWORD flags, DWORD& skip, DWORD& used) {
    DWORD format = flags & kFormatMask;
    Bytes out;
    skip = 0;
    used = format;
    switch (format) {
        case CRYPT_STRING_BASE64:
            if (decode_base64(s, 0, s.size(), out)) {
                return out;
            }
            break;
        case CRYPT_STRING_BASE64HEADER:
        case CRYPT_STRING_BASE64REQUESTHEADER:
        case CRYPT_STRING_BASE64X509CRLHEADER:
            if (decode_pem(s, out, skip)) {
                return out;
            }
            break;
        case CRYPT_STRING_BINARY:
            return Bytes(s.begin(), s.end());
        case CRYPT_STRING_HEX:
        case CRYPT_STRING_HEXRAW:
        case CRYPT_STRING_HEX_ANY:
            if (decode_hex(s, out)) {
                used = format == CRYPT_STRING_HEX_ANY ? CRYPT_STRING_HEX : format;
                return out;
            }
            break;
        case CRYPT_STRING_BASE64_ANY:
        case CRYPT_STRING_ANY:
            // Forms are tried from the most to the least specific. CRYPT_STRING_ANY ends with the
            // raw bytes, which always succeed, so that step must stay last. Hex is not tried:
            // "0a0b" is taken as Base64 and gives three bytes.
            if (decode_pem(s, out, skip)) {
                used = CRYPT_STRING_BASE64HEADER;
                return out;
            }
            // A failed PEM attempt may have left bytes in out; decode_base64 clears them before it
            // adds its own.
            if (decode_base64(s, 0, s.size(), out)) {
                used = CRYPT_STRING_BASE64;
                return out;
            }
            if (format == CRYPT_STRING_ANY) {
                used = CRYPT_STRING_BINARY;
                return Bytes(s.begin(), s.end());
            }
            break;
        default:
            trv::fail(E_INVALIDARG);
    }
    trv::fail(HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
}

// Text out with the CryptoAPI sizes: a size query counts the NUL, a fill returns the length
// without it; binary output has no NUL.
template <class Ch>
void put_text(const std::string& text, bool binary, Ch* out, DWORD* pcch) {
    // For "TQ==" with CR LF, six characters, a size query gives 7, and a buffer of 7 is filled and
    // reported as 6.
    if (pcch == nullptr) {
        trv::fail(E_INVALIDARG);
    }
    size_t need = text.size() + (binary ? 0 : 1);
    if (need > 0xFFFFFFFFu) {
        trv::fail(E_OUTOFMEMORY);
    }
    if (out == nullptr) {
        *pcch = static_cast<DWORD>(need);
        return;
    }
    // The needed size is stored before failing, so the caller can enlarge the buffer and call
    // again.
    if (*pcch < need) {
        *pcch = static_cast<DWORD>(need);
        trv::fail(HRESULT_FROM_WIN32(ERROR_MORE_DATA));
    }
    for (size_t i = 0; i < text.size(); ++i) {
        // The step through unsigned char keeps a byte such as 0xE9 from turning negative when Ch
        // is wider than char.
        out[i] = static_cast<Ch>(static_cast<unsigned char>(text[i]));
    }
    if (!binary) {
        out[text.size()] = 0;
    }
    *pcch = static_cast<DWORD>(text.size());
}

void put_binary(const Bytes& b, BYTE* pb, DWORD* pcb, DWORD skip, DWORD used, DWORD* pdwSkip,
                DWORD* pdwFlags) {
    // The bytes go first: if this call fails, the skip and flags outputs stay untouched.
    trv::capi::emit_bytes(b, pb, pcb);
    if (pdwSkip != nullptr) {
        *pdwSkip = skip;
    }
    if (pdwFlags != nullptr) {
        *pdwFlags = used;
    }
}

}  // namespace

extern "C" {

BOOL WINAPI CryptBinaryToStringA(const BYTE* pbBinary, DWORD cbBinary, DWORD dwFlags,
                                 LPSTR pszString, DWORD* pcchString) {
    return trv::guarded([&] {
        if ((dwFlags & kFormatMask) == CRYPT_STRING_BINARY) {
            if (pbBinary == nullptr && cbBinary > 0) {
                trv::fail(E_INVALIDARG);
            }
            // Binary output is a plain copy that may contain NUL bytes, so the length is the only
            // way for the caller to know where it ends.
            put_text(std::string(pbBinary, pbBinary + cbBinary), true, pszString, pcchString);
            return;
        }
        put_text(to_text(pbBinary, cbBinary, dwFlags), false, pszString, pcchString);
    });
}

// Sizes are counted in characters, not bytes, as in the narrow form.
BOOL WINAPI CryptBinaryToStringW(const BYTE* pbBinary, DWORD cbBinary, DWORD dwFlags,
                                 LPWSTR pszString, DWORD* pcchString) {
    return trv::guarded([&] {
        if ((dwFlags & kFormatMask) == CRYPT_STRING_BINARY) {
            trv::fail(E_INVALIDARG);  // bytes do not become wide characters
        }
        put_text(to_text(pbBinary, cbBinary, dwFlags), false, pszString, pcchString);
    });
}

BOOL WINAPI CryptStringToBinaryA(LPCSTR pszString, DWORD cchString, DWORD dwFlags, BYTE* pbBinary,
                                 DWORD* pcbBinary, DWORD* pdwSkip, DWORD* pdwFlags) {
    return trv::guarded([&] {
        if (pszString == nullptr || pcbBinary == nullptr) {
            trv::fail(E_INVALIDARG);
        }
        // A length of 0 means that the string ends at its NUL. With an explicit length every
        // character counts, so including the terminator makes the Base64 and hex decoders refuse
        // the text.
        std::string text(pszString, cchString != 0 ? cchString : strlen(pszString));
        DWORD skip = 0, used = 0;
        Bytes b = from_text(text, dwFlags, skip, used);
        put_binary(b, pbBinary, pcbBinary, skip, used, pdwSkip, pdwFlags);
    });
}

BOOL WINAPI CryptStringToBinaryW(LPCWSTR pszString, DWORD cchString, DWORD dwFlags, BYTE* pbBinary,
                                 DWORD* pcbBinary, DWORD* pdwSkip, DWORD* pdwFlags) {
    return trv::guarded([&] {
        if (pszString == nullptr || pcbBinary == nullptr) {
            trv::fail(E_INVALIDARG);
        }
        std::wstring wide(pszString, cchString != 0 ? cchString : wcslen(pszString));
        if ((dwFlags & kFormatMask) == CRYPT_STRING_BINARY) {
            trv::fail(E_INVALIDARG);
        }
        // Every accepted form is ASCII; anything wider is simply not accepted.
        std::string text;
        // Narrowed one character at a time so that both exports share from_text. Each character
        // stays one byte, so the skip value found there also counts wide characters.
        for (wchar_t c : wide) {
            if (c > 0x7F) {
                trv::fail(HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
            }
            text.push_back(static_cast<char>(c));
        }
        DWORD skip = 0, used = 0;
        Bytes b = from_text(text, dwFlags, skip, used);
        put_binary(b, pbBinary, pcbBinary, skip, used, pdwSkip, pdwFlags);
    });
}

}  // extern "C"
