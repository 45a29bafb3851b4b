// ASN.1 runtime of the platform: contexts, encode and decode buffers, primitive value forms, lists,
// and the glue that lets the type library (asn1data/*.h) run on OpenSSL's ASN.1 templates.
//
// API guide (for code that builds traits and value classes on the type library)
// ------------------------------------------------------------------------------
// Context. ASN1CTXT owns an arena: rtInitContext, rtMemHeapAlloc/rtMemHeapAllocZ, rtFreeContext.
//   Everything decoded into a structure, copied with asn1Copy_<T> or allocated with rtMemHeapAlloc
//   lives until the context is freed; nothing is freed piece by piece. Contexts are not shared
//   between threads.
// Buffers. ASN1BEREncodeBuffer and ASN1BERDecodeBuffer each own a context (getCtxtPtr()). A decode
//   buffer reads the caller's bytes when decode() runs; what it decodes is held in its context
//   (copied), so the value lives as long as the buffer, not as long as the bytes. A decode buffer
//   that reads nothing is a valid source of a scratch context.
// Types. For every type T of the library (namespace asn1data, ASN1CADES for the CAdES module):
//   - ASN1T_<T>: the structure. Plain C layout, zero-initialise it (ASN1T_<T> s{};) before use.
//   - ASN1C_<T>(buffer, s): encode() returns the length (> 0) of the DER written into the encode
//     buffer, decode() returns 0 or more; both return a negative ASN_E_* status on failure. A
//     failed decode leaves s as it was. decode() refuses bytes after the value.
//   - asn1Copy_<T>(ctxt, &src, &dst): deep copy of src into dst, all memory from ctxt; 0 or < 0.
//   - asn1DTC_<T>(ctxt, &s) for the table-constrained types (Attribute, AttributeTypeAndValue,
//     InfoTypeAndValue, ContentInfo, Extension, AlgorithmIdentifier): 0 when the open type (or
//     extnValue) decodes completely with the type its OID selects in the one OID table, or when
//     the table does not know the OID (no verdict on unknown values); ASN_E_CONSVIO when a known
//     OID carries a value of another type. Absent algorithm parameters always pass.
//   Modules: asn1data/pkix.h (RFC 5280), cms.h (RFC 5652), ess.h (RFC 2634/5035), tsp.h (RFC 3161
//   and the Authenticode request), ocsp.h (RFC 6960 and the system's ReqCert, FullCertificate,
//   CertIdWithSignature), cmp.h (RFC 4210), cades.h (namespace ASN1CADES, RFC 5126 and the ETSI
//   hash index), gost.h (key transport and parameters); asn1data/asn1data.h includes them all.
//   Generic forms of the same operations: asn1rt::encodeItem/decodeItem/copyItem over <T>_it().
// Members. A required member is held by value. An OPTIONAL member is a pointer (or a list, or a
//   text) that is NULL when absent. A member with a DEFAULT is held by value and is left out of the
//   encoding when it equals its default (DER). A CHOICE has an int selector `t` holding the 0-based
//   index of the alternative (constants T_<Type>_<alternative>), and a union `u` of alternatives;
//   -1 means none (encoding fails). A structure with an AlgorithmIdentifier DEFAULT {id-sha256}
//   holds it as a pointer; null is the default, and an explicit SHA-256 without parameters is
//   written as the default (left out) and read back as null.
// Primitive forms:
//   OBJECT IDENTIFIER   ASN1TObjId {numids, subid[128]} (uint32 arcs)
//   OCTET STRING        ASN1TDynOctStr {numocts, data}
//   BIT STRING          ASN1TDynBitStr {numbits, data}; named-bit lists encode trimmed (DER)
//   open type (ANY)     ASN1TOpenType {numocts, data}: one complete encoding (tag, length, value)
//   INTEGER             big: const char* "0x" + hex digits of the two's-complement content octets;
//                       small (versions, counters): int (ASN1INT)
//   ENUMERATED          unsigned int (ASN1ENUM)
//   BOOLEAN             int (ASN1BOOL)
//   NULL                nothing in a SEQUENCE; a CHOICE alternative is just its selector
//   times and text      const char*: UTCTime / GeneralizedTime text as it is on the wire;
//                       UTF8String, BMPString, UniversalString as UTF-8; IA5, Printable, Numeric,
//                       Visible and Teletex as their bytes.
//   SEQUENCE OF/SET OF  ASN1TSeqOfList (an OpenSSL stack of element pointers, see rtSeqOf*).
//                       Order is kept; SET OF is sorted only in the encoding (DER).
// Wire forms. Decoding accepts BER (indefinite lengths, constructed strings) unless asked for
//   definite forms only (decodeItemBytes, kDefiniteOnly). Every tag and length of the
//   input, inside open types too, follows rtReadTLV's rules: a tag number below 31 in the long
//   form, an end-of-contents used as a value, or a length of more than four octets is refused. An
//   open type keeps a SEQUENCE/SET or tagged value byte for byte, and a universal primitive value
//   in its DER form. INTEGERs with redundant leading octets are refused; big integers decode as
//   upper-case hex and encode without redundant octets. An OBJECT IDENTIFIER with fewer than two
//   arcs, or first arcs DER cannot write, fails to encode. Nesting is bounded by OpenSSL's decoder
//   (30).
// Status. 0 or more is success; every failure is a negative ASN_E_* code. rtErrToHResult maps a
//   status to the HRESULT the system raises (0x80093101 for a failed coding, 0x80093106 for
//   memory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The CryptoAPI names an encoding structure X509_NAME with a macro, OpenSSL names its type so:
// whichever header a file includes first, OpenSSL's declarations here see their own name.
#pragma push_macro("X509_NAME")
#undef X509_NAME
#include <openssl/asn1.h>
#include <openssl/asn1t.h>
#include <openssl/safestack.h>
#pragma pop_macro("X509_NAME")

