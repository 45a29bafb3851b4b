// The first element inside a DER SEQUENCE, taken as received.
#pragma once

#include "ocsp/private.h"
#include "util/blob.h"

namespace Trovane {

namespace PKI {
namespace OCSP {

// The bytes (tag, length, content) of the first element inside the outer SEQUENCE of der, which
// must itself be a SEQUENCE when mustBeSequence; 0x80093101 when the headers do not match.
Trovane::CBlob FirstInnerElement(const Trovane::CBlob& der, bool mustBeSequence);

}  // namespace OCSP
}  // namespace PKI
}  // namespace Trovane
