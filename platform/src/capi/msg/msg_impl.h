// Private model of SignedData messages: received pieces are kept as byte strings (certificates,
// CRLs, signers, signed attributes), so re-encoding never passes a received value through the type
// library's DER re-encoding; the runtime reads and writes every TLV.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "asn1rt/tlv.h"
#include "base/guarded.h"
#include "base/private.h"
#include "capi/msg/msg_store.h"
#include "capi/wincrypt.h"
#include "win32/last_error.h"

namespace trv::capi::msg {

using Bytes = std::vector<uint8_t>;

// ---- TLV level (msg_der.cpp)
// ----------------------------------------------------------------------

[[noreturn]] void fail_asn1(int status);
// Throws the HRESULT of the thread's last error (E_FAIL when a failure left none).
[[noreturn]] inline void fail_last() {
    fail(hresult_of_last_error());
}
inline void check_asn1(int status) {
    if (status < 0) {
        fail_asn1(status);
    }
}

// One complete TLV (BER) inside a buffer.
struct Tlv {
    const uint8_t* p = nullptr;
    size_t header = 0;
    size_t length = 0;  // content octets (without end-of-contents for indefinite lengths)
    size_t total = 0;
    const uint8_t* content() const { return p + header; }
    uint8_t tag() const { return p[0]; }
    Bytes bytes() const { return Bytes(p, p + total); }
};
// The TLV at p; with whole set, it must span all n bytes.
Tlv read_tlv(const uint8_t* p, size_t n, bool whole);
std::vector<Tlv> children(const Tlv& t);

Bytes tlv(uint8_t tag, const uint8_t* content, size_t n);
inline Bytes tlv(uint8_t tag, const Bytes& content) {
    return tlv(tag, content.data(), content.size());
}
// The size of the value at p (n octets) when it has the usual header (rtReadUsualHeader); 0 for
// any other form (read_tlv reads those).
inline size_t definite_total(const uint8_t* p, size_t n) {
    size_t header = 0;
    size_t length = 0;
    return rtReadUsualHeader(p, n, true, &header, &length) ? header + length : 0;
}

// An encoded element inside a buffer that someone else holds.
struct ElementRef {
    const uint8_t* p = nullptr;
    size_t n = 0;
    uint8_t tag() const { return p[0]; }
    Bytes bytes() const { return Bytes(p, p + n); }
};

// A piece of a signer: a view into the signer's received bytes (a received signer's pieces cost
// no copies of their own), or bytes of its own. A copy of a view is a view of the same bytes.
class Piece {
public:
    Piece() = default;
    Piece(const Piece& other) { *this = other; }
    Piece& operator=(const Piece& other);
    // A moved vector keeps its buffer, so a pointer into m_own stays valid.
    Piece(Piece&&) noexcept = default;
    Piece& operator=(Piece&&) noexcept = default;
    Piece& operator=(Bytes own);
    static Piece view(const uint8_t* p, size_t n);

    const uint8_t* data() const { return m_p; }
    size_t size() const { return m_n; }
    bool empty() const { return m_n == 0; }
    Bytes bytes() const { return Bytes(m_p, m_p + m_n); }
    // Points a view into to (n bytes) when it points into from: for a copy of its signer.
    void rebase(const uint8_t* from, size_t n, const uint8_t* to);

private:
    Bytes m_own;
    const uint8_t* m_p = nullptr;
    size_t m_n = 0;
    bool m_view = false;
};

// Encoded elements of one kind (certificates, CRLs, attribute certificates) in one buffer. A
// received SET stays as it came and its members are ranges of it, so a set of many tiny members
// costs a range each rather than an allocation each.
class ElementList {
public:
    ElementList();
    ElementList(const ElementList&) = default;
    ElementList& operator=(const ElementList&) = default;
    // The list moved from is left empty, under a version of its own.
    ElementList(ElementList&& other) noexcept;
    ElementList& operator=(ElementList&& other) noexcept;

