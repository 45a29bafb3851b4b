// Hashes, HMAC, and signatures over finished hashes.
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <algorithm>

#include "base/openssl_init.h"
#include "capi/csp/prov_internal.h"
#include "support/work.h"

namespace trv::capi {

namespace {

// Contexts go in and out of pools on every signature and verification, on every thread: counted
// per thread (a read sums them), so that no line passes between the threads.
void count_pooled(bool sign, bool in) {
    using trv::work::Event;
    trv::work::Count(sign ? (in ? Event::kSignContextsPooled : Event::kSignContextsUnpooled)
                          : (in ? Event::kVerifyContextsPooled : Event::kVerifyContextsUnpooled));
}

}  // namespace

ContextPool::~ContextPool() {
    for (bool sign : {true, false}) {
        std::atomic<EVP_PKEY_CTX*>* slots = sign ? m_sign : m_verify;
        for (size_t i = 0; i < kSlots; ++i) {
            if (EVP_PKEY_CTX* ctx = slots[i].exchange(nullptr)) {
                EVP_PKEY_CTX_free(ctx);
                count_pooled(sign, false);
            }
        }
    }
}

EVP_PKEY_CTX* ContextPool::take(bool sign) {
    std::atomic<EVP_PKEY_CTX*>* slots = sign ? m_sign : m_verify;
    for (size_t i = 0; i < kSlots; ++i) {
        if (slots[i].load(std::memory_order_relaxed) == nullptr) {
            continue;
        }
        if (EVP_PKEY_CTX* ctx = slots[i].exchange(nullptr, std::memory_order_acquire)) {
            count_pooled(sign, false);
            return ctx;
        }
    }
    return nullptr;
}

void ContextPool::give_back(EVP_PKEY_CTX* ctx, bool sign) {
    std::atomic<EVP_PKEY_CTX*>* slots = sign ? m_sign : m_verify;
    for (size_t i = 0; i < kSlots; ++i) {
        EVP_PKEY_CTX* empty = nullptr;
        if (slots[i].load(std::memory_order_relaxed) == nullptr &&
            slots[i].compare_exchange_strong(empty, ctx, std::memory_order_release)) {
            count_pooled(sign, true);
            return;
        }
    }
    EVP_PKEY_CTX_free(ctx);
}

VerifyTemplates::~VerifyTemplates() {
    for (auto& slot : m_slots) {
        if (Prepared* p = slot.exchange(nullptr)) {
            EVP_PKEY_CTX_free(p->ctx);
            delete p;
        }
    }
}

EVP_PKEY_CTX* VerifyTemplates::copy(const EVP_MD* md) const {
    for (const auto& slot : m_slots) {
        const Prepared* p = slot.load(std::memory_order_acquire);
        if (p == nullptr) {
            return nullptr;  // slots fill in order and are never emptied
        }
        if (p->md == md) {
            EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_dup(p->ctx);
            if (ctx == nullptr) {
                ERR_clear_error();
            }
            return ctx;
        }
    }
    return nullptr;
}

void VerifyTemplates::keep(const EVP_MD* md, EVP_PKEY_CTX* ctx) {
    auto* prepared = new Prepared{md, ctx};
    for (auto& slot : m_slots) {
        Prepared* seen = nullptr;
        if (slot.compare_exchange_strong(seen, prepared, std::memory_order_acq_rel)) {
            return;
        }
        if (seen->md == md) {
            break;  // another thread kept one for md first
        }
    }
    EVP_PKEY_CTX_free(ctx);
    delete prepared;
}

Hash::~Hash() {
    // An HMAC's context has seen its key: it is freed, never kept.
    if (!hmac) {
        trv::digest_context_give_back(ctx.release());
    }
}

namespace {

constexpr size_t kDsaHalf = 20;  // r and s of DSS signatures, 160 bits each

// The HMAC key block (hashed when longer than a block, zero-filled) XOR pad (RFC 2104).
secure_bytes hmac_pad(const Hash& h, uint8_t pad) {
    size_t block = static_cast<size_t>(EVP_MD_get_block_size(h.md));
    secure_bytes k = h.hmac_key;
    if (k.size() > block) {
        secure_bytes d(EVP_MAX_MD_SIZE);
        unsigned n = 0;
        check(EVP_Digest(k.data(), k.size(), d.data(), &n, h.md, nullptr) == 1, NTE_FAIL);
        k.assign(d.begin(), d.begin() + n);
    }
    k.resize(block, 0);
    for (auto& b : k) {
        b ^= pad;
    }
    return k;
}

void start_hmac(Hash& h) {
    secure_bytes k = hmac_pad(h, 0x36);
    check(EVP_DigestInit_ex(h.ctx.get(), h.md, nullptr) == 1 &&
              EVP_DigestUpdate(h.ctx.get(), k.data(), k.size()) == 1,
          NTE_FAIL);
    h.hmac_ready = true;
}

// Computes the value once; the hash takes no more data afterwards.
void finish(Hash& h) {
    if (h.finished) {
        return;
    }
    check(!h.hmac || h.hmac_ready, NTE_BAD_HASH_STATE);
    Digest value;
    unsigned n = 0;
    check(EVP_DigestFinal_ex(h.ctx.get(), value.data, &n) == 1, NTE_FAIL);
    value.size = n;
    if (h.hmac) {
        secure_bytes k = hmac_pad(h, 0x5C);
        md_ctx_ptr outer(EVP_MD_CTX_new());
        check(outer != nullptr, NTE_NO_MEMORY);
        unsigned on = 0;
        check(EVP_DigestInit_ex(outer.get(), h.md, nullptr) == 1 &&
                  EVP_DigestUpdate(outer.get(), k.data(), k.size()) == 1 &&
                  EVP_DigestUpdate(outer.get(), value.data, value.size) == 1 &&
                  EVP_DigestFinal_ex(outer.get(), value.data, &on) == 1,
              NTE_FAIL);
        value.size = on;
    }
    h.value = value;
    h.finished = true;
}

// What a signature or verification needs of a hash: its value, computed once, and its digest,
// copied out so that the signature runs without holding the hash.
struct SignedValue {
    Digest value;
    const EVP_MD* md = nullptr;
};

SignedValue value_to_sign(Hash& h) {
    check(!h.hmac, NTE_BAD_HASH);
    finish(h);
    return SignedValue{h.value, h.md};
}

std::shared_ptr<Key> signing_key(const std::shared_ptr<Provider>& prov, DWORD spec) {
    if (spec == (AT_KEYEXCHANGE | AT_SIGNATURE)) {
        // Either key pair of the context, the signature pair first.
        try {
            return user_key(prov, AT_SIGNATURE);
        } catch (const ATL::CAtlException&) {
            return user_key(prov, AT_KEYEXCHANGE);
        }
    }
    check(spec == AT_KEYEXCHANGE || spec == AT_SIGNATURE, NTE_BAD_KEY);
    return user_key(prov, spec);
}

pkey_ctx_ptr sign_ctx(const Key& key, const SignedValue& h, DWORD flags, bool sign) {
    const bool templated = !sign && key.templates != nullptr;
    const EVP_MD* md = (flags & CRYPT_NOHASHOID) == 0 ? h.md : nullptr;
    if (templated) {
        if (EVP_PKEY_CTX* copy = key.templates->copy(md)) {
            return pkey_ctx_ptr(copy);
        }
    }
    if (key.contexts) {
        // A GOST context has no parameters of its own: one kept for the key only starts anew.
        pkey_ctx_ptr kept(key.contexts->take(sign));
        if (kept &&
            (sign ? EVP_PKEY_sign_init(kept.get()) : EVP_PKEY_verify_init(kept.get())) == 1) {
            return kept;
        }
        ERR_clear_error();
    }
    if (!sign) {
        trv::work::Count(trv::work::Event::kVerifyContextsPrepared);
    }
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new(key.pkey.get(), nullptr));
    check(ctx != nullptr, NTE_NO_MEMORY);
    check((sign ? EVP_PKEY_sign_init(ctx.get()) : EVP_PKEY_verify_init(ctx.get())) == 1,
          NTE_BAD_KEY);
    if (key.kind == KeyKind::Rsa) {
        // Parameters rather than the ctrl calls, each of which looks the key type up in the
        // engine table under OpenSSL's process-wide engine lock; both in one call.
        int padding = RSA_PKCS1_PADDING;
        const bool with_oid = (flags & CRYPT_NOHASHOID) == 0;
        const char* name = with_oid && h.md != nullptr ? EVP_MD_get0_name(h.md) : nullptr;
        check(!with_oid || name != nullptr, NTE_BAD_ALGID);
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_int(OSSL_SIGNATURE_PARAM_PAD_MODE, &padding),
            with_oid ? OSSL_PARAM_construct_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST,
                                                        const_cast<char*>(name), 0)
                     : OSSL_PARAM_construct_end(),
            OSSL_PARAM_construct_end()};
        if (EVP_PKEY_CTX_set_params(ctx.get(), params) != 1) {
            ERR_clear_error();
            fail(with_oid ? NTE_BAD_ALGID : NTE_FAIL);  // only a digest it cannot take fails
        }
    }
    if (templated) {
        if (EVP_PKEY_CTX* kept = EVP_PKEY_CTX_dup(ctx.get())) {
            key.templates->keep(md, kept);
        } else {
            ERR_clear_error();
        }
    }
    return ctx;
}

