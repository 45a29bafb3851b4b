// The "x509-store": trusted and untrusted certificate collections of a keys manager, certificate
// look-up by the names an X509Data element gives, and the choice and verification of a key's end
// certificate (the backend's own chain walk, its path judged by the platform chain engine's rules,
// then the platform chain engine).
#include <xmlsec/base64.h>
#include <xmlsec/bn.h>
#include <xmlsec/keyinfo.h>
#include <xmlsec/keysdata.h>

#include <cstring>
#include <vector>

#include "capi/chain.h"
#include "capi/revocation.h"
#include "mscrypto/private.h"
#include "win32/win32.h"

namespace {

// Chooses a key's end certificate from the certificates that came with a document and decides
// whether it may be used. Names given as text are encoded in several forms until one matches a
// certificate, and a slower comparison in one common encoding is the last resort. Verification
// first climbs from issuer to issuer towards the trusted collection, checking time, signature,
// document CRLs and CA rules. If that fails, the platform's chain engine is asked, unless it has
// been switched off. The two collections are opened when the store is initialized, shared by the
// look-ups and the verification, and closed when it is finalized.
const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Certificates that name each other as issuers must not make the walk descend without end.
const int kMaxChainDepth = 16;
// Flags of a failure that is none of the platform's checks (a chain that does not end in trust).
const DWORD kChainFailed = 0x80000000;

struct xmlSecMSCryptoX509StoreCtx {
    HCERTSTORE trusted;
    HCERTSTORE untrusted;
    int dontUseSystemTrustedCerts;
};

// The library allocates this many bytes for a store object, so the context lies directly behind
// the base structure in one block. storeCtx relies on exactly this layout, and both must change
// together.
const xmlSecSize kStoreSize = sizeof(xmlSecKeyDataStore) + sizeof(xmlSecMSCryptoX509StoreCtx);

// Does plain pointer arithmetic without checking the store's type, so callers check the store id
// first. On a store of another class the result would point at foreign memory.
xmlSecMSCryptoX509StoreCtx* storeCtx(xmlSecKeyDataStorePtr store) {
    return reinterpret_cast<xmlSecMSCryptoX509StoreCtx*>(reinterpret_cast<xmlSecByte*>(store) +
                                                         sizeof(xmlSecKeyDataStore));
}

// Flag sets tried in this order by the look-ups, the first match winning. The reversed forms are
// needed because a name may be written from its most specific part, as in "CN=a,O=b", while the
// certificate encodes O before CN. The last two repeat the attempt without the UTF-8 flag, as the
// same text can then get another string type and so other bytes.
const DWORD kNameForms[] = {
    CERT_NAME_STR_ENABLE_UTF8_UNICODE_FLAG | CERT_OID_NAME_STR,
    CERT_NAME_STR_ENABLE_UTF8_UNICODE_FLAG | CERT_OID_NAME_STR | CERT_NAME_STR_REVERSE_FLAG,
    CERT_OID_NAME_STR,
    CERT_OID_NAME_STR | CERT_NAME_STR_REVERSE_FLAG,
};

int xmlSecMSCryptoX509StoreInitialize(xmlSecKeyDataStorePtr store);
void xmlSecMSCryptoX509StoreFinalize(xmlSecKeyDataStorePtr store);

// The address of this structure doubles as the store's id, which the checks at the start of the
// store methods compare.
const xmlSecKeyDataStoreKlass xmlSecMSCryptoX509StoreKlass = {
    sizeof(xmlSecKeyDataStoreKlass),
    kStoreSize,
    xmlSecNameX509Store,
    xmlSecMSCryptoX509StoreInitialize,
    xmlSecMSCryptoX509StoreFinalize,
    NULL,
    NULL,
};

// Makes the calling method return the given value when the store is of another class. Methods
// without a return value use xmlSecAssert directly.
#define MSC_ASSERT_STORE(store, ret) \
    xmlSecAssert2(xmlSecKeyDataStoreCheckId(store, &xmlSecMSCryptoX509StoreKlass), ret)

// A collection store with one memory store of its own as its first member.
HCERTSTORE openCollection() {
    // A collection holds no certificates itself, so it needs a member that accepts additions
    // before a certificate can be adopted into it.
    HCERTSTORE collection = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, NULL);
    if (collection == NULL) {
        MSC_PLATFORM_ERROR(MSC_NAME(xmlSecNameX509Store), "CertOpenStore");
        return NULL;
    }
    HCERTSTORE memory =
        CertOpenStore(CERT_STORE_PROV_MEMORY, kEncoding, 0, CERT_STORE_CREATE_NEW_FLAG, NULL);
    if (memory == NULL) {
        MSC_PLATFORM_ERROR(MSC_NAME(xmlSecNameX509Store), "CertOpenStore");
        CertCloseStore(collection, 0);
        return NULL;
    }
    // The flag lets certificates added to the collection be written into this member. Priority 1
    // ranks it below the stores adopted later with 2 or 3.
    if (!CertAddStoreToCollection(collection, memory, CERT_PHYSICAL_STORE_ADD_ENABLE_FLAG, 1)) {
        MSC_PLATFORM_ERROR(MSC_NAME(xmlSecNameX509Store), "CertAddStoreToCollection");
        CertCloseStore(memory, 0);
        CertCloseStore(collection, 0);
        return NULL;
    }
    // The collection keeps its own reference to the member, so closing this handle leaves the
    // memory store alive until the collection goes.
    CertCloseStore(memory, 0);
    return collection;
}

int xmlSecMSCryptoX509StoreInitialize(xmlSecKeyDataStorePtr store) {
    MSC_ASSERT_STORE(store, -1);
    xmlSecMSCryptoX509StoreCtx* ctx = storeCtx(store);
    // Cleared first, so that both handles start as null and dontUseSystemTrustedCerts as 0, which
    // means that the platform engine is consulted unless a caller turns it off.
    memset(ctx, 0, sizeof(*ctx));
    ctx->trusted = openCollection();
    if (ctx->trusted == NULL) {
        return -1;
    }
    ctx->untrusted = openCollection();
    if (ctx->untrusted == NULL) {
        CertCloseStore(ctx->trusted, 0);
        // Either both collections exist or neither does. Clearing the closed handle keeps a later
        // finalize from closing it a second time.
        memset(ctx, 0, sizeof(*ctx));
        return -1;
    }
    return 0;
}

