// The stores an evidence search looks in: what the signature embeds (its messages' certificates
// and its certificate values), the user's system stores, the caller's additional store and the
// trust anchors; and the candidates listed from them.
#include <cwchar>
#include <memory>
#include <utility>
#include <vector>

#include "validation/evidence/extraction_stages.h"

using Trovane::CBlob;

namespace EvidenceExtraction {

namespace {

// The value is the sum 0x10000 (current user) + 0x8000 (read-only) + 0x80 (shared contexts).
const DWORD kSystemStoreFlags = 0x18080;  // current user, read-only, shared contexts

// The system store name, from kept when given, else opened here.
HRESULT OpenSystem(SystemStores* kept, const wchar_t* name, ATL2::CCertStore& store,
                   const std::list<CCachedCertId>*& candidates) {
    // Cleared first so that a store opened directly below comes back with a null list, which tells
    // the caller that no candidates were listed for it.
    candidates = nullptr;
    if (kept != nullptr) {
        return kept->Open(name, store, candidates);
    }
    return store.Open(CERT_STORE_PROV_SYSTEM_W, 0, ATL2::EmptyProv, kSystemStoreFlags, name);
}

}  // namespace

namespace {

// This pair of overloads lets one template walk both a list of blobs and a vector of pointers to
// blobs; the pointers must not be null.
const CBlob& ValueOf(const CBlob& value) {
    return value;
}
const CBlob& ValueOf(const CBlob* value) {
    return *value;
}

// Builds a memory store from the encoded certificates. One value that does not decode raises and
// no store is returned, while an empty list gives an empty store.
template <class Values>
ATL2::CCertStore ValueStoreOf(const Values& certValues) {
    ATL2::CCertStore store;
    Check(store.Open(CERT_STORE_PROV_MEMORY, 0, ATL2::EmptyProv, 0, nullptr));
    for (const auto& each : certValues) {
        const CBlob& value = ValueOf(each);
        PCCERT_CONTEXT cert = CertCreateCertificateContext(ATL2::kDefaultEncoding, value.pbData(),
                                                           static_cast<DWORD>(value.cbData()));
        if (cert == nullptr) {
            Raise(trv::hresult_of_last_error(), "Assert FAILED: SUCCEEDED(hr)\n");
        }
        BOOL added = CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_NEW, nullptr);
        // The error is read before the context is freed, since a later API call may overwrite the
        // thread's last error.
        HRESULT hr = added ? S_OK : trv::hresult_of_last_error();
        // The store holds its own copy of the certificate, so the local context is released
        // whether or not the add succeeded.
        CertFreeCertificateContext(cert);
        // CERT_STORE_ADD_NEW refuses a certificate that is already there with CRYPT_E_EXISTS. The
        // same certificate given twice is therefore stored once and is no error.
        if (!added && hr != CRYPT_E_EXISTS) {
            Raise(hr, "Assert FAILED: SUCCEEDED(hr)\n");
        }
    }
    return store;
}

}  // namespace

ATL2::CCertStore ValueStore(const Trovane::ASN1::CCertificateValues& certValues) {
    return ValueStoreOf(certValues);
}

ATL2::CCertStore ValueStore(const std::vector<const CBlob*>& certValues) {
    return ValueStoreOf(certValues);
}

ATL2::CCertStore MessageStore(HCRYPTMSG message) {
    ATL2::CCertStore store;
    Check(store.Open(CERT_STORE_PROV_MSG, ATL2::kDefaultEncoding, ATL2::EmptyProv, 0, message));
    return store;
}

void AppendCertCandidates(HCERTSTORE store, std::list<CCachedCertId>& out) {
    // Each enumeration call frees the context passed to it, so the loop releases nothing itself.
    // Running on until null also releases the last one.
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;) {
        trv::work::Count(trv::work::Event::kEvidenceCandidates);
        out.emplace_back(c);
    }
}

