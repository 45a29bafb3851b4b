// CryptEncrypt and CryptDecrypt: block ciphers (AES, 3DES, DES, RC2, GOST 28147-89 through the
// gost engine) with the key's mode, IV and padding, and RSA PKCS #1 v1.5 / OAEP.
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/openssl_init.h"
#include "capi/csp/prov_internal.h"
#include "util/owner.h"

namespace trv::capi {

namespace {

// A cipher by name, fetched once per process: an init with a cipher that is not fetched looks it
// up in OpenSSL's shared method store every time. The gost engine's ciphers are not fetchable
// and come by name.
const EVP_CIPHER* cached_cipher(const char* name) {
    // Both outlive static destructors, as the ciphers they keep.
    static auto* mutex = new std::shared_mutex;
    static auto* fetched = new std::unordered_map<std::string, const EVP_CIPHER*>;
    {
        std::shared_lock<std::shared_mutex> read(*mutex);
        auto it = fetched->find(name);
        if (it != fetched->end()) {
            return it->second;
        }
    }
    const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (c == nullptr) {
        ERR_clear_error();
        c = EVP_get_cipherbyname(name);
    }
    std::lock_guard<std::shared_mutex> lock(*mutex);
    auto [it, added] = fetched->emplace(name, c);
    if (!added && it->second != c) {
        EVP_CIPHER_free(const_cast<EVP_CIPHER*>(c));  // another thread fetched it first
    }
    return it->second;
}

bool stream_mode(const Key& key) {
    return key.mode == CRYPT_MODE_CFB || key.mode == CRYPT_MODE_OFB;
}

const EVP_CIPHER* cipher_for(const Key& key) {
    const char* name = nullptr;
    bool legacy = false;  // single DES and RC2 come from the platform's own library context
    bool cbc = key.mode == CRYPT_MODE_CBC;
    bool ecb = key.mode == CRYPT_MODE_ECB;
    bool cfb = key.mode == CRYPT_MODE_CFB;
    switch (key.alg) {
        case CALG_AES_128:
            name = cbc ? "AES-128-CBC" : ecb ? "AES-128-ECB" : cfb ? "AES-128-CFB8" : "AES-128-OFB";
            break;
        case CALG_AES_192:
            name = cbc ? "AES-192-CBC" : ecb ? "AES-192-ECB" : cfb ? "AES-192-CFB8" : "AES-192-OFB";
            break;
        case CALG_AES_256:
            name = cbc ? "AES-256-CBC" : ecb ? "AES-256-ECB" : cfb ? "AES-256-CFB8" : "AES-256-OFB";
            break;
        case CALG_3DES:
            name = cbc   ? "DES-EDE3-CBC"
                   : ecb ? "DES-EDE3-ECB"
                   : cfb ? "DES-EDE3-CFB8"
                         : "DES-EDE3-OFB";
            break;
        case CALG_3DES_112:
            name = cbc ? "DES-EDE-CBC" : ecb ? "DES-EDE-ECB" : cfb ? "DES-EDE-CFB" : "DES-EDE-OFB";
            break;
        case CALG_DES:
            name = cbc ? "DES-CBC" : ecb ? "DES-ECB" : cfb ? "DES-CFB8" : "DES-OFB";
            legacy = true;
            break;
        case CALG_RC2:
            name = cbc ? "RC2-CBC" : "RC2-ECB";
            legacy = true;
            break;
        case CALG_G28147:
            gost_engine();
            // CFB with key meshing is the GOST default; CNT shares OFB's mode value.
            name = cbc ? "gost89-cbc" : cfb ? "gost89" : "gost89-cnt";
            break;
        default:
            fail(NTE_BAD_ALGID);
    }
    if (legacy) {
        return legacy_cipher(name);
    }
    const EVP_CIPHER* c = cached_cipher(name);
    check(c != nullptr, NTE_BAD_ALGID);
    return c;
}

// Gost28147-89-Parameters ::= SEQUENCE { iv OCTET STRING (8), encryptionParamSet OID }.
bool set_gost_params(EVP_CIPHER_CTX* ctx, const Key& key) {
    unsigned char der[64];
    ASN1_OBJECT* obj = OBJ_nid2obj(key.gost_sbox_nid);
    if (obj == nullptr) {
        return false;
    }
    int oid_len = i2d_ASN1_OBJECT(obj, nullptr);
    if (oid_len <= 0 || oid_len > 40) {
        return false;
    }
    size_t body = 2 + 8 + static_cast<size_t>(oid_len);
    der[0] = 0x30;
    der[1] = static_cast<unsigned char>(body);
    der[2] = 0x04;
    der[3] = 8;
    std::memcpy(der + 4, key.iv.data(), 8);
    unsigned char* p = der + 12;
    i2d_ASN1_OBJECT(obj, &p);
    const unsigned char* q = der;
    std::unique_ptr<ASN1_TYPE, Trovane::free_deleter<ASN1_TYPE_free>> t(
        d2i_ASN1_TYPE(nullptr, &q, static_cast<long>(body + 2)));
    return t != nullptr && EVP_CIPHER_asn1_to_param(ctx, t.get()) > 0;
}

EVP_CIPHER_CTX* stream_for(Key& key, bool encrypt) {
    if (key.stream && key.stream_encrypt == encrypt) {
        return key.stream.get();
    }
    const EVP_CIPHER* c = cipher_for(key);
    cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
    check(ctx != nullptr, NTE_NO_MEMORY);
    int enc = encrypt ? 1 : 0;
    check(EVP_CipherInit_ex(ctx.get(), c, nullptr, nullptr, nullptr, enc) == 1, NTE_FAIL);
    if (key.alg == CALG_RC2 || key.alg == CALG_3DES_112) {
        check(EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.secret.size())) == 1,
              NTE_BAD_KEY);
    }
    if (key.alg == CALG_RC2) {
        check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_SET_RC2_KEY_BITS,
                                  static_cast<int>(key.effective_bits), nullptr) == 1,
              NTE_BAD_KEY);
    }
    if (key.alg == CALG_G28147) {
        check(set_gost_params(ctx.get(), key), NTE_BAD_KEY);
    }
    check(static_cast<size_t>(EVP_CIPHER_CTX_get_key_length(ctx.get())) == key.secret.size(),
          NTE_BAD_KEY);
    const unsigned char* iv = EVP_CIPHER_CTX_get_iv_length(ctx.get()) > 0 ? key.iv.data() : nullptr;
    check(EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.secret.data(), iv, enc) == 1,
          NTE_FAIL);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    ERR_clear_error();
    key.stream = std::move(ctx);
    key.stream_encrypt = encrypt;
    return key.stream.get();
}

