// The CAdES form of a signer, told by which attributes it carries, and the match of a form asked
// for.
#include "cades/verify/verify.h"
#include "common/oids.h"

namespace CadesMsgGetTypeNamespace {

// Builds the form as a set of independent bits, one for each kind of attribute found, so a caller
// tests bits instead of comparing numbers. Only the presence of an attribute counts: its value is
// not decoded and no time-stamp is checked here. A signer with a signing certificate attribute and
// a signature time-stamp yields 1 | 4 = 5; adding complete references makes it 13.
DWORD Get(const CMSG_CMS_SIGNER_INFO* si) {
    CRYPT_ATTRIBUTE* auth = si->AuthAttrs.rgAttr;
    const DWORD cAuth = si->AuthAttrs.cAttr;
    CRYPT_ATTRIBUTE* unauth = si->UnauthAttrs.rgAttr;
    const DWORD cUnauth = si->UnauthAttrs.cAttr;
    auto inAuth = [&](const char* oid) { return CertFindAttribute(oid, cAuth, auth) != nullptr; };
    auto inUnauth = [&](const char* oid) {
        return CertFindAttribute(oid, cUnauth, unauth) != nullptr;
    };
    // Any one of the three signing certificate attributes is enough, but it must be a signed one.
    // Without it the unsigned attributes are not looked at, so a plain signature carrying a
    // time-stamp is still PKCS7_TYPE.
    if (!inAuth(kOidSigningCertificate) && !inAuth(kOidOtherSigningCertificate) &&
        !inAuth(kOidSigningCertificateV2)) {
        return PKCS7_TYPE;
    }
    DWORD type = 1;
    if (inAuth(kOidSignaturePolicyId))
        type |= 2;
    if (inUnauth(kOidSignatureTimeStamp))
        type |= 4;
    // Either kind of reference sets the bit, so 8 does not prove that both certificate and
    // revocation references are there. The same holds for the two kinds of values under 64.
    if (inUnauth(kOidCompleteCertRefs) || inUnauth(kOidCompleteRevRefs))
        type |= 8;
    if (inUnauth(kOidCadesCTimeStamp))
        type |= 16;
    if (inUnauth(kOidCertCrlTimeStamp))
        type |= 32;
    if (inUnauth(kOidCertValues) || inUnauth(kOidRevValues))
        type |= 64;
    if (inUnauth(kOidArchiveTimeStampV3))
        type |= 128;
    return type;
}

// Whether a signer of form actual has at least the form asked for.
bool Matches(DWORD actual, DWORD asked) {
    // The default request stands for X Long Type 1 and is replaced before any comparison, so the
    // tests below see a concrete form.
    const DWORD r = asked == CADES_DEFAULT ? CADES_X_LONG_TYPE_1 : asked;
    // PKCS7_TYPE is settled by equality on both sides before the mask test: asked for, it accepts
    // every signer; as the actual form, it satisfies no other request.
    if (r == PKCS7_TYPE) {
        return true;
    }
    if (actual == PKCS7_TYPE) {
        return false;
    }
    // All the bits asked for must be present and extra ones do no harm. Actual 13 meets a request
    // for 5, as 13 & 5 = 5; actual 5 does not meet 13, as 5 & 13 = 5.
    return (actual & r) == r;
}

}  // namespace CadesMsgGetTypeNamespace

