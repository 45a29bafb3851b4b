#include "validation/checks/signer_chain.h"

#include <memory>

#include "validation/checks/evidenced_processes.h"
#include "validation/checks/initial_processes.h"
#include "validation/engine/process.h"
#include "validation/engine/trace.h"

HRESULT JudgeChain(CChainValidationProcess& process, ATL2::CCertContext& cert,
                   const Trovane::CDateTime& chainTime, const Trovane::CDateTime& evidenceTime,
                   unsigned int* status, const char* whose) {
    FILETIME verification = chainTime.getFileTime();
    FILETIME evidenceVerification = evidenceTime.getFileTime();
    HRESULT hr = process.validateChain(cert, verification, evidenceVerification, status, 0);
    if (hr == S_OK) {
        return S_OK;
    }
    VTRACE("%s chain refused = 0x%08x\n", whose, static_cast<unsigned>(hr));
    return FAILED(hr) ? hr : CERT_E_UNTRUSTEDROOT;
}

HRESULT CheckSignerChain(const SignerChainAtSigning& how, IEvidenceSource& source,
                         IEvidenceSink& sink, ATL2::CCertContext& signer,
                         const Trovane::CDateTime& chainTime) {
    // While signing no time of the key's use is claimed for the policy to check.
    CCadesInitialChainValidation factory(nullptr, how.freshAt, how.accuracy, how.authorizedPolicy,
                                         how.ocspCount, how.ocspAddresses);
    std::unique_ptr<CChainValidationProcess> process =
        factory.endUserValidation(source, sink, how.requestFlag);
    return JudgeChain(*process, signer, chainTime, chainTime, nullptr);
}

HRESULT CheckSignerChain(const SignerChainAtVerifying& how, IEvidenceSource& source,
                         IEvidenceSink& sink, ATL2::CCertContext& signer,
                         const Trovane::CDateTime& chainTime,
                         const Trovane::CDateTime& evidenceTime, unsigned int* status) {
    CCadesEvidencedChainValidation factory(*how.policy, how.freshAt, how.accuracy,
                                           how.keyUsageTime);
    std::unique_ptr<CChainValidationProcess> process =
        factory.endUserValidation(source, sink, how.timeSync, how.requestFlag);
    return JudgeChain(*process, signer, chainTime, evidenceTime, status);
}
