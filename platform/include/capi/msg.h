// CryptoAPI low-level messages: CMS / PKCS #7 SignedData, encoded and decoded, whole or streamed.
// Only CMSG_SIGNED is offered. Signature values are kept as the SignerInfo holds them (big-endian);
// signing and verification go through the providers (CryptSignHash / CryptVerifySignature).
#pragma once

#include <cstddef>

#include "capi/cert.h"

// Message types
#define CMSG_SIGNED 2
#define CMSG_ENVELOPED 3
#define CMSG_SIGNED_AND_ENVELOPED 4
#define CMSG_HASHED 5

// Open flags
#define CMSG_BARE_CONTENT_FLAG 0x00000001
#define CMSG_LENGTH_ONLY_FLAG 0x00000002
#define CMSG_DETACHED_FLAG 0x00000004
#define CMSG_AUTHENTICATED_ATTRIBUTES_FLAG 0x00000008
#define CMSG_CONTENTS_OCTETS_FLAG 0x00000010
#define CMSG_MAX_LENGTH_FLAG 0x00000020
#define CMSG_CMS_ENCAPSULATED_CONTENT_FLAG 0x00000040
#define CMSG_CRYPT_RELEASE_CONTEXT_FLAG 0x00008000
// Accepted and without effect: a producer flag that some callers pass along.
#define CMSG_TRV_RESERVED_200_FLAG 0x00000200
// Version numbers of RFC 5652 (SignedData 1 or 3, SignerInfo 3 for a key-identifier signer). This
// is also what a message gets without either of the two flags; the flag lets a caller say so.
#define CMSG_TRV_CMS_VERSIONS_FLAG 0x00000800
// PKCS #7 v1.5 (RFC 2315): version 1 throughout, and a signer must be named by issuer and serial
// number (a key-identifier signer is refused with E_INVALIDARG). When both flags are given, the
// CMS flag wins. Decoding accepts both flags and reads whatever version a message carries.
#define CMSG_TRV_PKCS7_VERSIONS_FLAG 0x00001000

// Content length of a stream whose length is not known in advance.
#define CMSG_INDEFINITE_LENGTH 0xFFFFFFFF

// The caller's output of a streamed message (encode: the encoding; decode: the inner content).
// Returning FALSE stops the update, which then fails.
typedef BOOL(WINAPI* PFN_CMSG_STREAM_OUTPUT)(const void* pvArg, BYTE* pbData, DWORD cbData,
                                             BOOL fFinal);
struct CMSG_STREAM_INFO {
    DWORD cbContent;
    PFN_CMSG_STREAM_OUTPUT pfnStreamOutput;
    void* pvArg;
};
typedef CMSG_STREAM_INFO* PCMSG_STREAM_INFO;

// A signer to be added. The CMS members (from SignerId on) are read only when cbSize covers them.
struct CMSG_SIGNER_ENCODE_INFO {
    DWORD cbSize;
    PCERT_INFO pCertInfo;
    HCRYPTPROV hCryptProv;
    DWORD dwKeySpec;
    CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
    void* pvHashAuxInfo;
    DWORD cAuthAttr;
    PCRYPT_ATTRIBUTE rgAuthAttr;
    DWORD cUnauthAttr;
    PCRYPT_ATTRIBUTE rgUnauthAttr;
    CERT_ID SignerId;
    CRYPT_ALGORITHM_IDENTIFIER HashEncryptionAlgorithm;
    void* pvHashEncryptionAuxInfo;
};
typedef CMSG_SIGNER_ENCODE_INFO* PCMSG_SIGNER_ENCODE_INFO;
// Size of the PKCS #7 form (up to rgUnauthAttr).
#define CMSG_SIGNER_ENCODE_INFO_PKCS7_SIZE 96

