// Certificate identifiers of ESS and CAdES: IssuerSerial, ESSCertID (RFC 2634), ESSCertIDv2
// (RFC 5035), OtherHash and OtherCertID (RFC 5126). None computes a hash: callers hand it in.
#pragma once

#include <list>
#include <memory>

#include "asn1/algorithm.h"
#include "asn1/general_name.h"
#include "asn1/private.h"

namespace Trovane {
namespace ASN1 {

// The OID of SHA-256, the default hash algorithm of ESSCertIDv2.
extern const char* const kSha256Oid;

// A plain value that pairs an issuer's names with a serial number, because a serial identifies a
// certificate only together with its issuer. The parts are stored as given, with no check that
// names are present, and the implicit copy operations copy both.
class CIssuerSerial {
public:
    CIssuerSerial() = default;
    CIssuerSerial(const CGeneralNames& issuer, const CBigInteger& serialNumber)
        : m_issuer(issuer), m_serialNumber(serialNumber) {}

    // The getters return references into the object; a later put changes what they show, and they
    // end with the object.
    const CGeneralNames& get_issuer() const { return m_issuer; }
    const CBigInteger& get_serialNumber() const { return m_serialNumber; }
    void put_issuer(const CGeneralNames& issuer) { m_issuer = issuer; }
    void put_serialNumber(const CBigInteger& serialNumber) { m_serialNumber = serialNumber; }

    Trovane::CBlob encode() const;
    // Replaces both parts, and only after both have been converted from the decoded struct.
    void decode(const Trovane::CBlob& encoded);

private:
    // Order matters: equality compares the names position by position.
    CGeneralNames m_issuer;
    CBigInteger m_serialNumber;
};

bool operator==(const CIssuerSerial& a, const CIssuerSerial& b);
bool operator!=(const CIssuerSerial& a, const CIssuerSerial& b);

// Holds a certificate hash and an optional issuer and serial behind a private Impl. No algorithm
// is stored beside the hash, since ESSCertID is tied to SHA-1; another algorithm needs
// CESSCertIDv2 or COtherCertID. The declared copy operations suppress implicit moves, so std::move
// on one of these copies it and leaves the source usable.
class CESSCertID {
public:
    CESSCertID();
    // Explicit, so that a bare blob is not silently taken for an identifier.
    explicit CESSCertID(const Trovane::CBlob& certHash);
    CESSCertID(const CESSCertID& other);
    CESSCertID& operator=(const CESSCertID& other);
    ~CESSCertID();

    const Trovane::CBlob& get_certHash() const;
    // Null when the identifier has no issuerSerial, so test it before use. The object stays owned
    // by the identifier.
    const CIssuerSerial* get_issuerSerial() const;
    void put_certHash(const Trovane::CBlob& certHash);
    // A copy of *issuerSerial, or none for null.
    void put_issuerSerial(const CIssuerSerial* issuerSerial);

    Trovane::CBlob encode() const;
    // Overwrites the whole identifier: an input without issuerSerial removes one set earlier.
    void decode(const Trovane::CBlob& encoded);

private:
    // Defined in the source file, so its fields can change without affecting code that includes
    // this header.
    struct Impl;
    // Never null: each constructor allocates it, and assignment swaps two allocated ones.
    std::unique_ptr<Impl> m_impl;
};

bool operator==(const CESSCertID& a, const CESSCertID& b);
bool operator!=(const CESSCertID& a, const CESSCertID& b);

// The hash algorithm is never absent: SHA-256 without parameters unless given.
class CESSCertIDv2 {
public:
    CESSCertIDv2();
    // The hash is taken to be SHA-256.
    explicit CESSCertIDv2(const Trovane::CBlob& certHash);
    // Stores the pair as given; it is up to the caller that the hash was made with this algorithm.
    CESSCertIDv2(const Trovane::CBlob& certHash, const CAlgorithmIdentifier& hashAlgorithm);
    CESSCertIDv2(const CESSCertIDv2& other);
    CESSCertIDv2& operator=(const CESSCertIDv2& other);
    ~CESSCertIDv2();

