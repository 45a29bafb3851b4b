// Files of the system stores in the platform home: <home>/stores/<CurrentUser|LocalMachine>/<name>/
// holds one <sha1>.cer (DER) per certificate with its properties in <sha1>.prop, and one
// <sha1>.crl per CRL. A file that cannot be read (a link, a named pipe or another special file,
// one too large, one not DER) is skipped with a trace line.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/thread_memo.h"
#include "capi/cert/file_write.h"
#include "capi/cert/store_impl.h"
#include "support/home.h"
#include "support/io.h"
#include "support/support.h"

namespace trv::capi {

namespace fs = std::filesystem;

namespace {

void trace_skip(const fs::path& file, const char* why) {
    static TSupportDbContext_* ctx = support_print_init(nullptr, "capi", 0, 0x7F);
    support_cprint_print_(ctx, "store file %s skipped: %s\n", "", __LINE__, __func__, file.c_str(),
                          why);
}

void trace_unread(const fs::path& file, const char* why) {
    static TSupportDbContext_* ctx = support_print_init(nullptr, "capi", 0, 0x7F);
    support_cprint_print_(ctx, "store file %s cannot be read (%s): its properties stay unchanged\n",
                          "", __LINE__, __func__, file.c_str(), why);
}

std::string hex(const BYTE* p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(kDigits[p[i] >> 4]);
        s.push_back(kDigits[p[i] & 15]);
    }
    return s;
}

// Large CRLs of big authorities run to tens of megabytes.
constexpr size_t kMaxFileSize = 64 << 20;

// Reads a store file; false (with a trace line naming why) when it is to be skipped.
bool read_store_file(const fs::path& file, Bytes& out) {
    switch (read_file_bounded(file.string(), kMaxFileSize, out)) {
        case ReadResult::ok:
            return true;
        case ReadResult::refused:
            trace_skip(file, "a link or not a regular file");
            return false;
        case ReadResult::too_large:
            trace_skip(file, "larger than 64 MiB");
            return false;
        default:
            trace_skip(file, "cannot be read");
            return false;
    }
}

// Written beside the target, then renamed over it, so a reader never sees half a file.
void write_file(const std::string& file, const Bytes& data) {
    if (!write_file_atomic(file, data.data(), data.size())) {
        fail(CRYPT_E_FILE_ERROR);
    }
}

// Provider handles of this process never reach the disk.
Bytes serialize_props(const PropertyValues& values) {
    Bytes out;
    auto put32 = [&out](uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<BYTE>(v >> (8 * i)));
        }
    };
    for (const auto& [id, value] : values) {
        if (id == CERT_KEY_PROV_HANDLE_PROP_ID || id == CERT_KEY_CONTEXT_PROP_ID) {
            continue;
        }
        put32(id);
        put32(static_cast<uint32_t>(value.size()));
        out.insert(out.end(), value.begin(), value.end());
    }
    return out;
}

bool parse_props(const Bytes& in, PropertyValues& values) {
    size_t i = 0;
    auto get32 = [&](uint32_t& v) {
        if (in.size() - i < 4) {
            return false;
        }
        v = 0;
        for (int k = 0; k < 4; ++k) {
            v |= static_cast<uint32_t>(in[i + k]) << (8 * k);
        }
        i += 4;
        return true;
    };
    while (i < in.size()) {
        uint32_t id, len;
        if (!get32(id) || !get32(len) || in.size() - i < len) {
            return false;
        }
        values[id].assign(in.begin() + static_cast<long>(i),
                          in.begin() + static_cast<long>(i + len));
        i += len;
    }
    return true;
}

int64_t nanoseconds(const timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::atomic<int64_t> g_clockShift{0};

int64_t now_ns() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now) + g_clockShift.load(std::memory_order_relaxed);
}

// File-system times come from a clock that advances in ticks (of milliseconds, or of seconds on
// some file systems): a file changed less than this before its stat may change again with the
// same times, so its stamp proves nothing yet.
constexpr int64_t kSettleNs = 2000000000;

