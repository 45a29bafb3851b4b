// Private helpers of the OCSP client: trace, the administrator's policies, certificate helpers.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "common/atl2.h"
#include "common/trace_line.h"
#include "ocsp/ocsp_msg.h"
#include "ocsp/private.h"
#include "trovane_common.h"
#include "util/blob.h"
#include "util/datetime.h"

// Every trace line of the OCSP client goes to the "ocsp" context.
#define OCSP_TRACE(fmt, ...) TRV_TRACE_TO(ocsp_db_ctx, fmt, ##__VA_ARGS__)

namespace Trovane {

// The signature algorithm OID for the certificate's key on this provider: the first hash the
// provider offers that pairs with the key. NTE_BAD_ALGID when none does.
const char* GetSignAlg(unsigned long long hProv, PCCERT_CONTEXT cert);

namespace PKI {
namespace OCSP {
namespace Client {

// ---- response policy ------------------------------------------------------------------------

class CResponsePolicy;
struct ResponsePolicyDeleter {
    void operator()(CResponsePolicy* p) const;
};
typedef std::unique_ptr<CResponsePolicy, ResponsePolicyDeleter> ResponsePolicyPtr;

// The policy a response object uses: the process-wide one, or, when policies are read per
// object, a fresh one kept in owned. Raises 0x8007045A when the shared one could not be read.
const CResponsePolicy* TakeResponsePolicy(ResponsePolicyPtr& owned);
long ThisUpdateAccuracyUnits(const CResponsePolicy& policy);
std::wstring ThisUpdateAccuracy(const CResponsePolicy& policy);
bool IsNocheckThumbprint(const CResponsePolicy& policy, const std::wstring& thumbprint);

// now (or another time) moved back by units intervals of the policy's interval text. An empty
// interval means days, so that the default (7) allows a week.
Trovane::CDateTime ThisUpdateLimit(const std::wstring& interval, long units,
                                   const Trovane::CDateTime& from);

// Whether a response's producedAt lies within accuracyMs milliseconds of now ("ResponseAccuracy";
// 0 switches the rule off). Without a nonce it is what tells a fresh answer from a replayed one.
bool ProducedAtWithin(const Trovane::CDateTime& producedAt, long long accuracyMs,
                      const Trovane::CDateTime& now);

// Whether the thumbprint is in "AuthorizedOCSPs" (read afresh).
bool IsAuthorizedThumbprint(const std::wstring& thumbprint);

// ---- certificates ---------------------------------------------------------------------------

// The SHA-1 thumbprint as upper-case hexadecimal wide text; raises the last error.
std::wstring ThumbprintText(PCCERT_CONTEXT cert);

// Copies bytes to a caller's buffer: *length in is the capacity, out the size; a null buffer
// asks for the size; a smaller capacity raises 0x800700EA (with the size already set).
void CopyToCaller(const Trovane::CBlob& bytes, unsigned char* buffer, unsigned long* length);

// A collection store of own (when it holds a store) and the caller's non-null stores.
ATL2::CCertStore CollectionOf(const ATL2::CCertStore& own, void** stores, unsigned long count);

// Whether a URL is http or https (the only addresses taken from certificates).
bool IsHttpAddress(const wchar_t* url);

// A new reference to cert that belongs to no store (its properties copied).
ATL2::CCertContext DetachedCopy(PCCERT_CONTEXT cert);

// Whether the critical extension oid is accepted by the list: null accepts none, "*" all,
// otherwise exactly the OIDs listed between ';'.
bool CriticalAccepted(const char* list, const char* oid);

// The chain of cert at the present time by the default engine (extra store may be null), with
// no usage asked for; raises the last error when it cannot be built.
ATL2::CCertChainContext BuildChain(PCCERT_CONTEXT cert, HCERTSTORE extra, DWORD flags);

// Runs a chain policy: its verdict (status.dwError, traced when not 0), or raises the last error
// when the policy could not judge the chain.
HRESULT RunChainPolicy(LPCSTR policyOid, PCCERT_CHAIN_CONTEXT chain, CERT_CHAIN_POLICY_PARA& para,
                       CERT_CHAIN_POLICY_STATUS& status);

// Installs the library's chain policies (signature, time-stamp and OCSP signing) in this process
// unless done already, so that the verdicts do not depend on what else ran; raises on failure.
void RequireChainPolicies();

// The chain's error bits that make a chain untrustworthy, mapped to an HRESULT (0 when none).
HRESULT ChainTrustError(PCCERT_CHAIN_CONTEXT chain);

}  // namespace Client
}  // namespace OCSP
}  // namespace PKI
}  // namespace Trovane
