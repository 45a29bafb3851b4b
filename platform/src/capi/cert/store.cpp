// Certificate stores: memory, collection (members by priority, then order of adding) and system
// stores (store_system.cpp); here their handles, additions and deletions, finds in store_find.cpp.
// Store handles are opaque values checked against a table and never reused: a stale or forged
// handle is ERROR_INVALID_HANDLE. A store stays alive, and its handle valid, while an open handle,
// a context from it or a collection holding it remains.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "base/handles.h"
#include "capi/cert/store_impl.h"
#include "capi/msg/msg_store.h"
#include "support/work.h"

namespace trv::capi {

HandleTable<StoreImpl, HCERTSTORE>& store_table() {
    static auto* t = new HandleTable<StoreImpl, HCERTSTORE>;  // outlives static destructors
    return *t;
}

StorePtr store_of(HCERTSTORE h) {
    return store_table().get(h);
}

HCERTSTORE register_store(StorePtr s) {
    StoreImpl* raw = s.get();
    return store_table().add(std::move(s), [raw](HCERTSTORE h) { raw->handle = h; });
}

std::vector<Member> sorted_members(StoreImpl& s) {
    trv::work::Count(trv::work::Event::kStoreMemberCopies);
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.members;
}

void insert_member(StoreImpl& coll, Member m) {
    // After every member of the same or a higher priority: those came first.
    auto at = std::find_if(coll.members.begin(), coll.members.end(),
                           [&](const Member& x) { return x.priority < m.priority; });
    if (coll.members.empty()) {
        // Collections of a verification hold a few stores: room for them at once.
        coll.members.reserve(4);
        at = coll.members.end();
    }
    coll.members.insert(at, std::move(m));
}

namespace {

bool contains_store(const StorePtr& s, const StoreImpl* target, int depth) {
    if (s.get() == target) {
        return true;
    }
    if (depth > 16) {
        return true;  // too deep to tell: refuse as if it were a cycle
    }
    if (s->kind != StoreImpl::kCollection) {
        return false;
    }
    // Members are read under their collection's lock, parent before child as the finds take
    // them (flatten): no copy of each list.
    std::lock_guard<std::mutex> lock(s->mutex);
    for (const Member& m : s->members) {
        if (contains_store(m.store, target, depth + 1)) {
            return true;
        }
    }
    return false;
}

// A collection that leaves another one (removed from it, or that one freed).
void leave_parent(StoreImpl* s) {
    if (s->kind == StoreImpl::kCollection) {
        std::lock_guard<std::mutex> lock(s->mutex);
        --s->parents;
    }
}

}  // namespace

std::vector<Entry>& entries(StoreContent& c, bool crls) {
    return crls ? c.crls : c.certs;
}

namespace {

// The store an addition goes to: the store itself, or a collection's first member that takes
// additions.
StorePtr add_target(const StorePtr& s) {
    if (s->kind != StoreImpl::kCollection) {
        return s;
    }
    for (const Member& m : sorted_members(*s)) {
        if (m.flags & CERT_PHYSICAL_STORE_ADD_ENABLE_FLAG) {
            return add_target(m.store);
        }
    }
    fail(E_ACCESSDENIED);
}

FILETIME not_before(const ElementData& d, bool isCrl) {
    return isCrl ? static_cast<const CRL_INFO*>(d.info)->ThisUpdate
                 : static_cast<const CERT_INFO*>(d.info)->NotBefore;
}

// A properties file that could not be read when the store was loaded is not replaced by the
// values in memory, which lack what it holds.
void refuse_unread(const PropertySet& props) {
    if (props.fileUnread) {
        fail(CRYPT_E_FILE_ERROR);
    }
}

void clear_owner(PropertySet& props) {
    std::lock_guard<std::mutex> lock(props.mutex);
    props.owner.reset();
}

bool same_sha1(const BYTE* a, const BYTE* b) {
    trv::work::Count(trv::work::Event::kStoreAddComparisons);
    return memcmp(a, b, 20) == 0;
}

}  // namespace

// A memory store's elements by SHA-1: the sequence numbers of each hash, in adding order. Lists
// are in sequence order, so a number finds its entry by a binary search.
struct AddIndex {
    using Key = std::array<BYTE, 20>;
    struct Hash {
        size_t operator()(const Key& k) const {
            size_t h;
            memcpy(&h, k.data(), sizeof h);
            return h;
        }
    };
    struct Equal {
        bool operator()(const Key& a, const Key& b) const { return same_sha1(a.data(), b.data()); }
    };
    // The sequence numbers of one hash in adding order: nearly always one, kept in place (a
    // sequence number is never 0); equal elements added ALWAYS put the rest in a vector.
    struct Seqs {
        uint64_t first = 0;
        std::vector<uint64_t> more;
        bool empty() const { return first == 0; }
        uint64_t front() const { return first; }
        void push_back(uint64_t seq) {
            if (first == 0) {
                first = seq;
            } else {
                more.push_back(seq);
            }
        }
        void remove(uint64_t seq) {
            if (first != seq) {
                more.erase(std::remove(more.begin(), more.end(), seq), more.end());
            } else if (more.empty()) {
                first = 0;
            } else {
                first = more.front();
                more.erase(more.begin());
            }
        }
    };
    std::unordered_map<Key, Seqs, Hash, Equal> seqs[2];  // certificates, CRLs
};

namespace {

AddIndex::Key key_of(const ElementData& d) {
    AddIndex::Key k;
    memcpy(k.data(), d.sha1(), k.size());
    return k;
}

std::vector<Entry>::iterator entry_at(std::vector<Entry>& list, uint64_t seq) {
    auto it = std::lower_bound(list.begin(), list.end(), seq,
                               [](const Entry& e, uint64_t s) { return e.seq < s; });
    return it != list.end() && it->seq == seq ? it : list.end();
}

// Elements a memory store holds before it keeps an index: below that a scan costs less than
// the index's allocations (most stores of a verification hold a few elements).
constexpr size_t kIndexFrom = 8;

// The first element equal to data: a memory store with an index asks it, any other scans.
std::vector<Entry>::iterator find_equal(StoreContent& content, bool isCrl,
                                        const ElementData& data) {
    std::vector<Entry>& list = entries(content, isCrl);
    if (content.persistent() || content.index == nullptr) {
        return std::find_if(list.begin(), list.end(),
                            [&](const Entry& e) { return same_sha1(e.data->sha1(), data.sha1()); });
    }
    auto& seqs = content.index->seqs[isCrl];
    auto it = seqs.find(key_of(data));
    return it == seqs.end() ? list.end() : entry_at(list, it->second.front());
}

// Called before e joins its list.
void index_add(StoreContent& content, bool isCrl, const Entry& e) {
    if (content.persistent()) {
        return;
    }
    if (content.index == nullptr) {
        if (content.certs.size() + content.crls.size() + 1 < kIndexFrom) {
            return;
        }
        // Made whole before it is kept: a failure leaves the store scanning, as it was.
        auto index = std::make_shared<AddIndex>();
        for (int kind = 0; kind < 2; ++kind) {
            for (const Entry& have : entries(content, kind != 0)) {
                index->seqs[kind][key_of(*have.data)].push_back(have.seq);
            }
        }
        index->seqs[isCrl][key_of(*e.data)].push_back(e.seq);
        content.index = std::move(index);
        return;
    }
    content.index->seqs[isCrl][key_of(*e.data)].push_back(e.seq);
}

void index_remove(StoreContent& content, bool isCrl, const Entry& e) {
    if (content.persistent() || content.index == nullptr) {
        return;
    }
    auto& seqs = content.index->seqs[isCrl];
    auto it = seqs.find(key_of(*e.data));
    if (it == seqs.end()) {
        return;
    }
    AddIndex::Seqs& v = it->second;
    v.remove(e.seq);
    if (v.empty()) {
        seqs.erase(it);
    }
}

}  // namespace

// Property sets of a memory store's elements, made a few at a time: a store of a verification
// takes a few elements, each of which took an allocation of its own for its properties.
struct PropsSlab {
    static constexpr size_t kSets = 4;
    PropertySet sets[kSets];
};

namespace {

// The properties of an element joining the store (called under the content's writer lock).
std::shared_ptr<PropertySet> new_props(StoreContent& content) {
    if (content.persistent()) {
        return std::make_shared<PropertySet>();
    }
    if (!content.slab || content.slabUsed == PropsSlab::kSets) {
        content.slab = std::make_shared<PropsSlab>();
        content.slabUsed = 0;
    }
    return std::shared_ptr<PropertySet>(content.slab, &content.slab->sets[content.slabUsed++]);
}

// Adds an element with the CryptoAPI dispositions; returns the store's entry and, in where, the
// store that took it, or nothing when the disposition keeps the element already there
// (CRYPT_E_EXISTS): an answer, not a fault, that callers adding evidence meet on every
// verification. Decided and written under the target's writer lock, committed to memory after
// the files are written.
std::optional<Entry> add_element(const StorePtr& s, bool isCrl, std::shared_ptr<ElementData> data,
                                 PropertySet* props, DWORD disposition, StorePtr& where) {
    if (disposition < CERT_STORE_ADD_NEW || disposition > CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES) {
        fail(E_INVALIDARG);
    }
    StorePtr target = add_target(s);
    if (target->readOnly) {
        fail(E_ACCESSDENIED);
    }
    const std::shared_ptr<StoreContent>& shared = target->content;
    StoreContent& content = *shared;
    std::lock_guard<std::mutex> writer(content.writer);
    std::vector<Entry>& list = entries(content, isCrl);
    // A memory store adds ALWAYS without looking: nothing below asks what it holds.
    auto existing = disposition == CERT_STORE_ADD_ALWAYS && !content.persistent()
                        ? list.end()
                        : find_equal(content, isCrl, *data);
    bool found = existing != list.end();
    // The new context's properties, read only where they are used (an addition refused because
    // the element is there reads none).
    auto own_values = [props] { return props != nullptr ? props->snapshot() : PropertyValues(); };
    where = target;
    bool replace = false;
    bool inherit = false;
    switch (disposition) {
        case CERT_STORE_ADD_NEW:
            if (found) {
                return std::nullopt;
            }
            break;
        case CERT_STORE_ADD_USE_EXISTING:
            if (found) {
                // The new context's properties are added to the element already there.
                PropertyValues values = own_values();
                PropertySet& have = *existing->props;
                content.changed = true;
                if (content.persistent() && !isCrl && !(have.fileUnread && values.empty())) {
                    // With nothing to add an unread properties file stays as it is.
                    refuse_unread(have);
                    PropertyValues merged = have.snapshot();
                    for (const auto& [id, value] : values) {
                        merged[id] = value;
                    }
                    write_element(content, *existing, isCrl, merged, true);
                }
                std::lock_guard<std::mutex> lock(have.mutex);
                for (auto& [id, value] : values) {
                    have.values[id] = std::move(value);
                }
                return *existing;
            }
            break;
        case CERT_STORE_ADD_NEWER:
        case CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES:
            if (found) {
                FILETIME a = not_before(*existing->data, isCrl), b = not_before(*data, isCrl);
                if (CSP_CompareFileTime(&b, &a) <= 0) {
                    return std::nullopt;
                }
            }
            [[fallthrough]];
        case CERT_STORE_ADD_REPLACE_EXISTING:
        case CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES:
            replace = found;
            inherit = found && (disposition == CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES ||
                                disposition == CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES);
            break;
        default:  // CERT_STORE_ADD_ALWAYS
            break;
    }
    PropertyValues values = own_values();
    if (inherit) {
        for (auto& [id, value] : existing->props->snapshot()) {
            values.emplace(id, std::move(value));
        }
    }
    Entry entry;
    entry.data = std::move(data);
    entry.props = new_props(content);
    entry.props->values = std::move(values);
    content.changed = true;
    if (content.persistent()) {
        entry.props->owner = shared;
        if (found && !isCrl) {
            refuse_unread(*existing->props);
        }
        if (found) {
            // It takes the place of the element there, in the files that element was read from.
            entry.props->fileStem = existing->props->fileStem;
        }
        // An element already there has the same bytes: only its properties change on disk.
        write_element(content, entry, isCrl, entry.props->values, found);
    }
    std::unique_lock<std::shared_mutex> lock(content.mutex);
    if (replace) {
        clear_owner(*existing->props);
        index_remove(content, isCrl, *existing);
        list.erase(existing);
    }
    entry.seq = content.nextSeq++;
    if (list.size() == list.capacity()) {
        // Room made first, growing as push_back would: the push below cannot fail once the
        // index has the entry.
        list.reserve(std::max<size_t>(8, 2 * list.size()));
    }
    index_add(content, isCrl, entry);
    list.push_back(entry);
    content.sizes[isCrl].store(list.size(), std::memory_order_relaxed);
    return entry;
}

// A memory store and its content, made in one allocation: the content lives exactly as long as
// its store, which holds it by an uncounted pointer into the block.
struct MemoryStoreBlock {
    StoreImpl store;
    StoreContent content;
};

StorePtr new_memory_store() {
    auto block = std::make_shared<MemoryStoreBlock>();
    block->store.kind = StoreImpl::kMemory;
    block->store.content = std::shared_ptr<StoreContent>(std::shared_ptr<void>(), &block->content);
    return StorePtr(block, &block->store);
}

// The elements of a message (in its order, certificates then CRLs) as a new memory store not yet
// registered, so that nothing else sees it meanwhile: what adding each one ALWAYS without
// properties gives, with the properties of all of them made in one allocation.
void fill_message_store(StoreImpl& s, const msg::ParsedElements& certs,
                        const msg::ParsedElements& crls) {
    StoreContent& content = *s.content;
    const size_t total = certs.size() + crls.size();
    if (total == 0) {
        return;
    }
    auto props = std::make_shared<std::vector<PropertySet>>(total);
    size_t k = 0;
    content.changed = true;
    for (int isCrl = 0; isCrl < 2; ++isCrl) {
        const msg::ParsedElements& parsed = isCrl ? crls : certs;
        std::vector<Entry>& list = entries(content, isCrl != 0);
        list.reserve(parsed.size());
        for (const std::shared_ptr<ElementData>& e : parsed) {
            Entry entry;
            entry.data = e;
            entry.props = std::shared_ptr<PropertySet>(props, &(*props)[k++]);
            entry.seq = content.nextSeq++;
            index_add(content, isCrl != 0, entry);
            list.push_back(std::move(entry));
        }
        content.sizes[isCrl].store(list.size(), std::memory_order_relaxed);
    }
}

// The failure of an add that found the element already there: FALSE with CRYPT_E_EXISTS.
bool exists_already() {
    trv::set_failure(trv::last_error_of(CRYPT_E_EXISTS));
    return false;
}

// Deletes the element behind a context from its store: the files first, then memory. A system
// store's element goes whole: every file holding its bytes and every entry read from them (or
// added again beside it), so that neither this process nor the next finds it again.
void delete_element(StoreImpl* s, bool isCrl, uint64_t seq) {
    if (s == nullptr || s->kind == StoreImpl::kCollection) {
        fail(E_INVALIDARG);
    }
    if (s->readOnly) {
        fail(E_ACCESSDENIED);
    }
    StoreContent& content = *s->content;
    std::lock_guard<std::mutex> writer(content.writer);
    std::vector<Entry>& list = entries(content, isCrl);
    auto it = std::find_if(list.begin(), list.end(), [&](const Entry& e) { return e.seq == seq; });
    if (it == list.end()) {
        return;  // already deleted through another context
    }
    content.changed = true;
    std::vector<uint64_t> gone{seq};
    if (content.persistent()) {
        remove_element(content, *it, isCrl);
        const std::shared_ptr<ElementData> data = it->data;
        for (const Entry& e : list) {
            if (e.seq != seq && (e.data == data || e.data->encoded == data->encoded)) {
                gone.push_back(e.seq);
            }
        }
    }
    std::vector<std::shared_ptr<PropertySet>> props;
    props.reserve(gone.size());  // nothing below throws once the first entry is gone
    {
        std::unique_lock<std::shared_mutex> lock(content.mutex);
        for (uint64_t g : gone) {
            auto e =
                std::find_if(list.begin(), list.end(), [&](const Entry& x) { return x.seq == g; });
            props.push_back(e->props);
            index_remove(content, isCrl, *e);
            list.erase(e);
        }
        content.sizes[isCrl].store(list.size(), std::memory_order_relaxed);
    }
    for (const std::shared_ptr<PropertySet>& p : props) {
        clear_owner(*p);
    }
}

// Flags of CertOpenStore. Those without effect here: contexts always keep their store alive
// (DEFER_CLOSE_UNTIL_LAST_FREE), the handles of one system store always share its elements
// (SHARE_STORE, SHARE_CONTEXT), no provider handle is kept (NO_CRYPT_RELEASE), stores are
// opened for writing unless READONLY asks otherwise (MAXIMUM_ALLOWED), and nothing is archived,
// localised, indexed by key identifier or guarded by backup privileges.
constexpr DWORD kOpenFlagsWithoutEffect =
    CERT_STORE_NO_CRYPT_RELEASE_FLAG | CERT_STORE_SET_LOCALIZED_NAME_FLAG |
    CERT_STORE_DEFER_CLOSE_UNTIL_LAST_FREE_FLAG | CERT_STORE_SHARE_STORE_FLAG |
    CERT_STORE_SHARE_CONTEXT_FLAG | CERT_STORE_ENUM_ARCHIVED_FLAG | CERT_STORE_UPDATE_KEYID_FLAG |
    CERT_STORE_BACKUP_RESTORE_FLAG | CERT_STORE_MAXIMUM_ALLOWED_FLAG;
constexpr DWORD kOpenFlags = kOpenFlagsWithoutEffect | CERT_STORE_DELETE_FLAG |
                             CERT_STORE_CREATE_NEW_FLAG | CERT_STORE_OPEN_EXISTING_FLAG |
                             CERT_STORE_READONLY_FLAG;
// System stores also take their location and two flags of the high word; UNPROTECTED has no
// effect here.
constexpr DWORD kSystemOpenFlags = kOpenFlags | CERT_SYSTEM_STORE_LOCATION_MASK |
                                   CERT_SYSTEM_STORE_UNPROTECTED_FLAG |
                                   CERT_SYSTEM_STORE_RELOCATE_FLAG;

void check_open_flags(DWORD flags, bool system) {
    if ((flags & ~(system ? kSystemOpenFlags : kOpenFlags)) != 0) {
        fail(E_INVALIDARG);
    }
    // Deleting stores and relocated system stores are not supported.
    if (flags & (CERT_STORE_DELETE_FLAG | CERT_SYSTEM_STORE_RELOCATE_FLAG)) {
        fail(E_NOTIMPL);
    }
}

bool is_provider(LPCSTR given, LPCSTR id, const char* name) {
    if (reinterpret_cast<uintptr_t>(given) <= 0xFFFF) {
        return given == id;
    }
    return strcasecmp(given, name) == 0;
}

}  // namespace

void release(CertObject* o) {
    release_cert(o);
}
void release(CrlObject* o) {
    release_crl(o);
}

void check_flags(DWORD flags, DWORD allowed) {
    if ((flags & ~allowed) != 0) {
        fail(E_INVALIDARG);
    }
}

namespace {

// A reference more, unless the store was closed for good meanwhile.
bool retain_live(StoreImpl* s) {
    int refs = s->refs.load(std::memory_order_relaxed);
    do {
        if (refs <= 0) {
            return false;
        }
    } while (!s->refs.compare_exchange_weak(refs, refs + 1, std::memory_order_relaxed));
    return true;
}

}  // namespace

void store_retain(StoreImpl* s) {
    if (!retain_live(s)) {
        fail(HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));  // closed for good meanwhile
    }
}

