// The text forms of the runtime, shared with the CryptoAPI layer and the system: character strings
// (UTF-8 <-> wide, directory string forms), object identifiers and time texts. UTF-8 and the
// calendar are the platform's own (win32/utf8.h, win32/calendar.h).
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "asn1rt/asn1rt.h"
#include "asn1rt/text_internal.h"
#include "win32/calendar.h"
#include "win32/utf8.h"

namespace {

// Surrogate values D800 to DFFF exist to build UTF-16 pairs and are not characters. Zero passes
// here, so code whose texts end at a terminator has to refuse it separately.
bool validCodePoint(uint32_t cp) {
    return cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

// UTF-8 text of the platform's codec: no NUL inside where texts end at their terminator.
bool utf8Text(const unsigned char* s, size_t n, bool refuseNul) {
    // A null pointer with n zero can arrive from rtUTF8IsValid, so memchr runs on non-empty input
    // alone.
    return trv::utf8::valid(reinterpret_cast<const char*>(s), n) &&
           !(refuseNul && n != 0 && std::memchr(s, 0, n) != nullptr);
}

// Four bytes hold the longest UTF-8 sequence. The value must already have passed validCodePoint,
// since the encoder's result is not tested here.
void appendUTF8(uint32_t cp, std::string* out) {
    char buf[4];
    out->append(buf, trv::utf8::encode_one(cp, buf));
}

// The characters of UTF-8 bytes, or false when they are not UTF-8.
bool wideOf(const unsigned char* s, size_t n, std::wstring* out) {
    const char* c = reinterpret_cast<const char*>(s);
    size_t count = 0;
    // The first pass has no output buffer: it validates the bytes and counts the characters. The
    // second pass writes into a string of just that size.
    if (trv::utf8::decode(c, n, nullptr, 0, &count) != trv::utf8::Status::ok) {
        return false;
    }
    out->resize(count);
    return trv::utf8::decode(c, n, &(*out)[0], count, &count) == trv::utf8::Status::ok;
}

// strchr also finds the terminating zero of its set, so a zero byte would count as printable;
// charFits rules zero out before it calls this.
bool printableChar(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::strchr(" '()+,-./:=?", c) != nullptr;
}

// Whether a character belongs to the set of a single-byte string type; T.61 and the other ISO
// 2022 types take any octet.
bool charFits(int tag, uint32_t c) {
    switch (tag) {
        case V_ASN1_IA5STRING:
            return c < 0x80;
        case V_ASN1_PRINTABLESTRING:
            return c != 0 && c < 0x80 && printableChar((unsigned char)c);
        case V_ASN1_NUMERICSTRING:
            return (c >= '0' && c <= '9') || c == ' ';
        case V_ASN1_VISIBLESTRING:
            return c >= 0x20 && c <= 0x7E;
        default:
            return c <= 0xFF;
    }
}

// Whether the bytes fit the character set of the tag (for the byte-for-byte forms).
bool bytesFit(int tag, const unsigned char* s, size_t n) {
    // Zero is refused here even for types such as IA5String whose set contains it. Empty input
    // fits.
    for (size_t i = 0; i < n; ++i) {
        if (s[i] == 0 || !charFits(tag, s[i])) {
            return false;  // texts are zero-terminated on the caller's side
        }
    }
    return true;
}

// The single-byte string types whose characters are ASCII, and all single-byte string types.
bool asciiTag(int tag) {
    return tag == V_ASN1_IA5STRING || tag == V_ASN1_PRINTABLESTRING ||
           tag == V_ASN1_NUMERICSTRING || tag == V_ASN1_VISIBLESTRING;
}

// This set is wider than the one the UTF-8 conversions take: VideotexString, GraphicString and
// GeneralString convert to and from wide text, but not to or from UTF-8.
bool singleByteTag(int tag) {
    return asciiTag(tag) || tag == V_ASN1_T61STRING || tag == V_ASN1_VIDEOTEXSTRING ||
           tag == V_ASN1_GRAPHICSTRING || tag == V_ASN1_GENERALSTRING;
}

// Code points of UTF-16 units: a surrogate pair is one character, a lone surrogate is refused.
bool wideOfUTF16(const uint16_t* units, size_t n, std::wstring* out) {
    out->clear();
    for (size_t i = 0; i < n; ++i) {
        uint32_t cp = units[i];
        // The bound on i + 1 comes first, so a high surrogate in the last unit is not paired with
        // memory past the end; it falls through to validCodePoint and is refused.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < n && units[i + 1] >= 0xDC00 &&
            units[i + 1] < 0xE000) {
            // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600. The increment inside the expression consumes the low half.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00u);
        }
        if (!validCodePoint(cp)) {
            return false;
        }
        out->push_back((wchar_t)cp);
    }
    return true;
}

// Stops at the first character that is not a digit, the terminator included, so it does not run
// past the end of a zero-terminated text. On failure *v keeps its old value.
bool digits(const char* s, int n, int* v) {
    int r = 0;
    for (int i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
        r = r * 10 + (s[i] - '0');
    }
    *v = r;
    return true;
}

int daysInMonth(int year, int month) {
    return (int)trv::calendar::days_in_month(year, (unsigned)month);
}

// The flags record which parts were written. "1200" and "120000" leave the same hour, minute and
// second, but the DER test in parseString must tell them apart.
struct TimeFields {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
    int ticks = 0;  // the fraction in 100-nanosecond units (first seven digits)
    bool hasMinute = false, hasSecond = false, hasFraction = false, zulu = false, offset = false;
    int fractionDigits = 0;
    bool fractionTrailingZero = false;
};

// Scans a time text into fields; false when it is not of the form.
bool scanTime(const char* t, bool utc, TimeFields* f) {
    size_t len = std::strlen(t);
    size_t pos = 0;
    int v;
    if (utc) {
        // Eleven characters is the shortest accepted UTCTime, YYMMDDhhmmZ.
        if (len < 11 || !digits(t, 2, &v)) {
            return false;
        }
        // Two-digit years fall in 1950 to 2049: 49 becomes 2049 and 50 becomes 1950.
        // ASN1CTime::setYear keeps to the same range.
        f->year = v < 50 ? 2000 + v : 1900 + v;
        pos = 2;
    } else {
        // The shortest form has ten digits, YYYYMMDDhh, and at least one more character, such as
        // Z.
        if (len < 11 || !digits(t, 4, &f->year)) {
            return false;
        }
        pos = 4;
    }
    if (!digits(t + pos, 2, &f->month) || !digits(t + pos + 2, 2, &f->day) ||
        !digits(t + pos + 4, 2, &f->hour)) {
        return false;
    }
    pos += 6;
    // Minutes and seconds are optional at this point. A single leftover digit is not consumed, so
    // the final length test rejects the text.
    if (pos + 2 <= len && digits(t + pos, 2, &f->minute)) {
        f->hasMinute = true;
        pos += 2;
        if (pos + 2 <= len && digits(t + pos, 2, &f->second)) {
            f->hasSecond = true;
            pos += 2;
        }
    }
    if (utc && !f->hasMinute) {
        return false;
    }
    // A fraction is read after seconds and nowhere else; in a UTCTime the point stays unread and
    // fails the zone test below.
    if (!utc && f->hasSecond && pos < len && (t[pos] == '.' || t[pos] == ',')) {
        ++pos;
        size_t start = pos;
        int ticks = 0;
        while (pos < len && t[pos] >= '0' && t[pos] <= '9') {
            // Digits past the seventh are below 100 nanoseconds: they are skipped, not rounded.
            // ".123456789" gives 1234567 ticks and 123 milliseconds.
            if (pos - start < 7) {
                ticks = ticks * 10 + (t[pos] - '0');
            }
            ++pos;
        }
        // A point needs at least one digit after it, and at most nine are accepted.
        if (pos == start || pos - start > 9) {
            return false;
        }
        // Short fractions are scaled up to seven digits: ".25" starts as 25, gets five zeros and
        // becomes 2500000 ticks, or 250 milliseconds.
        for (size_t k = pos - start; k < 7; ++k) {
            ticks *= 10;
        }
        f->hasFraction = true;
        f->ticks = ticks;
        f->millis = ticks / 10000;
        f->fractionDigits = (int)(pos - start);
        f->fractionTrailingZero = t[pos - 1] == '0';
    }
    if (pos < len && t[pos] == 'Z') {
        f->zulu = true;
        ++pos;
    } else if (pos < len && (t[pos] == '+' || t[pos] == '-')) {
        int hh, mm;
        // The sign and four digits must all be present. The offset is checked and noted but not
        // applied to the fields, so a caller that needs UTC has to refuse such texts.
        if (pos + 5 > len || !digits(t + pos + 1, 2, &hh) || !digits(t + pos + 3, 2, &mm) ||
            hh > 23 || mm > 59) {
            return false;
        }
        f->offset = true;
        pos += 5;
    } else if (utc) {
        return false;
    }
    // Anything after the zone makes the text invalid.
    if (pos != len) {
        return false;
    }
    // The month range is tested first because daysInMonth is called with that month further along
    // the same condition.
    return f->month >= 1 && f->month <= 12 && f->day >= 1 &&
           f->day <= daysInMonth(f->year, f->month) && f->hour <= 23 && f->minute <= 59 &&
           f->second <= (f->minute == 59 ? 60 : 59);  // a leap second ends a minute 59
}

}  // namespace

