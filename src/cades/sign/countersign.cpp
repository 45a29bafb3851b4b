// Countersigning: SignerInfos over a signer's signature value, as the CMS countersignature
// attribute (RFC 5652 section 11.4), each brought to its countersigner's CAdES form.
#include <cstring>
#include <list>

#include "cades/cades_frame.h"
#include "cades/cades_utils.h"
#include "cades/sign/open_to_encode.h"
#include "cades/sign/signer_info.h"
#include "common/codes.h"

namespace CadesMsgOpenToEncodeImplNamespace {
// The result can be empty, so callers test it before use. Countersigning passes null as
// signedInfo, because a countersigner comes without a CMSG_SIGNED_ENCODE_INFO.
ATL2::CCertContext FindSignerCert(PCCERT_CONTEXT candidate,
                                  const SafeStruct<CMSG_SIGNER_ENCODE_INFO>* signer,
                                  const CMSG_SIGNED_ENCODE_INFO* signedInfo);
}

namespace CadesMsgEncodingImplNamespace {

// A countersignature: messageDigest of the countersigned signature value and the signing
// certificate; no content type, and a signing time only when the countersigner gives one.
class CCountersignature : public CCadesBesSignerInfo {
public:
    // Fills the inherited members first and builds the SignerInfo last, since the build has to
    // find them set. The call belongs in this constructor's body: virtual calls made from it reach
    // the overrides below, whereas from a base class constructor they would reach the base
    // versions.
    CCountersignature(boost::shared_ptr<Trovane::CBlob> data,
                      const SafeStruct<CMSG_SIGNER_ENCODE_INFO>* signer, ATL2::CCertContext& cert,
                      const char* certIdHashOid, unsigned int keyFlags) {
        m_data = data;
        m_cert = cert;
        m_certIdHashOid = certIdHashOid;
        // The data is the signature value itself and not a digest of it, unlike the hash that
        // CadesAddHashSignature hands to the base class.
        m_isHash = 0;
        m_keyFlags = keyFlags;
        CreateASN1TSignerInfo(signer);
    }

protected:
    // Replaces the base version without calling it, so whatever else that one adds stays out. A
    // content type added here would break the CMS rule that countersignatures carry none.
    void UpdateSignedAttributes() override {
        AddMessageDigestAttribute();
        AddSigningCertificateAttribute();
    }
    // Attributes supplied by the countersigner go through the same test as those of an ordinary
    // CAdES-BES signer.
    bool CheckSignedAttribute(const CRYPT_ATTRIBUTE* attribute) override {
        return CCadesBesSignerInfo::CheckSignedAttribute(attribute);
    }
};

}  // namespace CadesMsgEncodingImplNamespace

