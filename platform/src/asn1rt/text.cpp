// Character strings (UTF-8 <-> wide, directory string forms) and time texts.
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "asn1rt/text_internal.h"
#include "asn1rt/asn1rt.h"

namespace {

// Decodes one UTF-8 character at s[0..n); returns its length, 0 on invalid input.
size_t utf8Next(const unsigned char* s, size_t n, uint32_t* cp) {
    if (n == 0) {
        return 0;
    }
    unsigned char c = s[0];
    size_t len;
    uint32_t v;
    if (c < 0x80) {
        *cp = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        v = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        v = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        v = c & 0x07;
    } else {
        return 0;
    }
    if (n < len) {
        return 0;
    }
    for (size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80) {
            return 0;
        }
        v = (v << 6) | (s[i] & 0x3F);
    }
    if ((len == 3 && v < 0x800) || (len == 4 && (v < 0x10000 || v > 0x10FFFF)) ||
        (v >= 0xD800 && v <= 0xDFFF)) {
        return 0;
    }
    *cp = v;
    return len;
}

// Characters in the UTF-8 bytes s[0..n), or -1 when they are not UTF-8 (or hold a NUL where
// refuseNul asks for texts without one).
long utf8Count(const unsigned char* s, size_t n, bool refuseNul) {
    long count = 0;
    for (size_t i = 0; i < n; ++count) {
        uint32_t cp;
        size_t k = utf8Next(s + i, n - i, &cp);
        if (k == 0 || (refuseNul && cp == 0)) {
            return -1;
        }
        i += k;
    }
    return count;
}

bool validCodePoint(uint32_t cp) { return cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF); }

void appendUTF8(uint32_t cp, std::string* out) {
    if (cp < 0x80) {
        *out += (char)cp;
    } else if (cp < 0x800) {
        *out += (char)(0xC0 | (cp >> 6));
        *out += (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out += (char)(0xE0 | (cp >> 12));
        *out += (char)(0x80 | ((cp >> 6) & 0x3F));
        *out += (char)(0x80 | (cp & 0x3F));
    } else {
        *out += (char)(0xF0 | (cp >> 18));
        *out += (char)(0x80 | ((cp >> 12) & 0x3F));
        *out += (char)(0x80 | ((cp >> 6) & 0x3F));
        *out += (char)(0x80 | (cp & 0x3F));
    }
}

bool printableChar(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::strchr(" '()+,-./:=?", c) != nullptr;
}

// Whether the bytes fit the character set of the tag (for the byte-for-byte forms).
bool bytesFit(int tag, const unsigned char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = s[i];
        if (c == 0) {
            return false;  // texts are zero-terminated on the caller's side
        }
        switch (tag) {
            case V_ASN1_IA5STRING:
                if (c >= 0x80) return false;
                break;
            case V_ASN1_PRINTABLESTRING:
                if (!printableChar(c)) return false;
                break;
            case V_ASN1_NUMERICSTRING:
                if (!((c >= '0' && c <= '9') || c == ' ')) return false;
                break;
            case V_ASN1_VISIBLESTRING:
                if (c < 0x20 || c > 0x7E) return false;
                break;
            default:
                break;
        }
    }
    return true;
}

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

// Days of a month of the proleptic Gregorian calendar.
int daysInMonth(int year, int month) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

struct TimeFields {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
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
        if (len < 11 || !digits(t, 2, &v)) {
            return false;
        }
        f->year = v < 50 ? 2000 + v : 1900 + v;
        pos = 2;
    } else {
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
    if (!utc && f->hasSecond && pos < len && (t[pos] == '.' || t[pos] == ',')) {
        ++pos;
        size_t start = pos;
        int ms = 0;
        while (pos < len && t[pos] >= '0' && t[pos] <= '9') {
            if (pos - start < 3) {
                ms = ms * 10 + (t[pos] - '0');
            }
            ++pos;
        }
        if (pos == start || pos - start > 9) {
            return false;
        }
        for (size_t k = pos - start; k < 3; ++k) {
            ms *= 10;
        }
        f->hasFraction = true;
        f->millis = ms;
        f->fractionDigits = (int)(pos - start);
        f->fractionTrailingZero = t[pos - 1] == '0';
    }
    if (pos < len && t[pos] == 'Z') {
        f->zulu = true;
        ++pos;
    } else if (pos < len && (t[pos] == '+' || t[pos] == '-')) {
        int hh, mm;
        if (pos + 5 > len || !digits(t + pos + 1, 2, &hh) || !digits(t + pos + 3, 2, &mm) ||
            hh > 23 || mm > 59) {
            return false;
        }
        f->offset = true;
        pos += 5;
    } else if (utc) {
        return false;
    }
    if (pos != len) {
        return false;
    }
    return f->month >= 1 && f->month <= 12 && f->day >= 1 &&
           f->day <= daysInMonth(f->year, f->month) && f->hour <= 23 && f->minute <= 59 &&
           f->second <= (f->minute == 59 ? 60 : 59);  // a leap second ends a minute 59
}

}  // namespace

