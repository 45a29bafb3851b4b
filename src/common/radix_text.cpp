// Radix conversion of big numbers given as text.
#include <string>

#include "asn1rt/asn1rt.h"
#include "trovane_common.h"

namespace {

// The magnitude buffer bounds the numbers converted; a longer number is refused by the parser
// rather than written past the buffer.
const size_t kMagnitudeCapacity = 256;

int convert_radix(const char* number, int outputRadix, const char* prefix,
                  ATL::CStringT<char, ATL::StrTraitATL<char, ATL::ChTraitsCRT<char> > >& result) {
    unsigned char magnitude[kMagnitudeCapacity] = {};
    ASN1BigInt big;
    rtBigIntInit(&big, magnitude, sizeof(magnitude));

    ASN1CTXT ctxt;
    std::string digits_text;
    int status = rtInitContext(&ctxt);
    if (status != 0) {
        return status;
    }
    status = number != nullptr ? rtBigIntSetStr(&ctxt, &big, number, 0) : ASN_E_INVPARAM;
    if (status == 0) {
        int digits = rtBigIntDigitsNum(&big, outputRadix);
        if (digits < 0) {
            status = digits;
        } else {
            size_t size = (size_t)digits + 2;  // a sign and the terminator
            char* text = static_cast<char*>(rtMemHeapAlloc(&ctxt, size));
            if (text == nullptr) {
                status = -12;
            } else {
                status = rtBigIntToString(&ctxt, &big, outputRadix, text, size);
                if (status == 0) {
                    digits_text = text;
                }
            }
        }
    }
    // Freed before the result grows, so that a failing allocation there leaks no context.
    rtFreeContext(&ctxt);
    if (status == 0) {
        ATL::CStringA appended(prefix);
        appended += digits_text.c_str();
        result += appended;
    }
    return status;
}

}  // namespace

int ConvertHexToDecimal(
    const char* number,
    ATL::CStringT<char, ATL::StrTraitATL<char, ATL::ChTraitsCRT<char> > >& result) {
    return convert_radix(number, 10, "", result);
}

int ConvertDecimalToHex(
    const char* number,
    ATL::CStringT<char, ATL::StrTraitATL<char, ATL::ChTraitsCRT<char> > >& result) {
    return convert_radix(number, 16, "0x", result);
}
