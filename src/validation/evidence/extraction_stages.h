// The stages of an evidence extraction, one file each: the evidence read (evidence_read.cpp), the
// stores it is searched in (evidence_stores.cpp), the signer's certificate found and checked
// (signer_identification.cpp) and the references resolved (resolution.cpp). extraction.cpp runs
// them in that order.
#pragma once

#include <list>
#include <memory>
#include <vector>

#include "support/work.h"
#include "validation/evidence/extraction.h"

namespace EvidenceExtraction {

using CertLists = std::vector<const std::list<CCachedCertId>*>;
using CrlLists = std::vector<const std::list<CCachedCrlId>*>;
using OcspLists = std::vector<const std::list<CCachedOcspId>*>;
using CertRefLists = std::vector<const Trovane::PKI::CAdES::CCompleteCertificateRefs*>;
using RevRefLists = std::vector<const Trovane::PKI::CAdES::CCompleteRevocationRefs*>;
using Raiser = void (*)(HRESULT, const char*);

// Traces line and throws hr: the extraction's own failures.
[[noreturn]] void Raise(HRESULT hr, const char* line);
// Raise unless hr is S_OK (a success other than S_OK raises E_FAIL).
void Check(HRESULT hr, const char* line = "Assert FAILED: SUCCEEDED(hr)\n");

// Reading. The references brought, in place, to the form their search compares: each hash in the
// bare SHA-1 form in the otherHash form, as the candidates' identifiers carry it.
void ToSearched(Trovane::PKI::CAdES::CCompleteCertificateRefs& refs);
void ToSearched(Trovane::PKI::CAdES::CCompleteRevocationRefs& refs);

// A copy of refs brought to the searched form, for references the caller keeps as they are.
template <class Refs>
Refs Searched(const Refs& refs) {
    trv::work::Count(trv::work::Event::kEvidenceCopies);
    Refs searched(refs);
    ToSearched(searched);
    return searched;
}

// ExtractAttributes for one message, each attribute's value shared rather than copied, its
// references in the searched form. known: revocation values of the same verification read
// already, whose reading of an OCSP value with the same octets is taken (null: none).
SignerEvidence::Shared ReadShared(HCRYPTMSG message, unsigned int signerIndex,
                                  const Trovane::PKI::CAdES::CRevocationValues* known = nullptr);
// The same from the signer's unsigned attributes as read already (null: it has none).
SignerEvidence::Shared ReadShared(const CRYPT_ATTRIBUTES* attributes,
                                  const Trovane::PKI::CAdES::CRevocationValues* known = nullptr);

template <class T>
const T& ValueOrEmpty(const std::shared_ptr<const T>& value) {
    static const T* empty = new T;  // never freed
    return value ? *value : *empty;
}

// Stores. A memory store of the certificate values (a value met twice is kept once).
ATL2::CCertStore ValueStore(const Trovane::ASN1::CCertificateValues& certValues);
// The same for values held elsewhere, in this order.
ATL2::CCertStore ValueStore(const std::vector<const Trovane::CBlob*>& certValues);
// The message's own store of certificates and CRLs.
ATL2::CCertStore MessageStore(HCRYPTMSG message);
void AppendCertCandidates(HCERTSTORE store, std::list<CCachedCertId>& out);
void AppendCrlCandidates(HCERTSTORE store, std::list<CCachedCrlId>& out);
// The CRL and OCSP candidates of the revocation values, in their order.
void AppendValueCrls(const Trovane::PKI::CAdES::CRevocationValues& revValues,
                     std::list<CCachedCrlId>& out);
void AppendValueOcsps(const Trovane::PKI::CAdES::CRevocationValues& revValues,
                      std::list<CCachedOcspId>& out);
// The same for values read and shared (null: none): the candidates hold the responses' bytes
// with them rather than copies.
void AppendValueOcsps(
    const std::shared_ptr<const Trovane::PKI::CAdES::CRevocationValues>& revValues,
    std::list<CCachedOcspId>& out);

// A store of data.allCerts and, for a system store kept for the verification, its candidates.
struct Member {
    HCERTSTORE store;
    const std::list<CCachedCertId>* candidates;
};

// Opens the stores an evidence search looks in, over data's message stores and value certificates
// (both open already): what the signature embeds, the user's system stores, the caller's
// additional store and the trust anchors (the policy's own when it names them). members receives
// the stores of data.allCerts in the order they were added. kept: the system stores of the
// verification. Failures go to raise (null: Raise), which must throw.
void OpenStores(ReferencedValidationData& data, HCERTSTORE additionalStore,
                const SignaturePolicy* policy, Raiser raise, std::vector<Member>& members,
                SystemStores* kept = nullptr);

// The signer. Its certificate found among certs and checked (status: the stage reached), then
// the stores of the referenced certificates opened with it in them when its attributes name it.
// embedded: the candidates data.embeddedCerts holds (null: asked of the store). signedRead: the
// signer's signed attributes as read already (null: read from first). named: the identifier a
// signature without a message names its signer by (see SignatureEvidence), found as it says and
// not checked against a sid (null: first's signer, by its attributes and sid; policy then given).
void SignerAndReferenced(ReferencedValidationData& data, HCRYPTMSG first, unsigned int signerIndex,
                         const SignaturePolicy* policy, bool timeStamp, unsigned int& status,
                         const CertLists& certs, const CertLists* embedded,
                         const CRYPT_ATTRIBUTES* signedRead = nullptr,
                         const Trovane::ASN1::COtherCertID* named = nullptr);

// Resolution. The first certificate of the lists (in their order) the reference names, a new
// context; candidate (when given) is set to the candidate it was made from.
ATL2::CCertContext FindCertIn(const CertLists& lists, const Trovane::ASN1::COtherCertID& id,
                              bool relaxed, bool namesEitherOrder = false,
                              const CCachedCertId** candidate = nullptr);
// Adds cert to the referenced certificates of data, and to its referenced embedded ones when the
// signature embeds it, as the candidates of embedded tell (null: asked of the store).
void AddReferencedIn(ReferencedValidationData& data, const CertLists* embedded, PCCERT_CONTEXT cert,
                     Raiser raise);
// What a search may take from the resolutions of the last message's signer kept for the
// verification: those of its references, the candidate lists every extraction searches.
struct KeptResolutions {
    SignerEvidence::Resolved* resolved;
    const Trovane::PKI::CAdES::CCompleteCertificateRefs* certRefs;
    const Trovane::PKI::CAdES::CCompleteRevocationRefs* revRefs;
    std::vector<const void*> stable;  // candidate lists whose finds may be kept
};

// Each reference of certRefs and revRefs (each list in its order, made by ToSearched) resolved
// among the candidates (each list in its order, as if joined): certificates by hash (issuerSerial
// optional), CRLs likewise, OCSP responses without a hash by responder and producedAt. A
// reference that does not resolve goes to raise (0x80070490), which must throw.
// embedded: as in AddReferencedIn. kept: resolutions to take and keep (null: none).
void ResolveIn(ReferencedValidationData& data, const CertLists& certs, const CrlLists& crls,
               const OcspLists& ocsps, const CertRefLists& certRefs, const RevRefLists& revRefs,
               Raiser raise, bool namesEitherOrder, const CertLists* embedded = nullptr,
               const KeptResolutions* kept = nullptr);

}  // namespace EvidenceExtraction
