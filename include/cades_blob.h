// Blobs the library hands to its callers: a CRYPT_DATA_BLOB and its bytes allocated by the
// library, released with CadesFreeBlob.
#pragma once

#include "capi/wincrypt.h"

extern "C" {

// Releases pBlob->pbData (when not null), then the structure. A null pBlob is refused: FALSE with
// the last error E_INVALIDARG.
BOOL WINAPI CadesFreeBlob(PCRYPT_DATA_BLOB pBlob);

}  // extern "C"
