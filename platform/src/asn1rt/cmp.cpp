// Templates of the RFC 4210 / RFC 4211 types.
#include "asn1data/cmp.h"

#include "asn1rt/tmpl.h"

// A UTF8String whose bytes are kept as received, UTF-8 or not (no NUL), for the reader to judge
// (prims.cpp).
DECLARE_ASN1_ITEM(TUTF8Raw)

namespace asn1data {

// Free text keeps its bytes as received: the reader tells text that is not UTF-8 from a bad coding.
ASN1RT_SEQUENCE_OF(PKIFreeText, TUTF8Raw)
ASN1RT_ALIAS(PKIStatus, TInt)
ASN1RT_ALIAS(PKIFailureInfo, TNamedBits)

ASN1RT_SEQ(PKIStatusInfo){
    ASN1_EMBED(ASN1T_PKIStatusInfo, status, TInt),
    ASN1_SEQUENCE_OF_OPT(ASN1T_PKIStatusInfo, statusString, TUTF8Raw),
    ASN1_OPT(ASN1T_PKIStatusInfo, failInfo, TNamedBits),
} ASN1RT_SEQ_END(PKIStatusInfo)

ASN1RT_SEQ(InfoTypeAndValue){
    ASN1_EMBED(ASN1T_InfoTypeAndValue, infoType, TObjId),
    ASN1_OPT(ASN1T_InfoTypeAndValue, infoValue, TOpenType),
} ASN1RT_SEQ_END(InfoTypeAndValue)

ASN1RT_SEQUENCE_OF(GenMsgContent, InfoTypeAndValue)

ASN1RT_SEQ(CertId){
    ASN1_EMBED(ASN1T_CertId, issuer, GeneralName),
    ASN1_SIMPLE(ASN1T_CertId, serialNumber, TBigInt),
} ASN1RT_SEQ_END(CertId)

ASN1RT_SEQ(RevAnnContent){
    ASN1_EMBED(ASN1T_RevAnnContent, status, TInt),
    ASN1_EMBED(ASN1T_RevAnnContent, certId, CertId),
    ASN1_SIMPLE(ASN1T_RevAnnContent, willBeRevokedAt, TGenTime),
    ASN1_SIMPLE(ASN1T_RevAnnContent, badSinceDate, TGenTime),
    ASN1_SEQUENCE_OF_OPT(ASN1T_RevAnnContent, crlDetails, Extension),
} ASN1RT_SEQ_END(RevAnnContent)

}  // namespace asn1data
