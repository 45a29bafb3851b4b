// Key blobs with Microsoft's layouts: BLOBHEADER, then RSAPUBKEY ("RSA1"/"RSA2") or DSSPUBKEY
// ("DSS1"/"DSS2") with little-endian numbers, PLAINTEXTKEYBLOB and SIMPLEBLOB; GOST public keys
// as "MAG1" blobs (see TRV_GOST_PUBKEY).
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>

#include <algorithm>

#include "asn1rt/tlv.h"
#include "base/openssl_init.h"
#include "capi/csp/prov_internal.h"
#include "capi/csp/prov_oids.h"

namespace trv::capi {

namespace {

using bn_ptr = std::unique_ptr<BIGNUM, Trovane::free_deleter<BN_clear_free>>;

// Reads the blob front to back; running past the end is NTE_BAD_DATA.
struct Reader {
    const BYTE* p;
    size_t left;
    // Returns a pointer into the caller's blob, not a copy, so it lives only as long as that blob.
    // The length is tested before p moves: with 3 bytes left, take(4) fails and the position is
    // unchanged.
    const BYTE* take(size_t n) {
        check(n <= left, NTE_BAD_DATA);
        const BYTE* r = p;
        p += n;
        left -= n;
        return r;
    }
    DWORD dword() {
        DWORD v = 0;
        // Copied because the position in the caller's buffer need not be aligned for a DWORD. The
        // bytes are taken in host order, which matches the blob format on a little-endian host.
        std::memcpy(&v, take(4), 4);
        return v;
    }
    // Numbers of private blobs are key material: marked secure, OpenSSL's parameter block that
    // carries them into the key is wiped when freed.
    bn_ptr le_number(size_t n) {
        // A blob that is too short fails inside take with NTE_BAD_DATA; NTE_NO_MEMORY is left for
        // a failed allocation or conversion. The unique_ptr already owns the number at that point,
        // so neither path leaks it.
        bn_ptr b(BN_secure_new());
        check(b != nullptr && BN_lebin2bn(take(n), static_cast<int>(n), b.get()) != nullptr,
              NTE_NO_MEMORY);
        return b;
    }
};

// Blobs may carry private keys, so they are built in wiped memory.
using blob_bytes = secure_bytes;

// Appends the 8 header bytes exactly as they lie in memory: type, version, a zero reserved word,
// then the 4-byte ALG_ID. The fields leave no padding, so import_key can copy the same struct
// back.
void put_header(blob_bytes& out, BYTE type, BYTE version, ALG_ID alg) {
    BLOBHEADER h{type, version, 0, alg};
    const auto* p = reinterpret_cast<const uint8_t*>(&h);
    out.insert(out.end(), p, p + sizeof(h));
}

void put_dword(blob_bytes& out, DWORD v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    out.insert(out.end(), p, p + 4);
}

// OpenSSL allocates the number because b starts out null, and the caller owns the result, which is
// wiped on release. A parameter the key does not have ends in NTE_BAD_KEY.
bn_ptr get_bn(EVP_PKEY* pkey, const char* name) {
    BIGNUM* b = nullptr;
    check(EVP_PKEY_get_bn_param(pkey, name, &b) == 1, NTE_BAD_KEY);
    return bn_ptr(b);
}

// Appends b as exactly n little-endian bytes, filling the high end with zeros: 65537 in 4 bytes
// becomes 01 00 01 00. A number too large for its field makes BN_bn2lebinpad return -1, so it is
// refused, not truncated.
void put_le(blob_bytes& out, const BIGNUM* b, size_t n) {
    size_t at = out.size();
    out.resize(at + n);
    check(BN_bn2lebinpad(b, out.data() + at, static_cast<int>(n)) == static_cast<int>(n),
          NTE_BAD_KEY);
}

// The builder keeps only pointers to the pushed BIGNUMs until OSSL_PARAM_BLD_to_param serializes
// them, so callers must keep those numbers alive until this function has run.
pkey_ptr from_params(const char* type, OSSL_PARAM_BLD* bld, int selection) {
    std::unique_ptr<OSSL_PARAM, Trovane::free_deleter<OSSL_PARAM_free>> params(
        OSSL_PARAM_BLD_to_param(bld));
    check(params != nullptr, NTE_NO_MEMORY);
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    check(ctx != nullptr && EVP_PKEY_fromdata_init(ctx.get()) == 1, NTE_FAIL);
    EVP_PKEY* raw = nullptr;
    int rc = EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get());
    // rc is already saved, so the thread's OpenSSL error queue can be emptied; a rejected key is
    // reported through check alone and leaves no stale entries for later calls.
    ERR_clear_error();
    check(rc == 1, NTE_BAD_DATA);
    return pkey_ptr(raw);
}

using bld_ptr = std::unique_ptr<OSSL_PARAM_BLD, Trovane::free_deleter<OSSL_PARAM_BLD_free>>;

// GOST key OID for a blob's ALG_ID.
const char* gost_oid(ALG_ID alg) {
    // The signature and the key exchange ALG_ID of one size share an OID, so the OID cannot tell
    // them apart. That is why import_key stores the header's ALG_ID in the key. An unknown ALG_ID
    // gives nullptr, which import_gost_public turns into NTE_BAD_ALGID.
    switch (alg) {
        case CALG_GR3410EL:
        case CALG_DH_EL_SF:
            return "1.2.643.2.2.19";
        case CALG_GR3410_12_256:
        case CALG_DH_GR3410_12_256_SF:
            return "1.2.643.7.1.1.1.1";
        case CALG_GR3410_12_512:
        case CALG_DH_GR3410_12_512_SF:
            return "1.2.643.7.1.1.1.2";
        default:
            return nullptr;
    }
}

// DSSPUBKEY and the numbers P, Q, G, then the public Y or the private X (of x_len bytes), then
// an empty DSSSEED.
void put_dss(blob_bytes& out, BYTE type, DWORD magic, EVP_PKEY* pk, const char* x_name,
             size_t x_len) {
    // The size of P fixes the layout. For 1024 bits a public blob is 8 + 8 + 128 + 20 + 128 + 128
    // + 24 = 444 bytes, and a private one, with a 20-byte X in place of Y, is 336.
    DWORD bits = static_cast<DWORD>(EVP_PKEY_get_bits(pk));
    put_header(out, type, CUR_BLOB_VERSION, CALG_DSS_SIGN);
    put_dword(out, magic);
    put_dword(out, bits);
    put_le(out, get_bn(pk, OSSL_PKEY_PARAM_FFC_P).get(), bits / 8);
    // Q has a fixed 20-byte field, so a key with a longer Q fails in put_le.
    put_le(out, get_bn(pk, OSSL_PKEY_PARAM_FFC_Q).get(), 20);
    put_le(out, get_bn(pk, OSSL_PKEY_PARAM_FFC_G).get(), bits / 8);
    put_le(out, get_bn(pk, x_name).get(), x_len);
    put_dword(out, 0xFFFFFFFF);  // DSSSEED: no seed
    out.insert(out.end(), 20, 0);
}

blob_bytes export_public(const Key& key) {
    blob_bytes out;
    EVP_PKEY* pk = key.pkey.get();
    DWORD bits = static_cast<DWORD>(EVP_PKEY_get_bits(pk));
    switch (key.kind) {
        case KeyKind::Rsa: {
            put_header(out, PUBLICKEYBLOB, CUR_BLOB_VERSION, key.alg);
            bn_ptr e = get_bn(pk, OSSL_PKEY_PARAM_RSA_E);
            // The exponent field is one DWORD, so anything above 4 bytes is refused before the
            // cast below could cut it. The common 65537 needs 3 bytes.
            check(BN_num_bytes(e.get()) <= 4, NTE_BAD_KEY);
            put_dword(out, RSA1_MAGIC);
            put_dword(out, bits);
            put_dword(out, static_cast<DWORD>(BN_get_word(e.get())));
            put_le(out, get_bn(pk, OSSL_PKEY_PARAM_RSA_N).get(), bits / 8);
            return out;
        }
        case KeyKind::Dsa:
            put_dss(out, PUBLICKEYBLOB, DSS1_MAGIC, pk, OSSL_PKEY_PARAM_PUB_KEY, bits / 8);
            return out;
        case KeyKind::Gost: {
            SpkiParts parts = split_public_key(pk);
            // The BIT STRING holds an OCTET STRING with X||Y little-endian.
            ASN1TagInfo octets{};
            // Only the contents of the OCTET STRING go into the blob, so its header has to be
            // measured first. For 64 bytes of X||Y the header is 04 40, and 66 - 2 = 64 bytes give
            // 512 bits; for 128 bytes it is 04 81 80, and 131 - 3 = 128 give 1024.
            check(parts.key.size() >= 2 && parts.key[0] == 0x04 &&
                      rtPeekHeader(parts.key.data(), parts.key.size(), &octets) == 0 &&
                      octets.headerLength < parts.key.size(),
                  NTE_BAD_KEY);
            const size_t hdr = octets.headerLength;
            put_header(out, PUBLICKEYBLOB, GOST_BLOB_VERSION, key.alg);
            put_dword(out, GOST_MAG1_MAGIC);
            put_dword(out, static_cast<DWORD>((parts.key.size() - hdr) * 8));
            // The parameters vary in length, and this count is how import_gost_public finds where
            // the point begins.
            put_dword(out, static_cast<DWORD>(parts.params.size()));
            out.insert(out.end(), parts.params.begin(), parts.params.end());
            out.insert(out.end(), parts.key.begin() + static_cast<long>(hdr), parts.key.end());
            return out;
        }
        default:
            fail(NTE_BAD_TYPE);
    }
}

blob_bytes export_private(const Key& key) {
    // A key without a private half and one that may not be exported get different error codes, and
    // both are refused before any key material is read.
    check(key.has_private, NTE_BAD_KEY);
    check(key.exportable, NTE_BAD_KEY_STATE);
    blob_bytes out;
    EVP_PKEY* pk = key.pkey.get();
    DWORD bits = static_cast<DWORD>(EVP_PKEY_get_bits(pk));
    if (key.kind == KeyKind::Rsa) {
        size_t n = bits / 8;
        // Half the modulus size, rounded up so that a prime still fits when the bit count is not a
        // multiple of 16: 2048 gives 128, 1032 gives 65. import_rsa accepts only multiples of 16,
        // where this equals its bits / 16.
        size_t h = (bits + 15) / 16;
        put_header(out, PRIVATEKEYBLOB, CUR_BLOB_VERSION, key.alg);
        bn_ptr e = get_bn(pk, OSSL_PKEY_PARAM_RSA_E);
        check(BN_num_bytes(e.get()) <= 4, NTE_BAD_KEY);
        put_dword(out, RSA2_MAGIC);
        put_dword(out, bits);
        put_dword(out, static_cast<DWORD>(BN_get_word(e.get())));
        // The blob has no field tags, so this order must match the reads in import_rsa: N, P, Q,
        // both CRT exponents, the coefficient, D. A 2048-bit key takes 20 + 256 + 5 * 128 + 256 =
        // 1172 bytes.
        put_le(out, get_bn(pk, OSSL_PKEY_PARAM_RSA_N).get(), n);
        put_le(out, get_bn(pk, OSSL_PKEY_PARAM_RSA_FACTOR1).get(), h);
        put_le(out, get_bn(pk, OSSL_PKEY_PARAM_RSA_FACTOR2).get(), h);
        put_le(out, get_bn(pk, OSSL_PKEY_PARAM_RSA_EXPONENT1).get(), h);
        put_le(out, get_bn(pk, OSSL_PKEY_PARAM_RSA_EXPONENT2).get(), h);
        put_le(out, get_bn(pk, OSSL_PKEY_PARAM_RSA_COEFFICIENT1).get(), h);
        put_le(out, get_bn(pk, OSSL_PKEY_PARAM_RSA_D).get(), n);
        return out;
    }
    if (key.kind == KeyKind::Dsa) {
        put_dss(out, PRIVATEKEYBLOB, DSS2_MAGIC, pk, OSSL_PKEY_PARAM_PRIV_KEY, 20);
        return out;
    }
    // GOST private keys never leave their container in the clear.
    fail(NTE_BAD_TYPE);
}

blob_bytes export_key(const Key& key, HCRYPTKEY hExpKey, DWORD type, DWORD flags) {
    // Flags have a meaning only for SIMPLEBLOB, where CRYPT_OAEP selects the padding; with another
    // type, a nonzero value is an error.
    check(flags == 0 || type == SIMPLEBLOB, NTE_BAD_FLAGS);
    switch (type) {
        case PUBLICKEYBLOB:
            check(key.kind != KeyKind::Symmetric, NTE_BAD_KEY);
            return export_public(key);
        case PRIVATEKEYBLOB:
            check(key.kind != KeyKind::Symmetric, NTE_BAD_KEY);
            return export_private(key);
        case PLAINTEXTKEYBLOB: {
            check(key.kind == KeyKind::Symmetric, NTE_BAD_KEY);
            check(key.exportable, NTE_BAD_KEY_STATE);
            blob_bytes out;
            put_header(out, PLAINTEXTKEYBLOB, CUR_BLOB_VERSION, key.alg);
            // The length goes first because import_key reads it to know how many key bytes follow.
            put_dword(out, static_cast<DWORD>(key.secret.size()));
            out.insert(out.end(), key.secret.begin(), key.secret.end());
            return out;
        }
        case SIMPLEBLOB: {
            check(key.kind == KeyKind::Symmetric, NTE_BAD_KEY);
            // The exportable flag is required even though the key leaves encrypted, since the
            // holder of the exchange key can recover it.
            check(key.exportable, NTE_BAD_KEY_STATE);
            auto exp = get_key(hExpKey);
            check(exp->kind == KeyKind::Rsa, NTE_BAD_PUBLIC_KEY);
            bytes enc = rsa_encrypt_le(*exp, oaep_label_of(*exp), key.secret.data(),
                                       key.secret.size(), (flags & CRYPT_OAEP) != 0);
            blob_bytes out;
            put_header(out, SIMPLEBLOB, CUR_BLOB_VERSION, key.alg);
            // Two ALG_IDs are written: the header names the wrapped key, this one the RSA key that
            // wraps it. The ciphertext follows with no length of its own.
            put_dword(out, exp->alg);
            out.insert(out.end(), enc.begin(), enc.end());
            return out;
        }
        default:
            fail(NTE_BAD_TYPE);
    }
}

// import_key has already consumed the header and the magic, so the reader stands at the bit
// length. The range is checked before any size is derived from it, and the multiple of 16 makes
// both divisions exact: 2048 bits give 256 and 128 bytes.
pkey_ptr import_rsa(Reader& r, bool priv) {
    DWORD bits = r.dword();
    DWORD pubexp = r.dword();
    check(bits >= 384 && bits <= 16384 && bits % 16 == 0 && pubexp != 0, NTE_BAD_DATA);
    size_t n = bits / 8;
    size_t h = bits / 16;
    bld_ptr bld(OSSL_PARAM_BLD_new());
    check(bld != nullptr, NTE_NO_MEMORY);
    bn_ptr e(BN_new());
    check(e != nullptr && BN_set_word(e.get(), pubexp) == 1, NTE_NO_MEMORY);
    bn_ptr mod = r.le_number(n);
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, mod.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
    // Owns the private numbers until from_params has serialized them. When the vector grows, only
    // the owning pointers move, not the BIGNUMs, so the addresses already pushed to the builder
    // stay valid.
    std::vector<bn_ptr> keep;
    if (priv) {
        const char* names[] = {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                               OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                               OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
        for (const char* name : names) {
            keep.push_back(r.le_number(h));
            OSSL_PARAM_BLD_push_BN(bld.get(), name, keep.back().get());
        }
        keep.push_back(r.le_number(n));
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, keep.back().get());
    }
    return from_params("RSA", bld.get(), priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY);
}

pkey_ptr import_dsa(Reader& r, bool priv) {
    DWORD bits = r.dword();
    // Checked before the sizes are computed; 1024 bits give 128-byte numbers, while 1000 is
    // refused because it is not a multiple of 64.
    check(bits >= 512 && bits <= 1024 && bits % 64 == 0, NTE_BAD_DATA);
    size_t n = bits / 8;
    bn_ptr p = r.le_number(n);
    bn_ptr q = r.le_number(20);
    bn_ptr g = r.le_number(n);
    // The last number depends on the blob type: the 20-byte private X, or the public Y at the full
    // length of P. In the public case x therefore holds Y, and it is pushed as the public key
    // below.
    bn_ptr x = r.le_number(priv ? 20 : n);
    // The seed is not used, but its bytes must be there; a blob that ends before them is rejected.
    r.take(sizeof(DSSSEED));
    bld_ptr bld(OSSL_PARAM_BLD_new());
    check(bld != nullptr, NTE_NO_MEMORY);
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, p.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_Q, q.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g.get());
    // Declared outside the branch because the builder still refers to it when from_params runs.
    bn_ptr y;
    if (priv) {
        // The blob has no Y: y = g^x mod p.
        y.reset(BN_new());
        std::unique_ptr<BN_CTX, Trovane::free_deleter<BN_CTX_free>> ctx(BN_CTX_new());
        check(y != nullptr && ctx != nullptr &&
                  BN_mod_exp(y.get(), g.get(), x.get(), p.get(), ctx.get()) == 1,
              NTE_BAD_DATA);
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, x.get());
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, y.get());
    } else {
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, x.get());
    }
    return from_params("DSA", bld.get(), priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY);
}

