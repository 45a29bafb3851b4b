// X.500 names (Name, RelativeDistinguishedName, AttributeTypeAndValue), their text form and the
// register of name-attribute types that the text form uses.
//
// Text form: RDNs in encoding order joined by ",", the attributes of one RDN joined by "+", each
// attribute "type=value" with the register's short name (else the dotted OID) as type. Values are
// escaped as RFC 4514 escapes them, so that the text reads back as the same RDNs. A value printed
// as "#" and hexadecimal digits is the whole encoded value: so print unregistered types and
// values that have no text form, and so a text may give any value.
#pragma once

#include <cstdint>
#include <list>

#include "asn1/asn1_bridge.h"
#include "asn1/attr_value.h"
#include "asn1/private.h"

namespace Trovane {
namespace ASN1 {

// Directory-string encodings a value given as text can be written in.
enum StringType : uint32_t {
    stDefault = 0,  // the register's type for the attribute
    stUTF8String = 1,
    stPrintableString = 2,
    stTeletexString = 3,
    stBMPString = 4,
    stIA5String = 5,
    stUniversalString = 6,
};

class CAttributeTypeAndValue;

// One row of the register of name-attribute types. Constructing a row appends a copy to
// registered_; the 22 rows of the library are made at static initialisation and never change.
class CATAVRegister {
public:
    typedef std::list<CATAVRegister> List;

    CATAVRegister(const char* oid, const wchar_t* name, StringType type, unsigned long maxLength);
    CATAVRegister(const CATAVRegister&) = default;
    ~CATAVRegister() = default;

    const char* get_oid() const { return m_oid.c_str(); }
    const wchar_t* get_name() const { return m_name.c_str(); }
    StringType get_type() const { return m_type; }
    unsigned long get_maxLength() const { return m_maxLength; }

    // The first row with exactly this OID text (resp. short name, case counts), else end().
    static List::const_iterator find(const char* oid);
    static List::const_iterator find(const wchar_t* name);

    // The short name of a registered type, else the OID text.
    static Trovane::CWStringProxy typeToStr(const char* oid);
    // The OID of a short name, else the text itself (checked only when the attribute is encoded).
    static Trovane::CStringProxy typeFromStr(const wchar_t* text);
    // The text of a registered type's value; "#" and the hexadecimal encoding for an
    // unregistered type and for a value that has no text form.
    static Trovane::CWStringProxy valueToStr(const char* oid, const Trovane::CBlob& value);
    // A registered type's value written in type (stDefault: the register's); for an unregistered
    // type the text after its first character is the hexadecimal encoding.
    static Trovane::CBlob valueFromStr(const char* oid, const wchar_t* text, StringType type);
    static CAttributeTypeAndValue makeATAV(const wchar_t* type, const wchar_t* value,
                                           StringType stringType);
    // "type=value", unescaped; the value is everything after the first "=".
    static CAttributeTypeAndValue makeATAV(const wchar_t* attribute, StringType stringType);

    static List registered_;

private:
    Trovane::CStringProxy m_oid;
    Trovane::CWStringProxy m_name;
    StringType m_type;
    unsigned long m_maxLength;
};

// The complete encoding of text as a directory string of type (stDefault is refused).
Trovane::CBlob encodeCharString(const wchar_t* text, StringType type);
// The text of an encoded directory string (UTF8, Numeric, Printable, Teletex read as Latin-1,
// IA5, Universal, BMP); anything else raises 0x80093101.
Trovane::CWStringProxy decodeCharString(const Trovane::CBlob& value);

class CAttributeTypeAndValue {
public:
    CAttributeTypeAndValue() = default;
    explicit CAttributeTypeAndValue(const CAttrValue& value);
    CAttributeTypeAndValue(const char* type, const Trovane::CBlob& value);
    CAttributeTypeAndValue(const wchar_t* type, const wchar_t* value, StringType stringType);
    // "type=value", unescaped.
    CAttributeTypeAndValue(const wchar_t* attribute, StringType stringType);

