// Helpers of the backend and XAdES tests: the library started once with the backend registered,
// keys from the test PKI, XML owners; files and commands come from the provider tests' helpers.
#pragma once

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <xmlsec/keys.h>
#include <xmlsec/keysmngr.h>
#include <xmlsec/templates.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlenc.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmltree.h>
// After xmlsec.h, whose types it uses.
#include <xmlsec/errors.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "capi_cert_util.h"
#include "prov_test_util.h"
#include "test_home.h"
#include "trovane_xmlsec_mscrypto.h"
#include "util/owner.h"

namespace mscrypto_test {

using Bytes = std::vector<unsigned char>;

// Starts libxml2, the library and the backend once per test program.
class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        xmlInitParser();
        ASSERT_EQ(xmlSecInit(), 0);
        ASSERT_EQ(xmlSecMSCryptoInit(), 0);
    }
    void TearDown() override {
        xmlSecMSCryptoShutdown();
        xmlSecShutdown();
    }
};

using prov_test::path;
using prov_test::read_file;
using prov_test::run;

inline void write_file(const std::string& file, const std::string& data) {
    prov_test::write_file(file, Bytes(data.begin(), data.end()));
}

inline std::string log_text() {
    Bytes b = read_file(path("cmd.log"));
    return std::string(b.begin(), b.end());
}

// Records the reports of one scope (reason and message), then hands reporting back to the backend.
struct Reports {
    struct Entry {
        int reason;
        std::string subject;
        std::string msg;
    };
    static std::vector<Entry>& list() {
        static std::vector<Entry> l;
        return l;
    }
    static void callback(const char*, int, const char*, const char*, const char* subject,
                         int reason, const char* msg) {
        list().push_back({reason, subject ? subject : "", msg ? msg : ""});
    }
    Reports() {
        list().clear();
        xmlSecErrorsSetCallback(callback);
    }
    ~Reports() { xmlSecErrorsSetCallback(xmlSecMSCryptoErrorsDefaultCallback); }
    // Every report, one a line (for a failure's message).
    std::string text() const {
        std::string out;
        for (const Entry& e : list()) {
            out += std::to_string(e.reason) + " " + e.subject + ": " + e.msg + "\n";
        }
        return out;
    }
    bool has(int reason, const std::string& text) const {
        for (const Entry& e : list()) {
            if (e.reason == reason && (e.msg.find(text) != std::string::npos ||
                                       e.subject.find(text) != std::string::npos)) {
                return true;
            }
        }
        return false;
    }
};

using Key = Trovane::unique_c_ptr<xmlSecKey, xmlSecKeyDestroy>;
using Doc = Trovane::unique_c_ptr<xmlDoc, xmlFreeDoc>;
using Dsig = Trovane::unique_c_ptr<xmlSecDSigCtx, xmlSecDSigCtxDestroy>;

// A key whose value the backend adopts from the certificate (with its private key when asked).
inline Key key_from_cert(PCCERT_CONTEXT cert, xmlSecKeyDataType type) {
    PCCERT_CONTEXT dup = CertDuplicateCertificateContext(cert);
    xmlSecKeyDataPtr value = xmlSecMSCryptoCertAdopt(dup, type);
    if (value == nullptr) {
        CertFreeCertificateContext(dup);
        return Key();
    }
    Key key(xmlSecKeyCreate());
    if (!key || xmlSecKeySetValue(key.get(), value) < 0) {
        xmlSecKeyDataDestroy(value);
        return Key();
    }
    return key;
}

// The key of a test-PKI signer in its container, the certificate linked to it.
inline capi_test::Cert signer(const capi_test::KeyCase& k) {
    capi_test::import_key(k);
    capi_test::Cert c = capi_test::cert(k.cert);
    capi_test::link_key(c.get(), k);
    return c;
}

inline std::string doc_text(xmlDocPtr doc) {
    xmlChar* mem = nullptr;
    int size = 0;
    xmlDocDumpMemory(doc, &mem, &size);
    std::string s(reinterpret_cast<char*>(mem), static_cast<size_t>(size));
    xmlFree(mem);
    return s;
}

inline Doc parse(const std::string& text) {
    return Doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), "doc.xml", nullptr,
                             XML_PARSE_NONET));
}

// An enveloped signature template over the whole document, with an empty KeyValue when asked.
inline Doc make_template(const char* document, xmlSecTransformId digest,
                         xmlSecTransformId signature, bool keyValue) {
    Doc doc = parse(document);
    xmlNodePtr sig =
        xmlSecTmplSignatureCreate(doc.get(), xmlSecTransformExclC14NId, signature, nullptr);
    xmlAddChild(xmlDocGetRootElement(doc.get()), sig);
    xmlNodePtr ref = xmlSecTmplSignatureAddReference(sig, digest, nullptr, BAD_CAST "", nullptr);
    xmlSecTmplReferenceAddTransform(ref, xmlSecTransformEnvelopedId);
    xmlSecTmplReferenceAddTransform(ref, xmlSecTransformExclC14NId);
    if (keyValue) {
        xmlSecTmplKeyInfoAddKeyValue(xmlSecTmplSignatureEnsureKeyInfo(sig, nullptr));
    }
    return doc;
}

using Mngr = Trovane::unique_c_ptr<xmlSecKeysMngr, xmlSecKeysMngrDestroy>;
using Enc = Trovane::unique_c_ptr<xmlSecEncCtx, xmlSecEncCtxDestroy>;

// A keys manager with a simple keys store holding the given key, and the backend's X.509 store.
inline Mngr manager_holding(Key key) {
    Mngr mngr(xmlSecKeysMngrCreate());
    xmlSecKeyStorePtr store = xmlSecKeyStoreCreate(xmlSecSimpleKeysStoreId);
    EXPECT_EQ(xmlSecKeysMngrAdoptKeysStore(mngr.get(), store), 0);
    EXPECT_EQ(xmlSecMSCryptoKeysMngrInit(mngr.get()), 0);
    mngr->getKey = xmlSecKeysMngrGetKey;
    EXPECT_TRUE(key);
    EXPECT_EQ(xmlSecSimpleKeysStoreAdoptKey(store, key.release()), 0);
    return mngr;
}

// Decrypts the document's first EncryptedData; its text afterwards, or "" after a clean failure.
inline std::string decrypt_doc(const std::string& text, xmlSecKeysMngrPtr mngr) {
    Doc doc = parse(text);
    xmlNodePtr node =
        doc ? xmlSecFindNode(xmlDocGetRootElement(doc.get()), xmlSecNodeEncryptedData, xmlSecEncNs)
            : nullptr;
    if (node == nullptr) {
        return "";
    }
    Enc ctx(xmlSecEncCtxCreate(mngr));
    if (xmlSecEncCtxDecrypt(ctx.get(), node) < 0 || !ctx->resultReplaced) {
        return "";
    }
    return doc_text(doc.get());
}

inline xmlNodePtr signature_node(xmlDocPtr doc) {
    return xmlSecFindNode(xmlDocGetRootElement(doc), xmlSecNodeSignature, xmlSecDSigNs);
}

}  // namespace mscrypto_test
