// RFC 3161 TimeStampReq and TimeStampResp.
#include "tsp/tsp_messages.h"

#include <string>
#include <utility>

#include "asn1/asn1_bridge.h"
#include "asn1/asn1_convert.h"
#include "atl/atlexcept.h"

namespace Trovane {
namespace PKI {
namespace TSP {

namespace {

using detail::encodeStruct;
using detail::versionField;
using detail::versionValue;
using Trovane::ASN1::CAlgorithmIdentifierEx;
using Trovane::ASN1::CBigInteger;
using Trovane::ASN1::CExtensions;
using Trovane::ASN1::checkCoding;

}  // namespace

// ---- request ------------------------------------------------------------------------------------

struct CRequestImpl {
    // Starts at 1 and has no setter, so a value other than 1 can come only from a decoded request;
    // encode writes back whatever is held here.
    uint32_t version = 1;
    CAlgorithmIdentifierEx hashAlgorithm;
    Trovane::CBlob hashedMessage;
    bool certReq = false;
    // For this and the two fields below, a null pointer means the optional field is absent. That
    // keeps an absent nonce distinct from a nonce of 0.
    std::unique_ptr<std::string> reqPolicy;
    std::unique_ptr<CBigInteger> nonce;
    std::unique_ptr<CExtensions> extensions;