    const CAlgorithmIdentifier& get_hashAlgorithm() const;
    const Trovane::CBlob& get_certHash() const;
    const CIssuerSerial* get_issuerSerial() const;
    // Does not touch the hash, so set both when the algorithm changes.
    void put_hashAlgorithm(const CAlgorithmIdentifier& hashAlgorithm);
    void put_certHash(const Trovane::CBlob& certHash);
    // Stores a copy of the argument; null removes the current value.
    void put_issuerSerial(const CIssuerSerial* issuerSerial);

    // An algorithm whose OID text is exactly SHA-256's is left out (the DEFAULT), parameters or
    // not.
    Trovane::CBlob encode() const;
    // A missing algorithm field is read as SHA-256, replacing whatever algorithm the object held
    // before.
    void decode(const Trovane::CBlob& encoded);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

bool operator==(const CESSCertIDv2& a, const CESSCertIDv2& b);
bool operator!=(const CESSCertIDv2& a, const CESSCertIDv2& b);

// Tells the generic Choice how to handle the value stored for each OtherHash alternative.
class COtherHashImpl final : public Choice {
public:
    // release() is called here because, once Choice's own destructor runs, virtual calls no longer
    // reach this class's findTraits.
    ~COtherHashImpl() override { release(); }
    const ChoiceValueTraits* findTraits(unsigned int type) const override;
};

// OtherHash: sha1Hash (1, the bare SHA-1 value) or otherHash (2, algorithm and value), or none.
class COtherHash : public CChoiceT<COtherHashImpl> {
public:
    // These numbers select the stored value's handler. The generated struct has tags of its own,
    // and the traits translate between the two by name, so a new alternative needs a case in
    // findTraits, compare_hashValue and both conversions.
    enum Type : unsigned int { none = 0, sha1Hash = 1, otherHash = 2 };

    COtherHash() = default;
    explicit COtherHash(const Trovane::CBlob& sha1Hash);
    explicit COtherHash(const COtherHashAlgAndValue& otherHash);
    // Declaring the copy operations and the destructor means there is no implicit move: assigning
    // from a temporary COtherHash copies. Only the && puts below move a value in.
    COtherHash(const COtherHash&) = default;
    COtherHash& operator=(const COtherHash&) = default;
    virtual ~COtherHash();

    // At most one of these two getters returns non-null, and with no alternative set both return
    // null.
    const Trovane::CBlob* get_sha1Hash() const;
    const COtherHashAlgAndValue* get_otherHash() const;
    void put_sha1Hash(const Trovane::CBlob& sha1Hash);
    void put_otherHash(const COtherHashAlgAndValue& otherHash);
    // These two move the value in (it is left empty) instead of copying it.
    void put_sha1Hash(Trovane::CBlob&& sha1Hash);
    void put_otherHash(COtherHashAlgAndValue&& otherHash);

    // The same alternative and the same hash bytes; the algorithms are not looked at.
    bool compare_hashValue(const COtherHash& other) const;

    // No alternative has no encoding (0x80093101).
    Trovane::CBlob encode() const;
    // Throws if the decoded struct has no usable alternative, so a successful decode leaves one of
    // the two forms set.
    void decode(const Trovane::CBlob& encoded);
};

// Unlike compare_hashValue, this compares two otherHash values in full with their own ==.
bool operator==(const COtherHash& a, const COtherHash& b);
bool operator!=(const COtherHash& a, const COtherHash& b);

// Like CESSCertIDv2, but the hash is a COtherHash, so it can be bare SHA-1 or carry its algorithm.
// The two forms never compare equal, even for the same SHA-1 bytes, so a caller matching
// identifiers must build the form that the other side uses.
class COtherCertID {
public:
    COtherCertID();
    // The sha1Hash form.
    explicit COtherCertID(const Trovane::CBlob& sha1Hash);
    // The otherHash form, whatever the algorithm (SHA-1 included).
    COtherCertID(const Trovane::CBlob& hashValue, const CAlgorithmIdentifier& hashAlgorithm);
    COtherCertID(const COtherCertID& other);
    COtherCertID& operator=(const COtherCertID& other);
    ~COtherCertID();

    const COtherHash& get_otherCertHash() const;
    const CIssuerSerial* get_issuerSerial() const;
    // Copies the hash in whichever form it has, including none, which encode then refuses.
    void put_otherCertHash(const COtherHash& otherCertHash);
    void put_issuerSerial(const CIssuerSerial* issuerSerial);

