// The TLS client identity an exchange presents: OpenSSL objects that only the TLS context
// receives (the CryptoAPI takes them out of its providers, capi/url/client_cert.h).
#pragma once

// OpenSSL's X.509 header first: the CryptoAPI's names of encoding types are macros that clash
// with its declarations.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "util/owner.h"

namespace trv {
namespace net {

using X509Ptr = std::unique_ptr<X509, Trovane::free_deleter<X509_free>>;

struct ClientIdentity {
    X509Ptr cert;
    std::vector<X509Ptr> chain;  // issuers up to, not including, a self-signed root
    std::unique_ptr<EVP_PKEY, Trovane::free_deleter<EVP_PKEY_free>> key;  // never written anywhere
};

}  // namespace net
}  // namespace trv
