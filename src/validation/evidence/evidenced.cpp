#include "validation/evidence/evidenced.h"

#include <cstring>

#include "atl/atlexcept.h"
#include "validation/checks/crl_check.h"
#include "validation/checks/ocsp_check.h"
#include "validation/engine/policy_verification.h"
#include "validation/engine/process.h"
#include "validation/engine/revocation.h"
#include "validation/engine/trace.h"

namespace {

bool SameEncoding(const CERT_CONTEXT* a, const CERT_CONTEXT* b) {
    return a->cbCertEncoded == b->cbCertEncoded &&
           std::memcmp(a->pbCertEncoded, b->pbCertEncoded, a->cbCertEncoded) == 0;
}

}  // namespace

// ---- CEvidencedValidation ----

HCERTCHAINENGINE CEvidencedValidation::chainEngine() {
    CERT_CHAIN_ENGINE_CONFIG config;
    std::memset(&config, 0, sizeof(config));
    HCERTSTORE other = referencedData->restrictedOther();
    if (referencedData->trustPoints != nullptr) {
        config.cbSize = sizeof(CERT_CHAIN_ENGINE_CONFIG);
        config.hExclusiveRoot = referencedData->exclusiveRoot();
        config.cAdditionalStore = 1;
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
        c.engine = IEvidenceSource::buildEngine();
        c.engineData = referencedData;
        c.engineTrustPoints = trustPoints;
        c.engineRoot = root;
        c.engineOther = other;
    }
    return c.engine;
}

ATL2::CCertStore CEvidencedValidation::makeCollection() {
    ATL2::CCertStore collection;
    HRESULT hr = collection.Open(CERT_STORE_PROV_COLLECTION, 0, ATL2::EmptyProv, 0, nullptr);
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
    if (c.store.IsEmpty() || c.allCerts != referencedData->allCerts.GetHandle() ||
        c.additional != additionalStore.GetHandle()) {
        c.store = makeCollection();
        c.allCerts = referencedData->allCerts.GetHandle();
        c.additional = additionalStore.GetHandle();
    }
    return c.store;
}

ATL2::CCertStore CEvidencedValidation::crlStore() {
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
    ATL2::CCertStore collection = makeCollection();
    if (!referencedData->referencedCerts.IsEmpty()) {
        HRESULT hr = collection.AddStoreToCollection(referencedData->referencedCerts, 0, 0);
        if (hr != S_OK) {
            VTRACE("Exception thrown: hr\n");
            ATL::AtlThrow(hr);
        }
    }
    c.crls = collection;
    c.crlAllCerts = referencedData->allCerts.GetHandle();
    c.crlAdditional = additionalStore.GetHandle();
    c.crlReferenced = referencedData->referencedCerts.GetHandle();
    return collection;
}

bool CEvidencedValidation::isDownloadAllowed() {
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
        if (hr == S_OK) {
            hr = CRYPT_E_NOT_FOUND;
        }
    }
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
            previous = next;
            if (next->cbCrlEncoded == crl->cbCrlEncoded &&
                std::memcmp(next->pbCrlEncoded, crl->pbCrlEncoded, next->cbCrlEncoded) == 0) {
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
    return std::unique_ptr<CEvidencePoolToken>(new CEvidencePoolToken);
}

void CEvidenceMatch::appendEvidencePool(std::unique_ptr<CEvidencePoolToken>) {
    VTRACE("#start#\n");
}

// ---- CTrustPointEkuVerification ----

CTrustPointEkuVerification* CTrustPointEkuVerification::clone() const {
    CTrustPointEkuVerification* copy = new CTrustPointEkuVerification(trustPoints);
    copy->endElement = endElement;
    return copy;
}

HRESULT CTrustPointEkuVerification::firstElement(CERT_CHAIN_ELEMENT* element,
                                                 CERT_CHAIN_ELEMENT* issuerElement, unsigned int,
                                                 unsigned int) {
    VTRACE("#start#\n");
    endElement = element;
    if (issuerElement == nullptr) {
        // A self-signed certificate alone is its own root: the same restriction holds for it.
        return checkRoot(element);
    }
    VTRACE("#success#\n");
    return S_OK;
}

HRESULT CTrustPointEkuVerification::lastElement(CERT_CHAIN_ELEMENT* element, unsigned int,
                                                unsigned int) {
    VTRACE("#start#\n");
    return checkRoot(element);
}

HRESULT CTrustPointEkuVerification::checkRoot(CERT_CHAIN_ELEMENT* root) {
    for (const SignaturePolicy::TrustPoint& point : trustPoints) {
        if (!point.certificate.IsEmpty() &&
            SameEncoding(point.certificate.GetHandle(), root->pCertContext)) {
            return ekuCheck(point);
        }
    }
    VTRACE("#failure# HRESULT: (0x%08x)\n", static_cast<unsigned>(CERT_E_UNTRUSTEDROOT));
    VTRACE("Root certificate is not in trust points\n");
    return CERT_E_UNTRUSTEDROOT;
}

