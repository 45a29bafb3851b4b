// Countersigning: the countersignature attribute over a signer's signature value, checked by the
// platform's countersignature verification; the message still verifies with openssl; refusals.
#include "msg_util.h"
#include "trovane_cades.h"
#include "trovane_tsp.h"

using namespace msg_test;

namespace {

// The result only borrows the signer certificate, so the Signer has to outlive it. Value
// initialisation leaves every other field zero, including the time-stamp service pointer; the
// CAdES-T case in Refusals depends on that null.
_CADES_SIGN_PARA sign_para(DWORD type, PCCERT_CONTEXT signer) {
    _CADES_SIGN_PARA p{};
    p.dwSize = sizeof p;
    p.dwCadesType = type;
    p.pSignerCert = signer;
    return p;
}

TEST(CadesCountersign, TwoCountersignersOverOneSignerVerify) {
    Signer gost(kSigners[1]), rsa(kSigners[3]), gost512(kSigners[2]);
    Bytes content(300, 0x42);
    Bytes msg = sign({gost.info()}, {gost.cert_blob()}, content, false, false);
    Msg m = decode(msg);
    // A byte copy taken while the signer has no unsigned attributes. The encoded call below works
    // on these bytes and leaves m as it was, which is why the later call on m can expect exactly
    // one attribute.
    Bytes signerInfo = param(m.get(), CMSG_ENCODED_SIGNER, 0);

    CMSG_SIGNER_ENCODE_INFO s1 = rsa.info(), s2 = gost512.info();
    _CADES_SIGN_PARA p1 = sign_para(CADES_BES, rsa.cert.get());
    _CADES_SIGN_PARA p2 = sign_para(CADES_BES, gost512.cert.get());
    // The entries point at s1, s2, p1 and p2, which must stay alive until the last call that takes
    // this array.
    CADES_COSIGN_PARA counters[2] = {{sizeof(CADES_COSIGN_PARA), &s1, &p1},
                                     {sizeof(CADES_COSIGN_PARA), &s2, &p2}};
    PCRYPT_DATA_BLOB attr = nullptr;
    ASSERT_TRUE(CadesMsgCountersignEncoded(kEnc, signerInfo.data(), (DWORD)signerInfo.size(), 2,
                                           counters, &attr))
        << std::hex << CSP_GetLastError();
    // The attribute's values are the two SignerInfos, in order; each verifies over the signer.
    DWORD n = 0;
    ASSERT_TRUE(
        CryptDecodeObject(kEnc, PKCS_ATTRIBUTE, attr->pbData, attr->cbData, 0, nullptr, &n));
    // Allocated as 64-bit words so that the decoded structure is aligned. The size rounds up: n =
    // 20 gives 3 words, 24 bytes. The decoded pointers lead into this buffer, so it must outlive
    // them.
    std::vector<uint64_t> buf(n / 8 + 1);
    ASSERT_TRUE(
        CryptDecodeObject(kEnc, PKCS_ATTRIBUTE, attr->pbData, attr->cbData, 0, buf.data(), &n));
    auto* decoded = reinterpret_cast<const CRYPT_ATTRIBUTE*>(buf.data());
    EXPECT_STREQ(decoded->pszObjId, "1.2.840.113549.1.9.6");
    ASSERT_EQ(decoded->cValue, 2u);
    // The values stand in DER order (a SET OF): each verifies with exactly one countersigner.
    int verified[2] = {0, 0};
    // Every value is tried with both certificates, since its position does not tell which
    // countersigner made it.
    for (DWORD i = 0; i < 2; ++i) {
        const CRYPT_ATTR_BLOB& v = decoded->rgValue[i];
        const Signer* who[2] = {&rsa, &gost512};
        for (int k = 0; k < 2; ++k) {
            if (CryptMsgVerifyCountersignatureEncoded(0, kEnc, signerInfo.data(),
                                                      (DWORD)signerInfo.size(), v.pbData, v.cbData,
                                                      who[k]->cert->pCertInfo)) {
                ++verified[k];
                // Over another signature value it does not verify.
                Bytes other = signerInfo;
                // Without unsigned attributes a SignerInfo ends with its signature value, so the
                // third byte from the end lies inside it. Flipping one bit there changes the
                // countersigned data but no DER length.
                other[other.size() - 3] ^= 1;
                EXPECT_FALSE(CryptMsgVerifyCountersignatureEncoded(
                    0, kEnc, other.data(), (DWORD)other.size(), v.pbData, v.cbData,
                    who[k]->cert->pCertInfo));
            }
        }
    }
    EXPECT_EQ(verified[0], 1);
    EXPECT_EQ(verified[1], 1);
    CadesFreeBlob(attr);

    // On the open message: one more unsigned attribute, and openssl still verifies it.
    ASSERT_TRUE(CadesMsgCountersign(m.get(), 0, 1, counters)) << std::hex << CSP_GetLastError();
    Bytes unauth = param(m.get(), CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0);
    // One attribute, because this call passed only the first entry of counters.
    EXPECT_EQ(reinterpret_cast<const CRYPT_ATTRIBUTES*>(unauth.data())->cAttr, 1u);
    Bytes der = param(m.get(), CMSG_ENCODED_MESSAGE);
    std::string path = temp_path("counter.p7s");
    write_file(path, der);
    // With -noverify openssl skips the certificate chain but still checks the signature, which
    // does not cover unsigned attributes.
    EXPECT_TRUE(openssl("cms -verify -noverify -binary -inform DER -in " + path + " -out " +
                        temp_path("counter.out")));
    // Printing makes openssl parse the whole structure, the added attribute included.
    EXPECT_TRUE(openssl("cms -cmsout -print -inform DER -in " + path));
}

// All the cases share one open message, so each refusal must leave its encoding byte for byte the
// same.
TEST(CadesCountersign, Refusals) {
    Signer rsa(kSigners[3]);
    Bytes msg = sign({rsa.info()}, {rsa.cert_blob()}, Bytes(10, 1), false, false);
    Msg m = decode(msg);
    Bytes before = param(m.get(), CMSG_ENCODED_MESSAGE);
    Bytes signerInfo = param(m.get(), CMSG_ENCODED_SIGNER, 0);
    // Eleven bytes: the tag, the length 9 and the nine bytes of the identifier.
    CRYPT_ATTR_BLOB typeValue{11, (BYTE*)"\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x01"};
    // CMS forbids a content-type attribute in a countersignature, so a caller who supplies one is
    // refused.
    CRYPT_ATTRIBUTE callerType{(LPSTR) "1.2.840.113549.1.9.3", 1, &typeValue};
    struct Case {
        const char* name;
        DWORD type;
        bool contentType;
        HRESULT expected;
    } cases[] = {
        {"CAdES-A", CADES_A, false, E_INVALIDARG},
        {"both flags", 0x30001, false, E_INVALIDARG},
        {"content-type attribute", CADES_BES, true, E_INVALIDARG},
        {"CAdES-T without a time-stamp service", CADES_T, false, TSP_E_NO_ADDRESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMSG_SIGNER_ENCODE_INFO s = c.contentType ? rsa.info(1, &callerType) : rsa.info();
        _CADES_SIGN_PARA p = sign_para(c.type, rsa.cert.get());
        CADES_COSIGN_PARA counter{sizeof counter, &s, &p};
        EXPECT_FALSE(CadesMsgCountersign(m.get(), 0, 1, &counter));
        // The error is read before the next param call, which could replace it.
        EXPECT_EQ(CSP_GetLastError(), (DWORD)c.expected);
        EXPECT_EQ(param(m.get(), CMSG_ENCODED_MESSAGE), before);
    }
    PCRYPT_DATA_BLOB attr = nullptr;
    // An empty list of countersigners is refused even though the SignerInfo is valid.
    EXPECT_FALSE(CadesMsgCountersignEncoded(kEnc, signerInfo.data(), (DWORD)signerInfo.size(), 0,
                                            nullptr, &attr));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
    // The message has one signer, so index 7 is out of range, and the count is zero as well.
    // Either could cause the refusal, and no particular error code is expected here.
    EXPECT_FALSE(CadesMsgCountersign(m.get(), 7, 0, nullptr));
    EXPECT_EQ(param(m.get(), CMSG_ENCODED_MESSAGE), before);
}

}  // namespace
