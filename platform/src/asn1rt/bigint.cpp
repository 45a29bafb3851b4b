// Big integers as text, over OpenSSL's BIGNUM. Magnitudes never exceed the caller's capacity:
// a number that does not fit is refused, not written past the buffer.
#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "asn1rt/asn1rt.h"
#include "util/owner.h"

namespace {

// Longest digit text accepted (about 16 kbit in decimal); larger input is refused before any
// arithmetic runs on it.
constexpr size_t kMaxDigits = 5000;

using BnPtr = std::unique_ptr<BIGNUM, Trovane::free_deleter<BN_free>>;

// Returns -1 for a character that is no hex digit, so callers test for a negative result before
// they use the value in arithmetic.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The magnitude is big-endian with the sign kept apart. Only a negative sign marks the BIGNUM, so
// the 0 left by rtBigIntInit counts as non-negative.
BnPtr toBn(const ASN1BigInt* bi) {
    BnPtr bn(BN_bin2bn(bi->mag, (int)bi->numocts, nullptr));
    if (bn && bi->sign < 0) {
        BN_set_negative(bn.get(), 1);
    }
    return bn;
}

// Text of the number in radix 10 or 16 (upper case, whole octets for hex), or empty on failure.
std::string toText(const ASN1BigInt* bi, int radix) {
    // A null mag is accepted when numocts is 0: that is the number zero, as rtBigIntInit leaves
    // it.
    if (bi == nullptr || (bi->numocts != 0 && bi->mag == nullptr) || (radix != 10 && radix != 16)) {
        return std::string();
    }
    BnPtr bn = toBn(bi);
    if (!bn) {
        return std::string();
    }
    // BN_bn2hex adds no 0x prefix: 0xABC gives "0ABC", and reading that back needs radix 16, not
    // 0. Zero gives "0", so an empty result can only mean failure.
    char* s = radix == 10 ? BN_bn2dec(bn.get()) : BN_bn2hex(bn.get());
    if (s == nullptr) {
        return std::string();
    }
    std::string r(s);
    OPENSSL_free(s);
    return r;
}

}  // namespace

// A null buffer makes the first rtBigIntSetStr allocate from the context. That block then acts as
// the buffer with its exact size as capacity: after "255" (one octet), "256" needs two and gets
// ASN_E_TOOBIG unless this runs again.
void rtBigIntInit(ASN1BigInt* bi, unsigned char* buffer, size_t capacity) {
    if (bi == nullptr) {
        return;
    }
    bi->mag = buffer;
    bi->capacity = buffer != nullptr ? capacity : 0;
    bi->numocts = 0;
    bi->sign = 0;
}

// Reads blanks, a sign, a 0x prefix and digits in that order: "-0x1F" is accepted, "0x-1F" is not.
// Radix 0 lets the prefix choose between 16 and 10. On failure bi keeps its former value.
int rtBigIntSetStr(ASN1CTXT* ctxt, ASN1BigInt* bi, const char* text, int radix) {
    if (bi == nullptr || text == nullptr || (radix != 0 && radix != 10 && radix != 16)) {
        return ASN_E_INVPARAM;
    }
    const char* p = text;
    while (*p == ' ' || *p == '\t') {
        ++p;
    }
    bool negative = false;
    if (*p == '-' || *p == '+') {
        negative = *p == '-';
        ++p;
    }
    bool hexPrefix = p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
    int base = radix;
    if (base == 0) {
        base = hexPrefix ? 16 : 10;
    }
    if (base == 16 && hexPrefix) {
        p += 2;
    }
    size_t n = std::strlen(p);
    if (n == 0 || n > kMaxDigits) {
        return n == 0 ? ASN_E_BADVALUE : ASN_E_TOOBIG;
    }
    // OpenSSL's parsers take a minus sign of their own and stop quietly at the first foreign
    // character, so "--5" or "12z" has to be refused here.
    for (size_t i = 0; i < n; ++i) {
        if (base == 10 ? (p[i] < '0' || p[i] > '9') : hexValue(p[i]) < 0) {
            return ASN_E_BADVALUE;
        }
    }
    BIGNUM* raw = nullptr;
    int used = base == 10 ? BN_dec2bn(&raw, p) : BN_hex2bn(&raw, p);
    BnPtr bn(raw);
    if (!bn || used != (int)n) {
        return ASN_E_BADVALUE;
    }
    // Leading zeros are gone by now: "0x00FF" needs one octet, and zero needs none.
    size_t bytes = (size_t)BN_num_bytes(bn.get());
    unsigned char* dest = bi->mag;
    if (dest == nullptr) {
        // No caller buffer: the magnitude lives in the context.
        dest = static_cast<unsigned char*>(rtMemHeapAlloc(ctxt, bytes));
        if (dest == nullptr) {
            return ASN_E_NOMEM;
        }
        bi->capacity = bytes;
    } else if (bytes > bi->capacity) {
        return ASN_E_TOOBIG;
    }
    if (bytes != 0) {
        BN_bn2bin(bn.get(), dest);
    }
    bi->mag = dest;
    bi->numocts = bytes;
    // Zero has no negative form, so "-0" is stored with sign 1.
    bi->sign = (negative && bytes != 0) ? -1 : 1;
    return ASN_OK;
}

