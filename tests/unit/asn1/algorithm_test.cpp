// Algorithm identifiers, big integers, other-hash values and policy information: round trips,
// DER against openssl, equality, the algorithm id cache and the big-integer arithmetic.
#include "asn1/algorithm.h"

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>

#include "asn1_test_util.h"
#include "capi/wincrypt.h"
#include "common/win32_shims.h"

using namespace Trovane::ASN1;
using asn1sys::genconf;
using asn1sys::hexBlob;
using asn1sys::hexOf;
using Trovane::CBlob;

namespace {

const HRESULT kCoding = (HRESULT)0x80093101;
const char* kSha256 = "2.16.840.1.101.3.4.2.1";
const char* kGost94 = "1.2.643.2.2.9";
const std::string kHash32(64, 'A');

CAlgorithmIdentifier alg(const char* oid, const char* params = "") {
    CAlgorithmIdentifier a(oid);
    a.put_parameters(hexBlob(params));
    return a;
}

// Encodes value, compares with the expected DER, decodes into a value that held something else
// and compares with the original.
template <class T>
void roundTrip(const T& value, const CBlob& expected, T other) {
    ASSERT_FALSE(expected.empty());
    CBlob der = value.encode();
    EXPECT_EQ(hexOf(der), hexOf(expected));
    other.decode(der);
    EXPECT_TRUE(other == value);
}

// DER of an AlgorithmIdentifier made by OpenSSL's own encoder.
CBlob opensslAlgorithm(const char* oid, int paramType) {
    X509_ALGOR* a = X509_ALGOR_new();
    X509_ALGOR_set0(a, OBJ_txt2obj(oid, 1), paramType, nullptr);
    unsigned char* der = nullptr;
    int n = i2d_X509_ALGOR(a, &der);
    CBlob out(der, n > 0 ? (size_t)n : 0);
    OPENSSL_free(der);
    X509_ALGOR_free(a);
    return out;
}

}  // namespace

