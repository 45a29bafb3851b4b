// CryptEncodeObject(Ex) and CryptDecodeObject(Ex) for the structure types the system uses. Decoded
// structures are laid out self-contained (every pointer inside the one output block); encodings
// are DER. CRYPT_DECODE_NOCOPY_FLAG is accepted and the data is copied anyway, which callers
// cannot tell apart except by the size they are asked for.
#include <algorithm>
#include <cstring>

#include "capi/cert/cert_impl.h"
#include "capi/oid/oid_table.h"

namespace trv::capi {

namespace {

// Struct types not in the public header but known here.
const uintptr_t kStructUtcTime = 17;
const uintptr_t kStructMultiByteUint = 38;

const BYTE* bytes_of(const CRYPTOAPI_BLOB& b) {
    if (b.cbData > 0 && b.pbData == nullptr) {
        fail(E_INVALIDARG);
    }
    return b.pbData;
}

// An element given by a caller must be exactly one TLV.
Bytes checked_element(const CRYPTOAPI_BLOB& b) {
    const BYTE* p = bytes_of(b);
    DerReader r(p, b.cbData);
    r.next();
    r.end();
    return Bytes(p, p + b.cbData);
}

Bytes bit_string(const BYTE* p, size_t n, DWORD unused, bool trimZeros) {
    if (unused > 7 || (n == 0 && unused != 0)) {
        fail(E_INVALIDARG);
    }
    Bytes content(p, p + n);
    if (!content.empty()) {
        content.back() &= static_cast<BYTE>(0xFF << unused);
    }
    if (trimZeros) {
        // Named bit lists drop trailing zero bits in DER (key usage).
        while (!content.empty() && content.back() == 0) {
            content.pop_back();
            unused = 0;
        }
        if (!content.empty()) {
            unused = 0;
            while (((content.back() >> unused) & 1) == 0) {
                ++unused;
            }
        }
    }
    content.insert(content.begin(), static_cast<BYTE>(unused));
    return der_tlv(kBitString, content);
}

Bytes encode_attribute(const CRYPT_ATTRIBUTE& a) {
    if (a.cValue > 0 && a.rgValue == nullptr) {
        fail(E_INVALIDARG);
    }
    std::vector<Bytes> values;
    for (DWORD i = 0; i < a.cValue; ++i) {
        values.push_back(checked_element(a.rgValue[i]));
    }
    Bytes content = der_oid(a.pszObjId);
    der_append(content, der_set_of(std::move(values)));
    return der_tlv(kSequence, content);
}

Bytes encode_attributes(const CRYPT_ATTRIBUTES& attrs, BYTE tag, bool sort) {
    if (attrs.cAttr > 0 && attrs.rgAttr == nullptr) {
        fail(E_INVALIDARG);
    }
    std::vector<Bytes> items;
    for (DWORD i = 0; i < attrs.cAttr; ++i) {
        items.push_back(encode_attribute(attrs.rgAttr[i]));
    }
    if (sort) {
        std::sort(items.begin(), items.end());
    }
    Bytes content;
    for (const Bytes& b : items) {
        der_append(content, b);
    }
    return der_tlv(tag, content);
}

Bytes encode_extensions(const CERT_EXTENSIONS& e) {
    if (e.cExtension > 0 && e.rgExtension == nullptr) {
        fail(E_INVALIDARG);
    }
    Bytes content;
    for (DWORD i = 0; i < e.cExtension; ++i) {
        const CERT_EXTENSION& x = e.rgExtension[i];
        Bytes ext = der_oid(x.pszObjId);
        if (x.fCritical) {
            der_append(ext, Bytes{kBoolean, 1, 0xFF});
        }
        der_append(ext, der_tlv(kOctetString, bytes_of(x.Value), x.Value.cbData));
        der_append(content, der_tlv(kSequence, ext));
    }
    return der_tlv(kSequence, content);
}

// ---- names ----

BYTE tag_of_rdn_type(DWORD type) {
    switch (type) {
        case CERT_RDN_OCTET_STRING:
            return kOctetString;
        case CERT_RDN_NUMERIC_STRING:
            return kNumericString;
        case CERT_RDN_PRINTABLE_STRING:
            return kPrintableString;
        case CERT_RDN_TELETEX_STRING:
            return kTeletexString;
        case CERT_RDN_VIDEOTEX_STRING:
            return kVideotexString;
        case CERT_RDN_IA5_STRING:
            return kIa5String;
        case CERT_RDN_GRAPHIC_STRING:
            return kGraphicString;
        case CERT_RDN_VISIBLE_STRING:
            return kVisibleString;
        case CERT_RDN_GENERAL_STRING:
            return kGeneralString;
        case CERT_RDN_UNIVERSAL_STRING:
            return kUniversalString;
        case CERT_RDN_BMP_STRING:
            return kBmpString;
        case CERT_RDN_UTF8_STRING:
            return kUtf8String;
        default:
            return 0;
    }
}

DWORD rdn_type_of_tag(BYTE tag) {
    for (DWORD t = CERT_RDN_OCTET_STRING; t <= CERT_RDN_UTF8_STRING; ++t) {
        if (tag_of_rdn_type(t) == tag) {
            return t;
        }
    }
    return CERT_RDN_ENCODED_BLOB;
}

// Code points of a string value (wide forms of the name types).
std::u32string code_points(const Tlv& v) {
    std::u32string out;
    switch (v.tag) {
        case kUtf8String:
            for (wchar_t c :
                 utf8_to_wide(std::string(reinterpret_cast<const char*>(v.content), v.len))) {
                out.push_back(static_cast<char32_t>(c));
            }
            return out;
        case kBmpString:
            if (v.len % 2) {
                asn1_fail(CRYPT_E_ASN1_CORRUPT);
            }
            for (size_t i = 0; i < v.len; i += 2) {
                out.push_back(static_cast<char32_t>((v.content[i] << 8) | v.content[i + 1]));
            }
            return out;
        case kUniversalString:
            if (v.len % 4) {
                asn1_fail(CRYPT_E_ASN1_CORRUPT);
            }
            for (size_t i = 0; i < v.len; i += 4) {
                out.push_back((static_cast<char32_t>(v.content[i]) << 24) |
                              (static_cast<char32_t>(v.content[i + 1]) << 16) |
                              (static_cast<char32_t>(v.content[i + 2]) << 8) | v.content[i + 3]);
            }
            return out;
        default:
            return std::u32string(v.content, v.content + v.len);
    }
}

// X509_NAME keeps single-byte strings as they are, BMPString as 16-bit units, UniversalString as
// 32-bit units and UTF8String as UTF-16 units (as CryptoAPI does); X509_UNICODE_NAME gives every
// string type as a NUL-terminated wchar_t string (cbData without the NUL).
void decode_name(Arena& a, const Tlv& seq, CERT_NAME_INFO& out, bool unicode) {
    if (seq.tag != kSequence) {
        asn1_fail(CRYPT_E_ASN1_BADTAG);
    }
    std::vector<Tlv> sets;
    for (DerReader r(seq); !r.empty();) {
        sets.push_back(r.expect(kSet));
    }
    out.cRDN = static_cast<DWORD>(sets.size());
    out.rgRDN = a.make<CERT_RDN>(sets.size());
    for (size_t i = 0; i < sets.size(); ++i) {
        std::vector<Tlv> atvs;
        for (DerReader r(sets[i]); !r.empty();) {
            atvs.push_back(r.expect(kSequence));
        }
        out.rgRDN[i].cRDNAttr = static_cast<DWORD>(atvs.size());
        out.rgRDN[i].rgRDNAttr = a.make<CERT_RDN_ATTR>(atvs.size());
        for (size_t k = 0; k < atvs.size(); ++k) {
            CERT_RDN_ATTR& attr = out.rgRDN[i].rgRDNAttr[k];
            DerReader r(atvs[k]);
            attr.pszObjId = a.str(der_oid_text(r.expect(kOid)));
            Tlv v = r.next();
            r.end();
            attr.dwValueType = rdn_type_of_tag(v.tag);
            bool isString = attr.dwValueType >= CERT_RDN_NUMERIC_STRING;
            if (attr.dwValueType == CERT_RDN_ENCODED_BLOB) {
                a.blob(attr.Value, v.raw, v.rawLen);
            } else if (unicode && isString) {
                std::u32string cps = code_points(v);
                std::wstring w(cps.begin(), cps.end());
                attr.Value.pbData = reinterpret_cast<BYTE*>(a.wstr(w));
                attr.Value.cbData = static_cast<DWORD>(w.size() * sizeof(wchar_t));
            } else if (v.tag == kBmpString || v.tag == kUtf8String) {
                std::u32string cps = code_points(v);
                std::u16string units;
                for (char32_t c : cps) {
                    if (c >= 0x10000) {
                        units.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
                        units.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
                    } else {
                        units.push_back(static_cast<char16_t>(c));
                    }
                }
                auto* p = a.make<char16_t>(units.size() + 1);
                std::copy(units.begin(), units.end(), p);
                attr.Value.pbData = reinterpret_cast<BYTE*>(p);
                attr.Value.cbData = static_cast<DWORD>(units.size() * 2);
            } else if (v.tag == kUniversalString) {
                std::u32string cps = code_points(v);
                auto* p = a.make<char32_t>(cps.size() + 1);
                std::copy(cps.begin(), cps.end(), p);
                attr.Value.pbData = reinterpret_cast<BYTE*>(p);
                attr.Value.cbData = static_cast<DWORD>(cps.size() * 4);
            } else {
                // Single-byte strings and octet strings: the content, NUL-terminated.
                BYTE* p = static_cast<BYTE*>(a.alloc(v.len + 1, 1));
                if (v.len > 0) {
                    memcpy(p, v.content, v.len);
                }
                attr.Value.pbData = p;
                attr.Value.cbData = static_cast<DWORD>(v.len);
            }
        }
    }
}

Bytes string_value(BYTE tag, const std::u32string& cps) {
    Bytes content;
    switch (tag) {
        case kUtf8String: {
            std::wstring w(cps.begin(), cps.end());
            std::string u = wide_to_utf8(w);
            content.assign(u.begin(), u.end());
            break;
        }
        case kBmpString:
            for (char32_t c : cps) {
                if (c > 0xFFFF) {
                    fail(CRYPT_E_INVALID_X500_STRING);
                }
                content.push_back(static_cast<BYTE>(c >> 8));
                content.push_back(static_cast<BYTE>(c));
            }
            break;
        case kUniversalString:
            for (char32_t c : cps) {
                for (int s = 24; s >= 0; s -= 8) {
                    content.push_back(static_cast<BYTE>(c >> s));
                }
            }
            break;
        default:
            for (char32_t c : cps) {
                if (c > 0xFF) {
                    fail(CRYPT_E_INVALID_X500_STRING);
                }
                content.push_back(static_cast<BYTE>(c));
            }
    }
    return der_tlv(tag, content);
}

bool printable(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c < 0x80 && strchr(" '()+,-./:=?", static_cast<int>(c)) != nullptr && c != 0);
}

Bytes encode_name(const CERT_NAME_INFO& name, bool unicode) {
    if (name.cRDN > 0 && name.rgRDN == nullptr) {
        fail(E_INVALIDARG);
    }
    Bytes content;
    for (DWORD i = 0; i < name.cRDN; ++i) {
        const CERT_RDN& rdn = name.rgRDN[i];
        if (rdn.cRDNAttr > 0 && rdn.rgRDNAttr == nullptr) {
            fail(E_INVALIDARG);
        }
        std::vector<Bytes> atvs;
        for (DWORD k = 0; k < rdn.cRDNAttr; ++k) {
            const CERT_RDN_ATTR& attr = rdn.rgRDNAttr[k];
            Bytes atv = der_oid(attr.pszObjId);
            DWORD type = attr.dwValueType & CERT_RDN_TYPE_MASK;
            const BYTE* p = bytes_of(attr.Value);
            std::u32string cps;
            if (unicode) {
                size_t n = attr.Value.cbData / sizeof(wchar_t);
                const auto* w = reinterpret_cast<const wchar_t*>(p);
                for (size_t j = 0; j < n && w[j] != 0; ++j) {
                    cps.push_back(static_cast<char32_t>(w[j]));
                }
            } else if (type == CERT_RDN_BMP_STRING || type == CERT_RDN_UTF8_STRING) {
                const auto* u = reinterpret_cast<const char16_t*>(p);
                size_t n = attr.Value.cbData / 2;
                for (size_t j = 0; j < n; ++j) {
                    char32_t c = u[j];
                    if (c >= 0xD800 && c < 0xDC00 && j + 1 < n && u[j + 1] >= 0xDC00 &&
                        u[j + 1] < 0xE000) {
                        c = 0x10000 + ((c - 0xD800) << 10) + (u[j + 1] - 0xDC00);
                        ++j;
                    }
                    cps.push_back(c);
                }
            } else if (type == CERT_RDN_UNIVERSAL_STRING) {
                const auto* u = reinterpret_cast<const char32_t*>(p);
                cps.assign(u, u + attr.Value.cbData / 4);
            } else {
                cps.assign(p, p + attr.Value.cbData);
            }
            if (type == CERT_RDN_ENCODED_BLOB) {
                der_append(atv, checked_element(attr.Value));
            } else if (type == CERT_RDN_ANY_TYPE) {
                // The value type is chosen here: printable text stays PrintableString.
                bool allPrintable = std::all_of(cps.begin(), cps.end(), printable);
                der_append(atv, string_value(allPrintable ? kPrintableString : kUtf8String, cps));
            } else if (type == CERT_RDN_OCTET_STRING) {
                der_append(atv, der_tlv(kOctetString, p, attr.Value.cbData));
            } else {
                BYTE tag = tag_of_rdn_type(type);
                if (tag == 0) {
                    fail(E_INVALIDARG);
                }
                if (tag == kPrintableString && !std::all_of(cps.begin(), cps.end(), printable)) {
                    fail(CRYPT_E_INVALID_PRINTABLE_STRING);
                }
                if (tag == kNumericString && !std::all_of(cps.begin(), cps.end(), [](char32_t c) {
                        return c == ' ' || (c >= '0' && c <= '9');
                    })) {
                    fail(CRYPT_E_INVALID_NUMERIC_STRING);
                }
                if (tag == kIa5String &&
                    !std::all_of(cps.begin(), cps.end(), [](char32_t c) { return c < 0x80; })) {
                    fail(CRYPT_E_INVALID_IA5_STRING);
                }
                der_append(atv, string_value(tag, cps));
            }
            atvs.push_back(der_tlv(kSequence, atv));
        }
        der_append(content, der_set_of(std::move(atvs)));
    }
    return der_tlv(kSequence, content);
}

// ---- attributes and signer infos ----

void decode_attribute(Arena& a, const Tlv& seq, CRYPT_ATTRIBUTE& out) {
    if (seq.tag != kSequence) {
        asn1_fail(CRYPT_E_ASN1_BADTAG);
    }
    DerReader r(seq);
    out.pszObjId = a.str(der_oid_text(r.expect(kOid)));
    Tlv set = r.expect(kSet);
    r.end();
    std::vector<Tlv> values;
    for (DerReader v(set); !v.empty();) {
        values.push_back(v.next());
    }
    out.cValue = static_cast<DWORD>(values.size());
    out.rgValue = a.make<CRYPT_ATTR_BLOB>(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        a.blob(out.rgValue[i], values[i].raw, values[i].rawLen);
    }
}

void decode_attributes(Arena& a, const Tlv& set, CRYPT_ATTRIBUTES& out) {
    std::vector<Tlv> items;
    for (DerReader r(set); !r.empty();) {
        items.push_back(r.expect(kSequence));
    }
    out.cAttr = static_cast<DWORD>(items.size());
    out.rgAttr = a.make<CRYPT_ATTRIBUTE>(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        decode_attribute(a, items[i], out.rgAttr[i]);
    }
}

struct SignerParts {
    DWORD version = 0;
    Tlv sid;
    Tlv digestAlg;
    Tlv signedAttrs;
    bool hasSigned = false;
    Tlv sigAlg;
    Tlv signature;
    Tlv unsignedAttrs;
    bool hasUnsigned = false;
};

SignerParts split_signer(const BYTE* p, size_t n) {
    SignerParts s;
    DerReader r(der_single(p, n, kSequence));
    s.version = der_read_uint32(r.expect(kInteger));
    s.sid = r.next();
    if (s.sid.tag != kSequence && s.sid.tag != 0x80) {
        asn1_fail(CRYPT_E_ASN1_BADTAG);
    }
    s.digestAlg = r.expect(kSequence);
    s.hasSigned = r.optional(0xA0, s.signedAttrs);
    s.sigAlg = r.expect(kSequence);
    s.signature = r.expect(kOctetString);
    s.hasUnsigned = r.optional(0xA1, s.unsignedAttrs);
    r.end();
    return s;
}

void decode_issuer_serial(Arena& a, const Tlv& seq, CERT_NAME_BLOB& issuer,
                          CRYPT_INTEGER_BLOB& serial) {
    DerReader r(seq);
    Tlv name = r.expect(kSequence);
    Tlv sn = r.expect(kInteger);
    r.end();
    a.blob(issuer, name.raw, name.rawLen);
    if (sn.len == 0) {
        asn1_fail(CRYPT_E_ASN1_CORRUPT);
    }
    Bytes le = reversed(sn.content, sn.len);
    a.blob(serial, le.data(), le.size());
}

template <class Info>
void decode_signer_common(Arena& a, const SignerParts& s, Info& out) {
    out.dwVersion = s.version;
    decode_algorithm(a, s.digestAlg, out.HashAlgorithm);
    decode_algorithm(a, s.sigAlg, out.HashEncryptionAlgorithm);
    a.blob(out.EncryptedHash, s.signature.content, s.signature.len);
    if (s.hasSigned) {
        decode_attributes(a, s.signedAttrs, out.AuthAttrs);
    }
    if (s.hasUnsigned) {
        decode_attributes(a, s.unsignedAttrs, out.UnauthAttrs);
    }
}

Bytes encode_issuer_serial(const CERT_NAME_BLOB& issuer, const CRYPT_INTEGER_BLOB& serial) {
    Bytes content = checked_element(issuer);
    Bytes be = reversed(bytes_of(serial), serial.cbData);
    der_append(content, der_integer_be(be.data(), be.size()));
    return der_tlv(kSequence, content);
}

template <class Info>
Bytes encode_signer(const Info& in, const Bytes& sid) {
    Bytes content = der_uint(in.dwVersion);
    der_append(content, sid);
    der_append(content, encode_algorithm(in.HashAlgorithm));
    // The attributes keep the order given: a signer re-encoded after decoding keeps the bytes
    // its signature covers.
    if (in.AuthAttrs.cAttr > 0) {
        der_append(content, encode_attributes(in.AuthAttrs, 0xA0, false));
    }
    der_append(content, encode_algorithm(in.HashEncryptionAlgorithm));
    der_append(content, der_tlv(kOctetString, bytes_of(in.EncryptedHash), in.EncryptedHash.cbData));
    if (in.UnauthAttrs.cAttr > 0) {
        der_append(content, encode_attributes(in.UnauthAttrs, 0xA1, false));
    }
    return der_tlv(kSequence, content);
}

// ---- dispatch ----

enum class Kind {
    kNone,
    kMultiByteInt,
    kMultiByteUint,
    kInteger,
    kOctetString,
    kBits,
    kKeyUsage,
    kSequenceOfAny,
    kAlgorithm,
    kAttribute,
    kAttributes,
    kChoiceOfTime,
    kUtcTime,
    kName,
    kUnicodeName,
    kExtensions,
    kBasicConstraints2,
    kEnhancedKeyUsage,
    kCmsSignerInfo,
    kPkcs7SignerInfo,
    kTimeRequest,
    kCertToBeSigned,
    kCrlToBeSigned,
    kPublicKeyInfo,
};

Kind kind_of(LPCSTR type) {
    if (type == nullptr) {
        return Kind::kNone;
    }
    uintptr_t id = reinterpret_cast<uintptr_t>(type);
    if (id > 0xFFFF) {
        static const struct {
            const char* oid;
            Kind kind;
        } kByOid[] = {
            {"2.5.29.19", Kind::kBasicConstraints2},     {"2.5.29.15", Kind::kKeyUsage},
            {"2.5.29.37", Kind::kEnhancedKeyUsage},      {"2.5.29.14", Kind::kOctetString},
            {"2.5.29.20", Kind::kMultiByteUint},         {"1.2.840.113549.1.9.5", Kind::kUtcTime},
            {"1.2.840.113549.1.9.4", Kind::kOctetString}};
        for (const auto& e : kByOid) {
            if (strcmp(type, e.oid) == 0) {
                return e.kind;
            }
        }
        return Kind::kNone;
    }
    switch (id) {
        case 2:
            return Kind::kCertToBeSigned;
        case 3:
            return Kind::kCrlToBeSigned;
        case 5:
            return Kind::kExtensions;
        case 7:
            return Kind::kName;
        case 8:
            return Kind::kPublicKeyInfo;
        case 14:
            return Kind::kKeyUsage;
        case 15:
            return Kind::kBasicConstraints2;
        case kStructUtcTime:
            return Kind::kUtcTime;
        case 18:
            return Kind::kTimeRequest;
        case 20:
            return Kind::kUnicodeName;
        case 22:
            return Kind::kAttribute;
        case 25:
            return Kind::kOctetString;
        case 26:
            return Kind::kBits;
        case 27:
            return Kind::kInteger;
        case 28:
            return Kind::kMultiByteInt;
        case 30:
            return Kind::kChoiceOfTime;
        case 34:
            return Kind::kSequenceOfAny;
        case 36:
            return Kind::kEnhancedKeyUsage;
        case kStructMultiByteUint:
            return Kind::kMultiByteUint;
        case 48:
            return Kind::kAttributes;
        case 74:
            return Kind::kAlgorithm;
        case 500:
            return Kind::kPkcs7SignerInfo;
        case 501:
            return Kind::kCmsSignerInfo;
        default:
            return Kind::kNone;
    }
}

Bytes encode(Kind kind, const void* in) {
    if (in == nullptr) {
        fail(E_INVALIDARG);
    }
    switch (kind) {
        case Kind::kMultiByteInt:
        case Kind::kMultiByteUint: {
            const auto& b = *static_cast<const CRYPT_INTEGER_BLOB*>(in);
            Bytes be = reversed(bytes_of(b), b.cbData);
            if (kind == Kind::kMultiByteUint && (be.empty() || (be[0] & 0x80))) {
                be.insert(be.begin(), 0);
            }
            return der_integer_be(be.data(), be.size());
        }
        case Kind::kInteger: {
            int v = *static_cast<const int*>(in);
            BYTE be[4] = {static_cast<BYTE>(v >> 24), static_cast<BYTE>(v >> 16),
                          static_cast<BYTE>(v >> 8), static_cast<BYTE>(v)};
            return der_integer_be(be, 4);
        }
        case Kind::kOctetString: {
            const auto& b = *static_cast<const CRYPT_DATA_BLOB*>(in);
            return der_tlv(kOctetString, bytes_of(b), b.cbData);
        }
        case Kind::kBits:
        case Kind::kKeyUsage: {
            const auto& b = *static_cast<const CRYPT_BIT_BLOB*>(in);
            if (b.cbData > 0 && b.pbData == nullptr) {
                fail(E_INVALIDARG);
            }
            return bit_string(b.pbData, b.cbData, b.cUnusedBits, kind == Kind::kKeyUsage);
        }
        case Kind::kSequenceOfAny: {
            const auto& s = *static_cast<const CRYPT_SEQUENCE_OF_ANY*>(in);
            if (s.cValue > 0 && s.rgValue == nullptr) {
                fail(E_INVALIDARG);
            }
            Bytes content;
            for (DWORD i = 0; i < s.cValue; ++i) {
                der_append(content, checked_element(s.rgValue[i]));
            }
            return der_tlv(kSequence, content);
        }
        case Kind::kAlgorithm:
            return encode_algorithm(*static_cast<const CRYPT_ALGORITHM_IDENTIFIER*>(in));
        case Kind::kAttribute:
            return encode_attribute(*static_cast<const CRYPT_ATTRIBUTE*>(in));
        case Kind::kAttributes:
            return encode_attributes(*static_cast<const CRYPT_ATTRIBUTES*>(in), kSet, true);
        case Kind::kChoiceOfTime:
            return der_time_encode(*static_cast<const FILETIME*>(in));
        case Kind::kUtcTime: {
            Bytes t = der_time_encode(*static_cast<const FILETIME*>(in));
            if (t[0] != kUtcTime) {
                fail(CRYPT_E_BAD_ENCODE);  // outside 1950-2049
            }
            return t;
        }
        case Kind::kName:
            return encode_name(*static_cast<const CERT_NAME_INFO*>(in), false);
        case Kind::kUnicodeName:
            return encode_name(*static_cast<const CERT_NAME_INFO*>(in), true);
        case Kind::kExtensions:
            return encode_extensions(*static_cast<const CERT_EXTENSIONS*>(in));
        case Kind::kBasicConstraints2: {
            const auto& bc = *static_cast<const CERT_BASIC_CONSTRAINTS2_INFO*>(in);
            Bytes content;
            if (bc.fCA) {
                content = {kBoolean, 1, 0xFF};
            }
            if (bc.fPathLenConstraint) {
                der_append(content, der_uint(bc.dwPathLenConstraint));
            }
            return der_tlv(kSequence, content);
        }
        case Kind::kEnhancedKeyUsage: {
            const auto& u = *static_cast<const CERT_ENHKEY_USAGE*>(in);
            if (u.cUsageIdentifier > 0 && u.rgpszUsageIdentifier == nullptr) {
                fail(E_INVALIDARG);
            }
            Bytes content;
            for (DWORD i = 0; i < u.cUsageIdentifier; ++i) {
                der_append(content, der_oid(u.rgpszUsageIdentifier[i]));
            }
            return der_tlv(kSequence, content);
        }
        case Kind::kCmsSignerInfo: {
            const auto& s = *static_cast<const CMSG_CMS_SIGNER_INFO*>(in);
            Bytes sid;
            if (s.SignerId.dwIdChoice == CERT_ID_ISSUER_SERIAL_NUMBER) {
                sid = encode_issuer_serial(s.SignerId.IssuerSerialNumber.Issuer,
                                           s.SignerId.IssuerSerialNumber.SerialNumber);
            } else if (s.SignerId.dwIdChoice == CERT_ID_KEY_IDENTIFIER) {
                sid = der_tlv(0x80, bytes_of(s.SignerId.KeyId), s.SignerId.KeyId.cbData);
            } else {
                fail(E_INVALIDARG);
            }
            return encode_signer(s, sid);
        }
        case Kind::kPkcs7SignerInfo: {
            const auto& s = *static_cast<const CMSG_SIGNER_INFO*>(in);
            return encode_signer(s, encode_issuer_serial(s.Issuer, s.SerialNumber));
        }
        case Kind::kTimeRequest: {
            const auto& r = *static_cast<const CRYPT_TIME_STAMP_REQUEST_INFO*>(in);
            Bytes content = der_oid(r.pszTimeStampAlgorithm);
            if (r.cAttribute > 0) {
                CRYPT_ATTRIBUTES attrs{r.cAttribute, r.rgAttribute};
                der_append(content, encode_attributes(attrs, kSet, true));
            }
            // ContentInfo { contentType, [0] EXPLICIT OCTET STRING of the data }
            Bytes info = der_oid(r.pszContentType);
            der_append(info,
                       der_tlv(0xA0, der_tlv(kOctetString, bytes_of(r.Content), r.Content.cbData)));
            der_append(content, der_tlv(kSequence, info));
            return der_tlv(kSequence, content);
        }
        default:
            fail(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));  // no encoder for this type
    }
}

