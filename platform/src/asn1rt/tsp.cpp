// Templates of the RFC 3161 types and of the Authenticode time-stamp request.
#include "asn1data/tsp.h"

#include "asn1rt/tmpl.h"

namespace asn1data {

// Tables that tell OpenSSL's template coder how the time-stamp messages map to their ASN1T_
// structs. Member order is the order on the wire, so moving a line changes the encoding.
// MessageImprint is embedded in both the request and TSTInfo.
ASN1RT_SEQ(MessageImprint){
    ASN1_EMBED(ASN1T_MessageImprint, hashAlgorithm, AlgorithmIdentifier),
    ASN1_EMBED(ASN1T_MessageImprint, hashedMessage, TOctStr),
} ASN1RT_SEQ_END(MessageImprint)

ASN1RT_SEQ(TimeStampReq){
    // Optional members carry distinct tags, which is how the decoder tells which ones are absent.
    ASN1_EMBED(ASN1T_TimeStampReq, version, TInt),
    ASN1_EMBED(ASN1T_TimeStampReq, messageImprint, MessageImprint),
    ASN1_OPT(ASN1T_TimeStampReq, reqPolicy, TObjId),
    ASN1_OPT(ASN1T_TimeStampReq, nonce, TBigInt),
    ASN1_OPT_EMBED(ASN1T_TimeStampReq, certReq, TBoolDefFalse),
    ASN1_IMP_SEQUENCE_OF_OPT(ASN1T_TimeStampReq, extensions, Extension, 0),
} ASN1RT_SEQ_END(TimeStampReq)

ASN1RT_ALIAS(TimeStampToken, ContentInfo)

ASN1RT_SEQ(TimeStampResp){
    // A response with only a status leaves timeStampToken null.
    ASN1_EMBED(ASN1T_TimeStampResp, status, PKIStatusInfo),
    ASN1_OPT(ASN1T_TimeStampResp, timeStampToken, ContentInfo),
} ASN1RT_SEQ_END(TimeStampResp)

ASN1RT_SEQ(Accuracy){
    // All three are integers, so tags separate them: 02 01 05 is seconds 5, 80 01 05 is millis 5.
    ASN1_OPT(ASN1T_Accuracy, seconds, TInt),
    ASN1_IMP_OPT(ASN1T_Accuracy, millis, TInt, 0),
    ASN1_IMP_OPT(ASN1T_Accuracy, micros, TInt, 1),
} ASN1RT_SEQ_END(Accuracy)

ASN1RT_SEQ(TSTInfo){
    // tsa is tagged explicitly because GeneralName is a CHOICE, whose own tag must survive to name
    // the alternative.
    ASN1_EMBED(ASN1T_TSTInfo, version, TInt),
    ASN1_EMBED(ASN1T_TSTInfo, policy, TObjId),
    ASN1_EMBED(ASN1T_TSTInfo, messageImprint, MessageImprint),
    ASN1_SIMPLE(ASN1T_TSTInfo, serialNumber, TBigInt),
    ASN1_SIMPLE(ASN1T_TSTInfo, genTime, TGenTime),
    ASN1_OPT(ASN1T_TSTInfo, accuracy, Accuracy),
    ASN1_OPT_EMBED(ASN1T_TSTInfo, ordering, TBoolDefFalse),
    ASN1_OPT(ASN1T_TSTInfo, nonce, TBigInt),
    ASN1_EXP_OPT(ASN1T_TSTInfo, tsa, GeneralName, 0),
    ASN1_IMP_SEQUENCE_OF_OPT(ASN1T_TSTInfo, extensions, Extension, 1),
} ASN1RT_SEQ_END(TSTInfo)

ASN1RT_SEQ(TimeStampAuthenticodeRequest){
    // attributes has no context tag; SET (0x31) against content's SEQUENCE (0x30) shows whether it
    // is present.
    ASN1_EMBED(ASN1T_TimeStampAuthenticodeRequest, countersignatureType, TObjId),
    ASN1_SET_OF_OPT(ASN1T_TimeStampAuthenticodeRequest, attributes, Attribute),
    ASN1_EMBED(ASN1T_TimeStampAuthenticodeRequest, content, ContentInfo),
} ASN1RT_SEQ_END(TimeStampAuthenticodeRequest)

}  // namespace asn1data
