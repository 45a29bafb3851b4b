// CERT_PUBLIC_KEY_INFO import and export: the SubjectPublicKeyInfo is written from (or read into)
// the CryptoAPI structure by the ASN.1 runtime, and OpenSSL with the gost engine decodes the key.
#include <openssl/err.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstring>

#include "asn1data/pkix.h"
#include "base/bounded_cache.h"
#include "base/openssl_init.h"
#include "capi/cert/asn1_coding.h"
#include "capi/csp/prov_container.h"
#include "capi/csp/prov_internal.h"
#include "capi/csp/prov_oids.h"
#include "support/work.h"

namespace trv::capi {

bytes public_key_der(EVP_PKEY* pkey) {
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(pkey, &der);
    check(n > 0, NTE_BAD_KEY);
    bytes encoded(der, der + n);
    OPENSSL_free(der);
    return encoded;
}

SpkiParts split_public_key(EVP_PKEY* pkey) {
    return split_public_key_der(public_key_der(pkey));
}

SpkiParts split_public_key_der(const bytes& encoded) {
    Asn1Scope scope;
    const auto* spki = scope.decode_new<asn1data::ASN1T_SubjectPublicKeyInfo>(
        asn1data::SubjectPublicKeyInfo_it(), encoded.data(), encoded.size());
    SpkiParts parts;
    parts.oid = oid_string(spki->algorithm.algorithm);
    if (const ASN1TOpenType* params = spki->algorithm.parameters) {
        parts.params.assign(params->data, params->data + params->numocts);
    }
    const ASN1TDynBitStr& key = spki->subjectPublicKey;
    parts.key.assign(key.data, key.data + (key.numbits + 7) / 8);
    return parts;
}

namespace {

// A public key decoded before, shared by reference: the key handles and verifications made from the
// same bytes only read it (each operation makes its own context; a handle's parameters live in its
// Key, never in the EVP_PKEY), so what OpenSSL derives from a key on its first use (an RSA key's
// Montgomery form) is derived once. Decoding a GOST key takes OpenSSL's process-wide engine lock
// about ten times; such a key keeps its contexts here too.
struct DecodedKey {
    std::shared_ptr<EVP_PKEY> pkey;
    SharedKey shared;  // its contexts null but for keys of the gost engine
};

// At most this many keys, and about this many bytes of them (a 16384-bit RSA key counts ~12 KiB).
constexpr size_t kDecodedKeys = 256;
constexpr size_t kDecodedBytes = size_t(4) << 20;

// Public keys decoded before, by the bytes that make the SubjectPublicKeyInfo. Sharded: every
// verification looks its key up, from as many threads as verify at once.
ShardedBoundedCache<DecodedKey>& decoded_keys() {
    static auto* cache = [] {
        auto* c = new ShardedBoundedCache<DecodedKey>(kDecodedKeys);  // outlives exit
        c->set_max_bytes(kDecodedBytes);
        return c;
    }();
    return *cache;
}

// The algorithm OID, the parameters, the unused bits and the key bits, each string after its
// length: the SubjectPublicKeyInfo is encoded from exactly these, so equal keys mean equal
// encodings.
std::string key_of(const char* oid, const uint8_t* params, size_t params_len, const uint8_t* key,
                   size_t key_len, unsigned unused_bits) {
    const size_t oid_len = std::strlen(oid);
    std::string seen;
    seen.reserve(3 * sizeof(size_t) + 1 + oid_len + params_len + key_len);
    auto add = [&](const void* p, size_t n) {
        seen.append(reinterpret_cast<const char*>(&n), sizeof n);
        seen.append(static_cast<const char*>(p), n);
    };
    add(oid, oid_len);
    add(params, params_len);
    seen.push_back(static_cast<char>(unused_bits));
    add(key, key_len);
    return seen;
}

// What a cached key takes, for the byte bound: its bytes, the parsed numbers and the forms derived
// from them (each about as long as the key bits), and a fixed part for OpenSSL's objects and the
// verification contexts prepared for the key.
size_t cost_of(const std::string& seen) {
    return 4 * seen.size() + 4096;
}

pkey_ptr new_reference(EVP_PKEY* pkey) {
    check(EVP_PKEY_up_ref(pkey) == 1, NTE_FAIL);
    return pkey_ptr(pkey);
}

pkey_ptr hand_out(const DecodedKey& known, SharedKey* shared) {
    pkey_ptr pkey = new_reference(known.pkey.get());
    if (shared != nullptr) {
        *shared = known.shared;
    }
    return pkey;
}

}  // namespace

pkey_ptr join_public_key(const char* oid, const uint8_t* params, size_t params_len,
                         const uint8_t* key, size_t key_len, unsigned unused_bits,
                         SharedKey* shared) {
    // A key is DER in whole octets (RFC 5280, 3279, 4491). OpenSSL would clear the unused bits and
    // decode the rest, so whether such a key imported would hang on the bits it dropped.
    check(unused_bits == 0, NTE_BAD_PUBLIC_KEY);
    // Only bytes that decoded well before are found: anything else takes the checks below.
    std::string seen;
    if (oid != nullptr && (params != nullptr || params_len == 0) &&
        (key != nullptr || key_len == 0)) {
        seen = key_of(oid, params, params_len, key, key_len, unused_bits);
        if (auto known = decoded_keys().find(seen)) {
            return hand_out(*known, shared);
        }
    }
    openssl_init_for_key(oid);
    Asn1Scope scope;
    asn1data::ASN1T_SubjectPublicKeyInfo spki{};
    spki.algorithm.algorithm = oid_of(oid);
    if (params_len != 0) {
        spki.algorithm.parameters = scope.make<ASN1TOpenType>();
        check(rtSetOpenType(scope.ctxt(), spki.algorithm.parameters, params, params_len) == ASN_OK,
              NTE_BAD_PUBLIC_KEY);
    }
    check(key_len < 0x0FFFFFFF, NTE_BAD_PUBLIC_KEY);
    spki.subjectPublicKey.numbits = static_cast<uint32_t>(key_len * 8);
    spki.subjectPublicKey.data = key;
    bytes encoded;
    check(asn1rt::encodeToVector(asn1data::SubjectPublicKeyInfo_it(), &spki, &encoded) > 0,
          NTE_BAD_PUBLIC_KEY);
    const unsigned char* p = encoded.data();
    trv::work::Count(trv::work::Event::kPublicKeyDecodes);
    pkey_ptr pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(encoded.size())));
    ERR_clear_error();
    check(pkey != nullptr && p == encoded.data() + encoded.size(), NTE_BAD_PUBLIC_KEY);
    // The gost engine answers the size under its process-wide lock: asked once per key.
    DecodedKey decoded{
        std::shared_ptr<EVP_PKEY>(new_reference(pkey.get()).release(), EVP_PKEY_free),
        SharedKey{is_gost_key(pkey.get()) ? std::make_shared<ContextPool>() : nullptr,
                  EVP_PKEY_get_base_id(pkey.get()) == EVP_PKEY_RSA
                      ? std::make_shared<VerifyTemplates>()
                      : nullptr,
                  EVP_PKEY_get_bits(pkey.get())}};
    if (!seen.empty()) {
        const size_t cost = cost_of(seen);
        decoded_keys().put(seen, decoded, cost);
    }
    if (shared != nullptr) {
        *shared = std::move(decoded.shared);
    }
    return pkey;
}

