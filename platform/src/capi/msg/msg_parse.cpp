// Push decoder of ContentInfo { signedData } in BER: takes the bytes in any pieces, hands the
// content out as it arrives and buffers only one element at a time (a certificate set, the signer
// infos). The walk over a buffered element resumes where the last update left it, so every octet
// is read a bounded number of times whatever the pieces. What a message may hold is capped: an
// element of a streamed message, the whole of a message held in memory, and the number of its
// parts that each take an allocation.
#include <algorithm>
#include <cstring>
#include <set>

#include "asn1rt/asn1rt.h"
#include "capi/msg/msg_impl.h"
#include "support/support.h"
#include "support/work.h"

namespace trv::capi::msg {

namespace {

// Largest element other than the content that a streamed message may hold in memory at once.
constexpr uint64_t kStreamElementLimit = 16u << 20;
// Largest message decoded without streaming, unless \config\msg\MaxMessageBytes says otherwise.
constexpr uint64_t kDefaultMaxMessage = 256u << 20;
// Parts of one message that each take an allocation of their own: digest algorithms,
// certificates, CRLs, signers, their attributes and attribute values.
constexpr uint64_t kMaxParts = 1u << 16;
// Bytes taken from the caller into the buffer at a time.
constexpr size_t kSlice = 64u << 10;
// Nesting of constructed OCTET STRINGs inside the content.
constexpr size_t kMaxContentDepth = 8;
// Nesting of indefinite lengths inside an element, as the ASN.1 runtime bounds it.
constexpr size_t kMaxNesting = 30;

// Digest algorithms looked through for repeats one by one rather than found in a set.
constexpr size_t kShortList = 16;
// Members a set's list of ranges has room for at first.
constexpr size_t kFirstRanges = 8;
// Open elements around the read point: the five of the message's frame and the content's.
constexpr size_t kMaxFrames = 5 + kMaxContentDepth;

uint64_t configured_max_message() {
    // Read on the way to a successful update: a missing value leaves no last error behind.
    DWORD saved = CSP_GetLastError();
    long value = 0;
    int status = support_registry_get_long("\\config\\msg\\MaxMessageBytes", &value);
    CSP_SetLastError(saved);
    return status == 0 && value > 0 ? static_cast<uint64_t>(value) : kDefaultMaxMessage;
}

// Calls f on each TLV inside the content of t; stops quietly at the first malformed one (the
// type library gives the verdict on those).
template <class F>
void each_inside(const Tlv& t, F f) {
    if ((t.tag() & 0x20) == 0) {
        return;
    }
    size_t pos = 0;
    while (pos < t.length) {
        ASN1TagInfo info{};
        if (rtReadTLV(t.content() + pos, t.length - pos, &info) != ASN_OK) {
            return;
        }
        Tlv c;
        c.p = t.content() + pos;
        c.header = info.headerLength;
        c.length = info.contentLength;
        c.total = info.totalLength;
        f(c);
        pos += c.total;
    }
}

}  // namespace

class Parser {
public:
    explicit Parser(Message& m) : m_msg(m), m_maxMessage(configured_max_message()) {
        m_frames.reserve(kMaxFrames);
    }

    void feed(const uint8_t* p, size_t n) {
        if (m_failed) {
            fail(CRYPT_E_MSG_ERROR);
        }
        try {
            for (;;) {
                run();
                if (m_step != Step::Done) {
                    // Everything still buffered belongs to the message.
                    check_size(m_pos + avail());
                }
                if (n == 0) {
                    break;
                }
                if (m_step == Step::ContentBytes && avail() == 0) {
                    // Content octets go from the caller's bytes straight out.
                    size_t k = static_cast<size_t>(std::min<uint64_t>(n, m_remaining));
                    content(p, k);
                    m_pos += k;
                    p += k;
                    n -= k;
                    continue;
                }
                compact();
                if (avail() == 0) {
                    // Nothing is buffered: the caller's bytes are read where they are, and only
                    // what is left of them (the start of an element) is kept for the next update.
                    read_in_place(p, n);
                    p += n;
                    n = 0;
                    continue;
                }
                size_t k = std::min(n, kSlice);
                m_buf.insert(m_buf.end(), p, p + k);
                p += k;
                n -= k;
            }
            compact();
        } catch (...) {
            m_failed = true;
            m_view = nullptr;
            release();
            throw;
        }
    }

