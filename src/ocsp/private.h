// Included by every header under src/ocsp: the OCSP client's objects and messages. The client
// itself, the chain validation engine, the CAdES and XAdES functions (OCSP responses as evidence
// and references) and white-box tests, which define TRV_OCSP_PRIVATE, may see them; everyone else
// uses include/trovane_ocsp.h.
#pragma once

#ifndef TRV_OCSP_PRIVATE
#error "OCSP-private header: include the exported header trovane_ocsp.h instead"
#endif