// The files a store reads: the stamp covers these and nothing else (temporary files come and go).
bool store_file_name(const char* name) {
    const char* dot = std::strrchr(name, '.');
    return dot != nullptr && name[0] != '.' &&
           (std::strcmp(dot, ".cer") == 0 || std::strcmp(dot, ".crl") == 0 ||
            std::strcmp(dot, ".prop") == 0);
}

bool stamp_file(int dirFd, const char* name, FileStamp& out) {
    struct stat st;
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    out.name = name;
    out.ino = st.st_ino;
    out.size = st.st_size;
    out.mtime = nanoseconds(st.st_mtim);
    out.ctime = nanoseconds(st.st_ctim);
    return true;
}

// Every later change sets the change time to its own tick, which differs from an older one; a
// time ahead of the clock (another machine's, a clock set back) never settles.
bool settled_files(const std::vector<FileStamp>& files) {
    int64_t now = now_ns();
    return std::all_of(files.begin(), files.end(),
                       [&](const FileStamp& f) { return f.ctime + kSettleNs <= now; });
}

bool by_name(const FileStamp& a, const FileStamp& b) {
    return a.name < b.name;
}

// The content's stamp with the given files of its directory stamped anew (dropped when gone).
void restamp(StoreContent& content, std::initializer_list<std::string> names) noexcept try {
    std::shared_ptr<const DirStamp> old = content.stamp.load();
    if (!old || !old->exists) {
        return;  // the directory was made by this open: the next open reads it afresh
    }
    auto now = std::make_shared<DirStamp>(*old);
    struct Fd {
        int fd;
        ~Fd() {
            if (fd >= 0) {
                close(fd);
            }
        }
    } dir{open(content.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    for (const std::string& name : names) {
        FileStamp key;
        key.name = name;
        auto it = std::lower_bound(now->files.begin(), now->files.end(), key, by_name);
        FileStamp f;
        bool there = dir.fd >= 0 && stamp_file(dir.fd, name.c_str(), f);
        if (it != now->files.end() && it->name == name) {
            if (there) {
                *it = std::move(f);
            } else {
                now->files.erase(it);
            }
        } else if (there) {
            now->files.insert(it, std::move(f));
        }
    }
    now->settled = settled_files(now->files);
    content.stamp.store(std::move(now));
} catch (...) {
    // Without a stamp the content matches no directory: the next open reads the files.
    content.stamp.store(nullptr);
}

}  // namespace

void shift_stamp_clock(int64_t ns) {
    g_clockShift = ns;
}

namespace {
thread_local uint64_t t_stamps = 0;
}  // namespace

uint64_t system_store_stamps() {
    return t_stamps;
}

namespace {

// The stamps a thread read lately, by version; each kept alive by its entry until another takes
// its place.
struct StampMemo {
    static constexpr size_t kEntries = 8;
    struct Entry {
        uint64_t version = 0;
        std::shared_ptr<const DirStamp> stamp;
    } entries[kEntries];
    size_t next = 0;
};

uint64_t next_stamp_version() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

std::shared_ptr<const DirStamp> StampCell::load() const {
    // None once the thread's objects are gone (a load from a static destructor at exit).
    StampMemo* memo = ThreadMemo<StampMemo>::get();
    const uint64_t v = version_.load(std::memory_order_acquire);
    if (memo != nullptr && v != 0) {
        for (const StampMemo::Entry& e : memo->entries) {
            if (e.version == v) {
                return e.stamp;
            }
        }
    }
    std::shared_ptr<const DirStamp> stamp;
    uint64_t version;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stamp = stamp_;
        version = version_.load(std::memory_order_relaxed);
    }
    if (memo != nullptr && version != 0) {
        memo->entries[memo->next] = {version, stamp};
        memo->next = (memo->next + 1) % StampMemo::kEntries;
    }
    return stamp;
}

void StampCell::store(std::shared_ptr<const DirStamp> stamp) {
    std::shared_ptr<const DirStamp> old;  // freed after the lock
    std::lock_guard<std::mutex> lock(mutex_);
    old = std::move(stamp_);
    stamp_ = std::move(stamp);
    version_.store(next_stamp_version(), std::memory_order_release);
}

bool StampCell::replace(const std::shared_ptr<const DirStamp>& expected,
                        std::shared_ptr<const DirStamp> desired) {
    std::shared_ptr<const DirStamp> old;
    std::lock_guard<std::mutex> lock(mutex_);
    if (stamp_ != expected) {
        return false;
    }
    old = std::move(stamp_);
    stamp_ = std::move(desired);
    version_.store(next_stamp_version(), std::memory_order_release);
    return true;
}

namespace {

DirStamp read_dir_stamp(const std::string& dir) {
    DirStamp s;
    int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (dirFd < 0 || fstat(dirFd, &st) != 0) {
        if (dirFd >= 0) {
            close(dirFd);
        }
        s.settled = true;  // nothing is read from it: nothing can be missed
        return s;
    }
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.mtime = nanoseconds(st.st_mtim);
    s.ctime = nanoseconds(st.st_ctim);
    s.size = st.st_size;
    s.nlink = st.st_nlink;
    s.dirSettled = s.ctime + kSettleNs <= now_ns();
    std::unique_ptr<DIR, int (*)(DIR*)> d(fdopendir(dirFd), closedir);  // owns dirFd now
    if (!d) {
        close(dirFd);
    }
    while (dirent* e = d ? readdir(d.get()) : nullptr) {
        FileStamp f;
        if (store_file_name(e->d_name) && stamp_file(dirFd, e->d_name, f)) {
            s.files.push_back(std::move(f));
        }
    }
    std::sort(s.files.begin(), s.files.end(), by_name);
    s.settled = settled_files(s.files);
    return s;
}

}  // namespace

DirStamp stamp_dir(const std::string& dir) {
    ++t_stamps;
    return read_dir_stamp(dir);
}

bool same_stamp(const DirStamp& a, const DirStamp& b) {
    if (a.exists != b.exists) {
        return false;
    }
    return !a.exists || (a.dev == b.dev && a.ino == b.ino && a.files == b.files);
}

bool stamp_holds(const std::string& dir, const DirStamp& was,
                 std::shared_ptr<const DirStamp>* refreshed, int dirFd) {
    ++t_stamps;
    struct stat st;
    bool there = stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!was.exists || !there) {
        return !was.exists && !there;
    }
    if (!was.dirSettled || st.st_dev != was.dev || st.st_ino != was.ino ||
        nanoseconds(st.st_mtim) != was.mtime || nanoseconds(st.st_ctim) != was.ctime ||
        st.st_size != was.size || st.st_nlink != was.nlink) {
        DirStamp now = read_dir_stamp(dir);
        if (!same_stamp(was, now)) {
            return false;
        }
        if (refreshed != nullptr) {
            // The directory's times moved (a write of this process, say) and its files did not:
            // the next check may take the short way once they settle. Whether the files were
            // settled when read stays as it was.
            auto fresh = std::make_shared<DirStamp>(was);
            fresh->mtime = now.mtime;
            fresh->ctime = now.ctime;
            fresh->size = now.size;
            fresh->nlink = now.nlink;
            fresh->dirSettled = now.dirSettled;
            *refreshed = std::move(fresh);
        }
        return true;
    }
    // The same entries: each file stat'ed by name shows whether it was rewritten in place. The
    // path leads to the directory of dirFd (the device and inode of was): a name looked up there
    // is the name along the path, without walking the path again.
    std::string path;
    size_t base = 0;
    if (dirFd < 0) {
        path = dir + "/";
        base = path.size();
    }
    for (const FileStamp& f : was.files) {
        int found;
        if (dirFd >= 0) {
            found = fstatat(dirFd, f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
        } else {
            path.resize(base);
            path += f.name;
            found = lstat(path.c_str(), &st);
        }
        if (found != 0 || st.st_ino != f.ino || st.st_size != f.size ||
            nanoseconds(st.st_mtim) != f.mtime || nanoseconds(st.st_ctim) != f.ctime) {
            return false;
        }
    }
    return true;
}

StoreContent::~StoreContent() {
    int fd = dirFd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        close(fd);
    }
}

