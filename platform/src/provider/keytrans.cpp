// GOST key transport of the provider runtime, on the gost engine's GostR3410-KeyTransport
// (EVP_PKEY_encrypt/decrypt of a GOST public key with an 8-byte UKM).
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/err.h>
#include <openssl/objects.h>

#include "base/openssl_init.h"
#include "capi/csp/prov_internal.h"
#include "capi/csp/prov_oids.h"
#include "provider/rnetmsg.h"
#include "util/owner.h"

namespace trv::capi {

namespace {

constexpr size_t kGostKeyLen = 32;

// Gost28147-89-Parameters ::= SEQUENCE { iv OCTET STRING (SIZE (8)), encryptionParamSet OID }
void parse_gost_params(const CRYPT_OBJID_BLOB& blob, bytes* iv, int* nid) {
    // Reads the fixed DER layout by offset: 0x30, a length byte, 0x04, 8, eight IV bytes, then the
    // OID from offset 12. The length byte must count all that follows it, so an OID of 9 encoded
    // bytes gives n = 21 and p[1] = 19.
    const BYTE* p = blob.pbData;
    size_t n = blob.cbData;
    check(p != nullptr && n >= 2 + 10 + 2 && p[0] == 0x30 && p[1] == n - 2 && p[2] == 0x04 &&
              p[3] == 8,
          NTE_BAD_DATA);
    // The IV is stored before the OID is checked. Both callers pass a key that has no handle yet,
    // so a failure below drops the half-filled key.
    iv->assign(p + 4, p + 12);
    const unsigned char* q = p + 12;
    std::unique_ptr<ASN1_OBJECT, Trovane::free_deleter<ASN1_OBJECT_free>> obj(
        d2i_ASN1_OBJECT(nullptr, &q, static_cast<long>(n - 12)));
    // d2i_ASN1_OBJECT moves q past what it read; q must land on the end, so nothing may follow the
    // OID.
    check(obj != nullptr && q == p + n, NTE_BAD_DATA);
    char text[64];
    // The 1 asks for the dotted form even for an OID that OpenSSL has a name for. The result is
    // the length the text needs, so 64 or more means it was cut.
    int len = OBJ_obj2txt(text, sizeof(text), obj.get(), 1);
    check(len > 0 && len < static_cast<int>(sizeof(text)), NTE_BAD_DATA);
    *nid = gost_cipher_paramset_nid(text);
}

// Writes the layout parse_gost_params reads; iv must hold 8 bytes, as the header states that
// length unconditionally. The 10 is the IV's tag, length and eight bytes, and len below 100 keeps
// the sum within one length byte (at most 109, under 128).
bytes encode_gost_params(const bytes& iv, int nid) {
    ASN1_OBJECT* obj = OBJ_nid2obj(nid);
    int len = i2d_ASN1_OBJECT(obj, nullptr);
    check(len > 0 && len < 100, NTE_FAIL);
    bytes out{0x30, static_cast<uint8_t>(10 + len), 0x04, 8};
    out.insert(out.end(), iv.begin(), iv.end());
    size_t at = out.size();
    out.resize(at + static_cast<size_t>(len));
    unsigned char* p = out.data() + at;
    i2d_ASN1_OBJECT(obj, &p);
    return out;
}

// Makes the session key whose handle export_key_trans later wraps for a recipient. Parameters from
// the caller set the key's IV and S-box; without them the key's own IV and a default set are
// encoded and handed back.
void gen_content_key(PCMSG_CONTENT_ENCRYPT_INFO info) {
    check(info != nullptr && info->cbSize >= sizeof(CMSG_CONTENT_ENCRYPT_INFO),
          HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
    check(info->ContentEncryptionAlgorithm.pszObjId != nullptr &&
              std::strcmp(info->ContentEncryptionAlgorithm.pszObjId, szOID_GOST_28147_89) == 0,
          NTE_BAD_ALGID);
    auto prov = get_prov(info->hCryptProv);
    gost_engine();
    secure_bytes secret(kGostKeyLen);
    random_bytes(secret.data(), secret.size());
    auto key = make_sym_key(CALG_G28147, std::move(secret));
    const CRYPT_OBJID_BLOB& given = info->ContentEncryptionAlgorithm.Parameters;
    bytes params;
    if (given.cbData != 0) {
        parse_gost_params(given, &key->iv, &key->gost_sbox_nid);
    } else {
        check(info->pfnAlloc != nullptr, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
        key->gost_sbox_nid = gost_cipher_paramset_nid(kGost28147ParamZ);
        params = encode_gost_params(key->iv, key->gost_sbox_nid);
    }
    if (!params.empty()) {
        void* mem = info->pfnAlloc(params.size());
        check(mem != nullptr, NTE_NO_MEMORY);
        std::memcpy(mem, params.data(), params.size());
        info->ContentEncryptionAlgorithm.Parameters.pbData = static_cast<BYTE*>(mem);
        info->ContentEncryptionAlgorithm.Parameters.cbData = static_cast<DWORD>(params.size());
        // Tells the caller that the parameter memory came from pfnAlloc and is its to free;
        // parameters it supplied itself do not set the flag.
        info->dwFlags |= CMSG_CONTENT_ENCRYPT_FREE_PARA_FLAG;
    }
    // The handle is made last, so no earlier failure leaves a key behind that nobody would
    // destroy.
    info->hContentEncryptKey = add_key(std::move(key));
}

void export_key_trans(PCMSG_CONTENT_ENCRYPT_INFO info, PCMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO enc,
                      PCMSG_KEY_TRANS_ENCRYPT_INFO out) {
    check(info != nullptr && enc != nullptr && out != nullptr,
          HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
    check(info->pfnAlloc != nullptr, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
    auto session = get_key(info->hContentEncryptKey);
    // The algorithm and secret of a key never change once it has a handle: no lock is needed.
    check(session->alg == CALG_G28147 && session->secret.size() == kGostKeyLen, NTE_BAD_KEY);
    const secure_bytes& secret = session->secret;
    const PublicKeyOid* oid = find_public_key_oid(enc->KeyEncryptionAlgorithm.pszObjId);
    // Only recipient algorithms under the arc 1.2.643, home of the GOST OIDs, are accepted, judged
    // by parse_as and not by the OID the caller passed.
    check(oid != nullptr && std::strncmp(oid->parse_as, "1.2.643.", 8) == 0, NTE_BAD_ALGID);
    const CRYPT_BIT_BLOB& pub = enc->RecipientPublicKey;
    check(pub.cbData != 0 && pub.pbData != nullptr && pub.cUnusedBits < 8, NTE_BAD_PUBLIC_KEY);
    pkey_ptr recipient = join_public_key(
        oid->parse_as, enc->KeyEncryptionAlgorithm.Parameters.pbData,
        enc->KeyEncryptionAlgorithm.Parameters.cbData, pub.pbData, pub.cbData, pub.cUnusedBits);
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new(recipient.get(), nullptr));
    check(ctx != nullptr && EVP_PKEY_encrypt_init(ctx.get()) == 1, NTE_BAD_PUBLIC_KEY);
    // A fresh random UKM for each call, given to the engine through the SET_IV control;
    // import_key_trans passes none of its own when it decrypts.
    unsigned char ukm[8];
    random_bytes(ukm, sizeof(ukm));
    check(EVP_PKEY_CTX_ctrl(ctx.get(), -1, EVP_PKEY_OP_ENCRYPT, EVP_PKEY_CTRL_SET_IV, sizeof(ukm),
                            ukm) > 0,
          NTE_FAIL);
    // The first call only asks for the size; the second sets n to the length written, which is why
    // n and not wrapped.size() is copied out.
    size_t n = 0;
    check(EVP_PKEY_encrypt(ctx.get(), nullptr, &n, secret.data(), secret.size()) == 1, NTE_FAIL);
    bytes wrapped(n);
    int rc = EVP_PKEY_encrypt(ctx.get(), wrapped.data(), &n, secret.data(), secret.size());
    // Cleared before the result is checked, as a failed check leaves the function and the errors
    // would stay in the thread's queue.
    ERR_clear_error();
    check(rc == 1, NTE_FAIL);
    // Allocated after the encryption, so nothing can fail once the caller's memory exists.
    void* mem = info->pfnAlloc(n);
    check(mem != nullptr, NTE_NO_MEMORY);
    std::memcpy(mem, wrapped.data(), n);
    out->EncryptedKey.pbData = static_cast<BYTE*>(mem);
    out->EncryptedKey.cbData = static_cast<DWORD>(n);
}

HCRYPTKEY import_key_trans(PCRYPT_ALGORITHM_IDENTIFIER content,
                           PCMSG_CTRL_KEY_TRANS_DECRYPT_PARA para) {
    check(content != nullptr && para != nullptr && para->pKeyTrans != nullptr,
          HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
    check(content->pszObjId != nullptr && std::strcmp(content->pszObjId, szOID_GOST_28147_89) == 0,
          NTE_BAD_ALGID);
    auto prov = get_prov(para->hCryptProv);
    gost_engine();
    auto pair = user_key(prov, para->dwKeySpec);
    const CRYPT_DATA_BLOB& wrapped = para->pKeyTrans->EncryptedKey;
    check(wrapped.cbData != 0 && wrapped.pbData != nullptr, NTE_BAD_DATA);
    // Room for twice the key; a plaintext of any length but 32 is refused below, with the same
    // error as a failed decryption.
    secure_bytes secret(kGostKeyLen * 2);
    size_t n = secret.size();
    // A key pair's kind and key are fixed once loaded, so decryptions of many threads run side by
    // side.
    check(pair->kind == KeyKind::Gost && pair->has_private, NTE_BAD_KEY);
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new(pair->pkey.get(), nullptr));
    check(ctx != nullptr && EVP_PKEY_decrypt_init(ctx.get()) == 1, NTE_BAD_KEY);
    int rc = EVP_PKEY_decrypt(ctx.get(), secret.data(), &n, wrapped.pbData, wrapped.cbData);
    ERR_clear_error();
    check(rc == 1 && n == kGostKeyLen, NTE_BAD_DATA);
    secret.resize(n);
    auto key = make_sym_key(CALG_G28147, std::move(secret));
    // Without parameters the key keeps the IV and S-box that make_sym_key gave it.
    if (content->Parameters.cbData != 0) {
        parse_gost_params(content->Parameters, &key->iv, &key->gost_sbox_nid);
    }
    return add_key(std::move(key));
}

}  // namespace

}  // namespace trv::capi

using namespace trv::capi;
using trv::guarded;

extern "C" {

BOOL RNetMsgDllGenContentEncryptKey(PCMSG_CONTENT_ENCRYPT_INFO pContentEncryptInfo, DWORD dwFlags,
                                    void*) {
    return guarded([&] {
        check(dwFlags == 0, NTE_BAD_FLAGS);
        gen_content_key(pContentEncryptInfo);
    });
}

BOOL RNetMsgDllExportKeyTrans(PCMSG_CONTENT_ENCRYPT_INFO pContentEncryptInfo,
                              PCMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO pKeyTransEncodeInfo,
                              PCMSG_KEY_TRANS_ENCRYPT_INFO pKeyTransEncryptInfo, DWORD dwFlags,
                              void*) {
    return guarded([&] {
        check(dwFlags == 0, NTE_BAD_FLAGS);
        export_key_trans(pContentEncryptInfo, pKeyTransEncodeInfo, pKeyTransEncryptInfo);
    });
}

BOOL RNetMsgDllImportKeyTrans(PCRYPT_ALGORITHM_IDENTIFIER pContentEncryptionAlgorithm,
                              PCMSG_CTRL_KEY_TRANS_DECRYPT_PARA pKeyTransDecryptPara, DWORD dwFlags,
                              void*, HCRYPTKEY* phContentEncryptKey) {
    return guarded([&] {
        check(dwFlags == 0, NTE_BAD_FLAGS);
        // Checked before the import, which would otherwise make a key handle with nowhere to store
        // it.
        check(phContentEncryptKey != nullptr, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
        *phContentEncryptKey = import_key_trans(pContentEncryptionAlgorithm, pKeyTransDecryptPara);
    });
}

}  // extern "C"
