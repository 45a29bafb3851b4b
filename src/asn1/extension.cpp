// Extensions and typed extension values.
#include "asn1/extension.h"

#include <cstring>

namespace Trovane {
namespace ASN1 {

// ---- CExtension ---------------------------------------------------------------------------------

Trovane::CBlob CExtension::encode() const {
    return asn1Encode<ASN1T_Extension_traits>(*this);
}

void CExtension::decode(const Trovane::CBlob& encoded) {
    asn1Decode<ASN1T_Extension_traits>(encoded, *this);
}

// The critical flag counts: two extensions with the same OID and octets are unequal when only one
// of them is critical.
bool operator==(const CExtension& a, const CExtension& b) {
    return a.get_critical() == b.get_critical() &&
           std::strcmp(a.get_extnID(), b.get_extnID()) == 0 &&
           a.get_extnValue() == b.get_extnValue();
}

bool operator!=(const CExtension& a, const CExtension& b) {
    return !(a == b);
}

// Builds and checks the value in the memory of scratch, then copies it into ctxt, because scratch
// is destroyed on return and out must not point into it. out is written last, so a throw at an
// earlier step leaves it as it was.
void ASN1T_Extension_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const CExtension& in) {
    ASN1BERDecodeBuffer scratch;
    ASN1CTXT* sc = scratch.getCtxtPtr();
    ASN1_T value{};
    ASN1TObjId_traits::set(sc, value.extnID, in.get_extnID());
    value.critical = in.get_critical() ? 1 : 0;
    ASN1TDynOctStr_traits::set(sc, value.extnValue, in.get_extnValue());
    if (asn1data::asn1DTC_Extension(sc, &value) != 0) {
        ATL::AtlThrow(kHrCoding);
    }
    ASN1_T copied{};
    copy(ctxt, value, copied);
    out = copied;
}

void ASN1T_Extension_traits::get(const ASN1_T& in, CExtension& out) {
    Trovane::CBlob value;
    ASN1TDynOctStr_traits::get(in.extnValue, value);
    // The result of toOID lives until the end of this statement, long enough for CExtValue to take
    // its text. Any nonzero critical reads as true.
    out = CExtension(CExtValue(toOID(in.extnID).c_str(), value), in.critical != 0);
}

void ASN1T_Extension_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(asn1data::asn1Copy_Extension(ctxt, &in, &out));
}

// ---- CExtensions --------------------------------------------------------------------------------

CExtensions::iterator CExtensions::find(const char* oid) {
    Trovane::CStringProxy key(oid);
    for (auto it = begin(); it != end(); ++it) {
        if (key == it->get_extnID()) {
            return it;
        }
    }
    return end();
}

CExtensions::const_iterator CExtensions::find(const char* oid) const {
    // The non-const find changes nothing in the list, so casting const away only shares its search
    // loop; the result converts back to a const_iterator.
    return const_cast<CExtensions*>(this)->find(oid);
}

void CExtensions::insert(const CExtension& extension) {
    // Only the first match is replaced: a decoded list A, B, A given a new A becomes new A, B, old
    // A.
    auto it = find(extension.get_extnID());
    if (it != end()) {
        *it = extension;
    } else {
        push_back(extension);
    }
}

void CExtensions::erase(const char* oid) {
    // An OID that is not in the list is no error; the list stays unchanged.
    auto it = find(oid);
    if (it != end()) {
        std::list<CExtension>::erase(it);
    }
}

Trovane::CBlob CExtensions::encode() const {
    return asn1Encode<ASN1T_Extensions_traits>(*this);
}

void CExtensions::decode(const Trovane::CBlob& encoded) {
    asn1Decode<ASN1T_Extensions_traits>(encoded, *this);
}

bool operator==(const CExtensions& a, const CExtensions& b) {
    // The base references select the comparison of std::list; comparing a and b directly would
    // pick this operator again and recurse without end. Order counts, so A, B differs from B, A.
    const std::list<CExtension>& x = a;
    const std::list<CExtension>& y = b;
    return x == y;
}

bool operator!=(const CExtensions& a, const CExtensions& b) {
    return !(a == b);
}

// ---- CExtPrivateKeyUsagePeriod ------------------------------------------------------------------

