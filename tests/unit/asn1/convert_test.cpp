// Conversions of OIDs, text, big-integer text, times and generated algorithm identifiers.
#include <gtest/gtest.h>

#include <string>

#include "asn1/algorithm.h"
#include "asn1/asn1_convert.h"
#include "asn1_test_util.h"

using namespace Trovane::ASN1;
using asn1sys::genconf;
using asn1sys::hexBlob;
using asn1sys::hexOf;
using Trovane::CBlob;
using Trovane::CDateTime;

namespace {
// Expected wherever big-integer text is malformed, a year does not fit a UTCTime, or an algorithm
// identifier gets a bad OID. It is kept apart from E_INVALIDARG, which toASN1OBJID gives for the
// same kind of OID text.
const HRESULT kCoding = (HRESULT)0x80093101;
const HRESULT kNoUnicodeTranslation = (HRESULT)0x80070459;  // ERROR_NO_UNICODE_TRANSLATION

std::string arcs(int n) {
    std::string s = "1";
    for (int i = 1; i < n; ++i) {
        s += "." + std::to_string(i);
    }
    return s;
}
}  // namespace

// One table drives both entry points: str2oid reports refusal by returning 1, while toASN1OBJID
// raises E_INVALIDARG for the same text.
TEST(Asn1Convert, Str2oid) {
    struct Case {
        std::string text;
        int numids;  // -1: refused
    };
    // The rows sit on both sides of each limit: 128 arcs pass and 129 do not; 4294967294 is the
    // largest arc accepted, so 4294967295 is refused although it would fit 32 bits.
    const Case cases[] = {
        {"1.2.643.2.2.9", 6},
        {" 1 .2 . 643", 3},  // blanks before the digits and before the dots
        {"7", 1},            // a single arc is read; nothing checks the arcs' ranges
        {"1.4294967294", 2},
        {arcs(128), 128},
        {"", -1},
        {".1.2", -1},
        {"1.2.", -1},
        {"1..2", -1},
        {"1.2a", -1},
        {"4294967295.1", -1},
        {"1.4294967295.1", -1},
        {"1.2.4294967296", -1},
        {arcs(129), -1},
        {"1.2.\xD0\x96", -1},
    };
    for (const Case& c : cases) {
        // A fresh, zeroed object for each row, so an arc count cannot carry over from the row
        // before.
        ASN1OBJID oid{};
        int r = str2oid(c.text.c_str(), &oid);
        if (c.numids < 0) {
            EXPECT_EQ(r, 1) << c.text;
            EXPECT_EQ(hresultOf([&] { toASN1OBJID(c.text.c_str()); }), E_INVALIDARG) << c.text;
        } else {
            EXPECT_EQ(r, 0) << c.text;
            EXPECT_EQ((int)oid.numids, c.numids) << c.text;
        }
    }
    ASN1OBJID oid = toASN1OBJID("1.2.643.2.2.9");
    EXPECT_EQ(oid.subid[2], 643u);
    EXPECT_EQ(toOID(oid), "1.2.643.2.2.9");
}

TEST(Asn1Convert, Oid2str) {
    ASN1OBJID oid{};
    oid.numids = 4;
    oid.subid[0] = 1;
    oid.subid[1] = 2;
    oid.subid[2] = 840;
    oid.subid[3] = 113549;
    CBlob out;
    // Success is 1 here, the opposite of str2oid, where 0 means success.
    EXPECT_EQ(oid2str(out, &oid), 1);
    // Fourteen characters plus the terminating zero, which the blob's size includes.
    ASSERT_EQ(out.cbData(), 15u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.pbData())), "1.2.840.113549");
    EXPECT_EQ(out.pbData()[14], 0);
    // No arcs still succeeds and gives just the terminator; reusing the blob also shows that the
    // earlier 15 bytes are replaced.
    oid.numids = 0;
    EXPECT_EQ(oid2str(out, &oid), 1);
    EXPECT_EQ(hexOf(out), "00");
}

