// Elements of DER read in place, for the readers of evidence values that skip the type library's
// tree where a value is in the one form it is written in.
#pragma once

#include <cstddef>

#include "capi/wincrypt.h"

namespace Trovane {
namespace PKI {
namespace CAdES {

// One element of [p, end) with the one-octet tag wanted and a definite length of at most four
// octets in its shortest form, read in place; p moves past it.
inline bool Take(const BYTE*& p, const BYTE* end, BYTE wanted, const BYTE*& content, size_t& n) {
    if (end - p < 2 || p[0] != wanted) {
        return false;
    }
    size_t length = p[1];
    const BYTE* at = p + 2;
    if (length >= 0x80) {
        const size_t octets = length & 0x7f;
        if (octets == 0 || octets > 4 || static_cast<size_t>(end - at) < octets || at[0] == 0) {
            return false;
        }
        length = 0;
        for (size_t i = 0; i < octets; ++i) {
            length = (length << 8) | at[i];
        }
        at += octets;
        if (length < 0x80) {
            return false;
        }
    }
    if (length > static_cast<size_t>(end - at)) {
        return false;
    }
    content = at;
    n = length;
    p = at + length;
    return true;
}

// A whole value [p, end) that is exactly one element with the tag wanted.
inline bool Only(const BYTE* p, const BYTE* end, BYTE wanted, const BYTE*& content, size_t& n) {
    return Take(p, end, wanted, content, n) && p == end;
}

}  // namespace CAdES
}  // namespace PKI
}  // namespace Trovane
