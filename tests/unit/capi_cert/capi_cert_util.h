// Helpers of the certificate-area tests: contexts of the test PKI held by owners, last-error
// checks.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "capi/wincrypt.h"
#include "pki_paths.h"

namespace capi_test {

using Bytes = std::vector<unsigned char>;

// Wraps raw CryptoAPI handles in unique_ptr owners, whose deleters call the matching free
// function, and builds such owners from files of the test PKI. The loaders read the bytes through
// pki, make a context and record a test failure if either step goes wrong, but they still return,
// so callers check the result themselves.
struct CertFree {
    void operator()(PCCERT_CONTEXT p) const { CertFreeCertificateContext(p); }
};
using Cert = std::unique_ptr<const CERT_CONTEXT, CertFree>;

struct CrlFree {
    void operator()(PCCRL_CONTEXT p) const { CertFreeCRLContext(p); }
};
using Crl = std::unique_ptr<const CRL_CONTEXT, CrlFree>;

struct StoreClose {
    void operator()(HCERTSTORE h) const { CertCloseStore(h, 0); }
};
using Store = std::unique_ptr<void, StoreClose>;

const DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

inline Bytes pki(const std::string& name) {
    // EXPECT and not ASSERT, since gtest's ASSERT macros need a function returning void; a missing
    // file is reported and comes back empty.
    Bytes b = trv_test::pki_bytes(name);
    EXPECT_FALSE(b.empty()) << "missing test PKI file " << name;
    return b;
}

inline Cert cert(const std::string& name) {
    Bytes der = pki(name + ".der");
    // The buffer is gone when this returns, which is fine because the context keeps its own copy
    // of the encoding.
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
    // Skips the tag and length octets: 04 14 followed by 20 bytes yields those 20 bytes.
    return Bytes(e->Value.pbData + 2, e->Value.pbData + e->Value.cbData);
}

}  // namespace capi_test
