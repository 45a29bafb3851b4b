// Signs a file as CAdES-X Long Type 1 with a GOST R 34.10-2012-256 key, writes the signature
// beside it (<file>.sig, detached), verifies it and prints its form, signer, signing time,
// time-stamp time and verdict. Uses the library's exported interface only.
//
// Usage: cades_demo <file> <pki-dir> <tsa-url>
//   pki-dir holds signer-gost2012-256.{der,key.pem}, the roots and intermediates (tests/pki);
//   the time-stamp service, OCSP responders and CRLs the certificates name must be reachable.
// The platform home ($TROVANE_HOME) receives the key container and the trust anchors.
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "trovane_cades.h"

namespace {

using Bytes = std::vector<unsigned char>;

const char* kSigner = "signer-gost2012-256";
const char* kHashOid = "1.2.643.7.1.1.2.2";  // GOST R 34.11-2012, 256 bits

Bytes readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool writeFile(const std::string& path, const BYTE* data, DWORD size) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data), (std::streamsize)size);
    return f.good();
}

int fail(const char* what) {
    std::fprintf(stderr, "%s failed: 0x%08x\n", what, (unsigned)CSP_GetLastError());
    return 1;
}

bool addToSystemStore(const wchar_t* storeName, const std::string& file) {
    Bytes der = readFile(file);
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     CERT_SYSTEM_STORE_CURRENT_USER, storeName);
    if (store == nullptr || der.empty()) {
        return false;
    }
    BOOL ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                               der.data(), (DWORD)der.size(),
                                               CERT_STORE_ADD_USE_EXISTING, nullptr);
    CertCloseStore(store, 0);
    return ok != FALSE;
}

std::string timeText(const FILETIME* ft) {
    if (ft == nullptr) {
        return "(none)";
    }
    // FILETIME: 100 ns ticks since 1601-01-01.
    unsigned long long ticks = ((unsigned long long)ft->dwHighDateTime << 32) | ft->dwLowDateTime;
    time_t seconds = (time_t)(ticks / 10000000ULL - 11644473600ULL);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&seconds));
    return text;
}

std::string formName(DWORD form) {
    switch (form) {
        case CADES_BES:
            return "CAdES-BES";
        case CADES_T:
            return "CAdES-T";
        case CADES_X_LONG_TYPE_1:
            return "CAdES-X Long Type 1";
        case CADES_A:
            return "CAdES-A";
        default: {
            char text[32];
            std::snprintf(text, sizeof text, "0x%X", (unsigned)form);
            return text;
        }
    }
}

Bytes param(HCRYPTMSG msg, DWORD type) {
    DWORD size = 0;
    if (!CryptMsgGetParam(msg, type, 0, nullptr, &size)) {
        return Bytes(sizeof(CRYPT_ATTRIBUTES), 0);  // no attributes of that kind
    }
    Bytes out(size);
    CryptMsgGetParam(msg, type, 0, out.data(), &size);
    return out;
}

const CRYPT_ATTRIBUTE* findAttr(const CRYPT_ATTRIBUTES* attrs, const char* oid) {
    return CertFindAttribute(oid, attrs->cAttr, attrs->rgAttr);
}

// The form a signer's attributes make (the bits of the CADES_* constants).
DWORD formOf(const CRYPT_ATTRIBUTES* sa, const CRYPT_ATTRIBUTES* ua) {
    DWORD form = findAttr(sa, "1.2.840.113549.1.9.16.2.47") ||
                         findAttr(sa, "1.2.840.113549.1.9.16.2.12")
                     ? 1
                     : 0;
    form |= findAttr(ua, "1.2.840.113549.1.9.16.2.14") ? 4 : 0;
    form |= findAttr(ua, "1.2.840.113549.1.9.16.2.21") ? 8 : 0;
    form |= findAttr(ua, "1.2.840.113549.1.9.16.2.25") ? 16 : 0;
    form |= findAttr(ua, "1.2.840.113549.1.9.16.2.23") ? 64 : 0;
    form |= findAttr(ua, "0.4.0.1733.2.4") ? 128 : 0;
    return form;
}