namespace {

using CadesMsgEncodingImplNamespace::CCountersignature;

// Takes the signature value out of the encoded SignerInfo, lets each countersigner sign that value
// in a temporary message, enhances it there, and collects the resulting SignerInfos as the values
// of one encoded attribute. The SignerInfo passed in is not modified.
BOOL CadesMsgCountersignEncodedImpl(DWORD dwMsgEncodingType, const BYTE* pbSignerInfo,
                                    DWORD cbSignerInfo, DWORD cCountersigners,
                                    PCADES_COSIGN_PARA rg, PCRYPT_DATA_BLOB* ppCountersignature) {
    TRV_ASSERT(ades_db_ctx, pbSignerInfo != nullptr, "pbSignerInfo");
    TRV_ASSERT(ades_db_ctx, cbSignerInfo != 0, "cbSignerInfo");
    TRV_ASSERT(ades_db_ctx, cCountersigners != 0, "cCountersigners");
    TRV_ASSERT(ades_db_ctx, rg != nullptr, "rgCountersigners");
    TRV_ASSERT(ades_db_ctx, ppCountersignature != nullptr, "ppCountersignature");
    // This loop goes through the whole array before the first signature is made, so a bad form in
    // the third entry is found before the first countersigner's key is used.
    for (DWORD i = 0; i < cCountersigners; ++i) {
        const _CADES_COSIGN_PARA* c = &rg[i];
        // Presence is tested before the value: a caller's structure with a smaller cbSize may end
        // before the member, and reading it would go past the end.
        TRV_ASSERT(ades_db_ctx, FIELD_PRESENT(c, pSigner),
                   "FIELD_PRESENT((&rgCountersigners[i]), pSigner)");
        TRV_ASSERT(ades_db_ctx, c->pSigner != nullptr, "rgCountersigners[i].pSigner");
        TRV_ASSERT(ades_db_ctx, FIELD_PRESENT(c, pCadesSignPara),
                   "FIELD_PRESENT((&rgCountersigners[i]), pCadesSignPara)");
        TRV_ASSERT(ades_db_ctx, c->pCadesSignPara != nullptr, "rgCountersigners[i].pCadesSignPara");
        const _CADES_SIGN_PARA* p = c->pCadesSignPara;
        // Only the presence of pSignerCert is required, because it is read unconditionally later;
        // a null value passes this check and goes to FindSignerCert as the candidate.
        TRV_ASSERT(ades_db_ctx, FIELD_PRESENT(p, pSignerCert),
                   "FIELD_PRESENT(rgCountersigners[i].pCadesSignPara, pSignerCert)");
        DWORD form = p->dwCadesType & Trovane::kTypeFormMask;
        TRV_ASSERT(
            ades_db_ctx,
            form == CADES_X_LONG_TYPE_1 || form == CADES_DEFAULT || form == CADES_T ||
                form == CADES_BES,
            "(CADES_X_LONG_TYPE_1 == LOWORD(rgCountersigners[i].pCadesSignPara->dwCadesType)) || "
            "(CADES_DEFAULT == LOWORD(rgCountersigners[i].pCadesSignPara->dwCadesType)) || "
            "(CADES_T == LOWORD(rgCountersigners[i].pCadesSignPara->dwCadesType)) || "
            "(CADES_BES == LOWORD(rgCountersigners[i].pCadesSignPara->dwCadesType))");
        // Limits the high word to 0, 1 or 2: 0x2FFFF is the largest value accepted and 0x30000 is
        // refused. The form in the low word has been checked separately just above.
        TRV_ASSERT(ades_db_ctx, p->dwCadesType < 0x30000,
                   "(HIWORD(CADES_DISABLE_REDUNDANCY) == "
                   "HIWORD(rgCountersigners[i].pCadesSignPara->dwCadesType)) || "
                   "(HIWORD(CADES_USE_OCSP_AUTHORIZED_POLICY) == "
                   "HIWORD(rgCountersigners[i].pCadesSignPara->dwCadesType)) || "
                   "(0 == HIWORD(rgCountersigners[i].pCadesSignPara->dwCadesType))");
    }
    TRV_TRACE_TO(ades_db_ctx, "Input parameters checked\n");
    ATL::CStringA decoded;
    // The decoded structure and the data its pointers refer to share this one buffer, so info is
    // valid only while decoded lives and stays unchanged.
    TRV_CHECK_HR(ades_db_ctx,
                 ATL2::CryptDecodeObject(CMS_SIGNER_INFO, pbSignerInfo, cbSignerInfo, decoded));
    TRV_TRACE_TO(ades_db_ctx, "Signer info decoded\n");
    const auto* info = reinterpret_cast<const CMSG_CMS_SIGNER_INFO*>(decoded.GetString());
    // EncryptedHash is the signature value in the platform's structure. The countersigners share
    // this one blob, so their countersignatures stand side by side and do not cover each other.
    boost::shared_ptr<Trovane::CBlob> signature(
        new Trovane::CBlob(info->EncryptedHash.pbData, info->EncryptedHash.cbData));

    // Owns the encodings that the blobs in values point to, so it has to live until the attribute
    // has been encoded.
    std::list<ATL::CStringA> encodedSigners;
    std::vector<CRYPT_ATTR_BLOB> values;
    // Nothing reaches the caller until the loop has finished: if the third of three countersigners
    // fails, the exception discards the two SignerInfos already made.
    for (DWORD i = 0; i < cCountersigners; ++i) {
        TRV_TRACE_TO(ades_db_ctx, "Signer updating start\n");
        _CADES_SIGN_PARA* p = rg[i].pCadesSignPara;
        SafeStruct<CMSG_SIGNER_ENCODE_INFO> signer(rg[i].pSigner);
        if (signer->pCertInfo == nullptr || signer->HashAlgorithm.pszObjId == nullptr) {
            TRV_THROW_NAMED(ades_db_ctx, E_INVALIDARG);
        }
        ATL2::CCertContext cert =
            CadesMsgOpenToEncodeImplNamespace::FindSignerCert(p->pSignerCert, &signer, nullptr);
        TRV_ASSERT(ades_db_ctx, !cert.IsEmpty(), "signerCert.GetHandle()");
        TRV_TRACE_TO(ades_db_ctx, "\tCertificates equality checked\n");
        // Runs before this countersigner's SignerInfo is built, so a certificate whose requested
        // chain test fails does not get to sign.
        CadesUtils::CheckChainIfAsked(p, cert, ades_db_ctx);
        std::string hashOid = CadesUtils::DeduceHashAlgorithm(p, signer->HashAlgorithm.pszObjId);
        TRV_TRACE_TO(ades_db_ctx, "\tHash algorithm deduced: %s\n", hashOid.c_str());
        CCountersignature counter(signature, &signer, cert, hashOid.c_str(), 0);
        // CadesMsgEnhanceSignature works on a message, not on a bare SignerInfo, so the
        // countersignature gets a message of its own with the signature value as its content. It
        // holds one signer, hence index 0 in the calls that follow.
        ATL2::CCryptMsg msg =
            CadesMsgEncodingImplNamespace::CreateCMSMessage(counter, false, signature.get());
        TRV_TRACE_TO(ades_db_ctx, "Countersign message encoded\n");
        if (!CadesMsgEnhanceSignature(msg, 0, p)) {
            TRV_THROW_LAST(ades_db_ctx,
                           "::CadesMsgEnhanceSignature(msg.GetHandle(), 0, "
                           "rgCountersigners[i].pCadesSignPara)");
        }
        TRV_TRACE_TO(ades_db_ctx, "Countersign message signatures enhanced\n");
        ATL::CStringA encoded;
        TRV_CHECK_HR(ades_db_ctx, msg.GetParam(CMSG_ENCODED_MESSAGE, 0, encoded));
        // The enhanced message is encoded and opened again, and the SignerInfo is read from that
        // fresh decoding. No detached flag is needed since the content is inside. This is where
        // the caller's encoding type takes effect.
        ATL2::CCryptMsg again(CryptMsgOpenToDecode(dwMsgEncodingType, 0, 0, 0, nullptr, nullptr));
        if (again.IsEmpty() ||
            !CryptMsgUpdate(again, reinterpret_cast<const BYTE*>(encoded.GetString()),
                            (DWORD)encoded.GetLength(), TRUE)) {
            TRV_CHECK_HR(ades_db_ctx, trv::hresult_of_last_error());
        }
        // The empty string is appended first and then filled in place, so back() is the element
        // that receives the encoding.
        encodedSigners.emplace_back();
        TRV_CHECK_HR(ades_db_ctx, again.GetParam(CMSG_ENCODED_SIGNER, 0, encodedSigners.back()));
    }
    // Pointers are taken once the strings no longer change. The length comes from GetLength and
    // not from a terminator, because DER can contain zero bytes.
    for (ATL::CStringA& s : encodedSigners) {
        values.push_back(
            CRYPT_ATTR_BLOB{(DWORD)s.GetLength(), reinterpret_cast<BYTE*>(s.GetBuffer())});
    }
    // One attribute holds all the countersignatures: three countersigners give a single attribute
    // with three values, not three attributes. The casts are there because the platform's
    // structure has non-const members, which encoding only reads.
    CRYPT_ATTRIBUTE attr{const_cast<LPSTR>(szOID_RSA_counterSign), (DWORD)values.size(),
                         values.data()};
    ATL::CStringA attribute;
    HRESULT hr = ATL2::CryptEncodeObject(PKCS_ATTRIBUTE, &attr, attribute);
    if (FAILED(hr)) {
        TRV_TRACE_TO(ades_db_ctx,
                     "Expression FAILED: ::CryptEncodeObject( X509_ASN_ENCODING | "
                     "PKCS_7_ASN_ENCODING, PKCS_ATTRIBUTE, &attr, 0, &size)\n");
        TRV_TRACE_TO(ades_db_ctx, "Last win32 error thrown as exception\n");
        ATL::AtlThrow(hr);
    }
    *ppCountersignature = Trovane::Frame::NewBlob(
        reinterpret_cast<const BYTE*>(attribute.GetString()), (size_t)attribute.GetLength());
    // The new blob now belongs to the caller, who has to free it, as CadesMsgCountersignImpl does
    // through CBlobPtr. On the failing paths above, the output pointer has not been written by
    // this function.
    return TRUE;
}

// Reads one signer's encoding from the open message, has it countersigned, and attaches the result
// to the same signer as an unsigned attribute. Unsigned attributes are outside what the signer
// signed, so the existing signature stays valid.
BOOL CadesMsgCountersignImpl(HCRYPTMSG hCryptMsg, DWORD dwIndex, DWORD cCountersigners,
                             PCADES_COSIGN_PARA rgCountersigners) {
    ATL2::CCryptMsg msg;
    msg.AttachCopy(hCryptMsg);
    ATL::CStringA signer;
    TRV_CHECK_HR(ades_db_ctx, msg.GetParam(CMSG_ENCODED_SIGNER, dwIndex, signer));
    PCRYPT_DATA_BLOB attribute = nullptr;
    // This calls the exported function, not its implementation, so a failure arrives as FALSE with
    // the last error set, and the next statement turns it into an exception again.
    if (!CadesMsgCountersignEncoded(
            ATL2::kDefaultEncoding, reinterpret_cast<const BYTE*>(signer.GetString()),
            (DWORD)signer.GetLength(), cCountersigners, rgCountersigners, &attribute)) {
        TRV_THROW_LAST(ades_db_ctx,
                       "::CadesMsgCountersignEncoded( X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, "
                       "reinterpret_cast<BYTE *>(encodedSigner.GetBuffer()), "
                       "encodedSigner.GetLength(), cCountersigners, rgCountersigners, "
                       "&pCountersignature)");
    }
    // Takes ownership at once, so the blob is also released when the control call below fails.
    Trovane::Frame::CBlobPtr owned(attribute);
    CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA para{};
    para.cbSize = sizeof para;
    para.dwSignerIndex = dwIndex;
    // Copies just the length and pointer; the bytes remain those held by owned, which must outlive
    // the control call. They are a complete encoded attribute, the form this control expects.
    para.blob = *attribute;
    if (!CryptMsgControl(msg, 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &para)) {
        TRV_CHECK_HR(ades_db_ctx, trv::hresult_of_last_error());
    }
    return TRUE;
}

}  // namespace

