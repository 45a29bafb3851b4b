// Chain building: CertGetCertificateChain over the test PKI (end entity, intermediate, root in an
// exclusive root store) beside OpenSSL's X509_verify_cert on the same certificates. The test PKI
// comes from $TRV_PKI_DIR, else build/pki or pki (bench_util.h).
#include <benchmark/benchmark.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_util.h"
#include "capi/wincrypt.h"

namespace {

// Times the building of a three-certificate chain and, for RSA, OpenSSL's verification of the same
// one. Certificates, stores and the engine are prepared before the loop, so an iteration covers
// the chain call, the check of its outcome and the release of its result. The outcome is checked
// every time so that a failed chain is reported as an error and not as a timing.
const DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

std::vector<unsigned char> pki(const std::string& name) {
    std::ifstream in(trv_bench::pki_dir() + "/" + name, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
}

// Takes the name without its extension. The caller frees the context; ChainBuild tests for null
// before using it.
PCCERT_CONTEXT context(const std::string& name) {
    std::vector<unsigned char> der = pki(name + ".der");
    return CertCreateCertificateContext(kEnc, der.data(), static_cast<DWORD>(der.size()));
}

// d2i_X509 advances the pointer it is given, hence the separate p. The caller owns the result,
// which is null when the bytes do not decode.
X509* x509(const std::string& name) {
    std::vector<unsigned char> der = pki(name + ".der");
    const unsigned char* p = der.data();
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

void ChainBuild(benchmark::State& state, const char* end) {
    HCERTSTORE roots = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    HCERTSTORE inter = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    // The leaf's name picks its issuers: "signer-gost2012-256" contains "gost" and gets root-gost
    // and inter-gost, while "signer-rsa" gets the RSA pair.
    PCCERT_CONTEXT root =
        context(std::string(end).find("gost") != std::string::npos ? "root-gost" : "root-rsa");
    PCCERT_CONTEXT ca =
        context(std::string(end).find("gost") != std::string::npos ? "inter-gost" : "inter-rsa");
    PCCERT_CONTEXT leaf = context(end);
    if (root == nullptr || ca == nullptr || leaf == nullptr) {
        state.SkipWithError("test PKI not found (TRV_PKI_DIR)");
        return;
    }
    CertAddCertificateContextToStore(roots, root, CERT_STORE_ADD_ALWAYS, nullptr);
    CertAddCertificateContextToStore(inter, ca, CERT_STORE_ADD_ALWAYS, nullptr);
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = sizeof(config);
    // Trust comes from this store alone, so the result does not depend on the roots installed on
    // the machine. The intermediate is in a separate store, offered for the search without being
    // trusted.
    config.hExclusiveRoot = roots;
    HCERTCHAINENGINE engine = nullptr;
    CertCreateCertificateChainEngine(&config, &engine);
    CERT_CHAIN_PARA para{};
    para.cbSize = CERT_CHAIN_PARA_CLASSIC_SIZE;
    for (auto _ : state) {
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        // Success of the call only means that a chain context was produced; trust problems are
        // reported in its error status, so both are tested. The order keeps chain from being read
        // after a failed call.
        if (!CertGetCertificateChain(engine, leaf, nullptr, inter, &para, 0, nullptr, &chain) ||
            chain->TrustStatus.dwErrorStatus != 0) {
            state.SkipWithError("chain did not build");
            break;
        }
        CertFreeCertificateChain(chain);
    }
    // The engine goes before the root store it was configured with.
    CertFreeCertificateChainEngine(engine);
    CertFreeCertificateContext(leaf);
    CertFreeCertificateContext(ca);
    CertFreeCertificateContext(root);
    CertCloseStore(inter, 0);
    CertCloseStore(roots, 0);
}
BENCHMARK_CAPTURE(ChainBuild, rsa, "signer-rsa");
BENCHMARK_CAPTURE(ChainBuild, gost2012, "signer-gost2012-256");

void OpenSslVerifyRsa(benchmark::State& state) {
    X509* root = x509("root-rsa");
    X509* ca = x509("inter-rsa");
    X509* leaf = x509("signer-rsa");
    if (root == nullptr || ca == nullptr || leaf == nullptr) {
        state.SkipWithError("test PKI not found (TRV_PKI_DIR)");
        return;
    }
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, root);
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    sk_X509_push(untrusted, ca);
    for (auto _ : state) {
        // A context serves one verification, so its setup is part of the measured time.
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(ctx, store, leaf, untrusted);
        // Only 1 means verified; failures may be 0 or negative.
        if (X509_verify_cert(ctx) != 1) {
            state.SkipWithError("openssl did not verify");
        }
        X509_STORE_CTX_free(ctx);
    }
    // Frees the stack but not its elements: the push took no reference, so ca is still released
    // once, below. The store holds its own reference to root.
    sk_X509_free(untrusted);
    X509_STORE_free(store);
    X509_free(leaf);
    X509_free(ca);
    X509_free(root);
}
BENCHMARK(OpenSslVerifyRsa);

}  // namespace

TRV_BENCH_MAIN()
