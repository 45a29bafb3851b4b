/*
 * Limits chain building to the stores a signature's evidence allows, then checks that what a
 * validation used belongs to that evidence. CEvidencedValidation picks engines and stores by
 * valuesRequired and refsRequired; what it builds is kept in m_collection, which clones share, and
 * is remade when a handle it was built from changes. CEvidenceMatch receives the chain elements
 * and CRLs used and returns a failure for one the evidence lacks. With neither flag set, downloads
 * are allowed and certificates and CRLs pass unchecked. Both classes hold referencedData as a
 * plain pointer, so it must be set before use and outlive them.
 */
#include "validation/evidence/evidenced.h"

#include <cstring>

#include "atl/atlexcept.h"
#include "validation/engine/trace.h"

// ---- CEvidencedValidation ----

HCERTCHAINENGINE CEvidencedValidation::chainEngine() {
    CERT_CHAIN_ENGINE_CONFIG config;
    std::memset(&config, 0, sizeof(config));
    HCERTSTORE other = referencedData->restrictedOther();
    if (referencedData->trustPoints != nullptr) {
        // hExclusiveRoot lies beyond the classic part of the structure, so the full size has to be
        // announced for the field to be read.
        config.cbSize = sizeof(CERT_CHAIN_ENGINE_CONFIG);
        config.hExclusiveRoot = referencedData->exclusiveRoot();
        config.cAdditionalStore = 1;
        // Points at the local variable, which is enough because the array is read during the
        // create call below.
        config.rghAdditionalStore = &other;
    } else {
        config.cbSize = CERT_CHAIN_ENGINE_CONFIG_CLASSIC_SIZE;
        config.hRestrictedRoot = referencedData->restrictedRoot();
        config.hRestrictedTrust = other;
        config.hRestrictedOther = other;
    }
    HCERTCHAINENGINE engine = nullptr;
    if (!CertCreateCertificateChainEngine(&config, &engine) || engine == nullptr) {
        // A null engine would be the default one, free of every restriction above.
        HRESULT hr = trv::hresult_of_last_error();
        // AtlThrow does not return, so a handle that came with a failed call has to be freed
        // first.
        if (engine != nullptr) {
            CertFreeCertificateChainEngine(engine);
        }
        VTRACE("Assert FAILED: SUCCEEDED(hr)\n");
        ATL::AtlThrow(hr);
    }
    return engine;
}

std::shared_ptr<void> CEvidencedValidation::buildEngine() {
    // The stores chainEngine() would make an engine of now; the engine holds its own references
    // to them, so a handle seen again is the same store.
    const bool trustPoints = referencedData->trustPoints != nullptr;
    HCERTSTORE other = referencedData->restrictedOther();
    HCERTSTORE root =
        trustPoints ? referencedData->exclusiveRoot() : referencedData->restrictedRoot();
    Collection& c = *m_collection;
    if (!c.engine || c.engineData != referencedData || c.engineTrustPoints != trustPoints ||
        c.engineRoot != root || c.engineOther != other) {
        // The qualified call reaches the base version; an unqualified one would recurse. The key
        // fields are written after it, so if it throws, the old engine keeps its old key and the
        // next call tries again.
        c.engine = IEvidenceSource::buildEngine();
        c.engineData = referencedData;
        c.engineTrustPoints = trustPoints;
        c.engineRoot = root;
        c.engineOther = other;
    }
    // The caller shares ownership: an engine it still uses stays alive when a later call replaces
    // the kept one.
    return c.engine;
}

ATL2::CCertStore CEvidencedValidation::makeCollection() {
    ATL2::CCertStore collection;
    HRESULT hr = collection.Open(CERT_STORE_PROV_COLLECTION, 0, ATL2::EmptyProv, 0, nullptr);
    // Anything but S_OK counts as failure here, other success codes included, so an incomplete
    // collection is not returned.
    if (hr == S_OK) {
        hr = collection.AddStoreToCollection(referencedData->allCerts, 0, 0);
    }
    if (hr == S_OK && !additionalStore.IsEmpty()) {
        hr = collection.AddStoreToCollection(additionalStore, 0, 0);
    }
    if (hr != S_OK) {
        VTRACE("Exception thrown: hr\n");
        ATL::AtlThrow(hr);
    }
    return collection;
}

