// The ENGINE API is deprecated in OpenSSL 3, but the gost engine's keys and signatures are only
// reachable through it (its OpenSSL-3 provider has digests and ciphers only).
#define OPENSSL_SUPPRESS_DEPRECATED

#include "base/openssl_init.h"

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/provider.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "base/guarded.h"
#include "support/work.h"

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

std::atomic<bool> g_engine_tried{false};

// The gost engine makes a curve's group when a parameter set is first used (a key read, made or
// given parameters) and keeps it in a table of its own without a lock: threads meeting one set
// first at once each make a group, and all but the one kept are lost. Every set is used here once,
// before the engine is handed to any thread. The TC 26 256-bit sets B-D share the slots of the
// RFC 4357 sets A-C.
void fill_gost_curves(ENGINE* e) {
    static const struct {
        int key;
        const char* paramset;
    } kSets[] = {
        {NID_id_GostR3410_2001, "1.2.643.2.2.35.0"},         // test set
        {NID_id_GostR3410_2001, "1.2.643.2.2.35.1"},         // A
        {NID_id_GostR3410_2001, "1.2.643.2.2.35.2"},         // B
        {NID_id_GostR3410_2001, "1.2.643.2.2.35.3"},         // C
        {NID_id_GostR3410_2001, "1.2.643.2.2.36.0"},         // XchA
        {NID_id_GostR3410_2001, "1.2.643.2.2.36.1"},         // XchB
        {NID_id_GostR3410_2012_256, "1.2.643.7.1.2.1.1.1"},  // TC 26 256 A
        {NID_id_GostR3410_2012_512, "1.2.643.7.1.2.1.2.0"},  // TC 26 512 test set
        {NID_id_GostR3410_2012_512, "1.2.643.7.1.2.1.2.1"},  // TC 26 512 A
        {NID_id_GostR3410_2012_512, "1.2.643.7.1.2.1.2.2"},  // TC 26 512 B
        {NID_id_GostR3410_2012_512, "1.2.643.7.1.2.1.2.3"},  // TC 26 512 C
    };
    for (const auto& set : kSets) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(set.key, e);
        EVP_PKEY* params = nullptr;
        if (ctx != nullptr && EVP_PKEY_paramgen_init(ctx) == 1 &&
            EVP_PKEY_CTX_ctrl_str(ctx, "paramset", set.paramset) > 0) {
            EVP_PKEY_paramgen(ctx, &params);
        }
        EVP_PKEY_free(params);
        EVP_PKEY_CTX_free(ctx);
    }
    ERR_clear_error();
}

void load_once() {
#if defined(__SANITIZE_ADDRESS__)
    // The engine and what it registers stay for the life of the process by design.
    __lsan::ScopedDisabler keep_for_life;
#endif
    openssl_base_init();
    ENGINE_load_builtin_engines();
    ENGINE* e = ENGINE_by_id("gost");
    if (e != nullptr) {
        if (ENGINE_init(e) == 1) {
            ENGINE_set_default(e, ENGINE_METHOD_ALL);
            fill_gost_curves(e);
            g_gost = e;  // the functional reference lives as long as the process
        }
        ENGINE_free(e);  // drops the structural reference only
    }
    ERR_clear_error();
    g_engine_tried.store(true);
}

// Public-key algorithms that OpenSSL reads without the engine: RSA (rsaEncryption, RSASSA-PSS).
bool engine_free_key_oid(const char* oid) {
    const int nid = oid != nullptr ? OBJ_txt2nid(oid) : NID_undef;
    return nid == NID_rsaEncryption || nid == NID_rsassaPss;
}

}  // namespace

void openssl_base_init() {
    static std::once_flag once;
    std::call_once(once, [] { OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr); });
}

ENGINE* openssl_init() {
    static std::once_flag once;
    std::call_once(once, load_once);
    return g_gost;
}

void openssl_init_for_key(const char* oid) {
    if (engine_free_key_oid(oid)) {
        openssl_base_init();
    } else {
        openssl_init();
    }
}

bool gost_engine_tried() {
    return g_engine_tried.load();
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

namespace {

const EVP_MD* fetch_digest(const char* name, const EVP_MD* fallback) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (md == nullptr) {
        ERR_clear_error();
        return fallback;
    }
    return md;  // kept for the life of the process
}

}  // namespace

const EVP_MD* sha1_digest() {
    static const EVP_MD* md = fetch_digest("SHA1", EVP_sha1());
    return md;
}

const EVP_MD* sha256_digest() {
    static const EVP_MD* md = fetch_digest("SHA256", EVP_sha256());
    return md;
}

