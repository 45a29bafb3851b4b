// Whole-file writes of the certificate stores and key containers in the platform home.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/private.h"

namespace trv::capi {

// Writes the bytes to a temporary file of its own beside path (mode 0600, created exclusively),
// flushes it and renames it over path, so that a reader never sees half a file and concurrent
// writers never share one. False (and nothing left behind) when any step fails.
bool write_file_atomic(const std::string& path, const uint8_t* data, size_t n);

}  // namespace trv::capi
