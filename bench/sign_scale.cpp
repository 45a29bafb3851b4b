// Thread scaling of CAdES-BES signing and verification: each worker signs 1 KiB with
// CadesSignMessage (attached, the signer's certificate, its intermediate and both CRLs in the
// message, so that the verification fetches nothing) and verifies the result with
// CadesVerifyMessage, over and over, at 1, 2, 4 and 8 threads, for RSA-2048 (SHA-256) and
// GOST R 34.10-2012-256 (Streebog-256). Every thread signs with its own acquisition of the key, as
// CadesSignMessage does, from one certificate context they all share. Reported: pairs per second
// of wall time (pairs_per_s), the speed-up against one thread of the same algorithm (speedup; run
// the 1-thread case first, as the default order does), CPU time of the whole process per pair
// (cpu_ms_per_pair), its ratio to the 1-thread figure (cpu_vs_1) and the voluntary context
// switches per pair (waits_per_pair: waiting for locks, files or the network). With more threads
// than free cores the speed-up is capped by the cores: pin the run (taskset) and read the figures
// up to the number of cores given. Each algorithm's rows are followed by the same measure of the
// raw cryptography of a pair (BM_RawPairsRsa, BM_RawPairsGost: the signer's signature of 1 KiB and
// its verification, with EVP calls on contexts each thread made once for its own copy of the key,
// so that no lock of the library or of OpenSSL's look-ups is in the row): how far the machine
// itself lets that work scale, which bounds what the library's rows can reach. The test PKI comes
// from $TRV_PKI_DIR, else build/pki or pki; a platform home of its own is made under /tmp.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "trovane_cades.h"

namespace {

namespace fs = std::filesystem;
const DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// Pairs each worker makes per benchmark iteration: enough that starting the threads is noise.
const int kPairsPerThread = 24;

struct Algorithm {
    const char* label;
    const char* signer;
    const char* inter;
    const char* root;
    DWORD provType;
    const wchar_t* provName;
    const char* hashOid;
    const char* rawDigest;
};
const Algorithm kRsa = {"rsa",
                        "signer-rsa",
                        "inter-rsa",
                        "root-rsa",
                        PROV_RSA_AES,
                        L"Microsoft Enhanced RSA and AES Cryptographic Provider",
                        "2.16.840.1.101.3.4.2.1",
                        "SHA256"};
const Algorithm kGost = {
    "gost",  "signer-gost2012-256", "inter-gost",   "root-gost", PROV_GOST_2012_256,
    nullptr, "1.2.643.7.1.1.2.2",   "md_gost12_256"};

std::vector<BYTE> ReadAll(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Voluntary context switches of the process so far: a thread that waits for a lock, a file or
// the network gives up its core, so on a busy machine these show waiting that the wall time
// mixes with the queueing for a core (involuntary switches).
long VoluntarySwitches() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw;
}

double Seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One worker's raw contexts: its copy of the signer's key, made ready to sign and to verify, and
// a digest context that is started again for each digest.
struct RawWorker {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* sign = nullptr;
    EVP_PKEY_CTX* verify = nullptr;
    EVP_MD_CTX* digest = nullptr;
};

// What one algorithm's workers share: the certificates and CRLs, read-only; for the raw rows,
// the contexts of each worker.
struct Signer {
    PCCERT_CONTEXT cert = nullptr;
    PCCERT_CONTEXT inter = nullptr;
    PCCRL_CONTEXT crls[2] = {nullptr, nullptr};
    std::vector<RawWorker> raw;
    std::string error;
};
const int kMaxThreads = 8;

struct Setup {
    std::string dir;
    std::string pki = trv_bench::pki_dir();
    std::vector<BYTE> content = std::vector<BYTE>(1024, 0x5A);
    Signer rsa, gost;

