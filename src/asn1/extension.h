// X.509 extensions (RFC 5280 4.1): the base of typed extension values, an extension with its
// critical flag, the ordered extension list, and the typed values of reasonCode,
// holdInstructionCode, invalidityDate, certificateIssuer and privateKeyUsagePeriod.
//
// A typed value keeps value() in step with its fields: constructors from fields and setters
// encode at once; a setter (or decode) that fails leaves the object as it was. Writing through
// value() changes the fields only when decode() runs.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "asn1/asn1_bridge.h"
#include "asn1/general_name.h"
#include "asn1/private.h"

namespace Trovane {
namespace ASN1 {

// An extension OID and the extnValue octets (the encoding of the extension's own value type).
// No virtual functions: typed values are handled by their own type and turned into a CExtension
// to stand in a list.
class CExtValue {
public:
    CExtValue() = default;
    explicit CExtValue(const char* oid) : m_oid(oid) {}
    CExtValue(const char* oid, const Trovane::CBlob& value) : m_oid(oid), m_value(value) {}

    const char* get_oid() const { return m_oid.c_str(); }
    const Trovane::CBlob& get_value() const { return m_value; }
    Trovane::CBlob& value() { return m_value; }

private:
    Trovane::CStringProxy m_oid;
    Trovane::CBlob m_value;
};

class CExtension : public CExtValue {
public:
    CExtension() = default;
    // The OID and the current encoded value of any (typed) value.
    CExtension(const CExtValue& value, bool critical) : CExtValue(value), m_critical(critical) {}

    const char* get_extnID() const { return get_oid(); }
    const Trovane::CBlob& get_extnValue() const { return get_value(); }
    bool get_critical() const { return m_critical; }

    Trovane::CBlob encode() const;
    void decode(const Trovane::CBlob& encoded);

private:
    bool m_critical = false;
};

bool operator==(const CExtension& a, const CExtension& b);
bool operator!=(const CExtension& a, const CExtension& b);

// In encoding order. OIDs are unique in a list built only through insert; a decoded list keeps
// duplicates as the encoding has them.
class CExtensions : public std::list<CExtension> {
public:
    using std::list<CExtension>::list;
    CExtensions() = default;

    iterator find(const char* oid);
    const_iterator find(const char* oid) const;
    // Replaces the extension with the same OID in place, else appends a copy.
    void insert(const CExtension& extension);
    // Removes the first extension with the OID (later duplicates stay).
    void erase(const char* oid);
    using std::list<CExtension>::erase;

