// RFC 3161 time-stamp token.
#include "tsp/token.h"

#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "asn1/asn1_bridge.h"
#include "asn1/asn1_convert.h"
#include "asn1rt/received.h"
#include "atl/atlexcept.h"
#include "common/atl2.h"
#include "common/decoded_once.h"
#include "common/oids.h"
#include "support/work.h"
#include "win32/last_error.h"

namespace Trovane {
namespace PKI {
namespace TSP {

namespace {

using detail::param;
using detail::raiseLastError;
using Trovane::ASN1::CAlgorithmIdentifierEx;
using Trovane::ASN1::CAttributes;
using Trovane::ASN1::CBigInteger;
using Trovane::ASN1::CExtensions;
using Trovane::ASN1::CGeneralName;
using Trovane::ASN1::checkCoding;

const DWORD kEncodeFlags = 0x240;  // CMSG_CMS_ENCAPSULATED_CONTENT_FLAG | 0x200

int smallField(uint32_t value) {
    if (value > 0x7FFFFFFFu) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    return static_cast<int>(value);
}

uint32_t smallValue(const ASN1INT* field) {
    if (field == nullptr) {
        return 0;
    }
    if (*field < 0) {
        ATL::AtlThrow(Trovane::ASN1::kHrCoding);
    }
    return static_cast<uint32_t>(*field);
}

// The signer's signed (or unsigned) attributes as the platform gives them (its pointers lead into
// its own bytes); null when the signer has none.
std::shared_ptr<const BYTE[]> signerAttributes(const ATL2::CCryptMsg& msg, DWORD type) {
    DWORD size = 0;
    if (!CryptMsgGetParam(msg, type, 0, nullptr, &size)) {
        if (trv::hresult_of_last_error() == CRYPT_E_ATTRIBUTES_MISSING) {
            return nullptr;
        }
        raiseLastError();
    }
    if (size == 0) {
        return nullptr;
    }
    // Filled at the size just asked, and not cleared first: the platform writes every octet the
    // array it reports reaches.
    std::shared_ptr<BYTE[]> bytes(new BYTE[size]);
    if (!CryptMsgGetParam(msg, type, 0, bytes.get(), &size)) {
        raiseLastError();
    }
    if (size < sizeof(CRYPT_ATTRIBUTES)) {
        return nullptr;
    }
    return bytes;
}

std::shared_ptr<const Trovane::ASN1::CSignerInfo> firstSigner(const ATL2::CCryptMsg& msg) {
    auto signer = std::make_shared<Trovane::ASN1::CSignerInfo>();
    Trovane::ASN1::asn1Decode<Trovane::ASN1::ASN1T_SignerInfo_traits>(
        param(msg, CMSG_ENCODED_SIGNER, 0), *signer);
    return signer;
}

// The tsa field of a TSTInfo when it is a directory name whose received bytes are already DER:
// the GeneralName as received. False otherwise (the field is then encoded
// again from its decoding).
bool receivedDirectoryName(const Trovane::CBlob& tstInfo, Trovane::CBlob& generalName) {
    ASN1TagInfo t{};
    if (rtReadTLV(tstInfo.pbData(), tstInfo.cbData(), &t) != 0 || t.indefinite) {
        return false;
    }
    const unsigned char* p = tstInfo.pbData() + t.headerLength;
    size_t n = t.contentLength;
    while (n > 0) {
        if (rtReadTLV(p, n, &t) != 0 || t.indefinite) {
            return false;
        }
        if (t.tagClass == V_ASN1_CONTEXT_SPECIFIC && t.tag == 0 && t.constructed) {
            break;  // tsa [0] EXPLICIT GeneralName
        }
        p += t.totalLength;
        n -= t.totalLength;
    }
    ASN1TagInfo g{}, d{};
    if (n == 0 || rtReadDerHeader(p + t.headerLength, t.contentLength, &g) != 0 ||
        g.totalLength != t.contentLength || g.tagClass != V_ASN1_CONTEXT_SPECIFIC || g.tag != 4) {
        return false;
    }
    const unsigned char* general = p + t.headerLength;
    if (rtReadTLV(general + g.headerLength, g.contentLength, &d) != 0 ||
        d.totalLength != g.contentLength ||
        !asn1rt::nameIsDer(general + g.headerLength, g.contentLength)) {
        return false;
    }
    generalName.assign(general, g.totalLength);
    return true;
}

// A copy of the value held for sharing; null for null.
template <class T>
std::shared_ptr<const T> shared(const T* value) {
    return value != nullptr ? std::make_shared<const T>(*value) : nullptr;
}

}  // namespace

// ---- accuracy -----------------------------------------------------------------------------------

bool operator==(const CAccuracy& a, const CAccuracy& b) {
    return a.seconds == b.seconds && a.millis == b.millis && a.micros == b.micros;
}

bool operator!=(const CAccuracy& a, const CAccuracy& b) {
    return !(a == b);
}

uint64_t AccuracyMicroseconds(const CAccuracy& accuracy) {
    return static_cast<uint64_t>(accuracy.seconds) * 1000000u +
           static_cast<uint64_t>(accuracy.millis) * 1000u + accuracy.micros;
}

void ASN1T_AccuracyToTSP_Accuracy(CAccuracy& out, const asn1data::ASN1T_Accuracy& in) {
    CAccuracy read{smallValue(in.seconds), smallValue(in.millis), smallValue(in.micros)};
    out = read;
}

void TSP_AccuracyToASN1T_Accuracy(ASN1CTXT* ctxt, asn1data::ASN1T_Accuracy& out,
                                  const CAccuracy& in) {
    if (ctxt == nullptr) {
        ATL::AtlThrow(E_POINTER);
    }
    // The runtime's components are pointers: each present one needs storage of its own.
    asn1data::ASN1T_Accuracy accuracy{};
    const uint32_t values[3] = {in.seconds, in.millis, in.micros};
    ASN1INT** fields[3] = {&accuracy.seconds, &accuracy.millis, &accuracy.micros};
    for (int i = 0; i < 3; ++i) {
        if (values[i] != 0) {
            ASN1INT* v = Trovane::ASN1::allocZ<ASN1INT>(ctxt);
            *v = smallField(values[i]);
            *fields[i] = v;
        }
    }
    out = accuracy;
}

// ---- token --------------------------------------------------------------------------------------

// The TSTInfo fields no put_ changes: set once when a token is built or decoded.
struct CTstFields {
    uint32_t version = 1;
    std::string policy;
    CAlgorithmIdentifierEx hashAlgorithm;
    Trovane::CBlob hashedMessage;
    CBigInteger serialNumber;
    std::string genTime;
    bool ordering = false;
};

static const std::shared_ptr<const CTstFields>& noFields() {
    static const auto* none = new std::shared_ptr<const CTstFields>(new CTstFields);
    return *none;
}

// What a decoded token reads only when first asked for, which no verification does: its signer as
// a value (the platform checked it whole when it read the message), its attribute lists as
// values made from the platform's arrays and its authority's directory name as a name value (a
// verification compares the name's DER). Every copy and every later read of the same bytes
// shares it, so each is made once.
struct CReadWhenAsked {
    std::once_flag signerOnce;
    std::shared_ptr<const Trovane::ASN1::CSignerInfo> signer;
    std::once_flag tsaOnce;
    std::shared_ptr<const CGeneralName> tsa;
    std::once_flag attributesOnce;
    std::shared_ptr<const CAttributes> signedAttributes;
    std::shared_ptr<const CAttributes> unsignedAttributes;
};

struct CTokenImpl {
    std::shared_ptr<const CTstFields> fields = noFields();
    // The values a decoded token is mostly made of are never changed in place (a put_ replaces
    // them): every copy of the token shares them.
    std::shared_ptr<const CAccuracy> accuracy;
    std::shared_ptr<const CBigInteger> nonce;
    std::shared_ptr<const CGeneralName> tsa;
    // The tsa field's DER as decoded, kept also for a form the name class does not hold.
    Trovane::CBlob tsaEncoded;
    // Set by decode for a directory name received as DER: tsa is then made from tsaEncoded when
    // first asked for (in later).
    bool tsaWhenAsked = false;
    std::shared_ptr<const CExtensions> extensions;
    std::shared_ptr<const CAttributes> signedAttributes;
    std::shared_ptr<const CAttributes> unsignedAttributes;
    std::shared_ptr<const Trovane::CBlobList> certificates;
    // The attribute arrays as the platform gave them on decoding, shared by every copy (they are
    // never changed; a put_ drops them).
    std::shared_ptr<const BYTE[]> signedAsRead;
    std::shared_ptr<const BYTE[]> unsignedAsRead;
    bool attributesAsRead = false;
    ATL2::CCryptMsg message;
    // True when the message was made by sign (opened for encoding), false when decoded.
    bool signedHere = false;
    std::shared_ptr<const Trovane::ASN1::CSignerInfo> signerInfo;
    // Set by decode for the signer and the attribute lists (while attributesAsRead); a signer set
    // above comes first.
    std::shared_ptr<CReadWhenAsked> later;
    // The whole token as decoded or signed; null or empty: none.
    std::shared_ptr<const Trovane::CBlob> encoding;
    bool unknownAlgorithm = false;

