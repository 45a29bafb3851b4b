/*
 * Holds MultiByteToWideChar and WideCharToMultiByte to strict UTF-8, with CP_ACP expected to give
 * the same results as CP_UTF8 and one wchar_t holding a whole code point. Decoding runs from a
 * table in which a row goes through a size query first and a real conversion after it. Refusals
 * are judged by the zero return and the last error, and in several tests also by a filler left in
 * the output buffer. The remaining tests cover explicit and NUL-terminated lengths, short buffers
 * and bad arguments.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "win32/win32.h"

namespace {

// The strings are std::string and std::wstring because a row may hold a NUL in the middle; such a
// row passes its length, as a bare literal would end at the NUL.
struct DecodeCase {
    const char* name;
    std::string bytes;
    std::wstring wide;  // expected text; empty with ok == false
    bool ok;
};

// Rows sit on both sides of the limits. F4 8F BF BF gives 0x100000 + 0xF000 + 0xFC0 + 0x3F =
// U+10FFFF, and the refused F4 90 80 80 would be 0x110000. ED 9F BF is U+D7FF, and the refused ED
// A0 80 would be U+D800, the first surrogate.
const DecodeCase kDecodeCases[] = {
    {"ascii", "abc", L"abc", true},
    {"two bytes", "\xD0\x96", L"\x0416", true},
    {"three bytes", "\xE2\x82\xAC", L"\x20AC", true},
    {"four bytes", "\xF0\x9F\x98\x80", L"\x1F600", true},
    {"last scalar", "\xF4\x8F\xBF\xBF", L"\x10FFFF", true},
    {"before surrogates", "\xED\x9F\xBF", L"\xD7FF", true},
    {"after surrogates", "\xEE\x80\x80", L"\xE000", true},
    {"embedded nul", std::string("a\0b", 3), std::wstring(L"a\0b", 3), true},
    {"overlong nul", "\xC0\x80", L"", false},
    {"overlong slash", "\xC1\xAF", L"", false},
    {"overlong three", "\xE0\x80\xAF", L"", false},
    {"overlong four", "\xF0\x8F\xBF\xBF", L"", false},
    {"surrogate", "\xED\xA0\x80", L"", false},
    {"beyond U+10FFFF", "\xF4\x90\x80\x80", L"", false},
    {"lead F5", "\xF5\x80\x80\x80", L"", false},
    {"lone continuation", "\x80", L"", false},
    {"truncated two", "a\xD0", L"", false},
    {"truncated four", "\xF0\x9F\x98", L"", false},
    {"bad continuation", "\xE2\x28\xA1", L"", false},
    {"byte FF", "\xFF", L"", false},
};

TEST(MultiByteToWideChar, TableOfValidAndInvalidUtf8) {
    for (UINT cp : {(UINT)CP_ACP, (UINT)CP_UTF8}) {
        for (const auto& c : kDecodeCases) {
            int n = (int)c.bytes.size();
            // Cleared for each row, so that an error left by the row before cannot satisfy the
            // check below.
            CSP_SetLastError(0);
            int needed = MultiByteToWideChar(cp, 0, c.bytes.data(), n, nullptr, 0);
            // Eight places are more than the longest expected text, which has three characters.
            // The filler shows whether a refused conversion wrote anything.
            std::vector<wchar_t> out(8, L'#');
            int written = MultiByteToWideChar(cp, 0, c.bytes.data(), n, out.data(), 8);
            if (c.ok) {
                EXPECT_EQ(needed, (int)c.wide.size()) << c.name;
                // This has to stop the test: the next line reads written characters from out, and
                // a wrong count could run outside it.
                ASSERT_EQ(written, (int)c.wide.size()) << c.name;
                EXPECT_EQ(std::wstring(out.data(), written), c.wide) << c.name;
            } else {
                EXPECT_EQ(needed, 0) << c.name;
                EXPECT_EQ(written, 0) << c.name;
                EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_NO_UNICODE_TRANSLATION) << c.name;
                // The row "a\xD0" matters most here: its first byte is valid, so a converter that
                // stores characters before it has checked the whole input would leave an 'a' in
                // out[0].
                EXPECT_EQ(out[0], L'#') << c.name << ": output changed";
            }
        }
    }
}

TEST(MultiByteToWideChar, NeverReadsPastAnExplicitLength) {
    // The sequence would be complete if the length were ignored.
    const char text[] = "\xE2\x82\xAC";
    wchar_t out[4];
    // E2 announces a sequence of three bytes and the length admits two, so the input counts as
    // truncated although the third byte lies right behind it in memory.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, 2, out, 4), 0);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_NO_UNICODE_TRANSLATION);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, 3, out, 4), 1);
}

TEST(MultiByteToWideChar, NulTerminatedCountsTheNul) {
    wchar_t out[8] = {};
    // With -1 the source runs to its NUL, which is converted and counted too: D0 96 is one
    // character, z the second, the NUL the third.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "\xD0\x96z", -1, nullptr, 0), 3);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "\xD0\x96z", -1, out, 8), 3);
    EXPECT_EQ(std::wstring(out), L"\x0416z");
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "", -1, out, 8), 1);
    EXPECT_EQ(out[0], L'\0');
}

TEST(MultiByteToWideChar, TooSmallWritesNothing) {
    wchar_t out[4] = {L'#', L'#', L'#', L'#'};
    // The length -1 brings in the NUL, so "abcd" needs five places and four are offered. The
    // refusal must come before the first character is stored.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abcd", -1, out, 4), 0);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(out[0], L'#');
    // With an explicit length there is no NUL to add: four characters fill the four places
    // exactly, and out is left unterminated.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abcd", 4, out, 4), 4);
}

TEST(MultiByteToWideChar, BadArguments) {
    wchar_t out[4];
    // Each row spoils one argument and keeps the others acceptable, so the expected error can be
    // put down to that argument. A null output is legal just as a size query, with a size of 0.
    struct Case {
        const char* name;
        UINT cp;
        DWORD flags;
        const char* src;
        int cb;
        wchar_t* dst;
        int cch;
        DWORD error;
    } cases[] = {
        {"null source", CP_UTF8, 0, nullptr, 3, out, 4, ERROR_INVALID_PARAMETER},
        {"zero length", CP_UTF8, 0, "a", 0, out, 4, ERROR_INVALID_PARAMETER},
        {"length -2", CP_UTF8, 0, "a", -2, out, 4, ERROR_INVALID_PARAMETER},
        {"negative output", CP_UTF8, 0, "a", 1, out, -1, ERROR_INVALID_PARAMETER},
        {"null output with size", CP_UTF8, 0, "a", 1, nullptr, 4, ERROR_INVALID_PARAMETER},
        {"code page 1251", 1251, 0, "a", 1, out, 4, ERROR_INVALID_PARAMETER},
        {"code page 65000", 65000, 0, "a", 1, out, 4, ERROR_INVALID_PARAMETER},
        {"unknown flag", CP_UTF8, 0x1, "a", 1, out, 4, ERROR_INVALID_FLAGS},
    };
    for (const auto& c : cases) {
        CSP_SetLastError(0);
        EXPECT_EQ(MultiByteToWideChar(c.cp, c.flags, c.src, c.cb, c.dst, c.cch), 0) << c.name;
        EXPECT_EQ(CSP_GetLastError(), c.error) << c.name;
    }
    // The flag is accepted, but strictness does not depend on it: the decode table passes flags of
    // 0 and still expects malformed input to be refused.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a", 1, out, 4), 1);
}

TEST(WideCharToMultiByte, ConvertsAndQueriesSize) {
    struct Case {
        const char* name;
        std::wstring wide;
        std::string bytes;
    } cases[] = {
        {"ascii", L"abc", "abc"},
        {"cyrillic", L"\x0416\x0436", "\xD0\x96\xD0\xB6"},
        {"euro", L"\x20AC", "\xE2\x82\xAC"},
        {"astral", L"\x1F600", "\xF0\x9F\x98\x80"},
        {"embedded nul", std::wstring(L"a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        int n = (int)c.wide.size();
        // The size is asked under CP_ACP and the conversion below runs under CP_UTF8, so a row
        // passes only if both code pages agree on the length.
        EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, c.wide.data(), n, nullptr, 0, nullptr, nullptr),
                  (int)c.bytes.size())
            << c.name;
        char out[16];
        // Starts as TRUE so that the check below proves the call stored FALSE.
        BOOL used = TRUE;
        int w = WideCharToMultiByte(CP_UTF8, 0, c.wide.data(), n, out, 16, nullptr, &used);
        ASSERT_EQ(w, (int)c.bytes.size()) << c.name;
        EXPECT_EQ(std::string(out, w), c.bytes) << c.name;
        EXPECT_FALSE(used) << c.name;
    }
    char out[8];
    // Two bytes for the letter and one for the NUL. The string comparison that follows depends on
    // that NUL being written.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, L"\x0416", -1, out, 8, nullptr, nullptr), 3);
    EXPECT_STREQ(out, "\xD0\x96");
}

TEST(WideCharToMultiByte, RefusesWhatIsNotText) {
    // Shared by the calls below and not refilled between them, so the one comparison with
    // "#######" covers the table rows and the short-buffer call together.
    char out[8] = "#######";
    // These rows need a wchar_t of 32 bits; in 16 bits 0x110000 would be cut to 0 and turn into a
    // valid character.
    struct Case {
        const char* name;
        std::wstring wide;
    } cases[] = {
        {"high surrogate", std::wstring(1, (wchar_t)0xD800)},
        {"low surrogate", std::wstring(1, (wchar_t)0xDFFF)},
        {"beyond U+10FFFF", std::wstring(1, (wchar_t)0x110000)},
        {"negative", std::wstring(1, (wchar_t)-1)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, c.wide.data(), 1, out, 8, nullptr, nullptr), 0)
            << c.name;
        EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_NO_UNICODE_TRANSLATION) << c.name;
    }
    // The euro sign takes three bytes and two are offered; a sequence must not be cut in the
    // middle.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"\x20AC", 1, out, 2, nullptr, nullptr), 0);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_STREQ(out, "#######");
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, nullptr, 1, out, 8, nullptr, nullptr), 0);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WideCharToMultiByte(866, 0, L"a", 1, out, 8, nullptr, nullptr), 0);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    // An unknown flag has an error of its own, apart from the ERROR_INVALID_PARAMETER of a null
    // source or an unsupported code page.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0x400, L"a", 1, out, 8, nullptr, nullptr), 0);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_FLAGS);
}

}  // namespace
