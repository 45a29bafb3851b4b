// X.509 key data and store: look-ups by the names an X509Data element gives, the choice and
// verification of the end certificate (trust by equality, issuer signatures, time, document CRLs
// judged by the platform's CRL rule, a bounded walk), the X509Data reader and writer, and
// signatures checked by xmlsec1 through the certificates they carry. OpenSSL's headers before the
// CryptoAPI's, whose X509_NAME is a macro.
// clang-format off
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
// clang-format on
#include <xmlsec/base64.h>
#include <xmlsec/keyinfo.h>
#include <xmlsec/keysmngr.h>
#include <xmlsec/templates.h>
#include <xmlsec/x509.h>

#include "mscrypto_test_util.h"
#include "util/owner.h"

using namespace mscrypto_test;

namespace {

using X509Store = Trovane::unique_c_ptr<xmlSecKeyDataStore, xmlSecKeyDataStoreDestroy>;
using Data = Trovane::unique_c_ptr<xmlSecKeyData, xmlSecKeyDataDestroy>;

X509Store new_store() {
    return X509Store(xmlSecKeyDataStoreCreate(xmlSecMSCryptoX509StoreGetKlass()));
}

void add(xmlSecKeyDataStorePtr store, const char* name, xmlSecKeyDataType type) {
    capi_test::Cert c = capi_test::cert(name);
    ASSERT_EQ(xmlSecMSCryptoX509StoreAdoptCert(store, c.get(), type), 0) << name;
    c.release();  // adopted
}

capi_test::Cert cert_file(const std::string& file) {
    Bytes der = read_file(file);
    return capi_test::Cert(
        CertCreateCertificateContext(capi_test::kEnc, der.data(), (DWORD)der.size()));
}

// Certificates the test PKI does not hold: a self-signed impostor with the subject of the RSA
// intermediate (its own key), a leaf the impostor signed, and three certificates A, B, C where A
// and B issued each other and A issued C.
class X509Fixture : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        const std::string dir = trv_test::scratch_dir() + "/x509gen";
        const std::string script =
            "set -e; rm -rf " + dir + "; mkdir -p " + dir + "; cd " + dir +
            "; k() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out $1.key "
            "2>/dev/null; }"
            "; self() { openssl req -x509 -new -key $1.key -subj \"$2\" -days 3650 -out $1.pem; }"
            "; issue() { openssl req -new -key $1.key -subj \"$2\" -out $1.csr; openssl x509 -req "
            "-in $1.csr -CA $3.pem -CAkey $3.key -set_serial $4 -days 3650 -out $1.pem "
            "2>/dev/null; }"
            "; k fake; self fake '/C=RU/O=Trovane Test/CN=Trovane Test RSA CA'"
            "; k leaf; issue leaf '/C=RU/O=Trovane Test/CN=Forged Leaf' fake 77"
            "; k a; k b; k c; cp a.key a0.key; cp b.key b0.key; self a0 '/CN=Cycle A'; self b0 "
            "'/CN=Cycle B'"
            "; issue a '/CN=Cycle A' b0 1; issue b '/CN=Cycle B' a0 2; issue c '/CN=Cycle C' a0 3"
            "; for n in fake leaf a b c; do openssl x509 -in $n.pem -outform DER -out $n.der; done";
        ASSERT_EQ(run("bash -c '" + escape(script) + "'"), 0) << log_text();
    }
    static std::string gen(const char* name) {
        return trv_test::scratch_dir() + "/x509gen/" + name + ".der";
    }

private:
    static std::string escape(const std::string& s) {
        std::string out;
        for (char ch : s) {
            if (ch == '\'') {
                out += "'\\''";
            } else {
                out += ch;
            }
        }
        return out;
    }
};

xmlSecKeyInfoCtx key_info_ctx(xmlSecKeysMngrPtr mngr) {
    xmlSecKeyInfoCtx ctx;
    EXPECT_EQ(xmlSecKeyInfoCtxInitialize(&ctx, mngr), 0);
    return ctx;
}

