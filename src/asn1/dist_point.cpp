// Distribution points and access descriptions.
#include "asn1/dist_point.h"

#include <cstring>

namespace Trovane {
namespace ASN1 {

namespace {

// Implements the values for CRL distribution points and access descriptions and their conversion
// to and from the generated structs. Each set completes a struct in a local, with nested parts
// built in the caller's context, and assigns it to out last; each get does the reverse, and outer
// traits call inner ones for names, reasons and locations. Names share an unchanging holder, while
// a distribution point owns an Impl with three optional members and copies it deeply. A cleared
// point has no Impl: getters read that as absent, and puts create a new one first.
typedef ChoiceValueTraitsT<CGeneralNames, CDistributionPointName::fullName> FullNameTraits;

// Order counts: two lists with the same names in a different sequence are unequal.
bool sameNames(const CGeneralNames& a, const CGeneralNames& b) {
    const std::list<CGeneralName>& x = a;
    const std::list<CGeneralName>& y = b;
    return x == y;
}

// Both absent, or both present and equal under eq.
template <class T, class Eq>
bool sameOptional(const T* a, const T* b, Eq eq) {
    // With at least one pointer null, a == b holds only when both are null, so absent equals
    // absent and never equals present.
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    return eq(*a, *b);
}

}  // namespace

// ---- CDistributionPointName ---------------------------------------------------------------------

const ChoiceValueTraits* CDistributionPointNameImpl::findTraits(unsigned int type) const {
    // The two handlers are unrelated classes below ChoiceValueTraits, so one branch is cast to
    // give the conditional a common type. A number other than 1 gets the empty handler, and
    // setting a value under it leaves the holder empty.
    return type == CDistributionPointName::fullName
               ? static_cast<const ChoiceValueTraits*>(&FullNameTraits::instance)
               : &EmptyChoiceValueTraits::instance;
}

CDistributionPointName::CDistributionPointName(const CGeneralNames& names) {
    put_fullName(names);
}

// Null when no name is held. The pointer leads into the shared holder, so it lasts until this
// object is changed or destroyed, or longer while a copy still shares that holder.
const CGeneralNames* CDistributionPointName::get_fullName() const {
    return getAs<CGeneralNames, fullName>();
}

// Builds a new holder, so copies made earlier keep reading the old names.
void CDistributionPointName::put_fullName(const CGeneralNames& names) {
    putAs<fullName>(names);
}

Trovane::CBlob CDistributionPointName::encode() const {
    return asn1Encode<ASN1T_DistributionPointName_traits>(*this);
}

void CDistributionPointName::decode(const Trovane::CBlob& encoded) {
    asn1Decode<ASN1T_DistributionPointName_traits>(encoded, *this);
}

bool operator==(const CDistributionPointName& a, const CDistributionPointName& b) {
    if (a.get_type() != b.get_type()) {
        return false;
    }
    // With equal types, two names of type none are equal without a look at any value. For fullName
    // both getters are non-null here, so the dereferences hold.
    return a.get_type() != CDistributionPointName::fullName ||
           sameNames(*a.get_fullName(), *b.get_fullName());
}

bool operator!=(const CDistributionPointName& a, const CDistributionPointName& b) {
    return !(a == b);
}

void ASN1T_DistributionPointName_traits::set(ASN1CTXT* ctxt, ASN1_T& out,
                                             const CDistributionPointName& in) {
    ASN1_T value{};
    value.t = -1;  // no alternative: the coder refuses to write it
    if (const CGeneralNames* names = in.get_fullName()) {
        value.t = asn1data::T_DistributionPointName_fullName;
        ASN1T_GeneralNames_traits::set(ctxt, value.u.fullName, *names);
    }
    out = value;
}

void ASN1T_DistributionPointName_traits::get(const ASN1_T& in, CDistributionPointName& out) {
    // Another alternative leaves out untouched, so a caller that wants none in that case must pass
    // a fresh name.
    if (in.t == asn1data::T_DistributionPointName_fullName) {
        CGeneralNames names;
        ASN1T_GeneralNames_traits::get(in.u.fullName, names);
        out.put_fullName(names);
    }
}

void ASN1T_DistributionPointName_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(asn1data::asn1Copy_DistributionPointName(ctxt, &in, &out));
}

// ---- CDistributionPoint -------------------------------------------------------------------------

struct CDistributionPoint::Impl {
    // Has to be declared, because the copy constructor below suppresses the implicit default one.
    Impl() = default;
    // The members are unique_ptrs and cannot be copied, so each present value is duplicated and
    // each absent one stays null.
    Impl(const Impl& other) {
        copy_to_auto_ptr(distributionPoint, other.distributionPoint.get());
        copy_to_auto_ptr(reasons, other.reasons.get());
        copy_to_auto_ptr(cRLIssuer, other.cRLIssuer.get());
    }
    std::unique_ptr<CDistributionPointName> distributionPoint;
    std::unique_ptr<CReasonFlags> reasons;
    std::unique_ptr<CGeneralNames> cRLIssuer;
};

CDistributionPoint::CDistributionPoint() : m_impl(new Impl) {}

// A cleared other has no Impl to copy; the new point then starts with an empty one.
CDistributionPoint::CDistributionPoint(const CDistributionPoint& other)
    : m_impl(new Impl(other.m_impl ? *other.m_impl : Impl())) {}

CDistributionPoint& CDistributionPoint::operator=(const CDistributionPoint& other) {
    if (this != &other) {
        // The copy is complete before reset frees the old Impl, so a copy that throws leaves this
        // point as it was.
        m_impl.reset(new Impl(other.m_impl ? *other.m_impl : Impl()));
    }
    return *this;
}

// Defaulted here and not in the header, because unique_ptr can delete Impl only where Impl is a
// complete type.
CDistributionPoint::~CDistributionPoint() = default;

void CDistributionPoint::clear() {
    m_impl.reset();
}

// Null both for an absent member and for a cleared point. The point keeps ownership, so the
// pointer must not be used after the member is replaced or the point is cleared, assigned to or
// destroyed.
const CDistributionPointName* CDistributionPoint::get_distributionPoint() const {
    return m_impl ? m_impl->distributionPoint.get() : nullptr;
}

const CReasonFlags* CDistributionPoint::get_reasons() const {
    return m_impl ? m_impl->reasons.get() : nullptr;
}

const CGeneralNames* CDistributionPoint::get_cRLIssuer() const {
    return m_impl ? m_impl->cRLIssuer.get() : nullptr;
}

void CDistributionPoint::put_distributionPoint(const CDistributionPointName* distributionPoint) {
    // After clear() there is no Impl, so the first put creates one in which the other two members
    // are absent.
    if (!m_impl) {
        m_impl.reset(new Impl);
    }
    copy_to_auto_ptr(m_impl->distributionPoint, distributionPoint);
}

void CDistributionPoint::put_reasons(const CReasonFlags* reasons) {
    if (!m_impl) {
        m_impl.reset(new Impl);
    }
    copy_to_auto_ptr(m_impl->reasons, reasons);
}

void CDistributionPoint::put_cRLIssuer(const CGeneralNames* cRLIssuer) {
    if (!m_impl) {
        m_impl.reset(new Impl);
    }
    copy_to_auto_ptr(m_impl->cRLIssuer, cRLIssuer);
}

Trovane::CBlob CDistributionPoint::encode() const {
    return asn1Encode<ASN1T_DistributionPoint_traits>(*this);
}

void CDistributionPoint::decode(const Trovane::CBlob& encoded) {
    asn1Decode<ASN1T_DistributionPoint_traits>(encoded, *this);
}

// An absent cRLIssuer and a present but empty one compare unequal, although set writes neither:
// two unequal points can have the same encoding.
bool operator==(const CDistributionPoint& a, const CDistributionPoint& b) {
    return sameOptional(a.get_cRLIssuer(), b.get_cRLIssuer(), sameNames) &&
           sameOptional(a.get_distributionPoint(), b.get_distributionPoint(),
                        [](const CDistributionPointName& x, const CDistributionPointName& y) {
                            // operator== is overloaded, so its bare name could not be deduced as
                            // Eq; the lambda picks the overload. sameNames has only one form and
                            // is passed directly.
                            return x == y;
                        }) &&
           sameOptional(a.get_reasons(), b.get_reasons(),
                        [](const CReasonFlags& x, const CReasonFlags& y) { return x == y; });
}

bool operator!=(const CDistributionPoint& a, const CDistributionPoint& b) {
    return !(a == b);
}

void ASN1T_DistributionPoint_traits::set(ASN1CTXT* ctxt, ASN1_T& out,
                                         const CDistributionPoint& in) {
    // Zeroed, so each member not filled in below stays a null pointer, which stands for absent.
    ASN1_T value{};
    // A present name of type none still gets a struct, with t = -1, and the coder then refuses it.
    // To encode a point without a name, the member itself must be null.
    if (const CDistributionPointName* name = in.get_distributionPoint()) {
        value.distributionPoint = allocZ<asn1data::ASN1T_DistributionPointName>(ctxt);
        ASN1T_DistributionPointName_traits::set(ctxt, *value.distributionPoint, *name);
    }
    if (const CReasonFlags* reasons = in.get_reasons()) {
        value.reasons = allocZ<asn1data::ASN1T_ReasonFlags>(ctxt);
        ASN1T_ReasonFlags_traits::set(ctxt, *value.reasons, *reasons);
    }
    const CGeneralNames* issuer = in.get_cRLIssuer();
    // RFC 5280 requires at least one entry in GeneralNames, so an empty list is treated like an
    // absent one.
    if (issuer != nullptr && !issuer->empty()) {
        ASN1T_GeneralNames_traits::set(ctxt, value.cRLIssuer, *issuer);
    }
    out = value;
}

void ASN1T_DistributionPoint_traits::get(const ASN1_T& in, CDistributionPoint& out) {
    // Starting from a new point means out is replaced, not merged: a member missing from in ends
    // up absent even if out held one before.
    CDistributionPoint point;
    if (in.distributionPoint != nullptr) {
        // Fresh on purpose of the inner get: if in holds an alternative other than fullName, the
        // name stays at type none, and the point then has a present name whose get_fullName() is
        // null.
        CDistributionPointName name;
        ASN1T_DistributionPointName_traits::get(*in.distributionPoint, name);
        // put copies its argument, so passing the address of a local is fine.
        point.put_distributionPoint(&name);
    }
    if (in.reasons != nullptr) {
        CReasonFlags reasons;
        ASN1T_ReasonFlags_traits::get(*in.reasons, reasons);
        point.put_reasons(&reasons);
    }
    if (in.cRLIssuer != nullptr) {
        CGeneralNames issuer;
        ASN1T_GeneralNames_traits::get(in.cRLIssuer, issuer);
        point.put_cRLIssuer(&issuer);
    }
    out = point;
}

void ASN1T_DistributionPoint_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(asn1data::asn1Copy_DistributionPoint(ctxt, &in, &out));
}