void run_cipher(EVP_CIPHER_CTX* ctx, uint8_t* data, size_t n) {
    if (n == 0) {
        return;
    }
    secure_bytes out(n + EVP_MAX_BLOCK_LENGTH);
    // EVP_CipherUpdate takes an int: a DWORD length past INT_MAX goes in parts (whole blocks, as
    // padding is off and every part but the last is a multiple of any block size).
    for (size_t done = 0; done < n;) {
        size_t part = std::min<size_t>(n - done, size_t(1) << 30);
        int outl = 0;
        check(EVP_CipherUpdate(ctx, out.data() + done, &outl, data + done,
                               static_cast<int>(part)) == 1 &&
                  static_cast<size_t>(outl) == part,
              NTE_FAIL);
        done += part;
    }
    std::memcpy(data, out.data(), n);
}

void hash_along(HCRYPTHASH hHash, const uint8_t* data, size_t n) {
    if (hHash != 0 && n != 0) {
        if (!CryptHashData(hHash, data, static_cast<DWORD>(n), 0)) {
            fail(hresult_of_last_error());
        }
    }
}

void encrypt_sym(Key& key, HCRYPTHASH hHash, bool final, BYTE* data, DWORD* len, DWORD cap) {
    size_t n = *len;
    size_t bs = sym_block_len(key.alg);
    bool stream = stream_mode(key);
    size_t pad = 0;
    if (!stream) {
        if (final) {
            pad = key.padding == ZERO_PADDING ? (bs - n % bs) % bs : bs - n % bs;
        } else {
            check(n % bs == 0, NTE_BAD_DATA);
        }
    }
    size_t total = n + pad;
    if (data == nullptr || total > cap) {
        put_out(nullptr, len, nullptr, total);
        if (data != nullptr) {
            fail_win32(ERROR_MORE_DATA);
        }
        return;
    }
    hash_along(hHash, data, n);
    EVP_CIPHER_CTX* ctx = stream_for(key, true);
    if (pad != 0) {
        uint8_t* p = data + n;
        if (key.padding == ISO10126_PADDING) {
            random_bytes(p, pad - 1);
            p[pad - 1] = static_cast<uint8_t>(pad);
        } else {
            std::memset(p, key.padding == ZERO_PADDING ? 0 : static_cast<int>(pad), pad);
        }
    }
    try {
        run_cipher(ctx, data, total);
    } catch (...) {
        key.stream.reset();
        throw;
    }
    if (final) {
        key.stream.reset();
    }
    *len = static_cast<DWORD>(total);
}

