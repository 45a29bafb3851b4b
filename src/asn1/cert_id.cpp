// Certificate identifiers.
#include "asn1/cert_id.h"

#include <cstring>
#include <memory>
#include <utility>

#include "common/oids.h"

namespace Trovane {
namespace ASN1 {

// The header's extern declaration gives this const pointer external linkage; without it, a
// namespace-scope const would be private to this source. The same text serves as the CESSCertIDv2
// default and as the value its encoder compares against, so the two stay in step.
const char* const kSha256Oid = kOidSha256;

namespace {

// An optional issuerSerial: null when absent.
asn1data::ASN1T_IssuerSerial* issuerSerialOut(ASN1CTXT* ctxt, const CIssuerSerial* in) {
    // Returning null rather than an empty block is what marks the optional element as absent in
    // the generated struct.
    if (in == nullptr) {
        return nullptr;
    }
    // The block is obtained through ctxt and not freed here, so the struct that receives the
    // pointer must not be used after the context's memory is gone.
    auto* out = allocZ<asn1data::ASN1T_IssuerSerial>(ctxt);
    ASN1T_IssuerSerial_traits::set(ctxt, *out, *in);
    return out;
}

// The reverse of issuerSerialOut: null in gives null out. The unique_ptr frees the half-built
// object if the conversion throws. Callers pass its raw pointer to put_issuerSerial, which makes
// its own copy, so this temporary can die at the end of the caller.
std::unique_ptr<CIssuerSerial> issuerSerialIn(const asn1data::ASN1T_IssuerSerial* in) {
    std::unique_ptr<CIssuerSerial> out;
    if (in != nullptr) {
        out.reset(new CIssuerSerial);
        ASN1T_IssuerSerial_traits::get(*in, *out);
    }
    return out;
}

// An identifier's issuer and serial is never changed in place (a put replaces it), so copies of
// an identifier share it.
typedef std::shared_ptr<const CIssuerSerial> SharedIssuerSerial;

// Makes a fresh copy, so the caller may change or destroy its object afterwards. The copy is
// complete before a put drops the old value, which is why passing an identifier its own
// get_issuerSerial() pointer works.
SharedIssuerSerial copyOfIssuerSerial(const CIssuerSerial* in) {
    return in != nullptr ? std::make_shared<const CIssuerSerial>(*in) : nullptr;
}

// Both absent, or both present and equal.
bool sameIssuerSerial(const CIssuerSerial* a, const CIssuerSerial* b) {
    // With at least one pointer null, comparing the pointers is enough: null and null gives true,
    // null and non-null gives false. The dereferences below are reached only with two objects.
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    return *a == *b;
}

// Each typedef binds an alternative's number to the C++ type stored under it: 1 to CBlob, 2 to
// COtherHashAlgAndValue. The getAs, putAs and takeAs calls further down rely on the same pairing,
// so a changed type must be changed there too.
typedef ChoiceValueTraitsT<Trovane::CBlob, COtherHash::sha1Hash> Sha1HashTraits;
typedef ChoiceValueTraitsT<COtherHashAlgAndValue, COtherHash::otherHash> OtherHashTraits;

}  // namespace

// ---- CIssuerSerial ------------------------------------------------------------------------------

Trovane::CBlob CIssuerSerial::encode() const {
    // The traits class named here supplies the conversion: its set turns this object into the
    // generated struct that is encoded. The other encode methods follow the same pattern with
    // their own traits.
    return asn1Encode<ASN1T_IssuerSerial_traits>(*this);
}

// The counterpart of encode, with the traits' get filling this object from the decoded struct.
void CIssuerSerial::decode(const Trovane::CBlob& encoded) {
    asn1Decode<ASN1T_IssuerSerial_traits>(encoded, *this);
}

bool operator==(const CIssuerSerial& a, const CIssuerSerial& b) {
    // The issuers are compared as lists, so the order of names counts: {A, B} does not equal {B,
    // A}.
    const std::list<CGeneralName>& x = a.get_issuer();
    const std::list<CGeneralName>& y = b.get_issuer();
    // The serials are compared as numbers through compare, where 0 means equal; this runs only
    // when the issuers match.
    return x == y && a.get_serialNumber().compare(b.get_serialNumber()) == 0;
}

bool operator!=(const CIssuerSerial& a, const CIssuerSerial& b) {
    return !(a == b);
}

// Builds the struct in a local and assigns it to out as the last step, so a conversion that throws
// leaves out as it was. The final assignment hands over pointers to the nested data, not second
// copies of it. The other set functions keep this order as well.
void ASN1T_IssuerSerial_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const CIssuerSerial& in) {
    ASN1_T value{};
    ASN1T_GeneralNames_traits::set(ctxt, value.issuer, in.get_issuer());
    value.serialNumber = BigIntegerToASN1String(ctxt, in.get_serialNumber());
    out = value;
}

// Both parts are converted into locals before the first put, so a serial that fails to convert
// cannot leave out with a new issuer and an old serial.
void ASN1T_IssuerSerial_traits::get(const ASN1_T& in, CIssuerSerial& out) {
    CGeneralNames issuer;
    ASN1T_GeneralNames_traits::get(in.issuer, issuer);
    CBigInteger serial;
    ASN1StringToBigInteger(in.serialNumber, serial);
    out.put_issuer(issuer);
    out.put_serialNumber(serial);
}

// The generated function reports failure through its return value, so the result has to go through
// checkCoding; calling it bare would lose the error.
void ASN1T_IssuerSerial_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(asn1data::asn1Copy_IssuerSerial(ctxt, &in, &out));
}

