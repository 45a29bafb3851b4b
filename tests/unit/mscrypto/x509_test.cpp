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

#include <cstdlib>
#include <ctime>
#include <set>
#include <sstream>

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

// A store whose one trusted certificate is a copy of anchor, the system's roots left out; null
// when anchor is.
X509Store store_trusting(PCCERT_CONTEXT anchor) {
    X509Store store = new_store();
    EXPECT_NE(anchor, nullptr);
    if (!store || anchor == nullptr) {
        return X509Store();
    }
    PCCERT_CONTEXT copy = CertDuplicateCertificateContext(anchor);
    if (xmlSecMSCryptoX509StoreAdoptCert(store.get(), copy, xmlSecKeyDataTypeTrusted) != 0) {
        CertFreeCertificateContext(copy);
        return X509Store();
    }
    xmlSecMSCryptoX509StoreEnableSystemTrustedCerts(store.get(), 0);
    return store;
}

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
// root (the RSA intermediate known as untrusted, and another certificate when given).
bool verifies_trusting(const std::string& text, const char* trusted,
                       PCCERT_CONTEXT untrusted = nullptr) {
    Mngr mngr(xmlSecKeysMngrCreate());
    EXPECT_EQ(xmlSecMSCryptoKeysMngrInit(mngr.get()), 0);
    xmlSecKeyDataStorePtr store =
        xmlSecKeysMngrGetDataStore(mngr.get(), xmlSecMSCryptoX509StoreGetKlass());
    add(store, trusted, xmlSecKeyDataTypeTrusted);
    add(store, "inter-rsa", xmlSecKeyDataTypeNone);
    if (untrusted != nullptr) {
        PCCERT_CONTEXT copy = CertDuplicateCertificateContext(untrusted);
        EXPECT_EQ(xmlSecMSCryptoX509StoreAdoptCert(store, copy, xmlSecKeyDataTypeNone), 0);
    }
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

// The path-validation table (tests/pathval/cases.txt, certificates in <build>/pathval) through the
// store's walk: each case without CRLs or a usage asked for, its anchor alone trusted, its end and
// intermediates the set a document carries, at its time. The walk keeps what the chain engine
// judges there: a path it refuses (basic constraints, key usage, critical extensions, name and
// policy constraints, times, signatures) is refused, a path it accepts is taken.
TEST(X509Store, PathValidationTable) {
    const char* data = std::getenv("TRV_TEST_DATA");
    ASSERT_NE(data, nullptr);
    std::ifstream in(std::string(data) + "/pathval/cases.txt");
    ASSERT_TRUE(in.good());
    // Paths the walk does not find, where the engine searches further: it takes the first issuer
    // of a name (decoys of the intermediate's name) and matches names by their encoding alone, it
    // ends at a self-issued certificate that is not trusted (a CA's new key), and gives DSA keys
    // no inherited parameters.
    const std::set<std::string> kNotFound = {"decoys",
                                             "name_printable",
                                             "name_case",
                                             "name_blanks",
                                             "nc_self_issued",
                                             "rollover_new_by_old",
                                             "rollover_old_by_new",
                                             "dsa_inherited",
                                             "pol_inhibit_any_self"};
    auto der = [](const std::string& name) {
        return cert_file(trv_test::pki_dir() + "/../pathval/" + name + ".der");
    };
    int judged = 0;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream cols(line);
        std::string name, end, inters, anchor, day, usage, crls, errors, policy;
        cols >> name >> end >> inters >> anchor >> day >> usage >> crls >> errors >> policy;
        if (usage != "-" || crls != "-" || kNotFound.count(name) != 0) {
            continue;
        }
        SCOPED_TRACE(name);
        X509Store store = store_trusting(der(anchor).get());
        ASSERT_TRUE(store);
        std::vector<capi_test::Cert> certs;
        certs.push_back(der(end));
        std::istringstream list(inters);
        for (std::string n; std::getline(list, n, ',');) {
            if (n != "-") {
                certs.push_back(der(n));
            }
        }
        std::vector<capi_test::Cert*> set;
        for (capi_test::Cert& c : certs) {
            ASSERT_TRUE(c);
            set.push_back(&c);
        }
        struct tm t = {};
        ASSERT_EQ(sscanf(day.c_str(), "%d-%d-%d", &t.tm_year, &t.tm_mon, &t.tm_mday), 3);
        t.tm_year -= 1900;
        t.tm_mon -= 1;
        capi_test::Cert got = pick(store.get(), set, {}, timegm(&t));
        // A refused end leaves the set's next end candidate (an intermediate that chains).
        EXPECT_EQ(same(got.get(), certs[0].get()), policy == "0") << errors;
        ++judged;
    }
    EXPECT_GT(judged, 40);
}

