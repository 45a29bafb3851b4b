// DER primitives of the certificate area. Every read is bounds-checked; malformed input fails
// with the CryptoAPI ASN.1 codes (end of data, bad tag, corrupt length).
#include "capi/cert/encode_der.h"

#include <algorithm>
#include <cstdio>

#include "win32/utf8.h"

namespace trv::capi {

// Short lengths sit in one octet and long ones in a counted run, so 82 01 2C means two length
// octets and a content of 300 bytes. The result points into the reader's buffer and copies
// nothing, so that buffer must outlive every Tlv read from it.
Tlv DerReader::next() {
    if (m_p >= m_end) {
        asn1_fail(CRYPT_E_ASN1_EOD);
    }
    Tlv t;
    t.raw = m_p;
    const BYTE* p = m_p;
    t.tag = *p++;
    if ((t.tag & 0x1F) == 0x1F) {
        asn1_fail(CRYPT_E_ASN1_BADTAG);  // high tag numbers occur in none of the types read here
    }
    if (p >= m_end) {
        asn1_fail(CRYPT_E_ASN1_EOD);
    }
    size_t len = *p++;
    if (len & 0x80) {
        size_t n = len & 0x7F;
        if (n == 0) {
            asn1_fail(CRYPT_E_ASN1_CORRUPT);  // indefinite length is not DER
        }
        // Refusing a count as wide as size_t keeps the shifts below from overflowing: with an
        // 8-byte size_t at most 7 length octets are taken.
        if (n > sizeof(size_t) - 1) {
            asn1_fail(CRYPT_E_ASN1_LARGE);
        }
        // The count is compared with the bytes that remain rather than added to p, because a huge
        // length could carry the pointer past the end and make the test meaningless.
        if (static_cast<size_t>(m_end - p) < n) {
            asn1_fail(CRYPT_E_ASN1_EOD);
        }
        len = 0;
        for (size_t i = 0; i < n; ++i) {
            len = (len << 8) | *p++;
        }
    }
    if (static_cast<size_t>(m_end - p) < len) {
        asn1_fail(CRYPT_E_ASN1_EOD);
    }
    t.content = p;
    t.len = len;
    t.rawLen = static_cast<size_t>(p + len - t.raw);
    // The reader moves only after the whole element has been checked, and it lands on the first
    // byte after the content.
    m_p = p + len;
    return t;
}

// The tag is compared before next() parses the length, so a wrong element reports a bad tag even
// when its length is broken too.
Tlv DerReader::expect(BYTE tag) {
    if (empty()) {
        asn1_fail(CRYPT_E_ASN1_EOD);
    }
    if (*m_p != tag) {
        asn1_fail(CRYPT_E_ASN1_BADTAG);
    }
    return next();
}

// An exhausted reader counts as absent, and out is then left as it was. Once the tag matches, the
// element must be well formed, since next() still fails on a bad length.
bool DerReader::optional(BYTE tag, Tlv& out) {
    if (!peek(tag)) {
        return false;
    }
    out = next();
    return true;
}

void DerReader::end() const {
    if (!empty()) {
        asn1_fail(CRYPT_E_ASN1_BADTAG);
    }
}

// The returned Tlv points into p and stays valid only as long as that buffer does.
Tlv der_single(const BYTE* p, size_t n, BYTE tag) {
    if (p == nullptr || n == 0) {
        asn1_fail(CRYPT_E_ASN1_EOD);
    }
    DerReader r(p, n);
    Tlv t = r.expect(tag);
    if (!r.empty()) {
        asn1_fail(CRYPT_E_ASN1_CORRUPT);  // trailing bytes after the element
    }
    return t;
}

// Lengths below 128 take one octet. Longer ones get a count octet with the high bit set and then
// the length, most significant octet first, without leading zeros. The content pointer is not
// touched when len is 0, so an empty vector may be passed.
Bytes der_tlv(BYTE tag, const BYTE* content, size_t len) {
    Bytes out;
    out.reserve(len + 6);
    out.push_back(tag);
    if (len < 0x80) {
        out.push_back(static_cast<BYTE>(len));
    } else {
        BYTE buf[8];
        int n = 0;
        // The octets come out lowest first and are written back in reverse: 300 is gathered as 2C
        // 01 and emitted as 82 01 2C.
        for (size_t v = len; v != 0; v >>= 8) {
            buf[n++] = static_cast<BYTE>(v & 0xFF);
        }
        out.push_back(static_cast<BYTE>(0x80 | n));
        while (n > 0) {
            out.push_back(buf[--n]);
        }
    }
    if (len > 0) {
        out.insert(out.end(), content, content + len);
    }
    return out;
}

void der_append(Bytes& out, const Bytes& more) {
    out.insert(out.end(), more.begin(), more.end());
}

// Parses the dotted text into arcs first and encodes afterwards. For example 1.2.840 becomes 06 03
// 2A 86 48: 1 * 40 + 2 is 2A, and 840 is 6 * 128 + 72, giving 86 48.
Bytes der_oid(const char* dotted) {
    if (dotted == nullptr || *dotted == 0) {
        fail(CRYPT_E_OID_FORMAT);
    }
    std::vector<uint64_t> arcs;
    const char* p = dotted;
    while (true) {
        // Each arc must begin with a digit, which refuses a leading dot, a doubled dot and a
        // trailing dot.
        if (*p < '0' || *p > '9') {
            fail(CRYPT_E_OID_FORMAT);
        }
        uint64_t v = 0;
        while (*p >= '0' && *p <= '9') {
            // With v at or below this limit, v * 10 + 9 still fits in 64 bits, so the next digit
            // cannot wrap.
            if (v > (UINT64_MAX - 9) / 10) {
                fail(CRYPT_E_OID_FORMAT);
            }
            v = v * 10 + static_cast<uint64_t>(*p++ - '0');
        }
        arcs.push_back(v);
        if (*p == 0) {
            break;
        }
        if (*p++ != '.') {
            fail(CRYPT_E_OID_FORMAT);
        }
    }
    // Under roots 0 and 1 the second arc must stay below 40, because both arcs share one number
    // and the reader tells the roots apart at 40 and 80. The last test keeps 2 * 40 + arcs[1] from
    // overflowing.
    if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40) ||
        arcs[1] > UINT64_MAX - 80) {
        fail(CRYPT_E_OID_FORMAT);
    }
    Bytes content;
    // Writes one number in base 128, highest group first, with the high bit set on every octet but
    // the last. Ten octets are enough for 64 bits at 7 bits each, and the do loop still writes one
    // octet for zero.
    auto put = [&content](uint64_t v) {
        BYTE buf[10];
        int n = 0;
        do {
            buf[n++] = static_cast<BYTE>(v & 0x7F);
            v >>= 7;
        } while (v != 0);
        while (n > 1) {
            content.push_back(static_cast<BYTE>(buf[--n] | 0x80));
        }
        content.push_back(buf[0]);
    };
    put(arcs[0] * 40 + arcs[1]);
    for (size_t i = 2; i < arcs.size(); ++i) {
        put(arcs[i]);
    }
    return der_tlv(kOid, content);
}