    bool done() const { return m_step == Step::Done; }

private:
    enum class Step {
        Outer,
        ContentType,
        Explicit,
        SignedData,
        Version,
        DigestAlgs,
        Encap,
        EContentType,
        EContentStart,
        ContentHeader,
        ContentBytes,
        EncapEnd,
        Certs,
        CloseSignedData,
        CloseExplicit,
        CloseOuter,
        Done
    };
    struct Frame {
        bool indefinite;
        uint64_t end;
    };
    struct Header {
        uint8_t tag = 0;
        size_t length = 0;
        size_t headerLen = 0;
        bool indefinite = false;
    };
    // The walk over the element at the read point, kept between updates. Offsets count from the
    // element's first octet.
    struct Walk {
        bool active = false;
        bool indefinite = false;
        bool members = false;  // record the ranges of the element's members
        size_t pos = 0;        // next octet to read
        size_t end = 0;        // definite length: the element's end
        size_t depth = 0;      // open indefinite lengths, the element's own included
        size_t memberStart = 0;
        std::vector<std::pair<size_t, size_t>> ranges;
    };

    // The bytes read: the buffer, or the caller's bytes while read in place.
    size_t avail() const { return (m_view != nullptr ? m_viewSize : m_buf.size()) - m_off; }
    const uint8_t* cur() const { return (m_view != nullptr ? m_view : m_buf.data()) + m_off; }

    void read_in_place(const uint8_t* p, size_t n) {
        prefetch(p, n);
        m_view = p;
        m_viewSize = n;
        m_off = 0;
        run();
        if (m_step != Step::Done) {
            check_size(m_pos + avail());
        }
        const uint8_t* rest = cur();
        const size_t left = avail();
        m_view = nullptr;
        m_off = 0;
        m_buf.assign(rest, rest + left);
    }
    void consume(size_t n) {
        m_off += n;
        m_pos += n;
    }
    void compact() {
        if (m_off > 0) {
            m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<ptrdiff_t>(m_off));
            m_off = 0;
        }
        // A large element has gone: its room goes too.
        if (m_buf.capacity() > 4 * kSlice && m_buf.size() < m_buf.capacity() / 4) {
            m_buf.shrink_to_fit();
        }
    }
    void release() {
        // Nothing of a refused message is kept: no part of it is handed out.
        Bytes().swap(m_buf);
        m_off = 0;
        m_walk = Walk();
        m_msg.certs = ElementList();
        m_msg.attrCerts = ElementList();
        m_msg.crls = ElementList();
        std::vector<Signer>().swap(m_msg.signers);
        Bytes().swap(m_msg.content);
    }

    // A message held whole may not reach past the cap.
    void check_size(uint64_t end) const {
        if (!m_msg.streaming && end > m_maxMessage) {
            fail(CRYPT_E_ASN1_LARGE);
        }
    }
    // An element of total octets at the read point.
    void check_element(uint64_t total) const {
        if (m_msg.streaming && total > kStreamElementLimit) {
            fail(CRYPT_E_BAD_MSG);
        }
        check_size(m_pos + total);
    }
    void count_part() {
        if (++m_parts > kMaxParts) {
            fail(CRYPT_E_ASN1_LARGE);
        }
    }
    void count_parts(uint64_t n) {
        m_parts += n;
        if (m_parts > kMaxParts) {
            fail(CRYPT_E_ASN1_LARGE);
        }
    }

