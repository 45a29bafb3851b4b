// Verification of a 1 KiB CAdES-BES (RSA and GOST R 34.10-2012-256, signing-certificate-v2, the
// chain's CRLs in the message) by CadesVerifyMessage, beside OpenSSL's CMS API verifying the same
// message in the same process (signature, content digest and certificate chain against the same
// roots and CRLs); and of the same signature enhanced to CAdES-X Long Type 1, verified from its
// own evidence with the local services stopped. Before each of our rows, a _RawCrypto row does
// the signature verifications and digests that message's verification must do (cms_crypto_work.h)
// with raw EVP calls; our row prints its CPU time per verification against that row's
// (`vs_raw`). The _fresh rows verify, each once, messages this process has not seen: a pool
// (TRV_BENCH_FRESH_POOL, default 160) of signatures of the same PKI with signing times (and, X
// Long Type 1, tokens and OCSP responses) of their own, made at start-up; their vs_raw is against
// the raw row of the same form. BM_CadesVerifyAllSigners verifies every signer of a 10- and a
// 200-signer message, BM_CadesVerifyCertificateBag the signer of a message carrying 100 and 1,000
// certificates: the growth with signers and certificates. The test PKI is read from TRV_PKI_DIR
// (default build/pki or pki, bench_util.h). The BES carries no OCSP response, so the chain engine
// asks the responders its certificates name before it takes the CRLs of the message; none answers
// while the bench runs, and the HTTP client's back-off keeps it from asking again on each
// verification. The BES _Refused rows say so explicitly (they refuse to run when something
// listens on the test PKI's port) and compare their CPU time with the _Offline rows', which verify
// the same message with the network turned off in the configuration (`vs_offline`).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <linux/perf_event.h>
#include <netinet/in.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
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

// ---- messages made in this process ----

struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CrlDeleter {
    void operator()(X509_CRL* c) const { X509_CRL_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using CrlPtr = std::unique_ptr<X509_CRL, CrlDeleter>;

X509Ptr ReadX509(const std::string& path) {
    std::vector<BYTE> der = ReadAll(path);
    const unsigned char* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, (long)der.size()));
}

PkeyPtr ReadKey(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    EVP_PKEY* k = f != nullptr ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f != nullptr) {
        std::fclose(f);
    }
    return PkeyPtr(k);
}

CrlPtr ReadCrl(const std::string& path) {
    std::vector<BYTE> der = ReadAll(path);
    const unsigned char* p = der.data();
    return CrlPtr(d2i_X509_CRL(nullptr, &p, (long)der.size()));
}

// One family's PKI read into this process: the signer's certificate and key, the intermediate's
// certificate and key, the two CRLs of the chain.
struct Family {
    X509Ptr signer, inter;
    PkeyPtr signerKey, interKey;
    CrlPtr crls[2];
    const EVP_MD* md = nullptr;

    std::string Load(const std::string& pki, const Alg& alg) {
        trv::openssl_init();  // the gost engine, for GOST keys and digests
        signer = ReadX509(pki + "/" + alg.signer + ".der");
        inter = ReadX509(pki + "/" + alg.inter + ".der");
        signerKey = ReadKey(pki + "/" + alg.signer + ".key.pem");
        interKey = ReadKey(pki + "/" + alg.inter + ".key.pem");
        crls[0] = ReadCrl(pki + "/" + alg.inter + ".crl");
        crls[1] = ReadCrl(pki + "/" + alg.root + ".crl");
        md = EVP_get_digestbyname(alg.md);
        if (!signer || !inter || !signerKey || !interKey || !crls[0] || !crls[1] || md == nullptr) {
            return std::string("the ") + alg.name + " PKI did not load";
        }
        return "";
    }

