/*
 * Checks the conversions between FILETIME, a count of 100-nanosecond ticks since the start of
 * 1601, and the calendar fields of SYSTEMTIME, along with comparison and the system clock. ft_of
 * and value_of let the tests write a FILETIME as one 64-bit number. The number 116444736000000000
 * is the tick count of 1970-01-01 and serves as the base wherever Unix time is turned into ticks.
 * Refused conversions must also leave their output alone.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>

#include "win32/win32.h"

namespace {

// The cast keeps the low 32 bits: 0x1FFFFFFFF becomes a low half of 0xFFFFFFFF and a high half of
// 1.
FILETIME ft_of(uint64_t v) {
    return FILETIME{(DWORD)v, (DWORD)(v >> 32)};
}
// The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
uint64_t value_of(const FILETIME& ft) {
    return ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
}

// The weekday comes third, ahead of the day, and 0 is Sunday: {1970, 1, 4, 1, ...} is Thursday, 1
// January.
struct RoundTrip {
    const char* name;
    uint64_t filetime;
    SYSTEMTIME st;  // wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds
};

// Ticks count 10000000 to the second: 863999990000 is 86399.999 seconds, the last millisecond of
// the first day. The largest row takes 5807 off the highest signed 64-bit value, which leaves a
// whole number of milliseconds.
const RoundTrip kRoundTrips[] = {
    {"epoch 1601", 0, {1601, 1, 1, 1, 0, 0, 0, 0}},
    {"last ms of 1601-01-01", 863999990000ull, {1601, 1, 1, 1, 23, 59, 59, 999}},
    {"unix epoch", 116444736000000000ull, {1970, 1, 4, 1, 0, 0, 0, 0}},
    {"leap day 2000", 125962560000000000ull, {2000, 2, 2, 29, 0, 0, 0, 0}},
    {"leap day 2024 afternoon", 133536871296780000ull, {2024, 2, 4, 29, 13, 32, 9, 678}},
    {"1900-03-01 after a non-leap February", 94405824000000000ull, {1900, 3, 4, 1, 0, 0, 0, 0}},
    {"end of 1999", 125911583999990000ull, {1999, 12, 5, 31, 23, 59, 59, 999}},
    {"2038-01-19 03:14:08", 137919572480000000ull, {2038, 1, 2, 19, 3, 14, 8, 0}},
    {"largest value", 0x7FFFFFFFFFFFFFFFull - 5807, {30828, 9, 4, 14, 2, 48, 5, 477}},
};

TEST(FileTime, RoundTripsThroughSystemTime) {
    for (const auto& c : kRoundTrips) {
        SYSTEMTIME st{};
        FILETIME ft = ft_of(c.filetime);
        ASSERT_TRUE(CSP_FileTimeToSystemTime(&ft, &st)) << c.name;
        EXPECT_EQ(st.wYear, c.st.wYear) << c.name;
        EXPECT_EQ(st.wMonth, c.st.wMonth) << c.name;
        EXPECT_EQ(st.wDay, c.st.wDay) << c.name;
        EXPECT_EQ(st.wDayOfWeek, c.st.wDayOfWeek) << c.name;
        EXPECT_EQ(st.wHour, c.st.wHour) << c.name;
        EXPECT_EQ(st.wMinute, c.st.wMinute) << c.name;
        EXPECT_EQ(st.wSecond, c.st.wSecond) << c.name;
        EXPECT_EQ(st.wMilliseconds, c.st.wMilliseconds) << c.name;

        SYSTEMTIME in = c.st;
        // No row falls on a Saturday, so 6 is the wrong weekday for each of them and must not
        // change the result.
        in.wDayOfWeek = 6;  // ignored on input
        FILETIME back{};
        ASSERT_TRUE(CSP_SystemTimeToFileTime(&in, &back)) << c.name;
        // SYSTEMTIME stops at milliseconds, 10000 ticks each, so any remainder below that could
        // not come back.
        EXPECT_EQ(value_of(back), c.filetime - c.filetime % 10000) << c.name;
    }
}

TEST(FileTime, SubMillisecondTicksAreTruncated) {
    // 9999 ticks are 0.9999 ms, which rounding would turn into 1.
    FILETIME ft = ft_of(116444736000000000ull + 9999);
    SYSTEMTIME st{};
    ASSERT_TRUE(CSP_FileTimeToSystemTime(&ft, &st));
    EXPECT_EQ(st.wMilliseconds, 0);
}

TEST(FileTime, AgreesWithTheCLibraryOverManyDays) {
    // Every 7th day from 1970 to 2100 against timegm's proleptic calendar.
    for (int64_t day = 0; day < 47482; day += 7) {
        // 3723 seconds move the sample to 01:02:03, away from midnight. Day 47481, the upper end
        // of the range, is 2099-12-31.
        time_t t = (time_t)(day * 86400 + 3723);
        struct tm tm {};
        gmtime_r(&t, &tm);
        FILETIME ft = ft_of(116444736000000000ull + (uint64_t)t * 10000000ull);
        SYSTEMTIME st{};
        ASSERT_TRUE(CSP_FileTimeToSystemTime(&ft, &st));
        // tm_year counts from 1900 and tm_mon from 0, hence the two offsets.
        ASSERT_EQ(st.wYear, tm.tm_year + 1900) << day;
        ASSERT_EQ(st.wMonth, tm.tm_mon + 1) << day;
        ASSERT_EQ(st.wDay, tm.tm_mday) << day;
        ASSERT_EQ(st.wDayOfWeek, tm.tm_wday) << day;
    }
}

TEST(FileTime, RefusesInvalidSystemTimes) {
    // Each row breaks one rule. The year 1900 is no leap year, being a century not divisible by
    // 400, while 2000 is accepted above. The row after the last FILETIME is one millisecond past
    // the largest round trip.
    struct Case {
        const char* name;
        SYSTEMTIME st;
    } cases[] = {
        {"year 1600", {1600, 12, 0, 31, 0, 0, 0, 0}},
        {"month 0", {2020, 0, 0, 1, 0, 0, 0, 0}},
        {"month 13", {2020, 13, 0, 1, 0, 0, 0, 0}},
        {"day 0", {2020, 1, 0, 0, 0, 0, 0, 0}},
        {"April 31", {2021, 4, 0, 31, 0, 0, 0, 0}},
        {"February 29 of 2023", {2023, 2, 0, 29, 0, 0, 0, 0}},
        {"February 29 of 1900", {1900, 2, 0, 29, 0, 0, 0, 0}},
        {"February 30 of 2024", {2024, 2, 0, 30, 0, 0, 0, 0}},
        {"hour 24", {2020, 1, 0, 1, 24, 0, 0, 0}},
        {"minute 60", {2020, 1, 0, 1, 0, 60, 0, 0}},
        {"second 60", {2020, 1, 0, 1, 0, 0, 60, 0}},
        {"ms 1000", {2020, 1, 0, 1, 0, 0, 0, 1000}},
        {"after the last FILETIME", {30828, 9, 0, 14, 2, 48, 5, 478}},
        {"year 65535", {65535, 1, 0, 1, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        // A recognisable value, so that any write by a refused conversion shows.
        FILETIME ft = ft_of(0x1234);
        CSP_SetLastError(0);
        EXPECT_FALSE(CSP_SystemTimeToFileTime(&c.st, &ft)) << c.name;
        EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_PARAMETER) << c.name;
        EXPECT_EQ(value_of(ft), 0x1234u) << c.name << ": output changed";
    }
    SYSTEMTIME ok{2024, 2, 0, 29, 0, 0, 0, 0};
    FILETIME ft;
    EXPECT_FALSE(CSP_SystemTimeToFileTime(nullptr, &ft));
    EXPECT_FALSE(CSP_SystemTimeToFileTime(&ok, nullptr));
}

TEST(FileTime, RefusesFileTimesWithTheHighBitSet) {
    SYSTEMTIME st{1, 2, 3, 4, 5, 6, 7, 8};
    // The lowest and the highest value with the top bit set. Year 1 must survive in st, and no
    // conversion could produce it, since results start at 1601.
    for (uint64_t v : {0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull}) {
        FILETIME ft = ft_of(v);
        CSP_SetLastError(0);
        EXPECT_FALSE(CSP_FileTimeToSystemTime(&ft, &st));
        EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        EXPECT_EQ(st.wYear, 1);
    }
    FILETIME ft = ft_of(0);
    EXPECT_FALSE(CSP_FileTimeToSystemTime(nullptr, &st));
    EXPECT_FALSE(CSP_FileTimeToSystemTime(&ft, nullptr));
}

// Signed comparison would put 0x8000000000000000 below 0x7FFFFFFFFFFFFFFF. Comparison accepts such
// values although the conversion to SYSTEMTIME refuses them.
TEST(FileTime, CompareIsUnsigned64Bit) {
    struct Case {
        uint64_t a, b;
        LONG expected;
    } cases[] = {
        {0, 0, 0},
        {1, 2, -1},
        {2, 1, 1},
        {0x00000001FFFFFFFFull, 0x0000000200000000ull, -1},  // low half alone would say otherwise
        {0x8000000000000000ull, 0x7FFFFFFFFFFFFFFFull, 1},
    };
    for (const auto& c : cases) {
        FILETIME a = ft_of(c.a), b = ft_of(c.b);
        EXPECT_EQ(CSP_CompareFileTime(&a, &b), c.expected) << c.a << " vs " << c.b;
    }
    FILETIME a = ft_of(1);
    CSP_SetLastError(0);
    // A null argument returns 0, the same as equal times, so the last error is what tells the two
    // apart.
    EXPECT_EQ(CSP_CompareFileTime(&a, nullptr), 0);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST(FileTime, SystemClockIsInTheRightEra) {
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    uint64_t unix_ticks = (uint64_t)time(nullptr) * 10000000ull + 116444736000000000ull;
    // The values are unsigned, so the check below takes the smaller from the larger; a plain
    // difference would wrap to a huge number when the clock reads slightly behind.
    uint64_t v = value_of(ft);
    // Same clock: within a day of time() whatever the scheduling.
    EXPECT_LT(v > unix_ticks ? v - unix_ticks : unix_ticks - v, 864000000000ull);
}

}  // namespace
