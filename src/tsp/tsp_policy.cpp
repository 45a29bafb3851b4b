// The administrator's time-stamp policy: reading the values, the checks before a request is sent,
// and the random nonce.
#include "tsp/tsp_policy.h"

#include <cwctype>

#include "asn1/asn1_convert.h"
#include "atl/atlexcept.h"
#include "common/provider_lookup.h"
#include "trovane_common.h"
#include "trovane_tsp.h"
#include "tsp/tsp_trace.h"

namespace Trovane {
namespace PKI {
namespace TSP {
namespace Client {

// The numbers are the values an authentication type carries, not positions: Digest sits at index 2
// with type 8 and NTLM at index 3 with type 2. A deny flag is therefore found by searching this
// table, never by indexing with the type.
const long kAuthSchemeTypes[kAuthSchemeCount] = {0, 1, 8, 2, 16};

namespace {

// Must stay in step with kAuthSchemeTypes: Load stores the flag named by entry i at index i, and
// denied reads it back through the type at the same index. Reordering one table alone would apply
// a flag to another scheme.
const wchar_t* const kSchemeNames[kAuthSchemeCount] = {L"Anonym", L"Basic", L"Digest", L"NTLM",
                                                       L"Negotiate"};

bool startsWithNoCase(const std::wstring& text, const wchar_t* prefix) {
    size_t i = 0;
    for (; prefix[i] != 0; ++i) {
        // The length test comes first so that a text shorter than the prefix ends the comparison
        // before text[i] is read.
        if (i >= text.size() || std::towlower(text[i]) != std::towlower(prefix[i])) {
            return false;
        }
    }
    return true;
}

bool listed(const CGPStrings& list, const std::wstring& value) {
    return list.values().count(value) != 0;
}

// Whether the deny flag of the authentication type is set in one group of five.
bool denied(const CGPBool (&deny)[kAuthSchemeCount], int64_t type) {
    for (int i = 0; i < kAuthSchemeCount; ++i) {
        if (kAuthSchemeTypes[i] == type) {
            return deny[i].value();
        }
    }
    return false;  // a type outside the five matches no flag
}

// The deny group that applies to an address by its scheme; null for another scheme.
const CGPBool (*denyGroup(const std::wstring& address, const CGPBool (&ssl)[kAuthSchemeCount],
                          const CGPBool (&plain)[kAuthSchemeCount]))[kAuthSchemeCount] {
    // The result points at the caller's whole array, which keeps its length of five in the type;
    // it is valid only while that policy lives.
    if (IsHttpsAddress(address)) {
        return &ssl;
    }
    if (IsHttpAddress(address)) {
        return &plain;
    }
    return nullptr;
}

}  // namespace

bool IsHttpsAddress(const std::wstring& address) {
    return startsWithNoCase(address, L"https://");
}

bool IsHttpAddress(const std::wstring& address) {
    return startsWithNoCase(address, L"http://");
}

CTSPPolicy::CTSPPolicy() = default;

void CTSPPolicy::Load() {
    wchar_t* unused = nullptr;
    wchar_t* section = const_cast<wchar_t*>(L"tsppolicy");
    // The default of 180000 milliseconds is three minutes.
    StampAccuracy.Load(unused, section, L"StampAccuracy", 180000);
    DefaultCertReq.Load(unused, section, L"DefaultCertReq", false);
    NonceLength.Load(unused, section, L"NonceLength", 8);
    AuthTypeDefault.Load(unused, section, L"AuthTypeDefault", 0);
    AuthSSLTypeDefault.Load(unused, section, L"AuthSSLTypeDefault", 0);
    ProxyAuthTypeDefault.Load(unused, section, L"ProxyAuthTypeDefault", 0);
    ProxyAuthSSLTypeDefault.Load(unused, section, L"ProxyAuthSSLTypeDefault", 0);
    RequireNonce.Load(unused, section, L"RequireNonce", false);
    DisableNonce.Load(unused, section, L"DisableNonce", false);
    UseNonceByDefault.Load(unused, section, L"UseNonceByDefault", true);
    DisablePolicyID.Load(unused, section, L"DisablePolicyID", false);
    const std::pair<const wchar_t*, CGPBool*> groups[] = {
        {L"AuthSSLDeny", AuthSSLDeny},
        {L"AuthDeny", AuthDeny},
        {L"ProxyAuthSSLDeny", ProxyAuthSSLDeny},
        {L"ProxyAuthDeny", ProxyAuthDeny},
    };
    for (const auto& group : groups) {
        for (int i = 0; i < kAuthSchemeCount; ++i) {
            // The value name is the group followed by the scheme: for "AuthSSLDeny" and i = 3 it
            // is "AuthSSLDenyNTLM", stored in AuthSSLDeny[3].
            std::wstring name = std::wstring(group.first) + kSchemeNames[i];
            group.second[i].Load(unused, section, name.c_str(), false);
        }
    }
    // A text value that is absent keeps what the holder had: start from the default.
    DefaultHashAlg = CGPString();
    DefaultTSPURL = CGPString();
    DefaultProxy = CGPString();
    DefaultPolicyID = CGPString();
    DefaultHashAlg.Load(unused, section, L"DefaultHashAlg");
    DefaultTSPURL.Load(unused, section, L"DefaultTSPURL");
    DefaultProxy.Load(unused, section, L"DefaultProxy");
    DefaultPolicyID.Load(unused, section, L"DefaultPolicyID");
    HashAlgsAllowed.Load(unused, section, L"HashAlgsAllowed", L"HashAlgsAllowedSetted", false);
    HashAlgsDenied.Load(unused, section, L"HashAlgsDenied", L"HashAlgsDeniedSetted", false);
    AllowedTSPs.Load(unused, section, L"AllowedTSPs", L"AllowedTSPsSetted", false);
    AllowedProxies.Load(unused, section, L"AllowedProxies", L"AllowedProxiesSetted", false);
    AllowedPolicyID.Load(unused, section, L"AllowedPolicyID", L"AllowedPolicyIDSetted", false);
}

long CTSPPolicy::InitialAuthType(const std::wstring& address) const {
    return IsHttpsAddress(address) ? AuthSSLTypeDefault.value() : AuthTypeDefault.value();
}

long CTSPPolicy::InitialProxyAuthType(const std::wstring& address) const {
    return IsHttpsAddress(address) ? ProxyAuthSSLTypeDefault.value() : ProxyAuthTypeDefault.value();
}

// settings.connection must not be null. The first failure ends the checks, so a request with both
// a refused address and a refused hash reports only the address.
void CheckPolicies(const CTSPPolicy& policy, const CTSPSettings& settings) {
    TSP_TRACE("Checking policies...\n");
    const WinHTTPParams& c = *settings.connection;
    // Presence is tested apart from content: an absent list allows every address, while a present
    // but empty one refuses them all.
    if (policy.AllowedTSPs.present() && !listed(policy.AllowedTSPs, c.address)) {
        ATL::AtlThrow(TSP_E_ADDRESS_NOT_ALLOWED);
    }
    // An empty proxy is checked as well: with the list present it must hold an empty entry.
    if (policy.AllowedProxies.present() && !listed(policy.AllowedProxies, c.proxyAddress)) {
        ATL::AtlThrow(TSP_E_ADDRESS_NOT_ALLOWED);
    }
    // A request that names no policy passes here even when AllowedPolicyID is present.
    if (!settings.policyId.empty()) {
        if (policy.DisablePolicyID.value()) {
            ATL::AtlThrow(TSP_E_POLICY_NOT_ALLOWED);
        }
        if (policy.AllowedPolicyID.present() &&
            !listed(policy.AllowedPolicyID, ASN1::towstring(settings.policyId.c_str()))) {
            ATL::AtlThrow(TSP_E_POLICY_NOT_ALLOWED);
        }
    }
    std::wstring hashOid = ASN1::towstring(settings.hashOid.c_str());
    if (policy.HashAlgsAllowed.present() && !listed(policy.HashAlgsAllowed, hashOid)) {
        ATL::AtlThrow(TSP_E_HASH_NOT_ALLOWED);
    }
    // Tested after the allowed list, so an algorithm on both lists is refused. No presence test is
    // needed, as an empty list matches nothing.
    if (listed(policy.HashAlgsDenied, hashOid)) {
        ATL::AtlThrow(TSP_E_HASH_NOT_ALLOWED);
    }
    // With DisableNonce and RequireNonce both set, every request fails: one with a nonce by the
    // first half, one without by the second.
    if ((settings.useNonce && policy.DisableNonce.value()) ||
        (!settings.useNonce && policy.RequireNonce.value())) {
        ATL::AtlThrow(TSP_E_NONCE_POLICY);
    }
    // For an https address with type 2, denied finds index 3 and reads AuthSSLDeny[3], the NTLM
    // flag.
    if (auto group = denyGroup(c.address, policy.AuthSSLDeny, policy.AuthDeny)) {
        if (denied(*group, c.authType)) {
            ATL::AtlThrow(TSP_E_AUTH_DENIED);
        }
    }
    // The proxy is judged by its own scheme, not the server's. An empty proxy address has no
    // group, so its authentication type is not looked at.
    if (auto group = denyGroup(c.proxyAddress, policy.ProxyAuthSSLDeny, policy.ProxyAuthDeny)) {
        if (denied(*group, c.proxyAuthType)) {
            ATL::AtlThrow(TSP_E_PROXY_AUTH_DENIED);
        }
    }
    TSP_TRACE("Checking policies... OK.\n");
}

}  // namespace Client
}  // namespace TSP
}  // namespace PKI

namespace ASN1 {

CBigInteger MakeRandomBigInteger(unsigned long long provider, unsigned long length) {
    HCRYPTPROV prov = static_cast<HCRYPTPROV>(provider);
    if (prov != 0) {
        // The added reference is the one released below, which leaves the caller's own handle
        // usable afterwards.
        CryptContextAddRef(prov, nullptr, 0);  // a failed reference is the caller's handle's
    } else {
        prov = TRVGetAnyCSP();
    }
    CBigInteger result(static_cast<size_t>(length));
    // A length of 0 skips the generator and returns the number as constructed. Otherwise the
    // random bytes are written straight into its buffer.
    if (length != 0 && !CryptGenRandom(prov, static_cast<DWORD>(length), result.pbData())) {
        // The error is read before the release, since that call may change the thread's last
        // error.
        HRESULT hr = trv::hresult_of_last_error();
        CryptReleaseContext(prov, 0);
        ATL::AtlThrow(hr);
    }
    CryptReleaseContext(prov, 0);
    return result;
}

}  // namespace ASN1
}  // namespace Trovane
