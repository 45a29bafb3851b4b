#include "common/db_trace.h"

#include "trovane_common.h"

DbTraceInitializer::DbTraceInitializer(const char* name, TSupportDbContext_*& context,
                                       unsigned int level, unsigned int mask)
    : m_context(nullptr) {
    // The variable may hold a context opened before; close it rather than leak it.
    support_print_done(context);
    context = nullptr;
    m_context = &context;
    context = support_print_init(nullptr, name, level, mask);
}

DbTraceInitializer::~DbTraceInitializer() {
    if (m_context != nullptr) {
        support_print_done(*m_context);
        *m_context = nullptr;
    }
}

extern "C" {
TSupportDbContext_* tsp_db_ctx = nullptr;
TSupportDbContext_* ocsp_db_ctx = nullptr;
TSupportDbContext_* cades_db_ctx = nullptr;
TSupportDbContext_* ades_db_ctx = nullptr;
TSupportDbContext_* xades_db_ctx = nullptr;
}

namespace {
// Opened in this order at load time and closed in reverse order at exit.
DbTraceInitializer log_tsp("tsp", tsp_db_ctx, 0, 0x7F);
DbTraceInitializer log_ocsp("ocsp", ocsp_db_ctx, 0, 0x7F);
DbTraceInitializer log_cades("cades", cades_db_ctx, 0, 0x7F);
DbTraceInitializer log_ades("ades", ades_db_ctx, 0, 0x7F);
DbTraceInitializer log_xades("xades", xades_db_ctx, 0, 0x7F);
}  // namespace