    Setup() {
        char tmpl[] = "/tmp/trv-bench-scale-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            rsa.error = gost.error = "no temporary directory";
            return;
        }
        dir = tmpl;
        setenv("TROVANE_HOME", (dir + "/home").c_str(), 1);
        // Nothing is fetched: the messages carry the CRLs, and no OCSP responder runs.
        Prepare(kRsa, rsa);
        Prepare(kGost, gost);
        // A store directory changed less than 2 s ago is read again at each open.
        ::sleep(3);
    }
    ~Setup() {
        for (Signer* s : {&rsa, &gost}) {
            CertFreeCertificateContext(s->cert);
            CertFreeCertificateContext(s->inter);
            for (PCCRL_CONTEXT c : s->crls) {
                CertFreeCRLContext(c);
            }
            FreeRaw(*s);
        }
        fs::remove_all(dir);
    }

    static void FreeRaw(Signer& s) {
        for (RawWorker& w : s.raw) {
            EVP_PKEY_CTX_free(w.sign);
            EVP_PKEY_CTX_free(w.verify);
            EVP_MD_CTX_free(w.digest);
            EVP_PKEY_free(w.key);
        }
        s.raw.clear();
    }

    PCCERT_CONTEXT Cert(const std::string& name) {
        std::vector<BYTE> der = ReadAll(pki + "/" + name + ".der");
        return CertCreateCertificateContext(kEnc, der.data(), (DWORD)der.size());
    }

    void Prepare(const Algorithm& a, Signer& s) {
        std::string key = pki + "/" + a.signer + ".key.pem";
        if (!trv_import_pkcs8_container(a.signer, AT_KEYEXCHANGE, key.c_str(), nullptr, nullptr,
                                        0)) {
            s.error = std::string("key of ") + a.signer + " not imported";
            return;
        }
        HCERTSTORE root =
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
        PCCERT_CONTEXT rootCert = Cert(a.root);
        bool trusted =
            root != nullptr && rootCert != nullptr &&
            CertAddCertificateContextToStore(root, rootCert, CERT_STORE_ADD_USE_EXISTING, nullptr);
        CertFreeCertificateContext(rootCert);
        CertCloseStore(root, 0);
        s.cert = Cert(a.signer);
        s.inter = Cert(a.inter);
        int i = 0;
        for (const std::string& ca : {std::string(a.inter), std::string(a.root)}) {
            std::vector<BYTE> der = ReadAll(pki + "/" + ca + ".crl");
            s.crls[i++] = CertCreateCRLContext(kEnc, der.data(), (DWORD)der.size());
        }
        if (!trusted || s.cert == nullptr || s.inter == nullptr || s.crls[0] == nullptr ||
            s.crls[1] == nullptr) {
            s.error = std::string("PKI files of ") + a.label + " missing";
            return;
        }
        std::wstring container(a.signer, a.signer + std::strlen(a.signer));
        CRYPT_KEY_PROV_INFO info{
            container.data(), const_cast<LPWSTR>(a.provName), a.provType, 0, 0, nullptr,
            AT_KEYEXCHANGE};
        CertSetCertificateContextProperty(s.cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
        // One pair before the clock runs: first-use work is not what scales. It also brings in
        // the gost engine, which the raw keys below need.
        std::string failure = Pair(a, s);
        if (!failure.empty()) {
            s.error = failure;
            return;
        }
        const EVP_MD* md = EVP_get_digestbyname(a.rawDigest);
        for (int t = 0; t < kMaxThreads && md != nullptr; ++t) {
            RawWorker w;
            BIO* in = BIO_new_file(key.c_str(), "r");
            w.key =
                in != nullptr ? PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr) : nullptr;
            BIO_free(in);
            w.sign = w.key != nullptr ? EVP_PKEY_CTX_new(w.key, nullptr) : nullptr;
            w.verify = w.key != nullptr ? EVP_PKEY_CTX_new(w.key, nullptr) : nullptr;
            w.digest = EVP_MD_CTX_new();
            bool ready = w.sign != nullptr && w.verify != nullptr && w.digest != nullptr &&
                         EVP_PKEY_sign_init(w.sign) == 1 && EVP_PKEY_verify_init(w.verify) == 1 &&
                         EVP_DigestInit_ex(w.digest, md, nullptr) == 1;
            // RSA signs the digest inside its DigestInfo (PKCS #1 v1.5), as a CMS signature does.
            if (ready && EVP_PKEY_get_base_id(w.key) == EVP_PKEY_RSA) {
                ready = EVP_PKEY_CTX_set_signature_md(w.sign, md) == 1 &&
                        EVP_PKEY_CTX_set_signature_md(w.verify, md) == 1;
            }
            s.raw.push_back(w);
            if (!ready) {
                FreeRaw(s);  // no raw rows for this algorithm
                break;
            }
        }
    }

