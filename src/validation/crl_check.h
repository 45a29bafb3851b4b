// The revocation checker that decides from CRLs: those the chain building left in the chain
// element, those of the evidence source's CRL store, and the CRLs at the certificate's
// distribution points (the URL cache first, then the network, as the settings and the source
// allow). Which CRLs count and what they say is the platform's CRL rule
// (TrvVerifyRevocationByCrls, RFC 5280 6.3.3), the same the platform's chains are judged by. The
// CRLs the verdict rests on go to the evidence sink.
//
// Settings, each read once per process:
//   \config\CAdES\LegacyCRLRetrieve (long): non-zero skips the cache-only pass;
//   ChainUrlRetrievalTimeoutMilliseconds (long) under
//       \CRYPTOGRAPHY\OID\EncodingType 0\CertDllCreateCertificateChainEngine\Config:
//       1..65535 ms, else 15000: the span every retrieval of one check shares.
#pragma once

#include <memory>
#include <vector>

#include "validation/interfaces.h"
#include "validation/private.h"

class CCrlCheck : public IRevocationChecker {
public:
    // The CRLs a verdict rests on: a full CRL, and the delta applied to it (or none).
    struct Found {
        ATL2::CCRLContext base;
        ATL2::CCRLContext delta;
    };

    CCrlCheck(IEvidenceSource& source, IEvidenceSink& sink);
    CCrlCheck(const CCrlCheck& other);
    CCrlCheck& operator=(const CCrlCheck&) = delete;
    ~CCrlCheck() override;

    CCrlCheck* clone() const override { return new CCrlCheck(*this); }
    HRESULT checkRevocation(CERT_CHAIN_ELEMENT* element, const CERT_CONTEXT* issuer,
                            FILETIME verificationTime, FILETIME evidenceVerificationTime) override;
    HRESULT checkRevocationAtHand(CERT_CHAIN_ELEMENT* element, const CERT_CONTEXT* issuer,
                                  FILETIME verificationTime,
                                  FILETIME evidenceVerificationTime) override;

    // 0 with the CRLs of a "not revoked" verdict, CERT_E_REVOKED, CERT_E_REVOCATION_FAILURE when
    // no CRL at hand speaks for the certificate, or another error.
    // With mayRetrieve false, no distribution point is read (not even from the URL cache).
    HRESULT findAndVerifyInCrl(CERT_CHAIN_ELEMENT* element, const CERT_CONTEXT* issuer,
                               FILETIME& time, Found& found, bool mayRetrieve = true);

    static void SetLegacyCRLRetrieve();
    static void SetUrlRetrievalTimeout();
    // The settings as read (reading them first when that has not happened yet).
    static bool LegacyCRLRetrieve();
    static DWORD UrlRetrievalTimeout();

private:
    class Budget;
    // checkRevocation, reading distribution points only where mayRetrieve.
    HRESULT check(CERT_CHAIN_ELEMENT* element, const CERT_CONTEXT* issuer,
                  FILETIME verificationTime, bool mayRetrieve);
    // The platform's verdict on the CRLs gathered so far: as findAndVerifyInCrl.
    HRESULT verifyInCrls(const CERT_CONTEXT* cert, const CERT_CONTEXT* issuer, FILETIME& time,
                         const std::vector<ATL2::CCRLContext>& crls, const Budget& budget,
                         Found& found);
    // The CRLs of the distribution points, each judged with those gathered before it; result as
    // findAndVerifyInCrl.
    HRESULT retrieveAndVerifyInCrl(const CERT_CONTEXT* cert, const CERT_CONTEXT* issuer,
                                   bool cacheOnly, FILETIME& time,
                                   std::vector<ATL2::CCRLContext>& crls, const Budget& budget,
                                   Found& found, unsigned int flags);

    std::unique_ptr<IEvidenceSource> m_source;
    std::unique_ptr<IEvidenceSink> m_sink;
};