void check_hash_fits(const Key& key, const SignedValue& h) {
    if (key.kind == KeyKind::Gost) {
        // GOST R 34.10 signs a hash as long as its group order.
        size_t order = static_cast<size_t>(key.bits) / 8;
        check(h.value.size == order, NTE_BAD_ALGID);
    }
}

// Reads only what is fixed with the key, so that any number of threads sign with it at once.
bytes sign_hash(const SignedValue& h, const Key& key, DWORD flags) {
    check(key.pkey != nullptr && key.has_private, NTE_BAD_KEY);
    check_hash_fits(key, h);
    pkey_ctx_ptr ctx = sign_ctx(key, h, flags, true);
    size_t n = 0;
    if (key.kind == KeyKind::Gost) {
        // r and s, each as long as the group order; the engine's answer to a size query costs
        // two more takes of its lock.
        n = 2 * (static_cast<size_t>(key.bits) / 8);
    } else {
        check(EVP_PKEY_sign(ctx.get(), nullptr, &n, h.value.data, h.value.size) == 1, NTE_FAIL);
    }
    bytes sig(n);
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &n, h.value.data, h.value.size) != 1) {
        ERR_clear_error();
        fail(NTE_BAD_HASH);
    }
    sig.resize(n);
    if (key.contexts) {
        key.contexts->give_back(ctx.release(), true);
    }
    if (key.kind == KeyKind::Dsa) {
        const unsigned char* p = sig.data();
        std::unique_ptr<DSA_SIG, Trovane::free_deleter<DSA_SIG_free>> ds(
            d2i_DSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
        check(ds != nullptr, NTE_FAIL);
        const BIGNUM* r = nullptr;
        const BIGNUM* s = nullptr;
        DSA_SIG_get0(ds.get(), &r, &s);
        bytes out(2 * kDsaHalf);
        check(BN_bn2binpad(r, out.data(), kDsaHalf) == kDsaHalf &&
                  BN_bn2binpad(s, out.data() + kDsaHalf, kDsaHalf) == kDsaHalf,
              NTE_FAIL);
        std::reverse(out.begin(), out.begin() + kDsaHalf);
        std::reverse(out.begin() + kDsaHalf, out.end());
        return out;
    }
    std::reverse(sig.begin(), sig.end());
    return sig;
}