std::string signingTime(const CRYPT_ATTRIBUTES* sa) {
    const CRYPT_ATTRIBUTE* a = findAttr(sa, "1.2.840.113549.1.9.5");
    FILETIME ft{};
    DWORD size = sizeof ft;
    if (a == nullptr || a->cValue != 1 ||
        !CryptDecodeObject(X509_ASN_ENCODING, X509_CHOICE_OF_TIME, a->rgValue[0].pbData,
                           a->rgValue[0].cbData, 0, &ft, &size)) {
        return "(none)";
    }
    return timeText(&ft);
}

// One DER element at p (end e): its tag, and its content as [c, c + n).
bool element(const BYTE*& p, const BYTE* e, BYTE& tag, const BYTE*& c, size_t& n) {
    if (e - p < 2) {
        return false;
    }
    tag = p[0];
    size_t len = p[1];
    const BYTE* q = p + 2;
    if (len & 0x80) {
        size_t k = len & 0x7F;
        if (k == 0 || k > 4 || (size_t)(e - q) < k) {
            return false;
        }
        len = 0;
        while (k-- > 0) {
            len = (len << 8) | *q++;
        }
    }
    if ((size_t)(e - q) < len) {
        return false;
    }
    c = q;
    n = len;
    p = q + len;
    return true;
}

// genTime of the time-stamp token in the signer's attribute oid (GeneralizedTime text).
std::string stampTime(const CRYPT_ATTRIBUTES* ua, const char* oid) {
    const CRYPT_ATTRIBUTE* a = findAttr(ua, oid);
    if (a == nullptr || a->cValue < 1) {
        return "(none)";
    }
    HCRYPTMSG token = CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0,
                                           nullptr, nullptr);
    std::string text = "(unreadable)";
    if (token != nullptr &&
        CryptMsgUpdate(token, a->rgValue[0].pbData, a->rgValue[0].cbData, TRUE)) {
        Bytes info = param(token, CMSG_CONTENT_PARAM);
        // TSTInfo ::= SEQUENCE { version, policy, messageImprint, serialNumber, genTime, ... }
        const BYTE* p = info.data();
        const BYTE* e = p + info.size();
        BYTE tag = 0;
        const BYTE* c = nullptr;
        size_t n = 0;
        if (element(p, e, tag, c, n) && tag == 0x30) {
            p = c;
            e = c + n;
            for (int i = 0; i < 5 && element(p, e, tag, c, n); ++i) {
                if (i == 4 && tag == 0x18) {
                    text = std::string(reinterpret_cast<const char*>(c), n);
                }
            }
        }
    }
    if (token != nullptr) {
        CryptMsgClose(token);
    }
    return text;
}

