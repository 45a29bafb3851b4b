// Certificate stores: memory, collection (members by priority, then order of adding) and the
// system stores of the platform home. Store handles are opaque values checked against a table
// and never reused: a stale or forged handle is ERROR_INVALID_HANDLE. A store stays alive, and its
// handle valid, while an open handle, a context from it or a collection holding it remains.
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <filesystem>

#include "base/handles.h"
#include "capi/cert/store_impl.h"
#include "capi/msg/msg_store.h"
#include "support/home.h"

namespace trv::capi {

// Held by every open of one system store; the last to go parks the content for the next open.
struct SystemLease {
    std::shared_ptr<StoreContent> content;
    ~SystemLease();
};

namespace {

using StorePtr = std::shared_ptr<StoreImpl>;

HandleTable<StoreImpl, HCERTSTORE>& store_table() {
    static auto* t = new HandleTable<StoreImpl, HCERTSTORE>;  // outlives static destructors
    return *t;
}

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

StorePtr store_of(HCERTSTORE h) {
    return store_table().get(h);
}

HCERTSTORE register_store(StorePtr s) {
    StoreImpl* raw = s.get();
    return store_table().add(std::move(s), [raw](HCERTSTORE h) { raw->handle = h; });
}

std::vector<Member> sorted_members(StoreImpl& s) {
    std::vector<Member> members;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        members = s.members;
    }
    std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
        return a.priority != b.priority ? a.priority > b.priority : a.order < b.order;
    });
    return members;
}

// The stores an enumeration walks: each memory or system store once, collections flattened by
// priority (higher first), then by order of adding.
void flatten(const StorePtr& s, std::vector<StorePtr>& out, int depth) {
    if (depth > 16) {
        return;
    }
    if (s->kind != StoreImpl::kCollection) {
        // A store reached twice (a collection holding it directly and through another) is walked
        // once: the walk after a context resumes in the one segment of the context's store.
        for (const StorePtr& seen : out) {
            if (seen.get() == s.get()) {
                return;
            }
        }
        out.push_back(s);
        return;
    }
    for (const Member& m : sorted_members(*s)) {
        flatten(m.store, out, depth + 1);
    }
}

bool contains_store(const StorePtr& s, const StoreImpl* target, int depth) {
    if (s.get() == target) {
        return true;
    }
    if (depth > 16) {
        return true;  // too deep to tell: refuse as if it were a cycle
    }
    for (const Member& m : sorted_members(*s)) {
        if (contains_store(m.store, target, depth + 1)) {
            return true;
        }
    }
    return false;
}

std::vector<Entry>& entries(StoreContent& c, bool crls) {
    return crls ? c.crls : c.certs;
}

// Walks the store from after prev (or from the start) and copies out the first entry that
// matches; each store's list is read under its shared lock, one store at a time.
template <class Pred>
bool walk(const StorePtr& s, bool crls, const StoreImpl* prevStore, uint64_t prevSeq, Pred&& match,
          StorePtr& foundStore, Entry& found) {
    std::vector<StorePtr> segments;
    flatten(s, segments, 0);
    size_t first = 0;
    if (prevStore != nullptr) {
        first = segments.size();
        for (size_t i = 0; i < segments.size(); ++i) {
            if (segments[i].get() == prevStore) {
                first = i;
                break;
            }
        }
        if (first == segments.size()) {
            fail(E_INVALIDARG);  // the previous context is not from this store
        }
    }
    for (size_t i = first; i < segments.size(); ++i) {
        StoreContent& content = *segments[i]->content;
        std::shared_lock<std::shared_mutex> lock(content.mutex);
        for (const Entry& e : entries(content, crls)) {
            if (i == first && prevStore != nullptr && e.seq <= prevSeq) {
                continue;
            }
            if (match(e)) {
                foundStore = segments[i];
                found = e;
                return true;
            }
        }
    }
    return false;
}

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

