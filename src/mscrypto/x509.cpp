// The "x509" key data (certificates and CRLs of a key in a memory store, and its key certificate)
// with the X509Data reader and writer, and the "raw-x509-cert" key data of a RetrievalMethod.
#include <xmlsec/base64.h>
#include <xmlsec/bn.h>
#include <xmlsec/keyinfo.h>
#include <xmlsec/keys.h>
#include <xmlsec/keysdata.h>
#include <xmlsec/keysmngr.h>
#include <xmlsec/x509.h>
#include <xmlsec/xmltree.h>

#include <cstring>

#include "mscrypto/private.h"

namespace {

const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
const char kX509[] = "x509";
const char kRawX509[] = "raw-x509-cert";

struct xmlSecMSCryptoX509DataCtx {
    PCCERT_CONTEXT keyCert;
    HCERTSTORE hMemStore;
    unsigned int numCerts;
    unsigned int numCrls;
};

const xmlSecSize kX509DataSize = sizeof(xmlSecKeyData) + sizeof(xmlSecMSCryptoX509DataCtx);

xmlSecMSCryptoX509DataCtx* x509Ctx(xmlSecKeyDataPtr data) {
    return reinterpret_cast<xmlSecMSCryptoX509DataCtx*>(reinterpret_cast<xmlSecByte*>(data) +
                                                        sizeof(xmlSecKeyData));
}

int xmlSecMSCryptoKeyDataX509Initialize(xmlSecKeyDataPtr data);
int xmlSecMSCryptoKeyDataX509Duplicate(xmlSecKeyDataPtr dst, xmlSecKeyDataPtr src);
void xmlSecMSCryptoKeyDataX509Finalize(xmlSecKeyDataPtr data);
xmlSecKeyDataType xmlSecMSCryptoKeyDataX509GetType(xmlSecKeyDataPtr data);
const xmlChar* xmlSecMSCryptoKeyDataX509GetIdentifier(xmlSecKeyDataPtr data);
int xmlSecMSCryptoKeyDataX509XmlRead(xmlSecKeyDataId id, xmlSecKeyPtr key, xmlNodePtr node,
                                     xmlSecKeyInfoCtxPtr keyInfoCtx);
int xmlSecMSCryptoKeyDataX509XmlWrite(xmlSecKeyDataId id, xmlSecKeyPtr key, xmlNodePtr node,
                                      xmlSecKeyInfoCtxPtr keyInfoCtx);
void xmlSecMSCryptoKeyDataX509DebugDump(xmlSecKeyDataPtr data, FILE* output);
void xmlSecMSCryptoKeyDataX509DebugXmlDump(xmlSecKeyDataPtr data, FILE* output);
int xmlSecMSCryptoKeyDataRawX509CertBinRead(xmlSecKeyDataId id, xmlSecKeyPtr key,
                                            const xmlSecByte* buf, xmlSecSize bufSize,
                                            xmlSecKeyInfoCtxPtr keyInfoCtx);

const xmlSecKeyDataKlass xmlSecMSCryptoKeyDataX509Klass = {
    sizeof(xmlSecKeyDataKlass),
    kX509DataSize,
    xmlSecNameX509Data,
    xmlSecKeyDataUsageKeyInfoNode | xmlSecKeyDataUsageRetrievalMethodNodeXml,
    xmlSecHrefX509Data,
    xmlSecNodeX509Data,
    xmlSecDSigNs,
    xmlSecMSCryptoKeyDataX509Initialize,
    xmlSecMSCryptoKeyDataX509Duplicate,
    xmlSecMSCryptoKeyDataX509Finalize,
    NULL,
    xmlSecMSCryptoKeyDataX509GetType,
    NULL,
    xmlSecMSCryptoKeyDataX509GetIdentifier,
    xmlSecMSCryptoKeyDataX509XmlRead,
    xmlSecMSCryptoKeyDataX509XmlWrite,
    NULL,
    NULL,
    xmlSecMSCryptoKeyDataX509DebugDump,
    xmlSecMSCryptoKeyDataX509DebugXmlDump,
    NULL,
    NULL,
};

const xmlSecKeyDataKlass xmlSecMSCryptoKeyDataRawX509CertKlass = {
    sizeof(xmlSecKeyDataKlass),
    sizeof(xmlSecKeyData),
    xmlSecNameRawX509Cert,
    xmlSecKeyDataUsageRetrievalMethodNodeBin,
    xmlSecHrefRawX509Cert,
    NULL,
    xmlSecDSigNs,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    xmlSecMSCryptoKeyDataRawX509CertBinRead,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
};

#define MSC_ASSERT_X509(data, ret) \
    xmlSecAssert2(xmlSecKeyDataCheckId(data, &xmlSecMSCryptoKeyDataX509Klass), ret)

int xmlSecMSCryptoKeyDataX509Initialize(xmlSecKeyDataPtr data) {
    MSC_ASSERT_X509(data, -1);
    xmlSecMSCryptoX509DataCtx* ctx = x509Ctx(data);
    memset(ctx, 0, sizeof(*ctx));
    ctx->hMemStore = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, NULL);
    if (ctx->hMemStore == NULL) {
        MSC_PLATFORM_ERROR(kX509, "CertOpenStore");
        return -1;
    }
    return 0;
}

void xmlSecMSCryptoKeyDataX509Finalize(xmlSecKeyDataPtr data) {
    xmlSecAssert(xmlSecKeyDataCheckId(data, &xmlSecMSCryptoKeyDataX509Klass));
    xmlSecMSCryptoX509DataCtx* ctx = x509Ctx(data);
    if (ctx->keyCert != NULL) {
        CertFreeCertificateContext(ctx->keyCert);
        ctx->keyCert = NULL;
    }
    if (ctx->hMemStore != NULL) {
        if (!CertCloseStore(ctx->hMemStore, 0)) {
            MSC_CALL_ERROR(NULL, "CertCloseStore");
            return;
        }
    }
    memset(ctx, 0, sizeof(*ctx));
}

