// Chain contexts handed to callers: reference-counted, looked up before every use so that a freed
// or forged pointer is an error, never a dereference.
#include <mutex>
#include <unordered_map>

#include "base/guarded.h"
#include "capi/chain/chain_impl.h"

namespace trv::chain {

namespace {

// Split by the context's address: each verification builds, copies and frees chains of its own,
// and threads doing so at once would otherwise queue on one lock and pass its line around.
struct alignas(64) Registry {
    using Live = std::unordered_map<const CERT_CHAIN_CONTEXT*, ChainObject*>;
    std::mutex mutex;
    Live live;
    // Entries of freed chains, taken again by the next chains published: a verification builds
    // and frees several, and each would otherwise allocate its entry anew.
    static constexpr size_t kSpare = 4;
    Live::node_type spare[kSpare];
    size_t spares = 0;
};
constexpr size_t kRegistryShards = 64;

Registry& registry(PCCERT_CHAIN_CONTEXT p) {
    static Registry shards[kRegistryShards];
    const uint64_t mixed =
        static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull;
    return shards[mixed >> 58];  // the top 6 bits: one of 64
}

// Called with registry(p)'s lock held.
ChainObject* live_chain(PCCERT_CHAIN_CONTEXT p) {
    auto it = registry(p).live.find(p);
    if (p == nullptr || it == registry(p).live.end()) {
        fail(E_INVALIDARG);
    }
    return it->second;
}

// A usage or issuance request: a known match type and no null identifier.
void check_usage_match(const CERT_USAGE_MATCH& match) {
    if ((match.dwType != USAGE_MATCH_TYPE_AND && match.dwType != USAGE_MATCH_TYPE_OR) ||
        (match.Usage.cUsageIdentifier != 0 && match.Usage.rgpszUsageIdentifier == nullptr)) {
        fail(E_INVALIDARG);
    }
    for (DWORD i = 0; i < match.Usage.cUsageIdentifier; ++i) {
        if (match.Usage.rgpszUsageIdentifier[i] == nullptr) {
            fail(E_INVALIDARG);
        }
    }
}

}  // namespace

ChainObject::~ChainObject() {
    for (CERT_CHAIN_ELEMENT& e : elements) {
        if (e.pCertContext != nullptr) {
            CertFreeCertificateContext(e.pCertContext);
        }
    }
    for (auto& r : revocations) {
        if (r->crl.pBaseCrlContext != nullptr) {
            CertFreeCRLContext(r->crl.pBaseCrlContext);
        }
        if (r->crl.pDeltaCrlContext != nullptr) {
            CertFreeCRLContext(r->crl.pDeltaCrlContext);
        }
    }
}

void check_live_chain(PCCERT_CHAIN_CONTEXT p) {
    std::lock_guard<std::mutex> lock(registry(p).mutex);
    live_chain(p);
}

PCCERT_CHAIN_CONTEXT publish_chain(std::unique_ptr<ChainObject> chain) {
    PCCERT_CHAIN_CONTEXT p = &chain->ctx;
    Registry& r = registry(p);
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.spares > 0) {
        Registry::Live::node_type& entry = r.spare[--r.spares];
        entry.key() = p;
        entry.mapped() = chain.get();
        // p is new (a live chain has another address): the entry goes in.
        if (!r.live.insert(std::move(entry)).inserted) {
            fail(E_UNEXPECTED);
        }
    } else {
        r.live[p] = chain.get();
    }
    chain.release();  // owned by the registry now
    return p;
}

}  // namespace trv::chain

using namespace trv::chain;

BOOL WINAPI CertGetCertificateChain(HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext,
                                    LPFILETIME pTime, HCERTSTORE hAdditionalStore,
                                    PCERT_CHAIN_PARA pChainPara, DWORD dwFlags, LPVOID,
                                    PCCERT_CHAIN_CONTEXT* ppChainContext) {
    if (ppChainContext != nullptr) {
        *ppChainContext = nullptr;
    }
    return trv::guarded([&] {
        if (pCertContext == nullptr || ppChainContext == nullptr || pChainPara == nullptr ||
            pChainPara->cbSize < CERT_CHAIN_PARA_CLASSIC_SIZE) {
            trv::fail(E_INVALIDARG);
        }
        const CERT_USAGE_MATCH& usage = pChainPara->RequestedUsage;
        check_usage_match(usage);
        std::shared_ptr<const Engine> engine = engine_of(hChainEngine);
        BuildRequest request;
        request.engine = engine.get();
        request.cert = pCertContext;
        FILETIME now{};
        if (pTime == nullptr) {
            GetSystemTimeAsFileTime(&now);
        }
        request.time = filetime_value(pTime != nullptr ? *pTime : now);
        request.extra = hAdditionalStore;
        request.usage = usage.Usage.cUsageIdentifier != 0 ? &usage : nullptr;
        request.flags = dwFlags;
        request.url_timeout = engine->url_timeout;
        if (pChainPara->cbSize >= offsetof(CERT_CHAIN_PARA, dwUrlRetrievalTimeout)) {
            const CERT_USAGE_MATCH& issuance = pChainPara->RequestedIssuancePolicy;
            check_usage_match(issuance);
            request.issuance = issuance.Usage.cUsageIdentifier != 0 ? &issuance : nullptr;
        }
        if (pChainPara->cbSize >= offsetof(CERT_CHAIN_PARA, fCheckRevocationFreshnessTime) &&
            pChainPara->dwUrlRetrievalTimeout != 0) {
            request.url_timeout = pChainPara->dwUrlRetrievalTimeout;
        }
        *ppChainContext = publish_chain(build_chain(request));
    });
}

void WINAPI CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext) {
    if (pChainContext == nullptr) {
        return;
    }
    trv::guarded([&] {
        ChainObject* dead = nullptr;
        Registry::Live::node_type entry;  // freed outside the lock when not kept
        {
            Registry& r = registry(pChainContext);
            std::lock_guard<std::mutex> lock(r.mutex);
            ChainObject* chain = live_chain(pChainContext);
            if (--chain->refs == 0) {
                entry = r.live.extract(pChainContext);
                if (r.spares < Registry::kSpare) {
                    r.spare[r.spares++] = std::move(entry);
                }
                dead = chain;
            }
        }
        delete dead;  // outside the lock: it frees certificate and CRL contexts
    });
}

PCCERT_CHAIN_CONTEXT WINAPI CertDuplicateCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext) {
    PCCERT_CHAIN_CONTEXT result = nullptr;
    trv::guarded([&] {
        std::lock_guard<std::mutex> lock(registry(pChainContext).mutex);
        ++live_chain(pChainContext)->refs;
        result = pChainContext;
    });
    return result;
}
