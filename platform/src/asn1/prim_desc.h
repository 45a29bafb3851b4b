// Private description of the runtime's primitive items, reached through app_data of their
// ASN1_PRIMITIVE_FUNCS, so that the generic copy and validation walks know each form.
#pragma once

#include <cstddef>

#include "asn1rt/asn1rt.h"

namespace asn1rt {

struct PrimDesc {
    // The value lives in the pointer slot of its field (texts, NULL) rather than in storage that
    // the field embeds or points at.
    bool slot;
    // Bytes of storage for embedded or pointed-at forms (0 for slot forms).
    size_t size;
    // Deep copy into ctxt: src/dst are the storage (or, for slot forms, the slot addresses).
    int (*copy)(ASN1CTXT* ctxt, const void* src, void* dst);
    // 0 when the value can be encoded, a negative status otherwise (same addressing as copy).
    int (*validate)(const void* value);
};

// The descriptor of a runtime primitive item, or null for any other item.
const PrimDesc* primDesc(const ASN1_ITEM* it);

// Bytes a caller's value of `it` occupies: the pointer slot for texts and lists, the storage of
// structures and embedded primitives otherwise.
size_t valueSize(const ASN1_ITEM* it);

// Maps the OpenSSL error queue after a failed d2i to a runtime status.
int mapDecodeError();

}  // namespace asn1rt