namespace {

const EVP_MD_CTX* start_of(const EVP_MD* md) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1) {
        return ctx;  // kept for the life of the process, as the digest
    }
    EVP_MD_CTX_free(ctx);
    ERR_clear_error();
    return nullptr;
}

}  // namespace

const EVP_MD_CTX* sha1_start() {
    static const EVP_MD_CTX* ctx = start_of(sha1_digest());
    return ctx;
}

const EVP_MD_CTX* sha256_start() {
    static const EVP_MD_CTX* ctx = start_of(sha256_digest());
    return ctx;
}

bool digest_begin(EVP_MD_CTX* ctx, const EVP_MD_CTX* start, const EVP_MD* md) {
    return start != nullptr ? EVP_MD_CTX_copy_ex(ctx, start) == 1
                            : md != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
}

namespace {

// A digest the gost engine implements (no provider behind it): its contexts hold the engine.
bool engine_digest(const EVP_MD* md) {
    return md != nullptr && EVP_MD_get0_provider(md) == nullptr;
}

// Contexts that this thread handed back, for its next digests: one of an engine digest started
// again (making one and freeing it each take OpenSSL's process-wide engine lock), one of a
// provider's digest emptied (its state freed and wiped) and started by a copy at its next use, so
// that a digest takes no allocation of the context itself.
thread_local bool t_digests_gone = false;  // the thread's pool is destroyed (the thread ends)
struct DigestPool {
    static constexpr size_t kMax = 8;
    EVP_MD_CTX* ready[kMax] = {};  // engine digests' contexts, started
    size_t count = 0;
    EVP_MD_CTX* empty[kMax] = {};  // emptied contexts
    size_t emptyCount = 0;
    ~DigestPool() {
        t_digests_gone = true;
        for (size_t i = 0; i < count; ++i) {
            EVP_MD_CTX_free(ready[i]);
        }
        for (size_t i = 0; i < emptyCount; ++i) {
            EVP_MD_CTX_free(empty[i]);
        }
    }
};
thread_local DigestPool t_digests;

}  // namespace

EVP_MD_CTX* digest_context_take(const EVP_MD_CTX* start, const EVP_MD* md) {
    EVP_MD_CTX* ctx = nullptr;
    if (!t_digests_gone) {
        DigestPool& pool = t_digests;
        if (engine_digest(md)) {
            for (size_t i = pool.count; i-- > 0;) {
                const EVP_MD* has = EVP_MD_CTX_get0_md(pool.ready[i]);
                if (has != nullptr && EVP_MD_get_type(has) == EVP_MD_get_type(md)) {
                    ctx = pool.ready[i];
                    pool.ready[i] = pool.ready[--pool.count];
                    return ctx;
                }
            }
        }
        if (pool.emptyCount > 0) {
            ctx = pool.empty[--pool.emptyCount];
        }
    }
    if (ctx == nullptr) {
        trv::work::Count(trv::work::Event::kDigestContextsMade);
        ctx = EVP_MD_CTX_new();
    }
    if (ctx != nullptr && !digest_begin(ctx, start, md)) {
        EVP_MD_CTX_free(ctx);
        ERR_clear_error();
        return nullptr;
    }
    return ctx;
}

void digest_context_give_back(EVP_MD_CTX* ctx) {
    if (ctx == nullptr) {
        return;
    }
    const EVP_MD* md = EVP_MD_CTX_get0_md(ctx);
    if (!t_digests_gone) {
        DigestPool& pool = t_digests;
        // Started again with the digest it has: the engine and the digest stay, no lock is taken.
        if (engine_digest(md)) {
            if (pool.count < DigestPool::kMax && EVP_DigestInit_ex(ctx, nullptr, nullptr) == 1) {
                pool.ready[pool.count++] = ctx;
                return;
            }
        } else if (pool.emptyCount < DigestPool::kMax && EVP_MD_CTX_reset(ctx) == 1) {
            pool.empty[pool.emptyCount++] = ctx;
            return;
        }
    }
    ERR_clear_error();
    EVP_MD_CTX_free(ctx);
}

bool digest_bytes(const EVP_MD_CTX* start, const EVP_MD* md, const void* data, size_t n,
                  unsigned char* out, unsigned int* len) {
    EVP_MD_CTX* ctx = digest_context_take(start, md);
    bool ok = ctx != nullptr && EVP_DigestUpdate(ctx, data, n) == 1 &&
              EVP_DigestFinal_ex(ctx, out, len) == 1;
    digest_context_give_back(ctx);
    return ok;
}

}  // namespace trv