extern "C" BOOL WINAPI CadesMsgCountersignEncoded(DWORD dwMsgEncodingType, const BYTE* pbSignerInfo,
                                                  DWORD cbSignerInfo, DWORD cCountersigners,
                                                  PCADES_COSIGN_PARA rgCountersigners,
                                                  PCRYPT_DATA_BLOB* ppCountersignature) {
    TRV_TRACE_TO(ades_db_ctx,
                 "(dwMsgEncodingType=0x%08x, pbSignerInfo=%p, cbSignerInfo=%d, cCountersigners=%d, "
                 "rgCountersigners=%p, ppCountersignature=%p)\n",
                 (unsigned)dwMsgEncodingType, (const void*)pbSignerInfo, (int)cbSignerInfo,
                 (int)cCountersigners, (void*)rgCountersigners, (void*)ppCountersignature);
    // Null pointers and zero counts are rejected inside the lambda, so a failed argument check is
    // handled in the same way as a failure while signing.
    BOOL res = Trovane::Frame::RunExported(ades_db_ctx, __func__, FALSE, [&] {
        return CadesMsgCountersignEncodedImpl(dwMsgEncodingType, pbSignerInfo, cbSignerInfo,
                                              cCountersigners, rgCountersigners,
                                              ppCountersignature);
    });
    return res;
}

extern "C" BOOL WINAPI CadesMsgCountersign(HCRYPTMSG hCryptMsg, DWORD dwIndex,
                                           DWORD cCountersigners,
                                           PCADES_COSIGN_PARA rgCountersigners) {
    TRV_TRACE_TO(ades_db_ctx,
                 "(hCryptMsg=%p, dwIndex=%d, cCountersigners=%d, rgCountersigners=%p)\n",
                 (void*)hCryptMsg, (int)dwIndex, (int)cCountersigners, (void*)rgCountersigners);
    // The nested exported call has its own RunExported, so one failure passes through two such
    // frames before the caller sees FALSE.
    BOOL res = Trovane::Frame::RunExported(ades_db_ctx, __func__, FALSE, [&] {
        return CadesMsgCountersignImpl(hCryptMsg, dwIndex, cCountersigners, rgCountersigners);
    });
    return res;
}