void store_release(StoreImpl* s) {
    if (s->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    std::vector<Member> members;
    HCERTSTORE handle;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        members = std::move(s->members);
        handle = s->handle;
    }
    // s goes with the last call still using it; the handle is dropped without a copy of the
    // store's pointer (a reference taken and given back at once).
    store_table().erase(handle);
    for (const Member& m : members) {
        leave_parent(m.store.get());
        store_release(m.store.get());
    }
}

HCERTSTORE store_handle(const StoreImpl* s) {
    return s->handle;
}

bool store_read_only(const StoreImpl* s) {
    return s->readOnly;
}

void set_property_value(PropertySet& props, DWORD id, const Bytes* value, bool persist,
                        bool ignoreWriteError) {
    auto apply = [&](PropertyValues& values) {
        if (value == nullptr) {
            values.erase(id);
        } else {
            values[id] = *value;
        }
    };
    std::shared_ptr<StoreContent> content;
    {
        std::lock_guard<std::mutex> lock(props.mutex);
        content = props.owner.lock();
    }
    if (content) {
        content->changed = true;  // a value kept in memory alone as well
    }
    if (!persist || !content) {
        std::lock_guard<std::mutex> lock(props.mutex);
        apply(props.values);
        return;
    }
    std::lock_guard<std::mutex> writer(content->writer);
    // The element may have left the store meanwhile; then only memory changes.
    auto it = std::find_if(content->certs.begin(), content->certs.end(),
                           [&](const Entry& e) { return e.props.get() == &props; });
    if (it != content->certs.end()) {
        PropertyValues values = props.snapshot();
        apply(values);
        try {
            refuse_unread(props);
            write_element(*content, *it, false, values, true);
        } catch (const ATL::CAtlException&) {
            if (!ignoreWriteError) {
                throw;
            }
        }
    }
    std::lock_guard<std::mutex> lock(props.mutex);
    apply(props.values);
}

}  // namespace trv::capi