// Adds an element with the CryptoAPI dispositions; returns the store's entry and, in where, the
// store that took it. Decided and written under the target's writer lock, committed to memory
// after the files are written.
Entry add_element(const StorePtr& s, bool isCrl, std::shared_ptr<ElementData> data,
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
    auto existing = std::find_if(list.begin(), list.end(), [&](const Entry& e) {
        return memcmp(e.data->sha1(), data->sha1(), 20) == 0;
    });
    bool found = existing != list.end();
    PropertyValues values = props != nullptr ? props->snapshot() : PropertyValues();
    where = target;
    bool replace = false;
    switch (disposition) {
        case CERT_STORE_ADD_NEW:
            if (found) {
                fail(CRYPT_E_EXISTS);
            }
            break;
        case CERT_STORE_ADD_USE_EXISTING:
            if (found) {
                // The new context's properties are added to the element already there.
                PropertySet& have = *existing->props;
                content.changed = true;
                if (content.persistent() && !isCrl && !(have.fileUnread && values.empty())) {
                    // With nothing to add an unread properties file stays as it is.
                    refuse_unread(have);
                    PropertyValues merged = have.snapshot();
                    for (const auto& [id, value] : values) {
                        merged[id] = value;
                    }
                    write_element(content.dir, *existing->data, isCrl, merged, true);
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
                    fail(CRYPT_E_EXISTS);
                }
            }
            [[fallthrough]];
        case CERT_STORE_ADD_REPLACE_EXISTING:
        case CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES:
            replace = found;
            if (found && (disposition == CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES ||
                          disposition == CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES)) {
                for (auto& [id, value] : existing->props->snapshot()) {
                    values.emplace(id, std::move(value));
                }
            }
            break;
        default:  // CERT_STORE_ADD_ALWAYS
            break;
    }
    Entry entry;
    entry.data = std::move(data);
    entry.props = std::make_shared<PropertySet>();
    entry.props->values = std::move(values);
    content.changed = true;
    if (content.persistent()) {
        entry.props->owner = shared;
        if (found && !isCrl) {
            refuse_unread(*existing->props);
        }
        // An element already there has the same bytes: only its properties change on disk.
        write_element(content.dir, *entry.data, isCrl, entry.props->values, found);
    }
    std::unique_lock<std::shared_mutex> lock(content.mutex);
    if (replace) {
        clear_owner(*existing->props);
        list.erase(existing);
    }
    entry.seq = content.nextSeq++;
    list.push_back(entry);
    return entry;
}

// Deletes the element behind a context from its store: the files first, then memory.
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
    if (content.persistent()) {
        bool twin = std::any_of(list.begin(), list.end(), [&](const Entry& e) {
            return e.seq != seq && memcmp(e.data->sha1(), it->data->sha1(), 20) == 0;
        });
        if (!twin) {
            remove_element(content.dir, *it->data, isCrl);
        }
    }
    std::shared_ptr<PropertySet> props = it->props;
    {
        std::unique_lock<std::shared_mutex> lock(content.mutex);
        list.erase(it);
    }
    clear_owner(*props);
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

std::wstring wide_para(LPCSTR provider, const void* para) {
    if (para == nullptr) {
        fail(E_INVALIDARG);
    }
    if (provider == CERT_STORE_PROV_SYSTEM_A) {
        return utf8_to_wide(static_cast<const char*>(para));
    }
    return static_cast<const wchar_t*>(para);
}

bool is_provider(LPCSTR given, LPCSTR id, const char* name) {
    if (reinterpret_cast<uintptr_t>(given) <= 0xFFFF) {
        return given == id;
    }
    return strcasecmp(given, name) == 0;
}

// The find types of CertFindCertificateInStore as a predicate over store entries.
struct CertMatch {
    DWORD type;
    const void* para;
    std::wstring text;

