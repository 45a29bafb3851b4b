// What a signature (or a time-stamp token) carries about its own validation, read back for
// verification: the signer's certificate, the certificates that travel with it, the certificates
// and CRLs its reference attributes name (each resolved to a value), and the stores a validation
// against that evidence is restricted to. And the look-up of referenced values: candidates that
// keep their identifiers per hash algorithm once computed.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/decoded_once.h"
#include "ocsp/ocsp_client.h"
#include "validation/engine/signature_policy.h"
#include "validation/evidence/cades_refs.h"
#include "validation/private.h"

// Orders algorithm identifiers by OID text, then by parameters. Transparent: a look-up by a
// reference's own identifier copies none.
struct CAlgorithmIdentifierEx_comp {
    using is_transparent = void;
    bool operator()(const Trovane::ASN1::CAlgorithmIdentifier& a,
                    const Trovane::ASN1::CAlgorithmIdentifier& b) const;
};

class CCachedCertId {
public:
    // A copy of the encoding.
    explicit CCachedCertId(const Trovane::CBlob& encoded) : m_own(encoded) {}
    // The encoding of a store's context, the context held rather than its bytes copied.
    explicit CCachedCertId(PCCERT_CONTEXT cert) { m_cert.AttachCopy(cert); }

    const unsigned char* pbEncoded() const {
        return m_cert.IsEmpty() ? m_own.pbData() : m_cert->pbCertEncoded;
    }
    size_t cbEncoded() const { return m_cert.IsEmpty() ? m_own.cbData() : m_cert->cbCertEncoded; }

    // The certificate's identifier (otherHash form with alg as given, with issuerSerial).
    const Trovane::ASN1::COtherCertID& otherCertId(
        const Trovane::ASN1::CAlgorithmIdentifier& alg) const;
    void createEntry(const Trovane::ASN1::CAlgorithmIdentifier& alg) const;
    // The identifier under alg (OID and parameters) computed already, or null.
    const Trovane::ASN1::COtherCertID* computedId(
        const Trovane::ASN1::CAlgorithmIdentifier& alg) const;
    // Whether the certificate may have this serial number: false only when its encoding shows
    // another (read from the encoding once).
    bool MayHaveSerial(const Trovane::ASN1::CBigInteger& serial) const;

private:
    // Where the serial number's content octets lie in the encoding, leading zero octets left out
    // (serialSize: not read yet; serialSize - 1: unreadable), and its first octets (up to eight),
    // so that most other serial numbers are ruled out without a look at the encoding: a search
    // passes every certificate of a message for each reference. First, beside the links of the
    // list that holds the object.
    static constexpr size_t kSerialUnread = ~size_t(0);
    mutable size_t m_serialSize = kSerialUnread;
    mutable uint64_t m_serialHead = 0;
    mutable size_t m_serialAt = 0;
    Trovane::CBlob m_own;
    ATL2::CCertContext m_cert;
    // The identifiers computed, each under the algorithm its hash names; shared with the
    // process's kept identifiers (a look-up copies none). One algorithm, as a rule: the first is
    // held in place.
    mutable std::shared_ptr<const Trovane::ASN1::COtherCertID> m_id;
    mutable std::vector<std::shared_ptr<const Trovane::ASN1::COtherCertID>> m_moreIds;
};

class CCachedCrlId {
public:
    // The CRL context is created from the bytes; a CRL that does not decode raises.
    explicit CCachedCrlId(const Trovane::CBlob& encoded);
    CCachedCrlId(const unsigned char* data, size_t size);

    const Trovane::PKI::CAdES::CCrlValidatedID& crlId(
        const Trovane::ASN1::CAlgorithmIdentifier& alg) const;
    void createEntry(const Trovane::ASN1::CAlgorithmIdentifier& alg) const;

    mutable std::map<Trovane::ASN1::CAlgorithmIdentifierEx, Trovane::PKI::CAdES::CCrlValidatedID,
                     CAlgorithmIdentifierEx_comp>
        idsByAlgorithm;
    Trovane::CBlob encoded;
    ATL2::CCRLContext crlContext;
};

