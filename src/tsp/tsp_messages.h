// The RFC 3161 messages: the request a time-stamp client sends (TimeStampReq) and the response
// an authority returns (TimeStampResp), which carries a token (tsp/token.h).
//
// Errors are raised as ATL::CAtlException; nothing here traces. A failed decode leaves the
// object as it was.
#pragma once

#include <cstdint>
#include <memory>

#include "asn1/algorithm.h"
#include "asn1/extension.h"
#include "asn1/pki_status.h"
#include "tsp/private.h"
#include "tsp/token.h"
#include "util/blob.h"

namespace Trovane {
namespace PKI {
namespace TSP {

struct CRequestImpl;

class CRequest {
public:
    // Version 1, no imprint, certReq false, no policy, nonce or extensions.
    CRequest();
    CRequest(const Trovane::ASN1::CAlgorithmIdentifierEx& hashAlgorithm,
             const Trovane::CBlob& hashedMessage, bool certReq);
    CRequest(const CRequest& other);
    CRequest& operator=(const CRequest& other);
    ~CRequest();

    // Ends the object's usable life: afterwards it may only be destroyed or assigned to.
    void clear();

    uint32_t get_version() const;
    const Trovane::ASN1::CAlgorithmIdentifierEx& get_hashAlgorithm() const;
    const Trovane::CBlob& get_hashedMessage() const;
    bool get_certReq() const;
    // Null when absent.
    const char* get_reqPolicy() const;
    const Trovane::ASN1::CBigInteger* get_nonce() const;
    const Trovane::ASN1::CExtensions* get_extensions() const;

    // The policy text is checked when the request is encoded (0x80070057 for one that is not an
    // OID). Null clears the field.
    void put_reqPolicy(const char* policy);
    void put_nonce(const Trovane::ASN1::CBigInteger* nonce);
    void put_extensions(const Trovane::ASN1::CExtensions* extensions);

    Trovane::CBlob encode() const;
    // No bytes: CRYPT_E_ASN1_EOD (0x80093102); bytes that are not one TimeStampReq: 0x80093101.
    void decode(const Trovane::CBlob& encoded);

private:
    std::unique_ptr<CRequestImpl> m_impl;
};

struct CResponseImpl;

class CResponse {
public:
    // Status rejection (2), no token.
    CResponse();
    CResponse(const CResponse& other);
    CResponse& operator=(const CResponse& other);
    ~CResponse();

    void clear();

    const Trovane::ASN1::CPKIStatusInfo& get_status() const;
    // Null when the response carries no token.
    const CToken* get_timeStampToken() const;
    void put_status(const Trovane::ASN1::CPKIStatusInfo& status);
    void put_timeStampToken(const CToken* token);

    // A token that has no whole encoding raises what CToken::encode raises (0x80004005).
    Trovane::CBlob encode() const;
    // No bytes: E_INVALIDARG; a TimeStampResp that does not decode: 0x80093101; a token that
    // CToken::decode refuses: its code. The status is not compared with the token's presence.
    void decode(const Trovane::CBlob& encoded);

private:
    std::unique_ptr<CResponseImpl> m_impl;
};

}  // namespace TSP
}  // namespace PKI
}  // namespace Trovane
