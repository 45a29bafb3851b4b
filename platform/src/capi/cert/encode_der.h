// DER reading and writing for the certificate area: a bounds-checked TLV reader over received
// bytes, small writers, OID and time conversions, and the arena that lays decoded structures out
// in one caller buffer (all pointers inside it).
#pragma once

#include "base/private.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capi/cert.h"
#include "base/guarded.h"

namespace trv::capi {

using Bytes = std::vector<BYTE>;

// Universal tags (first identifier octet).
enum : BYTE {
    kBoolean = 0x01,
    kInteger = 0x02,
    kBitString = 0x03,
    kOctetString = 0x04,
    kNull = 0x05,
    kOid = 0x06,
    kUtf8String = 0x0C,
    kNumericString = 0x12,
    kPrintableString = 0x13,
    kTeletexString = 0x14,
    kVideotexString = 0x15,
    kIa5String = 0x16,
    kUtcTime = 0x17,
    kGeneralizedTime = 0x18,
    kGraphicString = 0x19,
    kVisibleString = 0x1A,
    kGeneralString = 0x1B,
    kUniversalString = 0x1C,
    kBmpString = 0x1E,
    kSequence = 0x30,
    kSet = 0x31,
};

[[noreturn]] inline void asn1_fail(HRESULT hr) {
    fail(hr);
}

// One element as read: the whole TLV and its content.
struct Tlv {
    BYTE tag = 0;  // first identifier octet (high tag numbers are refused)
    const BYTE* raw = nullptr;
    size_t rawLen = 0;
    const BYTE* content = nullptr;
    size_t len = 0;

    bool constructed() const { return (tag & 0x20) != 0; }
    Bytes rawBytes() const { return Bytes(raw, raw + rawLen); }
};

// Reads consecutive elements of a buffer; every read is checked against the end.
class DerReader {
public:
    DerReader(const BYTE* p, size_t n) : m_p(p), m_end(p + n) {}
    explicit DerReader(const Tlv& t) : m_p(t.content), m_end(t.content + t.len) {}

    bool empty() const { return m_p == m_end; }
    bool peek(BYTE tag) const { return !empty() && *m_p == tag; }

    Tlv next();
    Tlv expect(BYTE tag);
    // Reads an element with that tag when it comes next; false otherwise.
    bool optional(BYTE tag, Tlv& out);
    // Fails with a bad-tag error unless the whole buffer was read.
    void end() const;

private:
    const BYTE* m_p;
    const BYTE* m_end;
};

// Reads exactly one element that spans the whole buffer (trailing bytes are refused).
Tlv der_single(const BYTE* p, size_t n, BYTE tag);

// Writers.
Bytes der_tlv(BYTE tag, const BYTE* content, size_t len);
inline Bytes der_tlv(BYTE tag, const Bytes& content) {
    return der_tlv(tag, content.data(), content.size());
}
void der_append(Bytes& out, const Bytes& more);
Bytes der_oid(const char* dotted);
std::string der_oid_text(const Tlv& oid);
// A minimal two's-complement INTEGER from big-endian signed bytes.
Bytes der_integer_be(const BYTE* p, size_t n);
Bytes der_uint(uint64_t v);
uint32_t der_read_uint32(const Tlv& integer);
// Sorted SET OF (DER order) of already encoded elements.
Bytes der_set_of(std::vector<Bytes> elements);

// Times: UTCTime for 1950-2049, GeneralizedTime otherwise (RFC 5280).
FILETIME der_time(const Tlv& t);
Bytes der_time_encode(const FILETIME& ft);

// Lays one self-contained structure out. The same fill code runs twice: first against scratch
// memory to learn the size, then into the caller's buffer.
class Arena {
public:
    Arena() = default;  // measuring
    explicit Arena(BYTE* base, size_t cap) : m_base(base), m_cap(cap) {}

    void* alloc(size_t n, size_t align = 8);
    template <class T>
    T* make(size_t count = 1) {
        return static_cast<T*>(alloc(sizeof(T) * count, alignof(T)));
    }
    BYTE* copy(const BYTE* p, size_t n);
    BYTE* copy(const Bytes& b) { return copy(b.data(), b.size()); }
    char* str(const std::string& s);
    wchar_t* wstr(const std::wstring& s);
    void blob(CRYPTOAPI_BLOB& out, const BYTE* p, size_t n);
    size_t size() const { return m_off; }

private:
    BYTE* m_base = nullptr;
    size_t m_cap = 0;
    size_t m_off = 0;
    std::vector<std::unique_ptr<BYTE[]>> m_scratch;
};

// Runs fill(arena) twice and hands the result out with the CryptoAPI conventions: size query
// when pv is null, ERROR_MORE_DATA when too small, LocalAlloc'ed block under the ALLOC flag.
template <class F>
void emit_struct(F&& fill, void* pv, DWORD* pcb, bool alloc) {
    if (pcb == nullptr) {
        fail(E_INVALIDARG);
    }
    Arena measure;
    fill(measure);
    size_t need = measure.size();
    if (need > 0xFFFFFFFFu) {
        fail(CRYPT_E_ASN1_LARGE);
    }
    if (alloc) {
        if (pv == nullptr) {
            fail(E_INVALIDARG);
        }
        BYTE* block = static_cast<BYTE*>(LocalAlloc(LPTR, need));
        if (block == nullptr) {
            fail(E_OUTOFMEMORY);
        }
        Arena real(block, need);
        fill(real);
        *static_cast<void**>(pv) = block;
        *pcb = static_cast<DWORD>(need);
        return;
    }
    if (pv == nullptr) {
        *pcb = static_cast<DWORD>(need);
        return;
    }
    if (*pcb < need) {
        *pcb = static_cast<DWORD>(need);
        fail(HRESULT_FROM_WIN32(ERROR_MORE_DATA));
    }
    Arena real(static_cast<BYTE*>(pv), need);
    fill(real);
    *pcb = static_cast<DWORD>(need);
}

// Hands out plain bytes with the same conventions (size query, ERROR_MORE_DATA).
void emit_bytes(const BYTE* p, size_t n, void* pv, DWORD* pcb);
inline void emit_bytes(const Bytes& b, void* pv, DWORD* pcb) {
    emit_bytes(b.data(), b.size(), pv, pcb);
}

// Little-endian CryptoAPI integer blob from INTEGER content octets (and back).
Bytes reversed(const BYTE* p, size_t n);

// Decoders shared by the certificate, CRL and object-coding code.
void decode_algorithm(Arena& a, const Tlv& seq, CRYPT_ALGORITHM_IDENTIFIER& out);
void decode_spki(Arena& a, const Tlv& seq, CERT_PUBLIC_KEY_INFO& out);
void decode_extensions(Arena& a, const Tlv& seq, DWORD& count, PCERT_EXTENSION& out);
void decode_cert_info(Arena& a, const Tlv& tbs, CERT_INFO& out);
void decode_crl_info(Arena& a, const Tlv& tbs, CRL_INFO& out);

Bytes encode_algorithm(const CRYPT_ALGORITHM_IDENTIFIER& alg);

// The to-be-signed part, algorithm and signature of a signed object (certificate, CRL, request).
struct SignedParts {
    Tlv tbs;
    Tlv algorithm;
    Tlv signature;  // BIT STRING
};
SignedParts split_signed(const BYTE* p, size_t n);

// Text conversions of the certificate area (code page 0 is UTF-8).
std::wstring utf8_to_wide(const std::string& s);
std::string wide_to_utf8(const std::wstring& s);

}  // namespace trv::capi
