/*
 * Checks how CSP_FormatMessageA and CSP_FormatMessageW turn error codes into text: which codes
 * have one, which language is chosen, how lengths and buffers are counted, how lines wrap and what
 * is refused. format_a fetches the narrow text that the tests compare with other widths, flags and
 * spellings of a code. The last test goes below these calls to the message tables themselves and
 * matches them with each other and with the codes defined in winerror.h. It finds that header
 * through TRV_TEST_DATA, so the variable must be set.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "win32/messages.h"
#include "win32/win32.h"

namespace {

// The string is built from the returned length, not from the NUL: a refusal gives an empty string
// without reading buf, and a NUL counted by mistake stays visible.
std::string format_a(DWORD flags, DWORD code, DWORD lang) {
    char buf[512];
    DWORD n = CSP_FormatMessageA(flags, nullptr, code, lang, buf, sizeof(buf), nullptr);
    return std::string(buf, n);
}

TEST(FormatMessage, KnownCodesInBothWidths) {
    struct Case {
        const char* name;
        DWORD code;
    } cases[] = {
        {"win32 code", ERROR_INVALID_PARAMETER},
        {"provider code", (DWORD)NTE_BAD_SIGNATURE},
        {"asn.1 code", (DWORD)CRYPT_E_ASN1_EOD},
        {"container name code", 0x8010001C},
        {"wrapped win32 code without a row", 0x800700EA},
    };
    for (const auto& c : cases) {
        std::string a =
            format_a(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, c.code, 0);
        // Stops the test on a text too short for the substr below, which would throw if its start
        // wrapped past the end.
        ASSERT_GT(a.size(), 2u) << c.name;
        EXPECT_EQ(a.substr(a.size() - 2), "\r\n") << c.name;
        EXPECT_EQ(a.find('\0'), std::string::npos) << c.name;

        wchar_t w[512];
        // The wide call leaves out FORMAT_MESSAGE_FROM_SYSTEM and names English, where the narrow
        // one set the flag and passed language 0. Equal results show that the flag is optional and
        // that 0 means English.
        DWORD n = CSP_FormatMessageW(FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, c.code,
                                     MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), w, 512, nullptr);
        ASSERT_EQ(n, a.size()) << c.name;
        EXPECT_EQ(w[n], L'\0') << c.name;
        // Widening byte by byte is correct only for ASCII, which the English texts of these rows
        // must therefore be.
        EXPECT_EQ(std::wstring(w, n), std::wstring(a.begin(), a.end())) << c.name;
    }
    // The low 16 bits of 0x800700EA are 0xEA, or 234, which is ERROR_MORE_DATA, so both spellings
    // must find the same text.
    EXPECT_EQ(format_a(0, 0x800700EA, 0), format_a(0, ERROR_MORE_DATA, 0));
}

TEST(FormatMessage, RussianForRussianEnglishForEveryOtherLanguage) {
    std::string english = format_a(0, (DWORD)NTE_BAD_KEYSET, 0);
    for (DWORD lang : {0x0409u, 0x0809u, 0x0407u, 0x0400u}) {
        EXPECT_EQ(format_a(0, (DWORD)NTE_BAD_KEYSET, lang), english) << lang;
    }
    const std::string russian = "Контейнер ключей не существует.\r\n";
    // The primary language is the low ten bits: 0x0419 and 0x0819 both give 0x19, Russian, and
    // differ only in the sublanguage.
    for (DWORD lang : {0x0419u, 0x0819u}) {
        EXPECT_EQ(format_a(0, (DWORD)NTE_BAD_KEYSET, lang), russian) << lang;
    }
    // The wide form decodes the same text; a wrapped Win32 code gets the plain code's text.
    wchar_t w[256];
    DWORD n = CSP_FormatMessageW(0, nullptr, 0x80070490u, 0x0419, w, 256, nullptr);
    EXPECT_EQ(std::wstring(w, n), L"Элемент не найден.\r\n");
}

TEST(FormatMessage, UnknownCodesHaveNoText) {
    // The library's own message table covers these two only when the platform has nothing.
    for (DWORD code : {0x80880230u, 0xC00D1328u, 0xC2100100u, 0x12345u, 0x80070000u}) {
        // The text shows that a refused call leaves the buffer alone. Among the codes, 0x80070000
        // wraps Win32 code 0 and must not find a text through unwrapping.
        char buf[64] = "unchanged";
        CSP_SetLastError(0);
        EXPECT_EQ(
            CSP_FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0, buf, 64, nullptr), 0u)
            << std::hex << code;
        EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_MR_MID_NOT_FOUND);
        EXPECT_STREQ(buf, "unchanged");
    }
}

TEST(FormatMessage, BufferMustHoldTheTextAndItsNul) {
    std::string text = format_a(0, ERROR_ACCESS_DENIED, 0);
    // The length leaves out the NUL, so a buffer of len is one place short and len + 1 is the
    // smallest that works; the return value is len again.
    DWORD len = (DWORD)text.size();
    char buf[128];
    std::memset(buf, '#', sizeof buf);
    CSP_SetLastError(0);
    EXPECT_EQ(CSP_FormatMessageA(0, nullptr, ERROR_ACCESS_DENIED, 0, buf, len, nullptr), 0u);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(buf[0], '#');
    EXPECT_EQ(CSP_FormatMessageA(0, nullptr, ERROR_ACCESS_DENIED, 0, buf, len + 1, nullptr), len);
    EXPECT_EQ(std::string(buf), text);

    wchar_t wbuf[4];
    // The size of the wide buffer is counted in characters, not bytes.
    EXPECT_EQ(CSP_FormatMessageW(0, nullptr, ERROR_ACCESS_DENIED, 0, wbuf, 4, nullptr), 0u);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
}

TEST(FormatMessage, AllocateBufferHandsOutALocalBlock) {
    const DWORD flags =
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    char* text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer,
    // hence the cast, and the size may be 0. The block then belongs to the caller, who releases it
    // with LocalFree.
    DWORD n = CSP_FormatMessageA(flags, nullptr, (DWORD)E_INVALIDARG, 0, (LPSTR)&text, 0, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(n, std::strlen(text));
    EXPECT_EQ(std::string(text), format_a(0, (DWORD)E_INVALIDARG, 0));
    EXPECT_EQ(LocalFree(text), nullptr);

    wchar_t* wtext = nullptr;
    n = CSP_FormatMessageW(flags, nullptr, (DWORD)E_INVALIDARG, 0, (LPWSTR)&wtext, 0, nullptr);
    ASSERT_NE(wtext, nullptr);
    EXPECT_EQ(n, std::wcslen(wtext));
    EXPECT_EQ(LocalFree(wtext), nullptr);

    // The pointer still holds the address of the freed block. Clearing it lets the check below
    // prove that a failed call hands out nothing to free.
    text = nullptr;
    EXPECT_EQ(CSP_FormatMessageA(flags, nullptr, 0x80880230u, 0, (LPSTR)&text, 0, nullptr), 0u);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_MR_MID_NOT_FOUND);
}

TEST(FormatMessage, WidthMaskRemovesAndWrapsLineBreaks) {
    std::string full = format_a(0, (DWORD)CERT_E_VALIDITYPERIODNESTING, 0);
    std::string flat =
        format_a(FORMAT_MESSAGE_MAX_WIDTH_MASK, (DWORD)CERT_E_VALIDITYPERIODNESTING, 0);
    // The final line break becomes one space: "text.\r\n" turns into "text. ".
    EXPECT_EQ(flat, full.substr(0, full.size() - 2) + " ");
    // Wrapped lines are split at spaces; the last keeps the flattened final break (a space).
    std::string wrapped = format_a(20, (DWORD)CERT_E_VALIDITYPERIODNESTING, 0);
    // Undoes the wrapping: each break took the place of a space, so putting the spaces back must
    // give the flattened text again. This works while no word is longer than the width, as a split
    // word would gain a space here.
    std::string joined;
    size_t start = 0;
    for (size_t end; (end = wrapped.find("\r\n", start)) != std::string::npos; start = end + 2) {
        std::string line = wrapped.substr(start, end - start);
        EXPECT_LE(line.size(), 20u) << line;
        joined += line + " ";
    }
    // The last piece may hold 20 characters and the space left by the final break.
    EXPECT_LE(wrapped.size() - start, 21u);
    joined += wrapped.substr(start);
    EXPECT_EQ(joined, flat);
}

// Widths count characters: a Russian text wraps like an English one and never inside a character.
TEST(FormatMessage, WidthMaskWrapsRussianTextByCharacters) {
    const DWORD code = (DWORD)CERT_E_CHAINING;
    wchar_t w[512];
    DWORD n =
        CSP_FormatMessageW(FORMAT_MESSAGE_MAX_WIDTH_MASK, nullptr, code, 0x0419, w, 512, nullptr);
    ASSERT_GT(n, 0u);
    // A copy, because w is overwritten by the wrapped texts below.
    const std::wstring flat(w, n);
    for (DWORD width : {20u, 7u}) {
        // The width travels in the flags argument itself. At 7 characters some words no longer fit
        // on a line and have to be split.
        n = CSP_FormatMessageW(width, nullptr, code, 0x0419, w, 512, nullptr);
        ASSERT_GT(n, 0u) << width;
        std::wstring wrapped(w, n);
        std::wstring joined;
        size_t start = 0;
        for (size_t end; (end = wrapped.find(L"\r\n", start)) != std::wstring::npos;
             start = end + 2) {
            std::wstring line = wrapped.substr(start, end - start);
            EXPECT_LE(line.size(), width) << width;
            // An empty line would mean a break that consumed none of the text.
            EXPECT_GT(line.size(), 0u) << width;
            // joined.size() is now the position in flat where the break fell. For "abc def" cut
            // after "abc", flat[3] is the space to restore; for "abcdef" cut there, flat[3] is 'd'
            // and nothing was dropped.
            joined += line;
            // A break at a space takes the space's place; a forced break splits a word.
            if (flat[joined.size()] == L' ') {
                joined += L" ";
            }
        }
        joined += wrapped.substr(start);
        EXPECT_EQ(joined, flat) << width;
    }
}

TEST(FormatMessage, BadArguments) {
    char buf[64];
    // The null buffer is refused here because the flags do not ask for an allocated one.
    struct Case {
        const char* name;
        DWORD flags;
        LPSTR buffer;
    } cases[] = {
        {"from string", FORMAT_MESSAGE_FROM_STRING, buf},
        {"unknown flag", 0x80000000u, buf},
        {"null buffer", 0, nullptr},
    };
    for (const auto& c : cases) {
        CSP_SetLastError(0);
        EXPECT_EQ(
            CSP_FormatMessageA(c.flags, nullptr, ERROR_ACCESS_DENIED, 0, c.buffer, 64, nullptr), 0u)
            << c.name;
        EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_PARAMETER) << c.name;
    }
}

// Every code the shared header names has exactly one text in the table.
TEST(FormatMessage, EveryCodeOfTheHeaderHasOneText) {
    size_t count = 0;
    const trv::SystemMessage* table = trv::system_messages(&count);
    std::set<DWORD> seen;
    for (size_t i = 0; i < count; ++i) {
        // insert reports false for a code already seen, so a second row for the same code fails
        // here.
        EXPECT_TRUE(seen.insert(table[i].code).second) << std::hex << table[i].code;
        std::string text = table[i].text;
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << std::hex << table[i].code;
    }
    // These two must stay out of the table, or the platform text would take the place of the
    // library's own; UnknownCodesHaveNoText checks the same through the call.
    EXPECT_EQ(seen.count(0x80880230u), 0u);
    EXPECT_EQ(seen.count(0xC00D1328u), 0u);

    // The Russian table holds the same codes, each with a text of its own in Cyrillic.
    size_t russianCount = 0;
    const trv::SystemMessage* russian = trv::system_messages_russian(&russianCount);
    std::set<DWORD> translated;
    for (size_t i = 0; i < russianCount; ++i) {
        const DWORD code = russian[i].code;
        EXPECT_TRUE(translated.insert(code).second) << std::hex << code;
        EXPECT_EQ(seen.count(code), 1u) << std::hex << code << " has no English row";
        std::string text = russian[i].text;
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << std::hex << code;
        // 0xD0 is the UTF-8 lead byte of the Russian capitals and of the small letters up to
        // U+043F, so a text left in English does not contain it.
        EXPECT_NE(text.find("\xD0"), std::string::npos) << std::hex << code << ": " << text;
        EXPECT_NE(text, std::string(trv::system_message(code))) << std::hex << code;
    }
    // The loop above showed that each Russian code has an English row. This is the other
    // direction, so a row added to one table needs its partner in the other.
    for (DWORD code : seen) {
        EXPECT_EQ(translated.count(code), 1u) << std::hex << code << " has no Russian row";
    }

    const char* data = std::getenv("TRV_TEST_DATA");
    ASSERT_NE(data, nullptr);
    std::ifstream in(std::string(data) + "/../platform/include/win32/winerror.h");
    ASSERT_TRUE(in.good());
    std::stringstream ss;
    ss << in.rdbuf();
    std::string header = ss.str();
    // Matches both forms of definition, "#define NAME 234L" and "#define NAME
    // ((HRESULT)0x80090006L)". Group 1 is the name and group 2 the number without its suffix.
    std::regex def(R"(#define (\w+) (?:\(\(HRESULT\))?(0x[0-9A-Fa-f]+|\d+)L)");
    size_t checked = 0;
    for (std::sregex_iterator it(header.begin(), header.end(), def), end; it != end; ++it) {
        // Base 0 lets stoul tell hexadecimal from decimal by the 0x prefix.
        DWORD code = (DWORD)std::stoul((*it)[2].str(), nullptr, 0);
        EXPECT_NE(trv::system_message(code), nullptr) << (*it)[1].str();
        ++checked;
    }
    // Guards against an empty check: if the header changed its layout and the pattern matched
    // little or nothing, the loop would pass without testing the codes.
    EXPECT_GT(checked, 150u);
}

}  // namespace
