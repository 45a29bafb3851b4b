/*
 * Keeps the engine's trace context per thread; scopes replace it and restore the previous one when
 * destroyed.
 */
#include "validation/trace.h"

#include "trovane_common.h"

namespace Trovane {
namespace PKI {

namespace {
thread_local bool t_scoped = false;
thread_local TSupportDbContext_* t_context = nullptr;
}  // namespace

TSupportDbContext_* EngineTraceContext() {
    // Testing t_scoped rather than the pointer lets a scope deliberately set a null context.
    return t_scoped ? t_context : cades_db_ctx;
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