// Certificates below the test PKI's RSA root, made with the openssl command line and the PKI's
// keys: a CA under the root ("Rules CA") and a signer below it; a signer issued by signer-rsa, an
// end entity; a CA under inter-rsa, whose path length is 0, and a signer below it; CAs under the
// root whose key usage lacks keyCertSign, with an unknown critical extension, or of version 1 (no
// extensions), each with a signer below; a signer of Rules CA with an unknown critical extension;
// a self-signed version 1 root and a signer below it. Each signer also as a PKCS#12 file.
class CaRulesFixture : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        const std::string pki = trv_test::pki_dir();
        const std::string script =
            "set -e; rm -rf " + dir() + "; mkdir -p " + dir() + "; cd " + dir() +
            "\nexport OPENSSL_CONF=" + pki + "/openssl.cnf; P=" + pki +
            "\nprintf '%s\\n' '[ee]' 'basicConstraints=critical,CA:FALSE'"
            " 'keyUsage=critical,digitalSignature,nonRepudiation' 'subjectKeyIdentifier=hash'"
            " 'authorityKeyIdentifier=keyid' '[ca]' 'basicConstraints=critical,CA:TRUE'"
            " 'keyUsage=critical,keyCertSign,cRLSign' 'subjectKeyIdentifier=hash'"
            " 'authorityKeyIdentifier=keyid' '[ca_nosign]' 'basicConstraints=critical,CA:TRUE'"
            " 'keyUsage=critical,digitalSignature,cRLSign' '[ca_crit]'"
            " 'basicConstraints=critical,CA:TRUE' 'keyUsage=critical,keyCertSign,cRLSign'"
            " '1.2.3.4.5=critical,DER:05:00' '[ee_crit]' 'basicConstraints=critical,CA:FALSE'"
            " 'keyUsage=critical,digitalSignature' '1.2.3.4.5=critical,DER:05:00' '[ee_plain]'"
            " 'basicConstraints=critical,CA:FALSE' 'keyUsage=critical,digitalSignature' > ext.cnf"
            "\nfor k in ca ee; do openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 "
            "-out $k.key; done"
            // issue NAME CN ISSUER-CERT ISSUER-KEY SERIAL KEY [SECTION]
            "\nissue() { openssl req -new -key $6.key -subj \"/C=RU/O=Trovane Test/CN=$2\" "
            "-out $1.csr; openssl x509 -req -in $1.csr -CA $3 -CAkey $4 -set_serial $5 -days 3650 "
            "${7:+-extfile ext.cnf -extensions $7} -out $1.pem; "
            "openssl x509 -in $1.pem -outform DER -out $1.der; }"
            "\nR=\"$P/root-rsa.pem $P/root-rsa.key.pem\""
            "\nissue ca-good 'Rules CA' $R 101 ca ca"
            "\nissue leaf-good 'Rules Signer' ca-good.pem ca.key 102 ee ee"
            "\nissue leaf-of-ee 'Rules Signer of an End Entity' $P/signer-rsa.pem "
            "$P/signer-rsa.key.pem 103 ee ee"
            "\nissue ca-deep 'Rules CA under a Path Length 0' $P/inter-rsa.pem "
            "$P/inter-rsa.key.pem 104 ca ca"
            "\nissue leaf-deep 'Rules Signer too Deep' ca-deep.pem ca.key 105 ee ee"
            "\nissue ca-nosign 'Rules CA without keyCertSign' $R 106 ca ca_nosign"
            "\nissue leaf-nosign 'Rules Signer of a non-signing CA' ca-nosign.pem ca.key 107 ee ee"
            "\nissue ca-crit 'Rules CA with a Critical Unknown' $R 108 ca ca_crit"
            "\nissue leaf-crit-ca 'Rules Signer of a Critical CA' ca-crit.pem ca.key 109 ee ee"
            "\nissue ca-v1 'Rules CA of Version 1' $R 110 ca"
            "\nissue leaf-v1-ca 'Rules Signer of a Version 1 CA' ca-v1.pem ca.key 111 ee ee_plain"
            "\nissue leaf-crit 'Rules Signer with a Critical Unknown' ca-good.pem ca.key 112 ee "
            "ee_crit"
            "\nopenssl req -new -key ca.key -subj '/CN=Rules Root of Version 1' -out root-v1.csr"
            "\nopenssl x509 -req -in root-v1.csr -signkey ca.key -days 3650 -out root-v1.pem"
            "\nopenssl x509 -in root-v1.pem -outform DER -out root-v1.der"
            "\nissue leaf-v1-root 'Rules Signer of a Version 1 Root' root-v1.pem ca.key 113 ee "
            "ee_plain"
            "\nfor n in leaf-good leaf-of-ee; do openssl pkcs12 -export -inkey ee.key -in $n.pem "
            "-passout pass:x -out $n.pfx; done\n";
        write_file(dir() + ".sh", script);
        made() = run("bash " + dir() + ".sh") == 0;
        if (!made()) {
            made_log() = log_text();
        }
    }
    // Whether the certificates were made (a failure of the suite's set-up would skip the tests).
    static bool& made() {
        static bool m = false;
        return m;
    }
    static std::string& made_log() {
        static std::string l;
        return l;
    }
    static std::string dir() { return trv_test::scratch_dir() + "/x509ca"; }
    // A certificate made here, else the test PKI's.
    static std::string file(const std::string& name, const char* ext) {
        std::string made = dir() + "/" + name + ext;
        return std::ifstream(made).good() ? made : trv_test::pki_file(name + ext);
    }
    // What `openssl verify` says of the chain at 2030-01-01: trusting the anchor alone, the other
    // certificates offered as untrusted; empty when it verifies.
    static std::string openssl_refusal(const char* end, const std::vector<const char*>& others,
                                       const char* anchor) {
        std::string untrusted;
        for (const char* o : others) {
            Bytes pem = read_file(file(o, ".pem"));
            untrusted.append(pem.begin(), pem.end());
        }
        write_file(dir() + "/untrusted.pem", untrusted);
        const int rc = run("OPENSSL_CONF=" + trv_test::pki_file("openssl.cnf") +
                           " openssl verify -no-CApath -no-CAstore -attime 1893456000 -CAfile " +
                           file(anchor, ".pem") +
                           (others.empty() ? "" : " -untrusted " + dir() + "/untrusted.pem") + " " +
                           file(end, ".pem"));
        return rc == 0 ? std::string() : log_text() + " ";
    }
};

