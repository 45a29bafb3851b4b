// The CAdES module of RFC 5126 (explicit syntax), with the ETSI archive hash index.
// Namespace ASN1CADES; the names the library's value classes use are also visible in asn1data.
#pragma once

#include "asn1data/cms.h"
#include "asn1data/ess.h"
#include "asn1data/ocsp.h"
#include "asn1data/pkix.h"
#include "asn1rt/asn1rt.h"

namespace ASN1CADES {

using asn1data::ASN1T_AlgorithmIdentifier;
using asn1data::ASN1T_IssuerSerial;
using asn1data::ASN1T_Name;
using asn1data::ASN1T_ResponderID;

struct ASN1T_OtherHashAlgAndValue {
    ASN1T_AlgorithmIdentifier hashAlgorithm;
    ASN1TDynOctStr hashValue;
};
ASN1RT_DECLARE_TYPE(OtherHashAlgAndValue)

typedef ASN1TDynOctStr ASN1T_OtherHashValue;
ASN1RT_DECLARE_TYPE(OtherHashValue)

enum { T_OtherHash_sha1Hash = 0, T_OtherHash_otherHash = 1 };
struct ASN1T_OtherHash {
    int t;
    union {
        ASN1T_OtherHashValue* sha1Hash;
        ASN1T_OtherHashAlgAndValue* otherHash;
    } u;
};
ASN1RT_DECLARE_TYPE(OtherHash)

struct ASN1T_OtherCertID {
    ASN1T_OtherHash otherCertHash;
    ASN1T_IssuerSerial* issuerSerial;  // OPTIONAL
};
ASN1RT_DECLARE_TYPE(OtherCertID)

struct ASN1T_OtherSigningCertificate {
    ASN1TSeqOfList certs;     // elements ASN1T_OtherCertID*
    ASN1TSeqOfList policies;  // OPTIONAL, elements asn1data::ASN1T_PolicyInformation*
};
ASN1RT_DECLARE_TYPE(OtherSigningCertificate)

struct ASN1T_SigPolicyQualifierInfo {
    ASN1TObjId sigPolicyQualifierId;
    ASN1TOpenType sigQualifier;
};
ASN1RT_DECLARE_TYPE(SigPolicyQualifierInfo)

struct ASN1T_SignaturePolicyId {
    ASN1TObjId sigPolicyId;
    ASN1T_OtherHashAlgAndValue sigPolicyHash;
    ASN1TSeqOfList sigPolicyQualifiers;  // OPTIONAL, elements ASN1T_SigPolicyQualifierInfo*
};
ASN1RT_DECLARE_TYPE(SignaturePolicyId)

enum {
    T_SignaturePolicyIdentifier_signaturePolicyId = 0,
    T_SignaturePolicyIdentifier_signaturePolicyImplied = 1
};
struct ASN1T_SignaturePolicyIdentifier {
    int t;
    union {
        ASN1T_SignaturePolicyId* signaturePolicyId;
        void* signaturePolicyImplied;  // NULL: only the selector counts
    } u;
};
ASN1RT_DECLARE_TYPE(SignaturePolicyIdentifier)

typedef ASN1TSeqOfList ASN1T_CompleteCertificateRefs;  // SEQUENCE OF OtherCertID
ASN1RT_DECLARE_TYPE(CompleteCertificateRefs)

struct ASN1T_CrlIdentifier {
    ASN1T_Name crlissuer;
    ASN1UTCTime crlIssuedTime;
    ASN1BigIntStr crlNumber;  // OPTIONAL
};
ASN1RT_DECLARE_TYPE(CrlIdentifier)

struct ASN1T_CrlValidatedID {
    ASN1T_OtherHash crlHash;
    ASN1T_CrlIdentifier* crlIdentifier;  // OPTIONAL
};
ASN1RT_DECLARE_TYPE(CrlValidatedID)

struct ASN1T_CRLListID {
    ASN1TSeqOfList crls;  // elements ASN1T_CrlValidatedID*
};
ASN1RT_DECLARE_TYPE(CRLListID)

struct ASN1T_OcspIdentifier {
    ASN1T_ResponderID ocspResponderID;
    ASN1GeneralizedTime producedAt;
};
ASN1RT_DECLARE_TYPE(OcspIdentifier)

struct ASN1T_OcspResponsesID {
    ASN1T_OcspIdentifier ocspIdentifier;
    ASN1T_OtherHash* ocspRepHash;  // OPTIONAL
};
ASN1RT_DECLARE_TYPE(OcspResponsesID)

struct ASN1T_OcspListID {
    ASN1TSeqOfList ocspResponses;  // elements ASN1T_OcspResponsesID*
};
ASN1RT_DECLARE_TYPE(OcspListID)

struct ASN1T_OtherRevRefs {
    ASN1TObjId otherRevRefType;
    ASN1TOpenType otherRevRefs;
};
ASN1RT_DECLARE_TYPE(OtherRevRefs)

struct ASN1T_CrlOcspRef {
    ASN1T_CRLListID* crlids;       // [0] OPTIONAL
    ASN1T_OcspListID* ocspids;     // [1] OPTIONAL
    ASN1T_OtherRevRefs* otherRev;  // [2] OPTIONAL
};
ASN1RT_DECLARE_TYPE(CrlOcspRef)

typedef ASN1TSeqOfList ASN1T_CompleteRevocationRefs;  // SEQUENCE OF CrlOcspRef
ASN1RT_DECLARE_TYPE(CompleteRevocationRefs)

typedef ASN1TSeqOfList ASN1T_CertificateValues;  // SEQUENCE OF Certificate
ASN1RT_DECLARE_TYPE(CertificateValues)

struct ASN1T_OtherRevVals {
    ASN1TObjId otherRevValType;
    ASN1TOpenType otherRevVals;
};
ASN1RT_DECLARE_TYPE(OtherRevVals)

struct ASN1T_RevocationValues {
    ASN1TSeqOfList crlVals;            // [0] OPTIONAL, elements asn1data::ASN1T_CertificateList*
    ASN1TSeqOfList ocspVals;           // [1] OPTIONAL, elements asn1data::ASN1T_BasicOCSPResponse*
    ASN1T_OtherRevVals* otherRevVals;  // [2] OPTIONAL
};
ASN1RT_DECLARE_TYPE(RevocationValues)

// ETSI EN 319 122-1 ats-hash-index-v3 and TS 101 733 ats-hash-index. hashIndAlgorithm has
// DEFAULT {id-sha256}: null stands for it, and an explicit SHA-256 is left out when encoding.
struct ASN1T_ATSHashIndexV3 {
    ASN1T_AlgorithmIdentifier* hashIndAlgorithm;  // DEFAULT id-sha256
    ASN1TSeqOfList certificatesHashIndex;         // SEQUENCE OF OCTET STRING (ASN1TDynOctStr*)
    ASN1TSeqOfList crlsHashIndex;
    ASN1TSeqOfList unsignedAttrValuesHashIndex;
};
ASN1RT_DECLARE_TYPE(ATSHashIndexV3)
typedef ASN1T_ATSHashIndexV3 ASN1T_ATSHashIndex;  // same shape, third list of whole attributes
ASN1RT_DECLARE_TYPE(ATSHashIndex)

}  // namespace ASN1CADES

// The same types under asn1data, where the library's value classes look for them.
#define ASN1RT_EXPORT_CADES(T)       \
    using ::ASN1CADES::ASN1T_##T;    \
    using ::ASN1CADES::ASN1C_##T;    \
    using ::ASN1CADES::asn1Copy_##T; \
    using ::ASN1CADES::T##_it;

namespace asn1data {
ASN1RT_EXPORT_CADES(OtherHashAlgAndValue)
ASN1RT_EXPORT_CADES(OtherHashValue)
ASN1RT_EXPORT_CADES(OtherHash)
ASN1RT_EXPORT_CADES(OtherCertID)
ASN1RT_EXPORT_CADES(OtherSigningCertificate)
ASN1RT_EXPORT_CADES(SignaturePolicyIdentifier)
ASN1RT_EXPORT_CADES(CertificateValues)
using ::ASN1CADES::T_OtherHash_otherHash;
using ::ASN1CADES::T_OtherHash_sha1Hash;
}  // namespace asn1data
