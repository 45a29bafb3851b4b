// Helpers on the primitive forms that callers fill and test themselves: object identifiers
// checked and compared, octet, bit and open-type values copied into a context, single bits.
#include <cstring>

#include "asn1rt/asn1rt.h"
#include "asn1rt/prim_desc.h"

// Lets callers check, compare and fill the runtime's primitive values without running an encoder.
// The setters check their input first, then copy the bytes into the caller's context and store
// pointer and count only after the copy worked, so a failed call leaves the value as it was.
// Single-bit access numbers bits from the top of the first byte, and changing a bit moves the
// value to a new buffer.
bool rtOidIsValid(const ASN1OBJID& oid) {
    if (oid.numids < 2 || oid.numids > ASN_K_MAXSUBIDS || oid.subid[0] > 2) {
        return false;
    }
    // Encoding merges the first two arcs into 40 * first + second. Were 1.40 allowed, it would
    // give 80 and be read back as 2.0.
    return oid.subid[0] == 2 || oid.subid[1] < 40;
}

bool rtOidEqual(const ASN1OBJID& a, const ASN1OBJID& b) {
    if (a.numids != b.numids || a.numids > ASN_K_MAXSUBIDS) {
        return false;
    }
    // Only the arcs in use are compared; whatever lies beyond numids does not count.
    return std::memcmp(a.subid, b.subid, a.numids * sizeof(uint32_t)) == 0;
}
bool operator==(const ASN1OBJID& a, const ASN1OBJID& b) {
    return rtOidEqual(a, b);
}
bool operator!=(const ASN1OBJID& a, const ASN1OBJID& b) {
    return !rtOidEqual(a, b);
}

namespace {

// Copies n bytes into the context and sets a primitive's data and count only once that worked.
int copyInto(ASN1CTXT* ctxt, const void* data, size_t n, const unsigned char** outData,
             uint32_t* outCount, uint32_t count) {
    unsigned char* d = rtMemHeapDup(ctxt, data, n);
    if (d == nullptr) {
        return ASN_E_NOMEM;
    }
    *outData = d;
    *outCount = count;
    return ASN_OK;
}

}  // namespace

int rtSetOctStr(ASN1CTXT* ctxt, ASN1TDynOctStr* out, const void* data, size_t n) {
    if (out == nullptr || (data == nullptr && n != 0) || n >= 0x7FFFFFF0u) {
        return ASN_E_INVPARAM;
    }
    return copyInto(ctxt, data, n, &out->data, &out->numocts, (uint32_t)n);
}

int rtSetBitStr(ASN1CTXT* ctxt, ASN1TDynBitStr* out, const void* data, size_t numbits) {
    size_t bytes = (numbits + 7) / 8;
    // A bit count near the top of size_t wraps in the rounding above, but the range test on
    // numbits itself still refuses it.
    if (out == nullptr || (data == nullptr && bytes != 0) || numbits >= 0x7FFFFF00u) {
        return ASN_E_INVPARAM;
    }
    return copyInto(ctxt, data, bytes, &out->data, &out->numbits, (uint32_t)numbits);
}

int rtSetOpenType(ASN1CTXT* ctxt, ASN1TOpenType* out, const void* data, size_t n) {
    if (out == nullptr) {
        return ASN_E_INVPARAM;
    }
    if (!asn1rt::isOneTLV(static_cast<const unsigned char*>(data), n)) {
        return ASN_E_BADVALUE;
    }
    return copyInto(ctxt, data, n, &out->data, &out->numocts, (uint32_t)n);
}

bool rtBitStrTest(const ASN1TDynBitStr& bits, uint32_t bit) {
    if (bit >= bits.numbits || bits.data == nullptr) {
        return false;
    }
    // Bit 10 is in byte 1 under mask 0x20.
    return (bits.data[bit / 8] & (0x80 >> (bit % 8))) != 0;
}

int rtBitStrSet(ASN1CTXT* ctxt, ASN1TDynBitStr* bits, uint32_t bit, bool on) {
    if (bits == nullptr || bit >= 0x7FFFFF00u) {
        return ASN_E_INVPARAM;
    }
    // The string grows but never shrinks, even when the bit is being cleared: setting bit 9 of a
    // 3-bit value gives 10 bits in 2 bytes.
    uint32_t numbits = bits->numbits > bit ? bits->numbits : bit + 1;
    size_t bytes = (numbits + 7) / 8;
    // The old buffer is neither changed nor freed, so other values that point at it keep their
    // bits.
    auto* d = static_cast<unsigned char*>(rtMemHeapAllocZ(ctxt, bytes));
    if (d == nullptr) {
        return ASN_E_NOMEM;
    }
    if (bits->data != nullptr) {
        std::memcpy(d, bits->data, (bits->numbits + 7) / 8);
    }
    if (on) {
        d[bit / 8] |= (unsigned char)(0x80 >> (bit % 8));
    } else {
        d[bit / 8] &= (unsigned char)~(0x80 >> (bit % 8));
    }
    bits->data = d;
    bits->numbits = numbits;
    return ASN_OK;
}

// Counts up to the last set bit: A0 00 with 16 bits gives 3. A value without data gives 0.
uint32_t rtBitStrTrimmedBits(const ASN1TDynBitStr& bits) {
    uint32_t n = bits.numbits;
    while (n > 0 && !rtBitStrTest(bits, n - 1)) {
        --n;
    }
    return n;
}
