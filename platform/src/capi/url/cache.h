// The URL cache in the platform home: <home>/urlcache/<SHA-256 of the URL, hex>. The name comes
// from a hash of the URL only, so no outside text ever becomes part of a path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/private.h"

namespace trv {
namespace net {

struct CacheEntry {
    std::vector<unsigned char> body;
    int64_t fetched;  // seconds since the epoch (the file's modification time)
};

// The entry of the URL, or nothing when there is none or it cannot be read (over max_size, not
// a regular file, a link).
std::optional<CacheEntry> cache_read(const std::string& url, size_t max_size);

// Replaces the entry of the URL (written atomically); false when that failed.
bool cache_write(const std::string& url, const std::vector<unsigned char>& body);

}  // namespace net
}  // namespace trv
