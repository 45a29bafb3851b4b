// Documents and XPath strings from outside through XadesSign: the input is one byte that chooses
// the form and whether XAdES-BES properties are written, then an XPath expression, a NUL byte and
// the document (no NUL: the rest is the document). The signer is
// an RSA key made at start-up with a self-signed certificate. Failures are expected; a failure
// without a last error, a success without a document, crashes, leaks and undefined behaviour are
// not.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "trovane_xades.h"

namespace {

// A self-signed RSA-2048 certificate whose key sits in a container of a fresh platform home.
PCCERT_CONTEXT signer() {
    static PCCERT_CONTEXT cert = [] {
        char home[] = "/tmp/trv-fuzz-xades-XXXXXX";
        if (mkdtemp(home) == nullptr) {
            std::abort();
        }
        setenv("TROVANE_HOME", home, 1);
        EVP_PKEY* key = EVP_RSA_gen(2048);
        X509* x = X509_new();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
        auto* name = X509_get_subject_name(x);  // X509_NAME is a CryptoAPI macro here
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("fuzz"), -1, -1, 0);
        X509_set_issuer_name(x, name);
        X509_set_pubkey(x, key);
        X509_sign(x, key, EVP_sha256());
        std::string keyPath = std::string(home) + "/key.pem";
        FILE* f = std::fopen(keyPath.c_str(), "w");
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
        unsigned char* der = nullptr;
        int derLen = i2d_X509(x, &der);
        PCCERT_CONTEXT c = CertCreateCertificateContext(fuzz::kEnc, der, (DWORD)derLen);
        OPENSSL_free(der);
        X509_free(x);
        EVP_PKEY_free(key);
        if (c == nullptr || !trv_import_pkcs8_container("fuzz-signer", AT_KEYEXCHANGE,
                                                        keyPath.c_str(), nullptr, nullptr, 0)) {
            std::abort();
        }
        wchar_t container[] = L"fuzz-signer";
        wchar_t provider[] = L"Microsoft Enhanced RSA and AES Cryptographic Provider";
        CRYPT_KEY_PROV_INFO info{container, provider, PROV_RSA_AES, 0, 0, nullptr, AT_KEYEXCHANGE};
        CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
        return c;
    }();
    return cert;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const DWORD choice = data[0];
    ++data;
    --size;
    const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    std::string xpath;
    const uint8_t* doc = data;
    size_t docSize = size;
    if (nul != nullptr) {
        xpath.assign(reinterpret_cast<const char*>(data), nul - data);
        doc = nul + 1;
        docSize = size - (nul - data) - 1;
    }
    XADES_SIGN_PARA para{};
    para.dwSize = sizeof para;
    para.dwSignatureType = (choice % 3) | ((choice & 4) ? XADES_BES : XADES_XMLDSIG);
    para.pSignerCert = signer();
    para.szDigestMethod = "http://www.w3.org/2001/04/xmlenc#sha256";
    para.szSignatureMethod = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
    XADES_SIGN_MESSAGE_PARA message{sizeof message, &para};
    PCRYPT_DATA_BLOB out = nullptr;
    CSP_SetLastError(0);
    if (XadesSign(&message, nul != nullptr ? xpath.c_str() : nullptr, FALSE, doc, (DWORD)docSize,
                  &out)) {
        if (out == nullptr || out->cbData == 0) {
            std::abort();
        }
        XadesFreeBlob(out);
    } else {
        fuzz::check_failure("XadesSign");
    }
    return 0;
}
