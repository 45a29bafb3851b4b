// RFC 4210 (CMP) types used by time-stamping and revocation: status, free text, failure bits,
// InfoTypeAndValue, RevAnnContent.
#pragma once

#include "asn1data/pkix.h"
#include "asn1rt/asn1rt.h"

namespace asn1data {

typedef ASN1TSeqOfList ASN1T_PKIFreeText;  // SEQUENCE OF UTF8String, elements const char* (UTF-8)
ASN1RT_DECLARE_TYPE(PKIFreeText)

typedef ASN1INT ASN1T_PKIStatus;
ASN1RT_DECLARE_TYPE(PKIStatus)
enum {
    // These constants only name values of a plain integer type, so nothing here confines a status
    // to 0..6; code that switches on one needs a branch for other numbers.
    PKIStatus_granted = 0,
    PKIStatus_grantedWithMods = 1,
    PKIStatus_rejection = 2,
    PKIStatus_waiting = 3,
    PKIStatus_revocationWarning = 4,
    PKIStatus_revocationNotification = 5,
    PKIStatus_keyUpdateWarning = 6
};

typedef ASN1TDynBitStr ASN1T_PKIFailureInfo;  // named bits, trimmed when encoded
ASN1RT_DECLARE_TYPE(PKIFailureInfo)
enum {
    // The values are bit positions, not masks, and ASN.1 counts bit 0 as the top bit of the first
    // octet. For timeNotAvailable, 14 / 8 gives octet 1 and 14 % 8 gives bit 6, so the mask is
    // 0x80 >> 6 = 0x02.
    PKIFailureInfo_badAlg = 0,
    PKIFailureInfo_badMessageCheck = 1,
    PKIFailureInfo_badRequest = 2,
    PKIFailureInfo_badTime = 3,
    PKIFailureInfo_badCertId = 4,
    PKIFailureInfo_badDataFormat = 5,
    PKIFailureInfo_wrongAuthority = 6,
    PKIFailureInfo_incorrectData = 7,
    PKIFailureInfo_missingTimeStamp = 8,
    PKIFailureInfo_badPOP = 9,
    PKIFailureInfo_certRevoked = 10,
    PKIFailureInfo_certConfirmed = 11,
    PKIFailureInfo_wrongIntegrity = 12,
    PKIFailureInfo_badRecipientNonce = 13,
    PKIFailureInfo_timeNotAvailable = 14,
    PKIFailureInfo_unacceptedPolicy = 15,
    PKIFailureInfo_unacceptedExtension = 16,
    PKIFailureInfo_addInfoNotAvailable = 17,
    PKIFailureInfo_badSenderNonce = 18,
    PKIFailureInfo_badCertTemplate = 19,
    PKIFailureInfo_signerNotTrusted = 20,
    PKIFailureInfo_transactionIdInUse = 21,
    PKIFailureInfo_unsupportedVersion = 22,
    PKIFailureInfo_notAuthorized = 23,
    PKIFailureInfo_systemUnavail = 24,
    PKIFailureInfo_systemFailure = 25,
    PKIFailureInfo_duplicateCertReq = 26
};

struct ASN1T_PKIStatusInfo {
    ASN1T_PKIStatus status;
    // Held by value although optional, so unlike failInfo it has no pointer to test for null.
    ASN1T_PKIFreeText statusString;  // OPTIONAL
    ASN1T_PKIFailureInfo* failInfo;  // OPTIONAL
};
ASN1RT_DECLARE_TYPE(PKIStatusInfo)

struct ASN1T_InfoTypeAndValue {
    ASN1TObjId infoType;
    // Null means absent, which differs from a present ASN.1 NULL, itself an encoding of two octets
    // (05 00).
    ASN1TOpenType* infoValue;  // OPTIONAL
};
ASN1RT_DECLARE_TYPE(InfoTypeAndValue)
int asn1DTC_InfoTypeAndValue(ASN1CTXT* ctxt, ASN1T_InfoTypeAndValue* value);

typedef ASN1TSeqOfList ASN1T_GenMsgContent;  // SEQUENCE OF InfoTypeAndValue
ASN1RT_DECLARE_TYPE(GenMsgContent)

// CertId of RFC 4211 (CRMF).
struct ASN1T_CertId {
    // A GeneralName, not a bare Name: an issuer's distinguished name sits under the directoryName
    // selector (4). CertID in ocsp.h differs in name only by case but identifies the issuer by
    // hashes.
    ASN1T_GeneralName issuer;
    ASN1BigIntStr serialNumber;
};
ASN1RT_DECLARE_TYPE(CertId)

struct ASN1T_RevAnnContent {
    ASN1T_PKIStatus status;
    ASN1T_CertId certId;
    ASN1GeneralizedTime willBeRevokedAt;
    ASN1GeneralizedTime badSinceDate;
    ASN1T_Extensions crlDetails;  // OPTIONAL
};
ASN1RT_DECLARE_TYPE(RevAnnContent)

}  // namespace asn1data
