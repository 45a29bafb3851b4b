// What every exported CAdES function shares: the exception barrier that turns a raise into the
// thread's last error, the size-prefixed structure rules, the library's copies of caller
// structures and the blobs handed to callers.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

// OpenSSL's headers (through the ASN.1 runtime) go before the CryptoAPI ones, whose X509_NAME
// is a macro.
#include "asn1rt/asn1rt.h"
#include "atl/atlexcept.h"
#include "trovane_cades.h"
#include "trovane_common.h"
#include "util/blob.h"
#include "validation/trace.h"

// The structure's dwSize reaches to the end of the member (FIELD_PRESENT), and the member is not
// zero (FIELD_PRESENT_AND_DEFINED).
#define CADES_FIELD_END(p, m) \
    (offsetof(std::remove_cv_t<std::remove_pointer_t<decltype(p)>>, m) + sizeof((p)->m))
#define FIELD_PRESENT(p, m) ((p)->dwSize >= CADES_FIELD_END(p, m))
#define FIELD_PRESENT_AND_DEFINED(p, m) (FIELD_PRESENT(p, m) && (p)->m)

// "Assert FAILED: <text>" into ctx and a raise of hr.
#define CADES_ASSERT_HR(ctx, cond, text, hr)                  \
    do {                                                      \
        if (!(cond)) {                                        \
            TRV_TRACE_TO(ctx, "Assert FAILED: " text "\n");   \
            ATL::AtlThrow(hr);                                \
        }                                                     \
    } while (0)
#define CADES_ASSERT(ctx, cond, text) CADES_ASSERT_HR(ctx, cond, text, E_INVALIDARG)

// "Exception thrown: _hr" and a raise of the HRESULT when it is a failure.
#define CADES_CHECK_HR(ctx, expr)                            \
    do {                                                     \
        HRESULT cades_hr_ = (expr);                          \
        if (FAILED(cades_hr_)) {                             \
            TRV_TRACE_TO(ctx, "Exception thrown: _hr\n");    \
            ATL::AtlThrow(cades_hr_);                        \
        }                                                    \
    } while (0)

// "Exception thrown: <name>" and a raise of that code.
#define CADES_THROW_NAMED(ctx, name)                         \
    do {                                                     \
        TRV_TRACE_TO(ctx, "Exception thrown: " #name "\n");  \
        ATL::AtlThrow(name);                                 \
    } while (0)

// A platform call that failed: its text, then the last error raised (E_FAIL when there is none:
// a failed call never reads as success).
#define CADES_THROW_LAST(ctx, text)                                    \
    do {                                                               \
        TRV_TRACE_TO(ctx, "Expression FAILED: " text "\n");            \
        TRV_TRACE_TO(ctx, "Last win32 error thrown as exception\n");   \
        ATL::AtlThrowLastWin32();                                      \
    } while (0)

namespace CadesFrame {

void TraceAs(TSupportDbContext_* ctx, int line, const char* func, const char* fmt, ...);

// Runs body inside the barrier of the exported function func: a CAtlException becomes the last
// error (a code of 0 is E_FAIL), any other exception E_UNEXPECTED; both give `failure`.
template <class R, class Body>
R Run(TSupportDbContext_* ctx, const char* func, R failure, Body&& body) {
    try {
        return body();
    } catch (const ATL::CAtlException& e) {
        TraceAs(ctx, __LINE__, func, "CAtlException, m_hr=0x%08x\n", (unsigned)e.m_hr);
        trv::set_failure((DWORD)e.m_hr);
    } catch (...) {
        TraceAs(ctx, __LINE__, func, "Unknown exception\n");
        trv::set_failure((DWORD)E_UNEXPECTED);
    }
    return failure;
}

// The last error as an HRESULT, E_FAIL when there is none.
inline HRESULT LastFailure() {
    return trv::hresult_of_last_error();
}

// A blob for a caller, released with CadesFreeBlob (structure and bytes from new).
PCRYPT_DATA_BLOB NewBlob(const BYTE* data, size_t size);
// Owner of a caller's blob until it is handed out.
class CBlobPtr {
public:
    explicit CBlobPtr(PCRYPT_DATA_BLOB blob = nullptr) noexcept : m_blob(blob) {}
    ~CBlobPtr();
    CBlobPtr(const CBlobPtr&) = delete;
    CBlobPtr& operator=(const CBlobPtr&) = delete;
    PCRYPT_DATA_BLOB Release() noexcept {
        PCRYPT_DATA_BLOB b = m_blob;
        m_blob = nullptr;
        return b;
    }
    PCRYPT_DATA_BLOB get() const noexcept { return m_blob; }

private:
    PCRYPT_DATA_BLOB m_blob;
};

// The encoded message of a handle (CMSG_ENCODED_MESSAGE) in a blob for the caller.
PCRYPT_DATA_BLOB EncodedMessageBlob(HCRYPTMSG msg, TSupportDbContext_* ctx);

}  // namespace CadesFrame

// The library's copy of a platform structure that begins with cbSize: the caller's first cbSize
// bytes, the rest zero. A cbSize beyond the library's structure is refused (it would be read past
// what the library knows), and so is a null source.
template <class T>
class SafeStruct {
public:
    explicit SafeStruct(const T* src) {
        std::memset(&m_value, 0, sizeof m_value);
        if (src == nullptr) {
            TRV_TRACE_TO(cades_db_ctx, "Assert FAILED: src\n");
            ATL::AtlThrow(E_INVALIDARG);
        }
        if (src->cbSize > sizeof(T)) {
            TRV_TRACE_TO(cades_db_ctx, "Assert FAILED: sizeof(T) >= src.cbSize\n");
            ATL::AtlThrow(E_INVALIDARG);
        }
        std::memcpy(&m_value, src, src->cbSize);
        m_value.cbSize = src->cbSize;
    }
    T* get() noexcept { return &m_value; }
    const T* get() const noexcept { return &m_value; }
    T* operator->() noexcept { return &m_value; }
    const T* operator->() const noexcept { return &m_value; }

private:
    T m_value;
};

// The fixed-size copy of a caller's _CADES_SIGN_PARA: zero with dwSize the full size, or the
// caller's first dwSize bytes (its dwSize kept); a larger dwSize is refused with E_INVALIDARG.
_CADES_SIGN_PARA CopyCadesSignPara(const _CADES_SIGN_PARA* src);

// The pointer to the options flags word of a _CADES_SIGN_PARA that reaches it, else 0.
DWORD CadesOptionsFlags(const _CADES_SIGN_PARA* para);