    bool operator()(const Entry& e) const {
        const CERT_INFO& info = *static_cast<const CERT_INFO*>(e.data->info);
        switch (type) {
            case CERT_FIND_ANY:
                return true;
            case CERT_FIND_SHA1_HASH:
                return hash_is(e.data->sha1(), 20, *static_cast<const CRYPT_HASH_BLOB*>(para));
            case CERT_FIND_SUBJECT_NAME:
                return same_name(info.Subject, *static_cast<const CERT_NAME_BLOB*>(para));
            case CERT_FIND_ISSUER_NAME:
                return same_name(info.Issuer, *static_cast<const CERT_NAME_BLOB*>(para));
            case CERT_FIND_SUBJECT_STR_A:
            case CERT_FIND_SUBJECT_STR_W:
                return name_contains(info.Subject, text);
            case CERT_FIND_ISSUER_STR_A:
            case CERT_FIND_ISSUER_STR_W:
                return name_contains(info.Issuer, text);
            case CERT_FIND_SUBJECT_CERT: {
                const auto* want = static_cast<const CERT_INFO*>(para);
                return same_name(info.Issuer, want->Issuer) &&
                       same_integer(info.SerialNumber, want->SerialNumber);
            }
            case CERT_FIND_EXISTING: {
                const auto* want = static_cast<const CERT_CONTEXT*>(para);
                return want->cbCertEncoded == e.data->encoded.size() &&
                       memcmp(want->pbCertEncoded, e.data->encoded.data(), want->cbCertEncoded) ==
                           0;
            }
            case CERT_FIND_KEY_IDENTIFIER:
                return key_id_is(e, *static_cast<const CRYPT_HASH_BLOB*>(para));
            case CERT_FIND_CERT_ID: {
                const auto* id = static_cast<const CERT_ID*>(para);
                switch (id->dwIdChoice) {
                    case CERT_ID_ISSUER_SERIAL_NUMBER:
                        return same_name(info.Issuer, id->IssuerSerialNumber.Issuer) &&
                               same_integer(info.SerialNumber, id->IssuerSerialNumber.SerialNumber);
                    case CERT_ID_KEY_IDENTIFIER:
                        return key_id_is(e, id->KeyId);
                    case CERT_ID_SHA1_HASH:
                        return hash_is(e.data->sha1(), 20, id->HashId);
                    default:
                        return false;
                }
            }
            default:
                return false;
        }
    }

    static bool hash_is(const BYTE* h, size_t n, const CRYPT_HASH_BLOB& want) {
        return want.cbData == n && want.pbData != nullptr && memcmp(h, want.pbData, n) == 0;
    }

    static bool key_id_is(const Entry& e, const CRYPT_HASH_BLOB& want) {
        CertObject probe;
        probe.data = e.data;
        probe.props = e.props;
        Bytes id;
        return get_property(&probe, CERT_KEY_IDENTIFIER_PROP_ID, id) &&
               hash_is(id.data(), id.size(), want);
    }
};

// CRL_FIND_ISSUED_BY and its flags as a predicate over the CRLs of a store.
struct CrlIssuedBy {
    CertObject* issuer;  // null: any issuer (and neither the AKI nor the signature flag)
    DWORD flags;
    Bytes keyId;  // the issuer's key identifier, for the AKI flag

    bool operator()(const Entry& e) const {
        const CRL_INFO& crl = *static_cast<const CRL_INFO*>(e.data->info);
        if (issuer != nullptr &&
            !same_name(crl.Issuer, static_cast<const CERT_INFO*>(issuer->data->info)->Subject)) {
            return false;
        }
        bool delta = CertFindExtension(szOID_DELTA_CRL_INDICATOR, crl.cExtension,
                                       crl.rgExtension) != nullptr;
        if (((flags & CRL_FIND_ISSUED_BY_DELTA_FLAG) && !delta) ||
            ((flags & CRL_FIND_ISSUED_BY_BASE_FLAG) && delta)) {
            return false;
        }
        if ((flags & CRL_FIND_ISSUED_BY_AKI_FLAG) && !aki_matches(crl)) {
            return false;
        }
        if ((flags & CRL_FIND_ISSUED_BY_SIGNATURE_FLAG) == 0) {
            return true;
        }
        auto* info = static_cast<CERT_INFO*>(issuer->data->info);
        return CryptVerifyCertificateSignature(0, X509_ASN_ENCODING, e.data->encoded.data(),
                                               static_cast<DWORD>(e.data->encoded.size()),
                                               &info->SubjectPublicKeyInfo) != FALSE;
    }

    // A CRL whose authority key identifier names a key identifier must name the issuer's.
    bool aki_matches(const CRL_INFO& crl) const {
        const CERT_EXTENSION* ext =
            CertFindExtension(szOID_AUTHORITY_KEY_IDENTIFIER2, crl.cExtension, crl.rgExtension);
        if (ext == nullptr) {
            return true;
        }
        const unsigned char* p = ext->Value.pbData;
        AUTHORITY_KEYID* aki = d2i_AUTHORITY_KEYID(nullptr, &p, ext->Value.cbData);
        if (aki == nullptr) {
            return false;
        }
        bool ok = aki->keyid == nullptr ||
                  (static_cast<size_t>(ASN1_STRING_length(aki->keyid)) == keyId.size() &&
                   memcmp(ASN1_STRING_get0_data(aki->keyid), keyId.data(), keyId.size()) == 0);
        AUTHORITY_KEYID_free(aki);
        return ok;
    }
};

