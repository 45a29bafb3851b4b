// Internal model of the CryptoAPI providers: provider contexts, keys and hashes behind opaque
// handles, OpenSSL ownership helpers and self-wiping buffers for secrets.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "base/handles.h"
#include "base/private.h"
#include "capi/prov.h"
#include "util/owner.h"
#include "util/secure.h"

namespace trv::capi {

using Trovane::secure_bytes;
using Trovane::secure_string;
using bytes = std::vector<uint8_t>;

using pkey_ptr = std::unique_ptr<EVP_PKEY, Trovane::free_deleter<EVP_PKEY_free>>;
using pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, Trovane::free_deleter<EVP_PKEY_CTX_free>>;
using md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, Trovane::free_deleter<EVP_MD_CTX_free>>;
using cipher_ctx_ptr = std::unique_ptr<EVP_CIPHER_CTX, Trovane::free_deleter<EVP_CIPHER_CTX_free>>;

// Throws the HRESULT for a Win32 code or keeps an HRESULT whole.
[[noreturn]] inline void fail_win32(DWORD code) {
    fail(HRESULT_FROM_WIN32(code));
}
// Throws hr unless ok.
inline void check(bool ok, HRESULT hr) {
    if (!ok) {
        fail(hr);
    }
}

// Size-then-data output of CryptoAPI: a null buffer asks for the size; a short one gets
// ERROR_MORE_DATA with the size needed and is left as it was.
void put_out(BYTE* pb, DWORD* pcb, const void* data, size_t n);

// Algorithm families a provider type serves.
enum class Family { Rsa, Dss, Gost };

struct ProviderInfo {
    const char* name;
    DWORD type;
    Family family;
};

// Registered providers in enumeration order; the first of each type is its default.
const std::vector<ProviderInfo>& providers();
const ProviderInfo* find_provider(const std::string& name, DWORD type);
// Whether a provider announces alg through PP_ENUMALGS.
bool provider_supports(const ProviderInfo& info, ALG_ID alg);
// The default provider of an algorithm pair (either may be 0): the first registered provider
// offering both, a GOST one of the generation the pair asks for first; null when none does.
const ProviderInfo* default_provider(ALG_ID alg, ALG_ID alg2);
// A verify-only context of default_provider(alg, alg2), acquired once per provider and kept for
// the life of the process: the digests and signature checks of messages take one each, and an
// acquisition cost more than the digest of a set of signed attributes. Nothing releases it (a
// release of it changes nothing); 0 with the last error set when no provider offers the pair.
HCRYPTPROV kept_default_prov(ALG_ID alg, ALG_ID alg2);

struct Key;

struct Provider {
    const ProviderInfo* info = nullptr;
    std::string container;  // as the caller named it (reader prefix removed)
    std::string dir;        // the container's directory; empty for CRYPT_VERIFYCONTEXT
    bool verify = false;
    bool machine = false;
    bool kept = false;  // kept_default_prov's: never released
    std::atomic<long> refs{1};

    // Guards everything below. Finding a key pair to sign with is a read: signing threads that
    // share one context do not wait for each other.
    std::shared_mutex mutex;
    secure_string pin;
    bool has_pin = false;
    std::shared_ptr<Key> pairs[2];  // AT_KEYEXCHANGE, AT_SIGNATURE; loaded on first use
    // Keys the PIN check opened: held for the context's life, so that loading them later takes
    // the parsed key instead of decrypting the file a second time.
    std::vector<std::shared_ptr<const void>> pin_opened;
    size_t enum_alg = 0;
    size_t enum_container = 0;
};

// Kinds of key object.
enum class KeyKind { Rsa, Dsa, Gost, Symmetric };

// Signature and verification contexts over one GOST key, kept for the next operation with it:
// making and freeing a context over a key of the gost engine each take OpenSSL's process-wide
// engine lock, and so does the engine's set-up of each new context. The pool belongs to the key
// (to the parsed container key, or to the decoded public key), so its contexts, which hold the
// key, go when the key goes. A context is taken whole by one thread (no lock), used, and given
// back; one that failed is freed instead.
class ContextPool {
public:
    ContextPool() = default;
    ContextPool(const ContextPool&) = delete;
    ContextPool& operator=(const ContextPool&) = delete;
    ~ContextPool();

