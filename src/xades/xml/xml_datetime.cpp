/*
 * Turns a date-time value into UTC text and such text back into a value. Writing goes through
 * strftime for the calendar part and adds the milliseconds by hand. Reading moves one position
 * through the text from left to right, each helper advancing it only on success, and then leaves
 * the calendar check to the date-time value itself. The two public readers share that parser and
 * differ in how they report a refusal: one returns false, the other raises.
 */
#include "xades/xml/xml_datetime.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "atl/atlexcept.h"
#include "win32/winerror.h"

bool GetUTCTime(const Trovane::CDateTime& time, ATL::CStringA& text) {
    // The calendar fields of the UTC instant; no time-zone conversion anywhere.
    struct tm fields;
    // Gives the fields not set below, such as tm_yday and tm_isdst, a definite value.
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
    // The remainder keeps the number within three digits, so the text is five characters and a
    // terminator: 45 gives .045Z.
    snprintf(fraction, sizeof fraction, ".%03uZ", time.millisecond() % 1000u);
    text += calendar;
    text += fraction;
    return true;
}

namespace {

// Reads exactly `count` digits at text[pos]; advances pos.
bool Digits(const std::string& text, size_t& pos, size_t count, int& value) {
    // Checked before any character is read. On failure pos stays where it was, while value may
    // already hold some of the digits.
    if (pos + count > text.size()) {
        return false;
    }
    value = 0;
    for (size_t i = 0; i < count; ++i) {
        char c = text[pos + i];
        // The cast matters because isdigit is undefined for a negative char, which a byte above
        // 127 can be.
        if (!isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    pos += count;
    return true;
}

bool Expect(const std::string& text, size_t& pos, char c) {
    if (pos < text.size() && text[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

// YYYY-MM-DDThh:mm:ss[.f+][Z|z|(+|-)hh:mm], "/" allowed for "-" in the date.
bool Parse(const char* input, Trovane::CDateTime& result) {
    if (input == nullptr) {
        return false;
    }
    std::string text(input);
    // Only the ten characters of the date are changed, so a slash further on still fails the
    // parse.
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
        while (pos < text.size() && isdigit(static_cast<unsigned char>(text[pos]))) {
            if (used < 6) {
                microsecond = microsecond * 10 + (text[pos] - '0');
                ++used;
            }
            ++pos;
        }
        // Pads the fraction to microseconds: .5 reads as 5 and becomes 500000, that is 500
        // milliseconds.
        for (; used < 6; ++used) {
            microsecond *= 10;
        }
    }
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
        // The offset is what local time is ahead of UTC, so it is subtracted below: 07:00+02:00
        // gives 120 minutes and 05:00 UTC.
        offsetMinutes = sign * (oh * 60 + om);
    }
    // Anything left over refuses the text, even a trailing space.
    if (pos != text.size()) {
        return false;
    }
    // The calendar fields are checked by the date-time value itself (month lengths, leap
    // years, the range 1601 to 9999), and the offset is taken off in UTC.
    try {
        Trovane::CDateTime local(static_cast<unsigned>(year), static_cast<unsigned>(month),
                                 static_cast<unsigned>(day), static_cast<unsigned>(hour),
                                 static_cast<unsigned>(minute), static_cast<unsigned>(second),
                                 static_cast<unsigned>(microsecond / 1000), 0);
        result = local - Trovane::CDateTimeSpan::OneMinute() * offsetMinutes;
    } catch (const ATL::CAtlException&) {
        return false;
    }
    return true;
}

}  // namespace

bool TryGetUTCTimeFromStr(const char* text, Trovane::CDateTime& value) {
    // Parsed into a local value first, so the caller's value changes only on success.
    Trovane::CDateTime parsed;
    if (!Parse(text, parsed)) {
        return false;
    }
    value = parsed;
    return true;
}

Trovane::CDateTime GetUTCTimeFromStr(const char* text) {
    Trovane::CDateTime value;
    if (!Parse(text, value)) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    return value;
}
