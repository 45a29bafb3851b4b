/*
 * Turns the revocation requirements of a signature policy into checkers and ties them to the walk
 * over a certificate chain. The builder makes one queue of checkers for each requirement and wraps
 * it in an observer, one for the end certificate and one for the CA certificates. During a walk an
 * observer stores the verification times it is given and then passes an element with its issuer's
 * certificate to its queue, so the times have to arrive before the elements. A queue of several
 * checkers first asks what they can answer from evidence at hand, and then lets them check in full
 * one after another.
 */
#include "validation/engine/revocation.h"

#include <atomic>

#include "atl/atlexcept.h"
#include "support/work.h"
#include "validation/engine/process.h"
#include "validation/engine/trace.h"

// ---- the IChainObserver defaults ----

HRESULT IChainObserver::verifyTime(FILETIME) {
    // The defaults accept whatever they are shown, so an observer overrides just the callbacks it
    // cares about; a step it does not override counts as passed.
    return S_OK;
}
HRESULT IChainObserver::evidenceVerifyTime(FILETIME) {
    return S_OK;
}
HRESULT IChainObserver::chainContext(const CERT_CHAIN_CONTEXT*) {
    return S_OK;
}
HRESULT IChainObserver::chain(CERT_SIMPLE_CHAIN*, unsigned int) {
    return S_OK;
}
HRESULT IChainObserver::firstElement(CERT_CHAIN_ELEMENT*, CERT_CHAIN_ELEMENT*, unsigned int,
                                     unsigned int) {
    return S_OK;
}
HRESULT IChainObserver::middleElement(CERT_CHAIN_ELEMENT*, CERT_CHAIN_ELEMENT*, unsigned int,
                                      unsigned int) {
    return S_OK;
}
HRESULT IChainObserver::lastElement(CERT_CHAIN_ELEMENT*, unsigned int, unsigned int) {
    return S_OK;
}
HRESULT IChainObserver::lowerQualityChainContext(const CERT_CHAIN_CONTEXT*, unsigned int) {
    return S_OK;
}
HRESULT IChainObserver::lowerQualityChain(CERT_SIMPLE_CHAIN*, unsigned int, unsigned int) {
    return S_OK;
}
HRESULT IChainObserver::firstLowerQualityElement(CERT_CHAIN_ELEMENT*, CERT_CHAIN_ELEMENT*,
                                                 unsigned int, unsigned int, unsigned int) {
    return S_OK;
}
HRESULT IChainObserver::middleLowerQualityElement(CERT_CHAIN_ELEMENT*, CERT_CHAIN_ELEMENT*,
                                                  unsigned int, unsigned int, unsigned int) {
    return S_OK;
}
HRESULT IChainObserver::lastLowerQualityElement(CERT_CHAIN_ELEMENT*, unsigned int, unsigned int,
                                                unsigned int) {
    return S_OK;
}

// ---- checkers ----

CRevocationCheckerQueue::~CRevocationCheckerQueue() {
    // The queue holds raw pointers, in place and in m_more, so it must delete them itself. at()
    // hides which of the two places an index falls in.
    for (size_t i = 0; i < m_count; ++i) {
        delete at(i);
    }
    m_count = 0;
}

CRevocationCheckerQueue* CRevocationCheckerQueue::clone() const {
    // The unique_ptr frees the half-filled copy, with the clones already in it, if a later clone()
    // or push_back throws.
    std::unique_ptr<CRevocationCheckerQueue> copy(new CRevocationCheckerQueue);
    for (size_t i = 0; i < m_count; ++i) {
        copy->push_back(at(i)->clone());
    }
    return copy.release();
}

void CRevocationCheckerQueue::push_back(IRevocationChecker* checker) {
    // Ownership is taken on entry: should m_more.push_back throw, owned deletes the checker and
    // the caller has nothing to free. That is why release() comes after the insertion. With
    // kInPlace at 2, the third checker has index 2 and lands in m_more[0]. m_count grows last, so
    // at() is not asked for a slot that was never filled.
    std::unique_ptr<IRevocationChecker> owned(checker);
    if (m_count < kInPlace) {
        m_inPlace[m_count] = owned.release();  // owned by the queue now
    } else {
        m_more.push_back(owned.get());
        owned.release();  // owned by the queue now
    }
    ++m_count;
}