namespace asn1rt {
namespace textinternal {

// Judges the form alone: a text with a local offset passes here, although parseString and
// rtTimeTextToTicks refuse it.
bool timeTextValid(const char* text, bool utc) {
    TimeFields f;
    return text != nullptr && scanTime(text, utc, &f);
}

// On failure out may hold the characters converted so far, so its content counts only after true.
bool charStringToUTF8(int tag, const unsigned char* c, size_t n, std::string* out) {
    out->clear();
    switch (tag) {
        case V_ASN1_UTF8STRING:
            if (!utf8Text(c, n, true)) {
                return false;
            }
            out->assign(reinterpret_cast<const char*>(c), n);
            return true;
        case V_ASN1_BMPSTRING:
            if (n % 2 != 0) {
                return false;
            }
            for (size_t i = 0; i < n; i += 2) {
                // Units are big-endian: 04 10 is U+0410 and comes out as D0 90. Surrogates are
                // refused one by one, so pairs are not joined here as they are in
                // rtCharStringToWide.
                uint32_t cp = (uint32_t)c[i] << 8 | c[i + 1];
                if (cp == 0 || !validCodePoint(cp)) {
                    return false;
                }
                appendUTF8(cp, out);
            }
            return true;
        case V_ASN1_UNIVERSALSTRING:
            if (n % 4 != 0) {
                return false;
            }
            for (size_t i = 0; i < n; i += 4) {
                // The casts come before the shifts because a byte of 0x80 or more, promoted to
                // int, would be shifted into the sign bit.
                uint32_t cp = (uint32_t)c[i] << 24 | (uint32_t)c[i + 1] << 16 |
                              (uint32_t)c[i + 2] << 8 | c[i + 3];
                if (cp == 0 || !validCodePoint(cp)) {
                    return false;
                }
                appendUTF8(cp, out);
            }
            return true;
        case V_ASN1_IA5STRING:
        case V_ASN1_PRINTABLESTRING:
        case V_ASN1_NUMERICSTRING:
        case V_ASN1_VISIBLESTRING:
        case V_ASN1_T61STRING:
            if (!bytesFit(tag, c, n)) {
                return false;
            }
            out->assign(reinterpret_cast<const char*>(c), n);
            return true;
        default:
            return false;
    }
}

}  // namespace textinternal
}  // namespace asn1rt