    void check_fits(uint64_t total) const {
        if (!m_frames.empty() && !m_frames.back().indefinite &&
            m_pos + total > m_frames.back().end) {
            fail(CRYPT_E_ASN1_CORRUPT);
        }
    }

    // The header at the read point, read by the runtime's rules for a one-octet tag; false when
    // more bytes are needed. A length of more than four octets is refused as too large.
    bool header(Header& h) {
        if (avail() < 2) {
            return false;
        }
        const uint8_t* q = cur();
        h.tag = q[0];
        if (h.tag == 0 || (h.tag & 0x1F) == 0x1F) {
            fail(CRYPT_E_ASN1_BADTAG);
        }
        ASN1TagInfo info{};
        const int st = rtPeekHeader(q, avail(), &info);
        if (st == ASN_E_ENDOFBUF) {
            return false;
        }
        if (st == ASN_E_INVLEN) {
            fail(q[1] == 0x80 ? CRYPT_E_ASN1_CORRUPT : CRYPT_E_ASN1_LARGE);
        }
        if (st != ASN_OK) {
            fail(CRYPT_E_ASN1_BADTAG);
        }
        h.indefinite = info.indefinite;
        h.headerLen = info.headerLength;
        h.length = info.contentLength;
        check_fits(h.headerLen + (h.indefinite ? 2 : h.length));
        if (!h.indefinite) {
            check_size(m_pos + h.headerLen + h.length);
        }
        return true;
    }

    void expect(const Header& h, uint8_t tag) const {
        if (h.tag != tag) {
            fail(CRYPT_E_ASN1_BADTAG);
        }
    }

    // The header of a value inside an element, under the ASN.1 runtime's rules for TLVs: 1 when
    // read, 0 when more bytes are needed.
    int inner_header(const uint8_t* q, size_t n, Header& h) {
        ASN1TagInfo info{};
        const int st = rtPeekHeader(q, n, &info);
        if (st == ASN_E_ENDOFBUF) {
            trv::work::Count(trv::work::Event::kDecodeWalkedOctets,
                             n);  // a cut header: no more than its own few octets were looked at
            return 0;
        }
        if (st != ASN_OK) {
            fail_asn1(st);
        }
        trv::work::Count(trv::work::Event::kDecodeWalkedOctets, info.headerLength);
        h.indefinite = info.indefinite;
        h.length = info.contentLength;
        h.headerLen = info.headerLength;
        return 1;
    }

    // Walks on over the element at the read point as far as the buffer goes; true once the whole
    // element is there (its size in m_walk.pos).
    bool walk() {
        Walk& w = m_walk;
        const size_t base = w.indefinite ? 1 : 0;
        for (;;) {
            if (!w.indefinite && w.pos > w.end) {
                fail(CRYPT_E_ASN1_CORRUPT);  // a member runs past the element
            }
            if (!w.indefinite && w.depth == 0) {
                if (w.pos == w.end) {
                    return avail() >= w.end;  // the last member's octets are there too
                }
                if (!w.members) {
                    // Nothing inside is needed: the element is there once its octets are.
                    if (avail() < w.end) {
                        return false;
                    }
                    w.pos = w.end;
                    return true;
                }
                if (w.end - w.pos < 2) {
                    fail(CRYPT_E_ASN1_CORRUPT);
                }
            }
            if (avail() < w.pos + 2) {
                return false;
            }
            const uint8_t* q = cur() + w.pos;
            if (w.depth > 0 && q[0] == 0 && q[1] == 0) {
                trv::work::Count(trv::work::Event::kDecodeWalkedOctets, 2);
                w.pos += 2;
                if (--w.depth == 0 && w.indefinite) {
                    return true;  // the element's own end-of-contents
                }
                if (w.depth == base && w.members) {
                    w.ranges.emplace_back(w.memberStart, w.pos - w.memberStart);
                }
                continue;
            }
            Header h;
            if (inner_header(q, avail() - w.pos, h) == 0) {
                return false;
            }
            size_t at = w.pos;
            w.pos += h.headerLen;
            if (h.indefinite) {
                if (w.depth + 1 > kMaxNesting) {
                    fail_asn1(ASN_E_TOODEEP);
                }
                if (w.depth == base && w.members) {
                    w.memberStart = at;
                    count_part();
                }
                ++w.depth;
            } else {
                w.pos += h.length;
                if (w.depth == base && w.members) {
                    count_part();
                    w.ranges.emplace_back(at, w.pos - at);
                }
            }
            if (!w.indefinite && w.pos > w.end) {
                fail(CRYPT_E_ASN1_CORRUPT);  // a member runs past the element
            }
            check_element(w.pos);
            check_fits(w.pos);
        }
    }

