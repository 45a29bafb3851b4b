// Certificate contexts: creation from DER, reference counting in pools of context slots,
// comparisons, hashes and signature checks (OpenSSL EVP over the issuer's key).
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string_view>
#include <type_traits>

#include "base/bounded_cache.h"
#include "base/openssl_init.h"
#include "capi/cert/cert_impl.h"
#include "capi/csp/prov_internal.h"
#include "capi/name/dn_compare.h"
#include "support/config.h"
#include "support/support.h"
#include "support/work.h"

namespace trv::capi {

namespace {

// The contexts of one family (certificates, or CRLs) live in slots of a pool: chunks that double
// in size and are never given back, whose slots are ContextObjects from the chunk's creation on.
// A caller's pointer is checked by address against the chunks, then by the slot's count, without a
// lock and without following the pointer anywhere but into a slot: a forged pointer falls outside
// every slot, a freed context reads a count of zero. Making and freeing a context takes a slot
// from the thread's own list of free slots and gives it back there; the pool's lock is taken once
// per batch of slots that move between a thread's list and the pool's.
template <class O>
class ContextPool {
public:
    ContextPool() = default;
    ContextPool(const ContextPool&) = delete;
    ContextPool& operator=(const ContextPool&) = delete;

    // The slot whose context is at p, or null: p is only compared, never followed.
    O* find(const void* p) const noexcept {
        const uintptr_t a = reinterpret_cast<uintptr_t>(p);
        const unsigned n = m_chunkCount.load(std::memory_order_acquire);
        for (unsigned c = 0; c < n; ++c) {
            const uintptr_t base = reinterpret_cast<uintptr_t>(m_chunks[c]);
            if (a - base < chunk_slots(c) * sizeof(O)) {
                O* o = m_chunks[c] + (a - base) / sizeof(O);
                return static_cast<const void*>(&o->ctx) == p ? o : nullptr;
            }
        }
        return nullptr;
    }

    // A free slot (its count zero, its fields empty).
    O* take() {
        Local& mine = local();
        if (mine.head == nullptr) {
            refill(mine);
        }
        O* o = mine.head;
        mine.head = o->nextFree;
        --mine.count;
        o->nextFree = nullptr;
        return o;
    }

    // A slot whose context died and whose fields were emptied.
    void give(O* o) noexcept {
        Local& mine = local();
        o->nextFree = mine.head;
        mine.head = o;
        if (++mine.count >= 2 * kBatch) {
            spill(mine, kBatch);
        }
    }

private:
    static constexpr unsigned kBatch = 32;  // slots moved at a time between a thread and the pool
    static constexpr unsigned kMaxChunks = 16;  // 64 << 16 slots in all
    static constexpr size_t chunk_slots(unsigned c) { return size_t(64) << c; }

    struct Local {
        ContextPool* pool = nullptr;
        O* head = nullptr;
        unsigned count = 0;
        ~Local() {
            if (pool != nullptr) {
                pool->spill(*this, count);  // a thread that ends gives its slots back
            }
        }
    };
    Local& local() {
        thread_local Local mine;
        mine.pool = this;  // one pool per family, each with its own thread_local
        return mine;
    }

    void refill(Local& mine) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (unsigned k = 0; k < kBatch; ++k) {
            O* o = m_free;
            if (o != nullptr) {
                m_free = o->nextFree;
            } else {
                o = fresh_locked();
                if (o == nullptr) {
                    if (mine.head != nullptr) {
                        return;
                    }
                    throw std::bad_alloc();
                }
            }
            o->nextFree = mine.head;
            mine.head = o;
            ++mine.count;
        }
    }

    void spill(Local& mine, unsigned n) noexcept {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (unsigned k = 0; k < n && mine.head != nullptr; ++k) {
            O* o = mine.head;
            mine.head = o->nextFree;
            --mine.count;
            o->nextFree = m_free;
            m_free = o;
        }
    }

    // A slot never handed out, from the last chunk or a new one; null when the pool is full.
    O* fresh_locked() {
        unsigned n = m_chunkCount.load(std::memory_order_relaxed);
        if (n == 0 || m_used == chunk_slots(n - 1)) {
            if (n == kMaxChunks) {
                return nullptr;
            }
            m_chunks[n] = new O[chunk_slots(n)];
            m_chunkCount.store(n + 1, std::memory_order_release);  // the chunk is whole by now
            m_used = 0;
            ++n;
        }
        trv::work::Count(trv::work::Event::kContextSlotsMade);
        return &m_chunks[n - 1][m_used++];
    }

