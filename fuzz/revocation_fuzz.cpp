// Feeds arbitrary bytes to the revocation check as a CRL and as an OCSP response, the way
// CertVerifyRevocation meets them: the CRL is parsed, related to a certificate (its scope, its
// entry) and judged from a store; the response is judged for the same certificate. A CRL is also
// judged once more with its to-be-signed part signed by the fixture's CA, so that what lies behind
// the signature check (entries, scope, delta and time rules) sees the input too. Nothing is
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
#include <iterator>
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
    EVP_PKEY* issuer_key = nullptr;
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
        made->issuer_key = ca;
        EVP_PKEY_free(ee);
        if (made->issuer == nullptr || made->cert == nullptr) {
            std::abort();
        }
        return made;
    }();
    return *f;
}

// Reads one DER header at p (end e): the offset of the contents and their length, or false.
bool der_header(const uint8_t* p, const uint8_t* e, size_t* header, size_t* length) {
    if (e - p < 2) {
        return false;
    }
    size_t n = p[1];
    size_t at = 2;
    if (n & 0x80) {
        size_t bytes = n & 0x7F;
        if (bytes == 0 || bytes > 4 || static_cast<size_t>(e - p) < 2 + bytes) {
            return false;
        }
        n = 0;
        for (size_t i = 0; i < bytes; ++i) {
            n = (n << 8) | p[2 + i];
        }
        at += bytes;
    }
    if (n > static_cast<size_t>(e - p) - at) {
        return false;
    }
    *header = at;
    *length = n;
    return true;
}

void der_append(std::vector<unsigned char>& out, unsigned char tag,
                const std::vector<unsigned char>& contents) {
    out.push_back(tag);
    size_t n = contents.size();
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else {
        unsigned char bytes[4];
        int count = 0;
        for (size_t v = n; v != 0; v >>= 8) {
            bytes[count++] = static_cast<unsigned char>(v & 0xFF);
        }
        out.push_back(static_cast<unsigned char>(0x80 | count));
        while (count > 0) {
            out.push_back(bytes[--count]);
        }
    }
    out.insert(out.end(), contents.begin(), contents.end());
}

// The input's first inner element (a CRL's to-be-signed part) under a sha256WithRSAEncryption
// signature of the fixture's CA; empty when the input is no SEQUENCE of a SEQUENCE.
std::vector<unsigned char> signed_by_issuer(const uint8_t* data, size_t size) {
    const uint8_t* end = data + size;
    size_t header = 0, length = 0;
    if (size == 0 || data[0] != 0x30 || !der_header(data, end, &header, &length)) {
        return {};
    }
    const uint8_t* tbs = data + header;
    const uint8_t* tbs_end = tbs + length;
    if (tbs == tbs_end || tbs[0] != 0x30 || !der_header(tbs, tbs_end, &header, &length)) {
        return {};
    }
    const std::vector<unsigned char> part(tbs, tbs + header + length);
    std::vector<unsigned char> signature(512);
    size_t signature_size = signature.size();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const bool signed_ok =
        EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, fixture().issuer_key) == 1 &&
        EVP_DigestSign(md, signature.data(), &signature_size, part.data(), part.size()) == 1;
    EVP_MD_CTX_free(md);
    if (!signed_ok) {
        return {};
    }
    static const unsigned char kSha256WithRsa[] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                                   0xF7, 0x0D, 0x01, 0x01, 0x0B, 0x05, 0x00};
    std::vector<unsigned char> contents(part);
    contents.insert(contents.end(), std::begin(kSha256WithRsa), std::end(kSha256WithRsa));
    std::vector<unsigned char> bits{0x00};
    bits.insert(bits.end(), signature.begin(), signature.begin() + signature_size);
    der_append(contents, 0x03, bits);
    std::vector<unsigned char> out;
    der_append(out, 0x30, contents);
    return out;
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
    const std::vector<unsigned char> resigned = signed_by_issuer(data, size);
    if (!resigned.empty()) {
        judge_crl(resigned.data(), resigned.size());
    }
    judge_ocsp(data, size);
    return 0;
}
