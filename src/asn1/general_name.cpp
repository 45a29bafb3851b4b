// General names, times and the OCTET STRING wrappers.
#include "asn1/general_name.h"

#include <string>
#include <utility>

#include "asn1/name.h"

namespace Trovane {
namespace ASN1 {

namespace {

// Each typedef ties an alternative's number to the C++ type that holds its value. The types match
// those the getters ask for in getAs: wide text for the four textual names, octets for
// directoryName and iPAddress.
typedef ChoiceValueTraitsT<std::wstring, CGeneralName::rfc822Name> Rfc822Traits;
typedef ChoiceValueTraitsT<std::wstring, CGeneralName::dNSName> DnsTraits;
typedef ChoiceValueTraitsT<std::wstring, CGeneralName::uniformResourceIdentifier> UriTraits;
typedef ChoiceValueTraitsT<std::wstring, CGeneralName::registeredID> RegisteredIdTraits;
typedef ChoiceValueTraitsT<Trovane::CBlob, CGeneralName::directoryName> DirectoryNameTraits;
typedef ChoiceValueTraitsT<Trovane::CBlob, CGeneralName::iPAddress> IpAddressTraits;
// Both time alternatives hold the same type and differ only in number, which lets
// CTimeChoice::get_time return one pointer type for either.
typedef ChoiceValueTraitsT<Trovane::CDateTime, CTimeChoice::utcTime> UtcTimeTraits;
typedef ChoiceValueTraitsT<Trovane::CDateTime, CTimeChoice::generalTime> GeneralTimeTraits;

// IA5 text of a wide text; a character outside IA5 raises 0x80070057.
const char* ia5Text(ASN1CTXT* ctxt, const wchar_t* text) {
    std::string narrow;
    for (const wchar_t* p = text; *p != 0; ++p) {
        // The cast makes the test work where wchar_t is signed too: a negative value becomes a
        // huge one and is refused. For example, 0x61 passes and 0xE9 raises.
        if ((unsigned long)*p > 0x7F) {
            ATL::AtlThrow(E_INVALIDARG);
        }
        narrow += (char)*p;
    }
    // narrow is destroyed on return, so the caller gets a duplicate made with ctxt rather than a
    // pointer into it.
    return dupText(ctxt, narrow.c_str());
}

}  // namespace

// Maps an alternative's number to the traits that handle its held value. A new alternative needs a
// case here and also in toString, operator==, and the set and get of ASN1T_GeneralName_traits,
// each of which has its own switch.
const ChoiceValueTraits* CGeneralNameImpl::findTraits(unsigned int type) const {
    switch (type) {
        case CGeneralName::rfc822Name:
            return &Rfc822Traits::instance;
        case CGeneralName::dNSName:
            return &DnsTraits::instance;
        case CGeneralName::uniformResourceIdentifier:
            return &UriTraits::instance;
        case CGeneralName::registeredID:
            return &RegisteredIdTraits::instance;
        case CGeneralName::directoryName:
            return &DirectoryNameTraits::instance;
        case CGeneralName::iPAddress:
            return &IpAddressTraits::instance;
        // none and the three alternatives that are not held (otherName, x400Address, ediPartyName)
        // end up here.
        default:
            return &EmptyChoiceValueTraits::instance;
    }
}

const ChoiceValueTraits* CTimeChoiceImpl::findTraits(unsigned int type) const {
    switch (type) {
        case CTimeChoice::utcTime:
            return &UtcTimeTraits::instance;
        case CTimeChoice::generalTime:
            return &GeneralTimeTraits::instance;
        default:
            return &EmptyChoiceValueTraits::instance;
    }
}

// ---- CGeneralName -------------------------------------------------------------------------------

Trovane::CBlob CGeneralName::encode() const {
    return asn1Encode<ASN1T_GeneralName_traits>(*this);
}

void CGeneralName::decode(const Trovane::CBlob& encoded) {
    asn1Decode<ASN1T_GeneralName_traits>(encoded, *this);
}

Trovane::CWStringProxy CGeneralName::toString() const {
    switch (get_type()) {
        case rfc822Name:
            return std::wstring(L"rfc822Name: ") + get_rfc822Name();
        case dNSName:
            return std::wstring(L"dNSName: ") + get_dNSName();
        case uniformResourceIdentifier:
            return std::wstring(L"uniformResourceIdentifier: ") + get_uniformResourceIdentifier();
        case registeredID:
            return std::wstring(L"registeredID: ") + get_registeredID();
        case iPAddress:
            return L"iPAddress: (to string is not implemented)";
        case directoryName: {
            // The name is held as its encoding, so it has to be decoded into a CName before it can
            // be printed. A decoding failure therefore comes out of toString as an exception.
            CName name;
            asn1Decode<ASN1T_Name_traits>(*get_directoryName(), name);
            return L"directoryName: " + name.toString().str();
        }
        default:
            return Trovane::CWStringProxy();
    }
}

bool operator==(const CGeneralName& a, const CGeneralName& b) {
    // Must come before the switch: once the types are equal, the getter used in a case asks both
    // sides for the alternative they hold. With different types one getter would return null, and
    // the comparisons below dereference the results.
    if (a.get_type() != b.get_type()) {
        return false;
    }
    switch (a.get_type()) {
        case CGeneralName::rfc822Name:
            return std::wcscmp(a.get_rfc822Name(), b.get_rfc822Name()) == 0;
        case CGeneralName::dNSName:
            // Text is compared exactly, here and for the other textual names, so "Example.com" and
            // "example.com" are different names.
            return std::wcscmp(a.get_dNSName(), b.get_dNSName()) == 0;
        case CGeneralName::uniformResourceIdentifier:
            return std::wcscmp(a.get_uniformResourceIdentifier(),
                               b.get_uniformResourceIdentifier()) == 0;
        case CGeneralName::registeredID:
            return std::wcscmp(a.get_registeredID(), b.get_registeredID()) == 0;
        case CGeneralName::directoryName:
            // Compares the encoded octets, not the names they stand for: one name encoded with two
            // different string types is unequal.
            return *a.get_directoryName() == *b.get_directoryName();
        case CGeneralName::iPAddress:
            return *a.get_iPAddress() == *b.get_iPAddress();
        default:
            // Neither side has a value to compare here, so equal types are enough; two
            // default-constructed names are equal.
            return true;
    }
}

bool operator!=(const CGeneralName& a, const CGeneralName& b) {
    return !(a == b);
}

void ASN1T_GeneralName_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const CGeneralName& in) {
    // t and the member of u must be set as a pair, since t tells the reader which member is valid.
    // The value is put together locally and assigned to out at the end, so a throw from ia5Text or
    // a nested set leaves out unchanged.
    ASN1_T value{};
    switch (in.get_type()) {
        case CGeneralName::rfc822Name:
            value.t = asn1data::T_GeneralName_rfc822Name;
            value.u.rfc822Name = ia5Text(ctxt, in.get_rfc822Name());
            break;
        case CGeneralName::dNSName:
            value.t = asn1data::T_GeneralName_dNSName;
            value.u.dNSName = ia5Text(ctxt, in.get_dNSName());
            break;
        case CGeneralName::uniformResourceIdentifier:
            value.t = asn1data::T_GeneralName_uniformResourceIdentifier;
            value.u.uniformResourceIdentifier = ia5Text(ctxt, in.get_uniformResourceIdentifier());
            break;
        case CGeneralName::directoryName:
            value.t = asn1data::T_GeneralName_directoryName;
            // The union holds only a pointer for this alternative, as for iPAddress and
            // registeredID, so the structure is allocated from ctxt before the nested set fills
            // it.
            value.u.directoryName = allocZ<asn1data::ASN1T_Name>(ctxt);
            ASN1T_Name_traits::set(ctxt, *value.u.directoryName, *in.get_directoryName());
            break;
        case CGeneralName::iPAddress:
            value.t = asn1data::T_GeneralName_iPAddress;
            value.u.iPAddress = allocZ<ASN1TDynOctStr>(ctxt);
            ASN1TDynOctStr_traits::set(ctxt, *value.u.iPAddress, *in.get_iPAddress());
            break;
        case CGeneralName::registeredID:
            value.t = asn1data::T_GeneralName_registeredID;
            value.u.registeredID = allocZ<ASN1TObjId>(ctxt);
            // The narrow string is a temporary that lasts until this call returns.
            ASN1TObjId_traits::set(ctxt, *value.u.registeredID,
                                   tostring(in.get_registeredID()).c_str());
            break;
        default:
            ATL::AtlThrow(E_INVALIDARG);  // no alternative, or one the class does not hold
    }
    out = value;
}

void ASN1T_GeneralName_traits::get(const ASN1_T& in, CGeneralName& out) {
    // The result is collected in a local name and assigned to out after the switch, so an
    // unsupported alternative or a null pointer leaves out as it was.
    CGeneralName name;
    switch (in.t) {
        case asn1data::T_GeneralName_rfc822Name:
            name.put_rfc822Name(towstring(in.u.rfc822Name).c_str());
            break;
        case asn1data::T_GeneralName_dNSName:
            name.put_dNSName(towstring(in.u.dNSName).c_str());
            break;
        case asn1data::T_GeneralName_uniformResourceIdentifier:
            name.put_uniformResourceIdentifier(towstring(in.u.uniformResourceIdentifier).c_str());
            break;
        case asn1data::T_GeneralName_directoryName: {
            // t can name this alternative while its pointer is null; that is reported as a coding
            // error instead of being dereferenced. The iPAddress and registeredID cases do the
            // same.
            if (in.u.directoryName == nullptr) {
                ATL::AtlThrow(kHrCoding);
            }
            Trovane::CBlob encoded;
            // Turns the decoded structure back into an encoding, the form in which CGeneralName
            // holds a directoryName.
            ASN1T_Name_traits::get(*in.u.directoryName, encoded);
            name.put_directoryName(std::move(encoded));
            break;
        }
        case asn1data::T_GeneralName_iPAddress: {
            if (in.u.iPAddress == nullptr) {
                ATL::AtlThrow(kHrCoding);
            }
            Trovane::CBlob address;
            ASN1TDynOctStr_traits::get(*in.u.iPAddress, address);
            name.put_iPAddress(address);
            break;
        }
        case asn1data::T_GeneralName_registeredID: {
            if (in.u.registeredID == nullptr) {
                ATL::AtlThrow(kHrCoding);
            }
            Trovane::CStringProxy oid;
            ASN1TObjId_traits::get(*in.u.registeredID, oid);
            // The OID comes out as narrow text and is widened, because registeredID is held as
            // wide text; set narrows it again.
            name.put_registeredID(towstring(oid.c_str()).c_str());
            break;
        }
        default:
            ATL::AtlThrow(E_INVALIDARG);  // otherName, x400Address, ediPartyName
    }
    out = name;
}

void ASN1T_GeneralName_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(asn1data::asn1Copy_GeneralName(ctxt, &in, &out));
}

