// Included by every header under platform/src: those headers describe the platform's internal
// model and may change with it, so only the platform itself and its white-box tests (which
// define TRV_PLATFORM_PRIVATE) may see them. The system uses platform/include only.
#pragma once

#ifndef TRV_PLATFORM_PRIVATE
#error "platform-private header: include the platform's public headers (platform/include) instead"
#endif
