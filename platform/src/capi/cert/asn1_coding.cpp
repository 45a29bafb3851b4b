// CryptoAPI structures from and to the ASN.1 runtime's types.
#include "capi/cert/asn1_coding.h"

#include <algorithm>

#include "win32/utf8.h"

namespace trv::capi {

using namespace asn1data;

// Converts certificates, CRLs, attributes and names between the ASN.1 runtime's types and the
// CryptoAPI structures. Reading decodes bytes into values owned by an Asn1Scope, which the fill
// functions then lay out in an Arena. Writing goes the other way: runtime values are built in a
// scope and encode_value turns them into bytes. The scope must outlive whatever was decoded or
// built in it. Runtime statuses become HRESULTs through the mapping here, where a status without a
// case of its own counts as corrupt input.
HRESULT asn1_error(int status) {
    switch (status) {
        case ASN_E_ENDOFBUF:
            return CRYPT_E_ASN1_EOD;
        case ASN_E_IDNOTFOU:
            return CRYPT_E_ASN1_BADTAG;
        case ASN_E_TOOBIG:
        case ASN_E_TOODEEP:
            return CRYPT_E_ASN1_LARGE;
        case ASN_E_CONSVIO:
            return CRYPT_E_ASN1_CONSTRAINT;
        case ASN_E_INVUTF8:
            return CRYPT_E_ASN1_UTF8;
        case ASN_E_NOMEM:
            return CRYPT_E_ASN1_MEMORY;
        case ASN_E_INVPARAM:
            return CRYPT_E_ASN1_BADARGS;
        default:
            return CRYPT_E_ASN1_CORRUPT;  // bad lengths, values, trailing bytes, nesting
    }
}

// Call it with a failed status only: ASN_OK has no case in asn1_error and would be raised as
// CRYPT_E_ASN1_CORRUPT.
void asn1_fail(int status) {
    fail(asn1_error(status));
}

Asn1Scope::Asn1Scope() {
    if (rtInitContext(&m_ctxt) != ASN_OK) {
        fail(CRYPT_E_ASN1_MEMORY);
    }
}

// Only a negative status is a failure here, unlike the runtime calls below that are compared with
// ASN_OK. The kDefiniteOnly flag is the whole difference from decode_ber, so a change to one
// usually belongs in the other too.
void Asn1Scope::decode(const ASN1_ITEM* it, const BYTE* p, size_t n, void* value) {
    int st = asn1rt::decodeItemBytes(&m_ctxt, it, p, n, value, asn1rt::kDefiniteOnly);
    if (st < 0) {
        asn1_fail(st);
    }
}

void Asn1Scope::decode_ber(const ASN1_ITEM* it, const BYTE* p, size_t n, void* value) {
    int st = asn1rt::decodeItemBytes(&m_ctxt, it, p, n, value);
    if (st < 0) {
        asn1_fail(st);
    }
}

// make<T> casts this memory without running a constructor, so a T made in the scope must be valid
// as all zero bytes: null pointers then read as absent optional fields.
void* Asn1Scope::alloc(size_t n) {
    void* p = rtMemHeapAllocZ(&m_ctxt, n);
    if (p == nullptr) {
        fail(E_OUTOFMEMORY);
    }
    return p;
}

ASN1TSeqOfList Asn1Scope::new_list() {
    ASN1TSeqOfList list = nullptr;
    if (rtSeqOfInit(&m_ctxt, &list) != ASN_OK) {
        fail(E_OUTOFMEMORY);
    }
    return list;
}

// The list is taken by reference because the runtime receives the handle's address and can change
// it. Keep using the caller's variable rather than a copy taken before the call.
void Asn1Scope::append(ASN1TSeqOfList& list, const void* element) {
    if (rtSeqOfAppend(&m_ctxt, &list, element) != ASN_OK) {
        fail(E_OUTOFMEMORY);
    }
}

Bytes encode_value(const ASN1_ITEM* it, const void* value) {
    Bytes out;
    int st = asn1rt::encodeToVector(it, value, &out);
    // Tested ahead of the general check, which would otherwise report a memory shortage as a value
    // that cannot be encoded.
    if (st == ASN_E_NOMEM) {
        fail(E_OUTOFMEMORY);
    }
    // A length of zero is refused along with the negative statuses, so a returned encoding has at
    // least one octet.
    if (st <= 0) {
        fail(CRYPT_E_BAD_ENCODE);
    }
    return out;
}

// ---- runtime -> CryptoAPI ----------------------------------------------------------------------

namespace {

// The extra one is for the terminating null.
constexpr size_t kOidTextSize = ASN_K_MAXSUBIDS * 11 + 1;  // ten digits and a dot an arc

// Taking the buffer by reference to an array of this exact size keeps sizeof buf the full size; a
// plain pointer parameter would make it the size of a pointer. Returns the length of the text.
int oid_chars(const ASN1OBJID& oid, char (&buf)[kOidTextSize]) {
    int n = rtOidToText(&oid, buf, sizeof buf);
    if (n < 0) {
        asn1_fail(n);
    }
    return n;
}

// Splits the 64-bit count into the two halves of a FILETIME: 0x01D0000080000000 gives high
// 0x01D00000 and low 0x80000000. set_time joins them again the same way.
FILETIME file_time_of(uint64_t ticks) {
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return ft;
}

}  // namespace

char* oid_text(Arena& a, const ASN1OBJID& oid) {
    char buf[kOidTextSize];
    int n = oid_chars(oid, buf);
    return a.str(buf, static_cast<size_t>(n));
}

std::string oid_string(const ASN1OBJID& oid) {
    char buf[kOidTextSize];
    int n = oid_chars(oid, buf);
    return std::string(buf, static_cast<size_t>(n));
}

void fill_open(Arena& a, const ASN1TOpenType& value, CRYPTOAPI_BLOB& out) {
    a.blob(out, value.data, value.numocts);
}

// An OCTET STRING's content alone is laid out, without tag or length, whereas fill_open hands over
// a complete encoding that starts with its tag.
void fill_octets(Arena& a, const ASN1TDynOctStr& value, CRYPTOAPI_BLOB& out) {
    a.blob(out, value.data, value.numocts);
}

// Rounds the bit count up to whole octets and reports the remainder as unused bits: 9 bits take 2
// octets with 7 unused, 16 bits take 2 with none, and 0 bits take none.
void fill_bits(Arena& a, const ASN1TDynBitStr& value, CRYPT_BIT_BLOB& out) {
    size_t bytes = (value.numbits + 7) / 8;
    out.cbData = static_cast<DWORD>(bytes);
    out.pbData = a.copy(value.data, bytes);
    out.cUnusedBits = static_cast<DWORD>(bytes * 8 - value.numbits);
}

void fill_integer(Arena& a, const char* text, CRYPT_INTEGER_BLOB& out, bool unsignedValue) {
    // Read into octets the thread keeps: every certificate and CRL entry has an integer, and a
    // vector of their own was an allocation each.
    thread_local std::vector<unsigned char> be;
    int st = rtBigIntStrToOctets(text, &be);
    // Empty octets with a good status are refused as a bad value, so the code below can rely on at
    // least one octet.
    if (st != ASN_OK || be.empty()) {
        asn1_fail(st != ASN_OK ? st : ASN_E_BADVALUE);
    }
    // At most one leading zero is dropped, and never the only octet, so zero stays a single 00.
    // With unsignedValue, 00 80 (128) comes out as 80; without it the sign octet is kept and the
    // little-endian result is 80 00.
    size_t skip = unsignedValue && be.size() > 1 && be[0] == 0 ? 1 : 0;
    BYTE* le = static_cast<BYTE*>(a.alloc(be.size() - skip, 1));
    // The length is reported below even when the arena returns no memory to write to.
    if (le != nullptr) {
        std::reverse_copy(be.begin() + static_cast<long>(skip), be.end(), le);
    }
    out.cbData = static_cast<DWORD>(be.size() - skip);
    out.pbData = le;
}

void fill_algorithm(Arena& a, const ASN1T_AlgorithmIdentifier& alg,
                    CRYPT_ALGORITHM_IDENTIFIER& out) {
    out.pszObjId = oid_text(a, alg.algorithm);
    // Absent parameters leave out.Parameters untouched, so the caller must pass a structure that
    // is already zeroed.
    if (alg.parameters != nullptr) {
        fill_open(a, *alg.parameters, out.Parameters);
    }
}

void fill_spki(Arena& a, const ASN1T_SubjectPublicKeyInfo& spki, CERT_PUBLIC_KEY_INFO& out) {
    fill_algorithm(a, spki.algorithm, out.Algorithm);
    fill_bits(a, spki.subjectPublicKey, out.PublicKey);
}

// The array is taken from the arena before the texts and values its elements point to. A fill
// function may be run twice over the same input, first to measure and then to write, so what it
// allocates must depend on the input alone; otherwise the measured size would not match the second
// run.
void fill_extensions(Arena& a, ASN1TSeqOfList extensions, DWORD& count, PCERT_EXTENSION& out) {
    size_t n = rtSeqOfCount(extensions);
    count = static_cast<DWORD>(n);
    out = a.make<CERT_EXTENSION>(n);
    for (size_t i = 0; i < n; ++i) {
        const auto* ext = rtSeqOfAt<ASN1T_Extension>(extensions, i);
        out[i].pszObjId = oid_text(a, ext->extnID);
        out[i].fCritical = ext->critical ? TRUE : FALSE;
        fill_octets(a, ext->extnValue, out[i].Value);
    }
}

void fill_attribute(Arena& a, const ASN1T_Attribute& attr, CRYPT_ATTRIBUTE& out) {
    out.pszObjId = oid_text(a, attr.attrType);
    size_t n = rtSeqOfCount(attr.attrValues);
    out.cValue = static_cast<DWORD>(n);
    // One blob for each value, each holding that value's complete encoding, since the values of an
    // attribute can be of any type.
    out.rgValue = a.make<CRYPT_ATTR_BLOB>(n);
    for (size_t i = 0; i < n; ++i) {
        fill_open(a, *rtSeqOfAt<ASN1TOpenType>(attr.attrValues, i), out.rgValue[i]);
    }
}

void fill_attributes(Arena& a, ASN1TSeqOfList attrs, CRYPT_ATTRIBUTES& out) {
    size_t n = rtSeqOfCount(attrs);
    out.cAttr = static_cast<DWORD>(n);
    out.rgAttr = a.make<CRYPT_ATTRIBUTE>(n);
    for (size_t i = 0; i < n; ++i) {
        fill_attribute(a, *rtSeqOfAt<ASN1T_Attribute>(attrs, i), out.rgAttr[i]);
    }
}

FILETIME file_time(const ASN1T_Time& time) {
    // The choice's tag decides which union member holds the text and is also passed to the
    // conversion, because the two forms differ: UTCTime writes the year with two digits,
    // GeneralizedTime with four.
    bool utc = time.t == T_Time_utcTime;
    const char* text = utc ? time.u.utcTime : time.u.generalTime;
    uint64_t ticks = 0;
    if (rtTimeTextToTicks(text, utc, &ticks) != ASN_OK) {
        fail(CRYPT_E_ASN1_CORRUPT);  // a local time, or a year before 1601
    }
    return file_time_of(ticks);
}

namespace {

// A name kept as its encoding is read as a Name once, so that a malformed one is refused.
void check_name(Asn1Scope& s, const ASN1TOpenType& name) {
    // Only the success of the decoding matters. The result is dropped, while the parts it
    // allocated stay in the scope until that ends.
    ASN1T_Name decoded{};
    s.decode(Name_it(), name.data, name.numocts, &decoded);
}

}  // namespace

// The result points into the scope, inside the outer certificate when the whole of it was read, so
// it must not be used after the scope ends. The issuer and subject remain in their received
// encoding, which lets names be compared and keyed by their bytes later.
const ASN1T_TBSCertificateEncodedNames& decode_certificate(Asn1Scope& s, const BYTE* p, size_t n,
                                                           bool toBeSigned) {
    const ASN1T_TBSCertificateEncodedNames* tbs =
        toBeSigned
            ? s.decode_new<ASN1T_TBSCertificateEncodedNames>(TBSCertificateEncodedNames_it(), p, n)
            : &s.decode_new<ASN1T_CertificateEncodedNames>(CertificateEncodedNames_it(), p, n)
                   ->tbsCertificate;
    // The encoded number is one less than the version's name: 0 is v1 and 2 is v3.
    if (tbs->version < 0 || tbs->version > 2) {
        fail(CRYPT_E_ASN1_CONSTRAINT);  // v1, v2 and v3 only
    }
    check_name(s, tbs->issuer);
    check_name(s, tbs->subject);
    return *tbs;
}

const ASN1T_TBSCertListEncodedNames& decode_crl(Asn1Scope& s, const BYTE* p, size_t n,
                                                bool toBeSigned) {
    const ASN1T_TBSCertListEncodedNames* tbs =
        toBeSigned ? s.decode_new<ASN1T_TBSCertListEncodedNames>(TBSCertListEncodedNames_it(), p, n)
                   : &s.decode_new<ASN1T_CertificateListEncodedNames>(
                           CertificateListEncodedNames_it(), p, n)
                          ->tbsCertList;
    // The version is optional in a CRL, so the pointer is tested before the number behind it. An
    // absent version passes, and fill_crl_info reports it as 0.
    if (tbs->version != nullptr && (*tbs->version < 0 || *tbs->version > 1)) {
        fail(CRYPT_E_ASN1_CONSTRAINT);  // v1 and v2 only
    }
    check_name(s, tbs->issuer);
    return *tbs;
}

// The output must be zeroed beforehand, because absent unique identifiers are not written. The
// serial number keeps its sign octet, as fill_integer is called without unsignedValue.
void fill_cert_info(Arena& a, const ASN1T_TBSCertificateEncodedNames& tbs, CERT_INFO& out) {
    out.dwVersion = static_cast<DWORD>(tbs.version);
    fill_integer(a, tbs.serialNumber, out.SerialNumber);
    fill_algorithm(a, tbs.signature, out.SignatureAlgorithm);
    fill_open(a, tbs.issuer, out.Issuer);
    out.NotBefore = file_time(tbs.validity.notBefore);
    out.NotAfter = file_time(tbs.validity.notAfter);
    fill_open(a, tbs.subject, out.Subject);
    fill_spki(a, tbs.subjectPublicKeyInfo, out.SubjectPublicKeyInfo);
    if (tbs.issuerUniqueID != nullptr) {
        fill_bits(a, *tbs.issuerUniqueID, out.IssuerUniqueId);
    }
    if (tbs.subjectUniqueID != nullptr) {
        fill_bits(a, *tbs.subjectUniqueID, out.SubjectUniqueId);
    }
    fill_extensions(a, tbs.extensions, out.cExtension, out.rgExtension);
}

void fill_crl_info(Arena& a, const ASN1T_TBSCertListEncodedNames& tbs, CRL_INFO& out) {
    out.dwVersion = tbs.version != nullptr ? static_cast<DWORD>(*tbs.version) : 0;
    fill_algorithm(a, tbs.signature, out.SignatureAlgorithm);
    fill_open(a, tbs.issuer, out.Issuer);
    out.ThisUpdate = file_time(tbs.thisUpdate);
    // An absent next update leaves NextUpdate as it was, zero in a zeroed structure. The CRL check
    // in the certificate context code reads a zero time as having no end, so the field must not be
    // given another default.
    if (tbs.nextUpdate != nullptr) {
        out.NextUpdate = file_time(*tbs.nextUpdate);
    }
    size_t n = rtSeqOfCount(tbs.revokedCertificates);
    out.cCRLEntry = static_cast<DWORD>(n);
    out.rgCRLEntry = a.make<CRL_ENTRY>(n);
    for (size_t i = 0; i < n; ++i) {
        const auto* entry = rtSeqOfAt<ASN1T_RevokedCertificate>(tbs.revokedCertificates, i);
        fill_integer(a, entry->userCertificate, out.rgCRLEntry[i].SerialNumber);
        out.rgCRLEntry[i].RevocationDate = file_time(entry->revocationDate);
        // Each entry has an extension list of its own, separate from the extensions of the CRL as
        // a whole filled after the loop.
        fill_extensions(a, entry->crlEntryExtensions, out.rgCRLEntry[i].cExtension,
                        out.rgCRLEntry[i].rgExtension);
    }
    fill_extensions(a, tbs.crlExtensions, out.cExtension, out.rgExtension);
}

// ---- CryptoAPI -> runtime ----------------------------------------------------------------------

const BYTE* bytes_of(const CRYPTOAPI_BLOB& b) {
    // An empty blob may have a null pointer, which is then returned, so callers must always use
    // the result together with cbData.
    if (b.cbData > 0 && b.pbData == nullptr) {
        fail(E_INVALIDARG);
    }
    return b.pbData;
}

ASN1OBJID oid_of(const char* text) {
    ASN1OBJID oid{};
    // The order matters: the null test protects the parse, and the validity test reads arcs that
    // only a successful parse has filled.
    if (text == nullptr || rtOidFromText(text, &oid) != ASN_OK || !rtOidIsValid(oid)) {
        fail(CRYPT_E_OID_FORMAT);
    }
    return oid;
}

void set_open(Asn1Scope& s, const CRYPTOAPI_BLOB& b, ASN1TOpenType& out) {
    int st = rtSetOpenType(s.ctxt(), &out, bytes_of(b), b.cbData);
    if (st != ASN_OK) {
        asn1_fail(st);
    }
}

void set_octets(Asn1Scope& s, const BYTE* p, size_t n, ASN1TDynOctStr& out) {
    if (rtSetOctStr(s.ctxt(), &out, p, n) != ASN_OK) {
        fail(E_INVALIDARG);
    }
}

// Reverses the octets into big-endian order behind a spare zero, then decides whether that zero
// belongs to the number. The octet 80 is read as 00 80 (128) when unsignedValue is set and as 80
// (-128) when it is not.
const char* integer_text(Asn1Scope& s, const CRYPT_INTEGER_BLOB& b, bool unsignedValue) {
    const BYTE* le = bytes_of(b);
    std::vector<unsigned char> be(b.cbData + 1, 0);  // room for a sign octet in front
    std::reverse_copy(le, le + b.cbData, be.begin() + 1);
    // An empty blob is read as the spare zero alone, giving the value 0. Testing the length first
    // also keeps be[1] from being read when the vector has one element.
    bool sign = b.cbData == 0 || (unsignedValue && (be[1] & 0x80) != 0);
    // The runtime writes the text without redundant sign octets.
    const char* text =
        rtOctetsToBigIntStr(s.ctxt(), be.data() + (sign ? 0 : 1), be.size() - (sign ? 0 : 1));
    if (text == nullptr) {
        fail(E_OUTOFMEMORY);
    }
    return text;
}

void set_algorithm(Asn1Scope& s, const CRYPT_ALGORITHM_IDENTIFIER& alg,
                   ASN1T_AlgorithmIdentifier& out) {
    out.algorithm = oid_of(alg.pszObjId);
    // Empty parameters are written as absent, not as an ASN.1 NULL. A caller who wants NULL must
    // pass its encoding, 05 00, in the blob.
    out.parameters = nullptr;
    if (alg.Parameters.cbData > 0) {
        out.parameters = s.make<ASN1TOpenType>();
        set_open(s, alg.Parameters, *out.parameters);
    }
}

// The values are added in the caller's order, and each must be a complete encoding, since set_open
// takes it as an open type.
ASN1T_Attribute* new_attribute(Asn1Scope& s, const CRYPT_ATTRIBUTE& attr) {
    if (attr.cValue > 0 && attr.rgValue == nullptr) {
        fail(E_INVALIDARG);
    }
    auto* out = s.make<ASN1T_Attribute>();
    out->attrType = oid_of(attr.pszObjId);
    out->attrValues = s.new_list();
    for (DWORD i = 0; i < attr.cValue; ++i) {
        auto* value = s.make<ASN1TOpenType>();
        set_open(s, attr.rgValue[i], *value);
        s.append(out->attrValues, value);
    }
    return out;
}

ASN1TSeqOfList attribute_list(Asn1Scope& s, DWORD count, const CRYPT_ATTRIBUTE* attrs) {
    // A count of zero is accepted with a null array and yields an empty list rather than a null
    // one.
    if (count > 0 && attrs == nullptr) {
        fail(E_INVALIDARG);
    }
    ASN1TSeqOfList list = s.new_list();
    for (DWORD i = 0; i < count; ++i) {
        s.append(list, new_attribute(s, attrs[i]));
    }
    return list;
}

void set_time(Asn1Scope& s, const FILETIME& ft, ASN1T_Time& out, bool utcOnly) {
    uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    char text[32];
    bool utc = true;
    // UTCTime is tried first, and its failure is what selects GeneralizedTime: a date in 2030 is
    // written as UTCTime, while one in 2050 fails here and is converted again below, or refused
    // when utcOnly is set.
    if (rtTicksToTimeText(ticks, true, text, sizeof text) < 0) {
        utc = false;
        if (utcOnly || rtTicksToTimeText(ticks, false, text, sizeof text) < 0) {
            fail(CRYPT_E_BAD_ENCODE);  // outside 1950-2049, or beyond 9999
        }
    }
    // The text is in a local buffer, while the time structure keeps only a pointer, so it needs a
    // copy that lives as long as the scope.
    const char* copy = rtMemHeapStrDup(s.ctxt(), text);
    if (copy == nullptr) {
        fail(E_OUTOFMEMORY);
    }
    // The tag and the union member have to agree, because readers such as file_time pick the
    // member by the tag.
    out.t = utc ? T_Time_utcTime : T_Time_generalTime;
    if (utc) {
        out.u.utcTime = copy;
    } else {
        out.u.generalTime = copy;
    }
}

// ---- names --------------------------------------------------------------------------------------

ASN1T_AttributeTypeAndValue* new_name_attr(Asn1Scope& s, const char* oid, const Bytes& value) {
    auto* atv = s.make<ASN1T_AttributeTypeAndValue>();
    atv->type = oid_of(oid);
    int st = rtSetOpenType(s.ctxt(), &atv->value, value.data(), value.size());
    if (st != ASN_OK) {
        asn1_fail(st);
    }
    return atv;
}

Bytes name_encoding(Asn1Scope& s, const NameRdns& rdns) {
    ASN1T_Name name{};
    name.t = T_Name_rdnSequence;
    name.u.rdnSequence = s.new_list();
    for (const auto& rdn : rdns) {
        // Each RDN's set is completed before it joins the outer list, because append can change
        // the handle of the list it adds to.
        ASN1TSeqOfList set = s.new_list();
        for (const ASN1T_AttributeTypeAndValue* atv : rdn) {
            s.append(set, atv);
        }
        s.append(name.u.rdnSequence, set);
    }
    return encode_value(Name_it(), &name);
}

// ---- attribute values of names -----------------------------------------------------------------

namespace {

struct StringType {
    DWORD rdnType;
    int tag;
    HRESULT charsetError;  // for characters the type cannot hold
};

// The one table behind both directions of the mapping between CERT_RDN types and universal tags.
// Numeric, printable and IA5 strings have their own error codes, and the rest share
// CRYPT_E_INVALID_X500_STRING. A type added here also needs checking against the range in
// is_string_type, which does not read the table.
const StringType kStringTypes[] = {
    {CERT_RDN_OCTET_STRING, V_ASN1_OCTET_STRING, CRYPT_E_INVALID_X500_STRING},
    {CERT_RDN_NUMERIC_STRING, V_ASN1_NUMERICSTRING, CRYPT_E_INVALID_NUMERIC_STRING},
    {CERT_RDN_PRINTABLE_STRING, V_ASN1_PRINTABLESTRING, CRYPT_E_INVALID_PRINTABLE_STRING},
    {CERT_RDN_TELETEX_STRING, V_ASN1_T61STRING, CRYPT_E_INVALID_X500_STRING},
    {CERT_RDN_VIDEOTEX_STRING, V_ASN1_VIDEOTEXSTRING, CRYPT_E_INVALID_X500_STRING},
    {CERT_RDN_IA5_STRING, V_ASN1_IA5STRING, CRYPT_E_INVALID_IA5_STRING},
    {CERT_RDN_GRAPHIC_STRING, V_ASN1_GRAPHICSTRING, CRYPT_E_INVALID_X500_STRING},
    {CERT_RDN_VISIBLE_STRING, V_ASN1_VISIBLESTRING, CRYPT_E_INVALID_X500_STRING},
    {CERT_RDN_GENERAL_STRING, V_ASN1_GENERALSTRING, CRYPT_E_INVALID_X500_STRING},
    {CERT_RDN_UNIVERSAL_STRING, V_ASN1_UNIVERSALSTRING, CRYPT_E_INVALID_X500_STRING},
    {CERT_RDN_BMP_STRING, V_ASN1_BMPSTRING, CRYPT_E_INVALID_X500_STRING},
    {CERT_RDN_UTF8_STRING, V_ASN1_UTF8STRING, CRYPT_E_INVALID_X500_STRING},
};

const StringType* string_type_of_tag(int tag) {
    for (const StringType& t : kStringTypes) {
        if (t.tag == tag) {
            return &t;
        }
    }
    return nullptr;
}

}  // namespace

// The mask 0xE0 covers the two class bits and the constructed bit, so only a universal primitive
// tag passes. For example, 0x13 passes and is found as PrintableString, 0x30 (a SEQUENCE) is
// stopped by its constructed bit, and 0x02 (an INTEGER) passes the mask but has no row. The last
// two, like an empty value, give CERT_RDN_ENCODED_BLOB.
DWORD rdn_type_of(const ASN1TOpenType& value) {
    // Universal primitive tags below 31 are one octet (the runtime refuses their long form).
    const StringType* t = value.numocts > 0 && (value.data[0] & 0xE0) == 0
                              ? string_type_of_tag(value.data[0])
                              : nullptr;
    return t != nullptr ? t->rdnType : CERT_RDN_ENCODED_BLOB;
}

int tag_of_rdn_type(DWORD type) {
    for (const StringType& t : kStringTypes) {
        if (t.rdnType == type) {
            return t.tag;
        }
    }
    // Zero matches no row of the table, so string_value refuses it with E_INVALIDARG if it is
    // passed on as a tag.
    return 0;
}

// Relies on the CERT_RDN string constants being consecutive. OCTET STRING has a row in the table
// but lies just below the range, so it does not count as a string here.
bool is_string_type(DWORD rdnType) {
    return rdnType >= CERT_RDN_NUMERIC_STRING && rdnType <= CERT_RDN_UTF8_STRING;
}

void content_of(const ASN1TOpenType& value, const BYTE*& p, size_t& n) {
    ASN1TagInfo info;
    int st = rtReadTLV(value.data, value.numocts, &info);
    if (st != ASN_OK) {
        asn1_fail(st);
    }
    // The result points into the value's own buffer and is valid only as long as that is. For 13
    // 02 52 55 the header is 2 octets long, so p points at 52 and n is 2.
    p = value.data + info.headerLength;
    n = info.contentLength;
}

std::wstring string_text(const ASN1TOpenType& value) {
    const BYTE* p = nullptr;
    size_t n = 0;
    content_of(value, p, n);
    std::wstring text;
    // The first octet is passed whole as the tag, which suits universal primitive values with a
    // one-octet tag, the ones rdn_type_of can name.
    int st = rtCharStringToWide(value.data[0], p, n, &text);
    if (st != ASN_OK) {
        asn1_fail(st);
    }
    return text;
}

// Runs the conversion and throws the content away; any status but ASN_OK counts as not fitting.
bool string_fits(int tag, const std::wstring& text) {
    std::vector<unsigned char> content;
    return rtWideToCharString(tag, text.data(), text.size(), &content) == ASN_OK;
}

Bytes string_value(int tag, const std::wstring& text) {
    const StringType* t = string_type_of_tag(tag);
    if (t == nullptr) {
        fail(E_INVALIDARG);
    }
    std::vector<unsigned char> content;
    // An OCTET STRING has no character set, so each character becomes one octet: U+00E9 is stored
    // as E9, while U+0416 is above 0xFF and is refused.
    if (tag == V_ASN1_OCTET_STRING) {
        for (wchar_t c : text) {
            // The cast to unsigned makes a negative character, possible where wchar_t is signed, a
            // large number that fails the test instead of slipping under it.
            if (static_cast<uint32_t>(c) > 0xFF) {
                fail(t->charsetError);
            }
            content.push_back(static_cast<unsigned char>(c));
        }
    } else if (rtWideToCharString(tag, text.data(), text.size(), &content) != ASN_OK) {
        fail(t->charsetError);
    }
    Bytes out;
    // Puts the tag and length in front of the content: the text RU as a PrintableString becomes 13
    // 02 52 55.
    if (rtWritePrimitiveTLV(tag, content.data(), content.size(), &out) != ASN_OK) {
        fail(E_INVALIDARG);
    }
    return out;
}

// ---- text --------------------------------------------------------------------------------------

std::wstring utf8_to_wide(const std::string& s) {
    size_t n = 0;
    // The first pass, without a buffer, checks the text and counts the wide characters. The second
    // writes exactly that many, and its status needs no test because the same input has just been
    // accepted.
    if (utf8::decode(s.data(), s.size(), nullptr, 0, &n) != utf8::Status::ok) {
        fail(CRYPT_E_ASN1_UTF8);
    }
    std::wstring out(n, L'\0');
    utf8::decode(s.data(), s.size(), out.data(), n, &n);
    return out;
}

std::string wide_to_utf8(const std::wstring& s) {
    size_t n = 0;
    // Measures and then writes, as utf8_to_wide does, but text that cannot be converted is
    // reported with a Win32 error code instead of an ASN.1 one.
    if (utf8::encode(s.data(), s.size(), nullptr, 0, &n) != utf8::Status::ok) {
        fail(HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION));
    }
    std::string out(n, '\0');
    utf8::encode(s.data(), s.size(), out.data(), n, &n);
    return out;
}

}  // namespace trv::capi
