// The check of the signer's chain, for CAdES and XAdES: the initial validation while signing and
// enhancing, the validation against the carried evidence while verifying. Each caller builds its
// evidence source and sink and reports a refused chain in its own way.
#pragma once

#include "util/datetime.h"
#include "validation/engine/interfaces.h"
#include "validation/engine/signature_policy.h"
#include "validation/private.h"

class CChainValidationProcess;

// The initial validation of the signer's chain, which may fetch what it needs.
struct SignerChainAtSigning {
    // The time revocation evidence must be fresh at (the signature time-stamp's), with this
    // allowance.
    const Trovane::CDateTime* freshAt = nullptr;
    long accuracy = 0;
    // OCSP answers are accepted from an authorized responder only.
    bool authorizedPolicy = false;
    // The OCSP responders to ask (none: those the certificates name).
    unsigned int ocspCount = 0;
    const wchar_t** ocspAddresses = nullptr;
    bool requestFlag = false;
};

// The validation of the signer's chain against the evidence a signature carries, under policy.
struct SignerChainAtVerifying {
    SignaturePolicy* policy = nullptr;
    // The time revocation evidence must be fresh at, with this allowance.
    const Trovane::CDateTime* freshAt = nullptr;
    long accuracy = 0;
    // The time the signature policy checks the key's usage period at (null: none claimed).
    const Trovane::CDateTime* keyUsageTime = nullptr;
    // An OCSP answer fetched now must be issued after the chain's time (the time-stamp's clock
    // and the responder's kept in step).
    bool timeSync = false;
    bool requestFlag = false;
};

// The signer's chain validated at chainTime (its evidence judged at the same time) through source
// and sink: S_OK, or the failure of the chain.
HRESULT CheckSignerChain(const SignerChainAtSigning& how, IEvidenceSource& source,
                         IEvidenceSink& sink, ATL2::CCertContext& signer,
                         const Trovane::CDateTime& chainTime);

// The signer's chain validated at chainTime, its evidence judged at evidenceTime, through source
// and sink: S_OK, or the failure of the chain. status (may be null) tells where a failure stopped.
HRESULT CheckSignerChain(const SignerChainAtVerifying& how, IEvidenceSource& source,
                         IEvidenceSink& sink, ATL2::CCertContext& signer,
                         const Trovane::CDateTime& chainTime,
                         const Trovane::CDateTime& evidenceTime, unsigned int* status);

// The verdict of one process on a chain (the signer's or a time-stamping authority's), validated
// at chainTime with its evidence judged at evidenceTime: only S_OK is a valid chain (a success code
// other than S_OK judged nothing and is CERT_E_UNTRUSTEDROOT). whose names the chain in the trace.
HRESULT JudgeChain(CChainValidationProcess& process, ATL2::CCertContext& cert,
                   const Trovane::CDateTime& chainTime, const Trovane::CDateTime& evidenceTime,
                   unsigned int* status, const char* whose = "Signer's");

// S_OK when the signature chain policy could judge the certificate's chain built now, with its
// verdict in *policyError (0: fit for signing); else E_FAIL and 0.
HRESULT IsCertChainValidForSignatureOnTimeNow(ATL2::CCertContext& certificate,
                                              unsigned int* policyError);
