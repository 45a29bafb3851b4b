#include "validation/checks/crl_check.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <optional>
#include <string>
#include <vector>

#include "capi/net.h"
#include "capi/revocation.h"
#include "provider/pkirequest.h"
#include "support/support.h"
#include "util/capi_owner.h"
#include "util/retrieval_span.h"
#include "validation/checks/ocsp_check.h"
#include "validation/engine/trace.h"

namespace {

pthread_once_t onceLegacyCRLRetrieve = PTHREAD_ONCE_INIT;
pthread_once_t onceUrlRetrievalTimeout = PTHREAD_ONCE_INIT;
DWORD bLegacyCRLRetrieve = 0;
DWORD dwUrlRetrievalTimeout = 15000;

const char kLegacyCrlRetrievePath[] = "\\config\\CAdES\\LegacyCRLRetrieve";
const char kUrlRetrievalTimeoutPath[] =
    "\\CRYPTOGRAPHY\\OID\\EncodingType 0\\CertDllCreateCertificateChainEngine\\Config\\"
    "ChainUrlRetrievalTimeoutMilliseconds";

// What the platform's CRL rule needs to anchor a CRL signer that is not the issuer itself: the
// issuer's chain under the source's trust, built at the verification time.
struct IssuerPathArg {
    IEvidenceSource* source;
    FILETIME time;
};

BOOL WINAPI IssuerPath(void* arg, PCCERT_CONTEXT issuer, HCERTSTORE path) {
    try {
        auto* a = static_cast<IssuerPathArg*>(arg);
        std::shared_ptr<void> engine = a->source->buildEngine();
        ATL2::CCertStore store = a->source->store();
        CERT_CHAIN_PARA para;
        std::memset(&para, 0, sizeof(para));
        para.cbSize = CERT_CHAIN_PARA_CLASSIC_SIZE;
        PCCERT_CHAIN_CONTEXT built = nullptr;
        if (!CertGetCertificateChain(engine.get(), issuer, &a->time, store.GetHandle(), &para,
                                     CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE, nullptr, &built)) {
            return FALSE;
        }
        Trovane::chain_ptr chain(built);
        if (chain->cChain == 0) {
            return FALSE;
        }
        const CERT_SIMPLE_CHAIN& simple = *chain->rgpChain[0];
        for (DWORD i = 0; i < simple.cElement; ++i) {
            if (!CertAddCertificateContextToStore(path, simple.rgpElement[i]->pCertContext,
                                                  CERT_STORE_ADD_ALWAYS, nullptr)) {
                return FALSE;
            }
        }
        return TRUE;
    } catch (...) {
        return FALSE;  // the stores then stand in for the path
    }
}

// The http and https URLs worth asking, each once, at most TRV_MAX_URLS_PER_KIND of
// them: a certificate under check names them, and each costs a retrieval.
std::vector<std::wstring> FetchableUrls(const CRYPT_URL_ARRAY& urls) {
    std::vector<std::wstring> out;
    for (DWORD i = 0; i < urls.cUrl && out.size() < TRV_MAX_URLS_PER_KIND; ++i) {
        if (urls.rgwszUrl[i] == nullptr) {
            continue;
        }
        std::wstring url(urls.rgwszUrl[i]);
        std::wstring scheme = url.substr(0, url.find(L':'));
        for (wchar_t& c : scheme) {
            c = static_cast<wchar_t>(std::towlower(c));
        }
        if ((scheme == L"http" || scheme == L"https") && url.size() > scheme.size() &&
            std::find(out.begin(), out.end(), url) == out.end()) {
            out.push_back(url);
        }
    }
    return out;
}

// Whether an entry of the CRL bears the certificate's serial number, whatever issuer the entry
// belongs to: the platform lists no certificate under another serial.
bool SerialInCrl(PCCRL_CONTEXT crl, const CERT_INFO& cert) {
    CRYPT_INTEGER_BLOB serial = cert.SerialNumber;
    const CRL_INFO& info = *crl->pCrlInfo;
    for (DWORD i = 0; i < info.cCRLEntry; ++i) {
        if (CertCompareIntegerBlob(&info.rgCRLEntry[i].SerialNumber, &serial)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Every URL retrieval of one check shares one span, the retrieval time-out: a certificate under
// check names its distribution points, so a span per retrieval would let it hold the caller for
// one time-out per URL and pass. Once spent, only the URL cache is asked.
class CCrlCheck::Budget : public Trovane::CRetrievalSpan {
public:
    using CRetrievalSpan::CRetrievalSpan;
};

void CCrlCheck::SetLegacyCRLRetrieve() {
    long value = 0;
    if (support_registry_get_long(kLegacyCrlRetrievePath, &value) == 0) {
        bLegacyCRLRetrieve = value != 0 ? 1 : 0;
    }
}

void CCrlCheck::SetUrlRetrievalTimeout() {
    long value = 0;
    // A negative time-out is refused with the out-of-range ones.
    if (support_registry_get_long(kUrlRetrievalTimeoutPath, &value) == 0 && value > 0 &&
        value <= 0xFFFF) {
        dwUrlRetrievalTimeout = static_cast<DWORD>(value);
    }
}

bool CCrlCheck::LegacyCRLRetrieve() {
    pthread_once(&onceLegacyCRLRetrieve, &CCrlCheck::SetLegacyCRLRetrieve);
    return bLegacyCRLRetrieve != 0;
}

DWORD CCrlCheck::UrlRetrievalTimeout() {
    pthread_once(&onceUrlRetrievalTimeout, &CCrlCheck::SetUrlRetrievalTimeout);
    return dwUrlRetrievalTimeout;
}

CCrlCheck::CCrlCheck(IEvidenceSource& source, IEvidenceSink& sink,
                     const Trovane::CDateTime* stampTime, int64_t stampAccuracy)
    : m_source(&source), m_sink(&sink) {
    if (stampTime != nullptr) {
        m_provenFrom =
            stampTime->microsecondsSinceUnixEpoch() - std::max<int64_t>(stampAccuracy, 0);
    }
}

CCrlCheck::CCrlCheck(const CCrlCheck& other)
    : IRevocationChecker(other),
      m_source(other.m_source),
      m_sink(other.m_sink),
      m_provenFrom(other.m_provenFrom) {}

bool CCrlCheck::issuedLateEnough(PCCRL_CONTEXT crl) const {
    return m_provenFrom &&
           Trovane::CDateTime(crl->pCrlInfo->ThisUpdate).microsecondsSinceUnixEpoch() >=
               *m_provenFrom;
}

bool CCrlCheck::proven(const Found& found) const {
    if (!m_provenFrom || found.crls.empty()) {
        return false;
    }
    return std::all_of(found.crls.begin(), found.crls.end(),
                       [this](const ATL2::CCRLContext& c) { return issuedLateEnough(c); });
}

CCrlCheck::~CCrlCheck() = default;

HRESULT CCrlCheck::checkRevocation(CERT_CHAIN_ELEMENT* element, const CERT_CONTEXT* issuer,
                                   FILETIME verificationTime, FILETIME) {
    return check(element, issuer, verificationTime, true);
}

HRESULT CCrlCheck::checkRevocationAtHand(CERT_CHAIN_ELEMENT* element, const CERT_CONTEXT* issuer,
                                         FILETIME verificationTime, FILETIME) {
    if (!m_source->answersFromEvidence()) {
        return CERT_E_REVOCATION_FAILURE;
    }
    if (m_provenFrom && !mayAnswerAtHand(element)) {
        NoteStatusLookup();
        VTRACE("No CRL at hand was issued late enough or lists the certificate\n");
        return CERT_E_REVOCATION_FAILURE;
    }
    return check(element, issuer, verificationTime, false);
}

bool CCrlCheck::mayAnswerAtHand(CERT_CHAIN_ELEMENT* element) {
    // Where a status must be proven, what is at hand answers only by a CRL issued late enough (a
    // verdict rests on the CRLs it is given, none fetched) or by an entry for the certificate.
    const CERT_INFO& cert = *element->pCertContext->pCertInfo;
    bool may = false;
    if (visitCrlsAtHand(element, [this, &cert, &may](PCCRL_CONTEXT c) {
            may = issuedLateEnough(c) || SerialInCrl(c, cert);
            return may;
        }) != S_OK) {
        return true;  // the judgement itself tells what keeps the CRLs from being read
    }
    return may;
}

bool CCrlCheck::revokedAtHand(CERT_CHAIN_ELEMENT* element, const CERT_CONTEXT* issuer,
                              FILETIME verificationTime, FILETIME) {
    if (!m_source->answersFromEvidence()) {
        return false;
    }
    // A CRL verdict revokes only by an entry of one of the CRLs it is given: where none of them
    // lists the certificate, none of them is gathered, nor its signature or scope judged.
    const CERT_CONTEXT* cert = element->pCertContext;
    bool listed = false;
    if (visitCrlsAtHand(element,
                        [cert, &listed](PCCRL_CONTEXT c) {
                            PCRL_ENTRY entry = nullptr;
                            listed = CertFindCertificateInCRL(cert, c, 0, nullptr, &entry) &&
                                     entry != nullptr;
                            return listed;
                        }) != S_OK ||
        !listed) {
        return false;
    }
    std::vector<ATL2::CCRLContext> crls;
    if (crlsAtHand(element, crls) != S_OK) {
        return false;
    }
    const Budget budget(UrlRetrievalTimeout());
    Found found;
    return verifyInCrls(cert, issuer, verificationTime, crls, budget, found) == CERT_E_REVOKED;
}

HRESULT CCrlCheck::check(CERT_CHAIN_ELEMENT* element, const CERT_CONTEXT* issuer,
                         FILETIME verificationTime, bool mayRetrieve) {
    NoteStatusLookup();
    VTRACE("#start#\n");
    VTRACE("Checking certificate in CRL\n");
    Found found;
    HRESULT hr = findAndVerifyInCrl(element, issuer, verificationTime, found, mayRetrieve);
    if (hr != S_OK) {
        return hr;
    }
    VTRACE("Certificate is checked in CRL\n");
    // The CRLs handed on belong to no store.
    for (ATL2::CCRLContext& crl : found.crls) {
        hr = crl.DetachFromStore();
        if (FAILED(hr)) {
            return hr;
        }
        hr = m_sink->appendCrl(crl, element->pCertContext);
        if (hr != S_OK) {
            return hr;
        }
    }
    VTRACE("#success#\n");
    return S_OK;
}

HRESULT CCrlCheck::findAndVerifyInCrl(CERT_CHAIN_ELEMENT* element, const CERT_CONTEXT* issuer,
                                      FILETIME& time, Found& found, bool mayRetrieve) {
    VTRACE("#start#\n");
    const CERT_CONTEXT* cert = element->pCertContext;
    const bool storeOnly = m_source->useStoreOnly();
    const Budget budget(UrlRetrievalTimeout());
    // Every CRL at hand is judged together: in each scope the newest counts, wherever it was
    // found, and an entry in any of them revokes.
    std::vector<ATL2::CCRLContext> crls;
    HRESULT hr = crlsAtHand(element, crls);
    if (hr != S_OK) {
        return hr;
    }
    hr = verifyInCrls(cert, issuer, time, crls, budget, found);
    const bool unproven = hr == S_OK && !proven(found);
    // Without a stamp's time, what is at hand answers as a CRL current at the time does.
    if (unproven && !mayRetrieve && m_provenFrom) {
        VTRACE("The CRLs at hand were issued before the time the status is asked for\n");
        hr = CERT_E_REVOCATION_FAILURE;
    } else if ((hr == CERT_E_REVOCATION_FAILURE || unproven) && !storeOnly && mayRetrieve) {
        // A CRL of the distribution point newer than those at hand decides for its scope; when
        // none is to be had, what is at hand stands.
        VTRACE("%s\n", unproven ? "Reading the distribution points for a newer CRL"
                                : "Cannot find CRL in provided store");
        // With the network turned off only the URL cache is asked.
        const bool cacheOnly = !m_source->isDownloadAllowed() || PKINetworkOffline();
        HRESULT fetched = retrieveAndVerifyInCrl(cert, issuer, cacheOnly, time, crls, budget, found,
                                                 m_source->getFlags());
        if (fetched != CERT_E_REVOCATION_FAILURE || !unproven) {
            hr = fetched;
        }
    }
    if (hr == CERT_E_REVOKED) {
        VTRACE("#failure# HRESULT: (0x%08x)\n", static_cast<unsigned>(CERT_E_REVOKED));
        VTRACE("Certificate is revoked by its issuer\n");
    } else if (hr == CERT_E_REVOCATION_FAILURE) {
        VTRACE("#failure# HRESULT: (0x%08x)\n", static_cast<unsigned>(CERT_E_REVOCATION_FAILURE));
        VTRACE("Cannot verify certificate with CRL.\n");
    } else if (hr == S_OK) {
        VTRACE("#success#\n");
    }
    return hr;
}

template <class Visit>
HRESULT CCrlCheck::visitCrlsAtHand(CERT_CHAIN_ELEMENT* element, Visit visit) {
    if (!m_source->useStoreOnly() && element->pRevocationInfo != nullptr &&
        element->pRevocationInfo->pCrlInfo != nullptr) {
        const CERT_REVOCATION_CRL_INFO& info = *element->pRevocationInfo->pCrlInfo;
        for (PCCRL_CONTEXT c : {info.pBaseCrlContext, info.pDeltaCrlContext}) {
            if (c != nullptr && visit(c)) {
                return S_OK;
            }
        }
    }
    ATL2::CCertStore store = m_source->crlStore();
    if (store.GetHandle() == nullptr) {
        return E_FAIL;
    }
    for (PCCRL_CONTEXT c = CertEnumCRLsInStore(store.GetHandle(), nullptr); c != nullptr;
         c = CertEnumCRLsInStore(store.GetHandle(), c)) {
        if (visit(c)) {
            CertFreeCRLContext(c);  // the enumeration's reference, left before its end
            return S_OK;
        }
    }
    return S_OK;
}

HRESULT CCrlCheck::crlsAtHand(CERT_CHAIN_ELEMENT* element, std::vector<ATL2::CCRLContext>& crls) {
    return visitCrlsAtHand(element, [&crls](PCCRL_CONTEXT c) {
        crls.emplace_back();
        crls.back().AttachCopy(c);
        return false;
    });
}

HRESULT CCrlCheck::verifyInCrls(const CERT_CONTEXT* cert, const CERT_CONTEXT* issuer,
                                FILETIME& time, const std::vector<ATL2::CCRLContext>& crls,
                                const Budget& budget, Found& found) {
    if (crls.empty()) {
        return CERT_E_REVOCATION_FAILURE;
    }
    std::vector<PCCRL_CONTEXT> handles;
    for (const ATL2::CCRLContext& c : crls) {
        handles.push_back(c.GetHandle());
    }
    ATL2::CCertStore crlStore = m_source->crlStore();
    ATL2::CCertStore certStore = m_source->store();
    HCERTSTORE stores[] = {crlStore.GetHandle(), certStore.GetHandle()};
    IssuerPathArg pathArg{m_source, time};
    TRV_CRL_CHECK_PARA para;
    std::memset(&para, 0, sizeof(para));
    para.cbSize = sizeof(para);
    para.pIssuerCert = issuer;
    para.cCrl = static_cast<DWORD>(handles.size());
    para.rgpCrl = handles.data();
    para.cCertStore = 2;
    para.rgCertStore = stores;
    para.pftTimeToUse = &time;
    // The CRLs of a delegated CRL signer come from where this check's own may come from.
    para.dwFlags = m_source->useStoreOnly()         ? TRV_CRL_CHECK_NO_RETRIEVAL
                   : !m_source->isDownloadAllowed() ? TRV_CRL_CHECK_CACHE_ONLY
                                                    : 0;
    std::optional<DWORD> left = budget.left();
    if (!left || PKINetworkOffline()) {
        para.dwFlags |= TRV_CRL_CHECK_CACHE_ONLY;
    }
    para.dwUrlRetrievalTimeout = left.value_or(1);
    para.pfnIssuerPath = &IssuerPath;
    para.pvIssuerPathArg = &pathArg;
    ATL2::CCertStore verdictCrls;
    HRESULT opened = verdictCrls.Open(CERT_STORE_PROV_MEMORY, 0, ATL2::EmptyProv, 0, nullptr);
    if (opened != S_OK) {
        return FAILED(opened) ? opened : E_FAIL;
    }
    para.hVerdictCrlStore = verdictCrls.GetHandle();
    TRV_CRL_CHECK_STATUS status;
    std::memset(&status, 0, sizeof(status));
    status.cbSize = sizeof(status);
    if (!TrvVerifyRevocationByCrls(cert, &para, &status)) {
        return trv::hresult_of_last_error();
    }
    ATL2::CCRLContext base(status.pBaseCrlContext);  // the status's references, owned here now
    ATL2::CCRLContext delta(status.pDeltaCrlContext);
    switch (status.dwError) {
        case 0:
            VTRACE("Certificate is not found in CRL\n");
            found.crls.clear();
            for (PCCRL_CONTEXT c = CertEnumCRLsInStore(verdictCrls.GetHandle(), nullptr);
                 c != nullptr; c = CertEnumCRLsInStore(verdictCrls.GetHandle(), c)) {
                found.crls.emplace_back();
                found.crls.back().AttachCopy(c);
            }
            return S_OK;
        case static_cast<DWORD>(CRYPT_E_REVOKED):
            VTRACE("Certificate is found in CRL\n");
            return CERT_E_REVOKED;
        default:
            return CERT_E_REVOCATION_FAILURE;
    }
}

HRESULT CCrlCheck::retrieveAndVerifyInCrl(const CERT_CONTEXT* cert, const CERT_CONTEXT* issuer,
                                          bool cacheOnly, FILETIME& time,
                                          std::vector<ATL2::CCRLContext>& crls,
                                          const Budget& budget, Found& found, unsigned int flags) {
    VTRACE("#start#\n");
    void* para = const_cast<CERT_CONTEXT*>(cert);
    // A buffer most certificates' distribution points fit in, so that one call reads them.
    std::vector<unsigned char> buffer(1024, 0);
    DWORD size = static_cast<DWORD>(buffer.size());
    PCRYPT_URL_ARRAY urls = reinterpret_cast<PCRYPT_URL_ARRAY>(buffer.data());
    if (!CryptGetObjectUrl(URL_OID_CERTIFICATE_CRL_DIST_POINT, para, 0, urls, &size, nullptr,
                           nullptr, nullptr)) {
        if (CSP_GetLastError() != ERROR_MORE_DATA || size <= buffer.size()) {
            return CERT_E_REVOCATION_FAILURE;
        }
        buffer.assign(size, 0);
        urls = reinterpret_cast<PCRYPT_URL_ARRAY>(buffer.data());
        if (!CryptGetObjectUrl(URL_OID_CERTIFICATE_CRL_DIST_POINT, para, 0, urls, &size, nullptr,
                               nullptr, nullptr)) {
            return CERT_E_REVOCATION_FAILURE;
        }
    }
    const bool cachePass = cacheOnly || ((flags & 0x8) == 0 && !LegacyCRLRetrieve());
    for (const std::wstring& url : FetchableUrls(*urls)) {
        // Whether the cache was asked and had nothing: the wire pass need not ask it again.
        bool notCached = false;
        for (int pass = 0; pass < 2; ++pass) {
            if (pass == 0 && !cachePass) {
                continue;
            }
            // The network only while the check's span lasts; the cache always answers.
            std::optional<DWORD> left = budget.left();
            // Nor is an origin that failed to answer lately asked again before its back-off ends.
            if (pass == 1 && (cacheOnly || !left ||
                              (notCached && PKIAddressOfflineError(url.c_str(), nullptr)))) {
                break;
            }
            const DWORD retrieval = pass == 0   ? CRYPT_CACHE_ONLY_RETRIEVAL
                                    : notCached ? CRYPT_WIRE_ONLY_RETRIEVAL
                                                : 0;
            void* retrieved = nullptr;
            if (!CryptRetrieveObjectByUrlW(url.c_str(), CONTEXT_OID_CRL, retrieval,
                                           left.value_or(1), &retrieved, nullptr, nullptr, nullptr,
                                           nullptr) ||
                retrieved == nullptr) {
                notCached = pass == 0;
                continue;
            }
            crls.emplace_back(static_cast<PCCRL_CONTEXT>(retrieved));
            HRESULT hr = verifyInCrls(cert, issuer, time, crls, budget, found);
            if (hr != CERT_E_REVOCATION_FAILURE) {
                return hr;
            }
        }
    }
    return CERT_E_REVOCATION_FAILURE;
}
