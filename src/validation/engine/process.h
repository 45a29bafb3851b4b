// The validation process of one certificate's chain: build the chain through the evidence
// source, let the chain observers judge it, then walk it again with the revocation observers.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "validation/engine/interfaces.h"
#include "validation/private.h"

// A list of observers (owned) that looks like one: each notification goes to the members in
// order until one answers non-zero.
class CChainObserverQueue : public IChainObserver {
public:
    CChainObserverQueue() = default;
    CChainObserverQueue(const CChainObserverQueue&) = delete;
    CChainObserverQueue& operator=(const CChainObserverQueue&) = delete;
    ~CChainObserverQueue() override;

    CChainObserverQueue* clone() const override;
    HRESULT verifyTime(FILETIME t) override;
    HRESULT evidenceVerifyTime(FILETIME t) override;
    HRESULT chainContext(const CERT_CHAIN_CONTEXT* context) override;
    HRESULT chain(CERT_SIMPLE_CHAIN* chain, unsigned int chainIndex) override;
    HRESULT firstElement(CERT_CHAIN_ELEMENT* element, CERT_CHAIN_ELEMENT* issuerElement,
                         unsigned int elementIndex, unsigned int chainIndex) override;
    HRESULT middleElement(CERT_CHAIN_ELEMENT* element, CERT_CHAIN_ELEMENT* issuerElement,
                          unsigned int elementIndex, unsigned int chainIndex) override;
    HRESULT lastElement(CERT_CHAIN_ELEMENT* element, unsigned int elementIndex,
                        unsigned int chainIndex) override;
    HRESULT lowerQualityChainContext(const CERT_CHAIN_CONTEXT* context,
                                     unsigned int contextIndex) override;
    HRESULT lowerQualityChain(CERT_SIMPLE_CHAIN* chain, unsigned int chainIndex,
                              unsigned int contextIndex) override;
    HRESULT firstLowerQualityElement(CERT_CHAIN_ELEMENT* element, CERT_CHAIN_ELEMENT* issuerElement,
                                     unsigned int elementIndex, unsigned int chainIndex,
                                     unsigned int contextIndex) override;
    HRESULT middleLowerQualityElement(CERT_CHAIN_ELEMENT* element,
                                      CERT_CHAIN_ELEMENT* issuerElement, unsigned int elementIndex,
                                      unsigned int chainIndex, unsigned int contextIndex) override;
    HRESULT lastLowerQualityElement(CERT_CHAIN_ELEMENT* element, unsigned int elementIndex,
                                    unsigned int chainIndex, unsigned int contextIndex) override;

    // Takes ownership.
    void push_back(IChainObserver* observer);
    // Not owned: observer must outlive the queue (a process's own observers, a caller's sink).
    void push_back_held(IChainObserver& observer);
    size_t size() const { return m_count; }

private:
    struct Member {
        IChainObserver* observer;
        bool owned;
    };

    template <class Call>
    HRESULT forEach(Call call);
    void add(Member member);
    const Member* begin() const { return m_more.empty() ? m_inPlace : m_more.data(); }
    const Member* end() const { return begin() + m_count; }

    // A validation's queue gets a handful of observers: they are held in place, and a queue
    // grown past that moves them all to m_more (one list to walk, in the order pushed).
    static constexpr size_t kInPlace = 8;
    Member m_inPlace[kInPlace] = {};
    std::vector<Member> m_more;
    size_t m_count = 0;
};

// Refuses a chain context of more than one simple chain (CERT_E_CHAINING).
class CSingleChain : public IChainObserver {
public:
    CSingleChain* clone() const override { return new CSingleChain; }
    HRESULT chainContext(const CERT_CHAIN_CONTEXT* context) override;
};

// Refuses a chain whose trust status has a bit outside the acceptable ones.
class CChainStatus : public IChainObserver {
public:
    explicit CChainStatus(CERT_TRUST_STATUS acceptable) : m_acceptable(acceptable) {}
    CChainStatus* clone() const override { return new CChainStatus(m_acceptable); }
    HRESULT chainContext(const CERT_CHAIN_CONTEXT* context) override;

private:
    CERT_TRUST_STATUS m_acceptable;
};

