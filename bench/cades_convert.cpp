// Stream conversion of a detached CAdES signature to an attached one (CadesMsgConvertUpdate): the
// content arrives as a streamed message in 1 MiB pieces and the attached signature goes to an
// output callback, reporting time, throughput and the peak resident size of the process; beside
// it `openssl cms -verify` of the same detached signature over the same content (gost engine
// configuration of the test PKI). The size is TRV_BENCH_CONVERT_MB (default 1024 MiB); the test
// PKI is read from TRV_PKI_DIR (default build/pki or pki, bench_util.h).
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
#include "trovane_cades.h"

namespace {

using trv_bench::cpu_seconds;
using trv_bench::peak_rss_mb;

namespace fs = std::filesystem;
const DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr size_t kChunk = 1u << 20;
// One name serves three uses: the .der and .key.pem files in the PKI directory and the key
// container, so the import and CryptAcquireContextA in encode_file must both take it from here.
const char kSigner[] = "signer-rsa";

// Receives the encoded output piece by piece. With file null the bytes are only counted, which
// keeps disk writes out of the measured conversion.
struct FileSink {
    std::ofstream* file = nullptr;
    size_t bytes = 0;
    int finals = 0;
    // Static, since the API takes a plain function pointer; the sink comes back through arg, so it
    // must outlive the message or context that calls this. Dropping const is valid because the
    // sinks are not const objects.
    static BOOL WINAPI out(const void* arg, BYTE* p, DWORD n, BOOL final) {
        auto* s = static_cast<FileSink*>(const_cast<void*>(arg));
        s->bytes += n;
        s->finals += final ? 1 : 0;
        if (s->file != nullptr) {
            s->file->write(reinterpret_cast<const char*>(p), n);
        }
        return TRUE;
    }
};

// Streams the content file through a signed-message encoder into `out`: detached with the RSA
// signer, or attached without signers (the carrier the conversion reads the content from).
bool encode_file(const fs::path& content, size_t size, bool detached, const std::string& pki,
                 const fs::path& out) {
    // These stay empty for the carrier, and the clean-up at the end relies on that.
    HCRYPTPROV prov = 0;
    PCCERT_CONTEXT cert = nullptr;
    CMSG_SIGNER_ENCODE_INFO si{};
    CERT_BLOB certBlob{};
    CMSG_SIGNED_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    if (detached) {
        std::string key = pki + "/" + kSigner + ".key.pem";
        if (!trv_import_pkcs8_container(kSigner, AT_KEYEXCHANGE, key.c_str(), nullptr, nullptr,
                                        0)) {
            return false;
        }
        std::ifstream d(pki + "/" + kSigner + ".der", std::ios::binary);
        std::vector<BYTE> der((std::istreambuf_iterator<char>(d)),
                              std::istreambuf_iterator<char>());
        cert = CertCreateCertificateContext(kEnc, der.data(), (DWORD)der.size());
        if (cert == nullptr ||
            !CryptAcquireContextA(&prov, kSigner, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, 0)) {
            return false;
        }
        si.cbSize = sizeof si;
        si.pCertInfo = cert->pCertInfo;
        si.hCryptProv = prov;
        si.dwKeySpec = AT_KEYEXCHANGE;
        si.HashAlgorithm.pszObjId = const_cast<LPSTR>("2.16.840.1.101.3.4.2.1");
        // Both this blob and si.pCertInfo point into cert's own memory, so cert may be freed only
        // after the message is closed.
        certBlob = CERT_BLOB{cert->cbCertEncoded, cert->pbCertEncoded};
        info.cSigners = 1;
        info.rgSigners = &si;
        info.cCertEncoded = 1;
        info.rgCertEncoded = &certBlob;
    }
    std::ofstream file(out, std::ios::binary);
    FileSink sink;
    sink.file = &file;
    CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, FileSink::out, &sink};
    HCRYPTMSG m = CryptMsgOpenToEncode(kEnc, detached ? CMSG_DETACHED_FLAG : 0, CMSG_SIGNED, &info,
                                       nullptr, &stream);
    std::ifstream f(content, std::ios::binary);
    std::vector<char> chunk(kChunk);
    bool ok = m != nullptr;
    for (size_t done = 0; ok && done < size;) {
        size_t n = std::min(kChunk, size - done);
        f.read(chunk.data(), static_cast<std::streamsize>(n));
        done += n;
        // The last argument marks the final piece: with 3 MiB of content it is false at 1 and 2
        // MiB and true at 3 MiB.
        ok = CryptMsgUpdate(m, reinterpret_cast<BYTE*>(chunk.data()), (DWORD)n, done == size);
    }
    // Closed before the provider and the certificate are released, since the message was opened
    // with a description that refers to both.
    CryptMsgClose(m);
    if (prov != 0) {
        CryptReleaseContext(prov, 0);
    }
    CertFreeCertificateContext(cert);
    return ok;
}