struct CMSG_SIGNED_ENCODE_INFO {
    DWORD cbSize;
    DWORD cSigners;
    PCMSG_SIGNER_ENCODE_INFO rgSigners;
    DWORD cCertEncoded;
    PCERT_BLOB rgCertEncoded;
    DWORD cCrlEncoded;
    PCRL_BLOB rgCrlEncoded;
    DWORD cAttrCertEncoded;
    PCERT_BLOB rgAttrCertEncoded;
};
typedef CMSG_SIGNED_ENCODE_INFO* PCMSG_SIGNED_ENCODE_INFO;
#define CMSG_SIGNED_ENCODE_INFO_PKCS7_SIZE 48

// The simplified signing parameters of a message signer (CryptSignMessage's), which the system's
// signing functions take from their callers. The CMS members (from HashEncryptionAlgorithm on) are
// read only when cbSize covers them.
struct CRYPT_SIGN_MESSAGE_PARA {
    DWORD cbSize;
    DWORD dwMsgEncodingType;
    PCCERT_CONTEXT pSigningCert;
    CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
    void* pvHashAuxInfo;
    DWORD cMsgCert;
    PCCERT_CONTEXT* rgpMsgCert;
    DWORD cMsgCrl;
    PCCRL_CONTEXT* rgpMsgCrl;
    DWORD cAuthAttr;
    PCRYPT_ATTRIBUTE rgAuthAttr;
    DWORD cUnauthAttr;
    PCRYPT_ATTRIBUTE rgUnauthAttr;
    DWORD dwFlags;
    DWORD dwInnerContentType;
    CRYPT_ALGORITHM_IDENTIFIER HashEncryptionAlgorithm;
    void* pvHashEncryptionAuxInfo;
};
typedef CRYPT_SIGN_MESSAGE_PARA* PCRYPT_SIGN_MESSAGE_PARA;
// dwFlags of CRYPT_SIGN_MESSAGE_PARA: the private key is acquired without user interface.
#define CRYPT_MESSAGE_SILENT_KEYSET_FLAG 0x00000040

// The verification parameters of a message (CryptVerifyMessageSignature's), which the system's
// verification functions take from their callers. The callback returns a certificate context that
// the caller of the callback releases.
typedef PCCERT_CONTEXT(WINAPI* PFN_CRYPT_GET_SIGNER_CERTIFICATE)(void* pvGetArg,
                                                                 DWORD dwCertEncodingType,
                                                                 PCERT_INFO pSignerId,
                                                                 HCERTSTORE hMsgCertStore);
struct CRYPT_VERIFY_MESSAGE_PARA {
    DWORD cbSize;
    DWORD dwMsgAndCertEncodingType;
    HCRYPTPROV hCryptProv;
    PFN_CRYPT_GET_SIGNER_CERTIFICATE pfnGetSignerCertificate;
    void* pvGetArg;
};
typedef CRYPT_VERIFY_MESSAGE_PARA* PCRYPT_VERIFY_MESSAGE_PARA;

// The simplified parameters of message encryption and decryption (CryptEncryptMessage's and
// CryptDecryptMessage's), which the system's XML encryption functions take from their callers.
struct _CRYPT_ENCRYPT_MESSAGE_PARA {
    DWORD cbSize;
    DWORD dwMsgEncodingType;
    HCRYPTPROV_LEGACY hCryptProv;
    CRYPT_ALGORITHM_IDENTIFIER ContentEncryptionAlgorithm;
    void* pvEncryptionAuxInfo;
    DWORD dwFlags;
    DWORD dwInnerContentType;
};
typedef _CRYPT_ENCRYPT_MESSAGE_PARA CRYPT_ENCRYPT_MESSAGE_PARA;
typedef _CRYPT_ENCRYPT_MESSAGE_PARA* PCRYPT_ENCRYPT_MESSAGE_PARA;