TEST(Asn1Algorithm, RoundTripsMatchOpenssl) {
    // Algorithm identifiers, parameters absent and present (p: the genconf value of the
    // parameters, with its sections).
    struct AlgCase {
        const char* oid;
        const char* p;
    };
    const AlgCase algs[] = {
        {kSha256, nullptr},
        {kSha256, "NULL\n"},
        {"1.2.643.2.2.19", "SEQUENCE:p\n[p]\nk=OID:1.2.643.2.2.35.1\nd=OID:1.2.643.2.2.30.1\n"},
        {"1.2.643.7.1.1.1.1",
         "SEQUENCE:p\n[p]\nk=OID:1.2.643.7.1.2.1.1.1\nd=OID:1.2.643.7.1.1.2.2\n"},
        {"1.2.3.4", "FORMAT:HEX,OCTETSTRING:AA\n"},  // an algorithm the table does not know
    };
    for (const AlgCase& c : algs) {
        SCOPED_TRACE(c.oid);
        CAlgorithmIdentifier value(c.oid);
        std::string conf = std::string("asn1=SEQUENCE:a\n[a]\no=OID:") + c.oid + "\n";
        if (c.p != nullptr) {
            value.put_parameters(genconf(std::string("asn1=") + c.p + "\n"));
            ASSERT_FALSE(value.get_parameters().empty());
            std::string p = c.p;
            size_t cut = p.find('\n');
            conf += "p=" + p.substr(0, cut) + "\n" + p.substr(cut + 1);
        }
        CBlob expected = genconf(conf);
        roundTrip(value, expected, alg("1.2.3", "0500"));
        roundTrip(CAlgorithmIdentifierEx(value), expected, CAlgorithmIdentifierEx());
    }
    EXPECT_EQ(alg(kSha256).encode(), opensslAlgorithm(kSha256, V_ASN1_UNDEF));
    EXPECT_EQ(alg(kSha256, "0500").encode(), opensslAlgorithm(kSha256, V_ASN1_NULL));

    // Other-hash values.
    struct HashCase {
        COtherHashAlgAndValue value;
        std::string conf;
    };
    const HashCase hashes[] = {
        {COtherHashAlgAndValue(hexBlob(kHash32), alg(kSha256, "0500")),
         "asn1=SEQUENCE:h\n[h]\na=SEQUENCE:a\nv=FORMAT:HEX,OCTETSTRING:" + kHash32 +
             "\n[a]\no=OID:2.16.840.1.101.3.4.2.1\np=NULL\n"},
        {COtherHashAlgAndValue(hexBlob("0102"), alg(kGost94)),
         "asn1=SEQUENCE:h\n[h]\na=SEQUENCE:a\nv=FORMAT:HEX,OCTETSTRING:0102\n"
         "[a]\no=OID:1.2.643.2.2.9\n"},
        {COtherHashAlgAndValue(CBlob(), alg(kGost94)),
         "asn1=SEQUENCE:h\n[h]\na=SEQUENCE:a\nv=OCTETSTRING:\n"
         "[a]\no=OID:1.2.643.2.2.9\n"},
    };
    for (const HashCase& c : hashes) {
        SCOPED_TRACE(hexOf(c.value.get_hashValue()));
        roundTrip(c.value, genconf(c.conf), COtherHashAlgAndValue(hexBlob("05"), alg("1.2.3")));
    }

    // Big integers: the content octets as they stand, signs included.
    struct IntCase {
        const char* bytes;
        const char* conf;
    };
    const IntCase ints[] = {
        {"01", "asn1=INTEGER:1\n"},
        {"00", "asn1=INTEGER:0\n"},
        {"00FF", "asn1=INTEGER:255\n"},
        {"FF", "asn1=INTEGER:-1\n"},
        {"FF7F", "asn1=INTEGER:-129\n"},
        {"0080000000000000000000000000000000000000000001",
         "asn1=INTEGER:0x80000000000000000000000000000000000000000001\n"},
    };
    for (const IntCase& c : ints) {
        SCOPED_TRACE(c.bytes);
        roundTrip(CBigInteger(hexBlob(c.bytes)), genconf(c.conf), CBigInteger(hexBlob("1234")));
    }

    // Policy information and its list (SEQUENCE OF keeps its order; empty is an empty SEQUENCE).
    roundTrip(CPolicyInformation("1.2.643.100.113.1"),
              genconf("asn1=SEQUENCE:p\n[p]\no=OID:1.2.643.100.113.1\n"),
              CPolicyInformation("1.2.3"));
    struct ListCase {
        CPolicyInformationList value;
        std::string conf;
    };
    const ListCase lists[] = {
        {CPolicyInformationList{}, "asn1=SEQUENCE:l\n[l]\n"},
        {CPolicyInformationList{CPolicyInformation("1.2.643.100.113.1"),
                                CPolicyInformation("1.2.3.4")},
         "asn1=SEQUENCE:l\n[l]\na=SEQUENCE:a\nb=SEQUENCE:b\n"
         "[a]\no=OID:1.2.643.100.113.1\n[b]\no=OID:1.2.3.4\n"},
        {CPolicyInformationList{CPolicyInformation("1.2.3.4"),
                                CPolicyInformation("1.2.643.100.113.1")},
         "asn1=SEQUENCE:l\n[l]\na=SEQUENCE:a\nb=SEQUENCE:b\n"
         "[a]\no=OID:1.2.3.4\n[b]\no=OID:1.2.643.100.113.1\n"},
    };
    for (const ListCase& c : lists) {
        SCOPED_TRACE(c.value.size());
        roundTrip(c.value, genconf(c.conf),
                  CPolicyInformationList{CPolicyInformation("1.9"), CPolicyInformation("1.8"),
                                         CPolicyInformation("1.7")});
    }
}

