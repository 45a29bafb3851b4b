// XAdES signatures and XML encryption for host applications: signing XML documents (enveloped,
// enveloping or by filling templates) as XML-Signature, XAdES-BES, XAdES-T or XAdES-X Long Type 1,
// verifying and reading them, encrypting and decrypting XML for certificates, and releasing what
// the library hands out.
//
// Every structure begins with a 32-bit dwSize, the size of the structure as the caller built it: a
// member is read only when dwSize reaches to its end. The library never writes into a caller's
// structure.
//
// Every function runs on the caller's thread. On failure it returns FALSE (or 0) and the thread's
// last error holds the HRESULT. Results are owned by the caller until it gives them back to their
// release function (XadesFreeBlob, XadesFreeBlobArray, XadesFreeVerificationInfoArray).
#pragma once

#include "cades_para.h"
#include "capi/wincrypt.h"
#include "trovane_cades.h"

// ---- the type word dwSignatureType --------------------------------------------------------------
// Bits 0-3: the form.
#define XML_XADES_SIGNATURE_TYPE_ENVELOPED 0x00000000
#define XML_XADES_SIGNATURE_TYPE_ENVELOPING 0x00000001
#define XML_XADES_SIGNATURE_TYPE_TEMPLATE 0x00000002

// Bits 4-15: the XAdES type, used as dwSignatureType & 0xFFF0.
#define XADES_XMLDSIG 0x00000000  // XML-Signature without qualifying properties
#define XADES_DEFAULT 0x00000010  // signed as XADES_X_LONG_TYPE_1
#define XADES_BES 0x00000020
#define XADES_T 0x00000050
#define XADES_X_LONG_TYPE_1 0x000005D0
#define XADES_A 0x000007D0  // reported by reading and verification; never signed

// Bits 16-31: flags, compared as the whole high word.
#define XADES_DISABLE_REDUNDANCY 0x00010000  // accepted; changes nothing while signing
#define XADES_USE_OCSP_AUTHORIZED_POLICY \
    0x00020000  // alone in the high word: OCSP-authorised policy

// dwFlags of _XADES_EXTRA_PARA.
#define XADES_FLAG_NO_TSA_CERT_REQUEST 0x00000001  // signature time-stamp request without certReq
#define XADES_FLAG_CHECK_CHAIN_NOW 0x00000002      // check the signer's chain for signing first
#define XADES_FLAG_REQUEST_FLAG \
    0x00000004  // time-stamp requests carry flag 1, validations
                // their last flag
#define XADES_FLAG_LENIENT_ID_REFERENCES \
    0x00000010  // "#v" resolves to the one element with an
                // Id, id or ID attribute of value v

// ---- signing structures -------------------------------------------------------------------------

// Extra signing flags. dwSize must reach dwFlags.
struct _XADES_EXTRA_PARA {
    DWORD dwSize;
    DWORD dwFlags;
};
typedef _XADES_EXTRA_PARA XADES_EXTRA_PARA;
typedef _XADES_EXTRA_PARA* PXADES_EXTRA_PARA;

struct _XADES_SIGN_PARA {
    DWORD dwSize;
    DWORD dwSignatureType;          // form, XAdES type and flags (above)
    PCCERT_CONTEXT pSignerCert;     // required; its private key reachable through its provider
    const char* szDigestMethod;     // null: the default of the signer's key
    const char* szSignatureMethod;  // null: the default of the signer's key
    HCERTSTORE hAdditionalStore;    // further certificates for the signer's and the TSA's chains
    PCADES_SERVICE_CONNECTION_PARA pTspConnectionPara;  // time-stamp service (XAdES-T and above)
    PCADES_PROXY_PARA pProxyPara;  // proxy of OCSP, and of the time-stamp service without its own
    PXADES_EXTRA_PARA pExtraPara;
};
typedef _XADES_SIGN_PARA XADES_SIGN_PARA;
typedef _XADES_SIGN_PARA* PXADES_SIGN_PARA;

struct _XADES_SIGN_MESSAGE_PARA {
    DWORD dwSize;
    PXADES_SIGN_PARA pXadesSignPara;
};
typedef _XADES_SIGN_MESSAGE_PARA XADES_SIGN_MESSAGE_PARA;
typedef _XADES_SIGN_MESSAGE_PARA* PXADES_SIGN_MESSAGE_PARA;

static_assert(sizeof(_XADES_SIGN_MESSAGE_PARA) == 16, "_XADES_SIGN_MESSAGE_PARA layout");
static_assert(sizeof(_XADES_SIGN_PARA) == 64, "_XADES_SIGN_PARA layout");

// ---- verification structures --------------------------------------------------------------------

struct _XADES_VERIFICATION_PARA {
    DWORD dwSize;
    PCADES_PROXY_PARA pProxyPara;
    HCERTSTORE hAdditionalStore;
    BOOL fDetachedSignature;
    void* pPolicyData;  // must be null
    DWORD dwSignatureType;
    DWORD dwFlags;
};
typedef _XADES_VERIFICATION_PARA XADES_VERIFICATION_PARA;
typedef _XADES_VERIFICATION_PARA* PXADES_VERIFICATION_PARA;