#include "asn1rt/tlv.h"

// ---- status codes -------------------------------------------------------------------------------
enum : int {
    ASN_OK = 0,
    ASN_E_BUFOVFLW = -1,  // caller's buffer or capacity too small
    ASN_E_ENDOFBUF = -2,  // input ends inside a value (truncated, length past the end)
    ASN_E_IDNOTFOU = -3,  // unexpected tag
    ASN_E_INVLEN = -4,    // malformed length
    ASN_E_BADVALUE = -5,  // content not valid for its type (bad OID, bad time, bad text, ...)
    ASN_E_TRAILING = -6,  // bytes after the top-level value
    ASN_E_INVPARAM = -7,  // invalid argument (null pointer, uninitialised context)
    ASN_E_TOODEEP = -8,   // nesting deeper than the decoder allows
    ASN_E_CONSVIO = -9,   // table constraint: value does not match the type its OID selects
    ASN_E_ENCFAIL = -10,  // structure incomplete or invalid for encoding (required member empty)
    ASN_E_DECFAIL = -11,  // malformed encoding not covered by a more precise code
    ASN_E_NOMEM = -12,    // allocation failed
    ASN_E_TOOBIG = -13,   // number larger than the capacity the caller gave
    ASN_E_INVUTF8 = -14,  // text is not valid UTF-8
};

// HRESULTs of the system for runtime failures.
constexpr int32_t ASN1RT_HR_CODING = (int32_t)0x80093101u;  // failed encode/decode/constraint
constexpr int32_t ASN1RT_HR_MEMORY = (int32_t)0x80093106u;  // context allocation failed
// 0x80093106 for ASN_E_NOMEM, 0x80093101 for every other negative status, 0 for success.
int32_t rtErrToHResult(int status);

// ---- context
// -------------------------------------------------------------------------------------
struct ASN1CtxtImpl;

// Owns an arena and the OpenSSL objects registered with it. Not copyable. The destructor frees
// what rtFreeContext would.
struct ASN1CTXT {
    ASN1CtxtImpl* impl = nullptr;
    ASN1CTXT() = default;
    ASN1CTXT(const ASN1CTXT&) = delete;
    ASN1CTXT& operator=(const ASN1CTXT&) = delete;
    ~ASN1CTXT();
};
typedef ASN1CTXT OSCTXT;

int rtInitContext(ASN1CTXT* ctxt);   // 0 or ASN_E_NOMEM; re-initialising frees first
void rtFreeContext(ASN1CTXT* ctxt);  // frees everything; the context can be initialised again
bool rtContextIsInit(const ASN1CTXT* ctxt);
void* rtMemHeapAlloc(ASN1CTXT* ctxt,
                     size_t n);  // never null for n == 0 on success; null on failure
