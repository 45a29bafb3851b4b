// XadesSign of a 7 MB document as XAdES-BES, enveloped, with RSA-2048 (SHA-256), beside the
// xmlsec1 command line (OpenSSL backend) signing the same document as a plain XML-Signature from a
// template (the same enveloped and exclusive c14n work over the document). Each repetition execs a
// fresh process: xmlsec1, or this program in its child mode, which reads the document into one
// buffer (as a host calling XadesSign holds it), signs it and writes the result. Both report wall
// time, CPU seconds (cpu_s) and the job's peak resident set (peak_rss_MB); the harness keeps no
// copy of the document, and its own resident set at the fork (harness_rss_MB, the floor of both
// figures) is shown beside them. The test PKI comes from $TRV_PKI_DIR, else build/pki or pki
// (bench_util.h); a platform home of its own is made under /tmp.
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
#include <string>
#include <vector>

#include "bench_util.h"
#include "capi/wincrypt.h"
#include "trovane_xades.h"

namespace {

const size_t kDocumentBytes = 7 * 1024 * 1024;

using trv_bench::pki_dir;

const char kChildFlag[] = "--xades-sign-child";

struct Setup {
    std::string dir;
    bool ok = false;
};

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
        std::string items;
        for (size_t i = 0; items.size() < kDocumentBytes; ++i) {
            items +=
                "<Item n=\"" + std::to_string(i) + "\">payload of the benchmark document</Item>\n";
        }
        std::ofstream(r.dir + "/doc.xml", std::ios::binary) << "<Doc>" << items << "</Doc>";
        // The same document with an XML-Signature template for xmlsec1.
        std::ofstream(r.dir + "/tmpl.xml")
            << "<Doc>" << items
            << "<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><SignedInfo>"
               "<CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>"
               "<SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>"
               "<Reference URI=\"\"><Transforms><Transform "
               "Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/><Transform "
               "Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/></Transforms><DigestMethod "
               "Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><DigestValue/></Reference>"
               "</SignedInfo><SignatureValue/><KeyInfo><X509Data/></KeyInfo></Signature></Doc>";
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

// The child: the document read into one buffer, signed, the result written beside it.
int signChild(const std::string& dir) {
    std::ifstream in(dir + "/doc.xml", std::ios::binary | std::ios::ate);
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
    para.dwSignatureType = XML_XADES_SIGNATURE_TYPE_ENVELOPED | XADES_BES;
    para.pSignerCert = cert;
    para.szDigestMethod = "http://www.w3.org/2001/04/xmlenc#sha256";
    para.szSignatureMethod = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
    XADES_SIGN_MESSAGE_PARA message{sizeof message, &para};
    PCRYPT_DATA_BLOB out = nullptr;
    if (!XadesSign(&message, nullptr, FALSE, document.data(), (DWORD)document.size(), &out)) {
        return 2;
    }
    std::ofstream(dir + "/ours.xml", std::ios::binary)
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

void execChild(const Setup& s) {
    const char* self = selfPath().c_str();
    execl(self, self, kChildFlag, s.dir.c_str(), (char*)nullptr);
}

void execXmlsec1(const Setup& s) {
    const std::string key = pki_dir() + "/signer-rsa.key.pem," + pki_dir() + "/signer-rsa.pem";
    const std::string output = s.dir + "/theirs.xml";
    const std::string input = s.dir + "/tmpl.xml";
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

void measure(benchmark::State& state, bool here) {
    const Setup& s = setup();
    if (!s.ok) {
        state.SkipWithError("set-up failed (test PKI in TRV_PKI_DIR, xmlsec1 on PATH)");
        return;
    }
    long peakKb = 0;
    long harnessKb = 0;
    double cpu = 0;
    for (auto _ : state) {
        harnessKb = std::max(harnessKb, residentKb());
        auto start = std::chrono::steady_clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            if (here) {
                execChild(s);
            } else {
                execXmlsec1(s);
            }
            _exit(127);
        }
        int status = 0;
        struct rusage usage;
        if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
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
    measure(state, true);
}
void Xades7MB_SignXmlDsig_Xmlsec1OpenSSL(benchmark::State& state) {
    measure(state, false);
}

BENCHMARK(Xades7MB_SignBes_XadesSign)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(Xades7MB_SignXmlDsig_Xmlsec1OpenSSL)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], kChildFlag) == 0) {
        return signChild(argv[2]);
    }
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    selfPath().assign(self, n > 0 ? static_cast<size_t>(n) : 0);
    benchmark::Initialize(&argc, argv);
    return trv_bench::run_benchmarks();
}
