// The parts of the evidence collection, the sources and the referenced data that handle OCSP
// client responses.
#include <cstring>
#include <map>
#include <utility>

#include "asn1/signing_cert_id.h"
#include "asn1rt/tlv.h"
#include "atl/atlexcept.h"
#include "common/decoded_once.h"
#include "common/oids.h"
#include "ocsp/ocsp_client.h"
#include "validation/engine/trace.h"
#include "validation/evidence/evidence.h"
#include "validation/evidence/evidenced.h"
#include "validation/evidence/extraction.h"
#include "validation/evidence/initial.h"

using Trovane::CBlob;
using Trovane::PKI::OCSP::Client::CResponse;

namespace {

// The first call, without a buffer, asks for the size; the second fills the buffer. The blob is
// then cut to the size the second call reports, so no trailing bytes get into later comparisons or
// hashes.
CBlob ExportResponse(const CResponse& response) {
    unsigned long size = 0;
    response.Export(nullptr, &size);
    CBlob encoded(size);
    response.Export(encoded.pbData(), &size);
    encoded.resize(size);
    return encoded;
}

bool HoldsCertificate(const CResponse& response, ATL2::CCertContext& certificate,
                      const CERT_CONTEXT* issuer) {
    return response.get_SRIndexByCert(certificate.GetHandle(), issuer) !=
           Trovane::PKI::OCSP::Client::kNotFound;
}

}  // namespace

