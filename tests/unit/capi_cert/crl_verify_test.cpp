// Revocation by CRL: indirect CRLs (certificateIssuer entries, cRLIssuer delegation) and which
// CRLs CertVerifySubjectCertificateContext may trust. The CRLs and the delegating certificate are
// made here by OpenSSL from the keys of the test PKI, never by the code under test.
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "capi_cert_util.h"
#include "util/owner.h"

using namespace capi_test;

namespace {

using X509Ptr = Trovane::unique_c_ptr<X509, X509_free>;
using CrlPtr = Trovane::unique_c_ptr<X509_CRL, X509_CRL_free>;
using KeyPtr = Trovane::unique_c_ptr<EVP_PKEY, EVP_PKEY_free>;
using TimePtr = Trovane::unique_c_ptr<ASN1_TIME, ASN1_TIME_free>;
using NamesPtr = Trovane::unique_c_ptr<GENERAL_NAMES, GENERAL_NAMES_free>;

// Returns null after recording a failure when the DER doesn't parse, since EXPECT_NE doesn't stop
// the test. d2i_X509 advances the pointer it is given, hence the separate p. The certificate is
// built from the bytes, so der may go away on return.
X509Ptr x509_of(const std::string& name) {
    Bytes der = pki(name + ".der");
    const unsigned char* p = der.data();
    X509Ptr x(d2i_X509(nullptr, &p, (long)der.size()));
    EXPECT_NE(x, nullptr) << name;
    return x;
}

// The null check on bio keeps PEM_read_bio_PrivateKey from being called when the file can't be
// opened; the caller then gets a null key and a recorded failure with the path.
KeyPtr key_of(const std::string& name) {
    std::string path = trv_test::pki_file(name + ".key.pem");
    Trovane::unique_c_ptr<BIO, BIO_free> bio(BIO_new_file(path.c_str(), "r"));
    EXPECT_NE(bio, nullptr) << path;
    KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    EXPECT_NE(key, nullptr) << path;
    return key;
}

// GeneralNames holding the subject of a certificate of the test PKI as a directory name.
NamesPtr directory_name_of(const std::string& cert) {
    NamesPtr names(sk_GENERAL_NAME_new_null());
    GENERAL_NAME* gn = GENERAL_NAME_new();
    gn->type = GEN_DIRNAME;
    // The certificate is a temporary that dies at the end of this statement, and
    // X509_get_subject_name only lends its name, so the name must be duplicated.
    gn->d.dirn = X509_NAME_dup(X509_get_subject_name(x509_of(cert).get()));
    // The push hands gn over to the stack; freeing names frees gn and its name as well, so gn
    // needs no owner of its own.
    sk_GENERAL_NAME_push(names.get(), gn);
    return names;
}

// A negative value gives a time in the past: -3600 is one hour ago. With a null first argument
// ASN1_TIME_adj allocates the result, which TimePtr then frees.
TimePtr time_from_now(long seconds) {
    return TimePtr(ASN1_TIME_adj(nullptr, time(nullptr), 0, seconds));
}

struct Entry {
    long serial;
    // Null leaves the extension out, so the entry keeps the issuer of the entry before it, or the
    // CRL issuer when none has been named yet.
    const char* certIssuer;  // test PKI certificate named by a certificateIssuer extension
};

// The defaults describe an acceptable CRL: complete, empty, signed by its own issuer and current
// from an hour ago to an hour from now. A test changes just the fields its case is about, so a new
// default affects every case that doesn't set that field.
struct CrlSpec {
    const char* issuer = "inter-rsa";  // test PKI certificate whose subject issues the CRL
    const char* signer = "inter-rsa";  // test PKI key that signs it
    long thisUpdate = -3600;           // seconds from now
    long nextUpdate = 3600;            // seconds from now; 0: no nextUpdate
    bool indirect = false;
    bool delta = false;
    std::vector<Entry> entries;
};

Bytes make_crl(const CrlSpec& spec) {
    CrlPtr crl(X509_CRL_new());
    // The encoded version 1 means a v2 CRL, the version that allows CRL extensions and entry
    // extensions.
    X509_CRL_set_version(crl.get(), 1);
    X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(x509_of(spec.issuer).get()));
    X509_CRL_set1_lastUpdate(crl.get(), time_from_now(spec.thisUpdate).get());
    if (spec.nextUpdate != 0) {
        X509_CRL_set1_nextUpdate(crl.get(), time_from_now(spec.nextUpdate).get());
    }
    // Entries stay in the given order: each certificateIssuer covers the entries after it.
    for (const Entry& e : spec.entries) {
        // r stays a raw pointer because X509_CRL_add0_revoked takes it over below; an owner here
        // would free it twice.
        X509_REVOKED* r = X509_REVOKED_new();
        Trovane::unique_c_ptr<ASN1_INTEGER, ASN1_INTEGER_free> sn(ASN1_INTEGER_new());
        ASN1_INTEGER_set(sn.get(), e.serial);
        X509_REVOKED_set_serialNumber(r, sn.get());
        X509_REVOKED_set_revocationDate(r, time_from_now(spec.thisUpdate).get());
        if (e.certIssuer != nullptr) {
            // The names are encoded into the extension at once, so the temporary may die after the
            // call. The 1 marks the extension critical: a reader that ignored it would pin the
            // entry on the wrong issuer.
            X509_REVOKED_add1_ext_i2d(r, NID_certificate_issuer,
                                      directory_name_of(e.certIssuer).get(), 1, 0);
        }
        // X509_CRL_sort must not be called after this. Sorting by serial would put 0x1102 of
        // indirect_spec before 0x1401, cutting it off from the entry that names inter-gost.
        X509_CRL_add0_revoked(crl.get(), r);
    }
    if (spec.indirect) {
        ISSUING_DIST_POINT* idp = ISSUING_DIST_POINT_new();
        idp->indirectCRL = 1;
        // An add1 call stores its own encoding of idp, so idp is still owned here and is freed on
        // the next line.
        X509_CRL_add1_ext_i2d(crl.get(), NID_issuing_distribution_point, idp, 1, 0);
        ISSUING_DIST_POINT_free(idp);
    }
    if (spec.delta) {
        Trovane::unique_c_ptr<ASN1_INTEGER, ASN1_INTEGER_free> base(ASN1_INTEGER_new());
        // The delta CRL indicator holds the number of the base CRL. Its presence is what makes
        // this a delta CRL; the value 1 just has to be a valid number.
        ASN1_INTEGER_set(base.get(), 1);
        X509_CRL_add1_ext_i2d(crl.get(), NID_delta_crl, base.get(), 1, 0);
    }
    // Signing comes last, because the signature covers every field and extension set above. The
    // signer is chosen apart from the issuer name, which is how a test gets a CRL with the right
    // name and the wrong key.
    EXPECT_GT(X509_CRL_sign(crl.get(), key_of(spec.signer).get(), EVP_sha256()), 0);
    unsigned char* der = nullptr;
    // With der null, i2d_X509_CRL allocates the buffer, which has to be released with
    // OPENSSL_free. If encoding fails, n isn't positive and the result is an empty range instead
    // of one with a negative length.
    int n = i2d_X509_CRL(crl.get(), &der);
    EXPECT_GT(n, 0);
    Bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    return out;
}

