// Checking a received OCSP request: its requestor's certificate, its signature, the critical
// extensions it carries, and the requestor certificate's chain.
#include <cstring>

#include "common/win32_shims.h"
#include "ocsp/request_impl.h"
#include "trovane_chain_policies.h"

namespace Trovane {
namespace PKI {
namespace OCSP {
namespace Client {

using namespace Trovane::ASN1;

// A received request is judged by separate calls that do not call one another: Verify covers the
// signature and the critical extensions, VerifyCertificate the chain of the requestor's
// certificate. Each takes the certificate it is given, else the one kept in m.requestor, else asks
// get_RequestorCertificate, which searches by the requestor name and fills m.requestor. That
// member is mutable, so these const methods change the request's state, and a certificate found
// once serves later calls. A failed check comes back as an HRESULT, while a missing certificate is
// thrown.
PCCERT_CONTEXT CRequest::get_RequestorCertificate(void** stores, unsigned long count) const {
    const Impl& m = *m_impl;
    if (!m.isSigned()) {
        ATL::AtlThrow(OCSP_E_REQUEST_STATE);
    }
    if (!m.signer.IsEmpty()) {
        return m.signer.GetHandle();
    }
    CRequestMessage message;
    message.decode(m.encoded);
    const Trovane::CBlob* name = message.get_requestorName();
    // A signed request without a requestor name gives null here, which Verify and
    // VerifyCertificate turn into CRYPT_E_NOT_FOUND.
    if (name == nullptr) {
        return nullptr;
    }
    // The blob points into this copy, so the copy must live as long as find is used.
    Trovane::CBlob subject = *name;
    CERT_NAME_BLOB blob{(DWORD)subject.cbData(), subject.pbData()};
    // Takes the first certificate in the store whose subject equals the name. The name alone
    // decides here; whether the key fits is settled by the signature check in Verify.
    auto find = [&](HCERTSTORE store) -> bool {
        PCCERT_CONTEXT c =
            CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                       CERT_FIND_SUBJECT_NAME, &blob, nullptr);
        if (c == nullptr) {
            return false;
        }
        ATL2::CCertContext found(c);
        m.requestor = DetachedCopy(found);
        return true;
    };
    // The order of search decides between certificates of the same subject: the request's own,
    // then the caller's stores, then the user's My store.
    if (!m.requestCerts.IsEmpty() && find(m.requestCerts)) {
        return m.requestor.GetHandle();
    }
    for (unsigned long i = 0; stores != nullptr && i < count; ++i) {
        if (stores[i] != nullptr && find(stores[i])) {
            return m.requestor.GetHandle();
        }
    }
    // Opened read-only and only if it exists, so a lookup never creates a store. A failure to open
    // is thrown, unlike a search that finds nothing.
    HCERTSTORE my = CertOpenStore(
        CERT_STORE_PROV_SYSTEM_W, 0, 0,
        CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG,
        L"My");
    if (my == nullptr) {
        ATL::AtlThrowLastWin32();
    }
    ATL2::CCertStore store(my);
    if (find(store)) {
        return m.requestor.GetHandle();
    }
    return nullptr;
}

HRESULT CRequest::Verify(PCCERT_CONTEXT cert, const char* criticalExtensions,
                         bool verifySingleRequests) const {
    const Impl& m = *m_impl;
    if (m.isSigned()) {
        CRequestMessage message;
        message.decode(m.encoded);
        if (cert == nullptr) {
            // No stores are handed on, so only the request's certificates and My are searched. To
            // have others searched, call get_RequestorCertificate with them first: its find stays
            // in m.requestor.
            cert = !m.requestor.IsEmpty() ? m.requestor.GetHandle()
                                          : get_RequestorCertificate(nullptr, 0);
        }
        if (cert == nullptr) {
            ATL::AtlThrow(CRYPT_E_NOT_FOUND);
        }
        // This runs before the "*" shortcut below, so accepting all extensions does not skip the
        // signature.
        if (!message.verify(Trovane::CBlob(cert->pbCertEncoded, cert->cbCertEncoded))) {
            return NTE_BAD_SIGNATURE;
        }
    }
    if (criticalExtensions != nullptr && std::strcmp(criticalExtensions, "*") == 0) {
        return S_OK;
    }
    for (const CExtension& e : m.additional) {
        if (e.get_critical() && !CriticalAccepted(criticalExtensions, e.get_extnID())) {
            return CERT_E_CRITICAL;
        }
    }
    if (verifySingleRequests) {
        for (unsigned long i = 0; i < m.ids.size(); ++i) {
            // The caller's list speaks for the request's own extensions only; those of the single
            // requests are judged with a null list. A caller with a list for them calls VerifySR
            // itself.
            HRESULT hr = VerifySR(i, nullptr);
            if (hr != S_OK) {
                return hr;
            }
        }
    }
    return S_OK;
}

HRESULT CRequest::VerifySR(unsigned long index, const char* criticalExtensions) const {
    if (criticalExtensions != nullptr && std::strcmp(criticalExtensions, "*") == 0) {
        return S_OK;
    }
    m_impl->checkIndex(index);
    auto it = m_impl->singleAdditional.find(index);
    // A single request without an entry in the map has no additional extensions and passes.
    if (it != m_impl->singleAdditional.end()) {
        for (const CExtension& e : it->second) {
            if (e.get_critical() && !CriticalAccepted(criticalExtensions, e.get_extnID())) {
                return CERT_E_CRITICAL;
            }
        }
    }
    return S_OK;
}

HRESULT CRequest::VerifyCertificate(PCCERT_CONTEXT cert, void** stores, unsigned long count) const {
    const Impl& m = *m_impl;
    if (cert == nullptr) {
        cert = !m.requestor.IsEmpty() ? m.requestor.GetHandle()
                                      : get_RequestorCertificate(stores, count);
    }
    if (cert == nullptr) {
        ATL::AtlThrow(CRYPT_E_NOT_FOUND);
    }
    // The request's certificates and the caller's stores only help to build the chain.
    ATL2::CCertStore collection = CollectionOf(m.requestCerts, stores, count);
    ATL2::CCertChainContext chain = BuildChain(
        cert, collection,
        CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE);
    // The requestor must chain to a trusted root; certificates the request carries prove
    // nothing by themselves.
    HRESULT trust = ChainTrustError(chain);
    if (trust != S_OK) {
        OCSP_TRACE("CertVerifyCertificateChainPolicy returned status.dwError = 0x%X\n",
                   (unsigned)trust);
        return trust;
    }
    CERT_CHAIN_POLICY_PARA policyPara{sizeof policyPara,
                                      BASIC_CONSTRAINTS_CERT_CHAIN_POLICY_END_ENTITY_FLAG, nullptr};
    CERT_CHAIN_POLICY_STATUS status{sizeof status, 0, -1, -1, nullptr};
    RequireChainPolicies();
    // Reached only when the chain is trusted; the result of this second policy is then the result
    // of the method.
    return RunChainPolicy(TRV_CERT_CHAIN_POLICY_SIGNATURE, chain, policyPara, status);
}

}  // namespace Client
}  // namespace OCSP
}  // namespace PKI
}  // namespace Trovane
