// Reading back the evidence attributes of a CAdES signer and building the referenced validation
// data of a signature or a time-stamp token.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "asn1/attribute.h"
#include "validation/evidence/cades_refs.h"
#include "validation/evidence/referenced.h"
#include "validation/private.h"

// Appends what the signer's complete-certificate-refs, complete-revocation-refs,
// certificate-values and revocation-values attributes carry. An attribute with other than one
// value, or met twice, is CRYPT_E_BAD_MSG and nothing is appended.
void ExtractAttributes(HCRYPTMSG message, unsigned int signerIndex,
                       Trovane::PKI::CAdES::CCompleteCertificateRefs& certRefs,
                       Trovane::PKI::CAdES::CCompleteRevocationRefs& revRefs,
                       Trovane::ASN1::CCertificateValues& certValues,
                       Trovane::PKI::CAdES::CRevocationValues& revValues);

// Whether store holds cert (false for a null store).
bool InStore(HCERTSTORE store, PCCERT_CONTEXT cert);

// The user's system stores an evidence search reads (My, CA, AddressBook, Root), each opened
// once with its certificates listed as candidates, for the extractions of one verification: the
// call's trv::CallStores shares one open of each store within the call anyway, so a later open
// would read the very same content. A failed open is not kept (the next asks again).
class SystemStores {
public:
    // The store name, opened read-only for the current user as an evidence search opens it, and
    // its candidates; the open's failure, with nothing set, when it fails.
    HRESULT Open(const wchar_t* name, ATL2::CCertStore& store,
                 const std::list<CCachedCertId>*& candidates);

private:
    struct Kept {
        const wchar_t* name;
        ATL2::CCertStore store;
        std::list<CCachedCertId> candidates;
    };
    std::list<Kept> m_kept;
};

// Evidence a signature carries outside the attributes of the messages read: the XAdES properties
// CompleteCertificateRefs, CompleteRevocationRefs, CertificateValues and RevocationValues. It is
// merged after the messages' own, and its references' names were read from text; with it, CRL
// references resolve among the CRLs of every store searched too, as the signature's own do.
struct ExtraEvidence {
    const Trovane::PKI::CAdES::CCompleteCertificateRefs& certRefs;
    const Trovane::PKI::CAdES::CCompleteRevocationRefs& revRefs;
    const Trovane::ASN1::CCertificateValues& certValues;
    const Trovane::PKI::CAdES::CRevocationValues& revValues;
};

// Where a verification that read the signer's unsigned attributes already lets its evidence take
// them from, rather than from the message again.
class SignerAttributesSource {
public:
    // The signer's unsigned attributes as read for the verification; null when the signer has
    // none or they cannot be read (then it carries no evidence, as ExtractAttributes reads it).
    virtual const CRYPT_ATTRIBUTES* SignerUnsignedAttributes() = 0;

protected:
    ~SignerAttributesSource() = default;
};

// What every signer of one open message shares: the message's own store and the candidates of
// its certificates and CRLs, made once from them and kept with the message between verifications
// (while its certificates and CRLs stay as they are), lent to one verification at a time.
struct MessageCandidates;
struct MessageCandidatesFree {
    void operator()(MessageCandidates* candidates) const;
};

// What one signer of a message carries as evidence, read once in a verification for the signer's
// own evidence and for that of each of its time-stamps (which includes the signer's): its four
// evidence attributes decoded, its certificate values in a memory store, the message's own store,
// and the candidates the references resolve among (the message's and the values' certificates,
// the revocation values' CRLs and OCSP responses, the message's CRLs). All of it follows from the
// message's bytes alone: no time and no verdict is kept here; the system stores it keeps are
// those of the verification's own call (see SystemStores). It belongs to one verification on one
// thread. A signer whose attributes cannot be read is read as one that
// carries none, as ExtractAttributes reads it; an attribute met twice raises.
class SignerEvidence {
public:
    // Nothing is read until an extraction asks. source: where the signer's unsigned attributes
    // are taken from (null: from the message).
    SignerEvidence(HCRYPTMSG message, unsigned int signerIndex,
                   SignerAttributesSource* source = nullptr)
        : m_message(message), m_index(signerIndex), m_source(source) {}
    struct Shared;
    // Evidence read already from elsewhere than a message (a XAdES signature's properties), with
    // ownStore (open) standing for the message's store: what the signature carries beside it.
    SignerEvidence(const Shared& read, const ATL2::CCertStore& ownStore);
    SignerEvidence(const SignerEvidence&) = delete;
    SignerEvidence& operator=(const SignerEvidence&) = delete;
    // The message's candidates go back to the message for its other signers' verifications.
    ~SignerEvidence();

    bool Of(HCRYPTMSG message, unsigned int signerIndex) const {
        return message == m_message && signerIndex == m_index;
    }
    // The attributes decoded, once (a failure raises and leaves nothing read); the references
    // carry each hash in the otherHash form, as their search compares them.
    void Read();
    // The stores and candidates made from them, once (likewise).
    void Prepare();

