// Keys: generation, the key pairs of a container, duplication, destruction and key parameters.
#define OPENSSL_SUPPRESS_DEPRECATED  // EVP_PKEY_CTX_new_id on engine key types

#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include "base/openssl_init.h"
#include "capi/csp/prov_container.h"
#include "capi/csp/prov_internal.h"
#include "capi/csp/prov_oids.h"

namespace trv::capi {

namespace {

// gen_pair picks the slot with this: a GOST id that is not one of these three is an exchange type
// and goes to AT_KEYEXCHANGE.
bool is_gost_sig(ALG_ID a) {
    return a == CALG_GR3410EL || a == CALG_GR3410_12_256 || a == CALG_GR3410_12_512;
}

// The OpenSSL key type of a GOST signature or exchange ALG_ID.
int gost_nid(ALG_ID a) {
    switch (a) {
        case CALG_GR3410EL:
        // Signature and exchange ids share one OpenSSL key type, so the type alone cannot tell
        // them apart afterwards; the key's spec and alg carry the difference.
        case CALG_DH_EL_SF:
            return NID_id_GostR3410_2001;
        case CALG_GR3410_12_256:
        case CALG_DH_GR3410_12_256_SF:
            return NID_id_GostR3410_2012_256;
        case CALG_GR3410_12_512:
        case CALG_DH_GR3410_12_512_SF:
            return NID_id_GostR3410_2012_512;
        // Zero stands for "not a GOST pair" and gen_pair turns it into NTE_BAD_ALGID. AT_SIGNATURE
        // and AT_KEYEXCHANGE land here too, so they have to be resolved to a concrete id first.
        default:
            return 0;
    }
}

// The last step shared by the three generators. The context must already be through keygen_init
// with its parameters set. OpenSSL allocates the key because raw starts as null, and the returned
// pkey_ptr becomes its owner.
pkey_ptr keygen(EVP_PKEY_CTX* ctx) {
    EVP_PKEY* raw = nullptr;
    check(EVP_PKEY_keygen(ctx, &raw) == 1, NTE_FAIL);
    return pkey_ptr(raw);
}

pkey_ptr gen_gost(int nid, const char* paramset) {
    // Called for its effect: the GOST types are looked up by number below, and that lookup needs
    // the engine to be loaded.
    gost_engine();
    // The engine writes the parameter set's shared curve at each use; generation is rare, so it
    // goes one at a time (the curves themselves are made once, when the engine is loaded).
    static std::mutex engine_keygen;
    // Held until the function returns, so it spans the set-up of the context as well as the
    // generation itself.
    std::lock_guard<std::mutex> lock(engine_keygen);
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_id(nid, nullptr));
    check(ctx != nullptr, NTE_BAD_ALGID);
    const char* ps = paramset != nullptr ? paramset : default_gost_paramset(nid);
    check(EVP_PKEY_keygen_init(ctx.get()) == 1, NTE_FAIL);
    // Has to follow keygen_init, because the control applies to the operation begun there. A
    // refusal is the caller's bad parameter set, hence NTE_BAD_DATA instead of NTE_FAIL, and the
    // OpenSSL error queue of this thread is emptied so that no later call finds the stale entry.
    if (EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", ps) <= 0) {
        ERR_clear_error();
        fail(NTE_BAD_DATA);
    }
    return keygen(ctx.get());
}

pkey_ptr gen_rsa(DWORD bits) {
    // The size must be a whole number of bytes: 2048 passes, while 1020 is refused because 1020 %
    // 8 is 4.
    check(bits >= 512 && bits <= 16384 && bits % 8 == 0, NTE_BAD_FLAGS);
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    check(ctx != nullptr && EVP_PKEY_keygen_init(ctx.get()) == 1, NTE_FAIL);
    check(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) == 1, NTE_BAD_FLAGS);
    return keygen(ctx.get());
}

