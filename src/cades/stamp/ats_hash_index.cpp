/*
 * Builds, encodes, decodes and compares a hash index over certificates, CRLs and unsigned
 * attribute values. On the writing side the caller sets algorithm, stores and attributes, then
 * runs Calculate and Encode. On the reading side Decode fills one object from a stored attribute,
 * a second object is calculated from the message, and IsValid compares the two. The three hash
 * lists are the state all of these share; Calculate and Decode both replace them. The algorithm
 * has to be set before Calculate, because every hash is made with it. Coding failures leave as ATL
 * exceptions, except in GetEncodedObjId, which mostly reports by status.
 */
#include "cades/stamp/ats_hash_index.h"

#include <algorithm>
#include <vector>

#include "asn1/asn1_convert.h"
#include "cades/cades_utils.h"

namespace {

// The length is passed explicitly because DER is binary: a zero byte inside the string must not
// end the copy.
Trovane::CBlob ToBlob(const ATL::CStringA& s) {
    return Trovane::CBlob(reinterpret_cast<const unsigned char*>(s.GetString()),
                          (size_t)s.GetLength());
}

[[noreturn]] void ThrowAsn1Error(const char* text) {
    TRV_TRACE_TO(cades_db_ctx, "%s", text);
    TRV_TRACE_TO(cades_db_ctx, "Exception thrown: CRYPT_E_ASN1_ERROR\n");
    ATL::AtlThrow(CRYPT_E_ASN1_ERROR);
}

void CheckCoding(HRESULT hr, const char* text) {
    // Only failure codes throw; a positive status passes as success.
    if (FAILED(hr)) {
        TRV_TRACE_TO(cades_db_ctx, "%s", text);
        TRV_TRACE_TO(cades_db_ctx, "Last win32 error thrown as exception\n");
        ATL::AtlThrow(hr);
    }
}

// The elements of a DER SEQUENCE, each whole (tag and length included).
std::vector<Trovane::CBlob> DecodeSequenceOfAny(const BYTE* pb, DWORD cb) {
    // The decoded structure and the pointers inside it both live in this string's buffer, so it
    // has to stay unchanged until the loop has taken the last element.
    ATL::CStringA decoded;
    CheckCoding(ATL2::CryptDecodeObject(X509_SEQUENCE_OF_ANY, pb, cb, decoded),
                "Decoding X509_SEQUENCE_OF_ANY data failed.\n");
    const auto* seq = reinterpret_cast<const CRYPT_SEQUENCE_OF_ANY*>(decoded.GetString());
    std::vector<Trovane::CBlob> out;
    for (DWORD i = 0; i < seq->cValue; ++i) {
        out.emplace_back(seq->rgValue[i].pbData, seq->rgValue[i].cbData);
    }
    return out;
}

Trovane::CBlob DecodeOctetString(const Trovane::CBlob& item) {
    ATL::CStringA decoded;
    CheckCoding(
        ATL2::CryptDecodeObject(X509_OCTET_STRING, item.pbData(), (DWORD)item.cbData(), decoded),
        "Decoding X509_OCTET_STRING failed.\n");
    const auto* blob = reinterpret_cast<const CRYPT_DATA_BLOB*>(decoded.GetString());
    return Trovane::CBlob(blob->pbData, blob->cbData);
}

// Appends to out without clearing it, so the caller empties the list first. Each element has to be
// an OCTET STRING; the first one that is not raises the decoder's code, with the earlier ones
// already appended.
void DecodeHashIndex(const Trovane::CBlob& element, std::list<Trovane::CBlob>& out) {
    for (const Trovane::CBlob& item :
         DecodeSequenceOfAny(element.pbData(), (DWORD)element.cbData())) {
        out.push_back(DecodeOctetString(item));
    }
}

Trovane::CBlob EncodeSequenceOfAny(const std::vector<Trovane::CBlob>& items) {
    // These entries only point into items, which must stay untouched until the encoder has run.
    // The cast drops const because the platform structure has no const form; the encoder just
    // reads.
    std::vector<CRYPT_DER_BLOB> values;
    values.reserve(items.size());
    for (const Trovane::CBlob& item : items) {
        values.push_back({(DWORD)item.cbData(), const_cast<BYTE*>(item.pbData())});
    }
    // An empty list is a legal input and gives the empty SEQUENCE, bytes 30 00, so an index part
    // without hashes still takes up its place.
    CRYPT_SEQUENCE_OF_ANY seq{(DWORD)values.size(), values.empty() ? nullptr : values.data()};
    ATL::CStringA encoded;
    CheckCoding(ATL2::CryptEncodeObject(X509_SEQUENCE_OF_ANY, &seq, encoded),
                "Encoding X509_SEQUENCE_OF_ANY failed.\n");
    return ToBlob(encoded);
}

Trovane::CBlob EncodeSequenceOfOctetString(const std::list<Trovane::CBlob>& hashes) {
    std::vector<Trovane::CBlob> items;
    for (const Trovane::CBlob& hash : hashes) {
        CRYPT_DATA_BLOB value{(DWORD)hash.cbData(), const_cast<BYTE*>(hash.pbData())};
        ATL::CStringA encoded;
        CheckCoding(ATL2::CryptEncodeObject(X509_OCTET_STRING, &value, encoded),
                    "Encoding X509_OCTET_STRING failed.\n");
        items.push_back(ToBlob(encoded));
    }
    return EncodeSequenceOfAny(items);
}

// Every recalculated hash removes its equals from the stored list; the stored list must end up
// empty.
bool IsValid(const std::list<Trovane::CBlob>& recalculated, std::list<Trovane::CBlob> removable) {
    // The stored list arrives by value and is used up as a work list. With recalculated A, B, C
    // and stored A, B, nothing remains and the result is true; with stored A, D the D remains and
    // the result is false. C merely gets a trace line, since evidence added later is allowed. If a
    // hash occurs twice in the recalculated list, its second pass finds nothing to remove, which
    // is harmless too.
    for (const Trovane::CBlob& hash : recalculated) {
        size_t before = removable.size();
        removable.remove_if([&](const Trovane::CBlob& b) { return b.compare(hash) == 0; });
        if (removable.size() == before) {
            TRV_TRACE_TO(cades_db_ctx,
                         "This hash %p does not present in the current ats-hash-index-V3.\n",
                         (const void*)&hash);
        }
    }
    return removable.empty();
}

}  // namespace

