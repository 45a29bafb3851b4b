#include "validation/checks/ocsp_check.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "asn1/signing_cert_id.h"
#include "atl/atlexcept.h"
#include "cades_para.h"
#include "common/frame.h"
#include "support/work.h"
#include "tsp/policy_value.h"
#include "validation/engine/policy_verification.h"
#include "validation/engine/process.h"
#include "validation/engine/trace.h"

using Trovane::CDateTime;
using Trovane::CDateTimeSpan;
using Trovane::PKI::OCSP::Client::CRequest;
using Trovane::PKI::OCSP::Client::CResponse;

namespace {

bool SameFileTime(const FILETIME& a, const FILETIME& b) {
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

// Sleeps the calling thread; resumes after a signal.
void SleepMilliseconds(unsigned int ms) {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

thread_local uint64_t t_statusLookups = 0;

// Whether two responses share one decoding (copies of one read): every part of a check reads the
// same values from both.
bool SameDecoding(const CResponse& a, const CResponse& b) {
    return &a.get_EncodedBasicResponse() == &b.get_EncodedBasicResponse() &&
           !a.get_EncodedBasicResponse().empty();
}

// Seconds a response's thisUpdate may lie before the time-stamp time, besides its accuracy.
long AllowedExceedingSeconds() {
    trv::work::Count(trv::work::Event::kOcspSettingReads);
    wchar_t* unused = nullptr;
    wchar_t section[] = L"cadespolicy";
    wchar_t* sectionPtr = section;
    Trovane::PKI::CGPLong value;
    value.Load(unused, sectionPtr, L"AllowedExceedingTSPoverOCSPTime", 1);
    unsigned long v = static_cast<unsigned long>(value.value());
    return v < 10 ? static_cast<long>(v) : 10;
}

}  // namespace

void NoteStatusLookup() {
    ++t_statusLookups;
}

// ---- cycle breaker, hex ----

namespace Trovane {
namespace PKI {

bool CertCycleBreaker::PushCertEnsureNotCycle(const CERT_CONTEXT* cert) {
    if (cert == nullptr) {
        ATL::AtlThrow(E_FAIL);
    }
    // Read once onto the stack and compared in place: a string is made only of what is pushed.
    BYTE hash[20];
    DWORD size = sizeof hash;
    if (!CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &size)) {
        ATL::AtlThrow(trv::hresult_of_last_error());
    }
    const char* bytes = reinterpret_cast<const char*>(hash);
    std::list<ATL::CStringA>& list = m_holder->get_CurrentCertList();
    for (const ATL::CStringA& t : list) {
        if (t.GetLength() == static_cast<int>(size) &&
            std::memcmp(t.GetString(), bytes, size) == 0) {
            m_thumbprint = t;
            return false;
        }
    }
    list.emplace_back(bytes, static_cast<int>(size));
    m_thumbprint = list.back();  // shares the pushed string's characters
    m_pushed = &list;
    return true;
}

CertCycleBreaker::~CertCycleBreaker() {
    if (m_pushed != nullptr && !m_pushed->empty()) {
        m_pushed->pop_back();
    }
}

}  // namespace PKI
}  // namespace Trovane

HRESULT ATL2::HexEncode(const ATL::CStringA& in, ATL::CStringA& out) {
    if (in.GetLength() == 0 || out.GetLength() != 0) {
        return E_FAIL;
    }
    static const char kDigits[] = "0123456789ABCDEF";
    for (int i = 0; i < in.GetLength(); ++i) {
        unsigned char b = static_cast<unsigned char>(in[i]);
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return S_OK;
}

// ---- COcspCheck ----

// A responder's chain validated with success for one response, and everything that validation
// depended on besides the verification it served (one per check's settings): the responder's and
// the response's bytes, the single response, the time. Only validations that looked up no status
// are kept: nothing in them depends on which certificates are under check further up (the cycle
// breaker), or on an answer fetched meanwhile.
struct ResponderValidation {
    Trovane::CBlob responder;
    Trovane::CBlob response;
    unsigned long index = 0;
    // All the single response's check reads of the certificate it was looked up for.
    FILETIME certNotAfter{};
    FILETIME time{};
    bool noCheckRequired = false;
    bool authorizedPolicy = false;
    bool requestFlag = false;
    const void* verification = nullptr;

    bool sameAs(const ResponderValidation& o, const CERT_CONTEXT* cert,
                const Trovane::CBlob& basic) const {
        return index == o.index && SameFileTime(time, o.time) &&
               SameFileTime(certNotAfter, o.certNotAfter) && noCheckRequired == o.noCheckRequired &&
               authorizedPolicy == o.authorizedPolicy && requestFlag == o.requestFlag &&
               verification == o.verification && responder.cbData() == cert->cbCertEncoded &&
               std::memcmp(responder.pbData(), cert->pbCertEncoded, cert->cbCertEncoded) == 0 &&
               response == basic;
    }
};

// A response a responder gave in this call and that was accepted: the certificate it was asked
// for (its issuer's name, its serial number and the issuer's key, as the request's CertID names
// them) and the response.
struct FetchedStatus {
    Trovane::CBlob issuerName;
    Trovane::CBlob serial;
    Trovane::CBlob issuerKey;
    CResponse response;

    FetchedStatus(const CERT_CONTEXT* cert, const CERT_CONTEXT* issuer, const CResponse& r)
        : issuerName(cert->pCertInfo->Issuer.pbData, cert->pCertInfo->Issuer.cbData),
          serial(cert->pCertInfo->SerialNumber.pbData, cert->pCertInfo->SerialNumber.cbData),
          issuerKey(issuer->pCertInfo->SubjectPublicKeyInfo.PublicKey.pbData,
                    issuer->pCertInfo->SubjectPublicKeyInfo.PublicKey.cbData),
          response(r) {}

    bool names(const CERT_CONTEXT* cert, const CERT_CONTEXT* issuer) const {
        const CERT_INFO& c = *cert->pCertInfo;
        const CRYPT_BIT_BLOB& key = issuer->pCertInfo->SubjectPublicKeyInfo.PublicKey;
        return SameBytes(serial, c.SerialNumber.pbData, c.SerialNumber.cbData) &&
               SameBytes(issuerName, c.Issuer.pbData, c.Issuer.cbData) &&
               SameBytes(issuerKey, key.pbData, key.cbData);
    }

private:
    static bool SameBytes(const Trovane::CBlob& a, const BYTE* b, DWORD n) {
        return a.cbData() == n && (n == 0 || std::memcmp(a.pbData(), b, n) == 0);
    }
};

// The responses fetched in one call: a later question about the same certificate, in a nested
// validation, after it or in another chain of the call, is put to them before a responder is
// asked again. They hold copies only, so chains of the call with processes of their own share
// them (kept in the exported call's state while one runs, else by the checkers of one chain).
struct FetchedStatuses {
    static constexpr size_t kMost = 16;
    std::mutex mutex;
    std::vector<FetchedStatus> fetched;

    static std::shared_ptr<FetchedStatuses> OfThisCall() {
        std::shared_ptr<void>* call = Trovane::Frame::CallScope::State();
        if (call == nullptr) {
            return std::make_shared<FetchedStatuses>();
        }
        if (!*call) {
            *call = std::make_shared<FetchedStatuses>();
        }
        return std::static_pointer_cast<FetchedStatuses>(*call);
    }
};

struct COcspCheck::Settings {
    std::once_flag once;
    long allowedExceedingSeconds = 0;
    // The responders' validations of this call that are taken again (a few: bounded). They serve
    // one chain and its nested validations only, whose sources are copies of one (create()).
    static constexpr size_t kMostValidations = 8;
    std::mutex mutex;
    std::vector<ResponderValidation> validations;
    const std::shared_ptr<FetchedStatuses> statuses = FetchedStatuses::OfThisCall();
};

namespace {

// The settings of the check whose responder's chain is under validation on this thread: the
// checkers that nested validation builds serve the same call, and take them over.
thread_local const std::shared_ptr<COcspCheck::Settings>* t_nestedSettings = nullptr;

class NestedSettingsScope {
public:
    explicit NestedSettingsScope(const std::shared_ptr<COcspCheck::Settings>& settings)
        : m_outer(t_nestedSettings) {
        t_nestedSettings = &settings;
    }
    ~NestedSettingsScope() { t_nestedSettings = m_outer; }
    NestedSettingsScope(const NestedSettingsScope&) = delete;
    NestedSettingsScope& operator=(const NestedSettingsScope&) = delete;

private:
    const std::shared_ptr<COcspCheck::Settings>* m_outer;
};

}  // namespace

COcspCheck::COcspCheck(IEvidenceSource& source, IEvidenceSink& sink,
                       IChainValidationProcessBuilder& builder, const CDateTime* stampTime,
                       int64_t stampAccuracy, bool authorizedPolicy, bool timeSync,
                       unsigned int addressCount, const wchar_t** addresses, bool requestFlag,
                       const void* verification)
    : m_source(&source),
      m_sink(&sink),
      m_builder(&builder),
      m_settings(t_nestedSettings != nullptr ? *t_nestedSettings : std::make_shared<Settings>()),
      m_stampTime(stampTime != nullptr ? std::optional<CDateTime>(*stampTime) : std::nullopt),
      m_stampAccuracy(stampAccuracy),
      m_authorizedPolicy(authorizedPolicy),
      m_timeSync(timeSync),
      m_addressCount(addressCount),
      m_addresses(addresses),
      m_requestFlag(requestFlag),
      m_verification(verification) {}

COcspCheck::COcspCheck(const COcspCheck& other)
    : IRevocationChecker(other),
      m_source(other.m_source),
      m_sink(other.m_sink),
      m_builder(other.m_builder),
      m_settings(other.m_settings),
      m_stampTime(other.m_stampTime),
      m_stampAccuracy(other.m_stampAccuracy),
      m_authorizedPolicy(other.m_authorizedPolicy),
      m_timeSync(other.m_timeSync),
      m_addressCount(other.m_addressCount),
      m_addresses(other.m_addresses),
      m_requestFlag(other.m_requestFlag),
      m_verification(other.m_verification) {}

COcspCheck::~COcspCheck() {
    m_stampTime.reset();
    m_nestedSink.reset();
    m_nestedSource.reset();
}

long COcspCheck::allowedExceedingSeconds() const {
    Settings& s = *m_settings;
    std::call_once(s.once, [&s] { s.allowedExceedingSeconds = AllowedExceedingSeconds(); });
    return s.allowedExceedingSeconds;
}

HRESULT COcspCheck::takeResponse(const CResponse& response, const CERT_CONTEXT* cert) {
    HRESULT hr = m_sink->appendOcspResponse(response, cert);
    if (hr != S_OK) {
        return hr;
    }
    if (m_nestedSink) {
        m_sink->appendEvidencePool(m_nestedSink->extractEvidencePool());
    }
    VTRACE("#success#\n");
    return S_OK;
}

HRESULT COcspCheck::checkRevocation(CERT_CHAIN_ELEMENT* element, const CERT_CONTEXT* issuer,
                                    FILETIME verificationTime, FILETIME evidenceVerificationTime) {
    return check(element, issuer, verificationTime, evidenceVerificationTime, true);
}

HRESULT COcspCheck::checkRevocationAtHand(CERT_CHAIN_ELEMENT* element, const CERT_CONTEXT* issuer,
                                          FILETIME verificationTime,
                                          FILETIME evidenceVerificationTime) {
    if (!m_source->answersFromEvidence()) {
        return CERT_E_REVOCATION_FAILURE;
    }
    return check(element, issuer, verificationTime, evidenceVerificationTime, false);
}

bool COcspCheck::revokedAtHand(CERT_CHAIN_ELEMENT* element, const CERT_CONTEXT* issuer,
                               FILETIME verificationTime, FILETIME evidenceVerificationTime) {
    const CERT_CONTEXT* cert = element->pCertContext;
    if (!m_source->answersFromEvidence() || issuer == cert) {
        return false;
    }
    Trovane::PKI::CertCycleBreaker breaker(m_source->context());
    if (!breaker.PushCertEnsureNotCycle(cert)) {
        return false;
    }
    ATL2::CCertContext certificate;
    certificate.AttachCopy(cert);
    std::list<CResponse> kept;
    const std::vector<const CResponse*> atHand = m_source->ocspAtHand(certificate, issuer, kept);
    const CResponse* previous = nullptr;
    for (const CResponse* found : atHand) {
        const CResponse& response = *found;
        const bool again = previous != nullptr && SameDecoding(*previous, response);
        previous = &response;
        if (again) {
            continue;
        }
        unsigned int status = kOcspVerdictNoAnswer;
        HRESULT res = verifyCertificateInOcspResponse(cert, issuer, response, verificationTime,
                                                      evidenceVerificationTime, status, true, true);
        if (SUCCEEDED(res) && status == kOcspVerdictRevoked) {
            VTRACE("Certificate is revoked by an OCSP response at hand\n");
            return true;
        }
    }
    return false;
}

HRESULT COcspCheck::check(CERT_CHAIN_ELEMENT* element, const CERT_CONTEXT* issuer,
                          FILETIME verificationTime, FILETIME evidenceVerificationTime,
                          bool mayAsk) {
    NoteStatusLookup();
    VTRACE("#start#\n");
    const CERT_CONTEXT* cert = element->pCertContext;
    if (issuer == cert) {
        VTRACE("Certificate is self-issued. Revocation check skipped.\n");
        VTRACE("#success#\n");
        return S_OK;
    }
    Trovane::PKI::CertCycleBreaker breaker(m_source->context());
    if (!breaker.PushCertEnsureNotCycle(cert)) {
        ATL::CStringA hex;
        ATL2::HexEncode(breaker.thumbprint(), hex);
        VTRACE("#failure# HRESULT: (0x%08x)\n", static_cast<unsigned>(CERT_E_REVOCATION_FAILURE));
        VTRACE("\"Cyclic\" status checking detected. Offending certificate thumbprint: %s.\n",
               hex.GetString());
        return CERT_E_REVOCATION_FAILURE;
    }
    ATL2::CCertContext certificate;
    certificate.AttachCopy(cert);
    std::list<CResponse> kept;
    const std::vector<const CResponse*> atHand = m_source->ocspAtHand(certificate, issuer, kept);
    // A verified revocation among them is final, whatever else says "good".
    const CResponse* good = nullptr;
    const CResponse* previous = nullptr;
    for (const CResponse* found : atHand) {
        const CResponse& response = *found;
        // The evidence may hold one response twice (the signature's values and a stamp's): the
        // same decoding judged again right after itself comes to the same verdict.
        const bool again = previous != nullptr && SameDecoding(*previous, response);
        previous = &response;
        if (again) {
            continue;
        }
        unsigned int status = kOcspVerdictNoAnswer;
        HRESULT res = verifyCertificateInOcspResponse(cert, issuer, response, verificationTime,
                                                      evidenceVerificationTime, status, true, true);
        if (FAILED(res)) {
            VTRACE("Exception thrown: res\n");
            ATL::AtlThrow(res);
        }
        if (status == kOcspVerdictRevoked) {
            VTRACE("Certificate is revoked by an OCSP response at hand\n");
            return CERT_E_REVOKED;
        }
        if (status == kOcspVerdictGood && good == nullptr) {
            good = &response;
        }
    }
    if (good != nullptr) {
        return takeResponse(*good, cert);
    }
    const HRESULT fetched =
        answerFromFetched(cert, issuer, verificationTime, evidenceVerificationTime);
    if (fetched == S_OK || fetched == CERT_E_REVOKED) {
        return fetched;
    }
    if (!mayAsk) {
        VTRACE("No OCSP response at hand for certificate.\n");
        return CERT_E_REVOCATION_FAILURE;
    }
    if (m_source->useStoreOnly() || !m_source->isDownloadAllowed()) {
        VTRACE("#failure# HRESULT: (0x%08x)\n", static_cast<unsigned>(CERT_E_REVOCATION_FAILURE));
        VTRACE("Cannot find OCSP response for certificate. Download prohibited.\n");
        return CERT_E_REVOCATION_FAILURE;
    }
    CResponse response;
    int status = static_cast<int>(E_FAIL);
    HRESULT hr = retrieveOcspResponse(cert, issuer, verificationTime, evidenceVerificationTime,
                                      m_addressCount, m_addresses, m_requestFlag, response, status);
    if (hr != S_OK) {
        return hr;
    }
    if (status != 0) {
        VTRACE("#failure# HRESULT: (0x%08x)\n", static_cast<unsigned>(status));
        VTRACE("Cannot find OCSP response for certificate.\n");
        return static_cast<HRESULT>(status);
    }
    {
        FetchedStatuses& s = *m_settings->statuses;
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.fetched.size() < FetchedStatuses::kMost) {
            s.fetched.emplace_back(cert, issuer, response);
        }
    }
    return takeResponse(response, cert);
}

HRESULT COcspCheck::answerFromFetched(const CERT_CONTEXT* cert, const CERT_CONTEXT* issuer,
                                      FILETIME verificationTime,
                                      FILETIME evidenceVerificationTime) {
    std::vector<CResponse> candidates;
    {
        FetchedStatuses& s = *m_settings->statuses;
        std::lock_guard<std::mutex> lock(s.mutex);
        for (const FetchedStatus& f : s.fetched) {
            if (f.names(cert, issuer)) {
                candidates.push_back(f.response);
            }
        }
    }
    for (const CResponse& response : candidates) {
        // Judged as a response the responder gave now would be: one this question's time rules
        // would wait for a later answer than, or would refuse, goes to the responder again.
        bool timeRules = false;
        if (m_timeSync) {
            const unsigned long index = response.get_SRIndexByCert(cert, issuer);
            if (index == Trovane::PKI::OCSP::Client::kNotFound ||
                CDateTime(verificationTime) > response.get_SRThisUpdate(index)) {
                continue;
            }
            timeRules = true;
        }
        const HRESULT verdict = judgeAnswer(cert, issuer, response, verificationTime,
                                            evidenceVerificationTime, timeRules);
        if (verdict == CERT_E_REVOKED) {
            VTRACE("Certificate is revoked by an OCSP response fetched in this call\n");
            return verdict;
        }
        if (verdict == S_OK) {
            VTRACE("OCSP response fetched in this call answers for the certificate.\n");
            return takeResponse(response, cert);
        }
    }
    return CERT_E_REVOCATION_FAILURE;
}

HRESULT COcspCheck::judgeAnswer(const CERT_CONTEXT* cert, const CERT_CONTEXT* issuer,
                                const CResponse& response, FILETIME verificationTime,
                                FILETIME evidenceVerificationTime, bool timeRules) {
    unsigned int status = 0;
    HRESULT result = verifyCertificateInOcspResponse(cert, issuer, response, verificationTime,
                                                     evidenceVerificationTime, status, timeRules);
    if (FAILED(result)) {
        return result;
    }
    if (status == kOcspVerdictRevoked) {
        VTRACE("Status of certificate in OCSP response is revoked\n");
        return CERT_E_REVOKED;
    }
    if (status != kOcspVerdictGood) {
        return CERT_E_REVOCATION_FAILURE;
    }
    return S_OK;
}

void COcspCheck::configureRequest(CRequest& request, const CERT_CONTEXT* cert,
                                  const CERT_CONTEXT* issuer) {
    request.put_SRCertIDFromCert(cert, issuer, 0, nullptr);
    _CADES_PROXY_PARA* proxy = m_source->ocspProxyPara();
    if (proxy != nullptr) {
        const size_t size = proxy->dwSize;
        const _CADES_AUTH_PARA* auth = nullptr;
        if (size >= offsetof(_CADES_PROXY_PARA, pProxyAuthPara) + sizeof(proxy->pProxyAuthPara)) {
            auth = proxy->pProxyAuthPara;
        }
        DWORD authType = 0;
        if (auth != nullptr && auth->dwSize >= 8) {
            authType = auth->dwAuthType;
        }
        request.put_ProxyAuthType(static_cast<CRequest::enumAuthTypes>(authType));
        if (size >= offsetof(_CADES_PROXY_PARA, wszProxyUri) + sizeof(proxy->wszProxyUri) &&
            proxy->wszProxyUri != nullptr) {
            request.put_ProxyAddress(proxy->wszProxyUri);
        }
        if (auth != nullptr) {
            const size_t a = auth->dwSize;
            if (a >= offsetof(_CADES_AUTH_PARA, wszUsername) + sizeof(LPCWSTR) &&
                auth->wszUsername != nullptr) {
                request.put_ProxyUserName(auth->wszUsername);
            }
            if (a >= offsetof(_CADES_AUTH_PARA, wszPassword) + sizeof(LPCWSTR) &&
                auth->wszPassword != nullptr) {
                request.put_ProxyPassword(auth->wszPassword);
            }
            if (a >= offsetof(_CADES_AUTH_PARA, pClientCertificate) + sizeof(PCCERT_CONTEXT) &&
                auth->pClientCertificate != nullptr) {
                request.put_ClientCertificate(auth->pClientCertificate);
            }
        }
    }
    if (m_requestFlag) {
        request.put_Flags(1);
    }
}

HRESULT COcspCheck::retrieveOcspResponse(const CERT_CONTEXT* cert, const CERT_CONTEXT* issuer,
                                         FILETIME& verificationTime,
                                         FILETIME& evidenceVerificationTime,
                                         unsigned int addressCount, const wchar_t** addresses, bool,
                                         CResponse& response, int& status) {
    VTRACE("#start#\n");
    // The request that asks again goes to the request's address; the handler makes it when a
    // responder's clock lags.
    CRequest request;
    configureRequest(request, cert, issuer);
    std::unique_ptr<CRequest> repeat;
    for (unsigned int i = 0; i <= addressCount; ++i) {
        status = static_cast<int>(CERT_E_REVOCATION_FAILURE);
        if (i > 0) {
            request.put_OCSPAddress(addresses[i - 1]);
        }
        VTRACE("Request object initialized\n");
        COcspTimeSyncHandler handler(*this, request, repeat, cert, issuer, verificationTime,
                                     evidenceVerificationTime, m_timeSync);
        request.put_ResponseHandler(&handler);
        try {
            // An unreachable responder or a refused answer comes back as a code, not raised.
            const HRESULT asked = request.Ask(false);
            request.put_ResponseHandler(nullptr);
            if (asked == S_OK && handler.accepted() != nullptr) {
                response = *handler.accepted();
                status = 0;
                VTRACE("#success#\n");
                return S_OK;
            }
            if (asked != S_OK) {
                status = static_cast<int>(asked);
                if (asked == CERT_E_REVOKED) {
                    VTRACE("#success#\n");
                    return S_OK;
                }
            }
        } catch (const ATL::CAtlException& e) {
            request.put_ResponseHandler(nullptr);
            status = static_cast<int>(e.m_hr);
            if (e.m_hr == CERT_E_REVOKED) {
                VTRACE("#success#\n");
                return S_OK;
            }
        } catch (...) {
            request.put_ResponseHandler(nullptr);
            status = static_cast<int>(CERT_E_REVOCATION_FAILURE);
        }
    }
    VTRACE("#success#\n");
    return S_OK;
}

namespace {

// A revocation by the time asked for stands however old the answer that tells it; a hold may have
// been lifted since.
bool LastingRevocation(const CResponse& response, unsigned long index,
                       const FILETIME& verificationTime) {
    const Trovane::ASN1::CrlReason* reason = response.get_SRRevReason(index);
    const CDateTime* revokedAt = response.get_SRRevTime(index);
    const bool timeAsked =
        verificationTime.dwLowDateTime != 0 || verificationTime.dwHighDateTime != 0;
    return response.get_SRStatus(index) == 1 &&
           (reason == nullptr || *reason != Trovane::ASN1::crlReasonCertificateHold) &&
           (!timeAsked || revokedAt == nullptr || !(CDateTime(verificationTime) < *revokedAt));
}

// A delegated responder must need no status check of its own (ocsp-nocheck): its nested
// validation asks none. The issuing CA signing with its own key needs none here: its status is
// that of the chain being checked (RFC 6960 4.2.2.2).
bool IssuerSigned(const CERT_CONTEXT* issuer, PCCERT_CONTEXT responder) {
    return issuer != nullptr &&
           CertCompareCertificateName(X509_ASN_ENCODING, &responder->pCertInfo->Subject,
                                      &issuer->pCertInfo->Subject) &&
           CertComparePublicKeyInfo(X509_ASN_ENCODING, &responder->pCertInfo->SubjectPublicKeyInfo,
                                    &issuer->pCertInfo->SubjectPublicKeyInfo);
}

// The verdict (kOcspVerdict*) of the single response index.
unsigned int StatusVerdict(const CResponse& response, unsigned long index,
                           const FILETIME& verificationTime) {
    switch (response.get_SRStatus(index)) {
        case 0:
            return kOcspVerdictGood;
        case 1: {
            VTRACE("Certificate status is Revoked.\n");
            // As with a CRL entry: a revocation later than the time the chain is judged at does not
            // count (a time-stamp older than the revocation keeps the signature valid).
            const CDateTime* revoked = response.get_SRRevTime(index);
            const bool timeGiven =
                verificationTime.dwLowDateTime != 0 || verificationTime.dwHighDateTime != 0;
            if (timeGiven && revoked != nullptr && CDateTime(verificationTime) < *revoked) {
                VTRACE("Certificate is revoked after the verification time.\n");
                return kOcspVerdictGood;
            }
            return kOcspVerdictRevoked;
        }
        default:
            VTRACE("Certificate status is Unknown.\n");
            return kOcspVerdictNoAnswer;
    }
}

}  // namespace

bool COcspCheck::answerOutOfTime(const CResponse& response, unsigned long index,
                                 const FILETIME& verificationTime,
                                 const FILETIME& evidenceVerificationTime) const {
    const CDateTime thisUpdate = response.get_SRThisUpdate(index);
    if (m_stampTime && thisUpdate < *m_stampTime) {
        // The stamp's accuracy whole (microseconds; more than 32 bits hold past 71 minutes).
        CDateTimeSpan tolerance = CDateTimeSpan::FromMicroseconds(
            std::max<int64_t>(m_stampAccuracy, 0) +
            static_cast<int64_t>(allowedExceedingSeconds()) * 1000000);
        if (*m_stampTime - thisUpdate > tolerance) {
            VTRACE("OCSP ThisUpdate time < signatureTimeStamp time.\n");
            return true;
        }
    }
    if (SameFileTime(verificationTime, evidenceVerificationTime)) {
        const CDateTime evidenceTime(evidenceVerificationTime);
        const CDateTime* nextUpdate = response.get_SRNextUpdate(index);
        if (nextUpdate != nullptr) {
            return *nextUpdate <= evidenceTime;
        }
        if (thisUpdate < evidenceTime) {
            return evidenceTime - thisUpdate > CDateTimeSpan::OneMinute() * 5;
        }
    }
    return false;
}

HRESULT COcspCheck::validateResponder(const CERT_CONTEXT* cert, PCCERT_CONTEXT responder,
                                      const CResponse& response, unsigned long index,
                                      bool issuerSigned, const FILETIME& evidenceVerificationTime,
                                      bool fromEvidence) {
    // The nested validation of an evidenced verification depends on nothing but what the key
    // holds; its sink only checks and collects nothing, so what it would hand on is nothing too.
    // A response from an exchange is judged against the clock as well: never taken again.
    ResponderValidation key;
    const bool keyed = fromEvidence && responderKey(key, cert, responder, response, index,
                                                    !issuerSigned, evidenceVerificationTime);
    bool validated = false;
    if (keyed) {
        Settings& s = *m_settings;
        std::lock_guard<std::mutex> lock(s.mutex);
        for (const ResponderValidation& v : s.validations) {
            if (v.sameAs(key, responder, response.get_EncodedBasicResponse())) {
                validated = true;
                break;
            }
        }
    }
    if (validated) {
        VTRACE("The responder's chain was validated for this response already.\n");
        m_nestedSink.reset();
        return S_OK;
    }
    // Made once and handed to the process as it is: the process owns it, status array and all.
    std::unique_ptr<COcspPolicyVerification> policy(
        new COcspPolicyVerification(!issuerSigned, response, index, m_authorizedPolicy));
    NestedSettingsScope nested(m_settings);
    m_nestedSource.reset(m_source->create());
    m_nestedSink.reset(m_sink->create());
    std::unique_ptr<CChainValidationProcess> process =
        m_builder->buildProcess(*m_nestedSource, *m_nestedSink, m_requestFlag);
    process->chainObservers().push_back(policy.release());
    ATL2::CCertContext responderCert;
    responderCert.AttachCopy(responder);
    FILETIME t = evidenceVerificationTime;
    trv::work::Count(trv::work::Event::kOcspResponderValidations);
    const uint64_t lookups = t_statusLookups;
    HRESULT result = process->validateChain(responderCert, t, t, nullptr, 0);
    process.reset();
    if (result != S_OK) {
        return result;
    }
    if (keyed && t_statusLookups == lookups) {
        key.responder = Trovane::CBlob(responder->pbCertEncoded, responder->cbCertEncoded);
        key.response = response.get_EncodedBasicResponse();
        Settings& s = *m_settings;
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.validations.size() < Settings::kMostValidations) {
            s.validations.push_back(std::move(key));
        }
    }
    return S_OK;
}

