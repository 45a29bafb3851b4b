// Builds certificate chains while OpenSSL's allocations fail, then again once they succeed, so
// that a test can see that a passing fault leaves no lasting verdict behind (unit_chain runs it:
// OpenSSL takes allocators only before its first allocation, so this needs a process of its own).
//
//   chain_after_alloc_fault <pki dir>
//
// Chains end at root-rsa, the only anchor, with inter-rsa beside it, built at the present time.
// Before each faulty build the end certificate's own facts and the rest of its chain are met
// (the intermediate's chain, the end's on an engine that does not know the intermediate), so that
// the faults fall on the one link not checked before: the end's signature by the intermediate.
//
// "all": signer-rsa's chain with every OpenSSL allocation failing, then with allocations working,
// on the same engine and on a new one. Lines "<build> built <error status>" (or "<build> <error>"
// when the build failed), then "all-failed-allocations <n>".
//
// "sweep": end certificates made here, signed by inter-rsa's key, one per trial; trial k fails only
// the k-th allocation of its build, for every k up to the number a build makes. Lines
// "sweep-trials <n>", "sweep-faults-seen <trials whose build reported the signature invalid>",
// "sweep-later-wrong <trials whose next build, same engine, differs from a clean one>",
// "sweep-new-engine-wrong <the same on a new engine>".
//
// Exit status 0 when every step could run.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "capi/cert.h"
#include "capi/chain.h"

namespace {

using Bytes = std::vector<BYTE>;
const DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The allocators: all refused, or only the one a countdown reaches, or all counted.
std::atomic<bool> refuseAll{false};
std::atomic<long> countdown{0};
std::atomic<bool> counting{false};
std::atomic<unsigned long> refused{0};
std::atomic<unsigned long> counted{0};

bool refuse() {
    if (counting.load()) {
        ++counted;
    }
    if (refuseAll.load() || (countdown.load() > 0 && --countdown == 0)) {
        ++refused;
        return true;
    }
    return false;
}

void* take(size_t n, const char*, int) {
    return refuse() ? nullptr : std::malloc(n);
}

void* retake(void* p, size_t n, const char*, int) {
    return refuse() ? nullptr : std::realloc(p, n);
}

void give(void* p, const char*, int) {
    std::free(p);
}

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

PCCERT_CONTEXT cert_of(const Bytes& der) {
    return CertCreateCertificateContext(kEnc, der.data(), static_cast<DWORD>(der.size()));
}

HCERTCHAINENGINE engine_with(HCERTSTORE roots, HCERTSTORE others) {
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = sizeof(config);
    config.hExclusiveRoot = roots;
    config.cAdditionalStore = 1;
    config.rghAdditionalStore = &others;
    HCERTCHAINENGINE h = nullptr;
    return CertCreateCertificateChainEngine(&config, &h) ? h : nullptr;
}

const DWORD kBuildFailed = 0xFFFFFFFF;

// The chain's error status; kBuildFailed when no chain was built.
DWORD status_of(HCERTCHAINENGINE engine, PCCERT_CONTEXT c) {
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof(para);
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(engine, c, nullptr, nullptr, &para, 0, nullptr, &chain)) {
        return kBuildFailed;
    }
    const DWORD status = chain->TrustStatus.dwErrorStatus;
    CertFreeCertificateChain(chain);
    return status;
}

void print_build(const char* what, HCERTCHAINENGINE engine, PCCERT_CONTEXT c) {
    const DWORD status = status_of(engine, c);
    if (status == kBuildFailed) {
        std::printf("%s %lx\n", what, static_cast<unsigned long>(CSP_GetLastError()));
    } else {
        std::printf("%s built %lx\n", what, static_cast<unsigned long>(status));
    }
}