// ---- CTimeChoice --------------------------------------------------------------------------------

CTimeChoice::CTimeChoice() {
    // 1970 lies within 1950 to 2049, so this is the alternative put_time would also choose.
    putAs<utcTime>(Trovane::CDateTime(0, 0));
}

CTimeChoice::CTimeChoice(const Trovane::CDateTime& time) {
    put_time(time);
}

void CTimeChoice::put_time(const Trovane::CDateTime& time) {
    unsigned year = time.year();
    // UTCTime has a two-digit year, which covers just this span: 50 to 99 mean 19xx and 00 to 49
    // mean 20xx. So 2049 is stored as utcTime, while 2050 and 1949 become generalTime.
    if (year >= 1950 && year <= 2049) {
        putAs<utcTime>(time);
    } else {
        putAs<generalTime>(time);
    }
}

const Trovane::CDateTime* CTimeChoice::get_time() const {
    // The two alternatives are tried in turn, so callers need not know which one is held; the
    // result is null only if neither is.
    const Trovane::CDateTime* t = getAs<Trovane::CDateTime, utcTime>();
    return t != nullptr ? t : getAs<Trovane::CDateTime, generalTime>();
}

Trovane::CBlob CTimeChoice::encode() const {
    return asn1Encode<ASN1T_Time_traits>(*this);
}

