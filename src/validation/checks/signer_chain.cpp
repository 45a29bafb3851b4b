/*
 * Runs a signer's certificate chain through a validation process and turns the outcome into one
 * HRESULT. Both CheckSignerChain overloads build a factory from the caller's settings, let it make
 * an end-user process over the given source and sink, and hand that to JudgeChain, so a result is
 * read the same way for both. IsCertChainValidForSignatureOnTimeNow stands apart: it uses no
 * process, builds the chain through CryptoAPI at the current time and puts two chain policies to
 * it.
 */
#include "validation/checks/signer_chain.h"

#include <memory>

#include "trovane_chain_policies.h"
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
    // FAILED(S_FALSE) is false, so a process that answers S_FALSE ends here as
    // CERT_E_UNTRUSTEDROOT and not as a code that a caller's FAILED test would take for
    // acceptance.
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
    // The policy is dereferenced without a test, so the caller must have set it.
    CCadesEvidencedChainValidation factory(*how.policy, how.freshAt, how.accuracy,
                                           how.keyUsageTime);
    std::unique_ptr<CChainValidationProcess> process =
        factory.endUserValidation(source, sink, how.timeSync, how.requestFlag);
    return JudgeChain(*process, signer, chainTime, evidenceTime, status);
}

HRESULT IsCertChainValidForSignatureOnTimeNow(ATL2::CCertContext& certificate,
                                              unsigned int* policyError) {
    // Cleared before the first early return, so each E_FAIL path leaves 0 behind; a caller must
    // look at the HRESULT before reading 0 as a good verdict.
    if (policyError != nullptr) {
        *policyError = 0;
    }
    if (certificate.IsEmpty()) {
        return E_FAIL;
    }
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    CERT_CHAIN_PARA chainPara{};
    chainPara.cbSize = sizeof(chainPara);
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    const DWORD flags =
        CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE;
    // Success means only that a chain was built. An expired or untrusted chain also gets through
    // here, and its faults show up in the base policy's status.
    if (!CertGetCertificateChain(nullptr, certificate, &now, nullptr, &chainPara, flags, nullptr,
                                 &chain) ||
        chain == nullptr) {
        return E_FAIL;
    }
    // The signature policy judges the signer's key usage and private-key usage period only: the
    // chain's own faults (validity, revocation, signatures, an unknown root) are the base policy's.
    CERT_CHAIN_POLICY_PARA basePara{};
    basePara.cbSize = sizeof(basePara);
    CERT_CHAIN_POLICY_STATUS baseStatus{};
    baseStatus.cbSize = sizeof(baseStatus);
    BOOL judged =
        CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, chain, &basePara, &baseStatus);
    // The engine's signature policy, whether or not the host installed it already; the private-key
    // usage period is judged at the time the chain was built for.
    TrvRegisterChainPolicies();
    TRVPRIVATEKEY_USAGE_PERIOD_EXTRA_CERT_CHAIN_POLICY_PARA keyUsageTime{};
    keyUsageTime.cbSize = sizeof(keyUsageTime);
    keyUsageTime.pKeyUsageVerifyTime = &now;
    CERT_CHAIN_POLICY_PARA policyPara{};
    policyPara.cbSize = sizeof(policyPara);
    policyPara.pvExtraPolicyPara = &keyUsageTime;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof(status);
    BOOL evaluated = judged && CertVerifyCertificateChainPolicy(TRV_CERT_CHAIN_POLICY_SIGNATURE,
                                                                chain, &policyPara, &status);
    // Both policy calls are over and their results sit in local structures, so the chain can be
    // freed ahead of the returns below.
    CertFreeCertificateChain(chain);
    if (!evaluated) {
        return E_FAIL;
    }
    // The base policy's error has priority: when the chain is expired and the key usage is wrong
    // too, the caller sees the base error. The signature policy's code appears only when the base
    // one is 0.
    if (policyError != nullptr) {
        *policyError = baseStatus.dwError != 0 ? baseStatus.dwError : status.dwError;
    }
    return S_OK;
}
