// The revocation checker that decides from a base CRL of the issuer: the one the chain building
// left in the chain element, then those of the evidence source's CRL store, then the CRLs at the
// certificate's distribution points (the URL cache first, then the network, as the settings and
// the source allow). The CRL that decided goes to the evidence sink.
//
// Settings, each read once per process:
//   \config\CAdES\LegacyCRLRetrieve (long): non-zero skips the cache-only pass;
//   ChainUrlRetrievalTimeoutMilliseconds (long) under
//       \CRYPTOGRAPHY\OID\EncodingType 0\CertDllCreateCertificateChainEngine\Config:
//       1..65535 ms, else 15000.
#pragma once

#include <memory>

#include "validation/interfaces.h"
#include "validation/private.h"

// Verdict words of verifyCertificateInCrl.
enum : unsigned int {
    kCrlVerdictNotListed = 0,
    kCrlVerdictRevoked = CERT_TRUST_IS_REVOKED,
    kCrlVerdictUnusable = CERT_TRUST_REVOCATION_STATUS_UNKNOWN,
};

class CCrlCheck : public IRevocationChecker {
public:
    CCrlCheck(IEvidenceSource& source, IEvidenceSink& sink);
    CCrlCheck(const CCrlCheck& other);
    CCrlCheck& operator=(const CCrlCheck&) = delete;
    ~CCrlCheck() override;

    CCrlCheck* clone() const override { return new CCrlCheck(*this); }
    HRESULT checkRevocation(CERT_CHAIN_ELEMENT* element, const CERT_CONTEXT* issuer,
                            FILETIME verificationTime, FILETIME evidenceVerificationTime) override;

    HRESULT findAndVerifyInCrl(CERT_CHAIN_ELEMENT* element, const CERT_CONTEXT* issuer,
                               FILETIME& time, ATL2::CCRLContext& crl);
    HRESULT findInElementAndVerifyInCrl(CERT_CHAIN_ELEMENT* element, const CERT_CONTEXT* issuer,
                                        FILETIME& time, ATL2::CCRLContext& crl);
    HRESULT findInStoreAndVerifyInCrl(const CERT_CONTEXT* cert, const CERT_CONTEXT* issuer,
                                      HCERTSTORE store, FILETIME& time, ATL2::CCRLContext& crl);
    HRESULT retrieveAndVerifyInCrl(const CERT_CONTEXT* cert, const CERT_CONTEXT* issuer,
                                   bool cacheOnly, FILETIME& time, ATL2::CCRLContext& crl,
                                   unsigned int flags);
    // Always 0; the outcome is in verdict (kCrlVerdict*). A listed certificate counts as revoked
    // only when its revocation date is not after time.
    static HRESULT verifyCertificateInCrl(const CERT_CONTEXT* cert, const CERT_CONTEXT* issuer,
                                          FILETIME& time, ATL2::CCRLContext& crl,
                                          unsigned int& verdict);

    static void SetLegacyCRLRetrieve();
    static void SetUrlRetrievalTimeout();
    // The settings as read (reading them first when that has not happened yet).
    static bool LegacyCRLRetrieve();
    static DWORD UrlRetrievalTimeout();

private:
    std::unique_ptr<IEvidenceSource> m_source;
    std::unique_ptr<IEvidenceSink> m_sink;
};
