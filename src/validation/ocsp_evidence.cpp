// The parts of the evidence collection, the sources and the referenced data that handle OCSP
// client responses.
#include <cstring>

#include "atl/atlexcept.h"
#include "ocsp/ocsp_client.h"
#include "validation/evidence.h"
#include "validation/evidenced.h"
#include "validation/extraction.h"
#include "validation/initial.h"
#include "validation/trace.h"

using Trovane::CBlob;
using Trovane::PKI::OCSP::Client::CResponse;

namespace {

// The id-pkix-ocsp-basic type, which tells a reader of an OCSPResponse that its response bytes
// hold a BasicOCSPResponse.
const char kBasicResponseOid[] = "1.3.6.1.5.5.7.48.1.1";

// Export is called twice: without a buffer it reports the size, then it fills a blob of that size.
// The last resize cuts the blob to what the second call reported, so no unused tail ends up in the
// evidence or in a byte comparison.
CBlob ExportResponse(const CResponse& response) {
    unsigned long size = 0;
    response.Export(nullptr, &size);
    CBlob encoded(size);
    response.Export(encoded.pbData(), &size);
    encoded.resize(size);
    return encoded;
}

// The issuer is needed beside the certificate because an OCSP CertID names a certificate by hashes
// of its issuer's name and key plus the serial number.
bool HoldsCertificate(const CResponse& response, ATL2::CCertContext& certificate,
                      const CERT_CONTEXT* issuer) {
    return response.get_SRIndexByCert(certificate.GetHandle(), issuer) !=
           Trovane::PKI::OCSP::Client::kNotFound;
}

}  // namespace