void CValidationData::addRevocationEvidence(const CResponse& ocspResponse,
                                            const CERT_CONTEXT* certificate) {
    // Only a successful OCSP response carries a basic response to keep as evidence. Another
    // status, such as tryLater, raises E_INVALIDARG before anything is added.
    if (ocspResponse.get_Status() != Trovane::PKI::OCSP::successful) {
        VTRACE(
            "Assert FAILED: Trovane::PKI::OCSP::ResponseStatus_successful == "
            "ocspResponse.get_Status()\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    addOcspResponseEvidence(ExportResponse(ocspResponse), certificate);
}

HRESULT CInitialEvidenceImpl::appendOcspResponse(const CResponse& response,
                                                 const CERT_CONTEXT* certificate) {
    VTRACE("#start#\n");
    // The evidence is added first: if that throws, the response does not enter the shared list
    // either. The exception passes to the caller and is not turned into the returned HRESULT.
    m_data.addRevocationEvidence(response, certificate);
    if (m_ocspResponses != nullptr) {
        m_ocspResponses->push_back(response);
    }
    VTRACE("#success#\n");
    return S_OK;
}

// Returns copies of the known responses that hold an entry for the certificate, in list order. A
// null list gives an empty result, the same as no match.
std::list<CResponse> CInitialValidation::findOcsp(ATL2::CCertContext& certificate,
                                                  const CERT_CONTEXT* issuer) {
    std::list<CResponse> found;
    if (m_ocspResponses == nullptr) {
        return found;
    }
    for (const CResponse& response : *m_ocspResponses) {
        if (HoldsCertificate(response, certificate, issuer)) {
            found.push_back(response);
        }
    }
    return found;
}

std::vector<const CResponse*> IEvidenceSource::ocspAtHand(ATL2::CCertContext& certificate,
                                                          const CERT_CONTEXT* issuer,
                                                          std::list<CResponse>& kept) {
    // The pointers returned point into kept, so the caller must leave that list alive and
    // unchanged while it uses them. Passing the same list to a second call replaces its content
    // and invalidates the earlier pointers.
    kept = findOcsp(certificate, issuer);
    std::vector<const CResponse*> found;
    found.reserve(kept.size());
    for (const CResponse& response : kept) {
        found.push_back(&response);
    }
    return found;
}

// ---- referenced OCSP responses ----

namespace {

// An OCSPResponse starts with its ENUMERATED responseStatus, a BasicOCSPResponse with the
// SEQUENCE of its tbsResponseData.
bool IsOcspResponse(const CBlob& encoded) {
    // For the bytes 30 03 0A 01 00 the outer header is 2 bytes long and p[2] is 0x0A, so this is a
    // whole response. A basic response starting 30 82 xx xx 30 has a 4-byte header and p[4] is
    // 0x30, so it is not. The test that the header is shorter than n keeps the read inside the
    // buffer when the content is missing.
    const unsigned char* p = encoded.pbData();
    const size_t n = encoded.cbData();
    ASN1TagInfo outer{};
    return n >= 2 && p[0] == 0x30 && rtPeekHeader(p, n, &outer) == 0 && outer.headerLength < n &&
           p[outer.headerLength] == 0x0A;
}

}  // namespace

CCachedOcspId::CCachedOcspId(const CBlob& encodedResponse,
                             std::shared_ptr<const Trovane::PKI::OCSP::CBasicResponse> read)
    : CCachedOcspId(std::make_shared<const CBlob>(encodedResponse), std::move(read)) {}

// Accepts either encoding and provides both: a whole response has its basic one extracted, a basic
// one has a whole response built around it. One of the two is therefore always the given bytes and
// the other is in made.
CCachedOcspId::CCachedOcspId(std::shared_ptr<const CBlob> encodedResponse,
                             std::shared_ptr<const Trovane::PKI::OCSP::CBasicResponse> read) {
    // basic and whole may point at made inside this same object, so it is built on the heap and
    // afterwards shared by pointer. Copying the structure by value would leave the copy's pointers
    // aimed at the original.
    auto bytes = std::make_shared<Bytes>();
    bytes->given = std::move(encodedResponse);
    if (IsOcspResponse(*bytes->given)) {
        bytes->made = ExctractEncodedBasicOCSPResponse(*bytes->given);
        bytes->basic = &bytes->made;
        bytes->whole = bytes->given.get();
        givenWhole = true;
    } else {
        bytes->made = Trovane::PKI::OCSP::ResponseAroundBasic(*bytes->given);
        bytes->basic = bytes->given.get();
        bytes->whole = &bytes->made;
    }
    // Import reads both encodings through m_bytes, so this must be set before the call.
    m_bytes = std::move(bytes);
    Import(std::move(read));
}

void CCachedOcspId::Import(std::shared_ptr<const Trovane::PKI::OCSP::CBasicResponse> read) {
    const CBlob& encoded = *m_bytes->basic;
    const CBlob& whole = *m_bytes->whole;
    // The import reads the basic response of these very bytes: it is taken from there rather
    // than read twice. When the import fails, the basic response is read first, as its failure
    // is the one to report.
    try {
        // An earlier reading is used only when the given bytes were a bare basic response; for a
        // whole response it is ignored and the bytes are read here.
        if (read != nullptr && !givenWhole) {
            response.ImportRead(whole.pbData(), static_cast<unsigned long>(whole.cbData()),
                                std::move(read), encoded);
        } else {
            response.Import(whole.pbData(), static_cast<unsigned long>(whole.cbData()), nullptr);
        }
        // Asked for inside the try so that a failure to get the basic response takes the same
        // fallback as a failed import.
        response.get_BasicResponse();
    } catch (const ATL::CAtlException&) {
        // If the basic response is malformed, this decode throws and its error is the one the
        // caller sees. If it decodes, the import is repeated outside the try so that its own error
        // gets out.
        Trovane::PKI::OCSP::CBasicResponse().decode(encoded);
        response.Import(whole.pbData(), static_cast<unsigned long>(whole.cbData()), nullptr);
        response.get_BasicResponse();
    }
}

// The copy shares the encoded bytes, which keeps the pointers within them valid, and copies the
// imported response. The hash maps are not copied; they fill again on demand, often from the
// results kept for the process.
CCachedOcspId::CCachedOcspId(const CCachedOcspId& other)
    : givenWhole(other.givenWhole), response(other.response), m_bytes(other.m_bytes) {}

namespace {

// The hash of bytes under alg, kept in kept for the candidate and, bounded, for the process by
// the algorithm and the bytes: each verification of the same response hashes the same bytes.
const CBlob& HashKept(
    std::map<Trovane::ASN1::CAlgorithmIdentifierEx, CBlob, CAlgorithmIdentifierEx_comp>& kept,
    const Trovane::ASN1::CAlgorithmIdentifierEx& alg, const CBlob& bytes) {
    // Looks in the candidate's own map first, then in the process-wide results, and computes the
    // hash only when both lack it. The reference returned is to the map's entry, which stays in
    // place when hashes under other algorithms are added later.
    auto it = kept.find(alg);
    if (it == kept.end()) {
        static auto* computed = new CKeptByAlgorithm<CBlob, 64>;  // outlives exit
        CBlob value;
        if (!computed->find(alg, bytes.pbData(), bytes.cbData(), value)) {
            value = Trovane::ASN1::CalculateHash(bytes, alg.get_algorithm());
            computed->put(alg, bytes.pbData(), bytes.cbData(), value);
        }
        it = kept.emplace(alg, std::move(value)).first;
    }
    return it->second;
}

}  // namespace

// The basic and whole encodings have separate maps because the same algorithm gives a different
// hash for each.
const CBlob& CCachedOcspId::basicHash(const Trovane::ASN1::CAlgorithmIdentifierEx& alg) const {
    return HashKept(basicHashes, alg, encoded());
}

const CBlob& CCachedOcspId::wholeHash(const Trovane::ASN1::CAlgorithmIdentifierEx& alg) const {
    return HashKept(wholeHashes, alg, whole());
}

// The responder and time come from basicResponse but the hash from encoded, so the caller must
// pass the encoding of that same response; otherwise the identifier would match neither.
Trovane::PKI::CAdES::COcspResponsesID MakeOcspIdFromBasicOcspResponse(
    const Trovane::PKI::OCSP::CBasicResponse& basicResponse, const CBlob& encoded,
    const Trovane::ASN1::CAlgorithmIdentifierEx& alg) {
    Trovane::PKI::CAdES::COcspResponsesID id(Trovane::PKI::CAdES::COcspIdentifier(
        basicResponse.get_responderID(), basicResponse.get_producedAt()));
    Trovane::ASN1::COtherHash hash = Trovane::ASN1::OtherHashFromBlob(encoded, alg.get_algorithm());
    id.put_ocspRepHash(&hash);
    return id;
}

namespace {

// A responder named by name never matches one named by key, even if both are the same party. Names
// go through the name comparison, where namesEitherOrder also lets CN=A, O=B match O=B, CN=A; key
// identifiers must be equal byte for byte.
bool SameResponder(const Trovane::PKI::OCSP::CResponderID& reference,
                   const Trovane::PKI::OCSP::CResponderID& actual, bool namesEitherOrder) {
    if (reference.get_type() != actual.get_type()) {
        return false;
    }
    if (reference.get_type() == Trovane::PKI::OCSP::CResponderID::byName) {
        return Trovane::ASN1::SameName(reference.get_value(), actual.get_value(), namesEitherOrder);
    }
    return reference.get_value() == actual.get_value();
}

}  // namespace

// The result is a copy of the candidate's encoded bytes, and an empty blob means that nothing
// matched.
CBlob FindOCSPById(const std::list<CCachedOcspId>& candidates,
                   const Trovane::PKI::CAdES::COcspResponsesID& id, bool namesEitherOrder) {
    const CCachedOcspId* found = FindOcspCandidate(candidates, id, namesEitherOrder);
    return found != nullptr ? found->encoded() : CBlob();
}

// Returns the first candidate, in list order, whose producedAt and responder match and whose hash
// agrees when the reference has one. The pointer is into candidates and lasts only as long as that
// list's element.
const CCachedOcspId* FindOcspCandidate(const std::list<CCachedOcspId>& candidates,
                                       const Trovane::PKI::CAdES::COcspResponsesID& id,
                                       bool namesEitherOrder) {
    const Trovane::ASN1::COtherHashAlgAndValue* hash = nullptr;
    if (id.get_ocspRepHash() != nullptr) {
        // A hash still in the bare SHA-1 form has no otherHash and raises E_INVALIDARG. References
        // must therefore go through ToSearched before they are searched.
        hash = id.get_ocspRepHash()->get_otherHash();
        if (hash == nullptr) {
            VTRACE("Assert FAILED: ocspId.get_ocspRepHash()->get_otherHash()\n");
            ATL::AtlThrow(E_INVALIDARG);
        }
    }
    const Trovane::PKI::CAdES::COcspIdentifier& wanted = id.get_ocspIdentifier();
    // The hash of the basic response is compared as an identifier made of it would compare: under
    // the reference's algorithm OID without parameters (absent and NULL parameters agree).
    const bool basicComparable =
        hash != nullptr &&
        Trovane::ASN1::SameHashAlgorithm(
            Trovane::ASN1::CAlgorithmIdentifier(hash->get_hashAlgorithm().get_algorithm()),
            hash->get_hashAlgorithm());
    for (const CCachedOcspId& candidate : candidates) {
        const Trovane::PKI::OCSP::CBasicResponse& basic = candidate.basicResponse();
        // These comparisons come before the hashes, so only a candidate from the right responder
        // and time is ever hashed.
        if (basic.get_producedAt() != wanted.get_producedAt() ||
            !SameResponder(wanted.get_ocspResponderID(), basic.get_responderID(),
                           namesEitherOrder)) {
            continue;
        }
        // Without a hash, responder and time are all there is to go by: if two candidates share
        // them, the earlier one in the list is taken.
        if (hash == nullptr) {
            return &candidate;
        }
        Trovane::ASN1::CAlgorithmIdentifierEx key(hash->get_hashAlgorithm());
        const CBlob& basicHash = candidate.basicHash(key);
        // The reference may hash either encoding. Given two candidates with the same responder and
        // time, and a hash equal to the second's whole response, the first fails both comparisons
        // and the second matches on the latter. When the algorithm's parameters rule out the basic
        // comparison, only the whole response can match.
        if ((basicComparable && basicHash == hash->get_hashValue()) ||
            candidate.wholeHash(key) == hash->get_hashValue()) {
            return &candidate;
        }
    }
    return nullptr;
}

// ---- the evidenced validation ----

std::list<CResponse> CEvidencedValidation::findOcsp(ATL2::CCertContext& certificate,
                                                    const CERT_CONTEXT* issuer) {
    // This override of ocspAtHand leaves kept empty; it is passed only because the signature asks
    // for it. The responses are copied here, so the result does not depend on the referenced
    // data's lifetime.
    std::list<CResponse> kept;
    std::list<CResponse> found;
    for (const CResponse* response : ocspAtHand(certificate, issuer, kept)) {
        found.push_back(*response);
    }
    return found;
}

// The pointers lead into referencedOcsp itself, with no copies made, so the caller's list is not
// needed. They stay valid while the referenced data keeps those elements.
std::vector<const CResponse*> CEvidencedValidation::ocspAtHand(ATL2::CCertContext& certificate,
                                                               const CERT_CONTEXT* issuer,
                                                               std::list<CResponse>&) {
    std::vector<const CResponse*> found;
    for (const CCachedOcspId& cached : referencedData->referencedOcsp) {
        if (HoldsCertificate(cached.response, certificate, issuer)) {
            found.push_back(&cached.response);
        }
    }
    return found;
}

// Appends nothing: it checks that a response used in verification is among the referenced ones. A
// mismatch comes back as CERT_E_REVOCATION_FAILURE rather than as an exception.
HRESULT CEvidenceMatch::appendOcspResponse(const CResponse& response, const CERT_CONTEXT*) {
    VTRACE("#start#\n");
    ReferencedValidationData& data = *referencedData;
    // When neither values nor references are required, there is nothing to hold the response to,
    // and it is accepted without being looked at.
    if (!data.valuesRequired && !data.refsRequired) {
        VTRACE("#success#\n");
        return S_OK;
    }
    // The basic response's bytes were kept when the response was read: it is not decoded again
    // for each check. Only what kept none (a bare basic response) is read here, and refused.
    const CBlob& kept = response.get_EncodedBasicResponse();
    const CBlob read =
        kept.empty() ? ExctractEncodedBasicOCSPResponse(ExportResponse(response)) : CBlob();
    // Both operands are named blobs of the same type, so basic refers to one of them without a
    // copy; read must therefore stay in scope for the loop below.
    const CBlob& basic = kept.empty() ? read : kept;
    for (const CCachedOcspId& cached : data.referencedOcsp) {
        // The comparison is byte for byte: another response for the same certificate with the same
        // status, but produced at another time, does not count.
        if (cached.encoded() == basic) {
            VTRACE("#success#\n");
            return S_OK;
        }
    }
    VTRACE("#failure# HRESULT: (0x%08x)\n", static_cast<unsigned>(CERT_E_REVOCATION_FAILURE));
    VTRACE(
        "OCSP response, which was used for signature verification, is not in referenced "
        "revocation values\n");
    return CERT_E_REVOCATION_FAILURE;
}
