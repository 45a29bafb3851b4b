// RFC 6960 (OCSP) types with the system's own additions: the ReqCert CHOICE that stands for
// Request.reqCert and SingleResponse.certID, FullCertificate and CertIdWithSignature.
#pragma once

#include "asn1data/pkix.h"
#include "asn1rt/asn1rt.h"

namespace asn1data {

struct ASN1T_CertID {
    ASN1T_AlgorithmIdentifier hashAlgorithm;
    ASN1TDynOctStr issuerNameHash;
    ASN1TDynOctStr issuerKeyHash;
    ASN1T_CertificateSerialNumber serialNumber;
};
ASN1RT_DECLARE_TYPE(CertID)

// The system's identifier of a certificate with its signature (issuer is the Name's DER).
struct ASN1T_CertIdWithSignature {
    ASN1TOpenType issuer;
    ASN1T_CertificateSerialNumber serialNumber;
    ASN1TDynBitStr tbsCertificateHash;
    ASN1T_AlgorithmIdentifier signatureAlgorithm;
    ASN1TDynBitStr signatureValue;
};
ASN1RT_DECLARE_TYPE(CertIdWithSignature)

// AttributeCertificate of RFC 5755, kept as its whole encoding (a SEQUENCE).
typedef ASN1TOpenType ASN1T_AttributeCertificate;
ASN1RT_DECLARE_TYPE(AttributeCertificate)

// FullCertificate ::= CHOICE { certificate Certificate,
//                              attributeCertificate [1] EXPLICIT AttributeCertificate }
enum { T_FullCertificate_certificate = 0, T_FullCertificate_attributeCertificate = 1 };
struct ASN1T_FullCertificate {
    int t;
    union {
        ASN1T_Certificate* certificate;
        ASN1T_AttributeCertificate* attributeCertificate;
    } u;
};
ASN1RT_DECLARE_TYPE(FullCertificate)

// ReqCert ::= CHOICE { certID CertID, fullCertificate [0] EXPLICIT FullCertificate,
//                      certIdWithSignature [1] IMPLICIT CertIdWithSignature }
// A plain RFC 6960 CertID encodes exactly as the standard's.
enum { T_ReqCert_certID = 0, T_ReqCert_fullCertificate = 1, T_ReqCert_certIdWithSignature = 2 };
struct ASN1T_ReqCert {
    int t;
    union {
        ASN1T_CertID* certID;
        ASN1T_FullCertificate* fullCertificate;
        ASN1T_CertIdWithSignature* certIdWithSignature;
    } u;
};
ASN1RT_DECLARE_TYPE(ReqCert)

struct ASN1T_Request {
    ASN1T_ReqCert reqCert;
    ASN1T_Extensions singleRequestExtensions;  // [0] EXPLICIT OPTIONAL
};
ASN1RT_DECLARE_TYPE(Request)

struct ASN1T_Signature {
    ASN1T_AlgorithmIdentifier signatureAlgorithm;
    ASN1TDynBitStr signature;
    ASN1TSeqOfList certs;  // [0] EXPLICIT OPTIONAL, elements ASN1T_Certificate*
};
ASN1RT_DECLARE_TYPE(Signature)

struct ASN1T_TBSRequest {
    ASN1INT version;                     // [0] DEFAULT v1 (0)
    ASN1T_GeneralName* requestorName;    // [1] OPTIONAL
    ASN1TSeqOfList requestList;          // elements ASN1T_Request*
    ASN1T_Extensions requestExtensions;  // [2] OPTIONAL
};
ASN1RT_DECLARE_TYPE(TBSRequest)

struct ASN1T_OCSPRequest {
    ASN1T_TBSRequest tbsRequest;
    ASN1T_Signature* optionalSignature;  // [0] OPTIONAL
};
ASN1RT_DECLARE_TYPE(OCSPRequest)

typedef ASN1ENUM ASN1T_OCSPResponseStatus;
ASN1RT_DECLARE_TYPE(OCSPResponseStatus)
enum {
    OCSPResponseStatus_successful = 0,
    OCSPResponseStatus_malformedRequest = 1,
    OCSPResponseStatus_internalError = 2,
    OCSPResponseStatus_tryLater = 3,
    OCSPResponseStatus_sigRequired = 5,
    OCSPResponseStatus_unauthorized = 6
};

struct ASN1T_ResponseBytes {
    ASN1TObjId responseType;
    ASN1TDynOctStr response;
};
ASN1RT_DECLARE_TYPE(ResponseBytes)

struct ASN1T_OCSPResponse {
    ASN1T_OCSPResponseStatus responseStatus;
    ASN1T_ResponseBytes* responseBytes;  // [0] OPTIONAL
};
ASN1RT_DECLARE_TYPE(OCSPResponse)

enum { T_ResponderID_byName = 0, T_ResponderID_byKey = 1 };
struct ASN1T_ResponderID {
    int t;
    union {
        ASN1T_Name* byName;     // [1]
        ASN1TDynOctStr* byKey;  // [2] KeyHash
    } u;
};
ASN1RT_DECLARE_TYPE(ResponderID)

struct ASN1T_RevokedInfo {
    ASN1GeneralizedTime revocationTime;
    ASN1T_CRLReason* revocationReason;  // [0] OPTIONAL
};
ASN1RT_DECLARE_TYPE(RevokedInfo)

enum { T_CertStatus_good = 0, T_CertStatus_revoked = 1, T_CertStatus_unknown = 2 };
struct ASN1T_CertStatus {
    int t;
    union {
        void* good;  // NULL: only the selector counts
        ASN1T_RevokedInfo* revoked;
        void* unknown;  // NULL: only the selector counts
    } u;
};
ASN1RT_DECLARE_TYPE(CertStatus)

struct ASN1T_SingleResponse {
    ASN1T_ReqCert certID;
    ASN1T_CertStatus certStatus;
    ASN1GeneralizedTime thisUpdate;
    ASN1GeneralizedTime nextUpdate;     // [0] OPTIONAL
    ASN1T_Extensions singleExtensions;  // [1] OPTIONAL
};
ASN1RT_DECLARE_TYPE(SingleResponse)

struct ASN1T_ResponseData {
    ASN1INT version;  // [0] DEFAULT v1 (0)
    ASN1T_ResponderID responderID;
    ASN1GeneralizedTime producedAt;
    ASN1TSeqOfList responses;             // elements ASN1T_SingleResponse*
    ASN1T_Extensions responseExtensions;  // [1] OPTIONAL
};
ASN1RT_DECLARE_TYPE(ResponseData)

struct ASN1T_BasicOCSPResponse {
    ASN1T_ResponseData tbsResponseData;
    ASN1T_AlgorithmIdentifier signatureAlgorithm;
    ASN1TDynBitStr signature;
    ASN1TSeqOfList certs;  // [0] OPTIONAL, elements ASN1T_Certificate*
};
ASN1RT_DECLARE_TYPE(BasicOCSPResponse)

// Extension values.
struct ASN1T_CrlID {
    ASN1IA5String crlUrl;         // [0] OPTIONAL
    ASN1BigIntStr crlNum;         // [1] OPTIONAL
    ASN1GeneralizedTime crlTime;  // [2] OPTIONAL
};
ASN1RT_DECLARE_TYPE(CrlID)

typedef ASN1TSeqOfList ASN1T_AcceptableResponses;  // SEQUENCE OF OBJECT IDENTIFIER
ASN1RT_DECLARE_TYPE(AcceptableResponses)
typedef ASN1GeneralizedTime ASN1T_ArchiveCutoff;
ASN1RT_DECLARE_TYPE(ArchiveCutoff)
typedef ASN1TDynOctStr ASN1T_OCSPNonce;
ASN1RT_DECLARE_TYPE(OCSPNonce)

struct ASN1T_ServiceLocator {
    ASN1T_Name issuer;
    ASN1T_AuthorityInfoAccessSyntax locator;
};
ASN1RT_DECLARE_TYPE(ServiceLocator)

}  // namespace asn1data