// The reverse of der_oid: gathers 7 bits per octet until one has a clear high bit, then prints the
// number. Numbers beyond 64 bits are refused rather than truncated.
std::string der_oid_text(const Tlv& oid) {
    if (oid.tag != kOid || oid.len == 0) {
        asn1_fail(CRYPT_E_ASN1_BADTAG);
    }
    std::string out;
    uint64_t v = 0;
    bool first = true;
    for (size_t i = 0; i < oid.len; ++i) {
        BYTE b = oid.content[i];
        if (v == 0 && b == 0x80) {
            asn1_fail(CRYPT_E_ASN1_CORRUPT);  // non-minimal sub-identifier
        }
        // Tested before the shift by 7, which would otherwise push the top bits out.
        if (v > (UINT64_MAX >> 7)) {
            asn1_fail(CRYPT_E_ASN1_LARGE);
        }
        v = (v << 7) | (b & 0x7F);
        if (b & 0x80) {
            // A set high bit promises another octet, so having it on the last one means the
            // identifier was cut short.
            if (i + 1 == oid.len) {
                asn1_fail(CRYPT_E_ASN1_EOD);
            }
            continue;
        }
        char buf[48];
        if (first) {
            // Splits the first number back into two arcs. Root 2 has no upper limit on its second
            // arc, so 88 37 reads as 1079 and prints as 2.999.
            uint64_t a = v < 40 ? 0 : (v < 80 ? 1 : 2);
            snprintf(buf, sizeof buf, "%llu.%llu", static_cast<unsigned long long>(a),
                     static_cast<unsigned long long>(v - a * 40));
            first = false;
        } else {
            snprintf(buf, sizeof buf, ".%llu", static_cast<unsigned long long>(v));
        }
        out += buf;
        v = 0;
    }
    return out;
}

