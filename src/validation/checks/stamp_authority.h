// The check of a time-stamp token's authority, for CAdES and XAdES, signing and verification: the
// authority's chain validated under the time-stamp policy, then the token's signature by the
// authority. Each caller reads a refused token by its own rule.
#pragma once

#include "tsp/client.h"
#include "util/datetime.h"
#include "validation/engine/interfaces.h"
#include "validation/engine/signature_policy.h"
#include "validation/private.h"

class CChainValidationProcess;

// The validation the authority's chain is judged by.
struct StampChainValidation {
    // Against the evidence a signature carries, under this policy (its time-stamp trust points and
    // revocation requirement); null: the initial validation, which may fetch what it needs.
    SignaturePolicy* policy = nullptr;
    // The time revocation evidence must be fresh at, with this allowance (null: the stamp's own
    // time, with its accuracy).
    const Trovane::CDateTime* freshAt = nullptr;
    long accuracy = 0;
    // Initial validation only: the authority's own certificate is checked for revocation too.
    bool authorityRevocation = false;
    bool requestFlag = false;
};

// How a caller reads a token that the authority's certificate does not verify (CStamp::Verify
// answered v).
enum class StampTokenRule {
    verifyCode,    // v itself, a positive v as HRESULT_FROM_WIN32(v)
    badSignature,  // NTE_BAD_SIGNATURE, whatever v
};

struct StampAuthorityVerdict {
    // S_OK or the failure of the chain; the token is not looked at when the chain fails.
    HRESULT chain = S_OK;
    // S_OK or the caller's code for a refused token.
    HRESULT token = S_OK;
    HRESULT code() const { return chain != S_OK ? chain : token; }
};

// The chain of authority validated at chainTime (its evidence judged at the same time) under the
// time-stamp policy at the token's time, through source and sink; then the token's signature.
StampAuthorityVerdict CheckStampAuthority(const StampChainValidation& how, IEvidenceSource& source,
                                          IEvidenceSink& sink, ATL2::CCertContext& authority,
                                          const Trovane::PKI::TSP::Client::CStamp& stamp,
                                          const Trovane::CDateTime& chainTime, StampTokenRule rule);

// The verdicts of one process made for the authority's chain: only S_OK is a valid chain (a
// success code other than S_OK judged nothing and is CERT_E_UNTRUSTEDROOT), as for the signer's.
StampAuthorityVerdict JudgeStampAuthority(CChainValidationProcess& process,
                                          ATL2::CCertContext& authority,
                                          const Trovane::PKI::TSP::Client::CStamp& stamp,
                                          const Trovane::CDateTime& chainTime, StampTokenRule rule);