std::string element_stem(const Entry& element) {
    return element.props && !element.props->fileStem.empty() ? element.props->fileStem
                                                             : hex(element.data->sha1(), 20);
}

void load_store_dir(const std::string& dir, std::vector<Entry>& certs, std::vector<Entry>& crls) {
    std::error_code ec;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
        std::string ext = f.extension().string();
        bool isCert = ext == ".cer";
        if (!isCert && ext != ".crl") {
            continue;
        }
        Bytes bytes;
        if (!read_store_file(f, bytes)) {
            continue;
        }
        Entry entry;
        try {
            entry.data = isCert ? parse_cert(bytes.data(), bytes.size())
                                : parse_crl(bytes.data(), bytes.size());
        } catch (const ATL::CAtlException&) {
            trace_skip(f, "not a DER certificate or CRL");
            continue;
        }
        entry.props = std::make_shared<PropertySet>();
        // Written and removed under the name it was found by, whatever that name is.
        entry.props->fileStem = f.stem().string();
        if (isCert) {
            fs::path pf = f;
            pf.replace_extension(".prop");
            Bytes pbytes;
            PropertyValues loaded;
            ReadResult read = read_file_bounded(pf.string(), kMaxFileSize, pbytes);
            const char* why = read == ReadResult::refused     ? "a link or not a regular file"
                              : read == ReadResult::too_large ? "larger than 64 MiB"
                                                              : std::strerror(errno);
            switch (read) {
                case ReadResult::missing:
                    break;
                case ReadResult::ok:
                    if (parse_props(pbytes, loaded)) {
                        entry.props->values = std::move(loaded);
                    } else {
                        trace_skip(pf, "malformed properties");
                    }
                    break;
                default:
                    // What it holds is unknown (a key link, perhaps): kept as it is, and the
                    // certificate's properties cannot be written until it reads again.
                    trace_unread(pf, why);
                    entry.props->fileUnread = true;
            }
        }
        (isCert ? certs : crls).push_back(std::move(entry));
    }
}