Bytes der_integer_be(const BYTE* p, size_t n) {
    Bytes content;
    // An INTEGER needs at least one content octet, so empty input is written as zero.
    if (n == 0) {
        content.push_back(0);
    } else {
        // The sign must survive the trimming: 00 00 7F shrinks to 7F, but 00 80 keeps its zero
        // because 80 alone would read as negative. At least one octet stays, so FF FF becomes FF.
        size_t i = 0;
        // Drop redundant sign octets: 00 before a clear high bit, FF before a set one.
        while (i + 1 < n && ((p[i] == 0x00 && (p[i + 1] & 0x80) == 0) ||
                             (p[i] == 0xFF && (p[i + 1] & 0x80) != 0))) {
            ++i;
        }
        content.assign(p + i, p + n);
    }
    return der_tlv(kInteger, content);
}

Bytes der_uint(uint64_t v) {
    Bytes be;
    do {
        be.insert(be.begin(), static_cast<BYTE>(v & 0xFF));
        v >>= 8;
    } while (v != 0);
    // A set high bit would make the value negative, so a zero octet goes in front: 128 is encoded
    // as 02 02 00 80.
    if (be[0] & 0x80) {
        be.insert(be.begin(), 0);
    }
    return der_tlv(kInteger, be);
}

uint32_t der_read_uint32(const Tlv& integer) {
    if (integer.tag != kInteger || integer.len == 0) {
        asn1_fail(CRYPT_E_ASN1_BADTAG);
    }
    if (integer.content[0] & 0x80) {
        asn1_fail(CRYPT_E_ASN1_CONSTRAINT);  // negative
    }
    // Leading zeros are skipped before the width is measured, so 00 FF FF FF FF, five octets long,
    // is still accepted as a 32-bit value.
    size_t i = 0;
    while (i + 1 < integer.len && integer.content[i] == 0) {
        ++i;
    }
    if (integer.len - i > 4) {
        asn1_fail(CRYPT_E_ASN1_LARGE);
    }
    uint32_t v = 0;
    for (; i < integer.len; ++i) {
        v = (v << 8) | integer.content[i];
    }
    return v;
}

Bytes der_set_of(std::vector<Bytes> elements) {
    // Vectors compare octet by octet as unsigned values, and one that is a prefix of another comes
    // first. Duplicates are kept. The elements arrive by value, so the caller's order is not
    // disturbed.
    std::sort(elements.begin(), elements.end());
    Bytes content;
    for (const Bytes& e : elements) {
        der_append(content, e);
    }
    return der_tlv(kSet, content);
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March here, which puts the leap day last. For 1970-01-01 y becomes
    // 1969 and the day of that year is 306; the sum is then 719468, and subtracting the same
    // constant gives 0.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted by 399 first to round down;
    // yoe then stays within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, through the same 400-year eras and March-based years. Day 0
// gives yoe 369, doy 306 and mp 10, which is January 1, and the year is raised from 1969 to 1970
// because the month is at most 2.
void civil_from_days(int64_t z, int& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int>(yy + (m <= 2));
}

const int64_t kEpochDiff = 116444736000000000LL;  // 1601 -> 1970 in 100 ns

// Takes exactly n decimal digits; a sign or blank fails. The caller must have checked that n bytes
// are there.
int digits(const BYTE* p, int n) {
    int v = 0;
    for (int i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') {
            asn1_fail(CRYPT_E_ASN1_CORRUPT);
        }
        v = v * 10 + (p[i] - '0');
    }
    return v;
}

