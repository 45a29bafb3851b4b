// Private state of the time-stamp client objects.
#pragma once

#include <string>

#include "asn1/algorithm.h"
#include "asn1/extension.h"
#include "atl/atlcrypt.h"
#include "common/atl2.h"
#include "common/nonce_match.h"
#include "tsp/client.h"
#include "tsp/http_exchange.h"
#include "tsp/private.h"
#include "tsp/tsp_policy.h"

namespace Trovane {
namespace PKI {
namespace TSP {
namespace Client {

// Copies bytes to a caller's buffer: *size holds the capacity on entry and the size on return; a
// null buffer asks for the size; a smaller capacity raises 0x800700EA with the size already set.
void CopyToCaller(const Trovane::CBlob& bytes, unsigned char* buffer, unsigned long* size);

// The one nonce rule of the time-stamp protocol (RFC 3161 2.4.2): how a token's nonce stands to
// the request's. An empty integer is no nonce; the same nonce is the same integer.
Trovane::NonceMatch ClassifyStampNonce(const ASN1::CBigInteger& request,
                                       const ASN1::CBigInteger& token);

class CRequest::Impl {
public:
    // Reads the policy and takes its presets.
    Impl();
    // Empty members; the caller assigns at once.
    struct Bare {};
    explicit Impl(Bare) {}
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl();

    // Reads the policy anew and copies every setting of other but its stamp and response.
    void Assign(const Impl& other);
    void LoadGroupPolicy();
    void CheckPolicies();
    void MakeRequest();
    // A setting that changes the request's content: it must be built again.
    void DropRequest();

    HCRYPTHASH hash = 0;
    bool certReq = false;
    bool useNonce = true;
    unsigned int flags = 0;
    std::string policyId;
    ALG_ID algId = 0;
    std::string hashOid;
    Trovane::CBlob dataHash;
    Trovane::CBlob encoded;
    ASN1::CBigInteger keptNonce;
    ASN1::CExtensions keptExtensions;
    ATL2::CCertContext clientCert;
    WinHTTPParams connection;
    CStamp stamp;
    Trovane::CBlob response;
    ATL::CCryptProv provider;
    CTSPPolicy policy;
};

}  // namespace Client
}  // namespace TSP
}  // namespace PKI
}  // namespace Trovane
