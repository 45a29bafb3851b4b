// Push decoder of ContentInfo { signedData } in BER: takes the bytes in any pieces, hands the
// content out as it arrives and buffers only one element at a time (a certificate set, the signer
// infos), whose size is bounded when streaming, whatever length the input claims.
#include <algorithm>

#include "asn1rt/asn1rt.h"
#include "capi/msg/msg_impl.h"

namespace trv::capi::msg {

namespace {

// Largest element other than the content that a streamed message may hold in memory at once.
constexpr uint64_t kStreamElementLimit = 16u << 20;
// Bytes taken from the caller into the buffer at a time.
constexpr size_t kSlice = 64u << 10;
// Nesting of constructed OCTET STRINGs inside the content.
constexpr size_t kMaxContentDepth = 8;

}  // namespace

class Parser {
public:
    explicit Parser(Message& m) : m_msg(m) {}

    void feed(const uint8_t* p, size_t n) {
        if (m_failed) {
            fail(CRYPT_E_MSG_ERROR);
        }
        try {
            for (;;) {
                run();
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
                size_t k = std::min(n, kSlice);
                m_buf.insert(m_buf.end(), p, p + k);
                p += k;
                n -= k;
            }
            compact();
        } catch (...) {
            m_failed = true;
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

    size_t avail() const { return m_buf.size() - m_off; }
    const uint8_t* cur() const { return m_buf.data() + m_off; }
    void consume(size_t n) {
        m_off += n;
        m_pos += n;
    }
    void compact() {
        if (m_off > 0) {
            m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<ptrdiff_t>(m_off));
            m_off = 0;
        }
    }
    uint64_t limit() const { return m_msg.streaming ? kStreamElementLimit : UINT64_MAX; }

    void check_fits(uint64_t total) const {
        if (!m_frames.empty() && !m_frames.back().indefinite &&
            m_pos + total > m_frames.back().end) {
            fail(CRYPT_E_ASN1_CORRUPT);
        }
    }

    // The header at the read point; false when more bytes are needed.
    bool header(Header& h) {
        if (avail() < 2) {
            return false;
        }
        const uint8_t* q = cur();
        h.tag = q[0];
        if (h.tag == 0 || (h.tag & 0x1F) == 0x1F) {
            fail(CRYPT_E_ASN1_BADTAG);
        }
        uint8_t l = q[1];
        h.indefinite = false;
        if (l < 0x80) {
            h.headerLen = 2;
            h.length = l;
        } else if (l == 0x80) {
            if ((h.tag & 0x20) == 0) {
                fail(CRYPT_E_ASN1_CORRUPT);
            }
            h.headerLen = 2;
            h.length = 0;
            h.indefinite = true;
        } else {
            size_t k = l & 0x7F;
            if (k > 6) {
                fail(CRYPT_E_ASN1_LARGE);
            }
            if (avail() < 2 + k) {
                return false;
            }
            uint64_t v = 0;
            for (size_t i = 0; i < k; ++i) {
                v = (v << 8) | q[2 + i];
            }
            h.headerLen = 2 + k;
            h.length = static_cast<size_t>(v);
        }
        check_fits(h.headerLen + (h.indefinite ? 2 : h.length));
        return true;
    }

    void expect(const Header& h, uint8_t tag) const {
        if (h.tag != tag) {
            fail(CRYPT_E_ASN1_BADTAG);
        }
    }

    // A whole element at the read point; false when more bytes are needed.
    bool element(Bytes& out, uint8_t tag) {
        Header h;
        if (!header(h)) {
            return false;
        }
        expect(h, tag);
        size_t total = 0;
        if (!h.indefinite) {
            uint64_t need = h.headerLen + static_cast<uint64_t>(h.length);
            if (need > limit()) {
                fail(CRYPT_E_BAD_MSG);
            }
            if (avail() < need) {
                return false;
            }
            total = static_cast<size_t>(need);
        } else {
            ASN1TagInfo info{};
            int st = rtReadTLV(cur(), avail(), &info);
            if (st == ASN_E_ENDOFBUF) {
                if (avail() > limit()) {
                    fail(CRYPT_E_BAD_MSG);
                }
                return false;
            }
            check_asn1(st);
            total = info.totalLength;
            check_fits(total);
        }
        out.assign(cur(), cur() + total);
        consume(total);
        return true;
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
        Bytes e;
        for (;;) {
            switch (m_step) {
                case Step::Outer:
                    if (!open_expected(0x30)) {
                        return;
                    }
                    m_step = Step::ContentType;
                    break;
                case Step::ContentType: {
                    if (!element(e, 0x06)) {
                        return;
                    }
                    if (oid_text(read_tlv(e.data(), e.size(), true)) != szOID_RSA_signedData) {
                        fail(CRYPT_E_INVALID_MSG_TYPE);
                    }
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
                    if (!element(e, 0x02)) {
                        return;
                    }
                    m_msg.version = read_small_int(read_tlv(e.data(), e.size(), true));
                    m_step = Step::DigestAlgs;
                    break;
                case Step::DigestAlgs:
                    if (!element(e, 0x31)) {
                        return;
                    }
                    for (const Tlv& a : children(read_tlv(e.data(), e.size(), true))) {
                        m_msg.add_digest_alg(a.bytes(), true);
                    }
                    m_step = Step::Encap;
                    break;
                case Step::Encap:
                    if (!open_expected(0x30)) {
                        return;
                    }
                    m_step = Step::EContentType;
                    break;
                case Step::EContentType:
                    if (!element(e, 0x06)) {
                        return;
                    }
                    m_msg.innerOid = oid_text(read_tlv(e.data(), e.size(), true));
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
                        if (!element(e, h.tag)) {
                            return;
                        }
                        m_msg.rawContent = true;
                        m_contentTaken = true;
                        m_remaining = e.size();
                        content(e.data(), e.size());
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
                        if (!element(e, 0xA0)) {
                            return;
                        }
                        m_certsSeen = true;
                        for (const Tlv& c : children(read_tlv(e.data(), e.size(), true))) {
                            bool attrCert = c.tag() == 0xA1 || c.tag() == 0xA2;
                            (attrCert ? m_msg.attrCerts : m_msg.certs).push_back(c.bytes());
                        }
                    } else if (h.tag == 0xA1 && !m_crlsSeen) {
                        if (!element(e, 0xA1)) {
                            return;
                        }
                        m_crlsSeen = true;
                        for (const Tlv& c : children(read_tlv(e.data(), e.size(), true))) {
                            m_msg.crls.push_back(c.bytes());
                        }
                    } else {
                        if (!element(e, 0x31)) {
                            return;
                        }
                        for (const Tlv& s : children(read_tlv(e.data(), e.size(), true))) {
                            m_msg.signers.push_back(parse_signer(s.p, s.total));
                        }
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
                case Step::Done:
                    if (avail() > 0) {
                        fail(CRYPT_E_ASN1_CORRUPT);  // bytes after the message
                    }
                    return;
            }
        }
    }

    Message& m_msg;
    Bytes m_buf;
    size_t m_off = 0;
    uint64_t m_pos = 0;
    std::vector<Frame> m_frames;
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