// The end certificate the store picks from a set and verifies (null when none passes).
capi_test::Cert pick(xmlSecKeyDataStorePtr store, const std::vector<capi_test::Cert*>& set,
                     const std::vector<const char*>& crls, time_t when, unsigned flags = 0) {
    capi_test::Store certs = capi_test::memory_store();
    for (capi_test::Cert* c : set) {
        EXPECT_TRUE(
            CertAddCertificateContextToStore(certs.get(), c->get(), CERT_STORE_ADD_ALWAYS, NULL));
    }
    for (const char* name : crls) {
        capi_test::Crl crl = capi_test::crl(name);
        EXPECT_TRUE(CertAddCRLContextToStore(certs.get(), crl.get(), CERT_STORE_ADD_ALWAYS, NULL));
    }
    xmlSecKeyInfoCtx ctx = key_info_ctx(NULL);
    ctx.certsVerificationTime = when;
    ctx.flags = flags;
    PCCERT_CONTEXT res = xmlSecMSCryptoX509StoreVerify(store, certs.get(), &ctx);
    xmlSecKeyInfoCtxFinalize(&ctx);
    return capi_test::Cert(res);
}

bool same(PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
    return a != nullptr && b != nullptr && a->cbCertEncoded == b->cbCertEncoded &&
           memcmp(a->pbCertEncoded, b->pbCertEncoded, a->cbCertEncoded) == 0;
}

const time_t k2030 = 1893456000;  // 2030-01-01
const time_t k2025Mar = 1740787200;

TEST_F(X509Fixture, FindsCertificatesByTheNamesOfX509Data) {
    X509Store store = new_store();
    ASSERT_TRUE(store);
    add(store.get(), "signer-rsa", xmlSecKeyDataTypeNone);
    add(store.get(), "root-rsa", xmlSecKeyDataTypeTrusted);
    capi_test::Cert signer = capi_test::cert("signer-rsa");
    capi_test::Cert root = capi_test::cert("root-rsa");
    std::string ski;
    {
        Bytes id = capi_test::ski_of(signer.get());
        xmlChar* b64 = xmlSecBase64Encode(id.data(), (xmlSecSize)id.size(), 0);
        ski = reinterpret_cast<char*>(b64);
        xmlFree(b64);
    }
    xmlSecKeyInfoCtx ctx = key_info_ctx(NULL);
    struct Case {
        const char* subject;
        const char* issuer;
        const char* serial;
        const char* ski;
        PCCERT_CONTEXT expected;
    };
    const Case cases[] = {
        {"CN=Signer RSA 2048,O=Trovane Test,C=RU", nullptr, nullptr, nullptr, signer.get()},
        {"C=RU, O=Trovane Test, CN=Signer RSA 2048", nullptr, nullptr, nullptr, signer.get()},
        {"CN=Trovane Test RSA Root,O=Trovane Test,C=RU", nullptr, nullptr, nullptr, root.get()},
        // The serial 0x2101 as the decimal text of X509SerialNumber.
        {nullptr, "CN=Trovane Test RSA CA,O=Trovane Test,C=RU", "8449", nullptr, signer.get()},
        {nullptr, "CN=Trovane Test RSA CA,O=Trovane Test,C=RU", "8450", nullptr, nullptr},
        {nullptr, nullptr, nullptr, ski.c_str(), signer.get()},
        {"CN=Nobody,O=Trovane Test,C=RU", nullptr, nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subject ? c.subject : (c.serial ? c.serial : "ski"));
        capi_test::Cert found(
            xmlSecMSCryptoX509StoreFindCert(store.get(), (xmlChar*)c.subject, (xmlChar*)c.issuer,
                                            (xmlChar*)c.serial, (xmlChar*)c.ski, &ctx));
        if (c.expected == nullptr) {
            EXPECT_EQ(found, nullptr);
        } else {
            EXPECT_TRUE(same(found.get(), c.expected));
        }
    }
    xmlSecKeyInfoCtxFinalize(&ctx);

    // Only trusted (0x100) and untrusted (0) are types of the store: the certificate stays ours.
    EXPECT_EQ(xmlSecMSCryptoX509StoreAdoptCert(store.get(), signer.get(), xmlSecKeyDataTypePublic),
              -1);
    EXPECT_NE(signer->pCertInfo, nullptr);
}

