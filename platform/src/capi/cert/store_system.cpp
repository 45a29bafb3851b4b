// The system stores of the platform home: checked names, one content per directory shared by
// every open that finds the directory as it was read, and the contents last read kept for the
// next open while their directories stay as they were.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <string_view>
#include <unordered_map>

#include "base/thread_memo.h"
#include "capi/cert/store_impl.h"
#include "support/call_stores.h"
#include "support/home.h"
#include "support/process_state.h"
#include "support/work.h"

namespace trv::capi {

namespace {

// A verification opens the same few system stores again and again; the contents of so many closed
// ones are kept, up to so many bytes of encodings in all.
constexpr size_t kKeptStores = 12;
constexpr size_t kKeptBytes = 16u << 20;

// One store directory with a content kept: its newest open's. Every open stamps the directory
// and takes up the kept content when the stamp is the content's, held or not: while a handle,
// context or collection holds it, every such open shares it; once none does, only a stamp that
// proves the files unchanged (settled) lets it serve again. Otherwise a content read afresh
// takes its place. Slots are found under a shared lock, so opens of different stores never wait
// for each other, and are dropped with their content, so the table holds the kept stores and
// the held ones only.
struct StoreSlot {
    // Shared to take up the kept content; exclusive to put another in its place or to drop it.
    std::shared_mutex mutex;
    std::shared_ptr<StoreContent> kept;
    // Set under mutex: out of the table; an open looks again. Also read without the lock by the
    // threads' memos of slots, which then forget it.
    std::atomic<bool> gone{false};
    std::atomic<uint64_t> used{0};  // the tick of the last open: the least recently used goes first
};

// Marks a slot used by an open that took up its kept content. The tick moves at each content read
// afresh, not at each such open: a slot is written once between two reads, and threads opening
// the same stores over and over only read the tick and the slot's mark. Slots opened since the
// last read tie, all newer than any slot not opened since.
void mark_used(StoreSlot& slot, const std::atomic<uint64_t>& tick) {
    const uint64_t now = tick.load(std::memory_order_relaxed);
    if (slot.used.load(std::memory_order_relaxed) < now) {
        slot.used.store(now, std::memory_order_relaxed);
    }
}

struct SystemStores {
    std::shared_mutex mutex;  // shared to find a slot, exclusive to add or drop one
    std::unordered_map<std::string, std::shared_ptr<StoreSlot>> slots;
    std::atomic<uint64_t> tick{0};
};

void drop_kept(size_t keep);

SystemStores& system_stores() {
    // Outlives static destructors, as the store table does; a process that forgets its state
    // drops every closed store's kept content.
    static auto* s = [] {
        support_on_forget_process_state([] { drop_kept(0); });
        return new SystemStores;
    }();
    return *s;
}

// The slots a thread found lately, by directory. Every open asks for its directory's slot; asking
// the table each time makes the threads pass the cache line of its shared lock around, so a
// thread asks its memo first. A slot out of the table says so (gone), and is looked up afresh.
struct SlotMemo {
    static constexpr size_t kMax = 32;  // then it starts again empty
    std::unordered_map<std::string, std::shared_ptr<StoreSlot>> slots;
};

void remember_slot(SlotMemo* memo, const std::string& dir, const std::shared_ptr<StoreSlot>& slot) {
    if (memo == nullptr || !slot) {
        return;
    }
    if (memo->slots.size() >= SlotMemo::kMax) {
        memo->slots.clear();
    }
    memo->slots.emplace(dir, slot);
}

// The slot of a directory in the table, or null; with make, one made when there is none.
std::shared_ptr<StoreSlot> find_slot(const std::string& dir, bool make) {
    // None once the thread's objects are gone (an open from a static destructor at exit).
    SlotMemo* memo = ThreadMemo<SlotMemo>::get();
    if (memo != nullptr) {
        auto it = memo->slots.find(dir);
        if (it != memo->slots.end()) {
            if (!it->second->gone.load(std::memory_order_acquire)) {
                return it->second;
            }
            memo->slots.erase(it);
        }
    }
    SystemStores& all = system_stores();
    {
        std::shared_lock<std::shared_mutex> lock(all.mutex);
        auto it = all.slots.find(dir);
        if (it != all.slots.end()) {
            remember_slot(memo, dir, it->second);
            return it->second;
        }
    }
    if (!make) {
        return nullptr;
    }
    std::unique_lock<std::shared_mutex> lock(all.mutex);
    std::shared_ptr<StoreSlot>& slot = all.slots[dir];
    if (!slot) {
        slot = std::make_shared<StoreSlot>();
    }
    remember_slot(memo, dir, slot);
    return slot;
}

// The slot of a directory, made when there is none.
std::shared_ptr<StoreSlot> slot_of(const std::string& dir) {
    return find_slot(dir, true);
}

// Whether anything besides its slot holds a kept content: an open store's handles, contexts and
// collections reach it through their store, an open under way through its own copy. Read under
// the slot's lock, where no open can take it up unseen; a holder that lets go meanwhile only
// makes the answer one of a moment earlier.
bool held(const std::shared_ptr<StoreContent>& kept) {
    return kept.use_count() > 1;
}

// Drops the kept contents of closed stores, least recently used first, until no more than keep
// are left and they come to no more than kKeptBytes, or every one left is held; every closed one
// when keep is 0. One pass over the table, which holds the kept and the held stores only.
void drop_kept(size_t keep) {
    SystemStores& all = system_stores();
    struct Candidate {
        uint64_t used;
        std::string dir;
        StoreSlot* slot;
        size_t bytes;
    };
    std::vector<std::shared_ptr<StoreContent>> dropped;  // released after the locks
    std::unique_lock<std::shared_mutex> lock(all.mutex);
    std::vector<Candidate> free;
    size_t count = 0, bytes = 0;
    for (auto& [dir, slot] : all.slots) {
        trv::work::Count(trv::work::Event::kSystemSlotsScanned);
        std::shared_lock<std::shared_mutex> one(slot->mutex);
        if (!slot->kept) {
            continue;  // its first content is on its way
        }
        size_t b = slot->kept->loaded ? slot->kept->bytes : 0;
        ++count;
        bytes += b;
        if (!held(slot->kept)) {
            free.push_back({slot->used.load(std::memory_order_relaxed), dir, slot.get(), b});
        }
    }
    std::sort(free.begin(), free.end(),
              [](const Candidate& a, const Candidate& b) { return a.used < b.used; });
    for (const Candidate& c : free) {
        if (count <= keep && bytes <= kKeptBytes && keep != 0) {
            break;
        }
        std::unique_lock<std::shared_mutex> one(c.slot->mutex);
        if (c.slot->kept && !held(c.slot->kept)) {
            dropped.push_back(std::move(c.slot->kept));
            c.slot->gone = true;
            --count;
            bytes -= std::min(bytes, c.bytes);
            one.unlock();
            all.slots.erase(c.dir);  // frees the slot once no open has it in hand
        }
    }
}

// System store names come from callers and configuration: letters, digits, blank, '_', '-' and
// '.', not starting with a dot, at most 64 characters. Nothing else can reach the file system.
std::string checked_store_name(std::wstring_view name) {
    if (name.empty() || name.size() > 64 || name[0] == L'.' || name[0] == L' ') {
        fail(E_INVALIDARG);
    }
    std::string out;
    for (wchar_t c : name) {
        bool ok = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') ||
                  (c >= L'0' && c <= L'9') || c == L'_' || c == L'-' || c == L'.' || c == L' ';
        if (!ok) {
            fail(E_INVALIDARG);
        }
        // Lowered as ASCII: the letters allowed are ASCII, and the locale's own rule (Turkish
        // lowers 'I' to a dotless i) must not lead one name to another directory.
        out.push_back(static_cast<char>(c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c));
    }
    return out;
}

bool predefined(const std::string& lower) {
    static const char* kNames[] = {"my", "root", "ca", "addressbook", "trust", "trustedpeople"};
    for (const char* n : kNames) {
        if (lower == n) {
            return true;
        }
    }
    return false;
}

// Loads the content of a system store from its directory, unless it is loaded already; its
// stamp was taken before this call, so that a change made during the reading shows as a changed
// stamp at the next open.
void load_system_content(const std::shared_ptr<StoreContent>& content) {
    if (content->loaded) {
        return;
    }
    // The files are read under this store's writer lock only: other stores stay usable meanwhile,
    // and a second opener of this store waits for the first reading.
    std::lock_guard<std::mutex> writer(content->writer);
    if (content->loaded) {
        return;
    }
    std::vector<Entry> certs, crls;
    std::shared_ptr<const DirStamp> stamp = content->stamp.load();
    if (stamp && stamp->exists) {
        load_store_dir(content->dir, *stamp, certs, crls);
    }
    size_t bytes = 0;
    std::unique_lock<std::shared_mutex> lock(content->mutex);
    for (std::vector<Entry>* list : {&certs, &crls}) {
        for (Entry& e : *list) {
            e.props->owner = content;
            e.seq = content->nextSeq++;
            bytes += e.data->encoded.size();
        }
    }
    content->certs = std::move(certs);
    content->crls = std::move(crls);
    content->bytes = bytes;
    content->loaded = true;
}

// Whether a kept content may serve an open that stamped the directory so. Its stamp must be the
// directory's now. A held content is shared then (what this process changed in it included); one
// that nothing holds serves while it is all its files say, and only under a settled stamp.
bool usable(const std::shared_ptr<StoreContent>& kept, const DirStamp& stamp) {
    if (!kept) {
        return false;
    }
    std::shared_ptr<const DirStamp> was = kept->stamp.load();
    if (!was || !same_stamp(*was, stamp)) {
        return false;
    }
    return held(kept) || (kept->loaded && !kept->changed && was->settled);
}

// The content's descriptor of the directory its stamp was taken of, opened at the first need;
// -1 when the directory at its path is another by now (or none).
int content_dir_fd(StoreContent& content, const DirStamp& was) {
    int fd = content.dirFd.load(std::memory_order_acquire);
    if (fd >= 0 || !was.exists) {
        return fd;
    }
    fd = open(content.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_dev != was.dev || st.st_ino != was.ino)) {
        close(fd);
        return -1;
    }
    int none = -1;
    if (fd >= 0 && !content.dirFd.compare_exchange_strong(none, fd)) {
        close(fd);  // another check opened one first
        return none;
    }
    return fd;
}

// Whether the directory is still as the content's stamp says; a stamp with the directory's new
// times replaces the content's own when only those moved.
bool content_current(StoreContent& content, const std::shared_ptr<const DirStamp>& was) {
    std::shared_ptr<const DirStamp> refreshed;
    if (!stamp_holds(content.dir, *was, &refreshed, content_dir_fd(content, *was))) {
        return false;
    }
    if (refreshed) {
        // Unless a write of this process stamped its files meanwhile.
        content.stamp.replace(was, refreshed);
    }
    return true;
}

// The slot's kept content when it may serve an open now, checked the short way (stamp_holds);
// null when there is none or it may not. *exists: whether the stamp it was checked by found the
// directory.
std::shared_ptr<StoreContent> kept_content(const std::string& dir, bool* exists) {
    SystemStores& all = system_stores();
    std::shared_ptr<StoreSlot> slot = find_slot(dir, false);
    if (!slot) {
        return nullptr;
    }
    std::shared_ptr<StoreContent> content;
    bool wasHeld = false;
    {
        std::shared_lock<std::shared_mutex> lock(slot->mutex);
        if (slot->gone || !slot->kept) {
            return nullptr;
        }
        wasHeld = held(slot->kept);
        content = slot->kept;
    }
    std::shared_ptr<const DirStamp> was = content->stamp.load();
    if (!was) {
        return nullptr;
    }
    // Watches that saw no change prove the files as read however recently they were written.
    const bool watched = stamp_watch_holds(*was);
    if (!(wasHeld || (content->loaded && !content->changed && (watched || was->settled))) ||
        (!watched && !content_current(*content, was))) {
        return nullptr;
    }
    mark_used(*slot, all.tick);
    load_system_content(content);  // a reading under way ends
    *exists = was->exists;
    return content;
}

// The content of a system store: the kept one while its directory is as stamped, else one read
// afresh, which takes the slot's lock exclusively.
std::shared_ptr<StoreContent> system_content(const std::string& dir, const DirStamp& stamp) {
    SystemStores& all = system_stores();
    std::shared_ptr<StoreContent> content;
    std::shared_ptr<StoreContent> stale;  // dropped after the lock
    bool fresh = false;
    while (!content) {
        std::shared_ptr<StoreSlot> slot = slot_of(dir);
        {
            std::shared_lock<std::shared_mutex> lock(slot->mutex);
            if (slot->gone) {
                continue;
            }
            if (usable(slot->kept, stamp)) {
                content = slot->kept;
            }
        }
        if (!content) {
            std::unique_lock<std::shared_mutex> lock(slot->mutex);
            if (slot->gone) {
                continue;
            }
            if (usable(slot->kept, stamp)) {
                content = slot->kept;
            } else {
                content = std::make_shared<StoreContent>();
                content->dir = dir;
                content->stamp.store(std::make_shared<const DirStamp>(stamp));
                stale = std::move(slot->kept);
                slot->kept = content;
                fresh = true;
            }
        }
        slot->used.store(++all.tick, std::memory_order_relaxed);
    }
    load_system_content(content);
    if (fresh) {
        drop_kept(kKeptStores);
    }
    return content;
}

// The system stores opened read-only on this thread within its outermost CallStores, each with
// what its directory's presence at that open means for an open that asks for an existing store,
// under each location and name (as the caller spelled it) it was opened by: a later open by the
// same name finds it without checking the name or working out the directory again.
struct CallOpens {
    struct Open {
        std::string dir;
        std::shared_ptr<StoreContent> content;
        bool refusedIfExisting;  // an open that asks for an existing store fails
        DWORD location;
        std::wstring name;
    };
    // A thread's calls use one in turn (its room kept from call to call), or one of their own
    // once the thread's objects are gone.
    CallOpens() { opens.reserve(16); }  // a verification opens a dozen stores
    std::vector<Open> opens;
    // The variable naming the home as the call's first shared open read it (see store_dir).
    bool homeRead = false;
    bool homeSet = false;
    bool homeOwn = false;
    std::string home;
    bool own = false;  // made for one call, deleted at its end

