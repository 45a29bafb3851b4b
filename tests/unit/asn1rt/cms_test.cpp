// CMS messages made by openssl: DER and indefinite-length BER, content info, attributes and the
// table-constraint verdicts.
#include <gtest/gtest.h>

#include <string>

#include "asn1data/asn1data.h"
#include "test_util.h"

using namespace asn1data;
using asn1test::Bytes;
using asn1test::oidText;

namespace {

// Decoding takes two steps. ContentInfo leaves its content as an open type, that is, as raw
// encoded octets, and a second buffer then reads those octets as SignedData.
TEST(Asn1Cms, SignedMessageReencodesAndItsPartsDecode) {
    Bytes der = asn1test::fixtures().get("signed.der");
    // The inner parentheses keep the comma between the template arguments from splitting the
    // macro's argument in two.
    ASSERT_TRUE((asn1test::reencodes<ASN1C_ContentInfo, ASN1T_ContentInfo>(der)));
    ASN1BERDecodeBuffer buf(der.data(), der.size());
    ASN1T_ContentInfo ci{};
    ASSERT_EQ(asn1test::decodeWith<ASN1C_ContentInfo>(buf, ci), 0);
    EXPECT_EQ(oidText(ci.contentType), "1.2.840.113549.1.7.2");
    EXPECT_EQ(asn1DTC_ContentInfo(buf.getCtxtPtr(), &ci), 0);
    ASN1BERDecodeBuffer sb(ci.content.data, ci.content.numocts);
    ASN1T_SignedData sd{};
    ASSERT_EQ(asn1test::decodeWith<ASN1C_SignedData>(sb, sd), 0);
    EXPECT_EQ(sd.version, 1);
    ASSERT_NE(sd.encapContentInfo.eContent, nullptr);
    // The string is built from pointer and length, so the comparison covers exactly numocts octets
    // and needs no terminator.
    EXPECT_EQ(std::string((const char*)sd.encapContentInfo.eContent->data,
                          sd.encapContentInfo.eContent->numocts),
              "hello\n");
    EXPECT_EQ(rtSeqOfCount(sd.certificates), 2u);
    ASSERT_EQ(rtSeqOfCount(sd.signerInfos), 1u);
    auto* si = rtSeqOfAt<ASN1T_SignerInfo>(sd.signerInfos, 0);
    EXPECT_EQ(si->sid.t, T_SignerIdentifier_issuerAndSerialNumber);
    // Serial numbers are held as hex text that keeps the leading zero octet. DER needs that octet
    // here because A1 has its top bit set and would otherwise read as negative.
    EXPECT_STREQ(si->sid.u.issuerAndSerialNumber->serialNumber, "0x00A1B2C3");
    ASSERT_NE(si->signedAttrs, nullptr);
    for (size_t i = 0; i < rtSeqOfCount(si->signedAttrs); ++i) {
        auto* attr = rtSeqOfAt<ASN1T_Attribute>(si->signedAttrs, i);
        EXPECT_EQ(asn1DTC_Attribute(sb.getCtxtPtr(), attr), 0) << oidText(attr->attrType);
    }
    // The signed attributes as the signer wrote them (DER SET OF) re-encode identically.
    ASN1BEREncodeBuffer eb;
    // Encoded on its own, the set takes its universal tag: SET 0x11 plus the constructed bit 0x20
    // gives 0x31. Inside SignerInfo the same field carries the context tag [0] instead.
    ASN1C_SignedAttributes sa(eb, si->signedAttrs);
    ASSERT_GT(sa.encode(), 0);
    EXPECT_EQ(eb.getMsgPtr()[0], 0x31);
}

// A signer read as received: the issuer name of its identifier byte for byte, and its attributes
// written in the order held where SignerInfo sorts them.
TEST(Asn1Cms, SignerAsReceived) {
    Bytes der = asn1test::fixtures().get("signed.der");
    ASN1BERDecodeBuffer buf(der.data(), der.size());
    ASN1T_ContentInfo ci{};
    ASSERT_EQ(asn1test::decodeWith<ASN1C_ContentInfo>(buf, ci), 0);
    ASN1BERDecodeBuffer sb(ci.content.data, ci.content.numocts);
    ASN1T_SignedData sd{};
    ASSERT_EQ(asn1test::decodeWith<ASN1C_SignedData>(sb, sd), 0);
    auto* si = rtSeqOfAt<ASN1T_SignerInfo>(sd.signerInfos, 0);
    // This encoding is the baseline for the rest of the test. SignerInfo wrote it, so its
    // attributes are already in DER order.
    Bytes signer = asn1test::encodeWith<ASN1C_SignerInfo>(*si);
    ASSERT_FALSE(signer.empty());

    ASN1BERDecodeBuffer rb(signer.data(), signer.size());
    ASN1T_SignerInfoAsReceived received{};
    ASSERT_EQ(asn1test::decodeWith<ASN1C_SignerInfoAsReceived>(rb, received), 0);
    ASSERT_EQ(received.sid.t, T_SignerIdentifier_issuerAndSerialNumber);
    const ASN1TOpenType& issuer = received.sid.u.issuerAndSerialNumber->issuer;
    // The left side is the issuer's raw octets from the open type, the right side the parsed Name
    // encoded again.
    EXPECT_EQ(Bytes(issuer.data, issuer.data + issuer.numocts),
              asn1test::encodeWith<ASN1C_Name>(si->sid.u.issuerAndSerialNumber->issuer));
    EXPECT_EQ(asn1test::encodeWith<ASN1C_SignerInfoAsReceived>(received), signer);

    // At least two attributes are needed, because reversing a single one would give the same bytes
    // and the inequality below could not hold.
    size_t n = rtSeqOfCount(received.signedAttrs);
    ASSERT_GE(n, 2u);
    // The struct copy shares its pointers with received. Clearing signedAttrs makes the appends
    // start a new list instead of extending the one being read.
    ASN1T_SignerInfoAsReceived reversed = received;
    reversed.signedAttrs = nullptr;
    // The index is unsigned, so the loop runs from n down to 1 and reads i - 1. With n = 3 it
    // appends elements 2, 1 and 0.
    for (size_t i = n; i > 0; --i) {
        ASSERT_EQ(rtSeqOfAppend(rb.getCtxtPtr(), &reversed.signedAttrs,
                                rtSeqOfGet(received.signedAttrs, i - 1)),
                  0);
    }
    Bytes inOrder = asn1test::encodeWith<ASN1C_SignerInfoAsReceived>(reversed);
    // Reordering moves octets without adding any, so the size must match. The bytes must differ,
    // since an encoder that sorted the set would give the baseline back.
    ASSERT_EQ(inOrder.size(), signer.size());
    EXPECT_NE(inOrder, signer);
    ASN1BERDecodeBuffer back(inOrder.data(), inOrder.size());
    ASN1T_SignerInfoAsReceived again{};
    ASSERT_EQ(asn1test::decodeWith<ASN1C_SignerInfoAsReceived>(back, again), 0);
    EXPECT_EQ(oidText(rtSeqOfAt<ASN1T_Attribute>(again.signedAttrs, 0)->attrType),
              oidText(rtSeqOfAt<ASN1T_Attribute>(received.signedAttrs, n - 1)->attrType));
    // SignerInfo itself writes the same attributes in DER order.
    ASN1BERDecodeBuffer sorted(inOrder.data(), inOrder.size());
    ASN1T_SignerInfo plain{};
    ASSERT_EQ(asn1test::decodeWith<ASN1C_SignerInfo>(sorted, plain), 0);
    // Equality with the baseline shows two things: SignerInfo accepts the reversed set on input,
    // and it sorts the set on output.
    EXPECT_EQ(asn1test::encodeWith<ASN1C_SignerInfo>(plain), signer);
}

TEST(Asn1Cms, IndefiniteLengthMessageDecodesAndReencodesAsDer) {
    Bytes ber = asn1test::fixtures().get("signed_ber.der");
    ASSERT_GE(ber.size(), 2u);
    // The second octet is the first length octet after a one-octet tag, and 0x80 there means the
    // length is indefinite. The size check above makes this index valid.
    ASSERT_EQ(ber[1], 0x80);  // the fixture really is indefinite-length
    ASN1BERDecodeBuffer buf(ber.data(), ber.size());
    ASN1T_ContentInfo ci{};
    ASSERT_EQ(asn1test::decodeWith<ASN1C_ContentInfo>(buf, ci), 0);
    ASN1BERDecodeBuffer sb(ci.content.data, ci.content.numocts);
    ASN1T_SignedData sd{};
    ASSERT_EQ(asn1test::decodeWith<ASN1C_SignedData>(sb, sd), 0);
    ASSERT_NE(sd.encapContentInfo.eContent, nullptr);
    // The count covers content octets only, so any segment headers or end-of-contents octets left
    // in the value would make it larger.
    EXPECT_EQ(sd.encapContentInfo.eContent->numocts, 6u);
    Bytes der = asn1test::encodeWith<ASN1C_SignedData>(sd);
    ASSERT_FALSE(der.empty());
    EXPECT_NE(der[1], 0x80);
    // A second decode and encode must give the same bytes, so the DER form is stable once reached.
    EXPECT_TRUE((asn1test::reencodes<ASN1C_SignedData, ASN1T_SignedData>(der)));
}

// Each check looks up the identifier in a table and tests whether the open value has the type
// listed there. A mismatch gives ASN_E_CONSVIO, while an identifier without an entry gives 0.
TEST(Asn1Cms, TableConstraintVerdicts) {
    ASN1CTXT ctxt;
    ASSERT_EQ(rtInitContext(&ctxt), 0);
    struct Case {
        const char* oid;
        const char* value;
        int verdict;
    };
    // Values are whole encodings in hex, tag first. For example, 170D followed by 13 octets is the
    // UTCTime 240101000000Z, and 0C0161 is the UTF8String "a".
    const Case attrs[] = {
        {"1.2.840.113549.1.9.3", "06092A864886F70D010701", 0},  // contentType: an OID
        {"1.2.840.113549.1.9.3", "0403010203", ASN_E_CONSVIO},  // contentType: not an OID
        {"1.2.840.113549.1.9.4", "0403010203", 0},              // messageDigest
        {"1.2.840.113549.1.9.4", "0500", ASN_E_CONSVIO},
        {"1.2.840.113549.1.9.5", "170D3234303130313030303030305A", 0},  // signingTime
        {"1.2.840.113549.1.9.5", "0C0161", ASN_E_CONSVIO},
        {"1.2.3.4.5", "0C0161", 0},  // unknown: no verdict against it
    };
    for (const Case& c : attrs) {
        ASN1T_Attribute a{};
        ASSERT_EQ(rtOidFromText(c.oid, &a.attrType), 0);
        // An attribute holds a set of values, so the value goes in as a list element. The name and
        // algorithm cases below have a single value field.
        auto* v = rtSeqOfAppendNew<ASN1TOpenType>(&ctxt, &a.attrValues);
        Bytes b = asn1test::hex(c.value);
        ASSERT_EQ(rtSetOpenType(&ctxt, v, b.data(), b.size()), 0);
        EXPECT_EQ(asn1DTC_Attribute(&ctxt, &a), c.verdict) << c.oid << " " << c.value;
    }
    // The first two rows carry the same letters "RU" and differ only in tag, 13 for
    // PrintableString and 0C for UTF8String. Likewise 0C02D096 and 1E020416 both hold the
    // character U+0416, as UTF8String and BMPString, and both pass.
    const Case names[] = {
        {"2.5.4.6", "13025255", 0},
        {"2.5.4.6", "0C025255", ASN_E_CONSVIO},  // countryName is a PrintableString
        {"2.5.4.3", "0C02D096", 0},
        {"2.5.4.3", "1E020416", 0},
        {"2.5.4.3", "020101", ASN_E_CONSVIO},
        {"1.2.643.3.131.1.1", "120C303132333435363738393031", 0},
        {"1.2.643.3.131.1.1", "0C0131", ASN_E_CONSVIO},
        {"1.2.840.113549.1.9.1", "1603614062", 0},
    };
    for (const Case& c : names) {
        ASN1T_AttributeTypeAndValue a{};
        ASSERT_EQ(rtOidFromText(c.oid, &a.type), 0);
        Bytes b = asn1test::hex(c.value);
        ASSERT_EQ(rtSetOpenType(&ctxt, &a.value, b.data(), b.size()), 0);
        EXPECT_EQ(asn1DTC_AttributeTypeAndValue(&ctxt, &a), c.verdict) << c.oid << " " << c.value;
    }
    const Case algs[] = {
        {"1.2.643.7.1.1.2.2", "0500", 0},
        {"1.2.643.7.1.1.2.2", "0401AA", ASN_E_CONSVIO},
        {"2.16.840.1.101.3.4.2.1", "0500", 0},
        {"1.2.840.10045.4.3.2", "0401AA", 0},  // not in the table
    };
    for (const Case& c : algs) {
        ASN1T_AlgorithmIdentifier a{};
        ASSERT_EQ(rtOidFromText(c.oid, &a.algorithm), 0);
        // The parameters pointer is still null here, which stands for an omitted field. The same
        // struct is checked again once a value is set.
        EXPECT_EQ(asn1DTC_AlgorithmIdentifier(&ctxt, &a), 0);  // absent parameters pass
        a.parameters = rtNew<ASN1TOpenType>(&ctxt);
        Bytes b = asn1test::hex(c.value);
        ASSERT_EQ(rtSetOpenType(&ctxt, a.parameters, b.data(), b.size()), 0);
        EXPECT_EQ(asn1DTC_AlgorithmIdentifier(&ctxt, &a), c.verdict) << c.oid;
    }
    ASN1T_Extension ext{};
    ASSERT_EQ(rtOidFromText("2.5.29.19", &ext.extnID), 0);
    // The octet string wraps another encoding: 30 03 01 01 FF is a SEQUENCE holding BOOLEAN TRUE.
    // The check has to look inside the wrapper to judge it.
    ASSERT_EQ(rtSetOctStr(&ctxt, &ext.extnValue, "\x30\x03\x01\x01\xFF", 5), 0);
    EXPECT_EQ(asn1DTC_Extension(&ctxt, &ext), 0);
    // 04 00 is an empty OCTET STRING where a SEQUENCE is expected. The length is passed explicitly
    // because the value itself contains a zero octet.
    ASSERT_EQ(rtSetOctStr(&ctxt, &ext.extnValue, "\x04\x00", 2), 0);
    EXPECT_EQ(asn1DTC_Extension(&ctxt, &ext), ASN_E_CONSVIO);
    ASN1T_ContentInfo ci{};
    ASSERT_EQ(rtOidFromText("1.2.840.113549.1.7.1", &ci.contentType), 0);
    ASSERT_EQ(rtSetOpenType(&ctxt, &ci.content, "\x04\x01\x41", 3), 0);
    EXPECT_EQ(asn1DTC_ContentInfo(&ctxt, &ci), 0);
    // Only the identifier changes. The content is still the OCTET STRING "A", which suits the data
    // type but not signed data, so the verdict turns.
    ASSERT_EQ(rtOidFromText("1.2.840.113549.1.7.2", &ci.contentType), 0);
    EXPECT_EQ(asn1DTC_ContentInfo(&ctxt, &ci), ASN_E_CONSVIO);
}

// Structures built here with optional members absent and present survive encode then decode.
TEST(Asn1Cms, BuiltStructuresRoundTrip) {
    ASN1CTXT ctxt;
    ASSERT_EQ(rtInitContext(&ctxt), 0);
    ASN1T_EncapsulatedContentInfo eci{};
    ASSERT_EQ(rtOidFromText("1.2.840.113549.1.7.1", &eci.eContentType), 0);
    Bytes detached = asn1test::encodeWith<ASN1C_EncapsulatedContentInfo>(eci);
    EXPECT_EQ(detached, asn1test::hex("300B06092A864886F70D010701"));
    // A null pointer omits the field, while a non-null one with zero length writes it empty. That
    // adds the four octets A0 02 04 00, so the outer length grows from 0B to 0F.
    eci.eContent = rtNew<ASN1TDynOctStr>(&ctxt);  // present but empty
    Bytes empty = asn1test::encodeWith<ASN1C_EncapsulatedContentInfo>(eci);
    EXPECT_EQ(empty, asn1test::hex("300F06092A864886F70D010701A0020400"));
    for (const Bytes& b : {detached, empty}) {
        ASN1BERDecodeBuffer buf(b.data(), b.size());
        ASN1T_EncapsulatedContentInfo back{};
        ASSERT_EQ(asn1test::decodeWith<ASN1C_EncapsulatedContentInfo>(buf, back), 0);
        // The braced list holds copies, so the comparison by value is what picks out the second
        // case. eContent must come back non-null for that one and null for the detached one.
        EXPECT_EQ(back.eContent != nullptr, &b == &empty || b == empty);
        EXPECT_EQ(asn1test::encodeWith<ASN1C_EncapsulatedContentInfo>(back), b);
    }
    ASN1T_SignerIdentifier sid{};
    // The selector t and the matching member of u must be set together, since the encoder picks
    // the alternative by t.
    sid.t = T_SignerIdentifier_subjectKeyIdentifier;
    sid.u.subjectKeyIdentifier = rtNew<ASN1TDynOctStr>(&ctxt);
    ASSERT_EQ(rtSetOctStr(&ctxt, sid.u.subjectKeyIdentifier, "\x01\x02", 2), 0);
    // The context tag [0] replaces the OCTET STRING tag, so 80 stands where 04 would, followed by
    // length 02 and the two octets.
    EXPECT_EQ(asn1test::encodeWith<ASN1C_SignerIdentifier>(sid), asn1test::hex("80020102"));
}

}  // namespace
