// The "x509" key data (certificates and CRLs of a key in a memory store, and its key certificate)
// and the "raw-x509-cert" key data of a RetrievalMethod. Its X509Data reader and writer are in
// x509data_read.cpp and x509data_write.cpp.
#include <xmlsec/keyinfo.h>
#include <xmlsec/keys.h>
#include <xmlsec/keysdata.h>
#include <xmlsec/keysmngr.h>
#include <xmlsec/xmltree.h>

#include <cstring>

#include "mscrypto/private.h"

namespace {

const char kX509[] = "x509";
const char kRawX509[] = "raw-x509-cert";

// The private part of an "x509" object, placed directly behind the library's xmlSecKeyData header.
// It owns both handles, and its counters have to stay in step with the contents of the store.
struct xmlSecMSCryptoX509DataCtx {
    // A reference of its own, held apart from the store and not included in numCerts. It is NULL
    // until a certificate has been chosen as the key's.
    PCCERT_CONTEXT keyCert;
    HCERTSTORE hMemStore;
    // Counted by hand on each successful adoption, because a store can be enumerated but is not
    // asked for its size here. The getters use the counters as the limit for positions.
    unsigned int numCerts;
    unsigned int numCrls;
};

const xmlSecSize kX509DataSize = sizeof(xmlSecKeyData) + sizeof(xmlSecMSCryptoX509DataCtx);

// Valid only for objects of the x509 klass, which are allocated with room for the context. The raw
// klass allocates the bare header, so callers check the id before they come here.
xmlSecMSCryptoX509DataCtx* x509Ctx(xmlSecKeyDataPtr data) {
    return reinterpret_cast<xmlSecMSCryptoX509DataCtx*>(reinterpret_cast<xmlSecByte*>(data) +
                                                        sizeof(xmlSecKeyData));
}

// Declared ahead because the klass tables point to these functions, while the functions compare
// ids with the addresses of the tables.
int xmlSecMSCryptoKeyDataX509Initialize(xmlSecKeyDataPtr data);
int xmlSecMSCryptoKeyDataX509Duplicate(xmlSecKeyDataPtr dst, xmlSecKeyDataPtr src);
void xmlSecMSCryptoKeyDataX509Finalize(xmlSecKeyDataPtr data);
xmlSecKeyDataType xmlSecMSCryptoKeyDataX509GetType(xmlSecKeyDataPtr data);
const xmlChar* xmlSecMSCryptoKeyDataX509GetIdentifier(xmlSecKeyDataPtr data);
int xmlSecMSCryptoKeyDataX509XmlRead(xmlSecKeyDataId id, xmlSecKeyPtr key, xmlNodePtr node,
                                     xmlSecKeyInfoCtxPtr keyInfoCtx);
void xmlSecMSCryptoKeyDataX509DebugDump(xmlSecKeyDataPtr data, FILE* output);
void xmlSecMSCryptoKeyDataX509DebugXmlDump(xmlSecKeyDataPtr data, FILE* output);
int xmlSecMSCryptoKeyDataRawX509CertBinRead(xmlSecKeyDataId id, xmlSecKeyPtr key,
                                            const xmlSecByte* buf, xmlSecSize bufSize,
                                            xmlSecKeyInfoCtxPtr keyInfoCtx);

// The entries are positional and must keep the order of xmlSecKeyDataKlass. The NULL entries are
// operations this klass does not offer: generating, reporting a size, and reading or writing a
// binary form. Binary certificates come in through the raw klass below.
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
    mscrypto::xmlSecMSCryptoKeyDataX509XmlWrite,
    NULL,
    NULL,
    xmlSecMSCryptoKeyDataX509DebugDump,
    xmlSecMSCryptoKeyDataX509DebugXmlDump,
    NULL,
    NULL,
};

// This klass serves only as an entry point for reading. Its reader stores the certificate in an
// x509 object, so it needs no room beyond the header and no functions to initialize, copy or free.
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

// Makes the calling function return ret if the object is not of the x509 klass. Functions without
// a result cannot use it and call xmlSecAssert directly.
#define MSC_ASSERT_X509(data, ret) \
    xmlSecAssert2(xmlSecKeyDataCheckId(data, &xmlSecMSCryptoKeyDataX509Klass), ret)

