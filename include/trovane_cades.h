// CAdES signatures for host applications: signing content or a hash, adding signers, cosigning and
// countersigning, enhancement to CAdES-T, CAdES-X Long Type 1 and CAdES-A, verification, the
// readers of a signer's attributes, stream conversion of a detached signature to an attached one,
// and releasing what the library hands out.
//
// Every structure begins with a 32-bit dwSize, the size of the structure as the caller built it: a
// member is read only when dwSize reaches to its end, and "present and defined" means present and
// not zero (not null). The library never writes into a caller's structure.
//
// Every function runs on the caller's thread. On failure it returns FALSE (or null) and the
// thread's last error holds the HRESULT; a successful call leaves the last error as the platform
// calls inside it left it, so judge a call by its result alone. Results are owned by the caller
// until it gives them back to their release function (CadesFreeBlob, CadesFreeBlobArray,
// CadesFreeVerificationInfo).
#pragma once

#include <cstdarg>

#include "cades_para.h"
#include "capi/msg.h"
#include "capi/wincrypt.h"

// ---- type words ---------------------------------------------------------------------------------
// dwCadesType: the low 16 bits name the form, the high 16 bits carry flags. Each form is the set of
// attribute kinds it holds: 1 signing certificate, 2 signature policy identifier, 4 signature
// time-stamp, 8 complete references, 16 CAdES-C time-stamp, 32 time-stamped certificates and CRLs,
// 64 certificate and revocation values, 128 archive time-stamp v3.
#ifndef CADES_DEFAULT
#define CADES_DEFAULT 0x00000000  // signing: CAdES-X Long Type 1
#define CADES_BES 0x00000001
#define CADES_T 0x00000005
#define CADES_X_LONG_TYPE_1 0x0000005D
#define CADES_A 0x000000DD
#define PKCS7_TYPE 0x0000FFFF  // verification only: a signature without CAdES attributes
#define CADES_DISABLE_REDUNDANCY 0x00010000          // accepted; changes nothing
#define CADES_USE_OCSP_AUTHORIZED_POLICY 0x00020000  // OCSP responses under the authorized policy
#endif

// Failure codes of the subsystem (GetErrorMessage gives their texts). Verification raises the
// first two for its stamp-order checks, with dwStatus 9 and 14 of the verification information.
#define CADES_E_CADESC_BEFORE_SIGNATURE_TS \
    ((HRESULT)0xC2130109L)  // CAdES-C stamp older than the signature stamp
#define CADES_E_ARCHIVE_TS_TOO_EARLY \
    ((HRESULT)0xC213010EL)  // archive stamp older than the stamp before it
#define CADES_E_ARCHIVE_TS_VALUES \
    ((HRESULT)0xC213010FL)  // archive-timestamp-v3 without exactly one value

// dwFlags of _CADES_SIGN_OPTIONS_PARA.
#define CADES_OPTION_NO_TSA_CERT_REQUEST 0x00000001  // time-stamp requests without certReq
#define CADES_OPTION_CHECK_CHAIN_NOW 0x00000002      // test the signer's chain before signing
#define CADES_OPTION_REQUEST_FLAG 0x00000004         // requests while enhancing carry flag 1
#define CADES_OPTION_CRL_BYPASS_CACHE 0x00000008     // CRLs fetched without asking the URL cache

// ---- structures ---------------------------------------------------------------------------------

struct _CADES_SIGN_OPTIONS_PARA {
    DWORD dwSize;
    DWORD dwFlags;
};
typedef _CADES_SIGN_OPTIONS_PARA CADES_SIGN_OPTIONS_PARA;
typedef _CADES_SIGN_OPTIONS_PARA* PCADES_SIGN_OPTIONS_PARA;

// A network service (the time-stamping authority). wszUri may join several addresses with "::::".
// When dwSize reaches wszProxyUri, wszProxyUri and pProxyAuthPara replace the proxy of
// _CADES_SIGN_PARA for this service, even when they are null.
struct _CADES_SERVICE_CONNECTION_PARA {
    DWORD dwSize;
    LPCWSTR wszUri;
    PCADES_AUTH_PARA pAuthPara;
    LPCWSTR wszProxyUri;
    PCADES_AUTH_PARA pProxyAuthPara;
};
typedef _CADES_SERVICE_CONNECTION_PARA CADES_SERVICE_CONNECTION_PARA;
typedef _CADES_SERVICE_CONNECTION_PARA* PCADES_SERVICE_CONNECTION_PARA;

