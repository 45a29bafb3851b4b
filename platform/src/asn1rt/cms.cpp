// Templates of the RFC 5652 types (CryptographicMessageSyntax2004).
#include "asn1data/cms.h"

#include "asn1rt/tmpl.h"

namespace asn1data {

// Describes the CMS structures as tables that the decoder walks entry by entry, each entry tying a
// struct member to its item, its tag and whether it may be absent. Small items come first and
// larger ones reuse them: SignedData reaches signers, certificates and revocation data through its
// own entries. Entry order is wire order in a SEQUENCE and the selector value in a CHOICE, so
// moving an entry changes what is read. A parallel set of signer items reads the same bytes but
// keeps attribute order and the encoded issuer.
ASN1RT_SEQ(ContentInfo){
    // The explicit [0] is a header around the value, which must fill it exactly: a two-byte OCTET
    // STRING arrives as A0 04 04 02 and its bytes.
    ASN1_EMBED(ASN1T_ContentInfo, contentType, TObjId),
    ASN1_EXP_EMBED(ASN1T_ContentInfo, content, TOpenType, 0),
} ASN1RT_SEQ_END(ContentInfo)

ASN1RT_SEQ(Attribute){
    // attrType decides how the values are read, so they stay open types here.
    ASN1_EMBED(ASN1T_Attribute, attrType, TObjId),
    ASN1_SET_OF(ASN1T_Attribute, attrValues, TOpenType),
} ASN1RT_SEQ_END(Attribute)

ASN1RT_SET_OF(SignedAttributes, Attribute)
ASN1RT_SET_OF(UnsignedAttributes, Attribute)
ASN1RT_SEQUENCE_OF(Attributes, Attribute)

ASN1RT_SEQUENCE_OF(SeqOfOpenType, TOpenType)
ASN1RT_SET_OF(SetOfOpenType, TOpenType)

ASN1RT_ALIAS(CMSVersion, TInt)
ASN1RT_ALIAS(ContentType, TObjId)
ASN1RT_ALIAS(MessageDigest, TOctStr)
ASN1RT_ALIAS(SigningTime, Time)
ASN1RT_ALIAS(Data, TOctStr)

ASN1RT_SEQ(EncapsulatedContentInfo){
    // Absent eContent (a detached signature) differs from empty content, which arrives as A0 02 04
    // 00.
    ASN1_EMBED(ASN1T_EncapsulatedContentInfo, eContentType, TObjId),
    ASN1_EXP_OPT(ASN1T_EncapsulatedContentInfo, eContent, TOctStr, 0),
} ASN1RT_SEQ_END(EncapsulatedContentInfo)

ASN1RT_SEQ(IssuerAndSerialNumber){
    // Serial numbers may run to 20 octets, hence TBigInt and not TInt.
    ASN1_EMBED(ASN1T_IssuerAndSerialNumber, issuer, Name),
    ASN1_SIMPLE(ASN1T_IssuerAndSerialNumber, serialNumber, TBigInt),
} ASN1RT_SEQ_END(IssuerAndSerialNumber)

ASN1RT_CHOICE(SignerIdentifier){
    // A CHOICE has no tag of its own: 30 selects entry 0, and 80 (implicit [0]) selects entry 1.
    ASN1_SIMPLE(ASN1T_SignerIdentifier, u.issuerAndSerialNumber, IssuerAndSerialNumber),
    ASN1_IMP(ASN1T_SignerIdentifier, u.subjectKeyIdentifier, TOctStr, 0),
} ASN1RT_CHOICE_END(SignerIdentifier)
ASN1RT_ALIAS(RecipientIdentifier, SignerIdentifier)

ASN1RT_SEQ(SignerInfo){
    // Implicit [0] makes signedAttrs start with A0, while RFC 5652 computes the signature over the
    // SET OF form starting with 31, the form of the separate SignedAttributes item.
    ASN1_EMBED(ASN1T_SignerInfo, version, TInt),
    ASN1_EMBED(ASN1T_SignerInfo, sid, SignerIdentifier),
    ASN1_EMBED(ASN1T_SignerInfo, digestAlgorithm, AlgorithmIdentifier),
    ASN1_IMP_SET_OF_OPT(ASN1T_SignerInfo, signedAttrs, Attribute, 0),
    ASN1_EMBED(ASN1T_SignerInfo, signatureAlgorithm, AlgorithmIdentifier),
    ASN1_EMBED(ASN1T_SignerInfo, signature, TOctStr),
    ASN1_IMP_SET_OF_OPT(ASN1T_SignerInfo, unsignedAttrs, Attribute, 1),
} ASN1RT_SEQ_END(SignerInfo)
ASN1RT_ALIAS(Countersignature, SignerInfo)

ASN1RT_SEQ(IssuerAndSerialNumberEncodedName){
    ASN1_EMBED(ASN1T_IssuerAndSerialNumberEncodedName, issuer, TOpenTypeSeq),
    ASN1_SIMPLE(ASN1T_IssuerAndSerialNumberEncodedName, serialNumber, TBigInt),
} ASN1RT_SEQ_END(IssuerAndSerialNumberEncodedName)

ASN1RT_CHOICE(SignerIdentifierEncodedName){
    // Same order as SignerIdentifier, so a selector value means the same in both.
    ASN1_SIMPLE(ASN1T_SignerIdentifierEncodedName, u.issuerAndSerialNumber,
                IssuerAndSerialNumberEncodedName),
    ASN1_IMP(ASN1T_SignerIdentifierEncodedName, u.subjectKeyIdentifier, TOctStr, 0),
} ASN1RT_CHOICE_END(SignerIdentifierEncodedName)

ASN1RT_SEQ(SignerInfoAsReceived){
    // SEQUENCE OF keeps the attributes in their received order, where SET OF is sorted when DER is
    // written. The implicit tags hide the difference on the wire: both forms start with A0 or A1.
    ASN1_EMBED(ASN1T_SignerInfoAsReceived, version, TInt),
    ASN1_EMBED(ASN1T_SignerInfoAsReceived, sid, SignerIdentifierEncodedName),
    ASN1_EMBED(ASN1T_SignerInfoAsReceived, digestAlgorithm, AlgorithmIdentifier),
    ASN1_IMP_SEQUENCE_OF_OPT(ASN1T_SignerInfoAsReceived, signedAttrs, Attribute, 0),
    ASN1_EMBED(ASN1T_SignerInfoAsReceived, signatureAlgorithm, AlgorithmIdentifier),
    ASN1_EMBED(ASN1T_SignerInfoAsReceived, signature, TOctStr),
    ASN1_IMP_SEQUENCE_OF_OPT(ASN1T_SignerInfoAsReceived, unsignedAttrs, Attribute, 1),
} ASN1RT_SEQ_END(SignerInfoAsReceived)

ASN1RT_SET_OF(SignerInfos, SignerInfo)
ASN1RT_SET_OF(DigestAlgorithmIdentifiers, AlgorithmIdentifier)

ASN1RT_SEQ(OtherCertificateFormat){
    ASN1_EMBED(ASN1T_OtherCertificateFormat, otherCertFormat, TObjId),
    ASN1_EMBED(ASN1T_OtherCertificateFormat, otherCert, TOpenType),
} ASN1RT_SEQ_END(OtherCertificateFormat)

ASN1RT_CHOICE(CertificateChoices){
    // Selector and tag differ by one here: v2AttrCert has tag 2 but is entry 3. Tags 0 to 2 are
    // held encoded, so their readers must decode them further.
    ASN1_SIMPLE(ASN1T_CertificateChoices, u.certificate, Certificate),
    ASN1_IMP(ASN1T_CertificateChoices, u.extendedCertificate, TOpenTypeSeq, 0),
    ASN1_IMP(ASN1T_CertificateChoices, u.v1AttrCert, TOpenTypeSeq, 1),
    ASN1_IMP(ASN1T_CertificateChoices, u.v2AttrCert, TOpenTypeSeq, 2),
    ASN1_IMP(ASN1T_CertificateChoices, u.other, OtherCertificateFormat, 3),
} ASN1RT_CHOICE_END(CertificateChoices)
ASN1RT_SET_OF(CertificateSet, CertificateChoices)

ASN1RT_SEQ(OtherRevocationInfoFormat){
    ASN1_EMBED(ASN1T_OtherRevocationInfoFormat, otherRevInfoFormat, TObjId),
    ASN1_EMBED(ASN1T_OtherRevocationInfoFormat, otherRevInfo, TOpenType),
} ASN1RT_SEQ_END(OtherRevocationInfoFormat)

ASN1RT_CHOICE(RevocationInfoChoice){
    // No entry takes [0], so an element starting with A0 makes the whole set unreadable.
    ASN1_SIMPLE(ASN1T_RevocationInfoChoice, u.crl, CertificateList),
    ASN1_IMP(ASN1T_RevocationInfoChoice, u.other, OtherRevocationInfoFormat, 1),
} ASN1RT_CHOICE_END(RevocationInfoChoice)
ASN1RT_SET_OF(RevocationInfoChoices, RevocationInfoChoice)

ASN1RT_SEQ(SignedData){
    // The tags tell the two optional sets apart: A1 straight after encapContentInfo means
    // certificates are absent and crls follow.
    ASN1_EMBED(ASN1T_SignedData, version, TInt),
    ASN1_SET_OF(ASN1T_SignedData, digestAlgorithms, AlgorithmIdentifier),
    ASN1_EMBED(ASN1T_SignedData, encapContentInfo, EncapsulatedContentInfo),
    ASN1_IMP_SET_OF_OPT(ASN1T_SignedData, certificates, CertificateChoices, 0),
    ASN1_IMP_SET_OF_OPT(ASN1T_SignedData, crls, RevocationInfoChoice, 1),
    ASN1_SET_OF(ASN1T_SignedData, signerInfos, SignerInfo),
} ASN1RT_SEQ_END(SignedData)

ASN1RT_SEQ(OriginatorInfo){
    // Both members are optional, so an empty OriginatorInfo is readable.
    ASN1_IMP_SET_OF_OPT(ASN1T_OriginatorInfo, certs, CertificateChoices, 0),
    ASN1_IMP_SET_OF_OPT(ASN1T_OriginatorInfo, crls, RevocationInfoChoice, 1),
} ASN1RT_SEQ_END(OriginatorInfo)

ASN1RT_SEQ(KeyTransRecipientInfo){
    ASN1_EMBED(ASN1T_KeyTransRecipientInfo, version, TInt),
    ASN1_EMBED(ASN1T_KeyTransRecipientInfo, rid, SignerIdentifier),
    ASN1_EMBED(ASN1T_KeyTransRecipientInfo, keyEncryptionAlgorithm, AlgorithmIdentifier),
    ASN1_EMBED(ASN1T_KeyTransRecipientInfo, encryptedKey, TOctStr),
} ASN1RT_SEQ_END(KeyTransRecipientInfo)

ASN1RT_CHOICE(RecipientInfo){
    // Only ktri is parsed into members; the tagged kinds stay encoded. Tags 1 to 4 equal the
    // selector values.
    ASN1_SIMPLE(ASN1T_RecipientInfo, u.ktri, KeyTransRecipientInfo),
    ASN1_IMP(ASN1T_RecipientInfo, u.kari, TOpenTypeSeq, 1),
    ASN1_IMP(ASN1T_RecipientInfo, u.kekri, TOpenTypeSeq, 2),
    ASN1_IMP(ASN1T_RecipientInfo, u.pwri, TOpenTypeSeq, 3),
    ASN1_IMP(ASN1T_RecipientInfo, u.ori, TOpenTypeSeq, 4),
} ASN1RT_CHOICE_END(RecipientInfo)
ASN1RT_SET_OF(RecipientInfos, RecipientInfo)

ASN1RT_SEQ(EncryptedContentInfo){
    // A primitive encryptedContent starts with 80; the constructed form, A0, is left by direct.cpp
    // to OpenSSL, which joins the pieces.
    ASN1_EMBED(ASN1T_EncryptedContentInfo, contentType, TObjId),
    ASN1_EMBED(ASN1T_EncryptedContentInfo, contentEncryptionAlgorithm, AlgorithmIdentifier),
    ASN1_IMP_OPT(ASN1T_EncryptedContentInfo, encryptedContent, TOctStr, 0),
} ASN1RT_SEQ_END(EncryptedContentInfo)

ASN1RT_SEQ(EnvelopedData){
    ASN1_EMBED(ASN1T_EnvelopedData, version, TInt),
    ASN1_IMP_OPT(ASN1T_EnvelopedData, originatorInfo, OriginatorInfo, 0),
    ASN1_SET_OF(ASN1T_EnvelopedData, recipientInfos, RecipientInfo),
    ASN1_EMBED(ASN1T_EnvelopedData, encryptedContentInfo, EncryptedContentInfo),
    ASN1_IMP_SET_OF_OPT(ASN1T_EnvelopedData, unprotectedAttrs, Attribute, 1),
} ASN1RT_SEQ_END(EnvelopedData)

}  // namespace asn1data