void* rtMemHeapAllocZ(ASN1CTXT* ctxt, size_t n);  // zero-filled
// Copy of n bytes (a non-null pointer even for n == 0), or null on failure.
unsigned char* rtMemHeapDup(ASN1CTXT* ctxt, const void* data, size_t n);
// Copy of a zero-terminated text, or null (also for a null text).
char* rtMemHeapStrDup(ASN1CTXT* ctxt, const char* text);
// Registers an object to be released with the context (called in reverse order of registration).
int rtCtxtAdopt(ASN1CTXT* ctxt, void* object, void (*freeFn)(void*));

// ---- primitive forms
// ------------------------------------------------------------------------------
typedef int ASN1INT;
typedef unsigned int ASN1UINT;
typedef unsigned int ASN1ENUM;
typedef int ASN1BOOL;

constexpr unsigned ASN_K_MAXSUBIDS = 128;
struct ASN1OBJID {
    uint32_t numids;
    uint32_t subid[ASN_K_MAXSUBIDS];
};
typedef ASN1OBJID ASN1TObjId;

struct ASN1TDynOctStr {
    uint32_t numocts;
    const unsigned char* data;
};
struct ASN1TDynBitStr {
    uint32_t numbits;
    const unsigned char* data;
};
struct ASN1TOpenType {
    uint32_t numocts;
    const unsigned char* data;  // one complete encoding
};
typedef ASN1TOpenType Asn1TObject;
typedef ASN1TOpenType Asn1Object;

typedef const char* ASN1GeneralizedTime;
typedef const char* ASN1UTCTime;
typedef const char* ASN1IA5String;
typedef const char* ASN1UTF8String;
typedef const char* ASN1PrintableString;
typedef const char* ASN1NumericString;
typedef const char* ASN1VisibleString;
typedef const char* ASN1TeletexString;
typedef const char* ASN1BMPString;        // held as UTF-8
typedef const char* ASN1UniversalString;  // held as UTF-8
typedef const char* ASN1BigIntStr;        // "0x" + hex digits

// A SEQUENCE OF / SET OF: an OpenSSL stack whose elements point at element structures (or, for
// text elements, are the const char* texts themselves). Null means absent (OPTIONAL) - a
// required list must be initialised (rtSeqOfInit) even when empty.
typedef OPENSSL_STACK* ASN1TSeqOfList;

// Makes `list` a new empty list owned by ctxt (the old list, if any, is just dropped).
int rtSeqOfInit(ASN1CTXT* ctxt, ASN1TSeqOfList* list);
// Appends one element pointer (initialises the list first when it is null).
int rtSeqOfAppend(ASN1CTXT* ctxt, ASN1TSeqOfList* list, const void* element);
size_t rtSeqOfCount(const ASN1TSeqOfList list);
void* rtSeqOfGet(const ASN1TSeqOfList list, size_t index);
// Allocates a zero-filled T in ctxt and appends it; returns it, or null on failure.
template <class T>
T* rtSeqOfAppendNew(ASN1CTXT* ctxt, ASN1TSeqOfList* list) {
    T* e = static_cast<T*>(rtMemHeapAllocZ(ctxt, sizeof(T)));
    if (e == nullptr || rtSeqOfAppend(ctxt, list, e) != 0) {
        return nullptr;
    }
    return e;
}
template <class T>
T* rtSeqOfAt(const ASN1TSeqOfList list, size_t index) {
    return static_cast<T*>(rtSeqOfGet(list, index));
}
template <class T>
T* rtNew(ASN1CTXT* ctxt) {
    return static_cast<T*>(rtMemHeapAllocZ(ctxt, sizeof(T)));
}