// ---- CESSCertID ---------------------------------------------------------------------------------

struct CESSCertID::Impl {
    Trovane::CBlob certHash;
    // Null stands for an absent issuerSerial, and get_issuerSerial passes that null on to its
    // caller.
    SharedIssuerSerial issuerSerial;
};

// Every constructor allocates an Impl, and the getters and puts dereference m_impl without a
// check. A new constructor must do the same.
CESSCertID::CESSCertID() : m_impl(new Impl) {}

CESSCertID::CESSCertID(const Trovane::CBlob& certHash) : m_impl(new Impl) {
    m_impl->certHash = certHash;
}

// The hash is copied into the new Impl, while the issuer and serial are only shared, which costs a
// reference count instead of a copy of the names.
CESSCertID::CESSCertID(const CESSCertID& other) : m_impl(new Impl) {
    m_impl->certHash = other.m_impl->certHash;
    m_impl->issuerSerial = other.m_impl->issuerSerial;
}

// Builds the full copy first and then swaps, so an exception while copying leaves this object
// unchanged. The old Impl ends up in the local and is destroyed with it, so references taken
// earlier from this object's getters no longer hold after an assignment.
CESSCertID& CESSCertID::operator=(const CESSCertID& other) {
    if (this != &other) {
        CESSCertID copy(other);
        std::swap(m_impl, copy.m_impl);
    }
    return *this;
}

// Defaulted here and not in the header because unique_ptr needs the complete Impl to delete it.
CESSCertID::~CESSCertID() = default;

const Trovane::CBlob& CESSCertID::get_certHash() const {
    return m_impl->certHash;
}

// The pointer is borrowed: it may be null, must not be deleted, and should not be kept across a
// put_issuerSerial, an assignment or the end of this object.
const CIssuerSerial* CESSCertID::get_issuerSerial() const {
    return m_impl->issuerSerial.get();
}

void CESSCertID::put_certHash(const Trovane::CBlob& certHash) {
    m_impl->certHash = certHash;
}

// Swaps in a new pointer and never writes through the old one, which other copies may still hold.
// After b = a, calling a.put_issuerSerial(nullptr) clears a only, and b keeps its issuer and
// serial.
void CESSCertID::put_issuerSerial(const CIssuerSerial* issuerSerial) {
    m_impl->issuerSerial = copyOfIssuerSerial(issuerSerial);
}

Trovane::CBlob CESSCertID::encode() const {
    return asn1Encode<ASN1T_ESSCertID_traits>(*this);
}

void CESSCertID::decode(const Trovane::CBlob& encoded) {
    asn1Decode<ASN1T_ESSCertID_traits>(encoded, *this);
}

// Presence counts as well as content: with equal hashes, an identifier that carries an
// issuerSerial still differs from one that has none.
bool operator==(const CESSCertID& a, const CESSCertID& b) {
    return a.get_certHash() == b.get_certHash() &&
           sameIssuerSerial(a.get_issuerSerial(), b.get_issuerSerial());
}