void verify_hash(const SignedValue& h, const Key& key, const BYTE* sig, DWORD n, DWORD flags) {
    check(key.pkey != nullptr, NTE_BAD_KEY);
    check(sig != nullptr || n == 0, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
    check_hash_fits(key, h);
    bytes std_sig;
    if (key.kind == KeyKind::Dsa) {
        check(n == 2 * kDsaHalf, NTE_BAD_SIGNATURE);
        bytes r(sig, sig + kDsaHalf);
        bytes s(sig + kDsaHalf, sig + n);
        std::reverse(r.begin(), r.end());
        std::reverse(s.begin(), s.end());
        std::unique_ptr<DSA_SIG, Trovane::free_deleter<DSA_SIG_free>> ds(DSA_SIG_new());
        BIGNUM* br = BN_bin2bn(r.data(), kDsaHalf, nullptr);
        BIGNUM* bs = BN_bin2bn(s.data(), kDsaHalf, nullptr);
        if (ds == nullptr || br == nullptr || bs == nullptr ||
            DSA_SIG_set0(ds.get(), br, bs) != 1) {
            BN_free(br);
            BN_free(bs);
            fail(NTE_NO_MEMORY);
        }
        unsigned char* der = nullptr;
        int len = i2d_DSA_SIG(ds.get(), &der);
        check(len > 0, NTE_FAIL);
        std_sig.assign(der, der + len);
        OPENSSL_free(der);
    } else {
        if (key.kind == KeyKind::Gost) {
            size_t order = static_cast<size_t>(key.bits) / 8;
            check(n == 2 * order, NTE_BAD_SIGNATURE);
        }
        std_sig.assign(sig, sig + n);
        std::reverse(std_sig.begin(), std_sig.end());
    }
    pkey_ctx_ptr ctx = sign_ctx(key, h, flags, false);
    int rc = EVP_PKEY_verify(ctx.get(), std_sig.data(), std_sig.size(), h.value.data, h.value.size);
    // A refused signature queues OpenSSL's reasons, and none is left behind; the queue is looked
    // at first, as clearing it goes through every one of its slots.
    if (ERR_peek_error() != 0) {
        ERR_clear_error();
    }
    if (key.contexts && (rc == 0 || rc == 1)) {
        key.contexts->give_back(ctx.release(), false);  // a bad signature leaves it as it was
    }
    check(rc == 1, NTE_BAD_SIGNATURE);
}

HCRYPTHASH create_hash(HCRYPTPROV hProv, ALG_ID alg, HCRYPTKEY hKey, DWORD flags) {
    check(prov_table().contains(hProv), NTE_BAD_UID);
    check(flags == 0, NTE_BAD_FLAGS);
    openssl_base_init();  // a GOST digest loads the engine where it is looked up (digest_kind)
    auto h = std::make_shared<Hash>();
    h->prov = hProv;
    h->alg = alg;
    if (alg == CALG_HMAC) {
        h->ctx.reset(EVP_MD_CTX_new());
        check(h->ctx != nullptr, NTE_NO_MEMORY);
        auto key = get_key(hKey);
        check(key->kind == KeyKind::Symmetric, NTE_BAD_KEY);
        h->hmac = true;
        h->hmac_key = key->secret;
    } else {
        check(hKey == 0, NTE_BAD_KEY);
        const DigestKind* kind = digest_kind(alg);
        check(kind != nullptr && kind->md != nullptr, NTE_BAD_ALGID);
        h->md = kind->md;
        h->ctx.reset(trv::digest_context_take(kind->fresh, kind->md));
        check(h->ctx != nullptr, NTE_FAIL);
    }
    return hash_table().add(std::move(h));
}

}  // namespace