int xmlSecMSCryptoKeyDataX509Duplicate(xmlSecKeyDataPtr dst, xmlSecKeyDataPtr src) {
    xmlSecAssert2(xmlSecKeyDataCheckId(dst, &xmlSecMSCryptoKeyDataX509Klass), -1);
    xmlSecAssert2(xmlSecKeyDataCheckId(src, &xmlSecMSCryptoKeyDataX509Klass), -1);
    const char* srcName = MSC_NAME(xmlSecKeyDataGetName(src));
    xmlSecSize n = xmlSecMSCryptoKeyDataX509GetCertsSize(src);
    for (xmlSecSize pos = 0; pos < n; ++pos) {
        PCCERT_CONTEXT cert = xmlSecMSCryptoKeyDataX509GetCert(src, pos);
        if (cert == NULL) {
            xmlSecError(XMLSEC_ERRORS_HERE, srcName, "xmlSecMSCryptoKeyDataX509GetCert",
                        XMLSEC_ERRORS_R_XMLSEC_FAILED, "pos=%d", (int)pos);
            return -1;
        }
        PCCERT_CONTEXT dup = CertDuplicateCertificateContext(cert);
        if (dup == NULL) {
            MSC_PLATFORM_ERROR(srcName, "CertDuplicateCertificateContext");
            CertFreeCertificateContext(cert);
            return -1;
        }
        if (xmlSecMSCryptoKeyDataX509AdoptCert(dst, dup) < 0) {
            MSC_CALL_ERROR(srcName, "xmlSecMSCryptoKeyDataX509AdoptCert");
            CertFreeCertificateContext(dup);
            CertFreeCertificateContext(cert);
            return -1;
        }
        CertFreeCertificateContext(cert);
    }
    n = xmlSecMSCryptoKeyDataX509GetCrlsSize(src);
    for (xmlSecSize pos = 0; pos < n; ++pos) {
        PCCRL_CONTEXT crl = xmlSecMSCryptoKeyDataX509GetCrl(src, pos);
        if (crl == NULL) {
            xmlSecError(XMLSEC_ERRORS_HERE, srcName, "xmlSecMSCryptoKeyDataX509GetCrl",
                        XMLSEC_ERRORS_R_XMLSEC_FAILED, "pos=%d", (int)pos);
            return -1;
        }
        PCCRL_CONTEXT dup = CertDuplicateCRLContext(crl);
        if (dup == NULL) {
            MSC_PLATFORM_ERROR(srcName, "CertDuplicateCRLContext");
            CertFreeCRLContext(crl);
            return -1;
        }
        if (xmlSecMSCryptoKeyDataX509AdoptCrl(dst, dup) < 0) {
            MSC_CALL_ERROR(srcName, "xmlSecMSCryptoKeyDataX509AdoptCrl");
            CertFreeCRLContext(dup);
            CertFreeCRLContext(crl);
            return -1;
        }
        CertFreeCRLContext(crl);
    }
    PCCERT_CONTEXT keyCert = xmlSecMSCryptoKeyDataX509GetKeyCert(src);
    if (keyCert != NULL) {
        PCCERT_CONTEXT dup = CertDuplicateCertificateContext(keyCert);
        if (dup == NULL) {
            MSC_PLATFORM_ERROR(srcName, "CertDuplicateCertificateContext");
            return -1;
        }
        if (xmlSecMSCryptoKeyDataX509AdoptKeyCert(dst, dup) < 0) {
            MSC_CALL_ERROR(srcName, "xmlSecMSCryptoKeyDataX509AdoptKeyCert");
            CertFreeCertificateContext(dup);
            return -1;
        }
    }
    return 0;
}

xmlSecKeyDataType xmlSecMSCryptoKeyDataX509GetType(xmlSecKeyDataPtr data) {
    MSC_ASSERT_X509(data, xmlSecKeyDataTypeUnknown);
    return xmlSecKeyDataTypeUnknown;
}

const xmlChar* xmlSecMSCryptoKeyDataX509GetIdentifier(xmlSecKeyDataPtr data) {
    MSC_ASSERT_X509(data, NULL);
    return NULL;
}

PCCERT_CONTEXT xmlSecMSCryptoX509CertDerRead(const xmlSecByte* buf, xmlSecSize size) {
    xmlSecAssert2(buf != NULL, NULL);
    xmlSecAssert2(size > 0, NULL);
    PCCERT_CONTEXT cert = CertCreateCertificateContext(kEncoding, buf, size);
    if (cert == NULL) {
        MSC_PLATFORM_ERROR(NULL, "CertCreateCertificateContext");
        return NULL;
    }
    return cert;
}

// The node's text, or null when it is empty; *stop is set when an empty node fails the read.
xmlChar* nodeText(xmlNodePtr node, xmlSecKeyInfoCtxPtr keyInfoCtx, bool* stop) {
    *stop = false;
    xmlChar* content = xmlNodeGetContent(node);
    if (content == NULL || xmlSecIsEmptyString(content) == 1) {
        if (content != NULL) {
            xmlFree(content);
        }
        if ((keyInfoCtx->flags & XMLSEC_KEYINFO_FLAGS_STOP_ON_EMPTY_NODE) != 0) {
            xmlSecError(XMLSEC_ERRORS_HERE, kX509, NULL, XMLSEC_ERRORS_R_INVALID_NODE_CONTENT,
                        "node=%s; reason=%s", (const char*)node->name, "empty");
            *stop = true;
        }
        return NULL;
    }
    return content;
}

int adopt(xmlSecKeyDataPtr data, PCCERT_CONTEXT cert) {
    if (xmlSecMSCryptoKeyDataX509AdoptCert(data, cert) < 0) {
        MSC_CALL_ERROR(kX509, "xmlSecMSCryptoKeyDataX509AdoptCert");
        CertFreeCertificateContext(cert);
        return -1;
    }
    return 0;
}

xmlSecKeyDataStorePtr x509Store(xmlSecKeyInfoCtxPtr keyInfoCtx) {
    xmlSecAssert2(keyInfoCtx->keysMngr != NULL, NULL);
    xmlSecKeyDataStorePtr store =
        xmlSecKeysMngrGetDataStore(keyInfoCtx->keysMngr, xmlSecMSCryptoX509StoreGetKlass());
    if (store == NULL) {
        MSC_CALL_ERROR(kX509, "xmlSecKeysMngrGetDataStore");
    }
    return store;
}

int xmlSecMSCryptoX509CertificateNodeRead(xmlSecKeyDataPtr data, xmlNodePtr node,
                                          xmlSecKeyInfoCtxPtr keyInfoCtx) {
    bool stop = false;
    xmlChar* text = nodeText(node, keyInfoCtx, &stop);
    if (text == NULL) {
        return stop ? -1 : 0;
    }
    PCCERT_CONTEXT cert = NULL;
    xmlSecSize n = 0;
    if (xmlSecBase64DecodeInPlace(text, &n) < 0) {
        MSC_CALL_ERROR(NULL, "xmlSecBase64Decode");
    } else {
        cert = xmlSecMSCryptoX509CertDerRead(text, n);
    }
    xmlFree(text);
    if (cert == NULL) {
        MSC_CALL_ERROR(kX509, "xmlSecMSCryptoX509CertBase64DerRead");
        return -1;
    }
    return adopt(data, cert);
}

int xmlSecMSCryptoX509SubjectNameNodeRead(xmlSecKeyDataPtr data, xmlNodePtr node,
                                          xmlSecKeyInfoCtxPtr keyInfoCtx) {
    xmlSecKeyDataStorePtr store = x509Store(keyInfoCtx);
    if (store == NULL) {
        return -1;
    }
    bool stop = false;
    xmlChar* text = nodeText(node, keyInfoCtx, &stop);
    if (text == NULL) {
        return stop ? -1 : 0;
    }
    PCCERT_CONTEXT cert =
        xmlSecMSCryptoX509StoreFindCert(store, text, NULL, NULL, NULL, keyInfoCtx);
    if (cert == NULL) {
        int res = 0;
        if ((keyInfoCtx->flags & XMLSEC_KEYINFO_FLAGS_X509DATA_STOP_ON_UNKNOWN_CERT) != 0) {
            xmlSecError(XMLSEC_ERRORS_HERE, kX509, NULL, XMLSEC_ERRORS_R_CERT_NOT_FOUND,
                        "subject=%s", (const char*)text);
            res = -1;
        }
        xmlFree(text);
        return res;
    }
    xmlFree(text);
    return adopt(data, cert);
}

