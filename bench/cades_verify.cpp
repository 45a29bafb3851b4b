// Verification of a 1 KiB CAdES-BES (RSA and GOST R 34.10-2012-256, signing-certificate-v2, the
// chain's CRLs in the message) by CadesVerifyMessage, beside OpenSSL's CMS API verifying the same
// message in the same process (signature, content digest and certificate chain against the same
// roots and CRLs); and of the same signature enhanced to CAdES-X Long Type 1, verified from its
// own evidence with the local services stopped. Before each of our rows, a _RawCrypto row does
// the signature verifications and digests that message's verification must do (cms_crypto_work.h)
// with raw EVP calls; our row prints its CPU time per verification against that row's
// (`vs_raw`). The test PKI is read from TRV_PKI_DIR (default build/pki or pki,
// bench_util.h). The BES carries no OCSP response, so the chain engine asks the responders its
// certificates name before it takes the CRLs of the message; none answers while the bench runs,
// and the HTTP client's back-off keeps it from asking again on each verification.
#include <benchmark/benchmark.h>
#include <linux/perf_event.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_util.h"
#include "cades/verify/verify.h"
#include "cms_crypto_work.h"

namespace {

namespace fs = std::filesystem;
const DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

std::vector<BYTE> ReadAll(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The key families measured: the signer, its chain and CRLs, the digest, the time-stamp service.
struct Alg {
    const char* name;
    const char* signer;
    const char* inter;
    const char* root;
    const char* md;
};
const Alg kAlgs[] = {{"rsa", "signer-rsa", "inter-rsa", "root-rsa", "sha256"},
                     {"gost", "signer-gost2012-256", "inter-gost", "root-gost", "md_gost12_256"}};

struct Setup {
    fs::path dir;
    std::string pki;
    std::vector<BYTE> content = std::vector<BYTE>(1024, 0x5A);
    std::vector<BYTE> message[2];  // by kAlgs
    std::string error;

    PCCERT_CONTEXT Cert(const std::string& name) {
        std::vector<BYTE> der = ReadAll(pki + "/" + name + ".der");
        return CertCreateCertificateContext(kEnc, der.data(), (DWORD)der.size());
    }

    Setup() {
        pki = trv_bench::pki_dir();
        dir = fs::temp_directory_path() / ("trv-bench-cades-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        setenv("TROVANE_HOME", dir.string().c_str(), 1);
        for (int a = 0; a < 2 && error.empty(); ++a) {
            error = MakeBes(kAlgs[a], message[a]);
        }
        // A store directory changed less than 2 s ago is read again at each open (its time stamp
        // cannot yet show a later change); a service's trust store is older than that.
        ::sleep(3);
    }

    // Trusts the PKI's root as OpenSSL's store trusts it below, and makes a BES over the
    // content with the chain and its CRLs (so that nothing need be fetched); the error, if any.
    std::string MakeBes(const Alg& alg, std::vector<BYTE>& out) {
        HCERTSTORE root =
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
        PCCERT_CONTEXT rootCert = Cert(alg.root);
        CertAddCertificateContextToStore(root, rootCert, CERT_STORE_ADD_USE_EXISTING, nullptr);
        CertFreeCertificateContext(rootCert);
        CertCloseStore(root, 0);
        fs::path in = dir / "in.bin", signedFile = dir / "bes.p7s", certs = dir / "certs.pem";
        std::ofstream(in, std::ios::binary)
            .write((const char*)content.data(), (std::streamsize)content.size());
        std::vector<BYTE> inter = ReadAll(pki + "/" + alg.inter + ".pem");
        std::ofstream(certs, std::ios::binary)
            .write((const char*)inter.data(), (std::streamsize)inter.size());
        std::string sign = "OPENSSL_CONF=" + pki +
                           "/openssl.cnf openssl cms -sign -cades -binary "
                           "-nodetach -outform DER -md " +
                           alg.md + " -in " + in.string() + " -signer " + pki + "/" + alg.signer +
                           ".pem -inkey " + pki + "/" + alg.signer + ".key.pem -certfile " +
                           certs.string() + " -out " + signedFile.string() + " 2>/dev/null";
        if (std::system(sign.c_str()) != 0) {
            return "openssl cms -sign failed";
        }
        out = ReadAll(signedFile);
        BIO* bio = BIO_new_mem_buf(out.data(), (int)out.size());
        CMS_ContentInfo* cms = d2i_CMS_bio(bio, nullptr);
        BIO_free(bio);
        std::string failure;
        for (const char* issuer : {alg.inter, alg.root}) {
            std::vector<BYTE> der = ReadAll(pki + "/" + issuer + ".crl");
            const unsigned char* q = der.data();
            X509_CRL* c = d2i_X509_CRL(nullptr, &q, (long)der.size());
            if (cms == nullptr || c == nullptr || !CMS_add1_crl(cms, c)) {
                failure = "CRL not added";
            }
            X509_CRL_free(c);
        }
        unsigned char* der = nullptr;
        int n = cms != nullptr ? i2d_CMS_ContentInfo(cms, &der) : -1;
        if (n > 0) {
            out.assign(der, der + n);
            OPENSSL_free(der);
        }
        CMS_ContentInfo_free(cms);
        return failure;
    }
    ~Setup() { fs::remove_all(dir); }
};

Setup& TheSetup() {
    static Setup s;
    return s;
}

// Instructions retired in user space by this thread, a steadier figure than time on a shared
// machine; absent where the kernel does not permit counting (perf_event_paranoid > 2, containers).
class InstructionCounter {
public:
    InstructionCounter() {
        perf_event_attr attr{};
        attr.type = PERF_TYPE_HARDWARE;
        attr.size = sizeof attr;
        attr.config = PERF_COUNT_HW_INSTRUCTIONS;
        attr.disabled = 1;
        attr.exclude_kernel = 1;
        attr.exclude_hv = 1;
        m_fd = (int)::syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0);
        if (m_fd >= 0) {
            ::ioctl(m_fd, PERF_EVENT_IOC_RESET, 0);
            ::ioctl(m_fd, PERF_EVENT_IOC_ENABLE, 0);
        }
    }
    ~InstructionCounter() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    InstructionCounter(const InstructionCounter&) = delete;
    InstructionCounter& operator=(const InstructionCounter&) = delete;

    // Adds "instructions" (per iteration) to the state's counters when counting works.
    void Report(benchmark::State& state) const {
        uint64_t n = 0;
        if (m_fd >= 0 && ::read(m_fd, &n, sizeof n) == (ssize_t)sizeof n &&
            state.iterations() > 0) {
            state.counters["instructions"] = double(n) / double(state.iterations());
        }
    }

private:
    int m_fd = -1;
};

// CPU seconds per iteration of the last _RawCrypto row of each message, for the row after it.
std::map<std::string, double>& RawCpu() {
    static std::map<std::string, double> m;
    return m;
}

// The verification's cryptographic work with raw EVP calls, once per iteration.
void RawLoop(benchmark::State& state, const std::vector<BYTE>& message, const Alg& alg,
             const std::string& key) {
    Setup& s = TheSetup();
    trv_bench::CmsCryptoWork work;
    std::string failure = work.Prepare(message, {ReadAll(s.pki + "/" + alg.root + ".der"),
                                                 ReadAll(s.pki + "/" + alg.inter + ".der")});
    if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
        return;
    }
    InstructionCounter counter;
    double cpu = trv_bench::cpu_seconds(RUSAGE_SELF);
    for (auto _ : state) {
        if (!work.Run()) {
            state.SkipWithError("a digest or a signature failed");
            return;
        }
    }
    RawCpu()[key] = (trv_bench::cpu_seconds(RUSAGE_SELF) - cpu) / double(state.iterations());
    counter.Report(state);
    state.counters["signatures"] = double(work.signatures());
    state.counters["digests"] = double(work.digests());
    state.counters["bytes_digested"] = double(work.digested_bytes());
    state.counters["unmatched_refs"] = double(work.unmatched_refs());
}

// CadesVerifyMessage of one message under one form, once per iteration; vs_raw: its CPU time
// per verification against the raw work's of the same message (key) in this run.
void VerifyLoop(benchmark::State& state, const std::vector<BYTE>& message, DWORD form,
                const std::string& key) {
    CRYPT_VERIFY_MESSAGE_PARA vp{sizeof vp, kEnc, 0, nullptr, nullptr};
    CADES_VERIFICATION_PARA cvp{};
    cvp.dwSize = sizeof cvp;
    cvp.dwCadesType = form;
    CADES_VERIFY_MESSAGE_PARA para{sizeof para, &vp, &cvp};
    InstructionCounter counter;
    double cpu = trv_bench::cpu_seconds(RUSAGE_SELF);
    for (auto _ : state) {
        PCRYPT_DATA_BLOB content = nullptr;
        if (!CadesVerifyMessage(&para, 0, message.data(), (DWORD)message.size(), &content,
                                nullptr)) {
            state.SkipWithError(
                ("verification failed: " + std::to_string(CSP_GetLastError())).c_str());
            return;
        }
        CadesFreeBlob(content);
    }
    cpu = (trv_bench::cpu_seconds(RUSAGE_SELF) - cpu) / double(state.iterations());
    counter.Report(state);
    auto raw = RawCpu().find(key);
    if (raw != RawCpu().end() && raw->second > 0) {
        state.counters["vs_raw"] = cpu / raw->second;
    }
}

void BM_RawCryptoBes(benchmark::State& state, int a) {
    Setup& s = TheSetup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    RawLoop(state, s.message[a], kAlgs[a], std::string("bes-") + kAlgs[a].name);
}

void BM_CadesVerifyMessageBes(benchmark::State& state, int a) {
    Setup& s = TheSetup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    VerifyLoop(state, s.message[a], CADES_BES, std::string("bes-") + kAlgs[a].name);
}

void BM_OpensslCmsVerifyBes(benchmark::State& state, int a) {
    Setup& s = TheSetup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const std::vector<BYTE>& message = s.message[a];
    X509_STORE* store = X509_STORE_new();
    for (std::string name : {std::string(kAlgs[a].root) + ".pem"}) {
        FILE* f = std::fopen((s.pki + "/" + name).c_str(), "r");
        X509* x = f != nullptr ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
        if (f != nullptr)
            std::fclose(f);
        X509_STORE_add_cert(store, x);
        X509_free(x);
    }
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    X509_STORE_set_purpose(store, X509_PURPOSE_ANY);
    InstructionCounter counter;
    for (auto _ : state) {
        BIO* in = BIO_new_mem_buf(message.data(), (int)message.size());
        CMS_ContentInfo* cms = d2i_CMS_bio(in, nullptr);
        BIO* out = BIO_new(BIO_s_mem());
        int ok = cms != nullptr && CMS_verify(cms, nullptr, store, nullptr, out, CMS_BINARY);
        CMS_ContentInfo_free(cms);
        BIO_free(in);
        BIO_free(out);
        if (!ok) {
            state.SkipWithError("CMS_verify failed");
            break;
        }
    }
    counter.Report(state);
    X509_STORE_free(store);
}

BENCHMARK_CAPTURE(BM_CadesVerifyMessageBes, Rsa, 0);
BENCHMARK_CAPTURE(BM_OpensslCmsVerifyBes, Rsa, 0);
BENCHMARK_CAPTURE(BM_RawCryptoBes, Rsa, 0);
BENCHMARK_CAPTURE(BM_CadesVerifyMessageBes, Rsa_again, 0);
BENCHMARK_CAPTURE(BM_CadesVerifyMessageBes, Gost, 1);
BENCHMARK_CAPTURE(BM_OpensslCmsVerifyBes, Gost, 1);
BENCHMARK_CAPTURE(BM_RawCryptoBes, Gost, 1);
BENCHMARK_CAPTURE(BM_CadesVerifyMessageBes, Gost_again, 1);

// BES signatures of the PKI enhanced to X Long Type 1 against the local services, started for
// that and stopped again before the verifications, which thus run from the signature's own
// evidence.
struct XlSetup {
    std::vector<BYTE> message[2];  // by kAlgs
    std::string error;