// The month must already be within 1 to 12, since it indexes the table. Century years are leap
// only when divisible by 400: February has 29 days in 2000 and 28 in 1900.
unsigned days_in_month(int y, unsigned m) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
}

}  // namespace

// Reads the fields left to right, checks their ranges and converts to 100 ns ticks since 1601.
// Seconds may be missing in both forms, which is why a UTCTime has 11 or 13 characters and a
// GeneralizedTime at least 13.
FILETIME der_time(const Tlv& t) {
    const BYTE* p = t.content;
    size_t n = t.len;
    int year = 0;
    size_t pos = 0;
    if (t.tag == kUtcTime) {
        if (n != 13 && n != 11) {
            asn1_fail(CRYPT_E_ASN1_CORRUPT);
        }
        int yy = digits(p, 2);
        // Two-digit years pivot at 50: 49 is 2049 and 50 is 1950, the same span for which
        // der_time_encode writes UTCTime.
        year = yy < 50 ? 2000 + yy : 1900 + yy;
        pos = 2;
    } else if (t.tag == kGeneralizedTime) {
        if (n < 13) {
            asn1_fail(CRYPT_E_ASN1_CORRUPT);
        }
        year = digits(p, 4);
        pos = 4;
    } else {
        asn1_fail(CRYPT_E_ASN1_BADTAG);
    }
    unsigned month = static_cast<unsigned>(digits(p + pos, 2));
    unsigned day = static_cast<unsigned>(digits(p + pos + 2, 2));
    int hour = digits(p + pos + 4, 2);
    int minute = digits(p + pos + 6, 2);
    pos += 8;
    int second = 0;
    int64_t frac100ns = 0;
    if (pos < n && p[pos] != 'Z' && p[pos] != '.' && p[pos] != ',') {
        if (n - pos < 2) {
            asn1_fail(CRYPT_E_ASN1_CORRUPT);
        }
        second = digits(p + pos, 2);
        pos += 2;
    }
    if (t.tag == kGeneralizedTime && pos < n && (p[pos] == '.' || p[pos] == ',')) {
        // Fractions of a second (GeneralizedTime only), kept to 100 ns.
        ++pos;
        int64_t scale = 1000000;  // first fraction digit is 10^6 * 100 ns
        size_t start = pos;
        while (pos < n && p[pos] >= '0' && p[pos] <= '9') {
            // Seven digits fill the 100 ns resolution; after them scale is 0 and further digits
            // are only skipped. For .25 the sum is 2 * 1000000 + 5 * 100000, or 2500000 ticks.
            if (scale > 0) {
                frac100ns += (p[pos] - '0') * scale;
                scale /= 10;
            }
            ++pos;
        }
        if (pos == start) {
            asn1_fail(CRYPT_E_ASN1_CORRUPT);
        }
    }
    // The position is tested first, so p[pos] is read only when exactly one byte is left.
    if (pos + 1 != n || p[pos] != 'Z') {
        asn1_fail(CRYPT_E_ASN1_CORRUPT);  // times are UTC ("Z") in certificates and CRLs
    }
    // The month is tested before days_in_month uses it as an index. Second 60 is let through for
    // leap seconds and runs into the next minute in the sum below. Years before 1601 would give
    // negative ticks, which FILETIME cannot hold.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
        minute > 59 || second > 60 || year < 1601) {
        asn1_fail(CRYPT_E_ASN1_CORRUPT);
    }
    int64_t secs = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    int64_t ticks = secs * 10000000 + frac100ns + kEpochDiff;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) & 0xFFFFFFFF);
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
    return ft;
}

