// The xsd:dateTime text of the properties.
#include <cstdlib>
#include <ctime>

#include "atl/atlexcept.h"
#include "xades/xml/xml_datetime.h"
#include "xades_test_util.h"

namespace {

// GetUTCTime appends to its output, so the string starts empty here. EXPECT_TRUE is used because
// ASSERT_TRUE cannot stand in a function that returns a value; after a failure the caller compares
// whatever text there is.
std::string written(const Trovane::CDateTime& t) {
    ATL::CStringA text;
    EXPECT_TRUE(GetUTCTime(t, text));
    return text.GetString();
}

}  // namespace

TEST(XmlDateTime, WrittenAsUtcWithThreeFractionDigits) {
    // The 45 is milliseconds and must be padded to .045, not written as .45.
    EXPECT_EQ(written(Trovane::CDateTime(2024, 3, 5, 7, 8, 9, 45)), "2024-03-05T07:08:09.045Z");
    EXPECT_EQ(written(Trovane::CDateTime(1601, 1, 1, 0, 0, 0)), "1601-01-01T00:00:00.000Z");
    // The last 999 is microseconds and is cut off. Rounding it up would carry through to the year
    // 10000, which has five digits.
    EXPECT_EQ(written(Trovane::CDateTime(9999, 12, 31, 23, 59, 59, 999, 999)),
              "9999-12-31T23:59:59.999Z");
    // Text already in the string must survive, as the time is added at its end.
    ATL::CStringA text("prefix ");
    EXPECT_TRUE(GetUTCTime(Trovane::CDateTime(2024, 3, 5, 7, 8, 9), text));
    EXPECT_EQ(text, "prefix 2024-03-05T07:08:09.000Z");
}

TEST(XmlDateTime, ReadInTheCommonFormsAndBroughtToUtc) {
    // The expected values are in UTC, so a positive offset is subtracted: 00:30 on 1 March at
    // +03:00 is 21:30 the day before, which is 29 February in 2024 and 28 February in 2023.
    const struct {
        const char* text;
        Trovane::CDateTime expected;
    } cases[] = {
        {"2024-03-05T07:08:09Z", {2024, 3, 5, 7, 8, 9}},
        {"2024-03-05T07:08:09", {2024, 3, 5, 7, 8, 9}},
        {"2024-03-05T07:08:09z", {2024, 3, 5, 7, 8, 9}},
        {"2024/03/05T07:08:09Z", {2024, 3, 5, 7, 8, 9}},
        {"2024-03-05T07:08:09.5Z", {2024, 3, 5, 7, 8, 9, 500}},
        {"2024-03-05T07:08:09.123456789Z", {2024, 3, 5, 7, 8, 9, 123}},
        {"2024-03-05T07:08:09.Z", {2024, 3, 5, 7, 8, 9}},
        {"2024-03-05T07:08:09.250+01:00", {2024, 3, 5, 6, 8, 9, 250}},
        {"2024-03-05T23:30:00-01:00", {2024, 3, 6, 0, 30, 0}},
        {"2024-03-01T00:30:00+03:00", {2024, 2, 29, 21, 30, 0}},
        {"2023-03-01T00:30:00+03:00", {2023, 2, 28, 21, 30, 0}},
        {"2024-03-05T10:00:00+05:30", {2024, 3, 5, 4, 30, 0}},
        {"2024-12-31T23:59:59-14:00", {2025, 1, 1, 13, 59, 59}},
    };
    // The host's time zone plays no part.
    for (const char* zone : {"UTC0", "Europe/Moscow", "America/New_York"}) {
        // The 1 overwrites the zone of the previous pass, and tzset makes the C library take up
        // the new value.
        setenv("TZ", zone, 1);
        tzset();
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.text) + " in " + zone);
            EXPECT_EQ(GetUTCTimeFromStr(c.text), c.expected);
        }
    }
    // Without this, later tests in the process would run in the last zone of the loop.
    unsetenv("TZ");
    tzset();
}

TEST(XmlDateTime, WrittenTextReadsBackToTheMillisecond) {
    Trovane::CDateTime now = Trovane::CDateTime::Now();
    Trovane::CDateTime read = GetUTCTimeFromStr(written(now).c_str());
    // The text carries three fraction digits, so the microseconds of the current time are divided
    // away on both sides.
    EXPECT_EQ(read.microsecondsSinceUnixEpoch() / 1000, now.microsecondsSinceUnixEpoch() / 1000);
}

TEST(XmlDateTime, MalformedTextIsAnError) {
    const char* const refused[] = {
        "",
        "garbage",
        "2024-03-05",
        "2024-03-05T07:08",
        "2024-13-05T07:08:09Z",
        "2023-02-29T07:08:09Z",
        "2024-03-05T24:00:00Z",
        "2024-03-05T07:60:09Z",
        "2024-03-05T07:08:09+0100",
        "2024-03-05T07:08:09Zjunk",
        "2024-03-05 07:08:09Z",
        "1600-12-31T23:59:59Z",
        "10000-01-01T00:00:00Z",
        "2024-03-05T07:08:09+15:00",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        // A valid date serves as a marker: a refused text must leave the caller's value as it was,
        // with no partly read fields in it.
        Trovane::CDateTime value(2000, 1, 1, 0, 0, 0);
        EXPECT_FALSE(TryGetUTCTimeFromStr(text, value));
        EXPECT_EQ(value, Trovane::CDateTime(2000, 1, 1, 0, 0, 0));
        EXPECT_THROW(GetUTCTimeFromStr(text), ATL::CAtlException);
    }
    Trovane::CDateTime unused;
    EXPECT_FALSE(TryGetUTCTimeFromStr(nullptr, unused));
}
