// Digests, signing and verification of signers through the providers: CryptSignHash gives and
// CryptVerifySignature takes the reverse of the octets a SignerInfo holds. RSASSA-PSS, which the
// providers do not verify, goes to OpenSSL.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>

#include "base/openssl_init.h"
#include "capi/csp/prov_internal.h"
#include "capi/msg/msg_impl.h"
#include "provider/rnetmsg.h"
#include "util/capi_owner.h"

namespace trv::capi::msg {

namespace {

const DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

void check_last(BOOL ok) {
    if (!ok) {
        fail_last();
    }
}

// The process's kept context of the default provider: never released here.
HCRYPTPROV default_prov(ALG_ID alg, ALG_ID alg2) {
    HCRYPTPROV h = kept_default_prov(alg, alg2);
    if (h == 0) {
        fail_last();
    }
    return h;
}

void set_hash_value(HCRYPTHASH h, const Bytes& digest) {
    check_last(CryptSetHashParam(h, HP_HASHVAL, digest.data(), 0));
}

Bytes sign_digest(HCRYPTPROV prov, DWORD keySpec, ALG_ID alg, const Bytes& digest) {
    Trovane::unique_hash hash;
    check_last(CryptCreateHash(prov, alg, 0, 0, hash.put()));
    set_hash_value(hash.get(), digest);
    DWORD n = 0;
    check_last(CryptSignHashA(hash.get(), keySpec, nullptr, 0, nullptr, &n));
    Bytes sig(n);
    check_last(CryptSignHashA(hash.get(), keySpec, nullptr, 0, sig.data(), &n));
    sig.resize(n);
    std::reverse(sig.begin(), sig.end());
    return sig;
}

// True when the signature verifies, false when it does not; other failures throw.
bool signature_verifies(const CERT_PUBLIC_KEY_INFO& key, ALG_ID alg, const Bytes& digest,
                        const Piece& signature) {
    if (key.Algorithm.pszObjId == nullptr) {
        fail(E_INVALIDARG);
    }
    const HCRYPTPROV prov = default_prov(alg, CertOIDToAlgId(key.Algorithm.pszObjId));
    Trovane::unique_key pub;
    check_last(
        CryptImportPublicKeyInfo(prov, kEnc, const_cast<PCERT_PUBLIC_KEY_INFO>(&key), pub.put()));
    Trovane::unique_hash hash;
    check_last(CryptCreateHash(prov, alg, 0, 0, hash.put()));
    set_hash_value(hash.get(), digest);
    // Reversed on the stack for signatures of keys up to 8192 bits.
    uint8_t small[1024];
    Bytes large;
    uint8_t* reversed = small;
    if (signature.size() > sizeof small) {
        large.resize(signature.size());
        reversed = large.data();
    }
    std::reverse_copy(signature.data(), signature.data() + signature.size(), reversed);
    if (CryptVerifySignatureA(hash.get(), reversed, static_cast<DWORD>(signature.size()), pub.get(),
                              nullptr, 0)) {
        return true;
    }
    if (CSP_GetLastError() == static_cast<DWORD>(NTE_BAD_SIGNATURE)) {
        return false;
    }
    fail_last();
}

const char kRsaPss[] = "1.2.840.113549.1.1.10";
const char kMgf1[] = "1.2.840.113549.1.1.8";

const EVP_MD* digest_named(const std::string& oid) {
    const int nid = OBJ_txt2nid(oid.c_str());
    const EVP_MD* md = EVP_get_digestbynid(nid);
    if (md == nullptr) {
        trv::openssl_init();  // a digest of the gost engine, which the process had not loaded yet
        md = EVP_get_digestbynid(nid);
    }
    if (md == nullptr) {
        fail(NTE_BAD_ALGID);
    }
    return md;
}

// RSASSA-PSS (RFC 4055, RFC 4056): the parameters of the signature algorithm, their absent
// fields at the defaults (SHA-1, MGF1 with SHA-1, salt of 20 octets, trailer 1). The providers
// verify PKCS #1 v1.5 only, so the key goes to OpenSSL. The PSS hash must be the signer's
// digest algorithm; a signature over another hash does not hold.
bool pss_verifies(const CERT_PUBLIC_KEY_INFO& key, const std::string& digestOid,
                  const Piece& sigAlg, const Bytes& digest, const Piece& signature) {
    std::string hashOid = szOID_OIWSEC_sha1, mgfHashOid = szOID_OIWSEC_sha1;
    int saltLength = 20;
    std::vector<Tlv> alg = children(read_tlv(sigAlg.data(), sigAlg.size(), true));
    if (alg.size() > 2 || (alg.size() == 2 && alg[1].tag() != 0x30 && alg[1].tag() != 0x05)) {
        fail(CRYPT_E_ASN1_BADTAG);
    }
    if (alg.size() == 2 && alg[1].tag() == 0x30) {
        int last = -1;
        for (const Tlv& field : children(alg[1])) {
            int tag = field.tag() - 0xA0;
            std::vector<Tlv> inner = children(field);
            if (tag <= last || tag > 3 || inner.size() != 1) {
                fail(CRYPT_E_ASN1_BADTAG);
            }
            last = tag;
            if (tag == 0) {
                hashOid = alg_oid(inner[0].bytes());
            } else if (tag == 1) {
                std::vector<Tlv> mgf = children(inner[0]);
                if (alg_oid(inner[0].bytes()) != kMgf1 || mgf.size() != 2) {
                    fail(NTE_BAD_ALGID);
                }
                mgfHashOid = alg_oid(mgf[1].bytes());
            } else if (tag == 2) {
                saltLength = read_small_int(inner[0]);
            } else if (read_small_int(inner[0]) != 1) {
                fail(NTE_BAD_ALGID);
            }
        }
    }
    if (saltLength < 0) {
        fail(CRYPT_E_ASN1_BADTAG);
    }
    const EVP_MD* md = digest_named(hashOid);
    const EVP_MD* mgfMd = digest_named(mgfHashOid);
    if (EVP_MD_get_type(md) != EVP_MD_get_type(digest_named(digestOid))) {
        return false;
    }
    pkey_ptr pkey = join_public_key(key.Algorithm.pszObjId, key.Algorithm.Parameters.pbData,
                                    key.Algorithm.Parameters.cbData, key.PublicKey.pbData,
                                    key.PublicKey.cbData, key.PublicKey.cUnusedBits);
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), mgfMd) <= 0 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), saltLength) <= 0) {
        ERR_clear_error();
        fail(NTE_BAD_ALGID);
    }
    int ok = EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(),
                             digest.size());
    ERR_clear_error();
    return ok == 1;
}

