// CadesSignHash: CAdES-BES signatures over a caller's hash (GOST 2001, 2012-256, 2012-512, RSA)
// verified by openssl cms against the content, and the refusals.
#include "cades_test_util.h"
#include "trovane_cades.h"
#include "trovane_tsp.h"

using namespace msg_test;

namespace {

// The tests hash these bytes for signing and hand the bytes themselves to the verifiers, so both
// sides have to use this same buffer.
const Bytes kContent(5000, 0x5A);

using Params = cades_test::SignPara;
using cades_test::hash_of;

// The message does not carry its content, so the content goes in by pointer as well; the attached
// case in the CadesSignMessage tests passes null there.
bool openssl_verifies_detached(const Bytes& msg, const Bytes& content) {
    return cades_test::openssl_cms_verifies("hash", msg, &content, content);
}

TEST(CadesSignHash, BesOverCallersHashVerifiesWithOpenssl) {
    for (const SignerCase& sc : kSigners) {
        SCOPED_TRACE(sc.cert);
        Signer s(sc);
        Params p(s);
        Bytes hash = hash_of(s, kContent);
        PCRYPT_DATA_BLOB blob = nullptr;
        ASSERT_TRUE(
            CadesSignHash(&p.para, hash.data(), (DWORD)hash.size(), "1.2.840.113549.1.7.1", &blob))
            << std::hex << CSP_GetLastError();
        // Copied out first, because the blob is freed on the next line while the message is still
        // needed.
        Bytes msg(blob->pbData, blob->pbData + blob->cbData);
        EXPECT_TRUE(CadesFreeBlob(blob));
        EXPECT_TRUE(openssl_verifies_detached(msg, kContent))
            << read_file(temp_path("openssl.log")).data();
        // Here too, and its signed attributes are those of CAdES-BES.
        Msg m = decode(msg, &kContent);
        EXPECT_EQ(verify(m.get(), 0, s.cert.get()), 0u);
        // The attribute structure and what it points to lie inside this buffer, so attrs has to
        // outlive a.
        Bytes attrs = param(m.get(), CMSG_SIGNER_AUTH_ATTR_PARAM);
        auto* a = reinterpret_cast<const CRYPT_ATTRIBUTES*>(attrs.data());
        // An exact count, so an extra or repeated attribute fails as well as a missing one.
        EXPECT_EQ(a->cAttr, 4u);
        EXPECT_NE(CertFindAttribute("1.2.840.113549.1.9.16.2.47", a->cAttr, a->rgAttr), nullptr);
        EXPECT_NE(CertFindAttribute("1.2.840.113549.1.9.5", a->cAttr, a->rgAttr), nullptr);
        // A different content does not verify.
        Bytes other = kContent;
        // One flipped bit (0x5A becomes 0x5B) keeps the length the same, so only the digest can
        // tell the two contents apart.
        other[0] ^= 1;
        EXPECT_FALSE(openssl_verifies_detached(msg, other));
    }
}

TEST(CadesSignHash, Refusals) {
    // Picked by position: reordering kSigners would break the hash lengths and error codes
    // expected below.
    Signer gost512(kSigners[2]), rsa(kSigners[3]);
    // The length is written by hand to leave out the literal's closing zero. The attributes and
    // the case table only point at these blobs, so they must live until the loop ends.
    CRYPT_ATTR_BLOB digestValue{4, (BYTE*)"\x04\x02\x01\x02"};
    CRYPT_ATTRIBUTE callerDigest{(LPSTR) "1.2.840.113549.1.9.4", 1, &digestValue};
    CRYPT_ATTR_BLOB typeValue{11, (BYTE*)"\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x01"};
    CRYPT_ATTRIBUTE callerType{(LPSTR) "1.2.840.113549.1.9.3", 1, &typeValue};
    // A null attr or a paraSize of 0 leaves what Params has set up.
    struct Case {
        const char* name;
        const Signer* signer;
        DWORD hashLength;
        DWORD type;
        PCRYPT_ATTRIBUTE attr;
        bool noCert;
        DWORD paraSize;
        HRESULT expected;
    };
    // 32 bytes fit the RSA signer's SHA-256, so those rows fail for their own reason and not for
    // the length. A wrong length gives a different code by algorithm: CRYPT_E_HASH_VALUE for GOST,
    // NTE_BAD_HASH for RSA.
    const Case cases[] = {
        {"no signing certificate", &rsa, 32, CADES_BES, nullptr, true, 0, E_INVALIDARG},
        {"GOST 512 hash of 32 bytes", &gost512, 32, CADES_BES, nullptr, false, 0,
         CRYPT_E_HASH_VALUE},
        {"SHA-256 hash of 20 bytes", &rsa, 20, CADES_BES, nullptr, false, 0, NTE_BAD_HASH},
        {"caller's messageDigest", &rsa, 32, CADES_BES, &callerDigest, false, 0, E_INVALIDARG},
        {"caller's content-type", &rsa, 32, CADES_BES, &callerType, false, 0, E_INVALIDARG},
        {"CAdES-A type word with both flags", &rsa, 32, 0x300DD, nullptr, false, 0, E_INVALIDARG},
        {"CAdES-T without a time-stamp service", &rsa, 32, CADES_T, nullptr, false, 0,
         TSP_E_NO_ADDRESS},
        {"oversized _CADES_SIGN_PARA", &rsa, 32, CADES_BES, nullptr, false,
         sizeof(_CADES_SIGN_PARA) + 8, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so one row's change cannot leak into the next.
        Params p(*c.signer, c.type);
        if (c.noCert) {
            p.sign.pSigningCert = nullptr;
        }
        if (c.attr != nullptr) {
            p.sign.cAuthAttr = 1;
            p.sign.rgAuthAttr = c.attr;
        }
        if (c.paraSize != 0) {
            // Only the declared size grows, not the structure itself, so the call has to refuse on
            // dwSize alone.
            p.cades.dwSize = c.paraSize;
        }
        Bytes hash(c.hashLength, 0x11);
        // Starts as null so that the last check in the loop shows a refused call hands nothing
        // back.
        PCRYPT_DATA_BLOB blob = nullptr;
        EXPECT_FALSE(
            CadesSignHash(&p.para, hash.data(), (DWORD)hash.size(), "1.2.840.113549.1.7.1", &blob));
        EXPECT_EQ(CSP_GetLastError(), (DWORD)c.expected);
        EXPECT_EQ(blob, nullptr);
    }
    PCRYPT_DATA_BLOB blob = nullptr;
    EXPECT_FALSE(CadesSignHash(nullptr, nullptr, 0, nullptr, &blob));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
    EXPECT_FALSE(CadesFreeBlob(nullptr));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
}

// The SignerInfo is DER: the caller's unsigned attributes, given out of order (2.999.2 before
// 1.2.999), come out in the order of their encodings, as every SET OF the library writes.
TEST(CadesSignHash, UnsignedAttributesInDerOrder) {
    Signer rsa(kSigners[3]);
    Params p(rsa);
    CRYPT_ATTR_BLOB null{2, (BYTE*)"\x05\x00"};
    // Both values are the same, so the object identifiers alone decide the order. 1.2.999 encodes
    // as 2A 87 67 and 2.999.2 as 88 37 02: equal lengths, and 2A sorts before 88.
    CRYPT_ATTRIBUTE attrs[2] = {{(LPSTR) "2.999.2", 1, &null}, {(LPSTR) "1.2.999", 1, &null}};
    p.sign.cUnauthAttr = 2;
    p.sign.rgUnauthAttr = attrs;
    Bytes hash = hash_of(rsa, kContent);
    PCRYPT_DATA_BLOB blob = nullptr;
    ASSERT_TRUE(
        CadesSignHash(&p.para, hash.data(), (DWORD)hash.size(), "1.2.840.113549.1.7.1", &blob))
        << std::hex << CSP_GetLastError();
    Bytes msg(blob->pbData, blob->pbData + blob->cbData);
    CadesFreeBlob(blob);
    Msg m = decode(msg, &kContent);
    Bytes b = param(m.get(), CMSG_SIGNER_UNAUTH_ATTR_PARAM);
    const auto* got = reinterpret_cast<const CRYPT_ATTRIBUTES*>(b.data());
    // Stops the test on a wrong count, since the next lines index both entries.
    ASSERT_EQ(got->cAttr, 2u);
    EXPECT_STREQ(got->rgAttr[0].pszObjId, "1.2.999");
    EXPECT_STREQ(got->rgAttr[1].pszObjId, "2.999.2");
    // Unsigned attributes lie outside the signature, so the message still has to verify with them
    // in place.
    EXPECT_EQ(verify(m.get(), 0, rsa.cert.get()), 0u);
    EXPECT_TRUE(openssl_verifies_detached(msg, kContent))
        << read_file(temp_path("openssl.log")).data();
}

}  // namespace

namespace {

// The free functions take ownership of what is built here, so the forms of new and new[] must
// match how the library releases them, and nothing may be used after its call.
TEST(CadesFree, BlobArraysVerificationInfoAndPlaceholder) {
    EXPECT_FALSE(CadesFreeBlobArray(nullptr));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
    auto* array = new CRYPT_SEQUENCE_OF_ANY{2, new CRYPT_DER_BLOB[2]};
    array->rgValue[0] = CRYPT_DER_BLOB{3, new BYTE[3]};
    // An empty element with no data, beside a filled one; the array freed below it has no elements
    // at all.
    array->rgValue[1] = CRYPT_DER_BLOB{0, nullptr};
    EXPECT_TRUE(CadesFreeBlobArray(array));
    EXPECT_TRUE(CadesFreeBlobArray(new CRYPT_SEQUENCE_OF_ANY{0, nullptr}));

    // Null succeeds here, whereas CadesFreeBlob and CadesFreeBlobArray refuse it with
    // E_INVALIDARG.
    EXPECT_TRUE(CadesFreeVerificationInfo(nullptr));
    // dwSize covering dwStatus and pSignerCert only: later members are not touched.
    auto* info = new CADES_VERIFICATION_INFO{};
    info->dwSize = offsetof(CADES_VERIFICATION_INFO, pSigningTime);
    // release() gives up the test's ownership, so the certificate context is left to
    // CadesFreeVerificationInfo.
    info->pSignerCert = capi_test::cert("signer-rsa").release();
    info->pSigningTime = reinterpret_cast<FILETIME*>(0x1);  // beyond dwSize: never read
    EXPECT_TRUE(CadesFreeVerificationInfo(info));
    // With the full size the time members are covered and get freed; pSignerCert stays null from
    // the value initialisation, which must be accepted too.
    info = new CADES_VERIFICATION_INFO{};
    info->dwSize = sizeof *info;
    info->pSigningTime = new FILETIME{};
    info->pArchiveTimeStampTime = new FILETIME{};
    EXPECT_TRUE(CadesFreeVerificationInfo(info));

    // Filled beforehand, with a closing zero, so that a call returning 0 can be shown to leave
    // both the buffer and the last error as they were.
    char buffer[4] = {'x', 'y', 'z', 0};
    CSP_SetLastError(0x1234);
    EXPECT_EQ(CadesFormatMessage(0, nullptr, 5, 0, buffer, sizeof buffer, nullptr), 0u);
    EXPECT_EQ(std::string(buffer), "xyz");
    EXPECT_EQ(CSP_GetLastError(), 0x1234u);
}

}  // namespace