    // A kept context for the operation, still initialised for it; null when none is free.
    EVP_PKEY_CTX* take(bool sign);
    // Keeps a context that has just done its operation well, or frees it when the pool is full.
    void give_back(EVP_PKEY_CTX* ctx, bool sign);

private:
    static constexpr size_t kSlots = 16;  // per operation: one for each thread at work at once
    std::atomic<EVP_PKEY_CTX*> m_sign[kSlots] = {};
    std::atomic<EVP_PKEY_CTX*> m_verify[kSlots] = {};
};
using context_pool_ptr = std::shared_ptr<ContextPool>;

// Verification contexts over one decoded RSA public key, prepared once for each digest (padding
// and digest set): each verification works on a copy of its own, made for a small part of what
// preparing one costs (the provider's set-up and a fetch of the digest by name). A prepared
// context is only ever copied, never used, so any number of threads copy it at once.
class VerifyTemplates {
public:
    VerifyTemplates() = default;
    VerifyTemplates(const VerifyTemplates&) = delete;
    VerifyTemplates& operator=(const VerifyTemplates&) = delete;
    ~VerifyTemplates();

    // A copy of the context prepared for md (null md: no hash OID in the signature), or null when
    // there is none yet.
    EVP_PKEY_CTX* copy(const EVP_MD* md) const;
    // Keeps ctx, prepared for md and never used, unless every slot is taken; frees it otherwise.
    void keep(const EVP_MD* md, EVP_PKEY_CTX* ctx);

private:
    struct Prepared {
        const EVP_MD* md;
        EVP_PKEY_CTX* ctx;
    };
    static constexpr size_t kSlots = 8;  // digests a key verifies with; each filled once
    std::atomic<Prepared*> m_slots[kSlots] = {};
};
using verify_templates_ptr = std::shared_ptr<VerifyTemplates>;

struct Key {
    // Fixed before the key gets a handle and never changed afterwards: signatures, verifications
    // and blob exports read them without a lock, so they never wait for one another.
    ALG_ID alg = 0;
    KeyKind kind = KeyKind::Symmetric;
    DWORD spec = 0;  // AT_KEYEXCHANGE, AT_SIGNATURE, or 0 for keys of no container slot
    bool exportable = false;
    pkey_ptr pkey;  // key pairs and public keys
    // Its size, read once: asking OpenSSL for it (and for the key's type) looks the type up in the
    // engine table, under the process-wide engine lock, at every signature.
    int bits = 0;
    bool has_private = false;
    // What a container's pair was read from, shared with the other contexts that read the same
    // file: while any key holds it, it is not parsed again.
    std::shared_ptr<const void> source;
    // GOST keys: the contexts kept for it, shared by every Key over the same parsed or decoded key.
    context_pool_ptr contexts;
    // Decoded RSA public keys: the verification contexts prepared for it, shared likewise.
    verify_templates_ptr templates;
    secure_bytes secret;  // symmetric keys

    // Guards the parameters below, which CryptSetKeyParam changes. Ciphers copy what they need
    // and run outside it.
    std::mutex mutex;
    DWORD permissions = 0xFFFFFFFF;
    bytes iv;
    DWORD mode = CRYPT_MODE_CBC;
    DWORD padding = PKCS5_PADDING;
    DWORD effective_bits = 0;  // RC2
    int gost_sbox_nid = 0;     // GOST 28147 cipher parameter set
    bytes oaep_label;

    // Chained CryptEncrypt/CryptDecrypt calls (Final FALSE) keep their cipher state here; a call
    // takes it out while it runs. params_changes counts parameter changes, so that state made
    // with old parameters is not put back.
    cipher_ctx_ptr stream;
    bool stream_encrypt = false;
    uint64_t params_changes = 0;
};

// A finished hash value; as long as any digest, so that it needs no allocation.
struct Digest {
    uint8_t data[EVP_MAX_MD_SIZE];
    size_t size = 0;
};

struct Hash {
    Hash() {}  // leaves the value buffer unfilled: a hash is made for every small message
    ~Hash();   // a digest's context goes back to the thread's contexts for reuse
    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;

    // Fixed at creation. The context is named by its handle, not owned, so that no hash counts
    // on the shared context; once it is released its hashes no longer sign (NTE_BAD_UID).
    HCRYPTPROV prov = 0;
    ALG_ID alg = 0;
    bool hmac = false;  // HMAC: the key bytes, and the digest chosen with HP_HMAC_INFO
    secure_bytes hmac_key;

