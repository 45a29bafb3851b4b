// CryptoAPI structures from and to the ASN.1 runtime's types: the one reader and writer of
// encodings in the CryptoAPI layer. Received input is read in DER's definite forms only and a bad
// one fails with the CryptoAPI codes (CRYPT_E_ASN1_*); OID, time and character-string texts are
// the runtime's own conversions.
#pragma once

#include <string>

#include "asn1data/cms.h"
#include "asn1data/pkix.h"
#include "base/private.h"
#include "capi/cert/struct_layout.h"

namespace trv::capi {

// The CryptoAPI code of a negative runtime status, and a failure with it.
HRESULT asn1_error(int status);
[[noreturn]] void asn1_fail(int status);

// A runtime context for one call: what is decoded or built in it lives until the scope ends.
class Asn1Scope {
public:
    Asn1Scope();
    Asn1Scope(const Asn1Scope&) = delete;
    Asn1Scope& operator=(const Asn1Scope&) = delete;

    ASN1CTXT* ctxt() { return &m_ctxt; }
    // Reads exactly one value of `it` into value (definite lengths and primitive strings only).
    void decode(const ASN1_ITEM* it, const BYTE* p, size_t n, void* value);
    // The same with BER's indefinite lengths and constructed strings, for the parts of messages
    // (signer infos, attributes) that producers write in BER; open-type values stay as received.
    void decode_ber(const ASN1_ITEM* it, const BYTE* p, size_t n, void* value);
    // The same into a new T of the scope.
    template <class T>
    T* decode_new(const ASN1_ITEM* it, const BYTE* p, size_t n) {
        T* value = make<T>();
        decode(it, p, n, value);
        return value;
    }
    // A zero-filled T of the scope.
    template <class T>
    T* make() {
        return static_cast<T*>(alloc(sizeof(T)));
    }
    void* alloc(size_t n);
    // An empty SEQUENCE OF / SET OF, and an element added to one.
    ASN1TSeqOfList new_list();
    void append(ASN1TSeqOfList& list, const void* element);

private:
    ASN1CTXT m_ctxt;
};

// DER of a value of item `it`; a value the runtime cannot write fails with CRYPT_E_BAD_ENCODE.
Bytes encode_value(const ASN1_ITEM* it, const void* value);

// ---- runtime -> CryptoAPI (laid out in an Arena) ------------------------------------------------
// A value these cannot convert (a local time) fails as a bad input does; the layout's first pass
// runs against scratch memory, so the caller's buffer is not touched then.
char* oid_text(Arena& a, const ASN1OBJID& oid);
std::string oid_string(const ASN1OBJID& oid);
void fill_open(Arena& a, const ASN1TOpenType& value, CRYPTOAPI_BLOB& out);
void fill_octets(Arena& a, const ASN1TDynOctStr& value, CRYPTOAPI_BLOB& out);
void fill_bits(Arena& a, const ASN1TDynBitStr& value, CRYPT_BIT_BLOB& out);
// An INTEGER's big-integer text as a little-endian CryptoAPI integer; unsignedValue drops the
// sign octet of a positive number whose top bit is set.
void fill_integer(Arena& a, const char* text, CRYPT_INTEGER_BLOB& out, bool unsignedValue = false);
void fill_algorithm(Arena& a, const asn1data::ASN1T_AlgorithmIdentifier& alg,
                    CRYPT_ALGORITHM_IDENTIFIER& out);
void fill_spki(Arena& a, const asn1data::ASN1T_SubjectPublicKeyInfo& spki,
               CERT_PUBLIC_KEY_INFO& out);
void fill_extensions(Arena& a, ASN1TSeqOfList extensions, DWORD& count, PCERT_EXTENSION& out);
void fill_attribute(Arena& a, const asn1data::ASN1T_Attribute& attr, CRYPT_ATTRIBUTE& out);
void fill_attributes(Arena& a, ASN1TSeqOfList attrs, CRYPT_ATTRIBUTES& out);
// UTCTime / GeneralizedTime in UTC as a FILETIME; any other text fails with CRYPT_E_ASN1_CORRUPT.
FILETIME file_time(const asn1data::ASN1T_Time& time);

// Certificates and CRLs, with their names as received (and checked as Names). toBeSigned: the
// input is the signed part alone.
const asn1data::ASN1T_TBSCertificateEncodedNames& decode_certificate(Asn1Scope& s, const BYTE* p,
                                                                     size_t n, bool toBeSigned);
const asn1data::ASN1T_TBSCertListEncodedNames& decode_crl(Asn1Scope& s, const BYTE* p, size_t n,
                                                          bool toBeSigned);
void fill_cert_info(Arena& a, const asn1data::ASN1T_TBSCertificateEncodedNames& tbs,
                    CERT_INFO& out);
void fill_crl_info(Arena& a, const asn1data::ASN1T_TBSCertListEncodedNames& tbs, CRL_INFO& out);

// ---- CryptoAPI -> runtime (built in the scope's context) ----------------------------------------
// The bytes of a caller's blob; a length without bytes fails with E_INVALIDARG.
const BYTE* bytes_of(const CRYPTOAPI_BLOB& b);
// Dotted text as arcs; text the runtime cannot write fails with CRYPT_E_OID_FORMAT.
ASN1OBJID oid_of(const char* text);
// A caller's encoded element as an open type: exactly one complete encoding.
void set_open(Asn1Scope& s, const CRYPTOAPI_BLOB& b, ASN1TOpenType& out);
void set_octets(Asn1Scope& s, const BYTE* p, size_t n, ASN1TDynOctStr& out);
// A little-endian CryptoAPI integer as big-integer text; unsignedValue reads it as non-negative.
const char* integer_text(Asn1Scope& s, const CRYPT_INTEGER_BLOB& b, bool unsignedValue);
void set_algorithm(Asn1Scope& s, const CRYPT_ALGORITHM_IDENTIFIER& alg,
                   asn1data::ASN1T_AlgorithmIdentifier& out);
asn1data::ASN1T_Attribute* new_attribute(Asn1Scope& s, const CRYPT_ATTRIBUTE& attr);
ASN1TSeqOfList attribute_list(Asn1Scope& s, DWORD count, const CRYPT_ATTRIBUTE* attrs);
// A FILETIME as UTCTime for 1950-2049 and GeneralizedTime otherwise (RFC 5280); utcOnly refuses
// the others with CRYPT_E_BAD_ENCODE.
void set_time(Asn1Scope& s, const FILETIME& ft, asn1data::ASN1T_Time& out, bool utcOnly);

// ---- names --------------------------------------------------------------------------------------
// An attribute of a name: its type and its value's encoding (checked to be one element).
asn1data::ASN1T_AttributeTypeAndValue* new_name_attr(Asn1Scope& s, const char* oid,
                                                     const Bytes& value);
// The DER of a name with these RDNs in this order (each RDN's attributes sorted as a SET OF).
using NameRdns = std::vector<std::vector<asn1data::ASN1T_AttributeTypeAndValue*>>;
Bytes name_encoding(Asn1Scope& s, const NameRdns& rdns);

// ---- attribute values of names ------------------------------------------------------------------
// The CERT_RDN_* type of an encoded value (CERT_RDN_ENCODED_BLOB for anything but the string
// types and OCTET STRING), and the universal tag of a type (0 for none).
DWORD rdn_type_of(const ASN1TOpenType& value);
int tag_of_rdn_type(DWORD type);
bool is_string_type(DWORD rdnType);
// The content octets of a primitive value.
void content_of(const ASN1TOpenType& value, const BYTE*& p, size_t& n);
// The characters of a string value, in the runtime's wide form of name texts.
std::wstring string_text(const ASN1TOpenType& value);
// Whether the characters fit the string type of a universal tag (its character set).
bool string_fits(int tag, const std::wstring& text);
// The encoding of text as a string value of a universal tag; characters the type cannot hold
// fail with its CryptoAPI code (CRYPT_E_INVALID_PRINTABLE_STRING, ...).
Bytes string_value(int tag, const std::wstring& text);

// ---- text ---------------------------------------------------------------------------------------
// Code page 0 is UTF-8.
std::wstring utf8_to_wide(const std::string& s);
std::string wide_to_utf8(const std::wstring& s);

}  // namespace trv::capi