// The kind of key an ALG_ID of a public-key or signature entry stands for: its signing and its
// key-agreement ALG_IDs are one kind.
ALG_ID key_kind(ALG_ID alg) {
    switch (alg) {
        case CALG_RSA_KEYX:
            return CALG_RSA_SIGN;
        case CALG_DH_EL_SF:
            return CALG_GR3410EL;
        case CALG_DH_GR3410_12_256_SF:
            return CALG_GR3410_12_256;
        case CALG_DH_GR3410_12_512_SF:
            return CALG_GR3410_12_512;
        default:
            return alg;
    }
}

// The kind of key a signer's signature algorithm is made with: a signature algorithm's key, or a
// public-key algorithm itself (RFC 3370 and RFC 4490 name the signature so); 0 when unknown.
ALG_ID sig_alg_kind(const std::string& sigOid) {
    if (sigOid == kRsaPss) {
        return CALG_RSA_SIGN;
    }
    PCCRYPT_OID_INFO sig = CryptFindOIDInfo(
        CRYPT_OID_INFO_OID_KEY, const_cast<char*>(sigOid.c_str()), CRYPT_SIGN_ALG_OID_GROUP_ID);
    if (sig != nullptr && sig->ExtraInfo.cbData >= sizeof(DWORD)) {
        ALG_ID keyAlg = 0;
        std::memcpy(&keyAlg, sig->ExtraInfo.pbData, sizeof keyAlg);
        return key_kind(keyAlg);
    }
    PCCRYPT_OID_INFO key = CryptFindOIDInfo(
        CRYPT_OID_INFO_OID_KEY, const_cast<char*>(sigOid.c_str()), CRYPT_PUBKEY_ALG_OID_GROUP_ID);
    return key != nullptr ? key_kind(key->Algid) : 0;
}