namespace {

HCRYPTKEY import_info(HCRYPTPROV hProv, DWORD enc, const CERT_PUBLIC_KEY_INFO* info,
                      ALG_ID alg_hint) {
    // Nothing of the context is used, so it is not held either: a verification's imports through
    // the context every thread shares write nothing of it.
    check(prov_table().contains(hProv), NTE_BAD_UID);
    check(enc == 0 || (GET_CERT_ENCODING_TYPE(enc) & X509_ASN_ENCODING) != 0, CRYPT_E_UNKNOWN_ALGO);
    check(info != nullptr, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
    const PublicKeyOid* entry = find_public_key_oid(info->Algorithm.pszObjId);
    check(entry != nullptr, NTE_BAD_ALGID);
    check(info->PublicKey.cbData == 0 || info->PublicKey.pbData != nullptr, NTE_BAD_DATA);
    check(info->Algorithm.Parameters.cbData == 0 || info->Algorithm.Parameters.pbData != nullptr,
          NTE_BAD_DATA);
    check(info->PublicKey.cUnusedBits < 8, NTE_BAD_DATA);

    SharedKey shared;
    pkey_ptr pkey = join_public_key(entry->parse_as, info->Algorithm.Parameters.pbData,
                                    info->Algorithm.Parameters.cbData, info->PublicKey.pbData,
                                    info->PublicKey.cbData, info->PublicKey.cUnusedBits, &shared);
    DWORD spec =
        (GET_ALG_CLASS(entry->alg) == ALG_CLASS_KEY_EXCHANGE) ? AT_KEYEXCHANGE : AT_SIGNATURE;
    auto key = make_pair_key(std::move(pkey), spec, false, shared.bits, std::move(shared.contexts));
    key->templates = std::move(shared.templates);
    key->spec = 0;  // a public key of no container slot
    if (alg_hint != 0) {
        key->alg = alg_hint;
    }
    return add_key(std::move(key));
}

// Lays out a CERT_PUBLIC_KEY_INFO followed by its OID text, parameters and key bits.
void export_info(const SpkiParts& parts, BYTE* out, DWORD* pcb) {
    const bytes& params = parts.params;
    const size_t oid_len = parts.oid.size();
    const size_t key_len = parts.key.size();
    auto align = [](size_t v) { return (v + 7) & ~size_t(7); };
    size_t off_oid = sizeof(CERT_PUBLIC_KEY_INFO);
    size_t off_params = align(off_oid + oid_len + 1);
    size_t off_key = align(off_params + params.size());
    size_t total = off_key + key_len;
    if (out == nullptr || *pcb < total) {
        put_out(out, pcb, nullptr, total);  // size query or ERROR_MORE_DATA
        return;
    }
    std::memset(out, 0, total);
    auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(out);
    std::memcpy(out + off_oid, parts.oid.c_str(), oid_len + 1);
    info->Algorithm.pszObjId = reinterpret_cast<LPSTR>(out + off_oid);
    if (!params.empty()) {
        std::memcpy(out + off_params, params.data(), params.size());
        info->Algorithm.Parameters.pbData = out + off_params;
        info->Algorithm.Parameters.cbData = static_cast<DWORD>(params.size());
    }
    std::memcpy(out + off_key, parts.key.data(), key_len);
    info->PublicKey.pbData = out + off_key;
    info->PublicKey.cbData = static_cast<DWORD>(key_len);
    info->PublicKey.cUnusedBits = 0;
    *pcb = static_cast<DWORD>(total);
}

}  // namespace

}  // namespace trv::capi