// ---- access descriptions ------------------------------------------------------------------------

Trovane::CBlob CAccessDescription::encode() const {
    return asn1Encode<ASN1T_AccessDescription_traits>(*this);
}

void CAccessDescription::decode(const Trovane::CBlob& encoded) {
    asn1Decode<ASN1T_AccessDescription_traits>(encoded, *this);
}

bool operator==(const CAccessDescription& a, const CAccessDescription& b) {
    // The access methods are compared as text, character by character, and the locations by their
    // own equality.
    return std::strcmp(a.get_accessMethod(), b.get_accessMethod()) == 0 &&
           a.get_accessLocation() == b.get_accessLocation();
}

bool operator!=(const CAccessDescription& a, const CAccessDescription& b) {
    return !(a == b);
}

void ASN1T_AccessDescription_traits::set(ASN1CTXT* ctxt, ASN1_T& out,
                                         const CAccessDescription& in) {
    ASN1_T value{};
    value.accessMethod = toASN1OBJID(in.get_accessMethod());
    ASN1T_GeneralName_traits::set(ctxt, value.accessLocation, in.get_accessLocation());
    out = value;
}

// Method and location are both converted before out is changed, so a failed conversion of either
// leaves the old pair together.
void ASN1T_AccessDescription_traits::get(const ASN1_T& in, CAccessDescription& out) {
    Trovane::CStringProxy method;
    ASN1TObjId_traits::get(in.accessMethod, method);
    CGeneralName location;
    ASN1T_GeneralName_traits::get(in.accessLocation, location);
    out.put_accessMethod(method.c_str());
    out.put_accessLocation(location);
}

void ASN1T_AccessDescription_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(asn1data::asn1Copy_AccessDescription(ctxt, &in, &out));
}

Trovane::CBlob CAuthorityInfoAccessSyntax::encode() const {
    return asn1Encode<ASN1T_AuthorityInfoAccessSyntax_traits>(*this);
}

void CAuthorityInfoAccessSyntax::decode(const Trovane::CBlob& encoded) {
    asn1Decode<ASN1T_AuthorityInfoAccessSyntax_traits>(encoded, *this);
}

}  // namespace ASN1
}  // namespace Trovane
