// Exported message functions. A message lives behind opaque, never-reused handles; a duplicate is
// one more handle on the same message, and each close removes one.
#include <algorithm>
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

// Readiness differs by direction: an encoded message is ready once its final update has signed it,
// a decoded one once it is parsed. The flags are read without locking here, so the caller must
// hold the message's mutex.
void check_ready(const Message& m) {
    if (m.encoding ? !m.messageDone : !m.parsed) {
        fail(CRYPT_E_STREAM_MSG_NOT_READY);
    }
}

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

// Takes a share in the message, for work that goes beyond one callback: msg_store_parsed locks it
// twice with a gap between, and CryptMsgDuplicate hands the share to a new handle.
std::shared_ptr<Message> get_msg(HCRYPTMSG h) {
    return msg_table().get(h);
}

// Runs f(Message&) with the message of a live handle, which stays alive until f returns (its
// handle closed meanwhile included); throws ERROR_INVALID_HANDLE for anything else. A call that
// needs the message only meanwhile takes no copy of its pointer (nor the count's traffic).
template <class F>
void with_msg(HCRYPTMSG h, F&& f) {
    if (!msg_table().use(h, [&f](Message& m) { f(m); })) {
        fail(HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
    }
}

HCRYPTMSG add_msg(std::shared_ptr<Message> m) {
    return msg_table().add(std::move(m));
}

// Opening a message needs the PKCS #7 bit itself. X509_ASN_ENCODING alone is refused here, while
// check_any_encoding, used for separately encoded signers, takes either bit.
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

// The reference points into the caller's certificate context, so it is good only while that
// context lives.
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
            // The tests run from the outside in, so each pointer is known to be non-null before
            // the next one is read through it. Element 0 of the first simple chain is the end
            // certificate; cert_key then checks the context itself.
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
    // The result is dropped: the element is read for the check alone. The copy returned below is
    // the message's own, so the caller may free its blob after the call.
    read_tlv(blob->pbData, blob->cbData, true);
    return Bytes(blob->pbData, blob->pbData + blob->cbData);
}

void erase_at(ElementList& list, const void* para) {
    if (para == nullptr) {
        fail(E_INVALIDARG);
    }
    DWORD index = *static_cast<const DWORD*>(para);
    // Checked before the erase, so a list of three elements takes indexes 0 to 2 and an index of 3
    // leaves the list as it was.
    if (index >= list.size()) {
        fail(CRYPT_E_INVALID_INDEX);
    }
    list.erase(index);
}

void add_signer(Message& m, Signer s) {
    // The digest algorithm has to be read before the next line moves the signer away.
    m.add_digest_alg(s.digestAlg.bytes(), false);
    m.signers.push_back(std::move(s));
    // The version can rise here but not fall: a message at version 3 stays at 3 even if
    // computed_version now gives 1. Removing a signer does not touch it either.
    m.version = std::max(m.version, m.computed_version());
}