    CTokenImpl() = default;
    CTokenImpl(const CTokenImpl& o)
        : fields(o.fields),
          accuracy(o.accuracy),
          nonce(o.nonce),
          tsa(o.tsa),
          tsaEncoded(o.tsaEncoded),
          tsaWhenAsked(o.tsaWhenAsked),
          extensions(o.extensions),
          signedAttributes(o.signedAttributes),
          unsignedAttributes(o.unsignedAttributes),
          certificates(o.certificates),
          signedAsRead(o.signedAsRead),
          unsignedAsRead(o.unsignedAsRead),
          attributesAsRead(o.attributesAsRead),
          message(o.message),
          signedHere(o.signedHere),
          signerInfo(o.signerInfo),
          later(o.later),
          encoding(o.encoding),
          unknownAlgorithm(o.unknownAlgorithm) {}
    CTokenImpl& operator=(const CTokenImpl&) = delete;

    // The DER TSTInfo of the fields.
    Trovane::CBlob encodeTSTInfo() const;
    // The signer's signed (or unsigned) attributes; null for none.
    std::shared_ptr<const CAttributes> attributes(bool signedOnes) const;
    // Reads the fields of a TSTInfo.
    void readTSTInfo(const Trovane::CBlob& encoded);
    // The tsa field as a name value; null when absent or in a form the name class does not hold.
    const CGeneralName* tsaName() const;
};

const CGeneralName* CTokenImpl::tsaName() const {
    if (!tsaWhenAsked || !later) {
        return tsa.get();
    }
    CReadWhenAsked& l = *later;
    std::call_once(l.tsaOnce, [&] {
        // tsaEncoded is a [4] directoryName whose Name decode checked as DER.
        ASN1TagInfo g{};
        if (rtReadTLV(tsaEncoded.pbData(), tsaEncoded.cbData(), &g) != 0) {
            ATL::AtlThrow(E_UNEXPECTED);
        }
        auto name = std::make_shared<CGeneralName>();
        name->put_directoryName(
            Trovane::CBlob(tsaEncoded.pbData() + g.headerLength, g.contentLength));
        l.tsa = std::move(name);
    });
    return l.tsa.get();
}

std::shared_ptr<const CAttributes> CTokenImpl::attributes(bool signedOnes) const {
    if (!attributesAsRead || !later) {
        return signedOnes ? signedAttributes : unsignedAttributes;
    }
    CReadWhenAsked& l = *later;
    std::call_once(l.attributesOnce, [&] {
        auto list = [](const std::shared_ptr<const BYTE[]>& bytes) {
            return bytes ? std::make_shared<const CAttributes>(CRYPTToASN1Attributes(
                               reinterpret_cast<const CRYPT_ATTRIBUTES*>(bytes.get())))
                         : nullptr;
        };
        std::shared_ptr<const CAttributes> s = list(signedAsRead);
        l.unsignedAttributes = list(unsignedAsRead);
        l.signedAttributes = std::move(s);
    });
    return signedOnes ? l.signedAttributes : l.unsignedAttributes;
}

Trovane::CBlob CTokenImpl::encodeTSTInfo() const {
    ASN1BEREncodeBuffer buf;
    ASN1CTXT* ctxt = buf.getCtxtPtr();
    asn1data::ASN1T_TSTInfo info{};
    const CTstFields& f = *fields;
    info.version = detail::versionField(f.version);
    Trovane::ASN1::ASN1TObjId_traits::set(ctxt, info.policy, f.policy.c_str());
    Trovane::CBlob parameters = f.hashAlgorithm.get_parameters();
    info.messageImprint.hashAlgorithm = *Trovane::ASN1::ASN1T_AlgorithmIdentifier_set(
        ctxt, f.hashAlgorithm.get_algorithm(), &parameters);
    Trovane::ASN1::ASN1TDynOctStr_traits::set(ctxt, info.messageImprint.hashedMessage,
                                              f.hashedMessage);
    info.serialNumber = Trovane::ASN1::BigIntegerToASN1String(ctxt, f.serialNumber);
    info.genTime = Trovane::ASN1::dupText(ctxt, f.genTime.c_str());
    if (accuracy) {
        info.accuracy = Trovane::ASN1::allocZ<asn1data::ASN1T_Accuracy>(ctxt);
        TSP_AccuracyToASN1T_Accuracy(ctxt, *info.accuracy, *accuracy);
    }
    info.ordering = f.ordering ? 1 : 0;
    if (nonce) {
        info.nonce = Trovane::ASN1::BigIntegerToASN1String(ctxt, *nonce);
    }
    if (const CGeneralName* name = tsaName()) {
        info.tsa = Trovane::ASN1::allocZ<asn1data::ASN1T_GeneralName>(ctxt);
        Trovane::ASN1::ASN1T_GeneralName_traits::set(ctxt, *info.tsa, *name);
    }
    if (extensions && !extensions->empty()) {
        Trovane::ASN1::ASN1T_Extensions_traits::set(ctxt, info.extensions, *extensions);
    }
    return detail::encodeStruct<asn1data::ASN1T_TSTInfo, asn1data::ASN1C_TSTInfo>(buf, info);
}

void CTokenImpl::readTSTInfo(const Trovane::CBlob& encoded) {
    ASN1BERDecodeBuffer buf(encoded.pbData(), encoded.cbData());
    asn1data::ASN1T_TSTInfo info{};
    asn1data::ASN1C_TSTInfo coder(buf, info);
    checkCoding(coder.decode());

    auto f = std::make_shared<CTstFields>();
    f->version = detail::versionValue(info.version);
    Trovane::CStringProxy oid;
    Trovane::ASN1::ASN1TObjId_traits::get(info.policy, oid);
    f->policy = oid.c_str();
    Trovane::ASN1::ASN1T_AlgorithmIdentifier_get(f->hashAlgorithm,
                                                 info.messageImprint.hashAlgorithm);
    Trovane::ASN1::ASN1TDynOctStr_traits::get(info.messageImprint.hashedMessage, f->hashedMessage);
    Trovane::ASN1::ASN1StringToBigInteger(info.serialNumber, f->serialNumber);
    if (info.genTime == nullptr) {
        ATL::AtlThrow(Trovane::ASN1::kHrCoding);
    }
    f->genTime = info.genTime;
    f->ordering = info.ordering != 0;
    fields = std::move(f);
    if (info.accuracy != nullptr) {
        auto read = std::make_shared<CAccuracy>();
        ASN1T_AccuracyToTSP_Accuracy(*read, *info.accuracy);
        accuracy = std::move(read);
    }
    if (info.nonce != nullptr) {
        auto read = std::make_shared<CBigInteger>();
        Trovane::ASN1::ASN1StringToBigInteger(info.nonce, *read);
        nonce = std::move(read);
    }
    tsaEncoded.clear();
    if (info.tsa != nullptr && info.tsa->t == asn1data::T_GeneralName_directoryName &&
        receivedDirectoryName(encoded, tsaEncoded)) {
        tsaWhenAsked = true;  // the name value is made from tsaEncoded when asked for
    } else if (info.tsa != nullptr) {
        tsaEncoded.clear();
        ASN1BEREncodeBuffer nameBuf;
        tsaEncoded = detail::encodeStruct<asn1data::ASN1T_GeneralName, asn1data::ASN1C_GeneralName>(
            nameBuf, *info.tsa);
        // The authority's name is informational: a form the name class does not hold leaves it
        // out rather than making a valid token unusable.
        auto name = std::make_shared<CGeneralName>();
        try {
            Trovane::ASN1::ASN1T_GeneralName_traits::get(*info.tsa, *name);
            tsa = std::move(name);
        } catch (const ATL::CAtlException& e) {
            if (static_cast<HRESULT>(e) == E_OUTOFMEMORY) {
                throw;
            }
        }
    }
    if (info.extensions != nullptr) {
        auto read = std::make_shared<CExtensions>();
        Trovane::ASN1::ASN1T_Extensions_traits::get(info.extensions, *read);
        extensions = std::move(read);
    }
}

CToken::CToken() : m_impl(new CTokenImpl) {}

CToken::CToken(const char* policy, const CAlgorithmIdentifierEx& hashAlgorithm,
               const Trovane::CBlob& hashedMessage, const CBigInteger& serialNumber,
               const Trovane::CDateTime& genTime, bool ordering)
    : m_impl(new CTokenImpl) {
    if (policy == nullptr) {
        ATL::AtlThrow(E_POINTER);
    }
    auto f = std::make_shared<CTstFields>();
    f->policy = policy;
    f->hashAlgorithm = hashAlgorithm;
    f->hashedMessage = hashedMessage;
    f->serialNumber = serialNumber;
    f->genTime = genTime.getGeneralizedTime();
    f->ordering = ordering;
    m_impl->fields = std::move(f);
}

CToken::CToken(const CToken& other)
    : m_impl(other.m_impl ? new CTokenImpl(*other.m_impl) : nullptr) {}

CToken& CToken::operator=(const CToken& other) {
    if (this != &other) {
        m_impl.reset(other.m_impl ? new CTokenImpl(*other.m_impl) : nullptr);
    }
    return *this;
}

CToken::~CToken() = default;

void CToken::clear() {
    m_impl.reset();
}

uint32_t CToken::get_version() const {
    return m_impl->fields->version;
}

const char* CToken::get_policy() const {
    return m_impl->fields->policy.c_str();
}

const CAlgorithmIdentifierEx& CToken::get_hashAlgorithm() const {
    return m_impl->fields->hashAlgorithm;
}

const Trovane::CBlob& CToken::get_hashedMessage() const {
    return m_impl->fields->hashedMessage;
}

const CBigInteger& CToken::get_serialNumber() const {
    return m_impl->fields->serialNumber;
}

Trovane::CDateTime CToken::get_genTime() const {
    return Trovane::CDateTime(m_impl->fields->genTime);
}

const char* CToken::get_genTimeZ() const {
    return m_impl->fields->genTime.c_str();
}

bool CToken::get_ordering() const {
    return m_impl->fields->ordering;
}

const Trovane::ASN1::CSignerInfo& CToken::get_signerInfo() const {
    static const Trovane::ASN1::CSignerInfo* none = new Trovane::ASN1::CSignerInfo;
    const CTokenImpl& d = *m_impl;
    if (d.signerInfo) {
        return *d.signerInfo;
    }
    if (d.later && !d.message.IsEmpty()) {
        CReadWhenAsked& l = *d.later;
        std::call_once(l.signerOnce, [&] { l.signer = firstSigner(d.message); });
        return *l.signer;
    }
    return *none;
}

const CAccuracy* CToken::get_accuracy() const {
    return m_impl->accuracy.get();
}

const CBigInteger* CToken::get_nonce() const {
    return m_impl->nonce.get();
}

const CGeneralName* CToken::get_tsa() const {
    return m_impl->tsaName();
}

Trovane::CBlob CToken::get_tsaEncoded() const {
    if (!m_impl->tsaEncoded.empty() || !m_impl->tsa) {
        return m_impl->tsaEncoded;
    }
    return m_impl->tsa->encode();
}

const CExtensions* CToken::get_extensions() const {
    return m_impl->extensions.get();
}

const CAttributes* CToken::get_signedAttributes() const {
    return m_impl->attributes(true).get();
}

const CAttributes* CToken::get_unsignedAttributes() const {
    return m_impl->attributes(false).get();
}

const Trovane::CBlobList* CToken::get_certificates() const {
    return m_impl->certificates.get();
}

void CToken::put_accuracy(const CAccuracy* accuracy) {
    m_impl->encoding.reset();
    m_impl->accuracy = shared(accuracy);
}

void CToken::put_nonce(const CBigInteger* nonce) {
    m_impl->encoding.reset();
    m_impl->nonce = shared(nonce);
}

void CToken::put_tsa(const CGeneralName* tsa) {
    m_impl->encoding.reset();
    m_impl->tsaEncoded.clear();
    m_impl->tsaWhenAsked = false;
    m_impl->tsa = shared(tsa);
}

void CToken::put_extensions(const CExtensions* extensions) {
    m_impl->encoding.reset();
    m_impl->extensions = shared(extensions);
}

void CToken::put_signedAttributes(const CAttributes* attributes) {
    m_impl->unsignedAttributes = m_impl->attributes(false);  // the other list stays as it was
    m_impl->encoding.reset();
    m_impl->signedAsRead.reset();
    m_impl->attributesAsRead = false;
    m_impl->signedAttributes = shared(attributes);
}

void CToken::put_unsignedAttributes(const CAttributes* attributes) {
    m_impl->signedAttributes = m_impl->attributes(true);  // the other list stays as it was
    m_impl->encoding.reset();
    m_impl->unsignedAsRead.reset();
    m_impl->attributesAsRead = false;
    m_impl->unsignedAttributes = shared(attributes);
}

void CToken::put_certificates(const Trovane::CBlobList* certificates) {
    m_impl->encoding.reset();
    m_impl->certificates = shared(certificates);
}

Trovane::CBlob CToken::encode() const {
    CTokenImpl& d = *m_impl;
    if (d.encoding != nullptr && !d.encoding->empty()) {
        return *d.encoding;
    }
    // A decoded message gives only its inner content back, not a token: a decoded token that
    // was changed has no whole encoding until it is signed again.
    if (d.message.IsEmpty() || !d.signedHere) {
        ATL::AtlThrow(E_FAIL);
    }
    Trovane::CBlob encoded = param(d.message, CMSG_CONTENT_PARAM, 0);
    d.signerInfo = firstSigner(d.message);
    return encoded;
}

void CToken::decode(const Trovane::CBlob& encoded) {
    decode(std::make_shared<const Trovane::CBlob>(encoded));
}

void CToken::decode(const std::shared_ptr<const Trovane::CBlob>& bytes) {
    // The fields read from a token's exact bytes, kept without its message: a verification reads
    // each of its time-stamp tokens again in every pass. Each read opens a message of its own.
    // An entry shares the token's own bytes as its key. Only bytes read before are kept: a token
    // met once (each of a stream of new signatures) costs no copy here and no late release.
    static auto* kept = new Trovane::CDecodedOnce<std::shared_ptr<const CTokenImpl>, 16,
                                                  std::shared_ptr<const Trovane::CBlob>>;
    if (bytes == nullptr) {
        ATL::AtlThrow(E_POINTER);
    }
    const Trovane::CBlob& encoded = *bytes;
    detail::checkEncodedSize(encoded);
    ATL2::CCryptMsg msg(CryptMsgOpenToDecode(detail::kEncoding, 0, 0, 0, nullptr, nullptr));
    if (msg.IsEmpty()) {
        raiseLastError();
    }
    bool unknownAlgorithm = false;
    trv::work::Count(trv::work::Event::kTokenReads);
    if (!CryptMsgUpdate(msg, encoded.pbData(), static_cast<DWORD>(encoded.cbData()), TRUE)) {
        HRESULT hr = trv::hresult_of_last_error();
        if (hr != CRYPT_E_UNKNOWN_ALGO && hr != NTE_BAD_ALGID) {
            ATL::AtlThrow(hr);
        }
        unknownAlgorithm = true;
    }
    // Only messages whose algorithms are all known are kept or taken from what is kept.
    std::shared_ptr<const CTokenImpl> before;
    if (!unknownAlgorithm && kept->find(encoded, before)) {
        std::unique_ptr<CTokenImpl> read(new CTokenImpl(*before));
        read->message = std::move(msg);
        m_impl = std::move(read);
        return;
    }
    // Read into a fresh token: one that cannot be read leaves this one whole.
    std::unique_ptr<CTokenImpl> read(new CTokenImpl);
    read->encoding = bytes;
    read->unknownAlgorithm = unknownAlgorithm;

    Trovane::CBlob content = param(msg, CMSG_CONTENT_PARAM, 0);
    if (content.empty()) {
        ATL::AtlThrow(TRUST_E_TIME_STAMP);
    }
    if (content.pbData()[0] == 0x04) {
        content = Trovane::ASN1::fromOctetString(content);
    }
    // The inner content type read onto the stack: one longer than the TSTInfo's is another type.
    unsigned char type[sizeof(kOidTstInfo)];
    DWORD typeSize = sizeof(type);
    if (!CryptMsgGetParam(msg, CMSG_INNER_CONTENT_TYPE_PARAM, 0, type, &typeSize)) {
        if (trv::hresult_of_last_error() != HRESULT_FROM_WIN32(ERROR_MORE_DATA)) {
            raiseLastError();
        }
        ATL::AtlThrow(CRYPT_E_BAD_MSG);
    }
    if (typeSize == 0) {
        ATL::AtlThrow(TRUST_E_TIME_STAMP);
    }
    if (typeSize != sizeof(kOidTstInfo) ||
        std::memcmp(type, kOidTstInfo, sizeof(kOidTstInfo)) != 0) {
        ATL::AtlThrow(CRYPT_E_BAD_MSG);
    }
    read->readTSTInfo(content);
    read->signedAsRead = signerAttributes(msg, CMSG_SIGNER_AUTH_ATTR_PARAM);
    read->unsignedAsRead = signerAttributes(msg, CMSG_SIGNER_UNAUTH_ATTR_PARAM);
    read->attributesAsRead = true;
    read->later = std::make_shared<CReadWhenAsked>();
    read->certificates = detail::certificatesOf(msg);
    read->signedHere = false;
    if (!unknownAlgorithm && kept->metBefore(encoded.pbData(), encoded.cbData())) {
        kept->keep(bytes, std::make_shared<const CTokenImpl>(*read));
    }
    read->message = std::move(msg);
    m_impl = std::move(read);
}

void CToken::sign(HCRYPTPROV hCryptProv, DWORD dwKeySpec, const Trovane::CBlob& certificate,
                  const CAlgorithmIdentifierEx& hashAlgorithm) {
    CTokenImpl& d = *m_impl;
    // Everything is made first; the token changes only once the new message is whole.
    Trovane::CBlob tstInfo = d.encodeTSTInfo();
    ATL2::CCertContext cert = detail::certificateOf(certificate);

    std::vector<Trovane::CBlob> signedOids, signedValues, unsignedOids, unsignedValues, certStore;
    std::vector<CRYPTOAPI_BLOB> signedBlobs, unsignedBlobs;
    std::vector<CRYPT_ATTRIBUTE> authAttrs, unauthAttrs;
    if (std::shared_ptr<const CAttributes> attrs = d.attributes(true)) {
        authAttrs = ASN1toCRYPTAttributes(attrs.get(), signedOids, signedBlobs, signedValues);
    }
    if (std::shared_ptr<const CAttributes> attrs = d.attributes(false)) {
        unauthAttrs =
            ASN1toCRYPTAttributes(attrs.get(), unsignedOids, unsignedBlobs, unsignedValues);
    }
    std::vector<CRYPTOAPI_BLOB> certs;
    if (d.certificates) {
        certs = ASN1ToCRYPTCerts(d.certificates.get(), certStore);
    }

    CMSG_SIGNER_ENCODE_INFO signer{};
    signer.cbSize = CMSG_SIGNER_ENCODE_INFO_PKCS7_SIZE;  // identified by issuer and serial
    signer.pCertInfo = cert->pCertInfo;
    signer.hCryptProv = hCryptProv;
    signer.dwKeySpec = dwKeySpec;
    signer.HashAlgorithm.pszObjId = const_cast<LPSTR>(hashAlgorithm.get_algorithm());
    signer.HashAlgorithm.Parameters.cbData =
        static_cast<DWORD>(hashAlgorithm.get_parameters().cbData());
    signer.HashAlgorithm.Parameters.pbData =
        const_cast<BYTE*>(hashAlgorithm.get_parameters().pbData());
    signer.cAuthAttr = static_cast<DWORD>(authAttrs.size());
    signer.rgAuthAttr = authAttrs.empty() ? nullptr : authAttrs.data();
    signer.cUnauthAttr = static_cast<DWORD>(unauthAttrs.size());
    signer.rgUnauthAttr = unauthAttrs.empty() ? nullptr : unauthAttrs.data();

    CMSG_SIGNED_ENCODE_INFO info{};
    info.cbSize = CMSG_SIGNED_ENCODE_INFO_PKCS7_SIZE;
    info.cSigners = 1;
    info.rgSigners = &signer;
    info.cCertEncoded = static_cast<DWORD>(certs.size());
    info.rgCertEncoded = certs.empty() ? nullptr : certs.data();

    ATL2::CCryptMsg msg(CryptMsgOpenToEncode(detail::kEncoding, kEncodeFlags, CMSG_SIGNED, &info,
                                             const_cast<LPSTR>(kOidTstInfo), nullptr));
    if (msg.IsEmpty()) {
        raiseLastError();
    }
    if (!CryptMsgUpdate(msg, tstInfo.pbData(), static_cast<DWORD>(tstInfo.cbData()), TRUE)) {
        raiseLastError();
    }
    Trovane::CBlob encoded = param(msg, CMSG_CONTENT_PARAM, 0);
    std::shared_ptr<const Trovane::ASN1::CSignerInfo> signerInfo = firstSigner(msg);

    d.message = std::move(msg);
    d.signedHere = true;
    d.signerInfo = signerInfo;
    d.encoding = std::make_shared<const Trovane::CBlob>(std::move(encoded));
    d.unknownAlgorithm = false;
}

namespace {

const CRYPT_ATTRIBUTES* arrayOf(const std::shared_ptr<const BYTE[]>& bytes) {
    return bytes ? reinterpret_cast<const CRYPT_ATTRIBUTES*>(bytes.get()) : nullptr;
}

}  // namespace

bool CToken::get_attributesAsRead() const {
    return m_impl->attributesAsRead;
}

const CRYPT_ATTRIBUTES* CToken::get_signedAttributesAsRead() const {
    return arrayOf(m_impl->signedAsRead);
}

const CRYPT_ATTRIBUTES* CToken::get_unsignedAttributesAsRead() const {
    return arrayOf(m_impl->unsignedAsRead);
}

HCRYPTMSG CToken::get_message() const {
    const CTokenImpl& d = *m_impl;
    return d.signedHere || d.unknownAlgorithm ? nullptr : d.message.GetHandle();
}

namespace {

// Whether the token has the single signer a verification asks for; a token that cannot be
// verified here raises.
bool hasSingleSigner(const CTokenImpl& d) {
    if (d.unknownAlgorithm) {
        ATL::AtlThrow(CRYPT_E_UNKNOWN_ALGO);
    }
    if (d.message.IsEmpty()) {
        ATL::AtlThrow(E_FAIL);
    }
    return detail::countParam(d.message, CMSG_SIGNER_COUNT_PARAM) == 1;
}

bool signatureVerifies(const CTokenImpl& d, PCCERT_CONTEXT cert) {
    if (CryptMsgControl(d.message, 0, CMSG_CTRL_VERIFY_SIGNATURE, cert->pCertInfo)) {
        return true;
    }
    // The platform reads a message with algorithms it does not know and meets them only here:
    // that is no verdict on the signature.
    HRESULT hr = trv::hresult_of_last_error();
    if (hr == CRYPT_E_UNKNOWN_ALGO || hr == NTE_BAD_ALGID) {
        ATL::AtlThrow(CRYPT_E_UNKNOWN_ALGO);
    }
    return false;
}

}  // namespace

bool CToken::verify(const Trovane::CBlob& certificate) const {
    if (!hasSingleSigner(*m_impl)) {
        return false;
    }
    ATL2::CCertContext cert = detail::certificateOf(certificate);
    return signatureVerifies(*m_impl, cert);
}

bool CToken::verify(PCCERT_CONTEXT certificate) const {
    if (certificate == nullptr) {
        ATL::AtlThrow(E_POINTER);
    }
    return hasSingleSigner(*m_impl) && signatureVerifies(*m_impl, certificate);
}

}  // namespace TSP
}  // namespace PKI
}  // namespace Trovane
