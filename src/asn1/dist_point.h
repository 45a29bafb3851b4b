// CRL distribution points (RFC 5280 4.2.1.13) and authority information access (4.2.2.1).
#pragma once

#include <list>
#include <memory>

#include "asn1/general_name.h"
#include "asn1/private.h"
#include "asn1/reason_flags.h"

namespace Trovane {
namespace ASN1 {

// Declares the value classes for CRL distribution points and authority information access, with
// the traits that tie each to its generated struct. A point may hold a name, reason flags and
// issuer names; the name is a choice kept in a shared holder of this class, and the two syntax
// classes are plain lists of points or access descriptions. The encode and decode members go
// through the traits, and the list traits are given the element traits to convert their entries.
class CDistributionPointNameImpl final : public Choice {
public:
    // The class is final, so the findTraits that release() reaches from here is the same one that
    // chose the handler when the value was made.
    ~CDistributionPointNameImpl() override { release(); }
    const ChoiceValueTraits* findTraits(unsigned int type) const override;
};

// DistributionPointName: fullName (1) or none (0). nameRelativeToCRLIssuer is not held: decoding
// one leaves the name as it was.
class CDistributionPointName : public CChoiceT<CDistributionPointNameImpl> {
public:
    // These numbers select the handler in findTraits and are what get_type() returns. none must
    // stay 0, the number of the empty handler and of a name without a holder. The generated struct
    // has its own constants, and the traits translate between the two.
    enum Type : unsigned int { none = 0, fullName = 1 };

    // Starts without a holder, so get_type() is 0 and get_fullName() is null.
    CDistributionPointName() = default;
    explicit CDistributionPointName(const CGeneralNames& fullName);

    const CGeneralNames* get_fullName() const;
    void put_fullName(const CGeneralNames& fullName);

    Trovane::CBlob encode() const;
    void decode(const Trovane::CBlob& encoded);
};

bool operator==(const CDistributionPointName& a, const CDistributionPointName& b);
bool operator!=(const CDistributionPointName& a, const CDistributionPointName& b);

// Three optional members (null = absent); an empty cRLIssuer list is left out of the encoding.
class CDistributionPoint {
public:
    CDistributionPoint();
    CDistributionPoint(const CDistributionPoint& other);
    CDistributionPoint& operator=(const CDistributionPoint& other);
    ~CDistributionPoint();

    const CDistributionPointName* get_distributionPoint() const;
    const CReasonFlags* get_reasons() const;
    const CGeneralNames* get_cRLIssuer() const;
    // A copy of the argument, or absent for null.
    void put_distributionPoint(const CDistributionPointName* distributionPoint);
    // Follows the same rule as put_distributionPoint, and touches only its own member.
    void put_reasons(const CReasonFlags* reasons);
    void put_cRLIssuer(const CGeneralNames* cRLIssuer);
    // Makes all three members absent. The point stays usable: a later put builds its storage
    // again.
    void clear();

    Trovane::CBlob encode() const;
    void decode(const Trovane::CBlob& encoded);

private:
    // Defined only in the .cpp, so the constructors, the assignment and the destructor, which need
    // the complete type, have to be defined there too.
    struct Impl;
    // Owned by this point alone and null after clear(), so every access has to test it first.
    std::unique_ptr<Impl> m_impl;
};

bool operator==(const CDistributionPoint& a, const CDistributionPoint& b);
bool operator!=(const CDistributionPoint& a, const CDistributionPoint& b);

// Adds no state to the list. Unlike CAuthorityInfoAccessSyntax it has no encode or decode of its
// own; coding goes through ASN1T_CRLDistPointsSyntax_traits.
class CCRLDistPointsSyntax : public std::list<CDistributionPoint> {
public:
    using std::list<CDistributionPoint>::list;
    CCRLDistPointsSyntax() = default;
};

// Both members are held by value, so there is no absent state as in CDistributionPoint: set
// converts the method and the location whatever they hold.
class CAccessDescription {
public:
    CAccessDescription() = default;
    CAccessDescription(const char* accessMethod, const CGeneralName& accessLocation)
        : m_accessMethod(accessMethod), m_accessLocation(accessLocation) {}

    // Points into the member's own string, so it should not be kept across put_accessMethod.
    const char* get_accessMethod() const { return m_accessMethod.c_str(); }
    void put_accessMethod(const char* accessMethod) {
        m_accessMethod = Trovane::CStringProxy(accessMethod);
    }
    const CGeneralName& get_accessLocation() const { return m_accessLocation; }
    void put_accessLocation(const CGeneralName& accessLocation) {
        m_accessLocation = accessLocation;
    }

