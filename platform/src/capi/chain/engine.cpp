// Chain engines: the stores a chain may be built from and the anchors it may end at. Engines are
// opaque handles that are never reused; the two default engines need no handle of their own.
#include <algorithm>
#include <string_view>

#include "base/guarded.h"
#include "base/handles.h"
#include "base/thread_memo.h"
#include "capi/cert/store_impl.h"
#include "capi/chain/chain_impl.h"
#include "support/work.h"

namespace trv::chain {

namespace {

HandleTable<Engine, HCERTCHAINENGINE>& engines() {
    static HandleTable<Engine, HCERTCHAINENGINE> table;
    return table;
}

}  // namespace

SignatureCache::Key SignatureCache::key_of(const Thumb& subject, const Thumb& issuer) {
    Key k;
    std::copy(subject.begin(), subject.end(), k.begin());
    std::copy(issuer.begin(), issuer.end(), k.begin() + subject.size());
    return k;
}

size_t SignatureCache::KeyHash::operator()(const Key& k) const {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

namespace {

// The same element, or another parse of the same bytes.
bool same_element(const trv::capi::ElementData& kept, const trv::capi::ElementData& e) {
    return &kept == &e || (kept.encoded.size() == e.encoded.size() &&
                           std::equal(kept.encoded.begin(), kept.encoded.end(), e.encoded.begin()));
}

}  // namespace

bool SignatureCache::find(const Element& subject, const Thumb& subject_thumb, const Element& issuer,
                          const Thumb& issuer_thumb, bool& verdict) const {
    const Key key = key_of(subject_thumb, issuer_thumb);
    trv::work::Count(trv::work::Event::kChainVerdictKeyBytes, key.size());
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_verdicts.find(key);
    if (it == m_verdicts.end() || !same_element(*it->second.subject, *subject) ||
        !same_element(*it->second.issuer, *issuer)) {
        return false;
    }
    verdict = it->second.verdict;
    return true;
}

void SignatureCache::store(const Element& subject, const Thumb& subject_thumb,
                           const Element& issuer, const Thumb& issuer_thumb, bool verdict) {
    const Key key = key_of(subject_thumb, issuer_thumb);
    trv::work::Count(trv::work::Event::kChainVerdictKeyBytes, key.size());
    Entry e;
    e.verdict = verdict;
    e.subject = subject;
    e.issuer = issuer;
    // What the entry keeps alive: both encodings and their parsed views.
    const size_t n =
        subject->encoded.size() + subject->blockBytes + issuer->encoded.size() + issuer->blockBytes;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_verdicts.size() >= kMaxEntries || m_bytes + n > kMaxBytes) {
        m_verdicts.clear();
        m_bytes = 0;
    }
    auto it = m_verdicts.find(key);
    if (it != m_verdicts.end()) {
        // Another pair under the same thumbprints (a collision): the latest stays.
        m_bytes -= it->second.bytes;
        it->second = std::move(e);
    } else {
        it = m_verdicts.emplace(key, std::move(e)).first;
    }
    it->second.bytes = n;
    m_bytes += n;
}

SignatureCache& signature_cache() {
    static auto* cache = new SignatureCache();  // never destroyed, as the default engines
    return *cache;
}

namespace {

StoreRef open_system(DWORD location, const wchar_t* name) {
    // A system store that was never created holds nothing; that is no error here.
    return StoreRef(
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                      location | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG, name));
}

// The system store sets this thread's builds opened last, one per location and kind, under one
// home: engines made for one validation each would otherwise open every set again at their first
// build, though the call they are made in (CallStores) already holds the same opens.
struct OpenedSets {
    struct Set {
        DWORD location = 0;
        bool roots = false;
        std::shared_ptr<const SystemStores::Stores> stores;
    };
    std::string home;
    std::vector<Set> sets;  // at most one per location and kind: four
};

// Whether the content of every store of the set is one this thread's call opened (CallStores),
// so that an open now would hand back the same content. Else the set is opened again (checking
// the directories once, as the call's first open does), so that the rest of the call shares it.
bool held_by_call(const SystemStores::Stores& stores) {
    return std::all_of(stores.begin(), stores.end(), [](const StoreRef& s) {
        return trv::capi::system_store_held_by_call(s.get());
    });
}

std::shared_ptr<const SystemStores::Stores> call_set(DWORD location, bool roots,
                                                     const std::string& home) {
    OpenedSets* memo = ThreadMemo<OpenedSets>::get();
    if (memo == nullptr || memo->home != home) {
        return nullptr;
    }
    for (const OpenedSets::Set& s : memo->sets) {
        if (s.location == location && s.roots == roots) {
            return held_by_call(*s.stores) ? s.stores : nullptr;
        }
    }
    return nullptr;
}

void remember_set(DWORD location, bool roots, const std::string& home,
                  const std::shared_ptr<const SystemStores::Stores>& stores) {
    OpenedSets* memo = ThreadMemo<OpenedSets>::get();
    if (memo == nullptr) {
        return;
    }
    if (memo->home != home) {
        memo->sets.clear();
        memo->home = home;
    }
    for (OpenedSets::Set& s : memo->sets) {
        if (s.location == location && s.roots == roots) {
            s.stores = stores;
            return;
        }
    }
    memo->sets.push_back({location, roots, stores});
}

}  // namespace

