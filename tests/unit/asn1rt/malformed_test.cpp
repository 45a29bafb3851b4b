// Outside bytes that are not a valid encoding: every decoder answers with a negative status and
// leaves its target as it was.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>

#include "asn1data/asn1data.h"
#include "asn1rt/received.h"
#include "der_edit.h"
#include "test_util.h"

using namespace asn1data;
using asn1test::Bytes;

namespace {

struct Mutation {
    const char* name;
    Bytes (*make)(const Bytes& good);
};

Bytes nested(unsigned char tag, bool indefinite, int depth) {
    if (!indefinite) {
        // Built from the inside out, each level with its definite length.
        Bytes b = {tag, 0x00};
        for (int i = 1; i < depth; ++i) {
            Bytes outer = {tag};
            size_t n = b.size();
            if (n < 0x80) {
                outer.push_back((unsigned char)n);
            } else if (n < 0x100) {
                outer.insert(outer.end(), {0x81, (unsigned char)n});
            } else if (n < 0x10000) {
                outer.insert(outer.end(), {0x82, (unsigned char)(n >> 8), (unsigned char)n});
            } else {
                outer.insert(outer.end(), {0x83, (unsigned char)(n >> 16), (unsigned char)(n >> 8),
                                           (unsigned char)n});
            }
            outer.insert(outer.end(), b.begin(), b.end());
            b.swap(outer);
        }
        return b;
    }
    Bytes b;
    for (int i = 0; i < depth; ++i) {
        b.push_back(tag);
        b.push_back(indefinite ? 0x80 : 0x00);
    }
    if (indefinite) {
        b.insert(b.end(), (size_t)depth * 2, 0x00);
    }
    return b;
}

const Mutation kMutations[] = {
    {"empty", [](const Bytes&) { return Bytes(); }},
    {"truncated by one", [](const Bytes& g) { return Bytes(g.begin(), g.end() - 1); }},
    {"truncated to half",
     [](const Bytes& g) { return Bytes(g.begin(), g.begin() + (long)g.size() / 2); }},
    {"header only", [](const Bytes& g) { return Bytes(g.begin(), g.begin() + 4); }},
    {"over-long outer length",
     [](const Bytes& g) {
         Bytes b = g;
         b[1] = 0x84;
         b[2] = 0x7F;
         b[3] = 0xFF;
         b.insert(b.begin() + 4, {0xFF, 0xFF});
         return b;
     }},
    {"length of five octets",
     [](const Bytes& g) {
         Bytes b = {0x30, 0x85, 0x00, 0x00, 0x00, 0x02, 0x00};
         b.insert(b.end(), g.begin() + 4, g.end());
         return b;
     }},
    {"wrong outer tag",
     [](const Bytes& g) {
         Bytes b = g;
         b[0] = 0x31;
         return b;
     }},
    {"wrong inner tag",
     [](const Bytes& g) {
         Bytes b = g;
         b[4] = 0x04;
         return b;
     }},
    {"trailing byte",
     [](const Bytes& g) {
         Bytes b = g;
         b.push_back(0x00);
         return b;
     }},
    {"second value after the first",
     [](const Bytes& g) {
         Bytes b = g;
         b.insert(b.end(), g.begin(), g.end());
         return b;
     }},
    {"deep definite nesting", [](const Bytes&) { return nested(0x30, false, 5000); }},
    {"deep indefinite nesting", [](const Bytes&) { return nested(0x30, true, 5000); }},
    {"indefinite without end-of-contents",
     [](const Bytes& g) {
         Bytes b = {0x30, 0x80};
         b.insert(b.end(), g.begin() + 4, g.end());
         return b;
     }},
    {"indefinite primitive",
     [](const Bytes&) { return asn1test::hex("3080 0480 0101 0000 0000"); }},
    {"end-of-contents in a definite value",
     [](const Bytes&) { return asn1test::hex("3004 0000 0000"); }},
    {"random bytes", [](const Bytes&) { return asn1test::hex("A5 5A 00 FF 13 37 80 01 02"); }},
};

template <class C, class T>
void expectAllRefused(const Bytes& good) {
    ASSERT_FALSE(good.empty());
    for (const Mutation& m : kMutations) {
        Bytes bad = m.make(good);
        ASN1BERDecodeBuffer buf(bad.data(), bad.size());
        T value;
        std::memset(&value, 0x5A, sizeof(value));
        T before;
        std::memcpy(&before, &value, sizeof(value));
        int st = asn1test::decodeWith<C>(buf, value);
        EXPECT_LT(st, 0) << m.name;
        EXPECT_EQ(std::memcmp(&value, &before, sizeof(value)), 0) << m.name << ": target changed";
        EXPECT_EQ((uint32_t)rtErrToHResult(st), 0x80093101u) << m.name;
    }
}

TEST(Asn1Malformed, CertificateDecoderRefusesAndKeepsTarget) {
    expectAllRefused<ASN1C_Certificate, ASN1T_Certificate>(asn1test::fixtures().get("tsa.der"));
}

TEST(Asn1Malformed, CrlDecoderRefusesAndKeepsTarget) {
    expectAllRefused<ASN1C_CertificateList, ASN1T_CertificateList>(
        asn1test::fixtures().get("crl.der"));
}

TEST(Asn1Malformed, ContentInfoDecoderRefusesAndKeepsTarget) {
    expectAllRefused<ASN1C_ContentInfo, ASN1T_ContentInfo>(asn1test::fixtures().get("signed.der"));
}

TEST(Asn1Malformed, StatusNamesTheFault) {
    Bytes good = asn1test::fixtures().get("tsa.der");
    struct Case {
        Bytes bytes;
        int status;
    };
    Bytes trailing = good;
    trailing.push_back(0);
    const Case cases[] = {
        {trailing, ASN_E_TRAILING},
        {Bytes(good.begin(), good.end() - 1), ASN_E_ENDOFBUF},
        {nested(0x30, false, 200), ASN_E_IDNOTFOU},  // a SEQUENCE where the serial number goes
    };
    for (const Case& c : cases) {
        ASN1BERDecodeBuffer buf(c.bytes.data(), c.bytes.size());
        ASN1T_Certificate cert{};
        EXPECT_EQ(asn1test::decodeWith<ASN1C_Certificate>(buf, cert), c.status);
    }
}

// A value kept as an open type must decode again where its re-encoding puts it: OpenSSL refuses
// a long-form length that ends its buffer, so such values are refused from the start (found by
// the fuzz target: a GeneralNames whose x400Address was "A3 81 00" inside an indefinite list).
TEST(Asn1Malformed, OpenTypesThatCouldNotBeReadAgainAreRefused) {
    Bytes input = asn1test::hex("3080 A38100 0000");
    ASN1BERDecodeBuffer buf(input.data(), input.size());
    ASN1T_GeneralNames names = nullptr;
    EXPECT_LT(asn1test::decodeWith<ASN1C_GeneralNames>(buf, names), 0);
    ASN1CTXT ctxt;
    ASSERT_EQ(rtInitContext(&ctxt), 0);
    ASN1TOpenType t{};
    EXPECT_EQ(rtSetOpenType(&ctxt, &t, "\xA3\x81\x00", 3), ASN_E_BADVALUE);
    EXPECT_EQ(rtSetOpenType(&ctxt, &t, "\xA3\x00", 2), 0);
    // The value is judged on its own, wherever it stands (a later re-encoding may move it last);
    // the minimal form of the same value is kept as it is.
    Bytes notLast = asn1test::hex("3005 A38100 8200");
    ASN1BERDecodeBuffer nb(notLast.data(), notLast.size());
    EXPECT_LT(asn1test::decodeWith<ASN1C_GeneralNames>(nb, names), 0);
    EXPECT_TRUE((asn1test::reencodes<ASN1C_GeneralNames, ASN1T_GeneralNames>(
        asn1test::hex("3004 A300 8200"))));
}

// Headers OpenSSL's decoder reads but the runtime's rules refuse, wherever they stand (OpenSSL
// alone takes every input here), and the BER forms refused when only definite forms are asked for.
TEST(Asn1Malformed, HeaderRulesHoldThroughoutTheValue) {
    const Bytes good = asn1test::fixtures().get("tsa.der");
    ASSERT_FALSE(good.empty());
    std::vector<Bytes> parts = der_edit::elements(good);
    std::vector<Bytes> tbs = der_edit::elements(parts[0]);
    Bytes longTagSerial = tbs[1];
    longTagSerial[0] = 0x1F;
    longTagSerial.insert(longTagSerial.begin() + 1, 0x02);
    Bytes oid = der_edit::elements(tbs[2])[0];
    // End-of-contents (constructed) as the algorithm parameters, and inside them.
    Bytes eocParams = der_edit::constructed(0x30, {oid, {0x20, 0x00}});
    Bytes eocInside = der_edit::constructed(0x30, {oid, {0x30, 0x02, 0x00, 0x00}});
    std::vector<Bytes> sig = {parts[2]};
    struct Case {
        const char* name;
        Bytes bytes;
        int plain;     // status of a decode that takes BER
        int definite;  // with kDefiniteOnly
    } cases[] = {
        {"long-form low tag", der_edit::with_tbs_element(good, 1, longTagSerial), ASN_E_BADVALUE,
         ASN_E_BADVALUE},
        {"end-of-contents as an open type", der_edit::with_tbs_element(good, 2, eocParams),
         ASN_E_DECFAIL, ASN_E_DECFAIL},
        {"end-of-contents inside an open type", der_edit::with_tbs_element(good, 2, eocInside),
         ASN_E_BADVALUE, ASN_E_BADVALUE},
        {"indefinite length", der_edit::indefinite(0x30, parts), 0, ASN_E_INVLEN},
        {"constructed bit string",
         der_edit::constructed(0x30, {parts[0], parts[1], der_edit::constructed(0x23, sig)}), 0,
         ASN_E_DECFAIL},
    };
    for (const Case& c : cases) {
        const unsigned char* p = c.bytes.data();
        X509* x = d2i_X509(nullptr, &p, (long)c.bytes.size());
        EXPECT_NE(x, nullptr) << c.name << ": OpenSSL alone refuses it";
        X509_free(x);
        for (unsigned options : {0u, (unsigned)asn1rt::kDefiniteOnly}) {
            ASN1CTXT ctxt;
            ASSERT_EQ(rtInitContext(&ctxt), 0);
            ASN1T_Certificate cert{};
            EXPECT_EQ(asn1rt::decodeItemBytes(&ctxt, Certificate_it(), c.bytes.data(),
                                              c.bytes.size(), &cert, options),
                      options == 0 ? c.plain : c.definite)
                << c.name << " options " << options;
        }
    }
}

// A decode places its structures and lists in the caller's context as it goes; one refused at any
// point (inside a list, after the whole value, in a header rule checked last) must leave what the
// context held before, and what it decodes afterwards, whole: both read back byte for byte.
TEST(Asn1Malformed, RefusedDecodesLeaveWhatTheContextHeld) {
    const Bytes good = asn1test::fixtures().get("tsa.der");
    ASSERT_FALSE(good.empty());
    std::vector<Bytes> parts = der_edit::elements(good);
    Bytes oid = der_edit::elements(der_edit::elements(parts[0])[2])[0];
    Bytes trailing = good;
    trailing.push_back(0x00);
    const Bytes refused[] = {
        Bytes(good.begin(), good.begin() + (long)good.size() * 3 / 4),  // cut among extensions
        trailing,
        der_edit::with_tbs_element(good, 2, der_edit::constructed(0x30, {oid, {0x30, 0x02, 0, 0}})),
        der_edit::indefinite(0x30, parts),  // refused only with definite forms asked for
    };
    ASN1CTXT ctxt;
    ASSERT_EQ(rtInitContext(&ctxt), 0);
    ASN1T_Certificate before{};
    ASSERT_EQ(asn1rt::decodeItemBytes(&ctxt, Certificate_it(), good.data(), good.size(), &before,
                                      asn1rt::kDefiniteOnly),
              0);
    for (int round = 0; round < 3; ++round) {
        for (const Bytes& bad : refused) {
            ASN1T_Certificate t{};
            EXPECT_LT(asn1rt::decodeItemBytes(&ctxt, Certificate_it(), bad.data(), bad.size(), &t,
                                              asn1rt::kDefiniteOnly),
                      0);
            EXPECT_LT(asn1rt::checkItemBytes(Certificate_it(), bad.data(), bad.size(),
                                             asn1rt::kDefiniteOnly),
                      0);
        }
    }
    ASN1T_Certificate after{};
    ASSERT_EQ(asn1rt::decodeItemBytes(&ctxt, Certificate_it(), good.data(), good.size(), &after),
              0);
    for (const ASN1T_Certificate* c : {&before, &after}) {
        Bytes again;
        EXPECT_GT(asn1rt::encodeToVector(Certificate_it(), c, &again), 0);
        EXPECT_EQ(again, good);
    }
}

// Open type values of every universal primitive form keep their whole encoding, short and long
// lengths and high tag numbers alike.
TEST(Asn1Malformed, OpenTypeValuesKeepTheirEncoding) {
    Bytes longOctets = asn1test::hex("0481C8");
    longOctets.insert(longOctets.end(), 200, 0xA7);
    Bytes longText = asn1test::hex("0C820100");
    longText.insert(longText.end(), 256, 'a');
    const Bytes kept[] = {
        asn1test::hex("0500"),
        asn1test::hex("0101FF"),
        asn1test::hex("020100"),
        asn1test::hex("0209 00FF FFFF FFFF FFFF FF"),
        asn1test::hex("0400"),
        asn1test::hex("0403 010203"),
        longOctets,
        longText,
        asn1test::hex("06032A0304"),
        asn1test::hex("170D 3236 3132 3137 3038 3030 3030 5A"),
        asn1test::hex("0A0102"),
        asn1test::hex("1F1F 01 41"),
        asn1test::hex("1F8100 02 4142"),
        asn1test::hex("8001 00"),
        asn1test::hex("A003 020101"),
        asn1test::hex("3100"),
    };
    std::vector<Bytes> all(std::begin(kept), std::end(kept));
    Bytes list = der_edit::constructed(0x30, all);
    ASN1CTXT ctxt;
    ASSERT_EQ(rtInitContext(&ctxt), 0);
    ASN1T_SeqOfOpenType values = nullptr;
    ASSERT_EQ(asn1rt::decodeItemBytes(&ctxt, SeqOfOpenType_it(), list.data(), list.size(), &values),
              0);
    ASSERT_EQ(rtSeqOfCount(values), all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        const auto* v = rtSeqOfAt<ASN1TOpenType>(values, i);
        EXPECT_EQ(Bytes(v->data, v->data + v->numocts), all[i]) << "value " << i;
    }
    Bytes again;
    EXPECT_GT(asn1rt::encodeToVector(SeqOfOpenType_it(), &values, &again), 0);
    EXPECT_EQ(again, list);
}

TEST(Asn1Malformed, EncodeBufferAndDecodeBufferAreNotInterchangeable) {
    ASN1BEREncodeBuffer enc;
    ASN1T_Certificate cert{};
    ASN1C_Certificate c(enc, cert);
    EXPECT_EQ(c.decode(), ASN_E_INVPARAM);
    ASN1BERDecodeBuffer dec;
    ASN1C_Certificate d(dec, cert);
    EXPECT_EQ(d.encode(), ASN_E_INVPARAM);
}

}  // namespace
