// The OID table of the table-constraint step, shared by the asn1DTC_<Type> functions.
#pragma once

#include <cstddef>

#include "asn1rt/asn1rt.h"
#include "base/private.h"

namespace asn1rt {

// The template an OID selects, or null when the table does not know the OID.
const ASN1_ITEM* tableItem(const ASN1OBJID& oid);
// 0 when data is one complete value of `it`, ASN_E_CONSVIO otherwise.
int checkValue(const ASN1_ITEM* it, const unsigned char* data, size_t len);
// Table verdict for an open type selected by oid (0 for unknown OIDs and absent values).
int checkOpenType(const ASN1OBJID& oid, const ASN1TOpenType* value);

}  // namespace asn1rt
