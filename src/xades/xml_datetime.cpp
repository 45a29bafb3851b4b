/*
 * Turns a date value into UTC text with milliseconds and reads such text back, doing the calendar
 * arithmetic itself so that no time-zone setting of the machine takes part. Reading is one pass: a
 * position moves through the string as each piece is matched, the fields are checked, and the
 * local time less its offset becomes a count of seconds since 1970. That count is checked against
 * the allowed range and split into calendar fields again. The two public readers share this parser
 * and differ only in how they report failure.
 */
#include "xades/xml_datetime.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "atl/atlexcept.h"
#include "win32/winerror.h"

// Appends to text rather than replacing it, and leaves it untouched when formatting fails.
bool GetUTCTime(const Trovane::CDateTime& time, ATL::CStringA& text) {
    // The calendar fields of the UTC instant; no time-zone conversion anywhere.
    struct tm fields;
    memset(&fields, 0, sizeof fields);
    // struct tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
    fields.tm_year = static_cast<int>(time.year()) - 1900;
    fields.tm_mon = static_cast<int>(time.month()) - 1;
    fields.tm_mday = static_cast<int>(time.day());
    fields.tm_hour = static_cast<int>(time.hour());
    fields.tm_min = static_cast<int>(time.minute());
    fields.tm_sec = static_cast<int>(time.second());
    fields.tm_wday = static_cast<int>(time.dayOfWeek());
    char calendar[256];
    memset(calendar, 0, sizeof calendar);
    if (strftime(calendar, sizeof calendar, "%Y-%m-%dT%H:%M:%S", &fields) == 0) {
        return false;
    }
    char fraction[8];
    // The fraction is padded to three digits: 7 milliseconds give ".007Z".
    snprintf(fraction, sizeof fraction, ".%03uZ", time.millisecond() % 1000u);
    text += calendar;
    text += fraction;
    return true;
}

namespace {

// Reads exactly `count` digits at text[pos]; advances pos.
bool Digits(const std::string& text, size_t& pos, size_t count, int& value) {
    // On failure pos stays where it was, but value may already hold some of the digits.
    if (pos + count > text.size()) {
        return false;
    }
    value = 0;
    for (size_t i = 0; i < count; ++i) {
        char c = text[pos + i];
        if (!isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    pos += count;
    return true;
}

// A mismatch leaves pos alone, so an optional character can be probed for.
bool Expect(const std::string& text, size_t& pos, char c) {
    if (pos < text.size() && text[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

bool IsLeap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// month must already be within 1 to 12, since it indexes the table.
int DaysInMonth(int year, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
    // Years are counted from March, which puts the leap day last: 1970-01-01 becomes year 1969,
    // day 306, and the sum comes to 719468 - 719468 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// YYYY-MM-DDThh:mm:ss[.f+][Z|z|(+|-)hh:mm], "/" allowed for "-" in the date.
bool Parse(const char* input, Trovane::CDateTime& result) {
    if (input == nullptr) {
        return false;
    }
    std::string text(input);
    // Only the ten characters of the date are changed; a slash further on still fails the parse.
    for (size_t i = 0; i < text.size() && i < 10; ++i) {
        if (text[i] == '/') {
            text[i] = '-';
        }
    }
    size_t pos = 0;
    int year, month, day, hour, minute, second;
    if (!Digits(text, pos, 4, year) || !Expect(text, pos, '-') || !Digits(text, pos, 2, month) ||
        !Expect(text, pos, '-') || !Digits(text, pos, 2, day) || !Expect(text, pos, 'T') ||
        !Digits(text, pos, 2, hour) || !Expect(text, pos, ':') || !Digits(text, pos, 2, minute) ||
        !Expect(text, pos, ':') || !Digits(text, pos, 2, second)) {
        return false;
    }
    int microsecond = 0;
    if (Expect(text, pos, '.')) {
        // Up to six digits count, more are dropped without carrying ("." alone is zero); the value
        // keeps whole milliseconds.
        int used = 0;
        // ".5" becomes 500000 and ".1234567" becomes 123456, kept as 123 milliseconds.
        while (pos < text.size() && isdigit(static_cast<unsigned char>(text[pos]))) {
            if (used < 6) {
                microsecond = microsecond * 10 + (text[pos] - '0');
                ++used;
            }
            ++pos;
        }
        for (; used < 6; ++used) {
            microsecond *= 10;
        }
    }
    // Text without a zone is taken as UTC.
    int offsetMinutes = 0;
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        int oh, om;
        if (!Digits(text, pos, 2, oh) || !Expect(text, pos, ':') || !Digits(text, pos, 2, om) ||
            oh > 14 || om > 59) {
            return false;
        }
        // The sign covers hours and minutes alike: "-05:30" gives -330.
        offsetMinutes = sign * (oh * 60 + om);
    }
    if (pos != text.size()) {
        return false;
    }
    // The month is tested before DaysInMonth uses it. Hour 24 and second 60 are refused.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
        hour > 23 || minute > 59 || second > 59) {
        return false;
    }
    // Local time minus its offset is UTC.
    int64_t seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
                      second - static_cast<int64_t>(offsetMinutes) * 60;
    // The library's range: 1601-01-01 to 9999-12-31.
    const int64_t kFirst = DaysFromCivil(1601, 1, 1) * 86400;
    // The range applies after the offset, so 9999-12-31T23:59:59-01:00 is refused.
    const int64_t kLast = DaysFromCivil(10000, 1, 1) * 86400 - 1;
    if (seconds < kFirst || seconds > kLast) {
        return false;
    }
    try {
        // Rounds down for times before 1970: -1 second gives day -1 and rest 86399, which is
        // 23:59:59.
        int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
        int64_t rest = seconds - days * 86400;
        // Back to calendar fields of the UTC day.
        int64_t z = days + 719468;
        const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
        const int64_t doe = z - era * 146097;
        // Takes out the leap days before dividing by 365, undoing DaysFromCivil.
        const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
        const int64_t mp = (5 * doy + 2) / 153;
        const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
        const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
        // January and February belong to the next calendar year, as mp counts from March.
        const unsigned y = static_cast<unsigned>(yoe + era * 400 + (m <= 2));
        result = Trovane::CDateTime(y, m, d, static_cast<unsigned>(rest / 3600),
                                    static_cast<unsigned>(rest % 3600 / 60),
                                    static_cast<unsigned>(rest % 60),
                                    static_cast<unsigned>(microsecond / 1000), 0);
    } catch (const ATL::CAtlException&) {
        return false;
    }
    return true;
}

}  // namespace

// Parses into a local, so value keeps its old content on failure.
bool TryGetUTCTimeFromStr(const char* text, Trovane::CDateTime& value) {
    Trovane::CDateTime parsed;
    if (!Parse(text, parsed)) {
        return false;
    }
    value = parsed;
    return true;
}

// Throws E_INVALIDARG for null or unreadable text.
Trovane::CDateTime GetUTCTimeFromStr(const char* text) {
    Trovane::CDateTime value;
    if (!Parse(text, value)) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    return value;
}
