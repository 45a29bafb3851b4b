// Messages shaped to make a host pay more than they are worth: indefinite-length certificate and
// CRL sets of tiny members, nested members, many tiny signers, an attribute of many values, many
// digest algorithms, a whole message over the size cap. Fed whole, in 1 KiB pieces and in 1-byte
// pieces, streamed or not, each decodes or fails with CRYPT_E_ASN1_LARGE and hands nothing out;
// the decoder's walk reads every octet a bounded number of times (its own count), and the heap it
// takes stays within a small multiple of the message plus the caps (counted by this program's
// operator new).

#include "capi/msg/msg_impl.h"
#include "counting_heap.h"
#include "msg_util.h"
#include "support/support.h"
#include "support/work.h"

using namespace msg_test;

namespace {

const Bytes kSignedDataOid{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
const Bytes kDataOid{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
const Bytes kNoSigners{0x31, 0x00};
const Bytes kTinyMember{0x05, 0x00};
const Bytes kNestedMember{0x30, 0x80, 0x30, 0x80, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00};
// The fewest octets a SignerInfo takes: version 1, issuer and serial with an empty name, digest
// and signature algorithms without parameters, an empty signature.
const Bytes kTinySigner{0x30, 0x1C, 0x02, 0x01, 0x01, 0x30, 0x05, 0x30, 0x00, 0x02,
                        0x01, 0x01, 0x30, 0x06, 0x06, 0x04, 0x2A, 0x03, 0x04, 0x05,
                        0x30, 0x06, 0x06, 0x04, 0x2A, 0x03, 0x04, 0x06, 0x04, 0x00};
// What the parts cap lets through: digest algorithms, certificates, CRLs, signers, attributes
// and attribute values of one message.
constexpr size_t kMaxParts = 1u << 16;

void add(Bytes& to, const Bytes& from) {
    to.insert(to.end(), from.begin(), from.end());
}

Bytes repeat(const Bytes& member, size_t n) {
    Bytes out;
    out.reserve(member.size() * n);
    for (size_t i = 0; i < n; ++i) {
        add(out, member);
    }
    return out;
}

Bytes indefinite(uint8_t tag, const Bytes& content) {
    Bytes out{tag, 0x80};
    add(out, content);
    add(out, {0x00, 0x00});
    return out;
}

Bytes definite(uint8_t tag, const Bytes& content) {
    size_t n = content.size();
    Bytes out{tag, 0x84, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    add(out, content);
    return out;
}

// ContentInfo { signedData } in indefinite lengths without content: the digest algorithms, then
// the fields that follow the encapsulated content (certificates, CRLs, signer infos).
Bytes signed_data(const Bytes& digestAlgs, const Bytes& fields) {
    Bytes m{0x30, 0x80};
    add(m, kSignedDataOid);
    add(m, {0xA0, 0x80, 0x30, 0x80, 0x02, 0x01, 0x01});
    add(m, digestAlgs);
    add(m, {0x30, 0x80});
    add(m, kDataOid);
    add(m, {0x00, 0x00});
    add(m, fields);
    add(m, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    return m;
}

Bytes signed_data(const Bytes& fields) {
    return signed_data({0x31, 0x00}, fields);
}

Bytes cat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    add(out, b);
    return out;
}

// A tiny signer with one unsigned attribute of n NULL values.
Bytes signer_with_values(size_t n) {
    Bytes attr =
        definite(0x30, cat({0x06, 0x03, 0x2A, 0x03, 0x07}, definite(0x31, repeat(kTinyMember, n))));
    Bytes content(kTinySigner.begin() + 2, kTinySigner.end());
    add(content, definite(0xA1, attr));
    return definite(0x30, content);
}

// A value in DER: the length in its shortest form.
Bytes der(uint8_t tag, const Bytes& content) {
    size_t n = content.size();
    Bytes out{tag};
    if (n < 0x80) {
        out.push_back(uint8_t(n));
    } else {
        Bytes length;
        for (; n != 0; n >>= 8) {
            length.insert(length.begin(), uint8_t(n));
        }
        out.push_back(uint8_t(0x80 | length.size()));
        add(out, length);
    }
    add(out, content);
    return out;
}

// signer_with_values in DER, which the message reader's check settles in place.
Bytes der_signer_with_values(size_t n) {
    Bytes attr = der(0x30, cat({0x06, 0x03, 0x2A, 0x03, 0x07}, der(0x31, repeat(kTinyMember, n))));
    Bytes content(kTinySigner.begin() + 2, kTinySigner.end());
    add(content, der(0xA1, attr));
    return der(0x30, content);
}

// A tiny signer whose version is no INTEGER: the type library refuses it.
Bytes bad_signer() {
    Bytes out = kTinySigner;
    out[2] = 0x03;
    return out;
}

// A tiny signer with n unsigned attributes of one NULL value each.
Bytes signer_with_attrs(size_t n) {
    Bytes attrs;
    for (size_t i = 0; i < n; ++i) {
        const Bytes oid{0x06, 0x04, 0x2A, 0x03, 0x07, uint8_t(i & 0x7F)};
        add(attrs, definite(0x30, cat(oid, definite(0x31, kTinyMember))));
    }
    Bytes content(kTinySigner.begin() + 2, kTinySigner.end());
    add(content, definite(0xA1, attrs));
    return definite(0x30, content);
}

// n digest algorithms (OID 1.2.a.b), each distinct one twice.
Bytes digest_algs(size_t n) {
    Bytes algs;
    for (size_t i = 0; i < n; ++i) {
        Bytes alg{
            0x30, 0x05, 0x06, 0x03, 0x2A, uint8_t((i / 2) >> 7 & 0x7F), uint8_t((i / 2) & 0x7F)};
        add(algs, alg);
    }
    return indefinite(0x31, algs);
}

struct Outcome {
    DWORD error = 0;
    DWORD certs = 0, crls = 0, signers = 0;
    uint64_t walked = 0;
    long long heap = 0;
};

// Decodes in pieces (0: whole); what it came to and what it cost.
Outcome decode_counted(const Bytes& msg, bool streaming, size_t piece) {
    Outcome o;
    Sink sink;
    CMSG_STREAM_INFO si = sink.info();
    HCRYPTMSG m = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, streaming ? &si : nullptr);
    EXPECT_NE(m, nullptr);
    size_t step = piece == 0 ? msg.size() : piece;
    uint64_t walked0 = trv::work::Read(trv::work::Event::kDecodeWalkedOctets);
    o.heap = heap::peak_of([&] {
        for (size_t i = 0; i < msg.size(); i += step) {
            size_t n = std::min(step, msg.size() - i);
            if (!CryptMsgUpdate(m, msg.data() + i, (DWORD)n, i + n == msg.size())) {
                o.error = CSP_GetLastError();
                break;
            }
        }
    });
    o.walked = trv::work::Read(trv::work::Event::kDecodeWalkedOctets) - walked0;
    DWORD cb = sizeof(DWORD);
    if (o.error == 0) {
        EXPECT_TRUE(CryptMsgGetParam(m, CMSG_CERT_COUNT_PARAM, 0, &o.certs, &cb));
        EXPECT_TRUE(CryptMsgGetParam(m, CMSG_CRL_COUNT_PARAM, 0, &o.crls, &cb));
        EXPECT_TRUE(CryptMsgGetParam(m, CMSG_SIGNER_COUNT_PARAM, 0, &o.signers, &cb));
    } else {
        // Refused: nothing of it is handed out.
        EXPECT_FALSE(CryptMsgGetParam(m, CMSG_CERT_COUNT_PARAM, 0, &o.certs, &cb));
        EXPECT_FALSE(CryptMsgGetParam(m, CMSG_SIGNER_COUNT_PARAM, 0, &o.signers, &cb));
    }
    EXPECT_TRUE(CryptMsgClose(m));
    return o;
}

struct Shape {
    const char* name;
    Bytes msg;
    DWORD error;
    DWORD certs, crls, signers;
    // Heap bound: octets of message per octet of heap, and heap per part, beyond a fixed 256 KiB;
    // 0 where a part's own size decides (signers).
    size_t heapPerOctet, heapPerPart;
};

TEST(MsgDecodeBounds, HostileShapesDecodeOrHitACapInBoundedWorkAndMemory) {
    const size_t under = kMaxParts - 1000, over = kMaxParts + 1000;
    const Shape shapes[] = {
        {"certificate set of tiny members, indefinite",
         signed_data(cat(indefinite(0xA0, repeat(kTinyMember, under)), kNoSigners)), 0, under, 0, 0,
         4, 24},
        {"certificate set of tiny members, over the parts cap",
         signed_data(cat(indefinite(0xA0, repeat(kTinyMember, over)), kNoSigners)),
         (DWORD)CRYPT_E_ASN1_LARGE, 0, 0, 0, 4, 24},
        {"CRL set of tiny members, definite",
         signed_data(cat(definite(0xA1, repeat(kTinyMember, under)), kNoSigners)), 0, 0, under, 0,
         4, 24},
        {"certificate set of nested indefinite members",
         signed_data(cat(indefinite(0xA0, repeat(kNestedMember, 6000)), kNoSigners)), 0, 6000, 0, 0,
         4, 24},
        {"CRL set of nested indefinite members, definite",
         signed_data(cat(definite(0xA1, repeat(kNestedMember, 6000)), kNoSigners)), 0, 0, 6000, 0,
         4, 24},
        {"many tiny signers", signed_data(indefinite(0x31, repeat(kTinySigner, 3000))), 0, 0, 0,
         3000, 0, 0},
        {"an attribute of many values", signed_data(indefinite(0x31, signer_with_values(over))),
         (DWORD)CRYPT_E_ASN1_LARGE, 0, 0, 0, 4, 24},
        {"an attribute of many values in DER",
         signed_data(indefinite(0x31, der_signer_with_values(over))), (DWORD)CRYPT_E_ASN1_LARGE, 0,
         0, 0, 4, 24},
        {"an attribute of many values in DER, under the parts cap",
         signed_data(indefinite(0x31, der_signer_with_values(under))), 0, 0, 0, 1, 4, 24},
        // The cap is met before any signer is checked: the size error, not the signer's.
        {"a refused signer, then one in DER over the parts cap",
         signed_data(indefinite(0x31, cat(bad_signer(), der_signer_with_values(over)))),
         (DWORD)CRYPT_E_ASN1_LARGE, 0, 0, 0, 4, 24},
        {"a signer in DER over the parts cap, then a refused one",
         signed_data(indefinite(0x31, cat(der_signer_with_values(over), bad_signer()))),
         (DWORD)CRYPT_E_ASN1_LARGE, 0, 0, 0, 4, 24},
        {"a refused signer after one in DER",
         signed_data(indefinite(0x31, cat(kTinySigner, bad_signer()))), (DWORD)CRYPT_E_ASN1_BADTAG,
         0, 0, 0, 0, 0},
        {"digest algorithms, each twice", signed_data(digest_algs(4000), kNoSigners), 0, 0, 0, 0, 0,
         0},
        {"digest algorithms over the parts cap", signed_data(digest_algs(over), kNoSigners),
         (DWORD)CRYPT_E_ASN1_LARGE, 0, 0, 0, 0, 0},
    };
    for (const Shape& s : shapes) {
        for (bool streaming : {false, true}) {
            for (size_t piece : {0, 1024, 1}) {
                SCOPED_TRACE(std::string(s.name) + ", streaming " + std::to_string(streaming) +
                             ", piece " + std::to_string(piece));
                Outcome o = decode_counted(s.msg, streaming, piece);
                EXPECT_EQ(o.error, s.error);
                EXPECT_EQ(o.certs, s.certs);
                EXPECT_EQ(o.crls, s.crls);
                EXPECT_EQ(o.signers, s.signers);
                // Each octet read a bounded number of times, whatever the pieces.
                EXPECT_LE(o.walked, 2 * s.msg.size());
                if (s.heapPerOctet != 0) {
                    long long parts = std::min(s.msg.size() / 2, kMaxParts);
                    long long bound = (long long)(s.heapPerOctet * s.msg.size()) +
                                      (long long)s.heapPerPart * parts + (256 << 10);
                    EXPECT_LE(o.heap, bound) << "message of " << s.msg.size() << " octets";
                }
            }
        }
    }
}

TEST(MsgDecodeBounds, LargeSetOfTinyMembersIsRefusedEarly) {
    // 8 MB of two-octet certificates, in one update and in 1-byte pieces: refused once the parts
    // cap is passed, with the heap of the caps, not of the message.
    Bytes msg = signed_data(cat(indefinite(0xA0, repeat(kTinyMember, 4u << 20)), kNoSigners));
    for (size_t piece : {0, 1}) {
        SCOPED_TRACE(piece);
        Outcome o = decode_counted(msg, false, piece);
        EXPECT_EQ(o.error, (DWORD)CRYPT_E_ASN1_LARGE);
        EXPECT_LE(o.walked, 2 * 2 * kMaxParts + 4096);
        EXPECT_LE(o.heap, 4ll << 20);
    }
}

TEST(MsgDecodeBounds, ReceivedAttributesTakeNoAllocationEach) {
    // A signer's attributes point into its received bytes: a signer of 100 attributes costs the
    // decoder about what a signer of one does, in one update or in pieces.
    for (size_t piece : {0, 1024}) {
        SCOPED_TRACE(piece);
        long long calls[2] = {0, 0};
        const size_t counts[2] = {1, 100};
        for (int k = 0; k < 2; ++k) {
            const Bytes msg = signed_data(definite(0x31, signer_with_attrs(counts[k])));
            decode_counted(msg, false, piece);  // what the process keeps for good is read
            calls[k] = heap::thread_allocations([&] {
                Outcome o = decode_counted(msg, false, piece);
                EXPECT_EQ(o.error, 0u);
                EXPECT_EQ(o.signers, 1u);
            });
        }
        EXPECT_LE(calls[1] - calls[0], 10) << calls[0] << " and " << calls[1];
    }
}

// Sets a long value of the configuration for the life of the object.
class ScopedLong {
public:
    ScopedLong(const char* path, long value) : m_path(path) {
        EXPECT_EQ(support_registry_set_long(path, value), 0);
    }
    ~ScopedLong() { support_registry_delete_value(m_path); }

private:
    const char* m_path;
};

TEST(MsgDecodeBounds, MessageHeldWholeIsCappedBySetting) {
    Signer s(kSigners[3]);
    const Bytes content(100000, 'x');
    const Bytes der = sign({s.info()}, {s.cert_blob()}, content, false, false);
    const Bytes ber = sign({s.info()}, {s.cert_blob()}, content, false, true);
    ASSERT_EQ(der[1], 0x83);  // definite length: the claim is known at the first octets
    ASSERT_EQ(ber[1], 0x80);
    {
        ScopedLong cap("\\config\\msg\\MaxMessageBytes", 64 << 10);
        for (size_t piece : {0, 1000}) {
            SCOPED_TRACE(piece);
            EXPECT_EQ(decode_counted(der, false, piece).error, (DWORD)CRYPT_E_ASN1_LARGE);
            EXPECT_EQ(decode_counted(ber, false, piece).error, (DWORD)CRYPT_E_ASN1_LARGE);
            // A streamed message does not hold its content: the cap is not its limit.
            EXPECT_EQ(decode_counted(der, true, piece).error, 0u);
            EXPECT_EQ(decode_counted(ber, true, piece).error, 0u);
        }
        // Refused as soon as the outer length claims more, before the rest comes.
        Msg m(CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr));
        EXPECT_FALSE(CryptMsgUpdate(m.get(), der.data(), 8, FALSE));
        EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_ASN1_LARGE);
    }
    // Without the setting, the default cap takes both.
    EXPECT_EQ(decode_counted(der, false, 0).error, 0u);
    EXPECT_EQ(decode_counted(ber, false, 1000).error, 0u);
}

}  // namespace
