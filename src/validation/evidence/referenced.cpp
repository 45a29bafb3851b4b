/*
 * Matches references to certificates and CRLs, as signature attributes carry them, against
 * candidate values, and picks the stores that a validation is restricted to. A certificate search
 * takes the hash algorithm from the reference, drops candidates by serial number, then has each
 * remaining one supply its identifier under that algorithm for comparison; a CRL search goes
 * straight to the identifiers. Candidates compute identifiers on demand and keep them in mutable
 * members written without a lock, so one candidate must not be searched from two threads at once.
 * The store selection depends on two flags and a root intersection built on first use, so flags
 * and stores have to be filled in before the first request.
 */
#include "validation/evidence/referenced.h"

#include <cstring>
#include <utility>

#include "asn1/signing_cert_id.h"
#include "asn1rt/tlv.h"
#include "atl/atlexcept.h"
#include "common/decoded_once.h"
#include "support/work.h"
#include "validation/engine/trace.h"
#include "validation/evidence/evidence.h"

using Trovane::CBlob;
using Trovane::ASN1::CAlgorithmIdentifierEx;

namespace {

// The error is read before the trace call, which could otherwise change the thread's last error.
[[noreturn]] void RaiseLastError(const char* line) {
    HRESULT hr = trv::hresult_of_last_error();
    VTRACE("%s", line);
    ATL::AtlThrow(hr);
}

}  // namespace

// The OID order is that of text, not of numbers: "1.10" sorts before "1.2" because '1' is less
// than '2'. That is enough for a map key, which needs a consistent order and no particular one.
// Two identifiers with the same OID but different parameters are separate keys.
bool CAlgorithmIdentifierEx_comp::operator()(const Trovane::ASN1::CAlgorithmIdentifier& a,
                                             const Trovane::ASN1::CAlgorithmIdentifier& b) const {
    int c = std::strcmp(a.get_algorithm(), b.get_algorithm());
    if (c != 0) {
        return c < 0;
    }
    return a.get_parameters().compare(b.get_parameters()) < 0;
}

// ---- candidates ----

namespace {

// Whether the identifier's hash is under alg, as the identifiers kept are looked up: OID and
// parameters alike.
bool Under(const Trovane::ASN1::COtherCertID& id, const Trovane::ASN1::CAlgorithmIdentifier& alg) {
    const Trovane::ASN1::COtherHashAlgAndValue* hash = id.get_otherCertHash().get_otherHash();
    // An identifier without the otherHash form names no algorithm here and so matches none.
    return hash != nullptr &&
           std::strcmp(hash->get_hashAlgorithm().get_algorithm(), alg.get_algorithm()) == 0 &&
           hash->get_hashAlgorithm().get_parameters() == alg.get_parameters();
}

}  // namespace

// The pointer refers to an object held through a shared_ptr, so it stays valid when m_moreIds
// grows and moves its elements.
const Trovane::ASN1::COtherCertID* CCachedCertId::computedId(
    const Trovane::ASN1::CAlgorithmIdentifier& alg) const {
    if (m_id && Under(*m_id, alg)) {
        return m_id.get();
    }
    for (const std::shared_ptr<const Trovane::ASN1::COtherCertID>& id : m_moreIds) {
        if (Under(*id, alg)) {
            return id.get();
        }
    }
    return nullptr;
}

const Trovane::ASN1::COtherCertID& CCachedCertId::otherCertId(
    const Trovane::ASN1::CAlgorithmIdentifier& alg) const {
    const Trovane::ASN1::COtherCertID* id = computedId(alg);
    if (id == nullptr) {
        createEntry(alg);
        id = computedId(alg);
        // Still null after createEntry means that the new identifier's hash names another
        // algorithm or other parameters than those asked for.
        if (id == nullptr) {
            VTRACE("Exception thrown: E_UNEXPECTED\n");
            ATL::AtlThrow(E_UNEXPECTED);
        }
    }
    return *id;
}