int xmlSecMSCryptoX509IssuerSerialNodeRead(xmlSecKeyDataPtr data, xmlNodePtr node,
                                           xmlSecKeyInfoCtxPtr keyInfoCtx) {
    xmlSecKeyDataStorePtr store = x509Store(keyInfoCtx);
    if (store == NULL) {
        return -1;
    }
    xmlNodePtr cur = xmlSecGetNextElementNode(node->children);
    if (cur == NULL) {
        if ((keyInfoCtx->flags & XMLSEC_KEYINFO_FLAGS_STOP_ON_EMPTY_NODE) != 0) {
            xmlSecError(XMLSEC_ERRORS_HERE, kX509, "xmlSecGetNextElementNode",
                        XMLSEC_ERRORS_R_NODE_NOT_FOUND, "startNode=%s; target=%s",
                        (const char*)node->name, "NULL");
            return -1;
        }
        return 0;
    }
    if (!xmlSecCheckNodeName(cur, xmlSecNodeX509IssuerName, xmlSecDSigNs)) {
        xmlSecError(XMLSEC_ERRORS_HERE, kX509, NULL, XMLSEC_ERRORS_R_INVALID_NODE,
                    "actual=%s; expected=%s", (const char*)cur->name,
                    (const char*)xmlSecNodeX509IssuerName);
        return -1;
    }
    xmlChar* issuerName = xmlNodeGetContent(cur);
    if (issuerName == NULL) {
        xmlSecError(XMLSEC_ERRORS_HERE, kX509, NULL, XMLSEC_ERRORS_R_INVALID_NODE_CONTENT,
                    "node=%s; reason=%s", (const char*)cur->name, "empty");
        return -1;
    }
    cur = xmlSecGetNextElementNode(cur->next);
    if (cur == NULL || !xmlSecCheckNodeName(cur, xmlSecNodeX509SerialNumber, xmlSecDSigNs)) {
        xmlSecError(XMLSEC_ERRORS_HERE, kX509, NULL, XMLSEC_ERRORS_R_INVALID_NODE,
                    "actual=%s; expected=%s", cur != NULL ? (const char*)cur->name : "NULL",
                    (const char*)xmlSecNodeX509SerialNumber);
        xmlFree(issuerName);
        return -1;
    }
    xmlChar* serial = xmlNodeGetContent(cur);
    if (serial == NULL) {
        xmlSecError(XMLSEC_ERRORS_HERE, kX509, NULL, XMLSEC_ERRORS_R_INVALID_NODE_CONTENT,
                    "node=%s; reason=%s", (const char*)cur->name, "empty");
        xmlFree(issuerName);
        return -1;
    }
    cur = xmlSecGetNextElementNode(cur->next);
    if (cur != NULL) {
        xmlSecError(XMLSEC_ERRORS_HERE, kX509, NULL, XMLSEC_ERRORS_R_UNEXPECTED_NODE, "node=%s",
                    (const char*)cur->name);
        xmlFree(serial);
        xmlFree(issuerName);
        return -1;
    }
    PCCERT_CONTEXT cert =
        xmlSecMSCryptoX509StoreFindCert(store, NULL, issuerName, serial, NULL, keyInfoCtx);
    int res = 0;
    if (cert == NULL) {
        if ((keyInfoCtx->flags & XMLSEC_KEYINFO_FLAGS_X509DATA_STOP_ON_UNKNOWN_CERT) != 0) {
            xmlSecError(XMLSEC_ERRORS_HERE, kX509, NULL, XMLSEC_ERRORS_R_CERT_NOT_FOUND,
                        "issuerName=%s;issuerSerial=%s", (const char*)issuerName,
                        (const char*)serial);
            res = -1;
        }
    } else {
        res = adopt(data, cert);
    }
    xmlFree(serial);
    xmlFree(issuerName);
    return res;
}

int xmlSecMSCryptoX509SKINodeRead(xmlSecKeyDataPtr data, xmlNodePtr node,
                                  xmlSecKeyInfoCtxPtr keyInfoCtx) {
    xmlSecKeyDataStorePtr store = x509Store(keyInfoCtx);
    if (store == NULL) {
        return -1;
    }
    bool stop = false;
    xmlChar* text = nodeText(node, keyInfoCtx, &stop);
    if (text == NULL) {
        return stop ? -1 : 0;
    }
    PCCERT_CONTEXT cert =
        xmlSecMSCryptoX509StoreFindCert(store, NULL, NULL, NULL, text, keyInfoCtx);
    if (cert == NULL) {
        int res = 0;
        if ((keyInfoCtx->flags & XMLSEC_KEYINFO_FLAGS_X509DATA_STOP_ON_UNKNOWN_CERT) != 0) {
            xmlSecError(XMLSEC_ERRORS_HERE, kX509, NULL, XMLSEC_ERRORS_R_CERT_NOT_FOUND, "ski=%s",
                        (const char*)text);
            res = -1;
        }
        xmlFree(text);
        return res;
    }
    xmlFree(text);
    return adopt(data, cert);
}

PCCRL_CONTEXT xmlSecMSCryptoX509CrlDerRead(const xmlSecByte* buf, xmlSecSize size) {
    xmlSecAssert2(buf != NULL, NULL);
    xmlSecAssert2(size > 0, NULL);
    PCCRL_CONTEXT crl = CertCreateCRLContext(kEncoding, buf, size);
    if (crl == NULL) {
        MSC_PLATFORM_ERROR(NULL, "CertCreateCRLContext");
    }
    return crl;
}

int xmlSecMSCryptoX509CRLNodeRead(xmlSecKeyDataPtr data, xmlNodePtr node,
                                  xmlSecKeyInfoCtxPtr keyInfoCtx) {
    bool stop = false;
    xmlChar* text = nodeText(node, keyInfoCtx, &stop);
    if (text == NULL) {
        return stop ? -1 : 0;
    }
    PCCRL_CONTEXT crl = NULL;
    xmlSecSize n = 0;
    if (xmlSecBase64DecodeInPlace(text, &n) < 0) {
        MSC_CALL_ERROR(NULL, "xmlSecBase64Decode");
    } else {
        crl = xmlSecMSCryptoX509CrlDerRead(text, n);
    }
    xmlFree(text);
    if (crl == NULL) {
        MSC_CALL_ERROR(kX509, "xmlSecMSCryptoX509CrlBase64DerRead");
        return -1;
    }
    if (xmlSecMSCryptoKeyDataX509AdoptCrl(data, crl) != 0) {
        MSC_CALL_ERROR(kX509, "xmlSecMSCryptoKeyDataX509AdoptCrl");
        CertFreeCRLContext(crl);
        return -1;
    }
    return 0;
}

