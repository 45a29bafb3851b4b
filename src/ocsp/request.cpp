// The OCSP client request: its content, copies, import and export, and transport settings.
#include <cstring>

#include "common/win32_shims.h"
#include "ocsp/request_impl.h"

namespace Trovane {
namespace PKI {
namespace OCSP {
namespace Client {

using namespace Trovane::ASN1;

namespace {

// Holds what an OCSP request consists of, together with the settings for sending it, behind the
// CRequest facade. Entries live in two parallel lists, ids and certs, and the extensions of single
// entries in maps keyed by the same index. A new request starts from the policy's defaults;
// setters or Import then fill it, and Export builds the encoding if none exists yet. The encoding
// is kept, so content setters either refuse a signed request or drop the stale bytes. Copies share
// the certificate store but keep their own owner, verifier and provider.
const char kAcceptableOid[] = "1.3.6.1.5.5.7.48.1.4";
const HRESULT kHrDuplicate = HRESULT_FROM_WIN32(ERROR_OBJECT_ALREADY_EXISTS);  // an extension twice
const HRESULT kHrNoIssuer = CRYPT_E_SIGNER_NOT_FOUND;                          // issuer not found
const HRESULT kHrIssuerName = CERT_E_ISSUERCHAINING;
const HRESULT kHrNoCdp = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

// A text shorter than the prefix, the empty one included, does not match.
bool startsWith(const std::wstring& s, const wchar_t* prefix) {
    return s.compare(0, std::wcslen(prefix), prefix) == 0;
}

// An empty address takes the plain type, because it does not start with https.
CRequest::enumAuthTypes authFor(const std::wstring& address, long long plain, long long tls) {
    return (CRequest::enumAuthTypes)(startsWith(address, L"https://") ? tls : plain);
}

std::wstring text(const wchar_t* s) {
    // Constructing a std::wstring from null is undefined, so null is refused first; empty text is
    // accepted.
    if (s == nullptr) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    return s;
}

// The CertID hash for a certificate signed with this algorithm.
const char* hashForSignature(const char* signatureOid) {
    static const struct {
        const char* signature;
        const char* hash;
    } kTable[] = {
        {"1.2.643.2.2.4", "1.2.643.2.2.9"},
        {"1.2.643.2.2.3", "1.2.643.2.2.9"},
        {"1.2.643.7.1.1.3.2", "1.2.643.7.1.1.2.2"},
        {"1.2.643.7.1.1.3.3", "1.2.643.7.1.1.2.3"},
        {"1.2.840.113549.1.1.2", "1.2.840.113549.2.2"},
        {"1.2.840.113549.1.1.3", "1.2.840.113549.2.4"},
        {"1.2.840.113549.1.1.4", "1.2.840.113549.2.5"},
    };
    // The OID must match a row exactly: "1.2.840.113549.1.1.4" gives "1.2.840.113549.2.5".
    for (const auto& row : kTable) {
        if (signatureOid != nullptr && std::strcmp(signatureOid, row.signature) == 0) {
            return row.hash;
        }
    }
    // Reached for a null OID and for algorithms without a row, such as SHA-256 with RSA
    // (1.2.840.113549.1.1.11), whose CertID is then hashed with SHA-1.
    return szOID_OIWSEC_sha1;
}

}  // namespace

// An address taken from a certificate is used only when it is http or https: a signature under
// verification must not steer the library to files or other schemes.
bool IsHttpAddress(const wchar_t* url) {
    if (url == nullptr) {
        return false;
    }
    // The scheme's characters alone are lowered: nothing after them decides.
    auto startsLowered = [url](const wchar_t* prefix) {
        for (size_t i = 0; prefix[i] != L'\0'; ++i) {
            if (url[i] == L'\0' || (wchar_t)towlower(url[i]) != prefix[i]) {
                return false;
            }
        }
        return true;
    };
    return startsLowered(L"http://") || startsLowered(L"https://");
}

// ---- implementation object --------------------------------------------------------------

CRequest::Impl::Impl(CRequest& owner) : owner(owner), verifier(owner, nullptr, 0) {
    // Has to come first: the addresses and authentication types below are read from the policy.
    LoadGroupPolicy();
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (store == nullptr) {
        ATL::AtlThrowLastWin32();
    }
    requestCerts = ATL2::CCertStore(store);
    // A new request already has one empty entry, so index 0 can be filled without
    // AddSingleRequest. ids and certs must stay equally long, since one index serves both.
    ids.push_back(CCertID());
    certs.emplace_back();
    // addressGiven is not set here, which keeps the policy's default distinguishable from an
    // address chosen by the caller.
    transport.address = policy->DefaultOCSPURL;
    transport.proxyAddress = policy->DefaultProxy;
    transport.authType =
        authFor(transport.address, policy->AuthTypeDefault, policy->AuthSSLTypeDefault);
    transport.proxyAuthType = authFor(transport.proxyAddress, policy->ProxyAuthTypeDefault,
                                      policy->ProxyAuthSSLTypeDefault);
}

// owner and verifier are bound to the new request, not to the one copied from; the assignment
// below brings over the content.
CRequest::Impl::Impl(const Impl& other, CRequest& owner)
    : owner(owner), verifier(owner, nullptr, 0) {
    *this = other;
}

// Copies content and settings onto a cleared object. The last response is dropped rather than
// copied, and the policy is taken anew. The provider handle is left out on purpose: each
// destructor releases its own, so a shared handle would be released twice.
CRequest::Impl& CRequest::Impl::operator=(const Impl& other) {
    if (this == &other) {
        return *this;
    }
    ClearRequest();
    // Must run before the flags are copied, because it overwrites useNonce and
    // useAcceptableResponses with the policy's defaults.
    LoadGroupPolicy();
    if (!other.requestCerts.IsEmpty()) {
        requestCerts = other.requestCerts;  // one reference-counted store serves both
    }
    addressGiven = other.addressGiven;
    useNonce = other.useNonce;
    producedAtCheckOff = other.producedAtCheckOff;
    useAcceptableResponses = other.useAcceptableResponses;
    encoded = other.encoded;
    handler = other.handler;
    nonce = other.nonce;
    additional = other.additional;
    ids = other.ids;
    certs = other.certs;
    historical = other.historical;
    serviceLocators = other.serviceLocators;
    crlLocators = other.crlLocators;
    singleAdditional = other.singleAdditional;
    signer = other.signer;
    requestor = other.requestor;
    signatureAlgorithm = other.signatureAlgorithm;
    clientCert = other.clientCert;
    transport = other.transport;
    // The line above copied the handle held by the other object's transport. It is pointed at this
    // object's own certificate reference, so that it does not depend on the other object's
    // lifetime.
    transport.clientCert = clientCert.GetHandle();
    flags = other.flags;
    cacheResync = other.cacheResync;
    return *this;
}

CRequest::Impl::~Impl() {
    // Zero means that no provider was acquired.
    if (provider != 0) {
        CryptReleaseContext(provider, 0);
    }
}

void CRequest::Impl::LoadGroupPolicy() {
    // Replaces the policy pointer together with ownedPolicy, since a policy read per object is
    // destroyed when its successor is stored.
    policy = TakeRequestPolicy(ownedPolicy);
    useNonce = policy->UseNonceByDefault;
    useAcceptableResponses = policy->UseAcceptRespByDefault;
}

// Empties the content but keeps the policy, the addresses and the credentials; of the transport,
// the HTTP status alone is reset.
void CRequest::Impl::ClearRequest() {
    lastResponse.reset();
    encoded.clear();
    nonce.clear();
    handler = nullptr;
    transport.httpStatus = 0;
    // Set to false and not to the policy's defaults: Import starts from here and uses both flags
    // to notice an extension that occurs twice.
    useNonce = false;
    producedAtCheckOff = false;
    useAcceptableResponses = false;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (store == nullptr) {
        ATL::AtlThrowLastWin32();
    }
    // A new store replaces the old one instead of being emptied, because copies of this request
    // may still share the old one.
    requestCerts = ATL2::CCertStore(store);
    additional.clear();
    // Back to the constructor's state of one empty entry.
    ids.assign(1, CCertID());
    certs.assign(1, ATL2::CCertContext());
    historical.clear();
    serviceLocators.clear();
    crlLocators.clear();
    singleAdditional.clear();
    requestor.Free();
}

void CRequest::Impl::checkNotSigned() const {
    // A signature covers the encoded content, so a later change would no longer agree with it.
    if (isSigned()) {
        ATL::AtlThrow(OCSP_E_REQUEST_STATE);
    }
}

void CRequest::Impl::checkIndex(unsigned long index) const {
    // Because certs is as long as ids, this bound covers both lists. With no entries at all, even
    // index 0 is refused.
    if (index >= ids.size()) {
        ATL::AtlThrow(CRYPT_E_INVALID_INDEX);
    }
}

void CRequest::Impl::dropEncoding() {
    encoded.clear();
    // The nonce belongs to the encoding it was sent in, so the two are forgotten together.
    nonce.clear();
}

// ---- CRequest -------------------------------------------------------------------------------

CRequest::CRequest() : m_impl(new Impl(*this)) {}

// Delegating first creates m_impl with its empty entry 0, which the body then fills. The hash is
// left to the policy or to the certificate's signature algorithm.
CRequest::CRequest(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer) : CRequest() {
    put_SRCertIDFromCert(cert, issuer, 0, nullptr);
}

CRequest::CRequest(const CRequest& other) : m_impl(new Impl(*other.m_impl, *this)) {}

CRequest& CRequest::operator=(const CRequest& other) {
    if (this != &other) {
        *m_impl = *other.m_impl;
    }
    return *this;
}

CRequest::~CRequest() = default;

void CRequest::AddSingleRequest() {
    m_impl->checkNotSigned();
    // Both lists grow by an empty entry, whose index is get_SRNumber() - 1 afterwards.
    m_impl->ids.push_back(CCertID());
    m_impl->certs.emplace_back();
}

unsigned long CRequest::get_SRNumber() const {
    return (unsigned long)m_impl->ids.size();
}

void CRequest::put_SRCertID(CCertID id, unsigned long index) {
    Impl& m = *m_impl;
    m.checkContentChange(index);
    m.ids[index] = id;
    // The identifier need not belong to the certificate stored before, so that certificate is
    // dropped and RequestSRCertificate returns null for this index.
    m.certs[index].Free();
}

CCertID CRequest::get_SRCertID(unsigned long index) const {
    m_impl->checkIndex(index);
    return m_impl->ids[index];
}

// Works in three steps: find the issuer, choose the hash, build the identifier. The entry itself
// is assigned last, so a missing issuer or a wrong name leaves the old identifier and certificate
// in place.
void CRequest::put_SRCertIDFromCert(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer, unsigned long index,
                                    const char* hashAlgorithm) {
    Impl& m = *m_impl;
    m.checkContentChange(index);
    ATL2::CCertContext issuerCert;
    if (issuer != nullptr) {
        if (cert == nullptr) {
            ATL::AtlThrow(E_FAIL);
        }
        const CERT_NAME_BLOB& a = issuer->pCertInfo->Subject;
        const CERT_NAME_BLOB& b = cert->pCertInfo->Issuer;
        // The encoded names must agree byte for byte; the same name in another string encoding is
        // refused. The length test keeps memcmp away from empty names, whose pointer may be null.
        if (a.cbData != b.cbData || (a.cbData > 0 && std::memcmp(a.pbData, b.pbData, a.cbData))) {
            ATL::AtlThrow(kHrIssuerName);
        }
        issuerCert.AttachCopy(issuer);
    } else {
        if (cert == nullptr) {
            ATL::AtlThrow(E_FAIL);
        }
        // Without a given issuer, the chain engine looks for one. The flag keeps it from fetching
        // third-party roots through the automatic update.
        ATL2::CCertChainContext chain =
            BuildChain(cert, nullptr, CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE);
        if (chain->cChain > 0) {
            const CERT_SIMPLE_CHAIN* s = chain->rgpChain[0];
            // A certificate whose signature the issuer's key does not verify has no issuer.
            if (s->cElement >= 2 && (s->rgpElement[0]->TrustStatus.dwErrorStatus &
                                     CERT_TRUST_IS_NOT_SIGNATURE_VALID) == 0) {
                // Element 0 is the certificate itself and element 1 the one that issued it.
                issuerCert.AttachCopy(s->rgpElement[1]->pCertContext);
            } else if (s->cElement == 1 &&
                       (s->rgpElement[0]->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED)) {
                // A self-signed certificate standing alone is its own issuer. A lone element that
                // is not self-signed leaves issuerCert empty and ends in kHrNoIssuer below.
                issuerCert.AttachCopy(cert);
            }
        }
        if (issuerCert.IsEmpty()) {
            OCSP_TRACE("Issuer not found\n");
            ATL::AtlThrow(kHrNoIssuer);
        }
    }
    std::string hash;
    // The caller's algorithm wins over the policy's, and the policy's over the one derived from
    // the certificate's signature.
    if (hashAlgorithm != nullptr && hashAlgorithm[0] != '\0') {
        hash = hashAlgorithm;
    } else if (!m.policy->CertIDHashAlg.empty()) {
        // The value counts up to its first blank, so "1.3.14.3.2.26 sha1" gives "1.3.14.3.2.26".
        // Without a blank, find returns npos and substr takes the whole text.
        std::wstring w = m.policy->CertIDHashAlg.substr(0, m.policy->CertIDHashAlg.find(L' '));
        hash = tostring(w.c_str());
    } else {
        hash = hashForSignature(cert->pCertInfo->SignatureAlgorithm.pszObjId);
    }
    CCertID id(CAlgorithmIdentifierEx(hash.c_str()), cert, issuerCert.GetHandle());
    // One slot serves the whole request: a later call for another index replaces the issuer kept
    // here.
    m.issuer = issuerCert;
    m.ids[index] = id;
    m.certs[index].AttachCopy(cert);
}

void CRequest::put_SRHistoricalRequest(CExtHistoricalRequest* ext, unsigned long index) {
    m_impl->putSingleExtension(m_impl->historical, ext, index);
}

const CExtHistoricalRequest* CRequest::get_SRHistoricalRequest(unsigned long index) const {
    return m_impl->singleExtension(m_impl->historical, index);
}

void CRequest::put_SRServiceLocator(CExtServiceLocator* ext, unsigned long index) {
    m_impl->putSingleExtension(m_impl->serviceLocators, ext, index);
}

const CExtServiceLocator* CRequest::get_SRServiceLocator(unsigned long index) const {
    return m_impl->singleExtension(m_impl->serviceLocators, index);
}

void CRequest::put_SRServiceLocatorFromCertAIA(PCCERT_CONTEXT cert, unsigned long index) {
    Impl& m = *m_impl;
    m.checkContentChange(index);
    if (cert == nullptr) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    CExtServiceLocator loc;
    loc.put_issuer(Trovane::CBlob(cert->pCertInfo->Issuer.pbData, cert->pCertInfo->Issuer.cbData));
    // A certificate without this extension still yields a service locator, which then carries the
    // issuer name alone.
    if (PCERT_EXTENSION e =
            CertFindExtension(szOID_AUTHORITY_INFO_ACCESS, cert->pCertInfo->cExtension,
                              cert->pCertInfo->rgExtension)) {
        CAuthorityInfoAccessSyntax aia;
        aia.decode(Trovane::CBlob(e->Value.pbData, e->Value.cbData));
        loc.put_locator(&aia);
    }
    m.putSingleExtension(m.serviceLocators, &loc, index);
}

void CRequest::put_SRCRLLocatorFromCertCDP(PCCERT_CONTEXT cert, unsigned long index) {
    Impl& m = *m_impl;
    m.checkContentChange(index);
    if (cert == nullptr) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    PCERT_EXTENSION e = CertFindExtension(szOID_CRL_DIST_POINTS, cert->pCertInfo->cExtension,
                                          cert->pCertInfo->rgExtension);
    if (e == nullptr) {
        // Unlike the service locator, a CRL locator has nothing to say without distribution
        // points, so their absence is an error.
        ATL::AtlThrow(kHrNoCdp);
    }
    CExtCRLLocator loc(Trovane::CBlob(e->Value.pbData, e->Value.cbData));
    m.putSingleExtension(m.crlLocators, &loc, index);
}

const CExtCRLLocator* CRequest::get_SRCRLLocator(unsigned long index) const {
    return m_impl->singleExtension(m_impl->crlLocators, index);
}

const CExtensions* CRequest::get_SRAdditionalExtensions(unsigned long index) const {
    return m_impl->singleExtension(m_impl->singleAdditional, index);
}

void CRequest::put_UseNonce(bool use) {
    m_impl->checkNotSigned();
    // Setting the value it already has keeps the encoding and its nonce. A signed request refuses
    // even that.
    if (use != m_impl->useNonce) {
        m_impl->dropEncoding();
    }
    m_impl->useNonce = use;
}

bool CRequest::get_UseNonce() const {
    return m_impl->useNonce;
}

void CRequest::put_UseAcceptableResponses(bool use) {
    m_impl->checkNotSigned();
    if (use != m_impl->useAcceptableResponses) {
        m_impl->dropEncoding();
    }
    m_impl->useAcceptableResponses = use;
}

bool CRequest::get_UseAcceptableResponses() const {
    return m_impl->useAcceptableResponses;
}

void CRequest::put_AdditionalExtensions(CExtensions* extensions) {
    Impl& m = *m_impl;
    m.checkNotSigned();
    m.dropEncoding();
    if (extensions == nullptr) {
        m.additional.clear();
        return;
    }
    m.additional = *extensions;
    // The loop walks the caller's list, not the copy, because erase below changes the copy and
    // would disturb its iteration.
    for (const CExtension& e : *extensions) {
        if (std::strcmp(e.get_extnID(), CExtNonce::kOid) != 0) {
            continue;
        }
        // Also true when the policy switched the nonce on, as its default does, so a caller who
        // brings a nonce of its own calls put_UseNonce(false) first. A second nonce in the same
        // list ends here too.
        if (m.useNonce) {
            OCSP_TRACE("Duplicated extension: Nonce\n");
            ATL::AtlThrow(kHrDuplicate);
        }
        m.nonce = CExtNonce(e.get_extnValue()).get_nonce();
        m.useNonce = true;
        // The nonce now lives in its own member; left in the list as well, it would be there
        // twice.
        m.additional.erase(CExtNonce::kOid);
    }
}

const CExtensions* CRequest::get_AdditionalExtensions() const {
    return &m_impl->additional;
}

void CRequest::Sign(PCCERT_CONTEXT signer, enumCertToInclude certs, wchar_t* pin) {
    m_impl->Sign(signer, certs, pin);
}

const char* CRequest::get_SignatureAlgorithmOID() const {
    return m_impl->signatureAlgorithm.c_str();
}

ALG_ID CRequest::get_SignatureAlgorithm() const {
    if (!m_impl->isSigned()) {
        ATL::AtlThrow(OCSP_E_REQUEST_STATE);
    }
    ALG_ID id = CertOIDToAlgId(m_impl->signatureAlgorithm.c_str());
    if (id == 0) {
        // An OID without an ALG_ID is reported by returning 0 with the last error set, not by an
        // exception.
        SetLastError((DWORD)NTE_BAD_ALGID);
    }
    return id;
}

HCERTSTORE CRequest::get_Certificates() const {
    return m_impl->requestCerts.GetHandle();
}

void CRequest::Export(unsigned char* buffer, unsigned long* length) {
    if (length == nullptr) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    // Built unsigned on first need and then kept, so that a call asking for the size and the next
    // one fetching the bytes see the same encoding.
    if (m_impl->encoded.empty()) {
        m_impl->MakeRequest(nullptr, certsChainWithoutRoot, nullptr);
    }
    CopyToCaller(m_impl->encoded, buffer, length);
}

void CRequest::Import(unsigned char* data, unsigned long length) {
    Impl& m = *m_impl;
    m.ClearRequest();
    // Removes the empty entry that ClearRequest leaves, so that the entries match the imported
    // list one to one.
    m.ids.clear();
    m.certs.clear();
    Trovane::CBlob bytes(data, data != nullptr ? length : 0);
    // The bytes are kept as received, so Export returns them unchanged instead of encoding the
    // request again.
    m.encoded = bytes;
    CRequestMessage message;
    message.decode(bytes);
    // The algorithm is recorded when there is both a non-empty signature and an algorithm to go
    // with it.
    if (message.get_signature() != nullptr && !message.get_signature()->empty() &&
        message.get_signatureAlgorithm() != nullptr) {
        m.signatureAlgorithm = message.get_signatureAlgorithm()->get_algorithm();
    }
    OCSP_TRACE("Processing request extensions...\n");
    if (const CExtensions* ext = message.get_requestExtensions()) {
        for (const CExtension& e : *ext) {
            if (std::strcmp(e.get_extnID(), CExtNonce::kOid) == 0) {
                // ClearRequest set the flag to false, so true here means that an earlier extension
                // of this message was a nonce.
                if (m.useNonce) {
                    OCSP_TRACE("Duplicated extension: Nonce\n");
                    ATL::AtlThrow(kHrDuplicate);
                }
                m.nonce = CExtNonce(e.get_extnValue()).get_nonce();
                m.useNonce = true;
            } else if (std::strcmp(e.get_extnID(), kAcceptableOid) == 0) {
                if (m.useAcceptableResponses) {
                    OCSP_TRACE("Duplicated extension: AcceptableResponses\n");
                    ATL::AtlThrow(kHrDuplicate);
                }
                // The presence of the extension is recorded, not the response types it lists.
                m.useAcceptableResponses = true;
            } else {
                m.additional.push_back(e);
            }
        }
    }
    // Counts in step with ids and certs, and is the key under which the extensions of a single
    // request are stored.
    unsigned long n = 0;
    for (const CSingleRequest& single : message.get_requestList()) {
        const CCertID* id = single.get_reqCert().get_certID();
        // Other forms of ReqCert have no CCertID to put into ids, so a message containing one is
        // refused.
        if (id == nullptr) {
            OCSP_TRACE("reqCert is not certID...\n");
            ATL::AtlThrow(CRYPT_E_NOT_FOUND);
        }
        m.ids.push_back(*id);
        // The message carries an identifier and no certificate, so the slot stays empty and merely
        // keeps the lists aligned.
        m.certs.emplace_back();
        if (const CExtensions* ext = single.get_singleRequestExtensions()) {
            for (const CExtension& e : *ext) {
                const char* oid = e.get_extnID();
                if (std::strcmp(oid, CExtHistoricalRequest::kOid) == 0) {
                    if (m.historical.count(n) != 0) {
                        OCSP_TRACE("Duplicated extension: Historical request\n");
                        ATL::AtlThrow(kHrDuplicate);
                    }
                    m.historical.emplace(n, CExtHistoricalRequest(e.get_extnValue()));
                } else if (std::strcmp(oid, CExtServiceLocator::kOid) == 0) {
                    if (m.serviceLocators.count(n) != 0) {
                        OCSP_TRACE("Duplicated extension: Service Locator\n");
                        ATL::AtlThrow(kHrDuplicate);
                    }
                    m.serviceLocators.emplace(n, CExtServiceLocator(e.get_extnValue()));
                } else if (std::strcmp(oid, CExtCRLLocator::kOid) == 0) {
                    if (m.crlLocators.count(n) != 0) {
                        OCSP_TRACE("Duplicated extension: CRL Locator\n");
                        ATL::AtlThrow(kHrDuplicate);
                    }
                    m.crlLocators.emplace(n, CExtCRLLocator(e.get_extnValue()));
                } else {
                    // operator[] creates the list at the first such extension; an entry without
                    // any gets no key in the map.
                    m.singleAdditional[n].push_back(e);
                }
            }
        }
        ++n;
    }
    OCSP_TRACE("Processing certificates from request...\n");
    if (const Trovane::CBlobList* list = message.get_signatureCerts()) {
        for (const Trovane::CBlob& der : *list) {
            ATL2::CCertContext c(CertCreateCertificateContext(
                X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.pbData(), (DWORD)der.cbData()));
            // With CERT_STORE_ADD_USE_EXISTING, a certificate that occurs twice in the message is
            // stored once and is no error. The store keeps its own reference, so c may be released
            // at the end of each round.
            if (c.IsEmpty() || !CertAddCertificateContextToStore(
                                   m.requestCerts, c, CERT_STORE_ADD_USE_EXISTING, nullptr)) {
                ATL::AtlThrowLastWin32();
            }
        }
    }
}

void CRequest::put_OCSPAddress(const wchar_t* url) {
    m_impl->transport.address = text(url);
    // Set after text() has accepted the pointer, so a null URL changes neither the address nor the
    // flag.
    m_impl->addressGiven = true;
}

const wchar_t* CRequest::get_OCSPAddress() const {
    return m_impl->transport.address.c_str();
}

bool CRequest::put_OCSPAddressFromCertAIA(PCCERT_CONTEXT cert, unsigned long index) {
    if (cert == nullptr) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    unsigned long number = 0;
    for (DWORD i = 0; i < cert->pCertInfo->cExtension; ++i) {
        const CERT_EXTENSION& e = cert->pCertInfo->rgExtension[i];
        if (std::strcmp(e.pszObjId, szOID_AUTHORITY_INFO_ACCESS) != 0) {
            continue;
        }
        CAuthorityInfoAccessSyntax aia;
        aia.decode(Trovane::CBlob(e.Value.pbData, e.Value.cbData));
        for (const CAccessDescription& d : aia) {
            if (std::strcmp(d.get_accessMethod(), szOID_PKIX_OCSP) != 0) {
                continue;
            }
            const wchar_t* uri = d.get_accessLocation().get_uniformResourceIdentifier();
            // Only http and https locations are responder addresses.
            if (!IsHttpAddress(uri)) {
                continue;
            }
            if (number++ == index) {
                m_impl->transport.address = uri;
                m_impl->addressGiven = true;
                return true;
            }
        }
    }
    return false;
}

// Replaces the type that the constructor chose for the policy's default address. Setting another
// address leaves the type as it is.
void CRequest::put_OCSPAuthType(enumAuthTypes type) {
    m_impl->transport.authType = type;
}
CRequest::enumAuthTypes CRequest::get_OCSPAuthType() const {
    return (enumAuthTypes)m_impl->transport.authType;
}
void CRequest::put_OCSPUserName(const wchar_t* name) {
    m_impl->transport.userName = text(name);
}
const wchar_t* CRequest::get_OCSPUserName() const {
    return m_impl->transport.userName.c_str();
}
void CRequest::put_OCSPPassword(const wchar_t* password) {
    m_impl->transport.password = text(password);
}
const wchar_t* CRequest::get_OCSPPassword() const {
    return m_impl->transport.password.c_str();
}

void CRequest::put_ClientCertificate(PCCERT_CONTEXT cert) {
    Impl& m = *m_impl;
    m.clientCert.Free();
    if (cert != nullptr) {
        m.clientCert.AttachCopy(cert);
        ATL::CStringA info;
        // A context without key provider information does not lead to its private key. The same
        // certificate in the user's "My" store may carry it, so that one is preferred when found.
        if (FAILED(m.clientCert.GetKeyProvInfo(info))) {
            HCERTSTORE my =
                CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                              CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, L"My");
            // A store that does not open, or that lacks the certificate, is no error: the caller's
            // own context stays in use.
            if (my != nullptr) {
                ATL2::CCertStore store(my);
                PCCERT_CONTEXT found =
                    CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                               CERT_FIND_EXISTING, cert, nullptr);
                if (found != nullptr) {
                    ATL2::CCertContext owned(found);
                    // The copy takes the properties along but does not belong to the store, which
                    // is closed at the end of this block.
                    m.clientCert = DetachedCopy(owned);
                }
            }
        }
    }
    // The transport holds a bare handle, so it is refreshed once clientCert is final, also after a
    // null argument has cleared it.
    m.transport.clientCert = m.clientCert.GetHandle();
}

PCCERT_CONTEXT CRequest::get_ClientCertificate() const {
    return m_impl->clientCert.GetHandle();
}
void CRequest::put_ProxyAuthType(enumAuthTypes type) {
    m_impl->transport.proxyAuthType = type;
}
CRequest::enumAuthTypes CRequest::get_ProxyAuthType() const {
    return (enumAuthTypes)m_impl->transport.proxyAuthType;
}
void CRequest::put_ProxyAddress(const wchar_t* url) {
    // Null is accepted here, unlike in the other text setters, and means an empty address.
    // proxyGiven is set even then, which records that the caller made a choice.
    m_impl->transport.proxyAddress = url != nullptr ? url : L"";
    m_impl->transport.proxyGiven = true;
}
const wchar_t* CRequest::get_ProxyAddress() const {
    return m_impl->transport.proxyAddress.c_str();
}
void CRequest::put_ProxyUserName(const wchar_t* name) {
    m_impl->transport.proxyUserName = text(name);
}
const wchar_t* CRequest::get_ProxyUserName() const {
    return m_impl->transport.proxyUserName.c_str();
}
void CRequest::put_ProxyPassword(const wchar_t* password) {
    m_impl->transport.proxyPassword = text(password);
}
const wchar_t* CRequest::get_ProxyPassword() const {
    return m_impl->transport.proxyPassword.c_str();
}
unsigned long long CRequest::get_HTTPStatus() const {
    return m_impl->transport.httpStatus;
}
void CRequest::put_Flags(unsigned int flags) {
    m_impl->flags = flags;
}
unsigned int CRequest::get_Flags() const {
    return m_impl->flags;
}
void CRequest::put_CacheResync(FILETIME* time) {
    m_impl->cacheResync = time;
}
void CRequest::put_DisableProducedAtCheck(bool off) {
    // A setting of this object and not of the message: it may change after signing and leaves the
    // encoding alone. ClearRequest resets it, so it has to be set again after Import.
    m_impl->producedAtCheckOff = off;
}
bool CRequest::get_DisableProducedAtCheck() const {
    return m_impl->producedAtCheckOff;
}
void CRequest::put_ResponseHandler(IResponseHandler* handler) {
    // Import clears the handler through ClearRequest, so it is to be set after importing.
    m_impl->handler = handler;
}
const CResponse& CRequest::Send(bool verify) {
    return m_impl->Send(verify);
}

HRESULT CRequest::Ask(bool verify) {
    return m_impl->Ask(verify);
}
Trovane::CBlob CRequest::get_Response() const {
    return m_impl->encodedResponse;
}

const Trovane::CBlob& RequestNonce(const CRequest& request) {
    // The reference points into the request: it lives no longer than the request and reads empty
    // once the encoding is dropped.
    return request.m_impl->nonce;
}

bool RequestExchangeMark(const CRequest& request) {
    return request.m_impl->exchangeMark;
}

PCCERT_CONTEXT RequestSRCertificate(const CRequest& request, unsigned long index) {
    const auto& certs = request.m_impl->certs;
    // Null stands for an index out of range as well as for an entry set by identifier or imported,
    // so callers need no bounds check, unlike with get_SRCertID, which raises.
    return index < certs.size() ? certs[index].GetHandle() : nullptr;
}

}  // namespace Client
}  // namespace OCSP
}  // namespace PKI
}  // namespace Trovane