HRESULT COcspCheck::verifyCertificateInOcspResponse(
    const CERT_CONTEXT* cert, const CERT_CONTEXT* issuer, const CResponse& response,
    FILETIME& verificationTime, FILETIME& evidenceVerificationTime, unsigned int& status,
    bool timeRules, bool fromEvidence) {
    VTRACE("#start#\n");
    status = kOcspVerdictNoAnswer;
    unsigned long index = response.get_SRIndexByCert(cert, issuer);
    if (index == Trovane::PKI::OCSP::Client::kNotFound) {
        VTRACE("#success#\n");
        return S_OK;
    }
    if (timeRules && !LastingRevocation(response, index, verificationTime) &&
        answerOutOfTime(response, index, verificationTime, evidenceVerificationTime)) {
        VTRACE("#success#\n");
        return S_OK;
    }

    ATL2::CCertStore store = m_source->store();
    void* stores[1] = {store.GetHandle()};
    // Held here: the response may be the evidence's own, which a nested check of another of its
    // single responses looks its responder up on again.
    ATL2::CCertContext held;
    held.AttachCopy(response.get_OCSPCertificate(stores, store.IsEmpty() ? 0 : 1));
    PCCERT_CONTEXT responder = held.GetHandle();
    if (responder == nullptr || response.Verify(responder, nullptr) != S_OK) {
        VTRACE("#success#\n");
        return S_OK;
    }
    HRESULT result =
        validateResponder(cert, responder, response, index, IssuerSigned(issuer, responder),
                          evidenceVerificationTime, fromEvidence);
    if (result != S_OK) {
        return result;
    }
    status = StatusVerdict(response, index, verificationTime);
    VTRACE("#success#\n");
    return S_OK;
}

