// CMS attributes (RFC 5652 Attribute), attribute lists and the typed attribute values the library
// writes and reads itself.
//
// A typed value holds its decoded fields next to the encoded value: every constructor given
// content and every setter re-encodes, and a setter (or decode) that fails leaves the object as it
// was. Default constructors leave the value empty until encode() or a setter runs.
#pragma once

#include <list>
#include <memory>

#include "asn1/algorithm.h"
#include "asn1/attr_value.h"
#include "asn1/cert_id.h"
#include "asn1/general_name.h"
#include "asn1/private.h"

namespace Trovane {
namespace ASN1 {

class CAttribute {
public:
    typedef CAttrValueList::iterator iterator;
    typedef CAttrValueList::const_iterator const_iterator;

    CAttribute();
    explicit CAttribute(const char* oid);
    CAttribute(const CAttribute& other);
    CAttribute& operator=(const CAttribute& other);
    ~CAttribute();

    const char* get_oid() const;
    size_t size() const;
    iterator begin();
    iterator end();
    const_iterator begin() const;
    const_iterator end() const;

    // A value carrying the attribute's type.
    void add(const Trovane::CBlob& value);
    // A copy of value, its own oid included (only the attribute's type is encoded).
    void add(const CAttrValue& value);
    // it must belong to this attribute.
    void erase(iterator it);

    Trovane::CBlob encode() const;
    void decode(const Trovane::CBlob& encoded);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Same type text and the same values (oids included) in the same order.
bool operator==(const CAttribute& a, const CAttribute& b);
bool operator!=(const CAttribute& a, const CAttribute& b);

// The signed or unsigned attributes of a signer, in order; encoded as a SET OF Attribute.
class CAttributes : public std::list<CAttribute> {
public:
    using std::list<CAttribute>::list;
    CAttributes() = default;

    // The first attribute whose type text is exactly oid, else end().
    iterator find(const char* oid);
    const_iterator find(const char* oid) const;
    // Removes the first attribute find would return.
    void erase(const char* oid);
    using std::list<CAttribute>::erase;

    Trovane::CBlob encode() const;
    // Replaces the whole list; a malformed encoding leaves it as it was.
    void decode(const Trovane::CBlob& encoded);
};

// The value of signing-certificate (RFC 2634), signing-certificate-v2 (RFC 5035) or
// other-signing-certificate (RFC 3126): a certificate-identifier list and optional policies.
// An empty policies list is written as absent.
template <class List, class ListTraits, class Structure, class Coder,
          int (*Copy)(ASN1CTXT*, const Structure*, Structure*)>
class CAttrSigningCertificateT : public CAttrValue {
public:
    const List& get_certs() const { return m_fields.certs; }
    const CPolicyInformationList* get_policies() const { return m_fields.policies.get(); }
    void put_certs(const List& certs) {
        Fields next(m_fields);
        next.certs = certs;
        commit(next);
    }
    // A copy of *policies, or none for null.
    void put_policies(const CPolicyInformationList* policies) {
        Fields next(m_fields);
        copy_to_auto_ptr(next.policies, policies);
        commit(next);
    }

    void encode() { value() = encodeFields(m_fields); }
    void decode() {
        Fields next;
        decodeFields(get_value(), next);
        commit(next);
    }

    struct Fields {
        Fields() = default;
        Fields(const Fields& other) : certs(other.certs) {
            copy_to_auto_ptr(policies, other.policies.get());
        }
        List certs;
        std::unique_ptr<CPolicyInformationList> policies;
    };
    struct Traits : CCodeClassT<Structure, Coder> {
        typedef Structure ASN1_T;
        static void set(ASN1CTXT* ctxt, ASN1_T& out, const Fields& in) {
            ASN1_T value{};
            ListTraits::set(ctxt, value.certs, in.certs);
            if (in.policies && !in.policies->empty()) {
                ASN1T_PolicyInformationList_traits::set(ctxt, value.policies, *in.policies);
            }
            out = value;
        }
        static void get(const ASN1_T& in, Fields& out) {
            Fields read;
            ListTraits::get(in.certs, read.certs);
            if (in.policies != nullptr) {
                read.policies.reset(new CPolicyInformationList);
                ASN1T_PolicyInformationList_traits::get(in.policies, *read.policies);
            }
            out.certs.swap(read.certs);
            out.policies.swap(read.policies);
        }
        static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
            checkCoding(Copy(ctxt, &in, &out));
        }
    };

protected:
    explicit CAttrSigningCertificateT(const char* oid) : CAttrValue(oid) {}
    CAttrSigningCertificateT(const char* oid, const Trovane::CBlob& encoded)
        : CAttrValue(oid, encoded) {
        decode();
    }
    CAttrSigningCertificateT(const char* oid, const List& certs) : CAttrValue(oid) {
        m_fields.certs = certs;
        encode();
    }
    CAttrSigningCertificateT(const CAttrSigningCertificateT&) = delete;
    CAttrSigningCertificateT& operator=(const CAttrSigningCertificateT&) = delete;

private:
    static Trovane::CBlob encodeFields(const Fields& fields) { return asn1Encode<Traits>(fields); }
    static void decodeFields(const Trovane::CBlob& encoded, Fields& fields) {
        asn1Decode<Traits>(encoded, fields);
    }
    void commit(Fields& next) {
        Trovane::CBlob encoded = encodeFields(next);
        m_fields.certs.swap(next.certs);
        m_fields.policies.swap(next.policies);
        value() = encoded;
    }

