// Decoding of signed messages as a sender shapes them: indefinite-length certificate and CRL sets
// of tiny members, nested members, CRL sets of 16-octet and 1 KiB members, many small signers, a
// definite-length set of tiny members (each at 64 KiB and 1 MiB, fed to CryptMsgUpdate in 1-byte
// pieces, 1 KiB pieces or whole, and at 32 MiB in 1 KiB pieces or whole), and real messages (RSA
// signer, its chain and CRLs; DER as encoded in one piece and BER as streamed) at the same sizes.
// Every decode runs in a forked child, so that its figures are its own: CPU time per input byte of
// the decoding alone (`cpu_ns_per_byte`, also the manual time), the growth of the resident set
// while it decodes (`rss_growth_MB`) beside the message size (`msg_MB`), and whether the decoder
// refused it (`refused`, with the error as label). The test PKI is read from TRV_PKI_DIR (default
// build/pki or pki, bench_util.h).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_util.h"
#include "capi/wincrypt.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<BYTE>;
const DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

const Bytes kSignedDataOid{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
const Bytes kDataOid{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};

void add(Bytes& to, const Bytes& from) {
    to.insert(to.end(), from.begin(), from.end());
}

Bytes definite_header(BYTE tag, size_t n) {
    Bytes h{tag, 0x84, BYTE(n >> 24), BYTE(n >> 16), BYTE(n >> 8), BYTE(n)};
    return h;
}

// ContentInfo { signedData } in indefinite lengths, no digest algorithm, no content, then the
// given fields (certificates, CRLs, signer infos) as they are.
Bytes signed_data(const Bytes& fields) {
    Bytes m{0x30, 0x80};
    add(m, kSignedDataOid);
    add(m, {0xA0, 0x80, 0x30, 0x80, 0x02, 0x01, 0x01, 0x31, 0x00, 0x30, 0x80});
    add(m, kDataOid);
    add(m, {0x00, 0x00});
    add(m, fields);
    add(m, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    return m;
}

// An indefinite-length element of the given tag filled with copies of member up to about size
// bytes of message.
Bytes indefinite_of(BYTE tag, const Bytes& member, size_t size) {
    Bytes e{tag, 0x80};
    while (e.size() + member.size() + 64 < size) {
        add(e, member);
    }
    add(e, {0x00, 0x00});
    return e;
}

// A SignerInfo of the fewest octets the decoder accepts: version 1, issuer and serial with an
// empty name, digest and signature algorithms without parameters, an empty signature.
const Bytes kTinySigner{0x30, 0x1C, 0x02, 0x01, 0x01, 0x30, 0x05, 0x30, 0x00, 0x02,
                        0x01, 0x01, 0x30, 0x06, 0x06, 0x04, 0x2A, 0x03, 0x04, 0x05,
                        0x30, 0x06, 0x06, 0x04, 0x2A, 0x03, 0x04, 0x06, 0x04, 0x00};

Bytes hostile(const std::string& shape, size_t size) {
    const Bytes noSigners{0x31, 0x00};
    if (shape == "certs_tiny") {
        Bytes f = indefinite_of(0xA0, {0x05, 0x00}, size);
        add(f, noSigners);
        return signed_data(f);
    }
    if (shape == "certs_nested") {
        Bytes f =
            indefinite_of(0xA0, {0x30, 0x80, 0x30, 0x80, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00}, size);
        add(f, noSigners);
        return signed_data(f);
    }
    if (shape == "crls_small") {
        Bytes member{0x04, 0x0E};
        member.resize(16, 0x5A);
        Bytes f = indefinite_of(0xA1, member, size);
        add(f, noSigners);
        return signed_data(f);
    }
    if (shape == "crls_1k") {
        Bytes member{0x04, 0x82, 0x03, 0xFC};
        member.resize(1024, 0x5A);
        Bytes f = indefinite_of(0xA1, member, size);
        add(f, noSigners);
        return signed_data(f);
    }
    if (shape == "signers_tiny") {
        return signed_data(indefinite_of(0x31, kTinySigner, size));
    }
    // "certs_definite": a definite-length set of tiny members.
    Bytes members;
    while (members.size() + 80 < size) {
        add(members, {0x05, 0x00});
    }
    Bytes f = definite_header(0xA0, members.size());
    add(f, members);
    add(f, noSigners);
    return signed_data(f);
}

Bytes read_all(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

struct Sink {
    size_t bytes = 0;
    Bytes data;
    static BOOL WINAPI out(const void* arg, BYTE* p, DWORD n, BOOL) {
        auto* s = static_cast<Sink*>(const_cast<void*>(arg));
        s->bytes += n;
        s->data.insert(s->data.end(), p, p + n);
        return TRUE;
    }
};

// A real message of about size bytes: the test PKI's RSA signer over that much content, with its
// chain and the chain's CRLs; streamed gives the indefinite-length BER of a streamed encoding.
// Empty (and why) when the PKI or the key is missing.
Bytes real_message(size_t size, bool streamed, std::string& why) {
    static std::map<std::pair<size_t, bool>, Bytes> made;
    auto it = made.find({size, streamed});
    if (it != made.end()) {
        return it->second;
    }
    std::string pki = trv_bench::pki_dir();
    static bool imported =
        trv_import_pkcs8_container("bench-decode-rsa", AT_KEYEXCHANGE,
                                   (pki + "/signer-rsa.key.pem").c_str(), nullptr, nullptr, 0);
    Bytes der = read_all(pki + "/signer-rsa.der");
    PCCERT_CONTEXT cert = CertCreateCertificateContext(kEnc, der.data(), (DWORD)der.size());
    HCRYPTPROV prov = 0;
    if (!imported || cert == nullptr ||
        !CryptAcquireContextA(&prov, "bench-decode-rsa", MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, 0)) {
        why = "RSA signer not available (is the test PKI built?)";
        CertFreeCertificateContext(cert);
        return Bytes();
    }
    std::vector<Bytes> certs{der, read_all(pki + "/inter-rsa.der"),
                             read_all(pki + "/root-rsa.der")};
    std::vector<Bytes> crls{read_all(pki + "/inter-rsa.crl"), read_all(pki + "/root-rsa.crl")};
    std::vector<CERT_BLOB> certBlobs, crlBlobs;
    for (Bytes& c : certs) {
        certBlobs.push_back({(DWORD)c.size(), c.data()});
    }
    for (Bytes& c : crls) {
        crlBlobs.push_back({(DWORD)c.size(), c.data()});
    }
    CMSG_SIGNER_ENCODE_INFO si{};
    si.cbSize = sizeof si;
    si.pCertInfo = cert->pCertInfo;
    si.hCryptProv = prov;
    si.dwKeySpec = AT_KEYEXCHANGE;
    si.HashAlgorithm.pszObjId = const_cast<LPSTR>("2.16.840.1.101.3.4.2.1");
    CMSG_SIGNED_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    info.cSigners = 1;
    info.rgSigners = &si;
    info.cCertEncoded = (DWORD)certBlobs.size();
    info.rgCertEncoded = certBlobs.data();
    info.cCrlEncoded = (DWORD)crlBlobs.size();
    info.rgCrlEncoded = crlBlobs.data();
    Sink sink;
    CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, Sink::out, &sink};
    HCRYPTMSG m =
        CryptMsgOpenToEncode(kEnc, 0, CMSG_SIGNED, &info, nullptr, streamed ? &stream : nullptr);
    size_t overhead = 0;
    for (const Bytes& c : certs) {
        overhead += c.size();
    }
    for (const Bytes& c : crls) {
        overhead += c.size();
    }
    Bytes content(size > overhead + 1024 ? size - overhead - 1024 : 1, 0x5A);
    Bytes out;
    if (m != nullptr && CryptMsgUpdate(m, content.data(), (DWORD)content.size(), TRUE)) {
        if (streamed) {
            out = sink.data;
        } else {
            DWORD n = 0;
            CryptMsgGetParam(m, CMSG_CONTENT_PARAM, 0, nullptr, &n);
            out.resize(n);
            CryptMsgGetParam(m, CMSG_CONTENT_PARAM, 0, out.data(), &n);
            out.resize(n);
        }
    }
    CryptMsgClose(m);
    CryptReleaseContext(prov, 0);
    CertFreeCertificateContext(cert);
    if (out.empty()) {
        why = "signing failed";
    }
    made[{size, streamed}] = out;
    return out;
}

long status_kb(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.compare(0, std::strlen(field), field) == 0) {
            return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
        }
    }
    return 0;
}

