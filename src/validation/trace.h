// Trace lines of the chain validation engine and of the chain-policy callbacks. The engine
// writes into the context of the layer that runs it ("cades" unless a CEngineTraceScope names
// another, "xades" for instance); the callbacks into the platform's "pkivalidator".
#pragma once

#include "support/support.h"
#include "win32/last_error.h"
#include "win32/winerror.h"

namespace Trovane {
namespace PKI {

// The engine's context on this thread.
TSupportDbContext_* EngineTraceContext();

// Makes context the engine's context on this thread while it lives; scopes nest.
class CEngineTraceScope {
public:
    explicit CEngineTraceScope(TSupportDbContext_* context);
    ~CEngineTraceScope();
    CEngineTraceScope(const CEngineTraceScope&) = delete;
    CEngineTraceScope& operator=(const CEngineTraceScope&) = delete;

private:
    TSupportDbContext_* m_previous;
    bool m_wasScoped;
};

// The thread's last error as an HRESULT: 0 stays 0, a positive Win32 code becomes 0x8007xxxx,
// an HRESULT stays as it is.
inline HRESULT LastErrorAsHresult() {
    return HRESULT_FROM_WIN32(CSP_GetLastError());
}

// The same, but a failure that left no last error is E_FAIL: never success.
inline HRESULT LastErrorAsFailure() {
    HRESULT hr = LastErrorAsHresult();
    return hr == 0 ? E_FAIL : hr;
}

}  // namespace PKI
}  // namespace Trovane

// Traces one line into ctx when level 8 is on there.
#define TRV_TRACE_TO(ctx, fmt, ...)                                                       \
    do {                                                                                  \
        TSupportDbContext_* trv_trace_ctx_ = (ctx);                                       \
        if (trv_trace_ctx_ != nullptr && support_print_is(trv_trace_ctx_, 8)) {           \
            support_cprint_print_(trv_trace_ctx_, fmt, "", __LINE__, __func__, ##__VA_ARGS__); \
        }                                                                                 \
    } while (0)

// Traces into the engine's context.
#define VTRACE(fmt, ...) TRV_TRACE_TO(::Trovane::PKI::EngineTraceContext(), fmt, ##__VA_ARGS__)
// Traces into the chain-policy callbacks' context.
#define PTRACE(fmt, ...) TRV_TRACE_TO(pkivalidator_db_ctx, fmt, ##__VA_ARGS__)