void CCachedCertId::createEntry(const Trovane::ASN1::CAlgorithmIdentifier& alg) const {
    // Keeps a direct call from adding a second identifier for the same algorithm.
    if (computedId(alg) != nullptr) {
        return;
    }
    // Every extraction of a verification computes the identifiers of the same candidates; the
    // identifier depends on nothing but the certificate's bytes and the algorithm.
    static auto* computed =
        new CKeptByAlgorithm<std::shared_ptr<const Trovane::ASN1::COtherCertID>, 64>;
    std::shared_ptr<const Trovane::ASN1::COtherCertID> id;
    // The key is the algorithm plus the exact encoding, so another candidate object over the same
    // bytes gets the shared identifier without hashing again.
    if (!computed->find(alg, pbEncoded(), cbEncoded(), id)) {
        // No store context means that the candidate was built from bytes, so issuer and serial
        // have to come from the encoding.
        if (m_cert.IsEmpty()) {
            id = std::make_shared<const Trovane::ASN1::COtherCertID>(
                Trovane::ASN1::OtherCertIDFromCertificate(CBlob(pbEncoded(), cbEncoded()),
                                                          CAlgorithmIdentifierEx(alg), true));
        } else {
            // The store's context is read already: its issuer and serial are taken from it.
            auto made = std::make_shared<Trovane::ASN1::COtherCertID>(
                Trovane::ASN1::CalculateCertificateHash(pbEncoded(), cbEncoded(),
                                                        alg.get_algorithm()),
                CAlgorithmIdentifierEx(alg));
            Trovane::ASN1::CIssuerSerial issuerSerial = Trovane::ASN1::IssuerSerialOf(m_cert);
            made->put_issuerSerial(&issuerSerial);
            id = std::move(made);
        }
        // This may keep nothing once the table's algorithm slots are taken; the identifier is
        // still stored in this candidate below.
        computed->put(alg, pbEncoded(), cbEncoded(), id);
    }
    // The first identifier is never replaced; later algorithms are appended, so references already
    // returned by otherCertId stay good.
    if (!m_id) {
        m_id = std::move(id);
    } else {
        m_moreIds.push_back(std::move(id));
    }
}

namespace {

// The header of the DER element at p[0, n): its content's offset and length; false when it does
// not fit.
bool ReadHeader(const unsigned char* p, size_t n, unsigned char& tag, size_t& header,
                size_t& length) {
    ASN1TagInfo info{};
    // An indefinite length gives no content size to step over, so it counts as unreadable.
    if (rtReadHeader(p, n, &info) != 0 || info.indefinite) {
        return false;
    }
    // Just the first octet is handed back, which suffices for the single-octet tags compared in
    // SerialIn.
    tag = p[0];
    header = info.headerLength;
    length = info.contentLength;
    return true;
}

// The serial number's content octets in a certificate's encoding (Certificate, TBSCertificate,
// the optional [0] version, the INTEGER), leading zero octets left out; false when not found.
bool SerialIn(const unsigned char* p, size_t n, size_t& at, size_t& size) {
    unsigned char tag = 0;
    size_t header = 0, length = 0;
    size_t pos = 0;
    for (int level = 0; level < 2; ++level) {  // into Certificate, then TBSCertificate
        if (!ReadHeader(p + pos, n - pos, tag, header, length) || tag != 0x30) {
            return false;
        }
        // From here n is the end offset of the element entered, not a size, so the next header is
        // read within its parent. With 30 82 03 00 at offset 0, pos becomes 4 and n 772; with 30
        // 82 02 00 next, pos becomes 8 and n 520.
        pos += header;
        n = pos + length;
    }
    if (!ReadHeader(p + pos, n - pos, tag, header, length)) {
        return false;
    }
    // The version is left out of version 1 certificates, so its absence is no error. When present,
    // as in A0 03 02 01 02, header 2 and length 3 move pos on by 5 to the serial number.
    if (tag == 0xA0) {
        pos += header + length;
        if (!ReadHeader(p + pos, n - pos, tag, header, length)) {
            return false;
        }
    }
    if (tag != 0x02 || length == 0) {
        return false;
    }
    at = pos + header;
    size = length;
    // DER puts a zero octet before a positive number whose top bit is set: 00 8F 12 becomes 8F 12
    // with size 2. The last octet is kept, so a serial number of zero still has size 1.
    while (size > 1 && p[at] == 0) {
        ++at;
        --size;
    }
    return true;
}

// The first octets of a serial number's content (up to eight) as one number.
uint64_t SerialHead(const unsigned char* p, size_t n) {
    // Big-endian: 8F 12 gives 0x8F12. Inputs of different lengths can give the same number, so
    // callers compare the lengths too.
    uint64_t head = 0;
    for (size_t i = 0; i < n && i < sizeof(head); ++i) {
        head = (head << 8) | p[i];
    }
    return head;
}

}  // namespace

