// XML encryption of a whole document for recipients' certificates (a GOST 28147-89 session key,
// transported to each recipient by the GOST key transport of the recipient's key) and its
// decryption with a recipient's private key. Operations return an HRESULT and never throw.
//
// The encryption contexts made here dereference no URI outside the document (no CipherReference
// or RetrievalMethod to files or the network) and accept only the GOST key transports for the
// session key.
#pragma once

#include <libxml/tree.h>
#include <xmlsec/keysmngr.h>
#include <xmlsec/xmlenc.h>

#include "capi/wincrypt.h"
#include "xades/private.h"
#include "xades/xml/xml_document.h"
#include "xades/xml/xml_key.h"

class CEncXmlDoc : public CXmlDoc {
public:
    CEncXmlDoc() noexcept = default;
    ~CEncXmlDoc();

    // The EncryptedData template (GOST 28147-89 method, KeyInfo, empty CipherValue), made in the
    // document but not yet in its tree. XML_E_MISSING when the library fails.
    HRESULT CreateEncDataTemplate(const char* algOid);
    // One EncryptedKey for a recipient: the key transport of the public-key OID, KeyName and an
    // empty X509Certificate. CRYPT_E_UNKNOWN_ALGO for a key that is not GOST R 34.10,
    // XML_E_MISSING before CreateEncDataTemplate or when the library fails.
    HRESULT AddRecipientTemplate(const char* keyAlgOid, const char* keyName);
    xmlNodePtr GetEncryptedDataNodePtr() const noexcept { return m_pEncDataNode; }

private:
    xmlNodePtr m_pEncDataNode = nullptr;
    xmlNodePtr m_pKeyInfoNode = nullptr;
};

class CEncXmlCtx {
public:
    CEncXmlCtx() noexcept = default;
    ~CEncXmlCtx();
    CEncXmlCtx(const CEncXmlCtx&) = delete;
    CEncXmlCtx& operator=(const CEncXmlCtx&) = delete;

    // The keys manager (the backend's keys store and X.509 store). S_OK or XML_E_MISSING.
    HRESULT Create();
    // The manager takes a copy of the recipient's key (found later by its name).
    // HRESULT_FROM_WIN32(ERROR_INVALID_STATE) before Create.
    HRESULT AddRecipientKey(CXMLSecKeyPtrEx& key);
    // The caller's certificate stores (they stay the caller's) become where decryption looks for
    // the recipient's certificate and private key. A store that cannot be added is traced and
    // passed over.
    HRESULT AddKeysStores(unsigned int count, void** stores);
    // Encrypts the root element into the document's template, which takes its place. The session
    // key goes to the context; the wrapper then refers to it without owning it.
    HRESULT Encrypt(CEncXmlDoc& doc, CXMLSecKeyPtrEx& sessionKey);
    // Decrypts the document's first EncryptedData element in place.
    HRESULT Decrypt(CEncXmlDoc& doc);

    // The SHA-1 thumbprint of the certificate as 40 hexadecimal digits, the name under which a
    // recipient's key is written and found.
    static HRESULT RecipientKeyName(PCCERT_CONTEXT certificate, ATL::CStringA& name);

    // The library's context, made by the first Encrypt or Decrypt (null before); its chains and
    // result stay as the last run left them.
    xmlSecEncCtxPtr GetHandle() const noexcept { return m_pEncCtx; }

private:
    HRESULT EnsureContext(const char* failureLine);

    xmlSecEncCtxPtr m_pEncCtx = nullptr;
    xmlSecKeysMngrPtr m_pKeysMngr = nullptr;
};