void AppendCrlCandidates(HCERTSTORE store, std::list<CCachedCrlId>& out) {
    for (PCCRL_CONTEXT c = nullptr; (c = CertEnumCRLsInStore(store, c)) != nullptr;) {
        out.emplace_back(c->pbCrlEncoded, c->cbCrlEncoded);
    }
}

void AppendValueCrls(const Trovane::PKI::CAdES::CRevocationValues& revValues,
                     std::list<CCachedCrlId>& out) {
    if (revValues.get_crlVals() != nullptr) {
        for (const CBlob& crl : *revValues.get_crlVals()) {
            out.emplace_back(crl);
        }
    }
}

void AppendValueOcsps(const Trovane::PKI::CAdES::CRevocationValues& revValues,
                      std::list<CCachedOcspId>& out) {
    if (revValues.get_ocspVals() != nullptr) {
        size_t i = 0;
        for (const CBlob& response : *revValues.get_ocspVals()) {
            // The index advances in step with the list, so the second response is paired with
            // reading 1. Skipping a response without advancing it would attach the wrong reading
            // to those that follow.
            out.emplace_back(response, revValues.get_ocspReadShared(i++));
        }
    }
}

// Null values add nothing. Each candidate shares ownership of the whole revocation values, so the
// caller may drop its own pointer while the candidates live on.
void AppendValueOcsps(
    const std::shared_ptr<const Trovane::PKI::CAdES::CRevocationValues>& revValues,
    std::list<CCachedOcspId>& out) {
    if (revValues != nullptr && revValues->get_ocspVals() != nullptr) {
        size_t i = 0;
        for (const CBlob& response : *revValues->get_ocspVals()) {
            // The response's bytes held with the values they are part of, which never change.
            out.emplace_back(std::shared_ptr<const CBlob>(revValues, &response),
                             revValues->get_ocspReadShared(i++));
        }
    }
}

