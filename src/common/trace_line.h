// Trace lines of the system. A line goes into a context only when the context is set and level 8
// is on there, with the source line and a function's name; 8 is the only level the system uses.
// Each subsystem's short macro is an alias of TRV_TRACE_TO naming its context.
#pragma once

#include "support/support.h"

// One line under the given source line and function name (the form every other macro expands to).
#define TRV_TRACE_AT(ctx, line, func, fmt, ...)                                        \
    do {                                                                               \
        TSupportDbContext_* trv_trace_ctx_ = (ctx);                                    \
        if (trv_trace_ctx_ != nullptr && support_print_is(trv_trace_ctx_, 8)) {        \
            support_cprint_print_(trv_trace_ctx_, fmt, "", line, func, ##__VA_ARGS__); \
        }                                                                              \
    } while (0)

// One line into ctx under the calling function's name.
#define TRV_TRACE_TO(ctx, fmt, ...) TRV_TRACE_AT(ctx, __LINE__, __func__, fmt, ##__VA_ARGS__)

// The same under a function name of the caller's choosing (an exported function's, for its
// helpers).
#define TRV_TRACE_AS(ctx, func, fmt, ...) TRV_TRACE_AT(ctx, __LINE__, func, fmt, ##__VA_ARGS__)
