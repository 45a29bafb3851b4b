// UTC instants with microsecond resolution, spans between them, and calendar arithmetic.
#pragma once

#include <cstdint>
#include <string>

#include "win32/types.h"

namespace Trovane {

// A signed span of time counted in microseconds (64 bits: about 292 000 years either way).
// Arithmetic that would overflow raises ATL::CAtlException(E_INVALIDARG) instead of wrapping.
class CDateTimeSpan {
public:
    CDateTimeSpan() noexcept = default;
    // seconds * 1 000 000 + microseconds; either may be negative or exceed a second.
    CDateTimeSpan(int64_t seconds, int64_t microseconds);

    static CDateTimeSpan FromMicroseconds(int64_t microseconds) noexcept;
    static CDateTimeSpan OneMicrosecond() noexcept { return FromMicroseconds(1); }
    static CDateTimeSpan OneMillisecond() noexcept { return FromMicroseconds(1000); }
    static CDateTimeSpan OneSecond() noexcept { return FromMicroseconds(1000000); }
    static CDateTimeSpan OneMinute() noexcept { return FromMicroseconds(60 * INT64_C(1000000)); }
    static CDateTimeSpan OneHour() noexcept { return FromMicroseconds(3600 * INT64_C(1000000)); }
    static CDateTimeSpan OneDay() noexcept { return FromMicroseconds(86400 * INT64_C(1000000)); }

    // Whole units, truncated toward zero.
    int64_t totalMicroseconds() const noexcept { return m_us; }
    int64_t totalMilliseconds() const noexcept { return m_us / 1000; }
    int64_t totalSeconds() const noexcept { return m_us / 1000000; }

    CDateTimeSpan operator-() const;
    CDateTimeSpan& operator+=(const CDateTimeSpan& other);
    CDateTimeSpan& operator-=(const CDateTimeSpan& other);
    CDateTimeSpan& operator*=(int64_t factor);

    friend CDateTimeSpan operator+(CDateTimeSpan a, const CDateTimeSpan& b) { return a += b; }
    friend CDateTimeSpan operator-(CDateTimeSpan a, const CDateTimeSpan& b) { return a -= b; }
    friend CDateTimeSpan operator*(CDateTimeSpan a, int64_t factor) { return a *= factor; }
    friend CDateTimeSpan operator*(int64_t factor, CDateTimeSpan a) { return a *= factor; }

    friend bool operator==(const CDateTimeSpan& a, const CDateTimeSpan& b) noexcept {
        return a.m_us == b.m_us;
    }
    friend bool operator!=(const CDateTimeSpan& a, const CDateTimeSpan& b) noexcept {
        return a.m_us != b.m_us;
    }
    friend bool operator<(const CDateTimeSpan& a, const CDateTimeSpan& b) noexcept {
        return a.m_us < b.m_us;
    }
    friend bool operator>(const CDateTimeSpan& a, const CDateTimeSpan& b) noexcept {
        return a.m_us > b.m_us;
    }
    friend bool operator<=(const CDateTimeSpan& a, const CDateTimeSpan& b) noexcept {
        return a.m_us <= b.m_us;
    }
    friend bool operator>=(const CDateTimeSpan& a, const CDateTimeSpan& b) noexcept {
        return a.m_us >= b.m_us;
    }

private:
    int64_t m_us = 0;
};

// An instant in UTC, 1601-01-01 00:00:00 to 9999-12-31 23:59:59.999999, to the microsecond.
// Every constructor checks its input and raises ATL::CAtlException(E_INVALIDARG) for a field or
// text out of range; so does arithmetic that leaves the range.
class CDateTime {
public:
    // The zero time, 1970-01-01 00:00:00 UTC (the same as CDateTime(0, 0)).
    CDateTime() noexcept = default;
    // seconds since 1970-01-01 00:00:00 UTC and a microsecond part below 1 000 000.
    CDateTime(uint64_t seconds, uint32_t microseconds);
    // Calendar fields in UTC: month 1-12, day 1-31 as the month has it, hour 0-23, minute and
    // second 0-59 (no leap second), millisecond and microsecond 0-999.
    CDateTime(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
              unsigned second, unsigned millisecond = 0, unsigned microsecond = 0);
    // GeneralizedTime text: YYYYMMDDHHMM[SS[(.|,)digits]] then "Z" or an offset +HH[MM] / -HH[MM]
    // (the value is brought to UTC). Digits of the fraction beyond the sixth are dropped. Local
    // time without a zone, a fraction without seconds, and any other text are refused.
    explicit CDateTime(const char* generalizedTime);
    explicit CDateTime(const std::string& generalizedTime);
    // 100-nanosecond intervals since 1601-01-01 UTC; the part below a microsecond is dropped.
    explicit CDateTime(const FILETIME& fileTime);
    // Calendar fields in UTC; wDayOfWeek is ignored.
    explicit CDateTime(const SYSTEMTIME& systemTime);

