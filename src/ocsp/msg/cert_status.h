// The status of one certificate in an OCSP response: good, revoked (when, why) or unknown.
#pragma once

#include <memory>

#include "asn1/asn1_bridge.h"
#include "asn1/extension.h"
#include "asn1data/ocsp.h"
#include "ocsp/private.h"
#include "util/datetime.h"

namespace Trovane {

namespace PKI {
namespace OCSP {

// Keeps one status and, for a revoked certificate, its time and optional reason behind a private
// Impl. The put_ methods switch the state, and the two revocation getters return null in any state
// but revoked, so callers test isRevoked or the pointer first. Copies are deep and no move is
// declared, so m_impl is never null. ASN1T_CertStatus_traits uses only these public methods to
// convert to and from the generated structure.
class CCertStatus {
public:
    CCertStatus();
    CCertStatus(const Trovane::CDateTime& revocationTime, const Trovane::ASN1::CrlReason* reason);
    CCertStatus(const CCertStatus& other);
    CCertStatus& operator=(const CCertStatus& other);
    ~CCertStatus();

    bool isGood() const { return get_type() == 0; }
    bool isRevoked() const { return get_type() == 1; }
    bool isUnknown() const { return get_type() == 2; }
    uint32_t get_type() const;
    const Trovane::CDateTime* get_revocationTime() const;
    const Trovane::ASN1::CrlReason* get_revocationReason() const;
    void put_good();
    void put_unknown();
    void put_revoked(const Trovane::CDateTime& revocationTime,
                     const Trovane::ASN1::CrlReason* reason);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

struct ASN1T_CertStatus_traits
    : Trovane::ASN1::CCodeClassT<asn1data::ASN1T_CertStatus, asn1data::ASN1C_CertStatus> {
    typedef asn1data::ASN1T_CertStatus ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const CCertStatus& in);
    static void get(const ASN1_T& in, CCertStatus& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

}  // namespace OCSP
}  // namespace PKI
}  // namespace Trovane
