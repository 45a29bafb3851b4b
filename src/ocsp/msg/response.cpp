// OCSPResponse and its coding.
#include "ocsp/msg/response.h"

#include <cstring>

#include "asn1rt/tlv.h"
#include "ocsp/msg/support.h"
#include "support/work.h"

namespace Trovane {

using namespace Trovane::ASN1;
using namespace Trovane::PKI::OCSP::detail;

namespace PKI {
namespace OCSP {

// ---- CResponseMessage -----------------------------------------------------------------------

struct CResponseMessage::Impl {
    // A new message reports an error until a status is put, so a forgotten status is not encoded
    // as success.
    ResponseStatus status = internalError;
    // type and response are either both set or both null. put_response keeps this rule and the
    // encoding in ASN1T_OCSPResponse_traits::set depends on it.
    std::unique_ptr<Trovane::CStringProxy> type;
    std::unique_ptr<Trovane::CBlob> response;

    Impl() = default;
    // unique_ptr members cannot be copied, so each copy of a message gets its own type and
    // response.
    Impl(const Impl& o) : status(o.status) {
        copy_to_auto_ptr(type, o.type.get());
        copy_to_auto_ptr(response, o.response.get());
    }
};

CResponseMessage::CResponseMessage() : m_impl(new Impl) {}
CResponseMessage::CResponseMessage(const CResponseMessage& other)
    : m_impl(new Impl(*other.m_impl)) {}
CResponseMessage::~CResponseMessage() = default;

CResponseMessage& CResponseMessage::operator=(const CResponseMessage& other) {
    if (this != &other) {
        // The new Impl is complete before the old one is deleted, so a copy that throws leaves
        // this message unchanged.
        m_impl.reset(new Impl(*other.m_impl));
    }
    return *this;
}

ResponseStatus CResponseMessage::get_responseStatus() const {
    return m_impl->status;
}
void CResponseMessage::put_responseStatus(ResponseStatus status) {
    m_impl->status = status;
}
const char* CResponseMessage::get_responseType() const {
    // The pointer belongs to the message and lasts until the type is replaced, the message is
    // assigned to or it is destroyed.
    return m_impl->type ? m_impl->type->c_str() : nullptr;
}
const Trovane::CBlob* CResponseMessage::get_response() const {
    return m_impl->response.get();
}

void CResponseMessage::put_response(const char* type, const Trovane::CBlob* response) {
    // True when exactly one of the two is null: a type without a response, or a response without a
    // type, is refused.
    if ((type == nullptr) != (response == nullptr)) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    if (type == nullptr) {
        m_impl->type.reset();
        m_impl->response.reset();
        return;
    }
    // Both copies are made before either member changes. If one throws, the old pair stays whole,
    // and the arguments may point into this very message, as those from its getters do.
    std::unique_ptr<Trovane::CStringProxy> t(new Trovane::CStringProxy(type));
    std::unique_ptr<Trovane::CBlob> r(new Trovane::CBlob(*response));
    m_impl->type = std::move(t);
    m_impl->response = std::move(r);
}

Trovane::CBlob CResponseMessage::encode() const {
    return asn1Encode<ASN1T_OCSPResponse_traits>(*this);
}

namespace {}  // namespace

void CResponseMessage::decode(const Trovane::CBlob& encoded) {
    // Counted before decoding starts, so failed attempts are included.
    trv::work::Count(trv::work::Event::kOcspResponseDecodes);
    asn1Decode<ASN1T_OCSPResponse_traits>(encoded, *this);
}

void ASN1T_OCSPResponse_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const CResponseMessage& in) {
    ASN1_T v{};
    v.responseStatus = in.get_responseStatus();
    // Without a type, responseBytes stays null from the zero initialisation. With one,
    // get_response() cannot be null, because the two are put together.
    if (in.get_responseType() != nullptr) {
        v.responseBytes = alloc<asn1data::ASN1T_ResponseBytes>(ctxt);
        ASN1TObjId_traits::set(ctxt, v.responseBytes->responseType, in.get_responseType());
        v.responseBytes->response = octetsIn(ctxt, *in.get_response());
    }
    out = v;
}

void ASN1T_OCSPResponse_traits::get(const ASN1_T& in, CResponseMessage& out) {
    // Decoded into a fresh message, so out changes only once everything has been read, and no type
    // or response it held before survives when responseBytes is absent.
    CResponseMessage m;
    m.put_responseStatus((ResponseStatus)in.responseStatus);
    if (in.responseBytes != nullptr) {
        Trovane::CStringProxy type;
        ASN1TObjId_traits::get(in.responseBytes->responseType, type);
        Trovane::CBlob response = octets(in.responseBytes->response);
        m.put_response(type.c_str(), &response);
    }
    out = m;
}

void ASN1T_OCSPResponse_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(asn1data::asn1Copy_OCSPResponse(ctxt, &in, &out));
}

namespace {

// Room for the octets of a successful basic OCSPResponse before its basic response's octets.
constexpr size_t kMostHeader = 64;

// Those octets for a basic response of octets bytes, written at out; their count.
size_t WriteHeaderAroundBasic(unsigned char* out, size_t octets) {
    static const unsigned char kStatus[] = {0x0A, 0x01, 0x00};
    static const unsigned char kType[] = {0x06, 0x09, 0x2B, 0x06, 0x01, 0x05,
                                          0x05, 0x07, 0x30, 0x01, 0x01};
    // Each DER length comes before its content, so the sizes are worked out from the inside and
    // the headers then written from the outside. For 1000 octets, whose length takes 3 bytes,
    // string is 1+3+1000 = 1004, bytes 11+1004 = 1015, explicitTag 1+3+1015 = 1019 and content
    // 3+1+3+1019 = 1026.
    const size_t string = 1 + rtDerLengthSize(octets) + octets;
    const size_t bytes = sizeof kType + string;
    const size_t explicitTag = 1 + rtDerLengthSize(bytes) + bytes;
    const size_t content = sizeof kStatus + 1 + rtDerLengthSize(explicitTag) + explicitTag;
    // n is both the next write position and the count so far. In the example the parts are
    // 4+3+4+4+11+4 = 30 bytes, and 30+1000 equals the outer header's 4 plus content's 1026.
    size_t n = rtWriteDerHeader(0x30, content, out);
    std::memcpy(out + n, kStatus, sizeof kStatus);
    n += sizeof kStatus;
    n += rtWriteDerHeader(0xA0, explicitTag, out + n);
    n += rtWriteDerHeader(0x30, bytes, out + n);
    std::memcpy(out + n, kType, sizeof kType);
    n += sizeof kType;
    // Only the header of the octet string is written; its octets must follow directly after the
    // returned count.
    n += rtWriteDerHeader(0x04, octets, out + n);
    return n;
}

}  // namespace

// Written directly: its DER is fixed but for the response's octets, so no encoder is run for it.
Trovane::CBlob ResponseAroundBasic(const Trovane::CBlob& basic) {
    // kMostHeader is enough for a 64-bit size: 14 fixed bytes, four tags and four lengths of at
    // most 9 bytes make 54.
    unsigned char header[kMostHeader];
    const size_t size = WriteHeaderAroundBasic(header, basic.cbData());
    Trovane::CBlob out;
    out.reserve(size + basic.cbData());
    out.append(header, size);
    out.append(basic);
    return out;
}

bool IsResponseAroundBasic(const unsigned char* bytes, size_t size, const Trovane::CBlob& basic) {
    unsigned char header[kMostHeader];
    // The expected header is rebuilt from basic's size, so the match is byte for byte: the same
    // response with a length encoded differently gives false.
    const size_t headerSize = WriteHeaderAroundBasic(header, basic.cbData());
    // The total size is compared first, which keeps both memcmp calls within the given bytes. An
    // empty basic skips the second one, as there is nothing left to compare.
    return bytes != nullptr && size == headerSize + basic.cbData() &&
           std::memcmp(bytes, header, headerSize) == 0 &&
           (basic.empty() || std::memcmp(bytes + headerSize, basic.pbData(), basic.cbData()) == 0);
}

}  // namespace OCSP
}  // namespace PKI
}  // namespace Trovane