// Accepts a partly or never initialized context, because null handles are skipped, and clears the
// context so that no closed handle stays behind.
void xmlSecMSCryptoX509StoreFinalize(xmlSecKeyDataStorePtr store) {
    xmlSecAssert(xmlSecKeyDataStoreCheckId(store, &xmlSecMSCryptoX509StoreKlass));
    xmlSecMSCryptoX509StoreCtx* ctx = storeCtx(store);
    if (ctx->trusted != NULL) {
        CertCloseStore(ctx->trusted, 0);
    }
    if (ctx->untrusted != NULL) {
        CertCloseStore(ctx->untrusted, 0);
    }
    memset(ctx, 0, sizeof(*ctx));
}

// The text of a look-up, with "emailAddress=" spelt as the platform's "E=".
char* xmlSecMSCryptoX509GetCertName(const xmlChar* name) {
    xmlSecAssert2(name != 0, NULL);
    xmlChar* copy = xmlStrdup(name);
    if (copy == NULL) {
        xmlSecError(XMLSEC_ERRORS_HERE, NULL, "xmlStrdup", XMLSEC_ERRORS_R_STRDUP_FAILED,
                    "size=%lu", (unsigned long)xmlStrlen(name));
        return NULL;
    }
    static const char kEmail[] = "emailAddress=";
    // The padding keeps the length unchanged, so the text can be overwritten in place without
    // moving the rest. The blanks end up before the attribute type, where the platform's name
    // parser skips them.
    static const char kShort[] = "           E=";  // 13 characters for 13
    // Each round removes the occurrence it found, so searching again from the start of the copy
    // comes to an end.
    for (xmlChar* p = (xmlChar*)xmlStrstr(copy, BAD_CAST kEmail); p != NULL;
         p = (xmlChar*)xmlStrstr(copy, BAD_CAST kEmail)) {
        memcpy(p, kShort, sizeof(kShort) - 1);
    }
    char* res = xmlSecMSCryptoConvertUtf8ToTstr(copy);
    if (res == NULL) {
        MSC_CALL_ERROR(NULL, "xmlSecMSCryptoConvertUtf8ToTstr");
    }
    xmlFree(copy);
    return res;
}

// Encodes a textual name in two calls, the first for the size and the second for the bytes. A null
// result without an error report is normal, since callers try several forms and go on to the next.
// On success the caller frees the buffer with xmlFree, and len holds the encoded size without the
// spare byte.
BYTE* xmlSecMSCryptoCertStrToName(DWORD encoding, LPCSTR text, DWORD flags, DWORD* len) {
    xmlSecAssert2(text != NULL, NULL);
    xmlSecAssert2(len != NULL, NULL);
    if (!CertStrToNameA(encoding, text, flags, NULL, NULL, len, NULL)) {
        return NULL;  // this form does not fit the text
    }
    BYTE* buf = static_cast<BYTE*>(xmlMalloc((size_t)*len + 1));
    if (buf == NULL) {
        xmlSecError(XMLSEC_ERRORS_HERE, NULL, "xmlMalloc", XMLSEC_ERRORS_R_MALLOC_FAILED,
                    "size=%lu", (unsigned long)*len + 1);
        return NULL;
    }
    memset(buf, 0, (size_t)*len + 1);
    // Here len is input as well as output: it carries the size that the first call gave. A failure
    // now is unexpected, as the text has already been parsed once, and so it is reported.
    if (!CertStrToNameA(encoding, text, flags, NULL, buf, len, NULL)) {
        MSC_PLATFORM_ERROR(NULL, "CertStrToName");
        xmlFree(buf);
        return NULL;
    }
    return buf;
}

// Names compare by their encoding, and the forms above encode printable text as PrintableString,
// while OpenSSL and most current CAs write UTF8String. When no form matches, both the text and
// each certificate's name are brought to one encoding (all directory strings UTF-8) and compared.
const DWORD kCanonicalForm = CERT_NAME_STR_FORCE_UTF8_DIR_STR_FLAG | CERT_OID_NAME_STR;

// An empty vector stands for text that could not be encoded. A successful encoding has at least a
// tag and a length byte, so the two cases cannot be confused.
std::vector<BYTE> canonicalOfText(LPCSTR text, DWORD flags) {
    DWORD len = 0;
    BYTE* encoded = xmlSecMSCryptoCertStrToName(kEncoding, text, flags, &len);
    if (encoded == NULL) {
        return std::vector<BYTE>();
    }
    std::vector<BYTE> res(encoded, encoded + len);
    xmlFree(encoded);
    return res;
}

// Turns the encoded name into text and encodes that text again with UTF-8 strings forced. Two
// names that differ just in string type, such as PrintableString "a" and UTF8String "a", thus give
// equal bytes. The text keeps the order of the encoding, so no reversal is needed on this side.
std::vector<BYTE> canonicalOfName(PCERT_NAME_BLOB name) {
    const DWORD type = CERT_X500_NAME_STR;
    DWORD n = CertNameToStrA(kEncoding, name, type, NULL, 0);
    if (n == 0) {
        return std::vector<BYTE>();
    }
    std::vector<char> text(n + 1, '\0');
    if (CertNameToStrA(kEncoding, name, type, text.data(), n + 1) == 0) {
        return std::vector<BYTE>();
    }
    return canonicalOfText(text.data(), kCanonicalForm);
}

// Compares two numbers stored least significant byte first, ignoring zero bytes at the top. For
// example, 128 may be stored as 80 00, where the zero keeps the sign positive, or just as 80; both
// are trimmed to 80 and are equal. One byte is always kept, so a serial number of zero still
// compares.
bool sameSerial(const CRYPT_INTEGER_BLOB& a, const xmlSecByte* b, xmlSecSize nb) {
    DWORD na = a.cbData;
    while (na > 1 && a.pbData[na - 1] == 0) {
        --na;
    }
    while (nb > 1 && b[nb - 1] == 0) {
        --nb;
    }
    return na == nb && memcmp(a.pbData, b, na) == 0;
}

