// Streaming SignedData: signs a large file detached and decodes a large attached message through
// the output callback, reporting time, throughput and the peak resident size of the process; and
// `openssl cms -sign -stream` (gost engine) on the same file for comparison. The size is
// TRV_BENCH_MSG_MB (default 1024 MiB); the test PKI is read from TRV_PKI_DIR (default build/pki
// or pki, bench_util.h).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "capi/wincrypt.h"

namespace {

using trv_bench::cpu_seconds;
using trv_bench::peak_rss_mb;

namespace fs = std::filesystem;
const DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr size_t kChunk = 1u << 20;

struct Setup {
    fs::path dir;
    std::string pki;
    size_t size = 0;
    fs::path content;
    Setup() {
        pki = trv_bench::pki_dir();
        const char* mb = std::getenv("TRV_BENCH_MSG_MB");
        size = (mb != nullptr ? std::strtoull(mb, nullptr, 10) : 1024) << 20;
        dir = fs::temp_directory_path() / ("trv-bench-msg-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        setenv("TROVANE_HOME", dir.string().c_str(), 1);
        content = dir / "content.bin";
        std::ofstream f(content, std::ios::binary);
        std::vector<char> chunk(kChunk);
        for (size_t i = 0; i < chunk.size(); ++i) {
            chunk[i] = static_cast<char>(i * 131 + (i >> 9));
        }
        for (size_t done = 0; done < size; done += kChunk) {
            f.write(chunk.data(), static_cast<std::streamsize>(std::min(kChunk, size - done)));
        }
    }
    ~Setup() { fs::remove_all(dir); }
};

Setup& setup() {
    static Setup s;
    return s;
}

struct SignerKey {
    const char* name;
    DWORD provType;
    const char* provName;
    const char* hashOid;
    const char* opensslMd;
};
const SignerKey kKeys[] = {
    {"signer-rsa", PROV_RSA_AES, MS_ENH_RSA_AES_PROV_A, "2.16.840.1.101.3.4.2.1", "sha256"},
    {"signer-gost2012-256", PROV_GOST_2012_256, nullptr, "1.2.643.7.1.1.2.2", "md_gost12_256"},
};

std::vector<BYTE> read_all(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}



struct CountingSink {
    size_t bytes = 0;
    std::ofstream* file = nullptr;
    static BOOL WINAPI out(const void* arg, BYTE* p, DWORD n, BOOL) {
        auto* s = static_cast<CountingSink*>(const_cast<void*>(arg));
        s->bytes += n;
        if (s->file != nullptr) {
            s->file->write(reinterpret_cast<const char*>(p), n);
        }
        return TRUE;
    }
};

// Signs the content file streamed into `out` (detached or attached); false on failure.
bool sign_file(const SignerKey& k, bool detached, CountingSink& sink, benchmark::State& state) {
    Setup& s = setup();
    std::string key = s.pki + "/" + k.name + ".key.pem";
    if (!trv_import_pkcs8_container(k.name, AT_KEYEXCHANGE, key.c_str(), nullptr, nullptr, 0)) {
        state.SkipWithError("key import failed (is the test PKI built?)");
        return false;
    }
    std::vector<BYTE> der = read_all(s.pki + "/" + k.name + ".der");
    PCCERT_CONTEXT cert = CertCreateCertificateContext(kEnc, der.data(), (DWORD)der.size());
    HCRYPTPROV prov = 0;
    if (cert == nullptr || !CryptAcquireContextA(&prov, k.name, k.provName, k.provType, 0)) {
        state.SkipWithError("signer not available");
        return false;
    }
    CMSG_SIGNER_ENCODE_INFO si{};
    si.cbSize = sizeof si;
    si.pCertInfo = cert->pCertInfo;
    si.hCryptProv = prov;
    si.dwKeySpec = AT_KEYEXCHANGE;
    si.HashAlgorithm.pszObjId = const_cast<LPSTR>(k.hashOid);
    CERT_BLOB certBlob{cert->cbCertEncoded, cert->pbCertEncoded};
    CMSG_SIGNED_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    info.cSigners = 1;
    info.rgSigners = &si;
    info.cCertEncoded = 1;
    info.rgCertEncoded = &certBlob;
    CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, CountingSink::out, &sink};
    HCRYPTMSG m = CryptMsgOpenToEncode(kEnc, detached ? CMSG_DETACHED_FLAG : 0, CMSG_SIGNED, &info,
                                       nullptr, &stream);
    std::ifstream f(s.content, std::ios::binary);
    std::vector<char> chunk(kChunk);
    bool ok = m != nullptr;
    for (size_t done = 0; ok && done < s.size;) {
        size_t n = std::min(kChunk, s.size - done);
        f.read(chunk.data(), static_cast<std::streamsize>(n));
        done += n;
        ok = CryptMsgUpdate(m, reinterpret_cast<BYTE*>(chunk.data()), (DWORD)n, done == s.size);
    }
    CryptMsgClose(m);
    CryptReleaseContext(prov, 0);
    CertFreeCertificateContext(cert);
    if (!ok) {
        state.SkipWithError("signing failed");
    }
    return ok;
}

void BM_SignDetachedStream(benchmark::State& state) {
    const SignerKey& k = kKeys[state.range(0)];
    state.SetLabel(k.name);
    setup();  // the content file is written before the clock runs
    double cpu = cpu_seconds(RUSAGE_SELF);
    for (auto _ : state) {
        CountingSink sink;
        if (!sign_file(k, true, sink, state)) {
            return;
        }
        benchmark::DoNotOptimize(sink.bytes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * setup().size));
    state.counters["peak_rss_MB"] = peak_rss_mb(RUSAGE_SELF);
    state.counters["cpu_s"] = (cpu_seconds(RUSAGE_SELF) - cpu) / double(state.iterations());
}

void BM_OpensslCmsSignStream(benchmark::State& state) {
    const SignerKey& k = kKeys[state.range(0)];
    state.SetLabel(k.name);
    Setup& s = setup();
    std::string cmd = "OPENSSL_CONF=" + s.pki +
                      "/openssl.cnf openssl cms -sign -stream -binary -in " + s.content.string() +
                      " -signer " + s.pki + "/" + k.name + ".pem -inkey " + s.pki + "/" + k.name +
                      ".key.pem -md " + k.opensslMd + " -outform DER -out /dev/null";
    trv_bench::run_command_benchmark(state, cmd, (s.dir / "openssl.rss").string(), s.size,
                                     "openssl cms -sign failed");
}

void BM_DecodeAttachedStream(benchmark::State& state) {
    const SignerKey& k = kKeys[state.range(0)];
    state.SetLabel(k.name);
    Setup& s = setup();
    fs::path msg = s.dir / (std::string(k.name) + ".p7s");
    {
        std::ofstream out(msg, std::ios::binary);
        CountingSink sink;
        sink.file = &out;
        if (!sign_file(k, false, sink, state)) {
            return;
        }
    }
    double cpu = cpu_seconds(RUSAGE_SELF);
    for (auto _ : state) {
        CountingSink content;
        CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, CountingSink::out, &content};
        HCRYPTMSG m = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, &stream);
        std::ifstream f(msg, std::ios::binary);
        std::vector<char> chunk(kChunk);
        size_t total = fs::file_size(msg);
        bool ok = true;
        for (size_t done = 0; ok && done < total;) {
            size_t n = std::min(kChunk, total - done);
            f.read(chunk.data(), static_cast<std::streamsize>(n));
            done += n;
            ok = CryptMsgUpdate(m, reinterpret_cast<BYTE*>(chunk.data()), (DWORD)n, done == total);
        }
        CryptMsgClose(m);
        if (!ok || content.bytes != s.size) {
            state.SkipWithError("decoding failed");
            return;
        }
    }
    fs::remove(msg);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size));
    state.counters["peak_rss_MB"] = peak_rss_mb(RUSAGE_SELF);
    state.counters["cpu_s"] = (cpu_seconds(RUSAGE_SELF) - cpu) / double(state.iterations());
}

BENCHMARK(BM_SignDetachedStream)
    ->DenseRange(0, 1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpensslCmsSignStream)
    ->DenseRange(0, 1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAttachedStream)
    ->DenseRange(0, 1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

TRV_BENCH_MAIN()