// Zero means the value is no character and has no UTF-8 form; U+0000 itself takes one byte.
int rtUTF8CharSize(wchar_t c) {
    uint32_t cp = (uint32_t)c;
    if (!validCodePoint(cp)) {
        return 0;
    }
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

// Returns the byte count without the terminator, or a negative code. The text is measured first,
// so nothing is written to out when it does not fit.
int rtWCSToUTF8(const wchar_t* text, char* out, size_t outsize) {
    if (text == nullptr || out == nullptr) {
        return ASN_E_INVPARAM;
    }
    size_t n = std::wcslen(text);
    size_t bytes = 0;
    if (trv::utf8::encode(text, n, nullptr, 0, &bytes) != trv::utf8::Status::ok) {
        return ASN_E_BADVALUE;
    }
    // One byte beyond the text is needed for the terminator, and the count must fit the int that
    // is returned.
    if (bytes + 1 > outsize || bytes > INT_MAX) {
        return ASN_E_BUFOVFLW;
    }
    trv::utf8::encode(text, n, out, bytes, &bytes);
    out[bytes] = 0;
    return (int)bytes;
}

// Zero bytes inside the data are accepted here, since the length is given; charStringToUTF8 asks
// for the stricter test.
bool rtUTF8IsValid(const unsigned char* data, size_t n) {
    return (data != nullptr || n == 0) && utf8Text(data, n, false);
}

// Counts characters, not bytes, and leaves out the terminator; a buffer for rtUTF8ToWCS needs one
// wchar_t more.
int rtUTF8Len(const char* text) {
    if (text == nullptr) {
        return ASN_E_INVPARAM;
    }
    size_t count = 0;
    if (trv::utf8::decode(text, std::strlen(text), nullptr, 0, &count) != trv::utf8::Status::ok) {
        return ASN_E_INVUTF8;
    }
    return count > INT_MAX ? ASN_E_BUFOVFLW : (int)count;
}

int rtUTF8ToWCS(const char* text, wchar_t* out, size_t outChars) {
    if (text == nullptr || out == nullptr) {
        return ASN_E_INVPARAM;
    }
    size_t n = std::strlen(text);
    size_t count = 0;
    if (trv::utf8::decode(text, n, nullptr, 0, &count) != trv::utf8::Status::ok) {
        return ASN_E_INVUTF8;
    }
    // Equality is refused as well: a text of 5 characters needs outChars of at least 6.
    if (count >= outChars || count > INT_MAX) {
        return ASN_E_BUFOVFLW;
    }
    trv::utf8::decode(text, n, out, count, &count);
    out[count] = 0;
    return (int)count;
}

// The result belongs to the context's heap, and *out is set on success alone.
int rtCharStringToUTF8(ASN1CTXT* ctxt, int universalTag, const unsigned char* content, size_t n,
                       const char** out) {
    if (out == nullptr || (content == nullptr && n != 0)) {
        return ASN_E_INVPARAM;
    }
    std::string s;
    if (!asn1rt::textinternal::charStringToUTF8(universalTag, content, n, &s)) {
        return universalTag == V_ASN1_UTF8STRING ? ASN_E_INVUTF8 : ASN_E_BADVALUE;
    }
    // Copying through c_str() loses nothing, because charStringToUTF8 refuses zero characters in
    // each type it accepts.
    const char* r = rtMemHeapStrDup(ctxt, s.c_str());
    if (r == nullptr) {
        return ASN_E_NOMEM;
    }
    *out = r;
    return ASN_OK;
}

// The output is content bytes without tag, length or terminator. It is cleared once the pointers
// are checked, and an error found midway can leave part of a BMPString in it.
int rtUTF8ToCharString(int universalTag, const char* text, std::vector<unsigned char>* out) {
    if (text == nullptr || out == nullptr) {
        return ASN_E_INVPARAM;
    }
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    size_t n = std::strlen(text);
    out->clear();
    switch (universalTag) {
        case V_ASN1_UTF8STRING:
            if (!rtUTF8IsValid(s, n)) {
                return ASN_E_INVUTF8;
            }
            out->assign(s, s + n);
            return ASN_OK;
        case V_ASN1_BMPSTRING:
        case V_ASN1_UNIVERSALSTRING: {
            std::wstring wide;
            if (!wideOf(s, n, &wide)) {
                return ASN_E_INVUTF8;
            }
            for (wchar_t c : wide) {
                uint32_t cp = (uint32_t)c;
                if (universalTag == V_ASN1_BMPSTRING) {
                    // A BMPString has two bytes per character, and characters beyond U+FFFF are
                    // refused here rather than split into surrogates.
                    if (cp > 0xFFFF) {
                        return ASN_E_BADVALUE;
                    }
                } else {
                    // UniversalString adds the two high bytes; the two low bytes below are shared
                    // by both types.
                    out->push_back((unsigned char)(cp >> 24));
                    out->push_back((unsigned char)(cp >> 16));
                }
                out->push_back((unsigned char)(cp >> 8));
                out->push_back((unsigned char)cp);
            }
            return ASN_OK;
        }
        case V_ASN1_IA5STRING:
        case V_ASN1_PRINTABLESTRING:
        case V_ASN1_NUMERICSTRING:
        case V_ASN1_VISIBLESTRING:
        case V_ASN1_T61STRING:
            if (!bytesFit(universalTag, s, n)) {
                return ASN_E_BADVALUE;
            }
            out->assign(s, s + n);
            return ASN_OK;
        default:
            return ASN_E_INVPARAM;
    }
}

// n counts 16-bit units, and zero units are kept as characters. The result is built in a local
// string, so *out is unchanged on failure.
int rtUTF16ToUTF8(const uint16_t* units, size_t n, std::string* out) {
    if (out == nullptr || (units == nullptr && n != 0)) {
        return ASN_E_INVPARAM;
    }
    std::wstring wide;
    if (!wideOfUTF16(units, n, &wide)) {
        return ASN_E_BADVALUE;  // a lone surrogate
    }
    std::string s;
    for (wchar_t c : wide) {
        appendUTF8((uint32_t)c, &s);
    }
    *out = std::move(s);
    return ASN_OK;
}

int rtUTF8ToUTF16(const char* text, size_t n, std::vector<uint16_t>* out) {
    if (out == nullptr || (text == nullptr && n != 0)) {
        return ASN_E_INVPARAM;
    }
    std::wstring wide;
    if (!wideOf(reinterpret_cast<const unsigned char*>(text), n, &wide)) {
        return ASN_E_INVUTF8;
    }
    std::vector<uint16_t> units;
    for (wchar_t c : wide) {
        uint32_t cp = (uint32_t)c;
        if (cp >= 0x10000) {
            // Inverse of the joining in wideOfUTF16: 0x1F600 less 0x10000 is 0xF600, whose upper
            // ten bits give D83D and lower ten DE00.
            units.push_back((uint16_t)(0xD800 + ((cp - 0x10000) >> 10)));
            units.push_back((uint16_t)(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            units.push_back((uint16_t)cp);
        }
    }
    *out = std::move(units);
    return ASN_OK;
}

// Unlike charStringToUTF8, this keeps zero characters, as the wide string carries its own length.
// *out changes on success alone.
int rtCharStringToWide(int universalTag, const unsigned char* content, size_t n,
                       std::wstring* out) {
    if (out == nullptr || (content == nullptr && n != 0)) {
        return ASN_E_INVPARAM;
    }
    std::wstring s;
    switch (universalTag) {
        case V_ASN1_UTF8STRING:
            if (!wideOf(content, n, &s)) {
                return ASN_E_INVUTF8;
            }
            break;
        case V_ASN1_BMPSTRING: {
            if (n % 2 != 0) {
                return ASN_E_BADVALUE;
            }
            // The bytes are put together as UTF-16 units first, so a surrogate pair in a BMPString
            // is read as one character.
            std::vector<uint16_t> units(n / 2);
            for (size_t i = 0; i < units.size(); ++i) {
                units[i] = (uint16_t)(content[2 * i] << 8 | content[2 * i + 1]);
            }
            if (!wideOfUTF16(units.data(), units.size(), &s)) {
                return ASN_E_BADVALUE;
            }
            break;
        }
        case V_ASN1_UNIVERSALSTRING:
            if (n % 4 != 0) {
                return ASN_E_BADVALUE;
            }
            for (size_t i = 0; i < n; i += 4) {
                uint32_t cp = (uint32_t)content[i] << 24 | (uint32_t)content[i + 1] << 16 |
                              (uint32_t)content[i + 2] << 8 | content[i + 3];
                if (!validCodePoint(cp)) {
                    return ASN_E_BADVALUE;
                }
                s.push_back((wchar_t)cp);
            }
            break;
        default:
            if (!singleByteTag(universalTag)) {
                return ASN_E_INVPARAM;
            }
            for (size_t i = 0; i < n; ++i) {
                // Read leniently: the ASCII types only keep to 7 bits, the others are Latin-1.
                if (asciiTag(universalTag) && content[i] > 0x7F) {
                    // PrintableString and NumericString are not held to their narrower sets when
                    // read; rtWideToCharString does apply those sets when writing.
                    return ASN_E_BADVALUE;
                }
                s.push_back((wchar_t)content[i]);
            }
    }
    *out = std::move(s);
    return ASN_OK;
}

// n counts characters and no terminator is expected. The bytes gather in a local vector, so an
// error partway leaves *out as it was.
int rtWideToCharString(int universalTag, const wchar_t* text, size_t n,
                       std::vector<unsigned char>* out) {
    if (out == nullptr || (text == nullptr && n != 0)) {
        return ASN_E_INVPARAM;
    }
    std::vector<unsigned char> c;
    for (size_t i = 0; i < n; ++i) {
        uint32_t cp = (uint32_t)text[i];
        switch (universalTag) {
            case V_ASN1_UTF8STRING: {
                if (!validCodePoint(cp)) {
                    return ASN_E_BADVALUE;
                }
                char buf[4];
                size_t len = trv::utf8::encode_one(cp, buf);
                c.insert(c.end(), buf, buf + len);
                break;
            }
            case V_ASN1_BMPSTRING:
                // A character that would need a surrogate pair is refused, as in
                // rtUTF8ToCharString, although rtCharStringToWide reads such pairs.
                if (cp > 0xFFFF || !validCodePoint(cp)) {
                    return ASN_E_BADVALUE;
                }
                c.push_back((unsigned char)(cp >> 8));
                c.push_back((unsigned char)cp);
                break;
            case V_ASN1_UNIVERSALSTRING:
                if (!validCodePoint(cp)) {
                    return ASN_E_BADVALUE;
                }
                for (int shift = 24; shift >= 0; shift -= 8) {
                    c.push_back((unsigned char)(cp >> shift));
                }
                break;
            default:
                // The tag is tested before charFits, whose default case would accept any value up
                // to 0xFF for an unknown tag.
                if (!singleByteTag(universalTag)) {
                    return ASN_E_INVPARAM;
                }
                if (!charFits(universalTag, cp)) {
                    return ASN_E_BADVALUE;
                }
                c.push_back((unsigned char)cp);
        }
    }
    *out = std::move(c);
    return ASN_OK;
}

// ---- object identifiers -------------------------------------------------------------------------

int rtOidFromText(const char* text, ASN1OBJID* oid) {
    // Spaces are allowed around each number, so " 1 . 2 " reads as 1.2. On failure oid may already
    // hold the leading arcs, so callers must go by the return code.
    if (text == nullptr || oid == nullptr) {
        return ASN_E_INVPARAM;
    }
    oid->numids = 0;
    const char* p = text;
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') {
            ++p;
        }
        if (*p < '0' || *p > '9') {
            return ASN_E_BADVALUE;
        }
        uint64_t v = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + (uint64_t)(*p - '0');
            // Tested after each digit, which keeps v below 2^32 and the next multiplication well
            // within 64 bits. The value 4294967295 itself is refused.
            if (v >= UINT32_MAX) {
                return ASN_E_BADVALUE;
            }
            ++p;
        }
        if (oid->numids >= ASN_K_MAXSUBIDS) {
            return ASN_E_BADVALUE;
        }
        oid->subid[oid->numids++] = (uint32_t)v;
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') {
            ++p;
        }
        if (*p == '\0') {
            return ASN_OK;
        }
        if (*p != '.') {
            return ASN_E_BADVALUE;
        }
        // After a point the loop demands another number, so "1.2." fails on the terminator.
        ++p;
    }
}

