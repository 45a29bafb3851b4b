// What the providers need beyond the shared OID table: under which OID OpenSSL decodes each
// public-key algorithm, and the GOST parameter sets. ALG_IDs come from the shared OID table.
#pragma once

#include "base/private.h"
#include "capi/base.h"

namespace trv::capi {

struct PublicKeyOid {
    const char* oid;
    const char* parse_as;  // the OID OpenSSL (with the gost engine) decodes the key under
    ALG_ID alg;            // ALG_ID of an imported public key, from the shared OID table
};

// The entry for a public-key algorithm OID, or nullptr when the providers do not know it.
const PublicKeyOid* find_public_key_oid(const char* oid);

// The default GOST R 34.10 parameter set OID of an OpenSSL GOST key type.
const char* default_gost_paramset(int nid);
// Whether oid names a GOST R 34.10 parameter set the providers generate keys on.
bool gost_paramset_known(const char* oid);

// GOST 28147-89 cipher parameter sets (RFC 4357 A-D, TC 26 Z of RFC 7836).
const char* const kGost28147ParamA = "1.2.643.2.2.31.1";
const char* const kGost28147ParamZ = "1.2.643.7.1.2.5.1.1";

// The OpenSSL NID of a GOST 28147-89 cipher parameter set OID (A-D, Z); NTE_BAD_DATA otherwise.
int gost_cipher_paramset_nid(const char* oid);

}  // namespace trv::capi
