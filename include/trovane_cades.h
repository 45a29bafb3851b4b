// CAdES signatures for host applications: signing content or a hash as CAdES-BES, countersigning,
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

// dwFlags of _CADES_SIGN_OPTIONS_PARA.
#define CADES_OPTION_NO_TSA_CERT_REQUEST 0x00000001  // time-stamp requests without certReq
#define CADES_OPTION_CHECK_CHAIN_NOW 0x00000002       // test the signer's chain before signing
#define CADES_OPTION_REQUEST_FLAG 0x00000004          // requests while enhancing carry flag 1
#define CADES_OPTION_CRL_BYPASS_CACHE 0x00000008      // CRLs fetched without asking the URL cache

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
    DWORD dwCadesType;              // form asked for, and flags
    PCCERT_CONTEXT pSignerCert;     // the signer's certificate (the signing functions set it)
    LPCSTR szHashAlgorithm;         // hash OID of the signing-certificate identifier and stamps
    HCERTSTORE hAdditionalStore;    // further certificates for chains while enhancing
    PCADES_SERVICE_CONNECTION_PARA pTspConnectionPara;
    PCADES_PROXY_PARA pProxyPara;
    PCADES_SIGN_OPTIONS_PARA pOptionsPara;
    DWORD cOcspAddresses;
    LPCWSTR* rgwszOcspAddresses;
};
typedef _CADES_SIGN_PARA CADES_SIGN_PARA;
typedef _CADES_SIGN_PARA* PCADES_SIGN_PARA;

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
struct _CADES_VERIFICATION_INFO {
    DWORD dwSize;
    DWORD dwStatus;  // 0: verified; otherwise the stage at which verification stopped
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

static_assert(sizeof(_CADES_SIGN_PARA) == 72, "_CADES_SIGN_PARA layout");
static_assert(sizeof(_CADES_VERIFICATION_INFO) == 64, "_CADES_VERIFICATION_INFO layout");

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

}  // extern "C"
