// Templates of the CAdES module of RFC 5126 (explicit syntax) and the ETSI archive hash index.
#include "asn1data/cades.h"

#include "asn1rt/prim_desc.h"
#include "asn1rt/tmpl.h"

namespace ASN1CADES {

using asn1data::AlgorithmIdentifier_it;
using asn1data::BasicOCSPResponse_it;
using asn1data::Certificate_it;
using asn1data::CertificateList_it;
using asn1data::IssuerSerial_it;
using asn1data::Name_it;
using asn1data::PolicyInformation_it;
using asn1data::ResponderID_it;

// Describes each structure as an item template that generic ASN.1 code walks to decode and encode,
// so the order of entries is the order of fields on the wire and must not change. Embedded entries
// lie inside the parent structure, while optional ones are pointers that are null when the field
// is absent. Smaller items are combined into larger ones: OtherHash, for instance, serves the
// certificate, CRL and OCSP references alike.
ASN1RT_SEQ(OtherHashAlgAndValue){
    ASN1_EMBED(ASN1T_OtherHashAlgAndValue, hashAlgorithm, AlgorithmIdentifier),
    ASN1_EMBED(ASN1T_OtherHashAlgAndValue, hashValue, TOctStr),
} ASN1RT_SEQ_END(OtherHashAlgAndValue)

ASN1RT_ALIAS(OtherHashValue, TOctStr)

ASN1RT_CHOICE(OtherHash){
    // The tag alone tells the alternatives apart: a bare OCTET STRING (0x04) is the SHA-1 hash, a
    // SEQUENCE (0x30) names its own algorithm.
    ASN1_SIMPLE(ASN1T_OtherHash, u.sha1Hash, TOctStr),
    ASN1_SIMPLE(ASN1T_OtherHash, u.otherHash, OtherHashAlgAndValue),
} ASN1RT_CHOICE_END(OtherHash)

ASN1RT_SEQ(OtherCertID){
    ASN1_EMBED(ASN1T_OtherCertID, otherCertHash, OtherHash),
    ASN1_OPT(ASN1T_OtherCertID, issuerSerial, IssuerSerial),
} ASN1RT_SEQ_END(OtherCertID)

ASN1RT_SEQ(OtherSigningCertificate){
    ASN1_SEQUENCE_OF(ASN1T_OtherSigningCertificate, certs, OtherCertID),
    ASN1_SEQUENCE_OF_OPT(ASN1T_OtherSigningCertificate, policies, PolicyInformation),
} ASN1RT_SEQ_END(OtherSigningCertificate)

ASN1RT_SEQ(SigPolicyQualifierInfo){
    // The identifier determines the type of the qualifier after it, so the qualifier is held as an
    // open type.
    ASN1_EMBED(ASN1T_SigPolicyQualifierInfo, sigPolicyQualifierId, TObjId),
    ASN1_EMBED(ASN1T_SigPolicyQualifierInfo, sigQualifier, TOpenType),
} ASN1RT_SEQ_END(SigPolicyQualifierInfo)

ASN1RT_SEQ(SignaturePolicyId){
    ASN1_EMBED(ASN1T_SignaturePolicyId, sigPolicyId, TObjId),
    ASN1_EMBED(ASN1T_SignaturePolicyId, sigPolicyHash, OtherHashAlgAndValue),
    ASN1_SEQUENCE_OF_OPT(ASN1T_SignaturePolicyId, sigPolicyQualifiers, SigPolicyQualifierInfo),
} ASN1RT_SEQ_END(SignaturePolicyId)

ASN1RT_CHOICE(SignaturePolicyIdentifier){
    // A SEQUENCE (0x30) selects the explicit policy, a NULL (0x05) the implied one.
    ASN1_SIMPLE(ASN1T_SignaturePolicyIdentifier, u.signaturePolicyId, SignaturePolicyId),
    ASN1_SIMPLE(ASN1T_SignaturePolicyIdentifier, u.signaturePolicyImplied, TNull),
} ASN1RT_CHOICE_END(SignaturePolicyIdentifier)

ASN1RT_SEQUENCE_OF(CompleteCertificateRefs, OtherCertID)

ASN1RT_SEQ(CrlIdentifier){
    ASN1_EMBED(ASN1T_CrlIdentifier, crlissuer, Name),
    ASN1_SIMPLE(ASN1T_CrlIdentifier, crlIssuedTime, TUTCTime),
    ASN1_OPT(ASN1T_CrlIdentifier, crlNumber, TBigInt),
} ASN1RT_SEQ_END(CrlIdentifier)

ASN1RT_SEQ(CrlValidatedID){
    // The hash is required and the identifier is only a hint, so readers must allow for a null
    // crlIdentifier.
    ASN1_EMBED(ASN1T_CrlValidatedID, crlHash, OtherHash),
    ASN1_OPT(ASN1T_CrlValidatedID, crlIdentifier, CrlIdentifier),
} ASN1RT_SEQ_END(CrlValidatedID)

ASN1RT_SEQ(CRLListID){
    ASN1_SEQUENCE_OF(ASN1T_CRLListID, crls, CrlValidatedID),
} ASN1RT_SEQ_END(CRLListID)

ASN1RT_SEQ(OcspIdentifier){
    ASN1_EMBED(ASN1T_OcspIdentifier, ocspResponderID, ResponderID),
    ASN1_SIMPLE(ASN1T_OcspIdentifier, producedAt, TGenTime),
} ASN1RT_SEQ_END(OcspIdentifier)

ASN1RT_SEQ(OcspResponsesID){
    // The other way round from CrlValidatedID: here the identifier is required and the hash may be
    // null.
    ASN1_EMBED(ASN1T_OcspResponsesID, ocspIdentifier, OcspIdentifier),
    ASN1_OPT(ASN1T_OcspResponsesID, ocspRepHash, OtherHash),
} ASN1RT_SEQ_END(OcspResponsesID)

ASN1RT_SEQ(OcspListID){
    ASN1_SEQUENCE_OF(ASN1T_OcspListID, ocspResponses, OcspResponsesID),
} ASN1RT_SEQ_END(OcspListID)

ASN1RT_SEQ(OtherRevRefs){
    ASN1_EMBED(ASN1T_OtherRevRefs, otherRevRefType, TObjId),
    ASN1_EMBED(ASN1T_OtherRevRefs, otherRevRefs, TOpenType),
} ASN1RT_SEQ_END(OtherRevRefs)

ASN1RT_SEQ(CrlOcspRef){
    // All three fields are optional and each is a SEQUENCE inside, so only the explicit tags [0],
    // [1] and [2] show which one is present.
    ASN1_EXP_OPT(ASN1T_CrlOcspRef, crlids, CRLListID, 0),
    ASN1_EXP_OPT(ASN1T_CrlOcspRef, ocspids, OcspListID, 1),
    ASN1_EXP_OPT(ASN1T_CrlOcspRef, otherRev, OtherRevRefs, 2),
} ASN1RT_SEQ_END(CrlOcspRef)

ASN1RT_SEQUENCE_OF(CompleteRevocationRefs, CrlOcspRef)
ASN1RT_SEQUENCE_OF(CertificateValues, Certificate)

ASN1RT_SEQ(OtherRevVals){
    ASN1_EMBED(ASN1T_OtherRevVals, otherRevValType, TObjId),
    ASN1_EMBED(ASN1T_OtherRevVals, otherRevVals, TOpenType),
} ASN1RT_SEQ_END(OtherRevVals)

ASN1RT_SEQ(RevocationValues){
    // Tagged like CrlOcspRef, but holding the CRLs and OCSP responses themselves instead of
    // references. Each explicit tag wraps the whole list, not its single elements.
    ASN1_EXP_SEQUENCE_OF_OPT(ASN1T_RevocationValues, crlVals, CertificateList, 0),
    ASN1_EXP_SEQUENCE_OF_OPT(ASN1T_RevocationValues, ocspVals, BasicOCSPResponse, 1),
    ASN1_EXP_OPT(ASN1T_RevocationValues, otherRevVals, OtherRevVals, 2),
} ASN1RT_SEQ_END(RevocationValues)

ASN1RT_SEQ(ATSHashIndexV3){
    // The optional algorithm and the list after it both start with tag 0x30, so the tag cannot
    // show whether the algorithm is present. The content can: an AlgorithmIdentifier begins with
    // an OID (0x06), a non-empty hash list with an OCTET STRING (0x04). A plain optional
    // AlgorithmIdentifier would take the first list for itself and fail, hence the special item.
    ASN1_OPT(ASN1T_ATSHashIndexV3, hashIndAlgorithm, TAlgIdBeforeSeqOf),
    ASN1_SEQUENCE_OF(ASN1T_ATSHashIndexV3, certificatesHashIndex, TOctStr),
    ASN1_SEQUENCE_OF(ASN1T_ATSHashIndexV3, crlsHashIndex, TOctStr),
    ASN1_SEQUENCE_OF(ASN1T_ATSHashIndexV3, unsignedAttrValuesHashIndex, TOctStr),
} ASN1RT_SEQ_END(ATSHashIndexV3)
ASN1RT_ALIAS(ATSHashIndex, ATSHashIndexV3)

}  // namespace ASN1CADES
