/*
 * Builds the chain validation processes that judge certificates against the evidence a signature
 * carries, and checks that a chain ends in a trust point whose usages cover the end certificate.
 * createProcess assembles the shared observers, and the signer's and time-stamping routes feed it
 * the policy's trust points and requirements, then append one policy verification of their own. A
 * chain's OCSP check comes back through m_responders to createProcess for the responder's chain.
 * The checkers keep pointers to the source and sink, so both must stay alive while a process runs.
 */
#include "validation/checks/evidenced_processes.h"

#include <cstring>

#include "validation/checks/crl_check.h"
#include "validation/checks/ocsp_check.h"
#include "validation/engine/policy_verification.h"
#include "validation/engine/process.h"
#include "validation/engine/revocation.h"
#include "validation/engine/trace.h"

namespace {

// The lengths are compared first, so memcmp never reads past the shorter encoding. The whole
// encoding counts: a root reissued with the same name and key is a different certificate here.
bool SameEncoding(const CERT_CONTEXT* a, const CERT_CONTEXT* b) {
    return a->cbCertEncoded == b->cbCertEncoded &&
           std::memcmp(a->pbCertEncoded, b->pbCertEncoded, a->cbCertEncoded) == 0;
}

}  // namespace

// ---- CTrustPointEkuVerification ----

CTrustPointEkuVerification* CTrustPointEkuVerification::clone() const {
    // The constructor copies the trust point list, but endElement is copied as a bare pointer:
    // both objects refer to the same chain element and neither owns it.
    CTrustPointEkuVerification* copy = new CTrustPointEkuVerification(trustPoints);
    copy->endElement = endElement;
    return copy;
}

// Must run before lastElement, because only here is the end element kept for ekuCheck. With an
// issuer present S_OK is no verdict yet; the root is judged in lastElement.
HRESULT CTrustPointEkuVerification::firstElement(CERT_CHAIN_ELEMENT* element,
                                                 CERT_CHAIN_ELEMENT* issuerElement, unsigned int,
                                                 unsigned int) {
    VTRACE("#start#\n");
    endElement = element;
    if (issuerElement == nullptr) {
        // A self-signed certificate alone is its own root: the same restriction holds for it.
        return checkRoot(element);
    }
    VTRACE("#success#\n");
    return S_OK;
}

HRESULT CTrustPointEkuVerification::lastElement(CERT_CHAIN_ELEMENT* element, unsigned int,
                                                unsigned int) {
    VTRACE("#start#\n");
    return checkRoot(element);
}

// The first trust point with the same encoding decides: its ekuCheck result is returned and later
// entries for that certificate are not tried. An empty list refuses every root with
// CERT_E_UNTRUSTEDROOT.
HRESULT CTrustPointEkuVerification::checkRoot(CERT_CHAIN_ELEMENT* root) {
    for (const SignaturePolicy::TrustPoint& point : trustPoints) {
        // An entry without a certificate is passed over before SameEncoding reads through its
        // handle.
        if (!point.certificate.IsEmpty() &&
            SameEncoding(point.certificate.GetHandle(), root->pCertContext)) {
            return ekuCheck(point);
        }
    }
    VTRACE("#failure# HRESULT: (0x%08x)\n", static_cast<unsigned>(CERT_E_UNTRUSTEDROOT));
    VTRACE("Root certificate is not in trust points\n");
    return CERT_E_UNTRUSTEDROOT;
}

// One shared usage is enough, and a trust point that lists none restricts nothing. With a trust
// point for A and B and an end certificate for C and B, C matches neither, then B matches and the
// result is S_OK.
HRESULT CTrustPointEkuVerification::ekuCheck(const SignaturePolicy::TrustPoint& trustPoint) {
    VTRACE("#start#\n");
    if (trustPoint.extendedKeyUsages.empty()) {
        VTRACE("#success#\n");
        return S_OK;
    }
    // The usages come from the end element kept by firstElement, not from the root that matched.
    const CERT_ENHKEY_USAGE* usage =
        endElement != nullptr ? endElement->pApplicationUsage : nullptr;
    if (usage != nullptr) {
        for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
            for (const std::string& oid : trustPoint.extendedKeyUsages) {
                if (usage->rgpszUsageIdentifier[i] != nullptr &&
                    oid == usage->rgpszUsageIdentifier[i]) {
                    VTRACE("#success#\n");
                    return S_OK;
                }
            }
        }
    }
    VTRACE("#failure# HRESULT: (0x%08x)\n", static_cast<unsigned>(CERT_E_WRONG_USAGE));
    VTRACE("EKU is not found in trust point\n");
    return CERT_E_WRONG_USAGE;
}

// ---- CCadesEvidencedChainValidation ----

CCadesEvidencedChainValidation::CCadesEvidencedChainValidation(
    SignaturePolicy& policy, const Trovane::CDateTime* stampTime, long stampAccuracy,
    const Trovane::CDateTime* keyUsageTime)
    : m_policy(&policy),
      m_stampTime(stampTime != nullptr ? std::optional<Trovane::CDateTime>(*stampTime)
                                       : std::nullopt),
      m_stampAccuracy(stampAccuracy),
      m_keyUsageTime(keyUsageTime != nullptr ? std::optional<Trovane::CDateTime>(*keyUsageTime)
                                             : std::nullopt) {}

