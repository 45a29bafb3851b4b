// The CRLs that the openssl command line cannot make, built with OpenSSL's X509_CRL functions.
#include "net_test_util.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>

namespace net_test {

Bytes numberless_crl(int64_t issued, bool listing, bool nextUpdate) {
    Bytes ca_der = trv_test::pki_bytes("inter-rsa.der");
    Bytes key_pem = trv_test::pki_bytes("inter-rsa.key.pem");
    Bytes revoked_der = trv_test::pki_bytes("revoked-rsa.der");
    const unsigned char* p = ca_der.data();
    X509* ca = d2i_X509(nullptr, &p, (long)ca_der.size());
    // d2i_X509 moves p past what it read, so p is set anew for the second certificate.
    p = revoked_der.data();
    X509* revoked = d2i_X509(nullptr, &p, (long)revoked_der.size());
    BIO* bio = BIO_new_mem_buf(key_pem.data(), (int)key_pem.size());
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    EXPECT_TRUE(ca != nullptr && revoked != nullptr && key != nullptr);
    X509_CRL* crl = X509_CRL_new();
    // Version 1 is encoded as 0.
    X509_CRL_set_version(crl, 0);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(ca));
    // One ASN1_TIME serves all the dates: the setters copy it, so it can be overwritten in between
    // and is freed once.
    ASN1_TIME* t = ASN1_TIME_set(nullptr, (time_t)issued);
    X509_CRL_set1_lastUpdate(crl, t);
    if (nextUpdate) {
        ASN1_TIME_set(t, (time_t)(issued + 86400L * 30));
        X509_CRL_set1_nextUpdate(crl, t);
    }
    if (listing) {
        X509_REVOKED* entry = X509_REVOKED_new();
        X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(revoked));
        // Dates the revocation one hour before the CRL is issued.
        ASN1_TIME_set(t, (time_t)(issued - 3600));
        X509_REVOKED_set_revocationDate(entry, t);
        // The CRL takes ownership of entry, which is therefore not freed below.
        X509_CRL_add0_revoked(crl, entry);
    }
    ASN1_TIME_free(t);
    // Signed last, because the signature covers every field set above.
    EXPECT_GT(X509_CRL_sign(crl, key, EVP_sha256()), 0);
    unsigned char* der = nullptr;
    int n = i2d_X509_CRL(crl, &der);
    // i2d_X509_CRL allocates der and returns its length; a negative result yields empty bytes.
    Bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    X509_CRL_free(crl);
    EVP_PKEY_free(key);
    X509_free(revoked);
    X509_free(ca);
    return out;
}

}  // namespace net_test
