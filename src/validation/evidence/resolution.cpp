// Resolving the references a signature's evidence makes (certificates, CRLs, OCSP responses)
// against the candidates its stores and values hold, and gathering what they name.
#include <algorithm>
#include <cstring>
#include <list>
#include <vector>

#include "validation/evidence/extraction_stages.h"

using Trovane::CBlob;

namespace EvidenceExtraction {

namespace {

const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

// Whether the certificate is one of data.embeddedCerts, which hold exactly the candidates of
// embedded (null: not known here, asked of the store).
bool Embedded(ReferencedValidationData& data, const CertLists* embedded, PCCERT_CONTEXT cert) {
    if (embedded == nullptr) {
        trv::work::Count(trv::work::Event::kEvidenceStoreLookups);
        return InStore(data.embeddedCerts, cert);
    }
    // As the store's look-up of an existing certificate compares: by the exact encoding.
    for (const std::list<CCachedCertId>* list : *embedded) {
        for (const CCachedCertId& candidate : *list) {
            if (candidate.cbEncoded() == cert->cbCertEncoded &&
                std::memcmp(candidate.pbEncoded(), cert->pbCertEncoded, cert->cbCertEncoded) == 0) {
                return true;
            }
        }
    }
    return false;
}

// Whether finds among list may be kept for the later extractions of the verification.
bool Stable(const KeptResolutions* kept, const void* list) {
    return kept != nullptr &&
           std::find(kept->stable.begin(), kept->stable.end(), list) != kept->stable.end();
}

// The first certificate of the lists the reference names, and the list and candidate it is.
ATL2::CCertContext FindCertWhere(const CertLists& lists, const Trovane::ASN1::COtherCertID& id,
                                 bool relaxed, bool namesEitherOrder, const void*& where,
                                 const CCachedCertId** candidate = nullptr) {
    for (const std::list<CCachedCertId>* list : lists) {
        const CCachedCertId* found = FindCertCandidate(*list, id, relaxed, namesEitherOrder);
        if (found != nullptr) {
            PCCERT_CONTEXT cert = CertCreateCertificateContext(
                ATL2::kDefaultEncoding, found->pbEncoded(), static_cast<DWORD>(found->cbEncoded()));
            if (cert == nullptr) {
                Raise(trv::hresult_of_last_error(), "Exception thrown: hr\n");
            }
            where = list;
            if (candidate != nullptr) {
                *candidate = found;
            }
            return ATL2::CCertContext(cert);
        }
    }
    return ATL2::CCertContext();
}

// slots: the kept resolutions of these identifiers, from at (null: none kept).
void ResolveCrls(ReferencedValidationData& data, const CrlLists& crls,
                 const Trovane::PKI::CAdES::CCRLListID& ids, Raiser raise, bool namesEitherOrder,
                 const KeptResolutions* kept, std::vector<ATL2::CCRLContext>* slots, size_t& at) {
    for (const Trovane::PKI::CAdES::CCrlValidatedID& id : ids) {
        ATL2::CCRLContext* slot = nullptr;
        if (slots != nullptr) {
            if (slots->size() <= at) {
                slots->resize(at + 1);
            }
            slot = &(*slots)[at++];
        }
        ATL2::CCRLContext crl;
        if (slot != nullptr && !slot->IsEmpty()) {
            crl = *slot;
        }
        for (size_t i = 0; crl.IsEmpty() && i < crls.size(); ++i) {
            crl.Attach(FindCRLById(*crls[i], id, namesEitherOrder));
            if (!crl.IsEmpty() && slot != nullptr && Stable(kept, crls[i])) {
                *slot = crl;
            }
        }
        if (crl.IsEmpty()) {
            raise(kNotFound, "CRL from revRefs not found in revVals\n");
        }
        if (!CertAddCRLContextToStore(data.referencedCerts, crl, CERT_STORE_ADD_ALWAYS, nullptr)) {
            raise(trv::hresult_of_last_error(), "Exception thrown: _hr\n");
        }
    }
}

void ResolveOcsps(ReferencedValidationData& data, const OcspLists& ocsps,
                  const Trovane::PKI::CAdES::COcspListID& ids, Raiser raise, bool namesEitherOrder,
                  const KeptResolutions* kept, std::vector<const CCachedOcspId*>* slots,
                  size_t& at) {
    for (const Trovane::PKI::CAdES::COcspResponsesID& id : ids) {
        const CCachedOcspId** slot = nullptr;
        // A reference without a hash names a response by responder and time alone: another
        // message's response of the same responder and second may come first. Searched always.
        if (slots != nullptr && id.get_ocspRepHash() != nullptr) {
            if (slots->size() <= at) {
                slots->resize(at + 1, nullptr);
            }
            slot = &(*slots)[at];
        }
        if (slots != nullptr) {
            ++at;
        }
        const CCachedOcspId* found = slot != nullptr ? *slot : nullptr;
        for (size_t i = 0; found == nullptr && i < ocsps.size(); ++i) {
            found = FindOcspCandidate(*ocsps[i], id, namesEitherOrder);
            if (found != nullptr && slot != nullptr && Stable(kept, ocsps[i])) {
                *slot = found;
            }
        }
        if (found == nullptr) {
            raise(kNotFound, "OCSP response from revRefs not found in revVals\n");
        }
        // The candidate as read, its response and identifiers shared: not imported again. One
        // given as a whole OCSPResponse is kept, as before, as its basic response alone.
        if (found->givenWhole) {
            data.referencedOcsp.emplace_back(found->encoded());
        } else {
            data.referencedOcsp.push_back(*found);
        }
    }
}

}  // namespace

ATL2::CCertContext FindCertIn(const CertLists& lists, const Trovane::ASN1::COtherCertID& id,
                              bool relaxed, bool namesEitherOrder,
                              const CCachedCertId** candidate) {
    const void* where = nullptr;
    return FindCertWhere(lists, id, relaxed, namesEitherOrder, where, candidate);
}

void AddReferencedIn(ReferencedValidationData& data, const CertLists* embedded, PCCERT_CONTEXT cert,
                     Raiser raise) {
    if (!CertAddCertificateContextToStore(data.referencedCerts, cert, CERT_STORE_ADD_ALWAYS,
                                          nullptr)) {
        raise(trv::hresult_of_last_error(), "Exception thrown: hr\n");
    }
    if (Embedded(data, embedded, cert) &&
        !CertAddCertificateContextToStore(data.referencedEmbeddedCerts, cert, CERT_STORE_ADD_ALWAYS,
                                          nullptr)) {
        raise(trv::hresult_of_last_error(), "Exception thrown: hr\n");
    }
}

void ResolveIn(ReferencedValidationData& data, const CertLists& certs, const CrlLists& crls,
               const OcspLists& ocsps, const CertRefLists& certRefs, const RevRefLists& revRefs,
               Raiser raise, bool namesEitherOrder, const CertLists* embedded,
               const KeptResolutions* kept) {
    SignerEvidence::Resolved* resolved = nullptr;
    if (kept != nullptr && kept->resolved != nullptr) {
        resolved = kept->resolved;
        if (resolved->namesEitherOrder != namesEitherOrder) {
            *resolved = SignerEvidence::Resolved();  // kept for the other name comparison
            resolved->namesEitherOrder = namesEitherOrder;
        }
    }
    for (const Trovane::PKI::CAdES::CCompleteCertificateRefs* refs : certRefs) {
        const bool own = resolved != nullptr && refs == kept->certRefs;
        if (own && resolved->certs.size() < refs->size()) {
            resolved->certs.resize(refs->size());  // one slot per reference, made at once
        }
        size_t at = 0;
        for (const Trovane::ASN1::COtherCertID& ref : *refs) {
            ATL2::CCertContext* slot = nullptr;
            if (own) {
                if (resolved->certs.size() <= at) {
                    resolved->certs.resize(at + 1);
                }
                slot = &resolved->certs[at++];
            }
            ATL2::CCertContext cert;
            if (slot != nullptr && !slot->IsEmpty()) {
                cert = *slot;
            } else {
                const void* where = nullptr;
                cert = FindCertWhere(certs, ref, true, namesEitherOrder, where);
                if (!cert.IsEmpty() && slot != nullptr && Stable(kept, where)) {
                    *slot = cert;
                }
            }
            if (cert.IsEmpty()) {
                raise(kNotFound, "Certificate from certRefs not found\n");
            }
            AddReferencedIn(data, embedded, cert, raise);
        }
    }
    for (const Trovane::PKI::CAdES::CCompleteRevocationRefs* refs : revRefs) {
        const bool own = resolved != nullptr && refs == kept->revRefs;
        size_t crlAt = 0, ocspAt = 0;
        for (const Trovane::PKI::CAdES::CCrlOcspRef& ref : *refs) {
            if (ref.get_crlids() != nullptr) {
                ResolveCrls(data, crls, *ref.get_crlids(), raise, namesEitherOrder, kept,
                            own ? &resolved->crls : nullptr, crlAt);
            }
            if (ref.get_ocspids() != nullptr) {
                ResolveOcsps(data, ocsps, *ref.get_ocspids(), raise, namesEitherOrder, kept,
                             own ? &resolved->ocsps : nullptr, ocspAt);
            }
        }
    }
}

}  // namespace EvidenceExtraction
