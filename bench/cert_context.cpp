// Certificate and CRL contexts: creating one from DER (one decode by the ASN.1 runtime, the SHA-1
// left until asked for), beside OpenSSL's own d2i of the same bytes; and the first SHA-1 property
// of a new context. The test PKI is read from TRV_PKI_DIR (default build/pki or pki, bench_util.h).
#include <benchmark/benchmark.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_util.h"
#include "capi/wincrypt.h"

namespace {

// Each benchmark takes a file index as its range argument, reads that file once before the timed
// loop and labels the run with its name, so disk access stays out of the measurement. An iteration
// creates an object from the bytes in memory and frees it again, so the times include the release.
// The index selects the entry of kFiles and, through is_crl, whether the certificate or the CRL
// functions are called.
const DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Reads the file whole; one that cannot be opened gives an empty vector, not an exception.
std::vector<unsigned char> pki(const std::string& name) {
    std::ifstream f(trv_bench::pki_dir() + "/" + name, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
}

// The order matters: is_crl and the DenseRange bounds below refer to these positions.
const char* const kFiles[] = {"signer-gost2012-256.der", "signer-rsa.der", "inter-gost.crl"};

bool is_crl(int file) {
    return file == 2;
}

void BM_CreateContext(benchmark::State& state) {
    auto der = pki(kFiles[state.range(0)]);
    state.SetLabel(kFiles[state.range(0)]);
    for (auto _ : state) {
        if (is_crl(static_cast<int>(state.range(0)))) {
            PCCRL_CONTEXT c = CertCreateCRLContext(kEnc, der.data(), (DWORD)der.size());
            benchmark::DoNotOptimize(c);
            CertFreeCRLContext(c);
        } else {
            PCCERT_CONTEXT c = CertCreateCertificateContext(kEnc, der.data(), (DWORD)der.size());
            benchmark::DoNotOptimize(c);
            CertFreeCertificateContext(c);
        }
    }
    if (der.empty()) {
        state.SkipWithError("no test PKI (TRV_PKI_DIR)");
    }
}
BENCHMARK(BM_CreateContext)->DenseRange(0, 2);

void BM_OpenSslD2i(benchmark::State& state) {
    auto der = pki(kFiles[state.range(0)]);
    state.SetLabel(kFiles[state.range(0)]);
    for (auto _ : state) {
        // d2i moves p past what it has read, so each iteration starts from a fresh copy of the
        // pointer.
        const unsigned char* p = der.data();
        if (is_crl(static_cast<int>(state.range(0)))) {
            X509_CRL* c = d2i_X509_CRL(nullptr, &p, (long)der.size());
            benchmark::DoNotOptimize(c);
            X509_CRL_free(c);
        } else {
            X509* c = d2i_X509(nullptr, &p, (long)der.size());
            benchmark::DoNotOptimize(c);
            X509_free(c);
        }
    }
}
BENCHMARK(BM_OpenSslD2i)->DenseRange(0, 2);

void BM_CreateAndFirstSha1(benchmark::State& state) {
    auto der = pki(kFiles[state.range(0)]);
    state.SetLabel(kFiles[state.range(0)]);
    for (auto _ : state) {
        // A new context each time, since a second request on the same one would not be the first
        // SHA-1.
        PCCERT_CONTEXT c = CertCreateCertificateContext(kEnc, der.data(), (DWORD)der.size());
        BYTE hash[20];
        // In and out: the buffer's capacity going in, the length of the property coming out.
        DWORD n = sizeof hash;
        CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, hash, &n);
        benchmark::DoNotOptimize(hash);
        CertFreeCertificateContext(c);
    }
}
// Stops at 1 because entry 2 is the CRL, which is no certificate.
BENCHMARK(BM_CreateAndFirstSha1)->DenseRange(0, 1);

}  // namespace

TRV_BENCH_MAIN()