TEST_F(X509Fixture, VerifiesTheEndCertificateOfASet) {
    X509Store store = new_store();
    ASSERT_TRUE(store);
    add(store.get(), "root-rsa", xmlSecKeyDataTypeTrusted);
    xmlSecMSCryptoX509StoreEnableSystemTrustedCerts(store.get(), 0);

    capi_test::Cert signer = capi_test::cert("signer-rsa");
    capi_test::Cert inter = capi_test::cert("inter-rsa");
    capi_test::Cert revoked = capi_test::cert("revoked-rsa");
    capi_test::Cert expired = capi_test::cert("expired-rsa");
    capi_test::Cert root = capi_test::cert("root-rsa");

    // The intermediate issued the signer, so the signer is the only candidate.
    capi_test::Cert got = pick(store.get(), {&inter, &signer}, {}, k2030);
    EXPECT_TRUE(same(got.get(), signer.get()));
    // Without the intermediate nothing links the signer to the root.
    EXPECT_EQ(pick(store.get(), {&signer}, {}, k2030), nullptr);
    // Time: the expired certificate passes only at a time inside its validity.
    EXPECT_EQ(pick(store.get(), {&inter, &expired}, {}, k2030), nullptr);
    got = pick(store.get(), {&inter, &expired}, {}, k2025Mar);
    EXPECT_TRUE(same(got.get(), expired.get()));
    // A CRL that came with the key and lists the certificate.
    EXPECT_EQ(pick(store.get(), {&inter, &revoked}, {"inter-rsa"}, k2030), nullptr);
    EXPECT_NE(pick(store.get(), {&inter, &revoked}, {}, k2030), nullptr);
    // A self-signed root that is trusted is its own end certificate.
    got = pick(store.get(), {&root}, {}, k2030);
    EXPECT_TRUE(same(got.get(), root.get()));
    // Not verifying takes the first end certificate as it is.
    got = pick(store.get(), {&expired}, {}, k2030, XMLSEC_KEYINFO_FLAGS_X509DATA_DONT_VERIFY_CERTS);
    EXPECT_TRUE(same(got.get(), expired.get()));
}

TEST_F(X509Fixture, SubjectNameAloneIsNotTrust) {
    X509Store store = new_store();
    ASSERT_TRUE(store);
    add(store.get(), "inter-rsa", xmlSecKeyDataTypeTrusted);
    xmlSecMSCryptoX509StoreEnableSystemTrustedCerts(store.get(), 0);
    capi_test::Cert fake = cert_file(gen("fake"));
    capi_test::Cert leaf = cert_file(gen("leaf"));
    ASSERT_TRUE(fake && leaf);
    // The impostor carries the trusted intermediate's subject with another key.
    EXPECT_EQ(pick(store.get(), {&fake}, {}, k2030), nullptr);
    // Its leaf names the trusted intermediate as issuer, whose key did not sign it.
    EXPECT_EQ(pick(store.get(), {&leaf}, {}, k2030), nullptr);
    EXPECT_EQ(pick(store.get(), {&leaf, &fake}, {}, k2030), nullptr);
    // The real intermediate's certificate, the same one, is trusted.
    capi_test::Cert inter = capi_test::cert("inter-rsa");
    capi_test::Cert got = pick(store.get(), {&inter}, {}, k2030);
    EXPECT_TRUE(same(got.get(), inter.get()));
}

TEST_F(X509Fixture, MutuallyIssuingCertificatesEndTheWalk) {
    X509Store store = new_store();
    ASSERT_TRUE(store);
    add(store.get(), "root-rsa", xmlSecKeyDataTypeTrusted);
    xmlSecMSCryptoX509StoreEnableSystemTrustedCerts(store.get(), 0);
    capi_test::Cert a = cert_file(gen("a"));
    capi_test::Cert b = cert_file(gen("b"));
    capi_test::Cert c = cert_file(gen("c"));
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(pick(store.get(), {&a, &b, &c}, {}, k2030), nullptr);

    // The same set in a document's X509Data: the read fails when invalid certificates stop it.
    Mngr mngr(xmlSecKeysMngrCreate());
    ASSERT_EQ(xmlSecMSCryptoKeysMngrInit(mngr.get()), 0);
    xmlSecKeyDataStorePtr mstore =
        xmlSecKeysMngrGetDataStore(mngr.get(), xmlSecMSCryptoX509StoreGetKlass());
    add(mstore, "root-rsa", xmlSecKeyDataTypeTrusted);
    xmlSecMSCryptoX509StoreEnableSystemTrustedCerts(mstore, 0);
    std::string x509 = "<X509Data xmlns='http://www.w3.org/2000/09/xmldsig#'>";
    for (capi_test::Cert* cert : {&a, &b, &c}) {
        xmlChar* b64 = xmlSecBase64Encode((*cert)->pbCertEncoded, (*cert)->cbCertEncoded, 64);
        x509 += std::string("<X509Certificate>") + (char*)b64 + "</X509Certificate>";
        xmlFree(b64);
    }
    x509 += "</X509Data>";
    Doc doc = parse(x509);
    ASSERT_TRUE(doc);
    xmlSecKeyInfoCtx ctx = key_info_ctx(mngr.get());
    ctx.keyReq.keyType = xmlSecKeyDataTypePublic;
    ctx.flags = XMLSEC_KEYINFO_FLAGS_X509DATA_STOP_ON_INVALID_CERT;
    Key key(xmlSecKeyCreate());
    EXPECT_EQ(xmlSecKeyDataXmlRead(xmlSecMSCryptoKeyDataX509GetKlass(), key.get(),
                                   xmlDocGetRootElement(doc.get()), &ctx),
              -1);
    EXPECT_EQ(xmlSecKeyGetValue(key.get()), nullptr);
    xmlSecKeyInfoCtxFinalize(&ctx);
}