// The certificate whose subject (serial null) or whose issuer and serial match the text.
PCCERT_CONTEXT findByCanonicalName(HCERTSTORE store, LPCSTR text, const xmlSecByte* serial,
                                   xmlSecSize serialSize) {
    // The certificate's name is built in one order, so the text is prepared in both. One of the
    // two may fail to encode and stay empty without ending the search.
    std::vector<BYTE> asWritten = canonicalOfText(text, kCanonicalForm);
    std::vector<BYTE> reversed = canonicalOfText(text, kCanonicalForm | CERT_NAME_STR_REVERSE_FLAG);
    if (asWritten.empty() && reversed.empty()) {
        return NULL;
    }
    // The enumeration frees the certificate passed back to it, so continuing needs no release. A
    // match leaves the loop before that happens, and its reference passes to the caller.
    for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, NULL); cert != NULL;
         cert = CertEnumCertificatesInStore(store, cert)) {
        if (serial != NULL && !sameSerial(cert->pCertInfo->SerialNumber, serial, serialSize)) {
            continue;
        }
        std::vector<BYTE> name =
            canonicalOfName(serial != NULL ? &cert->pCertInfo->Issuer : &cert->pCertInfo->Subject);
        // An empty name means that the certificate's name could not be converted. Without this
        // test it would equal a text form that also failed, and an unrelated certificate would be
        // returned.
        if (!name.empty() && (name == asWritten || name == reversed)) {
            return cert;
        }
    }
    return NULL;
}

// Converts the decimal serial number once and then tries the issuer name in each form until a
// certificate matches. The result belongs to the caller; null covers both a failed conversion and
// no match.
PCCERT_CONTEXT findByIssuerSerial(HCERTSTORE store, const xmlChar* issuerName,
                                  const xmlChar* issuerSerial) {
    xmlSecBn bn;
    if (xmlSecBnInitialize(&bn, 0) < 0) {
        MSC_CALL_ERROR(NULL, "xmlSecBnInitialize");
        return NULL;
    }
    if (xmlSecBnFromDecString(&bn, issuerSerial) < 0) {
        MSC_CALL_ERROR(NULL, "xmlSecBnFromDecString");
        xmlSecBnFinalize(&bn);
        return NULL;
    }
    // CryptoAPI keeps serial numbers least significant byte first.
    if (xmlSecBnReverse(&bn) < 0) {
        MSC_CALL_ERROR(NULL, "xmlSecBnReverse");
        xmlSecBnFinalize(&bn);
        return NULL;
    }
    char* name = xmlSecMSCryptoX509GetCertName(issuerName);
    if (name == NULL) {
        MSC_CALL_ERROR(NULL, "xmlSecMSCryptoX509GetCertName(issuerName)");
        xmlSecBnFinalize(&bn);
        return NULL;
    }
    PCCERT_CONTEXT found = NULL;
    for (DWORD form : kNameForms) {
        DWORD len = 0;
        BYTE* encoded = xmlSecMSCryptoCertStrToName(kEncoding, name, form, &len);
        if (encoded == NULL) {
            continue;
        }
        CERT_INFO info;
        // This kind of search looks at the issuer and serial number of the structure, so the other
        // fields stay zero. The serial bytes are lent by bn, which must live until the last search
        // is over.
        memset(&info, 0, sizeof(info));
        info.SerialNumber.pbData = xmlSecBnGetData(&bn);
        info.SerialNumber.cbData = xmlSecBnGetSize(&bn);
        info.Issuer.pbData = encoded;
        info.Issuer.cbData = len;
        found =
            CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_SUBJECT_CERT, &info, NULL);
        xmlFree(encoded);
        if (found != NULL) {
            break;
        }
    }
    if (found == NULL) {
        found = findByCanonicalName(store, name, xmlSecBnGetData(&bn), xmlSecBnGetSize(&bn));
    }
    xmlFree(name);
    xmlSecBnFinalize(&bn);
    return found;
}

PCCERT_CONTEXT findBySki(HCERTSTORE store, const xmlChar* ski) {
    // Decoding overwrites its input, and the caller's string is const, so the work is done on a
    // copy. The copy then holds the raw identifier bytes and must outlive the search below.
    xmlChar* copy = xmlStrdup(ski);
    if (copy == NULL) {
        xmlSecError(XMLSEC_ERRORS_HERE, NULL, "xmlStrdup", XMLSEC_ERRORS_R_STRDUP_FAILED,
                    "size=%lu", (unsigned long)xmlStrlen(ski));
        return NULL;
    }
    xmlSecSize n = 0;
    if (xmlSecBase64DecodeInPlace(copy, &n) < 0) {
        MSC_CALL_ERROR(NULL, "xmlSecBase64Decode");
        xmlFree(copy);
        return NULL;
    }
    CRYPT_HASH_BLOB blob;
    blob.cbData = (DWORD)n;
    blob.pbData = copy;
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_KEY_IDENTIFIER, &blob, NULL);
    xmlFree(copy);
    return found;
}

// Reports one cause although several flags may be set, in the order signature, time, revocation.
// With both the signature and the time flag set, only the signature is named. A value such as
// kChainFailed, which has none of these bits, reaches the general message at the end.
void xmlSecMSCryptoX509StoreCertError(xmlSecKeyDataStorePtr store, PCCERT_CONTEXT cert,
                                      DWORD flags) {
    xmlSecAssert(xmlSecKeyDataStoreCheckId(store, &xmlSecMSCryptoX509StoreKlass));
    xmlSecAssert(cert != NULL);
    xmlSecAssert(flags != 0);
    xmlChar* subject = xmlSecMSCryptoX509GetNameString(cert, CERT_NAME_RDN_TYPE, 0, NULL);
    if (subject == NULL) {
        MSC_CALL_ERROR(NULL, "xmlSecMSCryptoX509GetNameString");
        return;
    }
    const char* name = MSC_NAME(xmlSecKeyDataStoreGetName(store));
    if (flags & CERT_STORE_SIGNATURE_FLAG) {
        xmlSecError(XMLSEC_ERRORS_HERE, name, NULL, XMLSEC_ERRORS_R_CERT_VERIFY_FAILED,
                    "signature failed, subject=%s", (const char*)subject);
    } else if (flags & CERT_STORE_TIME_VALIDITY_FLAG) {
        xmlSecError(XMLSEC_ERRORS_HERE, name, NULL, XMLSEC_ERRORS_R_CERT_HAS_EXPIRED, "subject=%s",
                    (const char*)subject);
    } else if ((flags & CERT_STORE_REVOCATION_FLAG) && (flags & CERT_STORE_NO_CRL_FLAG)) {
        xmlSecError(XMLSEC_ERRORS_HERE, name, NULL, XMLSEC_ERRORS_R_CERT_REVOKED,
                    "no crl, subject=%s", (const char*)subject);
    } else if (flags & CERT_STORE_REVOCATION_FLAG) {
        xmlSecError(XMLSEC_ERRORS_HERE, name, NULL, XMLSEC_ERRORS_R_CERT_REVOKED, "subject=%s",
                    (const char*)subject);
    } else {
        xmlSecError(XMLSEC_ERRORS_HERE, name, NULL, XMLSEC_ERRORS_R_CERT_VERIFY_FAILED,
                    "subject=%s", (const char*)subject);
    }
    xmlFree(subject);
}

