// Distinguished names compared as RFC 5280 7.1 asks, for chaining, revocation and name
// constraints alike: string values without regard to their string type, to ASCII case or to
// leading, trailing and repeated inner white space, other values by their encoding; the RDNs in
// order, the attributes of one RDN in any order.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "capi/wincrypt.h"

struct X509_name_st;  // OpenSSL's X509_NAME (a CryptoAPI structure type id here)

namespace trv::capi {

using Rdn = std::vector<std::pair<std::string, std::string>>;  // (attribute type, value), sorted
using Dn = std::vector<Rdn>;

Dn comparable_dn(const X509_name_st* name);
// The comparable form of an encoded name; false when it cannot be decoded.
bool comparable_dn(const CERT_NAME_BLOB& name, Dn& out);
// Whether two encoded names are the same name; equal encodings always are.
bool same_dn(const CERT_NAME_BLOB& a, const CERT_NAME_BLOB& b);

}  // namespace trv::capi
