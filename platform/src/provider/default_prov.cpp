// The default provider of an algorithm pair: the first registered provider offering both. GOST
// algorithms go to the GOST provider of their own generation first (Streebog-512 and the 512-bit
// keys to type 81, Streebog-256 and the 256-bit 2012 keys to type 80, the rest to type 75).
#include "capi/csp/prov_internal.h"
#include "provider/rnetmsg.h"

extern "C" HCRYPTPROV TRVCAPI_I_CryptGetDefaultCryptProv(ALG_ID algId, ALG_ID algId2) {
    const trv::capi::ProviderInfo* p = trv::capi::default_provider(algId, algId2);
    HCRYPTPROV h = 0;
    if (p != nullptr && CryptAcquireContextA(&h, nullptr, p->name, p->type, CRYPT_VERIFYCONTEXT)) {
        return h;
    }
    if (p == nullptr) {
        CSP_SetLastError(static_cast<DWORD>(NTE_BAD_ALGID));
    }
    return 0;
}

extern "C" HCRYPTPROV TRVCAPI_I_CryptKeptDefaultCryptProv(ALG_ID algId, ALG_ID algId2) {
    return trv::capi::kept_default_prov(algId, algId2);
}