void decode(Kind kind, const BYTE* p, size_t n, DWORD flags, Arena& a) {
    switch (kind) {
        case Kind::kMultiByteInt:
        case Kind::kMultiByteUint: {
            Tlv t = der_single(p, n, kInteger);
            if (t.len == 0) {
                asn1_fail(CRYPT_E_ASN1_CORRUPT);
            }
            const BYTE* c = t.content;
            size_t len = t.len;
            if (kind == Kind::kMultiByteUint && len > 1 && c[0] == 0) {
                ++c;
                --len;
            }
            auto* out = a.make<CRYPT_INTEGER_BLOB>();
            Bytes le = reversed(c, len);
            a.blob(*out, le.data(), le.size());
            return;
        }
        case Kind::kInteger: {
            Tlv t = der_single(p, n, kInteger);
            if (t.len == 0 || t.len > 4) {
                asn1_fail(t.len == 0 ? CRYPT_E_ASN1_CORRUPT : CRYPT_E_ASN1_LARGE);
            }
            int32_t v = (t.content[0] & 0x80) ? -1 : 0;
            for (size_t i = 0; i < t.len; ++i) {
                v = static_cast<int32_t>((static_cast<uint32_t>(v) << 8) | t.content[i]);
            }
            *a.make<int32_t>() = v;
            return;
        }
        case Kind::kOctetString: {
            Tlv t = der_single(p, n, kOctetString);
            auto* out = a.make<CRYPT_DATA_BLOB>();
            a.blob(*out, t.content, t.len);
            return;
        }
        case Kind::kBits:
        case Kind::kKeyUsage: {
            Tlv t = der_single(p, n, kBitString);
            if (t.len == 0 || t.content[0] > 7 || (t.len == 1 && t.content[0] != 0)) {
                asn1_fail(CRYPT_E_ASN1_CORRUPT);
            }
            auto* out = a.make<CRYPT_BIT_BLOB>();
            out->cbData = static_cast<DWORD>(t.len - 1);
            out->pbData = a.copy(t.content + 1, t.len - 1);
            out->cUnusedBits = t.content[0];
            return;
        }
        case Kind::kSequenceOfAny: {
            Tlv t = der_single(p, n, kSequence);
            std::vector<Tlv> items;
            for (DerReader r(t); !r.empty();) {
                items.push_back(r.next());
            }
            auto* out = a.make<CRYPT_SEQUENCE_OF_ANY>();
            out->cValue = static_cast<DWORD>(items.size());
            out->rgValue = a.make<CRYPT_DER_BLOB>(items.size());
            for (size_t i = 0; i < items.size(); ++i) {
                a.blob(out->rgValue[i], items[i].raw, items[i].rawLen);
            }
            return;
        }
        case Kind::kAlgorithm:
            decode_algorithm(a, der_single(p, n, kSequence), *a.make<CRYPT_ALGORITHM_IDENTIFIER>());
            return;
        case Kind::kAttribute:
            decode_attribute(a, der_single(p, n, kSequence), *a.make<CRYPT_ATTRIBUTE>());
            return;
        case Kind::kAttributes:
            decode_attributes(a, der_single(p, n, kSet), *a.make<CRYPT_ATTRIBUTES>());
            return;
        case Kind::kChoiceOfTime:
        case Kind::kUtcTime: {
            DerReader r(p, n);
            Tlv t = r.next();
            if (!r.empty()) {
                asn1_fail(CRYPT_E_ASN1_CORRUPT);
            }
            if (kind == Kind::kUtcTime && t.tag != kUtcTime) {
                asn1_fail(CRYPT_E_ASN1_BADTAG);
            }
            *a.make<FILETIME>() = der_time(t);
            return;
        }
        case Kind::kName:
        case Kind::kUnicodeName:
            decode_name(a, der_single(p, n, kSequence), *a.make<CERT_NAME_INFO>(),
                        kind == Kind::kUnicodeName);
            return;
        case Kind::kExtensions: {
            auto* out = a.make<CERT_EXTENSIONS>();
            decode_extensions(a, der_single(p, n, kSequence), out->cExtension, out->rgExtension);
            return;
        }
        case Kind::kBasicConstraints2: {
            DerReader r(der_single(p, n, kSequence));
            auto* out = a.make<CERT_BASIC_CONSTRAINTS2_INFO>();
            Tlv t;
            if (r.optional(kBoolean, t)) {
                if (t.len != 1) {
                    asn1_fail(CRYPT_E_ASN1_CORRUPT);
                }
                out->fCA = t.content[0] != 0;
            }
            if (r.optional(kInteger, t)) {
                out->fPathLenConstraint = TRUE;
                out->dwPathLenConstraint = der_read_uint32(t);
            }
            r.end();
            return;
        }
        case Kind::kEnhancedKeyUsage: {
            std::vector<std::string> oids;
            for (DerReader r(der_single(p, n, kSequence)); !r.empty();) {
                oids.push_back(der_oid_text(r.expect(kOid)));
            }
            auto* out = a.make<CERT_ENHKEY_USAGE>();
            out->cUsageIdentifier = static_cast<DWORD>(oids.size());
            out->rgpszUsageIdentifier = a.make<LPSTR>(oids.size());
            for (size_t i = 0; i < oids.size(); ++i) {
                out->rgpszUsageIdentifier[i] = a.str(oids[i]);
            }
            return;
        }
        case Kind::kCmsSignerInfo: {
            SignerParts s = split_signer(p, n);
            auto* out = a.make<CMSG_CMS_SIGNER_INFO>();
            if (s.sid.tag == kSequence) {
                out->SignerId.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
                decode_issuer_serial(a, s.sid, out->SignerId.IssuerSerialNumber.Issuer,
                                     out->SignerId.IssuerSerialNumber.SerialNumber);
            } else {
                out->SignerId.dwIdChoice = CERT_ID_KEY_IDENTIFIER;
                a.blob(out->SignerId.KeyId, s.sid.content, s.sid.len);
            }
            decode_signer_common(a, s, *out);
            return;
        }
        case Kind::kPkcs7SignerInfo: {
            SignerParts s = split_signer(p, n);
            auto* out = a.make<CMSG_SIGNER_INFO>();
            if (s.sid.tag != kSequence) {
                asn1_fail(CRYPT_E_ASN1_BADTAG);  // PKCS #7 signers name issuer and serial only
            }
            decode_issuer_serial(a, s.sid, out->Issuer, out->SerialNumber);
            decode_signer_common(a, s, *out);
            return;
        }
        case Kind::kTimeRequest: {
            DerReader r(der_single(p, n, kSequence));
            auto* out = a.make<CRYPT_TIME_STAMP_REQUEST_INFO>();
            out->pszTimeStampAlgorithm = a.str(der_oid_text(r.expect(kOid)));
            Tlv t;
            if (r.optional(kSet, t)) {
                CRYPT_ATTRIBUTES attrs{};
                decode_attributes(a, t, attrs);
                out->cAttribute = attrs.cAttr;
                out->rgAttribute = attrs.rgAttr;
            }
            DerReader info(r.expect(kSequence));
            r.end();
            out->pszContentType = a.str(der_oid_text(info.expect(kOid)));
            if (info.optional(0xA0, t)) {
                DerReader c(t);
                Tlv data = c.expect(kOctetString);
                c.end();
                a.blob(out->Content, data.content, data.len);
            }
            info.end();
            return;
        }
        case Kind::kCertToBeSigned:
        case Kind::kCrlToBeSigned: {
            Tlv tbs = (flags & CRYPT_DECODE_TO_BE_SIGNED_FLAG) ? der_single(p, n, kSequence)
                                                               : split_signed(p, n).tbs;
            if (kind == Kind::kCertToBeSigned) {
                decode_cert_info(a, tbs, *a.make<CERT_INFO>());
            } else {
                decode_crl_info(a, tbs, *a.make<CRL_INFO>());
            }
            return;
        }
        case Kind::kPublicKeyInfo:
            decode_spki(a, der_single(p, n, kSequence), *a.make<CERT_PUBLIC_KEY_INFO>());
            return;
        default:
            fail(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));  // no decoder for this type
    }
}

