// The system stores of the platform home: checked names, one content per directory shared by
// every open handle, and the recently closed ones kept for their next open while their directory
// is as it was read.
#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <map>

#include "capi/cert/store_impl.h"
#include "support/home.h"

namespace trv::capi {

// Held by every open of one system store; the last to go parks the content for the next open.
struct SystemLease {
    std::shared_ptr<StoreContent> content;
    ~SystemLease();
};

namespace {

// A closed system store's content kept for its next open, with the stamp of its directory.
struct Parked {
    std::string dir;
    std::shared_ptr<StoreContent> content;
};

// A verification opens the same few system stores again and again; so many closed ones are kept.
constexpr size_t kParkedStores = 12;

// Contents of the system stores open now, by directory: every handle of one store shares them
// through one lease. Closed ones wait in parked (most recently closed first) until an open finds
// their directory as it was read.
struct SystemStores {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<SystemLease>> open;
    std::vector<Parked> parked;
};

SystemStores& system_stores() {
    static auto* s = new SystemStores;
    return *s;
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

// The lease of the open handles of a system store, once its content is read; null if none.
std::shared_ptr<SystemLease> open_lease(const std::string& dir) {
    std::shared_ptr<SystemLease> lease;
    {
        SystemStores& all = system_stores();
        std::lock_guard<std::mutex> lock(all.mutex);
        auto it = all.open.find(dir);
        if (it != all.open.end()) {
            lease = it->second.lock();
        }
    }
    if (lease && !lease->content->loaded) {
        std::lock_guard<std::mutex> writer(lease->content->writer);  // a reading under way ends
        if (!lease->content->loaded) {
            lease.reset();
        }
    }
    return lease;
}

// The lease of a system store: the one of its open handles if any, else a new one over the parked
// content when its directory is as it was read, else over a content read afresh.
std::shared_ptr<SystemLease> system_lease(const std::string& dir, const DirStamp& stamp) {
    std::shared_ptr<SystemLease> lease;
    std::shared_ptr<StoreContent> stale;  // dropped after the lock
    {
        SystemStores& all = system_stores();
        std::lock_guard<std::mutex> lock(all.mutex);
        std::weak_ptr<SystemLease>& shared = all.open[dir];
        lease = shared.lock();
        if (!lease) {
            lease = std::make_shared<SystemLease>();
            auto it = std::find_if(all.parked.begin(), all.parked.end(),
                                   [&](const Parked& p) { return p.dir == dir; });
            if (it != all.parked.end()) {
                // Only settled stamps are parked: an equal one is settled too.
                if (same_stamp(it->content->stamp, stamp)) {
                    lease->content = std::move(it->content);
                } else {
                    stale = std::move(it->content);
                }
                all.parked.erase(it);
            }
            if (!lease->content) {
                lease->content = std::make_shared<StoreContent>();
                lease->content->dir = dir;
            }
            shared = lease;
        }
    }
    load_system_content(lease->content, stamp);
    return lease;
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
        s->lease = open_lease(dir);
    }
    if (!s->lease) {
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
        s->lease = system_lease(dir, stamp);
    }
    s->content = s->lease->content;
    return register_store(std::move(s));
}

void forget_parked_system_stores() {
    std::vector<Parked> gone;
    {
        SystemStores& all = system_stores();
        std::lock_guard<std::mutex> lock(all.mutex);
        gone.swap(all.parked);
    }
    // The contents are released here, outside the lock.
}

// Closed for good (no handle, context or collection of any open of it left): the content waits
// for the next open, unless it is more than its files say or its stamp proves nothing.
SystemLease::~SystemLease() {
    std::shared_ptr<StoreContent> dropped;  // and with it what parking pushes out; after the lock
    std::shared_ptr<StoreContent> pushedOut;
    if (!content) {
        return;
    }
    SystemStores& all = system_stores();
    std::lock_guard<std::mutex> lock(all.mutex);
    auto open = all.open.find(content->dir);
    if (open != all.open.end()) {
        if (!open->second.expired()) {
            return;  // opened afresh meanwhile: that content is the newer one
        }
        all.open.erase(open);
    }
    if (!content->loaded || content->changed || !content->stamp.settled) {
        return;
    }
    auto earlier = std::find_if(all.parked.begin(), all.parked.end(),
                                [&](const Parked& p) { return p.dir == content->dir; });
    if (earlier != all.parked.end()) {
        dropped = std::move(earlier->content);
        all.parked.erase(earlier);
    }
    all.parked.insert(all.parked.begin(), Parked{content->dir, content});
    if (all.parked.size() > kParkedStores) {
        pushedOut = std::move(all.parked.back().content);
        all.parked.pop_back();
    }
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
