// UTC instants and spans: calendar arithmetic on a microsecond count, FILETIME and
// GeneralizedTime forms, VBScript-style DateAdd.
#include "util/datetime.h"

#include <time.h>

#include <cstdio>

#include "atl/atlexcept.h"
#include "win32/calendar.h"

namespace Trovane {

namespace {

// Keeps an instant as one signed count of microseconds from 1970-01-01 UTC, and a span as a plain
// difference of such counts. Calendar fields, FILETIME and GeneralizedTime text are turned into
// that count on the way in, with instants held between the start of 1601 and the end of 9999. The
// getters and output forms derive their fields from the count again, using floor division so that
// instants before 1970 come out right. Values that do not fit end in invalid(), which throws
// E_INVALIDARG. DateAddW builds on both types: months and years go through calendar fields, the
// other intervals through a span.
constexpr int64_t kUsPerSecond = 1000000;
constexpr int64_t kUsPerDay = 86400 * kUsPerSecond;

// Being noreturn lets callers end a branch with it, as DateAddW does where unit would otherwise
// stay unset.
[[noreturn]] void invalid() {
    ATL::AtlThrow(E_INVALIDARG);
}

// Signed overflow is undefined in C++, so the builtin detects it and the caller gets an exception
// instead of a wrapped time.
int64_t checkedAdd(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) {
        invalid();
    }
    return r;
}

int64_t checkedMul(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) {
        invalid();
    }
    return r;
}

using trv::calendar::Civil;
using trv::calendar::civil_from_days;
using trv::calendar::days_from_civil;
using trv::calendar::days_in_month;
using trv::calendar::floor_div;

// For a positive b the result lies in 0 to b - 1 even when a is negative: floorMod(-1, 7) is -1 -
// (-1 * 7) = 6, where the % operator gives -1.
constexpr int64_t floorMod(int64_t a, int64_t b) noexcept {
    return a - floor_div(a, b) * b;
}

constexpr int64_t kMinUs = days_from_civil(1601, 1, 1) * kUsPerDay;
// The last microsecond before year 10000, so the limit itself is still a valid instant.
constexpr int64_t kMaxUs = days_from_civil(10000, 1, 1) * kUsPerDay - 1;
static_assert(kMinUs == INT64_C(-11644473600) * kUsPerSecond, "FILETIME epoch is 1601-01-01");

int64_t checkRange(int64_t us) {
    if (us < kMinUs || us > kMaxUs) {
        invalid();
    }
    return us;
}

int64_t fromFields(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                   unsigned second, int64_t microOfSecond) {
    // The month is tested before days_in_month is called with it. A leap second, written as second
    // 60, is refused.
    if (year < 1601 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > days_in_month(year, month) || hour > 23 || minute > 59 || second > 59 ||
        microOfSecond < 0 || microOfSecond >= kUsPerSecond) {
        invalid();
    }
    const int64_t seconds =
        days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return seconds * kUsPerSecond + microOfSecond;
}