void check_encoding_type(DWORD enc) {
    if ((enc & (X509_ASN_ENCODING | PKCS_7_ASN_ENCODING)) == 0) {
        fail(E_INVALIDARG);
    }
}

}  // namespace

}  // namespace trv::capi

using namespace trv::capi;

extern "C" {

BOOL WINAPI CryptEncodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                const void* pvStructInfo, DWORD dwFlags,
                                PCRYPT_ENCODE_PARA pEncodePara, void* pvEncoded,
                                DWORD* pcbEncoded) {
    return trv::guarded([&] {
        check_encoding_type(dwCertEncodingType);
        if (pcbEncoded == nullptr) {
            trv::fail(E_INVALIDARG);
        }
        Bytes der = encode(kind_of(lpszStructType), pvStructInfo);
        if (dwFlags & CRYPT_ENCODE_ALLOC_FLAG) {
            if (pvEncoded == nullptr) {
                trv::fail(E_INVALIDARG);
            }
            void* block = pEncodePara != nullptr && pEncodePara->pfnAlloc != nullptr
                              ? pEncodePara->pfnAlloc(der.size())
                              : LocalAlloc(LMEM_FIXED, der.size());
            if (block == nullptr) {
                trv::fail(E_OUTOFMEMORY);
            }
            memcpy(block, der.data(), der.size());
            *static_cast<void**>(pvEncoded) = block;
            *pcbEncoded = static_cast<DWORD>(der.size());
            return;
        }
        emit_bytes(der, pvEncoded, pcbEncoded);
    });
}

