// Conversions between the CryptoAPI attribute and certificate arrays and the value classes.
#pragma once

#include <vector>

#include "asn1/attribute.h"
#include "capi/wincrypt.h"
#include "util/blob.h"

namespace Trovane {
namespace PKI {
namespace TSP {

// A CryptoAPI attribute array as a value-class list (values as their encoded bytes).
Trovane::ASN1::CAttributes CRYPTToASN1Attributes(const CRYPT_ATTRIBUTES* attributes);

// The list as a CryptoAPI attribute array whose pointers lead into the three stores; valid while
// they live and none of them reallocates (the function reserves them itself).
std::vector<CRYPT_ATTRIBUTE> ASN1toCRYPTAttributes(const Trovane::ASN1::CAttributes* attributes,
                                                   std::vector<Trovane::CBlob>& oidStore,
                                                   std::vector<CRYPTOAPI_BLOB>& valueBlobs,
                                                   std::vector<Trovane::CBlob>& valueStore);

// Encoded certificates as a CryptoAPI blob array whose pointers lead into the store.
std::vector<CRYPTOAPI_BLOB> ASN1ToCRYPTCerts(const Trovane::CBlobList* certificates,
                                             std::vector<Trovane::CBlob>& store);

}  // namespace TSP
}  // namespace PKI
}  // namespace Trovane
