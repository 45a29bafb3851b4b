// Included by every header under src/cades: they describe the CAdES functions' internals and may
// change with them. Only the CAdES sources, the XAdES layer (which reuses the service set-up,
// the certificate-values reader and the blob arrays) and white-box tests, which define
// TRV_CADES_PRIVATE, may see them; everyone else uses the exported headers in include/.
#pragma once

#ifndef TRV_CADES_PRIVATE
#error "CAdES-private header: include the exported headers (include/) instead"
#endif
