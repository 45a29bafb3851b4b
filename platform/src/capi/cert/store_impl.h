// Private model of stores: memory and system stores keep elements in a StoreContent (shared by
// every open handle of the same system store); collections keep their members by priority.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/handles.h"
#include "base/private.h"
#include "capi/cert/cert_impl.h"

namespace trv::capi {

// One certificate or CRL in a store.
struct Entry {
    std::shared_ptr<ElementData> data;
    std::shared_ptr<PropertySet> props;
    uint64_t seq = 0;  // increases with every addition: the order of enumeration
};

// One file of a system store's directory as a stat shows it. A rename over it changes the inode;
// a rewrite in place changes the change time (which no caller can set), and the size mostly too.
struct FileStamp {
    std::string name;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime = 0, ctime = 0;  // nanoseconds
    bool operator==(const FileStamp& o) const {
        return name == o.name && ino == o.ino && size == o.size && mtime == o.mtime &&
               ctime == o.ctime;
    }
};

struct PathWatch;

// What a listing of a system store's directory and a stat of each of its store files say. Equal
// stamps mean the files read under the earlier stamp are still the directory's files, unless one
// was rewritten within the same tick of the file-system clock as its stat (see settled).
struct DirStamp {
    bool exists = false;  // a directory (anything else holds no store)
    dev_t dev = 0;
    ino_t ino = 0;
    // The directory's own times, size and links: an entry added, removed or renamed changes them.
    int64_t mtime = 0, ctime = 0;
    off_t size = 0;
    nlink_t nlink = 0;
    // The directory was last changed long enough before the stamp that its entries cannot
    // change without changing its times: while they are as they were, so are its entries.
    bool dirSettled = false;
    std::vector<FileStamp> files;  // the .cer, .crl and .prop files, by name
    // Every file was last changed long enough before the stamp that a later change cannot fall
    // in the same tick of the file-system clock and leave its times as they were.
    bool settled = false;
    // Why the directory is not read (another local user may write it or a folder of the home
    // above it, see others_may_write), or null. A change of mode or owner changes the
    // directory's times, or is seen by the stat of the folders above (aboveRefused: their part).
    const char* refused = nullptr;
    const char* aboveRefused = nullptr;
    // The kernel's watches on the directory, on each directory along its path and on its files,
    // set before they were listed and stat'ed: while none saw a change, the files are the ones
    // stamped, however recently they were written. Null where they cannot prove it.
    std::shared_ptr<const PathWatch> watch;
};

DirStamp stamp_dir(const std::string& dir);
bool same_stamp(const DirStamp& a, const DirStamp& b);
// Whether a stamp of the directory taken now would be the same as was: a stat of the directory
// and of each file of was while the directory's entries are settled, else a stamp taken afresh,
// whose times of the directory are then handed back in *refreshed (when given) to stand for was.
// dirFd, when not negative, is a descriptor of the directory was stamped (the same device and
// inode): the files are then looked up by their names in it rather than along the whole path.
bool stamp_holds(const std::string& dir, const DirStamp& was,
                 std::shared_ptr<const DirStamp>* refreshed = nullptr, int dirFd = -1);
// Whether the stamp's watches prove the directory (or its absence) as stamped now.
bool stamp_watch_holds(const DirStamp& s);
// A thread's outermost call that opens stores begins (true) or ends: within one, the kernel's
// queue of changes is read once, and every open of the call sees the stores as they were then.
void watch_call(bool inCall);
// Moves the clock that stamps settle by (tests: files written a moment ago count as old ones).
void shift_stamp_clock(int64_t ns);

// A system store's stamp: replaced whole (under the content's writer lock, or by a refresh that
// expects the stamp it checked), read by every open of the store on every thread. A reader looks
// at the version first and takes the stamp from its own thread's memo while the version is the
// one it saw: a shared lock, or std::atomic_load's pool of mutexes, would pass the same cache line
// from thread to thread at every open.
class StampCell {
public:
    std::shared_ptr<const DirStamp> load() const;
    void store(std::shared_ptr<const DirStamp> stamp);
    // Puts desired in the place of expected; false when another stamp took that place meanwhile.
    bool replace(const std::shared_ptr<const DirStamp>& expected,
                 std::shared_ptr<const DirStamp> desired);

private:
    mutable std::mutex mutex_;  // guards stamp_, and orders the versions it is stored with
    std::shared_ptr<const DirStamp> stamp_;
    std::atomic<uint64_t> version_{0};  // of stamp_: never the same for two stamps in a process
};

struct AddIndex;
struct PropsSlab;

// The elements of a memory or system store. Two locks:
// - mutex guards the lists in memory: shared for finds, exclusive for a change's commit;
// - writer orders the changes: a change holds it from its decision through its file writes to
//   its commit, so changes reach the disk in the order they reach memory, and a failed write
//   leaves memory as it was. Disk I/O happens under writer alone: finds never wait for the disk.
// The lists change only under both locks, so either one suffices to read them.
struct StoreContent {
    std::shared_mutex mutex;
    std::mutex writer;
    std::vector<Entry> certs;
    std::vector<Entry> crls;
    uint64_t nextSeq = 1;
    // Set under writer once the files of dir were read (and the lists hold them); read without
    // a lock by opens that share the content.
    std::atomic<bool> loaded{false};
    std::string dir;  // set before the content is shared; empty for memory stores
    // The directory as it was before its files were read, with the files this process wrote
    // since stamped anew: replaced whole under writer (or refreshed), read by opens.
    StampCell stamp;
    size_t bytes = 0;  // the encodings read, set once before loaded
    // Set by every change through this process (elements, properties, persisted or not): such a
    // content is no longer what the files alone give, and is not kept once its store is closed.
    std::atomic<bool> changed{false};
    bool persistent() const { return !dir.empty(); }
    // Memory stores: the elements by SHA-1, so that an addition finds an equal one without a scan
    // (kept by store.cpp under both locks, like the lists).
    std::shared_ptr<AddIndex> index;
    // Memory stores: the sizes of the lists (certificates, CRLs), stored under both locks with
    // every change, so that a walk passes an empty list without taking its lock.
    std::atomic<size_t> sizes[2] = {};
    // A descriptor (O_PATH) of the directory the stamp was taken of, opened by the first check of
    // the stamp; -1 until then, or when the directory was gone or another by then.
    std::atomic<int> dirFd{-1};
    // Memory stores: the properties of the elements added next, made a few at a time (kept by
    // store.cpp under writer); each set keeps its slab alive, not the store.
    std::shared_ptr<PropsSlab> slab;
    size_t slabUsed = 0;

