// One-time set-up of OpenSSL for the platform: the gost engine as the default implementation of
// the GOST algorithms, and a library context of the platform's own with the legacy provider (RC2
// and single DES live there), so the default context stays as OpenSSL makes it for the host.
#pragma once

#include "base/private.h"

#include <openssl/types.h>

namespace trv {

// Loads and initialises everything once per process (thread-safe) and returns the gost engine,
// or nullptr when the engine is not installed. The engine reference is kept for the life of the
// process and never finished: finishing it at exit races OpenSSL's own clean-up.
ENGINE* openssl_init();

// The gost engine; fails with NTE_PROVIDER_DLL_FAIL when it could not be loaded.
ENGINE* gost_engine();

// A cipher of OpenSSL's legacy provider ("RC2-CBC", "DES-ECB", ...), fetched once from the
// platform's own library context and kept for the life of the process; fails with NTE_BAD_ALGID
// when the legacy provider does not have it.
const EVP_CIPHER* legacy_cipher(const char* name);

}  // namespace trv
