// OCSP requests: SingleRequest and OCSPRequest.
#include "ocsp/msg/request.h"

#include "asn1/general_name.h"
#include "ocsp/msg/inner_element.h"
#include "ocsp/msg/support.h"

namespace Trovane {

using namespace Trovane::ASN1;
using namespace Trovane::PKI::OCSP::detail;

namespace PKI {
namespace OCSP {

// ---- CSingleRequest -------------------------------------------------------------------------

struct CSingleRequest::Impl {
    CReqCert reqCert;
    // Null when the request carries no extensions of its own.
    std::unique_ptr<CExtensions> extensions;

    Impl() = default;
    Impl(const Impl& o)
        : reqCert(o.reqCert), extensions(o.extensions ? new CExtensions(*o.extensions) : nullptr) {}
};

CSingleRequest::CSingleRequest() : m_impl(new Impl) {}
CSingleRequest::CSingleRequest(const CReqCert& reqCert) : m_impl(new Impl) {
    m_impl->reqCert = reqCert;
}
CSingleRequest::CSingleRequest(const CSingleRequest& other) : m_impl(new Impl(*other.m_impl)) {}
CSingleRequest::~CSingleRequest() = default;

CSingleRequest& CSingleRequest::operator=(const CSingleRequest& other) {
    if (this != &other) {
        // Replaces the state in one step after a full copy, so pointers from
        // get_singleRequestExtensions end here.
        m_impl.reset(new Impl(*other.m_impl));
    }
    return *this;
}

const CReqCert& CSingleRequest::get_reqCert() const {
    return m_impl->reqCert;
}

const CExtensions* CSingleRequest::get_singleRequestExtensions() const {
    return m_impl->extensions.get();
}

void CSingleRequest::put_singleRequestExtensions(const CExtensions* extensions) {
    copy_to_auto_ptr(m_impl->extensions, extensions);
}

// ---- CRequestMessage ------------------------------------------------------------------------

struct CRequestMessage::Impl {
    // 0 while every entry is a CertID, 1 as soon as one uses another ReqCert choice.
    // put_requestList derives it and decode takes it from the message.
    int version = 0;
    CSingleRequestList requestList;
    std::unique_ptr<Trovane::CBlob> requestorName;
    std::unique_ptr<CExtensions> requestExtensions;
    // Belongs with signature: sign and decode set both, and fill refuses a non-empty signature
    // that has no algorithm.
    std::unique_ptr<CAlgorithmIdentifierEx> signatureAlgorithm;
    // Kept in the byte order of the encoded message, so encode and verify use it unchanged; sign
    // reverses the provider's value to get there.
    std::unique_ptr<Trovane::CBlob> signature;
    std::unique_ptr<Trovane::CBlobList> signatureCerts;
    Trovane::CBlob tbs;  // as received; empty unless decoded

    Impl() = default;
    // Copies start without the received bytes: they verify over a fresh encoding.
    Impl(const Impl& o) : version(o.version), requestList(o.requestList) {
        copy_to_auto_ptr(requestorName, o.requestorName.get());
        copy_to_auto_ptr(requestExtensions, o.requestExtensions.get());
        copy_to_auto_ptr(signatureAlgorithm, o.signatureAlgorithm.get());
        copy_to_auto_ptr(signature, o.signature.get());
        copy_to_auto_ptr(signatureCerts, o.signatureCerts.get());
    }

