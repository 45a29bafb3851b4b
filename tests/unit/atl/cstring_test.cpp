#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "atl/atlstr.h"
#include "test_home.h"

namespace {

using NarrowString = ATL::CStringT<char, ATL::StrTraitATL<char, ATL::ChTraitsCRT<char> > >;
using WideString = ATL::CStringT<wchar_t, ATL::StrTraitATL<wchar_t, ATL::ChTraitsCRT<wchar_t> > >;
static_assert(std::is_same<NarrowString, ATL::CStringA>::value, "exact narrow spelling");
static_assert(std::is_same<WideString, ATL::CStringW>::value, "exact wide spelling");
static_assert(std::is_same<ATL::CStringT<char>, CStringA>::value, "short spelling");
static_assert(std::is_same<CString, CStringA>::value, "CString is narrow");

std::string Bytes(const CStringA& s) {
    return std::string(s.GetString(), s.GetLength());
}
std::wstring Chars(const CStringW& s) {
    return std::wstring(s.GetString(), s.GetLength());
}

HRESULT Raised(const std::function<void()>& f) {
    try {
        f();
    } catch (const ATL::CAtlException& e) {
        return e.m_hr;
    }
    return S_OK;
}

// One edit applied to a string, the expected text, and the expected result value.
struct EditCase {
    const char* name;
    std::string input;
    std::function<int(CStringA&)> edit;
    std::string expected;
    int result;
};

TEST(CStringT, EditingTable) {
    using S = std::string;
    const EditCase cases[] = {
        {"replace char", "a.b.c", [](CStringA& s) { return s.Replace('.', '-'); }, "a-b-c", 2},
        {"replace char same", "a.b", [](CStringA& s) { return s.Replace('.', '.'); }, "a.b", 0},
        {"replace str grow", "ab ab", [](CStringA& s) { return s.Replace("ab", "xyz"); }, "xyz xyz",
         2},
        {"replace str shrink", "\r\nA\r\nB\r\n", [](CStringA& s) { return s.Replace("\r\n", ""); },
         "AB", 3},
        {"replace non-overlapping", "aaaa", [](CStringA& s) { return s.Replace("aa", "b"); }, "bb",
         2},
        {"replace empty old", "abc", [](CStringA& s) { return s.Replace("", "x"); }, "abc", 0},
        {"replace null new", "a b", [](CStringA& s) { return s.Replace(" ", nullptr); }, "ab", 1},
        {"replace past NUL", S("a\0 b c", 6), [](CStringA& s) { return s.Replace(" ", ""); },
         S("a\0bc", 4), 2},
        {"replace NUL char", S("a\0b", 3), [](CStringA& s) { return s.Replace('\0', '-'); }, "a-b",
         1},
        {"remove", "a b c ", [](CStringA& s) { return s.Remove(' '); }, "abc", 3},
        {"insert middle", "ac", [](CStringA& s) { return s.Insert(1, "b"); }, "abc", 3},
        {"insert clamped high", "ab", [](CStringA& s) { return s.Insert(99, 'c'); }, "abc", 3},
        {"insert clamped low", "bc", [](CStringA& s) { return s.Insert(-5, 'a'); }, "abc", 3},
        {"delete", "abcdef", [](CStringA& s) { return s.Delete(1, 2); }, "adef", 4},
        {"delete past end", "abcdef", [](CStringA& s) { return s.Delete(4, 10); }, "abcd", 4},
        {"delete start past end", "abc", [](CStringA& s) { return s.Delete(5, 1); }, "abc", 3},
        {"delete negative count", "abc", [](CStringA& s) { return s.Delete(0, -1); }, "abc", 3},
        {"trim", " \t a b \r\n", [](CStringA& s) { return s.Trim().GetLength(); }, "a b", 3},
        {"trim left", "  ab ", [](CStringA& s) { return s.TrimLeft().GetLength(); }, "ab ", 3},
        {"trim right", "  ab ", [](CStringA& s) { return s.TrimRight().GetLength(); }, "  ab", 4},
        {"trim chars", "xyaxy", [](CStringA& s) { return s.Trim("xy").GetLength(); }, "a", 1},
        {"trim char", "--a-", [](CStringA& s) { return s.TrimLeft('-').GetLength(); }, "a-", 2},
        {"trim all", "   ", [](CStringA& s) { return s.Trim().GetLength(); }, "", 0},
        {"upper", "aBc1", [](CStringA& s) { return s.MakeUpper().GetLength(); }, "ABC1", 4},
        {"lower", "AbC1", [](CStringA& s) { return s.MakeLower().GetLength(); }, "abc1", 4},
        {"reverse", "abc", [](CStringA& s) { return s.MakeReverse().GetLength(); }, "cba", 3},
        {"append NUL-containing", "a",
         [](CStringA& s) {
             s += CStringA("\0b", 2);
             return s.GetLength();
         },
         S("a\0b", 3), 3},
        {"append self", "ab",
         [](CStringA& s) {
             s += s;
             return s.GetLength();
         },
         "abab", 4},
        {"append own tail", "abcd",
         [](CStringA& s) {
             s.Append(s.GetString() + 2, 2);
             return s.GetLength();
         },
         "abcdcd", 6},
        {"assign own tail", "abcd",
         [](CStringA& s) {
             s = s.GetString() + 1;
             return s.GetLength();
         },
         "bcd", 3},
        {"set at", "abc",
         [](CStringA& s) {
             s.SetAt(1, 'X');
             return s.GetLength();
         },
         "aXc", 3},
        {"truncate", "abcdef",
         [](CStringA& s) {
             s.Truncate(2);
             return s.GetLength();
         },
         "ab", 2},
        {"empty", "abc",
         [](CStringA& s) {
             s.Empty();
             return s.GetLength();
         },
         "", 0},
    };
    for (const auto& c : cases) {
        CStringA s(c.input.data(), static_cast<int>(c.input.size()));
        CStringA before = s;  // a sharer must never see the edit
        EXPECT_EQ(c.edit(s), c.result) << c.name;
        EXPECT_EQ(Bytes(s), c.expected) << c.name;
        EXPECT_EQ(Bytes(before), c.input) << c.name;
        EXPECT_EQ(s.GetString()[s.GetLength()], '\0') << c.name;
    }
}

TEST(CStringT, MidLeftRightClamping) {
    const CStringA s("abcdef");
    struct {
        int first;
        int count;
        const char* expected;
    } mids[] = {
        {0, 3, "abc"}, {2, 2, "cd"}, {4, 10, "ef"},    {-3, 2, "ab"},       {2, -1, ""},
        {6, 1, ""},    {9, 2, ""},   {0, 6, "abcdef"}, {3, INT_MAX, "def"},
    };
    for (const auto& m : mids) {
        EXPECT_STREQ(s.Mid(m.first, m.count), m.expected) << m.first << "," << m.count;
    }
    EXPECT_STREQ(s.Mid(2), "cdef");
    EXPECT_STREQ(s.Mid(-2), "abcdef");
    EXPECT_STREQ(s.Mid(7), "");
    EXPECT_STREQ(s.Left(2), "ab");
    EXPECT_STREQ(s.Left(-1), "");
    EXPECT_STREQ(s.Left(99), "abcdef");
    EXPECT_STREQ(s.Right(2), "ef");
    EXPECT_STREQ(s.Right(-1), "");
    EXPECT_STREQ(s.Right(99), "abcdef");
    EXPECT_STREQ(s.SpanIncluding("abx"), "ab");
    EXPECT_STREQ(s.SpanExcluding("dc"), "ab");

    const CStringA bin("a\0bc\0", 5);
    EXPECT_EQ(Bytes(bin.Mid(1, 3)), std::string("\0bc", 3));
    EXPECT_EQ(Bytes(bin.Right(2)), std::string("c\0", 2));
}

TEST(CStringT, FindFamily) {
    const CStringA s("ab::::cd::::ab");
    EXPECT_EQ(s.Find("::::"), 2);
    EXPECT_EQ(s.Find("::::", 3), 8);
    EXPECT_EQ(s.Find("::::", 9), -1);
    EXPECT_EQ(s.Find("ab", 1), 12);
    EXPECT_EQ(s.Find(""), 0);
    EXPECT_EQ(s.Find("", 14), 14);
    EXPECT_EQ(s.Find("x", 15), -1);
    EXPECT_EQ(s.Find("x", -1), -1);
    EXPECT_EQ(s.Find(static_cast<const char*>(nullptr)), -1);
    EXPECT_EQ(s.Find('c'), 6);
    EXPECT_EQ(s.Find('c', 7), -1);
    EXPECT_EQ(s.Find('a', 14), -1);
    EXPECT_EQ(s.ReverseFind('a'), 12);
    EXPECT_EQ(s.ReverseFind('z'), -1);
    EXPECT_EQ(s.FindOneOf("dc"), 6);
    EXPECT_EQ(s.FindOneOf("xyz"), -1);

    // Text after a NUL is still searched.
    const CStringA bin("ab\0cd", 5);
    EXPECT_EQ(bin.Find("cd"), 3);
    EXPECT_EQ(bin.Find('\0'), 2);
    EXPECT_EQ(bin.ReverseFind('d'), 4);
}

TEST(CStringT, TokenizeWalksAllTokens) {
    const CStringA s(",,one, two,,three,");
    std::vector<std::string> tokens;
    int pos = 0;
    CStringA tok = s.Tokenize(", ", pos);
    while (pos != -1) {
        tokens.push_back(tok.GetString());
        tok = s.Tokenize(", ", pos);
    }
    EXPECT_EQ(tokens, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_TRUE(tok.IsEmpty());

    // No delimiters: the rest is one token and the walk ends after it.
    pos = 2;
    tok = s.Tokenize("", pos);
    EXPECT_STREQ(tok, "one, two,,three,");
    tok = s.Tokenize("", pos);
    EXPECT_EQ(pos, -1);

    pos = -1;
    EXPECT_EQ(Raised([&] { s.Tokenize(",", pos); }), E_INVALIDARG);
}

TEST(CStringT, ComparisonsSeeTheWholeLength) {
    // Thumbprints are raw bytes: two that differ only after a zero byte are different.
    const CStringA a("\x01\x00\x02", 3);
    const CStringA b("\x01\x00\x03", 3);
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a != b);
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(a == CStringA("\x01\x00\x02", 3));
    EXPECT_FALSE(a == "\x01");  // a C string ends at its NUL: shorter
    EXPECT_TRUE(CStringA("ab") < CStringA("abc"));
    EXPECT_TRUE(CStringA("\x80") > CStringA("a"));  // bytes order as unsigned
    EXPECT_TRUE("abc" == CStringA("abc"));
    EXPECT_TRUE(CStringA("b") > "a");
    EXPECT_TRUE("a" <= CStringA("a"));
    EXPECT_TRUE(CStringA("x") == 'x');
    EXPECT_EQ(CStringA("abc").Compare("abd"), -1);
    EXPECT_EQ(CStringA("abc").Compare("abc"), 0);
    EXPECT_EQ(CStringA("abD").CompareNoCase("ABd"), 0);
    EXPECT_LT(CStringA("ABC").CompareNoCase("abd"), 0);

    std::list<CStringA> prints{b, a};
    prints.sort();
    EXPECT_EQ(prints.front(), a);
}

TEST(CStringT, IndexingRaisesOutsideTheString) {
    CStringA s("abc");
    EXPECT_EQ(s.GetAt(2), 'c');
    EXPECT_EQ(s[3], '\0');
    const char* p = s;
    EXPECT_STREQ(p, "abc");
    EXPECT_EQ(Raised([&] { s.GetAt(3); }), E_INVALIDARG);
    EXPECT_EQ(Raised([&] { s.GetAt(-1); }), E_INVALIDARG);
    EXPECT_EQ(Raised([&] { (void)s[4]; }), E_INVALIDARG);
    EXPECT_EQ(Raised([&] { s.SetAt(3, 'x'); }), E_INVALIDARG);
    EXPECT_EQ(Raised([&] { s.Truncate(4); }), E_INVALIDARG);
    EXPECT_EQ(Raised([&] { CStringA(static_cast<const char*>(nullptr), 2); }), E_INVALIDARG);
    EXPECT_EQ(Raised([&] { CStringA("ab", -1); }), E_INVALIDARG);
    EXPECT_STREQ(s, "abc");
}

// The byte-buffer pattern: ask the size, GetBuffer(n), fill, set the length reported.
TEST(CStringT, ByteBufferPattern) {
    CStringA buf;
    BYTE* p = reinterpret_cast<BYTE*>(buf.GetBuffer(20));
    ASSERT_GE(buf.GetAllocLength(), 20);
    for (int i = 0; i < 20; ++i) {
        p[i] = static_cast<BYTE>(i * 13);  // zeros inside
    }
    buf.ReleaseBufferSetLength(20);
    EXPECT_EQ(buf.GetLength(), 20);
    EXPECT_EQ(buf.GetString()[20], '\0');
    EXPECT_EQ(static_cast<BYTE>(buf[19]), 19 * 13 % 256);

    // A reported size beyond the buffer, or below zero, is refused and changes nothing.
    CStringA small;
    small.GetBuffer(8);
    EXPECT_EQ(Raised([&] { small.ReleaseBufferSetLength(9); }), E_INVALIDARG);
    EXPECT_EQ(Raised([&] { small.SetLength(-1); }), E_INVALIDARG);
    small.SetLength(8);
    EXPECT_EQ(small.GetLength(), 8);
    EXPECT_EQ(Bytes(small), std::string(8, '\0'));  // never uninitialised memory

    // ReleaseBuffer() stops at the first NUL; GetBufferSetLength sets the length at once.
    CStringA t("hello");
    char* q = t.GetBuffer();
    q[2] = '\0';
    t.ReleaseBuffer();
    EXPECT_EQ(t.GetLength(), 2);
    char* r = t.GetBufferSetLength(4);
    r[2] = 'x';
    r[3] = 'y';
    EXPECT_EQ(Bytes(t), std::string("he") + "xy");
    t.ReleaseBuffer(3);
    EXPECT_EQ(Bytes(t), "hex");

    // A fill that reports the length the string had before still ends it with a NUL.
    CStringA v("abc");
    char* vp = v.GetBuffer(10);
    std::memcpy(vp, "xyzw", 4);
    v.ReleaseBuffer(3);
    EXPECT_EQ(Bytes(v), "xyz");
    EXPECT_STREQ(v, "xyz");

    // SetLength shortens and lengthens within the capacity, keeping the characters.
    CStringA u("abcdef");
    u.SetLength(2);
    EXPECT_EQ(Bytes(u), "ab");
    u.SetLength(4);
    EXPECT_EQ(Bytes(u), std::string("ab\0d", 4));
}

// Appends and assignments that need a new or larger buffer zero only what they do not write:
// the fresh capacity beyond the length reads as zeros, and a sharer keeps its text.
TEST(CStringT, FreshCapacityBeyondTheLengthIsZero) {
    struct Case {
        const char* name;
        bool shared;  // another string shares the buffer before the edit
        std::function<void(CStringA&)> edit;
        const char* expect;
    };
    auto append = [](CStringA& s) { s.Append("xyz", 3); };
    auto appendChar = [](CStringA& s) { s.AppendChar('x'); };
    auto appendItself = [](CStringA& s) { s.Append(s.GetString() + 6, 2); };
    auto assignLonger = [](CStringA& s) { s = "abcdefghijk"; };
    const Case cases[] = {
        {"append grows an own buffer", false, append, "12345678xyz"},
        {"append to a shared buffer", true, append, "12345678xyz"},
        {"append a char to an own buffer", false, appendChar, "12345678x"},
        {"append a char to a shared buffer", true, appendChar, "12345678x"},
        {"append from itself, own", false, appendItself, "1234567878"},
        {"append from itself, shared", true, appendItself, "1234567878"},
        {"assign longer, own", false, assignLonger, "abcdefghijk"},
        {"assign shorter into a shared buffer", true, [](CStringA& s) { s.SetString("ab", 2); },
         "ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CStringA s("12345678");
        CStringA sharer;
        if (c.shared) {
            sharer = s;
        }
        c.edit(s);
        EXPECT_EQ(Bytes(s), c.expect);
        if (c.shared) {
            EXPECT_STREQ(sharer, "12345678");
        }
        const int length = s.GetLength();
        const int capacity = s.GetAllocLength();
        const char* p = s.GetBuffer();
        for (int i = length; i <= capacity; ++i) {
            EXPECT_EQ(p[i], '\0') << "at " << i << " of " << capacity;
        }
        s.ReleaseBuffer(length);
        s.SetLength(capacity);  // growing within the capacity shows the zeros
        EXPECT_EQ(Bytes(s), std::string(c.expect) + std::string(capacity - length, '\0'));
    }
}

TEST(CStringT, CopiesAreValues) {
    CStringA a("shared");
    CStringA b = a;
    EXPECT_EQ(a.GetString(), b.GetString());  // one buffer until a write
    char* p = b.GetBuffer();
    p[0] = 'S';
    b.ReleaseBuffer();
    EXPECT_STREQ(a, "shared");
    EXPECT_STREQ(b, "Shared");

    CStringA c = a;
    c.SetLength(3);
    EXPECT_STREQ(a, "shared");
    EXPECT_STREQ(c, "sha");

    // A locked buffer is never shared: its pointer stays valid for the caller.
    CStringA locked("abc");
    char* lp = locked.LockBuffer();
    CStringA copy = locked;
    EXPECT_NE(copy.GetString(), lp);
    CStringA assigned;
    assigned = locked;
    EXPECT_NE(assigned.GetString(), lp);
    lp[0] = 'X';
    EXPECT_STREQ(copy, "abc");
    EXPECT_STREQ(locked, "Xbc");
    locked.UnlockBuffer();
    CStringA shared = locked;
    EXPECT_EQ(shared.GetString(), locked.GetString());

    // Assigning into a locked string keeps its buffer.
    CStringA target("12345678");
    char* tp = target.LockBuffer();
    target = CStringA("xyz");
    EXPECT_EQ(target.GetString(), tp);
    EXPECT_STREQ(target, "xyz");

    CStringA moved(std::move(b));
    EXPECT_STREQ(moved, "Shared");
    EXPECT_TRUE(b.IsEmpty());  // NOLINT(bugprone-use-after-move): moved-from is empty
}

TEST(CStringT, ConcatenationAndConstruction) {
    CStringA a("ab");
    EXPECT_STREQ(a + "cd", "abcd");
    EXPECT_STREQ("xy" + a, "xyab");
    EXPECT_STREQ(a + 'c', "abc");
    EXPECT_STREQ('z' + a, "zab");
    EXPECT_STREQ(a + a, "abab");
    EXPECT_EQ(Bytes(a + CStringA("\0", 1)), std::string("ab\0", 3));
    EXPECT_STREQ(CStringA('x', 3), "xxx");
    EXPECT_TRUE(CStringA(static_cast<const char*>(nullptr)).IsEmpty());
    CStringA c;
    c = 'q';
    EXPECT_STREQ(c, "q");
    c += 'r';
    c += "st";
    EXPECT_STREQ(c, "qrst");

    // Many appends stay linear and correct.
    CStringA big;
    for (int i = 0; i < 100000; ++i) {
        big += static_cast<char>('a' + i % 26);
    }
    EXPECT_EQ(big.GetLength(), 100000);
    EXPECT_EQ(big[99999], static_cast<char>('a' + 99999 % 26));
    big.FreeExtra();
    EXPECT_EQ(big.GetAllocLength(), 100000);
}

TEST(CStringT, WideStringsBehaveAlike) {
    CStringW w(L"a::::b");
    EXPECT_EQ(w.Find(L"::::"), 1);
    EXPECT_EQ(w.Replace(L"::::", L"\n"), 1);
    EXPECT_EQ(Chars(w), L"a\nb");
    CStringW bin(L"x\0y", 3);
    EXPECT_EQ(bin.GetLength(), 3);
    EXPECT_FALSE(bin == CStringW(L"x\0z", 3));
    EXPECT_STREQ(CStringW(L"  \x0416 ").Trim(), L"\x0416");
    EXPECT_STREQ(CStringW(L"abc").Mid(1, 1), L"b");
    EXPECT_STREQ(CStringW(L"abc").MakeUpper(), L"ABC");
    EXPECT_EQ(Raised([&] { w.GetAt(5); }), E_INVALIDARG);
}

TEST(CStringT, FormatNarrow) {
    CStringA s("unchanged");
    s.Format("%d-%s-%c-%5.2f-%x-%I64d", 42, "txt", 'z', 3.14159, 255,
             static_cast<long long>(1) << 40);
    EXPECT_STREQ(s, "42-txt-z- 3.14-ff-1099511627776");
    s.AppendFormat("|%S|%ls|%%", L"wide", L"w2");
    EXPECT_STREQ(s, "42-txt-z- 3.14-ff-1099511627776|wide|w2|%");
    // "w" sizes text only: on a number it reads the int the caller passed, not a long.
    s.Format("%wd|%wu|%ws", -12, 7u, L"t");
    EXPECT_STREQ(s, "-12|7|t");

    // Long output is never cut, and arguments may come from the string itself.
    std::string longText(100000, 'q');
    s.Format("<%s>", longText.c_str());
    EXPECT_EQ(s.GetLength(), 100002);
    s.Format("%s%s", s.GetString(), "!");
    EXPECT_EQ(s.GetLength(), 100003);

    // An embedded NUL from %c is kept.
    s.Format("a%cb", 0);
    EXPECT_EQ(Bytes(s), std::string("a\0b", 3));

    // Malformed formats and %n are refused and leave the string as it was.
    CStringA keep("keep");
    int n = 0;
    for (const char* bad : {"%n", "abc%", "%y", "%1$s"}) {
        EXPECT_EQ(Raised([&] { keep.Format(bad, &n); }), E_INVALIDARG) << bad;
        EXPECT_STREQ(keep, "keep") << bad;
    }
    EXPECT_EQ(n, 0);
}

TEST(CStringT, FormatWideTakesMicrosoftConversions) {
    CStringW w;
    w.Format(L"%s|%ls|%S|%hs|%c|%C|%d", L"wide", L"also", "narrow", "narrow2", L'\x0416', 'n', -7);
    EXPECT_EQ(Chars(w), L"wide|also|narrow|narrow2|\x0416|n|-7");

    std::wstring longText(50000, L'\x4E2D');
    w.Format(L"%s.", longText.c_str());
    EXPECT_EQ(w.GetLength(), 50001);
    w.AppendFormat(L"%04X", 0xBEEF);
    EXPECT_EQ(Chars(w.Right(5)), L".BEEF");

    CStringW keep(L"keep");
    EXPECT_EQ(Raised([&] { keep.Format(L"%n", nullptr); }), E_INVALIDARG);
    // Narrow arguments are UTF-8; invalid UTF-8 is refused, not garbled.
    EXPECT_EQ(Raised([&] { keep.Format(L"%S", "\xD0"); }), E_INVALIDARG);
    EXPECT_STREQ(keep, L"keep");
    w.Format(L"%S", "\xD0\x96");
    EXPECT_EQ(Chars(w), L"\x0416");
}

// Mixed-width text is UTF-8 even while the process runs in the plain "C" locale.
TEST(CStringT, FormatIgnoresTheProcessLocale) {
    const char* previous = setlocale(LC_ALL, nullptr);
    std::string saved = previous ? previous : "C";
    setlocale(LC_ALL, "C");
    CStringA a;
    a.Format("%S|%.1f", L"\x0416", 1.5);
    EXPECT_STREQ(a, "\xD0\x96|1.5");
    CStringW w;
    w.Format(L"%S|%.1f", "\xD0\x96", 2.5);
    EXPECT_STREQ(w, L"\x0416|2.5");
    EXPECT_EQ(Raised([&] { a.Format("%S", L"\xD800"); }), E_INVALIDARG);
    EXPECT_STREQ(a, "\xD0\x96|1.5");
    EXPECT_STREQ(setlocale(LC_ALL, nullptr), "C");  // the thread's locale is restored
    setlocale(LC_ALL, saved.c_str());
}

// Narrow strings hold UTF-8: case and blanks are ASCII whatever single-byte locale the host set,
// so no byte of a multi-byte character is changed or trimmed. The locale is built into the test
// home, so the test needs no system-wide locale.
TEST(CStringT, NarrowCaseAndBlanksIgnoreASingleByteLocale) {
    std::string dir = trv_test::home() + "/locale";
    std::string cmd = "mkdir -p " + dir + " && localedef -i en_US -f ISO-8859-1 " + dir +
                      "/en_US.ISO-8859-1 >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
        GTEST_SKIP() << "cannot build a single-byte locale here";
    }
    setenv("LOCPATH", dir.c_str(), 1);
    ASSERT_NE(setlocale(LC_ALL, "en_US.ISO-8859-1"), nullptr);
    CStringA upper("a\xC3\xA0");  // "a" and U+00E0 in UTF-8
    upper.MakeUpper();
    EXPECT_EQ(Bytes(upper), "A\xC3\xA0");
    CStringA lower("B\xC3\x80");
    lower.MakeLower();
    EXPECT_EQ(Bytes(lower), "b\xC3\x80");
    EXPECT_NE(CStringA("\xC3\xA0").CompareNoCase("\xE3\xA0"), 0);
    CStringA nbsp("x\xC2\xA0");  // U+00A0 ends in the byte A0, a blank in Latin-1
    nbsp.TrimRight();
    EXPECT_EQ(Bytes(nbsp), "x\xC2\xA0");
    setlocale(LC_ALL, "C");
}

TEST(CStringT, ManagerAndHeap) {
    ATL::IAtlStringMgr* mgr = &ATL::g_defaultStrMgr;
    CStringA s;
    EXPECT_EQ(s.GetManager(), mgr);
    EXPECT_EQ(ATL::StrTraitATL<char>::GetDefaultManager(), mgr);
    EXPECT_EQ(ATL::g_defaultStrMgr.GetMemoryManager(), &ATL::AtlGetCRTHeap());

    // A manager whose heap is exhausted raises E_OUTOFMEMORY and the string keeps its text.
    struct NoMemory : ATL::IAtlMemMgr {
        void* Allocate(size_t) noexcept override { return nullptr; }
        void Free(void* p) noexcept override { std::free(p); }
        void* Reallocate(void*, size_t) noexcept override { return nullptr; }
        size_t GetSize(void*) noexcept override { return 0; }
    } noMemory;
    ATL::CAtlStringMgr starved(&noMemory);
    CStringA t(&starved);
    EXPECT_TRUE(t.IsEmpty());
    EXPECT_EQ(Raised([&] { t = "abc"; }), E_OUTOFMEMORY);
    EXPECT_TRUE(t.IsEmpty());
    EXPECT_EQ(Raised([&] { s.GetBuffer(INT_MAX); }), E_INVALIDARG);
    EXPECT_EQ(Raised([&] { s.GetBuffer(-1); }), E_INVALIDARG);

    // Strings move between managers with their text.
    CStringA u("abc");
    ATL::CAtlStringMgr other(&ATL::AtlGetCRTHeap());
    u.SetManager(&other);
    EXPECT_EQ(u.GetManager(), &other);
    EXPECT_STREQ(u, "abc");
    CStringA v = u;  // another manager's string is copied, not shared
    EXPECT_STREQ(v, "abc");
    u.SetManager(mgr);

    ATL::CCRTHeap& heap = ATL::AtlGetCRTHeap();
    void* block = heap.Allocate(10);
    ASSERT_NE(block, nullptr);
    EXPECT_GE(heap.GetSize(block), 10u);
    block = heap.Reallocate(block, 100);
    ASSERT_NE(block, nullptr);
    heap.Free(block);
}

// Empty strings all point to their manager's empty string and never write to it, whichever way
// they are made, copied or emptied; a write to one copies it first, leaving the others empty.
TEST(CStringT, EmptyStringsShareTheManagersWithoutCountingIt) {
    ATL::CStringData* nil = ATL::g_defaultStrMgr.GetNilString();
    const long count = nil->nRefs;
    {
        CStringA a;
        CStringA b(a);
        CStringW w;
        CStringA c("x");
        c.Empty();
        c = a;
        EXPECT_EQ(nil->nRefs, count);
        a += "y";
        EXPECT_STREQ(a, "y");
        EXPECT_TRUE(b.IsEmpty() && c.IsEmpty() && w.IsEmpty());
        char* buffer = b.GetBuffer(4);
        buffer[0] = 'z';
        b.ReleaseBuffer(1);
        EXPECT_STREQ(b, "z");
        EXPECT_TRUE(c.IsEmpty());
    }
    EXPECT_EQ(nil->nRefs, count);
    EXPECT_EQ(nil->nDataLength, 0);
    nil->Release();
}

TEST(CStringT, SharedCopiesAcrossThreads) {
    const CStringA base("the same text");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&base] {
            for (int i = 0; i < 10000; ++i) {
                CStringA copy = base;
                copy += 'x';
                EXPECT_EQ(copy.GetLength(), 14);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_STREQ(base, "the same text");
}

}  // namespace
