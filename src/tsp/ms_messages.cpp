// Authenticode time-stamp request and reply.
#include "tsp/ms_messages.h"

#include <cstring>
#include <utility>
#include <vector>

#include "asn1/general_name.h"
#include "common/atl2.h"
#include "tsp/crypt_convert.h"

namespace Trovane {
namespace PKI {
namespace TSP {

namespace {

using Trovane::ASN1::CAttribute;
using Trovane::ASN1::CAttributes;

// The first signer of a reply carries no signingTime (or one without a value).
const HRESULT kHrNoSigningTime = CRYPT_E_BAD_MSG;

// Maps the attribute list of the ASN.1 structure to CAttributes and back; set and get of the
// request traits share it, so both directions treat the list alike.
typedef Trovane::ASN1::ASN1TSeqOfList_traits<
    asn1data::ASN1T_Attribute, Trovane::ASN1::ASN1T_Attribute_traits, CAttribute, CAttributes>
    AttributeList_traits;

using detail::certificateOf;
using detail::kEncoding;
using detail::openDecoded;
using detail::param;
using detail::raiseLastError;

}  // namespace

// ---- request ------------------------------------------------------------------------------------

struct CMSRequestImpl {
    Trovane::CStringProxy timeStampAlgorithm;
    // Null stands for an absent field. Since set leaves out an empty list as well, a request given
    // an empty list reads back with null after encode and decode.
    std::unique_ptr<CAttributes> attributes;
    Trovane::ASN1::CContentInfo contentInfo;

    CMSRequestImpl() = default;
    // Written out because the unique_ptr member rules out the implicit copy. The attribute list is
    // duplicated, so no two requests share one; a member added to this struct must be added here
    // too.
    CMSRequestImpl(const CMSRequestImpl& other)
        : timeStampAlgorithm(other.timeStampAlgorithm),
          attributes(other.attributes ? new CAttributes(*other.attributes) : nullptr),
          contentInfo(other.contentInfo) {}
};

CMSRequest::CMSRequest() : m_impl(new CMSRequestImpl) {}

CMSRequest::CMSRequest(const char* timeStampAlgorithm,
                       const Trovane::ASN1::CContentInfo& contentInfo)
    : m_impl(new CMSRequestImpl) {
    m_impl->timeStampAlgorithm = Trovane::CStringProxy(timeStampAlgorithm);
    m_impl->contentInfo = contentInfo;
}

// A source that was cleared has a null m_impl, and its copy is then in the cleared state too.
CMSRequest::CMSRequest(const CMSRequest& other)
    : m_impl(other.m_impl ? new CMSRequestImpl(*other.m_impl) : nullptr) {}

CMSRequest& CMSRequest::operator=(const CMSRequest& other) {
    if (this != &other) {
        // The copy is complete before reset drops the old state, so an exception while copying
        // leaves this request as it was. Assignment also makes a cleared request usable again.
        m_impl.reset(other.m_impl ? new CMSRequestImpl(*other.m_impl) : nullptr);
    }
    return *this;
}

CMSRequest::~CMSRequest() = default;

void CMSRequest::clear() {
    // Leaves m_impl null. The accessors dereference it without a test, while copying, assignment
    // and the swap in decode cope with null.
    m_impl.reset();
}

Trovane::CBlob CMSRequest::encode() const {
    // The encoder reaches the fields through the traits' set, which reads them with the public
    // getters; m_impl must therefore not be null.
    return Trovane::ASN1::asn1Encode<ASN1T_TimeStampAuthenticodeRequest_traits>(*this);
}

void CMSRequest::decode(const Trovane::CBlob& encoded) {
    // Into a new object first: a request that cannot be read leaves this one whole.
    CMSRequest read;
    Trovane::ASN1::asn1Decode<ASN1T_TimeStampAuthenticodeRequest_traits>(encoded, read);
    // The former state moves into the local object and is freed with it on return.
    std::swap(m_impl, read.m_impl);
}

const char* CMSRequest::get_timeStampAlgorithm() const {
    return m_impl->timeStampAlgorithm.c_str();
}

void CMSRequest::put_timeStampAlgorithm(const char* oid) {
    m_impl->timeStampAlgorithm = Trovane::CStringProxy(oid);
}

const Trovane::ASN1::CContentInfo& CMSRequest::get_contentInfo() const {
    // The reference points into m_impl, so it ends with the next decode, assignment or clear; a
    // caller that needs the value longer copies it.
    return m_impl->contentInfo;
}

void CMSRequest::put_contentInfo(const Trovane::ASN1::CContentInfo& contentInfo) {
    m_impl->contentInfo = contentInfo;
}

const CAttributes* CMSRequest::get_attributes() const {
    return m_impl->attributes.get();
}

void CMSRequest::put_attributes(const CAttributes* attributes) {
    Trovane::ASN1::copy_to_auto_ptr(m_impl->attributes, attributes);
}

void ASN1T_TimeStampAuthenticodeRequest_traits::set(ASN1CTXT* ctxt, ASN1_T& out,
                                                    const CMSRequest& in) {
    // Resets every field first, so that the attributes pointer stays null, meaning absent, when
    // the branch below is not taken.
    out = ASN1_T{};
    Trovane::ASN1::ASN1TObjId_traits::set(ctxt, out.countersignatureType,
                                          in.get_timeStampAlgorithm());
    Trovane::ASN1::ASN1T_ContentInfo_traits::set(ctxt, out.content, in.get_contentInfo());
    const CAttributes* attributes = in.get_attributes();
    if (attributes != nullptr && !attributes->empty()) {
        AttributeList_traits::set(ctxt, out.attributes, *attributes);
    }
}

void ASN1T_TimeStampAuthenticodeRequest_traits::get(const ASN1_T& in, CMSRequest& out) {
    // Filled as a local, so a conversion that throws halfway leaves out untouched.
    CMSRequestImpl read;
    Trovane::ASN1::ASN1TObjId_traits::get(in.countersignatureType, read.timeStampAlgorithm);
    Trovane::ASN1::ASN1T_ContentInfo_traits::get(in.content, read.contentInfo);
    if (in.attributes != nullptr) {
        read.attributes.reset(new CAttributes);
        AttributeList_traits::get(in.attributes, *read.attributes);
    }
    // Installs a whole new state instead of writing into the old one, so out may even be a cleared
    // request.
    out.m_impl.reset(new CMSRequestImpl(read));
}

void ASN1T_TimeStampAuthenticodeRequest_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in,
                                                     ASN1_T& out) {
    Trovane::ASN1::checkCoding(asn1data::asn1Copy_TimeStampAuthenticodeRequest(ctxt, &in, &out));
}

// ---- reply --------------------------------------------------------------------------------------

struct CMSStampImpl {
    // Kept with its OCTET STRING tag and length: for the content "abc" it holds 04 03 61 62 63.
    // update strips the wrapper before signing and decode puts it back.
    Trovane::CBlob content;
    Trovane::CDateTime signingTime{0, 0};
    std::unique_ptr<Trovane::CBlobList> certificates;
    // 0 means no provider; any other value stands for one reference that this object owns and its
    // destructor releases.
    HCRYPTPROV provider = 0;
    DWORD keySpec = 0;
    Trovane::CBlob signerCertificate;
    Trovane::ASN1::CAlgorithmIdentifierEx hashAlgorithm;
    // Set by sign and reset by no method here. Until then the put methods only store their value,
    // as update returns at once.
    bool isSigned = false;
    // The complete SignedData, either from the last update or as passed to decode. verify and
    // get_signerInfo read these bytes, not the separate fields.
    Trovane::CBlob encoding;

