// CadesSignMessage and CadesMsgOpenToEncode: CAdES-BES over content in pieces, attached and
// detached, for the four signers, verified by openssl cms; the attributes CAdES-BES adds.
// The platform's container header first: it brings OpenSSL's X.509 names, which the CryptoAPI
// headers below shadow with a macro.
// clang-format off
#include "capi/csp/prov_container.h"
// clang-format on
#include "cades_test_util.h"
#include "trovane_cades.h"
#include "trovane_tsp.h"
#include "trovane_validation.h"

using namespace msg_test;

namespace {

const Bytes kContent(7000, 0x3C);

bool openssl_verifies(const Bytes& msg, bool detached) {
    return cades_test::openssl_cms_verifies("msg", msg, detached ? &kContent : nullptr, kContent);
}

TEST(CadesSignMessage, BesAttachedAndDetachedVerifyWithOpenssl) {
    for (const SignerCase& sc : kSigners) {
        Signer s(sc);
        for (bool detached : {false, true}) {
            SCOPED_TRACE(std::string(sc.cert) + (detached ? " detached" : " attached"));
            CRYPT_SIGN_MESSAGE_PARA sign{};
            sign.cbSize = sizeof sign;
            sign.dwMsgEncodingType = kEnc;
            sign.pSigningCert = s.cert.get();
            sign.HashAlgorithm.pszObjId = const_cast<LPSTR>(sc.hashOid);
            PCCERT_CONTEXT certs[1] = {s.cert.get()};
            sign.cMsgCert = 1;
            sign.rgpMsgCert = certs;
            _CADES_SIGN_PARA cades{};
            cades.dwSize = sizeof cades;
            cades.dwCadesType = CADES_BES;
            CADES_SIGN_MESSAGE_PARA para{sizeof para, &sign, &cades};
            // Three pieces; the signature is over their concatenation.
            const BYTE* pieces[3] = {kContent.data(), kContent.data() + 1000,
                                     kContent.data() + 1001};
            DWORD sizes[3] = {1000, 1, (DWORD)kContent.size() - 1001};
            PCRYPT_DATA_BLOB blob = nullptr;
            ASSERT_TRUE(CadesSignMessage(&para, detached, 3, pieces, sizes, &blob))
                << std::hex << CSP_GetLastError();
            Bytes msg(blob->pbData, blob->pbData + blob->cbData);
            CadesFreeBlob(blob);
            EXPECT_TRUE(openssl_verifies(msg, detached))
                << read_file(temp_path("openssl.log")).data();
            Msg m = decode(msg, detached ? &kContent : nullptr);
            Bytes attrs = param(m.get(), CMSG_SIGNER_AUTH_ATTR_PARAM);
            auto* a = reinterpret_cast<const CRYPT_ATTRIBUTES*>(attrs.data());
            EXPECT_EQ(a->cAttr, 4u);  // content type, digest, signing-certificate-v2, time
            EXPECT_NE(CertFindAttribute("1.2.840.113549.1.9.16.2.47", a->cAttr, a->rgAttr),
                      nullptr);
        }
    }
}

TEST(CadesSignMessage, Sha1IdentifierAndRefusals) {
    Signer rsa(kSigners[3]);
    CRYPT_SIGN_MESSAGE_PARA sign{};
    sign.cbSize = sizeof sign;
    sign.dwMsgEncodingType = kEnc;
    sign.pSigningCert = rsa.cert.get();
    sign.HashAlgorithm.pszObjId = const_cast<LPSTR>(rsa.sc->hashOid);
    _CADES_SIGN_PARA cades{};
    cades.dwSize = sizeof cades;
    cades.dwCadesType = CADES_BES;
    cades.szHashAlgorithm = "1.3.14.3.2.26";
    CADES_SIGN_MESSAGE_PARA para{sizeof para, &sign, &cades};
    const BYTE* pieces[1] = {kContent.data()};
    DWORD sizes[1] = {(DWORD)kContent.size()};
    PCRYPT_DATA_BLOB blob = nullptr;
    ASSERT_TRUE(CadesSignMessage(&para, FALSE, 1, pieces, sizes, &blob));
    Msg m = decode(Bytes(blob->pbData, blob->pbData + blob->cbData));
    CadesFreeBlob(blob);
    Bytes attrs = param(m.get(), CMSG_SIGNER_AUTH_ATTR_PARAM);
    auto* a = reinterpret_cast<const CRYPT_ATTRIBUTES*>(attrs.data());
    EXPECT_NE(CertFindAttribute("1.2.840.113549.1.9.16.2.12", a->cAttr, a->rgAttr), nullptr);

    cades.dwCadesType = CADES_DEFAULT;  // CAdES-X Long Type 1, and no time-stamp service named
    EXPECT_FALSE(CadesSignMessage(&para, FALSE, 1, pieces, sizes, &blob));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)TSP_E_NO_ADDRESS);
    cades.dwCadesType = CADES_BES;
    sign.pSigningCert = nullptr;
    EXPECT_FALSE(CadesSignMessage(&para, FALSE, 1, pieces, sizes, &blob));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
    EXPECT_FALSE(CadesSignMessage(nullptr, FALSE, 1, pieces, sizes, &blob));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);

    // CadesMsgOpenToEncode's own checks.
    EXPECT_EQ(CadesMsgOpenToEncode(kEnc, 0, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
    CMSG_SIGNER_ENCODE_INFO signers[2] = {rsa.info(), rsa.info()};
    CMSG_SIGNED_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    info.cSigners = 2;
    info.rgSigners = signers;
    PCCERT_CONTEXT certs[1] = {rsa.cert.get()};
    _CADES_ENCODE_INFO encode{sizeof encode, &info, 1, certs, 0, nullptr};
    EXPECT_EQ(CadesMsgOpenToEncode(kEnc, 0, &encode, nullptr, nullptr), nullptr);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);  // cSignerCerts 1 for two signers
    // A certificate whose key is not the signer's is passed over; none other is found.
    Cert other = capi_test::cert("signer-gost2012-256");
    PCCERT_CONTEXT wrong[1] = {other.get()};
    info.cSigners = 1;
    _CADES_ENCODE_INFO encodeWrong{sizeof encodeWrong, &info, 1, wrong, 0, nullptr};
    EXPECT_EQ(CadesMsgOpenToEncode(kEnc, 0, &encodeWrong, nullptr, nullptr), nullptr);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_SIGNER_NOT_FOUND);
}

