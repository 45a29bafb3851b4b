// Algorithm identifiers (with the CryptoAPI algorithm id cache), big integers, other-hash values
// and policy information, with their coding traits.
#pragma once

#include <cstdint>
#include <cstring>
#include <list>
#include <string>
#include <utility>

#include "asn1/asn1_bridge.h"
#include "asn1/private.h"
#include "asn1data/asn1data.h"
#include "util/blob.h"
#include "util/strings.h"

namespace Trovane {
namespace ASN1 {

// Dotted OID text, held in place up to kInline characters and on the heap beyond. Every
// algorithm OID in use fits in place, so copying an algorithm identifier allocates nothing for
// its OID. A null pointer gives "".
class COidText {
public:
    static const size_t kInline = 31;

    COidText() noexcept = default;
    explicit COidText(const char* text) {
        size_t length = text != nullptr ? std::strlen(text) : 0;
        if (length <= kInline) {
            std::memcpy(m_inline, text != nullptr ? text : "", length + 1);
        } else {
            m_long.assign(text, length);
        }
        m_length = length;
    }

    const char* c_str() const noexcept { return m_length <= kInline ? m_inline : m_long.c_str(); }
    size_t length() const noexcept { return m_length; }

    friend bool operator==(const COidText& a, const COidText& b) noexcept {
        return a.m_length == b.m_length && std::memcmp(a.c_str(), b.c_str(), a.m_length) == 0;
    }
    friend bool operator!=(const COidText& a, const COidText& b) noexcept { return !(a == b); }

private:
    char m_inline[kInline + 1] = {};
    std::string m_long;
    size_t m_length = 0;
};

// AlgorithmIdentifier of RFC 5280: an OID and the complete encoding of its parameters (empty =
// absent; absent parameters and an encoded NULL are different values).
class CAlgorithmIdentifier {
public:
    CAlgorithmIdentifier() = default;
    explicit CAlgorithmIdentifier(const char* algorithm) : m_algorithm(algorithm) {}
    CAlgorithmIdentifier(const CAlgorithmIdentifier&) = default;
    virtual ~CAlgorithmIdentifier();

    const char* get_algorithm() const { return m_algorithm.c_str(); }
    const Trovane::CBlob& get_parameters() const { return m_parameters; }
    virtual void put_algorithm(const char* algorithm);
    void put_parameters(const Trovane::CBlob& parameters);

    // None of these three goes through put_algorithm.
    void assign(const CAlgorithmIdentifier& other);
    CAlgorithmIdentifier& operator=(const CAlgorithmIdentifier& other);
    void swap(CAlgorithmIdentifier& other) noexcept;

    bool operator==(const CAlgorithmIdentifier& other) const;
    bool operator!=(const CAlgorithmIdentifier& other) const { return !(*this == other); }

    Trovane::CBlob encode() const;
    // Replaces both fields through put_algorithm and put_parameters; a malformed encoding raises
    // 0x80093101 and leaves the object unchanged.
    void decode(const Trovane::CBlob& encoded);

protected:
    // Called when assign, operator= or swap has given the object another OID text, so that what a
    // subclass derived from the old text does not outlive it.
    virtual void algorithmReplaced() {}

private:
    COidText m_algorithm;
    Trovane::CBlob m_parameters;
};

// An algorithm identifier that remembers the CryptoAPI algorithm id of its OID. The id is looked
// up on first use, also in a const object: look it up before sharing an object between threads.
class CAlgorithmIdentifierEx : public CAlgorithmIdentifier {
public:
    CAlgorithmIdentifierEx() = default;
    explicit CAlgorithmIdentifierEx(const char* algorithm) : CAlgorithmIdentifier(algorithm) {}
    CAlgorithmIdentifierEx(const CAlgorithmIdentifier& other) : CAlgorithmIdentifier(other) {}
    CAlgorithmIdentifierEx(const CAlgorithmIdentifierEx&) = default;
    CAlgorithmIdentifierEx& operator=(const CAlgorithmIdentifierEx&) = default;