// A PolicyInformation made by OpenSSL with a CPS qualifier: read as its OID only, written back
// without qualifiers, as OpenSSL writes a policy without them.
TEST(Asn1Algorithm, PolicyQualifiersAreDropped) {
    CBlob withQualifier = genconf(
        "asn1=SEQUENCE:p\n[p]\no=OID:1.2.643.100.113.1\nq=SEQUENCE:qs\n[qs]\nq1=SEQUENCE:q1\n"
        "[q1]\nid=OID:1.3.6.1.5.5.7.2.1\ncps=IA5STRING:http://127.0.0.1/cps\n");
    CPolicyInformation policy;
    policy.decode(withQualifier);
    EXPECT_STREQ(policy.get_policyIdentifier(), "1.2.643.100.113.1");

    POLICYINFO* pi = POLICYINFO_new();
    ASN1_OBJECT_free(pi->policyid);
    pi->policyid = OBJ_txt2obj("1.2.643.100.113.1", 1);
    unsigned char* der = nullptr;
    int n = i2d_POLICYINFO(pi, &der);
    ASSERT_GT(n, 0);
    EXPECT_EQ(policy.encode(), CBlob(der, (size_t)n));
    OPENSSL_free(der);
    POLICYINFO_free(pi);

    // A policy OID that is not dotted text is a bad argument; one that is dotted text but cannot
    // be encoded (a single arc) fails in the encoder.
    EXPECT_EQ(hresultOf([] { CPolicyInformation("1.2.x").encode(); }), E_INVALIDARG);
    EXPECT_EQ(hresultOf([] { CPolicyInformationList{CPolicyInformation("")}.encode(); }),
              E_INVALIDARG);
    EXPECT_EQ(hresultOf([] { CPolicyInformation("1").encode(); }), kCoding);
}

TEST(Asn1Algorithm, EncodingFailures) {
    struct Case {
        CAlgorithmIdentifier value;
        const char* why;
    };
    const Case cases[] = {
        {CAlgorithmIdentifier(), "no OID"},
        {alg("1..2"), "not a dotted OID"},
        {alg("1"), "one arc"},
        {alg("1.2.643.2.2.19", "0500"), "GOST key parameters that are a NULL"},
        {alg(kSha256, "0400"), "hash parameters that are not a NULL"},
        {alg(kSha256, "0500 0500"), "parameters that are two encodings"},
        {alg(kSha256, "0502"), "parameters cut short"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hresultOf([&] { c.value.encode(); }), kCoding) << c.why;
        EXPECT_EQ(hresultOf([&] { COtherHashAlgAndValue(hexBlob("01"), c.value).encode(); }),
                  kCoding)
            << c.why;
    }
    EXPECT_EQ(hresultOf([] { CBigInteger().encode(); }), kCoding);
}

TEST(Asn1Algorithm, MalformedInputKeepsTheValue) {
    const char* bad[] = {
        "",                                    // nothing
        "300F06096086480165030402010500",      // length past the end
        "310B0609608648016503040201",          // SET instead of SEQUENCE
        "300B0609608648016503040201 00",       // a byte after the value
        "300D0609608648016503040201 0500 00",  // inner lengths do not add up
        "30020600",                            // empty OID
        "3080 0609608648016503040201",         // indefinite length never closed
        "300B0609608648016503040201 0000",     // trailing end-of-contents
        "02020001",                            // an INTEGER, not a SEQUENCE
    };
    for (const char* h : bad) {
        CAlgorithmIdentifier a = alg(kGost94, "0500");
        if (hresultOf([&] { a.decode(hexBlob(h)); }) == S_OK) {
            ADD_FAILURE() << "accepted " << h;  // BER forms the runtime reads are still checked
            continue;
        }
        EXPECT_TRUE(a == alg(kGost94, "0500")) << h;
        COtherHashAlgAndValue o(hexBlob("01"), alg(kGost94));
        EXPECT_EQ(hresultOf([&] { o.decode(hexBlob(h)); }), kCoding) << h;
        EXPECT_TRUE(o == COtherHashAlgAndValue(hexBlob("01"), alg(kGost94))) << h;
        CPolicyInformationList l{CPolicyInformation("1.2.3")};
        EXPECT_EQ(hresultOf([&] { l.decode(hexBlob(h)); }), kCoding) << h;
        EXPECT_EQ(l.size(), 1u) << h;
    }
    // Integers: empty, padded, cut short, of another type.
    for (const char* h : {"0200", "02020001", "0202FF80", "020201", "0401AA", ""}) {
        CBigInteger v(hexBlob("2A"));
        EXPECT_EQ(hresultOf([&] { v.decode(hexBlob(h)); }), kCoding) << h;
        EXPECT_EQ(hexOf(v.get_value()), "2A") << h;
    }
}