// The message and value stores in data must be open before this call, because both are joined to
// the collections here. Each store that joins allCerts is also appended to members, in the same
// order, with its listed candidates or null when there are none.
void OpenStores(ReferencedValidationData& data, HCERTSTORE additionalStore,
                const SignaturePolicy* policy, Raiser raise, std::vector<Member>& members,
                SystemStores* kept) {
    if (raise == nullptr) {
        raise = Raise;
    }
    // Anything but S_OK raises: a failure keeps its code, while a success code such as S_FALSE is
    // turned into E_FAIL so that the raised value is always an error.
    auto check = [raise](HRESULT hr) {
        if (hr != S_OK) {
            raise(FAILED(hr) ? hr : E_FAIL, "Assert FAILED: SUCCEEDED(hr)\n");
        }
    };
    check(data.embeddedCerts.Open(CERT_STORE_PROV_COLLECTION, 0, ATL2::EmptyProv, 0, nullptr));
    check(data.embeddedCerts.AddStoreToCollection(data.messageStores, 0, 0));
    check(data.embeddedCerts.AddStoreToCollection(data.valueCerts, 0, 0));

    check(data.allCerts.Open(CERT_STORE_PROV_COLLECTION, 0, ATL2::EmptyProv, 0, nullptr));
    // At most four stores are added here: the three user stores, and the system Root store when a
    // policy replaces it.
    data.openedStores.reserve(data.openedStores.size() + 4);
    // Eight is the most this call can add: three user stores, the message store, the value store,
    // the additional store, Root and the policy's trust points.
    members.reserve(members.size() + 8);
    for (const wchar_t* name : {L"My", L"CA", L"AddressBook"}) {
        ATL2::CCertStore system;
        const std::list<CCachedCertId>* listed = nullptr;
        // A user store that cannot be opened is skipped without an error; the search then goes on
        // without its certificates.
        if (OpenSystem(kept, name, system, listed) == S_OK) {
            if (data.allCerts.AddStoreToCollection(system, 0, 0) == S_OK) {
                members.push_back({system, listed});
            }
            data.openedStores.push_back(system);
        }
    }
    check(data.allCerts.AddStoreToCollection(data.messageStores, 0, 0));
    members.push_back({data.messageStores, nullptr});
    check(data.allCerts.AddStoreToCollection(data.valueCerts, 0, 0));
    members.push_back({data.valueCerts, nullptr});
    // The additional store is optional, but once given, a failure to attach or join it raises,
    // unlike the user stores above.
    if (additionalStore != nullptr) {
        ATL2::CCertStore additional;
        check(additional.AttachWeak(additionalStore));
        check(data.allCerts.AddStoreToCollection(additional, 0, 0));
        members.push_back({additional, nullptr});
        data.additionalStore = additionalStore;
    }
    const std::list<CCachedCertId>* rootListed = nullptr;
    // Root must open or the call raises; failing to join it to allCerts only leaves it out of the
    // members.
    check(OpenSystem(kept, L"Root", data.rootCerts, rootListed));
    if (data.allCerts.AddStoreToCollection(data.rootCerts, 0, 0) == S_OK) {
        members.push_back({data.rootCerts, rootListed});
    }
    if (policy != nullptr && !policy->signerTrustPoints.empty()) {
        // This points into the policy, which must therefore outlive data.
        data.trustPoints = &policy->signerTrustPoints;
        // The system Root store has to be recorded before rootCerts is reassigned below. It stays
        // a member of allCerts, so its certificates can still be found as candidates though they
        // are no longer the anchors.
        data.openedStores.push_back(data.rootCerts);
        ATL2::CCertStore trusted;
        check(trusted.Open(CERT_STORE_PROV_MEMORY, 0, ATL2::EmptyProv, 0, nullptr));
        for (const SignaturePolicy::TrustPoint& point : policy->signerTrustPoints) {
            // Trust points without a certificate add nothing to the store, so it may end up empty
            // even though the policy lists points.
            if (!point.certificate.IsEmpty()) {
                CertAddCertificateContextToStore(trusted, point.certificate, CERT_STORE_ADD_NEW,
                                                 nullptr);
            }
        }
        // From here on rootCerts holds only the policy's certificates, in place of the user's Root
        // store.
        data.rootCerts = trusted;
        if (data.allCerts.AddStoreToCollection(data.rootCerts, 0, 0) == S_OK) {
            members.push_back({data.rootCerts, nullptr});
        }
    }
}

}  // namespace EvidenceExtraction

using namespace EvidenceExtraction;

HRESULT SystemStores::Open(const wchar_t* name, ATL2::CCertStore& store,
                           const std::list<CCachedCertId>*& candidates) {
    for (const Kept& kept : m_kept) {
        // The comparison is case-sensitive, so "My" and "MY" would be opened and kept as two
        // entries.
        if (std::wcscmp(kept.name, name) == 0) {
            store = kept.store;
            candidates = &kept.candidates;
            return S_OK;
        }
    }
    ATL2::CCertStore opened;
    HRESULT hr = opened.Open(CERT_STORE_PROV_SYSTEM_W, 0, ATL2::EmptyProv, kSystemStoreFlags, name);
    // A failed open is not remembered: the outputs stay untouched and the next call for that name
    // tries again.
    if (hr != S_OK) {
        return hr;
    }
    // The list is completed before the entry is added, so an exception while listing leaves no
    // half-filled entry behind.
    std::list<CCachedCertId> listed;
    AppendCertCandidates(opened, listed);
    m_kept.push_back(Kept{name, opened, std::move(listed)});
    store = opened;
    // The pointer refers to the list inside the kept entry, so it is usable only as long as that
    // entry stays in place.
    candidates = &m_kept.back().candidates;
    return S_OK;
}

