// The CryptoAPI crypto backend of the XML Security Library: its functions table, start-up, shared
// utilities, asymmetric key data, digest and signature transforms. Functions return 0 or -1 (or a
// pointer, null on failure) and report every failure once through xmlSecError.
//
// The library starts the backend itself (trovane_xml.h). A host that drives the XML Security
// Library directly uses the started backend's key data and transforms by their getters below, or
// registers the table it gets from xmlSecCryptoGetFunctions_mscrypto() with
// xmlSecMSCryptoFunctionsRegisterKeyDataAndTransforms(); the stock loader of the XML Security
// Library's crypto backends is not used.
#pragma once

#include <libxml/tree.h>
#include <xmlsec/keyinfo.h>
#include <xmlsec/keys.h>
#include <xmlsec/keysdata.h>
#include <xmlsec/keysmngr.h>
#include <xmlsec/transforms.h>
#include <xmlsec/xmlsec.h>

#include "capi/wincrypt.h"

extern "C" {

// The backend's table: 84 pointer-sized slots in its own order (not the library's structure).
enum { XMLSEC_MSCRYPTO_FUNCTIONS_SLOTS = 84 };
// Each slot holds a function or class getter, stored as a generic function pointer.
typedef void (*xmlSecMSCryptoFunctionSlot)(void);
typedef xmlSecMSCryptoFunctionSlot* xmlSecMSCryptoFunctionsPtr;

// The backend's table, filled on the first call and kept for the process (nothing to free).
xmlSecMSCryptoFunctionsPtr xmlSecCryptoGetFunctions_mscrypto(void);
// Registers the backend's key data and transforms with the XML Security Library; 0 or -1.
int xmlSecMSCryptoInit(void);
// The counterpart of xmlSecMSCryptoInit: nothing to release, always 0.
int xmlSecMSCryptoShutdown(void);
// Adds the backend's X.509 store to mngr unless it holds one (the manager owns it); 0 or -1.
int xmlSecMSCryptoKeysMngrInit(xmlSecKeysMngrPtr mngr);
// Passes an error report on to the XML Security Library's default callback.
void xmlSecMSCryptoErrorsDefaultCallback(const char* file, int line, const char* func,
                                         const char* errorObject, const char* errorSubject,
                                         int reason, const char* msg);
// The registration walk over the backend's table. The library exports a function of the stock
// walk's name, so this one has its own.
int xmlSecMSCryptoFunctionsRegisterKeyDataAndTransforms(xmlSecMSCryptoFunctionsPtr functions);

// Utilities.
typedef struct _xmlSecMSCryptoProviderInfo {
    LPCSTR providerName;  // "" asks for the default provider of the type
    DWORD providerType;
} xmlSecMSCryptoProviderInfo;

// The first provider of the list (ended by an entry with a null name or type 0) that
// CryptAcquireContextA opens for pszContainer with dwFlags, creating the container when it is
// missing (or, with bUseXmlSecContainer, the backend's own container when it already exists
// elsewhere). 0 when none does; the caller releases the handle with CryptReleaseContext.
HCRYPTPROV xmlSecMSCryptoFindProvider(const xmlSecMSCryptoProviderInfo* providers,
                                      LPCSTR pszContainer, DWORD dwFlags, BOOL bUseXmlSecContainer);
// Sets buffer to size random bytes of the platform's generator; 0 or -1.
int xmlSecMSCryptoGenerateRandom(xmlSecBufferPtr buffer, xmlSecSize size);
// The platform's English text of dwError in UTF-8 into out (outSize bytes with the terminating
// zero); an empty string when there is none or it does not fit.
void xmlSecMSCryptoGetErrorMessage(DWORD dwError, xmlChar* out, xmlSecSize outSize);
// The text conversions: xmlSecMSCryptoConvertUtf8ToUnicode, xmlSecMSCryptoConvertUnicodeToUtf8,
// xmlSecMSCryptoConvertLocaleToUnicode, xmlSecMSCryptoConvertLocaleToUtf8,
// xmlSecMSCryptoConvertUtf8ToLocale, xmlSecMSCryptoConvertTstrToUtf8 and
// xmlSecMSCryptoConvertUtf8ToTstr (Tstr: the locale's code page). Each returns a
// new zero-terminated string released with xmlFree, or null for a null argument, text the
// conversion refuses or no memory.
LPWSTR xmlSecMSCryptoConvertUtf8ToUnicode(const xmlChar* str);
xmlChar* xmlSecMSCryptoConvertUnicodeToUtf8(LPCWSTR str);
LPWSTR xmlSecMSCryptoConvertLocaleToUnicode(const char* str);
xmlChar* xmlSecMSCryptoConvertLocaleToUtf8(const char* str);
char* xmlSecMSCryptoConvertUtf8ToLocale(const xmlChar* str);
xmlChar* xmlSecMSCryptoConvertTstrToUtf8(LPCSTR str);
LPSTR xmlSecMSCryptoConvertUtf8ToTstr(const xmlChar* str);
// Writes the size bytes of src to dst in reverse order (the platform's little-endian key and
// signature blobs against the big-endian XML values); 0, or -1 for null pointers or size 0.
int ConvertEndian(const xmlSecByte* src, xmlSecByte* dst, xmlSecSize size);
// Reverses the size bytes of buf in place; 0, or -1 for a null buf or size 0.
int ConvertEndianInPlace(xmlSecByte* buf, xmlSecSize size);

// Names and hrefs of the GOST algorithms under the system's own identifiers.
extern const xmlChar xmlSecNameGostR3411_94TRVXMLSec[];
extern const xmlChar xmlSecHrefGostR3411_94TRVXMLSec[];
extern const xmlChar xmlSecNameGostR3411_2012_256TRVXMLSec[];
extern const xmlChar xmlSecHrefGostR3411_2012_256TRVXMLSec[];
extern const xmlChar xmlSecNameGostR3411_2012_512TRVXMLSec[];
extern const xmlChar xmlSecHrefGostR3411_2012_512TRVXMLSec[];
extern const xmlChar xmlSecNameGost2001GostR3411_94TRVXMLSec[];
extern const xmlChar xmlSecHrefGost2001GostR3411_94TRVXMLSec[];
extern const xmlChar xmlSecNameGost2012GostR3411_256TRVXMLSec[];
extern const xmlChar xmlSecHrefGost2012GostR3411_256TRVXMLSec[];
extern const xmlChar xmlSecNameGost2012GostR3411_512TRVXMLSec[];
extern const xmlChar xmlSecHrefGost2012GostR3411_512TRVXMLSec[];

// Asymmetric key data. Every xmlSecMSCrypto*GetKlass getter of this header returns the static
// klass record of its key data, transform or store (never null, nothing to free).
xmlSecKeyDataId xmlSecMSCryptoKeyDataRsaGetKlass(void);
xmlSecKeyDataId xmlSecMSCryptoKeyDataDsaGetKlass(void);
xmlSecKeyDataId xmlSecMSCryptoKeyDataGost2001GetKlass(void);
// New key data of the certificate's key type (RSA, DSA, GOST R 34.10-2001 or -2012) holding
// pCert, which it adopts (on success only; the caller keeps it on failure). Null with an
// xmlSecError for an unsupported key type. Released with xmlSecKeyDataDestroy.
xmlSecKeyDataPtr xmlSecMSCryptoCertAdopt(PCCERT_CONTEXT pCert, xmlSecKeyDataType type);
// A new reference to pCert (CertDuplicateCertificateContext), for CertFreeCertificateContext.
PCCERT_CONTEXT xmlSecMSCryptoCertDup(PCCERT_CONTEXT pCert);
// The accessors of asymmetric key data: xmlSecMSCryptoKeyDataGetKey (its key handle),
// xmlSecMSCryptoKeyDataGetCert, xmlSecMSCryptoKeyDataGetMSCryptoProvider,
// xmlSecMSCryptoKeyDataGetMSCryptoKeySpec and xmlSecMSCryptoKeyDataGetMSCryptoProviderInfo return
// what the data holds, owned by it (0 or null when it holds none);
// xmlSecMSCryptoKeyDataGetDecryptKey returns a new handle of the provider's AT_KEYEXCHANGE key for
// CryptDestroyKey (0 on failure).
HCRYPTKEY xmlSecMSCryptoKeyDataGetKey(xmlSecKeyDataPtr data);
HCRYPTKEY xmlSecMSCryptoKeyDataGetDecryptKey(xmlSecKeyDataPtr data);
PCCERT_CONTEXT xmlSecMSCryptoKeyDataGetCert(xmlSecKeyDataPtr data);
HCRYPTPROV xmlSecMSCryptoKeyDataGetMSCryptoProvider(xmlSecKeyDataPtr data);
DWORD xmlSecMSCryptoKeyDataGetMSCryptoKeySpec(xmlSecKeyDataPtr data);
PCRYPT_KEY_PROV_INFO xmlSecMSCryptoKeyDataGetMSCryptoProviderInfo(xmlSecKeyDataPtr data);

// Digests (xmlSecMSCryptoTransform*GetKlass: the klass records, as above).
xmlSecTransformId xmlSecMSCryptoTransformMd5GetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformSha1GetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformSha256GetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformSha384GetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformSha512GetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformGostR3411_94GetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformGostR3411_94TRVXMLSecGetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformGostR3411_2012_256TRVXMLSecGetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformGostR3411_2012_512TRVXMLSecGetKlass(void);

// Signatures (xmlSecMSCryptoTransform*GetKlass: the klass records).
xmlSecTransformId xmlSecMSCryptoTransformRsaMd5GetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformRsaSha1GetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformRsaSha256GetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformRsaSha384GetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformRsaSha512GetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformDsaSha1GetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformGost2001GostR3411_94GetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformGost2001GostR3411_94TRVXMLSecGetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformGost2012GostR3411_256TRVXMLSecGetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformGost2012GostR3411_512TRVXMLSecGetKlass(void);

// Symmetric key data and plain session keys (xmlSecMSCryptoKeyData*GetKlass: the klass records).
xmlSecKeyDataId xmlSecMSCryptoKeyDataAesGetKlass(void);
xmlSecKeyDataId xmlSecMSCryptoKeyDataDesGetKlass(void);
xmlSecKeyDataId xmlSecMSCryptoKeyDataHmacGetKlass(void);
// xmlSecMSCryptoKeyDataAesSet and xmlSecMSCryptoKeyDataHmacSet copy bufSize bytes of key value
// into AES or HMAC key data; 0, or -1 for data of another klass or no memory.
int xmlSecMSCryptoKeyDataAesSet(xmlSecKeyDataPtr data, const xmlSecByte* buf, xmlSecSize bufSize);
int xmlSecMSCryptoKeyDataHmacSet(xmlSecKeyDataPtr data, const xmlSecByte* buf, xmlSecSize bufSize);
// Makes in hProv an AT_KEYEXCHANGE RSA key whose private exponent is one, through which plain
// session keys are imported; *hPrivateKey (0 on failure) is released with CryptDestroyKey.
BOOL xmlSecMSCryptoCreatePrivateExponentOneKey(HCRYPTPROV hProv, HCRYPTKEY* hPrivateKey);
// Imports dwKeyMaterial plain bytes as a session key of dwAlgId through hPrivateKey (of
// xmlSecMSCryptoCreatePrivateExponentOneKey); with bCheckKeyLength the length must be one the
// provider allows for the algorithm. *hSessionKey is released with CryptDestroyKey; FALSE with an
// xmlSecError on failure.
BOOL xmlSecMSCryptoImportPlainSessionBlob(HCRYPTPROV hProv, HCRYPTKEY hPrivateKey, ALG_ID dwAlgId,
                                          LPBYTE pbKeyMaterial, DWORD dwKeyMaterial,
                                          BOOL bCheckKeyLength, HCRYPTKEY* hSessionKey);
// The allocator of enveloped-message buffers (xmlMalloc), and its release (xmlFree).
void* EnvelopedMessageAlloc(size_t size);
// Releases a buffer of EnvelopedMessageAlloc; null is accepted.
void EnvelopedMessageFree(void* p);

// Block ciphers (xmlSecMSCryptoTransform*GetKlass: the klass records).
xmlSecTransformId xmlSecMSCryptoTransformAes128CbcGetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformAes192CbcGetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformAes256CbcGetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformDes3CbcGetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformGost28147TRVXMLSecGetKlass(void);

// GOST 28147 session keys and GOST key transport.
extern const xmlChar xmlSecNameGost28147TRVXMLSec[];
extern const xmlChar xmlSecHrefGost28147TRVXMLSec[];
extern const xmlChar xmlSecNameGostTransport2001TRVXMLSec[];
extern const xmlChar xmlSecHrefGostTransport2001TRVXMLSec[];
extern const xmlChar xmlSecNameGostTransport2012_256TRVXMLSec[];
extern const xmlChar xmlSecHrefGostTransport2012_256TRVXMLSec[];
extern const xmlChar xmlSecNameGostTransport2012_512TRVXMLSec[];
extern const xmlChar xmlSecHrefGostTransport2012_512TRVXMLSec[];
// The klass record of GOST 28147-89 session key data.
xmlSecKeyDataId xmlSecMSCryptoKeyDataGost28147GetKlass(void);
// New handles (CryptDuplicateKey; released with CryptDestroyKey) of key's GOST 28147-89 session
// key for encryption (encrypt TRUE) or of the imported one for decryption, with the provider
// handle it lives in (owned by the key data); 0 or -1.
int xmlSecMSCryptoKeyDataGost28147GetKeyHandle(xmlSecKeyPtr key, BOOL encrypt, HCRYPTKEY* phKey,
                                               HCRYPTPROV* phProv);
// CryptSetKeyParam and CryptGetKeyParam on the content-encryption key of GOST 28147-89 key data
// (xmlSecMSCryptoKeyDataGost28147GetContentEncryptKeyParam: pbData, pdwDataLen as the platform
// call takes them); 0, or -1 when the platform refuses.
int xmlSecMSCryptoKeyDataGost28147SetContentEncryptKeyParam(xmlSecKeyDataPtr data, DWORD dwParam,
                                                            const BYTE* pbData, DWORD dwFlag);
int xmlSecMSCryptoKeyDataGost28147GetContentEncryptKeyParam(xmlSecKeyDataPtr data, DWORD dwParam,
                                                            BYTE* pbData, DWORD* pdwDataLen,
                                                            DWORD dwFlag);
// The GOST key transport transforms (xmlSecMSCryptoTransform*GetKlass: the klass records).
xmlSecTransformId xmlSecMSCryptoTransformGostTransport2001GetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformGostTransport2012_256GetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformGostTransport2012_512GetKlass(void);

// Key wrap (xmlSecMSCryptoTransform*GetKlass: the klass records).
xmlSecTransformId xmlSecMSCryptoTransformKWAes128GetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformKWAes192GetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformKWAes256GetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformKWDes3GetKlass(void);

// HMAC (xmlSecMSCryptoTransform*GetKlass: the klass records). xmlSecMSCryptoHmacGetMinOutputLength
// and xmlSecMSCryptoHmacSetMinOutputLength read and set, for the process, the least number of
// bits an HMACOutputLength may ask for (shorter truncations are refused).
int xmlSecMSCryptoHmacGetMinOutputLength(void);
void xmlSecMSCryptoHmacSetMinOutputLength(int min_length);
xmlSecTransformId xmlSecMSCryptoTransformHmacMd5GetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformHmacRipemd160GetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformHmacSha1GetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformHmacSha224GetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformHmacSha256GetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformHmacSha384GetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformHmacSha512GetKlass(void);

// RSA key transport (xmlSecMSCryptoTransform*GetKlass: the klass records).
xmlSecTransformId xmlSecMSCryptoTransformRsaPkcs1GetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformRsaOaepGetKlass(void);

// X.509 key data (xmlSecMSCryptoKeyData*GetKlass: the klass records).
// xmlSecMSCryptoKeyDataX509AdoptKeyCert (the certificate of the key itself),
// xmlSecMSCryptoKeyDataX509AdoptCert and xmlSecMSCryptoKeyDataX509AdoptCrl take over the
// certificate or CRL on success (0) and leave it with the caller on failure (-1);
// xmlSecMSCryptoKeyDataX509GetKeyCert, xmlSecMSCryptoKeyDataX509GetCert and
// xmlSecMSCryptoKeyDataX509GetCrl return what the data holds, owned by it (null when pos is out of
// range or there is none); xmlSecMSCryptoKeyDataX509GetCertsSize and
// xmlSecMSCryptoKeyDataX509GetCrlsSize count them.
xmlSecKeyDataId xmlSecMSCryptoKeyDataX509GetKlass(void);
xmlSecKeyDataId xmlSecMSCryptoKeyDataRawX509CertGetKlass(void);
PCCERT_CONTEXT xmlSecMSCryptoKeyDataX509GetKeyCert(xmlSecKeyDataPtr data);
int xmlSecMSCryptoKeyDataX509AdoptKeyCert(xmlSecKeyDataPtr data, PCCERT_CONTEXT cert);
int xmlSecMSCryptoKeyDataX509AdoptCert(xmlSecKeyDataPtr data, PCCERT_CONTEXT cert);
PCCERT_CONTEXT xmlSecMSCryptoKeyDataX509GetCert(xmlSecKeyDataPtr data, xmlSecSize pos);
xmlSecSize xmlSecMSCryptoKeyDataX509GetCertsSize(xmlSecKeyDataPtr data);
int xmlSecMSCryptoKeyDataX509AdoptCrl(xmlSecKeyDataPtr data, PCCRL_CONTEXT crl);
PCCRL_CONTEXT xmlSecMSCryptoKeyDataX509GetCrl(xmlSecKeyDataPtr data, xmlSecSize pos);
xmlSecSize xmlSecMSCryptoKeyDataX509GetCrlsSize(xmlSecKeyDataPtr data);

// X.509 store (xmlSecMSCryptoX509StoreGetKlass: its klass record).
// xmlSecMSCryptoX509StoreFindCert: the certificate of the store's untrusted and trusted
// certificates named as xmlSecMSCryptoX509FindCert names one (a new reference, or null).
// xmlSecMSCryptoX509StoreVerify: the first certificate of certs that issues none of the others
// and chains to a trusted root of the store (or of the system, unless disabled) as keyInfoCtx
// asks; a reference for CertFreeCertificateContext, or null.
// xmlSecMSCryptoX509StoreAdoptCert, xmlSecMSCryptoX509StoreAdoptKeyStore,
// xmlSecMSCryptoX509StoreAdoptTrustedStore and xmlSecMSCryptoX509StoreAdoptUntrustedStore take
// over the certificate or store on success (0; -1 and it stays with the caller on failure).
// xmlSecMSCryptoX509StoreEnableSystemTrustedCerts: val 0 stops the system's trusted roots from
// being used, any other value allows them again.
xmlSecKeyDataStoreId xmlSecMSCryptoX509StoreGetKlass(void);
PCCERT_CONTEXT xmlSecMSCryptoX509StoreFindCert(xmlSecKeyDataStorePtr store, xmlChar* subjectName,
                                               xmlChar* issuerName, xmlChar* issuerSerial,
                                               xmlChar* ski, xmlSecKeyInfoCtx* keyInfoCtx);
PCCERT_CONTEXT xmlSecMSCryptoX509StoreVerify(xmlSecKeyDataStorePtr store, HCERTSTORE certs,
                                             xmlSecKeyInfoCtx* keyInfoCtx);
int xmlSecMSCryptoX509StoreAdoptCert(xmlSecKeyDataStorePtr store, PCCERT_CONTEXT cert,
                                     xmlSecKeyDataType type);
int xmlSecMSCryptoX509StoreAdoptKeyStore(xmlSecKeyDataStorePtr store, HCERTSTORE keyStore);
int xmlSecMSCryptoX509StoreAdoptTrustedStore(xmlSecKeyDataStorePtr store, HCERTSTORE trustedStore);
int xmlSecMSCryptoX509StoreAdoptUntrustedStore(xmlSecKeyDataStorePtr store,
                                               HCERTSTORE untrustedStore);
void xmlSecMSCryptoX509StoreEnableSystemTrustedCerts(xmlSecKeyDataStorePtr store, int val);
// The certificate of the store with the subject name, issuer name and decimal serial, or SKI
// (Base64) given (null: not used); names compared as text in either RDN order. A new reference.
PCCERT_CONTEXT xmlSecMSCryptoX509FindCert(HCERTSTORE store, const xmlChar* subjectName,
                                          const xmlChar* issuerName, const xmlChar* issuerSerial,
                                          const xmlChar* ski);
// The certificate of the store whose subject name reads wcSubject (either RDN order); a new
// reference for CertFreeCertificateContext, or null.
PCCERT_CONTEXT xmlSecMSCryptoX509FindCertBySubject(HCERTSTORE store, LPCSTR wcSubject,
                                                   DWORD dwCertEncodingType);
// CertGetNameStringA of the certificate as a new string for xmlFree; null on failure.
xmlChar* xmlSecMSCryptoX509GetNameString(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags,
                                         void* pvTypePara);

// Application layer, as the XML Security Library's app interface of every backend: Load functions
// return a new key for xmlSecKeyDestroy (null on failure), the others 0 or -1; keys and stores
// given to an Adopt function belong to the manager on success. xmlSecMSCryptoAppInit keeps
// config (when not empty) as the name of the system certificate store to use, which
// xmlSecMSCryptoAppGetCertStoreName returns (owned by the backend; null when none) until
// xmlSecMSCryptoAppShutdown forgets it. xmlSecMSCryptoAppKeyLoad, xmlSecMSCryptoAppKeyLoadMemory,
// xmlSecMSCryptoAppPkcs12Load and xmlSecMSCryptoAppPkcs12LoadMemory read a key (PKCS #12 with
// pwd, or a certificate); xmlSecMSCryptoAppKeyCertLoad and xmlSecMSCryptoAppKeyCertLoadMemory add
// a certificate to a key; xmlSecMSCryptoAppKeysMngrCertLoad and
// xmlSecMSCryptoAppKeysMngrCertLoadMemory add one to the manager's X.509 store;
// xmlSecMSCryptoAppDefaultKeysMngrInit gives a manager this backend's keys store and X.509 store;
// xmlSecMSCryptoAppDefaultKeysMngrAdoptKey, xmlSecMSCryptoAppDefaultKeysMngrAdoptKeyStore,
// xmlSecMSCryptoAppDefaultKeysMngrAdoptTrustedStore and
// xmlSecMSCryptoAppDefaultKeysMngrAdoptUntrustedStore hand it a key or a store;
// xmlSecMSCryptoAppDefaultKeysMngrLoad and xmlSecMSCryptoAppDefaultKeysMngrSave read and write the
// keys store's keys as an XML keys file; xmlSecMSCryptoAppDefaultKeysMngrPrivateKeyLoad,
// xmlSecMSCryptoAppDefaultKeysMngrPublicKeyLoad and xmlSecMSCryptoAppDefaultKeysMngrSymKeyLoad
// accept a provider key handle and keep nothing (0); xmlSecMSCryptoAppGetDefaultPwdCallback
// returns null (no password prompt).
int xmlSecMSCryptoAppInit(const char* config);
int xmlSecMSCryptoAppShutdown(void);
LPCSTR xmlSecMSCryptoAppGetCertStoreName(void);
xmlSecKeyPtr xmlSecMSCryptoAppKeyLoad(const char* filename, xmlSecKeyDataFormat format,
                                      const char* pwd, void* pwdCallback, void* pwdCallbackCtx);
xmlSecKeyPtr xmlSecMSCryptoAppKeyLoadMemory(const xmlSecByte* data, xmlSecSize dataSize,
                                            xmlSecKeyDataFormat format, const char* pwd,
                                            void* pwdCallback, void* pwdCallbackCtx);
xmlSecKeyPtr xmlSecMSCryptoAppPkcs12Load(const char* filename, const char* pwd, void* pwdCallback,
                                         void* pwdCallbackCtx);
xmlSecKeyPtr xmlSecMSCryptoAppPkcs12LoadMemory(const xmlSecByte* data, xmlSecSize dataSize,
                                               const char* pwd, void* pwdCallback,
                                               void* pwdCallbackCtx);
int xmlSecMSCryptoAppKeyCertLoad(xmlSecKeyPtr key, const char* filename,
                                 xmlSecKeyDataFormat format);
int xmlSecMSCryptoAppKeyCertLoadMemory(xmlSecKeyPtr key, const xmlSecByte* data,
                                       xmlSecSize dataSize, xmlSecKeyDataFormat format);
int xmlSecMSCryptoAppKeysMngrCertLoad(xmlSecKeysMngrPtr mngr, const char* filename,
                                      xmlSecKeyDataFormat format, xmlSecKeyDataType type);
int xmlSecMSCryptoAppKeysMngrCertLoadMemory(xmlSecKeysMngrPtr mngr, const xmlSecByte* data,
                                            xmlSecSize dataSize, xmlSecKeyDataFormat format,
                                            xmlSecKeyDataType type);
int xmlSecMSCryptoAppDefaultKeysMngrInit(xmlSecKeysMngrPtr mngr);
int xmlSecMSCryptoAppDefaultKeysMngrAdoptKey(xmlSecKeysMngrPtr mngr, xmlSecKeyPtr key);
int xmlSecMSCryptoAppDefaultKeysMngrAdoptKeyStore(xmlSecKeysMngrPtr mngr, HCERTSTORE keyStore);
int xmlSecMSCryptoAppDefaultKeysMngrAdoptTrustedStore(xmlSecKeysMngrPtr mngr,
                                                      HCERTSTORE trustedStore);
int xmlSecMSCryptoAppDefaultKeysMngrAdoptUntrustedStore(xmlSecKeysMngrPtr mngr,
                                                        HCERTSTORE untrustedStore);
int xmlSecMSCryptoAppDefaultKeysMngrLoad(xmlSecKeysMngrPtr mngr, const char* uri);
int xmlSecMSCryptoAppDefaultKeysMngrSave(xmlSecKeysMngrPtr mngr, const char* filename,
                                         xmlSecKeyDataType type);
int xmlSecMSCryptoAppDefaultKeysMngrPrivateKeyLoad(xmlSecKeysMngrPtr mngr, HCRYPTKEY hKey);
int xmlSecMSCryptoAppDefaultKeysMngrPublicKeyLoad(xmlSecKeysMngrPtr mngr, HCRYPTKEY hKey);
int xmlSecMSCryptoAppDefaultKeysMngrSymKeyLoad(xmlSecKeysMngrPtr mngr, HCRYPTKEY hKey);
void* xmlSecMSCryptoAppGetDefaultPwdCallback(void);

// The Base64 transform that documents name (http://www.w3.org/2000/09/xmldsig#base64), as the
// library's own but checked before it decodes: the text is gathered whole and decoded only when
// the library's decoder takes all of it; text it refuses goes no further and the transform is left
// failed (status xmlSecTransformStatusFail), the push itself succeeding. The library's transform
// leaves a buffer behind whenever it refuses text in the middle of a run. xmlSecMSCryptoInit puts
// this one in the library's place among the registered transforms, so a document's reference,
// cipher reference or retrieval method finds it by its URI.
xmlSecTransformId xmlSecMSCryptoTransformBase64CheckedGetKlass(void);
// Whether the library's Base64 decoder takes the text whole.
int xmlSecMSCryptoBase64Decodes(const xmlSecByte* text, xmlSecSize size);

// Keys store: added keys, then certificates of the current user's system store by name
// (xmlSecMSCryptoKeysStoreGetKlass: its klass record). xmlSecMSCryptoKeysStoreAdoptKey takes over
// key on success (0); xmlSecMSCryptoKeysStoreLoad and xmlSecMSCryptoKeysStoreSave read and write
// an XML keys file (0 or -1); xmlSecMSCryptoKeysStoreFindKey returns a new key (a copy, for
// xmlSecKeyDestroy) named name that keyInfoCtx accepts, or null.
xmlSecKeyStoreId xmlSecMSCryptoKeysStoreGetKlass(void);
int xmlSecMSCryptoKeysStoreAdoptKey(xmlSecKeyStorePtr store, xmlSecKeyPtr key);
int xmlSecMSCryptoKeysStoreLoad(xmlSecKeyStorePtr store, const char* uri,
                                xmlSecKeysMngrPtr keysMngr);
int xmlSecMSCryptoKeysStoreSave(xmlSecKeyStorePtr store, const char* filename,
                                xmlSecKeyDataType type);
xmlSecKeyPtr xmlSecMSCryptoKeysStoreFindKey(xmlSecKeyStorePtr store, const xmlChar* name,
                                            xmlSecKeyInfoCtxPtr keyInfoCtx);

}  // extern "C"
