// The first element inside a DER SEQUENCE, taken as received.
#include "ocsp/msg/inner_element.h"

#include "asn1/asn1_bridge.h"
#include "asn1rt/tlv.h"

namespace Trovane {

using namespace Trovane::ASN1;

namespace {

// Reads one header of a one-octet tag at p: returns the offset of the content and sets len; an
// indefinite length is refused here (kept bytes must be exact).
size_t readHeader(const unsigned char* p, size_t avail, unsigned char& tag, size_t& len) {
    ASN1TagInfo info{};
    if (avail < 2 || (p[0] & 0x1F) == 0x1F || rtReadHeader(p, avail, &info) != 0 ||
        info.indefinite) {
        ATL::AtlThrow(kHrCoding);
    }
    tag = p[0];
    len = info.contentLength;
    return info.headerLength;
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