struct _CRYPT_DECRYPT_MESSAGE_PARA {
    DWORD cbSize;
    DWORD dwMsgAndCertEncodingType;
    DWORD cCertStore;
    HCERTSTORE* rghCertStore;
    DWORD dwFlags;
};
typedef _CRYPT_DECRYPT_MESSAGE_PARA CRYPT_DECRYPT_MESSAGE_PARA;
typedef _CRYPT_DECRYPT_MESSAGE_PARA* PCRYPT_DECRYPT_MESSAGE_PARA;
static_assert(sizeof(CRYPT_ENCRYPT_MESSAGE_PARA) == 56, "CRYPT_ENCRYPT_MESSAGE_PARA layout");
static_assert(sizeof(CRYPT_DECRYPT_MESSAGE_PARA) == 32, "CRYPT_DECRYPT_MESSAGE_PARA layout");

// CryptMsgGetParam
#define CMSG_TYPE_PARAM 1
#define CMSG_CONTENT_PARAM 2
#define CMSG_BARE_CONTENT_PARAM 3
#define CMSG_INNER_CONTENT_TYPE_PARAM 4
#define CMSG_SIGNER_COUNT_PARAM 5
#define CMSG_SIGNER_INFO_PARAM 6
#define CMSG_SIGNER_CERT_INFO_PARAM 7
#define CMSG_SIGNER_HASH_ALGORITHM_PARAM 8
#define CMSG_SIGNER_AUTH_ATTR_PARAM 9
#define CMSG_SIGNER_UNAUTH_ATTR_PARAM 10
#define CMSG_CERT_COUNT_PARAM 11
#define CMSG_CERT_PARAM 12
#define CMSG_CRL_COUNT_PARAM 13
#define CMSG_CRL_PARAM 14
#define CMSG_COMPUTED_HASH_PARAM 22
#define CMSG_ENCRYPTED_DIGEST 27
#define CMSG_ENCODED_SIGNER 28
#define CMSG_ENCODED_MESSAGE 29
#define CMSG_VERSION_PARAM 30
// Attribute certificates (RFC 5755) of the certificates field, each as its encoded
// AttributeCertificate SEQUENCE; CMSG_CERT_COUNT_PARAM and CMSG_CERT_PARAM leave them out.
#define CMSG_ATTR_CERT_COUNT_PARAM 31
#define CMSG_ATTR_CERT_PARAM 32
#define CMSG_SIGNER_CERT_ID_PARAM 38
#define CMSG_CMS_SIGNER_INFO_PARAM 39
// The platform's own: the signed attributes of a signer as its signature covers them, the [0]
// element of its SignerInfo as received with the SET tag in its place; CRYPT_E_ATTRIBUTES_MISSING
// when it has none.
#define CMSG_TRV_SIGNER_SIGNED_ATTRS_PARAM 0x00010001

// CryptMsgControl
#define CMSG_CTRL_VERIFY_SIGNATURE 1
#define CMSG_CTRL_ADD_SIGNER 6
#define CMSG_CTRL_DEL_SIGNER 7
#define CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR 8
#define CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR 9
#define CMSG_CTRL_ADD_CERT 10
#define CMSG_CTRL_DEL_CERT 11
#define CMSG_CTRL_ADD_CRL 12
#define CMSG_CTRL_DEL_CRL 13
// pvCtrlPara: a CRYPT_DATA_BLOB of an encoded AttributeCertificate; a DWORD index to delete.
#define CMSG_CTRL_ADD_ATTR_CERT 14
#define CMSG_CTRL_DEL_ATTR_CERT 15
#define CMSG_CTRL_VERIFY_SIGNATURE_EX 19
#define CMSG_CTRL_ADD_CMS_SIGNER_INFO 20

// What pvSigner of the _EX verification points to: a CERT_PUBLIC_KEY_INFO, a CERT_CONTEXT, a
// CERT_CHAIN_CONTEXT (the end certificate of its first simple chain), or nothing: a signer of
// id-alg-noSignature, whose signature value must then be the digest it would have signed.
#define CMSG_VERIFY_SIGNER_PUBKEY 1
#define CMSG_VERIFY_SIGNER_CERT 2
#define CMSG_VERIFY_SIGNER_CHAIN 3
#define CMSG_VERIFY_SIGNER_NULL 4

