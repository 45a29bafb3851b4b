// The X509Data writer of the "x509" key data: each certificate as its encoding, subject name,
// issuer and serial and key identifier, as the node's content asks, and the CRLs.
#include <xmlsec/base64.h>
#include <xmlsec/bn.h>
#include <xmlsec/keyinfo.h>
#include <xmlsec/keys.h>
#include <xmlsec/keysdata.h>
#include <xmlsec/x509.h>
#include <xmlsec/xmltree.h>

#include "mscrypto/private.h"

namespace mscrypto {

namespace {

// Writes the certificates and CRLs of a key into an X509Data element. The entry point at the end
// gets a bit mask of wanted child kinds from the node, then runs the selected writers for one
// certificate after another and, if asked, writes the CRLs last. A writer turns a piece of the
// context into text, finds or adds the child element and stores the text in it. Text buffers are
// freed by the writer that got them, while the entry point releases the contexts. The first
// failure ends the write with -1.
const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
const char kX509[] = "x509";

// Shared by the certificate and CRL writers. A missing or empty encoding is reported under the
// name in subject and gives null, as does a failed encode; otherwise the caller frees the result
// with xmlFree.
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

// Converts an encoded X.500 name to UTF-8 text, which the caller frees with xmlFree. It serves
// both subject and issuer names; nm itself must not be null, as it is dereferenced at once.
xmlChar* xmlSecMSCryptoX509NameWrite(PCERT_NAME_BLOB nm) {
    xmlSecAssert2(nm->pbData != NULL, NULL);
    xmlSecAssert2(nm->cbData > 0, NULL);
    // The reverse flag lists the name parts from last to first: a name encoded as C=US, O=Org,
    // CN=A becomes CN=A, O=Org, C=US.
    const DWORD type = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
    // The call without a buffer only measures. The count includes the terminating zero, so CN=A
    // gives 5 and the buffer below gets 6 bytes.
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
    // CertNameToStrA writes in the ANSI code page while libxml2 expects UTF-8, so the text is
    // converted into a new string and buf is freed whether or not that worked.
    xmlChar* res = xmlSecMSCryptoConvertTstrToUtf8(buf);
    if (res == NULL) {
        MSC_CALL_ERROR(NULL, "xmlSecMSCryptoConvertTstrToUtf8");
    }
    xmlFree(buf);
    return res;
}

// The text is made before the child element, so a failed encode adds no empty element to the tree.
int xmlSecMSCryptoX509CertificateNodeWrite(PCCERT_CONTEXT cert, xmlNodePtr node,
                                           xmlSecKeyInfoCtxPtr keyInfoCtx) {
    xmlChar* text = base64Of(cert->pbCertEncoded, cert->cbCertEncoded, keyInfoCtx->base64LineSize,
                             "cert->pbCertEncoded");
    if (text == NULL) {
        MSC_CALL_ERROR(NULL, "xmlSecMSCryptoX509CertBase64DerWrite");
        return -1;
    }
    // An empty child of this name already in the node is filled first, and a new one is appended
    // when none is left. With two certificates and one empty placeholder, the first fills the
    // placeholder and the second gets a new element.
    xmlNodePtr cur = xmlSecEnsureEmptyChild(node, xmlSecNodeX509Certificate, xmlSecDSigNs);
    if (cur == NULL) {
        MSC_CALL_ERROR(NULL, "xmlSecEnsureEmptyChild(NodeX509Certificate)");
        xmlFree(text);
        return -1;
    }
    // xmlNodeSetContent expects text that is already escaped. Base64 contains neither an ampersand
    // nor an angle bracket, so it can go in as it is.
    xmlNodeSetContent(cur, text);
    xmlFree(text);
    return 0;
}

// The context parameter is unnamed because it is not used; it is there so that the function fits
// the step type of the writer table.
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
    // Names can hold characters that are special in XML, as in O=A & B, so this call escapes them,
    // unlike the plain call used for base64.
    int res = xmlSecNodeEncodeAndSetContent(cur, text);
    xmlFree(text);
    if (res < 0) {
        MSC_CALL_ERROR(NULL, "xmlSecNodeEncodeAndSetContent");
        return -1;
    }
    return 0;
}

// Writes a serial number as decimal text. Once xmlSecBnInitialize has succeeded, every way out
// must pass through xmlSecBnFinalize to release the number's buffer.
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
    // The 1 asks for the byte reversal and the 0 for no line breaks. Stored bytes 10 27 in hex are
    // read as 2710 in hex, and the node gets 10000.
    if (xmlSecBnSetNodeValue(&bn, node, xmlSecBnDec, 1, 0) < 0) {
        MSC_CALL_ERROR(NULL, "xmlSecBnSetNodeValue");
        xmlSecBnFinalize(&bn);
        return -1;
    }
    xmlSecBnFinalize(&bn);
    return 0;
}

