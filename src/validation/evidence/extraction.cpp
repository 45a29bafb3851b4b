// Reading back the validation evidence a CAdES signature (or a time-stamp token beside it)
// carries, and building the referenced validation data from it: one pipeline over the stages of
// extraction_stages.h, whether the verification kept the signer's evidence or not, and for a
// signature whose evidence was read from elsewhere (XAdES properties).
#include "validation/evidence/extraction.h"

#include <algorithm>
#include <list>
#include <vector>

#include "atl/atlexcept.h"
#include "common/verify_stage.h"
#include "validation/engine/trace.h"
#include "validation/evidence/extraction_stages.h"

using Trovane::CBlob;

namespace EvidenceExtraction {

void Raise(HRESULT hr, const char* line) {
    VTRACE("%s", line);
    ATL::AtlThrow(hr);
}

void Check(HRESULT hr, const char* line) {
    if (hr != S_OK) {
        Raise(FAILED(hr) ? hr : E_FAIL, line);
    }
}

}  // namespace EvidenceExtraction

using namespace EvidenceExtraction;

namespace {

// The evidence read for one extraction beside the last message's (which a verification keeps for
// all of its extractions): that of each message before the last, then what the caller hands
// over, its references brought to the searched form.
struct OwnEvidence {
    std::vector<SignerEvidence::Shared> messages;
    const ExtraEvidence* extra = nullptr;
    Trovane::PKI::CAdES::CCompleteCertificateRefs extraCertRefs;
    Trovane::PKI::CAdES::CCompleteRevocationRefs extraRevRefs;
};

// The messages before the last (the first read at signerIndex, the others at outerSignerIndex),
// and extra when given. An OCSP value that the last message's values, read already in this
// verification, hold too takes their reading of it.
void ReadOwn(OwnEvidence& own, const std::vector<HCRYPTMSG>& messages, unsigned int signerIndex,
             unsigned int outerSignerIndex, const ExtraEvidence* extra,
             const CRYPT_ATTRIBUTES* const* firstRead, const SignerEvidence& last) {
    const Trovane::PKI::CAdES::CRevocationValues* known = &last.RevValues();
    for (size_t m = 0; m + 1 < messages.size(); ++m) {
        own.messages.push_back(
            m == 0 && firstRead != nullptr
                ? ReadShared(*firstRead, known)
                : ReadShared(messages[m], m == 0 ? signerIndex : outerSignerIndex, known));
    }
    own.extra = extra;
    if (extra != nullptr) {
        if (!extra->certRefs.empty()) {
            own.extraCertRefs = Searched(extra->certRefs);
        }
        if (!extra->revRefs.empty()) {
            own.extraRevRefs = Searched(extra->revRefs);
        }
    }
}

// Adds to fresh each value of values that last's value store does not hold. That store holds
// exactly last's values (each made a context there), so the bytes are compared with those; a
// value that is no certificate is fresh and raises where the store of fresh values is made.
// The values are not copied: own and extra outlive the store made of them.
void AddFreshValues(const Trovane::ASN1::CCertificateValues& values, const SignerEvidence& last,
                    std::vector<const CBlob*>& fresh) {
    const Trovane::ASN1::CCertificateValues& held = last.CertValues();
    for (const CBlob& value : values) {
        if (std::find(held.begin(), held.end(), value) == held.end()) {
            fresh.push_back(&value);
        }
    }
}

// The certificate values: the last message's as kept and, in a store of their own before them,
// those of own that the last does not carry. Returns that store (empty when there are none).
ATL2::CCertStore OpenValueStores(ReferencedValidationData& data, const OwnEvidence& own,
                                 const SignerEvidence& last) {
    std::vector<const CBlob*> fresh;
    for (const SignerEvidence::Shared& read : own.messages) {
        AddFreshValues(ValueOrEmpty(read.certValues), last, fresh);
    }
    if (own.extra != nullptr) {
        AddFreshValues(own.extra->certValues, last, fresh);
    }
    if (fresh.empty()) {
        // Nothing of their own (a token carries no values, as a rule): the last store holds all
        // of them, as a collection of it alone would.
        data.valueCerts = last.valueCerts;
        return ATL2::CCertStore();
    }
    ATL2::CCertStore ownValues = ValueStore(fresh);
    Check(data.valueCerts.Open(CERT_STORE_PROV_COLLECTION, 0, ATL2::EmptyProv, 0, nullptr));
    Check(data.valueCerts.AddStoreToCollection(ownValues, 0, 0));
    Check(data.valueCerts.AddStoreToCollection(last.valueCerts, 0, 0));
    return ownValues;
}

// The messages' stores in one collection, the last message's as kept. Returns those opened here.
std::vector<ATL2::CCertStore> OpenMessageStores(ReferencedValidationData& data,
                                                const std::vector<HCRYPTMSG>& messages,
                                                const SignerEvidence& last) {
    std::vector<ATL2::CCertStore> ownMessages;
    if (messages.size() <= 1) {
        // The last message alone (or the store standing for it): its kept store is what a
        // collection of it would hold (nothing is ever added to the messages' stores).
        data.messageStores = last.messageStore;
        return ownMessages;
    }
    Check(data.messageStores.Open(CERT_STORE_PROV_COLLECTION, 0, ATL2::EmptyProv, 0, nullptr));
    for (size_t m = 0; m + 1 < messages.size(); ++m) {
        ownMessages.push_back(MessageStore(messages[m]));
        Check(data.messageStores.AddStoreToCollection(ownMessages.back(), 0, 0));
    }
    Check(data.messageStores.AddStoreToCollection(last.messageStore, 0, 0));
    return ownMessages;
}

// The candidates of every store searched, in the order searched.
struct Candidates {
    std::list<std::list<CCachedCertId>> listed;  // those listed by this extraction
    CertLists all;                               // of every store searched
    CertLists embedded;                          // of data.embeddedCerts: messages' and values'
};

// The candidates of the members of data.allCerts, each in its order: the system stores' and the
// last message's as kept for the verification (the last message's at the end), the others listed
// here.
void ListCandidates(Candidates& out, const ReferencedValidationData& data,
                    const std::vector<Member>& members,
                    const std::vector<ATL2::CCertStore>& ownMessages,
                    const ATL2::CCertStore& ownValues, const SignerEvidence& last) {
    auto list = [&](HCERTSTORE store) {
        out.listed.emplace_back();
        AppendCertCandidates(store, out.listed.back());
        out.all.push_back(&out.listed.back());
    };
    // Sized once: each growth of these short vectors was an allocation of its own.
    out.all.reserve(members.size() + ownMessages.size() + 2);
    out.embedded.reserve(ownMessages.size() + 3);
    for (const Member& member : members) {
        if (member.candidates != nullptr) {
            out.all.push_back(member.candidates);
        } else if (member.store == data.messageStores.GetHandle()) {
            for (const ATL2::CCertStore& store : ownMessages) {
                list(store);
                out.embedded.push_back(out.all.back());
            }
        } else if (member.store == data.valueCerts.GetHandle()) {
            if (!ownValues.IsEmpty()) {
                list(ownValues);
                out.embedded.push_back(out.all.back());
            }
        } else {
            list(member.store);
        }
    }
    out.all.insert(out.all.end(), {last.messageCerts, &last.valueCertCandidates});
    out.embedded.insert(out.embedded.end(), {last.messageCerts, &last.valueCertCandidates});
}

// Every reference resolved, each list in the order the messages and extra come: certificates
// among the candidates; CRLs among the values' CRLs, then the messages' own, then, where evidence
// was read from text (extra's, or the whole evidence's: fromText), those of every store searched;
// OCSP responses among the values'. Names read from text match in either RDN order. What the last
// message's references resolve to among the system stores kept (kept) and its own candidates is
// kept in last for the verification's later extractions.
void ResolveAll(ReferencedValidationData& data, const OwnEvidence& own, SignerEvidence& last,
                const std::vector<ATL2::CCertStore>& ownMessages, const Candidates& candidates,
                const std::vector<Member>& members, bool fromText) {
    std::list<CCachedCrlId> ownCrls, extraCrls, ownMessageCrls, everyStoreCrls;
    std::list<CCachedOcspId> ownOcsps, extraOcsps;
    CertRefLists certRefs;
    RevRefLists revRefs;
    certRefs.reserve(own.messages.size() + 2);
    revRefs.reserve(own.messages.size() + 2);
    for (const SignerEvidence::Shared& read : own.messages) {
        AppendValueCrls(ValueOrEmpty(read.revValues), ownCrls);
        AppendValueOcsps(read.revValues, ownOcsps);
        certRefs.push_back(&ValueOrEmpty(read.certRefs));
        revRefs.push_back(&ValueOrEmpty(read.revRefs));
    }
    certRefs.push_back(&last.CertRefs());
    revRefs.push_back(&last.RevRefs());
    if (own.extra != nullptr) {
        AppendValueCrls(own.extra->revValues, extraCrls);
        AppendValueOcsps(own.extra->revValues, extraOcsps);
        certRefs.push_back(&own.extraCertRefs);
        revRefs.push_back(&own.extraRevRefs);
    }
    for (const ATL2::CCertStore& store : ownMessages) {
        AppendCrlCandidates(store, ownMessageCrls);
    }
    const bool readFromText = fromText || own.extra != nullptr;
    if (readFromText) {
        // No message carries the CRLs of text evidence: the stores searched for certificates may.
        // A signature's time-stamps take its evidence as extra, so they resolve its references
        // where the signature's own extraction does.
        AppendCrlCandidates(data.allCerts, everyStoreCrls);
    }
    KeptResolutions kept{&last.resolved, &last.CertRefs(), &last.RevRefs(), {}};
    kept.stable.reserve(members.size() + 5);
    for (const Member& member : members) {
        if (member.candidates != nullptr) {
            kept.stable.push_back(member.candidates);
        }
    }
    kept.stable.insert(kept.stable.end(), {last.messageCerts, &last.valueCertCandidates,
                                           &last.valueCrls, last.messageCrls, &last.valueOcsps});
    ResolveIn(
        data, candidates.all,
        {&ownCrls, &last.valueCrls, &extraCrls, &ownMessageCrls, last.messageCrls, &everyStoreCrls},
        {&ownOcsps, &last.valueOcsps, &extraOcsps}, certRefs, revRefs, Raise, readFromText,
        &candidates.embedded, &kept);
}

// Revocation values without revocation references (a XAdES-T carrying its evidence, the
// long-term shape of the baseline profiles) stand for themselves: each CRL and OCSP response is
// evidence as a referenced one would be. With references only the referenced ones count, since
// the references are what the sig-and-refs time-stamp covers.
void AdoptRevocationValues(ReferencedValidationData& data,
                           const Trovane::PKI::CAdES::CRevocationValues& revValues) {
    if (revValues.get_crlVals() != nullptr) {
        for (const CBlob& crl : *revValues.get_crlVals()) {
            if (!CertAddEncodedCRLToStore(data.referencedCerts, ATL2::kDefaultEncoding,
                                          crl.pbData(), static_cast<DWORD>(crl.cbData()),
                                          CERT_STORE_ADD_USE_EXISTING, nullptr)) {
                Raise(trv::hresult_of_last_error(), "Exception thrown: _hr\n");
            }
        }
    }
    if (revValues.get_ocspVals() != nullptr) {
        for (const CBlob& response : *revValues.get_ocspVals()) {
            data.referencedOcsp.emplace_back(response);
        }
    }
}

// The pipeline, with the last message's evidence read (once) into last. signature: the evidence
// of a signature without messages, given as last (null: of messages).
std::unique_ptr<ReferencedValidationData> Extract(
    const std::vector<HCRYPTMSG>& messages, unsigned int signerIndex, unsigned int& status,
    HCERTSTORE additionalStore, const SignaturePolicy* policy, bool timeStamp,
    unsigned int outerSignerIndex, const ExtraEvidence* extra, SignerEvidence& last,
    const CRYPT_ATTRIBUTES* const* firstRead, const CRYPT_ATTRIBUTES* firstSigned,
    const SignatureEvidence* signature = nullptr) {
    OwnEvidence own;
    ReadOwn(own, messages, signerIndex, outerSignerIndex, extra, firstRead, last);
    last.Read();

    std::unique_ptr<ReferencedValidationData> data(new ReferencedValidationData);
    status = Trovane::kStageEvidenceMatch;
    last.Prepare();
    const ATL2::CCertStore ownValues = OpenValueStores(*data, own, last);
    const std::vector<ATL2::CCertStore> ownMessages = OpenMessageStores(*data, messages, last);
    std::vector<Member> members;
    OpenStores(*data, additionalStore, policy, nullptr, members, &last.systemStores);
    Candidates candidates;
    ListCandidates(candidates, *data, members, ownMessages, ownValues, last);

    SignerAndReferenced(*data, messages.empty() ? nullptr : messages.front(), signerIndex, policy,
                        timeStamp, status, candidates.all, &candidates.embedded, firstSigned,
                        signature != nullptr ? &signature->signerId : nullptr);
    ResolveAll(*data, own, last, ownMessages, candidates, members, signature != nullptr);
    if (signature != nullptr && signature->valuesStandAlone) {
        AdoptRevocationValues(*data, last.RevValues());
    }
    return data;
}

}  // namespace

