// The system stores of the platform home: checked names, one content per directory shared by
// every open handle, and the content last read kept for the next open while its directory is as
// it was read.
#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <unordered_map>

#include "capi/cert/store_impl.h"
#include "support/home.h"

namespace trv::capi {

namespace {

// A verification opens the same few system stores again and again; the contents of so many closed
// ones are kept.
constexpr size_t kKeptStores = 12;

// One store directory opened in this process. Slots live as long as the process, so an open
// finds its slot under a shared lock and opens of different stores never wait for each other.
// The slot keeps the content of the store's newest open. While a handle, context or collection
// holds that content, every open shares it; once none does, it serves the next open that finds
// the directory as it was read, else a content read afresh takes its place. Closing a store
// touches no slot.
struct StoreSlot {
    // Shared to take up the kept content; exclusive to put another in its place or to drop it.
    std::shared_mutex mutex;
    std::shared_ptr<StoreContent> kept;
    std::atomic<uint64_t> used{0};  // the tick of the last open: the least recently used goes first
};

struct SystemStores {
    std::shared_mutex mutex;  // shared to find a slot, exclusive to add one
    std::unordered_map<std::string, std::unique_ptr<StoreSlot>> slots;
    std::atomic<uint64_t> tick{0};
    std::atomic<size_t> kept{0};  // slots whose kept content is set
};

SystemStores& system_stores() {
    static auto* s = new SystemStores;  // outlives static destructors, as the store table does
    return *s;
}

// The slot of a directory; null when none was made and make is false.
StoreSlot* slot_of(const std::string& dir, bool make) {
    SystemStores& all = system_stores();
    {
        std::shared_lock<std::shared_mutex> lock(all.mutex);
        auto it = all.slots.find(dir);
        if (it != all.slots.end()) {
            return it->second.get();
        }
    }
    if (!make) {
        return nullptr;
    }
    std::unique_lock<std::shared_mutex> lock(all.mutex);
    std::unique_ptr<StoreSlot>& slot = all.slots[dir];
    if (!slot) {
        slot = std::make_unique<StoreSlot>();
    }
    return slot.get();
}

// Whether anything besides its slot holds a kept content: an open store's handles, contexts and
// collections reach it through their store. Read under the slot's lock, where no open can take
// it up unseen; a holder that lets go meanwhile only makes the answer one of a moment earlier.
bool held(const std::shared_ptr<StoreContent>& kept) {
    return kept.use_count() > 1;
}

// Drops kept contents of closed stores, least recently used first, until no more than keep are
// left or every one left is held; every closed one when keep is 0.
void drop_kept(size_t keep) {
    SystemStores& all = system_stores();
    std::vector<std::shared_ptr<StoreContent>> dropped;  // released after the locks
    std::shared_lock<std::shared_mutex> lock(all.mutex);
    while (all.kept.load() > keep) {
        StoreSlot* oldest = nullptr;
        uint64_t oldestUse = 0;
        for (auto& [dir, slot] : all.slots) {
            std::shared_lock<std::shared_mutex> one(slot->mutex);
            uint64_t used = slot->used.load(std::memory_order_relaxed);
            if (slot->kept && !held(slot->kept) && (oldest == nullptr || used < oldestUse)) {
                oldest = slot.get();
                oldestUse = used;
            }
        }
        if (oldest == nullptr) {
            return;
        }
        std::unique_lock<std::shared_mutex> one(oldest->mutex);
        if (oldest->kept && !held(oldest->kept)) {
            dropped.push_back(std::move(oldest->kept));
            --all.kept;
        }
    }
}

// System store names come from callers and configuration: letters, digits, blank, '_', '-' and
// '.', not starting with a dot, at most 64 characters. Nothing else can reach the file system.
std::string checked_store_name(const std::wstring& name) {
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
        out.push_back(static_cast<char>(std::towlower(static_cast<wint_t>(c))));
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

// Loads the content of a system store from its directory, unless it is loaded already; stamp is
// the directory's, taken before this call, so that a change made during the reading shows as a
// changed stamp at the next open.
void load_system_content(const std::shared_ptr<StoreContent>& content, const DirStamp& stamp) {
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
    if (stamp.exists) {
        load_store_dir(content->dir, certs, crls);
    }
    std::unique_lock<std::shared_mutex> lock(content->mutex);
    for (std::vector<Entry>* list : {&certs, &crls}) {
        for (Entry& e : *list) {
            e.props->owner = content;
            e.seq = content->nextSeq++;
        }
    }
    content->certs = std::move(certs);
    content->crls = std::move(crls);
    content->stamp = stamp;
    content->loaded = true;
}

// A kept content that is not held serves an open while it is all its files say and the directory
// is as it was read. Only settled stamps are trusted: an equal one is settled too.
bool still_current(const StoreContent& c, const DirStamp& stamp) {
    // loaded is set after the stamp, which no one writes again.
    return c.loaded && !c.changed && c.stamp.settled && same_stamp(c.stamp, stamp);
}

// The content of a held system store, once it is read; null if none. Needs no stamp.
std::shared_ptr<StoreContent> held_content(const std::string& dir) {
    StoreSlot* slot = slot_of(dir, false);
    if (slot == nullptr) {
        return nullptr;
    }
    std::shared_ptr<StoreContent> content;
    {
        std::shared_lock<std::shared_mutex> lock(slot->mutex);
        if (slot->kept && held(slot->kept)) {
            content = slot->kept;
        }
    }
    if (content && !content->loaded) {
        std::lock_guard<std::mutex> writer(content->writer);  // a reading under way ends
        if (!content->loaded) {
            content.reset();
        }
    }
    if (content) {
        slot->used.store(++system_stores().tick, std::memory_order_relaxed);
    }
    return content;
}

// The content of a system store: the one its open handles hold if any, else the kept one when its
// directory is as it was read, else one read afresh. Only the last takes the slot's lock
// exclusively.
std::shared_ptr<StoreContent> system_content(const std::string& dir, const DirStamp& stamp) {
    SystemStores& all = system_stores();
    StoreSlot& slot = *slot_of(dir, true);
    auto usable = [&](const std::shared_ptr<StoreContent>& kept) {
        return kept && (held(kept) || still_current(*kept, stamp));
    };
    std::shared_ptr<StoreContent> content;
    {
        std::shared_lock<std::shared_mutex> lock(slot.mutex);
        if (usable(slot.kept)) {
            content = slot.kept;
        }
    }
    std::shared_ptr<StoreContent> stale;  // dropped after the lock
    bool added = false;
    if (!content) {
        std::unique_lock<std::shared_mutex> lock(slot.mutex);
        if (usable(slot.kept)) {
            content = slot.kept;
        } else {
            content = std::make_shared<StoreContent>();
            content->dir = dir;
            stale = std::move(slot.kept);
            added = !stale;
            slot.kept = content;
        }
    }
    slot.used.store(++all.tick, std::memory_order_relaxed);
    if (added && ++all.kept > kKeptStores) {
        drop_kept(kKeptStores);
    }
    load_system_content(content, stamp);
    return content;
}

}  // namespace

HCERTSTORE open_system(DWORD flags, const std::wstring& name) {
    std::string location;
    switch (flags & CERT_SYSTEM_STORE_LOCATION_MASK) {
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
    std::string lower = checked_store_name(name);
    std::string dir = trv::home_path({"stores", location, lower});
    auto s = std::make_shared<StoreImpl>();
    s->kind = StoreImpl::kSystem;
    s->readOnly = (flags & CERT_STORE_READONLY_FLAG) != 0;
    // Sharing a store open now, an open needs its directory only to check a flag or to make it.
    bool needsDir = !s->readOnly || (flags & CERT_STORE_CREATE_NEW_FLAG) ||
                    ((flags & CERT_STORE_OPEN_EXISTING_FLAG) && !predefined(lower));
    if (!needsDir) {
        s->content = held_content(dir);
    }
    if (!s->content) {
        DirStamp stamp = stamp_dir(dir);
        bool onDisk = stamp.exists;
        if ((flags & CERT_STORE_OPEN_EXISTING_FLAG) && !onDisk && !predefined(lower)) {
            fail(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
        }
        if ((flags & CERT_STORE_CREATE_NEW_FLAG) && onDisk) {
            fail(HRESULT_FROM_WIN32(ERROR_FILE_EXISTS));
        }
        if (!s->readOnly && !onDisk) {
            std::error_code ec;
            std::filesystem::create_directories(dir, ec);
            stamp = stamp_dir(dir);
        }
        s->content = system_content(dir, stamp);
    }
    return register_store(std::move(s));
}

void forget_kept_system_stores() {
    drop_kept(0);
}

}  // namespace trv::capi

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
