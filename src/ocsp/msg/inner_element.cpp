// The first element inside a DER SEQUENCE, taken as received.
#include "ocsp/msg/inner_element.h"

#include "asn1/asn1_bridge.h"

namespace Trovane {

using namespace Trovane::ASN1;

namespace {

// Reads one DER/BER header at p (end e): returns the offset of the content and sets len; an
// indefinite length is refused here (kept bytes must be exact).
size_t readHeader(const unsigned char* p, size_t avail, unsigned char& tag, size_t& len) {
    if (avail < 2) {
        ATL::AtlThrow(kHrCoding);
    }
    tag = p[0];
    if ((tag & 0x1F) == 0x1F) {
        ATL::AtlThrow(kHrCoding);
    }
    size_t pos = 1;
    unsigned char l = p[pos++];
    if (l < 0x80) {
        len = l;
    } else {
        size_t n = l & 0x7F;
        if (n == 0 || n > sizeof(size_t) || pos + n > avail) {
            ATL::AtlThrow(kHrCoding);
        }
        len = 0;
        for (size_t i = 0; i < n; ++i) {
            len = (len << 8) | p[pos++];
        }
    }
    if (len > avail - pos) {
        ATL::AtlThrow(kHrCoding);
    }
    return pos;
}

}  // namespace

namespace PKI {
namespace OCSP {

Trovane::CBlob FirstInnerElement(const Trovane::CBlob& der, bool mustBeSequence) {
    const unsigned char* p = der.pbData();
    size_t avail = der.cbData();
    unsigned char tag = 0;
    size_t len = 0;
    size_t pos = readHeader(p, avail, tag, len);
    if (tag != 0x30) {
        ATL::AtlThrow(kHrCoding);
    }
    size_t inner = readHeader(p + pos, len, tag, len);
    if (mustBeSequence && tag != 0x30) {
        ATL::AtlThrow(kHrCoding);
    }
    return Trovane::CBlob(p + pos, inner + len);
}

}  // namespace OCSP
}  // namespace PKI
}  // namespace Trovane
