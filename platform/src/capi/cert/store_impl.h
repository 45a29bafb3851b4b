// Private model of stores: memory and system stores keep elements in a StoreContent (shared by
// every open handle of the same system store); collections keep their members by priority.
#pragma once

#include "base/private.h"

#include <string>
#include <vector>

#include "capi/cert/cert_impl.h"

namespace trv::capi {

// One certificate or CRL in a store.
struct Entry {
    std::shared_ptr<ElementData> data;
    std::shared_ptr<PropertySet> props;
    uint64_t seq = 0;  // increases with every addition: the order of enumeration
};

struct StoreContent {
    std::vector<Entry> certs;
    std::vector<Entry> crls;
    uint64_t nextSeq = 1;
    std::string dir;  // empty for memory stores
    bool persistent() const { return !dir.empty(); }
};

struct Member {
    StoreImpl* store;
    DWORD flags;
    DWORD priority;
    uint64_t order;
};

struct StoreImpl {
    enum Kind { kMemory, kSystem, kCollection } kind = kMemory;
    bool readOnly = false;
    std::shared_ptr<StoreContent> content;  // null for collections
    std::vector<Member> members;            // collections only
    uint64_t nextOrder = 0;
    int refs = 1;     // one for the open handles, plus contexts handed out and collections
    int handles = 1;  // CertOpenStore and CertDuplicateStore not yet matched by a close
};

// Files of system stores (store_file.cpp).
void load_store_dir(StoreContent& content, const std::shared_ptr<StoreContent>& self);
void write_element(const StoreContent& content, const Entry& entry, bool isCrl);
void write_props(const StoreContent& content, const Entry& entry);
void remove_element(const StoreContent& content, const Entry& entry, bool isCrl);

}  // namespace trv::capi
