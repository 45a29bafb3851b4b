// XadesSign of a 7 MB document as XAdES-BES, enveloped, with RSA-2048 (SHA-256), beside the
// xmlsec1 command line (OpenSSL backend) signing the same document as a plain XML-Signature from a
// template (the same enveloped and exclusive c14n work over the document). Each repetition execs a
// fresh process: xmlsec1, or this program in its child mode, which reads the document into one
// buffer (as a host calling XadesSign holds it), signs it and writes the result. Both report wall
// time, CPU seconds (cpu_s) and the job's peak resident set (peak_rss_MB); the harness keeps no
// copy of the document, and its own resident set at the fork (harness_rss_MB, the floor of both
// figures) is shown beside them. The test PKI comes from $TRV_PKI_DIR, else build/pki or pki
// (bench_util.h); a platform home of its own is made under /tmp.
// The same fresh-process jobs verify: XadesVerify of our XAdES-BES (the PKI's root trusted, the
// intermediate and the chain's CRLs in the home's "CA" store, as a host's machine holds them)
// beside `xmlsec1 --verify` of xmlsec1's own signature (the root trusted, the intermediate
// untrusted, without revocation: xmlsec1 has no CRL of its own here); and sign the same document
// as XAdES-T and X Long Type 1 against the local services (tests/peers), started for those rows,
// beside BES. The services' answers are part of those rows' time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "capi/wincrypt.h"
#include "trovane_xades.h"

namespace {

const size_t kDocumentBytes = 7 * 1024 * 1024;

using trv_bench::pki_dir;

const char kChildFlag[] = "--xades-sign-child";
const char kVerifyFlag[] = "--xades-verify-child";

// The XML-Signature template xmlsec1 signs, the document's last child.
const char kSignatureTemplate[] =
    "<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><SignedInfo>"
    "<CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>"
    "<SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>"
    "<Reference URI=\"\"><Transforms><Transform "
    "Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/><Transform "
    "Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/></Transforms><DigestMethod "
    "Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><DigestValue/></Reference>"
    "</SignedInfo><SignatureValue/><KeyInfo><X509Data/></KeyInfo></Signature>";

struct Setup {
    std::string dir;
    bool ok = false;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const Setup& setup() {
    static Setup s = [] {
        Setup r;
        char tmpl[] = "/tmp/trv-bench-xades-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            return r;
        }
        r.dir = tmpl;
        static std::string removeAtExit;
        removeAtExit = r.dir;
        std::atexit([] { std::filesystem::remove_all(removeAtExit); });
        setenv("TROVANE_HOME", (r.dir + "/home").c_str(), 1);
        // The rows read this run's own copy of the test PKI: the services, started on a free port,
        // issue their copy anew for it and leave the tests' PKI and its port to another run.
        std::error_code failed;
        std::filesystem::copy(pki_dir(), r.dir + "/pki", std::filesystem::copy_options::recursive,
                              failed);
        if (failed) {
            return r;
        }
        std::filesystem::remove(r.dir + "/pki/port", failed);
        setenv("TRV_PKI_DIR", (r.dir + "/pki").c_str(), 1);
        // The document, and the same with an identifier on each item (as SOAP bodies and
        // e-invoices carry them), each also with an XML-Signature template for xmlsec1.
        for (const bool ids : {false, true}) {
            std::string items;
            for (size_t i = 0; items.size() < kDocumentBytes; ++i) {
                items += "<Item " + (ids ? "Id=\"i" + std::to_string(i) + "\" " : std::string()) +
                         "n=\"" + std::to_string(i) +
                         "\">payload of the benchmark document</Item>\n";
            }
            const std::string suffix = ids ? "-ids" : "";
            std::ofstream(r.dir + "/doc" + suffix + ".xml", std::ios::binary)
                << "<Doc>" << items << "</Doc>";
            std::ofstream(r.dir + "/tmpl" + suffix + ".xml")
                << "<Doc>" << items << kSignatureTemplate << "</Doc>";
        }
        for (const char* store : {"Root", "CA"}) {
            std::wstring name(store, store + std::strlen(store));
            HCERTSTORE h = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                         CERT_SYSTEM_STORE_CURRENT_USER, name.c_str());
            for (const char* file : {"root-rsa", "inter-rsa"}) {
                if ((std::strcmp(store, "Root") == 0) != (std::strcmp(file, "root-rsa") == 0)) {
                    continue;
                }
                std::string der = readFile(pki_dir() + "/" + file + ".der");
                CertAddEncodedCertificateToStore(h, X509_ASN_ENCODING, (const BYTE*)der.data(),
                                                 (DWORD)der.size(), CERT_STORE_ADD_USE_EXISTING,
                                                 nullptr);
                if (std::strcmp(store, "CA") == 0) {
                    for (const char* crl : {"root-rsa.crl", "inter-rsa.crl"}) {
                        std::string c = readFile(pki_dir() + "/" + crl);
                        CertAddEncodedCRLToStore(h, X509_ASN_ENCODING, (const BYTE*)c.data(),
                                                 (DWORD)c.size(), CERT_STORE_ADD_USE_EXISTING,
                                                 nullptr);
                    }
                }
            }
            CertCloseStore(h, 0);
        }
        std::string key = pki_dir() + "/signer-rsa.key.pem";
        r.ok = trv_import_pkcs8_container("bench-signer-rsa", AT_KEYEXCHANGE, key.c_str(), nullptr,
                                          nullptr, 0);
        return r;
    }();
    return s;
}