// Returns the length without the terminator. An identifier with no arcs gives an empty text and
// length 0.
int rtOidToText(const ASN1OBJID* oid, char* buf, size_t bufsize) {
    if (oid == nullptr || buf == nullptr || bufsize == 0 || oid->numids > ASN_K_MAXSUBIDS) {
        return ASN_E_INVPARAM;
    }
    // Digits straight into the caller's buffer: no text object per arc.
    char* p = buf;
    char* end = buf + bufsize - 1;  // room for the terminator
    for (uint32_t i = 0; i < oid->numids; ++i) {
        if (i != 0) {
            if (p == end) {
                return ASN_E_BUFOVFLW;
            }
            *p++ = '.';
        }
        // to_chars writes no terminator and reports a number that does not fit, so the buffer end
        // is respected without measuring first.
        std::to_chars_result r = std::to_chars(p, end, oid->subid[i]);
        if (r.ec != std::errc()) {
            return ASN_E_BUFOVFLW;
        }
        p = r.ptr;
    }
    *p = '\0';
    return (int)(p - buf);
}

const char* rtOidToTextCtxt(ASN1CTXT* ctxt, const ASN1OBJID* oid) {
    // An arc takes at most ten digits and a point, hence 11 characters each, plus the terminator.
    char buf[ASN_K_MAXSUBIDS * 11 + 1];
    if (rtOidToText(oid, buf, sizeof(buf)) < 0) {
        return nullptr;
    }
    return rtMemHeapStrDup(ctxt, buf);
}

