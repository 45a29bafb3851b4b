// The backend's keys store: keys the application added, kept in an inner simple keys store, and,
// for a name that is not there, a key built from a certificate of the current user's system store.
// The library's base header first: its other headers rely on it.
#include <libxml/parser.h>
#include <xmlsec/keyinfo.h>
#include <xmlsec/keys.h>
#include <xmlsec/keysmngr.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmltree.h>

#include <cstring>
#include <cwchar>

#include "mscrypto/private.h"

namespace {

// The inner store's pointer sits in the bytes directly after the base xmlSecKeyStore, so the slot
// is found by pointer arithmetic. This holds just for an object allocated with the size given in
// the klass below, which is why callers check the store's id before they read through the result.
xmlSecKeyStorePtr* innerStore(xmlSecKeyStorePtr store) {
    return reinterpret_cast<xmlSecKeyStorePtr*>(reinterpret_cast<xmlSecByte*>(store) +
                                                sizeof(xmlSecKeyStore));
}

// Declared ahead because the klass needs their addresses, while their bodies ask
// xmlSecMSCryptoKeysStoreGetKlass for that same klass.
int keysStoreInitialize(xmlSecKeyStorePtr store);
void keysStoreFinalize(xmlSecKeyStorePtr store);

// The entries are positional, so their order must follow the library's struct. The second size
// reserves room for one pointer behind the base object; innerStore depends on it, and any further
// state kept per store has to be added to that sum.
const xmlSecKeyStoreKlass xmlSecMSCryptoKeysStoreKlass = {
    sizeof(xmlSecKeyStoreKlass),
    sizeof(xmlSecKeyStore) + sizeof(xmlSecKeyStorePtr),
    BAD_CAST "MSCrypto-keys-store",
    keysStoreInitialize,
    keysStoreFinalize,
    xmlSecMSCryptoKeysStoreFindKey,
    NULL,
    NULL,
};

// Expands to two statements, so it cannot be the body of an if without braces. The klass is tested
// first, since the slot behind a store of another klass would not be this pointer; then the slot
// must hold a simple keys store. The calling function returns ret when a test fails.
#define MSC_KEYS_STORE_CHECK(store, ret)                                                     \
    xmlSecAssert2(xmlSecKeyStoreCheckId((store), xmlSecMSCryptoKeysStoreGetKlass()), (ret)); \
    xmlSecAssert2(((innerStore(store) != NULL) && (*innerStore(store) != NULL) &&            \
                   (xmlSecKeyStoreCheckId(*innerStore(store), xmlSecSimpleKeysStoreId))),    \
                  (ret))

int keysStoreInitialize(xmlSecKeyStorePtr store) {
    xmlSecAssert2(xmlSecKeyStoreCheckId(store, xmlSecMSCryptoKeysStoreGetKlass()), -1);
    xmlSecKeyStorePtr* ss = innerStore(store);
    // A filled slot would mean a second initialization, and overwriting it would leak the first
    // inner store.
    xmlSecAssert2((*ss == NULL), -1);
    *ss = xmlSecKeyStoreCreate(xmlSecSimpleKeysStoreGetKlass());
    if (*ss == NULL) {
        MSC_CALL_ERROR(MSC_NAME(xmlSecKeyStoreGetName(store)),
                       "xmlSecKeyStoreCreate(xmlSecSimpleKeysStoreId)");
        return -1;
    }
    return 0;
}

void keysStoreFinalize(xmlSecKeyStorePtr store) {
    xmlSecAssert(xmlSecKeyStoreCheckId(store, xmlSecMSCryptoKeysStoreGetKlass()));
    xmlSecKeyStorePtr* ss = innerStore(store);
    xmlSecAssert((ss != NULL) && (*ss != NULL));
    // The inner store owns the keys it adopted, so they end here with it. Key pointers kept
    // elsewhere must not outlive this call.
    xmlSecKeyStoreDestroy(*ss);
    *ss = NULL;
}

// Reads a certificate's friendly name (wide text) into memory from the XML allocator.
// Returns 1 and the text, 0 when the certificate has none, -1 after a reported failure.
int friendlyName(PCCERT_CONTEXT cert, WCHAR** out) {
    // The property is read in two calls: one with a NULL buffer to learn the size, one to fill the
    // buffer. The size is in bytes, not characters: "Test" with its terminator is 10 bytes, and 12
    // are allocated. The output is set just before the return of 1, so callers must not read it
    // after 0 or -1.
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(cert, CERT_FRIENDLY_NAME_PROP_ID, NULL, &size) ||
        size == 0) {
        return 0;
    }
    // One more character keeps the text terminated whatever the property holds.
    WCHAR* text = (WCHAR*)xmlMalloc(size + sizeof(WCHAR));
    if (text == NULL) {
        xmlSecError(XMLSEC_ERRORS_HERE, NULL, "xmlMalloc", XMLSEC_ERRORS_R_MALLOC_FAILED,
                    "size=%lu", (unsigned long)size);
        return -1;
    }
    memset(text, 0, size + sizeof(WCHAR));
    // A failure of the second call counts as having no friendly name, so one such certificate does
    // not stop the search.
    if (!CertGetCertificateContextProperty(cert, CERT_FRIENDLY_NAME_PROP_ID, text, &size)) {
        xmlFree(text);
        return 0;
    }
    *out = text;
    return 1;
}