PCCERT_CONTEXT signerCert() {
    return trv_bench::rsa_signer_cert(L"bench-signer-rsa");
}

// The document read into one buffer (false when it cannot be).
bool readDocument(const std::string& path, std::vector<BYTE>& document) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        return false;
    }
    document.resize(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    return static_cast<bool>(
        in.read(reinterpret_cast<char*>(document.data()), (std::streamsize)document.size()));
}

// The verifying child: our XAdES-BES (of the document variant, "" or "-ids") read into one buffer
// and verified.
int verifyChild(const std::string& dir, const std::string& suffix) {
    std::vector<BYTE> document;
    if (!readDocument(dir + "/ours-bes" + suffix + ".xml", document)) {
        return 1;
    }
    XADES_VERIFICATION_PARA para{};
    para.dwSize = sizeof para;
    para.dwSignatureType = XADES_BES;
    XADES_VERIFY_MESSAGE_PARA message{sizeof message, &para};
    PXADES_VERIFICATION_INFO_ARRAY info = nullptr;
    BOOL ok = XadesVerify(&message, nullptr, document.data(), (DWORD)document.size(), &info);
    bool valid = ok && info != nullptr && info->cVerificationInfo == 1 &&
                 info->rgVerificationInfo[0].dwStatus == 0;
    if (!valid) {
        std::fprintf(stderr, "XadesVerify: %d, status %lu, error %lx\n", (int)ok,
                     info != nullptr && info->cVerificationInfo > 0
                         ? (unsigned long)info->rgVerificationInfo[0].dwStatus
                         : 0ul,
                     (unsigned long)CSP_GetLastError());
    }
    XadesFreeVerificationInfoArray(info);
    return valid ? 0 : 2;
}

// The child: the document (variant "" or "-ids") read into one buffer, signed in the form named
// ("bes", "t", "xl1"), the result written beside it.
int signChild(const std::string& dir, const std::string& form, const std::string& suffix) {
    std::ifstream in(dir + "/doc" + suffix + ".xml", std::ios::binary | std::ios::ate);
    if (!in) {
        return 1;
    }
    std::vector<BYTE> document(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(document.data()), (std::streamsize)document.size())) {
        return 1;
    }
    in.close();
    PCCERT_CONTEXT cert = signerCert();
    if (cert == nullptr) {
        return 1;
    }
    XADES_SIGN_PARA para{};
    para.dwSize = sizeof para;
    para.dwSignatureType =
        XML_XADES_SIGNATURE_TYPE_ENVELOPED | (form == "t"     ? XADES_T
                                              : form == "xl1" ? XADES_X_LONG_TYPE_1
                                                              : XADES_BES);
    para.pSignerCert = cert;
    std::wstring tsa;
    CADES_SERVICE_CONNECTION_PARA service{};
    if (form != "bes") {
        for (std::istringstream urls(readFile(pki_dir() + "/urls.txt")); urls;) {
            std::string line;
            std::getline(urls, line);
            if (line.rfind("tsa-rsa=", 0) == 0) {
                tsa.assign(line.begin() + 8, line.end());
            }
        }
        service.dwSize = sizeof service;
        service.wszUri = tsa.c_str();
        para.pTspConnectionPara = &service;
    }
    para.szDigestMethod = "http://www.w3.org/2001/04/xmlenc#sha256";
    para.szSignatureMethod = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
    XADES_SIGN_MESSAGE_PARA message{sizeof message, &para};
    PCRYPT_DATA_BLOB out = nullptr;
    if (!XadesSign(&message, nullptr, FALSE, document.data(), (DWORD)document.size(), &out)) {
        return 2;
    }
    std::ofstream(dir + "/ours-" + form + suffix + ".xml", std::ios::binary)
        .write(reinterpret_cast<const char*>(out->pbData), out->cbData);
    XadesFreeBlob(out);
    CertFreeCertificateContext(cert);
    return 0;
}