void CTimeChoice::decode(const Trovane::CBlob& encoded) {
    asn1Decode<ASN1T_Time_traits>(encoded, *this);
}

void ASN1T_Time_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const CTimeChoice& in) {
    const Trovane::CDateTime* time = in.get_time();
    if (time == nullptr) {
        return;
    }
    // This one flag decides the text format, the tag and the union member below; the three must
    // agree or the text would be encoded under the wrong type.
    bool utc = in.get_type() == CTimeChoice::utcTime;
    ASN1CTime timeObject(utc, true);
    std::string text = GetASN1CTimeString(*time, timeObject);
    ASN1_T value{};
    value.t = utc ? asn1data::T_Time_utcTime : asn1data::T_Time_generalTime;
    const char* copied = nullptr;
    // text is local to this function, so the structure has to point to a copy made in ctxt.
    if (rtCopyCharStr(ctxt, text.c_str(), &copied) != 0) {
        ATL::AtlThrow(kHrCoding);
    }
    (utc ? value.u.utcTime : value.u.generalTime) = copied;
    out = value;
}

void ASN1T_Time_traits::get(const ASN1_T& in, CTimeChoice& out) {
    bool utc = in.t == asn1data::T_Time_utcTime;
    const char* text = utc ? in.u.utcTime : in.u.generalTime;
    // A tag other than the two time types has utc false and reads generalTime above; this test
    // rejects it before text is used. A missing text is rejected as well.
    if ((!utc && in.t != asn1data::T_Time_generalTime) || text == nullptr) {
        ATL::AtlThrow(kHrCoding);
    }
    ASN1CTime timeObject(utc, false);
    if (timeObject.parseString(text) != 0) {
        ATL::AtlThrow(kHrCoding);
    }
    // A leap second has no CDateTime form; it is read as the second before it.
    int second = timeObject.getSecond() == 60 ? 59 : timeObject.getSecond();
    Trovane::CDateTime time((unsigned)timeObject.getYear(), (unsigned)timeObject.getMonth(),
                            (unsigned)timeObject.getDay(), (unsigned)timeObject.getHour(),
                            (unsigned)timeObject.getMinute(), (unsigned)second);
    // The alternative is chosen again from the year, not taken from in.t. A GeneralizedTime for
    // 2020 is therefore held as utcTime, and encoding it again gives a different type than was
    // read.
    out.put_time(time);
}

void ASN1T_Time_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(asn1data::asn1Copy_Time(ctxt, &in, &out));
}

// ---- OCTET STRING wrappers ----------------------------------------------------------------------

Trovane::CBlob toOctetString(const Trovane::CBlob& bytes) {
    return asn1Encode<ASN1TDynOctStr_traits>(bytes);
}

Trovane::CBlob fromOctetString(const Trovane::CBlob& encoded) {
    // Even an OCTET STRING without content takes two octets, 04 00, so empty input cannot be an
    // encoding and is refused before decoding starts.
    if (encoded.empty()) {
        ATL::AtlThrow(kHrCoding);
    }
    Trovane::CBlob bytes;
    asn1Decode<ASN1TDynOctStr_traits>(encoded, bytes);
    return bytes;
}

}  // namespace ASN1
}  // namespace Trovane
