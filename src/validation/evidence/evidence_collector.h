// An evidence collector of the engine together with the store and the OCSP-response list it
// fills, as the enhancement's time-stamps and its signer validation share them.
#pragma once

#include <list>

#include "common/atl2.h"
#include "ocsp/ocsp_client.h"
#include "validation/evidence/evidence.h"
#include "validation/private.h"

// The OCSP responses an evidence collection gathers, in the order they were used.
using OcspResponses = std::list<Trovane::PKI::OCSP::Client::CResponse>;

// An evidence collector with the store and the OCSP-response list it fills, which the evidence
// source of a validation reads as well. Collectors built on one store and list fill them both.
class CEvidenceCollector {
public:
    CEvidenceCollector(const char* hashOid, ATL2::CCertStore store, OcspResponses& responses)
        : m_store(store), m_responses(responses), m_sink(hashOid, store, responses) {}
    CEvidenceCollector(const CEvidenceCollector&) = delete;
    CEvidenceCollector& operator=(const CEvidenceCollector&) = delete;

    ATL2::CCertStore& store() { return m_store; }
    OcspResponses& responses() { return m_responses; }
    CInitialEvidence& sink() { return m_sink; }
    const CValidationData& data() const { return m_sink.data(); }

private:
    ATL2::CCertStore m_store;
    OcspResponses& m_responses;
    CInitialEvidence m_sink;
};