ATL2::CCertStore CEvidencedValidation::store() {
    // V and R together give the certificates both referenced and embedded, V alone the embedded
    // ones, R alone the referenced ones. With neither, the answer is the wide view of allCerts and
    // additionalStore.
    const bool v = referencedData->valuesRequired;
    const bool r = referencedData->refsRequired;
    if (v && r) {
        return referencedData->referencedEmbeddedCerts;
    }
    if (v) {
        return referencedData->embeddedCerts;
    }
    if (r) {
        return referencedData->referencedCerts;
    }
    // The same members make the same view: made again only when a member was replaced.
    Collection& c = *m_collection;
    // Handles are compared, not contents: a certificate added to allCerts shows through the
    // existing view, while another store put in its place changes the handle and forces a new
    // view.
    if (c.store.IsEmpty() || c.allCerts != referencedData->allCerts.GetHandle() ||
        c.additional != additionalStore.GetHandle()) {
        c.store = makeCollection();
        c.allCerts = referencedData->allCerts.GetHandle();
        c.additional = additionalStore.GetHandle();
    }
    return c.store;
}

ATL2::CCertStore CEvidencedValidation::crlStore() {
    // V alone does not narrow the CRLs: the wide view below is still answered, and
    // CEvidenceMatch::appendCrl() is what refuses a CRL outside referencedCerts.
    if (referencedData->refsRequired) {
        return referencedData->referencedCerts;
    }
    // The CRLs of the revocation values too: one still current at the validation time answers
    // without a download (one past its nextUpdate is passed over by the CRL check). As in
    // store(), the same members make the same view: made again only when a member was replaced.
    Collection& c = *m_collection;
    if (!c.crls.IsEmpty() && c.crlAllCerts == referencedData->allCerts.GetHandle() &&
        c.crlAdditional == additionalStore.GetHandle() &&
        c.crlReferenced == referencedData->referencedCerts.GetHandle()) {
        return c.crls;
    }
    // A collection of its own, not the one kept for store(): adding referencedCerts to that one
    // would widen the certificates store() answers with.
    ATL2::CCertStore collection = makeCollection();
    if (!referencedData->referencedCerts.IsEmpty()) {
        HRESULT hr = collection.AddStoreToCollection(referencedData->referencedCerts, 0, 0);
        if (hr != S_OK) {
            VTRACE("Exception thrown: hr\n");
            ATL::AtlThrow(hr);
        }
    }
    // Kept only once complete; a throw above leaves the earlier view and its key matching each
    // other.
    c.crls = collection;
    c.crlAllCerts = referencedData->allCerts.GetHandle();
    c.crlAdditional = additionalStore.GetHandle();
    c.crlReferenced = referencedData->referencedCerts.GetHandle();
    return collection;
}

bool CEvidencedValidation::isDownloadAllowed() {
    // The exact opposite of useStoreOnly(); a change to one condition must be made in both.
    return !referencedData->valuesRequired && !referencedData->refsRequired;
}

bool CEvidencedValidation::useStoreOnly() {
    return referencedData->valuesRequired || referencedData->refsRequired;
}

_CADES_PROXY_PARA* CEvidencedValidation::ocspProxyPara() {
    if (!isDownloadAllowed()) {
        VTRACE("Proxy para must not be required when download is prohibited");
        ATL::AtlThrow(E_UNEXPECTED);
    }
    return proxyPara;
}

void CEvidencedValidation::putAdditionalStore(ATL2::CCertStore& store) {
    // The store passed in may be this very member, and then nothing is done. Each clone has its
    // own additionalStore but shares the kept views, so clones with different stores replace each
    // other's view, each still getting one that matches its own handles.
    if (&store != &additionalStore) {
        additionalStore = store;
    }
}

// ---- CEvidenceMatch ----

