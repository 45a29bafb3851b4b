// Signs a file as CAdES-X Long Type 1 with a GOST R 34.10-2012-256 key, writes the detached
// signature to <signature-file>, verifies it and prints its form, signer, signing time,
// time-stamp time and verdict. Uses the library's exported interface only.
//
// Usage: cades_demo <file> <pki-dir> <tsa-url> <signature-file>
//   pki-dir holds signer-gost2012-256.{der,key.pem}, the roots and intermediates (tests/pki);
//   the time-stamp service, OCSP responders and CRLs the certificates name must be reachable.
// The platform home ($TROVANE_HOME) receives the key container and the trust anchors.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "trovane_cades.h"

namespace {

using Bytes = std::vector<unsigned char>;

const char* kSigner = "signer-gost2012-256";
const char* kHashOid = "1.2.643.7.1.1.2.2";  // GOST R 34.11-2012, 256 bits

// The whole file, or false when it cannot be opened or read (a folder, a read error: errno says
// which). C I/O, so a read error is an answer and never an exception.
bool readWholeFile(const std::string& path, Bytes& out) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    out.clear();
    unsigned char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) {
        out.insert(out.end(), buffer, buffer + n);
    }
    bool ok = std::ferror(f) == 0;
    int saved = errno;
    std::fclose(f);
    errno = saved;
    return ok;
}

Bytes readFile(const std::string& path) {
    Bytes out;
    return readWholeFile(path, out) ? out : Bytes();
}

// False with errno set when the file cannot be written whole.
bool writeFile(const std::string& path, const BYTE* data, DWORD size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    bool ok = std::fwrite(data, 1, size, f) == size;
    int saved = errno;
    ok = std::fclose(f) == 0 && ok;
    if (errno == 0) {
        errno = saved;
    }
    return ok;
}

int fail(const char* what) {
    std::fprintf(stderr, "%s failed: 0x%08x\n", what, (unsigned)CSP_GetLastError());
    return 1;
}

bool addToSystemStore(const wchar_t* storeName, const std::string& file) {
    Bytes der = readFile(file);
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, storeName);
    if (store == nullptr || der.empty()) {
        return false;
    }
    BOOL ok =
        CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                         (DWORD)der.size(), CERT_STORE_ADD_USE_EXISTING, nullptr);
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

// The library's verification of the detached signature over content as CAdES-X Long Type 1 (the
// signature, its time-stamps and the evidence it carries), with what it found. 0 when valid.
int verify(const Bytes& signature, const Bytes& content) {
    CRYPT_VERIFY_MESSAGE_PARA verifyPara{};
    verifyPara.cbSize = sizeof verifyPara;
    verifyPara.dwMsgAndCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    CADES_VERIFICATION_PARA cadesPara{};
    cadesPara.dwSize = sizeof cadesPara;
    cadesPara.dwCadesType = CADES_X_LONG_TYPE_1;
    CADES_VERIFY_MESSAGE_PARA para{sizeof para, &verifyPara, &cadesPara};
    const BYTE* pieces[1] = {content.data()};
    DWORD sizes[1] = {(DWORD)content.size()};
    PCADES_VERIFICATION_INFO info = nullptr;
    BOOL ok = CadesVerifyDetachedMessage(&para, 0, signature.data(), (DWORD)signature.size(), 1,
                                         pieces, sizes, &info);
    DWORD error = ok ? 0 : CSP_GetLastError();
    char signer[256] = "(unknown)";
    if (info != nullptr && info->pSignerCert != nullptr) {
        CertGetNameStringA(info->pSignerCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, signer,
                           sizeof signer);
    }
    std::printf("signer:               %s\n", signer);
    std::printf("signing time:         %s\n",
                timeText(info ? info->pSigningTime : nullptr).c_str());
    std::printf("signature time-stamp: %s\n",
                timeText(info ? info->pSignatureTimeStampTime : nullptr).c_str());
    std::printf("CAdES-C time-stamp:   %s\n",
                timeText(info ? info->pCadesCTimeStampTime : nullptr).c_str());
    bool valid = ok && info != nullptr && info->dwStatus == 0;
    if (valid) {
        std::printf("verdict:              valid\n");
    } else {
        std::printf("verdict:              NOT valid (error 0x%08x, status %u)\n", (unsigned)error,
                    info != nullptr ? (unsigned)info->dwStatus : 0u);
    }
    CadesFreeVerificationInfo(info);
    return valid ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <file> <pki-dir> <tsa-url> <signature-file>\n", argv[0]);
        return 2;
    }
    const std::string file = argv[1];
    const std::string sigFile = argv[4];
    Bytes content;
    if (!readWholeFile(file, content)) {
        std::fprintf(stderr, "cannot read %s: %s\n", file.c_str(), std::strerror(errno));
        return 2;
    }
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
    CRYPT_KEY_PROV_INFO provInfo{&container[0], nullptr,       PROV_GOST_2012_256, 0, 0,
                                 nullptr,       AT_KEYEXCHANGE};
    if (!CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &provInfo)) {
        return fail("linking the certificate to its key");
    }
    if (!addToSystemStore(L"Root", pki + "root-gost.der") ||
        !addToSystemStore(L"CA", pki + "inter-gost.der")) {
        return fail("adding the trust anchors");
    }

    // Sign as CAdES-X Long Type 1, detached.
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
    errno = 0;
    if (!writeFile(sigFile, signature->pbData, signature->cbData)) {
        std::fprintf(stderr, "cannot write the signature to %s: %s\n", sigFile.c_str(),
                     std::strerror(errno));
        CadesFreeBlob(signature);
        return 2;
    }
    std::printf("signed %s (%zu bytes) -> %s (%u bytes)\n", file.c_str(), content.size(),
                sigFile.c_str(), (unsigned)signature->cbData);

    // Read it back from the file and report what it carries.
    Bytes stored;
    if (!readWholeFile(sigFile, stored)) {
        std::fprintf(stderr, "cannot read %s back: %s\n", sigFile.c_str(), std::strerror(errno));
        CadesFreeBlob(signature);
        return 2;
    }
    CadesFreeBlob(signature);
    HCRYPTMSG msg = CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                         CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr);
    if (msg == nullptr || !CryptMsgUpdate(msg, stored.data(), (DWORD)stored.size(), TRUE) ||
        !CryptMsgUpdate(msg, content.data(), (DWORD)content.size(), TRUE)) {
        return fail("decoding the signature");
    }
    DWORD form = 0;
    if (!CadesMsgGetType(msg, 0, &form)) {
        return fail("CadesMsgGetType");
    }
    std::printf("form:                 %s\n", formName(form).c_str());
    int status = verify(stored, content);
    CryptMsgClose(msg);
    CertFreeCertificateContext(cert);
    return status;
}
