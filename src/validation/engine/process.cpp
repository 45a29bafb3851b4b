#include "validation/engine/process.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "atl/atlexcept.h"
#include "common/verify_stage.h"
#include "trovane_validation.h"
#include "util/capi_owner.h"
#include "validation/engine/trace.h"

// ---- CChainObserverQueue ----

CChainObserverQueue::~CChainObserverQueue() {
    for (const Member& m : *this) {
        if (m.owned) {
            delete m.observer;
        }
    }
    m_count = 0;
}

CChainObserverQueue* CChainObserverQueue::clone() const {
    std::unique_ptr<CChainObserverQueue> copy(new CChainObserverQueue);
    for (const Member& m : *this) {
        copy->push_back(m.observer->clone());
    }
    return copy.release();
}

void CChainObserverQueue::add(Member member) {
    if (m_count < kInPlace) {
        m_inPlace[m_count++] = member;
        return;
    }
    if (m_more.empty()) {
        // Room for twice what is held in place; taken before anything moves, so that a failure
        // leaves the queue as it was.
        std::vector<Member> more;
        more.reserve(2 * kInPlace);
        more.assign(m_inPlace, m_inPlace + m_count);
        m_more.swap(more);
    }
    m_more.push_back(member);
    ++m_count;
}

void CChainObserverQueue::push_back(IChainObserver* observer) {
    std::unique_ptr<IChainObserver> owned(observer);
    add({owned.get(), true});
    owned.release();  // owned by the list now
}

void CChainObserverQueue::push_back_held(IChainObserver& observer) {
    add({&observer, false});
}

template <class Call>
HRESULT CChainObserverQueue::forEach(Call call) {
    VTRACE("#start#\n");
    for (const Member& m : *this) {
        HRESULT hr = call(*m.observer);
        if (hr != S_OK) {
            return hr;
        }
    }
    return S_OK;
}

HRESULT CChainObserverQueue::verifyTime(FILETIME t) {
    return forEach([&](IChainObserver& o) { return o.verifyTime(t); });
}
HRESULT CChainObserverQueue::evidenceVerifyTime(FILETIME t) {
    return forEach([&](IChainObserver& o) { return o.evidenceVerifyTime(t); });
}
HRESULT CChainObserverQueue::chainContext(const CERT_CHAIN_CONTEXT* context) {
    return forEach([&](IChainObserver& o) { return o.chainContext(context); });
}
HRESULT CChainObserverQueue::chain(CERT_SIMPLE_CHAIN* c, unsigned int i) {
    return forEach([&](IChainObserver& o) { return o.chain(c, i); });
}
HRESULT CChainObserverQueue::firstElement(CERT_CHAIN_ELEMENT* e, CERT_CHAIN_ELEMENT* ie,
                                          unsigned int ei, unsigned int ci) {
    return forEach([&](IChainObserver& o) { return o.firstElement(e, ie, ei, ci); });
}
HRESULT CChainObserverQueue::middleElement(CERT_CHAIN_ELEMENT* e, CERT_CHAIN_ELEMENT* ie,
                                           unsigned int ei, unsigned int ci) {
    return forEach([&](IChainObserver& o) { return o.middleElement(e, ie, ei, ci); });
}
HRESULT CChainObserverQueue::lastElement(CERT_CHAIN_ELEMENT* e, unsigned int ei, unsigned int ci) {
    return forEach([&](IChainObserver& o) { return o.lastElement(e, ei, ci); });
}
HRESULT CChainObserverQueue::lowerQualityChainContext(const CERT_CHAIN_CONTEXT* c, unsigned int k) {
    return forEach([&](IChainObserver& o) { return o.lowerQualityChainContext(c, k); });
}
HRESULT CChainObserverQueue::lowerQualityChain(CERT_SIMPLE_CHAIN* c, unsigned int m,
                                               unsigned int k) {
    return forEach([&](IChainObserver& o) { return o.lowerQualityChain(c, m, k); });
}
HRESULT CChainObserverQueue::firstLowerQualityElement(CERT_CHAIN_ELEMENT* e, CERT_CHAIN_ELEMENT* ie,
                                                      unsigned int ei, unsigned int ci,
                                                      unsigned int k) {
    return forEach([&](IChainObserver& o) { return o.firstLowerQualityElement(e, ie, ei, ci, k); });
}
HRESULT CChainObserverQueue::middleLowerQualityElement(CERT_CHAIN_ELEMENT* e,
                                                       CERT_CHAIN_ELEMENT* ie, unsigned int ei,
                                                       unsigned int ci, unsigned int k) {
    return forEach(
        [&](IChainObserver& o) { return o.middleLowerQualityElement(e, ie, ei, ci, k); });
}
HRESULT CChainObserverQueue::lastLowerQualityElement(CERT_CHAIN_ELEMENT* e, unsigned int ei,
                                                     unsigned int ci, unsigned int k) {
    return forEach([&](IChainObserver& o) { return o.lastLowerQualityElement(e, ei, ci, k); });
}