bool CCachedCertId::MayHaveSerial(const Trovane::ASN1::CBigInteger& serial) const {
    if (m_serialSize == kSerialUnread) {
        size_t at = 0, size = 0;
        if (SerialIn(pbEncoded(), cbEncoded(), at, size)) {
            m_serialAt = at;
            m_serialSize = size;
            m_serialHead = SerialHead(pbEncoded() + at, size);
        } else {
            // A second marker, distinct from "not read yet", so that a failed parse is not
            // repeated on each search.
            m_serialSize = kSerialUnread - 1;
        }
    }
    // An unreadable serial number rules nothing out; the identifier comparison then decides.
    if (m_serialSize == kSerialUnread - 1) {
        return true;
    }
    const unsigned char* q = serial.pbData();
    size_t n = serial.cbData();
    // Zeros are stripped just as SerialIn does, or equal numbers would differ in length. An empty
    // serial number is never dereferenced, and it matches nothing because a size that was read is
    // at least 1.
    while (n > 1 && q[0] == 0) {
        ++q;
        --n;
    }
    // Cheapest test first: length, then head, then the bytes. Up to eight octets the head holds
    // the whole number; for a 16-octet serial number it covers half, so memcmp has to confirm the
    // rest.
    return n == m_serialSize && SerialHead(q, n) == m_serialHead &&
           (n <= sizeof(m_serialHead) || std::memcmp(q, pbEncoded() + m_serialAt, n) == 0);
}

CCachedCrlId::CCachedCrlId(const CBlob& bytes) : CCachedCrlId(bytes.pbData(), bytes.cbData()) {}

CCachedCrlId::CCachedCrlId(const unsigned char* data, size_t size) : encoded(data, size) {
    // The API takes a DWORD size; a larger value would be cut short by the cast below.
    if (size > 0xFFFFFFFFu) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    PCCRL_CONTEXT crl =
        CertCreateCRLContext(ATL2::kDefaultEncoding, encoded.pbData(), static_cast<DWORD>(size));
    if (crl == nullptr) {
        RaiseLastError("Exception thrown: hr\n");
    }
    crlContext.Attach(crl);
}

