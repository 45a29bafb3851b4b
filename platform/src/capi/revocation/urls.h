// URLs a certificate names in its extensions, decoded with the ASN.1 runtime.
#pragma once

#include <string>
#include <vector>

#include "base/private.h"

struct CERT_INFO;
struct CERT_EXTENSION;

namespace trv {
namespace revocation {

enum class UrlKind { crl_dist_point, freshest_crl, ocsp, ca_issuers };

// The URI full names of the certificate's CRL distribution points (or freshest CRL points), or
// the URIs of its authority information access with the access method asked for, in order.
// A malformed extension names none.
std::vector<std::string> certificate_urls(const CERT_INFO& cert, UrlKind kind);

// The same for one extension's value (of a certificate or a CRL; null names none).
std::vector<std::string> extension_urls(const CERT_EXTENSION* ext, UrlKind kind);

}  // namespace revocation
}  // namespace trv