// Reads exactly n decimal digits at p.
bool readDigits(const char*& p, int n, unsigned& value) noexcept {
    value = 0;
    for (int i = 0; i < n; ++i) {
        // A terminating NUL fails this test too, so short text is never read past its end. On
        // failure p has not moved, but value may hold the digits read so far.
        if (p[i] < '0' || p[i] > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(p[i] - '0');
    }
    p += n;
    return true;
}

bool isDigit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// Accepts YYYYMMDDhhmm, then optional seconds with an optional fraction, then a mandatory Z or an
// offset of hh or hhmm. "20240229120000.5+0130" has local time 12:00:00.5 and offset 90 minutes,
// which gives 10:30:00.5 UTC.
int64_t parseGeneralizedTime(const char* text) {
    if (text == nullptr) {
        invalid();
    }
    const char* p = text;
    unsigned year, month, day, hour, minute, second = 0;
    if (!readDigits(p, 4, year) || !readDigits(p, 2, month) || !readDigits(p, 2, day) ||
        !readDigits(p, 2, hour) || !readDigits(p, 2, minute)) {
        invalid();
    }
    bool haveSeconds = false;
    // Seconds may be left out, but a digit here commits to two of them.
    if (isDigit(*p)) {
        if (!readDigits(p, 2, second)) {
            invalid();
        }
        haveSeconds = true;
    }
    int64_t micro = 0;
    if (*p == '.' || *p == ',') {
        ++p;
        // A fraction counts only after seconds; a fraction of a minute is refused, as is a
        // separator with no digit after it.
        if (!haveSeconds || !isDigit(*p)) {
            invalid();
        }
        // Each digit is worth a tenth of the one before: ".25" adds 2 * 100000 and 5 * 10000,
        // giving 250000 microseconds.
        int64_t scale = kUsPerSecond / 10;
        for (; isDigit(*p); ++p) {
            micro += (*p - '0') * scale;  // digits past the sixth have scale 0: dropped
            scale /= 10;
        }
    }
    int64_t offsetMinutes = 0;
    if (*p == 'Z') {
        ++p;
    } else if (*p == '+' || *p == '-') {
        const int sign = *p == '-' ? -1 : 1;
        ++p;
        unsigned oh, om = 0;
        if (!readDigits(p, 2, oh)) {
            invalid();
        }
        if (isDigit(*p) && !readDigits(p, 2, om)) {
            invalid();
        }
        if (oh > 23 || om > 59) {
            invalid();
        }
        offsetMinutes = sign * static_cast<int64_t>(oh * 60 + om);
    } else {
        invalid();  // local time without a zone cannot be placed on the UTC line
    }
    if (*p != '\0') {
        invalid();
    }
    const int64_t local = fromFields(year, month, day, hour, minute, second, micro);
    // The range is checked again because the offset can move a valid local time out of it:
    // 1601-01-01 00:00 at +0100 is still 1600 in UTC.
    return checkRange(local - offsetMinutes * 60 * kUsPerSecond);
}

}  // namespace

// --- CDateTimeSpan ---

CDateTimeSpan::CDateTimeSpan(int64_t seconds, int64_t microseconds)
    : m_us(checkedAdd(checkedMul(seconds, kUsPerSecond), microseconds)) {}

// Takes the count as it is, with no scaling and nothing to check, so it can be noexcept.
CDateTimeSpan CDateTimeSpan::FromMicroseconds(int64_t microseconds) noexcept {
    CDateTimeSpan s;
    s.m_us = microseconds;
    return s;
}

CDateTimeSpan CDateTimeSpan::operator-() const {
    // The lowest int64_t has no positive counterpart; the checked product throws for it.
    return FromMicroseconds(checkedMul(m_us, -1));
}

CDateTimeSpan& CDateTimeSpan::operator+=(const CDateTimeSpan& other) {
    m_us = checkedAdd(m_us, other.m_us);
    return *this;
}

CDateTimeSpan& CDateTimeSpan::operator-=(const CDateTimeSpan& other) {
    int64_t r;
    // Subtracts directly instead of adding the negated span, which would refuse results that fit:
    // -1 minus the lowest int64_t is exactly the highest.
    if (__builtin_sub_overflow(m_us, other.m_us, &r)) {
        invalid();
    }
    m_us = r;
    return *this;
}

CDateTimeSpan& CDateTimeSpan::operator*=(int64_t factor) {
    m_us = checkedMul(m_us, factor);
    return *this;
}

// --- CDateTime ---

CDateTime::CDateTime(uint64_t seconds, uint32_t microseconds) {
    // Checked while still unsigned, before the cast and the product, so neither can overflow.
    // Seconds count up from 1970; earlier instants need another constructor.
    if (microseconds >= kUsPerSecond || seconds > static_cast<uint64_t>(kMaxUs / kUsPerSecond)) {
        invalid();
    }
    m_us = static_cast<int64_t>(seconds) * kUsPerSecond + microseconds;
}

CDateTime::CDateTime(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                     unsigned second, unsigned millisecond, unsigned microsecond) {
    if (millisecond > 999 || microsecond > 999) {
        invalid();
    }
    m_us = fromFields(year, month, day, hour, minute, second, millisecond * 1000 + microsecond);
}

CDateTime::CDateTime(const char* generalizedTime) : m_us(parseGeneralizedTime(generalizedTime)) {}

CDateTime::CDateTime(const std::string& generalizedTime) {
    // c_str() is read only up to the first NUL, so whatever follows one would otherwise be ignored
    // without an error.
    if (generalizedTime.find('\0') != std::string::npos) {
        invalid();
    }
    m_us = parseGeneralizedTime(generalizedTime.c_str());
}

