// Certificate stores: memory, collection (members by priority, then order of adding) and the
// system stores of the platform home. Store handles are checked against a registry; a store
// stays alive while a handle, a context from it or a collection holding it remains.
#include <algorithm>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <set>

#include "capi/cert/store_impl.h"
#include "capi/msg/msg_store.h"
#include "support/home.h"

namespace trv::capi {

namespace {

std::set<StoreImpl*>& live_stores() {
    static auto* s = new std::set<StoreImpl*>;
    return *s;
}

std::map<std::string, std::weak_ptr<StoreContent>>& open_system_stores() {
    static auto* m = new std::map<std::string, std::weak_ptr<StoreContent>>;
    return *m;
}

StoreImpl* store_of(HCERTSTORE h) {
    auto* s = static_cast<StoreImpl*>(h);
    if (h == nullptr || live_stores().count(s) == 0) {
        fail(HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
    }
    return s;
}

HCERTSTORE register_store(std::unique_ptr<StoreImpl> s) {
    StoreImpl* raw = s.release();
    live_stores().insert(raw);
    return raw;
}

// The segments an enumeration walks: each memory or system store once, collections flattened
// by priority (higher first), then by order of adding.
struct Segment {
    StoreImpl* store;
    const std::vector<Entry>* entries;
};

void flatten(StoreImpl* s, bool crls, std::vector<Segment>& out, int depth) {
    if (depth > 16) {
        return;
    }
    if (s->kind != StoreImpl::kCollection) {
        // A store reached twice (a collection holding it directly and through another) is walked
        // once: the walk after a context resumes in the one segment of the context's store.
        for (const Segment& seg : out) {
            if (seg.store == s) {
                return;
            }
        }
        out.push_back({s, crls ? &s->content->crls : &s->content->certs});
        return;
    }
    std::vector<Member> members = s->members;
    std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
        return a.priority != b.priority ? a.priority > b.priority : a.order < b.order;
    });
    for (const Member& m : members) {
        flatten(m.store, crls, out, depth + 1);
    }
}

bool contains_store(StoreImpl* s, StoreImpl* target, int depth) {
    if (s == target) {
        return true;
    }
    if (depth > 16) {
        return true;  // too deep to tell: refuse as if it were a cycle
    }
    for (const Member& m : s->members) {
        if (contains_store(m.store, target, depth + 1)) {
            return true;
        }
    }
    return false;
}

// Walks the store from after prev (or from the start) and returns the first entry that matches.
template <class Pred>
bool walk(StoreImpl* s, bool crls, StoreImpl* prevStore, uint64_t prevSeq, Pred&& match,
          StoreImpl*& foundStore, const Entry*& found) {
    std::vector<Segment> segments;
    flatten(s, crls, segments, 0);
    size_t first = 0;
    if (prevStore != nullptr) {
        first = segments.size();
        for (size_t i = 0; i < segments.size(); ++i) {
            if (segments[i].store == prevStore) {
                first = i;
                break;
            }
        }
        if (first == segments.size()) {
            fail(E_INVALIDARG);  // the previous context is not from this store
        }
    }
    for (size_t i = first; i < segments.size(); ++i) {
        for (const Entry& e : *segments[i].entries) {
            if (i == first && prevStore != nullptr && e.seq <= prevSeq) {
                continue;
            }
            if (match(e)) {
                foundStore = segments[i].store;
                found = &e;
                return true;
            }
        }
    }
    return false;
}

// The store an addition goes to: the store itself, or a collection's first member that takes
// additions.
StoreImpl* add_target(StoreImpl* s) {
    if (s->kind != StoreImpl::kCollection) {
        return s;
    }
    std::vector<Segment> segments;
    std::vector<Member> members = s->members;
    std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
        return a.priority != b.priority ? a.priority > b.priority : a.order < b.order;
    });
    for (const Member& m : members) {
        if (m.flags & CERT_PHYSICAL_STORE_ADD_ENABLE_FLAG) {
            return add_target(m.store);
        }
    }
    fail(E_ACCESSDENIED);
}

std::shared_ptr<PropertySet> copy_props(const PropertySet* from) {
    auto p = std::make_shared<PropertySet>();
    if (from != nullptr) {
        p->values = from->values;
    }
    return p;
}

FILETIME not_before(const ElementData& d, bool isCrl) {
    return isCrl ? static_cast<const CRL_INFO*>(d.info)->ThisUpdate
                 : static_cast<const CERT_INFO*>(d.info)->NotBefore;
}

