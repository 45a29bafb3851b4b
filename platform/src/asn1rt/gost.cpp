// Templates of the GOST key-transport structures and algorithm parameters.
#include "asn1data/gost.h"

#include "asn1rt/tmpl.h"

namespace asn1data {

// Lays out the tables for GOST wrapped keys and the parameter sets that go with them. The first
// three items nest: the key transport holds an encrypted key and optional transport parameters,
// while the 2012 transport is a flat structure with its own public key.
ASN1RT_SEQ(Gost28147_89_EncryptedKey){
    // The [0] tag (80) keeps an optional maskKey from being taken for macKey, which starts with
    // 04.
    ASN1_EMBED(ASN1T_Gost28147_89_EncryptedKey, encryptedKey, TOctStr),
    ASN1_IMP_OPT(ASN1T_Gost28147_89_EncryptedKey, maskKey, TOctStr, 0),
    ASN1_EMBED(ASN1T_Gost28147_89_EncryptedKey, macKey, TOctStr),
} ASN1RT_SEQ_END(Gost28147_89_EncryptedKey)

ASN1RT_SEQ(GostR3410_TransportParameters){
    // Implicit [0] replaces the key's SEQUENCE tag, so it starts with A0 and not 30.
    ASN1_EMBED(ASN1T_GostR3410_TransportParameters, encryptionParamSet, TObjId),
    ASN1_IMP_OPT(ASN1T_GostR3410_TransportParameters, ephemeralPublicKey, SubjectPublicKeyInfo, 0),
    ASN1_EMBED(ASN1T_GostR3410_TransportParameters, ukm, TOctStr),
} ASN1RT_SEQ_END(GostR3410_TransportParameters)

ASN1RT_SEQ(GostR3410_KeyTransport){
    ASN1_EMBED(ASN1T_GostR3410_KeyTransport, sessionEncryptedKey, Gost28147_89_EncryptedKey),
    ASN1_IMP_OPT(ASN1T_GostR3410_KeyTransport, transportParameters, GostR3410_TransportParameters,
                 0),
} ASN1RT_SEQ_END(GostR3410_KeyTransport)

ASN1RT_SEQ(GostR3410_2012_KeyTransport){
    // ukm comes last and may be missing.
    ASN1_EMBED(ASN1T_GostR3410_2012_KeyTransport, encryptedKey, TOctStr),
    ASN1_EMBED(ASN1T_GostR3410_2012_KeyTransport, ephemeralPublicKey, SubjectPublicKeyInfo),
    ASN1_OPT(ASN1T_GostR3410_2012_KeyTransport, ukm, TOctStr),
} ASN1RT_SEQ_END(GostR3410_2012_KeyTransport)

ASN1RT_SEQ(GostR3410_2001_PublicKeyParameters){
    ASN1_EMBED(ASN1T_GostR3410_2001_PublicKeyParameters, publicKeyParamSet, TObjId),
    ASN1_EMBED(ASN1T_GostR3410_2001_PublicKeyParameters, digestParamSet, TObjId),
    ASN1_OPT(ASN1T_GostR3410_2001_PublicKeyParameters, encryptionParamSet, TObjId),
} ASN1RT_SEQ_END(GostR3410_2001_PublicKeyParameters)

ASN1RT_SEQ(GostR3410_2012_PublicKeyParameters){
    // Both optional members are untagged OBJECT IDENTIFIERs, so position decides: with two
    // identifiers in all, the second is read as digestParamSet. encryptionParamSet is filled only
    // when three are present.
    ASN1_EMBED(ASN1T_GostR3410_2012_PublicKeyParameters, publicKeyParamSet, TObjId),
    ASN1_OPT(ASN1T_GostR3410_2012_PublicKeyParameters, digestParamSet, TObjId),
    ASN1_OPT(ASN1T_GostR3410_2012_PublicKeyParameters, encryptionParamSet, TObjId),
} ASN1RT_SEQ_END(GostR3410_2012_PublicKeyParameters)

ASN1RT_SEQ(Gost28147_89_Parameters){
    ASN1_EMBED(ASN1T_Gost28147_89_Parameters, iv, TOctStr),
    ASN1_EMBED(ASN1T_Gost28147_89_Parameters, encryptionParamSet, TObjId),
} ASN1RT_SEQ_END(Gost28147_89_Parameters)

}  // namespace asn1data