    const char* get_type() const { return m_type.c_str(); }
    void put_type(const char* type) { m_type = Trovane::CStringProxy(type); }
    Trovane::CWStringProxy get_type_str() const;
    void put_type_str(const wchar_t* text);
    Trovane::CBlob get_value() const { return m_value; }
    void put_value(const Trovane::CBlob& value) { m_value = value; }
    Trovane::CWStringProxy get_value_str() const;
    // Set the type first: the register row of the current type decides how text is written.
    void put_value_str(const wchar_t* text, StringType stringType);

    // "type=value" with the value escaped.
    Trovane::CWStringProxy toString() const;
    // Reads one escaped "type=value" (the text form of toString).
    void fromString(const wchar_t* attribute, StringType stringType);

    Trovane::CBlob encode() const;
    void decode(const Trovane::CBlob& encoded);

private:
    Trovane::CStringProxy m_type;
    Trovane::CBlob m_value;
};

bool operator==(const CAttributeTypeAndValue& a, const CAttributeTypeAndValue& b);
bool operator!=(const CAttributeTypeAndValue& a, const CAttributeTypeAndValue& b);

// The attributes of one RDN in the order of the SET OF as handed to the coder (and as decoded).
class CAttributeTypeAndValueSet : public std::list<CAttributeTypeAndValue> {
public:
    using std::list<CAttributeTypeAndValue>::list;
    CAttributeTypeAndValueSet() = default;
};

// Equal when the same attributes stand in the same order.
bool operator==(const CAttributeTypeAndValueSet& a, const CAttributeTypeAndValueSet& b);
bool operator!=(const CAttributeTypeAndValueSet& a, const CAttributeTypeAndValueSet& b);

class CRelativeDistinguishedName : public CAttributeTypeAndValueSet {
public:
    CRelativeDistinguishedName() = default;
    explicit CRelativeDistinguishedName(const wchar_t* text);

    // Appends the attributes of an RDN text.
    void fromString(const wchar_t* text);
    Trovane::CWStringProxy toString() const;

    Trovane::CBlob encode() const;
    void decode(const Trovane::CBlob& encoded);
};

// Appends the attributes of an RDN text ("+" between attributes, escapes of RFC 4514).
void fromString(CRelativeDistinguishedName& rdn, const wchar_t* text);

class CRDNSequence : public std::list<CRelativeDistinguishedName> {
public:
    using std::list<CRelativeDistinguishedName>::list;
    CRDNSequence() = default;
};

// A Name; its first RDN is the first of the encoded RDNSequence. No comparison: compare
// encodings.
class CName : public CRDNSequence {
public:
    CName() = default;
    explicit CName(const wchar_t* text);

    // Appends the RDNs of a name text. The RDNs read before a piece that fails stay appended.
    void fromString(const wchar_t* text);
    Trovane::CWStringProxy toString() const;