    O* m_chunks[kMaxChunks] = {};
    std::atomic<unsigned> m_chunkCount{0};
    std::mutex m_mutex;  // guards m_free, m_used and the growth of m_chunks
    O* m_free = nullptr;
    size_t m_used = 0;  // slots of the last chunk handed out at least once
};

template <class C>
ContextPool<ContextObject<C>>& pool() {
    static auto* p = new ContextPool<ContextObject<C>>;  // outlives static destructors
    return *p;
}

void check_encoding(DWORD enc) {
    if ((enc & X509_ASN_ENCODING) == 0) {
        fail(E_INVALIDARG);
    }
}

// Lays out the decoded view with the same fill code run twice (measure, then write).
template <class Info, class F>
void layout(ElementData& d, F&& fill) {
    Arena measure;
    Info* probe = measure.make<Info>();
    fill(measure, *probe);
    size_t words = (measure.size() + 7) / 8;
    d.block.reset(new uint64_t[words]());
    d.blockBytes = words * 8;
    Arena real(reinterpret_cast<BYTE*>(d.block.get()), words * 8);
    Info* info = real.make<Info>();
    fill(real, *info);
    d.info = info;
}

// Takes a slot, fills it (fill sets the context's fields) and makes it live with one reference.
template <class C, class Fill>
ContextObject<C>* new_object(std::shared_ptr<ElementData> data, std::shared_ptr<PropertySet> props,
                             StoreImpl* store, uint64_t seq, Fill&& fill) {
    ContextPool<ContextObject<C>>& slots = pool<C>();
    ContextObject<C>* o = slots.take();
    if (store != nullptr) {
        try {
            store_retain(store);
        } catch (...) {
            slots.give(o);
            throw;
        }
    }
    o->data = std::move(data);
    o->props = props ? std::move(props)
                     : std::shared_ptr<PropertySet>(std::shared_ptr<PropertySet>(), &o->ownProps);
    o->store = store;
    o->seq = seq;
    fill(*o);
    o->refs.store(1, std::memory_order_release);  // a look-up that sees it live sees it whole
    return o;
}

// The live object behind a caller's pointer; with retain, a new reference is taken in the same
// step. A context found dead (its last reference dropped meanwhile) gains none.
template <class C>
ContextObject<C>* lookup(const C* p, bool retain) {
    ContextObject<C>* o = pool<C>().find(p);
    if (o == nullptr) {
        fail(E_INVALIDARG);
    }
    int refs = o->refs.load(std::memory_order_acquire);
    for (;;) {
        if (refs <= 0) {
            fail(E_INVALIDARG);
        }
        if (!retain || o->refs.compare_exchange_weak(refs, refs + 1, std::memory_order_acquire,
                                                     std::memory_order_acquire)) {
            return o;
        }
    }
}

enum class Dropped { kOne, kLast, kDeadAlready };

// Takes one reference off. A dead context loses none, so that two releases of one reference
// never both count.
template <class C>
Dropped drop_reference(ContextObject<C>* o) {
    int refs = o->refs.load(std::memory_order_relaxed);
    do {
        if (refs <= 0) {
            return Dropped::kDeadAlready;
        }
    } while (!o->refs.compare_exchange_weak(refs, refs - 1, std::memory_order_acq_rel,
                                            std::memory_order_relaxed));
    return refs == 1 ? Dropped::kLast : Dropped::kOne;
}

// After the last reference: the data, the properties and the store go, and the slot, emptied,
// goes back to the pool for the next context.
template <class C>
void retire(ContextObject<C>* o) {
    StoreImpl* store = o->store;
    o->store = nullptr;
    o->data.reset();
    o->props.reset();
    o->seq = 0;
    o->ctx = C{};
    PropertySet& own = o->ownProps;
    own.values.clear();
    own.owner.reset();
    own.fileUnread = false;
    own.fileStem.clear();
    pool<C>().give(o);
    if (store != nullptr) {
        store_release(store);
    }
}

// A reference the platform's own code holds keeps the object alive, so it is dropped without a
// look-up. It runs in destructors: a context found dead (a caller freed the reference this call
// consumes, from another thread, meanwhile) is left alone rather than thrown about.
template <class C>
void release_object(ContextObject<C>* o) {
    if (drop_reference(o) == Dropped::kLast) {
        retire(o);
    }
}

// Frees refused because the context was not live, of both families.

// Drops one reference to the context behind p, or answers false with E_INVALIDARG when p is no
// live context (freed already, or never handed out), without raising: a caller's mistake that
// is refused as cheaply as any other answer.
template <class C>
bool free_live(const C* p) {
    ContextObject<C>* o = pool<C>().find(p);
    const Dropped d = o != nullptr ? drop_reference(o) : Dropped::kDeadAlready;
    if (d == Dropped::kDeadAlready) {
        trv::work::Count(trv::work::Event::kRefusedContextFrees);
        trv::set_failure(trv::last_error_of(E_INVALIDARG));
        return false;
    }
    if (d == Dropped::kLast) {
        retire(o);
    }
    return true;
}

template <class C>
bool is_live(const C* p) {
    const ContextObject<C>* o = pool<C>().find(p);
    return o != nullptr && o->refs.load(std::memory_order_acquire) > 0;
}

}  // namespace

bool sha1(const BYTE* p, size_t n, BYTE out[20]) {
    unsigned int len = 0;
    return trv::digest_bytes(trv::sha1_start(), trv::sha1_digest(), p, n, out, &len) && len == 20;
}

namespace {

// Bytes of each end of an encoding that its cache key reads.
constexpr size_t kKeySample = 64;

// A quick mix of bytes, eight at a time: keys only pick where to look.
uint64_t mix_bytes(uint64_t h, const BYTE* p, size_t n) {
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t w;
        memcpy(&w, p, sizeof w);
        h = (h ^ w) * kMul;
        h ^= h >> 32;
    }
    uint64_t tail = 0;
    memcpy(&tail, p, n);
    h = (h ^ tail ^ (uint64_t(n) << 56)) * kMul;
    return h ^ (h >> 29);
}