HRESULT CRevocationCheckerQueue::checkRevocation(CERT_CHAIN_ELEMENT* element,
                                                 const CERT_CONTEXT* issuer,
                                                 FILETIME verificationTime,
                                                 FILETIME evidenceVerificationTime) {
    VTRACE("#start#\n");
    // A single checker has no other whose request it could spare, so it goes straight to its full
    // check.
    if (m_count > 1) {
        // A later checker's evidence at hand spares an earlier one's request.
        HRESULT atHand =
            checkRevocationAtHand(element, issuer, verificationTime, evidenceVerificationTime);
        // Any other result means that nothing at hand settles the question, and the full checks
        // below start again from the first checker.
        if (atHand == S_OK || atHand == CERT_E_REVOKED) {
            return atHand;
        }
    }
    // Stays S_OK if the queue is empty, as the loop then does not run.
    HRESULT result = S_OK;
    for (size_t i = 0; i < m_count; ++i) {
        result =
            at(i)->checkRevocation(element, issuer, verificationTime, evidenceVerificationTime);
        if (result == S_OK) {
            // Checkers before i have already failed to give an answer, so the later ones alone are
            // asked. With OCSP at 0 and CRL at 1, a good OCSP answer still becomes CERT_E_REVOKED
            // when the CRL checker holds a revocation at hand.
            return revokedAtHandFrom(i + 1, element, issuer, verificationTime,
                                     evidenceVerificationTime)
                       ? CERT_E_REVOKED
                       : S_OK;
        }
        if (result == CERT_E_REVOKED) {
            VTRACE("Certificate is revoked by its issuer\n");
            return CERT_E_REVOKED;
        }
    }
    // No checker gave a final answer: the caller sees the failure of the last one, and those of
    // the earlier ones are dropped.
    return result;
}

HRESULT CRevocationCheckerQueue::checkRevocationAtHand(CERT_CHAIN_ELEMENT* element,
                                                       const CERT_CONTEXT* issuer,
                                                       FILETIME verificationTime,
                                                       FILETIME evidenceVerificationTime) {
    // Follows the order and the rules of checkRevocation, but replaces the checkers' own failure
    // codes with CERT_E_REVOCATION_FAILURE. An empty queue gives that failure here, whereas
    // checkRevocation gives S_OK for it.
    for (size_t i = 0; i < m_count; ++i) {
        HRESULT result = at(i)->checkRevocationAtHand(element, issuer, verificationTime,
                                                      evidenceVerificationTime);
        if (result == S_OK) {
            return revokedAtHandFrom(i + 1, element, issuer, verificationTime,
                                     evidenceVerificationTime)
                       ? CERT_E_REVOKED
                       : S_OK;
        }
        if (result == CERT_E_REVOKED) {
            VTRACE("Certificate is revoked by its issuer\n");
            return CERT_E_REVOKED;
        }
    }
    return CERT_E_REVOCATION_FAILURE;
}

bool CRevocationCheckerQueue::revokedAtHandFrom(size_t first, CERT_CHAIN_ELEMENT* element,
                                                const CERT_CONTEXT* issuer,
                                                FILETIME verificationTime,
                                                FILETIME evidenceVerificationTime) {
    // A "not revoked" is final only if no later checker holds a verified revocation at hand
    // (earlier ones gave no answer from what they hold).
    for (size_t j = first; j < m_count; ++j) {
        // When the good answer came from the last checker, first equals m_count, nobody is asked
        // and the answer stands.
        if (at(j)->revokedAtHand(element, issuer, verificationTime, evidenceVerificationTime)) {
            VTRACE("Certificate is revoked by its issuer\n");
            return true;
        }
    }
    return false;
}

HRESULT CNoCheck::checkRevocation(CERT_CHAIN_ELEMENT*, const CERT_CONTEXT*, FILETIME, FILETIME) {
    VTRACE("#start#\n");
    VTRACE("#success#\n");
    return S_OK;
}

// ---- observers ----