// A certificate of the path that the CA rules refuse, by the chain engine's trust bits of it.
void pathRuleError(xmlSecKeyDataStorePtr store, PCCERT_CONTEXT cert, DWORD errors) {
    xmlChar* subject = xmlSecMSCryptoX509GetNameString(cert, CERT_NAME_RDN_TYPE, 0, NULL);
    if (subject == NULL) {
        MSC_CALL_ERROR(NULL, "xmlSecMSCryptoX509GetNameString");
        return;
    }
    const char* what = "path rules not met";
    if (errors & CERT_TRUST_INVALID_BASIC_CONSTRAINTS) {
        what = "not a CA, or its path length exceeded";
    } else if (errors & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) {
        what = "key usage without keyCertSign";
    } else if (errors & CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT) {
        what = "unsupported critical extension";
    } else if (errors & CERT_TRUST_INVALID_EXTENSION) {
        what = "malformed extension";
    } else if (errors &
               (CERT_TRUST_INVALID_NAME_CONSTRAINTS | CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT |
                CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT |
                CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT |
                CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT)) {
        what = "name constraints";
    } else if (errors & CERT_TRUST_INVALID_POLICY_CONSTRAINTS) {
        what = "policy constraints";
    }
    xmlSecError(XMLSEC_ERRORS_HERE, MSC_NAME(xmlSecKeyDataStoreGetName(store)), NULL,
                XMLSEC_ERRORS_R_CERT_VERIFY_FAILED, "%s, subject=%s", what, (const char*)subject);
    xmlFree(subject);
}

BOOL xmlSecMSCrypoVerifyCertTime(PCCERT_CONTEXT pCert, LPFILETIME pft) {
    xmlSecAssert2(pCert != NULL, FALSE);
    xmlSecAssert2(pCert->pCertInfo != NULL, FALSE);
    xmlSecAssert2(pft != NULL, FALSE);
    // Both bounds are inclusive.
    if (CSP_CompareFileTime(&pCert->pCertInfo->NotBefore, pft) == 1 ||
        CSP_CompareFileTime(&pCert->pCertInfo->NotAfter, pft) == -1) {
        return FALSE;
    }
    return TRUE;
}

// RFC 5280 6.3.3 by the platform's CRL rule, over the CRLs that came with the document: one
// counts against the certificate only when its issuer (or a CRL signer the issuer delegated to)
// signed it, it is current at the time and it covers the certificate. Nothing is fetched here.
// TRUE when such a CRL revokes it, or when the rule cannot be applied (fails closed).
BOOL xmlSecMSCryptoRevokedByDocCrls(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer, LPFILETIME time,
                                    HCERTSTORE doc, HCERTSTORE untrusted, HCERTSTORE trusted) {
    xmlSecAssert2(cert != NULL, TRUE);
    xmlSecAssert2(issuer != NULL, TRUE);
    xmlSecAssert2(doc != NULL, TRUE);
    std::vector<PCCRL_CONTEXT> crls;
    for (PCCRL_CONTEXT crl = CertEnumCRLsInStore(doc, NULL); crl != NULL;
         crl = CertEnumCRLsInStore(doc, crl)) {
        // The enumeration releases the previous CRL at each step, so the list needs references of
        // its own. They are released after the check below.
        crls.push_back(CertDuplicateCRLContext(crl));
    }
    // Without CRLs in the document there is nothing that could revoke, so this is a plain no and
    // not the failure that answers TRUE.
    if (crls.empty()) {
        return FALSE;
    }
    // Besides the document's certificates, both collections are offered, since the signer of a
    // delegated CRL may be found in any of the three.
    HCERTSTORE stores[] = {doc, untrusted, trusted};
    TRV_CRL_CHECK_PARA para;
    memset(&para, 0, sizeof(para));
    para.cbSize = sizeof(para);
    para.pIssuerCert = issuer;
    para.cCrl = (DWORD)crls.size();
    para.rgpCrl = crls.data();
    para.cCertStore = 3;
    para.rgCertStore = stores;
    para.pftTimeToUse = time;
    para.dwFlags = TRV_CRL_CHECK_NO_RETRIEVAL;
    TRV_CRL_CHECK_STATUS status;
    memset(&status, 0, sizeof(status));
    status.cbSize = sizeof(status);
    BOOL checked = TrvVerifyRevocationByCrls(cert, &para, &status);
    for (PCCRL_CONTEXT crl : crls) {
        CertFreeCRLContext(crl);
    }
    if (!checked) {
        MSC_PLATFORM_ERROR(NULL, "TrvVerifyRevocationByCrls");
        return TRUE;
    }
    // The status hands back references to the CRLs it used, which have to be released here. Null
    // is accepted, so a missing base or delta CRL needs no test.
    CertFreeCRLContext(status.pBaseCrlContext);
    CertFreeCRLContext(status.pDeltaCrlContext);
    // Other status values, such as no CRL that covers the certificate, do not count as revoked.
    if (status.dwError == (DWORD)CRYPT_E_REVOKED) {
        xmlSecError(XMLSEC_ERRORS_HERE, NULL, NULL, XMLSEC_ERRORS_R_CERT_REVOKED, "details=%s",
                    "revoked by a CRL of its issuer that came with the document");
        return TRUE;
    }
    return FALSE;
}

// Trusted means equal to a certificate of the trusted collection: the same encoding, or the same
// subject and public key. A matching subject name alone is not enough.
BOOL isTrusted(HCERTSTORE trusted, PCCERT_CONTEXT cert) {
    // Several trusted certificates may share one subject, for instance after a CA renewed its key,
    // so the search goes on past a hit that differs. Passing the hit back releases it, which is
    // why only the early return frees it explicitly.
    for (PCCERT_CONTEXT hit = CertFindCertificateInStore(
             trusted, kEncoding, 0, CERT_FIND_SUBJECT_NAME, &cert->pCertInfo->Subject, NULL);
         hit != NULL;
         hit = CertFindCertificateInStore(trusted, kEncoding, 0, CERT_FIND_SUBJECT_NAME,
                                          &cert->pCertInfo->Subject, hit)) {
        bool same = (hit->cbCertEncoded == cert->cbCertEncoded &&
                     memcmp(hit->pbCertEncoded, cert->pbCertEncoded, cert->cbCertEncoded) == 0) ||
                    CertComparePublicKeyInfo(kEncoding, &hit->pCertInfo->SubjectPublicKeyInfo,
                                             &cert->pCertInfo->SubjectPublicKeyInfo);
        if (same) {
            CertFreeCertificateContext(hit);
            return TRUE;
        }
    }
    return FALSE;
}