struct _XADES_VERIFY_MESSAGE_PARA {
    DWORD dwSize;
    PXADES_VERIFICATION_PARA pXadesVerifyPara;
};
typedef _XADES_VERIFY_MESSAGE_PARA XADES_VERIFY_MESSAGE_PARA;
typedef _XADES_VERIFY_MESSAGE_PARA* PXADES_VERIFY_MESSAGE_PARA;

struct _XADES_VERIFICATION_INFO {
    DWORD dwSize;
    DWORD dwStatus;
    DWORD dwXadesType;
    PCCERT_CONTEXT pSignerCert;
    FILETIME* pSigningTime;
    void* pReserved;
    FILETIME* pSignatureTimeStampTime;
    FILETIME* pSigAndRefsTimeStampTime;
};
typedef _XADES_VERIFICATION_INFO XADES_VERIFICATION_INFO;
typedef _XADES_VERIFICATION_INFO* PXADES_VERIFICATION_INFO;

struct _XADES_VERIFICATION_INFO_ARRAY {
    DWORD dwSize;
    DWORD cVerificationInfo;
    PXADES_VERIFICATION_INFO rgVerificationInfo;
};
typedef _XADES_VERIFICATION_INFO_ARRAY XADES_VERIFICATION_INFO_ARRAY;
typedef _XADES_VERIFICATION_INFO_ARRAY* PXADES_VERIFICATION_INFO_ARRAY;

static_assert(sizeof(_XADES_VERIFICATION_PARA) == 48, "_XADES_VERIFICATION_PARA layout");
static_assert(sizeof(_XADES_VERIFICATION_INFO) == 56, "_XADES_VERIFICATION_INFO layout");
static_assert(sizeof(_XADES_VERIFICATION_INFO_ARRAY) == 16,
              "_XADES_VERIFICATION_INFO_ARRAY layout");

struct _CRYPT_ENCRYPT_MESSAGE_PARA;
struct _CRYPT_DECRYPT_MESSAGE_PARA;

extern "C" {

// ---- signing and release ------------------------------------------------------------------------

// Signs the document pbToBeSigned (XML text, or the Base64 text of one: then the result is Base64
// too) and returns the signed document in a new blob for XadesFreeBlob. pXPathString selects the
// templates of the template form (null or empty: every Signature without a SignatureValue, or with
// an empty one); fDetachedSignature has no effect. Null pSignPara or ppSignedBlob: FALSE.
BOOL WINAPI XadesSign(PXADES_SIGN_MESSAGE_PARA pSignPara, const char* pXPathString,
                      BOOL fDetachedSignature, const BYTE* pbToBeSigned, DWORD cbToBeSigned,
                      PCRYPT_DATA_BLOB* ppSignedBlob);

// Releases pbData (when not null), then the record. Null: FALSE, E_INVALIDARG.
BOOL WINAPI XadesFreeBlob(PCRYPT_DATA_BLOB pBlob);

// Releases each entry's bytes, the entry array, then the record. Null: FALSE, E_INVALIDARG.
BOOL WINAPI XadesFreeBlobArray(PCRYPT_SEQUENCE_OF_ANY pBlobArray);

// ---- verification, reading and XML encryption ---------------------------------------------------

BOOL WINAPI XadesVerify(PXADES_VERIFY_MESSAGE_PARA pVerifyPara, const char* pXPathString,
                        const BYTE* pbSignedBlob, DWORD cbSignedBlob,
                        PXADES_VERIFICATION_INFO_ARRAY* ppVerificationInfo);
BOOL WINAPI XadesFreeVerificationInfoArray(PXADES_VERIFICATION_INFO_ARRAY pVerificationInfo);
BOOL WINAPI XadesIsTypeEncoded(const char* pXPathString, const BYTE* pbSignedBlob,
                               DWORD cbSignedBlob, DWORD dwXadesType, BOOL* pbResult);
DWORD WINAPI XadesGetSignerCount(const char* pXPathString, const BYTE* pbSignedBlob,
                                 DWORD cbSignedBlob);
BOOL WINAPI XadesGetSigningCertId(const char* pXPathString, const BYTE* pbSignedBlob,
                                  DWORD cbSignedBlob, PCRYPT_DATA_BLOB* ppCertId);
DWORD WINAPI XadesGetSigningCertIdHashAlg(const char* pXPathString, const BYTE* pbSignedBlob,
                                          DWORD cbSignedBlob);
BOOL WINAPI XadesGetCertificateValues(const char* pXPathString, const BYTE* pbSignedBlob,
                                      DWORD cbSignedBlob, PCRYPT_SEQUENCE_OF_ANY* ppCertificates);
BOOL WINAPI CryptEncryptXml(_CRYPT_ENCRYPT_MESSAGE_PARA* pEncryptPara, DWORD cRecipientCert,
                            PCCERT_CONTEXT rgpRecipientCert[], const BYTE* pbToBeEncrypted,
                            DWORD cbToBeEncrypted, PCRYPT_DATA_BLOB* ppEncryptedBlob);
BOOL WINAPI CryptDecryptXml(_CRYPT_DECRYPT_MESSAGE_PARA* pDecryptPara, const BYTE* pbEncryptedBlob,
                            DWORD cbEncryptedBlob, PCRYPT_DATA_BLOB* ppDecryptedBlob);

}  // extern "C"
