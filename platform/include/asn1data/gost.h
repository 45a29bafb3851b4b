// GOST key transport (RFC 4490 section 4.2 and the 2012 form of the gost engine) and the GOST
// algorithm parameters (RFC 4357, RFC 9215).
#pragma once

#include "asn1data/pkix.h"
#include "asn1rt/asn1rt.h"

namespace asn1data {

struct ASN1T_Gost28147_89_EncryptedKey {
    ASN1TDynOctStr encryptedKey;  // 32 octets
    ASN1TDynOctStr* maskKey;      // [0] IMPLICIT OPTIONAL
    ASN1TDynOctStr macKey;        // 4 octets
};
ASN1RT_DECLARE_TYPE(Gost28147_89_EncryptedKey)

struct ASN1T_GostR3410_TransportParameters {
    ASN1TObjId encryptionParamSet;
    ASN1T_SubjectPublicKeyInfo* ephemeralPublicKey;  // [0] IMPLICIT OPTIONAL
    ASN1TDynOctStr ukm;                              // 8 octets
};
ASN1RT_DECLARE_TYPE(GostR3410_TransportParameters)

// GostR3410-KeyTransport: used with GOST R 34.10-2001 and, with VKO GOST R 34.10-2012, for
// 2012 keys wrapped with GOST 28147-89.
struct ASN1T_GostR3410_KeyTransport {
    ASN1T_Gost28147_89_EncryptedKey sessionEncryptedKey;
    ASN1T_GostR3410_TransportParameters* transportParameters;  // [0] IMPLICIT OPTIONAL
};
ASN1RT_DECLARE_TYPE(GostR3410_KeyTransport)

// Key transport of GOST R 34.10-2012 with the key export of R 1323565.1.017 (Magma/Kuznyechik).
struct ASN1T_GostR3410_2012_KeyTransport {
    ASN1TDynOctStr encryptedKey;
    ASN1T_SubjectPublicKeyInfo ephemeralPublicKey;
    ASN1TDynOctStr* ukm;  // OPTIONAL
};
ASN1RT_DECLARE_TYPE(GostR3410_2012_KeyTransport)

struct ASN1T_GostR3410_2001_PublicKeyParameters {
    ASN1TObjId publicKeyParamSet;
    ASN1TObjId digestParamSet;
    ASN1TObjId* encryptionParamSet;  // OPTIONAL
};
ASN1RT_DECLARE_TYPE(GostR3410_2001_PublicKeyParameters)

struct ASN1T_GostR3410_2012_PublicKeyParameters {
    ASN1TObjId publicKeyParamSet;
    ASN1TObjId* digestParamSet;      // OPTIONAL
    ASN1TObjId* encryptionParamSet;  // OPTIONAL
};
ASN1RT_DECLARE_TYPE(GostR3410_2012_PublicKeyParameters)

struct ASN1T_Gost28147_89_Parameters {
    ASN1TDynOctStr iv;  // 8 octets
    ASN1TObjId encryptionParamSet;
};
ASN1RT_DECLARE_TYPE(Gost28147_89_Parameters)

}  // namespace asn1data
