// The TLS client identity of an exchange: a certificate whose private key the platform's
// providers hold, taken out of them into OpenSSL objects that only the TLS context receives.
#pragma once

// OpenSSL's X.509 header first: the CryptoAPI's names of encoding types are macros that clash
// with its declarations.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "capi/cert.h"
#include "util/owner.h"

namespace trv {
namespace net {

using X509Ptr = std::unique_ptr<X509, Trovane::free_deleter<X509_free>>;

struct ClientIdentity {
    X509Ptr cert;
    std::vector<X509Ptr> chain;  // issuers up to, not including, a self-signed root
    std::unique_ptr<EVP_PKEY, Trovane::free_deleter<EVP_PKEY_free>> key;  // never written anywhere
};

// The identity of cert: its private key through the key-provider property (or the same
// certificate in a "My" store), checked against the certificate's public key, and the issuers
// the platform's chain builder finds in the certificate's own and the system stores (none when
// no chain can be built: the server may know them). Throws the provider's error when the key
// cannot be had (CRYPT_E_NO_KEY_PROPERTY without the property, NTE_BAD_KEYSET without the
// container, NTE_BAD_PUBLIC_KEY when it holds another key) and NTE_BAD_ALGID for a key other
// than RSA, which the TLS library cannot use for client authentication here.
ClientIdentity client_identity(PCCERT_CONTEXT cert);

}  // namespace net
}  // namespace trv