void check_find_para(DWORD type, const void* para) {
    if (type != CERT_FIND_ANY && para == nullptr) {
        fail(E_INVALIDARG);
    }
    switch (type) {
        case CERT_FIND_ANY:
        case CERT_FIND_SHA1_HASH:
        case CERT_FIND_SUBJECT_NAME:
        case CERT_FIND_ISSUER_NAME:
        case CERT_FIND_SUBJECT_STR_A:
        case CERT_FIND_SUBJECT_STR_W:
        case CERT_FIND_ISSUER_STR_A:
        case CERT_FIND_ISSUER_STR_W:
        case CERT_FIND_SUBJECT_CERT:
        case CERT_FIND_KEY_IDENTIFIER:
        case CERT_FIND_CERT_ID:
            return;
        case CERT_FIND_EXISTING:
            cert_object(static_cast<PCCERT_CONTEXT>(para));  // must be a live context
            return;
        default:
            fail(E_INVALIDARG);
    }
}

void release(CertObject* o) {
    release_cert(o);
}
void release(CrlObject* o) {
    release_crl(o);
}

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
void check_flags(DWORD flags, DWORD allowed) {
    if ((flags & ~allowed) != 0) {
        fail(E_INVALIDARG);
    }
}

}  // namespace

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

void store_retain(StoreImpl* s) {
    std::lock_guard<std::mutex> lock(s->mutex);
    if (s->refs == 0) {
        fail(HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));  // closed for good meanwhile
    }
    ++s->refs;
}

void store_release(StoreImpl* s) {
    std::vector<Member> members;
    HCERTSTORE handle;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        if (--s->refs > 0) {
            return;
        }
        members = std::move(s->members);
        handle = s->handle;
    }
    store_table().remove(handle);  // s goes with the last call still using it
    for (const Member& m : members) {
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
            write_element(content->dir, *it->data, false, values, true);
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
            result = open_system(dwFlags, wide_para(lpszStoreProvider, pvPara));
            return;
        }
        auto s = std::make_shared<StoreImpl>();
        s->kind = collection ? StoreImpl::kCollection : StoreImpl::kMemory;
        if (!collection) {
            s->content = std::make_shared<StoreContent>();
        }
        // A message store is a memory store of the message's elements as received.
        for (int isCrl = 0; message && isCrl < 2; ++isCrl) {
            for (const Bytes& e :
                 msg::msg_store_elements(const_cast<HCRYPTMSG>(pvPara), isCrl != 0)) {
                if (e.empty() || e[0] != 0x30) {
                    continue;  // attribute and other certificate formats are no certificates
                }
                StorePtr where;
                add_element(s, isCrl != 0,
                            isCrl ? parse_crl(e.data(), e.size()) : parse_cert(e.data(), e.size()),
                            nullptr, CERT_STORE_ADD_ALWAYS, where);
            }
        }
        s->readOnly = (dwFlags & CERT_STORE_READONLY_FLAG) != 0;
        result = register_store(std::move(s));
    });
    return result;
}

HCERTSTORE WINAPI CertOpenSystemStoreA(HCRYPTPROV_LEGACY hProv, LPCSTR szSubsystemProtocol) {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, hProv, CERT_SYSTEM_STORE_CURRENT_USER,
                         szSubsystemProtocol);
}

HCERTSTORE WINAPI CertOpenSystemStoreW(HCRYPTPROV_LEGACY hProv, LPCWSTR szSubsystemProtocol) {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, hProv, CERT_SYSTEM_STORE_CURRENT_USER,
                         szSubsystemProtocol);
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
        StorePtr s = store_of(hCertStore);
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
            std::lock_guard<std::mutex> lock(s->mutex);
            if (s->refs > 0) {
                trv::fail(CRYPT_E_PENDING_CLOSE);
            }
        }
    });
}

HCERTSTORE WINAPI CertDuplicateStore(HCERTSTORE hCertStore) {
    HCERTSTORE result = nullptr;
    trv::guarded([&] {
        StorePtr s = store_of(hCertStore);
        std::lock_guard<std::mutex> lock(s->mutex);
        if (s->refs == 0) {
            trv::fail(HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));  // closed for good meanwhile
        }
        if (s->handles++ == 0) {
            ++s->refs;  // the handle reference was given up by the last close: taken again
        }
        result = hCertStore;
    });
    return result;
}