// Narrow text is UTF-8 and sized from the converted text, so non-ASCII text converts both ways.
TEST(Asn1Convert, WideAndNarrowText) {
    // One character for each UTF-8 length: 2, 1, 3 and 4 bytes, ten in all. 0x1F600 as a single
    // element needs a 32-bit wchar_t.
    const wchar_t wide[] = {0x416, L'x', 0x20AC, 0x1F600, 0};
    const std::string narrow = "\xD0\x96x\xE2\x82\xAC\xF0\x9F\x98\x80";
    EXPECT_EQ(tostring(wide), narrow);
    EXPECT_EQ(towstring(narrow.c_str()), std::wstring(wide));
    EXPECT_EQ(tostring(L""), "");
    EXPECT_EQ(towstring(""), L"");
    // The unsigned short overload reads UTF-16, so the pair D83D DE00 must join into U+1F600 and
    // come out as one four-byte sequence, not two of three bytes.
    const unsigned short utf16[] = {0x416, 0xD83D, 0xDE00, 0};
    EXPECT_EQ(tostring(utf16), "\xD0\x96\xF0\x9F\x98\x80");

    // A lone low surrogate, and below it C0 AF, an overlong form of "/": both must raise rather
    // than be replaced or passed through.
    const wchar_t surrogate[] = {L'a', 0xDC00, 0};
    EXPECT_EQ(hresultOf([&] { tostring(surrogate); }), kNoUnicodeTranslation);
    EXPECT_EQ(hresultOf([] { towstring("a\xC0\xAF"); }), kNoUnicodeTranslation);

    EXPECT_EQ(tostring(-42), "-42");
    EXPECT_EQ(tostring(0), "0");
    EXPECT_EQ(towstring(2147483647), L"2147483647");
}

TEST(Asn1Convert, BigIntegerText) {
    struct Case {
        const char* text;
        const char* bytes;  // nullptr: refused with 0x80093101
    };
    // Only a lower-case "0x" prefix followed by at least one hex digit is accepted. An odd digit
    // count is padded on the left, so "0xABC" gives 0ABC, and leading zero octets are kept.
    const Case cases[] = {
        {"0x0AB", "00AB"}, {"0x00AB", "00AB"}, {"0xab", "AB"},  {"0xABC", "0ABC"},
        {"0x00", "00"},    {"0x", nullptr},    {"AB", nullptr}, {"0X1", nullptr},
        {"0xG1", nullptr}, {"0x1 2", nullptr}, {"", nullptr},   {"-0x1", nullptr},
    };
    for (const Case& c : cases) {
        // Starts from a known value, so that a refused text can be seen to leave it alone and an
        // accepted one to replace it.
        CBigInteger value(hexBlob("5A"));
        if (c.bytes == nullptr) {
            EXPECT_EQ(hresultOf([&] { StringToBigInteger(c.text, value); }), kCoding) << c.text;
            EXPECT_EQ(hexOf(value.get_value()), "5A") << c.text;  // unchanged
        } else {
            ASN1StringToBigInteger(c.text, value);
            EXPECT_EQ(hexOf(value.get_value()), c.bytes) << c.text;
        }
    }
    EXPECT_EQ(hresultOf([] {
                  CBigInteger v;
                  StringToBigInteger(nullptr, v);
              }),
              kCoding);

    CBlob text;
    BigIntegerToString(CBigInteger(hexBlob("00FF")), text);
    ASSERT_EQ(text.cbData(), 7u);
    EXPECT_STREQ(reinterpret_cast<const char*>(text.pbData()), "0x00FF");
    // An empty integer is written as a bare "0x", which the parser refuses above, so this value
    // does not survive a round trip through text.
    BigIntegerToString(CBigInteger(), text);
    EXPECT_STREQ(reinterpret_cast<const char*>(text.pbData()), "0x");

    ctxt_handle ctxt;
    ASSERT_TRUE(ctxt.init());
    EXPECT_STREQ(BigIntegerToASN1String(ctxt, CBigInteger(hexBlob("80FF01"))), "0x80FF01");
}

