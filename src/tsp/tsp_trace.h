// Trace lines of the time-stamp client, all in the "tsp" context.
#pragma once

#include "common/trace_line.h"
#include "trovane_common.h"
#include "tsp/private.h"

#define TSP_TRACE(format, ...) TRV_TRACE_TO(tsp_db_ctx, format, ##__VA_ARGS__)