    // A whole element at the read point; false when more bytes are needed. With members, the
    // ranges of the values it holds go to m_walk.ranges. Its size is then m_walk.pos.
    bool element(uint8_t tag, bool members) {
        if (!m_walk.active) {
            Header h;
            if (!header(h)) {
                return false;
            }
            expect(h, tag);
            // The list of member ranges keeps its room from the last element; a list handed
            // on with its element starts with room for the members a message's sets mostly hold.
            std::vector<std::pair<size_t, size_t>> ranges = std::move(m_walk.ranges);
            ranges.clear();
            if (members && ranges.capacity() < kFirstRanges) {
                ranges.reserve(kFirstRanges);
            }
            m_walk = Walk();
            m_walk.ranges = std::move(ranges);
            m_walk.active = true;
            m_walk.indefinite = h.indefinite;
            m_walk.members = members;
            m_walk.pos = h.headerLen;
            m_walk.depth = h.indefinite ? 1 : 0;
            if (!h.indefinite) {
                m_walk.end = h.headerLen + h.length;
                check_element(m_walk.end);
            }
        }
        if (!walk()) {
            return false;
        }
        m_walk.active = false;
        check_fits(m_walk.pos);
        return true;
    }

    // The complete element of total octets at the read point, taken out of the buffer. A large
    // one leaves in the buffer it was gathered in rather than as a copy.
    Bytes take(size_t total) {
        Bytes out;
        if (total >= kSlice && m_view == nullptr) {
            Bytes rest(cur() + total, cur() + avail());
            out.swap(m_buf);
            out.resize(m_off + total);
            out.erase(out.begin(), out.begin() + static_cast<ptrdiff_t>(m_off));
            m_buf.swap(rest);
            m_off = 0;
        } else {
            out.assign(cur(), cur() + total);
            m_off += total;
        }
        m_pos += total;
        return out;
    }

    // The members of the certificates or CRLs field just walked, kept as ranges of its bytes;
    // attribute certificates go to their own list.
    void take_set(ElementList& list, ElementList* attrCerts) {
        std::vector<std::pair<size_t, size_t>> keep = std::move(m_walk.ranges);
        m_walk.ranges.clear();
        if (attrCerts != nullptr) {
            auto attr = [&](const std::pair<size_t, size_t>& r) {
                uint8_t tag = cur()[r.first];
                if (tag != 0xA1 && tag != 0xA2) {
                    return false;
                }
                attrCerts->push_back(cur() + r.first, r.second);
                return true;
            };
            keep.erase(std::remove_if(keep.begin(), keep.end(), attr), keep.end());
        }
        list.adopt(take(m_walk.pos), std::move(keep));
    }

    // Asks for the lines of n octets at p (the first few hundred kilobytes) at once: the walks
    // over the certificates and signers that follow read every one of them (tens of kilobytes in
    // a long-term signer), and one after another each would wait for its line.
    static void prefetch(const uint8_t* p, size_t n) {
        constexpr size_t kLine = 64;
        constexpr size_t kMost = 256u << 10;
        const uint8_t* end = p + std::min(n, kMost);
        for (; p < end; p += kLine) {
            __builtin_prefetch(p, 0, 2);
        }
    }

