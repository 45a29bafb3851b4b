// The smallest host of the library: signs a file as an attached CAdES-BES with an RSA key, then
// verifies the signature as CAdES-BES and prints the verdict. Needs no network: the chain's CRLs
// travel in the message, and the trust anchor goes into the platform home's Root store.
//
// Usage: sign_verify <file> <pki-dir>
//   pki-dir holds signer-rsa.{der,key.pem}, inter-rsa.der, root-rsa.der and the CRLs
//   inter-rsa.crl and root-rsa.crl (the test PKI of tests/pki; use your own key and chain alike).
// The platform home ($TROVANE_HOME) receives the key container and the trust anchor.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "trovane_cades.h"

namespace {

using Bytes = std::vector<unsigned char>;
const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

bool readFile(const std::string& path, Bytes& out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return !f.bad();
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
    PCCERT_CONTEXT signer = loadCert(pki + "signer-rsa.der");
    PCCERT_CONTEXT inter = loadCert(pki + "inter-rsa.der");
    PCCERT_CONTEXT root = loadCert(pki + "root-rsa.der");
    PCCRL_CONTEXT crls[2] = {loadCrl(pki + "inter-rsa.crl"), loadCrl(pki + "root-rsa.crl")};
    if (signer == nullptr || inter == nullptr || root == nullptr || crls[0] == nullptr ||
        crls[1] == nullptr) {
        return fail("reading the certificates and CRLs");
    }
    std::wstring containerW(container, container + std::char_traits<char>::length(container));
    CRYPT_KEY_PROV_INFO provInfo{&containerW[0], nullptr,       PROV_RSA_AES, 0, 0,
                                 nullptr,        AT_KEYEXCHANGE};
    if (!CertSetCertificateContextProperty(signer, CERT_KEY_PROV_INFO_PROP_ID, 0, &provInfo)) {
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

    // 3. Sign: CAdES-BES, attached, SHA-256, with the chain and its CRLs in the message.
    CRYPT_SIGN_MESSAGE_PARA sign{};
    sign.cbSize = sizeof sign;
    sign.dwMsgEncodingType = kEncoding;
    sign.pSigningCert = signer;
    sign.HashAlgorithm.pszObjId = const_cast<LPSTR>("2.16.840.1.101.3.4.2.1");
    PCCERT_CONTEXT certs[2] = {signer, inter};
    sign.cMsgCert = 2;
    sign.rgpMsgCert = certs;
    sign.cMsgCrl = 2;
    sign.rgpMsgCrl = crls;
    CADES_SIGN_PARA cades{};
    cades.dwSize = sizeof cades;
    cades.dwCadesType = CADES_BES;
    CADES_SIGN_MESSAGE_PARA signPara{sizeof signPara, &sign, &cades};
    const BYTE* pieces[1] = {content.data()};
    DWORD sizes[1] = {(DWORD)content.size()};
    PCRYPT_DATA_BLOB signature = nullptr;
    if (!CadesSignMessage(&signPara, FALSE, 1, pieces, sizes, &signature)) {
        return fail("CadesSignMessage");
    }
    std::printf("signed %zu bytes: a CAdES-BES of %u bytes\n", content.size(),
                (unsigned)signature->cbData);

    // 4. Verify as CAdES-BES (dwCadesType 0 would ask for CAdES-X Long Type 1).
    CRYPT_VERIFY_MESSAGE_PARA verify{};
    verify.cbSize = sizeof verify;
    verify.dwMsgAndCertEncodingType = kEncoding;
    CADES_VERIFICATION_PARA cadesVerify{};
    cadesVerify.dwSize = sizeof cadesVerify;
    cadesVerify.dwCadesType = CADES_BES;
    CADES_VERIFY_MESSAGE_PARA verifyPara{sizeof verifyPara, &verify, &cadesVerify};
    PCRYPT_DATA_BLOB decoded = nullptr;
    PCADES_VERIFICATION_INFO info = nullptr;
    BOOL ok =
        CadesVerifyMessage(&verifyPara, 0, signature->pbData, signature->cbData, &decoded, &info);
    DWORD error = ok ? 0 : CSP_GetLastError();
    bool valid = ok && info != nullptr && info->dwStatus == 0 && decoded != nullptr &&
                 Bytes(decoded->pbData, decoded->pbData + decoded->cbData) == content;
    if (valid) {
        std::printf("verdict: valid\n");
    } else {
        std::printf("verdict: NOT valid (error 0x%08x, stage %u)\n", (unsigned)error,
                    info != nullptr ? (unsigned)info->dwStatus : 0u);
    }

    CadesFreeVerificationInfo(info);
    CadesFreeBlob(decoded);
    CadesFreeBlob(signature);
    CertFreeCRLContext(crls[0]);
    CertFreeCRLContext(crls[1]);
    CertFreeCertificateContext(root);
    CertFreeCertificateContext(inter);
    CertFreeCertificateContext(signer);
    return valid ? 0 : 1;
}