void CValidationData::addRevocationEvidence(const CResponse& ocspResponse,
                                            const CERT_CONTEXT* certificate) {
    // Only a successful OCSP response carries response bytes, so a status such as tryLater throws
    // E_INVALIDARG before anything is added.
    if (ocspResponse.get_Status() != Trovane::PKI::OCSP::successful) {
        VTRACE("Assert FAILED: Trovane::PKI::OCSP::ResponseStatus_successful == "
               "ocspResponse.get_Status()\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    addOcspResponseEvidence(ExportResponse(ocspResponse), certificate);
}

HRESULT CInitialEvidenceImpl::appendOcspResponse(const CResponse& response,
                                                 const CERT_CONTEXT* certificate) {
    VTRACE("#start#\n");
    // This goes first because it throws for an unsuccessful response, which then never reaches
    // m_ocspResponses. That list is optional; without it the response is kept as evidence only.
    m_data.addRevocationEvidence(response, certificate);
    if (m_ocspResponses != nullptr) {
        m_ocspResponses->push_back(response);
    }
    VTRACE("#success#\n");
    return S_OK;
}

std::list<CResponse> CInitialValidation::findOcsp(ATL2::CCertContext& certificate,
                                                  const CERT_CONTEXT* issuer) {
    std::list<CResponse> found;
    // No list gives the same empty result as a list without a match, so callers need not tell the
    // two apart.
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

// ---- referenced OCSP responses ----

CCachedOcspId::CCachedOcspId(const CBlob& encodedBasicResponse) : encoded(encodedBasicResponse) {
    // One response is held in three forms: encoded for hashing and byte comparison, basicResponse
    // for the responder and production time, and response for lookups by certificate.
    basicResponse.decode(encoded);
    // Import is given a whole OCSPResponse, so the bare basic response is wrapped in an envelope
    // with the successful status and the basic type.
    Trovane::PKI::OCSP::CResponseMessage message;
    message.put_responseStatus(Trovane::PKI::OCSP::successful);
    message.put_response(kBasicResponseOid, &encoded);
    CBlob whole = message.encode();
    response.Import(whole.pbData(), static_cast<unsigned long>(whole.cbData()), nullptr);
}

// Identifiers are built on first request and kept per hash algorithm, so a call can change
// idsByAlgorithm although the method is const.
const Trovane::PKI::CAdES::COcspResponsesID& CCachedOcspId::ocspId(
    const Trovane::ASN1::CAlgorithmIdentifierEx& alg) const {
    auto it = idsByAlgorithm.find(alg);
    if (it == idsByAlgorithm.end()) {
        createEntry(alg);
        it = idsByAlgorithm.find(alg);
        if (it == idsByAlgorithm.end()) {
            VTRACE("Exception thrown: E_UNEXPECTED\n");
            ATL::AtlThrow(E_UNEXPECTED);
        }
    }
    return it->second;
}

void CCachedOcspId::createEntry(const Trovane::ASN1::CAlgorithmIdentifierEx& alg) const {
    // Checked before emplace, because the argument would otherwise be built, and the whole
    // response hashed, even for an algorithm already present.
    if (idsByAlgorithm.find(alg) == idsByAlgorithm.end()) {
        idsByAlgorithm.emplace(alg, MakeOcspIdFromBasicOcspResponse(basicResponse, encoded, alg));
    }
}

Trovane::PKI::CAdES::COcspResponsesID MakeOcspIdFromBasicOcspResponse(
    const Trovane::PKI::OCSP::CBasicResponse& basicResponse, const CBlob& encoded,
    const Trovane::ASN1::CAlgorithmIdentifierEx& alg) {
    Trovane::PKI::CAdES::COcspResponsesID id(Trovane::PKI::CAdES::COcspIdentifier(
        basicResponse.get_responderID(), basicResponse.get_producedAt()));
    // The hash covers the bytes as received, not a new encoding of basicResponse, which could
    // differ and give another hash.
    Trovane::ASN1::COtherHash hash = Trovane::ASN1::OtherHashFromBlob(encoded, alg.get_algorithm());
    id.put_ocspRepHash(&hash);
    return id;
}

CBlob FindOCSPById(const std::list<CCachedOcspId>& candidates,
                   const Trovane::PKI::CAdES::COcspResponsesID& id) {
    if (id.get_ocspRepHash() == nullptr) {
        VTRACE("Assert FAILED: ocspId.get_ocspRepHash()\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    const Trovane::ASN1::COtherHashAlgAndValue* hash = id.get_ocspRepHash()->get_otherHash();
    if (hash == nullptr) {
        VTRACE("Assert FAILED: ocspId.get_ocspRepHash()->get_otherHash()\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    // Each candidate's identifier is made with the reference's own hash algorithm, so a SHA-1
    // reference is compared with SHA-1 identifiers. Without a hash there is no algorithm to use,
    // hence the two checks above. The first match wins, and an empty blob means none was found.
    Trovane::ASN1::CAlgorithmIdentifierEx key(hash->get_hashAlgorithm());
    for (const CCachedOcspId& candidate : candidates) {
        if (candidate.ocspId(key) == id) {
            return candidate.encoded;
        }
    }
    return CBlob();
}

// ---- the evidenced validation ----

std::list<CResponse> CEvidencedValidation::findOcsp(ATL2::CCertContext& certificate,
                                                    const CERT_CONTEXT* issuer) {
    std::list<CResponse> found;
    // Searches only the responses the signature data refers to, and returns all that cover the
    // certificate, not just the first.
    for (const CCachedOcspId& cached : referencedData->referencedOcsp) {
        if (HoldsCertificate(cached.response, certificate, issuer)) {
            found.push_back(cached.response);
        }
    }
    return found;
}

HRESULT CEvidenceMatch::appendOcspResponse(const CResponse& response, const CERT_CONTEXT*) {
    VTRACE("#start#\n");
    ReferencedValidationData& data = *referencedData;
    // When neither values nor references are required, any response is accepted without a
    // comparison.
    if (!data.valuesRequired && !data.refsRequired) {
        VTRACE("#success#\n");
        return S_OK;
    }
    // The envelope is removed first, since cached.encoded holds a bare basic response and a whole
    // OCSPResponse would not equal it. The comparison is byte for byte.
    CBlob basic = ExctractEncodedBasicOCSPResponse(ExportResponse(response));
    for (const CCachedOcspId& cached : data.referencedOcsp) {
        if (cached.encoded == basic) {
            VTRACE("#success#\n");
            return S_OK;
        }
    }
    VTRACE("#failure# HRESULT: (0x%08x)\n", static_cast<unsigned>(CERT_E_REVOCATION_FAILURE));
    VTRACE("OCSP response, which was used for signature verification, is not in referenced "
           "revocation values\n");
    return CERT_E_REVOCATION_FAILURE;
}