TEST(Asn1Algorithm, Equality) {
    EXPECT_TRUE(CAlgorithmIdentifier() == CAlgorithmIdentifier());
    EXPECT_TRUE(alg(kSha256, "0500") != alg(kSha256));  // an encoded NULL is not absence
    EXPECT_NE(alg(kSha256, "0500").encode(), alg(kSha256).encode());
    EXPECT_TRUE(alg("1.2.3") != alg("1.2.03"));  // texts, not OIDs, are compared

    COtherHashAlgAndValue a(hexBlob("0102"), alg(kSha256));
    COtherHashAlgAndValue b(hexBlob("0102"), alg(kGost94));
    EXPECT_TRUE(a.compare_hashValue(b));
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a != b);
    const COtherHashAlgAndValue& self = a;
    a = self;
    EXPECT_EQ(hexOf(a.get_hashValue()), "0102");

    CAlgorithmIdentifier x = alg(kSha256, "0500");
    CAlgorithmIdentifier y = alg(kGost94);
    x.swap(y);
    EXPECT_TRUE(x == alg(kGost94));
    EXPECT_TRUE(y == alg(kSha256, "0500"));
    x.assign(y);
    EXPECT_TRUE(x == y);

    // OID texts short enough to be held in place and longer ones compare, copy and swap alike.
    const char* kLong = "1.2.840.113549.1.9.16.2.47.1.2.3.4.5.6.7";  // 40 characters
    const char* kEdge = "1.2.840.113549.1.9.16.2.47.1.23";           // 31 characters
    for (const char* text : {kSha256, kEdge, kLong}) {
        CAlgorithmIdentifier held(text);
        CAlgorithmIdentifier copy(held);
        EXPECT_STREQ(copy.get_algorithm(), text);
        EXPECT_TRUE(copy == held);
        CAlgorithmIdentifier other(kLong + 2);
        other.swap(copy);
        EXPECT_STREQ(other.get_algorithm(), text);
        EXPECT_STREQ(copy.get_algorithm(), kLong + 2);
        EXPECT_TRUE(copy != held);
    }
    EXPECT_TRUE(alg(kEdge) != alg("1.2.840.113549.1.9.16.2.47.1.2"));  // a prefix differs
    EXPECT_STREQ(CAlgorithmIdentifier(nullptr).get_algorithm(), "");
}

TEST(Asn1Algorithm, AlgorithmIdCache) {
    const uint32_t gost94 = CertOIDToAlgId(kGost94);
    const uint32_t sha256 = CertOIDToAlgId(kSha256);
    ASSERT_EQ(gost94, 0x801Eu);
    ASSERT_NE(sha256, 0u);

    CAlgorithmIdentifierEx ex(kGost94);
    EXPECT_EQ(ex.get_algId(), gost94);
    ex.put_algorithm(kGost94);
    EXPECT_EQ(ex.get_algId(), gost94);
    ex.put_algorithm(kSha256);
    EXPECT_EQ(ex.get_algId(), sha256);

    // Decoding goes through put_algorithm: the id follows the decoded OID.
    ex.decode(alg(kGost94, "0500").encode());
    EXPECT_EQ(ex.get_algId(), gost94);
    CAlgorithmIdentifier& base = ex;
    base.decode(alg(kSha256).encode());
    EXPECT_EQ(ex.get_algId(), sha256);

    // Replacing the OID through the base class does not leave a stale id behind.
    base = alg(kGost94);
    EXPECT_EQ(ex.get_algId(), gost94);
    base.assign(alg(kSha256));
    EXPECT_EQ(ex.get_algId(), sha256);
    CAlgorithmIdentifier other = alg(kGost94);
    base.swap(other);
    EXPECT_EQ(ex.get_algId(), gost94);

    // Copies keep the id; an unknown OID gives 0 and NTE_BAD_ALGID, looked up again next time.
    const CAlgorithmIdentifierEx copy(ex);
    EXPECT_EQ(copy.get_algId(), gost94);
    CAlgorithmIdentifierEx unknown("1.2.3.4.5");
    SetLastError(0);
    EXPECT_EQ(unknown.get_algId(), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)NTE_BAD_ALGID);
    unknown.put_algorithm(kGost94);
    EXPECT_EQ(unknown.get_algId(), gost94);
}

