// Owners of CryptoAPI handles and contexts, over the owners of util/owner.h.
#pragma once

#include "capi/wincrypt.h"
#include "util/owner.h"

namespace Trovane {

inline void release_provider(HCRYPTPROV h) noexcept {
    CryptReleaseContext(h, 0);
}

// One reference to a provider context (CryptAcquireContext, CryptContextAddRef).
using unique_prov = unique_handle<HCRYPTPROV, release_provider>;
using unique_hash = unique_handle<HCRYPTHASH, CryptDestroyHash>;
using unique_key = unique_handle<HCRYPTKEY, CryptDestroyKey>;

using cert_ptr = unique_c_ptr<const CERT_CONTEXT, CertFreeCertificateContext>;
using crl_ptr = unique_c_ptr<const CRL_CONTEXT, CertFreeCRLContext>;
using chain_ptr = unique_c_ptr<const CERT_CHAIN_CONTEXT, CertFreeCertificateChain>;

}  // namespace Trovane