// The CAdES parameters of signing, cosigning, countersigning and enhancement.
struct _CADES_SIGN_PARA {
    DWORD dwSize;
    DWORD dwCadesType;            // form asked for, and flags
    PCCERT_CONTEXT pSignerCert;   // the signer's certificate (the signing functions set it)
    LPCSTR szHashAlgorithm;       // hash OID of the signing-certificate identifier and stamps
    HCERTSTORE hAdditionalStore;  // further certificates for chains while enhancing (below)
    PCADES_SERVICE_CONNECTION_PARA pTspConnectionPara;
    PCADES_PROXY_PARA pProxyPara;
    PCADES_SIGN_OPTIONS_PARA pOptionsPara;
    DWORD cOcspAddresses;
    LPCWSTR* rgwszOcspAddresses;
};
typedef _CADES_SIGN_PARA CADES_SIGN_PARA;
typedef _CADES_SIGN_PARA* PCADES_SIGN_PARA;
// Enhancement (signing to CAdES-T and above included) builds the signer's chain over the
// certificates the message carries (rgpMsgCert when signing), hAdditionalStore (may be null) and
// the user's CA and My stores. None of them adds trust: the root must be in the user's Root store.

// Parameters of CadesSignMessage, CadesSignHash and CadesAddHashSignature. pSignMessagePara is
// required; without pCadesSignPara the defaults apply (CADES_DEFAULT).
struct _CADES_SIGN_MESSAGE_PARA {
    DWORD dwSize;
    PCRYPT_SIGN_MESSAGE_PARA pSignMessagePara;
    PCADES_SIGN_PARA pCadesSignPara;
};
typedef _CADES_SIGN_MESSAGE_PARA CADES_SIGN_MESSAGE_PARA;
typedef _CADES_SIGN_MESSAGE_PARA* PCADES_SIGN_MESSAGE_PARA;

// One further signer: a cosigner or a countersigner, and its CAdES parameters.
struct _CADES_COSIGN_PARA {
    DWORD dwSize;
    PCMSG_SIGNER_ENCODE_INFO pSigner;
    PCADES_SIGN_PARA pCadesSignPara;
};
typedef _CADES_COSIGN_PARA CADES_COSIGN_PARA;
typedef _CADES_COSIGN_PARA* PCADES_COSIGN_PARA;

// What pvMsgEncodeInfo of CadesMsgOpenToEncode points to. pSignedEncodeInfo is required and
// rgSignerCerts must be present. cSignerCerts is 0 or the number of signers; rgSignerCerts, when
// not null, holds one certificate (or null) per signer. cHashAlgorithms is 0 or the number of
// signers; rgHashAlgorithms, per signer, the hash OID of its signing-certificate attribute (or
// null for the signer's own digest algorithm).
struct _CADES_ENCODE_INFO {
    DWORD dwSize;
    PCMSG_SIGNED_ENCODE_INFO pSignedEncodeInfo;
    DWORD cSignerCerts;
    PCCERT_CONTEXT* rgSignerCerts;
    DWORD cHashAlgorithms;
    LPCSTR* rgHashAlgorithms;
};
typedef _CADES_ENCODE_INFO CADES_ENCODE_INFO;
typedef _CADES_ENCODE_INFO* PCADES_ENCODE_INFO;

// The result of a verification, allocated by the library (dwSize its full size) and released
// with CadesFreeVerificationInfo, which releases each member as far as dwSize reaches.
//
// dwStatus is 0 when the signer and everything its form requires were verified; otherwise it is
// the stage that failed, and the last error gives the reason (GetErrorMessage gives its text).
// The stages of a CAdES verification (a XAdES verification shares the numbers, trovane_xades.h):
//    1  reading the reference and value attributes (the evidence)
//    2  matching references to values; also the signer's certificate not found (0x80070490,
//       for example a message that carries no certificate of its signer)
//    3  signature time-stamp
//    4  finding and checking the signer's certificate among the evidence
//    5  building the signer's chain
//    6  revocation of the signer's certificate
//    7  revocation of the CA certificates, the rest of the chain validation
//    8  the signature value
//    9  CAdES-C time-stamp, and its order after the signature time-stamp
//   10  form, flags and policy data of the request
//   11  the attributes the form requires
//   12  signed attributes, the signing-certificate reference, detached or attached as required
//   13  content type
//   14  archive time-stamps (CAdES-A)
// The times are those found (null when there is none); pSignerCert is the signer's certificate
// once it was found.
struct _CADES_VERIFICATION_INFO {
    DWORD dwSize;
    DWORD dwStatus;  // 0: verified; otherwise the stage at which verification stopped (above)
    PCCERT_CONTEXT pSignerCert;
    FILETIME* pSigningTime;
    void* pReserved1;
    FILETIME* pSignatureTimeStampTime;
    FILETIME* pCadesCTimeStampTime;
    FILETIME* pArchiveTimeStampTime;
    void* pReserved2;
};
typedef _CADES_VERIFICATION_INFO CADES_VERIFICATION_INFO;
typedef _CADES_VERIFICATION_INFO* PCADES_VERIFICATION_INFO;

