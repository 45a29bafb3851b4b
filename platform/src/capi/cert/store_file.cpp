// Files of the system stores in the platform home: <home>/stores/<CurrentUser|LocalMachine>/<name>/
// holds one <sha1>.cer (DER) per certificate with its properties in <sha1>.prop, and one
// <sha1>.crl per CRL. A file that cannot be read (a link, a named pipe or another special file,
// one too large, one not DER) is skipped with a trace line.
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <tuple>
#include <unordered_map>

#include "base/thread_memo.h"
#include "capi/cert/dir_watch.h"
#include "capi/cert/file_write.h"
#include "capi/cert/store_impl.h"
#include "support/home.h"
#include "support/io.h"
#include "support/support.h"
#include "support/work.h"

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

// Reads a store file; false (with a trace line naming why) when it is to be skipped. A file that
// another user may write supplies nothing: it could put any certificate or CRL there.
bool read_store_file(const fs::path& file, Bytes& out) {
    struct stat st {};
    switch (read_file_bounded(file.string(), kMaxFileSize, out, nullptr, &st)) {
        case ReadResult::ok:
            if (const char* why = others_may_write(st)) {
                out.clear();
                trace_skip(file, why);
                return false;
            }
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
    trv::work::Count(trv::work::Event::kSystemStoreSyscalls);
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

// ---- the kernel's watches on store directories
//
// One inotify instance for the process. A stamp holds a watch on every directory along the path
// of its store (counting the events that name the next directory of the path), on the store's
// directory (counting the events that name a store file) and on each store file (counting every
// event: a write through another link of the file raises none in the directory). Each watch
// counts its events; a stamp keeps the counts it saw before its listing and stats. The kernel
// queues an event before the changing call returns, so once the queue is read, every change
// finished before is counted: a check then reads the queue (one poll when it is empty) and
// compares counts, with no stat at all. A mount changes what a path leads to and raises no
// event: every thread polls its own /proc/self/mountinfo with the queue and counts mounts in one
// epoch. Network and FUSE file systems (where another machine's changes raise no event), a
// child made by fork (which shares its parent's queue) and a process out of watches keep the
// stats of every file.

struct WatchNode {
    std::atomic<uint64_t> changes{0};
    std::atomic<bool> gone{false};  // the kernel dropped the watch (removed, unmounted)
    // Set under the watcher's mutex, read by its reader of the queue.
    bool storeDir = false;           // events naming a store file count
    bool anyName = false;            // events naming any entry count
    std::vector<std::string> names;  // events naming one of these count
};

struct PathWatch {
    std::vector<std::pair<std::shared_ptr<WatchNode>, uint64_t>> nodes;  // with the count seen
    uint64_t mounts = 0;
    bool reachesDir = false;  // the store's directory itself is watched (it was there)
};

namespace {

thread_local bool t_inCall = false, t_synced = false;

// A child made by fork shares its parent's instance and would take the parent's events from it.
std::atomic<bool> g_forked{false};
std::atomic<uint64_t> g_mounts{0};

// File systems whose every change passes through this kernel. Changing the layers beneath a
// mounted overlay is undefined for the overlay itself.
bool local_file_system(const std::string& path) {
    struct statfs fs;
    trv::work::Count(trv::work::Event::kSystemStoreSyscalls);
    if (statfs(path.c_str(), &fs) != 0) {
        return false;
    }
    switch (static_cast<unsigned long>(fs.f_type)) {
        case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 alike
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case F2FS_SUPER_MAGIC:
        case OVERLAYFS_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

// Descriptors of the mount table that ended threads held, for threads that start later. A
// descriptor keeps the mounts since it was opened until a poll of it reports them, so one handed
// on has missed none: only a descriptor opened anew makes every stamp go the long way, and
// threads that come and go (a pool's, one per request) leave the stamps alone. Each goes with the
// epoll set it was put in (or -1).
struct SpareTables {
    static constexpr size_t kMax = 64;
    std::mutex mutex;
    std::vector<std::pair<int, int>> fds;
};
SpareTables& spare_tables() {
    static auto* spare = new SpareTables;  // threads end while static objects are torn down
    return *spare;
}

// A thread's own descriptor of the mount table: a poll of it reports a mount since the thread's
// last poll, to this thread alone. It goes to the spares when the thread ends. set is an epoll
// set of the queue and this descriptor: a check of it that finds nothing ready asks no file
// whether it is ready (a poll of both asks each of them every time); -1 when none could be made.
struct MountTable {
    int fd = -1;
    int set = -1;
    bool opened = false;
    ~MountTable() {
        if (fd < 0) {
            return;
        }
        SpareTables& spare = spare_tables();
        {
            std::lock_guard<std::mutex> lock(spare.mutex);
            if (spare.fds.size() < SpareTables::kMax) {
                spare.fds.emplace_back(fd, set);
                return;
            }
        }
        close(fd);
        if (set >= 0) {
            close(set);
        }
    }
};

// Tags of the two descriptors in a mount table's epoll set.
constexpr uint64_t kQueueTag = 1;
constexpr uint64_t kMountsTag = 2;

// A directory above a store changes what the path leads to by its entries alone: the writes to
// its files (of /tmp, say) are left out of the queue. Masks add up, so that a directory that is
// both keeps every event either needs.
constexpr uint32_t kAboveMask = IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                IN_MASK_ADD;
constexpr uint32_t kDirMask = kAboveMask | IN_MODIFY | IN_CLOSE_WRITE;
constexpr uint32_t kFileMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF |
                               IN_MOVE_SELF | IN_DONT_FOLLOW | IN_MASK_ADD;

class Watcher {
public:
    static Watcher& get() {
        static auto* w = new Watcher;  // outlives static destructors, as the stores do
        return *w;
    }

    bool usable() const { return m_fd >= 0 && !g_forked.load(std::memory_order_relaxed); }

    // Watches along the absolute path dir, down to dir where it exists, with their counts taken
    // after they were set; null when they cannot prove what the path leads to.
    std::shared_ptr<PathWatch> watch_path(const std::string& dir, bool anyName = false) {
        std::vector<std::string> parts;
        if (!usable() || dir.size() < 2 || dir[0] != '/' || !split(dir, parts) ||
            mount_table() == nullptr) {
            return nullptr;
        }
        auto w = std::make_shared<PathWatch>();
        std::vector<int> wds;
        std::string path;
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = 0; i <= parts.size(); ++i) {
            path = i == 0 ? "/" : path + (i == 1 ? "" : "/") + parts[i - 1];
            trv::work::Count(trv::work::Event::kSystemStoreSyscalls);
            int wd = inotify_add_watch(m_fd, path.c_str(), mask_at(i, parts.size()));
            if (wd < 0) {
                if (errno == ENOENT && i > 0) {
                    break;  // its name counts in the directory above, watched already
                }
                return nullptr;  // a link, a file, out of watches, no permission
            }
            if (!local_file_system(path)) {
                return nullptr;
            }
            std::shared_ptr<WatchNode> node = node_locked(wd);
            if (i < parts.size()) {
                add_name(*node, parts[i]);
            } else {
                node->storeDir = true;
                node->anyName = node->anyName || anyName;
                w->reachesDir = true;
            }
            wds.push_back(wd);
            w->nodes.emplace_back(std::move(node), 0);
        }
        drain_locked();
        for (auto& [node, seen] : w->nodes) {
            seen = node->changes.load();
        }
        w->mounts = g_mounts.load();
        // The path may have changed between a watch and its count: each directory is watched
        // again, and the same watch means the same directory; any change later is counted.
        path.clear();
        for (size_t i = 0; i < wds.size(); ++i) {
            path = i == 0 ? "/" : path + (i == 1 ? "" : "/") + parts[i - 1];
            trv::work::Count(trv::work::Event::kSystemStoreSyscalls);
            if (inotify_add_watch(m_fd, path.c_str(), mask_at(i, parts.size())) != wds[i]) {
                return nullptr;
            }
        }
        if (!w->reachesDir) {
            // And the first missing directory is still missing.
            path += (wds.size() == 1 ? "" : "/") + parts[wds.size() - 1];
            trv::work::Count(trv::work::Event::kSystemStoreSyscalls);
            int wd = inotify_add_watch(m_fd, path.c_str(), kAboveMask);
            if (wd >= 0 || errno != ENOENT) {
                if (wd >= 0 && m_nodes.find(wd) == m_nodes.end()) {
                    inotify_rm_watch(m_fd, wd);
                }
                return nullptr;
            }
        }
        sweep_locked();
        return w;
    }

    // Adds watches on the named files of dir (watched by w) to w; false when one cannot be set.
    bool watch_files(PathWatch& w, const std::string& dir, const std::vector<std::string>& names) {
        size_t from = w.nodes.size();
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string path;
        for (const std::string& name : names) {
            path = dir + "/" + name;
            trv::work::Count(trv::work::Event::kSystemStoreSyscalls);
            int wd = inotify_add_watch(m_fd, path.c_str(), kFileMask);
            if (wd < 0) {
                return false;
            }
            w.nodes.emplace_back(node_locked(wd), 0);
        }
        drain_locked();
        for (size_t i = from; i < w.nodes.size(); ++i) {
            w.nodes[i].second = w.nodes[i].first->changes.load();
        }
        return true;
    }

    // Whether nothing w watches changed since its counts were taken.
    bool current(const PathWatch& w) {
        if (!sync() || g_mounts.load() != w.mounts) {
            return false;
        }
        for (const auto& [node, seen] : w.nodes) {
            if (node->gone.load() || node->changes.load() != seen) {
                return false;
            }
        }
        return true;
    }

private:
    Watcher() {
        m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd >= 0) {
            pthread_atfork(nullptr, nullptr, [] { g_forked = true; });
        }
    }

    static uint32_t mask_at(size_t level, size_t depth) {
        return level < depth ? kAboveMask : kDirMask;
    }

    static bool split(const std::string& dir, std::vector<std::string>& parts) {
        size_t i = 1;
        while (i <= dir.size()) {
            size_t j = dir.find('/', i);
            if (j == std::string::npos) {
                j = dir.size();
            }
            std::string part = dir.substr(i, j - i);
            if (part.empty() || part == "." || part == "..") {
                return false;
            }
            parts.push_back(std::move(part));
            i = j + 1;
        }
        return !parts.empty();
    }

    static void add_name(WatchNode& node, const std::string& name) {
        if (std::find(node.names.begin(), node.names.end(), name) == node.names.end()) {
            node.names.push_back(name);
        }
    }

    // This thread's mount table, an ended thread's or opened at its first need; a thread that
    // opens one has missed the mounts before, so every stamp taken until then is checked the long
    // way once.
    MountTable* mount_table() {
        MountTable* t = ThreadMemo<MountTable>::get();
        if (t != nullptr && !t->opened) {
            t->opened = true;
            SpareTables& spare = spare_tables();
            {
                std::lock_guard<std::mutex> lock(spare.mutex);
                if (!spare.fds.empty()) {
                    std::tie(t->fd, t->set) = spare.fds.back();
                    spare.fds.pop_back();
                }
            }
            if (t->fd < 0) {
                trv::work::Count(trv::work::Event::kSystemStoreSyscalls);
                t->fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
                ++g_mounts;
                if (t->fd >= 0) {
                    t->set = make_set(t->fd);
                }
            }
        }
        return t != nullptr && t->fd >= 0 ? t : nullptr;
    }

    // An epoll set of the queue (ready while it holds events) and a mount table (ready once a
    // mount changed since it was last asked), or -1. Both report to a set as their state changes,
    // before the call that changed it returns, as they report to a poll.
    int make_set(int mounts) const {
        trv::work::Count(trv::work::Event::kSystemStoreSyscalls, 3);
        int set = epoll_create1(EPOLL_CLOEXEC);
        epoll_event queue{};
        queue.events = EPOLLIN;
        queue.data.u64 = kQueueTag;
        epoll_event table{};
        table.events = EPOLLPRI;
        table.data.u64 = kMountsTag;
        if (set >= 0 && (epoll_ctl(set, EPOLL_CTL_ADD, m_fd, &queue) != 0 ||
                         epoll_ctl(set, EPOLL_CTL_ADD, mounts, &table) != 0)) {
            close(set);
            set = -1;
        }
        return set;
    }

    // Whether the queue holds events (*queued) and a mount changed since this thread last asked
    // (*mounted); false when the kernel would not tell.
    static bool ready(const MountTable& table, int queue, bool* queued, bool* mounted) {
        trv::work::Count(trv::work::Event::kSystemStoreSyscalls);
        if (table.set >= 0) {
            epoll_event events[2];
            const int n = epoll_wait(table.set, events, 2, 0);
            if (n < 0) {
                return false;
            }
            for (int i = 0; i < n; ++i) {
                if (events[i].data.u64 == kQueueTag) {
                    *queued = true;
                } else if (events[i].events & (EPOLLPRI | EPOLLERR)) {
                    *mounted = true;
                }
            }
            return true;
        }
        pollfd fds[2] = {{queue, POLLIN, 0}, {table.fd, POLLPRI, 0}};
        if (poll(fds, 2, 0) < 0) {
            return false;
        }
        *queued = (fds[0].revents & POLLIN) != 0;
        *mounted = (fds[1].revents & (POLLPRI | POLLERR)) != 0;
        return true;
    }

    // Counts what the queue holds and the mounts since this thread's last poll; false when this
    // process or thread cannot watch.
    bool sync() {
        if (!usable()) {
            return false;
        }
        if (t_inCall && t_synced) {
            return true;  // the call sees the stores as its first check found them
        }
        MountTable* table = mount_table();
        if (table == nullptr) {
            return false;
        }
        bool queued = false;
        bool mounted = false;
        if (!ready(*table, m_fd, &queued, &mounted)) {
            return false;
        }
        if (mounted) {
            ++g_mounts;
        }
        if (queued || m_draining.load() != 0) {
            // Events are queued, or a reader took some and may not have counted them yet.
            std::lock_guard<std::mutex> lock(m_mutex);
            drain_locked();
        }
        t_synced = t_inCall;
        return true;
    }

    std::shared_ptr<WatchNode> node_locked(int wd) {
        std::shared_ptr<WatchNode>& slot = m_nodes[wd];
        if (!slot || slot->gone) {
            slot = std::make_shared<WatchNode>();
        }
        return slot;
    }

    void drain_locked() {
        ++m_draining;
        alignas(inotify_event) char buf[8192];
        for (;;) {
            trv::work::Count(trv::work::Event::kSystemStoreSyscalls);
            ssize_t n = read(m_fd, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            for (ssize_t i = 0; i + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + i);
                i += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                count_locked(*e);
            }
        }
        --m_draining;
    }

    void count_locked(const inotify_event& e) {
        if (e.mask & IN_Q_OVERFLOW) {
            for (auto& [wd, node] : m_nodes) {  // events were lost: anything may have changed
                ++node->changes;
            }
            return;
        }
        auto it = m_nodes.find(e.wd);
        if (it == m_nodes.end()) {
            return;
        }
        WatchNode& node = *it->second;
        if (e.mask & IN_IGNORED) {
            node.gone = true;
            ++node.changes;
            m_nodes.erase(it);
            return;
        }
        // Temporary files come and go beside the store files; a watched file's events have no
        // name, nor have the directory's own.
        if (e.len == 0 || node.anyName || (node.storeDir && store_file_name(e.name)) ||
            std::find(node.names.begin(), node.names.end(), e.name) != node.names.end()) {
            ++node.changes;
        }
    }

    // Drops the watches no stamp holds once there are twice as many as after the last sweep.
    void sweep_locked() {
        if (m_nodes.size() < m_sweepAt) {
            return;
        }
        for (auto it = m_nodes.begin(); it != m_nodes.end();) {
            if (it->second.use_count() == 1) {
                inotify_rm_watch(m_fd, it->first);
                it = m_nodes.erase(it);
            } else {
                ++it;
            }
        }
        m_sweepAt = std::max<size_t>(256, 2 * m_nodes.size());
    }

    int m_fd = -1;
    std::mutex m_mutex;  // the table and the reading of the queue
    std::atomic<int> m_draining{0};
    std::unordered_map<int, std::shared_ptr<WatchNode>> m_nodes;  // by watch descriptor
    size_t m_sweepAt = 256;
};

}  // namespace

bool stamp_watch_holds(const DirStamp& s) {
    if (s.watch == nullptr || !Watcher::get().current(*s.watch)) {
        return false;  // the stamp is checked the long way next (stamp_holds), counted there
    }
    trv::work::Count(trv::work::Event::kSystemStoreStamps);
    return true;
}

void watch_call(bool inCall) {
    t_inCall = inCall;
    t_synced = false;
}

void shift_stamp_clock(int64_t ns) {
    g_clockShift = ns;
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

// The folders of the home just above a store's own (<home>/stores/<location> and <home>/stores):
// whoever may write one of them may put another folder in the store's place (a store of this
// user's renamed over Root, say).
constexpr int kFoldersAbove = 2;

// Why a local user other than this process's could change which folder the store's path leads
// to, or null (see others_may_write).
const char* above_refused(const std::string& dir) {
    std::string path = dir;
    for (int i = 0; i < kFoldersAbove; ++i) {
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos || slash == 0) {
            return nullptr;
        }
        path.resize(slash);
        struct stat st;
        trv::work::Count(trv::work::Event::kSystemStoreSyscalls);
        if (stat(path.c_str(), &st) != 0) {
            return nullptr;  // nor is the store's folder there: nothing is read
        }
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return "its group or others may write a folder above it";
        }
        if (others_may_write(st) != nullptr) {
            return "another user owns a folder above it";
        }
    }
    return nullptr;
}

DirStamp read_dir_stamp(const std::string& dir) {
    DirStamp s;
    // Watched before it is listed: what changes after the listing is counted.
    std::shared_ptr<PathWatch> watch = Watcher::get().watch_path(dir);
    trv::work::Count(trv::work::Event::kSystemStoreSyscalls);
    int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (dirFd < 0 ||
        (trv::work::Count(trv::work::Event::kSystemStoreSyscalls), fstat(dirFd, &st) != 0)) {
        if (dirFd >= 0) {
            close(dirFd);
        }
        s.settled = true;  // nothing is read from it: nothing can be missed
        if (watch && !watch->reachesDir) {
            s.watch = std::move(watch);
        }
        return s;
    }
    s.exists = true;
    s.aboveRefused = above_refused(dir);
    s.refused = others_may_write(st);
    if (s.refused == nullptr) {
        s.refused = s.aboveRefused;
    }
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
    std::vector<std::string> names;
    while (dirent* e = d ? readdir(d.get()) : nullptr) {
        if (store_file_name(e->d_name)) {
            names.emplace_back(e->d_name);
        }
    }
    // Each file watched before its stat.
    if (watch && watch->reachesDir && Watcher::get().watch_files(*watch, dir, names)) {
        s.watch = std::move(watch);
    }
    for (const std::string& name : names) {
        FileStamp f;
        if (stamp_file(dirFd, name.c_str(), f)) {
            s.files.push_back(std::move(f));
        }
    }
    std::sort(s.files.begin(), s.files.end(), by_name);
    s.settled = settled_files(s.files);
    return s;
}

// Watches set anew for a stamp whose old ones saw a change, before the stats that find the
// directory as stamped; null when they cannot be set.
std::shared_ptr<const PathWatch> renew_watch(const std::string& dir, const DirStamp& was) {
    Watcher& w = Watcher::get();
    std::shared_ptr<PathWatch> watch = w.watch_path(dir);
    if (!watch || watch->reachesDir != was.exists) {
        return nullptr;
    }
    if (was.exists) {
        std::vector<std::string> names;
        for (const FileStamp& f : was.files) {
            names.push_back(f.name);
        }
        if (!w.watch_files(*watch, dir, names)) {
            return nullptr;
        }
    }
    return watch;
}

}  // namespace

