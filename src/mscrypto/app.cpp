// The backend's application functions: the certificate-store name of the keys store, keys built
// from DER certificates in files or memory, certificates added to keys and keys managers, and the
// default keys manager over the backend's keys store and X.509 store.
#include <xmlsec/buffer.h>
#include <xmlsec/errors.h>
#include <xmlsec/keys.h>
#include <xmlsec/keysmngr.h>
#include <xmlsec/xmlsec.h>

#include <cstring>

#include "mscrypto/private.h"

namespace {

// Owned by the backend; set during start-up and cleared at shut-down only.
char* gXmlSecMSCryptoAppCertStoreName = NULL;

// The X.509 flag is the certificate encoding that matters for the DER bytes parsed here; the PKCS
// #7 flag names a message encoding and is customarily given along with it.
const DWORD kCertEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Reads a whole file into an initialised buffer; the caller finalizes the buffer in every case.
int readFile(xmlSecBufferPtr buf, const char* filename) {
    // The initial size of 0 reserves nothing; the read grows the buffer to the file's length.
    if (xmlSecBufferInitialize(buf, 0) < 0) {
        MSC_CALL_ERROR(NULL, "xmlSecBufferInitialize");
        return -1;
    }
    if (xmlSecBufferReadFile(buf, filename) < 0) {
        xmlSecError(XMLSEC_ERRORS_HERE, NULL, "xmlSecBufferReadFile", XMLSEC_ERRORS_R_XMLSEC_FAILED,
                    "filename=%s", filename);
        return -1;
    }
    return 0;
}

// Only reports; each caller still returns its own failure value.
void formatError(xmlSecKeyDataFormat format) {
    xmlSecError(XMLSEC_ERRORS_HERE, NULL, NULL, XMLSEC_ERRORS_R_INVALID_FORMAT, "format=%d",
                (int)format);
}

}  // namespace