bool is_gost(ALG_ID kind) {
    return kind == CALG_GR3410EL || kind == CALG_GR3410_12_256 || kind == CALG_GR3410_12_512;
}

// A signer whose signature algorithm or key we do not know cannot be checked, nor one labelled
// for another family of keys than the one given; a GOST signature of another key size is not
// that key's signature.
void check_sig_alg_fits_key(const std::string& sigOid, const CERT_PUBLIC_KEY_INFO& key) {
    if (key.Algorithm.pszObjId == nullptr) {
        fail(E_INVALIDARG);
    }
    const ALG_ID keyKind = key_kind(CertOIDToAlgId(key.Algorithm.pszObjId));
    const ALG_ID sigKind = sig_alg_kind(sigOid);
    if (keyKind == 0 || sigKind == 0) {
        fail(NTE_BAD_ALGID);
    }
    if (keyKind != sigKind) {
        fail(is_gost(keyKind) && is_gost(sigKind) ? NTE_BAD_SIGNATURE : NTE_BAD_ALGID);
    }
}

Bytes serial_integer(const CRYPT_INTEGER_BLOB& serial) {
    DWORD n = 0;
    check_last(CryptEncodeObject(kEnc, X509_MULTI_BYTE_INTEGER, &serial, nullptr, &n));
    Bytes out(n);
    check_last(CryptEncodeObject(kEnc, X509_MULTI_BYTE_INTEGER, &serial, out.data(), &n));
    out.resize(n);
    return out;
}

Bytes issuer_serial(const CERT_NAME_BLOB& issuer, const CRYPT_INTEGER_BLOB& serial) {
    if (issuer.cbData == 0 || issuer.pbData == nullptr || serial.cbData == 0 ||
        serial.pbData == nullptr) {
        fail(E_INVALIDARG);
    }
    read_tlv(issuer.pbData, issuer.cbData, true);
    Bytes content(issuer.pbData, issuer.pbData + issuer.cbData);
    append(content, serial_integer(serial));
    return tlv(0x30, content);
}

Attr encode_caller_attr(const CRYPT_ATTRIBUTE& a) {
    DWORD n = 0;
    check_last(CryptEncodeObject(kEnc, PKCS_ATTRIBUTE, &a, nullptr, &n));
    Bytes out(n);
    check_last(CryptEncodeObject(kEnc, PKCS_ATTRIBUTE, &a, out.data(), &n));
    return parse_attr(out.data(), n);
}

// Whether the octets of an OCTET STRING (primitive or constructed) are n octets at p.
bool octets_equal(const Tlv& t, const uint8_t* p, size_t n) {
    if (t.tag() == 0x04) {
        return t.length == n && (n == 0 || CRYPTO_memcmp(t.content(), p, n) == 0);
    }
    const Bytes octets = octets_of(t);
    return octets.size() == n && (n == 0 || CRYPTO_memcmp(octets.data(), p, n) == 0);
}

}  // namespace

Digest::Digest(ALG_ID alg) {
    // The algorithm's provider answers for it as before; the digest itself runs on OpenSSL's
    // context directly, as a hash of that provider would, with no hash handle made and destroyed.
    default_prov(alg, 0);
    trv::openssl_base_init();  // a GOST digest loads the engine where it is looked up
    const DigestKind* kind = digest_kind(alg);
    if (kind == nullptr || kind->md == nullptr) {
        fail(NTE_BAD_ALGID);
    }
    m_ctx = trv::digest_context_take(kind->fresh, kind->md);
    if (m_ctx == nullptr) {
        ERR_clear_error();
        fail(NTE_FAIL);
    }
}