    Trovane::CBlob encode() const;
    void decode(const Trovane::CBlob& encoded);
};

bool operator==(const CExtensions& a, const CExtensions& b);
bool operator!=(const CExtensions& a, const CExtensions& b);

// RFC 5280 CRLReason numbers.
enum CrlReason : uint32_t {
    crlReasonUnspecified = 0,
    crlReasonKeyCompromise = 1,
    crlReasonCACompromise = 2,
    crlReasonAffiliationChanged = 3,
    crlReasonSuperseded = 4,
    crlReasonCessationOfOperation = 5,
    crlReasonCertificateHold = 6,
    crlReasonRemoveFromCRL = 8,
    crlReasonPrivilegeWithdrawn = 9,
    crlReasonAACompromise = 10,
};

// A typed extension value with one field of type F coded by Traits (encode of the field
// replaces value(), decode reads it back).
template <class F, class Traits>
class CExtValueT : public CExtValue {
public:
    void encode() { value() = asn1Encode<Traits>(m_field); }
    void decode() {
        F field(m_field);
        asn1Decode<Traits>(get_value(), field);
        m_field = field;
    }

protected:
    explicit CExtValueT(const char* oid, const F& field = F()) : CExtValue(oid), m_field(field) {}
    CExtValueT(const char* oid, const F& field, bool encodeNow) : CExtValueT(oid, field) {
        if (encodeNow) {
            encode();
        }
    }
    CExtValueT(const char* oid, const Trovane::CBlob& encoded, const F& initial)
        : CExtValue(oid, encoded), m_field(initial) {
        decode();
    }
    const F& field() const { return m_field; }
    void putField(const F& field) {
        Trovane::CBlob encoded = asn1Encode<Traits>(field);
        m_field = field;
        value() = encoded;
    }

private:
    F m_field;
};

struct ASN1T_CRLReason_traits : CCodeClassT<unsigned int, asn1data::ASN1C_CRLReason> {
    typedef unsigned int ASN1_T;
    static void set(ASN1CTXT*, ASN1_T& out, CrlReason in) { out = in; }
    static void get(const ASN1_T& in, CrlReason& out) { out = (CrlReason)in; }
    static void copy(ASN1CTXT*, const ASN1_T& in, ASN1_T& out) { out = in; }
};

// OBJECT IDENTIFIER text kept as a CStringProxy.
struct ASN1TObjIdText_traits : ASN1TObjId_traits {
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const Trovane::CStringProxy& in) {
        ASN1TObjId_traits::set(ctxt, out, in.c_str());
    }
    using ASN1TObjId_traits::get;
};

class CExtCRLReason : public CExtValueT<CrlReason, ASN1T_CRLReason_traits> {
public:
    CExtCRLReason() : CExtValueT(kOid, crlReasonUnspecified) {}
    explicit CExtCRLReason(CrlReason reason) : CExtValueT(kOid, reason, true) {}
    explicit CExtCRLReason(const Trovane::CBlob& encoded)
        : CExtValueT(kOid, encoded, crlReasonUnspecified) {}
    CrlReason get_reason() const { return field(); }
    void put_reason(CrlReason reason) { putField(reason); }
    static constexpr const char* kOid = "2.5.29.21";
};

class CExtHoldInstructionCode : public CExtValueT<Trovane::CStringProxy, ASN1TObjIdText_traits> {
public:
    CExtHoldInstructionCode() : CExtValueT(kOid) {}
    explicit CExtHoldInstructionCode(const char* code)
        : CExtValueT(kOid, Trovane::CStringProxy(code), true) {}
    explicit CExtHoldInstructionCode(const Trovane::CBlob& encoded)
        : CExtValueT(kOid, encoded, Trovane::CStringProxy()) {}
    const char* get_code() const { return field().c_str(); }
    void put_code(const char* code) { putField(Trovane::CStringProxy(code)); }
    static constexpr const char* kOid = "2.5.29.23";
};

class CExtInvalidityDate : public CExtValueT<Trovane::CDateTime, ASN1GeneralizedTime_traits> {
public:
    CExtInvalidityDate() : CExtValueT(kOid, Trovane::CDateTime(0, 0)) {}
    explicit CExtInvalidityDate(const Trovane::CDateTime& date) : CExtValueT(kOid, date, true) {}
    explicit CExtInvalidityDate(const Trovane::CBlob& encoded)
        : CExtValueT(kOid, encoded, Trovane::CDateTime(0, 0)) {}
    const Trovane::CDateTime& get_invalidityDate() const { return field(); }
    void put_invalidityDate(const Trovane::CDateTime& date) { putField(date); }
    static constexpr const char* kOid = "2.5.29.24";
};

class CExtCertificateIssuer : public CExtValueT<CGeneralNames, ASN1T_GeneralNames_traits> {
public:
    CExtCertificateIssuer() : CExtValueT(kOid) {}
    explicit CExtCertificateIssuer(const CGeneralNames& issuer) : CExtValueT(kOid, issuer, true) {}
    explicit CExtCertificateIssuer(const Trovane::CBlob& encoded)
        : CExtValueT(kOid, encoded, CGeneralNames()) {}
    const CGeneralNames& get_issuer() const { return field(); }
    void put_issuer(const CGeneralNames& issuer) { putField(issuer); }
    static constexpr const char* kOid = "2.5.29.29";
};

// Both times optional (null = absent); decoding re-encodes, so value() ends as the DER of the
// decoded times.
class CExtPrivateKeyUsagePeriod : public CExtValue {
public:
    CExtPrivateKeyUsagePeriod(const Trovane::CDateTime* notBefore,
                              const Trovane::CDateTime* notAfter);
    explicit CExtPrivateKeyUsagePeriod(const Trovane::CBlob& encoded);
    CExtPrivateKeyUsagePeriod(const CExtPrivateKeyUsagePeriod&) = delete;
    CExtPrivateKeyUsagePeriod& operator=(const CExtPrivateKeyUsagePeriod&) = delete;
    ~CExtPrivateKeyUsagePeriod();

    const Trovane::CDateTime* get_notBefore() const { return m_notBefore.get(); }
    const Trovane::CDateTime* get_notAfter() const { return m_notAfter.get(); }
    void put_notBefore(const Trovane::CDateTime* notBefore);
    void put_notAfter(const Trovane::CDateTime* notAfter);

    void encode();
    void decode();

    static constexpr const char* kOid = "2.5.29.16";

private:
    friend struct ASN1T_PrivateKeyUsagePeriod_traits;
    void commit(std::unique_ptr<Trovane::CDateTime> notBefore,
                std::unique_ptr<Trovane::CDateTime> notAfter);

    std::unique_ptr<Trovane::CDateTime> m_notBefore;
    std::unique_ptr<Trovane::CDateTime> m_notAfter;
};

// ---- traits -------------------------------------------------------------------------------------

struct ASN1T_Extension_traits : CCodeClassT<asn1data::ASN1T_Extension, asn1data::ASN1C_Extension> {
    typedef asn1data::ASN1T_Extension ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const CExtension& in);
    static void get(const ASN1_T& in, CExtension& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

struct ASN1T_Extensions_traits
    : ASN1TSeqOfList_traits<asn1data::ASN1T_Extension, ASN1T_Extension_traits, CExtension,
                            CExtensions>,
      CCodeClassT<asn1data::ASN1T_Extensions, asn1data::ASN1C_Extensions> {
    typedef asn1data::ASN1T_Extensions ASN1_T;
    using CCodeClassT<asn1data::ASN1T_Extensions, asn1data::ASN1C_Extensions>::encode;
    using CCodeClassT<asn1data::ASN1T_Extensions, asn1data::ASN1C_Extensions>::decode;
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
        checkCoding(asn1data::asn1Copy_Extensions(ctxt, &in, &out));
    }
};

// The two times as a pair of optional date-times.
struct ASN1T_PrivateKeyUsagePeriod_traits
    : CCodeClassT<asn1data::ASN1T_PrivateKeyUsagePeriod, asn1data::ASN1C_PrivateKeyUsagePeriod> {
    typedef asn1data::ASN1T_PrivateKeyUsagePeriod ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const CExtPrivateKeyUsagePeriod& in);
    static void get(const ASN1_T& in, CExtPrivateKeyUsagePeriod& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

}  // namespace ASN1
}  // namespace Trovane