// The kind, the length and a 64-bit hash of the first and last kKeySample bytes, for lookups that
// compare the bytes on a hit: bytes parsed as a certificate never answer for a CRL. The ends tell
// encodings apart (the serial number near the start, the signature at the end); two that differ
// only in between share a key, and the comparison on a hit sends the second to a parse of its own.
// Thirteen bytes, kept within the string's own buffer.
std::string quick_key(const BYTE* p, size_t n, bool crl) {
    uint64_t h = 0;
    if (n <= 2 * kKeySample) {
        h = mix_bytes(0, p, n);
        trv::work::Count(trv::work::Event::kParseKeyBytesHashed, n);
    } else {
        h = mix_bytes(mix_bytes(0, p, kKeySample), p + n - kKeySample, kKeySample);
        trv::work::Count(trv::work::Event::kParseKeyBytesHashed, 2 * kKeySample);
    }
    char key[13];
    const uint32_t len = static_cast<uint32_t>(n);
    key[0] = crl ? 'l' : 'c';
    memcpy(key + 1, &len, sizeof len);
    memcpy(key + 5, &h, sizeof h);
    return std::string(key, sizeof key);
}

// Elements above this size are parsed each time rather than kept (large CRLs).
constexpr size_t kMaxCachedElement = 256 * 1024;
// What the kept parses may take by default: over a thousand ordinary certificates, a dozen large
// ones. A sender decides what a message carries, so the bound is in bytes; the count bound is
// well above what the bytes hold of ordinary certificates, so that it is not the one a message's
// certificate bag meets first (a bag cycled through a smaller count missed on every parse).
constexpr long kDefaultParsedBytes = 4L << 20;
constexpr size_t kMaxParsedElements = 8192;

// The same certificates and CRLs arrive again and again (in each message, from each store read);
// a parsed element never changes, so one parse serves every context of those bytes. Its byte
// bound follows the configuration, looked at again whenever the configuration changed.
trv::ShardedBoundedCache<std::shared_ptr<ElementData>>& parsed_elements() {
    static auto* parsed =
        new trv::ShardedBoundedCache<std::shared_ptr<ElementData>>(kMaxParsedElements);
    static std::atomic<uint64_t> seen{0};  // generation + 1 of the bound applied
    uint64_t g = trv::config::generation() + 1;
    if (seen.load(std::memory_order_acquire) != g) {
        long value = 0;
        if (support_registry_get_long("\\config\\cert\\ParsedCacheBytes", &value) != 0 ||
            value <= 0) {
            value = kDefaultParsedBytes;
        }
        parsed->set_max_bytes(static_cast<size_t>(value));
        seen.store(g, std::memory_order_release);
    }
    return *parsed;
}

// A certificate or CRL is read once by the runtime (everything copied out of the caller's buffer),
// and its view laid out from what was read; the SHA-1 waits until it is asked for.
template <class Info, class Tbs>
std::shared_ptr<ElementData> parse_signed(const BYTE* p, size_t n,
                                          const Tbs& (*decode)(Asn1Scope&, const BYTE*, size_t,
                                                               bool),
                                          void (*fill)(Arena&, const Tbs&, Info&)) {
    auto* parsed = &parsed_elements();
    const bool cacheable = n <= kMaxCachedElement;
    // A hit is compared byte for byte below, so the key need not resist collisions: a quick hash
    // of the bytes (a digest here cost more than the rest of a hit).
    const std::string seen = cacheable && p != nullptr
                                 ? quick_key(p, n, std::is_same<Info, CRL_INFO>::value)
                                 : std::string();
    if (!seen.empty()) {
        if (auto known = parsed->find(seen)) {
            const Bytes& e = (*known)->encoded;
            if (e.size() == n && memcmp(e.data(), p, n) == 0) {
                return *known;
            }
        }
    }
    Asn1Scope scope;
    trv::work::Count(trv::work::Event::kElementsParsed);
    const Tbs& tbs = decode(scope, p, n, false);
    auto d = std::make_shared<ElementData>();
    d->encoded.assign(p, p + n);
    layout<Info>(*d, [&](Arena& a, Info& info) { fill(a, tbs, info); });
    if constexpr (std::is_same<Info, CERT_INFO>::value) {
        d->nameKey = name_key(static_cast<const CERT_INFO*>(d->info)->Subject);
    }
    if (!seen.empty()) {
        parsed->put(seen, d, n + d->blockBytes);
    }
    return d;
}

}  // namespace

size_t parsed_cache_bytes() {
    return parsed_elements().bytes();
}

std::shared_ptr<ElementData> parse_cert(const BYTE* p, size_t n) {
    return parse_signed<CERT_INFO>(p, n, decode_certificate, fill_cert_info);
}

std::shared_ptr<ElementData> parse_crl(const BYTE* p, size_t n) {
    return parse_signed<CRL_INFO>(p, n, decode_crl, fill_crl_info);
}