bool InStore(HCERTSTORE store, PCCERT_CONTEXT cert) {
    if (store == nullptr) {
        return false;
    }
    PCCERT_CONTEXT found = CertFindCertificateInStore(store, ATL2::kDefaultEncoding, 0,
                                                      CERT_FIND_EXISTING, cert, nullptr);
    if (found == nullptr) {
        return false;
    }
    // The search returns a context the caller owns; only its existence matters here, so it is
    // released at once.
    CertFreeCertificateContext(found);
    return true;
}

// A message's store together with the certificates and CRLs listed from it, kept as one unit so
// that a later verification can skip the listing.
struct MessageCandidates {
    ATL2::CCertStore store;
    std::list<CCachedCertId> certs;
    std::list<CCachedCrlId> crls;
};

namespace {

// The address the message keeps its candidates under.
const char kMessageCandidatesTag = 0;

// The message holds the candidates as an untyped pointer, so this callback restores the type that
// delete needs to run the destructor.
void WINAPI FreeMessageCandidates(void* kept) {
    delete static_cast<MessageCandidates*>(kept);
}

}  // namespace

void MessageCandidatesFree::operator()(MessageCandidates* candidates) const {
    delete candidates;
}

// Ownership passes to the message through release(), so the message handle must still be valid
// when this object is destroyed. Candidates that are not keepable are freed with m_ofMessage
// instead.
SignerEvidence::~SignerEvidence() {
    if (m_ofMessage != nullptr && m_keepable) {
        // The message frees them when it cannot keep them.
        TrvCryptMsgKeep(m_message, &kMessageCandidatesTag, m_ofMessage.release(), m_ofMessageState,
                        FreeMessageCandidates);
    }
}

// Work that may raise is done in locals and moved into the members at the end. After an exception
// m_prepared is still false and a new call starts again, reusing m_ofMessage if it was already
// set.
void SignerEvidence::Prepare() {
    Read();
    if (m_prepared) {
        return;
    }
    ATL2::CCertStore values = ValueStore(CertValues());
    if (m_ofMessage == nullptr) {
        // The message's candidates as an earlier verification of one of its signers kept them
        // with it, else made here from the message's store; whole, they go back to the message
        // when this verification is done, whatever its verdict.
        void* kept = nullptr;
        ULONGLONG state = 0;
        // Evidence read from elsewhere has no message: its own store stands for it, kept nowhere.
        const bool keepable =
            m_message != nullptr &&
            TrvCryptMsgTakeKept(m_message, &kMessageCandidatesTag, &kept, &state) != FALSE;
        // Owned from the moment it is taken, so an exception further down cannot leak it.
        std::unique_ptr<MessageCandidates, MessageCandidatesFree> ofMessage(
            static_cast<MessageCandidates*>(kept));
        if (ofMessage == nullptr) {
            ofMessage.reset(new MessageCandidates);
            ofMessage->store = m_message != nullptr ? MessageStore(m_message) : m_ownStore;
            AppendCertCandidates(ofMessage->store, ofMessage->certs);
            AppendCrlCandidates(ofMessage->store, ofMessage->crls);
        }
        m_ofMessage = std::move(ofMessage);
        m_ofMessageState = state;
        m_keepable = keepable;
    }
    std::list<CCachedCertId> certs;
    AppendCertCandidates(values, certs);
    std::list<CCachedCrlId> crls;
    AppendValueCrls(RevValues(), crls);
    std::list<CCachedOcspId> ocsps;
    // Passes the shared pointer rather than RevValues(), which selects the overload whose
    // candidates keep the values alive instead of the one taking a plain reference.
    AppendValueOcsps(m_shared.revValues, ocsps);
    valueCerts = std::move(values);
    messageStore = m_ofMessage->store;
    // This and messageCrls point into m_ofMessage, so they must not be used once the destructor
    // has handed it back.
    messageCerts = &m_ofMessage->certs;
    valueCertCandidates = std::move(certs);
    valueCrls = std::move(crls);
    messageCrls = &m_ofMessage->crls;
    valueOcsps = std::move(ocsps);
    m_prepared = true;
}
