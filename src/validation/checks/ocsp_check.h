// The revocation checker that decides by OCSP: responses the evidence source already holds first,
// then, when downloads are allowed, the responders through the OCSP client. A response counts
// only when it names the certificate, passes the time rules, verifies under a responder whose own
// chain validates (nested validation under the OCSP-signing policy) and says good.
//
// Setting: "AllowedExceedingTSPoverOCSPTime" (section "cadespolicy", seconds, default 1, at most
// 10): how far a response's thisUpdate may lie before the signature time-stamp's time.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>

#include "ocsp/ocsp_client.h"
#include "util/datetime.h"
#include "validation/engine/interfaces.h"
#include "validation/private.h"

namespace Trovane {
namespace PKI {

// Keeps nested validations from running in a circle: a certificate whose status is already under
// check further up is refused. The thumbprint pushed is taken off again when the breaker goes.
class CertCycleBreaker {
public:
    explicit CertCycleBreaker(ICertListStorer* holder) : m_holder(holder) {}
    ~CertCycleBreaker();
    CertCycleBreaker(const CertCycleBreaker&) = delete;
    CertCycleBreaker& operator=(const CertCycleBreaker&) = delete;

    // False when the certificate is under check already.
    bool PushCertEnsureNotCycle(const CERT_CONTEXT* cert);
    const ATL::CStringA& thumbprint() const { return m_thumbprint; }

private:
    ICertListStorer* m_holder;
    std::list<ATL::CStringA>* m_pushed = nullptr;
    ATL::CStringA m_thumbprint;
};

}  // namespace PKI
}  // namespace Trovane

namespace ATL2 {
// Two upper-case hexadecimal digits per byte of in into out; E_FAIL when in is empty or out is not.
HRESULT HexEncode(const ATL::CStringA& in, ATL::CStringA& out);
}  // namespace ATL2

// Status words of verifyCertificateInOcspResponse.
enum : unsigned int {
    kOcspVerdictGood = 0,
    kOcspVerdictRevoked = CERT_TRUST_IS_REVOKED,
    kOcspVerdictNoAnswer = CERT_TRUST_IS_OFFLINE_REVOCATION,
};

// Counts a status look-up (an OCSP or CRL check of one certificate) on this thread: a responder's
// validation that made none is taken again within the call (see verifyCertificateInOcspResponse).
void NoteStatusLookup();

// OCSP_E_TIME_OUT_OF_SYNC (trovane_ocsp.h): the responder's clock lags behind the time-stamp time
// beyond what waiting can make up.

struct ResponderValidation;

class COcspCheck : public IRevocationChecker {
public:
    // The check and its clones use source, sink and builder, which must outlive them (a
    // process's checkers live no longer than the process, its factory's builder longer).
    // verification: set by a verification against a signature's own evidence whose sinks collect
    // nothing (it names that verification, e.g. its factory): a responder's chain validated for an
    // evidence response is then taken again for the same response in the same call. Null: never.
    COcspCheck(IEvidenceSource& source, IEvidenceSink& sink,
               IChainValidationProcessBuilder& builder, const Trovane::CDateTime* stampTime,
               int64_t stampAccuracy, bool authorizedPolicy, bool timeSync,
               unsigned int addressCount, const wchar_t** addresses, bool requestFlag,
               const void* verification = nullptr);
    COcspCheck(const COcspCheck& other);
    COcspCheck& operator=(const COcspCheck&) = delete;
    ~COcspCheck() override;

    COcspCheck* clone() const override { return new COcspCheck(*this); }
    HRESULT checkRevocation(CERT_CHAIN_ELEMENT* element, const CERT_CONTEXT* issuer,
                            FILETIME verificationTime, FILETIME evidenceVerificationTime) override;
    HRESULT checkRevocationAtHand(CERT_CHAIN_ELEMENT* element, const CERT_CONTEXT* issuer,
                                  FILETIME verificationTime,
                                  FILETIME evidenceVerificationTime) override;
    bool revokedAtHand(CERT_CHAIN_ELEMENT* element, const CERT_CONTEXT* issuer,
                       FILETIME verificationTime, FILETIME evidenceVerificationTime) override;

    HRESULT retrieveOcspResponse(const CERT_CONTEXT* cert, const CERT_CONTEXT* issuer,
                                 FILETIME& verificationTime, FILETIME& evidenceVerificationTime,
                                 unsigned int addressCount, const wchar_t** addresses,
                                 bool requestFlag, Trovane::PKI::OCSP::Client::CResponse& response,
                                 int& status);
    // 0 unless an error stops the check; the verdict is in status (kOcspVerdict*). fromEvidence:
    // the response is one the evidence source holds, read from its bytes (not from an exchange).
    HRESULT verifyCertificateInOcspResponse(const CERT_CONTEXT* cert, const CERT_CONTEXT* issuer,
                                            const Trovane::PKI::OCSP::Client::CResponse& response,
                                            FILETIME& verificationTime,
                                            FILETIME& evidenceVerificationTime,
                                            unsigned int& status, bool timeRules,
                                            bool fromEvidence = false);