// The count leaves out the NUL: -255 in radix 10 gives 4, and rtBigIntToString then needs a buffer
// of 5.
int rtBigIntDigitsNum(const ASN1BigInt* bi, int radix) {
    std::string s = toText(bi, radix);
    if (s.empty()) {
        return ASN_E_INVPARAM;
    }
    return (int)s.size();  // a '-' of a negative number counts as one character
}

int rtBigIntToString(ASN1CTXT*, const ASN1BigInt* bi, int radix, char* buf, size_t bufsize) {
    if (buf == nullptr) {
        return ASN_E_INVPARAM;
    }
    std::string s = toText(bi, radix);
    if (s.empty()) {
        return ASN_E_INVPARAM;
    }
    if (s.size() + 1 > bufsize) {
        return ASN_E_BUFOVFLW;
    }
    std::memcpy(buf, s.c_str(), s.size() + 1);
    return ASN_OK;
}

// Unlike rtBigIntSetStr, this requires the 0x prefix, takes no sign and keeps leading zeros, since
// the result is an octet string and not a number: "0x00FF" gives 00 FF.
int rtBigIntStrToOctets(const char* text, std::vector<unsigned char>* out) {
    if (text == nullptr || out == nullptr) {
        return ASN_E_INVPARAM;
    }
    if (text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
        return ASN_E_BADVALUE;
    }
    const char* d = text + 2;
    size_t n = std::strlen(d);
    if (n == 0) {
        return ASN_E_BADVALUE;
    }
    for (size_t i = 0; i < n; ++i) {
        if (hexValue(d[i]) < 0) {
            return ASN_E_BADVALUE;
        }
    }
    // Checked first, so that out changes only on success and its room serves again.
    out->resize((n + 1) / 2);
    unsigned char* r = out->data();
    size_t i = 0;
    // An odd count leaves the first digit alone in its octet, so that the rest pair up: "0xABC"
    // gives 0A BC.
    if (n % 2 != 0) {
        *r++ = (unsigned char)hexValue(d[0]);
        i = 1;
    }
    for (; i < n; i += 2) {
        *r++ = (unsigned char)(hexValue(d[i]) << 4 | hexValue(d[i + 1]));
    }
    return ASN_OK;
}

const char* rtOctetsToBigIntStr(ASN1CTXT* ctxt, const unsigned char* data, size_t n) {
    if (data == nullptr && n != 0) {
        return nullptr;
    }
    static const char hex[] = "0123456789ABCDEF";
    // Two characters of prefix, two per octet and the NUL: octets 0A BC take 7 bytes for "0x0ABC".
    // No octets give a bare "0x", which rtBigIntStrToOctets refuses.
    char* s = static_cast<char*>(rtMemHeapAlloc(ctxt, 2 * n + 3));
    if (s == nullptr) {
        return nullptr;
    }
    s[0] = '0';
    s[1] = 'x';
    for (size_t i = 0; i < n; ++i) {
        s[2 + 2 * i] = hex[data[i] >> 4];
        s[3 + 2 * i] = hex[data[i] & 15];
    }
    s[2 * n + 2] = '\0';
    return s;
}