// The store's walk refuses a path that breaks the CA rules as `openssl verify` does, naming the
// certificate at fault in a certificate-verification report; paths that keep them still verify.
TEST_F(CaRulesFixture, EveryIssuerMustBeACaThatMaySignCertificates) {
    ASSERT_TRUE(made()) << made_log();
    struct Case {
        const char* end;
        std::vector<const char*> others;  // the rest of the set the document would carry
        const char* anchor;
        const char* refusal;  // in openssl's refusal; null for a path that verifies
        const char* at;       // the backend's report: the subject at fault
        const char* rule;     // and the rule
    };
    const char* const kNotCa = "not a CA, or its path length exceeded";
    const Case cases[] = {
        {"signer-rsa", {"inter-rsa"}, "root-rsa", nullptr, nullptr, nullptr},
        {"leaf-good", {"ca-good"}, "root-rsa", nullptr, nullptr, nullptr},
        {"leaf-v1-root", {}, "root-v1", nullptr, nullptr, nullptr},
        {"leaf-of-ee",
         {"signer-rsa", "inter-rsa"},
         "root-rsa",
         "invalid CA certificate",
         "Signer RSA 2048",
         kNotCa},
        {"leaf-deep",
         {"ca-deep", "inter-rsa"},
         "root-rsa",
         "path length constraint exceeded",
         "Trovane Test RSA CA",
         kNotCa},
        {"leaf-nosign",
         {"ca-nosign"},
         "root-rsa",
         "invalid CA certificate",
         "Rules CA without keyCertSign",
         "key usage without keyCertSign"},
        {"leaf-v1-ca",
         {"ca-v1"},
         "root-rsa",
         "invalid CA certificate",
         "Rules CA of Version 1",
         kNotCa},
        {"leaf-crit-ca",
         {"ca-crit"},
         "root-rsa",
         "unhandled critical extension",
         "Rules CA with a Critical Unknown",
         "unsupported critical extension"},
        {"leaf-crit",
         {"ca-good"},
         "root-rsa",
         "unhandled critical extension",
         "Rules Signer with a Critical Unknown",
         "unsupported critical extension"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.end);
        const std::string refusal = openssl_refusal(c.end, c.others, c.anchor);
        if (c.refusal == nullptr) {
            EXPECT_EQ(refusal, "");
        } else {
            EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
        }

        X509Store store = store_trusting(cert_file(file(c.anchor, ".der")).get());
        ASSERT_TRUE(store);
        capi_test::Cert end = cert_file(file(c.end, ".der"));
        ASSERT_TRUE(end);
        std::vector<capi_test::Cert> others;
        std::vector<capi_test::Cert*> set{&end};
        for (const char* o : c.others) {
            others.push_back(cert_file(file(o, ".der")));
            ASSERT_TRUE(others.back()) << o;
        }
        for (capi_test::Cert& o : others) {
            set.push_back(&o);
        }
        Reports reports;
        capi_test::Cert got = pick(store.get(), set, {}, k2030);
        if (c.refusal == nullptr) {
            EXPECT_TRUE(same(got.get(), end.get()));
        } else {
            EXPECT_EQ(got, nullptr);
            EXPECT_TRUE(
                reports.has(XMLSEC_ERRORS_R_CERT_VERIFY_FAILED,
                            std::string(c.rule) + ", subject=C=RU, O=Trovane Test, CN=" + c.at))
                << reports.text();
        }
    }
}

