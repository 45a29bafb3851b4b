// HMAC signatures against xmlsec1 both ways, HMACOutputLength truncation and its minimum.
#include <xmlsec/templates.h>
#include <xmlsec/xmldsig.h>

#include "mscrypto_test_util.h"

using namespace mscrypto_test;

namespace {

// Signs and verifies one small document under a fixed shared secret. The first test walks a table
// of HMAC classes: hmac_template builds an unsigned document, a signing context fills it in, and
// verify_here checks the text with a fresh context and key. The same secret is written to a file
// for the xmlsec1 program, which then signs a template of its own. The second test gives
// HMACOutputLength values that must make signing fail.
const char kDocument[] = "<Doc><Item>hmac payload</Item></Doc>";
const char kSecret[] = "a shared secret of the test, 32b";

// The size leaves out the terminating zero, so the key is the 32 characters themselves.
// xmlSecKeySetValue makes the key the owner of the value, which is why it is not destroyed here.
Key hmac_key() {
    Key key(xmlSecKeyCreate());
    xmlSecKeyDataPtr value = xmlSecKeyDataCreate(xmlSecMSCryptoKeyDataHmacGetKlass());
    EXPECT_EQ(xmlSecMSCryptoKeyDataHmacSet(value, reinterpret_cast<const xmlSecByte*>(kSecret),
                                           sizeof(kSecret) - 1),
              0);
    EXPECT_EQ(xmlSecKeySetValue(key.get(), value), 0);
    return key;
}

// Returns the verification status, or -1 when processing failed.
int verify_here(const std::string& text) {
    Doc doc = parse(text);
    Dsig ctx(xmlSecDSigCtxCreate(nullptr));
    // The context destroys its signKey when it is destroyed, so the key is released to it and each
    // context needs a new one.
    ctx->signKey = hmac_key().release();
    if (xmlSecDSigCtxVerify(ctx.get(), signature_node(doc.get())) < 0) {
        return -1;
    }
    // A signature that does not match is no error to the library: the verify call still returns 0
    // and the status alone tells the difference.
    return ctx->status == xmlSecDSigStatusSucceeded ? 1 : 0;
}

struct Case {
    xmlSecTransformId (*hmac)(void);
    int outputBits;  // 0: no HMACOutputLength
};
const Case kCases[] = {
    {xmlSecMSCryptoTransformHmacMd5GetKlass, 0},
    {xmlSecMSCryptoTransformHmacSha1GetKlass, 0},
    {xmlSecMSCryptoTransformHmacSha256GetKlass, 0},
    {xmlSecMSCryptoTransformHmacSha384GetKlass, 0},
    {xmlSecMSCryptoTransformHmacSha512GetKlass, 0},
    {xmlSecMSCryptoTransformHmacSha256GetKlass, 128},
};

Doc hmac_template(const Case& c) {
    Doc doc = make_template(kDocument, xmlSecMSCryptoTransformSha256GetKlass(), c.hmac(), false);
    if (c.outputBits != 0) {
        xmlNodePtr method = xmlSecFindNode(xmlDocGetRootElement(doc.get()),
                                           xmlSecNodeSignatureMethod, xmlSecDSigNs);
        xmlNodePtr len = xmlSecAddChild(method, xmlSecNodeHMACOutputLength, xmlSecDSigNs);
        // libxml2 copies the content, so the temporary string may die at the end of this
        // statement.
        xmlNodeSetContent(len, BAD_CAST std::to_string(c.outputBits).c_str());
    }
    return doc;
}

TEST(MSCryptoHmac, SignaturesBetweenBothImplementations) {
    write_file(path("hmac.key"), kSecret);
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(reinterpret_cast<const char*>(c.hmac()->name)) + " " +
                     std::to_string(c.outputBits));
        Doc doc = hmac_template(c);
        Dsig ctx(xmlSecDSigCtxCreate(nullptr));
        ctx->signKey = hmac_key().release();
        ASSERT_EQ(xmlSecDSigCtxSign(ctx.get(), signature_node(doc.get())), 0);
        std::string ours = doc_text(doc.get());
        EXPECT_EQ(verify_here(ours), 1);
        write_file(path("hmac-ours.xml"), ours);
        EXPECT_EQ(
            run("xmlsec1 --verify --hmackey " + path("hmac.key") + " " + path("hmac-ours.xml")), 0)
            << log_text();

        // A new template is needed, since the first document already carries our digest and
        // signature.
        Doc tmpl = hmac_template(c);
        write_file(path("hmac-tmpl.xml"), doc_text(tmpl.get()));
        ASSERT_EQ(run("xmlsec1 --sign --hmackey " + path("hmac.key") + " --output " +
                      path("hmac-theirs.xml") + " " + path("hmac-tmpl.xml")),
                  0)
            << log_text();
        Bytes theirs = read_file(path("hmac-theirs.xml"));
        std::string text(theirs.begin(), theirs.end());
        EXPECT_EQ(verify_here(text), 1);
        size_t at = text.find("hmac payload");
        ASSERT_NE(at, std::string::npos);
        text[at] = 'H';
        // The altered text still parses and is processed, so a digest mismatch must give 0 here,
        // not the -1 of a processing error.
        EXPECT_EQ(verify_here(text), 0);
    }
}

// Below the minimum, or longer than the hash (refused before the signed data is read, so
// nothing of the canonical output is left behind).
TEST(MSCryptoHmac, OutputLengthOutOfRangeIsRefused) {
    EXPECT_EQ(xmlSecMSCryptoHmacGetMinOutputLength(), 80);
    // The numbers are whole bytes, so none fails merely for a partial byte: 264 is 33 bytes, one
    // more than SHA-256 gives.
    for (const char* len : {"40", "-8", "abc", "100000", "264", "936"}) {
        SCOPED_TRACE(len);
        Doc doc = make_template(kDocument, xmlSecMSCryptoTransformSha256GetKlass(),
                                xmlSecMSCryptoTransformHmacSha256GetKlass(), false);
        xmlNodePtr method = xmlSecFindNode(xmlDocGetRootElement(doc.get()),
                                           xmlSecNodeSignatureMethod, xmlSecDSigNs);
        xmlNodeSetContent(xmlSecAddChild(method, xmlSecNodeHMACOutputLength, xmlSecDSigNs),
                          BAD_CAST len);
        Dsig ctx(xmlSecDSigCtxCreate(nullptr));
        ctx->signKey = hmac_key().release();
        EXPECT_LT(xmlSecDSigCtxSign(ctx.get(), signature_node(doc.get())), 0);
    }
}

}  // namespace