    CMSStampImpl() = default;
    CMSStampImpl(const CMSStampImpl& other)
        : content(other.content),
          signingTime(other.signingTime),
          certificates(other.certificates ? new Trovane::CBlobList(*other.certificates) : nullptr),
          provider(other.provider),
          keySpec(other.keySpec),
          signerCertificate(other.signerCertificate),
          hashAlgorithm(other.hashAlgorithm),
          isSigned(other.isSigned),
          encoding(other.encoding) {
        // Each copy's destructor releases one reference, so each copy has to take its own; two
        // copies hold two references and release two.
        if (provider != 0) {
            CryptContextAddRef(provider, nullptr, 0);
        }
    }
    // A memberwise assignment would overwrite provider without releasing it. CMSStamp assigns by
    // building a new object with the copy constructor instead.
    CMSStampImpl& operator=(const CMSStampImpl&) = delete;
    ~CMSStampImpl() {
        if (provider != 0) {
            CryptReleaseContext(provider, 0);
        }
    }

    void update();
};

// Rebuilds the whole SignedData from the fields: signingTime as signed attribute, one signer, the
// optional certificates, then the content. sign and the put methods call it after storing their
// values.
void CMSStampImpl::update() {
    if (!isSigned) {
        return;
    }
    // Must stay in scope until the message is built, because signer.pCertInfo points into this
    // context.
    ATL2::CCertContext cert = certificateOf(signerCertificate);

    CAttributes attributes;
    Trovane::ASN1::CAttrSigningTime time(signingTime);
    CAttribute attribute(szOID_RSA_signingTime);
    attribute.add(time.get_value());
    attributes.push_back(attribute);
    // The CryptoAPI structures built below hold bare pointers. These stores own the bytes behind
    // them, so they are declared at function level and outlive the encoding.
    std::vector<Trovane::CBlob> oidStore, valueStore, certStore;
    std::vector<CRYPTOAPI_BLOB> valueBlobs;
    std::vector<CRYPT_ATTRIBUTE> authAttrs =
        ASN1toCRYPTAttributes(&attributes, oidStore, valueBlobs, valueStore);

    CMSG_SIGNER_ENCODE_INFO signer{};
    signer.cbSize = CMSG_SIGNER_ENCODE_INFO_PKCS7_SIZE;  // identified by issuer and serial
    signer.pCertInfo = cert->pCertInfo;
    signer.hCryptProv = provider;
    signer.dwKeySpec = keySpec;
    // The structure's fields are not const, hence the casts. The pointers refer to the member
    // hashAlgorithm, which must not change while the message is being built.
    signer.HashAlgorithm.pszObjId = const_cast<LPSTR>(hashAlgorithm.get_algorithm());
    signer.HashAlgorithm.Parameters.cbData =
        static_cast<DWORD>(hashAlgorithm.get_parameters().cbData());
    signer.HashAlgorithm.Parameters.pbData =
        const_cast<BYTE*>(hashAlgorithm.get_parameters().pbData());
    signer.cAuthAttr = static_cast<DWORD>(authAttrs.size());
    signer.rgAuthAttr = authAttrs.data();

    std::vector<CRYPTOAPI_BLOB> certs;
    if (certificates) {
        certs = ASN1ToCRYPTCerts(certificates.get(), certStore);
    }
    CMSG_SIGNED_ENCODE_INFO info{};
    info.cbSize = CMSG_SIGNED_ENCODE_INFO_PKCS7_SIZE;
    info.cSigners = 1;
    info.rgSigners = &signer;
    info.cCertEncoded = static_cast<DWORD>(certs.size());
    info.rgCertEncoded = certs.empty() ? nullptr : certs.data();

    // With a null inner content type the platform takes the input as plain data and wraps it in an
    // OCTET STRING itself.
    ATL2::CCryptMsg msg(CryptMsgOpenToEncode(kEncoding, 0, CMSG_SIGNED, &info, nullptr, nullptr));
    if (msg.IsEmpty()) {
        raiseLastError();
    }
    // Only the bytes inside the wrapper are passed on, since the message adds its own; 04 03 61 62
    // 63 goes in as 61 62 63. Passing the field unchanged would wrap the content twice.
    Trovane::CBlob octets = Trovane::ASN1::fromOctetString(content);
    // TRUE marks this as the last piece, which completes the signature; the encoded message can be
    // fetched only after that.
    if (!CryptMsgUpdate(msg, octets.pbData(), static_cast<DWORD>(octets.cbData()), TRUE)) {
        raiseLastError();
    }
    // Assigned as the last step, so a failure further up leaves the earlier encoding in place.
    encoding = param(msg, CMSG_CONTENT_PARAM, 0);
}

CMSStamp::CMSStamp() : m_impl(new CMSStampImpl) {}

CMSStamp::CMSStamp(const Trovane::CBlob& content, const Trovane::CDateTime& signingTime)
    : m_impl(new CMSStampImpl) {
    m_impl->content = content;
    m_impl->signingTime = signingTime;
}

CMSStamp::CMSStamp(const CMSStamp& other)
    : m_impl(other.m_impl ? new CMSStampImpl(*other.m_impl) : nullptr) {}

CMSStamp& CMSStamp::operator=(const CMSStamp& other) {
    if (this != &other) {
        m_impl.reset(other.m_impl ? new CMSStampImpl(*other.m_impl) : nullptr);
    }
    return *this;
}

CMSStamp::~CMSStamp() = default;

void CMSStamp::clear() {
    // Leaves m_impl null. Unlike the request's decode, the one here writes through m_impl, so a
    // cleared stamp must be assigned to before it is decoded into.
    m_impl.reset();
}

void CMSStamp::sign(HCRYPTPROV provider, DWORD keySpec, const Trovane::CBlob& signerCertificate,
                    const Trovane::ASN1::CAlgorithmIdentifierEx& hashAlgorithm) {
    CMSStampImpl& d = *m_impl;
    if (d.provider != 0) {
        CryptReleaseContext(d.provider, 0);
        // Zeroed at once because the call below can raise; the destructor would otherwise release
        // the same reference a second time.
        d.provider = 0;
    }
    if (!CryptContextAddRef(provider, nullptr, 0)) {
        raiseLastError();
    }
    d.provider = provider;
    d.keySpec = keySpec;
    d.signerCertificate = signerCertificate;
    d.hashAlgorithm = hashAlgorithm;
    d.hashAlgorithm.get_algId();
    // Has to come before update, which does nothing while the flag is false.
    d.isSigned = true;
    d.update();
}

Trovane::CBlob CMSStamp::encode() const {
    // Both tests are needed: sign sets the flag before it signs, so a first signing that throws
    // leaves isSigned true with an empty encoding.
    if (!m_impl->isSigned || m_impl->encoding.empty()) {
        ATL::AtlThrow(E_FAIL);
    }
    return m_impl->encoding;
}

void CMSStamp::decode(const Trovane::CBlob& encoded) {
    // Everything is read first; the object changes only when the whole reply could be read, and
    // then loses the certificates of an earlier reply too.
    ATL2::CCryptMsg msg = openDecoded(encoded);
    // The message yields the content without its wrapper; it is restored so that the field has the
    // same form as one given to the constructor.
    Trovane::CBlob content = Trovane::ASN1::toOctetString(param(msg, CMSG_CONTENT_PARAM, 0));

    // A signer without signed attributes has no signingTime either.
    CAttributes attributes;
    DWORD attrSize = 0;
    // Asks for the size only. If the signer has no such attributes, the list stays empty and the
    // lookup below raises. The size test ensures that the structure's header is there before the
    // cast reads it.
    if (CryptMsgGetParam(msg, CMSG_SIGNER_AUTH_ATTR_PARAM, 0, nullptr, &attrSize) &&
        attrSize >= sizeof(CRYPT_ATTRIBUTES)) {
        // The attribute pointers in the returned structure lead into this same buffer, so it must
        // live until the conversion is done.
        Trovane::CBlob attrBytes = param(msg, CMSG_SIGNER_AUTH_ATTR_PARAM, 0);
        attributes =
            CRYPTToASN1Attributes(reinterpret_cast<const CRYPT_ATTRIBUTES*>(attrBytes.pbData()));
    }
    CAttributes::const_iterator it = attributes.find(szOID_RSA_signingTime);
    // An attribute without a value counts as a missing one; the size test also protects the
    // begin() dereference below.
    if (it == attributes.end() || it->size() == 0) {
        ATL::AtlThrow(kHrNoSigningTime);
    }
    Trovane::ASN1::CAttrSigningTime time(it->begin()->get_value());
    Trovane::CDateTime signingTime = time.get_time();

    std::unique_ptr<Trovane::CBlobList> certificates = detail::certificatesOf(msg);
    // Nothing above this point touched the object. The provider, key and signed flag are left
    // alone, so on a stamp that was signed earlier a later put method signs the decoded content
    // with this object's own key.
    CMSStampImpl& d = *m_impl;
    d.encoding = encoded;
    d.content = std::move(content);
    d.signingTime = signingTime;
    d.certificates = std::move(certificates);
}

bool CMSStamp::verify(const Trovane::CBlob& certificate) const {
    ATL2::CCertContext cert = certificateOf(certificate);
    ATL2::CCryptMsg msg = openDecoded(m_impl->encoding);
    // The signer is picked by the issuer and serial number in pCertInfo, so a certificate that
    // matches no signer gives false just as a wrong signature does.
    return CryptMsgControl(msg, 0, CMSG_CTRL_VERIFY_SIGNATURE, cert->pCertInfo) != FALSE;
}

const Trovane::CBlob& CMSStamp::get_content() const {
    return m_impl->content;
}

// The const covers only the pointer m_impl, not what it points to: the call does change the
// content and, once signed, replaces the encoding.
void CMSStamp::put_content(const Trovane::CBlob& content) const {
    m_impl->content = content;
    m_impl->update();
}

const Trovane::CDateTime& CMSStamp::get_signingTime() const {
    return m_impl->signingTime;
}

// After sign, each put call makes a new signature. Setting time, content and certificates before
// sign costs a single one.
void CMSStamp::put_signingTime(const Trovane::CDateTime& signingTime) {
    m_impl->signingTime = signingTime;
    m_impl->update();
}

const Trovane::CBlobList* CMSStamp::get_certificates() const {
    return m_impl->certificates.get();
}

void CMSStamp::put_certificates(const Trovane::CBlobList* certificates) {
    Trovane::ASN1::copy_to_auto_ptr(m_impl->certificates, certificates);
    m_impl->update();
}

Trovane::ASN1::CSignerInfo CMSStamp::get_signerInfo() const {
    ATL2::CCryptMsg msg = openDecoded(m_impl->encoding);
    // Index 0 is the first signer, the same one whose attributes decode reads. The result is
    // parsed afresh from the encoding on each call and returned by value.
    Trovane::CBlob signer = param(msg, CMSG_ENCODED_SIGNER, 0);
    Trovane::ASN1::CSignerInfo out;
    Trovane::ASN1::asn1Decode<Trovane::ASN1::ASN1T_SignerInfo_traits>(signer, out);
    return out;
}

}  // namespace TSP
}  // namespace PKI
}  // namespace Trovane