struct CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA {
    DWORD cbSize;
    HCRYPTPROV_LEGACY hCryptProv;
    DWORD dwSignerIndex;
    DWORD dwSignerType;
    void* pvSigner;
};
typedef CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA* PCMSG_CTRL_VERIFY_SIGNATURE_EX_PARA;

struct CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA {
    DWORD cbSize;
    DWORD dwSignerIndex;
    CRYPT_DATA_BLOB blob;  // one encoded Attribute
};
typedef CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA* PCMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA;

struct CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR_PARA {
    DWORD cbSize;
    DWORD dwSignerIndex;
    DWORD dwUnauthAttrIndex;
};
typedef CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR_PARA* PCMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR_PARA;

#define szOID_RSA_signedData "1.2.840.113549.1.7.2"
#define szOID_RSA_contentType "1.2.840.113549.1.9.3"
#define szOID_RSA_messageDigest "1.2.840.113549.1.9.4"
#define szOID_RSA_signingTime "1.2.840.113549.1.9.5"
#define szOID_RSA_counterSign "1.2.840.113549.1.9.6"
// id-alg-noSignature (RFC 5272): as a signer's HashEncryptionAlgorithm, the signer needs no key
// and its signature value is the digest itself.
#define szOID_PKIX_NO_SIGNATURE "1.3.6.1.5.5.7.6.2"

static_assert(sizeof(CMSG_STREAM_INFO) == 24, "CMSG_STREAM_INFO layout");
static_assert(sizeof(CMSG_SIGNER_ENCODE_INFO) == 168, "CMSG_SIGNER_ENCODE_INFO layout");
static_assert(offsetof(CMSG_SIGNER_ENCODE_INFO, SignerId) == CMSG_SIGNER_ENCODE_INFO_PKCS7_SIZE,
              "CMSG_SIGNER_ENCODE_INFO PKCS #7 size");
static_assert(sizeof(CMSG_SIGNED_ENCODE_INFO) == 64, "CMSG_SIGNED_ENCODE_INFO layout");
static_assert(offsetof(CMSG_SIGNED_ENCODE_INFO, cAttrCertEncoded) ==
                  CMSG_SIGNED_ENCODE_INFO_PKCS7_SIZE,
              "CMSG_SIGNED_ENCODE_INFO PKCS #7 size");
static_assert(sizeof(CRYPT_SIGN_MESSAGE_PARA) == 152, "CRYPT_SIGN_MESSAGE_PARA layout");
static_assert(sizeof(CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA) == 32, "verify para layout");
static_assert(sizeof(CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA) == 24, "add attribute para layout");
static_assert(sizeof(CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR_PARA) == 12, "delete attribute para layout");