// Anything finer than a second is dropped, so a time read with a fraction does not come back
// identical.
Bytes der_time_encode(const FILETIME& ft) {
    uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    int64_t rel = static_cast<int64_t>(ticks) - kEpochDiff;
    // Both divisions round down for times before 1970, so the second of the day stays within 0 to
    // 86399. One second before the epoch gives day -1 and second 86399, that is 1969-12-31
    // 23:59:59.
    int64_t secs = rel >= 0 ? rel / 10000000 : (rel - 9999999) / 10000000;
    int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    int64_t sod = secs - days * 86400;
    int y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    char buf[64];
    int hh = static_cast<int>(sod / 3600), mi = static_cast<int>(sod / 60 % 60),
        ss = static_cast<int>(sod % 60);
    if (y >= 1950 && y < 2050) {
        snprintf(buf, sizeof buf, "%02d%02u%02u%02d%02d%02dZ", y % 100, m, d, hh, mi, ss);
        return der_tlv(kUtcTime, reinterpret_cast<const BYTE*>(buf), strlen(buf));
    }
    snprintf(buf, sizeof buf, "%04d%02u%02u%02d%02d%02dZ", y, m, d, hh, mi, ss);
    return der_tlv(kGeneralizedTime, reinterpret_cast<const BYTE*>(buf), strlen(buf));
}

// Offsets advance identically in both passes, which is what makes the measured size fit the real
// buffer. The align value must be a power of two: offset 5 with align 8 is rounded up to 8. Memory
// comes back zeroed, and decoders rely on that for optional fields they skip.
void* Arena::alloc(size_t n, size_t align) {
    size_t off = (m_off + align - 1) & ~(align - 1);
    // An empty request yields null but still takes the alignment step, in the measuring and the
    // real pass alike.
    if (n == 0) {
        m_off = off;
        return nullptr;
    }
    // While measuring, every request gets its own scratch block, so the fill code can write
    // through the pointers as usual. m_off still counts as if the blocks lay in one buffer, and
    // the blocks live as long as the arena.
    if (m_base == nullptr) {
        m_scratch.emplace_back(new BYTE[n]());
        m_off = off + n;
        return m_scratch.back().get();
    }
    if (off + n > m_cap) {
        fail(E_UNEXPECTED);  // the second pass must follow the first exactly
    }
    m_off = off + n;
    memset(m_base + off, 0, n);
    return m_base + off;
}

// Empty input gives a null pointer, so a blob of size 0 carries null data.
BYTE* Arena::copy(const BYTE* p, size_t n) {
    BYTE* out = static_cast<BYTE*>(alloc(n, 1));
    if (n > 0) {
        memcpy(out, p, n);
    }
    return out;
}

// The terminating zero is counted and copied along, so the result is a C string inside the buffer.
char* Arena::str(const std::string& s) {
    char* out = static_cast<char*>(alloc(s.size() + 1, 1));
    memcpy(out, s.c_str(), s.size() + 1);
    return out;
}

wchar_t* Arena::wstr(const std::wstring& s) {
    // Goes through make rather than alloc with align 1, because wide characters need their own
    // alignment.
    wchar_t* out = make<wchar_t>(s.size() + 1);
    memcpy(out, s.c_str(), (s.size() + 1) * sizeof(wchar_t));
    return out;
}

void Arena::blob(CRYPTOAPI_BLOB& out, const BYTE* p, size_t n) {
    out.cbData = static_cast<DWORD>(n);
    out.pbData = copy(p, n);
}

