#include "capi/url/cache.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <unordered_set>

#include "base/openssl_init.h"
#include "capi/cert/dir_watch.h"
#include "support/home.h"
#include "support/io.h"
#include "support/support.h"

namespace trv {
namespace net {

namespace {

void trace_unread(const char* what, const std::string& path, const char* why) {
    static TSupportDbContext_* ctx = support_print_init(nullptr, "net", 0, 0x7F);
    support_cprint_print_(ctx, "URL cache %s %s not read: %s\n", "", __LINE__, __func__, what,
                          path.c_str(), why);
}

// Why the cache folder may not be read (see others_may_write), or null; null too when it is not
// there, as nothing is read from it then.
const char* folder_refused(const std::string& dir) {
    struct stat st {};
    return stat(dir.c_str(), &st) == 0 ? others_may_write(st) : nullptr;
}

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
    for (unsigned int i = 0; i < n; ++i) {
        name.push_back(kDigits[digest[i] >> 4]);
        name.push_back(kDigits[digest[i] & 15]);
    }
    return name;
}

// The entries found missing from the cache directory while the kernel's watch over it saw no
// change: a verification at the present time asks for each distribution point at every check,
// and a look-up of a missing file costs a system call. An entry this process writes forgets them.
// The verdict on who else may write the directory is kept under the same watch, which sees a
// change of its mode or owner.
class Missing {
public:
    bool known(const std::string& dir, const std::string& name) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!current_locked(dir)) {
            return false;
        }
        return m_names.count(name) != 0;
    }

    // The watch under which a look-up about to start may be noted as missing: set before the
    // look-up, so that a file made after it shows as a change. Null when none can be set.
    // *refused: why the directory may not be read, judged after the watch was set.
    std::shared_ptr<const trv::capi::PathWatch> before_lookup(const std::string& dir,
                                                              const char** refused) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!current_locked(dir)) {
            m_names.clear();
            m_dir = dir;
            m_watch = trv::capi::watch_directory(dir);
            m_refused = folder_refused(dir);
        }
        *refused = m_refused;
        return m_watch;
    }

    void note(const std::shared_ptr<const trv::capi::PathWatch>& watch, const std::string& name) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (watch == nullptr || watch != m_watch) {
            return;  // taken under another watch since
        }
        if (m_names.size() >= kMost) {
            m_names.clear();
        }
        m_names.insert(name);
    }

    void forget() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_names.clear();
        m_watch.reset();
        m_dir.clear();
    }

private:
    static constexpr size_t kMost = 256;

    bool current_locked(const std::string& dir) const {
        return m_watch != nullptr && m_dir == dir && trv::capi::directory_unchanged(*m_watch);
    }

    std::mutex m_mutex;
    std::string m_dir;
    std::shared_ptr<const trv::capi::PathWatch> m_watch;
    const char* m_refused = nullptr;
    std::unordered_set<std::string> m_names;
};

Missing& missing() {
    static auto* m = new Missing;  // never destroyed: retrievals may run at exit
    return *m;
}

}  // namespace

std::optional<CacheEntry> cache_read(const std::string& url, size_t max_size) {
    std::string name = entry_name(url);
    if (name.empty()) {
        return std::nullopt;
    }
    CacheEntry entry;
    std::string dir;
    try {
        dir = home_path({"urlcache"});
    } catch (...) {
        return std::nullopt;
    }
    Missing& m = missing();
    if (m.known(dir, name)) {
        return std::nullopt;
    }
    // An entry another local user may write could hold any answer under any fetch time: one of
    // them, or the folder they are in, supplies nothing.
    const char* refused = nullptr;
    std::shared_ptr<const trv::capi::PathWatch> watch = m.before_lookup(dir, &refused);
    if (refused != nullptr) {
        trace_unread("folder", dir, refused);
        return std::nullopt;
    }
    const std::string path = dir + "/" + name;
    struct stat st {};
    const ReadResult read = read_file_bounded(path, max_size, entry.body, &entry.fetched, &st);
    if (read == ReadResult::missing) {
        m.note(watch, name);
    }
    if (read != ReadResult::ok) {
        return std::nullopt;
    }
    if (const char* why = others_may_write(st)) {
        trace_unread("file", path, why);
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
        // Before the write: a call's later look-ups see what its first check of the watch found.
        missing().forget();
        return write_file_atomic(dir + "/" + name, body.data(), body.size());
    } catch (...) {
        return false;
    }
}

}  // namespace net
}  // namespace trv