// The issuer's signature on the certificate, and its revocation by the issuer's CRLs. The
// platform answers TRUE with the failed checks' flags left set; a revocation flag beside
// CERT_STORE_NO_CRL_FLAG only says that no CRL was at hand, which the document CRLs and the
// platform chain cover.
bool checkIssuer(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer, DWORD* flags) {
    *flags = CERT_STORE_SIGNATURE_FLAG | CERT_STORE_REVOCATION_FLAG;
    if (!CertVerifySubjectCertificateContext(cert, issuer, flags)) {
        // The callers report the failure with these flags, and the report insists on a nonzero
        // value, so a refusal without flags is put down to the signature.
        if (*flags == 0) {
            *flags = CERT_STORE_SIGNATURE_FLAG;
        }
        return false;
    }
    if (*flags & CERT_STORE_SIGNATURE_FLAG) {
        return false;
    }
    // Both bits set means that revocation could not be checked, and the certificate passes here.
    // The revocation bit alone means that a CRL did revoke it.
    if ((*flags & CERT_STORE_REVOCATION_FLAG) && !(*flags & CERT_STORE_NO_CRL_FLAG)) {
        return false;
    }
    return true;
}

// Gives the first certificate whose subject equals the issuer name. Names prove nothing, so
// callers must verify the signature before relying on it, and they free the result.
PCCERT_CONTEXT findIssuer(HCERTSTORE store, PCCERT_CONTEXT cert) {
    return CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_SUBJECT_NAME,
                                      &cert->pCertInfo->Issuer, NULL);
}

// State shared by the steps of one climb. The handles, the time and the store are borrowed from
// the caller and are not released here; path grows and shrinks with the recursion.
struct Walk {
    LPFILETIME time;
    HCERTSTORE trusted;
    HCERTSTORE untrusted;
    HCERTSTORE doc;
    xmlSecKeyDataStorePtr store;
    std::vector<PCCERT_CONTEXT> path;  // the certificates above the current one, lent
};

BOOL walkChain(Walk& w, PCCERT_CONTEXT cert);

bool revokedBy(const Walk& w, PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer) {
    return xmlSecMSCryptoRevokedByDocCrls(cert, issuer, w.time, w.doc, w.untrusted, w.trusted) !=
           FALSE;
}

// The path the walk reached trust by (the certificates above, cert, then anchor unless null),
// judged by the chain engine's rules of the certificates themselves: every issuer a CA within its
// path length whose key may sign certificates (only the anchor may lack basic constraints), no
// unsupported critical or malformed extension, names within the CAs' constraints, the policy
// constraints met.
bool pathAllowed(const Walk& w, PCCERT_CONTEXT cert, PCCERT_CONTEXT anchor) {
    // The list runs from the end certificate upwards, the order in which the walk collected it. It
    // is copied so that cert and the anchor can be appended without disturbing the walk's own
    // path.
    std::vector<PCCERT_CONTEXT> path(w.path);
    path.push_back(cert);
    if (anchor != NULL) {
        path.push_back(anchor);
    }
    // One entry per certificate at the same index, zero meaning no objection. A failed call is a
    // refusal as well, because then nothing has been judged.
    std::vector<DWORD> errors(path.size(), 0);
    if (!TrvJudgeCertPath((DWORD)path.size(), path.data(), errors.data())) {
        MSC_PLATFORM_ERROR(NULL, "TrvJudgeCertPath");
        return false;
    }
    for (size_t i = 0; i < path.size(); ++i) {
        if (errors[i] != 0) {
            pathRuleError(w.store, path[i], errors[i]);
            return false;
        }
    }
    return true;
}

// The document's CRLs against a trusted certificate that some other certificate issued: by the
// first issuer found whose key verifies it (none found, none of them speaks).
bool trustedRevoked(const Walk& w, PCCERT_CONTEXT cert) {
    // Only tells whether the document has a CRL at all, which spares the issuer search in the
    // common case without one.
    PCCRL_CONTEXT any = CertEnumCRLsInStore(w.doc, NULL);
    if (any == NULL) {
        return false;  // no issuer to look for
    }
    CertFreeCRLContext(any);
    for (HCERTSTORE store : {w.trusted, w.doc, w.untrusted}) {
        PCCERT_CONTEXT issuer = findIssuer(store, cert);
        if (issuer == NULL) {
            continue;
        }
        DWORD flags = CERT_STORE_SIGNATURE_FLAG;
        // Only the signature is asked for here. The call may return TRUE and still leave the flag
        // set to say that the check failed, so both answers are needed.
        bool signs = CertVerifySubjectCertificateContext(cert, issuer, &flags) && flags == 0;
        bool revoked = signs && revokedBy(w, cert, issuer);
        CertFreeCertificateContext(issuer);
        // The first issuer that really signed the certificate decides, whether it revokes or not.
        // One that merely shares the name is passed over and the next collection is tried.
        if (signs) {
            return revoked;
        }
    }
    return false;
}

BOOL xmlSecMSCryptoBuildCertChainManually(PCCERT_CONTEXT cert, LPFILETIME time, HCERTSTORE trusted,
                                          HCERTSTORE untrusted, HCERTSTORE doc,
                                          xmlSecKeyDataStorePtr store) {
    Walk w{time, trusted, untrusted, doc, store, {}};
    return walkChain(w, cert);
}

