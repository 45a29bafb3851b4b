// Operations the CAdES functions share: hashing with a CryptoAPI algorithm, the hash algorithm of
// the signing-certificate identifier, a signer's signature value, one more unsigned attribute,
// the provider-type strict mode, and the chain test before signing.
#pragma once

#include <string>

#include "atl/atlcrypt.h"
#include "atl/atlstr.h"
#include "cades/cades_frame.h"
#include "cades/private.h"
#include "common/atl2.h"
#include "util/blob.h"

// The stamped data against which a time-stamp's imprint is checked: without its outer tag and
// length (first), and whole (second); either may be empty.
struct ToHashBlobPair {
    Trovane::CBlob first;
    Trovane::CBlob second;
};

namespace CadesUtils {

// The hash of data with algId. No provider for the algorithm, or a failed lookup, is an error
// (NTE_BAD_ALGID, or the lookup's code): never an empty hash.
ATL::CStringA CalculateHash(const Trovane::CBlob& data, unsigned int algId);
Trovane::CBlob CalculateHashBlob(const Trovane::CBlob& data, unsigned int algId);
// The length of a hash of algId, from a provider that supports it.
DWORD HashSize(unsigned int algId);

// S_OK, or NTE_BAD_PROVIDER when "\config\CAdES\ProviderTypeStrictMode" is on and the provider
// is not a GOST one (traces into "cades").
HRESULT CheckProvType(ATL::CCryptProv& prov);
HRESULT CheckProvType(const SafeStruct<CMSG_SIGNER_ENCODE_INFO>& signer);

// With the chain-test option of para set, raises when the certificate's chain is not fit for
// signing now (the test's failure, or its negative policy status).
void CheckChainIfAsked(const _CADES_SIGN_PARA* para, ATL2::CCertContext& cert,
                       TSupportDbContext_* ctx);

// The message parameters of a CAdES signing call: present and defined, with a signing certificate
// and a hash algorithm; raises E_INVALIDARG (traced into ctx) otherwise.
const CRYPT_SIGN_MESSAGE_PARA& CheckedSignMessagePara(PCADES_SIGN_MESSAGE_PARA para,
                                                      TSupportDbContext_* ctx);

// The signer the caller's sign parameters describe, with the key acquired for cert: hash
// algorithm and attributes as given (pointers into sp, which must outlive the result).
CMSG_SIGNER_ENCODE_INFO SignerEncodeInfo(const CRYPT_SIGN_MESSAGE_PARA& sp, PCCERT_CONTEXT cert,
                                         HCRYPTPROV prov, DWORD keySpec);

// szHashAlgorithm of para when present and defined, else the default.
std::string DeduceHashAlgorithm(const _CADES_SIGN_PARA* para, const char* szDefaultHashOid);

}  // namespace CadesUtils

namespace CadesMsgEnhanceSignatureImplNamespace {

// The signature value of signer dwIndex as the SignerInfo carries it.
Trovane::CBlob ExtractSignature(HCRYPTMSG hMsg, DWORD dwIndex);
// Adds an unsigned attribute szOid with the one encoded value after the signer's others.
void AddSingleValueUnsignedAttribute(HCRYPTMSG hMsg, DWORD dwIndex, const char* szOid,
                                     const Trovane::CBlob& value);

}  // namespace CadesMsgEnhanceSignatureImplNamespace

// Holds one provider reference of a signing key, whether or not the platform said the caller
// must release it, and releases it once.
class CSigningKey {
public:
    // CryptAcquireCertificatePrivateKey with flags; false (last error set) on failure.
    bool Acquire(PCCERT_CONTEXT cert, DWORD flags);
    ATL::CCryptProv& Prov() { return m_prov; }
    DWORD KeySpec() const { return m_keySpec; }

private:
    ATL::CCryptProv m_prov;
    DWORD m_keySpec = 0;
};
