// The OCSP response as the client holds it: import, export and getters.
#include <cstring>

#include "common/oids.h"
#include "common/win32_shims.h"
#include "ocsp/response_impl.h"

namespace Trovane {
namespace PKI {
namespace OCSP {
namespace Client {

using namespace Trovane::ASN1;

namespace {

const HRESULT kHrDuplicate = HRESULT_FROM_WIN32(ERROR_OBJECT_ALREADY_EXISTS);  // an extension twice
const HRESULT kHrWrongType = HRESULT_FROM_WIN32(ERROR_UNSUPPORTED_TYPE);  // not a basic response
const HRESULT kHrNoIssuer = CRYPT_E_SIGNER_NOT_FOUND;

bool sameCertIdHashes(const CCertID& a, const CCertID& b) {
    return a.get_issuerKeyHash() == b.get_issuerKeyHash() &&
           a.get_issuerNameHash() == b.get_issuerNameHash() &&
           a.get_serialNumber() == b.get_serialNumber();
}

// Whether a response may answer the request it is imported for: its nonce is the request's, or
// neither has one (then only the time checks of the exchange speak for its freshness).
bool NonceAnswers(NonceMatch match) {
    switch (match) {
        case NonceMatch::Equal:
        case NonceMatch::BothAbsent:
            return true;
        case NonceMatch::ResponseOnly:
        case NonceMatch::RequestOnly:
        case NonceMatch::Differ:
            break;
    }
    return false;
}

}  // namespace

void CResponse::Impl::reset() {
    status = internalError;
    basic = CBasicResponse();
    additional.clear();
    crlRefs.clear();
    archiveCutoffs.clear();
    historical.clear();
    singleAdditional.clear();
    accepted.clear();
    singleCerts.clear();
    nonce.clear();
    encoded.clear();
    exchangeMark = false;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (store == nullptr) {
        ATL::AtlThrowLastWin32();
    }
    certs = ATL2::CCertStore(store);
}

void CResponse::Impl::checkImported() const {
    if (encoded.empty()) {
        ATL::AtlThrow(OCSP_E_NOT_IMPORTED);
    }
    if (status != successful) {
        ATL::AtlThrow(OCSP_E_NOT_SUCCESSFUL);
    }
}

const CSingleResponse& CResponse::Impl::single(unsigned long i) const {
    checkImported();
    const CSingleResponseList& list = basic.get_responses();
    if (i >= list.size()) {
        ATL::AtlThrow(CRYPT_E_INVALID_INDEX);
    }
    auto it = list.begin();
    std::advance(it, i);
    return *it;
}

void CResponse::Impl::importBytes(const unsigned char* pb, unsigned long cb) {
    reset();
    Trovane::CBlob bytes(pb, pb != nullptr ? cb : 0);
    CResponseMessage message;
    bool outer = true;
    try {
        message.decode(bytes);
    } catch (const ATL::CAtlException&) {
        outer = false;
    }
    if (!outer) {
        // A bare BasicOCSPResponse counts as a successful response.
        basic.decode(bytes);
        status = successful;
    } else {
        status = message.get_responseStatus();
        if (status != successful) {
            encoded = bytes;
            return;
        }
        if (message.get_responseType() == nullptr ||
            std::strcmp(message.get_responseType(), kOidOcspBasic) != 0) {
            ATL::AtlThrow(kHrWrongType);
        }
        basic.decode(*message.get_response());
    }
    size_t count = basic.get_responses().size();
    singleCerts.resize(count);
    if (const CExtensions* ext = basic.get_responseExtensions()) {
        bool haveNonce = false;
        for (const CExtension& e : *ext) {
            if (std::strcmp(e.get_extnID(), CExtNonce::kOid) == 0) {
                if (haveNonce) {
                    ATL::AtlThrow(kHrDuplicate);
                }
                haveNonce = true;
                nonce = CExtNonce(e.get_extnValue()).get_nonce();
            } else {
                additional.push_back(e);
            }
        }
    }
    indexSingles();
    if (const Trovane::CBlobList* list = basic.get_certs()) {
        if (certs.IsEmpty()) {
            ATL::AtlThrow(E_FAIL);
        }
        for (const Trovane::CBlob& der : *list) {
            ATL2::CCertContext c(CertCreateCertificateContext(
                X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.pbData(), (DWORD)der.cbData()));
            if (c.IsEmpty() ||
                !CertAddCertificateContextToStore(certs, c, CERT_STORE_ADD_USE_EXISTING, nullptr)) {
                ATL::AtlThrowLastWin32();
            }
        }
    }
    encoded = bytes;
}

void CResponse::Impl::indexSingles() {
    unsigned long i = 0;
    for (const CSingleResponse& s : basic.get_responses()) {
        if (s.get_reqCert().get_certID() == nullptr) {
            ATL::AtlThrow(CRYPT_E_NOT_FOUND);
        }
        if (s.get_nextUpdate() != nullptr && !(*s.get_nextUpdate() > s.get_thisUpdate())) {
            ATL::AtlThrow(OCSP_E_NEXT_UPDATE);
        }
        if (const CExtensions* ext = s.get_singleExtensions()) {
            for (const CExtension& e : *ext) {
                const char* oid = e.get_extnID();
                if (std::strcmp(oid, CExtHistoricalRequest::kOid) == 0) {
                    if (historical.count(i) != 0) {
                        ATL::AtlThrow(kHrDuplicate);
                    }
                    CExtHistoricalRequest h(e.get_extnValue());
                    historical.emplace(i, h);
                    if (const Trovane::CDateTime* crlTime = h.get_crlTime()) {
                        Trovane::CDateTime limit =
                            ThisUpdateLimit(ThisUpdateAccuracy(*policy),
                                            ThisUpdateAccuracyUnits(*policy), *crlTime);
                        if (s.get_thisUpdate() < limit) {
                            ATL::AtlThrow(OCSP_E_THIS_UPDATE);
                        }
                    }
                } else if (std::strcmp(oid, CExtArchiveCutoff::kOid) == 0) {
                    if (archiveCutoffs.count(i) != 0) {
                        ATL::AtlThrow(kHrDuplicate);
                    }
                    archiveCutoffs.emplace(i, CExtArchiveCutoff(e.get_extnValue()));
                    singleAdditional[i].push_back(e);
                } else if (std::strcmp(oid, CExtCrlID::kOid) == 0) {
                    if (crlRefs.count(i) != 0) {
                        ATL::AtlThrow(kHrDuplicate);
                    }
                    crlRefs.emplace(i, CExtCrlID(e.get_extnValue()));
                } else {
                    singleAdditional[i].push_back(e);
                }
            }
        }
        ++i;
    }
}

unsigned long CResponse::Impl::indexByCertID(const CCertID& id) const {
    unsigned long i = 0;
    for (const CSingleResponse& s : basic.get_responses()) {
        const CCertID* own = s.get_reqCert().get_certID();
        if (own != nullptr && sameCertIdHashes(*own, id)) {
            return i;
        }
        ++i;
    }
    return kNotFound;
}

CResponse::CResponse() : m_impl(new Impl) {
    m_impl->policy = TakeResponsePolicy(m_impl->ownedPolicy);
    m_impl->reset();
}

CResponse::CResponse(const CResponse& other) : CResponse() {
    *this = other;
}

CResponse& CResponse::operator=(const CResponse& other) {
    if (this == &other) {
        return *this;
    }
    const Trovane::CBlob bytes = other.m_impl->encoded;
    std::vector<ATL2::CCertContext> singleCerts = other.m_impl->singleCerts;
    bool mark = other.m_impl->exchangeMark;
    if (bytes.empty()) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    // A new import forgets the responder accepted for the earlier content.
    m_impl->responder.Free();
    try {
        m_impl->importBytes(bytes.pbData(), (unsigned long)bytes.cbData());
    } catch (...) {
        m_impl->reset();
        throw;
    }
    if (singleCerts.size() == m_impl->singleCerts.size()) {
        m_impl->singleCerts = singleCerts;
    }
    m_impl->exchangeMark = mark;
    return *this;
}

CResponse::~CResponse() = default;

void CResponse::Import(const unsigned char* pb, unsigned long cb, const CRequest* request) {
    Impl& m = *m_impl;
    // What a new import brings is judged afresh: the responder of the earlier content goes.
    m.responder.Free();
    try {
        m.importBytes(pb, cb);
        if (request != nullptr) {
            m.exchangeMark = RequestExchangeMark(*request);
            if (m.status == successful) {
                if (!NonceAnswers(ClassifyOcspNonce(RequestNonce(*request), m.nonce))) {
                    ATL::AtlThrow(OCSP_E_NONCE_MISMATCH);
                }
                unsigned long n = request->get_SRNumber();
                for (unsigned long k = 0; k < n; ++k) {
                    PCCERT_CONTEXT cert = RequestSRCertificate(*request, k);
                    if (cert == nullptr) {
                        continue;
                    }
                    unsigned long i = m.indexByCertID(request->get_SRCertID(k));
                    if (i != kNotFound) {
                        m.singleCerts[i].AttachCopy(cert);
                    }
                }
            }
        }
    } catch (...) {
        m.reset();
        throw;
    }
}

void CResponse::Export(unsigned char* pb, unsigned long* pcb) const {
    if (pcb == nullptr) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    if (m_impl->encoded.empty()) {
        ATL::AtlThrow(OCSP_E_NOT_IMPORTED);
    }
    CopyToCaller(m_impl->encoded, pb, pcb);
}

ResponseStatus CResponse::get_Status() const {
    if (m_impl->encoded.empty()) {
        ATL::AtlThrow(OCSP_E_NOT_IMPORTED);
    }
    return m_impl->status;
}

Trovane::CDateTime CResponse::get_ProducedAt() const {
    m_impl->checkImported();
    return m_impl->basic.get_producedAt();
}

CResponderID::Type CResponse::get_responderIDType() const {
    m_impl->checkImported();
    return m_impl->basic.get_responderID().get_type();
}

Trovane::CBlob CResponse::get_responderID() const {
    m_impl->checkImported();
    return m_impl->basic.get_responderID().get_value();
}

ALG_ID CResponse::get_SignatureAlgorithm() const {
    m_impl->checkImported();
    return m_impl->basic.get_signatureAlgorithm()->get_algId();
}

const char* CResponse::get_SignatureAlgorithmOID() const {
    m_impl->checkImported();
    return m_impl->basic.get_signatureAlgorithm()->get_algorithm();
}

Trovane::CBlob CResponse::get_SignatureAlgorithmParameters() const {
    m_impl->checkImported();
    return m_impl->basic.get_signatureAlgorithm()->get_parameters();
}

HCERTSTORE CResponse::get_Certificates() const {
    m_impl->checkImported();
    return m_impl->certs.GetHandle();
}

bool CResponse::get_HasNonce() const {
    m_impl->checkImported();
    return !m_impl->nonce.empty();
}

bool CResponse::VerifyNonce(const unsigned char* pb, unsigned long cb) const {
    return NonceAnswers(MatchNonce(Trovane::CBlob(pb, pb != nullptr ? cb : 0)));
}

NonceMatch CResponse::MatchNonce(const Trovane::CBlob& requestNonce) const {
    m_impl->checkImported();
    return ClassifyOcspNonce(requestNonce, m_impl->nonce);
}

const CExtensions& CResponse::get_AdditionalExtensions() const {
    m_impl->checkImported();
    return m_impl->additional;
}

const CBasicResponse& CResponse::get_BasicResponse() const {
    m_impl->checkImported();
    return m_impl->basic;
}

unsigned long CResponse::get_SRNumber() const {
    m_impl->checkImported();
    return (unsigned long)m_impl->basic.get_responses().size();
}

CCertID CResponse::get_SRCertID(unsigned long i) const {
    return *m_impl->single(i).get_reqCert().get_certID();
}

uint32_t CResponse::get_SRStatus(unsigned long i) const {
    return m_impl->single(i).get_certStatus().get_type();
}

const Trovane::CDateTime* CResponse::get_SRRevTime(unsigned long i) const {
    return m_impl->single(i).get_certStatus().get_revocationTime();
}

const CrlReason* CResponse::get_SRRevReason(unsigned long i) const {
    return m_impl->single(i).get_certStatus().get_revocationReason();
}

Trovane::CDateTime CResponse::get_SRThisUpdate(unsigned long i) const {
    return m_impl->single(i).get_thisUpdate();
}

const Trovane::CDateTime* CResponse::get_SRNextUpdate(unsigned long i) const {
    return m_impl->single(i).get_nextUpdate();
}

const Trovane::CDateTime* CResponse::get_SRArchiveCutoff(unsigned long i) const {
    m_impl->single(i);
    auto it = m_impl->archiveCutoffs.find(i);
    return it != m_impl->archiveCutoffs.end() ? &it->second.get_archiveCutoff() : nullptr;
}

const CExtCrlID* CResponse::get_SRCRLReference(unsigned long i) const {
    m_impl->single(i);
    auto it = m_impl->crlRefs.find(i);
    return it != m_impl->crlRefs.end() ? &it->second : nullptr;
}

const CExtHistoricalRequest* CResponse::get_SRHistoricalRequest(unsigned long i) const {
    m_impl->single(i);
    auto it = m_impl->historical.find(i);
    return it != m_impl->historical.end() ? &it->second : nullptr;
}

const CExtensions* CResponse::get_SRAdditionalExtensions(unsigned long i) const {
    m_impl->single(i);
    auto it = m_impl->singleAdditional.find(i);
    return it != m_impl->singleAdditional.end() ? &it->second : nullptr;
}

unsigned long CResponse::get_SRIndexByCertID(const CCertID& id) const {
    m_impl->checkImported();
    return m_impl->indexByCertID(id);
}

unsigned long CResponse::get_SRIndexByCert(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer) const {
    m_impl->checkImported();
    if (cert == nullptr) {
        ATL::AtlThrow(E_FAIL);
    }
    ATL2::CCertContext issuerCert;
    if (issuer != nullptr) {
        issuerCert.AttachCopy(issuer);
    } else {
        ATL2::CCertChainContext chain =
            BuildChain(cert, nullptr, CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE);
        if (chain->cChain == 0) {
            ATL::AtlThrow(kHrNoIssuer);
        }
        const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
        if (simple->cElement >= 2) {
            if (simple->rgpElement[0]->TrustStatus.dwErrorStatus &
                CERT_TRUST_IS_NOT_SIGNATURE_VALID) {
                ATL::AtlThrow(kHrNoIssuer);
            }
            issuerCert.AttachCopy(simple->rgpElement[1]->pCertContext);
        } else if (simple->cElement == 1 &&
                   (simple->rgpElement[0]->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED)) {
            issuerCert.AttachCopy(cert);
        } else {
            ATL::AtlThrow(kHrNoIssuer);
        }
    }
    Trovane::CBlob certDer(cert->pbCertEncoded, cert->cbCertEncoded);
    Trovane::CBlob issuerDer(issuerCert->pbCertEncoded, issuerCert->cbCertEncoded);
    unsigned long i = 0;
    for (const CSingleResponse& s : m_impl->basic.get_responses()) {
        const CCertID* own = s.get_reqCert().get_certID();
        CAlgorithmIdentifierEx alg(own->get_hashAlgorithm());
        bool match = false;
        try {
            match = sameCertIdHashes(*own, CCertID(alg, certDer, issuerDer));
        } catch (const ATL::CAtlException&) {
            // A hash the platform lacks names no certificate of ours.
            match = false;
        }
        if (match) {
            m_impl->singleCerts[i] = DetachedCopy(cert);
            return i;
        }
        ++i;
    }
    return kNotFound;
}

}  // namespace Client
}  // namespace OCSP
}  // namespace PKI
}  // namespace Trovane
