/*
 * Decides from CRLs whether a certificate was revoked at a given time, and passes the CRL that
 * cleared it to the evidence sink. The search goes through up to three places: the CRL attached to
 * the chain element, the source's store, and the certificate's distribution points. Each puts its
 * candidates to verifyCertificateInCrl; S_OK with an empty CRL sends the search on to the next
 * place, while a revoked verdict or another error ends it. Two registry settings are read once per
 * process and shared by all instances.
 */
#include "validation/crl_check.h"

#include <pthread.h>

#include <cstring>
#include <vector>

#include "capi/net.h"
#include "support/support.h"
#include "validation/trace.h"

namespace {

pthread_once_t onceLegacyCRLRetrieve = PTHREAD_ONCE_INIT;
pthread_once_t onceUrlRetrievalTimeout = PTHREAD_ONCE_INIT;
// Written only inside the once routines and read only after pthread_once returns, so threads need
// no further lock.
DWORD bLegacyCRLRetrieve = 0;
DWORD dwUrlRetrievalTimeout = 15000;

const char kLegacyCrlRetrievePath[] = "\\config\\CAdES\\LegacyCRLRetrieve";
const char kUrlRetrievalTimeoutPath[] =
    "\\CRYPTOGRAPHY\\OID\\EncodingType 0\\CertDllCreateCertificateChainEngine\\Config\\"
    "ChainUrlRetrievalTimeoutMilliseconds";

// Compares FILETIMEs as unsigned 64-bit numbers.
unsigned long long Ticks(const FILETIME& t) {
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // High 1 with low 0 gives 4294967296, which ranks above high 0 with low 0xFFFFFFFF
    // (4294967295).
    return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

}  // namespace

void CCrlCheck::SetLegacyCRLRetrieve() {
    long value = 0;
    if (support_registry_get_long(kLegacyCrlRetrievePath, &value) == 0) {
        bLegacyCRLRetrieve = value != 0 ? 1 : 0;
    }
}

// Takes 1 to 65535 milliseconds; a stored 0 or 65536 leaves the 15000 default in force.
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

CCrlCheck::CCrlCheck(IEvidenceSource& source, IEvidenceSink& sink)
    : m_source(source.clone()), m_sink(sink.clone()) {}

CCrlCheck::CCrlCheck(const CCrlCheck& other)
    : IRevocationChecker(other), m_source(other.m_source->clone()), m_sink(other.m_sink->clone()) {}

CCrlCheck::~CCrlCheck() {
    m_sink.reset();
    m_source.reset();
}

HRESULT CCrlCheck::checkRevocation(CERT_CHAIN_ELEMENT* element, const CERT_CONTEXT* issuer,
                                   FILETIME verificationTime, FILETIME) {
    VTRACE("#start#\n");
    VTRACE("Checking certificate in CRL\n");
    ATL2::CCRLContext crl;
    HRESULT hr = findAndVerifyInCrl(element, issuer, verificationTime, crl);
    if (hr != S_OK) {
        return hr;
    }
    VTRACE("Certificate is checked in CRL\n");
    // Only a CRL that cleared the certificate becomes evidence. If the sink cannot store it, the
    // whole check fails although no revocation was found.
    hr = m_sink->appendCrl(crl, element->pCertContext);
    if (hr == S_OK) {
        VTRACE("#success#\n");
    }
    return hr;
}

HRESULT CCrlCheck::findAndVerifyInCrl(CERT_CHAIN_ELEMENT* element, const CERT_CONTEXT* issuer,
                                      FILETIME& time, ATL2::CCRLContext& crl) {
    VTRACE("#start#\n");
    const CERT_CONTEXT* cert = element->pCertContext;
    ATL2::CCRLContext found;
    // With storeOnly set, neither the chain element nor the distribution points are consulted, so
    // a store without a usable CRL leads straight to CERT_E_REVOCATION_FAILURE.
    const bool storeOnly = m_source->useStoreOnly();
    if (!storeOnly) {
        HRESULT hr = findInElementAndVerifyInCrl(element, issuer, time, found);
        if (hr != S_OK) {
            return hr;
        }
        if (!found.IsEmpty()) {
            crl = found;
            VTRACE("#success#\n");
            return S_OK;
        }
    }
    ATL2::CCertStore store = m_source->crlStore();
    HRESULT hr = findInStoreAndVerifyInCrl(cert, issuer, store.GetHandle(), time, found);
    if (hr != S_OK) {
        return hr;
    }
    if (!found.IsEmpty()) {
        crl = found;
        VTRACE("#success#\n");
        return S_OK;
    }
    if (!storeOnly) {
        hr = retrieveAndVerifyInCrl(cert, issuer, !m_source->isDownloadAllowed(), time, found,
                                    m_source->getFlags());
        if (hr != S_OK) {
            return hr;
        }
        if (!found.IsEmpty()) {
            crl = found;
            VTRACE("#success#\n");
            return S_OK;
        }
    }
    VTRACE("#failure# HRESULT: (0x%08x)\n", static_cast<unsigned>(CERT_E_REVOCATION_FAILURE));
    VTRACE("Cannot verify certificate with CRL.\n");
    return CERT_E_REVOCATION_FAILURE;
}

HRESULT CCrlCheck::findInElementAndVerifyInCrl(CERT_CHAIN_ELEMENT* element,
                                               const CERT_CONTEXT* issuer, FILETIME& time,
                                               ATL2::CCRLContext& crl) {
    VTRACE("#start#\n");
    if (element->pRevocationInfo == nullptr || element->pRevocationInfo->pCrlInfo == nullptr ||
        element->pRevocationInfo->pCrlInfo->pBaseCrlContext == nullptr) {
        VTRACE("#success#\n");
        return S_OK;
    }
    ATL2::CCRLContext candidate;
    candidate.AttachCopy(element->pRevocationInfo->pCrlInfo->pBaseCrlContext);
    unsigned int verdict = kCrlVerdictUnusable;
    verifyCertificateInCrl(element->pCertContext, issuer, time, candidate, verdict);
    if (verdict == kCrlVerdictRevoked) {
        // A usable CRL of the issuer that lists the certificate decides, wherever it was found.
        VTRACE("#failure# HRESULT: (0x%08x)\n", static_cast<unsigned>(CERT_E_REVOKED));
        VTRACE("Certificate is revoked by its issuer\n");
        return CERT_E_REVOKED;
    }
    if (verdict == kCrlVerdictNotListed) {
        HRESULT hr = candidate.DetachFromStore();
        if (FAILED(hr)) {
            return hr;
        }
        crl = candidate;
    }
    VTRACE("#success#\n");
    return S_OK;
}

HRESULT CCrlCheck::findInStoreAndVerifyInCrl(const CERT_CONTEXT* cert, const CERT_CONTEXT* issuer,
                                             HCERTSTORE store, FILETIME& time,
                                             ATL2::CCRLContext& crl) {
    VTRACE("#start#\n");
    if (store == nullptr) {
        return E_FAIL;
    }
    PCCRL_CONTEXT previous = nullptr;
    ATL2::CCRLContext found;
    // The search matches on the issuer's name, so several CRLs may turn up. Unusable ones are
    // passed over; the first that gives a verdict, good or bad, ends the loop.
    while (true) {
        PCCRL_CONTEXT next = CertFindCRLInStore(store, 0, 0, CRL_FIND_ISSUED_BY, issuer, previous);
        if (next == nullptr) {
            break;
        }
        previous = next;  // the search releases it when it goes on
        ATL2::CCRLContext candidate;
        candidate.AttachCopy(next);
        unsigned int verdict = kCrlVerdictUnusable;
        verifyCertificateInCrl(cert, issuer, time, candidate, verdict);
        if (verdict == kCrlVerdictRevoked) {
            // The search releases a context only when called again with it, so leaving early means
            // freeing it by hand, here and in the branch below.
            CertFreeCRLContext(next);
            return CERT_E_REVOKED;
        }
        if (verdict == kCrlVerdictNotListed) {
            CertFreeCRLContext(next);
            found = candidate;
            break;
        }
    }
    if (found.IsEmpty()) {
        VTRACE("Cannot find CRL in provided store\n");
        VTRACE("#success#\n");
        return S_OK;
    }
    HRESULT hr = found.DetachFromStore();
    if (FAILED(hr)) {
        return hr;
    }
    crl = found;
    VTRACE("#success#\n");
    return S_OK;
}

HRESULT CCrlCheck::verifyCertificateInCrl(const CERT_CONTEXT* cert, const CERT_CONTEXT* issuer,
                                          FILETIME& time, ATL2::CCRLContext& crl,
                                          unsigned int& verdict) {
    VTRACE("#start#\n");
    // Each test that rules the CRL out returns S_OK with this value still in place, so callers can
    // go on to another CRL.
    verdict = kCrlVerdictUnusable;
    const CRL_INFO* info = crl->pCrlInfo;
    // A delta CRL lists only changes since its base, so a certificate missing from it may still be
    // revoked.
    if (CertFindExtension(szOID_DELTA_CRL_INDICATOR, info->cExtension, info->rgExtension) !=
        nullptr) {
        VTRACE("#success#\n");
        return S_OK;
    }
    // A time equal to nextUpdate is still current; a CRL without nextUpdate never is.
    if (Ticks(time) > Ticks(info->NextUpdate)) {
        VTRACE("#success#\n");
        return S_OK;
    }
    // A CRL can be limited in scope, for example to CA certificates; one that would not cover this
    // certificate proves nothing by not listing it.
    if (!CertIsValidCRLForCertificate(cert, crl.GetHandle(), 0, nullptr)) {
        VTRACE("#success#\n");
        return S_OK;
    }
    // This ties the CRL to the issuer's key. Candidates were matched by name or fetched from a
    // URL, and neither proves who signed them, so the entries are read only after this check.
    if (!CryptVerifyCertificateSignature(0, X509_ASN_ENCODING, crl->pbCrlEncoded, crl->cbCrlEncoded,
                                         &issuer->pCertInfo->SubjectPublicKeyInfo)) {
        VTRACE("#success#\n");
        return S_OK;
    }
    PCRL_ENTRY entry = nullptr;
    // TRUE only means the lookup worked; a certificate that is not listed leaves entry null.
    if (!CertFindCertificateInCRL(cert, crl.GetHandle(), 0, nullptr, &entry)) {
        VTRACE("#success#\n");
        return S_OK;
    }
    // The revocation moment itself counts as revoked: with an entry dated 12:00, a time of 12:00
    // or later gives revoked, and 11:59 gives not listed.
    if (entry != nullptr && Ticks(entry->RevocationDate) <= Ticks(time)) {
        VTRACE("Certificate is found in CRL\n");
        verdict = kCrlVerdictRevoked;
    } else {
        // Not listed, or revoked only after the time asked for.
        verdict = kCrlVerdictNotListed;
    }
    VTRACE("#success#\n");
    return S_OK;
}

HRESULT CCrlCheck::retrieveAndVerifyInCrl(const CERT_CONTEXT* cert, const CERT_CONTEXT* issuer,
                                          bool cacheOnly, FILETIME& time, ATL2::CCRLContext& crl,
                                          unsigned int flags) {
    VTRACE("#start#\n");
    DWORD size = 0;
    void* para = const_cast<CERT_CONTEXT*>(cert);
    // The first call only asks for the size. A certificate without CRL URLs is no error here: crl
    // stays empty, and findAndVerifyInCrl then ends with CERT_E_REVOCATION_FAILURE.
    if (!CryptGetObjectUrl(URL_OID_CERTIFICATE_CRL_DIST_POINT, para, 0, nullptr, &size, nullptr,
                           nullptr, nullptr) ||
        size < sizeof(CRYPT_URL_ARRAY)) {
        VTRACE("#success#\n");
        return S_OK;
    }
    std::vector<unsigned char> buffer(size, 0);
    PCRYPT_URL_ARRAY urls = reinterpret_cast<PCRYPT_URL_ARRAY>(buffer.data());
    if (!CryptGetObjectUrl(URL_OID_CERTIFICATE_CRL_DIST_POINT, para, 0, urls, &size, nullptr,
                           nullptr, nullptr)) {
        VTRACE("#success#\n");
        return S_OK;
    }
    // There are three cases: cacheOnly gives pass 0 alone, whatever the other settings; otherwise
    // bit 0x8 in flags or the legacy setting gives pass 1 alone; with neither, pass 0 tries the
    // cache and pass 1 follows if that CRL is missing or unusable.
    const bool cachePass = cacheOnly || ((flags & 0x8) == 0 && !LegacyCRLRetrieve());
    // Both passes run for one URL before the next is tried, and the time-out applies to each
    // retrieval: at 15000 ms, three unresponsive URLs can hold the caller for about 45 seconds.
    for (DWORD i = 0; i < urls->cUrl; ++i) {
        const DWORD timeout = UrlRetrievalTimeout();
        for (int pass = 0; pass < 2; ++pass) {
            if (pass == 0 && !cachePass) {
                continue;
            }
            if (pass == 1 && cacheOnly) {
                break;
            }
            void* retrieved = nullptr;
            if (!CryptRetrieveObjectByUrlW(urls->rgwszUrl[i], CONTEXT_OID_CRL,
                                           pass == 0 ? CRYPT_CACHE_ONLY_RETRIEVAL : 0, timeout,
                                           &retrieved, nullptr, nullptr, nullptr, nullptr) ||
                retrieved == nullptr) {
                // A failed retrieval is not an error; the next pass or URL may still answer.
                continue;
            }
            ATL2::CCRLContext candidate(static_cast<PCCRL_CONTEXT>(retrieved));
            unsigned int verdict = kCrlVerdictUnusable;
            verifyCertificateInCrl(cert, issuer, time, candidate, verdict);
            if (verdict == kCrlVerdictRevoked) {
                VTRACE("#failure# HRESULT: (0x%08x)\n", static_cast<unsigned>(CERT_E_REVOKED));
                VTRACE("Certificate is revoked by its issuer\n");
                return CERT_E_REVOKED;
            }
            if (verdict == kCrlVerdictNotListed) {
                crl = candidate;
                VTRACE("#success#\n");
                return S_OK;
            }
        }
    }
    VTRACE("#success#\n");
    return S_OK;
}