// Climbs one certificate per call until trust is reached or a check fails. It handles three cases
// in order: cert is itself trusted, its issuer is in the trusted collection, or its issuer comes
// from the document or the untrusted collection and is walked in turn. The caller keeps ownership
// of cert.
BOOL walkChain(Walk& w, PCCERT_CONTEXT cert) {
    // Catches loops early: if A names B as issuer and B names A, the third call sees A again in
    // the path and stops.
    for (PCCERT_CONTEXT seen : w.path) {
        if (CertCompareCertificate(kEncoding, seen->pCertInfo, cert->pCertInfo)) {
            xmlSecMSCryptoX509StoreCertError(w.store, cert, kChainFailed);
            return FALSE;
        }
    }
    // The path holds the certificates below this one, so sizes 0 to 15 pass and up to 16
    // certificates are examined. A trusted issuer found for the sixteenth may still be added as
    // the anchor.
    if ((int)w.path.size() >= kMaxChainDepth) {
        xmlSecError(XMLSEC_ERRORS_HERE, NULL, NULL, XMLSEC_ERRORS_R_CERT_VERIFY_FAILED,
                    "details=chain longer than %d certificates", kMaxChainDepth);
        return FALSE;
    }
    if (!xmlSecMSCrypoVerifyCertTime(cert, w.time)) {
        xmlSecMSCryptoX509StoreCertError(w.store, cert, CERT_STORE_TIME_VALIDITY_FLAG);
        return FALSE;
    }
    const bool selfIssued = CertCompareCertificateName(kEncoding, &cert->pCertInfo->Subject,
                                                       &cert->pCertInfo->Issuer) != FALSE;
    if (isTrusted(w.trusted, cert)) {
        // Applies even when the end certificate itself is trusted; the path is then that one
        // certificate.
        if (!pathAllowed(w, cert, NULL)) {
            return FALSE;
        }
        // A trusted certificate that is not self-issued still answers to its issuer's CRLs.
        return selfIssued || !trustedRevoked(w, cert) ? TRUE : FALSE;
    }
    if (selfIssued) {
        return FALSE;  // self-signed and not trusted
    }
    DWORD flags = 0;
    // The trusted collection is searched before the others, and a name match there settles the
    // outcome: if it fails a check, the issuers in the document are not tried.
    PCCERT_CONTEXT issuer = findIssuer(w.trusted, cert);
    if (issuer != NULL) {
        // The trusted issuer itself is not checked further.
        BOOL ok = checkIssuer(cert, issuer, &flags) ? TRUE : FALSE;
        if (!ok) {
            xmlSecMSCryptoX509StoreCertError(w.store, issuer, flags);
        } else if (revokedBy(w, cert, issuer) || !pathAllowed(w, cert, issuer)) {
            ok = FALSE;
        }
        CertFreeCertificateContext(issuer);
        return ok;
    }
    bool fromDoc = true;
    // Certificates sent with the document take precedence over the untrusted collection. Either
    // kind is just a link and has to lead to trust further up.
    issuer = findIssuer(w.doc, cert);
    if (issuer == NULL) {
        fromDoc = false;
        issuer = findIssuer(w.untrusted, cert);
    }
    if (issuer == NULL) {
        return FALSE;
    }
    if (!checkIssuer(cert, issuer, &flags)) {
        xmlSecMSCryptoX509StoreCertError(w.store, issuer, flags);
        CertFreeCertificateContext(issuer);
        return FALSE;
    }
    if (revokedBy(w, cert, issuer)) {
        CertFreeCertificateContext(issuer);
        return FALSE;
    }
    // The path only borrows cert, which stays valid because the caller holds it during the
    // recursion. The push and the pop must stay paired, or the loop check, the depth limit and the
    // path rules would see wrong certificates.
    w.path.push_back(cert);
    BOOL ok = walkChain(w, issuer);
    w.path.pop_back();
    // Adds a report for an issuer taken from the document whose own chain did not hold. Calls
    // further down add theirs as the recursion unwinds.
    if (!ok && fromDoc) {
        xmlSecMSCryptoX509StoreCertError(w.store, issuer, kChainFailed);
    }
    CertFreeCertificateContext(issuer);
    return ok;
}

// Lets the platform build and judge the chain against the system's own trusted roots. The
// document's certificates and the untrusted collection serve as extra material for finding
// issuers; the store's trusted collection is not passed and has no say here.
BOOL xmlSecBuildChainUsingWinapi(PCCERT_CONTEXT cert, LPFILETIME time, HCERTSTORE untrusted,
                                 HCERTSTORE doc) {
    HCERTSTORE collection = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, NULL);
    if (collection == NULL) {
        MSC_PLATFORM_ERROR(NULL, "CertOpenStore");
        return FALSE;
    }
    if (!CertAddStoreToCollection(collection, doc, 0, 0) ||
        !CertAddStoreToCollection(collection, untrusted, 0, 0)) {
        MSC_PLATFORM_ERROR(NULL, "CertAddStoreToCollection");
        CertCloseStore(collection, 0);
        return FALSE;
    }
    CERT_CHAIN_PARA para;
    memset(&para, 0, sizeof(para));
    para.cbSize = CERT_CHAIN_PARA_CLASSIC_SIZE;
    PCCERT_CHAIN_CONTEXT chain = NULL;
    if (!CertGetCertificateChain(NULL, cert, time, collection, &para,
                                 CERT_CHAIN_REVOCATION_CHECK_CHAIN, NULL, &chain)) {
        MSC_PLATFORM_ERROR(NULL, "CertGetCertificateChain");
        CertCloseStore(collection, 0);
        return FALSE;
    }
    // Compares the whole status, so the second attempt is made only when unknown revocation is the
    // sole complaint. A root often offers no revocation information of its own, and the repeat
    // leaves it out of that check. Any further error bit, an expired certificate for example, goes
    // straight to the refusal below.
    if (chain->TrustStatus.dwErrorStatus == CERT_TRUST_REVOCATION_STATUS_UNKNOWN) {
        CertFreeCertificateChain(chain);
        chain = NULL;
        if (!CertGetCertificateChain(NULL, cert, time, collection, &para,
                                     CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT, NULL,
                                     &chain)) {
            MSC_PLATFORM_ERROR(NULL, "CertGetCertificateChain");
            CertCloseStore(collection, 0);
            return FALSE;
        }
    }
    // Requires a status without a single error bit, so revocation still unknown after the second
    // attempt also refuses the chain.
    BOOL ok = chain->TrustStatus.dwErrorStatus == CERT_TRUST_NO_ERROR ? TRUE : FALSE;
    CertFreeCertificateChain(chain);
    CertCloseStore(collection, 0);
    return ok;
}

