// Measuring helpers shared by the benchmarks: peak resident size and CPU time of this process or
// of its waited children, and a command run so that its own peak is measured.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "capi/wincrypt.h"

namespace trv_bench {

inline double peak_rss_mb(int who) {
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// User and system CPU seconds so far: on a busy machine they compare the two sides where the
// wall time shows mostly the waiting for a core.
inline double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs a shell command; true when it exits 0. A child forked from this process carries this
// process's peak in its own figure, so the command runs under /usr/bin/time, which forks it from
// a small process, and *peak_mb gets the command's own peak (the children's figure, which
// includes this process's, when there is no /usr/bin/time). rss_file: a scratch file for time.
inline bool run_measured(const std::string& command, const std::string& rss_file, double* peak_mb) {
    const bool timed = ::access("/usr/bin/time", X_OK) == 0;
    std::string quoted = "'";
    for (char c : command) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    quoted += "'";
    std::string cmd = timed ? "/usr/bin/time -f %M -o " + rss_file + " sh -c " + quoted : command;
    if (std::system(cmd.c_str()) != 0) {
        return false;
    }
    if (peak_mb != nullptr) {
        double kb = 0;
        std::ifstream f(rss_file);
        *peak_mb = (timed && (f >> kb)) ? kb / 1024.0 : peak_rss_mb(RUSAGE_CHILDREN);
    }
    return true;
}

// Runs command once per iteration (see run_measured) and reports the bytes it went through, its
// peak (child_peak_rss_MB) and its CPU seconds per run (cpu_s); failure names the skip.
inline void run_command_benchmark(benchmark::State& state, const std::string& command,
                                  const std::string& rss_file, size_t bytes_per_run,
                                  const char* failure) {
    double cpu = cpu_seconds(RUSAGE_CHILDREN);
    double peak = 0;
    for (auto _ : state) {
        if (!run_measured(command, rss_file, &peak)) {
            state.SkipWithError(failure);
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes_per_run));
    state.counters["child_peak_rss_MB"] = peak;
    state.counters["cpu_s"] = (cpu_seconds(RUSAGE_CHILDREN) - cpu) / double(state.iterations());
}

// The test PKI's directory: $TRV_PKI_DIR, else "build/pki" (run from the source tree, as
// `make bench` does), else "pki" (run from the build directory).
inline std::string pki_dir() {
    const char* dir = std::getenv("TRV_PKI_DIR");
    if (dir != nullptr) {
        return dir;
    }
    std::ifstream probe("build/pki/signer-rsa.der");
    return probe ? "build/pki" : "pki";
}

// The test PKI's RSA signer, its key in the platform's container of that name (the provider of
// RSA and AES, exchange key); null when the certificate cannot be read.
inline PCCERT_CONTEXT rsa_signer_cert(const wchar_t* container_name) {
    std::ifstream in(pki_dir() + "/signer-rsa.der", std::ios::binary);
    std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    PCCERT_CONTEXT c =
        CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                     reinterpret_cast<const BYTE*>(der.data()), (DWORD)der.size());
    if (c != nullptr) {
        std::wstring container(container_name);
        wchar_t provider[] = L"Microsoft Enhanced RSA and AES Cryptographic Provider";
        CRYPT_KEY_PROV_INFO info{container.data(), provider,      PROV_RSA_AES, 0, 0,
                                 nullptr,          AT_KEYEXCHANGE};
        CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
    }
    return c;
}

// A reporter that remembers whether a case could not run (SkipWithError), so that the program
// can fail loudly instead of printing a skip among the figures.
template <class Base = benchmark::ConsoleReporter>
class FailureNoting : public Base {
public:
    template <class... Args>
    explicit FailureNoting(Args&&... args) : Base(std::forward<Args>(args)...) {}

    void ReportRuns(const std::vector<benchmark::BenchmarkReporter::Run>& runs) override {
        for (const auto& run : runs) {
            if (run.error_occurred) {
                m_failed = true;
            }
        }
        Base::ReportRuns(runs);
    }
    bool failed() const { return m_failed; }

private:
    bool m_failed = false;
};

// Runs the benchmarks through reporter; the exit status of the program: 1 when a case failed.
template <class Reporter>
int run_benchmarks(Reporter& reporter) {
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (reporter.failed()) {
        std::fprintf(stderr, "a benchmark case could not run (see its error above)\n");
        return 1;
    }
    return 0;
}

inline int run_benchmarks() {
    // Colours only on a terminal, as the library's own main chooses by default.
    FailureNoting<> reporter(::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                                     : benchmark::ConsoleReporter::OO_Tabular);
    return run_benchmarks(reporter);
}

}  // namespace trv_bench

// BENCHMARK_MAIN with an exit status that tells whether every case ran.
#define TRV_BENCH_MAIN()                    \
    int main(int argc, char** argv) {       \
        benchmark::Initialize(&argc, argv); \
        return trv_bench::run_benchmarks(); \
    }
