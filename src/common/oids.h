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

// GOST algorithms (RFC 4357 for GOST R 34.10-2001 and R 34.11-94; RFC 9215 for GOST R 34.10-2012
// and R 34.11-2012).
constexpr const char kOidGostR3411_94[] = "1.2.643.2.2.9";
constexpr const char kOidGostR3410_2001[] = "1.2.643.2.2.19";
constexpr const char kOidGostR3410_2001Esdh[] = "1.2.643.2.2.96";
constexpr const char kOidGostR3410_2001Dh[] = "1.2.643.2.2.98";
constexpr const char kOidGostR3410_2001WithR3411_94[] = "1.2.643.2.2.3";
constexpr const char kOidGostR3410_2012_256[] = "1.2.643.7.1.1.1.1";
constexpr const char kOidGostR3410_2012_512[] = "1.2.643.7.1.1.1.2";
constexpr const char kOidGostR3411_2012_256[] = "1.2.643.7.1.1.2.2";
constexpr const char kOidGostR3411_2012_512[] = "1.2.643.7.1.1.2.3";
constexpr const char kOidGostR3410_2012_256WithR3411[] = "1.2.643.7.1.1.3.2";
constexpr const char kOidGostR3410_2012_512WithR3411[] = "1.2.643.7.1.1.3.3";
constexpr const char kOidGostR3410_2012_256Agreement[] = "1.2.643.7.1.1.6.1";
constexpr const char kOidGostR3410_2012_512Agreement[] = "1.2.643.7.1.1.6.2";

// RSA, DSA and the SHA-2 hashes (RFC 8017, RFC 3279, RFC 5754).
constexpr const char kOidRsaSsaPss[] = "1.2.840.113549.1.1.10";
constexpr const char kOidSha256WithRsa[] = "1.2.840.113549.1.1.11";
constexpr const char kOidSha384WithRsa[] = "1.2.840.113549.1.1.12";
constexpr const char kOidSha512WithRsa[] = "1.2.840.113549.1.1.13";
constexpr const char kOidDsa[] = "1.2.840.10040.4.1";
constexpr const char kOidSha256[] = "2.16.840.1.101.3.4.2.1";
constexpr const char kOidSha384[] = "2.16.840.1.101.3.4.2.2";
constexpr const char kOidSha512[] = "2.16.840.1.101.3.4.2.3";
