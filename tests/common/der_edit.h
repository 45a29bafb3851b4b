// Test inputs made from real certificates and CRLs: one element of the signed part replaced, the
// lengths around it written again. Elements are found with the runtime's TLV reader.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "asn1rt/asn1rt.h"

namespace der_edit {

using Bytes = std::vector<unsigned char>;

// The whole encodings of the elements inside a constructed value.
inline std::vector<Bytes> elements(const Bytes& tlv) {
    std::vector<Bytes> out;
    ASN1TagInfo outer;
    EXPECT_EQ(rtReadTLV(tlv.data(), tlv.size(), &outer), 0);
    size_t pos = outer.headerLength;
    size_t end = outer.headerLength + outer.contentLength;
    while (pos < end) {
        ASN1TagInfo e;
        if (rtReadTLV(tlv.data() + pos, end - pos, &e) != 0) {
            ADD_FAILURE() << "unreadable element at " << pos;
            break;
        }
        out.emplace_back(tlv.begin() + (long)pos, tlv.begin() + (long)(pos + e.totalLength));
        pos += e.totalLength;
    }
    return out;
}

// A value with a one-octet tag and these elements as its content (definite length).
inline Bytes constructed(unsigned char tag, const std::vector<Bytes>& elems) {
    Bytes content;
    for (const Bytes& e : elems) {
        content.insert(content.end(), e.begin(), e.end());
    }
    Bytes out{tag};
    size_t n = content.size();
    if (n < 0x80) {
        out.push_back((unsigned char)n);
    } else {
        Bytes len;
        for (; n != 0; n >>= 8) {
            len.insert(len.begin(), (unsigned char)n);
        }
        out.push_back((unsigned char)(0x80 | len.size()));
        out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// The same value with an indefinite length.
inline Bytes indefinite(unsigned char tag, const std::vector<Bytes>& elems) {
    Bytes out{tag, 0x80};
    for (const Bytes& e : elems) {
        out.insert(out.end(), e.begin(), e.end());
    }
    out.insert(out.end(), {0x00, 0x00});
    return out;
}

// A certificate or CRL with element i of its signed part (tbsCertificate, tbsCertList) replaced.
inline Bytes with_tbs_element(const Bytes& signedObject, size_t i, const Bytes& element) {
    std::vector<Bytes> parts = elements(signedObject);
    std::vector<Bytes> tbs = elements(parts.at(0));
    tbs.at(i) = element;
    parts[0] = constructed(0x30, tbs);
    return constructed(0x30, parts);
}

}  // namespace der_edit
