// RFC 5652 (CMS) types: content info, signed data, signer info, attributes, certificate and
// revocation choices, and the enveloped-data pieces that key transport needs.
#pragma once

#include "asn1data/pkix.h"
#include "asn1rt/asn1rt.h"

namespace asn1data {

struct ASN1T_ContentInfo {
    ASN1TObjId contentType;
    ASN1TOpenType content;  // [0] EXPLICIT
};
ASN1RT_DECLARE_TYPE(ContentInfo)
int asn1DTC_ContentInfo(ASN1CTXT* ctxt, ASN1T_ContentInfo* value);

struct ASN1T_Attribute {
    ASN1TObjId attrType;
    ASN1TSeqOfList attrValues;  // SET OF, elements ASN1TOpenType*
};
ASN1RT_DECLARE_TYPE(Attribute)
int asn1DTC_Attribute(ASN1CTXT* ctxt, ASN1T_Attribute* value);

typedef ASN1TSeqOfList ASN1T_SignedAttributes;  // SET OF Attribute, elements ASN1T_Attribute*
ASN1RT_DECLARE_TYPE(SignedAttributes)
typedef ASN1TSeqOfList ASN1T_UnsignedAttributes;
ASN1RT_DECLARE_TYPE(UnsignedAttributes)
typedef ASN1TSeqOfList ASN1T_Attributes;  // SEQUENCE OF Attribute (CAdES / Authenticode lists)
ASN1RT_DECLARE_TYPE(Attributes)

// Lists of whole encodings (SEQUENCE OF / SET OF ANY), elements ASN1TOpenType*.
typedef ASN1TSeqOfList ASN1T_SeqOfOpenType;
ASN1RT_DECLARE_TYPE(SeqOfOpenType)
typedef ASN1TSeqOfList ASN1T_SetOfOpenType;
ASN1RT_DECLARE_TYPE(SetOfOpenType)

typedef ASN1INT ASN1T_CMSVersion;
ASN1RT_DECLARE_TYPE(CMSVersion)
typedef ASN1TObjId ASN1T_ContentType;
ASN1RT_DECLARE_TYPE(ContentType)
typedef ASN1TDynOctStr ASN1T_MessageDigest;
ASN1RT_DECLARE_TYPE(MessageDigest)
typedef ASN1T_Time ASN1T_SigningTime;
ASN1RT_DECLARE_TYPE(SigningTime)
typedef ASN1TDynOctStr ASN1T_Data;  // id-data content
ASN1RT_DECLARE_TYPE(Data)

struct ASN1T_EncapsulatedContentInfo {
    ASN1TObjId eContentType;
    ASN1TDynOctStr* eContent;  // [0] EXPLICIT OPTIONAL
};
ASN1RT_DECLARE_TYPE(EncapsulatedContentInfo)

struct ASN1T_IssuerAndSerialNumber {
    ASN1T_Name issuer;
    ASN1T_CertificateSerialNumber serialNumber;
};
ASN1RT_DECLARE_TYPE(IssuerAndSerialNumber)

enum { T_SignerIdentifier_issuerAndSerialNumber = 0, T_SignerIdentifier_subjectKeyIdentifier = 1 };
struct ASN1T_SignerIdentifier {
    int t;
    union {
        ASN1T_IssuerAndSerialNumber* issuerAndSerialNumber;
        ASN1TDynOctStr* subjectKeyIdentifier;  // [0]
    } u;
};
ASN1RT_DECLARE_TYPE(SignerIdentifier)
typedef ASN1T_SignerIdentifier ASN1T_RecipientIdentifier;
ASN1RT_DECLARE_TYPE(RecipientIdentifier)

struct ASN1T_SignerInfo {
    ASN1T_CMSVersion version;
    ASN1T_SignerIdentifier sid;
    ASN1T_AlgorithmIdentifier digestAlgorithm;
    ASN1T_SignedAttributes signedAttrs;  // [0] IMPLICIT OPTIONAL
    ASN1T_AlgorithmIdentifier signatureAlgorithm;
    ASN1TDynOctStr signature;
    ASN1T_UnsignedAttributes unsignedAttrs;  // [1] IMPLICIT OPTIONAL
};
ASN1RT_DECLARE_TYPE(SignerInfo)
typedef ASN1T_SignerInfo ASN1T_Countersignature;
ASN1RT_DECLARE_TYPE(Countersignature)

// SignerInfo as the CryptoAPI layer reads and writes it: the issuer name of the identifier kept as
// its received encoding (SEQUENCE), and the attribute lists written in the order they are held (a
// SET OF is otherwise sorted), so that a signer encoded again from its decoded form keeps the bytes
// its signature covers also when the signer that made it did not sort them.
struct ASN1T_IssuerAndSerialNumberEncodedName {
    ASN1TOpenType issuer;
    ASN1T_CertificateSerialNumber serialNumber;
};
ASN1RT_DECLARE_TYPE(IssuerAndSerialNumberEncodedName)

struct ASN1T_SignerIdentifierEncodedName {
    int t;  // T_SignerIdentifier_*
    union {
        ASN1T_IssuerAndSerialNumberEncodedName* issuerAndSerialNumber;
        ASN1TDynOctStr* subjectKeyIdentifier;  // [0]
    } u;
};
ASN1RT_DECLARE_TYPE(SignerIdentifierEncodedName)

struct ASN1T_SignerInfoAsReceived {
    ASN1T_CMSVersion version;
    ASN1T_SignerIdentifierEncodedName sid;
    ASN1T_AlgorithmIdentifier digestAlgorithm;
    ASN1TSeqOfList signedAttrs;  // [0] IMPLICIT OPTIONAL, elements ASN1T_Attribute*
    ASN1T_AlgorithmIdentifier signatureAlgorithm;
    ASN1TDynOctStr signature;
    ASN1TSeqOfList unsignedAttrs;  // [1] IMPLICIT OPTIONAL
};
ASN1RT_DECLARE_TYPE(SignerInfoAsReceived)

typedef ASN1TSeqOfList ASN1T_SignerInfos;  // SET OF SignerInfo
ASN1RT_DECLARE_TYPE(SignerInfos)
typedef ASN1TSeqOfList ASN1T_DigestAlgorithmIdentifiers;  // SET OF AlgorithmIdentifier
ASN1RT_DECLARE_TYPE(DigestAlgorithmIdentifiers)

struct ASN1T_OtherCertificateFormat {
    ASN1TObjId otherCertFormat;
    ASN1TOpenType otherCert;
};
ASN1RT_DECLARE_TYPE(OtherCertificateFormat)

enum {
    T_CertificateChoices_certificate = 0,
    T_CertificateChoices_extendedCertificate = 1,
    T_CertificateChoices_v1AttrCert = 2,
    T_CertificateChoices_v2AttrCert = 3,
    T_CertificateChoices_other = 4
};
// The attribute-certificate alternatives keep their whole encoding, IMPLICIT tag included.
struct ASN1T_CertificateChoices {
    int t;
    union {
        ASN1T_Certificate* certificate;
        ASN1TOpenType* extendedCertificate;   // [0]
        ASN1TOpenType* v1AttrCert;            // [1]
        ASN1TOpenType* v2AttrCert;            // [2]
        ASN1T_OtherCertificateFormat* other;  // [3]
    } u;
};
ASN1RT_DECLARE_TYPE(CertificateChoices)
typedef ASN1TSeqOfList ASN1T_CertificateSet;  // SET OF CertificateChoices
ASN1RT_DECLARE_TYPE(CertificateSet)

struct ASN1T_OtherRevocationInfoFormat {
    ASN1TObjId otherRevInfoFormat;
    ASN1TOpenType otherRevInfo;
};
ASN1RT_DECLARE_TYPE(OtherRevocationInfoFormat)

enum { T_RevocationInfoChoice_crl = 0, T_RevocationInfoChoice_other = 1 };
struct ASN1T_RevocationInfoChoice {
    int t;
    union {
        ASN1T_CertificateList* crl;
        ASN1T_OtherRevocationInfoFormat* other;  // [1]
    } u;
};
ASN1RT_DECLARE_TYPE(RevocationInfoChoice)
typedef ASN1TSeqOfList ASN1T_RevocationInfoChoices;  // SET OF RevocationInfoChoice
ASN1RT_DECLARE_TYPE(RevocationInfoChoices)

struct ASN1T_SignedData {
    ASN1T_CMSVersion version;
    ASN1T_DigestAlgorithmIdentifiers digestAlgorithms;
    ASN1T_EncapsulatedContentInfo encapContentInfo;
    ASN1T_CertificateSet certificates;  // [0] IMPLICIT OPTIONAL
    ASN1T_RevocationInfoChoices crls;   // [1] IMPLICIT OPTIONAL
    ASN1T_SignerInfos signerInfos;
};
ASN1RT_DECLARE_TYPE(SignedData)

// ---- enveloped data (key transport)
// --------------------------------------------------------------
struct ASN1T_OriginatorInfo {
    ASN1T_CertificateSet certs;        // [0] IMPLICIT OPTIONAL
    ASN1T_RevocationInfoChoices crls;  // [1] IMPLICIT OPTIONAL
};
ASN1RT_DECLARE_TYPE(OriginatorInfo)

struct ASN1T_KeyTransRecipientInfo {
    ASN1T_CMSVersion version;
    ASN1T_RecipientIdentifier rid;
    ASN1T_AlgorithmIdentifier keyEncryptionAlgorithm;
    ASN1TDynOctStr encryptedKey;
};
ASN1RT_DECLARE_TYPE(KeyTransRecipientInfo)

enum {
    T_RecipientInfo_ktri = 0,
    T_RecipientInfo_kari = 1,
    T_RecipientInfo_kekri = 2,
    T_RecipientInfo_pwri = 3,
    T_RecipientInfo_ori = 4
};
// Only key transport is structured; the other kinds keep their whole encoding.
struct ASN1T_RecipientInfo {
    int t;
    union {
        ASN1T_KeyTransRecipientInfo* ktri;
        ASN1TOpenType* kari;   // [1]
        ASN1TOpenType* kekri;  // [2]
        ASN1TOpenType* pwri;   // [3]
        ASN1TOpenType* ori;    // [4]
    } u;
};
ASN1RT_DECLARE_TYPE(RecipientInfo)
typedef ASN1TSeqOfList ASN1T_RecipientInfos;  // SET OF RecipientInfo
ASN1RT_DECLARE_TYPE(RecipientInfos)

struct ASN1T_EncryptedContentInfo {
    ASN1TObjId contentType;
    ASN1T_AlgorithmIdentifier contentEncryptionAlgorithm;
    ASN1TDynOctStr* encryptedContent;  // [0] IMPLICIT OPTIONAL
};
ASN1RT_DECLARE_TYPE(EncryptedContentInfo)

struct ASN1T_EnvelopedData {
    ASN1T_CMSVersion version;
    ASN1T_OriginatorInfo* originatorInfo;  // [0] IMPLICIT OPTIONAL
    ASN1T_RecipientInfos recipientInfos;
    ASN1T_EncryptedContentInfo encryptedContentInfo;
    ASN1T_UnsignedAttributes unprotectedAttrs;  // [1] IMPLICIT OPTIONAL
};
ASN1RT_DECLARE_TYPE(EnvelopedData)

}  // namespace asn1data