// Works in two stages: one context generates the domain parameters, then a second one, built on
// those parameters, generates the key pair. Sizes go in steps of 64 bits, so 1024 passes and 1000
// (remainder 40) does not.
pkey_ptr gen_dsa(DWORD bits) {
    // DSSPUBKEY blobs carry a 160-bit Q, so keys stay within FIPS 186-2 sizes.
    check(bits >= 512 && bits <= 1024 && bits % 64 == 0, NTE_BAD_FLAGS);
    pkey_ctx_ptr pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
    check(pctx != nullptr && EVP_PKEY_paramgen_init(pctx.get()) == 1, NTE_FAIL);
    EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), static_cast<int>(bits));
    EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx.get(), 160);
    EVP_PKEY* params = nullptr;
    check(EVP_PKEY_paramgen(pctx.get(), &params) == 1, NTE_FAIL);
    pkey_ptr p(params);
    pkey_ctx_ptr kctx(EVP_PKEY_CTX_new(p.get(), nullptr));
    check(kctx != nullptr && EVP_PKEY_keygen_init(kctx.get()) == 1, NTE_FAIL);
    return keygen(kctx.get());
}

// Generates a key pair for CryptGenKey: alg is AT_*, a public-key ALG_ID of the provider's
// family. Returns the slot it belongs in.
DWORD gen_pair(const std::shared_ptr<Provider>& prov, ALG_ID alg, DWORD flags, const char* paramset,
               pkey_ptr* out) {
    Family fam = prov->info->family;
    // The upper half of the flags is the requested size in bits, and zero asks for the family's
    // default. For example 0x08000001 means 2048 bits plus CRYPT_EXPORTABLE. The GOST branch does
    // not use it, since the key type already fixes the size.
    DWORD bits = flags >> 16;
    if (fam == Family::Gost) {
        ALG_ID a = alg;
        // AT_* names only a slot, so the provider's type decides the algorithm. AT_SIGNATURE on
        // PROV_GOST_2012_256 becomes CALG_GR3410_12_256; a type without a case of its own gets the
        // 512-bit algorithms. An explicit ALG_ID skips this step.
        if (alg == AT_SIGNATURE || alg == AT_KEYEXCHANGE) {
            bool sig = alg == AT_SIGNATURE;
            switch (prov->info->type) {
                case PROV_GOST_2001_DH:
                    a = sig ? CALG_GR3410EL : CALG_DH_EL_SF;
                    break;
                case PROV_GOST_2012_256:
                    a = sig ? CALG_GR3410_12_256 : CALG_DH_GR3410_12_256_SF;
                    break;
                default:
                    a = sig ? CALG_GR3410_12_512 : CALG_DH_GR3410_12_512_SF;
                    break;
            }
        }
        int nid = gost_nid(a);
        // Catches ids of other families, such as CALG_RSA_SIGN given to a GOST provider, before
        // the engine is touched.
        check(nid != 0, NTE_BAD_ALGID);
        *out = gen_gost(nid, paramset);
        return is_gost_sig(a) ? AT_SIGNATURE : AT_KEYEXCHANGE;
    }
    // Parameter sets have a meaning for GOST keys only, so from here on one is refused, not
    // ignored.
    check(paramset == nullptr, NTE_BAD_ALGID);
    if (fam == Family::Dss) {
        // DSA can only sign, so AT_KEYEXCHANGE is refused and the result always belongs in the
        // signature slot.
        check(alg == AT_SIGNATURE || alg == CALG_DSS_SIGN, NTE_BAD_ALGID);
        *out = gen_dsa(bits == 0 ? 1024 : bits);
        return AT_SIGNATURE;
    }
    check(alg == AT_SIGNATURE || alg == AT_KEYEXCHANGE || alg == CALG_RSA_SIGN ||
              alg == CALG_RSA_KEYX,
          NTE_BAD_ALGID);
    *out = gen_rsa(bits == 0 ? 2048 : bits);
    return alg == AT_SIGNATURE || alg == CALG_RSA_SIGN ? AT_SIGNATURE : AT_KEYEXCHANGE;
}

