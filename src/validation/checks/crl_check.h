// The revocation checker that decides from CRLs: those the chain building left in the chain
// element, those of the evidence source's CRL store, and the CRLs at the certificate's
// distribution points (the URL cache first, then the network, as the settings and the source
// allow). Which CRLs count and what they say is the platform's CRL rule
// (TrvVerifyRevocationByCrls, RFC 5280 6.3.3), the same the platform's chains are judged by. The
// CRLs the verdict rests on, all of them, go to the evidence sink.
//
// A "not revoked" is proven where every CRL it rests on was issued no earlier than the stamp's
// time less its accuracy. Where a stamp's time is given (the present time too, for a signature
// judged now), only a proven one answers from what is at hand, as an OCSP answer at hand must
// be fresh; a live check whose verdict is not proven reads the distribution points as well,
// where a newer CRL of the same scope may revoke (the CRLs a presenter put in a message are as
// old as he chose). A revocation at hand answers whatever its age.
//
// Settings, each read once per process:
//   \config\CAdES\LegacyCRLRetrieve (long): non-zero skips the cache-only pass;
//   ChainUrlRetrievalTimeoutMilliseconds (long) under
//       \CRYPTOGRAPHY\OID\EncodingType 0\CertDllCreateCertificateChainEngine\Config:
//       1..65535 ms, else 15000: the span every retrieval of one check shares.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "util/datetime.h"
#include "validation/engine/interfaces.h"
#include "validation/private.h"

class CCrlCheck : public IRevocationChecker {
public:
    // The CRLs a verdict rests on: each scope's full CRL and the delta applied to it, every CRL
    // of a set for some reasons.
    struct Found {
        std::vector<ATL2::CCRLContext> crls;
    };

    // stampTime: the time the status must be proven at (null: none, the present), its accuracy
    // in microseconds. The check and its clones use source and sink, which must outlive them (a
    // process's checkers live no longer than the process).
    CCrlCheck(IEvidenceSource& source, IEvidenceSink& sink,
              const Trovane::CDateTime* stampTime = nullptr, int64_t stampAccuracy = 0);
    CCrlCheck(const CCrlCheck& other);
    CCrlCheck& operator=(const CCrlCheck&) = delete;
    ~CCrlCheck() override;

    CCrlCheck* clone() const override { return new CCrlCheck(*this); }
    HRESULT checkRevocation(CERT_CHAIN_ELEMENT* element, const CERT_CONTEXT* issuer,
                            FILETIME verificationTime, FILETIME evidenceVerificationTime) override;
    HRESULT checkRevocationAtHand(CERT_CHAIN_ELEMENT* element, const CERT_CONTEXT* issuer,
                                  FILETIME verificationTime,
                                  FILETIME evidenceVerificationTime) override;
    bool revokedAtHand(CERT_CHAIN_ELEMENT* element, const CERT_CONTEXT* issuer,
                       FILETIME verificationTime, FILETIME evidenceVerificationTime) override;

    // 0 with the CRLs of a "not revoked" verdict, CERT_E_REVOKED, CERT_E_REVOCATION_FAILURE when
    // no CRL at hand speaks for the certificate, or another error.
    // With mayRetrieve false, no distribution point is read (not even from the URL cache), and an
    // unproven "not revoked" is no answer.
    HRESULT findAndVerifyInCrl(CERT_CHAIN_ELEMENT* element, const CERT_CONTEXT* issuer,
                               FILETIME& time, Found& found, bool mayRetrieve = true);

    static void SetLegacyCRLRetrieve();
    static void SetUrlRetrievalTimeout();
    // The settings as read (reading them first when that has not happened yet).
    static bool LegacyCRLRetrieve();
    static DWORD UrlRetrievalTimeout();

private:
    class Budget;
    // Whether the CRLs prove the status at the stamp's time (see above).
    bool proven(const Found& found) const;
    // Whether the CRL was issued no earlier than the time a status is proven from.
    bool issuedLateEnough(PCCRL_CONTEXT crl) const;
    // Whether the CRLs at hand could answer for element where a stamp's time is given: one of
    // them issued late enough, or one listing the certificate.
    bool mayAnswerAtHand(CERT_CHAIN_ELEMENT* element);
    // Calls visit with each CRL at hand for element, the chain's own (unless the source answers
    // from its store only) and then the source's, until it returns true. E_FAIL when the source
    // has no CRL store.
    template <class Visit>
    HRESULT visitCrlsAtHand(CERT_CHAIN_ELEMENT* element, Visit visit);
    // The CRLs at hand for element, as visitCrlsAtHand visits them.
    HRESULT crlsAtHand(CERT_CHAIN_ELEMENT* element, std::vector<ATL2::CCRLContext>& crls);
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

    IEvidenceSource* m_source;
    IEvidenceSink* m_sink;
    // The earliest thisUpdate that proves a status (microseconds since 1970), when a stamp's time
    // is given.
    std::optional<int64_t> m_provenFrom;
};