int xmlSecMSCryptoX509DataNodeRead(xmlSecKeyDataPtr data, xmlNodePtr node,
                                   xmlSecKeyInfoCtxPtr keyInfoCtx) {
    typedef int (*Step)(xmlSecKeyDataPtr, xmlNodePtr, xmlSecKeyInfoCtxPtr);
    struct Child {
        const xmlChar* name;
        Step step;
        const char* stepName;
    };
    static const Child kChildren[] = {
        {xmlSecNodeX509Certificate, xmlSecMSCryptoX509CertificateNodeRead,
         "xmlSecMSCryptoX509CertificateNodeRead"},
        {xmlSecNodeX509SubjectName, xmlSecMSCryptoX509SubjectNameNodeRead,
         "xmlSecMSCryptoX509SubjectNameNodeRead"},
        {xmlSecNodeX509IssuerSerial, xmlSecMSCryptoX509IssuerSerialNodeRead,
         "xmlSecMSCryptoX509IssuerSerialNodeRead"},
        {xmlSecNodeX509SKI, xmlSecMSCryptoX509SKINodeRead, "xmlSecMSCryptoX509SKINodeRead"},
        {xmlSecNodeX509CRL, xmlSecMSCryptoX509CRLNodeRead, "xmlSecMSCryptoX509CRLNodeRead"},
    };
    for (xmlNodePtr cur = xmlSecGetNextElementNode(node->children); cur != NULL;
         cur = xmlSecGetNextElementNode(cur->next)) {
        const Child* child = nullptr;
        for (const Child& c : kChildren) {
            if (xmlSecCheckNodeName(cur, c.name, xmlSecDSigNs)) {
                child = &c;
                break;
            }
        }
        if (child == nullptr) {
            if ((keyInfoCtx->flags & XMLSEC_KEYINFO_FLAGS_X509DATA_STOP_ON_UNKNOWN_CHILD) != 0) {
                xmlSecError(XMLSEC_ERRORS_HERE, kX509, NULL, XMLSEC_ERRORS_R_UNEXPECTED_NODE,
                            "node=%s", (const char*)cur->name);
                return -1;
            }
            continue;
        }
        if (child->step(data, cur, keyInfoCtx) < 0) {
            MSC_CALL_ERROR(kX509, child->stepName);
            return -1;
        }
    }
    return 0;
}

// FILETIME (100 ns units since 1601) to seconds since 1970.
time_t fileTimeToUnix(const FILETIME& ft) {
    uint64_t t = ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
    return (time_t)((int64_t)(t / 10000000ULL) - 11644473600LL);
}

int xmlSecMSCryptoKeyDataX509VerifyAndExtractKey(xmlSecKeyDataPtr data, xmlSecKeyPtr key,
                                                 xmlSecKeyInfoCtxPtr keyInfoCtx) {
    MSC_ASSERT_X509(data, -1);
    xmlSecAssert2(key != NULL, -1);
    xmlSecAssert2(keyInfoCtx != NULL, -1);
    xmlSecAssert2(keyInfoCtx->keysMngr != NULL, -1);
    xmlSecMSCryptoX509DataCtx* ctx = x509Ctx(data);
    xmlSecAssert2(ctx->hMemStore != 0, -1);
    xmlSecKeyDataStorePtr store =
        xmlSecKeysMngrGetDataStore(keyInfoCtx->keysMngr, xmlSecMSCryptoX509StoreGetKlass());
    if (store == NULL) {
        MSC_CALL_ERROR(kX509, "xmlSecKeysMngrGetDataStore");
        return -1;
    }
    if (ctx->keyCert != NULL || xmlSecKeyGetValue(key) != NULL) {
        return 0;
    }
    PCCERT_CONTEXT cert = xmlSecMSCryptoX509StoreVerify(store, ctx->hMemStore, keyInfoCtx);
    if (cert == NULL) {
        if ((keyInfoCtx->flags & XMLSEC_KEYINFO_FLAGS_X509DATA_STOP_ON_INVALID_CERT) != 0) {
            xmlSecError(XMLSEC_ERRORS_HERE, kX509, NULL, XMLSEC_ERRORS_R_CERT_NOT_FOUND,
                        "details=%s", "NULL");
            return -1;
        }
        return 0;
    }
    ctx->keyCert = CertDuplicateCertificateContext(cert);
    CertFreeCertificateContext(cert);
    if (ctx->keyCert == NULL) {
        MSC_PLATFORM_ERROR(kX509, "CertDuplicateCertificateContext");
        return -1;
    }
    PCCERT_CONTEXT dup = CertDuplicateCertificateContext(ctx->keyCert);
    if (dup == NULL) {
        MSC_PLATFORM_ERROR(kX509, "CertDuplicateCertificateContext");
        return -1;
    }
    xmlSecKeyDataPtr value = NULL;
    xmlSecKeyDataType wanted = keyInfoCtx->keyReq.keyType;
    xmlSecKeyDataType type = (wanted & xmlSecKeyDataTypePrivate)  ? xmlSecKeyDataTypePrivate
                             : (wanted & xmlSecKeyDataTypePublic) ? xmlSecKeyDataTypePublic
                                                                  : 0;
    if (type != 0) {
        value = xmlSecMSCryptoCertAdopt(dup, type);
        if (value == NULL) {
            MSC_CALL_ERROR(kX509, "xmlSecMSCryptoCertAdopt");
            CertFreeCertificateContext(dup);
            return -1;
        }
    } else {
        CertFreeCertificateContext(dup);
    }
    if (value == NULL || xmlSecKeyReqMatchKeyValue(&keyInfoCtx->keyReq, value) != 1) {
        MSC_CALL_ERROR(kX509, "xmlSecKeyReqMatchKeyValue");
        if (value != NULL) {
            xmlSecKeyDataDestroy(value);
        }
        return -1;
    }
    if (xmlSecKeySetValue(key, value) < 0) {
        MSC_CALL_ERROR(kX509, "xmlSecKeySetValue");
        xmlSecKeyDataDestroy(value);
        return -1;
    }
    key->notValidBefore = fileTimeToUnix(ctx->keyCert->pCertInfo->NotBefore);
    key->notValidAfter = fileTimeToUnix(ctx->keyCert->pCertInfo->NotAfter);
    return 0;
}