// A null pv asks for the size only. Otherwise *pcb is the capacity on entry and the number of
// bytes written on return; when it is too small, the needed size is stored before the failure, so
// the caller can retry.
void emit_bytes(const BYTE* p, size_t n, void* pv, DWORD* pcb) {
    if (pcb == nullptr) {
        fail(E_INVALIDARG);
    }
    if (n > 0xFFFFFFFFu) {
        fail(CRYPT_E_ASN1_LARGE);
    }
    if (pv == nullptr) {
        *pcb = static_cast<DWORD>(n);
        return;
    }
    if (*pcb < n) {
        *pcb = static_cast<DWORD>(n);
        fail(HRESULT_FROM_WIN32(ERROR_MORE_DATA));
    }
    if (n > 0) {
        memcpy(pv, p, n);
    }
    *pcb = static_cast<DWORD>(n);
}

Bytes reversed(const BYTE* p, size_t n) {
    Bytes out(p, p + n);
    std::reverse(out.begin(), out.end());
    return out;
}

// When the parameters are absent, out.Parameters is not touched, so the caller must pass a zeroed
// structure.
void decode_algorithm(Arena& a, const Tlv& seq, CRYPT_ALGORITHM_IDENTIFIER& out) {
    if (seq.tag != kSequence) {
        asn1_fail(CRYPT_E_ASN1_BADTAG);
    }
    DerReader r(seq);
    out.pszObjId = a.str(der_oid_text(r.expect(kOid)));
    if (!r.empty()) {
        Tlv params = r.next();
        // The parameters keep their own tag and length, the form encode_algorithm expects when it
        // puts them back.
        a.blob(out.Parameters, params.raw, params.rawLen);
    }
    r.end();
}

// With no parameters the sequence holds the OID alone; no NULL element is added.
Bytes encode_algorithm(const CRYPT_ALGORITHM_IDENTIFIER& alg) {
    Bytes content = der_oid(alg.pszObjId);
    if (alg.Parameters.cbData > 0) {
        if (alg.Parameters.pbData == nullptr) {
            fail(E_INVALIDARG);
        }
        // The parameters are one encoded element; check before putting them in.
        DerReader r(alg.Parameters.pbData, alg.Parameters.cbData);
        r.next();
        r.end();
        content.insert(content.end(), alg.Parameters.pbData,
                       alg.Parameters.pbData + alg.Parameters.cbData);
    }
    return der_tlv(kSequence, content);
}

void decode_spki(Arena& a, const Tlv& seq, CERT_PUBLIC_KEY_INFO& out) {
    if (seq.tag != kSequence) {
        asn1_fail(CRYPT_E_ASN1_BADTAG);
    }
    DerReader r(seq);
    decode_algorithm(a, r.expect(kSequence), out.Algorithm);
    Tlv bits = r.expect(kBitString);
    r.end();
    // The first content octet of a BIT STRING counts the unused bits of the last octet, so it must
    // exist and be at most 7. It goes to cUnusedBits, and only the octets after it are copied as
    // the key.
    if (bits.len == 0 || bits.content[0] > 7) {
        asn1_fail(CRYPT_E_ASN1_CORRUPT);
    }
    out.PublicKey.cbData = static_cast<DWORD>(bits.len - 1);
    out.PublicKey.pbData = a.copy(bits.content + 1, bits.len - 1);
    out.PublicKey.cUnusedBits = bits.content[0];
}

void decode_extensions(Arena& a, const Tlv& seq, DWORD& count, PCERT_EXTENSION& out) {
    if (seq.tag != kSequence) {
        asn1_fail(CRYPT_E_ASN1_BADTAG);
    }
    // The items are gathered first because the array must be one block of known length. An empty
    // list leaves count 0 and out null.
    std::vector<Tlv> items;
    for (DerReader r(seq); !r.empty();) {
        items.push_back(r.expect(kSequence));
    }
    count = static_cast<DWORD>(items.size());
    out = a.make<CERT_EXTENSION>(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        DerReader r(items[i]);
        out[i].pszObjId = a.str(der_oid_text(r.expect(kOid)));
        // The critical flag may be left out, and fCritical then keeps the zero that the arena put
        // there.
        Tlv critical;
        if (r.optional(kBoolean, critical)) {
            if (critical.len != 1) {
                asn1_fail(CRYPT_E_ASN1_CORRUPT);
            }
            out[i].fCritical = critical.content[0] != 0;
        }
        Tlv value = r.expect(kOctetString);
        r.end();
        // Only the content of the OCTET STRING is handed out, without its tag and length, unlike
        // the algorithm parameters and the names.
        a.blob(out[i].Value, value.content, value.len);
    }
}

