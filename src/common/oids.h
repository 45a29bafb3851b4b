// Object identifiers of CMS, ESS, CAdES, time-stamp and PKIX that the system spells out and the
// platform has no name for (those it names, such as szOID_RSA_signingTime, are used as they are).
#pragma once

// ESS and CAdES attributes (RFC 2634, RFC 5035, RFC 5126: id-aa-*).
constexpr const char kOidSigningCertificate[] = "1.2.840.113549.1.9.16.2.12";
constexpr const char kOidSignatureTimeStamp[] = "1.2.840.113549.1.9.16.2.14";
constexpr const char kOidSignaturePolicyId[] = "1.2.840.113549.1.9.16.2.15";
constexpr const char kOidOtherSigningCertificate[] = "1.2.840.113549.1.9.16.2.19";
constexpr const char kOidCompleteCertRefs[] = "1.2.840.113549.1.9.16.2.21";
constexpr const char kOidCompleteRevRefs[] = "1.2.840.113549.1.9.16.2.22";
constexpr const char kOidCertValues[] = "1.2.840.113549.1.9.16.2.23";
constexpr const char kOidRevValues[] = "1.2.840.113549.1.9.16.2.24";
constexpr const char kOidCadesCTimeStamp[] = "1.2.840.113549.1.9.16.2.25";
constexpr const char kOidCertCrlTimeStamp[] = "1.2.840.113549.1.9.16.2.26";
constexpr const char kOidArchiveTimeStampV1[] = "1.2.840.113549.1.9.16.2.27";
constexpr const char kOidSigningCertificateV2[] = "1.2.840.113549.1.9.16.2.47";
constexpr const char kOidArchiveTimeStampV2[] = "1.2.840.113549.1.9.16.2.48";

// ETSI EN 319 122: archive-time-stamp-v3, its ats-hash-index-v3 and the long-term validation data.
constexpr const char kOidArchiveTimeStampV3[] = "0.4.0.1733.2.4";
constexpr const char kOidLongTermValidation[] = "0.4.0.1733.2.5";
constexpr const char kOidAtsHashIndexV3[] = "0.4.0.19122.1.5";

// RFC 3161 TSTInfo content type.
constexpr const char kOidTstInfo[] = "1.2.840.113549.1.9.16.1.4";

// PKIX (RFC 5280, RFC 6960): key purposes, the OCSP basic response and OCSP no-check.
constexpr const char kOidKpTimeStamping[] = "1.3.6.1.5.5.7.3.8";
constexpr const char kOidKpOcspSigning[] = "1.3.6.1.5.5.7.3.9";
constexpr const char kOidOcspBasic[] = "1.3.6.1.5.5.7.48.1.1";
constexpr const char kOidOcspNoCheck[] = "1.3.6.1.5.5.7.48.1.5";