BOOL xmlSecMSCryptoX509StoreConstructCertsChain(xmlSecKeyDataStorePtr store, PCCERT_CONTEXT cert,
                                                HCERTSTORE certs, xmlSecKeyInfoCtxPtr keyInfoCtx) {
    MSC_ASSERT_STORE(store, FALSE);
    xmlSecAssert2(cert->pCertInfo != NULL, FALSE);
    xmlSecMSCryptoX509StoreCtx* ctx = storeCtx(store);
    xmlSecAssert2(ctx->trusted != NULL, FALSE);
    xmlSecAssert2(ctx->untrusted != NULL, FALSE);

    FILETIME ft;
    if (keyInfoCtx->certsVerificationTime > 0) {
        // Converts seconds since 1970 into 100-nanosecond steps since 1601, the unit of FILETIME.
        // A time of 1 gives 10000000 + 116444736000000000 = 116444736010000000, split into high
        // 0x019DB1DE and low 0xD5D71680. Zero or a negative value means that no time was set, and
        // the current time is used.
        uint64_t t =
            (uint64_t)keyInfoCtx->certsVerificationTime * 10000000ULL + 116444736000000000ULL;
        ft.dwLowDateTime = (DWORD)(t & 0xFFFFFFFFu);
        ft.dwHighDateTime = (DWORD)(t >> 32);
    } else {
        GetSystemTimeAsFileTime(&ft);
    }
    // The walk can only end at a trusted certificate, so with an empty collection it is skipped,
    // along with the error reports it would cause.
    PCCERT_CONTEXT any = CertEnumCertificatesInStore(ctx->trusted, NULL);
    if (any != NULL) {
        CertFreeCertificateContext(any);
        if (xmlSecMSCryptoBuildCertChainManually(cert, &ft, ctx->trusted, ctx->untrusted, certs,
                                                 store)) {
            return TRUE;
        }
    }
    // Reached when the walk was skipped or did not succeed, so a certificate may still be accepted
    // through the system's roots.
    if (ctx->dontUseSystemTrustedCerts == 0) {
        return xmlSecBuildChainUsingWinapi(cert, &ft, ctx->untrusted, certs);
    }
    return FALSE;
}

// A certificate of the set that issued another, not self-signed, certificate of the set is not
// an end certificate.
bool issuesAnother(HCERTSTORE certs, PCCERT_CONTEXT cert) {
    for (PCCERT_CONTEXT hit = CertFindCertificateInStore(certs, kEncoding, 0, CERT_FIND_ISSUER_NAME,
                                                         &cert->pCertInfo->Subject, NULL);
         hit != NULL; hit = CertFindCertificateInStore(certs, kEncoding, 0, CERT_FIND_ISSUER_NAME,
                                                       &cert->pCertInfo->Subject, hit)) {
        // A self-signed certificate finds itself in this search. Without this test, a lone
        // self-signed certificate would count as an issuer and never be considered.
        if (!CertCompareCertificateName(kEncoding, &hit->pCertInfo->Subject,
                                        &hit->pCertInfo->Issuer)) {
            CertFreeCertificateContext(hit);
            return true;
        }
    }
    return false;
}