    size_t size() const { return m_ranges.size(); }
    bool empty() const { return m_ranges.empty(); }
    ElementRef ref(size_t i) const {
        return ElementRef{m_buf->data() + m_ranges[i].first, m_ranges[i].second};
    }
    Bytes operator[](size_t i) const { return ref(i).bytes(); }
    std::vector<ElementRef> refs() const;
    void push_back(const Bytes& element) { push_back(element.data(), element.size()); }
    void push_back(const uint8_t* p, size_t n);
    // Takes a received buffer whole, with the (offset, length) ranges of its members.
    void adopt(Bytes buffer, std::vector<std::pair<size_t, size_t>> ranges);
    void erase(size_t i);
    // Another value after every change of the elements (a copy has its original's): what was
    // made from the elements of one version holds while the list has that version.
    uint64_t version() const { return m_version; }

private:
    // The buffer for a change: one of this list's own, copied first while a copy shares it.
    Bytes& own();

    // Shared by copies of the list (a store opened on the message reads one outside the
    // message's lock) until one of them changes; null while no element was added.
    std::shared_ptr<Bytes> m_buf;
    std::vector<std::pair<size_t, size_t>> m_ranges;
    uint64_t m_version;
};

// A SET OF with its elements in DER order (tag 0x31, or an IMPLICIT tag).
Bytes der_set(std::vector<Bytes> elements, uint8_t tag);
Bytes der_set(std::vector<ElementRef> elements, uint8_t tag);
void append(Bytes& to, const Bytes& from);
void append(Bytes& to, const Piece& from);
Bytes small_int(int v);
int read_small_int(const Tlv& t);
Bytes oid_tlv(const std::string& text);
std::string oid_text(const Tlv& t);
// AlgorithmIdentifier: its OID text, and an encoding from the CryptoAPI form.
std::string alg_oid(const Bytes& alg);
std::string alg_oid(const Piece& alg);
Bytes alg_tlv(const CRYPT_ALGORITHM_IDENTIFIER& alg);
Bytes octets_of(const Tlv& t);  // content of an OCTET STRING (primitive or constructed)
// An attribute certificate as an element of the certificates field ([1] for version 1, [2] for
// version 2, the tag implicit) and back to its own SEQUENCE; the other bytes stay as they are.
Bytes attr_cert_choice(const Bytes& attrCert);
Bytes attr_cert_plain(const Bytes& choice);

// The text of an OID element, interned: the same few object identifiers (attribute types, digest
// and signature algorithms) come in every signer, so each is read once per process and its text
// kept for good. Null when the table keeps none (full, or an element too long): own then holds
// the text, read from the same single pass over the element.
const char* interned_oid(const Tlv& t, std::string& own);

// An attribute. One that arrived in a SignerInfo points into its signer's received bytes (the
// attributes of a long-term signature run to tens of kilobytes, and a view costs no copy); any
// other holds its own encoding. A copy of an attribute of its own points into the copy's bytes.
class Attr {
public:
    Attr() = default;
    Attr(const Attr& other) { *this = other; }
    Attr& operator=(const Attr& other);
    // A moved vector keeps its buffer, so a view into m_own stays valid.
    Attr(Attr&&) noexcept = default;
    Attr& operator=(Attr&&) noexcept = default;

    const char* oid() const { return m_oid != nullptr ? m_oid : m_oidText.c_str(); }
    bool is(const char* oid) const;
    ElementRef encoded() const { return ElementRef{m_p, m_n}; }
    Bytes bytes() const { return encoded().bytes(); }
    size_t value_count() const { return m_values; }
    // Calls f(ElementRef) on each value in order.
    template <class F>
    void each_value(F f) const {
        size_t pos = m_setOff;
        for (size_t i = 0; i < m_values; ++i) {
            const uint8_t* p = m_p + pos;
            size_t total = definite_total(p, m_setEnd - pos);
            if (total == 0) {
                total = read_tlv(p, m_setEnd - pos, false).total;
            }
            f(ElementRef{p, total});
            pos += total;
        }
    }
    ElementRef value(size_t i) const;
    // Points the attribute into to (n bytes) when it points into from: for a copy of its signer.
    void rebase(const uint8_t* from, size_t n, const uint8_t* to);

private:
    friend Attr parse_attr(const uint8_t* p, size_t n, bool checked, bool view);
    const char* m_oid = nullptr;  // interned, or null for m_oidText
    std::string m_oidText;
    const uint8_t* m_p = nullptr;  // the whole Attribute
    size_t m_n = 0;
    size_t m_setOff = 0;  // the values' content octets, as offsets in the Attribute
    size_t m_setEnd = 0;
    size_t m_values = 0;
    Bytes m_own;  // the encoding of an attribute of its own; empty for a view
};
// Checks of a received SignerInfo and Attribute (msg_check.cpp): throw what the type library's
// decode of the type refuses them with. der_* is the walk in place that settles the DER forms
// alone: true only for bytes the type library reads without fault. A SignerInfo it passes has its
// attributes and their values counted in *parts (when given).
bool der_signer_info(const uint8_t* p, size_t n, size_t* parts = nullptr);
bool der_attribute(const uint8_t* p, size_t n);
void check_signer_info(const uint8_t* p, size_t n);
void check_attribute(const uint8_t* p, size_t n);

// checked: the type library has already read these bytes as an Attribute. view: the attribute
// points into p..p+n, which must outlive it (its signer's received bytes).
Attr parse_attr(const uint8_t* p, size_t n, bool checked = false, bool view = false);
Attr make_attr(const std::string& oid, std::vector<Bytes> values);

struct Signer {
    Signer() = default;
    // A copy's attributes point into its own received bytes.
    Signer(const Signer& other);
    Signer& operator=(const Signer&) = delete;
    Signer(Signer&&) noexcept = default;
    Signer& operator=(Signer&&) noexcept = default;

