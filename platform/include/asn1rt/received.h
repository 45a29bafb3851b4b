// Received encodings that the runtime would write back unchanged: a caller that holds the bytes a
// value was decoded from can keep them instead of encoding the decoded value again.
#pragma once

#include <cstddef>

namespace asn1rt {

// Whether data[0..len) is one Name whose DER, as the runtime writes it from its decoding, is these
// very bytes: definite lengths in their shortest form, each multi-valued RDN in DER order, and
// attribute values that the runtime keeps as they are (constructed or tagged values) or whose
// primitive form has one encoding only. False says nothing about validity: the value is then
// encoded again, which normalises a BER form.
bool nameIsDer(const unsigned char* data, size_t len);

}  // namespace asn1rt
