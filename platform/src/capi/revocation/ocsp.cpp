// The platform's minimal RFC 6960 client: the request by CertID with a nonce, and the verdict of
// a response, checked before it counts.
// OpenSSL's headers and the type library before the CryptoAPI, whose X509_NAME is a macro.
// clang-format off
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include "capi/revocation/revocation_impl.h"
// clang-format on

#include "capi/revocation/ocsp.h"

#include <algorithm>
#include <cstring>

#include "base/openssl_init.h"
#include "capi/cert/serial.h"
#include "capi/revocation/urls.h"
#include "util/owner.h"
#include "win32/fail.h"

namespace trv {
namespace revocation {

namespace {

struct CertId {
    Bytes name_hash;
    Bytes key_hash;
    Bytes serial;
};

CertId cert_id(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer) {
    const CERT_INFO& is = *issuer->pCertInfo;
    return CertId{
        sha1(is.Subject.pbData, is.Subject.cbData),
        sha1(is.SubjectPublicKeyInfo.PublicKey.pbData, is.SubjectPublicKeyInfo.PublicKey.cbData),
        serial_of(*cert->pCertInfo)};
}

// The extnValue of our nonce extension: the nonce as a DER OCTET STRING (any length).
Bytes nonce_value(const Bytes& nonce) {
    if (nonce.size() > UINT32_MAX) {
        trv::fail(E_INVALIDARG);
    }
    ASN1TDynOctStr octets{static_cast<uint32_t>(nonce.size()), nonce.data()};
    Bytes value;
    int len = asn1rt::encodeToVector(TOctStr_it(), &octets, &value);
    if (len < 0) {
        trv::fail(rtErrToHResult(len));
    }
    return value;
}

Bytes ocsp_request(const CertId& id, const Bytes& nonce) {
    using namespace asn1data;
    ASN1BEREncodeBuffer buffer;
    ASN1CTXT* ctxt = buffer.getCtxtPtr();
    ASN1T_OCSPRequest request{};
    auto* one = rtSeqOfAppendNew<ASN1T_Request>(ctxt, &request.tbsRequest.requestList);
    auto* cid = rtNew<ASN1T_CertID>(ctxt);
    auto* ext = rtSeqOfAppendNew<ASN1T_Extension>(ctxt, &request.tbsRequest.requestExtensions);
    if (one == nullptr || cid == nullptr || ext == nullptr) {
        throw std::bad_alloc();
    }
    one->reqCert.t = T_ReqCert_certID;
    one->reqCert.u.certID = cid;
    Bytes value = nonce_value(nonce);
    if (rtOidFromText(szOID_OIWSEC_sha1, &cid->hashAlgorithm.algorithm) != 0 ||
        rtSetOctStr(ctxt, &cid->issuerNameHash, id.name_hash.data(), id.name_hash.size()) != 0 ||
        rtSetOctStr(ctxt, &cid->issuerKeyHash, id.key_hash.data(), id.key_hash.size()) != 0 ||
        (cid->serialNumber = rtOctetsToBigIntStr(ctxt, id.serial.data(), id.serial.size())) ==
            nullptr ||
        rtOidFromText(szOID_PKIX_OCSP_NONCE, &ext->extnID) != 0 ||
        rtSetOctStr(ctxt, &ext->extnValue, value.data(), value.size()) != 0) {
        trv::fail(CRYPT_E_ASN1_INTERNAL);
    }
    int len = ASN1C_OCSPRequest(buffer, request).encode();
    if (len < 0) {
        trv::fail(rtErrToHResult(len));
    }
    return Bytes(buffer.getMsgPtr(), buffer.getMsgPtr() + len);
}

// The tbsResponseData of a BasicOCSPResponse, byte for byte as received.
Bytes tbs_part(const BYTE* basic, size_t n) {
    ASN1TagInfo outer{};
    ASN1TagInfo tbs{};
    if (rtReadTLV(basic, n, &outer) != 0 || outer.indefinite || outer.headerLength >= n ||
        rtReadTLV(basic + outer.headerLength, n - outer.headerLength, &tbs) != 0) {
        return Bytes();
    }
    return Bytes(basic + outer.headerLength, basic + outer.headerLength + tbs.totalLength);
}

// Verifies a signature over data with the certificate's key; the algorithm is named by the
// signature algorithm's OID (RSA with a digest, GOST R 34.10 with GOST R 34.11, ...).
bool verify_signature(const Bytes& data, const ASN1OBJID& algorithm, const ASN1TDynBitStr& sig,
                      PCCERT_CONTEXT signer) {
    trv::openssl_init();
    char oid[128];
    int sig_nid = rtOidToText(&algorithm, oid, sizeof(oid)) > 0 ? OBJ_txt2nid(oid) : NID_undef;
    int md_nid = NID_undef;
    int pk_nid = NID_undef;
    if (sig_nid == NID_undef || !OBJ_find_sigid_algs(sig_nid, &md_nid, &pk_nid) ||
        sig.numbits % 8 != 0) {
        return false;
    }
    const EVP_MD* md = EVP_get_digestbynid(md_nid);
    const unsigned char* p = signer->pbCertEncoded;
    std::unique_ptr<X509, Trovane::free_deleter<X509_free>> x509(
        d2i_X509(nullptr, &p, signer->cbCertEncoded));
    EVP_PKEY* key = x509 ? X509_get0_pubkey(x509.get()) : nullptr;
    std::unique_ptr<EVP_MD_CTX, Trovane::free_deleter<EVP_MD_CTX_free>> ctx(EVP_MD_CTX_new());
    bool ok = md != nullptr && key != nullptr && ctx &&
              EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx.get(), sig.data, sig.numbits / 8, data.data(), data.size()) == 1;
    ERR_clear_error();
    return ok;
}

bool same_bytes(const ASN1TDynOctStr& a, const Bytes& b) {
    return a.numocts == b.size() && std::memcmp(a.data, b.data(), b.size()) == 0;
}

// Whether a CertID's serial (the runtime's text of its content octets) is the certificate's
// (big-endian): by the comparison CRL entries are matched with, never by magnitude alone.
bool names_serial(const char* text, const Bytes& serial) {
    Bytes theirs;
    if (text == nullptr || rtBigIntStrToOctets(text, &theirs) != 0) {
        return false;
    }
    std::reverse(theirs.begin(), theirs.end());  // little-endian, as CERT_INFO holds serials
    Bytes ours(serial.rbegin(), serial.rend());
    const CRYPT_INTEGER_BLOB a{static_cast<DWORD>(theirs.size()), theirs.data()};
    const CRYPT_INTEGER_BLOB b{static_cast<DWORD>(ours.size()), ours.data()};
    return trv::capi::same_serial(a, b);
}

// Whether the candidate may sign for the issuer's certificates: the issuer itself, or a
// certificate the issuer signed for id-kp-OCSPSigning, valid when the response was produced.
CERT_NAME_BLOB* name_of(const CERT_NAME_BLOB& n) {
    return const_cast<CERT_NAME_BLOB*>(&n);
}

// The issuer itself (its name and key), in whatever certificate.
bool is_issuer(PCCERT_CONTEXT signer, PCCERT_CONTEXT issuer) {
    const CERT_INFO& s = *signer->pCertInfo;
    const CERT_INFO& is = *issuer->pCertInfo;
    return CertCompareCertificateName(X509_ASN_ENCODING, name_of(s.Subject), name_of(is.Subject)) &&
           CertComparePublicKeyInfo(X509_ASN_ENCODING,
                                    const_cast<CERT_PUBLIC_KEY_INFO*>(&s.SubjectPublicKeyInfo),
                                    const_cast<CERT_PUBLIC_KEY_INFO*>(&is.SubjectPublicKeyInfo));
}

bool authorised(PCCERT_CONTEXT signer, PCCERT_CONTEXT issuer, int64_t produced) {
    const CERT_INFO& s = *signer->pCertInfo;
    const CERT_INFO& is = *issuer->pCertInfo;
    if (is_issuer(signer, issuer)) {
        return true;
    }
    return CertCompareCertificateName(X509_ASN_ENCODING, name_of(s.Issuer), name_of(is.Subject)) &&
           signed_by(signer->pbCertEncoded, signer->cbCertEncoded, issuer) &&
           has_eku(s, szOID_PKIX_KP_OCSP_SIGNING) && seconds_of(s.NotBefore) <= produced + kSkew &&
           seconds_of(s.NotAfter) >= produced - kSkew;
}

bool responder_matches(const asn1data::ASN1T_ResponderID& rid, PCCERT_CONTEXT cand) {
    const CERT_INFO& c = *cand->pCertInfo;
    if (rid.t == asn1data::T_ResponderID_byKey && rid.u.byKey != nullptr) {
        return same_bytes(*rid.u.byKey, sha1(c.SubjectPublicKeyInfo.PublicKey.pbData,
                                             c.SubjectPublicKeyInfo.PublicKey.cbData));
    }
    if (rid.t == asn1data::T_ResponderID_byName && rid.u.byName != nullptr) {
        Bytes name;
        if (asn1rt::encodeToVector(asn1data::Name_it(), rid.u.byName, &name) < 0) {
            return false;
        }
        CERT_NAME_BLOB blob{static_cast<DWORD>(name.size()), name.data()};
        return CertCompareCertificateName(X509_ASN_ENCODING, &blob,
                                          const_cast<CERT_NAME_BLOB*>(&c.Subject)) != FALSE;
    }
    return false;
}

// ---- the nonce -------------------------------------------------------------------------------

// The nonce rule of the system's OCSP client (ClassifyOcspNonce there), in the platform's own
// copy since the platform sits below the system: the same five classes, sorted in one place.
// Here a nonce is present when its extension is, and the same nonce is the same extnValue bytes.
enum class NonceMatch { equal, both_absent, response_only, request_only, differ };

NonceMatch classify_nonce(const Bytes* request, const Bytes* response) {
    if (request == nullptr) {
        return response != nullptr ? NonceMatch::response_only : NonceMatch::both_absent;
    }
    if (response == nullptr) {
        return NonceMatch::request_only;
    }
    return *request == *response ? NonceMatch::equal : NonceMatch::differ;
}

// This client sends a nonce with every request: its echo passes, and so does none (a responder
// need not echo it; the currency checks then speak for freshness); any other nonce does not.
bool nonce_answers(NonceMatch match) {
    switch (match) {
        case NonceMatch::equal:
        case NonceMatch::both_absent:
        case NonceMatch::request_only:
            return true;
        case NonceMatch::response_only:
        case NonceMatch::differ:
            break;
    }
    return false;
}

// ---- the stages of one response ---------------------------------------------------------------

// One response being judged: its decoding (whose memory the buffer owns) and what the first
// stage reads of it.
struct Response {
    explicit Response(const Bytes& body) : buffer(body.data(), body.size()) {}
    ASN1BERDecodeBuffer buffer;
    asn1data::ASN1T_OCSPResponse message{};
    asn1data::ASN1T_BasicOCSPResponse basic{};
    int64_t produced = 0;
    Bytes tbs;  // tbsResponseData as received, what the signature covers
};

// RFC 6960 4.2.1: a successful response of the basic type, with its producedAt.
bool decode_basic(Response& r) {
    using namespace asn1data;
    if (ASN1C_OCSPResponse(r.buffer, r.message).decode() < 0 ||
        r.message.responseStatus != OCSPResponseStatus_successful ||
        r.message.responseBytes == nullptr ||
        !same_oid(r.message.responseBytes->responseType, szOID_PKIX_OCSP_BASIC_SIGNED_RESPONSE)) {
        return false;
    }
    const ASN1TDynOctStr& raw = r.message.responseBytes->response;
    if (!decode(r.buffer.getCtxtPtr(), BasicOCSPResponse_it(), raw.data, raw.numocts, r.basic)) {
        return false;
    }
    std::optional<int64_t> produced = generalized_time(r.basic.tbsResponseData.producedAt);
    r.tbs = tbs_part(raw.data, raw.numocts);
    if (!produced || r.tbs.empty()) {
        return false;
    }
    r.produced = *produced;
    return true;
}

// RFC 6960 4.2.2.2: signed by the issuer, or by a certificate the response carries that the
// issuer certified for id-kp-OCSPSigning and that, without ocsp-nocheck, responder_ok accepts.
bool signed_by_responder(const Response& r, PCCERT_CONTEXT issuer,
                         const ResponderCheck& responder_ok) {
    using namespace asn1data;
    const ASN1T_BasicOCSPResponse& basic = r.basic;
    std::vector<Cert> candidates;
    candidates.emplace_back(CertDuplicateCertificateContext(issuer));
    for (size_t i = 0; i < rtSeqOfCount(basic.certs); ++i) {
        Bytes der;
        if (asn1rt::encodeToVector(Certificate_it(), rtSeqOfAt<ASN1T_Certificate>(basic.certs, i),
                                   &der) >= 0) {
            candidates.emplace_back(
                CertCreateCertificateContext(kEnc, der.data(), static_cast<DWORD>(der.size())));
        }
    }
    for (const Cert& cand : candidates) {
        if (cand && responder_matches(basic.tbsResponseData.responderID, cand.get()) &&
            authorised(cand.get(), issuer, r.produced) &&
            verify_signature(r.tbs, basic.signatureAlgorithm.algorithm, basic.signature,
                             cand.get())) {
            const CERT_INFO& info = *cand->pCertInfo;
            if (!is_issuer(cand.get(), issuer) &&
                CertFindExtension(szOID_PKIX_OCSP_NOCHECK, info.cExtension, info.rgExtension) ==
                    nullptr &&
                !responder_ok(cand.get())) {
                continue;
            }
            return true;
        }
    }
    return false;
}

// RFC 6960 4.4.1: a nonce in the response must answer ours (every nonce extension, should there
// be more than one); RFC 5280 4.2: no other extension may be critical.
bool response_extensions_ok(const asn1data::ASN1T_ResponseData& data, const Bytes& nonce) {
    const Bytes ours = nonce_value(nonce);
    bool carried = false;
    for (size_t i = 0; i < rtSeqOfCount(data.responseExtensions); ++i) {
        auto* ext = rtSeqOfAt<asn1data::ASN1T_Extension>(data.responseExtensions, i);
        if (same_oid(ext->extnID, szOID_PKIX_OCSP_NONCE)) {
            const Bytes theirs(ext->extnValue.data, ext->extnValue.data + ext->extnValue.numocts);
            carried = true;
            if (!nonce_answers(classify_nonce(&ours, &theirs))) {
                return false;
            }
        } else if (ext->critical) {
            return false;
        }
    }
    return carried || nonce_answers(classify_nonce(&ours, nullptr));
}

// RFC 6960 3.2 (1): the first single response whose CertID names the certificate.
const asn1data::ASN1T_SingleResponse* single_for(const asn1data::ASN1T_ResponseData& data,
                                                 const CertId& id) {
    using namespace asn1data;
    for (size_t i = 0; i < rtSeqOfCount(data.responses); ++i) {
        auto* single = rtSeqOfAt<ASN1T_SingleResponse>(data.responses, i);
        const ASN1T_CertID* cid =
            single->certID.t == T_ReqCert_certID ? single->certID.u.certID : nullptr;
        if (cid != nullptr && same_oid(cid->hashAlgorithm.algorithm, szOID_OIWSEC_sha1) &&
            same_bytes(cid->issuerNameHash, id.name_hash) &&
            same_bytes(cid->issuerKeyHash, id.key_hash) &&
            names_serial(cid->serialNumber, id.serial)) {
            return single;
        }
    }
    return nullptr;
}

// RFC 6960 3.2 (5)-(6) and 4.2.2.1: the status one single response gives, when it is current
// and carries no condition this client cannot judge.
std::optional<Verdict> single_verdict(const asn1data::ASN1T_SingleResponse& single, int64_t time,
                                      int64_t now) {
    using namespace asn1data;
    for (size_t e = 0; e < rtSeqOfCount(single.singleExtensions); ++e) {
        if (rtSeqOfAt<ASN1T_Extension>(single.singleExtensions, e)->critical) {
            return std::nullopt;  // a condition on the answer this client cannot judge
        }
    }
    std::optional<int64_t> this_update = generalized_time(single.thisUpdate);
    std::optional<int64_t> next_update = generalized_time(single.nextUpdate);
    // Current: issued by now, and either still before its nextUpdate or (without one)
    // produced within the skew of now.
    if (!this_update || *this_update > now + kSkew ||
        (single.nextUpdate != nullptr && !next_update) ||
        (next_update ? *next_update < std::min(time, now) - kSkew : *this_update < now - kSkew)) {
        return std::nullopt;
    }
    Verdict v;
    if (single.certStatus.t == T_CertStatus_unknown) {
        v.state = State::unknown;
    } else if (single.certStatus.t == T_CertStatus_revoked &&
               single.certStatus.u.revoked != nullptr) {
        const ASN1T_RevokedInfo& info = *single.certStatus.u.revoked;
        std::optional<int64_t> at = generalized_time(info.revocationTime);
        if (!at) {
            return std::nullopt;
        }
        v.reason =
            info.revocationReason != nullptr ? *info.revocationReason : CRL_REASON_UNSPECIFIED;
        if (*at <= time) {
            v.state = State::revoked;
        }
    }
    return v;
}

// The verdict of an OCSP response for the certificate; nothing when the response cannot be
// relied on (not successful, not signed by an authorised responder, wrong nonce, not current,
// no answer about the certificate).
std::optional<Verdict> ocsp_verdict(const Bytes& body, const CertId& id, const Bytes& nonce,
                                    const ResponderCheck& responder_ok, PCCERT_CONTEXT issuer,
                                    int64_t time, int64_t now) {
    Response r(body);
    if (!decode_basic(r) || !signed_by_responder(r, issuer, responder_ok) ||
        !response_extensions_ok(r.basic.tbsResponseData, nonce)) {
        return std::nullopt;
    }
    const asn1data::ASN1T_SingleResponse* single = single_for(r.basic.tbsResponseData, id);
    if (single == nullptr) {
        return std::nullopt;
    }
    return single_verdict(*single, time, now);
}

}  // namespace

std::optional<Verdict> ask_ocsp(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer, const Budget& budget,
                                const ResponderCheck& responder_ok, int64_t time, int64_t now) {
    std::vector<std::string> urls = fetchable(
        trv::revocation::certificate_urls(*cert->pCertInfo, trv::revocation::UrlKind::ocsp));
    // A responder whose origin failed to answer lately would refuse at once: nothing is made for
    // it.
    trv::net::HttpRequest http;
    http.post = true;
    http.headers.push_back("Content-Type: application/ocsp-request");
    urls.erase(std::remove_if(urls.begin(), urls.end(),
                              [&http](const std::string& url) {
                                  http.url = url;
                                  return trv::net::offline_error(http) != 0;
                              }),
               urls.end());
    if (urls.empty()) {
        return std::nullopt;
    }
    CertId id = cert_id(cert, issuer);
    Bytes nonce(16);
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
        trv::fail(NTE_FAIL);
    }
    Bytes request = ocsp_request(id, nonce);
    http.body = request.data();
    http.body_size = request.size();
    for (const std::string& url : urls) {
        std::optional<DWORD> timeout = budget.left();
        if (!timeout) {
            break;  // the call's time is spent
        }
        http.url = url;
        http.timeout_ms = *timeout != 0 ? *timeout : trv::net::configured_timeout_ms();
        http.max_body = trv::net::configured_max_body();
        try {
            trv::net::HttpReply reply = trv::net::http_exchange(http);
            if (reply.status == 200) {
                if (auto v = ocsp_verdict(reply.body, id, nonce, responder_ok, issuer, time, now)) {
                    return v;
                }
            }
        } catch (const ATL::CAtlException&) {
            // this responder is unreachable: the next one, or another source
        }
    }
    return std::nullopt;
}

std::vector<unsigned char> ocsp_request_for(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer,
                                            const std::vector<unsigned char>& nonce) {
    return ocsp_request(cert_id(cert, issuer), nonce);
}

OcspStatus ocsp_check(const std::vector<unsigned char>& response, PCCERT_CONTEXT cert,
                      PCCERT_CONTEXT issuer, const std::vector<unsigned char>& nonce, int64_t time,
                      int64_t now, bool may_download, DWORD* reason) {
    Budget budget(0);
    Scope scope;
    scope.time = time;
    scope.now = now;
    scope.budget = &budget;
    scope.cache_only = !may_download;
    ResponderCheck responder_ok = [&](PCCERT_CONTEXT responder) {
        return delegate_not_revoked(responder, issuer, scope);
    };
    std::optional<Verdict> v =
        ocsp_verdict(response, cert_id(cert, issuer), nonce, responder_ok, issuer, time, now);
    if (!v) {
        return OcspStatus::unusable;
    }
    if (reason != nullptr) {
        *reason = v->reason;
    }
    return v->state == State::good      ? OcspStatus::good
           : v->state == State::revoked ? OcspStatus::revoked
                                        : OcspStatus::unknown;
}

}  // namespace revocation
}  // namespace trv