CertObject* new_cert_object(std::shared_ptr<ElementData> data, std::shared_ptr<PropertySet> props,
                            StoreImpl* store, uint64_t seq) {
    return new_object<CERT_CONTEXT>(
        std::move(data), std::move(props), store, seq, [store](CertObject& o) {
            o.ctx.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
            o.ctx.pbCertEncoded = o.data->encoded.data();
            o.ctx.cbCertEncoded = static_cast<DWORD>(o.data->encoded.size());
            o.ctx.pCertInfo = static_cast<CERT_INFO*>(o.data->info);
            o.ctx.hCertStore = store != nullptr ? store_handle(store) : nullptr;
        });
}

CrlObject* new_crl_object(std::shared_ptr<ElementData> data, std::shared_ptr<PropertySet> props,
                          StoreImpl* store, uint64_t seq) {
    return new_object<CRL_CONTEXT>(
        std::move(data), std::move(props), store, seq, [store](CrlObject& o) {
            o.ctx.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
            o.ctx.pbCrlEncoded = o.data->encoded.data();
            o.ctx.cbCrlEncoded = static_cast<DWORD>(o.data->encoded.size());
            o.ctx.pCrlInfo = static_cast<CRL_INFO*>(o.data->info);
            o.ctx.hCertStore = store != nullptr ? store_handle(store) : nullptr;
        });
}

CertObject* cert_object(PCCERT_CONTEXT p) {
    return lookup(p, false);
}
CrlObject* crl_object(PCCRL_CONTEXT p) {
    return lookup(p, false);
}
CertObject* duplicate_cert(PCCERT_CONTEXT p) {
    return lookup(p, true);
}
CrlObject* duplicate_crl(PCCRL_CONTEXT p) {
    return lookup(p, true);
}

bool is_live_cert(PCCERT_CONTEXT p) {
    return is_live(p);
}

bool is_live_crl(PCCRL_CONTEXT p) {
    return is_live(p);
}

void release_cert(CertObject* o) {
    release_object<CERT_CONTEXT>(o);
}
void release_crl(CrlObject* o) {
    release_object<CRL_CONTEXT>(o);
}

bool free_context(PCCERT_CONTEXT p) {
    return free_live(p);
}
bool free_context(PCCRL_CONTEXT p) {
    return free_live(p);
}

bool blob_ok(const CRYPTOAPI_BLOB& b) {
    return b.cbData == 0 || b.pbData != nullptr;
}

// Blobs come from callers' structures: one with a length and no bytes equals nothing.
bool same_name(const CERT_NAME_BLOB& a, const CERT_NAME_BLOB& b) {
    return blob_ok(a) && blob_ok(b) && a.cbData == b.cbData &&
           (a.cbData == 0 || memcmp(a.pbData, b.pbData, a.cbData) == 0);
}

uint64_t name_key(const CERT_NAME_BLOB& name) {
    // FNV-1a over the length and the octets; the low bit set keeps 0 free for "no key".
    uint64_t h = 0xcbf29ce484222325ull ^ name.cbData;
    const BYTE* p = blob_ok(name) ? name.pbData : nullptr;
    for (DWORD i = 0; p != nullptr && i < name.cbData; ++i) {
        h = (h ^ p[i]) * 0x100000001b3ull;
    }
    return h | 1;
}

// Integers compare by value: high-order zero octets (at the end, little-endian) do not count.
bool same_integer(const CRYPT_INTEGER_BLOB& a, const CRYPT_INTEGER_BLOB& b) {
    if (!blob_ok(a) || !blob_ok(b)) {
        return false;
    }
    DWORD na = a.cbData, nb = b.cbData;
    while (na > 1 && a.pbData[na - 1] == 0) {
        --na;
    }
    while (nb > 1 && b.pbData[nb - 1] == 0) {
        --nb;
    }
    return na == nb && (na == 0 || memcmp(a.pbData, b.pbData, na) == 0);
}

}  // namespace trv::capi

using namespace trv::capi;

