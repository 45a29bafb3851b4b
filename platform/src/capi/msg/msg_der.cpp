// TLV level of messages: pieces are split and joined as byte strings through the ASN.1 runtime;
// decoded values serve only to read them, never to write them back.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "asn1data/cms.h"
#include "capi/cert/asn1_coding.h"
#include "capi/msg/msg_impl.h"

namespace trv::capi::msg {

namespace {

constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kSet = 0x31;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kOctetStringConstructed = 0x24;

}  // namespace

void fail_asn1(int status) {
    fail(asn1_error(status));
}

Tlv read_tlv(const uint8_t* p, size_t n, bool whole) {
    if (p == nullptr || n == 0) {
        fail(CRYPT_E_ASN1_EOD);
    }
    ASN1TagInfo info{};
    check_asn1(rtReadTLV(p, n, &info));
    if (whole && info.totalLength != n) {
        fail(CRYPT_E_ASN1_CORRUPT);
    }
    Tlv t;
    t.p = p;
    t.header = info.headerLength;
    t.length = info.contentLength;
    t.total = info.totalLength;
    return t;
}

namespace {

// Calls f on each TLV inside t, in the order and with the checks of children(), without a list.
template <class F>
void each_child(const Tlv& t, F f) {
    for (size_t pos = 0; pos < t.length;) {
        const Tlv c = read_tlv(t.content() + pos, t.length - pos, false);
        f(c);
        pos += c.total;
    }
}

}  // namespace

std::vector<Tlv> children(const Tlv& t) {
    // Counted first, so the list is allocated once (headers are cheap to read twice).
    size_t count = 0;
    for (size_t pos = 0; pos < t.length; ++count) {
        pos += read_tlv(t.content() + pos, t.length - pos, false).total;
    }
    std::vector<Tlv> out;
    out.reserve(count);
    for (size_t pos = 0; pos < t.length;) {
        out.push_back(read_tlv(t.content() + pos, t.length - pos, false));
        pos += out.back().total;
    }
    return out;
}

Bytes tlv(uint8_t tag, const uint8_t* content, size_t n) {
    Bytes out;
    // The runtime writes the length; the tag byte is ours (constructed and context tags too).
    check_asn1(rtWritePrimitiveTLV(kOctetString, content, n, &out));
    out[0] = tag;
    return out;
}

Bytes der_set(std::vector<Bytes> elements, uint8_t tag) {
    std::vector<ElementRef> refs;
    refs.reserve(elements.size());
    for (const Bytes& e : elements) {
        refs.push_back(ElementRef{e.data(), e.size()});
    }
    return der_set(std::move(refs), tag);
}

Bytes der_set(std::vector<ElementRef> elements, uint8_t tag) {
    // DER orders SET OF elements as octet strings; a prefix sorts first, as zero padding would.
    std::stable_sort(elements.begin(), elements.end(),
                     [](const ElementRef& a, const ElementRef& b) {
                         return std::lexicographical_compare(a.p, a.p + a.n, b.p, b.p + b.n);
                     });
    size_t total = 0;
    for (const ElementRef& e : elements) {
        total += e.n;
    }
    Bytes content;
    content.reserve(total);
    for (const ElementRef& e : elements) {
        content.insert(content.end(), e.p, e.p + e.n);
    }
    return tlv(tag, content);
}

namespace {

uint64_t next_list_version() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

ElementList::ElementList() : m_version(next_list_version()) {}

ElementList::ElementList(ElementList&& other) noexcept
    : m_buf(std::move(other.m_buf)),
      m_ranges(std::move(other.m_ranges)),
      m_version(other.m_version) {
    other.m_buf.reset();
    other.m_ranges.clear();
    other.m_version = next_list_version();
}

ElementList& ElementList::operator=(ElementList&& other) noexcept {
    if (this != &other) {
        m_buf = std::move(other.m_buf);
        m_ranges = std::move(other.m_ranges);
        m_version = other.m_version;
        other.m_buf.reset();
        other.m_ranges.clear();
        other.m_version = next_list_version();
    }
    return *this;
}

Bytes& ElementList::own() {
    // Copies of a list are made and changed under the lock of the message that holds it: a
    // buffer held by this list alone cannot gain another holder meanwhile.
    if (!m_buf) {
        m_buf = std::make_shared<Bytes>();
    } else if (m_buf.use_count() != 1) {
        m_buf = std::make_shared<Bytes>(*m_buf);
    }
    return *m_buf;
}

std::vector<ElementRef> ElementList::refs() const {
    std::vector<ElementRef> out;
    out.reserve(m_ranges.size());
    for (size_t i = 0; i < m_ranges.size(); ++i) {
        out.push_back(ref(i));
    }
    return out;
}

void ElementList::push_back(const uint8_t* p, size_t n) {
    Bytes& buf = own();
    m_version = next_list_version();
    m_ranges.emplace_back(buf.size(), n);
    buf.insert(buf.end(), p, p + n);
}

void ElementList::adopt(Bytes buffer, std::vector<std::pair<size_t, size_t>> ranges) {
    m_version = next_list_version();
    if (m_buf && !m_buf->empty()) {
        Bytes& buf = own();
        size_t base = buf.size();
        append(buf, buffer);
        for (auto& r : ranges) {
            r.first += base;
        }
    } else {
        m_buf = std::make_shared<Bytes>(std::move(buffer));
    }
    if (m_ranges.empty()) {
        m_ranges = std::move(ranges);
    } else {
        m_ranges.insert(m_ranges.end(), ranges.begin(), ranges.end());
    }
}

void ElementList::erase(size_t i) {
    // The bytes go too, so that adding and removing in turn does not grow the buffer.
    Bytes& buf = own();
    m_version = next_list_version();
    auto [off, n] = m_ranges[i];
    buf.erase(buf.begin() + static_cast<ptrdiff_t>(off),
              buf.begin() + static_cast<ptrdiff_t>(off + n));
    m_ranges.erase(m_ranges.begin() + static_cast<ptrdiff_t>(i));
    for (auto& r : m_ranges) {
        if (r.first > off) {
            r.first -= n;
        }
    }
}

void append(Bytes& to, const Bytes& from) {
    to.insert(to.end(), from.begin(), from.end());
}

void append(Bytes& to, const Piece& from) {
    to.insert(to.end(), from.data(), from.data() + from.size());
}

Piece& Piece::operator=(const Piece& other) {
    if (this == &other) {
        return *this;
    }
    m_own = other.m_own;
    m_n = other.m_n;
    m_view = other.m_view;
    m_p = m_view ? other.m_p : m_own.data();
    return *this;
}

Piece& Piece::operator=(Bytes own) {
    m_own = std::move(own);
    m_p = m_own.data();
    m_n = m_own.size();
    m_view = false;
    return *this;
}

Piece Piece::view(const uint8_t* p, size_t n) {
    Piece out;
    out.m_p = p;
    out.m_n = n;
    out.m_view = true;
    return out;
}

void Piece::rebase(const uint8_t* from, size_t n, const uint8_t* to) {
    if (m_view && m_p >= from && m_p < from + n) {
        m_p = to + (m_p - from);
    }
}

Bytes small_int(int v) {
    asn1data::ASN1T_CMSVersion value = v;
    Bytes out;
    check_asn1(asn1rt::encodeToVector(asn1data::CMSVersion_it(), &value, &out));
    return out;
}

int read_small_int(const Tlv& t) {
    // The usual form, a primitive INTEGER of one to four octets without a redundant first octet,
    // is read here; any other goes to the type library for its value or its refusal.
    const uint8_t* c = t.content();
    if (t.tag() == 0x02 && t.length >= 1 && t.length <= 4 &&
        !(t.length > 1 &&
          ((c[0] == 0x00 && (c[1] & 0x80) == 0) || (c[0] == 0xFF && (c[1] & 0x80) != 0)))) {
        uint32_t v = (c[0] & 0x80) != 0 ? 0xFFFFFFFFu : 0;
        for (size_t i = 0; i < t.length; ++i) {
            v = (v << 8) | c[i];
        }
        return static_cast<int>(v);
    }
    ASN1CTXT ctxt;
    check_asn1(rtInitContext(&ctxt));
    asn1data::ASN1T_CMSVersion value = 0;
    check_asn1(asn1rt::decodeItemBytes(&ctxt, asn1data::CMSVersion_it(), t.p, t.total, &value));
    return value;
}

Bytes oid_tlv(const std::string& text) {
    asn1data::ASN1T_ContentType oid{};
    if (rtOidFromText(text.c_str(), &oid) != 0 || !rtOidIsValid(oid)) {
        fail(CRYPT_E_OID_FORMAT);
    }
    Bytes out;
    check_asn1(asn1rt::encodeToVector(asn1data::ContentType_it(), &oid, &out));
    return out;
}

namespace {

// OID texts already read on this thread, by the exact bytes they were read from.
class OidTexts {
public:
    const std::string* find(const uint8_t* p, size_t n) const {
        for (const auto& e : m_entries) {
            if (e.first.size() == n && std::memcmp(e.first.data(), p, n) == 0) {
                return &e.second;
            }
        }
        return nullptr;
    }
    void add(const uint8_t* p, size_t n, const std::string& text) {
        if (n > kMaxKey) {
            return;
        }
        if (m_entries.size() >= kMaxEntries) {
            m_entries.clear();
        }
        m_entries.emplace_back(Bytes(p, p + n), text);
    }

private:
    static constexpr size_t kMaxEntries = 64;
    static constexpr size_t kMaxKey = 64;
    std::vector<std::pair<Bytes, std::string>> m_entries;
};

OidTexts& alg_oid_texts() {
    thread_local OidTexts texts;
    return texts;
}

// OID texts of the process by the exact bytes of their elements, added once and never removed,
// so that readers take no lock: an entry is complete before the count that shows it is.
class OidTable {
public:
    const char* find(const uint8_t* p, size_t n) const {
        const size_t count = m_count.load(std::memory_order_acquire);
        for (size_t i = 0; i < count; ++i) {
            const Slot& e = m_slots[i];
            if (e.n == n && std::memcmp(e.der, p, n) == 0) {
                return e.text;
            }
        }
        return nullptr;
    }
    // The kept text, or null when the element is too long or the table full.
    const char* add(const uint8_t* p, size_t n, const char* text) {
        if (n > kMaxKey) {
            return nullptr;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (const char* known = find(p, n)) {
            return known;
        }
        const size_t count = m_count.load(std::memory_order_relaxed);
        if (count == kSlots) {
            return nullptr;
        }
        Slot& e = m_slots[count];
        std::memcpy(e.der, p, n);
        e.n = n;
        const size_t len = std::strlen(text);
        char* kept = new char[len + 1];  // never freed: a bounded number, read without a lock
        std::memcpy(kept, text, len + 1);
        e.text = kept;
        m_count.store(count + 1, std::memory_order_release);
        return kept;
    }

private:
    static constexpr size_t kSlots = 256;
    static constexpr size_t kMaxKey = 64;
    struct Slot {
        uint8_t der[kMaxKey];
        size_t n;
        const char* text;
    };
    Slot m_slots[kSlots] = {};
    std::atomic<size_t> m_count{0};
    std::mutex m_mutex;
};

OidTable& oid_table() {
    static auto* table = new OidTable();  // never destroyed: its texts are handed out for good
    return *table;
}

// The text of an OID element, read by the type library (which refuses a malformed one).
void read_oid_text(const Tlv& t, char* buf, size_t size) {
    ASN1CTXT ctxt;
    check_asn1(rtInitContext(&ctxt));
    asn1data::ASN1T_ContentType oid{};
    check_asn1(asn1rt::decodeItemBytes(&ctxt, asn1data::ContentType_it(), t.p, t.total, &oid));
    check_asn1(rtOidToText(&oid, buf, size));
}

}  // namespace

namespace {

// The interned text of an OID element or, where the table keeps none (full, or an element too
// long), the text read into buf: the element is read once either way.
const char* oid_text_in(const Tlv& t, char* buf, size_t size) {
    if (const char* known = oid_table().find(t.p, t.total)) {
        return known;
    }
    read_oid_text(t, buf, size);
    const char* kept = oid_table().add(t.p, t.total, buf);
    return kept != nullptr ? kept : buf;
}

}  // namespace

const char* interned_oid(const Tlv& t, std::string& own) {
    char buf[ASN_K_MAXSUBIDS * 11 + 1];
    const char* text = oid_text_in(t, buf, sizeof buf);
    if (text == buf) {
        own = buf;
        return nullptr;
    }
    return text;
}

std::string oid_text(const Tlv& t) {
    char buf[ASN_K_MAXSUBIDS * 11 + 1];
    return oid_text_in(t, buf, sizeof buf);
}

namespace {

std::string alg_oid_of(const uint8_t* p, size_t n) {
    if (const std::string* known = alg_oid_texts().find(p, n)) {
        return *known;
    }
    ASN1CTXT ctxt;
    check_asn1(rtInitContext(&ctxt));
    asn1data::ASN1T_AlgorithmIdentifier a{};
    check_asn1(asn1rt::decodeItemBytes(&ctxt, asn1data::AlgorithmIdentifier_it(), p, n, &a));
    char buf[ASN_K_MAXSUBIDS * 11 + 1];
    check_asn1(rtOidToText(&a.algorithm, buf, sizeof buf));
    alg_oid_texts().add(p, n, buf);
    return buf;
}

}  // namespace

std::string alg_oid(const Bytes& alg) {
    return alg_oid_of(alg.data(), alg.size());
}

std::string alg_oid(const Piece& alg) {
    return alg_oid_of(alg.data(), alg.size());
}

Bytes alg_tlv(const CRYPT_ALGORITHM_IDENTIFIER& alg) {
    if (alg.pszObjId == nullptr) {
        fail(E_INVALIDARG);
    }
    Bytes content = oid_tlv(alg.pszObjId);
    if (alg.Parameters.cbData > 0) {
        if (alg.Parameters.pbData == nullptr) {
            fail(E_INVALIDARG);
        }
        read_tlv(alg.Parameters.pbData, alg.Parameters.cbData, true);
        content.insert(content.end(), alg.Parameters.pbData,
                       alg.Parameters.pbData + alg.Parameters.cbData);
    }
    return tlv(kSequence, content);
}

Bytes octets_of(const Tlv& t) {
    if (t.tag() == kOctetString) {
        return Bytes(t.content(), t.content() + t.length);
    }
    if (t.tag() != kOctetStringConstructed) {
        fail(CRYPT_E_ASN1_BADTAG);
    }
    Bytes out;
    for (const Tlv& c : children(t)) {
        append(out, octets_of(c));
    }
    return out;
}

Bytes attr_cert_choice(const Bytes& attrCert) {
    // AttributeCertificate ::= SEQUENCE { acinfo SEQUENCE, signatureAlgorithm, signatureValue }
    Tlv t = read_tlv(attrCert.data(), attrCert.size(), true);
    std::vector<Tlv> parts = t.tag() == kSequence ? children(t) : std::vector<Tlv>();
    if (parts.size() != 3 || parts[0].tag() != kSequence || parts[2].tag() != 0x03) {
        fail(CRYPT_E_ASN1_BADTAG);
    }
    // Version 2 (RFC 5755) begins its acinfo with the INTEGER 1; version 1 has no such field.
    std::vector<Tlv> info = children(parts[0]);
    bool v2 = !info.empty() && info[0].tag() == 0x02 && read_small_int(info[0]) == 1;
    Bytes out = attrCert;
    out[0] = v2 ? 0xA2 : 0xA1;
    return out;
}

Bytes attr_cert_plain(const Bytes& choice) {
    Bytes out = choice;
    out[0] = kSequence;
    return out;
}

Attr& Attr::operator=(const Attr& other) {
    if (this == &other) {
        return *this;
    }
    m_oid = other.m_oid;
    m_oidText = other.m_oidText;
    m_n = other.m_n;
    m_setOff = other.m_setOff;
    m_setEnd = other.m_setEnd;
    m_values = other.m_values;
    m_own = other.m_own;
    m_p = m_own.empty() ? other.m_p : m_own.data();
    return *this;
}

bool Attr::is(const char* oid) const {
    return std::strcmp(this->oid(), oid) == 0;
}

ElementRef Attr::value(size_t i) const {
    if (i >= m_values) {
        fail(CRYPT_E_INVALID_INDEX);
    }
    ElementRef out;
    size_t k = 0;
    each_value([&](const ElementRef& v) {
        if (k++ == i) {
            out = v;
        }
    });
    return out;
}

void Attr::rebase(const uint8_t* from, size_t n, const uint8_t* to) {
    if (m_own.empty() && m_p >= from && m_p < from + n) {
        m_p = to + (m_p - from);
    }
}

Attr parse_attr(const uint8_t* p, size_t n, bool checked, bool view) {
    Tlv t = read_tlv(p, n, true);
    // Checked (unless it was as part of its SignerInfo); kept as received.
    if (!checked) {
        check_attribute(p, n);
    }
    // Read member by member rather than listed: a long-term signature brings dozens of attributes.
    Tlv parts[2];
    size_t count = 0;
    each_child(t, [&](const Tlv& c) {
        if (count < 2) {
            parts[count] = c;
        }
        ++count;
    });
    if (count != 2 || parts[1].tag() != kSet) {
        fail(CRYPT_E_ASN1_BADTAG);
    }
    Attr out;
    out.m_oid = interned_oid(parts[0], out.m_oidText);
    if (view) {
        out.m_p = p;
    } else {
        out.m_own.assign(p, p + n);
        out.m_p = out.m_own.data();
    }
    out.m_n = n;
    out.m_setOff = static_cast<size_t>(parts[1].content() - p);
    out.m_setEnd = out.m_setOff + parts[1].length;
    each_child(parts[1], [&](const Tlv&) { ++out.m_values; });
    return out;
}

Attr make_attr(const std::string& oid, std::vector<Bytes> values) {
    Bytes content = oid_tlv(oid);
    append(content, der_set(std::move(values), kSet));
    Bytes encoded = tlv(kSequence, content);
    return parse_attr(encoded.data(), encoded.size());
}

Signer::Signer(const Signer& other)
    : source(other.source),
      changed(other.changed),
      version(other.version),
      sid(other.sid),
      sidChecked(other.sidChecked),
      digestAlg(other.digestAlg),
      digestOid(other.digestOid),
      signedAttrs(other.signedAttrs),
      signedList(other.signedList),
      listIsElement(other.listIsElement),
      sigAlg(other.sigAlg),
      signature(other.signature),
      unsignedAttrs(other.unsignedAttrs) {
    for (Piece* piece : {&sid, &digestAlg, &signedAttrs, &sigAlg, &signature}) {
        piece->rebase(other.source.data(), other.source.size(), source.data());
    }
    for (Attr& a : signedList) {
        a.rebase(other.source.data(), other.source.size(), source.data());
    }
    for (Attr& a : unsignedAttrs) {
        a.rebase(other.source.data(), other.source.size(), source.data());
    }
}

namespace {

// Members of a SignerInfo: seven at most (the type library has refused more).
struct SignerParts {
    Tlv tlv[8];
    size_t count = 0;
};

// The attributes of a [0] or [1] element of a signer's received bytes, as views into them.
void parse_attrs(const Tlv& element, std::vector<Attr>& out) {
    size_t count = 0;
    each_child(element, [&](const Tlv&) { ++count; });
    out.reserve(count);
    each_child(element, [&](const Tlv& a) { out.push_back(parse_attr(a.p, a.total, true, true)); });
}

}  // namespace

Signer parse_signer(const uint8_t* p, size_t n, bool checked) {
    Tlv t = read_tlv(p, n, true);
    if (t.tag() != kSequence) {
        fail(CRYPT_E_ASN1_BADTAG);
    }
    // The whole structure is checked, attributes included; the pieces are then taken as received.
    if (!checked) {
        check_signer_info(p, n);
    }
    Signer s;
    s.source.assign(p, p + n);
    // Read from the signer's own copy, so that its attributes can point into it.
    t = read_tlv(s.source.data(), n, true);
    SignerParts parts;
    each_child(t, [&](const Tlv& c) {
        if (parts.count < 8) {
            parts.tlv[parts.count] = c;
        }
        ++parts.count;
    });
    size_t i = 0;
    auto next = [&]() -> const Tlv& {
        if (i >= parts.count) {
            fail(CRYPT_E_ASN1_EOD);
        }
        return parts.tlv[i++];
    };
    s.version = read_small_int(next());
    auto view = [](const Tlv& t) { return Piece::view(t.p, t.total); };
    s.sid = view(next());
    s.sidChecked = true;
    s.digestAlg = view(next());
    s.digestOid = alg_oid(s.digestAlg);
    const Tlv* cur = &next();
    if (cur->tag() == 0xA0) {
        s.signedAttrs = view(*cur);
        parse_attrs(*cur, s.signedList);
        s.listIsElement = true;
        cur = &next();
    }
    s.sigAlg = view(*cur);
    const Tlv& signature = next();
    if (signature.tag() == kOctetString) {
        s.signature = Piece::view(signature.content(), signature.length);
    } else {
        s.signature = octets_of(signature);
    }
    if (i < parts.count) {
        const Tlv& u = next();
        if (u.tag() != 0xA1) {
            fail(CRYPT_E_ASN1_BADTAG);
        }
        parse_attrs(u, s.unsignedAttrs);
    }
    if (i != parts.count) {
        fail(CRYPT_E_ASN1_CORRUPT);
    }
    return s;
}

Bytes encode_signer(const Signer& s) {
    if (s.as_received()) {
        return s.source;
    }
    Bytes content = small_int(s.version);
    append(content, s.sid);
    append(content, s.digestAlg);
    append(content, s.signedAttrs);
    append(content, s.sigAlg);
    append(content, tlv(kOctetString, s.signature.data(), s.signature.size()));
    if (!s.unsignedAttrs.empty()) {
        std::vector<ElementRef> attrs;
        attrs.reserve(s.unsignedAttrs.size());
        for (const Attr& a : s.unsignedAttrs) {
            attrs.push_back(a.encoded());
        }
        append(content, der_set(std::move(attrs), 0xA1));
    }
    return tlv(kSequence, content);
}

bool list_matches_element(const Signer& s) {
    if (s.signedAttrs.empty()) {
        return false;
    }
    const Tlv element = read_tlv(s.signedAttrs.data(), s.signedAttrs.size(), true);
    size_t i = 0;
    bool same = true;
    each_child(element, [&](const Tlv& member) {
        if (i < s.signedList.size()) {
            const ElementRef e = s.signedList[i].encoded();
            same = same && e.n == member.total && std::memcmp(e.p, member.p, e.n) == 0;
        }
        ++i;
    });
    return same && i == s.signedList.size();
}

Bytes unsigned_set(const Signer& s) {
    Bytes content;
    for (const Attr& a : s.unsignedAttrs) {
        const ElementRef e = a.encoded();
        content.insert(content.end(), e.p, e.p + e.n);
    }
    return tlv(kSet, content);
}

}  // namespace trv::capi::msg