// Serves both CryptGenKey and trv_gen_key_paramset. sym_key_len makes the choice: a nonzero length
// means a session key, which gets a handle and nothing more; zero means a key pair, which is also
// put in the provider's slot and, unless the context is verify-only, in its container.
HCRYPTKEY gen_key(HCRYPTPROV hProv, ALG_ID alg, DWORD flags, const char* paramset) {
    auto prov = get_prov(hProv);
    openssl_init();
    // Only the lower half holds flag bits; the upper half is a size and must not be mistaken for
    // unknown flags. Of the bits let through, CRYPT_EXPORTABLE is the one that changes the result
    // here.
    const DWORD low = flags & 0xFFFF;
    check((low & ~(CRYPT_EXPORTABLE | CRYPT_USER_PROTECTED | CRYPT_CREATE_SALT | CRYPT_NO_SALT |
                   0x4000 /* CRYPT_ARCHIVABLE */)) == 0,
          NTE_BAD_FLAGS);
    bool exportable = (flags & CRYPT_EXPORTABLE) != 0;
    size_t len = sym_key_len(alg);
    if (len != 0) {
        check(paramset == nullptr, NTE_BAD_ALGID);
        bool gost = alg == CALG_G28147;
        // A GOST provider makes CALG_G28147 only, an RSA provider makes any symmetric key, and the
        // remaining family makes any but CALG_G28147.
        check(gost == (prov->info->family == Family::Gost) || prov->info->family == Family::Rsa,
              NTE_BAD_ALGID);
        // RC2 is the one cipher here whose length the caller may choose: 0x00280000 asks for 40
        // bits and gives a 5-byte secret. With a zero upper half the 16 bytes from sym_key_len
        // stand.
        if (alg == CALG_RC2 && (flags >> 16) != 0) {
            DWORD bits = flags >> 16;
            check(bits >= 40 && bits <= 128 && bits % 8 == 0, NTE_BAD_FLAGS);
            len = bits / 8;
        }
        secure_bytes secret(len);
        random_bytes(secret.data(), secret.size());
        auto key = make_sym_key(alg, std::move(secret));
        key->exportable = exportable;
        return add_key(std::move(key));
    }
    pkey_ptr pkey;
    DWORD spec = gen_pair(prov, alg, flags, paramset, &pkey);
    auto key = make_pair_key(std::move(pkey), spec, true);
    // Must be set before store_pair, which writes this flag into the container along with the key.
    key->exportable = exportable;
    // Storing comes before the handle is made, so a pair that could not be saved never reaches the
    // caller.
    store_pair(prov, key);
    return add_key(std::move(key));
}

// A symmetric key is measured by its stored secret, so a 24-byte 3DES key reports 192 and a 5-byte
// RC2 key 40. RC2's effective length is a separate value and does not count here. A 256-bit GOST
// key reports 512.
DWORD key_bits(const Key& key) {
    switch (key.kind) {
        case KeyKind::Symmetric:
            return static_cast<DWORD>(key.secret.size() * 8);
        case KeyKind::Gost:
            // GOST providers give the size of the public key: two coordinates.
            return static_cast<DWORD>(key.bits * 2);
        default:
            return static_cast<DWORD>(key.bits);
    }
}

void put_dword(BYTE* pb, DWORD* pcb, DWORD v) {
    put_out(pb, pcb, &v, sizeof(v));
}

// Copies the bytes because the caller's pointer need not be aligned for a DWORD. No length comes
// with it, so the caller must supply at least four readable bytes.
DWORD read_dword(const BYTE* pb) {
    check(pb != nullptr, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
    DWORD v = 0;
    std::memcpy(&v, pb, sizeof(v));
    return v;
}

}  // namespace