// ---- object identifiers -------------------------------------------------------------------------
// Dotted text -> arcs. 0 on success; ASN_E_BADVALUE when refused (empty arc, non-digit, arc of
// 2^32-1 or more, more than 128 arcs). Blanks are allowed before the digits of an arc and before a
// dot; nothing checks the first two arcs.
int rtOidFromText(const char* text, ASN1OBJID* oid);
// Arcs -> dotted text into buf (with terminator). Returns the text length, or ASN_E_BUFOVFLW.
int rtOidToText(const ASN1OBJID* oid, char* buf, size_t bufsize);
// Arcs -> dotted text in ctxt, or null.
const char* rtOidToTextCtxt(ASN1CTXT* ctxt, const ASN1OBJID* oid);
bool rtOidEqual(const ASN1OBJID& a, const ASN1OBJID& b);
bool operator==(const ASN1OBJID& a, const ASN1OBJID& b);
bool operator!=(const ASN1OBJID& a, const ASN1OBJID& b);
// True when the arcs can be encoded (at least two arcs, first 0..2, second < 40 under 0 and 1).
bool rtOidIsValid(const ASN1OBJID& oid);
// Room for the content octets of any arcs rtOidIsValid takes.
constexpr size_t kRtMaxOidContent = 5 * ASN_K_MAXSUBIDS;
// Arcs -> the content octets of their OBJECT IDENTIFIER (no header) at out, or only their count
// when out is null: the count, or ASN_E_BADVALUE for arcs rtOidIsValid refuses.
int rtOidEncode(const ASN1OBJID& oid, unsigned char* out);
// Content octets of an OBJECT IDENTIFIER -> arcs, by the decoder's rules (each sub-identifier in
// its shortest form, the last one ended, at most ASN_K_MAXSUBIDS arcs of 32 bits): 0, or
// ASN_E_BADVALUE (oid is then left as it was).
int rtOidDecode(const unsigned char* content, size_t n, ASN1OBJID* oid);

// ---- octet, bit and open types ------------------------------------------------------------------
int rtSetOctStr(ASN1CTXT* ctxt, ASN1TDynOctStr* out, const void* data, size_t n);
int rtSetBitStr(ASN1CTXT* ctxt, ASN1TDynBitStr* out, const void* data, size_t numbits);
// Sets an open type to a complete encoding; refuses bytes that are not exactly one TLV.
int rtSetOpenType(ASN1CTXT* ctxt, ASN1TOpenType* out, const void* data, size_t n);
// Deep copies of the primitive forms into ctxt (0 or ASN_E_NOMEM; a null text copies as null).
int rtCopyCharStr(ASN1CTXT* ctxt, const char* src, const char** dst);
int rtCopyOctStr(ASN1CTXT* ctxt, const ASN1TDynOctStr* src, ASN1TDynOctStr* dst);
int rtCopyBitStr(ASN1CTXT* ctxt, const ASN1TDynBitStr* src, ASN1TDynBitStr* dst);
int rtCopyOpenType(ASN1CTXT* ctxt, const ASN1TOpenType* src, ASN1TOpenType* dst);
// Named bit list helpers (bit 0 is the most significant bit of the first octet).
bool rtBitStrTest(const ASN1TDynBitStr& bits, uint32_t bit);
int rtBitStrSet(ASN1CTXT* ctxt, ASN1TDynBitStr* bits, uint32_t bit, bool on);
// The number of bits left once trailing zero bits are dropped (what DER writes for named bits).
uint32_t rtBitStrTrimmedBits(const ASN1TDynBitStr& bits);

// ---- big integers -------------------------------------------------------------------------------
// A magnitude buffer with a fixed capacity supplied by the caller (or, when mag is null at
// rtBigIntSetStr time, allocated in the context). The magnitude is big-endian, sign separate.
struct ASN1BigInt {
    unsigned char* mag = nullptr;
    size_t capacity = 0;
    size_t numocts = 0;
    int sign = 0;  // 0 or 1 for >= 0, -1 for < 0
};
void rtBigIntInit(ASN1BigInt* bi, unsigned char* buffer, size_t capacity);
// Parses text: radix 0 reads "0x"/"0X" as hexadecimal and anything else as decimal; radix 10 or
// 16 forces it. A leading '-' is accepted. ASN_E_BADVALUE for bad text, ASN_E_TOOBIG when the
// magnitude exceeds the capacity.
int rtBigIntSetStr(ASN1CTXT* ctxt, ASN1BigInt* bi, const char* text, int radix);
// Digits (without sign and prefix) needed to write the number in radix 10 or 16; negative status.
int rtBigIntDigitsNum(const ASN1BigInt* bi, int radix);
// Writes the digits (upper-case hex, no prefix; '-' for negatives) with a terminator. Returns 0,
// ASN_E_BUFOVFLW when bufsize is too small.
int rtBigIntToString(ASN1CTXT* ctxt, const ASN1BigInt* bi, int radix, char* buf, size_t bufsize);