bool COcspCheck::responderKey(ResponderValidation& key, const CERT_CONTEXT* cert,
                              const CERT_CONTEXT* responder, const CResponse& response,
                              unsigned long index, bool noCheckRequired,
                              const FILETIME& time) const {
    if (m_verification == nullptr || responder == nullptr ||
        response.get_EncodedBasicResponse().empty()) {
        return false;
    }
    key.index = index;
    key.certNotAfter = cert->pCertInfo->NotAfter;
    key.time = time;
    key.noCheckRequired = noCheckRequired;
    key.authorizedPolicy = m_authorizedPolicy;
    key.requestFlag = m_requestFlag;
    key.verification = m_verification;
    return true;
}

// ---- COcspTimeSyncHandler ----

COcspCheck::COcspTimeSyncHandler::COcspTimeSyncHandler(
    COcspCheck& check, CRequest& request, std::unique_ptr<CRequest>& repeat,
    const CERT_CONTEXT* cert, const CERT_CONTEXT* issuer, FILETIME verificationTime,
    FILETIME evidenceVerificationTime, bool timeSync)
    : m_check(check),
      m_request(request),
      m_repeat(repeat),
      m_cert(cert),
      m_issuer(issuer),
      m_verificationTime(verificationTime),
      m_evidenceVerificationTime(evidenceVerificationTime),
      m_timeSync(timeSync) {}