// ---- CSingleChain, CChainStatus, CRevocationCheckStatusSwitch ----

HRESULT CSingleChain::chainContext(const CERT_CHAIN_CONTEXT* context) {
    VTRACE("#start#\n");
    if (context == nullptr || context->cChain != 1) {
        VTRACE("#failure# HRESULT: (0x%08x)\n", static_cast<unsigned>(CERT_E_CHAINING));
        VTRACE("complex chain in context\n");
        return CERT_E_CHAINING;
    }
    VTRACE("#success#\n");
    return S_OK;
}

namespace {

// The friendly name of the end certificate of simple chain 0, for the failure line.
std::wstring EndCertificateName(const CERT_CHAIN_CONTEXT* context) {
    if (context->cChain == 0 || context->rgpChain[0]->cElement == 0) {
        return std::wstring();
    }
    PCCERT_CONTEXT cert = context->rgpChain[0]->rgpElement[0]->pCertContext;
    DWORD size = CertGetNameStringA(cert, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    if (size == 0) {
        return std::wstring();
    }
    std::vector<char> name(size);
    CertGetNameStringA(cert, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr, name.data(), size);
    name.back() = '\0';
    size_t wide = safe_mbsrtowcs(nullptr, name.data(), 0);
    if (wide == static_cast<size_t>(-1)) {
        return std::wstring();
    }
    std::wstring out(wide + 1, L'\0');
    safe_mbsrtowcs(&out[0], name.data(), out.size());
    out.resize(wide);
    return out;
}

// The names of the trust error bits set in mask, joined by " | ".
std::string ErrorBitNames(DWORD mask) {
    static const struct {
        DWORD bit;
        const char* name;
    } kBits[] = {
        {CERT_TRUST_IS_NOT_TIME_VALID, "CERT_TRUST_IS_NOT_TIME_VALID"},
        {CERT_TRUST_IS_NOT_TIME_NESTED, "CERT_TRUST_IS_NOT_TIME_NESTED"},
        {CERT_TRUST_IS_REVOKED, "CERT_TRUST_IS_REVOKED"},
        {CERT_TRUST_IS_NOT_SIGNATURE_VALID, "CERT_TRUST_IS_NOT_SIGNATURE_VALID"},
        {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, "CERT_TRUST_IS_NOT_VALID_FOR_USAGE"},
        {CERT_TRUST_IS_UNTRUSTED_ROOT, "CERT_TRUST_IS_UNTRUSTED_ROOT"},
        {CERT_TRUST_REVOCATION_STATUS_UNKNOWN, "CERT_TRUST_REVOCATION_STATUS_UNKNOWN"},
        {CERT_TRUST_IS_CYCLIC, "CERT_TRUST_IS_CYCLIC"},
        {CERT_TRUST_INVALID_EXTENSION, "CERT_TRUST_INVALID_EXTENSION"},
        {CERT_TRUST_INVALID_POLICY_CONSTRAINTS, "CERT_TRUST_INVALID_POLICY_CONSTRAINTS"},
        {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, "CERT_TRUST_INVALID_BASIC_CONSTRAINTS"},
        {CERT_TRUST_INVALID_NAME_CONSTRAINTS, "CERT_TRUST_INVALID_NAME_CONSTRAINTS"},
        {CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT,
         "CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT"},
        {CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT, "CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT"},
        {CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT,
         "CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT"},
        {CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT, "CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT"},
        {CERT_TRUST_IS_PARTIAL_CHAIN, "CERT_TRUST_IS_PARTIAL_CHAIN"},
        {CERT_TRUST_CTL_IS_NOT_TIME_VALID, "CERT_TRUST_CTL_IS_NOT_TIME_VALID"},
        {CERT_TRUST_CTL_IS_NOT_SIGNATURE_VALID, "CERT_TRUST_CTL_IS_NOT_SIGNATURE_VALID"},
        {CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE, "CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE"},
        {CERT_TRUST_HAS_WEAK_SIGNATURE, "CERT_TRUST_HAS_WEAK_SIGNATURE"},
        {CERT_TRUST_IS_OFFLINE_REVOCATION, "CERT_TRUST_IS_OFFLINE_REVOCATION"},
        {CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY, "CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY"},
        {CERT_TRUST_IS_EXPLICIT_DISTRUST, "CERT_TRUST_IS_EXPLICIT_DISTRUST"},
        {CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT, "CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT"},
    };
    std::string names;
    for (const auto& b : kBits) {
        if ((mask & b.bit) != 0) {
            names += names.empty() ? "" : " | ";
            names += b.name;
            mask &= ~b.bit;
        }
    }
    if (mask != 0) {
        char rest[24];
        std::snprintf(rest, sizeof rest, "0x%08x", static_cast<unsigned>(mask));
        names += names.empty() ? "" : " | ";
        names += rest;
    }
    return names;
}

// A name as text (RFC 4514 order); empty when it cannot be had.
std::string NameText(const CERT_NAME_BLOB& name) {
    CERT_NAME_BLOB copy = name;
    const DWORD type = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
    DWORD size = CertNameToStrA(X509_ASN_ENCODING, &copy, type, nullptr, 0);
    if (size <= 1) {
        return std::string();
    }
    std::vector<char> text(size);
    CertNameToStrA(X509_ASN_ENCODING, &copy, type, text.data(), size);
    text.back() = '\0';
    return text.data();
}

// The certificate where simple chain 0 stops: for a partial chain the issuer it found no
// certificate of, for an untrusted root the root itself.
std::string ChainEndText(const CERT_CHAIN_CONTEXT* context, DWORD errors) {
    if (context->cChain == 0 || context->rgpChain[0]->cElement == 0) {
        return std::string();
    }
    const CERT_SIMPLE_CHAIN* chain = context->rgpChain[0];
    PCCERT_CONTEXT last = chain->rgpElement[chain->cElement - 1]->pCertContext;
    if (last == nullptr || last->pCertInfo == nullptr) {
        return std::string();
    }
    if ((errors & CERT_TRUST_IS_PARTIAL_CHAIN) != 0) {
        return "no certificate of the issuer \"" + NameText(last->pCertInfo->Issuer) + "\"";
    }
    if ((errors & CERT_TRUST_IS_UNTRUSTED_ROOT) != 0) {
        return "root \"" + NameText(last->pCertInfo->Subject) + "\" is not trusted";
    }
    return std::string();
}

}  // namespace

HRESULT CChainStatus::chainContext(const CERT_CHAIN_CONTEXT* context) {
    const DWORD e = context->TrustStatus.dwErrorStatus;
    const DWORD i = context->TrustStatus.dwInfoStatus;
    VTRACE("#start#\n");
    VTRACE("dwErrorStatus = 0x%08x, acceptableStatus.dwErrorStatus = 0x%08x\n",
           static_cast<unsigned>(e), static_cast<unsigned>(m_acceptable.dwErrorStatus));
    VTRACE("dwInfoStatus = 0x%08x, acceptableStatus.dwInfoStatus = 0x%08x\n",
           static_cast<unsigned>(i), static_cast<unsigned>(m_acceptable.dwInfoStatus));
    const bool errorOk = (e & ~m_acceptable.dwErrorStatus) == 0;
    if (errorOk && (i & ~m_acceptable.dwInfoStatus) == 0) {
        VTRACE("#success#\n");
        return S_OK;
    }
    try {
        std::wstring name = EndCertificateName(context);
        VTRACE("Subject = %ws\n", name.c_str());
    } catch (const std::bad_alloc&) {
        // The name is for the trace only.
    }
    HRESULT hr;
    const char* line;
    if (errorOk) {
        hr = CERT_E_CHAINING;
        line = "Unacceptable dwInfoStatus\n";
    } else if (e == CERT_TRUST_IS_REVOKED) {
        hr = CERT_E_REVOKED;
        line = "Unacceptable dwErrorStatus: CERT_TRUST_IS_REVOKED\n";
    } else if (e == CERT_TRUST_IS_NOT_TIME_VALID) {
        hr = CERT_E_EXPIRED;
        line = "Unacceptable dwErrorStatus: CERT_TRUST_IS_NOT_TIME_VALID\n";
    } else {
        hr = CERT_E_CHAINING;
        line = "Unacceptable dwErrorStatus\n";
    }
    VTRACE("#failure# HRESULT: (0x%08x)\n", static_cast<unsigned>(hr));
    VTRACE("%s", line);
    if (!errorOk) {
        try {
            const DWORD unacceptable = e & ~m_acceptable.dwErrorStatus;
            VTRACE("Unacceptable bits: %s\n", ErrorBitNames(unacceptable).c_str());
            std::string end = ChainEndText(context, unacceptable);
            if (!end.empty()) {
                VTRACE("Chain ends: %s\n", end.c_str());
            }
        } catch (const std::bad_alloc&) {
            // The names are for the trace only.
        }
    }
    return hr;
}

HRESULT CRevocationCheckStatusSwitch::firstElement(CERT_CHAIN_ELEMENT*, CERT_CHAIN_ELEMENT*,
                                                   unsigned int, unsigned int) {
    if (*m_status != nullptr) {
        **m_status = Trovane::kStageEndRevocation;
    }
    return S_OK;
}

HRESULT CRevocationCheckStatusSwitch::middleElement(CERT_CHAIN_ELEMENT*, CERT_CHAIN_ELEMENT*,
                                                    unsigned int, unsigned int) {
    if (*m_status != nullptr) {
        **m_status = Trovane::kStageCaRevocation;
    }
    return S_OK;
}

HRESULT CRevocationCheckStatusSwitch::lastElement(CERT_CHAIN_ELEMENT*, unsigned int, unsigned int) {
    if (*m_status != nullptr) {
        **m_status = Trovane::kStageCaRevocation;
    }
    return S_OK;
}

// ---- CChainWalker ----

namespace {

template <class First, class Middle, class Last>
HRESULT WalkElements(CERT_SIMPLE_CHAIN* simple, First first, Middle middle, Last last) {
    const DWORD n = simple->cElement;
    for (DWORD j = 0; j < n; ++j) {
        CERT_CHAIN_ELEMENT* element = simple->rgpElement[j];
        HRESULT hr;
        if (j == 0) {
            hr = first(element, n > 1 ? simple->rgpElement[1] : nullptr, j);
        } else if (j < n - 1) {
            hr = middle(element, simple->rgpElement[j + 1], j);
        } else {
            hr = last(element, j);
        }
        if (hr != S_OK) {
            return hr;
        }
    }
    return S_OK;
}

}  // namespace

HRESULT CChainWalker::walk(IChainObserver& observer, FILETIME& verificationTime,
                           FILETIME& evidenceVerificationTime) {
    Trovane::PKI::CEngineTraceSnapshot trace;
    VTRACE("#start#\n");
    const CERT_CHAIN_CONTEXT* context = m_chain.GetHandle();
    if (context == nullptr) {
        return E_POINTER;
    }
    HRESULT hr = observer.verifyTime(verificationTime);
    if (hr == S_OK) {
        hr = observer.evidenceVerifyTime(evidenceVerificationTime);
    }
    if (hr == S_OK) {
        hr = observer.chainContext(context);
    }
    for (DWORD i = 0; hr == S_OK && i < context->cChain; ++i) {
        CERT_SIMPLE_CHAIN* simple = context->rgpChain[i];
        hr = observer.chain(simple, i);
        if (hr == S_OK) {
            hr = WalkElements(
                simple,
                [&](CERT_CHAIN_ELEMENT* e, CERT_CHAIN_ELEMENT* ie, DWORD j) {
                    return observer.firstElement(e, ie, j, i);
                },
                [&](CERT_CHAIN_ELEMENT* e, CERT_CHAIN_ELEMENT* ie, DWORD j) {
                    return observer.middleElement(e, ie, j, i);
                },
                [&](CERT_CHAIN_ELEMENT* e, DWORD j) { return observer.lastElement(e, j, i); });
        }
    }
    for (DWORD k = 0; hr == S_OK && k < context->cLowerQualityChainContext; ++k) {
        const CERT_CHAIN_CONTEXT* lower = context->rgpLowerQualityChainContext[k];
        hr = observer.lowerQualityChainContext(lower, k);
        for (DWORD m = 0; hr == S_OK && m < lower->cChain; ++m) {
            CERT_SIMPLE_CHAIN* simple = lower->rgpChain[m];
            hr = observer.lowerQualityChain(simple, m, k);
            if (hr == S_OK) {
                hr = WalkElements(
                    simple,
                    [&](CERT_CHAIN_ELEMENT* e, CERT_CHAIN_ELEMENT* ie, DWORD j) {
                        return observer.firstLowerQualityElement(e, ie, j, m, k);
                    },
                    [&](CERT_CHAIN_ELEMENT* e, CERT_CHAIN_ELEMENT* ie, DWORD j) {
                        return observer.middleLowerQualityElement(e, ie, j, m, k);
                    },
                    [&](CERT_CHAIN_ELEMENT* e, DWORD j) {
                        return observer.lastLowerQualityElement(e, j, m, k);
                    });
            }
        }
    }
    if (hr != S_OK) {
        return hr;
    }
    VTRACE("#success#\n");
    return S_OK;
}

// ---- CPolicySignatureValidator ----

HRESULT CPolicySignatureValidator::validate(ATL2::CCertChainContext& chain, unsigned int& status) {
    VTRACE("CPolicySignatureValidator() validating chain policy signature...\n");
    TrvRegisterChainPolicies();
    CERT_CHAIN_POLICY_PARA para = {sizeof(CERT_CHAIN_POLICY_PARA), 0, nullptr};
    CERT_CHAIN_POLICY_STATUS policyStatus = {sizeof(CERT_CHAIN_POLICY_STATUS), 0, 0, 0, nullptr};
    if (!CertVerifyCertificateChainPolicy(TRV_CERT_CHAIN_POLICY_SIGNATURE, chain.GetHandle(), &para,
                                          &policyStatus)) {
        VTRACE("CPolicySignatureValidator() validating of the chain failed.\n");
        return trv::hresult_of_last_error();
    }
    if (chain->TrustStatus.dwErrorStatus != 0) {
        status = chain->TrustStatus.dwErrorStatus;
    } else if (policyStatus.dwError != 0) {
        status = policyStatus.dwError;
    }
    return S_OK;
}

// ---- CChainValidationProcess ----

CChainValidationProcess::CChainValidationProcess(IEvidenceSource& source, bool timeSync,
                                                 bool requestFlag)
    : m_source(source), m_timeSync(timeSync), m_requestFlag(requestFlag) {
    m_revocationObservers.push_back_held(m_statusSwitch);
}

CChainValidationProcess::~CChainValidationProcess() = default;

namespace {

// Clears the process's status-word field on every way out of validateChain.
struct StatusFieldReset {
    unsigned int*& field;
    ~StatusFieldReset() { field = nullptr; }
};

}  // namespace

HRESULT CChainValidationProcess::validateChain(ATL2::CCertContext& certificate,
                                               FILETIME& verificationTime,
                                               FILETIME& evidenceVerificationTime,
                                               unsigned int* status, int runPolicy) {
    Trovane::PKI::CEngineTraceSnapshot trace;
    VTRACE("#start#\n");
    if (runPolicy != 0 && status == nullptr) {
        // The policy's verdict goes only into the status word: without one it would be lost.
        VTRACE("Assert FAILED: status\n");
        return E_POINTER;
    }
    StatusFieldReset reset{m_status};
    if (status != nullptr) {
        m_status = status;
        *status = Trovane::kStageChainBuilding;
    }
    ATL2::CCertChainContext chain;
    HRESULT hr = buildChain(certificate, chain, verificationTime, evidenceVerificationTime);
    if (hr != S_OK) {
        return hr;
    }
    hr = checkRevocation(chain, verificationTime, evidenceVerificationTime);
    if (hr != S_OK) {
        return hr;
    }
    if (runPolicy == 0) {
        if (status != nullptr) {
            *status = Trovane::kStageVerified;
        }
    } else {
        unsigned int policyStatus = 0;
        hr = CPolicySignatureValidator().validate(chain, policyStatus);
        if (hr != S_OK) {
            return hr;
        }
        *status = policyStatus;
    }
    VTRACE("#success#\n");
    return S_OK;
}

HRESULT CChainValidationProcess::buildChain(ATL2::CCertContext& certificate,
                                            ATL2::CCertChainContext& chain,
                                            FILETIME& verificationTime,
                                            FILETIME& evidenceVerificationTime) {
    VTRACE("#start#\n");
    std::shared_ptr<void> engine = m_source.buildEngine();
    m_store = m_source.store();
    HRESULT hr;
    if (certificate.IsEmpty()) {
        hr = E_FAIL;
    } else {
        CERT_CHAIN_PARA para;
        std::memset(&para, 0, sizeof(para));
        para.cbSize = CERT_CHAIN_PARA_CLASSIC_SIZE;
        para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
        PCCERT_CHAIN_CONTEXT built = nullptr;
        if (CertGetCertificateChain(engine.get(), certificate.GetHandle(), &verificationTime,
                                    m_store.GetHandle(), &para,
                                    CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE, nullptr, &built)) {
            chain.Attach(built);  // the holder owns the platform's reference now
            CChainWalker walker(chain);
            return walker.walk(m_chainObservers, verificationTime, evidenceVerificationTime);
        }
        // A failure that left no last error still is a failure: there is no chain to walk.
        hr = trv::hresult_of_last_error();
    }
    VTRACE("#failure# HRESULT: (0x%08x)\n", static_cast<unsigned>(hr));
    VTRACE("BuildChain\n");
    return hr;
}

HRESULT CChainValidationProcess::checkRevocation(ATL2::CCertChainContext& chain,
                                                 FILETIME& verificationTime,
                                                 FILETIME& evidenceVerificationTime) {
    VTRACE("#start#\n");
    CChainWalker walker(chain);
    return walker.walk(m_revocationObservers, verificationTime, evidenceVerificationTime);
}