int xmlSecMSCryptoKeyDataX509XmlRead(xmlSecKeyDataId id, xmlSecKeyPtr key, xmlNodePtr node,
                                     xmlSecKeyInfoCtxPtr keyInfoCtx) {
    xmlSecAssert2(id == &xmlSecMSCryptoKeyDataX509Klass, -1);
    xmlSecAssert2(key != NULL, -1);
    xmlSecAssert2(node != NULL, -1);
    xmlSecAssert2(keyInfoCtx != NULL, -1);
    xmlSecKeyDataPtr data = xmlSecKeyEnsureData(key, id);
    if (data == NULL) {
        MSC_CALL_ERROR(kX509, "xmlSecKeyEnsureData");
        return -1;
    }
    if (xmlSecMSCryptoX509DataNodeRead(data, node, keyInfoCtx) < 0) {
        MSC_CALL_ERROR(kX509, "xmlSecMSCryptoX509DataNodeRead");
        return -1;
    }
    if (xmlSecMSCryptoKeyDataX509VerifyAndExtractKey(data, key, keyInfoCtx) < 0) {
        MSC_CALL_ERROR(kX509, "xmlSecMSCryptoKeyDataX509VerifyAndExtractKey");
        return -1;
    }
    return 0;
}

xmlChar* base64Of(const BYTE* p, DWORD n, int lineSize, const char* subject) {
    if (p == NULL || n == 0) {
        xmlSecError(XMLSEC_ERRORS_HERE, NULL, subject, XMLSEC_ERRORS_R_CRYPTO_FAILED,
                    XMLSEC_ERRORS_NO_MESSAGE);
        return NULL;
    }
    xmlChar* res = xmlSecBase64Encode(p, n, lineSize);
    if (res == NULL) {
        MSC_CALL_ERROR(NULL, "xmlSecBase64Encode");
    }
    return res;
}

xmlChar* xmlSecMSCryptoX509NameWrite(PCERT_NAME_BLOB nm) {
    xmlSecAssert2(nm->pbData != NULL, NULL);
    xmlSecAssert2(nm->cbData > 0, NULL);
    const DWORD type = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
    DWORD len = CertNameToStrA(kEncoding, nm, type, NULL, 0);
    if (len == 0) {
        MSC_PLATFORM_ERROR(NULL, "CertNameToStr");
        return NULL;
    }
    char* buf = static_cast<char*>(xmlMalloc((size_t)len + 1));
    if (buf == NULL) {
        xmlSecError(XMLSEC_ERRORS_HERE, NULL, "xmlMalloc", XMLSEC_ERRORS_R_MALLOC_FAILED,
                    "size=%lu", (unsigned long)len + 1);
        return NULL;
    }
    if (CertNameToStrA(kEncoding, nm, type, buf, len + 1) == 0) {
        MSC_PLATFORM_ERROR(NULL, "CertNameToStr");
        xmlFree(buf);
        return NULL;
    }
    xmlChar* res = xmlSecMSCryptoConvertTstrToUtf8(buf);
    if (res == NULL) {
        MSC_CALL_ERROR(NULL, "xmlSecMSCryptoConvertTstrToUtf8");
    }
    xmlFree(buf);
    return res;
}

int xmlSecMSCryptoX509CertificateNodeWrite(PCCERT_CONTEXT cert, xmlNodePtr node,
                                           xmlSecKeyInfoCtxPtr keyInfoCtx) {
    xmlChar* text = base64Of(cert->pbCertEncoded, cert->cbCertEncoded, keyInfoCtx->base64LineSize,
                             "cert->pbCertEncoded");
    if (text == NULL) {
        MSC_CALL_ERROR(NULL, "xmlSecMSCryptoX509CertBase64DerWrite");
        return -1;
    }
    xmlNodePtr cur = xmlSecEnsureEmptyChild(node, xmlSecNodeX509Certificate, xmlSecDSigNs);
    if (cur == NULL) {
        MSC_CALL_ERROR(NULL, "xmlSecEnsureEmptyChild(NodeX509Certificate)");
        xmlFree(text);
        return -1;
    }
    xmlNodeSetContent(cur, text);
    xmlFree(text);
    return 0;
}

int xmlSecMSCryptoX509SubjectNameNodeWrite(PCCERT_CONTEXT cert, xmlNodePtr node,
                                           xmlSecKeyInfoCtxPtr) {
    xmlChar* text = xmlSecMSCryptoX509NameWrite(&cert->pCertInfo->Subject);
    if (text == NULL) {
        MSC_CALL_ERROR(NULL, "xmlSecMSCryptoX509NameWrite(&(cert->pCertInfo->Subject))");
        return -1;
    }
    xmlNodePtr cur = xmlSecEnsureEmptyChild(node, xmlSecNodeX509SubjectName, xmlSecDSigNs);
    if (cur == NULL) {
        MSC_CALL_ERROR(NULL, "xmlSecEnsureEmptyChild(NodeX509SubjectName)");
        xmlFree(text);
        return -1;
    }
    int res = xmlSecNodeEncodeAndSetContent(cur, text);
    xmlFree(text);
    if (res < 0) {
        MSC_CALL_ERROR(NULL, "xmlSecNodeEncodeAndSetContent");
        return -1;
    }
    return 0;
}

int xmlSecMSCryptoASN1IntegerWrite(xmlNodePtr node, PCRYPT_INTEGER_BLOB num) {
    xmlSecBn bn;
    if (xmlSecBnInitialize(&bn, num->cbData + 1) < 0) {
        xmlSecError(XMLSEC_ERRORS_HERE, NULL, "xmlSecBnInitialize", XMLSEC_ERRORS_R_XMLSEC_FAILED,
                    "size=%lu", (unsigned long)num->cbData + 1);
        return -1;
    }
    // Stored least significant byte first: reversed, the text is that of the big-endian number.
    if (xmlSecBnSetData(&bn, num->pbData, num->cbData) < 0) {
        MSC_CALL_ERROR(NULL, "xmlSecBnSetData");
        xmlSecBnFinalize(&bn);
        return -1;
    }
    if (xmlSecBnSetNodeValue(&bn, node, xmlSecBnDec, 1, 0) < 0) {
        MSC_CALL_ERROR(NULL, "xmlSecBnSetNodeValue");
        xmlSecBnFinalize(&bn);
        return -1;
    }
    xmlSecBnFinalize(&bn);
    return 0;
}