    void fill(ASN1CTXT* ctxt, asn1data::ASN1T_OCSPRequest& out) const;
    Trovane::CBlob encodeTbs() const;
};

// Builds the generated structure for the whole message, with memory taken from ctxt. encode and
// encodeTbs share it, so the signed part has the same content in both.
void CRequestMessage::Impl::fill(ASN1CTXT* ctxt, asn1data::ASN1T_OCSPRequest& out) const {
    asn1data::ASN1T_OCSPRequest r{};
    r.tbsRequest.version = version;
    // The list has to be initialised before elements can be appended to it.
    checkCoding(rtSeqOfInit(ctxt, &r.tbsRequest.requestList));
    for (const CSingleRequest& single : requestList) {
        auto* req = rtSeqOfAppendNew<asn1data::ASN1T_Request>(ctxt, &r.tbsRequest.requestList);
        if (req == nullptr) {
            ATL::AtlThrow(kHrCtxtMemory);
        }
        ASN1T_ReqCert_set(ctxt, req->reqCert, single.get_reqCert());
        const CExtensions* ext = single.get_singleRequestExtensions();
        // Extensions must hold at least one entry when present, so an empty list is left out
        // rather than encoded as an empty SEQUENCE. The request's own extensions follow the same
        // rule.
        if (ext != nullptr && !ext->empty()) {
            ASN1T_Extensions_traits::set(ctxt, req->singleRequestExtensions, *ext);
        }
    }
    if (requestorName) {
        // requestorName is a GeneralName in the message, while this class keeps only the Name; it
        // is wrapped as a directoryName here and unwrapped in decode.
        CGeneralName name;
        name.put_directoryName(*requestorName);
        r.tbsRequest.requestorName = alloc<asn1data::ASN1T_GeneralName>(ctxt);
        ASN1T_GeneralName_traits::set(ctxt, *r.tbsRequest.requestorName, name);
    }
    if (requestExtensions && !requestExtensions->empty()) {
        ASN1T_Extensions_traits::set(ctxt, r.tbsRequest.requestExtensions, *requestExtensions);
    }
    // An unsigned message gets no optionalSignature at all, which is what the null pointer in the
    // zeroed r stands for.
    if (signature && !signature->empty()) {
        if (!signatureAlgorithm) {
            ATL::AtlThrow(CRYPT_E_BAD_MSG);
        }
        r.optionalSignature = alloc<asn1data::ASN1T_Signature>(ctxt);
        r.optionalSignature->signature = bitsIn(ctxt, *signature);
        ASN1T_AlgorithmIdentifier_traits::set(ctxt, r.optionalSignature->signatureAlgorithm,
                                              *signatureAlgorithm);
        if (signatureCerts && !signatureCerts->empty()) {
            ASN1T_CertificateSeqOfList_traits::set(ctxt, r.optionalSignature->certs,
                                                   *signatureCerts);
        }
    }
    // Only pointers are copied, so out is valid no longer than the context passed in.
    out = r;
}

// Encodes just the tbsRequest part, the bytes a signature covers. A signature already held is
// filled into r as well but does not reach the result.
Trovane::CBlob CRequestMessage::Impl::encodeTbs() const {
    // Used only for its context, which owns the parts of r; it must stay alive until encode has
    // run.
    ASN1BERDecodeBuffer scratch;
    asn1data::ASN1T_OCSPRequest r{};
    fill(scratch.getCtxtPtr(), r);
    ASN1BEREncodeBuffer buf;
    int n = asn1data::ASN1C_TBSRequest(buf, r.tbsRequest).encode();
    // encode gives the length of the message, or a negative status; a length of 0 counts as a
    // failure too.
    if (n < 1) {
        ATL::AtlThrow(kHrCoding);
    }
    return Trovane::CBlob(buf.getMsgPtr(), (size_t)n);
}

CRequestMessage::CRequestMessage() : m_impl(new Impl) {}
CRequestMessage::CRequestMessage(const CRequestMessage& other) : m_impl(new Impl(*other.m_impl)) {}
CRequestMessage::~CRequestMessage() = default;

CRequestMessage& CRequestMessage::operator=(const CRequestMessage& other) {
    if (this != &other) {
        m_impl.reset(new Impl(*other.m_impl));
    }
    return *this;
}

int CRequestMessage::get_version() const {
    return m_impl->version;
}
const CSingleRequestList& CRequestMessage::get_requestList() const {
    return m_impl->requestList;
}
const Trovane::CBlob* CRequestMessage::get_requestorName() const {
    return m_impl->requestorName.get();
}
const CExtensions* CRequestMessage::get_requestExtensions() const {
    return m_impl->requestExtensions.get();
}
const CAlgorithmIdentifierEx* CRequestMessage::get_signatureAlgorithm() const {
    return m_impl->signatureAlgorithm.get();
}
const Trovane::CBlob* CRequestMessage::get_signature() const {
    return m_impl->signature.get();
}
const Trovane::CBlobList* CRequestMessage::get_signatureCerts() const {
    return m_impl->signatureCerts.get();
}

void CRequestMessage::put_requestList(const CSingleRequestList& list) {
    // Starts from 0 for each new list, so an earlier version does not linger. A list of one CertID
    // and one full certificate gives 1; an empty list or one of CertIDs alone gives 0.
    int version = 0;
    for (const CSingleRequest& s : list) {
        if (s.get_reqCert().get_certID() == nullptr) {
            version = 1;
        }
    }
    m_impl->version = version;
    m_impl->requestList = list;
}

void CRequestMessage::put_requestorName(const Trovane::CBlob* name) {
    copy_to_auto_ptr(m_impl->requestorName, name);
}

void CRequestMessage::put_requestExtensions(const CExtensions* extensions) {
    copy_to_auto_ptr(m_impl->requestExtensions, extensions);
}

Trovane::CBlob CRequestMessage::encode() const {
    ASN1BERDecodeBuffer scratch;
    asn1data::ASN1T_OCSPRequest r{};
    // Throws CRYPT_E_BAD_MSG through fill when there is a signature without an algorithm.
    m_impl->fill(scratch.getCtxtPtr(), r);
    ASN1BEREncodeBuffer buf;
    int n = asn1data::ASN1C_OCSPRequest(buf, r).encode();
    if (n < 1) {
        ATL::AtlThrow(kHrCoding);
    }
    return Trovane::CBlob(buf.getMsgPtr(), (size_t)n);
}

void CRequestMessage::decode(const Trovane::CBlob& encoded) {
    if (encoded.empty()) {
        // Empty input gets its own end-of-data error before the decoder sees it.
        ATL::AtlThrow(CRYPT_E_ASN1_EOD);
    }
    ASN1BERDecodeBuffer buf(encoded.pbData(), encoded.cbData());
    asn1data::ASN1T_OCSPRequest r{};
    checkCoding(asn1data::ASN1C_OCSPRequest(buf, r).decode());
    Impl& m = *m_impl;
    // Reset only after the bytes have decoded, so malformed input leaves these fields alone.
    // Fields missing from the new message then read as null instead of showing values from an
    // earlier one. An exception further down can still leave the object partly filled.
    m.requestorName.reset();
    m.requestExtensions.reset();
    m.signatureAlgorithm.reset();
    m.signature.reset();
    m.signatureCerts.reset();
    m.version = r.tbsRequest.version;
    size_t n = rtSeqOfCount(r.tbsRequest.requestList);
    for (size_t i = 0; i < n; ++i) {
        const auto* req = rtSeqOfAt<asn1data::ASN1T_Request>(r.tbsRequest.requestList, i);
        if (req == nullptr) {
            ATL::AtlThrow(kHrCoding);
        }
        // ASN1T_ReqCert_get writes only for a choice it recognises. Starting from an empty full
        // certificate, not from the default empty CertID, keeps an unrecognised entry from looking
        // like a CertID.
        CReqCert reqCert(CReqCert::certificate, Trovane::CBlob());
        ASN1T_ReqCert_get(req->reqCert, reqCert);
        CSingleRequest single(reqCert);
        if (req->singleRequestExtensions != nullptr) {
            CExtensions ext;
            ASN1T_Extensions_traits::get(req->singleRequestExtensions, ext);
            single.put_singleRequestExtensions(&ext);
        }
        m.requestList.push_back(single);
    }
    if (r.tbsRequest.requestorName != nullptr) {
        // Only a directory name is a requestor's Name; other forms are not read as one.
        CGeneralName name;
        ASN1T_GeneralName_traits::get(*r.tbsRequest.requestorName, name);
        if (const Trovane::CBlob* dn = name.get_directoryName()) {
            m.requestorName.reset(new Trovane::CBlob(*dn));
        }
    }
    if (r.tbsRequest.requestExtensions != nullptr) {
        CExtensions ext;
        ASN1T_Extensions_traits::get(r.tbsRequest.requestExtensions, ext);
        m.requestExtensions.reset(new CExtensions(ext));
    }
    if (r.optionalSignature != nullptr) {
        // The bits are stored as they stand in the message, without the reversal that sign needs.
        m.signature.reset(new Trovane::CBlob(bits(r.optionalSignature->signature)));
        CAlgorithmIdentifier alg;
        ASN1T_AlgorithmIdentifier_traits::get(r.optionalSignature->signatureAlgorithm, alg);
        m.signatureAlgorithm.reset(new CAlgorithmIdentifierEx(alg));
        if (r.optionalSignature->certs != nullptr) {
            Trovane::CBlobList certs;
            ASN1T_CertificateSeqOfList_traits::get(r.optionalSignature->certs, certs);
            m.signatureCerts.reset(new Trovane::CBlobList(certs));
        }
    }
    // Keeps the signed part exactly as received, header included, for verify. For input 30 05 30
    // 03 followed by three bytes, the outer header takes 2 bytes and the inner element is 2 + 3,
    // so the 5 bytes from offset 2 are kept. It runs last, after all fields have been read.
    m.tbs = FirstInnerElement(encoded, false);
}

void CRequestMessage::sign(HCRYPTPROV hProv, DWORD dwKeySpec,
                           const CAlgorithmIdentifierEx& signatureAlgorithm,
                           const Trovane::CBlobList* certs) {
    // Encoded before any member changes; if this, the lookup or the signing throws, the earlier
    // signature and algorithm remain.
    Trovane::CBlob tbs = m_impl->encodeTbs();
    // Limited to the signature group, since the entry's Algid is passed on as the hash algorithm.
    // For such an entry it names the hash: sha1RSA gives CALG_SHA1.
    PCCRYPT_OID_INFO info =
        CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, (void*)signatureAlgorithm.get_algorithm(),
                         CRYPT_SIGN_ALG_OID_GROUP_ID);
    if (info == nullptr) {
        ATL::AtlThrow(CRYPT_E_NOT_FOUND);
    }
    Trovane::CBlob value = signData(hProv, dwKeySpec, info->Algid, tbs);
    // CryptoAPI produces signature values with the least significant byte first, while the encoded
    // message carries the most significant byte first. Without this step other OCSP software would
    // reject the signature.
    value.reverse();
    m_impl->signatureAlgorithm.reset(new CAlgorithmIdentifierEx(signatureAlgorithm));
    m_impl->signature.reset(new Trovane::CBlob(value));
    if (certs != nullptr) {
        m_impl->signatureCerts.reset(new Trovane::CBlobList(*certs));
    }
}

// Checks the signature against the given certificate only; the certificates in signatureCerts are
// not consulted. A message without a signature or algorithm raises E_INVALIDARG instead of
// returning false.
bool CRequestMessage::verify(const Trovane::CBlob& signerCertificate) const {
    if (!m_impl->signature || !m_impl->signatureAlgorithm) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    // A decoded message is checked over its received bytes, because a sender's encoding may differ
    // from the one made here and the signature covers the sender's. A message built locally, or a
    // copy, has no such bytes and is encoded anew.
    Trovane::CBlob tbs = m_impl->tbs.empty() ? m_impl->encodeTbs() : m_impl->tbs;
    return verifyData(signerCertificate, *m_impl->signatureAlgorithm, *m_impl->signature, tbs);
}

}  // namespace OCSP
}  // namespace PKI
}  // namespace Trovane
