/*
 * Owns one xmlSec signature context and hands out copies of the stored signer certificate and its
 * identifier. Create comes first, since SetFlag is ignored without a context.
 */
#include "xades/xml_sigctx.h"

#include "xades/xml_libs.h"

CXMLSecDSigCtxPtrEx::~CXMLSecDSigCtxPtrEx() {
    Delete();
}

HRESULT CXMLSecDSigCtxPtrEx::Create() {
    // Releasing first keeps a repeated Create from leaking; if creation then fails, the object
    // holds no context.
    Delete();
    m_pCtx = xmlSecDSigCtxCreate(nullptr);
    if (m_pCtx == nullptr) {
        XTRACE("Failed to initialize xmlDSig context\n");
        return XML_E_MISSING;
    }
    return S_OK;
}

void CXMLSecDSigCtxPtrEx::Delete() noexcept {
    if (m_pCtx != nullptr) {
        xmlSecDSigCtxDestroy(m_pCtx);
        m_pCtx = nullptr;
    }
}

void CXMLSecDSigCtxPtrEx::SetFlag(unsigned int flags) noexcept {
    // The bit can only switch lenient ids on; a call without it changes nothing.
    if (m_pCtx != nullptr && (flags & XADES_LENIENT_ID_FLAG) != 0) {
        m_lenientIds = true;
    }
}

HRESULT CXMLSecDSigCtxPtrEx::Sign(CXMLSecKeyPtrEx&, CXMLSignatureNodePtrEx&) {
    return E_NOTIMPL;
}

HRESULT CXMLSecDSigCtxPtrEx::Verify(CXMLSignatureNodePtrEx&) {
    return E_NOTIMPL;
}

HRESULT CXMLSecDSigCtxPtrEx::InitBySignatureNodeAndFillCert(CXMLDocPtrEx&,
                                                            CXMLSignatureNodePtrEx&) {
    return E_NOTIMPL;
}

HRESULT CXMLSecDSigCtxPtrEx::GetCertificate(ATL2::CCertContext& cert) {
    // A caller may pass m_cert itself, which needs no copy. S_OK does not tell whether a
    // certificate was present.
    if (&cert != &m_cert) {
        cert.AttachCopy(m_cert.GetHandle());
    }
    return S_OK;
}

HRESULT CXMLSecDSigCtxPtrEx::GetSignerCertId(Trovane::ASN1::COtherCertID& id) {
    id = m_signerCertId;
    return S_OK;
}

HRESULT GetOneSignatureSigningCertificate(xmlNodePtr, CXMLDocPtrEx&, ATL2::CCertContext&) {
    return E_NOTIMPL;
}
