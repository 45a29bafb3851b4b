// Who may sign an OCSP response, judged the same way in every path: ocspVerifyResponse,
// CResponse::VerifyCertificate, the engine's OCSP check (its nested validation of the responder
// under the OCSP-signing policy) and the platform's own check. The CA that issued the certificate
// signs with the key that issued it, whatever its key usage says of digitalSignature; a delegated
// responder needs id-kp-OCSPSigning from that CA; nobody else answers for it.
#include <gtest/gtest.h>

#include <list>
#include <string>

#include "capi/revocation/ocsp.h"
#include "ocsp/ocsp_client.h"
#include "ocsp_test_util.h"
#include "trovane_ocsp.h"
#include "validation/checks/initial_processes.h"
#include "validation/checks/ocsp_check.h"
#include "validation/evidence/evidence.h"
#include "validation/evidence/initial.h"

using namespace Trovane::PKI::OCSP::Client;
using namespace ocsp_test;

namespace {

// The answer of `signer` for cert (issued by issuer), made by openssl from the CA's index.
Trovane::CBlob answer(const std::string& cert, const std::string& issuer,
                      const std::string& signer) {
    const std::string req = tmp(cert + "-by-" + signer + ".req");
    const std::string resp = tmp(cert + "-by-" + signer + ".resp");
    bool ok = false;
    std::string text = openssl_output(
        "ocsp -issuer " + issuer + ".pem -cert " + cert + ".pem -no_nonce -reqout '" + req + "'",
        &ok);
    EXPECT_TRUE(ok) << text;
    text = openssl_output("ocsp -index ca/" + issuer + "/index.txt -CA " + issuer +
                              ".pem -rsigner " + signer + ".pem -rkey " + signer +
                              ".key.pem -nmin 60 -reqin '" + req + "' -respout '" + resp + "'",
                          &ok);
    EXPECT_TRUE(ok) << text;
    return read_blob(resp);
}

// The engine's verdict: kOcspVerdictGood only when it takes the answer.
unsigned int engineVerdict(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer, const CResponse& response) {
    using namespace Trovane::PKI::CAdES;
    ATL2::CCertStore others, roots, crls;
    others.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    roots.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    crls.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    for (const char* name : {"inter-rsa"}) {
        CertAddCertificateContextToStore(others, capi_test::cert(name).get(), CERT_STORE_ADD_ALWAYS,
                                         nullptr);
    }
    CertAddCertificateContextToStore(roots, capi_test::cert("root-rsa").get(),
                                     CERT_STORE_ADD_ALWAYS, nullptr);
    std::list<CResponse> responses;
    CInitialEvidence evidence("2.16.840.1.101.3.4.2.1", crls, responses);
    CInitialValidation source(nullptr, others, nullptr, &crls, nullptr, &roots, 0);
    CCadesInitialChainValidation factory(nullptr, nullptr, 0, false, 0, nullptr);
    CCadesInitialChainValidation::COcspValidationProcessBuilder builder(&factory);
    COcspCheck check(source, evidence, builder, nullptr, 0, false, true, 0, nullptr, false);
    FILETIME now = Trovane::CDateTime::Now().getFileTime();
    unsigned int status = kOcspVerdictNoAnswer;
    HRESULT hr = E_FAIL;
    try {
        hr = check.verifyCertificateInOcspResponse(cert, issuer, response, now, now, status, true);
    } catch (const ATL::CAtlException& e) {
        hr = e.m_hr;
    }
    return hr == S_OK ? status : kOcspVerdictNoAnswer;
}

}  // namespace

TEST(OcspResponders, TheIssuingCaAndItsDelegateAnswerInEveryPath) {
    install_test_pki_trust();
    const struct {
        const char* cert;
        const char* issuer;
        const char* signer;
        bool accepted;
    } rows[] = {
        // The issuing CA itself (keyCertSign and cRLSign only), an intermediate and a root.
        {"signer-rsa", "inter-rsa", "inter-rsa", true},
        {"inter-rsa", "root-rsa", "root-rsa", true},
        // The responder inter-rsa delegated (id-kp-OCSPSigning, ocsp-nocheck).
        {"signer-rsa", "inter-rsa", "ocsp-rsa", true},
        // A CA that did not issue the certificate: the root above its issuer, the certificate
        // itself for its own status.
        {"signer-rsa", "inter-rsa", "root-rsa", false},
        {"inter-rsa", "root-rsa", "inter-rsa", false},
        // End entities of the issuing CA without id-kp-OCSPSigning (one with digitalSignature).
        {"signer-rsa", "inter-rsa", "tsa-rsa", false},
        {"signer-rsa", "inter-rsa", "kx-rsa", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.cert) + " by " + r.signer);
        Cert cert = capi_test::cert(r.cert);
        Cert issuer = capi_test::cert(r.issuer);
        Trovane::CBlob bytes = answer(r.cert, r.issuer, r.signer);
        ASSERT_FALSE(bytes.empty());

        HRESULT verified = ocspVerifyResponse(cert.get(), bytes.pbData(),
                                              static_cast<DWORD>(bytes.cbData()), nullptr, 0);
        if (r.accepted) {
            EXPECT_EQ(verified, S_OK);
        } else {
            EXPECT_EQ(verified, CERT_E_WRONG_USAGE);
        }

        CResponse response;
        response.Import(bytes.pbData(), static_cast<unsigned long>(bytes.cbData()), nullptr);
        HRESULT responder = code_of([&] {
            HRESULT hr = response.VerifyCertificate(nullptr, true, nullptr, 0);
            if (hr != S_OK) {
                ATL::AtlThrow(hr);
            }
        });
        if (r.accepted) {
            EXPECT_EQ(responder, S_OK);
        } else {
            EXPECT_EQ(responder, CERT_E_WRONG_USAGE);
        }

        EXPECT_EQ(engineVerdict(cert.get(), issuer.get(), response) == kOcspVerdictGood,
                  r.accepted);

        int64_t now = static_cast<int64_t>(std::time(nullptr));
        EXPECT_EQ(
            trv::revocation::ocsp_check(Bytes(bytes.pbData(), bytes.pbData() + bytes.cbData()),
                                        cert.get(), issuer.get(), Bytes(16, 1), now, now, false,
                                        nullptr),
            r.accepted ? trv::revocation::OcspStatus::good : trv::revocation::OcspStatus::unusable);
    }
}
