// Opens one trace context when constructed and closes it when destroyed; one file-static instance
// per context, so contexts live from load time to process exit.
#pragma once

#include "support/support.h"

class DbTraceInitializer {
public:
    DbTraceInitializer(const char* name, TSupportDbContext_*& context, unsigned int level,
                       unsigned int mask);
    ~DbTraceInitializer();

    DbTraceInitializer(const DbTraceInitializer&) = delete;
    DbTraceInitializer& operator=(const DbTraceInitializer&) = delete;

private:
    TSupportDbContext_** m_context;
};