BOOL WINAPI CertAddStoreToCollection(HCERTSTORE hCollectionStore, HCERTSTORE hSiblingStore,
                                     DWORD dwUpdateFlags, DWORD dwPriority) {
    return trv::guarded([&] {
        check_flags(dwUpdateFlags, CERT_PHYSICAL_STORE_ADD_ENABLE_FLAG);
        StorePtr coll = store_of(hCollectionStore);
        StorePtr sibling = store_of(hSiblingStore);
        if (coll->kind != StoreImpl::kCollection) {
            trv::fail(E_INVALIDARG);
        }
        // Collections join one at a time, so that two cannot make a cycle together. A memory or
        // system store holds no store and cannot close a cycle: it joins without that lock.
        static std::mutex* membership = new std::mutex;
        std::unique_lock<std::mutex> one(*membership, std::defer_lock);
        if (sibling->kind == StoreImpl::kCollection) {
            one.lock();
            if (contains_store(sibling, coll.get(), 0)) {
                trv::fail(E_INVALIDARG);
            }
        }
        store_retain(sibling.get());
        std::lock_guard<std::mutex> lock(coll->mutex);
        coll->members.push_back({sibling, dwUpdateFlags, dwPriority, coll->nextOrder++});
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
        StorePtr s = store_of(hCertStore);
        CertObject* o = cert_object(pCertContext);
        StorePtr where;
        Entry e = add_element(s, false, o->data, o->props.get(), dwAddDisposition, where);
        if (ppStoreContext != nullptr) {
            *ppStoreContext = &new_cert_object(e.data, e.props, where.get(), e.seq)->ctx;
        }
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
        StorePtr s = store_of(hCertStore);
        StorePtr where;
        Entry e = add_element(s, false, std::move(data), nullptr, dwAddDisposition, where);
        if (ppCertContext != nullptr) {
            *ppCertContext = &new_cert_object(e.data, e.props, where.get(), e.seq)->ctx;
        }
    });
}

BOOL WINAPI CertAddCRLContextToStore(HCERTSTORE hCertStore, PCCRL_CONTEXT pCrlContext,
                                     DWORD dwAddDisposition, PCCRL_CONTEXT* ppStoreContext) {
    if (ppStoreContext != nullptr) {
        *ppStoreContext = nullptr;
    }
    return trv::guarded([&] {
        StorePtr s = store_of(hCertStore);
        CrlObject* o = crl_object(pCrlContext);
        StorePtr where;
        Entry e = add_element(s, true, o->data, o->props.get(), dwAddDisposition, where);
        if (ppStoreContext != nullptr) {
            *ppStoreContext = &new_crl_object(e.data, e.props, where.get(), e.seq)->ctx;
        }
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
        StorePtr s = store_of(hCertStore);
        StorePtr where;
        Entry e = add_element(s, true, std::move(data), nullptr, dwAddDisposition, where);
        if (ppCrlContext != nullptr) {
            *ppCrlContext = &new_crl_object(e.data, e.props, where.get(), e.seq)->ctx;
        }
    });
}

PCCERT_CONTEXT WINAPI CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD, DWORD dwFindFlags,
                                                 DWORD dwFindType, const void* pvFindPara,
                                                 PCCERT_CONTEXT pPrevCertContext) {
    PCCERT_CONTEXT result = nullptr;
    trv::guarded([&] {
        // The previous context is released by this call, whatever its outcome, once the walk
        // is done (its store must not go first).
        Released<CertObject> prev;
        if (pPrevCertContext != nullptr) {
            prev.o = cert_object(pPrevCertContext);
        }
        StoreImpl* prevStore = prev.o != nullptr ? prev.o->store : nullptr;
        uint64_t prevSeq = prev.o != nullptr ? prev.o->seq : 0;
        StorePtr s = store_of(hCertStore);
        if (prev.o != nullptr && prevStore == nullptr) {
            trv::fail(E_INVALIDARG);
        }
        // None of the supported find types takes a flag.
        check_flags(dwFindFlags, 0);
        check_find_para(dwFindType, pvFindPara);
        CertMatch match{dwFindType, pvFindPara, {}};
        if (dwFindType == CERT_FIND_SUBJECT_STR_A || dwFindType == CERT_FIND_ISSUER_STR_A) {
            match.text = utf8_to_wide(static_cast<const char*>(pvFindPara));
        } else if (dwFindType == CERT_FIND_SUBJECT_STR_W || dwFindType == CERT_FIND_ISSUER_STR_W) {
            match.text = static_cast<const wchar_t*>(pvFindPara);
        }
        StorePtr where;
        Entry e;
        if (!walk(s, false, prevStore, prevSeq, match, where, e)) {
            // The end of every enumeration and search: common enough to go without a throw.
            trv::set_failure(trv::last_error_of(CRYPT_E_NOT_FOUND));
            return false;
        }
        result = &new_cert_object(e.data, e.props, where.get(), e.seq)->ctx;
        return true;
    });
    return result;
}