// This program's own path, read once before any fork.
std::string& selfPath() {
    static std::string path;
    return path;
}

// What a job does: ours (sign in a form, or verify) or xmlsec1's (sign or verify), over the
// document or (the Ids jobs) the document with an identifier on each item.
enum class Job {
    SignBes,
    SignT,
    SignXl1,
    Verify,
    Xmlsec1Sign,
    Xmlsec1Verify,
    SignBesIds,
    VerifyIds,
    Xmlsec1SignIds,
    Xmlsec1VerifyIds
};

bool WithIds(Job job) {
    return job == Job::SignBesIds || job == Job::VerifyIds || job == Job::Xmlsec1SignIds ||
           job == Job::Xmlsec1VerifyIds;
}

const char* Suffix(Job job) {
    return WithIds(job) ? "-ids" : "";
}

void execChild(const Setup& s, Job job) {
    const char* self = selfPath().c_str();
    if (job == Job::Verify || job == Job::VerifyIds) {
        execl(self, self, kVerifyFlag, s.dir.c_str(), Suffix(job), (char*)nullptr);
    }
    const char* form = job == Job::SignT ? "t" : job == Job::SignXl1 ? "xl1" : "bes";
    execl(self, self, kChildFlag, s.dir.c_str(), form, Suffix(job), (char*)nullptr);
}

void execXmlsec1Verify(const Setup& s, Job job) {
    const std::string root = pki_dir() + "/root-rsa.pem";
    const std::string inter = pki_dir() + "/inter-rsa.pem";
    const std::string input = s.dir + "/theirs" + Suffix(job) + ".xml";
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
    }
    execlp("xmlsec1", "xmlsec1", "--verify", "--trusted-pem", root.c_str(), "--untrusted-pem",
           inter.c_str(), input.c_str(), (char*)nullptr);
}

void execXmlsec1(const Setup& s, Job job) {
    const std::string key = pki_dir() + "/signer-rsa.key.pem," + pki_dir() + "/signer-rsa.pem";
    const std::string output = s.dir + "/theirs" + Suffix(job) + ".xml";
    const std::string input = s.dir + "/tmpl" + Suffix(job) + ".xml";
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
    }
    execlp("xmlsec1", "xmlsec1", "--sign", "--privkey-pem", key.c_str(), "--output", output.c_str(),
           input.c_str(), (char*)nullptr);
}

// The harness's resident set now (kB).
long residentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return 0;
}