namespace {

BOOL CadesMsgGetTypeImpl(HCRYPTMSG hCryptMsg, DWORD index, DWORD* pdwCadesType) {
    TRV_ASSERT(cades_db_ctx, pdwCadesType != nullptr, "pdwCadesType");
    ATL2::CCryptMsg msg;
    msg.AttachCopy(hCryptMsg);
    ATL::CStringA buffer;
    const CMSG_CMS_SIGNER_INFO* si = nullptr;
    // An empty handle becomes E_INVALIDARG without a decoding attempt. The output is written only
    // after success, so a failure leaves the caller's value as it was.
    HRESULT hr = msg.IsEmpty() ? E_INVALIDARG : msg.GetAndDecodeCmsSignerInfo(index, buffer, si);
    if (FAILED(hr)) {
        TRV_TRACE_AS(cades_db_ctx, "CadesMsgGetTypeImpl", "Exception thrown: _hr\n");
        ATL::AtlThrow(hr);
    }
    *pdwCadesType = CadesMsgGetTypeNamespace::Get(si);
    return TRUE;
}

BOOL CadesMsgIsTypeImpl(HCRYPTMSG hCryptMsg, DWORD index, DWORD dwCadesType, BOOL* pbResult) {
    TRV_ASSERT(cades_db_ctx, pbResult != nullptr, "pbResult");
    DWORD actual = 0;
    // This goes through the exported function, so a failure shows as FALSE and not as an
    // exception; it is turned back into one from the last error.
    if (!CadesMsgGetType(hCryptMsg, index, &actual)) {
        TRV_TRACE_AS(cades_db_ctx, "CadesMsgIsTypeImpl",
                     "Expression FAILED: ::CadesMsgGetType(hCryptMsg, "
                     "dwSignatureIndex, &dwActualType)\n");
        TRV_TRACE_AS(cades_db_ctx, "CadesMsgIsTypeImpl", "Last win32 error thrown as exception\n");
        ATL::AtlThrowLastWin32();
    }
    *pbResult = CadesMsgGetTypeNamespace::Matches(actual, dwCadesType) ? TRUE : FALSE;
    return TRUE;
}

BOOL CadesMsgIsTypeEncodedImpl(const BYTE* pb, DWORD cb, DWORD dwCadesType, BOOL* pbResult) {
    TRV_ASSERT(cades_db_ctx, pbResult != nullptr, "pbResult");
    TRV_ASSERT(cades_db_ctx, pb != nullptr || cb == 0, "pbSignerInfo");
    ATL::CStringA buffer;
    HRESULT hr = ATL2::CryptDecodeObject(CMS_SIGNER_INFO, pb, cb, buffer);
    if (FAILED(hr)) {
        TRV_TRACE_AS(cades_db_ctx, "CadesMsgIsTypeImplEncoded", "Exception thrown: _hr\n");
        ATL::AtlThrow(hr);
    }
    // The decoded structure lies at the start of buffer and its attribute pointers lead into the
    // same memory, so buffer must live until Get has returned.
    auto* si = reinterpret_cast<const CMSG_CMS_SIGNER_INFO*>(buffer.GetString());
    *pbResult = CadesMsgGetTypeNamespace::Matches(CadesMsgGetTypeNamespace::Get(si), dwCadesType)
                    ? TRUE
                    : FALSE;
    return TRUE;
}

}  // namespace

BOOL WINAPI CadesMsgGetType(HCRYPTMSG hCryptMsg, DWORD dwSignatureIndex, DWORD* pdwCadesType) {
    TRV_TRACE_TO(cades_db_ctx, "(hCryptMsg=%p, dwSignatureIndex=%d, pdwCadesType=%p)\n",
                 (void*)hCryptMsg, (int)dwSignatureIndex, (void*)pdwCadesType);
    BOOL res = Trovane::Frame::RunExported(cades_db_ctx, __func__, FALSE, [&] {
        return CadesMsgGetTypeImpl(hCryptMsg, dwSignatureIndex, pdwCadesType);
    });
    return res;
}

extern "C" BOOL WINAPI CadesMsgIsType(HCRYPTMSG hCryptMsg, DWORD dwSignatureIndex,
                                      DWORD dwCadesType, BOOL* pbResult) {
    TRV_TRACE_TO(cades_db_ctx,
                 "(hCryptMsg=%p, dwSignatureIndex=%d, dwCadesType=0x%08x, pbResult=%p)\n",
                 (void*)hCryptMsg, (int)dwSignatureIndex, (unsigned)dwCadesType, (void*)pbResult);
    BOOL res = Trovane::Frame::RunExported(cades_db_ctx, __func__, FALSE, [&] {
        return CadesMsgIsTypeImpl(hCryptMsg, dwSignatureIndex, dwCadesType, pbResult);
    });
    return res;
}

extern "C" BOOL WINAPI CadesMsgIsTypeEncoded(DWORD dwEncodingType, const BYTE* pbSignerInfo,
                                             DWORD cbSignerInfo, DWORD dwCadesType,
                                             BOOL* pbResult) {
    TRV_TRACE_TO(cades_db_ctx,
                 "(dwEncodingType=0x%08x, pbSignerInfo=%p, cbSignerInfo=%d, dwCadesType=0x%08x, "
                 "pbResult=%p)\n",
                 (unsigned)dwEncodingType, (const void*)pbSignerInfo, (int)cbSignerInfo,
                 (unsigned)dwCadesType, (void*)pbResult);
    BOOL res = Trovane::Frame::RunExported(cades_db_ctx, __func__, FALSE, [&] {
        return CadesMsgIsTypeEncodedImpl(pbSignerInfo, cbSignerInfo, dwCadesType, pbResult);
    });
    return res;
}
