// The test PKI's RSA intermediate and signer issued again (same keys and names, serials of their
// own) with the OCSP and CRL addresses a test chooses, so that a whole verification meets
// responders of the test's own (a silent or refusing listener). root-rsa's and inter-rsa's CRLs
// still judge them: the names and keys are those the CRLs are issued for.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "capi_cert_util.h"
#include "net_test_util.h"
#include "test_home.h"

namespace trv_test {

struct ReissuedRsa {
    std::string inter_pem;   // file of the intermediate (PEM)
    std::string signer_pem;  // file of the signer (PEM)
    capi_test::Cert inter;
    capi_test::Cert signer;
};

// Issues both, the intermediate's addresses naming ocsp_origin/ocsp/root-rsa and
// crl_origin/crl/root-rsa.crl, the signer's ocsp_origin/ocsp/inter-rsa and
// crl_origin/crl/inter-rsa.crl (origins as "http://127.0.0.1:<port>"); files in the test home.
inline void reissue_rsa(const std::string& ocsp_origin, const std::string& crl_origin,
                        ReissuedRsa& out) {
    const std::string dir = home() + "/reissued-";
    const struct {
        const char* name;
        const char* issuer_pem;
        const char* issuer_key;
        const char* serial;
        const char* profile;
        const char* above;
    } certs[] = {
        {"inter-rsa", "root-rsa.pem", "root-rsa.key.pem", "0x2F01",
         "basicConstraints = critical,CA:TRUE,pathlen:0\n"
         "keyUsage = critical,keyCertSign,cRLSign\n",
         "root-rsa"},
        {"signer-rsa", nullptr, "inter-rsa.key.pem", "0x2F02",
         "keyUsage = critical,digitalSignature,nonRepudiation\n", "inter-rsa"},
    };
    for (const auto& c : certs) {
        const std::string file = dir + c.name;
        std::FILE* ext = std::fopen((file + ".ext").c_str(), "w");
        ASSERT_NE(ext, nullptr);
        std::fprintf(ext,
                     "%ssubjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n"
                     "authorityInfoAccess = OCSP;URI:%s/ocsp/%s\n"
                     "crlDistributionPoints = URI:%s/crl/%s.crl\n",
                     c.profile, ocsp_origin.c_str(), c.above, crl_origin.c_str(), c.above);
        std::fclose(ext);
        const std::string issuer = c.issuer_pem != nullptr ? c.issuer_pem : dir + "inter-rsa.pem";
        ASSERT_TRUE(net_test::openssl(std::string("x509 -x509toreq -in ") + c.name +
                                      ".pem -signkey " + c.name + ".key.pem -out '" + file +
                                      ".csr'"));
        ASSERT_TRUE(net_test::openssl("x509 -req -sha256 -in '" + file + ".csr' -CA '" + issuer +
                                      "' -CAkey " + c.issuer_key + " -set_serial " + c.serial +
                                      " -days 3650 -extfile '" + file + ".ext' -out '" + file +
                                      ".pem'"));
    }
    out.inter_pem = dir + "inter-rsa.pem";
    out.signer_pem = dir + "signer-rsa.pem";
    for (auto [pem, cert] :
         {std::pair{&out.inter_pem, &out.inter}, std::pair{&out.signer_pem, &out.signer}}) {
        ASSERT_TRUE(
            net_test::openssl("x509 -in '" + *pem + "' -outform DER -out '" + *pem + ".der'"));
        net_test::Bytes der = net_test::read_file(*pem + ".der");
        cert->reset(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                 der.data(), static_cast<DWORD>(der.size())));
        ASSERT_NE(*cert, nullptr);
    }
}

// A CAdES-BES of content by the reissued signer (openssl cms, SHA-256, signing-certificate-v2)
// carrying the reissued intermediate and root-rsa's and inter-rsa's CRLs, so that the message
// itself can answer for every certificate's status; empty when it could not be made.
net_test::Bytes bes_with_crls(const ReissuedRsa& certs, const std::string& content);

}  // namespace trv_test