TEST(Asn1Algorithm, BigIntegerCompare) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    const Case cases[] = {
        {"00FF", "FF", 1},  {"007F", "7F", 0},  {"FF80", "80", 0},     {"FF7F", "80", -1},
        {"0100", "7F", 1},  {"", "01", -1},     {"", "FF", 1},         {"", "", 0},
        {"", "00", 0},      {"", "0000", 0},    {"80", "7F", -1},      {"FFFF", "FF", 0},
        {"FF00", "FF", -1}, {"0001", "02", -1}, {"000100", "00FF", 1}, {"FE", "FF", -1},
        {"8000", "80", -1}, {"12", "12", 0},    {"1234", "1235", -1},  {"00", "FF", 1},
    };
    for (const Case& c : cases) {
        CBigInteger a(hexBlob(c.a)), b(hexBlob(c.b));
        EXPECT_EQ(a.compare(b), c.expected) << c.a << " vs " << c.b;
        EXPECT_EQ(b.compare(a), -c.expected) << c.b << " vs " << c.a;
        EXPECT_EQ(a == b, c.expected == 0);
        EXPECT_EQ(a < b, c.expected < 0);
        EXPECT_EQ(a >= b, c.expected >= 0);
    }
}

TEST(Asn1Algorithm, BigIntegerArithmetic) {
    CBigInteger v(hexBlob("FFFF"));
    ++v;
    EXPECT_EQ(hexOf(v.get_value()), "0000");  // wraps without growing
    v = CBigInteger(hexBlob("00FF"));
    CBigInteger old = v++;
    EXPECT_EQ(hexOf(old.get_value()), "00FF");
    EXPECT_EQ(hexOf(v.get_value()), "0100");
    v = CBigInteger(hexBlob("00FFFF"));
    v.increment(1);
    EXPECT_EQ(hexOf(v.get_value()), "000000");
    CBigInteger empty;
    ++empty;
    EXPECT_EQ(empty.cbData(), 0u);

    struct AddCase {
        const char* a;
        const char* b;
        const char* sum;
        int carry;
    };
    const AddCase adds[] = {
        {"00FF", "0001", "0100", 0}, {"FFFF", "0001", "0000", 1}, {"", "", "", 0},
        {"7F", "01", "80", 0},       {"FF", "FF", "FE", 1},
    };
    for (const AddCase& c : adds) {
        CBigInteger a(hexBlob(c.a));
        EXPECT_EQ(a.add(CBigInteger(hexBlob(c.b))), c.carry) << c.a;
        EXPECT_EQ(hexOf(a.get_value()), c.sum) << c.a;
    }
    CBigInteger two(hexBlob("0001"));
    EXPECT_EQ(hresultOf([&] { two.add(CBigInteger(hexBlob("000001"))); }), E_INVALIDARG);
    EXPECT_EQ(hexOf(two.get_value()), "0001");

    EXPECT_EQ(hexOf(CBigInteger(hexBlob("FF")).abs().get_value()), "7F");
    EXPECT_EQ(hexOf(CBigInteger(hexBlob("8001")).abs().get_value()), "0001");
    EXPECT_EQ(CBigInteger().abs().cbData(), 0u);

    CBigInteger filled(3);
    filled.pbData()[0] = 0x12;
    EXPECT_EQ(hexOf(filled.get_value()), "120000");
}