using namespace trv::capi;

extern "C" {

HCERTSTORE WINAPI CertOpenStore(LPCSTR lpszStoreProvider, DWORD, HCRYPTPROV_LEGACY, DWORD dwFlags,
                                const void* pvPara) {
    HCERTSTORE result = nullptr;
    trv::guarded([&] {
        if (lpszStoreProvider == nullptr) {
            trv::fail(E_INVALIDARG);
        }
        bool memory =
            is_provider(lpszStoreProvider, CERT_STORE_PROV_MEMORY, sz_CERT_STORE_PROV_MEMORY);
        bool collection = is_provider(lpszStoreProvider, CERT_STORE_PROV_COLLECTION,
                                      sz_CERT_STORE_PROV_COLLECTION);
        bool system =
            lpszStoreProvider == CERT_STORE_PROV_SYSTEM_A ||
            is_provider(lpszStoreProvider, CERT_STORE_PROV_SYSTEM_W, sz_CERT_STORE_PROV_SYSTEM);
        bool message = lpszStoreProvider == CERT_STORE_PROV_MSG;
        if (!memory && !collection && !system && !message) {
            trv::fail(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));  // no such store provider
        }
        check_open_flags(dwFlags, system);
        if (system) {
            if (pvPara == nullptr) {
                trv::fail(E_INVALIDARG);
            }
            if (lpszStoreProvider == CERT_STORE_PROV_SYSTEM_A) {
                result =
                    open_system(dwFlags, utf8_to_wide(static_cast<const char*>(pvPara)).c_str());
            } else {
                result = open_system(dwFlags, static_cast<const wchar_t*>(pvPara));
            }
            return;
        }
        StorePtr s;
        if (collection) {
            s = std::make_shared<StoreImpl>();
            s->kind = StoreImpl::kCollection;
        } else {
            s = new_memory_store();
        }
        // A message store is a memory store of the message's elements as received, each parsed
        // once for every store opened on the message.
        if (message) {
            const HCRYPTMSG msg = const_cast<HCRYPTMSG>(pvPara);
            auto certs = msg::msg_store_parsed(msg, false, parse_cert);
            auto crls = msg::msg_store_parsed(msg, true, parse_crl);
            fill_message_store(*s, *certs, *crls);
        }
        s->readOnly = (dwFlags & CERT_STORE_READONLY_FLAG) != 0;
        result = register_store(std::move(s));
    });
    return result;
}

