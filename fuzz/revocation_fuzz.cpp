// Feeds arbitrary bytes to the revocation check as a CRL and as an OCSP response, the way
// CertVerifyRevocation meets them: the CRL is parsed, related to a certificate (its scope, its
// entry) and judged from a store; the response is judged for the same certificate. Nothing is
// fetched: the certificates name no URL and the platform home is an empty temporary directory.
// A failure must leave a non-zero last error.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "capi/revocation.h"
#include "capi/revocation/ocsp.h"
#include "capi/wincrypt.h"
#include "fuzz_check.h"

namespace {

using fuzz::check_failure;
using fuzz::kEnc;

// A certificate signed by `signer` (itself when null), without extensions, DER.
std::vector<unsigned char> make_cert(EVP_PKEY* key, EVP_PKEY* signer_key, const char* subject,
                                     const char* issuer, long serial) {
    // The names are filled in place: the CryptoAPI headers take the name of OpenSSL's type.
    X509* x = X509_new();
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(subject), -1, -1, 0);
    X509_NAME_add_entry_by_txt(X509_get_issuer_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(issuer), -1, -1, 0);
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), -86400L * 365);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 365 * 20);
    X509_set_pubkey(x, key);
    X509_sign(x, signer_key, EVP_sha256());
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    std::vector<unsigned char> out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    X509_free(x);
    return out;
}

struct Fixture {
    PCCERT_CONTEXT issuer = nullptr;
    PCCERT_CONTEXT cert = nullptr;
};

Fixture& fixture() {
    static Fixture* f = [] {
        auto* made = new Fixture;
        EVP_PKEY* ca = EVP_RSA_gen(2048);
        EVP_PKEY* ee = EVP_RSA_gen(2048);
        std::vector<unsigned char> ca_der = make_cert(ca, ca, "Fuzz CA", "Fuzz CA", 1);
        std::vector<unsigned char> ee_der = make_cert(ee, ca, "Fuzz EE", "Fuzz CA", 2);
        made->issuer = CertCreateCertificateContext(kEnc, ca_der.data(), (DWORD)ca_der.size());
        made->cert = CertCreateCertificateContext(kEnc, ee_der.data(), (DWORD)ee_der.size());
        EVP_PKEY_free(ca);
        EVP_PKEY_free(ee);
        if (made->issuer == nullptr || made->cert == nullptr) {
            std::abort();
        }
        return made;
    }();
    return *f;
}

void judge_crl(const uint8_t* data, size_t size) {
    const Fixture& f = fixture();
    PCCRL_CONTEXT crl = CertCreateCRLContext(kEnc, data, static_cast<DWORD>(size));
    if (crl == nullptr) {
        check_failure("CertCreateCRLContext");
        return;
    }
    PCRL_ENTRY entry = nullptr;
    if (!CertFindCertificateInCRL(f.cert, crl, 0, nullptr, &entry)) {
        check_failure("CertFindCertificateInCRL");
    }
    CertIsValidCRLForCertificate(f.cert, crl, 0, nullptr);
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (store != nullptr && CertAddCRLContextToStore(store, crl, CERT_STORE_ADD_ALWAYS, nullptr)) {
        CERT_REVOCATION_CRL_INFO info{};
        info.cbSize = sizeof(info);
        CERT_REVOCATION_PARA para{};
        para.cbSize = sizeof(para);
        para.pIssuerCert = f.issuer;
        para.hCrlStore = store;
        para.cCertStore = 1;
        para.rgCertStore = &store;
        para.pCrlInfo = &info;
        CERT_REVOCATION_STATUS status{};
        status.cbSize = sizeof(status);
        void* contexts[] = {const_cast<CERT_CONTEXT*>(f.cert)};
        if (!CertVerifyRevocation(kEnc, CERT_CONTEXT_REVOCATION_TYPE, 1, contexts,
                                  CERT_VERIFY_CACHE_ONLY_BASED_REVOCATION, &para, &status)) {
            check_failure("CertVerifyRevocation");
        }
        CertFreeCRLContext(info.pBaseCrlContext);
        CertFreeCRLContext(info.pDeltaCrlContext);
    }
    if (store != nullptr) {
        CertCloseStore(store, 0);
    }
    CertFreeCRLContext(crl);
}

void judge_ocsp(const uint8_t* data, size_t size) {
    const Fixture& f = fixture();
    const std::vector<unsigned char> response(data, data + size);
    const std::vector<unsigned char> nonce(16, 0x5A);
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    DWORD reason = 0;
    trv::revocation::ocsp_check(response, f.cert, f.issuer, nonce, now, now, false, &reason);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // An empty home of our own: the URL cache is read, never the user's.
    static std::string home = [] {
        char dir[] = "/tmp/trv-revocation-fuzz-XXXXXX";
        return std::string(mkdtemp(dir) != nullptr ? dir : "/nonexistent");
    }();
    setenv("TROVANE_HOME", home.c_str(), 1);
    fixture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    judge_crl(data, size);
    judge_ocsp(data, size);
    return 0;
}
