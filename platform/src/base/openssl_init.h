// One-time set-up of OpenSSL for the platform: the gost engine as the default implementation of
// the GOST algorithms, and a library context of the platform's own with the legacy provider (RC2
// and single DES live there), so the default context stays as OpenSSL makes it for the host.
#pragma once

#include <openssl/types.h>

#include <cstddef>

#include "base/private.h"

namespace trv {

// OpenSSL's own set-up (its configuration), once per process, without the gost engine: for work
// whose algorithms are known not to be GOST. A process that never meets GOST never maps the
// engine (about 0.25 MB resident).
void openssl_base_init();

// Loads and initialises everything once per process (thread-safe) and returns the gost engine,
// or nullptr when the engine is not installed. The engine reference is kept for the life of the
// process and never finished: finishing it at exit races OpenSSL's own clean-up. Every path on
// which a GOST algorithm may appear calls this (or gost_engine()) before OpenSSL sees it: an
// object OpenSSL parsed before the engine was there keeps the GOST key it could not read unread.
ENGINE* openssl_init();

// openssl_init() unless the public-key algorithm oid (dotted) is one OpenSSL reads without the
// engine (RSA), then openssl_base_init(); null or any other OID loads the engine.
void openssl_init_for_key(const char* oid);

// Whether the engine's set-up has run in this process (for tests of the paths that load it).
bool gost_engine_tried();

// The gost engine; fails with NTE_PROVIDER_DLL_FAIL when it could not be loaded.
ENGINE* gost_engine();

// A cipher of OpenSSL's legacy provider ("RC2-CBC", "DES-ECB", ...), fetched once from the
// platform's own library context and kept for the life of the process; fails with NTE_BAD_ALGID
// when the legacy provider does not have it.
const EVP_CIPHER* legacy_cipher(const char* name);

// SHA-1 and SHA-256 of the default context, fetched once and kept for the life of the process:
// EVP_sha1() and EVP_sha256() are fetched again at each use, in OpenSSL's locked method store.
const EVP_MD* sha1_digest();
const EVP_MD* sha256_digest();

// Contexts initialised once with those digests (null if that failed), never freed. A digest
// started by copying one skips EVP_DigestInit, which looks the digest up in the engine table
// under OpenSSL's process-wide engine lock (the gost engine is registered for digests).
const EVP_MD_CTX* sha1_start();
const EVP_MD_CTX* sha256_start();

// A digest context started with md (as a copy of start when given), to be handed back with
// digest_context_give_back, or null on failure. Contexts of the gost engine's digests are kept
// per thread and started again rather than made anew: making one and freeing it each take
// OpenSSL's process-wide engine lock, starting it again takes none.
EVP_MD_CTX* digest_context_take(const EVP_MD_CTX* start, const EVP_MD* md);
// Hands a context back (null is ignored). One of an engine digest is started afresh, which also
// wipes what it hashed, and kept for this thread's next digest of that kind; any other is emptied
// (its state wiped and freed) and kept for the thread's next digest of any kind; a few of each.
void digest_context_give_back(EVP_MD_CTX* ctx);

// Starts ctx as a copy of start, or with md when there is no start; false on failure.
bool digest_begin(EVP_MD_CTX* ctx, const EVP_MD_CTX* start, const EVP_MD* md);
// The digest of one byte range, started that way; false on failure.
bool digest_bytes(const EVP_MD_CTX* start, const EVP_MD* md, const void* data, size_t n,
                  unsigned char* out, unsigned int* len);

}  // namespace trv
