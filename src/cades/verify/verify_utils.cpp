// Low-level helpers of the verification: a signature checked with a certificate's key over data
// or a hash value.
#include "cades/verify/verify.h"
#include "common/provider_lookup.h"

namespace CadesUtils {

// Every failed step is a failure code, also when the platform left no last error: a signature that
// was not checked is never reported as verified.
HRESULT VerifySignatureByHash(const CERT_CONTEXT* pCert, CRYPT_ALGORITHM_IDENTIFIER* pHashAlgorithm,
                              const unsigned char* pbData, unsigned int cbData, bool isData,
                              Trovane::CBlob& signature, bool* reserved) {
    if (reserved == nullptr || pCert == nullptr || pCert->pCertInfo == nullptr ||
        pHashAlgorithm == nullptr || pHashAlgorithm->pszObjId == nullptr ||
        (pbData == nullptr && cbData != 0)) {
        return E_INVALIDARG;
    }
    const CERT_PUBLIC_KEY_INFO& spki = pCert->pCertInfo->SubjectPublicKeyInfo;
    ALG_ID keyAlg = CertOIDToAlgId(spki.Algorithm.pszObjId);
    if (keyAlg == 0) {
        DWORD e = CSP_GetLastError();
        return e != 0 ? HRESULT_FROM_WIN32(e) : CRYPT_E_UNKNOWN_ALGO;
    }
    ALG_ID hashAlg = CertOIDToAlgId(pHashAlgorithm->pszObjId);
    if (hashAlg == 0) {
        DWORD e = CSP_GetLastError();
        return e != 0 ? HRESULT_FROM_WIN32(e) : CRYPT_E_UNKNOWN_ALGO;
    }
    ATL::CCryptProv prov;
    HCRYPTPROV h = Trovane::TRVGetDefaultCSPThrow(keyAlg, 0);
    if (h == 0) {
        return trv::hresult_of_last_error();
    }
    prov.Attach(h, TRUE);
    HCRYPTKEY key = 0;
    if (!CryptImportPublicKeyInfo(prov.GetHandle(), ATL2::kDefaultEncoding,
                                  const_cast<CERT_PUBLIC_KEY_INFO*>(&spki), &key)) {
        return trv::hresult_of_last_error();
    }
    ATL::CCryptKey keyOwner;
    keyOwner.Attach(key);
    HCRYPTHASH hashHandle = 0;
    if (!CryptCreateHash(prov.GetHandle(), hashAlg, 0, 0, &hashHandle)) {
        return trv::hresult_of_last_error();
    }
    ATL::CCryptHash hashOwner;
    hashOwner.Attach(hashHandle);
    BOOL ok = isData ? CryptHashData(hashHandle, pbData, cbData, 0)
                     : CryptSetHashParam(hashHandle, HP_HASHVAL, pbData, 0);
    if (!ok) {
        return trv::hresult_of_last_error();
    }
    signature.reverse();
    if (!CryptVerifySignatureA(hashHandle, signature.pbData(), (DWORD)signature.cbData(), key,
                               nullptr, 0)) {
        return trv::hresult_of_last_error();
    }
    return S_OK;
}

}  // namespace CadesUtils