// The hash of the signed content, for verifying a signer against a hash instead of the message's
// content (no dwSize).
struct _CADES_MESSAGE_CONTENT_HASH_PARA {
    CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
    CRYPT_HASH_BLOB Hash;
};
typedef _CADES_MESSAGE_CONTENT_HASH_PARA CADES_MESSAGE_CONTENT_HASH_PARA;
typedef _CADES_MESSAGE_CONTENT_HASH_PARA* PCADES_MESSAGE_CONTENT_HASH_PARA;

// The CAdES parameters of verification. pPolicyData must be null; dwCadesType absent means
// CADES_DEFAULT.
struct _CADES_VERIFICATION_PARA {
    DWORD dwSize;
    PCADES_MESSAGE_CONTENT_HASH_PARA pMessageContentHashPara;
    PCADES_PROXY_PARA pProxyPara;
    HCERTSTORE hAdditionalStore;
    BOOL fDetached;
    void* pPolicyData;
    DWORD dwCadesType;
    DWORD dwFlags;
};
typedef _CADES_VERIFICATION_PARA CADES_VERIFICATION_PARA;
typedef _CADES_VERIFICATION_PARA* PCADES_VERIFICATION_PARA;

// Parameters of CadesVerifyMessage, CadesVerifyDetachedMessage and CadesVerifyHash.
// pVerifyMessagePara is required.
struct _CADES_VERIFY_MESSAGE_PARA {
    DWORD dwSize;
    PCRYPT_VERIFY_MESSAGE_PARA pVerifyMessagePara;
    PCADES_VERIFICATION_PARA pCadesVerifyPara;
};
typedef _CADES_VERIFY_MESSAGE_PARA CADES_VERIFY_MESSAGE_PARA;
typedef _CADES_VERIFY_MESSAGE_PARA* PCADES_VERIFY_MESSAGE_PARA;

// Parameters of CadesEnhanceMessage and CadesEnhanceMessageAll; both members after dwSize are
// required.
struct _CADES_ENHANCE_MESSAGE_PARA {
    DWORD dwSize;
    DWORD dwMsgEncodingType;
    PCADES_SIGN_PARA pCadesSignPara;
};
typedef _CADES_ENHANCE_MESSAGE_PARA CADES_ENHANCE_MESSAGE_PARA;
typedef _CADES_ENHANCE_MESSAGE_PARA* PCADES_ENHANCE_MESSAGE_PARA;

// The state of one stream conversion of a detached signature into an attached one.
struct CADES_CONVERT_CONTEXT;
typedef CADES_CONVERT_CONTEXT* PCADES_CONVERT_CONTEXT;

static_assert(sizeof(_CADES_SIGN_PARA) == 72, "_CADES_SIGN_PARA layout");
static_assert(sizeof(_CADES_VERIFICATION_INFO) == 64, "_CADES_VERIFICATION_INFO layout");
static_assert(sizeof(_CADES_VERIFICATION_PARA) == 56, "_CADES_VERIFICATION_PARA layout");

