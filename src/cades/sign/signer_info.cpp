/*
 * Builds a CMS SignerInfo with the CAdES-BES attributes, signs it and wraps it in a SignedData
 * message. The constructor with arguments does all the work up to the signature: it stores its
 * inputs, fills identifier, algorithms and attributes, and signs last, because the signature
 * covers the encoded attributes. The ASN.1 values are allocated in the context of m_buffer and
 * depend on it for their lifetime. CreateCMSMessage takes the finished object, puts its encoding
 * into a SignedData unchanged and returns a message handle opened for decoding.
 */
#include "cades/sign/signer_info.h"

#include <algorithm>
#include <cstring>

#include "asn1/attribute.h"
#include "asn1/content_info.h"
#include "asn1/signing_cert_id.h"
#include "cades/cades_utils.h"
#include "common/oids.h"
#include "util/datetime.h"

namespace CadesMsgEncodingImplNamespace {

namespace {

// The ASN.1 runtime reports errors as negative numbers; zero and positive results pass.
void CheckStatus(int status) {
    if (status < 0) {
        ATL::AtlThrow(rtErrToHResult(status));
    }
}

// The length is taken from the string object, because encoded data may contain zero bytes.
Trovane::CBlob BlobOf(const ATL::CStringA& s) {
    return Trovane::CBlob(reinterpret_cast<const unsigned char*>(s.GetString()),
                          (size_t)s.GetLength());
}

// A runtime error of whatever kind is raised as CRYPT_E_ASN1_INTERNAL, unlike in CheckStatus,
// which translates the status.
Trovane::CBlob EncodeItem(const ASN1_ITEM* it, const void* value) {
    std::vector<unsigned char> out;
    int status = asn1rt::encodeToVector(it, value, &out);
    if (status < 0) {
        ATL::AtlThrow(CRYPT_E_ASN1_INTERNAL);
    }
    return Trovane::CBlob(out.data(), out.size());
}

bool IsOneOf(const char* oid, std::initializer_list<const char*> list) {
    for (const char* o : list) {
        if (std::strcmp(oid, o) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Sets the defaults on which the other constructor builds. The signing time is fixed here, at the
// start of construction, and is used later only if the caller's attributes bring none.
CCadesBesSignerInfo::CCadesBesSignerInfo() : m_contentType(szOID_RSA_data) {
    Trovane::ASN1::CAttrContentType contentType(szOID_RSA_data);
    m_contentTypeValue = contentType.get_value();
    Trovane::ASN1::CAttrSigningTime time(Trovane::CDateTime::Now());
    m_signingTimeValue = time.get_value();
    if (!rtContextIsInit(m_buffer.getCtxtPtr())) {
        CheckStatus(rtInitContext(m_buffer.getCtxtPtr()));
    }
}

// Since the default constructor has completed before this body starts, the destructor runs even
// when the body throws. A caller thus gets either a signed object or an exception.
CCadesBesSignerInfo::CCadesBesSignerInfo(boost::shared_ptr<Trovane::CBlob> data,
                                         const SafeStruct<CMSG_SIGNER_ENCODE_INFO>* signer,
                                         ATL2::CCertContext& cert, const char* certIdHashOid,
                                         unsigned int isHash, unsigned int keyFlags,
                                         const char* contentType)
    : CCadesBesSignerInfo() {
    if (contentType == nullptr || certIdHashOid == nullptr || !data || cert.IsEmpty() ||
        signer == nullptr) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    Trovane::ASN1::CAttrContentType type(contentType);
    m_contentType = contentType;
    m_contentTypeValue = type.get_value();
    m_data = data;
    m_cert = cert;
    m_certIdHashOid = certIdHashOid;
    m_isHash = isHash;
    m_keyFlags = keyFlags;
    // Comes last because it reads the members set above, down to the key flags used for signing.
    CreateASN1TSignerInfo(signer);
}

CCadesBesSignerInfo::~CCadesBesSignerInfo() = default;

// The order of steps matters: the hash algorithm must be known before the signed attributes are
// built, and those must be encoded before MakeSignature. Clearing the structure first leaves
// optional fields such as unsignedAttrs null unless a later step fills them.
void CCadesBesSignerInfo::CreateASN1TSignerInfo(const SafeStruct<CMSG_SIGNER_ENCODE_INFO>* signer) {
    ASN1CTXT* ctxt = m_buffer.getCtxtPtr();
    std::memset(&m_signerInfo, 0, sizeof m_signerInfo);
    const CMSG_SIGNER_ENCODE_INFO& s = *signer->get();
    // Set before SetSID, which raises it to 3 for a key identifier.
    m_signerInfo.version = 1;

    // SignerId lies beyond the short form of the structure, so cbSize must cover it before it is
    // read. If it is not there or its choice is 0, the identifier is formed from the issuer and
    // serial number in pCertInfo.
    if (s.cbSize >= FIELD_END(&s, SignerId) && s.SignerId.dwIdChoice != 0) {
        SetSID(s.SignerId);
    } else {
        if (s.pCertInfo == nullptr) {
            TRV_TRACE_TO(ades_db_ctx, "Exception thrown: E_INVALIDARG\n");
            ATL::AtlThrow(E_INVALIDARG);
        }
        CERT_ID id{};
        id.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
        id.IssuerSerialNumber.Issuer = s.pCertInfo->Issuer;
        id.IssuerSerialNumber.SerialNumber = s.pCertInfo->SerialNumber;
        SetSID(id);
    }

    if (s.HashAlgorithm.pszObjId == nullptr) {
        TRV_TRACE_TO(ades_db_ctx, "Exception thrown: E_INVALIDARG\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    {
        // The carrier lasts only for this block, so its value is copied into the context of
        // m_buffer.
        CAlgorithmCarrier digest(X509_ALGORITHM_IDENTIFIER, &s.HashAlgorithm);
        CheckStatus(asn1data::asn1Copy_AlgorithmIdentifier(ctxt, &digest.m_value,
                                                           &m_signerInfo.digestAlgorithm));
        m_digestAlgorithm = EncodeItem(asn1data::AlgorithmIdentifier_it(), &digest.m_value);
    }
    // Needed by AddMessageDigestAttribute, which runs inside SetSignedAttributes. An unknown
    // identifier gives 0; the last error is then raised if there is one, otherwise NTE_BAD_ALGID.
    m_hashAlgId = CertOIDToAlgId(s.HashAlgorithm.pszObjId);
    if (m_hashAlgId == 0) {
        DWORD err = CSP_GetLastError();
        ATL::AtlThrow(err != 0 ? HRESULT_FROM_WIN32(err) : NTE_BAD_ALGID);
    }

    if (s.cAuthAttr > 0 && s.rgAuthAttr == nullptr) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    SetSignedAttributes(s.rgAuthAttr, s.cAuthAttr);
    if (s.cUnauthAttr > 0 && s.rgUnauthAttr == nullptr) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    SetUnsignedAttributes(s.rgUnauthAttr, s.cUnauthAttr);

    // The signatureAlgorithm field takes the algorithm of the certificate's public key and not an
    // identifier that combines hash and key.
    const CRYPT_ALGORITHM_IDENTIFIER& keyAlg = m_cert->pCertInfo->SubjectPublicKeyInfo.Algorithm;
    {
        CAlgorithmCarrier signature(X509_ALGORITHM_IDENTIFIER, &keyAlg);
        CheckStatus(asn1data::asn1Copy_AlgorithmIdentifier(ctxt, &signature.m_value,
                                                           &m_signerInfo.signatureAlgorithm));
    }

    // A GOST key signs only with its own hash.
    const char* required = nullptr;
    // A missing identifier becomes an empty string, which is in none of the lists, so required
    // stays null and no pairing is enforced. A kOidGostR3410_2012_256 key with a
    // kOidGostR3411_2012_512 hash, by contrast, ends in E_INVALIDARG.
    const char* key = keyAlg.pszObjId != nullptr ? keyAlg.pszObjId : "";
    if (IsOneOf(key, {kOidGostR3410_2001, kOidGostR3410_2001Dh, kOidGostR3410_2001Esdh})) {
        required = kOidGostR3411_94;
    } else if (IsOneOf(key, {kOidGostR3410_2012_256, kOidGostR3410_2012_256Agreement})) {
        required = kOidGostR3411_2012_256;
    } else if (IsOneOf(key, {kOidGostR3410_2012_512, kOidGostR3410_2012_512Agreement})) {
        required = kOidGostR3411_2012_512;
    }
    if (required != nullptr && std::strcmp(required, s.HashAlgorithm.pszObjId) != 0) {
        TRV_TRACE_TO(ades_db_ctx, "Invalid hash algorithm\n");
        TRV_THROW_NAMED(ades_db_ctx, E_INVALIDARG);
    }
    MakeSignature();
}

// Takes a key identifier or an issuer with serial number; another choice, such as a certificate
// hash, is refused, and so is an empty key identifier or issuer. The new values are allocated in
// the context and are not freed one by one. The choice is entered in sid only once its value is
// complete.
void CCadesBesSignerInfo::SetSID(const CERT_ID& id) {
    ASN1CTXT* ctxt = m_buffer.getCtxtPtr();
    auto& sid = m_signerInfo.sid;
    if (id.dwIdChoice == CERT_ID_KEY_IDENTIFIER) {
        auto* keyId = rtNew<ASN1TDynOctStr>(ctxt);
        if (keyId == nullptr || id.KeyId.cbData == 0 || id.KeyId.pbData == nullptr) {
            if (keyId == nullptr) {
                TRV_THROW_NAMED(ades_db_ctx, CRYPT_E_ASN1_MEMORY);
            }
            TRV_THROW_NAMED(ades_db_ctx, E_INVALIDARG);
        }
        CheckStatus(rtSetOctStr(ctxt, keyId, id.KeyId.pbData, id.KeyId.cbData));
        sid.t = asn1data::T_SignerIdentifier_subjectKeyIdentifier;
        sid.u.subjectKeyIdentifier = keyId;
        m_signerInfo.version = 3;  // RFC 5652: a subjectKeyIdentifier signer is version 3
        return;
    }
    if (id.dwIdChoice != CERT_ID_ISSUER_SERIAL_NUMBER) {
        TRV_THROW_NAMED(ades_db_ctx, E_INVALIDARG);
    }
    auto* isn = rtNew<asn1data::ASN1T_IssuerAndSerialNumberEncodedName>(ctxt);
    if (isn == nullptr) {
        TRV_THROW_NAMED(ades_db_ctx, CRYPT_E_ASN1_MEMORY);
    }
    const CERT_NAME_BLOB& issuer = id.IssuerSerialNumber.Issuer;
    if (issuer.cbData == 0 || issuer.pbData == nullptr) {
        TRV_THROW_NAMED(ades_db_ctx, E_INVALIDARG);
    }
    // The issuer stays as the certificate carries it.
    CheckStatus(rtSetOpenType(ctxt, &isn->issuer, issuer.pbData, issuer.cbData));
    // The carrier is local, so the converted serial number is duplicated into the context before
    // the function returns.
    CSerialNumberCarrier serial(X509_MULTI_BYTE_INTEGER, &id.IssuerSerialNumber.SerialNumber);
    isn->serialNumber = rtMemHeapStrDup(ctxt, serial.m_value);
    if (isn->serialNumber == nullptr) {
        TRV_THROW_NAMED(ades_db_ctx, CRYPT_E_ASN1_INTERNAL);
    }
    sid.t = asn1data::T_SignerIdentifier_issuerAndSerialNumber;
    sid.u.issuerAndSerialNumber = isn;
}

// Raises for a forbidden attribute and does not return false, so a caller's attribute is not
// dropped without notice.
bool CCadesBesSignerInfo::CheckSignedAttribute(const CRYPT_ATTRIBUTE* attribute) {
    // The encoder writes messageDigest and content-type itself: one instance each (RFC 5652).
    if (attribute->pszObjId != nullptr &&
        IsOneOf(attribute->pszObjId, {szOID_RSA_messageDigest, szOID_RSA_contentType})) {
        TRV_THROW_NAMED(ades_db_ctx, E_INVALIDARG);
    }
    return true;
}

// Works in three steps: collect the caller's attributes and note which kinds they include, let
// UpdateSignedAttributes add what is needed, then copy the whole list into the context. Entries in
// m_toSign are shallow, so the caller's attribute memory must stay valid until the copying is
// done.
void CCadesBesSignerInfo::SetSignedAttributes(const CRYPT_ATTRIBUTE* attrs, DWORD count) {
    ASN1CTXT* ctxt = m_buffer.getCtxtPtr();
    m_signingCertificateGiven = false;
    m_signingTimeGiven = false;
    for (DWORD i = 0; i < count; ++i) {
        const CRYPT_ATTRIBUTE& a = attrs[i];
        if (a.pszObjId == nullptr) {
            ATL::AtlThrow(E_INVALIDARG);
        }
        if (IsOneOf(a.pszObjId, {kOidSigningCertificateV2, kOidSigningCertificate,
                                 kOidOtherSigningCertificate})) {
            m_signingCertificateGiven = true;
        }
        if (std::strcmp(a.pszObjId, szOID_RSA_signingTime) == 0) {
            m_signingTimeGiven = true;
        }
        if (CheckSignedAttribute(&a)) {
            m_toSign.push_back(a);
        }
    }
    UpdateSignedAttributes();
    CheckStatus(rtSeqOfInit(ctxt, &m_signerInfo.signedAttrs));
    for (const CRYPT_ATTRIBUTE& a : m_toSign) {
        CAttributeCarrier carried(PKCS_ATTRIBUTE, &a);
        auto* copy = rtSeqOfAppendNew<asn1data::ASN1T_Attribute>(ctxt, &m_signerInfo.signedAttrs);
        if (copy == nullptr) {
            ATL::AtlThrow(CRYPT_E_ASN1_MEMORY);
        }
        CheckStatus(asn1data::asn1Copy_Attribute(ctxt, &carried.m_value, copy));
    }
    // These are the exact bytes that MakeSignature hashes later.
    m_signedAttrsDer = SortAttributes(m_signerInfo.signedAttrs, true);
}

void CCadesBesSignerInfo::SetUnsignedAttributes(const CRYPT_ATTRIBUTE* attrs, DWORD count) {
    // Leaving before the list is initialised keeps the field null, so it counts as absent and not
    // as an empty set.
    if (count == 0) {
        return;
    }
    ASN1CTXT* ctxt = m_buffer.getCtxtPtr();
    CheckStatus(rtSeqOfInit(ctxt, &m_signerInfo.unsignedAttrs));
    for (DWORD i = 0; i < count; ++i) {
        if (attrs[i].pszObjId == nullptr) {
            ATL::AtlThrow(E_INVALIDARG);
        }
        CAttributeCarrier carried(PKCS_ATTRIBUTE, &attrs[i]);
        auto* copy = rtSeqOfAppendNew<asn1data::ASN1T_Attribute>(ctxt, &m_signerInfo.unsignedAttrs);
        if (copy == nullptr) {
            ATL::AtlThrow(CRYPT_E_ASN1_MEMORY);
        }
        CheckStatus(asn1data::asn1Copy_Attribute(ctxt, &carried.m_value, copy));
    }
    // Taken in the caller's order, written in DER order: the runtime writes a SET OF in the order
    // held, and the SignerInfo handed out is DER like every encoding of the library.
    SortAttributes(m_signerInfo.unsignedAttrs, true);
}

// The SignerInfo writes its attribute lists in the order held; holding them in DER order keeps
// the [0] field equal to the SET OF that was signed.
Trovane::CBlob CCadesBesSignerInfo::SortAttributes(ASN1TSeqOfList& list, bool) {
    if (list == nullptr) {
        TRV_TRACE_TO(ades_db_ctx, "No messageDigest in signed attributes\n");
        ATL::AtlThrow(HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    }
    // Encoding as SignedAttributes puts the elements in DER order, and decoding those bytes gives
    // a list in that same order. The result carries the SET OF tag and not the [0] tag, which is
    // the form RFC 5652 wants signed. The caller for unsigned attributes needs only the reordered
    // list and ignores the bytes.
    Trovane::CBlob der = EncodeItem(asn1data::SignedAttributes_it(), &list);
    ASN1TSeqOfList sorted = nullptr;
    CheckStatus(asn1rt::decodeItemBytes(m_buffer.getCtxtPtr(), asn1data::SignedAttributes_it(),
                                        der.pbData(), der.cbData(), &sorted));
    list = sorted;
    return der;
}

// The order of these calls does not affect the result, because SortAttributes reorders the list
// afterwards. Digest and content type are added on each run, the other two only when the caller
// gave none.
void CCadesBesSignerInfo::UpdateSignedAttributes() {
    AddMessageDigestAttribute();
    AddSigningCertificateAttribute();
    AddEContentTypeAttribute();
    AddSigningTimeAttribute();
}

// The attribute in m_toSign points to the last element of m_ownValues, and that in turn to the
// bytes in m_ownBytes. Both containers must therefore keep their elements in place when they grow.
void CCadesBesSignerInfo::AppendOwnAttribute(const char* oid, const Trovane::CBlob& value) {
    m_ownBytes.push_back(value);
    Trovane::CBlob& kept = m_ownBytes.back();
    m_ownValues.push_back(CRYPT_ATTR_BLOB{(DWORD)kept.cbData(), kept.pbData()});
    CRYPT_ATTRIBUTE a{};
    a.pszObjId = const_cast<LPSTR>(oid);
    a.cValue = 1;
    a.rgValue = &m_ownValues.back();
    m_toSign.push_back(a);
}

// The attribute value is the digest wrapped as an OCTET STRING: a SHA-256 digest of 32 bytes
// becomes 34, with the tag 04 and the length 20 hex in front. Data that is already a hash must
// have the algorithm's length, so 20 bytes under SHA-256 are refused.
void CCadesBesSignerInfo::AddMessageDigestAttribute() {
    Trovane::CBlob digest;
    if (m_isHash != 0) {
        // A hash of another length than the algorithm's could never verify.
        if (m_data->cbData() != CadesUtils::HashSize(m_hashAlgId)) {
            TRV_TRACE_TO(ades_db_ctx, "Exception thrown: NTE_BAD_HASH\n");
            ATL::AtlThrow(NTE_BAD_HASH);
        }
        digest = *m_data;
    } else {
        digest = CadesUtils::CalculateHashBlob(*m_data, m_hashAlgId);
    }
    CRYPT_DATA_BLOB octets{(DWORD)digest.cbData(), digest.pbData()};
    ATL::CStringA encoded;
    TRV_CHECK_HR(ades_db_ctx, ATL2::CryptEncodeObject(X509_OCTET_STRING, &octets, encoded));
    AppendOwnAttribute(szOID_RSA_messageDigest, BlobOf(encoded));
}

// The form follows the hash chosen for the certificate reference, which may differ from the digest
// algorithm of the message.
void CCadesBesSignerInfo::AddSigningCertificateAttribute() {
    if (m_signingCertificateGiven) {
        return;
    }
    Trovane::CBlob certificate(m_cert->pbCertEncoded, m_cert->cbCertEncoded);
    Trovane::CBlob value = CadesUtils::CreateAttribute(certificate, m_certIdHashOid.c_str());
    AppendOwnAttribute(
        m_certIdHashOid == szOID_OIWSEC_sha1 ? kOidSigningCertificate : kOidSigningCertificateV2,
        value);
}

// Needs no test for a caller's own content-type, because CheckSignedAttribute has already refused
// one.
void CCadesBesSignerInfo::AddEContentTypeAttribute() {
    AppendOwnAttribute(szOID_RSA_contentType, m_contentTypeValue);
}

void CCadesBesSignerInfo::AddSigningTimeAttribute() {
    if (!m_signingTimeGiven) {
        AppendOwnAttribute(szOID_RSA_signingTime, m_signingTimeValue);
    }
}

// What is signed is the DER encoding of the signed attributes; the content is covered through the
// messageDigest among them. The key is acquired from the certificate for this call alone.
void CCadesBesSignerInfo::MakeSignature() {
    if (m_cert.IsEmpty()) {
        ATL::AtlThrow(E_FAIL);
    }
    CSigningKey key;
    // Of the stored key flags only the silent one is carried over; the use of the certificate's
    // provider information is requested in both cases.
    DWORD flags = (m_keyFlags & CRYPT_ACQUIRE_SILENT_FLAG) != 0
                      ? CRYPT_ACQUIRE_USE_PROV_INFO_FLAG | CRYPT_ACQUIRE_SILENT_FLAG
                      : CRYPT_ACQUIRE_USE_PROV_INFO_FLAG;
    if (!key.Acquire(m_cert, flags)) {
        ATL::AtlThrowLastWin32();
    }
    if (m_signedAttrsDer.empty()) {
        TRV_TRACE_TO(ades_db_ctx, "No messageDigest in signed attributes\n");
        ATL::AtlThrow(HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    }
    ATL::CCryptHash hash;
    // The hash must be created in the key's own provider, since CryptSignHash signs with a key
    // from the provider that holds the hash object.
    HRESULT hr = hash.Initialize(key.Prov(), m_hashAlgId);
    if (SUCCEEDED(hr)) {
        hr = hash.AddData(m_signedAttrsDer.pbData(), (DWORD)m_signedAttrsDer.cbData());
    }
    DWORD size = 0;
    // The first Sign call has no buffer and only asks for the size; the second fills the buffer.
    // Once a step fails, hr keeps the later ones from running, and the error is raised after them.
    if (SUCCEEDED(hr)) {
        hr = hash.Sign(nullptr, &size, 0, key.KeySpec());
    }
    std::vector<BYTE> signature(size);
    if (SUCCEEDED(hr)) {
        hr = hash.Sign(signature.data(), &size, 0, key.KeySpec());
    }
    if (FAILED(hr)) {
        ATL::AtlThrow(hr);
    }
    // The second call can return fewer bytes than announced. The excess must go before the
    // reversal, or its zero bytes would end up at the front of the signature.
    signature.resize(size);
    // CryptSignHash gives the value little-endian; the SignerInfo carries it the other way round.
    std::reverse(signature.begin(), signature.end());
    CheckStatus(rtSetOctStr(m_buffer.getCtxtPtr(), &m_signerInfo.signature, signature.data(),
                            signature.size()));
}

// The attribute lists are written as they are held, so the output agrees with what was signed only
// because SortAttributes has already put them in DER order.
Trovane::CBlob CCadesBesSignerInfo::Encode() {
    return EncodeItem(asn1data::SignerInfoAsReceived_it(), &m_signerInfo);
}

// The content is required for an attached message and ignored for a detached one. The lists built
// here belong to the context of scratch, which has to exist until they have been encoded.
ATL2::CCryptMsg CreateCMSMessage(CCadesBesSignerInfo& signer, bool detached,
                                 const Trovane::CBlob* content) {
    if (!detached && content == nullptr) {
        TRV_TRACE_TO(ades_db_ctx, "Exception thrown: E_INVALIDARG\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    ASN1BEREncodeBuffer scratch;
    ASN1CTXT* ctxt = scratch.getCtxtPtr();
    if (!rtContextIsInit(ctxt)) {
        CheckStatus(rtInitContext(ctxt));
    }
    // RFC 5652 section 5.1: version 3 for a version-3 signer or content other than id-data.
    const bool v3 = signer.GetHandle().version == 3 ||
                    std::strcmp(signer.GetContentType(), szOID_RSA_data) != 0;
    // A signer named by issuer and serial number over id-data gives 1; the same signer over
    // another content type gives 3, and so does a signer named by key identifier.
    asn1data::ASN1T_CMSVersion version = v3 ? 3 : 1;

    asn1data::ASN1T_DigestAlgorithmIdentifiers digestAlgs = nullptr;
    CheckStatus(rtSeqOfInit(ctxt, &digestAlgs));
    CheckStatus(rtSeqOfAppend(ctxt, &digestAlgs, &signer.GetHandle().digestAlgorithm));

    asn1data::ASN1T_EncapsulatedContentInfo encap{};
    CheckStatus(rtOidFromText(signer.GetContentType(), &encap.eContentType));
    ASN1TDynOctStr eContent{};
    // For a detached message eContent stays null, so the field is absent, which is not the same as
    // content of length 0.
    if (!detached) {
        eContent.numocts = (uint32_t)content->cbData();
        eContent.data = content->pbData();
        encap.eContent = &eContent;
    }
    Trovane::CBlob signerInfo = signer.Encode();
    ASN1TOpenType signerElement{};
    CheckStatus(rtSetOpenType(ctxt, &signerElement, signerInfo.pbData(), signerInfo.cbData()));
    asn1data::ASN1T_SetOfOpenType signerInfos = nullptr;
    CheckStatus(rtSeqOfInit(ctxt, &signerInfos));
    CheckStatus(rtSeqOfAppend(ctxt, &signerInfos, &signerElement));

    // SignedData as a SEQUENCE of its members' encodings, so the SignerInfo goes in byte for byte.
    Trovane::CBlob parts[4] = {
        EncodeItem(asn1data::CMSVersion_it(), &version),
        EncodeItem(asn1data::DigestAlgorithmIdentifiers_it(), &digestAlgs),
        EncodeItem(asn1data::EncapsulatedContentInfo_it(), &encap),
        EncodeItem(asn1data::SetOfOpenType_it(), &signerInfos),
    };
    // The members follow the field order of SignedData: version, digest algorithms, encapsulated
    // content, signer infos. The optional certificates and CRLs are left out; CadesSignHashImpl
    // adds them through the message handle.
    ASN1TOpenType members[4] = {};
    asn1data::ASN1T_SeqOfOpenType sequence = nullptr;
    CheckStatus(rtSeqOfInit(ctxt, &sequence));
    for (int i = 0; i < 4; ++i) {
        CheckStatus(rtSetOpenType(ctxt, &members[i], parts[i].pbData(), parts[i].cbData()));
        CheckStatus(rtSeqOfAppend(ctxt, &sequence, &members[i]));
    }
    std::vector<unsigned char> signedData;
    // Zero counts as a failure here too, since a SignedData cannot have an empty encoding.
    if (asn1rt::encodeToVector(asn1data::SeqOfOpenType_it(), &sequence, &signedData) <= 0) {
        TRV_TRACE_TO(ades_db_ctx, "Exception thrown: CRYPT_E_ASN1_INTERNAL\n");
        ATL::AtlThrow(CRYPT_E_ASN1_INTERNAL);
    }
    Trovane::ASN1::CContentInfo info(szOID_RSA_signedData,
                                     Trovane::CBlob(signedData.data(), signedData.size()));
    Trovane::CBlob encoded = info.encode();

    // The encoding is loaded into a decoding handle, on which callers can then add certificates
    // and enhance the signature.
    ATL2::CCryptMsg msg(CryptMsgOpenToDecode(
        ATL2::kDefaultEncoding, detached ? CMSG_DETACHED_FLAG : 0, 0, 0, nullptr, nullptr));
    if (msg.IsEmpty()) {
        ATL::AtlThrowLastWin32();
    }
    // A detached message reaches its final state with its encoding: no stand-in content is fed,
    // which any digest on this handle would otherwise cover.
    if (!CryptMsgUpdate(msg, encoded.pbData(), (DWORD)encoded.cbData(), TRUE)) {
        ATL::AtlThrowLastWin32();
    }
    return msg;
}

}  // namespace CadesMsgEncodingImplNamespace