// Lengths are in bytes. Zero doubles as "not a symmetric algorithm", and gen_key relies on that to
// send the id on to key pair generation, so a new cipher has to be listed here.
size_t sym_key_len(ALG_ID alg) {
    switch (alg) {
        case CALG_DES:
            return 8;
        case CALG_3DES_112:
        case CALG_RC2:
        case CALG_AES_128:
            return 16;
        case CALG_3DES:
        case CALG_AES_192:
            return 24;
        case CALG_AES_256:
        case CALG_G28147:
            return 32;
        default:
            return 0;
    }
}

size_t sym_block_len(ALG_ID alg) {
    switch (alg) {
        case CALG_AES_128:
        case CALG_AES_192:
        case CALG_AES_256:
            return 16;
        // Covers DES, 3DES, RC2 and GOST 28147, but equally any id that is not a cipher. Callers
        // therefore make sure first that the key is symmetric.
        default:
            return 8;
    }
}

// The length of the secret is not checked against alg; that is up to the caller. The new key is
// not exportable through anything done here, and it has no handle until add_key is called.
std::shared_ptr<Key> make_sym_key(ALG_ID alg, secure_bytes secret) {
    auto key = std::make_shared<Key>();
    key->alg = alg;
    key->kind = KeyKind::Symmetric;
    key->secret = std::move(secret);
    // Gives the IV exactly one block of zeros. The GOST branch below fills it in place with random
    // bytes, so the size has to be set first.
    key->iv.assign(sym_block_len(alg), 0);
    if (alg == CALG_G28147) {
        // GOST 28147-89: CFB with key meshing and parameter set A by default.
        key->mode = CRYPT_MODE_CFB;
        key->gost_sbox_nid = gost_cipher_paramset_nid(kGost28147ParamA);
        random_bytes(key->iv.data(), key->iv.size());
    }
    if (alg == CALG_RC2) {
        // Starts out equal to the real length, 128 for a 16-byte secret, until KP_EFFECTIVE_KEYLEN
        // sets another value.
        key->effective_bits = static_cast<DWORD>(key->secret.size() * 8);
    }
    return key;
}

namespace {

// The key's base type. The types of our keys are their own base types (RSA aside, whose alias
// maps to it), and are told without EVP_PKEY_get_base_id, which looks the type up in the engine
// table under the process-wide engine lock.
int base_type(const EVP_PKEY* pkey) {
    switch (int id = EVP_PKEY_get_id(pkey)) {
        case EVP_PKEY_RSA:
        case EVP_PKEY_DSA:
        case NID_id_GostR3410_2001:
        case NID_id_GostR3410_2012_256:
        case NID_id_GostR3410_2012_512:
            return id;
        default:
            return EVP_PKEY_get_base_id(pkey);
    }
}

}  // namespace

// Compares the type number directly, with no engine lookup, and answers false for an unfamiliar
// type where kind_of would fail.
bool is_gost_key(const EVP_PKEY* pkey) {
    switch (EVP_PKEY_get_id(pkey)) {
        case NID_id_GostR3410_2001:
        case NID_id_GostR3410_2012_256:
        case NID_id_GostR3410_2012_512:
            return true;
        default:
            return false;
    }
}

KeyKind kind_of(const EVP_PKEY* pkey) {
    switch (base_type(pkey)) {
        case EVP_PKEY_RSA:
            return KeyKind::Rsa;
        case EVP_PKEY_DSA:
            return KeyKind::Dsa;
        case NID_id_GostR3410_2001:
        case NID_id_GostR3410_2012_256:
        case NID_id_GostR3410_2012_512:
            return KeyKind::Gost;
        default:
            fail(NTE_BAD_ALGID);
    }
}

