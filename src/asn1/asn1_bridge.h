// The coding bridge between value classes and the type library's generated structures.
//
// A traits structure per ASN.1 type moves data between a value class V and the generated
// structure ASN1_T:
//   set(ctxt, ASN1_T& out, const V& in)    fills the structure, all memory from ctxt
//   get(const ASN1_T& in, V& out)          fills the value, copying every byte it needs
//   copy(ctxt, const ASN1_T& in, ASN1_T& out)   deep copy into ctxt
//   encode(ASN1BEREncodeBuffer&, ASN1_T&), decode(ASN1BERDecodeBuffer&, ASN1_T&): status >= 0 or
//   negative (CCodeClassT for the types with a generated control class).
// The function templates asn1Encode / asn1Decode / asn1EncodeT / asn1DecodeT run them and raise
// ATL::CAtlException (0x80093101 for a failed coding, 0x80093106 for context memory, 0x80070216
// for a value longer than the runtime's 32-bit lengths). Value
// classes never keep a pointer into a context. A get writes its target only once everything it
// needs has been read, so a failed decode leaves the value as it was.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <type_traits>

#include "asn1/asn1_convert.h"
#include "asn1/private.h"
#include "asn1data/asn1data.h"
#include "asn1rt/asn1rt.h"
#include "atl/atlexcept.h"
#include "util/blob.h"
#include "util/datetime.h"
#include "util/strings.h"

namespace Trovane {
namespace ASN1 {

// Runs the generated control class C over structure S.
template <class S, class C>
struct CCodeClassT {
    static int encode(ASN1BEREncodeBuffer& buf, S& s) {
        C coder(buf, s);
        return coder.encode();
    }
    static int decode(ASN1BERDecodeBuffer& buf, S& s) {
        C coder(buf, s);
        return coder.decode();
    }
};

// Runs a primitive item of the runtime (TObjId_it, TGenTime_it, ...) over a field of type S.
template <class S, const ASN1_ITEM* (*Item)()>
struct CItemCodeT {
    static int encode(ASN1BEREncodeBuffer& buf, S& s) {
        return asn1rt::encodeItem(buf, Item(), &s);
    }
    static int decode(ASN1BERDecodeBuffer& buf, S& s) {
        return asn1rt::decodeItem(buf, Item(), &s);
    }
};

// One stand-alone runtime context, for conversions that need a context but no buffer. Released
// by release() or at the latest by the destructor.
class ctxt_handle {
public:
    ctxt_handle() = default;
    ~ctxt_handle() { release(); }
    ctxt_handle(const ctxt_handle&) = delete;
    ctxt_handle& operator=(const ctxt_handle&) = delete;