void decrypt_sym(Key& key, HCRYPTHASH hHash, bool final, BYTE* data, DWORD* len) {
    size_t n = *len;
    size_t bs = sym_block_len(key.alg);
    bool stream = stream_mode(key);
    check(data != nullptr || n == 0, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
    check(stream || n % bs == 0, NTE_BAD_DATA);
    EVP_CIPHER_CTX* ctx = stream_for(key, false);
    secure_bytes plain(data, data + n);
    try {
        run_cipher(ctx, plain.data(), n);
    } catch (...) {
        key.stream.reset();
        throw;
    }
    if (final) {
        key.stream.reset();
    }
    size_t keep = n;
    if (final && !stream && key.padding != ZERO_PADDING) {
        check(n >= bs, NTE_BAD_DATA);
        size_t pad = plain[n - 1];
        check(pad >= 1 && pad <= bs, NTE_BAD_DATA);
        if (key.padding == PKCS5_PADDING) {
            for (size_t i = n - pad; i < n; ++i) {
                check(plain[i] == pad, NTE_BAD_DATA);
            }
        }
        keep = n - pad;
    }
    std::memcpy(data, plain.data(), keep);
    *len = static_cast<DWORD>(keep);
    hash_along(hHash, data, keep);
}

pkey_ctx_ptr rsa_ctx(const Key& key, const bytes& label, bool encrypt, bool oaep) {
    check(key.kind == KeyKind::Rsa, NTE_BAD_KEY);
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new(key.pkey.get(), nullptr));
    check(ctx != nullptr, NTE_NO_MEMORY);
    check((encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) == 1,
          NTE_BAD_KEY);
    check(EVP_PKEY_CTX_set_rsa_padding(ctx.get(),
                                       oaep ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING) == 1,
          NTE_FAIL);
    if (oaep) {
        // CryptoAPI's OAEP: SHA-1 and MGF1 with SHA-1, label from KP_OAEP_PARAMS.
        check(EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) == 1 &&
                  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) == 1,
              NTE_FAIL);
        if (!label.empty()) {
            void* copy = OPENSSL_memdup(label.data(), label.size());
            check(copy != nullptr, NTE_NO_MEMORY);
            if (EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), copy, static_cast<int>(label.size())) !=
                1) {
                OPENSSL_free(copy);
                fail(NTE_FAIL);
            }
        }
    }
    return ctx;
}

// This call's copy of a symmetric key's parameters and chained cipher state: the cipher runs
// outside the key's lock, and two threads using one key never share a cipher context.
class CipherUse {
public:
    explicit CipherUse(Key& key) : m_key(key) {
        std::lock_guard<std::mutex> lock(key.mutex);
        m_work.alg = key.alg;
        m_work.kind = key.kind;
        m_work.secret = key.secret;
        m_work.iv = key.iv;
        m_work.mode = key.mode;
        m_work.padding = key.padding;
        m_work.effective_bits = key.effective_bits;
        m_work.gost_sbox_nid = key.gost_sbox_nid;
        m_work.stream = std::move(key.stream);
        m_work.stream_encrypt = key.stream_encrypt;
        m_changes = key.params_changes;
    }
    CipherUse(const CipherUse&) = delete;
    CipherUse& operator=(const CipherUse&) = delete;
    // An unfinished message's state goes back for the next call, unless the parameters changed
    // meanwhile (which starts a new message).
    ~CipherUse() {
        std::lock_guard<std::mutex> lock(m_key.mutex);
        if (m_work.stream && m_key.params_changes == m_changes && !m_key.stream) {
            m_key.stream = std::move(m_work.stream);
            m_key.stream_encrypt = m_work.stream_encrypt;
        }
    }
    Key& work() { return m_work; }

private:
    Key& m_key;
    Key m_work;
    uint64_t m_changes = 0;
};

}  // namespace

