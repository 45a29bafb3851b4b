// Additions to a memory store: n distinct certificates (one certificate of the test PKI under n
// serial numbers) added with ALWAYS, as a time-stamp import adds a token's certificates, and with
// NEW, which looks for an equal one first. The SHA-1 comparisons the additions made are reported
// per element beside the time. The test PKI is read from TRV_PKI_DIR (bench_util.h).
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "asn1rt/asn1rt.h"
#include "bench_util.h"
#include "capi/cert/store_impl.h"
#include "capi/wincrypt.h"
#include "support/work.h"

namespace {

const DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The certificate's serial number written over with k (two octets, 0x1000 and up): the same
// length, so nothing around it changes. Its signature no longer checks, which a store never asks.
std::vector<PCCERT_CONTEXT> distinct(size_t n) {
    std::ifstream f(trv_bench::pki_dir() + "/signer-rsa.der", std::ios::binary);
    std::vector<unsigned char> der((std::istreambuf_iterator<char>(f)), {});
    std::vector<PCCERT_CONTEXT> out;
    ASN1TagInfo cert, tbs, version, serial;
    if (der.empty() || rtReadTLV(der.data(), der.size(), &cert) != 0) {
        return out;
    }
    size_t at = cert.headerLength;
    if (rtReadTLV(der.data() + at, der.size() - at, &tbs) != 0) {
        return out;
    }
    at += tbs.headerLength;
    if (rtReadTLV(der.data() + at, der.size() - at, &version) != 0) {
        return out;
    }
    at += version.totalLength;
    if (rtReadTLV(der.data() + at, der.size() - at, &serial) != 0 || serial.contentLength != 2) {
        return out;
    }
    at += serial.headerLength;
    for (size_t k = 0; k < n; ++k) {
        der[at] = static_cast<unsigned char>((k + 0x1000) >> 8);
        der[at + 1] = static_cast<unsigned char>(k + 0x1000);
        out.push_back(CertCreateCertificateContext(kEnc, der.data(), (DWORD)der.size()));
    }
    return out;
}

void BM_MemoryStoreAdd(benchmark::State& state) {
    size_t n = static_cast<size_t>(state.range(0));
    DWORD disposition = static_cast<DWORD>(state.range(1));
    std::vector<PCCERT_CONTEXT> certs = distinct(n);
    if (certs.empty()) {
        state.SkipWithError("no test PKI (TRV_PKI_DIR)");
        return;
    }
    state.SetLabel(disposition == CERT_STORE_ADD_ALWAYS ? "ALWAYS" : "NEW");
    uint64_t comparisons = 0;
    for (auto _ : state) {
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        uint64_t before = trv::work::Read(trv::work::Event::kStoreAddComparisons);
        for (PCCERT_CONTEXT c : certs) {
            CertAddCertificateContextToStore(store, c, disposition, nullptr);
        }
        comparisons += trv::work::Read(trv::work::Event::kStoreAddComparisons) - before;
        CertCloseStore(store, 0);
    }
    state.counters["cmp/elem"] = benchmark::Counter(static_cast<double>(comparisons) /
                                                    static_cast<double>(n * state.iterations()));
    for (PCCERT_CONTEXT c : certs) {
        CertFreeCertificateContext(c);
    }
}
BENCHMARK(BM_MemoryStoreAdd)
    ->ArgsProduct({{1000, 4000, 16000}, {CERT_STORE_ADD_ALWAYS, CERT_STORE_ADD_NEW}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

TRV_BENCH_MAIN()
