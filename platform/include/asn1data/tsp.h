// RFC 3161 time-stamp protocol types and the Authenticode time-stamp request.
#pragma once

#include "asn1data/cmp.h"
#include "asn1data/cms.h"
#include "asn1data/pkix.h"
#include "asn1rt/asn1rt.h"

namespace asn1data {

struct ASN1T_MessageImprint {
    ASN1T_AlgorithmIdentifier hashAlgorithm;
    ASN1TDynOctStr hashedMessage;
};
ASN1RT_DECLARE_TYPE(MessageImprint)

struct ASN1T_TimeStampReq {
    ASN1INT version;  // v1 (1)
    ASN1T_MessageImprint messageImprint;
    ASN1TObjId* reqPolicy;        // OPTIONAL
    ASN1BigIntStr nonce;          // OPTIONAL
    ASN1BOOL certReq;             // DEFAULT FALSE
    ASN1T_Extensions extensions;  // [0] IMPLICIT OPTIONAL
};
ASN1RT_DECLARE_TYPE(TimeStampReq)

typedef ASN1T_ContentInfo ASN1T_TimeStampToken;
ASN1RT_DECLARE_TYPE(TimeStampToken)

struct ASN1T_TimeStampResp {
    ASN1T_PKIStatusInfo status;
    ASN1T_TimeStampToken* timeStampToken;  // OPTIONAL
};
ASN1RT_DECLARE_TYPE(TimeStampResp)

struct ASN1T_Accuracy {
    ASN1INT* seconds;  // OPTIONAL
    ASN1INT* millis;   // [0] OPTIONAL, 1..999
    ASN1INT* micros;   // [1] OPTIONAL, 1..999
};
ASN1RT_DECLARE_TYPE(Accuracy)

struct ASN1T_TSTInfo {
    ASN1INT version;  // v1 (1)
    ASN1TObjId policy;
    ASN1T_MessageImprint messageImprint;
    ASN1BigIntStr serialNumber;
    ASN1GeneralizedTime genTime;
    ASN1T_Accuracy* accuracy;     // OPTIONAL
    ASN1BOOL ordering;            // DEFAULT FALSE
    ASN1BigIntStr nonce;          // OPTIONAL
    ASN1T_GeneralName* tsa;       // [0] OPTIONAL
    ASN1T_Extensions extensions;  // [1] IMPLICIT OPTIONAL
};
ASN1RT_DECLARE_TYPE(TSTInfo)

// Authenticode time-stamp request (the body of the HTTP request, before its Base64 form).
struct ASN1T_TimeStampAuthenticodeRequest {
    ASN1TObjId countersignatureType;
    ASN1TSeqOfList attributes;  // OPTIONAL, SET OF Attribute (elements ASN1T_Attribute*)
    ASN1T_ContentInfo content;
};
ASN1RT_DECLARE_TYPE(TimeStampAuthenticodeRequest)

}  // namespace asn1data
