// The coding bridge: primitive traits, list traits, the four coding templates and their errors.
#include <gtest/gtest.h>

#include <memory>

#include "asn1/asn1_bridge.h"
#include "asn1_test_util.h"
#include "pki_paths.h"

using namespace Trovane::ASN1;
using asn1sys::genconf;
using asn1sys::hexBlob;
using asn1sys::hexOf;
using Trovane::CBlob;

namespace {

// Encodes value, checks the DER, decodes it into a fresh value and checks equality.
template <class Traits, class In, class Out>
void roundTrip(const In& in, const Out& expected, const std::string& der) {
    SCOPED_TRACE(der);
    CBlob encoded = asn1Encode<Traits>(in);
    EXPECT_EQ(hexOf(encoded), der);
    Out back{};
    asn1Decode<Traits>(encoded, back);
    EXPECT_TRUE(back == expected);
}

// Attribute of RFC 5652 coded on its own (the attribute value classes build on these pieces).
struct AttributeStruct_traits : CCodeClassT<asn1data::ASN1T_Attribute, asn1data::ASN1C_Attribute> {
    typedef asn1data::ASN1T_Attribute ASN1_T;
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
        checkCoding(asn1data::asn1Copy_Attribute(ctxt, &in, &out));
    }
};

}  // namespace

TEST(Asn1Bridge, PrimitiveTraitsRoundTrip) {
    roundTrip<ASN1IA5String_traits>("a@b", Trovane::CStringProxy("a@b"), "1603614062");
    roundTrip<ASN1IA5String_traits>("", Trovane::CStringProxy(""), "1600");
    const wchar_t wide[] = {0x416, 0x20AC, L'x', 0x1F600, 0};
    roundTrip<ASN1UTF8String_traits>(wide, Trovane::CWStringProxy(wide),
                                     "0C0AD096E282AC78F09F9880");
    roundTrip<ASN1UTF8String_traits>(L"", Trovane::CWStringProxy(L""), "0C00");
    roundTrip<ASN1TDynOctStr_traits>(hexBlob("0102"), hexBlob("0102"), "04020102");
    roundTrip<ASN1TDynOctStr_traits>(CBlob(), CBlob(), "0400");
    roundTrip<ASN1TDynBitStr_traits>(hexBlob("A500"), hexBlob("A500"), "030300A500");
    roundTrip<ASN1TDynBitStr_traits>(CBlob(), CBlob(), "030100");
    roundTrip<ASN1TObjId_traits>("1.2.840.113549", Trovane::CStringProxy("1.2.840.113549"),
                                 "06062A864886F70D");
    roundTrip<ASN1TOpenType_traits>(hexBlob("3003020101"), hexBlob("3003020101"), "3003020101");
    roundTrip<Asn1TObject_traits>(hexBlob("0500"), hexBlob("0500"), "0500");
    Trovane::CDateTime t(2024, 1, 31, 23, 59, 59);
    roundTrip<ASN1GeneralizedTime_traits>(t, t, "180F32303234303133313233353935395A");
    // A GeneralizedTime is written with whole seconds, rounded.
    roundTrip<ASN1GeneralizedTime_traits>(Trovane::CDateTime(2024, 12, 31, 23, 59, 59, 500),
                                          Trovane::CDateTime(2025, 1, 1, 0, 0, 0),
                                          "180F32303235303130313030303030305A");
}

TEST(Asn1Bridge, GeneralizedTimeLimits) {
    struct Row {
        const char* text;
        HRESULT hr;
        Trovane::CDateTime expected;
    };
    const Row rows[] = {
        // A leap second reads as the second before it.
        {"20161231235960Z", S_OK, Trovane::CDateTime(2016, 12, 31, 23, 59, 59)},
        {"20161231235960.5Z", S_OK, Trovane::CDateTime(2016, 12, 31, 23, 59, 59, 500)},
        // Second 60 is no leap second outside minute 59, nor is second 61 anywhere.
        {"20161231230060Z", (HRESULT)0x80093101, {}},
        {"20161231235961Z", (HRESULT)0x80093101, {}},
        {"20230230000000Z", (HRESULT)0x80093101, {}},
    };
    for (const Row& r : rows) {
        Trovane::CDateTime value(2000, 1, 1, 0, 0, 0);
        Trovane::CDateTime before = value;
        EXPECT_EQ(hresultOf([&] { ASN1GeneralizedTime_traits::get(r.text, value); }), r.hr)
            << r.text;
        EXPECT_TRUE(value == (r.hr == S_OK ? r.expected : before)) << r.text;
    }
}

TEST(Asn1Bridge, BitStringCarriesWholeBytes) {
    CBlob bytes;
    asn1Decode<ASN1TDynBitStr_traits>(hexBlob("030307FF80"), bytes);  // 9 bits
    EXPECT_EQ(hexOf(bytes), "FF80");
    asn1Decode<ASN1TDynBitStr_traits>(hexBlob("030100"), bytes);  // 0 bits
    EXPECT_TRUE(bytes.empty());
}

