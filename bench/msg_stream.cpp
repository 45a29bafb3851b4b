// Streaming CAdES-BES: a large file signed detached (CadesMsgOpenToEncode), the detached
// signature verified over the file, and a large attached message decoded through the output
// callback, beside `openssl cms -sign -cades -stream` signing and `openssl cms -verify` verifying
// the same file (gost engine). Every job runs in a freshly executed process, ours in the job
// program msg_stream_job, which links the libraries only, as a host does: `peak_rss_MB` is the
// job's own peak, `baseline_MB` the peak of the job program when it only initialises what a
// signature needs before its first content byte (key, certificate, an empty message) and
// `growth_MB` the difference, what the signature itself costs. Ours reads the file in 64 KiB
// pieces, as a streaming host does. The `_OursStaticCxx` rows run the same job in a program with
// the C++ run-time linked in (msg_stream_job_static_cxx), a host's choice. openssl has no
// attached-decode row: `openssl cms -verify` reads an attached message whole. The size is
// TRV_BENCH_MSG_MB (default 100 MiB); the test PKI comes from TRV_PKI_DIR (default build/pki or
// pki, bench_util.h).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "capi/wincrypt.h"
#include "jobs/msg_stream_job.h"

namespace {

using namespace msg_stream;
namespace fs = std::filesystem;

size_t content_size() {
    const char* mb = std::getenv("TRV_BENCH_MSG_MB");
    return static_cast<size_t>(mb != nullptr ? std::strtoull(mb, nullptr, 10) : 100) << 20;
}

// The working directory (content file, messages, platform home), made once by the harness; its
// children get its path.
struct Setup {
    fs::path dir;
    std::string pki;
    size_t size = 0;
    fs::path content;
    Setup() {
        pki = trv_bench::pki_dir();
        size = content_size();
        dir = fs::temp_directory_path() / ("trv-bench-msg-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        setenv("TROVANE_HOME", (dir / "home").string().c_str(), 1);
        content = dir / kContentFile;
        std::ofstream f(content, std::ios::binary);
        std::vector<char> chunk(kHostPiece);
        for (size_t done = 0; done < size; done += chunk.size()) {
            for (size_t i = 0; i < chunk.size(); ++i) {
                size_t at = done + i;
                chunk[i] = static_cast<char>(at * 131 + (at >> 9));
            }
            f.write(chunk.data(),
                    static_cast<std::streamsize>(std::min(chunk.size(), size - done)));
        }
    }
    ~Setup() { fs::remove_all(dir); }
    fs::path message(const SignerKey& k, bool detached) const {
        return dir / message_file(k, detached);
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

// ---- the harness

// The job programs beside this one, found once before any fork: the host as it links by default,
// and the same host with the C++ run-time linked in.
struct JobPrograms {
    std::string plain;
    std::string staticCxx;
};
JobPrograms& job_programs() {
    static JobPrograms programs;
    return programs;
}

// Runs the job program for job; its peak (MB) and CPU seconds, false on failure.
bool measure_child(Job job, int key, double* peakMb, double* cpu,
                   const std::string& program = job_programs().plain) {
    Setup& s = setup();
    pid_t pid = fork();
    if (pid == 0) {
        const std::string jobText = std::to_string(job);
        const std::string keyText = std::to_string(key);
        const char* job = program.c_str();
        execl(job, job, jobText.c_str(), keyText.c_str(), s.dir.c_str(), s.pki.c_str(),
              (char*)nullptr);
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return false;
    }
    *peakMb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    *cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return true;
}

// The signer's key container, made once as a host installs a key, and the message a job reads,
// made once; each by a child of its own before the clock runs.
bool prepare(Job job, int key) {
    Setup& s = setup();
    static bool imported[kKeyCount] = {};
    double peak = 0;
    double cpu = 0;
    if (!imported[key] && !measure_child(kImportKey, key, &peak, &cpu)) {
        return false;
    }
    imported[key] = true;
    if (job != kVerifyDetached && job != kDecodeAttached) {
        return true;
    }
    const bool detached = job == kVerifyDetached;
    if (fs::exists(s.message(kKeys[key], detached))) {
        return true;
    }
    return measure_child(detached ? kSignDetached : kSignAttached, key, &peak, &cpu);
}

void ours(benchmark::State& state, Job job, const std::string& program = job_programs().plain) {
    const int key = static_cast<int>(state.range(0));
    state.SetLabel(kKeys[key].name);
    double baseline = 0;
    double cpu = 0;
    if (!prepare(job, key) || !measure_child(kBaseline, key, &baseline, &cpu, program)) {
        state.SkipWithError("the job failed (is the test PKI built?)");
        return;
    }
    double peak = 0;
    double cpuTotal = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        double runPeak = 0;
        if (!measure_child(job, key, &runPeak, &cpu, program)) {
            state.SkipWithError("the job failed");
            return;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        peak = std::max(peak, runPeak);
        cpuTotal += cpu;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * setup().size));
    state.counters["peak_rss_MB"] = peak;
    state.counters["baseline_MB"] = baseline;
    state.counters["growth_MB"] = peak - baseline;
    state.counters["cpu_s"] = cpuTotal / double(state.iterations());
}

void openssl(benchmark::State& state, Job job) {
    const SignerKey& k = kKeys[state.range(0)];
    state.SetLabel(k.name);
    Setup& s = setup();
    if (!prepare(job, static_cast<int>(state.range(0)))) {
        state.SkipWithError("the job failed (is the test PKI built?)");
        return;
    }
    std::string cmd = "OPENSSL_CONF=" + s.pki + "/openssl.cnf openssl cms ";
    if (job == kSignDetached) {
        cmd += "-sign -cades -stream -binary -in " + s.content.string() + " -signer " + s.pki +
               "/" + k.name + ".pem -inkey " + s.pki + "/" + k.name + ".key.pem -md " +
               k.opensslMd + " -outform DER -out /dev/null";
    } else {
        // The signature and content only, as ours: no chain is validated on either side.
        cmd += "-verify -noverify -binary -inform DER -in " + s.message(k, true).string() +
               " -content " + s.content.string() + " -out /dev/null 2>/dev/null";
    }
    trv_bench::run_command_benchmark(state, cmd, (s.dir / "openssl.rss").string(), s.size,
                                     "openssl cms failed");
}

void BM_SignDetached_Ours(benchmark::State& state) {
    ours(state, kSignDetached);
}
void BM_SignDetached_OursStaticCxx(benchmark::State& state) {
    ours(state, kSignDetached, job_programs().staticCxx);
}
void BM_SignDetached_OpensslCmsStream(benchmark::State& state) {
    openssl(state, kSignDetached);
}
void BM_VerifyDetached_Ours(benchmark::State& state) {
    ours(state, kVerifyDetached);
}
void BM_VerifyDetached_OursStaticCxx(benchmark::State& state) {
    ours(state, kVerifyDetached, job_programs().staticCxx);
}
void BM_VerifyDetached_OpensslCms(benchmark::State& state) {
    openssl(state, kVerifyDetached);
}
void BM_DecodeAttached_Ours(benchmark::State& state) {
    ours(state, kDecodeAttached);
}

// Ours is timed from fork to exit; openssl's command as the shell runs it.
#define TRV_OURS(fn) \
    BENCHMARK(fn)->DenseRange(0, 1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)
#define TRV_OPENSSL(fn) \
    BENCHMARK(fn)->DenseRange(0, 1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond)
TRV_OURS(BM_SignDetached_Ours);
TRV_OURS(BM_SignDetached_OursStaticCxx);
TRV_OPENSSL(BM_SignDetached_OpensslCmsStream);
TRV_OURS(BM_VerifyDetached_Ours);
TRV_OURS(BM_VerifyDetached_OursStaticCxx);
TRV_OPENSSL(BM_VerifyDetached_OpensslCms);
TRV_OURS(BM_DecodeAttached_Ours);

}  // namespace

int main(int argc, char** argv) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
    const fs::path dir = fs::path(path).parent_path();
    job_programs() = {dir / "msg_stream_job", dir / "msg_stream_job_static_cxx"};
    benchmark::Initialize(&argc, argv);
    return trv_bench::run_benchmarks();
}
