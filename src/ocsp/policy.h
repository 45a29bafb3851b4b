// The administrator's OCSP policy (section "ocsppolicy" below "\config\cades\"): the request side
// read by request objects, the response side read by response objects, and the reading mode.
#pragma once

#include <set>
#include <string>

#include "ocsp/ocsp_private.h"
#include "ocsp/private.h"

namespace Trovane {
namespace PKI {
namespace OCSP {
namespace Client {

// A list value: whether it is configured at all, and its entries.
struct PolicyList {
    bool present = false;
    std::set<std::wstring> entries;
    bool contains(const std::wstring& s) const { return entries.count(s) != 0; }
};

// The request side, one member per value, read in the constructor through the policy loaders.
// Never copied; shared by pointer (or, when policies are read per object, owned by one request).
class CRequestPolicy {
public:
    CRequestPolicy();
    CRequestPolicy(const CRequestPolicy&) = delete;
    CRequestPolicy& operator=(const CRequestPolicy&) = delete;

    std::wstring CertIDHashAlg;
    long long CertsToInclude = -1;
    bool DisableNonce = false;
    bool RequireNonce = false;
    long long NonceLength = 8;
    bool UseNonceByDefault = true;
    bool DisableAcceptResp = false;
    bool RequireAcceptResp = false;
    bool UseAcceptRespByDefault = false;
    bool DisableUnsignedRequests = false;
    bool DisableSignedRequests = false;
    long long ResponseAccuracy = 180000;  // milliseconds; 0 switches the check off
    long long ThisUpdateAccuracyUnits = 7;
    std::wstring ThisUpdateAccuracy;  // empty: days
    std::wstring DefaultOCSPURL;
    PolicyList AllowedOCSPs;
    PolicyList DeniedOCSPs;
    std::wstring DefaultProxy;
    PolicyList AllowedProxies;
    long long AuthTypeDefault = 0;
    long long AuthSSLTypeDefault = 0;
    // Deny flags by connection kind (0 server over TLS, 1 server, 2 proxy over TLS, 3 proxy)
    // and scheme (0 anonymous, 1 basic, 2 digest, 3 NTLM, 4 negotiate).
    bool Deny[4][5] = {};
    long long ProxyAuthTypeDefault = 0;
    long long ProxyAuthSSLTypeDefault = 0;
};

class CResponsePolicy {
public:
    CResponsePolicy();
    CResponsePolicy(const CResponsePolicy&) = delete;
    CResponsePolicy& operator=(const CResponsePolicy&) = delete;

    long long ThisUpdateAccuracyUnits = 7;
    std::wstring ThisUpdateAccuracy;
    PolicyList NocheckOCSPs;  // normalised: no blanks, upper case
};

// The policy a request object uses: the process-wide one, or, when policies are read per
// object, a fresh one that owned keeps. Raises 0x8007045A when the shared one could not be read.
const CRequestPolicy* TakeRequestPolicy(std::unique_ptr<CRequestPolicy>& owned);

}  // namespace Client
}  // namespace OCSP
}  // namespace PKI
}  // namespace Trovane

// Whether each request and response object reads a policy of its own.
extern "C" BOOL IsLegacyPolicyReading();