    // Lets go of the call's opens (their contents may then be read afresh) for the next call.
    void reset() {
        opens.clear();
        homeRead = homeSet = homeOwn = false;
    }
};

thread_local CallOpens* t_callOpens = nullptr;

const CallOpens::Open* call_open(const std::string& dir) {
    if (t_callOpens != nullptr) {
        for (const CallOpens::Open& o : t_callOpens->opens) {
            if (o.dir == dir) {
                return &o;
            }
        }
    }
    return nullptr;
}

const CallOpens::Open* call_open_named(DWORD location, const wchar_t* name) {
    for (const CallOpens::Open& o : t_callOpens->opens) {
        if (o.location == location && o.name[0] == name[0] && wcscmp(o.name.c_str(), name) == 0) {
            return &o;
        }
    }
    return nullptr;
}

// The directories of the stores a thread opened lately, with the environment they were worked out
// under: a verification opens the same few stores again and again. The variable naming the home is
// read again at every open, so a change of it is seen by the next open; without one (the account's
// entry decides) the directory is worked out each time.
struct HomeMemo {
    struct Dir {
        bool own = false;  // home is TROVANE_HOME's value, else HOME's
        std::string home;
        std::string location;
        std::string name;
        std::string dir;
    };
    static constexpr size_t kMax = 8;
    Dir dirs[kMax];
    size_t next = 0;
};

// The variable naming the home (as trv::home_variable), read once per call for the opens the call
// shares: they see the stores of the home its first open found.
const char* home_env(bool inCall, bool& own) {
    if (!inCall) {
        return trv::home_variable(own);
    }
    CallOpens& call = *t_callOpens;
    if (!call.homeRead) {
        const char* env = trv::home_variable(call.homeOwn);
        call.homeSet = env != nullptr;
        call.home = env != nullptr ? env : "";
        call.homeRead = true;
    }
    own = call.homeOwn;
    return call.homeSet ? call.home.c_str() : nullptr;
}

const std::string& store_dir(const char* location, const std::string& lower, bool inCall,
                             std::string& worked) {
    bool own = false;
    const char* env = home_env(inCall, own);
    // None once the thread's objects are gone (an open from a static destructor at exit).
    HomeMemo* memo = ThreadMemo<HomeMemo>::get();
    if (env == nullptr || *env == '\0' || memo == nullptr) {
        trv::work::Count(trv::work::Event::kSystemStoreHomePaths);
        worked = trv::home_path({"stores", location, lower});
        return worked;
    }
    const size_t envLen = strlen(env);
    auto same_home = [&](const HomeMemo::Dir& d) {
        return d.own == own && d.home.size() == envLen && memcmp(d.home.data(), env, envLen) == 0;
    };
    for (const HomeMemo::Dir& d : memo->dirs) {
        if (!d.dir.empty() && d.name == lower && d.location == location && same_home(d)) {
            return d.dir;
        }
    }
    trv::work::Count(trv::work::Event::kSystemStoreHomePaths);
    HomeMemo::Dir& d = memo->dirs[memo->next];
    memo->next = (memo->next + 1) % HomeMemo::kMax;
    d.dir.clear();
    d.dir = trv::home_path({"stores", location, lower});  // may throw: d stays empty
    d.own = own;
    d.home = env;
    d.location = location;
    d.name = lower;
    return d.dir;
}

}  // namespace

