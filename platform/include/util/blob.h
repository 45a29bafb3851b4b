// Byte strings of the utility library: encodings, hashes, signature values and serial numbers.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <vector>

#include "win32/types.h"

namespace Trovane {

// A byte string with value semantics. Errors are raised as ATL::CAtlException(E_INVALIDARG).
// The contents are never traced or logged by this class.
class CBlob {
public:
    // Flags of writeToHexString.
    enum HexFlags {
        HexPlain = 0,  // two upper-case digits per byte, no separators: "0AFF"
        HexDump = 1,   // three characters per byte, each pair followed by a space: "0A FF "
    };

    CBlob() = default;
    // Copies size bytes from data; a null data with a non-zero size is refused.
    CBlob(const unsigned char* data, size_t size);
    // size zero bytes.
    explicit CBlob(size_t size);

    CBlob(const CBlob&) = default;
    CBlob(CBlob&&) noexcept = default;
    CBlob& operator=(const CBlob&) = default;
    CBlob& operator=(CBlob&&) noexcept = default;
    ~CBlob() = default;

    // The bytes; null when the blob is empty.
    unsigned char* pbData() noexcept { return m_data.empty() ? nullptr : m_data.data(); }
    const unsigned char* pbData() const noexcept {
        return m_data.empty() ? nullptr : m_data.data();
    }
    size_t cbData() const noexcept { return m_data.size(); }
    bool empty() const noexcept { return m_data.empty(); }

    // Cuts or extends to size bytes; new bytes are zero.
    void resize(size_t size) { m_data.resize(size); }
    void reserve(size_t size) { m_data.reserve(size); }
    void clear() noexcept { m_data.clear(); }
    // Replaces the contents with size bytes from data (null data with a non-zero size is refused).
    void assign(const unsigned char* data, size_t size);

    void append(const CBlob& other);
    void append(const unsigned char* data, size_t size);
    CBlob& operator+=(const CBlob& other) {
        append(other);
        return *this;
    }

    // Reverses the byte order in place (CryptoAPI keeps integers and signatures little-endian).
    void reverse() noexcept;
    // A copy with the bytes in reverse order.
    CBlob reversed() const;

    // Byte-wise comparison; a blob that is a prefix of another orders first. Returns <0, 0, >0.
    int compare(const CBlob& other) const noexcept;

    // Hexadecimal text of the bytes, upper case; flags is HexPlain or HexDump, anything else is
    // refused. An empty blob gives "".
    std::string writeToHexString(int flags = HexPlain) const;
    // Replaces the contents with the bytes of hexadecimal text as writeToHexString(HexPlain)
    // writes it; both letter cases are read. An odd number of digits, any character that is not
    // a digit (blanks included) or a null pointer is refused and leaves the blob unchanged.
    // "" gives an empty blob.
    void readFromHexString(const char* text);
    void readFromHexString(const std::string& text);

    friend bool operator==(const CBlob& a, const CBlob& b) noexcept { return a.m_data == b.m_data; }
    friend bool operator!=(const CBlob& a, const CBlob& b) noexcept { return a.m_data != b.m_data; }
    friend bool operator<(const CBlob& a, const CBlob& b) noexcept { return a.compare(b) < 0; }
    friend bool operator>(const CBlob& a, const CBlob& b) noexcept { return a.compare(b) > 0; }
    friend bool operator<=(const CBlob& a, const CBlob& b) noexcept { return a.compare(b) <= 0; }
    friend bool operator>=(const CBlob& a, const CBlob& b) noexcept { return a.compare(b) >= 0; }

private:
    std::vector<unsigned char> m_data;
};

// An ordered list of blobs (for example the encoded certificates of a message). A distinct type,
// so that it can be told apart from a plain std::list<CBlob>.
class CBlobList : public std::list<CBlob> {
public:
    using std::list<CBlob>::list;
    CBlobList() = default;
};

}  // namespace Trovane