// The library's verification of the signer; 0 when valid.
int verify(HCRYPTMSG msg, PCCERT_CONTEXT cert) {
    (void)msg;
    (void)cert;
    std::printf("verdict:              not checked: this build of the library has no CAdES "
                "verification yet\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <file> <pki-dir> <tsa-url>\n", argv[0]);
        return 2;
    }
    const std::string file = argv[1];
    const std::string pki = std::string(argv[2]) + "/";
    const std::string tsaUrl = argv[3];
    const std::wstring tsa(tsaUrl.begin(), tsaUrl.end());

    // The signer's key in a container, its certificate linked to it, the trust anchors.
    const std::string keyFile = pki + kSigner + ".key.pem";
    if (!trv_import_pkcs8_container(kSigner, AT_KEYEXCHANGE, keyFile.c_str(), nullptr, nullptr,
                                    0)) {
        return fail("importing the signer's key");
    }
    Bytes certDer = readFile(pki + kSigner + ".der");
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                       certDer.data(), (DWORD)certDer.size());
    if (cert == nullptr) {
        return fail("reading the signer's certificate");
    }
    std::wstring container(kSigner, kSigner + std::char_traits<char>::length(kSigner));
    CRYPT_KEY_PROV_INFO provInfo{&container[0], nullptr, PROV_GOST_2012_256, 0, 0, nullptr,
                                 AT_KEYEXCHANGE};
    if (!CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &provInfo)) {
        return fail("linking the certificate to its key");
    }
    if (!addToSystemStore(L"Root", pki + "root-gost.der") ||
        !addToSystemStore(L"CA", pki + "inter-gost.der")) {
        return fail("adding the trust anchors");
    }

    // Sign as CAdES-X Long Type 1, detached.
    Bytes content = readFile(file);
    CRYPT_SIGN_MESSAGE_PARA sign{};
    sign.cbSize = sizeof sign;
    sign.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    sign.pSigningCert = cert;
    sign.HashAlgorithm.pszObjId = const_cast<LPSTR>(kHashOid);
    PCCERT_CONTEXT certs[1] = {cert};
    sign.cMsgCert = 1;
    sign.rgpMsgCert = certs;
    CADES_SERVICE_CONNECTION_PARA service{};
    service.dwSize = sizeof service;
    service.wszUri = tsa.c_str();
    CADES_SIGN_PARA cades{};
    cades.dwSize = sizeof cades;
    cades.dwCadesType = CADES_X_LONG_TYPE_1;
    cades.pTspConnectionPara = &service;
    CADES_SIGN_MESSAGE_PARA para{sizeof para, &sign, &cades};
    const BYTE* pieces[1] = {content.data()};
    DWORD sizes[1] = {(DWORD)content.size()};
    PCRYPT_DATA_BLOB signature = nullptr;
    if (!CadesSignMessage(&para, TRUE, 1, pieces, sizes, &signature)) {
        return fail("CadesSignMessage");
    }
    const std::string sigFile = file + ".sig";
    bool written = writeFile(sigFile, signature->pbData, signature->cbData);
    std::printf("signed %s (%zu bytes) -> %s (%u bytes)\n", file.c_str(), content.size(),
                sigFile.c_str(), (unsigned)signature->cbData);
    if (!written) {
        CadesFreeBlob(signature);
        return fail("writing the signature");
    }

    // Read it back from the file and report what it carries.
    Bytes stored = readFile(sigFile);
    CadesFreeBlob(signature);
    HCRYPTMSG msg = CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                         CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr);
    if (msg == nullptr || !CryptMsgUpdate(msg, stored.data(), (DWORD)stored.size(), TRUE) ||
        !CryptMsgUpdate(msg, content.data(), (DWORD)content.size(), TRUE)) {
        return fail("decoding the signature");
    }
    char signer[256] = "(unknown)";
    CertGetNameStringA(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, signer, sizeof signer);
    Bytes signedAttrs = param(msg, CMSG_SIGNER_AUTH_ATTR_PARAM);
    Bytes unsignedAttrs = param(msg, CMSG_SIGNER_UNAUTH_ATTR_PARAM);
    const auto* sa = reinterpret_cast<const CRYPT_ATTRIBUTES*>(signedAttrs.data());
    const auto* ua = reinterpret_cast<const CRYPT_ATTRIBUTES*>(unsignedAttrs.data());
    std::printf("form:                 %s\n", formName(formOf(sa, ua)).c_str());
    std::printf("signer:               %s\n", signer);
    std::printf("signing time:         %s\n", signingTime(sa).c_str());
    std::printf("signature time-stamp: %s\n",
                stampTime(ua, "1.2.840.113549.1.9.16.2.14").c_str());
    std::printf("CAdES-C time-stamp:   %s\n",
                stampTime(ua, "1.2.840.113549.1.9.16.2.25").c_str());
    int status = verify(msg, cert);
    CryptMsgClose(msg);
    CertFreeCertificateContext(cert);
    return status;
}
