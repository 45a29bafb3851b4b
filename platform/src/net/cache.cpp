#include "net/cache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/home.h"
#include "support/io.h"

namespace trv {
namespace net {

namespace {

std::string entry_name(const std::string& url) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(url.data(), url.size(), digest, &n, EVP_sha256(), nullptr) != 1) {
        return std::string();
    }
    static const char kDigits[] = "0123456789abcdef";
    std::string name;
    for (unsigned int i = 0; i < n; ++i) {
        name.push_back(kDigits[digest[i] >> 4]);
        name.push_back(kDigits[digest[i] & 15]);
    }
    return name;
}

// Reads a whole regular file of at most max_size bytes without following a link and without
// blocking on a FIFO or device put in its place.
bool read_bounded(const std::string& path, size_t max_size, std::vector<unsigned char>& out,
                  int64_t& mtime) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
              static_cast<uint64_t>(st.st_size) <= max_size;
    std::vector<unsigned char> data;
    if (ok) {
        data.resize(static_cast<size_t>(st.st_size) + 1);
        size_t done = 0;
        while (ok) {
            ssize_t n = read(fd, data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                ok = false;
            } else if (n == 0) {
                break;
            } else {
                done += static_cast<size_t>(n);
                // The file grew past what fstat said: more than the cap may follow.
                ok = done < data.size();
            }
        }
        data.resize(done);
    }
    close(fd);
    if (ok) {
        out = std::move(data);
        mtime = st.st_mtime;
    }
    return ok;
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
    if (!read_bounded(path, max_size, entry.body, entry.fetched)) {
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