pkey_ptr import_gost_public(Reader& r, ALG_ID alg) {
    const char* oid = gost_oid(alg);
    check(oid != nullptr, NTE_BAD_ALGID);
    DWORD bits = r.dword();
    DWORD cb_params = r.dword();
    // The bit count covers X and Y together, so 512 means two 32-byte coordinates and 1024 two of
    // 64 bytes.
    check(bits == 512 || bits == 1024, NTE_BAD_DATA);
    const BYTE* params = r.take(cb_params);
    const BYTE* point = r.take(bits / 8);
    bytes octets;
    // Puts back the OCTET STRING header that export_public removed, as the public key's BIT STRING
    // expects it: 512 bits give 04 40 and then the 64 point bytes.
    rtAppendDerHeader(0x04, bits / 8, octets);
    octets.insert(octets.end(), point, point + bits / 8);
    return join_public_key(oid, params, cb_params, octets.data(), octets.size(), 0);
}

void check_sym_len(ALG_ID alg, size_t n, DWORD flags) {
    // A length of 0 marks an ALG_ID that is not a supported symmetric algorithm.
    size_t want = sym_key_len(alg);
    check(want != 0, NTE_BAD_ALGID);
    if (alg == CALG_RC2) {
        // RC2 carries HMAC keys of any length as well.
        check(n >= 1 && (n <= 128 || (flags & CRYPT_IPSEC_HMAC_KEY) != 0) && n <= 4096,
              NTE_BAD_DATA);
        return;
    }
    check(n == want, NTE_BAD_DATA);
}

