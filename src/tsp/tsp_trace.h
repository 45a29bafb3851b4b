// Trace lines of the time-stamp client, all in the "tsp" context.
#pragma once

#include "support/support.h"
#include "trovane_common.h"

#define TSP_TRACE(format, ...)                                                                \
    do {                                                                                      \
        if (tsp_db_ctx != nullptr && support_print_is(tsp_db_ctx, 8)) {                       \
            support_cprint_print_(tsp_db_ctx, format, "", __LINE__, __func__, ##__VA_ARGS__); \
        }                                                                                     \
    } while (0)
