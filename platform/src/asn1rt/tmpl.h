// Shorthands for writing the type library's templates with OpenSSL's macros.
#pragma once

#include <openssl/asn1t.h>

#include <cstddef>

#include "asn1rt/asn1rt.h"
#include "base/private.h"

// A type that is another item under its own name (INTEGER texts, OCTET STRING values, ...).
#define ASN1RT_ALIAS(T, Item)       \
    const ASN1_ITEM* T##_it(void) { \
        return Item##_it();         \
    }

// SEQUENCE OF / SET OF as a type of its own (an ASN1TSeqOfList).
#define ASN1RT_SEQUENCE_OF(T, Elem) \
    ASN1_ITEM_TEMPLATE(T) =         \
        ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SEQUENCE_OF, 0, T, Elem) ASN1_ITEM_TEMPLATE_END(T)
#define ASN1RT_SET_OF(T, Elem) \
    ASN1_ITEM_TEMPLATE(T) =    \
        ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SET_OF, 0, T, Elem) ASN1_ITEM_TEMPLATE_END(T)

namespace asn1rt {
// Callback of every structure of the type library: while the runtime decodes, it places the
// structures in the decoding context (runtime.cpp); otherwise OpenSSL's own handling holds.
int structureCallback(int operation, ASN1_VALUE** pval, const ASN1_ITEM* it, void* exarg);
}  // namespace asn1rt

#define ASN1RT_SEQ(T) ASN1_SEQUENCE_cb(T, ::asn1rt::structureCallback) =
#define ASN1RT_SEQ_END(T) ASN1_SEQUENCE_END_ref(ASN1T_##T, T)
#define ASN1RT_CHOICE(T) ASN1_CHOICE_cb(T, ::asn1rt::structureCallback) =
#define ASN1RT_CHOICE_END(T) ASN1_CHOICE_END_cb(ASN1T_##T, T, t)
