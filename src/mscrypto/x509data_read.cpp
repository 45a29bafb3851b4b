// The X509Data reader of the "x509" key data: certificates and CRLs given by value, and
// certificates named by subject, issuer and serial or key identifier and found in the keys
// manager's X.509 store.
#include <xmlsec/base64.h>
#include <xmlsec/keyinfo.h>
#include <xmlsec/keys.h>
#include <xmlsec/keysdata.h>
#include <xmlsec/keysmngr.h>
#include <xmlsec/xmltree.h>

#include "mscrypto/private.h"

namespace mscrypto {

namespace {

// Turns the children of an X509Data element into certificates and CRLs held by one key data
// object. The entry point at the end walks the element children and hands each one to the reader
// that a static table pairs with its name. Readers of embedded data decode base64 and parse the
// DER, while the others look a certificate up in the keys manager's store. A reader returns 0 both
// when it has added an object and when the flags let it skip the node; a negative result ends the
// walk.
const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
const char kX509[] = "x509";

// The node's text, or null when it is empty; *stop is set when an empty node fails the read.
xmlChar* nodeText(xmlNodePtr node, xmlSecKeyInfoCtxPtr keyInfoCtx, bool* stop) {
    *stop = false;
    // libxml2 allocates this copy, so it is freed here when empty; otherwise the caller owns it
    // and must release it with xmlFree.
    xmlChar* content = xmlNodeGetContent(node);
    if (content == NULL || xmlSecIsEmptyString(content) == 1) {
        if (content != NULL) {
            xmlFree(content);
        }
        // Without this flag, null goes back with *stop false, and the callers turn that into 0, so
        // the empty node is skipped and the walk goes on.
        if ((keyInfoCtx->flags & XMLSEC_KEYINFO_FLAGS_STOP_ON_EMPTY_NODE) != 0) {
            xmlSecError(XMLSEC_ERRORS_HERE, kX509, NULL, XMLSEC_ERRORS_R_INVALID_NODE_CONTENT,
                        "node=%s; reason=%s", (const char*)node->name, "empty");
            *stop = true;
        }
        return NULL;
    }
    return content;
}

// Passes ownership of cert to data. When that fails the reference still belongs to this function,
// which frees it, so callers must not touch cert again whatever the result.
int adopt(xmlSecKeyDataPtr data, PCCERT_CONTEXT cert) {
    if (xmlSecMSCryptoKeyDataX509AdoptCert(data, cert) < 0) {
        MSC_CALL_ERROR(kX509, "xmlSecMSCryptoKeyDataX509AdoptCert");
        CertFreeCertificateContext(cert);
        return -1;
    }
    return 0;
}

// Only the lookups by name, serial or key identifier need a keys manager; embedded certificates
// and CRLs can be read without one. The store is borrowed from the manager, so callers do not free
// it.
xmlSecKeyDataStorePtr x509Store(xmlSecKeyInfoCtxPtr keyInfoCtx) {
    xmlSecAssert2(keyInfoCtx->keysMngr != NULL, NULL);
    xmlSecKeyDataStorePtr store =
        xmlSecKeysMngrGetDataStore(keyInfoCtx->keysMngr, xmlSecMSCryptoX509StoreGetKlass());
    if (store == NULL) {
        MSC_CALL_ERROR(kX509, "xmlSecKeysMngrGetDataStore");
    }
    return store;
}

// Adds a certificate embedded as base64 DER. Bad base64 and bad DER both leave cert null and so
// share one failure path after the text is freed.
int xmlSecMSCryptoX509CertificateNodeRead(xmlSecKeyDataPtr data, xmlNodePtr node,
                                          xmlSecKeyInfoCtxPtr keyInfoCtx) {
    bool stop = false;
    xmlChar* text = nodeText(node, keyInfoCtx, &stop);
    if (text == NULL) {
        return stop ? -1 : 0;
    }
    PCCERT_CONTEXT cert = NULL;
    xmlSecSize n = 0;
    // Base64 turns four characters into at most three bytes, so the result fits over its own
    // input; from here on text holds n binary bytes and is no longer a string.
    if (xmlSecBase64DecodeInPlace(text, &n) < 0) {
        MSC_CALL_ERROR(NULL, "xmlSecBase64Decode");
    } else {
        cert = xmlSecMSCryptoX509CertDerRead(text, n);
    }
    // The certificate context keeps its own copy of the encoding, so the buffer can go before cert
    // is used.
    xmlFree(text);
    if (cert == NULL) {
        MSC_CALL_ERROR(kX509, "xmlSecMSCryptoX509CertBase64DerRead");
        return -1;
    }
    return adopt(data, cert);
}

// Finds the certificate by subject name. The store is fetched before the text is looked at, so
// without a store even an empty node fails.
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
        // A certificate missing from the store is an error only under this flag; otherwise the
        // node adds nothing and reading continues. The text has to outlive the lookup because the
        // error message prints it.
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

// Finds the certificate by issuer name and serial number together. The children must be exactly
// the issuer name followed by the serial number; a swapped, missing or extra element fails
// whatever the flags say, and only a node with no element children at all can be skipped.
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
    // The search starts at the following sibling because xmlSecGetNextElementNode returns its
    // argument when that is already an element. White space between the two elements is passed
    // over.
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
    // From here each early exit has two strings to free, issuerName and serial.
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
    // Stays 0 when the certificate is not found and the flag is off; every outcome then falls
    // through to the shared xmlFree calls, after the message has used both strings.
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

// Finds the certificate by key identifier, with the same rules for empty nodes and unknown
// certificates as the subject name reader. The identifier goes to the store as the node's text,
// with no base64 decoding here.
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

// Parses one DER CRL. The caller owns the returned context and frees it with CertFreeCRLContext
// unless the key data adopts it. Base64 text that decodes to zero bytes is stopped by the size
// check.
PCCRL_CONTEXT xmlSecMSCryptoX509CrlDerRead(const xmlSecByte* buf, xmlSecSize size) {
    xmlSecAssert2(buf != NULL, NULL);
    xmlSecAssert2(size > 0, NULL);
    PCCRL_CONTEXT crl = CertCreateCRLContext(kEncoding, buf, size);
    if (crl == NULL) {
        MSC_PLATFORM_ERROR(NULL, "CertCreateCRLContext");
    }
    return crl;
}

// Follows the embedded certificate reader step by step, but needs its own release code because
// adopt handles only certificates.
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
    // Any nonzero result means data did not take the CRL, so the context is freed here.
    if (xmlSecMSCryptoKeyDataX509AdoptCrl(data, crl) != 0) {
        MSC_CALL_ERROR(kX509, "xmlSecMSCryptoKeyDataX509AdoptCrl");
        CertFreeCRLContext(crl);
        return -1;
    }
    return 0;
}

}  // namespace

// Lies outside the unnamed namespace, so other sources can link to it. It returns null on failure,
// and otherwise a reference the caller must hand on or free with CertFreeCertificateContext.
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

// Objects adopted before a failing child stay in data, as nothing is rolled back here. A node
// without element children returns 0 and adds nothing.
int xmlSecMSCryptoX509DataNodeRead(xmlSecKeyDataPtr data, xmlNodePtr node,
                                   xmlSecKeyInfoCtxPtr keyInfoCtx) {
    typedef int (*Step)(xmlSecKeyDataPtr, xmlNodePtr, xmlSecKeyInfoCtxPtr);
    struct Child {
        const xmlChar* name;
        Step step;
        const char* stepName;
    };
    // To support another child element, add a row with its name, its reader and the reader's name
    // for the error log. Names are compared within the XML signature namespace, so a child with
    // the right name in another namespace counts as unknown.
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
        // Zero may mean that the child was skipped, so only negative results stop the walk.
        if (child->step(data, cur, keyInfoCtx) < 0) {
            MSC_CALL_ERROR(kX509, child->stepName);
            return -1;
        }
    }
    return 0;
}

}  // namespace mscrypto