BOOL WINAPI CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags) {
    if (hCertStore == nullptr) {
        return TRUE;
    }
    // Contexts still out keep the store alive; it goes when the last of them is freed. FORCE
    // does not free them under their holders: they stay valid, as without it. A close beyond
    // the opens is refused: it would drop a reference a context or a collection holds.
    return trv::guarded([&] {
        check_flags(dwFlags, CERT_CLOSE_STORE_FORCE_FLAG | CERT_CLOSE_STORE_CHECK_FLAG);
        // The store outlives its handle's removal by the last release until this call is done.
        with_store(hCertStore, [&](const StorePtr& s) {
            bool last;
            {
                std::lock_guard<std::mutex> lock(s->mutex);
                if (s->handles == 0) {
                    trv::fail(HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
                }
                last = --s->handles == 0;
            }
            if (last) {
                store_release(s.get());
            }
            if (dwFlags & CERT_CLOSE_STORE_CHECK_FLAG) {
                // The handle is closed either way; the error says the store is still held.
                if (s->refs.load(std::memory_order_acquire) > 0) {
                    trv::fail(CRYPT_E_PENDING_CLOSE);
                }
            }
        });
    });
}

HCERTSTORE WINAPI CertDuplicateStore(HCERTSTORE hCertStore) {
    HCERTSTORE result = nullptr;
    trv::guarded([&] {
        with_store(hCertStore, [&](const StorePtr& s) {
            std::lock_guard<std::mutex> lock(s->mutex);
            if (s->handles == 0) {
                // The handle reference was given up by the last close: taken again.
                store_retain(s.get());
            } else if (s->refs.load(std::memory_order_acquire) <= 0) {
                trv::fail(HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));  // closed for good meanwhile
            }
            ++s->handles;
        });
        result = hCertStore;
    });
    return result;
}