    // The SignerInfo as received, never changed afterwards: received attributes point into it.
    Bytes source;
    bool changed = false;  // changed since: the encoding is built from the pieces
    bool as_received() const { return !source.empty() && !changed; }
    int version = 1;
    Piece sid;
    bool sidChecked = false;  // sid arrived in a SignerInfo the type library has read whole
    Piece digestAlg;
    std::string digestOid;
    Piece signedAttrs;  // the [0] element byte for byte, empty when absent
    std::vector<Attr> signedList;
    bool listIsElement = false;  // signedList is signedAttrs member for member
    Piece sigAlg;
    Piece signature;  // octets as in the SignerInfo
    std::vector<Attr> unsignedAttrs;
};
// checked: der_signer_info has passed the bytes.
Signer parse_signer(const uint8_t* p, size_t n, bool checked = false);
Bytes encode_signer(const Signer& s);
// Whether the signed attributes' list is their [0] element member for member (the list of a
// signer we signed is in the order we gave, the element in DER order).
bool list_matches_element(const Signer& s);
// The unsigned attributes in their current order as a SET (for the CryptoAPI attribute view).
Bytes unsigned_set(const Signer& s);

// ---- crypto (msg_crypto.cpp)
// ------------------------------------------------------------------------

// Running digest of one hash algorithm, of the digests the default provider of the algorithm
// hashes with.
class Digest {
public:
    explicit Digest(ALG_ID alg);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    void update(const uint8_t* p, size_t n);
    const Bytes& value();  // finishes the digest on first call

private:
    EVP_MD_CTX* m_ctx = nullptr;
    bool m_done = false;
    Bytes m_value;
};
ALG_ID hash_alg_of(const std::string& oid);  // NTE_BAD_ALGID when not a hash of ours
Bytes digest_of(ALG_ID alg, const uint8_t* p, size_t n);
// The digest of signed attributes ([0] IMPLICIT, non-empty) as their signature covers them: with
// the SET tag in place of the [0].
Bytes signed_attrs_digest(ALG_ID alg, const Piece& element);

// What a CMSG_SIGNER_ENCODE_INFO asks for, copied when the message is opened.
struct SignerPlan {
    HCRYPTPROV prov = 0;
    DWORD keySpec = 0;
    ALG_ID hashAlg = 0;
    int version = 1;
    Bytes sid;
    Bytes digestAlg;
    std::string digestOid;
    Bytes sigAlg;
    bool withAttrs = false;
    bool noSignature = false;  // id-alg-noSignature: the digest is the signature value
    std::vector<Attr> authAttrs;
    std::vector<Bytes> unauthAttrs;
};
SignerPlan plan_signer(const CMSG_SIGNER_ENCODE_INFO& info, bool pkcs7Versions);
// Signs: with authenticated attributes, adds content-type (when contentType is given) and
// message-digest, and signs their DER; without, signs the content digest itself.
Signer sign_signer(const SignerPlan& plan, const Bytes& contentDigest,
                   const std::string* contentType);
// Verifies s over a content digest computed under s's digest algorithm, with the key, or without
// one when s is an id-alg-noSignature signer. Throws CRYPT_E_HASH_VALUE, NTE_BAD_SIGNATURE or the
// error of a missing piece.
void verify_signer(const Signer& s, const Bytes& contentDigest, const CERT_PUBLIC_KEY_INFO* key);
// Whether the signer identifier names the certificate (issuer and serial, or subject key id).
bool signer_matches(const Signer& s, const CERT_INFO& cert);
// The countersignature attribute of the countersigners over a signature value.
Attr countersign(const Bytes& signature, DWORD count, const CMSG_SIGNER_ENCODE_INFO* signers);

// ---- message
// ----------------------------------------------------------------------------------------

class Parser;

struct Message {
    Message();
    ~Message();

