// Trace lines of the chain validation engine and of the chain-policy callbacks. The engine
// writes into the context of the layer that runs it ("cades" unless a CEngineTraceScope names
// another, "xades" for instance); the callbacks into the platform's "pkivalidator".
#pragma once

#include "common/last_error.h"
#include "common/trace_line.h"
#include "support/support.h"
#include "validation/private.h"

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

}  // namespace PKI
}  // namespace Trovane

// Traces into the engine's context.
#define VTRACE(fmt, ...) TRV_TRACE_TO(::Trovane::PKI::EngineTraceContext(), fmt, ##__VA_ARGS__)
// Traces into the chain-policy callbacks' context.
#define PTRACE(fmt, ...) TRV_TRACE_TO(pkivalidator_db_ctx, fmt, ##__VA_ARGS__)
