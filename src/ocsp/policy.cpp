// The administrator's OCSP policy: the values, the process-wide instances and the reading mode.
#include "ocsp/policy.h"

#include <pthread.h>

#include <mutex>

#include "tsp/policy_value.h"

namespace Trovane {
namespace PKI {
namespace OCSP {
namespace Client {

namespace {

// Reads the administrator's values through the CGP loaders, fills the two policy classes with them
// and hands the policies to request and response objects. The Take functions meet in takePolicy,
// which asks IsLegacyPolicyReading first: in that mode the caller gets a policy of its own,
// otherwise the instance that a PolicyHolder builds on first use and shares across the process.
// The free functions at the end answer questions about dates and thumbprints from those values.
// IsAuthorizedThumbprint bypasses both classes and loads its list on every call.
const HRESULT kHrNoPolicy = HRESULT_FROM_WIN32(ERROR_DLL_INIT_FAILED);

wchar_t kSectionText[] = L"ocsppolicy";

// The members are plain wchar_t pointers, which a string literal does not convert to, so the
// section name lives in the writable array above.
struct Section {
    wchar_t* unused = nullptr;
    wchar_t* section = kSectionText;
};

long long loadLong(const wchar_t* name, long defaultValue) {
    Section s;
    CGPLong v;
    v.Load(s.unused, s.section, name, defaultValue);
    return v.value();
}

bool loadBool(const wchar_t* name, bool defaultValue) {
    Section s;
    CGPBool v;
    v.Load(s.unused, s.section, name, defaultValue);
    return v.value();
}

// An absent text keeps the default it was given.
std::wstring loadString(const wchar_t* name, const std::wstring& defaultValue = std::wstring()) {
    // An empty result counts as absent, so a value configured as empty text cannot override a
    // default that is not empty.
    Section s;
    CGPString v;
    v.Load(s.unused, s.section, name);
    return v.value().empty() ? defaultValue : v.value();
}

PolicyList loadList(const wchar_t* name, bool normalise) {
    Section s;
    CGPStrings v;
    v.Load(s.unused, s.section, name, nullptr, normalise);
    PolicyList list;
    // Kept apart from the entries so that a list configured without entries differs from one not
    // configured at all.
    list.present = v.present();
    list.entries = v.values();
    return list;
}

// The reading mode, read once per process.
pthread_once_t oncePolicyReading = PTHREAD_ONCE_INIT;
BOOL bLegacyPolicyReading = FALSE;

void SetPolicyReading() {
    try {
        bLegacyPolicyReading = loadBool(L"LegacyPolicyReading", false) ? TRUE : FALSE;
    } catch (...) {
        // The function runs as a pthread_once callback, so no exception may leave it. A failed
        // load selects the shared policies.
        bLegacyPolicyReading = FALSE;
    }
}

// A process-wide policy. A load that fails is tried again by the next object that needs it,
// so that one unreadable value does not disable the client for the life of the process.
template <class P>
class PolicyHolder {
public:
    ~PolicyHolder() { delete m_policy; }
    const P* get() {
        // When the constructor throws, call_once leaves the flag unset and m_policy stays null, so
        // the next caller tries again. Threads that arrive during a load wait for its outcome.
        std::call_once(m_once, [this] { m_policy = new P(); });
        return m_policy;
    }

private:
    std::once_flag m_once;
    P* m_policy = nullptr;
};

PolicyHolder<CRequestPolicy> RequestPolicySingleton;
PolicyHolder<CResponsePolicy> ResponsePolicySingleton;

template <class P, class Owned>
const P* takePolicy(PolicyHolder<P>& holder, Owned& owned) {
    if (IsLegacyPolicyReading()) {
        // reset destroys the policy that owned held before, so a pointer taken earlier through the
        // same owned is dead from here on. A load failure in this mode reaches the caller with its
        // own error, not as kHrNoPolicy.
        owned.reset(new P());
        return owned.get();
    }
    try {
        return holder.get();
    } catch (...) {
        ATL::AtlThrow(kHrNoPolicy);
    }
}

}  // namespace

CRequestPolicy::CRequestPolicy() {
    OCSP_TRACE("Loading GP...\n");
    CertIDHashAlg = loadString(L"CertIDHashAlg");
    CertsToInclude = loadLong(L"CertsToInclude", -1);
    ThisUpdateAccuracyUnits = loadLong(L"ThisUpdateAccuracyUnits", 7);
    ThisUpdateAccuracy = loadString(L"ThisUpdateAccuracy");
    // 180000 milliseconds are three minutes.
    ResponseAccuracy = loadLong(L"ResponseAccuracy", 180000);
    NonceLength = loadLong(L"NonceLength", 8);
    AuthTypeDefault = loadLong(L"AuthTypeDefault", 0);
    AuthSSLTypeDefault = loadLong(L"AuthSSLTypeDefault", 0);
    ProxyAuthTypeDefault = loadLong(L"ProxyAuthTypeDefault", 0);
    ProxyAuthSSLTypeDefault = loadLong(L"ProxyAuthSSLTypeDefault", 0);
    DisableUnsignedRequests = loadBool(L"DisableUnsignedRequests", false);
    DisableSignedRequests = loadBool(L"DisableSignedRequests", false);
    DisableNonce = loadBool(L"DisableNonce", false);
    RequireNonce = loadBool(L"RequireNonce", false);
    UseNonceByDefault = loadBool(L"UseNonceByDefault", true);
    DisableAcceptResp = loadBool(L"DisableAcceptResp", false);
    RequireAcceptResp = loadBool(L"RequireAcceptResp", false);
    UseAcceptRespByDefault = loadBool(L"UseAcceptRespByDefault", false);
    static const wchar_t* const kKinds[4] = {L"AuthSSLDeny", L"AuthDeny", L"ProxyAuthSSLDeny",
                                             L"ProxyAuthDeny"};
    static const wchar_t* const kSchemes[5] = {L"Anonym", L"Basic", L"Digest", L"NTLM",
                                               L"Negotiate"};
    for (int k = 0; k < 4; ++k) {
        for (int s = 0; s < 5; ++s) {
            // The value name is kind plus scheme: k = 2 and s = 3 read "ProxyAuthSSLDenyNTLM" into
            // Deny[2][3]. The order of both tables has to match the index meanings given at Deny.
            Deny[k][s] = loadBool((std::wstring(kKinds[k]) + kSchemes[s]).c_str(), false);
        }
    }
    DefaultOCSPURL = loadString(L"DefaultOCSPURL");
    DefaultProxy = loadString(L"DefaultProxy");
    AllowedOCSPs = loadList(L"AllowedOCSPs", false);
    DeniedOCSPs = loadList(L"DeniedOCSPs", false);
    AllowedProxies = loadList(L"AllowedProxies", false);
}

CResponsePolicy::CResponsePolicy() {
    ThisUpdateAccuracyUnits = loadLong(L"ThisUpdateAccuracyUnits", 7);
    ThisUpdateAccuracy = loadString(L"ThisUpdateAccuracy");
    // Normalised because contains compares exactly, and ThumbprintText yields upper-case text.
    NocheckOCSPs = loadList(L"NocheckOCSPs", true);
}

// Defined where CResponsePolicy is complete; the header that declares the deleter knows the class
// by a forward declaration.
void ResponsePolicyDeleter::operator()(CResponsePolicy* p) const {
    delete p;
}

const CRequestPolicy* TakeRequestPolicy(std::unique_ptr<CRequestPolicy>& owned) {
    return takePolicy(RequestPolicySingleton, owned);
}

const CResponsePolicy* TakeResponsePolicy(ResponsePolicyPtr& owned) {
    return takePolicy(ResponsePolicySingleton, owned);
}

long ThisUpdateAccuracyUnits(const CResponsePolicy& policy) {
    return (long)policy.ThisUpdateAccuracyUnits;
}

std::wstring ThisUpdateAccuracy(const CResponsePolicy& policy) {
    return policy.ThisUpdateAccuracy;
}

bool IsNocheckThumbprint(const CResponsePolicy& policy, const std::wstring& thumbprint) {
    return policy.NocheckOCSPs.contains(thumbprint);
}

Trovane::CDateTime ThisUpdateLimit(const std::wstring& interval, long units,
                                   const Trovane::CDateTime& from) {
    // An empty interval would shift nothing and refuse every response; it means days.
    const wchar_t* unit = interval.empty() ? L"d" : interval.c_str();
    // The sign turns a positive count into a step back: 7 units with an empty interval and 15
    // March give 8 March.
    return Trovane::DateAddW(unit, -units, from);
}

bool ProducedAtWithin(const Trovane::CDateTime& producedAt, long long accuracyMs,
                      const Trovane::CDateTime& now) {
    if (accuracyMs == 0) {
        return true;
    }
    Trovane::CDateTimeSpan tolerance = Trovane::CDateTimeSpan::FromMicroseconds(accuracyMs * 1000);
    // The window is symmetric and includes both ends. With 180000 and a now of 12:00:00, times
    // from 11:57:00 to 12:03:00 pass, so a responder whose clock runs slightly ahead is still
    // accepted.
    return !(producedAt < now - tolerance) && !(producedAt > now + tolerance);
}

bool IsAuthorizedThumbprint(const std::wstring& thumbprint) {
    return loadList(L"AuthorizedOCSPs", true).contains(thumbprint);
}

}  // namespace Client
}  // namespace OCSP
}  // namespace PKI
}  // namespace Trovane

extern "C" BOOL IsLegacyPolicyReading() {
    using namespace Trovane::PKI::OCSP::Client;
    // The first call in the process fixes the mode; a later change of the setting takes effect in
    // a new process.
    pthread_once(&oncePolicyReading, &SetPolicyReading);
    return bLegacyPolicyReading;
}
