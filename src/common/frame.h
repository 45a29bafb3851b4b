// What every exported function of the system shares: the exception barrier that turns a raise
// into the thread's last error, the raise macros with their trace line, the rules of the
// size-prefixed structures callers pass, and the blobs handed to callers.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>

#include "atl/atlexcept.h"
#include "capi/base.h"
#include "common/last_error.h"
#include "common/trace_line.h"
#include "trovane_common.h"

// The structure's dwSize reaches to the end of the member (FIELD_PRESENT), and the member is not
// zero (FIELD_PRESENT_AND_DEFINED).
#define FIELD_END(p, m) \
    (offsetof(std::remove_cv_t<std::remove_pointer_t<decltype(p)>>, m) + sizeof((p)->m))
#define FIELD_PRESENT(p, m) ((p)->dwSize >= FIELD_END(p, m))
#define FIELD_PRESENT_AND_DEFINED(p, m) (FIELD_PRESENT(p, m) && (p)->m)
// The member of a structure the caller may not have given (null) or given short, else fallback.
#define FIELD_OR(p, m, fallback) ((p) != nullptr && FIELD_PRESENT(p, m) ? (p)->m : (fallback))

// "Assert FAILED: <text>" into ctx and a raise of hr.
#define TRV_ASSERT_HR(ctx, cond, text, hr)                  \
    do {                                                    \
        if (!(cond)) {                                      \
            TRV_TRACE_TO(ctx, "Assert FAILED: " text "\n"); \
            ATL::AtlThrow(hr);                              \
        }                                                   \
    } while (0)
#define TRV_ASSERT(ctx, cond, text) TRV_ASSERT_HR(ctx, cond, text, E_INVALIDARG)

// "Exception thrown: _hr" and a raise of the HRESULT when it is a failure.
#define TRV_CHECK_HR(ctx, expr)                           \
    do {                                                  \
        HRESULT trv_check_hr_ = (expr);                   \
        if (FAILED(trv_check_hr_)) {                      \
            TRV_TRACE_TO(ctx, "Exception thrown: _hr\n"); \
            ATL::AtlThrow(trv_check_hr_);                 \
        }                                                 \
    } while (0)

// "Exception thrown: <name>" and a raise of that code.
#define TRV_THROW_NAMED(ctx, name)                          \
    do {                                                    \
        TRV_TRACE_TO(ctx, "Exception thrown: " #name "\n"); \
        ATL::AtlThrow(name);                                \
    } while (0)

// A platform call that failed: its text, then the last error raised (E_FAIL when there is none:
// a failed call never reads as success).
#define TRV_THROW_LAST(ctx, text)                                    \
    do {                                                             \
        TRV_TRACE_TO(ctx, "Expression FAILED: " text "\n");          \
        TRV_TRACE_TO(ctx, "Last win32 error thrown as exception\n"); \
        ATL::AtlThrowLastWin32();                                    \
    } while (0)

namespace Trovane {

namespace Frame {

// One call of an exported function on the calling thread, from its outermost barrier to its end
// (the exported functions it calls in turn are part of it). Its state, made by the first part that
// needs it and dropped when the call ends, holds the OCSP answers the call fetched
// (validation/checks/ocsp_check.cpp), which every chain the call validates may take again.
class CallScope {
public:
    CallScope() noexcept { ++t_depth; }
    ~CallScope() {
        if (--t_depth == 0) {
            t_state.reset();
        }
    }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

    // The current call's state (empty until set); null outside any call.
    static std::shared_ptr<void>* State() noexcept { return t_depth > 0 ? &t_state : nullptr; }

private:
    static inline thread_local unsigned t_depth = 0;
    static inline thread_local std::shared_ptr<void> t_state;
};

// Runs body behind the barrier of the exported function func: a CAtlException becomes the last
// error (a code of 0 is E_FAIL), any other exception E_UNEXPECTED; both give `failure`.
template <class R, class Body>
R Run(TSupportDbContext_* ctx, const char* func, R failure, Body&& body) {
    const CallScope call;
    try {
        return body();
    } catch (const ATL::CAtlException& e) {
        TRV_TRACE_AS(ctx, func, "CAtlException, m_hr=0x%08x\n", static_cast<unsigned>(e.m_hr));
        trv::set_failure(static_cast<DWORD>(e.m_hr));
    } catch (...) {
        TRV_TRACE_AS(ctx, func, "Unknown exception\n");
        trv::set_failure(static_cast<DWORD>(E_UNEXPECTED));
    }
    return failure;
}

// The exported function's exit line: its result and the last error.
template <class R>
void TraceExit(TSupportDbContext_* ctx, const char* func, R res) {
    if constexpr (std::is_pointer_v<R>) {
        TRV_TRACE_AS(ctx, func, "(res=%p, GetLastError=0x%08x\n", static_cast<const void*>(res),
                     static_cast<unsigned>(CSP_GetLastError()));
    } else {
        TRV_TRACE_AS(ctx, func, "(res=%d, GetLastError=0x%08x\n", static_cast<int>(res),
                     static_cast<unsigned>(CSP_GetLastError()));
    }
}

// Run, then the exported function's exit line.
template <class R, class Body>
R RunExported(TSupportDbContext_* ctx, const char* func, R failure, Body&& body) {
    R res = Run(ctx, func, failure, std::forward<Body>(body));
    TraceExit(ctx, func, res);
    return res;
}

// A blob for a caller, released with CadesFreeBlob or XadesFreeBlob (structure and bytes from
// new).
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

}  // namespace Frame
}  // namespace Trovane

// A caller's dwSize-prefixed structure copied into the library's version T of it: what the caller
// did not give stays zero; a caller's structure larger than T is refused with tooLargeText traced.
template <class T, class Src>
T CopyDwSized(const Src* src, const char* tooLargeText) {
    T copy;
    std::memset(&copy, 0, sizeof copy);
    copy.dwSize = sizeof copy;
    if (src != nullptr) {
        if (src->dwSize > sizeof copy) {
            TRV_TRACE_AS(cades_db_ctx, "copy", "%s", tooLargeText);
            ATL::AtlThrow(E_INVALIDARG);
        }
        std::memcpy(&copy, src, src->dwSize);
        copy.dwSize = src->dwSize;
    }
    return copy;
}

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
