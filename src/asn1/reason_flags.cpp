// Reason flags.
#include "asn1/reason_flags.h"

namespace Trovane {
namespace ASN1 {

// Converts the reason flags between a 32-bit word and the ASN.1 BIT STRING, testing and setting
// one bit at a time. Writing starts from sixteen zero bits, while reading accepts up to 32.
const uint32_t CReasonFlags::sequence[10] = {unused,          keyCompromise,
                                             cACompromise,    affiliationChanged,
                                             superseded,      cessationOfOperation,
                                             certificateHold, privilegeWithdrawn,
                                             aACompromise,    0};

void CReasonFlags::put_bit(unsigned int bit, bool on) {
    uint32_t mask = 1u << (bit % 32);
    m_value = on ? (m_value | mask) : (m_value & ~mask);
}

void ASN1T_ReasonFlags_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const CReasonFlags& in) {
    ASN1_T bits{};
    unsigned char zero[2] = {0, 0};
    checkCoding(rtSetBitStr(ctxt, &bits, zero, 16));
    // Bits 16 to 31 of the word are left out without an error.
    for (uint32_t n = 0; n < 16; ++n) {
        if (in.get_bit(n)) {
            checkCoding(rtBitStrSet(ctxt, &bits, n, true));
        }
    }
    out = bits;
}

void ASN1T_ReasonFlags_traits::get(const ASN1_T& in, CReasonFlags& out) {
    CReasonFlags flags;
    // The limit of 32 matters because put_bit wraps: bit 32 would land on bit 0 and set unused.
    for (uint32_t n = 0; n < in.numbits && n < 32; ++n) {
        if (rtBitStrTest(in, n)) {
            flags.put_bit(n, true);
        }
    }
    // Replaces the whole word, so flags that out held before do not linger.
    out = flags;
}

void ASN1T_ReasonFlags_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(asn1data::asn1Copy_ReasonFlags(ctxt, &in, &out));
}

}  // namespace ASN1
}  // namespace Trovane