// Adds an element with the CryptoAPI dispositions; returns the store's entry.
Entry add_element(StoreImpl* s, bool isCrl, std::shared_ptr<ElementData> data,
                  const PropertySet* props, DWORD disposition, StoreImpl*& where) {
    StoreImpl* target = add_target(s);
    if (target->readOnly) {
        fail(E_ACCESSDENIED);
    }
    StoreContent& content = *target->content;
    std::vector<Entry>& list = isCrl ? content.crls : content.certs;
    auto existing = std::find_if(list.begin(), list.end(), [&](const Entry& e) {
        return memcmp(e.data->sha1, data->sha1, 20) == 0;
    });
    bool found = existing != list.end();
    std::shared_ptr<PropertySet> newProps = copy_props(props);
    where = target;
    switch (disposition) {
        case CERT_STORE_ADD_NEW:
            if (found) {
                fail(CRYPT_E_EXISTS);
            }
            break;
        case CERT_STORE_ADD_USE_EXISTING:
            if (found) {
                // The new context's properties are added to the element already there.
                for (const auto& [id, value] : newProps->values) {
                    existing->props->values[id] = value;
                }
                if (content.persistent() && !isCrl) {
                    write_props(content, *existing);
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
            if (found) {
                if (disposition == CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES ||
                    disposition == CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES) {
                    for (const auto& [id, value] : existing->props->values) {
                        newProps->values.emplace(id, value);
                    }
                }
                existing->props->owner.reset();
                list.erase(existing);
            }
            break;
        case CERT_STORE_ADD_ALWAYS:
            break;
        default:
            fail(E_INVALIDARG);
    }
    Entry entry;
    entry.data = std::move(data);
    entry.props = std::move(newProps);
    entry.seq = content.nextSeq++;
    if (content.persistent()) {
        entry.props->owner = target->content;
        write_element(content, entry, isCrl);
    }
    list.push_back(entry);
    return entry;
}

// Deletes the element behind a context from its store.
void delete_element(StoreImpl* s, bool isCrl, uint64_t seq) {
    if (s == nullptr || s->kind == StoreImpl::kCollection) {
        fail(E_INVALIDARG);
    }
    if (s->readOnly) {
        fail(E_ACCESSDENIED);
    }
    StoreContent& content = *s->content;
    std::vector<Entry>& list = isCrl ? content.crls : content.certs;
    auto it = std::find_if(list.begin(), list.end(), [&](const Entry& e) { return e.seq == seq; });
    if (it == list.end()) {
        return;  // already deleted through another context
    }
    Entry gone = *it;
    list.erase(it);
    gone.props->owner.reset();
    if (content.persistent()) {
        bool twin = std::any_of(list.begin(), list.end(), [&](const Entry& e) {
            return memcmp(e.data->sha1, gone.data->sha1, 20) == 0;
        });
        if (!twin) {
            remove_element(content, gone, isCrl);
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
    if (flags & CERT_STORE_DELETE_FLAG) {
        fail(E_NOTIMPL);
    }
    std::string lower = checked_store_name(name);
    std::string dir = trv::home_path({"stores", location, lower});
    std::error_code ec;
    bool exists = std::filesystem::is_directory(dir, ec) || predefined(lower);
    if ((flags & CERT_STORE_OPEN_EXISTING_FLAG) && !exists) {
        fail(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    }
    if ((flags & CERT_STORE_CREATE_NEW_FLAG) && std::filesystem::is_directory(dir, ec)) {
        fail(HRESULT_FROM_WIN32(ERROR_FILE_EXISTS));
    }
    auto s = std::make_unique<StoreImpl>();
    s->kind = StoreImpl::kSystem;
    s->readOnly = (flags & CERT_STORE_READONLY_FLAG) != 0;
    std::weak_ptr<StoreContent>& shared = open_system_stores()[dir];
    s->content = shared.lock();
    if (!s->content) {
        s->content = std::make_shared<StoreContent>();
        s->content->dir = dir;
        load_store_dir(*s->content, s->content);
        shared = s->content;
    }
    if (!s->readOnly && !exists) {
        std::filesystem::create_directories(dir, ec);
    }
    return register_store(std::move(s));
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
                return hash_is(e.data->sha1, 20, *static_cast<const CRYPT_HASH_BLOB*>(para));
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
                        return hash_is(e.data->sha1, 20, id->HashId);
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

}  // namespace

void store_retain(StoreImpl* s) {
    Lock lock(capi_mutex());
    ++s->refs;
}

void store_release(StoreImpl* s) {
    Lock lock(capi_mutex());
    if (--s->refs > 0) {
        return;
    }
    live_stores().erase(s);
    std::vector<Member> members = std::move(s->members);
    delete s;
    for (const Member& m : members) {
        store_release(m.store);
    }
}

HCERTSTORE store_handle(StoreImpl* s) {
    return s;
}

bool store_read_only(const StoreImpl* s) {
    return s->readOnly;
}

void persist_properties(const PropertySet& props) {
    std::shared_ptr<StoreContent> content = props.owner.lock();
    if (!content) {
        return;
    }
    for (const Entry& e : content->certs) {
        if (e.props.get() == &props) {
            write_props(*content, e);
            return;
        }
    }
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
        // A message store is a memory store of the message's elements, read before the store lock.
        std::vector<Bytes> msgElements[2];
        if (lpszStoreProvider == CERT_STORE_PROV_MSG) {
            for (int isCrl = 0; isCrl < 2; ++isCrl) {
                msgElements[isCrl] =
                    msg::msg_store_elements(const_cast<HCRYPTMSG>(pvPara), isCrl != 0);
            }
        }
        Lock lock(capi_mutex());
        if (is_provider(lpszStoreProvider, CERT_STORE_PROV_MEMORY, sz_CERT_STORE_PROV_MEMORY)) {
            auto s = std::make_unique<StoreImpl>();
            s->kind = StoreImpl::kMemory;
            s->readOnly = (dwFlags & CERT_STORE_READONLY_FLAG) != 0;
            s->content = std::make_shared<StoreContent>();
            result = register_store(std::move(s));
        } else if (is_provider(lpszStoreProvider, CERT_STORE_PROV_COLLECTION,
                               sz_CERT_STORE_PROV_COLLECTION)) {
            auto s = std::make_unique<StoreImpl>();
            s->kind = StoreImpl::kCollection;
            s->readOnly = (dwFlags & CERT_STORE_READONLY_FLAG) != 0;
            result = register_store(std::move(s));
        } else if (lpszStoreProvider == CERT_STORE_PROV_SYSTEM_A ||
                   is_provider(lpszStoreProvider, CERT_STORE_PROV_SYSTEM_W,
                               sz_CERT_STORE_PROV_SYSTEM)) {
            result = open_system(dwFlags, wide_para(lpszStoreProvider, pvPara));
        } else if (lpszStoreProvider == CERT_STORE_PROV_MSG) {
            auto s = std::make_unique<StoreImpl>();
            s->content = std::make_shared<StoreContent>();
            for (int isCrl = 0; isCrl < 2; ++isCrl) {
                for (const Bytes& e : msgElements[isCrl]) {
                    if (e[0] != 0x30) {
                        continue;  // attribute and other certificate formats are no certificates
                    }
                    StoreImpl* where = nullptr;
                    add_element(
                        s.get(), isCrl != 0,
                        isCrl ? parse_crl(e.data(), e.size()) : parse_cert(e.data(), e.size()),
                        nullptr, CERT_STORE_ADD_ALWAYS, where);
                }
            }
            s->readOnly = (dwFlags & CERT_STORE_READONLY_FLAG) != 0;
            result = register_store(std::move(s));
        } else {
            trv::fail(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));  // no such store provider
        }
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

BOOL WINAPI CertCloseStore(HCERTSTORE hCertStore, DWORD) {
    if (hCertStore == nullptr) {
        return TRUE;
    }
    // Contexts still out keep the store alive; it goes when the last of them is freed. A close
    // beyond the opens is refused: it would drop a reference a context or a collection holds.
    return trv::guarded([&] {
        Lock lock(capi_mutex());
        StoreImpl* s = store_of(hCertStore);
        if (s->handles == 0) {
            trv::fail(HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
        }
        if (--s->handles == 0) {
            store_release(s);
        }
    });
}

HCERTSTORE WINAPI CertDuplicateStore(HCERTSTORE hCertStore) {
    HCERTSTORE result = nullptr;
    trv::guarded([&] {
        Lock lock(capi_mutex());
        StoreImpl* s = store_of(hCertStore);
        if (s->handles++ == 0) {
            store_retain(s);  // the handle reference was given up by the last close
        }
        result = hCertStore;
    });
    return result;
}

BOOL WINAPI CertAddStoreToCollection(HCERTSTORE hCollectionStore, HCERTSTORE hSiblingStore,
                                     DWORD dwUpdateFlags, DWORD dwPriority) {
    return trv::guarded([&] {
        Lock lock(capi_mutex());
        StoreImpl* coll = store_of(hCollectionStore);
        StoreImpl* sibling = store_of(hSiblingStore);
        if (coll->kind != StoreImpl::kCollection || contains_store(sibling, coll, 0)) {
            trv::fail(E_INVALIDARG);
        }
        store_retain(sibling);
        coll->members.push_back({sibling, dwUpdateFlags, dwPriority, coll->nextOrder++});
    });
}

void WINAPI CertRemoveStoreFromCollection(HCERTSTORE hCollectionStore, HCERTSTORE hSiblingStore) {
    trv::guarded([&] {
        Lock lock(capi_mutex());
        StoreImpl* coll = store_of(hCollectionStore);
        auto it = std::find_if(coll->members.begin(), coll->members.end(),
                               [&](const Member& m) { return m.store == hSiblingStore; });
        if (it != coll->members.end()) {
            StoreImpl* sibling = it->store;
            coll->members.erase(it);
            store_release(sibling);
        }
    });
}

BOOL WINAPI CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext,
                                             DWORD dwAddDisposition,
                                             PCCERT_CONTEXT* ppStoreContext) {
    if (ppStoreContext != nullptr) {
        *ppStoreContext = nullptr;
    }
    return trv::guarded([&] {
        Lock lock(capi_mutex());
        StoreImpl* s = store_of(hCertStore);
        CertObject* o = cert_object(pCertContext);
        StoreImpl* where = nullptr;
        Entry e = add_element(s, false, o->data, o->props.get(), dwAddDisposition, where);
        if (ppStoreContext != nullptr) {
            *ppStoreContext = &new_cert_object(e.data, e.props, where, e.seq)->ctx;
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
        Lock lock(capi_mutex());
        StoreImpl* s = store_of(hCertStore);
        StoreImpl* where = nullptr;
        Entry e = add_element(s, false, std::move(data), nullptr, dwAddDisposition, where);
        if (ppCertContext != nullptr) {
            *ppCertContext = &new_cert_object(e.data, e.props, where, e.seq)->ctx;
        }
    });
}

BOOL WINAPI CertAddCRLContextToStore(HCERTSTORE hCertStore, PCCRL_CONTEXT pCrlContext,
                                     DWORD dwAddDisposition, PCCRL_CONTEXT* ppStoreContext) {
    if (ppStoreContext != nullptr) {
        *ppStoreContext = nullptr;
    }
    return trv::guarded([&] {
        Lock lock(capi_mutex());
        StoreImpl* s = store_of(hCertStore);
        CrlObject* o = crl_object(pCrlContext);
        StoreImpl* where = nullptr;
        Entry e = add_element(s, true, o->data, o->props.get(), dwAddDisposition, where);
        if (ppStoreContext != nullptr) {
            *ppStoreContext = &new_crl_object(e.data, e.props, where, e.seq)->ctx;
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
        Lock lock(capi_mutex());
        StoreImpl* s = store_of(hCertStore);
        StoreImpl* where = nullptr;
        Entry e = add_element(s, true, std::move(data), nullptr, dwAddDisposition, where);
        if (ppCrlContext != nullptr) {
            *ppCrlContext = &new_crl_object(e.data, e.props, where, e.seq)->ctx;
        }
    });
}

PCCERT_CONTEXT WINAPI CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD, DWORD,
                                                 DWORD dwFindType, const void* pvFindPara,
                                                 PCCERT_CONTEXT pPrevCertContext) {
    PCCERT_CONTEXT result = nullptr;
    trv::guarded([&] {
        Lock lock(capi_mutex());
        // The previous context is released by this call, whatever its outcome, once the walk
        // is done (its store must not go first).
        Released<CertObject> prev;
        if (pPrevCertContext != nullptr) {
            prev.o = cert_object(pPrevCertContext);
        }
        StoreImpl* prevStore = prev.o != nullptr ? prev.o->store : nullptr;
        uint64_t prevSeq = prev.o != nullptr ? prev.o->seq : 0;
        StoreImpl* s = store_of(hCertStore);
        if (prev.o != nullptr && prevStore == nullptr) {
            trv::fail(E_INVALIDARG);
        }
        check_find_para(dwFindType, pvFindPara);
        CertMatch match{dwFindType, pvFindPara, {}};
        if (dwFindType == CERT_FIND_SUBJECT_STR_A || dwFindType == CERT_FIND_ISSUER_STR_A) {
            match.text = utf8_to_wide(static_cast<const char*>(pvFindPara));
        } else if (dwFindType == CERT_FIND_SUBJECT_STR_W || dwFindType == CERT_FIND_ISSUER_STR_W) {
            match.text = static_cast<const wchar_t*>(pvFindPara);
        }
        StoreImpl* where = nullptr;
        const Entry* e = nullptr;
        if (!walk(s, false, prevStore, prevSeq, match, where, e)) {
            trv::fail(CRYPT_E_NOT_FOUND);
        }
        result = &new_cert_object(e->data, e->props, where, e->seq)->ctx;
    });
    return result;
}

PCCERT_CONTEXT WINAPI CertEnumCertificatesInStore(HCERTSTORE hCertStore,
                                                  PCCERT_CONTEXT pPrevCertContext) {
    return CertFindCertificateInStore(hCertStore, 0, 0, CERT_FIND_ANY, nullptr, pPrevCertContext);
}

PCCRL_CONTEXT WINAPI CertFindCRLInStore(HCERTSTORE hCertStore, DWORD, DWORD, DWORD dwFindType,
                                        const void* pvFindPara, PCCRL_CONTEXT pPrevCrlContext) {
    PCCRL_CONTEXT result = nullptr;
    trv::guarded([&] {
        Lock lock(capi_mutex());
        Released<CrlObject> prev;
        if (pPrevCrlContext != nullptr) {
            prev.o = crl_object(pPrevCrlContext);
        }
        StoreImpl* prevStore = prev.o != nullptr ? prev.o->store : nullptr;
        uint64_t prevSeq = prev.o != nullptr ? prev.o->seq : 0;
        StoreImpl* s = store_of(hCertStore);
        if (prev.o != nullptr && prevStore == nullptr) {
            trv::fail(E_INVALIDARG);
        }
        std::shared_ptr<ElementData> issuer;
        std::shared_ptr<ElementData> existing;
        switch (dwFindType) {
            case CRL_FIND_ANY:
                break;
            case CRL_FIND_ISSUED_BY:
                if (pvFindPara != nullptr) {
                    issuer = cert_object(static_cast<PCCERT_CONTEXT>(pvFindPara))->data;
                }
                break;
            case CRL_FIND_EXISTING:
                existing = crl_object(static_cast<PCCRL_CONTEXT>(pvFindPara))->data;
                break;
            default:
                trv::fail(E_INVALIDARG);
        }
        auto match = [&](const Entry& e) {
            const CRL_INFO& info = *static_cast<const CRL_INFO*>(e.data->info);
            if (issuer) {
                return same_name(info.Issuer, static_cast<const CERT_INFO*>(issuer->info)->Subject);
            }
            if (existing) {
                return memcmp(existing->sha1, e.data->sha1, 20) == 0;
            }
            return true;
        };
        StoreImpl* where = nullptr;
        const Entry* e = nullptr;
        if (!walk(s, true, prevStore, prevSeq, match, where, e)) {
            trv::fail(CRYPT_E_NOT_FOUND);
        }
        result = &new_crl_object(e->data, e->props, where, e->seq)->ctx;
    });
    return result;
}

PCCRL_CONTEXT WINAPI CertEnumCRLsInStore(HCERTSTORE hCertStore, PCCRL_CONTEXT pPrevCrlContext) {
    return CertFindCRLInStore(hCertStore, 0, 0, CRL_FIND_ANY, nullptr, pPrevCrlContext);
}

BOOL WINAPI CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext) {
    return trv::guarded([&] {
        Lock lock(capi_mutex());
        // The context is freed whether or not the deletion succeeds.
        Released<CertObject> o{cert_object(pCertContext)};
        delete_element(o.o->store, false, o.o->seq);
    });
}

BOOL WINAPI CertDeleteCRLFromStore(PCCRL_CONTEXT pCrlContext) {
    return trv::guarded([&] {
        Lock lock(capi_mutex());
        Released<CrlObject> o{crl_object(pCrlContext)};
        delete_element(o.o->store, true, o.o->seq);
    });
}

}  // extern "C"
