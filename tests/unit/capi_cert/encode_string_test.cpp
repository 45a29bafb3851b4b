// CryptBinaryToString and CryptStringToBinary: Base64 line layout and headers, hex forms, the
// size conventions, and a strict decoder that never takes XML or other text for Base64.
#include <cstring>

#include "capi_cert_util.h"

using namespace capi_test;

namespace {

// Encodes b with two calls, the usual size convention: the null buffer asks for the count, the
// second call fills a string of that length. The tables in both tests lean on this helper, so the
// round trips of the decoder begin with text made here.
std::string to_string(const Bytes& b, DWORD flags) {
    DWORD n = 0;
    EXPECT_TRUE(CryptBinaryToStringA(b.data(), (DWORD)b.size(), flags, nullptr, &n));
    std::string s(n, '\0');
    EXPECT_TRUE(CryptBinaryToStringA(b.data(), (DWORD)b.size(), flags, s.data(), &n));
    // The first count has room for the NUL and the second leaves it out, so index n is where the
    // terminator must stand. For the four bytes "abcd" in Base64 with a line end the counts are 11
    // and then 10.
    EXPECT_EQ(s[n], '\0');
    s.resize(n);
    return s;
}

// Decodes s with the same two-step convention. When the sizing call refuses the text, out and
// *used stay as they were and the last error is left for the caller to check.
bool from_string(const std::string& s, DWORD flags, Bytes& out, DWORD* used = nullptr) {
    DWORD n = 0, skip = 0, f = 0;
    if (!CryptStringToBinaryA(s.c_str(), (DWORD)s.size(), flags, nullptr, &n, &skip, &f)) {
        return false;
    }
    // The first count serves as the capacity, and the resize after the second call trims out to
    // the bytes really written.
    out.resize(n);
    EXPECT_TRUE(CryptStringToBinaryA(s.c_str(), (DWORD)s.size(), flags, out.data(), &n, &skip, &f));
    out.resize(n);
    if (used != nullptr) {
        *used = f;
    }
    return true;
}

TEST(BinaryToString, LayoutTable) {
    Bytes abc{'a', 'b', 'c', 'd'};
    Bytes big(60, 0xAB);  // 80 Base64 characters: two lines
    // The long text is made once without line breaks and cut by hand at 64 for its row, so that
    // row checks only where the breaks fall: 60 bytes give 60 / 3 * 4 = 80 characters, in lines of
    // 64 and 16.
    std::string b64big = to_string(big, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF);
    ASSERT_EQ(b64big.size(), 80u);
    struct Case {
        const char* name;
        Bytes data;
        DWORD flags;
        std::string text;
    } cases[] = {
        {"base64", abc, CRYPT_STRING_BASE64, "YWJjZA==\r\n"},
        {"base64 nocrlf", abc, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, "YWJjZA=="},
        {"base64 nocr", abc, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCR, "YWJjZA==\n"},
        {"base64 lines of 64", big, CRYPT_STRING_BASE64,
         b64big.substr(0, 64) + "\r\n" + b64big.substr(64) + "\r\n"},
        {"header", abc, CRYPT_STRING_BASE64HEADER,
         "-----BEGIN CERTIFICATE-----\r\nYWJjZA==\r\n-----END CERTIFICATE-----\r\n"},
        {"hex", Bytes{0x0A, 0xFF, 0x00}, CRYPT_STRING_HEX, "0a ff 00\r\n"},
        {"hex nocrlf", Bytes{0xDE, 0xAD}, CRYPT_STRING_HEX | CRYPT_STRING_NOCRLF, "de ad"},
        {"hexraw", Bytes{0xDE, 0xAD}, CRYPT_STRING_HEXRAW, "dead\r\n"},
        {"hexraw nocrlf", Bytes{0xDE, 0xAD}, CRYPT_STRING_HEXRAW | CRYPT_STRING_NOCRLF, "dead"},
        {"empty", Bytes(), CRYPT_STRING_BASE64, ""},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(to_string(k.data, k.flags), k.text) << k.name;
    }
    // A 20-byte thumbprint in HEX | NOCRLF leaves 40 digits once blanks are removed.
    Bytes thumb(20, 0x5A);
    // The blanks stand between bytes, none at the end: 20 bytes make 40 digits and 19 blanks.
    std::string hex = to_string(thumb, CRYPT_STRING_HEX | CRYPT_STRING_NOCRLF);
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    EXPECT_EQ(hex.size(), 40u);
    // Binary passes through without a NUL.
    DWORD n = 0;
    ASSERT_TRUE(CryptBinaryToStringA(abc.data(), 4, CRYPT_STRING_BINARY, nullptr, &n));
    EXPECT_EQ(n, 4u);
    // Too small a buffer.
    char small[4];
    // n goes in as the capacity and comes back as the need even when the call fails: 8 Base64
    // characters, CR, LF and the NUL make 11.
    n = sizeof small;
    EXPECT_FALSE(CryptBinaryToStringA(abc.data(), 4, CRYPT_STRING_BASE64, small, &n));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_MORE_DATA);
    EXPECT_EQ(n, 11u);
    // The wide form writes the same text.
    wchar_t wide[32];
    // The wide capacity is counted in characters, not bytes.
    n = 32;
    ASSERT_TRUE(
        CryptBinaryToStringW(abc.data(), 4, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, wide, &n));
    EXPECT_STREQ(wide, L"YWJjZA==");
    EXPECT_EQ(n, 8u);
}

