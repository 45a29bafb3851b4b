// The names of XAdES as documents spell them: the namespaces, the Type of the Reference that covers
// the signed properties, the Target attribute and the element names, for the writers, the readers
// and the verification alike. XML-Signature elements go by the XML Security Library's names
// (xmlSecNodeObject, xmlSecDSigNs, ...).
#pragma once

#include "xades/private.h"

namespace XadesNames {

// ---- namespaces and types

// XAdES 1.3.2: what this library writes, and where every property but the 1.4.1 additions is read.
constexpr const char kNs132[] = "http://uri.etsi.org/01903/v1.3.2#";
// EN 319 132-1 writes what XAdES 1.4.1 added (the V2 properties among them) in this namespace;
// earlier writers, this library among them, in the 1.3.2 one.
constexpr const char kNs141[] = "http://uri.etsi.org/01903/v1.4.1#";
// XML-Signature, for expressions spelled out at compile time (elsewhere xmlsec's xmlSecDSigNs).
#define XADES_NAMES_DSIG_NS "http://www.w3.org/2000/09/xmldsig#"
// The Type of the Reference that covers SignedProperties.
constexpr const char kSignedPropertiesType[] = "http://uri.etsi.org/01903#SignedProperties";

// The attribute of QualifyingProperties that names its signature ("#" + the Signature's Id).
constexpr const char kTarget[] = "Target";

// ---- the containers

constexpr const char kQualifyingProperties[] = "QualifyingProperties";
constexpr const char kSignedProperties[] = "SignedProperties";
constexpr const char kUnsignedProperties[] = "UnsignedProperties";
constexpr const char kSignedSignatureProperties[] = "SignedSignatureProperties";
constexpr const char kUnsignedSignatureProperties[] = "UnsignedSignatureProperties";

// ---- signed signature properties

constexpr const char kSigningTime[] = "SigningTime";
constexpr const char kSigningCertificate[] = "SigningCertificate";
constexpr const char kSigningCertificateV2[] = "SigningCertificateV2";
constexpr const char kCert[] = "Cert";
constexpr const char kCertDigest[] = "CertDigest";
constexpr const char kIssuerSerial[] = "IssuerSerial";
constexpr const char kIssuerSerialV2[] = "IssuerSerialV2";

// ---- unsigned signature properties

constexpr const char kSignatureTimeStamp[] = "SignatureTimeStamp";
constexpr const char kSigAndRefsTimeStamp[] = "SigAndRefsTimeStamp";
constexpr const char kSigAndRefsTimeStampV2[] = "SigAndRefsTimeStampV2";
constexpr const char kArchiveTimeStamp[] = "ArchiveTimeStamp";
constexpr const char kArchiveTimeStampV2[] = "ArchiveTimeStampV2";
constexpr const char kEncapsulatedTimeStamp[] = "EncapsulatedTimeStamp";
constexpr const char kCompleteCertificateRefs[] = "CompleteCertificateRefs";
constexpr const char kCompleteCertificateRefsV2[] = "CompleteCertificateRefsV2";
constexpr const char kCompleteRevocationRefs[] = "CompleteRevocationRefs";
constexpr const char kCompleteRevocationRefsV2[] = "CompleteRevocationRefsV2";
constexpr const char kCertificateValues[] = "CertificateValues";
constexpr const char kRevocationValues[] = "RevocationValues";

// ---- what the references and values hold

constexpr const char kCertRefs[] = "CertRefs";
constexpr const char kCRLRefs[] = "CRLRefs";
constexpr const char kCRLRef[] = "CRLRef";
constexpr const char kCRLIdentifier[] = "CRLIdentifier";
constexpr const char kOCSPRefs[] = "OCSPRefs";
constexpr const char kOCSPRef[] = "OCSPRef";
constexpr const char kOCSPIdentifier[] = "OCSPIdentifier";
constexpr const char kDigestAlgAndValue[] = "DigestAlgAndValue";
constexpr const char kIssuer[] = "Issuer";
constexpr const char kIssueTime[] = "IssueTime";
constexpr const char kNumber[] = "Number";
constexpr const char kResponderID[] = "ResponderID";
constexpr const char kByName[] = "ByName";
constexpr const char kByKey[] = "ByKey";
constexpr const char kProducedAt[] = "ProducedAt";
constexpr const char kEncapsulatedX509Certificate[] = "EncapsulatedX509Certificate";
constexpr const char kCRLValues[] = "CRLValues";
constexpr const char kEncapsulatedCRLValue[] = "EncapsulatedCRLValue";
constexpr const char kOCSPValues[] = "OCSPValues";
constexpr const char kEncapsulatedOCSPValue[] = "EncapsulatedOCSPValue";

}  // namespace XadesNames
