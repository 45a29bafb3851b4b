// Public-key OIDs and GOST parameter sets known to the providers (see prov_oids.h).
#include "capi/csp/prov_oids.h"

#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include <cstring>
#include <vector>

#include "atl/atlexcept.h"
#include "base/openssl_init.h"
#include "capi/oid/oid_table.h"
#include "capi/prov.h"

namespace trv::capi {

namespace {

// RSA, DSA and the GOST R 34.10 key OIDs. The GOST 2001 key-agreement OIDs carry the same
// public key as the signature OID and are decoded as such.
struct ParseHint {
    const char* oid;
    const char* parse_as;
};

const ParseHint kParseHints[] = {
    {"1.2.840.113549.1.1.1", "1.2.840.113549.1.1.1"},  // rsaEncryption
    {"1.2.840.10040.4.1", "1.2.840.10040.4.1"},        // id-dsa
    {"1.2.643.2.2.19", "1.2.643.2.2.19"},              // id-GostR3410-2001
    {"1.2.643.2.2.98", "1.2.643.2.2.19"},              // id-GostR3410-2001DH
    {"1.2.643.2.2.96", "1.2.643.2.2.19"},              // GOST R 34.10-2001 ESDH (RFC 4357)
    {"1.2.643.2.9.1.5.4", "1.2.643.2.2.19"},           // GOST R 34.10-2001 (old arc)
    {"1.2.643.7.1.1.1.1", "1.2.643.7.1.1.1.1"},        // id-tc26-gost3410-12-256
    {"1.2.643.7.1.1.1.2", "1.2.643.7.1.1.1.2"},        // id-tc26-gost3410-12-512
    {"1.2.643.7.1.1.6.1", "1.2.643.7.1.1.1.1"},        // agreement 256
    {"1.2.643.7.1.1.6.2", "1.2.643.7.1.1.1.2"},        // agreement 512
};

// GOST R 34.10 parameter sets: A, B, C, XchA, XchB of RFC 4357 (1.2.643.2.2.35.1-3,
// 1.2.643.2.2.36.0-1) for 2001 and 2012-256, TC 26 256 A-D and 512 A-C (RFC 7836) for 2012.
const char* const kGostParamSets[] = {
    "1.2.643.2.2.35.1",    "1.2.643.2.2.35.2",    "1.2.643.2.2.35.3",    "1.2.643.2.2.36.0",
    "1.2.643.2.2.36.1",    "1.2.643.7.1.2.1.1.1", "1.2.643.7.1.2.1.1.2", "1.2.643.7.1.2.1.1.3",
    "1.2.643.7.1.2.1.1.4", "1.2.643.7.1.2.1.2.1", "1.2.643.7.1.2.1.2.2", "1.2.643.7.1.2.1.2.3",
};

}  // namespace

const PublicKeyOid* find_public_key_oid(const char* oid) {
    if (oid == nullptr) {
        return nullptr;
    }
    // Filled once from the hints and the shared table, so the two cannot disagree on an ALG_ID.
    static const std::vector<PublicKeyOid> entries = [] {
        std::vector<PublicKeyOid> out;
        for (const auto& hint : kParseHints) {
            const CRYPT_OID_INFO* info =
                find_oid_info(CRYPT_OID_INFO_OID_KEY, hint.oid, CRYPT_PUBKEY_ALG_OID_GROUP_ID);
            if (info != nullptr) {
                out.push_back({hint.oid, hint.parse_as, info->Algid});
            }
        }
        return out;
    }();
    for (const auto& e : entries) {
        if (std::strcmp(e.oid, oid) == 0) {
            return &e;
        }
    }
    return nullptr;
}

const char* default_gost_paramset(int nid) {
    return nid == NID_id_GostR3410_2012_512 ? "1.2.643.7.1.2.1.2.1" : "1.2.643.2.2.35.1";
}

bool gost_paramset_known(const char* oid) {
    for (const char* p : kGostParamSets) {
        if (std::strcmp(p, oid) == 0) {
            return true;
        }
    }
    return false;
}

int gost_cipher_paramset_nid(const char* oid) {
    // Parameter sets A-D of RFC 4357 and Z of RFC 7836, by OID; their NIDs are looked up once.
    static const char* const kSets[] = {kGost28147ParamA, "1.2.643.2.2.31.2", "1.2.643.2.2.31.3",
                                        "1.2.643.2.2.31.4", kGost28147ParamZ};
    static const std::vector<int> nids = [] {
        openssl_init();  // the engine registers the parameter sets OpenSSL does not know itself
        std::vector<int> out;
        for (const char* s : kSets) {
            out.push_back(OBJ_txt2nid(s));
        }
        return out;
    }();
    for (size_t i = 0; i < nids.size(); ++i) {
        if (oid != nullptr && std::strcmp(kSets[i], oid) == 0 && nids[i] != NID_undef) {
            return nids[i];
        }
    }
    throw ATL::CAtlException(NTE_BAD_DATA);
}

}  // namespace trv::capi