namespace {

// The tag here replaces the BIT STRING tag, so the content starts directly with the count of
// unused bits.
void decode_unique_id(Arena& a, const Tlv& t, CRYPT_BIT_BLOB& out) {
    if (t.len == 0 || t.content[0] > 7) {
        asn1_fail(CRYPT_E_ASN1_CORRUPT);
    }
    out.cbData = static_cast<DWORD>(t.len - 1);
    out.pbData = a.copy(t.content + 1, t.len - 1);
    out.cUnusedBits = t.content[0];
}

void decode_serial(Arena& a, const Tlv& serial, CRYPT_INTEGER_BLOB& out) {
    if (serial.len == 0) {
        asn1_fail(CRYPT_E_ASN1_CORRUPT);
    }
    // CryptoAPI integers are little-endian: 01 02 03 becomes 03 02 01. A leading sign zero is kept
    // and ends up last, so 00 80 becomes 80 00.
    Bytes le = reversed(serial.content, serial.len);
    a.blob(out, le.data(), le.size());
}

}  // namespace

// Follows the fixed field order of a certificate body; an element out of place fails at the next
// expect or at the final end(). Optional fields that are absent leave out untouched, so it must
// arrive zeroed.
void decode_cert_info(Arena& a, const Tlv& tbs, CERT_INFO& out) {
    if (tbs.tag != kSequence) {
        asn1_fail(CRYPT_E_ASN1_BADTAG);
    }
    DerReader r(tbs);
    Tlv version;
    // The version is an INTEGER wrapped in its own tagged element and counts from 0, so 2 means
    // version 3. An absent one leaves dwVersion as the caller set it.
    if (r.optional(0xA0, version)) {
        DerReader v(version);
        out.dwVersion = der_read_uint32(v.expect(kInteger));
        v.end();
        if (out.dwVersion > 2) {
            asn1_fail(CRYPT_E_ASN1_CONSTRAINT);
        }
    }
    decode_serial(a, r.expect(kInteger), out.SerialNumber);
    decode_algorithm(a, r.expect(kSequence), out.SignatureAlgorithm);
    Tlv issuer = r.expect(kSequence);
    // Names are handed out as the whole encoded element, header included, and are not parsed here.
    a.blob(out.Issuer, issuer.raw, issuer.rawLen);
    DerReader validity(r.expect(kSequence));
    // Either time type may appear, so the elements are read without a fixed tag and der_time
    // refuses anything else.
    Tlv nb = validity.next();
    Tlv na = validity.next();
    validity.end();
    out.NotBefore = der_time(nb);
    out.NotAfter = der_time(na);
    Tlv subject = r.expect(kSequence);
    a.blob(out.Subject, subject.raw, subject.rawLen);
    decode_spki(a, r.expect(kSequence), out.SubjectPublicKeyInfo);
    Tlv t;
    if (r.optional(0x81, t)) {
        decode_unique_id(a, t, out.IssuerUniqueId);
    }
    if (r.optional(0x82, t)) {
        decode_unique_id(a, t, out.SubjectUniqueId);
    }
    if (r.optional(0xA3, t)) {
        DerReader ext(t);
        decode_extensions(a, ext.expect(kSequence), out.cExtension, out.rgExtension);
        ext.end();
    }
    r.end();
}