DirStamp stamp_dir(const std::string& dir) {
    trv::work::Count(trv::work::Event::kSystemStoreStamps);
    return read_dir_stamp(dir);
}

bool same_stamp(const DirStamp& a, const DirStamp& b) {
    if (a.exists != b.exists) {
        return false;
    }
    return !a.exists || (a.dev == b.dev && a.ino == b.ino &&
                         (a.refused == nullptr) == (b.refused == nullptr) && a.files == b.files);
}

bool stamp_holds(const std::string& dir, const DirStamp& was,
                 std::shared_ptr<const DirStamp>* refreshed, int dirFd) {
    trv::work::Count(trv::work::Event::kSystemStoreStamps);
    if (was.watch && Watcher::get().current(*was.watch)) {
        return true;
    }
    // The watches saw a change (of another store of the same directory above, say): set anew
    // before the stats, they stand for was again once the stats find it as it was.
    std::shared_ptr<const PathWatch> renewed;
    if (was.watch && refreshed != nullptr) {
        renewed = renew_watch(dir, was);
    }
    auto renew = [&] {
        if (renewed) {
            auto fresh = std::make_shared<DirStamp>(was);
            fresh->watch = std::move(renewed);
            *refreshed = std::move(fresh);
        }
    };
    struct stat st;
    trv::work::Count(trv::work::Event::kSystemStoreSyscalls);
    bool there = stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!was.exists || !there) {
        if (!was.exists && !there) {
            renew();
            return true;
        }
        return false;
    }
    // A change of mode or owner of a folder above leaves the store's folder as it was.
    if ((above_refused(dir) == nullptr) != (was.aboveRefused == nullptr)) {
        return false;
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
            fresh->watch = std::move(now.watch);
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
        trv::work::Count(trv::work::Event::kSystemStoreSyscalls);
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
    renew();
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

void load_store_dir(const std::string& dir, const DirStamp& stamp, std::vector<Entry>& certs,
                    std::vector<Entry>& crls) {
    if (stamp.refused != nullptr) {
        // Read as empty: whatever another user put there, or may yet put there, is no certificate
        // of this user's.
        static TSupportDbContext_* ctx = support_print_init(nullptr, "capi", 0, 0x7F);
        support_cprint_print_(ctx, "store folder %s not read: %s\n", "", __LINE__, __func__,
                              dir.c_str(), stamp.refused);
        return;
    }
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
            struct stat pst {};
            ReadResult read = read_file_bounded(pf.string(), kMaxFileSize, pbytes, nullptr, &pst);
            const char* unsafe = read == ReadResult::ok ? others_may_write(pst) : nullptr;
            if (unsafe != nullptr) {
                read = ReadResult::refused;  // what another user may write says nothing of ours
            }
            const char* why = unsafe != nullptr               ? unsafe
                              : read == ReadResult::refused   ? "a link or not a regular file"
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

namespace {

// The stems of the files in dir with that extension holding exactly these bytes, under whatever
// name they were put there; only a listing that fails for another reason than a missing
// directory throws. A file of another size is never opened.
std::vector<std::string> stems_holding(const std::string& dir, const char* ext,
                                       const Bytes& encoded) {
    std::vector<std::string> out;
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    if (!d) {
        if (errno == ENOENT) {
            return out;
        }
        fail(CRYPT_E_FILE_ERROR);
    }
    const int dirFd = dirfd(d.get());
    Bytes bytes;
    errno = 0;
    while (dirent* e = readdir(d.get())) {
        const fs::path name(e->d_name);
        struct stat st;
        if (name.extension() == ext && fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) == encoded.size() &&
            read_file_bounded(dir + "/" + e->d_name, kMaxFileSize, bytes) == ReadResult::ok &&
            bytes == encoded) {
            out.push_back(name.stem().string());
        }
        errno = 0;
    }
    if (errno != 0) {
        fail(CRYPT_E_FILE_ERROR);
    }
    return out;
}

}  // namespace

void remove_element(StoreContent& content, const Entry& element, bool isCrl) {
    const char* ext = isCrl ? ".crl" : ".cer";
    // The element's own files, and every other file of the store holding the same bytes: each
    // is read back as the same element at the next open, so each goes with the deletion.
    std::vector<std::string> stems{element_stem(element)};
    for (std::string& stem : stems_holding(content.dir, ext, element.data->encoded)) {
        if (stem != stems.front()) {
            stems.push_back(std::move(stem));
        }
    }
    struct Restamp {
        StoreContent& content;
        const std::vector<std::string>& stems;
        bool isCrl;
        ~Restamp() {
            for (const std::string& name : stems) {
                if (isCrl) {
                    restamp(content, {name + ".crl"});
                } else {
                    restamp(content, {name + ".cer", name + ".prop"});
                }
            }
        }
    } restamped{content, stems, isCrl};
    for (const std::string& name : stems) {
        const std::string base = content.dir + "/" + name;
        if (unlink((base + ext).c_str()) != 0 && errno != ENOENT) {
            fail(CRYPT_E_FILE_ERROR);
        }
        if (!isCrl) {
            unlink((base + ".prop").c_str());  // without its .cer it is never read
        }
    }
}

std::shared_ptr<const PathWatch> watch_directory(const std::string& dir) {
    return Watcher::get().watch_path(dir, true);
}

bool directory_unchanged(const PathWatch& watch) {
    return Watcher::get().current(watch);
}

}  // namespace trv::capi
