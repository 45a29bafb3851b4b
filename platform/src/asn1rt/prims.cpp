// The primitive items of the runtime as OpenSSL primitive types with their own content coders, so
// that the type library's structures hold the runtime's forms (arcs, counted octets, texts).
// While the runtime decodes, the values go straight into the decoding context and are never freed
// one by one (runtime.cpp); outside a decode they are OpenSSL's to allocate and free.
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "asn1rt/asn1rt.h"
#include "asn1rt/prim_desc.h"
#include "asn1rt/text_internal.h"

namespace asn1rt {
namespace {

// Memory of a decoded value: the decoding context's while a decode runs, OpenSSL's otherwise.
void* valueAlloc(size_t n) {
    ASN1CTXT* arena = t_decodeArena;
    // OPENSSL_malloc returns null for a size of zero, which callers would take for a lack of
    // memory. Asking for one byte keeps null as the sign of failure alone, and gives empty values
    // a non-null pointer.
    if (n == 0) {
        n = 1;
    }
    return arena != nullptr ? rtMemHeapAlloc(arena, n) : OPENSSL_malloc(n);
}
void* valueZalloc(size_t n) {
    ASN1CTXT* arena = t_decodeArena;
    return arena != nullptr ? rtMemHeapAllocZ(arena, n) : OPENSSL_zalloc(n);
}
void valueFree(const void* p) {
    // Context memory is released together with its context, and handing such a pointer to
    // OPENSSL_free would damage the heap. A value must therefore be freed in the same mode in
    // which it was allocated: one made during a decode must not reach this function once the
    // decode is over.
    if (t_decodeArena == nullptr) {
        OPENSSL_free(const_cast<void*>(p));
    }
}

// ---- content coders of the storage forms
// ----------------------------------------------------------

int decodeOid(ASN1OBJID* oid, const unsigned char* c, int len) {
    if (len <= 0) {
        return 0;
    }
    // n counts the arcs stored so far, v gathers the subidentifier being read, seven bits per
    // octet, and inArc tells whether one is under way.
    uint32_t n = 0;
    uint64_t v = 0;
    bool inArc = false;
    for (int i = 0; i < len; ++i) {
        if (!inArc && c[i] == 0x80) {
            return 0;  // non-minimal subidentifier
        }
        inArc = true;
        v = (v << 7) | (c[i] & 0x7F);
        // The largest first subidentifier stands for 2.4294967295, which is 80 + UINT32_MAX.
        // Testing after every octet also keeps v small enough that the next shift by seven cannot
        // overflow 64 bits, however long the input.
        if (v > ((uint64_t)UINT32_MAX + 80)) {
            return 0;
        }
        if ((c[i] & 0x80) == 0) {
            if (n == 0) {
                // The first subidentifier carries two arcs. 2A is 42 and gives 1.2; 88 37 is 8 *
                // 128 + 55 = 1079, and because it is 80 or more the first arc is 2 and the second
                // 999.
                uint32_t first = v < 40 ? 0 : v < 80 ? 1 : 2;
                uint64_t second = v - (uint64_t)first * 40;
                if (second > UINT32_MAX) {
                    return 0;
                }
                oid->subid[0] = first;
                oid->subid[1] = (uint32_t)second;
                n = 2;
            } else {
                // The loop's limit leaves room for the extra 80 of the first subidentifier, so
                // every later arc needs this stricter test for 32 bits, as well as a free place in
                // the array.
                if (n >= ASN_K_MAXSUBIDS || v > UINT32_MAX) {
                    return 0;
                }
                oid->subid[n++] = (uint32_t)v;
            }
            v = 0;
            inArc = false;
        }
    }
    if (inArc) {
        return 0;  // last subidentifier unfinished
    }
    // The count is set only on success, while subid may already hold arcs from an input that is
    // then refused.
    oid->numids = n;
    return 1;
}

// Writes v in groups of seven bits, highest first, with the top bit set on every octet but the
// last, and returns the number of octets. The groups come out lowest first, hence the reversal
// through tmp: 1079 gives 37 and 08, written as 88 37. Ten octets are enough for 64 bits. A null
// out only measures.
int putBase128(uint64_t v, unsigned char* out) {
    unsigned char tmp[10];
    int n = 0;
    do {
        tmp[n++] = (unsigned char)(v & 0x7F);
        v >>= 7;
    } while (v != 0);
    if (out != nullptr) {
        for (int i = 0; i < n; ++i) {
            out[i] = (unsigned char)(tmp[n - 1 - i] | (i + 1 < n ? 0x80 : 0));
        }
    }
    return n;
}

// Returns the content length, or -1 for an identifier that cannot be encoded. OpenSSL calls the
// coder once with a null buffer to learn the length and once more to write, so both passes must
// give the same length. The first sum is done in 64 bits because 80 + UINT32_MAX does not fit in
// 32.
int encodeOid(const ASN1OBJID* oid, unsigned char* out) {
    if (!rtOidIsValid(*oid)) {
        return -1;
    }
    int len = putBase128((uint64_t)oid->subid[0] * 40 + oid->subid[1], out);
    for (uint32_t i = 2; i < oid->numids; ++i) {
        len += putBase128(oid->subid[i], out != nullptr ? out + len : nullptr);
    }
    return len;
}

// Minimal two's complement content octets of v.
int encodeSigned(int64_t v, unsigned char* out) {
    unsigned char tmp[9];
    int n = 0;
    // Takes octets from the low end until what remains is only the sign of the octet just taken.
    // 127 ends at 7F. 128 gives 80, whose top bit would read as negative, so a 00 follows and the
    // result is 00 80. -128 is 80 alone, as the rest is -1 and the sign bit agrees.
    for (;;) {
        tmp[n++] = (unsigned char)(v & 0xFF);
        int64_t next = v >> 8;
        bool signBit = (tmp[n - 1] & 0x80) != 0;
        if ((next == 0 && !signBit) || (next == -1 && signBit)) {
            break;
        }
        v = next;
    }
    if (out != nullptr) {
        for (int i = 0; i < n; ++i) {
            out[i] = tmp[n - 1 - i];
        }
    }
    return n;
}

// Whether the first of n content octets of an INTEGER only repeats the sign of the next one
// (BER and DER both forbid such an octet).
bool redundantFirstOctet(const unsigned char* c, size_t n) {
    // A single octet is never redundant, so zero keeps its 00. In 00 80 the first octet is needed
    // to keep the value positive, whereas in 00 7F it is padding.
    return n > 1 && ((c[0] == 0x00 && (c[1] & 0x80) == 0) || (c[0] == 0xFF && (c[1] & 0x80) != 0));
}

// Content octets of an INTEGER -> value, refusing padding and values out of [lo, hi].
bool decodeSigned(const unsigned char* c, int len, int64_t lo, int64_t hi, int64_t* v) {
    // Eight octets at most fit into the 64-bit result. An empty INTEGER is invalid as well.
    if (len <= 0 || len > 8 || redundantFirstOctet(c, (size_t)len)) {
        return false;
    }
    // Starting from all ones for a negative number extends the sign, however few octets there are:
    // FF 7F gives -129. The shift is done unsigned because shifting a negative value left is not
    // defined in every version of the language.
    int64_t r = (c[0] & 0x80) ? -1 : 0;
    for (int i = 0; i < len; ++i) {
        r = (int64_t)(((uint64_t)r << 8) | c[i]);
    }
    if (r < lo || r > hi) {
        return false;
    }
    *v = r;
    return true;
}

// The whole encoding of a universal primitive open-type value from OpenSSL's content, in value
// memory; null when it cannot be written.
unsigned char* rebuildTLV(int utype, const unsigned char* cont, int len, size_t* total) {
    if (utype < 0 || len < 0) {
        return nullptr;
    }
    // Tag numbers from 31 up need more than one identifier octet, so the general writer builds
    // these values; the result is then moved from the vector into value memory.
    if (utype >= 31) {
        std::vector<unsigned char> tlv;
        if (rtWritePrimitiveTLV(utype, cont, (size_t)len, &tlv) != 0) {
            return nullptr;
        }
        auto* d = static_cast<unsigned char*>(valueAlloc(tlv.size()));
        if (d != nullptr) {
            std::memcpy(d, tlv.data(), tlv.size());
            *total = tlv.size();
        }
        return d;
    }
    // For a universal primitive the class and constructed bits are zero, so the tag number is the
    // identifier octet itself. An octet string of 3 octets takes 1 + 1 + 3 = 5 bytes and begins
    // with 04 03.
    unsigned char length[kRtMaxDerHeader];
    size_t lengthSize = rtWriteDerLength((size_t)len, length);
    size_t n = 1 + lengthSize + (size_t)len;
    auto* d = static_cast<unsigned char*>(valueAlloc(n));
    if (d == nullptr) {
        return nullptr;
    }
    d[0] = (unsigned char)utype;
    std::memcpy(d + 1, length, lengthSize);
    if (len > 0) {
        std::memcpy(d + 1 + lengthSize, cont, (size_t)len);
    }
    *total = n;
    return d;
}

// ---- copy and validation of the storage forms
// -------------------------------------------------------

int copyObjId(ASN1CTXT*, const void* src, void* dst) {
    // The arcs lie inside the structure, so a flat copy is already a deep one and the context is
    // not used.
    std::memcpy(dst, src, sizeof(ASN1OBJID));
    return ASN_OK;
}
int validObjId(const void* v) {
    return rtOidIsValid(*static_cast<const ASN1OBJID*>(v)) ? ASN_OK : ASN_E_BADVALUE;
}

// Shared last step of the counted forms: the caller has already set the count and checked that a
// non-empty value has data. src and dst must be different objects, because the pointer of dst is
// cleared before that of src is read. A null source with no bytes stays null.
template <class T>
int copyCounted(ASN1CTXT* ctxt, const void* src, void* dst, size_t bytes) {
    const T* s = static_cast<const T*>(src);
    T* d = static_cast<T*>(dst);
    d->data = nullptr;
    if (s->data != nullptr || bytes != 0) {
        d->data = rtMemHeapDup(ctxt, s->data, bytes);
        if (d->data == nullptr) {
            return ASN_E_NOMEM;
        }
    }
    return ASN_OK;
}

int copyOctStr(ASN1CTXT* ctxt, const void* src, void* dst) {
    const auto* s = static_cast<const ASN1TDynOctStr*>(src);
    static_cast<ASN1TDynOctStr*>(dst)->numocts = s->numocts;
    // Refused before copying, since there is nothing to read the promised bytes from. The count of
    // dst is already written by then, so dst must not be used after a failure.
    if (s->numocts != 0 && s->data == nullptr) {
        return ASN_E_BADVALUE;
    }
    return copyCounted<ASN1TDynOctStr>(ctxt, src, dst, s->numocts);
}
// The upper limit keeps the length within the int that the encoder callback returns.
int validOctStr(const void* v) {
    const auto* s = static_cast<const ASN1TDynOctStr*>(v);
    return (s->numocts == 0 || s->data != nullptr) && s->numocts < 0x7FFFFFF0u ? ASN_OK
                                                                               : ASN_E_BADVALUE;
}

int copyBitStr(ASN1CTXT* ctxt, const void* src, void* dst) {
    const auto* s = static_cast<const ASN1TDynBitStr*>(src);
    static_cast<ASN1TDynBitStr*>(dst)->numbits = s->numbits;
    size_t bytes = (s->numbits + 7u) / 8u;
    if (bytes != 0 && s->data == nullptr) {
        return ASN_E_BADVALUE;
    }
    return copyCounted<ASN1TDynBitStr>(ctxt, src, dst, bytes);
}
// Pads and trailing bits are not looked at here; the encoder masks them itself.
int validBitStr(const void* v) {
    const auto* s = static_cast<const ASN1TDynBitStr*>(v);
    return (s->numbits == 0 || s->data != nullptr) && s->numbits < 0x7FFFFF00u ? ASN_OK
                                                                               : ASN_E_BADVALUE;
}

int copyOpenType(ASN1CTXT* ctxt, const void* src, void* dst) {
    const auto* s = static_cast<const ASN1TOpenType*>(src);
    static_cast<ASN1TOpenType*>(dst)->numocts = s->numocts;
    if (s->numocts != 0 && s->data == nullptr) {
        return ASN_E_BADVALUE;
    }
    return copyCounted<ASN1TOpenType>(ctxt, src, dst, s->numocts);
}
int validOpenType(const void* v) {
    const auto* s = static_cast<const ASN1TOpenType*>(v);
    return isOneTLV(s->data, s->numocts) ? ASN_OK : ASN_E_BADVALUE;
}
// Only the constructed bit is tested, not the tag 30, because a value under an implicit tag keeps
// that tag in its stored octets, as with A3 for an x400Address. Testing isOneTLV first guarantees
// that there is a first octet to look at.
int validOpenTypeSeq(const void* v) {
    const auto* s = static_cast<const ASN1TOpenType*>(v);
    if (!isOneTLV(s->data, s->numocts) || (s->data[0] & 0x20) == 0) {
        return ASN_E_BADVALUE;
    }
    return ASN_OK;
}

template <class T>
int copyPlain(ASN1CTXT*, const void* src, void* dst) {
    std::memcpy(dst, src, sizeof(T));
    return ASN_OK;
}
int validAlways(const void*) {
    return ASN_OK;
}

// ---- slot forms (texts)
// ------------------------------------------------------------------------------

int copyText(ASN1CTXT* ctxt, const void* src, void* dst) {
    // Slot forms are addressed through the field that holds the pointer, hence one more level of
    // indirection than in the storage forms. A null text is copied as null and counts as success,
    // so absent optional fields pass through.
    const char* s = *static_cast<const char* const*>(src);
    const char** d = static_cast<const char**>(dst);
    *d = nullptr;
    if (s == nullptr) {
        return ASN_OK;
    }
    *d = rtMemHeapStrDup(ctxt, s);
    return *d != nullptr ? ASN_OK : ASN_E_NOMEM;
}
// For a NULL the slot is a mere marker, so copying the pointer value carries its presence over
// without allocating.
int copySlotValue(ASN1CTXT*, const void* src, void* dst) {
    *static_cast<const void**>(dst) = *static_cast<const void* const*>(src);
    return ASN_OK;
}

// Text kinds and their checks (shared by decode, encode and validation).
enum TextKind {
    kBigInt,
    kUTC,
    kGen,
    kUTF8,
    kIA5,
    kPrintable,
    kNumeric,
    kVisible,
    kTeletex,
    kBMP,
    kUniversal,
    kUTF8Raw
};

// Both UTF-8 kinds have the same tag; they differ only in how strictly their text is treated.
int universalTagOf(TextKind k) {
    switch (k) {
        case kBigInt:
            return V_ASN1_INTEGER;
        case kUTC:
            return V_ASN1_UTCTIME;
        case kGen:
            return V_ASN1_GENERALIZEDTIME;
        case kUTF8:
            return V_ASN1_UTF8STRING;
        case kUTF8Raw:
            return V_ASN1_UTF8STRING;
        case kIA5:
            return V_ASN1_IA5STRING;
        case kPrintable:
            return V_ASN1_PRINTABLESTRING;
        case kNumeric:
            return V_ASN1_NUMERICSTRING;
        case kVisible:
            return V_ASN1_VISIBLESTRING;
        case kTeletex:
            return V_ASN1_T61STRING;
        case kBMP:
            return V_ASN1_BMPSTRING;
        case kUniversal:
            return V_ASN1_UNIVERSALSTRING;
    }
    return -1;
}

// Content octets of the text value (the encoding's content), or a negative status.
int textContent(TextKind k, const char* text, std::vector<unsigned char>* out) {
    // A missing text gets its own status, distinct from that of a text with bad content.
    if (text == nullptr) {
        return ASN_E_ENCFAIL;
    }
    switch (k) {
        case kBigInt: {
            int st = rtBigIntStrToOctets(text, out);
            if (st != ASN_OK) {
                return st;
            }
            if (out->empty()) {
                return ASN_E_BADVALUE;
            }
            // DER: drop redundant leading octets of the two's complement form.
            size_t i = 0;
            // Octets 00 00 05 lose two leading zeros and become 05, while 00 80 stays whole
            // because dropping the 00 would turn it negative. At least one octet remains, since a
            // single octet is never redundant.
            while (redundantFirstOctet(out->data() + i, out->size() - i)) {
                ++i;
            }
            out->erase(out->begin(), out->begin() + (long)i);
            return ASN_OK;
        }
        case kUTC:
        case kGen:
            // Time texts use the same characters in memory and on the wire, so once checked they
            // are taken over unchanged.
            if (!textinternal::timeTextValid(text, k == kUTC)) {
                return ASN_E_BADVALUE;
            }
            out->assign(text, text + std::strlen(text));
            return ASN_OK;
        case kUTF8Raw:
            out->assign(text, text + std::strlen(text));
            return ASN_OK;
        default:
            // The remaining kinds are held as UTF-8 and converted to the character set of their
            // tag; the converter's status goes straight back to the caller.
            return rtUTF8ToCharString(universalTagOf(k), text, out);
    }
}

// Copies n bytes into value memory as a terminated text.
char* textCopy(const void* data, size_t n) {
    // The extra byte holds the terminator, so even an empty text gets a non-null pointer and stays
    // distinct from an absent one.
    char* r = static_cast<char*>(valueAlloc(n + 1));
    if (r != nullptr) {
        if (n != 0) {
            std::memcpy(r, data, n);
        }
        r[n] = '\0';
    }
    return r;
}

// Turns content octets into a terminated text in value memory and returns 1 or 0, as OpenSSL
// expects from a content decoder. *out is written only on success.
int decodeText(TextKind k, const unsigned char* cont, int len, char** out) {
    if (len < 0) {
        return 0;
    }
    char* r = nullptr;
    if (k == kBigInt) {
        if (len == 0 || redundantFirstOctet(cont, (size_t)len)) {
            return 0;  // empty or padded INTEGER
        }
        static const char hex[] = "0123456789ABCDEF";
        // Two characters for the prefix, two digits per octet and the terminator: content 00 80
        // needs 3 + 2 * 2 = 7 bytes and becomes 0x0080. The digits are the two's complement octets
        // as received, including a leading 00 that marks the number as positive.
        r = static_cast<char*>(valueAlloc(3 + 2 * (size_t)len));
        if (r == nullptr) {
            return 0;
        }
        r[0] = '0';
        r[1] = 'x';
        for (int i = 0; i < len; ++i) {
            r[2 + 2 * i] = hex[cont[i] >> 4];
            r[3 + 2 * i] = hex[cont[i] & 15];
        }
        r[2 + 2 * (size_t)len] = '\0';
    } else if (k == kUTF8Raw || k == kUTC || k == kGen) {
        // Raw UTF-8 is kept as received, UTF-8 or not: the reader of the text judges it.
        if (len > 0 && std::memchr(cont, 0, (size_t)len) != nullptr) {
            // A zero octet would end the C string early and hide the rest of the content from its
            // readers.
            return 0;
        }
        r = textCopy(cont, (size_t)len);
        if (r == nullptr) {
            return 0;
        }
        // The check runs on the copy because it needs a terminated text. When it fails during a
        // decode, the copy simply stays in the context until that is released.
        if (k != kUTF8Raw && !textinternal::timeTextValid(r, k == kUTC)) {
            valueFree(r);
            return 0;
        }
    } else {
        std::string s;
        // The conversion goes through a std::string because the UTF-8 length is not known
        // beforehand; only the finished text is moved into value memory.
        if (!textinternal::charStringToUTF8(universalTagOf(k), cont, (size_t)len, &s)) {
            return 0;
        }
        r = textCopy(s.data(), s.size());
        if (r == nullptr) {
            return 0;
        }
    }
    *out = r;
    return 1;
}

// Coder callbacks for values held as plain texts. OpenSSL sees an ASN1_VALUE pointer, but the slot
// really holds the char pointer itself, so a new value is just null and there is no structure to
// allocate. K selects the checks and conversions in decodeText and textContent.
template <TextKind K>
struct TextPrim {
    static int pnew(ASN1_VALUE** pval, const ASN1_ITEM*) {
        *pval = nullptr;
        return 1;
    }
    static void pfree(ASN1_VALUE** pval, const ASN1_ITEM*) {
        valueFree(*pval);
        *pval = nullptr;
    }
    static void pclear(ASN1_VALUE** pval, const ASN1_ITEM*) { *pval = nullptr; }
    static int c2i(ASN1_VALUE** pval, const unsigned char* cont, int len, int, char*,
                   const ASN1_ITEM*) {
        char* s = nullptr;
        if (!decodeText(K, cont, len, &s)) {
            return 0;
        }
        // The old text is released only after the new one has been decoded, so malformed content
        // leaves the field as it was.
        valueFree(*pval);
        *pval = reinterpret_cast<ASN1_VALUE*>(s);
        return 1;
    }
    static int i2c(const ASN1_VALUE** pval, unsigned char* cont, int*, const ASN1_ITEM*) {
        const char* text = reinterpret_cast<const char*>(*pval);
        if (text == nullptr) {
            // OpenSSL takes -1 as an element to be left out, not as an error. A required text that
            // is null would thus vanish from the output without notice, which is why validation
            // has to come first.
            return -1;
        }
        // The conversion runs in full on both the measuring and the writing call, so the text must
        // not change between them.
        std::vector<unsigned char> c;
        if (textContent(K, text, &c) != ASN_OK) {
            return -1;  // refused before encoding by validation
        }
        if (cont != nullptr && !c.empty()) {
            std::memcpy(cont, c.data(), c.size());
        }
        return (int)c.size();
    }
    // Runs the very conversion that i2c uses, so a text that passes here can also be written. It
    // receives the address of the slot, not the text.
    static int validate(const void* slot) {
        const char* text = *static_cast<const char* const*>(slot);
        std::vector<unsigned char> c;
        return textContent(K, text, &c);
    }
    static const PrimDesc desc;
    static const ASN1_PRIMITIVE_FUNCS funcs;
};
template <TextKind K>
const PrimDesc TextPrim<K>::desc = {true, 0, copyText, &TextPrim<K>::validate};
// The members are positional: descriptor, flags, then the callbacks for new, free, clear, decode
// and encode. The last one is the print callback, left null.
template <TextKind K>
const ASN1_PRIMITIVE_FUNCS TextPrim<K>::funcs = {const_cast<PrimDesc*>(&TextPrim<K>::desc),
                                                 0,
                                                 &TextPrim<K>::pnew,
                                                 &TextPrim<K>::pfree,
                                                 &TextPrim<K>::pclear,
                                                 &TextPrim<K>::c2i,
                                                 &TextPrim<K>::i2c,
                                                 nullptr};

// ---- storage forms
// ------------------------------------------------------------------------------------

// Each Form has: type T, release(T*), decode(T*, cont, len, utype) -> 1/0,
// encode(const T*, cont, putype) -> length or -1.
template <class Form>
struct StoragePrim {
    using T = typename Form::T;
    // The zeroed storage matters: release may run on a value that was never decoded, and then has
    // to find null pointers.
    static int pnew(ASN1_VALUE** pval, const ASN1_ITEM*) {
        *pval = static_cast<ASN1_VALUE*>(valueZalloc(sizeof(T)));
        return *pval != nullptr;
    }
    static void pfree(ASN1_VALUE** pval, const ASN1_ITEM*) {
        if (*pval != nullptr) {
            Form::release(reinterpret_cast<T*>(*pval));
            valueFree(*pval);
            *pval = nullptr;
        }
    }
    // OpenSSL calls this for fields embedded in a parent structure. What the value points at is
    // released, but the storage belongs to the parent, so it is zeroed and not freed.
    static void pclear(ASN1_VALUE** pval, const ASN1_ITEM*) {
        if (*pval != nullptr) {
            Form::release(reinterpret_cast<T*>(*pval));
            std::memset(static_cast<void*>(*pval), 0, sizeof(T));
        }
    }
    static int c2i(ASN1_VALUE** pval, const unsigned char* cont, int len, int utype, char*,
                   const ASN1_ITEM*) {
        // An embedded field already has its storage inside the parent; only a field held by
        // pointer may still need it.
        if (*pval == nullptr && !pnew(pval, nullptr)) {
            return 0;
        }
        T* v = reinterpret_cast<T*>(*pval);
        // The old contents go first, and the zeroing afterwards removes the released pointers. If
        // the decode then fails, a later free finds null and does not release the same memory
        // twice.
        Form::release(v);
        std::memset(static_cast<void*>(v), 0, sizeof(T));
        return Form::decode(v, cont, len, utype);
    }
    static int i2c(const ASN1_VALUE** pval, unsigned char* cont, int* putype, const ASN1_ITEM*) {
        const T* v = reinterpret_cast<const T*>(*pval);
        if (v == nullptr) {
            // As with texts, -1 makes OpenSSL leave the element out.
            return -1;
        }
        return Form::encode(v, cont, putype);
    }
    static const ASN1_PRIMITIVE_FUNCS funcs;
};
template <class Form>
const ASN1_PRIMITIVE_FUNCS StoragePrim<Form>::funcs = {const_cast<PrimDesc*>(&Form::desc),
                                                       0,
                                                       &StoragePrim<Form>::pnew,
                                                       &StoragePrim<Form>::pfree,
                                                       &StoragePrim<Form>::pclear,
                                                       &StoragePrim<Form>::c2i,
                                                       &StoragePrim<Form>::i2c,
                                                       nullptr};

struct ObjIdForm {
    using T = ASN1OBJID;
    // Nothing to release, as the arcs are part of the structure.
    static void release(T*) {}
    static int decode(T* v, const unsigned char* c, int len, int) { return decodeOid(v, c, len); }
    static int encode(const T* v, unsigned char* out, int*) { return encodeOid(v, out); }
    static const PrimDesc desc;
};
const PrimDesc ObjIdForm::desc = {false, sizeof(ASN1OBJID), copyObjId, validObjId};

struct OctStrForm {
    using T = ASN1TDynOctStr;
    static void release(T* v) { valueFree(v->data); }
    static int decode(T* v, const unsigned char* c, int len, int) {
        auto* d = static_cast<unsigned char*>(valueAlloc((size_t)len));
        if (d == nullptr) {
            return 0;
        }
        // For empty content nothing is copied, yet data is still non-null because valueAlloc
        // returns at least one byte.
        if (len > 0) {
            std::memcpy(d, c, (size_t)len);
        }
        v->data = d;
        v->numocts = (uint32_t)len;
        return 1;
    }
    static int encode(const T* v, unsigned char* out, int*) {
        if (out != nullptr && v->numocts != 0) {
            std::memcpy(out, v->data, v->numocts);
        }
        // The length is returned on the measuring call too, when out is null and nothing is
        // copied.
        return (int)v->numocts;
    }
    static const PrimDesc desc;
};
const PrimDesc OctStrForm::desc = {false, sizeof(ASN1TDynOctStr), copyOctStr, validOctStr};

// Bit strings with exact length (Trim false) and named bit lists (Trim true), whose trailing zero
// bits DER leaves out. Trim affects encoding only; a decoded value keeps the bit count it arrived
// with. A named list A0 00 of 16 bits is trimmed to 3 bits and gets the content 05 A0.
template <bool Trim>
struct BitStrForm {
    using T = ASN1TDynBitStr;
    static void release(T* v) { valueFree(v->data); }
    static int decode(T* v, const unsigned char* c, int len, int) {
        // The first content octet is the number of unused bits in the last one, so it must lie
        // between 0 and 7, and it must be 0 when no data octet follows.
        if (len < 1 || c[0] > 7 || (len == 1 && c[0] != 0)) {
            return 0;
        }
        size_t bytes = (size_t)len - 1;
        auto* d = static_cast<unsigned char*>(valueAlloc(bytes));
        if (d == nullptr) {
            return 0;
        }
        if (bytes > 0) {
            std::memcpy(d, c + 1, bytes);
            d[bytes - 1] &= (unsigned char)(0xFF << c[0]);  // unused bits are zero in DER
        }
        v->data = d;
        // Content 03 F8 has one data octet and three unused bits, which gives 8 - 3 = 5 bits.
        v->numbits = (uint32_t)(bytes * 8 - c[0]);
        return 1;
    }
    static int encode(const T* v, unsigned char* out, int*) {
        uint32_t bits = Trim ? rtBitStrTrimmedBits(*v) : v->numbits;
        uint32_t bytes = (bits + 7) / 8;
        if (out != nullptr) {
            out[0] = (unsigned char)(bytes * 8 - bits);
            if (bytes != 0) {
                std::memcpy(out + 1, v->data, bytes);
                // out[0] holds the unused-bit count, so the last data octet is at out[bytes]. Bits
                // that a caller left set beyond the count are cleared in the output only, not in
                // the caller's buffer.
                out[bytes] &= (unsigned char)(0xFF << out[0]);
            }
        }
        return (int)bytes + 1;
    }
    static const PrimDesc desc;
};
template <bool Trim>
const PrimDesc BitStrForm<Trim>::desc = {false, sizeof(ASN1TDynBitStr), copyBitStr, validBitStr};

// Values stored as one complete encoding, header included. With SeqOnly false the field accepts a
// value of whatever type; with SeqOnly true only what OpenSSL hands over under the SEQUENCE type,
// possibly with an implicit tag in its place.
template <bool SeqOnly>
struct OpenTypeForm {
    using T = ASN1TOpenType;
    static void release(T* v) { valueFree(v->data); }
    static int decode(T* v, const unsigned char* c, int len, int utype) {
        unsigned char* d = nullptr;
        size_t n = 0;
        if (utype == V_ASN1_SEQUENCE || utype == V_ASN1_SET || utype == V_ASN1_OTHER) {
            // OpenSSL hands over the whole encoding for these.
            if (len < 0 || !isOneTLV(c, (size_t)len)) {
                return 0;  // see isOneTLV: keep only values that decode again where they are
            }
            n = (size_t)len;
            d = static_cast<unsigned char*>(valueAlloc(n));
            if (d == nullptr) {
                return 0;
            }
            std::memcpy(d, c, n);
        } else {
            if (SeqOnly) {
                return 0;
            }
            // For the other universal types OpenSSL passes only the content, so the header has to
            // be put back in front to keep the stored form uniform.
            d = rebuildTLV(utype, c, len, &n);
            if (d == nullptr) {
                return 0;
            }
            // A rebuilt value has to meet the same rule as one taken over whole, or validation
            // would later refuse to encode what was decoded here.
            if (!isOneTLV(d, n)) {
                valueFree(d);
                return 0;
            }
        }
        v->data = d;
        v->numocts = (uint32_t)n;
        return 1;
    }
    // V_ASN1_OTHER tells OpenSSL that the header is already in the content, so that it adds none.
    // The SeqOnly items need no change because their own type, SEQUENCE, has the same effect
    // there. For the same reason an implicit tag in a template is not written by OpenSSL; it has
    // to be in the stored bytes already.
    static int encode(const T* v, unsigned char* out, int* putype) {
        // The stored bytes are the whole encoding, header included.
        if (putype != nullptr && !SeqOnly) {
            *putype = V_ASN1_OTHER;
        }
        if (out != nullptr && v->numocts != 0) {
            std::memcpy(out, v->data, v->numocts);
        }
        return (int)v->numocts;
    }
    static const PrimDesc desc;
};
template <bool SeqOnly>
const PrimDesc OpenTypeForm<SeqOnly>::desc = {false, sizeof(ASN1TOpenType), copyOpenType,
                                              SeqOnly ? validOpenTypeSeq : validOpenType};

// Integers kept as a 32-bit signed number, so larger values are refused on decoding; fields that
// may exceed this use the text form. The two flags mark fields with DEFAULT 0 or DEFAULT 1. An
// explicitly encoded default is still accepted when read.
template <bool DefaultZero, bool DefaultOne>
struct IntForm {
    using T = ASN1INT;
    static void release(T*) {}
    static int decode(T* v, const unsigned char* c, int len, int) {
        int64_t r;
        if (!decodeSigned(c, len, INT32_MIN, INT32_MAX, &r)) {
            return 0;
        }
        *v = (T)r;
        return 1;
    }
    static int encode(const T* v, unsigned char* out, int*) {
        if ((DefaultZero && *v == 0) || (DefaultOne && *v == 1)) {
            return -1;  // DER leaves a DEFAULT value out
        }
        return encodeSigned(*v, out);
    }
    static const PrimDesc desc;
};
template <bool Z, bool O>
const PrimDesc IntForm<Z, O>::desc = {false, sizeof(ASN1INT), copyPlain<ASN1INT>, validAlways};

// Enumerated values are read as unsigned 32-bit numbers, so negative ones are refused. The largest
// takes five content octets, 00 FF FF FF FF, as the leading 00 keeps it positive.
struct EnumForm {
    using T = ASN1ENUM;
    static void release(T*) {}
    static int decode(T* v, const unsigned char* c, int len, int) {
        int64_t r;
        if (!decodeSigned(c, len, 0, UINT32_MAX, &r)) {
            return 0;
        }
        *v = (T)r;
        return 1;
    }
    static int encode(const T* v, unsigned char* out, int*) { return encodeSigned(*v, out); }
    static const PrimDesc desc;
};
const PrimDesc EnumForm::desc = {false, sizeof(ASN1ENUM), copyPlain<ASN1ENUM>, validAlways};

// Every non-zero octet is read as true and written back as FF, so an input of 01 changes when it
// is encoded again. With DefaultFalse a false value is left out.
template <bool DefaultFalse>
struct BoolForm {
    using T = ASN1BOOL;
    static void release(T*) {}
    static int decode(T* v, const unsigned char* c, int len, int) {
        if (len != 1) {
            return 0;
        }
        *v = c[0] != 0 ? 1 : 0;
        return 1;
    }
    static int encode(const T* v, unsigned char* out, int*) {
        if (DefaultFalse && *v == 0) {
            return -1;
        }
        if (out != nullptr) {
            out[0] = *v ? 0xFF : 0x00;
        }
        return 1;
    }
    static const PrimDesc desc;
};
template <bool D>
const PrimDesc BoolForm<D>::desc = {false, sizeof(ASN1BOOL), copyPlain<ASN1BOOL>, validAlways};

// NULL: nothing to hold; a non-null slot marks a decoded value.
struct NullPrim {
    static int pnew(ASN1_VALUE** pval, const ASN1_ITEM*) {
        *pval = nullptr;
        return 1;
    }
    static void pfree(ASN1_VALUE** pval, const ASN1_ITEM*) { *pval = nullptr; }
    // The marker address 1 is only ever compared or copied, never followed, and pfree just clears
    // the slot. Content of non-zero length is refused.
    static int c2i(ASN1_VALUE** pval, const unsigned char*, int len, int, char*, const ASN1_ITEM*) {
        if (len != 0) {
            return 0;
        }
        *pval = reinterpret_cast<ASN1_VALUE*>(1);
        return 1;
    }
    // Zero means empty content, so the header is still written, unlike -1, which would drop the
    // element.
    static int i2c(const ASN1_VALUE**, unsigned char*, int*, const ASN1_ITEM*) { return 0; }
    static const PrimDesc desc;
    static const ASN1_PRIMITIVE_FUNCS funcs;
};
const PrimDesc NullPrim::desc = {true, 0, copySlotValue, validAlways};
const ASN1_PRIMITIVE_FUNCS NullPrim::funcs = {const_cast<PrimDesc*>(&NullPrim::desc),
                                              0,
                                              &NullPrim::pnew,
                                              &NullPrim::pfree,
                                              &NullPrim::pfree,
                                              &NullPrim::c2i,
                                              &NullPrim::i2c,
                                              nullptr};

// Every descriptor of the runtime, for primDesc to compare addresses with. A new primitive form
// must be added here, otherwise primDesc returns null for its items and the walks do not recognise
// them.
const PrimDesc* const kAllDescs[] = {
    &ObjIdForm::desc,
    &OctStrForm::desc,
    &BitStrForm<false>::desc,
    &BitStrForm<true>::desc,
    &OpenTypeForm<false>::desc,
    &OpenTypeForm<true>::desc,
    &IntForm<false, false>::desc,
    &IntForm<true, false>::desc,
    &IntForm<false, true>::desc,
    &EnumForm::desc,
    &BoolForm<false>::desc,
    &BoolForm<true>::desc,
    &NullPrim::desc,
    &TextPrim<kBigInt>::desc,
    &TextPrim<kUTC>::desc,
    &TextPrim<kGen>::desc,
    &TextPrim<kUTF8>::desc,
    &TextPrim<kIA5>::desc,
    &TextPrim<kPrintable>::desc,
    &TextPrim<kNumeric>::desc,
    &TextPrim<kVisible>::desc,
    &TextPrim<kTeletex>::desc,
    &TextPrim<kBMP>::desc,
    &TextPrim<kUniversal>::desc,
    &TextPrim<kUTF8Raw>::desc,
};

}  // namespace

const PrimDesc* primDesc(const ASN1_ITEM* it) {
    // A primitive item that has templates is really a SEQUENCE OF or SET OF wrapper, and one
    // without funcs is coded by OpenSSL itself; neither has a descriptor.
    if (it == nullptr || it->itype != ASN1_ITYPE_PRIMITIVE || it->templates != nullptr ||
        it->funcs == nullptr) {
        return nullptr;
    }
    // Every decoded value asks this of its item: the last answers are kept by item, as the
    // items are few and never go away.
    struct Known {
        const ASN1_ITEM* item;
        const PrimDesc* desc;
    };
    constexpr size_t kSlots = 64;
    thread_local Known t_known[kSlots];
    // The slot follows from the item's address, without the low four bits that aligned objects
    // tend to share. Addresses 0x1000 and 0x1400 both land in slot 0 and push each other out,
    // which only costs another search. As the table belongs to the thread, no lock is needed.
    Known& slot = t_known[(reinterpret_cast<uintptr_t>(it) >> 4) % kSlots];
    // Unused slots hold a null item and cannot match, because it is not null at this point.
    if (slot.item == it) {
        return slot.desc;
    }
    // app_data is compared as a bare address and never read through, so items of other origin,
    // whose app_data may be something else, just end without a match.
    const void* d = static_cast<const ASN1_PRIMITIVE_FUNCS*>(it->funcs)->app_data;
    const PrimDesc* found = nullptr;
    for (const PrimDesc* known : kAllDescs) {
        if (known == d) {
            found = known;
            break;
        }
    }
    // A negative answer is stored too, so foreign items are not searched for again each time.
    slot = {it, found};
    return found;
}

}  // namespace asn1rt