    bool init() { return rtInitContext(&m_ctxt) == 0; }
    void release() { rtFreeContext(&m_ctxt); }
    ASN1CTXT* get() { return &m_ctxt; }
    operator ASN1CTXT*() { return &m_ctxt; }

private:
    ASN1CTXT m_ctxt;
};

// The setter of an optional member held by owning pointer: dst drops what it held and then holds
// a copy of *src, or nothing when src is null.
template <class T>
void copy_to_auto_ptr(std::unique_ptr<T>& dst, const T* src) {
    std::unique_ptr<T> copy(src != nullptr ? new T(*src) : nullptr);
    dst = std::move(copy);
}

// A length past the runtime's 32-bit fields.
constexpr HRESULT kHrLengthRange = HRESULT_FROM_WIN32(ERROR_ARITHMETIC_OVERFLOW);

// n units (octets, or bits with unit 8) as a 32-bit length of the runtime; a length past that
// range raises kHrLengthRange rather than being cut short.
inline uint32_t length32(size_t n, size_t unit = 1) {
    if (n > UINT32_MAX / unit) {
        ATL::AtlThrow(kHrLengthRange);
    }
    return static_cast<uint32_t>(n * unit);
}

// Raises 0x80093101 for a negative coding status.
inline void checkCoding(int status) {
    if (status < 0) {
        throwStatus(status);
    }
}

// Context allocations: a null result raises 0x80093106.
template <class T>
T* allocZ(ASN1CTXT* ctxt) {
    T* p = rtNew<T>(ctxt);
    if (p == nullptr) {
        ATL::AtlThrow(kHrCtxtMemory);
    }
    return p;
}
const unsigned char* dupBytes(ASN1CTXT* ctxt, const unsigned char* data, size_t n);
const char* dupText(ASN1CTXT* ctxt, const char* text);

// ---- the four coding templates ------------------------------------------------------------------

template <class Traits, class V>
Trovane::CBlob asn1Encode(const V& value) {
    ASN1BEREncodeBuffer buf;
    ASN1BERDecodeBuffer scratch;  // its context takes every allocation of set
    typename Traits::ASN1_T s{};
    Traits::set(scratch.getCtxtPtr(), s, value);
    int n = Traits::encode(buf, s);
    checkCoding(n);
    return Trovane::CBlob(buf.getMsgPtr(), (size_t)n);
}

template <class Traits, class V>
void asn1Decode(const Trovane::CBlob& encoded, V& value) {
    ASN1BERDecodeBuffer buf(encoded.pbData(), encoded.cbData());
    typename Traits::ASN1_T s{};
    checkCoding(Traits::decode(buf, s));
    Traits::get(s, value);
}

template <class Traits>
Trovane::CBlob asn1EncodeT(const typename Traits::ASN1_T& s) {
    ASN1BEREncodeBuffer buf;
    typename Traits::ASN1_T copy{};
    Traits::copy(buf.getCtxtPtr(), s, copy);
    int n = Traits::encode(buf, copy);
    checkCoding(n);
    return Trovane::CBlob(buf.getMsgPtr(), (size_t)n);
}

template <class Traits>
void asn1DecodeT(const Trovane::CBlob& encoded, ASN1CTXT* ctxt, typename Traits::ASN1_T& s) {
    ASN1BERDecodeBuffer buf(encoded.pbData(), encoded.cbData());
    typename Traits::ASN1_T tmp{};
    checkCoding(Traits::decode(buf, tmp));
    typename Traits::ASN1_T out{};
    Traits::copy(ctxt, tmp, out);
    s = out;
}

// ---- SEQUENCE OF / SET OF -----------------------------------------------------------------------
// E: generated element type, ET: its traits, V: element value class, L: list class (a standard
// list of V or derived from one). Elements of pointer form (texts, nested lists) are stored in the
// runtime list as they are; structures are stored by pointer.
template <class E, class ET, class V, class L>
struct ASN1TSeqOfList_traits {
    static void set(ASN1CTXT* ctxt, ASN1TSeqOfList& out, const L& values) {
        ASN1TSeqOfList list = nullptr;
        checkCoding(rtSeqOfInit(ctxt, &list));
        for (const V& v : values) {
            const void* item;
            if constexpr (std::is_pointer<E>::value) {
                E e{};
                ET::set(ctxt, e, v);
                item = e;
            } else {
                E* e = allocZ<E>(ctxt);
                ET::set(ctxt, *e, v);
                item = e;
            }
            checkCoding(rtSeqOfAppend(ctxt, &list, item));
        }
        out = list;
    }

