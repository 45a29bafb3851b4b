// The administrator's time-stamp policy (section "tsppolicy" below "\config\cades\"): the values
// that preset a new request and limit what the client sends, the checks made before anything
// leaves the machine, and the random nonce of a request.
#pragma once

#include <string>

#include "asn1/algorithm.h"
#include "tsp/http_exchange.h"
#include "tsp/policy_value.h"
#include "tsp/private.h"

namespace Trovane {
namespace PKI {
namespace TSP {
namespace Client {

// Authentication schemes in the order of the deny values: Anonym, Basic, Digest, NTLM, Negotiate.
enum { kAuthSchemeCount = 5 };
extern const long kAuthSchemeTypes[kAuthSchemeCount];

// The 40 values of the section, read together by Load (absent values take their defaults).
struct CTSPPolicy {
    CTSPPolicy();

    // Reads every value; a text or list that exists but cannot be read raises the store's error.
    void Load();

    CGPString DefaultHashAlg;
    CGPLong NonceLength;
    CGPLong StampAccuracy;  // milliseconds
    CGPStrings HashAlgsAllowed;
    CGPStrings HashAlgsDenied;
    CGPBool DefaultCertReq;
    CGPBool RequireNonce;
    CGPBool DisableNonce;
    CGPBool UseNonceByDefault;
    CGPString DefaultTSPURL;
    CGPStrings AllowedTSPs;
    CGPString DefaultProxy;
    CGPStrings AllowedProxies;
    CGPBool DisablePolicyID;
    CGPString DefaultPolicyID;
    CGPStrings AllowedPolicyID;
    CGPLong AuthTypeDefault;
    CGPLong AuthSSLTypeDefault;
    CGPBool AuthSSLDeny[kAuthSchemeCount];
    CGPBool AuthDeny[kAuthSchemeCount];
    CGPLong ProxyAuthTypeDefault;
    CGPLong ProxyAuthSSLTypeDefault;
    CGPBool ProxyAuthSSLDeny[kAuthSchemeCount];
    CGPBool ProxyAuthDeny[kAuthSchemeCount];

    // The initial authentication type for an address, by its scheme.
    long InitialAuthType(const std::wstring& address) const;
    long InitialProxyAuthType(const std::wstring& address) const;
};

// What a request would send, as the policy checks see it.
struct CTSPSettings {
    const WinHTTPParams* connection;
    std::string policyId;  // empty: none
    std::string hashOid;
    bool useNonce;
};

// The checks of the policy in their order; raises the first failing one's code
// (TSP_E_ADDRESS_NOT_ALLOWED, TSP_E_POLICY_NOT_ALLOWED, TSP_E_HASH_NOT_ALLOWED,
// TSP_E_NONCE_POLICY, TSP_E_AUTH_DENIED, TSP_E_PROXY_AUTH_DENIED).
void CheckPolicies(const CTSPPolicy& policy, const CTSPSettings& settings);

// Whether the address begins with "https://" or with "http://"; letter case is ignored, as in
// every URL scheme.
bool IsHttpsAddress(const std::wstring& address);
bool IsHttpAddress(const std::wstring& address);

}  // namespace Client
}  // namespace TSP
}  // namespace PKI

namespace ASN1 {

// A number of length random bytes from the provider (any provider when it is 0).
CBigInteger MakeRandomBigInteger(unsigned long long provider, unsigned long length);

}  // namespace ASN1
}  // namespace Trovane