int xmlSecMSCryptoKeyDataX509Initialize(xmlSecKeyDataPtr data) {
    MSC_ASSERT_X509(data, -1);
    xmlSecMSCryptoX509DataCtx* ctx = x509Ctx(data);
    // Cleared before the store is opened, so that a failure to open it leaves null handles, which
    // the finalizer skips.
    memset(ctx, 0, sizeof(*ctx));
    ctx->hMemStore = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, NULL);
    if (ctx->hMemStore == NULL) {
        MSC_PLATFORM_ERROR(kX509, "CertOpenStore");
        return -1;
    }
    return 0;
}

// Releases the key certificate and closes the store. With flags of 0, closing does not invalidate
// certificate contexts that others still hold; the system keeps the store's memory until the last
// of them is freed.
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

// Copies by adopting: it walks the source by position and hands a new reference for each item to
// the same functions that the readers use, so the counters of dst come out right by themselves.
// Items are added to what dst already holds. On failure, dst keeps those copied so far.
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
        // Two references are in play: cert, which the getter gave us to free, and dup, which is
        // meant for dst. Adoption takes over dup only if it succeeds, so its failure branch frees
        // both, while the normal path frees cert alone.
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
        // The CRLs follow the same ownership pattern as the certificates above.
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
    // This getter lends its pointer instead of giving a reference, so keyCert is not freed here.
    // The destination needs a duplicate, since both objects will free their key certificate when
    // they are finalized.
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

// Certificates alone do not say whether a public or a private key is at hand. That is settled by
// the key value which the extraction below sets on the key.
xmlSecKeyDataType xmlSecMSCryptoKeyDataX509GetType(xmlSecKeyDataPtr data) {
    MSC_ASSERT_X509(data, xmlSecKeyDataTypeUnknown);
    return xmlSecKeyDataTypeUnknown;
}

const xmlChar* xmlSecMSCryptoKeyDataX509GetIdentifier(xmlSecKeyDataPtr data) {
    MSC_ASSERT_X509(data, NULL);
    return NULL;
}

// FILETIME (100 ns units since 1601) to seconds since 1970.
time_t fileTimeToUnix(const FILETIME& ft) {
    // The halves are joined into one 64-bit count, divided down to whole seconds, and moved by the
    // 11644473600 seconds between the two epochs. A count of 116444736000000000 thus gives 0. The
    // subtraction is signed, so dates before 1970 come out negative.
    uint64_t t = ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
    return (time_t)((int64_t)(t / 10000000ULL) - 11644473600LL);
}