    XlSetup() {
        Setup& s = TheSetup();
        if (!s.error.empty()) {
            error = s.error;
            return;
        }
        // TRV_BENCH_XL_DIR: the messages are read from there when saved by an earlier run (so
        // that profiles of several processes verify the same bytes), else made and saved there.
        const char* saved = std::getenv("TRV_BENCH_XL_DIR");
        if (saved != nullptr && Load(saved)) {
            return;
        }
        const std::string peers = std::string("python3 ") + TRV_PEERS_SCRIPT;
        const std::string run = (s.dir / "peers").string();
        if (std::system(
                (peers + " start --pki " + s.pki + " --run " + run + " --idle 600 >/dev/null 2>&1")
                    .c_str()) != 0) {
            error = "the local services did not start";
            return;
        }
        // The time-stamp authority's chain passes through the intermediate, found in "CA".
        HCERTSTORE ca =
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"CA");
        for (const Alg& alg : kAlgs) {
            PCCERT_CONTEXT inter = s.Cert(alg.inter);
            CertAddCertificateContextToStore(ca, inter, CERT_STORE_ADD_USE_EXISTING, nullptr);
            CertFreeCertificateContext(inter);
        }
        CertCloseStore(ca, 0);
        // The BES verifications before found the services' port closed, and the HTTP client
        // would not try it again for a while: the enhancement goes without that back-off.
        support_registry_set_long("\\config\\net\\OfflineBackoffMs", 0);
        for (int a = 0; a < 2 && error.empty(); ++a) {
            // Made again here: starting the services may have issued the PKI anew for their port.
            std::vector<BYTE> bes;
            error = s.MakeBes(kAlgs[a], bes);
            if (error.empty()) {
                error = Enhance(bes, s.pki, std::string("tsa-") + kAlgs[a].name, message[a]);
            }
        }
        support_registry_delete_value("\\config\\net\\OfflineBackoffMs");
        std::system((peers + " stop --run " + run + " >/dev/null 2>&1").c_str());
        if (saved != nullptr && error.empty()) {
            for (int a = 0; a < 2; ++a) {
                std::ofstream f(Saved(saved, a), std::ios::binary);
                f.write(reinterpret_cast<const char*>(message[a].data()),
                        (std::streamsize)message[a].size());
            }
        }
    }

