// Helpers of the XML layer tests: the XML libraries started through the layer once per program,
// the "xades" trace into a file of the test home, signers of the test PKI, small text helpers.
#pragma once

#include <gtest/gtest.h>
#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "capi_cert_util.h"
#include "mscrypto_test_util.h"
#include "support/support.h"
#include "test_home.h"
#include "trovane_xades.h"
#include "xades/xades_methods.h"
#include "xades/xml/xml_document.h"
#include "xades/xml/xml_libs.h"
#include "xml_transform_docs.h"

namespace xades_test {

class Environment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(LoadXMLLibs(), S_OK); }
};

inline std::string trace_path() {
    return trv_test::home() + "/xades-trace.log";
}

// Turns the "xades" trace on into xades-trace.log, emptied first.
inline void trace_on() {
    std::remove(trace_path().c_str());
    ASSERT_EQ(support_registry_set_long("\\config\\trace\\xades\\Level", 0x7F), 0);
    ASSERT_EQ(support_registry_set_string("\\config\\trace\\xades\\File", "xades-trace.log"), 0);
}

inline void trace_off() {
    support_registry_delete_value("\\config\\trace\\xades\\Level");
}

// A test that signs with the test PKI's RSA signer (its key imported and linked to m_cert) and
// verifies under its trusted hierarchy; the "xades" trace is turned off after each test.
class RsaSigned : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(LoadXMLLibs(), S_OK); }

    void SetUp() override {
        const capi_test::KeyCase& rsa = capi_test::kKeyCases[2];
        capi_test::import_key(rsa);
        m_cert = capi_test::cert(rsa.cert);
        capi_test::link_key(m_cert.get(), rsa);
        capi_test::trust_rsa_hierarchy();
    }
    void TearDown() override { trace_off(); }

    capi_test::Cert m_cert;
};

inline std::string trace() {
    std::ifstream in(trace_path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string text_of(CXmlDoc& doc) {
    ATL::CStringA out;
    EXPECT_EQ(doc.Export(out), S_OK);
    return std::string(out.GetString(), static_cast<size_t>(out.GetLength()));
}

inline bool contains(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

inline std::string base64(const std::string& bytes) {
    DWORD n = 0;
    CryptBinaryToStringA(reinterpret_cast<const BYTE*>(bytes.data()),
                         static_cast<DWORD>(bytes.size()),
                         CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, nullptr, &n);
    std::string out(n, '\0');
    CryptBinaryToStringA(reinterpret_cast<const BYTE*>(bytes.data()),
                         static_cast<DWORD>(bytes.size()),
                         CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, &out[0], &n);
    out.resize(n);
    return out;
}

inline mscrypto_test::Bytes from_base64(const std::string& text) {
    DWORD n = 0;
    EXPECT_TRUE(CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()),
                                     CRYPT_STRING_BASE64, nullptr, &n, nullptr, nullptr));
    mscrypto_test::Bytes out(n);
    EXPECT_TRUE(CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()),
                                     CRYPT_STRING_BASE64, out.data(), &n, nullptr, nullptr));
    out.resize(n);
    return out;
}

