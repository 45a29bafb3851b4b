// Extensions, general names, distribution points, access descriptions, PKI status and content
// info: decoded from objects made by openssl and the test PKI, re-encoded byte for byte, copied,
// compared and printed; the edge cases where the classes decide something themselves.
#include <gtest/gtest.h>

#include "asn1/cert_id.h"
#include "asn1/content_info.h"
#include "asn1/dist_point.h"
#include "asn1/extension.h"
#include "asn1/name.h"
#include "asn1/pki_status.h"
#include "asn1_test_util.h"
#include "der_edit.h"
#include "pki_objects.h"

using namespace Trovane::ASN1;
using asn1sys::hexBlob;
using asn1sys::hexOf;

namespace {

// Expected where bytes cannot be read or written as the structure they should be, such as an empty
// blob given to fromOctetString. Many refusals of a value, such as a text that is no OID, give
// E_INVALIDARG instead.
const HRESULT kCoding = (HRESULT)0x80093101;

// A self-signed certificate with every GeneralName alternative the classes hold and the
// distribution point forms, made by openssl.
const Trovane::CBlob& everyNameCert() {
    // The certificate is made on the first call and kept for the rest of the process, since
    // generating an RSA key is slow and several tests read it. If openssl fails the blob stays
    // empty, and the next call tries again.
    static Trovane::CBlob der;
    if (der.empty()) {
        // The order of the names and points here is the order the tests expect. [dn] may stay
        // empty because the subject comes from the command line. [dir] is used twice, as a
        // subjectAltName entry and as the issuer of dp1, and dp2 leaves out reasons so that an
        // absent field is covered too.
        asn1sys::writeFile("names.cnf", R"([req]
distinguished_name = dn
[dn]
[ext]
subjectAltName = email:a@example.com,DNS:www.example.com,IP:192.0.2.1,IP:2001:db8::1,URI:http://example.com/a?b=c,RID:1.2.643.100.1,dirName:dir
crlDistributionPoints = dp1,dp2
authorityInfoAccess = OCSP;URI:http://127.0.0.1/ocsp,caIssuers;URI:http://127.0.0.1/ca.crt
[dir]
C = RU
O = Example, Inc.
CN = Dir Name
[dp1]
fullname = URI:http://127.0.0.1/a.crl,URI:ldap://127.0.0.1/cn=x
reasons = keyCompromise,CACompromise,AACompromise
CRLissuer = dirName:dir
[dp2]
fullname = DNS:crl.example.com
)");
        // openssl runs inside the test home, so the bare file names here are the files that
        // writeFile and homeFile address. -nodes keeps it from asking for a pass phrase.
        asn1sys::openssl(
            "req -x509 -newkey rsa:2048 -nodes -keyout names.key -subj /CN=names "
            "-config names.cnf -extensions ext -days 1 -outform DER -out names.der");
        der = asn1sys::fileBlob(asn1sys::homeFile("names.der"));
    }
    return der;
}

}  // namespace