// ---- ASN1CTime
// -----------------------------------------------------------------------------------

void ASN1CTime::clear() {
    // Minus one marks a field as not set, and getText refuses the time until these six are filled.
    // The fraction is optional, so it starts at zero.
    m_year = m_month = m_day = m_hour = m_minute = m_second = -1;
    m_millis = 0;
}

int ASN1CTime::setYear(int v) {
    // UTCTime writes two year digits, so the range is the hundred years that scanTime can read
    // back.
    if (m_utc ? (v < 1950 || v > 2049) : (v < 0 || v > 9999)) {
        return ASN_E_BADVALUE;
    }
    m_year = v;
    return ASN_OK;
}
int ASN1CTime::setMonth(int v) {
    if (v < 1 || v > 12) {
        return ASN_E_BADVALUE;
    }
    m_month = v;
    return ASN_OK;
}
int ASN1CTime::setDay(int v) {
    // The real length of the month is not tested here, because day, month and year may be set in
    // any order; getText checks the full date.
    if (v < 1 || v > 31) {
        return ASN_E_BADVALUE;
    }
    m_day = v;
    return ASN_OK;
}
int ASN1CTime::setHour(int v) {
    if (v < 0 || v > 23) {
        return ASN_E_BADVALUE;
    }
    m_hour = v;
    return ASN_OK;
}
int ASN1CTime::setMinute(int v) {
    if (v < 0 || v > 59) {
        return ASN_E_BADVALUE;
    }
    m_minute = v;
    return ASN_OK;
}
int ASN1CTime::setSecond(int v) {
    // The leap second 60, which scanTime can accept, cannot be set here.
    if (v < 0 || v > 59) {
        return ASN_E_BADVALUE;
    }
    m_second = v;
    return ASN_OK;
}
int ASN1CTime::setFraction(int millis) {
    // UTCTime has no fraction, so even zero is refused for it.
    if (m_utc || millis < 0 || millis > 999) {
        return ASN_E_BADVALUE;
    }
    m_millis = millis;
    return ASN_OK;
}

