// Trace lines of the chain validation engine and of the chain-policy callbacks. The engine
// writes into the context of the layer that runs it ("cades" unless a CEngineTraceScope names
// another, "xades" for instance); the callbacks into the platform's "pkivalidator".
#pragma once

#include <cstdint>

#include "common/last_error.h"
#include "common/trace_line.h"
#include "support/support.h"
#include "validation/private.h"

namespace Trovane {
namespace PKI {

// The engine's context on this thread.
TSupportDbContext_* EngineTraceContext();
// The context the engine's lines go to now: null while a CEngineTraceSnapshot found it silent.
TSupportDbContext_* EngineTraceLineContext();
// The same for the chain-policy callbacks' context.
TSupportDbContext_* PolicyTraceLineContext();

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

// Reads once whether the engine's context on this thread and the chain-policy callbacks' context
// trace; while the snapshot lives (and, for the engine, that context is in force), a silent
// context costs VTRACE and PTRACE no look-up per line (a validation writes hundreds). A level
// turned on meanwhile takes effect at the next validation.
class CEngineTraceSnapshot {
public:
    CEngineTraceSnapshot();
    ~CEngineTraceSnapshot();
    CEngineTraceSnapshot(const CEngineTraceSnapshot&) = delete;
    CEngineTraceSnapshot& operator=(const CEngineTraceSnapshot&) = delete;

private:
    TSupportDbContext_* m_previous;
    bool m_previousPolicySilent;
};

}  // namespace PKI
}  // namespace Trovane

// Traces into the engine's context.
#define VTRACE(fmt, ...) TRV_TRACE_TO(::Trovane::PKI::EngineTraceLineContext(), fmt, ##__VA_ARGS__)
// Traces into the chain-policy callbacks' context.
#define PTRACE(fmt, ...) TRV_TRACE_TO(::Trovane::PKI::PolicyTraceLineContext(), fmt, ##__VA_ARGS__)