TEST(Asn1PkixValues, GeneralNamesOfEveryAlternative) {
    Trovane::CBlob san = asn1sys::certExtension(everyNameCert(), "2.5.29.17");
    CGeneralNames names;
    asn1Decode<ASN1T_GeneralNames_traits>(san, names);
    // One text per name, in the order of the subjectAltName line of the configuration. Both IP
    // addresses print a fixed text, so their bytes are checked separately below.
    const wchar_t* texts[] = {
        L"rfc822Name: a@example.com",
        L"dNSName: www.example.com",
        L"iPAddress: (to string is not implemented)",
        L"iPAddress: (to string is not implemented)",
        L"uniformResourceIdentifier: http://example.com/a?b=c",
        L"registeredID: 1.2.643.100.1",
        L"directoryName: C=RU,O=Example\\, Inc.,CN=Dir Name",
    };
    ASSERT_EQ(names.size(), 7u);
    size_t i = 0;
    for (const CGeneralName& name : names) {
        EXPECT_EQ(name.toString().str(), texts[i++]);
        // The copy and the value read back from the encoding must both equal the original, which
        // tests copying, comparing and coding of each alternative at once.
        CGeneralName copy(name), decoded;
        decoded.decode(name.encode());
        EXPECT_TRUE(copy == name && decoded == name);
    }
    EXPECT_EQ(hexOf(names.front().encode()), "810D61406578616D706C652E636F6D");
    // A getter for an alternative that is not the one held returns null, so callers can probe
    // without asking for the type first.
    EXPECT_EQ(names.begin()->get_dNSName(), nullptr);
    EXPECT_EQ(hexOf(*std::next(names.begin(), 2)->get_iPAddress()), "C0000201");
    EXPECT_EQ(std::next(names.begin(), 3)->get_iPAddress()->cbData(), 16u);
    EXPECT_EQ(hexOf(asn1Encode<ASN1T_GeneralNames_traits>(names)), hexOf(san));

    CGeneralName name = names.back();
    name.put_dNSName(L"x");  // replaces the directoryName
    EXPECT_EQ(name.get_directoryName(), nullptr);
    EXPECT_TRUE(name != names.back());
    // A default name holds no alternative: type 0 and an empty text, but no encoding, because a
    // CHOICE must have one of its alternatives.
    CGeneralName none;
    EXPECT_EQ(none.get_type(), 0u);
    EXPECT_EQ(none.toString().str(), L"");
    EXPECT_EQ(hresultOf([&] { none.encode(); }), E_INVALIDARG);
    // The setter takes the text unchecked; whether it is an OID is decided only when the name is
    // encoded. The same goes for the non-ASCII URI below.
    name.put_registeredID(L"not an oid");
    EXPECT_EQ(hresultOf([&] { name.encode(); }), E_INVALIDARG);
    name.put_uniformResourceIdentifier(L"http://\x0436.example/");  // IA5 holds ASCII only
    EXPECT_EQ(hresultOf([&] { name.encode(); }), E_INVALIDARG);
    // otherName (here from openssl's asn1parse) is not held: the list does not decode.
    Trovane::CBlob other = asn1sys::genconf(
        "asn1=SEQUENCE:names\n[names]\no=IMPLICIT:0C,SEQUENCE:on\n[on]\nt=OID:1.2.3\n"
        "v=EXPLICIT:0C,UTF8:x\n");
    // Decoding goes into a filled list to show that a refused element leaves the target with its 7
    // names rather than half replaced.
    CGeneralNames kept = names;
    EXPECT_EQ(hresultOf([&] { asn1Decode<ASN1T_GeneralNames_traits>(other, kept); }), E_INVALIDARG);
    EXPECT_EQ(kept.size(), 7u);
}