namespace Asn1ArchiveUtils {

// Two ways of failing: text that does not parse raises an exception here, outside the try block,
// while a failure to encode comes back as a status.
int GetEncodedObjId(const char* oid, Trovane::CBlob& out) {
    (void)Trovane::ASN1::toASN1OBJID(oid);  // text that does not parse: E_INVALIDARG
    // The identifier's encoding is the first element of an AlgorithmIdentifier without
    // parameters.
    Trovane::CBlob sequence;
    try {
        sequence = Trovane::ASN1::CAlgorithmIdentifier(oid).encode();
    } catch (const ATL::CAtlException& e) {
        // A caught exception must not look like success, so a code that is not negative is
        // replaced by a fixed coding error.
        return e.m_hr < 0 ? (int)e.m_hr : ASN1RT_HR_CODING;
    }
    ASN1TagInfo outer;
    ASN1TagInfo inner;
    if (rtReadTLV(sequence.pbData(), sequence.cbData(), &outer) != 0 ||
        rtReadTLV(sequence.pbData() + outer.headerLength, outer.contentLength, &inner) != 0) {
        return ASN1RT_HR_CODING;
    }
    out.assign(sequence.pbData() + outer.headerLength, inner.totalLength);
    return 0;
}

}  // namespace Asn1ArchiveUtils

ATSHashIndexV3::~ATSHashIndexV3() {
    m_crlStore = ATL2::CCertStore();
    m_certStore = ATL2::CCertStore();
}

void ATSHashIndexV3::SetHashAlgOID(const char* oid) {
    TRV_ASSERT(cades_db_ctx, oid != nullptr, "oid");
    m_atsHashIndexV3AlgorithmIdentifier.put_algorithm(oid);
}

void ATSHashIndexV3::SetCertStore(ATL2::CCertStore& store) {
    // Handing in the member itself changes nothing, so the assignment never has its own target as
    // source.
    if (&store != &m_certStore) {
        m_certStore = store;
    }
}

void ATSHashIndexV3::SetCRLStore(ATL2::CCertStore& store) {
    if (&store != &m_crlStore) {
        m_crlStore = store;
    }
}

Trovane::CBlob ATSHashIndexV3::Hash(const Trovane::CBlob& data) {
    uint32_t algId = m_atsHashIndexV3AlgorithmIdentifier.get_algId();
    if (algId == 0) {
        // No hash of an unknown algorithm: an index of empty values would be stamped.
        TRV_TRACE_TO(cades_db_ctx, "Exception thrown: NTE_BAD_ALGID\n");
        ATL::AtlThrow(NTE_BAD_ALGID);
    }
    return CadesUtils::CalculateHashBlob(data, algId);
}

