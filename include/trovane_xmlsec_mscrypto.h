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

xmlSecMSCryptoFunctionsPtr xmlSecCryptoGetFunctions_mscrypto(void);
int xmlSecMSCryptoInit(void);
int xmlSecMSCryptoShutdown(void);
int xmlSecMSCryptoKeysMngrInit(xmlSecKeysMngrPtr mngr);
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

HCRYPTPROV xmlSecMSCryptoFindProvider(const xmlSecMSCryptoProviderInfo* providers,
                                      LPCSTR pszContainer, DWORD dwFlags, BOOL bUseXmlSecContainer);
int xmlSecMSCryptoGenerateRandom(xmlSecBufferPtr buffer, xmlSecSize size);
void xmlSecMSCryptoGetErrorMessage(DWORD dwError, xmlChar* out, xmlSecSize outSize);
LPWSTR xmlSecMSCryptoConvertUtf8ToUnicode(const xmlChar* str);
xmlChar* xmlSecMSCryptoConvertUnicodeToUtf8(LPCWSTR str);
LPWSTR xmlSecMSCryptoConvertLocaleToUnicode(const char* str);
xmlChar* xmlSecMSCryptoConvertLocaleToUtf8(const char* str);
char* xmlSecMSCryptoConvertUtf8ToLocale(const xmlChar* str);
xmlChar* xmlSecMSCryptoConvertTstrToUtf8(LPCSTR str);
LPSTR xmlSecMSCryptoConvertUtf8ToTstr(const xmlChar* str);
int ConvertEndian(const xmlSecByte* src, xmlSecByte* dst, xmlSecSize size);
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

// Asymmetric key data.
xmlSecKeyDataId xmlSecMSCryptoKeyDataRsaGetKlass(void);
xmlSecKeyDataId xmlSecMSCryptoKeyDataDsaGetKlass(void);
xmlSecKeyDataId xmlSecMSCryptoKeyDataGost2001GetKlass(void);
xmlSecKeyDataPtr xmlSecMSCryptoCertAdopt(PCCERT_CONTEXT pCert, xmlSecKeyDataType type);
PCCERT_CONTEXT xmlSecMSCryptoCertDup(PCCERT_CONTEXT pCert);
HCRYPTKEY xmlSecMSCryptoKeyDataGetKey(xmlSecKeyDataPtr data);
HCRYPTKEY xmlSecMSCryptoKeyDataGetDecryptKey(xmlSecKeyDataPtr data);
PCCERT_CONTEXT xmlSecMSCryptoKeyDataGetCert(xmlSecKeyDataPtr data);
HCRYPTPROV xmlSecMSCryptoKeyDataGetMSCryptoProvider(xmlSecKeyDataPtr data);
DWORD xmlSecMSCryptoKeyDataGetMSCryptoKeySpec(xmlSecKeyDataPtr data);
PCRYPT_KEY_PROV_INFO xmlSecMSCryptoKeyDataGetMSCryptoProviderInfo(xmlSecKeyDataPtr data);

// Digests.
xmlSecTransformId xmlSecMSCryptoTransformMd5GetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformSha1GetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformSha256GetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformSha384GetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformSha512GetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformGostR3411_94GetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformGostR3411_94TRVXMLSecGetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformGostR3411_2012_256TRVXMLSecGetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformGostR3411_2012_512TRVXMLSecGetKlass(void);

// Signatures.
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

// Symmetric key data and plain session keys.
xmlSecKeyDataId xmlSecMSCryptoKeyDataAesGetKlass(void);
xmlSecKeyDataId xmlSecMSCryptoKeyDataDesGetKlass(void);
xmlSecKeyDataId xmlSecMSCryptoKeyDataHmacGetKlass(void);
int xmlSecMSCryptoKeyDataAesSet(xmlSecKeyDataPtr data, const xmlSecByte* buf, xmlSecSize bufSize);
int xmlSecMSCryptoKeyDataHmacSet(xmlSecKeyDataPtr data, const xmlSecByte* buf, xmlSecSize bufSize);
BOOL xmlSecMSCryptoCreatePrivateExponentOneKey(HCRYPTPROV hProv, HCRYPTKEY* hPrivateKey);
BOOL xmlSecMSCryptoImportPlainSessionBlob(HCRYPTPROV hProv, HCRYPTKEY hPrivateKey, ALG_ID dwAlgId,
                                          LPBYTE pbKeyMaterial, DWORD dwKeyMaterial,
                                          BOOL bCheckKeyLength, HCRYPTKEY* hSessionKey);
void* EnvelopedMessageAlloc(size_t size);
void EnvelopedMessageFree(void* p);

// Block ciphers.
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
xmlSecKeyDataId xmlSecMSCryptoKeyDataGost28147GetKlass(void);
int xmlSecMSCryptoKeyDataGost28147GetKeyHandle(xmlSecKeyPtr key, BOOL encrypt, HCRYPTKEY* phKey,
                                               HCRYPTPROV* phProv);
int xmlSecMSCryptoKeyDataGost28147SetContentEncryptKeyParam(xmlSecKeyDataPtr data, DWORD dwParam,
                                                            const BYTE* pbData, DWORD dwFlag);
int xmlSecMSCryptoKeyDataGost28147GetContentEncryptKeyParam(xmlSecKeyDataPtr data, DWORD dwParam,
                                                            BYTE* pbData, DWORD* pdwDataLen,
                                                            DWORD dwFlag);
xmlSecTransformId xmlSecMSCryptoTransformGostTransport2001GetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformGostTransport2012_256GetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformGostTransport2012_512GetKlass(void);

// Key wrap.
xmlSecTransformId xmlSecMSCryptoTransformKWAes128GetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformKWAes192GetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformKWAes256GetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformKWDes3GetKlass(void);

// HMAC.
int xmlSecMSCryptoHmacGetMinOutputLength(void);
void xmlSecMSCryptoHmacSetMinOutputLength(int min_length);
xmlSecTransformId xmlSecMSCryptoTransformHmacMd5GetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformHmacRipemd160GetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformHmacSha1GetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformHmacSha224GetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformHmacSha256GetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformHmacSha384GetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformHmacSha512GetKlass(void);

// RSA key transport.
xmlSecTransformId xmlSecMSCryptoTransformRsaPkcs1GetKlass(void);
xmlSecTransformId xmlSecMSCryptoTransformRsaOaepGetKlass(void);

// X.509 key data.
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

// X.509 store.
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
PCCERT_CONTEXT xmlSecMSCryptoX509FindCertBySubject(HCERTSTORE store, LPCSTR wcSubject,
                                                   DWORD dwCertEncodingType);
xmlChar* xmlSecMSCryptoX509GetNameString(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags,
                                         void* pvTypePara);

// Application layer.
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

// Keys store: added keys, then certificates of the current user's system store by name.
xmlSecKeyStoreId xmlSecMSCryptoKeysStoreGetKlass(void);
int xmlSecMSCryptoKeysStoreAdoptKey(xmlSecKeyStorePtr store, xmlSecKeyPtr key);
int xmlSecMSCryptoKeysStoreLoad(xmlSecKeyStorePtr store, const char* uri,
                                xmlSecKeysMngrPtr keysMngr);
int xmlSecMSCryptoKeysStoreSave(xmlSecKeyStorePtr store, const char* filename,
                                xmlSecKeyDataType type);
xmlSecKeyPtr xmlSecMSCryptoKeysStoreFindKey(xmlSecKeyStorePtr store, const xmlChar* name,
                                            xmlSecKeyInfoCtxPtr keyInfoCtx);

}  // extern "C"