CDateTime::CDateTime(const FILETIME& fileTime) {
    const uint64_t ticks =
        (static_cast<uint64_t>(fileTime.dwHighDateTime) << 32) | fileTime.dwLowDateTime;
    // FILETIME counts 100-nanosecond ticks from 1601, ten to the microsecond; the last decimal
    // digit of the tick count is dropped.
    const uint64_t us = ticks / 10;
    if (us > static_cast<uint64_t>(kMaxUs - kMinUs)) {
        invalid();
    }
    m_us = kMinUs + static_cast<int64_t>(us);
}

// wDayOfWeek is not read, so a weekday that contradicts the date goes unnoticed.
CDateTime::CDateTime(const SYSTEMTIME& st) {
    if (st.wMilliseconds > 999) {
        invalid();
    }
    m_us = fromFields(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond,
                      st.wMilliseconds * 1000);
}

CDateTime CDateTime::Now() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return fromMicroseconds(static_cast<int64_t>(ts.tv_sec) * kUsPerSecond + ts.tv_nsec / 1000);
}

// The range check sits here so that a raw count cannot become an instant outside 1601 to 9999.
CDateTime CDateTime::fromMicroseconds(int64_t us) {
    CDateTime t;
    t.m_us = checkRange(us);
    return t;
}

// Floor division puts the microsecond before 1970 on day -1, 1969-12-31; truncation would put it
// on day 0.
unsigned CDateTime::year() const noexcept {
    return static_cast<unsigned>(civil_from_days(floor_div(m_us, kUsPerDay)).year);
}

unsigned CDateTime::month() const noexcept {
    return civil_from_days(floor_div(m_us, kUsPerDay)).month;
}

unsigned CDateTime::day() const noexcept {
    return civil_from_days(floor_div(m_us, kUsPerDay)).day;
}

// This and the smaller getters take the remainder within the next larger unit, then divide. For a
// count of -1 they give 23, 59, 59, 999 and 999.
unsigned CDateTime::hour() const noexcept {
    return static_cast<unsigned>(floorMod(m_us, kUsPerDay) / (3600 * kUsPerSecond));
}

unsigned CDateTime::minute() const noexcept {
    return static_cast<unsigned>(floorMod(m_us, 3600 * kUsPerSecond) / (60 * kUsPerSecond));
}

unsigned CDateTime::second() const noexcept {
    return static_cast<unsigned>(floorMod(m_us, 60 * kUsPerSecond) / kUsPerSecond);
}

unsigned CDateTime::millisecond() const noexcept {
    return static_cast<unsigned>(floorMod(m_us, kUsPerSecond) / 1000);
}

// Only the part below the millisecond, 0 to 999: 12345 microseconds into a second gives
// millisecond 12 and microsecond 345.
unsigned CDateTime::microsecond() const noexcept {
    return static_cast<unsigned>(floorMod(m_us, 1000));
}

unsigned CDateTime::dayOfWeek() const noexcept {
    // 1970-01-01 was a Thursday (4).
    return static_cast<unsigned>(floorMod(floor_div(m_us, kUsPerDay) + 4, 7));
}

FILETIME CDateTime::getFileTime() const noexcept {
    // The difference is not negative for an instant within the range, so the cast to unsigned
    // keeps its value.
    const uint64_t ticks = static_cast<uint64_t>(m_us - kMinUs) * 10;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return ft;
}

SYSTEMTIME CDateTime::getSystemTime() const noexcept {
    const Civil c = civil_from_days(floor_div(m_us, kUsPerDay));
    SYSTEMTIME st;
    st.wYear = static_cast<WORD>(c.year);
    st.wMonth = static_cast<WORD>(c.month);
    st.wDayOfWeek = static_cast<WORD>(dayOfWeek());
    st.wDay = static_cast<WORD>(c.day);
    st.wHour = static_cast<WORD>(hour());
    st.wMinute = static_cast<WORD>(minute());
    st.wSecond = static_cast<WORD>(second());
    // SYSTEMTIME has no finer field, so microseconds below the millisecond are lost here.
    st.wMilliseconds = static_cast<WORD>(millisecond());
    return st;
}