    // Equality that ignores the hash algorithm.
    bool compare_noHashParam(const COtherCertID& other) const;

    // Needs a hash alternative to be set; a default-constructed identifier throws.
    Trovane::CBlob encode() const;
    void decode(const Trovane::CBlob& encoded);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

bool operator==(const COtherCertID& a, const COtherCertID& b);
bool operator!=(const COtherCertID& a, const COtherCertID& b);

// A distinct list type for use with the sequence traits below. std::list has no virtual
// destructor, so do not delete one of these through a pointer to its base.
class CESSCertIDList : public std::list<CESSCertID> {
public:
    using std::list<CESSCertID>::list;
    // The using declaration does not bring in the list's default constructor, so it is spelled
    // out.
    CESSCertIDList() = default;
};
class CESSCertIDv2List : public std::list<CESSCertIDv2> {
public:
    using std::list<CESSCertIDv2>::list;
    CESSCertIDv2List() = default;
};
class COtherCertIDList : public std::list<COtherCertID> {
public:
    using std::list<COtherCertID>::list;
    COtherCertIDList() = default;
};

// ---- traits -------------------------------------------------------------------------------------

struct ASN1T_IssuerSerial_traits
    : CCodeClassT<asn1data::ASN1T_IssuerSerial, asn1data::ASN1C_IssuerSerial> {
    typedef asn1data::ASN1T_IssuerSerial ASN1_T;
    // Nested data is allocated through ctxt, so out is usable only while that context's memory
    // lives.
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const CIssuerSerial& in);
    // Takes no context, as its result goes into C++ objects that manage their own storage.
    static void get(const ASN1_T& in, CIssuerSerial& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

struct ASN1T_ESSCertID_traits : CCodeClassT<asn1data::ASN1T_ESSCertID, asn1data::ASN1C_ESSCertID> {
    typedef asn1data::ASN1T_ESSCertID ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const CESSCertID& in);
    static void get(const ASN1_T& in, CESSCertID& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

struct ASN1T_ESSCertIDv2_traits
    : CCodeClassT<asn1data::ASN1T_ESSCertIDv2, asn1data::ASN1C_ESSCertIDv2> {
    typedef asn1data::ASN1T_ESSCertIDv2 ASN1_T;
    // Leaves the hashAlgorithm pointer null for SHA-256, and get treats null as SHA-256; change
    // the two together.
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const CESSCertIDv2& in);
    static void get(const ASN1_T& in, CESSCertIDv2& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

struct ASN1T_OtherHash_traits : CCodeClassT<asn1data::ASN1T_OtherHash, asn1data::ASN1C_OtherHash> {
    typedef asn1data::ASN1T_OtherHash ASN1_T;
    // Throws when in has no alternative, and out is then left unwritten.
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const COtherHash& in);
    static void get(const ASN1_T& in, COtherHash& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

struct ASN1T_OtherCertID_traits
    : CCodeClassT<asn1data::ASN1T_OtherCertID, asn1data::ASN1C_OtherCertID> {
    typedef asn1data::ASN1T_OtherCertID ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const COtherCertID& in);
    static void get(const ASN1_T& in, COtherCertID& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

// Joins four types that must belong together: the generated element, its traits, the C++ element
// and the list. Mixing the plain and v2 variants would pair a struct with the wrong conversion.
typedef ASN1TSeqOfList_traits<asn1data::ASN1T_ESSCertID, ASN1T_ESSCertID_traits, CESSCertID,
                              CESSCertIDList>
    ASN1T_ESSCertIDList_traits;
typedef ASN1TSeqOfList_traits<asn1data::ASN1T_ESSCertIDv2, ASN1T_ESSCertIDv2_traits, CESSCertIDv2,
                              CESSCertIDv2List>
    ASN1T_ESSCertIDv2List_traits;
typedef ASN1TSeqOfList_traits<asn1data::ASN1T_OtherCertID, ASN1T_OtherCertID_traits, COtherCertID,
                              COtherCertIDList>
    ASN1T_OtherCertIDList_traits;

}  // namespace ASN1
}  // namespace Trovane
