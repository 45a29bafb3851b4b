// The default provider of an algorithm pair: the first registered provider offering both. GOST
// algorithms go to the GOST provider of their own generation first (Streebog-512 and the 512-bit
// keys to type 81, Streebog-256 and the 256-bit 2012 keys to type 80, the rest to type 75).
#include "capi/csp/prov_internal.h"
#include "provider/rnetmsg.h"

namespace {

DWORD preferred_type(ALG_ID alg) {
    switch (alg) {
        case CALG_GR3411_2012_512:
        case CALG_GR3410_12_512:
        case CALG_DH_GR3410_12_512_SF:
            return PROV_GOST_2012_512;
        case CALG_GR3411_2012_256:
        case CALG_GR3410_12_256:
        case CALG_DH_GR3410_12_256_SF:
            return PROV_GOST_2012_256;
        default:
            return PROV_GOST_2001_DH;
    }
}

}  // namespace

extern "C" HCRYPTPROV TRVCAPI_I_CryptGetDefaultCryptProv(ALG_ID algId, ALG_ID algId2) {
    using namespace trv::capi;
    // The stronger requirement of the pair decides the GOST generation.
    DWORD want =
        preferred_type(algId2 != 0 && preferred_type(algId2) != PROV_GOST_2001_DH ? algId2 : algId);
    for (int pass = 0; pass < 2; ++pass) {
        for (const ProviderInfo& p : providers()) {
            bool gost = p.family == Family::Gost;
            if ((pass == 0) != (gost && p.type == want)) {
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
