// WS-Security identifiers and the certificate of a security-token reference.
#include <libxml/parser.h>
#include <libxml/valid.h>

#include "atl/atlexcept.h"
#include "xades/xml/xml_wssid.h"
#include "xades_test_util.h"

using namespace xades_test;

namespace {

// Builds a SOAP envelope with one security token and one reference to it. Attribute fragments are
// pasted into the tags verbatim, so callers supply their own quotes and escaping; the apostrophe
// case relies on this by using double quotes. The Body carries a wsu:Id too, so the token is not
// the only element with an identifier.
std::string envelope(const std::string& tokenAttrs, const std::string& referenceAttrs,
                     const std::string& certificate) {
    // The explicit std::string makes the following + operators string concatenation; a bare
    // literal could not be added to another character pointer.
    return std::string(
               "<S:Envelope xmlns:S='http://schemas.xmlsoap.org/soap/envelope/' "
               "xmlns:wsse='") +
           kWsseNamespace + "' xmlns:wsu='" + kWsuNamespace +
           "'><S:Header><wsse:Security><wsse:BinarySecurityToken " + tokenAttrs + ">" +
           certificate + "</wsse:BinarySecurityToken>" +
           "<wsse:SecurityTokenReference><wsse:Reference " + referenceAttrs +
           "/></wsse:SecurityTokenReference></wsse:Security></S:Header>"
           "<S:Body wsu:Id='Body-1'>b</S:Body></S:Envelope>";
}

// Searches from the root by local name and namespace. The node belongs to doc, so it must not be
// used after doc is destroyed.
xmlNodePtr token_reference(CXMLDocPtrEx& doc) {
    return xmlSecFindNode(doc.GetRootElement(), BAD_CAST "SecurityTokenReference",
                          BAD_CAST kWsseNamespace);
}

}  // namespace

TEST(XmlWsSecurity, UtilityIdsBecomeXmlIds) {
    // The elements cover a duplicate value (a and b), both kinds of Id on one element (c), an
    // unqualified Id alone (d) and an empty value (e). Neither the duplicate nor the empty value
    // may turn the S_OK below into an error.
    std::string text = std::string("<r xmlns:wsu='") + kWsuNamespace +
                       "'><a wsu:Id='one'/><b wsu:Id='one'/><c Id='plain' wsu:Id='util'/>"
                       "<d Id='only-plain'/><e wsu:Id=''/></r>";
    CXMLDocPtrEx doc;
    ASSERT_EQ(doc.Import(ATL::CStringA(text.c_str())), S_OK);
    EXPECT_EQ(doc.RegisterWsuID(), S_OK);
    xmlAttrPtr one = xmlGetID(doc.GetHandle(), BAD_CAST "one");
    ASSERT_NE(one, nullptr);
    EXPECT_TRUE(xmlStrEqual(one->parent->name, BAD_CAST "a")) << "the first owner keeps it";
    EXPECT_NE(xmlGetID(doc.GetHandle(), BAD_CAST "plain"), nullptr)
        << "the first attribute of the local name Id is the one declared";
    EXPECT_EQ(xmlGetID(doc.GetHandle(), BAD_CAST "util"), nullptr);
    // Unlike c, element d has no wsu:Id, so its unqualified Id stays undeclared.
    EXPECT_EQ(xmlGetID(doc.GetHandle(), BAD_CAST "only-plain"), nullptr);

    // With no wsu namespace in the document, registration still succeeds but declares nothing.
    CXMLDocPtrEx none;
    ASSERT_EQ(none.Import(ATL::CStringA("<r Id='x'/>")), S_OK);
    EXPECT_EQ(none.RegisterWsuID(), S_OK);
    EXPECT_EQ(xmlGetID(none.GetHandle(), BAD_CAST "x"), nullptr);
}