HRESULT CEvidenceMatch::checkCertificate(const CERT_CONTEXT* cert) {
    VTRACE("#start#\n");
    ReferencedValidationData& data = *referencedData;
    if (!data.valuesRequired && !data.refsRequired) {
        VTRACE("#success#\n");
        return S_OK;
    }
    HCERTSTORE restricted = data.restrictedOther();
    HRESULT hr = E_FAIL;
    if (restricted != nullptr) {
        // Cleared so that an error left by an earlier call is not reported as the result of this
        // search.
        CSP_SetLastError(0);
        PCCERT_CONTEXT found = CertFindCertificateInStore(restricted, ATL2::kDefaultEncoding, 0,
                                                          CERT_FIND_EXISTING, cert, nullptr);
        if (found != nullptr) {
            CertFreeCertificateContext(found);
            VTRACE("#success#\n");
            return S_OK;
        }
        // Not found is a failure, whatever error the search left behind.
        hr = Trovane::LastErrorAsHresult();
        // Without this, a search that set no error would turn "not found" into S_OK, and the
        // certificate would be accepted.
        if (hr == S_OK) {
            hr = CRYPT_E_NOT_FOUND;
        }
    }
    // The signer's own certificate may be missing from the restricted store. With R alone,
    // matching signerCert is enough; with V, it must also be found in referencedEmbeddedCerts,
    // otherwise the error from the first search is returned.
    if (!data.signerCert.IsEmpty() &&
        CertCompareCertificate(ATL2::kDefaultEncoding, cert->pCertInfo,
                               data.signerCert->pCertInfo)) {
        if (!data.valuesRequired) {
            VTRACE("#success#\n");
            return S_OK;
        }
        if (!data.referencedEmbeddedCerts.IsEmpty()) {
            PCCERT_CONTEXT found = CertFindCertificateInStore(
                data.referencedEmbeddedCerts, ATL2::kDefaultEncoding, 0, CERT_FIND_EXISTING,
                data.signerCert.GetHandle(), nullptr);
            if (found != nullptr) {
                CertFreeCertificateContext(found);
                VTRACE("#success#\n");
                return S_OK;
            }
        }
    }
    VTRACE("#failure# HRESULT: (0x%08x)\n", static_cast<unsigned>(hr));
    VTRACE(
        "Certificate, which was used for signature verification, is not in referenced "
        "certificate values\n");
    return hr;
}

HRESULT CEvidenceMatch::firstElement(CERT_CHAIN_ELEMENT* e, CERT_CHAIN_ELEMENT*, unsigned int,
                                     unsigned int) {
    VTRACE("#start#\n");
    return checkCertificate(e->pCertContext);
}
HRESULT CEvidenceMatch::middleElement(CERT_CHAIN_ELEMENT* e, CERT_CHAIN_ELEMENT*, unsigned int,
                                      unsigned int) {
    VTRACE("#start#\n");
    return checkCertificate(e->pCertContext);
}
HRESULT CEvidenceMatch::lastElement(CERT_CHAIN_ELEMENT* e, unsigned int, unsigned int) {
    VTRACE("#start#\n");
    // The end of the chain is held to the same rule as the other elements: a root that the
    // evidence lacks fails too.
    return checkCertificate(e->pCertContext);
}

HRESULT CEvidenceMatch::appendCrl(ATL2::CCRLContext& crl, const CERT_CONTEXT*) {
    VTRACE("#start#\n");
    ReferencedValidationData& data = *referencedData;
    if (!data.valuesRequired && !data.refsRequired) {
        VTRACE("#success#\n");
        return S_OK;
    }
    if (!data.referencedCerts.IsEmpty() && !crl.IsEmpty()) {
        PCCRL_CONTEXT previous = nullptr;
        while (true) {
            PCCRL_CONTEXT next = CertFindCRLInStore(data.referencedCerts, 0, 0, CRL_FIND_EXISTING,
                                                    crl.GetHandle(), previous);
            if (next == nullptr) {
                break;
            }
            // The find call frees the context passed as previous, so the loop must not free it
            // itself.
            previous = next;
            // The search can return a CRL that is similar but not the same, so the encodings
            // decide. Lengths go first: with 900 bytes against 1000, memcmp is not reached and
            // cannot read past the shorter one.
            if (next->cbCrlEncoded == crl->cbCrlEncoded &&
                std::memcmp(next->pbCrlEncoded, crl->pbCrlEncoded, next->cbCrlEncoded) == 0) {
                // Leaving early means no further find call will release this context.
                CertFreeCRLContext(next);
                VTRACE("#success#\n");
                return S_OK;
            }
        }
    }
    VTRACE("#failure# HRESULT: (0x%08x)\n", static_cast<unsigned>(CERT_E_REVOCATION_FAILURE));
    VTRACE(
        "CRL, which was used for signature verification, is not in referenced revocation "
        "values\n");
    return CERT_E_REVOCATION_FAILURE;
}

std::unique_ptr<CEvidencePoolToken> CEvidenceMatch::extractEvidencePool() {
    VTRACE("#start#\n");
    // This sink checks and collects nothing, so the token is a new one with no evidence from here.
    return std::unique_ptr<CEvidencePoolToken>(new CEvidencePoolToken);
}

void CEvidenceMatch::appendEvidencePool(std::unique_ptr<CEvidencePoolToken>) {
    // The pool handed over is destroyed on return, since the parameter owns it.
    VTRACE("#start#\n");
}