    static fs::path Saved(const char* dir, int a) {
        return fs::path(dir) / (std::string("xl-") + kAlgs[a].name + ".p7s");
    }

    bool Load(const char* dir) {
        for (int a = 0; a < 2; ++a) {
            message[a] = ReadAll(Saved(dir, a));
            if (message[a].empty()) {
                return false;
            }
        }
        return true;
    }

    static std::string Enhance(const std::vector<BYTE>& bes, const std::string& pki,
                               const std::string& tsa, std::vector<BYTE>& message) {
        std::string url;
        std::ifstream urls(pki + "/urls.txt");
        for (std::string line; std::getline(urls, line);) {
            if (line.rfind(tsa + "=", 0) == 0) {
                url = line.substr(tsa.size() + 1);
            }
        }
        if (url.empty()) {
            return "no " + tsa + " address in urls.txt";
        }
        std::wstring address(url.begin(), url.end());
        CADES_SERVICE_CONNECTION_PARA service{};
        service.dwSize = sizeof service;
        service.wszUri = address.c_str();
        CADES_SIGN_PARA para{};
        para.dwSize = sizeof para;
        para.dwCadesType = CADES_X_LONG_TYPE_1;
        para.pTspConnectionPara = &service;
        HCRYPTMSG msg = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
        DWORD n = 0;
        bool ok = msg != nullptr && CryptMsgUpdate(msg, bes.data(), (DWORD)bes.size(), TRUE) &&
                  CadesMsgEnhanceSignature(msg, 0, &para) &&
                  CryptMsgGetParam(msg, CMSG_ENCODED_MESSAGE, 0, nullptr, &n);
        message.resize(n);
        ok = ok && CryptMsgGetParam(msg, CMSG_ENCODED_MESSAGE, 0, message.data(), &n);
        std::string failure = ok ? "" : "enhancement failed: " + std::to_string(CSP_GetLastError());
        if (msg != nullptr) {
            CryptMsgClose(msg);
        }
        return failure;
    }
};