TEST(XmlWsSecurity, CertificateOfATokenReference) {
    std::string der = file_text(trv_test::pki_file("signer-gost2012-256.der"));
    std::string cert = base64(der);
    // These attributes satisfy the lookup; the failing rows change one thing at a time from this
    // baseline.
    std::string good = std::string("wsu:Id='X509-1' ValueType='") + kWssX509v3ValueType +
                       "' EncodingType='" + kWssBase64EncodingType + "'";
    // The trailing space separates ValueType from the URI that each row appends.
    std::string ref = std::string("ValueType='") + kWssX509v3ValueType + "' ";
    // The URI is used without its first character: '#X509-1' gives X509-1, which matches the
    // token, while 'X509-1' gives 509-1, which matches nothing, and '#' leaves an empty name. Rows
    // that find no usable token expect XML_E_MISSING as a return value, not an exception.
    const struct {
        const char* name;
        std::string tokenAttrs, referenceAttrs, content;
        HRESULT hr;
    } cases[] = {
        {"found", good, ref + "URI='#X509-1'", cert, S_OK},
        {"line breaks in the token", good, ref + "URI='#X509-1'",
         cert.substr(0, 40) + "\n  " + cert.substr(40), S_OK},
        {"URI without #: its first character is dropped all the same", good, ref + "URI='X509-1'",
         cert, XML_E_MISSING},
        {"empty URI", good, ref + "URI=''", cert, XML_E_MISSING},
        {"URI of one character", good, ref + "URI='#'", cert, XML_E_MISSING},
        {"apostrophe in the URI", good, ref + "URI=\"#X509-1' or '1'='1\"", cert, XML_E_MISSING},
        {"token of another profile",
         std::string("wsu:Id='X509-1' ValueType='urn:other' EncodingType='") +
             kWssBase64EncodingType + "'",
         ref + "URI='#X509-1'", cert, XML_E_MISSING},
        {"reference of another value type", good, "ValueType='urn:other' URI='#X509-1'", cert,
         XML_E_MISSING},
        {"empty token", good, ref + "URI='#X509-1'", "", XML_E_MISSING},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CXMLDocPtrEx doc;
        std::string text = envelope(c.tokenAttrs, c.referenceAttrs, c.content);
        // A failed ASSERT leaves the whole test, so later rows would not run.
        ASSERT_EQ(doc.Import(ATL::CStringA(text.c_str())), S_OK);
        ATL2::CCertContext found;
        EXPECT_EQ(doc.GetCertFromSecurityTokenReference(token_reference(doc), found), c.hr);
        // The output context must be filled exactly when the call returns S_OK.
        EXPECT_EQ(found.IsEmpty(), c.hr != S_OK);
        if (!found.IsEmpty()) {
            // The length is passed explicitly because DER is binary and may contain zero bytes.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(found->pbCertEncoded),
                                  found->cbCertEncoded),
                      der);
        }
    }
    // Missing attributes raise.
    for (const char* referenceAttrs : {"URI='#X509-1'", "ValueType='x' "}) {
        CXMLDocPtrEx doc;
        // The text starting with U is used as it stands, giving a reference without ValueType. The
        // other entry only selects ref, which has the expected ValueType but no URI.
        std::string attrs = referenceAttrs[0] == 'U' ? referenceAttrs : ref;
        ASSERT_EQ(doc.Import(ATL::CStringA(envelope(good, attrs, cert).c_str())), S_OK);
        ATL2::CCertContext found;
        try {
            doc.GetCertFromSecurityTokenReference(token_reference(doc), found);
            // Reached only if the call returns normally, so a returned error code also fails here.
            ADD_FAILURE() << referenceAttrs;
        } catch (const ATL::CAtlException& e) {
            EXPECT_EQ(static_cast<HRESULT>(e), XML_E_MISSING);
        }
    }
    // A node that is not a token reference, here the s element, yields the error as a return value
    // and does not throw.
    CXMLDocPtrEx doc;
    ASSERT_EQ(doc.Import(ATL::CStringA("<r><s/></r>")), S_OK);
    ATL2::CCertContext found;
    EXPECT_EQ(doc.GetCertFromSecurityTokenReference(doc.GetRootElement()->children, found),
              XML_E_MISSING);
}
