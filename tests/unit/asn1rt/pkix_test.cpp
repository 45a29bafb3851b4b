// RFC 5280 types against real encodings made by OpenSSL, and built from scratch.
#include "asn1data/pkix.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <string>

#include "asn1data/cms.h"
#include "der_edit.h"
#include "test_util.h"

using namespace asn1data;
using asn1test::Bytes;
using asn1test::oidText;

namespace {

// Decoding and encoding again has to give the input exactly, because a certificate whose bytes
// change no longer matches its signature. An empty fixture stops the test under its file name
// before it reaches the decoder.
TEST(Asn1Pkix, CertificatesReencodeByteForByte) {
    const auto& fx = asn1test::fixtures();
    ASSERT_TRUE(fx.ok);
    for (const char* name : {"ca.der", "tsa.der", "rsa.der"}) {
        Bytes der = fx.get(name);
        ASSERT_FALSE(der.empty()) << name;
        EXPECT_TRUE((asn1test::reencodes<ASN1C_Certificate, ASN1T_Certificate>(der))) << name;
    }
}

// The extension values are decoded in a second step: the certificate decoder yields each extnValue
// as octets, and the OID decides which type is read from them. Two flags make sure that both
// extensions of interest were really met.
TEST(Asn1Pkix, CertificateFieldsAndExtensions) {
    Bytes der = asn1test::fixtures().get("tsa.der");
    ASN1BERDecodeBuffer buf(der.data(), der.size());
    ASN1T_Certificate cert{};
    ASSERT_EQ(asn1test::decodeWith<ASN1C_Certificate>(buf, cert), 0);
    const ASN1T_TBSCertificate& tbs = cert.tbsCertificate;
    // Versions count from zero, so 2 means v3, the version that allows extensions.
    EXPECT_EQ(tbs.version, 2);
    // The leading 00 is the sign octet of the INTEGER: A1 has its top bit set, and without the
    // zero the number would be negative.
    EXPECT_STREQ(tbs.serialNumber, "0x00A1B2C3");
    EXPECT_EQ(oidText(tbs.signature.algorithm), "1.2.643.7.1.1.3.2");
    EXPECT_EQ(tbs.subject.t, T_Name_rdnSequence);
    EXPECT_EQ(rtSeqOfCount(tbs.subject.u.rdnSequence), 3u);
    ASSERT_NE(tbs.extensions, nullptr);
    bool sawEku = false, sawSan = false;
    for (size_t i = 0; i < rtSeqOfCount(tbs.extensions); ++i) {
        auto* ext = rtSeqOfAt<ASN1T_Extension>(tbs.extensions, i);
        EXPECT_EQ(asn1DTC_Extension(buf.getCtxtPtr(), ext), 0) << oidText(ext->extnID);
        // The buffer covers the octets inside extnValue, without the OCTET STRING header, so the
        // decoder finds the tag of the inner type first.
        ASN1BERDecodeBuffer vb(ext->extnValue.data, ext->extnValue.numocts);
        if (oidText(ext->extnID) == "2.5.29.37") {
            sawEku = true;
            // RFC 3161 wants the extended key usage of a time-stamping certificate to be critical
            // and to hold id-kp-timeStamping as its only purpose, which is the OID compared below.
            EXPECT_TRUE(ext->critical);
            ASN1T_ExtKeyUsageSyntax eku = nullptr;
            ASSERT_EQ(asn1test::decodeWith<ASN1C_ExtKeyUsageSyntax>(vb, eku), 0);
            ASSERT_EQ(rtSeqOfCount(eku), 1u);
            EXPECT_EQ(oidText(*rtSeqOfAt<ASN1OBJID>(eku, 0)), "1.3.6.1.5.5.7.3.8");
        } else if (oidText(ext->extnID) == "2.5.29.17") {
            sawSan = true;
            // The type is itself a list pointer, so it starts as null where the structures start
            // with braces.
            ASN1T_GeneralNames names = nullptr;
            ASSERT_EQ(asn1test::decodeWith<ASN1C_GeneralNames>(vb, names), 0);
            ASSERT_EQ(rtSeqOfCount(names), 4u);
            auto* n0 = rtSeqOfAt<ASN1T_GeneralName>(names, 0);
            EXPECT_EQ(n0->t, T_GeneralName_rfc822Name);
            EXPECT_STREQ(n0->u.rfc822Name, "tsa@example.com");
            auto* n2 = rtSeqOfAt<ASN1T_GeneralName>(names, 2);
            ASSERT_EQ(n2->t, T_GeneralName_iPAddress);
            // Four octets make an IPv4 address; an IPv6 address would have sixteen.
            EXPECT_EQ(n2->u.iPAddress->numocts, 4u);
            EXPECT_STREQ(rtSeqOfAt<ASN1T_GeneralName>(names, 3)->u.uniformResourceIdentifier,
                         "http://tsa.example.com/");
        }
    }
    EXPECT_TRUE(sawEku);
    EXPECT_TRUE(sawSan);
}

TEST(Asn1Pkix, ExtensionValuesOfTheCaReencode) {
    Bytes der = asn1test::fixtures().get("ca.der");
    ASN1BERDecodeBuffer buf(der.data(), der.size());
    ASN1T_Certificate cert{};
    ASSERT_EQ(asn1test::decodeWith<ASN1C_Certificate>(buf, cert), 0);
    // Counts the extensions that matched a branch. There are seven branches, and RFC 5280 allows
    // an extension to appear once in a certificate, so a count of 7 means each branch ran. A new
    // branch needs both an extension in the fixture and a higher number at the end.
    int checked = 0;
    for (size_t i = 0; i < rtSeqOfCount(cert.tbsCertificate.extensions); ++i) {
        auto* ext = rtSeqOfAt<ASN1T_Extension>(cert.tbsCertificate.extensions, i);
        Bytes v(ext->extnValue.data, ext->extnValue.data + ext->extnValue.numocts);
        std::string id = oidText(ext->extnID);
        if (id == "2.5.29.19") {
            EXPECT_TRUE((asn1test::reencodes<ASN1C_BasicConstraints, ASN1T_BasicConstraints>(v)));
        } else if (id == "2.5.29.15") {
            EXPECT_TRUE((asn1test::reencodes<ASN1C_KeyUsage, ASN1T_KeyUsage>(v)));
        } else if (id == "2.5.29.14") {
            EXPECT_TRUE(
                (asn1test::reencodes<ASN1C_SubjectKeyIdentifier, ASN1T_SubjectKeyIdentifier>(v)));
        } else if (id == "2.5.29.35") {
            EXPECT_TRUE(
                (asn1test::reencodes<ASN1C_AuthorityKeyIdentifier, ASN1T_AuthorityKeyIdentifier>(
                    v)));
        } else if (id == "2.5.29.31") {
            EXPECT_TRUE(
                (asn1test::reencodes<ASN1C_CRLDistPointsSyntax, ASN1T_CRLDistPointsSyntax>(v)));
        } else if (id == "1.3.6.1.5.5.7.1.1") {
            EXPECT_TRUE((asn1test::reencodes<ASN1C_AuthorityInfoAccessSyntax,
                                             ASN1T_AuthorityInfoAccessSyntax>(v)));
        } else if (id == "2.5.29.32") {
            EXPECT_TRUE(
                (asn1test::reencodes<ASN1C_CertificatePolicies, ASN1T_CertificatePolicies>(v)));
        } else {
            // An extension without a branch skips the counter, so it can't stand in for one that
            // is expected but absent.
            continue;
        }
        ++checked;
    }
    EXPECT_EQ(checked, 7);
}

TEST(Asn1Pkix, CrlWithRevokedEntryReencodes) {
    Bytes der = asn1test::fixtures().get("crl.der");
    ASSERT_TRUE((asn1test::reencodes<ASN1C_CertificateList, ASN1T_CertificateList>(der)));
    ASN1BERDecodeBuffer buf(der.data(), der.size());
    ASN1T_CertificateList crl{};
    ASSERT_EQ(asn1test::decodeWith<ASN1C_CertificateList>(buf, crl), 0);
    // Unlike the version of a certificate, the version of a CRL is an optional member and
    // therefore a pointer. A value of 1 means v2, which is needed for extensions.
    ASSERT_NE(crl.tbsCertList.version, nullptr);
    EXPECT_EQ(*crl.tbsCertList.version, 1);
    ASSERT_NE(crl.tbsCertList.nextUpdate, nullptr);
    ASSERT_EQ(rtSeqOfCount(crl.tbsCertList.revokedCertificates), 1u);
    auto* entry = rtSeqOfAt<ASN1T_RevokedCertificate>(crl.tbsCertList.revokedCertificates, 0);
    // The same serial as in tsa.der, in the same text form, so a certificate and its CRL entry can
    // be matched by comparing the strings.
    EXPECT_STREQ(entry->userCertificate, "0x00A1B2C3");
    ASSERT_EQ(rtSeqOfCount(entry->crlEntryExtensions), 1u);
    auto* reason = rtSeqOfAt<ASN1T_Extension>(entry->crlEntryExtensions, 0);
    ASN1BERDecodeBuffer rb(reason->extnValue.data, reason->extnValue.numocts);
    // Starts at a value that is no CRLReason, so the comparison below can only hold if the decoder
    // wrote the result.
    ASN1T_CRLReason code = 99;
    ASSERT_EQ(asn1test::decodeWith<ASN1C_CRLReason>(rb, code), 0);
    EXPECT_EQ(code, (ASN1T_CRLReason)CRLReason_keyCompromise);
    ASN1T_CRLNumber number = nullptr;
    ASSERT_EQ(rtSeqOfCount(crl.tbsCertList.crlExtensions), 1u);
    auto* crlExt = rtSeqOfAt<ASN1T_Extension>(crl.tbsCertList.crlExtensions, 0);
    EXPECT_EQ(oidText(crlExt->extnID), "2.5.29.20");
    ASN1BERDecodeBuffer nb(crlExt->extnValue.data, crlExt->extnValue.numocts);
    ASSERT_EQ(asn1test::decodeWith<ASN1C_CRLNumber>(nb, number), 0);
    // No leading 00 this time: the content octets are 10 00, and the top bit of 10 is clear.
    EXPECT_STREQ(number, "0x1000");
}

// Copies the complete encoding, tag and length included, so it can be compared with a range cut
// from the input. An empty open type gives an empty vector.
Bytes bytesOf(const ASN1TOpenType& t) {
    return Bytes(t.data, t.data + t.numocts);
}

// The signed part and the names as received, against what OpenSSL keeps from its input; a name
// whose multi-valued RDN is out of DER order stays so, where a decoded Name encodes sorted.
TEST(Asn1Pkix, SignedPartsAndNamesAsReceived) {
    for (const char* name : {"ca.der", "tsa.der", "rsa.der", "crl.der"}) {
        SCOPED_TRACE(name);
        Bytes der = asn1test::fixtures().get(name);
        // d2i advances the pointer it is given, so it gets a separate variable and der itself
        // stays usable for the second decoder.
        const unsigned char* in = der.data();
        bool isCrl = std::string(name) == "crl.der";
        // Exactly one of x and crl is tried for each file. The conditional expressions below rely
        // on it: a null x means that the CRL is the one to ask.
        X509* x = isCrl ? nullptr : d2i_X509(nullptr, &in, (long)der.size());
        X509_CRL* crl = isCrl ? d2i_X509_CRL(nullptr, &in, (long)der.size()) : nullptr;
        ASSERT_TRUE(x != nullptr || crl != nullptr);
        unsigned char* tbs = nullptr;
        // The i2d_re functions build the signed part anew from OpenSSL's parsed fields. Since tbs
        // is null on entry, OpenSSL allocates the output, and OPENSSL_free has to release it.
        int tbsLen = x ? i2d_re_X509_tbs(x, &tbs) : i2d_re_X509_CRL_tbs(crl, &tbs);
        ASSERT_GT(tbsLen, 0);
        Bytes expectTbs(tbs, tbs + tbsLen);
        OPENSSL_free(tbs);
        const unsigned char* enc = nullptr;
        size_t len = 0;
        // A get0 call lends a pointer into the name object, so the bytes are copied into vectors
        // before x or crl is freed below.
        X509_NAME_get0_der(x ? X509_get_issuer_name(x) : X509_CRL_get_issuer(crl), &enc, &len);
        Bytes expectIssuer(enc, enc + len);
        Bytes expectSubject;
        if (x != nullptr) {
            X509_NAME_get0_der(X509_get_subject_name(x), &enc, &len);
            expectSubject.assign(enc, enc + len);
        }
        // One of the two pointers is null here, and OpenSSL's free functions accept that.
        X509_free(x);
        X509_CRL_free(crl);

        ASN1BERDecodeBuffer buf(der.data(), der.size());
        ASN1T_SignedObject signedObject{};
        // The same buf is decoded again below as another type. Each decode starts at the first
        // byte, so the order of the two does not matter.
        ASSERT_EQ(asn1test::decodeWith<ASN1C_SignedObject>(buf, signedObject), 0);
        EXPECT_EQ(bytesOf(signedObject.toBeSigned), expectTbs);
        if (isCrl) {
            ASN1T_CertificateListEncodedNames list{};
            ASSERT_EQ(asn1test::decodeWith<ASN1C_CertificateListEncodedNames>(buf, list), 0);
            EXPECT_EQ(bytesOf(list.tbsCertList.issuer), expectIssuer);
            EXPECT_EQ(rtSeqOfCount(list.tbsCertList.revokedCertificates), 1u);
            // A CRL has an issuer but no subject, so the certificate checks below do not apply to
            // it.
            continue;
        }
        ASN1T_CertificateEncodedNames cert{};
        ASSERT_EQ(asn1test::decodeWith<ASN1C_CertificateEncodedNames>(buf, cert), 0);
        EXPECT_EQ(bytesOf(cert.tbsCertificate.issuer), expectIssuer);
        EXPECT_EQ(bytesOf(cert.tbsCertificate.subject), expectSubject);
    }

    // O (2.5.4.10) before CN (2.5.4.3) in one RDN: DER would sort the CN first.
    Bytes unsorted =
        asn1test::hex("3019 3117 300A 060355040A 0C03 4F7267 3009 0603550403 0C02 4341");
    // Element 3 of the signed part is the issuer, after version, serial number and signature
    // algorithm. DER orders a SET OF by whole encodings: 30 0A (O) against 30 09 (CN) is settled
    // at the second byte, so the CN belongs first and this input is out of order. The signature no
    // longer fits the changed bytes, but decoding does not depend on that.
    Bytes cert = der_edit::with_tbs_element(asn1test::fixtures().get("ca.der"), 3, unsorted);
    ASN1BERDecodeBuffer buf(cert.data(), cert.size());
    ASN1T_CertificateEncodedNames kept{};
    ASSERT_EQ(asn1test::decodeWith<ASN1C_CertificateEncodedNames>(buf, kept), 0);
    EXPECT_EQ(bytesOf(kept.tbsCertificate.issuer), unsorted);
    ASN1T_Certificate decoded{};
    ASSERT_EQ(asn1test::decodeWith<ASN1C_Certificate>(buf, decoded), 0);
    Bytes sorted = asn1test::encodeWith<ASN1C_Name>(decoded.tbsCertificate.issuer);
    // Sorting only swaps the two members, so the length stays at 27 bytes while the content
    // differs. A name must therefore be taken from the encoded form when its original bytes
    // matter, for example to compare or hash it.
    EXPECT_EQ(sorted.size(), unsorted.size());
    EXPECT_NE(sorted, unsorted);
}

// The copy is made into a context declared outside the inner block. Encoding it after the block
// shows that it keeps no reference to the decoded certificate or its context, which end there.
TEST(Asn1Pkix, CopyOutlivesTheSourceContext) {
    Bytes der = asn1test::fixtures().get("tsa.der");
    ASN1CTXT target;
    ASSERT_EQ(rtInitContext(&target), 0);
    ASN1T_Certificate copy{};
    {
        ASN1BERDecodeBuffer buf(der.data(), der.size());
        ASN1T_Certificate cert{};
        ASSERT_EQ(asn1test::decodeWith<ASN1C_Certificate>(buf, cert), 0);
        ASSERT_EQ(asn1Copy_Certificate(&target, &cert, &copy), 0);
    }  // the decode buffer and everything in it are gone
    EXPECT_EQ(asn1test::encodeWith<ASN1C_Certificate>(copy), der);
}

// Name, AlgorithmIdentifier and Extension built here give the bytes OpenSSL's own encoders give.
TEST(Asn1Pkix, BuiltValuesMatchOpenSslEncoders) {
    ASN1CTXT ctxt;
    ASSERT_EQ(rtInitContext(&ctxt), 0);

    // In the calls below the first -1 lets OpenSSL measure the string, the second appends at the
    // end, and the final 0 starts a new RDN for each entry. That makes three RDNs of one
    // attribute, the shape the addRdn calls build later.
    X509_NAME* xn = X509_NAME_new();
    X509_NAME_add_entry_by_txt(xn, "C", MBSTRING_ASC, (const unsigned char*)"RU", -1, -1, 0);
    X509_NAME_add_entry_by_txt(xn, "CN", MBSTRING_UTF8, (const unsigned char*)"\xD0\x96", -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(xn, "OU", MBSTRING_ASC, (const unsigned char*)"B", -1, -1, 0);
    // A null p makes i2d allocate the buffer. With a non-null p it would write there and move the
    // pointer, which is why p is reset before each later call.
    unsigned char* p = nullptr;
    int n = i2d_X509_NAME(xn, &p);
    Bytes expected(p, p + n);
    OPENSSL_free(p);
    X509_NAME_free(xn);

    // Same name: C, CN, OU.
    auto atav = [&](const char* oid, const char* valueHex) {
        auto* a = rtNew<ASN1T_AttributeTypeAndValue>(&ctxt);
        EXPECT_EQ(rtOidFromText(oid, &a->type), 0);
        Bytes v = asn1test::hex(valueHex);
        EXPECT_EQ(rtSetOpenType(&ctxt, &a->value, v.data(), v.size()), 0);
        return a;
    };
    ASN1T_Name name{};
    name.t = T_Name_rdnSequence;
    ASSERT_EQ(rtSeqOfInit(&ctxt, &name.u.rdnSequence), 0);
    // A name is a list of lists: each call collects its attributes in a new list, whose first
    // append creates it from null, and then appends that list as one element. A failed ASSERT
    // leaves only this lambda, not the test.
    auto addRdn = [&](std::initializer_list<ASN1T_AttributeTypeAndValue*> values) {
        ASN1TSeqOfList rdn = nullptr;
        for (auto* v : values) {
            ASSERT_EQ(rtSeqOfAppend(&ctxt, &rdn, v), 0);
        }
        ASSERT_EQ(rtSeqOfAppend(&ctxt, &name.u.rdnSequence, rdn), 0);
    };
    addRdn({atav("2.5.4.6", "13025255")});
    addRdn({atav("2.5.4.3", "0C02D096")});
    addRdn({atav("2.5.4.11", "0C0142")});
    EXPECT_EQ(asn1test::encodeWith<ASN1C_Name>(name), expected);
    // A multi-valued RDN is a SET OF: its encoding is sorted, its list keeps the given order.
    ASN1T_RelativeDistinguishedName rdn = nullptr;
    // The values go in as B, then A. The two encodings differ only in their last byte, 42 against
    // 41, so the encoder writes A first, while element 0 of the list must still be B afterwards.
    ASSERT_EQ(rtSeqOfAppend(&ctxt, &rdn, atav("2.5.4.11", "0C0142")), 0);
    ASSERT_EQ(rtSeqOfAppend(&ctxt, &rdn, atav("2.5.4.11", "0C0141")), 0);
    EXPECT_EQ(asn1test::encodeWith<ASN1C_RelativeDistinguishedName>(rdn),
              asn1test::hex("3114 3008 060355040B 0C0141 3008 060355040B 0C0142"));
    EXPECT_EQ(asn1test::hex("0C0142"),
              asn1test::Bytes(rtSeqOfAt<ASN1T_AttributeTypeAndValue>(rdn, 0)->value.data,
                              rtSeqOfAt<ASN1T_AttributeTypeAndValue>(rdn, 0)->value.data + 3));

    // AlgorithmIdentifier with absent and NULL parameters.
    X509_ALGOR* xa = X509_ALGOR_new();
    // set0 takes ownership of the object and releases the one it replaces, so neither OID is freed
    // here. V_ASN1_NULL writes the parameters as 05 00, V_ASN1_UNDEF leaves them out.
    X509_ALGOR_set0(xa, OBJ_txt2obj("1.2.840.113549.1.1.11", 1), V_ASN1_NULL, nullptr);
    p = nullptr;
    n = i2d_X509_ALGOR(xa, &p);
    Bytes algNull(p, p + n);
    OPENSSL_free(p);
    X509_ALGOR_set0(xa, OBJ_txt2obj("1.2.643.7.1.1.2.2", 1), V_ASN1_UNDEF, nullptr);
    p = nullptr;
    n = i2d_X509_ALGOR(xa, &p);
    Bytes algAbsent(p, p + n);
    OPENSSL_free(p);
    X509_ALGOR_free(xa);
    ASN1T_AlgorithmIdentifier alg{};
    ASSERT_EQ(rtOidFromText("1.2.643.7.1.1.2.2", &alg.algorithm), 0);
    // The absent case has to come first: parameters is null only until the NULL value is attached
    // below, and alg is then reused with another OID.
    EXPECT_EQ(asn1test::encodeWith<ASN1C_AlgorithmIdentifier>(alg), algAbsent);
    ASSERT_EQ(rtOidFromText("1.2.840.113549.1.1.11", &alg.algorithm), 0);
    alg.parameters = rtNew<ASN1TOpenType>(&ctxt);
    Bytes null = asn1test::hex("0500");
    ASSERT_EQ(rtSetOpenType(&ctxt, alg.parameters, null.data(), null.size()), 0);
    EXPECT_EQ(asn1test::encodeWith<ASN1C_AlgorithmIdentifier>(alg), algNull);

    // Extension: critical TRUE written, FALSE left out (DEFAULT).
    ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
    // 30 00 is an empty SEQUENCE, a BasicConstraints with all its defaults. The extension makes
    // its own copy of these octets, so os is freed separately.
    ASN1_OCTET_STRING_set(os, (const unsigned char*)"\x30\x00", 2);
    X509_EXTENSION* xe = X509_EXTENSION_create_by_NID(nullptr, NID_basic_constraints, 1, os);
    p = nullptr;
    n = i2d_X509_EXTENSION(xe, &p);
    Bytes extCritical(p, p + n);
    OPENSSL_free(p);
    X509_EXTENSION_set_critical(xe, 0);
    p = nullptr;
    n = i2d_X509_EXTENSION(xe, &p);
    Bytes extPlain(p, p + n);
    OPENSSL_free(p);
    X509_EXTENSION_free(xe);
    ASN1_OCTET_STRING_free(os);
    ASN1T_Extension ext{};
    ASSERT_EQ(rtOidFromText("2.5.29.19", &ext.extnID), 0);
    ASSERT_EQ(rtSetOctStr(&ctxt, &ext.extnValue, "\x30\x00", 2), 0);
    ext.critical = 1;
    // With critical set the encoding is 30 0C 06 03 55 1D 13 01 01 FF 04 02 30 00. Without it the
    // three bytes 01 01 FF go and the length drops from 0C to 09.
    EXPECT_EQ(asn1test::encodeWith<ASN1C_Extension>(ext), extCritical);
    ext.critical = 0;
    EXPECT_EQ(asn1test::encodeWith<ASN1C_Extension>(ext), extPlain);
}

// An incomplete value must give a negative status and no bytes at all, never a partial encoding.
// Each step fills in a bit more of the value, so the refusals follow what is still unset.
TEST(Asn1Pkix, RequiredMembersMustBeSet) {
    ASN1CTXT ctxt;
    ASSERT_EQ(rtInitContext(&ctxt), 0);
    int st = 0;
    ASN1T_AlgorithmIdentifier alg{};  // no arcs
    EXPECT_TRUE(asn1test::encodeWith<ASN1C_AlgorithmIdentifier>(alg, &st).empty());
    EXPECT_LT(st, 0);
    ASN1T_Name name{};  // no alternative chosen
    // Set by hand because the braces leave t at 0, and -1 selects no alternative.
    name.t = -1;
    EXPECT_TRUE(asn1test::encodeWith<ASN1C_Name>(name, &st).empty());
    EXPECT_LT(st, 0);
    name.t = T_Name_rdnSequence;  // required list not initialised
    EXPECT_TRUE(asn1test::encodeWith<ASN1C_Name>(name, &st).empty());
    // A null list and an empty list are different things: the first is a required member that was
    // never set, the second is valid and encodes as an empty SEQUENCE.
    ASSERT_EQ(rtSeqOfInit(&ctxt, &name.u.rdnSequence), 0);
    EXPECT_EQ(asn1test::encodeWith<ASN1C_Name>(name), asn1test::hex("3000"));
    ASN1T_AttributeTypeAndValue atav{};
    rtOidFromText("2.5.4.3", &atav.type);
    EXPECT_TRUE(asn1test::encodeWith<ASN1C_AttributeTypeAndValue>(atav, &st).empty());
    Bytes two = asn1test::hex("0500 0500");  // an open type holds exactly one value
    EXPECT_EQ(rtSetOpenType(&ctxt, &atav.value, two.data(), two.size()), ASN_E_BADVALUE);
    // Writes the members directly, past the check in rtSetOpenType, to show that the encoder looks
    // at the value itself. The first NULL ends after 2 of the 4 bytes, so a second value follows
    // it and the whole is refused.
    atav.value.data = two.data();
    atav.value.numocts = 4;
    EXPECT_TRUE(asn1test::encodeWith<ASN1C_AttributeTypeAndValue>(atav, &st).empty());
}

TEST(Asn1Pkix, NamedBitsAreTrimmed) {
    ASN1CTXT ctxt;
    ASSERT_EQ(rtInitContext(&ctxt), 0);
    ASN1T_KeyUsage ku{};
    ASSERT_EQ(rtBitStrSet(&ctxt, &ku, KeyUsage_keyCertSign, true), 0);
    // Setting a bit to false still extends the string up to that bit: decipherOnly is bit 8, so
    // numbits becomes 9.
    ASSERT_EQ(rtBitStrSet(&ctxt, &ku, KeyUsage_decipherOnly, false), 0);  // 9 bits, last zero
    EXPECT_EQ(ku.numbits, 9u);
    // Bits after the last set one are dropped. keyCertSign is bit 5, so 6 bits remain, in one
    // octet with 2 unused: 02, then 80 >> 5 = 04. With no bit set only the unused count 00 is
    // left.
    EXPECT_EQ(asn1test::encodeWith<ASN1C_KeyUsage>(ku), asn1test::hex("03020204"));
    ASN1T_KeyUsage none{};
    EXPECT_EQ(asn1test::encodeWith<ASN1C_KeyUsage>(none), asn1test::hex("030100"));
    // A plain BIT STRING keeps its length: 9 bits give 2 bytes with 7 unused bits.
    ASN1TDynBitStr bits{9, (const unsigned char*)"\xFF\x80"};
    std::vector<unsigned char> der;
    // Trimming belongs to the type and not to the value: TBitStr_it has no named bits, so the
    // trailing zeros count and are written.
    ASSERT_GT(asn1rt::encodeToVector(TBitStr_it(), &bits, &der), 0);
    EXPECT_EQ(der, asn1test::hex("030307FF80"));
}

// Open types under an IMPLICIT tag are written as stored: a stored tag other than the field's is
// refused rather than written where a reader looks for the field's tag.
TEST(Asn1Pkix, ImplicitlyTaggedOpenTypesMustCarryTheirTag) {
    struct Row {
        int alternative;
        const char* stored;
        bool encodes;
    };
    // x400Address is [3] and ediPartyName [5], both constructed, so the stored value has to begin
    // with A3 or A5. A500 is refused under x400Address because a reader would take it for an
    // ediPartyName, and 3000 because it still has the universal SEQUENCE tag.
    const Row generalNames[] = {
        {T_GeneralName_x400Address, "A300", true},
        {T_GeneralName_x400Address, "3000", false},
        {T_GeneralName_x400Address, "A500", false},
        {T_GeneralName_ediPartyName, "A5023000", true},
        {T_GeneralName_ediPartyName, "A6023000", false},
    };
    for (const Row& r : generalNames) {
        ASN1CTXT ctxt;
        ASSERT_EQ(rtInitContext(&ctxt), 0);
        Bytes stored = asn1test::hex(r.stored);
        ASN1TOpenType value{};
        // Storing succeeds for every row, since each holds one well-formed value. The setter does
        // not know which field the value is meant for, so the tag can only be judged when
        // encoding.
        ASSERT_EQ(rtSetOpenType(&ctxt, &value, stored.data(), stored.size()), 0);
        ASN1T_GeneralName name{};
        name.t = r.alternative;
        name.u.x400Address = &value;  // both alternatives are open types
        std::vector<unsigned char> der;
        int st = asn1rt::encodeToVector(GeneralName_it(), &name, &der);
        // A positive status is a success and a negative one an error, so the sign alone is
        // compared with the row.
        EXPECT_EQ(st > 0, r.encodes) << r.stored;
        if (r.encodes) {
            // The stored bytes come out unchanged: the encoder neither adds a tag of its own nor
            // replaces the one that is there.
            EXPECT_EQ(der, stored);
        }
    }
    ASN1CTXT ctxt;
    ASSERT_EQ(rtInitContext(&ctxt), 0);
    ASN1TOpenType cert{};
    // The same rule in a CMS type: v2AttrCert is [2] IMPLICIT, so a stored value would have to
    // begin with A2, and one with the plain SEQUENCE tag 30 is refused.
    ASSERT_EQ(rtSetOpenType(&ctxt, &cert, "\x30\x00", 2), 0);
    ASN1T_CertificateChoices choice{};
    choice.t = T_CertificateChoices_v2AttrCert;
    choice.u.v2AttrCert = &cert;
    std::vector<unsigned char> der;
    EXPECT_EQ(asn1rt::encodeToVector(CertificateChoices_it(), &choice, &der), ASN_E_ENCFAIL);
}

}  // namespace
