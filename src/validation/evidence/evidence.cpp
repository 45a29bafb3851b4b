/*
 * Gathers certificates, CRLs and basic OCSP responses, and builds CAdES references to them by
 * hash. Chain elements and CRLs reach a proxy, which forwards them to the sink it wraps, and the
 * initial-evidence sink stores them in a CValidationData. There m_refs pairs a certificate id with
 * its revocation reference, while the encoded values sit in separate lists without duplicates. A
 * sink made by create() gathers on its own and can be merged back through an evidence pool,
 * provided both sides use the same hash OID. The null sink takes the same calls and keeps nothing.
 */
#include "validation/evidence/evidence.h"

#include <algorithm>
#include <cstring>

#include "asn1/signing_cert_id.h"
#include "atl/atlexcept.h"
#include "common/oids.h"
#include "common/provider_lookup.h"
#include "provider/rnetmsg.h"
#include "util/capi_owner.h"
#include "validation/engine/trace.h"

using Trovane::CBlob;
using Trovane::PKI::CAdES::CCrlOcspRef;

namespace {

CBlob BlobOf(const BYTE* data, DWORD size) {
    return CBlob(size != 0 ? data : nullptr, size);
}

bool Contains(const Trovane::CBlobList& list, const CBlob& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

void AppendUnique(Trovane::CBlobList& list, const CBlob& value) {
    if (!Contains(list, value)) {
        list.push_back(value);
    }
}

}  // namespace

// ---- free functions ----

CBlob ExctractEncodedBasicOCSPResponse(const CBlob& ocspResponse) {
    // Unwraps the outer OCSP response to the basic response inside it. A status other than
    // successful, a type other than basic, or a missing response body ends in CRYPT_E_BAD_MSG
    // being thrown.
    Trovane::PKI::OCSP::CResponseMessage message;
    message.decode(ocspResponse);
    const char* type = message.get_responseType();
    if (message.get_responseStatus() == Trovane::PKI::OCSP::successful && type != nullptr &&
        std::strlen(type) == sizeof(kOidOcspBasic) - 1 && std::strcmp(type, kOidOcspBasic) == 0 &&
        message.get_response() != nullptr) {
        return *message.get_response();
    }
    VTRACE("No basic response in OCSP response\n");
    VTRACE("Exception thrown: CRYPT_E_BAD_MSG\n");
    ATL::AtlThrow(CRYPT_E_BAD_MSG);
}

CCrlOcspRef CrlOcspRefFromOcspResponse(const CBlob& basicResponse, const std::string& hashOid) {
    // The identifier comes from the decoded response, while the hash covers the encoded octets as
    // passed in. The same octets must therefore be the ones stored, or the reference will not
    // match its value.
    Trovane::PKI::OCSP::CBasicResponse basic;
    basic.decode(basicResponse);
    Trovane::PKI::CAdES::COcspIdentifier id(basic.get_responderID(), basic.get_producedAt());
    Trovane::PKI::CAdES::COcspResponsesID responses(id);
    Trovane::ASN1::COtherHash hash = Trovane::ASN1::OtherHashFromBlob(basicResponse, hashOid);
    responses.put_ocspRepHash(&hash);
    Trovane::PKI::CAdES::COcspListID list;
    list.push_back(responses);
    CCrlOcspRef ref;
    ref.put_ocspids(&list);
    return ref;
}

Trovane::PKI::CAdES::CCrlValidatedID MakeCRLValidatedIDFromCRLContext(const CRL_CONTEXT* crl,
                                                                      const char* hashOid) {
    const CRL_INFO* info = crl->pCrlInfo;
    Trovane::PKI::CAdES::CCrlIdentifier id(BlobOf(info->Issuer.pbData, info->Issuer.cbData),
                                           Trovane::CDateTime(info->ThisUpdate));
    for (DWORD i = 0; i < info->cExtension; ++i) {
        const CERT_EXTENSION& ext = info->rgExtension[i];
        if (ext.pszObjId != nullptr && std::strcmp(ext.pszObjId, szOID_CRL_NUMBER) == 0) {
            Trovane::ASN1::CBigInteger number;
            number.decode(BlobOf(ext.Value.pbData, ext.Value.cbData));
            id.put_longCrlNumber(&number);
            break;
        }
    }
    Trovane::PKI::CAdES::CCrlValidatedID validated(
        Trovane::ASN1::OtherHashFromBlob(BlobOf(crl->pbCrlEncoded, crl->cbCrlEncoded), hashOid));
    validated.put_crlIdentifier(&id);
    return validated;
}

namespace Trovane {
namespace ASN1 {

COtherHash OtherHashFromBlob(const CBlob& data, const std::string& hashOid) {
    CBlob value = CalculateHash(data, hashOid);
    return COtherHash(COtherHashAlgAndValue(value, CAlgorithmIdentifier(hashOid.c_str())));
}

// Maps the OID to an ALG_ID, hashes four SHA algorithms with one call and sends the others, or a
// SHA call that failed, through a provider hash object. Errors are thrown as ATL exceptions, with
// E_INVALIDARG where the algorithm is the cause.
CBlob CalculateHash(const CBlob& data, const std::string& hashOid) {
    if (hashOid.empty()) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    CAlgorithmIdentifierEx alg(hashOid.c_str());
    ALG_ID algId = CertOIDToAlgId(hashOid.c_str());
    if (algId == 0) {
        CSP_SetLastError(static_cast<DWORD>(NTE_BAD_ALGID));
        ATL::AtlThrow(E_INVALIDARG);
    }
    // An OID can map to an ALG_ID that is not a hash, such as a cipher's; looking it up within the
    // hash group refuses those.
    if (CryptFindOIDInfo(CRYPT_OID_INFO_ALGID_KEY, &algId, CRYPT_HASH_ALG_OID_GROUP_ID) ==
        nullptr) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    if (algId == CALG_SHA1 || algId == CALG_SHA_256 || algId == CALG_SHA_384 ||
        algId == CALG_SHA_512) {
        // Every provider computes these: one call, without a provider context and hash object
        // made and released for each value (the evidence of a verification hashes several).
        BYTE value[64];
        DWORD size = sizeof(value);
        // Empty data skips this call, and a failure here is not reported: both go on to the hash
        // object below.
        if (data.cbData() != 0 && data.cbData() <= 0xFFFFFFFFu &&
            CryptHashCertificate(0, algId, 0, data.pbData(), static_cast<DWORD>(data.cbData()),
                                 value, &size)) {
            return CBlob(value, size);
        }
    }
    // The other hashes go through the provider's verify context kept for the process, so that a
    // verification acquires none per value; one made here only when no context could be kept.
    HCRYPTPROV prov = TRVCAPI_I_CryptKeptDefaultCryptProv(algId, 0);
    // Set only for a context acquired here, so that the one kept for the process is not released.
    // It is declared before hash, so the hash object is destroyed first, while its provider still
    // exists.
    Trovane::unique_prov ownedProv;
    if (prov == 0) {
        try {
            prov = Trovane::TRVGetDefaultCSPThrow(algId, 0);
        } catch (...) {
            ATL::AtlThrow(E_INVALIDARG);
        }
        if (prov == 0) {
            ATL::AtlThrow(E_INVALIDARG);
        }
        ownedProv.reset(prov);
    }
    Trovane::unique_hash hash;
    auto check = [](BOOL ok) {
        if (!ok) {
            HRESULT hr = Trovane::LastErrorAsHresult();
            if (hr != 0) {
                ATL::AtlThrow(hr);
            }
        }
    };
    check(CryptCreateHash(prov, algId, 0, 0, hash.put()));
    if (!hash) {
        ATL::AtlThrow(E_FAIL);
    }
    check(CryptHashData(hash.get(), data.pbData(), static_cast<DWORD>(data.cbData()), 0));
    DWORD size = 0;
    DWORD sizeLength = sizeof(size);
    check(
        CryptGetHashParam(hash.get(), HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &sizeLength, 0));
    CBlob value(size);
    DWORD length = size;
    check(CryptGetHashParam(hash.get(), HP_HASHVAL, value.pbData(), &length, 0));
    value.resize(std::min(length, size));
    return value;
}

}  // namespace ASN1
}  // namespace Trovane

// ---- CValidationData ----

CValidationData::CValidationData(const char* hashOid)
    : m_hashOid(hashOid != nullptr ? hashOid : "") {}

// The id depends on m_hashOid, so one certificate gets different ids under different hashes. Ids
// can be compared only between objects with the same hash OID, which append() enforces.
Trovane::ASN1::COtherCertID CValidationData::idOf(const CBlob& certificate) const {
    return Trovane::ASN1::OtherCertIDFromCertificate(
        certificate, Trovane::ASN1::CAlgorithmIdentifierEx(m_hashOid.c_str()), true);
}

void CValidationData::addCertificate(const CERT_CONTEXT* certificate) {
    if (certificate == nullptr) {
        VTRACE("Assert FAILED: pCert\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    addCertificate(BlobOf(certificate->pbCertEncoded, certificate->cbCertEncoded));
}

void CValidationData::addCertificate(const CBlob& certificate) {
    if (certificate.pbData() == nullptr || certificate.cbData() == 0) {
        VTRACE("Assert FAILED: cert.pbData() && cert.cbData()\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    Trovane::ASN1::COtherCertID id = idOf(certificate);
    // The id is looked up in m_refs, not the certificate in m_certificates. An entry made earlier
    // by AddRefListElement() therefore ends the call before the value is stored, so a certificate
    // is to be added before its revocation evidence.
    for (const auto& entry : m_refs) {
        if (entry.first == id) {
            return;
        }
    }
    m_refs.emplace_back(id, CCrlOcspRef());
    m_certificates.push_back(certificate);
}

void CValidationData::addOcspResponseEvidence(const CBlob& encodedOcspResponse,
                                              const CERT_CONTEXT* certificate) {
    if (certificate == nullptr) {
        VTRACE("Assert FAILED: pCert\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    // The response is unwrapped, stripped and encoded again before it is hashed. This order
    // matters: the reference must be made from the same octets that go into m_ocspResponses, not
    // from those received.
    CBlob basic = ExctractEncodedBasicOCSPResponse(encodedOcspResponse);
    Trovane::PKI::OCSP::CBasicResponse decoded;
    decoded.decode(basic);
    decoded.put_certs(nullptr);  // the responder's certificates travel as certificate values
    basic = decoded.encode();
    CCrlOcspRef ref = CrlOcspRefFromOcspResponse(basic, m_hashOid);
    AddRefListElement(certificate, ref);
    AppendUnique(m_ocspResponses, basic);
}

void CValidationData::addRevocationEvidence(const CRL_CONTEXT* crl,
                                            const CERT_CONTEXT* certificate) {
    if (crl == nullptr) {
        VTRACE("Assert FAILED: pCrl\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    if (certificate == nullptr) {
        VTRACE("Assert FAILED: pCert\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    Trovane::PKI::CAdES::CCRLListID ids;
    ids.push_back(MakeCRLValidatedIDFromCRLContext(crl, m_hashOid.c_str()));
    CCrlOcspRef ref;
    ref.put_crlids(&ids);
    AddRefListElement(certificate, ref);
    AppendUnique(m_crls, BlobOf(crl->pbCrlEncoded, crl->cbCrlEncoded));
}

void CValidationData::AddRefListElement(const CERT_CONTEXT* certificate, const CCrlOcspRef& ref) {
    if (certificate == nullptr) {
        VTRACE("Assert FAILED: pCert\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    AddRefListElement(idOf(BlobOf(certificate->pbCertEncoded, certificate->cbCertEncoded)), ref);
}

void CValidationData::AddRefListElement(const Trovane::ASN1::COtherCertID& id,
                                        const CCrlOcspRef& ref) {
    // The last reference wins: an existing entry is overwritten, not merged. If a CRL and then an
    // OCSP response are added for one certificate, its entry ends with the OCSP reference alone,
    // while both values stay in their lists.
    for (auto& entry : m_refs) {
        if (entry.first == id) {
            entry.second = ref;
            return;
        }
    }
    m_refs.emplace_back(id, ref);
}

void CValidationData::append(const CValidationData& other) {
    // Checked before anything changes, so a mismatch leaves this object as it was.
    if (m_hashOid != other.m_hashOid) {
        VTRACE("Validation data incompatible: different hash algorithms");
        ATL::AtlThrow(E_UNEXPECTED);
    }
    // For an id known on both sides this object's reference is kept and the other's is left out.
    // With ids A and B here and B and C there, only C is added, at the end.
    for (const auto& entry : other.m_refs) {
        bool known = false;
        for (const auto& mine : m_refs) {
            if (mine.first == entry.first) {
                known = true;
                break;
            }
        }
        if (!known) {
            m_refs.push_back(entry);
        }
    }
    for (const CBlob& c : other.m_certificates) {
        AppendUnique(m_certificates, c);
    }
    for (const CBlob& c : other.m_crls) {
        AppendUnique(m_crls, c);
    }
    for (const CBlob& r : other.m_ocspResponses) {
        AppendUnique(m_ocspResponses, r);
    }
}

// This and revRefs() walk m_refs in the same order, so entry n of both lists belongs to the same
// certificate. Reordering or filtering one alone would break that pairing.
Trovane::PKI::CAdES::CCompleteCertificateRefs CValidationData::certRefs() const {
    Trovane::PKI::CAdES::CCompleteCertificateRefs refs;
    for (const auto& entry : m_refs) {
        refs.push_back(entry.first);
    }
    return refs;
}

Trovane::PKI::CAdES::CCompleteRevocationRefs CValidationData::revRefs() const {
    Trovane::PKI::CAdES::CCompleteRevocationRefs refs;
    for (const auto& entry : m_refs) {
        refs.push_back(entry.second);
    }
    return refs;
}

// ---- CEvidenceSinkProxy ----

CEvidenceSinkProxy::CEvidenceSinkProxy(std::unique_ptr<IEvidenceSink> sink)
    : m_sink(sink.get()), m_owner(true) {
    // m_sink was taken with get(), so the argument still owns the object until release(), and the
    // proxy takes over only once the null check has passed.
    if (!sink) {
        VTRACE("IEvidenceSink is 0");
        ATL::AtlThrow(E_INVALIDARG);
    }
    sink.release();  // owned by the proxy now
}

CEvidenceSinkProxy::~CEvidenceSinkProxy() {
    if (m_owner) {
        delete m_sink;
    }
}

// The copy points at the same sink, so evidence added through either ends in one place. Where this
// proxy owns the sink, it must outlive the copy.
CEvidenceSinkProxy* CEvidenceSinkProxy::clone() const {
    return new CEvidenceSinkProxy(m_sink);
}

HRESULT CEvidenceSinkProxy::firstElement(CERT_CHAIN_ELEMENT* e, CERT_CHAIN_ELEMENT* ie,
                                         unsigned int ei, unsigned int ci) {
    VTRACE("#start#\n");
    return m_sink->firstElement(e, ie, ei, ci);
}
HRESULT CEvidenceSinkProxy::middleElement(CERT_CHAIN_ELEMENT* e, CERT_CHAIN_ELEMENT* ie,
                                          unsigned int ei, unsigned int ci) {
    VTRACE("#start#\n");
    return m_sink->middleElement(e, ie, ei, ci);
}
HRESULT CEvidenceSinkProxy::lastElement(CERT_CHAIN_ELEMENT* e, unsigned int ei, unsigned int ci) {
    VTRACE("#start#\n");
    return m_sink->lastElement(e, ei, ci);
}
HRESULT CEvidenceSinkProxy::appendOcspResponse(
    const Trovane::PKI::OCSP::Client::CResponse& response, const CERT_CONTEXT* certificate) {
    VTRACE("#start#\n");
    return m_sink->appendOcspResponse(response, certificate);
}
HRESULT CEvidenceSinkProxy::appendCrl(ATL2::CCRLContext& crl, const CERT_CONTEXT* certificate) {
    VTRACE("#start#\n");
    return m_sink->appendCrl(crl, certificate);
}
std::unique_ptr<CEvidencePoolToken> CEvidenceSinkProxy::extractEvidencePool() {
    VTRACE("#start#\n");
    return m_sink->extractEvidencePool();
}
void CEvidenceSinkProxy::appendEvidencePool(std::unique_ptr<CEvidencePoolToken> pool) {
    VTRACE("#start#\n");
    m_sink->appendEvidencePool(std::move(pool));
}
// Asks the wrapped sink for a fresh one and returns it in an owning proxy; the caller must delete
// the result.
IEvidenceSink* CEvidenceSinkProxy::create() {
    return new CEvidenceSinkProxy(std::unique_ptr<IEvidenceSink>(m_sink->create()));
}

// ---- CInitialEvidence ----

CInitialEvidence::CInitialEvidence(const char* hashOid, ATL2::CCertStore crlStore,
                                   std::list<Trovane::PKI::OCSP::Client::CResponse>& ocspResponses)
    : CEvidenceSinkProxy(std::unique_ptr<IEvidenceSink>(
          new CInitialEvidenceImpl(hashOid, std::move(crlStore), &ocspResponses))),
      m_impl(static_cast<CInitialEvidenceImpl*>(m_sink)),
      m_hashOid(hashOid != nullptr ? hashOid : "") {}

// The base is constructed first, so m_sink is already set when m_impl is derived from it, and the
// downcast holds because the object was just created as a CInitialEvidenceImpl. The base keeps
// ownership. The response list is held by pointer, so it must outlive the sink.
CInitialEvidence::CInitialEvidence(const char* hashOid, ATL2::CCertStore crlStore,
                                   std::list<Trovane::PKI::OCSP::Client::CResponse>* ocspResponses)
    : CEvidenceSinkProxy(std::unique_ptr<IEvidenceSink>(
          new CInitialEvidenceImpl(hashOid, std::move(crlStore), ocspResponses))),
      m_impl(static_cast<CInitialEvidenceImpl*>(m_sink)),
      m_hashOid(hashOid != nullptr ? hashOid : "") {}

CInitialEvidence::CInitialEvidence(CInitialEvidenceImpl* view, const std::string& hashOid)
    : CEvidenceSinkProxy(view), m_impl(view), m_hashOid(hashOid) {}

CInitialEvidence* CInitialEvidence::clone() const {
    return new CInitialEvidence(m_impl, m_hashOid);
}

// The result is a plain CEvidenceSinkProxy, not a CInitialEvidence, so what it gathers comes out
// through extractEvidencePool() and is merged back with appendEvidencePool().
IEvidenceSink* CInitialEvidence::create() {
    std::unique_ptr<CInitialEvidenceImpl> impl(m_impl->create());
    std::unique_ptr<CEvidenceSinkProxy> proxy(
        new CEvidenceSinkProxy(std::unique_ptr<IEvidenceSink>(impl.release())));
    return proxy.release();
}

const CValidationData& CInitialEvidence::data() const {
    return m_impl->data();
}

// ---- CInitialEvidenceImpl ----

CInitialEvidenceImpl::CInitialEvidenceImpl(
    const char* hashOid, ATL2::CCertStore crlStore,
    std::list<Trovane::PKI::OCSP::Client::CResponse>* ocspResponses)
    : m_data(hashOid), m_crlStore(std::move(crlStore)), m_ocspResponses(ocspResponses) {}

CInitialEvidenceImpl* CInitialEvidenceImpl::clone() const {
    VTRACE("Should never be called");
    ATL::AtlThrow(E_UNEXPECTED);
}

// The three chain callbacks below end here, so position in the chain does not matter, and a
// certificate seen in several chains is stored once because addCertificate() skips a known id. The
// element must not be null.
HRESULT CInitialEvidenceImpl::addElement(CERT_CHAIN_ELEMENT* e) {
    VTRACE("#start#\n");
    m_data.addCertificate(e->pCertContext);
    VTRACE("#success#\n");
    return S_OK;
}

HRESULT CInitialEvidenceImpl::firstElement(CERT_CHAIN_ELEMENT* e, CERT_CHAIN_ELEMENT*, unsigned int,
                                           unsigned int) {
    return addElement(e);
}
HRESULT CInitialEvidenceImpl::middleElement(CERT_CHAIN_ELEMENT* e, CERT_CHAIN_ELEMENT*,
                                            unsigned int, unsigned int) {
    return addElement(e);
}
HRESULT CInitialEvidenceImpl::lastElement(CERT_CHAIN_ELEMENT* e, unsigned int, unsigned int) {
    return addElement(e);
}

HRESULT CInitialEvidenceImpl::appendCrl(ATL2::CCRLContext& crl, const CERT_CONTEXT* certificate) {
    VTRACE("#start#\n");
    // The evidence is recorded before the store is touched, so it remains in m_data if adding to
    // the store throws.
    m_data.addRevocationEvidence(crl.GetHandle(), certificate);
    HRESULT hr = S_OK;
    // An empty store handle counts as an error and is thrown like a failed add.
    // CERT_STORE_ADD_ALWAYS adds the CRL again even if the store holds it, unlike m_crls, which
    // keeps one copy.
    if (m_crlStore.IsEmpty()) {
        hr = E_FAIL;
    } else if (!CertAddCRLContextToStore(m_crlStore, crl.GetHandle(), CERT_STORE_ADD_ALWAYS,
                                         nullptr)) {
        hr = Trovane::LastErrorAsHresult();
    }
    if (hr != S_OK) {
        VTRACE("Exception thrown: _hr\n");
        ATL::AtlThrow(hr);
    }
    VTRACE("#success#\n");
    return S_OK;
}

std::unique_ptr<CEvidencePoolToken> CInitialEvidenceImpl::extractEvidencePool() {
    VTRACE("#start#\n");
    return std::unique_ptr<CEvidencePoolToken>(new CValidationDataPoolToken(m_data));
}

void CInitialEvidenceImpl::appendEvidencePool(std::unique_ptr<CEvidencePoolToken> pool) {
    VTRACE("#start#\n");
    // Null stands for no evidence, which is what CEvidenceSinkNull hands out, and is not an error.
    if (!pool) {
        return;
    }
    const CValidationDataPoolToken* token =
        dynamic_cast<const CValidationDataPoolToken*>(pool.get());
    if (token == nullptr) {
        ATL::AtlThrow(E_INVALIDARG);  // a pool of another sink family
    }
    // Throws E_UNEXPECTED if the pool was gathered under another hash OID.
    m_data.append(token->data());
}

// The new sink starts with no evidence of its own but gets the same hash OID, CRL store and
// response list, so its pool can be merged here later.
CInitialEvidenceImpl* CInitialEvidenceImpl::create() {
    return new CInitialEvidenceImpl(m_data.hashOid().c_str(), m_crlStore, m_ocspResponses);
}

// ---- CEvidenceSinkNull ----

HRESULT CEvidenceSinkNull::firstElement(CERT_CHAIN_ELEMENT*, CERT_CHAIN_ELEMENT*, unsigned int,
                                        unsigned int) {
    // Success is reported although nothing is kept, so a caller that checks the result carries on
    // as with a real sink.
    VTRACE("#start#\n");
    VTRACE("#success#\n");
    return S_OK;
}
HRESULT CEvidenceSinkNull::middleElement(CERT_CHAIN_ELEMENT*, CERT_CHAIN_ELEMENT*, unsigned int,
                                         unsigned int) {
    VTRACE("#start#\n");
    VTRACE("#success#\n");
    return S_OK;
}
HRESULT CEvidenceSinkNull::lastElement(CERT_CHAIN_ELEMENT*, unsigned int, unsigned int) {
    VTRACE("#start#\n");
    VTRACE("#success#\n");
    return S_OK;
}
HRESULT CEvidenceSinkNull::appendOcspResponse(const Trovane::PKI::OCSP::Client::CResponse&,
                                              const CERT_CONTEXT*) {
    VTRACE("#start#\n");
    VTRACE("#success#\n");
    return S_OK;
}
HRESULT CEvidenceSinkNull::appendCrl(ATL2::CCRLContext&, const CERT_CONTEXT*) {
    VTRACE("#start#\n");
    VTRACE("#success#\n");
    return S_OK;
}
std::unique_ptr<CEvidencePoolToken> CEvidenceSinkNull::extractEvidencePool() {
    VTRACE("#start#\n");
    // No pool at all, which CInitialEvidenceImpl::appendEvidencePool() accepts as nothing to add.
    return nullptr;
}
void CEvidenceSinkNull::appendEvidencePool(std::unique_ptr<CEvidencePoolToken>) {
    // The pool is taken by value, so it is destroyed when the call ends and its evidence is
    // dropped.
    VTRACE("#start#\n");
}
