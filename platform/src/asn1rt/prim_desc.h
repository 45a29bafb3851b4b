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

class ReceivedValues;
// The innermost ReceivedValues living on this thread (received.h), null while none does.
extern thread_local ReceivedValues* t_noting;

// What a walk over every header of an input found (open types and their contents included).
struct HeaderWalk {
    int status = ASN_OK;  // the first header the runtime's rules refuse
    size_t depth = 0;     // deepest nesting of constructed values seen
    bool indefinite = false;
    bool constructedString = false;
};

// Every header of data[0..len) read with the runtime's rules (rtReadHeader), nested values
// included, each within its parent.
HeaderWalk walkContentHeaders(const unsigned char* data, size_t len);

// Reads data[0..len) as `it` (an item whose parts are all the runtime's) into ctxt when it holds
// only the forms OpenSSL's template decoder reads the same way without help: what it reads is the
// value OpenSSL's decoder builds, and every header it reads itself keeps the runtime's rules, in a
// definite and primitive form. The contents of the open types it keeps are walked: `inner` tells
// what they hold. False (also for a header inside an open type that the rules refuse) leaves the
// input to that decoder; the lists made on the way are then the last ones ctxt took over.
bool decodeDirect(ASN1CTXT* ctxt, const ASN1_ITEM* it, const unsigned char* data, size_t len,
                  ASN1_VALUE** out, HeaderWalk* inner);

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