namespace {

void hash_into(ALG_ID alg, const BYTE* p, size_t n, BYTE* out, DWORD* pcb) {
    const DigestKind* kind = digest_kind(alg);
    if (kind == nullptr || kind->md == nullptr) {
        trv::fail(NTE_BAD_ALGID);
    }
    BYTE value[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!trv::digest_bytes(kind->fresh, kind->md, p, n, value, &len)) {
        trv::fail(NTE_BAD_ALGID);
    }
    emit_bytes(value, len, out, pcb);
}

// The public key of a CERT_PUBLIC_KEY_INFO as an OpenSSL key (the gost engine reads GOST keys).
pkey_ptr public_key_of(const CERT_PUBLIC_KEY_INFO& spki) {
    if ((spki.PublicKey.cbData > 0 && spki.PublicKey.pbData == nullptr) ||
        (spki.Algorithm.Parameters.cbData > 0 && spki.Algorithm.Parameters.pbData == nullptr)) {
        trv::fail(E_INVALIDARG);
    }
    return join_public_key(spki.Algorithm.pszObjId, spki.Algorithm.Parameters.pbData,
                           spki.Algorithm.Parameters.cbData, spki.PublicKey.pbData,
                           spki.PublicKey.cbData, spki.PublicKey.cUnusedBits);
}

// Signatures found good, keyed by the signed bytes and the issuer's key: chains and CRLs are
// checked again and again with the same issuers, and a signature's validity never changes.
trv::ShardedBoundedCache<bool>& verified_signatures() {
    static auto* cache = new trv::ShardedBoundedCache<bool>(4096);  // outlives static destructors
    return *cache;
}

// What OpenSSL's "does not verify" (0) of a signature check stands for, read from the errors it
// left: the key's answer on the signature (NTE_BAD_SIGNATURE), or a failure that says nothing
// about the signature: memory, an internal or provider failure, an algorithm it could not fetch,
// or no error at all (the thread's error state may itself not have been allocated). The errors
// are taken off the queue.
HRESULT refusal_of_check() {
    bool any = false;
    bool memory = false;
    bool fault = false;
    for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
        any = true;
        const int reason = ERR_GET_REASON(e);
        memory = memory || reason == ERR_R_MALLOC_FAILURE;
        fault = fault || ERR_FATAL_ERROR(e) || ERR_SYSTEM_ERROR(e) || reason == ERR_R_UNSUPPORTED ||
                reason == ERR_R_FETCH_FAILED || reason == ERR_R_INVALID_PROPERTY_DEFINITION ||
                reason == ERR_R_INTERRUPTED_OR_CANCELLED;
    }
    if (memory) {
        return E_OUTOFMEMORY;
    }
    return any && !fault ? NTE_BAD_SIGNATURE : NTE_FAIL;
}

// One check of a certificate's or CRL's signature by OpenSSL's own check, which knows every
// signature form (GOST, RSA-PSS, ...): 1 it verifies; 0 it does not, *refused saying whether
// that is the key's answer (NTE_BAD_SIGNATURE) or a failure; -1 the bytes were not read as
// either; any other value a failure of the check.
int check_signature_once(const BYTE* p, size_t n, EVP_PKEY* key, HRESULT* refused) {
    ERR_clear_error();
    *refused = NTE_BAD_SIGNATURE;
    int ok = -1;
    const unsigned char* q = p;
    X509* x = d2i_X509(nullptr, &q, static_cast<long>(n));
    if (x != nullptr && q == p + n) {
        // Signature algorithms that differ inside and outside the signed part: a fact of the
        // bytes, which OpenSSL refuses without an error.
        const X509_ALGOR* outer = nullptr;
        X509_get0_signature(nullptr, &outer, x);
        if (X509_ALGOR_cmp(outer, X509_get0_tbs_sigalg(x)) != 0) {
            ok = 0;
        } else if ((ok = X509_verify(x, key)) == 0) {
            *refused = refusal_of_check();
        }
        X509_free(x);
        return ok;
    }
    X509_free(x);
    q = p;
    X509_CRL* crl = d2i_X509_CRL(nullptr, &q, static_cast<long>(n));
    if (crl != nullptr && q == p + n && (ok = X509_CRL_verify(crl, key)) == 0) {
        *refused = refusal_of_check();
    }
    X509_CRL_free(crl);
    return ok;
}

// Checks the signature of a signed object (certificate or CRL) with the issuer's key.
// NTE_BAD_SIGNATURE only when that is the key's answer; any other failure says nothing of the
// signature, and a later check may answer.
void verify_signed(const BYTE* p, size_t n, const CERT_PUBLIC_KEY_INFO& issuerKey) {
    const CRYPT_ALGORITHM_IDENTIFIER& alg = issuerKey.Algorithm;
    if ((issuerKey.PublicKey.cbData > 0 && issuerKey.PublicKey.pbData == nullptr) ||
        (alg.Parameters.cbData > 0 && alg.Parameters.pbData == nullptr)) {
        trv::fail(E_INVALIDARG);
    }
    const char* oid = alg.pszObjId != nullptr ? alg.pszObjId : "";
    const BYTE unused = static_cast<BYTE>(issuerKey.PublicKey.cUnusedBits);
    const std::string seen =
        trv::content_key({{p, n},
                          {oid, strlen(oid)},
                          {alg.Parameters.pbData, alg.Parameters.cbData},
                          {issuerKey.PublicKey.pbData, issuerKey.PublicKey.cbData},
                          {&unused, 1}});
    if (!seen.empty() && verified_signatures().find(seen)) {
        return;  // these very bytes were read and verified with this key before
    }
    Asn1Scope scope;
    scope.decode_new<asn1data::ASN1T_SignedObject>(asn1data::SignedObject_it(), p, n);
    pkey_ptr key = public_key_of(issuerKey);
    HRESULT refused = NTE_BAD_SIGNATURE;
    int ok = check_signature_once(p, n, key.get(), &refused);
    // OpenSSL answers some failures of its own (a context it could not copy, memory on a path
    // that reports none) as "does not verify" with nothing that tells them apart from the key's
    // answer. That answer is asked again: a passing fault does not come twice, the key's answer
    // does.
    if (ok == 0 && refused == NTE_BAD_SIGNATURE) {
        ok = check_signature_once(p, n, key.get(), &refused);
    }
    if (ok == -1) {
        trv::fail(CRYPT_E_ASN1_BADTAG);
    }
    if (ok != 1) {
        trv::fail(ok == 0 ? refused : NTE_FAIL);
    }
    if (!seen.empty()) {
        verified_signatures().put(seen, true);
    }
}