// Files shared by both rows, made once. A false ok makes each row skip with an error; the
// destructor removes the whole directory.
struct Setup {
    fs::path dir;
    std::string pki;
    size_t size = 0;
    fs::path content, detached, carrier;
    bool ok = false;
    Setup() {
        pki = trv_bench::pki_dir();
        const char* mb = std::getenv("TRV_BENCH_CONVERT_MB");
        // The shift turns MiB into bytes: 1024 becomes 1,073,741,824. The size is thus a whole
        // number of kChunk pieces.
        size = (mb != nullptr ? std::strtoull(mb, nullptr, 10) : 1024) << 20;
        dir = fs::temp_directory_path() / ("trv-bench-convert-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        // Set ahead of encode_file, which makes this set-up's first library calls; the 1 replaces
        // a value already in the environment.
        setenv("TROVANE_HOME", dir.string().c_str(), 1);
        content = dir / "content.bin";
        detached = dir / "detached.p7s";
        carrier = dir / "carrier.p7m";
        {
            // The inner block closes the stream, so all content is on disk before encode_file
            // reads it.
            std::ofstream f(content, std::ios::binary);
            std::vector<char> chunk(kChunk);
            for (size_t i = 0; i < chunk.size(); ++i) {
                // i * 131 alone would repeat every 256 bytes; the shifted term adds one more every
                // 512. Byte 0 is 0 and byte 512 is 67072 + 1, which truncates to 1.
                chunk[i] = static_cast<char>(i * 131 + (i >> 9));
            }
            for (size_t done = 0; done < size; done += kChunk) {
                f.write(chunk.data(), static_cast<std::streamsize>(std::min(kChunk, size - done)));
            }
        }
        ok = encode_file(content, size, true, pki, detached) &&
             encode_file(content, size, false, pki, carrier);
    }
    ~Setup() { fs::remove_all(dir); }
};

// Built on the first call, which both rows make before their timed loop, so making the files is
// not timed.
Setup& setup() {
    static Setup s;
    return s;
}

void BM_CadesConvertDetachedToAttached(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) {
        state.SkipWithError("set-up failed (is the test PKI built?)");
        return;
    }
    std::ifstream d(s.detached, std::ios::binary);
    std::vector<BYTE> detached((std::istreambuf_iterator<char>(d)),
                               std::istreambuf_iterator<char>());
    // The carrier is the content plus its message framing, so the loop below counts against the
    // file's size and not s.size.
    const size_t total = fs::file_size(s.carrier);
    double cpu = cpu_seconds(RUSAGE_SELF);
    size_t written = 0;
    for (auto _ : state) {
        FileSink sink;
        CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, FileSink::out, &sink};
        PCADES_CONVERT_CONTEXT ctx =
            CadesMsgConvertCreateContext(&stream, detached.data(), (DWORD)detached.size());
        std::ifstream f(s.carrier, std::ios::binary);
        std::vector<char> chunk(kChunk);
        bool ok = ctx != nullptr;
        for (size_t done = 0; ok && done < total;) {
            size_t n = std::min(kChunk, total - done);
            f.read(chunk.data(), static_cast<std::streamsize>(n));
            done += n;
            ok = CadesMsgConvertUpdate(ctx, reinterpret_cast<const BYTE*>(chunk.data()), (DWORD)n,
                                       done == total);
        }
        CadesMsgConvertFreeContext(ctx);
        // The attached result contains the content, so fewer bytes than s.size means lost output;
        // exactly one final call shows that the stream was ended once.
        if (!ok || sink.finals != 1 || sink.bytes < s.size) {
            state.SkipWithError("conversion failed");
            return;
        }
        written = sink.bytes;
    }
    // Counts content bytes, not carrier bytes, so the rate compares with the openssl row, which
    // also passes s.size.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size));
    state.counters["out_MB"] = static_cast<double>(written) / (1 << 20);
    // A high-water mark for the whole process, so it also covers a set-up that ran here earlier.
    state.counters["peak_rss_MB"] = peak_rss_mb(RUSAGE_SELF);
    state.counters["cpu_s"] = (cpu_seconds(RUSAGE_SELF) - cpu) / double(state.iterations());
}

void BM_OpensslCmsVerifyDetached(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) {
        state.SkipWithError("set-up failed (is the test PKI built?)");
        return;
    }
    // -noverify leaves out the signer's certificate chain; the signature and the content digest
    // are still checked.
    std::string cmd = "OPENSSL_CONF=" + s.pki + "/openssl.cnf " +
                      "openssl cms -verify -noverify -binary -inform DER -in " +
                      s.detached.string() + " -content " + s.content.string() +
                      " -out /dev/null 2>/dev/null";
    trv_bench::run_command_benchmark(state, cmd, (s.dir / "openssl.rss").string(), s.size,
                                     "openssl cms -verify failed");
}

BENCHMARK(BM_CadesConvertDetachedToAttached)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// Wall time is needed here: the work happens in a child process, whose CPU time is not in this
// process's own.
BENCHMARK(BM_OpensslCmsVerifyDetached)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

TRV_BENCH_MAIN()