TEST(Asn1Bridge, MalformedInputRaisesAndKeepsTheValue) {
    const char* bad[] = {
        "",                  // nothing
        "1605616263",        // length past the end
        "0401 61",           // another tag
        "160161 00",         // bytes after the value
        "1680616200 00",     // indefinite length on a primitive
        "16 84FFFFFFFF 61",  // absurd length
    };
    for (const char* h : bad) {
        Trovane::CStringProxy value("keep");
        EXPECT_EQ(hresultOf([&] { asn1Decode<ASN1IA5String_traits>(hexBlob(h), value); }),
                  (HRESULT)0x80093101)
            << h;
        EXPECT_EQ(value, "keep") << h;
    }
    // Deeply nested input is refused, not recursed into without bound.
    CBlob nested;
    for (int i = 0; i < 2000; ++i) {
        nested.append(hexBlob("3080"));
    }
    CBlob open = hexBlob("3003020101");
    EXPECT_EQ(hresultOf([&] { asn1Decode<ASN1TOpenType_traits>(nested, open); }),
              (HRESULT)0x80093101);
    EXPECT_EQ(hexOf(open), "3003020101");
}

TEST(Asn1Bridge, PrimitiveTraitsRefuseBadValues) {
    // IA5 text outside ASCII has no IA5String encoding.
    EXPECT_EQ(hresultOf([] { asn1Encode<ASN1IA5String_traits>("\xD0\x96"); }), (HRESULT)0x80093101);
    // OID text with a non-digit arc.
    EXPECT_EQ(hresultOf([] { asn1Encode<ASN1TObjId_traits>("1.2.x"); }), E_INVALIDARG);
    // A wide text with no UTF-8 form (a lone surrogate).
    const wchar_t surrogate[] = {L'a', 0xD800, 0};
    EXPECT_EQ(hresultOf([&] { asn1Encode<ASN1UTF8String_traits>(surrogate); }), E_INVALIDARG);
    // A generated UTF8String holding bytes that are not UTF-8.
    const char* invalid = "\xC0\xAF";
    Trovane::CWStringProxy text(L"keep");
    EXPECT_EQ(hresultOf([&] { ASN1UTF8String_traits::get(invalid, text); }), (HRESULT)0x80093101);
    EXPECT_EQ(text, L"keep");
    // An open type must be exactly one encoding.
    for (const char* h : {"", "0500 0500", "0502 00"}) {
        EXPECT_EQ(hresultOf([&] { asn1Encode<ASN1TOpenType_traits>(hexBlob(h)); }),
                  (HRESULT)0x80093101)
            << h;
    }
}

// Octet, bit and open-type lengths go into the runtime's 32-bit fields: one past their range is
// refused with its own HRESULT, never cut to a short length.
TEST(Asn1Bridge, LengthsPastThirtyTwoBitsAreRefused) {
    const size_t kMax = 0xFFFFFFFFu;
    struct Case {
        size_t n;
        size_t unit;
        bool fits;
    } cases[] = {{0, 1, true},
                 {kMax, 1, true},
                 {kMax + 1, 1, false},
                 {SIZE_MAX, 1, false},
                 {kMax / 8, 8, true},
                 {kMax / 8 + 1, 8, false},
                 {(kMax + 1) / 8 * 2, 8, false}};
    for (const Case& c : cases) {
        uint32_t got = 0;
        HRESULT hr = hresultOf([&] { got = length32(c.n, c.unit); });
        if (c.fits) {
            EXPECT_EQ(hr, S_OK) << c.n;
            EXPECT_EQ(got, c.n * c.unit) << c.n;
        } else {
            EXPECT_EQ(hr, (HRESULT)0x80070216) << c.n;
        }
    }
}

// ENUMERATED types run their control class over an unsigned int.
TEST(Asn1Bridge, EnumeratedControlClass) {
    typedef CCodeClassT<unsigned int, asn1data::ASN1C_CRLReason> Coder;
    unsigned int reason = asn1data::CRLReason_superseded;
    ASN1BEREncodeBuffer enc;
    int n = Coder::encode(enc, reason);
    ASSERT_GT(n, 0);
    EXPECT_EQ(CBlob(enc.getMsgPtr(), (size_t)n), genconf("asn1=ENUMERATED:4\n"));
    CBlob der = hexBlob("0A0109");
    ASN1BERDecodeBuffer dec(der.pbData(), der.cbData());
    unsigned int back = 0;
    ASSERT_GE(Coder::decode(dec, back), 0);
    EXPECT_EQ(back, (unsigned)asn1data::CRLReason_privilegeWithdrawn);
}

