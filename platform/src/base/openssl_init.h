// One-time set-up of OpenSSL for the platform: the gost engine as the default implementation of
// the GOST algorithms, and the default and legacy providers (RC2 and single DES live in legacy).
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

}  // namespace trv
