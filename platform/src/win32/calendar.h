// The proleptic Gregorian calendar shared by the FILETIME functions and the utility library's
// date-times: day counts from 1970-01-01 and back, in 400-year cycles of 146097 days.
#pragma once

#include <cstdint>

#include "base/private.h"

namespace trv {
namespace calendar {

constexpr bool is_leap(int64_t y) noexcept {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m is 1-12.
constexpr unsigned days_in_month(int64_t y, unsigned m) noexcept {
    constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Division that rounds toward minus infinity, for days before 1970.
constexpr int64_t floor_div(int64_t a, int64_t b) noexcept {
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01 of a valid date. Years are counted from March, so that the leap day ends
// the year.
constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) noexcept {
    y -= m <= 2 ? 1 : 0;
    const int64_t era = floor_div(y, 400);
    const int64_t yoe = y - era * 400;                          // 0..399
    const int64_t mp = m > 2 ? m - 3 : m + 9;                   // March = 0
    const int64_t doy = (153 * mp + 2) / 5 + d - 1;             // 0..365
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;  // 0..146096
    return era * 146097 + doe - 719468;
}

struct Civil {
    int64_t year;
    unsigned month;
    unsigned day;
};

// The date of a day counted from 1970-01-01.
constexpr Civil civil_from_days(int64_t z) noexcept {
    z += 719468;
    const int64_t era = floor_div(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// 1601-01-01, where FILETIME starts.
constexpr int64_t kFileTimeEpochDays = days_from_civil(1601, 1, 1);
static_assert(kFileTimeEpochDays == -134774, "1601-01-01 is 134774 days before 1970-01-01");

}  // namespace calendar
}  // namespace trv
