// Exported message functions. A message lives behind opaque, never-reused handles; a duplicate is
// one more handle on the same message, and each close removes one.
#include <algorithm>
#include <cstring>
#include <memory>

#include "asn1rt/tlv.h"
#include "base/handles.h"
#include "capi/csp/prov_internal.h"
#include "capi/msg/msg_impl.h"
#include "capi/msg/msg_store.h"

// After the provider internals: their OpenSSL headers must come before the CryptoAPI names.
#include "capi/cert/struct_layout.h"
#include "capi/chain.h"

namespace trv::capi::msg {

namespace {

const DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// Content octets per OCTET STRING of a streamed encoding.
constexpr size_t kStreamPiece = 1u << 20;

HandleTable<Message, HCRYPTMSG>& msg_table() {
    // Never destroyed: a host may exit with messages open, and a message's digests release
    // provider and hash handles whose tables static destruction may already have taken down.
    static auto* table = new HandleTable<Message, HCRYPTMSG>();
    return *table;
}

std::shared_ptr<Message> get_msg(HCRYPTMSG h) {
    return msg_table().get(h);
}

HCRYPTMSG add_msg(std::shared_ptr<Message> m) {
    return msg_table().add(std::move(m));
}

void check_msg_encoding(DWORD enc) {
    if ((enc & PKCS_7_ASN_ENCODING) == 0) {
        fail(E_INVALIDARG);
    }
}

void check_any_encoding(DWORD enc) {
    if ((enc & kEnc) == 0) {
        fail(E_INVALIDARG);
    }
}

void check_ready(const Message& m) {
    if (m.encoding ? !m.messageDone : !m.parsed) {
        fail(CRYPT_E_STREAM_MSG_NOT_READY);
    }
}

void out_bytes(void* pv, DWORD* pcb, const Bytes& b) {
    put_out(static_cast<BYTE*>(pv), pcb, b.data(), b.size());
}

void out_dword(void* pv, DWORD* pcb, DWORD v) {
    put_out(static_cast<BYTE*>(pv), pcb, &v, sizeof v);
}

// A CryptoAPI structure decoded from an encoding, laid out in the caller's buffer.
void out_decoded(LPCSTR type, const Bytes& der, void* pv, DWORD* pcb) {
    if (!CryptDecodeObject(kEnc, type, der.data(), static_cast<DWORD>(der.size()), 0, pv, pcb)) {
        fail_last();
    }
}

// Attributes laid out from the signer's model as the attribute decoder lays out their SET: each
// attribute was read and checked by the type library when it arrived, and verifiers ask for them
// (certificate and revocation values, time-stamp tokens, signing-certificate) again and again. A
// value of indefinite length goes the decoder's way; false then.
bool out_attrs(const std::vector<Attr>& attrs, void* pv, DWORD* pcb) {
    bool definite = true;
    for (const Attr& attr : attrs) {
        attr.each_value(
            [&](const ElementRef& v) { definite = definite && v.n >= 2 && v.p[1] != 0x80; });
    }
    if (!definite) {
        return false;
    }
    // Laid out here rather than by the general arena, whose measuring pass copies every value
    // into scratch memory: the attribute sets of a long-term signature run to tens of kilobytes.
    // Only the structures and the gaps before them are zeroed (their padding included): the
    // OID texts and values, most of the bytes, are written whole.
    auto lay_out = [&](BYTE* base) {
        size_t off = 0;
        auto take = [&](size_t n, size_t align, bool zero) -> BYTE* {
            size_t at = (off + align - 1) & ~(align - 1);
            if (base != nullptr) {
                std::memset(base + off, 0, (at - off) + (zero ? n : 0));
            }
            off = at + n;
            return base != nullptr && n > 0 ? base + at : nullptr;
        };
        auto* out = reinterpret_cast<CRYPT_ATTRIBUTES*>(
            take(sizeof(CRYPT_ATTRIBUTES), alignof(CRYPT_ATTRIBUTES), true));
        auto* rg = reinterpret_cast<CRYPT_ATTRIBUTE*>(
            take(sizeof(CRYPT_ATTRIBUTE) * attrs.size(), alignof(CRYPT_ATTRIBUTE), true));
        if (out != nullptr) {
            out->cAttr = static_cast<DWORD>(attrs.size());
            out->rgAttr = rg;
        }
        for (size_t i = 0; i < attrs.size(); ++i) {
            const Attr& attr = attrs[i];
            const size_t oidSize = std::strlen(attr.oid()) + 1;
            char* oid = reinterpret_cast<char*>(take(oidSize, 1, false));
            auto* values = reinterpret_cast<CRYPT_ATTR_BLOB*>(
                take(sizeof(CRYPT_ATTR_BLOB) * attr.value_count(), alignof(CRYPT_ATTR_BLOB), true));
            if (base != nullptr) {
                std::memcpy(oid, attr.oid(), oidSize);
                rg[i].pszObjId = oid;
                rg[i].cValue = static_cast<DWORD>(attr.value_count());
                rg[i].rgValue = values;
            }
            size_t k = 0;
            attr.each_value([&](const ElementRef& v) {
                BYTE* at = take(v.n, 1, false);
                if (base != nullptr) {
                    std::memcpy(at, v.p, v.n);
                    values[k].cbData = static_cast<DWORD>(v.n);
                    values[k].pbData = at;
                }
                ++k;
            });
        }
        return off;
    };
    const size_t need = lay_out(nullptr);
    if (need > 0xFFFFFFFFu) {
        fail(CRYPT_E_ASN1_LARGE);
    }
    if (pv != nullptr && *pcb < need) {
        *pcb = static_cast<DWORD>(need);
        fail(HRESULT_FROM_WIN32(ERROR_MORE_DATA));
    }
    if (pv != nullptr) {
        lay_out(static_cast<BYTE*>(pv));
    }
    *pcb = static_cast<DWORD>(need);
    return true;
}

// The decoded CMS view of a signer's identifier, in a buffer of our own. The signer is decoded
// without its attributes: those of a long-term signature run to tens of kilobytes of evidence
// and the identifier is all the view is read for.
struct CmsSignerIdView {
    std::vector<uint64_t> block;
    const CMSG_CMS_SIGNER_INFO* info = nullptr;
    explicit CmsSignerIdView(const Signer& s) {
        Signer bare;
        bare.version = s.version;
        bare.sid = s.sid;
        bare.digestAlg = s.digestAlg;
        bare.sigAlg = s.sigAlg;
        bare.signature = s.signature;
        const Bytes der = encode_signer(bare);
        // Decoded once into room that a bare signer's structure fits in; asked for the size
        // only when it does not.
        block.resize(512);
        const DWORD room = static_cast<DWORD>(block.size() * sizeof(uint64_t));
        DWORD n = room;
        if (!CryptDecodeObject(kEnc, CMS_SIGNER_INFO, der.data(), static_cast<DWORD>(der.size()), 0,
                               block.data(), &n)) {
            if (n <= room) {
                fail_last();
            }
            block.resize(n / sizeof(uint64_t) + 1);
            out_decoded(CMS_SIGNER_INFO, der, block.data(), &n);
        }
        info = reinterpret_cast<const CMSG_CMS_SIGNER_INFO*>(block.data());
    }
};

// A signer's identifier as the CMS signer view lays it out. A signer that the type library read
// whole on arrival is answered from its identifier's own bytes (the issuer's TLV, the serial
// number's content octets turned to little-endian, the key identifier's octets): verifiers ask for
// it several times per signature, and the view's encode and decode of the signer cost tens of
// thousands of instructions each time. Any other form (a signer made here, BER lengths, a
// constructed key identifier, a version the view refuses) goes the view's way.
struct SignerId {
    CERT_ID id{};
    bool serialBigEndian = false;  // id.IssuerSerialNumber.SerialNumber as in the INTEGER
    std::unique_ptr<CmsSignerIdView> view;
};

bool definite(const Tlv& t) {
    return t.header < 2 || t.p[1] != 0x80;
}

bool read_signer_id(const Signer& s, SignerId& out) {
    if (!s.sidChecked || s.version < 0 || s.sid.size() < 2) {
        return false;
    }
    const Tlv sid = read_tlv(s.sid.data(), s.sid.size(), true);
    if (!definite(sid)) {
        return false;
    }
    if (sid.tag() == 0x80) {
        out.id.dwIdChoice = CERT_ID_KEY_IDENTIFIER;
        out.id.KeyId = {static_cast<DWORD>(sid.length), const_cast<BYTE*>(sid.content())};
        return true;
    }
    if (sid.tag() != 0x30 || sid.length < 2) {
        return false;
    }
    const Tlv issuer = read_tlv(sid.content(), sid.length, false);
    if (issuer.tag() != 0x30 || !definite(issuer) || sid.length - issuer.total < 3) {
        return false;
    }
    const Tlv serial = read_tlv(sid.content() + issuer.total, sid.length - issuer.total, false);
    if (issuer.total + serial.total != sid.length) {
        return false;
    }
    const uint8_t* v = serial.content();
    // A padded INTEGER is refused by the view; an empty one too.
    if (serial.tag() != 0x02 || !definite(serial) || serial.length == 0 ||
        (serial.length > 1 &&
         ((v[0] == 0x00 && (v[1] & 0x80) == 0) || (v[0] == 0xFF && (v[1] & 0x80) != 0)))) {
        return false;
    }
    out.id.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
    out.id.IssuerSerialNumber.Issuer = {static_cast<DWORD>(issuer.total),
                                        const_cast<BYTE*>(issuer.p)};
    out.id.IssuerSerialNumber.SerialNumber = {static_cast<DWORD>(serial.length),
                                              const_cast<BYTE*>(v)};
    out.serialBigEndian = true;
    return true;
}

SignerId signer_id(const Signer& s) {
    SignerId out;
    if (!read_signer_id(s, out)) {
        out = SignerId();
        out.view = std::make_unique<CmsSignerIdView>(s);
        out.id = out.view->info->SignerId;
    }
    return out;
}

// The PKCS #7 forms of a signer (CMSG_SIGNER_INFO, and the CERT_INFO that names its certificate)
// know issuer and serial number only. A signer named by key identifier is handed out in them as
// CryptoAPI does: an issuer Name of one RDN of type szOID_KEYID_RDN whose value is the key
// identifier (an OCTET STRING), and a serial number of one zero octet.
const char kKeyIdRdn[] = "1.3.6.1.4.1.311.10.7.1";
const uint8_t kSequenceTag = 0x30, kSetTag = 0x31, kOctetsTag = 0x04, kOctetsConstructed = 0x24;

// The key identifier of a subjectKeyIdentifier sid ([0] IMPLICIT OCTET STRING, also in BER's
// constructed form); false for an issuerAndSerialNumber.
bool sid_key_id(const Signer& s, Bytes& keyId) {
    Tlv sid = read_tlv(s.sid.data(), s.sid.size(), true);
    if (sid.tag() == kSequenceTag) {
        return false;
    }
    Bytes retagged = sid.bytes();
    retagged[0] = sid.tag() == 0xA0 ? kOctetsConstructed : kOctetsTag;
    keyId = octets_of(read_tlv(retagged.data(), retagged.size(), true));
    return true;
}

Bytes key_id_issuer(const Bytes& keyId) {
    Bytes typeAndValue = oid_tlv(kKeyIdRdn);
    append(typeAndValue, tlv(kOctetsTag, keyId));
    return tlv(kSequenceTag, tlv(kSetTag, tlv(kSequenceTag, typeAndValue)));
}

// The signer as a PKCS #7 SignerInfo: as it is, or with its key identifier as issuer and serial.
Bytes pkcs7_signer(const Signer& s) {
    Bytes keyId;
    if (!sid_key_id(s, keyId)) {
        return encode_signer(s);
    }
    Signer named = s;
    named.changed = true;
    named.sidChecked = false;
    Bytes issuerSerial = key_id_issuer(keyId);
    append(issuerSerial, Bytes{0x02, 0x01, 0x00});
    named.sid = tlv(kSequenceTag, issuerSerial);
    return encode_signer(named);
}

// A structure followed by the bytes of its blobs, in one caller buffer.
template <class T, class Fill>
void out_struct(void* pv, DWORD* pcb, size_t extra, Fill fill) {
    size_t total = sizeof(T) + extra;
    if (pv == nullptr) {
        *pcb = static_cast<DWORD>(total);
        return;
    }
    if (*pcb < total) {
        *pcb = static_cast<DWORD>(total);
        fail(HRESULT_FROM_WIN32(ERROR_MORE_DATA));
    }
    T* out = static_cast<T*>(pv);
    std::memset(out, 0, sizeof(T));
    fill(*out, reinterpret_cast<BYTE*>(out + 1));
    *pcb = static_cast<DWORD>(total);
}

BYTE* copy_blob(CRYPTOAPI_BLOB& to, const CRYPTOAPI_BLOB& from, BYTE* at, bool reversed = false) {
    to.cbData = from.cbData;
    to.pbData = from.cbData > 0 ? at : nullptr;
    if (from.cbData > 0 && reversed) {
        std::reverse_copy(from.pbData, from.pbData + from.cbData, at);
    } else if (from.cbData > 0) {
        std::memcpy(at, from.pbData, from.cbData);
    }
    return at + from.cbData;
}

// Whether the signer has none of the attributes an attribute parameter asks for (signed for
// CMSG_SIGNER_AUTH_ATTR_PARAM, unsigned otherwise).
bool lacks_attributes(const Signer& s, DWORD param) {
    return param == CMSG_SIGNER_AUTH_ATTR_PARAM ? s.signedAttrs.empty() : s.unsignedAttrs.empty();
}

void get_param(Message& m, DWORD param, DWORD index, void* pv, DWORD* pcb) {
    switch (param) {
        case CMSG_TYPE_PARAM:
            if (!m.encoding && !m.typeKnown) {
                fail(CRYPT_E_STREAM_MSG_NOT_READY);
            }
            out_dword(pv, pcb, CMSG_SIGNED);
            return;
        case CMSG_INNER_CONTENT_TYPE_PARAM:
            check_ready(m);
            put_out(static_cast<BYTE*>(pv), pcb, m.innerOid.c_str(), m.innerOid.size() + 1);
            return;
        case CMSG_CONTENT_PARAM:
            check_ready(m);
            if (m.streaming) {
                fail(E_INVALIDARG);  // streamed content went to the caller's output
            }
            out_bytes(pv, pcb, m.encoding ? m.encode_message() : m.content);
            return;
        default:
            break;
    }
    check_ready(m);
    switch (param) {
        case CMSG_BARE_CONTENT_PARAM:
            out_bytes(pv, pcb, m.encode_signed_data());
            return;
        case CMSG_ENCODED_MESSAGE:
            out_bytes(pv, pcb, m.encode_message());
            return;
        case CMSG_VERSION_PARAM:
            out_dword(pv, pcb, static_cast<DWORD>(m.version));
            return;
        case CMSG_SIGNER_COUNT_PARAM:
            out_dword(pv, pcb, static_cast<DWORD>(m.signers.size()));
            return;
        case CMSG_CERT_COUNT_PARAM:
            out_dword(pv, pcb, static_cast<DWORD>(m.certs.size()));
            return;
        case CMSG_CRL_COUNT_PARAM:
            out_dword(pv, pcb, static_cast<DWORD>(m.crls.size()));
            return;
        case CMSG_ATTR_CERT_COUNT_PARAM:
            out_dword(pv, pcb, static_cast<DWORD>(m.attrCerts.size()));
            return;
        case CMSG_ATTR_CERT_PARAM:
            if (index >= m.attrCerts.size()) {
                fail(CRYPT_E_INVALID_INDEX);
            }
            out_bytes(pv, pcb, attr_cert_plain(m.attrCerts[index]));
            return;
        case CMSG_CERT_PARAM:
        case CMSG_CRL_PARAM: {
            const ElementList& list = param == CMSG_CERT_PARAM ? m.certs : m.crls;
            if (index >= list.size()) {
                fail(CRYPT_E_INVALID_INDEX);
            }
            ElementRef e = list.ref(index);
            put_out(static_cast<BYTE*>(pv), pcb, e.p, e.n);
            return;
        }
        default:
            break;
    }
    Signer& s = m.signer_at(index);
    switch (param) {
        case CMSG_SIGNER_INFO_PARAM:
            out_decoded(PKCS7_SIGNER_INFO, pkcs7_signer(s), pv, pcb);
            return;
        case CMSG_CMS_SIGNER_INFO_PARAM:
            if (s.as_received()) {
                out_decoded(CMS_SIGNER_INFO, s.source, pv, pcb);
            } else {
                out_decoded(CMS_SIGNER_INFO, encode_signer(s), pv, pcb);
            }
            return;
        case CMSG_SIGNER_HASH_ALGORITHM_PARAM:
            out_decoded(X509_ALGORITHM_IDENTIFIER, s.digestAlg, pv, pcb);
            return;
        case CMSG_SIGNER_AUTH_ATTR_PARAM: {
            if (lacks_attributes(s, param)) {
                fail(CRYPT_E_ATTRIBUTES_MISSING);
            }
            if (s.listIsElement && out_attrs(s.signedList, pv, pcb)) {
                return;
            }
            Bytes set = s.signedAttrs;
            set[0] = 0x31;
            out_decoded(PKCS_ATTRIBUTES, set, pv, pcb);
            return;
        }
        case CMSG_SIGNER_UNAUTH_ATTR_PARAM:
            if (lacks_attributes(s, param)) {
                fail(CRYPT_E_ATTRIBUTES_MISSING);
            }
            if (!out_attrs(s.unsignedAttrs, pv, pcb)) {
                out_decoded(PKCS_ATTRIBUTES, unsigned_set(s), pv, pcb);
            }
            return;
        case CMSG_ENCRYPTED_DIGEST:
            out_bytes(pv, pcb, s.signature);
            return;
        case CMSG_ENCODED_SIGNER:
            // A received signer goes out from its own bytes, with no copy between.
            if (s.as_received()) {
                out_bytes(pv, pcb, s.source);
            } else {
                out_bytes(pv, pcb, encode_signer(s));
            }
            return;
        case CMSG_COMPUTED_HASH_PARAM:
            out_bytes(pv, pcb, m.content_digest(s.digestOid));
            return;
        case CMSG_SIGNER_CERT_ID_PARAM: {
            const SignerId signer = signer_id(s);
            const CERT_ID& id = signer.id;
            size_t extra = id.dwIdChoice == CERT_ID_ISSUER_SERIAL_NUMBER
                               ? id.IssuerSerialNumber.Issuer.cbData +
                                     id.IssuerSerialNumber.SerialNumber.cbData
                               : id.KeyId.cbData;
            out_struct<CERT_ID>(pv, pcb, extra, [&](CERT_ID& out, BYTE* at) {
                out.dwIdChoice = id.dwIdChoice;
                if (id.dwIdChoice == CERT_ID_ISSUER_SERIAL_NUMBER) {
                    at = copy_blob(out.IssuerSerialNumber.Issuer, id.IssuerSerialNumber.Issuer, at);
                    copy_blob(out.IssuerSerialNumber.SerialNumber,
                              id.IssuerSerialNumber.SerialNumber, at, signer.serialBigEndian);
                } else {
                    copy_blob(out.KeyId, id.KeyId, at);
                }
            });
            return;
        }
        case CMSG_SIGNER_CERT_INFO_PARAM: {
            Bytes keyId;
            if (sid_key_id(s, keyId)) {
                const Bytes issuer = key_id_issuer(keyId);
                const BYTE zero = 0;
                out_struct<CERT_INFO>(pv, pcb, issuer.size() + 1, [&](CERT_INFO& out, BYTE* at) {
                    std::memcpy(at, issuer.data(), issuer.size());
                    out.Issuer = {static_cast<DWORD>(issuer.size()), at};
                    at[issuer.size()] = zero;
                    out.SerialNumber = {1, at + issuer.size()};
                });
                return;
            }
            const SignerId signer = signer_id(s);
            const CERT_ID& id = signer.id;
            if (id.dwIdChoice != CERT_ID_ISSUER_SERIAL_NUMBER) {
                fail(CRYPT_E_ISSUER_SERIALNUMBER);
            }
            size_t extra =
                id.IssuerSerialNumber.Issuer.cbData + id.IssuerSerialNumber.SerialNumber.cbData;
            out_struct<CERT_INFO>(pv, pcb, extra, [&](CERT_INFO& out, BYTE* at) {
                at = copy_blob(out.Issuer, id.IssuerSerialNumber.Issuer, at);
                copy_blob(out.SerialNumber, id.IssuerSerialNumber.SerialNumber, at,
                          signer.serialBigEndian);
            });
            return;
        }
        default:
            fail(E_INVALIDARG);
    }
}

const CERT_PUBLIC_KEY_INFO& cert_key(PCCERT_CONTEXT cert) {
    if (cert == nullptr || cert->pCertInfo == nullptr) {
        fail(E_INVALIDARG);
    }
    return cert->pCertInfo->SubjectPublicKeyInfo;
}

// The key that pvSigner gives; null for a signer of id-alg-noSignature, which needs none.
const CERT_PUBLIC_KEY_INFO* signer_key(DWORD type, const void* signer) {
    if (type == CMSG_VERIFY_SIGNER_NULL) {
        return nullptr;
    }
    if (signer == nullptr) {
        fail(E_INVALIDARG);
    }
    switch (type) {
        case CMSG_VERIFY_SIGNER_PUBKEY:
            return static_cast<const CERT_PUBLIC_KEY_INFO*>(signer);
        case CMSG_VERIFY_SIGNER_CERT:
            return &cert_key(static_cast<PCCERT_CONTEXT>(signer));
        case CMSG_VERIFY_SIGNER_CHAIN: {
            // The signer is the end certificate of the chain that was built for it.
            auto chain = static_cast<PCCERT_CHAIN_CONTEXT>(signer);
            if (chain->cChain == 0 || chain->rgpChain == nullptr || chain->rgpChain[0] == nullptr ||
                chain->rgpChain[0]->cElement == 0 || chain->rgpChain[0]->rgpElement == nullptr ||
                chain->rgpChain[0]->rgpElement[0] == nullptr) {
                fail(E_INVALIDARG);
            }
            return &cert_key(chain->rgpChain[0]->rgpElement[0]->pCertContext);
        }
        default:
            fail(E_INVALIDARG);
    }
}

Bytes checked_element(const CRYPT_DATA_BLOB* blob) {
    if (blob == nullptr || blob->pbData == nullptr || blob->cbData == 0) {
        fail(E_INVALIDARG);
    }
    read_tlv(blob->pbData, blob->cbData, true);
    return Bytes(blob->pbData, blob->pbData + blob->cbData);
}

void erase_at(ElementList& list, const void* para) {
    if (para == nullptr) {
        fail(E_INVALIDARG);
    }
    DWORD index = *static_cast<const DWORD*>(para);
    if (index >= list.size()) {
        fail(CRYPT_E_INVALID_INDEX);
    }
    list.erase(index);
}

void add_signer(Message& m, Signer s) {
    m.add_digest_alg(s.digestAlg, false);
    m.signers.push_back(std::move(s));
    m.version = std::max(m.version, m.computed_version());
}

void control(Message& m, DWORD type, const void* para) {
    check_ready(m);
    switch (type) {
        case CMSG_CTRL_VERIFY_SIGNATURE: {
            const auto* cert = static_cast<const CERT_INFO*>(para);
            if (cert == nullptr) {
                fail(E_INVALIDARG);
            }
            for (const Signer& s : m.signers) {
                if (signer_matches(s, *cert)) {
                    verify_signer(s, m.content_digest(s.digestOid), &cert->SubjectPublicKeyInfo);
                    return;
                }
            }
            fail(CRYPT_E_SIGNER_NOT_FOUND);
        }
        case CMSG_CTRL_VERIFY_SIGNATURE_EX: {
            const auto* p = static_cast<const CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA*>(para);
            if (p == nullptr || p->cbSize < sizeof(*p)) {
                fail(E_INVALIDARG);
            }
            const Signer& s = m.signer_at(p->dwSignerIndex);
            verify_signer(s, m.content_digest(s.digestOid),
                          signer_key(p->dwSignerType, p->pvSigner));
            return;
        }
        case CMSG_CTRL_ADD_SIGNER: {
            const auto* info = static_cast<const CMSG_SIGNER_ENCODE_INFO*>(para);
            if (info == nullptr) {
                fail(E_INVALIDARG);
            }
            SignerPlan plan = plan_signer(*info, m.pkcs7Versions);
            add_signer(m, sign_signer(plan, m.content_digest(plan.digestOid), &m.innerOid));
            return;
        }
        case CMSG_CTRL_ADD_CMS_SIGNER_INFO: {
            const auto* info = static_cast<const CMSG_CMS_SIGNER_INFO*>(para);
            if (info == nullptr) {
                fail(E_INVALIDARG);
            }
            DWORD n = 0;
            if (!CryptEncodeObject(kEnc, CMS_SIGNER_INFO, info, nullptr, &n)) {
                fail_last();
            }
            Bytes der(n);
            if (!CryptEncodeObject(kEnc, CMS_SIGNER_INFO, info, der.data(), &n)) {
                fail_last();
            }
            der.resize(n);
            add_signer(m, parse_signer(der.data(), der.size()));
            return;
        }
        case CMSG_CTRL_DEL_SIGNER: {
            if (para == nullptr) {
                fail(E_INVALIDARG);
            }
            DWORD index = *static_cast<const DWORD*>(para);
            m.signer_at(index);
            m.signers.erase(m.signers.begin() + index);
            return;
        }
        case CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR: {
            const auto* p = static_cast<const CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA*>(para);
            if (p == nullptr || p->cbSize < sizeof(*p)) {
                fail(E_INVALIDARG);
            }
            Signer& s = m.signer_at(p->dwSignerIndex);
            Bytes attr = checked_element(&p->blob);
            Attr a = parse_attr(attr.data(), attr.size());
            s.unsignedAttrs.push_back(std::move(a));
            s.changed = true;
            return;
        }
        case CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR: {
            const auto* p = static_cast<const CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR_PARA*>(para);
            if (p == nullptr || p->cbSize < sizeof(*p)) {
                fail(E_INVALIDARG);
            }
            Signer& s = m.signer_at(p->dwSignerIndex);
            if (p->dwUnauthAttrIndex >= s.unsignedAttrs.size()) {
                fail(CRYPT_E_INVALID_INDEX);
            }
            s.unsignedAttrs.erase(s.unsignedAttrs.begin() + p->dwUnauthAttrIndex);
            s.changed = true;
            return;
        }
        case CMSG_CTRL_ADD_CERT:
            m.certs.push_back(checked_element(static_cast<const CRYPT_DATA_BLOB*>(para)));
            return;
        case CMSG_CTRL_ADD_CRL:
            m.crls.push_back(checked_element(static_cast<const CRYPT_DATA_BLOB*>(para)));
            return;
        case CMSG_CTRL_DEL_CERT:
            erase_at(m.certs, para);
            return;
        case CMSG_CTRL_DEL_CRL:
            erase_at(m.crls, para);
            return;
        case CMSG_CTRL_ADD_ATTR_CERT:
            m.attrCerts.push_back(
                attr_cert_choice(checked_element(static_cast<const CRYPT_DATA_BLOB*>(para))));
            m.version = std::max(m.version, m.computed_version());
            return;
        case CMSG_CTRL_DEL_ATTR_CERT:
            erase_at(m.attrCerts, para);
            return;
        default:
            fail(CRYPT_E_CONTROL_TYPE);
    }
}

// ---- encoding
// -------------------------------------------------------------------------------------

const Bytes kEoc{0x00, 0x00};
const Bytes kIndefiniteSeq{0x30, 0x80};
const Bytes kIndefinite0{0xA0, 0x80};
const Bytes kIndefiniteOctets{0x24, 0x80};

void write_stream_header(Message& m) {
    // Indefinite lengths around the parts that follow the content (RFC 5652 allows BER).
    Bytes h = kIndefiniteSeq;
    append(h, oid_tlv(szOID_RSA_signedData));
    append(h, kIndefinite0);
    append(h, kIndefiniteSeq);
    append(h, small_int(m.version));
    append(h, der_set(m.digestAlgs, 0x31));
    append(h, kIndefiniteSeq);
    append(h, oid_tlv(m.innerOid));
    if (!m.detached) {
        append(h, kIndefinite0);
        append(h, kIndefiniteOctets);
    }
    m.output(h.data(), h.size(), false);
    m.headerWritten = true;
}

// Each piece goes out as its OCTET STRING header followed by the caller's own bytes: the content
// is never copied, whatever size the caller's updates have.
void write_stream_content(Message& m, const uint8_t* p, size_t n) {
    while (n > 0) {
        size_t k = std::min(n, kStreamPiece);
        uint8_t header[kRtMaxDerHeader];
        m.output(header, rtWriteDerHeader(0x04, k, header), false);
        m.output(p, k, false);
        p += k;
        n -= k;
    }
}

void write_stream_trailer(Message& m) {
    Bytes t;
    if (!m.detached) {
        append(t, kEoc);  // constructed OCTET STRING
        append(t, kEoc);  // [0]
    }
    append(t, kEoc);  // EncapsulatedContentInfo
    append(t, m.certificates_field());
    if (!m.crls.empty()) {
        append(t, der_set(m.crls.refs(), 0xA1));
    }
    std::vector<Bytes> infos;
    for (const Signer& s : m.signers) {
        infos.push_back(encode_signer(s));
    }
    append(t, der_set(std::move(infos), 0x31));
    append(t, kEoc);  // SignedData
    append(t, kEoc);  // [0]
    append(t, kEoc);  // ContentInfo
    m.output(t.data(), t.size(), true);
}

void encode_update(Message& m, const uint8_t* p, size_t n, bool final) {
    if (m.messageDone) {
        fail(CRYPT_E_MSG_ERROR);
    }
    m.hash_content(p, n);
    if (m.streaming) {
        if (!m.headerWritten) {
            write_stream_header(m);
        }
        if (!m.detached) {
            write_stream_content(m, p, n);
        }
    } else if (!m.detached) {
        m.content.insert(m.content.end(), p, p + n);
    }
    if (!final) {
        return;
    }
    std::vector<Signer> signers;
    for (const SignerPlan& plan : m.plans) {
        signers.push_back(sign_signer(plan, m.content_digest(plan.digestOid), &m.innerOid));
    }
    m.signers = std::move(signers);
    m.messageDone = true;
    m.contentDone = true;
    if (m.streaming) {
        write_stream_trailer(m);
    }
}

void set_stream(Message& m, const CMSG_STREAM_INFO* stream) {
    if (stream == nullptr) {
        return;
    }
    if (stream->pfnStreamOutput == nullptr) {
        fail(E_INVALIDARG);
    }
    m.streaming = true;
    m.stream = *stream;
}

Signer parse_encoded_signer(DWORD enc, const BYTE* p, DWORD n) {
    check_any_encoding(enc);
    if (p == nullptr || n == 0) {
        fail(E_INVALIDARG);
    }
    return parse_signer(p, n);
}

}  // namespace

std::shared_ptr<const ParsedElements> msg_store_parsed(
    HCRYPTMSG h, bool crls, std::shared_ptr<ElementData> (*parse)(const BYTE*, size_t)) {
    auto m = get_msg(h);
    std::vector<Bytes> elements;
    uint64_t version = 0;
    {
        std::lock_guard<std::mutex> lock(m->mutex);
        check_ready(*m);
        const ElementList& list = crls ? m->crls : m->certs;
        if (m->storeParsed[crls] && m->storeParsedVersion[crls] == list.version()) {
            return m->storeParsed[crls];
        }
        elements = list.copies();
        version = list.version();
    }
    // Parsed without the message's lock; a failure keeps nothing, so the next open fails alike.
    auto parsed = std::make_shared<ParsedElements>();
    parsed->reserve(elements.size());
    for (const Bytes& e : elements) {
        if (!e.empty() && e[0] == 0x30) {  // attribute and other certificate formats are not kept
            parsed->push_back(parse(e.data(), e.size()));
        }
    }
    std::lock_guard<std::mutex> lock(m->mutex);
    if ((crls ? m->crls : m->certs).version() == version) {
        m->storeParsed[crls] = parsed;
        m->storeParsedVersion[crls] = version;
    }
    return parsed;
}

}  // namespace trv::capi::msg

