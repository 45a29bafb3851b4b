// The ats-hash-index-v3 of an archive time-stamp (attribute 0.4.0.19122.1.5 of ETSI EN 319 122-1):
// one hash per certificate, per CRL and per value of every unsigned attribute of the signed
// message as it stood when the archive stamp was taken. It is computed when the stamp is made,
// stored in the stamp's own unsigned attributes, and later compared with the message: evidence
// may have been added since, but nothing the stamp covered may be missing.
#pragma once

#include <list>

#include "asn1/algorithm.h"
#include "cades/cades_frame.h"
#include "cades/private.h"
#include "common/atl2.h"
#include "common/oids.h"
#include "util/blob.h"

// SHA-256, the DEFAULT of hashIndAlgorithm: written by leaving the field out.

class ATSHashIndexV3 {
public:
    ATSHashIndexV3() = default;
    ATSHashIndexV3(const ATSHashIndexV3&) = delete;
    ATSHashIndexV3& operator=(const ATSHashIndexV3&) = delete;
    ~ATSHashIndexV3();

    void SetHashAlgOID(const char* oid);
    const char* GetHashAlgOID() const {
        return m_atsHashIndexV3AlgorithmIdentifier.get_algorithm();
    }
    void SetCertStore(ATL2::CCertStore& store);
    void SetCRLStore(ATL2::CCertStore& store);
    // Not owned: the caller keeps the array alive until Calculate has returned. None set is an
    // empty array.
    void SetUnsignedAttributes(const CRYPT_ATTRIBUTES* attributes) {
        m_unsignedAttributes = attributes;
    }

    void Calculate();
    // The DER ATSHashIndexV3 value; hashIndAlgorithm is left out for SHA-256 (its DEFAULT).
    void Encode(Trovane::CBlob& out) const;
    // From a stored attribute: exactly one value, a SEQUENCE of three (SHA-256 implied) or four
    // elements. Anything else is CRYPT_E_ASN1_ERROR or the decoder's code.
    void Decode(const CRYPT_ATTRIBUTE* attribute);
    // This object is recalculated from the message, stored the decoded index: true when every
    // stored hash is still produced by the message.
    bool IsValid(const ATSHashIndexV3& stored) const;

    const std::list<Trovane::CBlob>& certificates() const { return m_certificatesHashIndex; }
    const std::list<Trovane::CBlob>& crls() const { return m_crlsHashIndex; }
    const std::list<Trovane::CBlob>& unsignedAttrs() const { return m_unsignedAttrsHashIndex; }

private:
    Trovane::CBlob Hash(const Trovane::CBlob& data);

    Trovane::ASN1::CAlgorithmIdentifierEx m_atsHashIndexV3AlgorithmIdentifier;
    std::list<Trovane::CBlob> m_certificatesHashIndex;
    std::list<Trovane::CBlob> m_crlsHashIndex;
    std::list<Trovane::CBlob> m_unsignedAttrsHashIndex;
    ATL2::CCertStore m_certStore;
    ATL2::CCertStore m_crlStore;
    const CRYPT_ATTRIBUTES* m_unsignedAttributes = nullptr;
};

namespace Asn1ArchiveUtils {

// The DER OBJECT IDENTIFIER (tag, length, content) of dotted text into out; 0, or a non-zero
// status with out unchanged. Text that does not parse raises E_INVALIDARG.
int GetEncodedObjId(const char* oid, Trovane::CBlob& out);

}  // namespace Asn1ArchiveUtils
