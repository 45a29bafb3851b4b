// Revocation checkers put together from a revocation requirement, and the chain observers that
// send the end certificate and the CA certificates of each simple chain to them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "validation/engine/interfaces.h"
#include "validation/engine/signature_policy.h"
#include "validation/private.h"

class CChainObserverQueue;

// Asks its checkers in turn until one settles the question: 0 or CERT_E_REVOKED ends the loop;
// when all fail, the last one's result. An empty queue answers 0. Where more than one checker
// reads a signature's evidence, each is first asked from what is at hand, so that a CRL carried
// answers before a responder is asked about a certificate the carried evidence already covers;
// a revocation any of them holds at hand is final.
class CRevocationCheckerQueue : public IRevocationChecker {
public:
    CRevocationCheckerQueue() = default;
    CRevocationCheckerQueue(const CRevocationCheckerQueue&) = delete;
    CRevocationCheckerQueue& operator=(const CRevocationCheckerQueue&) = delete;
    ~CRevocationCheckerQueue() override;

    CRevocationCheckerQueue* clone() const override;
    HRESULT checkRevocation(CERT_CHAIN_ELEMENT* element, const CERT_CONTEXT* issuer,
                            FILETIME verificationTime, FILETIME evidenceVerificationTime) override;
    HRESULT checkRevocationAtHand(CERT_CHAIN_ELEMENT* element, const CERT_CONTEXT* issuer,
                                  FILETIME verificationTime,
                                  FILETIME evidenceVerificationTime) override;
    // Takes ownership.
    void push_back(IRevocationChecker* checker);
    bool revokedAtHand(CERT_CHAIN_ELEMENT* element, const CERT_CONTEXT* issuer,
                       FILETIME verificationTime, FILETIME evidenceVerificationTime) override {
        return revokedAtHandFrom(0, element, issuer, verificationTime, evidenceVerificationTime);
    }
    size_t size() const { return m_count; }

private:
    // Whether a checker from index first on holds a verified revocation at hand.
    bool revokedAtHandFrom(size_t first, CERT_CHAIN_ELEMENT* element, const CERT_CONTEXT* issuer,
                           FILETIME verificationTime, FILETIME evidenceVerificationTime);

    IRevocationChecker* at(size_t i) const {
        return i < kInPlace ? m_inPlace[i] : m_more[i - kInPlace];
    }

    // A CRL and an OCSP checker at most, as requirements make them, are held in place (a process
    // builds two queues for each chain it validates); any further go to m_more.
    static constexpr size_t kInPlace = 2;
    IRevocationChecker* m_inPlace[kInPlace] = {};
    std::vector<IRevocationChecker*> m_more;
    size_t m_count = 0;
};

// Answers every question with success.
class CNoCheck : public IRevocationChecker {
public:
    CNoCheck* clone() const override { return new CNoCheck; }
    HRESULT checkRevocation(CERT_CHAIN_ELEMENT*, const CERT_CONTEXT*, FILETIME, FILETIME) override;
};

// A chain observer over one checker (owned), with the times of the current walk.
class CCertificateRevocationCheck : public IChainObserver {
public:
    explicit CCertificateRevocationCheck(std::unique_ptr<IRevocationChecker> checker);
    CCertificateRevocationCheck(const CCertificateRevocationCheck& other);
    CCertificateRevocationCheck& operator=(const CCertificateRevocationCheck&) = delete;

    HRESULT verifyTime(FILETIME t) override;
    HRESULT evidenceVerifyTime(FILETIME t) override;

protected:
    std::unique_ptr<IRevocationChecker> m_checker;
    FILETIME m_verificationTime = {0, 0};
    FILETIME m_evidenceVerificationTime = {0, 0};
};

// The end certificate of each simple chain; a one-element chain's certificate is its own issuer.
class CEndCertificateRevocationCheck : public CCertificateRevocationCheck {
public:
    using CCertificateRevocationCheck::CCertificateRevocationCheck;
    CEndCertificateRevocationCheck* clone() const override;
    HRESULT firstElement(CERT_CHAIN_ELEMENT* element, CERT_CHAIN_ELEMENT* issuerElement,
                         unsigned int elementIndex, unsigned int chainIndex) override;
};

// The CA certificates between the end certificate and the root (the root is not checked).
class CCaCertificateRevocationCheck : public CCertificateRevocationCheck {
public:
    using CCertificateRevocationCheck::CCertificateRevocationCheck;
    CCaCertificateRevocationCheck* clone() const override;
    HRESULT middleElement(CERT_CHAIN_ELEMENT* element, CERT_CHAIN_ELEMENT* issuerElement,
                          unsigned int elementIndex, unsigned int chainIndex) override;
};

// Holds the two prototype checkers: not owned (the creator keeps them alive while it builds), or
// owned, when each goes itself, in place of a clone, to the last place that needs it.
class CChainRevocationCheckBuilder {
public:
    CChainRevocationCheckBuilder(IRevocationChecker& crlChecker, IRevocationChecker& ocspChecker)
        : m_crl{&crlChecker, nullptr}, m_ocsp{&ocspChecker, nullptr} {}
    // Owns both; buildObserver may then be called once (again raises E_UNEXPECTED).
    CChainRevocationCheckBuilder(std::unique_ptr<IRevocationChecker> crlChecker,
                                 std::unique_ptr<IRevocationChecker> ocspChecker);

    // A queue of clones for the requirement; bothCheck and otherCheck raise E_UNEXPECTED.
    std::unique_ptr<IRevocationChecker> buildChecker(SignaturePolicy::RevocationReq requirement);
    // The end-certificate and CA observers over the checkers of the two requirements.
    std::unique_ptr<IChainObserver> buildObserver(SignaturePolicy::RevocationReq endRequirement,
                                                  SignaturePolicy::RevocationReq caRequirement);
    // The same two observers, appended to queue (no queue of their own around them).
    void appendObservers(CChainObserverQueue& queue, SignaturePolicy::RevocationReq endRequirement,
                         SignaturePolicy::RevocationReq caRequirement);

private:
    struct Prototype {
        IRevocationChecker* checker;
        std::unique_ptr<IRevocationChecker> owned;
        int uses = 0;  // the places still to fill from an owned prototype
    };
    // The checker for one place: the owned prototype itself at its last use, else a clone.
    IRevocationChecker* instance(Prototype& prototype);
    std::unique_ptr<IRevocationChecker> buildQueue(SignaturePolicy::RevocationReq requirement);
    void countUses(SignaturePolicy::RevocationReq requirement);

    Prototype m_crl;
    Prototype m_ocsp;
    bool m_spent = false;
};
