// Templates of the RFC 5280 types (module PKIX1Explicit88 / PKIX1Implicit88).
#include "asn1data/pkix.h"

#include "asn1rt/tmpl.h"

namespace asn1data {

// Describes certificates, revocation lists and their extensions as tables for OpenSSL's template
// engine, built up from the runtime's primitive items. Small structures such as
// AlgorithmIdentifier, Name, Time and Extension are embedded in the larger ones, and the outer
// signed types wrap a body, an algorithm and a signature. The EncodedNames variants repeat the
// certificate and revocation list layouts but keep the names as raw encodings. Extension contents
// are opaque octets to the certificate templates, so the extension types further down are decoded
// in a separate pass over extnValue.
ASN1RT_ALIAS(ObjectIdentifier, TObjId)
ASN1RT_ALIAS(OctetString, TOctStr)
ASN1RT_ALIAS(BitString, TBitStr)
ASN1RT_ALIAS(OpenType, TOpenType)
ASN1RT_ALIAS(BigInteger, TBigInt)
ASN1RT_ALIAS(GeneralizedTime, TGenTime)
ASN1RT_ALIAS(UTCTime, TUTCTime)
ASN1RT_ALIAS(UTF8String, TUTF8Str)
ASN1RT_ALIAS(IA5String, TIA5Str)
ASN1RT_ALIAS(PrintableString, TPrintableStr)
ASN1RT_ALIAS(BMPString, TBMPStr)

ASN1RT_SEQ(AlgorithmIdentifier){
    // A null pointer means that the parameters are absent, which differs from a present NULL, held
    // as the open value 05 00. An open type matches whatever tag comes next, so as an optional
    // field it has to stay last.
    ASN1_EMBED(ASN1T_AlgorithmIdentifier, algorithm, TObjId),
    ASN1_OPT(ASN1T_AlgorithmIdentifier, parameters, TOpenType),
} ASN1RT_SEQ_END(AlgorithmIdentifier)

ASN1RT_SEQ(AttributeTypeAndValue){
    // The value keeps its own tag and length, so the string type used on the wire is preserved;
    // reading the text takes another decode.
    ASN1_EMBED(ASN1T_AttributeTypeAndValue, type, TObjId),
    ASN1_EMBED(ASN1T_AttributeTypeAndValue, value, TOpenType),
} ASN1RT_SEQ_END(AttributeTypeAndValue)

ASN1RT_SET_OF(RelativeDistinguishedName, AttributeTypeAndValue)
ASN1RT_SEQUENCE_OF(RDNSequence, RelativeDistinguishedName)

ASN1RT_CHOICE(Name){
    // The only alternative is a SEQUENCE OF given directly in the choice, so the value is a list
    // of sets of attributes and the choice adds no octets. An empty name is 30 00.
    ASN1_EX_TYPE(ASN1_TFLG_SEQUENCE_OF, 0, ASN1T_Name, u.rdnSequence, RelativeDistinguishedName),
} ASN1RT_CHOICE_END(Name)

ASN1RT_CHOICE(Time){
    // The universal tags 17 and 18 select the alternative; either way the value is a text pointer.
    ASN1_SIMPLE(ASN1T_Time, u.utcTime, TUTCTime),
    ASN1_SIMPLE(ASN1T_Time, u.generalTime, TGenTime),
} ASN1RT_CHOICE_END(Time)

ASN1RT_SEQ(Validity){
    ASN1_EMBED(ASN1T_Validity, notBefore, Time),
    ASN1_EMBED(ASN1T_Validity, notAfter, Time),
} ASN1RT_SEQ_END(Validity)

ASN1RT_SEQ(SubjectPublicKeyInfo){
    ASN1_EMBED(ASN1T_SubjectPublicKeyInfo, algorithm, AlgorithmIdentifier),
    ASN1_EMBED(ASN1T_SubjectPublicKeyInfo, subjectPublicKey, TBitStr),
} ASN1RT_SEQ_END(SubjectPublicKeyInfo)

ASN1RT_SEQ(Extension){
    // FALSE is the default and is left out when encoding, and a missing field is read as FALSE. An
    // explicit FALSE in the input is accepted but disappears when written again, so the new
    // encoding can differ from the received one.
    ASN1_EMBED(ASN1T_Extension, extnID, TObjId),
    ASN1_OPT_EMBED(ASN1T_Extension, critical, TBoolDefFalse),
    ASN1_EMBED(ASN1T_Extension, extnValue, TOctStr),
} ASN1RT_SEQ_END(Extension)

ASN1RT_SEQUENCE_OF(Extensions, Extension)
ASN1RT_ALIAS(CertificateSerialNumber, TBigInt)

ASN1RT_SEQ(TBSCertificate){
    // The stored number is one less than the usual version name: a v3 certificate holds 2 and is
    // written A0 03 02 01 02, while v1 holds 0 and the element is left out. The implicit tags 1
    // and 2 replace the BIT STRING tag; tag 3 wraps the extension list.
    ASN1_EXP_OPT_EMBED(ASN1T_TBSCertificate, version, TIntDef0, 0),
    ASN1_SIMPLE(ASN1T_TBSCertificate, serialNumber, TBigInt),
    ASN1_EMBED(ASN1T_TBSCertificate, signature, AlgorithmIdentifier),
    ASN1_EMBED(ASN1T_TBSCertificate, issuer, Name),
    ASN1_EMBED(ASN1T_TBSCertificate, validity, Validity),
    ASN1_EMBED(ASN1T_TBSCertificate, subject, Name),
    ASN1_EMBED(ASN1T_TBSCertificate, subjectPublicKeyInfo, SubjectPublicKeyInfo),
    ASN1_IMP_OPT(ASN1T_TBSCertificate, issuerUniqueID, TBitStr, 1),
    ASN1_IMP_OPT(ASN1T_TBSCertificate, subjectUniqueID, TBitStr, 2),
    ASN1_EXP_SEQUENCE_OF_OPT(ASN1T_TBSCertificate, extensions, Extension, 3),
} ASN1RT_SEQ_END(TBSCertificate)

ASN1RT_SEQ(Certificate){
    ASN1_EMBED(ASN1T_Certificate, tbsCertificate, TBSCertificate),
    ASN1_EMBED(ASN1T_Certificate, signatureAlgorithm, AlgorithmIdentifier),
    ASN1_EMBED(ASN1T_Certificate, signature, TBitStr),
} ASN1RT_SEQ_END(Certificate)

ASN1RT_SEQ(RevokedCertificate){
    // The serial number is a text pointer, and the untagged extension list can be optional because
    // nothing follows it.
    ASN1_SIMPLE(ASN1T_RevokedCertificate, userCertificate, TBigInt),
    ASN1_EMBED(ASN1T_RevokedCertificate, revocationDate, Time),
    ASN1_SEQUENCE_OF_OPT(ASN1T_RevokedCertificate, crlEntryExtensions, Extension),
} ASN1RT_SEQ_END(RevokedCertificate)

ASN1RT_SEQ(TBSCertList){
    // Unlike in a certificate, the version has neither tag nor default here: it is a pointer, null
    // when absent, and a stored 0 would be written. Each optional field can be told from what
    // follows by its first tag: 02 for the version against 30 for the signature algorithm, 17 or
    // 18 for nextUpdate, 30 for the revoked list and A0 for the extensions.
    ASN1_OPT(ASN1T_TBSCertList, version, TInt),
    ASN1_EMBED(ASN1T_TBSCertList, signature, AlgorithmIdentifier),
    ASN1_EMBED(ASN1T_TBSCertList, issuer, Name),
    ASN1_EMBED(ASN1T_TBSCertList, thisUpdate, Time),
    ASN1_OPT(ASN1T_TBSCertList, nextUpdate, Time),
    ASN1_SEQUENCE_OF_OPT(ASN1T_TBSCertList, revokedCertificates, RevokedCertificate),
    ASN1_EXP_SEQUENCE_OF_OPT(ASN1T_TBSCertList, crlExtensions, Extension, 0),
} ASN1RT_SEQ_END(TBSCertList)

ASN1RT_SEQ(CertificateList){
    ASN1_EMBED(ASN1T_CertificateList, tbsCertList, TBSCertList),
    ASN1_EMBED(ASN1T_CertificateList, signatureAlgorithm, AlgorithmIdentifier),
    ASN1_EMBED(ASN1T_CertificateList, signature, TBitStr),
} ASN1RT_SEQ_END(CertificateList)

ASN1RT_SEQ(SignedObject){
    // The signed part is kept as its complete encoding, header included, so a signature can be
    // checked over the very octets received instead of over a new encoding. Certificate and
    // CertificateList have this same outer shape and can be read through it.
    ASN1_EMBED(ASN1T_SignedObject, toBeSigned, TOpenTypeSeq),
    ASN1_EMBED(ASN1T_SignedObject, algorithm, AlgorithmIdentifier),
    ASN1_EMBED(ASN1T_SignedObject, signature, TBitStr),
} ASN1RT_SEQ_END(SignedObject)

ASN1RT_SEQ(TBSCertificateEncodedNames){
    // Field for field the layout of TBSCertificate, except that issuer and subject keep their
    // exact octets. A change to one of the two templates has to be made in the other as well.
    ASN1_EXP_OPT_EMBED(ASN1T_TBSCertificateEncodedNames, version, TIntDef0, 0),
    ASN1_SIMPLE(ASN1T_TBSCertificateEncodedNames, serialNumber, TBigInt),
    ASN1_EMBED(ASN1T_TBSCertificateEncodedNames, signature, AlgorithmIdentifier),
    ASN1_EMBED(ASN1T_TBSCertificateEncodedNames, issuer, TOpenTypeSeq),
    ASN1_EMBED(ASN1T_TBSCertificateEncodedNames, validity, Validity),
    ASN1_EMBED(ASN1T_TBSCertificateEncodedNames, subject, TOpenTypeSeq),
    ASN1_EMBED(ASN1T_TBSCertificateEncodedNames, subjectPublicKeyInfo, SubjectPublicKeyInfo),
    ASN1_IMP_OPT(ASN1T_TBSCertificateEncodedNames, issuerUniqueID, TBitStr, 1),
    ASN1_IMP_OPT(ASN1T_TBSCertificateEncodedNames, subjectUniqueID, TBitStr, 2),
    ASN1_EXP_SEQUENCE_OF_OPT(ASN1T_TBSCertificateEncodedNames, extensions, Extension, 3),
} ASN1RT_SEQ_END(TBSCertificateEncodedNames)

ASN1RT_SEQ(CertificateEncodedNames){
    ASN1_EMBED(ASN1T_CertificateEncodedNames, tbsCertificate, TBSCertificateEncodedNames),
    ASN1_EMBED(ASN1T_CertificateEncodedNames, signatureAlgorithm, AlgorithmIdentifier),
    ASN1_EMBED(ASN1T_CertificateEncodedNames, signature, TBitStr),
} ASN1RT_SEQ_END(CertificateEncodedNames)

ASN1RT_SEQ(TBSCertListEncodedNames){
    // Mirrors TBSCertList with the issuer as raw octets and has to be kept in step with it.
    ASN1_OPT(ASN1T_TBSCertListEncodedNames, version, TInt),
    ASN1_EMBED(ASN1T_TBSCertListEncodedNames, signature, AlgorithmIdentifier),
    ASN1_EMBED(ASN1T_TBSCertListEncodedNames, issuer, TOpenTypeSeq),
    ASN1_EMBED(ASN1T_TBSCertListEncodedNames, thisUpdate, Time),
    ASN1_OPT(ASN1T_TBSCertListEncodedNames, nextUpdate, Time),
    ASN1_SEQUENCE_OF_OPT(ASN1T_TBSCertListEncodedNames, revokedCertificates, RevokedCertificate),
    ASN1_EXP_SEQUENCE_OF_OPT(ASN1T_TBSCertListEncodedNames, crlExtensions, Extension, 0),
} ASN1RT_SEQ_END(TBSCertListEncodedNames)

ASN1RT_SEQ(CertificateListEncodedNames){
    ASN1_EMBED(ASN1T_CertificateListEncodedNames, tbsCertList, TBSCertListEncodedNames),
    ASN1_EMBED(ASN1T_CertificateListEncodedNames, signatureAlgorithm, AlgorithmIdentifier),
    ASN1_EMBED(ASN1T_CertificateListEncodedNames, signature, TBitStr),
} ASN1RT_SEQ_END(CertificateListEncodedNames)

ASN1RT_SEQ(AnotherName){
    // The tag must be explicit: an open type has no fixed tag that an implicit one could replace.
    ASN1_EMBED(ASN1T_AnotherName, type_id, TObjId),
    ASN1_EXP_EMBED(ASN1T_AnotherName, value, TOpenType, 0),
} ASN1RT_SEQ_END(AnotherName)

ASN1RT_CHOICE(GeneralName){
    // The alternatives are told apart by context tag alone. directoryName is explicit because Name
    // is a CHOICE. x400Address and ediPartyName hold their whole element, so their stored octets
    // begin with A3 and A5 rather than 30, and the encoder writes them as they stand without
    // adding a tag.
    ASN1_IMP(ASN1T_GeneralName, u.otherName, AnotherName, 0),
    ASN1_IMP(ASN1T_GeneralName, u.rfc822Name, TIA5Str, 1),
    ASN1_IMP(ASN1T_GeneralName, u.dNSName, TIA5Str, 2),
    ASN1_IMP(ASN1T_GeneralName, u.x400Address, TOpenTypeSeq, 3),
    ASN1_EXP(ASN1T_GeneralName, u.directoryName, Name, 4),
    ASN1_IMP(ASN1T_GeneralName, u.ediPartyName, TOpenTypeSeq, 5),
    ASN1_IMP(ASN1T_GeneralName, u.uniformResourceIdentifier, TIA5Str, 6),
    ASN1_IMP(ASN1T_GeneralName, u.iPAddress, TOctStr, 7),
    ASN1_IMP(ASN1T_GeneralName, u.registeredID, TObjId, 8),
} ASN1RT_CHOICE_END(GeneralName)

ASN1RT_SEQUENCE_OF(GeneralNames, GeneralName)

ASN1RT_SEQ(BasicConstraints){
    // A null pathLenConstraint means no limit, unlike a stored 0. With cA false and no limit the
    // encoding is just 30 00.
    ASN1_OPT_EMBED(ASN1T_BasicConstraints, cA, TBoolDefFalse),
    ASN1_OPT(ASN1T_BasicConstraints, pathLenConstraint, TInt),
} ASN1RT_SEQ_END(BasicConstraints)

ASN1RT_ALIAS(KeyUsage, TNamedBits)
ASN1RT_SEQUENCE_OF(ExtKeyUsageSyntax, TObjId)
ASN1RT_ALIAS(SubjectKeyIdentifier, TOctStr)

ASN1RT_SEQ(AuthorityKeyIdentifier){
    ASN1_IMP_OPT(ASN1T_AuthorityKeyIdentifier, keyIdentifier, TOctStr, 0),
    ASN1_IMP_SEQUENCE_OF_OPT(ASN1T_AuthorityKeyIdentifier, authorityCertIssuer, GeneralName, 1),
    ASN1_IMP_OPT(ASN1T_AuthorityKeyIdentifier, authorityCertSerialNumber, TBigInt, 2),
} ASN1RT_SEQ_END(AuthorityKeyIdentifier)

ASN1RT_ALIAS(ReasonFlags, TNamedBits)

ASN1RT_CHOICE(DistributionPointName){
    // Both tags replace the tag of the list itself. The second alternative is the content of a
    // single relative name, a set of attributes, and not a full Name.
    ASN1_IMP_SEQUENCE_OF(ASN1T_DistributionPointName, u.fullName, GeneralName, 0),
    ASN1_IMP_SET_OF(ASN1T_DistributionPointName, u.nameRelativeToCRLIssuer, AttributeTypeAndValue,
                    1),
} ASN1RT_CHOICE_END(DistributionPointName)

ASN1RT_SEQ(DistributionPoint){
    // As the name is a CHOICE, its tag is explicit and wraps the tag of the alternative: a
    // fullName appears as an A0 element inside another A0 element.
    ASN1_EXP_OPT(ASN1T_DistributionPoint, distributionPoint, DistributionPointName, 0),
    ASN1_IMP_OPT(ASN1T_DistributionPoint, reasons, TNamedBits, 1),
    ASN1_IMP_SEQUENCE_OF_OPT(ASN1T_DistributionPoint, cRLIssuer, GeneralName, 2),
} ASN1RT_SEQ_END(DistributionPoint)

ASN1RT_SEQUENCE_OF(CRLDistPointsSyntax, DistributionPoint)
ASN1RT_ALIAS(CRLDistributionPoints, CRLDistPointsSyntax)

ASN1RT_SEQ(AccessDescription){
    ASN1_EMBED(ASN1T_AccessDescription, accessMethod, TObjId),
    ASN1_EMBED(ASN1T_AccessDescription, accessLocation, GeneralName),
} ASN1RT_SEQ_END(AccessDescription)

ASN1RT_SEQUENCE_OF(AuthorityInfoAccessSyntax, AccessDescription)

ASN1RT_SEQ(PolicyQualifierInfo){
    ASN1_EMBED(ASN1T_PolicyQualifierInfo, policyQualifierId, TObjId),
    ASN1_EMBED(ASN1T_PolicyQualifierInfo, qualifier, TOpenType),
} ASN1RT_SEQ_END(PolicyQualifierInfo)

ASN1RT_SEQ(PolicyInformation){
    ASN1_EMBED(ASN1T_PolicyInformation, policyIdentifier, TObjId),
    ASN1_SEQUENCE_OF_OPT(ASN1T_PolicyInformation, policyQualifiers, PolicyQualifierInfo),
} ASN1RT_SEQ_END(PolicyInformation)

ASN1RT_SEQUENCE_OF(CertificatePolicies, PolicyInformation)

ASN1RT_SEQ(PrivateKeyUsagePeriod){
    // Only GeneralizedTime is possible here, so no Time choice is needed and the tags can be
    // implicit: 80 and 81.
    ASN1_IMP_OPT(ASN1T_PrivateKeyUsagePeriod, notBefore, TGenTime, 0),
    ASN1_IMP_OPT(ASN1T_PrivateKeyUsagePeriod, notAfter, TGenTime, 1),
} ASN1RT_SEQ_END(PrivateKeyUsagePeriod)

ASN1RT_ALIAS(CRLReason, TEnum)
ASN1RT_ALIAS(InvalidityDate, TGenTime)
ASN1RT_ALIAS(CRLNumber, TBigInt)
ASN1RT_ALIAS(HoldInstructionCode, TObjId)
ASN1RT_ALIAS(CertificateIssuer, GeneralNames)

ASN1RT_SEQ(IssuingDistributionPoint){
    // Each flag is left out when false; a true indirectCRL is written 84 01 FF.
    ASN1_EXP_OPT(ASN1T_IssuingDistributionPoint, distributionPoint, DistributionPointName, 0),
    ASN1_IMP_OPT_EMBED(ASN1T_IssuingDistributionPoint, onlyContainsUserCerts, TBoolDefFalse, 1),
    ASN1_IMP_OPT_EMBED(ASN1T_IssuingDistributionPoint, onlyContainsCACerts, TBoolDefFalse, 2),
    ASN1_IMP_OPT(ASN1T_IssuingDistributionPoint, onlySomeReasons, TNamedBits, 3),
    ASN1_IMP_OPT_EMBED(ASN1T_IssuingDistributionPoint, indirectCRL, TBoolDefFalse, 4),
    ASN1_IMP_OPT_EMBED(ASN1T_IssuingDistributionPoint, onlyContainsAttributeCerts, TBoolDefFalse,
                       5),
} ASN1RT_SEQ_END(IssuingDistributionPoint)

ASN1RT_CHOICE(DirectoryString){
    // Whichever alternative is set, the runtime holds the text as UTF-8; the alternative decides
    // the tag and the character encoding on the wire.
    ASN1_SIMPLE(ASN1T_DirectoryString, u.teletexString, TTeletexStr),
    ASN1_SIMPLE(ASN1T_DirectoryString, u.printableString, TPrintableStr),
    ASN1_SIMPLE(ASN1T_DirectoryString, u.universalString, TUniversalStr),
    ASN1_SIMPLE(ASN1T_DirectoryString, u.utf8String, TUTF8Str),
    ASN1_SIMPLE(ASN1T_DirectoryString, u.bmpString, TBMPStr),
} ASN1RT_CHOICE_END(DirectoryString)

}  // namespace asn1data
