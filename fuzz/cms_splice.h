// Finds the unsigned attributes of the first signer of a DER signed message and puts other bytes
// in their place, fixing the lengths of the elements around them. The fuzz targets use it to give
// hostile unsigned attributes to a signer whose signature still verifies; the seed maker uses it
// to cut the unsigned attributes out of the signatures it makes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz {

using Bytes = std::vector<uint8_t>;

// One DER element: where it starts, the size of its header and of its content.
struct Element {
    size_t start = 0;
    size_t header = 0;
    size_t length = 0;
    uint8_t tag = 0;
    size_t content() const { return start + header; }
    size_t end() const { return start + header + length; }
};

// Reads the element at `at` (single-byte tags and definite lengths only).
inline bool read_element(const Bytes& b, size_t at, size_t end, Element& e) {
    if (at + 2 > end || (b[at] & 0x1F) == 0x1F) {
        return false;
    }
    e.start = at;
    e.tag = b[at];
    uint8_t first = b[at + 1];
    size_t length = 0, header = 2;
    if (first < 0x80) {
        length = first;
    } else {
        size_t n = first & 0x7F;
        if (n == 0 || n > 4 || at + 2 + n > end) {
            return false;
        }
        for (size_t i = 0; i < n; ++i) {
            length = (length << 8) | b[at + 2 + i];
        }
        header += n;
    }
    if (length > end - at - header) {
        return false;
    }
    e.header = header;
    e.length = length;
    return true;
}

// The elements from the ContentInfo down to the first SignerInfo, and the span of its unsigned
// attributes ([1], empty at the SignerInfo's end when it has none).
struct SignerPath {
    std::vector<Element> outer;  // ContentInfo, [0], SignedData, signerInfos, SignerInfo
    size_t from = 0, to = 0;
};

inline bool find_first_signer(const Bytes& msg, SignerPath& path) {
    Element e;
    if (!read_element(msg, 0, msg.size(), e) || e.tag != 0x30) {
        return false;
    }
    path.outer.assign(1, e);
    Element type, wrapper, signedData;
    if (!read_element(msg, e.content(), e.end(), type) || type.tag != 0x06 ||
        !read_element(msg, type.end(), e.end(), wrapper) || wrapper.tag != 0xA0 ||
        !read_element(msg, wrapper.content(), wrapper.end(), signedData) ||
        signedData.tag != 0x30) {
        return false;
    }
    path.outer.push_back(wrapper);
    path.outer.push_back(signedData);
    // signerInfos is the last element of SignedData.
    Element last, item;
    bool any = false;
    for (size_t at = signedData.content(); at < signedData.end(); at = item.end()) {
        if (!read_element(msg, at, signedData.end(), item)) {
            return false;
        }
        last = item;
        any = true;
    }
    Element signer;
    if (!any || last.tag != 0x31 || !read_element(msg, last.content(), last.end(), signer) ||
        signer.tag != 0x30) {
        return false;
    }
    path.outer.push_back(last);
    path.outer.push_back(signer);
    path.from = path.to = signer.end();
    for (size_t at = signer.content(); at < signer.end(); at = item.end()) {
        if (!read_element(msg, at, signer.end(), item)) {
            return false;
        }
        if (item.tag == 0xA1 && item.end() == signer.end()) {
            path.from = item.start;
        }
    }
    return true;
}

inline void put_header(Bytes& out, uint8_t tag, size_t length) {
    out.push_back(tag);
    if (length < 0x80) {
        out.push_back(static_cast<uint8_t>(length));
        return;
    }
    uint8_t bytes[8];
    int n = 0;
    for (size_t l = length; l != 0; l >>= 8) {
        bytes[n++] = static_cast<uint8_t>(l);
    }
    out.push_back(static_cast<uint8_t>(0x80 | n));
    while (n > 0) {
        out.push_back(bytes[--n]);
    }
}

// The message with the first signer's unsigned attributes replaced by [1] { attributes } (by
// nothing when attributes is empty).
inline Bytes splice_unsigned(const Bytes& msg, const SignerPath& path, const uint8_t* attributes,
                             size_t size) {
    Bytes inner;
    if (size != 0) {
        put_header(inner, 0xA1, size);
        inner.insert(inner.end(), attributes, attributes + size);
    }
    size_t from = path.from, to = path.to;
    for (size_t i = path.outer.size(); i-- > 0;) {
        const Element& e = path.outer[i];
        Bytes content(msg.begin() + e.content(), msg.begin() + from);
        content.insert(content.end(), inner.begin(), inner.end());
        content.insert(content.end(), msg.begin() + to, msg.begin() + e.end());
        inner.clear();
        put_header(inner, e.tag, content.size());
        inner.insert(inner.end(), content.begin(), content.end());
        from = e.start;
        to = e.end();
    }
    Bytes out(msg.begin(), msg.begin() + from);
    out.insert(out.end(), inner.begin(), inner.end());
    out.insert(out.end(), msg.begin() + to, msg.end());
    return out;
}

}  // namespace fuzz
