// Judges OCSP inputs in a process of its own, so that a test can compare a fresh process with
// one whose host installed the chain policies first (unit_ocsp runs it).
//
//   ocsp_verdicts <order> <dir>
//
// order "fresh-first": judge, install the policies with TrvRegisterChainPolicies, judge again;
// "registered-first": install them, then judge. dir holds inter-rsa.der, root-rsa.der,
// ocsp-rsa.der, root-signed.resp (root-rsa's answer for inter-rsa) and kx-signed.req (a request
// signed with kx-rsa). One line per judgement: "<phase> <what> <value in hex>".
#include <cstdio>
#include <fstream>
#include <iterator>
#include <list>
#include <string>
#include <vector>

#include "ocsp/ocsp_client.h"
#include "support/support.h"
#include "trovane_ocsp.h"
#include "trovane_validation.h"
#include "validation/checks/initial_processes.h"
#include "validation/checks/ocsp_check.h"
#include "validation/evidence/evidence.h"
#include "validation/evidence/initial.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Inputs {
    std::string dir;
    Bytes inter, root, responder, response, request;
};

PCCERT_CONTEXT certOf(const Bytes& der) {
    return CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                        static_cast<DWORD>(der.size()));
}

template <class F>
long codeOf(F f) {
    try {
        return static_cast<long>(f());
    } catch (const ATL::CAtlException& e) {
        return static_cast<long>(e.m_hr);
    } catch (...) {
        return static_cast<long>(E_UNEXPECTED);
    }
}

void judge(const char* phase, const Inputs& in) {
    ATL2::CCertContext inter(certOf(in.inter));
    ATL2::CCertContext root(certOf(in.root));
    ATL2::CCertContext responder(certOf(in.responder));
    auto print = [phase](const char* what, long value) {
        std::printf("%s %s %lx\n", phase, what, static_cast<unsigned long>(value) & 0xFFFFFFFFul);
    };
    print("ocspVerifyResponse",
          ocspVerifyResponse(inter, in.response.data(), static_cast<DWORD>(in.response.size()),
                             nullptr, 0));
    print("IsOCSPAuthorized", IsOCSPAuthorized(responder));
    print("RequestVerifyCertificate", codeOf([&] {
              Trovane::PKI::OCSP::Client::CRequest request;
              request.Import(const_cast<unsigned char*>(in.request.data()),
                             static_cast<unsigned long>(in.request.size()));
              return request.VerifyCertificate(nullptr, nullptr, 0);
          }));
    // The engine's OCSP check of the same response for inter-rsa (nested validation of the
    // responder under the OCSP-signing policy).
    unsigned int status = 0;
    long result = codeOf([&] {
        ATL2::CCertStore others, roots, crls;
        others.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        roots.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        crls.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        CertAddCertificateContextToStore(roots, root, CERT_STORE_ADD_ALWAYS, nullptr);
        std::list<Trovane::PKI::OCSP::Client::CResponse> responses;
        CInitialEvidence evidence("2.16.840.1.101.3.4.2.1", crls, responses);
        CInitialValidation source(nullptr, others, nullptr, &crls, nullptr, &roots, 0);
        CCadesInitialChainValidation factory(nullptr, nullptr, 0, false, 0, nullptr);
        CCadesInitialChainValidation::COcspValidationProcessBuilder builder(&factory);
        COcspCheck check(source, evidence, builder, nullptr, 0, false, true, 0, nullptr, false);
        Trovane::PKI::OCSP::Client::CResponse response;
        response.Import(in.response.data(), static_cast<unsigned long>(in.response.size()),
                        nullptr);
        FILETIME now = Trovane::CDateTime::Now().getFileTime();
        return check.verifyCertificateInOcspResponse(inter, root, response, now, now, status, true);
    });
    print("EngineOcspCheck", result);
    print("EngineOcspStatus", static_cast<long>(status));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s fresh-first|registered-first <dir>\n", argv[0]);
        return 2;
    }
    const std::string order = argv[1];
    Inputs in;
    in.dir = argv[2];
    in.inter = readFile(in.dir + "/inter-rsa.der");
    in.root = readFile(in.dir + "/root-rsa.der");
    in.responder = readFile(in.dir + "/ocsp-rsa.der");
    in.response = readFile(in.dir + "/root-signed.resp");
    in.request = readFile(in.dir + "/kx-signed.req");
    if (in.inter.empty() || in.root.empty() || in.responder.empty() || in.response.empty() ||
        in.request.empty()) {
        std::fprintf(stderr, "inputs missing in %s\n", in.dir.c_str());
        return 2;
    }
    if (order == "fresh-first") {
        judge("fresh", in);
        if (!TrvRegisterChainPolicies()) {
            return 3;
        }
        judge("registered", in);
    } else if (order == "registered-first") {
        if (!TrvRegisterChainPolicies()) {
            return 3;
        }
        judge("registered", in);
    } else {
        return 2;
    }
    return 0;
}
