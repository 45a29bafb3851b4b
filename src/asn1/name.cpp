// Names, their text form and the register of name-attribute types.
#include "asn1/name.h"

#include <cstring>
#include <string>
#include <vector>

namespace Trovane {
namespace ASN1 {

// The list comes first in this file so that it exists before the rows below append to it.
CATAVRegister::List CATAVRegister::registered_;

// Each row gives the OID, the short name used in text, the string type that stands in for
// stDefault, and the longest value in wide characters. Rows are appended in the order they stand
// here, and both find functions take the first match, so for an OID or name given twice the
// earlier row wins. Initialisation order between source files is not fixed by the language, so
// static objects elsewhere must not count on these rows being there.
CATAVRegister commonNameAttribute("2.5.4.3", L"CN", stUTF8String, 32768);
CATAVRegister countryNameAttribute("2.5.4.6", L"C", stPrintableString, 32768);
CATAVRegister localityNameAttribute("2.5.4.7", L"L", stUTF8String, 32768);
CATAVRegister stateOrProvinceNameAttribute("2.5.4.8", L"ST", stUTF8String, 32768);
// IA5String covers all of ASCII, including the "@" that the PrintableString character set lacks.
CATAVRegister emailAddressAttribute("1.2.840.113549.1.9.1", L"E", stIA5String, 32768);
CATAVRegister organizationNameAttribute("2.5.4.10", L"O", stUTF8String, 32768);
CATAVRegister organizationUnitNameAttribute("2.5.4.11", L"OU", stUTF8String, 32768);
CATAVRegister titleAttribute("2.5.4.12", L"T", stUTF8String, 32768);
CATAVRegister givenNameAttribute("2.5.4.42", L"GN", stUTF8String, 32768);
CATAVRegister initialsAttribute("2.5.4.43", L"I", stUTF8String, 32768);
CATAVRegister surnameAttribute("2.5.4.4", L"SN", stUTF8String, 32768);
CATAVRegister pseudonymAttribute("2.5.4.65", L"PS", stUTF8String, 32768);
CATAVRegister ogrnAttribute("1.2.643.100.1", L"OGRN", stUTF8String, 32768);
CATAVRegister ogrnipAttribute("1.2.643.100.5", L"OGRNIP", stUTF8String, 32768);
CATAVRegister snilsAttribute("1.2.643.100.3", L"SNILS", stUTF8String, 32768);
CATAVRegister innleAttribute("1.2.643.100.4", L"INNLE", stUTF8String, 32768);
CATAVRegister innAttribute("1.2.643.3.131.1.1", L"INN", stUTF8String, 32768);
CATAVRegister streetAddressAttribute("2.5.4.9", L"STREET", stUTF8String, 32768);
CATAVRegister domainComponentAttribute("0.9.2342.19200300.100.1.25", L"DC", stIA5String, 32768);
CATAVRegister unstructuredNameAttribute("1.2.840.113549.1.9.2", L"UnstructuredName", stUTF8String,
                                        32768);
CATAVRegister PostalCodeAttribute("2.5.4.17", L"PostalCode", stUTF8String, 32768);
CATAVRegister serialNumberAttribute("2.5.4.5", L"SERIALNUMBER", stPrintableString, 32768);

namespace {

// Universal tag numbers of the ASN.1 string types. They are not the StringType values:
// encodeCharString maps one to the other, and NumericString can be read but has no StringType to
// write it with.
const int kTagUTF8 = 12, kTagNumeric = 18, kTagPrintable = 19, kTagTeletex = 20, kTagIA5 = 22,
          kTagUniversal = 28, kTagBMP = 30;

// Wide text of UTF-8 bytes (no terminator needed); invalid UTF-8 raises hr.
std::wstring fromUTF8(const unsigned char* data, size_t n, HRESULT hr) {
    if (!rtUTF8IsValid(data, n)) {
        ATL::AtlThrow(hr);
    }
    // The copy supplies the terminator that the C-string calls below rely on, since the caller's
    // bytes need not have one.
    std::string text(reinterpret_cast<const char*>(data), n);
    int chars = rtUTF8Len(text.c_str());
    if (chars < 0) {
        ATL::AtlThrow(hr);
    }
    // One element more than the character count leaves room for the terminator, which the returned
    // string then leaves out.
    std::vector<wchar_t> wide((size_t)chars + 1, 0);
    if (rtUTF8ToWCS(text.c_str(), wide.data(), wide.size()) < 0) {
        ATL::AtlThrow(hr);
    }
    return std::wstring(wide.data(), (size_t)chars);
}

// The encoded value a "#"-hexadecimal text stands for: exactly one complete encoding.
Trovane::CBlob hexValue(const std::wstring& digits) {
    Trovane::CBlob value;
    std::string narrow;
    for (wchar_t c : digits) {
        // This must come before the narrowing: a cast alone would turn U+0130 into 0x30, the digit
        // "0", and let a non-hexadecimal text through.
        if (c > 0x7F) {
            ATL::AtlThrow(E_INVALIDARG);
        }
        narrow += (char)c;
    }
    value.readFromHexString(narrow);  // raises E_INVALIDARG for anything but hexadecimal pairs
    ASN1TagInfo info{};
    // The length comparison refuses bytes after the value. "0C0141" is one UTF8String of 3 bytes
    // and passes; "0C014100" still describes 3 bytes but holds 4, so it raises E_INVALIDARG. The
    // empty test covers a "#" with no digits behind it.
    if (value.empty() || rtReadTLV(value.pbData(), value.cbData(), &info) != 0 ||
        info.totalLength != value.cbData()) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    return value;
}

// The text of a value, or false when it is to be printed in the "#" hexadecimal form.
bool valueText(const char* oid, const Trovane::CBlob& value, std::wstring& text) {
    // Without a row the value is not even decoded, so an unregistered type prints as hexadecimal
    // although its value may be a readable string.
    if (CATAVRegister::find(oid) == CATAVRegister::registered_.end()) {
        return false;
    }
    try {
        text = decodeCharString(value).str();
        return true;
    } catch (const ATL::CAtlException& e) {
        // Only the coding error means "not text". Other failures go on to the caller instead of
        // being passed off as a value without a text form.
        if (e.m_hr != kHrCoding) {
            throw;
        }
        return false;  // no text form (VisibleString, bytes that are not text): print as hex
    }
}

std::wstring hexText(const Trovane::CBlob& value) {
    // The leading "#" is what makeATAV looks for to send the digits back through hexValue.
    return L"#" + towstring(value.writeToHexString(Trovane::CBlob::HexPlain).c_str());
}

// ---- RFC 4514 escapes ---------------------------------------------------------------------------

bool isSpecial(wchar_t c) {
    // wcschr also finds the terminator of the list, so a zero character counts as special here;
    // escape therefore tests for zero before it asks.
    return std::wcschr(L",+\"\\<>;=", c) != nullptr;
}

std::wstring escape(const std::wstring& value) {
    std::wstring out;
    for (size_t i = 0; i < value.size(); ++i) {
        wchar_t c = value[i];
        bool lead = i == 0 && (c == L'#' || c == L' ');
        bool trail = i + 1 == value.size() && c == L' ';
        if ((c != 0 && isSpecial(c)) || lead || trail) {
            out += L'\\';
        }
        out += c;
    }
    return out;
}

int hexDigit(wchar_t c) {
    if (c >= L'0' && c <= L'9') {
        return c - L'0';
    }
    if (c >= L'a' && c <= L'f') {
        return c - L'a' + 10;
    }
    if (c >= L'A' && c <= L'F') {
        return c - L'A' + 10;
    }
    return -1;
}

// Takes the escapes back: "\" before a special character or a blank or "#" stands for it, "\"
// and two hexadecimal digits for one byte of the UTF-8 form.
std::wstring unescape(const std::wstring& text) {
    // Plain characters and byte escapes are gathered in one UTF-8 string and decoded together at
    // the end, because one character may be spread over several escapes: "\C3\A9" gives the bytes
    // C3 A9, which only as a pair make U+00E9.
    std::string utf8;
    for (size_t i = 0; i < text.size(); ++i) {
        wchar_t c = text[i];
        if (c != L'\\') {
            std::vector<unsigned char> bytes;
            if (c == 0 || rtWideToCharString(kTagUTF8, &c, 1, &bytes) != ASN_OK) {
                ATL::AtlThrow(E_INVALIDARG);  // no UTF-8 form
            }
            utf8.append(bytes.begin(), bytes.end());
            continue;
        }
        if (++i == text.size()) {
            ATL::AtlThrow(E_INVALIDARG);  // a lone "\" at the end
        }
        c = text[i];
        if (isSpecial(c) || c == L' ' || c == L'#') {
            utf8 += (char)c;
            continue;
        }
        int hi = hexDigit(c);
        int lo = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
        // A single digit at the end of the text leaves lo at -1 and is refused. "\00" is refused
        // as well, since the result is handed on as a C string and a zero byte would cut it short.
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) {
            ATL::AtlThrow(E_INVALIDARG);
        }
        utf8 += (char)(hi * 16 + lo);
        ++i;
    }
    // Whether the escaped bytes form characters shows only here: "\C3" alone passes the loop but
    // is not valid UTF-8 and raises E_INVALIDARG.
    return fromUTF8(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size(), E_INVALIDARG);
}

// Pieces of text between unescaped separators (adjacent separators give empty pieces).
std::vector<std::wstring> split(const wchar_t* text, wchar_t separator) {
    // Starting with one piece means that a null or empty text gives one empty piece, not none.
    // makeATAV then refuses that piece because it has no "=".
    std::vector<std::wstring> pieces(1);
    for (const wchar_t* p = text != nullptr ? text : L""; *p != 0; ++p) {
        // An escaped pair is copied whole, backslash included, so that its second character is not
        // taken for a separator and unescape still finds the escape later. "CN=a\,b,C=RU" split at
        // "," gives "CN=a\,b" and "C=RU".
        if (*p == L'\\' && p[1] != 0) {
            pieces.back() += *p++;
            pieces.back() += *p;
        } else if (*p == separator) {
            pieces.emplace_back();
        } else {
            pieces.back() += *p;
        }
    }
    return pieces;
}

}  // namespace

// ---- the register -------------------------------------------------------------------------------

CATAVRegister::CATAVRegister(const char* oid, const wchar_t* name, StringType type,
                             unsigned long maxLength)
    : m_oid(oid), m_name(name), m_type(type), m_maxLength(maxLength) {
    // The list keeps its own copy, so it does not depend on the lifetime of the object built here.
    // Copying uses the defaulted copy constructor, which does not register again.
    registered_.push_back(*this);
}

CATAVRegister::List::const_iterator CATAVRegister::find(const char* oid) {
    Trovane::CStringProxy key(oid);
    for (auto it = registered_.begin(); it != registered_.end(); ++it) {
        if (it->m_oid == key) {
            return it;
        }
    }
    return registered_.end();
}

CATAVRegister::List::const_iterator CATAVRegister::find(const wchar_t* name) {
    Trovane::CWStringProxy key(name);
    for (auto it = registered_.begin(); it != registered_.end(); ++it) {
        if (it->m_name == key) {
            return it;
        }
    }
    return registered_.end();
}

Trovane::CWStringProxy CATAVRegister::typeToStr(const char* oid) {
    auto row = find(oid);
    return row != registered_.end() ? row->m_name : Trovane::CWStringProxy(towstring(oid));
}

Trovane::CStringProxy CATAVRegister::typeFromStr(const wchar_t* text) {
    auto row = find(text);
    return row != registered_.end() ? row->m_oid : Trovane::CStringProxy(tostring(text));
}

Trovane::CWStringProxy CATAVRegister::valueToStr(const char* oid, const Trovane::CBlob& value) {
    std::wstring text;
    // The text is returned without escapes, fit for display but not for joining into a name;
    // toString adds the escapes itself.
    return valueText(oid, value, text) ? text : hexText(value);
}

Trovane::CBlob CATAVRegister::valueFromStr(const char* oid, const wchar_t* text, StringType type) {
    std::wstring value(text != nullptr ? text : L"");
    auto row = find(oid);
    // With no row there is no string type to write text in, so the type argument is ignored and
    // the digits are the encoding itself, the counterpart of hexText: "#0C0141" gives the bytes 0C
    // 01 41.
    if (row == registered_.end()) {
        if (value.empty()) {
            ATL::AtlThrow(E_INVALIDARG);  // no "#" to drop, no digits
        }
        Trovane::CBlob bytes;
        bytes.readFromHexString(tostring(value.c_str() + 1));
        return bytes;
    }
    // The limit counts wide characters before encoding, not bytes. A value of exactly 32768
    // characters passes, even if its UTF-8 form is longer than that.
    if (value.size() > row->m_maxLength) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    // stDefault has to be replaced by the row's type here because encodeCharString refuses it. A
    // type named by the caller overrides the row.
    return encodeCharString(value.c_str(), type != stDefault ? type : row->m_type);
}

CAttributeTypeAndValue CATAVRegister::makeATAV(const wchar_t* type, const wchar_t* value,
                                               StringType stringType) {
    // The type is resolved first, as its row decides how the value is written. The value is taken
    // literally in this overload: for a registered type neither "\" nor a leading "#" has a
    // special meaning.
    Trovane::CStringProxy oid = typeFromStr(type);
    Trovane::CBlob encoded = valueFromStr(oid.c_str(), value, stringType);
    return CAttributeTypeAndValue(oid.c_str(), encoded);
}

CAttributeTypeAndValue CATAVRegister::makeATAV(const wchar_t* attribute, StringType stringType) {
    std::wstring text(attribute != nullptr ? attribute : L"");
    size_t eq = text.find(L'=');
    // This also refuses a null or empty attribute, and so the empty piece that split makes of
    // "CN=a,,C=RU".
    if (eq == std::wstring::npos) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    // Blanks are not trimmed. In "CN=a, C=RU" the second type is " C", which matches no row, so
    // the text is refused.
    std::wstring type = text.substr(0, eq);
    std::wstring value = text.substr(eq + 1);
    Trovane::CStringProxy oid = typeFromStr(type.c_str());
    // The test looks at the value before its escapes are removed. That keeps "#0C0141", an
    // encoding, apart from "\#0C0141", a text that begins with "#". The hexadecimal form works for
    // registered and unregistered types alike and ignores stringType.
    if (!value.empty() && value[0] == L'#') {
        return CAttributeTypeAndValue(oid.c_str(), hexValue(value.substr(1)));
    }
    // valueFromStr would take plain text of an unregistered type for hexadecimal and drop its
    // first character, so such input has to stop here.
    if (find(oid.c_str()) == registered_.end()) {
        ATL::AtlThrow(E_INVALIDARG);  // an unregistered type has no string type: only "#" hex
    }
    std::wstring plain = unescape(value);
    return CAttributeTypeAndValue(oid.c_str(),
                                  valueFromStr(oid.c_str(), plain.c_str(), stringType));
}

// ---- directory strings --------------------------------------------------------------------------

// The character sets and forms of the string types are the platform's (rtWideToCharString and
// rtCharStringToWide): UTF-16 in BMPString, Latin-1 in TeletexString.
Trovane::CBlob encodeCharString(const wchar_t* text, StringType type) {
    int tag = 0;
    switch (type) {
        case stUTF8String:
            tag = kTagUTF8;
            break;
        case stPrintableString:
            tag = kTagPrintable;
            break;
        case stTeletexString:
            tag = kTagTeletex;
            break;
        case stBMPString:
            tag = kTagBMP;
            break;
        case stIA5String:
            tag = kTagIA5;
            break;
        case stUniversalString:
            tag = kTagUniversal;
            break;
        // stDefault ends here, as does a number outside the enumeration: the caller must have
        // settled on a real string type.
        default:
            ATL::AtlThrow(kHrCoding);
    }
    std::wstring wide(text != nullptr ? text : L"");
    std::vector<unsigned char> content;
    std::vector<unsigned char> out;
    // The characters are converted first, then wrapped in tag and length: "A" gives 0C 01 41 as
    // UTF8String and 1E 02 00 41 as BMPString. The two calls report success differently, one by
    // ASN_OK, the other by a result that is not negative.
    if (rtWideToCharString(tag, wide.data(), wide.size(), &content) != ASN_OK ||
        rtWritePrimitiveTLV(tag, content.data(), content.size(), &out) < 0) {
        ATL::AtlThrow(kHrCoding);
    }
    return Trovane::CBlob(out.data(), out.size());
}

Trovane::CWStringProxy decodeCharString(const Trovane::CBlob& value) {
    ASN1TagInfo info{};
    // info may be read only after rtReadTLV has returned 0, so the order of these tests matters.
    // Constructed strings, whose text is divided among inner values, are refused.
    if (value.empty() || rtReadTLV(value.pbData(), value.cbData(), &info) != 0 ||
        info.tagClass != V_ASN1_UNIVERSAL || info.constructed || info.indefinite) {
        ATL::AtlThrow(kHrCoding);
    }
    // The tag in the value decides how it is read, not the type in the register, so a common name
    // stored as BMPString still gives text although its row says UTF8String. valueText turns the
    // error of the default case into the hexadecimal form.
    switch (info.tag) {
        case kTagUTF8:
        case kTagNumeric:
        case kTagPrintable:
        case kTagIA5:
        case kTagTeletex:
        case kTagUniversal:
        case kTagBMP:
            break;
        default:
            ATL::AtlThrow(kHrCoding);  // no text form here (VisibleString and the others)
    }
    std::wstring text;
    // The content begins after tag and length: for 0C 01 41 the header takes 2 bytes and the
    // content is the 1 byte 41.
    if (rtCharStringToWide(info.tag, value.pbData() + info.headerLength, info.contentLength,
                           &text) != ASN_OK) {
        ATL::AtlThrow(kHrCoding);
    }
    return Trovane::CWStringProxy(text.c_str());  // the text ends at its first NUL
}

// ---- CAttributeTypeAndValue ---------------------------------------------------------------------

CAttributeTypeAndValue::CAttributeTypeAndValue(const CAttrValue& value)
    : m_type(value.get_oid()), m_value(value.get_value()) {}

CAttributeTypeAndValue::CAttributeTypeAndValue(const char* type, const Trovane::CBlob& value)
    : m_type(type), m_value(value) {}

CAttributeTypeAndValue::CAttributeTypeAndValue(const wchar_t* type, const wchar_t* value,
                                               StringType stringType)
    : CAttributeTypeAndValue(CATAVRegister::makeATAV(type, value, stringType)) {}

CAttributeTypeAndValue::CAttributeTypeAndValue(const wchar_t* attribute, StringType stringType)
    : CAttributeTypeAndValue(CATAVRegister::makeATAV(attribute, stringType)) {}

Trovane::CWStringProxy CAttributeTypeAndValue::get_type_str() const {
    return CATAVRegister::typeToStr(m_type.c_str());
}

void CAttributeTypeAndValue::put_type_str(const wchar_t* text) {
    // Only the type changes. The stored value keeps its bytes and is not rewritten in the string
    // type of the new attribute.
    m_type = CATAVRegister::typeFromStr(text);
}

Trovane::CWStringProxy CAttributeTypeAndValue::get_value_str() const {
    return CATAVRegister::valueToStr(m_type.c_str(), m_value);
}

void CAttributeTypeAndValue::put_value_str(const wchar_t* text, StringType stringType) {
    // If the text is refused, the exception comes before the assignment and the old value stays.
    m_value = CATAVRegister::valueFromStr(m_type.c_str(), text, stringType);
}

Trovane::CWStringProxy CAttributeTypeAndValue::toString() const {
    std::wstring text;
    // Only the text form is escaped. The "#" of the hexadecimal form must stay bare, or it would
    // read back as ordinary text.
    std::wstring value = valueText(m_type.c_str(), m_value, text) ? escape(text) : hexText(m_value);
    return get_type_str().str() + L"=" + value;
}

// The attribute is parsed completely before it is assigned, so a text that fails leaves this
// object as it was. It replaces the content, whereas fromString of an RDN or a name appends.
void CAttributeTypeAndValue::fromString(const wchar_t* attribute, StringType stringType) {
    *this = CATAVRegister::makeATAV(attribute, stringType);
}

Trovane::CBlob CAttributeTypeAndValue::encode() const {
    return asn1Encode<ASN1T_AttributeTypeAndValue_traits>(*this);
}

void CAttributeTypeAndValue::decode(const Trovane::CBlob& encoded) {
    asn1Decode<ASN1T_AttributeTypeAndValue_traits>(encoded, *this);
}

bool operator==(const CAttributeTypeAndValue& a, const CAttributeTypeAndValue& b) {
    // The encoded values are compared, not their text: "a" as UTF8String (0C 01 61) differs from
    // "a" as PrintableString (13 01 61).
    return std::strcmp(a.get_type(), b.get_type()) == 0 && a.get_value() == b.get_value();
}

bool operator!=(const CAttributeTypeAndValue& a, const CAttributeTypeAndValue& b) {
    return !(a == b);
}

bool operator==(const CAttributeTypeAndValueSet& a, const CAttributeTypeAndValueSet& b) {
    // Binding to the base class selects the comparison of std::list. Comparing a and b directly
    // would call this same operator again without end.
    const std::list<CAttributeTypeAndValue>& x = a;
    const std::list<CAttributeTypeAndValue>& y = b;
    return x == y;
}

bool operator!=(const CAttributeTypeAndValueSet& a, const CAttributeTypeAndValueSet& b) {
    return !(a == b);
}

// ---- RDNs and names -----------------------------------------------------------------------------

CRelativeDistinguishedName::CRelativeDistinguishedName(const wchar_t* text) {
    ASN1::fromString(*this, text);
}

void CRelativeDistinguishedName::fromString(const wchar_t* text) {
    // The qualification is needed because the member of the same name hides the namespace function
    // inside the class.
    ASN1::fromString(*this, text);
}

Trovane::CWStringProxy CRelativeDistinguishedName::toString() const {
    std::wstring text;
    bool first = true;
    for (const CAttributeTypeAndValue& atav : *this) {
        if (!first) {
            text += L'+';
        }
        first = false;
        // Each value arrives already escaped, so a "+" inside it stands as "\+" and split does not
        // cut there when the text is read back.
        text += atav.toString().str();
    }
    return text;
}

Trovane::CBlob CRelativeDistinguishedName::encode() const {
    return asn1Encode<ASN1T_RelativeDistinguishedName_traits>(*this);
}

void CRelativeDistinguishedName::decode(const Trovane::CBlob& encoded) {
    asn1Decode<ASN1T_RelativeDistinguishedName_traits>(encoded, *this);
}

void fromString(CRelativeDistinguishedName& rdn, const wchar_t* text) {
    // Splitting must come before unescaping, which makeATAV does piece by piece; the other way
    // round, an escaped "+" would look like a separator. Attributes read before a failing piece
    // stay in rdn.
    for (const std::wstring& piece : split(text, L'+')) {
        rdn.push_back(CATAVRegister::makeATAV(piece.c_str(), stDefault));
    }
}

CName::CName(const wchar_t* text) {
    ASN1::fromString(*this, text);
}

void CName::fromString(const wchar_t* text) {
    ASN1::fromString(*this, text);
}

Trovane::CWStringProxy CName::toString() const {
    std::wstring text;
    bool first = true;
    // RDNs are written first to last and fromString appends them in that order, so a round trip
    // keeps the sequence. RFC 4514 itself starts with the last RDN, so text that follows it
    // strictly has the opposite order.
    for (const CRelativeDistinguishedName& rdn : *this) {
        if (!first) {
            text += L',';
        }
        first = false;
        text += rdn.toString().str();
    }
    return text;
}

Trovane::CBlob CName::encode() const {
    return asn1Encode<ASN1T_Name_traits>(*this);
}

void CName::decode(const Trovane::CBlob& encoded) {
    asn1Decode<ASN1T_Name_traits>(encoded, *this);
}

void fromString(CName& name, const wchar_t* text) {
    for (const std::wstring& piece : split(text, L',')) {
        // A fresh RDN for each piece is needed because fromString appends. It also keeps a
        // half-read RDN out of name when a later attribute of the same piece fails. For
        // "CN=a+SN=b,C=RU" the first RDN gets two attributes and the second one.
        CRelativeDistinguishedName rdn;
        ASN1::fromString(rdn, piece.c_str());
        name.push_back(rdn);
    }
}

// ---- typed string values ------------------------------------------------------------------------

CAttrStringValue::CAttrStringValue(const char* oid, const char* value)
    : CAttrStringValue(oid, towstring(value).c_str()) {}

CAttrStringValue::CAttrStringValue(const char* oid, const wchar_t* value)
    : CAttrValue(oid, CATAVRegister::valueFromStr(oid, value, stDefault)) {}

// ---- traits -------------------------------------------------------------------------------------

void ASN1T_AttributeTypeAndValue_traits::set(ASN1CTXT* ctxt, ASN1_T& out,
                                             const CAttributeTypeAndValue& in) {
    // The parts are first built in a context of their own that ends with this function. Whatever
    // out is to keep must therefore be copied into ctxt before returning; assigning value directly
    // would leave it tied to the scratch context.
    ASN1BERDecodeBuffer scratch;
    ASN1CTXT* sc = scratch.getCtxtPtr();
    ASN1_T value{};
    ASN1TObjId_traits::set(sc, value.type, in.get_type());
    Asn1TObject_traits::set(sc, value.value, in.get_value());
    // The check comes before the copy, so a type or value that fails it raises kHrCoding with out
    // still untouched.
    if (asn1data::asn1DTC_AttributeTypeAndValue(sc, &value) != 0) {
        ATL::AtlThrow(kHrCoding);
    }
    ASN1_T copied{};
    copy(ctxt, value, copied);
    out = copied;
}

void ASN1T_AttributeTypeAndValue_traits::get(const ASN1_T& in, CAttributeTypeAndValue& out) {
    Trovane::CStringProxy type;
    ASN1TObjId_traits::get(in.type, type);
    Trovane::CBlob value;
    Asn1TObject_traits::get(in.value, value);
    // Both parts are read into locals first, so an error while reading either leaves out
    // unchanged.
    out.put_type(type.c_str());
    out.put_value(value);
}

void ASN1T_AttributeTypeAndValue_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(asn1data::asn1Copy_AttributeTypeAndValue(ctxt, &in, &out));
}

void ASN1T_Name_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const Trovane::CBlob& in) {
    asn1DecodeT<ASN1T_Name_traits>(in, ctxt, out);
}

void ASN1T_Name_traits::get(const ASN1_T& in, Trovane::CBlob& out) {
    out = asn1EncodeT<ASN1T_Name_traits>(in);
}

void ASN1T_Name_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const CName& in) {
    ASN1_T value{};
    // Name is a choice, and t tells which member of the union u is in use; it has to match the
    // member filled in the next step.
    value.t = asn1data::T_Name_rdnSequence;
    ASN1T_RDNSequence_traits::set(ctxt, value.u.rdnSequence, in);
    out = value;
}

void ASN1T_Name_traits::get(const ASN1_T& in, CName& out) {
    // The selector must be tested before the union is read, as u.rdnSequence has meaning only
    // under this alternative.
    if (in.t != asn1data::T_Name_rdnSequence) {
        ATL::AtlThrow(kHrCoding);
    }
    ASN1T_RDNSequence_traits::get(in.u.rdnSequence, out);
}

void ASN1T_Name_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(asn1data::asn1Copy_Name(ctxt, &in, &out));
}

}  // namespace ASN1
}  // namespace Trovane