// Whether a CRL may decide the subject's revocation: a complete CRL (no delta) that covers the
// subject, signed with the issuer's key, issued by now and not past its next update.
bool crl_decides(PCCRL_CONTEXT crl, PCCERT_CONTEXT subject, const ElementData& issuer,
                 const FILETIME& now) {
    const CRL_INFO& info = *crl->pCrlInfo;
    if (CertFindExtension(szOID_DELTA_CRL_INDICATOR, info.cExtension, info.rgExtension) !=
            nullptr ||
        !CertIsValidCRLForCertificate(subject, crl, 0, nullptr)) {
        return false;
    }
    if (CSP_CompareFileTime(&info.ThisUpdate, &now) > 0 ||
        ((info.NextUpdate.dwLowDateTime != 0 || info.NextUpdate.dwHighDateTime != 0) &&
         CSP_CompareFileTime(&info.NextUpdate, &now) < 0)) {
        return false;
    }
    try {
        verify_signed(crl->pbCrlEncoded, crl->cbCrlEncoded,
                      static_cast<const CERT_INFO*>(issuer.info)->SubjectPublicKeyInfo);
    } catch (const ATL::CAtlException&) {
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

PCCERT_CONTEXT WINAPI CertCreateCertificateContext(DWORD dwCertEncodingType,
                                                   const BYTE* pbCertEncoded, DWORD cbCertEncoded) {
    PCCERT_CONTEXT result = nullptr;
    trv::guarded([&] {
        check_encoding(dwCertEncodingType);
        auto data = parse_cert(pbCertEncoded, cbCertEncoded);
        result = &new_cert_object(std::move(data), nullptr, nullptr, 0)->ctx;
    });
    return result;
}

PCCERT_CONTEXT WINAPI CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext) {
    PCCERT_CONTEXT result = nullptr;
    trv::guarded([&] { result = &duplicate_cert(pCertContext)->ctx; });
    return result;
}

BOOL WINAPI CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
    if (pCertContext == nullptr) {
        return TRUE;  // freeing nothing is allowed
    }
    return trv::guarded([&] { return free_context(pCertContext); });
}

BOOL WINAPI CertCompareCertificate(DWORD, PCERT_INFO pCertId1, PCERT_INFO pCertId2) {
    BOOL same = FALSE;
    BOOL ok = trv::guarded([&] {
        if (pCertId1 == nullptr || pCertId2 == nullptr || !blob_ok(pCertId1->Issuer) ||
            !blob_ok(pCertId2->Issuer) || !blob_ok(pCertId1->SerialNumber) ||
            !blob_ok(pCertId2->SerialNumber)) {
            trv::fail(E_INVALIDARG);
        }
        same = same_name(pCertId1->Issuer, pCertId2->Issuer) &&
               same_integer(pCertId1->SerialNumber, pCertId2->SerialNumber);
    });
    if (ok && !same) {
        CSP_SetLastError(0);  // different, which is no failure
    }
    return same;
}