bool operator!=(const CESSCertID& a, const CESSCertID& b) {
    return !(a == b);
}

void ASN1T_ESSCertID_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const CESSCertID& in) {
    ASN1_T value{};
    ASN1TDynOctStr_traits::set(ctxt, value.certHash, in.get_certHash());
    // The hash sits inside the struct, but issuerSerial is a pointer, and null leaves it out of
    // the encoding.
    value.issuerSerial = issuerSerialOut(ctxt, in.get_issuerSerial());
    out = value;
}

void ASN1T_ESSCertID_traits::get(const ASN1_T& in, CESSCertID& out) {
    Trovane::CBlob hash;
    ASN1TDynOctStr_traits::get(in.certHash, hash);
    std::unique_ptr<CIssuerSerial> issuerSerial = issuerSerialIn(in.issuerSerial);
    out.put_certHash(hash);
    // Called even when the pointer is null, so that decoding into an object already in use clears
    // its previous issuerSerial.
    out.put_issuerSerial(issuerSerial.get());
}

void ASN1T_ESSCertID_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(asn1data::asn1Copy_ESSCertID(ctxt, &in, &out));
}

// ---- CESSCertIDv2 -------------------------------------------------------------------------------

struct CESSCertIDv2::Impl {
    // This initializer gives SHA-256 to each constructor that does not set an algorithm, matching
    // what an absent field means in the encoding.
    CAlgorithmIdentifier hashAlgorithm{kSha256Oid};
    Trovane::CBlob certHash;
    SharedIssuerSerial issuerSerial;
};

CESSCertIDv2::CESSCertIDv2() : m_impl(new Impl) {}

// Giving a hash alone declares it to be SHA-256. Nothing checks its length or origin, so for
// another algorithm use the two-argument form or follow with put_hashAlgorithm.
CESSCertIDv2::CESSCertIDv2(const Trovane::CBlob& certHash) : m_impl(new Impl) {
    m_impl->certHash = certHash;
}

CESSCertIDv2::CESSCertIDv2(const Trovane::CBlob& certHash,
                           const CAlgorithmIdentifier& hashAlgorithm)
    : m_impl(new Impl) {
    m_impl->certHash = certHash;
    m_impl->hashAlgorithm = hashAlgorithm;
}

CESSCertIDv2::CESSCertIDv2(const CESSCertIDv2& other) : m_impl(new Impl) {
    m_impl->hashAlgorithm = other.m_impl->hashAlgorithm;
    m_impl->certHash = other.m_impl->certHash;
    m_impl->issuerSerial = other.m_impl->issuerSerial;
}

// Copy and swap, as in CESSCertID: the algorithm, hash and issuerSerial change together or not at
// all.
CESSCertIDv2& CESSCertIDv2::operator=(const CESSCertIDv2& other) {
    if (this != &other) {
        CESSCertIDv2 copy(other);
        std::swap(m_impl, copy.m_impl);
    }
    return *this;
}

CESSCertIDv2::~CESSCertIDv2() = default;

const CAlgorithmIdentifier& CESSCertIDv2::get_hashAlgorithm() const {
    return m_impl->hashAlgorithm;
}

const Trovane::CBlob& CESSCertIDv2::get_certHash() const {
    return m_impl->certHash;
}

const CIssuerSerial* CESSCertIDv2::get_issuerSerial() const {
    return m_impl->issuerSerial.get();
}

// Changes the label only; the stored hash is not recomputed. A caller switching algorithms must
// also put the matching hash.
void CESSCertIDv2::put_hashAlgorithm(const CAlgorithmIdentifier& hashAlgorithm) {
    m_impl->hashAlgorithm = hashAlgorithm;
}

void CESSCertIDv2::put_certHash(const Trovane::CBlob& certHash) {
    m_impl->certHash = certHash;
}

void CESSCertIDv2::put_issuerSerial(const CIssuerSerial* issuerSerial) {
    m_impl->issuerSerial = copyOfIssuerSerial(issuerSerial);
}

Trovane::CBlob CESSCertIDv2::encode() const {
    return asn1Encode<ASN1T_ESSCertIDv2_traits>(*this);
}

