// Signs a file of any size as a detached CAdES-BES with an RSA key and verifies the signature over
// the file, both in constant memory: the file goes to the library in 64 KiB pieces through the
// streaming interface (CadesMsgOpenToEncode with a CMSG_STREAM_INFO, CryptMsgUpdate), and the
// signature is written to its file as the library produces it. Verification decodes the signature,
// hashes the file piece by piece and judges the signer with CadesMsgVerifySignature.
//
// Usage: stream_sign_verify <file> <pki-dir> <signature-file>
//   pki-dir holds signer-rsa.{der,key.pem}, inter-rsa.der, root-rsa.der and the CRLs
//   inter-rsa.crl and root-rsa.crl (the test PKI of tests/pki; use your own key and chain alike).
// The platform home ($TROVANE_HOME) receives the key container and the trust anchor. Exit status:
// 0 valid, 1 not valid or a library call failed, 2 a file that cannot be read or written.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "trovane_cades.h"
#include "trovane_common.h"

namespace {

using Bytes = std::vector<BYTE>;
const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
const size_t kPiece = 64 * 1024;

// A small file whole (a certificate, a CRL); false when it cannot be opened or read.
bool readSmallFile(const std::string& path, Bytes& out) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    out.clear();
    BYTE buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) {
        out.insert(out.end(), buffer, buffer + n);
    }
    bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

int failed(const char* what) {
    DWORD error = CSP_GetLastError();
    ATL::CStringW text = GetErrorMessage((int)error, 0);
    std::fprintf(stderr, "%s failed: 0x%08x %ls\n", what, (unsigned)error, text.GetString());
    return 1;
}

int fileError(const char* what, const std::string& path) {
    std::fprintf(stderr, "cannot %s %s: %s\n", what, path.c_str(), std::strerror(errno));
    return 2;
}

// The library's output, written to the signature's file as it comes.
struct FileOutput {
    std::FILE* file = nullptr;
    bool failed = false;
    static BOOL WINAPI write(const void* arg, BYTE* data, DWORD size, BOOL /*final*/) {
        auto* out = static_cast<FileOutput*>(const_cast<void*>(arg));
        if (out->file != nullptr && size != 0 && std::fwrite(data, 1, size, out->file) != size) {
            out->failed = true;
            return FALSE;
        }
        return TRUE;
    }
};

