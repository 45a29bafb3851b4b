/*
 * Keeps fetched bodies as files under the urlcache directory of the platform home, one for each
 * URL. Reading and writing derive the same file name from a SHA-256 digest of the URL, so no index
 * is needed and the URL's own characters never reach the path. A digest, path or file that fails
 * shows up as a miss or as false.
 */
#include "net/cache.h"

#include <openssl/evp.h>

#include "base/openssl_init.h"
#include "support/home.h"
#include "support/io.h"

namespace trv {
namespace net {

namespace {

std::string entry_name(const std::string& url) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // Started from a kept context: EVP_Digest would look SHA-256 up in the engine table, under
    // OpenSSL's process-wide engine lock, at every look-up of the cache.
    if (!trv::digest_bytes(trv::sha256_start(), trv::sha256_digest(), url.data(), url.size(),
                           digest, &n)) {
        return std::string();
    }
    static const char kDigits[] = "0123456789abcdef";
    std::string name;
    // Two hex digits a byte, high half first: 0xA3 becomes "a3", and a 32-byte digest gives 64
    // characters.
    for (unsigned int i = 0; i < n; ++i) {
        name.push_back(kDigits[digest[i] >> 4]);
        name.push_back(kDigits[digest[i] & 15]);
    }
    return name;
}

}  // namespace

std::optional<CacheEntry> cache_read(const std::string& url, size_t max_size) {
    std::string name = entry_name(url);
    if (name.empty()) {
        return std::nullopt;
    }
    CacheEntry entry;
    std::string path;
    try {
        path = home_path({"urlcache", name});
    } catch (...) {
        return std::nullopt;
    }
    if (read_file_bounded(path, max_size, entry.body, &entry.fetched) != ReadResult::ok) {
        return std::nullopt;
    }
    return entry;
}

bool cache_write(const std::string& url, const std::vector<unsigned char>& body) {
    std::string name = entry_name(url);
    if (name.empty()) {
        return false;
    }
    try {
        std::string dir = make_home_dir({"urlcache"});
        return write_file_atomic(dir + "/" + name, body.data(), body.size());
    } catch (...) {
        return false;
    }
}

}  // namespace net
}  // namespace trv