    std::mutex mutex;
    bool encoding = false;
    DWORD flags = 0;
    bool detached = false;
    bool pkcs7Versions = false;
    bool streaming = false;
    CMSG_STREAM_INFO stream{};

    std::string innerOid;     // set when the message is opened to encode, or decoded
    bool hasContent = false;  // an eContent element (decode) or attached content (encode)
    bool rawContent = false;  // received content that was no OCTET STRING (PKCS #7 "ANY")
    Bytes content;            // the content, unless streamed
    int version = 1;
    std::vector<Bytes> digestAlgs;
    ElementList certs;      // CertificateChoices elements other than attribute certificates
    ElementList attrCerts;  // attribute certificates, [1] or [2] as in the message
    ElementList crls;
    // The certificates (0) and CRLs (1) parsed for the stores opened on the message, and the
    // version of the list they were parsed from (msg_store_parsed).
    std::shared_ptr<const ParsedElements> storeParsed[2];
    uint64_t storeParsedVersion[2] = {0, 0};
    // The values callers keep with the message (TrvCryptMsgKeep), each with the state of the
    // certificates and CRLs it was made from; that state, and the versions of the lists it was
    // last seen at (kept_state).
    struct Kept {
        const void* tag;
        std::unique_ptr<void, PFN_TRV_MSG_KEPT_FREE> value;
        uint64_t state;
    };
    std::vector<Kept> kept;
    uint64_t keptState = 0;
    uint64_t keptStateVersions[2] = {0, 0};
    std::vector<Signer> signers;
    std::map<std::string, std::unique_ptr<Digest>> digests;  // running content digests by OID

    // encode
    std::vector<SignerPlan> plans;
    bool headerWritten = false;
    // decode
    std::unique_ptr<Parser> parser;
    bool parsed = false;       // the decoder has read the whole message
    bool messageDone = false;  // the message is complete (signature part of a detached one)
    bool contentDone = false;  // no more content comes
    bool typeKnown = false;

    void start_digest(const std::string& oid);
    void hash_content(const uint8_t* p, size_t n);
    Bytes content_digest(const std::string& oid);
    Bytes encode_signed_data();
    // The certificates field: certificates and attribute certificates in one DER SET.
    Bytes certificates_field() const;
    Bytes encode_message();
    // Adds a digest algorithm; with start, the content is digested with it as it arrives.
    void add_digest_alg(const Bytes& alg, bool start);
    int computed_version() const;
    Signer& signer_at(DWORD index);
    void output(const uint8_t* p, size_t n, bool final);
};

// Feeds received bytes into the message; content goes to hash_content and to the stream output or
// message.content.
void decode_update(Message& m, const uint8_t* p, size_t n, bool final);

// A message that is not yet whole (encoded to its end, or received to its end) raises
// CRYPT_E_STREAM_MSG_NOT_READY.
void check_ready(const Message& m);

// ---- parameters (msg_get_param.cpp)
// ---------------------------------------------------------------------

// The bytes in the caller's buffer: *pcb holds the capacity on entry and the size on return.
void out_bytes(void* pv, DWORD* pcb, const Bytes& b);
// Whether the signer has none of the attributes an attribute parameter asks for (signed for
// CMSG_SIGNER_AUTH_ATTR_PARAM, unsigned otherwise).
bool lacks_attributes(const Signer& s, DWORD param);
// CryptMsgGetParam's answer for a message whose lock the caller holds.
void get_param(Message& m, DWORD param, DWORD index, void* pv, DWORD* pcb);

}  // namespace trv::capi::msg
