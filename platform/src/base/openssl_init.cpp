// The ENGINE API is deprecated in OpenSSL 3, but the gost engine's keys and signatures are only
// reachable through it (its OpenSSL-3 provider has digests and ciphers only).
#define OPENSSL_SUPPRESS_DEPRECATED

#include "base/openssl_init.h"

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <map>
#include <mutex>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "base/guarded.h"

namespace trv {

namespace {

ENGINE* g_gost = nullptr;
// The legacy provider lives here only: loaded into the default context it would change what the
// host (and libcurl's TLS) get from OpenSSL. It is loaded on the first legacy cipher asked for, so
// a process that never asks for one does not map the module.
OSSL_LIB_CTX* g_legacy = nullptr;

void load_legacy() {
#if defined(__SANITIZE_ADDRESS__)
    __lsan::ScopedDisabler keep_for_life;
#endif
    g_legacy = OSSL_LIB_CTX_new();
    if (g_legacy != nullptr && OSSL_PROVIDER_load(g_legacy, "legacy") == nullptr) {
        OSSL_LIB_CTX_free(g_legacy);
        g_legacy = nullptr;
    }
    ERR_clear_error();
}

void load_once() {
#if defined(__SANITIZE_ADDRESS__)
    // The engine and what it registers stay for the life of the process by design.
    __lsan::ScopedDisabler keep_for_life;
#endif
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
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

const EVP_CIPHER* legacy_cipher(const char* name) {
    openssl_init();
    static std::once_flag legacyOnce;
    std::call_once(legacyOnce, load_legacy);
    static std::mutex lock;
    // Never destroyed: the fetched ciphers stay reachable for the life of the process.
    static auto* fetched = new std::map<std::string, EVP_CIPHER*>();
    std::lock_guard<std::mutex> hold(lock);
    auto it = fetched->find(name);
    if (it == fetched->end()) {
        EVP_CIPHER* c = g_legacy != nullptr ? EVP_CIPHER_fetch(g_legacy, name, nullptr) : nullptr;
        ERR_clear_error();
        if (c == nullptr) {
            fail(NTE_BAD_ALGID);
        }
        it = fetched->emplace(name, c).first;
    }
    return it->second;
}

}  // namespace trv