namespace mscrypto {

// Builds a key from two parts: the value, made from the certificate itself, and X.509 data holding
// further references to it. It takes over cert on every path, so a caller must not free it
// afterwards, even when NULL comes back. With listed set, three references end up in the key
// (value, certificate list, key certificate), otherwise two. A null errObj makes later errors
// carry the X.509 data's name.
xmlSecKeyPtr keyFromCertificate(PCCERT_CONTEXT cert, xmlSecKeyDataType type, bool listed,
                                const char* errObj, const char* createSubject) {
    // Created before anything can jump to fail, which destroys x509 without a null test. A failure
    // here has to free cert by hand.
    xmlSecKeyDataPtr x509 = xmlSecKeyDataCreate(xmlSecMSCryptoKeyDataX509GetKlass());
    if (x509 == NULL) {
        MSC_CALL_ERROR(errObj, createSubject);
        CertFreeCertificateContext(cert);
        return NULL;
    }
    const char* obj = errObj != NULL ? errObj : MSC_NAME(xmlSecKeyDataGetName(x509));
    // Declared ahead of the first goto, since C++ does not allow a jump forward past an
    // initialised variable into its scope. The null values tell the cleanup what has not been made
    // yet.
    xmlSecKeyDataPtr value = NULL;
    xmlSecKeyPtr key = NULL;
    PCCERT_CONTEXT dup = NULL;

    // Only this step puts the certificate in the X.509 data's general list; the key certificate
    // below is set in both cases.
    if (listed) {
        dup = CertDuplicateCertificateContext(cert);
        if (dup == NULL) {
            MSC_PLATFORM_ERROR(obj, "CertDuplicateCertificateContext");
            goto fail;
        }
        if (xmlSecMSCryptoKeyDataX509AdoptCert(x509, dup) < 0) {
            MSC_CALL_ERROR(obj, "xmlSecMSCryptoKeyDataX509AdoptCert");
            // A failed adoption leaves the reference here, and the cleanup at fail does not know
            // dup, so it is freed on the spot.
            CertFreeCertificateContext(dup);
            goto fail;
        }
    }
    // A reference of its own is needed, because cert goes to the value key data further down and
    // each holder frees what it holds.
    dup = CertDuplicateCertificateContext(cert);
    if (dup == NULL) {
        MSC_PLATFORM_ERROR(obj, "CertDuplicateCertificateContext");
        goto fail;
    }
    if (xmlSecMSCryptoKeyDataX509AdoptKeyCert(x509, dup) < 0) {
        MSC_CALL_ERROR(obj, "xmlSecMSCryptoKeyDataX509AdoptKeyCert");
        CertFreeCertificateContext(dup);
        goto fail;
    }
    // From here the certificate belongs to value on success; on failure cert is still set and the
    // cleanup frees it.
    value = xmlSecMSCryptoCertAdopt(cert, type);
    if (value == NULL) {
        MSC_CALL_ERROR(obj, "xmlSecMSCryptoCertAdopt");
        goto fail;
    }
    cert = NULL;  // the value key data holds it now
    key = xmlSecKeyCreate();
    if (key == NULL) {
        MSC_CALL_ERROR(obj, "xmlSecKeyCreate");
        goto fail;
    }
    if (xmlSecKeySetValue(key, value) < 0) {
        MSC_CALL_ERROR(obj, "xmlSecKeySetValue");
        goto fail;
    }
    // The key owns the value now. Clearing the pointer keeps a failure in the next step from
    // destroying it twice, once through the key and once directly.
    value = NULL;
    // The last step that can fail. After success the key owns the X.509 data as well, and nothing
    // is left to clean up.
    if (xmlSecKeyAdoptData(key, x509) < 0) {
        MSC_CALL_ERROR(obj, "xmlSecKeyAdoptData");
        goto fail;
    }
    return key;

// Each pointer still set marks something owned here. The key takes along a value already given to
// it, while x509 is always separate at this point, because its adoption is the last step.
fail:
    if (key != NULL) {
        xmlSecKeyDestroy(key);
    }
    if (value != NULL) {
        xmlSecKeyDataDestroy(value);
    }
    xmlSecKeyDataDestroy(x509);
    if (cert != NULL) {
        CertFreeCertificateContext(cert);
    }
    return NULL;
}

}  // namespace mscrypto

