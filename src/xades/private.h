// Included by every header under src/xades: those headers describe the XAdES subsystem's inner
// parts and may change with them, so only its own sources and its white-box tests and fuzz targets
// (which define TRV_XADES_PRIVATE) may see them. Other code uses include/trovane_xades.h.
#pragma once

#ifndef TRV_XADES_PRIVATE
#error "xades-private header: include the public header trovane_xades.h instead"
#endif