TEST(Asn1Bridge, CopyToAutoPtr) {
    std::unique_ptr<CBlob> member(new CBlob(hexBlob("01")));
    CBlob source = hexBlob("0203");
    copy_to_auto_ptr(member, &source);
    ASSERT_TRUE(member);
    source.append(hexBlob("04"));
    EXPECT_EQ(hexOf(*member), "0203");  // an independent copy
    copy_to_auto_ptr<CBlob>(member, nullptr);
    EXPECT_FALSE(member);
}

TEST(Asn1Bridge, ContextHandle) {
    ctxt_handle h;
    ASSERT_TRUE(h.init());
    EXPECT_TRUE(rtContextIsInit(h.get()));
    EXPECT_NE(rtMemHeapAlloc(h, 16), nullptr);
    h.release();
    EXPECT_FALSE(rtContextIsInit(h.get()));
    ASSERT_TRUE(h.init());  // usable again
}

// An attribute whose SET OF values goes through the list traits over a CBlobList, compared with
// what openssl builds from the same description.
TEST(Asn1Bridge, OpenTypeListInAttributeMatchesOpenssl) {
    CBlob expected = genconf(
        "asn1=SEQUENCE:attr\n[attr]\ntype=OID:1.2.840.113549.1.9.3\nvalues=SET:vals\n"
        "[vals]\nv1=OID:1.2.840.113549.1.7.1\nv2=OID:1.2.840.113549.1.9.16.1.4\n");
    ASSERT_FALSE(expected.empty());

    Trovane::CBlobList values{hexBlob("06092A864886F70D010701"),
                              hexBlob("060B2A864886F70D0109100104")};
    ctxt_handle ctxt;
    ASSERT_TRUE(ctxt.init());
    asn1data::ASN1T_Attribute attr{};
    ASN1TObjId_traits::set(ctxt, attr.attrType, "1.2.840.113549.1.9.3");
    ASN1TOpenTypeList_traits::set(ctxt, attr.attrValues, values);
    CBlob der = asn1EncodeT<AttributeStruct_traits>(attr);
    EXPECT_EQ(hexOf(der), hexOf(expected));

    // Decoding replaces the content of a non-empty list, in order.
    asn1data::ASN1T_Attribute back{};
    asn1DecodeT<AttributeStruct_traits>(der, ctxt, back);
    Trovane::CBlobList read{hexBlob("0500")};
    ASN1TOpenTypeList_traits::get(back.attrValues, read);
    EXPECT_EQ(read, values);
    std::list<CBlob> plain;
    ASN1TOpenTypeStdList_traits::get(back.attrValues, plain);
    EXPECT_EQ(plain.size(), 2u);

    // Decoding bad bytes into a structure raises and leaves it alone.
    asn1data::ASN1T_Attribute untouched{};
    EXPECT_EQ(hresultOf([&] {
                  asn1DecodeT<AttributeStruct_traits>(hexBlob("3003060100"), ctxt, untouched);
              }),
              (HRESULT)0x80093101);
    EXPECT_EQ(untouched.attrValues, nullptr);
}

TEST(Asn1Bridge, CertificatesAndCrlsTravelAsTheirEncoding) {
    struct Case {
        const char* file;
        bool crl;
    };
    for (const Case& c : {Case{"signer-rsa.der", false}, Case{"signer-gost2012-256.der", false},
                          Case{"inter-rsa.crl", true}}) {
        SCOPED_TRACE(c.file);
        std::vector<unsigned char> bytes = trv_test::pki_bytes(c.file);
        ASSERT_FALSE(bytes.empty());
        CBlob original(bytes.data(), bytes.size());
        ctxt_handle ctxt;
        ASSERT_TRUE(ctxt.init());
        CBlob again;
        if (c.crl) {
            asn1data::ASN1T_CertificateList s{};
            ASN1T_CertificateList_traits::set(ctxt, s, original);
            ASN1T_CertificateList_traits::get(s, again);
        } else {
            asn1data::ASN1T_Certificate s{};
            ASN1T_Certificate_traits::set(ctxt, s, original);
            ASN1T_Certificate_traits::get(s, again);
        }
        EXPECT_EQ(again, original);
    }

    // A list of certificates keeps its order; a broken certificate raises 0x80093101.
    std::vector<unsigned char> a = trv_test::pki_bytes("signer-rsa.der");
    std::vector<unsigned char> b = trv_test::pki_bytes("root-gost.der");
    Trovane::CBlobList certs{CBlob(b.data(), b.size()), CBlob(a.data(), a.size())};
    ctxt_handle ctxt;
    ASSERT_TRUE(ctxt.init());
    ASN1TSeqOfList list = nullptr;
    ASN1T_CertificateSeqOfList_traits::set(ctxt, list, certs);
    Trovane::CBlobList back;
    ASN1T_CertificateSeqOfList_traits::get(list, back);
    EXPECT_EQ(back, certs);
    certs.push_back(CBlob(a.data(), a.size() - 1));
    EXPECT_EQ(hresultOf([&] { ASN1T_CertificateSeqOfList_traits::set(ctxt, list, certs); }),
              (HRESULT)0x80093101);
}