// With the signer's chain check asked for, an expired signer is refused though the chain
// policies are installed and its root trusted; a valid signer of the same hierarchy signs.
TEST(CadesSignMessage, ChainCheckRefusesAnExpiredSigner) {
    ASSERT_TRUE(TrvRegisterChainPolicies());
    // The check builds the chain from the system stores only.
    for (const auto& [store, cert] :
         {std::pair{L"Root", "root-gost"}, std::pair{L"CA", "inter-gost"}}) {
        HCERTSTORE h =
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, store);
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(CertAddCertificateContextToStore(h, capi_test::cert(cert).get(),
                                                     CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
        CertCloseStore(h, 0);
    }
    const SignerCase expired = {"expired-gost", PROV_GOST_2012_256, nullptr, "1.2.643.7.1.1.2.2",
                                "md_gost12_256"};
    struct Row {
        const SignerCase* signer;
        DWORD error;  // 0: signed
    };
    for (const Row& r : {Row{&kSigners[1], 0}, Row{&expired, DWORD(CERT_E_EXPIRED)}}) {
        SCOPED_TRACE(r.signer->cert);
        Signer s(*r.signer);
        CRYPT_SIGN_MESSAGE_PARA sign{};
        sign.cbSize = sizeof sign;
        sign.dwMsgEncodingType = kEnc;
        sign.pSigningCert = s.cert.get();
        sign.HashAlgorithm.pszObjId = const_cast<LPSTR>(r.signer->hashOid);
        CADES_SIGN_OPTIONS_PARA options{sizeof options, CADES_OPTION_CHECK_CHAIN_NOW};
        _CADES_SIGN_PARA cades{};
        cades.dwSize = sizeof cades;
        cades.dwCadesType = CADES_BES;
        cades.pOptionsPara = &options;
        CADES_SIGN_MESSAGE_PARA para{sizeof para, &sign, &cades};
        const BYTE* pieces[1] = {kContent.data()};
        DWORD sizes[1] = {(DWORD)kContent.size()};
        PCRYPT_DATA_BLOB blob = nullptr;
        CSP_SetLastError(0);
        BOOL ok = CadesSignMessage(&para, FALSE, 1, pieces, sizes, &blob);
        EXPECT_EQ(ok, r.error == 0) << std::hex << CSP_GetLastError();
        if (ok) {
            CadesFreeBlob(blob);
        } else {
            EXPECT_EQ(CSP_GetLastError(), r.error) << std::hex << CSP_GetLastError();
        }
    }
}

// Every CadesSignMessage acquires the key anew and compares the container's public key with the
// certificate's: neither parses the private key again once it has been read, and what is signed
// with the key read before verifies.
TEST(CadesSignMessage, RepeatedSigningParsesTheKeyOnce) {
    for (const SignerCase& sc : kSigners) {
        SCOPED_TRACE(sc.cert);
        Signer s(sc);
        cades_test::SignPara p(s);
        const BYTE* pieces[1] = {kContent.data()};
        DWORD sizes[1] = {(DWORD)kContent.size()};
        Bytes msg;
        uint64_t before = 0;
        for (int i = 0; i < 4; ++i) {
            if (i == 1) {
                before = trv::capi::container_key_parses();
            }
            PCRYPT_DATA_BLOB blob = nullptr;
            ASSERT_TRUE(CadesSignMessage(&p.para, FALSE, 1, pieces, sizes, &blob))
                << std::hex << CSP_GetLastError();
            msg.assign(blob->pbData, blob->pbData + blob->cbData);
            CadesFreeBlob(blob);
        }
        EXPECT_EQ(trv::capi::container_key_parses(), before);
        EXPECT_TRUE(openssl_verifies(msg, false)) << read_file(temp_path("openssl.log")).data();
    }
}

}  // namespace