TEST(StringToBinary, AcceptsOnlyWhatItShould) {
    Bytes der = pki("signer-rsa.der");
    std::string b64 = to_string(der, CRYPT_STRING_BASE64);
    std::string pem = to_string(der, CRYPT_STRING_BASE64HEADER);
    // used is the format the decoder reports, which differs from flags when flags names a family:
    // a PEM text read with CRYPT_STRING_BASE64_ANY reports CRYPT_STRING_BASE64HEADER. Binary
    // belongs to CRYPT_STRING_ANY alone, so "<x/>" succeeds there while "<a/>" fails under
    // CRYPT_STRING_BASE64_ANY.
    struct Case {
        const char* name;
        std::string text;
        DWORD flags;
        bool ok;
        Bytes expect;
        DWORD used;
    } cases[] = {
        {"base64 with lines", b64, CRYPT_STRING_BASE64, true, der, CRYPT_STRING_BASE64},
        {"base64 with blanks and tabs", "YW Jj\tZA==", CRYPT_STRING_BASE64, true,
         Bytes{'a', 'b', 'c', 'd'}, CRYPT_STRING_BASE64},
        {"pem", "text before\n" + pem, CRYPT_STRING_BASE64HEADER, true, der,
         CRYPT_STRING_BASE64HEADER},
        {"pem through any", pem, CRYPT_STRING_BASE64_ANY, true, der, CRYPT_STRING_BASE64HEADER},
        {"base64 through any", b64, CRYPT_STRING_ANY, true, der, CRYPT_STRING_BASE64},
        {"binary through any", "<x/>", CRYPT_STRING_ANY, true, Bytes{'<', 'x', '/', '>'},
         CRYPT_STRING_BINARY},
        {"hex", "0a ff\r\n00", CRYPT_STRING_HEX, true, Bytes{0x0A, 0xFF, 0x00}, CRYPT_STRING_HEX},
        {"hexraw", "DEADbeef", CRYPT_STRING_HEXRAW, true, Bytes{0xDE, 0xAD, 0xBE, 0xEF},
         CRYPT_STRING_HEXRAW},
        {"xml", "<?xml version=\"1.0\"?><a>YWJj</a>", CRYPT_STRING_BASE64, false, {}, 0},
        {"xml through base64 any", "<a/>", CRYPT_STRING_BASE64_ANY, false, {}, 0},
        {"not a multiple of four", "YWJjZ", CRYPT_STRING_BASE64, false, {}, 0},
        {"padding inside", "YW==YWJj", CRYPT_STRING_BASE64, false, {}, 0},
        {"only padding", "====", CRYPT_STRING_BASE64, false, {}, 0},
        {"empty", "", CRYPT_STRING_BASE64, false, {}, 0},
        {"url-safe alphabet", "YW-j", CRYPT_STRING_BASE64, false, {}, 0},
        {"pem without end",
         "-----BEGIN CERTIFICATE-----\nYWJj\n",
         CRYPT_STRING_BASE64HEADER,
         false,
         {},
         0},
        {"hex odd digits", "abc", CRYPT_STRING_HEX, false, {}, 0},
        {"hex split byte", "a b", CRYPT_STRING_HEX, false, {}, 0},
        {"hex letters", "zz", CRYPT_STRING_HEXRAW, false, {}, 0},
    };
    for (const Case& k : cases) {
        Bytes out;
        DWORD used = 0;
        // Cleared for each row, so that a refused text must set ERROR_INVALID_DATA itself and
        // cannot pass on the error of an earlier row.
        CSP_SetLastError(0);
        EXPECT_EQ(from_string(k.text, k.flags, out, &used), k.ok) << k.name;
        if (k.ok) {
            EXPECT_EQ(out, k.expect) << k.name;
            EXPECT_EQ(used, k.used) << k.name;
        } else {
            EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_DATA) << k.name;
        }
    }
    // The wide form, and too small a buffer.
    DWORD n = 0;
    // A length of 0 means that the text runs to its NUL. Eight characters with two pads decode to
    // 8 / 4 * 3 - 2 = 4 bytes.
    ASSERT_TRUE(
        CryptStringToBinaryW(L"YWJjZA==", 0, CRYPT_STRING_BASE64, nullptr, &n, nullptr, nullptr));
    EXPECT_EQ(n, 4u);
    BYTE two[2];
    n = 2;
    EXPECT_FALSE(
        CryptStringToBinaryW(L"YWJjZA==", 0, CRYPT_STRING_BASE64, two, &n, nullptr, nullptr));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_MORE_DATA);
    EXPECT_EQ(n, 4u);
    // "YWJj" is a complete group on its own, so the refusal can only come from the Cyrillic letter
    // after it.
    EXPECT_FALSE(
        CryptStringToBinaryW(L"YWJj\x0416", 0, CRYPT_STRING_BASE64, nullptr, &n, nullptr, nullptr));
}

}  // namespace