void CESSCertIDv2::decode(const Trovane::CBlob& encoded) {
    asn1Decode<ASN1T_ESSCertIDv2_traits>(encoded, *this);
}

// The algorithm takes part, so equal hash bytes under different algorithms do not make equal
// identifiers.
bool operator==(const CESSCertIDv2& a, const CESSCertIDv2& b) {
    return a.get_hashAlgorithm() == b.get_hashAlgorithm() && a.get_certHash() == b.get_certHash() &&
           sameIssuerSerial(a.get_issuerSerial(), b.get_issuerSerial());
}

bool operator!=(const CESSCertIDv2& a, const CESSCertIDv2& b) {
    return !(a == b);
}

void ASN1T_ESSCertIDv2_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const CESSCertIDv2& in) {
    ASN1_T value{};
    // The field is written only when the OID text differs from the default. For SHA-512 strcmp
    // gives nonzero and a block is allocated and filled; for SHA-256 it gives 0 and the pointer
    // keeps the null it got from value{}, so the field is omitted as DER asks for a DEFAULT value.
    if (std::strcmp(in.get_hashAlgorithm().get_algorithm(), kSha256Oid) != 0) {
        value.hashAlgorithm = allocZ<asn1data::ASN1T_AlgorithmIdentifier>(ctxt);
        ASN1T_AlgorithmIdentifier_traits::set(ctxt, *value.hashAlgorithm, in.get_hashAlgorithm());
    }
    ASN1TDynOctStr_traits::set(ctxt, value.certHash, in.get_certHash());
    value.issuerSerial = issuerSerialOut(ctxt, in.get_issuerSerial());
    out = value;
}

void ASN1T_ESSCertIDv2_traits::get(const ASN1_T& in, CESSCertIDv2& out) {
    // Starting from the default makes an absent field read back as SHA-256 without parameters,
    // undoing the omission in set. An explicitly written SHA-256 is accepted too, but encoding
    // that object again drops the field, so the bytes need not match the input.
    CAlgorithmIdentifier algorithm(kSha256Oid);
    if (in.hashAlgorithm != nullptr) {
        // The destination comes first here, the opposite of the traits' get functions.
        ASN1T_AlgorithmIdentifier_get(algorithm, *in.hashAlgorithm);
    }
    Trovane::CBlob hash;
    ASN1TDynOctStr_traits::get(in.certHash, hash);
    std::unique_ptr<CIssuerSerial> issuerSerial = issuerSerialIn(in.issuerSerial);
    out.put_hashAlgorithm(algorithm);
    out.put_certHash(hash);
    out.put_issuerSerial(issuerSerial.get());
}

void ASN1T_ESSCertIDv2_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(asn1data::asn1Copy_ESSCertIDv2(ctxt, &in, &out));
}

// ---- COtherHash ---------------------------------------------------------------------------------

const ChoiceValueTraits* COtherHashImpl::findTraits(unsigned int type) const {
    // Maps the stored type number to the handler for its value. The result is never null: none (0)
    // and any unknown number, such as 7, get the empty handler. The handlers are static instances,
    // so the caller does not own them.
    switch (type) {
        case COtherHash::sha1Hash:
            return &Sha1HashTraits::instance;
        case COtherHash::otherHash:
            return &OtherHashTraits::instance;
        default:
            return &EmptyChoiceValueTraits::instance;
    }
}

COtherHash::COtherHash(const Trovane::CBlob& sha1Hash) {
    put_sha1Hash(sha1Hash);
}

COtherHash::COtherHash(const COtherHashAlgAndValue& otherHash) {
    put_otherHash(otherHash);
}

COtherHash::~COtherHash() = default;

// Null when sha1Hash is not the current alternative. The encoder relies on this to find out which
// one is set, and compare_hashValue dereferences the result only after checking the type.
const Trovane::CBlob* COtherHash::get_sha1Hash() const {
    return getAs<Trovane::CBlob, sha1Hash>();
}

const COtherHashAlgAndValue* COtherHash::get_otherHash() const {
    return getAs<COtherHashAlgAndValue, otherHash>();
}