extern "C" {

HCRYPTMSG WINAPI CryptMsgOpenToEncode(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType,
                                      const void* pvMsgEncodeInfo, LPSTR pszInnerContentObjID,
                                      PCMSG_STREAM_INFO pStreamInfo);
HCRYPTMSG WINAPI CryptMsgOpenToDecode(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType,
                                      HCRYPTPROV_LEGACY hCryptProv, PCERT_INFO pRecipientInfo,
                                      PCMSG_STREAM_INFO pStreamInfo);
BOOL WINAPI CryptMsgUpdate(HCRYPTMSG hCryptMsg, const BYTE* pbData, DWORD cbData, BOOL fFinal);
BOOL WINAPI CryptMsgGetParam(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void* pvData,
                             DWORD* pcbData);
// The platform's own: whether a signer's signature algorithm (a signature algorithm, RSASSA-PSS,
// or a public-key algorithm naming the signature) can be a signature of the given key, the rule
// CMSG_CTRL_VERIFY_SIGNATURE(_EX) applies. FALSE with NTE_BAD_ALGID for an algorithm or key not
// known or of another family, NTE_BAD_SIGNATURE for a GOST signature of another key size,
// E_INVALIDARG for a missing argument or key algorithm.
BOOL WINAPI TrvSignatureAlgorithmFitsKey(LPCSTR pszSignatureOid, PCERT_PUBLIC_KEY_INFO pPublicKey);
BOOL WINAPI CryptMsgControl(HCRYPTMSG hCryptMsg, DWORD dwFlags, DWORD dwCtrlType,
                            const void* pvCtrlPara);
// The platform's own: a value a caller keeps with an open message between its calls, made from
// the message's certificates and CRLs (a store opened on the message, what was read from it), one
// under each tag (an address of the caller's own). TrvCryptMsgTakeKept hands the value kept under
// pvTag over to the caller, the message holding it no longer (*ppvKept null when there is none, or
// when the certificates or CRLs changed after it was made: it is freed then), and *pullState the
// state of the certificates and CRLs now (another after each change of either). TrvCryptMsgKeep
// keeps pvKept under pvTag, made from the certificates and CRLs in ullState (taken before they
// were read); pfnFree(pvKept) frees it with the message, or at once when they are in another
// state now, a value is kept under the tag already, or the call fails. Neither frees under a lock
// of the message: pfnFree may use it. E_INVALIDARG for a null tag, output or value.
typedef void(WINAPI* PFN_TRV_MSG_KEPT_FREE)(void* pvKept);
BOOL WINAPI TrvCryptMsgTakeKept(HCRYPTMSG hCryptMsg, const void* pvTag, void** ppvKept,
                                ULONGLONG* pullState);
BOOL WINAPI TrvCryptMsgKeep(HCRYPTMSG hCryptMsg, const void* pvTag, void* pvKept,
                            ULONGLONG ullState, PFN_TRV_MSG_KEPT_FREE pfnFree);
HCRYPTMSG WINAPI CryptMsgDuplicate(HCRYPTMSG hCryptMsg);
BOOL WINAPI CryptMsgClose(HCRYPTMSG hCryptMsg);

// Countersignatures (RFC 5652 section 11.4): countersigners sign the signature value of a signer.
BOOL WINAPI CryptMsgCountersign(HCRYPTMSG hCryptMsg, DWORD dwIndex, DWORD cCountersigners,
                                PCMSG_SIGNER_ENCODE_INFO rgCountersigners);
// Writes the encoded countersignature Attribute (its values are the countersigners' SignerInfos).
BOOL WINAPI CryptMsgCountersignEncoded(DWORD dwEncodingType, const BYTE* pbSignerInfo,
                                       DWORD cbSignerInfo, DWORD cCountersigners,
                                       PCMSG_SIGNER_ENCODE_INFO rgCountersigners,
                                       BYTE* pbCountersignature, DWORD* pcbCountersignature);
BOOL WINAPI CryptMsgVerifyCountersignatureEncoded(HCRYPTPROV_LEGACY hCryptProv,
                                                  DWORD dwEncodingType, const BYTE* pbSignerInfo,
                                                  DWORD cbSignerInfo,
                                                  const BYTE* pbSignerInfoCountersignature,
                                                  DWORD cbSignerInfoCountersignature,
                                                  PCERT_INFO pciCountersigner);
BOOL WINAPI CryptMsgVerifyCountersignatureEncodedEx(HCRYPTPROV_LEGACY hCryptProv,
                                                    DWORD dwEncodingType, const BYTE* pbSignerInfo,
                                                    DWORD cbSignerInfo,
                                                    const BYTE* pbSignerInfoCountersignature,
                                                    DWORD cbSignerInfoCountersignature,
                                                    DWORD dwSignerType, void* pvSigner,
                                                    DWORD dwFlags, void* pvExtra);

}  // extern "C"