    // The raw cryptography of a pair: the content digested and the digest signed, then digested
    // again and the signature verified, on the worker's own contexts; the failure, or empty.
    std::string RawPair(const RawWorker& w) const {
        unsigned char hash[EVP_MAX_MD_SIZE];
        unsigned int hashLen = 0;
        unsigned char sig[512];
        size_t sigLen = sizeof sig;
        auto digest = [&] {
            // Started again on the digest it was made for: no look-up of the digest's engine.
            return EVP_DigestInit_ex(w.digest, nullptr, nullptr) == 1 &&
                   EVP_DigestUpdate(w.digest, content.data(), content.size()) == 1 &&
                   EVP_DigestFinal_ex(w.digest, hash, &hashLen) == 1;
        };
        if (!digest() || EVP_PKEY_sign(w.sign, sig, &sigLen, hash, hashLen) != 1) {
            return "raw signing failed";
        }
        if (!digest() || EVP_PKEY_verify(w.verify, sig, sigLen, hash, hashLen) != 1) {
            return "raw verification failed";
        }
        return "";
    }

    // Signs the content and verifies the signature; the failure, or empty.
    std::string Pair(const Algorithm& a, const Signer& s) const {
        PCCERT_CONTEXT certs[2] = {s.cert, s.inter};
        PCCRL_CONTEXT crls[2] = {s.crls[0], s.crls[1]};
        CRYPT_SIGN_MESSAGE_PARA sign{};
        sign.cbSize = sizeof sign;
        sign.dwMsgEncodingType = kEnc;
        sign.pSigningCert = s.cert;
        sign.HashAlgorithm.pszObjId = const_cast<LPSTR>(a.hashOid);
        sign.cMsgCert = 2;
        sign.rgpMsgCert = certs;
        sign.cMsgCrl = 2;
        sign.rgpMsgCrl = crls;
        CADES_SIGN_PARA cades{};
        cades.dwSize = sizeof cades;
        cades.dwCadesType = CADES_BES;
        CADES_SIGN_MESSAGE_PARA para{sizeof para, &sign, &cades};
        const BYTE* pieces[1] = {content.data()};
        DWORD sizes[1] = {(DWORD)content.size()};
        PCRYPT_DATA_BLOB blob = nullptr;
        if (!CadesSignMessage(&para, FALSE, 1, pieces, sizes, &blob)) {
            return "signing failed: " + std::to_string(CSP_GetLastError());
        }
        CRYPT_VERIFY_MESSAGE_PARA vp{sizeof vp, kEnc, 0, nullptr, nullptr};
        CADES_VERIFICATION_PARA cvp{};
        cvp.dwSize = sizeof cvp;
        cvp.dwCadesType = CADES_BES;
        CADES_VERIFY_MESSAGE_PARA verify{sizeof verify, &vp, &cvp};
        PCRYPT_DATA_BLOB out = nullptr;
        BOOL ok = CadesVerifyMessage(&verify, 0, blob->pbData, blob->cbData, &out, nullptr);
        std::string failure =
            ok ? "" : "verification failed: " + std::to_string(CSP_GetLastError());
        CadesFreeBlob(out);
        CadesFreeBlob(blob);
        return failure;
    }
};

