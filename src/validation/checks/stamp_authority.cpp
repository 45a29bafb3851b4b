#include "validation/checks/stamp_authority.h"

#include <algorithm>
#include <memory>

#include "validation/checks/evidenced_processes.h"
#include "validation/checks/initial_processes.h"
#include "validation/checks/signer_chain.h"
#include "validation/engine/process.h"
#include "validation/engine/trace.h"

namespace {

HRESULT TokenCode(HRESULT verified, StampTokenRule rule) {
    if (rule == StampTokenRule::badSignature) {
        return NTE_BAD_SIGNATURE;
    }
    return HRESULT_FROM_WIN32(verified);  // a positive result is a Win32 error
}

}  // namespace

StampAuthorityVerdict JudgeStampAuthority(CChainValidationProcess& process,
                                          ATL2::CCertContext& authority,
                                          const Trovane::PKI::TSP::Client::CStamp& stamp,
                                          const Trovane::CDateTime& chainTime,
                                          StampTokenRule rule) {
    StampAuthorityVerdict verdict;
    verdict.chain =
        JudgeChain(process, authority, chainTime, chainTime, nullptr, "Time-stamp authority's");
    if (verdict.chain != S_OK) {
        return verdict;
    }
    HRESULT v = stamp.Verify(authority.GetHandle(), nullptr);
    if (v != S_OK) {
        VTRACE("Time-stamp token refused = 0x%08x\n", static_cast<unsigned>(v));
        verdict.token = TokenCode(v, rule);
    }
    return verdict;
}

StampAuthorityVerdict CheckStampAuthority(const StampChainValidation& how, IEvidenceSource& source,
                                          IEvidenceSink& sink, ATL2::CCertContext& authority,
                                          const Trovane::PKI::TSP::Client::CStamp& stamp,
                                          const Trovane::CDateTime& chainTime,
                                          StampTokenRule rule) {
    // The time the policy checks the authority's usage period at.
    const Trovane::CDateTime time = stamp.get_Time();
    FILETIME stampTime = time.getFileTime();
    // The authority's chain obeys the signer's rule: evidence at hand answers only where it
    // proves the status after the stamp (less its accuracy), unless the caller asks for later.
    const Trovane::CDateTime* freshAt = how.freshAt != nullptr ? how.freshAt : &time;
    const long accuracy =
        how.freshAt != nullptr ? how.accuracy : std::max(stamp.get_Accuracy(), 0L);
    // Neither factory reads a key-usage time for a time-stamping authority's chain.
    if (how.policy != nullptr) {
        CCadesEvidencedChainValidation factory(*how.policy, freshAt, accuracy, nullptr);
        std::unique_ptr<CChainValidationProcess> process =
            factory.tspValidation(source, sink, &stampTime, false, how.requestFlag);
        return JudgeStampAuthority(*process, authority, stamp, chainTime, rule);
    }
    CCadesInitialChainValidation factory(nullptr, freshAt, accuracy, false, 0, nullptr);
    std::unique_ptr<CChainValidationProcess> process =
        how.authorityRevocation
            ? factory.tspValidationRevCheck(source, sink, &stampTime, how.requestFlag)
            : factory.tspValidation(source, sink, &stampTime, how.requestFlag);
    return JudgeStampAuthority(*process, authority, stamp, chainTime, rule);
}
