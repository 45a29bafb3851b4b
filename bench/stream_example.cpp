// The streaming example (examples/stream_sign_verify.cpp) on a large file: it signs the file as a
// detached CAdES-BES and verifies the signature over it, feeding the library 64 KiB pieces.
// `child_peak_rss_MB` is the example's own peak resident set for the whole run (signing and
// verifying), `file_MB` the file's size: the peak stays the same whatever the size. The size is
// TRV_BENCH_STREAM_MB (default 200 MiB); the test PKI comes from TRV_PKI_DIR (default build/pki or
// pki, bench_util.h). Built only with the examples (TRV_EXAMPLES).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"

namespace {

namespace fs = std::filesystem;

size_t file_size() {
    const char* mb = std::getenv("TRV_BENCH_STREAM_MB");
    return static_cast<size_t>(mb != nullptr ? std::strtoull(mb, nullptr, 10) : 200) << 20;
}

struct Setup {
    fs::path dir;
    fs::path file;
    std::string pki;
    size_t size = 0;
    Setup() {
        pki = fs::absolute(trv_bench::pki_dir()).string();
        size = file_size();
        dir = fs::temp_directory_path() / ("trv-bench-stream-" + std::to_string(::getpid()));
        fs::create_directories(dir / "home");
        file = dir / "content.bin";
        std::ofstream f(file, std::ios::binary);
        std::vector<char> chunk(1 << 20);
        for (size_t done = 0; done < size; done += chunk.size()) {
            for (size_t i = 0; i < chunk.size(); ++i) {
                chunk[i] = static_cast<char>((done / chunk.size() * 131 + i * 7) & 0xFF);
            }
            f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
    }
    ~Setup() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

void BM_StreamSignVerifyExample(benchmark::State& state) {
    static Setup s;
    std::string cmd = "TROVANE_HOME=" + (s.dir / "home").string() + " " TRV_STREAM_EXAMPLE " " +
                      s.file.string() + " " + s.pki + " " + (s.dir / "content.sig").string() +
                      " >/dev/null";
    trv_bench::run_command_benchmark(state, cmd, (s.dir / "example.rss").string(), s.size,
                                     "the streaming example failed (is the test PKI built?)");
    state.counters["file_MB"] = static_cast<double>(s.size >> 20);
}

BENCHMARK(BM_StreamSignVerifyExample)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

TRV_BENCH_MAIN()