namespace asn1rt {
namespace textinternal {

bool timeTextValid(const char* text, bool utc) {
    TimeFields f;
    return text != nullptr && scanTime(text, utc, &f);
}

bool charStringToUTF8(int tag, const unsigned char* c, size_t n, std::string* out) {
    out->clear();
    switch (tag) {
        case V_ASN1_UTF8STRING:
            if (utf8Count(c, n, true) < 0) {
                return false;
            }
            out->assign(reinterpret_cast<const char*>(c), n);
            return true;
        case V_ASN1_BMPSTRING:
            if (n % 2 != 0) {
                return false;
            }
            for (size_t i = 0; i < n; i += 2) {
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

int rtUTF8CharSize(wchar_t c) {
    uint32_t cp = (uint32_t)c;
    if (!validCodePoint(cp)) {
        return 0;
    }
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

int rtWCSToUTF8(const wchar_t* text, char* out, size_t outsize) {
    if (text == nullptr || out == nullptr) {
        return ASN_E_INVPARAM;
    }
    std::string s;
    for (const wchar_t* p = text; *p != 0; ++p) {
        if (rtUTF8CharSize(*p) == 0) {
            return ASN_E_BADVALUE;
        }
        appendUTF8((uint32_t)*p, &s);
    }
    if (s.size() + 1 > outsize) {
        return ASN_E_BUFOVFLW;
    }
    std::memcpy(out, s.c_str(), s.size() + 1);
    return (int)s.size();
}

bool rtUTF8IsValid(const unsigned char* data, size_t n) {
    return (data != nullptr || n == 0) && utf8Count(data, n, false) >= 0;
}

int rtUTF8Len(const char* text) {
    if (text == nullptr) {
        return ASN_E_INVPARAM;
    }
    long count = utf8Count(reinterpret_cast<const unsigned char*>(text), std::strlen(text), false);
    if (count > INT_MAX) {
        return ASN_E_BUFOVFLW;
    }
    return count < 0 ? ASN_E_INVUTF8 : (int)count;
}

int rtUTF8ToWCS(const char* text, wchar_t* out, size_t outChars) {
    if (text == nullptr || out == nullptr) {
        return ASN_E_INVPARAM;
    }
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    size_t n = std::strlen(text);
    size_t i = 0;
    size_t count = 0;
    while (i < n) {
        uint32_t cp;
        size_t k = utf8Next(s + i, n - i, &cp);
        if (k == 0) {
            return ASN_E_INVUTF8;
        }
        if (count + 1 >= outChars) {
            return ASN_E_BUFOVFLW;
        }
        out[count++] = (wchar_t)cp;
        i += k;
    }
    if (count >= outChars) {
        return ASN_E_BUFOVFLW;
    }
    out[count] = 0;
    return (int)count;
}

int rtCharStringToUTF8(ASN1CTXT* ctxt, int universalTag, const unsigned char* content, size_t n,
                       const char** out) {
    if (out == nullptr || (content == nullptr && n != 0)) {
        return ASN_E_INVPARAM;
    }
    std::string s;
    if (!asn1rt::textinternal::charStringToUTF8(universalTag, content, n, &s)) {
        return universalTag == V_ASN1_UTF8STRING ? ASN_E_INVUTF8 : ASN_E_BADVALUE;
    }
    const char* r = rtMemHeapStrDup(ctxt, s.c_str());
    if (r == nullptr) {
        return ASN_E_NOMEM;
    }
    *out = r;
    return ASN_OK;
}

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
            size_t i = 0;
            while (i < n) {
                uint32_t cp;
                size_t k = utf8Next(s + i, n - i, &cp);
                if (k == 0) {
                    return ASN_E_INVUTF8;
                }
                if (universalTag == V_ASN1_BMPSTRING) {
                    if (cp > 0xFFFF) {
                        return ASN_E_BADVALUE;
                    }
                } else {
                    out->push_back((unsigned char)(cp >> 24));
                    out->push_back((unsigned char)(cp >> 16));
                }
                out->push_back((unsigned char)(cp >> 8));
                out->push_back((unsigned char)cp);
                i += k;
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

// ---- ASN1CTime -----------------------------------------------------------------------------------

void ASN1CTime::clear() {
    m_year = m_month = m_day = m_hour = m_minute = m_second = -1;
    m_millis = 0;
}

int ASN1CTime::setYear(int v) {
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
    if (v < 0 || v > 59) {
        return ASN_E_BADVALUE;
    }
    m_second = v;
    return ASN_OK;
}
int ASN1CTime::setFraction(int millis) {
    if (m_utc || millis < 0 || millis > 999) {
        return ASN_E_BADVALUE;
    }
    m_millis = millis;
    return ASN_OK;
}

size_t ASN1CTime::getTextLength() const {
    char buf[32];
    int n = getText(buf, sizeof(buf));
    return n < 0 ? 0 : (size_t)n;
}

int ASN1CTime::getText(char* buf, size_t bufsize) const {
    if (buf == nullptr) {
        return ASN_E_INVPARAM;
    }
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
        while (fl > 0 && frac[fl - 1] == '0') {
            --fl;  // DER: no trailing zeros in the fraction
        }
        frac[fl] = '\0';
        n = std::snprintf(tmp, sizeof(tmp), "%04d%02d%02d%02d%02d%02d.%sZ", m_year, m_month, m_day,
                          m_hour, m_minute, m_second, frac);
    }
    if (n < 0 || (size_t)n + 1 > bufsize) {
        return ASN_E_BUFOVFLW;
    }
    std::memcpy(buf, tmp, (size_t)n + 1);
    return n;
}

int ASN1CTime::parseString(const char* text) {
    TimeFields f;
    if (text == nullptr || !scanTime(text, m_utc, &f)) {
        return ASN_E_BADVALUE;
    }
    if (f.offset) {
        return ASN_E_BADVALUE;  // local offsets are not used by the system's texts
    }
    if (m_der && (!f.zulu || !f.hasSecond || (f.hasFraction && f.fractionTrailingZero) ||
                  f.second > 59)) {
        return ASN_E_BADVALUE;
    }
    m_year = f.year;
    m_month = f.month;
    m_day = f.day;
    m_hour = f.hour;
    m_minute = f.hasMinute ? f.minute : 0;
    m_second = f.hasSecond ? (f.second > 59 ? 59 : f.second) : 0;
    m_millis = f.millis;
    return ASN_OK;
}