namespace {

// A provider's digest, fetched once and kept for the life of the process (an init with a digest
// that is not fetched fetches it again each time); the legacy object if the fetch fails.
const EVP_MD* fetched(const char* name, const EVP_MD* legacy) {
    const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (md == nullptr) {
        ERR_clear_error();
        return legacy;
    }
    return md;
}

// The gost engine's digests come by NID; the look-up by name takes a lock, so it is done once.
const EVP_MD* engine_digest(int nid) {
    gost_engine();
    return EVP_get_digestbynid(nid);
}

DigestKind make_kind(const EVP_MD* md) {
    DigestKind kind;
    kind.md = md;
    EVP_MD_CTX* ctx = md != nullptr ? EVP_MD_CTX_new() : nullptr;
    if (ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1) {
        kind.fresh = ctx;  // kept for the life of the process, as the digest
    } else {
        EVP_MD_CTX_free(ctx);
        ERR_clear_error();
    }
    return kind;
}

}  // namespace

const DigestKind* digest_kind(ALG_ID alg) {
    switch (alg) {
        case CALG_MD5: {
            static const DigestKind kind = make_kind(fetched("MD5", EVP_md5()));
            return &kind;
        }
        case CALG_SHA1: {
            static const DigestKind kind = make_kind(fetched("SHA1", EVP_sha1()));
            return &kind;
        }
        case CALG_SHA_256: {
            static const DigestKind kind = make_kind(fetched("SHA256", EVP_sha256()));
            return &kind;
        }
        case CALG_SHA_384: {
            static const DigestKind kind = make_kind(fetched("SHA384", EVP_sha384()));
            return &kind;
        }
        case CALG_SHA_512: {
            static const DigestKind kind = make_kind(fetched("SHA512", EVP_sha512()));
            return &kind;
        }
        case CALG_GR3411: {
            // The engine's GOST R 34.11-94 uses hash parameter set 1.2.643.2.2.30.1 (RFC 4357).
            static const DigestKind kind = make_kind(engine_digest(NID_id_GostR3411_94));
            return &kind;
        }
        case CALG_GR3411_2012_256: {
            static const DigestKind kind = make_kind(engine_digest(NID_id_GostR3411_2012_256));
            return &kind;
        }
        case CALG_GR3411_2012_512: {
            static const DigestKind kind = make_kind(engine_digest(NID_id_GostR3411_2012_512));
            return &kind;
        }
        default:
            return nullptr;
    }
}