    // Forgets the cached id when the text changes.
    void put_algorithm(const char* algorithm) override;
    // The id of CertOIDToAlgId; 0 with the last error NTE_BAD_ALGID when the OID is unknown (the
    // look-up is then repeated on the next call).
    uint32_t get_algId() const;

protected:
    void algorithmReplaced() override { m_algId = 0; }

private:
    mutable uint32_t m_algId = 0;
};

// An INTEGER of any length: its content octets, most significant first, two's complement.
class CBigInteger {
public:
    CBigInteger() = default;
    CBigInteger(const unsigned char* data, size_t size) : m_value(data, size) {}
    // size zero bytes for the caller to fill.
    explicit CBigInteger(size_t size) : m_value(size) {}
    explicit CBigInteger(const Trovane::CBlob& bytes) : m_value(bytes) {}
    // Takes the bytes over (bytes is left empty).
    explicit CBigInteger(Trovane::CBlob&& bytes) noexcept : m_value(std::move(bytes)) {}
    CBigInteger(const CBigInteger&) = default;
    CBigInteger& operator=(const CBigInteger&) = default;
    // A moved-from value is empty.
    CBigInteger(CBigInteger&&) noexcept = default;
    CBigInteger& operator=(CBigInteger&&) noexcept = default;

    unsigned char* pbData() noexcept { return m_value.pbData(); }
    const unsigned char* pbData() const noexcept { return m_value.pbData(); }
    size_t cbData() const noexcept { return m_value.cbData(); }
    const Trovane::CBlob& get_value() const noexcept { return m_value; }

    // An empty value has no encoding (0x80093101).
    Trovane::CBlob encode() const;
    void decode(const Trovane::CBlob& encoded);

    // Negative, zero or positive as this value is smaller than, equal to or larger than other
    // (numerically; an empty value counts as zero).
    int compare(const CBigInteger& other) const;

    // Adds one in place within the same length; the carry is dropped once the byte at index stop
    // has wrapped. An empty value stays empty.
    void increment(int stop);
    CBigInteger& operator++() {
        increment(0);
        return *this;
    }
    CBigInteger operator++(int) {
        CBigInteger old(*this);
        increment(0);
        return old;
    }
    // Byte-wise sum in the same length (lengths must match, else 0x80070057); returns the carry.
    int add(const CBigInteger& other);
    // A copy whose first byte has its top bit cleared: non-negative, of the same length (not the
    // arithmetic absolute value).
    CBigInteger abs() const;

private:
    Trovane::CBlob m_value;
};

inline bool operator==(const CBigInteger& a, const CBigInteger& b) {
    return a.compare(b) == 0;
}
inline bool operator!=(const CBigInteger& a, const CBigInteger& b) {
    return a.compare(b) != 0;
}
inline bool operator<(const CBigInteger& a, const CBigInteger& b) {
    return a.compare(b) < 0;
}
inline bool operator>(const CBigInteger& a, const CBigInteger& b) {
    return a.compare(b) > 0;
}
inline bool operator<=(const CBigInteger& a, const CBigInteger& b) {
    return a.compare(b) <= 0;
}
inline bool operator>=(const CBigInteger& a, const CBigInteger& b) {
    return a.compare(b) >= 0;
}

// OtherHashAlgAndValue of RFC 5126.
class COtherHashAlgAndValue {
public:
    COtherHashAlgAndValue() = default;
    COtherHashAlgAndValue(const Trovane::CBlob& hashValue,
                          const CAlgorithmIdentifier& hashAlgorithm)
        : m_hashAlgorithm(hashAlgorithm), m_hashValue(hashValue) {}
    COtherHashAlgAndValue(const COtherHashAlgAndValue&) = default;
    // Takes the hash value over (other's is left empty); the algorithm is copied.
    COtherHashAlgAndValue(COtherHashAlgAndValue&& other) = default;
    COtherHashAlgAndValue& operator=(const COtherHashAlgAndValue& other);

    const CAlgorithmIdentifier& get_hashAlgorithm() const { return m_hashAlgorithm; }
    const Trovane::CBlob& get_hashValue() const { return m_hashValue; }
    void put_hashAlgorithm(const CAlgorithmIdentifier& hashAlgorithm);
    void put_hashValue(const Trovane::CBlob& hashValue);
    // Moves the value in (hashValue is left empty).
    void put_hashValue(Trovane::CBlob&& hashValue) noexcept { m_hashValue = std::move(hashValue); }

    // True when the hash values are byte-equal, whatever the algorithms.
    bool compare_hashValue(const COtherHashAlgAndValue& other) const;