    StoreContent() = default;
    StoreContent(const StoreContent&) = delete;
    StoreContent& operator=(const StoreContent&) = delete;
    ~StoreContent();
};

struct StoreImpl;

struct Member {
    std::shared_ptr<StoreImpl> store;  // and a counted reference, taken at CertAddStoreToCollection
    DWORD flags;
    DWORD priority;
    uint64_t order;
};

struct StoreImpl {
    enum Kind { kMemory, kSystem, kCollection };
    // Fixed before the store is registered.
    Kind kind = kMemory;
    bool readOnly = false;
    // Null for collections; shared by every open of a system store. A memory store's is an
    // uncounted pointer into the store's own block: never keep a copy beyond the store.
    std::shared_ptr<StoreContent> content;
    HCERTSTORE handle = nullptr;
    // mutex guards what follows.
    std::mutex mutex;
    std::vector<Member> members;  // collections only, in the order of sorted_members
    uint64_t nextOrder = 0;
    // Collections only: the collections holding this one, and additions of it under way.
    int parents = 0;
    int handles = 1;  // CertOpenStore and CertDuplicateStore not yet matched by a close
    // One for the open handles, plus contexts handed out and collections. Taken only while above
    // zero (by compare-and-swap) and dropped without the lock: a context made or freed takes no
    // lock of its store. At zero the store is closed for good.
    std::atomic<int> refs{1};
};

// Files of system stores (store_file.cpp). Reading takes no lock; the writers are called with the
// content's writer lock held and throw CRYPT_E_FILE_ERROR when the disk refuses.
void load_store_dir(const std::string& dir, const DirStamp& stamp, std::vector<Entry>& certs,
                    std::vector<Entry>& crls);
// Writes the element's file (unless only its properties change) and, for a certificate, its
// properties; when the element's file cannot be written, its new properties file goes too.
// Both stamp the files they touch anew in the content's stamp, so that what this process wrote
// does not read as another's change. The files are the element's own (PropertySet::fileStem):
// one read from a file of another name is written and removed under that name.
void write_element(StoreContent& content, const Entry& element, bool isCrl,
                   const PropertyValues& props, bool propsOnly);
void remove_element(StoreContent& content, const Entry& element, bool isCrl);
// The name of an element's files without extension (see PropertySet::fileStem).
std::string element_stem(const Entry& element);

// ---- shared by the store core (store.cpp), its finds (store_find.cpp) and the system stores
// (store_system.cpp)

using StorePtr = std::shared_ptr<StoreImpl>;

StorePtr store_of(HCERTSTORE h);
HCERTSTORE register_store(StorePtr s);

HandleTable<StoreImpl, HCERTSTORE>& store_table();

// Runs f(const StorePtr&) with the store of a live handle, which stays alive until f returns;
// throws ERROR_INVALID_HANDLE for anything else. A call that needs the store only meanwhile
// takes no copy of its pointer (nor the count's traffic).
template <class F>
void with_store(HCERTSTORE h, F&& f) {
    if (!store_table().use(h, [&f](StoreImpl&, const StorePtr& s) { f(s); })) {
        fail(HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
    }
}

// The members of a collection by priority (higher first), then by order of adding: the order
// they are kept in (insert_member, under the collection's lock).
std::vector<Member> sorted_members(StoreImpl& s);
void insert_member(StoreImpl& coll, Member m);

std::vector<Entry>& entries(StoreContent& c, bool crls);

void release(CertObject* o);
void release(CrlObject* o);

// The reference of a context that a call gives up when it returns (the previous context of a
// find, the context of a deletion), whatever the outcome.
template <class O>
struct Released {
    O* o = nullptr;
    ~Released() {
        if (o != nullptr) {
            release(o);
        }
    }
};

// Unknown flag bits are refused rather than ignored: a caller asking for a check that is not
// made must not take the result for a checked one.
void check_flags(DWORD flags, DWORD allowed);

// A system store of the platform home, opened with CertOpenStore's flags.
HCERTSTORE open_system(DWORD flags, const wchar_t* name);

// Whether a system store's content is what its directory holds now (as an open would find it);
// true for any other store.
bool system_store_current(HCERTSTORE h);
// Whether h is a system store whose content an open of this thread's call (CallStores) holds: an
// open of it now would give that content. Looks at no directory.
bool system_store_held_by_call(HCERTSTORE h);

// Whether the store (a collection through its members) holds a certificate of exactly these
// bytes: CertFindCertificateInStore's CERT_FIND_EXISTING without making a context. A stale
// handle fails as there.
bool store_holds_cert(HCERTSTORE h, PCCERT_CONTEXT c);

}  // namespace trv::capi