    // Counts the attributes of a signer and their values before anything of it is decoded.
    void count_signer_parts(const uint8_t* p, size_t n) {
        Tlv si = read_tlv(p, n, true);
        each_inside(si, [&](const Tlv& field) {
            if (field.tag() != 0xA0 && field.tag() != 0xA1) {
                return;
            }
            each_inside(field, [&](const Tlv& attr) {
                count_part();
                int k = 0;
                each_inside(attr, [&](const Tlv& part) {
                    if (k++ == 1) {
                        each_inside(part, [&](const Tlv&) { count_part(); });
                    }
                });
            });
        });
    }

    void open(const Header& h) {
        consume(h.headerLen);
        m_frames.push_back({h.indefinite, m_pos + h.length});
    }

    bool open_expected(uint8_t tag) {
        Header h;
        if (!header(h)) {
            return false;
        }
        expect(h, tag);
        open(h);
        return true;
    }

    // 1 at the end of the open frame, 0 when an element follows, -1 when more bytes are needed.
    int at_end() const {
        const Frame& f = m_frames.back();
        if (!f.indefinite) {
            return m_pos >= f.end ? 1 : 0;
        }
        if (avail() < 2) {
            return -1;
        }
        return cur()[0] == 0 && cur()[1] == 0 ? 1 : 0;
    }

    void close() {
        Frame f = m_frames.back();
        if (f.indefinite) {
            consume(2);
        } else if (m_pos != f.end) {
            fail(CRYPT_E_ASN1_CORRUPT);
        }
        m_frames.pop_back();
        check_fits(0);
    }

    // Closes the open frame when it ends here; false when more bytes are needed.
    bool close_expected() {
        int e = at_end();
        if (e < 0) {
            return false;
        }
        if (e == 0) {
            fail(CRYPT_E_ASN1_CORRUPT);
        }
        close();
        return true;
    }

    void content(const uint8_t* p, size_t n) {
        m_remaining -= n;
        m_msg.hash_content(p, n);
        m_msg.output(p, n, false);
        if (m_remaining == 0) {
            m_step = Step::ContentHeader;
        }
    }

    void content_end() {
        if (!m_msg.detached) {
            m_msg.contentDone = true;
            m_msg.output(nullptr, 0, true);
        }
    }