PCCERT_CONTEXT WINAPI CertEnumCertificatesInStore(HCERTSTORE hCertStore,
                                                  PCCERT_CONTEXT pPrevCertContext) {
    return CertFindCertificateInStore(hCertStore, 0, 0, CERT_FIND_ANY, nullptr, pPrevCertContext);
}

PCCRL_CONTEXT WINAPI CertFindCRLInStore(HCERTSTORE hCertStore, DWORD, DWORD dwFindFlags,
                                        DWORD dwFindType, const void* pvFindPara,
                                        PCCRL_CONTEXT pPrevCrlContext) {
    PCCRL_CONTEXT result = nullptr;
    trv::guarded([&] {
        Released<CrlObject> prev;
        if (pPrevCrlContext != nullptr) {
            prev.o = crl_object(pPrevCrlContext);
        }
        StoreImpl* prevStore = prev.o != nullptr ? prev.o->store : nullptr;
        uint64_t prevSeq = prev.o != nullptr ? prev.o->seq : 0;
        StorePtr s = store_of(hCertStore);
        if (prev.o != nullptr && prevStore == nullptr) {
            trv::fail(E_INVALIDARG);
        }
        CrlIssuedBy issuedBy{nullptr, dwFindFlags, {}};
        std::shared_ptr<ElementData> existing;
        switch (dwFindType) {
            case CRL_FIND_ANY:
                check_flags(dwFindFlags, 0);
                break;
            case CRL_FIND_ISSUED_BY:
                check_flags(dwFindFlags,
                            CRL_FIND_ISSUED_BY_AKI_FLAG | CRL_FIND_ISSUED_BY_SIGNATURE_FLAG |
                                CRL_FIND_ISSUED_BY_DELTA_FLAG | CRL_FIND_ISSUED_BY_BASE_FLAG);
                if (pvFindPara != nullptr) {
                    issuedBy.issuer = cert_object(static_cast<PCCERT_CONTEXT>(pvFindPara));
                } else if (dwFindFlags &
                           (CRL_FIND_ISSUED_BY_AKI_FLAG | CRL_FIND_ISSUED_BY_SIGNATURE_FLAG)) {
                    trv::fail(E_INVALIDARG);  // these checks need the issuer
                }
                if ((dwFindFlags & CRL_FIND_ISSUED_BY_AKI_FLAG) &&
                    !get_property(issuedBy.issuer, CERT_KEY_IDENTIFIER_PROP_ID, issuedBy.keyId)) {
                    trv::fail(CRYPT_E_NOT_FOUND);
                }
                break;
            case CRL_FIND_EXISTING:
                check_flags(dwFindFlags, 0);
                existing = crl_object(static_cast<PCCRL_CONTEXT>(pvFindPara))->data;
                break;
            default:
                trv::fail(E_INVALIDARG);
        }
        auto match = [&](const Entry& e) {
            if (existing) {
                return memcmp(existing->sha1(), e.data->sha1(), 20) == 0;
            }
            return dwFindType == CRL_FIND_ANY || issuedBy(e);
        };
        StorePtr where;
        Entry e;
        if (!walk(s, true, prevStore, prevSeq, match, where, e)) {
            // The end of every enumeration and search: common enough to go without a throw.
            trv::set_failure(trv::last_error_of(CRYPT_E_NOT_FOUND));
            return false;
        }
        result = &new_crl_object(e.data, e.props, where.get(), e.seq)->ctx;
        return true;
    });
    return result;
}

PCCRL_CONTEXT WINAPI CertEnumCRLsInStore(HCERTSTORE hCertStore, PCCRL_CONTEXT pPrevCrlContext) {
    return CertFindCRLInStore(hCertStore, 0, 0, CRL_FIND_ANY, nullptr, pPrevCrlContext);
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
