// Elements of DER read in place, for the readers of evidence values that skip the type library's
// tree where a value is in the one form it is written in.
#pragma once

#include <cstddef>

#include "asn1rt/tlv.h"
#include "capi/wincrypt.h"

namespace Trovane {
namespace PKI {
namespace CAdES {

// One element of [p, end) with the one-octet tag wanted and a DER header, read in place; p moves
// past it.
inline bool Take(const BYTE*& p, const BYTE* end, BYTE wanted, const BYTE*& content, size_t& n) {
    ASN1TagInfo info;
    if (p >= end || p[0] != wanted ||
        rtReadDerHeader(p, static_cast<size_t>(end - p), &info) != 0) {
        return false;
    }
    content = p + info.headerLength;
    n = info.contentLength;
    p = content + n;
    return true;
}

// A whole value [p, end) that is exactly one element with the tag wanted.
inline bool Only(const BYTE* p, const BYTE* end, BYTE wanted, const BYTE*& content, size_t& n) {
    return Take(p, end, wanted, content, n) && p == end;
}

}  // namespace CAdES
}  // namespace PKI
}  // namespace Trovane
