// TrvJudgeCertPath: the chain engine's judgement of a path by its certificates, for a caller that
// walks to its anchor by rules of its own, so that every CA rule of the product is one rule.
#include <memory>
#include <vector>

#include "base/guarded.h"
#include "capi/chain/chain_impl.h"
#include "win32/fail.h"

using namespace trv::chain;

extern "C" {

BOOL WINAPI TrvJudgeCertPath(DWORD cCert, const PCCERT_CONTEXT* rgpCert, DWORD* rgdwErrorStatus) {
    return trv::guarded([&] {
        if (cCert == 0 || rgpCert == nullptr || rgdwErrorStatus == nullptr) {
            trv::fail(E_INVALIDARG);
        }
        for (DWORD i = 0; i < cCert; ++i) {
            if (rgpCert[i] == nullptr || rgpCert[i]->pCertInfo == nullptr) {
                trv::fail(E_INVALIDARG);
            }
        }
        // The judges of the builder, over elements that hold the caller's certificates.
        ChainObject chain;
        chain.elements.resize(cCert);
        std::vector<std::shared_ptr<const CertFacts>> facts;
        facts.reserve(cCert);
        for (DWORD i = 0; i < cCert; ++i) {
            chain.elements[i].cbSize = sizeof(CERT_CHAIN_ELEMENT);
            chain.elements[i].pCertContext = CertDuplicateCertificateContext(rgpCert[i]);
            facts.push_back(facts_of(rgpCert[i]));
        }
        for (DWORD i = 0; i < cCert; ++i) {
            chain.elements[i].TrustStatus.dwErrorStatus |= extension_errors(facts, i);
        }
        judge_name_constraints(chain.elements);
        judge_policies(chain, nullptr, facts);
        for (DWORD i = 0; i < cCert; ++i) {
            rgdwErrorStatus[i] = chain.elements[i].TrustStatus.dwErrorStatus;
        }
    });
}

}  // extern "C"
