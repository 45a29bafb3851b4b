// The signing-time chain check over the test PKI: the chain is built now by the default engine
// from the system stores, its revocation asked of the local peers, and judged for signing. The
// verdicts must not depend on whether the host installed the engine's chain policies before.
// OpenSSL's and the system's headers (over the type library, whose X509_NAME the CryptoAPI
// redefines) first.
// clang-format off
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include "asn1/signing_cert_id.h"
// clang-format on

#include <gtest/gtest.h>

#include <ctime>
#include <functional>

#include "chain_util.h"
#include "trovane_validation.h"
#include "util/owner.h"
#include "validation/checks/signer_chain.h"

using namespace chain_test;

namespace {

using X509Ptr = Trovane::unique_c_ptr<X509, X509_free>;
using KeyPtr = Trovane::unique_c_ptr<EVP_PKEY, EVP_PKEY_free>;
using TimePtr = Trovane::unique_c_ptr<ASN1_TIME, ASN1_TIME_free>;

void add_to_system_store(const wchar_t* name, PCCERT_CONTEXT cert) {
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, name);
    ASSERT_NE(store, nullptr) << std::hex << CSP_GetLastError();
    EXPECT_TRUE(
        CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    CertCloseStore(store, 0);
}

// signer-rsa issued again by inter-rsa (same serial, names and extensions) after an edit: a
// signer that differs from the valid one in one respect only.
Cert reissued_signer(const std::function<void(X509*)>& edit) {
    Bytes der = capi_test::pki("signer-rsa.der");
    const unsigned char* p = der.data();
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    std::string path = trv_test::pki_file("inter-rsa.key.pem");
    Trovane::unique_c_ptr<BIO, BIO_free> bio(BIO_new_file(path.c_str(), "r"));
    KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    EXPECT_TRUE(x && key);
    if (!x || !key) {
        return Cert();
    }
    edit(x.get());
    EXPECT_GT(X509_sign(x.get(), key.get(), EVP_sha256()), 0);
    unsigned char* out = nullptr;
    int n = i2d_X509(x.get(), &out);
    Bytes encoded(out, out + (n > 0 ? n : 0));
    OPENSSL_free(out);
    return cert_of(encoded);
}

Cert not_yet_valid_signer() {
    return reissued_signer([](X509* x) {
        TimePtr start(ASN1_TIME_adj(nullptr, time(nullptr), 365, 0));
        X509_set1_notBefore(x, start.get());
    });
}

// A private-key usage period of 2025-01-01 to 2025-07-01 (extension 2.5.29.16).
Cert key_period_over_signer() {
    return reissued_signer([](X509* x) {
        static const unsigned char kPeriod[] = {0x30, 0x22, 0x80, 0x0f, '2', '0', '2', '5', '0',
                                                '1',  '0',  '1',  '0',  '0', '0', '0', '0', '0',
                                                'Z',  0x81, 0x0f, '2',  '0', '2', '5', '0', '7',
                                                '0',  '1',  '0',  '0',  '0', '0', '0', '0', 'Z'};
        ASN1_OBJECT* oid = OBJ_txt2obj("2.5.29.16", 1);
        ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(value, kPeriod, sizeof kPeriod);
        X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, value);
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
        ASN1_OCTET_STRING_free(value);
        ASN1_OBJECT_free(oid);
    });
}

}  // namespace

TEST(SigningTimeChainCheck, SameVerdictsWithOrWithoutThePoliciesInstalled) {
    // Both hierarchies of the test PKI are trusted; the second hierarchy of the path-validation
    // cases is known only as intermediates would be, so its root is not trusted.
    add_to_system_store(L"Root", capi_test::cert("root-rsa").get());
    add_to_system_store(L"Root", capi_test::cert("root-gost").get());
    add_to_system_store(L"CA", capi_test::cert("inter-rsa").get());
    add_to_system_store(L"CA", capi_test::cert("inter-gost").get());
    add_to_system_store(L"CA", pathval_cert("root2").get());
    add_to_system_store(L"CA", pathval_cert("inter2").get());
    struct Case {
        const char* name;
        Cert cert;
        DWORD policy_error;
    };
    const Case cases[] = {
        {"valid GOST", capi_test::cert("signer-gost2012-256"), 0},
        {"valid RSA", capi_test::cert("signer-rsa"), 0},
        {"expired GOST", capi_test::cert("expired-gost"), DWORD(CERT_E_EXPIRED)},
        {"expired RSA", capi_test::cert("expired-rsa"), DWORD(CERT_E_EXPIRED)},
        {"not yet valid", not_yet_valid_signer(), DWORD(CERT_E_EXPIRED)},
        {"revoked GOST", capi_test::cert("revoked-gost"), DWORD(CRYPT_E_REVOKED)},
        {"revoked RSA", capi_test::cert("revoked-rsa"), DWORD(CRYPT_E_REVOKED)},
        {"untrusted root", pathval_cert("ee2"), DWORD(CERT_E_UNTRUSTEDROOT)},
        {"private-key usage period over", key_period_over_signer(), DWORD(CERT_E_EXPIRED)},
        {"key for encipherment only", capi_test::cert("kx-rsa"), DWORD(CERT_E_WRONG_USAGE)},
    };
    // Nothing in this program has installed the signature policy before the first check.
    Chain any = build(nullptr, capi_test::cert("signer-rsa").get(), day(2026, 1, 1));
    CERT_CHAIN_POLICY_STATUS probe{sizeof probe, 0, 0, 0, nullptr};
    ASSERT_FALSE(CertVerifyCertificateChainPolicy(TRV_CERT_CHAIN_POLICY_SIGNATURE, any.get(),
                                                  nullptr, &probe));
    for (bool installed : {false, true}) {
        if (installed) {
            ASSERT_TRUE(TrvRegisterChainPolicies());
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (installed ? ", policies installed" : ""));
            ATL2::CCertContext holder;
            holder.AttachCopy(c.cert.get());
            unsigned int policy_error = 0xFFFFFFFF;
            EXPECT_EQ(IsCertChainValidForSignatureOnTimeNow(holder, &policy_error), S_OK);
            EXPECT_EQ(policy_error, c.policy_error) << std::hex << policy_error;
        }
    }
}
