// Finding a CryptoAPI provider for work that no caller's key dictates (hashing an imprint or a
// certificate, verifying with a public key, drawing random numbers), and the administrator's
// provider-type strict mode for the provider a signer's key lives in.
//
// Every provider handle returned here carries one reference that the caller releases with
// CryptReleaseContext(handle, 0).
#pragma once

#include "atl/atlcrypt.h"
#include "capi/wincrypt.h"
#include "common/atl2.h"
#include "support/support.h"

namespace ATL2 {

// Signature of CryptEnumProviderTypesA and CryptEnumProvidersA.
typedef BOOL (*PFN_ENUM_PROVIDERS_A)(DWORD index, DWORD* reserved, DWORD flags, DWORD* provType,
                                     LPSTR name, DWORD* nameSize);

template <class T>
class CCryptProviderTypesEnumT;
template <class T>
class CCryptProvidersEnumT;

// Walks the provider types (index 0, 1, ...) and calls OnType for each until it answers false.
template <>
class CCryptProviderTypesEnumT<char> {
public:
    virtual bool OnType(DWORD type, const char* typeName) = 0;
    virtual ~CCryptProviderTypesEnumT() = default;

    // True when OnType stopped the walk. The walk ends at the last type and on any failure of
    // the platform; a name larger than the buffer grows it (to twice the size asked for) and the
    // same index is asked once more. enumTypes is the platform's enumeration unless a test
    // stands in for it.
    bool Enumerate(PFN_ENUM_PROVIDERS_A enumTypes = &CryptEnumProviderTypesA);

protected:
    CTempBufferEx<char, 128> m_typeName;
};

// Walks the installed providers and calls OnProv for each until it answers false.
template <>
class CCryptProvidersEnumT<char> {
public:
    virtual bool OnProv(const char* providerName, DWORD type) = 0;
    virtual ~CCryptProvidersEnumT() = default;

    // True when OnProv stopped the walk. As for the types, but an index whose name cannot be
    // read (another error, or a second "more data" for it) is passed over; a walk that meets
    // nothing but such indexes ends after a bounded number of them.
    bool Enumerate(PFN_ENUM_PROVIDERS_A enumProviders = &CryptEnumProvidersA);

protected:
    CTempBufferEx<char, 256> m_providerName;
};

}  // namespace ATL2

namespace Trovane {

// Search state: a provider that supports m_algId and, when it is not 0, m_algId2.
class CFindAlgIdIn {
public:
    CFindAlgIdIn(ALG_ID algId, ALG_ID algId2) noexcept : m_algId(algId), m_algId2(algId2) {}
    CFindAlgIdIn(const CFindAlgIdIn&) = delete;
    CFindAlgIdIn& operator=(const CFindAlgIdIn&) = delete;
    ~CFindAlgIdIn() noexcept;

    // Acquires a verify-only context of the named provider (null: the type's default) in place of
    // the one held, and answers whether it supports the algorithms. Raises the last error as an
    // HRESULT (E_FAIL when there is none) when the provider cannot be acquired, released or
    // asked for its algorithms. The acquired provider stays in m_hProv whatever the answer.
    bool TryNextProv(DWORD type, const char* providerName);

    ALG_ID m_algId;
    ALG_ID m_algId2;
    HCRYPTPROV m_hProv = 0;

private:
    bool Supports(ALG_ID algId) const;
};

class CFindAlgIdInDefaultProviders : public ATL2::CCryptProviderTypesEnumT<char>,
                                     public CFindAlgIdIn {
public:
    CFindAlgIdInDefaultProviders(ALG_ID algId, ALG_ID algId2) noexcept
        : CFindAlgIdIn(algId, algId2) {}

    bool OnType(DWORD type, const char* typeName) override;
};

class CFindAlgIdInProviders : public ATL2::CCryptProvidersEnumT<char>, public CFindAlgIdIn {
public:
    CFindAlgIdInProviders(ALG_ID algId, ALG_ID algId2) noexcept : CFindAlgIdIn(algId, algId2) {}

    bool OnProv(const char* providerName, DWORD type) override;
};

// A provider supporting algId (and algId2 when it is not 0): the provider runtime's choice, else
// the default provider of the first type that supports them, else the first installed provider
// that does. 0 for algId 0 and when no provider supports them. Raises ATL::CAtlException when
// a provider met on the way cannot be acquired or asked for its algorithms.
HCRYPTPROV TRVGetDefaultCSPThrow(ALG_ID algId, ALG_ID algId2);

// A verify-only context of the first GOST provider type (75). Raises the last error as an
// HRESULT (E_FAIL when there is none) when it cannot be acquired; never returns 0.
HCRYPTPROV TRVGetAnyCSP();

}  // namespace Trovane

// S_OK unless the administrator's strict mode ("\config\CAdES\ProviderTypeStrictMode", read at
// every call) is on and the provider is not of a GOST type (75, 80, 81): then NTE_BAD_PROVIDER,
// also when the type cannot be read.
HRESULT CheckProvider(ATL::CCryptProv& provider);
// The same, its lines traced into traceContext under traceName.
HRESULT CheckProvider(ATL::CCryptProv& provider, TSupportDbContext_* traceContext,
                      const char* traceName);