ALG_ID pair_alg(const EVP_PKEY* pkey, DWORD spec) {
    // Any spec other than AT_KEYEXCHANGE, zero included, counts as a signature key. For DSA the
    // spec makes no difference.
    bool sig = spec != AT_KEYEXCHANGE;
    switch (base_type(pkey)) {
        case EVP_PKEY_RSA:
            return sig ? CALG_RSA_SIGN : CALG_RSA_KEYX;
        case EVP_PKEY_DSA:
            return CALG_DSS_SIGN;
        case NID_id_GostR3410_2001:
            return sig ? CALG_GR3410EL : CALG_DH_EL_SF;
        case NID_id_GostR3410_2012_256:
            return sig ? CALG_GR3410_12_256 : CALG_DH_GR3410_12_256_SF;
        case NID_id_GostR3410_2012_512:
            return sig ? CALG_GR3410_12_512 : CALG_DH_GR3410_12_512_SF;
        default:
            fail(NTE_BAD_ALGID);
    }
}

// Builds the Key object only; placing it in a slot or giving it a handle is left to the caller. A
// bits value of zero or less means "ask the key", and an empty contexts means "start a new pool".
std::shared_ptr<Key> make_pair_key(pkey_ptr pkey, DWORD spec, bool has_private, int bits,
                                   context_pool_ptr contexts) {
    auto key = std::make_shared<Key>();
    key->kind = kind_of(pkey.get());
    if (key->kind == KeyKind::Gost) {
        // Pairs made from the same loaded container key are given that key's pool and so share it.
        // Other kinds of key get no pool, even if one is passed.
        key->contexts = contexts ? std::move(contexts) : std::make_shared<ContextPool>();
    }
    key->alg = pair_alg(pkey.get(), spec);
    key->spec = spec;
    key->has_private = has_private;
    key->bits = bits > 0 ? bits : EVP_PKEY_get_bits(pkey.get());
    // The move comes after kind_of, pair_alg and EVP_PKEY_get_bits, which all read through pkey;
    // any earlier and they would be handed a null key.
    key->pkey = std::move(pkey);
    key->padding = PKCS5_PADDING;
    return key;
}

// Returns the slot's own Key, not a copy, loading it from the container at first use. The usual
// case needs only the shared lock, so threads using a loaded pair do not hold each other up.
std::shared_ptr<Key> user_key(const std::shared_ptr<Provider>& prov, DWORD spec) {
    check(spec == AT_KEYEXCHANGE || spec == AT_SIGNATURE, NTE_BAD_KEY);
    {
        std::shared_lock<std::shared_mutex> read(prov->mutex);
        // The check above makes this index valid: AT_KEYEXCHANGE is 1 and uses entry 0,
        // AT_SIGNATURE is 2 and uses entry 1.
        if (prov->pairs[spec - 1] != nullptr) {
            return prov->pairs[spec - 1];
        }
    }
    // The shared lock ended with its block, since a shared_mutex cannot be upgraded and waiting
    // here while still holding it would deadlock. Another thread may have filled the slot in
    // between, which is why it is tested again below.
    std::lock_guard<std::shared_mutex> lock(prov->mutex);
    auto& slot = prov->pairs[spec - 1];
    if (!slot && !prov->verify) {
        bool exportable = false;
        container_key_ptr loaded =
            load_container_key(prov->dir, spec, prov->has_pin ? &prov->pin : nullptr, &exportable);
        if (loaded) {
            // The parsed key is shared, never changed: each pair takes a reference of its own.
            check(EVP_PKEY_up_ref(loaded->pkey.get()) == 1, NTE_FAIL);
            // The pkey_ptr takes over the reference just added, while the loaded key keeps its
            // own. Without the extra reference both owners would release the same one.
            auto key = make_pair_key(pkey_ptr(loaded->pkey.get()), spec, true, loaded->bits,
                                     loaded->contexts);
            key->exportable = exportable;
            // Keeps the loaded container key alive for as long as this pair, or a duplicate of it,
            // exists.
            key->source = std::move(loaded);
            slot = std::move(key);
        }
    }
    // An empty slot here means a verify-only context or a container without such a key. The miss
    // is not remembered, so the next call looks in the container again.
    check(slot != nullptr, NTE_NO_KEY);
    return slot;
}

