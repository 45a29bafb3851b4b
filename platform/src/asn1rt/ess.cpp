// Templates of the ESS signing-certificate types (RFC 2634, RFC 5035).
#include "asn1data/ess.h"

#include "asn1rt/tmpl.h"

namespace asn1data {

// Lays out the tables for certificate references: a certificate hash with an optional issuer and
// serial, gathered into a list with optional policies. The two generations differ in the hash
// algorithm member.
ASN1RT_SEQ(IssuerSerial){
    ASN1_SEQUENCE_OF(ASN1T_IssuerSerial, issuer, GeneralName),
    ASN1_SIMPLE(ASN1T_IssuerSerial, serialNumber, TBigInt),
} ASN1RT_SEQ_END(IssuerSerial)

ASN1RT_SEQ(ESSCertID){
    ASN1_EMBED(ASN1T_ESSCertID, certHash, TOctStr),
    ASN1_OPT(ASN1T_ESSCertID, issuerSerial, IssuerSerial),
} ASN1RT_SEQ_END(ESSCertID)

ASN1RT_SEQ(SigningCertificate){
    ASN1_SEQUENCE_OF(ASN1T_SigningCertificate, certs, ESSCertID),
    ASN1_SEQUENCE_OF_OPT(ASN1T_SigningCertificate, policies, PolicyInformation),
} ASN1RT_SEQ_END(SigningCertificate)

ASN1RT_SEQ(ESSCertIDv2){
    // On the wire hashAlgorithm is DEFAULT SHA-256, here simply optional: the hook in hooks.cpp
    // turns a spelled-out default into null, so null means SHA-256. Tag 30 or 04 shows whether it
    // is present.
    ASN1_OPT(ASN1T_ESSCertIDv2, hashAlgorithm, AlgorithmIdentifier),
    ASN1_EMBED(ASN1T_ESSCertIDv2, certHash, TOctStr),
    ASN1_OPT(ASN1T_ESSCertIDv2, issuerSerial, IssuerSerial),
} ASN1RT_SEQ_END(ESSCertIDv2)

ASN1RT_SEQ(SigningCertificateV2){
    ASN1_SEQUENCE_OF(ASN1T_SigningCertificateV2, certs, ESSCertIDv2),
    ASN1_SEQUENCE_OF_OPT(ASN1T_SigningCertificateV2, policies, PolicyInformation),
} ASN1RT_SEQ_END(SigningCertificateV2)

ASN1RT_SEQUENCE_OF(ESSCertIDs, ESSCertID)
ASN1RT_SEQUENCE_OF(ESSCertIDv2s, ESSCertIDv2)
ASN1RT_SEQUENCE_OF(PolicyInformations, PolicyInformation)

}  // namespace asn1data