BOOL WINAPI CertAddStoreToCollection(HCERTSTORE hCollectionStore, HCERTSTORE hSiblingStore,
                                     DWORD dwUpdateFlags, DWORD dwPriority) {
    return trv::guarded([&] {
        check_flags(dwUpdateFlags, CERT_PHYSICAL_STORE_ADD_ENABLE_FLAG);
        with_store(hCollectionStore, [&](const StorePtr& coll) {
            with_store(hSiblingStore, [&](const StorePtr& sibling) {
                if (coll->kind != StoreImpl::kCollection) {
                    trv::fail(E_INVALIDARG);
                }
                if (sibling->kind != StoreImpl::kCollection) {
                    // A memory or system store holds no store and cannot close a cycle.
                    store_retain(sibling.get());
                    std::lock_guard<std::mutex> lock(coll->mutex);
                    insert_member(*coll, {sibling, dwUpdateFlags, dwPriority, coll->nextOrder++});
                    return;
                }
                // A collection that no collection holds cannot be reached from the sibling: it
                // joins without the process-wide lock. Counting the sibling's parents first, under
                // its own lock, makes two such additions that would close a cycle together both see
                // a parent and take the lock; every collection a check walks has a parent, so only
                // additions under the lock change what the check sees.
                {
                    std::lock_guard<std::mutex> lock(sibling->mutex);
                    ++sibling->parents;
                }
                struct Undo {
                    StoreImpl* s;
                    ~Undo() {
                        if (s != nullptr) {
                            leave_parent(s);
                        }
                    }
                } undo{sibling.get()};
                if (contains_store(sibling, coll.get(), 0)) {
                    trv::fail(E_INVALIDARG);  // the collection itself, or deeper than is checked
                }
                store_retain(sibling.get());
                {
                    std::lock_guard<std::mutex> lock(coll->mutex);
                    if (coll->parents == 0) {
                        insert_member(*coll,
                                      {sibling, dwUpdateFlags, dwPriority, coll->nextOrder++});
                        undo.s = nullptr;
                        return;
                    }
                }
                // Collections with parents join one at a time, so that two cannot make a cycle
                // together.
                static std::mutex* membership = new std::mutex;
                std::lock_guard<std::mutex> one(*membership);
                if (contains_store(sibling, coll.get(), 0)) {
                    store_release(sibling.get());
                    trv::fail(E_INVALIDARG);
                }
                std::lock_guard<std::mutex> lock(coll->mutex);
                insert_member(*coll, {sibling, dwUpdateFlags, dwPriority, coll->nextOrder++});
                undo.s = nullptr;
            });
        });
    });
}

