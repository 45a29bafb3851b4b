/*
 * Checks the conversions, parsing, arithmetic and range limits of Trovane::CDateTime,
 * CDateTimeSpan and DateAddW. The table tests build a value from each row of literals and compare
 * it through the small helpers below, with SCOPED_TRACE naming the row that failed. Refusals are
 * checked by running the expression inside hresultOf and comparing the code with E_INVALIDARG. The
 * cases fix a range from 1601-01-01 to the last microsecond of 9999, in UTC, with the microsecond
 * as the smallest step kept. The tests share no state, so their order does not matter.
 */
#include "util/datetime.h"

#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <functional>
#include <string>

#include "atl/atlexcept.h"
#include "hresult_of.h"

using Trovane::CDateTime;
using Trovane::CDateTimeSpan;
using Trovane::DateAddW;

namespace {

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t ticks(const FILETIME& ft) {
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// The inverse of ticks(): the first cast keeps the low 32 bits and the shift brings down the high
// ones.
FILETIME fileTime(uint64_t t) {
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(t);
    ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
    return ft;
}

struct Fields {
    unsigned y, mo, d, h, mi, s, ms, us;
};

// EXPECT rather than ASSERT, so one wrong value shows all its differing fields. Milliseconds and
// microseconds are separate parts of 0 to 999 each: 123456 microseconds read as ms 123 and us 456.
void expectFields(const CDateTime& t, const Fields& f) {
    EXPECT_EQ(t.year(), f.y);
    EXPECT_EQ(t.month(), f.mo);
    EXPECT_EQ(t.day(), f.d);
    EXPECT_EQ(t.hour(), f.h);
    EXPECT_EQ(t.minute(), f.mi);
    EXPECT_EQ(t.second(), f.s);
    EXPECT_EQ(t.millisecond(), f.ms);
    EXPECT_EQ(t.microsecond(), f.us);
}

// Passes the fields on unchecked, so that the bad rows of FieldValidation reach the constructor as
// written.
CDateTime at(const Fields& f) {
    return CDateTime(f.y, f.mo, f.d, f.h, f.mi, f.s, f.ms, f.us);
}

}  // namespace

// FILETIME values computed independently (Python's datetime against 1601-01-01).
TEST(DateTime, FileTimeTable) {
    struct Case {
        Fields fields;
        // Counts of 100 ns since 1601-01-01, so one microsecond is 10 ticks, as the second row
        // shows.
        uint64_t ticks;
        unsigned dayOfWeek;  // 0 = Sunday
        const char* generalized;
    } cases[] = {
        {{1601, 1, 1, 0, 0, 0, 0, 0}, 0, 1, "16010101000000Z"},
        {{1601, 1, 1, 0, 0, 0, 0, 1}, 10, 1, "16010101000000.000001Z"},
        {{1970, 1, 1, 0, 0, 0, 0, 0}, 116444736000000000ULL, 4, "19700101000000Z"},
        {{1999, 12, 31, 23, 59, 59, 999, 999}, 125911583999999990ULL, 5, "19991231235959.999999Z"},
        {{2000, 2, 29, 12, 0, 0, 0, 0}, 125962992000000000ULL, 2, "20000229120000Z"},
        {{2024, 1, 31, 23, 59, 59, 123, 0}, 133512191991230000ULL, 3, "20240131235959.123Z"},
        {{2100, 2, 28, 23, 59, 59, 0, 0}, 157520159990000000ULL, 0, "21000228235959Z"},
        {{9999, 12, 31, 23, 59, 59, 999, 999}, 2650467743999999990ULL, 5, "99991231235959.999999Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.generalized);
        const CDateTime t = at(c.fields);
        EXPECT_EQ(ticks(t.getFileTime()), c.ticks);
        EXPECT_EQ(t.dayOfWeek(), c.dayOfWeek);
        EXPECT_EQ(t.getGeneralizedTime(), c.generalized);

        // The way back: the same instant built from ticks and from text must equal the one built
        // from fields.
        const CDateTime fromFt(fileTime(c.ticks));
        EXPECT_EQ(fromFt, t);
        expectFields(fromFt, c.fields);
        EXPECT_EQ(CDateTime(c.generalized), t);

        const SYSTEMTIME st = t.getSystemTime();
        EXPECT_EQ(st.wYear, c.fields.y);
        EXPECT_EQ(st.wDayOfWeek, c.dayOfWeek);
        EXPECT_EQ(st.wMilliseconds, c.fields.ms);
        // SYSTEMTIME stops at milliseconds, so a row with microseconds, such as .999999, could not
        // come back equal.
        if (c.fields.us == 0) {
            EXPECT_EQ(CDateTime(st), t);
        }
    }
}

TEST(DateTime, FileTimeBelowAMicrosecondIsDropped) {
    // 1970-01-01 00:00:00 plus 9, then 19 hundred-nanosecond ticks.
    const uint64_t epoch = 116444736000000000ULL;
    // Ticks are divided by 10 and the rest is dropped: 9 gives 0 microseconds, 19 gives 1.
    EXPECT_EQ(CDateTime(fileTime(epoch + 9)), CDateTime(0, 0));
    EXPECT_EQ(CDateTime(fileTime(epoch + 19)), CDateTime(0, 1));
    // 0.9999999 s is 999 ms and 999 µs, never rounded up into the next second.
    const CDateTime t(fileTime(epoch + 9999999));
    EXPECT_EQ(t.second(), 0u);
    EXPECT_EQ(t.millisecond(), 999u);
    EXPECT_EQ(t.microsecond(), 999u);
    // Beyond 9999-12-31 is refused.
    EXPECT_EQ(hresultOf([] { CDateTime(fileTime(2650467744000000000ULL)); }), E_INVALIDARG);
    // The largest tick count must be refused as well, not read as a negative or wrapped number.
    EXPECT_EQ(hresultOf([] { CDateTime(fileTime(~0ULL)); }), E_INVALIDARG);
}

TEST(DateTime, ZeroAndCountConstructor) {
    const CDateTime zero(0, 0);
    EXPECT_EQ(zero, CDateTime());
    expectFields(zero, {1970, 1, 1, 0, 0, 0, 0, 0});
    // Seconds since 1970 and a microsecond part.
    expectFields(CDateTime(1706745599, 123456), {2024, 1, 31, 23, 59, 59, 123, 456});
    // The second argument has to stay below one full second; an excess is not carried into the
    // seconds.
    EXPECT_EQ(hresultOf([] { CDateTime(0, 1000000); }), E_INVALIDARG);
    EXPECT_EQ(hresultOf([] { CDateTime(253402300800ULL, 0); }), E_INVALIDARG);  // year 10000
    // Multiplied by 1000000 this count no longer fits 64 bits, so the range has to be checked
    // before scaling, or a wrapped product could pass for a valid date.
    EXPECT_EQ(hresultOf([] { CDateTime(~0ULL, 0); }), E_INVALIDARG);
}

TEST(DateTime, FieldValidation) {
    // Each row breaks one rule and keeps the other fields valid, so a refusal points at that rule.
    // 1900 is divisible by 100 but not by 400 and has no 29 February, whereas 2000, tested below,
    // has one.
    const Fields bad[] = {
        {1600, 12, 31, 23, 59, 59, 0, 0}, {10000, 1, 1, 0, 0, 0, 0, 0},
        {2024, 0, 1, 0, 0, 0, 0, 0},      {2024, 13, 1, 0, 0, 0, 0, 0},
        {2024, 1, 0, 0, 0, 0, 0, 0},      {2024, 1, 32, 0, 0, 0, 0, 0},
        {2023, 2, 29, 0, 0, 0, 0, 0},     {1900, 2, 29, 0, 0, 0, 0, 0},
        {2024, 4, 31, 0, 0, 0, 0, 0},     {2024, 1, 1, 24, 0, 0, 0, 0},
        {2024, 1, 1, 0, 60, 0, 0, 0},     {2024, 1, 1, 0, 0, 60, 0, 0},
        {2024, 1, 1, 0, 0, 0, 1000, 0},   {2024, 1, 1, 0, 0, 0, 0, 1000},
    };
    for (const auto& f : bad) {
        EXPECT_EQ(hresultOf([&] { at(f); }), E_INVALIDARG)
            << f.y << "-" << f.mo << "-" << f.d << " " << f.h << ":" << f.mi << ":" << f.s << "."
            << f.ms << "." << f.us;
    }
    // Leap days that exist.
    EXPECT_EQ(at({2000, 2, 29, 0, 0, 0, 0, 0}).day(), 29u);
    EXPECT_EQ(at({2024, 2, 29, 0, 0, 0, 0, 0}).day(), 29u);

    // SYSTEMTIME puts the day of week before the day, so the 0 is the weekday and 30 is the day:
    // 30 February.
    SYSTEMTIME st = {2024, 2, 0, 30, 0, 0, 0, 0};
    // The braces matter: CDateTime(st); as a statement would declare a new variable named st and
    // convert nothing.
    EXPECT_EQ(hresultOf([&] { CDateTime{st}; }), E_INVALIDARG);
    st = {2024, 2, 0, 29, 0, 0, 0, 1000};
    EXPECT_EQ(hresultOf([&] { CDateTime{st}; }), E_INVALIDARG);
    // 29 February 2024 was a Thursday, which would be 4, yet the 6 is accepted.
    st = {2024, 2, 6, 29, 10, 11, 12, 13};  // day of week is not checked
    expectFields(CDateTime(st), {2024, 2, 29, 10, 11, 12, 13, 0});
}

TEST(DateTime, GeneralizedTimeText) {
    // The zone offset is subtracted to reach UTC: 00:30 at +0100 is 23:30 of the day before, here
    // the leap day, and 23:00 at -02 is 01:00 on the next day, here in the next year.
    struct Case {
        const char* text;
        Fields utc;
    } cases[] = {
        {"20240131235959Z", {2024, 1, 31, 23, 59, 59, 0, 0}},
        {"20240131235959.123Z", {2024, 1, 31, 23, 59, 59, 123, 0}},
        {"20240131235959.1Z", {2024, 1, 31, 23, 59, 59, 100, 0}},
        {"20240131235959,5Z", {2024, 1, 31, 23, 59, 59, 500, 0}},
        {"20240131235959.1234567Z", {2024, 1, 31, 23, 59, 59, 123, 456}},  // 7th digit dropped
        {"20240131235959.9999999Z", {2024, 1, 31, 23, 59, 59, 999, 999}},  // and never carried
        {"202401312359Z", {2024, 1, 31, 23, 59, 0, 0, 0}},
        {"20240229000000Z", {2024, 2, 29, 0, 0, 0, 0, 0}},
        {"20240301003000+0100", {2024, 2, 29, 23, 30, 0, 0, 0}},
        {"20231231230000-02", {2024, 1, 1, 1, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The const char* and std::string constructors must agree on every row.
        expectFields(CDateTime(c.text), c.utc);
        expectFields(CDateTime(std::string(c.text)), c.utc);
    }
    // What is written reads back to the same instant.
    const CDateTime t(2049, 12, 31, 23, 59, 59, 900, 0);
    // Trailing zeros of the fraction are not written: 900 ms become .9, not .900.
    EXPECT_EQ(t.getGeneralizedTime(), "20491231235959.9Z");
    EXPECT_EQ(CDateTime(t.getGeneralizedTime()), t);
    // A whole second has no fraction, so that dropping the century leaves a UTCTime.
    EXPECT_EQ(CDateTime(2049, 12, 31, 23, 59, 59).getGeneralizedTime().substr(2), "491231235959Z");
}

TEST(DateTime, MalformedGeneralizedTimeIsRefused) {
    // Held as std::string so that the last entry can carry a zero byte: its 16 characters are the
    // valid 15-character text and the zero. Passed as a C string it would end at the zero and be
    // accepted.
    const std::string bad[] = {
        "",
        "2024",
        "20240131235959",        // local time, no zone
        "20240131235959z",       // lower-case zone
        "20240131235959.Z",      // empty fraction
        "202401312359.5Z",       // fraction without seconds
        "20240131235960Z",       // leap second
        "20240230000000Z",       // no such day
        "20241301000000Z",       // no such month
        "20240131240000Z",       // hour 24
        "2024013123595Z",        // odd digit count
        "20240131235959Z ",      // trailing text
        " 20240131235959Z",      // leading blank
        "20240131235959+2400",   // offset hours
        "20240131235959+0160",   // offset minutes
        "20240131235959+1",      // short offset
        "2024-01-31T23:59:59Z",  // xsd form
        "16010101000000+0100",   // before 1601 in UTC
        "99991231235959-0100",   // after 9999 in UTC
        "16000101000000Z",
        std::string("20240131235959Z\0", 16),
    };
    for (const auto& text : bad) {
        // Braces again, since CDateTime(text); would declare a variable called text.
        EXPECT_EQ(hresultOf([&] { CDateTime{text}; }), E_INVALIDARG) << "[" << text << "]";
    }
    EXPECT_EQ(hresultOf([] { CDateTime(static_cast<const char*>(nullptr)); }), E_INVALIDARG);

    // A failed parse assigned over an existing value leaves it as it was.
    CDateTime kept(2024, 1, 1, 0, 0, 0);
    // The constructor fails before the assignment starts, so kept is never touched.
    EXPECT_EQ(hresultOf([&] { kept = CDateTime("garbage"); }), E_INVALIDARG);
    EXPECT_EQ(kept, CDateTime(2024, 1, 1, 0, 0, 0));
}

TEST(DateTime, ComparisonAndArithmetic) {
    const CDateTime a(2024, 1, 31, 23, 59, 59, 999, 0);
    const CDateTime b = a + CDateTimeSpan::OneMillisecond();
    expectFields(b, {2024, 2, 1, 0, 0, 0, 0, 0});  // end of day, end of month
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(b > a);
    EXPECT_TRUE(a <= a);
    EXPECT_TRUE(a >= a);
    EXPECT_TRUE(a != b);
    EXPECT_FALSE(a == b);
    EXPECT_EQ(b - a, CDateTimeSpan::OneMillisecond());
    // Spans are signed: the earlier instant minus the later one gives the negative span.
    EXPECT_EQ(a - b, -CDateTimeSpan::OneMillisecond());
    EXPECT_EQ(b - CDateTimeSpan::OneMillisecond(), a);

    CDateTime c = a;
    c += CDateTimeSpan::OneMinute();
    c -= CDateTimeSpan::OneSecond();
    // One minute less one second is 59 s, and 23:59:59.999 plus 59 s is 00:00:58.999 on the next
    // day.
    expectFields(c, {2024, 2, 1, 0, 0, 58, 999, 0});

    // Rounding to whole seconds as the ASN.1 writer does it: add a second, rebuild without ms.
    CDateTime r = a + CDateTimeSpan::OneSecond();
    // Adding the second gave 00:00:00.999 on 1 February; the rebuild drops the 999 ms. Adding
    // first lets the library do the carry into the new day and month, which raising the second
    // field by hand would not.
    r = CDateTime(r.year(), r.month(), r.day(), r.hour(), r.minute(), r.second(), 0, 0);
    EXPECT_EQ(r.getGeneralizedTime(), "20240201000000Z");

    // Before 1970 the fields still count forward within the second.
    const CDateTime old(1969, 12, 31, 23, 59, 59, 250, 7);
    // Counted from 1970 this instant is -749993 microseconds, and a plain remainder would turn
    // that into negative parts. Adding 749993 must land exactly on the epoch.
    expectFields(old, {1969, 12, 31, 23, 59, 59, 250, 7});
    expectFields(old + CDateTimeSpan(0, 749993), {1970, 1, 1, 0, 0, 0, 0, 0});

    // Leaving the range is refused and leaves the value alone.
    CDateTime last(9999, 12, 31, 23, 59, 59, 999, 999);
    // The new value has to be checked before it is stored, because the next line expects last to
    // be unchanged.
    EXPECT_EQ(hresultOf([&] { last += CDateTimeSpan::OneMicrosecond(); }), E_INVALIDARG);
    EXPECT_EQ(last, CDateTime(9999, 12, 31, 23, 59, 59, 999, 999));
    CDateTime first(1601, 1, 1, 0, 0, 0);
    EXPECT_EQ(hresultOf([&] { first -= CDateTimeSpan::OneMicrosecond(); }), E_INVALIDARG);
    EXPECT_EQ(hresultOf([&] { first + CDateTimeSpan::FromMicroseconds(INT64_MIN); }), E_INVALIDARG);
    // INT64_MIN has no positive counterpart in 64 bits, so subtraction cannot simply add the
    // negated span; it must still end in a refusal.
    EXPECT_EQ(hresultOf([&] { first - CDateTimeSpan::FromMicroseconds(INT64_MIN); }), E_INVALIDARG);
}

TEST(DateTime, NowIsUtc) {
    const time_t before = time(nullptr);
    const CDateTime now = CDateTime::Now();
    // Both read the same UTC clock; allow for a clock that is not monotonic between reads.
    const CDateTimeSpan gap = now - CDateTime(static_cast<uint64_t>(before), 0);
    // Takes the absolute gap, as the clock may have been set back between the two reads.
    EXPECT_LT(gap < CDateTimeSpan() ? -gap : gap, CDateTimeSpan::OneMinute());
    EXPECT_GE(now.year(), 2024u);
}

TEST(DateTimeSpan, NoThirtyTwoBitOverflow) {
    // A time-stamp accuracy of five hours, in microseconds, is far beyond 32 bits.
    const int64_t stampAccuracyMs = 5 * 3600 * 1000;
    const CDateTimeSpan span(0, stampAccuracyMs * 1000);
    EXPECT_EQ(span.totalSeconds(), 5 * 3600);
    EXPECT_EQ(span.totalMilliseconds(), stampAccuracyMs);
    EXPECT_EQ(span, CDateTimeSpan::OneHour() * 5);
    // The factor may stand on either side of the span.
    EXPECT_EQ(span, 5 * CDateTimeSpan::OneHour());

    // The callers' 32-bit counts: the largest unsigned value stays positive.
    const unsigned int big = 4294967295u;
    // Passing through a signed 32-bit integer would turn this count into -1.
    EXPECT_EQ(CDateTimeSpan(0u, big).totalMicroseconds(), 4294967295LL);
    EXPECT_EQ(CDateTimeSpan(big, 0u).totalSeconds(), 4294967295LL);

    const CDateTime t0(2024, 6, 1, 12, 0, 0);
    EXPECT_EQ(t0 + span, CDateTime(2024, 6, 1, 17, 0, 0));
    EXPECT_EQ(t0 - span, CDateTime(2024, 6, 1, 7, 0, 0));
    // The difference of two far-apart instants is exact.
    const CDateTimeSpan all = CDateTime(9999, 12, 31, 0, 0, 0) - CDateTime(1601, 1, 1, 0, 0, 0);
    // The first number is the start of year 10000 in ticks and the second is one day, which
    // together give 9999-12-31 00:00. Dividing by 10000000 ticks per second leaves 265046688000 s.
    EXPECT_EQ(all.totalSeconds(), (2650467744000000000LL - 864000000000LL) / 10000000);
}

TEST(DateTimeSpan, UnitsAndArithmetic) {
    EXPECT_EQ(CDateTimeSpan::OneMicrosecond().totalMicroseconds(), 1);
    EXPECT_EQ(CDateTimeSpan::OneMillisecond().totalMicroseconds(), 1000);
    EXPECT_EQ(CDateTimeSpan::OneSecond().totalMicroseconds(), 1000000);
    EXPECT_EQ(CDateTimeSpan::OneMinute().totalSeconds(), 60);
    EXPECT_EQ(CDateTimeSpan::OneHour().totalSeconds(), 3600);
    EXPECT_EQ(CDateTimeSpan::OneDay().totalSeconds(), 86400);
    EXPECT_EQ(CDateTimeSpan(1, 500000).totalMilliseconds(), 1500);
    EXPECT_EQ(CDateTimeSpan(-1, 0), -CDateTimeSpan::OneSecond());
    // -1500 microseconds are -1.5 ms; rounding down would give -2.
    EXPECT_EQ(CDateTimeSpan(0, -1500).totalMilliseconds(), -1);  // toward zero
    EXPECT_EQ(CDateTimeSpan::OneSecond() + CDateTimeSpan::OneMillisecond(), CDateTimeSpan(1, 1000));
    EXPECT_EQ(CDateTimeSpan::OneSecond() - CDateTimeSpan::OneMinute(), CDateTimeSpan(-59, 0));
    EXPECT_TRUE(CDateTimeSpan::OneSecond() < CDateTimeSpan::OneMinute());
    EXPECT_TRUE(CDateTimeSpan::OneMinute() >= CDateTimeSpan(60, 0));
    EXPECT_TRUE(CDateTimeSpan::OneMinute() != CDateTimeSpan(60, 1));

    // Overflow is refused, never wrapped.
    const CDateTimeSpan huge = CDateTimeSpan::FromMicroseconds(INT64_MAX);
    // INT64_MAX / 1000000 is 9223372036854 whole seconds, the most that fit as microseconds; one
    // more overflows.
    EXPECT_EQ(hresultOf([] { CDateTimeSpan(INT64_MAX / 1000000 + 1, 0); }), E_INVALIDARG);
    EXPECT_EQ(hresultOf([&] { huge + CDateTimeSpan::OneMicrosecond(); }), E_INVALIDARG);
    // -huge itself is valid, being INT64_MIN + 1; only the further second goes past the limit.
    EXPECT_EQ(hresultOf([&] { -huge - CDateTimeSpan::OneSecond(); }), E_INVALIDARG);
    EXPECT_EQ(hresultOf([&] { huge * 2; }), E_INVALIDARG);
    EXPECT_EQ(hresultOf([] { -CDateTimeSpan::FromMicroseconds(INT64_MIN); }), E_INVALIDARG);
}

TEST(DateAdd, Intervals) {
    // Day 31 is missing from five months, so month shifts have to cut it. The odd milliseconds and
    // microseconds show that a shift leaves the finer parts alone.
    const CDateTime base(2024, 1, 31, 10, 20, 30, 456, 789);
    // Months, quarters and years keep the day where the target month has it and otherwise take
    // that month's last day. The shift is made in one go from the original day: q 1 gives 30
    // April, whereas three single months would get stuck on 29 after February. The rows for y, w
    // and d all move by days, ww by seven days and n by minutes.
    struct Case {
        const wchar_t* interval;
        long number;
        Fields expected;
    } cases[] = {
        {L"", 7, {2024, 1, 31, 10, 20, 30, 456, 789}},  // empty: no shift
        {L"", -7, {2024, 1, 31, 10, 20, 30, 456, 789}},
        {nullptr, 7, {2024, 1, 31, 10, 20, 30, 456, 789}},
        {L"m", 1, {2024, 2, 29, 10, 20, 30, 456, 789}},  // cut to the leap day
        {L"M", 13, {2025, 2, 28, 10, 20, 30, 456, 789}},
        {L"m", -2, {2023, 11, 30, 10, 20, 30, 456, 789}},
        {L"m", 0, {2024, 1, 31, 10, 20, 30, 456, 789}},
        {L"q", 1, {2024, 4, 30, 10, 20, 30, 456, 789}},
        {L"yyyy", -1, {2023, 1, 31, 10, 20, 30, 456, 789}},
        {L"YYYY", 100, {2124, 1, 31, 10, 20, 30, 456, 789}},
        {L"d", 1, {2024, 2, 1, 10, 20, 30, 456, 789}},
        {L"d", -7, {2024, 1, 24, 10, 20, 30, 456, 789}},
        {L"y", 30, {2024, 3, 1, 10, 20, 30, 456, 789}},
        {L"w", 1, {2024, 2, 1, 10, 20, 30, 456, 789}},
        {L"ww", -1, {2024, 1, 24, 10, 20, 30, 456, 789}},
        {L"h", 14, {2024, 2, 1, 0, 20, 30, 456, 789}},
        {L"n", -21, {2024, 1, 31, 9, 59, 30, 456, 789}},
        {L"s", 3600 * 24 * 366, {2025, 1, 31, 10, 20, 30, 456, 789}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << (c.interval ? c.interval : L"(null)") << " " << c.number);
        expectFields(DateAddW(c.interval, c.number, base), c.expected);
    }
    // Leap day plus a year is the last day of February.
    expectFields(DateAddW(L"yyyy", 1, CDateTime(2024, 2, 29, 0, 0, 0)),
                 {2025, 2, 28, 0, 0, 0, 0, 0});
}

TEST(DateAdd, RefusesUnknownIntervalsAndOutOfRange) {
    const CDateTime base(2024, 1, 31, 0, 0, 0);
    // The interval has to match as a whole: blanks are not trimmed, and neither a doubled letter
    // nor a longer word counts as its first letter. The last entry is a non-ASCII letter that must
    // not be taken for y.
    const wchar_t* unknown[] = {L"x", L"mm", L"yy", L" d", L"d ", L"day", L"\u00fd"};
    for (const wchar_t* interval : unknown) {
        EXPECT_EQ(hresultOf([&] { DateAddW(interval, 1, base); }), E_INVALIDARG) << interval;
    }
    // 2024 + 8000 is year 10024, past the end, and 2024 - 500 is 1524, before 1601.
    EXPECT_EQ(hresultOf([&] { DateAddW(L"yyyy", 8000, base); }), E_INVALIDARG);
    EXPECT_EQ(hresultOf([&] { DateAddW(L"yyyy", -500, base); }), E_INVALIDARG);
    // With extreme counts the sum of months, or a week count times seven, can overflow; it must be
    // refused and not wrap to a date inside the range.
    EXPECT_EQ(hresultOf([&] { DateAddW(L"m", LONG_MAX, base); }), E_INVALIDARG);
    EXPECT_EQ(hresultOf([&] { DateAddW(L"yyyy", LONG_MIN, base); }), E_INVALIDARG);
    EXPECT_EQ(hresultOf([&] { DateAddW(L"ww", LONG_MAX, base); }), E_INVALIDARG);
    // The refusal relies on a 64-bit long: a 32-bit minimum would go back only about 68 years, to
    // 1956, which is in range.
    EXPECT_EQ(hresultOf([&] { DateAddW(L"s", LONG_MIN, base); }), E_INVALIDARG);
    // The empty interval stays harmless even with extreme counts.
    EXPECT_EQ(DateAddW(L"", LONG_MIN, base), base);
}