// Turns the collected certificates into a usable key: the manager's x509 store picks a verified
// certificate, which is remembered as the key certificate, and its key becomes the value of the
// key together with its validity dates. The readers call it after they have filled the memory
// store. A result of 0 does not promise that a key was found, so callers must look at the key's
// value.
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
    // A key certificate or value that is already there is kept, so later certificates do not
    // replace a key found earlier.
    if (ctx->keyCert != NULL || xmlSecKeyGetValue(key) != NULL) {
        return 0;
    }
    PCCERT_CONTEXT cert = xmlSecMSCryptoX509StoreVerify(store, ctx->hMemStore, keyInfoCtx);
    if (cert == NULL) {
        // Finding no suitable certificate is normally no error: the key stays without a value, and
        // other key sources may still supply one. The flag turns this case into a failure.
        if ((keyInfoCtx->flags & XMLSEC_KEYINFO_FLAGS_X509DATA_STOP_ON_INVALID_CERT) != 0) {
            xmlSecError(XMLSEC_ERRORS_HERE, kX509, NULL, XMLSEC_ERRORS_R_CERT_NOT_FOUND,
                        "details=%s", "NULL");
            return -1;
        }
        return 0;
    }
    // The object takes a reference of its own, and the one returned by the store is given back at
    // once, before the result is checked, so that neither path leaks it.
    ctx->keyCert = CertDuplicateCertificateContext(cert);
    CertFreeCertificateContext(cert);
    if (ctx->keyCert == NULL) {
        MSC_PLATFORM_ERROR(kX509, "CertDuplicateCertificateContext");
        return -1;
    }
    // A further reference is needed because the key value built below takes over the one it is
    // given, while ctx->keyCert must stay valid beside it.
    PCCERT_CONTEXT dup = CertDuplicateCertificateContext(ctx->keyCert);
    if (dup == NULL) {
        MSC_PLATFORM_ERROR(kX509, "CertDuplicateCertificateContext");
        return -1;
    }
    xmlSecKeyDataPtr value = NULL;
    xmlSecKeyDataType wanted = keyInfoCtx->keyReq.keyType;
    // If the request allows both kinds, the private key wins. If it names neither, no value is
    // built, and the check further down ends the call with -1.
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
    // The match function answers 1 for a match, so 0 and negative results are both treated as
    // failures.
    if (value == NULL || xmlSecKeyReqMatchKeyValue(&keyInfoCtx->keyReq, value) != 1) {
        MSC_CALL_ERROR(kX509, "xmlSecKeyReqMatchKeyValue");
        if (value != NULL) {
            xmlSecKeyDataDestroy(value);
        }
        return -1;
    }
    // On success the key owns the value, so it is destroyed here only if setting it fails.
    if (xmlSecKeySetValue(key, value) < 0) {
        MSC_CALL_ERROR(kX509, "xmlSecKeySetValue");
        xmlSecKeyDataDestroy(value);
        return -1;
    }
    // Taken over last, when the value is in place, so a key that got no value from here does not
    // carry this certificate's dates.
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
    // Fetches the key's x509 data or creates it, so several X509Data elements of one key gather in
    // the same store. The object belongs to the key, which is why the failure paths below do not
    // free it.
    xmlSecKeyDataPtr data = xmlSecKeyEnsureData(key, id);
    if (data == NULL) {
        MSC_CALL_ERROR(kX509, "xmlSecKeyEnsureData");
        return -1;
    }
    // Reading has to come before the extraction, which can choose only among certificates that are
    // already in the store or known to the manager.
    if (mscrypto::xmlSecMSCryptoX509DataNodeRead(data, node, keyInfoCtx) < 0) {
        MSC_CALL_ERROR(kX509, "xmlSecMSCryptoX509DataNodeRead");
        return -1;
    }
    if (xmlSecMSCryptoKeyDataX509VerifyAndExtractKey(data, key, keyInfoCtx) < 0) {
        MSC_CALL_ERROR(kX509, "xmlSecMSCryptoKeyDataX509VerifyAndExtractKey");
        return -1;
    }
    return 0;
}

// Prints the bytes in the order in which CryptoAPI stores them, least significant first, so the
// serial number 0x01A2 appears as a2:01. The colon is left out after the last byte.
void serialDump(PCCERT_CONTEXT cert, FILE* output) {
    const CRYPT_INTEGER_BLOB& s = cert->pCertInfo->SerialNumber;
    for (DWORD i = 0; i < s.cbData; ++i) {
        fprintf(output, (i + 1 < s.cbData) ? "%02x:" : "%02x", s.pbData[i]);
    }
}

// Delivers both names or neither: if the issuer fails, the subject is freed here. After true the
// caller frees both with xmlFree; after false it must free nothing.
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

// Both names are fetched before anything is printed, so a failure leaves no partial elements in
// the output. They are printed by the library's XML function because a name may contain characters
// such as & or <, which have to be escaped.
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
    // The key certificate is merely borrowed and is not freed, while each certificate from the
    // loop below is a reference that has to be released after printing.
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