int xmlSecMSCryptoX509IssuerSerialNodeWrite(PCCERT_CONTEXT cert, xmlNodePtr node,
                                            xmlSecKeyInfoCtxPtr) {
    xmlNodePtr serial = xmlSecEnsureEmptyChild(node, xmlSecNodeX509IssuerSerial, xmlSecDSigNs);
    if (serial == NULL) {
        MSC_CALL_ERROR(NULL, "xmlSecEnsureEmptyChild(NodeX509IssuerSerial)");
        return -1;
    }
    xmlNodePtr issuerNode = xmlSecEnsureEmptyChild(serial, xmlSecNodeX509IssuerName, xmlSecDSigNs);
    if (issuerNode == NULL) {
        MSC_CALL_ERROR(NULL, "xmlSecEnsureEmptyChild(NodeX509IssuerName)");
        return -1;
    }
    xmlNodePtr numberNode =
        xmlSecEnsureEmptyChild(serial, xmlSecNodeX509SerialNumber, xmlSecDSigNs);
    if (numberNode == NULL) {
        MSC_CALL_ERROR(NULL, "xmlSecEnsureEmptyChild(NodeX509SerialNumber)");
        return -1;
    }
    xmlChar* text = xmlSecMSCryptoX509NameWrite(&cert->pCertInfo->Issuer);
    if (text == NULL) {
        MSC_CALL_ERROR(NULL, "xmlSecMSCryptoX509NameWrite(&(cert->pCertInfo->Issuer))");
        return -1;
    }
    int res = xmlSecNodeEncodeAndSetContent(issuerNode, text);
    xmlFree(text);
    if (res < 0) {
        MSC_CALL_ERROR(NULL, "xmlSecNodeEncodeAndSetContent(issuerNameNode)");
        return -1;
    }
    if (xmlSecMSCryptoASN1IntegerWrite(numberNode, &cert->pCertInfo->SerialNumber) < 0) {
        MSC_CALL_ERROR(NULL, "xmlSecMSCryptoASN1IntegerWrite(&(cert->serialNumber))");
        return -1;
    }
    return 0;
}

xmlChar* xmlSecMSCryptoX509SKIWrite(PCCERT_CONTEXT cert) {
    PCERT_EXTENSION ext = CertFindExtension(
        szOID_SUBJECT_KEY_IDENTIFIER, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
    if (ext == NULL) {
        MSC_PLATFORM_ERROR(NULL, "CertFindExtension");
        return NULL;
    }
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_IDENTIFIER_PROP_ID, NULL, &size) ||
        size == 0) {
        MSC_PLATFORM_ERROR(NULL, "CertGetCertificateContextProperty");
        return NULL;
    }
    BYTE* buf = static_cast<BYTE*>(xmlMalloc(size));
    if (buf == NULL) {
        xmlSecError(XMLSEC_ERRORS_HERE, NULL, "xmlMalloc", XMLSEC_ERRORS_R_MALLOC_FAILED,
                    "size=%lu", (unsigned long)size);
        return NULL;
    }
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_IDENTIFIER_PROP_ID, buf, &size) ||
        size == 0) {
        MSC_PLATFORM_ERROR(NULL, "CertGetCertificateContextProperty");
        xmlFree(buf);
        return NULL;
    }
    xmlChar* res = xmlSecBase64Encode(buf, size, 0);
    if (res == NULL) {
        MSC_CALL_ERROR(NULL, "xmlSecBase64Encode");
    }
    xmlFree(buf);
    return res;
}

int xmlSecMSCryptoX509SKINodeWrite(PCCERT_CONTEXT cert, xmlNodePtr node, xmlSecKeyInfoCtxPtr) {
    xmlChar* text = xmlSecMSCryptoX509SKIWrite(cert);
    if (text == NULL) {
        MSC_CALL_ERROR(NULL, "xmlSecMSCryptoX509SKIWrite");
        return -1;
    }
    xmlNodePtr cur = xmlSecEnsureEmptyChild(node, xmlSecNodeX509SKI, xmlSecDSigNs);
    if (cur == NULL) {
        MSC_CALL_ERROR(NULL, "xmlSecEnsureEmptyChild(NodeX509SKI)");
        xmlFree(text);
        return -1;
    }
    int res = xmlSecNodeEncodeAndSetContent(cur, text);
    xmlFree(text);
    if (res < 0) {
        MSC_CALL_ERROR(NULL, "xmlSecNodeEncodeAndSetContent");
        return -1;
    }
    return 0;
}