    // The signer's certificate issued again by the intermediate under serial number n and a
    // subject of its own: another certificate of the same shape and key.
    X509Ptr Reissued(long n) const {
        X509Ptr x(X509_dup(signer.get()));
        ASN1_INTEGER* serial = ASN1_INTEGER_new();
        ASN1_INTEGER_set(serial, 0x51000000L + n);
        X509_set_serialNumber(x.get(), serial);
        ASN1_INTEGER_free(serial);
        auto* dn = X509_NAME_dup(X509_get_subject_name(signer.get()));
        std::string unit = "bench " + std::to_string(n);
        X509_NAME_add_entry_by_txt(dn, "OU", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(unit.c_str()), -1, -1, 0);
        X509_set_subject_name(x.get(), dn);
        X509_NAME_free(dn);
        if (X509_sign(x.get(), interKey.get(), md) <= 0) {
            return X509Ptr();
        }
        return x;
    }
};

// An attached CAdES-BES over content made here: each of signers signs with the family's signer
// key (signing-certificate-v2, signing time `when`), the intermediate and extra certificates and
// the chain's CRLs in the message. Empty on failure.
std::vector<BYTE> SignHere(const Family& f, const std::vector<X509*>& signers,
                           const std::vector<X509*>& extra, time_t when,
                           const std::vector<BYTE>& content) {
    std::vector<BYTE> out;
    CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_PARTIAL | CMS_BINARY);
    bool ok = cms != nullptr && CMS_add1_cert(cms, f.inter.get());
    for (X509* x : extra) {
        ok = ok && CMS_add1_cert(cms, x);
    }
    for (X509* x : signers) {
        CMS_SignerInfo* si =
            ok ? CMS_add1_signer(cms, x, f.signerKey.get(), f.md,
                                 CMS_PARTIAL | CMS_BINARY | CMS_CADES | CMS_NOSMIMECAP)
               : nullptr;
        ASN1_TIME* t = ASN1_TIME_set(nullptr, when);
        ok = si != nullptr && t != nullptr &&
             CMS_signed_add1_attr_by_NID(si, NID_pkcs9_signingTime, t->type, t, -1);
        ASN1_TIME_free(t);
    }
    for (const CrlPtr& c : f.crls) {
        ok = ok && CMS_add1_crl(cms, c.get());
    }
    BIO* in = BIO_new_mem_buf(content.data(), (int)content.size());
    ok = ok && CMS_final(cms, in, nullptr, CMS_BINARY);
    BIO_free(in);
    unsigned char* der = nullptr;
    int n = ok ? i2d_CMS_ContentInfo(cms, &der) : -1;
    if (n > 0) {
        out.assign(der, der + n);
        OPENSSL_free(der);
    }
    CMS_ContentInfo_free(cms);
    return out;
}

// How many distinct messages of each kind a "fresh" row verifies, each once: more than any cache
// of the system keyed by the bytes of a message's evidence holds (64 entries at most).
int FreshPool() {
    const char* v = std::getenv("TRV_BENCH_FRESH_POOL");
    int n = v != nullptr ? std::atoi(v) : 0;
    return n > 0 ? n : 160;
}

// BES messages by kAlgs, each with a signing time of its own (a second apart): the same PKI,
// distinct signed attributes and signatures.
struct FreshBes {
    std::vector<std::vector<BYTE>> message[2];
    std::string error;

    FreshBes() {
        Setup& s = TheSetup();
        error = s.error;
        const time_t now = ::time(nullptr);
        for (int a = 0; a < 2 && error.empty(); ++a) {
            Family f;
            error = f.Load(s.pki, kAlgs[a]);
            for (int i = 0; i < FreshPool() && error.empty(); ++i) {
                message[a].push_back(SignHere(f, {f.signer.get()}, {}, now - i, s.content));
                if (message[a].back().empty()) {
                    error = std::string("signing a fresh ") + kAlgs[a].name + " message failed";
                }
            }
        }
    }
};