    Trovane::CBlob encode() const;
    void decode(const Trovane::CBlob& encoded);

private:
    Trovane::CStringProxy m_accessMethod;
    CGeneralName m_accessLocation;
};

bool operator==(const CAccessDescription& a, const CAccessDescription& b);
bool operator!=(const CAccessDescription& a, const CAccessDescription& b);

// Adds no state to the list, only the coding of the whole list as one value.
class CAuthorityInfoAccessSyntax : public std::list<CAccessDescription> {
public:
    using std::list<CAccessDescription>::list;
    CAuthorityInfoAccessSyntax() = default;

    Trovane::CBlob encode() const;
    void decode(const Trovane::CBlob& encoded);
};

// ---- traits -------------------------------------------------------------------------------------

struct ASN1T_DistributionPointName_traits
    : CCodeClassT<asn1data::ASN1T_DistributionPointName, asn1data::ASN1C_DistributionPointName> {
    typedef asn1data::ASN1T_DistributionPointName ASN1_T;
    // A name of type none gives a struct with t = -1, which the coder refuses to write.
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const CDistributionPointName& in);
    static void get(const ASN1_T& in, CDistributionPointName& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

struct ASN1T_DistributionPoint_traits
    : CCodeClassT<asn1data::ASN1T_DistributionPoint, asn1data::ASN1C_DistributionPoint> {
    typedef asn1data::ASN1T_DistributionPoint ASN1_T;
    // Present members are allocated from ctxt, so the struct is usable only as long as that
    // context.
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const CDistributionPoint& in);
    static void get(const ASN1_T& in, CDistributionPoint& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

// Combines two bases: one converts between the generated list and CCRLDistPointsSyntax, passing
// each entry to ASN1T_DistributionPoint_traits, the other codes the whole list. The using
// declarations make encode and decode here name the CCodeClassT versions, whatever the list base
// declares.
struct ASN1T_CRLDistPointsSyntax_traits
    : ASN1TSeqOfList_traits<asn1data::ASN1T_DistributionPoint, ASN1T_DistributionPoint_traits,
                            CDistributionPoint, CCRLDistPointsSyntax>,
      CCodeClassT<asn1data::ASN1T_CRLDistPointsSyntax, asn1data::ASN1C_CRLDistPointsSyntax> {
    typedef asn1data::ASN1T_CRLDistPointsSyntax ASN1_T;
    using CCodeClassT<asn1data::ASN1T_CRLDistPointsSyntax,
                      asn1data::ASN1C_CRLDistPointsSyntax>::encode;
    using CCodeClassT<asn1data::ASN1T_CRLDistPointsSyntax,
                      asn1data::ASN1C_CRLDistPointsSyntax>::decode;
    // Copies the generated list, with ctxt supplying the memory for the copy.
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
        checkCoding(asn1data::asn1Copy_CRLDistPointsSyntax(ctxt, &in, &out));
    }
};

struct ASN1T_AccessDescription_traits
    : CCodeClassT<asn1data::ASN1T_AccessDescription, asn1data::ASN1C_AccessDescription> {
    typedef asn1data::ASN1T_AccessDescription ASN1_T;
    // Fills both fields of a local struct before assigning out, so a throw on the way leaves out
    // unchanged.
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const CAccessDescription& in);
    static void get(const ASN1_T& in, CAccessDescription& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

// Built like ASN1T_CRLDistPointsSyntax_traits, with access descriptions as the entries;
// CAuthorityInfoAccessSyntax::encode and decode use it.
struct ASN1T_AuthorityInfoAccessSyntax_traits
    : ASN1TSeqOfList_traits<asn1data::ASN1T_AccessDescription, ASN1T_AccessDescription_traits,
                            CAccessDescription, CAuthorityInfoAccessSyntax>,
      CCodeClassT<asn1data::ASN1T_AuthorityInfoAccessSyntax,
                  asn1data::ASN1C_AuthorityInfoAccessSyntax> {
    typedef asn1data::ASN1T_AuthorityInfoAccessSyntax ASN1_T;
    using CCodeClassT<asn1data::ASN1T_AuthorityInfoAccessSyntax,
                      asn1data::ASN1C_AuthorityInfoAccessSyntax>::encode;
    using CCodeClassT<asn1data::ASN1T_AuthorityInfoAccessSyntax,
                      asn1data::ASN1C_AuthorityInfoAccessSyntax>::decode;
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
        checkCoding(asn1data::asn1Copy_AuthorityInfoAccessSyntax(ctxt, &in, &out));
    }
};

}  // namespace ASN1
}  // namespace Trovane