// Defines the accessor function through which templates refer to an item. The item is a static
// local, so each name has one fixed address for the whole run; the lookup in primDesc relies on
// that.
#define ASN1RT_PRIM_ITEM(name, utype, funcs)                              \
    const ASN1_ITEM* name##_it(void) {                                    \
        static const ASN1_ITEM local_it = {                               \
            ASN1_ITYPE_PRIMITIVE, utype, nullptr, 0, &(funcs), 0, #name}; \
        return &local_it;                                                 \
    }

using namespace asn1rt;
using IntPlain = StoragePrim<IntForm<false, false>>;
using IntDef0 = StoragePrim<IntForm<true, false>>;
using IntDef1 = StoragePrim<IntForm<false, true>>;

// Several items can share a universal tag and differ only in their callbacks, such as TInt,
// TIntDef0 and TBigInt for INTEGER. For V_ASN1_ANY OpenSSL finds out the actual type and passes it
// to the decoder as utype.
ASN1RT_PRIM_ITEM(TObjId, V_ASN1_OBJECT, StoragePrim<ObjIdForm>::funcs)
ASN1RT_PRIM_ITEM(TOctStr, V_ASN1_OCTET_STRING, StoragePrim<OctStrForm>::funcs)
ASN1RT_PRIM_ITEM(TBitStr, V_ASN1_BIT_STRING, StoragePrim<BitStrForm<false>>::funcs)
ASN1RT_PRIM_ITEM(TNamedBits, V_ASN1_BIT_STRING, StoragePrim<BitStrForm<true>>::funcs)
ASN1RT_PRIM_ITEM(TOpenType, V_ASN1_ANY, StoragePrim<OpenTypeForm<false>>::funcs)
ASN1RT_PRIM_ITEM(TOpenTypeSeq, V_ASN1_SEQUENCE, StoragePrim<OpenTypeForm<true>>::funcs)
ASN1RT_PRIM_ITEM(TInt, V_ASN1_INTEGER, IntPlain::funcs)
ASN1RT_PRIM_ITEM(TIntDef0, V_ASN1_INTEGER, IntDef0::funcs)
ASN1RT_PRIM_ITEM(TIntDef1, V_ASN1_INTEGER, IntDef1::funcs)
ASN1RT_PRIM_ITEM(TEnum, V_ASN1_ENUMERATED, StoragePrim<EnumForm>::funcs)
ASN1RT_PRIM_ITEM(TBool, V_ASN1_BOOLEAN, StoragePrim<BoolForm<false>>::funcs)
ASN1RT_PRIM_ITEM(TBoolDefFalse, V_ASN1_BOOLEAN, StoragePrim<BoolForm<true>>::funcs)
ASN1RT_PRIM_ITEM(TNull, V_ASN1_NULL, NullPrim::funcs)
ASN1RT_PRIM_ITEM(TBigInt, V_ASN1_INTEGER, TextPrim<kBigInt>::funcs)
ASN1RT_PRIM_ITEM(TUTCTime, V_ASN1_UTCTIME, TextPrim<kUTC>::funcs)
ASN1RT_PRIM_ITEM(TGenTime, V_ASN1_GENERALIZEDTIME, TextPrim<kGen>::funcs)
ASN1RT_PRIM_ITEM(TUTF8Str, V_ASN1_UTF8STRING, TextPrim<kUTF8>::funcs)
ASN1RT_PRIM_ITEM(TUTF8Raw, V_ASN1_UTF8STRING, TextPrim<kUTF8Raw>::funcs)
ASN1RT_PRIM_ITEM(TIA5Str, V_ASN1_IA5STRING, TextPrim<kIA5>::funcs)
ASN1RT_PRIM_ITEM(TPrintableStr, V_ASN1_PRINTABLESTRING, TextPrim<kPrintable>::funcs)
ASN1RT_PRIM_ITEM(TNumericStr, V_ASN1_NUMERICSTRING, TextPrim<kNumeric>::funcs)
ASN1RT_PRIM_ITEM(TVisibleStr, V_ASN1_VISIBLESTRING, TextPrim<kVisible>::funcs)
ASN1RT_PRIM_ITEM(TTeletexStr, V_ASN1_T61STRING, TextPrim<kTeletex>::funcs)
ASN1RT_PRIM_ITEM(TBMPStr, V_ASN1_BMPSTRING, TextPrim<kBMP>::funcs)
ASN1RT_PRIM_ITEM(TUniversalStr, V_ASN1_UNIVERSALSTRING, TextPrim<kUniversal>::funcs)

