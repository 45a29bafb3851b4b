// Byte strings: construction, order and hexadecimal text.
#include "util/blob.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "atl/atlexcept.h"

namespace Trovane {

namespace {

// Holds a run of bytes in one vector, m_data, and fills, extends, orders and hex-codes it. Bad
// arguments leave through AtlThrow with E_INVALIDARG before m_data is changed, so a refused call
// keeps the old bytes. Plain hex text reads back to the same bytes, while the dump form puts in
// spaces, which the reader refuses.
const char kHexDigits[] = "0123456789ABCDEF";

int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

}  // namespace

CBlob::CBlob(const unsigned char* data, size_t size) {
    assign(data, size);
}

CBlob::CBlob(size_t size) : m_data(size, 0) {}

void CBlob::assign(const unsigned char* data, size_t size) {
    if (data == nullptr && size != 0) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    m_data.assign(data, data + size);
}

void CBlob::append(const CBlob& other) {
    append(other.pbData(), other.cbData());
}

// The size is tested first, so a null pointer with size 0 adds nothing and is no error.
void CBlob::append(const unsigned char* data, size_t size) {
    if (size == 0) {
        return;
    }
    if (data == nullptr) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    // std::less orders pointers even into unrelated arrays, which a plain < does not promise.
    // Appending a blob to itself arrives here with data equal to begin and takes the copying path.
    std::less<const unsigned char*> before;
    const unsigned char* begin = m_data.data();
    if (!m_data.empty() && !before(data, begin) && before(data, begin + m_data.size())) {
        // The source lies inside this blob: copy it out before the vector can move.
        std::vector<unsigned char> bytes(data, data + size);
        m_data.insert(m_data.end(), bytes.begin(), bytes.end());
        return;
    }
    m_data.insert(m_data.end(), data, data + size);
}

void CBlob::reverse() noexcept {
    std::reverse(m_data.begin(), m_data.end());
}

CBlob CBlob::reversed() const {
    CBlob copy(*this);
    copy.reverse();
    return copy;
}

// Bytes compare as unsigned, and on a common prefix the shorter blob comes first: 01 sorts before
// 01 00, and both before 02.
int CBlob::compare(const CBlob& other) const noexcept {
    size_t common = std::min(m_data.size(), other.m_data.size());
    if (common != 0) {
        int r = std::memcmp(m_data.data(), other.m_data.data(), common);
        if (r != 0) {
            return r < 0 ? -1 : 1;
        }
    }
    if (m_data.size() == other.m_data.size()) {
        return 0;
    }
    return m_data.size() < other.m_data.size() ? -1 : 1;
}

std::string CBlob::writeToHexString(int flags) const {
    if (flags != HexPlain && flags != HexDump) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    // The dump form puts a space after the last byte too: 0A FF becomes "0A FF " with six
    // characters.
    const size_t perByte = flags == HexDump ? 3 : 2;
    std::string text;
    text.reserve(m_data.size() * perByte);
    for (unsigned char b : m_data) {
        text.push_back(kHexDigits[b >> 4]);
        text.push_back(kHexDigits[b & 0x0F]);
        if (flags == HexDump) {
            text.push_back(' ');
        }
    }
    return text;
}

void CBlob::readFromHexString(const char* text) {
    if (text == nullptr) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    // The explicit std::string picks the other overload; passing text itself would call this one
    // again without end.
    readFromHexString(std::string(text));
}

void CBlob::readFromHexString(const std::string& text) {
    if (text.size() % 2 != 0) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    std::vector<unsigned char> bytes(text.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        int hi = hexValue(text[2 * i]);
        int lo = hexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            ATL::AtlThrow(E_INVALIDARG);
        }
        bytes[i] = static_cast<unsigned char>((hi << 4) | lo);
    }
    // Decoding went into a separate vector, so a bad digit halfway has not disturbed the blob.
    // Empty text gets here and empties it.
    m_data.swap(bytes);
}

}  // namespace Trovane