// The lists are emptied first, so a repeated call starts afresh instead of adding to the old
// hashes. A store that was not set leaves its list empty.
void ATSHashIndexV3::Calculate() {
    m_certificatesHashIndex.clear();
    m_crlsHashIndex.clear();
    m_unsignedAttrsHashIndex.clear();
    if (!m_certStore.IsEmpty()) {
        PCCERT_CONTEXT cert = nullptr;
        // The enumeration frees the context passed back to it, so cert must not be used after the
        // next call; running until null leaves no context to free.
        while ((cert = CertEnumCertificatesInStore(m_certStore, cert)) != nullptr) {
            m_certificatesHashIndex.push_back(
                Hash(Trovane::CBlob(cert->pbCertEncoded, cert->cbCertEncoded)));
        }
    }
    if (!m_crlStore.IsEmpty()) {
        PCCRL_CONTEXT crl = nullptr;
        while ((crl = CertEnumCRLsInStore(m_crlStore, crl)) != nullptr) {
            m_crlsHashIndex.push_back(Hash(Trovane::CBlob(crl->pbCrlEncoded, crl->cbCrlEncoded)));
        }
    }
    if (m_unsignedAttributes == nullptr) {
        return;
    }
    for (DWORD i = 0; i < m_unsignedAttributes->cAttr; ++i) {
        const CRYPT_ATTRIBUTE& attr = m_unsignedAttributes->rgAttr[i];
        Trovane::CBlob type;
        if (Asn1ArchiveUtils::GetEncodedObjId(attr.pszObjId, type) != 0) {
            TRV_TRACE_TO(cades_db_ctx, "Encoding object identifier %s failed.\n", attr.pszObjId);
            TRV_THROW_NAMED(cades_db_ctx, CRYPT_E_ASN1_INTERNAL);
        }
        for (DWORD v = 0; v < attr.cValue; ++v) {
            // The hash covers the encoded type followed by one encoded value, not the whole
            // attribute. An attribute with three values gives three hashes, one without values
            // gives none.
            Trovane::CBlob input = type;
            input.append(attr.rgValue[v].pbData, attr.rgValue[v].cbData);
            m_unsignedAttrsHashIndex.push_back(Hash(input));
        }
    }
}

void ATSHashIndexV3::Encode(Trovane::CBlob& out) const {
    std::vector<Trovane::CBlob> elements;
    // DER requires a field equal to its DEFAULT to be left out, so SHA-256 yields three elements
    // and other algorithms four. With SHA-256 and three empty lists the result is 30 06 30 00 30
    // 00 30 00.
    if (std::string(GetHashAlgOID()) != kOidSha256) {
        elements.push_back(m_atsHashIndexV3AlgorithmIdentifier.encode());
    }
    // Decode tells the lists apart by position alone, so this order and the one there must stay
    // the same.
    elements.push_back(EncodeSequenceOfOctetString(m_certificatesHashIndex));
    elements.push_back(EncodeSequenceOfOctetString(m_crlsHashIndex));
    elements.push_back(EncodeSequenceOfOctetString(m_unsignedAttrsHashIndex));
    out = EncodeSequenceOfAny(elements);
}

void ATSHashIndexV3::Decode(const CRYPT_ATTRIBUTE* attribute) {
    TRV_ASSERT(cades_db_ctx, attribute != nullptr, "attribute");
    if (attribute->cValue == 0) {
        ThrowAsn1Error("ats-hash-index-v3 value cannot be 0.\n");
    }
    if (attribute->cValue != 1) {
        ThrowAsn1Error(
            "The ats-hash-index-v3 attribute shall contain exactly one component of AttributeValue "
            "type.\n");
    }
    std::vector<Trovane::CBlob> elements =
        DecodeSequenceOfAny(attribute->rgValue[0].pbData, attribute->rgValue[0].cbData);
    if (elements.size() != 3 && elements.size() != 4) {
        ThrowAsn1Error("Value of ats-hash-index-v3 should contain 3 or 4 elements.\n");
    }
    // Index of the certificate list: 1 when an algorithm identifier comes first, otherwise 0. The
    // count checks above run before any member is changed.
    size_t first = 0;
    if (elements.size() == 4) {
        if (elements[0].empty()) {
            ThrowAsn1Error("Hash algorithm identifier in ats-hash-index-v3 should have a value.\n");
        }
        m_atsHashIndexV3AlgorithmIdentifier.decode(elements[0]);
        first = 1;
    } else {
        m_atsHashIndexV3AlgorithmIdentifier.put_algorithm(kOidSha256);
        // The object may hold parameters from an earlier use; the implied default has none.
        m_atsHashIndexV3AlgorithmIdentifier.put_parameters(Trovane::CBlob());
    }
    m_certificatesHashIndex.clear();
    m_crlsHashIndex.clear();
    m_unsignedAttrsHashIndex.clear();
    DecodeHashIndex(elements[first], m_certificatesHashIndex);
    DecodeHashIndex(elements[first + 1], m_crlsHashIndex);
    DecodeHashIndex(elements[first + 2], m_unsignedAttrsHashIndex);
}

bool ATSHashIndexV3::IsValid(const ATSHashIndexV3& stored) const {
    // The leading colons are needed: inside the class the plain name finds this member, not the
    // list comparison. The recalculated side must use the stored index's algorithm, since hashes
    // made with another one match nothing.
    return ::IsValid(m_certificatesHashIndex, stored.m_certificatesHashIndex) &&
           ::IsValid(m_crlsHashIndex, stored.m_crlsHashIndex) &&
           ::IsValid(m_unsignedAttrsHashIndex, stored.m_unsignedAttrsHashIndex);
}