long COcspCheck::COcspTimeSyncHandler::OnResponse(const CResponse& received) {
    VTRACE("Response from OCSP server recieved\n");
    CResponse copy(received);
    const CDateTime start = CDateTime::Now();
    bool timeRules = false;
    if (m_timeSync) {
        const CDateTime verification(m_verificationTime);
        for (int attempt = 1;; ++attempt) {
            unsigned long index = copy.get_SRIndexByCert(m_cert, m_issuer);
            const CDateTime thisUpdate = copy.get_SRThisUpdate(index);
            if (verification <= thisUpdate) {
                timeRules = true;
                break;
            }
            VTRACE("stampTime >= response.get_SRThisUpdate(index)\n");
            const CDateTime producedAt = copy.get_ProducedAt();
            // A responder writing whole seconds reads its clock for thisUpdate and producedAt
            // apart: across a second's turn thisUpdate is up to a second behind a time producedAt
            // is after. That responder is asked again; an older thisUpdate came from a CRL.
            if (verification < producedAt &&
                !(verification - thisUpdate < CDateTimeSpan::OneSecond())) {
                VTRACE("OCSP sets thisUpdate from CRL. Cannot use such service for CAdES.\n");
                return OCSP_E_TIME_OUT_OF_SYNC;
            }
            CDateTimeSpan gap = verification < producedAt ? CDateTimeSpan::FromMicroseconds(0)
                                                          : verification - producedAt;
            if (gap > CDateTimeSpan::OneMinute()) {
                VTRACE("(%d) > 60 sec : TSP and OCSP time is out of sync\n",
                       static_cast<int>(gap.totalSeconds()));
                return OCSP_E_TIME_OUT_OF_SYNC;
            }
            unsigned int wait = static_cast<unsigned int>(gap.totalMilliseconds());
            if (attempt > 1) {
                wait = std::max(wait, 200u);
            }
            VTRACE("waiting %d miliseconds\n", static_cast<int>(wait));
            SleepMilliseconds(wait);
            if (CDateTime::Now() - start > CDateTimeSpan::OneMinute()) {
                VTRACE("Waiting for TSP and OCSP time synchronization exceed 1 minute\n");
                return CERT_E_REVOCATION_FAILURE;
            }
            try {
                if (!m_repeat) {
                    m_repeat.reset(new CRequest);
                    m_check.configureRequest(*m_repeat, m_cert, m_issuer);
                }
                m_repeat->put_OCSPAddress(m_request.get_OCSPAddress());
                copy = m_repeat->Send(false);
            } catch (const ATL::CAtlException& e) {
                return e.m_hr;
            } catch (...) {
                return CERT_E_REVOCATION_FAILURE;
            }
            VTRACE("Response from OCSP server recieved\n");
        }
    }
    HRESULT result = m_check.judgeAnswer(m_cert, m_issuer, copy, m_verificationTime,
                                         m_evidenceVerificationTime, timeRules);
    if (result != S_OK) {
        return result;
    }
    VTRACE("Response from OCSP server verified\n");
    m_accepted.reset(new CResponse(copy));
    return S_OK;
}
