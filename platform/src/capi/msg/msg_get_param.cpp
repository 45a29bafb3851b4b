// The message parameters of CryptMsgGetParam: counts, elements, signer views and attributes,
// each laid out in the caller's buffer as the CryptoAPI structures are.
#include <algorithm>
#include <cstring>
#include <memory>

#include "capi/csp/prov_internal.h"
#include "capi/msg/msg_impl.h"

namespace trv::capi::msg {

namespace {

const DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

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
    // Laid out here rather than by the general arena, whose measuring pass copies every value
    // into scratch memory: the attribute sets of a long-term signature run to tens of kilobytes.
    // Only the structures and the gaps before them are zeroed (their padding included): the
    // OID texts and values, most of the bytes, are written whole. The measuring pass also finds
    // whether every value has a definite length.
    bool definite = true;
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
                definite = definite && v.n >= 2 && v.p[1] != 0x80;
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
    if (!definite) {
        return false;
    }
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

}  // namespace

void out_bytes(void* pv, DWORD* pcb, const Bytes& b) {
    put_out(static_cast<BYTE*>(pv), pcb, b.data(), b.size());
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
            out_decoded(X509_ALGORITHM_IDENTIFIER, s.digestAlg.bytes(), pv, pcb);
            return;
        case CMSG_SIGNER_AUTH_ATTR_PARAM: {
            if (lacks_attributes(s, param)) {
                fail(CRYPT_E_ATTRIBUTES_MISSING);
            }
            if (s.listIsElement && out_attrs(s.signedList, pv, pcb)) {
                return;
            }
            Bytes set = s.signedAttrs.bytes();
            set[0] = 0x31;
            out_decoded(PKCS_ATTRIBUTES, set, pv, pcb);
            return;
        }
        case CMSG_TRV_SIGNER_SIGNED_ATTRS_PARAM: {
            if (s.signedAttrs.empty()) {
                fail(CRYPT_E_ATTRIBUTES_MISSING);
            }
            Bytes set = s.signedAttrs.bytes();
            set[0] = 0x31;
            out_bytes(pv, pcb, set);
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
            put_out(static_cast<BYTE*>(pv), pcb, s.signature.data(), s.signature.size());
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

}  // namespace trv::capi::msg