// Feeds a file to an open message in pieces, the last update final (an empty file: one empty
// final update). 0, 1 when the library refused a piece, 2 on a read error (errno says which).
int feedFile(HCRYPTMSG msg, const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return 2;
    }
    std::vector<BYTE> piece(kPiece), next(kPiece);
    size_t n = std::fread(piece.data(), 1, piece.size(), f);
    int result = 0;
    while (result == 0) {
        if (std::ferror(f)) {
            result = 2;
            break;
        }
        // One piece ahead, so the last one is known to be the last.
        size_t m = n == piece.size() ? std::fread(next.data(), 1, next.size(), f) : 0;
        if (std::ferror(f)) {
            result = 2;
            break;
        }
        const bool last = m == 0;
        if (!CryptMsgUpdate(msg, piece.data(), (DWORD)n, last ? TRUE : FALSE)) {
            result = 1;
        } else if (last) {
            break;
        }
        piece.swap(next);
        n = m;
    }
    int saved = errno;
    std::fclose(f);
    errno = saved;
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <file> <pki-dir> <signature-file>\n", argv[0]);
        return 2;
    }
    const std::string file = argv[1];
    const std::string pki = std::string(argv[2]) + "/";
    const std::string sigFile = argv[3];

    // The key into a container of the platform home, the certificate linked to it, the root
    // trusted (as examples/sign_verify.cpp does).
    const char* container = "stream-sign-verify-example";
    if (!trv_import_pkcs8_container(container, AT_KEYEXCHANGE, (pki + "signer-rsa.key.pem").c_str(),
                                    nullptr, nullptr, 0)) {
        return failed("importing the key");
    }
    Bytes signerDer, caDer, rootDer, crl1, crl2;
    for (auto part :
         {std::make_pair("signer-rsa.der", &signerDer), std::make_pair("inter-rsa.der", &caDer),
          std::make_pair("root-rsa.der", &rootDer), std::make_pair("inter-rsa.crl", &crl1),
          std::make_pair("root-rsa.crl", &crl2)}) {
        if (!readSmallFile(pki + part.first, *part.second)) {
            return fileError("read", pki + part.first);
        }
    }
    PCCERT_CONTEXT signer =
        CertCreateCertificateContext(kEncoding, signerDer.data(), (DWORD)signerDer.size());
    PCCERT_CONTEXT root =
        CertCreateCertificateContext(kEncoding, rootDer.data(), (DWORD)rootDer.size());
    if (signer == nullptr || root == nullptr) {
        return failed("reading the certificates");
    }
    std::wstring containerW(container, container + std::strlen(container));
    CRYPT_KEY_PROV_INFO provInfo{&containerW[0], nullptr,       PROV_RSA_AES, 0, 0,
                                 nullptr,        AT_KEYEXCHANGE};
    if (!CertSetCertificateContextProperty(signer, CERT_KEY_PROV_INFO_PROP_ID, 0, &provInfo)) {
        return failed("linking the certificate to its key");
    }
    HCERTSTORE rootStore =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    if (rootStore == nullptr ||
        !CertAddCertificateContextToStore(rootStore, root, CERT_STORE_ADD_USE_EXISTING, nullptr)) {
        return failed("trusting the root");
    }
    CertCloseStore(rootStore, 0);
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextA(&prov, container, nullptr, PROV_RSA_AES, 0)) {
        return failed("opening the key container");
    }

    // Sign: a detached CAdES-BES (SHA-256) whose certificates and CRLs travel in the signature,
    // written to sigFile as it is produced.
    CMSG_SIGNER_ENCODE_INFO signerInfo{};
    signerInfo.cbSize = sizeof signerInfo;
    signerInfo.pCertInfo = signer->pCertInfo;
    signerInfo.hCryptProv = prov;
    signerInfo.dwKeySpec = AT_KEYEXCHANGE;
    signerInfo.HashAlgorithm.pszObjId = const_cast<LPSTR>("2.16.840.1.101.3.4.2.1");
    CERT_BLOB certs[2] = {{(DWORD)signerDer.size(), signerDer.data()},
                          {(DWORD)caDer.size(), caDer.data()}};
    CRL_BLOB crls[2] = {{(DWORD)crl1.size(), crl1.data()}, {(DWORD)crl2.size(), crl2.data()}};
    CMSG_SIGNED_ENCODE_INFO signedInfo{};
    signedInfo.cbSize = sizeof signedInfo;
    signedInfo.cSigners = 1;
    signedInfo.rgSigners = &signerInfo;
    signedInfo.cCertEncoded = 2;
    signedInfo.rgCertEncoded = certs;
    signedInfo.cCrlEncoded = 2;
    signedInfo.rgCrlEncoded = crls;
    PCCERT_CONTEXT signerCerts[1] = {signer};
    CADES_ENCODE_INFO cades{sizeof cades, &signedInfo, 1, signerCerts, 0, nullptr};
    FileOutput out;
    out.file = std::fopen(sigFile.c_str(), "wb");
    if (out.file == nullptr) {
        return fileError("write", sigFile);
    }
    CMSG_STREAM_INFO toFile{CMSG_INDEFINITE_LENGTH, FileOutput::write, &out};
    HCRYPTMSG msg = CadesMsgOpenToEncode(kEncoding, CMSG_DETACHED_FLAG, &cades, nullptr, &toFile);
    if (msg == nullptr) {
        return failed("CadesMsgOpenToEncode");
    }
    int fed = feedFile(msg, file);
    CryptMsgClose(msg);
    bool closed = std::fclose(out.file) == 0;
    if (fed == 2) {
        return fileError("read", file);
    }
    if (out.failed || !closed) {
        return fileError("write", sigFile);
    }
    if (fed != 0) {
        return failed("signing");
    }
    std::printf("signed %s -> %s\n", file.c_str(), sigFile.c_str());

    // Verify: the signature, then the file, each fed in pieces; then the signer as CAdES-BES
    // (its chain judged now).
    // Streamed decoding: what the message hands out goes to the output (here nothing, since the
    // content is not in a detached signature), and the decoder keeps no copy of the content.
    FileOutput none;
    CMSG_STREAM_INFO discard{CMSG_INDEFINITE_LENGTH, FileOutput::write, &none};
    none.file = nullptr;
    msg = CryptMsgOpenToDecode(kEncoding, CMSG_DETACHED_FLAG, 0, 0, nullptr, &discard);
    if (msg == nullptr) {
        return failed("CryptMsgOpenToDecode");
    }
    fed = feedFile(msg, sigFile);
    if (fed == 2) {
        CryptMsgClose(msg);
        return fileError("read", sigFile);
    }
    if (fed == 0) {
        fed = feedFile(msg, file);
        if (fed == 2) {
            CryptMsgClose(msg);
            return fileError("read", file);
        }
    }
    if (fed != 0) {
        CryptMsgClose(msg);
        return failed("decoding the signature");
    }
    CADES_VERIFICATION_PARA form{};
    form.dwSize = sizeof form;
    form.dwCadesType = CADES_BES;
    PCADES_VERIFICATION_INFO info = nullptr;
    BOOL ok = CadesMsgVerifySignature(msg, 0, &form, &info);
    bool valid = ok && info != nullptr && info->dwStatus == 0;
    if (valid) {
        std::printf("verdict: valid\n");
    } else {
        DWORD error = CSP_GetLastError();
        ATL::CStringW text = GetErrorMessage((int)error, 0);
        std::printf("verdict: NOT valid: 0x%08x %ls (stage %u)\n", (unsigned)error,
                    text.GetString(), info != nullptr ? (unsigned)info->dwStatus : 0u);
    }
    CadesFreeVerificationInfo(info);
    CryptMsgClose(msg);
    CryptReleaseContext(prov, 0);
    CertFreeCertificateContext(root);
    CertFreeCertificateContext(signer);
    return valid ? 0 : 1;
}