std::unique_ptr<ReferencedValidationData> ExtractReferencedValidationData(
    const std::vector<HCRYPTMSG>& messages, unsigned int signerIndex, unsigned int& status,
    HCERTSTORE additionalStore, const SignaturePolicy& policy, bool timeStamp,
    unsigned int outerSignerIndex, const ExtraEvidence* extra, SignerEvidence* last,
    const CRYPT_ATTRIBUTES* const* firstRead, const CRYPT_ATTRIBUTES* firstSigned) {
    status = Trovane::kStageEvidenceRead;
    if (messages.empty() || messages.front() == nullptr) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    const unsigned int lastIndex = messages.size() == 1 ? signerIndex : outerSignerIndex;
    if (last != nullptr && last->Of(messages.back(), lastIndex)) {
        return Extract(messages, signerIndex, status, additionalStore, &policy, timeStamp,
                       outerSignerIndex, extra, *last, firstRead, firstSigned);
    }
    // Nothing kept for this verification: the last message's evidence is read for this call.
    SignerEvidence alone(messages.back(), lastIndex);
    return Extract(messages, signerIndex, status, additionalStore, &policy, timeStamp,
                   outerSignerIndex, extra, alone, firstRead, firstSigned);
}

std::unique_ptr<ReferencedValidationData> ExtractReferencedValidationData(
    const SignatureEvidence& signature, unsigned int& status, HCERTSTORE additionalStore,
    const SignaturePolicy* policy) {
    status = Trovane::kStageEvidenceRead;
    // What the signature embeds beside its values stands where a message's store would.
    ATL2::CCertStore own;
    Check(own.Open(CERT_STORE_PROV_MEMORY, 0, ATL2::EmptyProv, 0, nullptr));
    if (signature.verifiedWith != nullptr) {
        CertAddCertificateContextToStore(own, signature.verifiedWith, CERT_STORE_ADD_ALWAYS,
                                         nullptr);
    }
    SignerEvidence alone(signature.read, own);
    return Extract({}, 0, status, additionalStore, policy, false, 0, nullptr, alone, nullptr,
                   nullptr, &signature);
}
