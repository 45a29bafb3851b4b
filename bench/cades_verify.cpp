// Verification of a 1 KiB CAdES-BES (RSA, signing-certificate-v2, the chain's CRLs in the message)
// by CadesVerifyMessage, beside OpenSSL's CMS API verifying the same message in the same process
// (signature, content digest and certificate chain against the same roots and CRLs). The test PKI
// is read from TRV_PKI_DIR (default build/pki); nothing is fetched from the network.
#include <benchmark/benchmark.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cades/verify.h"

namespace {

namespace fs = std::filesystem;
const DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

std::vector<BYTE> ReadAll(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

struct Setup {
    fs::path dir;
    std::string pki;
    std::vector<BYTE> content = std::vector<BYTE>(1024, 0x5A);
    std::vector<BYTE> message;
    std::string error;

    PCCERT_CONTEXT Cert(const std::string& name) {
        std::vector<BYTE> der = ReadAll(pki + "/" + name + ".der");
        return CertCreateCertificateContext(kEnc, der.data(), (DWORD)der.size());
    }

    Setup() {
        const char* p = std::getenv("TRV_PKI_DIR");
        pki = p != nullptr ? p : "build/pki";
        dir = fs::temp_directory_path() / ("trv-bench-cades-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        setenv("TROVANE_HOME", dir.string().c_str(), 1);
        // The roots trusted by the platform, as OpenSSL's store trusts them below.
        HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                        CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
        PCCERT_CONTEXT rootCert = Cert("root-rsa");
        CertAddCertificateContextToStore(root, rootCert, CERT_STORE_ADD_USE_EXISTING, nullptr);
        CertCloseStore(root, 0);
        // The signer's key in a container, and a BES with the chain and its CRLs.
        fs::path in = dir / "in.bin", out = dir / "bes.p7s", certs = dir / "certs.pem";
        std::ofstream(in, std::ios::binary).write((const char*)content.data(), (std::streamsize)content.size());
        std::vector<BYTE> inter = ReadAll(pki + "/inter-rsa.pem");
        std::ofstream(certs, std::ios::binary).write((const char*)inter.data(), (std::streamsize)inter.size());
        std::string sign = "OPENSSL_CONF=" + pki + "/openssl.cnf openssl cms -sign -cades -binary "
                           "-nodetach -outform DER -md sha256 -in " + in.string() + " -signer " +
                           pki + "/signer-rsa.pem -inkey " + pki + "/signer-rsa.key.pem -certfile " +
                           certs.string() + " -out " + out.string() + " 2>/dev/null";
        if (std::system(sign.c_str()) != 0) {
            error = "openssl cms -sign failed";
            return;
        }
        // The chain's CRLs go into the message, so that nothing is fetched.
        message = ReadAll(out);
        BIO* bio = BIO_new_mem_buf(message.data(), (int)message.size());
        CMS_ContentInfo* cms = d2i_CMS_bio(bio, nullptr);
        BIO_free(bio);
        for (const char* crl : {"inter-rsa.crl", "root-rsa.crl"}) {
            std::vector<BYTE> der = ReadAll(pki + "/" + crl);
            const unsigned char* q = der.data();
            X509_CRL* c = d2i_X509_CRL(nullptr, &q, (long)der.size());
            if (cms == nullptr || c == nullptr || !CMS_add1_crl(cms, c)) {
                error = "CRL not added";
            }
            X509_CRL_free(c);
        }
        unsigned char* der = nullptr;
        int n = cms != nullptr ? i2d_CMS_ContentInfo(cms, &der) : -1;
        if (n > 0) {
            message.assign(der, der + n);
            OPENSSL_free(der);
        }
        CMS_ContentInfo_free(cms);
    }
    ~Setup() { fs::remove_all(dir); }
};

Setup& TheSetup() {
    static Setup s;
    return s;
}

void BM_CadesVerifyMessageBes(benchmark::State& state) {
    Setup& s = TheSetup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    CRYPT_VERIFY_MESSAGE_PARA vp{sizeof vp, kEnc, 0, nullptr, nullptr};
    CADES_VERIFICATION_PARA cvp{};
    cvp.dwSize = sizeof cvp;
    cvp.dwCadesType = CADES_BES;
    CADES_VERIFY_MESSAGE_PARA para{sizeof para, &vp, &cvp};
    for (auto _ : state) {
        PCRYPT_DATA_BLOB content = nullptr;
        if (!CadesVerifyMessage(&para, 0, s.message.data(), (DWORD)s.message.size(), &content,
                                nullptr)) {
            state.SkipWithError(("verification failed: " + std::to_string(CSP_GetLastError())).c_str());
            return;
        }
        CadesFreeBlob(content);
    }
}
BENCHMARK(BM_CadesVerifyMessageBes);

void BM_OpensslCmsVerifyBes(benchmark::State& state) {
    Setup& s = TheSetup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    X509_STORE* store = X509_STORE_new();
    for (const char* name : {"root-rsa.pem"}) {
        FILE* f = std::fopen((s.pki + "/" + name).c_str(), "r");
        X509* x = f != nullptr ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
        if (f != nullptr) std::fclose(f);
        X509_STORE_add_cert(store, x);
        X509_free(x);
    }
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    X509_STORE_set_purpose(store, X509_PURPOSE_ANY);
    for (auto _ : state) {
        BIO* in = BIO_new_mem_buf(s.message.data(), (int)s.message.size());
        CMS_ContentInfo* cms = d2i_CMS_bio(in, nullptr);
        BIO* out = BIO_new(BIO_s_mem());
        int ok = cms != nullptr && CMS_verify(cms, nullptr, store, nullptr, out, CMS_BINARY);
        CMS_ContentInfo_free(cms);
        BIO_free(in);
        BIO_free(out);
        if (!ok) {
            state.SkipWithError("CMS_verify failed");
            break;
        }
    }
    X509_STORE_free(store);
}
BENCHMARK(BM_OpensslCmsVerifyBes);

}  // namespace

BENCHMARK_MAIN();
