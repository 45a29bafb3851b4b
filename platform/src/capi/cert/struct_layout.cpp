// Arena and the CryptoAPI output conventions of the certificate area.
#include "capi/cert/struct_layout.h"

namespace trv::capi {

void* Arena::alloc(size_t n, size_t align) {
    // Rounds up to align, which must be a power of two: offset 5 with align 8 becomes 8.
    size_t off = (m_off + align - 1) & ~(align - 1);
    if (n == 0) {
        m_off = off;
        return nullptr;
    }
    // While measuring, each request gets its own zeroed block, kept as long as the arena so the
    // fill code can write through it; only m_off follows the final layout.
    if (m_base == nullptr) {
        m_scratch.emplace_back(new BYTE[n]());
        m_off = off + n;
        return m_scratch.back().get();
    }
    if (off + n > m_cap) {
        fail(E_UNEXPECTED);  // the second pass must follow the first exactly
    }
    m_off = off + n;
    memset(m_base + off, 0, n);
    return m_base + off;
}

BYTE* Arena::copy(const BYTE* p, size_t n) {
    BYTE* out = static_cast<BYTE*>(alloc(n, 1));
    if (n > 0) {
        memcpy(out, p, n);
    }
    return out;
}

char* Arena::str(const char* s, size_t n) {
    // The source needs no terminator; an empty string still takes one byte.
    char* out = static_cast<char*>(alloc(n + 1, 1));
    if (n > 0) {
        memcpy(out, s, n);
    }
    out[n] = '\0';
    return out;
}

wchar_t* Arena::wstr(const std::wstring& s) {
    wchar_t* out = make<wchar_t>(s.size() + 1);
    memcpy(out, s.c_str(), (s.size() + 1) * sizeof(wchar_t));
    return out;
}

void Arena::blob(CRYPTOAPI_BLOB& out, const BYTE* p, size_t n) {
    out.cbData = static_cast<DWORD>(n);
    // An empty blob gets a null pbData, as alloc returns null for zero bytes.
    out.pbData = copy(p, n);
}

void emit_bytes(const BYTE* p, size_t n, void* pv, DWORD* pcb) {
    if (pcb == nullptr) {
        fail(E_INVALIDARG);
    }
    if (n > 0xFFFFFFFFu) {
        fail(CRYPT_E_ASN1_LARGE);
    }
    if (pv == nullptr) {
        *pcb = static_cast<DWORD>(n);
        return;
    }
    // The needed size is stored before failing, so the caller can retry with a larger buffer.
    if (*pcb < n) {
        *pcb = static_cast<DWORD>(n);
        fail(HRESULT_FROM_WIN32(ERROR_MORE_DATA));
    }
    if (n > 0) {
        memcpy(pv, p, n);
    }
    *pcb = static_cast<DWORD>(n);
}

}  // namespace trv::capi
