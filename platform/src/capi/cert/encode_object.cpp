// CryptEncodeObject(Ex) and CryptDecodeObject(Ex) for the structure types the system uses, through
// the ASN.1 runtime's types. Decoded structures are laid out self-contained (every pointer inside
// the one output block); encodings are DER. Signer infos and attributes are also read in BER, as
// messages carry them. CRYPT_DECODE_NOCOPY_FLAG is accepted and the data is copied anyway, which
// callers cannot tell apart except by the size they are asked for.
#include <cstring>
#include <functional>

#include "asn1data/tsp.h"
#include "capi/cert/cert_impl.h"

namespace trv::capi {

namespace {

using namespace asn1data;

// Struct types not in the public header but known here.
const uintptr_t kStructUtcTime = 17;
// Both constants serve as case labels in kind_of, so a new number added here does nothing until
// kind_of maps it to a Kind.
const uintptr_t kStructMultiByteUint = 38;

using Fill = std::function<void(Arena&)>;

// Guards the unsigned to signed step for versions and path lengths: 0x7FFFFFFF passes, while
// 0x80000000 would turn negative in the encoding and fails instead.
int to_int(DWORD v) {
    if (v > 0x7FFFFFFFu) {
        fail(E_INVALIDARG);
    }
    return static_cast<int>(v);
}

// The counterpart of to_int on the decoding side. Without it a decoded -1 would reach the caller
// as 0xFFFFFFFF.
DWORD to_dword(int v) {
    if (v < 0) {
        fail(CRYPT_E_ASN1_CONSTRAINT);  // a count or version below zero
    }
    return static_cast<DWORD>(v);
}

// ---- names ----

// X509_NAME keeps single-byte strings as they are, BMPString as 16-bit units, UniversalString as
// 32-bit units and UTF8String as UTF-16 units (as CryptoAPI does); X509_UNICODE_NAME gives every
// string type as a NUL-terminated wchar_t string (cbData without the NUL).
void fill_name(Arena& a, const ASN1T_Name& name, CERT_NAME_INFO& out, bool unicode) {
    // Walks the RDNs and then the attributes of each, taking every array from the arena. It runs
    // once to measure and once to write, so the allocations must depend on nothing but name and
    // unicode.
    size_t rdns = rtSeqOfCount(name.u.rdnSequence);
    out.cRDN = static_cast<DWORD>(rdns);
    out.rgRDN = a.make<CERT_RDN>(rdns);
    for (size_t i = 0; i < rdns; ++i) {
        auto set = static_cast<ASN1TSeqOfList>(rtSeqOfGet(name.u.rdnSequence, i));
        size_t n = rtSeqOfCount(set);
        out.rgRDN[i].cRDNAttr = static_cast<DWORD>(n);
        out.rgRDN[i].rgRDNAttr = a.make<CERT_RDN_ATTR>(n);
        for (size_t k = 0; k < n; ++k) {
            const auto* atv = rtSeqOfAt<ASN1T_AttributeTypeAndValue>(set, k);
            CERT_RDN_ATTR& attr = out.rgRDN[i].rgRDNAttr[k];
            attr.pszObjId = oid_text(a, atv->type);
            // The type of the encoded string is reported even when the text itself is handed out
            // as wchar_t, so encode_name can later restore the same string type from dwValueType.
            attr.dwValueType = rdn_type_of(atv->value);
            DWORD type = attr.dwValueType;
            // This test comes first because a value of no known type has no text to convert. It
            // goes out as its own encoding, which encode_name takes back byte for byte.
            if (type == CERT_RDN_ENCODED_BLOB) {
                fill_open(a, atv->value, attr.Value);
            } else if (unicode && is_string_type(type)) {
                std::wstring w = string_text(atv->value);
                attr.Value.pbData = reinterpret_cast<BYTE*>(a.wstr(w));
                attr.Value.cbData = static_cast<DWORD>(w.size() * sizeof(wchar_t));
            } else if (type == CERT_RDN_BMP_STRING || type == CERT_RDN_UTF8_STRING) {
                // The text takes a detour through UTF-8 because the runtime's converter starts
                // there. A character above U+FFFF becomes a surrogate pair: U+1F600 gives two
                // units, D83D DE00.
                std::string utf8 = wide_to_utf8(string_text(atv->value));
                std::vector<uint16_t> units;
                if (rtUTF8ToUTF16(utf8.data(), utf8.size(), &units) != ASN_OK) {
                    fail(CRYPT_E_ASN1_CORRUPT);
                }
                // One unit more than the text is reserved for the terminator, and cbData leaves it
                // out. For the pair D83D DE00 that means three units reserved and a cbData of 4.
                auto* p = a.make<uint16_t>(units.size() + 1);
                std::copy(units.begin(), units.end(), p);
                attr.Value.pbData = reinterpret_cast<BYTE*>(p);
                attr.Value.cbData = static_cast<DWORD>(units.size() * 2);
            } else if (type == CERT_RDN_UNIVERSAL_STRING) {
                std::wstring w = string_text(atv->value);
                // Here each character takes one 32-bit unit, so three characters reserve four
                // units and give a cbData of 12.
                auto* p = a.make<char32_t>(w.size() + 1);
                std::copy(w.begin(), w.end(), p);
                attr.Value.pbData = reinterpret_cast<BYTE*>(p);
                attr.Value.cbData = static_cast<DWORD>(w.size() * 4);
            } else {
                // Single-byte strings and octet strings: the content, NUL-terminated.
                const BYTE* c = nullptr;
                size_t len = 0;
                content_of(atv->value, c, len);
                BYTE* p = static_cast<BYTE*>(a.alloc(len + 1, 1));
                // An empty value still gets its one terminator byte, but there is nothing to copy
                // and c may still be null.
                if (len > 0) {
                    memcpy(p, c, len);
                }
                attr.Value.pbData = p;
                attr.Value.cbData = static_cast<DWORD>(len);
            }
        }
    }
}

// The characters of a caller's attribute value, in the unit its form and type give.
std::wstring attr_text(const CERT_RDN_ATTR& attr, DWORD type, bool unicode) {
    // The reverse of the conversions in fill_name: it turns the caller's bytes into wide text,
    // which string_value then encodes under the chosen tag. cbData counts bytes in every form, so
    // each branch divides by its own unit size and an incomplete last unit is dropped.
    const BYTE* p = bytes_of(attr.Value);
    if (unicode) {
        const auto* w = reinterpret_cast<const wchar_t*>(p);
        size_t n = attr.Value.cbData / sizeof(wchar_t);
        // The text ends at the first NUL or at cbData, whichever comes first. A caller who counts
        // the terminator, say "AB" given as three characters, still gets a two-character value
        // with no NUL inside the name.
        size_t len = 0;
        while (len < n && w[len] != 0) {
            ++len;
        }
        return std::wstring(w, w + len);
    }
    if (type == CERT_RDN_BMP_STRING || type == CERT_RDN_UTF8_STRING) {
        std::string utf8;
        if (rtUTF16ToUTF8(reinterpret_cast<const uint16_t*>(p), attr.Value.cbData / 2, &utf8) !=
            ASN_OK) {
            fail(CRYPT_E_INVALID_X500_STRING);  // a lone surrogate
        }
        return utf8_to_wide(utf8);
    }
    if (type == CERT_RDN_UNIVERSAL_STRING) {
        const auto* u = reinterpret_cast<const char32_t*>(p);
        return std::wstring(u, u + attr.Value.cbData / 4);
    }
    // Each byte widens to the character of the same number, so 0xE9 becomes U+00E9. BYTE is
    // unsigned, which keeps high bytes from turning negative.
    return std::wstring(p, p + attr.Value.cbData);
}

// Builds each attribute value as a finished encoding first and leaves the assembly of the name to
// name_encoding. Arrays with a count but no pointer are refused before they are read; a count of
// zero with a null pointer is accepted.
Bytes encode_name(const CERT_NAME_INFO& info, bool unicode) {
    if (info.cRDN > 0 && info.rgRDN == nullptr) {
        fail(E_INVALIDARG);
    }
    Asn1Scope s;
    // Sized up front so that rdns[i] exists for every RDN, including one without attributes.
    NameRdns rdns(info.cRDN);
    for (DWORD i = 0; i < info.cRDN; ++i) {
        const CERT_RDN& rdn = info.rgRDN[i];
        if (rdn.cRDNAttr > 0 && rdn.rgRDNAttr == nullptr) {
            fail(E_INVALIDARG);
        }
        for (DWORD k = 0; k < rdn.cRDNAttr; ++k) {
            const CERT_RDN_ATTR& attr = rdn.rgRDNAttr[k];
            // The high bits of dwValueType can carry CERT_RDN flags beside the type. Left in
            // place, they would make every comparison below miss.
            DWORD type = attr.dwValueType & CERT_RDN_TYPE_MASK;
            Bytes value;
            if (type == CERT_RDN_ENCODED_BLOB) {
                // The caller's bytes are taken as a complete encoding, tag and length included,
                // and nothing here parses them.
                value.assign(bytes_of(attr.Value), bytes_of(attr.Value) + attr.Value.cbData);
            } else if (type == CERT_RDN_OCTET_STRING) {
                ASN1TDynOctStr octets{attr.Value.cbData, bytes_of(attr.Value)};
                value = encode_value(TOctStr_it(), &octets);
            } else if (type == CERT_RDN_ANY_TYPE) {
                // The value type is chosen here: printable text stays PrintableString.
                std::wstring text = attr_text(attr, type, unicode);
                // string_fits decides by the characters alone: text that PrintableString can hold
                // gets that type, and one character outside its set, such as '@', moves the whole
                // value to UTF8String.
                bool printable = string_fits(V_ASN1_PRINTABLESTRING, text);
                value = string_value(printable ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING, text);
            } else if (int tag = tag_of_rdn_type(type); tag != 0) {
                value = string_value(tag, attr_text(attr, type, unicode));
            } else {
                fail(E_INVALIDARG);
            }
            rdns[i].push_back(new_name_attr(s, attr.pszObjId, value));
        }
    }
    return name_encoding(s, rdns);
}

// ---- signer infos ----

template <class Info>
void fill_signer_common(Arena& a, const ASN1T_SignerInfoAsReceived& si, Info& out) {
    // The plain cast relies on decode_signer having refused a negative version already. Info is
    // either signer structure; both use the same names for these members, and the caller fills the
    // signer's identity itself.
    out.dwVersion = static_cast<DWORD>(si.version);
    fill_algorithm(a, si.digestAlgorithm, out.HashAlgorithm);
    fill_algorithm(a, si.signatureAlgorithm, out.HashEncryptionAlgorithm);
    fill_octets(a, si.signature, out.EncryptedHash);
    fill_attributes(a, si.signedAttrs, out.AuthAttrs);
    fill_attributes(a, si.unsignedAttrs, out.UnauthAttrs);
}

// Shared by both signer kinds. The result belongs to the scope, so it must not be used after s is
// gone.
const ASN1T_SignerInfoAsReceived* decode_signer(Asn1Scope& s, const BYTE* p, size_t n) {
    auto* si = s.make<ASN1T_SignerInfoAsReceived>();
    s.decode_ber(SignerInfoAsReceived_it(), p, n, si);
    // Called only for its check: a negative version fails here, before any layout starts, and the
    // converted value is not needed.
    to_dword(si->version);
    return si;
}

// The attributes keep the order given: a signer encoded again after decoding keeps the bytes its
// signature covers.
template <class Info>
Bytes encode_signer(Asn1Scope& s, const Info& in, ASN1T_SignerInfoAsReceived& si) {
    // The caller must have set si.sid and zeroed the rest of si, because fields with nothing to
    // carry are simply left alone here.
    si.version = to_int(in.dwVersion);
    set_algorithm(s, in.HashAlgorithm, si.digestAlgorithm);
    // With no attributes the list stays null, so the optional field is left out of the encoding
    // instead of appearing as an empty set.
    if (in.AuthAttrs.cAttr > 0) {
        si.signedAttrs = attribute_list(s, in.AuthAttrs.cAttr, in.AuthAttrs.rgAttr);
    }
    set_algorithm(s, in.HashEncryptionAlgorithm, si.signatureAlgorithm);
    set_octets(s, bytes_of(in.EncryptedHash), in.EncryptedHash.cbData, si.signature);
    if (in.UnauthAttrs.cAttr > 0) {
        si.unsignedAttrs = attribute_list(s, in.UnauthAttrs.cAttr, in.UnauthAttrs.rgAttr);
    }
    return encode_value(SignerInfoAsReceived_it(), &si);
}

// Fills the issuer-and-serial choice for both signer kinds. The issuer blob must already be an
// encoded Name, as it is placed into the message as an open value and not rebuilt from its parts.
void set_issuer_serial(Asn1Scope& s, const CERT_NAME_BLOB& issuer, const CRYPT_INTEGER_BLOB& serial,
                       ASN1T_SignerIdentifierEncodedName& sid) {
    sid.t = T_SignerIdentifier_issuerAndSerialNumber;
    sid.u.issuerAndSerialNumber = s.make<ASN1T_IssuerAndSerialNumberEncodedName>();
    set_open(s, issuer, sid.u.issuerAndSerialNumber->issuer);
    // The serial is read as a signed number, so a blob whose top byte has its high bit set stands
    // for a negative serial.
    sid.u.issuerAndSerialNumber->serialNumber = integer_text(s, serial, false);
}

// ---- dispatch ----

enum class Kind {
    // The result of kind_of for a type it does not know. The encoder and the decoder both answer
    // it with ERROR_FILE_NOT_FOUND.
    kNone,
    // The signed and unsigned integers share their code in encode and decode; the Kind only sets a
    // flag there. The bit string, time, and name pairs below work the same way.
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
    // This kind, the CRL one and the public key one have a case in decode only. In encode they
    // reach the default branch and fail as unsupported.
    kCertToBeSigned,
    kCrlToBeSigned,
    kPublicKeyInfo,
};

Kind kind_of(LPCSTR type) {
    if (type == nullptr) {
        return Kind::kNone;
    }
    uintptr_t id = reinterpret_cast<uintptr_t>(type);
    // CryptoAPI passes either a small number cast to a pointer or a real string. Values up to
    // 0xFFFF are numbers and must never be dereferenced, so the string comparison happens only
    // above that.
    if (id > 0xFFFF) {
        static const struct {
            const char* oid;
            Kind kind;
        } kByOid[] = {
            {"2.5.29.19", Kind::kBasicConstraints2},     {"2.5.29.15", Kind::kKeyUsage},
            {"2.5.29.37", Kind::kEnhancedKeyUsage},      {"2.5.29.14", Kind::kOctetString},
            {"2.5.29.20", Kind::kMultiByteUint},         {"1.2.840.113549.1.9.5", Kind::kUtcTime},
            {"1.2.840.113549.1.9.4", Kind::kOctetString}};
        // The match is on the exact dotted text. An OID that is not in the table is unknown even
        // if a numeric type for the same structure exists.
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

// The Kind alone decides which structure in is read as, so the caller's type and pointer must
// belong together; nothing here can detect a mismatch. A null in fails before the type is looked
// at, so it gives E_INVALIDARG even for an unknown type.
Bytes encode(Kind kind, const void* in) {
    if (in == nullptr) {
        fail(E_INVALIDARG);
    }
    // Holds the runtime values the helpers build for this one call. The encoding is returned as
    // separate bytes, so the scope may end with the function.
    Asn1Scope s;
    switch (kind) {
        case Kind::kMultiByteInt:
        case Kind::kMultiByteUint: {
            // The flag tells integer_text how to read the top bit. In CryptoAPI's terms a one-byte
            // blob FF is -1 as an integer and 255 as an unsigned one.
            const char* text = integer_text(s, *static_cast<const CRYPT_INTEGER_BLOB*>(in),
                                            kind == Kind::kMultiByteUint);
            return encode_value(BigInteger_it(), &text);
        }
        case Kind::kInteger: {
            // Copied into the runtime's own integer type first, since the encoder is given a
            // pointer and reads whatever width that type has.
            ASN1INT v = *static_cast<const int*>(in);
            return encode_value(TInt_it(), &v);
        }
        case Kind::kOctetString: {
            const auto& b = *static_cast<const CRYPT_DATA_BLOB*>(in);
            ASN1TDynOctStr octets{b.cbData, bytes_of(b)};
            return encode_value(OctetString_it(), &octets);
        }
        case Kind::kBits:
        case Kind::kKeyUsage: {
            const auto& b = *static_cast<const CRYPT_BIT_BLOB*>(in);
            // A bit string may leave at most 7 bits of its last byte unused, and an empty one has
            // no last byte to leave bits in. The size limit keeps the bit count in range:
            // 0x0FFFFFFF bytes give 0x7FFFFFF8 bits, while 0x20000000 bytes would wrap to 0.
            if ((b.cbData > 0 && b.pbData == nullptr) || b.cUnusedBits > 7 ||
                (b.cbData == 0 && b.cUnusedBits != 0) || b.cbData > 0x0FFFFFFFu) {
                fail(E_INVALIDARG);
            }
            // The runtime counts bits and not bytes: 2 bytes with 3 unused bits become 2 * 8 - 3 =
            // 13 bits.
            ASN1TDynBitStr bits{b.cbData * 8 - b.cUnusedBits, b.pbData};
            // Named bit lists drop trailing zero bits in DER (key usage).
            return encode_value(kind == Kind::kKeyUsage ? KeyUsage_it() : BitString_it(), &bits);
        }
        case Kind::kSequenceOfAny: {
            const auto& seq = *static_cast<const CRYPT_SEQUENCE_OF_ANY*>(in);
            if (seq.cValue > 0 && seq.rgValue == nullptr) {
                fail(E_INVALIDARG);
            }
            ASN1T_SeqOfOpenType list = s.new_list();
            for (DWORD i = 0; i < seq.cValue; ++i) {
                auto* value = s.make<ASN1TOpenType>();
                // Each element must already be a complete encoding; only the outer SEQUENCE is
                // added around them.
                set_open(s, seq.rgValue[i], *value);
                s.append(list, value);
            }
            return encode_value(SeqOfOpenType_it(), &list);
        }
        case Kind::kAlgorithm: {
            ASN1T_AlgorithmIdentifier alg{};
            // alg starts zeroed, so whatever set_algorithm does not set is absent from the
            // encoding.
            set_algorithm(s, *static_cast<const CRYPT_ALGORITHM_IDENTIFIER*>(in), alg);
            return encode_value(AlgorithmIdentifier_it(), &alg);
        }
        case Kind::kAttribute:
            return encode_value(Attribute_it(),
                                new_attribute(s, *static_cast<const CRYPT_ATTRIBUTE*>(in)));
        case Kind::kAttributes: {
            const auto& attrs = *static_cast<const CRYPT_ATTRIBUTES*>(in);
            // The order given here does not survive: SignedAttributes_it writes a sorted set.
            // encode_signer differs on purpose, since there the bytes under a signature must stay
            // as they were.
            ASN1TSeqOfList list = attribute_list(s, attrs.cAttr, attrs.rgAttr);
            return encode_value(SignedAttributes_it(), &list);  // a SET OF in DER order
        }
        case Kind::kChoiceOfTime:
        case Kind::kUtcTime: {
            ASN1T_Time time{};
            // The last argument asks for UTCTime and is set only for the kind that permits no
            // other form; kChoiceOfTime leaves the choice to set_time.
            set_time(s, *static_cast<const FILETIME*>(in), time, kind == Kind::kUtcTime);
            return encode_value(Time_it(), &time);
        }
        case Kind::kName:
            return encode_name(*static_cast<const CERT_NAME_INFO*>(in), false);
        case Kind::kUnicodeName:
            return encode_name(*static_cast<const CERT_NAME_INFO*>(in), true);
        case Kind::kExtensions: {
            const auto& e = *static_cast<const CERT_EXTENSIONS*>(in);
            if (e.cExtension > 0 && e.rgExtension == nullptr) {
                fail(E_INVALIDARG);
            }
            ASN1T_Extensions list = s.new_list();
            for (DWORD i = 0; i < e.cExtension; ++i) {
                const CERT_EXTENSION& x = e.rgExtension[i];
                auto* ext = s.make<ASN1T_Extension>();
                ext->extnID = oid_of(x.pszObjId);
                // A BOOL counts as true for any nonzero value, so it is reduced to 1 before the
                // encoder sees it.
                ext->critical = x.fCritical ? 1 : 0;
                // The value is the extension's inner encoding, carried as the content of an OCTET
                // STRING. The caller supplies the inner bytes without that wrapper.
                set_octets(s, bytes_of(x.Value), x.Value.cbData, ext->extnValue);
                s.append(list, ext);
            }
            return encode_value(Extensions_it(), &list);
        }
        case Kind::kBasicConstraints2: {
            const auto& bc = *static_cast<const CERT_BASIC_CONSTRAINTS2_INFO*>(in);
            ASN1T_BasicConstraints value{};
            value.cA = bc.fCA ? 1 : 0;
            // The number is looked at only when the flag is set, so a stray value beside a false
            // flag cannot fail the call. The flag is what separates a limit of 0 from no limit at
            // all.
            ASN1INT pathLen = bc.fPathLenConstraint ? to_int(bc.dwPathLenConstraint) : 0;
            // The structure keeps a pointer to the local, and null means the field is absent.
            // pathLen must therefore stay alive until encode_value returns.
            value.pathLenConstraint = bc.fPathLenConstraint ? &pathLen : nullptr;
            return encode_value(BasicConstraints_it(), &value);
        }
        case Kind::kEnhancedKeyUsage: {
            const auto& u = *static_cast<const CERT_ENHKEY_USAGE*>(in);
            if (u.cUsageIdentifier > 0 && u.rgpszUsageIdentifier == nullptr) {
                fail(E_INVALIDARG);
            }
            ASN1T_ExtKeyUsageSyntax list = s.new_list();
            for (DWORD i = 0; i < u.cUsageIdentifier; ++i) {
                // The list holds pointers, so every OID needs its own object in the scope; a loop
                // local would be gone by the time the list is encoded.
                auto* oid = s.make<ASN1OBJID>();
                *oid = oid_of(u.rgpszUsageIdentifier[i]);
                s.append(list, oid);
            }
            return encode_value(ExtKeyUsageSyntax_it(), &list);
        }
        case Kind::kCmsSignerInfo: {
            const auto& info = *static_cast<const CMSG_CMS_SIGNER_INFO*>(in);
            // Zeroed first, as encode_signer relies on the optional fields being empty.
            ASN1T_SignerInfoAsReceived si{};
            if (info.SignerId.dwIdChoice == CERT_ID_ISSUER_SERIAL_NUMBER) {
                set_issuer_serial(s, info.SignerId.IssuerSerialNumber.Issuer,
                                  info.SignerId.IssuerSerialNumber.SerialNumber, si.sid);
            } else if (info.SignerId.dwIdChoice == CERT_ID_KEY_IDENTIFIER) {
                // The choice tag and the union member must be set together, because the encoder
                // picks the member by the tag.
                si.sid.t = T_SignerIdentifier_subjectKeyIdentifier;
                si.sid.u.subjectKeyIdentifier = s.make<ASN1TDynOctStr>();
                set_octets(s, bytes_of(info.SignerId.KeyId), info.SignerId.KeyId.cbData,
                           *si.sid.u.subjectKeyIdentifier);
            } else {
                fail(E_INVALIDARG);
            }
            return encode_signer(s, info, si);
        }
        case Kind::kPkcs7SignerInfo: {
            const auto& info = *static_cast<const CMSG_SIGNER_INFO*>(in);
            ASN1T_SignerInfoAsReceived si{};
            // This structure has no choice of identifier, so the signer is always named by issuer
            // and serial.
            set_issuer_serial(s, info.Issuer, info.SerialNumber, si.sid);
            return encode_signer(s, info, si);
        }
        case Kind::kTimeRequest: {
            const auto& r = *static_cast<const CRYPT_TIME_STAMP_REQUEST_INFO*>(in);
            ASN1T_TimeStampAuthenticodeRequest req{};
            req.countersignatureType = oid_of(r.pszTimeStampAlgorithm);
            // As with signer infos, no attributes means that the field is left out.
            if (r.cAttribute > 0) {
                req.attributes = attribute_list(s, r.cAttribute, r.rgAttribute);
            }
            // ContentInfo { contentType, [0] EXPLICIT OCTET STRING of the data }
            req.content.contentType = oid_of(r.pszContentType);
            ASN1TDynOctStr data{r.Content.cbData, bytes_of(r.Content)};
            // The data is encoded on its own first and then placed as an open value. Three bytes
            // 01 02 03 become 04 05 with nothing more than tag and length added: 04 03 01 02 03.
            Bytes content = encode_value(OctetString_it(), &data);
            // The blob only points into content, which is why content is a named local that lives
            // until the request is encoded below.
            set_open(s, CRYPTOAPI_BLOB{static_cast<DWORD>(content.size()), content.data()},
                     req.content.content);
            return encode_value(TimeStampAuthenticodeRequest_it(), &req);
        }
        default:
            fail(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));  // no encoder for this type
    }
}

// Reads the input once into the scope and gives the code that lays the result out (run twice by
// the output conventions).
Fill decode(Kind kind, const BYTE* p, size_t n, DWORD flags, Asn1Scope& s) {
    // Parsing and checks that can fail early belong outside the returned code, and the layout
    // belongs inside it. The returned code holds bare pointers into s, so it must not be called
    // after s ends, and it must make the same allocations on each run.
    switch (kind) {
        case Kind::kMultiByteInt:
        case Kind::kMultiByteUint: {
            const char* text = nullptr;
            s.decode(BigInteger_it(), p, n, &text);
            bool uint = kind == Kind::kMultiByteUint;
            return [text, uint](Arena& a) {
                // The CryptoAPI structure is the first thing taken from the arena here and in the
                // other cases, so it sits at the start of the block the caller receives; its data
                // follows.
                fill_integer(a, text, *a.make<CRYPT_INTEGER_BLOB>(), uint);
            };
        }
        case Kind::kInteger: {
            ASN1INT v = 0;
            s.decode(TInt_it(), p, n, &v);
            return [v](Arena& a) { *a.make<int32_t>() = v; };
        }
        case Kind::kOctetString: {
            auto* v = s.decode_new<ASN1TDynOctStr>(OctetString_it(), p, n);
            return [v](Arena& a) { fill_octets(a, *v, *a.make<CRYPT_DATA_BLOB>()); };
        }
        case Kind::kBits:
        case Kind::kKeyUsage: {
            // Both kinds are read as a plain bit string. The dropping of trailing zero bits
            // matters only when encoding.
            auto* v = s.decode_new<ASN1TDynBitStr>(BitString_it(), p, n);
            return [v](Arena& a) { fill_bits(a, *v, *a.make<CRYPT_BIT_BLOB>()); };
        }
        case Kind::kSequenceOfAny: {
            ASN1T_SeqOfOpenType list = nullptr;
            s.decode(SeqOfOpenType_it(), p, n, &list);
            return [list](Arena& a) {
                auto* out = a.make<CRYPT_SEQUENCE_OF_ANY>();
                size_t count = rtSeqOfCount(list);
                out->cValue = static_cast<DWORD>(count);
                out->rgValue = a.make<CRYPT_DER_BLOB>(count);
                for (size_t i = 0; i < count; ++i) {
                    // Elements are handed out as whole encodings, the form in which the encoder
                    // accepts them.
                    fill_open(a, *rtSeqOfAt<ASN1TOpenType>(list, i), out->rgValue[i]);
                }
            };
        }
        case Kind::kAlgorithm: {
            auto* v = s.decode_new<ASN1T_AlgorithmIdentifier>(AlgorithmIdentifier_it(), p, n);
            return [v](Arena& a) { fill_algorithm(a, *v, *a.make<CRYPT_ALGORITHM_IDENTIFIER>()); };
        }
        case Kind::kAttribute: {
            auto* v = s.make<ASN1T_Attribute>();
            // Read in BER, so the attribute object is made first and filled by decode_ber instead
            // of going through decode_new.
            s.decode_ber(Attribute_it(), p, n, v);
            return [v](Arena& a) { fill_attribute(a, *v, *a.make<CRYPT_ATTRIBUTE>()); };
        }
        case Kind::kAttributes: {
            ASN1TSeqOfList list = nullptr;
            s.decode_ber(SignedAttributes_it(), p, n, &list);
            return [list](Arena& a) { fill_attributes(a, list, *a.make<CRYPT_ATTRIBUTES>()); };
        }
        case Kind::kChoiceOfTime:
        case Kind::kUtcTime: {
            auto* v = s.make<ASN1T_Time>();
            if (kind == Kind::kUtcTime) {
                // UTCTime_it reads just the inner type, so the choice tag is set by hand.
                // file_time needs it to know which member holds the time.
                v->t = T_Time_utcTime;
                s.decode(UTCTime_it(), p, n, &v->u.utcTime);
            } else {
                s.decode(Time_it(), p, n, v);
            }
            // Converted once here and captured by value, so a time that cannot be converted fails
            // before anything is measured, and the layout code needs nothing from the scope.
            FILETIME ft = file_time(*v);
            return [ft](Arena& a) { *a.make<FILETIME>() = ft; };
        }
        case Kind::kName:
        case Kind::kUnicodeName: {
            auto* v = s.decode_new<ASN1T_Name>(Name_it(), p, n);
            bool unicode = kind == Kind::kUnicodeName;
            // Both name kinds give the same CERT_NAME_INFO; the flag only changes how fill_name
            // lays out the string values.
            return [v, unicode](Arena& a) { fill_name(a, *v, *a.make<CERT_NAME_INFO>(), unicode); };
        }
        case Kind::kExtensions: {
            ASN1T_Extensions list = nullptr;
            s.decode(Extensions_it(), p, n, &list);
            return [list](Arena& a) {
                auto* out = a.make<CERT_EXTENSIONS>();
                // The count and the array pointer are passed as separate references, since they
                // are separate members of the output structure.
                fill_extensions(a, list, out->cExtension, out->rgExtension);
            };
        }
        case Kind::kBasicConstraints2: {
            auto* v = s.decode_new<ASN1T_BasicConstraints>(BasicConstraints_it(), p, n);
            // Checked outside the returned code, so a negative length fails before layout starts.
            // An absent limit gives 0, and only fPathLenConstraint tells it apart from a real 0.
            DWORD pathLen = v->pathLenConstraint != nullptr ? to_dword(*v->pathLenConstraint) : 0;
            return [v, pathLen](Arena& a) {
                auto* out = a.make<CERT_BASIC_CONSTRAINTS2_INFO>();
                out->fCA = v->cA ? TRUE : FALSE;
                out->fPathLenConstraint = v->pathLenConstraint != nullptr ? TRUE : FALSE;
                out->dwPathLenConstraint = pathLen;
            };
        }
        case Kind::kEnhancedKeyUsage: {
            ASN1T_ExtKeyUsageSyntax list = nullptr;
            s.decode(ExtKeyUsageSyntax_it(), p, n, &list);
            return [list](Arena& a) {
                auto* out = a.make<CERT_ENHKEY_USAGE>();
                size_t count = rtSeqOfCount(list);
                out->cUsageIdentifier = static_cast<DWORD>(count);
                // The array of pointers is taken before the texts it points to, and both come from
                // the same arena, which keeps the result in one block.
                out->rgpszUsageIdentifier = a.make<LPSTR>(count);
                for (size_t i = 0; i < count; ++i) {
                    out->rgpszUsageIdentifier[i] = oid_text(a, *rtSeqOfAt<ASN1OBJID>(list, i));
                }
            };
        }
        case Kind::kCmsSignerInfo: {
            const ASN1T_SignerInfoAsReceived* si = decode_signer(s, p, n);
            return [si](Arena& a) {
                auto* out = a.make<CMSG_CMS_SIGNER_INFO>();
                // The identifier is a choice of two, so whatever is not issuer and serial is read
                // as a key identifier.
                if (si->sid.t == T_SignerIdentifier_issuerAndSerialNumber) {
                    out->SignerId.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
                    fill_open(a, si->sid.u.issuerAndSerialNumber->issuer,
                              out->SignerId.IssuerSerialNumber.Issuer);
                    fill_integer(a, si->sid.u.issuerAndSerialNumber->serialNumber,
                                 out->SignerId.IssuerSerialNumber.SerialNumber);
                } else {
                    out->SignerId.dwIdChoice = CERT_ID_KEY_IDENTIFIER;
                    fill_octets(a, *si->sid.u.subjectKeyIdentifier, out->SignerId.KeyId);
                }
                fill_signer_common(a, *si, *out);
            };
        }
        case Kind::kPkcs7SignerInfo: {
            const ASN1T_SignerInfoAsReceived* si = decode_signer(s, p, n);
            // This has to be settled before the code below is returned, as that code reads the
            // issuer and serial member of the union without looking at the tag.
            if (si->sid.t != T_SignerIdentifier_issuerAndSerialNumber) {
                fail(CRYPT_E_ASN1_BADTAG);  // PKCS #7 signers name issuer and serial only
            }
            return [si](Arena& a) {
                auto* out = a.make<CMSG_SIGNER_INFO>();
                fill_open(a, si->sid.u.issuerAndSerialNumber->issuer, out->Issuer);
                fill_integer(a, si->sid.u.issuerAndSerialNumber->serialNumber, out->SerialNumber);
                fill_signer_common(a, *si, *out);
            };
        }
        case Kind::kTimeRequest: {
            auto* req = s.decode_new<ASN1T_TimeStampAuthenticodeRequest>(
                TimeStampAuthenticodeRequest_it(), p, n);
            // The content field holds another encoding, so a second decode takes the OCTET STRING
            // wrapper off: 04 03 01 02 03 yields the three data bytes.
            auto* data = s.decode_new<ASN1TDynOctStr>(OctetString_it(), req->content.content.data,
                                                      req->content.content.numocts);
            return [req, data](Arena& a) {
                auto* out = a.make<CRYPT_TIME_STAMP_REQUEST_INFO>();
                out->pszTimeStampAlgorithm = oid_text(a, req->countersignatureType);
                // The request structure has a count and a pointer of its own instead of a
                // CRYPT_ATTRIBUTES. The local only carries the two over; the array it points to
                // lives in the arena.
                CRYPT_ATTRIBUTES attrs{};
                fill_attributes(a, req->attributes, attrs);
                out->cAttribute = attrs.cAttr;
                out->rgAttribute = attrs.rgAttr;
                out->pszContentType = oid_text(a, req->content.contentType);
                fill_octets(a, *data, out->Content);
            };
        }
        case Kind::kCertToBeSigned: {
            const auto& tbs =
                decode_certificate(s, p, n, (flags & CRYPT_DECODE_TO_BE_SIGNED_FLAG) != 0);
            // Captured by reference, so the decoded certificate must live as long as the scope,
            // just like the pointers in the other cases.
            return [&tbs](Arena& a) { fill_cert_info(a, tbs, *a.make<CERT_INFO>()); };
        }
        case Kind::kCrlToBeSigned: {
            const auto& tbs = decode_crl(s, p, n, (flags & CRYPT_DECODE_TO_BE_SIGNED_FLAG) != 0);
            return [&tbs](Arena& a) { fill_crl_info(a, tbs, *a.make<CRL_INFO>()); };
        }
        case Kind::kPublicKeyInfo: {
            auto* v = s.decode_new<ASN1T_SubjectPublicKeyInfo>(SubjectPublicKeyInfo_it(), p, n);
            return [v](Arena& a) { fill_spki(a, *v, *a.make<CERT_PUBLIC_KEY_INFO>()); };
        }
        default:
            fail(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));  // no decoder for this type
    }
}

// One of the two encoding bits is enough, and both together are fine. Beyond this check the value
// has no influence on the result.
void check_encoding_type(DWORD enc) {
    if ((enc & (X509_ASN_ENCODING | PKCS_7_ASN_ENCODING)) == 0) {
        fail(E_INVALIDARG);
    }
}

}  // namespace

}  // namespace trv::capi

