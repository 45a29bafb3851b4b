/*
 * Supplies the certificates, CRLs and known OCSP responses that a chain is checked with while a
 * signature is made or enhanced. The constructor keeps the stores it is given, chainEngine turns
 * the root store into a chain engine, and crlStore joins the message's, the user's and the
 * caller's stores into one collection. That collection is built on first use and kept until
 * putAdditionalStore drops it, so a new store reaches the CRL search only by way of that method.
 * Failures are thrown, except that a message store or CA store that does not open is left out.
 */
#include "validation/evidence/initial.h"

#include <cstring>

#include "atl/atlexcept.h"
#include "validation/engine/trace.h"

CInitialValidation::CInitialValidation(
    void* message, ATL2::CCertStore& store, _CADES_PROXY_PARA* proxySettings,
    ATL2::CCertStore* additionalCrlStore,
    std::list<Trovane::PKI::OCSP::Client::CResponse>* ocspResponses, ATL2::CCertStore* rootStore,
    unsigned int flags)
    : m_message(message),
      m_store(store),
      m_proxy(proxySettings),
      m_ocspResponses(ocspResponses),
      m_flags(flags) {
    // A null pointer and an empty store both leave the member empty, so later methods need only
    // the IsEmpty test.
    if (additionalCrlStore != nullptr && !additionalCrlStore->IsEmpty()) {
        m_additionalCrlStore = *additionalCrlStore;
    }
    if (rootStore != nullptr && !rootStore->IsEmpty()) {
        m_rootStore = *rootStore;
    }
}

HCERTCHAINENGINE CInitialValidation::chainEngine() {
    CERT_CHAIN_ENGINE_CONFIG config;
    std::memset(&config, 0, sizeof(config));
    // CryptoAPI learns from cbSize which trailing fields the structure has, so hExclusiveRoot
    // counts only with the full size set below.
    config.cbSize = CERT_CHAIN_ENGINE_CONFIG_CLASSIC_SIZE;
    if (!m_rootStore.IsEmpty()) {
        config.cbSize = sizeof(CERT_CHAIN_ENGINE_CONFIG);
        config.hExclusiveRoot = m_rootStore.GetHandle();
    }
    HCERTCHAINENGINE engine = nullptr;
    if (!CertCreateCertificateChainEngine(&config, &engine)) {
        // A null engine is the default one, with none of the restrictions asked for: never hand
        // it out for a failure, even one that left no last error.
        HRESULT hr = trv::hresult_of_last_error();
        if (engine != nullptr) {
            CertFreeCertificateChainEngine(engine);
        }
        VTRACE("Assert FAILED: SUCCEEDED(hr)\n");
        ATL::AtlThrow(hr);
    }
    return engine;
}

ATL2::CCertStore CInitialValidation::crlStore() {
    if (m_crlStore.IsEmpty()) {
        // The collection is built in a local and kept only once complete: a throw leaves
        // m_crlStore empty and the next call builds it again.
        ATL2::CCertStore built = BuildCrlStore(m_message, m_store);
        if (!m_additionalCrlStore.IsEmpty()) {
            HRESULT hr = built.AddStoreToCollection(m_additionalCrlStore, 0, 0);
            if (hr != S_OK) {
                VTRACE("Exception thrown: hr\n");
                ATL::AtlThrow(hr);
            }
        }
        m_crlStore = built;
    }
    return m_crlStore;
}

void CInitialValidation::putAdditionalStore(ATL2::CCertStore& store) {
    // The kept collection was made over the previous store, so it is dropped even when the same
    // store object is passed in.
    m_crlStore.Destroy();
    if (&store != &m_store) {
        m_store = store;
    }
}

ATL2::CCertStore BuildCrlStore(void* message, ATL2::CCertStore& store) {
    ATL2::CCertStore messageStore;
    bool haveMessage = false;
    if (message != nullptr) {
        haveMessage = messageStore.Open(CERT_STORE_PROV_MSG, ATL2::kDefaultEncoding,
                                        ATL2::EmptyProv, CERT_STORE_READONLY_FLAG, message) == S_OK;
    }
    ATL2::CCertStore caStore;
    bool haveCa =
        caStore.Open(CERT_STORE_PROV_SYSTEM_W, 0, ATL2::EmptyProv,
                     CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, L"CA") == S_OK;
    ATL2::CCertStore collection;
    HRESULT hr = collection.Open(CERT_STORE_PROV_COLLECTION, 0, ATL2::EmptyProv, 0, nullptr);
    if (hr != S_OK) {
        VTRACE("Exception thrown: hr\n");
        ATL::AtlThrow(hr);
    }
    if (haveMessage) {
        // The results for the message and CA stores are ignored because both are optional; only
        // the collection itself and the caller's store are required.
        collection.AddStoreToCollection(messageStore, 0, 0);
    }
    if (haveCa) {
        collection.AddStoreToCollection(caStore, 0, 0);
    }
    hr = collection.AddStoreToCollection(store, 0, 0);
    if (hr != S_OK) {
        VTRACE("Exception thrown: hr\n");
        ATL::AtlThrow(hr);
    }
    return collection;
}