HCRYPTKEY import_key(HCRYPTPROV hProv, const BYTE* data, DWORD len, HCRYPTKEY hPubKey,
                     DWORD flags) {
    auto prov = get_prov(hProv);
    check(data != nullptr, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
    // An unknown flag is refused before the blob is looked at.
    check((flags & ~(CRYPT_EXPORTABLE | CRYPT_USER_PROTECTED | CRYPT_NO_SALT |
                     CRYPT_IPSEC_HMAC_KEY | CRYPT_OAEP)) == 0,
          NTE_BAD_FLAGS);
    openssl_init();
    Reader r{data, len};
    BLOBHEADER h{};
    std::memcpy(&h, r.take(sizeof(h)), sizeof(h));
    bool exportable = (flags & CRYPT_EXPORTABLE) != 0;
    switch (h.bType) {
        case PLAINTEXTKEYBLOB: {
            check(h.bVersion == CUR_BLOB_VERSION, NTE_BAD_VER);
            DWORD n = r.dword();
            // The declared length is validated before the key bytes are taken and copied into
            // wiped memory.
            check_sym_len(h.aiKeyAlg, n, flags);
            const BYTE* k = r.take(n);
            auto key = make_sym_key(h.aiKeyAlg, secure_bytes(k, k + n));
            key->exportable = exportable;
            return add_key(std::move(key));
        }
        case SIMPLEBLOB: {
            check(h.bVersion == CUR_BLOB_VERSION, NTE_BAD_VER);
            // An unsupported algorithm is turned away before the RSA private key is used.
            check(sym_key_len(h.aiKeyAlg) != 0, NTE_BAD_ALGID);
            r.dword();  // ALG_ID of the exchange key
            auto exch = get_key(hPubKey);
            check(exch->kind == KeyKind::Rsa && exch->has_private, NTE_BAD_PUBLIC_KEY);
            // Everything left in the reader is taken as ciphertext, since the blob states no
            // length for it. The length of the secret is known only after decryption, so
            // check_sym_len comes second here.
            secure_bytes secret =
                rsa_decrypt_le(*exch, oaep_label_of(*exch), r.p, r.left, (flags & CRYPT_OAEP) != 0);
            check_sym_len(h.aiKeyAlg, secret.size(), flags);
            auto key = make_sym_key(h.aiKeyAlg, std::move(secret));
            key->exportable = exportable;
            return add_key(std::move(key));
        }
        case PUBLICKEYBLOB:
        case PRIVATEKEYBLOB: {
            bool priv = h.bType == PRIVATEKEYBLOB;
            DWORD magic = r.dword();
            pkey_ptr pkey;
            // Only public blobs take the GOST path. A private one goes to the other branch, which
            // accepts just the RSA and DSS magics.
            if (h.bVersion == GOST_BLOB_VERSION && !priv) {
                check(magic == GOST_MAG1_MAGIC, NTE_BAD_DATA);
                pkey = import_gost_public(r, h.aiKeyAlg);
            } else {
                check(h.bVersion == CUR_BLOB_VERSION, NTE_BAD_VER);
                // The magic must agree with the blob type as well as the algorithm: RSA1 inside a
                // PRIVATEKEYBLOB matches neither test and ends in NTE_BAD_DATA.
                if (magic == (priv ? RSA2_MAGIC : RSA1_MAGIC)) {
                    check(h.aiKeyAlg == CALG_RSA_KEYX || h.aiKeyAlg == CALG_RSA_SIGN,
                          NTE_BAD_ALGID);
                    pkey = import_rsa(r, priv);
                } else if (magic == (priv ? DSS2_MAGIC : DSS1_MAGIC)) {
                    check(h.aiKeyAlg == CALG_DSS_SIGN, NTE_BAD_ALGID);
                    pkey = import_dsa(r, priv);
                } else {
                    fail(NTE_BAD_DATA);
                }
            }
            // The ALG_ID class decides the slot: CALG_RSA_SIGN and CALG_DSS_SIGN become
            // AT_SIGNATURE, while the GOST DH identifiers become AT_KEYEXCHANGE.
            DWORD spec =
                h.aiKeyAlg == CALG_RSA_KEYX || GET_ALG_CLASS(h.aiKeyAlg) == ALG_CLASS_KEY_EXCHANGE
                    ? AT_KEYEXCHANGE
                    : AT_SIGNATURE;
            auto key = make_pair_key(std::move(pkey), spec, priv);
            // Keeps the exact ALG_ID from the header, which a later export writes back. This and
            // the exportable flag are set before the key is stored or given a handle.
            key->alg = h.aiKeyAlg;
            key->exportable = exportable;
            if (priv) {
                store_pair(prov, key);  // an imported key pair becomes the context's
            } else {
                // A public key takes no slot in the context, so the spec it was built with is
                // cleared.
                key->spec = 0;
            }
            return add_key(std::move(key));
        }
        default:
            fail(NTE_BAD_TYPE);
    }
}

}  // namespace

}  // namespace trv::capi