const EVP_MD* digest_for(ALG_ID alg) {
    const DigestKind* kind = digest_kind(alg);
    return kind != nullptr ? kind->md : nullptr;
}

}  // namespace trv::capi

using namespace trv::capi;
using trv::fail;
using trv::guarded;

extern "C" {

BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                     HCRYPTHASH* phHash) {
    return guarded([&] {
        check(phHash != nullptr, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
        *phHash = create_hash(hProv, Algid, hKey, dwFlags);
    });
}

BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
    return guarded([&] {
        use_hash(hHash, [&](Hash& h) {
            check(dwFlags == 0, NTE_BAD_FLAGS);
            check(pbData != nullptr || dwDataLen == 0, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
            check(!h.finished && (!h.hmac || h.hmac_ready), NTE_BAD_HASH_STATE);
            check(EVP_DigestUpdate(h.ctx.get(), pbData, dwDataLen) == 1, NTE_FAIL);
        });
    });
}

BOOL CryptHashSessionKey(HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags) {
    return guarded([&] {
        use_hash(hHash, [&](Hash& h) {
            auto key = get_key(hKey);
            check(dwFlags == 0, NTE_BAD_FLAGS);
            check(key->kind == KeyKind::Symmetric, NTE_BAD_KEY);
            check(!h.finished && (!h.hmac || h.hmac_ready), NTE_BAD_HASH_STATE);
            check(EVP_DigestUpdate(h.ctx.get(), key->secret.data(), key->secret.size()) == 1,
                  NTE_FAIL);
        });
    });
}

BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                       DWORD dwFlags) {
    return guarded([&] {
        use_hash(hHash, [&](Hash& h) {
            check(dwFlags == 0, NTE_BAD_FLAGS);
            // Checked before HP_HASHVAL closes the hash: a refused call leaves it open.
            check(pdwDataLen != nullptr, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
            switch (dwParam) {
                case HP_ALGID: {
                    DWORD v = h.alg;
                    put_out(pbData, pdwDataLen, &v, sizeof(v));
                    return;
                }
                case HP_HASHSIZE: {
                    check(h.md != nullptr, NTE_BAD_HASH_STATE);
                    DWORD v = static_cast<DWORD>(EVP_MD_get_size(h.md));
                    put_out(pbData, pdwDataLen, &v, sizeof(v));
                    return;
                }
                case HP_HASHVAL:
                    if (pbData == nullptr) {
                        // A size query leaves the hash open.
                        check(h.md != nullptr, NTE_BAD_HASH_STATE);
                        put_out(nullptr, pdwDataLen, nullptr,
                                static_cast<size_t>(EVP_MD_get_size(h.md)));
                        return;
                    }
                    finish(h);
                    put_out(pbData, pdwDataLen, h.value.data, h.value.size);
                    return;
                default:
                    fail(NTE_BAD_TYPE);
            }
        });
    });
}

BOOL CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    return guarded([&] {
        use_hash(hHash, [&](Hash& h) {
            check(dwFlags == 0, NTE_BAD_FLAGS);
            check(pbData != nullptr, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
            switch (dwParam) {
                case HP_HMAC_INFO: {
                    check(h.hmac && !h.hmac_ready, NTE_BAD_HASH_STATE);
                    const auto* info = reinterpret_cast<const HMAC_INFO*>(pbData);
                    // Only the standard inner and outer pads (0x36, 0x5C) are offered.
                    check(info->cbInnerString == 0 && info->cbOuterString == 0, NTE_BAD_DATA);
                    const EVP_MD* md = digest_for(info->HashAlgid);
                    check(md != nullptr, NTE_BAD_ALGID);
                    h.md = md;
                    start_hmac(h);
                    return;
                }
                case HP_HASHVAL: {
                    // The value of a hash computed elsewhere, to be signed.
                    check(h.md != nullptr && !h.hmac, NTE_BAD_HASH_STATE);
                    h.value.size = static_cast<size_t>(EVP_MD_get_size(h.md));
                    std::memcpy(h.value.data, pbData, h.value.size);
                    h.finished = true;
                    return;
                }
                default:
                    fail(NTE_BAD_TYPE);
            }
        });
    });
}

BOOL CryptDuplicateHash(HCRYPTHASH hHash, DWORD* pdwReserved, DWORD dwFlags, HCRYPTHASH* phHash) {
    return guarded([&] {
        auto h = std::make_shared<Hash>();
        use_hash(hHash, [&](Hash& src) {
            check(pdwReserved == nullptr && dwFlags == 0, NTE_BAD_FLAGS);
            check(phHash != nullptr, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
            h->prov = src.prov;
            h->alg = src.alg;
            h->md = src.md;
            h->finished = src.finished;
            h->value = src.value;
            h->hmac = src.hmac;
            h->hmac_ready = src.hmac_ready;
            h->hmac_key = src.hmac_key;
            h->ctx.reset(EVP_MD_CTX_new());
            check(h->ctx != nullptr, NTE_NO_MEMORY);
            if (src.md != nullptr && (!src.hmac || src.hmac_ready)) {
                check(EVP_MD_CTX_copy_ex(h->ctx.get(), src.ctx.get()) == 1, NTE_FAIL);
            }
        });
        *phHash = hash_table().add(std::move(h));
    });
}

BOOL CryptDestroyHash(HCRYPTHASH hHash) {
    return guarded([&] { check(hash_table().erase(hHash), NTE_BAD_HASH); });
}

BOOL CryptSignHashA(HCRYPTHASH hHash, DWORD dwKeySpec, LPCSTR, DWORD dwFlags, BYTE* pbSignature,
                    DWORD* pdwSigLen) {
    return guarded([&] {
        std::shared_ptr<Key> key;
        SignedValue value;
        use_hash(hHash, [&](Hash& h) {
            check(pdwSigLen != nullptr, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
            check((dwFlags & ~CRYPT_NOHASHOID) == 0, NTE_BAD_FLAGS);
            key = signing_key(get_prov(h.prov), dwKeySpec);
            value = value_to_sign(h);
        });
        // The signature itself holds no lock and no hold on the hash: the key is shared.
        bytes sig = sign_hash(value, *key, dwFlags);
        put_out(pbSignature, pdwSigLen, sig.data(), sig.size());
    });
}

BOOL CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR, DWORD dwFlags, BYTE* pbSignature,
                    DWORD* pdwSigLen) {
    return CryptSignHashA(hHash, dwKeySpec, nullptr, dwFlags, pbSignature, pdwSigLen);
}

BOOL CryptVerifySignatureA(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen,
                           HCRYPTKEY hPubKey, LPCSTR, DWORD dwFlags) {
    return guarded([&] {
        std::shared_ptr<Key> key;
        SignedValue value;
        use_hash(hHash, [&](Hash& h) {
            key = get_key(hPubKey);
            check((dwFlags & ~CRYPT_NOHASHOID) == 0, NTE_BAD_FLAGS);
            value = value_to_sign(h);
        });
        verify_hash(value, *key, pbSignature, dwSigLen, dwFlags);
    });
}

BOOL CryptVerifySignatureW(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen,
                           HCRYPTKEY hPubKey, LPCWSTR, DWORD dwFlags) {
    return CryptVerifySignatureA(hHash, pbSignature, dwSigLen, hPubKey, nullptr, dwFlags);
}

}  // extern "C"