// Runs one job in a fresh process and waits; false when it failed.
bool runOnce(const Setup& s, Job job, struct rusage* usage) {
    pid_t pid = fork();
    if (pid == 0) {
        if (job == Job::Xmlsec1Sign || job == Job::Xmlsec1SignIds) {
            execXmlsec1(s, job);
        } else if (job == Job::Xmlsec1Verify || job == Job::Xmlsec1VerifyIds) {
            execXmlsec1Verify(s, job);
        } else {
            execChild(s, job);
        }
        _exit(127);
    }
    int status = 0;
    return pid > 0 && wait4(pid, &status, 0, usage) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// The local services, started once for the rows that need them and stopped at exit.
bool servicesStarted(const Setup& s) {
    static const bool started = [&s] {
        static std::string stop;
        const std::string peers = std::string("python3 ") + TRV_PEERS_SCRIPT;
        const std::string run = s.dir + "/peers";
        bool ok = std::system((peers + " start --pki " + pki_dir() + " --run " + run +
                               " --idle 600 >/dev/null 2>&1")
                                  .c_str()) == 0;
        stop = peers + " stop --run " + run + " >/dev/null 2>&1";
        std::atexit([] { std::system(stop.c_str()); });
        return ok;
    }();
    return started;
}

void measure(benchmark::State& state, Job job) {
    const Setup& s = setup();
    if (!s.ok) {
        state.SkipWithError("set-up failed (test PKI in TRV_PKI_DIR, xmlsec1 on PATH)");
        return;
    }
    // A verification needs the signature its row verifies, made once outside the timing.
    struct rusage ignored;
    if ((job == Job::Verify && !std::filesystem::exists(s.dir + "/ours-bes.xml") &&
         !runOnce(s, Job::SignBes, &ignored)) ||
        (job == Job::Xmlsec1Verify && !std::filesystem::exists(s.dir + "/theirs.xml") &&
         !runOnce(s, Job::Xmlsec1Sign, &ignored)) ||
        (job == Job::VerifyIds && !std::filesystem::exists(s.dir + "/ours-bes-ids.xml") &&
         !runOnce(s, Job::SignBesIds, &ignored)) ||
        (job == Job::Xmlsec1VerifyIds && !std::filesystem::exists(s.dir + "/theirs-ids.xml") &&
         !runOnce(s, Job::Xmlsec1SignIds, &ignored))) {
        state.SkipWithError("the signature to verify could not be made");
        return;
    }
    if ((job == Job::SignT || job == Job::SignXl1) && !servicesStarted(s)) {
        state.SkipWithError("the local services did not start");
        return;
    }
    long peakKb = 0;
    long harnessKb = 0;
    double cpu = 0;
    for (auto _ : state) {
        harnessKb = std::max(harnessKb, residentKb());
        auto start = std::chrono::steady_clock::now();
        struct rusage usage;
        if (!runOnce(s, job, &usage)) {
            state.SkipWithError("the job failed");
            return;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        peakKb = std::max(peakKb, usage.ru_maxrss);
        cpu += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    state.counters["peak_rss_MB"] = static_cast<double>(peakKb) / 1024.0;
    // The job's own CPU seconds: on a busy machine the fairer figure beside the wall time.
    state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
    state.counters["harness_rss_MB"] = static_cast<double>(harnessKb) / 1024.0;
}

void Xades7MB_SignBes_XadesSign(benchmark::State& state) {
    measure(state, Job::SignBes);
}
void Xades7MB_SignXmlDsig_Xmlsec1OpenSSL(benchmark::State& state) {
    measure(state, Job::Xmlsec1Sign);
}
void Xades7MB_VerifyBes_XadesVerify(benchmark::State& state) {
    measure(state, Job::Verify);
}
void Xades7MB_VerifyXmlDsig_Xmlsec1OpenSSL(benchmark::State& state) {
    measure(state, Job::Xmlsec1Verify);
}
// The document with an Id on each item: the verification the identifiers must not slow down.
void Xades7MBIds_VerifyBes_XadesVerify(benchmark::State& state) {
    measure(state, Job::VerifyIds);
}
void Xades7MBIds_VerifyXmlDsig_Xmlsec1OpenSSL(benchmark::State& state) {
    measure(state, Job::Xmlsec1VerifyIds);
}
void Xades7MB_SignT_XadesSign(benchmark::State& state) {
    measure(state, Job::SignT);
}
void Xades7MB_SignXLongType1_XadesSign(benchmark::State& state) {
    measure(state, Job::SignXl1);
}

// The BES signing row comes again after the long forms, so that they sit between two of its runs.
#define TRV_XADES_ROW(name) \
    BENCHMARK(name)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3)
TRV_XADES_ROW(Xades7MB_SignBes_XadesSign);
TRV_XADES_ROW(Xades7MB_SignXmlDsig_Xmlsec1OpenSSL);
TRV_XADES_ROW(Xades7MB_VerifyBes_XadesVerify);
TRV_XADES_ROW(Xades7MB_VerifyXmlDsig_Xmlsec1OpenSSL);
TRV_XADES_ROW(Xades7MBIds_VerifyBes_XadesVerify);
TRV_XADES_ROW(Xades7MBIds_VerifyXmlDsig_Xmlsec1OpenSSL);
TRV_XADES_ROW(Xades7MB_SignT_XadesSign);
TRV_XADES_ROW(Xades7MB_SignXLongType1_XadesSign);
TRV_XADES_ROW(Xades7MB_SignBes_XadesSign);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], kChildFlag) == 0) {
        return signChild(argv[2], argv[3], argv[4]);
    }
    if (argc == 4 && std::strcmp(argv[1], kVerifyFlag) == 0) {
        return verifyChild(argv[2], argv[3]);
    }
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    selfPath().assign(self, n > 0 ? static_cast<size_t>(n) : 0);
    benchmark::Initialize(&argc, argv);
    return trv_bench::run_benchmarks();
}