// Documents that xmlsec1 signs with a key whose certificate Rules CA, or signer-rsa, issued:
// xmlsec1 trusting the RSA root verifies the first and refuses the second, and so does the
// backend, which takes the key from the same X509Data.
TEST_F(CaRulesFixture, SignaturesOfAnEndEntityIssuedKeyAreRefused) {
    ASSERT_TRUE(made()) << made_log();
    Doc tmpl =
        make_template("<Doc><Item>payload</Item></Doc>", xmlSecMSCryptoTransformSha256GetKlass(),
                      xmlSecMSCryptoTransformRsaSha256GetKlass(), false);
    xmlSecTmplX509DataAddCertificate(xmlSecTmplKeyInfoAddX509Data(
        xmlSecTmplSignatureEnsureKeyInfo(signature_node(tmpl.get()), nullptr)));
    write_file(dir() + "/tmpl.xml", doc_text(tmpl.get()));
    struct Case {
        const char* signer;
        const char* issuer;
        bool valid;
    };
    const Case cases[] = {{"leaf-good", "ca-good", true}, {"leaf-of-ee", "signer-rsa", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signer);
        const std::string doc = dir() + "/" + c.signer + ".xml";
        ASSERT_EQ(run("xmlsec1 --sign --pkcs12 " + file(c.signer, ".pfx") + " --pwd x --output " +
                      doc + " " + dir() + "/tmpl.xml"),
                  0)
            << log_text();
        EXPECT_EQ(run("xmlsec1 --verify --trusted-pem " + trv_test::pki_file("root-rsa.pem") +
                      " --untrusted-pem " + file(c.issuer, ".pem") + " --untrusted-pem " +
                      trv_test::pki_file("inter-rsa.pem") + " " + doc) == 0,
                  c.valid)
            << log_text();
        capi_test::Cert issuer = cert_file(file(c.issuer, ".der"));
        ASSERT_TRUE(issuer);
        Bytes text = read_file(doc);
        EXPECT_EQ(
            verifies_trusting(std::string(text.begin(), text.end()), "root-rsa", issuer.get()),
            c.valid);
    }
}

}  // namespace
