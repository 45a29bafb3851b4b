// Meets GOST for the first time in a process through one entry, so that a test can see that the
// gost engine, loaded only when GOST is met, is there when that entry needs it (unit_capi_prov
// runs it).
//
//   gost_first <kind> <pki dir> [<file>]
//
// kind "rsa": RSA work only (the PKI's RSA signer key imported into the container "rsa-first"
// signs, the signature verifies with the certificate's key, a SHA-256 hash, an RSA-signed message
// <file> decodes and verifies), after which the engine must not have been loaded; the GOST kinds
// do RSA-free set-up, check that the engine is not loaded yet, then meet GOST:
//   "public-key"  a GOST certificate's signature checked with its issuer's key, its key length;
//   "container"   the key of the container "gost-first" (a GOST R 34.10-2012 256 key) signs;
//   "import"      the PKI's GOST R 34.10-2012 256 signer key imported into a container signs;
//   "digest"      a GOST R 34.11-2012 (256) hash of "abc", printed in hex;
//   "cipher"      a GOST 28147-89 key encrypts and decrypts;
//   "message"     the GOST-signed attached message <file> decodes and verifies;
//   "xml"         the GOST-signed XML document <file> verifies.
// Exit status 0 when all went as it should; the line printed says what failed otherwise.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/openssl_init.h"
#include "capi/cert.h"
#include "capi/msg.h"
#include "capi/prov.h"
#include "trovane_xades.h"

namespace {

using Bytes = std::vector<BYTE>;
const DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int failed(const char* what) {
    std::printf("failed: %s (error %08lx)\n", what, static_cast<unsigned long>(CSP_GetLastError()));
    return 1;
}

struct Cert {
    PCCERT_CONTEXT ctx = nullptr;
    explicit Cert(const std::string& file) {
        Bytes der = read_file(file);
        ctx = CertCreateCertificateContext(kEnc, der.data(), static_cast<DWORD>(der.size()));
    }
    ~Cert() { CertFreeCertificateContext(ctx); }
};

struct Prov {
    HCRYPTPROV h = 0;
    ~Prov() {
        if (h != 0) {
            CryptReleaseContext(h, 0);
        }
    }
};

// Signs "abc" hashed with hashAlg by the context's exchange key and verifies the signature with
// the certificate's key.
bool signs_and_verifies(HCRYPTPROV prov, ALG_ID hashAlg, PCCERT_CONTEXT cert) {
    static const BYTE kData[] = {'a', 'b', 'c'};
    HCRYPTHASH hash = 0;
    BYTE sig[1024];
    DWORD n = sizeof sig;
    bool ok = CryptCreateHash(prov, hashAlg, 0, 0, &hash) &&
              CryptHashData(hash, kData, sizeof kData, 0) &&
              CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, sig, &n);
    HCRYPTKEY pub = 0;
    ok = ok && CryptImportPublicKeyInfo(prov, kEnc, &cert->pCertInfo->SubjectPublicKeyInfo, &pub) &&
         CryptVerifySignatureA(hash, sig, n, pub, nullptr, 0);
    if (pub != 0) {
        CryptDestroyKey(pub);
    }
    if (hash != 0) {
        CryptDestroyHash(hash);
    }
    return ok;
}

// Decodes a signed attached message and verifies its signature with the certificate.
bool message_verifies(const Bytes& msg, PCCERT_CONTEXT cert) {
    HCRYPTMSG m = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
    CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA para{sizeof para, 0, 0, CMSG_VERIFY_SIGNER_CERT,
                                            const_cast<PCERT_CONTEXT>(cert)};
    bool ok = m != nullptr && CryptMsgUpdate(m, msg.data(), static_cast<DWORD>(msg.size()), TRUE) &&
              CryptMsgControl(m, 0, CMSG_CTRL_VERIFY_SIGNATURE_EX, &para);
    CryptMsgClose(m);
    return ok;
}

int rsa_only(const std::string& pki, const std::string& message) {
    Cert cert(pki + "/signer-rsa.der");
    Prov prov;
    const std::string key = pki + "/signer-rsa.key.pem";
    if (cert.ctx == nullptr ||
        !trv_import_pkcs8_container("rsa-first", AT_KEYEXCHANGE, key.c_str(), nullptr, nullptr,
                                    0) ||
        !CryptAcquireContextA(&prov.h, "rsa-first", MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, 0)) {
        return failed("set-up");
    }
    if (!signs_and_verifies(prov.h, CALG_SHA_256, cert.ctx)) {
        return failed("RSA signature");
    }
    if (!message_verifies(read_file(message), cert.ctx)) {
        return failed("RSA-signed message");
    }
    if (trv::gost_engine_tried()) {
        return failed("the gost engine was loaded for RSA work");
    }
    std::printf("ok\n");
    return 0;
}

