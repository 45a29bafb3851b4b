// XML signatures of a 7 MB document with RSA-2048 (SHA-256, enveloped, exclusive c14n): signing
// and verifying through the XML backend beside the xmlsec1 command line with its OpenSSL backend.
// Each repetition runs in a child process, so that both report wall time and the peak resident
// set of the whole job (counter peak_rss_MB). The test PKI comes from $TRV_PKI_DIR, else
// build/pki or pki (bench_util.h); a platform home of its own is made under /tmp.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xmlsec/templates.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmltree.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_util.h"
#include "capi/wincrypt.h"
#include "trovane_xmlsec_mscrypto.h"

namespace {

const size_t kDocumentBytes = 7 * 1024 * 1024;

using trv_bench::pki_dir;

struct Setup {
    std::string dir;
    bool ok = false;
};

// The document and its signature template, written once.
const Setup& setup() {
    static Setup s = [] {
        Setup r;
        char tmpl[] = "/tmp/trv-bench-xmldsig-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            return r;
        }
        r.dir = tmpl;
        static std::string removeAtExit;
        removeAtExit = r.dir;
        std::atexit([] { std::filesystem::remove_all(removeAtExit); });
        setenv("TROVANE_HOME", (r.dir + "/home").c_str(), 1);
        std::string body = "<Doc>";
        for (size_t i = 0; body.size() < kDocumentBytes; ++i) {
            body +=
                "<Item n=\"" + std::to_string(i) + "\">payload of the benchmark document</Item>\n";
        }
        body += "</Doc>";
        xmlInitParser();
        if (xmlSecInit() < 0 || xmlSecMSCryptoInit() < 0) {
            return r;
        }
        xmlDocPtr doc = xmlReadMemory(body.data(), (int)body.size(), "doc.xml", nullptr,
                                      XML_PARSE_NONET | XML_PARSE_HUGE);
        xmlNodePtr sig = xmlSecTmplSignatureCreate(
            doc, xmlSecTransformExclC14NId, xmlSecMSCryptoTransformRsaSha256GetKlass(), nullptr);
        xmlAddChild(xmlDocGetRootElement(doc), sig);
        xmlNodePtr ref = xmlSecTmplSignatureAddReference(
            sig, xmlSecMSCryptoTransformSha256GetKlass(), nullptr, BAD_CAST "", nullptr);
        xmlSecTmplReferenceAddTransform(ref, xmlSecTransformEnvelopedId);
        xmlSecTmplReferenceAddTransform(ref, xmlSecTransformExclC14NId);
        r.ok = xmlSaveFile((r.dir + "/tmpl.xml").c_str(), doc) > 0;
        xmlFreeDoc(doc);
        std::string key = pki_dir() + "/signer-rsa.key.pem";
        r.ok = r.ok && trv_import_pkcs8_container("bench-signer-rsa", AT_KEYEXCHANGE, key.c_str(),
                                                  nullptr, nullptr, 0);
        return r;
    }();
    return s;
}

PCCERT_CONTEXT signerCert() {
    return trv_bench::rsa_signer_cert(L"bench-signer-rsa");
}

// Signs tmpl.xml into ours.xml and verifies it, in this process; 0 on success.
int signAndVerifyHere(const std::string& dir) {
    PCCERT_CONTEXT cert = signerCert();
    if (cert == nullptr) {
        return 1;
    }
    xmlSecKeyDataPtr value =
        xmlSecMSCryptoCertAdopt(cert, xmlSecKeyDataTypePrivate | xmlSecKeyDataTypePublic);
    if (value == nullptr) {
        return 2;
    }
    xmlSecKeyPtr key = xmlSecKeyCreate();
    xmlSecKeySetValue(key, value);
    xmlDocPtr doc =
        xmlReadFile((dir + "/tmpl.xml").c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_HUGE);
    xmlSecDSigCtxPtr ctx = xmlSecDSigCtxCreate(nullptr);
    ctx->signKey = xmlSecKeyDuplicate(key);
    int res = xmlSecDSigCtxSign(
        ctx, xmlSecFindNode(xmlDocGetRootElement(doc), xmlSecNodeSignature, xmlSecDSigNs));
    xmlSecDSigCtxDestroy(ctx);
    if (res < 0 || xmlSaveFile((dir + "/ours.xml").c_str(), doc) < 0) {
        return 3;
    }
    xmlFreeDoc(doc);
    doc = xmlReadFile((dir + "/ours.xml").c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_HUGE);
    ctx = xmlSecDSigCtxCreate(nullptr);
    ctx->signKey = key;
    res = xmlSecDSigCtxVerify(
        ctx, xmlSecFindNode(xmlDocGetRootElement(doc), xmlSecNodeSignature, xmlSecDSigNs));
    bool ok = res == 0 && ctx->status == xmlSecDSigStatusSucceeded;
    xmlSecDSigCtxDestroy(ctx);
    xmlFreeDoc(doc);
    return ok ? 0 : 4;
}

int xmlsec1SignAndVerify(const std::string& dir) {
    const std::string cmd = "xmlsec1 --sign --privkey-pem " + pki_dir() +
                            "/signer-rsa.key.pem --output " + dir + "/theirs.xml " + dir +
                            "/tmpl.xml >/dev/null 2>&1 && xmlsec1 --verify --pubkey-cert-pem " +
                            pki_dir() + "/signer-rsa.pem " + dir + "/theirs.xml >/dev/null 2>&1";
    execl("/bin/sh", "sh", "-c", cmd.c_str(), (char*)nullptr);
    return 127;
}

// Runs the job in a child; the counters carry its peak resident set (children included).
void measure(benchmark::State& state, bool here) {
    const Setup& s = setup();
    if (!s.ok) {
        state.SkipWithError("set-up failed (test PKI in TRV_PKI_DIR, xmlsec1 on PATH)");
        return;
    }
    long peakKb = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            _exit(here ? signAndVerifyHere(s.dir) : xmlsec1SignAndVerify(s.dir));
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
        // For xmlsec1 the shell's usage covers the two xmlsec1 runs it waited for.
        peakKb = std::max(peakKb, usage.ru_maxrss);
    }
    state.counters["peak_rss_MB"] = static_cast<double>(peakKb) / 1024.0;
}

void XmlDsig7MB_SignVerify_Backend(benchmark::State& state) {
    measure(state, true);
}
void XmlDsig7MB_SignVerify_Xmlsec1OpenSSL(benchmark::State& state) {
    measure(state, false);
}

BENCHMARK(XmlDsig7MB_SignVerify_Backend)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(XmlDsig7MB_SignVerify_Xmlsec1OpenSSL)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

TRV_BENCH_MAIN()
