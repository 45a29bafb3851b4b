// The check of a received SignerInfo or Attribute before its pieces are taken as received. A walk
// over the TLVs in place settles the usual case, definite lengths in the shape the type library
// reads: every value it passes, the type library's decoder passes as well. What it does not pass
// (any fault, and the other BER forms: indefinite lengths, constructed strings, long-form tags)
// goes to the type library's full decode (for a signer, of both its SignerInfo types), whose status
// is the verdict, so what is refused and with which error stays the type library's. The walk builds
// nothing and allocates nothing.
#include <cstring>

#include "asn1data/cms.h"
#include "asn1rt/received.h"
#include "asn1rt/tlv.h"
#include "capi/msg/msg_impl.h"

namespace trv::capi::msg {

namespace {

// Values nested deeper are left to the type library.
constexpr size_t kMaxDepth = 64;
// The decoder's limit on a whole input.
constexpr size_t kMaxInput = 0x7FFFFFFF;

constexpr uint8_t kConstructed = 0x20;
constexpr uint8_t kClassMask = 0xC0;

// One value read in the strict form.
struct Item {
    const uint8_t* p = nullptr;
    uint8_t tag = 0;
    size_t header = 0;
    size_t length = 0;
    const uint8_t* content() const { return p + header; }
    size_t total() const { return header + length; }
    bool constructed() const { return (tag & kConstructed) != 0; }
    bool universal() const { return (tag & kClassMask) == 0; }
};

// The value at p (n octets available) when its header has the strict form (rtReadUsualHeader; a
// long-form length only before content: the decoder refuses one that ends its input).
bool strict_item(const uint8_t* p, size_t n, Item& out) {
    if (!rtReadUsualHeader(p, n, false, &out.header, &out.length)) {
        return false;
    }
    out.p = p;
    out.tag = p[0];
    return true;
}

// The members of a constructed value, read one by one.
class Members {
public:
    explicit Members(const Item& parent) : m_p(parent.content()), m_n(parent.length) {}
    bool empty() const { return m_n == 0; }
    // The next member in the strict form; false at the end or on any other form.
    bool next(Item& out) {
        if (m_n == 0 || !strict_item(m_p, m_n, out)) {
            return false;
        }
        m_p += out.total();
        m_n -= out.total();
        return true;
    }
    // The next member when it has this tag; nothing is consumed otherwise.
    bool next_if(uint8_t tag, Item& out) { return m_n != 0 && m_p[0] == tag && next(out); }

private:
    const uint8_t* m_p;
    size_t m_n;
};

// Every value inside a constructed value of any type in the strict form, to the innermost (the
// type library reads each header of its input, inside open types too). A loop rather than a
// recursion: the evidence in a long-term signer runs to hundreds of values.
bool strict_tree(const Item& v, size_t depth) {
    const uint8_t* ends[kMaxDepth];
    size_t open = 0;
    const uint8_t* p = v.content();
    const uint8_t* end = p + v.length;
    for (;;) {
        while (p == end) {
            if (open == 0) {
                return true;
            }
            end = ends[--open];
        }
        Item c;
        if (!strict_item(p, static_cast<size_t>(end - p), c)) {
            return false;
        }
        if (c.constructed()) {
            if (depth + open >= kMaxDepth) {
                return false;
            }
            ends[open++] = end;
            end = c.content() + c.length;
            p = c.content();
        } else {
            p += c.total();
        }
    }
}

// A value of an open type (an attribute value, algorithm parameters, a name's attribute value).
// The type library keeps it as received; it refuses a primitive SEQUENCE or SET, and reads the
// other constructed universal types as BER strings, left to it.
bool open_value(const Item& v, size_t depth) {
    if (!v.constructed()) {
        return !v.universal() || (v.tag != 0x10 && v.tag != 0x11);
    }
    if (v.universal() && v.tag != 0x30 && v.tag != 0x31) {
        return false;
    }
    return strict_tree(v, depth);
}

// OBJECT IDENTIFIER: one the runtime's decoder takes.
bool oid_value(const Item& v) {
    ASN1OBJID arcs;
    return v.tag == 0x06 && rtOidDecode(v.content(), v.length, &arcs) == ASN_OK;
}

// INTEGER in its shortest form; with small, one the runtime holds in 32 bits.
bool integer_value(const Item& v, bool small) {
    if (v.tag != 0x02 || v.length == 0 || (small && v.length > 4)) {
        return false;
    }
    const uint8_t* c = v.content();
    return v.length == 1 ||
           !((c[0] == 0x00 && (c[1] & 0x80) == 0) || (c[0] == 0xFF && (c[1] & 0x80) != 0));
}

// AlgorithmIdentifier ::= SEQUENCE { algorithm OBJECT IDENTIFIER, parameters ANY OPTIONAL }
bool algorithm(const Item& v, size_t depth) {
    if (v.tag != 0x30) {
        return false;
    }
    Members m(v);
    Item oid;
    Item params;
    if (!m.next(oid) || !oid_value(oid)) {
        return false;
    }
    return m.empty() || (m.next(params) && open_value(params, depth + 1) && m.empty());
}

// Name ::= SEQUENCE OF SET OF SEQUENCE { type OBJECT IDENTIFIER, value ANY }; an empty RDN is left
// to the type library.
bool name(const Item& v, size_t depth) {
    if (v.tag != 0x30) {
        return false;
    }
    Members rdns(v);
    Item rdn;
    while (!rdns.empty()) {
        if (!rdns.next(rdn) || rdn.tag != 0x31 || rdn.length == 0) {
            return false;
        }
        Members atvs(rdn);
        Item atv;
        while (!atvs.empty()) {
            if (!atvs.next(atv) || atv.tag != 0x30) {
                return false;
            }
            Members parts(atv);
            Item type;
            Item value;
            if (!parts.next(type) || !oid_value(type) || !parts.next(value) ||
                !open_value(value, depth + 3) || !parts.empty()) {
                return false;
            }
        }
    }
    return true;
}

// SignerIdentifier ::= CHOICE { issuerAndSerialNumber, subjectKeyIdentifier [0] IMPLICIT OCTETS }
bool signer_id(const Item& v, size_t depth) {
    if (v.tag == 0x80) {
        return true;
    }
    if (v.tag != 0x30) {
        return false;
    }
    Members m(v);
    Item issuer;
    Item serial;
    return m.next(issuer) && name(issuer, depth + 1) && m.next(serial) &&
           integer_value(serial, false) && m.empty();
}

// Attribute ::= SEQUENCE { attrType OBJECT IDENTIFIER, attrValues SET OF ANY }; its values are
// counted in *parts when given.
bool attribute(const Item& v, size_t depth, size_t* parts = nullptr) {
    if (v.tag != 0x30) {
        return false;
    }
    Members m(v);
    Item type;
    Item values;
    if (!m.next(type) || !oid_value(type) || !m.next(values) || values.tag != 0x31 || !m.empty()) {
        return false;
    }
    Members each(values);
    Item value;
    while (!each.empty()) {
        if (!each.next(value) || !open_value(value, depth + 2)) {
            return false;
        }
        if (parts != nullptr) {
            ++*parts;
        }
    }
    return true;
}

// [0] or [1] IMPLICIT SET OF Attribute: the attributes and their values counted in *parts.
bool attributes(const Item& v, size_t depth, size_t* parts) {
    Members m(v);
    Item a;
    while (!m.empty()) {
        if (!m.next(a) || !attribute(a, depth + 1, parts)) {
            return false;
        }
        ++*parts;
    }
    return true;
}

// The whole input as one value of the strict form.
bool whole_item(const uint8_t* p, size_t n, Item& out) {
    return p != nullptr && n <= kMaxInput && strict_item(p, n, out) && out.total() == n;
}

}  // namespace

bool der_signer_info(const uint8_t* p, size_t n, size_t* parts) {
    // SignerInfo ::= SEQUENCE { version, sid, digestAlgorithm, signedAttrs [0] OPTIONAL,
    //     signatureAlgorithm, signature OCTET STRING, unsignedAttrs [1] OPTIONAL }
    Item si;
    if (!whole_item(p, n, si) || si.tag != 0x30) {
        return false;
    }
    Members m(si);
    Item version;
    Item sid;
    Item digestAlg;
    Item field;
    if (!m.next(version) || !integer_value(version, true) || !m.next(sid) || !signer_id(sid, 1) ||
        !m.next(digestAlg) || !algorithm(digestAlg, 1)) {
        return false;
    }
    size_t counted = 0;
    if (m.next_if(0xA0, field) && !attributes(field, 1, &counted)) {
        return false;
    }
    if (!m.next(field) || !algorithm(field, 1) || !m.next(field) || field.tag != 0x04) {
        return false;
    }
    if (m.next_if(0xA1, field) && !attributes(field, 1, &counted)) {
        return false;
    }
    if (!m.empty()) {
        return false;
    }
    if (parts != nullptr) {
        *parts = counted;
    }
    return true;
}

bool der_attribute(const uint8_t* p, size_t n) {
    Item a;
    return whole_item(p, n, a) && attribute(a, 0);
}

void check_signer_info(const uint8_t* p, size_t n) {
    if (!der_signer_info(p, n)) {
        check_asn1(asn1rt::checkItemBytes(asn1data::SignerInfo_it(), p, n));
        // The signer's readers (this layer's signer decoding, a time-stamp token's signer) take
        // the issuer as received, a constructed SEQUENCE; the Name's SEQUENCE OF above takes a
        // primitive one too. Only what both read is a signer.
        check_asn1(asn1rt::checkItemBytes(asn1data::SignerInfoAsReceived_it(), p, n));
    }
}

void check_attribute(const uint8_t* p, size_t n) {
    if (!der_attribute(p, n)) {
        check_asn1(asn1rt::checkItemBytes(asn1data::Attribute_it(), p, n));
    }
}

}  // namespace trv::capi::msg
