// Owner of, or reference to, one key of the XML Security Library: signing and verification keys
// made from a certificate through the CryptoAPI backend, recipient keys, and GOST 28147-89 session
// keys for XML encryption. Operations return an HRESULT and never throw.
#pragma once

#include <xmlsec/keys.h>
#include <xmlsec/keysdata.h>

#include "capi/wincrypt.h"
#include "xades/private.h"

class CXMLSecKeyPtrEx {
public:
    CXMLSecKeyPtrEx() noexcept = default;
    ~CXMLSecKeyPtrEx() { Delete(); }
    CXMLSecKeyPtrEx(const CXMLSecKeyPtrEx&) = delete;
    CXMLSecKeyPtrEx& operator=(const CXMLSecKeyPtrEx&) = delete;

    // Destroys an owned key; the wrapper is empty afterwards.
    void Delete() noexcept;
    // An independent copy (name, value and data) that the caller owns; null when empty.
    xmlSecKeyPtr Duplicate() const noexcept;
    // Gives the key away; the wrapper is empty and not owning afterwards.
    xmlSecKeyPtr Detach() noexcept;
    // Refers to a key somebody else owns (an owned key held before is destroyed).
    void AttachWeak(xmlSecKeyPtr key) noexcept;

    // A key over the certificate (type 1: public key; 3: public and private key), with the
    // certificate in its X.509 data. Under the strict provider-type mode a provider of another
    // type than the GOST ones is refused (NTE_BAD_PROVIDER). E_INVALIDARG for a null certificate,
    // XML_E_MISSING when the backend cannot make the key.
    HRESULT InitByCertificate(const CERT_CONTEXT* cert, unsigned int type);
    // Sets (null: clears) the key's name. CRYPT_E_NOT_FOUND when empty.
    HRESULT SetKeyName(const char* name);
    // CryptSetKeyParam / CryptGetKeyParam on the GOST 28147-89 content-encryption key the key
    // holds. CRYPT_E_NOT_FOUND when empty, NTE_BAD_KEY when the key is of another kind or the
    // platform refuses.
    HRESULT SetKeyParam(DWORD param, const BYTE* data, DWORD flags);
    HRESULT GetKeyParam(DWORD param, BYTE* data, DWORD* dataLen, DWORD flags);
    // A new session key of the content-encryption algorithm (only GOST 28147-89,
    // "1.2.643.2.2.21"; the size is not used). HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS) when a key
    // is held, CRYPT_E_UNKNOWN_ALGO for another OID.
    HRESULT Generate(const char* algOid, unsigned int sizeBits);

    xmlSecKeyPtr GetHandle() const noexcept { return m_pKey; }
    bool IsEmpty() const noexcept { return m_pKey == nullptr; }

private:
    xmlSecKeyPtr m_pKey = nullptr;
    xmlSecKeyDataPtr m_pKeyData = nullptr;  // the last InitByCertificate's value; the key owns it
    bool m_bOwner = false;
};