int xmlSecMSCryptoX509CRLNodeWrite(PCCRL_CONTEXT crl, xmlNodePtr node,
                                   xmlSecKeyInfoCtxPtr keyInfoCtx) {
    xmlChar* text = base64Of(crl->pbCrlEncoded, crl->cbCrlEncoded, keyInfoCtx->base64LineSize,
                             "crl->pbCrlEncoded");
    if (text == NULL) {
        MSC_CALL_ERROR(NULL, "xmlSecMSCryptoX509CrlBase64DerWrite");
        return -1;
    }
    xmlNodePtr cur = xmlSecEnsureEmptyChild(node, xmlSecNodeX509CRL, xmlSecDSigNs);
    if (cur == NULL) {
        MSC_CALL_ERROR(NULL, "xmlSecEnsureEmptyChild(NodeX509CRL)");
        xmlFree(text);
        return -1;
    }
    xmlNodeSetContent(cur, text);
    xmlFree(text);
    return 0;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
int nodeContent(xmlNodePtr node, xmlSecKeyInfoCtxPtr keyInfoCtx) {
    return xmlSecX509DataGetNodeContent(node, keyInfoCtx);
}
#pragma GCC diagnostic pop

int xmlSecMSCryptoKeyDataX509XmlWrite(xmlSecKeyDataId id, xmlSecKeyPtr key, xmlNodePtr node,
                                      xmlSecKeyInfoCtxPtr keyInfoCtx) {
    xmlSecAssert2(id == &xmlSecMSCryptoKeyDataX509Klass, -1);
    xmlSecAssert2(key != NULL, -1);
    xmlSecAssert2(node != NULL, -1);
    xmlSecAssert2(keyInfoCtx != NULL, -1);
    int content = nodeContent(node, keyInfoCtx);
    if (content < 0) {
        xmlSecError(XMLSEC_ERRORS_HERE, kX509, "xmlSecX509DataGetNodeContent",
                    XMLSEC_ERRORS_R_XMLSEC_FAILED, "content=%d", content);
        return -1;
    }
    if (content == 0) {
        content = XMLSEC_X509DATA_DEFAULT;
    }
    xmlSecKeyDataPtr data = xmlSecKeyGetData(key, id);
    if (data == NULL) {
        return 0;
    }
    typedef int (*Step)(PCCERT_CONTEXT, xmlNodePtr, xmlSecKeyInfoCtxPtr);
    struct Child {
        int bit;
        Step step;
        const char* stepName;
    };
    static const Child kChildren[] = {
        {XMLSEC_X509DATA_CERTIFICATE_NODE, xmlSecMSCryptoX509CertificateNodeWrite,
         "xmlSecMSCryptoX509CertificateNodeWrite"},
        {XMLSEC_X509DATA_SUBJECTNAME_NODE, xmlSecMSCryptoX509SubjectNameNodeWrite,
         "xmlSecMSCryptoX509SubjectNameNodeWrite"},
        {XMLSEC_X509DATA_ISSUERSERIAL_NODE, xmlSecMSCryptoX509IssuerSerialNodeWrite,
         "xmlSecMSCryptoX509IssuerSerialNodeWrite"},
        {XMLSEC_X509DATA_SKI_NODE, xmlSecMSCryptoX509SKINodeWrite,
         "xmlSecMSCryptoX509SKINodeWrite"},
    };
    xmlSecSize n = xmlSecMSCryptoKeyDataX509GetCertsSize(data);
    for (xmlSecSize pos = 0; pos < n; ++pos) {
        PCCERT_CONTEXT cert = xmlSecMSCryptoKeyDataX509GetCert(data, pos);
        if (cert == NULL) {
            xmlSecError(XMLSEC_ERRORS_HERE, kX509, "xmlSecMSCryptoKeyDataX509GetCert",
                        XMLSEC_ERRORS_R_XMLSEC_FAILED, "pos=%d", (int)pos);
            return -1;
        }
        for (const Child& c : kChildren) {
            if ((content & c.bit) != 0 && c.step(cert, node, keyInfoCtx) < 0) {
                xmlSecError(XMLSEC_ERRORS_HERE, kX509, c.stepName, XMLSEC_ERRORS_R_XMLSEC_FAILED,
                            "pos=%d", (int)pos);
                CertFreeCertificateContext(cert);
                return -1;
            }
        }
        CertFreeCertificateContext(cert);
    }
    if ((content & XMLSEC_X509DATA_CRL_NODE) != 0) {
        n = xmlSecMSCryptoKeyDataX509GetCrlsSize(data);
        for (xmlSecSize pos = 0; pos < n; ++pos) {
            PCCRL_CONTEXT crl = xmlSecMSCryptoKeyDataX509GetCrl(data, pos);
            if (crl == NULL) {
                xmlSecError(XMLSEC_ERRORS_HERE, kX509, "xmlSecMSCryptoKeyDataX509GetCrl",
                            XMLSEC_ERRORS_R_XMLSEC_FAILED, "pos=%d", (int)pos);
                return -1;
            }
            if (xmlSecMSCryptoX509CRLNodeWrite(crl, node, keyInfoCtx) < 0) {
                xmlSecError(XMLSEC_ERRORS_HERE, kX509, "xmlSecMSCryptoX509CRLNodeWrite",
                            XMLSEC_ERRORS_R_XMLSEC_FAILED, "pos=%d", (int)pos);
                CertFreeCRLContext(crl);
                return -1;
            }
            CertFreeCRLContext(crl);
        }
    }
    return 0;
}

void serialDump(PCCERT_CONTEXT cert, FILE* output) {
    const CRYPT_INTEGER_BLOB& s = cert->pCertInfo->SerialNumber;
    for (DWORD i = 0; i < s.cbData; ++i) {
        fprintf(output, (i + 1 < s.cbData) ? "%02x:" : "%02x", s.pbData[i]);
    }
}

bool names(PCCERT_CONTEXT cert, xmlChar** subject, xmlChar** issuer) {
    *subject = xmlSecMSCryptoX509GetNameString(cert, CERT_NAME_RDN_TYPE, 0, NULL);
    if (*subject == NULL) {
        MSC_CALL_ERROR(NULL, "xmlSecMSCryptoX509GetNameString(subject)");
        return false;
    }
    *issuer =
        xmlSecMSCryptoX509GetNameString(cert, CERT_NAME_RDN_TYPE, CERT_NAME_ISSUER_FLAG, NULL);
    if (*issuer == NULL) {
        MSC_CALL_ERROR(NULL, "xmlSecMSCryptoX509GetNameString(issuer)");
        xmlFree(*subject);
        return false;
    }
    return true;
}

void xmlSecMSCryptoX509CertDebugDump(PCCERT_CONTEXT cert, FILE* output) {
    xmlSecAssert(cert != NULL);
    xmlSecAssert(output != NULL);
    fprintf(output, "=== X509 Certificate\n");
    xmlChar* subject = NULL;
    xmlChar* issuer = NULL;
    if (!names(cert, &subject, &issuer)) {
        return;
    }
    fprintf(output, "==== Subject Name: %s\n", (const char*)subject);
    fprintf(output, "==== Issuer Name: %s\n", (const char*)issuer);
    serialDump(cert, output);
    fprintf(output, "\n");
    xmlFree(subject);
    xmlFree(issuer);
}

void xmlSecMSCryptoX509CertDebugXmlDump(PCCERT_CONTEXT cert, FILE* output) {
    xmlSecAssert(cert != NULL);
    xmlSecAssert(output != NULL);
    xmlChar* subject = NULL;
    xmlChar* issuer = NULL;
    if (!names(cert, &subject, &issuer)) {
        return;
    }
    fprintf(output, "<SubjectName>");
    xmlSecPrintXmlString(output, subject);
    fprintf(output, "</SubjectName>\n");
    fprintf(output, "<IssuerName>");
    xmlSecPrintXmlString(output, issuer);
    fprintf(output, "</IssuerName>\n");
    fprintf(output, "<SerialNumber>");
    serialDump(cert, output);
    fprintf(output, "</SerialNumber>\n");
    xmlFree(subject);
    xmlFree(issuer);
}

void xmlSecMSCryptoKeyDataX509DebugDump(xmlSecKeyDataPtr data, FILE* output) {
    xmlSecAssert(xmlSecKeyDataCheckId(data, &xmlSecMSCryptoKeyDataX509Klass));
    xmlSecAssert(output != NULL);
    fprintf(output, "=== X509 Data:\n");
    PCCERT_CONTEXT keyCert = xmlSecMSCryptoKeyDataX509GetKeyCert(data);
    if (keyCert != NULL) {
        fprintf(output, "==== Key Certificate:\n");
        xmlSecMSCryptoX509CertDebugDump(keyCert, output);
    }
    xmlSecSize n = xmlSecMSCryptoKeyDataX509GetCertsSize(data);
    for (xmlSecSize pos = 0; pos < n; ++pos) {
        PCCERT_CONTEXT cert = xmlSecMSCryptoKeyDataX509GetCert(data, pos);
        if (cert == NULL) {
            xmlSecError(XMLSEC_ERRORS_HERE, kX509, "xmlSecMSCryptoKeyDataX509GetCert",
                        XMLSEC_ERRORS_R_XMLSEC_FAILED, "pos=%d", (int)pos);
            return;
        }
        fprintf(output, "==== Certificate:\n");
        xmlSecMSCryptoX509CertDebugDump(cert, output);
        CertFreeCertificateContext(cert);
    }
}

void xmlSecMSCryptoKeyDataX509DebugXmlDump(xmlSecKeyDataPtr data, FILE* output) {
    xmlSecAssert(xmlSecKeyDataCheckId(data, &xmlSecMSCryptoKeyDataX509Klass));
    xmlSecAssert(output != NULL);
    fprintf(output, "<X509Data>\n");
    PCCERT_CONTEXT keyCert = xmlSecMSCryptoKeyDataX509GetKeyCert(data);
    if (keyCert != NULL) {
        fprintf(output, "<KeyCertificate>\n");
        xmlSecMSCryptoX509CertDebugXmlDump(keyCert, output);
        fprintf(output, "</KeyCertificate>\n");
    }
    xmlSecSize n = xmlSecMSCryptoKeyDataX509GetCertsSize(data);
    for (xmlSecSize pos = 0; pos < n; ++pos) {
        PCCERT_CONTEXT cert = xmlSecMSCryptoKeyDataX509GetCert(data, pos);
        if (cert == NULL) {
            xmlSecError(XMLSEC_ERRORS_HERE, kX509, "xmlSecMSCryptoKeyDataX509GetCert",
                        XMLSEC_ERRORS_R_XMLSEC_FAILED, "pos=%d", (int)pos);
            return;
        }
        fprintf(output, "<Certificate>\n");
        xmlSecMSCryptoX509CertDebugXmlDump(cert, output);
        fprintf(output, "</Certificate>\n");
        CertFreeCertificateContext(cert);
    }
    fprintf(output, "</X509Data>\n");
}

int xmlSecMSCryptoKeyDataRawX509CertBinRead(xmlSecKeyDataId id, xmlSecKeyPtr key,
                                            const xmlSecByte* buf, xmlSecSize bufSize,
                                            xmlSecKeyInfoCtxPtr keyInfoCtx) {
    xmlSecAssert2(id == &xmlSecMSCryptoKeyDataRawX509CertKlass, -1);
    xmlSecAssert2(key != NULL, -1);
    xmlSecAssert2(buf != NULL, -1);
    xmlSecAssert2(bufSize > 0, -1);
    xmlSecAssert2(keyInfoCtx != NULL, -1);
    PCCERT_CONTEXT cert = xmlSecMSCryptoX509CertDerRead(buf, bufSize);
    if (cert == NULL) {
        MSC_CALL_ERROR(NULL, "xmlSecMSCryptoX509CertDerRead");
        return -1;
    }
    xmlSecKeyDataPtr data = xmlSecKeyEnsureData(key, &xmlSecMSCryptoKeyDataX509Klass);
    if (data == NULL) {
        MSC_CALL_ERROR(kRawX509, "xmlSecKeyEnsureData");
        CertFreeCertificateContext(cert);
        return -1;
    }
    if (xmlSecMSCryptoKeyDataX509AdoptCert(data, cert) < 0) {
        MSC_CALL_ERROR(kRawX509, "xmlSecMSCryptoKeyDataX509AdoptCert");
        CertFreeCertificateContext(cert);
        return -1;
    }
    if (xmlSecMSCryptoKeyDataX509VerifyAndExtractKey(data, key, keyInfoCtx) < 0) {
        MSC_CALL_ERROR(kRawX509, "xmlSecMSCryptoKeyDataX509VerifyAndExtractKey");
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

xmlSecKeyDataId xmlSecMSCryptoKeyDataX509GetKlass(void) {
    return &xmlSecMSCryptoKeyDataX509Klass;
}

xmlSecKeyDataId xmlSecMSCryptoKeyDataRawX509CertGetKlass(void) {
    return &xmlSecMSCryptoKeyDataRawX509CertKlass;
}

PCCERT_CONTEXT xmlSecMSCryptoKeyDataX509GetKeyCert(xmlSecKeyDataPtr data) {
    MSC_ASSERT_X509(data, NULL);
    return x509Ctx(data)->keyCert;
}

int xmlSecMSCryptoKeyDataX509AdoptKeyCert(xmlSecKeyDataPtr data, PCCERT_CONTEXT cert) {
    MSC_ASSERT_X509(data, -1);
    xmlSecAssert2(cert != NULL, -1);
    xmlSecMSCryptoX509DataCtx* ctx = x509Ctx(data);
    if (ctx->keyCert != NULL) {
        CertFreeCertificateContext(ctx->keyCert);
    }
    ctx->keyCert = cert;
    return 0;
}

int xmlSecMSCryptoKeyDataX509AdoptCert(xmlSecKeyDataPtr data, PCCERT_CONTEXT cert) {
    MSC_ASSERT_X509(data, -1);
    xmlSecAssert2(cert != NULL, -1);
    xmlSecMSCryptoX509DataCtx* ctx = x509Ctx(data);
    xmlSecAssert2(ctx->hMemStore != 0, -1);
    if (!CertAddCertificateContextToStore(ctx->hMemStore, cert, CERT_STORE_ADD_ALWAYS, NULL)) {
        MSC_PLATFORM_ERROR(kX509, "CertAddCertificateContextToStore");
        return -1;
    }
    CertFreeCertificateContext(cert);
    ctx->numCerts++;
    return 0;
}

PCCERT_CONTEXT xmlSecMSCryptoKeyDataX509GetCert(xmlSecKeyDataPtr data, xmlSecSize pos) {
    MSC_ASSERT_X509(data, NULL);
    xmlSecMSCryptoX509DataCtx* ctx = x509Ctx(data);
    xmlSecAssert2(ctx->hMemStore != 0, NULL);
    xmlSecAssert2(ctx->numCerts > pos, NULL);
    PCCERT_CONTEXT cert = NULL;
    for (xmlSecSize i = 0; i <= pos; ++i) {
        cert = CertEnumCertificatesInStore(ctx->hMemStore, cert);
        if (cert == NULL) {
            break;
        }
    }
    return cert;
}

xmlSecSize xmlSecMSCryptoKeyDataX509GetCertsSize(xmlSecKeyDataPtr data) {
    MSC_ASSERT_X509(data, 0);
    return x509Ctx(data)->numCerts;
}

int xmlSecMSCryptoKeyDataX509AdoptCrl(xmlSecKeyDataPtr data, PCCRL_CONTEXT crl) {
    MSC_ASSERT_X509(data, -1);
    xmlSecAssert2(crl != 0, -1);
    xmlSecMSCryptoX509DataCtx* ctx = x509Ctx(data);
    xmlSecAssert2(ctx->hMemStore != 0, -1);
    if (!CertAddCRLContextToStore(ctx->hMemStore, crl, CERT_STORE_ADD_ALWAYS, NULL)) {
        MSC_PLATFORM_ERROR(kX509, "CertAddCRLContextToStore");
        return -1;
    }
    CertFreeCRLContext(crl);
    ctx->numCrls++;
    return 0;
}

PCCRL_CONTEXT xmlSecMSCryptoKeyDataX509GetCrl(xmlSecKeyDataPtr data, xmlSecSize pos) {
    MSC_ASSERT_X509(data, NULL);
    xmlSecMSCryptoX509DataCtx* ctx = x509Ctx(data);
    xmlSecAssert2(ctx->hMemStore != 0, NULL);
    xmlSecAssert2(ctx->numCrls > pos, NULL);
    PCCRL_CONTEXT crl = NULL;
    for (xmlSecSize i = 0; i <= pos; ++i) {
        crl = CertEnumCRLsInStore(ctx->hMemStore, crl);
        if (crl == NULL) {
            break;
        }
    }
    return crl;
}

xmlSecSize xmlSecMSCryptoKeyDataX509GetCrlsSize(xmlSecKeyDataPtr data) {
    MSC_ASSERT_X509(data, 0);
    return x509Ctx(data)->numCrls;
}

}  // extern "C"