// Takes the CRL through its DER form, so the code under test parses it as it would any received
// CRL. The DER is local, so the context can't depend on it after the return.
Crl crl_context(const CrlSpec& spec) {
    Bytes der = make_crl(spec);
    Crl c(CertCreateCRLContext(kEnc, der.data(), (DWORD)der.size()));
    EXPECT_NE(c, nullptr) << std::hex << CSP_GetLastError();
    return c;
}

// A certificate of root-rsa whose only distribution point names inter-rsa as its CRL issuer.
const long kDelegatedSerial = 0x7001;
// Subject, issuer and key are all those of root-rsa, which makes the certificate self-signed. It
// differs from the PKI's root-rsa by its serial and its distribution point, so a CRL entry for
// kDelegatedSerial can only mean this one.
Cert delegated_cert() {
    X509Ptr root = x509_of("root-rsa");
    KeyPtr key = key_of("root-rsa");
    X509Ptr x(X509_new());
    // The encoded version 2 means X.509 v3, needed for the distribution point extension.
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), kDelegatedSerial);
    X509_set_issuer_name(x.get(), X509_get_subject_name(root.get()));
    X509_set_subject_name(x.get(), X509_get_subject_name(root.get()));
    X509_set1_notBefore(x.get(), time_from_now(-3600).get());
    X509_set1_notAfter(x.get(), time_from_now(3600).get());
    X509_set_pubkey(x.get(), key.get());
    CRL_DIST_POINTS* points = sk_DIST_POINT_new_null();
    DIST_POINT* dp = DIST_POINT_new();
    // Ownership runs in a chain: release() gives the names to dp, the push gives dp to points, and
    // CRL_DIST_POINTS_free below frees them all. No distribution point name is set, so cRLIssuer
    // is the only content.
    dp->CRLissuer = directory_name_of("inter-rsa").release();
    sk_DIST_POINT_push(points, dp);
    X509_add1_ext_i2d(x.get(), NID_crl_distribution_points, points, 0, 0);
    CRL_DIST_POINTS_free(points);
    EXPECT_GT(X509_sign(x.get(), key.get(), EVP_sha256()), 0);
    unsigned char* der = nullptr;
    int n = i2d_X509(x.get(), &der);
    Cert c(CertCreateCertificateContext(kEnc, der, n > 0 ? (DWORD)n : 0));
    OPENSSL_free(der);
    EXPECT_NE(c, nullptr) << std::hex << CSP_GetLastError();
    return c;
}