// Reports only what is in memory and never reads the container: false does not mean that the
// container lacks the key.
bool pair_loaded(const std::shared_ptr<Provider>& prov, DWORD spec) {
    check(spec == AT_KEYEXCHANGE || spec == AT_SIGNATURE, NTE_BAD_KEY);
    std::shared_lock<std::shared_mutex> read(prov->mutex);
    return prov->pairs[spec - 1] != nullptr;
}

// May load the pair from the container through user_key. The caller receives a reference of its
// own and releases it through the returned pkey_ptr.
pkey_ptr private_key_of(HCRYPTPROV prov, DWORD spec) {
    auto pair = user_key(get_prov(prov), spec);
    // A loaded pair's key is fixed: the new reference stays valid after the context goes.
    check(pair->has_private && pair->pkey != nullptr, NTE_NO_KEY);
    check(EVP_PKEY_up_ref(pair->pkey.get()) == 1, NTE_FAIL);
    return pkey_ptr(pair->pkey.get());
}

// The exclusive lock covers both the container and the slot, so no other thread sees one changed
// without the other. A verify-only context skips the container and keeps the pair in memory alone.
void store_pair(const std::shared_ptr<Provider>& prov, const std::shared_ptr<Key>& key) {
    std::lock_guard<std::shared_mutex> lock(prov->mutex);
    if (!prov->verify) {
        // A container protected by a PIN never gets a key in the clear from a context without it.
        check(prov->has_pin || !container_has_pin(prov->dir), SCARD_W_WRONG_CHV);
        save_container_key(prov->dir, key->spec, key->pkey.get(),
                           prov->has_pin ? &prov->pin : nullptr, key->exportable);
    }
    // Comes after the save, so a failed save leaves the earlier pair in place. Whoever still holds
    // the replaced Key keeps it alive through its shared_ptr.
    prov->pairs[key->spec - 1] = key;
}

}  // namespace trv::capi

using namespace trv::capi;
using trv::fail;
using trv::guarded;

