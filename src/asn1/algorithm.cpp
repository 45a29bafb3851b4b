// Algorithm identifiers, big integers, other-hash values and policy information.
#include "asn1/algorithm.h"

#include <climits>
#include <cstring>
#include <utility>

#include "capi/wincrypt.h"
#include "common/win32_shims.h"

namespace Trovane {
namespace ASN1 {

// ---- CAlgorithmIdentifier -----------------------------------------------------------------------

CAlgorithmIdentifier::~CAlgorithmIdentifier() = default;

void CAlgorithmIdentifier::put_algorithm(const char* algorithm) {
    m_algorithm = COidText(algorithm);
}

void CAlgorithmIdentifier::put_parameters(const Trovane::CBlob& parameters) {
    m_parameters = parameters;
}

void CAlgorithmIdentifier::assign(const CAlgorithmIdentifier& other) {
    // The copy is made before anything here changes, so a copy that throws leaves this object as
    // it was, and assigning an object to itself works.
    CAlgorithmIdentifier copy(other);
    swap(copy);
}

CAlgorithmIdentifier& CAlgorithmIdentifier::operator=(const CAlgorithmIdentifier& other) {
    CAlgorithmIdentifier copy(other);
    swap(copy);
    return *this;
}

void CAlgorithmIdentifier::swap(CAlgorithmIdentifier& other) noexcept {
    bool changed = m_algorithm != other.m_algorithm;
    std::swap(m_algorithm, other.m_algorithm);
    std::swap(m_parameters, other.m_parameters);
    // Both objects are told, because each now holds the other's algorithm, and only after both
    // members have been exchanged. A difference in the parameters alone does not trigger the
    // calls. As swap() is noexcept, an exception leaving algorithmReplaced() would end the
    // process.
    if (changed) {
        algorithmReplaced();
        other.algorithmReplaced();
    }
}

bool CAlgorithmIdentifier::operator==(const CAlgorithmIdentifier& other) const {
    // Unlike SameHashAlgorithm(), this has no special case that matches absent parameters with an
    // encoded NULL.
    return m_algorithm == other.m_algorithm && m_parameters == other.m_parameters;
}

Trovane::CBlob CAlgorithmIdentifier::encode() const {
    return asn1Encode<ASN1T_AlgorithmIdentifier_traits>(*this);
}

void CAlgorithmIdentifier::decode(const Trovane::CBlob& encoded) {
    asn1Decode<ASN1T_AlgorithmIdentifier_traits>(encoded, *this);
}

void CAlgorithmIdentifierEx::put_algorithm(const char* algorithm) {
    // m_algId caches the id derived from the algorithm text, so new text must clear it. Equal text
    // keeps the cache, and null counts as the empty text.
    if (std::strcmp(get_algorithm(), algorithm != nullptr ? algorithm : "") == 0) {
        return;
    }
    m_algId = 0;
    CAlgorithmIdentifier::put_algorithm(algorithm);
}

uint32_t CAlgorithmIdentifierEx::get_algId() const {
    // Zero means both "not looked up yet" and "no id known", so an algorithm without an id is
    // looked up again, and sets the last error again, on each call.
    if (m_algId == 0) {
        m_algId = CertOIDToAlgId(get_algorithm());
        if (m_algId == 0) {
            SetLastError((DWORD)NTE_BAD_ALGID);
        }
    }
    return m_algId;
}

void ASN1T_AlgorithmIdentifier_traits::set(ASN1CTXT* ctxt, ASN1_T& out,
                                           const CAlgorithmIdentifier& in) {
    out = *ASN1T_AlgorithmIdentifier_set(ctxt, in.get_algorithm(), &in.get_parameters());
}

void ASN1T_AlgorithmIdentifier_traits::get(const ASN1_T& in, CAlgorithmIdentifier& out) {
    ASN1T_AlgorithmIdentifier_get(out, in);
}

void ASN1T_AlgorithmIdentifier_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(asn1data::asn1Copy_AlgorithmIdentifier(ctxt, &in, &out));
}

// ---- CBigInteger --------------------------------------------------------------------------------

namespace {

// The serial number type serves here as the coder for any big integer. Its value is text, so
// encode() and decode() go through the string conversions instead of handing over the octets.
typedef CCodeClassT<asn1data::ASN1T_CertificateSerialNumber,
                    asn1data::ASN1C_CertificateSerialNumber>
    SerialNumberCoder;

// Skips the octets a two's complement value does not need.
void minimal(const unsigned char*& p, size_t& n) {
    // Needs at least one octet, and always leaves one. An octet goes only if the next one carries
    // the same sign: 00 00 7F becomes 7F and FF FF 80 becomes 80, but 00 80 stays, since 80 alone
    // would be negative.
    bool negative = (p[0] & 0x80) != 0;
    while (n >= 2 && p[0] == (negative ? 0xFF : 0x00) && ((p[1] & 0x80) != 0) == negative) {
        ++p;
        --n;
    }
}

int sign(int v) {
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

}  // namespace

Trovane::CBlob CBigInteger::encode() const {
    Trovane::CBlob text;
    BigIntegerToString(*this, text);
    // s only points at the bytes of text, so text has to stay alive and unchanged until the
    // encoding is done.
    asn1data::ASN1T_CertificateSerialNumber s = reinterpret_cast<const char*>(text.pbData());
    ASN1BEREncodeBuffer buf;
    int n = SerialNumberCoder::encode(buf, s);
    // A length of zero counts as a failure too, not just a negative status.
    if (n < 1) {
        ATL::AtlThrow(kHrCoding);
    }
    return Trovane::CBlob(buf.getMsgPtr(), (size_t)n);
}

void CBigInteger::decode(const Trovane::CBlob& encoded) {
    ASN1BERDecodeBuffer buf(encoded.pbData(), encoded.cbData());
    asn1data::ASN1T_CertificateSerialNumber s = nullptr;
    if (SerialNumberCoder::decode(buf, s) < 0) {
        ATL::AtlThrow(kHrCoding);
    }
    // The new number is built in a local and moved in last, so a failed decoding or conversion
    // leaves the current value intact.
    CBigInteger value;
    StringToBigInteger(s, value);
    *this = std::move(value);
}

int CBigInteger::compare(const CBigInteger& other) const {
    // An empty value is the number zero.
    static const unsigned char zero = 0;
    const unsigned char* a = cbData() != 0 ? pbData() : &zero;
    size_t na = cbData() != 0 ? cbData() : 1;
    const unsigned char* b = other.cbData() != 0 ? other.pbData() : &zero;
    size_t nb = other.cbData() != 0 ? other.cbData() : 1;

    bool negA = (a[0] & 0x80) != 0;
    bool negB = (b[0] & 0x80) != 0;
    // With different signs the negative value is the smaller one, whatever the lengths.
    if (negA != negB) {
        return negA ? -1 : 1;
    }
    // Trimming has to come before the lengths are compared, or 00 05 would rank above 05.
    minimal(a, na);
    minimal(b, nb);
    if (na != nb) {
        // The longer value has the larger magnitude.
        bool longerIsA = na > nb;
        // A longer positive value is larger, a longer negative one smaller: 01 00 (256) is above
        // 7F (127), while FF 00 (-256) is below 80 (-128).
        return (longerIsA != negA) ? 1 : -1;
    }
    // At equal sign and length, unsigned byte order is also numeric order, for negatives too: FE
    // (-2) sorts before FF (-1).
    return sign(std::memcmp(a, b, na));
}

void CBigInteger::increment(int stop) {
    // An empty value stays empty, although compare() reads it as zero.
    if (cbData() == 0) {
        return;
    }
    // The helper takes its length as an int, so a larger size must be refused before the cast.
    if (cbData() > (size_t)INT_MAX) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    ASN1T_BigInt_inc(pbData(), (int)cbData(), stop);
}

int CBigInteger::add(const CBigInteger& other) {
    // There is no sign extension, so both operands must already have the same width.
    if (cbData() != other.cbData()) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    unsigned carry = 0;
    unsigned char* a = pbData();
    const unsigned char* b = other.pbData();
    // Runs from the last octet, the least significant, to the first. The width never grows: 00 FF
    // plus 00 01 gives 01 00 and returns 0, while FF plus 01 gives 00 and returns the carry 1.
    // Adding a value to itself works, as each octet is read before it is overwritten.
    for (size_t i = cbData(); i > 0; --i) {
        unsigned sum = (unsigned)a[i - 1] + b[i - 1] + carry;
        a[i - 1] = (unsigned char)sum;
        carry = sum >> 8;
    }
    return (int)carry;
}

CBigInteger CBigInteger::abs() const {
    CBigInteger copy(*this);
    if (copy.cbData() != 0) {
        copy.pbData()[0] &= 0x7F;
    }
    return copy;
}

// ---- COtherHashAlgAndValue ----------------------------------------------------------------------

COtherHashAlgAndValue& COtherHashAlgAndValue::operator=(const COtherHashAlgAndValue& other) {
    if (this != &other) {
        // Both copies are made before either member changes, so an exception while copying cannot
        // leave the new algorithm beside the old hash value.
        CAlgorithmIdentifier algorithm(other.m_hashAlgorithm);
        Trovane::CBlob value(other.m_hashValue);
        m_hashAlgorithm.swap(algorithm);
        std::swap(m_hashValue, value);
    }
    return *this;
}

void COtherHashAlgAndValue::put_hashAlgorithm(const CAlgorithmIdentifier& hashAlgorithm) {
    m_hashAlgorithm = hashAlgorithm;
}

void COtherHashAlgAndValue::put_hashValue(const Trovane::CBlob& hashValue) {
    m_hashValue = hashValue;
}

bool COtherHashAlgAndValue::compare_hashValue(const COtherHashAlgAndValue& other) const {
    // Looks at the hash value alone; operator== below also compares the algorithms.
    return m_hashValue == other.m_hashValue;
}

Trovane::CBlob COtherHashAlgAndValue::encode() const {
    return asn1Encode<ASN1T_OtherHashAlgAndValue_traits>(*this);
}

void COtherHashAlgAndValue::decode(const Trovane::CBlob& encoded) {
    asn1Decode<ASN1T_OtherHashAlgAndValue_traits>(encoded, *this);
}

namespace {

bool AbsentOrNull(const Trovane::CBlob& parameters) {
    // Parameters are held in encoded form, where an ASN.1 NULL is the tag 05 followed by the
    // length 00.
    return parameters.cbData() == 0 ||
           (parameters.cbData() == 2 && parameters.pbData()[0] == 0x05 &&
            parameters.pbData()[1] == 0x00);
}

}  // namespace

bool SameHashAlgorithm(const CAlgorithmIdentifier& a, const CAlgorithmIdentifier& b) {
    if (std::strcmp(a.get_algorithm(), b.get_algorithm()) != 0) {
        return false;
    }
    // Hash algorithm identifiers are written both without parameters and with a NULL, and the two
    // forms name the same algorithm. Any other difference in the parameters makes them unequal.
    return a.get_parameters() == b.get_parameters() ||
           (AbsentOrNull(a.get_parameters()) && AbsentOrNull(b.get_parameters()));
}

bool operator==(const COtherHashAlgAndValue& a, const COtherHashAlgAndValue& b) {
    return SameHashAlgorithm(a.get_hashAlgorithm(), b.get_hashAlgorithm()) &&
           a.compare_hashValue(b);
}

bool operator!=(const COtherHashAlgAndValue& a, const COtherHashAlgAndValue& b) {
    return !(a == b);
}

void ASN1T_OtherHashAlgAndValue_traits::set(ASN1CTXT* ctxt, ASN1_T& out,
                                            const COtherHashAlgAndValue& in) {
    // Filled in a local first, so out is not assigned if converting either field throws.
    ASN1_T value{};
    ASN1T_AlgorithmIdentifier_traits::set(ctxt, value.hashAlgorithm, in.get_hashAlgorithm());
    ASN1TDynOctStr_traits::set(ctxt, value.hashValue, in.get_hashValue());
    out = value;
}

void ASN1T_OtherHashAlgAndValue_traits::get(const ASN1_T& in, COtherHashAlgAndValue& out) {
    // Both fields are converted before out is touched, so a failed conversion leaves its old
    // contents in place.
    CAlgorithmIdentifier algorithm;
    ASN1T_AlgorithmIdentifier_get(algorithm, in.hashAlgorithm);
    Trovane::CBlob value;
    ASN1TDynOctStr_traits::get(in.hashValue, value);
    out.put_hashAlgorithm(algorithm);
    out.put_hashValue(std::move(value));
}

void ASN1T_OtherHashAlgAndValue_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(asn1data::asn1Copy_OtherHashAlgAndValue(ctxt, &in, &out));
}

// ---- CPolicyInformation -------------------------------------------------------------------------

Trovane::CBlob CPolicyInformation::encode() const {
    return asn1Encode<ASN1T_PolicyInformation_traits>(*this);
}

void CPolicyInformation::decode(const Trovane::CBlob& encoded) {
    asn1Decode<ASN1T_PolicyInformation_traits>(encoded, *this);
}

Trovane::CBlob CPolicyInformationList::encode() const {
    return asn1Encode<ASN1T_PolicyInformations_traits>(*this);
}

void CPolicyInformationList::decode(const Trovane::CBlob& encoded) {
    asn1Decode<ASN1T_PolicyInformations_traits>(encoded, *this);
}

void ASN1T_PolicyInformation_traits::set(ASN1CTXT*, ASN1_T& out, const CPolicyInformation& in) {
    ASN1_T value{};
    value.policyIdentifier = toASN1OBJID(in.get_policyIdentifier());
    value.policyQualifiers = nullptr;  // qualifiers are never written
    out = value;
}

void ASN1T_PolicyInformation_traits::get(const ASN1_T& in, CPolicyInformation& out) {
    // Only the identifier is kept. Qualifiers in the input are dropped, so decoding such a policy
    // and encoding it again does not reproduce the original bytes. The temporary behind c_str()
    // lives until the call returns.
    out.put_policyIdentifier(toOID(in.policyIdentifier).c_str());
}

void ASN1T_PolicyInformation_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(asn1data::asn1Copy_PolicyInformation(ctxt, &in, &out));
}

}  // namespace ASN1
}  // namespace Trovane