// An indirect CRL of inter-rsa speaking for three issuers: its own (no extension), inter-gost and
// root-rsa (each named by certificateIssuer, which holds for the entries after it too).
CrlSpec indirect_spec() {
    CrlSpec spec;
    spec.indirect = true;
    // Tests refer to these entries by index, 0 to 4, and certificateIssuer carries over to later
    // entries. Inserting or moving a line therefore changes both the expected indexes and the
    // issuers.
    spec.entries = {{0x2401, nullptr},       // revoked-rsa, of inter-rsa
                    {0x1401, "inter-gost"},  // revoked-gost
                    {0x1102, nullptr},       // signer-gost2012-256, inter-gost still
                    {0x2101, "root-rsa"},    // signer-rsa's serial, but of another issuer
                    {kDelegatedSerial, nullptr}};
    return spec;
}

TEST(IndirectCrl, EntriesBelongToTheirCertificateIssuer) {
    Crl crl = crl_context(indirect_spec());
    ASSERT_NE(crl, nullptr);
    Cert delegated = delegated_cert();
    ASSERT_NE(delegated, nullptr);
    struct Case {
        const char* name;
        // The contexts are borrowed from the Cert variables around the table, which must outlive
        // it.
        PCCERT_CONTEXT cert;
        int entry;  // index in the CRL, -1: not listed
    };
    Cert revokedRsa = cert("revoked-rsa"), revokedGost = cert("revoked-gost");
    Cert signerGost = cert("signer-gost2012-256"), signerRsa = cert("signer-rsa");
    // Its issuer is expected to be one the CRL speaks for, while its serial is in no entry, so
    // matching on the issuer alone would show up as an error.
    Cert signer2001 = cert("signer-gost2001");
    const Case cases[] = {
        {"entry of the CRL issuer", revokedRsa.get(), 0},
        {"entry named by certificateIssuer", revokedGost.get(), 1},
        {"entry after certificateIssuer", signerGost.get(), 2},
        {"same serial, other issuer", signerRsa.get(), -1},
        {"issuer listed, serial not", signer2001.get(), -1},
        {"delegating certificate", delegated.get(), 4},
    };
    for (const Case& k : cases) {
        // A non-null start value proves that the call itself writes null for a certificate that
        // isn't listed.
        PCRL_ENTRY entry = reinterpret_cast<PCRL_ENTRY>(1);
        // The return value says that the search was done, not that the certificate was found: TRUE
        // is expected for the -1 cases as well, and only entry tells them apart.
        ASSERT_TRUE(CertFindCertificateInCRL(k.cert, crl.get(), 0, nullptr, &entry)) << k.name;
        if (k.entry < 0) {
            EXPECT_EQ(entry, nullptr) << k.name;
        } else {
            // Comparing addresses checks that the result points into the CRL's own array and at
            // the exact entry, which equal serials alone wouldn't show.
            EXPECT_EQ(entry, &crl->pCrlInfo->rgCRLEntry[k.entry]) << k.name;
        }
    }
}

TEST(IndirectCrl, CoversOnlyItsIssuerAndDelegatingCertificates) {
    Cert delegated = delegated_cert();
    Cert revokedRsa = cert("revoked-rsa"), revokedGost = cert("revoked-gost");
    ASSERT_TRUE(delegated && revokedRsa && revokedGost);
    // The same entries without the issuing distribution point extension, so a different answer for
    // the delegated certificate can only come from the indirectCRL flag.
    CrlSpec direct = indirect_spec();
    direct.indirect = false;
    struct Case {
        const char* name;
        CrlSpec spec;
        PCCERT_CONTEXT cert;
        bool valid;
    };
    // Being listed isn't enough to be covered: revoked-gost has an entry in the indirect CRL, yet
    // neither its issuer nor a distribution point of its own leads to inter-rsa, so the expected
    // answer is no match.
    const Case cases[] = {
        {"indirect, certificate of the CRL issuer", indirect_spec(), revokedRsa.get(), true},
        {"indirect, certificate that names the CRL issuer", indirect_spec(), delegated.get(), true},
        {"indirect, certificate of another issuer", indirect_spec(), revokedGost.get(), false},
        {"direct, certificate that names the CRL issuer", direct, delegated.get(), false},
    };
    for (const Case& k : cases) {
        Crl crl = crl_context(k.spec);
        ASSERT_NE(crl, nullptr) << k.name;
        // Cleared so that a CRYPT_E_NO_MATCH seen below must come from this call and not from the
        // previous case.
        CSP_SetLastError(0);
        EXPECT_EQ(CertIsValidCRLForCertificate(k.cert, crl.get(), 0, nullptr) != FALSE, k.valid)
            << k.name;
        if (!k.valid) {
            EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_NO_MATCH) << k.name;
        }
    }
}

