// RFC 5280 types: certificates, CRLs, names, extensions and the extension values.
// Member conventions are those of asn1rt/asn1rt.h: required members by value, OPTIONAL members as
// pointers (null = absent), DEFAULT members by value, CHOICE = selector t (0-based) + union u.
#pragma once

#include "asn1rt/asn1rt.h"

namespace asn1data {

// ---- primitive coders: control classes for a lone primitive value
// ----------------------------------
typedef ASN1TObjId ASN1T_ObjectIdentifier;
ASN1RT_DECLARE_TYPE(ObjectIdentifier)
typedef ASN1TDynOctStr ASN1T_OctetString;
ASN1RT_DECLARE_TYPE(OctetString)
typedef ASN1TDynBitStr ASN1T_BitString;
ASN1RT_DECLARE_TYPE(BitString)
typedef ASN1TOpenType ASN1T_OpenType;  // any one complete encoding
ASN1RT_DECLARE_TYPE(OpenType)
typedef ASN1BigIntStr ASN1T_BigInteger;
ASN1RT_DECLARE_TYPE(BigInteger)
typedef ASN1GeneralizedTime ASN1T_GeneralizedTime;
ASN1RT_DECLARE_TYPE(GeneralizedTime)
typedef ASN1UTCTime ASN1T_UTCTime;
ASN1RT_DECLARE_TYPE(UTCTime)
typedef ASN1UTF8String ASN1T_UTF8String;
ASN1RT_DECLARE_TYPE(UTF8String)
typedef ASN1IA5String ASN1T_IA5String;
ASN1RT_DECLARE_TYPE(IA5String)
typedef ASN1PrintableString ASN1T_PrintableString;
ASN1RT_DECLARE_TYPE(PrintableString)
typedef ASN1BMPString ASN1T_BMPString;
ASN1RT_DECLARE_TYPE(BMPString)

// ---- basic types
// ---------------------------------------------------------------------------------
struct ASN1T_AlgorithmIdentifier {
    ASN1TObjId algorithm;
    ASN1TOpenType* parameters;  // OPTIONAL
};
ASN1RT_DECLARE_TYPE(AlgorithmIdentifier)
int asn1DTC_AlgorithmIdentifier(ASN1CTXT* ctxt, ASN1T_AlgorithmIdentifier* value);

struct ASN1T_AttributeTypeAndValue {
    ASN1TObjId type;
    ASN1TOpenType value;
};
ASN1RT_DECLARE_TYPE(AttributeTypeAndValue)
int asn1DTC_AttributeTypeAndValue(ASN1CTXT* ctxt, ASN1T_AttributeTypeAndValue* value);

// SET OF AttributeTypeAndValue (elements ASN1T_AttributeTypeAndValue*).
typedef ASN1TSeqOfList ASN1T_RelativeDistinguishedName;
ASN1RT_DECLARE_TYPE(RelativeDistinguishedName)
// SEQUENCE OF RelativeDistinguishedName (elements are ASN1TSeqOfList values themselves).
typedef ASN1TSeqOfList ASN1T_RDNSequence;
ASN1RT_DECLARE_TYPE(RDNSequence)

enum { T_Name_rdnSequence = 0 };
struct ASN1T_Name {
    int t;
    union {
        ASN1TSeqOfList rdnSequence;
    } u;
};
ASN1RT_DECLARE_TYPE(Name)

enum { T_Time_utcTime = 0, T_Time_generalTime = 1 };
struct ASN1T_Time {
    int t;
    union {
        ASN1UTCTime utcTime;
        ASN1GeneralizedTime generalTime;
    } u;
};
ASN1RT_DECLARE_TYPE(Time)

struct ASN1T_Validity {
    ASN1T_Time notBefore;
    ASN1T_Time notAfter;
};
ASN1RT_DECLARE_TYPE(Validity)

struct ASN1T_SubjectPublicKeyInfo {
    ASN1T_AlgorithmIdentifier algorithm;
    ASN1TDynBitStr subjectPublicKey;
};
ASN1RT_DECLARE_TYPE(SubjectPublicKeyInfo)

struct ASN1T_Extension {
    ASN1TObjId extnID;
    ASN1BOOL critical;  // DEFAULT FALSE
    ASN1TDynOctStr extnValue;
};
ASN1RT_DECLARE_TYPE(Extension)
int asn1DTC_Extension(ASN1CTXT* ctxt, ASN1T_Extension* value);

typedef ASN1TSeqOfList ASN1T_Extensions;  // elements ASN1T_Extension*
ASN1RT_DECLARE_TYPE(Extensions)

typedef ASN1BigIntStr ASN1T_CertificateSerialNumber;
ASN1RT_DECLARE_TYPE(CertificateSerialNumber)

// ---- certificates
// --------------------------------------------------------------------------------
struct ASN1T_TBSCertificate {
    ASN1INT version;  // [0] EXPLICIT DEFAULT v1 (0)
    ASN1T_CertificateSerialNumber serialNumber;
    ASN1T_AlgorithmIdentifier signature;
    ASN1T_Name issuer;
    ASN1T_Validity validity;
    ASN1T_Name subject;
    ASN1T_SubjectPublicKeyInfo subjectPublicKeyInfo;
    ASN1TDynBitStr* issuerUniqueID;   // [1] IMPLICIT OPTIONAL
    ASN1TDynBitStr* subjectUniqueID;  // [2] IMPLICIT OPTIONAL
    ASN1T_Extensions extensions;      // [3] EXPLICIT OPTIONAL
};
ASN1RT_DECLARE_TYPE(TBSCertificate)

struct ASN1T_Certificate {
    ASN1T_TBSCertificate tbsCertificate;
    ASN1T_AlgorithmIdentifier signatureAlgorithm;
    ASN1TDynBitStr signature;
};
ASN1RT_DECLARE_TYPE(Certificate)

// ---- CRLs
// ----------------------------------------------------------------------------------------
struct ASN1T_RevokedCertificate {
    ASN1T_CertificateSerialNumber userCertificate;
    ASN1T_Time revocationDate;
    ASN1T_Extensions crlEntryExtensions;  // OPTIONAL
};
ASN1RT_DECLARE_TYPE(RevokedCertificate)

struct ASN1T_TBSCertList {
    ASN1INT* version;  // OPTIONAL (v2 = 1)
    ASN1T_AlgorithmIdentifier signature;
    ASN1T_Name issuer;
    ASN1T_Time thisUpdate;
    ASN1T_Time* nextUpdate;              // OPTIONAL
    ASN1TSeqOfList revokedCertificates;  // OPTIONAL, elements ASN1T_RevokedCertificate*
    ASN1T_Extensions crlExtensions;      // [0] EXPLICIT OPTIONAL
};
ASN1RT_DECLARE_TYPE(TBSCertList)

struct ASN1T_CertificateList {
    ASN1T_TBSCertList tbsCertList;
    ASN1T_AlgorithmIdentifier signatureAlgorithm;
    ASN1TDynBitStr signature;
};
ASN1RT_DECLARE_TYPE(CertificateList)

// ---- signed objects and their parts as received
// --------------------------------------------------- SIGNED{ToBeSigned} of certificates, CRLs and
// certification requests with the signed part kept as received, byte for byte: what a signature is
// checked over and a to-be-signed hash is taken of.
struct ASN1T_SignedObject {
    ASN1TOpenType toBeSigned;  // SEQUENCE
    ASN1T_AlgorithmIdentifier algorithm;
    ASN1TDynBitStr signature;
};
ASN1RT_DECLARE_TYPE(SignedObject)

// TBSCertificate and TBSCertList with the names kept as their received encodings (SEQUENCE):
// CryptoAPI views compare and hand out names byte for byte; decode one with Name to read it.
struct ASN1T_TBSCertificateEncodedNames {
    ASN1INT version;  // [0] EXPLICIT DEFAULT v1 (0)
    ASN1T_CertificateSerialNumber serialNumber;
    ASN1T_AlgorithmIdentifier signature;
    ASN1TOpenType issuer;
    ASN1T_Validity validity;
    ASN1TOpenType subject;
    ASN1T_SubjectPublicKeyInfo subjectPublicKeyInfo;
    ASN1TDynBitStr* issuerUniqueID;   // [1] IMPLICIT OPTIONAL
    ASN1TDynBitStr* subjectUniqueID;  // [2] IMPLICIT OPTIONAL
    ASN1T_Extensions extensions;      // [3] EXPLICIT OPTIONAL
};
ASN1RT_DECLARE_TYPE(TBSCertificateEncodedNames)

struct ASN1T_CertificateEncodedNames {
    ASN1T_TBSCertificateEncodedNames tbsCertificate;
    ASN1T_AlgorithmIdentifier signatureAlgorithm;
    ASN1TDynBitStr signature;
};
ASN1RT_DECLARE_TYPE(CertificateEncodedNames)

struct ASN1T_TBSCertListEncodedNames {
    ASN1INT* version;  // OPTIONAL (v2 = 1)
    ASN1T_AlgorithmIdentifier signature;
    ASN1TOpenType issuer;
    ASN1T_Time thisUpdate;
    ASN1T_Time* nextUpdate;              // OPTIONAL
    ASN1TSeqOfList revokedCertificates;  // OPTIONAL, elements ASN1T_RevokedCertificate*
    ASN1T_Extensions crlExtensions;      // [0] EXPLICIT OPTIONAL
};
ASN1RT_DECLARE_TYPE(TBSCertListEncodedNames)

struct ASN1T_CertificateListEncodedNames {
    ASN1T_TBSCertListEncodedNames tbsCertList;
    ASN1T_AlgorithmIdentifier signatureAlgorithm;
    ASN1TDynBitStr signature;
};
ASN1RT_DECLARE_TYPE(CertificateListEncodedNames)

// ---- general names
// -------------------------------------------------------------------------------
struct ASN1T_AnotherName {
    ASN1TObjId type_id;
    ASN1TOpenType value;  // [0] EXPLICIT
};
ASN1RT_DECLARE_TYPE(AnotherName)

enum {
    T_GeneralName_otherName = 0,
    T_GeneralName_rfc822Name = 1,
    T_GeneralName_dNSName = 2,
    T_GeneralName_x400Address = 3,
    T_GeneralName_directoryName = 4,
    T_GeneralName_ediPartyName = 5,
    T_GeneralName_uniformResourceIdentifier = 6,
    T_GeneralName_iPAddress = 7,
    T_GeneralName_registeredID = 8
};
// The selector equals the context tag of the alternative. x400Address and ediPartyName keep
// their whole encoding, IMPLICIT tag included.
struct ASN1T_GeneralName {
    int t;
    union {
        ASN1T_AnotherName* otherName;
        ASN1IA5String rfc822Name;
        ASN1IA5String dNSName;
        ASN1TOpenType* x400Address;
        ASN1T_Name* directoryName;
        ASN1TOpenType* ediPartyName;
        ASN1IA5String uniformResourceIdentifier;
        ASN1TDynOctStr* iPAddress;
        ASN1TObjId* registeredID;
    } u;
};
ASN1RT_DECLARE_TYPE(GeneralName)

typedef ASN1TSeqOfList ASN1T_GeneralNames;  // elements ASN1T_GeneralName*
ASN1RT_DECLARE_TYPE(GeneralNames)

// ---- extension values
// ----------------------------------------------------------------------------
struct ASN1T_BasicConstraints {
    ASN1BOOL cA;                 // DEFAULT FALSE
    ASN1INT* pathLenConstraint;  // OPTIONAL
};
ASN1RT_DECLARE_TYPE(BasicConstraints)

// Named bit lists: DER drops trailing zero bits when encoding.
typedef ASN1TDynBitStr ASN1T_KeyUsage;
ASN1RT_DECLARE_TYPE(KeyUsage)
enum {
    KeyUsage_digitalSignature = 0,
    KeyUsage_nonRepudiation = 1,
    KeyUsage_keyEncipherment = 2,
    KeyUsage_dataEncipherment = 3,
    KeyUsage_keyAgreement = 4,
    KeyUsage_keyCertSign = 5,
    KeyUsage_cRLSign = 6,
    KeyUsage_encipherOnly = 7,
    KeyUsage_decipherOnly = 8
};

typedef ASN1TSeqOfList ASN1T_ExtKeyUsageSyntax;  // elements ASN1TObjId*
ASN1RT_DECLARE_TYPE(ExtKeyUsageSyntax)

typedef ASN1TDynOctStr ASN1T_SubjectKeyIdentifier;
ASN1RT_DECLARE_TYPE(SubjectKeyIdentifier)

struct ASN1T_AuthorityKeyIdentifier {
    ASN1TDynOctStr* keyIdentifier;                            // [0] OPTIONAL
    ASN1T_GeneralNames authorityCertIssuer;                   // [1] OPTIONAL
    ASN1T_CertificateSerialNumber authorityCertSerialNumber;  // [2] OPTIONAL
};
ASN1RT_DECLARE_TYPE(AuthorityKeyIdentifier)

typedef ASN1TDynBitStr ASN1T_ReasonFlags;
ASN1RT_DECLARE_TYPE(ReasonFlags)
enum {
    ReasonFlags_unused = 0,
    ReasonFlags_keyCompromise = 1,
    ReasonFlags_cACompromise = 2,
    ReasonFlags_affiliationChanged = 3,
    ReasonFlags_superseded = 4,
    ReasonFlags_cessationOfOperation = 5,
    ReasonFlags_certificateHold = 6,
    ReasonFlags_privilegeWithdrawn = 7,
    ReasonFlags_aACompromise = 8
};

enum { T_DistributionPointName_fullName = 0, T_DistributionPointName_nameRelativeToCRLIssuer = 1 };
struct ASN1T_DistributionPointName {
    int t;
    union {
        ASN1T_GeneralNames fullName;                              // [0]
        ASN1T_RelativeDistinguishedName nameRelativeToCRLIssuer;  // [1]
    } u;
};
ASN1RT_DECLARE_TYPE(DistributionPointName)

struct ASN1T_DistributionPoint {
    ASN1T_DistributionPointName* distributionPoint;  // [0] OPTIONAL
    ASN1T_ReasonFlags* reasons;                      // [1] OPTIONAL
    ASN1T_GeneralNames cRLIssuer;                    // [2] OPTIONAL
};
ASN1RT_DECLARE_TYPE(DistributionPoint)

typedef ASN1TSeqOfList ASN1T_CRLDistPointsSyntax;  // elements ASN1T_DistributionPoint*
ASN1RT_DECLARE_TYPE(CRLDistPointsSyntax)
typedef ASN1TSeqOfList ASN1T_CRLDistributionPoints;
ASN1RT_DECLARE_TYPE(CRLDistributionPoints)

struct ASN1T_AccessDescription {
    ASN1TObjId accessMethod;
    ASN1T_GeneralName accessLocation;
};
ASN1RT_DECLARE_TYPE(AccessDescription)

typedef ASN1TSeqOfList ASN1T_AuthorityInfoAccessSyntax;  // elements ASN1T_AccessDescription*
ASN1RT_DECLARE_TYPE(AuthorityInfoAccessSyntax)

struct ASN1T_PolicyQualifierInfo {
    ASN1TObjId policyQualifierId;
    ASN1TOpenType qualifier;
};
ASN1RT_DECLARE_TYPE(PolicyQualifierInfo)

struct ASN1T_PolicyInformation {
    ASN1TObjId policyIdentifier;
    ASN1TSeqOfList policyQualifiers;  // OPTIONAL, elements ASN1T_PolicyQualifierInfo*
};
ASN1RT_DECLARE_TYPE(PolicyInformation)

typedef ASN1TSeqOfList ASN1T_CertificatePolicies;  // elements ASN1T_PolicyInformation*
ASN1RT_DECLARE_TYPE(CertificatePolicies)

struct ASN1T_PrivateKeyUsagePeriod {
    ASN1GeneralizedTime notBefore;  // [0] OPTIONAL
    ASN1GeneralizedTime notAfter;   // [1] OPTIONAL
};
ASN1RT_DECLARE_TYPE(PrivateKeyUsagePeriod)

typedef ASN1ENUM ASN1T_CRLReason;
ASN1RT_DECLARE_TYPE(CRLReason)
enum {
    CRLReason_unspecified = 0,
    CRLReason_keyCompromise = 1,
    CRLReason_cACompromise = 2,
    CRLReason_affiliationChanged = 3,
    CRLReason_superseded = 4,
    CRLReason_cessationOfOperation = 5,
    CRLReason_certificateHold = 6,
    CRLReason_removeFromCRL = 8,
    CRLReason_privilegeWithdrawn = 9,
    CRLReason_aACompromise = 10
};

typedef ASN1GeneralizedTime ASN1T_InvalidityDate;
ASN1RT_DECLARE_TYPE(InvalidityDate)
typedef ASN1BigIntStr ASN1T_CRLNumber;
ASN1RT_DECLARE_TYPE(CRLNumber)
typedef ASN1TObjId ASN1T_HoldInstructionCode;
ASN1RT_DECLARE_TYPE(HoldInstructionCode)
typedef ASN1TSeqOfList ASN1T_CertificateIssuer;
ASN1RT_DECLARE_TYPE(CertificateIssuer)

struct ASN1T_IssuingDistributionPoint {
    ASN1T_DistributionPointName* distributionPoint;  // [0] OPTIONAL
    ASN1BOOL onlyContainsUserCerts;                  // [1] DEFAULT FALSE
    ASN1BOOL onlyContainsCACerts;                    // [2] DEFAULT FALSE
    ASN1T_ReasonFlags* onlySomeReasons;              // [3] OPTIONAL
    ASN1BOOL indirectCRL;                            // [4] DEFAULT FALSE
    ASN1BOOL onlyContainsAttributeCerts;             // [5] DEFAULT FALSE
};
ASN1RT_DECLARE_TYPE(IssuingDistributionPoint)

// DirectoryString of the naming attributes (for the name attribute table and callers that build
// attribute values).
enum {
    T_DirectoryString_teletexString = 0,
    T_DirectoryString_printableString = 1,
    T_DirectoryString_universalString = 2,
    T_DirectoryString_utf8String = 3,
    T_DirectoryString_bmpString = 4
};
struct ASN1T_DirectoryString {
    int t;
    union {
        ASN1TeletexString teletexString;
        ASN1PrintableString printableString;
        ASN1UniversalString universalString;
        ASN1UTF8String utf8String;
        ASN1BMPString bmpString;
    } u;
};
ASN1RT_DECLARE_TYPE(DirectoryString)

}  // namespace asn1data