using namespace trv::capi;

extern "C" {

// Makes the whole encoding before touching any output, so a structure that cannot be encoded
// leaves the caller's variables unchanged.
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
        // With this flag pvEncoded is the address of a pointer that receives a new block; without
        // it, it is the caller's own buffer.
        if (dwFlags & CRYPT_ENCODE_ALLOC_FLAG) {
            if (pvEncoded == nullptr) {
                trv::fail(E_INVALIDARG);
            }
            // The caller's allocator is used if there is one, and otherwise LocalAlloc, so the
            // caller releases the block with the matching function, which is LocalFree in the
            // second case.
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
        // Without allocation the usual size convention applies, so a caller can ask for the length
        // first. The structure is encoded anew on each such call.
        emit_bytes(der, pvEncoded, pcbEncoded);
    });
}

// Passing no flags means that pbEncoded is only ever treated as a buffer, never as the address of
// a pointer.
BOOL WINAPI CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                              const void* pvStructInfo, BYTE* pbEncoded, DWORD* pcbEncoded) {
    return CryptEncodeObjectEx(dwCertEncodingType, lpszStructType, pvStructInfo, 0, nullptr,
                               pbEncoded, pcbEncoded);
}

// Decodes once, then lays the result out through Fill, either into a block from the caller's
// allocator or by the conventions of emit_struct.
BOOL WINAPI CryptDecodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                const BYTE* pbEncoded, DWORD cbEncoded, DWORD dwFlags,
                                PCRYPT_DECODE_PARA pDecodePara, void* pvStructInfo,
                                DWORD* pcbStructInfo) {
    return trv::guarded([&] {
        check_encoding_type(dwCertEncodingType);
        // A null input is tolerated only with a length of zero, and the decoder then sees empty
        // input.
        if (pbEncoded == nullptr && cbEncoded > 0) {
            trv::fail(E_INVALIDARG);
        }
        Kind kind = kind_of(lpszStructType);
        if (kind == Kind::kNone) {
            trv::fail(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
        }
        // Declared before fill and kept to the end of the call, because fill reads decoded values
        // that live in this scope.
        Asn1Scope scope;
        Fill fill = decode(kind, pbEncoded, cbEncoded, dwFlags, scope);
        // Only a caller-supplied allocator is handled here. The flag without one goes to
        // emit_struct, whose last argument carries the request to allocate.
        if ((dwFlags & CRYPT_DECODE_ALLOC_FLAG) && pDecodePara != nullptr &&
            pDecodePara->pfnAlloc != nullptr) {
            if (pvStructInfo == nullptr || pcbStructInfo == nullptr) {
                trv::fail(E_INVALIDARG);
            }
            // An arena without a block serves to find the total size. A value that cannot be laid
            // out also fails in this run, before the caller's allocator is called.
            Arena measure;
            fill(measure);
            BYTE* block = static_cast<BYTE*>(pDecodePara->pfnAlloc(measure.size()));
            if (block == nullptr) {
                trv::fail(E_OUTOFMEMORY);
            }
            // The second run writes into a block of exactly the measured size, which is enough
            // only because fill asks for the same pieces in the same order both times.
            Arena real(block, measure.size());
            fill(real);
            *static_cast<void**>(pvStructInfo) = block;
            *pcbStructInfo = static_cast<DWORD>(measure.size());
            return;
        }
        emit_struct(fill, pvStructInfo, pcbStructInfo, (dwFlags & CRYPT_DECODE_ALLOC_FLAG) != 0);
    });
}

// Clearing the flag also fixes the meaning of pvStructInfo: it is a buffer or null, not the
// address of a pointer.
BOOL WINAPI CryptDecodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                              const BYTE* pbEncoded, DWORD cbEncoded, DWORD dwFlags,
                              void* pvStructInfo, DWORD* pcbStructInfo) {
    // The plain form allocates nothing: the ALLOC flag belongs to the Ex form.
    return CryptDecodeObjectEx(dwCertEncodingType, lpszStructType, pbEncoded, cbEncoded,
                               dwFlags & ~static_cast<DWORD>(CRYPT_DECODE_ALLOC_FLAG), nullptr,
                               pvStructInfo, pcbStructInfo);
}

}  // extern "C"