using namespace trv::capi;
using trv::guarded;

extern "C" {

BOOL CryptImportPublicKeyInfo(HCRYPTPROV hCryptProv, DWORD dwCertEncodingType,
                              PCERT_PUBLIC_KEY_INFO pInfo, HCRYPTKEY* phKey) {
    return guarded([&] {
        check(phKey != nullptr, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
        *phKey = import_info(hCryptProv, dwCertEncodingType, pInfo, 0);
    });
}

BOOL CryptImportPublicKeyInfoEx(HCRYPTPROV hCryptProv, DWORD dwCertEncodingType,
                                PCERT_PUBLIC_KEY_INFO pInfo, ALG_ID aiKeyAlg, DWORD dwFlags,
                                void* pvAuxInfo, HCRYPTKEY* phKey) {
    return guarded([&] {
        check(phKey != nullptr, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
        check(dwFlags == 0 && pvAuxInfo == nullptr, NTE_BAD_FLAGS);
        *phKey = import_info(hCryptProv, dwCertEncodingType, pInfo, aiKeyAlg);
    });
}

BOOL CryptExportPublicKeyInfo(HCRYPTPROV hCryptProv, DWORD dwKeySpec, DWORD dwCertEncodingType,
                              PCERT_PUBLIC_KEY_INFO pInfo, DWORD* pcbInfo) {
    return guarded([&] {
        auto prov = get_prov(hCryptProv);
        check(pcbInfo != nullptr, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
        check(dwCertEncodingType == 0 ||
                  (GET_CERT_ENCODING_TYPE(dwCertEncodingType) & X509_ASN_ENCODING) != 0,
              CRYPT_E_UNKNOWN_ALGO);
        auto* out = reinterpret_cast<BYTE*>(pInfo);
        // The public key this process derived from the container's key file, or checked against
        // it, needs no parse (no file decrypted, no PIN needed); otherwise the key pair gives it,
        // never a public half that nothing here checked.
        if (!prov->verify && !pair_loaded(prov, dwKeySpec)) {
            bytes der = container_public_key(prov->dir, dwKeySpec);
            if (!der.empty()) {
                export_info(split_public_key_der(der), out, pcbInfo);
                return;
            }
        }
        auto key = user_key(prov, dwKeySpec);
        export_info(split_public_key(key->pkey.get()), out, pcbInfo);
    });
}

}  // extern "C"
