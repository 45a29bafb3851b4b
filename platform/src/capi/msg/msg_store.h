// What the message store provider of CertOpenStore reads from an open message.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/private.h"
#include "capi/wincrypt.h"

namespace trv::capi {
struct ElementData;
}

namespace trv::capi::msg {

using ParsedElements = std::vector<std::shared_ptr<ElementData>>;

// The certificates (or CRLs) of a message, each parsed by parse, in the message's order; other
// certificate formats (attribute certificates) left out. The message keeps the parses while its
// elements stay as they are, so every store opened on it shares one parse of each element
// rather than parsing the message's whole bag again for each.
std::shared_ptr<const ParsedElements> msg_store_parsed(
    HCRYPTMSG h, bool crls, std::shared_ptr<ElementData> (*parse)(const BYTE*, size_t));

}  // namespace trv::capi::msg
