// Helpers of the certificate tests (CryptoAPI and its owners): contexts of the test PKI, last-error
// checks.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capi/wincrypt.h"
#include "pki_paths.h"
#include "util/capi_owner.h"

namespace capi_test {

using Bytes = std::vector<unsigned char>;

using Cert = Trovane::cert_ptr;
using Crl = Trovane::crl_ptr;

inline void close_store(HCERTSTORE h) noexcept {
    CertCloseStore(h, 0);
}
using Store = Trovane::unique_c_ptr<void, close_store>;

const DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

inline Bytes pki(const std::string& name) {
    Bytes b = trv_test::pki_bytes(name);
    EXPECT_FALSE(b.empty()) << "missing test PKI file " << name;
    return b;
}

inline Cert cert(const std::string& name) {
    Bytes der = pki(name + ".der");
    Cert c(CertCreateCertificateContext(kEnc, der.data(), (DWORD)der.size()));
    EXPECT_NE(c, nullptr) << name << " error " << std::hex << CSP_GetLastError();
    return c;
}

inline Crl crl(const std::string& name) {
    Bytes der = pki(name + ".crl");
    Crl c(CertCreateCRLContext(kEnc, der.data(), (DWORD)der.size()));
    EXPECT_NE(c, nullptr) << name << " error " << std::hex << CSP_GetLastError();
    return c;
}

inline Store memory_store() {
    return Store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
}

// Puts a certificate of the test PKI into a system store of the current user ("Root", "CA").
inline void add_to_store(const wchar_t* name, const char* certName) {
    Cert c = cert(certName);
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, name);
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(
        CertAddCertificateContextToStore(store, c.get(), CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    CertCloseStore(store, 0);
}

// Trusts the RSA root of the test PKI and makes its intermediate known.
inline void trust_rsa_hierarchy() {
    add_to_store(L"Root", "root-rsa");
    add_to_store(L"CA", "inter-rsa");
}

inline Bytes blob_bytes(const CRYPTOAPI_BLOB& b) {
    return Bytes(b.pbData, b.pbData + b.cbData);
}

inline Bytes sha1_of(PCCERT_CONTEXT c) {
    Bytes h(20);
    DWORD n = 20;
    EXPECT_TRUE(
        CryptHashCertificate(0, CALG_SHA1, 0, c->pbCertEncoded, c->cbCertEncoded, h.data(), &n));
    return h;
}

// The subject key identifier of a certificate (its extension holds OCTET STRING, short form).
inline Bytes ski_of(PCCERT_CONTEXT c) {
    PCERT_EXTENSION e = CertFindExtension(szOID_SUBJECT_KEY_IDENTIFIER, c->pCertInfo->cExtension,
                                          c->pCertInfo->rgExtension);
    EXPECT_NE(e, nullptr);
    if (e == nullptr || e->Value.cbData < 2) {
        return Bytes();
    }
    return Bytes(e->Value.pbData + 2, e->Value.pbData + e->Value.cbData);
}

// A key of the test PKI in a key container named after the certificate, and the property that
// links the certificate to it.
struct KeyCase {
    const char* cert;
    DWORD provType;
    const wchar_t* provName;
    ALG_ID hashAlg;
};
const KeyCase kKeyCases[] = {
    {"signer-gost2012-256", PROV_GOST_2012_256, nullptr, CALG_GR3411_2012_256},
    {"signer-gost2001", PROV_GOST_2001_DH, nullptr, CALG_GR3411},
    {"signer-rsa", PROV_RSA_AES, L"Microsoft Enhanced RSA and AES Cryptographic Provider",
     CALG_SHA_256},
};

inline std::wstring widen(const char* s) {
    return std::wstring(s, s + strlen(s));
}

inline void import_key(const KeyCase& k) {
    std::string key = trv_test::pki_file(std::string(k.cert) + ".key.pem");
    ASSERT_TRUE(
        trv_import_pkcs8_container(k.cert, AT_KEYEXCHANGE, key.c_str(), nullptr, nullptr, 0))
        << k.cert << " " << std::hex << CSP_GetLastError();
}

inline void link_key(PCCERT_CONTEXT c, const KeyCase& k) {
    std::wstring container = widen(k.cert);
    CRYPT_KEY_PROV_INFO info{container.data(), (LPWSTR)k.provName, k.provType, 0, 0,
                             nullptr,          AT_KEYEXCHANGE};
    ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
}

// Acquires the certificate's private key, signs, and checks the signature with the certificate's
// public key in a verify-only context.
inline void sign_and_verify(PCCERT_CONTEXT c, const KeyCase& k, DWORD flags) {
    HCRYPTPROV prov = 0;
    DWORD spec = 0;
    BOOL callerFree = FALSE;
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(c, flags, nullptr, &prov, &spec, &callerFree))
        << k.cert << " " << std::hex << CSP_GetLastError();
    EXPECT_EQ(spec, (DWORD)AT_KEYEXCHANGE);
    EXPECT_TRUE(callerFree);
    const BYTE data[] = "to be signed";
    HCRYPTHASH h = 0;
    ASSERT_TRUE(CryptCreateHash(prov, k.hashAlg, 0, 0, &h));
    ASSERT_TRUE(CryptHashData(h, data, sizeof data, 0));
    DWORD n = 0;
    ASSERT_TRUE(CryptSignHashA(h, spec, nullptr, 0, nullptr, &n));
    Bytes sig(n);
    ASSERT_TRUE(CryptSignHashA(h, spec, nullptr, 0, sig.data(), &n))
        << std::hex << CSP_GetLastError();
    CryptDestroyHash(h);
    CryptReleaseContext(prov, 0);

    HCRYPTPROV verify = 0;
    ASSERT_TRUE(
        CryptAcquireContextW(&verify, nullptr, k.provName, k.provType, CRYPT_VERIFYCONTEXT));
    HCRYPTKEY pub = 0;
    ASSERT_TRUE(CryptImportPublicKeyInfo(verify, kEnc, &c->pCertInfo->SubjectPublicKeyInfo, &pub));
    ASSERT_TRUE(CryptCreateHash(verify, k.hashAlg, 0, 0, &h));
    ASSERT_TRUE(CryptHashData(h, data, sizeof data, 0));
    EXPECT_TRUE(CryptVerifySignatureA(h, sig.data(), n, pub, nullptr, 0)) << k.cert;
    CryptDestroyHash(h);
    CryptDestroyKey(pub);
    CryptReleaseContext(verify, 0);
}

// What a CRL says apart from when it was issued, its number and its signature: its issuer and its
// entries. The local services issue a CA's CRL afresh as they are asked, so the bytes differ
// from the generated file's while the content is the same.
inline std::string crl_content(const CRL_CONTEXT* crl) {
    if (crl == nullptr) {
        return "not a CRL";
    }
    auto hex = [](const BYTE* d, DWORD n) {
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (DWORD i = 0; i < n; ++i) {
            out += digits[d[i] >> 4];
            out += digits[d[i] & 15];
        }
        return out;
    };
    const CRL_INFO& info = *crl->pCrlInfo;
    std::string out = "issuer " + hex(info.Issuer.pbData, info.Issuer.cbData);
    for (DWORD i = 0; i < info.cCRLEntry; ++i) {
        const CRL_ENTRY& e = info.rgCRLEntry[i];
        out += " entry " + hex(e.SerialNumber.pbData, e.SerialNumber.cbData) + " at " +
               std::to_string(e.RevocationDate.dwHighDateTime) + "." +
               std::to_string(e.RevocationDate.dwLowDateTime);
        for (DWORD k = 0; k < e.cExtension; ++k) {
            out += std::string(" ") + e.rgExtension[k].pszObjId + "=" +
                   hex(e.rgExtension[k].Value.pbData, e.rgExtension[k].Value.cbData);
        }
    }
    return out;
}

inline std::string crl_content(const Bytes& der) {
    PCCRL_CONTEXT crl = CertCreateCRLContext(X509_ASN_ENCODING, der.data(), (DWORD)der.size());
    std::string out = crl_content(crl);
    if (crl != nullptr) {
        CertFreeCRLContext(crl);
    }
    return out;
}

// A row of the tables of folders and files that others may write: the mode and owner the path is
// given, and how the trace line about not reading it begins (null: it is read).
struct ModeCase {
    const char* what;
    const std::string& path;
    mode_t mode;
    uid_t owner;
    const char* trace;
};
const uid_t kOtherUser = 65534;  // nobody: owners other than root can be given only by root

// Whether the captured trace holds the line that names a folder or file not read (named: how the
// line begins, "store folder <path>" say) and says why: another owner, or a write bit.
inline ::testing::AssertionResult says_why_unread(const std::string& trace,
                                                  const std::string& named, bool otherOwner) {
    const size_t at = trace.find(named);
    if (at == std::string::npos) {
        return ::testing::AssertionFailure() << "no line names " << named << ":\n" << trace;
    }
    const std::string line = trace.substr(at, trace.find('\n', at) - at);
    if (line.find(otherOwner ? "owns" : "may write") == std::string::npos) {
        return ::testing::AssertionFailure() << "not why: " << line;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace capi_test