CCertificateRevocationCheck::CCertificateRevocationCheck(
    std::unique_ptr<IRevocationChecker> checker)
    : m_checker(std::move(checker)) {
    // Tested once here because the element callbacks and the copy constructor use m_checker
    // without a test.
    if (!m_checker) {
        ATL::AtlThrow(E_POINTER);
    }
}

// Each observer owns its checker alone, so the copy gets a clone. The times go along, and a copy
// made after verifyTime checks against the same moment.
CCertificateRevocationCheck::CCertificateRevocationCheck(const CCertificateRevocationCheck& other)
    : IChainObserver(other),
      m_checker(other.m_checker->clone()),
      m_verificationTime(other.m_verificationTime),
      m_evidenceVerificationTime(other.m_evidenceVerificationTime) {}

HRESULT CCertificateRevocationCheck::verifyTime(FILETIME t) {
    VTRACE("#start#\n");
    // Kept for the element callbacks, which get no time of their own. Until this is called the
    // time is the zero FILETIME, and a time from an earlier walk stays until it is replaced.
    m_verificationTime = t;
    VTRACE("#success#\n");
    return S_OK;
}

HRESULT CCertificateRevocationCheck::evidenceVerifyTime(FILETIME t) {
    VTRACE("#start#\n");
    m_evidenceVerificationTime = t;
    VTRACE("#success#\n");
    return S_OK;
}

CEndCertificateRevocationCheck* CEndCertificateRevocationCheck::clone() const {
    return new CEndCertificateRevocationCheck(*this);
}

HRESULT CEndCertificateRevocationCheck::firstElement(CERT_CHAIN_ELEMENT* element,
                                                     CERT_CHAIN_ELEMENT* issuerElement,
                                                     unsigned int, unsigned int) {
    VTRACE("#start#\n");
    // A null issuerElement is the case of a chain with one element; passing the certificate as its
    // own issuer lets the checker work the same way for both cases.
    const CERT_CONTEXT* issuer =
        issuerElement != nullptr ? issuerElement->pCertContext : element->pCertContext;
    return m_checker->checkRevocation(element, issuer, m_verificationTime,
                                      m_evidenceVerificationTime);
}

CCaCertificateRevocationCheck* CCaCertificateRevocationCheck::clone() const {
    return new CCaCertificateRevocationCheck(*this);
}

HRESULT CCaCertificateRevocationCheck::middleElement(CERT_CHAIN_ELEMENT* element,
                                                     CERT_CHAIN_ELEMENT* issuerElement,
                                                     unsigned int, unsigned int) {
    VTRACE("#start#\n");
    // issuerElement must not be null here: a middle element has the next element of the chain
    // above it, so there is no fallback as in firstElement.
    return m_checker->checkRevocation(element, issuerElement->pCertContext, m_verificationTime,
                                      m_evidenceVerificationTime);
}

// ---- builder ----

CChainRevocationCheckBuilder::CChainRevocationCheckBuilder(
    std::unique_ptr<IRevocationChecker> crlChecker, std::unique_ptr<IRevocationChecker> ocspChecker)
    : m_crl{crlChecker.get(), std::move(crlChecker)},
      m_ocsp{ocspChecker.get(), std::move(ocspChecker)} {
    // The braced initialisers above run from left to right, so get() reads the pointer before the
    // move empties the parameter. The test uses that raw pointer.
    if (m_crl.checker == nullptr || m_ocsp.checker == nullptr) {
        ATL::AtlThrow(E_POINTER);
    }
}

// Returns a checker that the caller owns. If both requirements are eitherCheck, each owned
// prototype has uses 2: the first call lowers it to 1 and clones, the second reaches 0 and gives
// the prototype away. With uses at 0, as when buildChecker is called before any counting, it
// clones.
IRevocationChecker* CChainRevocationCheckBuilder::instance(Prototype& prototype) {
    // A prototype is what a clone of it would be: it has checked nothing yet.
    if (prototype.owned && prototype.uses > 0 && --prototype.uses == 0) {
        return prototype.owned.release();
    }
    trv::work::Count(trv::work::Event::kRevocationCheckerClones);
    return prototype.checker->clone();
}