// Formats the time to measure it; zero means it is incomplete or not a real date. The terminator
// is not counted.
size_t ASN1CTime::getTextLength() const {
    char buf[32];
    int n = getText(buf, sizeof(buf));
    return n < 0 ? 0 : (size_t)n;
}

int ASN1CTime::getText(char* buf, size_t bufsize) const {
    if (buf == nullptr) {
        return ASN_E_INVPARAM;
    }
    // The test for unset fields comes first, so daysInMonth sees a year and month that have been
    // set. A date such as 31 February is stopped here.
    if (m_year < 0 || m_month < 0 || m_day < 0 || m_hour < 0 || m_minute < 0 || m_second < 0 ||
        m_day > daysInMonth(m_year, m_month)) {
        return ASN_E_BADVALUE;
    }
    char tmp[32];
    int n;
    if (m_utc) {
        n = std::snprintf(tmp, sizeof(tmp), "%02d%02d%02d%02d%02d%02dZ", m_year % 100, m_month,
                          m_day, m_hour, m_minute, m_second);
    } else if (m_millis == 0) {
        n = std::snprintf(tmp, sizeof(tmp), "%04d%02d%02d%02d%02d%02dZ", m_year, m_month, m_day,
                          m_hour, m_minute, m_second);
    } else {
        char frac[8];
        std::snprintf(frac, sizeof(frac), "%03d", m_millis);
        size_t fl = 3;
        // 120 milliseconds are written ".12", and 5 milliseconds ".005". The loop cannot empty the
        // text, as zero milliseconds took the branch above.
        while (fl > 0 && frac[fl - 1] == '0') {
            --fl;  // DER: no trailing zeros in the fraction
        }
        frac[fl] = '\0';
        n = std::snprintf(tmp, sizeof(tmp), "%04d%02d%02d%02d%02d%02d.%sZ", m_year, m_month, m_day,
                          m_hour, m_minute, m_second, frac);
    }
    // The text is complete in tmp before the size test, so a buffer that is too small is left
    // untouched.
    if (n < 0 || (size_t)n + 1 > bufsize) {
        return ASN_E_BUFOVFLW;
    }
    std::memcpy(buf, tmp, (size_t)n + 1);
    return n;
}