void WINAPI CertRemoveStoreFromCollection(HCERTSTORE hCollectionStore, HCERTSTORE hSiblingStore) {
    trv::guarded([&] {
        StorePtr coll = store_of(hCollectionStore);
        StorePtr sibling;
        {
            std::lock_guard<std::mutex> lock(coll->mutex);
            auto it =
                std::find_if(coll->members.begin(), coll->members.end(),
                             [&](const Member& m) { return m.store->handle == hSiblingStore; });
            if (it == coll->members.end()) {
                return;
            }
            sibling = it->store;
            coll->members.erase(it);
        }
        leave_parent(sibling.get());
        store_release(sibling.get());
    });
}

BOOL WINAPI CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext,
                                             DWORD dwAddDisposition,
                                             PCCERT_CONTEXT* ppStoreContext) {
    if (ppStoreContext != nullptr) {
        *ppStoreContext = nullptr;
    }
    return trv::guarded([&] {
        StorePtr where;
        std::optional<Entry> e;
        with_store(hCertStore, [&](const StorePtr& s) {
            CertObject* o = cert_object(pCertContext);
            e = add_element(s, false, o->data, o->props.get(), dwAddDisposition, where);
        });
        if (!e) {
            return exists_already();
        }
        if (ppStoreContext != nullptr) {
            *ppStoreContext =
                &new_cert_object(std::move(e->data), std::move(e->props), where.get(), e->seq)->ctx;
        }
        return true;
    });
}

