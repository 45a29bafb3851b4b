// The TLS client identity of an exchange: a certificate whose private key the platform's
// providers hold, taken out of them into OpenSSL objects that only the TLS context receives.
#pragma once

// OpenSSL's X.509 header first: the CryptoAPI's names of encoding types are macros that clash
// with its declarations.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "capi/cert.h"
#include "net/client_identity.h"

namespace trv {
namespace net {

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
