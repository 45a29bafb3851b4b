#include "capi/csp/prov_oids.h"

#include <gtest/gtest.h>

// Every public-key OID the providers decode must get its ALG_ID from the shared OID table; an OID
// missing there would silently stop being importable.
TEST(ProviderOids, PublicKeyAlgorithmsResolveThroughTheSharedTable) {
    struct Case {
        const char* oid;
        ALG_ID alg;
    } cases[] = {
        {"1.2.840.113549.1.1.1", CALG_RSA_KEYX},
        {"1.2.840.10040.4.1", CALG_DSS_SIGN},
        {"1.2.643.2.2.19", CALG_GR3410EL},
        {"1.2.643.2.2.98", CALG_DH_EL_SF},
        {"1.2.643.2.2.96", CALG_DH_EL_SF},
        {"1.2.643.2.9.1.5.4", CALG_GR3410EL},
        {"1.2.643.7.1.1.1.1", CALG_GR3410_12_256},
        {"1.2.643.7.1.1.1.2", CALG_GR3410_12_512},
        {"1.2.643.7.1.1.6.1", CALG_DH_GR3410_12_256_SF},
        {"1.2.643.7.1.1.6.2", CALG_DH_GR3410_12_512_SF},
    };
    for (const auto& c : cases) {
        const trv::capi::PublicKeyOid* e = trv::capi::find_public_key_oid(c.oid);
        ASSERT_NE(e, nullptr) << c.oid;
        EXPECT_EQ(e->alg, c.alg) << c.oid;
    }
    EXPECT_EQ(trv::capi::find_public_key_oid("1.2.643.2.2.3"), nullptr);  // a signature OID
    EXPECT_EQ(trv::capi::find_public_key_oid(nullptr), nullptr);
}