    void run() {
        for (;;) {
            switch (m_step) {
                case Step::Outer:
                    if (!open_expected(0x30)) {
                        return;
                    }
                    m_step = Step::ContentType;
                    break;
                case Step::ContentType: {
                    if (!element(0x06, false)) {
                        return;
                    }
                    const Tlv type = read_tlv(cur(), m_walk.pos, true);
                    std::string own;
                    const char* known = interned_oid(type, own);
                    if (std::strcmp(known != nullptr ? known : own.c_str(), szOID_RSA_signedData) !=
                        0) {
                        fail(CRYPT_E_INVALID_MSG_TYPE);
                    }
                    consume(m_walk.pos);
                    m_msg.typeKnown = true;
                    m_step = Step::Explicit;
                    break;
                }
                case Step::Explicit:
                    if (!open_expected(0xA0)) {
                        return;
                    }
                    m_step = Step::SignedData;
                    break;
                case Step::SignedData:
                    if (!open_expected(0x30)) {
                        return;
                    }
                    m_step = Step::Version;
                    break;
                case Step::Version:
                    if (!element(0x02, false)) {
                        return;
                    }
                    m_msg.version = read_small_int(read_tlv(cur(), m_walk.pos, true));
                    consume(m_walk.pos);
                    m_step = Step::DigestAlgs;
                    break;
                case Step::DigestAlgs: {
                    if (!element(0x31, true)) {
                        return;
                    }
                    // Each algorithm once: a short list is looked through, a long one found in a
                    // set.
                    const auto& ranges = m_walk.ranges;
                    std::set<Bytes> seen;
                    auto first_time = [&](size_t k) {
                        const uint8_t* p = cur() + ranges[k].first;
                        const size_t n = ranges[k].second;
                        if (ranges.size() > kShortList) {
                            return seen.insert(Bytes(p, p + n)).second;
                        }
                        for (size_t j = 0; j < k; ++j) {
                            if (ranges[j].second == n &&
                                std::memcmp(cur() + ranges[j].first, p, n) == 0) {
                                return false;
                            }
                        }
                        return true;
                    };
                    for (size_t k = 0; k < ranges.size(); ++k) {
                        const auto& r = ranges[k];
                        if (!first_time(k)) {
                            continue;
                        }
                        Bytes alg(cur() + r.first, cur() + r.first + r.second);
                        std::string oid = alg_oid(alg);
                        m_msg.digestAlgs.push_back(std::move(alg));
                        m_msg.start_digest(oid);
                    }
                    consume(m_walk.pos);
                    m_step = Step::Encap;
                    break;
                }
                case Step::Encap:
                    if (!open_expected(0x30)) {
                        return;
                    }
                    m_step = Step::EContentType;
                    break;
                case Step::EContentType:
                    if (!element(0x06, false)) {
                        return;
                    }
                    m_msg.innerOid = oid_text(read_tlv(cur(), m_walk.pos, true));
                    consume(m_walk.pos);
                    m_step = Step::EContentStart;
                    break;
                case Step::EContentStart: {
                    int end = at_end();
                    if (end < 0) {
                        return;
                    }
                    if (end == 1) {
                        m_step = Step::EncapEnd;
                        content_end();
                        break;
                    }
                    if (!open_expected(0xA0)) {
                        return;
                    }
                    m_msg.hasContent = true;
                    m_step = Step::ContentHeader;
                    break;
                }
                case Step::ContentHeader: {
                    int end = at_end();
                    if (end < 0) {
                        return;
                    }
                    if (end == 1) {
                        close();
                        if (m_contentDepth == 0) {
                            m_step = Step::EncapEnd;
                            content_end();
                        } else {
                            --m_contentDepth;
                        }
                        break;
                    }
                    if (m_contentDepth == 0 && m_contentTaken) {
                        fail(CRYPT_E_ASN1_CORRUPT);  // [0] EXPLICIT holds one value
                    }
                    Header h;
                    if (!header(h)) {
                        return;
                    }
                    if (h.tag == 0x04) {
                        consume(h.headerLen);
                        m_remaining = h.length;
                        m_step = Step::ContentBytes;
                        m_contentTaken = true;
                    } else if (h.tag == 0x24) {
                        if (m_contentDepth >= kMaxContentDepth) {
                            fail(CRYPT_E_ASN1_LARGE);
                        }
                        open(h);
                        ++m_contentDepth;
                        m_contentTaken = true;
                    } else if (m_contentDepth == 0) {
                        // PKCS #7 content of another type: the value itself, not wrapped.
                        if (!element(h.tag, false)) {
                            return;
                        }
                        const uint8_t* p = cur();
                        size_t n = m_walk.pos;
                        consume(n);
                        m_msg.rawContent = true;
                        m_contentTaken = true;
                        m_remaining = n;
                        content(p, n);
                    } else {
                        fail(CRYPT_E_ASN1_BADTAG);
                    }
                    break;
                }
                case Step::ContentBytes: {
                    if (m_remaining == 0) {
                        m_step = Step::ContentHeader;
                        break;
                    }
                    size_t k = static_cast<size_t>(std::min<uint64_t>(avail(), m_remaining));
                    if (k == 0) {
                        return;
                    }
                    const uint8_t* p = cur();
                    m_off += k;  // m_pos moves with the content delivered
                    m_pos += k;
                    content(p, k);
                    break;
                }
                case Step::EncapEnd:
                    if (!close_expected()) {
                        return;
                    }
                    m_step = Step::Certs;
                    break;
                case Step::Certs: {
                    Header h;
                    if (!header(h)) {
                        return;
                    }
                    if (h.tag == 0xA0 && !m_certsSeen && !m_crlsSeen) {
                        if (!element(0xA0, true)) {
                            return;
                        }
                        m_certsSeen = true;
                        take_set(m_msg.certs, &m_msg.attrCerts);
                    } else if (h.tag == 0xA1 && !m_crlsSeen) {
                        if (!element(0xA1, true)) {
                            return;
                        }
                        m_crlsSeen = true;
                        take_set(m_msg.crls, nullptr);
                    } else {
                        if (!element(0x31, true)) {
                            return;
                        }
                        if (m_view == nullptr) {
                            prefetch(cur(), m_walk.pos);  // bytes read in place were asked for
                        }
                        // Signers in the DER forms are counted by the walk that checks them; any
                        // other signer sends every one to the count that runs before any check.
                        uint64_t parts = 0;
                        bool checked = true;
                        for (const auto& r : m_walk.ranges) {
                            size_t k = 0;
                            if (!der_signer_info(cur() + r.first, r.second, &k)) {
                                checked = false;
                                break;
                            }
                            parts += k;
                        }
                        if (checked) {
                            count_parts(parts);
                        } else {
                            for (const auto& r : m_walk.ranges) {
                                count_signer_parts(cur() + r.first, r.second);
                            }
                        }
                        for (const auto& r : m_walk.ranges) {
                            m_msg.signers.push_back(
                                parse_signer(cur() + r.first, r.second, checked));
                        }
                        consume(m_walk.pos);
                        m_step = Step::CloseSignedData;
                    }
                    break;
                }
                case Step::CloseSignedData:
                case Step::CloseExplicit:
                case Step::CloseOuter:
                    if (!close_expected()) {
                        return;
                    }
                    m_step = static_cast<Step>(static_cast<int>(m_step) + 1);
                    break;
                case Step::Done: {
                    // Zero octets may follow a whole message (the padding of a container it was
                    // cut out of); they are not part of it. Anything else is refused.
                    const uint8_t* q = cur();
                    const uint8_t* other =
                        std::find_if(q, q + avail(), [](uint8_t b) { return b != 0; });
                    m_off += static_cast<size_t>(other - q);
                    if (avail() > 0) {
                        fail(CRYPT_E_ASN1_CORRUPT);  // bytes after the message
                    }
                    return;
                }
            }
        }
    }

