/*
 * Checks the conversions between wide strings and UTF-8, which must not depend on the process
 * locale. Passing a null output asks for the length without the terminator; otherwise the limit
 * counts output elements and includes the terminator. Malformed input gives (size_t)-1.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>

#include "support/support.h"

namespace {

TEST(SafeConversion, RoundTripIndependentOfTheLocale) {
    std::setlocale(LC_ALL, "C");  // plain wcsrtombs would fail on non-ASCII here
    const wchar_t* wide = L"\x0416-\x20AC-\x1F600";
    const char* utf8 = "\xD0\x96-\xE2\x82\xAC-\xF0\x9F\x98\x80";
    // The characters take 2, 1, 3, 1 and 4 bytes, 11 in all, against 5 wide characters.
    EXPECT_EQ(safe_wcsrtombs(nullptr, wide, 0), 11u);
    char out[32];
    EXPECT_EQ(safe_wcsrtombs(out, wide, sizeof out), 11u);
    EXPECT_STREQ(out, utf8);
    EXPECT_EQ(safe_mbsrtowcs(nullptr, utf8, 0), 5u);
    wchar_t wout[8];
    EXPECT_EQ(safe_mbsrtowcs(wout, utf8, 8), 5u);
    EXPECT_EQ(std::wstring(wout), wide);
}

// The full text needs 1 + 2 + 3 bytes and a NUL, so 7 is the first limit that fits it. At 6 the
// last character is dropped whole, and the return value counts what was written, not what was
// needed.
TEST(SafeConversion, TruncatesOnCharacterBoundariesAndTerminates) {
    struct Case {
        size_t n;
        const char* expected;
    } cases[] = {
        {1, ""},
        {2, "a"},
        {3, "a"},
        {4, "a\xD0\x96"},
        {5, "a\xD0\x96"},
        {6, "a\xD0\x96"},
        {7, "a\xD0\x96\xE2\x82\xAC"},
    };
    for (const auto& c : cases) {
        char out[16];
        std::memset(out, '#', sizeof out);
        size_t n = safe_wcsrtombs(out, L"a\x0416\x20AC", c.n);
        EXPECT_STREQ(out, c.expected) << c.n;
        EXPECT_EQ(n, std::strlen(c.expected)) << c.n;
        EXPECT_EQ(out[c.n], '#') << c.n << ": wrote past n";
    }
    wchar_t wout[4] = {L'#', L'#', L'#', L'#'};
    EXPECT_EQ(safe_mbsrtowcs(wout, "\xD0\x96\xD0\xB6\xD0\xB7", 3), 2u);
    EXPECT_EQ(std::wstring(wout), L"\x0416\x0436");
    EXPECT_EQ(wout[3], L'#');
    // With a limit of 0 there is no room even for a terminator, so the buffer keeps its content.
    EXPECT_EQ(safe_mbsrtowcs(wout, "abc", 0), 0u);
    EXPECT_EQ(wout[0], L'\x0416');
}

TEST(SafeConversion, InvalidInputLeavesTheOutputAlone) {
    char out[8] = "keep";
    wchar_t bad[] = {L'a', (wchar_t)0xD800, 0};
    EXPECT_EQ(safe_wcsrtombs(out, bad, sizeof out), (size_t)-1);
    EXPECT_EQ(safe_wcsrtombs(nullptr, bad, 0), (size_t)-1);
    EXPECT_EQ(safe_wcsrtombs(out, nullptr, sizeof out), (size_t)-1);
    EXPECT_STREQ(out, "keep");
    wchar_t wout[4] = {L'k', 0};
    // An overlong NUL, an encoded surrogate, a cut-off sequence and a code point above U+10FFFF.
    // Two start with valid letters, yet nothing may be written.
    for (const char* s : {"a\xC0\x80", "\xED\xA0\x80", "ab\xE2\x82", "\xF4\x90\x80\x80"}) {
        EXPECT_EQ(safe_mbsrtowcs(wout, s, 4), (size_t)-1) << s;
        EXPECT_EQ(safe_mbsrtowcs(nullptr, s, 0), (size_t)-1) << s;
    }
    EXPECT_EQ(safe_mbsrtowcs(wout, nullptr, 4), (size_t)-1);
    EXPECT_EQ(wout[0], L'k');
}

}  // namespace