// Callers' copies of the storage forms, by the items' own copy rules.
int rtCopyCharStr(ASN1CTXT* ctxt, const char* src, const char** dst) {
    // copyText works on slots, so it gets the address of the local pointer and not the text
    // itself.
    return dst == nullptr ? ASN_E_INVPARAM : copyText(ctxt, &src, dst);
}

int rtCopyOctStr(ASN1CTXT* ctxt, const ASN1TDynOctStr* src, ASN1TDynOctStr* dst) {
    return src == nullptr || dst == nullptr ? ASN_E_INVPARAM : copyOctStr(ctxt, src, dst);
}

int rtCopyBitStr(ASN1CTXT* ctxt, const ASN1TDynBitStr* src, ASN1TDynBitStr* dst) {
    return src == nullptr || dst == nullptr ? ASN_E_INVPARAM : copyBitStr(ctxt, src, dst);
}

int rtCopyOpenType(ASN1CTXT* ctxt, const ASN1TOpenType* src, ASN1TOpenType* dst) {
    return src == nullptr || dst == nullptr ? ASN_E_INVPARAM : copyOpenType(ctxt, src, dst);
}

// Writes only the content octets, without tag and length, and returns their number; a null out
// just measures. 1.2.840 gives 2A 86 48 and returns 3. A negative result is a status.
int rtOidEncode(const ASN1OBJID& oid, unsigned char* out) {
    const int n = asn1rt::encodeOid(&oid, out);
    return n < 0 ? ASN_E_BADVALUE : n;
}

int rtOidDecode(const unsigned char* content, size_t n, ASN1OBJID* oid) {
    // Decoding goes into a local value because decodeOid may store some arcs before it refuses the
    // input; this way the caller's identifier changes only on success.
    ASN1OBJID arcs;
    if (content == nullptr || oid == nullptr || n == 0 || n > kRtMaxOidContent ||
        asn1rt::decodeOid(&arcs, content, (int)n) == 0) {
        return ASN_E_BADVALUE;
    }
    oid->numids = arcs.numids;
    // Only the arcs in use are copied; later places in the caller's array keep their old contents.
    std::memcpy(oid->subid, arcs.subid, arcs.numids * sizeof(uint32_t));
    return ASN_OK;
}