BOOL WINAPI CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                              const void* pvStructInfo, BYTE* pbEncoded, DWORD* pcbEncoded) {
    return CryptEncodeObjectEx(dwCertEncodingType, lpszStructType, pvStructInfo, 0, nullptr,
                               pbEncoded, pcbEncoded);
}

BOOL WINAPI CryptDecodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                const BYTE* pbEncoded, DWORD cbEncoded, DWORD dwFlags,
                                PCRYPT_DECODE_PARA pDecodePara, void* pvStructInfo,
                                DWORD* pcbStructInfo) {
    return trv::guarded([&] {
        check_encoding_type(dwCertEncodingType);
        if (pbEncoded == nullptr && cbEncoded > 0) {
            trv::fail(E_INVALIDARG);
        }
        Kind kind = kind_of(lpszStructType);
        if (kind == Kind::kNone) {
            trv::fail(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
        }
        auto fill = [&](Arena& a) { decode(kind, pbEncoded, cbEncoded, dwFlags, a); };
        if ((dwFlags & CRYPT_DECODE_ALLOC_FLAG) && pDecodePara != nullptr &&
            pDecodePara->pfnAlloc != nullptr) {
            if (pvStructInfo == nullptr || pcbStructInfo == nullptr) {
                trv::fail(E_INVALIDARG);
            }
            Arena measure;
            fill(measure);
            BYTE* block = static_cast<BYTE*>(pDecodePara->pfnAlloc(measure.size()));
            if (block == nullptr) {
                trv::fail(E_OUTOFMEMORY);
            }
            Arena real(block, measure.size());
            fill(real);
            *static_cast<void**>(pvStructInfo) = block;
            *pcbStructInfo = static_cast<DWORD>(measure.size());
            return;
        }
        emit_struct(fill, pvStructInfo, pcbStructInfo, (dwFlags & CRYPT_DECODE_ALLOC_FLAG) != 0);
    });
}

BOOL WINAPI CryptDecodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                              const BYTE* pbEncoded, DWORD cbEncoded, DWORD dwFlags,
                              void* pvStructInfo, DWORD* pcbStructInfo) {
    // The plain form allocates nothing: the ALLOC flag belongs to the Ex form.
    return CryptDecodeObjectEx(dwCertEncodingType, lpszStructType, pbEncoded, cbEncoded,
                               dwFlags & ~static_cast<DWORD>(CRYPT_DECODE_ALLOC_FLAG), nullptr,
                               pvStructInfo, pcbStructInfo);
}

}  // extern "C"