    Fields m_fields;
};

extern const char* const kOidSigningCertificate;       // 1.2.840.113549.1.9.16.2.12
extern const char* const kOidSigningCertificateV2;     // 1.2.840.113549.1.9.16.2.47
extern const char* const kOidOtherSigningCertificate;  // 1.2.840.113549.1.9.16.2.19
extern const char* const kOidSigningTime;              // 1.2.840.113549.1.9.5
extern const char* const kOidContentType;              // 1.2.840.113549.1.9.3
extern const char* const kOidMessageDigest;            // 1.2.840.113549.1.9.4
extern const char* const kOidCertificateValues;        // 1.2.840.113549.1.9.16.2.23

class CAttrSigningCertificate
    : public CAttrSigningCertificateT<
          CESSCertIDList, ASN1T_ESSCertIDList_traits, asn1data::ASN1T_SigningCertificate,
          asn1data::ASN1C_SigningCertificate, asn1data::asn1Copy_SigningCertificate> {
public:
    CAttrSigningCertificate() : CAttrSigningCertificateT(kOidSigningCertificate) {}
    explicit CAttrSigningCertificate(const Trovane::CBlob& value)
        : CAttrSigningCertificateT(kOidSigningCertificate, value) {}
    explicit CAttrSigningCertificate(const CESSCertIDList& certs)
        : CAttrSigningCertificateT(kOidSigningCertificate, certs) {}
};

class CAttrSigningCertificateV2
    : public CAttrSigningCertificateT<
          CESSCertIDv2List, ASN1T_ESSCertIDv2List_traits, asn1data::ASN1T_SigningCertificateV2,
          asn1data::ASN1C_SigningCertificateV2, asn1data::asn1Copy_SigningCertificateV2> {
public:
    CAttrSigningCertificateV2() : CAttrSigningCertificateT(kOidSigningCertificateV2) {}
    explicit CAttrSigningCertificateV2(const Trovane::CBlob& value)
        : CAttrSigningCertificateT(kOidSigningCertificateV2, value) {}
    explicit CAttrSigningCertificateV2(const CESSCertIDv2List& certs)
        : CAttrSigningCertificateT(kOidSigningCertificateV2, certs) {}
};

class CAttrOtherSigningCertificate
    : public CAttrSigningCertificateT<
          COtherCertIDList, ASN1T_OtherCertIDList_traits, asn1data::ASN1T_OtherSigningCertificate,
          asn1data::ASN1C_OtherSigningCertificate, asn1data::asn1Copy_OtherSigningCertificate> {
public:
    CAttrOtherSigningCertificate() : CAttrSigningCertificateT(kOidOtherSigningCertificate) {}
    explicit CAttrOtherSigningCertificate(const Trovane::CBlob& value)
        : CAttrSigningCertificateT(kOidOtherSigningCertificate, value) {}
    explicit CAttrOtherSigningCertificate(const COtherCertIDList& certs)
        : CAttrSigningCertificateT(kOidOtherSigningCertificate, certs) {}
};

// The coding of the three signing-certificate values.
typedef CAttrSigningCertificate::Traits ASN1T_SigningCertificate_traits;
typedef CAttrSigningCertificateV2::Traits ASN1T_SigningCertificateV2_traits;
typedef CAttrOtherSigningCertificate::Traits ASN1T_OtherSigningCertificate_traits;

// signingTime: a Time; decoding keeps the value as given.
class CAttrSigningTime : public CAttrValue {
public:
    explicit CAttrSigningTime(const Trovane::CDateTime& time);
    explicit CAttrSigningTime(const Trovane::CBlob& value);
    CAttrSigningTime(const CAttrSigningTime&) = delete;
    CAttrSigningTime& operator=(const CAttrSigningTime&) = delete;

