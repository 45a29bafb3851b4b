// Encodings kept as received: checked without keeping a decoded value, and told apart when the
// runtime would write them back unchanged (a caller then keeps them rather than encoding again).
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

typedef struct ASN1_ITEM_st ASN1_ITEM;  // as OpenSSL declares it

namespace asn1data {
struct ASN1T_Name;
}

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

// nameIsDer, and the bytes hold the decoded name itself: the same RDNs with the same attribute
// types and values in the same order. Then they are the DER the runtime writes for `name`.
bool isDerOf(const asn1data::ASN1T_Name& name, const unsigned char* data, size_t len);

// While one lives on a thread, the runtime's own reading of a structure or CHOICE of `item` notes
// where each value it reads lies within data[0..len), in the order read: a caller finds the
// received encoding of each such value without walking the input again. A value the template
// decoder reads instead is not noted; a noted value may belong to a reading given up later, so a
// caller still checks it against the decoding it is taken for.
class ReceivedValues {
public:
    ReceivedValues(const ASN1_ITEM* item, const unsigned char* data, size_t len);
    ~ReceivedValues();
    ReceivedValues(const ReceivedValues&) = delete;
    ReceivedValues& operator=(const ReceivedValues&) = delete;

    // Offset and length of each value noted.
    const std::vector<std::pair<size_t, size_t>>& values() const { return m_values; }

    // Notes data[0..n) when a ReceivedValues for `it` lives on this thread and holds those bytes.
    static void note(const ASN1_ITEM* it, const unsigned char* data, size_t n);

private:
    const ASN1_ITEM* m_item;
    const unsigned char* m_data;
    size_t m_len;
    std::vector<std::pair<size_t, size_t>> m_values;
    ReceivedValues* m_outer;
};

}  // namespace asn1rt