    // values is replaced, not appended to; it is left as it was when an element cannot be read.
    static void get(const ASN1TSeqOfList& in, L& values) {
        std::list<V> read;
        size_t n = rtSeqOfCount(in);
        for (size_t i = 0; i < n; ++i) {
            read.emplace_back();
            if constexpr (std::is_pointer<E>::value) {
                ET::get(static_cast<E>(rtSeqOfGet(in, i)), read.back());
            } else {
                const E* e = rtSeqOfAt<E>(in, i);
                if (e == nullptr) {
                    ATL::AtlThrow(kHrCoding);
                }
                ET::get(*e, read.back());
            }
        }
        values.clear();
        values.splice(values.end(), read);
    }
};

// ---- primitive traits ---------------------------------------------------------------------------

// IA5String: narrow text in, Trovane::CStringProxy out.
struct ASN1IA5String_traits : CItemCodeT<const char*, TIA5Str_it> {
    typedef const char* ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const char* in);
    static void get(const ASN1_T& in, Trovane::CStringProxy& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

// UTF8String: wide text in, Trovane::CWStringProxy out. A wide text that has no UTF-8 form raises
// 0x80070057 on set; a text that is not valid UTF-8 raises 0x80093101 on get.
struct ASN1UTF8String_traits : CItemCodeT<const char*, TUTF8Str_it> {
    typedef const char* ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const wchar_t* in);
    static void get(const ASN1_T& in, Trovane::CWStringProxy& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

struct ASN1TDynOctStr_traits : CItemCodeT<ASN1TDynOctStr, TOctStr_it> {
    typedef ASN1TDynOctStr ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const Trovane::CBlob& in);
    static void get(const ASN1_T& in, Trovane::CBlob& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

// Whole bytes only: the bit count is eight times the byte count; trailing zero bits are kept.
// A value of 2^29 bytes or more raises 0x80070216.
struct ASN1TDynBitStr_traits : CItemCodeT<ASN1TDynBitStr, TBitStr_it> {
    typedef ASN1TDynBitStr ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const Trovane::CBlob& in);
    static void get(const ASN1_T& in, Trovane::CBlob& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

// OBJECT IDENTIFIER as dotted text; refused text raises 0x80070057.
struct ASN1TObjId_traits : CItemCodeT<ASN1TObjId, TObjId_it> {
    typedef ASN1TObjId ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const char* in);
    static void get(const ASN1_T& in, Trovane::CStringProxy& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

// An open type: the blob holds one complete encoding (anything else raises 0x80093101).
struct ASN1TOpenType_traits : CItemCodeT<ASN1TOpenType, TOpenType_it> {
    typedef ASN1TOpenType ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const Trovane::CBlob& in);
    static void get(const ASN1_T& in, Trovane::CBlob& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};
struct Asn1TObject_traits : ASN1TOpenType_traits {};

// GeneralizedTime written with whole seconds (rounded).
struct ASN1GeneralizedTime_traits : CItemCodeT<const char*, TGenTime_it> {
    typedef const char* ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const Trovane::CDateTime& in);
    static void get(const ASN1_T& in, Trovane::CDateTime& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

// A certificate (resp. CRL) travels as its encoding.
struct ASN1T_Certificate_traits
    : CCodeClassT<asn1data::ASN1T_Certificate, asn1data::ASN1C_Certificate> {
    typedef asn1data::ASN1T_Certificate ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const Trovane::CBlob& in);
    static void get(const ASN1_T& in, Trovane::CBlob& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};
struct ASN1T_CertificateList_traits
    : CCodeClassT<asn1data::ASN1T_CertificateList, asn1data::ASN1C_CertificateList> {
    typedef asn1data::ASN1T_CertificateList ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const Trovane::CBlob& in);
    static void get(const ASN1_T& in, Trovane::CBlob& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

// Lists of encodings.
typedef ASN1TSeqOfList_traits<ASN1TOpenType, ASN1TOpenType_traits, Trovane::CBlob,
                              Trovane::CBlobList>
    ASN1TOpenTypeList_traits;
typedef ASN1TSeqOfList_traits<ASN1TOpenType, ASN1TOpenType_traits, Trovane::CBlob,
                              std::list<Trovane::CBlob> >
    ASN1TOpenTypeStdList_traits;
typedef ASN1TSeqOfList_traits<ASN1TOpenType, Asn1TObject_traits, Trovane::CBlob, Trovane::CBlobList>
    Asn1TObjectList_traits;
typedef ASN1TSeqOfList_traits<asn1data::ASN1T_Certificate, ASN1T_Certificate_traits, Trovane::CBlob,
                              Trovane::CBlobList>
    ASN1T_CertificateSeqOfList_traits;

}  // namespace ASN1
}  // namespace Trovane
