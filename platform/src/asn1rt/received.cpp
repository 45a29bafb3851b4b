// Received Name encodings that need no encoding again.
#include "asn1rt/received.h"

#include <cstring>

#include "asn1rt/prim_desc.h"

namespace asn1rt {

namespace {

struct Der {
    unsigned char tag;
    const unsigned char* content;
    size_t length;  // of the content
    size_t total;   // header and content
};

// One header in DER's form (rtReadDerHeader) with a low tag number.
bool readDer(const unsigned char* p, size_t avail, Der& out) {
    ASN1TagInfo info;
    if (avail < 2 || (p[0] & 0x1F) == 0x1F || rtReadDerHeader(p, avail, &info) != ASN_OK) {
        return false;
    }
    out = Der{p[0], p + info.headerLength, info.contentLength, info.totalLength};
    return true;
}

// DER order of two encodings in a SET OF, as the runtime's encoder sorts them.
int derCompare(const Der& a, const Der& b) {
    size_t n = a.total < b.total ? a.total : b.total;
    int c = std::memcmp(a.content - (a.total - a.length), b.content - (b.total - b.length), n);
    if (c != 0) {
        return c;
    }
    return a.total < b.total ? -1 : (a.total > b.total ? 1 : 0);
}

// An attribute value (an open type): constructed and tagged values are kept byte for byte; a
// universal primitive must be one whose content has a single form.
bool valueIsDer(const Der& v) {
    const bool universal = (v.tag & 0xC0) == 0;
    const bool constructed = (v.tag & 0x20) != 0;
    if (!universal) {
        return true;
    }
    if (constructed) {
        return v.tag == 0x30 || v.tag == 0x31;  // other constructed universals are BER strings
    }
    switch (v.tag) {
        case 0x01:  // BOOLEAN
            return v.length == 1 && (v.content[0] == 0x00 || v.content[0] == 0xFF);
        case 0x05:  // NULL
            return v.length == 0;
        case 0x06:  // OBJECT IDENTIFIER
            return v.length != 0;
        case 0x1C:  // UniversalString
            return v.length % 4 == 0;
        case 0x1E:  // BMPString
            return v.length % 2 == 0;
        case 0x04:  // OCTET STRING
        case 0x0C:  // UTF8String
        case 0x12:  // NumericString
        case 0x13:  // PrintableString
        case 0x14:  // TeletexString
        case 0x15:  // VideotexString
        case 0x16:  // IA5String
        case 0x17:  // UTCTime
        case 0x18:  // GeneralizedTime
        case 0x19:  // GraphicString
        case 0x1A:  // VisibleString
        case 0x1B:  // GeneralString
            return true;
        default:
            return false;
    }
}

bool attributeIsDer(const Der& atv) {
    if (atv.tag != 0x30) {
        return false;
    }
    Der type{}, value{};
    if (!readDer(atv.content, atv.length, type) || type.tag != 0x06 || type.length == 0 ||
        !readDer(atv.content + type.total, atv.length - type.total, value)) {
        return false;
    }
    return type.total + value.total == atv.length && valueIsDer(value);
}

}  // namespace

bool nameIsDer(const unsigned char* data, size_t len) {
    Der name{};
    if (data == nullptr || !readDer(data, len, name) || name.tag != 0x30 || name.total != len) {
        return false;
    }
    for (size_t pos = 0; pos < name.length;) {
        Der rdn{};
        if (!readDer(name.content + pos, name.length - pos, rdn) || rdn.tag != 0x31 ||
            rdn.length == 0) {
            return false;
        }
        Der previous{};
        bool first = true;
        for (size_t at = 0; at < rdn.length;) {
            Der atv{};
            if (!readDer(rdn.content + at, rdn.length - at, atv) || !attributeIsDer(atv)) {
                return false;
            }
            if (!first && derCompare(previous, atv) > 0) {
                return false;  // written sorted
            }
            previous = atv;
            first = false;
            at += atv.total;
        }
        pos += rdn.total;
    }
    return true;
}

}  // namespace asn1rt