// The certificate for a key name: by subject distinguished name, by friendly name, by subject text.
PCCERT_CONTEXT xmlSecMSCryptoKeysStoreFindCert(xmlSecKeyStorePtr store, const xmlChar* name) {
    // Without a store name chosen by the application the search uses "MY", the system's name for
    // the personal certificates.
    LPCSTR storeName = xmlSecMSCryptoAppGetCertStoreName();
    if (storeName == NULL) {
        storeName = "MY";
    }
    HCERTSTORE hStore = CertOpenSystemStoreA(0, storeName);
    if (hStore == NULL) {
        char prefix[256];
        snprintf(prefix, sizeof prefix, "storeName=%s", storeName);
        xmlSecMSCryptoReportPlatformError(__FILE__, __LINE__, "xmlSecMSCryptoKeysStoreFindCert",
                                          MSC_NAME(xmlSecKeyStoreGetName(store)),
                                          "CertOpenSystemStore", prefix);
        return NULL;
    }
    LPSTR tName = xmlSecMSCryptoConvertUtf8ToTstr(name);
    if (tName == NULL) {
        MSC_CALL_ERROR(MSC_NAME(xmlSecKeyStoreGetName(store)),
                       "xmlSecMSCryptoConvertUtf8ToTstr(name)");
        CertCloseStore(hStore, 0);
        return NULL;
    }
    // The three searches run from this one to the loosest, and a later one starts only when the
    // earlier ones found nothing. Changing their order can change which certificate a name
    // selects.
    PCCERT_CONTEXT found =
        xmlSecMSCryptoX509FindCertBySubject(hStore, tName, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING);

    if (found == NULL) {
        // The friendly name is wide text, so the name is compared in the same form.
        LPWSTR wName = xmlSecMSCryptoConvertUtf8ToUnicode(name);
        PCCERT_CONTEXT cur = NULL;
        bool failed = (wName == NULL);
        if (failed) {
            MSC_CALL_ERROR(MSC_NAME(xmlSecKeyStoreGetName(store)),
                           "xmlSecMSCryptoConvertUtf8ToUnicode(name)");
        }
        // CertEnumCertificatesInStore frees the context passed in as the previous one, so a plain
        // turn of the loop frees nothing itself. At the end of the store cur is NULL and nothing
        // is held. The test of failed comes first so that wcscmp is not reached with a NULL wName.
        while (!failed && (cur = CertEnumCertificatesInStore(hStore, cur)) != NULL) {
            WCHAR* text = NULL;
            int got = friendlyName(cur, &text);
            if (got < 0) {
                // Leaving the loop early means no further enumeration call will free this context,
                // so it is released by hand.
                CertFreeCertificateContext(cur);
                failed = true;
                break;
            }
            if (got > 0) {
                // The whole name must match, including case. The text is freed before the result
                // is tested, so both outcomes release it.
                bool equal = wcscmp(text, wName) == 0;
                xmlFree(text);
                if (equal) {
                    found = cur;  // the enumeration's reference becomes the caller's
                    break;
                }
            }
        }
        if (wName != NULL) {
            xmlFree(wName);
        }
        // A failed conversion or allocation ends the whole lookup; the looser subject search must
        // not answer for a comparison that did not finish.
        if (failed) {
            xmlFree(tName);
            CertCloseStore(hStore, 0);
            return NULL;
        }
    }
    if (found == NULL) {
        // This matches any part of the subject text and ignores case, so "test" finds a subject
        // containing "My Test". The NULL previous context starts at the beginning of the store,
        // and the first match is taken.
        found = CertFindCertificateInStore(hStore, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                           CERT_FIND_SUBJECT_STR_A, tName, NULL);
    }
    xmlFree(tName);
    // With flag 0 a store may be closed while one of its contexts is still held, so the found
    // certificate stays usable until its reference is released.
    CertCloseStore(hStore, 0);
    return found;
}