// Builds an element with two children, in contrast to the single text node of the other writers.
int xmlSecMSCryptoX509IssuerSerialNodeWrite(PCCERT_CONTEXT cert, xmlNodePtr node,
                                            xmlSecKeyInfoCtxPtr) {
    xmlNodePtr serial = xmlSecEnsureEmptyChild(node, xmlSecNodeX509IssuerSerial, xmlSecDSigNs);
    if (serial == NULL) {
        MSC_CALL_ERROR(NULL, "xmlSecEnsureEmptyChild(NodeX509IssuerSerial)");
        return -1;
    }
    // The issuer name is created before the serial number because the order matters: the X509Data
    // reader rejects the pair the other way round.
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
    // The result is kept in res so that text is freed once, before success and failure part ways.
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

// Returns the key identifier as base64 text that the caller frees, or null. A certificate without
// the extension is refused, so asking for key identifiers makes the whole write fail when one
// certificate lacks it.
xmlChar* xmlSecMSCryptoX509SKIWrite(PCCERT_CONTEXT cert) {
    // Only the presence of the extension matters; its value is not read here. Without this check
    // Windows could answer the property query below with a hash of the public key, and an
    // identifier the certificate does not state would be written.
    PCERT_EXTENSION ext = CertFindExtension(
        szOID_SUBJECT_KEY_IDENTIFIER, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
    if (ext == NULL) {
        MSC_PLATFORM_ERROR(NULL, "CertFindExtension");
        return NULL;
    }
    DWORD size = 0;
    // The first query passes no buffer and just sets size; a length of zero is treated as a
    // failure, so xmlMalloc is not called for nothing.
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
    // On input size is the room in buf and on output the bytes written, which is the length the
    // encoder must use.
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_IDENTIFIER_PROP_ID, buf, &size) ||
        size == 0) {
        MSC_PLATFORM_ERROR(NULL, "CertGetCertificateContextProperty");
        xmlFree(buf);
        return NULL;
    }
    // Line size 0 keeps the identifier on one line, whereas certificates and CRLs follow the line
    // size of the context.
    xmlChar* res = xmlSecBase64Encode(buf, size, 0);
    if (res == NULL) {
        MSC_CALL_ERROR(NULL, "xmlSecBase64Encode");
    }
    xmlFree(buf);
    return res;
}

// The identifier is computed before the element is looked up, so a certificate without one leaves
// no empty element behind.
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

// Takes a CRL instead of a certificate, so it does not fit the table of certificate writers and is
// called directly by the entry point.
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
// This wrapper exists so that the deprecation warning is silenced for one call and stays active
// for the rest of the source.
int nodeContent(xmlNodePtr node, xmlSecKeyInfoCtxPtr keyInfoCtx) {
    return xmlSecX509DataGetNodeContent(node, keyInfoCtx);
}
#pragma GCC diagnostic pop

}  // namespace

// Returns 0 when everything asked for was written or the key has no X509 data, and -1 on the first
// failure. Elements written before a failure stay in the node.
int xmlSecMSCryptoKeyDataX509XmlWrite(xmlSecKeyDataId id, xmlSecKeyPtr key, xmlNodePtr node,
                                      xmlSecKeyInfoCtxPtr keyInfoCtx) {
    xmlSecAssert2(id == xmlSecMSCryptoKeyDataX509GetKlass(), -1);
    xmlSecAssert2(key != NULL, -1);
    xmlSecAssert2(node != NULL, -1);
    xmlSecAssert2(keyInfoCtx != NULL, -1);
    int content = nodeContent(node, keyInfoCtx);
    if (content < 0) {
        xmlSecError(XMLSEC_ERRORS_HERE, kX509, "xmlSecX509DataGetNodeContent",
                    XMLSEC_ERRORS_R_XMLSEC_FAILED, "content=%d", content);
        return -1;
    }
    // Zero means the node names no kind of content, so the library default mask applies; negative
    // values were already turned away above.
    if (content == 0) {
        content = XMLSEC_X509DATA_DEFAULT;
    }
    // The key keeps ownership of this data, so it is not freed here.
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
    // Row order is output order within one certificate. With the certificate and subject name bits
    // set, two certificates and an empty node, the children come out as certificate, subject,
    // certificate, subject.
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
            // The bit test comes first, so a writer runs only when its kind was requested; a
            // certificate without a key identifier does no harm unless that bit is set.
            if ((content & c.bit) != 0 && c.step(cert, node, keyInfoCtx) < 0) {
                xmlSecError(XMLSEC_ERRORS_HERE, kX509, c.stepName, XMLSEC_ERRORS_R_XMLSEC_FAILED,
                            "pos=%d", (int)pos);
                CertFreeCertificateContext(cert);
                return -1;
            }
        }
        // GetCert hands over a reference that must be released once per pass, here or on the
        // failure path above.
        CertFreeCertificateContext(cert);
    }
    // CRLs belong to the key data as a whole, not to one certificate, so they get their own loop
    // after the certificates; n is reused for their count.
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

}  // namespace mscrypto