// Parses one DER certificate, adds it to the key's x509 data and then runs the same extraction as
// the XML reader, so a certificate found by reference leads to a key in the same way as an
// embedded one.
int xmlSecMSCryptoKeyDataRawX509CertBinRead(xmlSecKeyDataId id, xmlSecKeyPtr key,
                                            const xmlSecByte* buf, xmlSecSize bufSize,
                                            xmlSecKeyInfoCtxPtr keyInfoCtx) {
    xmlSecAssert2(id == &xmlSecMSCryptoKeyDataRawX509CertKlass, -1);
    xmlSecAssert2(key != NULL, -1);
    xmlSecAssert2(buf != NULL, -1);
    xmlSecAssert2(bufSize > 0, -1);
    xmlSecAssert2(keyInfoCtx != NULL, -1);
    PCCERT_CONTEXT cert = mscrypto::xmlSecMSCryptoX509CertDerRead(buf, bufSize);
    if (cert == NULL) {
        MSC_CALL_ERROR(NULL, "xmlSecMSCryptoX509CertDerRead");
        return -1;
    }
    // The data are created for the x509 klass, not for the id passed in, because objects of the
    // raw klass have no store to put a certificate in.
    xmlSecKeyDataPtr data = xmlSecKeyEnsureData(key, &xmlSecMSCryptoKeyDataX509Klass);
    if (data == NULL) {
        MSC_CALL_ERROR(kRawX509, "xmlSecKeyEnsureData");
        CertFreeCertificateContext(cert);
        return -1;
    }
    // Up to this point the certificate is ours to free on failure. Once adopted it belongs to the
    // data object, so the failure branch of the extraction leaves it alone.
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

// Lends the pointer without adding a reference. The caller must not free it, and has to duplicate
// it if it is to outlive the object or a change of its key certificate.
PCCERT_CONTEXT xmlSecMSCryptoKeyDataX509GetKeyCert(xmlSecKeyDataPtr data) {
    MSC_ASSERT_X509(data, NULL);
    return x509Ctx(data)->keyCert;
}

// Takes over the caller's reference and frees the previous certificate. The old one is released
// first, so the pointer lent by the getter above must not be passed back without duplicating it.
// The certificate is not added to the store, and numCerts does not change.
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

// The store makes its own copy of the context, so on success the caller's reference is released
// here and must not be used again. On failure the caller still owns it.
int xmlSecMSCryptoKeyDataX509AdoptCert(xmlSecKeyDataPtr data, PCCERT_CONTEXT cert) {
    MSC_ASSERT_X509(data, -1);
    xmlSecAssert2(cert != NULL, -1);
    xmlSecMSCryptoX509DataCtx* ctx = x509Ctx(data);
    xmlSecAssert2(ctx->hMemStore != 0, -1);
    // Adding without regard to duplicates is what keeps the counter right: the same certificate
    // adopted twice gives two entries and a count of 2. A mode that replaced or skipped existing
    // entries would leave numCerts too high.
    if (!CertAddCertificateContextToStore(ctx->hMemStore, cert, CERT_STORE_ADD_ALWAYS, NULL)) {
        MSC_PLATFORM_ERROR(kX509, "CertAddCertificateContextToStore");
        return -1;
    }
    CertFreeCertificateContext(cert);
    ctx->numCerts++;
    return 0;
}

// Returns a reference that the caller must free, in contrast to the key certificate's getter.
// Positions start at 0 and must be below numCerts.
PCCERT_CONTEXT xmlSecMSCryptoKeyDataX509GetCert(xmlSecKeyDataPtr data, xmlSecSize pos) {
    MSC_ASSERT_X509(data, NULL);
    xmlSecMSCryptoX509DataCtx* ctx = x509Ctx(data);
    xmlSecAssert2(ctx->hMemStore != 0, NULL);
    xmlSecAssert2(ctx->numCerts > pos, NULL);
    PCCERT_CONTEXT cert = NULL;
    for (xmlSecSize i = 0; i <= pos; ++i) {
        // Each call frees the context passed to it and returns the next one, so only the last is
        // still held after the loop. Position 2 takes three calls, of which two free a
        // predecessor. The walk starts over for every lookup, so visiting three certificates by
        // position costs 1 + 2 + 3 steps.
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

// Ownership works as for certificates: on success the store holds a copy and the caller's
// reference is gone, while on failure the caller keeps it. The counter grows only after the store
// has accepted the CRL.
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

// The caller must free the CRL it receives. As with certificates, the enumeration releases the
// earlier contexts on its way to the position, and NULL comes back if the store ends before it.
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