Digest::~Digest() {
    trv::digest_context_give_back(m_ctx);
}

void Digest::update(const uint8_t* p, size_t n) {
    if (m_done) {
        fail(CRYPT_E_MSG_ERROR);
    }
    if (n > 0 && EVP_DigestUpdate(m_ctx, p, n) != 1) {
        ERR_clear_error();  // the failure is the code; nothing is left on the thread's queue
        fail(NTE_FAIL);
    }
}

const Bytes& Digest::value() {
    if (!m_done) {
        unsigned char value[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (EVP_DigestFinal_ex(m_ctx, value, &n) != 1) {
            ERR_clear_error();
            fail(NTE_FAIL);
        }
        m_value.assign(value, value + n);
        m_done = true;
    }
    return m_value;
}

ALG_ID hash_alg_of(const std::string& oid) {
    ALG_ID alg = CertOIDToAlgId(oid.c_str());
    if (alg == 0 || GET_ALG_CLASS(alg) != ALG_CLASS_HASH) {
        fail(NTE_BAD_ALGID);
    }
    return alg;
}

Bytes digest_of(ALG_ID alg, const uint8_t* p, size_t n) {
    Digest d(alg);
    d.update(p, n);
    return d.value();
}

Bytes signed_attrs_digest(ALG_ID alg, const Piece& element) {
    // The [0] element hashed with the SET tag in place of its own, without a copy of it.
    const uint8_t setTag = 0x31;
    Digest d(alg);
    d.update(&setTag, 1);
    d.update(element.data() + 1, element.size() - 1);
    return d.value();
}

SignerPlan plan_signer(const CMSG_SIGNER_ENCODE_INFO& info, bool pkcs7Versions) {
    if (info.cbSize < CMSG_SIGNER_ENCODE_INFO_PKCS7_SIZE ||
        info.HashAlgorithm.pszObjId == nullptr) {
        fail(E_INVALIDARG);
    }
    bool cms = info.cbSize >= sizeof(CMSG_SIGNER_ENCODE_INFO);
    SignerPlan p;
    p.noSignature =
        cms && info.HashEncryptionAlgorithm.pszObjId != nullptr &&
        std::strcmp(info.HashEncryptionAlgorithm.pszObjId, szOID_PKIX_NO_SIGNATURE) == 0;
    if (info.hCryptProv == 0 && !p.noSignature) {
        fail(E_INVALIDARG);
    }
    p.prov = info.hCryptProv;
    p.keySpec = info.dwKeySpec;
    p.digestOid = info.HashAlgorithm.pszObjId;
    p.hashAlg = hash_alg_of(p.digestOid);
    p.digestAlg = alg_tlv(info.HashAlgorithm);

    DWORD idChoice = cms ? info.SignerId.dwIdChoice : 0;
    if (idChoice == CERT_ID_KEY_IDENTIFIER) {
        const CRYPT_HASH_BLOB& id = info.SignerId.KeyId;
        if (pkcs7Versions || id.cbData == 0 || id.pbData == nullptr) {
            fail(E_INVALIDARG);
        }
        p.sid = tlv(0x80, id.pbData, id.cbData);
        p.version = 3;
    } else if (idChoice == CERT_ID_ISSUER_SERIAL_NUMBER) {
        p.sid = issuer_serial(info.SignerId.IssuerSerialNumber.Issuer,
                              info.SignerId.IssuerSerialNumber.SerialNumber);
    } else if (idChoice == 0 && info.pCertInfo != nullptr) {
        p.sid = issuer_serial(info.pCertInfo->Issuer, info.pCertInfo->SerialNumber);
    } else {
        fail(E_INVALIDARG);
    }

    if (cms && info.HashEncryptionAlgorithm.pszObjId != nullptr) {
        p.sigAlg = alg_tlv(info.HashEncryptionAlgorithm);
    } else if (info.pCertInfo != nullptr &&
               info.pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId != nullptr) {
        // The public-key algorithm names the signature (RFC 3370 for RSA, RFC 4490 for GOST).
        std::string keyOid = info.pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
        Bytes content = oid_tlv(keyOid);
        if (keyOid == szOID_RSA_RSA) {
            append(content, Bytes{0x05, 0x00});
        }
        p.sigAlg = tlv(0x30, content);
    } else {
        fail(E_INVALIDARG);
    }

    if (info.cAuthAttr > 0 && info.rgAuthAttr == nullptr) {
        fail(E_INVALIDARG);
    }
    for (DWORD i = 0; i < info.cAuthAttr; ++i) {
        Attr a = encode_caller_attr(info.rgAuthAttr[i]);
        // The encoder writes these two itself: one instance each, with the values it computed.
        if (a.is(szOID_RSA_contentType) || a.is(szOID_RSA_messageDigest)) {
            continue;
        }
        p.authAttrs.push_back(std::move(a));
    }
    if (info.cUnauthAttr > 0 && info.rgUnauthAttr == nullptr) {
        fail(E_INVALIDARG);
    }
    for (DWORD i = 0; i < info.cUnauthAttr; ++i) {
        p.unauthAttrs.push_back(encode_caller_attr(info.rgUnauthAttr[i]).bytes());
    }
    // Only when the caller gave authenticated attributes does the signer get any.
    p.withAttrs = info.cAuthAttr > 0;
    return p;
}

Signer sign_signer(const SignerPlan& plan, const Bytes& contentDigest,
                   const std::string* contentType) {
    Signer s;
    s.version = plan.version;
    s.sid = plan.sid;
    s.digestAlg = plan.digestAlg;
    s.digestOid = plan.digestOid;
    s.sigAlg = plan.sigAlg;
    Bytes toSign = contentDigest;
    if (plan.withAttrs) {
        std::vector<Attr> attrs;
        if (contentType != nullptr) {
            attrs.push_back(make_attr(szOID_RSA_contentType, {oid_tlv(*contentType)}));
        }
        attrs.push_back(make_attr(szOID_RSA_messageDigest, {tlv(0x04, contentDigest)}));
        attrs.insert(attrs.end(), plan.authAttrs.begin(), plan.authAttrs.end());
        std::vector<ElementRef> encodings;
        for (const Attr& a : attrs) {
            encodings.push_back(a.encoded());
        }
        s.signedAttrs = der_set(std::move(encodings), 0xA0);
        s.signedList = std::move(attrs);
        s.listIsElement = list_matches_element(s);
        toSign = signed_attrs_digest(plan.hashAlg, s.signedAttrs);
    }
    s.signature =
        plan.noSignature ? toSign : sign_digest(plan.prov, plan.keySpec, plan.hashAlg, toSign);
    for (const Bytes& a : plan.unauthAttrs) {
        s.unsignedAttrs.push_back(parse_attr(a.data(), a.size()));
    }
    return s;
}

void verify_signer(const Signer& s, const Bytes& contentDigest, const CERT_PUBLIC_KEY_INFO* key) {
    ALG_ID alg = hash_alg_of(s.digestOid);
    // A key cannot vouch for a signer without signature, nor the lack of one for a signed signer.
    const std::string sigOid = alg_oid(s.sigAlg);
    if ((key == nullptr) != (sigOid == szOID_PKIX_NO_SIGNATURE)) {
        fail(NTE_BAD_SIGNATURE);
    }
    const bool pss = sigOid == kRsaPss;
    if (key != nullptr) {
        check_sig_alg_fits_key(sigOid, *key);
    }
    auto verifies = [&](const Bytes& digest) {
        if (key == nullptr) {
            return digest.size() == s.signature.size() &&
                   CRYPTO_memcmp(digest.data(), s.signature.data(), digest.size()) == 0;
        }
        if (pss) {
            return pss_verifies(*key, s.digestOid, s.sigAlg, digest, s.signature);
        }
        return signature_verifies(*key, alg, digest, s.signature);
    };
    if (s.signedAttrs.empty()) {
        if (!verifies(contentDigest)) {
            fail(NTE_BAD_SIGNATURE);
        }
        return;
    }
    const Attr* md = nullptr;
    for (const Attr& a : s.signedList) {
        if (a.is(szOID_RSA_messageDigest)) {
            if (md != nullptr) {
                fail(CRYPT_E_BAD_MSG);
            }
            md = &a;
        }
    }
    if (md == nullptr || md->value_count() != 1) {
        fail(CRYPT_E_AUTH_ATTR_MISSING);
    }
    const ElementRef value = md->value(0);
    Tlv v = read_tlv(value.p, value.n, true);
    if (!octets_equal(v, contentDigest.data(), contentDigest.size())) {
        fail(CRYPT_E_HASH_VALUE);
    }
    // The signature covers the attributes as received (with the SET tag), and nothing else: a
    // signature over another order of them is no signature over what was sent, for the hash-mode
    // check and for other verifiers alike.
    if (!verifies(signed_attrs_digest(alg, s.signedAttrs))) {
        fail(NTE_BAD_SIGNATURE);
    }
}

bool signer_matches(const Signer& s, const CERT_INFO& cert) {
    Tlv sid = read_tlv(s.sid.data(), s.sid.size(), true);
    if (sid.tag() == 0x30) {
        // Compared where they are: the issuer as encoded, the serial number's octets against the
        // certificate's little-endian ones.
        Tlv parts[2];
        size_t count = 0;
        for (size_t pos = 0; pos < sid.length; ++count) {
            const Tlv c = read_tlv(sid.content() + pos, sid.length - pos, false);
            if (count < 2) {
                parts[count] = c;
            }
            pos += c.total;
        }
        if (count != 2 || cert.Issuer.pbData == nullptr) {
            return false;
        }
        const Tlv& issuer = parts[0];
        const Tlv& serial = parts[1];
        if (issuer.total != cert.Issuer.cbData ||
            std::memcmp(issuer.p, cert.Issuer.pbData, issuer.total) != 0 ||
            serial.length != cert.SerialNumber.cbData) {
            return false;
        }
        for (size_t i = 0; i < serial.length; ++i) {
            if (serial.content()[i] != cert.SerialNumber.pbData[serial.length - 1 - i]) {
                return false;
            }
        }
        return true;
    }
    PCERT_EXTENSION ext = CertFindExtension("2.5.29.14", cert.cExtension, cert.rgExtension);
    if (ext == nullptr || ext->Value.cbData == 0) {
        return false;
    }
    Tlv ski = read_tlv(ext->Value.pbData, ext->Value.cbData, true);
    return octets_equal(ski, sid.content(), sid.length);
}

Attr countersign(const Bytes& signature, DWORD count, const CMSG_SIGNER_ENCODE_INFO* signers) {
    if (count == 0 || signers == nullptr) {
        fail(E_INVALIDARG);
    }
    std::vector<Bytes> values;
    for (DWORD i = 0; i < count; ++i) {
        SignerPlan plan = plan_signer(signers[i], false);
        Bytes digest = digest_of(plan.hashAlg, signature.data(), signature.size());
        values.push_back(encode_signer(sign_signer(plan, digest, nullptr)));
    }
    return make_attr(szOID_RSA_counterSign, std::move(values));
}

}  // namespace trv::capi::msg

BOOL WINAPI TrvSignatureAlgorithmFitsKey(LPCSTR pszSignatureOid, PCERT_PUBLIC_KEY_INFO pPublicKey) {
    return trv::guarded([&] {
        if (pszSignatureOid == nullptr || pPublicKey == nullptr) {
            trv::fail(E_INVALIDARG);
        }
        trv::capi::msg::check_sig_alg_fits_key(pszSignatureOid, *pPublicKey);
    });
}