std::shared_ptr<const SystemStores::Stores> SystemStores::of(DWORD location, bool roots,
                                                             const std::string& home) const {
    const std::pair<DWORD, bool> key(location, roots);
    // Each set serves a build only while every store of it is what its directory holds now.
    auto current = [](const std::shared_ptr<const Stores>& stores) {
        return stores && std::all_of(stores->begin(), stores->end(), [](const StoreRef& s) {
                   return trv::capi::system_store_current(s.get());
               });
    };
    {
        std::shared_lock<std::shared_mutex> lock(m_mutex);
        if (home == m_home) {
            auto it = m_open.find(key);
            if (it != m_open.end() && current(it->second)) {
                return it->second;
            }
        }
    }
    // Kept for this engine's next builds, under the home it was opened in.
    auto keep = [&](std::shared_ptr<const Stores> set) {
        std::unique_lock<std::shared_mutex> lock(m_mutex);
        if (home != m_home) {
            m_open.clear();
            m_home = home;
        }
        m_open[key] = set;
        return set;
    };
    // A set another engine's build opened within this call: the same contents an open would give
    // now, since the call's opens stand for every open of those stores until the call ends.
    if (std::shared_ptr<const Stores> shared = call_set(location, roots, home)) {
        return keep(std::move(shared));
    }
    trv::work::Count(trv::work::Event::kSystemStoreSetsOpened);
    // Opened outside the lock: builds of the other sets go on meanwhile.
    auto opened = std::make_shared<Stores>();
    const std::vector<const wchar_t*> names =
        roots ? std::vector<const wchar_t*>{L"Root"} : std::vector<const wchar_t*>{L"CA", L"My"};
    for (const wchar_t* name : names) {
        if (StoreRef s = open_system(location, name)) {
            opened->push_back(std::move(s));
        }
    }
    // A set short of a store that failed to open is not offered to other engines.
    if (opened->size() == names.size()) {
        remember_set(location, roots, home, opened);
    }
    return keep(std::move(opened));
}

StoreRef duplicate_store(HCERTSTORE h) {
    HCERTSTORE dup = CertDuplicateStore(h);
    if (dup == nullptr) {
        fail(HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
    }
    return StoreRef(dup);
}

std::shared_ptr<const Engine> engine_of(HCERTCHAINENGINE h) {
    if (h == HCCE_CURRENT_USER || h == HCCE_LOCAL_MACHINE) {
        // They keep system stores open and outlive static destructors, as the store table does.
        static const auto* current_user =
            new std::shared_ptr<const Engine>(std::make_shared<const Engine>());
        static const auto* local_machine = [] {
            auto e = std::make_shared<Engine>();
            e->local_machine = true;
            return new std::shared_ptr<const Engine>(std::move(e));
        }();
        return h == HCCE_CURRENT_USER ? *current_user : *local_machine;
    }
    return engines().get(h);
}

}  // namespace trv::chain

using namespace trv::chain;

BOOL WINAPI CertCreateCertificateChainEngine(PCERT_CHAIN_ENGINE_CONFIG pConfig,
                                             HCERTCHAINENGINE* phChainEngine) {
    if (phChainEngine != nullptr) {
        *phChainEngine = nullptr;
    }
    return trv::guarded([&] {
        if (pConfig == nullptr || phChainEngine == nullptr ||
            (pConfig->cbSize != CERT_CHAIN_ENGINE_CONFIG_CLASSIC_SIZE &&
             pConfig->cbSize < sizeof(CERT_CHAIN_ENGINE_CONFIG)) ||
            (pConfig->cAdditionalStore != 0 && pConfig->rghAdditionalStore == nullptr)) {
            trv::fail(E_INVALIDARG);
        }
        auto engine = std::make_shared<Engine>();
        engine->local_machine = (pConfig->dwFlags & CERT_CHAIN_USE_LOCAL_MACHINE_STORE) != 0;
        engine->url_timeout = pConfig->dwUrlRetrievalTimeout;
        auto take = [](HCERTSTORE h) { return h == nullptr ? StoreRef() : duplicate_store(h); };
        engine->restricted_root = take(pConfig->hRestrictedRoot);
        engine->restricted_other = take(pConfig->hRestrictedOther);
        for (DWORD i = 0; i < pConfig->cAdditionalStore; ++i) {
            if (pConfig->rghAdditionalStore[i] == nullptr) {
                trv::fail(E_INVALIDARG);
            }
            engine->additional.push_back(duplicate_store(pConfig->rghAdditionalStore[i]));
        }
        if (pConfig->cbSize >= sizeof(CERT_CHAIN_ENGINE_CONFIG)) {
            engine->exclusive_root = take(pConfig->hExclusiveRoot);
            engine->exclusive_people = take(pConfig->hExclusiveTrustedPeople);
        }
        *phChainEngine = engines().add(std::move(engine));
        trv::work::Count(trv::work::Event::kChainEnginesMade);
    });
}

void WINAPI CertFreeCertificateChainEngine(HCERTCHAINENGINE hChainEngine) {
    if (hChainEngine == HCCE_CURRENT_USER || hChainEngine == HCCE_LOCAL_MACHINE) {
        return;
    }
    // A chain built with the engine keeps its own references, so the engine may go at once.
    trv::guarded([&] { engines().remove(hChainEngine); });
}