HCERTSTORE open_system(DWORD flags, const wchar_t* name) {
    const char* location = nullptr;
    const DWORD where = flags & CERT_SYSTEM_STORE_LOCATION_MASK;
    switch (where) {
        case 0:
        case CERT_SYSTEM_STORE_CURRENT_USER:
            location = "CurrentUser";
            break;
        case CERT_SYSTEM_STORE_LOCAL_MACHINE:
            location = "LocalMachine";
            break;
        default:
            fail(E_INVALIDARG);
    }
    const DWORD locationKey = where == 0 ? CERT_SYSTEM_STORE_CURRENT_USER : where;
    auto s = std::make_shared<StoreImpl>();
    s->kind = StoreImpl::kSystem;
    s->readOnly = (flags & CERT_STORE_READONLY_FLAG) != 0;
    // Within a call that opened this store already, the same open serves again: the call sees the
    // stores, and the home they are in, as its first open of each found them.
    const bool callShared =
        t_callOpens != nullptr && s->readOnly && !(flags & CERT_STORE_CREATE_NEW_FLAG);
    if (const CallOpens::Open* o = callShared ? call_open_named(locationKey, name) : nullptr) {
        if ((flags & CERT_STORE_OPEN_EXISTING_FLAG) && o->refusedIfExisting) {
            fail(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
        }
        s->content = o->content;
        return register_store(std::move(s));
    }
    std::string lower = checked_store_name(name);
    std::string worked;
    // Valid until this thread's next open: nothing below opens another system store.
    const std::string& dir = store_dir(location, lower, callShared, worked);
    if (const CallOpens::Open* o = callShared ? call_open(dir) : nullptr) {
        if ((flags & CERT_STORE_OPEN_EXISTING_FLAG) && o->refusedIfExisting) {
            fail(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
        }
        s->content = o->content;
        // Another spelling of a name the call opened: found by it next time as well.
        CallOpens::Open alias = *o;
        alias.location = locationKey;
        alias.name = name;
        t_callOpens->opens.push_back(std::move(alias));
        return register_store(std::move(s));
    }
    // The directory is there exactly when the stamp of a current content says so.
    bool keptExists = false;
    std::shared_ptr<StoreContent> kept = kept_content(dir, &keptExists);
    DirStamp stamp;
    if (kept) {
        stamp.exists = keptExists;
    } else {
        stamp = stamp_dir(dir);
    }
    const bool refusedIfExisting = !stamp.exists && !predefined(lower);
    if ((flags & CERT_STORE_OPEN_EXISTING_FLAG) && refusedIfExisting) {
        fail(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    }
    if ((flags & CERT_STORE_CREATE_NEW_FLAG) && stamp.exists) {
        fail(HRESULT_FROM_WIN32(ERROR_FILE_EXISTS));
    }
    if (!s->readOnly && !stamp.exists) {
        // The home and its folders with mode 0700; folders above the home, when missing, as a
        // writer of the home may expect them made. A folder that cannot be made shows below as
        // a store without a directory.
        try {
            std::error_code ec;
            std::filesystem::create_directories(
                std::filesystem::path(trv::platform_home()).parent_path(), ec);
            trv::make_home_dir({"stores", location, lower});
        } catch (const ATL::CAtlException&) {
        }
        kept.reset();
        stamp = stamp_dir(dir);
    }
    s->content = kept ? std::move(kept) : system_content(dir, stamp);
    if (callShared) {
        t_callOpens->opens.push_back({dir, s->content, refusedIfExisting, locationKey, name});
    }
    return register_store(std::move(s));
}

bool system_store_current(HCERTSTORE h) {
    StorePtr s = store_of(h);
    if (!s || s->kind != StoreImpl::kSystem) {
        return true;
    }
    if (t_callOpens != nullptr) {
        for (const CallOpens::Open& o : t_callOpens->opens) {
            if (o.content == s->content) {
                return true;  // stamped by an open of this call
            }
        }
    }
    std::shared_ptr<const DirStamp> was = s->content->stamp.load();
    return was && s->content->loaded && content_current(*s->content, was);
}

bool system_store_held_by_call(HCERTSTORE h) {
    if (t_callOpens == nullptr) {
        return false;
    }
    StorePtr s = store_of(h);
    if (!s || s->kind != StoreImpl::kSystem) {
        return false;
    }
    for (const CallOpens::Open& o : t_callOpens->opens) {
        if (o.content == s->content) {
            return true;
        }
    }
    return false;
}

}  // namespace trv::capi

namespace trv {

CallStores::CallStores() : outermost_(capi::t_callOpens == nullptr) {
    if (outermost_) {
        capi::CallOpens* opens = ThreadMemo<capi::CallOpens>::get();
        if (opens == nullptr) {
            opens = new capi::CallOpens;
            opens->own = true;
        }
        capi::t_callOpens = opens;
        capi::watch_call(true);
    }
}

CallStores::~CallStores() {
    if (outermost_) {
        capi::CallOpens* opens = capi::t_callOpens;
        capi::t_callOpens = nullptr;
        if (opens->own) {
            delete opens;
        } else {
            opens->reset();
        }
        capi::watch_call(false);
    }
}

}  // namespace trv

using namespace trv::capi;

extern "C" {

HCERTSTORE WINAPI CertOpenSystemStoreA(HCRYPTPROV_LEGACY hProv, LPCSTR szSubsystemProtocol) {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, hProv, CERT_SYSTEM_STORE_CURRENT_USER,
                         szSubsystemProtocol);
}

HCERTSTORE WINAPI CertOpenSystemStoreW(HCRYPTPROV_LEGACY hProv, LPCWSTR szSubsystemProtocol) {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, hProv, CERT_SYSTEM_STORE_CURRENT_USER,
                         szSubsystemProtocol);
}

}  // extern "C"