namespace {

std::unique_ptr<Trovane::CDateTime> copyOf(const Trovane::CDateTime* time) {
    return std::unique_ptr<Trovane::CDateTime>(time != nullptr ? new Trovane::CDateTime(*time)
                                                               : nullptr);
}

}  // namespace

CExtPrivateKeyUsagePeriod::CExtPrivateKeyUsagePeriod(const Trovane::CDateTime* notBefore,
                                                     const Trovane::CDateTime* notAfter)
    : CExtValue(kOid) {
    commit(copyOf(notBefore), copyOf(notAfter));
}

CExtPrivateKeyUsagePeriod::CExtPrivateKeyUsagePeriod(const Trovane::CBlob& encoded)
    : CExtValue(kOid, encoded) {
    decode();
}

CExtPrivateKeyUsagePeriod::~CExtPrivateKeyUsagePeriod() = default;

void CExtPrivateKeyUsagePeriod::put_notBefore(const Trovane::CDateTime* notBefore) {
    // commit takes over both times, so the one that stays is copied as well. Since the copies are
    // made before commit swaps anything, the argument may be this object's own get_notBefore().
    commit(copyOf(notBefore), copyOf(m_notAfter.get()));
}

void CExtPrivateKeyUsagePeriod::put_notAfter(const Trovane::CDateTime* notAfter) {
    commit(copyOf(m_notBefore.get()), copyOf(notAfter));
}

void CExtPrivateKeyUsagePeriod::encode() {
    // value() is replaced only after asn1Encode has returned, so a coding failure keeps the old
    // octets. commit relies on this: it rolls back the times but not value().
    value() = asn1Encode<ASN1T_PrivateKeyUsagePeriod_traits>(*this);
}

void CExtPrivateKeyUsagePeriod::decode() {
    asn1Decode<ASN1T_PrivateKeyUsagePeriod_traits>(get_value(), *this);
}

void CExtPrivateKeyUsagePeriod::commit(std::unique_ptr<Trovane::CDateTime> notBefore,
                                       std::unique_ptr<Trovane::CDateTime> notAfter) {
    // encode reads the members, so the new times must go in first; the parameters then hold the
    // old ones. With old time X and new time Y, a failed encode swaps X back in and Y is freed
    // with the parameter; on success X is freed instead.
    std::swap(m_notBefore, notBefore);
    std::swap(m_notAfter, notAfter);
    try {
        encode();
    } catch (...) {
        std::swap(m_notBefore, notBefore);
        std::swap(m_notAfter, notAfter);
        throw;
    }
}

void ASN1T_PrivateKeyUsagePeriod_traits::set(ASN1CTXT* ctxt, ASN1_T& out,
                                             const CExtPrivateKeyUsagePeriod& in) {
    // Both pointers start as null, which stands for an absent time; only a time that is present is
    // filled in.
    ASN1_T value{};
    if (in.get_notBefore() != nullptr) {
        ASN1GeneralizedTime_traits::set(ctxt, value.notBefore, *in.get_notBefore());
    }
    if (in.get_notAfter() != nullptr) {
        ASN1GeneralizedTime_traits::set(ctxt, value.notAfter, *in.get_notAfter());
    }
    out = value;
}

void ASN1T_PrivateKeyUsagePeriod_traits::get(const ASN1_T& in, CExtPrivateKeyUsagePeriod& out) {
    std::unique_ptr<Trovane::CDateTime> notBefore, notAfter;
    if (in.notBefore != nullptr) {
        notBefore.reset(new Trovane::CDateTime);
        ASN1GeneralizedTime_traits::get(in.notBefore, *notBefore);
    }
    if (in.notAfter != nullptr) {
        notAfter.reset(new Trovane::CDateTime);
        ASN1GeneralizedTime_traits::get(in.notAfter, *notAfter);
    }
    // Both times are converted before out is touched, so a failure in the second cannot leave out
    // with only the first one changed. commit is private and reached here through the friend
    // declaration.
    out.commit(std::move(notBefore), std::move(notAfter));
}

void ASN1T_PrivateKeyUsagePeriod_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(asn1data::asn1Copy_PrivateKeyUsagePeriod(ctxt, &in, &out));
}

}  // namespace ASN1
}  // namespace Trovane
