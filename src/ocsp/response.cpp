// The OCSP response as the client holds it: import, export and getters.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/decoded_once.h"
#include "common/oids.h"
#include "common/win32_shims.h"
#include "ocsp/response_impl.h"
#include "support/work.h"

namespace Trovane {
namespace PKI {
namespace OCSP {
namespace Client {

using namespace Trovane::ASN1;

namespace {

// Turns the bytes of an OCSP response into a ParsedResponse that is not changed afterwards and may
// be shared by several CResponse objects and a process-wide cache. Beside it each object keeps
// state of its own, such as singleCerts and exchangeMark. An import first forgets the accepted
// responder, then reads or finds the bytes through importBytes, and on failure resets the object
// to empty. Access to the basic response goes through checkImported, which throws unless a
// successful response is held. Look-up by certificate computes a CertID under the algorithm of
// each single response, helped by a cache per thread and one per process.
const HRESULT kHrDuplicate = HRESULT_FROM_WIN32(ERROR_OBJECT_ALREADY_EXISTS);  // an extension twice
const HRESULT kHrWrongType = HRESULT_FROM_WIN32(ERROR_UNSUPPORTED_TYPE);  // not a basic response
const HRESULT kHrNoIssuer = CRYPT_E_SIGNER_NOT_FOUND;

// The hash algorithm is not compared. get_SRIndexByCert computes its CertID under the response's
// own algorithm beforehand; in indexByCertID, IDs made with hashes of different length cannot be
// equal.
bool sameCertIdHashes(const CCertID& a, const CCertID& b) {
    return a.get_issuerKeyHash() == b.get_issuerKeyHash() &&
           a.get_issuerNameHash() == b.get_issuerNameHash() &&
           a.get_serialNumber() == b.get_serialNumber();
}

// Whether a response may answer the request it is imported for: its nonce is the request's, or
// neither has one (then only the time checks of the exchange speak for its freshness).
bool NonceAnswers(NonceMatch match) {
    // There is no default branch: a value added to NonceMatch later falls through to the refusal
    // below.
    switch (match) {
        case NonceMatch::Equal:
        case NonceMatch::BothAbsent:
            return true;
        case NonceMatch::ResponseOnly:
        case NonceMatch::RequestOnly:
        case NonceMatch::Differ:
            break;
    }
    return false;
}

// What a CertID is computed from, each part length-prefixed: the hash algorithm, the issuer's
// public key, the certificate's issuer name and serial number.
Trovane::CBlob CertIdKey(const CAlgorithmIdentifier& alg, PCCERT_CONTEXT cert,
                         PCCERT_CONTEXT issuer) {
    Trovane::CBlob key;
    // The length goes first as four bytes, high byte first: 300 becomes 00 00 01 2C. Without it
    // the parts "ab", "c" and "a", "bc" would run together into the same key.
    auto append = [&key](const BYTE* p, size_t n) {
        const BYTE size[4] = {BYTE(n >> 24), BYTE(n >> 16), BYTE(n >> 8), BYTE(n)};
        key.append(size, 4);
        // An empty part still leaves its four zero bytes, so the parts after it keep their place,
        // and its pointer, which may be null, is not used.
        if (n != 0) {
            key.append(p, n);
        }
    };
    const char* oid = alg.get_algorithm();
    append(reinterpret_cast<const BYTE*>(oid), std::strlen(oid));
    append(alg.get_parameters().pbData(), alg.get_parameters().cbData());
    const CRYPT_BIT_BLOB& publicKey = issuer->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    append(publicKey.pbData, publicKey.cbData);
    append(cert->pCertInfo->Issuer.pbData, cert->pCertInfo->Issuer.cbData);
    append(cert->pCertInfo->SerialNumber.pbData, cert->pCertInfo->SerialNumber.cbData);
    return key;
}

// The CertID of cert under alg, kept in the process by what it is computed from.
CCertID SharedCertIdOf(const CAlgorithmIdentifier& hashAlgorithm, PCCERT_CONTEXT cert,
                       PCCERT_CONTEXT issuer) {
    static auto* kept = new Trovane::CDecodedOnce<CCertID, 64>;  // outlives static destructors
    trv::work::Count(trv::work::Event::kOcspCertIdKeys);
    CAlgorithmIdentifierEx alg(hashAlgorithm);
    Trovane::CBlob key = CertIdKey(alg, cert, issuer);
    CCertID id;
    // Find and put are separate steps, so two threads may both miss and compute the ID; they get
    // the same value from the same bytes. If the computation throws, nothing is kept and the next
    // call tries again.
    if (!kept->find(key, id)) {
        id = CCertID(alg, cert, issuer);
        kept->put(key, id);
    }
    return id;
}

bool SameBytes(const Trovane::CBlob& kept, const BYTE* p, size_t n) {
    // The test for zero keeps null pointers of empty parts away from memcmp.
    return kept.cbData() == n && (n == 0 || std::memcmp(kept.pbData(), p, n) == 0);
}

// A CertID this thread computed lately, with the bytes it was computed from.
struct KnownCertId {
    std::string oid;
    Trovane::CBlob parameters, issuerKey, issuerName, serial;
    CCertID id;

