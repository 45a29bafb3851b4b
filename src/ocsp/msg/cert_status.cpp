// CertStatus and its coding.
#include "ocsp/msg/cert_status.h"

#include "ocsp/msg/support.h"

namespace Trovane {

using namespace Trovane::ASN1;
using namespace Trovane::PKI::OCSP::detail;

namespace PKI {
namespace OCSP {

// ---- CCertStatus ----------------------------------------------------------------------------

struct CCertStatus::Impl {
    // 0 is good, 1 revoked, 2 unknown; a new object is unknown until told otherwise. The coding
    // below maps these to the T_CertStatus constants by name, not by number.
    uint32_t type = 2;
    // Counts only while type is 1. put_good and put_unknown leave an old value here, and the
    // getters hide it.
    Trovane::CDateTime revocationTime;
    // Null when a revocation came without a reason, which differs from a reason with the value 0.
    std::unique_ptr<CrlReason> reason;

    Impl() = default;
    // Written out because a unique_ptr cannot be copied; each copy gets a reason of its own.
    Impl(const Impl& o)
        : type(o.type),
          revocationTime(o.revocationTime),
          reason(o.reason ? new CrlReason(*o.reason) : nullptr) {}
};

CCertStatus::CCertStatus() : m_impl(new Impl) {}

CCertStatus::CCertStatus(const Trovane::CDateTime& revocationTime, const CrlReason* reason)
    : m_impl(new Impl) {
    put_revoked(revocationTime, reason);
}

CCertStatus::CCertStatus(const CCertStatus& other) : m_impl(new Impl(*other.m_impl)) {}
CCertStatus::~CCertStatus() = default;

CCertStatus& CCertStatus::operator=(const CCertStatus& other) {
    if (this != &other) {
        // The copy is complete before the old state is released, so an exception while copying
        // leaves this object as it was.
        m_impl.reset(new Impl(*other.m_impl));
    }
    return *this;
}

uint32_t CCertStatus::get_type() const {
    return m_impl->type;
}

// The pointer refers into this object and does not outlive the next assignment to it.
const Trovane::CDateTime* CCertStatus::get_revocationTime() const {
    return m_impl->type == 1 ? &m_impl->revocationTime : nullptr;
}

const CrlReason* CCertStatus::get_revocationReason() const {
    return m_impl->type == 1 ? m_impl->reason.get() : nullptr;
}

void CCertStatus::put_good() {
    m_impl->type = 0;
}

void CCertStatus::put_unknown() {
    m_impl->type = 2;
}

void CCertStatus::put_revoked(const Trovane::CDateTime& revocationTime, const CrlReason* reason) {
    // Copied before anything changes: reason may point at the value this object already holds, and
    // a failed allocation then leaves the old status whole.
    std::unique_ptr<CrlReason> r(reason != nullptr ? new CrlReason(*reason) : nullptr);
    m_impl->type = 1;
    m_impl->revocationTime = revocationTime;
    m_impl->reason = std::move(r);
}

void ASN1T_CertStatus_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const CCertStatus& in) {
    ASN1_T v{};
    if (in.isGood()) {
        v.t = asn1data::T_CertStatus_good;
    } else if (in.isRevoked()) {
        v.t = asn1data::T_CertStatus_revoked;
        v.u.revoked = alloc<asn1data::ASN1T_RevokedInfo>(ctxt);
        v.u.revoked->revocationTime =
            DateToASN1GeneralizedTime(ctxt, *in.get_revocationTime(), true);
        // The reason is optional in RevokedInfo, so without one the pointer stays null from the
        // zeroed v.
        if (const CrlReason* r = in.get_revocationReason()) {
            auto* reason = alloc<asn1data::ASN1T_CRLReason>(ctxt);
            *reason = *r;
            v.u.revoked->revocationReason = reason;
        }
    } else {
        v.t = asn1data::T_CertStatus_unknown;
    }
    out = v;
}

void ASN1T_CertStatus_traits::get(const ASN1_T& in, CCertStatus& out) {
    if (in.t == asn1data::T_CertStatus_good) {
        out.put_good();
    } else if (in.t == asn1data::T_CertStatus_revoked && in.u.revoked != nullptr) {
        // The time is mandatory in RevokedInfo; a structure without it is refused before out is
        // touched.
        if (in.u.revoked->revocationTime == nullptr) {
            ATL::AtlThrow(kHrCoding);
        }
        Trovane::CDateTime time(in.u.revoked->revocationTime);
        if (in.u.revoked->revocationReason != nullptr) {
            CrlReason reason = (CrlReason)*in.u.revoked->revocationReason;
            out.put_revoked(time, &reason);
        } else {
            out.put_revoked(time, nullptr);
        }
    } else if (in.t == asn1data::T_CertStatus_unknown) {
        out.put_unknown();
    }
}

void ASN1T_CertStatus_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(asn1data::asn1Copy_CertStatus(ctxt, &in, &out));
}

}  // namespace OCSP
}  // namespace PKI
}  // namespace Trovane