// Map entries do not move, so the reference returned stays valid while identifiers for other
// algorithms are added.
const Trovane::PKI::CAdES::CCrlValidatedID& CCachedCrlId::crlId(
    const Trovane::ASN1::CAlgorithmIdentifier& alg) const {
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

void CCachedCrlId::createEntry(const Trovane::ASN1::CAlgorithmIdentifier& alg) const {
    // Checked first because emplace would have its arguments evaluated, and the CRL hashed, even
    // for a key already present. The key includes the parameters while the computation takes just
    // the OID, so two parameter forms of one OID give two entries.
    if (idsByAlgorithm.find(alg) == idsByAlgorithm.end()) {
        idsByAlgorithm.emplace(
            CAlgorithmIdentifierEx(alg),
            MakeCRLValidatedIDFromCRLContext(crlContext.GetHandle(), alg.get_algorithm()));
    }
}

ATL2::CCertContext FindCertById(const std::list<CCachedCertId>& candidates,
                                const Trovane::ASN1::COtherCertID& id, bool relaxed,
                                bool namesEitherOrder) {
    const CCachedCertId* candidate = FindCertCandidate(candidates, id, relaxed, namesEitherOrder);
    if (candidate == nullptr) {
        return ATL2::CCertContext();
    }
    // The context is created anew from the encoding, so the result does not depend on the
    // candidate list staying alive.
    PCCERT_CONTEXT cert = CertCreateCertificateContext(
        ATL2::kDefaultEncoding, candidate->pbEncoded(), static_cast<DWORD>(candidate->cbEncoded()));
    if (cert == nullptr) {
        RaiseLastError("Exception thrown: hr\n");
    }
    return ATL2::CCertContext(cert);
}

// The first match in list order wins. The pointer leads into the caller's list and is valid as
// long as that element stays in it.
const CCachedCertId* FindCertCandidate(const std::list<CCachedCertId>& candidates,
                                       const Trovane::ASN1::COtherCertID& id, bool relaxed,
                                       bool namesEitherOrder) {
    const Trovane::ASN1::COtherHashAlgAndValue* hash = id.get_otherCertHash().get_otherHash();
    if (hash == nullptr) {
        VTRACE("Assert FAILED: certId.get_otherCertHash().get_otherHash()\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    const Trovane::ASN1::CAlgorithmIdentifier& key = hash->get_hashAlgorithm();
    const Trovane::ASN1::CIssuerSerial* named = id.get_issuerSerial();
    bool computedAny = false;
    for (const CCachedCertId& candidate : candidates) {
        // The serial number a reference names rules out every other certificate before its
        // hash is computed: a message's many certificates cost a comparison each, not a hash.
        // Without issuerSerial only a relaxed search can match.
        if (named != nullptr ? !candidate.MayHaveSerial(named->get_serialNumber()) : !relaxed) {
            continue;
        }
        computedAny = true;
        trv::work::Count(trv::work::Event::kEvidenceCertIdsTaken);
        const Trovane::ASN1::COtherCertID& computed = candidate.otherCertId(key);
        if (Trovane::ASN1::OtherCertIDNames(id, computed, namesEitherOrder)) {
            return &candidate;
        }
    }
    // If three candidates all have other serial numbers, the loop computes no identifier, and an
    // unusable algorithm would look like a plain "not found". Computing one identifier for its
    // possible exception keeps the two apart. An empty list still returns null.
    if (!computedAny && !candidates.empty()) {
        // A hash algorithm no identifier can be computed with fails here as on any candidate.
        candidates.front().otherCertId(key);
    }
    return nullptr;
}

PCCRL_CONTEXT FindCRLById(const std::list<CCachedCrlId>& candidates,
                          const Trovane::PKI::CAdES::CCrlValidatedID& id, bool namesEitherOrder) {
    const Trovane::ASN1::COtherHashAlgAndValue* hash = id.get_crlHash().get_otherHash();
    if (hash == nullptr) {
        VTRACE("Assert FAILED: crlId.get_crlHash().get_otherHash()\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    const Trovane::ASN1::CAlgorithmIdentifier& key = hash->get_hashAlgorithm();
    for (const CCachedCrlId& candidate : candidates) {
        if (id.matches(candidate.crlId(key), true, true, namesEitherOrder)) {
            // The added reference belongs to the caller, who releases it with CertFreeCRLContext.
            return CertDuplicateCRLContext(candidate.crlContext.GetHandle());
        }
    }
    return nullptr;
}

// ---- ReferencedValidationData ----

ReferencedValidationData::ReferencedValidationData() = default;

ReferencedValidationData::~ReferencedValidationData() = default;

// With neither flag set, the result is the same as with refsRequired alone: referencedCerts. The
// handle remains owned by this object.
HCERTSTORE ReferencedValidationData::restrictedOther() {
    if (valuesRequired && refsRequired) {
        return referencedEmbeddedCerts.GetHandle();
    }
    if (valuesRequired) {
        return embeddedCerts.GetHandle();
    }
    return referencedCerts.GetHandle();
}

HCERTSTORE ReferencedValidationData::intersection() {
    // Built once and then reused: changing refsRequired, the embedded stores or rootCerts
    // afterwards has no effect on the result.
    if (intersectedRoots.IsEmpty()) {
        ATL2::CCertStore& first = refsRequired ? referencedEmbeddedCerts : embeddedCerts;
        intersectedRoots = intersectStores(first, rootCerts);
    }
    return intersectedRoots.GetHandle();
}

HCERTSTORE ReferencedValidationData::exclusiveRoot() {
    // An intersection that exists already is used even when valuesRequired is not set.
    if (valuesRequired || !intersectedRoots.IsEmpty()) {
        return intersection();
    }
    return rootCerts.GetHandle();
}

HCERTSTORE ReferencedValidationData::restrictedRoot() {
    // Trust points take precedence over valuesRequired. The pointer alone is tested, so an empty
    // list of trust points also leads to the empty store.
    if (trustPoints != nullptr) {
        // Opened when first asked: only a validation under trust points restricts to it.
        if (emptyRoots.IsEmpty()) {
            HRESULT hr = emptyRoots.Open(CERT_STORE_PROV_MEMORY, 0, ATL2::EmptyProv, 0, nullptr);
            if (hr != S_OK) {
                VTRACE("Exception thrown: hr\n");
                ATL::AtlThrow(hr);
            }
        }
        return emptyRoots.GetHandle();
    }
    if (valuesRequired || !intersectedRoots.IsEmpty()) {
        return intersection();
    }
    return nullptr;
}

ATL2::CCertStore ReferencedValidationData::intersectStores(ATL2::CCertStore& first,
                                                           ATL2::CCertStore& second) {
    ATL2::CCertStore result;
    HRESULT hr = result.Open(CERT_STORE_PROV_MEMORY, 0, ATL2::EmptyProv, 0, nullptr);
    if (hr != S_OK) {
        VTRACE("Exception thrown: _hr\n");
        ATL::AtlThrow(hr);
    }
    // Both stores must have been opened; an opened store without certificates is fine and gives an
    // empty result.
    if (first.IsEmpty() || second.IsEmpty()) {
        VTRACE("Exception thrown: _hr\n");
        ATL::AtlThrow(E_FAIL);
    }
    // The enumeration returns null both at its end and on failure. Clearing the error first lets
    // the check after the loop tell them apart without seeing a stale code.
    CSP_SetLastError(0);
    PCCERT_CONTEXT cert = CertEnumCertificatesInStore(first, nullptr);
    while (cert != nullptr) {
        CSP_SetLastError(0);
        // Looks for this same certificate in second. The context found there, not the one from
        // first, is what gets added.
        PCCERT_CONTEXT found = CertFindCertificateInStore(second, ATL2::kDefaultEncoding, 0,
                                                          CERT_FIND_EXISTING, cert, nullptr);
        if (found != nullptr) {
            BOOL added =
                CertAddCertificateContextToStore(result, found, CERT_STORE_ADD_ALWAYS, nullptr);
            // The store holds its own copy, so the found context is released whether or not the
            // addition worked.
            CertFreeCertificateContext(found);
            if (!added) {
                CertFreeCertificateContext(cert);
                RaiseLastError("Exception thrown: _hr\n");
            }
        } else {
            DWORD error = CSP_GetLastError();
            if (error != 0 && static_cast<HRESULT>(error) != CRYPT_E_NOT_FOUND) {
                // Leaving the loop early skips the next enumeration call, which would have
                // released this context.
                CertFreeCertificateContext(cert);
                VTRACE("Exception thrown: hr\n");
                // The macro turns a Win32 code such as 5 into 0x80070005 and leaves a value that
                // is already a failure HRESULT unchanged.
                ATL::AtlThrow(HRESULT_FROM_WIN32(error));
            }
        }
        CSP_SetLastError(0);
        // Passing cert back releases it, so the normal path must not free it as well.
        cert = CertEnumCertificatesInStore(first, cert);
    }
    DWORD error = CSP_GetLastError();
    // Zero, CRYPT_E_NOT_FOUND and 18 are accepted as the end of the enumeration; another code
    // raises rather than returning a partial intersection.
    if (error != 0 && static_cast<HRESULT>(error) != CRYPT_E_NOT_FOUND && error != 18) {
        VTRACE("Exception thrown: hr\n");
        ATL::AtlThrow(HRESULT_FROM_WIN32(error));
    }
    return result;
}