// The parameter is called value because the header's name, sha1Hash, would hide the enumerator
// that the template argument needs.
void COtherHash::put_sha1Hash(const Trovane::CBlob& value) {
    putAs<sha1Hash>(value);
}

void COtherHash::put_otherHash(const COtherHashAlgAndValue& value) {
    putAs<otherHash>(value);
}

// Within the body value is an lvalue despite its && type, so the move has to be requested by name
// through takeAs; putAs would be the copying path.
void COtherHash::put_sha1Hash(Trovane::CBlob&& value) {
    takeAs<sha1Hash>(value);
}

void COtherHash::put_otherHash(COtherHashAlgAndValue&& value) {
    takeAs<otherHash>(value);
}

bool COtherHash::compare_hashValue(const COtherHash& other) const {
    // The form counts before the bytes: a sha1Hash and an otherHash holding the same 20 bytes are
    // different. Past this test both objects hold the same alternative, so the getters below
    // return non-null on both sides.
    if (get_type() != other.get_type()) {
        return false;
    }
    switch (get_type()) {
        case sha1Hash:
            return *get_sha1Hash() == *other.get_sha1Hash();
        case otherHash:
            return get_otherHash()->compare_hashValue(*other.get_otherHash());
        default:
            // Reached when neither side holds an alternative, and two empty objects are equal.
            return true;
    }
}

Trovane::CBlob COtherHash::encode() const {
    return asn1Encode<ASN1T_OtherHash_traits>(*this);
}

void COtherHash::decode(const Trovane::CBlob& encoded) {
    asn1Decode<ASN1T_OtherHash_traits>(encoded, *this);
}

bool operator==(const COtherHash& a, const COtherHash& b) {
    // Only the otherHash form carries an algorithm, so only that pair needs the stricter
    // comparison. For all other pairs compare_hashValue already gives the whole answer: bare SHA-1
    // bytes, two empty objects, or mixed forms, which are unequal.
    if (a.get_type() == COtherHash::otherHash && b.get_type() == COtherHash::otherHash) {
        return *a.get_otherHash() == *b.get_otherHash();
    }
    return a.compare_hashValue(b);
}

bool operator!=(const COtherHash& a, const COtherHash& b) {
    return !(a == b);
}

void ASN1T_OtherHash_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const COtherHash& in) {
    ASN1_T value{};
    if (const Trovane::CBlob* sha1 = in.get_sha1Hash()) {
        // The tag t and the union member must be set as a pair, since readers choose the member by
        // the tag.
        value.t = asn1data::T_OtherHash_sha1Hash;
        value.u.sha1Hash = allocZ<ASN1TDynOctStr>(ctxt);
        ASN1TDynOctStr_traits::set(ctxt, *value.u.sha1Hash, *sha1);
    } else if (const COtherHashAlgAndValue* other = in.get_otherHash()) {
        value.t = asn1data::T_OtherHash_otherHash;
        value.u.otherHash = allocZ<asn1data::ASN1T_OtherHashAlgAndValue>(ctxt);
        ASN1T_OtherHashAlgAndValue_traits::set(ctxt, *value.u.otherHash, *other);
    } else {
        ATL::AtlThrow(kHrCoding);  // an OtherHash has no encoding without an alternative
    }
    out = value;
}

void ASN1T_OtherHash_traits::get(const ASN1_T& in, COtherHash& out) {
    // Both the tag and the pointer are tested, so a known tag with a null value falls through to
    // the throw, just like an unknown tag. In each case out is touched only after the value has
    // been converted.
    if (in.t == asn1data::T_OtherHash_sha1Hash && in.u.sha1Hash != nullptr) {
        Trovane::CBlob hash;
        ASN1TDynOctStr_traits::get(*in.u.sha1Hash, hash);
        // The local is not needed again, so it is moved into out to avoid a second copy of the
        // bytes.
        out.put_sha1Hash(std::move(hash));
    } else if (in.t == asn1data::T_OtherHash_otherHash && in.u.otherHash != nullptr) {
        COtherHashAlgAndValue hash;
        ASN1T_OtherHashAlgAndValue_traits::get(*in.u.otherHash, hash);
        out.put_otherHash(std::move(hash));
    } else {
        ATL::AtlThrow(kHrCoding);
    }
}