// Runs one control operation under the lock that CryptMsgControl took. Failures leave by exception
// from fail, so the cases check their parameter before they change the message, and a return means
// success.
void control(Message& m, DWORD type, const void* para) {
    check_ready(m);
    switch (type) {
        case CMSG_CTRL_VERIFY_SIGNATURE: {
            const auto* cert = static_cast<const CERT_INFO*>(para);
            if (cert == nullptr) {
                fail(E_INVALIDARG);
            }
            // The first signer that matches the certificate decides the outcome; a later signer
            // matching the same certificate is not tried. The digest is taken for that signer's
            // own digest algorithm, since signers of one message may use different ones.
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
            // The plan comes first because it names the digest algorithm, and that selects which
            // content digest gets signed.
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
            // Two passes: the null buffer asks for the size, then the second call writes. It also
            // sets n to the length really written, which may be less than the first answer, hence
            // the resize before parsing.
            if (!CryptEncodeObject(kEnc, CMS_SIGNER_INFO, info, nullptr, &n)) {
                fail_last();
            }
            Bytes der(n);
            if (!CryptEncodeObject(kEnc, CMS_SIGNER_INFO, info, der.data(), &n)) {
                fail_last();
            }
            der.resize(n);
            // The caller's structure goes through DER and back through parse_signer, so the added
            // signer has the same form as one read from an encoded message.
            add_signer(m, parse_signer(der.data(), der.size()));
            return;
        }
        case CMSG_CTRL_DEL_SIGNER: {
            if (para == nullptr) {
                fail(E_INVALIDARG);
            }
            DWORD index = *static_cast<const DWORD*>(para);
            // Called for its index check, with the result dropped; the iterator arithmetic below
            // has no check of its own.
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
            // The blob is checked and parsed before the signer is touched, so a malformed
            // attribute leaves both the attribute list and the changed mark as they were.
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
            // Erasing at or past the end of a vector is undefined, so the index is refused first.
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
            // As in add_signer, an attribute certificate may raise the version. Adding plain
            // certificates or CRLs through this function does not recompute it, and the delete
            // operations leave it alone.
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
// These openers end in 0x80, the BER length octet for an indefinite length. Such a value has no
// length up front, so every opener written by write_stream_header needs one kEoc from
// write_stream_trailer: six for attached content, four for detached.
const Bytes kIndefiniteSeq{0x30, 0x80};
const Bytes kIndefinite0{0xA0, 0x80};
const Bytes kIndefiniteOctets{0x24, 0x80};

// Runs once, on the first update, before any content goes out. Version, digest algorithms and
// content type cannot be corrected after this, so they must be settled when the message is opened;
// control operations cannot alter them meanwhile, because check_ready refuses an encoded message
// until its final update.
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
    // Detached content leaves out the whole [0] element, not just its octets. The trailer tests
    // the same flag to close exactly what was opened here.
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
    // An update of 2.5 MiB goes out as pieces of 1,048,576, 1,048,576 and 524,288 bytes; one of
    // 100 bytes is a single piece of 100. An empty update, common as the final one, writes
    // nothing.
    while (n > 0) {
        size_t k = std::min(n, kStreamPiece);
        uint8_t header[kRtMaxDerHeader];
        // The header buffer is filled while the arguments are evaluated, so it is complete before
        // output reads it; the value returned is the number of octets to send.
        m.output(header, rtWriteDerHeader(0x04, k, header), false);
        m.output(p, k, false);
        p += k;
        n -= k;
    }
}

// Closes the elements in the reverse order of their opening and puts the parts that follow the
// content between the end marks. It reads m.signers, so encode_update must have stored the signers
// already.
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
    // The last argument is true here and false in the header and content writers: this is the
    // final output of the stream.
    m.output(t.data(), t.size(), true);
}

// Hashes and forwards or stores one update, and signs on the final one. The caller holds the
// message's mutex. Once messageDone is set, further updates are refused, an empty one included.
void encode_update(Message& m, const uint8_t* p, size_t n, bool final) {
    if (m.messageDone) {
        fail(CRYPT_E_MSG_ERROR);
    }
    // Detached content is hashed too, since the signatures cover it even though it is not written
    // or stored.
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
    // The signers are collected in a local list, so when one of several fails to sign, m.signers
    // keeps its old value and the message is not marked done.
    std::vector<Signer> signers;
    for (const SignerPlan& plan : m.plans) {
        signers.push_back(sign_signer(plan, m.content_digest(plan.digestOid), &m.innerOid));
    }
    m.signers = std::move(signers);
    m.messageDone = true;
    m.contentDone = true;
    if (m.streaming) {
        // Comes after the signers are stored, because the trailer encodes them. The message
        // already counts as done here, so a failure while writing the trailer does not reopen it
        // for updates.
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
    // The structure is copied, so the caller's own need not outlive the open call; whatever its
    // pvArg points to must still be there when output is called.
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

// Gives the parsed certificates or CRLs of a message, reusing the last result while the list has
// the same version. The flag doubles as the index of the cache slot: 0 for certificates, 1 for
// CRLs. Two threads may parse the same list at once; each returns its own result and the later one
// stays cached.
std::shared_ptr<const ParsedElements> msg_store_parsed(
    HCRYPTMSG h, bool crls, std::shared_ptr<ElementData> (*parse)(const BYTE*, size_t)) {
    auto m = get_msg(h);
    // A copy of the list (one buffer, not one per element) to parse from.
    ElementList elements;
    uint64_t version = 0;
    {
        std::lock_guard<std::mutex> lock(m->mutex);
        check_ready(*m);
        const ElementList& list = crls ? m->crls : m->certs;
        if (m->storeParsed[crls] && m->storeParsedVersion[crls] == list.version()) {
            return m->storeParsed[crls];
        }
        elements = list;
        // Taken under the same lock as the copy, so the version describes exactly the elements
        // parsed below.
        version = list.version();
    }
    // Parsed without the message's lock; a failure keeps nothing, so the next open fails alike.
    auto parsed = std::make_shared<ParsedElements>();
    parsed->reserve(elements.size());
    for (size_t i = 0; i < elements.size(); ++i) {
        const ElementRef e = elements.ref(i);
        // Skipped elements leave no gap, so positions here need not be those in the message: of
        // three elements whose second has another tag, the third becomes entry 1.
        if (e.n != 0 && e.tag() == 0x30) {  // attribute and other certificate formats are not kept
            parsed->push_back(parse(e.p, e.n));
        }
    }
    std::lock_guard<std::mutex> lock(m->mutex);
    // The list may have changed while the lock was free. The result is then not cached, but the
    // caller still gets it, as the list stood when it was copied.
    if ((crls ? m->crls : m->certs).version() == version) {
        m->storeParsed[crls] = parsed;
        m->storeParsedVersion[crls] = version;
    }
    return parsed;
}

// The state of the message's certificates and CRLs: another after each change of either list
// (each change gives the list another version). The caller holds the message's lock.
uint64_t kept_state(Message& m) {
    // Zero means no state was given out yet, so the first call returns 1 whatever the list
    // versions are. If certificates are then added twice before the next call, that call returns
    // 2: changes between two calls count as one.
    if (m.keptState == 0 || m.keptStateVersions[0] != m.certs.version() ||
        m.keptStateVersions[1] != m.crls.version()) {
        ++m.keptState;
        m.keptStateVersions[0] = m.certs.version();
        m.keptStateVersions[1] = m.crls.version();
    }
    return m.keptState;
}

}  // namespace trv::capi::msg

using namespace trv::capi::msg;

extern "C" {

// Checks and copies the inputs and plans the signers; signing itself waits for the final
// CryptMsgUpdate. The handle is added last, so on failure the result stays null and the half-built
// message goes away with its pointer.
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
        // Callers may pass the shorter PKCS #7 form of the structure, so its size is tested before
        // any field beyond it is used. The attribute certificate fields are read further down, and
        // only if cbSize covers the full structure.
        if (info == nullptr || info->cbSize < CMSG_SIGNED_ENCODE_INFO_PKCS7_SIZE ||
            (info->cSigners > 0 && info->rgSigners == nullptr) ||
            (info->cCertEncoded > 0 && info->rgCertEncoded == nullptr) ||
            (info->cCrlEncoded > 0 && info->rgCrlEncoded == nullptr)) {
            trv::fail(E_INVALIDARG);
        }
        auto m = std::make_shared<Message>();
        m->encoding = true;
        m->detached = (dwFlags & CMSG_DETACHED_FLAG) != 0;
        // If both version flags are given, the CMS one wins and this is false. It must be set
        // before plan_signer is called with it below.
        m->pkcs7Versions =
            (dwFlags & CMSG_TRV_PKCS7_VERSIONS_FLAG) && !(dwFlags & CMSG_TRV_CMS_VERSIONS_FLAG);
        m->innerOid = szOID_RSA_data;
        if (pszInnerContentObjID != nullptr) {
            // Encoded for the check alone, so that an unusable OID fails at open and not in the
            // middle of a streamed output.
            oid_tlv(pszInnerContentObjID);
            m->innerOid = pszInnerContentObjID;
        }
        set_stream(*m, pStreamInfo);
        for (DWORD i = 0; i < info->cSigners; ++i) {
            m->plans.push_back(plan_signer(info->rgSigners[i], m->pkcs7Versions));
            // The digest algorithms must be known before the first update: streamed or detached
            // content is not stored and could not be hashed again later.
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
        // Computed once signers, certificates, CRLs and attribute certificates are all in place,
        // because a streamed header sends the version ahead of them.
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
        // The provider argument is not kept, so the flag that would have the message release it is
        // cleared.
        m->flags = dwFlags & ~static_cast<DWORD>(CMSG_CRYPT_RELEASE_CONTEXT_FLAG);
        m->detached = (dwFlags & CMSG_DETACHED_FLAG) != 0;
        set_stream(*m, pStreamInfo);
        out = add_msg(std::move(m));
    });
    return out;
}

BOOL WINAPI CryptMsgUpdate(HCRYPTMSG hCryptMsg, const BYTE* pbData, DWORD cbData, BOOL fFinal) {
    return trv::guarded([&] {
        with_msg(hCryptMsg, [&](Message& m) {
            // A null pointer is fine with a zero length, which is how a caller ends a message
            // without more data.
            if (pbData == nullptr && cbData > 0) {
                trv::fail(E_INVALIDARG);
            }
            // Held for the whole update, output included. std::mutex is not recursive, so nothing
            // reached from here may lock the same message again.
            std::lock_guard<std::mutex> lock(m.mutex);
            if (m.encoding) {
                encode_update(m, pbData, cbData, fFinal != FALSE);
            } else {
                decode_update(m, pbData, cbData, fFinal != FALSE);
            }
        });
    });
}

BOOL WINAPI CryptMsgGetParam(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void* pvData,
                             DWORD* pcbData) {
    return trv::guarded([&] {
        bool answered = true;
        with_msg(hCryptMsg, [&](Message& m) {
            if (pcbData == nullptr) {
                trv::fail(E_INVALIDARG);
            }
            std::lock_guard<std::mutex> lock(m.mutex);
            // A signer without the attributes asked for is an everyday answer (a time-stamp token
            // has no unsigned ones): given as get_param would, without raising an exception.
            if ((dwParamType == CMSG_SIGNER_AUTH_ATTR_PARAM ||
                 dwParamType == CMSG_SIGNER_UNAUTH_ATTR_PARAM) &&
                dwIndex < m.signers.size() && lacks_attributes(m.signers[dwIndex], dwParamType)) {
                // No exception carries the error on this path, so it is set by hand and answered
                // makes the call report failure. An index past the last signer does not come here;
                // get_param deals with it.
                trv::set_failure(trv::last_error_of(CRYPT_E_ATTRIBUTES_MISSING));
                answered = false;
                return;
            }
            get_param(m, dwParamType, dwIndex, pvData, pcbData);
        });
        return answered;
    });
}

BOOL WINAPI CryptMsgControl(HCRYPTMSG hCryptMsg, DWORD, DWORD dwCtrlType, const void* pvCtrlPara) {
    return trv::guarded([&] {
        with_msg(hCryptMsg, [&](Message& m) {
            std::lock_guard<std::mutex> lock(m.mutex);
            control(m, dwCtrlType, pvCtrlPara);
        });
    });
}

// Hands the value kept under the tag over to the caller, who then owns it. The entry is removed,
// so a second taker finds nothing until TrvCryptMsgKeep puts a value back. Success with a null
// value means there was none for the current state; the returned state is the one to pass to
// TrvCryptMsgKeep.
BOOL WINAPI TrvCryptMsgTakeKept(HCRYPTMSG hCryptMsg, const void* pvTag, void** ppvKept,
                                ULONGLONG* pullState) {
    return trv::guarded([&] {
        if (pvTag == nullptr || ppvKept == nullptr || pullState == nullptr) {
            trv::fail(E_INVALIDARG);
        }
        *ppvKept = nullptr;
        // Declared outside the locked callback so that a stale value is freed after the mutex is
        // released. It has no deleter yet; the move assignment below brings the value's own.
        std::unique_ptr<void, PFN_TRV_MSG_KEPT_FREE> taken(nullptr, nullptr);
        with_msg(hCryptMsg, [&](Message& m) {
            std::lock_guard<std::mutex> lock(m.mutex);
            *pullState = kept_state(m);
            auto it = std::find_if(m.kept.begin(), m.kept.end(),
                                   [pvTag](const Message::Kept& k) { return k.tag == pvTag; });
            if (it != m.kept.end()) {
                taken = std::move(it->value);
                // Compared before the erase, which invalidates the iterator.
                const bool current = it->state == *pullState;
                m.kept.erase(it);
                if (current) {
                    *ppvKept = taken.release();
                }
            }
        });
        // A value made from certificates or CRLs since changed goes here, after the lock.
    });
}

// Takes ownership of the value in every outcome where a free function is given, so the caller must
// not use or free it afterwards, even if the call fails.
BOOL WINAPI TrvCryptMsgKeep(HCRYPTMSG hCryptMsg, const void* pvTag, void* pvKept,
                            ULONGLONG ullState, PFN_TRV_MSG_KEPT_FREE pfnFree) {
    // Freed here unless the message takes it; an older value it replaces likewise.
    std::unique_ptr<void, PFN_TRV_MSG_KEPT_FREE> value(pfnFree != nullptr ? pvKept : nullptr,
                                                       pfnFree);
    // Declared before the lock is taken, so an older value is freed once the mutex is released.
    std::unique_ptr<void, PFN_TRV_MSG_KEPT_FREE> replaced(nullptr, nullptr);
    return trv::guarded([&] {
        if (pvTag == nullptr || pvKept == nullptr || pfnFree == nullptr) {
            trv::fail(E_INVALIDARG);
        }
        with_msg(hCryptMsg, [&](Message& m) {
            std::lock_guard<std::mutex> lock(m.mutex);
            const uint64_t state = kept_state(m);
            // The certificates or CRLs changed since the caller took its state, so the value may
            // no longer fit them. It is dropped and the call still succeeds.
            if (ullState != state) {
                return;
            }
            auto it = std::find_if(m.kept.begin(), m.kept.end(),
                                   [pvTag](const Message::Kept& k) { return k.tag == pvTag; });
            // Three cases: no entry for the tag stores the value, an entry of an older state is
            // replaced, and an entry of the current state stays while the new value is freed on
            // return. The last happens when two threads build the same value at once.
            if (it == m.kept.end()) {
                m.kept.push_back(Message::Kept{pvTag, std::move(value), state});
            } else if (it->state != state) {
                replaced = std::move(it->value);
                it->value = std::move(value);
                it->state = state;
            }
        });
    });
}

HCRYPTMSG WINAPI CryptMsgDuplicate(HCRYPTMSG hCryptMsg) {
    HCRYPTMSG out = nullptr;
    // Both handles lead to one Message, so updates and control operations made through either are
    // seen through the other.
    trv::guarded([&] { out = add_msg(get_msg(hCryptMsg)); });
    return out;
}

BOOL WINAPI CryptMsgClose(HCRYPTMSG hCryptMsg) {
    if (hCryptMsg == nullptr) {
        return TRUE;
    }
    // This drops one handle. The message itself lasts until its last handle is gone and no running
    // call still holds it.
    return trv::guarded([&] { msg_table().remove(hCryptMsg); });
}

BOOL WINAPI CryptMsgCountersign(HCRYPTMSG hCryptMsg, DWORD dwIndex, DWORD cCountersigners,
                                PCMSG_SIGNER_ENCODE_INFO rgCountersigners) {
    return trv::guarded([&] {
        auto m = get_msg(hCryptMsg);
        std::lock_guard<std::mutex> lock(m->mutex);
        check_ready(*m);
        Signer& s = m->signer_at(dwIndex);
        // A countersignature covers the signer's signature value, not the message content. It is
        // made before the attribute list is touched, so a failure leaves the signer unchanged.
        Attr a = countersign(s.signature.bytes(), cCountersigners, rgCountersigners);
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
        // The signing is done on every call, a size query included, since the buffer is looked at
        // only afterwards in out_bytes.
        Attr a = countersign(s.signature.bytes(), cCountersigners, rgCountersigners);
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
        // The bytes hashed are the first signer's signature, but the algorithm is the one the
        // countersigner names, which may differ from the first signer's own.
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
    // Tested here because the address of a member of pciCountersigner is formed below, before the
    // other function could check anything. This is outside guarded, so the error is set directly
    // and not thrown.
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