void write_element(StoreContent& content, const Entry& element, bool isCrl,
                   const PropertyValues& props, bool propsOnly) {
    const ElementData& data = *element.data;
    const std::string name = element_stem(element);
    const std::string base = content.dir + "/" + name;
    if (isCrl) {
        if (!propsOnly) {
            write_file(base + ".crl", data.encoded);
            restamp(content, {name + ".crl"});
        }
        return;
    }
    // Whatever was written, even when the write fails half-way, is this process's.
    struct Restamp {
        StoreContent& content;
        const std::string& name;
        ~Restamp() { restamp(content, {name + ".cer", name + ".prop"}); }
    } restamped{content, name};
    // Properties first: a .prop file without its .cer is never read, and is taken back when the
    // certificate's file cannot be written.
    write_file(base + ".prop", serialize_props(props));
    if (propsOnly) {
        return;
    }
    try {
        write_file(base + ".cer", data.encoded);
    } catch (...) {
        unlink((base + ".prop").c_str());
        throw;
    }
}

void remove_element(StoreContent& content, const Entry& element, bool isCrl) {
    const std::string name = element_stem(element);
    const std::string base = content.dir + "/" + name;
    struct Restamp {
        StoreContent& content;
        const std::string& name;
        bool isCrl;
        ~Restamp() {
            if (isCrl) {
                restamp(content, {name + ".crl"});
            } else {
                restamp(content, {name + ".cer", name + ".prop"});
            }
        }
    } restamped{content, name, isCrl};
    if (unlink((base + (isCrl ? ".crl" : ".cer")).c_str()) != 0 && errno != ENOENT) {
        fail(CRYPT_E_FILE_ERROR);
    }
    if (!isCrl) {
        unlink((base + ".prop").c_str());  // without its .cer it is never read
    }
}

}  // namespace trv::capi