// Big-integer text ("0x" + hex of content octets) <-> content octets.
// Reads text into octets (odd digit counts get a leading 0). ASN_E_BADVALUE on bad text.
int rtBigIntStrToOctets(const char* text, std::vector<unsigned char>* out);
// Writes octets as big-integer text into ctxt, or null.
const char* rtOctetsToBigIntStr(ASN1CTXT* ctxt, const unsigned char* data, size_t n);

// ---- characters ---------------------------------------------------------------------------------
// UTF-8 octets one wide character needs (1..4), or 0 for a value that is not a character.
int rtUTF8CharSize(wchar_t c);
// Wide text -> UTF-8 with terminator. Returns the UTF-8 length or ASN_E_BUFOVFLW/ASN_E_BADVALUE.
int rtWCSToUTF8(const wchar_t* text, char* out, size_t outsize);
// UTF-8 -> number of characters, or ASN_E_INVUTF8.
int rtUTF8Len(const char* text);
bool rtUTF8IsValid(const unsigned char* data, size_t n);
// UTF-8 -> wide text with terminator; returns the character count or a negative status.
int rtUTF8ToWCS(const char* text, wchar_t* out, size_t outChars);
// Content octets of a character string of the given universal tag -> UTF-8 text in ctxt.
// BMPString is UCS-2 big-endian, UniversalString UCS-4 big-endian, UTF8String checked, the others
// taken byte for byte (Teletex, and IA5 / Printable / Numeric / Visible after their checks).
int rtCharStringToUTF8(ASN1CTXT* ctxt, int universalTag, const unsigned char* content, size_t n,
                       const char** out);
// UTF-8 text -> content octets of the given universal character string tag.
int rtUTF8ToCharString(int universalTag, const char* text, std::vector<unsigned char>* out);
// Content octets of a character string <-> wide text, for texts people read and write (names):
// UTF8String as UTF-8, BMPString as UTF-16 big-endian (a surrogate pair is one character),
// UniversalString as UCS-4 big-endian, and the single-byte types one character an octet. Reading
// is lenient with the single-byte types (the ASCII ones keep to 7 bits, T.61, Videotex, Graphic
// and General are Latin-1); writing keeps to each type's set (PrintableString's, NumericString's,
// ...). ASN_E_BADVALUE for what does not fit, ASN_E_INVUTF8 for bad UTF-8, ASN_E_INVPARAM for
// a tag that is no string type.
int rtCharStringToWide(int universalTag, const unsigned char* content, size_t n, std::wstring* out);
int rtWideToCharString(int universalTag, const wchar_t* text, size_t n,
                       std::vector<unsigned char>* out);
// UTF-16 code units (a surrogate pair is one character) <-> UTF-8: the 16-bit texts of callers.
// A lone surrogate is refused with ASN_E_BADVALUE, text that is not UTF-8 with ASN_E_INVUTF8.
int rtUTF16ToUTF8(const uint16_t* units, size_t n, std::string* out);
int rtUTF8ToUTF16(const char* text, size_t n, std::vector<uint16_t>* out);

// ---- time texts ---------------------------------------------------------------------------------
// Fields of a UTCTime or GeneralizedTime, with a fixed text form in DER mode:
// UTCTime "YYMMDDHHMMSSZ", GeneralizedTime "YYYYMMDDHHMMSS[.f]Z" (fraction without trailing zeros).
class ASN1CTime {
public:
    explicit ASN1CTime(bool utc, bool der = true) : m_utc(utc), m_der(der) {}
    virtual ~ASN1CTime() = default;
    void clear();
    int setYear(int v);
    int setMonth(int v);
    int setDay(int v);
    int setHour(int v);
    int setMinute(int v);
    int setSecond(int v);
    int setFraction(int millis);  // GeneralizedTime only; 0..999
    int getYear() const { return m_year; }
    int getMonth() const { return m_month; }
    int getDay() const { return m_day; }
    int getHour() const { return m_hour; }
    int getMinute() const { return m_minute; }
    int getSecond() const { return m_second; }
    int getFraction() const { return m_millis; }
    // Length of the text the fields make (0 when a field is unset or out of range).
    size_t getTextLength() const;
    // Writes the text with its terminator; the length, or a negative status.
    int getText(char* buf, size_t bufsize) const;
    // Reads a text of this form (in DER mode only the DER form, with "Z"). 0 or a negative status.
    int parseString(const char* text);
    bool isUTC() const { return m_utc; }

private:
    bool m_utc;
    bool m_der;
    int m_year = -1, m_month = -1, m_day = -1, m_hour = -1, m_minute = -1, m_second = -1;
    int m_millis = 0;
};
class ASN1CUTCTime : public ASN1CTime {
public:
    explicit ASN1CUTCTime(bool der = true) : ASN1CTime(true, der) {}
};
class ASN1CGeneralizedTime : public ASN1CTime {
public:
    explicit ASN1CGeneralizedTime(bool der = true) : ASN1CTime(false, der) {}
};