    bool computedFrom(const CAlgorithmIdentifier& alg, PCCERT_CONTEXT cert,
                      PCCERT_CONTEXT issuer) const {
        const CRYPT_BIT_BLOB& key = issuer->pCertInfo->SubjectPublicKeyInfo.PublicKey;
        const CERT_INFO& info = *cert->pCertInfo;
        // Certificates of one issuer share its name and key, so the serial number, compared before
        // both, already tells them apart.
        return oid == alg.get_algorithm() &&
               SameBytes(parameters, alg.get_parameters().pbData(),
                         alg.get_parameters().cbData()) &&
               SameBytes(serial, info.SerialNumber.pbData, info.SerialNumber.cbData) &&
               SameBytes(issuerName, info.Issuer.pbData, info.Issuer.cbData) &&
               SameBytes(issuerKey, key.pbData, key.cbData);
    }
};

// The CertID of cert under alg. A chain's certificates are looked up in every response at hand,
// in every chain and pass, each response's single responses in turn: the last few computed on
// this thread are compared by their bytes before the process's cache is asked by a key built of
// them. The reference holds until the next call on this thread.
const CCertID& CertIdOf(const CAlgorithmIdentifier& alg, PCCERT_CONTEXT cert,
                        PCCERT_CONTEXT issuer) {
    constexpr size_t kKnown = 8;
    // Being per thread, the list needs no lock. A later call may grow the vector or overwrite a
    // slot, which is why the returned reference holds only until then.
    thread_local std::vector<KnownCertId> known;
    thread_local size_t next = 0;
    for (const KnownCertId& k : known) {
        if (k.computedFrom(alg, cert, issuer)) {
            return k.id;
        }
    }
    KnownCertId fresh;
    // This may throw, for instance for a hash that is not available; the list is still untouched
    // at that point.
    fresh.id = SharedCertIdOf(alg, cert, issuer);
    fresh.oid = alg.get_algorithm();
    fresh.parameters = alg.get_parameters();
    const CRYPT_BIT_BLOB& key = issuer->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    fresh.issuerKey = Trovane::CBlob(key.pbData, key.cbData);
    fresh.issuerName =
        Trovane::CBlob(cert->pCertInfo->Issuer.pbData, cert->pCertInfo->Issuer.cbData);
    fresh.serial =
        Trovane::CBlob(cert->pCertInfo->SerialNumber.pbData, cert->pCertInfo->SerialNumber.cbData);
    if (known.size() < kKnown) {
        known.push_back(std::move(fresh));
        return known.back().id;
    }
    // The list is full, so the slots are reused in turn: the ninth new ID replaces slot 0, the
    // tenth slot 1, and after slot 7 next returns to (7 + 1) % 8 = 0.
    KnownCertId& slot = known[next];
    next = (next + 1) % kKnown;
    slot = std::move(fresh);
    return slot.id;
}

}  // namespace

// Points parsed at one shared empty reading instead of null, so other methods can ask
// parsed->encoded without a null check. The accepted responder is not dropped here: importing
// methods call forgetResponder themselves.
void CResponse::Impl::reset() {
    static const auto* empty = new std::shared_ptr<const ParsedResponse>(  // outlives exit
        std::make_shared<const ParsedResponse>());
    parsed = *empty;
    accepted.clear();
    singleCerts.clear();
    exchangeMark = false;
}

void CResponse::Impl::checkImported() const {
    // Empty bytes are the mark of "nothing imported" and are tested first, because the status
    // means something only once there are bytes. A response with another status is held as well,
    // but has no basic response to read.
    if (parsed->encoded.empty()) {
        ATL::AtlThrow(OCSP_E_NOT_IMPORTED);
    }
    if (parsed->status != successful) {
        ATL::AtlThrow(OCSP_E_NOT_SUCCESSFUL);
    }
}

// The index counts from 0 in the order of the response: with three single responses, 2 is the last
// and 3 throws. The reference points into the shared reading, so it must not be used after this
// object lets that reading go.
const CSingleResponse& CResponse::Impl::single(unsigned long i) const {
    checkImported();
    const CSingleResponseList& list = parsed->basic().get_responses();
    if (i >= list.size()) {
        ATL::AtlThrow(CRYPT_E_INVALID_INDEX);
    }
    auto it = list.begin();
    std::advance(it, i);
    return *it;
}

namespace {

// Checks each single response and files its extensions in maps keyed by its position in the list.
// The accuracy must be set in r beforehand, since the historical check below uses it.
void IndexSingles(ParsedResponse& r) {
    unsigned long i = 0;
    for (const CSingleResponse& s : r.basic().get_responses()) {
        // A single response without a CertID is refused here, and get_SRCertIDRef and
        // get_SRIndexByCert rely on that when they dereference it unchecked.
        if (s.get_reqCert().get_certID() == nullptr) {
            ATL::AtlThrow(CRYPT_E_NOT_FOUND);
        }
        // nextUpdate may be absent, but when present it must be strictly later than thisUpdate;
        // equal times are refused.
        if (s.get_nextUpdate() != nullptr && !(*s.get_nextUpdate() > s.get_thisUpdate())) {
            ATL::AtlThrow(OCSP_E_NEXT_UPDATE);
        }
        if (const CExtensions* ext = s.get_singleExtensions()) {
            for (const CExtension& e : *ext) {
                const char* oid = e.get_extnID();
                if (std::strcmp(oid, CExtHistoricalRequest::kOid) == 0) {
                    if (r.historical.count(i) != 0) {
                        ATL::AtlThrow(kHrDuplicate);
                    }
                    CExtHistoricalRequest h(e.get_extnValue());
                    r.historical.emplace(i, h);
                    if (const Trovane::CDateTime* crlTime = h.get_crlTime()) {
                        // With a CRL time given, thisUpdate may not lie before the limit worked
                        // out from that time and the policy's accuracy. The outcome thus depends
                        // on the policy, which is why importBytes compares the accuracy of a
                        // cached reading.
                        Trovane::CDateTime limit =
                            ThisUpdateLimit(r.accuracy, r.accuracyUnits, *crlTime);
                        if (s.get_thisUpdate() < limit) {
                            ATL::AtlThrow(OCSP_E_THIS_UPDATE);
                        }
                    }
                } else if (std::strcmp(oid, CExtArchiveCutoff::kOid) == 0) {
                    if (r.archiveCutoffs.count(i) != 0) {
                        ATL::AtlThrow(kHrDuplicate);
                    }
                    r.archiveCutoffs.emplace(i, CExtArchiveCutoff(e.get_extnValue()));
                    // The archive cutoff is filed twice, parsed in its own map and raw among the
                    // additional extensions. The historical and CRL reference extensions go only
                    // into their own maps.
                    r.singleAdditional[i].push_back(e);
                } else if (std::strcmp(oid, CExtCrlID::kOid) == 0) {
                    if (r.crlRefs.count(i) != 0) {
                        ATL::AtlThrow(kHrDuplicate);
                    }
                    r.crlRefs.emplace(i, CExtCrlID(e.get_extnValue()));
                } else {
                    // An unknown extension is kept, critical or not; nothing is refused for it at
                    // this point.
                    r.singleAdditional[i].push_back(e);
                }
            }
        }
        // Counts every single response, with or without extensions, so that the map keys agree
        // with the index single() takes.
        ++i;
    }
}

// Reads a response off its bytes; throws what the first fault found calls for.
std::shared_ptr<const ParsedResponse> Parse(const Trovane::CBlob& bytes,
                                            const CResponsePolicy& policy,
                                            const std::shared_ptr<const CBasicResponse>* read,
                                            const Trovane::CBlob* readFrom) {
    auto r = std::make_shared<ParsedResponse>();
    r->accuracy = ThisUpdateAccuracy(policy);
    r->accuracyUnits = ThisUpdateAccuracyUnits(policy);
    // read and readFrom come as a pair: readFrom is dereferenced whenever read is given. If the
    // bytes are not a response around that basic one, the normal decoding below is used.
    if (read != nullptr && IsResponseAroundBasic(bytes.pbData(), bytes.cbData(), *readFrom)) {
        // The DER written around these very bytes, read already: neither is decoded again, and
        // the reading is shared.
        r->status = successful;
        r->shared = *read;
        r->basicEncoded = *readFrom;
    } else {
        CResponseMessage message;
        bool outer = true;
        // A failure here is not final, since the bytes may be a basic response without the outer
        // message. Only if the second decoding fails too does the exception reach the caller.
        try {
            message.decode(bytes);
        } catch (const ATL::CAtlException&) {
            outer = false;
        }
        if (!outer) {
            // A bare BasicOCSPResponse counts as a successful response.
            r->own.decode(bytes);
            r->status = successful;
        } else {
            r->status = message.get_responseStatus();
            // An answer such as tryLater carries nothing more to read. It is returned with just
            // its status and bytes instead of being thrown, so that get_Status can report it.
            if (r->status != successful) {
                r->encoded = bytes;
                return r;
            }
            // The type is tested for null first because strcmp needs a string.
            if (message.get_responseType() == nullptr ||
                std::strcmp(message.get_responseType(), kOidOcspBasic) != 0) {
                ATL::AtlThrow(kHrWrongType);
            }
            r->own.decode(*message.get_response());
            r->basicEncoded = *message.get_response();
        }
    }
    if (const CExtensions* ext = r->basic().get_responseExtensions()) {
        bool haveNonce = false;
        for (const CExtension& e : *ext) {
            if (std::strcmp(e.get_extnID(), CExtNonce::kOid) == 0) {
                // Two nonces would leave open which one answers the request, so the second is
                // refused even if it is equal.
                if (haveNonce) {
                    ATL::AtlThrow(kHrDuplicate);
                }
                haveNonce = true;
                r->nonce = CExtNonce(e.get_extnValue()).get_nonce();
            } else {
                r->additional.push_back(e);
            }
        }
    }
    IndexSingles(*r);
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (store == nullptr) {
        ATL::AtlThrowLastWin32();
    }
    r->certs = ATL2::CCertStore(store);
    if (const Trovane::CBlobList* list = r->basic().get_certs()) {
        for (const Trovane::CBlob& der : *list) {
            ATL2::CCertContext c(CertCreateCertificateContext(
                X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.pbData(), (DWORD)der.cbData()));
            // With CERT_STORE_ADD_USE_EXISTING a certificate listed twice is no error and is
            // stored once. One that cannot be decoded fails the whole response.
            if (c.IsEmpty() || !CertAddCertificateContextToStore(
                                   r->certs, c, CERT_STORE_ADD_USE_EXISTING, nullptr)) {
                ATL::AtlThrowLastWin32();
            }
        }
    }
    // The algorithm's id is looked up once here, before threads share the response (a shared
    // reading had it looked up as it was read).
    if (const CAlgorithmIdentifierEx* alg = r->own.get_signatureAlgorithm()) {
        alg->get_algId();
    }
    // Non-empty bytes are what checkImported and get_Status take as the sign of an import.
    r->encoded = bytes;
    return r;
}

}  // namespace

void CResponse::Impl::importBytes(const unsigned char* pb, unsigned long cb,
                                  const std::shared_ptr<const CBasicResponse>* read,
                                  const Trovane::CBlob* readFrom) {
    // Comes before anything that can throw, so a failed reading leaves no earlier content behind.
    reset();
    // A null pointer counts as zero bytes, whatever cb says.
    const size_t size = pb != nullptr ? cb : 0;
    // A verification meets the same responses in every chain and pass: each is read once while
    // kept, by its exact bytes and the accuracy it was checked against. The bytes are looked up
    // where they lie; a response read is kept under the one copy its reading made.
    static auto* kept = new Trovane::CDecodedOnce<std::shared_ptr<const ParsedResponse>, 64>;
    std::shared_ptr<const ParsedResponse> found;
    // The accuracy is not part of the cache key, so it is compared after the find: the same bytes
    // read under another accuracy are parsed again. On a full match read and readFrom are not
    // used.
    if (!kept->find(pb, size, found) || found->accuracy != ThisUpdateAccuracy(*policy) ||
        found->accuracyUnits != ThisUpdateAccuracyUnits(*policy)) {
        Trovane::CBlob bytes(pb, size);
        // If this throws, nothing is put into the cache, so faulty bytes are parsed anew on each
        // import.
        found = Parse(bytes, *policy, read, readFrom);
        kept->put(std::move(bytes), found);
    }
    parsed = found;
    if (parsed->status == successful) {
        // One empty slot for each single response. Import and get_SRIndexByCert later write by
        // index without resizing, so the size must agree with the list.
        singleCerts.resize(parsed->basic().get_responses().size());
    }
}

// Returns the first match, or kNotFound. The caller must make sure that a successful response is
// held, as this is not checked here.
unsigned long CResponse::Impl::indexByCertID(const CCertID& id) const {
    unsigned long i = 0;
    for (const CSingleResponse& s : parsed->basic().get_responses()) {
        const CCertID* own = s.get_reqCert().get_certID();
        if (own != nullptr && sameCertIdHashes(*own, id)) {
            return i;
        }
        ++i;
    }
    return kNotFound;
}

CResponse::CResponse() : m_impl(new Impl) {
    // The policy has to be in place before any import, because importBytes dereferences it.
    m_impl->policy = TakeResponsePolicy(m_impl->ownedPolicy);
    m_impl->reset();
}

CResponse::CResponse(const CResponse& other) : CResponse() {
    *this = other;
}

CResponse& CResponse::operator=(const CResponse& other) {
    if (this == &other) {
        return *this;
    }
    // Copies are taken before this object changes. The policy is not among them: the target keeps
    // its own and judges the content by it.
    std::shared_ptr<const ParsedResponse> theirs = other.m_impl->parsed;
    std::vector<Impl::CertNotAfter> singleCerts = other.m_impl->singleCerts;
    bool mark = other.m_impl->exchangeMark;
    // Thrown before anything is changed, so the target keeps its content. The copy constructor
    // comes through here too, so an empty response cannot be copied.
    if (theirs->encoded.empty()) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    // A new import forgets the responder accepted for the earlier content.
    m_impl->forgetResponder();
    if (theirs->accuracy == ThisUpdateAccuracy(*m_impl->policy) &&
        theirs->accuracyUnits == ThisUpdateAccuracyUnits(*m_impl->policy)) {
        // Read under the same policy: what the other read is what an import would read.
        m_impl->reset();
        m_impl->parsed = theirs;
        if (theirs->status == successful) {
            const size_t singles = theirs->basic().get_responses().size();
            // The sizes can differ when the source holds no slot list that fits; then fresh empty
            // slots are made.
            if (singleCerts.size() == singles) {
                // The other's certificates as they are (the step below then has nothing left).
                m_impl->singleCerts = std::move(singleCerts);
                singleCerts.clear();
            } else {
                m_impl->singleCerts.resize(singles);
            }
        }
    } else {
        try {
            // Under another accuracy the bytes are judged again, so a response the source accepted
            // may be refused here. The target is then left empty, not with its former content.
            m_impl->importBytes(theirs->encoded.pbData(), (unsigned long)theirs->encoded.cbData());
        } catch (...) {
            m_impl->reset();
            throw;
        }
    }
    // This matters after the re-import above, which made empty slots: the source's entries are put
    // back if their number agrees.
    if (singleCerts.size() == m_impl->singleCerts.size()) {
        m_impl->singleCerts = singleCerts;
    }
    // Set last, since both branches go through reset, which clears the mark.
    m_impl->exchangeMark = mark;
    return *this;
}

CResponse::~CResponse() = default;

void CResponse::Import(const unsigned char* pb, unsigned long cb, const CRequest* request) {
    Impl& m = *m_impl;
    // What a new import brings is judged afresh: the responder of the earlier content goes.
    m.forgetResponder();
    try {
        m.importBytes(pb, cb);
        if (request != nullptr) {
            // Must follow importBytes, whose reset clears the mark. It is set for an unsuccessful
            // response as well, while the nonce and certificate steps below need a successful one.
            m.exchangeMark = RequestExchangeMark(*request);
            if (m.parsed->status == successful) {
                // A request with a nonce is not answered by a response without one, nor the other
                // way round. Without a request no nonce is compared at all.
                if (!NonceAnswers(ClassifyOcspNonce(RequestNonce(*request), m.parsed->nonce))) {
                    ATL::AtlThrow(OCSP_E_NONCE_MISMATCH);
                }
                unsigned long n = request->get_SRNumber();
                for (unsigned long k = 0; k < n; ++k) {
                    PCCERT_CONTEXT cert = RequestSRCertificate(*request, k);
                    if (cert == nullptr) {
                        continue;
                    }
                    // The response may list its answers in another order than the request. If A
                    // and B were asked and B, A came back, k = 0 leads to i = 1, and the expiry of
                    // A's certificate goes to slot 1. A certificate without an answer is passed
                    // over here and is not an error.
                    unsigned long i = m.indexByCertID(request->get_SRCertID(k));
                    if (i != kNotFound) {
                        m.singleCerts[i] = {true, cert->pCertInfo->NotAfter};
                    }
                }
            }
        }
    } catch (...) {
        // The bytes may be read already when the nonce fails, so everything is dropped again and
        // no half-checked response stays behind.
        m.reset();
        throw;
    }
}

// Import for a caller that has decoded the basic response already: basic must be the reading of
// basicBytes. No request is involved, so neither nonce nor request certificates are matched here.
void CResponse::ImportRead(const unsigned char* pb, unsigned long cb,
                           std::shared_ptr<const CBasicResponse> basic,
                           const Trovane::CBlob& basicBytes) {
    if (!basic) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    Impl& m = *m_impl;
    m.forgetResponder();
    try {
        m.importBytes(pb, cb, &basic, &basicBytes);
    } catch (...) {
        m.reset();
        throw;
    }
}

void CResponse::Export(unsigned char* pb, unsigned long* pcb) const {
    if (pcb == nullptr) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    // Only the bytes are required, not a successful status, so an error response can be exported
    // too.
    if (m_impl->parsed->encoded.empty()) {
        ATL::AtlThrow(OCSP_E_NOT_IMPORTED);
    }
    CopyToCaller(m_impl->parsed->encoded, pb, pcb);
}

ResponseStatus CResponse::get_Status() const {
    // checkImported would throw for every status but successful, and those are what a caller asks
    // about here.
    if (m_impl->parsed->encoded.empty()) {
        ATL::AtlThrow(OCSP_E_NOT_IMPORTED);
    }
    return m_impl->parsed->status;
}

Trovane::CDateTime CResponse::get_ProducedAt() const {
    m_impl->checkImported();
    return m_impl->parsed->basic().get_producedAt();
}

CResponderID::Type CResponse::get_responderIDType() const {
    m_impl->checkImported();
    return m_impl->parsed->basic().get_responderID().get_type();
}

Trovane::CBlob CResponse::get_responderID() const {
    m_impl->checkImported();
    return m_impl->parsed->basic().get_responderID().get_value();
}

ALG_ID CResponse::get_SignatureAlgorithm() const {
    m_impl->checkImported();
    // On a copy: the shared response is never written, even by an unknown algorithm's look-up.
    return CAlgorithmIdentifierEx(*m_impl->parsed->basic().get_signatureAlgorithm()).get_algId();
}

const char* CResponse::get_SignatureAlgorithmOID() const {
    m_impl->checkImported();
    return m_impl->parsed->basic().get_signatureAlgorithm()->get_algorithm();
}

Trovane::CBlob CResponse::get_SignatureAlgorithmParameters() const {
    m_impl->checkImported();
    return m_impl->parsed->basic().get_signatureAlgorithm()->get_parameters();
}

HCERTSTORE CResponse::get_Certificates() const {
    m_impl->checkImported();
    // The store belongs to the shared reading, so a change made through this handle would show in
    // every CResponse that shares it.
    return m_impl->parsed->certs.GetHandle();
}

bool CResponse::get_HasNonce() const {
    m_impl->checkImported();
    // Only the value is looked at: a nonce of zero length counts as none.
    return !m_impl->parsed->nonce.empty();
}

bool CResponse::VerifyNonce(const unsigned char* pb, unsigned long cb) const {
    // A null pointer stands for a request without a nonce, and then the result is true only if the
    // response has none either.
    return NonceAnswers(MatchNonce(Trovane::CBlob(pb, pb != nullptr ? cb : 0)));
}

NonceMatch CResponse::MatchNonce(const Trovane::CBlob& requestNonce) const {
    m_impl->checkImported();
    return ClassifyOcspNonce(requestNonce, m_impl->parsed->nonce);
}

const CExtensions& CResponse::get_AdditionalExtensions() const {
    m_impl->checkImported();
    return m_impl->parsed->additional;
}

const CBasicResponse& CResponse::get_BasicResponse() const {
    m_impl->checkImported();
    return m_impl->parsed->basic();
}

const Trovane::CBlob& CResponse::get_EncodedBasicResponse() const {
    // Unlike its neighbours this does not throw when nothing is imported; the caller gets an empty
    // blob.
    return m_impl->parsed->basicEncoded;
}

unsigned long CResponse::get_SRNumber() const {
    m_impl->checkImported();
    return (unsigned long)m_impl->parsed->basic().get_responses().size();
}

CCertID CResponse::get_SRCertID(unsigned long i) const {
    // Returns a copy, which stays valid after the next import; get_SRCertIDRef gives a reference
    // into the current reading.
    return get_SRCertIDRef(i);
}

const CCertID& CResponse::get_SRCertIDRef(unsigned long i) const {
    return *m_impl->single(i).get_reqCert().get_certID();
}

uint32_t CResponse::get_SRStatus(unsigned long i) const {
    return m_impl->single(i).get_certStatus().get_type();
}

const Trovane::CDateTime* CResponse::get_SRRevTime(unsigned long i) const {
    return m_impl->single(i).get_certStatus().get_revocationTime();
}

const CrlReason* CResponse::get_SRRevReason(unsigned long i) const {
    return m_impl->single(i).get_certStatus().get_revocationReason();
}

Trovane::CDateTime CResponse::get_SRThisUpdate(unsigned long i) const {
    return m_impl->single(i).get_thisUpdate();
}

const Trovane::CDateTime* CResponse::get_SRNextUpdate(unsigned long i) const {
    return m_impl->single(i).get_nextUpdate();
}

const Trovane::CDateTime* CResponse::get_SRArchiveCutoff(unsigned long i) const {
    // Called for its checks alone: it throws if nothing is imported or the index is out of range.
    // A null result therefore means just that the extension is absent.
    m_impl->single(i);
    auto it = m_impl->parsed->archiveCutoffs.find(i);
    return it != m_impl->parsed->archiveCutoffs.end() ? &it->second.get_archiveCutoff() : nullptr;
}

const CExtCrlID* CResponse::get_SRCRLReference(unsigned long i) const {
    m_impl->single(i);
    auto it = m_impl->parsed->crlRefs.find(i);
    return it != m_impl->parsed->crlRefs.end() ? &it->second : nullptr;
}

const CExtHistoricalRequest* CResponse::get_SRHistoricalRequest(unsigned long i) const {
    m_impl->single(i);
    auto it = m_impl->parsed->historical.find(i);
    return it != m_impl->parsed->historical.end() ? &it->second : nullptr;
}

const CExtensions* CResponse::get_SRAdditionalExtensions(unsigned long i) const {
    m_impl->single(i);
    auto it = m_impl->parsed->singleAdditional.find(i);
    return it != m_impl->parsed->singleAdditional.end() ? &it->second : nullptr;
}

unsigned long CResponse::get_SRIndexByCertID(const CCertID& id) const {
    m_impl->checkImported();
    return m_impl->indexByCertID(id);
}

unsigned long CResponse::get_SRIndexByCert(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer) const {
    m_impl->checkImported();
    if (cert == nullptr) {
        ATL::AtlThrow(E_FAIL);
    }
    ATL2::CCertContext issuerCert;
    // A given issuer is used as it is, without checking that it issued cert; with a wrong one the
    // hashes will not match.
    if (issuer != nullptr) {
        issuerCert.AttachCopy(issuer);
    } else {
        // No issuer was given, so it is taken from a chain built for cert: element 0 is the
        // certificate itself, element 1 its issuer.
        ATL2::CCertChainContext chain =
            BuildChain(cert, nullptr, CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE);
        if (chain->cChain == 0) {
            ATL::AtlThrow(kHrNoIssuer);
        }
        const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
        if (simple->cElement >= 2) {
            // Only the signature bit counts, as the aim is to find the issuer and not to judge
            // trust. An expired certificate, for example, still gets its issuer.
            if (simple->rgpElement[0]->TrustStatus.dwErrorStatus &
                CERT_TRUST_IS_NOT_SIGNATURE_VALID) {
                ATL::AtlThrow(kHrNoIssuer);
            }
            issuerCert.AttachCopy(simple->rgpElement[1]->pCertContext);
        } else if (simple->cElement == 1 &&
                   (simple->rgpElement[0]->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED)) {
            issuerCert.AttachCopy(cert);
        } else {
            ATL::AtlThrow(kHrNoIssuer);
        }
    }
    unsigned long i = 0;
    for (const CSingleResponse& s : m_impl->parsed->basic().get_responses()) {
        const CCertID* own = s.get_reqCert().get_certID();
        bool match = false;
        try {
            // Each single response may use its own hash algorithm, so the CertID is asked for anew
            // under each one; the caches behind CertIdOf make repeats cheap.
            match = sameCertIdHashes(*own, CertIdOf(own->get_hashAlgorithm(), cert, issuerCert));
        } catch (const ATL::CAtlException&) {
            // A hash the platform lacks names no certificate of ours.
            match = false;
        }
        if (match) {
            // Although the method is const, it records the certificate's expiry in the slot of the
            // match, so a look-up changes the object's state.
            m_impl->singleCerts[i] = {true, cert->pCertInfo->NotAfter};
            return i;
        }
        ++i;
    }
    return kNotFound;
}

}  // namespace Client
}  // namespace OCSP
}  // namespace PKI
}  // namespace Trovane
