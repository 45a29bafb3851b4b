// ReasonFlags of RFC 5280: the revocation reasons a CRL distribution point covers.
#pragma once

#include <cstdint>

#include "asn1/asn1_bridge.h"
#include "asn1/private.h"

namespace Trovane {
namespace ASN1 {

// Bit n of the word is bit n of the BIT STRING; only bits 0 to 15 are encoded.
class CReasonFlags {
public:
    enum Flag : uint32_t {
        unused = 1u << 0,
        keyCompromise = 1u << 1,
        cACompromise = 1u << 2,
        affiliationChanged = 1u << 3,
        superseded = 1u << 4,
        cessationOfOperation = 1u << 5,
        certificateHold = 1u << 6,
        privilegeWithdrawn = 1u << 7,
        aACompromise = 1u << 8,
    };
    // The nine masks in bit order, then 0.
    static const uint32_t sequence[10];

    explicit CReasonFlags(uint32_t value = 0) : m_value(value) {}

    uint32_t get_value() const { return m_value; }
    void put_value(uint32_t value) { m_value = value; }
    // Bit (bit mod 32).
    bool get_bit(unsigned int bit) const { return (m_value >> (bit % 32)) & 1u; }
    void put_bit(unsigned int bit, bool on);
    void add_flag(Flag flag) { m_value |= flag; }
    void remove_flag(Flag flag) { m_value &= ~(uint32_t)flag; }
    // True when any bit of the mask is set.
    bool get_flag(Flag flag) const { return (m_value & flag) != 0; }

private:
    uint32_t m_value;
};

inline bool operator==(const CReasonFlags& a, const CReasonFlags& b) {
    return a.get_value() == b.get_value();
}
inline bool operator!=(const CReasonFlags& a, const CReasonFlags& b) {
    return !(a == b);
}

struct ASN1T_ReasonFlags_traits
    : CCodeClassT<asn1data::ASN1T_ReasonFlags, asn1data::ASN1C_ReasonFlags> {
    typedef asn1data::ASN1T_ReasonFlags ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const CReasonFlags& in);
    static void get(const ASN1_T& in, CReasonFlags& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

}  // namespace ASN1
}  // namespace Trovane