// Times as counts of 100-nanosecond intervals since 1601-01-01 00:00:00 UTC (a FILETIME's count).
// Text -> count: a UTCTime (utc) or GeneralizedTime text in UTC ("Z"); seconds may be left out
// (read as 0), a GeneralizedTime fraction is kept to 100 ns. A local offset, no zone, a year
// before 1601 or any other text: ASN_E_BADVALUE.
int rtTimeTextToTicks(const char* text, bool utc, uint64_t* ticks);
// Count -> the DER text of its whole second (the fraction is dropped) with terminator; returns the
// length. ASN_E_BADVALUE for a UTCTime outside 1950-2049 or a year after 9999, ASN_E_BUFOVFLW.
int rtTicksToTimeText(uint64_t ticks, bool utc, char* buf, size_t bufsize);

// ---- buffers ------------------------------------------------------------------------------------
class ASN1MessageBuffer {
public:
    ASN1MessageBuffer();
    virtual ~ASN1MessageBuffer();
    ASN1MessageBuffer(const ASN1MessageBuffer&) = delete;
    ASN1MessageBuffer& operator=(const ASN1MessageBuffer&) = delete;
    ASN1CTXT* getCtxtPtr() { return &m_ctxt; }
    virtual bool isEncoding() const = 0;

protected:
    ASN1CTXT m_ctxt;
};

class ASN1BEREncodeBuffer : public ASN1MessageBuffer {
public:
    ASN1BEREncodeBuffer() = default;
    bool isEncoding() const override { return true; }
    // The last encoding written into the buffer (each encode replaces the previous one).
    const unsigned char* getMsgPtr() const { return m_data.empty() ? nullptr : m_data.data(); }
    size_t getMsgLen() const { return m_data.size(); }
    void setMessage(std::vector<unsigned char> bytes) { m_data = std::move(bytes); }
    void reset() { m_data.clear(); }

private:
    std::vector<unsigned char> m_data;
};

class ASN1BERDecodeBuffer : public ASN1MessageBuffer {
public:
    ASN1BERDecodeBuffer() = default;
    ASN1BERDecodeBuffer(const unsigned char* data, size_t len) : m_data(data), m_len(len) {}
    bool isEncoding() const override { return false; }
    void setInput(const unsigned char* data, size_t len) {
        m_data = data;
        m_len = len;
    }
    const unsigned char* getData() const { return m_data; }
    size_t getLen() const { return m_len; }

private:
    const unsigned char* m_data = nullptr;
    size_t m_len = 0;
};