BOOL WINAPI CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                             const BYTE* pbCertEncoded, DWORD cbCertEncoded,
                                             DWORD dwAddDisposition,
                                             PCCERT_CONTEXT* ppCertContext) {
    if (ppCertContext != nullptr) {
        *ppCertContext = nullptr;
    }
    return trv::guarded([&] {
        if ((dwCertEncodingType & X509_ASN_ENCODING) == 0) {
            trv::fail(E_INVALIDARG);
        }
        auto data = parse_cert(pbCertEncoded, cbCertEncoded);
        StorePtr where;
        std::optional<Entry> e;
        with_store(hCertStore, [&](const StorePtr& s) {
            e = add_element(s, false, std::move(data), nullptr, dwAddDisposition, where);
        });
        if (!e) {
            return exists_already();
        }
        if (ppCertContext != nullptr) {
            *ppCertContext =
                &new_cert_object(std::move(e->data), std::move(e->props), where.get(), e->seq)->ctx;
        }
        return true;
    });
}

BOOL WINAPI CertAddCRLContextToStore(HCERTSTORE hCertStore, PCCRL_CONTEXT pCrlContext,
                                     DWORD dwAddDisposition, PCCRL_CONTEXT* ppStoreContext) {
    if (ppStoreContext != nullptr) {
        *ppStoreContext = nullptr;
    }
    return trv::guarded([&] {
        StorePtr where;
        std::optional<Entry> e;
        with_store(hCertStore, [&](const StorePtr& s) {
            CrlObject* o = crl_object(pCrlContext);
            e = add_element(s, true, o->data, o->props.get(), dwAddDisposition, where);
        });
        if (!e) {
            return exists_already();
        }
        if (ppStoreContext != nullptr) {
            *ppStoreContext =
                &new_crl_object(std::move(e->data), std::move(e->props), where.get(), e->seq)->ctx;
        }
        return true;
    });
}

