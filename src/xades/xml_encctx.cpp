/*
 * Owns an XML encryption context and its keys manager and releases them on destruction; the
 * operations themselves answer E_NOTIMPL and leave their arguments untouched, so callers must
 * handle that result.
 */
#include "xades/xml_encctx.h"

#include "xades/xml_libs.h"

HRESULT CEncXmlDoc::CreateEncDataTemplate(const char*) {
    return E_NOTIMPL;
}

HRESULT CEncXmlDoc::AddRecipientTemplate(const char*, const char*) {
    return E_NOTIMPL;
}

CEncXmlCtx::~CEncXmlCtx() {
    // Either pointer may still be null here, and each is released on its own.
    if (m_pKeysMngr != nullptr) {
        xmlSecKeysMngrDestroy(m_pKeysMngr);
    }
    if (m_pEncCtx != nullptr) {
        xmlSecEncCtxDestroy(m_pEncCtx);
    }
}

HRESULT CEncXmlCtx::Create() {
    return E_NOTIMPL;
}
HRESULT CEncXmlCtx::AddRecipientKey(CXMLSecKeyPtrEx&) {
    return E_NOTIMPL;
}
HRESULT CEncXmlCtx::AddKeysStores(unsigned int, void**) {
    return E_NOTIMPL;
}
HRESULT CEncXmlCtx::Encrypt(CEncXmlDoc&, CXMLSecKeyPtrEx&) {
    return E_NOTIMPL;
}
HRESULT CEncXmlCtx::Decrypt(CEncXmlDoc&) {
    return E_NOTIMPL;
}
HRESULT CEncXmlCtx::RecipientKeyName(PCCERT_CONTEXT, ATL::CStringA&) {
    return E_NOTIMPL;
}
HRESULT CEncXmlCtx::EnsureContext(const char*) {
    return E_NOTIMPL;
}
