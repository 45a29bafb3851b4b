// Look-up in the platform's OID table (oid_table.cpp).
#pragma once

#include "base/private.h"
#include "capi/cert.h"

namespace trv::capi {

// The first entry of the group (0 = any) that matches the key, or null.
const CRYPT_OID_INFO* find_oid_info(DWORD keyType, const void* key, DWORD group);

}  // namespace trv::capi
