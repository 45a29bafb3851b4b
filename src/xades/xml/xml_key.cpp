/*
 * Holds one xmlsec key together with the knowledge of whether this wrapper must destroy it. A key
 * enters through InitByCertificate or Generate, which own what they make, or through AttachWeak,
 * which only refers to it; Delete and Detach both leave the wrapper empty. The name and parameter
 * calls act on the held key and answer CRYPT_E_NOT_FOUND until there is one.
 */
#include "xades/xml/xml_key.h"

#include <cstring>

#include "atl/atlcrypt.h"
#include "common/provider_lookup.h"
#include "provider/rnetmsg.h"
#include "trovane_xmlsec_mscrypto.h"
#include "xades/xml/xml_libs.h"

namespace {}  // namespace

void CXMLSecKeyPtrEx::Delete() noexcept {
    if (m_pKey != nullptr && m_bOwner) {
        xmlSecKeyDestroy(m_pKey);
    }
    m_pKey = nullptr;
    m_bOwner = false;
}

xmlSecKeyPtr CXMLSecKeyPtrEx::Duplicate() const noexcept {
    return m_pKey == nullptr ? nullptr : xmlSecKeyDuplicate(m_pKey);
}

// For a key attached weakly the returned pointer still belongs to somebody else, so the caller
// must not destroy it.
xmlSecKeyPtr CXMLSecKeyPtrEx::Detach() noexcept {
    xmlSecKeyPtr key = m_pKey;
    m_pKey = nullptr;
    m_bOwner = false;
    return key;
}

// The old key goes first, so a key this wrapper owns must be detached before it is passed back in;
// otherwise it would be destroyed and then referred to.
void CXMLSecKeyPtrEx::AttachWeak(xmlSecKeyPtr key) noexcept {
    Delete();
    m_pKey = key;
    m_bOwner = false;
}

HRESULT CXMLSecKeyPtrEx::InitByCertificate(const CERT_CONTEXT* cert, unsigned int type) {
    if (cert == nullptr) {
        return E_INVALIDARG;
    }
    // A key held before is released rather than leaked.
    Delete();
    // The key data takes over the context it is given, hence the duplicate: the caller's own
    // reference is untouched.
    m_pKeyData = xmlSecMSCryptoCertAdopt(CertDuplicateCertificateContext(cert),
                                         static_cast<xmlSecKeyDataType>(type));
    if (m_pKeyData == nullptr) {
        XTRACE("Failed to create xmlsec keyData\n");
        return XML_E_MISSING;
    }
    // Our own reference to the key data's provider for the check, released on every path.
    ATL::CCryptProv provider(xmlSecMSCryptoKeyDataGetMSCryptoProvider(m_pKeyData));
    HRESULT hr = CheckProvider(provider, xades_db_ctx, "InitByCertificate");
    if (hr != S_OK) {
        // No key holds the data yet, so it has to be destroyed by hand here.
        xmlSecKeyDataDestroy(m_pKeyData);
        m_pKeyData = nullptr;
        return hr;
    }
    m_pKey = xmlSecKeyCreate();
    if (m_pKey == nullptr) {
        xmlSecKeyDataDestroy(m_pKeyData);
        m_pKeyData = nullptr;
        XTRACE("Failed to create xmlsec key\n");
        return XML_E_MISSING;
    }
    // Ownership is recorded before the remaining steps, so that a key left behind by a failure
    // below is still destroyed by the next Delete or the destructor.
    m_bOwner = true;
    // Success hands the key data to the key. Only the failure path may destroy it separately;
    // doing so in the later returns would free it twice.
    if (xmlSecKeySetValue(m_pKey, m_pKeyData) < 0) {
        XTRACE("Failed to set keyData\n");
        xmlSecKeyDataDestroy(m_pKeyData);
        m_pKeyData = nullptr;
        return XML_E_MISSING;
    }
    if (m_pKey->value == nullptr || m_pKey->value->id == nullptr) {
        XTRACE("Failed to validate xmlsec key\n");
        return XML_E_MISSING;
    }
    if (cert->pbCertEncoded == nullptr ||
        xmlSecMSCryptoAppKeyCertLoadMemory(m_pKey, cert->pbCertEncoded, cert->cbCertEncoded,
                                           xmlSecKeyDataFormatCertDer) < 0) {
        XTRACE("Failed to assign certificate to xmlsec key\n");
        return XML_E_MISSING;
    }
    return S_OK;
}

HRESULT CXMLSecKeyPtrEx::SetKeyName(const char* name) {
    if (m_pKey == nullptr) {
        XTRACE("Failed to add key name: m_pKey = NULL");
        return CRYPT_E_NOT_FOUND;
    }
    if (xmlSecKeySetName(m_pKey, reinterpret_cast<const xmlChar*>(name)) < 0) {
        XTRACE("Failed to set key name for key from \"%s\"\n", name != nullptr ? name : "");
        return XML_E_MISSING;
    }
    return S_OK;
}

HRESULT CXMLSecKeyPtrEx::SetKeyParam(DWORD param, const BYTE* data, DWORD flags) {
    if (m_pKey == nullptr) {
        return CRYPT_E_NOT_FOUND;
    }
    if (xmlSecMSCryptoKeyDataGost28147SetContentEncryptKeyParam(m_pKey->value, param, data, flags) <
        0) {
        XTRACE("Failed to set encryption key parameter");
        return NTE_BAD_KEY;
    }
    return S_OK;
}

HRESULT CXMLSecKeyPtrEx::GetKeyParam(DWORD param, BYTE* data, DWORD* dataLen, DWORD flags) {
    if (m_pKey == nullptr) {
        return CRYPT_E_NOT_FOUND;
    }
    if (xmlSecMSCryptoKeyDataGost28147GetContentEncryptKeyParam(m_pKey->value, param, data, dataLen,
                                                                flags) < 0) {
        XTRACE("Failed to get encryption key parameter");
        return NTE_BAD_KEY;
    }
    return S_OK;
}

// Unlike InitByCertificate, this refuses to replace a held key, and that test comes before the OID
// test: a full wrapper given a null OID reports ERROR_ALREADY_EXISTS, an empty one
// CRYPT_E_UNKNOWN_ALGO.
HRESULT CXMLSecKeyPtrEx::Generate(const char* algOid, unsigned int sizeBits) {
    if (m_pKey != nullptr) {
        XTRACE("Failed to generate encryption key: m_pKey != NULL");
        return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    }
    if (algOid == nullptr || strcmp(algOid, szOID_GOST_28147_89) != 0) {
        XTRACE("Error: unsupported encryption algorithm.\n");
        return CRYPT_E_UNKNOWN_ALGO;
    }
    m_pKey = xmlSecKeyGenerate(xmlSecMSCryptoKeyDataGost28147GetKlass(), sizeBits,
                               xmlSecKeyDataTypeSession);
    if (m_pKey == nullptr) {
        XTRACE("Error: failed to generate encryption key.\n");
        return XML_E_MISSING;
    }
    m_bOwner = true;
    return S_OK;
}