std::string CDateTime::getGeneralizedTime() const {
    const Civil c = civil_from_days(floor_div(m_us, kUsPerDay));
    char text[32];
    int n =
        std::snprintf(text, sizeof text, "%04u%02u%02u%02u%02u%02u", static_cast<unsigned>(c.year),
                      c.month, c.day, hour(), minute(), second());
    unsigned fraction = static_cast<unsigned>(floorMod(m_us, kUsPerSecond));
    if (fraction != 0) {
        // DER wants no trailing zeros in the fraction.
        int digits = 6;
        while (fraction % 10 == 0) {
            fraction /= 10;
            --digits;
        }
        // The padding keeps leading zeros: 50000 microseconds is stripped to 5 with two digits
        // left and prints as ".05", while 500000 prints as ".5".
        n += std::snprintf(text + n, sizeof text - n, ".%0*u", digits, fraction);
    }
    return std::string(text, n) + "Z";
}

CDateTime& CDateTime::operator+=(const CDateTimeSpan& span) {
    // Overflow is caught before the range is tested, and m_us is assigned last, so a refused sum
    // leaves the instant unchanged.
    m_us = checkRange(checkedAdd(m_us, span.totalMicroseconds()));
    return *this;
}

CDateTime& CDateTime::operator-=(const CDateTimeSpan& span) {
    int64_t r;
    if (__builtin_sub_overflow(m_us, span.totalMicroseconds(), &r)) {
        invalid();
    }
    m_us = checkRange(r);
    return *this;
}

// --- DateAddW ---

namespace {

// Only interval is folded to lower case, so name must be given in lower case. The final test
// demands equal length, which keeps "yyyy" from matching "y".
bool intervalIs(const wchar_t* interval, const char* name) noexcept {
    for (; *name != '\0'; ++interval, ++name) {
        wchar_t c = *interval;
        if (c >= L'A' && c <= L'Z') {
            c = c - L'A' + L'a';
        }
        if (c != static_cast<wchar_t>(*name)) {
            return false;
        }
    }
    return *interval == L'\0';
}

CDateTime addMonths(const CDateTime& date, int64_t months) {
    // Years above 9999 are refused below, so bound the count before it can overflow.
    if (months > 12 * 10000 || months < -12 * 10000) {
        invalid();
    }
    // Months are counted from year 0, so carries need no special case. January 2024 minus one
    // month is 24288 - 1 = 24287, which splits into year 2023 and remainder 11, December.
    const int64_t index = static_cast<int64_t>(date.year()) * 12 + (date.month() - 1) + months;
    const int64_t year = floor_div(index, 12);
    const unsigned month = static_cast<unsigned>(floorMod(index, 12)) + 1;
    if (year < 1601 || year > 9999) {
        invalid();
    }
    unsigned day = date.day();
    const unsigned last = days_in_month(year, month);
    // A day the target month lacks becomes its last day: 31 January 2024 plus one month is 29
    // February. Going back one month then gives 29 January, not the 31st.
    if (day > last) {
        day = last;
    }
    return CDateTime(static_cast<unsigned>(year), month, day, date.hour(), date.minute(),
                     date.second(), date.millisecond(), date.microsecond());
}

}  // namespace

CDateTime DateAddW(const wchar_t* interval, long number, const CDateTime& date) {
    // A null or empty interval returns the date unchanged, while an unknown one throws.
    if (interval == nullptr || *interval == L'\0') {
        return date;
    }
    if (intervalIs(interval, "yyyy")) {
        return addMonths(date, checkedMul(number, 12));
    }
    if (intervalIs(interval, "q")) {
        return addMonths(date, checkedMul(number, 3));
    }
    if (intervalIs(interval, "m")) {
        return addMonths(date, number);
    }
    int64_t unit;
    // "w" moves by one day, just as "y" and "d" do; a week is "ww". Likewise "m" above means
    // months, and minutes are "n".
    if (intervalIs(interval, "y") || intervalIs(interval, "d") || intervalIs(interval, "w")) {
        unit = kUsPerDay;
    } else if (intervalIs(interval, "ww")) {
        unit = 7 * kUsPerDay;
    } else if (intervalIs(interval, "h")) {
        unit = 3600 * kUsPerSecond;
    } else if (intervalIs(interval, "n")) {
        unit = 60 * kUsPerSecond;
    } else if (intervalIs(interval, "s")) {
        unit = kUsPerSecond;
    } else {
        invalid();
    }
    return date + CDateTimeSpan::FromMicroseconds(checkedMul(number, unit));
}

}  // namespace Trovane