inline std::string to_base64(const mscrypto_test::Bytes& b) {
    DWORD n = 0;
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    EXPECT_TRUE(CryptBinaryToStringA(b.data(), static_cast<DWORD>(b.size()), flags, nullptr, &n));
    std::string out(n, '\0');
    EXPECT_TRUE(CryptBinaryToStringA(b.data(), static_cast<DWORD>(b.size()), flags, &out[0], &n));
    out.resize(n);
    while (!out.empty() && (out.back() == '\0' || out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

// libxml2's exclusive canonical forms of the elements an expression selects (prefixes ds and xa,
// XAdES 1.3.2), back to back.
inline std::string exclusive_c14n(xmlDocPtr doc, const std::vector<std::string>& elements) {
    std::string all;
    for (const std::string& e : elements) {
        xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
        xmlXPathRegisterNs(ctx, BAD_CAST "ds", BAD_CAST "http://www.w3.org/2000/09/xmldsig#");
        xmlXPathRegisterNs(ctx, BAD_CAST "xa", BAD_CAST "http://uri.etsi.org/01903/v1.3.2#");
        std::string expr = "(//. | //@* | //namespace::*)[ancestor-or-self::" + e + "]";
        xmlXPathObjectPtr r = xmlXPathEvalExpression(BAD_CAST expr.c_str(), ctx);
        xmlChar* out = nullptr;
        int n = xmlC14NDocDumpMemory(doc, r->nodesetval, XML_C14N_EXCLUSIVE_1_0, nullptr, 0, &out);
        EXPECT_GT(n, 0) << e;
        all.append(reinterpret_cast<char*>(out), n > 0 ? n : 0);
        xmlFree(out);
        xmlXPathFreeObject(r);
        xmlXPathFreeContext(ctx);
    }
    return all;
}

inline std::string file_text(const std::string& name) {
    mscrypto_test::Bytes b = mscrypto_test::read_file(name);
    return std::string(b.begin(), b.end());
}

const capi_test::KeyCase kGostSigners[] = {
    {"signer-gost2012-256", PROV_GOST_2012_256, nullptr, CALG_GR3411_2012_256},
    {"signer-gost2001", PROV_GOST_2001_DH, nullptr, CALG_GR3411},
};

inline const capi_test::KeyCase kRecipient = {"kx-gost2012-256", PROV_GOST_2012_256, nullptr,
                                              CALG_GR3411_2012_256};

// The plain text encrypted for the recipient, whose key decryption finds in the user's "My" store.
inline std::string encrypt_for_recipient(const std::string& plain) {
    capi_test::import_key(kRecipient);
    capi_test::Cert c = capi_test::cert(kRecipient.cert);
    capi_test::link_key(c.get(), kRecipient);
    capi_test::Store my(
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"My"));
    EXPECT_TRUE(CertAddCertificateContextToStore(my.get(), c.get(), CERT_STORE_ADD_REPLACE_EXISTING,
                                                 nullptr));
    CRYPT_ENCRYPT_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.ContentEncryptionAlgorithm.pszObjId = const_cast<char*>(XML_ENCRYPTION_OID_GOST28147_89);
    PCCERT_CONTEXT recipients[] = {c.get()};
    PCRYPT_DATA_BLOB out = nullptr;
    EXPECT_TRUE(CryptEncryptXml(&para, 1, recipients, reinterpret_cast<const BYTE*>(plain.data()),
                                static_cast<DWORD>(plain.size()), &out))
        << std::hex << CSP_GetLastError();
    std::string text;
    if (out != nullptr) {
        text.assign(reinterpret_cast<const char*>(out->pbData), out->cbData);
        XadesFreeBlob(out);
    }
    return text;
}

using xml_docs::enveloping_template;

// What a XadesSign or XadesVerify call gave: its result, the last error when it failed, and the
// signed document.
struct Outcome {
    BOOL ok = FALSE;
    DWORD error = 0;
    std::string text;
};

// The template signed as a plain XML-Signature by cert (RSA with SHA-256).
inline Outcome sign_template(PCCERT_CONTEXT cert, const std::string& doc) {
    XADES_SIGN_PARA para{};
    para.dwSize = sizeof para;
    para.dwSignatureType = XML_XADES_SIGNATURE_TYPE_TEMPLATE | XADES_XMLDSIG;
    para.pSignerCert = cert;
    para.szDigestMethod = XadesMethods::kDigestSha256;
    para.szSignatureMethod = XadesMethods::kSignatureRsaSha256;
    XADES_SIGN_MESSAGE_PARA message{sizeof message, &para};
    PCRYPT_DATA_BLOB out = nullptr;
    Outcome r;
    CSP_SetLastError(0);
    r.ok = XadesSign(&message, nullptr, FALSE, reinterpret_cast<const BYTE*>(doc.data()),
                     static_cast<DWORD>(doc.size()), &out);
    r.error = r.ok ? 0 : CSP_GetLastError();
    if (out != nullptr) {
        r.text.assign(reinterpret_cast<const char*>(out->pbData), out->cbData);
        EXPECT_TRUE(XadesFreeBlob(out));
    }
    return r;
}

// XadesVerify of the document with default parameters; status (when given) gets the one
// signature's dwStatus, ~0 when there is not exactly one.
inline Outcome verify_document(const std::string& doc, DWORD* status = nullptr) {
    XADES_VERIFICATION_PARA para{};
    para.dwSize = sizeof para;
    XADES_VERIFY_MESSAGE_PARA message{sizeof message, &para};
    PXADES_VERIFICATION_INFO_ARRAY info = nullptr;
    Outcome r;
    CSP_SetLastError(0);
    r.ok = XadesVerify(&message, nullptr, reinterpret_cast<const BYTE*>(doc.data()),
                       static_cast<DWORD>(doc.size()), &info);
    r.error = r.ok ? 0 : CSP_GetLastError();
    if (status != nullptr) {
        *status = ~0u;
    }
    if (info != nullptr) {
        if (status != nullptr && info->cVerificationInfo == 1) {
            *status = info->rgVerificationInfo[0].dwStatus;
        }
        EXPECT_TRUE(XadesFreeVerificationInfoArray(info));
    }
    return r;
}

}  // namespace xades_test
