// A Base64 transform that meets text that is not Base64: a Reference's through XadesSign (a
// template) and XadesVerify (a signature whose signed Base64 was spoilt afterwards), and a
// CipherReference's through CryptDecryptXml. Each fails with the Base64 decoder's code, beside a
// control with good Base64 that succeeds. The sanitizer build runs this with leak detection on, so
// whatever the XML Security Library keeps of a failed decode shows there.
#include <gtest/gtest.h>

#include <string>

#include "capi_cert_util.h"
#include "trovane_xades.h"
#include "xades/xades_methods.h"
#include "xades_test_util.h"

namespace {

using xades_test::Outcome;
using xades_test::sign_template;

// An enveloping template whose one Reference decodes the Base64 of its Object.
std::string base64_template(const std::string& objectText) {
    return xades_test::enveloping_template(
        "<ds:Transform Algorithm='http://www.w3.org/2000/09/xmldsig#base64'/>", objectText);
}

const char kDs[] = "http://www.w3.org/2000/09/xmldsig#";
const char kGood[] = "cGF5bG9hZA==";  // "payload"
// The code of the platform's Base64 decoder for text that is not Base64.
const DWORD kInvalidData = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

// Text a Base64 decoder must refuse: a character outside the alphabet, data after the padding,
// padding inside a quantum, a lone trailing sextet.
const struct {
    const char* name;
    const char* text;
} kInvalid[] = {
    {"character outside the alphabet", "cGF5*G9hZA=="},
    {"data after the padding", "cGF5bG9hZA==cGF5"},
    {"padding inside a quantum", "cG=5bG9hZA=="},
    {"a lone trailing sextet", "cGF5bG9hZ"},
};

std::string replaced(const std::string& text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? std::string()
                                   : text.substr(0, at) + to + text.substr(at + from.size());
}

class XadesBase64Reference : public xades_test::RsaSigned {};

TEST_F(XadesBase64Reference, InvalidBase64FailsSignAndVerifyWithAClearCode) {
    // Controls: good Base64 signs, and the signature verifies.
    Outcome control = sign_template(m_cert.get(), base64_template(kGood));
    ASSERT_TRUE(control.ok) << std::hex << control.error;
    DWORD status = 0;
    Outcome verified = xades_test::verify_document(control.text, &status);
    ASSERT_TRUE(verified.ok) << std::hex << verified.error;
    EXPECT_EQ(status, 0u);

    for (const auto& c : kInvalid) {
        SCOPED_TRACE(c.name);
        const std::string doc = base64_template(c.text);
        Outcome s = sign_template(m_cert.get(), doc);
        EXPECT_FALSE(s.ok);
        EXPECT_TRUE(s.text.empty());
        EXPECT_EQ(s.error, kInvalidData) << std::hex << s.error;

        const std::string spoilt = replaced(control.text, kGood, c.text);
        ASSERT_FALSE(spoilt.empty());
        Outcome v = xades_test::verify_document(spoilt, &status);
        EXPECT_FALSE(v.ok);
        EXPECT_EQ(v.error, kInvalidData) << std::hex << v.error;
    }
}

// ---- a CipherReference of an encrypted document
// --------------------------------------------------

using xades_test::encrypt_for_recipient;
using xades_test::kRecipient;

// The encrypted document with its cipher text (Base64, as CipherValue held it, then the tail
// given) in an element Stash beside EncryptedData, which reads it through a CipherReference: the
// text of Stash, then Base64.
std::string cipher_by_reference(const std::string& encrypted, const std::string& tail) {
    const size_t value = encrypted.rfind("<CipherValue>");
    const size_t valueEnd = encrypted.rfind("</CipherValue>");
    const size_t data = encrypted.rfind("<CipherData>");
    const size_t dataEnd = encrypted.rfind("</CipherData>");
    const size_t root = encrypted.find("<EncryptedData");
    if (value == std::string::npos || valueEnd == std::string::npos || data == std::string::npos ||
        dataEnd == std::string::npos || root == std::string::npos) {
        ADD_FAILURE() << encrypted;
        return std::string();
    }
    const std::string cipher = encrypted.substr(value + 13, valueEnd - value - 13);
    const std::string transforms = std::string("<ds:Transform xmlns:ds='") + kDs +
                                   "' Algorithm='http://www.w3.org/TR/1999/REC-xpath-19991116'>"
                                   "<ds:XPath>self::text()[parent::Stash]</ds:XPath></ds:Transform>"
                                   "<ds:Transform xmlns:ds='" +
                                   kDs + "' Algorithm='http://www.w3.org/2000/09/xmldsig#base64'/>";
    return "<Doc>" + encrypted.substr(root, data - root) +
           "<CipherData><CipherReference URI=\"\"><Transforms>" + transforms +
           "</Transforms></CipherReference></CipherData>" +
           encrypted.substr(dataEnd + strlen("</CipherData>")) + "<Stash>" + cipher + tail +
           "</Stash></Doc>";
}

Outcome decrypt(const std::string& doc) {
    CRYPT_DECRYPT_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    PCRYPT_DATA_BLOB out = nullptr;
    Outcome r;
    CSP_SetLastError(0);
    r.ok = CryptDecryptXml(&para, reinterpret_cast<const BYTE*>(doc.data()),
                           static_cast<DWORD>(doc.size()), &out);
    r.error = r.ok ? 0 : CSP_GetLastError();
    if (out != nullptr) {
        r.text.assign(reinterpret_cast<const char*>(out->pbData), out->cbData);
        EXPECT_TRUE(XadesFreeBlob(out));
    }
    return r;
}

TEST(XadesBase64CipherReference, InvalidBase64FailsDecryptionWithAClearCode) {
    ASSERT_EQ(LoadXMLLibs(), S_OK);
    const std::string encrypted = encrypt_for_recipient("<Secret>protected text</Secret>");
    ASSERT_FALSE(encrypted.empty());
    Outcome control = decrypt(cipher_by_reference(encrypted, ""));
    ASSERT_TRUE(control.ok) << std::hex << control.error;
    EXPECT_TRUE(xades_test::contains(control.text, "<Secret>protected text</Secret>"))
        << control.text;
    // Padding followed by more text, and a character outside the alphabet.
    for (const char* tail : {"=QUJD", "*"}) {
        SCOPED_TRACE(tail);
        Outcome r = decrypt(cipher_by_reference(encrypted, tail));
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, kInvalidData) << std::hex << r.error;
        EXPECT_TRUE(r.text.empty());
    }
}

}  // namespace