// An end certificate with signer-rsa's key, signed by inter-rsa's key (allocations working).
Bytes make_end(X509* issuer, EVP_PKEY* issuerKey, EVP_PKEY* key, long serial) {
    Bytes out;
    X509* x = X509_new();
    auto* subject = X509_NAME_new();  // (the CryptoAPI names a structure type X509_NAME)
    const std::string cn = "Allocation fault " + std::to_string(serial);
    if (x != nullptr && subject != nullptr && X509_set_version(x, 2) &&
        ASN1_INTEGER_set(X509_get_serialNumber(x), serial) &&
        X509_set_issuer_name(x, X509_get_subject_name(issuer)) &&
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) &&
        X509_set_subject_name(x, subject) && X509_gmtime_adj(X509_getm_notBefore(x), -86400) &&
        X509_gmtime_adj(X509_getm_notAfter(x), 86400) && X509_set_pubkey(x, key) &&
        X509_sign(x, issuerKey, EVP_sha256()) > 0) {
        unsigned char* der = nullptr;
        const int n = i2d_X509(x, &der);
        if (n > 0) {
            out.assign(der, der + n);
        }
        OPENSSL_free(der);
    }
    X509_NAME_free(subject);
    X509_free(x);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (!CRYPTO_set_mem_functions(take, retake, give)) {
        std::printf("allocators not taken\n");
        return 2;
    }
    if (argc != 2) {
        std::printf("usage: chain_after_alloc_fault <pki dir>\n");
        return 2;
    }
    const std::string dir = argv[1];
    const Bytes signerDer = read_file(dir + "/signer-rsa.der");
    const Bytes interDer = read_file(dir + "/inter-rsa.der");
    PCCERT_CONTEXT signer = cert_of(signerDer);
    PCCERT_CONTEXT inter = cert_of(interDer);
    PCCERT_CONTEXT root = cert_of(read_file(dir + "/root-rsa.der"));
    HCERTSTORE roots = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    HCERTSTORE others = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    HCERTSTORE none = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (signer == nullptr || inter == nullptr || root == nullptr || roots == nullptr ||
        others == nullptr || none == nullptr ||
        !CertAddCertificateContextToStore(roots, root, CERT_STORE_ADD_ALWAYS, nullptr) ||
        !CertAddCertificateContextToStore(others, inter, CERT_STORE_ADD_ALWAYS, nullptr)) {
        std::printf("set-up failed %lx\n", static_cast<unsigned long>(CSP_GetLastError()));
        return 2;
    }
    HCERTCHAINENGINE engine = engine_with(roots, others);
    HCERTCHAINENGINE alone = engine_with(roots, none);
    if (engine == nullptr || alone == nullptr) {
        std::printf("engine failed %lx\n", static_cast<unsigned long>(CSP_GetLastError()));
        return 2;
    }
    // Everything of the chain but the link under test, met first.
    auto meet = [&](PCCERT_CONTEXT end) {
        status_of(engine, inter);
        status_of(alone, end);
    };

    meet(signer);
    refuseAll = true;
    print_build("faulty", engine, signer);
    refuseAll = false;
    const unsigned long failed = refused.load();
    print_build("again", engine, signer);
    HCERTCHAINENGINE fresh = engine_with(roots, others);
    if (fresh == nullptr) {
        std::printf("engine failed %lx\n", static_cast<unsigned long>(CSP_GetLastError()));
        return 2;
    }
    print_build("new-engine", fresh, signer);
    CertFreeCertificateChainEngine(fresh);
    std::printf("all-failed-allocations %lu\n", failed);

    // The sweep's certificates, made with OpenSSL's own calls.
    const unsigned char* p = interDer.data();
    X509* interX = d2i_X509(nullptr, &p, static_cast<long>(interDer.size()));
    p = signerDer.data();
    X509* signerX = d2i_X509(nullptr, &p, static_cast<long>(signerDer.size()));
    FILE* f = std::fopen((dir + "/inter-rsa.key.pem").c_str(), "r");
    EVP_PKEY* interKey = f != nullptr ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f != nullptr) {
        std::fclose(f);
    }
    if (interX == nullptr || signerX == nullptr || interKey == nullptr) {
        std::printf("sweep set-up failed\n");
        return 2;
    }
    long serial = 0x5A000;
    std::vector<PCCERT_CONTEXT> ends;
    auto next_end = [&]() -> PCCERT_CONTEXT {
        const Bytes der = make_end(interX, interKey, X509_get0_pubkey(signerX), ++serial);
        PCCERT_CONTEXT c = der.empty() ? nullptr : cert_of(der);
        if (c != nullptr) {
            ends.push_back(c);
        }
        return c;
    };
    // A clean build of a certificate never seen, its allocations counted.
    PCCERT_CONTEXT first = next_end();
    if (first == nullptr) {
        std::printf("sweep certificate not made\n");
        return 2;
    }
    meet(first);
    counted = 0;
    counting = true;
    const DWORD clean = status_of(engine, first);
    counting = false;
    const unsigned long allocations = counted.load();
    if (clean == kBuildFailed) {
        std::printf("clean build failed %lx\n", static_cast<unsigned long>(CSP_GetLastError()));
        return 2;
    }
    unsigned long trials = 0, seen = 0, laterWrong = 0, newWrong = 0;
    for (unsigned long k = 1; k <= allocations + 2; ++k) {
        PCCERT_CONTEXT end = next_end();
        if (end == nullptr) {
            std::printf("sweep certificate not made\n");
            return 2;
        }
        meet(end);
        countdown = static_cast<long>(k);
        const DWORD faulty = status_of(engine, end);
        countdown = 0;
        ++trials;
        if (faulty != kBuildFailed && (faulty & CERT_TRUST_IS_NOT_SIGNATURE_VALID) != 0) {
            ++seen;
        }
        if (status_of(engine, end) != clean) {
            ++laterWrong;
        }
    }
    fresh = engine_with(roots, others);
    if (fresh == nullptr) {
        std::printf("engine failed %lx\n", static_cast<unsigned long>(CSP_GetLastError()));
        return 2;
    }
    for (size_t i = 1; i < ends.size(); ++i) {
        if (status_of(fresh, ends[i]) != clean) {
            ++newWrong;
        }
    }
    CertFreeCertificateChainEngine(fresh);
    std::printf("sweep-clean %lx\n", static_cast<unsigned long>(clean));
    std::printf("sweep-trials %lu\nsweep-faults-seen %lu\n", trials, seen);
    std::printf("sweep-later-wrong %lu\nsweep-new-engine-wrong %lu\n", laterWrong, newWrong);

    for (PCCERT_CONTEXT c : ends) {
        CertFreeCertificateContext(c);
    }
    EVP_PKEY_free(interKey);
    X509_free(interX);
    X509_free(signerX);
    CertFreeCertificateChainEngine(engine);
    CertFreeCertificateChainEngine(alone);
    CertCloseStore(roots, 0);
    CertCloseStore(others, 0);
    CertCloseStore(none, 0);
    CertFreeCertificateContext(signer);
    CertFreeCertificateContext(inter);
    CertFreeCertificateContext(root);
    return 0;
}
