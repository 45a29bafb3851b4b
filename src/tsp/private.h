// Included by every header under src/tsp: the time-stamp client's objects, messages and HTTP
// exchange. The client itself, the OCSP client and the engine (which share its policy-value
// loaders and HTTP exchange), the CAdES and XAdES functions and white-box tests, which define
// TRV_TSP_PRIVATE, may see them; everyone else uses include/trovane_tsp.h.
#pragma once

#ifndef TRV_TSP_PRIVATE
#error "TSP-private header: include the exported header trovane_tsp.h instead"
#endif