// The fields are assigned after the last check, so a refused text leaves the previous time in
// place.
int ASN1CTime::parseString(const char* text) {
    TimeFields f;
    if (text == nullptr || !scanTime(text, m_utc, &f)) {
        return ASN_E_BADVALUE;
    }
    if (f.offset) {
        return ASN_E_BADVALUE;  // local offsets are not used by the system's texts
    }
    // The DER form requires seconds and Z, and allows neither a trailing zero in the fraction nor
    // a leap second.
    if (m_der &&
        (!f.zulu || !f.hasSecond || (f.hasFraction && f.fractionTrailingZero) || f.second > 59)) {
        return ASN_E_BADVALUE;
    }
    m_year = f.year;
    m_month = f.month;
    m_day = f.day;
    m_hour = f.hour;
    m_minute = f.hasMinute ? f.minute : 0;
    // Outside DER mode a leap second is stored as 59, which keeps the field within the range of
    // setSecond.
    m_second = f.hasSecond ? (f.second > 59 ? 59 : f.second) : 0;
    m_millis = f.millis;
    return ASN_OK;
}

// ---- times as counts of 100-nanosecond intervals since 1601-01-01 -------------------------------

namespace {

constexpr uint64_t kTicksPerSecond = 10000000;
constexpr uint64_t kSecondsPerDay = 86400;

}  // namespace