void ASN1T_OtherHash_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(asn1data::asn1Copy_OtherHash(ctxt, &in, &out));
}

// ---- COtherCertID -------------------------------------------------------------------------------

struct COtherCertID::Impl {
    COtherHash otherCertHash;
    SharedIssuerSerial issuerSerial;
};

// Leaves the hash without an alternative. Such an object can be copied and compared, but encode
// throws until a put_otherCertHash or a decode supplies one.
COtherCertID::COtherCertID() : m_impl(new Impl) {}

COtherCertID::COtherCertID(const Trovane::CBlob& sha1Hash) : m_impl(new Impl) {
    m_impl->otherCertHash.put_sha1Hash(sha1Hash);
}

COtherCertID::COtherCertID(const Trovane::CBlob& hashValue,
                           const CAlgorithmIdentifier& hashAlgorithm)
    : m_impl(new Impl) {
    // The temporary selects the && overload of put_otherHash, so the assembled value is moved in.
    m_impl->otherCertHash.put_otherHash(COtherHashAlgAndValue(hashValue, hashAlgorithm));
}

COtherCertID::COtherCertID(const COtherCertID& other) : m_impl(new Impl) {
    m_impl->otherCertHash = other.m_impl->otherCertHash;
    m_impl->issuerSerial = other.m_impl->issuerSerial;
}

COtherCertID& COtherCertID::operator=(const COtherCertID& other) {
    if (this != &other) {
        COtherCertID copy(other);
        std::swap(m_impl, copy.m_impl);
    }
    return *this;
}

COtherCertID::~COtherCertID() = default;

const COtherHash& COtherCertID::get_otherCertHash() const {
    return m_impl->otherCertHash;
}

const CIssuerSerial* COtherCertID::get_issuerSerial() const {
    return m_impl->issuerSerial.get();
}

void COtherCertID::put_otherCertHash(const COtherHash& otherCertHash) {
    m_impl->otherCertHash = otherCertHash;
}

void COtherCertID::put_issuerSerial(const CIssuerSerial* issuerSerial) {
    m_impl->issuerSerial = copyOfIssuerSerial(issuerSerial);
}

// Looser than == only in the algorithm: the hash form, the hash bytes and the issuerSerial must
// still match.
bool COtherCertID::compare_noHashParam(const COtherCertID& other) const {
    return get_otherCertHash().compare_hashValue(other.get_otherCertHash()) &&
           sameIssuerSerial(get_issuerSerial(), other.get_issuerSerial());
}

Trovane::CBlob COtherCertID::encode() const {
    return asn1Encode<ASN1T_OtherCertID_traits>(*this);
}

void COtherCertID::decode(const Trovane::CBlob& encoded) {
    asn1Decode<ASN1T_OtherCertID_traits>(encoded, *this);
}

bool operator==(const COtherCertID& a, const COtherCertID& b) {
    return a.get_otherCertHash() == b.get_otherCertHash() &&
           sameIssuerSerial(a.get_issuerSerial(), b.get_issuerSerial());
}

bool operator!=(const COtherCertID& a, const COtherCertID& b) {
    return !(a == b);
}

void ASN1T_OtherCertID_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const COtherCertID& in) {
    ASN1_T value{};
    // otherCertHash is part of the struct, not a pointer, so it is filled in place. This call
    // throws if no hash is set, before out is written.
    ASN1T_OtherHash_traits::set(ctxt, value.otherCertHash, in.get_otherCertHash());
    value.issuerSerial = issuerSerialOut(ctxt, in.get_issuerSerial());
    out = value;
}

void ASN1T_OtherCertID_traits::get(const ASN1_T& in, COtherCertID& out) {
    COtherHash hash;
    // Throws when the hash has no usable alternative, which leaves out with its former hash and
    // issuerSerial.
    ASN1T_OtherHash_traits::get(in.otherCertHash, hash);
    std::unique_ptr<CIssuerSerial> issuerSerial = issuerSerialIn(in.issuerSerial);
    out.put_otherCertHash(hash);
    out.put_issuerSerial(issuerSerial.get());
}

void ASN1T_OtherCertID_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(asn1data::asn1Copy_OtherCertID(ctxt, &in, &out));
}

}  // namespace ASN1
}  // namespace Trovane