CCadesEvidencedChainValidation::~CCadesEvidencedChainValidation() = default;

// Ownership differs by call: push_back takes over a newly made observer, while push_back_held is
// given objects that belong elsewhere, such as the caller's sink.
std::unique_ptr<CChainValidationProcess> CCadesEvidencedChainValidation::createProcess(
    IEvidenceSource& source, IEvidenceSink& sink,
    const std::list<SignaturePolicy::TrustPoint>& trustPoints,
    SignaturePolicy::RevocationReq endCertificateRequirement,
    SignaturePolicy::RevocationReq caRequirement, bool authorizedPolicy, bool timeSync,
    bool requestFlag) {
    std::unique_ptr<CChainValidationProcess> process(
        new CChainValidationProcess(source, timeSync, requestFlag));
    process->chainObservers().push_back_held(process->singleChain());
    // Without trust points the check is left out, since checkRoot would refuse every chain;
    // endUserValidation then also withholds the unknown CA flag.
    if (!trustPoints.empty()) {
        process->chainObservers().push_back(new CTrustPointEkuVerification(trustPoints));
    }
    process->chainObservers().push_back_held(
        process->chainStatus(CERT_TRUST_STATUS{0, 0xFFFFFFFF}));
    // Null when the factory got no stamp time; COcspCheck then skips its comparison of thisUpdate
    // with the stamp.
    const Trovane::CDateTime* stampTime = m_stampTime ? &*m_stampTime : nullptr;
    // The builder owns the two checkers and places each itself where it is needed last. Sources
    // answer from the signature's evidence and sinks only check it: the OCSP checks may take a
    // responder's validation again within this factory's verification.
    CChainRevocationCheckBuilder builder(
        std::unique_ptr<IRevocationChecker>(
            new CCrlCheck(source, sink, stampTime, m_stampAccuracy)),
        std::unique_ptr<IRevocationChecker>(
            new COcspCheck(source, sink, m_responders, stampTime, m_stampAccuracy, authorizedPolicy,
                           timeSync, 0, nullptr, requestFlag, this)));
    // Both requirements have the same type, so swapping them would compile: the end certificate's
    // comes first, the CAs' second.
    builder.appendObservers(process->revocationObservers(), endCertificateRequirement,
                            caRequirement);
    process->chainObservers().push_back_held(sink);
    return process;
}

std::unique_ptr<CChainValidationProcess> CCadesEvidencedChainValidation::endUserValidation(
    IEvidenceSource& source, IEvidenceSink& sink, bool timeSync, bool requestFlag) {
    std::unique_ptr<CChainValidationProcess> process = createProcess(
        source, sink, m_policy->signerTrustPoints, m_policy->signerRevReq,
        SignaturePolicy::eitherCheck, m_policy->ocspAuthorizedPolicy, timeSync, requestFlag);
    // The zero time is never passed on: without a key usage time the pointer below is null, which
    // keeps "no time" apart from a time of zero.
    FILETIME keyUsage = m_keyUsageTime ? m_keyUsageTime->getFileTime() : FILETIME{0, 0};
    // With signer trust points the root is already pinned by CTrustPointEkuVerification, so the
    // policy check may tolerate a CA the system does not know. Without them the flags are 0 and an
    // unknown CA is not excused.
    process->chainObservers().push_back(new CSignaturePolicyVerification(
        m_policy->signerTrustPoints.empty() ? 0 : CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG,
        m_keyUsageTime ? &keyUsage : nullptr));
    return process;
}

// stampTime is dereferenced unconditionally and must not be null. It goes to the policy
// verification only; the revocation checkers use the factory's m_stampTime.
std::unique_ptr<CChainValidationProcess> CCadesEvidencedChainValidation::tspValidation(
    IEvidenceSource& source, IEvidenceSink& sink, FILETIME* stampTime, bool timeSync,
    bool requestFlag) {
    std::unique_ptr<CChainValidationProcess> process =
        createProcess(source, sink, m_policy->tspTrustPoints, m_policy->tspRevReq,
                      SignaturePolicy::eitherCheck, false, timeSync, requestFlag);
    process->chainObservers().push_back(new CTspPolicyVerification(0x20000, *stampTime));
    return process;
}

std::unique_ptr<CChainValidationProcess>
CCadesEvidencedChainValidation::COcspValidationProcessBuilder::buildProcess(IEvidenceSource& source,
                                                                            IEvidenceSink& sink,
                                                                            bool requestFlag) {
    // The responder's own certificate gets no revocation check, as that would need yet another
    // status answer; the CAs above it are still checked. No policy verification is added here
    // because COcspCheck::validateResponder appends its own to the returned process.
    return m_owner->createProcess(source, sink, m_owner->m_policy->signerTrustPoints,
                                  SignaturePolicy::noCheck, SignaturePolicy::eitherCheck, false,
                                  false, requestFlag);
}

std::unique_ptr<CChainValidationProcess>
CCadesEvidencedChainValidation::CTspValidationProcessBuilder::buildProcess(IEvidenceSource& source,
                                                                           IEvidenceSink& sink,
                                                                           bool requestFlag) {
    // put_stampTime must come first, on a clone too: until then m_stampTime is zero and that zero
    // would reach the policy verification.
    return m_owner->tspValidation(source, sink, &m_stampTime, false, requestFlag);
}