extern "C" {

BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
    return guarded([&] {
        // Tested before generation, because otherwise a new pair could replace the stored one with
        // no way to return its handle.
        check(phKey != nullptr, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
        *phKey = gen_key(hProv, Algid, dwFlags, nullptr);
    });
}

BOOL trv_gen_key_paramset(HCRYPTPROV hProv, ALG_ID Algid, LPCSTR pszParamSetOid, DWORD dwFlags,
                          HCRYPTKEY* phKey) {
    return guarded([&] {
        check(phKey != nullptr, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
        // A null OID selects the default set, just as CryptGenKey does. An unknown one is refused
        // before any key is made.
        if (pszParamSetOid != nullptr) {
            check(gost_paramset_known(pszParamSetOid), NTE_BAD_DATA);
        }
        *phKey = gen_key(hProv, Algid, dwFlags, pszParamSetOid);
    });
}

// Adds a further handle for the pair in the slot. Destroying that handle does not remove the pair,
// which the provider still holds.
BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
    return guarded([&] {
        auto prov = get_prov(hProv);
        check(phUserKey != nullptr, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
        *phUserKey = add_key(user_key(prov, dwKeySpec));
    });
}

BOOL CryptDestroyKey(HCRYPTKEY hKey) {
    return guarded([&] {
        // The key lives on while another thread still works with it.
        check(key_table().erase(hKey), NTE_BAD_KEY);
    });
}

// Copies field by field, since a Key holds a mutex and cannot be copied whole; a field added to
// Key needs a line here if duplicates are to carry it. IV, mode, padding and the like become
// independent, while the OpenSSL key, its source and the context pool are shared with the
// original.
BOOL CryptDuplicateKey(HCRYPTKEY hKey, DWORD* pdwReserved, DWORD dwFlags, HCRYPTKEY* phKey) {
    return guarded([&] {
        auto src = get_key(hKey);
        check(pdwReserved == nullptr && dwFlags == 0, NTE_BAD_FLAGS);
        check(phKey != nullptr, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
        auto key = std::make_shared<Key>();
        {
            // CryptSetKeyParam changes a key under this same lock, so the copy cannot mix
            // parameters from before and after a change.
            std::lock_guard<std::mutex> lock(src->mutex);
            key->alg = src->alg;
            key->kind = src->kind;
            key->spec = src->spec;
            key->exportable = src->exportable;
            key->permissions = src->permissions;
            if (src->pkey) {
                EVP_PKEY_up_ref(src->pkey.get());
                key->pkey.reset(src->pkey.get());
            }
            key->bits = src->bits;
            key->has_private = src->has_private;
            key->source = src->source;
            key->contexts = src->contexts;
            key->templates = src->templates;
            key->secret = src->secret;
            key->iv = src->iv;
            key->mode = src->mode;
            key->padding = src->padding;
            key->effective_bits = src->effective_bits;
            key->gost_sbox_nid = src->gost_sbox_nid;
            key->oaep_label = src->oaep_label;
        }
        *phKey = add_key(std::move(key));
    });
}

BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                      DWORD dwFlags) {
    return guarded([&] {
        auto key = get_key(hKey);
        check(dwFlags == 0, NTE_BAD_FLAGS);
        std::lock_guard<std::mutex> lock(key->mutex);
        bool sym = key->kind == KeyKind::Symmetric;
        switch (dwParam) {
            case KP_ALGID:
                put_dword(pbData, pdwDataLen, key->alg);
                return;
            case KP_KEYLEN:
                put_dword(pbData, pdwDataLen, key_bits(*key));
                return;
            // The answer is in bits: 128 for AES, 64 for the other ciphers, the key size for RSA,
            // and 0 for DSA and GOST pairs, which have no block.
            case KP_BLOCKLEN:
                put_dword(pbData, pdwDataLen,
                          sym ? static_cast<DWORD>(sym_block_len(key->alg) * 8)
                          : key->kind == KeyKind::Rsa ? key_bits(*key)
                                                      : 0);
                return;
            case KP_PERMISSIONS:
                put_dword(pbData, pdwDataLen, key->permissions);
                return;
            case KP_IV:
                check(sym, NTE_BAD_TYPE);
                put_out(pbData, pdwDataLen, key->iv.data(), key->iv.size());
                return;
            case KP_MODE:
                check(sym, NTE_BAD_TYPE);
                put_dword(pbData, pdwDataLen, key->mode);
                return;
            case KP_MODE_BITS:
                check(sym, NTE_BAD_TYPE);
                // CFB feeds back 8 bits, as CryptoAPI's default; GOST 28147 feeds back whole
                // blocks.
                put_dword(pbData, pdwDataLen,
                          key->mode == CRYPT_MODE_CFB && key->alg != CALG_G28147
                              ? 8
                              : static_cast<DWORD>(sym_block_len(key->alg) * 8));
                return;
            case KP_PADDING:
                put_dword(pbData, pdwDataLen, key->padding);
                return;
            case KP_EFFECTIVE_KEYLEN:
                check(key->alg == CALG_RC2, NTE_BAD_TYPE);
                put_dword(pbData, pdwDataLen, key->effective_bits);
                return;
            case KP_CIPHEROID: {
                check(key->alg == CALG_G28147, NTE_BAD_TYPE);
                char oid[64];
                int n = OBJ_obj2txt(oid, sizeof(oid), OBJ_nid2obj(key->gost_sbox_nid), 1);
                // OBJ_obj2txt returns the full length of the dotted text even when it had to cut
                // it, so a result of 64 or more means the buffer was too small.
                check(n > 0 && n < static_cast<int>(sizeof(oid)), NTE_FAIL);
                // The extra byte is the terminating zero, which makes the result a C string.
                put_out(pbData, pdwDataLen, oid, static_cast<size_t>(n) + 1);
                return;
            }
            default:
                fail(NTE_BAD_TYPE);
        }
    });
}

// No data length is passed, so the parameter alone decides how much is read from pbData. Each case
// makes its checks before it assigns, and only an accepted change reaches the two lines after the
// switch.
BOOL CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    return guarded([&] {
        auto key = get_key(hKey);
        check(dwFlags == 0, NTE_BAD_FLAGS);
        std::lock_guard<std::mutex> lock(key->mutex);
        bool sym = key->kind == KeyKind::Symmetric;
        switch (dwParam) {
            case KP_IV:
                check(sym, NTE_BAD_TYPE);
                check(pbData != nullptr, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
                // Reads exactly one block, 16 bytes for AES and 8 for the other ciphers, which
                // keeps the IV at the size make_sym_key gave it.
                key->iv.assign(pbData, pbData + sym_block_len(key->alg));
                break;
            case KP_MODE: {
                check(sym, NTE_BAD_TYPE);
                DWORD mode = read_dword(pbData);
                bool ok = mode == CRYPT_MODE_CBC || mode == CRYPT_MODE_ECB ||
                          mode == CRYPT_MODE_CFB || mode == CRYPT_MODE_OFB;
                if (key->alg == CALG_G28147) {
                    ok = ok && mode != CRYPT_MODE_ECB;  // the engine has no ECB for GOST 28147
                } else if (key->alg == CALG_RC2) {
                    // Replaces the general answer instead of narrowing it: RC2 takes CBC and ECB
                    // only, so CFB and OFB are refused although other ciphers accept them.
                    ok = mode == CRYPT_MODE_CBC || mode == CRYPT_MODE_ECB;
                }
                check(ok, NTE_BAD_DATA);
                key->mode = mode;
                break;
            }
            case KP_PADDING: {
                DWORD padding = read_dword(pbData);
                check(padding == PKCS5_PADDING || padding == ZERO_PADDING ||
                          padding == ISO10126_PADDING,
                      NTE_BAD_DATA);
                key->padding = padding;
                break;
            }
            case KP_PERMISSIONS:
                key->permissions = read_dword(pbData);
                break;
            case KP_EFFECTIVE_KEYLEN: {
                check(key->alg == CALG_RC2, NTE_BAD_TYPE);
                DWORD bits = read_dword(pbData);
                // Independent of the secret's length: a 16-byte key may be set to 40 effective
                // bits, or to more than its own 128.
                check(bits >= 40 && bits <= 1024, NTE_BAD_DATA);
                key->effective_bits = bits;
                break;
            }
            case KP_CIPHEROID: {
                check(key->alg == CALG_G28147, NTE_BAD_TYPE);
                check(pbData != nullptr, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
                key->gost_sbox_nid =
                    gost_cipher_paramset_nid(reinterpret_cast<const char*>(pbData));
                break;
            }
            case KP_OAEP_PARAMS: {
                check(key->kind == KeyKind::Rsa, NTE_BAD_TYPE);
                check(pbData != nullptr, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
                const auto* blob = reinterpret_cast<const CRYPT_DATA_BLOB*>(pbData);
                // An empty label may come with a null pointer; the assignment below then copies an
                // empty range and clears the earlier label.
                check(blob->cbData == 0 || blob->pbData != nullptr, NTE_BAD_DATA);
                key->oaep_label.assign(blob->pbData, blob->pbData + blob->cbData);
                break;
            }
            default:
                fail(NTE_BAD_TYPE);
        }
        key->stream.reset();  // a new parameter starts a new message
        // Counts accepted changes only, still under the key's mutex, since a refused parameter has
        // already left through check or fail.
        ++key->params_changes;
    });
}

}  // extern "C"
