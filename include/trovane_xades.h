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
// "#v" resolves to the one element with an Id, id or ID attribute of value v. Signing a template
// whose reference names an element outside the signature that way needs it (_XADES_EXTRA_PARA;
// without it "#v" reaches only the signature's own elements and xml:id); verification needs it
// for id and ID only (_XADES_VERIFICATION_PARA; Id resolves anywhere without it).
#define XADES_FLAG_LENIENT_ID_REFERENCES 0x00000010

// ---- XML method and algorithm identifiers -------------------------------------------------------
// szDigestMethod and szSignatureMethod of _XADES_SIGN_PARA. RSA keys name both: the RSA PKCS #1
// v1.5 signature methods and SHA-2 digest methods of RFC 6931 (XML Security URIs).
#define XADES_DIGEST_METHOD_SHA256 "http://www.w3.org/2001/04/xmlenc#sha256"
#define XADES_DIGEST_METHOD_SHA384 "http://www.w3.org/2001/04/xmldsig-more#sha384"
#define XADES_DIGEST_METHOD_SHA512 "http://www.w3.org/2001/04/xmlenc#sha512"
#define XADES_SIGNATURE_METHOD_RSA_SHA256 "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"
#define XADES_SIGNATURE_METHOD_RSA_SHA384 "http://www.w3.org/2001/04/xmldsig-more#rsa-sha384"
#define XADES_SIGNATURE_METHOD_RSA_SHA512 "http://www.w3.org/2001/04/xmldsig-more#rsa-sha512"
// GOST keys may leave both null (their defaults) or name them: GOST R 34.11-94 and GOST
// R 34.10-2001 by their RFC 4051 URIs, and by the URNs of this library's XML backend, which also
// name GOST R 34.11-2012 and GOST R 34.10-2012 (256 and 512 bits).
#define XADES_DIGEST_METHOD_GOSTR3411_94 "http://www.w3.org/2001/04/xmldsig-more#gostr3411"
#define XADES_SIGNATURE_METHOD_GOSTR34102001_GOSTR3411_94 \
    "http://www.w3.org/2001/04/xmldsig-more#gostr34102001-gostr3411"
#define XADES_DIGEST_METHOD_GOSTR3411_94_URN "urn:ietf:params:xml:ns:trvxmlsec:algorithms:gostr3411"
#define XADES_DIGEST_METHOD_GOSTR3411_2012_256 \
    "urn:ietf:params:xml:ns:trvxmlsec:algorithms:gostr34112012-256"
#define XADES_DIGEST_METHOD_GOSTR3411_2012_512 \
    "urn:ietf:params:xml:ns:trvxmlsec:algorithms:gostr34112012-512"
#define XADES_SIGNATURE_METHOD_GOSTR34102001_GOSTR3411_94_URN \
    "urn:ietf:params:xml:ns:trvxmlsec:algorithms:gostr34102001-gostr3411"
#define XADES_SIGNATURE_METHOD_GOSTR34102012_256 \
    "urn:ietf:params:xml:ns:trvxmlsec:algorithms:gostr34102012-gostr34112012-256"
#define XADES_SIGNATURE_METHOD_GOSTR34102012_512 \
    "urn:ietf:params:xml:ns:trvxmlsec:algorithms:gostr34102012-gostr34112012-512"

// ContentEncryptionAlgorithm.pszObjId of CryptEncryptXml: GOST 28147-89, the one algorithm it
// accepts.
#define XML_ENCRYPTION_OID_GOST28147_89 "1.2.643.2.2.21"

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
    DWORD dwSignatureType;       // form, XAdES type and flags (above)
    PCCERT_CONTEXT pSignerCert;  // required; its private key reachable through its provider
    // The reference digest and signature method URIs. Null: the default of a GOST R 34.10-2001
    // or -2012 key (its GOST R 34.11 digest and signature methods); an RSA key has no default,
    // so both must be named (for example XADES_SIGNATURE_METHOD_RSA_SHA256 and
    // XADES_DIGEST_METHOD_SHA256, above), or signing fails with CRYPT_E_NOT_FOUND.
    const char* szDigestMethod;
    const char* szSignatureMethod;
    HCERTSTORE hAdditionalStore;  // further certificates for the signer's and the TSA's chains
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