extern "C" {

// ---- release ------------------------------------------------------------------------------------

// Releases each element's bytes, the element array, then the structure. Null: FALSE, E_INVALIDARG.
BOOL WINAPI CadesFreeBlobArray(PCRYPT_SEQUENCE_OF_ANY pBlobArray);

// Releases the certificate reference and the time members as far as dwSize reaches, then the
// structure; null is accepted (TRUE). The structure is gone after every call: when the platform
// refuses the certificate reference the result is FALSE with its error, and the rest is released
// all the same, so the call must not be repeated.
BOOL WINAPI CadesFreeVerificationInfo(PCADES_VERIFICATION_INFO pVerificationInfo);

// A placeholder of the interface: writes nothing, leaves the last error alone and returns 0.
DWORD WINAPI CadesFormatMessage(DWORD dwFlags, void* lpSource, DWORD dwMessageId,
                                DWORD dwLanguageId, void* lpBuffer, DWORD nSize,
                                va_list* Arguments);

// ---- creation -----------------------------------------------------------------------------------

// CryptMsgOpenToEncode for a signed message whose signers are completed to CAdES-BES first: each
// signer without them gets a signing-certificate (SHA-1) or signing-certificate-v2 attribute of its
// certificate and a signingTime of now, after its own attributes. Each signer's certificate (from
// rgSignerCerts, the message's certificates or the user's "My" and "Addressbook" stores) must
// hold the signer's key (CRYPT_E_SIGNER_NOT_FOUND otherwise), and the platform must know a
// signature algorithm for its hash and key (CRYPT_E_NOT_FOUND). Signers are walked by their own
// cbSize. The caller's structures are not changed. Null on failure.
HCRYPTMSG WINAPI CadesMsgOpenToEncode(DWORD dwMsgEncodingType, DWORD dwFlags,
                                      const void* pvMsgEncodeInfo, LPCSTR pszInnerContentObjID,
                                      PCMSG_STREAM_INFO pStreamInfo);

// Signs the content given in pieces (concatenated in order) with pSigningCert of
// pSignMessagePara, attached or detached, and returns the encoded message of the form that
// pCadesSignPara asks for.
// *ppSignedBlob receives the message, released with CadesFreeBlob. Fails with E_INVALIDARG for a
// missing pSignPara, pSignMessagePara, pSigningCert, hash algorithm or ppSignedBlob, or a null
// entry in rgpMsgCert or rgpMsgCrl; with the platform's code when the certificate's private key
// cannot be acquired (NTE_BAD_KEYSET, CRYPT_E_NO_KEY_PROPERTY) or the hash or key is not known
// (CRYPT_E_NOT_FOUND, NTE_BAD_ALGID); with CADES_OPTION_CHECK_CHAIN_NOW, with the chain's code
// (CERT_E_CHAINING, CERT_E_UNTRUSTEDROOT, CERT_E_EXPIRED, CRYPT_E_REVOKED); and, for CAdES-T and
// above, with the enhancement's codes (CadesMsgEnhanceSignature below).
BOOL WINAPI CadesSignMessage(PCADES_SIGN_MESSAGE_PARA pSignPara, BOOL fDetachedSignature,
                             DWORD cToBeSigned, const BYTE* rgpbToBeSigned[],
                             DWORD rgcbToBeSigned[], PCRYPT_DATA_BLOB* ppSignedBlob);

// Signs a hash the caller computed over content of type pszInnerContentObjID: a detached
// signature whose messageDigest is the hash. The hash length must be that of the hash algorithm
// (GOST hashes: CRYPT_E_HASH_VALUE; others: NTE_BAD_HASH).
BOOL WINAPI CadesSignHash(PCADES_SIGN_MESSAGE_PARA pSignPara, const BYTE* pbHashData,
                          DWORD cbHashData, LPCSTR pszInnerContentObjID,
                          PCRYPT_DATA_BLOB* ppSignedBlob);

// The countersignature attribute (1.2.840.113549.1.9.6) of an encoded SignerInfo: one SignerInfo
// per countersigner over the signature value, each of the form its pCadesSignPara asks for
// (CADES_A is refused). A countersigner's content-type or messageDigest attribute is refused.
BOOL WINAPI CadesMsgCountersignEncoded(DWORD dwMsgEncodingType, const BYTE* pbSignerInfo,
                                       DWORD cbSignerInfo, DWORD cCountersigners,
                                       PCADES_COSIGN_PARA rgCountersigners,
                                       PCRYPT_DATA_BLOB* ppCountersignature);

// Countersigns signer dwIndex of an open message: adds the countersignature attribute to its
// unsigned attributes. On failure the message is unchanged.
BOOL WINAPI CadesMsgCountersign(HCRYPTMSG hCryptMsg, DWORD dwIndex, DWORD cCountersigners,
                                PCADES_COSIGN_PARA rgCountersigners);

// Adds a signer of a hash the caller computed to a detached signature: the new SignerInfo's
// messageDigest is pbHash, whose length must be that of the hash algorithm (NTE_BAD_HASH). The
// result is the detached signature with the new signer, of the form pCadesSignPara asks for.
BOOL WINAPI CadesAddHashSignature(PCADES_SIGN_MESSAGE_PARA pSignPara,
                                  const BYTE* pbDetachedSignBlob, DWORD cbDetachedSignBlob,
                                  const BYTE* pbHash, DWORD cbHash, PCRYPT_DATA_BLOB* ppSignedBlob);

// Adds a cosigner to an open message (decoded, with its content) and enhances it to the form its
// pCadesSignPara asks for. On failure the message is as it was.
BOOL WINAPI CadesMsgAddEnhancedSignature(HCRYPTMSG hCryptMsg, PCADES_COSIGN_PARA pCadesCosignPara);

// ---- enhancement --------------------------------------------------------------------------------
// Enhancement adds to a signer the unsigned attributes of the form pCadesSignPara->dwCadesType
// asks for (CADES_DEFAULT: CAdES-X Long Type 1; CADES_T; CADES_X_LONG_TYPE_1; CADES_A: the forms
// below it that the signer lacks, then an archive time-stamp v3; a CAdES-A signer gets the
// evidence of its latest archive time-stamp and a new one); CADES_BES, or a signer that already
// holds the form, changes nothing (TRUE). Time-stamps come from pTspConnectionPara; the chains and
// their revocation data from the certificates the signer's chain can be built over (see
// hAdditionalStore) and the OCSP responders and CRL distribution points the certificates name. The
// steps run on a copy: on failure the signer is as it was. Failure codes: E_INVALIDARG (null
// message or blob, a form or flags not listed, a signer certificate that does not match the
// signer's signing-certificate attribute); CRYPT_E_NOT_FOUND or
// HRESULT_FROM_WIN32(ERROR_BAD_FORMAT) for a signer without a usable signing-certificate attribute;
// E_NOTIMPL for a signer of a form that cannot be enhanced (for example references without values);
// the time-stamp client's codes (TSP_E_..., trovane_tsp.h; TSP_E_HTTP_STATUS also for a service
// that cannot be reached); the chain's and the revocation check's codes (CERT_E_CHAINING,
// CERT_E_UNTRUSTEDROOT, CERT_E_EXPIRED, CRYPT_E_REVOKED, CRYPT_E_NO_REVOCATION_CHECK, OCSP_E_...,
// trovane_ocsp.h); CADES_E_ARCHIVE_TS_TOO_EARLY for a new archive time-stamp older than the stamp
// before it.

// Enhances signer dwSignatureIndex of an open decoded message in place (CRYPT_E_INVALID_INDEX for
// an index out of range); pCadesSignPara may be null (CADES_DEFAULT).
BOOL WINAPI CadesMsgEnhanceSignature(HCRYPTMSG hCryptMsg, DWORD dwSignatureIndex,
                                     PCADES_SIGN_PARA pCadesSignPara);
// Enhances every signer of an open message in turn; when one fails, those before it are put back
// as they were and its code is returned.
BOOL WINAPI CadesMsgEnhanceSignatureAll(HCRYPTMSG hCryptMsg, PCADES_SIGN_PARA pCadesSignPara);
// Enhances signer dwSignerIndex of an encoded message (pbSignedBlob, decoded with
// dwMsgEncodingType) and returns the whole enhanced message in *ppEnhancedBlob, released with
// CadesFreeBlob; the message's platform decoding codes (CRYPT_E_ASN1_..., CRYPT_E_BAD_MSG) for
// bytes that are not a signed message, CRYPT_E_INVALID_INDEX for a signer index out of range.
BOOL WINAPI CadesEnhanceMessage(PCADES_ENHANCE_MESSAGE_PARA pEnhancePara, DWORD dwSignerIndex,
                                const BYTE* pbSignedBlob, DWORD cbSignedBlob,
                                PCRYPT_DATA_BLOB* ppEnhancedBlob);
// As CadesEnhanceMessage, for every signer of the message (all or none enhanced).
BOOL WINAPI CadesEnhanceMessageAll(PCADES_ENHANCE_MESSAGE_PARA pEnhancePara,
                                   const BYTE* pbSignedBlob, DWORD cbSignedBlob,
                                   PCRYPT_DATA_BLOB* ppEnhancedBlob);

// ---- verification -------------------------------------------------------------------------------
// Each verification judges one signer (dwSignerIndex / dwSignatureIndex) as the form that
// dwCadesType of the CADES_VERIFICATION_PARA asks for (0, or a parameter too short to hold it:
// CAdES-X Long Type 1; PKCS7_TYPE: a plain CMS signature), with the checks of that form only.
// TRUE: the signer and everything the form requires were verified, and *ppVerificationInfo has
// dwStatus 0. FALSE: the last error says why; *ppVerificationInfo, when the message could be
// opened, holds the stage that failed in dwStatus (the table at _CADES_VERIFICATION_INFO) and
// what was found before it; null otherwise (bad arguments, a message that does not decode). The
// caller releases a non-null *ppVerificationInfo with CadesFreeVerificationInfo either way.
// Unless a CAdES-C and a signature time-stamp were verified, the signer's chain is judged now,
// with the OCSP responders and CRL distribution points its certificates name (the CRLs and OCSP
// responses the message carries are used too).

// The signer of an open message, decoded (CryptMsgOpenToDecode and CryptMsgUpdate, streamed or
// not): its content, or the hash of pMessageContentHashPara.
BOOL WINAPI CadesMsgVerifySignature(HCRYPTMSG hCryptMsg, DWORD dwSignatureIndex,
                                    PCADES_VERIFICATION_PARA pVerificationPara,
                                    PCADES_VERIFICATION_INFO* ppVerificationInfo);
// A detached signature against a hash of the content that the caller computed with
// pHashAlgorithm.
BOOL WINAPI CadesVerifyHash(PCADES_VERIFY_MESSAGE_PARA pVerifyPara, DWORD dwSignerIndex,
                            const BYTE* pbDetachedSignBlob, DWORD cbDetachedSignBlob,
                            const BYTE* pbHash, DWORD cbHash,
                            PCRYPT_ALGORITHM_IDENTIFIER pHashAlgorithm,
                            PCADES_VERIFICATION_INFO* ppVerificationInfo);
// An attached signature; *ppDecodedBlob (when not null) receives the content, for CadesFreeBlob.
BOOL WINAPI CadesVerifyMessage(PCADES_VERIFY_MESSAGE_PARA pVerifyPara, DWORD dwSignerIndex,
                               const BYTE* pbSignedBlob, DWORD cbSignedBlob,
                               PCRYPT_DATA_BLOB* ppDecodedBlob,
                               PCADES_VERIFICATION_INFO* ppVerificationInfo);
// A detached signature over the content given in pieces (concatenated in order).
BOOL WINAPI CadesVerifyDetachedMessage(PCADES_VERIFY_MESSAGE_PARA pVerifyPara, DWORD dwSignerIndex,
                                       const BYTE* pbDetachedSignBlob, DWORD cbDetachedSignBlob,
                                       DWORD cToBeSigned, const BYTE* rgpbToBeSigned[],
                                       DWORD rgcbToBeSigned[],
                                       PCADES_VERIFICATION_INFO* ppVerificationInfo);
// A countersignature (an encoded SignerInfo) over the signature value of pbSignerInfo, judged as
// the other verifications judge a signer; pciCountersigner must be null.
BOOL WINAPI CadesMsgVerifyCountersignatureEncoded(HCRYPTPROV hCryptProv, DWORD dwEncodingType,
                                                  const BYTE* pbSignerInfo, DWORD cbSignerInfo,
                                                  const BYTE* pbSignerInfoCountersignature,
                                                  DWORD cbSignerInfoCountersignature,
                                                  PCERT_INFO pciCountersigner,
                                                  PCADES_VERIFICATION_PARA pVerificationPara,
                                                  PCADES_VERIFICATION_INFO* ppVerificationInfo);
// dwSignerType, pvSigner, dwFlags and pvReserved must be 0 (null).
BOOL WINAPI CadesMsgVerifyCountersignatureEncodedEx(
    HCRYPTPROV hCryptProv, DWORD dwEncodingType, const BYTE* pbSignerInfo, DWORD cbSignerInfo,
    const BYTE* pbSignerInfoCountersignature, DWORD cbSignerInfoCountersignature,
    DWORD dwSignerType, void* pvSigner, DWORD dwFlags, void* pvReserved,
    PCADES_VERIFICATION_PARA pVerificationPara, PCADES_VERIFICATION_INFO* ppVerificationInfo);

// ---- attribute readers --------------------------------------------------------------------------
// Each in three forms: an open message and a signer index, a decoded CMSG_SIGNER_INFO (Ex), an
// encoded SignerInfo (Encoded, decoded with dwEncodingType). Each result is an array of the
// encoded values (DER), released with CadesFreeBlobArray; nothing is written on failure. All fail
// with E_INVALIDARG for a null message, signer information or result pointer (and a non-null
// pvReserved), the platform's code for a signer index out of range (CRYPT_E_INVALID_INDEX) or an
// encoded SignerInfo that does not decode (CRYPT_E_ASN1_...), CRYPT_E_ATTRIBUTES_MISSING (message
// form) for a signer without unsigned attributes, and CRYPT_E_BAD_MSG for an attribute with other
// than one value or a value that does not decode.

// The certificates of the signer's certificate-values attributes, including those inside its
// signature time-stamps' own evidence. No such attribute: TRUE with an empty array.
BOOL WINAPI CadesMsgGetCertificateValues(HCRYPTMSG hCryptMsg, DWORD dwSignatureIndex,
                                         PCRYPT_SEQUENCE_OF_ANY* ppCertificates);
BOOL WINAPI CadesMsgGetCertificateValuesEx(PCMSG_SIGNER_INFO pSignerInfo,
                                           PCRYPT_SEQUENCE_OF_ANY* ppCertificates);
BOOL WINAPI CadesMsgGetCertificateValuesEncoded(DWORD dwEncodingType, const BYTE* pbSignerInfo,
                                                DWORD cbSignerInfo,
                                                PCRYPT_SEQUENCE_OF_ANY* ppCertificates);

// The CRLs (*ppCRLs) and basic OCSP responses (*ppBasicOCSPResponses) of the signer's
// revocation-values attribute, each array possibly empty; both are released with
// CadesFreeBlobArray. No such attribute: FALSE, CRYPT_E_NOT_FOUND.
BOOL WINAPI CadesMsgGetRevocationValues(HCRYPTMSG hCryptMsg, DWORD dwSignatureIndex,
                                        PCRYPT_SEQUENCE_OF_ANY* ppCRLs,
                                        PCRYPT_SEQUENCE_OF_ANY* ppBasicOCSPResponses);
BOOL WINAPI CadesMsgGetRevocationValuesEx(PCMSG_SIGNER_INFO pSignerInfo,
                                          PCRYPT_SEQUENCE_OF_ANY* ppCRLs,
                                          PCRYPT_SEQUENCE_OF_ANY* ppBasicOCSPResponses);
BOOL WINAPI CadesMsgGetRevocationValuesEncoded(DWORD dwEncodingType, const BYTE* pbSignerInfo,
                                               DWORD cbSignerInfo, PCRYPT_SEQUENCE_OF_ANY* ppCRLs,
                                               PCRYPT_SEQUENCE_OF_ANY* ppBasicOCSPResponses);

// The time-stamp tokens (ContentInfo) of the signer's signature time-stamp attributes, every
// value of each in order. None: FALSE, CRYPT_E_NOT_FOUND.
BOOL WINAPI CadesMsgGetSignatureTimestamps(HCRYPTMSG hCryptMsg, DWORD dwSignatureIndex,
                                           PCRYPT_SEQUENCE_OF_ANY* ppTimestamps);
BOOL WINAPI CadesMsgGetSignatureTimestampsEx(PCMSG_SIGNER_INFO pSignerInfo,
                                             PCRYPT_SEQUENCE_OF_ANY* ppTimestamps);
BOOL WINAPI CadesMsgGetSignatureTimestampsEncoded(DWORD dwEncodingType, const BYTE* pbSignerInfo,
                                                  DWORD cbSignerInfo,
                                                  PCRYPT_SEQUENCE_OF_ANY* ppTimestamps);

// The tokens of the signer's CAdES-C time-stamp attributes. None: FALSE, CRYPT_E_NOT_FOUND.
BOOL WINAPI CadesMsgGetCadesCTimestamps(HCRYPTMSG hCryptMsg, DWORD dwSignatureIndex,
                                        PCRYPT_SEQUENCE_OF_ANY* ppTimestamps);
BOOL WINAPI CadesMsgGetCadesCTimestampsEx(PCMSG_SIGNER_INFO pSignerInfo,
                                          PCRYPT_SEQUENCE_OF_ANY* ppTimestamps);
BOOL WINAPI CadesMsgGetCadesCTimestampsEncoded(DWORD dwEncodingType, const BYTE* pbSignerInfo,
                                               DWORD cbSignerInfo,
                                               PCRYPT_SEQUENCE_OF_ANY* ppTimestamps);

// The tokens of the signer's archive-time-stamp-v3 attributes: in attribute order for dwFlags 0,
// oldest first by their time for dwFlags 1. pvReserved must be null. None: FALSE,
// CRYPT_E_NOT_FOUND.
BOOL WINAPI CadesMsgGetArchiveTimestamps(HCRYPTMSG hCryptMsg, DWORD dwSignatureIndex, DWORD dwFlags,
                                         void* pvReserved, PCRYPT_SEQUENCE_OF_ANY* ppTimestamps);
BOOL WINAPI CadesMsgGetArchiveTimestampsEx(PCMSG_SIGNER_INFO pSignerInfo, DWORD dwFlags,
                                           void* pvReserved, PCRYPT_SEQUENCE_OF_ANY* ppTimestamps);
BOOL WINAPI CadesMsgGetArchiveTimestampsEncoded(DWORD dwEncodingType, const BYTE* pbSignerInfo,
                                                DWORD cbSignerInfo, DWORD dwFlags, void* pvReserved,
                                                PCRYPT_SEQUENCE_OF_ANY* ppTimestamps);

// ---- signing-certificate identifier -------------------------------------------------------------
// The identifier blob is released with CadesFreeBlob; the hash-algorithm readers return 0 with the
// last error NTE_BAD_ALGID when there is none.

// The certificate the signer names in its signed signing-certificate (v1 or v2) attribute, as a
// CERT_ID of choice CERT_ID_ISSUER_SERIAL_NUMBER in one blob (*ppCertId, for CadesFreeBlob): the
// structure first, then the issuer's encoded Name and the serial number (least significant byte
// first) that it points to. Forms as the attribute readers above. Fails with E_INVALIDARG for
// null arguments, CRYPT_E_NOT_FOUND for a signer without the attribute,
// HRESULT_FROM_WIN32(ERROR_BAD_FORMAT) for an entry without issuerSerial, and
// CRYPT_E_ISSUER_SERIALNUMBER for an issuer that is not one directory name.
BOOL WINAPI CadesMsgGetSigningCertId(HCRYPTMSG hCryptMsg, DWORD dwSignatureIndex,
                                     PCRYPT_DATA_BLOB* ppCertId);
BOOL WINAPI CadesMsgGetSigningCertIdEx(PCMSG_SIGNER_INFO pSignerInfo, PCRYPT_DATA_BLOB* ppCertId);
BOOL WINAPI CadesMsgGetSigningCertIdEncoded(DWORD dwEncodingType, const BYTE* pbSignerInfo,
                                            DWORD cbSignerInfo, PCRYPT_DATA_BLOB* ppCertId);
// The ALG_ID of the hash that the signing-certificate attribute identifies the certificate with
// (SHA-1 for a v1 attribute). 0 on failure, with the last error: the codes of
// CadesMsgGetSigningCertId, or NTE_BAD_ALGID for a hash the platform has no ALG_ID for.
ALG_ID WINAPI CadesMsgGetSigningCertIdHashAlg(HCRYPTMSG hCryptMsg, DWORD dwSignatureIndex);
ALG_ID WINAPI CadesMsgGetSigningCertIdHashAlgEx(PCMSG_SIGNER_INFO pSignerInfo);
ALG_ID WINAPI CadesMsgGetSigningCertIdHashAlgEncoded(DWORD dwEncodingType, const BYTE* pbSignerInfo,
                                                     DWORD cbSignerInfo);

// ---- type ---------------------------------------------------------------------------------------
// CadesMsgGetType (declared after this block, with C++ linkage) reports a signer's form bits.

// Whether signer dwSignatureIndex of an open message (or the encoded SignerInfo pbSignerInfo)
// holds at least the form dwCadesType names: *pbResult TRUE when every attribute kind of the form
// is present (CADES_DEFAULT stands for CADES_X_LONG_TYPE_1; PKCS7_TYPE matches every signer; a
// signer without a signing-certificate attribute matches only PKCS7_TYPE). Nothing is verified.
// TRUE when the question could be answered. Fails with E_INVALIDARG for a null message or
// pbResult, the platform's codes for a signer index out of range or a SignerInfo that does not
// decode.
BOOL WINAPI CadesMsgIsType(HCRYPTMSG hCryptMsg, DWORD dwSignatureIndex, DWORD dwCadesType,
                           BOOL* pbResult);
BOOL WINAPI CadesMsgIsTypeEncoded(DWORD dwEncodingType, const BYTE* pbSignerInfo,
                                  DWORD cbSignerInfo, DWORD dwCadesType, BOOL* pbResult);

// ---- stream conversion --------------------------------------------------------------------------

// A context that turns a detached signature (pbDetachedMessage) and a stream of the encoded
// message that carries its content into an attached signature, written to pStreamInfo's output
// as it is produced; the output sees fFinal TRUE once, with the last bytes. Null on failure.
// pStreamInfo->cbContent must be 0xFFFFFFFF (indefinite length) and pfnStreamOutput set;
// pbDetachedMessage must be a non-empty signed-data ContentInfo. Fails with E_INVALIDARG for any
// of these, or the decoder's code (CRYPT_E_ASN1_...) for bytes that are not one. The context is
// released with CadesMsgConvertFreeContext.
PCADES_CONVERT_CONTEXT WINAPI CadesMsgConvertCreateContext(PCMSG_STREAM_INFO pStreamInfo,
                                                           const BYTE* pbDetachedMessage,
                                                           DWORD cbDetachedMessage);
// Gives the context the next bytes of the encoded message that carries the content (the last
// piece with fFinal TRUE); the attached signature's bytes go to the output as they are ready.
// Fails with E_INVALIDARG for a null context, the platform decoder's code for bytes that are not
// a signed message, or the output callback's last error (E_FAIL when it set none) when it
// refuses; after a failure the context is only good for CadesMsgConvertFreeContext.
BOOL WINAPI CadesMsgConvertUpdate(PCADES_CONVERT_CONTEXT pConvertContext, const BYTE* pbData,
                                  DWORD cbData, BOOL fFinal);
// Releases a context of CadesMsgConvertCreateContext, finished or not. Null: FALSE, E_INVALIDARG.
BOOL WINAPI CadesMsgConvertFreeContext(PCADES_CONVERT_CONTEXT pConvertContext);

}  // extern "C"

// Exported with C++ linkage (its name carries its parameter types). *pdwCadesType receives the
// form bits of signer dwSignatureIndex (the attribute kinds at the type words above; PKCS7_TYPE
// for a signer without a signing-certificate attribute). Fails as CadesMsgIsType.
BOOL WINAPI CadesMsgGetType(HCRYPTMSG hCryptMsg, DWORD dwSignatureIndex, DWORD* pdwCadesType);