// Copies of a choice share one holder until one of them is changed: a put or clear on a copy
// leaves every other copy as it was, and a value moved in leaves its source empty.
TEST(Asn1PkixValues, ChoiceCopiesShareUntilChanged) {
    // The getters return pointers into the holder, so equal pointers prove that two names share it
    // and different results after a put prove that they have parted.
    CGeneralName a;
    a.put_directoryName(hexBlob("3000"));
    CGeneralName b(a), c;
    c = a;
    EXPECT_EQ(b.get_directoryName(), a.get_directoryName());  // one holder, not a deep copy
    EXPECT_EQ(c.get_directoryName(), a.get_directoryName());
    // Each of the two copies is changed in its own way, one by a put and one by clear, and a must
    // keep its directoryName after both.
    b.put_dNSName(L"x");
    c.clear();
    ASSERT_NE(a.get_directoryName(), nullptr);
    EXPECT_EQ(hexOf(*a.get_directoryName()), "3000");
    EXPECT_EQ(b.get_directoryName(), nullptr);
    EXPECT_STREQ(b.get_dNSName(), L"x");
    EXPECT_EQ(c.get_type(), 0u);
    // Assignment over a cleared name makes it share again, now with b: 82 is context tag 2,
    // dNSName, with the single letter x.
    c = b;
    EXPECT_EQ(hexOf(c.encode()), "820178");

    Trovane::CBlob encoded = hexBlob("3000");
    a.put_directoryName(std::move(encoded));
    EXPECT_TRUE(encoded.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
    EXPECT_EQ(hexOf(*a.get_directoryName()), "3000");

    const char* kSha1 = "1.3.14.3.2.26";
    // The same rule for a choice whose alternative is itself an object: h holds a hash with its
    // algorithm, and g, a copy of h, switches to the plain SHA-1 form.
    COtherHash h(COtherHashAlgAndValue(hexBlob("01"), CAlgorithmIdentifier(kSha1)));
    COtherHash g = h;
    g.put_sha1Hash(hexBlob("02"));
    ASSERT_NE(h.get_otherHash(), nullptr);
    EXPECT_EQ(hexOf(h.get_otherHash()->get_hashValue()), "01");
    EXPECT_STREQ(h.get_otherHash()->get_hashAlgorithm().get_algorithm(), kSha1);
    EXPECT_EQ(hexOf(*g.get_sha1Hash()), "02");
    COtherHashAlgAndValue value(hexBlob("03"), CAlgorithmIdentifier(kSha1));
    // The move empties the source value but must not reach h, which still holds the hash 01 from
    // before g was first changed.
    g.put_otherHash(std::move(value));
    EXPECT_TRUE(value.get_hashValue().empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(hexOf(g.get_otherHash()->get_hashValue()), "03");
    EXPECT_EQ(hexOf(h.get_otherHash()->get_hashValue()), "01");

    // An identifier's issuer and serial is shared by its copies the same way.
    CGeneralNames issuer;
    issuer.push_back(a);
    CIssuerSerial serial(issuer, CBigInteger(hexBlob("05")));
    COtherCertID id(hexBlob("01"));
    // The issuer and serial number are optional, so they are passed by pointer, and null removes
    // them.
    id.put_issuerSerial(&serial);
    COtherCertID copy(id);
    EXPECT_EQ(copy.get_issuerSerial(), id.get_issuerSerial());
    CIssuerSerial other(issuer, CBigInteger(hexBlob("06")));
    // Giving the copy another serial number, and later none, must leave the 05 of the original in
    // place.
    copy.put_issuerSerial(&other);
    EXPECT_EQ(hexOf(id.get_issuerSerial()->get_serialNumber().get_value()), "05");
    EXPECT_EQ(hexOf(copy.get_issuerSerial()->get_serialNumber().get_value()), "06");
    copy.put_issuerSerial(nullptr);
    EXPECT_EQ(copy.get_issuerSerial(), nullptr);
    EXPECT_NE(id.get_issuerSerial(), nullptr);
}

TEST(Asn1PkixValues, DistributionPointsAndAccess) {
    Trovane::CBlob dps = asn1sys::certExtension(everyNameCert(), "2.5.29.31");
    CCRLDistPointsSyntax points;
    asn1Decode<ASN1T_CRLDistPointsSyntax_traits>(dps, points);
    ASSERT_EQ(points.size(), 2u);
    const CDistributionPoint& first = points.front();
    ASSERT_NE(first.get_reasons(), nullptr);
    // The three reasons named in dp1 come back combined into one value of OR-ed flags.
    EXPECT_EQ(first.get_reasons()->get_value(), CReasonFlags::keyCompromise |
                                                    CReasonFlags::cACompromise |
                                                    CReasonFlags::aACompromise);
    EXPECT_EQ(first.get_distributionPoint()->get_fullName()->size(), 2u);
    EXPECT_EQ(first.get_cRLIssuer()->front().toString().str(),
              L"directoryName: C=RU,O=Example\\, Inc.,CN=Dir Name");
    // dp2 has no reasons, and an absent field reads as null, not as an empty set of flags.
    EXPECT_EQ(points.back().get_reasons(), nullptr);
    EXPECT_EQ(hexOf(asn1Encode<ASN1T_CRLDistPointsSyntax_traits>(points)), hexOf(dps));
    CDistributionPoint copy = first;
    EXPECT_TRUE(copy == first && copy != points.back());

    // An empty but present cRLIssuer is left out, so it reads back absent.
    CDistributionPoint point;
    CGeneralNames empty;
    point.put_cRLIssuer(&empty);
    CDistributionPoint read;
    read.decode(point.encode());
    EXPECT_EQ(read.get_cRLIssuer(), nullptr);
    // Comparison does tell an empty list from an absent one, so this point is not equal to its own
    // round trip.
    EXPECT_TRUE(read != point);
    // nameRelativeToCRLIssuer: a present name without an alternative.
    read.decode(hexBlob("300FA00DA10B3009060355040313025858"));
    // In the bytes above, A0 is the distributionPoint field and A1 inside it the relative form.
    // The field is therefore reported as present, but with type 0, since the classes hold no such
    // alternative.
    ASSERT_NE(read.get_distributionPoint(), nullptr);
    EXPECT_EQ(read.get_distributionPoint()->get_type(), 0u);

    // get_flag accepts several flags at once and is true when one of them is set; here just
    // keyCompromise of the pair is.
    CReasonFlags flags(1u << 20 | CReasonFlags::keyCompromise);
    EXPECT_TRUE(flags.get_bit(33) && flags.get_flag((CReasonFlags::Flag)(2 | 4)));
    point.put_reasons(&flags);
    read.decode(point.encode());
    // Bit 20 is not among the reasons, so it is dropped on the way through the encoding and
    // keyCompromise alone remains.
    EXPECT_EQ(read.get_reasons()->get_value(), (uint32_t)CReasonFlags::keyCompromise);

    Trovane::CBlob aia = asn1sys::certExtension(everyNameCert(), "1.3.6.1.5.5.7.1.1");
    CAuthorityInfoAccessSyntax access;
    access.decode(aia);
    ASSERT_EQ(access.size(), 2u);
    // The entries keep the order of the configuration, so the OCSP method comes before caIssuers.
    EXPECT_STREQ(access.front().get_accessMethod(), "1.3.6.1.5.5.7.48.1");
    EXPECT_EQ(access.front().get_accessLocation().toString().str(),
              L"uniformResourceIdentifier: http://127.0.0.1/ocsp");
    EXPECT_TRUE(access.encode() == aia);
    // An access description can be built with an empty method, but it cannot be encoded.
    CAccessDescription bad("", access.front().get_accessLocation());
    EXPECT_EQ(hresultOf([&] { bad.encode(); }), E_INVALIDARG);
    EXPECT_TRUE(CAccessDescription(access.front()) == access.front());
}

// Every certificate and CRL extension of the test PKI reads and writes back byte for byte.
TEST(Asn1PkixValues, ExtensionsOfTheTestPki) {
    // Covers certificates of different roles, an intermediate, a signer, a time-stamp and an OCSP
    // one, so that different sets of extensions are read.
    for (const char* name : {"inter-gost", "signer-gost2012-512", "tsa-rsa", "ocsp-gost"}) {
        Trovane::CBlob der = asn1sys::certExtensions(asn1sys::pkiBlob(std::string(name) + ".der"));
        CExtensions extensions;
        extensions.decode(der);
        EXPECT_TRUE(extensions.encode() == der) << name;
        EXPECT_TRUE(CExtensions(extensions) == extensions);
    }
    CExtensions extensions;
    extensions.decode(asn1sys::certExtensions(asn1sys::pkiBlob("tsa-gost.der")));
    auto eku = extensions.find("2.5.29.37");
    ASSERT_NE(eku, extensions.end());
    EXPECT_TRUE(eku->get_critical());
    size_t count = extensions.size();
    // The place is noted as a distance before the insert, because the iterator itself need not
    // stay valid once the list has changed.
    auto position = std::distance(extensions.begin(), eku);
    // insert with an OID that is already in the list replaces that extension where it stands: the
    // count and the place stay, and only the critical flag turns to false.
    extensions.insert(CExtension(CExtValue("2.5.29.37", eku->get_extnValue()), false));
    EXPECT_EQ(extensions.size(), count);
    EXPECT_EQ(std::distance(extensions.begin(), extensions.find("2.5.29.37")), position);
    EXPECT_FALSE(extensions.find("2.5.29.37")->get_critical());
    // Erasing an OID that is not there does nothing and raises nothing.
    extensions.erase("1.2.3.4");
    EXPECT_EQ(extensions.size(), count);
    EXPECT_EQ(hresultOf([] { CExtension().encode(); }), E_INVALIDARG);

    // A list with a duplicate keeps both; find and erase reach the first.
    CExtension a(CExtCRLReason(crlReasonKeyCompromise), false);
    CExtension b(CExtCRLReason(crlReasonSuperseded), true);
    // The initializer list, unlike insert, does not merge extensions of one OID, and neither does
    // decode. This is how a list with duplicates comes about.
    CExtensions twice{a, b};
    CExtensions read;
    read.decode(twice.encode());
    ASSERT_EQ(read.size(), 2u);
    EXPECT_TRUE(*read.find("2.5.29.21") == a);
    read.erase("2.5.29.21");
    EXPECT_TRUE(read.front() == b);
    // The order of extensions is part of the value.
    EXPECT_TRUE((CExtensions{a, b}) != (CExtensions{b, a}));
    EXPECT_TRUE(CExtension(CExtCRLReason(), false).get_extnValue().empty());
}

TEST(Asn1PkixValues, TypedExtensionValues) {
    // The reason code of the revoked certificate in the intermediate's CRL, as openssl wrote it.
    Trovane::CBlob crl = asn1sys::pkiBlob("inter-gost.crl");
    // The CRL is opened with the asn1data coder, because just the extensions of its first revoked
    // entry are wanted. derOf encodes that member again, and CExtensions then reads it like any
    // other list.
    ASN1BERDecodeBuffer buf(crl.pbData(), crl.cbData());
    asn1data::ASN1T_CertificateList list{};
    asn1data::ASN1C_CertificateList coder(buf, list);
    ASSERT_GE(coder.decode(), 0);
    auto* entry =
        rtSeqOfAt<asn1data::ASN1T_RevokedCertificate>(list.tbsCertList.revokedCertificates, 0);
    ASSERT_NE(entry, nullptr);
    Trovane::CBlob entryExtensions =
        asn1sys::derOf<asn1data::ASN1T_Extensions, asn1data::ASN1C_Extensions>(
            entry->crlEntryExtensions);
    CExtensions crlEntry;
    crlEntry.decode(entryExtensions);
    auto reason = crlEntry.find(CExtCRLReason::kOid);
    ASSERT_NE(reason, crlEntry.end());
    // extnValue is handed to the typed class, which decodes it and gives the reason as a number.
    EXPECT_EQ(CExtCRLReason(reason->get_extnValue()).get_reason(), crlReasonKeyCompromise);

    CExtHoldInstructionCode hold("1.2.840.10040.2.2");
    EXPECT_STREQ(CExtHoldInstructionCode(hold.get_value()).get_code(), "1.2.840.10040.2.2");
    // This class encodes its value on construction, so a text that is no OID is refused at once
    // and not at a later encode.
    EXPECT_EQ(hresultOf([] { CExtHoldInstructionCode("x"); }), E_INVALIDARG);
    Trovane::CDateTime when(2030, 5, 6, 7, 8, 9);
    EXPECT_TRUE(CExtInvalidityDate(CExtInvalidityDate(when).get_value()).get_invalidityDate() ==
                when);
    // The list starts with one empty name, which is then filled in place.
    CGeneralNames issuer(1);
    issuer.front().put_dNSName(L"ca.example");
    EXPECT_EQ(CExtCertificateIssuer(CExtCertificateIssuer(issuer).get_value()).get_issuer().size(),
              1u);
    // The value of the hold instruction is an OID, which cannot be read as the enumerated reason
    // code.
    EXPECT_EQ(hresultOf([&] { CExtCRLReason bad(hold.get_value()); }), kCoding);

    // A failing setter leaves field and value as they were.
    CExtHoldInstructionCode kept("1.2.3");
    Trovane::CBlob before = kept.get_value();
    EXPECT_EQ(hresultOf([&] { kept.put_code("bad"); }), E_INVALIDARG);
    EXPECT_STREQ(kept.get_code(), "1.2.3");
    EXPECT_TRUE(kept.get_value() == before);

    // 80 is context tag 0, notBefore, and 0F the 15 characters of 20300506070809Z. With that field
    // removed too, an empty SEQUENCE is left and nothing is raised.
    CExtPrivateKeyUsagePeriod period(&when, nullptr);
    EXPECT_EQ(hexOf(period.get_value()), "3011800F32303330303530363037303830395A");
    period.put_notBefore(nullptr);
    EXPECT_EQ(hexOf(period.get_value()), "3000");
    // The same time under tag 81 is notAfter, so the other field must read as null.
    CExtPrivateKeyUsagePeriod read(hexBlob("3011810F32303330303530363037303830395A"));
    EXPECT_EQ(read.get_notBefore(), nullptr);
    EXPECT_TRUE(*read.get_notAfter() == when);
}

TEST(Asn1PkixValues, TimeChoice) {
    struct Case {
        Trovane::CDateTime time;
        unsigned type;
        const char* der;
    };
    // The form is chosen by year: 1950 to 2049 go out as UTCTime (17) with a two-digit year,
    // everything else here as GeneralizedTime (18) with four digits. The rows sit on both sides of
    // each border.
    const Case cases[] = {
        {Trovane::CDateTime(2049, 12, 31, 23, 59, 59), CTimeChoice::utcTime,
         "170D3439313233313233353935395A"},
        {Trovane::CDateTime(2050, 1, 1, 0, 0, 0), CTimeChoice::generalTime,
         "180F32303530303130313030303030305A"},
        {Trovane::CDateTime(1949, 12, 31, 0, 0, 0), CTimeChoice::generalTime,
         "180F31393439313233313030303030305A"},
        {Trovane::CDateTime(1950, 1, 1, 0, 0, 0), CTimeChoice::utcTime,
         "170D3530303130313030303030305A"},
    };
    for (const Case& c : cases) {
        CTimeChoice t(c.time);
        EXPECT_EQ(t.get_type(), c.type);
        EXPECT_EQ(hexOf(t.encode()), c.der);
        CTimeChoice back;
        back.decode(t.encode());
        EXPECT_TRUE(*back.get_time() == c.time);
    }
    // A GeneralizedTime of 2030 comes back as utcTime; a fraction is dropped.
    CTimeChoice t;
    // 0x13 is the 19 characters of 20300101000000.123Z. The type reported follows from the year,
    // not from the tag that was read, so encoding this object again would not give these bytes.
    t.decode(hexBlob("181332303330303130313030303030302E3132335A"));
    EXPECT_EQ(t.get_type(), (unsigned)CTimeChoice::utcTime);
    EXPECT_EQ(t.get_time()->millisecond(), 0u);
    // The helpers add and remove the OCTET STRING header, 04 and the length; an empty blob has no
    // header to remove and is refused.
    EXPECT_EQ(hexOf(toOctetString(hexBlob("010203"))), "0403010203");
    EXPECT_EQ(hexOf(fromOctetString(hexBlob("0403010203"))), "010203");
    EXPECT_EQ(hresultOf([] { fromOctetString(Trovane::CBlob()); }), kCoding);
}

TEST(Asn1PkixValues, StatusAndFreeText) {
    CPKIStatusInfo granted(pkiStatusGranted);
    EXPECT_EQ(hexOf(granted.encode()), "3003020100");
    // Bits of a BIT STRING count from the top of the first byte and trailing zero bits are cut.
    // Bit 2 is therefore 0x20 in a single byte, whose lower five bits are unused.
    CPKIFailureInfo bit2(1u << 2), bit25(1u << 25);
    EXPECT_EQ(hexOf(bit2.encode()), "03020520");
    EXPECT_EQ(hexOf(bit25.encode()), "03050600000040");  // 26 bits: six unused
    // The failure bits are held as a 32-bit value, so 31 is the highest number a setter takes.
    EXPECT_EQ(hresultOf([&] { bit2.put_bit(32, true); }), E_INVALIDARG);
    // A failure bit beyond 31 in an encoding raises.
    EXPECT_EQ(hresultOf([] { CPKIFailureInfo().decode(hexBlob("0306070000000080")); }),
              E_INVALIDARG);

    CPKIFreeText texts(L"\x0422\x0435\x043A\x0441\x0442", CLanguageTagRuRu());
    texts.insert(CPKIFreeTextString(L"text", CLanguageTagEnUs()));
    texts.insert(CPKIFreeTextString(L"any", CLanguageTagDefaultRead()));
    // push_back adds the text as it is, while insert looks at the language first, as the
    // replacement further down shows.
    texts.push_back(CPKIFreeTextString(L"", CLanguageTag("")));
    CPKIStatusInfo rejected(pkiStatusRejection);
    // Two bits that lie in different bytes of the encoding, so that the round trip covers more
    // than the first byte.
    rejected.put_failureInfo(CPKIFailureInfo(1u << 5 | 1u << 25));
    rejected.put_statusString(texts);
    Trovane::CBlob der = rejected.encode();
    CPKIStatusInfo read;
    read.decode(der);
    EXPECT_EQ(read.get_pkiStatus(), pkiStatusRejection);
    EXPECT_TRUE(read.get_failureInfo() == rejected.get_failureInfo());
    EXPECT_TRUE(read.get_statusString() == texts);
    // Language tags compare without regard to case.
    EXPECT_TRUE(CLanguageTag("RU-RU") == CLanguageTagRuRu());
    EXPECT_STREQ(texts.find(CLanguageTagEnUs())->get_value(), L"text");
    // Taken as a single text, the list gives its Russian entry here; once the list is empty the
    // same access raises.
    EXPECT_STREQ(static_cast<const CPKIFreeTextString&>(texts).get_value(),
                 L"\x0422\x0435\x043A\x0441\x0442");
    // The list already has an en-us text, so insert replaces it and the size stays at 4.
    texts.insert(CPKIFreeTextString(L"new", CLanguageTagEnUs()));
    EXPECT_EQ(texts.size(), 4u);
    // The default-read tag stands for the whole list when removing: all four texts go, not just
    // the one inserted under that tag.
    texts.remove(CLanguageTagDefaultRead());
    EXPECT_TRUE(texts.empty());
    EXPECT_EQ(hresultOf([&] { static_cast<const CPKIFreeTextString&>(texts).get_value(); }),
              E_INVALIDARG);
    // The "ru-ru" prefix as the system writes it.
    EXPECT_NE(hexOf(der).find("E0B881E0B9B2E0B9B5E0B8ADE0B9B2E0B9B5E0B9BE"), std::string::npos);
    // An unclosed tag and invalid UTF-8 are refused.
    EXPECT_EQ(hresultOf([] {
                  // The text consists of E0B881 alone, the character that opens the language
                  // prefix shown above, with no closing E0B9BE after it.
                  CPKIStatusInfo().decode(
                      hexBlob("300A0201003005"
                              "0C03E0B881"));
              }),
              E_INVALIDARG);
    // A text that is not UTF-8 reaches the free-text reader, which names the fault.
    EXPECT_EQ(hresultOf([] {
                  // FF cannot occur in UTF-8, and the result differs from that of the unclosed
                  // tag, so a caller can tell the two apart.
                  CPKIStatusInfo().decode(
                      hexBlob("30080201003003"
                              "0C01FF"));
              }),
              (HRESULT)0x8009310E);

    CInfoTypeAndValueList infos;
    infos.insert(CInfoTypeAndValue("1.2.3", hexBlob("0500")));
    // A second entry of the same type replaces the first, value included, so one entry without a
    // value is left.
    infos.insert(CInfoTypeAndValue("1.2.3"));
    EXPECT_EQ(infos.size(), 1u);
    EXPECT_TRUE(infos.front().get_infoValue().empty());
    // Removing a type that is not there raises, unlike erase on CExtensions, which ignores it.
    EXPECT_EQ(hresultOf([&] { infos.remove("9.9"); }), E_INVALIDARG);
    ASN1BERDecodeBuffer buffer;
    ASN1TSeqOfList list = nullptr;
    ASN1TavList_Encode(infos, list, buffer);
    // The target starts with an entry of its own. Equality with infos afterwards shows that
    // parsing replaces the old content and does not add to it.
    CInfoTypeAndValueList back{CInfoTypeAndValue("4.5")};
    ASN1TavList_Parse(list, back);
    EXPECT_TRUE(back == infos);

    CCertId id;
    id.issuer.put_dNSName(L"ca");
    id.serialNumber = CBigInteger(hexBlob("0101"));
    CRevAnnContent announcement(pkiStatusRevocationWarning, id,
                                Trovane::CDateTime(2030, 1, 1, 0, 0, 0),
                                Trovane::CDateTime(2029, 1, 1, 0, 0, 0));
    // The list is present but empty, the same case as the empty cRLIssuer of a distribution point.
    CExtensions none;
    announcement.put_crlDetails(&none);
    CRevAnnContent again;
    again.decode(announcement.encode());
    EXPECT_EQ(again.get_crlDetails(), nullptr);  // an empty list is not written
    EXPECT_TRUE(again.get_certId().issuer == id.issuer);
    EXPECT_TRUE(again.get_willBeRevokedAt() == announcement.get_willBeRevokedAt());
}

TEST(Asn1PkixValues, ContentAndSignerInfo) {
    asn1sys::writeFile("data.txt", "content");
    // The steps below read ci.der, so the test stops here if openssl could not write it. -binary
    // keeps the content from being converted as text.
    ASSERT_TRUE(
        asn1sys::openssl("cms -sign -binary -in data.txt -outform DER -out ci.der -signer '" +
                         trv_test::pki_file("signer-rsa.pem") + "' -inkey '" +
                         trv_test::pki_file("signer-rsa.key.pem") + "' -md sha256"));
    Trovane::CBlob cms = asn1sys::fileBlob(asn1sys::homeFile("ci.der"));
    CContentInfo info;
    info.decode(cms);
    EXPECT_STREQ(info.get_contentType(), "1.2.840.113549.1.7.2");
    // Built from the two getters alone, the copy must give the message byte for byte, so type and
    // content carry everything.
    CContentInfo copy(info.get_contentType(), info.get_content());
    EXPECT_TRUE(copy.encode() == cms);
    EXPECT_EQ(hresultOf([] { CContentInfo().encode(); }), E_INVALIDARG);
    // The type says SignedData but the content is a NULL. Encoding checks the content against its
    // type and refuses the pair.
    CContentInfo wrong("1.2.840.113549.1.7.2", hexBlob("0500"));
    EXPECT_EQ(hresultOf([&] { wrong.encode(); }), kCoding);

    asn1sys::SignerParts parts = asn1sys::firstSigner(cms);
    CSignerInfo signer;
    asn1Decode<ASN1T_SignerInfo_traits>(parts.signerInfo, signer);
    // Version 1 goes with a signer named by issuer and serial number; the next test covers version
    // 3, the key identifier form.
    EXPECT_EQ(signer.get_version(), 1u);
    EXPECT_STREQ(signer.get_digestAlgorithm().get_algorithm(), "2.16.840.1.101.3.4.2.1");
    // 256 bytes are the size of a signature by a 2048-bit RSA key.
    EXPECT_EQ(signer.get_signature().cbData(), 256u);
    EXPECT_EQ(hexOf(signer.get_serialNumber().get_value()), "2101");
    CName issuer;
    issuer.decode(signer.get_issuer());
    EXPECT_EQ(issuer.toString().str(), L"C=RU,O=Trovane Test,CN=Trovane Test RSA CA");
    // Changing the issuer of the copy is enough to make the two unequal, so the comparison takes
    // the issuer into account.
    CSignerInfo other = signer;
    EXPECT_TRUE(other == signer);
    other.put_issuer(CName(L"C=RU").encode());
    EXPECT_TRUE(other != signer);
}

// The signer's issuer comes out as the message carries it (here with a long-form length, which
// DER would write short); a signer named by its key identifier comes out with that identifier and
// no issuer or serial number, and a sid of neither form is refused without touching the object
// read into.
TEST(Asn1PkixValues, SignerInfoKeepsTheIssuerAsReceived) {
    // The message is made again here so that this test can run without the one before it.
    asn1sys::writeFile("data.txt", "content");
    ASSERT_TRUE(
        asn1sys::openssl("cms -sign -binary -in data.txt -outform DER -out ci.der -signer '" +
                         trv_test::pki_file("signer-rsa.pem") + "' -inkey '" +
                         trv_test::pki_file("signer-rsa.key.pem") + "' -md sha256"));
    asn1sys::SignerParts parts =
        asn1sys::firstSigner(asn1sys::fileBlob(asn1sys::homeFile("ci.der")));
    der_edit::Bytes signerInfo(parts.signerInfo.pbData(),
                               parts.signerInfo.pbData() + parts.signerInfo.cbData());
    // The SignerInfo is taken apart into its elements: field 0 is the version and field 1 the sid,
    // which in turn holds the issuer name and the serial number.
    std::vector<der_edit::Bytes> fields = der_edit::elements(signerInfo);
    std::vector<der_edit::Bytes> sid = der_edit::elements(fields.at(1));
    der_edit::Bytes name = sid.at(0);
    // The edit below needs a name whose length fits in one byte below 0x80, since it reuses that
    // byte.
    ASSERT_LT(name[1], 0x80);
    der_edit::Bytes berName = {0x30, 0x81};
    // Copying starts at the old length byte, so 30 40 followed by the content becomes 30 81 40 and
    // the same content: the same name, one byte longer.
    berName.insert(berName.end(), name.begin() + 1, name.end());
    sid[0] = berName;
    // Both enclosing sequences are built again, because the extra byte changes their lengths as
    // well.
    fields[1] = der_edit::constructed(0x30, sid);
    der_edit::Bytes ber = der_edit::constructed(0x30, fields);

    CSignerInfo signer;
    asn1Decode<ASN1T_SignerInfo_traits>(Trovane::CBlob(ber.data(), ber.size()), signer);
    // The comparison is with the edited bytes, so a reader that encodes the name anew would fail
    // here. The name must still decode to the same text.
    EXPECT_EQ(hexOf(signer.get_issuer()), hexOf(Trovane::CBlob(berName.data(), berName.size())));
    CName issuer;
    issuer.decode(signer.get_issuer());
    EXPECT_EQ(issuer.toString().str(), L"C=RU,O=Trovane Test,CN=Trovane Test RSA CA");

    fields[0] = {0x02, 0x01, 0x03};
    // Context tag 0 with four bytes is the key identifier form of the sid.
    fields[1] = {0x80, 0x04, 0x01, 0x02, 0x03, 0x04};
    der_edit::Bytes byKey = der_edit::constructed(0x30, fields);
    CSignerInfo before = signer;
    CSignerInfo keyed;
    asn1Decode<ASN1T_SignerInfo_traits>(Trovane::CBlob(byKey.data(), byKey.size()), keyed);
    EXPECT_EQ(keyed.get_version(), 3u);
    EXPECT_EQ(hexOf(keyed.get_keyIdentifier()), "01020304");
    EXPECT_EQ(keyed.get_issuer().cbData(), 0u);
    EXPECT_EQ(keyed.get_serialNumber().get_value().cbData(), 0u);
    // Only the version and the sid were exchanged, so the signature must come out as before.
    EXPECT_EQ(keyed.get_signature(), signer.get_signature());
    EXPECT_TRUE(keyed != signer);
    EXPECT_EQ(signer.get_keyIdentifier().cbData(), 0u);

    // The same four bytes under tag 1, which is no alternative of the sid. signer already holds a
    // value, and comparing it with the copy taken earlier shows that the refusal left it alone.
    fields[1] = {0x81, 0x04, 0x01, 0x02, 0x03, 0x04};
    der_edit::Bytes neither = der_edit::constructed(0x30, fields);
    EXPECT_EQ(hresultOf([&] {
                  asn1Decode<ASN1T_SignerInfo_traits>(
                      Trovane::CBlob(neither.data(), neither.size()), signer);
              }),
              kCoding);
    EXPECT_TRUE(signer == before);
}