XlSetup& TheXlSetup() {
    static XlSetup x;
    return x;
}

void BM_RawCryptoXLongType1Offline(benchmark::State& state, int a) {
    XlSetup& x = TheXlSetup();
    if (!x.error.empty()) {
        state.SkipWithError(x.error.c_str());
        return;
    }
    RawLoop(state, x.message[a], kAlgs[a], std::string("xl-") + kAlgs[a].name);
}

void BM_CadesVerifyMessageXLongType1Offline(benchmark::State& state, int a) {
    XlSetup& x = TheXlSetup();
    if (!x.error.empty()) {
        state.SkipWithError(x.error.c_str());
        return;
    }
    VerifyLoop(state, x.message[a], CADES_X_LONG_TYPE_1, std::string("xl-") + kAlgs[a].name);
}
BENCHMARK_CAPTURE(BM_CadesVerifyMessageXLongType1Offline, Rsa, 0);
BENCHMARK_CAPTURE(BM_RawCryptoXLongType1Offline, Rsa, 0);
BENCHMARK_CAPTURE(BM_CadesVerifyMessageXLongType1Offline, Rsa_again, 0);
BENCHMARK_CAPTURE(BM_CadesVerifyMessageXLongType1Offline, Gost, 1);
BENCHMARK_CAPTURE(BM_RawCryptoXLongType1Offline, Gost, 1);
BENCHMARK_CAPTURE(BM_CadesVerifyMessageXLongType1Offline, Gost_again, 1);

}  // namespace

TRV_BENCH_MAIN()
