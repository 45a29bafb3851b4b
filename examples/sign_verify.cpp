// The smallest host of the library: signs a file as an attached CAdES-BES with an RSA key, then
// verifies the signature as CAdES-BES and prints the verdict (with the error's text when it is not
// valid). The signer's certificate, its CA's and the chain's CRLs travel in the message, and the
// trust anchor goes into the platform home's Root store. Verification judges the chain now: it
// asks the OCSP responder the signer's certificate names, and takes the CRLs in the message when
// the responder cannot be reached. The part between the "README" marks is the README's snippet.
//
// Usage: sign_verify <file> <pki-dir>
//   pki-dir holds signer-rsa.{der,key.pem}, inter-rsa.der, root-rsa.der and the CRLs
//   inter-rsa.crl and root-rsa.crl (the test PKI of tests/pki; use your own key and chain alike).
// The platform home ($TROVANE_HOME) receives the key container and the trust anchor.
#include <cstdio>
#include <string>
#include <vector>

#include "trovane_cades.h"
#include "trovane_common.h"

namespace {

using Bytes = std::vector<unsigned char>;
const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The whole file, or false when it cannot be opened or read (a folder, a read error).
bool readFile(const std::string& path, Bytes& out) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    out.clear();
    unsigned char buffer[65536];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
        out.insert(out.end(), buffer, buffer + n);
    }
    bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

int fail(const char* what) {
    std::fprintf(stderr, "%s failed: 0x%08x\n", what, (unsigned)CSP_GetLastError());
    return 1;
}

PCCERT_CONTEXT loadCert(const std::string& file) {
    Bytes der;
    if (!readFile(file, der)) {
        return nullptr;
    }
    return CertCreateCertificateContext(kEncoding, der.data(), (DWORD)der.size());
}

PCCRL_CONTEXT loadCrl(const std::string& file) {
    Bytes der;
    if (!readFile(file, der)) {
        return nullptr;
    }
    return CertCreateCRLContext(kEncoding, der.data(), (DWORD)der.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <file> <pki-dir>\n", argv[0]);
        return 2;
    }
    const std::string pki = std::string(argv[2]) + "/";
    Bytes content;
    if (!readFile(argv[1], content)) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }

    // 1. The private key into a key container of the platform home (RSA: provider type 24, the
    //    default provider of the type); the certificate linked to it by a property.
    const char* container = "sign-verify-example";
    if (!trv_import_pkcs8_container(container, AT_KEYEXCHANGE, (pki + "signer-rsa.key.pem").c_str(),
                                    nullptr, nullptr, 0)) {
        return fail("importing the key");
    }
    PCCERT_CONTEXT signerCert = loadCert(pki + "signer-rsa.der");
    PCCERT_CONTEXT caCert = loadCert(pki + "inter-rsa.der");
    PCCERT_CONTEXT root = loadCert(pki + "root-rsa.der");
    PCCRL_CONTEXT crls[2] = {loadCrl(pki + "inter-rsa.crl"), loadCrl(pki + "root-rsa.crl")};
    if (signerCert == nullptr || caCert == nullptr || root == nullptr || crls[0] == nullptr ||
        crls[1] == nullptr) {
        return fail("reading the certificates and CRLs");
    }
    std::wstring containerW(container, container + std::char_traits<char>::length(container));
    CRYPT_KEY_PROV_INFO provInfo{&containerW[0], nullptr,       PROV_RSA_AES, 0, 0,
                                 nullptr,        AT_KEYEXCHANGE};
    if (!CertSetCertificateContextProperty(signerCert, CERT_KEY_PROV_INFO_PROP_ID, 0, &provInfo)) {
        return fail("linking the certificate to its key");
    }

    // 2. The trust anchor into the current user's Root store.
    HCERTSTORE rootStore =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    if (rootStore == nullptr ||
        !CertAddCertificateContextToStore(rootStore, root, CERT_STORE_ADD_USE_EXISTING, nullptr)) {
        return fail("trusting the root");
    }
    CertCloseStore(rootStore, 0);

    // 3. Sign as CAdES-BES, attached, SHA-256; 4. verify as CAdES-BES (dwCadesType 0 would ask for
    //    CAdES-X Long Type 1).
    const BYTE* pieces[1] = {content.data()};
    DWORD sizes[1] = {(DWORD)content.size()};
    // README: signing and verifying
    PCCERT_CONTEXT certs[] = {signerCert, caCert};  // the signer's certificate and its CA's
    CRYPT_SIGN_MESSAGE_PARA sign{};
    sign.cbSize = sizeof sign;
    sign.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    sign.pSigningCert = signerCert;
    sign.HashAlgorithm.pszObjId = const_cast<LPSTR>("2.16.840.1.101.3.4.2.1");  // SHA-256
    sign.cMsgCert = 2;  // without them in the message, verification finds no signer (stage 2)
    sign.rgpMsgCert = certs;
    sign.cMsgCrl = 2;  // the chain's CRLs, for a verifier that cannot reach the OCSP responder
    sign.rgpMsgCrl = crls;
    CADES_SIGN_PARA cades{};
    cades.dwSize = sizeof cades;
    cades.dwCadesType = CADES_BES;
    CADES_SIGN_MESSAGE_PARA signPara{sizeof signPara, &sign, &cades};
    PCRYPT_DATA_BLOB signature = nullptr;
    if (!CadesSignMessage(&signPara, FALSE /* attached */, 1, pieces, sizes, &signature)) {
        return fail("CadesSignMessage");
    }

    CRYPT_VERIFY_MESSAGE_PARA verify{};
    verify.cbSize = sizeof verify;
    verify.dwMsgAndCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    CADES_VERIFICATION_PARA form{};
    form.dwSize = sizeof form;
    form.dwCadesType = CADES_BES;  // the least form accepted (below)
    CADES_VERIFY_MESSAGE_PARA verifyPara{sizeof verifyPara, &verify, &form};
    PCRYPT_DATA_BLOB decoded = nullptr;  // the signed content
    PCADES_VERIFICATION_INFO info = nullptr;
    BOOL ok =
        CadesVerifyMessage(&verifyPara, 0, signature->pbData, signature->cbData, &decoded, &info);
    bool valid = ok && info->dwStatus == 0;
    if (!valid) {  // the reason, and the stage that failed (0 when none was reached)
        DWORD error = CSP_GetLastError();
        ATL::CStringW text = GetErrorMessage((int)error, 0);  // trovane_common.h
        std::printf("NOT valid: 0x%08x %ls (stage %u)\n", (unsigned)error, text.GetString(),
                    info != nullptr ? (unsigned)info->dwStatus : 0u);
    }
    CadesFreeVerificationInfo(info);
    // README: end
    std::printf("signed %zu bytes: a CAdES-BES of %u bytes\n", content.size(),
                (unsigned)signature->cbData);
    valid = valid && decoded != nullptr &&
            Bytes(decoded->pbData, decoded->pbData + decoded->cbData) == content;
    std::printf("verdict: %s\n", valid ? "valid" : "NOT valid");

    CadesFreeBlob(decoded);
    CadesFreeBlob(signature);
    CertFreeCRLContext(crls[0]);
    CertFreeCRLContext(crls[1]);
    CertFreeCertificateContext(root);
    CertFreeCertificateContext(caCert);
    CertFreeCertificateContext(signerCert);
    return valid ? 0 : 1;
}