    // What Read() read: each attribute's value shared, read only, with every reading of the same
    // bytes (it follows from them alone); an empty value for an attribute the signer lacks.
    const Trovane::PKI::CAdES::CCompleteCertificateRefs& CertRefs() const;
    const Trovane::PKI::CAdES::CCompleteRevocationRefs& RevRefs() const;
    const Trovane::ASN1::CCertificateValues& CertValues() const;
    const Trovane::PKI::CAdES::CRevocationValues& RevValues() const;

    ATL2::CCertStore valueCerts;    // memory store of certValues
    ATL2::CCertStore messageStore;  // the message's certificates and CRLs
    // The candidates of the message's certificates (shared by its signers), then the values'.
    const std::list<CCachedCertId>* messageCerts = nullptr;
    std::list<CCachedCertId> valueCertCandidates;
    std::list<CCachedCrlId> valueCrls;                     // of revValues
    const std::list<CCachedCrlId>* messageCrls = nullptr;  // of the message (shared likewise)
    std::list<CCachedOcspId> valueOcsps;                   // of revValues
    SystemStores systemStores;

    // What the signer's own references resolved to in an extraction of this verification, for
    // the later ones: each only where it was found among candidates every extraction searches
    // (the system stores kept and those above), and an OCSP reference only by its hash. A
    // reference names its value by hash, so what a later extraction would find first is that
    // same value. Empty entries: not kept (searched again).
    struct Resolved {
        bool namesEitherOrder = false;
        std::vector<ATL2::CCertContext> certs;    // per certificate reference
        std::vector<ATL2::CCRLContext> crls;      // per CRL identifier, in the references' order
        std::vector<const CCachedOcspId*> ocsps;  // per OCSP identifier, likewise (of valueOcsps)
    };
    Resolved resolved;

    // The four attributes' values as read (null: the attribute is absent).
    struct Shared {
        std::shared_ptr<const Trovane::PKI::CAdES::CCompleteCertificateRefs> certRefs;
        std::shared_ptr<const Trovane::PKI::CAdES::CCompleteRevocationRefs> revRefs;
        std::shared_ptr<const Trovane::ASN1::CCertificateValues> certValues;
        std::shared_ptr<const Trovane::PKI::CAdES::CRevocationValues> revValues;
    };

private:
    HCRYPTMSG m_message;
    unsigned int m_index;
    SignerAttributesSource* m_source;
    Shared m_shared;
    ATL2::CCertStore m_ownStore;  // given for evidence read from elsewhere (no message)
    bool m_read = false;
    bool m_prepared = false;
    // The message's candidates while this verification holds them, and the state of the
    // message's certificates and CRLs they were made from (TrvCryptMsgTakeKept).
    std::unique_ptr<MessageCandidates, MessageCandidatesFree> m_ofMessage;
    ULONGLONG m_ofMessageState = 0;
    bool m_keepable = false;
};

// The referenced data of signer signerIndex of messages[0] (the other messages only contribute
// evidence, read at outerSignerIndex), with extra (when given) merged in after them. status: the
// stage reached (Trovane::VerifyStage: evidence read, matched, signer checked). Every reference
// must resolve (0x80070490); with extra, a reference's names match in either RDN order and a CRL
// reference resolves among the CRLs of every store searched too. last: the evidence of the last
// message at its signer index, shared by the extractions of one verification (null, or of another
// message: read for this call alone, by the same steps).
// firstRead: the unsigned attributes of messages[0]'s signer as read already (a time-stamp
// token's, as its import read them; the pointer held null: it has none), when there are other
// messages; null: read from messages[0]. firstSigned: the signed attributes of that signer as read
// already (null: read from messages[0]).
std::unique_ptr<ReferencedValidationData> ExtractReferencedValidationData(
    const std::vector<HCRYPTMSG>& messages, unsigned int signerIndex, unsigned int& status,
    HCERTSTORE additionalStore, const SignaturePolicy& policy, bool timeStamp,
    unsigned int outerSignerIndex, const ExtraEvidence* extra = nullptr,
    SignerEvidence* last = nullptr, const CRYPT_ATTRIBUTES* const* firstRead = nullptr,
    const CRYPT_ATTRIBUTES* firstSigned = nullptr);

// A signature whose evidence is not in a message's attributes (a XAdES signature): its evidence
// read into the values the attributes would decode to, and how the signature names its signer.
struct SignatureEvidence {
    // The four values, the signer's own reference first among the certificate references, each
    // hash in the form a search compares (with its algorithm), as a message's are read.
    SignerEvidence::Shared read;
    // The signer's certificate as the signature names it: by hash, its issuer-serial optional and
    // its names read from text (either RDN order). No sid or attribute is checked against it.
    const Trovane::ASN1::COtherCertID& signerId;
    // The certificate the signature was verified with (null: none), embedded as a message's are.
    PCCERT_CONTEXT verifiedWith;
    // No revocation references: each revocation value is evidence as a referenced one would be.
    bool valuesStandAlone;
};

// The referenced data of such a signature, by the steps and stages the one above takes for a
// message's signer. Its CRL references resolve among the revocation values, then among the CRLs
// of every store searched (it has no message to carry CRLs).
std::unique_ptr<ReferencedValidationData> ExtractReferencedValidationData(
    const SignatureEvidence& signature, unsigned int& status, HCERTSTORE additionalStore,
    const SignaturePolicy* policy);
