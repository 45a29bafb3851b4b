/*
 * Checks conversion between UTF-8 and wide text, both through the ATL conversion classes and
 * through the string classes that convert on construction, assignment, appending and comparison.
 * One table of matching texts drives the round trips in both directions. Failures are seen as
 * exceptions, which a helper turns into result codes so that tests can compare them. The wide side
 * is expected to hold one code point per unit.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "atl/atlconv.h"
#include "atl/atlstr.h"

namespace {

// Gives the HRESULT carried by a CAtlException, or S_OK if f finishes. Other exception types pass
// through and fail the test.
HRESULT Raised(const std::function<void()>& f) {
    try {
        f();
    } catch (const ATL::CAtlException& e) {
        return e.m_hr;
    }
    return S_OK;
}

const HRESULT kNoTranslation = HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION);

// UTF-8 text and its UTF-32 form: ASCII, Cyrillic, CJK, a character beyond the BMP.
const struct {
    const char* utf8;
    // U+1F600 takes a single wchar_t here, so these literals need a 32-bit wchar_t. The 'z' after
    // it is no hex digit and so ends the escape.
    const wchar_t* wide;
} kTexts[] = {
    {"", L""},
    {"plain", L"plain"},
    {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", L"\x041F\x0440\x0438\x0432\x0435\x0442"},
    {"\xE4\xB8\xAD\xE6\x96\x87", L"\x4E2D\x6587"},
    {"a\xF0\x9F\x98\x80z", L"a\x1F600z"},
};

TEST(Conversion, HelpersRoundTripUtf8) {
    for (const auto& t : kTexts) {
        // Code page 0 has to behave just like 65001, which is UTF-8.
        for (UINT cp : {0u, 65001u}) {
            EXPECT_STREQ(static_cast<LPWSTR>(ATL::CA2W(t.utf8, cp)), t.wide) << t.utf8;
            EXPECT_STREQ(static_cast<LPSTR>(ATL::CW2A(t.wide, cp)), t.utf8) << t.utf8;
        }
        // With 2 units inline, the empty text fits and the others don't, so both storage paths are
        // run.
        EXPECT_STREQ(ATL::CA2WEX<2>(t.utf8), t.wide) << "beyond the inline buffer";
        EXPECT_STREQ(ATL::CW2AEX<2>(t.wide), t.utf8) << "beyond the inline buffer";
        EXPECT_STREQ(ATL::CT2W(t.utf8), t.wide);
        EXPECT_STREQ(ATL::CW2T(t.wide), t.utf8);
    }
    std::string longText(5000, 'x');
    longText += "\xC3\xA9";
    std::wstring longWide(5000, L'x');
    longWide += L'\xE9';
    EXPECT_EQ(std::wstring(ATL::CA2W(longText.c_str())), longWide);
    EXPECT_EQ(std::string(ATL::CW2A(longWide.c_str())), longText);

    EXPECT_EQ(static_cast<LPWSTR>(ATL::CA2W(nullptr)), nullptr);
    EXPECT_EQ(static_cast<LPSTR>(ATL::CW2A(nullptr)), nullptr);
    const char* same = "same";
    // Comparing pointers, not text, shows that a same-type conversion hands back the caller's own
    // string without copying.
    EXPECT_EQ(static_cast<const char*>(ATL::CA2CA(same)), same);
    EXPECT_EQ(static_cast<const char*>(ATL::CT2A(same)), same);
}

TEST(Conversion, InvalidTextIsRefused) {
    const char* badUtf8[] = {
        "\xC3\x28",          // continuation missing
        "\xE2\x82",          // truncated
        "\xC0\xAF",          // overlong
        "\xED\xA0\x80",      // surrogate
        "\xF4\x90\x80\x80",  // beyond U+10FFFF
        "ok\xFF",
    };
    for (const char* bad : badUtf8) {
        EXPECT_EQ(Raised([&] { ATL::CA2W w(bad); }), kNoTranslation) << bad;
        EXPECT_EQ(Raised([&] { ATL::CA2WEX<1> w(bad, CP_UTF8); }), kNoTranslation) << bad;
        EXPECT_EQ(Raised([&] { CStringW w(bad); }), kNoTranslation) << bad;
    }
    const wchar_t badWide[][2] = {{0xD800, 0}, {0xDFFF, 0}, {0x110000, 0}};
    for (const auto& bad : badWide) {
        EXPECT_EQ(Raised([&] { ATL::CW2A a(bad); }), kNoTranslation);
        EXPECT_EQ(Raised([&] { CStringA a(bad); }), kNoTranslation);
    }
    // The text is plain ASCII, so the error can only come from the code page, and its code differs
    // from that for bad text.
    EXPECT_EQ(Raised([] { ATL::CA2W w("text", 1251); }),
              HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));

    // A failed conversion leaves the target string as it was.
    CStringW keep(L"keep");
    EXPECT_EQ(Raised([&] { keep = "\xC3\x28"; }), kNoTranslation);
    EXPECT_STREQ(keep, L"keep");
    CStringA keepA("keep");
    EXPECT_EQ(Raised([&] { keepA += L"\xD800"; }), kNoTranslation);
    EXPECT_STREQ(keepA, "keep");
}

TEST(Conversion, StringsConvertWholeLength) {
    for (const auto& t : kTexts) {
        EXPECT_STREQ(CStringW(t.utf8), t.wide);
        EXPECT_STREQ(CStringA(t.wide), t.utf8);
    }
    // NULs and text after them convert too when the length is known.
    const CStringA narrow("\xD0\x96\0z", 4);
    const CStringW wide(narrow);
    // Four bytes become three units: D0 96 joins into U+0416, then come the NUL and 'z'. The
    // explicit length keeps the comparison from stopping at the NUL.
    EXPECT_EQ(std::wstring(wide.GetString(), wide.GetLength()), std::wstring(L"\x0416\0z", 3));
    const CStringA back(wide);
    EXPECT_EQ(back, narrow);
    EXPECT_EQ(CStringW("ab\0cd", 5).GetLength(), 5);
    EXPECT_EQ(CStringA(L"ab\0cd", 5).GetLength(), 5);
    // A null pointer makes an empty string here, whereas the conversion classes above return null
    // for it.
    EXPECT_TRUE(CStringW(static_cast<const char*>(nullptr)).IsEmpty());

    CStringW w(L"x");
    w += "\xE2\x82\xAC";
    EXPECT_STREQ(w, L"x\x20AC");
    w = "\xE2\x82\xAC";
    EXPECT_STREQ(w, L"\x20AC");
    EXPECT_TRUE(w == "\xE2\x82\xAC");
}

}  // namespace