// ---- type glue ----------------------------------------------------------------------------------
namespace asn1rt {

// Encodes the value of item `it` held at `value` (a structure, or the field of a list / text type)
// as DER into buf. Returns the length or a negative status.
int encodeItem(ASN1BEREncodeBuffer& buf, const ASN1_ITEM* it, const void* value);
// Decodes buf's bytes as item `it` into `value` (memory from buf's context); `value` is changed
// only on success.
int decodeItem(ASN1BERDecodeBuffer& buf, const ASN1_ITEM* it, void* value);
// Options of decodeItemBytes.
enum : unsigned {
    // Only definite lengths and primitive strings, as in DER: an indefinite length is refused with
    // ASN_E_INVLEN, a constructed string with ASN_E_DECFAIL.
    kDefiniteOnly = 1u,
};
// Decodes bytes into `value` with memory from ctxt.
int decodeItemBytes(ASN1CTXT* ctxt, const ASN1_ITEM* it, const unsigned char* data, size_t len,
                    void* value, unsigned options = 0);
// Deep copy of a value of item `it` into ctxt.
int copyItem(ASN1CTXT* ctxt, const ASN1_ITEM* it, const void* src, void* dst);
// Whether two values of item `it` are the same value: the same members present, alternatives
// chosen, list elements in the same order and primitive values.
bool equalItem(const ASN1_ITEM* it, const void* a, const void* b);
// Checks that every required member is set and every primitive is encodable.
int validateItem(const ASN1_ITEM* it, const void* value);
// DER of a value as a vector (convenience for tests and tables). Negative status on failure.
int encodeToVector(const ASN1_ITEM* it, const void* value, std::vector<unsigned char>* out);

// Base of the control classes ASN1C_<T>.
class ControlBase {
public:
    ControlBase(ASN1MessageBuffer& buf, const ASN1_ITEM* it, void* value)
        : m_buf(buf), m_it(it), m_value(value) {}
    int Encode();
    int Decode();
    int encode() { return Encode(); }
    int decode() { return Decode(); }
    ASN1CTXT* getCtxtPtr() { return m_buf.getCtxtPtr(); }
    const ASN1_ITEM* item() const { return m_it; }

protected:
    ASN1MessageBuffer& m_buf;
    const ASN1_ITEM* m_it;
    void* m_value;
};

// Items of the primitive forms (usable in templates of other modules).
}  // namespace asn1rt

// Template items of the primitives. Embedded (by value) forms: TObjId, TOctStr, TBitStr,
// TNamedBits (trims trailing zero bits), TOpenType, TInt, TIntDef0 (DEFAULT 0), TEnum, TBool,
// TBoolDefFalse, TIntDef1 (DEFAULT 1). Text forms (pointer fields, never embedded): TBigInt,
// TUTCTime, TGenTime, TUTF8Str, TIA5Str, TPrintableStr, TNumericStr, TVisibleStr, TTeletexStr,
// TBMPStr, TUniversalStr. TNull for NULL. TOpenTypeSeq is an open type whose encoding is
// constructed; it may carry an IMPLICIT tag, which then stays in its stored bytes (x400Address and
// the like).
DECLARE_ASN1_ITEM(TObjId)
DECLARE_ASN1_ITEM(TOctStr)
DECLARE_ASN1_ITEM(TBitStr)
DECLARE_ASN1_ITEM(TNamedBits)
DECLARE_ASN1_ITEM(TOpenType)
DECLARE_ASN1_ITEM(TOpenTypeSeq)
DECLARE_ASN1_ITEM(TInt)
DECLARE_ASN1_ITEM(TIntDef0)
DECLARE_ASN1_ITEM(TIntDef1)
DECLARE_ASN1_ITEM(TEnum)
DECLARE_ASN1_ITEM(TBool)
DECLARE_ASN1_ITEM(TBoolDefFalse)
DECLARE_ASN1_ITEM(TBigInt)
DECLARE_ASN1_ITEM(TUTCTime)
DECLARE_ASN1_ITEM(TGenTime)
DECLARE_ASN1_ITEM(TUTF8Str)
DECLARE_ASN1_ITEM(TIA5Str)
DECLARE_ASN1_ITEM(TPrintableStr)
DECLARE_ASN1_ITEM(TNumericStr)
DECLARE_ASN1_ITEM(TVisibleStr)
DECLARE_ASN1_ITEM(TTeletexStr)
DECLARE_ASN1_ITEM(TBMPStr)
DECLARE_ASN1_ITEM(TUniversalStr)
DECLARE_ASN1_ITEM(TNull)

// Declares the control class, copy function and item of type T (structure ASN1T_<T>).
#define ASN1RT_DECLARE_TYPE(T)                                                      \
    DECLARE_ASN1_ITEM(T)                                                            \
    class ASN1C_##T : public ::asn1rt::ControlBase {                                \
    public:                                                                         \
        ASN1C_##T(ASN1MessageBuffer& buf, ASN1T_##T& value)                         \
            : ::asn1rt::ControlBase(buf, T##_it(), &value) {}                       \
    };                                                                              \
    inline int asn1Copy_##T(ASN1CTXT* ctxt, const ASN1T_##T* src, ASN1T_##T* dst) { \
        return ::asn1rt::copyItem(ctxt, T##_it(), src, dst);                        \
    }