// The parameters of XadesVerify; optional as a whole. Each signature is verified as the form it
// carries (its qualifying properties); the form bits of dwSignatureType only check the request,
// and its high word XADES_USE_OCSP_AUTHORIZED_POLICY judges OCSP responses under the authorised
// policy. dwFlags takes XADES_FLAG_LENIENT_ID_REFERENCES.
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

// The result of one selected signature.
// dwStatus is 0 when the signature and everything its form requires were verified. Otherwise, for
// a XAdES form, it is the stage that failed, numbered as the CAdES stages (trovane_cades.h, at
// _CADES_VERIFICATION_INFO): 2 the signature could not be verified at all (no signer certificate
// in KeyInfo, 0x800705BA; the XML context could not be made), 5 taking the signer's certificate
// and its signing-certificate reference, 8 the signature value or a reference, 12 the signed
// properties (a signing time outside the signer's validity: CERT_E_EXPIRED), the
// signing-certificate reference and the properties the form requires, and 1-4, 6, 7 and 9 as
// for CAdES. For a plain XML-Signature whose value verified, dwStatus holds the chain's error
// bits (CERT_TRUST_IS_UNTRUSTED_ROOT, CERT_TRUST_IS_REVOKED, ...) or the chain policy's error
// instead, 0 when the chain is trusted and not revoked.
// dwXadesType is the form the signature carries (XADES_XMLDSIG, XADES_BES, XADES_T,
// XADES_X_LONG_TYPE_1, XADES_A), 0xF0000000 before it was determined; the times are those found
// (null when there is none).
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

// Verifies every Signature element that pXPathString selects in the document (null or empty:
// every XML-Signature Signature element) and hands out one entry per element, in document order,
// in *ppVerificationInfo (for XadesFreeVerificationInfoArray; given whenever the document could
// be read, also on failure). TRUE: every selected signature was verified (each dwStatus 0).
// FALSE: at least one was not, or none was selected (CRYPT_E_NOT_FOUND, an empty array); the
// last error is the reason of the first that failed, and each entry's dwStatus says where it
// stopped. A plain XML-Signature counts as verified only when its signer's chain is trusted and
// not revoked: an untrusted chain gives FALSE with CERT_E_CHAINING (0x800B010A), or
// CERT_E_UNTRUSTEDROOT when the chain ends in a root that is not trusted, and a revoked signer
// CRYPT_E_REVOKED, with the chain's error bits in dwStatus.
BOOL WINAPI XadesVerify(PXADES_VERIFY_MESSAGE_PARA pVerifyPara, const char* pXPathString,
                        const BYTE* pbSignedBlob, DWORD cbSignedBlob,
                        PXADES_VERIFICATION_INFO_ARRAY* ppVerificationInfo);
// Releases every entry's members, the entries, then the array; null is accepted.
BOOL WINAPI XadesFreeVerificationInfoArray(PXADES_VERIFICATION_INFO_ARRAY pVerificationInfo);
// The reading functions below look at the one signature that pXPathString selects in the
// document pbSignedBlob (null or empty: every XML-Signature Signature element; the expression
// must select exactly one) without verifying anything. They fail with E_INVALIDARG for a null
// pbSignedBlob or result pointer or a selection of several signatures, CRYPT_E_NOT_FOUND when
// none is selected, HRESULT_FROM_WIN32(ERROR_XML_PARSE_ERROR) for a document that does not parse
// and HRESULT_FROM_WIN32(ERROR_INVALID_STATE) after UnLoadXMLLibs.

// Whether the selected signature holds at least the XAdES type dwXadesType names (XADES_XMLDSIG
// matches every signature; XADES_DEFAULT stands for XADES_X_LONG_TYPE_1): *pbResult. A form or a
// flag in dwXadesType is refused with E_INVALIDARG.
BOOL WINAPI XadesIsTypeEncoded(const char* pXPathString, const BYTE* pbSignedBlob,
                               DWORD cbSignedBlob, DWORD dwXadesType, BOOL* pbResult);