// Only a complete CRL signed with the issuer's key and current now decides; anything else is as
// if the store had no CRL.
TEST(SubjectRevocation, OnlySignedCurrentCompleteCrlsDecide) {
    CrlSpec listsRevoked;
    listsRevoked.entries = {{0x2401, nullptr}};
    CrlSpec forged;  // inter-rsa's name, root-rsa's key
    forged.signer = "root-rsa";
    // Lists 0x2101, the serial of signer-rsa. Trusting this CRL would report a good certificate as
    // revoked, while trusting the empty forged one would clear revoked-rsa, so the two cover both
    // wrong outcomes.
    CrlSpec forgedListsGood = forged;
    forgedListsGood.entries = {{0x2101, nullptr}};
    CrlSpec expired;
    expired.thisUpdate = -7200;
    expired.nextUpdate = -3600;
    CrlSpec notYetIssued;
    notYetIssued.thisUpdate = 3600;
    notYetIssued.nextUpdate = 7200;
    CrlSpec noNextUpdate;
    noNextUpdate.nextUpdate = 0;
    CrlSpec delta;
    delta.delta = true;

    // The flags go in as the checks wanted and come back as the checks that failed. Zero means not
    // revoked, the revocation bit alone means listed, and both bits mean that no usable CRL was
    // found.
    const DWORD kRevoked = CERT_STORE_REVOCATION_FLAG;
    const DWORD kNoCrl = CERT_STORE_REVOCATION_FLAG | CERT_STORE_NO_CRL_FLAG;
    struct Case {
        const char* name;
        std::vector<CrlSpec> crls;
        const char* subject;
        DWORD flags;
    };
    // In the last two rows the forged CRL is added first and contradicts the good one, so the
    // result is right only if an unusable CRL is skipped and the search goes on.
    const Case cases[] = {
        {"listed in a good CRL", {listsRevoked}, "revoked-rsa", kRevoked},
        {"absent from a good CRL", {listsRevoked}, "signer-rsa", 0},
        {"good CRL without nextUpdate", {noNextUpdate}, "signer-rsa", 0},
        {"forged CRL that lists nothing", {forged}, "revoked-rsa", kNoCrl},
        {"forged CRL that lists the subject", {forgedListsGood}, "signer-rsa", kNoCrl},
        {"expired CRL", {expired}, "revoked-rsa", kNoCrl},
        {"CRL not yet issued", {notYetIssued}, "revoked-rsa", kNoCrl},
        {"delta CRL alone", {delta}, "revoked-rsa", kNoCrl},
        {"forged beside good, listed", {forged, listsRevoked}, "revoked-rsa", kRevoked},
        {"forged beside good, absent", {forgedListsGood, listsRevoked}, "signer-rsa", 0},
    };
    Cert inter = cert("inter-rsa");
    ASSERT_NE(inter, nullptr);
    for (const Case& k : cases) {
        // A new store for each case keeps the CRLs of one row from deciding the next.
        Store store = memory_store();
        PCCERT_CONTEXT issuer = nullptr;
        // The revocation check looks for CRLs in the store of the issuer context, so the store's
        // own context is fetched here and passed on instead of inter.
        ASSERT_TRUE(CertAddCertificateContextToStore(store.get(), inter.get(), CERT_STORE_ADD_NEW,
                                                     &issuer));
        Cert held(issuer);
        for (const CrlSpec& spec : k.crls) {
            // CERT_STORE_ADD_ALWAYS lets several CRLs of the same issuer sit side by side, as the
            // rows with two CRLs need.
            Crl crl = crl_context(spec);
            ASSERT_TRUE(
                CertAddCRLContextToStore(store.get(), crl.get(), CERT_STORE_ADD_ALWAYS, nullptr))
                << k.name;
        }
        Cert subject = cert(k.subject);
        DWORD flags = CERT_STORE_REVOCATION_FLAG;
        // TRUE is expected even for revoked certificates; the verdict is in flags alone, which is
        // why it is set afresh for each case.
        ASSERT_TRUE(CertVerifySubjectCertificateContext(subject.get(), issuer, &flags)) << k.name;
        EXPECT_EQ(flags, k.flags) << k.name;
    }
}

TEST(SubjectRevocation, TimeValidityWithoutCertificateIsAnError) {
    // Clearing the error first ties E_INVALIDARG to the call below.
    CSP_SetLastError(0);
    EXPECT_NE(CertVerifyTimeValidity(nullptr, nullptr), 0);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
}

}  // namespace
