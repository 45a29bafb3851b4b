// The time-stamps of a signer that a verification validates: the earliest valid signature and
// CAdES-C time-stamps, and the archive time-stamps (every one must be valid).
#pragma once

#include <boost/shared_ptr.hpp>

#include "cades/private.h"
#include "cades/verify/verify.h"
#include "tsp/client.h"
#include "util/datetime.h"
#include "validation/interfaces.h"
#include "validation/referenced.h"
#include "validation/signature_policy.h"

namespace CadesMsgVerifySignatureImplNamespace {

// The time of the earliest valid stamp of one kind and its accuracy (microseconds).
struct VerifiedStamp {
    bool valid = false;
    Trovane::CDateTime time;
    long accuracy = 0;
};

// The earliest valid stamp of the signer's attributes attrOid over data, each authority's chain
// validated by a process of builder at time; invalid stamps are skipped. None valid: the one
// reason all of them failed for, or 0x80070490.
Trovane::PKI::TSP::Client::CStamp GetEarliestStamp(
    HCRYPTMSG hMsg, DWORD index, const char* attrOid, const ToHashBlobPair& data,
    ITSPChainValidationProcessBuilder& builder, const Trovane::CDateTime* time,
    _CADES_PROXY_PARA* proxy, ReferencedValidationData* evidence,
    boost::shared_ptr<SignaturePolicy> policy, bool requestFlag, DWORD flags);

// Every archive-time-stamp-v3 of the signer, each validated at the time of the one after it.
VerifiedStamp VerifyArchiveStamps(HCRYPTMSG msg, DWORD index, _CADES_PROXY_PARA* proxy,
                                  ReferencedValidationData* evidence,
                                  boost::shared_ptr<SignaturePolicy> policy, bool requestFlag,
                                  DWORD flags, bool valuesRequired);
// The earliest valid CAdES-C time-stamp: against the embedded evidence at the earliest archive
// time when there is one (archiveTime), else online at the present time.
VerifiedStamp VerifyCadesCStamps(HCRYPTMSG msg, DWORD index, _CADES_PROXY_PARA* proxy,
                                 ReferencedValidationData* evidence,
                                 boost::shared_ptr<SignaturePolicy> policy, bool requestFlag,
                                 DWORD flags, bool valuesRequired,
                                 const Trovane::CDateTime* archiveTime);
// The earliest valid signature time-stamp, its authority validated at cadesCTime.
VerifiedStamp VerifySignatureStamps(HCRYPTMSG msg, DWORD index, _CADES_PROXY_PARA* proxy,
                                    ReferencedValidationData* evidence,
                                    boost::shared_ptr<SignaturePolicy> policy, bool requestFlag,
                                    DWORD flags, const Trovane::CDateTime& cadesCTime);

}  // namespace CadesMsgVerifySignatureImplNamespace

namespace CadesMsgVerifySignatureImplNamespace {

// The archive-time-stamp-v3 tokens of an attribute set in time order, earliest first, after the
// checks of the archive attribute forms.
std::vector<Trovane::CBlob> ArchiveTokensInTimeOrder(const CRYPT_ATTRIBUTES* attrs);

}  // namespace CadesMsgVerifySignatureImplNamespace