// Writes 6 (end certificate) or 7 (CA certificate) into the process's status word while the
// revocation walk is at that element.
class CRevocationCheckStatusSwitch : public IChainObserver {
public:
    explicit CRevocationCheckStatusSwitch(unsigned int** status) : m_status(status) {}
    CRevocationCheckStatusSwitch* clone() const override {
        return new CRevocationCheckStatusSwitch(m_status);
    }
    HRESULT firstElement(CERT_CHAIN_ELEMENT*, CERT_CHAIN_ELEMENT*, unsigned int,
                         unsigned int) override;
    HRESULT middleElement(CERT_CHAIN_ELEMENT*, CERT_CHAIN_ELEMENT*, unsigned int,
                          unsigned int) override;
    HRESULT lastElement(CERT_CHAIN_ELEMENT*, unsigned int, unsigned int) override;

private:
    unsigned int** m_status;
};

// Walks one chain context over an observer; the holder must outlive the walker.
class CChainWalker {
public:
    explicit CChainWalker(const ATL2::CCertChainContext& chain) : m_chain(chain) {}
    HRESULT walk(IChainObserver& observer, FILETIME& verificationTime,
                 FILETIME& evidenceVerificationTime);

private:
    const ATL2::CCertChainContext& m_chain;
};

// The signature chain policy over a chain, its verdict into status.
class CPolicySignatureValidator {
public:
    HRESULT validate(ATL2::CCertChainContext& chain, unsigned int& status);
};

// Builds from the source it is made with, which must outlive it, as must a sink its factory
// placed among its observers (the factories' callers and the nested validations hold both for
// the process's whole life).
class CChainValidationProcess {
public:
    CChainValidationProcess(IEvidenceSource& source, bool timeSync, bool requestFlag);
    CChainValidationProcess(const CChainValidationProcess&) = delete;
    CChainValidationProcess& operator=(const CChainValidationProcess&) = delete;
    ~CChainValidationProcess();

    // The whole validation. status (may be null) tells where a failure stopped: 5 building or
    // accepting the chain, 6/7 revocation of an end/CA certificate. With runPolicy the signature
    // chain policy judges the chain last and its verdict goes to status; the verdict is never
    // dropped: runPolicy without a status word is refused with E_POINTER.
    HRESULT validateChain(ATL2::CCertContext& certificate, FILETIME& verificationTime,
                          FILETIME& evidenceVerificationTime, unsigned int* status, int runPolicy);
    HRESULT buildChain(ATL2::CCertContext& certificate, ATL2::CCertChainContext& chain,
                       FILETIME& verificationTime, FILETIME& evidenceVerificationTime);
    HRESULT checkRevocation(ATL2::CCertChainContext& chain, FILETIME& verificationTime,
                            FILETIME& evidenceVerificationTime);

    CChainObserverQueue& chainObservers() { return m_chainObservers; }
    CChainObserverQueue& revocationObservers() { return m_revocationObservers; }
    // The process's own observers of a signature's chains, for its queues to hold where the
    // factory places them: one simple chain; a trust status within acceptable (set once).
    IChainObserver& singleChain() { return m_singleChain; }
    IChainObserver& chainStatus(CERT_TRUST_STATUS acceptable) {
        return m_chainStatus.emplace(acceptable);
    }
    bool timeSync() const { return m_timeSync; }
    bool requestFlag() const { return m_requestFlag; }

private:
    IEvidenceSource& m_source;
    // Before the queues that hold them, so that they go after them.
    CRevocationCheckStatusSwitch m_statusSwitch{&m_status};
    CSingleChain m_singleChain;
    std::optional<CChainStatus> m_chainStatus;
    CChainObserverQueue m_chainObservers;
    CChainObserverQueue m_revocationObservers;
    ATL2::CCertStore m_store;
    unsigned int* m_status = nullptr;
    bool m_timeSync;
    bool m_requestFlag;
};