BOOL WINAPI CertAddEncodedCRLToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                     const BYTE* pbCrlEncoded, DWORD cbCrlEncoded,
                                     DWORD dwAddDisposition, PCCRL_CONTEXT* ppCrlContext) {
    if (ppCrlContext != nullptr) {
        *ppCrlContext = nullptr;
    }
    return trv::guarded([&] {
        if ((dwCertEncodingType & X509_ASN_ENCODING) == 0) {
            trv::fail(E_INVALIDARG);
        }
        auto data = parse_crl(pbCrlEncoded, cbCrlEncoded);
        StorePtr where;
        std::optional<Entry> e;
        with_store(hCertStore, [&](const StorePtr& s) {
            e = add_element(s, true, std::move(data), nullptr, dwAddDisposition, where);
        });
        if (!e) {
            return exists_already();
        }
        if (ppCrlContext != nullptr) {
            *ppCrlContext =
                &new_crl_object(std::move(e->data), std::move(e->props), where.get(), e->seq)->ctx;
        }
        return true;
    });
}

BOOL WINAPI CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext) {
    return trv::guarded([&] {
        // The context is freed whether or not the deletion succeeds.
        Released<CertObject> o{cert_object(pCertContext)};
        delete_element(o.o->store, false, o.o->seq);
    });
}

BOOL WINAPI CertDeleteCRLFromStore(PCCRL_CONTEXT pCrlContext) {
    return trv::guarded([&] {
        Released<CrlObject> o{crl_object(pCrlContext)};
        delete_element(o.o->store, true, o.o->seq);
    });
}

}  // extern "C"
