// Time-stamp, OCSP and enveloped messages made by openssl: byte-for-byte re-encoding and the
// fields the system reads from them.
#include <gtest/gtest.h>

#include <string>

#include "asn1data/asn1data.h"
#include "test_util.h"

using namespace asn1data;
using asn1test::Bytes;
using asn1test::oidText;

namespace {

// Only the hash and the nonce of the rebuilt request come from the decoded one. Version, OIDs,
// NULL parameters and flag are written out by hand, so the last comparison tests the encoder
// against values the decoder did not supply.
TEST(Asn1Messages, TimeStampRequestsMatchOpenSsl) {
    for (const char* name : {"tsq.der", "tsq_nononce.der"}) {
        Bytes der = asn1test::fixtures().get(name);
        EXPECT_TRUE((asn1test::reencodes<ASN1C_TimeStampReq, ASN1T_TimeStampReq>(der))) << name;
    }
    // The same request built here gives openssl's bytes.
    Bytes der = asn1test::fixtures().get("tsq.der");
    ASN1BERDecodeBuffer buf(der.data(), der.size());
    ASN1T_TimeStampReq req{};
    ASSERT_EQ(asn1test::decodeWith<ASN1C_TimeStampReq>(buf, req), 0);
    // An optional member is a pointer that stays null when the field is absent, so it is asserted
    // before it is dereferenced.
    ASSERT_NE(req.reqPolicy, nullptr);
    EXPECT_EQ(oidText(*req.reqPolicy), "1.2.3.4.5");
    EXPECT_TRUE(req.certReq);
    ASSERT_NE(req.nonce, nullptr);

    ASN1CTXT ctxt;
    ASSERT_EQ(rtInitContext(&ctxt), 0);
    ASN1T_TimeStampReq built{};
    built.version = 1;
    ASSERT_EQ(
        rtOidFromText("2.16.840.1.101.3.4.2.1", &built.messageImprint.hashAlgorithm.algorithm), 0);
    // The parameters are a pointer too. Left null, they would be omitted from the encoding, and
    // the two bytes of the ASN.1 NULL that openssl writes would be missing from the result.
    built.messageImprint.hashAlgorithm.parameters = rtNew<ASN1TOpenType>(&ctxt);
    // The value is a whole encoding, tag 05 and length 00. Its length is passed as 2 because the
    // zero byte would end a C string after one byte.
    ASSERT_EQ(rtSetOpenType(&ctxt, built.messageImprint.hashAlgorithm.parameters, "\x05\x00", 2),
              0);
    ASSERT_EQ(rtSetOctStr(&ctxt, &built.messageImprint.hashedMessage,
                          req.messageImprint.hashedMessage.data,
                          req.messageImprint.hashedMessage.numocts),
              0);
    built.reqPolicy = rtNew<ASN1OBJID>(&ctxt);
    ASSERT_EQ(rtOidFromText("1.2.3.4.5", built.reqPolicy), 0);
    // Integers of this kind are held as text, so the nonce is duplicated as a string, into the
    // context that serves the built request.
    built.nonce = rtMemHeapStrDup(&ctxt, req.nonce);
    built.certReq = 1;
    EXPECT_EQ(asn1test::encodeWith<ASN1C_TimeStampReq>(built), der);
}

// The reply is peeled layer by layer: TimeStampResp, its ContentInfo token, the SignedData in the
// token's content, then the TSTInfo in eContent. Each layer gets its own decode buffer over bytes
// held by the layer before, so the outer buffers have to stay in scope until the inner reads are
// done.
TEST(Asn1Messages, TimeStampReplyAndTokenReencode) {
    Bytes tsr = asn1test::fixtures().get("tsr.der");
    ASSERT_TRUE((asn1test::reencodes<ASN1C_TimeStampResp, ASN1T_TimeStampResp>(tsr)));
    ASN1BERDecodeBuffer buf(tsr.data(), tsr.size());
    ASN1T_TimeStampResp resp{};
    ASSERT_EQ(asn1test::decodeWith<ASN1C_TimeStampResp>(buf, resp), 0);
    EXPECT_EQ(resp.status.status, PKIStatus_granted);
    ASSERT_NE(resp.timeStampToken, nullptr);
    // This must leave the content as an encoding in data and numocts, because the next decode
    // buffer is opened on exactly those bytes.
    EXPECT_EQ(asn1DTC_ContentInfo(buf.getCtxtPtr(), resp.timeStampToken), 0);

    ASN1BERDecodeBuffer sb(resp.timeStampToken->content.data, resp.timeStampToken->content.numocts);
    ASN1T_SignedData sd{};
    ASSERT_EQ(asn1test::decodeWith<ASN1C_SignedData>(sb, sd), 0);
    // This is the OID of id-ct-TSTInfo. It tells a reader which type to decode from the octets of
    // eContent.
    EXPECT_EQ(oidText(sd.encapContentInfo.eContentType), "1.2.840.113549.1.9.16.1.4");
    ASSERT_NE(sd.encapContentInfo.eContent, nullptr);
    // eContent gives the octets without their OCTET STRING header, so the copy starts directly at
    // the tag of the TSTInfo and can be decoded as it is.
    Bytes tst(sd.encapContentInfo.eContent->data,
              sd.encapContentInfo.eContent->data + sd.encapContentInfo.eContent->numocts);
    ASSERT_TRUE((asn1test::reencodes<ASN1C_TSTInfo, ASN1T_TSTInfo>(tst)));
    ASN1BERDecodeBuffer tb(tst.data(), tst.size());
    ASN1T_TSTInfo info{};
    ASSERT_EQ(asn1test::decodeWith<ASN1C_TSTInfo>(tb, info), 0);
    EXPECT_EQ(info.version, 1);
    EXPECT_EQ(oidText(info.policy), "1.2.3.4.5");
    // Accuracy and its three parts are each optional, hence a null check at both levels. The parts
    // add up: 1 s + 500 ms + 100 us is 1.5001 s.
    ASSERT_NE(info.accuracy, nullptr);
    ASSERT_NE(info.accuracy->seconds, nullptr);
    EXPECT_EQ(*info.accuracy->seconds, 1);
    ASSERT_NE(info.accuracy->millis, nullptr);
    EXPECT_EQ(*info.accuracy->millis, 500);
    ASSERT_NE(info.accuracy->micros, nullptr);
    EXPECT_EQ(*info.accuracy->micros, 100);
    EXPECT_TRUE(info.ordering);
    ASSERT_NE(info.tsa, nullptr);
    EXPECT_EQ(info.tsa->t, T_GeneralName_directoryName);
    EXPECT_NE(info.genTime, nullptr);

    // The signer's attributes hold a SigningCertificateV2 with SHA-256 left out as the default.
    auto* si = rtSeqOfAt<ASN1T_SignerInfo>(sd.signerInfos, 0);
    // Without this flag the test would also pass when the loop never meets the attribute and so
    // skips every check on it.
    bool sawV2 = false;
    for (size_t i = 0; i < rtSeqOfCount(si->signedAttrs); ++i) {
        auto* attr = rtSeqOfAt<ASN1T_Attribute>(si->signedAttrs, i);
        EXPECT_EQ(asn1DTC_Attribute(sb.getCtxtPtr(), attr), 0) << oidText(attr->attrType);
        // The OID is id-aa-signingCertificateV2. The other attributes only go through the
        // asn1DTC_Attribute check above.
        if (oidText(attr->attrType) != "1.2.840.113549.1.9.16.2.47") {
            continue;
        }
        sawV2 = true;
        auto* v = rtSeqOfAt<ASN1TOpenType>(attr->attrValues, 0);
        Bytes value(v->data, v->data + v->numocts);
        EXPECT_TRUE(
            (asn1test::reencodes<ASN1C_SigningCertificateV2, ASN1T_SigningCertificateV2>(value)));
        ASN1BERDecodeBuffer vb(value.data(), value.size());
        ASN1T_SigningCertificateV2 scv2{};
        ASSERT_EQ(asn1test::decodeWith<ASN1C_SigningCertificateV2>(vb, scv2), 0);
        auto* id = rtSeqOfAt<ASN1T_ESSCertIDv2>(scv2.certs, 0);
        // A DEFAULT that was left out is reported as null and not filled in, so code that reads
        // certHash has to take null to mean SHA-256. The 32 octets below agree with that: 256 bits
        // / 8.
        EXPECT_EQ(id->hashAlgorithm, nullptr);
        EXPECT_EQ(id->certHash.numocts, 32u);
    }
    EXPECT_TRUE(sawV2);
}

TEST(Asn1Messages, OcspRequestsMatchOpenSsl) {
    for (const char* name : {"ocspreq.der", "ocspreq_nononce.der"}) {
        Bytes der = asn1test::fixtures().get(name);
        EXPECT_TRUE((asn1test::reencodes<ASN1C_OCSPRequest, ASN1T_OCSPRequest>(der))) << name;
    }
    Bytes der = asn1test::fixtures().get("ocspreq.der");
    ASN1BERDecodeBuffer buf(der.data(), der.size());
    ASN1T_OCSPRequest req{};
    ASSERT_EQ(asn1test::decodeWith<ASN1C_OCSPRequest>(buf, req), 0);
    ASSERT_EQ(rtSeqOfCount(req.tbsRequest.requestList), 1u);
    auto* r = rtSeqOfAt<ASN1T_Request>(req.tbsRequest.requestList, 0);
    // The tag t says which union member is valid, so it is asserted before u.certID is followed.
    ASSERT_EQ(r->reqCert.t, T_ReqCert_certID);
    // The text shows the content octets of the INTEGER, sign octet included. A1 has its top bit
    // set, so DER puts 00 in front to keep the number positive: 02 04 00 A1 B2 C3 gives
    // 0x00A1B2C3. A serial compared as text needs the same leading zeros.
    EXPECT_STREQ(r->reqCert.u.certID->serialNumber, "0x00A1B2C3");
    EXPECT_EQ(oidText(r->reqCert.u.certID->hashAlgorithm.algorithm), "1.3.14.3.2.26");
    ASSERT_EQ(rtSeqOfCount(req.tbsRequest.requestExtensions), 1u);
    auto* nonce = rtSeqOfAt<ASN1T_Extension>(req.tbsRequest.requestExtensions, 0);
    EXPECT_EQ(oidText(nonce->extnID), "1.3.6.1.5.5.7.48.1.2");
    EXPECT_EQ(asn1DTC_Extension(buf.getCtxtPtr(), nonce), 0);
}

// The request built here from its fields (and openssl's nonce) is openssl's request.
TEST(Asn1Messages, OcspRequestBuiltHereMatchesOpenSsl) {
    // The hashes of the CertID and the nonce are taken from openssl's request, since they can't be
    // written out here. The pointers id and nonce lead into the decoded structure, so buf must
    // outlive their use.
    Bytes der = asn1test::fixtures().get("ocspreq.der");
    ASN1BERDecodeBuffer buf(der.data(), der.size());
    ASN1T_OCSPRequest theirs{};
    ASSERT_EQ(asn1test::decodeWith<ASN1C_OCSPRequest>(buf, theirs), 0);
    const ASN1T_CertID* id =
        rtSeqOfAt<ASN1T_Request>(theirs.tbsRequest.requestList, 0)->reqCert.u.certID;
    const ASN1T_Extension* nonce =
        rtSeqOfAt<ASN1T_Extension>(theirs.tbsRequest.requestExtensions, 0);

    ASN1CTXT ctxt;
    ASSERT_EQ(rtInitContext(&ctxt), 0);
    // Everything starts at zero. Members that are not assigned below stay that way, and the byte
    // comparison shows that openssl's request has nothing in their place.
    ASN1T_OCSPRequest mine{};
    // The list pointer is still null here. Appending creates the list, so no rtSeqOfInit call is
    // needed before it.
    auto* r = rtSeqOfAppendNew<ASN1T_Request>(&ctxt, &mine.tbsRequest.requestList);
    // The encoder picks the alternative by t, so t and the matching union pointer have to be set
    // together.
    r->reqCert.t = T_ReqCert_certID;
    r->reqCert.u.certID = rtNew<ASN1T_CertID>(&ctxt);
    ASN1T_CertID* cid = r->reqCert.u.certID;
    ASSERT_EQ(rtOidFromText("1.3.14.3.2.26", &cid->hashAlgorithm.algorithm), 0);
    cid->hashAlgorithm.parameters = rtNew<ASN1TOpenType>(&ctxt);
    ASSERT_EQ(rtSetOpenType(&ctxt, cid->hashAlgorithm.parameters, "\x05\x00", 2), 0);
    ASSERT_EQ(rtSetOctStr(&ctxt, &cid->issuerNameHash, id->issuerNameHash.data,
                          id->issuerNameHash.numocts),
              0);
    ASSERT_EQ(
        rtSetOctStr(&ctxt, &cid->issuerKeyHash, id->issuerKeyHash.data, id->issuerKeyHash.numocts),
        0);
    // The leading 00 must be written out, as the text stands for the octets of the INTEGER. The
    // member points at a literal that the context does not own.
    cid->serialNumber = "0x00A1B2C3";
    auto* ext = rtSeqOfAppendNew<ASN1T_Extension>(&ctxt, &mine.tbsRequest.requestExtensions);
    ASSERT_EQ(rtOidFromText("1.3.6.1.5.5.7.48.1.2", &ext->extnID), 0);
    ASSERT_EQ(rtSetOctStr(&ctxt, &ext->extnValue, nonce->extnValue.data, nonce->extnValue.numocts),
              0);
    EXPECT_EQ(asn1test::encodeWith<ASN1C_OCSPRequest>(mine), der);

    // The bytes of tbsRequest inside the request, as signers and verifiers need them.
    ASN1TagInfo outer, inner;
    // The first header is only stepped over; the second read starts at its end and is bounded by
    // the outer content length. For an outer header 30 81 90 (3 bytes) and an inner 30 50 (2 + 80
    // = 82 bytes) the range is bytes 3 to 84. The inner header belongs to the range, as the
    // signature covers the complete tbsRequest encoding.
    ASSERT_EQ(rtReadTLV(der.data(), der.size(), &outer), 0);
    ASSERT_EQ(rtReadTLV(der.data() + outer.headerLength, outer.contentLength, &inner), 0);
    EXPECT_EQ(Bytes(der.begin() + (long)outer.headerLength,
                    der.begin() + (long)(outer.headerLength + inner.totalLength)),
              asn1test::encodeWith<ASN1C_TBSRequest>(mine.tbsRequest));
}

TEST(Asn1Messages, OcspResponseReencodes) {
    Bytes der = asn1test::fixtures().get("ocspresp.der");
    ASSERT_TRUE((asn1test::reencodes<ASN1C_OCSPResponse, ASN1T_OCSPResponse>(der)));
    ASN1BERDecodeBuffer buf(der.data(), der.size());
    ASN1T_OCSPResponse resp{};
    ASSERT_EQ(asn1test::decodeWith<ASN1C_OCSPResponse>(buf, resp), 0);
    EXPECT_EQ(resp.responseStatus, (ASN1ENUM)OCSPResponseStatus_successful);
    // responseBytes is optional in the protocol, since an error response carries a status alone.
    // It has to be checked before the type and the octets are read.
    ASSERT_NE(resp.responseBytes, nullptr);
    // id-pkix-ocsp-basic: this OID is what allows the octets of response to be decoded as a
    // BasicOCSPResponse.
    EXPECT_EQ(oidText(resp.responseBytes->responseType), "1.3.6.1.5.5.7.48.1.1");
    Bytes basic(resp.responseBytes->response.data,
                resp.responseBytes->response.data + resp.responseBytes->response.numocts);
    ASSERT_TRUE((asn1test::reencodes<ASN1C_BasicOCSPResponse, ASN1T_BasicOCSPResponse>(basic)));
    ASN1BERDecodeBuffer bb(basic.data(), basic.size());
    ASN1T_BasicOCSPResponse br{};
    ASSERT_EQ(asn1test::decodeWith<ASN1C_BasicOCSPResponse>(bb, br), 0);
    EXPECT_EQ(br.tbsResponseData.responderID.t, T_ResponderID_byName);
    ASSERT_EQ(rtSeqOfCount(br.tbsResponseData.responses), 1u);
    auto* single = rtSeqOfAt<ASN1T_SingleResponse>(br.tbsResponseData.responses, 0);
    EXPECT_EQ(single->certID.t, T_ReqCert_certID);
    // Only the revoked alternative has u.revoked, and its reason is optional again, so both are
    // asserted before the value is read.
    ASSERT_EQ(single->certStatus.t, T_CertStatus_revoked);
    ASSERT_NE(single->certStatus.u.revoked->revocationReason, nullptr);
    EXPECT_EQ(*single->certStatus.u.revoked->revocationReason,
              (ASN1T_CRLReason)CRLReason_keyCompromise);
}

// Both files share the path from ContentInfo through EnvelopedData to a single key transport
// recipient. They part at encryptedKey, whose octets are themselves an encoding, of a different
// type for each form. Nothing is decrypted; the test looks at structure and sizes.
TEST(Asn1Messages, GostKeyTransportOfEnvelopedMessages) {
    struct Case {
        const char* file;
        bool legacy;  // GostR3410-KeyTransport (GOST 28147-89) or the 2012 key export form
    };
    for (const Case& c : {Case{"enveloped.der", true}, Case{"enveloped_kuz.der", false}}) {
        Bytes der = asn1test::fixtures().get(c.file);
        ASSERT_TRUE((asn1test::reencodes<ASN1C_ContentInfo, ASN1T_ContentInfo>(der))) << c.file;
        ASN1BERDecodeBuffer buf(der.data(), der.size());
        ASN1T_ContentInfo ci{};
        ASSERT_EQ(asn1test::decodeWith<ASN1C_ContentInfo>(buf, ci), 0);
        EXPECT_EQ(asn1DTC_ContentInfo(buf.getCtxtPtr(), &ci), 0);
        ASN1BERDecodeBuffer eb(ci.content.data, ci.content.numocts);
        ASN1T_EnvelopedData env{};
        ASSERT_EQ(asn1test::decodeWith<ASN1C_EnvelopedData>(eb, env), 0);
        ASSERT_EQ(rtSeqOfCount(env.recipientInfos), 1u);
        auto* ri = rtSeqOfAt<ASN1T_RecipientInfo>(env.recipientInfos, 0);
        // The union member ktri is valid only for this alternative, and the rest of the loop body
        // reads through it.
        ASSERT_EQ(ri->t, T_RecipientInfo_ktri);
        EXPECT_EQ(asn1DTC_AlgorithmIdentifier(eb.getCtxtPtr(), &ri->u.ktri->keyEncryptionAlgorithm),
                  0);
        Bytes kt(ri->u.ktri->encryptedKey.data,
                 ri->u.ktri->encryptedKey.data + ri->u.ktri->encryptedKey.numocts);
        if (c.legacy) {
            ASSERT_TRUE(
                (asn1test::reencodes<ASN1C_GostR3410_KeyTransport, ASN1T_GostR3410_KeyTransport>(
                    kt)));
            ASN1BERDecodeBuffer kb(kt.data(), kt.size());
            ASN1T_GostR3410_KeyTransport t{};
            ASSERT_EQ(asn1test::decodeWith<ASN1C_GostR3410_KeyTransport>(kb, t), 0);
            // Sizes fixed by GOST 28147-89: a 256-bit key (32 octets), a 32-bit MAC over it (4
            // octets) and 64 bits of user keying material (8 octets).
            EXPECT_EQ(t.sessionEncryptedKey.encryptedKey.numocts, 32u);
            EXPECT_EQ(t.sessionEncryptedKey.macKey.numocts, 4u);
            ASSERT_NE(t.transportParameters, nullptr);
            EXPECT_EQ(t.transportParameters->ukm.numocts, 8u);
            EXPECT_NE(t.transportParameters->ephemeralPublicKey, nullptr);
        } else {
            ASSERT_TRUE((asn1test::reencodes<ASN1C_GostR3410_2012_KeyTransport,
                                             ASN1T_GostR3410_2012_KeyTransport>(kt)));
        }
    }
}

}  // namespace