    Trovane::CBlob encode() const;
    void decode(const Trovane::CBlob& encoded);

private:
    CAlgorithmIdentifier m_hashAlgorithm;
    Trovane::CBlob m_hashValue;
};

// Equal values under the same hash algorithm (see SameHashAlgorithm).
bool operator==(const COtherHashAlgAndValue& a, const COtherHashAlgAndValue& b);
bool operator!=(const COtherHashAlgAndValue& a, const COtherHashAlgAndValue& b);

// Whether two hash algorithm identifiers name the same algorithm: the same OID, and parameters
// equal or, as writers of the SHA and GOST R 34.11 identifiers do either (RFC 5754), absent on one
// side and NULL on the other.
bool SameHashAlgorithm(const CAlgorithmIdentifier& a, const CAlgorithmIdentifier& b);

// PolicyInformation of RFC 5280 as the ESS signing-certificate attributes use it: the policy OID
// only (qualifiers in an encoding are dropped on decode and never written).
class CPolicyInformation {
public:
    CPolicyInformation() = default;
    explicit CPolicyInformation(const char* policyIdentifier)
        : m_policyIdentifier(policyIdentifier) {}

    const char* get_policyIdentifier() const { return m_policyIdentifier.c_str(); }
    void put_policyIdentifier(const char* policyIdentifier) {
        m_policyIdentifier = Trovane::CStringProxy(policyIdentifier);
    }

    // A policy OID that is not dotted text raises 0x80070057.
    Trovane::CBlob encode() const;
    void decode(const Trovane::CBlob& encoded);

    bool operator==(const CPolicyInformation& other) const {
        return m_policyIdentifier == other.m_policyIdentifier;
    }
    bool operator!=(const CPolicyInformation& other) const { return !(*this == other); }

private:
    Trovane::CStringProxy m_policyIdentifier;
};

// SEQUENCE OF PolicyInformation.
class CPolicyInformationList : public std::list<CPolicyInformation> {
public:
    using std::list<CPolicyInformation>::list;
    CPolicyInformationList() = default;

    Trovane::CBlob encode() const;
    void decode(const Trovane::CBlob& encoded);
};

// ---- traits -------------------------------------------------------------------------------------

struct ASN1T_AlgorithmIdentifier_traits
    : CCodeClassT<asn1data::ASN1T_AlgorithmIdentifier, asn1data::ASN1C_AlgorithmIdentifier> {
    typedef asn1data::ASN1T_AlgorithmIdentifier ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const CAlgorithmIdentifier& in);
    static void get(const ASN1_T& in, CAlgorithmIdentifier& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

struct ASN1T_OtherHashAlgAndValue_traits
    : CCodeClassT<asn1data::ASN1T_OtherHashAlgAndValue, asn1data::ASN1C_OtherHashAlgAndValue> {
    typedef asn1data::ASN1T_OtherHashAlgAndValue ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const COtherHashAlgAndValue& in);
    static void get(const ASN1_T& in, COtherHashAlgAndValue& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

struct ASN1T_PolicyInformation_traits
    : CCodeClassT<asn1data::ASN1T_PolicyInformation, asn1data::ASN1C_PolicyInformation> {
    typedef asn1data::ASN1T_PolicyInformation ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const CPolicyInformation& in);
    static void get(const ASN1_T& in, CPolicyInformation& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

typedef ASN1TSeqOfList_traits<asn1data::ASN1T_PolicyInformation, ASN1T_PolicyInformation_traits,
                              CPolicyInformation, CPolicyInformationList>
    ASN1T_PolicyInformationList_traits;

// The list coded on its own, as SEQUENCE OF PolicyInformation.
struct ASN1T_PolicyInformations_traits
    : ASN1T_PolicyInformationList_traits,
      CCodeClassT<asn1data::ASN1T_PolicyInformations, asn1data::ASN1C_PolicyInformations> {
    typedef asn1data::ASN1T_PolicyInformations ASN1_T;
    using CCodeClassT<asn1data::ASN1T_PolicyInformations,
                      asn1data::ASN1C_PolicyInformations>::encode;
    using CCodeClassT<asn1data::ASN1T_PolicyInformations,
                      asn1data::ASN1C_PolicyInformations>::decode;
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
        checkCoding(asn1data::asn1Copy_PolicyInformations(ctxt, &in, &out));
    }
};

}  // namespace ASN1
}  // namespace Trovane