struct ChildResult {
    DWORD error = 0;       // 0 when the message decoded
    long rssGrowthKb = 0;  // peak resident set while decoding, less the set at its start
    double cpu = 0;        // CPU seconds of the decoding alone
};

double process_cpu() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Decodes msg in pieces of piece bytes (0: whole) in this process; what it cost.
ChildResult decode(const Bytes& msg, size_t piece) {
    // The peak starts again from here (Linux 4.0 and later).
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    ChildResult r;
    long rss0 = status_kb("VmRSS:");
    double cpu0 = process_cpu();
    HCRYPTMSG m = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
    if (piece == 0) {
        piece = msg.size();
    }
    for (size_t i = 0; i < msg.size(); i += piece) {
        size_t n = std::min(piece, msg.size() - i);
        if (!CryptMsgUpdate(m, msg.data() + i, (DWORD)n, i + n == msg.size())) {
            r.error = CSP_GetLastError();
            break;
        }
    }
    if (r.error == 0) {
        DWORD count = 0, cb = sizeof count;
        CryptMsgGetParam(m, CMSG_CERT_COUNT_PARAM, 0, &count, &cb);
    }
    CryptMsgClose(m);
    r.cpu = process_cpu() - cpu0;
    r.rssGrowthKb = status_kb("VmHWM:") - rss0;
    return r;
}