using namespace trv::capi::msg;

extern "C" {

HCRYPTMSG WINAPI CryptMsgOpenToEncode(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType,
                                      const void* pvMsgEncodeInfo, LPSTR pszInnerContentObjID,
                                      PCMSG_STREAM_INFO pStreamInfo) {
    HCRYPTMSG out = nullptr;
    trv::guarded([&] {
        check_msg_encoding(dwMsgEncodingType);
        if (dwMsgType != CMSG_SIGNED) {
            trv::fail(CRYPT_E_INVALID_MSG_TYPE);
        }
        const auto* info = static_cast<const CMSG_SIGNED_ENCODE_INFO*>(pvMsgEncodeInfo);
        if (info == nullptr || info->cbSize < CMSG_SIGNED_ENCODE_INFO_PKCS7_SIZE ||
            (info->cSigners > 0 && info->rgSigners == nullptr) ||
            (info->cCertEncoded > 0 && info->rgCertEncoded == nullptr) ||
            (info->cCrlEncoded > 0 && info->rgCrlEncoded == nullptr)) {
            trv::fail(E_INVALIDARG);
        }
        auto m = std::make_shared<Message>();
        m->encoding = true;
        m->detached = (dwFlags & CMSG_DETACHED_FLAG) != 0;
        m->pkcs7Versions =
            (dwFlags & CMSG_TRV_PKCS7_VERSIONS_FLAG) && !(dwFlags & CMSG_TRV_CMS_VERSIONS_FLAG);
        m->innerOid = szOID_RSA_data;
        if (pszInnerContentObjID != nullptr) {
            oid_tlv(pszInnerContentObjID);
            m->innerOid = pszInnerContentObjID;
        }
        set_stream(*m, pStreamInfo);
        for (DWORD i = 0; i < info->cSigners; ++i) {
            m->plans.push_back(plan_signer(info->rgSigners[i], m->pkcs7Versions));
            m->add_digest_alg(m->plans.back().digestAlg, true);
        }
        for (DWORD i = 0; i < info->cCertEncoded; ++i) {
            m->certs.push_back(checked_element(&info->rgCertEncoded[i]));
        }
        for (DWORD i = 0; i < info->cCrlEncoded; ++i) {
            m->crls.push_back(checked_element(&info->rgCrlEncoded[i]));
        }
        if (info->cbSize >= sizeof(CMSG_SIGNED_ENCODE_INFO)) {
            if (info->cAttrCertEncoded > 0 && info->rgAttrCertEncoded == nullptr) {
                trv::fail(E_INVALIDARG);
            }
            for (DWORD i = 0; i < info->cAttrCertEncoded; ++i) {
                m->attrCerts.push_back(
                    attr_cert_choice(checked_element(&info->rgAttrCertEncoded[i])));
            }
        }
        m->hasContent = !m->detached;
        m->version = m->computed_version();
        // Providers are released with the message only once it exists.
        m->flags = dwFlags;
        out = add_msg(std::move(m));
    });
    return out;
}

HCRYPTMSG WINAPI CryptMsgOpenToDecode(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType,
                                      HCRYPTPROV_LEGACY, PCERT_INFO,
                                      PCMSG_STREAM_INFO pStreamInfo) {
    HCRYPTMSG out = nullptr;
    trv::guarded([&] {
        check_msg_encoding(dwMsgEncodingType);
        if (dwMsgType != 0 && dwMsgType != CMSG_SIGNED) {
            trv::fail(CRYPT_E_INVALID_MSG_TYPE);
        }
        auto m = std::make_shared<Message>();
        m->flags = dwFlags & ~static_cast<DWORD>(CMSG_CRYPT_RELEASE_CONTEXT_FLAG);
        m->detached = (dwFlags & CMSG_DETACHED_FLAG) != 0;
        set_stream(*m, pStreamInfo);
        out = add_msg(std::move(m));
    });
    return out;
}

BOOL WINAPI CryptMsgUpdate(HCRYPTMSG hCryptMsg, const BYTE* pbData, DWORD cbData, BOOL fFinal) {
    return trv::guarded([&] {
        auto m = get_msg(hCryptMsg);
        if (pbData == nullptr && cbData > 0) {
            trv::fail(E_INVALIDARG);
        }
        std::lock_guard<std::mutex> lock(m->mutex);
        if (m->encoding) {
            encode_update(*m, pbData, cbData, fFinal != FALSE);
        } else {
            decode_update(*m, pbData, cbData, fFinal != FALSE);
        }
    });
}

BOOL WINAPI CryptMsgGetParam(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void* pvData,
                             DWORD* pcbData) {
    return trv::guarded([&] {
        auto m = get_msg(hCryptMsg);
        if (pcbData == nullptr) {
            trv::fail(E_INVALIDARG);
        }
        std::lock_guard<std::mutex> lock(m->mutex);
        // A signer without the attributes asked for is an everyday answer (a time-stamp token
        // has no unsigned ones): given as get_param would, without raising an exception.
        if ((dwParamType == CMSG_SIGNER_AUTH_ATTR_PARAM ||
             dwParamType == CMSG_SIGNER_UNAUTH_ATTR_PARAM) &&
            dwIndex < m->signers.size() && lacks_attributes(m->signers[dwIndex], dwParamType)) {
            trv::set_failure(trv::last_error_of(CRYPT_E_ATTRIBUTES_MISSING));
            return false;
        }
        get_param(*m, dwParamType, dwIndex, pvData, pcbData);
        return true;
    });
}

BOOL WINAPI CryptMsgControl(HCRYPTMSG hCryptMsg, DWORD, DWORD dwCtrlType, const void* pvCtrlPara) {
    return trv::guarded([&] {
        auto m = get_msg(hCryptMsg);
        std::lock_guard<std::mutex> lock(m->mutex);
        control(*m, dwCtrlType, pvCtrlPara);
    });
}

HCRYPTMSG WINAPI CryptMsgDuplicate(HCRYPTMSG hCryptMsg) {
    HCRYPTMSG out = nullptr;
    trv::guarded([&] { out = add_msg(get_msg(hCryptMsg)); });
    return out;
}

BOOL WINAPI CryptMsgClose(HCRYPTMSG hCryptMsg) {
    if (hCryptMsg == nullptr) {
        return TRUE;
    }
    return trv::guarded([&] { msg_table().remove(hCryptMsg); });
}

BOOL WINAPI CryptMsgCountersign(HCRYPTMSG hCryptMsg, DWORD dwIndex, DWORD cCountersigners,
                                PCMSG_SIGNER_ENCODE_INFO rgCountersigners) {
    return trv::guarded([&] {
        auto m = get_msg(hCryptMsg);
        std::lock_guard<std::mutex> lock(m->mutex);
        check_ready(*m);
        Signer& s = m->signer_at(dwIndex);
        Attr a = countersign(s.signature, cCountersigners, rgCountersigners);
        s.unsignedAttrs.push_back(std::move(a));
        s.changed = true;
    });
}

BOOL WINAPI CryptMsgCountersignEncoded(DWORD dwEncodingType, const BYTE* pbSignerInfo,
                                       DWORD cbSignerInfo, DWORD cCountersigners,
                                       PCMSG_SIGNER_ENCODE_INFO rgCountersigners,
                                       BYTE* pbCountersignature, DWORD* pcbCountersignature) {
    return trv::guarded([&] {
        if (pcbCountersignature == nullptr) {
            trv::fail(E_INVALIDARG);
        }
        Signer s = parse_encoded_signer(dwEncodingType, pbSignerInfo, cbSignerInfo);
        Attr a = countersign(s.signature, cCountersigners, rgCountersigners);
        out_bytes(pbCountersignature, pcbCountersignature, a.bytes());
    });
}

BOOL WINAPI CryptMsgVerifyCountersignatureEncodedEx(HCRYPTPROV_LEGACY, DWORD dwEncodingType,
                                                    const BYTE* pbSignerInfo, DWORD cbSignerInfo,
                                                    const BYTE* pbSignerInfoCountersignature,
                                                    DWORD cbSignerInfoCountersignature,
                                                    DWORD dwSignerType, void* pvSigner, DWORD,
                                                    void*) {
    return trv::guarded([&] {
        Signer s = parse_encoded_signer(dwEncodingType, pbSignerInfo, cbSignerInfo);
        Signer cs = parse_encoded_signer(dwEncodingType, pbSignerInfoCountersignature,
                                         cbSignerInfoCountersignature);
        Bytes digest = digest_of(hash_alg_of(cs.digestOid), s.signature.data(), s.signature.size());
        verify_signer(cs, digest, signer_key(dwSignerType, pvSigner));
    });
}

BOOL WINAPI CryptMsgVerifyCountersignatureEncoded(HCRYPTPROV_LEGACY hCryptProv,
                                                  DWORD dwEncodingType, const BYTE* pbSignerInfo,
                                                  DWORD cbSignerInfo,
                                                  const BYTE* pbSignerInfoCountersignature,
                                                  DWORD cbSignerInfoCountersignature,
                                                  PCERT_INFO pciCountersigner) {
    if (pciCountersigner == nullptr) {
        trv::set_failure(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    return CryptMsgVerifyCountersignatureEncodedEx(
        hCryptProv, dwEncodingType, pbSignerInfo, cbSignerInfo, pbSignerInfoCountersignature,
        cbSignerInfoCountersignature, CMSG_VERIFY_SIGNER_PUBKEY,
        &pciCountersigner->SubjectPublicKeyInfo, 0, nullptr);
}

}  // extern "C"