bytes oaep_label_of(Key& key) {
    std::lock_guard<std::mutex> lock(key.mutex);
    return key.oaep_label;
}

bytes rsa_encrypt_le(const Key& key, const bytes& label, const uint8_t* data, size_t n, bool oaep) {
    pkey_ctx_ptr ctx = rsa_ctx(key, label, true, oaep);
    size_t out_len = 0;
    check(EVP_PKEY_encrypt(ctx.get(), nullptr, &out_len, data, n) == 1, NTE_FAIL);
    bytes out(out_len);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &out_len, data, n) != 1) {
        ERR_clear_error();
        fail(NTE_BAD_LEN);
    }
    out.resize(out_len);
    std::reverse(out.begin(), out.end());
    return out;
}

secure_bytes rsa_decrypt_le(const Key& key, const bytes& label, const uint8_t* data, size_t n,
                            bool oaep) {
    check(key.has_private, NTE_BAD_KEY);
    size_t k = static_cast<size_t>(EVP_PKEY_get_size(key.pkey.get()));
    check(n == k, NTE_BAD_DATA);
    bytes be(data, data + n);
    std::reverse(be.begin(), be.end());
    pkey_ctx_ptr ctx = rsa_ctx(key, label, false, oaep);
    secure_bytes out(k);
    size_t out_len = out.size();
    int rc = EVP_PKEY_decrypt(ctx.get(), out.data(), &out_len, be.data(), be.size());
    ERR_clear_error();
    check(rc == 1, NTE_BAD_DATA);
    out.resize(out_len);
    return out;
}

}  // namespace trv::capi

using namespace trv::capi;
using trv::guarded;

extern "C" {

BOOL CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
                  DWORD* pdwDataLen, DWORD dwBufLen) {
    return guarded([&] {
        auto key = get_key(hKey);
        check(pdwDataLen != nullptr, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
        check((dwFlags & ~CRYPT_OAEP) == 0, NTE_BAD_FLAGS);
        if (hHash != 0) {
            get_hash(hHash);
        }
        if (key->kind == KeyKind::Symmetric) {
            check(dwFlags == 0, NTE_BAD_FLAGS);
            CipherUse use(*key);
            encrypt_sym(use.work(), hHash, Final != FALSE, pbData, pdwDataLen, dwBufLen);
            return;
        }
        check(key->kind == KeyKind::Rsa, NTE_BAD_KEY);
        check(Final != FALSE, NTE_BAD_DATA);
        size_t k = static_cast<size_t>(EVP_PKEY_get_size(key->pkey.get()));
        if (pbData == nullptr || dwBufLen < k) {
            put_out(nullptr, pdwDataLen, nullptr, k);
            if (pbData != nullptr) {
                fail_win32(ERROR_MORE_DATA);
            }
            return;
        }
        hash_along(hHash, pbData, *pdwDataLen);
        bytes out = rsa_encrypt_le(*key, oaep_label_of(*key), pbData, *pdwDataLen,
                                   (dwFlags & CRYPT_OAEP) != 0);
        std::memcpy(pbData, out.data(), out.size());
        *pdwDataLen = static_cast<DWORD>(out.size());
    });
}

BOOL CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
                  DWORD* pdwDataLen) {
    return guarded([&] {
        auto key = get_key(hKey);
        check(pdwDataLen != nullptr, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
        check((dwFlags & ~CRYPT_OAEP) == 0, NTE_BAD_FLAGS);
        if (hHash != 0) {
            get_hash(hHash);
        }
        if (key->kind == KeyKind::Symmetric) {
            check(dwFlags == 0, NTE_BAD_FLAGS);
            CipherUse use(*key);
            decrypt_sym(use.work(), hHash, Final != FALSE, pbData, pdwDataLen);
            return;
        }
        check(key->kind == KeyKind::Rsa, NTE_BAD_KEY);
        check(Final != FALSE, NTE_BAD_DATA);
        check(pbData != nullptr, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
        secure_bytes plain = rsa_decrypt_le(*key, oaep_label_of(*key), pbData, *pdwDataLen,
                                            (dwFlags & CRYPT_OAEP) != 0);
        std::memcpy(pbData, plain.data(), plain.size());
        *pdwDataLen = static_cast<DWORD>(plain.size());
        hash_along(hHash, pbData, plain.size());
    });
}

}  // extern "C"