// One decode in a forked child.
bool decode_in_child(const Bytes& msg, size_t piece, ChildResult& result) {
    int fds[2];
    if (pipe(fds) != 0) {
        return false;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // A first small decode takes the copies of the parent's pages that any decode writes.
        decode(hostile("certs_tiny", 256), 0);
        // Free heap inherited from the parent goes back, so that what the decode takes shows.
        malloc_trim(0);
        ChildResult r = decode(msg, piece);
        ssize_t w = write(fds[1], &r, sizeof r);
        _exit(w == sizeof r ? 0 : 1);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return false;
    }
    ssize_t got = read(fds[0], &result, sizeof result);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return got == sizeof result && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void run_case(benchmark::State& state, const Bytes& msg, size_t piece) {
    double cpuTotal = 0;
    ChildResult r;
    for (auto _ : state) {
        if (!decode_in_child(msg, piece, r)) {
            state.SkipWithError("the decoding child failed");
            return;
        }
        state.SetIterationTime(r.cpu);
        cpuTotal += r.cpu;
    }
    double iters = static_cast<double>(state.iterations());
    state.counters["cpu_ns_per_byte"] = cpuTotal / iters * 1e9 / static_cast<double>(msg.size());
    state.counters["msg_MB"] = static_cast<double>(msg.size()) / (1 << 20);
    state.counters["rss_growth_MB"] = static_cast<double>(r.rssGrowthKb) / 1024.0;
    state.counters["refused"] = r.error != 0 ? 1 : 0;
    if (r.error != 0) {
        char label[32];
        std::snprintf(label, sizeof label, "error 0x%08X", static_cast<unsigned>(r.error));
        state.SetLabel(label);
    }
}

const size_t kPieces[] = {1, 1024, 0};
const size_t kSizes[] = {64u << 10, 1u << 20, 32u << 20};

void register_all() {
    for (const char* shape : {"certs_tiny", "certs_nested", "crls_small", "crls_1k", "signers_tiny",
                              "certs_definite"}) {
        for (size_t size : kSizes) {
            for (size_t piece : kPieces) {
                if (size > (1u << 20) && piece == 1) {
                    continue;  // 32 MiB: in 1 KiB pieces and whole only
                }
                std::string name =
                    std::string("Hostile/") + shape + "/" + std::to_string(size >> 10) +
                    "KiB/piece:" + (piece == 0 ? std::string("whole") : std::to_string(piece));
                std::string s = shape;
                benchmark::RegisterBenchmark(name.c_str(),
                                             [s, size, piece](benchmark::State& st) {
                                                 static std::map<std::string, Bytes> cache;
                                                 std::string key = s + std::to_string(size);
                                                 if (cache.count(key) == 0) {
                                                     cache[key] = hostile(s, size);
                                                 }
                                                 run_case(st, cache[key], piece);
                                             })
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
    for (bool streamed : {false, true}) {
        for (size_t size : kSizes) {
            for (size_t piece : kPieces) {
                if (size > (1u << 20) && piece == 1) {
                    continue;
                }
                std::string name = std::string("Real/") + (streamed ? "ber_streamed" : "der") +
                                   "/" + std::to_string(size >> 10) + "KiB/piece:" +
                                   (piece == 0 ? std::string("whole") : std::to_string(piece));
                benchmark::RegisterBenchmark(name.c_str(),
                                             [streamed, size, piece](benchmark::State& st) {
                                                 std::string why;
                                                 Bytes msg = real_message(size, streamed, why);
                                                 if (msg.empty()) {
                                                     st.SkipWithError(why.c_str());
                                                     return;
                                                 }
                                                 run_case(st, msg, piece);
                                             })
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    fs::path home = fs::temp_directory_path() / ("trv-bench-decode-" + std::to_string(::getpid()));
    fs::create_directories(home);
    setenv("TROVANE_HOME", home.string().c_str(), 1);
    // What a first decode sets up once per process is set up here, before the children fork.
    decode(hostile("certs_tiny", 256), 0);
    register_all();
    benchmark::Initialize(&argc, argv);
    int status = trv_bench::run_benchmarks();
    fs::remove_all(home);
    return status;
}
