// Names as text: CertNameToStr (simple, OID and X.500 forms, CryptoAPI quoting and separators),
// CertStrToName (the same forms parsed back; text that is not printable becomes UTF8String) and
// CertGetNameString. Keys come from the name-attribute group of the OID table.
#include <algorithm>
#include <cstring>

#include "capi/cert/cert_impl.h"
#include "capi/oid/oid_table.h"

namespace trv::capi {

namespace {

// value points into memory that the Asn1Scope passed to parse_name owns, so that scope must
// outlive each NameAttr. The oid is the dotted text and a copy of its own.
struct NameAttr {
    std::string oid;
    const ASN1TOpenType* value;  // in the scope the name was read in
};
using Rdn = std::vector<NameAttr>;

// Decodes the encoded name into RDNs in their encoded order. The vectors are new, but the
// attribute values stay in the caller's scope, so callers declare the scope before they keep the
// result. An empty sequence gives an empty vector, which callers must allow for before they index
// it.
std::vector<Rdn> parse_name(Asn1Scope& scope, const CERT_NAME_BLOB& name) {
    asn1data::ASN1T_Name decoded{};
    scope.decode(asn1data::Name_it(), bytes_of(name), name.cbData, &decoded);
    std::vector<Rdn> rdns;
    for (size_t i = 0; i < rtSeqOfCount(decoded.u.rdnSequence); ++i) {
        auto set = static_cast<ASN1TSeqOfList>(rtSeqOfGet(decoded.u.rdnSequence, i));
        Rdn rdn;
        for (size_t k = 0; k < rtSeqOfCount(set); ++k) {
            const auto* atv = rtSeqOfAt<asn1data::ASN1T_AttributeTypeAndValue>(set, k);
            rdn.push_back({oid_string(atv->type), &atv->value});
        }
        if (rdn.empty()) {
            fail(CRYPT_E_ASN1_CORRUPT);  // an RDN holds at least one attribute
        }
        rdns.push_back(std::move(rdn));
    }
    return rdns;
}

// Tells text from other encodings. Both the text form and the quoting decision in name_to_str hang
// on it.
bool is_string_value(const ASN1TOpenType& v) {
    return is_string_type(rdn_type_of(v));
}

// Two upper-case digits per octet, high half first, so 0x0A becomes "0A" and the length is twice
// the octet count.
std::wstring hex_of(const BYTE* p, size_t n) {
    static const wchar_t kDigits[] = L"0123456789ABCDEF";
    std::wstring s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(kDigits[p[i] >> 4]);
        s.push_back(kDigits[p[i] & 15]);
    }
    return s;
}

// The text of an attribute value; a value that is not a string shows as '#' and its encoding.
std::wstring value_text(const ASN1TOpenType& v) {
    if (is_string_value(v)) {
        return string_text(v);
    }
    return L"#" + hex_of(v.data, v.numocts);
}

// Lower case without the process locale: ASCII, Latin-1, Greek and Cyrillic capitals.
wchar_t lower(wchar_t c) {
    // In these ranges the small letter lies 0x20 above the capital, as in U+00C9 to U+00E9. The
    // excluded code points sit inside the ranges but are no capitals: 0xD7 is the multiplication
    // sign and 0x3A2 is unassigned.
    if ((c >= L'A' && c <= L'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7) ||
        (c >= 0x391 && c <= 0x3AB && c != 0x3A2) || (c >= 0x410 && c <= 0x42F)) {
        return static_cast<wchar_t>(c + 0x20);
    }
    // This Cyrillic row has its small letters 0x50 higher, as in U+0401 to U+0451.
    if (c >= 0x400 && c <= 0x40F) {
        return static_cast<wchar_t>(c + 0x50);
    }
    return c;
}

// Folds one character to one character, so the length and the positions stay the same. Both sides
// of a comparison must pass through it.
std::wstring fold(const std::wstring& s) {
    std::wstring out(s);
    for (wchar_t& c : out) {
        c = lower(c);
    }
    return out;
}

// Only the X.500 form looks for a short name. An OID that the table does not know falls through to
// its dotted text, which key_info reads back because it starts with a digit.
std::wstring key_of(const std::string& oid, DWORD type) {
    if (type == CERT_X500_NAME_STR) {
        if (const CRYPT_OID_INFO* info =
                find_oid_info(CRYPT_OID_INFO_OID_KEY, oid.c_str(), CRYPT_RDN_ATTR_OID_GROUP_ID)) {
            return info->pwszName;
        }
    }
    return utf8_to_wide(oid);
}

// Outer spaces need quotes because str_to_name drops blanks around an unquoted value. The listed
// characters include the separators and the quote itself. An empty value stays bare and shows as
// "CN=".
bool needs_quotes(const std::wstring& v) {
    if (v.empty()) {
        return false;
    }
    if (v.front() == L' ' || v.back() == L' ') {
        return true;
    }
    return v.find_first_of(L",+=\"\r\n<>#;") != std::wstring::npos;
}

// A quote inside the value is doubled, which is how str_to_name tells it from the closing one: the
// text A "B" becomes "A ""B""".
std::wstring quoted(const std::wstring& v) {
    std::wstring out = L"\"";
    for (wchar_t c : v) {
        out.push_back(c);
        if (c == L'"') {
            out.push_back(L'"');
        }
    }
    out.push_back(L'"');
    return out;
}

// The low 16 bits of strType choose the form and the high bits are flags. The simple form writes
// values without keys.
std::wstring name_to_str(const CERT_NAME_BLOB& name, DWORD strType) {
    DWORD type = strType & 0xFFFF;
    if (type != CERT_SIMPLE_NAME_STR && type != CERT_OID_NAME_STR && type != CERT_X500_NAME_STR) {
        fail(E_INVALIDARG);
    }
    Asn1Scope scope;
    std::vector<Rdn> rdns = parse_name(scope, name);
    // Turns round the order of the RDNs only; attributes inside one RDN keep theirs.
    if (strType & CERT_NAME_STR_REVERSE_FLAG) {
        std::reverse(rdns.begin(), rdns.end());
    }
    std::wstring rdnSep = L", ";
    // When both flags are set the semicolon wins over the line break.
    if (strType & CERT_NAME_STR_SEMICOLON_FLAG) {
        rdnSep = L"; ";
    } else if (strType & CERT_NAME_STR_CRLF_FLAG) {
        rdnSep = L"\r\n";
    }
    std::wstring attrSep = (strType & CERT_NAME_STR_NO_PLUS_FLAG) ? L" " : L" + ";
    std::wstring out;
    for (size_t i = 0; i < rdns.size(); ++i) {
        if (i > 0) {
            out += rdnSep;
        }
        for (size_t k = 0; k < rdns[i].size(); ++k) {
            if (k > 0) {
                out += attrSep;
            }
            const NameAttr& a = rdns[i][k];
            if (type != CERT_SIMPLE_NAME_STR) {
                out += key_of(a.oid, type);
                out += L"=";
            }
            std::wstring v = value_text(*a.value);
            // The '#' and hex form of a value that is not a string stays unquoted, although '#' is
            // in the quoting list. A string that contains '#' does get quotes, so the two look
            // different.
            bool quote = (strType & CERT_NAME_STR_NO_QUOTING_FLAG) == 0 &&
                         is_string_value(*a.value) && needs_quotes(v);
            out += quote ? quoted(v) : v;
        }
    }
    return out;
}

// ---- parsing ----

struct ParseError {
    size_t pos;
    HRESULT hr;
};

// The value's encoding in the first type the attribute's OID entry lists (PrintableString when
// the text allows, UTF8String otherwise, RFC 5280 4.1.2.4).
Bytes value_encoding(const std::wstring& v, const CRYPT_OID_INFO* info, DWORD flags, size_t pos) {
    // Both the first and the second entry are read below, so an entry list shorter than two DWORDs
    // is treated like an attribute without a list.
    const DWORD* types = info != nullptr && info->ExtraInfo.cbData >= 8
                             ? reinterpret_cast<const DWORD*>(info->ExtraInfo.pbData)
                             : nullptr;
    DWORD first = types != nullptr ? types[0] : CERT_RDN_PRINTABLE_STRING;
    // A zero second entry means the list ends after one type, so there is no other type to fall
    // back to.
    bool printableOnly = types != nullptr && types[1] == 0;  // e.g. country names
    bool printable = string_fits(V_ASN1_PRINTABLESTRING, v);
    try {
        // These two types are kept as they are; the choice between PrintableString and UTF8String,
        // and the flag that forces UTF-8, do not reach them.
        if (first == CERT_RDN_NUMERIC_STRING || first == CERT_RDN_IA5_STRING) {
            return string_value(tag_of_rdn_type(first), v);
        }
        if (printableOnly && !printable) {
            fail(CRYPT_E_INVALID_PRINTABLE_STRING);
        }
        bool utf8 = !printable || (flags & CERT_NAME_STR_FORCE_UTF8_DIR_STR_FLAG) != 0;
        return string_value(utf8 ? V_ASN1_UTF8STRING : V_ASN1_PRINTABLESTRING, v);
    } catch (const ATL::CAtlException& e) {
        throw ParseError{pos, e.m_hr};
    }
}

const CRYPT_OID_INFO* key_info(const std::wstring& key, std::string& oid) {
    std::wstring k = key;
    if (k.size() > 4 && fold(k.substr(0, 4)) == L"oid.") {
        k = k.substr(4);
    }
    if (!k.empty() && k[0] >= L'0' && k[0] <= L'9') {
        oid = wide_to_utf8(k);
        oid_of(oid.c_str());  // checks the form
        return find_oid_info(CRYPT_OID_INFO_OID_KEY, oid.c_str(), CRYPT_RDN_ATTR_OID_GROUP_ID);
    }
    const CRYPT_OID_INFO* info =
        find_oid_info(CRYPT_OID_INFO_NAME_KEY, k.c_str(), CRYPT_RDN_ATTR_OID_GROUP_ID);
    if (info == nullptr) {
        return nullptr;
    }
    oid = info->pszOID;
    return info;
}

// Reads key, '=' and value in a loop, with i as the one cursor that the lambdas share. A '+' adds
// the next attribute to the same RDN and a separator opens a new one. Keys are required whichever
// form strType names. Syntax errors leave as ParseError, so a caller has to catch that type
// itself.
Bytes str_to_name(const std::wstring& s, DWORD strType) {
    DWORD type = strType & 0xFFFF;
    if (type != 0 && type != CERT_SIMPLE_NAME_STR && type != CERT_OID_NAME_STR &&
        type != CERT_X500_NAME_STR) {
        throw ParseError{0, E_INVALIDARG};
    }
    bool quoting = (strType & CERT_NAME_STR_NO_QUOTING_FLAG) == 0;
    bool plus = (strType & CERT_NAME_STR_NO_PLUS_FLAG) == 0;
    // The flags are tested in this order and the first one set decides alone. With none set, both
    // comma and semicolon separate, so a value holding either must be quoted.
    auto isRdnSep = [&](wchar_t c) {
        if (strType & CERT_NAME_STR_SEMICOLON_FLAG) {
            return c == L';';
        }
        if (strType & CERT_NAME_STR_COMMA_FLAG) {
            return c == L',';
        }
        if (strType & CERT_NAME_STR_CRLF_FLAG) {
            return c == L'\r' || c == L'\n';
        }
        return c == L',' || c == L';';
    };
    Asn1Scope scope;
    // Starts with one open RDN; rdns.back() is the one being filled.
    NameRdns rdns(1);
    size_t i = 0;
    auto skipBlanks = [&] {
        while (i < s.size() && (s[i] == L' ' || s[i] == L'\t' ||
                                ((s[i] == L'\r' || s[i] == L'\n') && !isRdnSep(s[i])))) {
            ++i;
        }
    };
    skipBlanks();
    bool empty = i == s.size();  // the empty name: no RDN at all
    while (!empty) {
        skipBlanks();
        size_t keyPos = i;
        // The scan also stops at a separator or '+', so in "CN,O=X" the missing '=' is reported at
        // position 0 instead of "CN,O" being taken as the key.
        while (i < s.size() && s[i] != L'=' && !isRdnSep(s[i]) && !(plus && s[i] == L'+')) {
            ++i;
        }
        if (i == s.size() || s[i] != L'=') {
            throw ParseError{keyPos, CRYPT_E_INVALID_X500_STRING};
        }
        std::wstring key = s.substr(keyPos, i - keyPos);
        // Allows blanks before the '=', as in "CN = A".
        while (!key.empty() && (key.back() == L' ' || key.back() == L'\t')) {
            key.pop_back();
        }
        std::string oid;
        const CRYPT_OID_INFO* info = nullptr;
        try {
            info = key_info(key, oid);
        } catch (const ATL::CAtlException&) {
            throw ParseError{keyPos, CRYPT_E_INVALID_X500_STRING};
        }
        if (oid.empty()) {
            throw ParseError{keyPos, CRYPT_E_INVALID_X500_STRING};
        }
        ++i;  // '='
        skipBlanks();
        size_t valuePos = i;
        std::wstring value;
        // Only a quote at the very start of the value opens quoting. Further in, or with quoting
        // switched off, it is an ordinary character.
        if (quoting && i < s.size() && s[i] == L'"') {
            ++i;
            while (true) {
                // The text ran out inside the quotes; the error points at the opening quote.
                if (i == s.size()) {
                    throw ParseError{valuePos, CRYPT_E_INVALID_X500_STRING};
                }
                if (s[i] == L'"') {
                    // A doubled quote stands for one and the value goes on; a single one closes
                    // it.
                    if (i + 1 < s.size() && s[i + 1] == L'"') {
                        value.push_back(L'"');
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                value.push_back(s[i++]);
            }
            skipBlanks();
            // After the closing quote only blanks may come before the next separator or the end.
            // In CN="A"B the error points at the B.
            if (i < s.size() && !isRdnSep(s[i]) && !(plus && s[i] == L'+')) {
                throw ParseError{i, CRYPT_E_INVALID_X500_STRING};
            }
        } else {
            while (i < s.size() && !isRdnSep(s[i]) && !(plus && s[i] == L'+')) {
                value.push_back(s[i++]);
            }
            // Blanks at the end of an unquoted value are dropped; those before it were skipped
            // already. A value that needs them must be quoted.
            while (!value.empty() && (value.back() == L' ' || value.back() == L'\t')) {
                value.pop_back();
            }
        }
        rdns.back().push_back(
            new_name_attr(scope, oid.c_str(), value_encoding(value, info, strType, valuePos)));
        if (i == s.size()) {
            break;
        }
        // The loop goes round without testing for the end, so a trailing '+' is an error for want
        // of a key, unlike a trailing separator.
        if (plus && s[i] == L'+') {
            ++i;
        } else {
            ++i;
            skipBlanks();
            if (i == s.size()) {
                break;  // a trailing separator ends the name
            }
            rdns.emplace_back();
        }
    }
    // True only when the loop never ran, since each pass adds an attribute or throws, and a new
    // RDN is opened only when more text follows.
    if (rdns.back().empty()) {
        rdns.pop_back();  // the empty name
    }
    if (strType & CERT_NAME_STR_REVERSE_FLAG) {
        std::reverse(rdns.begin(), rdns.end());
    }
    return name_encoding(scope, rdns);
}

// Writes text with the CryptoAPI string-return convention: the count with NUL when the buffer is
// null or empty, else as much as fits (always NUL-terminated) and the count written with NUL.
template <class Ch>
DWORD put_text(const std::basic_string<Ch>& text, Ch* out, DWORD cch) {
    // The size counts the final NUL. Five characters into a buffer of 4 give need 6 and n 3, so
    // three characters and the NUL are written and 4 is returned. The result is thus not the full
    // length once text has been cut.
    DWORD need = static_cast<DWORD>(text.size() + 1);
    if (out == nullptr || cch == 0) {
        return need;
    }
    DWORD n = std::min<DWORD>(need - 1, cch - 1);
    std::copy(text.begin(), text.begin() + n, out);
    out[n] = 0;
    return n + 1;
}

std::string utf8_cut(const std::string& s, DWORD cch) {
    // A narrow result cut short ends on a whole character.
    if (s.size() < cch) {
        return s;
    }
    size_t n = cch == 0 ? 0 : cch - 1;
    // s[n] is the first byte to be left out. While it is a UTF-8 continuation byte the cut would
    // split a character, so it moves back. For the bytes 61 C3 A9 and cch 3, n goes from 2 to 1
    // and only "a" stays.
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) {
        --n;
    }
    return s.substr(0, n);
}

// Compares dotted OID text exactly and returns the first match in encoded order, even when its
// value is empty. An empty result therefore means absent or empty.
std::wstring first_attr(const std::vector<Rdn>& rdns, const char* oid) {
    for (const Rdn& rdn : rdns) {
        for (const NameAttr& a : rdn) {
            if (a.oid == oid) {
                return value_text(*a.value);
            }
        }
    }
    return L"";
}

// The first rfc822Name of an alternative-name extension.
std::wstring alt_email(const CERT_INFO& info, const char* extOid) {
    for (DWORD i = 0; i < info.cExtension; ++i) {
        if (strcmp(info.rgExtension[i].pszObjId, extOid) != 0) {
            continue;
        }
        // The scope lives for one extension only; the address is copied into a wide string before
        // the scope ends.
        Asn1Scope scope;
        asn1data::ASN1T_GeneralNames names = nullptr;
        scope.decode(asn1data::GeneralNames_it(), info.rgExtension[i].Value.pbData,
                     info.rgExtension[i].Value.cbData, &names);
        for (size_t k = 0; k < rtSeqOfCount(names); ++k) {
            const auto* g = rtSeqOfAt<asn1data::ASN1T_GeneralName>(names, k);
            if (g->t == asn1data::T_GeneralName_rfc822Name) {
                return utf8_to_wide(g->u.rfc822Name);  // IA5String: ASCII
            }
        }
    }
    return L"";
}

std::wstring name_string(PCCERT_CONTEXT ctx, DWORD type, DWORD flags, void* para) {
    CertObject* o = cert_object(ctx);
    // info is read through this shared pointer. The local copy keeps the element data alive until
    // the text has been built, even if the object is given other data meanwhile.
    std::shared_ptr<ElementData> data = o->data;
    const CERT_INFO& info = *static_cast<const CERT_INFO*>(data->info);
    bool issuer = (flags & CERT_NAME_ISSUER_FLAG) != 0;
    const CERT_NAME_BLOB& name = issuer ? info.Issuer : info.Subject;
    // Issuer and subject have separate alternative-name extensions, so the OID has to follow the
    // same flag as the name.
    const char* altOid = issuer ? "2.5.29.18" : "2.5.29.17";
    Asn1Scope scope;
    switch (type) {
        case CERT_NAME_EMAIL_TYPE: {
            std::wstring e = alt_email(info, altOid);
            return e.empty() ? first_attr(parse_name(scope, name), szOID_RSA_emailAddr) : e;
        }
        case CERT_NAME_RDN_TYPE: {
            DWORD strType = para != nullptr ? *static_cast<const DWORD*>(para) : CERT_X500_NAME_STR;
            // A type value that holds flags alone gets the X.500 form; name_to_str would refuse a
            // form of 0.
            if ((strType & 0xFFFF) == 0) {
                strType |= CERT_X500_NAME_STR;
            }
            return name_to_str(name, strType);
        }
        case CERT_NAME_ATTR_TYPE:
            if (para == nullptr) {
                fail(E_INVALIDARG);
            }
            return first_attr(parse_name(scope, name), static_cast<const char*>(para));
        case CERT_NAME_FRIENDLY_DISPLAY_TYPE: {
            Bytes friendly;
            // The property belongs to the certificate itself, so it is not used for the issuer's
            // name. The stored text is cut at its first NUL, and an empty one falls through to the
            // simple display name.
            if (!issuer && get_property(o, CERT_FRIENDLY_NAME_PROP_ID, friendly) &&
                friendly.size() >= sizeof(wchar_t)) {
                std::wstring f(reinterpret_cast<const wchar_t*>(friendly.data()),
                               friendly.size() / sizeof(wchar_t));
                f = f.substr(0, f.find(L'\0'));
                if (!f.empty()) {
                    return f;
                }
            }
        }
            [[fallthrough]];
        case CERT_NAME_SIMPLE_DISPLAY_TYPE: {
            std::vector<Rdn> rdns = parse_name(scope, name);
            // The order is the preference: common name, unit, organization, then an e-mail address
            // from the extension, then one from the name. The first that is not empty wins.
            for (const char* oid :
                 {szOID_COMMON_NAME, szOID_ORGANIZATIONAL_UNIT_NAME, szOID_ORGANIZATION_NAME}) {
                std::wstring v = first_attr(rdns, oid);
                if (!v.empty()) {
                    return v;
                }
            }
            std::wstring e = alt_email(info, altOid);
            if (e.empty()) {
                e = first_attr(rdns, szOID_RSA_emailAddr);
            }
            // Last resort, the first attribute whatever its type. The second index is valid
            // because parse_name rejects an RDN without attributes.
            if (e.empty() && !rdns.empty()) {
                e = value_text(*rdns[0][0].value);
            }
            return e;
        }
        default:
            fail(E_INVALIDARG);
    }
}

}  // namespace

// Looks for the text inside single attribute values, ignoring case; a match cannot span two
// attributes. Empty text matches a name that has at least one attribute, but not an empty name.
bool name_contains(const CERT_NAME_BLOB& name, const std::wstring& text) {
    std::wstring want = fold(text);
    try {
        Asn1Scope scope;
        for (const Rdn& rdn : parse_name(scope, name)) {
            for (const NameAttr& a : rdn) {
                if (fold(value_text(*a.value)).find(want) != std::wstring::npos) {
                    return true;
                }
            }
        }
    } catch (const ATL::CAtlException&) {
        return false;  // a malformed name matches nothing
    }
    return false;
}

}  // namespace trv::capi

using namespace trv::capi;

namespace {

// Runs a string-returning call; failure gives an empty string, count 0 and the last error.
template <class Ch, class F>
DWORD string_call(Ch* out, DWORD cch, F&& produce) {
    DWORD result = 0;
    // produce reports trouble by throwing, which must not cross the C interface; guarded turns it
    // into FALSE.
    BOOL ok = trv::guarded([&] { result = produce(); });
    if (!ok) {
        if (out != nullptr && cch > 0) {
            out[0] = 0;
        }
        return 0;
    }
    return result;
}

}  // namespace

extern "C" {

DWORD WINAPI CertNameToStrA(DWORD, PCERT_NAME_BLOB pName, DWORD dwStrType, LPSTR psz, DWORD csz) {
    return string_call(psz, csz, [&] {
        if (pName == nullptr) {
            trv::fail(E_INVALIDARG);
        }
        std::string text = wide_to_utf8(name_to_str(*pName, dwStrType));
        // A size query must count the whole text, so the cut is applied only when there is a
        // buffer to fill.
        return put_text(psz == nullptr || csz == 0 ? text : utf8_cut(text, csz), psz, csz);
    });
}

DWORD WINAPI CertNameToStrW(DWORD, PCERT_NAME_BLOB pName, DWORD dwStrType, LPWSTR psz, DWORD csz) {
    return string_call(psz, csz, [&] {
        if (pName == nullptr) {
            trv::fail(E_INVALIDARG);
        }
        return put_text(name_to_str(*pName, dwStrType), psz, csz);
    });
}

BOOL WINAPI CertStrToNameW(DWORD, LPCWSTR pszX500, DWORD dwStrType, void*, BYTE* pbEncoded,
                           DWORD* pcbEncoded, LPCWSTR* ppszError) {
    // Cleared before anything can fail, so the caller finds a position there only after a parse
    // error.
    if (ppszError != nullptr) {
        *ppszError = nullptr;
    }
    return trv::guarded([&] {
        if (pszX500 == nullptr || pcbEncoded == nullptr) {
            trv::fail(E_INVALIDARG);
        }
        std::wstring text(pszX500);
        Bytes der;
        try {
            der = str_to_name(text, dwStrType);
        } catch (const ParseError& e) {
            if (ppszError != nullptr) {
                *ppszError = pszX500 + std::min(e.pos, text.size());
            }
            trv::fail(e.hr);
        }
        emit_bytes(der, pbEncoded, pcbEncoded);
    });
}

BOOL WINAPI CertStrToNameA(DWORD, LPCSTR pszX500, DWORD dwStrType, void*, BYTE* pbEncoded,
                           DWORD* pcbEncoded, LPCSTR* ppszError) {
    if (ppszError != nullptr) {
        *ppszError = nullptr;
    }
    return trv::guarded([&] {
        if (pszX500 == nullptr || pcbEncoded == nullptr) {
            trv::fail(E_INVALIDARG);
        }
        std::wstring text = utf8_to_wide(pszX500);
        Bytes der;
        try {
            der = str_to_name(text, dwStrType);
        } catch (const ParseError& e) {
            // e.pos counts wide characters, so the text before it is converted back to UTF-8 to
            // count bytes. In "CN=é,X" the key X lacks its '=' at position 5, and the pointer
            // moves 6 bytes because é takes two.
            if (ppszError != nullptr) {
                // The error position in bytes of the caller's text.
                size_t pos = std::min(e.pos, text.size());
                *ppszError = pszX500 + wide_to_utf8(text.substr(0, pos)).size();
            }
            trv::fail(e.hr);
        }
        emit_bytes(der, pbEncoded, pcbEncoded);
    });
}

DWORD WINAPI CertGetNameStringA(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags,
                                void* pvTypePara, LPSTR pszNameString, DWORD cchNameString) {
    return string_call(pszNameString, cchNameString, [&] {
        // The name is built as wide text and converted once, so the cut has to work on UTF-8
        // bytes; cchNameString counts bytes here.
        std::string text = wide_to_utf8(name_string(pCertContext, dwType, dwFlags, pvTypePara));
        return put_text(
            pszNameString == nullptr || cchNameString == 0 ? text : utf8_cut(text, cchNameString),
            pszNameString, cchNameString);
    });
}

DWORD WINAPI CertGetNameStringW(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags,
                                void* pvTypePara, LPWSTR pszNameString, DWORD cchNameString) {
    return string_call(pszNameString, cchNameString, [&] {
        return put_text(name_string(pCertContext, dwType, dwFlags, pvTypePara), pszNameString,
                        cchNameString);
    });
}

}  // extern "C"