// Has to count exactly the instance() calls that buildQueue makes for the same requirement. A
// count too low would give the prototype away while another place still needs to clone it.
// Requirements without a prototype add nothing.
void CChainRevocationCheckBuilder::countUses(SignaturePolicy::RevocationReq requirement) {
    switch (requirement) {
        case SignaturePolicy::crlCheck:
            ++m_crl.uses;
            break;
        case SignaturePolicy::ocspCheck:
            ++m_ocsp.uses;
            break;
        case SignaturePolicy::eitherCheck:
            ++m_ocsp.uses;
            ++m_crl.uses;
            break;
        default:
            break;
    }
}

std::unique_ptr<IRevocationChecker> CChainRevocationCheckBuilder::buildChecker(
    SignaturePolicy::RevocationReq requirement) {
    // Once spent, the prototypes may belong to queues handed out earlier, and their raw pointers
    // may no longer be used for cloning.
    if (m_spent) {
        ATL::AtlThrow(E_UNEXPECTED);
    }
    return buildQueue(requirement);
}

std::unique_ptr<IRevocationChecker> CChainRevocationCheckBuilder::buildQueue(
    SignaturePolicy::RevocationReq requirement) {
    std::unique_ptr<CRevocationCheckerQueue> queue(new CRevocationCheckerQueue);
    switch (requirement) {
        case SignaturePolicy::crlCheck:
            queue->push_back(instance(m_crl));
            break;
        case SignaturePolicy::ocspCheck:
            queue->push_back(instance(m_ocsp));
            break;
        case SignaturePolicy::eitherCheck:
            // The order matters: in the full check OCSP is asked before the CRL checker, which is
            // reached if OCSP gives no final answer.
            queue->push_back(instance(m_ocsp));
            queue->push_back(instance(m_crl));
            break;
        case SignaturePolicy::noCheck:
            queue->push_back(new CNoCheck);
            break;
        // A queue is satisfied by its first S_OK, so it has no way to demand a good answer from
        // both checkers.
        case SignaturePolicy::bothCheck:
        case SignaturePolicy::otherCheck:
            VTRACE("Exception thrown: E_UNEXPECTED\n");
            ATL::AtlThrow(E_UNEXPECTED);
        default:
            // Requirements beyond otherCheck give an empty queue (which answers 0); SignaturePolicy
            // never produces them.
            break;
    }
    return std::unique_ptr<IRevocationChecker>(queue.release());
}

void CChainRevocationCheckBuilder::appendObservers(CChainObserverQueue& queue,
                                                   SignaturePolicy::RevocationReq endRequirement,
                                                   SignaturePolicy::RevocationReq caRequirement) {
    if (m_spent) {
        ATL::AtlThrow(E_UNEXPECTED);
    }
    if (m_crl.owned || m_ocsp.owned) {
        // Owned prototypes are handed out at their last use: this build is the only one.
        m_spent = true;
        // Both requirements are counted before either queue is built, because the last use of a
        // prototype may lie in the second queue. m_spent is set before anything can throw: after a
        // failed build a prototype may already be gone.
        countUses(endRequirement);
        countUses(caRequirement);
    }
    // Both observers are complete before the first one is appended, so a requirement that raises
    // an exception leaves queue as it was.
    std::unique_ptr<IRevocationChecker> endChecker = buildQueue(endRequirement);
    std::unique_ptr<IRevocationChecker> caChecker = buildQueue(caRequirement);
    std::unique_ptr<IChainObserver> end(new CEndCertificateRevocationCheck(std::move(endChecker)));
    std::unique_ptr<IChainObserver> ca(new CCaCertificateRevocationCheck(std::move(caChecker)));
    queue.push_back(end.release());
    queue.push_back(ca.release());
}

std::unique_ptr<IChainObserver> CChainRevocationCheckBuilder::buildObserver(
    SignaturePolicy::RevocationReq endRequirement, SignaturePolicy::RevocationReq caRequirement) {
    std::unique_ptr<CChainObserverQueue> queue(new CChainObserverQueue);
    // Raises the same exceptions as appendObservers; the new queue is then freed by its
    // unique_ptr.
    appendObservers(*queue, endRequirement, caRequirement);
    return std::unique_ptr<IChainObserver>(queue.release());
}
