// The default provider of an algorithm pair: the first registered provider offering both, with
// the GOST types searched first so that GOST algorithms land on the GOST providers.
#include "capi/prov_internal.h"
#include "provider/rnetmsg.h"

extern "C" HCRYPTPROV TRVCAPI_I_CryptGetDefaultCryptProv(ALG_ID algId, ALG_ID algId2) {
    using namespace trv::capi;
    for (bool gost : {true, false}) {
        for (const ProviderInfo& p : providers()) {
            if ((p.family == Family::Gost) != gost) {
                continue;
            }
            if ((algId != 0 && !provider_supports(p, algId)) ||
                (algId2 != 0 && !provider_supports(p, algId2))) {
                continue;
            }
            HCRYPTPROV h = 0;
            if (CryptAcquireContextA(&h, nullptr, p.name, p.type, CRYPT_VERIFYCONTEXT)) {
                return h;
            }
        }
    }
    CSP_SetLastError(static_cast<DWORD>(NTE_BAD_ALGID));
    return 0;
}