// Reads an X509Data element into a fresh key with the manager's store; returns the read's result.
int read_x509(xmlSecKeysMngrPtr mngr, const std::string& xml, unsigned flags, Key* out) {
    Doc doc = parse(xml);
    EXPECT_TRUE(doc);
    xmlSecKeyInfoCtx ctx = key_info_ctx(mngr);
    ctx.keyReq.keyType = xmlSecKeyDataTypePublic;
    ctx.flags = flags;
    ctx.certsVerificationTime = k2030;
    Key key(xmlSecKeyCreate());
    int res = xmlSecKeyDataXmlRead(xmlSecMSCryptoKeyDataX509GetKlass(), key.get(),
                                   xmlDocGetRootElement(doc.get()), &ctx);
    xmlSecKeyInfoCtxFinalize(&ctx);
    if (out != nullptr) {
        *out = std::move(key);
    }
    return res;
}

TEST_F(X509Fixture, WritesAndReadsX509Data) {
    Mngr mngr(xmlSecKeysMngrCreate());
    ASSERT_EQ(xmlSecMSCryptoKeysMngrInit(mngr.get()), 0);
    xmlSecKeyDataStorePtr store =
        xmlSecKeysMngrGetDataStore(mngr.get(), xmlSecMSCryptoX509StoreGetKlass());
    add(store, "root-rsa", xmlSecKeyDataTypeTrusted);
    add(store, "inter-rsa", xmlSecKeyDataTypeNone);
    add(store, "signer-rsa", xmlSecKeyDataTypeNone);
    xmlSecMSCryptoX509StoreEnableSystemTrustedCerts(store, 0);

    // A key whose "x509" data holds the signer's certificate and the intermediate's CRL.
    capi_test::Cert signer = capi_test::cert("signer-rsa");
    Key key(xmlSecKeyCreate());
    xmlSecKeyDataPtr data = xmlSecKeyEnsureData(key.get(), xmlSecMSCryptoKeyDataX509GetKlass());
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(
        xmlSecMSCryptoKeyDataX509AdoptCert(data, CertDuplicateCertificateContext(signer.get())), 0);
    capi_test::Crl crl = capi_test::crl("inter-rsa");
    ASSERT_EQ(xmlSecMSCryptoKeyDataX509AdoptCrl(data, CertDuplicateCRLContext(crl.get())), 0);

    Doc doc = parse("<KeyInfo xmlns='http://www.w3.org/2000/09/xmldsig#'/>");
    xmlNodePtr x509 = xmlSecTmplKeyInfoAddX509Data(xmlDocGetRootElement(doc.get()));
    xmlSecTmplX509DataAddCertificate(x509);
    xmlSecTmplX509DataAddSubjectName(x509);
    xmlSecTmplX509DataAddIssuerSerial(x509);
    xmlSecTmplX509DataAddSKI(x509);
    xmlSecTmplX509DataAddCRL(x509);
    xmlSecKeyInfoCtx ctx = key_info_ctx(mngr.get());
    ASSERT_EQ(xmlSecKeyDataXmlWrite(xmlSecMSCryptoKeyDataX509GetKlass(), key.get(), x509, &ctx), 0);
    xmlSecKeyInfoCtxFinalize(&ctx);
    std::string text = doc_text(doc.get());
    EXPECT_NE(text.find("<X509SubjectName>CN=Signer RSA 2048, O=Trovane Test, C=RU<"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("<X509SerialNumber>8449</X509SerialNumber>"), std::string::npos) << text;
    EXPECT_NE(text.find("<X509CRL>"), std::string::npos);
    EXPECT_NE(text.find("<X509SKI>"), std::string::npos);

    // Each child alone finds the signer again; the key value comes from it.
    auto only = [&](const char* child) {
        Doc d = parse(text);
        xmlNodePtr x =
            xmlSecFindNode(xmlDocGetRootElement(d.get()), xmlSecNodeX509Data, xmlSecDSigNs);
        for (xmlNodePtr cur = x->children; cur != nullptr;) {
            xmlNodePtr next = cur->next;
            if (cur->type == XML_ELEMENT_NODE && xmlStrcmp(cur->name, BAD_CAST child) != 0) {
                xmlUnlinkNode(cur);
                xmlFreeNode(cur);
            }
            cur = next;
        }
        std::string s = doc_text(d.get());
        size_t start = s.find("<X509Data");
        size_t end = s.find("</X509Data>");
        return "<X509Data xmlns='http://www.w3.org/2000/09/xmldsig#'" +
               s.substr(start + 9, end + 11 - start - 9);
    };
    for (const char* child :
         {"X509Certificate", "X509SubjectName", "X509IssuerSerial", "X509SKI"}) {
        SCOPED_TRACE(child);
        Key got;
        ASSERT_EQ(read_x509(mngr.get(), only(child), 0, &got), 0);
        xmlSecKeyDataPtr gotData = xmlSecKeyGetData(got.get(), xmlSecMSCryptoKeyDataX509GetKlass());
        ASSERT_NE(gotData, nullptr);
        EXPECT_TRUE(same(xmlSecMSCryptoKeyDataX509GetKeyCert(gotData), signer.get()));
        ASSERT_NE(xmlSecKeyGetValue(got.get()), nullptr);
        EXPECT_EQ(xmlSecKeyGetValue(got.get())->id, xmlSecMSCryptoKeyDataRsaGetKlass());
        EXPECT_EQ(got->notValidAfter, 2208988800);  // 2040-01-01
    }

    // The whole element with its CRL, and a duplicate of what it gave.
    Key got;
    ASSERT_EQ(read_x509(mngr.get(), only("X509Certificate"), 0, &got), 0);
    xmlSecKeyDataPtr gotData = xmlSecKeyGetData(got.get(), xmlSecMSCryptoKeyDataX509GetKlass());
    ASSERT_EQ(xmlSecMSCryptoKeyDataX509AdoptCert(gotData, capi_test::cert("inter-rsa").release()),
              0);
    ASSERT_EQ(xmlSecMSCryptoKeyDataX509AdoptCert(gotData, capi_test::cert("root-rsa").release()),
              0);
    ASSERT_EQ(xmlSecMSCryptoKeyDataX509AdoptCrl(gotData, CertDuplicateCRLContext(crl.get())), 0);
    Data dup(xmlSecKeyDataDuplicate(gotData));
    ASSERT_TRUE(dup);
    EXPECT_EQ(xmlSecMSCryptoKeyDataX509GetCertsSize(dup.get()), 3u);
    EXPECT_EQ(xmlSecMSCryptoKeyDataX509GetCrlsSize(dup.get()), 1u);
    EXPECT_TRUE(same(xmlSecMSCryptoKeyDataX509GetKeyCert(dup.get()), signer.get()));
    gotData = nullptr;
    got.reset();  // the duplicate holds references of its own
    EXPECT_TRUE(same(xmlSecMSCryptoKeyDataX509GetKeyCert(dup.get()), signer.get()));
    EXPECT_EQ(xmlSecMSCryptoKeyDataX509GetCert(dup.get(), 3), nullptr);  // past the end
}

TEST_F(X509Fixture, MalformedX509DataChildren) {
    Mngr mngr(xmlSecKeysMngrCreate());
    ASSERT_EQ(xmlSecMSCryptoKeysMngrInit(mngr.get()), 0);
    const std::string ns = "<X509Data xmlns='http://www.w3.org/2000/09/xmldsig#'>";
    struct Case {
        const char* body;
        unsigned flags;
        int expected;
    };
    const unsigned kEmpty = XMLSEC_KEYINFO_FLAGS_STOP_ON_EMPTY_NODE;
    const unsigned kUnknown = XMLSEC_KEYINFO_FLAGS_X509DATA_STOP_ON_UNKNOWN_CERT;
    const Case cases[] = {
        {"", 0, 0},
        {"", XMLSEC_KEYINFO_FLAGS_X509DATA_STOP_ON_INVALID_CERT, -1},
        {"<X509Certificate>  </X509Certificate>", 0, 0},
        {"<X509Certificate>  </X509Certificate>", kEmpty, -1},
        {"<X509Certificate>====</X509Certificate>", 0, -1},
        {"<X509Certificate>AAECAwQF</X509Certificate>", 0, -1},
        {"<X509CRL>AAECAwQF</X509CRL>", 0, -1},
        {"<X509SubjectName>CN=Nobody</X509SubjectName>", 0, 0},
        {"<X509SubjectName>CN=Nobody</X509SubjectName>", kUnknown, -1},
        {"<X509SKI>AAEC</X509SKI>", kUnknown, -1},
        {"<X509IssuerSerial/>", 0, 0},
        {"<X509IssuerSerial/>", kEmpty, -1},
        {"<X509IssuerSerial><X509SerialNumber>1</X509SerialNumber>"
         "<X509IssuerName>CN=x</X509IssuerName></X509IssuerSerial>",
         0, -1},
        {"<X509IssuerSerial><X509IssuerName>CN=x</X509IssuerName>"
         "<X509SerialNumber>1</X509SerialNumber><X509SKI/></X509IssuerSerial>",
         0, -1},
        {"<X509IssuerSerial><X509IssuerName>CN=x</X509IssuerName>"
         "<X509SerialNumber>not a number</X509SerialNumber></X509IssuerSerial>",
         0, 0},
        {"<Other xmlns='urn:x'/>", 0, 0},
        {"<Other xmlns='urn:x'/>", XMLSEC_KEYINFO_FLAGS_X509DATA_STOP_ON_UNKNOWN_CHILD, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(read_x509(mngr.get(), ns + c.body + "</X509Data>", c.flags, nullptr), c.expected);
    }
}

// A document signed here by signer-rsa, its KeyInfo's X509Data carrying the signer's and the RSA
// intermediate's certificates; empty on failure.
std::string signed_with_chain() {
    capi_test::Cert cert = signer(capi_test::kKeyCases[2]);
    Doc doc =
        make_template("<Doc><Item>payload</Item></Doc>", xmlSecMSCryptoTransformSha256GetKlass(),
                      xmlSecMSCryptoTransformRsaSha256GetKlass(), false);
    xmlNodePtr sig = signature_node(doc.get());
    xmlNodePtr x509 = xmlSecTmplKeyInfoAddX509Data(xmlSecTmplSignatureEnsureKeyInfo(sig, nullptr));
    xmlSecTmplX509DataAddCertificate(x509);
    Key key = key_from_cert(cert.get(), xmlSecKeyDataTypePrivate | xmlSecKeyDataTypePublic);
    EXPECT_TRUE(key);
    xmlSecKeyDataPtr data =
        key ? xmlSecKeyEnsureData(key.get(), xmlSecMSCryptoKeyDataX509GetKlass()) : nullptr;
    if (data == nullptr ||
        xmlSecMSCryptoKeyDataX509AdoptCert(data, CertDuplicateCertificateContext(cert.get())) !=
            0 ||
        xmlSecMSCryptoKeyDataX509AdoptCert(data, capi_test::cert("inter-rsa").release()) != 0) {
        ADD_FAILURE() << "the key's certificates";
        return std::string();
    }
    Dsig ctx(xmlSecDSigCtxCreate(nullptr));
    ctx->signKey = key.release();
    if (xmlSecDSigCtxSign(ctx.get(), sig) != 0) {
        ADD_FAILURE() << "signing";
        return std::string();
    }
    return doc_text(doc.get());
}

// Whether the document's signature verifies with the key X509Data gives, trusting only the named
// root (the RSA intermediate known as untrusted).
bool verifies_trusting(const std::string& text, const char* trusted) {
    Mngr mngr(xmlSecKeysMngrCreate());
    EXPECT_EQ(xmlSecMSCryptoKeysMngrInit(mngr.get()), 0);
    xmlSecKeyDataStorePtr store =
        xmlSecKeysMngrGetDataStore(mngr.get(), xmlSecMSCryptoX509StoreGetKlass());
    add(store, trusted, xmlSecKeyDataTypeTrusted);
    add(store, "inter-rsa", xmlSecKeyDataTypeNone);
    xmlSecMSCryptoX509StoreEnableSystemTrustedCerts(store, 0);
    mngr->getKey = xmlSecKeysMngrGetKey;
    Doc d = parse(text);
    EXPECT_TRUE(d);
    if (!d) {
        return false;
    }
    Dsig v(xmlSecDSigCtxCreate(mngr.get()));
    return xmlSecDSigCtxVerify(v.get(), signature_node(d.get())) == 0 &&
           v->status == xmlSecDSigStatusSucceeded;
}

// Signatures whose KeyInfo carries the signer's chain, checked by xmlsec1 against the root, and
// xmlsec1's such signatures verified here with the key taken from X509Data.
TEST_F(X509Fixture, SignaturesWithX509DataBetweenBothImplementations) {
    const std::string ours = signed_with_chain();
    ASSERT_FALSE(ours.empty());
    write_file(path("x509-ours.xml"), ours);
    const std::string root = trv_test::pki_file("root-rsa.pem");
    EXPECT_EQ(run("xmlsec1 --verify --trusted-pem " + root + " " + path("x509-ours.xml")), 0)
        << log_text();

    // xmlsec1 signs the same template with the chain in X509Data.
    Doc tmpl =
        make_template("<Doc><Item>payload</Item></Doc>", xmlSecMSCryptoTransformSha256GetKlass(),
                      xmlSecMSCryptoTransformRsaSha256GetKlass(), false);
    xmlSecTmplX509DataAddCertificate(xmlSecTmplKeyInfoAddX509Data(
        xmlSecTmplSignatureEnsureKeyInfo(signature_node(tmpl.get()), nullptr)));
    write_file(path("x509-tmpl.xml"), doc_text(tmpl.get()));
    ASSERT_EQ(run("xmlsec1 --sign --pkcs12 " + trv_test::pki_file("signer-rsa.pfx") +
                  " --pwd trovane-test --output " + path("x509-theirs.xml") + " " +
                  path("x509-tmpl.xml")),
              0)
        << log_text();
    Bytes theirs = read_file(path("x509-theirs.xml"));

    for (const char* trusted : {"root-rsa", "root-gost"}) {
        SCOPED_TRACE(trusted);
        EXPECT_EQ(verifies_trusting(std::string(theirs.begin(), theirs.end()), trusted),
                  std::string(trusted) == "root-rsa");
    }
}

// A CRL made by OpenSSL in the name of the subject of issuerDer, signed with the key of keyPem,
// current from an hour ago for a day, revoking the serial an hour ago. With certIssuerDer it is
// an indirect CRL whose entry belongs to that certificate's subject.
std::string crl_base64(const std::string& issuerDer, const std::string& keyPem, long serial,
                       const std::string& certIssuerDer = "") {
    using X509Ptr = Trovane::unique_c_ptr<X509, X509_free>;
    auto x509 = [](const std::string& file) {
        Bytes der = read_file(file);
        const unsigned char* p = der.data();
        X509Ptr x(d2i_X509(nullptr, &p, (long)der.size()));
        EXPECT_NE(x, nullptr) << file;
        return x;
    };
    Trovane::unique_c_ptr<BIO, BIO_free> bio(BIO_new_file(keyPem.c_str(), "r"));
    Trovane::unique_c_ptr<EVP_PKEY, EVP_PKEY_free> key(
        bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    EXPECT_NE(key, nullptr) << keyPem;
    auto at = [](long seconds) {
        return Trovane::unique_c_ptr<ASN1_TIME, ASN1_TIME_free>(
            ASN1_TIME_adj(nullptr, time(nullptr), 0, seconds));
    };
    Trovane::unique_c_ptr<X509_CRL, X509_CRL_free> crl(X509_CRL_new());
    X509_CRL_set_version(crl.get(), 1);
    X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(x509(issuerDer).get()));
    X509_CRL_set1_lastUpdate(crl.get(), at(-3600).get());
    X509_CRL_set1_nextUpdate(crl.get(), at(86400).get());
    X509_REVOKED* r = X509_REVOKED_new();
    Trovane::unique_c_ptr<ASN1_INTEGER, ASN1_INTEGER_free> sn(ASN1_INTEGER_new());
    ASN1_INTEGER_set(sn.get(), serial);
    X509_REVOKED_set_serialNumber(r, sn.get());
    X509_REVOKED_set_revocationDate(r, at(-3600).get());
    if (!certIssuerDer.empty()) {
        GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
        GENERAL_NAME* gn = GENERAL_NAME_new();
        gn->type = GEN_DIRNAME;
        gn->d.dirn = X509_NAME_dup(X509_get_subject_name(x509(certIssuerDer).get()));
        sk_GENERAL_NAME_push(names, gn);
        X509_REVOKED_add1_ext_i2d(r, NID_certificate_issuer, names, 1, 0);
        GENERAL_NAMES_free(names);
        ISSUING_DIST_POINT* idp = ISSUING_DIST_POINT_new();
        idp->indirectCRL = 1;
        X509_CRL_add1_ext_i2d(crl.get(), NID_issuing_distribution_point, idp, 1, 0);
        ISSUING_DIST_POINT_free(idp);
    }
    X509_CRL_add0_revoked(crl.get(), r);
    EXPECT_GT(X509_CRL_sign(crl.get(), key.get(), EVP_sha256()), 0);
    unsigned char* der = nullptr;
    int n = i2d_X509_CRL(crl.get(), &der);
    EXPECT_GT(n, 0);
    xmlChar* b64 = xmlSecBase64Encode(der, (xmlSecSize)(n > 0 ? n : 0), 0);
    OPENSSL_free(der);
    std::string out(reinterpret_cast<char*>(b64));
    xmlFree(b64);
    return out;
}

// A CRL put into a signature's KeyInfo counts only as the platform's CRL rule allows: one in the
// name of the signer's issuer but signed by an impostor's key, or an indirect CRL of another CA
// claiming the signer's entry, leaves the signature valid; the issuer's own CRL listing the
// signer's serial makes it fail, also where the signer's certificate itself is trusted. The CRLs
// are added after signing, as anyone holding the document could add them.
TEST_F(X509Fixture, KeyInfoCrlsCountOnlyFromTheIssuer) {
    const std::string signedText = signed_with_chain();
    ASSERT_FALSE(signedText.empty());
    const long kSignerSerial = 0x2101;
    const std::string inter = trv_test::pki_file("inter-rsa.der");
    const std::string root = trv_test::pki_file("root-rsa.der");
    struct Case {
        const char* name;
        std::string crl;  // base64, empty for none
        bool valid;
        const char* trusted = "root-rsa";
    };
    const Case cases[] = {
        {"no CRL", "", true},
        {"the issuer's name, an impostor's key",
         crl_base64(gen("fake"), trv_test::scratch_dir() + "/x509gen/fake.key", kSignerSerial),
         true},
        {"an indirect CRL of another CA",
         crl_base64(root, trv_test::pki_file("root-rsa.key.pem"), kSignerSerial, inter), true},
        {"the issuer's CRL of another serial",
         crl_base64(inter, trv_test::pki_file("inter-rsa.key.pem"), kSignerSerial + 1), true},
        {"the issuer's CRL",
         crl_base64(inter, trv_test::pki_file("inter-rsa.key.pem"), kSignerSerial), false},
        // A signer trusted as it is still answers to its issuer's CRLs, and only to those.
        {"the trusted signer, listed by its issuer",
         crl_base64(inter, trv_test::pki_file("inter-rsa.key.pem"), kSignerSerial), false,
         "signer-rsa"},
        {"the trusted signer, listed by an impostor of its issuer",
         crl_base64(gen("fake"), trv_test::scratch_dir() + "/x509gen/fake.key", kSignerSerial),
         true, "signer-rsa"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = signedText;
        if (!c.crl.empty()) {
            size_t at = text.find("</X509Data>");
            ASSERT_NE(at, std::string::npos);
            text.insert(at, "<X509CRL>" + c.crl + "</X509CRL>");
        }
        EXPECT_EQ(verifies_trusting(text, c.trusted), c.valid);
    }
}

}  // namespace