BOOL WINAPI CertCompareCertificateName(DWORD, PCERT_NAME_BLOB pCertName1,
                                       PCERT_NAME_BLOB pCertName2) {
    if (pCertName1 == nullptr || pCertName2 == nullptr || !blob_ok(*pCertName1) ||
        !blob_ok(*pCertName2)) {
        trv::set_failure(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    CSP_SetLastError(0);
    return same_name(*pCertName1, *pCertName2) ? TRUE : FALSE;
}

BOOL WINAPI TrvCompareCertificateNameRfc5280(PCERT_NAME_BLOB pCertName1,
                                             PCERT_NAME_BLOB pCertName2) {
    if (pCertName1 == nullptr || pCertName2 == nullptr || !blob_ok(*pCertName1) ||
        !blob_ok(*pCertName2)) {
        trv::set_failure(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    BOOL same = FALSE;
    BOOL ok =
        trv::guarded([&] { same = trv::capi::same_dn(*pCertName1, *pCertName2) ? TRUE : FALSE; });
    if (ok) {
        CSP_SetLastError(0);
    }
    return same;
}

BOOL WINAPI CertComparePublicKeyInfo(DWORD, PCERT_PUBLIC_KEY_INFO pPublicKey1,
                                     PCERT_PUBLIC_KEY_INFO pPublicKey2) {
    if (pPublicKey1 == nullptr || pPublicKey2 == nullptr) {
        trv::set_failure(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const CRYPT_BIT_BLOB& a = pPublicKey1->PublicKey;
    const CRYPT_BIT_BLOB& b = pPublicKey2->PublicKey;
    if ((a.cbData > 0 && a.pbData == nullptr) || (b.cbData > 0 && b.pbData == nullptr)) {
        trv::set_failure(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    CSP_SetLastError(0);
    // The key bits decide; the same key may be listed with and without NULL parameters.
    return a.cbData == b.cbData && a.cUnusedBits == b.cUnusedBits &&
           (a.cbData == 0 || memcmp(a.pbData, b.pbData, a.cbData) == 0);
}

DWORD WINAPI CertGetPublicKeyLength(DWORD, PCERT_PUBLIC_KEY_INFO pPublicKey) {
    DWORD bits = 0;
    trv::guarded([&] {
        if (pPublicKey == nullptr) {
            trv::fail(E_INVALIDARG);
        }
        int n = EVP_PKEY_get_bits(public_key_of(*pPublicKey).get());
        if (n <= 0) {
            trv::fail(NTE_BAD_PUBLIC_KEY);
        }
        bits = static_cast<DWORD>(n);
    });
    return bits;
}

PCERT_EXTENSION WINAPI CertFindExtension(LPCSTR pszObjId, DWORD cExtensions,
                                         CERT_EXTENSION rgExtensions[]) {
    if (pszObjId == nullptr || (cExtensions > 0 && rgExtensions == nullptr)) {
        trv::set_failure(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    for (DWORD i = 0; i < cExtensions; ++i) {
        if (rgExtensions[i].pszObjId != nullptr &&
            strcmp(rgExtensions[i].pszObjId, pszObjId) == 0) {
            return &rgExtensions[i];
        }
    }
    trv::set_failure((DWORD)CRYPT_E_NOT_FOUND);
    return nullptr;
}

PCRYPT_ATTRIBUTE WINAPI CertFindAttribute(LPCSTR pszObjId, DWORD cAttr, CRYPT_ATTRIBUTE rgAttr[]) {
    if (pszObjId == nullptr || (cAttr > 0 && rgAttr == nullptr)) {
        trv::set_failure(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    for (DWORD i = 0; i < cAttr; ++i) {
        if (rgAttr[i].pszObjId != nullptr && strcmp(rgAttr[i].pszObjId, pszObjId) == 0) {
            return &rgAttr[i];
        }
    }
    trv::set_failure((DWORD)CRYPT_E_NOT_FOUND);
    return nullptr;
}

BOOL WINAPI CryptHashCertificate(HCRYPTPROV_LEGACY, ALG_ID Algid, DWORD, const BYTE* pbEncoded,
                                 DWORD cbEncoded, BYTE* pbComputedHash, DWORD* pcbComputedHash) {
    return trv::guarded([&] {
        if (pbEncoded == nullptr && cbEncoded > 0) {
            trv::fail(E_INVALIDARG);
        }
        // An unknown algorithm (0) is refused rather than silently replaced by a default.
        hash_into(Algid, pbEncoded, cbEncoded, pbComputedHash, pcbComputedHash);
    });
}

BOOL WINAPI CryptHashToBeSigned(HCRYPTPROV_LEGACY, DWORD dwCertEncodingType, const BYTE* pbEncoded,
                                DWORD cbEncoded, BYTE* pbComputedHash, DWORD* pcbComputedHash) {
    return trv::guarded([&] {
        check_encoding(dwCertEncodingType);
        Asn1Scope scope;
        const auto* signedObject = scope.decode_new<asn1data::ASN1T_SignedObject>(
            asn1data::SignedObject_it(), pbEncoded, cbEncoded);
        // The hash of the signature algorithm; SHA-1 when the algorithm names no known hash.
        std::string alg = oid_string(signedObject->algorithm.algorithm);
        ALG_ID hashAlg = 0;
        if (PCCRYPT_OID_INFO info =
                CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, alg.data(), CRYPT_SIGN_ALG_OID_GROUP_ID)) {
            hashAlg = info->Algid;
        }
        if (digest_for(hashAlg) == nullptr) {
            hashAlg = CALG_SHA1;
        }
        hash_into(hashAlg, signedObject->toBeSigned.data, signedObject->toBeSigned.numocts,
                  pbComputedHash, pcbComputedHash);
    });
}

BOOL WINAPI CryptVerifyCertificateSignature(HCRYPTPROV_LEGACY, DWORD dwCertEncodingType,
                                            const BYTE* pbEncoded, DWORD cbEncoded,
                                            PCERT_PUBLIC_KEY_INFO pPublicKey) {
    return trv::guarded([&] {
        check_encoding(dwCertEncodingType);
        if (pPublicKey == nullptr) {
            trv::fail(E_INVALIDARG);
        }
        verify_signed(pbEncoded, cbEncoded, *pPublicKey);
    });
}

BOOL WINAPI CryptVerifyCertificateSignatureEx(HCRYPTPROV_LEGACY, DWORD dwCertEncodingType,
                                              DWORD dwSubjectType, void* pvSubject,
                                              DWORD dwIssuerType, void* pvIssuer, DWORD, void*) {
    return trv::guarded([&] {
        check_encoding(dwCertEncodingType);
        if (pvSubject == nullptr) {
            trv::fail(E_INVALIDARG);
        }
        std::shared_ptr<ElementData> subject;
        const BYTE* p = nullptr;
        size_t n = 0;
        switch (dwSubjectType) {
            case CRYPT_VERIFY_CERT_SIGN_SUBJECT_BLOB: {
                const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(pvSubject);
                p = blob->pbData;
                n = blob->cbData;
                break;
            }
            case CRYPT_VERIFY_CERT_SIGN_SUBJECT_CERT: {
                subject = cert_object(static_cast<PCCERT_CONTEXT>(pvSubject))->data;
                break;
            }
            case CRYPT_VERIFY_CERT_SIGN_SUBJECT_CRL: {
                subject = crl_object(static_cast<PCCRL_CONTEXT>(pvSubject))->data;
                break;
            }
            default:
                trv::fail(E_INVALIDARG);
        }
        if (subject) {
            p = subject->encoded.data();
            n = subject->encoded.size();
        }
        std::shared_ptr<ElementData> issuer;
        const CERT_PUBLIC_KEY_INFO* key = nullptr;
        switch (dwIssuerType) {
            case CRYPT_VERIFY_CERT_SIGN_ISSUER_PUBKEY:
                key = static_cast<const CERT_PUBLIC_KEY_INFO*>(pvIssuer);
                break;
            case CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT: {
                issuer = cert_object(static_cast<PCCERT_CONTEXT>(pvIssuer))->data;
                key = &static_cast<const CERT_INFO*>(issuer->info)->SubjectPublicKeyInfo;
                break;
            }
            default:
                // Chains and unsigned objects are not checked here.
                trv::fail(E_INVALIDARG);
        }
        if (key == nullptr) {
            trv::fail(E_INVALIDARG);
        }
        verify_signed(p, n, *key);
    });
}

BOOL WINAPI CertVerifySubjectCertificateContext(PCCERT_CONTEXT pSubject, PCCERT_CONTEXT pIssuer,
                                                DWORD* pdwFlags) {
    return trv::guarded([&] {
        if (pdwFlags == nullptr) {
            trv::fail(E_INVALIDARG);
        }
        DWORD flags = *pdwFlags;
        if (flags & ~(CERT_STORE_SIGNATURE_FLAG | CERT_STORE_TIME_VALIDITY_FLAG |
                      CERT_STORE_REVOCATION_FLAG)) {
            trv::fail(E_INVALIDARG);
        }
        std::shared_ptr<ElementData> subject, issuer;
        subject = cert_object(pSubject)->data;
        if (pIssuer != nullptr) {
            issuer = cert_object(pIssuer)->data;
        }
        const CERT_INFO* info = static_cast<const CERT_INFO*>(subject->info);
        if (flags & CERT_STORE_SIGNATURE_FLAG) {
            if (issuer == nullptr) {
                trv::fail(E_INVALIDARG);
            }
            try {
                verify_signed(subject->encoded.data(), subject->encoded.size(),
                              static_cast<const CERT_INFO*>(issuer->info)->SubjectPublicKeyInfo);
                flags &= ~CERT_STORE_SIGNATURE_FLAG;
            } catch (const ATL::CAtlException&) {
                // stays set: the signature does not verify
            }
        }
        if (flags & CERT_STORE_TIME_VALIDITY_FLAG) {
            if (CertVerifyTimeValidity(nullptr, const_cast<CERT_INFO*>(info)) == 0) {
                flags &= ~CERT_STORE_TIME_VALIDITY_FLAG;
            }
        }
        if (flags & CERT_STORE_REVOCATION_FLAG) {
            // Only a complete CRL of the issuer's store that the issuer signed, that is current
            // and that covers the certificate decides; without one, NO_CRL is added.
            HCERTSTORE store = pIssuer != nullptr ? pIssuer->hCertStore : nullptr;
            FILETIME now;
            GetSystemTimeAsFileTime(&now);
            bool usable = false;
            bool revoked = false;
            for (PCCRL_CONTEXT crl = nullptr;
                 store != nullptr &&
                 (crl = CertFindCRLInStore(store, X509_ASN_ENCODING, 0, CRL_FIND_ISSUED_BY, pIssuer,
                                           crl));) {
                if (!crl_decides(crl, pSubject, *issuer, now)) {
                    continue;
                }
                usable = true;
                PCRL_ENTRY entry = nullptr;
                if (!CertFindCertificateInCRL(pSubject, crl, 0, nullptr, &entry) ||
                    entry != nullptr) {
                    revoked = true;  // an entry that cannot be read counts against the subject
                }
            }
            if (!usable) {
                flags |= CERT_STORE_NO_CRL_FLAG;
            } else if (!revoked) {
                flags &= ~CERT_STORE_REVOCATION_FLAG;
            }
        }
        *pdwFlags = flags;
    });
}

LONG WINAPI CertVerifyTimeValidity(LPFILETIME pTimeToVerify, PCERT_INFO pCertInfo) {
    if (pCertInfo == nullptr) {
        // Never 0: a caller that only tests for 0 must not take a missing certificate as valid.
        trv::set_failure((DWORD)E_INVALIDARG);
        return 1;
    }
    FILETIME now;
    if (pTimeToVerify == nullptr) {
        GetSystemTimeAsFileTime(&now);
        pTimeToVerify = &now;
    }
    if (CSP_CompareFileTime(pTimeToVerify, &pCertInfo->NotBefore) < 0) {
        return -1;
    }
    if (CSP_CompareFileTime(pTimeToVerify, &pCertInfo->NotAfter) > 0) {
        return 1;
    }
    return 0;
}

}  // extern "C"