// Values computed from bytes under a hash algorithm, kept for the process by the algorithm (OID
// and parameters) and the exact bytes, bounded: a look-up reads the bytes where they lie, and only
// a value kept copies them. A few algorithms are kept; what others compute is not.
template <class T, size_t Capacity>
class CKeptByAlgorithm {
public:
    bool find(const Trovane::ASN1::CAlgorithmIdentifier& alg, const unsigned char* bytes,
              size_t count, T& out) {
        Trovane::CDecodedOnce<T, Capacity>* kept = of(alg, false);
        return kept != nullptr && kept->find(bytes, count, out);
    }
    void put(const Trovane::ASN1::CAlgorithmIdentifier& alg, const unsigned char* bytes,
             size_t count, const T& value) {
        if (Trovane::CDecodedOnce<T, Capacity>* kept = of(alg, true)) {
            kept->put(Trovane::CBlob(bytes, count), value);
        }
    }

private:
    static constexpr size_t kAlgorithms = 8;
    static bool Same(const Trovane::ASN1::CAlgorithmIdentifier& a,
                     const Trovane::ASN1::CAlgorithmIdentifier& b) {
        return std::strcmp(a.get_algorithm(), b.get_algorithm()) == 0 &&
               a.get_parameters() == b.get_parameters();
    }
    // A slot once published is never changed: readers take the count, then the slots below it.
    Trovane::CDecodedOnce<T, Capacity>* of(const Trovane::ASN1::CAlgorithmIdentifier& alg,
                                           bool add) {
        size_t count = m_count.load(std::memory_order_acquire);
        for (size_t i = 0; i < count; ++i) {
            if (Same(m_slots[i].alg, alg)) {
                return m_slots[i].kept.get();
            }
        }
        if (!add) {
            return nullptr;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        count = m_count.load(std::memory_order_relaxed);
        for (size_t i = 0; i < count; ++i) {
            if (Same(m_slots[i].alg, alg)) {
                return m_slots[i].kept.get();
            }
        }
        if (count == kAlgorithms) {
            return nullptr;
        }
        m_slots[count].alg = Trovane::ASN1::CAlgorithmIdentifierEx(alg);
        m_slots[count].kept.reset(new Trovane::CDecodedOnce<T, Capacity>);
        m_count.store(count + 1, std::memory_order_release);
        return m_slots[count].kept.get();
    }

    struct Slot {
        Trovane::ASN1::CAlgorithmIdentifierEx alg;
        std::unique_ptr<Trovane::CDecodedOnce<T, Capacity>> kept;
    };
    std::mutex m_mutex;
    std::atomic<size_t> m_count{0};
    Slot m_slots[kAlgorithms];
};

// One OCSP response of the revocation values, given as a BasicOCSPResponse (as CAdES stores it)
// or as a successful OCSPResponse of the basic type (as XAdES stores it): the BasicOCSPResponse,
// decoded, and the complete OCSPResponse the OCSP checker can use like a fetched one.
class CCachedOcspId {
public:
    // read: the basic response encodedResponse is, read already and shared as it is (null: read
    // here).
    explicit CCachedOcspId(
        const Trovane::CBlob& encodedResponse,
        std::shared_ptr<const Trovane::PKI::OCSP::CBasicResponse> read = nullptr);
    // The same over bytes held by their owner (a value of the revocation values as read), which
    // the candidate and its copies keep alive rather than copying them.
    CCachedOcspId(std::shared_ptr<const Trovane::CBlob> encodedResponse,
                  std::shared_ptr<const Trovane::PKI::OCSP::CBasicResponse> read);
    // The response and its bytes, shared; the hashes computed for other are not carried over (a
    // copy kept as referenced evidence is not searched by hash again).
    CCachedOcspId(const CCachedOcspId& other);
    CCachedOcspId& operator=(const CCachedOcspId&) = delete;

    // The hash of the BasicOCSPResponse encoding under alg, and that of the OCSPResponse around
    // it (references may hash either encoding); a hash algorithm not known raises E_INVALIDARG.
    const Trovane::CBlob& basicHash(const Trovane::ASN1::CAlgorithmIdentifierEx& alg) const;
    const Trovane::CBlob& wholeHash(const Trovane::ASN1::CAlgorithmIdentifierEx& alg) const;

