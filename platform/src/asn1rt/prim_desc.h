// Private description of the runtime's primitive items, reached through app_data of their
// ASN1_PRIMITIVE_FUNCS, so that the generic copy and validation walks know each form.
#pragma once

#include <cstddef>

#include "asn1rt/asn1rt.h"
#include "base/private.h"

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

// The context a decode running on this thread places its values in (null outside a decode).
extern thread_local ASN1CTXT* t_decodeArena;

// Maps the OpenSSL error queue after a failed d2i to a runtime status.
int mapDecodeError();

// Whether data is exactly one value that OpenSSL's decoder reads again on its own as well.
bool isOneTLV(const unsigned char* data, size_t n);

}  // namespace asn1rt

namespace asn1rt {

// Values a DER encoding must write differently from how callers may hold them (a DEFAULT
// structure given explicitly). The copy walk applies `normalize`; the encoder copies a value
// first when `needs` says so, so that the caller's structure is never changed.
struct ItemHook {
    const ASN1_ITEM* (*item)(void);
    bool (*needs)(const void* value);
    void (*normalize)(void* value);
};
const ItemHook* itemHook(const ASN1_ITEM* it);

}  // namespace asn1rt

namespace asn1rt {

// An EXTERN item that stands for another item (`target`) in the structures: the walks treat its
// fields as fields of the target. Used where OpenSSL's decoder needs a look-ahead the target's
// own template cannot give.
struct ExternAlias {
    const ASN1_ITEM* (*target)(void);
};
// The item a template refers to, with such aliases resolved.
const ASN1_ITEM* resolveItem(const ASN1_ITEM* it);

}  // namespace asn1rt

// An optional AlgorithmIdentifier followed by a SEQUENCE OF: both start with a SEQUENCE tag, so
// the choice is made on the first inner tag (an OBJECT IDENTIFIER means the algorithm is there).
DECLARE_ASN1_ITEM(TAlgIdBeforeSeqOf)
