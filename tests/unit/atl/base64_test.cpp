/*
 * Checks the ATL Base64 encoder and decoder against known vectors, the openssl command line and
 * worked edge cases. One helper asks for the required length, encodes into exactly that much room
 * and expects both lengths to agree; another decodes in front of guard bytes and turns a refusal
 * into a marker string, so most tests just compare strings. Sizing queries, null pointers and
 * negative lengths go straight to the library, since the helpers hide the length argument. The
 * openssl comparison passes its input through a file in the test home.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "atl/atlenc.h"
#include "test_home.h"

namespace {

std::string Encode(const std::string& bytes, DWORD flags) {
    int n = ATL::Base64EncodeGetRequiredLength(static_cast<int>(bytes.size()), flags);
    // For empty input n is 0, and &out[0] then points at the string's own terminator, so the
    // encoder still gets a non-null pointer.
    std::string out(static_cast<size_t>(n), '?');
    int len = n;
    EXPECT_TRUE(ATL::Base64Encode(reinterpret_cast<const BYTE*>(bytes.data()),
                                  static_cast<int>(bytes.size()), &out[0], &len, flags));
    EXPECT_EQ(len, n) << "the required length is exact";
    out.resize(static_cast<size_t>(len));
    return out;
}

// Decodes into a buffer with guard bytes behind it; returns the bytes or "<FALSE>".
std::string Decode(const std::string& text, int room) {
    // The 8 extra bytes keep data() non-null even when room is 0, so a zero-room case is a real
    // refusal and not the null-buffer length query.
    std::vector<BYTE> buf(static_cast<size_t>(room) + 8, 0xEE);
    int len = room;
    if (!ATL::Base64Decode(text.data(), static_cast<int>(text.size()), buf.data(), &len)) {
        for (size_t i = 0; i < buf.size(); ++i) {
            EXPECT_EQ(buf[i], 0xEE) << "a refused decode writes nothing";
        }
        return "<FALSE>";
    }
    for (size_t i = static_cast<size_t>(room); i < buf.size(); ++i) {
        EXPECT_EQ(buf[i], 0xEE) << "nothing written past the buffer";
    }
    return std::string(buf.begin(), buf.begin() + len);
}

// Returns what the command prints, or an empty string if the pipe can't be opened. The exit status
// is dropped, so callers have to judge success by the output.
std::string RunCommand(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char chunk[256];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) {
        out.append(chunk, n);
    }
    pclose(p);
    return out;
}

TEST(Base64, Rfc4648Vectors) {
    const struct {
        const char* plain;
        const char* padded;
        const char* unpadded;
    } vectors[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(Encode(v.plain, ATL_BASE64_FLAG_NONE), v.padded);
        EXPECT_EQ(Encode(v.plain, ATL_BASE64_FLAG_NOPAD), v.unpadded);
        EXPECT_EQ(Decode(v.padded, 10), v.plain);
        EXPECT_EQ(Decode(v.unpadded, 10), v.plain);
    }
    const std::string allBytes = [] {
        std::string s;
        for (int i = 0; i < 256; ++i) {
            s.push_back(static_cast<char>(i));
        }
        return s;
    }();
    // 256 bytes encode to 344 characters over several lines, so this also makes the decoder skip
    // CR LF, with room for exactly the 256 bytes.
    EXPECT_EQ(Decode(Encode(allBytes, ATL_BASE64_FLAG_NONE), 256), allBytes);
}

TEST(Base64, LineLayoutMatchesOpenssl) {
    std::string bytes;
    for (int i = 0; i < 100; ++i) {
        bytes.push_back(static_cast<char>(i * 7 + 3));
    }
    std::string path = trv_test::home() + "/b64-input.bin";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before openssl reads it.
    std::ofstream(path, std::ios::binary) << bytes;
    std::string reference = RunCommand("openssl base64 -A -in '" + path + "'");
    while (!reference.empty() && (reference.back() == '\n' || reference.back() == '\r')) {
        reference.pop_back();
    }
    // 100 bytes make 34 groups of 4 characters, hence 136. The assertion has to stop the test
    // here: with an empty reference, substr(76) below would throw.
    ASSERT_EQ(reference.size(), 136u) << "openssl base64 is needed for this test";

    // 33 complete groups and one byte: a full line, CR LF, then 14 groups and "xx==".
    std::string lines = Encode(bytes, ATL_BASE64_FLAG_NONE);
    EXPECT_EQ(lines, reference.substr(0, 76) + "\r\n" + reference.substr(76));
    EXPECT_EQ(Encode(bytes, ATL_BASE64_FLAG_NOCRLF), reference);
    EXPECT_EQ(Decode(lines, 100), bytes);
}

TEST(Base64, LineBreakEdges) {
    struct {
        int bytes;
        std::vector<int> lines;  // line lengths between CR LF
    } cases[] = {
        {56, {76}},       // 18 groups + a final 2-byte group fill one line
        {57, {76}},       // exactly one line: no CR LF after it
        {58, {76, 4}},    // the padded group starts the next line
        {114, {76, 76}},  // two full lines
        {171, {76, 76, 76}}, {1, {4}},
    };
    for (const auto& c : cases) {
        std::string text = Encode(std::string(static_cast<size_t>(c.bytes), 'A'), 0);
        std::vector<int> lengths;
        size_t start = 0;
        // Each pass records the text before one CR LF and moves past it; the rest is added after
        // the loop. A break after the last line would therefore show up as an extra length of 0,
        // for example {76, 0} for 57 bytes.
        for (size_t pos; (pos = text.find("\r\n", start)) != std::string::npos; start = pos + 2) {
            lengths.push_back(static_cast<int>(pos - start));
        }
        lengths.push_back(static_cast<int>(text.size() - start));
        EXPECT_EQ(lengths, c.lines) << c.bytes << " bytes";
        // The first LF has to sit right after the first CR, at index 77 for 58 bytes. The npos
        // case is separate because npos + 1 would wrap to 0.
        EXPECT_EQ(text.find('\n'), text.find("\r\n") == std::string::npos ? std::string::npos
                                                                          : text.find("\r\n") + 1);
    }
}

TEST(Base64, EncoderSizingAndRefusals) {
    const BYTE data[4] = {1, 2, 3, 4};
    char out[16];
    std::fill(out, out + sizeof out, '#');
    int len = 7;  // needs 8
    EXPECT_FALSE(ATL::Base64Encode(data, 4, out, &len));
    EXPECT_EQ(len, 8);
    EXPECT_EQ(out[0], '#');
    len = 0;
    // A null output with length 0 still reports the 8 characters needed, but the encoder returns
    // FALSE; the decoder's null query further down returns TRUE.
    EXPECT_FALSE(ATL::Base64Encode(data, 4, nullptr, &len));
    EXPECT_EQ(len, 8);
    EXPECT_FALSE(ATL::Base64Encode(data, -1, out, &len));
    EXPECT_FALSE(ATL::Base64Encode(nullptr, 4, out, &len));
    EXPECT_FALSE(ATL::Base64Encode(data, 4, out, nullptr));
    len = 8;
    EXPECT_TRUE(ATL::Base64Encode(data, 4, out, &len));
    EXPECT_EQ(std::string(out, 9), "AQIDBA==#");  // no NUL written

    EXPECT_EQ(ATL::Base64EncodeGetRequiredLength(-1), -1);
    EXPECT_EQ(ATL::Base64EncodeGetRequiredLength(INT_MAX), -1);  // would pass INT_MAX
    EXPECT_EQ(ATL::Base64EncodeGetRequiredLength(INT_MAX, ATL_BASE64_FLAG_NOCRLF), -1);
    // The result, 2000000000, fits an int, but the intermediate 1500000000 * 4 does not, so the
    // size has to be computed in a wider type or divided first.
    EXPECT_GT(ATL::Base64EncodeGetRequiredLength(1500000000, ATL_BASE64_FLAG_NOCRLF), 0);
    len = INT_MAX;
    // The array holds 4 bytes, so the refusal must come from the size calculation before any input
    // is read.
    EXPECT_FALSE(ATL::Base64Encode(data, INT_MAX, out, &len));
    // This length is an upper bound, not an exact size: 12 characters decode to at most 9 bytes.
    EXPECT_EQ(ATL::Base64DecodeGetRequiredLength(12), 12);
    EXPECT_EQ(ATL::Base64DecodeGetRequiredLength(-3), 0);
}

// Characters outside the alphabet, '=' included, are skipped and don't end a group. "Zg==Zg=="
// thus reads as "ZgZg", giving 66 06 60, while "xml" carries 18 bits and yields the two bytes C6
// 69. A NUL does end the input.
TEST(Base64, DecoderRobustness) {
    const struct {
        const char* name;
        std::string text;
        int room;
        std::string expected;
    } cases[] = {
        {"line breaks and blanks", "Zm9v\r\nYm Fy\t", 10, "foobar"},
        {"garbage skipped", "Z!m@9#v$", 10, "foo"},
        {"padding inside is skipped", "Zg==Zg==", 10, std::string("f\x06\x60", 3)},
        {"stops at NUL", std::string("Zm9v\0YmFy", 9), 10, "foo"},
        {"lone character", "Zm9vY", 10, "foo"},
        {"truncated group", "Zm9vYm", 10, "foob"},
        {"letters within markup", "<?xml?>", 10, "\xc6i"},  // "xml" is three characters
        {"nothing", "!!!", 10, ""},
        {"too small", "Zm9vYmFy", 5, "<FALSE>"},
        {"exact room", "Zm9vYmFy", 6, "foobar"},
        {"zero room", "Zg==", 0, "<FALSE>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Decode(c.text, c.room), c.expected) << c.name;
    }

    int len = 2;
    BYTE buf[8];
    EXPECT_FALSE(ATL::Base64Decode("Zm9vYmFy", 8, buf, &len));
    EXPECT_EQ(len, 6) << "the required length is reported";
    len = 0;
    EXPECT_TRUE(ATL::Base64Decode("Zm9vYmFy", 8, nullptr, &len));
    EXPECT_EQ(len, 6);
    len = 8;
    EXPECT_FALSE(ATL::Base64Decode("Zg==", -1, buf, &len));
    EXPECT_FALSE(ATL::Base64Decode(nullptr, 4, buf, &len));
    EXPECT_FALSE(ATL::Base64Decode("Zg==", 4, buf, nullptr));
    len = -1;
    EXPECT_FALSE(ATL::Base64Decode("Zg==", 4, buf, &len));
}

}  // namespace