    class COcspTimeSyncHandler;
    // The settings, read at the first check that needs them and shared by the clones and by the
    // checkers of the nested validations: they all serve one call, and the next call builds a
    // checker of its own.
    struct Settings;

private:
    // checkRevocation, with a request only where mayAsk.
    HRESULT check(CERT_CHAIN_ELEMENT* element, const CERT_CONTEXT* issuer,
                  FILETIME verificationTime, FILETIME evidenceVerificationTime, bool mayAsk);
    HRESULT takeResponse(const Trovane::PKI::OCSP::Client::CResponse& response,
                         const CERT_CONTEXT* cert);
    // The answer of a response fetched earlier in this call about the certificate, where this
    // question's rules accept it: S_OK (taken), CERT_E_REVOKED, else CERT_E_REVOCATION_FAILURE.
    HRESULT answerFromFetched(const CERT_CONTEXT* cert, const CERT_CONTEXT* issuer,
                              FILETIME verificationTime, FILETIME evidenceVerificationTime);
    // A responder's answer judged: S_OK when it verifies and says good, CERT_E_REVOKED, an error
    // that stops the check, else CERT_E_REVOCATION_FAILURE.
    HRESULT judgeAnswer(const CERT_CONTEXT* cert, const CERT_CONTEXT* issuer,
                        const Trovane::PKI::OCSP::Client::CResponse& response,
                        FILETIME verificationTime, FILETIME evidenceVerificationTime,
                        bool timeRules);
    void configureRequest(Trovane::PKI::OCSP::Client::CRequest& request, const CERT_CONTEXT* cert,
                          const CERT_CONTEXT* issuer);

    long allowedExceedingSeconds() const;
    // Whether the time rules refuse the single response index (an answer older than the
    // time-stamp beyond its accuracy, or one stale at the evidence time).
    bool answerOutOfTime(const Trovane::PKI::OCSP::Client::CResponse& response, unsigned long index,
                         const FILETIME& verificationTime,
                         const FILETIME& evidenceVerificationTime) const;
    // The nested validation of the responder's chain for the single response index, unless an
    // equal one was taken already; its failure, or S_OK.
    HRESULT validateResponder(const CERT_CONTEXT* cert, const CERT_CONTEXT* responder,
                              const Trovane::PKI::OCSP::Client::CResponse& response,
                              unsigned long index, bool issuerSigned,
                              const FILETIME& evidenceVerificationTime, bool fromEvidence);
    // The key of the nested validation of responder for the single response index; false where
    // the check serves no evidenced verification.
    bool responderKey(ResponderValidation& key, const CERT_CONTEXT* cert,
                      const CERT_CONTEXT* responder,
                      const Trovane::PKI::OCSP::Client::CResponse& response, unsigned long index,
                      bool noCheckRequired, const FILETIME& time) const;

    IEvidenceSource* m_source;
    IEvidenceSink* m_sink;
    IChainValidationProcessBuilder* m_builder;
    std::shared_ptr<Settings> m_settings;
    std::unique_ptr<IEvidenceSource> m_nestedSource;
    std::unique_ptr<IEvidenceSink> m_nestedSink;
    std::optional<Trovane::CDateTime> m_stampTime;
    int64_t m_stampAccuracy;  // microseconds
    bool m_authorizedPolicy;
    bool m_timeSync;
    unsigned int m_addressCount;
    const wchar_t** m_addresses;
    bool m_requestFlag;
    const void* m_verification;
};

// Verifies each fresh response and, when the responder's clock lags behind the time being
// proved, waits and asks again, for at most one minute.
class COcspCheck::COcspTimeSyncHandler : public Trovane::PKI::OCSP::Client::IResponseHandler {
public:
    // repeat: the request that asks again, made (as request is) on first use when empty.
    COcspTimeSyncHandler(COcspCheck& check, Trovane::PKI::OCSP::Client::CRequest& request,
                         std::unique_ptr<Trovane::PKI::OCSP::Client::CRequest>& repeat,
                         const CERT_CONTEXT* cert, const CERT_CONTEXT* issuer,
                         FILETIME verificationTime, FILETIME evidenceVerificationTime,
                         bool timeSync);
    long OnResponse(const Trovane::PKI::OCSP::Client::CResponse& response) override;
    const Trovane::PKI::OCSP::Client::CResponse* accepted() const { return m_accepted.get(); }

private:
    COcspCheck& m_check;
    Trovane::PKI::OCSP::Client::CRequest& m_request;
    std::unique_ptr<Trovane::PKI::OCSP::Client::CRequest>& m_repeat;
    const CERT_CONTEXT* m_cert;
    const CERT_CONTEXT* m_issuer;
    FILETIME m_verificationTime;
    FILETIME m_evidenceVerificationTime;
    std::unique_ptr<Trovane::PKI::OCSP::Client::CResponse> m_accepted;
    bool m_timeSync;
};