TEST(Asn1Convert, DwordBigIntegers) {
    ctxt_handle ctxt;
    ASSERT_TRUE(ctxt.init());
    EXPECT_STREQ(DWORDToASN1BigInteger(ctxt, 1), "0x00000001");
    // The top bit set: a leading 00 keeps the INTEGER positive.
    EXPECT_STREQ(DWORDToASN1BigInteger(ctxt, 0x80000000u), "0x0080000000");
    // Values around the points where the top bit of an octet changes; the last two need the fifth,
    // leading 00 octet and must still read back as the same unsigned number.
    for (unsigned v :
         {0u, 1u, 0x7Fu, 0x80u, 0xFFu, 0x8000u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
        EXPECT_EQ(ASN1BigIntegerToDWORD(DWORDToASN1BigInteger(ctxt, v)), v) << v;
    }
    // What the INTEGER coder makes of the text equals openssl's INTEGER of the same number.
    const char* text = DWORDToASN1BigInteger(ctxt, 0xFFFFFFFFu);
    std::vector<unsigned char> der;
    ASSERT_GT(asn1rt::encodeToVector(TBigInt_it(), &text, &der), 0);
    CBlob expected = genconf("asn1=INTEGER:4294967295\n");
    EXPECT_EQ(CBlob(der.data(), der.size()), expected);

    // The number, not the text length, decides: five octets pass when the first is 00, but
    // 0x0100000000 is 4294967296, one more than a DWORD holds. Out-of-range numbers give
    // E_INVALIDARG, malformed text the coding error.
    EXPECT_EQ(ASN1BigIntegerToDWORD("0x01000000"), 16777216u);
    EXPECT_EQ(ASN1BigIntegerToDWORD("0x0100"), 256u);
    EXPECT_EQ(ASN1BigIntegerToDWORD("0x0000000000000005"), 5u);  // redundant zeros
    EXPECT_EQ(hresultOf([] { ASN1BigIntegerToDWORD("0x0100000000"); }), E_INVALIDARG);
    EXPECT_EQ(hresultOf([] { ASN1BigIntegerToDWORD("0xFF"); }), E_INVALIDARG);  // -1
    EXPECT_EQ(hresultOf([] { ASN1BigIntegerToDWORD("0x"); }), kCoding);
}

TEST(Asn1Convert, BigIntegerIncrement) {
    struct Case {
        const char* before;
        int stop;
        const char* after;
    };
    // The bytes are big-endian and the carry runs from the last one down to index stop. With stop
    // 1, 00FFFF becomes 000000: the carry is dropped there and byte 0 stays. The length never
    // grows, so FFFF wraps to 0000.
    const Case cases[] = {
        {"FFFF", 0, "0000"}, {"00FF", 0, "0100"}, {"00FFFF", 1, "000000"},
        {"12FF", 0, "1300"}, {"01", 0, "02"},
    };
    for (const Case& c : cases) {
        CBlob b = hexBlob(c.before);
        ASN1T_BigInt_inc(b.pbData(), (int)b.cbData(), c.stop);
        EXPECT_EQ(hexOf(b), c.after) << c.before;
    }
    // With a length of zero, not even the byte pointed at may be changed.
    unsigned char untouched = 0xFF;
    ASN1T_BigInt_inc(&untouched, 0, 0);
    EXPECT_EQ(untouched, 0xFF);
}

TEST(Asn1Convert, GeneralizedTimeText) {
    ctxt_handle ctxt;
    ASSERT_TRUE(ctxt.init());
    struct Case {
        CDateTime time;
        bool round;
        const char* text;
    };
    // With rounding, 499 ms drops and 500 ms goes up, carrying as far as the year if needed; the
    // extra 999 after 499 does not tip it. Without rounding the fraction stays, less its trailing
    // zero: 250 ms gives ".25".
    const Case cases[] = {
        {CDateTime(2024, 5, 6, 12, 0, 0, 499), true, "20240506120000Z"},
        {CDateTime(2024, 5, 6, 12, 0, 0, 500), true, "20240506120001Z"},
        {CDateTime(2024, 12, 31, 23, 59, 59, 700), true, "20250101000000Z"},
        {CDateTime(2024, 5, 6, 12, 0, 0, 499, 999), true, "20240506120000Z"},
        {CDateTime(2024, 5, 6, 12, 0, 0, 250), false, "20240506120000.25Z"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(DateToASN1GeneralizedTime(ctxt, c.time, c.round), c.text);
    }
}

// The runtime's time objects refuse what their form cannot hold: a UTCTime only covers 1950 to
// 2049, so earlier years are never written as if they were of the 21st century.
TEST(Asn1Convert, TimeObjectTexts) {
    ASN1CUTCTime utc;
    ASN1CGeneralizedTime gen;
    // The 900 ms are cut off, not rounded: the seconds stay 59 in both forms, unlike
    // DateToASN1GeneralizedTime with rounding on.
    CDateTime t(2024, 1, 31, 23, 59, 59, 900);
    EXPECT_EQ(GetASN1CTimeString(t, utc), "240131235959Z");
    EXPECT_EQ(GetASN1CTimeString(t, gen), "20240131235959Z");
    EXPECT_EQ(GetASN1CTimeString(CDateTime(1950, 1, 1, 0, 0, 0), utc), "500101000000Z");
    EXPECT_EQ(GetASN1CTimeString(CDateTime(1949, 12, 31, 23, 59, 59), gen), "19491231235959Z");
    // Years just outside each end of the range, and one far below. With two digits, 2050 would
    // become "50", which reads as 1950.
    for (unsigned year : {1949u, 2050u, 1601u}) {
        EXPECT_EQ(hresultOf([&] { GetASN1CTimeString(CDateTime(year, 6, 1, 0, 0, 0), utc); }),
                  kCoding)
            << year;
    }
}

TEST(Asn1Convert, GeneratedAlgorithmIdentifier) {
    ctxt_handle ctxt;
    ASSERT_TRUE(ctxt.init());
    // An empty blob and a null pointer both mean absent parameters, whereas an encoded NULL (05
    // 00) is a present value and must be kept byte for byte.
    CBlob empty;
    auto* absent = ASN1T_AlgorithmIdentifier_set(ctxt, "2.16.840.1.101.3.4.2.1", &empty);
    EXPECT_EQ(absent->parameters, nullptr);
    EXPECT_EQ(ASN1T_AlgorithmIdentifier_set(ctxt, "2.16.840.1.101.3.4.2.1", nullptr)->parameters,
              nullptr);
    CBlob null = hexBlob("0500");
    auto* withNull = ASN1T_AlgorithmIdentifier_set(ctxt, "2.16.840.1.101.3.4.2.1", &null);
    ASSERT_NE(withNull->parameters, nullptr);
    EXPECT_EQ(CBlob(withNull->parameters->data, withNull->parameters->numocts), null);

    CAlgorithmIdentifier back;
    ASN1T_AlgorithmIdentifier_get(back, *withNull);
    EXPECT_STREQ(back.get_algorithm(), "2.16.840.1.101.3.4.2.1");
    EXPECT_EQ(back.get_parameters(), null);
    // The same object is read into again, so the 0500 left from the previous read must be cleared
    // when the source has no parameters.
    ASN1T_AlgorithmIdentifier_get(back, *absent);
    EXPECT_TRUE(back.get_parameters().empty());

    // Refused OID text is a coding failure here, not a bad argument.
    EXPECT_EQ(hresultOf([&] { ASN1T_AlgorithmIdentifier_set(ctxt, "1..2", nullptr); }), kCoding);
    // A null OID is refused with the same code as malformed text.
    EXPECT_EQ(hresultOf([&] { ASN1T_AlgorithmIdentifier_set(ctxt, nullptr, nullptr); }), kCoding);
}