    // Each computed once per candidate.
    mutable std::map<Trovane::ASN1::CAlgorithmIdentifierEx, Trovane::CBlob,
                     CAlgorithmIdentifierEx_comp>
        basicHashes;
    mutable std::map<Trovane::ASN1::CAlgorithmIdentifierEx, Trovane::CBlob,
                     CAlgorithmIdentifierEx_comp>
        wholeHashes;
    // The BasicOCSPResponse, and the OCSPResponse: as given, else the DER around encoded(). Read
    // only, shared by every copy of the candidate.
    const Trovane::CBlob& encoded() const { return *m_bytes->basic; }
    const Trovane::CBlob& whole() const { return *m_bytes->whole; }
    bool givenWhole = false;  // given as an OCSPResponse
    Trovane::PKI::OCSP::Client::CResponse response;
    // The decoded BasicOCSPResponse (the response's, successful once constructed).
    const Trovane::PKI::OCSP::CBasicResponse& basicResponse() const {
        return response.get_BasicResponse();
    }

private:
    struct Bytes {
        std::shared_ptr<const Trovane::CBlob> given;  // the bytes as given, held
        Trovane::CBlob made;                          // the other encoding, made from them
        const Trovane::CBlob* basic = nullptr;
        const Trovane::CBlob* whole = nullptr;
    };
    void Import(std::shared_ptr<const Trovane::PKI::OCSP::CBasicResponse> read);
    std::shared_ptr<const Bytes> m_bytes;
};

// The OcspResponsesID of a response: responder, producedAt and the hash of encoded (OID only).
Trovane::PKI::CAdES::COcspResponsesID MakeOcspIdFromBasicOcspResponse(
    const Trovane::PKI::OCSP::CBasicResponse& basicResponse, const Trovane::CBlob& encoded,
    const Trovane::ASN1::CAlgorithmIdentifierEx& alg);

// A copy of the encoding (the BasicOCSPResponse) of the candidate the reference names, or an
// empty blob. The reference's hash may be over the BasicOCSPResponse or over the OCSPResponse
// around it; a reference without a hash names the response by responder and producedAt alone.
Trovane::CBlob FindOCSPById(const std::list<CCachedOcspId>& candidates,
                            const Trovane::PKI::CAdES::COcspResponsesID& id,
                            bool namesEitherOrder = false);

// The candidate itself, or null: FindOCSPById without the copy.
const CCachedOcspId* FindOcspCandidate(const std::list<CCachedOcspId>& candidates,
                                       const Trovane::PKI::CAdES::COcspResponsesID& id,
                                       bool namesEitherOrder = false);

// A new context of the candidate the reference names, or an empty holder. A reference hash not
// in the otherHash form raises E_INVALIDARG. relaxed: a reference without issuerSerial matches by
// hash alone. Issuer names compare as RFC 5280 7.1 compares them; namesEitherOrder (names read
// from text) also in reverse RDN order.
ATL2::CCertContext FindCertById(const std::list<CCachedCertId>& candidates,
                                const Trovane::ASN1::COtherCertID& id, bool relaxed,
                                bool namesEitherOrder = false);
// The candidate itself, or null: FindCertById without the new context.
const CCachedCertId* FindCertCandidate(const std::list<CCachedCertId>& candidates,
                                       const Trovane::ASN1::COtherCertID& id, bool relaxed,
                                       bool namesEitherOrder = false);
// A new reference to the candidate CRL the reference names, or null.
PCCRL_CONTEXT FindCRLById(const std::list<CCachedCrlId>& candidates,
                          const Trovane::PKI::CAdES::CCrlValidatedID& id,
                          bool namesEitherOrder = false);

class ReferencedValidationData {
public:
    ReferencedValidationData();
    ReferencedValidationData(const ReferencedValidationData&) = delete;
    ReferencedValidationData& operator=(const ReferencedValidationData&) = delete;
    ~ReferencedValidationData();

    // The store the chain engine takes its other certificates from (see the table below).
    HCERTSTORE restrictedOther();
    // The only trust anchors: the intersection with the roots when values are required, else
    // rootCerts.
    HCERTSTORE exclusiveRoot();
    // emptyRoots with trust points; else the intersection when values are required; else null.
    HCERTSTORE restrictedRoot();
    // A new memory store with the certificates of first that second holds too.
    static ATL2::CCertStore intersectStores(ATL2::CCertStore& first, ATL2::CCertStore& second);

    ATL2::CCertContext signerCert;
    bool signerIdFromAttributes = false;
    ATL2::CCertStore messageStores;
    ATL2::CCertStore valueCerts;
    ATL2::CCertStore embeddedCerts;
    ATL2::CCertStore referencedCerts;
    ATL2::CCertStore referencedEmbeddedCerts;
    ATL2::CCertStore allCerts;
    ATL2::CCertStore rootCerts;
    HCERTSTORE additionalStore = nullptr;
    const std::list<SignaturePolicy::TrustPoint>* trustPoints = nullptr;
    std::list<CCachedOcspId> referencedOcsp;
    std::vector<ATL2::CCertStore> openedStores;
    bool valuesRequired = false;
    bool refsRequired = false;
    ATL2::CCertStore emptyRoots;
    ATL2::CCertStore intersectedRoots;

private:
    HCERTSTORE intersection();
};