    CRequestImpl() = default;
    // The optional fields are owned through unique_ptr, so each one present is cloned; the copy
    // and its source can then change independently.
    CRequestImpl(const CRequestImpl& other)
        : version(other.version),
          hashAlgorithm(other.hashAlgorithm),
          hashedMessage(other.hashedMessage),
          certReq(other.certReq),
          reqPolicy(other.reqPolicy ? new std::string(*other.reqPolicy) : nullptr),
          nonce(other.nonce ? new CBigInteger(*other.nonce) : nullptr),
          extensions(other.extensions ? new CExtensions(*other.extensions) : nullptr) {}
    // Assignment is not needed: CRequest replaces the whole object instead of overwriting its
    // fields one by one.
    CRequestImpl& operator=(const CRequestImpl&) = delete;
};

CRequest::CRequest() : m_impl(new CRequestImpl) {}

CRequest::CRequest(const CAlgorithmIdentifierEx& hashAlgorithm, const Trovane::CBlob& hashedMessage,
                   bool certReq)
    : m_impl(new CRequestImpl) {
    m_impl->hashAlgorithm = hashAlgorithm;
    m_impl->hashedMessage = hashedMessage;
    m_impl->certReq = certReq;
}

// Copying a cleared request gives another cleared one, not a default request.
CRequest::CRequest(const CRequest& other)
    : m_impl(other.m_impl ? new CRequestImpl(*other.m_impl) : nullptr) {}

CRequest& CRequest::operator=(const CRequest& other) {
    if (this != &other) {
        // The copy is complete before reset frees the old content, so an exception while copying
        // leaves this request unchanged.
        m_impl.reset(other.m_impl ? new CRequestImpl(*other.m_impl) : nullptr);
    }
    return *this;
}

// Defined here because unique_ptr can delete CRequestImpl only where that type is complete; the
// header just forward-declares it.
CRequest::~CRequest() = default;

void CRequest::clear() {
    m_impl.reset();
}

uint32_t CRequest::get_version() const {
    return m_impl->version;
}

const CAlgorithmIdentifierEx& CRequest::get_hashAlgorithm() const {
    return m_impl->hashAlgorithm;
}

const Trovane::CBlob& CRequest::get_hashedMessage() const {
    return m_impl->hashedMessage;
}

bool CRequest::get_certReq() const {
    return m_impl->certReq;
}

// The text belongs to the request: the pointer dies with the next put_reqPolicy, decode,
// assignment or clear.
const char* CRequest::get_reqPolicy() const {
    return m_impl->reqPolicy ? m_impl->reqPolicy->c_str() : nullptr;
}

const CBigInteger* CRequest::get_nonce() const {
    return m_impl->nonce.get();
}

const CExtensions* CRequest::get_extensions() const {
    return m_impl->extensions.get();
}

void CRequest::put_reqPolicy(const char* policy) {
    // The new string is built before the old one is freed, so passing the result of get_reqPolicy
    // back in works. An empty string is not null and counts as a policy that is present.
    m_impl->reqPolicy.reset(policy != nullptr ? new std::string(policy) : nullptr);
}

void CRequest::put_nonce(const CBigInteger* nonce) {
    Trovane::ASN1::copy_to_auto_ptr(m_impl->nonce, nonce);
}

void CRequest::put_extensions(const CExtensions* extensions) {
    Trovane::ASN1::copy_to_auto_ptr(m_impl->extensions, extensions);
}

// Fills the runtime's structure from the fields, then encodes it in one go. Whatever is allocated
// from ctxt belongs to buf, so buf has to outlive the encodeStruct call and nothing here is
// deleted by hand.
Trovane::CBlob CRequest::encode() const {
    const CRequestImpl& d = *m_impl;
    ASN1BEREncodeBuffer buf;
    ASN1CTXT* ctxt = buf.getCtxtPtr();
    // Zeroed so that the optional pointers start null, which the runtime structure uses for
    // absent; the blocks below set those that are present.
    asn1data::ASN1T_TimeStampReq req{};
    req.version = versionField(d.version);
    Trovane::CBlob parameters = d.hashAlgorithm.get_parameters();
    req.messageImprint.hashAlgorithm = *Trovane::ASN1::ASN1T_AlgorithmIdentifier_set(
        ctxt, d.hashAlgorithm.get_algorithm(), &parameters);
    Trovane::ASN1::ASN1TDynOctStr_traits::set(ctxt, req.messageImprint.hashedMessage,
                                              d.hashedMessage);
    req.certReq = d.certReq ? 1 : 0;
    if (d.reqPolicy) {
        req.reqPolicy = Trovane::ASN1::allocZ<ASN1TObjId>(ctxt);
        Trovane::ASN1::ASN1TObjId_traits::set(ctxt, *req.reqPolicy, d.reqPolicy->c_str());
    }
    if (d.nonce) {
        req.nonce = Trovane::ASN1::BigIntegerToASN1String(ctxt, *d.nonce);
    }
    // An empty list is left out, since Extensions must hold at least one entry. A request given an
    // empty list therefore encodes as one without extensions, and get_extensions returns null once
    // it is decoded again.
    if (d.extensions && !d.extensions->empty()) {
        Trovane::ASN1::ASN1T_Extensions_traits::set(ctxt, req.extensions, *d.extensions);
    }
    return encodeStruct<asn1data::ASN1T_TimeStampReq, asn1data::ASN1C_TimeStampReq>(buf, req);
}

// Parses into the runtime's structure, whose memory lives no longer than buf, then carries each
// field over to value classes that outlive the call.
void CRequest::decode(const Trovane::CBlob& encoded) {
    if (encoded.empty()) {
        ATL::AtlThrow(CRYPT_E_ASN1_EOD);
    }
    detail::checkEncodedSize(encoded);
    ASN1BERDecodeBuffer buf(encoded.pbData(), encoded.cbData());
    asn1data::ASN1T_TimeStampReq req{};
    asn1data::ASN1C_TimeStampReq coder(buf, req);
    checkCoding(coder.decode());

    // Read into a fresh request: one that cannot be read leaves this one whole.
    std::unique_ptr<CRequestImpl> read(new CRequestImpl);
    read->version = versionValue(req.version);
    Trovane::ASN1::ASN1T_AlgorithmIdentifier_get(read->hashAlgorithm,
                                                 req.messageImprint.hashAlgorithm);
    Trovane::ASN1::ASN1TDynOctStr_traits::get(req.messageImprint.hashedMessage,
                                              read->hashedMessage);
    // BER lets any non-zero octet stand for TRUE, so the test is against 0 and not for equality
    // with 1.
    read->certReq = req.certReq != 0;
    if (req.reqPolicy != nullptr) {
        Trovane::CStringProxy policy;
        Trovane::ASN1::ASN1TObjId_traits::get(*req.reqPolicy, policy);
        read->reqPolicy.reset(new std::string(policy.c_str()));
    }
    if (req.nonce != nullptr) {
        read->nonce.reset(new CBigInteger);
        Trovane::ASN1::ASN1StringToBigInteger(req.nonce, *read->nonce);
    }
    if (req.extensions != nullptr) {
        read->extensions.reset(new CExtensions);
        Trovane::ASN1::ASN1T_Extensions_traits::get(req.extensions, *read->extensions);
    }
    // Reached only when every field has been read. Pointers and references obtained earlier from
    // the getters are invalid from here on.
    m_impl = std::move(read);
}

// ---- response -----------------------------------------------------------------------------------

struct CResponseImpl {
    // A response nobody has filled in reads as a refusal, so success has to be set explicitly
    // through put_status.
    Trovane::ASN1::CPKIStatusInfo status{Trovane::ASN1::pkiStatusRejection};
    std::unique_ptr<CToken> timeStampToken;