HRESULT CTrustPointEkuVerification::ekuCheck(const SignaturePolicy::TrustPoint& trustPoint) {
    VTRACE("#start#\n");
    if (trustPoint.extendedKeyUsages.empty()) {
        VTRACE("#success#\n");
        return S_OK;
    }
    const CERT_ENHKEY_USAGE* usage =
        endElement != nullptr ? endElement->pApplicationUsage : nullptr;
    if (usage != nullptr) {
        for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
            for (const std::string& oid : trustPoint.extendedKeyUsages) {
                if (usage->rgpszUsageIdentifier[i] != nullptr &&
                    oid == usage->rgpszUsageIdentifier[i]) {
                    VTRACE("#success#\n");
                    return S_OK;
                }
            }
        }
    }
    VTRACE("#failure# HRESULT: (0x%08x)\n", static_cast<unsigned>(CERT_E_WRONG_USAGE));
    VTRACE("EKU is not found in trust point\n");
    return CERT_E_WRONG_USAGE;
}

// ---- CCadesEvidencedChainValidation ----

CCadesEvidencedChainValidation::CCadesEvidencedChainValidation(
    SignaturePolicy& policy, const Trovane::CDateTime* stampTime, long stampAccuracy,
    const Trovane::CDateTime* keyUsageTime)
    : m_policy(&policy),
      m_stampTime(stampTime != nullptr ? std::optional<Trovane::CDateTime>(*stampTime)
                                       : std::nullopt),
      m_stampAccuracy(stampAccuracy),
      m_keyUsageTime(keyUsageTime != nullptr ? std::optional<Trovane::CDateTime>(*keyUsageTime)
                                             : std::nullopt) {}

CCadesEvidencedChainValidation::~CCadesEvidencedChainValidation() = default;

std::unique_ptr<CChainValidationProcess> CCadesEvidencedChainValidation::createProcess(
    IEvidenceSource& source, IEvidenceSink& sink,
    const std::list<SignaturePolicy::TrustPoint>& trustPoints,
    SignaturePolicy::RevocationReq endCertificateRequirement,
    SignaturePolicy::RevocationReq caRequirement, bool authorizedPolicy, bool timeSync,
    bool requestFlag) {
    std::unique_ptr<CChainValidationProcess> process(
        new CChainValidationProcess(source, timeSync, requestFlag));
    process->chainObservers().push_back_held(process->singleChain());
    if (!trustPoints.empty()) {
        process->chainObservers().push_back(new CTrustPointEkuVerification(trustPoints));
    }
    process->chainObservers().push_back_held(
        process->chainStatus(CERT_TRUST_STATUS{0, 0xFFFFFFFF}));
    const Trovane::CDateTime* stampTime = m_stampTime ? &*m_stampTime : nullptr;
    // The builder owns the two checkers and places each itself where it is needed last.
    CChainRevocationCheckBuilder builder(std::unique_ptr<IRevocationChecker>(new CCrlCheck(
                                             source, sink, stampTime, m_stampAccuracy)),
                                         std::unique_ptr<IRevocationChecker>(new COcspCheck(
                                             source, sink, m_responders, stampTime, m_stampAccuracy,
                                             authorizedPolicy, timeSync, 0, nullptr, requestFlag)));
    builder.appendObservers(process->revocationObservers(), endCertificateRequirement,
                            caRequirement);
    process->chainObservers().push_back_held(sink);
    return process;
}

std::unique_ptr<CChainValidationProcess> CCadesEvidencedChainValidation::endUserValidation(
    IEvidenceSource& source, IEvidenceSink& sink, bool timeSync, bool requestFlag) {
    std::unique_ptr<CChainValidationProcess> process = createProcess(
        source, sink, m_policy->signerTrustPoints, m_policy->signerRevReq,
        SignaturePolicy::eitherCheck, m_policy->ocspAuthorizedPolicy, timeSync, requestFlag);
    FILETIME keyUsage = m_keyUsageTime ? m_keyUsageTime->getFileTime() : FILETIME{0, 0};
    process->chainObservers().push_back(new CSignaturePolicyVerification(
        m_policy->signerTrustPoints.empty() ? 0 : CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG,
        m_keyUsageTime ? &keyUsage : nullptr));
    return process;
}

std::unique_ptr<CChainValidationProcess> CCadesEvidencedChainValidation::tspValidation(
    IEvidenceSource& source, IEvidenceSink& sink, FILETIME* stampTime, bool timeSync,
    bool requestFlag) {
    std::unique_ptr<CChainValidationProcess> process =
        createProcess(source, sink, m_policy->tspTrustPoints, m_policy->tspRevReq,
                      SignaturePolicy::eitherCheck, false, timeSync, requestFlag);
    process->chainObservers().push_back(new CTspPolicyVerification(0x20000, *stampTime));
    return process;
}

std::unique_ptr<CChainValidationProcess>
CCadesEvidencedChainValidation::COcspValidationProcessBuilder::buildProcess(IEvidenceSource& source,
                                                                            IEvidenceSink& sink,
                                                                            bool requestFlag) {
    return m_owner->createProcess(source, sink, m_owner->m_policy->signerTrustPoints,
                                  SignaturePolicy::noCheck, SignaturePolicy::eitherCheck, false,
                                  false, requestFlag);
}

std::unique_ptr<CChainValidationProcess>
CCadesEvidencedChainValidation::CTspValidationProcessBuilder::buildProcess(IEvidenceSource& source,
                                                                           IEvidenceSink& sink,
                                                                           bool requestFlag) {
    return m_owner->tspValidation(source, sink, &m_stampTime, false, requestFlag);
}