FreshBes& TheFreshBes() {
    static FreshBes f;
    return f;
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

// CadesVerifyMessage under one form, once per iteration, of the message next() gives; vs_raw: its
// CPU time per verification against the raw work's of the same message (key) in this run.
template <class Next>
void VerifyEach(benchmark::State& state, Next next, DWORD form, const std::string& key) {
    CRYPT_VERIFY_MESSAGE_PARA vp{sizeof vp, kEnc, 0, nullptr, nullptr};
    CADES_VERIFICATION_PARA cvp{};
    cvp.dwSize = sizeof cvp;
    cvp.dwCadesType = form;
    CADES_VERIFY_MESSAGE_PARA para{sizeof para, &vp, &cvp};
    InstructionCounter counter;
    double cpu = trv_bench::cpu_seconds(RUSAGE_SELF);
    for (auto _ : state) {
        const std::vector<BYTE>& message = next();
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

// The same message at every iteration.
void VerifyLoop(benchmark::State& state, const std::vector<BYTE>& message, DWORD form,
                const std::string& key) {
    VerifyEach(
        state, [&]() -> const std::vector<BYTE>& { return message; }, form, key);
}

// Each iteration on the next message of pool: run for as many iterations as the pool holds,
// every verification is of a message this process has not verified before.
void FreshLoop(benchmark::State& state, const std::vector<std::vector<BYTE>>& pool, DWORD form,
               const std::string& key) {
    size_t next = 0;
    VerifyEach(
        state, [&]() -> const std::vector<BYTE>& { return pool[next++ % pool.size()]; }, form, key);
    state.counters["pool"] = double(pool.size());
}

void BM_CadesVerifyMessageBesFresh(benchmark::State& state, int a) {
    FreshBes& f = TheFreshBes();
    if (!f.error.empty()) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    FreshLoop(state, f.message[a], CADES_BES, std::string("bes-") + kAlgs[a].name);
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
    // The gost engine, for GOST keys and digests: loaded here, so that the row runs alone as well
    // as after a verification of ours that loaded it.
    trv::openssl_init();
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

// CPU seconds per verification of the last _Offline row of each message, for the _Refused row.
std::map<std::string, double>& OfflineCpu() {
    static std::map<std::string, double> m;
    return m;
}

// Whether a connection to the test PKI's port (the one its certificates' addresses name) is
// refused: nothing listens there.
bool PkiPortRefused(const std::string& pki) {
    std::ifstream f(pki + "/port");
    int port = 0;
    f >> port;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool refused = port > 0 && fd >= 0 && ::connect(fd, (sockaddr*)&addr, sizeof addr) != 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return refused;
}

// The BES with the network turned off in the configuration ("\config\net\Offline"): the
// revocation checks take the message's CRLs and build no request.
void BM_CadesVerifyMessageBesOffline(benchmark::State& state, int a) {
    Setup& s = TheSetup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    support_registry_set_long("\\config\\net\\Offline", 1);
    const double cpu = trv_bench::cpu_seconds(RUSAGE_SELF);
    VerifyLoop(state, s.message[a], CADES_BES, std::string("bes-") + kAlgs[a].name);
    OfflineCpu()[kAlgs[a].name] =
        (trv_bench::cpu_seconds(RUSAGE_SELF) - cpu) / double(state.iterations());
    support_registry_delete_value("\\config\\net\\Offline");
}

// The BES with the responders its certificates name refusing the connection (nothing listens on
// the services' port): after the first refusal the HTTP client's back-off answers for them;
// vs_offline is the CPU time per verification against the _Offline row's.
void BM_CadesVerifyMessageBesRefused(benchmark::State& state, int a) {
    Setup& s = TheSetup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    if (!PkiPortRefused(s.pki)) {
        state.SkipWithError("something listens on the test PKI's port");
        return;
    }
    const double cpu = trv_bench::cpu_seconds(RUSAGE_SELF);
    VerifyLoop(state, s.message[a], CADES_BES, std::string("bes-") + kAlgs[a].name);
    const double per = (trv_bench::cpu_seconds(RUSAGE_SELF) - cpu) / double(state.iterations());
    auto offline = OfflineCpu().find(kAlgs[a].name);
    if (offline != OfflineCpu().end() && offline->second > 0) {
        state.counters["vs_offline"] = per / offline->second;
    }
}

BENCHMARK_CAPTURE(BM_CadesVerifyMessageBes, Rsa, 0);
BENCHMARK_CAPTURE(BM_OpensslCmsVerifyBes, Rsa, 0);
BENCHMARK_CAPTURE(BM_RawCryptoBes, Rsa, 0);
BENCHMARK_CAPTURE(BM_CadesVerifyMessageBes, Rsa_again, 0);
BENCHMARK_CAPTURE(BM_CadesVerifyMessageBesFresh, Rsa_fresh, 0)->Iterations(FreshPool());
BENCHMARK_CAPTURE(BM_CadesVerifyMessageBesOffline, Rsa, 0);
BENCHMARK_CAPTURE(BM_CadesVerifyMessageBesRefused, Rsa, 0);
BENCHMARK_CAPTURE(BM_CadesVerifyMessageBes, Gost, 1);
BENCHMARK_CAPTURE(BM_OpensslCmsVerifyBes, Gost, 1);
BENCHMARK_CAPTURE(BM_RawCryptoBes, Gost, 1);
BENCHMARK_CAPTURE(BM_CadesVerifyMessageBes, Gost_again, 1);
BENCHMARK_CAPTURE(BM_CadesVerifyMessageBesFresh, Gost_fresh, 1)->Iterations(FreshPool());
BENCHMARK_CAPTURE(BM_CadesVerifyMessageBesOffline, Gost, 1);
BENCHMARK_CAPTURE(BM_CadesVerifyMessageBesRefused, Gost, 1);

// ---- the BES with the local responders answering ----

// The local services running for the rows below (started at the first of them, stopped after the
// last or at exit): each verification asks the responders its certificates name. The BES is made
// again after the start, which may have issued the PKI anew for the services' port.
struct Answering {
    std::vector<BYTE> message[2];  // by kAlgs
    std::string run;
    std::string base;  // the services' base URL
    std::string error;
    bool started = false;

    void Start() {
        if (started || !error.empty()) {
            return;
        }
        Setup& s = TheSetup();
        error = s.error;
        run = (s.dir / "peers-answering").string();
        if (error.empty() &&
            std::system(("python3 " + std::string(TRV_PEERS_SCRIPT) + " start --pki " + s.pki +
                         " --run " + run + " --idle 600 >/dev/null 2>&1")
                            .c_str()) != 0) {
            error = "the local services did not start";
        }
        started = error.empty();
        std::ifstream urls(s.pki + "/urls.txt");
        for (std::string line; std::getline(urls, line);) {
            if (line.rfind("base=", 0) == 0) {
                base = line.substr(5);
            }
        }
        // The rows before found the services' port closed, and the HTTP client would not try it
        // again for a while.
        support_registry_set_long("\\config\\net\\OfflineBackoffMs", 0);
        for (int a = 0; a < 2 && error.empty(); ++a) {
            error = s.MakeBes(kAlgs[a], message[a]);
        }
    }

    void Stop() {
        if (started) {
            support_registry_delete_value("\\config\\net\\OfflineBackoffMs");
            std::system(("python3 " + std::string(TRV_PEERS_SCRIPT) + " stop --run " + run +
                         " >/dev/null 2>&1")
                            .c_str());
            started = false;
        }
    }

    // The requests the services answered so far (their /count page, summed).
    long Asked() const {
        FILE* p = ::popen(("curl -s --max-time 10 '" + base + "/count'").c_str(), "r");
        long total = 0;
        if (p == nullptr) {
            return -1;
        }
        char key[512];
        long n = 0;
        while (std::fscanf(p, "%511s %ld", key, &n) == 2) {
            total += n;
        }
        ::pclose(p);
        return total;
    }

    ~Answering() { Stop(); }
};

Answering& TheAnswering() {
    static Answering a;
    return a;
}

// How many verifications each row below makes: every one waits for the services' answers.
int AnsweringIterations() {
    const char* v = std::getenv("TRV_BENCH_ANSWERING_ITERATIONS");
    int n = v != nullptr ? std::atoi(v) : 0;
    return n > 0 ? n : 40;
}

// The BES of kAlgs[a] with the responders answering; counters: exchanges (requests the services
// answered, per verification) and cpu_us_per_exchange (this process's CPU time per verification
// beyond the raw row's, per exchange).
void BM_CadesVerifyMessageBesAnswering(benchmark::State& state, int a) {
    Answering& x = TheAnswering();
    x.Start();
    if (!x.error.empty()) {
        state.SkipWithError(x.error.c_str());
        return;
    }
    const std::string key = std::string("bes-") + kAlgs[a].name;
    const long before = x.Asked();
    VerifyLoop(state, x.message[a], CADES_BES, key);
    const long after = x.Asked();
    if (a + 1 == 2) {
        x.Stop();  // the rows after this run without the services, as before
    }
    if (before < 0 || after < before || state.iterations() == 0) {
        return;
    }
    const double exchanges = double(after - before) / double(state.iterations());
    state.counters["exchanges"] = exchanges;
    auto raw = RawCpu().find(key);
    auto vs = state.counters.find("vs_raw");
    if (exchanges > 0 && raw != RawCpu().end() && vs != state.counters.end()) {
        const double cpu = double(vs->second) * raw->second;
        state.counters["cpu_us_per_exchange"] = (cpu - raw->second) * 1e6 / exchanges;
    }
}
BENCHMARK_CAPTURE(BM_RawCryptoBes, Rsa_answering, 0);
BENCHMARK_CAPTURE(BM_CadesVerifyMessageBesAnswering, Rsa_answering, 0)
    ->Iterations(AnsweringIterations());
BENCHMARK_CAPTURE(BM_RawCryptoBes, Gost_answering, 1);
BENCHMARK_CAPTURE(BM_CadesVerifyMessageBesAnswering, Gost_answering, 1)
    ->Iterations(AnsweringIterations());

// ---- growth with signers and certificates ----

// RSA BES messages made once per process: by signer count, every signer under a certificate of
// its own (the signer's reissued); by certificate count, one signer with that many certificates in
// the message (the signer's, the intermediate and reissued ones).
struct Growth {
    std::map<int, std::vector<BYTE>> bySigners, byCerts;
    std::string error;

    const std::vector<BYTE>& Make(std::map<int, std::vector<BYTE>>& kept, int n, bool signers) {
        auto it = kept.find(n);
        if (it != kept.end()) {
            return it->second;
        }
        Setup& s = TheSetup();
        Family f;
        error = s.error.empty() ? f.Load(s.pki, kAlgs[0]) : s.error;
        std::vector<X509Ptr> made;
        std::vector<X509*> certs;
        for (int i = 0; i < (signers ? n : n - 2) && error.empty(); ++i) {
            made.push_back(f.Reissued((signers ? 0 : 100000) + i));
            if (!made.back()) {
                error = "reissuing a certificate failed";
            }
            certs.push_back(made.back().get());
        }
        std::vector<BYTE>& out = kept[n];
        if (error.empty()) {
            out = signers ? SignHere(f, certs, {}, ::time(nullptr), s.content)
                          : SignHere(f, {f.signer.get()}, certs, ::time(nullptr), s.content);
            if (out.empty()) {
                error = "signing the message failed";
            }
        }
        return out;
    }
};

Growth& TheGrowth() {
    static Growth g;
    return g;
}

// All signers of an n-signer message verified (CADES_BES) on one decoded message per iteration.
void BM_CadesVerifyAllSigners(benchmark::State& state) {
    const int n = (int)state.range(0);
    Growth& g = TheGrowth();
    const std::vector<BYTE>& message = g.Make(g.bySigners, n, true);
    if (!g.error.empty()) {
        state.SkipWithError(g.error.c_str());
        return;
    }
    CADES_VERIFICATION_PARA cvp{};
    cvp.dwSize = sizeof cvp;
    cvp.dwCadesType = CADES_BES;
    InstructionCounter counter;
    double cpu = trv_bench::cpu_seconds(RUSAGE_SELF);
    for (auto _ : state) {
        HCRYPTMSG msg = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
        bool ok =
            msg != nullptr && CryptMsgUpdate(msg, message.data(), (DWORD)message.size(), TRUE);
        for (int i = 0; i < n && ok; ++i) {
            ok = CadesMsgVerifySignature(msg, (DWORD)i, &cvp, nullptr);
        }
        DWORD error = CSP_GetLastError();
        if (msg != nullptr) {
            CryptMsgClose(msg);
        }
        if (!ok) {
            state.SkipWithError(("verification failed: " + std::to_string(error)).c_str());
            return;
        }
    }
    cpu = (trv_bench::cpu_seconds(RUSAGE_SELF) - cpu) / double(state.iterations());
    counter.Report(state);
    state.counters["cpu_us_per_signer"] = cpu * 1e6 / n;
}
BENCHMARK(BM_CadesVerifyAllSigners)->Arg(10)->Arg(200);

// The signer of a message carrying n certificates, verified (CADES_BES).
void BM_CadesVerifyCertificateBag(benchmark::State& state) {
    const int n = (int)state.range(0);
    Growth& g = TheGrowth();
    const std::vector<BYTE>& message = g.Make(g.byCerts, n, false);
    if (!g.error.empty()) {
        state.SkipWithError(g.error.c_str());
        return;
    }
    CRYPT_VERIFY_MESSAGE_PARA vp{sizeof vp, kEnc, 0, nullptr, nullptr};
    CADES_VERIFICATION_PARA cvp{};
    cvp.dwSize = sizeof cvp;
    cvp.dwCadesType = CADES_BES;
    CADES_VERIFY_MESSAGE_PARA para{sizeof para, &vp, &cvp};
    InstructionCounter counter;
    double cpu = trv_bench::cpu_seconds(RUSAGE_SELF);
    for (auto _ : state) {
        if (!CadesVerifyMessage(&para, 0, message.data(), (DWORD)message.size(), nullptr,
                                nullptr)) {
            state.SkipWithError(
                ("verification failed: " + std::to_string(CSP_GetLastError())).c_str());
            return;
        }
    }
    cpu = (trv_bench::cpu_seconds(RUSAGE_SELF) - cpu) / double(state.iterations());
    counter.Report(state);
    state.counters["cpu_us_per_cert"] = cpu * 1e6 / n;
}
BENCHMARK(BM_CadesVerifyCertificateBag)->Arg(100)->Arg(1000);

// BES signatures of the PKI enhanced to X Long Type 1 against the local services, started for
// that and stopped again before the verifications, which thus run from the signature's own
// evidence.
struct XlSetup {
    std::vector<BYTE> message[2];  // by kAlgs
    // Fresh messages by kAlgs: BES signatures of their own signing times, each enhanced with
    // tokens and OCSP responses of its own.
    std::vector<std::vector<BYTE>> fresh[2];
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
        // The services run on this run's own copy of the PKI, issued for a free port of their
        // own: on the tests' PKI they would issue it anew under another run of the services
        // using it, or take the port that run's certificates name. From here on the rows read
        // the copy, which the messages below come from.
        const fs::path pki = s.dir / "pki";
        std::error_code failed;
        fs::copy(s.pki, pki, fs::copy_options::recursive, failed);
        if (failed) {
            error = "the test PKI could not be copied: " + failed.message();
            return;
        }
        fs::remove(pki / "port");
        s.pki = pki.string();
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
            // Made again here: starting the services issued the PKI anew for their port.
            std::vector<BYTE> bes;
            error = s.MakeBes(kAlgs[a], bes);
            if (error.empty()) {
                error = Enhance(bes, s.pki, std::string("tsa-") + kAlgs[a].name, message[a]);
            }
            Family f;
            if (error.empty()) {
                error = f.Load(s.pki, kAlgs[a]);
            }
            const time_t now = ::time(nullptr);
            // Content of its own: no signature here is one of the fresh BES rows'.
            std::vector<BYTE> content = s.content;
            content.back() ^= 1;
            for (int i = 0; i < FreshPool() && error.empty(); ++i) {
                bes = SignHere(f, {f.signer.get()}, {}, now - i, content);
                fresh[a].emplace_back();
                error = bes.empty() ? std::string("signing a fresh BES failed")
                                    : Enhance(bes, s.pki, std::string("tsa-") + kAlgs[a].name,
                                              fresh[a].back());
            }
        }
        support_registry_delete_value("\\config\\net\\OfflineBackoffMs");
        std::system((peers + " stop --run " + run + " >/dev/null 2>&1").c_str());
        if (saved != nullptr && error.empty()) {
            for (int a = 0; a < 2; ++a) {
                Save(Saved(saved, a), message[a]);
                for (size_t i = 0; i < fresh[a].size(); ++i) {
                    Save(Saved(saved, a, (int)i), fresh[a][i]);
                }
            }
        }
    }

    // The saved message of kAlgs[a]; fresh >= 0: that fresh message.
    static fs::path Saved(const char* dir, int a, int fresh = -1) {
        std::string name = std::string("xl-") + kAlgs[a].name;
        if (fresh >= 0) {
            name += "-fresh-" + std::to_string(fresh);
        }
        return fs::path(dir) / (name + ".p7s");
    }

    static void Save(const fs::path& path, const std::vector<BYTE>& bytes) {
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
    }

    bool Load(const char* dir) {
        for (int a = 0; a < 2; ++a) {
            message[a] = ReadAll(Saved(dir, a));
            if (message[a].empty()) {
                return false;
            }
            for (int i = 0; i < FreshPool(); ++i) {
                fresh[a].push_back(ReadAll(Saved(dir, a, i)));
                if (fresh[a].back().empty()) {
                    return false;
                }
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

void BM_CadesVerifyMessageXLongType1OfflineFresh(benchmark::State& state, int a) {
    XlSetup& x = TheXlSetup();
    if (!x.error.empty()) {
        state.SkipWithError(x.error.c_str());
        return;
    }
    FreshLoop(state, x.fresh[a], CADES_X_LONG_TYPE_1, std::string("xl-") + kAlgs[a].name);
}
BENCHMARK_CAPTURE(BM_CadesVerifyMessageXLongType1Offline, Rsa, 0);
BENCHMARK_CAPTURE(BM_RawCryptoXLongType1Offline, Rsa, 0);
BENCHMARK_CAPTURE(BM_CadesVerifyMessageXLongType1Offline, Rsa_again, 0);
BENCHMARK_CAPTURE(BM_CadesVerifyMessageXLongType1OfflineFresh, Rsa_fresh, 0)
    ->Iterations(FreshPool());
BENCHMARK_CAPTURE(BM_CadesVerifyMessageXLongType1Offline, Gost, 1);
BENCHMARK_CAPTURE(BM_RawCryptoXLongType1Offline, Gost, 1);
BENCHMARK_CAPTURE(BM_CadesVerifyMessageXLongType1Offline, Gost_again, 1);
BENCHMARK_CAPTURE(BM_CadesVerifyMessageXLongType1OfflineFresh, Gost_fresh, 1)
    ->Iterations(FreshPool());

}  // namespace

TRV_BENCH_MAIN()