    // The running context and the state below are used only through use_hash, which lets one
    // call at a time work with them; nothing else is locked meanwhile.
    const EVP_MD* md = nullptr;
    md_ctx_ptr ctx;
    bool finished = false;
    Digest value;
    bool hmac_ready = false;
};

HandleTable<Provider>& prov_table();
HandleTable<Key>& key_table();
HandleTable<Hash>& hash_table();

// Look-ups that fail with the CryptoAPI code of a bad handle of each kind.
std::shared_ptr<Provider> get_prov(HCRYPTPROV h);
std::shared_ptr<Key> get_key(HCRYPTKEY h);
std::shared_ptr<Hash> get_hash(HCRYPTHASH h);
// Runs f(Hash&) for a live hash handle, NTE_BAD_HASH otherwise. The hash stays alive meanwhile,
// and calls on one hash wait for each other (its running context allows one at a time).
template <class F>
void use_hash(HCRYPTHASH h, F&& f) {
    check(hash_table().use_alone(h, std::forward<F>(f)), NTE_BAD_HASH);
}
HCRYPTKEY add_key(std::shared_ptr<Key> key);

// Hash algorithms: the OpenSSL digest for an ALG_ID, or nullptr when unknown. Fetched once per
// process: a digest fetched at each use costs a look-up in OpenSSL's shared method store.
const EVP_MD* digest_for(ALG_ID alg);
// The digest and a context initialised with it once (null if that failed). A new hash copies the
// context, which skips what each init costs: the engine-table look-up under OpenSSL's global
// engine lock and the method checks. The context is only ever read.
struct DigestKind {
    const EVP_MD* md = nullptr;
    const EVP_MD_CTX* fresh = nullptr;
};
const DigestKind* digest_kind(ALG_ID alg);

// Key pairs of a container: loads slot spec (AT_KEYEXCHANGE or AT_SIGNATURE) from the
// container on first use; NTE_NO_KEY when there is none.
std::shared_ptr<Key> user_key(const std::shared_ptr<Provider>& prov, DWORD spec);
// Whether the context holds its pair of slot spec already (NTE_BAD_KEY for another spec).
bool pair_loaded(const std::shared_ptr<Provider>& prov, DWORD spec);
// The private key of a context's pair in slot spec, as a new reference, for platform parts that
// hand it to OpenSSL themselves (the TLS client); NTE_NO_KEY when the slot holds no private key.
pkey_ptr private_key_of(HCRYPTPROV prov, DWORD spec);
// Stores a new key pair of the context (in the container unless the context is ephemeral).
void store_pair(const std::shared_ptr<Provider>& prov, const std::shared_ptr<Key>& key);

// ALG_ID of an asymmetric key by its OpenSSL type and slot; kind for the type.
ALG_ID pair_alg(const EVP_PKEY* pkey, DWORD spec);
KeyKind kind_of(const EVP_PKEY* pkey);
// Whether a key is a GOST R 34.10 key (of the gost engine); never fails.
bool is_gost_key(const EVP_PKEY* pkey);
// bits: the key's size when known already (0: read from the key, which for a key of the gost
// engine takes OpenSSL's process-wide engine lock).
// contexts: the pool of the key's GOST contexts when it has one already (a new one otherwise).
std::shared_ptr<Key> make_pair_key(pkey_ptr pkey, DWORD spec, bool has_private, int bits = 0,
                                   context_pool_ptr contexts = nullptr);

// Symmetric keys: key length in bytes for an ALG_ID (0 when not a symmetric ALG_ID of ours).
size_t sym_key_len(ALG_ID alg);
size_t sym_block_len(ALG_ID alg);
std::shared_ptr<Key> make_sym_key(ALG_ID alg, secure_bytes secret);

// SubjectPublicKeyInfo parts of a public key, and a public key from such parts.
struct SpkiParts {
    std::string oid;
    bytes params;  // DER of the algorithm parameters, empty when absent
    bytes key;     // content of the subjectPublicKey BIT STRING
};
SpkiParts split_public_key(EVP_PKEY* pkey);
// The DER SubjectPublicKeyInfo of a key, and the parts of one.
bytes public_key_der(EVP_PKEY* pkey);
SpkiParts split_public_key_der(const bytes& der);
// A public key is decoded once and then shared by reference, never changed: whoever holds it only
// reads it, each operation with a context of its own. shared, when given, receives what is kept
// with it.
struct SharedKey {
    context_pool_ptr contexts;
    verify_templates_ptr templates;  // RSA keys
    int bits = 0;                    // read once: the engine answers under its process-wide lock
};
pkey_ptr join_public_key(const char* oid, const uint8_t* params, size_t params_len,
                         const uint8_t* key, size_t key_len, unsigned unused_bits,
                         SharedKey* shared = nullptr);

// RSA primitives used by ciphers and SIMPLEBLOB; both directions little-endian. The OAEP label is
// the caller's copy of the key's KP_OAEP_PARAMS (a parameter, not fixed with the key).
bytes rsa_encrypt_le(const Key& key, const bytes& label, const uint8_t* data, size_t n, bool oaep);
secure_bytes rsa_decrypt_le(const Key& key, const bytes& label, const uint8_t* data, size_t n,
                            bool oaep);
// The key's OAEP label, copied under its lock.
bytes oaep_label_of(Key& key);

// Cryptographic random bytes; NTE_FAIL when the generator fails.
void random_bytes(void* p, size_t n);

// Text of wide strings (UTF-32 wchar_t) as UTF-8 and back.
std::string narrow(LPCWSTR s);
std::wstring widen(const std::string& s);

}  // namespace trv::capi
