// Encodings kept as received: checked without keeping a decoded value, and told apart when the
// runtime would write them back unchanged (a caller then keeps them rather than encoding again).
#pragma once

#include <cstddef>

typedef struct ASN1_ITEM_st ASN1_ITEM;  // as OpenSSL declares it

namespace asn1rt {

// The checks of decodeItemBytes (counted as one of its calls), without keeping the value: for a
// reader that takes the pieces of an encoding as received and only needs them to be valid.
int checkItemBytes(const ASN1_ITEM* it, const unsigned char* data, size_t len,
                   unsigned options = 0);

// Whether data[0..len) is one Name whose DER, as the runtime writes it from its decoding, is these
// very bytes: definite lengths in their shortest form, each multi-valued RDN in DER order, and
// attribute values that the runtime keeps as they are (constructed or tagged values) or whose
// primitive form has one encoding only. False says nothing about validity: the value is then
// encoded again, which normalises a BER form.
bool nameIsDer(const unsigned char* data, size_t len);

}  // namespace asn1rt