    CResponseImpl() = default;
    CResponseImpl(const CResponseImpl& other)
        : status(other.status),
          timeStampToken(other.timeStampToken ? new CToken(*other.timeStampToken) : nullptr) {}
    CResponseImpl& operator=(const CResponseImpl&) = delete;
};

CResponse::CResponse() : m_impl(new CResponseImpl) {}

CResponse::CResponse(const CResponse& other)
    : m_impl(other.m_impl ? new CResponseImpl(*other.m_impl) : nullptr) {}

CResponse& CResponse::operator=(const CResponse& other) {
    if (this != &other) {
        // As in CRequest, the old content is freed only after the copy has succeeded.
        m_impl.reset(other.m_impl ? new CResponseImpl(*other.m_impl) : nullptr);
    }
    return *this;
}

CResponse::~CResponse() = default;

void CResponse::clear() {
    m_impl.reset();
}

const Trovane::ASN1::CPKIStatusInfo& CResponse::get_status() const {
    return m_impl->status;
}

// The token stays owned by the response; a caller that needs it beyond the next change to the
// response must copy it.
const CToken* CResponse::get_timeStampToken() const {
    return m_impl->timeStampToken.get();
}

void CResponse::put_status(const Trovane::ASN1::CPKIStatusInfo& status) {
    m_impl->status = status;
}

// Stores a copy, or removes the token when given null. The status is left alone, so callers set
// the two consistently themselves.
void CResponse::put_timeStampToken(const CToken* token) {
    Trovane::ASN1::copy_to_auto_ptr(m_impl->timeStampToken, token);
}

// The response structure holds its token as a parsed ContentInfo, not as bytes, so the token's
// encoding is decoded into that structure first and then written out as part of the whole
// response.
Trovane::CBlob CResponse::encode() const {
    const CResponseImpl& d = *m_impl;
    ASN1BEREncodeBuffer buf;
    ASN1CTXT* ctxt = buf.getCtxtPtr();
    asn1data::ASN1T_TimeStampResp resp{};
    Trovane::ASN1::ASN1T_PKIStatusInfo_traits::set(ctxt, resp.status, d.status);
    // The token's bytes are kept as they are in the reply (its signature covers them).
    Trovane::CBlob token;
    // Declared outside the block, like token above it: the parsed token can refer to memory held
    // by both, and encodeStruct reads it after the block has ended.
    ASN1BERDecodeBuffer tokenBuf;
    if (d.timeStampToken) {
        token = d.timeStampToken->encode();
        tokenBuf.setInput(token.pbData(), token.cbData());
        resp.timeStampToken = Trovane::ASN1::allocZ<asn1data::ASN1T_TimeStampToken>(ctxt);
        asn1data::ASN1C_TimeStampToken coder(tokenBuf, *resp.timeStampToken);
        checkCoding(coder.decode());
    }
    return encodeStruct<asn1data::ASN1T_TimeStampResp, asn1data::ASN1C_TimeStampResp>(buf, resp);
}

void CResponse::decode(const Trovane::CBlob& encoded) {
    // The error code differs from the one CRequest::decode raises for empty input, so callers
    // handling both cannot test for a single value.
    if (encoded.empty()) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    detail::checkEncodedSize(encoded);
    ASN1BERDecodeBuffer buf(encoded.pbData(), encoded.cbData());
    asn1data::ASN1T_TimeStampResp resp{};
    asn1data::ASN1C_TimeStampResp coder(buf, resp);
    checkCoding(coder.decode());

    std::unique_ptr<CResponseImpl> read(new CResponseImpl);
    Trovane::ASN1::ASN1T_PKIStatusInfo_traits::get(resp.status, read->status);
    if (resp.timeStampToken != nullptr) {
        // CToken::decode takes bytes, so the parsed token is encoded again as a ContentInfo of its
        // own and handed over. If the token is refused, the exception leaves before the final move
        // and this response keeps its old status and token.
        ASN1BEREncodeBuffer tokenBuf;
        Trovane::CBlob token =
            encodeStruct<asn1data::ASN1T_TimeStampToken, asn1data::ASN1C_TimeStampToken>(
                tokenBuf, *resp.timeStampToken);
        read->timeStampToken.reset(new CToken);
        read->timeStampToken->decode(token);
    }
    m_impl = std::move(read);
}

}  // namespace TSP
}  // namespace PKI
}  // namespace Trovane
