// The ENGINE API is deprecated in OpenSSL 3, but the gost engine's keys and signatures are only
// reachable through it (its OpenSSL-3 provider has digests and ciphers only).
#define OPENSSL_SUPPRESS_DEPRECATED

#include "base/openssl_init.h"

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/provider.h>

#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "base/guarded.h"

namespace trv {

namespace {

ENGINE* g_gost = nullptr;

void load_once() {
#if defined(__SANITIZE_ADDRESS__)
    // The engine and what it registers stay for the life of the process by design.
    __lsan::ScopedDisabler keep_for_life;
#endif
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    // Loading any provider explicitly stops the automatic load of "default", so load both.
    OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER_load(nullptr, "legacy");
    ENGINE_load_builtin_engines();
    ENGINE* e = ENGINE_by_id("gost");
    if (e != nullptr) {
        if (ENGINE_init(e) == 1) {
            ENGINE_set_default(e, ENGINE_METHOD_ALL);
            g_gost = e;  // the functional reference lives as long as the process
        }
        ENGINE_free(e);  // drops the structural reference only
    }
    ERR_clear_error();
}

}  // namespace

ENGINE* openssl_init() {
    static std::once_flag once;
    std::call_once(once, load_once);
    return g_gost;
}

ENGINE* gost_engine() {
    ENGINE* e = openssl_init();
    if (e == nullptr) {
        fail(NTE_PROVIDER_DLL_FAIL);
    }
    return e;
}

}  // namespace trv
