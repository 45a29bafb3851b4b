// CryptoAPI output conventions of the certificate area: a decoded structure is laid out in one
// caller block with every pointer inside it (Arena), and results are handed out with the size
// query, ERROR_MORE_DATA and ALLOC-flag rules (emit_struct, emit_bytes).
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "base/private.h"
#include "capi/cert.h"

namespace trv::capi {

using Bytes = std::vector<BYTE>;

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
    char* str(const char* s, size_t n);
    char* str(const std::string& s) { return str(s.data(), s.size()); }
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

}  // namespace trv::capi