// A key named after the request: the certificate's public (and, when asked, private) key as the
// value and an X509 key data holding the certificate. Takes over the certificate's reference.
xmlSecKeyPtr keyFromCert(xmlSecKeyStorePtr store, PCCERT_CONTEXT cert, const xmlChar* name,
                         xmlSecKeyDataType type) {
    const char* storeName = MSC_NAME(xmlSecKeyStoreGetName(store));
    xmlSecKeyPtr key =
        mscrypto::keyFromCertificate(cert, type, true, storeName, "xmlSecKeyDataCreate");
    if (key == NULL) {
        return NULL;
    }
    // The key gets the requested name, not one taken from the certificate, so it answers to the
    // name the caller searched for.
    if (xmlSecKeySetName(key, name) < 0) {
        MSC_CALL_ERROR(storeName, "xmlSecKeySetName");
        xmlSecKeyDestroy(key);
        return NULL;
    }
    // A key without a value, or with one of unknown class, is of no use to the caller and is
    // reported as not found, without an error message.
    if (xmlSecKeyGetValue(key) == NULL || xmlSecKeyGetValue(key)->id == xmlSecKeyDataIdUnknown) {
        xmlSecKeyDestroy(key);
        return NULL;
    }
    return key;
}

}  // namespace

extern "C" {

xmlSecKeyStoreId xmlSecMSCryptoKeysStoreGetKlass(void) {
    return &xmlSecMSCryptoKeysStoreKlass;
}

int xmlSecMSCryptoKeysStoreAdoptKey(xmlSecKeyStorePtr store, xmlSecKeyPtr key) {
    MSC_KEYS_STORE_CHECK(store, -1);
    xmlSecAssert2((key != NULL), -1);
    // On success the inner store owns the key. After -1 it still belongs to the caller, as the
    // cleanup in xmlSecMSCryptoKeysStoreLoad shows.
    return xmlSecSimpleKeysStoreAdoptKey(*innerStore(store), key);
}

int xmlSecMSCryptoKeysStoreLoad(xmlSecKeyStorePtr store, const char* uri,
                                xmlSecKeysMngrPtr keysMngr) {
    MSC_KEYS_STORE_CHECK(store, -1);
    xmlSecAssert2((uri != NULL), -1);
    const char* storeName = (const char*)xmlSecKeyStoreGetName(store);

    xmlDocPtr doc = xmlParseFile(uri);
    if (doc == NULL) {
        const xmlError* err = xmlGetLastError();
        xmlSecError(XMLSEC_ERRORS_HERE, storeName, "xmlParseFile", XMLSEC_ERRORS_R_XML_FAILED,
                    "uri=%s; xml error: %lu: %s", uri, (unsigned long)(err != NULL ? err->code : 0),
                    (err != NULL && err->message != NULL) ? err->message : "NULL");
        return -1;
    }
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (!xmlSecCheckNodeName(root, BAD_CAST "Keys", xmlSecNs)) {
        xmlSecError(XMLSEC_ERRORS_HERE, storeName, xmlSecErrorsSafeString(xmlSecNodeGetName(root)),
                    XMLSEC_ERRORS_R_INVALID_NODE, "actual=%s; expected=%s",
                    xmlSecErrorsSafeString(xmlSecNodeGetName(root)), "Keys");
        xmlFreeDoc(doc);
        return -1;
    }
    // Keys are adopted one by one, so when a later element fails, the function returns -1 with the
    // earlier keys already in the store.
    for (xmlNodePtr cur = xmlSecGetNextElementNode(root->children); cur != NULL;
         cur = xmlSecGetNextElementNode(cur->next)) {
        if (!xmlSecCheckNodeName(cur, xmlSecNodeKeyInfo, xmlSecDSigNs)) {
            xmlSecError(XMLSEC_ERRORS_HERE, storeName,
                        xmlSecErrorsSafeString(xmlSecNodeGetName(cur)),
                        XMLSEC_ERRORS_R_UNEXPECTED_NODE, "node=%s",
                        xmlSecErrorsSafeString(xmlSecNodeGetName(cur)));
            xmlFreeDoc(doc);
            return -1;
        }
        xmlSecKeyPtr key = xmlSecKeyCreate();
        if (key == NULL) {
            MSC_CALL_ERROR(storeName, "xmlSecKeyCreate");
            xmlFreeDoc(doc);
            return -1;
        }
        xmlSecKeyInfoCtx ctx;
        if (xmlSecKeyInfoCtxInitialize(&ctx, NULL) < 0) {
            MSC_CALL_ERROR(storeName, "xmlSecKeyInfoCtxInitialize");
            xmlSecKeyDestroy(key);
            xmlFreeDoc(doc);
            return -1;
        }
        ctx.mode = xmlSecKeyInfoModeRead;
        ctx.keysMngr = keysMngr;
        // Reading goes on after a key value is found, so the remaining children of the KeyInfo can
        // still add to the same key. Certificates in the file are loaded without being verified.
        ctx.flags = XMLSEC_KEYINFO_FLAGS_DONT_STOP_ON_KEY_FOUND |
                    XMLSEC_KEYINFO_FLAGS_X509DATA_DONT_VERIFY_CERTS;
        // The requirements are left wide open so that the file decides which kind of key is
        // loaded.
        ctx.keyReq.keyId = xmlSecKeyDataIdUnknown;
        ctx.keyReq.keyType = xmlSecKeyDataTypeAny;
        ctx.keyReq.keyUsage = xmlSecKeyDataUsageAny;
        int ret = xmlSecKeyInfoNodeRead(cur, key, &ctx);
        // The context is finalized before the result is tested, so one call serves both success
        // and failure.
        xmlSecKeyInfoCtxFinalize(&ctx);
        if (ret < 0) {
            MSC_CALL_ERROR(storeName, "xmlSecKeyInfoNodeRead");
            xmlSecKeyDestroy(key);
            xmlFreeDoc(doc);
            return -1;
        }
        if (!xmlSecKeyIsValid(key)) {
            // Nothing usable in this KeyInfo: skipped.
            xmlSecKeyDestroy(key);
            continue;
        }
        if (xmlSecMSCryptoKeysStoreAdoptKey(store, key) < 0) {
            MSC_CALL_ERROR(storeName, "xmlSecMSCryptoKeysStoreAdoptKey");
            xmlSecKeyDestroy(key);
            xmlFreeDoc(doc);
            return -1;
        }
    }
    xmlFreeDoc(doc);
    return 0;
}

int xmlSecMSCryptoKeysStoreSave(xmlSecKeyStorePtr store, const char* filename,
                                xmlSecKeyDataType type) {
    MSC_KEYS_STORE_CHECK(store, -1);
    xmlSecAssert2((filename != NULL), -1);
    // Keys that xmlSecMSCryptoKeysStoreFindKey builds from certificates are not adopted, so they
    // are not part of what is saved.
    return xmlSecSimpleKeysStoreSave(*innerStore(store), filename, type);
}

xmlSecKeyPtr xmlSecMSCryptoKeysStoreFindKey(xmlSecKeyStorePtr store, const xmlChar* name,
                                            xmlSecKeyInfoCtxPtr keyInfoCtx) {
    xmlSecAssert2(xmlSecKeyStoreCheckId(store, xmlSecMSCryptoKeysStoreGetKlass()), NULL);
    xmlSecAssert2(((innerStore(store) != NULL) && (*innerStore(store) != NULL)), NULL);
    xmlSecAssert2(keyInfoCtx != NULL, NULL);

    // Keys the application added take precedence over certificates. This search runs even for a
    // NULL name; the certificate search below needs one.
    xmlSecKeyPtr key = xmlSecKeyStoreFindKey(*innerStore(store), name, keyInfoCtx);
    if (key != NULL) {
        return key;
    }
    xmlSecKeyDataType type = keyInfoCtx->keyReq.keyType;
    // A certificate can supply just a public or private key, so a request for neither, such as a
    // symmetric key, ends before the system store is opened.
    if (name == NULL || (type & (xmlSecKeyDataTypePublic | xmlSecKeyDataTypePrivate)) == 0) {
        return NULL;
    }
    PCCERT_CONTEXT cert = xmlSecMSCryptoKeysStoreFindCert(store, name);
    if (cert == NULL) {
        return NULL;
    }
    // The new key goes straight to the caller and not into the inner store, so a second request
    // for the same name searches the system store again.
    return keyFromCert(store, cert, name, type);
}

}  // extern "C"
