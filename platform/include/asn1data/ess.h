// RFC 2634 / RFC 5035 (ESS) signing-certificate attributes.
#pragma once

#include "asn1data/pkix.h"
#include "asn1rt/asn1rt.h"

namespace asn1data {

struct ASN1T_IssuerSerial {
    ASN1T_GeneralNames issuer;
    ASN1T_CertificateSerialNumber serialNumber;
};
ASN1RT_DECLARE_TYPE(IssuerSerial)

struct ASN1T_ESSCertID {
    ASN1TDynOctStr certHash;
    ASN1T_IssuerSerial* issuerSerial;  // OPTIONAL
};
ASN1RT_DECLARE_TYPE(ESSCertID)

struct ASN1T_SigningCertificate {
    ASN1TSeqOfList certs;     // elements ASN1T_ESSCertID*
    ASN1TSeqOfList policies;  // OPTIONAL, elements ASN1T_PolicyInformation*
};
ASN1RT_DECLARE_TYPE(SigningCertificate)

// hashAlgorithm has DEFAULT {id-sha256}: null stands for the default. An explicit SHA-256 without
// parameters is left out of the encoding (DER) and decodes back as null.
struct ASN1T_ESSCertIDv2 {
    ASN1T_AlgorithmIdentifier* hashAlgorithm;  // DEFAULT id-sha256
    ASN1TDynOctStr certHash;
    ASN1T_IssuerSerial* issuerSerial;  // OPTIONAL
};
ASN1RT_DECLARE_TYPE(ESSCertIDv2)

struct ASN1T_SigningCertificateV2 {
    ASN1TSeqOfList certs;     // elements ASN1T_ESSCertIDv2*
    ASN1TSeqOfList policies;  // OPTIONAL, elements ASN1T_PolicyInformation*
};
ASN1RT_DECLARE_TYPE(SigningCertificateV2)

typedef ASN1TSeqOfList ASN1T_ESSCertIDs;  // SEQUENCE OF ESSCertID
ASN1RT_DECLARE_TYPE(ESSCertIDs)
typedef ASN1TSeqOfList ASN1T_ESSCertIDv2s;  // SEQUENCE OF ESSCertIDv2
ASN1RT_DECLARE_TYPE(ESSCertIDv2s)
typedef ASN1TSeqOfList ASN1T_PolicyInformations;  // SEQUENCE OF PolicyInformation
ASN1RT_DECLARE_TYPE(PolicyInformations)

}  // namespace asn1data
