// What the exported CAdES functions share beyond the system's frame: the encoded message of a
// handle as a caller's blob and the library's copy of a caller's _CADES_SIGN_PARA.
#pragma once

#include "asn1rt/asn1rt.h"
#include "cades/private.h"
#include "common/frame.h"
#include "trovane_cades.h"
#include "util/blob.h"

// Trace lines of the main CAdES functions, in the "ades" context, under an exported function's
// name.
#define ADES_TRACE_AS(func, ...) TRV_TRACE_AS(ades_db_ctx, func, __VA_ARGS__)

namespace CadesFrame {

// The encoded message of a handle (CMSG_ENCODED_MESSAGE) in a blob for the caller.
PCRYPT_DATA_BLOB EncodedMessageBlob(HCRYPTMSG msg, TSupportDbContext_* ctx);

}  // namespace CadesFrame

// The fixed-size copy of a caller's _CADES_SIGN_PARA: zero with dwSize the full size, or the
// caller's first dwSize bytes (its dwSize kept); a larger dwSize is refused with E_INVALIDARG.
_CADES_SIGN_PARA CopyCadesSignPara(const _CADES_SIGN_PARA* src);

// The pointer to the options flags word of a _CADES_SIGN_PARA that reaches it, else 0.
DWORD CadesOptionsFlags(const _CADES_SIGN_PARA* para);