// The number of signatures pXPathString selects (any number). 0 on failure, with the last error;
// 0 is also the count of a document in which none is selected.
DWORD WINAPI XadesGetSignerCount(const char* pXPathString, const BYTE* pbSignedBlob,
                                 DWORD cbSignedBlob);
// The certificate the signing-certificate property of the selected signature names, as a CERT_ID
// of choice CERT_ID_ISSUER_SERIAL_NUMBER in one blob (*ppCertId, for XadesFreeBlob): the
// structure, then the issuer's encoded Name and the serial number (least significant byte first)
// it points to. HRESULT_FROM_WIN32(ERROR_XMLDSIG_ERROR) when the property or an element of it is
// missing, CRYPT_E_ISSUER_SERIALNUMBER when it names no issuer and serial number.
BOOL WINAPI XadesGetSigningCertId(const char* pXPathString, const BYTE* pbSignedBlob,
                                  DWORD cbSignedBlob, PCRYPT_DATA_BLOB* ppCertId);
// The ALG_ID of the digest the signing-certificate property uses or, for a signature without one,
// of the digest that goes with the key of the certificate in KeyInfo. 0 on failure with the last
// error: the reading codes above, NTE_BAD_ALGID for a digest the platform has no ALG_ID for,
// CRYPT_E_NOT_FOUND or HRESULT_FROM_WIN32(ERROR_XMLDSIG_ERROR) when there is neither.
DWORD WINAPI XadesGetSigningCertIdHashAlg(const char* pXPathString, const BYTE* pbSignedBlob,
                                          DWORD cbSignedBlob);
// The certificates the selected signature carries (DER, *ppCertificates, for XadesFreeBlobArray):
// the signer's from KeyInfo, those of its signature time-stamps' evidence and those of its
// CertificateValues property, in that order. None: TRUE with an empty array.
BOOL WINAPI XadesGetCertificateValues(const char* pXPathString, const BYTE* pbSignedBlob,
                                      DWORD cbSignedBlob, PCRYPT_SEQUENCE_OF_ANY* ppCertificates);
// Encrypts the whole XML document pbToBeEncrypted under a fresh session key of
// pEncryptPara->ContentEncryptionAlgorithm (XML_ENCRYPTION_OID_GOST28147_89 is the one accepted;
// another gives CRYPT_E_UNKNOWN_ALGO) for each of the cRecipientCert certificates (GOST
// R 34.10-2001 or -2012 keys; the session key travels to each by its GOST key transport) and
// returns the EncryptedData document in *ppEncryptedBlob, released with XadesFreeBlob. Fails with
// E_INVALIDARG for a null argument or no recipient, CRYPT_E_RECIPIENT_NOT_FOUND for a null
// recipient, CRYPT_E_UNKNOWN_ALGO for a recipient key without GOST key transport (RSA),
// HRESULT_FROM_WIN32(ERROR_XML_PARSE_ERROR) for a document that does not parse.
BOOL WINAPI CryptEncryptXml(_CRYPT_ENCRYPT_MESSAGE_PARA* pEncryptPara, DWORD cRecipientCert,
                            PCCERT_CONTEXT rgpRecipientCert[], const BYTE* pbToBeEncrypted,
                            DWORD cbToBeEncrypted, PCRYPT_DATA_BLOB* ppEncryptedBlob);
// Decrypts a document of CryptEncryptXml with the private key of a recipient whose certificate is
// in the user's "My" store (pDecryptPara's stores are not searched), found by the key name the
// document gives, and returns the plain document in
// *ppDecryptedBlob, released with XadesFreeBlob. Fails with E_INVALIDARG for a null argument or an
// empty blob, HRESULT_FROM_WIN32(ERROR_XMLDSIG_ERROR) when the document is no EncryptedData or
// no store holds a recipient's certificate with its private key,
// HRESULT_FROM_WIN32(ERROR_XML_PARSE_ERROR) for a document that does not parse.
BOOL WINAPI CryptDecryptXml(_CRYPT_DECRYPT_MESSAGE_PARA* pDecryptPara, const BYTE* pbEncryptedBlob,
                            DWORD cbEncryptedBlob, PCRYPT_DATA_BLOB* ppDecryptedBlob);

}  // extern "C"