int rtTimeTextToTicks(const char* text, bool utc, uint64_t* ticks) {
    if (text == nullptr || ticks == nullptr) {
        return ASN_E_INVPARAM;
    }
    TimeFields f;
    // Requiring Z also excludes local offsets. Years before 1601 would give a negative day count,
    // which the unsigned arithmetic below cannot hold.
    if (!scanTime(text, utc, &f) || !f.zulu || f.year < 1601) {
        return ASN_E_BADVALUE;
    }
    // Subtracting the epoch's day number makes 1601-01-01 day 0.
    int64_t days = trv::calendar::days_from_civil(f.year, (unsigned)f.month, (unsigned)f.day) -
                   trv::calendar::kFileTimeEpochDays;
    // A leap second simply carries over: 23:59:60 gives the same count as 00:00:00 of the next
    // day. Year 9999 stays near 2.65e18 ticks, well within 64 bits.
    uint64_t seconds = (uint64_t)days * kSecondsPerDay + (uint64_t)f.hour * 3600 +
                       (uint64_t)f.minute * 60 + (uint64_t)f.second;
    *ticks = seconds * kTicksPerSecond + (uint64_t)f.ticks;
    return ASN_OK;
}

// Whole seconds are written and the rest of the ticks is dropped, so a time with a fraction does
// not come back unchanged from rtTimeTextToTicks.
int rtTicksToTimeText(uint64_t ticks, bool utc, char* buf, size_t bufsize) {
    if (buf == nullptr) {
        return ASN_E_INVPARAM;
    }
    if (ticks > (uint64_t)INT64_MAX) {
        return ASN_E_BADVALUE;
    }
    uint64_t seconds = ticks / kTicksPerSecond;
    // The remainder is the second of the day, split below: 3661 gives hour 1, minute 61 % 60 = 1
    // and second 1.
    uint64_t ofDay = seconds % kSecondsPerDay;
    trv::calendar::Civil date = trv::calendar::civil_from_days((int64_t)(seconds / kSecondsPerDay) +
                                                               trv::calendar::kFileTimeEpochDays);
    ASN1CTime t(utc);
    // The year is limited before it is narrowed to int. For UTCTime setYear also refuses dates
    // outside 1950 to 2049, so such ticks give ASN_E_BADVALUE rather than an ambiguous year.
    if (date.year > 9999 || t.setYear((int)date.year) != ASN_OK ||
        t.setMonth((int)date.month) != ASN_OK || t.setDay((int)date.day) != ASN_OK ||
        t.setHour((int)(ofDay / 3600)) != ASN_OK || t.setMinute((int)(ofDay / 60 % 60)) != ASN_OK ||
        t.setSecond((int)(ofDay % 60)) != ASN_OK) {
        return ASN_E_BADVALUE;
    }
    return t.getText(buf, bufsize);
}