    // The present time, UTC.
    static CDateTime Now();

    unsigned year() const noexcept;
    unsigned month() const noexcept;
    unsigned day() const noexcept;
    unsigned hour() const noexcept;
    unsigned minute() const noexcept;
    unsigned second() const noexcept;
    unsigned millisecond() const noexcept;
    // Microseconds within the millisecond, 0-999.
    unsigned microsecond() const noexcept;
    // 0 = Sunday ... 6 = Saturday.
    unsigned dayOfWeek() const noexcept;

    FILETIME getFileTime() const noexcept;
    SYSTEMTIME getSystemTime() const noexcept;
    // DER GeneralizedTime: "YYYYMMDDHHMMSSZ" for a whole second, else the fraction with its
    // trailing zeros removed, up to six digits: "20240131235959.12Z", "20240131235959.000001Z".
    std::string getGeneralizedTime() const;

    // Microseconds since 1970-01-01 00:00:00 UTC (negative before it).
    int64_t microsecondsSinceUnixEpoch() const noexcept { return m_us; }

    CDateTime& operator+=(const CDateTimeSpan& span);
    CDateTime& operator-=(const CDateTimeSpan& span);
    friend CDateTime operator+(CDateTime t, const CDateTimeSpan& span) { return t += span; }
    friend CDateTime operator-(CDateTime t, const CDateTimeSpan& span) { return t -= span; }
    // a - b: positive when a is later.
    friend CDateTimeSpan operator-(const CDateTime& a, const CDateTime& b) noexcept {
        return CDateTimeSpan::FromMicroseconds(a.m_us - b.m_us);
    }

    friend bool operator==(const CDateTime& a, const CDateTime& b) noexcept {
        return a.m_us == b.m_us;
    }
    friend bool operator!=(const CDateTime& a, const CDateTime& b) noexcept {
        return a.m_us != b.m_us;
    }
    friend bool operator<(const CDateTime& a, const CDateTime& b) noexcept {
        return a.m_us < b.m_us;
    }
    friend bool operator>(const CDateTime& a, const CDateTime& b) noexcept {
        return a.m_us > b.m_us;
    }
    friend bool operator<=(const CDateTime& a, const CDateTime& b) noexcept {
        return a.m_us <= b.m_us;
    }
    friend bool operator>=(const CDateTime& a, const CDateTime& b) noexcept {
        return a.m_us >= b.m_us;
    }

private:
    static CDateTime fromMicroseconds(int64_t us);

    int64_t m_us = 0;  // microseconds since 1970-01-01 00:00:00 UTC
};

// Calendar arithmetic in the manner of VBScript's DateAdd: adds number intervals to date.
// Intervals (ASCII letters in either case): "yyyy" years, "q" quarters, "m" months (the day is
// cut to the last day of a shorter month: 31 January + 1 month is 28 or 29 February), "y", "d"
// and "w" days, "ww" weeks, "h" hours, "n" minutes, "s" seconds. The time of day, milliseconds
// included, is kept.
// An empty interval (or a null pointer) shifts nothing: date is returned unchanged, whatever
// number is. Any other interval text, and a result outside the range of CDateTime, raise
// ATL::CAtlException(E_INVALIDARG).
CDateTime DateAddW(const wchar_t* interval, long number, const CDateTime& date);

}  // namespace Trovane