extern "C" {

// A null or empty config succeeds and changes nothing, even after a name was set. A second name is
// refused, even an equal one: Init("MY") gives 0, another Init("MY") gives -1 until the shutdown
// clears it.
int xmlSecMSCryptoAppInit(const char* config) {
    if (config == NULL || config[0] == '\0') {
        return 0;
    }
    if (gXmlSecMSCryptoAppCertStoreName != NULL) {
        xmlSecError(XMLSEC_ERRORS_HERE, NULL, NULL, XMLSEC_ERRORS_R_INVALID_CONFIG,
                    "config=%s, config already set", config);
        return -1;
    }
    // A private copy, so the caller's string need not outlive the call. It comes from libxml2's
    // allocator and has to go back through xmlFree.
    gXmlSecMSCryptoAppCertStoreName = (char*)xmlStrdup(BAD_CAST config);
    if (gXmlSecMSCryptoAppCertStoreName == NULL) {
        xmlSecError(XMLSEC_ERRORS_HERE, NULL, "xmlStrdup", XMLSEC_ERRORS_R_STRDUP_FAILED,
                    "size=%lu", (unsigned long)strlen(config));
        return -1;
    }
    return 0;
}

int xmlSecMSCryptoAppShutdown(void) {
    if (gXmlSecMSCryptoAppCertStoreName != NULL) {
        xmlFree(gXmlSecMSCryptoAppCertStoreName);
        // Clearing the pointer makes a second shutdown harmless and lets a later start-up set a
        // new name.
        gXmlSecMSCryptoAppCertStoreName = NULL;
    }
    return 0;
}

// The string stays the backend's: the caller must not free it nor use it after the shutdown. NULL
// means that no name was configured.
LPCSTR xmlSecMSCryptoAppGetCertStoreName(void) {
    return gXmlSecMSCryptoAppCertStoreName;
}

// Accepts two formats and settles the format before the file is opened. Plain
// xmlSecKeyDataFormatDer is refused here, although the functions that add a certificate to a key
// or a manager take it.
xmlSecKeyPtr xmlSecMSCryptoAppKeyLoad(const char* filename, xmlSecKeyDataFormat format,
                                      const char* pwd, void* pwdCallback, void* pwdCallbackCtx) {
    xmlSecAssert2(filename != NULL, NULL);
    xmlSecAssert2(format != xmlSecKeyDataFormatUnknown, NULL);

    // PKCS #12 has its own loader, which asserts that pwd is not NULL; the certificate path below
    // makes no use of the password.
    if (format == xmlSecKeyDataFormatPkcs12) {
        xmlSecKeyPtr key = xmlSecMSCryptoAppPkcs12Load(filename, pwd, pwdCallback, pwdCallbackCtx);
        if (key == NULL) {
            MSC_CALL_ERROR(NULL, "xmlSecMSCryptoAppPkcs12Load");
        }
        return key;
    }
    if (format != xmlSecKeyDataFormatCertDer) {
        formatError(format);
        return NULL;
    }
    // Declared after the assertions, whose early returns would otherwise skip the finalizing at
    // the end.
    xmlSecBuffer buf;
    xmlSecKeyPtr key = NULL;
    if (readFile(&buf, filename) == 0) {
        // An empty file needs no test here: the memory loader asserts that the size is above 0 and
        // returns NULL.
        key = xmlSecMSCryptoAppKeyLoadMemory(xmlSecBufferGetData(&buf), xmlSecBufferGetSize(&buf),
                                             format, pwd, pwdCallback, pwdCallbackCtx);
        if (key == NULL) {
            MSC_CALL_ERROR(NULL, "xmlSecMSCryptoAppKeyLoadMemory");
        }
    }
    // The buffer can go while the key lives on, because a certificate context keeps its own copy
    // of the encoded bytes.
    xmlSecBufferFinalize(&buf);
    return key;
}

// Makes a public key only: a certificate carries no private part. The password arguments are there
// for the common loader signature and are ignored.
xmlSecKeyPtr xmlSecMSCryptoAppKeyLoadMemory(const xmlSecByte* data, xmlSecSize dataSize,
                                            xmlSecKeyDataFormat format, const char* pwd,
                                            void* pwdCallback, void* pwdCallbackCtx) {
    (void)pwd;
    (void)pwdCallback;
    (void)pwdCallbackCtx;
    xmlSecAssert2(data != NULL, NULL);
    xmlSecAssert2(dataSize > 0, NULL);
    xmlSecAssert2(format == xmlSecKeyDataFormatCertDer, NULL);

    PCCERT_CONTEXT cert = CertCreateCertificateContext(kCertEncoding, data, (DWORD)dataSize);
    if (cert == NULL) {
        MSC_PLATFORM_ERROR(NULL, "CertCreateCertificateContext");
        return NULL;
    }
    // The call consumes cert, so there is nothing to free here on failure. As listed is false, the
    // certificate becomes the key certificate but does not enter the general list.
    return mscrypto::keyFromCertificate(cert, xmlSecKeyDataTypePublic, false, NULL,
                                        "xmlSecKeyDataCreate(xmlSecMSCryptoKeyDataX509Id)");
}

xmlSecKeyPtr xmlSecMSCryptoAppPkcs12Load(const char* filename, const char* pwd, void* pwdCallback,
                                         void* pwdCallbackCtx) {
    xmlSecAssert2(filename != NULL, NULL);
    xmlSecAssert2(pwd != NULL, NULL);

    xmlSecBuffer buf;
    xmlSecKeyPtr key = NULL;
    if (readFile(&buf, filename) == 0) {
        // Tested here so that an empty file is reported as such and not as a failed assertion of
        // the memory loader.
        if (xmlSecBufferGetSize(&buf) == 0) {
            xmlSecError(XMLSEC_ERRORS_HERE, NULL, NULL, XMLSEC_ERRORS_R_INVALID_DATA, "%s",
                        "data buffer is empty");
        } else {
            key = xmlSecMSCryptoAppPkcs12LoadMemory(xmlSecBufferGetData(&buf),
                                                    xmlSecBufferGetSize(&buf), pwd, pwdCallback,
                                                    pwdCallbackCtx);
        }
    }
    xmlSecBufferFinalize(&buf);
    return key;
}

xmlSecKeyPtr xmlSecMSCryptoAppPkcs12LoadMemory(const xmlSecByte* data, xmlSecSize dataSize,
                                               const char* pwd, void* pwdCallback,
                                               void* pwdCallbackCtx) {
    (void)pwd;
    (void)pwdCallback;
    (void)pwdCallbackCtx;
    xmlSecAssert2(data != NULL, NULL);
    xmlSecAssert2(dataSize > 0, NULL);
    // Private keys stay in their provider containers here; PKCS#12 files are not imported.
    xmlSecError(XMLSEC_ERRORS_HERE, NULL, "xmlSecMSCryptoAppPkcs12LoadMemory",
                XMLSEC_ERRORS_R_NOT_IMPLEMENTED, "%s", "PKCS#12 is not supported");
    return NULL;
}

// Reads the file and leaves the rest to the memory variant, which judges the format; only the
// unknown format is refused before reading. The result stays -1 until that call has succeeded.
int xmlSecMSCryptoAppKeyCertLoad(xmlSecKeyPtr key, const char* filename,
                                 xmlSecKeyDataFormat format) {
    xmlSecAssert2(key != NULL, -1);
    xmlSecAssert2(filename != NULL, -1);
    xmlSecAssert2(format != xmlSecKeyDataFormatUnknown, -1);

    xmlSecBuffer buf;
    int ret = -1;
    if (readFile(&buf, filename) == 0) {
        if (xmlSecMSCryptoAppKeyCertLoadMemory(key, xmlSecBufferGetData(&buf),
                                               xmlSecBufferGetSize(&buf), format) < 0) {
            MSC_CALL_ERROR(NULL, "xmlSecMSCryptoAppKeyCertLoadMemory");
        } else {
            ret = 0;
        }
    }
    xmlSecBufferFinalize(&buf);
    return ret;
}

// Adds one certificate to a key that stays the caller's, without touching the key's value.
int xmlSecMSCryptoAppKeyCertLoadMemory(xmlSecKeyPtr key, const xmlSecByte* data,
                                       xmlSecSize dataSize, xmlSecKeyDataFormat format) {
    xmlSecAssert2(key != NULL, -1);
    xmlSecAssert2(data != NULL, -1);
    xmlSecAssert2(dataSize > 0, -1);
    xmlSecAssert2(format != xmlSecKeyDataFormatUnknown, -1);

    // Returns the key's X.509 data, attaching new data when it has none, so certificates from
    // repeated calls gather in one place. The key owns it, which is why no failure below destroys
    // it.
    xmlSecKeyDataPtr x509 = xmlSecKeyEnsureData(key, xmlSecMSCryptoKeyDataX509GetKlass());
    if (x509 == NULL) {
        MSC_CALL_ERROR(NULL, "xmlSecKeyEnsureData(xmlSecMSCryptoKeyDataX509Id)");
        return -1;
    }
    // Both names mean the same here: one DER certificate.
    if (format != xmlSecKeyDataFormatCertDer && format != xmlSecKeyDataFormatDer) {
        formatError(format);
        return -1;
    }
    PCCERT_CONTEXT cert = CertCreateCertificateContext(kCertEncoding, data, (DWORD)dataSize);
    if (cert == NULL) {
        xmlSecError(XMLSEC_ERRORS_HERE, NULL, "CertCreateCertificateContext",
                    XMLSEC_ERRORS_R_XMLSEC_FAILED, "format=%d", (int)format);
        return -1;
    }
    if (xmlSecMSCryptoKeyDataX509AdoptCert(x509, cert) < 0) {
        MSC_CALL_ERROR(MSC_NAME(xmlSecKeyDataGetName(x509)), "xmlSecMSCryptoKeyDataX509AdoptCert");
        // Adoption hands the context over only when it succeeds; until then it has to be freed
        // here.
        CertFreeCertificateContext(cert);
        return -1;
    }
    return 0;
}

// The type is passed on to the X.509 store unchanged. The file name appears in the error because
// the memory variant cannot know it.
int xmlSecMSCryptoAppKeysMngrCertLoad(xmlSecKeysMngrPtr mngr, const char* filename,
                                      xmlSecKeyDataFormat format, xmlSecKeyDataType type) {
    xmlSecAssert2(mngr != NULL, -1);
    xmlSecAssert2(filename != NULL, -1);
    xmlSecAssert2(format != xmlSecKeyDataFormatUnknown, -1);

    xmlSecBuffer buf;
    int ret = -1;
    if (readFile(&buf, filename) == 0) {
        if (xmlSecMSCryptoAppKeysMngrCertLoadMemory(mngr, xmlSecBufferGetData(&buf),
                                                    xmlSecBufferGetSize(&buf), format, type) < 0) {
            xmlSecError(XMLSEC_ERRORS_HERE, NULL, "xmlSecMSCryptoAppKeysMngrCertLoadMemory",
                        XMLSEC_ERRORS_R_XMLSEC_FAILED, "filename=%s", filename);
        } else {
            ret = 0;
        }
    }
    xmlSecBufferFinalize(&buf);
    return ret;
}

// Puts one certificate into the manager's X.509 store, not into its keys store. The manager must
// already hold the backend's X.509 store, or the call fails before the data is parsed.
int xmlSecMSCryptoAppKeysMngrCertLoadMemory(xmlSecKeysMngrPtr mngr, const xmlSecByte* data,
                                            xmlSecSize dataSize, xmlSecKeyDataFormat format,
                                            xmlSecKeyDataType type) {
    xmlSecAssert2(mngr != NULL, -1);
    xmlSecAssert2(data != NULL, -1);
    xmlSecAssert2(dataSize > 0, -1);
    xmlSecAssert2(format != xmlSecKeyDataFormatUnknown, -1);

    xmlSecKeyDataStorePtr x509Store =
        xmlSecKeysMngrGetDataStore(mngr, xmlSecMSCryptoX509StoreGetKlass());
    if (x509Store == NULL) {
        MSC_CALL_ERROR(NULL, "xmlSecKeysMngrGetDataStore(xmlSecMSCryptoX509StoreId)");
        return -1;
    }
    if (format != xmlSecKeyDataFormatCertDer && format != xmlSecKeyDataFormatDer) {
        formatError(format);
        return -1;
    }
    PCCERT_CONTEXT cert = CertCreateCertificateContext(kCertEncoding, data, (DWORD)dataSize);
    if (cert == NULL) {
        MSC_PLATFORM_ERROR(NULL, "CertCreateCertificateContext");
        return -1;
    }
    if (xmlSecMSCryptoX509StoreAdoptCert(x509Store, cert, type) < 0) {
        MSC_CALL_ERROR(NULL, "xmlSecMSCryptoX509StoreAdoptCert");
        // As with a key, a refused certificate is still owned here, while an adopted one is freed
        // by the store.
        CertFreeCertificateContext(cert);
        return -1;
    }
    return 0;
}

// Prepares a manager for the other DefaultKeysMngr functions, those that work on a keys store
// failing without one. A keys store already present is kept, so a caller may install its own first
// and a repeated call does not replace it.
int xmlSecMSCryptoAppDefaultKeysMngrInit(xmlSecKeysMngrPtr mngr) {
    xmlSecAssert2(mngr != NULL, -1);

    if (xmlSecKeysMngrGetKeysStore(mngr) == NULL) {
        xmlSecKeyStorePtr store = xmlSecKeyStoreCreate(xmlSecMSCryptoKeysStoreGetKlass());
        if (store == NULL) {
            MSC_CALL_ERROR(NULL, "xmlSecKeyStoreCreate(xmlSecMSCryptoX509StoreId)");
            return -1;
        }
        if (xmlSecKeysMngrAdoptKeysStore(mngr, store) < 0) {
            MSC_CALL_ERROR(NULL, "xmlSecKeysMngrAdoptKeysStore");
            // The manager did not take the store, so it is destroyed here. Once adopted it stays
            // with the manager, even if the next step fails.
            xmlSecKeyStoreDestroy(store);
            return -1;
        }
    }
    if (xmlSecMSCryptoKeysMngrInit(mngr) < 0) {
        MSC_CALL_ERROR(NULL, "xmlSecMSCryptoKeysMngrInit");
        return -1;
    }
    // Set last, so that this function installs the key lookup only after both the keys store and
    // the backend's own set-up are in place.
    mngr->getKey = xmlSecKeysMngrGetKey;
    return 0;
}

// On success the key belongs to the store and the caller must not destroy it. The failure paths
// here do not destroy it.
int xmlSecMSCryptoAppDefaultKeysMngrAdoptKey(xmlSecKeysMngrPtr mngr, xmlSecKeyPtr key) {
    xmlSecAssert2(mngr != NULL, -1);
    xmlSecAssert2(key != NULL, -1);

    xmlSecKeyStorePtr store = xmlSecKeysMngrGetKeysStore(mngr);
    if (store == NULL) {
        MSC_CALL_ERROR(NULL, "xmlSecKeysMngrGetKeysStore");
        return -1;
    }
    if (xmlSecMSCryptoKeysStoreAdoptKey(store, key) < 0) {
        MSC_CALL_ERROR(NULL, "xmlSecMSCryptoKeysStoreAdoptKey");
        return -1;
    }
    return 0;
}

namespace {

// The three adopters of the X.509 store share this signature, which lets one helper serve the
// three exported functions below.
typedef int (*X509StoreAdopter)(xmlSecKeyDataStorePtr, HCERTSTORE);

// Finds the manager's X.509 store and hands it the certificate store through adopt. getSubject is
// only the text reported when the manager has no such store. The handle is not closed here on
// failure.
int adoptIntoX509Store(xmlSecKeysMngrPtr mngr, HCERTSTORE store, X509StoreAdopter adopt,
                       const char* getSubject) {
    xmlSecAssert2(mngr != NULL, -1);
    xmlSecAssert2(store != NULL, -1);

    xmlSecKeyDataStorePtr x509Store =
        xmlSecKeysMngrGetDataStore(mngr, xmlSecMSCryptoX509StoreGetKlass());
    if (x509Store == NULL) {
        MSC_CALL_ERROR(NULL, getSubject);
        return -1;
    }
    if (adopt(x509Store, store) < 0) {
        MSC_CALL_ERROR(MSC_NAME(xmlSecKeyDataStoreGetName(x509Store)),
                       "xmlSecMSCryptoX509StoreAdoptKeyStore");
        return -1;
    }
    return 0;
}

}  // namespace

int xmlSecMSCryptoAppDefaultKeysMngrAdoptKeyStore(xmlSecKeysMngrPtr mngr, HCERTSTORE keyStore) {
    return adoptIntoX509Store(mngr, keyStore, xmlSecMSCryptoX509StoreAdoptKeyStore,
                              "xmlSecKeysMngrGetDataStore(xmlSecMSCryptoX509StoreId)");
}

// Differs from the key-store variant in the adopter, which decides the role the certificates get,
// and in the text of the lookup error.
int xmlSecMSCryptoAppDefaultKeysMngrAdoptTrustedStore(xmlSecKeysMngrPtr mngr,
                                                      HCERTSTORE trustedStore) {
    return adoptIntoX509Store(mngr, trustedStore, xmlSecMSCryptoX509StoreAdoptTrustedStore,
                              "xmlSecKeysMngrGetDataStore");
}

int xmlSecMSCryptoAppDefaultKeysMngrAdoptUntrustedStore(xmlSecKeysMngrPtr mngr,
                                                        HCERTSTORE untrustedStore) {
    return adoptIntoX509Store(mngr, untrustedStore, xmlSecMSCryptoX509StoreAdoptUntrustedStore,
                              "xmlSecKeysMngrGetDataStore");
}

int xmlSecMSCryptoAppDefaultKeysMngrLoad(xmlSecKeysMngrPtr mngr, const char* uri) {
    xmlSecAssert2(mngr != NULL, -1);
    xmlSecAssert2(uri != NULL, -1);

    xmlSecKeyStorePtr store = xmlSecKeysMngrGetKeysStore(mngr);
    if (store == NULL) {
        MSC_CALL_ERROR(NULL, "xmlSecKeysMngrGetKeysStore");
        return -1;
    }
    // The manager goes along with its own keys store, so the loader can work with the manager
    // while it reads keys.
    if (xmlSecMSCryptoKeysStoreLoad(store, uri, mngr) < 0) {
        xmlSecError(XMLSEC_ERRORS_HERE, NULL, "xmlSecMSCryptoKeysStoreLoad",
                    XMLSEC_ERRORS_R_XMLSEC_FAILED, "uri=%s", uri);
        return -1;
    }
    return 0;
}

// Writes out the manager's keys store; type is handed on to the store's own save function.
// Certificates adopted into the X.509 store are not passed to it.
int xmlSecMSCryptoAppDefaultKeysMngrSave(xmlSecKeysMngrPtr mngr, const char* filename,
                                         xmlSecKeyDataType type) {
    xmlSecAssert2(mngr != NULL, -1);
    xmlSecAssert2(filename != NULL, -1);

    xmlSecKeyStorePtr store = xmlSecKeysMngrGetKeysStore(mngr);
    if (store == NULL) {
        MSC_CALL_ERROR(NULL, "xmlSecKeysMngrGetKeysStore");
        return -1;
    }
    if (xmlSecMSCryptoKeysStoreSave(store, filename, type) < 0) {
        xmlSecError(XMLSEC_ERRORS_HERE, NULL, "xmlSecMSCryptoKeysStoreSave",
                    XMLSEC_ERRORS_R_XMLSEC_FAILED, "filename%s", filename);
        return -1;
    }
    return 0;
}

// Keys made from provider handles are not kept: the handle stays with the caller.
int xmlSecMSCryptoAppDefaultKeysMngrPrivateKeyLoad(xmlSecKeysMngrPtr mngr, HCRYPTKEY hKey) {
    xmlSecAssert2(mngr != NULL, -1);
    xmlSecAssert2(hKey != 0, -1);
    return 0;
}

// As for private keys, 0 says only that the arguments were acceptable; the manager is left
// unchanged.
int xmlSecMSCryptoAppDefaultKeysMngrPublicKeyLoad(xmlSecKeysMngrPtr mngr, HCRYPTKEY hKey) {
    xmlSecAssert2(mngr != NULL, -1);
    xmlSecAssert2(hKey != 0, -1);
    return 0;
}

int xmlSecMSCryptoAppDefaultKeysMngrSymKeyLoad(xmlSecKeysMngrPtr mngr, HCRYPTKEY hKey) {
    xmlSecAssert2(mngr != NULL, -1);
    xmlSecAssert2(hKey != 0, -1);
    return 0;
}

// There is no default callback. The loaders above accept a callback argument but do not call it.
void* xmlSecMSCryptoAppGetDefaultPwdCallback(void) {
    return NULL;
}

}  // extern "C"
