// What the message store provider of CertOpenStore reads from an open message.
#pragma once

#include <cstdint>
#include <vector>

#include "base/private.h"
#include "capi/wincrypt.h"

namespace trv::capi::msg {

// The certificates (or CRLs) of a message as it holds them, byte for byte.
std::vector<std::vector<uint8_t>> msg_store_elements(HCRYPTMSG h, bool crls);

}  // namespace trv::capi::msg
