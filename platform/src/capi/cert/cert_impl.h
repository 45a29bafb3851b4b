// Private model of certificate and CRL contexts and of stores. A context handed out is a
// ContextObject in a slot of its family's pool; every call checks the caller's pointer against the
// pool before use, so a freed or forged pointer is an error, never a dereference.
//
// Locks: one per property set, the pools' own (taken once per batch of slots, never during a
// call's use of a context), and per store those of store_impl.h; nothing process-wide is held
// across a call into another module or the disk. Order: a store's writer lock, then its list
// lock, then property set or pool locks, which take no other lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/private.h"
#include "capi/cert/asn1_coding.h"

namespace trv::capi {

// A parsed certificate or CRL: the received bytes and the decoded view laid out in one block.
struct ElementData {
    Bytes encoded;
    std::unique_ptr<uint64_t[]> block;  // CERT_INFO or CRL_INFO and everything it points to
    size_t blockBytes = 0;
    void* info = nullptr;
    // name_key of a certificate's subject, set with info (0 for a CRL): a search of a store by
    // subject passes over the certificates whose key differs without reading their names.
    uint64_t nameKey = 0;

    // The SHA-1 of the encoding (20 bytes), computed on first use and kept; safe across threads.
    const BYTE* sha1() const;

private:
    mutable std::once_flag m_sha1Once;
    mutable BYTE m_sha1[20] = {};
};

std::shared_ptr<ElementData> parse_cert(const BYTE* p, size_t n);
std::shared_ptr<ElementData> parse_crl(const BYTE* p, size_t n);

// The bytes the parsed certificates and CRLs kept for the next parse of the same bytes take (the
// encodings and their laid-out views): at most \config\cert\ParsedCacheBytes.
size_t parsed_cache_bytes();

struct StoreContent;

using PropertyValues = std::map<DWORD, Bytes>;

// Properties of one certificate (or CRL). Shared by every context of the same store element.
struct PropertySet {
    std::mutex mutex;  // guards values and owner
    PropertyValues values;
    std::weak_ptr<StoreContent> owner;  // set while the element lives in a persistent store
    // The element's properties file was there but could not be read: the values above are not
    // what it holds, so it is never written over (fixed when the element is loaded).
    bool fileUnread = false;
    // The name, without extension, of the element's files in a system store's directory: the
    // file it was read from, or empty for the SHA-1 of its encoding in hex (how this process
    // names what it writes). Set before the element is shown, never changed after.
    std::string fileStem;

    PropertyValues snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return values;
    }
};

struct StoreImpl;

template <class C>
struct ContextObject {
    C ctx{};
    // Above zero while the context lives; taken and dropped by compare-and-swap, never from zero.
    // The slot stays a ContextObject when the context dies (the pool never gives its memory back),
    // so a stale pointer reads zero here and is refused.
    std::atomic<int> refs{0};
    std::shared_ptr<ElementData> data;
    std::shared_ptr<PropertySet> props;
    StoreImpl* store = nullptr;  // a reference is held on it while the context lives
    uint64_t seq = 0;            // position in the store, for enumeration
    // The next in a list of free slots of the pool.
    ContextObject* nextFree = nullptr;
    // The properties of a context of no store, in the context's own allocation: props points
    // here then, without a count of its own (nothing but the context refers to them).
    PropertySet ownProps;
};
using CertObject = ContextObject<CERT_CONTEXT>;
using CrlObject = ContextObject<CRL_CONTEXT>;

// Creates and registers a context with one reference (and a reference on the store, if any).
CertObject* new_cert_object(std::shared_ptr<ElementData> data, std::shared_ptr<PropertySet> props,
                            StoreImpl* store, uint64_t seq);
CrlObject* new_crl_object(std::shared_ptr<ElementData> data, std::shared_ptr<PropertySet> props,
                          StoreImpl* store, uint64_t seq);
// The live object behind a caller's pointer; fails with E_INVALIDARG for anything else. The
// object stays valid while the caller holds a reference to the context.
CertObject* cert_object(PCCERT_CONTEXT p);
CrlObject* crl_object(PCCRL_CONTEXT p);
// As cert_object and crl_object, and takes a new reference in the same step.
CertObject* duplicate_cert(PCCERT_CONTEXT p);
CrlObject* duplicate_crl(PCCRL_CONTEXT p);
bool is_live_cert(PCCERT_CONTEXT p);
bool is_live_crl(PCCRL_CONTEXT p);
// Drops a reference the platform's own code holds (one it took, or the caller's reference a call
// consumes after finding the context live).
void release_cert(CertObject* o);
void release_crl(CrlObject* o);
// The free of a caller's context: drops one reference, or answers FALSE with E_INVALIDARG, without
// raising, when p is no live context (freed twice, or never the caller's).
bool free_context(PCCERT_CONTEXT p);
bool free_context(PCCRL_CONTEXT p);

// Stores (store.cpp). The caller of store_retain holds the store alive (a handle looked up, a
// context or a membership); it fails with ERROR_INVALID_HANDLE when the store was closed for good
// meanwhile.
void store_retain(StoreImpl* s);
void store_release(StoreImpl* s);
HCERTSTORE store_handle(const StoreImpl* s);
// Whether changes to elements of this store are refused (opened read-only).
bool store_read_only(const StoreImpl* s);
// Sets (value not null) or deletes a property. With persist, and while the element lives in a
// persistent store, the store file is written first: a failed write changes nothing (unless
// ignoreWriteError), and writes reach the disk in the order the values change in memory.
void set_property_value(PropertySet& props, DWORD id, const Bytes* value, bool persist,
                        bool ignoreWriteError);

// Properties (cert_props.cpp): the value of a property, computing hash properties on demand.
bool get_property(CertObject* o, DWORD id, Bytes& out);
// Serialised form of a CRYPT_KEY_PROV_INFO (property 2) and back.
Bytes serialize_key_prov_info(const CRYPT_KEY_PROV_INFO& info);
void fill_key_prov_info(Arena& a, const Bytes& stored);

// Comparisons used by stores and contexts.
bool blob_ok(const CRYPTOAPI_BLOB& b);  // no length without bytes
bool same_name(const CERT_NAME_BLOB& a, const CERT_NAME_BLOB& b);
// A short digest of a name's bytes, never 0: names that same_name takes for one have one key.
uint64_t name_key(const CERT_NAME_BLOB& name);
bool same_integer(const CRYPT_INTEGER_BLOB& a, const CRYPT_INTEGER_BLOB& b);
bool sha1(const BYTE* p, size_t n, BYTE out[20]);

// Names (name_str.cpp): whether any attribute value of the name contains the text, ignoring case.
bool name_contains(const CERT_NAME_BLOB& name, const std::wstring& text);

}  // namespace trv::capi