// The priority sets the place among the collection's members, both for searching and for choosing
// which member receives an added certificate. The caller's handle is not closed here, whether or
// not the call succeeds.
int addToCollection(xmlSecKeyDataStorePtr store, HCERTSTORE collection, HCERTSTORE member,
                    DWORD priority) {
    if (!CertAddStoreToCollection(collection, member, CERT_PHYSICAL_STORE_ADD_ENABLE_FLAG,
                                  priority)) {
        MSC_PLATFORM_ERROR(MSC_NAME(xmlSecKeyDataStoreGetName(store)), "CertAddStoreToCollection");
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

// Tries the subject, then issuer with serial number, then the key identifier, and returns the
// first hit without comparing it with the remaining criteria. The issuer name and serial number
// count only as a pair. With no criteria at all the result is null, and a certificate found must
// be freed by the caller.
PCCERT_CONTEXT xmlSecMSCryptoX509FindCert(HCERTSTORE store, const xmlChar* subjectName,
                                          const xmlChar* issuerName, const xmlChar* issuerSerial,
                                          const xmlChar* ski) {
    xmlSecAssert2(store != 0, NULL);
    PCCERT_CONTEXT found = NULL;
    if (subjectName != NULL) {
        char* name = xmlSecMSCryptoX509GetCertName(subjectName);
        if (name == NULL) {
            MSC_CALL_ERROR(NULL, "xmlSecMSCryptoX509GetCertName(subjectName)");
            return NULL;
        }
        found = xmlSecMSCryptoX509FindCertBySubject(store, name, kEncoding);
        xmlFree(name);
    }
    if (found == NULL && issuerName != NULL && issuerSerial != NULL) {
        found = findByIssuerSerial(store, issuerName, issuerSerial);
    }
    if (found == NULL && ski != NULL) {
        found = findBySki(store, ski);
    }
    return found;
}

xmlSecKeyDataStoreId xmlSecMSCryptoX509StoreGetKlass(void) {
    return &xmlSecMSCryptoX509StoreKlass;
}

PCCERT_CONTEXT xmlSecMSCryptoX509StoreFindCert(xmlSecKeyDataStorePtr store, xmlChar* subjectName,
                                               xmlChar* issuerName, xmlChar* issuerSerial,
                                               xmlChar* ski, xmlSecKeyInfoCtx* keyInfoCtx) {
    MSC_ASSERT_STORE(store, NULL);
    xmlSecAssert2(keyInfoCtx != NULL, NULL);
    xmlSecMSCryptoX509StoreCtx* ctx = storeCtx(store);
    PCCERT_CONTEXT found = NULL;
    // The untrusted collection is asked first with all criteria, then the trusted one. The result
    // does not tell which of them it came from, so finding a certificate says nothing about trust
    // in it.
    if (ctx->untrusted != NULL) {
        found =
            xmlSecMSCryptoX509FindCert(ctx->untrusted, subjectName, issuerName, issuerSerial, ski);
    }
    if (found == NULL && ctx->trusted != NULL) {
        found =
            xmlSecMSCryptoX509FindCert(ctx->trusted, subjectName, issuerName, issuerSerial, ski);
    }
    return found;
}

// Returns the first certificate of the set that issues no other and whose chain holds, or null
// when there is none. The caller owns the reference. The set also supplies the intermediate
// certificates and CRLs for the check.
PCCERT_CONTEXT xmlSecMSCryptoX509StoreVerify(xmlSecKeyDataStorePtr store, HCERTSTORE certs,
                                             xmlSecKeyInfoCtx* keyInfoCtx) {
    MSC_ASSERT_STORE(store, NULL);
    xmlSecAssert2(certs != NULL, NULL);
    xmlSecAssert2(keyInfoCtx != NULL, NULL);
    for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(certs, NULL); cert != NULL;
         cert = CertEnumCertificatesInStore(certs, cert)) {
        if (cert->pCertInfo == NULL) {
            CertFreeCertificateContext(cert);
            xmlSecAssert2(cert->pCertInfo != NULL, NULL);
        }
        if (issuesAnother(certs, cert)) {
            continue;
        }
        // With this flag the first end certificate in the set's order is returned with no check of
        // time, signature or trust.
        if ((keyInfoCtx->flags & XMLSEC_KEYINFO_FLAGS_X509DATA_DONT_VERIFY_CERTS) != 0) {
            return cert;
        }
        if (xmlSecMSCryptoX509StoreConstructCertsChain(store, cert, certs, keyInfoCtx)) {
            return cert;
        }
    }
    return NULL;
}

// Takes over the caller's reference only on success; after a return of -1 the caller still has to
// free the certificate.
int xmlSecMSCryptoX509StoreAdoptCert(xmlSecKeyDataStorePtr store, PCCERT_CONTEXT pCert,
                                     xmlSecKeyDataType type) {
    MSC_ASSERT_STORE(store, -1);
    xmlSecAssert2(pCert != NULL, -1);
    xmlSecMSCryptoX509StoreCtx* ctx = storeCtx(store);
    xmlSecAssert2(ctx->trusted != NULL, -1);
    xmlSecAssert2(ctx->untrusted != NULL, -1);
    HCERTSTORE target = NULL;
    if (type == xmlSecKeyDataTypeTrusted) {
        target = ctx->trusted;
    } else if (type == xmlSecKeyDataTypeNone) {
        target = ctx->untrusted;
    } else {
        xmlSecError(XMLSEC_ERRORS_HERE, MSC_NAME(xmlSecKeyDataStoreGetName(store)), NULL,
                    XMLSEC_ERRORS_R_INVALID_TYPE,
                    "invalid type for '%s': actual=%ld and expected %s", "type", (long)type,
                    "xmlSecKeyDataTypeTrusted, xmlSecKeyDataTypeNone");
        return -1;
    }
    // Adding does not look for duplicates, so adopting the same certificate twice leaves two
    // entries. The store holds its own context, which is why the caller's can be freed below.
    if (!CertAddCertificateContextToStore(target, pCert, CERT_STORE_ADD_ALWAYS, NULL)) {
        MSC_PLATFORM_ERROR(MSC_NAME(xmlSecKeyDataStoreGetName(store)),
                           "CertAddCertificateContextToStore");
        return -1;
    }
    CertFreeCertificateContext(pCert);
    return 0;
}

// Certificates of the key store join the trusted collection, so they count as trust anchors in the
// walk. Priority 2 ranks them above the built-in memory store.
int xmlSecMSCryptoX509StoreAdoptKeyStore(xmlSecKeyDataStorePtr store, HCERTSTORE keyStore) {
    MSC_ASSERT_STORE(store, -1);
    xmlSecAssert2(keyStore != NULL, -1);
    xmlSecAssert2(storeCtx(store)->trusted != NULL, -1);
    return addToCollection(store, storeCtx(store)->trusted, keyStore, 2);
}

// With priority 3 this store is searched before the key store and the built-in memory store.
int xmlSecMSCryptoX509StoreAdoptTrustedStore(xmlSecKeyDataStorePtr store, HCERTSTORE trustedStore) {
    MSC_ASSERT_STORE(store, -1);
    xmlSecAssert2(trustedStore != NULL, -1);
    xmlSecAssert2(storeCtx(store)->trusted != NULL, -1);
    return addToCollection(store, storeCtx(store)->trusted, trustedStore, 3);
}

// Its certificates can serve as links of a chain but do not end one.
int xmlSecMSCryptoX509StoreAdoptUntrustedStore(xmlSecKeyDataStorePtr store,
                                               HCERTSTORE untrustedStore) {
    MSC_ASSERT_STORE(store, -1);
    xmlSecAssert2(untrustedStore != NULL, -1);
    xmlSecAssert2(storeCtx(store)->untrusted != NULL, -1);
    return addToCollection(store, storeCtx(store)->untrusted, untrustedStore, 2);
}

void xmlSecMSCryptoX509StoreEnableSystemTrustedCerts(xmlSecKeyDataStorePtr store, int val) {
    xmlSecAssert(xmlSecKeyDataStoreCheckId(store, &xmlSecMSCryptoX509StoreKlass));
    xmlSecAssert(storeCtx(store)->untrusted != NULL);
    // The context keeps the opposite sense of the argument, so that its zeroed initial state means
    // enabled: a val of 0 stores 1, and any other value stores 0.
    storeCtx(store)->dontUseSystemTrustedCerts = (val == 0) ? 1 : 0;
}

// Tries the exact encodings first, since the platform can search for those directly. Only when
// none matches is every certificate's name converted and compared, which is slower but independent
// of the string types used.
PCCERT_CONTEXT xmlSecMSCryptoX509FindCertBySubject(HCERTSTORE store, LPCSTR wcSubject,
                                                   DWORD dwCertEncodingType) {
    xmlSecAssert2(store != NULL, NULL);
    xmlSecAssert2(wcSubject != NULL, NULL);
    for (DWORD form : kNameForms) {
        DWORD len = 0;
        BYTE* encoded = xmlSecMSCryptoCertStrToName(dwCertEncodingType, wcSubject, form, &len);
        if (encoded == NULL) {
            continue;
        }
        CERT_NAME_BLOB blob;
        blob.cbData = len;
        blob.pbData = encoded;
        PCCERT_CONTEXT found = CertFindCertificateInStore(store, dwCertEncodingType, 0,
                                                          CERT_FIND_SUBJECT_NAME, &blob, NULL);
        xmlFree(encoded);
        if (found != NULL) {
            return found;
        }
    }
    return findByCanonicalName(store, wcSubject, NULL, 0);
}

// Asks for the length, then fetches the text and converts it to UTF-8. The intermediate buffer is
// freed here, and the caller frees the result with xmlFree. Null means that a step failed and has
// been reported.
xmlChar* xmlSecMSCryptoX509GetNameString(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags,
                                         void* pvTypePara) {
    xmlSecAssert2(pCertContext != NULL, NULL);
    DWORD n = CertGetNameStringA(pCertContext, dwType, dwFlags, pvTypePara, NULL, 0);
    if (n == 0) {
        MSC_PLATFORM_ERROR(NULL, "CertGetNameString");
        return NULL;
    }
    char* buf = static_cast<char*>(xmlMalloc((size_t)n + 1));
    if (buf == NULL) {
        xmlSecError(XMLSEC_ERRORS_HERE, NULL, "xmlMalloc", XMLSEC_ERRORS_R_MALLOC_FAILED,
                    "size=%lu", (unsigned long)n + 1);
        return NULL;
    }
    if (CertGetNameStringA(pCertContext, dwType, dwFlags, pvTypePara, buf, n) == 0) {
        MSC_PLATFORM_ERROR(NULL, "CertGetNameString");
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

}  // extern "C"