Setup& TheSetup() {
    static Setup s;
    return s;
}

// Rate and CPU per pair of the 1-thread run of each algorithm, for the ratios.
struct Baseline {
    double pairs_per_s = 0;
    double cpu_per_pair = 0;
};
std::map<std::string, Baseline>& Baselines() {
    static std::map<std::string, Baseline> b;
    return b;
}

void Scale(benchmark::State& state, const Algorithm& a, Signer Setup::*which, bool raw = false) {
    Setup& setup = TheSetup();
    const Signer& s = setup.*which;
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const int threads = static_cast<int>(state.range(0));
    if (raw && s.raw.size() < static_cast<size_t>(threads)) {
        state.SkipWithError("the signer's key cannot be read with EVP calls");
        return;
    }
    const std::string label = std::string(a.label) + (raw ? "-raw" : "");
    std::atomic<bool> failed{false};
    std::string failure;
    std::atomic_flag failureTaken = ATOMIC_FLAG_INIT;
    const double cpuBefore = Seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double wallBefore = Seconds(CLOCK_MONOTONIC);
    const long switchesBefore = VoluntarySwitches();
    int64_t pairs = 0;
    for (auto _ : state) {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                for (int i = 0; i < kPairsPerThread && !failed; ++i) {
                    std::string f = raw ? setup.RawPair(s.raw[t]) : setup.Pair(a, s);
                    if (!f.empty()) {
                        failed = true;
                        if (!failureTaken.test_and_set()) {
                            failure = f;
                        }
                    }
                }
            });
        }
        for (auto& w : workers) {
            w.join();
        }
        if (failed) {
            state.SkipWithError(failure.c_str());
            return;
        }
        pairs += static_cast<int64_t>(threads) * kPairsPerThread;
    }
    const double wall = Seconds(CLOCK_MONOTONIC) - wallBefore;
    const double cpuPerPair = (Seconds(CLOCK_PROCESS_CPUTIME_ID) - cpuBefore) / double(pairs);
    const double rate = static_cast<double>(pairs) / wall;
    Baseline& base = Baselines()[label];
    if (threads == 1) {
        base = Baseline{rate, cpuPerPair};
    }
    state.SetItemsProcessed(pairs);
    state.counters["pairs_per_s"] = rate;
    state.counters["speedup"] = base.pairs_per_s > 0 ? rate / base.pairs_per_s : 0;
    state.counters["cpu_ms_per_pair"] = cpuPerPair * 1e3;
    state.counters["cpu_vs_1"] = base.cpu_per_pair > 0 ? cpuPerPair / base.cpu_per_pair : 0;
    state.counters["waits_per_pair"] =
        static_cast<double>(VoluntarySwitches() - switchesBefore) / static_cast<double>(pairs);
}

void BM_SignVerifyPairsRsa(benchmark::State& state) {
    Scale(state, kRsa, &Setup::rsa);
}
void BM_RawPairsRsa(benchmark::State& state) {
    Scale(state, kRsa, &Setup::rsa, true);
}
void BM_SignVerifyPairsGost(benchmark::State& state) {
    Scale(state, kGost, &Setup::gost);
}
void BM_RawPairsGost(benchmark::State& state) {
    Scale(state, kGost, &Setup::gost, true);
}
// Every row runs on the same thread counts, timed by the wall clock.
void ThreadCounts(benchmark::internal::Benchmark* b) {
    for (int threads : {1, 2, 4, 6, 8}) {
        b->Arg(threads);
    }
    b->UseRealTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_SignVerifyPairsRsa)->Apply(ThreadCounts);
BENCHMARK(BM_RawPairsRsa)->Apply(ThreadCounts);
BENCHMARK(BM_SignVerifyPairsGost)->Apply(ThreadCounts);
BENCHMARK(BM_RawPairsGost)->Apply(ThreadCounts);

}  // namespace

TRV_BENCH_MAIN()