    Trovane::CBlob encode() const;
    void decode(const Trovane::CBlob& encoded);
};

// Appends the RDNs of a name text ("," between RDNs, escapes of RFC 4514).
void fromString(CName& name, const wchar_t* text);

// A name attribute value built from text for one fixed attribute type.
class CAttrStringValue : public CAttrValue {
public:
    CAttrStringValue(const char* oid, const char* value);
    CAttrStringValue(const char* oid, const wchar_t* value);
};

#define TRV_ATTR_STRING_VALUE(Class, Oid)                                   \
    class Class : public CAttrStringValue {                                 \
    public:                                                                 \
        explicit Class(const char* value) : CAttrStringValue(Oid, value) {} \
    };
TRV_ATTR_STRING_VALUE(CAttrCommonName, "2.5.4.3")
TRV_ATTR_STRING_VALUE(CAttrSurname, "2.5.4.4")
TRV_ATTR_STRING_VALUE(CAttrSerialNumber, "2.5.4.5")
TRV_ATTR_STRING_VALUE(CAttrCountry, "2.5.4.6")
TRV_ATTR_STRING_VALUE(CAttrLocality, "2.5.4.7")
TRV_ATTR_STRING_VALUE(CAttrStateOrProvinceName, "2.5.4.8")
TRV_ATTR_STRING_VALUE(CAttrOrganizationName, "2.5.4.10")
TRV_ATTR_STRING_VALUE(CAttrOrganizationalUnitName, "2.5.4.11")
TRV_ATTR_STRING_VALUE(CAttrTitle, "2.5.4.12")
TRV_ATTR_STRING_VALUE(CAttrGivenName, "2.5.4.42")
TRV_ATTR_STRING_VALUE(CAttrInitials, "2.5.4.43")
TRV_ATTR_STRING_VALUE(CAttrPseudonym, "2.5.4.65")
TRV_ATTR_STRING_VALUE(CAttrEmailAddress, "1.2.840.113549.1.9.1")
#undef TRV_ATTR_STRING_VALUE

// The 22 rows of the register, in search order.
extern CATAVRegister commonNameAttribute, countryNameAttribute, localityNameAttribute,
    stateOrProvinceNameAttribute, emailAddressAttribute, organizationNameAttribute,
    organizationUnitNameAttribute, titleAttribute, givenNameAttribute, initialsAttribute,
    surnameAttribute, pseudonymAttribute, ogrnAttribute, ogrnipAttribute, snilsAttribute,
    innleAttribute, innAttribute, streetAddressAttribute, domainComponentAttribute,
    unstructuredNameAttribute, PostalCodeAttribute, serialNumberAttribute;

// ---- traits -------------------------------------------------------------------------------------

struct ASN1T_AttributeTypeAndValue_traits
    : CCodeClassT<asn1data::ASN1T_AttributeTypeAndValue, asn1data::ASN1C_AttributeTypeAndValue> {
    typedef asn1data::ASN1T_AttributeTypeAndValue ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const CAttributeTypeAndValue& in);
    static void get(const ASN1_T& in, CAttributeTypeAndValue& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

struct ASN1T_RelativeDistinguishedName_traits
    : ASN1TSeqOfList_traits<asn1data::ASN1T_AttributeTypeAndValue,
                            ASN1T_AttributeTypeAndValue_traits, CAttributeTypeAndValue,
                            CRelativeDistinguishedName>,
      CCodeClassT<asn1data::ASN1T_RelativeDistinguishedName,
                  asn1data::ASN1C_RelativeDistinguishedName> {
    typedef asn1data::ASN1T_RelativeDistinguishedName ASN1_T;
    using CCodeClassT<asn1data::ASN1T_RelativeDistinguishedName,
                      asn1data::ASN1C_RelativeDistinguishedName>::encode;
    using CCodeClassT<asn1data::ASN1T_RelativeDistinguishedName,
                      asn1data::ASN1C_RelativeDistinguishedName>::decode;
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
        checkCoding(asn1data::asn1Copy_RelativeDistinguishedName(ctxt, &in, &out));
    }
};

typedef ASN1TSeqOfList_traits<asn1data::ASN1T_RelativeDistinguishedName,
                              ASN1T_RelativeDistinguishedName_traits, CRelativeDistinguishedName,
                              CRDNSequence>
    ASN1T_RDNSequence_traits;

// A Name carried as its encoding (how other value classes hold names), or as a CName.
struct ASN1T_Name_traits : CCodeClassT<asn1data::ASN1T_Name, asn1data::ASN1C_Name> {
    typedef asn1data::ASN1T_Name ASN1_T;
    // Decodes the blob as a Name into ctxt; a blob that is not one raises 0x80093101.
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const Trovane::CBlob& in);
    // The DER of the Name (for DER input, the same bytes).
    static void get(const ASN1_T& in, Trovane::CBlob& out);
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const CName& in);
    static void get(const ASN1_T& in, CName& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

}  // namespace ASN1
}  // namespace Trovane