    Message& m_msg;
    const uint64_t m_maxMessage;
    Bytes m_buf;
    const uint8_t* m_view = nullptr;  // the caller's bytes, while read in place
    size_t m_viewSize = 0;
    size_t m_off = 0;
    uint64_t m_pos = 0;  // octets of the message consumed
    std::vector<Frame> m_frames;
    Walk m_walk;
    uint64_t m_parts = 0;
    Step m_step = Step::Outer;
    uint64_t m_remaining = 0;
    size_t m_contentDepth = 0;
    bool m_contentTaken = false;
    bool m_certsSeen = false;
    bool m_crlsSeen = false;
    bool m_failed = false;
};

void decode_update(Message& m, const uint8_t* p, size_t n, bool final) {
    if (m.messageDone) {
        // A detached signature is complete: what follows is the content it signs.
        if (!m.detached || m.contentDone) {
            fail(CRYPT_E_MSG_ERROR);
        }
        m.hash_content(p, n);
        if (final) {
            m.contentDone = true;
        }
        return;
    }
    if (!m.parser) {
        m.parser = std::make_unique<Parser>(m);
    }
    m.parser->feed(p, n);
    m.parsed = m.parser->done();
    if (final) {
        if (!m.parser->done()) {
            fail(CRYPT_E_ASN1_EOD);
        }
        m.messageDone = true;
    }
}

// Defined where the parser is complete.
Message::Message() = default;

Message::~Message() {
    if (flags & CMSG_CRYPT_RELEASE_CONTEXT_FLAG) {
        for (const SignerPlan& p : plans) {
            CryptReleaseContext(p.prov, 0);
        }
    }
}

}  // namespace trv::capi::msg
