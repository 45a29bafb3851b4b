/*
 * Chooses the trace context for the engine's and the policy callbacks' lines from state kept per
 * thread. Scopes and snapshots save the earlier state when made and restore it when destroyed, so
 * they have to end in reverse order, on the thread that made them.
 */
#include "validation/engine/trace.h"

#include "support/work.h"
#include "trovane_common.h"

namespace Trovane {
namespace PKI {

namespace {
thread_local bool t_scoped = false;
thread_local TSupportDbContext_* t_context = nullptr;
// The context a live snapshot found silent (null: none).
thread_local TSupportDbContext_* t_silent = nullptr;
thread_local bool t_policySilent = false;
}  // namespace

TSupportDbContext_* EngineTraceContext() {
    // Tests t_scoped and not the pointer: a scope with a null context turns tracing off instead of
    // falling back to cades_db_ctx.
    return t_scoped ? t_context : cades_db_ctx;
}

TSupportDbContext_* EngineTraceLineContext() {
    TSupportDbContext_* context = EngineTraceContext();
    if (context == nullptr || context == t_silent) {
        return nullptr;
    }
    trv::work::Count(trv::work::Event::kEngineTraceChecks);
    return context;
}

TSupportDbContext_* PolicyTraceLineContext() {
    if (pkivalidator_db_ctx == nullptr || t_policySilent) {
        return nullptr;
    }
    trv::work::Count(trv::work::Event::kEngineTraceChecks);
    return pkivalidator_db_ctx;
}

CEngineTraceSnapshot::CEngineTraceSnapshot()
    : m_previous(t_silent), m_previousPolicySilent(t_policySilent) {
    TSupportDbContext_* context = EngineTraceContext();
    // A context an outer snapshot found silent is not asked again. If this one does trace,
    // t_silent keeps its value.
    if (context != nullptr && context != t_silent) {
        trv::work::Count(trv::work::Event::kEngineTraceChecks);
        if (!support_print_is(context, 8)) {
            t_silent = context;
        }
    }
    if (pkivalidator_db_ctx != nullptr && !t_policySilent) {
        trv::work::Count(trv::work::Event::kEngineTraceChecks);
        t_policySilent = !support_print_is(pkivalidator_db_ctx, 8);
    }
}

CEngineTraceSnapshot::~CEngineTraceSnapshot() {
    t_silent = m_previous;
    t_policySilent = m_previousPolicySilent;
}

CEngineTraceScope::CEngineTraceScope(TSupportDbContext_* context)
    : m_previous(t_scoped ? t_context : nullptr), m_wasScoped(t_scoped) {
    t_context = context;
    t_scoped = true;
}

CEngineTraceScope::~CEngineTraceScope() {
    t_context = m_previous;
    t_scoped = m_wasScoped;
}

}  // namespace PKI
}  // namespace Trovane