// Same approach as decode_cert_info, but the version is a plain INTEGER with no wrapper, and 1,
// meaning version 2, is the highest accepted.
void decode_crl_info(Arena& a, const Tlv& tbs, CRL_INFO& out) {
    if (tbs.tag != kSequence) {
        asn1_fail(CRYPT_E_ASN1_BADTAG);
    }
    DerReader r(tbs);
    Tlv t;
    if (r.optional(kInteger, t)) {
        out.dwVersion = der_read_uint32(t);
        if (out.dwVersion > 1) {
            asn1_fail(CRYPT_E_ASN1_CONSTRAINT);
        }
    }
    decode_algorithm(a, r.expect(kSequence), out.SignatureAlgorithm);
    Tlv issuer = r.expect(kSequence);
    a.blob(out.Issuer, issuer.raw, issuer.rawLen);
    out.ThisUpdate = der_time(r.next());
    // NextUpdate is optional and has two possible tags, so both are peeked at before anything is
    // consumed. Without it NextUpdate is not written.
    if (r.peek(kUtcTime) || r.peek(kGeneralizedTime)) {
        out.NextUpdate = der_time(r.next());
    }
    // The list of revoked entries may be absent. The later extensions carry tag A0, so a plain
    // SEQUENCE at this point can only be that list.
    if (r.optional(kSequence, t)) {
        std::vector<Tlv> entries;
        for (DerReader e(t); !e.empty();) {
            entries.push_back(e.expect(kSequence));
        }
        out.cCRLEntry = static_cast<DWORD>(entries.size());
        out.rgCRLEntry = a.make<CRL_ENTRY>(entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            DerReader e(entries[i]);
            decode_serial(a, e.expect(kInteger), out.rgCRLEntry[i].SerialNumber);
            out.rgCRLEntry[i].RevocationDate = der_time(e.next());
            Tlv ext;
            if (e.optional(kSequence, ext)) {
                decode_extensions(a, ext, out.rgCRLEntry[i].cExtension,
                                  out.rgCRLEntry[i].rgExtension);
            }
            e.end();
        }
    }
    if (r.optional(0xA0, t)) {
        DerReader ext(t);
        decode_extensions(a, ext.expect(kSequence), out.cExtension, out.rgExtension);
        ext.end();
    }
    r.end();
}

// Only takes the object apart and does not verify the signature. The parts point into p, which
// must outlive them, and tbs.raw with tbs.rawLen gives the signed bytes exactly as received.
SignedParts split_signed(const BYTE* p, size_t n) {
    Tlv outer = der_single(p, n, kSequence);
    DerReader r(outer);
    SignedParts parts;
    parts.tbs = r.expect(kSequence);
    parts.algorithm = r.expect(kSequence);
    parts.signature = r.expect(kBitString);
    r.end();
    // The count of unused bits stays in signature.content, so the signature itself begins at the
    // second octet.
    if (parts.signature.len == 0 || parts.signature.content[0] > 7) {
        asn1_fail(CRYPT_E_ASN1_CORRUPT);
    }
    return parts;
}

std::wstring utf8_to_wide(const std::string& s) {
    size_t n = 0;
    // The first pass has no output buffer and yields the length while checking the text. The
    // second runs over the same input with a buffer of that length, so its status is not looked at
    // again.
    if (utf8::decode(s.data(), s.size(), nullptr, 0, &n) != utf8::Status::ok) {
        fail(CRYPT_E_ASN1_UTF8);
    }
    std::wstring out(n, L'\0');
    utf8::decode(s.data(), s.size(), out.data(), n, &n);
    return out;
}

std::string wide_to_utf8(const std::wstring& s) {
    size_t n = 0;
    // Measures and then fills, as in utf8_to_wide, but text that cannot be converted fails with a
    // Win32 code instead of an ASN.1 one.
    if (utf8::encode(s.data(), s.size(), nullptr, 0, &n) != utf8::Status::ok) {
        fail(HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION));
    }
    std::string out(n, '\0');
    utf8::encode(s.data(), s.size(), out.data(), n, &n);
    return out;
}

}  // namespace trv::capi
