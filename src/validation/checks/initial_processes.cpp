/*
 * Builds the chain validation processes of the initial validation, in which COcspCheck may ask
 * responders at the factory's addresses when the source allows downloads. createProcess sets up
 * the shared observers, and each public route picks the revocation requirements and appends its
 * policy verification. Responders' chains return to createProcess through m_responders, with the
 * same addresses and stamp settings. The factory keeps the address array as a bare pointer, so the
 * array must live as long as the processes that use it.
 */
#include "validation/checks/initial_processes.h"

#include "validation/checks/crl_check.h"
#include "validation/checks/ocsp_check.h"
#include "validation/engine/policy_verification.h"
#include "validation/engine/process.h"
#include "validation/engine/revocation.h"

// ---- CCadesInitialChainValidation ----

CCadesInitialChainValidation::CCadesInitialChainValidation(
    const Trovane::CDateTime* keyUsageTime, const Trovane::CDateTime* stampTime, long stampAccuracy,
    bool authorizedPolicy, unsigned int addressCount, const wchar_t** addresses)
    : m_keyUsageTime(keyUsageTime != nullptr ? std::optional<Trovane::CDateTime>(*keyUsageTime)
                                             : std::nullopt),
      m_stampTime(stampTime != nullptr ? std::optional<Trovane::CDateTime>(*stampTime)
                                       : std::nullopt),
      m_stampAccuracy(stampAccuracy),
      m_authorizedPolicy(authorizedPolicy),
      m_addressCount(addressCount),
      m_addresses(addresses) {}

CCadesInitialChainValidation::~CCadesInitialChainValidation() = default;

std::unique_ptr<CChainValidationProcess> CCadesInitialChainValidation::createProcess(
    IEvidenceSource& source, IEvidenceSink& sink,
    SignaturePolicy::RevocationReq endCertificateRequirement,
    SignaturePolicy::RevocationReq caRequirement, bool authorizedPolicy, bool requestFlag) {
    // Time synchronisation is fixed on here and in the OCSP check below. A fetched answer whose
    // thisUpdate precedes the verification time may be waited for: if both thisUpdate and
    // producedAt are 2 seconds behind, the handler sleeps 2000 ms and asks again, giving up after
    // a minute.
    std::unique_ptr<CChainValidationProcess> process(
        new CChainValidationProcess(source, true, requestFlag));
    process->chainObservers().push_back_held(process->singleChain());
    process->chainObservers().push_back_held(
        process->chainStatus(CERT_TRUST_STATUS{0, 0xFFFFFFFF}));
    // The address count adds rounds to the first request, which sets no address. With two
    // addresses retrieveOcspResponse makes up to three rounds: the request as configured, then
    // addresses[0], then addresses[1].
    const Trovane::CDateTime* stampTime = m_stampTime ? &*m_stampTime : nullptr;
    // The builder owns the two checkers and places each itself where it is needed last.
    CChainRevocationCheckBuilder builder(
        std::unique_ptr<IRevocationChecker>(
            new CCrlCheck(source, sink, stampTime, m_stampAccuracy)),
        std::unique_ptr<IRevocationChecker>(
            new COcspCheck(source, sink, m_responders, stampTime, m_stampAccuracy, authorizedPolicy,
                           true, m_addressCount, m_addresses, requestFlag)));
    builder.appendObservers(process->revocationObservers(), endCertificateRequirement,
                            caRequirement);
    // The sink stays the caller's: COcspCheck still takes the evidence pool from a nested sink
    // after its process is destroyed.
    process->chainObservers().push_back_held(sink);
    return process;
}

// The signer's certificate is held to OCSP while its CAs may be answered for either way. Only this
// route passes m_authorizedPolicy on; time-stamping and responder chains use false.
std::unique_ptr<CChainValidationProcess> CCadesInitialChainValidation::endUserValidation(
    IEvidenceSource& source, IEvidenceSink& sink, bool requestFlag) {
    std::unique_ptr<CChainValidationProcess> process =
        createProcess(source, sink, SignaturePolicy::ocspCheck, SignaturePolicy::eitherCheck,
                      m_authorizedPolicy, requestFlag);
    FILETIME keyUsage = m_keyUsageTime ? m_keyUsageTime->getFileTime() : FILETIME{0, 0};
    // No trust point list pins the root here, so the flags stay 0 and an unknown CA is not
    // excused. A missing key usage time is passed as null, not as the zero in keyUsage.
    process->chainObservers().push_back(
        new CSignaturePolicyVerification(0, m_keyUsageTime ? &keyUsage : nullptr));
    return process;
}

// Leaves the authority's own certificate without a revocation check but still checks its CAs.
// CTspValidationProcessBuilder takes this route.
std::unique_ptr<CChainValidationProcess> CCadesInitialChainValidation::tspValidation(
    IEvidenceSource& source, IEvidenceSink& sink, FILETIME* stampTime, bool requestFlag) {
    std::unique_ptr<CChainValidationProcess> process = createProcess(
        source, sink, SignaturePolicy::noCheck, SignaturePolicy::eitherCheck, false, requestFlag);
    process->chainObservers().push_back(new CTspPolicyVerification(0x20000, *stampTime));
    return process;
}

// Differs from tspValidation only in the first requirement, so the authority's own certificate is
// checked as well. As there, stampTime must not be null.
std::unique_ptr<CChainValidationProcess> CCadesInitialChainValidation::tspValidationRevCheck(
    IEvidenceSource& source, IEvidenceSink& sink, FILETIME* stampTime, bool requestFlag) {
    std::unique_ptr<CChainValidationProcess> process =
        createProcess(source, sink, SignaturePolicy::eitherCheck, SignaturePolicy::eitherCheck,
                      false, requestFlag);
    process->chainObservers().push_back(new CTspPolicyVerification(0x20000, *stampTime));
    return process;
}

std::unique_ptr<CChainValidationProcess>
CCadesInitialChainValidation::COcspValidationProcessBuilder::buildProcess(IEvidenceSource& source,
                                                                          IEvidenceSink& sink,
                                                                          bool requestFlag) {
    // The CAs above a responder are checked with m_responders again, so validations can nest.
    // CertCycleBreaker stops a loop: a certificate already under check fails with
    // CERT_E_REVOCATION_FAILURE instead of being followed once more.
    return m_owner->createProcess(source, sink, SignaturePolicy::noCheck,
                                  SignaturePolicy::eitherCheck, false, requestFlag);
}

std::unique_ptr<CChainValidationProcess>
CCadesInitialChainValidation::CTspValidationProcessBuilder::buildProcess(IEvidenceSource& source,
                                                                         IEvidenceSink& sink,
                                                                         bool requestFlag) {
    // Passes on the time last given to put_stampTime, so that call has to precede this one.
    return m_owner->tspValidation(source, sink, &m_stampTime, requestFlag);
}