int gost_first(const std::string& kind, const std::string& pki, const std::string& file) {
    // RSA-free set-up: certificates parsed by the platform's own decoder, a context acquired.
    Cert cert(pki + "/signer-gost2012-256.der");
    Cert issuer(pki + "/inter-gost.der");
    Prov prov;
    const char* container = kind == "container" ? "gost-first" : nullptr;
    DWORD flags = container != nullptr ? 0 : CRYPT_VERIFYCONTEXT;
    if (cert.ctx == nullptr || issuer.ctx == nullptr ||
        !CryptAcquireContextA(&prov.h, container, nullptr, PROV_GOST_2012_256, flags)) {
        return failed("set-up");
    }
    Bytes message = file.empty() ? Bytes() : read_file(file);
    if (trv::gost_engine_tried()) {
        return failed("the gost engine was loaded before GOST was met");
    }
    if (kind == "import") {
        const std::string key = pki + "/signer-gost2012-256.key.pem";
        if (!trv_import_pkcs8_container("gost-import", AT_KEYEXCHANGE, key.c_str(), nullptr,
                                        nullptr, 0) ||
            !trv::gost_engine_tried()) {
            return failed("GOST key import");
        }
        CryptReleaseContext(prov.h, 0);
        prov.h = 0;
        if (!CryptAcquireContextA(&prov.h, "gost-import", nullptr, PROV_GOST_2012_256, 0)) {
            return failed("imported container");
        }
    }
    if (kind == "public-key") {
        CERT_PUBLIC_KEY_INFO* key = &cert.ctx->pCertInfo->SubjectPublicKeyInfo;
        if (!CryptVerifyCertificateSignatureEx(
                0, X509_ASN_ENCODING, CRYPT_VERIFY_CERT_SIGN_SUBJECT_CERT,
                const_cast<CERT_CONTEXT*>(cert.ctx), CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT,
                const_cast<CERT_CONTEXT*>(issuer.ctx), 0, nullptr)) {
            return failed("certificate signature");
        }
        if (CertGetPublicKeyLength(X509_ASN_ENCODING, key) != 256) {
            return failed("public key length");
        }
    } else if (kind == "container" || kind == "import") {
        HCRYPTKEY key = 0;
        if (!CryptGetUserKey(prov.h, AT_KEYEXCHANGE, &key)) {
            return failed("container key");
        }
        CryptDestroyKey(key);
        if (!signs_and_verifies(prov.h, CALG_GR3411_2012_256, cert.ctx)) {
            return failed("GOST signature");
        }
    } else if (kind == "digest") {
        static const BYTE kData[] = {'a', 'b', 'c'};
        HCRYPTHASH hash = 0;
        BYTE value[64];
        DWORD n = sizeof value;
        bool ok = CryptCreateHash(prov.h, CALG_GR3411_2012_256, 0, 0, &hash) &&
                  CryptHashData(hash, kData, sizeof kData, 0) &&
                  CryptGetHashParam(hash, HP_HASHVAL, value, &n, 0);
        if (hash != 0) {
            CryptDestroyHash(hash);
        }
        if (!ok) {
            return failed("GOST digest");
        }
        for (DWORD i = 0; i < n; ++i) {
            std::printf("%02x", value[i]);
        }
        std::printf("\n");
        return 0;
    } else if (kind == "cipher") {
        static const BYTE kPlain[] = "thirty-two octets of plain text";
        BYTE data[64];
        DWORD n = sizeof kPlain;
        std::memcpy(data, kPlain, n);
        HCRYPTKEY key = 0;
        bool ok = CryptGenKey(prov.h, CALG_G28147, 0, &key) &&
                  CryptEncrypt(key, 0, TRUE, 0, data, &n, sizeof data) &&
                  std::memcmp(data, kPlain, sizeof kPlain) != 0 &&
                  CryptDecrypt(key, 0, TRUE, 0, data, &n) && n == sizeof kPlain &&
                  std::memcmp(data, kPlain, n) == 0;
        if (key != 0) {
            CryptDestroyKey(key);
        }
        if (!ok) {
            return failed("GOST 28147-89 encryption");
        }
    } else if (kind == "message") {
        if (!message_verifies(message, cert.ctx)) {
            return failed("GOST-signed message");
        }
    } else if (kind == "xml") {
        PXADES_VERIFICATION_INFO_ARRAY info = nullptr;
        bool ok = XadesVerify(nullptr, nullptr, message.data(), static_cast<DWORD>(message.size()),
                              &info) &&
                  info != nullptr && info->cVerificationInfo == 1 &&
                  info->rgVerificationInfo[0].dwStatus == 0;
        XadesFreeVerificationInfoArray(info);
        if (!ok) {
            return failed("GOST-signed XML document");
        }
    } else {
        return failed("unknown kind");
    }
    if (!trv::gost_engine_tried()) {
        return failed("GOST worked without the engine");
    }
    std::printf("ok\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: gost_first <kind> <pki dir> [<file>]\n");
        return 2;
    }
    const std::string kind = argv[1];
    const std::string file = argc == 4 ? argv[3] : "";
    return kind == "rsa" ? rsa_only(argv[2], file) : gost_first(kind, argv[2], file);
}
