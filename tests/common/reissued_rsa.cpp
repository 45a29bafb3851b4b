// The reissued RSA chain's CAdES-BES (reissued_rsa.h). OpenSSL's headers before the CryptoAPI's,
// whose X509_NAME is a macro.
// clang-format off
#include <openssl/cms.h>
#include <openssl/x509.h>
#include "reissued_rsa.h"
// clang-format on

#include <fstream>

namespace trv_test {

// The openssl command makes the signature, then the library decodes the message, adds both CRLs
// and encodes it again. The CRLs go into a part of SignedData the signature does not cover, so it
// still verifies.
net_test::Bytes bes_with_crls(const ReissuedRsa& certs, const std::string& content) {
    const std::string in = home() + "/bes-content.bin", out = home() + "/bes.der";
    // The temporary stream closes at the end of this statement, so the content is on file before
    // openssl reads it.
    std::ofstream(in, std::ios::binary) << content;
    if (!net_test::openssl("cms -sign -cades -binary -nodetach -outform DER -md sha256 -in '" + in +
                           "' -signer '" + certs.signer_pem +
                           "' -inkey signer-rsa.key.pem -certfile '" + certs.inter_pem +
                           "' -out '" + out + "'")) {
        return {};
    }
    net_test::Bytes der = net_test::read_file(out);
    const unsigned char* p = der.data();
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
    bool ok = cms != nullptr;
    for (const char* ca : {"inter-rsa", "root-rsa"}) {
        net_test::Bytes crlDer = net_test::read_file(pki_file(std::string(ca) + ".crl"));
        const unsigned char* q = crlDer.data();
        X509_CRL* crl = d2i_X509_CRL(nullptr, &q, static_cast<long>(crlDer.size()));
        // Once ok is false the && chain skips CMS_add1_crl, so it never sees a null message or
        // CRL. The message takes its own reference, so crl is freed here either way.
        ok = ok && crl != nullptr && CMS_add1_crl(cms, crl) == 1;
        X509_CRL_free(crl);
    }
    unsigned char* encoded = nullptr;
    // Given a null pointer, i2d allocates the buffer itself, hence the OPENSSL_free after copying.
    const int n = ok ? i2d_CMS_ContentInfo(cms, &encoded) : -1;
    CMS_ContentInfo_free(cms);
    if (n <= 0) {
        return {};
    }
    net_test::Bytes message(encoded, encoded + n);
    OPENSSL_free(encoded);
    return message;
}

}  // namespace trv_test
