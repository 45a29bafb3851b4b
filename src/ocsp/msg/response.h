// The outer OCSP response: its status and the typed response bytes it carries.
#pragma once

#include <cstdint>
#include <memory>

#include "asn1/asn1_bridge.h"
#include "asn1data/ocsp.h"
#include "ocsp/private.h"
#include "util/blob.h"

namespace Trovane {

namespace PKI {
namespace OCSP {

enum ResponseStatus : uint32_t {
    successful = 0,
    malformedRequest = 1,
    internalError = 2,
    tryLater = 3,
    sigRequired = 5,
    unauthorized = 6,
};

class CResponseMessage {
public:
    CResponseMessage();
    CResponseMessage(const CResponseMessage& other);
    CResponseMessage& operator=(const CResponseMessage& other);
    ~CResponseMessage();

    ResponseStatus get_responseStatus() const;
    void put_responseStatus(ResponseStatus status);
    const char* get_responseType() const;
    const Trovane::CBlob* get_response() const;
    void put_response(const char* type, const Trovane::CBlob* response);

    Trovane::CBlob encode() const;
    void decode(const Trovane::CBlob& encoded);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// The successful OCSPResponse of the basic type that carries basic, as DER.
Trovane::CBlob ResponseAroundBasic(const Trovane::CBlob& basic);
// Whether the size bytes at bytes are ResponseAroundBasic(basic), read where they lie.
bool IsResponseAroundBasic(const unsigned char* bytes, size_t size, const Trovane::CBlob& basic);

struct ASN1T_OCSPResponse_traits
    : Trovane::ASN1::CCodeClassT<asn1data::ASN1T_OCSPResponse, asn1data::ASN1C_OCSPResponse> {
    typedef asn1data::ASN1T_OCSPResponse ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const CResponseMessage& in);
    static void get(const ASN1_T& in, CResponseMessage& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

}  // namespace OCSP
}  // namespace PKI
}  // namespace Trovane
