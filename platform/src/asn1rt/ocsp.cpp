// Templates of the RFC 6960 types (OCSP-2013-88, explicit tags) and the system's additions.
#include "asn1data/ocsp.h"

#include "asn1rt/tmpl.h"

namespace asn1data {

// Describes OCSP requests and responses as tables that OpenSSL's template engine walks for both
// decoding and encoding, so the order of the entries is the order on the wire. Requests and
// responses share ReqCert to identify a certificate, and both can carry a signature with an
// optional list of certificates. An EMBED field lies inside its parent, while an optional field
// held by pointer is absent when null. Algorithms, names, certificates and extensions come from
// the pkix templates, and the leaf values are coded by the runtime's own primitives.
ASN1RT_SEQ(CertID){
    ASN1_EMBED(ASN1T_CertID, hashAlgorithm, AlgorithmIdentifier),
    ASN1_EMBED(ASN1T_CertID, issuerNameHash, TOctStr),
    ASN1_EMBED(ASN1T_CertID, issuerKeyHash, TOctStr),
    ASN1_SIMPLE(ASN1T_CertID, serialNumber, TBigInt),
} ASN1RT_SEQ_END(CertID)

ASN1RT_SEQ(CertIdWithSignature){
    ASN1_EMBED(ASN1T_CertIdWithSignature, issuer, TOpenTypeSeq),
    ASN1_SIMPLE(ASN1T_CertIdWithSignature, serialNumber, TBigInt),
    ASN1_EMBED(ASN1T_CertIdWithSignature, tbsCertificateHash, TBitStr),
    ASN1_EMBED(ASN1T_CertIdWithSignature, signatureAlgorithm, AlgorithmIdentifier),
    ASN1_EMBED(ASN1T_CertIdWithSignature, signatureValue, TBitStr),
} ASN1RT_SEQ_END(CertIdWithSignature)

ASN1RT_ALIAS(AttributeCertificate, TOpenTypeSeq)

ASN1RT_CHOICE(FullCertificate){
    // The untagged certificate is recognised by its SEQUENCE tag 30, the other alternative by A1.
    // The attribute certificate is held as its raw encoding and is not taken apart here.
    ASN1_SIMPLE(ASN1T_FullCertificate, u.certificate, Certificate),
    ASN1_EXP(ASN1T_FullCertificate, u.attributeCertificate, TOpenTypeSeq, 1),
} ASN1RT_CHOICE_END(FullCertificate)

ASN1RT_CHOICE(ReqCert){
    // A CHOICE adds no octets, so a CertID is written just as if the field had that type. Tag 0 is
    // explicit because FullCertificate is itself a CHOICE with no single tag to replace, whereas
    // tag 1 replaces a SEQUENCE tag. The three alternatives start with 30, A0 and A1.
    ASN1_SIMPLE(ASN1T_ReqCert, u.certID, CertID),
    ASN1_EXP(ASN1T_ReqCert, u.fullCertificate, FullCertificate, 0),
    ASN1_IMP(ASN1T_ReqCert, u.certIdWithSignature, CertIdWithSignature, 1),
} ASN1RT_CHOICE_END(ReqCert)

ASN1RT_SEQ(Request){
    ASN1_EMBED(ASN1T_Request, reqCert, ReqCert),
    ASN1_EXP_SEQUENCE_OF_OPT(ASN1T_Request, singleRequestExtensions, Extension, 0),
} ASN1RT_SEQ_END(Request)

ASN1RT_SEQ(Signature){
    ASN1_EMBED(ASN1T_Signature, signatureAlgorithm, AlgorithmIdentifier),
    ASN1_EMBED(ASN1T_Signature, signature, TBitStr),
    ASN1_EXP_SEQUENCE_OF_OPT(ASN1T_Signature, certs, Certificate, 0),
} ASN1RT_SEQ_END(Signature)

ASN1RT_SEQ(TBSRequest){
    // TIntDef0 leaves version 0 out when encoding, and a missing version is read as 0.
    ASN1_EXP_OPT_EMBED(ASN1T_TBSRequest, version, TIntDef0, 0),
    ASN1_EXP_OPT(ASN1T_TBSRequest, requestorName, GeneralName, 1),
    ASN1_SEQUENCE_OF(ASN1T_TBSRequest, requestList, Request),
    ASN1_EXP_SEQUENCE_OF_OPT(ASN1T_TBSRequest, requestExtensions, Extension, 2),
} ASN1RT_SEQ_END(TBSRequest)

ASN1RT_SEQ(OCSPRequest){
    ASN1_EMBED(ASN1T_OCSPRequest, tbsRequest, TBSRequest),
    ASN1_EXP_OPT(ASN1T_OCSPRequest, optionalSignature, Signature, 0),
} ASN1RT_SEQ_END(OCSPRequest)

ASN1RT_ALIAS(OCSPResponseStatus, TEnum)

ASN1RT_SEQ(ResponseBytes){
    // The response stays an octet string here; its content needs a second decode with the template
    // that responseType calls for.
    ASN1_EMBED(ASN1T_ResponseBytes, responseType, TObjId),
    ASN1_EMBED(ASN1T_ResponseBytes, response, TOctStr),
} ASN1RT_SEQ_END(ResponseBytes)

ASN1RT_SEQ(OCSPResponse){
    ASN1_EMBED(ASN1T_OCSPResponse, responseStatus, TEnum),
    ASN1_EXP_OPT(ASN1T_OCSPResponse, responseBytes, ResponseBytes, 0),
} ASN1RT_SEQ_END(OCSPResponse)

ASN1RT_CHOICE(ResponderID){
    // A 20-octet key hash is written as A2 16 04 14 followed by the hash, since the tag is
    // explicit.
    ASN1_EXP(ASN1T_ResponderID, u.byName, Name, 1),
    ASN1_EXP(ASN1T_ResponderID, u.byKey, TOctStr, 2),
} ASN1RT_CHOICE_END(ResponderID)

ASN1RT_SEQ(RevokedInfo){
    // The reason is held by pointer, so null (no reason given) stays distinct from a stored reason
    // 0.
    ASN1_SIMPLE(ASN1T_RevokedInfo, revocationTime, TGenTime),
    ASN1_EXP_OPT(ASN1T_RevokedInfo, revocationReason, TEnum, 0),
} ASN1RT_SEQ_END(RevokedInfo)

ASN1RT_CHOICE(CertStatus){
    // The implicit tags replace the NULL tag: good is 80 00 and unknown is 82 00.
    ASN1_IMP(ASN1T_CertStatus, u.good, TNull, 0),
    ASN1_IMP(ASN1T_CertStatus, u.revoked, RevokedInfo, 1),
    ASN1_IMP(ASN1T_CertStatus, u.unknown, TNull, 2),
} ASN1RT_CHOICE_END(CertStatus)

ASN1RT_SEQ(SingleResponse){
    ASN1_EMBED(ASN1T_SingleResponse, certID, ReqCert),
    ASN1_EMBED(ASN1T_SingleResponse, certStatus, CertStatus),
    ASN1_SIMPLE(ASN1T_SingleResponse, thisUpdate, TGenTime),
    ASN1_EXP_OPT(ASN1T_SingleResponse, nextUpdate, TGenTime, 0),
    ASN1_EXP_SEQUENCE_OF_OPT(ASN1T_SingleResponse, singleExtensions, Extension, 1),
} ASN1RT_SEQ_END(SingleResponse)

ASN1RT_SEQ(ResponseData){
    // Tag 0 belongs to the version alone. The responderID after it uses tags 1 and 2; an
    // alternative tagged 0 there would be taken for the version.
    ASN1_EXP_OPT_EMBED(ASN1T_ResponseData, version, TIntDef0, 0),
    ASN1_EMBED(ASN1T_ResponseData, responderID, ResponderID),
    ASN1_SIMPLE(ASN1T_ResponseData, producedAt, TGenTime),
    ASN1_SEQUENCE_OF(ASN1T_ResponseData, responses, SingleResponse),
    ASN1_EXP_SEQUENCE_OF_OPT(ASN1T_ResponseData, responseExtensions, Extension, 1),
} ASN1RT_SEQ_END(ResponseData)

ASN1RT_SEQ(BasicOCSPResponse){
    ASN1_EMBED(ASN1T_BasicOCSPResponse, tbsResponseData, ResponseData),
    ASN1_EMBED(ASN1T_BasicOCSPResponse, signatureAlgorithm, AlgorithmIdentifier),
    ASN1_EMBED(ASN1T_BasicOCSPResponse, signature, TBitStr),
    ASN1_EXP_SEQUENCE_OF_OPT(ASN1T_BasicOCSPResponse, certs, Certificate, 0),
} ASN1RT_SEQ_END(BasicOCSPResponse)

ASN1RT_SEQ(CrlID){
    ASN1_EXP_OPT(ASN1T_CrlID, crlUrl, TIA5Str, 0),
    ASN1_EXP_OPT(ASN1T_CrlID, crlNum, TBigInt, 1),
    ASN1_EXP_OPT(ASN1T_CrlID, crlTime, TGenTime, 2),
} ASN1RT_SEQ_END(CrlID)

ASN1RT_SEQUENCE_OF(AcceptableResponses, TObjId)
ASN1RT_ALIAS(ArchiveCutoff, TGenTime)
ASN1RT_ALIAS(OCSPNonce, TOctStr)

ASN1RT_SEQ(ServiceLocator){
    ASN1_EMBED(ASN1T_ServiceLocator, issuer, Name),
    ASN1_SEQUENCE_OF(ASN1T_ServiceLocator, locator, AccessDescription),
} ASN1RT_SEQ_END(ServiceLocator)

}  // namespace asn1data
