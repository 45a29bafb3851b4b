// The signer's chain check that CAdES and XAdES call while signing and while verifying: the
// initial validation's verdicts over the test PKI, and a chain counted valid only on S_OK.
#include "validation/checks/signer_chain.h"

#include <gtest/gtest.h>

#include <list>
#include <memory>

#include "chain_util.h"
#include "common/verify_stage.h"
#include "ocsp/ocsp_client.h"
#include "validation/checks/initial_processes.h"
#include "validation/engine/process.h"
#include "validation/evidence/evidence.h"
#include "validation/evidence/initial.h"

using namespace chain_test;

namespace {

const char kSha256[] = "2.16.840.1.101.3.4.2.1";

// The stores of an initial validation: the intermediates, one trusted root, the evidence found.
struct Signing {
    ATL2::CCertStore others, roots, crls;
    std::list<Trovane::PKI::OCSP::Client::CResponse> responses;
    std::unique_ptr<CInitialEvidence> evidence;

    explicit Signing(const char* root) {
        EXPECT_EQ(others.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr), S_OK);
        EXPECT_EQ(roots.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr), S_OK);
        EXPECT_EQ(crls.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr), S_OK);
        for (const char* name : {"inter-rsa", "inter-gost"}) {
            add(others, capi_test::cert(name).get());
        }
        add(roots, capi_test::cert(root).get());
        evidence.reset(new CInitialEvidence(kSha256, crls, responses));
    }

    CInitialValidation source() {
        return CInitialValidation(nullptr, others, nullptr, &crls, &responses, &roots, 0);
    }
};

// Stands for a chain check that ends with a success code other than S_OK: it judged nothing.
class NotJudged : public IChainObserver {
public:
    NotJudged* clone() const override { return new NotJudged; }
    HRESULT chainContext(const CERT_CHAIN_CONTEXT*) override { return S_FALSE; }
};

// The check both signers call gives the chain's own verdict, and the evidence it collected.
TEST(SignerChain, SigningCheckGivesTheChainsVerdict) {
    const Trovane::CDateTime now = Trovane::CDateTime::Now();
    struct Row {
        const char* cert;
        const char* root;
        HRESULT result;
    } rows[] = {
        {"signer-rsa", "root-rsa", S_OK},
        {"signer-gost2012-256", "root-gost", S_OK},
        {"revoked-rsa", "root-rsa", CERT_E_REVOKED},
        {"signer-rsa", "root-gost", CERT_E_CHAINING},  // untrusted root
        {"kx-rsa", "root-rsa", CERT_E_WRONG_USAGE},    // no signing key usage
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.cert);
        Signing signing(r.root);
        CInitialValidation source = signing.source();
        SignerChainAtSigning how;
        how.freshAt = &now;
        ATL2::CCertContext cert(capi_test::cert(r.cert).release());
        EXPECT_EQ(CheckSignerChain(how, source, *signing.evidence, cert, now), r.result);
        if (r.result == S_OK) {
            // The signer's chain and its revocation evidence, for the long forms to carry.
            EXPECT_FALSE(signing.evidence->data().certRefs().empty());
            EXPECT_FALSE(signing.evidence->data().revRefs().empty());
        }
    }
}

// Only S_OK is a valid signer's chain, for signing and verifying alike: a validation that ends
// with another success code judged nothing and is refused as an untrusted root, with or without
// a status word, and the status word tells where it stopped.
TEST(SignerChain, ValidOnlyOnSOk) {
    const Trovane::CDateTime now = Trovane::CDateTime::Now();
    for (bool judged : {true, false}) {
        for (bool withStatus : {true, false}) {
            SCOPED_TRACE(::testing::Message() << (judged ? "judged" : "not judged")
                                              << (withStatus ? ", status word" : ""));
            Signing signing("root-rsa");
            CInitialValidation source = signing.source();
            CCadesInitialChainValidation factory(nullptr, &now, 0, false, 0, nullptr);
            std::unique_ptr<CChainValidationProcess> process =
                factory.endUserValidation(source, *signing.evidence, false);
            if (!judged) {
                process->chainObservers().push_back(new NotJudged);
            }
            ATL2::CCertContext cert(capi_test::cert("signer-rsa").release());
            unsigned int status = 99;
            HRESULT hr = JudgeChain(*process, cert, now, now, withStatus ? &status : nullptr);
            EXPECT_EQ(hr, judged ? S_OK : CERT_E_UNTRUSTEDROOT) << std::hex << hr;
            if (withStatus) {
                EXPECT_EQ(status, judged ? static_cast<unsigned>(Trovane::kStageVerified)
                                         : static_cast<unsigned>(Trovane::kStageChainBuilding));
            } else {
                EXPECT_EQ(status, 99u);
            }
        }
    }
}

}  // namespace