using namespace trv::capi;
using trv::guarded;

extern "C" {

BOOL CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags,
                    BYTE* pbData, DWORD* pdwDataLen) {
    return guarded([&] {
        auto key = get_key(hKey);
        check(pdwDataLen != nullptr, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
        check(dwFlags == 0 || dwFlags == CRYPT_OAEP, NTE_BAD_FLAGS);
        // A key cannot wrap itself. An hExpKey of 0 passes here, as blobs other than SIMPLEBLOB
        // need no exchange key.
        check(hExpKey != hKey, NTE_BAD_KEY);
        // Blobs carry only what is fixed with the key: no lock is needed.
        blob_bytes blob = export_key(*key, hExpKey, dwBlobType, dwFlags);
        // The blob is complete before the caller's buffer and length are touched, so an error in
        // building it leaves both unchanged.
        put_out(pbData, pdwDataLen, blob.data(), blob.size());
    });
}

BOOL CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey,
                    DWORD dwFlags, HCRYPTKEY* phKey) {
    return guarded([&] {
        // Tested before the import, because import_key may replace the context's key pair and
        // creates a handle that could not be returned through a null pointer.
        check(phKey != nullptr, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
        *phKey = import_key(hProv, pbData, dwDataLen, hPubKey, dwFlags);
    });
}

}  // extern "C"
