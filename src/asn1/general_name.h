// Value classes of CHOICE types: GeneralName (RFC 5280 4.2.1.6) and GeneralNames, Time (UTCTime
// or GeneralizedTime), and the OCTET STRING wrappers.
#pragma once

#include <list>
#include <string>

#include "asn1/algorithm.h"
#include "asn1/asn1_bridge.h"
#include "asn1/choice.h"
#include "asn1/private.h"

namespace Trovane {
namespace ASN1 {

class CGeneralNames;

// The holders and their alternatives (GeneralName numbers are the context tag plus one).
class CGeneralNameImpl final : public Choice {
public:
    ~CGeneralNameImpl() override { release(); }
    const ChoiceValueTraits* findTraits(unsigned int type) const override;
};

class CTimeChoiceImpl final : public Choice {
public:
    ~CTimeChoiceImpl() override { release(); }
    const ChoiceValueTraits* findTraits(unsigned int type) const override;
};

// A GeneralName of the alternatives rfc822Name (2), dNSName (3), directoryName (5, the DER of the
// Name), uniformResourceIdentifier (7), iPAddress (8, the raw octets) and registeredID (9, dotted
// OID text). otherName, x400Address and ediPartyName are not held: decoding them raises
// 0x80070057. IA5 alternatives take ASCII only (anything else raises 0x80070057 on encoding).
class CGeneralName : public CChoiceT<CGeneralNameImpl> {
public:
    enum Type : unsigned int {
        none = 0,
        otherName = 1,
        rfc822Name = 2,
        dNSName = 3,
        x400Address = 4,
        directoryName = 5,
        ediPartyName = 6,
        uniformResourceIdentifier = 7,
        iPAddress = 8,
        registeredID = 9,
    };

    CGeneralName() = default;

    const wchar_t* get_rfc822Name() const { return text<rfc822Name>(); }
    const wchar_t* get_dNSName() const { return text<dNSName>(); }
    const wchar_t* get_uniformResourceIdentifier() const {
        return text<uniformResourceIdentifier>();
    }
    const wchar_t* get_registeredID() const { return text<registeredID>(); }
    const Trovane::CBlob* get_directoryName() const {
        return getAs<Trovane::CBlob, directoryName>();
    }
    const Trovane::CBlob* get_iPAddress() const { return getAs<Trovane::CBlob, iPAddress>(); }

    void put_rfc822Name(const wchar_t* text) { putAs<rfc822Name>(std::wstring(safe(text))); }
    void put_dNSName(const wchar_t* text) { putAs<dNSName>(std::wstring(safe(text))); }
    void put_uniformResourceIdentifier(const wchar_t* text) {
        putAs<uniformResourceIdentifier>(std::wstring(safe(text)));
    }
    void put_registeredID(const wchar_t* text) { putAs<registeredID>(std::wstring(safe(text))); }
    void put_directoryName(const Trovane::CBlob& name) { putAs<directoryName>(name); }
    // Moves the encoding in (name is left empty).
    void put_directoryName(Trovane::CBlob&& name) { takeAs<directoryName>(name); }
    void put_iPAddress(const Trovane::CBlob& address) { putAs<iPAddress>(address); }

    Trovane::CBlob encode() const;
    void decode(const Trovane::CBlob& encoded);
    // "label: value"; a directoryName prints as its name text; empty for no alternative.
    Trovane::CWStringProxy toString() const;

private:
    template <unsigned int N>
    const wchar_t* text() const {
        const std::wstring* s = getAs<std::wstring, N>();
        return s != nullptr ? s->c_str() : nullptr;
    }
    static const wchar_t* safe(const wchar_t* text) { return text != nullptr ? text : L""; }
};

bool operator==(const CGeneralName& a, const CGeneralName& b);
bool operator!=(const CGeneralName& a, const CGeneralName& b);

class CGeneralNames : public std::list<CGeneralName> {
public:
    using std::list<CGeneralName>::list;
    CGeneralNames() = default;
};

// Time of RFC 5280: utcTime (1) for the years 1950 to 2049, generalTime (2) for the others.
class CTimeChoice : public CChoiceT<CTimeChoiceImpl> {
public:
    enum Type : unsigned int { utcTime = 1, generalTime = 2 };

    // utcTime holding 1970-01-01 00:00:00.
    CTimeChoice();
    explicit CTimeChoice(const Trovane::CDateTime& time);

    // The alternative follows the year (RFC 5280: UTCTime only for 1950 to 2049).
    void put_time(const Trovane::CDateTime& time);
    const Trovane::CDateTime* get_time() const;

    Trovane::CBlob encode() const;
    void decode(const Trovane::CBlob& encoded);
};

// The DER OCTET STRING around bytes, and the content of one.
Trovane::CBlob toOctetString(const Trovane::CBlob& bytes);
Trovane::CBlob fromOctetString(const Trovane::CBlob& encoded);

// ---- traits -------------------------------------------------------------------------------------

struct ASN1T_GeneralName_traits
    : CCodeClassT<asn1data::ASN1T_GeneralName, asn1data::ASN1C_GeneralName> {
    typedef asn1data::ASN1T_GeneralName ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const CGeneralName& in);
    static void get(const ASN1_T& in, CGeneralName& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

struct ASN1T_GeneralNames_traits
    : ASN1TSeqOfList_traits<asn1data::ASN1T_GeneralName, ASN1T_GeneralName_traits, CGeneralName,
                            CGeneralNames>,
      CCodeClassT<asn1data::ASN1T_GeneralNames, asn1data::ASN1C_GeneralNames> {
    typedef asn1data::ASN1T_GeneralNames ASN1_T;
    using CCodeClassT<asn1data::ASN1T_GeneralNames, asn1data::ASN1C_GeneralNames>::encode;
    using CCodeClassT<asn1data::ASN1T_GeneralNames, asn1data::ASN1C_GeneralNames>::decode;
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
        checkCoding(asn1data::asn1Copy_GeneralNames(ctxt, &in, &out));
    }
};

struct ASN1T_Time_traits : CCodeClassT<asn1data::ASN1T_Time, asn1data::ASN1C_Time> {
    typedef asn1data::ASN1T_Time ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const CTimeChoice& in);
    static void get(const ASN1_T& in, CTimeChoice& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

}  // namespace ASN1
}  // namespace Trovane