    void encode();
    void decode();
    Trovane::CDateTime get_time() const;
    void put_time(const Trovane::CDateTime& time);

private:
    std::unique_ptr<CTimeChoice> m_time;
};

// contentType: an OBJECT IDENTIFIER as dotted text (text that does not parse raises 0x80070057).
class CAttrContentType : public CAttrValue {
public:
    explicit CAttrContentType(const char* contentType);
    explicit CAttrContentType(const Trovane::CBlob& value);
    CAttrContentType(const CAttrContentType&) = delete;
    CAttrContentType& operator=(const CAttrContentType&) = delete;

    void encode();
    void decode();
    const char* get_contentType() const { return m_contentType.c_str(); }
    void put_contentType(const char* contentType);

private:
    Trovane::CStringProxy m_contentType;
};

// messageDigest: an OCTET STRING.
class CAttrMessageDigest : public CAttrValue {
public:
    CAttrMessageDigest();
    explicit CAttrMessageDigest(const Trovane::CBlob& value);
    CAttrMessageDigest(const CAttrMessageDigest&) = delete;
    CAttrMessageDigest& operator=(const CAttrMessageDigest&) = delete;

    void encode();
    void decode();
    const Trovane::CBlob& get_messageDigest() const { return m_messageDigest; }
    void put_messageDigest(const Trovane::CBlob& messageDigest);

private:
    Trovane::CBlob m_messageDigest;
};

// The value of certificate-values (RFC 5126): the certificates' encodings, each parsed and
// re-encoded by the coder.
class CCertificateValues : public Trovane::CBlobList {
public:
    using Trovane::CBlobList::CBlobList;
    CCertificateValues() = default;

    Trovane::CBlob encode() const;
    void decode(const Trovane::CBlob& encoded);
    // The same for bytes not held in a blob: they are copied only to be kept.
    void decode(const unsigned char* data, size_t size);
    // The certificates decode reads from these bytes, shared with every reading of the same
    // bytes rather than copied from it; raises as decode does.
    static std::shared_ptr<const CCertificateValues> read(const unsigned char* data, size_t size);
};

// One certificate's encoding.
class CCertificateValue : public Trovane::CBlob {
public:
    using Trovane::CBlob::CBlob;
    CCertificateValue() = default;

    Trovane::CBlob encode() const;
    void decode(const Trovane::CBlob& encoded);
};

// ---- traits -------------------------------------------------------------------------------------

struct ASN1T_Attribute_traits : CCodeClassT<asn1data::ASN1T_Attribute, asn1data::ASN1C_Attribute> {
    typedef asn1data::ASN1T_Attribute ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const CAttribute& in);
    static void get(const ASN1_T& in, CAttribute& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

struct ASN1T_SignedAttributes_traits
    : ASN1TSeqOfList_traits<asn1data::ASN1T_Attribute, ASN1T_Attribute_traits, CAttribute,
                            CAttributes>,
      CCodeClassT<asn1data::ASN1T_SignedAttributes, asn1data::ASN1C_SignedAttributes> {
    typedef asn1data::ASN1T_SignedAttributes ASN1_T;
    using CCodeClassT<asn1data::ASN1T_SignedAttributes, asn1data::ASN1C_SignedAttributes>::encode;
    using CCodeClassT<asn1data::ASN1T_SignedAttributes, asn1data::ASN1C_SignedAttributes>::decode;
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
        checkCoding(asn1data::asn1Copy_SignedAttributes(ctxt, &in, &out));
    }
};

struct ASN1T_CertificateValues_traits
    : ASN1T_CertificateSeqOfList_traits,
      CCodeClassT<asn1data::ASN1T_CertificateValues, asn1data::ASN1C_CertificateValues> {
    typedef asn1data::ASN1T_CertificateValues ASN1_T;
    using CCodeClassT<asn1data::ASN1T_CertificateValues, asn1data::ASN1C_CertificateValues>::encode;
    using CCodeClassT<asn1data::ASN1T_CertificateValues, asn1data::ASN1C_CertificateValues>::decode;
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
        checkCoding(asn1data::asn1Copy_CertificateValues(ctxt, &in, &out));
    }
};

}  // namespace ASN1
}  // namespace Trovane
