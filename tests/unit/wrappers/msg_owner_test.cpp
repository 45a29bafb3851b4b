// ATL2::CCryptMsg: copies are handles of their own on the same message, each closed once; the
// parameter reader and the decoded signer info in a locked buffer.
#include <gtest/gtest.h>

#include "capi_cert_util.h"
#include "common/atl2.h"

using capi_test::Bytes;
using capi_test::kEnc;

namespace {

// A decoded message of one RSA signer over "abc".
HCRYPTMSG signed_message() {
    const capi_test::KeyCase& k = capi_test::kKeyCases[2];
    capi_test::import_key(k);
    capi_test::Cert cert = capi_test::cert(k.cert);
    capi_test::link_key(cert.get(), k);
    HCRYPTPROV prov = 0;
    DWORD keySpec = 0;
    BOOL callerFree = FALSE;
    EXPECT_TRUE(
        CryptAcquireCertificatePrivateKey(cert.get(), 0, nullptr, &prov, &keySpec, &callerFree));
    CMSG_SIGNER_ENCODE_INFO si{};
    si.cbSize = sizeof si;
    si.pCertInfo = cert->pCertInfo;
    si.hCryptProv = prov;
    si.dwKeySpec = keySpec;
    si.HashAlgorithm.pszObjId = (LPSTR) "2.16.840.1.101.3.4.2.1";
    CMSG_SIGNED_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    info.cSigners = 1;
    info.rgSigners = &si;
    ATL2::CCryptMsg enc(CryptMsgOpenToEncode(kEnc, 0, CMSG_SIGNED, &info, nullptr, nullptr));
    EXPECT_TRUE(CryptMsgUpdate(enc, (const BYTE*)"abc", 3, TRUE));
    ATL::CStringA der;
    EXPECT_EQ(enc.GetParam(CMSG_CONTENT_PARAM, 0, der), S_OK);
    CryptReleaseContext(prov, 0);
    HCRYPTMSG dec = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
    EXPECT_TRUE(CryptMsgUpdate(dec, (const BYTE*)der.GetString(), (DWORD)der.GetLength(), TRUE));
    return dec;
}

TEST(MsgOwner, CopiesAreReferencesOfTheirOwn) {
    HCRYPTMSG raw = signed_message();
    ATL2::CCryptMsg first(raw);
    ATL2::CCryptMsg copy = first;
    EXPECT_NE(copy.GetHandle(), first.GetHandle());
    first.Free();
    EXPECT_FALSE(CryptMsgClose(raw));  // given back once, by the owner
    ATL::CStringA count;
    ASSERT_EQ(copy.GetParam(CMSG_SIGNER_COUNT_PARAM, 0, count), S_OK);
    EXPECT_EQ(count.GetLength(), 4);
    EXPECT_EQ(ATL2::CCryptMsg().GetParam(CMSG_SIGNER_COUNT_PARAM, 0, count), E_FAIL);
}

TEST(MsgOwner, DecodedSignerInfoInALockedBuffer) {
    ATL2::CCryptMsg m(signed_message());
    ATL::CStringA buffer;
    const CMSG_CMS_SIGNER_INFO* info = nullptr;
    ASSERT_EQ(m.GetAndDecodeCmsSignerInfo(0, buffer, info), S_OK);
    ASSERT_EQ(reinterpret_cast<const char*>(info), buffer.GetString());
    EXPECT_STREQ(info->HashAlgorithm.pszObjId, "2.16.840.1.101.3.4.2.1");
    EXPECT_EQ(info->SignerId.dwIdChoice, (DWORD)CERT_ID_ISSUER_SERIAL_NUMBER);
    // A copy of the locked buffer does not share (and so cannot move) the structure.
    ATL::CStringA copy = buffer;
    EXPECT_NE(copy.GetString(), buffer.GetString());
    // Past the last signer: the platform's error, the pointer untouched.
    const CMSG_CMS_SIGNER_INFO* untouched = info;
    ATL::CStringA other;
    EXPECT_EQ(m.GetAndDecodeCmsSignerInfo(1, other, untouched), (HRESULT)CRYPT_E_INVALID_INDEX);
    EXPECT_EQ(untouched, info);
}

}  // namespace
