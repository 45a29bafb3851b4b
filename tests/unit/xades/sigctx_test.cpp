// Signature templates and the signature context: GOST signatures of the enveloped and enveloping
// forms verified back, RSA signatures checked by xmlsec1, the signer found in KeyInfo, in a
// security-token reference or in the certificate values, and what a signed document may not make
// the context do (leave the document, run XSLT, select other nodes by a crafted identifier).
#include <xmlsec/templates.h>

#include <regex>
#include <set>

#include "asn1/algorithm.h"
#include "asn1/signing_cert_id.h"
#include "support/work.h"
#include "xades/verify/verify_certid.h"
#include "xades/xml/xml_c14n.h"
#include "xades/xml/xml_sigctx.h"
#include "xades/xml/xml_template.h"
#include "xades/xml/xml_wssid.h"
#include "xades/xml/xml_xpath.h"
#include "xades_test_util.h"

using namespace xades_test;

namespace {

// Signs templates through the signature context and checks the outcome by verifying it again, by
// running xmlsec1 and by changing the signed text. sign() turns a test key into a key object and
// runs the context over a wrapped Signature; verify() finds the signer from the document itself
// and then checks the signature. The usual path goes from Import through sign() to exported text
// and from there into a fresh document, so that what is verified depends on the text and not on
// state left in the signed tree. linked_nodes() and nodes_outside() watch that the rest of the
// tree stays in place.
const char kGost2012_256Sig[] =
    "urn:ietf:params:xml:ns:trvxmlsec:algorithms:gostr34102012-gostr34112012-256";
const char kGost2012_256Digest[] = "urn:ietf:params:xml:ns:trvxmlsec:algorithms:gostr34112012-256";
const char kGost2001Sig[] = "http://www.w3.org/2001/04/xmldsig-more#gostr34102001-gostr3411";
const char kGost2001Digest[] = "http://www.w3.org/2001/04/xmldsig-more#gostr3411";

// Receives the digest method that Initialize settles on. The type is local to this file, so
// Initialize must take it as a template parameter, and digestMethodId is the one member it can
// rely on here.
struct SignPara {
    const xmlSecTransformKlass* digestMethodId = nullptr;
};

// Ties a test key to the two algorithm URIs that fit it. The signature method has to match the
// key's algorithm, so the three are kept together and not combined freely.
struct Signer {
    capi_test::KeyCase key;
    const char* signatureMethod;
    const char* digestMethod;
};
// The order is relied on: tests that write the 2012-256 URIs by hand sign with kSigners[0].key.
// Putting another key first would break them without touching their code.
const Signer kSigners[] = {
    {kGostSigners[0], kGost2012_256Sig, kGost2012_256Digest},
    {kGostSigners[1], kGost2001Sig, kGost2001Digest},
};

// Imports the key on first use and links it to the certificate on every call, because each call
// fetches a certificate context of its own.
capi_test::Cert signer_cert(const capi_test::KeyCase& k) {
    // Once per test's home: each test starts from an empty one.
    static std::set<std::string> imported;
    // insert().second is true just for a new entry. The home directory is part of the entry, so
    // the same certificate is imported again when a later test in this process runs with another
    // home.
    if (imported.insert(trv_test::home() + "/" + k.cert).second) {
        capi_test::import_key(k);
    }
    capi_test::Cert c = capi_test::cert(k.cert);
    capi_test::link_key(c.get(), k);
    return c;
}

// Goes from certificate to key to context and stops at the first step that fails, returning that
// step's code. Callers can therefore compare the result with S_OK without knowing which step
// refused. The certificate stays alive until signing is done.
HRESULT sign(CXMLSignatureNodePtrEx& signature, const capi_test::KeyCase& k,
             unsigned int flags = 0) {
    capi_test::Cert cert = signer_cert(k);
    CXMLSecKeyPtrEx key;
    HRESULT hr = key.InitByCertificate(cert.get(), 3);
    if (FAILED(hr)) {
        return hr;
    }
    CXMLSecDSigCtxPtrEx ctx;
    hr = ctx.Create();
    if (FAILED(hr)) {
        return hr;
    }
    // The flags have to be set before Sign, since they steer how references are resolved while the
    // digests are computed.
    ctx.SetFlag(flags);
    return ctx.Sign(key, signature);
}

// Verifies the document's first Signature the way the verifier does; the signer's certificate
// found is returned through found.
HRESULT verify(CXMLDocPtrEx& doc, unsigned int flags = 0, ATL2::CCertContext* found = nullptr,
               xmlNodePtr node = nullptr) {
    // Without an explicit node the helper takes the one signature_node() finds. Documents that
    // hold further Signature elements must pass the node, or the wrong one may be checked.
    if (node == nullptr) {
        node = mscrypto_test::signature_node(doc.GetHandle());
    }
    if (node == nullptr) {
        return XML_E_MISSING;
    }
    CXMLSignatureNodePtrEx signature(node);
    CXMLSecDSigCtxPtrEx ctx;
    HRESULT hr = ctx.Create();
    if (SUCCEEDED(hr)) {
        CXadesSignerLocator locator;
        // Finding the signer and checking the signature are separate steps, and a failure of the
        // first keeps the second from running. XML_E_MISSING from here thus means that no usable
        // signer was found, not that a digest or signature value was wrong.
        hr = ctx.InitBySignatureNodeAndFillCert(doc, signature, locator);
    }
    if (SUCCEEDED(hr)) {
        ctx.SetFlag(flags);
        hr = ctx.Verify(signature);
    }
    // The certificate is handed out after a failure too, and the call's own result is dropped so
    // that hr stays the verdict. Some cases below expect exactly this pair, a certificate together
    // with an error.
    if (found != nullptr) {
        ctx.GetCertificate(*found);
    }
    return hr;
}

// Re-reads the exported text, as a verifier gets the document.
HRESULT reimport(CXMLDocPtrEx& from, CXMLDocPtrEx& to) {
    return to.Import(ATL::CStringA(text_of(from).c_str()));
}

// Replaces the first occurrence and leaves later ones alone. A text that is not there fails the
// test and comes back unchanged, so a tampering test cannot pass by having tampered with nothing.
// An empty from matches at position 0, which with an empty to gives back the same text.
std::string replace(std::string s, const std::string& from, const std::string& to) {
    size_t pos = s.find(from);
    EXPECT_NE(pos, std::string::npos) << from;
    if (pos != std::string::npos) {
        s.replace(pos, from.size(), to);
    }
    return s;
}

}  // namespace

TEST(XmlTemplate, IdentifiersAreRandomAndShapedNineFourFourFourEleven) {
    std::set<std::string> seen;
    // The groups add up to 9 + 4 + 4 + 4 + 11 = 32 hexadecimal digits. regex_match covers the
    // whole string, so extra characters on either side fail as well.
    const std::regex shape(
        "Signature1-[0-9a-f]{9}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{11}");
    for (int i = 0; i < 200; ++i) {
        // A new string for each round, because GenerateGUID appends to what it is given; with one
        // shared string the second identifier would stand behind the first and miss the shape.
        ATL::CStringA id;
        ASSERT_TRUE(GenerateGUID("Signature1", id));
        EXPECT_TRUE(std::regex_match(id.GetString(), shape)) << id.GetString();
        seen.insert(id.GetString());
    }
    EXPECT_EQ(seen.size(), 200u) << "identifiers drawn in one second never repeat";
    ATL::CStringA appended("x");
    ASSERT_TRUE(GenerateGUID("Object1", appended));
    // The text already in the string is kept: "x", the seven characters of "Object1" and the dash
    // make the nine compared here.
    EXPECT_EQ(appended.Left(9), "xObject1-");
}

TEST(XmlTemplate, MethodTablesKnowOnlyTheGostUris) {
    // Each URI is tried in both tables, so a digest URI must be unknown as a signature method and
    // the other way round. Besides the GOST names the tables take SHA-256, SHA-512 and rsa-sha256,
    // while the SHA-1 names are refused. The last row shows that the comparison is case-sensitive.
    const struct {
        const char* uri;
        bool digest;
        bool signature;
    } cases[] = {
        {kGost2012_256Digest, true, false},
        {kGost2001Digest, true, false},
        {"urn:ietf:params:xml:ns:trvxmlsec:algorithms:gostr3411", true, false},
        {"urn:ietf:params:xml:ns:trvxmlsec:algorithms:gostr34112012-512", true, false},
        {"http://www.w3.org/2000/09/xmldsig#sha1", false, false},
        {"http://www.w3.org/2001/04/xmlenc#sha256", true, false},  // RSA signers
        {"http://www.w3.org/2001/04/xmlenc#sha512", true, false},
        {kGost2012_256Sig, false, true},
        {kGost2001Sig, false, true},
        {"urn:ietf:params:xml:ns:trvxmlsec:algorithms:gostr34102001-gostr3411", false, true},
        {"urn:ietf:params:xml:ns:trvxmlsec:algorithms:gostr34102012-gostr34112012-512", false,
         true},
        {"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256", false, true},
        {"http://www.w3.org/2000/09/xmldsig#rsa-sha1", false, false},
        {"URN:IETF:PARAMS:XML:NS:TRVXMLSEC:ALGORITHMS:GOSTR3411", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        // The address of the table row is a marker that is not null and belongs to no transform.
        // It is never dereferenced; after a miss the pointer must still hold it, which shows that
        // a failed lookup writes nothing.
        const xmlSecTransformKlass* digest = reinterpret_cast<const xmlSecTransformKlass*>(&c);
        EXPECT_EQ(ParseDigestMethod(ATL::CStringA(c.uri), digest),
                  c.digest ? S_OK : CRYPT_E_NOT_FOUND);
        if (c.digest) {
            EXPECT_TRUE(xmlStrEqual(digest->href, BAD_CAST c.uri));
        } else {
            EXPECT_EQ(digest, reinterpret_cast<const xmlSecTransformKlass*>(&c));
        }
        // This lookup has no error code. It reports a miss as xmlSecTransformIdUnknown, so a
        // caller has to compare with that value.
        xmlSecTransformId sig = SignatureMethodTransform(ATL::CStringA(c.uri));
        EXPECT_EQ(sig != xmlSecTransformIdUnknown, c.signature);
    }
    CXMLDocPtrEx doc;
    ASSERT_EQ(doc.Import(ATL::CStringA("<r/>")), S_OK);
    CXMLEnvelopedSignaturePtr enveloped;
    SignPara para;
    // One bad argument at a time: first an unknown signature method with a good digest, then a
    // good signature method with an unknown digest. Either alone must stop the template from being
    // made.
    EXPECT_EQ(enveloped.Initialize(doc, ATL::CStringA("http://www.w3.org/2000/09/xmldsig#rsa-sha1"),
                                   ATL::CStringA(kGost2012_256Digest), para),
              CRYPT_E_NOT_FOUND);
    EXPECT_EQ(enveloped.Initialize(doc, ATL::CStringA(kGost2012_256Sig),
                                   ATL::CStringA("http://www.w3.org/2000/09/xmldsig#sha1"), para),
              CRYPT_E_NOT_FOUND);
}

TEST(XmlTemplate, WrappingNeedsASignatureElement) {
    CXMLDocPtrEx doc;
    ASSERT_EQ(doc.Import(ATL::CStringA("<r>t<Signature/></r>")), S_OK);
    xmlNodePtr root = doc.GetRootElement();
    EXPECT_THROW(CXMLSignatureNodePtrEx(nullptr), ATL::CAtlException);
    // Braces are needed here. With parentheses the statement would declare a new variable called
    // root instead of converting the existing one, and the constructor under test would not run.
    EXPECT_THROW(CXMLSignatureNodePtrEx{root}, ATL::CAtlException);
    // The first child is the text node "t", so this covers a node that is not an element at all,
    // after the root has covered an element with the wrong name.
    EXPECT_THROW(CXMLSignatureNodePtrEx{root->children}, ATL::CAtlException);
    // The Signature in this text has no namespace and is accepted all the same, so wrapping does
    // not prove that an element belongs to XML-Signature.
    CXMLSignatureNodePtrEx ok(root->children->next);
    EXPECT_EQ(ok.GetHandle(), root->children->next);
}

TEST(XmlTemplate, KeyInfoIsFilledOnlyWhenEmpty) {
    // Whitespace and comments count as empty, so a formatted but blank KeyInfo still gets its
    // X509Data. A child element or real text counts as content and is left as it stands. A
    // Signature with no KeyInfo at all gets one.
    const struct {
        const char* keyInfo;
        bool x509Added;
    } cases[] = {
        {"", true},
        {"<ds:KeyInfo>\r\n  </ds:KeyInfo>", true},
        {"<ds:KeyInfo><!-- c --></ds:KeyInfo>", true},
        {"<ds:KeyInfo><ds:KeyName>k</ds:KeyName></ds:KeyInfo>", false},
        {"<ds:KeyInfo>text</ds:KeyInfo>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyInfo);
        std::string text = std::string(
                               "<ds:Signature xmlns:ds='http://www.w3.org/2000/09/xmldsig#'>"
                               "<ds:SignedInfo/><ds:SignatureValue/>") +
                           c.keyInfo + "</ds:Signature>";
        CXMLDocPtrEx doc;
        ASSERT_EQ(doc.Import(ATL::CStringA(text.c_str())), S_OK);
        CXMLSignatureNodePtrEx signature(doc.GetRootElement());
        // The result is S_OK whether something was added or not, so the written text is the only
        // way to tell the two apart.
        EXPECT_EQ(signature.AddKeyInfoNode(), S_OK);
        EXPECT_EQ(contains(text_of(doc), "X509Data"), c.x509Added);
    }
}

TEST(XmlSignatureContext, EmptyKeyAndMissingContext) {
    CXMLDocPtrEx doc;
    ASSERT_EQ(doc.Import(ATL::CStringA("<Signature/>")), S_OK);
    CXMLSignatureNodePtrEx signature(doc.GetRootElement());
    CXMLSecKeyPtrEx empty;
    CXMLSecDSigCtxPtrEx ctx;
    trace_on();
    // Both the key and the context are missing here, and the answer is the one about the key: Sign
    // looks at the key first. Verify takes no key, so it reports the missing context.
    EXPECT_EQ(ctx.Sign(empty, signature), CRYPT_E_NO_KEY_PROPERTY);
    EXPECT_EQ(ctx.Verify(signature), XML_E_MISSING);
    trace_off();
    EXPECT_TRUE(contains(trace(), "Error: signature context doesn't initialized\n"));
    ATL2::CCertContext cert;
    // Asking for the certificate is allowed on a context that was never created. It succeeds and
    // leaves the output empty, so callers have to test IsEmpty() and not the return code.
    EXPECT_EQ(ctx.GetCertificate(cert), S_OK);
    EXPECT_TRUE(cert.IsEmpty());
}

TEST(XmlSignatureContext, EnvelopedGostSignaturesVerifyAndDetectChanges) {
    // The second document adds what could upset canonicalisation: an XML declaration, a comment
    // and a DOCTYPE before the root, non-ASCII text in UTF-8 and an escaped ampersand. It lacks
    // the word "data", which is why the tampering step below has a second word to look for.
    const char* const documents[] = {
        "<Doc xmlns='urn:d'><p Id='x'>data</p></Doc>",
        "<?xml version='1.0' encoding='UTF-8'?>\n<!-- leading --><!DOCTYPE Doc>"
        "<Doc>\xD0\xB4\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5 &amp; more</Doc>",
    };
    for (const Signer& s : kSigners) {
        for (const char* text : documents) {
            SCOPED_TRACE(std::string(s.key.cert) + " " + text);
            CXMLDocPtrEx doc;
            ASSERT_EQ(doc.Import(ATL::CStringA(text)), S_OK);
            CXMLEnvelopedSignaturePtr signature;
            SignPara para;
            ASSERT_EQ(signature.Initialize(doc, ATL::CStringA(s.signatureMethod),
                                           ATL::CStringA(s.digestMethod), para),
                      S_OK);
            // Initialize reports the chosen digest through para; the URI comparison makes sure it
            // is the requested method and not a default.
            EXPECT_TRUE(xmlStrEqual(para.digestMethodId->href, BAD_CAST s.digestMethod));
            ASSERT_EQ(sign(signature, s.key), S_OK);

            CXMLDocPtrEx read;
            ASSERT_EQ(reimport(doc, read), S_OK);
            ATL2::CCertContext found;
            EXPECT_EQ(verify(read, 0, &found), S_OK);
            ASSERT_FALSE(found.IsEmpty());
            capi_test::Cert expected = capi_test::cert(s.key.cert);
            // The certificate found is compared by its contents, since it was built from the
            // document's KeyInfo and is a different context object from the expected one.
            EXPECT_TRUE(CertCompareCertificate(ATL2::kDefaultEncoding, found->pCertInfo,
                                               expected->pCertInfo));

            std::string signedText = text_of(doc);
            CXMLDocPtrEx changed;
            std::string tampered = signedText;
            // Overwrites one character of the signed content, "data" to "Xata" or "more" to
            // "Xore". The text stays well-formed and equally long, so Import must succeed and the
            // failure has to come from the digest.
            tampered[tampered.find("data") != std::string::npos ? tampered.find("data")
                                                                : tampered.find("more")] = 'X';
            ASSERT_EQ(changed.Import(ATL::CStringA(tampered.c_str())), S_OK);
            EXPECT_EQ(verify(changed), NTE_BAD_SIGNATURE);
        }
    }
}

// A document read as a stream signs from the canonical form kept of it while its skeleton is as
// it was read, and the signed export verifies; a skeleton whose root got another attribute or
// another child beside the Signature is no longer that document, and its signing fails rather
// than digest the wrong octets.
TEST(XmlSignatureContext, StreamedDocumentSignsOnlyAsItWasRead) {
    // The text has a processing instruction before the root, an attribute on the root and an
    // escaped ampersand, all of which the kept canonical form and the later export have to
    // reproduce.
    const Signer& s = kSigners[0];
    const std::string text = "<?app x?><Doc xmlns='urn:d' a='1'><p>data &amp; more</p><q/></Doc>";
    enum Change { kNone, kAttribute, kChild };
    for (Change change : {kNone, kAttribute, kChild}) {
        SCOPED_TRACE(change);
        CXMLDocPtrEx doc;
        ASSERT_EQ(doc.ImportStreamed(reinterpret_cast<const BYTE*>(text.data()),
                                     static_cast<DWORD>(text.size())),
                  S_OK);
        // After a streamed import the root has no children: the content lives outside the tree.
        // Code that walks such a document sees a skeleton, not the data.
        ASSERT_EQ(xmlDocGetRootElement(doc.GetHandle())->children, nullptr);
        CXMLEnvelopedSignaturePtr signature;
        SignPara para;
        ASSERT_EQ(signature.Initialize(doc, ATL::CStringA(s.signatureMethod),
                                       ATL::CStringA(s.digestMethod), para),
                  S_OK);
        xmlNodePtr root = xmlDocGetRootElement(doc.GetHandle());
        // The change is made after the template has been added and before signing, so Initialize
        // still sees the document as it was read and the refusal has to come from the signing
        // itself.
        if (change == kAttribute) {
            xmlSetProp(root, BAD_CAST "b", BAD_CAST "2");
        } else if (change == kChild) {
            // The extra element goes in front of the Signature, which makes the Signature no
            // longer the root's sole child.
            xmlAddPrevSibling(signature.GetHandle(),
                              xmlNewDocNode(doc.GetHandle(), nullptr, BAD_CAST "extra", nullptr));
        }
        HRESULT hr = sign(signature, s.key);
        if (change != kNone) {
            // Any failure code will do; what counts is that no signature comes out. The rest of
            // the round needs a signed document, so the changed variants end here.
            EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
            continue;
        }
        ASSERT_EQ(hr, S_OK);
        CXmlText out;
        ASSERT_EQ(doc.ExportAndFree(out), S_OK);
        // CopyTo writes into the caller's buffer, so the string is given its full size first.
        std::string signedText(out.Size(), '\0');
        out.CopyTo(&signedText[0]);
        // The exported text must hold the original content octet for octet, with the ampersand
        // still escaped, and the Signature directly behind the last original child.
        EXPECT_NE(signedText.find("<p>data &amp; more</p><q/><Signature"), std::string::npos)
            << signedText;
        CXMLDocPtrEx read;
        ASSERT_EQ(read.Import(ATL::CStringA(signedText.c_str())), S_OK);
        EXPECT_EQ(verify(read), S_OK);
        CXMLDocPtrEx changed;
        ASSERT_EQ(changed.Import(ATL::CStringA(replace(signedText, "data", "dXta").c_str())), S_OK);
        EXPECT_EQ(verify(changed), NTE_BAD_SIGNATURE);
    }
}

// A leading comment before a root element without namespace: the copy keeps no namespace and the
// signature verifies.
// Every node of the tree in document order, with a check of the links that tie it to its parent
// and its siblings (children, last, prev, next).
std::vector<xmlNodePtr> linked_nodes(xmlDocPtr doc) {
    // The result lists a parent's children together and then goes on with the last element among
    // them. For a root with children b and d, where b holds c and d holds e, that gives root, b,
    // d, e, c. The order depends on the tree alone, so two lists taken before and after an
    // operation can be compared directly.
    std::vector<xmlNodePtr> out;
    // libxml2 lays out the leading fields of a document and of a node alike, children, last and
    // parent included. The cast lets the loop treat the document as the topmost parent and so
    // check the nodes around the root too.
    std::vector<xmlNodePtr> parents{reinterpret_cast<xmlNodePtr>(doc)};
    while (!parents.empty()) {
        xmlNodePtr parent = parents.back();
        parents.pop_back();
        xmlNodePtr previous = nullptr;
        for (xmlNodePtr c = parent->children; c != nullptr; c = c->next) {
            EXPECT_EQ(c->parent, parent);
            EXPECT_EQ(c->prev, previous);
            previous = c;
            out.push_back(c);
            // Elements alone are descended into. A DTD or another kind of node is listed and its
            // own links are checked, but what hangs below it is not walked.
            if (c->type == XML_ELEMENT_NODE) {
                parents.push_back(c);
            }
        }
        // For a parent without children both sides are null, so an empty element with a leftover
        // last pointer is caught as well.
        EXPECT_EQ(parent->last, previous);
    }
    return out;
}

// The linked nodes of the document that lie outside the element, in document order.
std::vector<xmlNodePtr> nodes_outside(xmlDocPtr doc, xmlNodePtr element) {
    // Holds node pointers, not copies. Two equal lists therefore mean that the same nodes are
    // linked in the same order; a node replaced by an identical copy would show as a difference. A
    // changed text or attribute value would not.
    std::vector<xmlNodePtr> kept;
    for (xmlNodePtr n : linked_nodes(doc)) {
        bool in = false;
        // Climbs from the node through its parents until it meets the element or runs past the
        // document. The climb starts at the node itself, so the element counts as inside and is
        // left out too.
        for (xmlNodePtr p = n; p != nullptr && !in; p = p->parent) {
            in = p == element;
        }
        if (!in) {
            kept.push_back(n);
        }
    }
    return kept;
}

// Signing narrows the document for the runs that canonicalise inside the Signature and puts it
// back: a template deep in a document, with siblings at every level and nodes around the root,
// references to an element inside the Signature and to one outside it. Afterwards every node
// outside the Signature is where it was, every link is whole, and the signature verifies.
TEST(XmlSignatureContext, SigningLeavesTheDocumentAsItWas) {
    const std::string dsig = "http://www.w3.org/2000/09/xmldsig#";
    // The %s is filled by ref() below, so the two references differ in the identifier alone.
    const std::string reference = "<Reference URI='#%s'><DigestMethod Algorithm='" +
                                  std::string(kGost2012_256Digest) +
                                  "'/><DigestValue/></Reference>";
    auto ref = [&](const char* id) { return replace(reference, "%s", id); };
    // The Signature sits three elements deep and has siblings before and after it, as do its
    // ancestors below the root. Five comes before it and Six after, so a mistake in cutting off or
    // relinking either side shows in the node lists.
    const std::string text =
        "<!-- first --><?pi x?><a:Root xmlns:a='urn:a' xml:lang='en'><One>1</One>"
        "<a:Two><Three Id='outside'>3</Three><Four><Five/><Signature xmlns='" +
        dsig +
        "'><SignedInfo><CanonicalizationMethod "
        "Algorithm='http://www.w3.org/TR/2001/REC-xml-c14n-20010315'/><SignatureMethod "
        "Algorithm='" +
        kGost2012_256Sig + "'/>" + ref("inside") + ref("outside") +
        "</SignedInfo><SignatureValue/><KeyInfo><X509Data><X509Certificate/></X509Data></"
        "KeyInfo><Object><Props Id='inside'>p</Props></Object>"
        "</Signature><Six>6</Six></Four><Seven/></a:Two>tail</a:Root><!-- last -->";
    CXMLDocPtrEx doc;
    ASSERT_EQ(doc.Import(ATL::CStringA(text.c_str())), S_OK);
    xmlNodePtr node = mscrypto_test::signature_node(doc.GetHandle());
    ASSERT_NE(node, nullptr);
    // Has to be taken before signing, as it is the state the tree must return to. The Signature's
    // own nodes are left out because signing fills in digests, the value and the certificate.
    const std::vector<xmlNodePtr> before = nodes_outside(doc.GetHandle(), node);
    CXMLSignatureNodePtrEx signature(node);
    ASSERT_EQ(sign(signature, kSigners[0].key, XADES_LENIENT_ID_FLAG), S_OK);
    EXPECT_EQ(nodes_outside(doc.GetHandle(), node), before);

    CXMLDocPtrEx read;
    ASSERT_EQ(reimport(doc, read), S_OK);
    EXPECT_EQ(verify(read, XADES_LENIENT_ID_FLAG), S_OK);
}

// The element with Id='made' (the template a test signs), or null.
xmlNodePtr made_node(xmlNodePtr node) {
    // Depth first: a node is tested, then its children, then its next sibling. The search covers
    // the siblings after the starting node too, so passing the document's first child reaches
    // every element.
    for (; node != nullptr; node = node->next) {
        if (node->type != XML_ELEMENT_NODE) {
            continue;
        }
        // xmlGetProp returns an allocated copy, or null when there is no such attribute. The
        // comparison is done before the copy is freed, and the free runs on both outcomes.
        xmlChar* id = xmlGetProp(node, BAD_CAST "Id");
        const bool match = id != nullptr && xmlStrEqual(id, BAD_CAST "made");
        xmlFree(id);
        if (match) {
            return node;
        }
        if (xmlNodePtr found = made_node(node->children)) {
            return found;
        }
    }
    return nullptr;
}

// A Reference to the whole document with the enveloped-signature transform, signed by the
// context and by a plain context of the library over the same template (RSA signatures are
// deterministic, so the two texts must be the same), for every canonicalisation and a few other
// transform shapes, in documents with namespaces on the Signature's ancestors, a Signature deep in
// the tree, as the root or as the document's only node, other Signature elements, a DTD,
// comments and PIs around the root. The document's links are whole after signing and after
// verifying, xmlsec1 and the context verify the signature, a changed comment keeps it valid where
// the reference leaves comments out and changed data breaks it.
TEST(XmlSignatureContext, WholeDocumentReferencesSignAsTheLibraryDoes) {
    const capi_test::KeyCase rsa{"signer-rsa", PROV_RSA_AES,
                                 L"Microsoft Enhanced RSA and AES Cryptographic Provider",
                                 CALG_SHA_256};
    // The @ marks where the template goes. replace() fills the first one, so no other @ may stand
    // before it. The third document holds two foreign Signature elements, one of them ahead of the
    // template, which is why this test looks for Id='made' and not for the first Signature.
    const char* const documents[] = {
        "<Doc>data<a>1</a><!-- c -->@</Doc>",
        "<!-- c --><?pi x?><r:Root xmlns:r='urn:r' xmlns:u='urn:u' xml:lang='en'>"
        "<r:A xmlns='urn:d' at='v'><B><!-- inner -->t@<C u:x='1'/></B></r:A>data</r:Root>"
        "<!-- after --><?pi y?>",
        "<Doc xmlns='urn:d'><Signature xmlns='http://www.w3.org/2000/09/xmldsig#'>data</Signature>"
        "<e xmlns=''>\n  @\n</e><Signature xmlns='http://www.w3.org/2000/09/xmldsig#'><!-- c -->"
        "</Signature></Doc>",
        ("<!DOCTYPE Doc [<!ELEMENT Doc ANY><!ATTLIST Doc a CDATA #IMPLIED>]>"
         "<Doc a='1'><!-- c -->data@</Doc>"),
        "<?pi data?><!-- c -->@",
        "@",
    };
    const std::string transform = "<Transform Algorithm='%s'/>";
    auto method = [&](const char* uri) { return replace(transform, "%s", uri); };
    const std::string enveloped = method("http://www.w3.org/2000/09/xmldsig#enveloped-signature");
    const char kExclusive[] = "http://www.w3.org/2001/10/xml-exc-c14n#";
    // An empty URI selects the document without its comments, so even a WithComments algorithm has
    // none left to write. "#xpointer(/)" selects it with comments, which makes the last shape the
    // one where commentsSigned is true.
    const struct {
        const char* uri;
        std::string transforms;
        bool commentsSigned;
    } shapes[] = {
        {"", enveloped + method("http://www.w3.org/TR/2001/REC-xml-c14n-20010315"), false},
        {"", enveloped + method("http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments"),
         false},
        {"", enveloped + method("http://www.w3.org/2006/12/xml-c14n11"), false},
        {"", enveloped + method("http://www.w3.org/2006/12/xml-c14n11#WithComments"), false},
        {"", enveloped + method(kExclusive), false},
        {"", enveloped + method("http://www.w3.org/2001/10/xml-exc-c14n#WithComments"), false},
        {"",
         enveloped + "<Transform Algorithm='" + kExclusive + "'><InclusiveNamespaces xmlns='" +
             kExclusive + "' PrefixList='r u #default'/></Transform>",
         false},
        {"", enveloped, false},
        {"",
         enveloped +
             "<Transform Algorithm='http://www.w3.org/TR/1999/REC-xpath-19991116'>"
             "<XPath>not(ancestor-or-self::*[local-name()='C'])</XPath></Transform>" +
             method(kExclusive),
         false},
        {"#xpointer(/)", enveloped + method("http://www.w3.org/2001/10/xml-exc-c14n#WithComments"),
         true},
    };
    capi_test::Cert cert = signer_cert(rsa);
    CXMLSecKeyPtrEx key;
    // One key serves the library's runs for the whole table; sign() makes a key of its own from
    // the same certificate.
    ASSERT_EQ(key.InitByCertificate(cert.get(), 3), S_OK);
    for (const char* document : documents) {
        for (const auto& shape : shapes) {
            SCOPED_TRACE(std::string(document) + " " + shape.uri + " " + shape.transforms);
            const std::string tmpl =
                "<Signature xmlns='http://www.w3.org/2000/09/xmldsig#' Id='made'><SignedInfo>"
                "<CanonicalizationMethod Algorithm='" +
                std::string(kExclusive) +
                "'/><SignatureMethod "
                "Algorithm='http://www.w3.org/2001/04/xmldsig-more#rsa-sha256'/><Reference URI='" +
                shape.uri + "'><Transforms>" + shape.transforms +
                "</Transforms><DigestMethod Algorithm='http://www.w3.org/2001/04/xmlenc#sha256'/>"
                "<DigestValue/></Reference></SignedInfo><SignatureValue/></Signature>";
            // The identical text feeds both runs below, so a difference between the two results
            // can only come from the signing.
            const std::string text = replace(document, "@", tmpl);

            // The library's own run over a copy.
            CXMLDocPtrEx plain;
            ASSERT_EQ(plain.Import(ATL::CStringA(text.c_str())), S_OK);
            xmlNodePtr plainNode = made_node(plain.GetHandle()->children);
            ASSERT_NE(plainNode, nullptr);
            CXMLSignatureNodePtrEx plainSignature(plainNode);
            // Done by the same method on both sides. If one template got its KeyInfo in another
            // way, the texts would differ for a reason that has nothing to do with signing.
            ASSERT_EQ(plainSignature.AddKeyInfoNode(), S_OK);
            xmlSecDSigCtxPtr library = xmlSecDSigCtxCreate(nullptr);
            ASSERT_NE(library, nullptr);
            // The context owns its signKey and destroys it in xmlSecDSigCtxDestroy. It is given a
            // duplicate so that key stays usable for the next round.
            library->signKey = key.Duplicate();
            EXPECT_EQ(xmlSecDSigCtxSign(library, plainNode), 0);
            xmlSecDSigCtxDestroy(library);

            CXMLDocPtrEx doc;
            ASSERT_EQ(doc.Import(ATL::CStringA(text.c_str())), S_OK);
            xmlNodePtr node = made_node(doc.GetHandle()->children);
            ASSERT_NE(node, nullptr);
            const std::vector<xmlNodePtr> before = nodes_outside(doc.GetHandle(), node);
            CXMLSignatureNodePtrEx signature(node);
            ASSERT_EQ(signature.AddKeyInfoNode(), S_OK);
            ASSERT_EQ(sign(signature, rsa), S_OK);
            EXPECT_EQ(nodes_outside(doc.GetHandle(), node), before);
            const std::string signedText = text_of(doc);
            // Compares the complete texts, so digests, signature value, KeyInfo and the untouched
            // surroundings must agree in one check.
            EXPECT_EQ(signedText, text_of(plain));

            const std::string file = trv_test::home() + "/whole-document.xml";
            mscrypto_test::write_file(file, signedText);
            // xmlsec1 has to be told that Id on Signature is an identifier before --node-id can
            // pick the right one. The intermediate certificate is passed as untrusted and the root
            // as trusted, so the chain is checked too.
            EXPECT_EQ(mscrypto_test::run("xmlsec1 --verify --id-attr:Id Signature --node-id made "
                                         "--trusted-pem " +
                                         trv_test::pki_file("root-rsa.pem") + " --untrusted-pem " +
                                         trv_test::pki_file("inter-rsa.pem") + " " + file),
                      0)
                << mscrypto_test::log_text();
            // The first row changes nothing and is the control: it must verify, or the two
            // refusals would prove nothing. The comment row expects a different result depending
            // on the shape, and the data row must fail under every one.
            const struct {
                const char* from;
                const char* to;
                HRESULT expected;
            } changes[] = {
                {"", "", S_OK},
                {"<!-- c -->", "<!-- C -->", shape.commentsSigned ? NTE_BAD_SIGNATURE : S_OK},
                {"data", "dbta", NTE_BAD_SIGNATURE},
            };
            for (const auto& change : changes) {
                // Not every document has a comment or the word "data"; the one made of the
                // Signature alone has neither. Such a row is skipped, as replace() would report
                // the missing text as a failure.
                if (change.from[0] != 0 && !contains(signedText, change.from)) {
                    continue;
                }
                SCOPED_TRACE(change.from);
                CXMLDocPtrEx read;
                ASSERT_EQ(
                    read.Import(ATL::CStringA(replace(signedText, change.from, change.to).c_str())),
                    S_OK);
                xmlNodePtr checked = made_node(read.GetHandle()->children);
                // Taken from the freshly read document before verification, because verification
                // has to restore the tree just as signing does.
                const std::vector<xmlNodePtr> unverified = nodes_outside(read.GetHandle(), checked);
                EXPECT_EQ(verify(read, 0, nullptr, checked), change.expected);
                EXPECT_EQ(nodes_outside(read.GetHandle(), checked), unverified);
            }
        }
    }
}

TEST(XmlSignatureContext, EnvelopingGostSignaturesVerify) {
    const char* const sources[] = {
        "<!-- c --><Doc><p>data</p></Doc>",
        "<Doc xmlns='urn:d'><p>data</p></Doc>",
    };
    for (const char* source : sources) {
        for (bool asBase64 : {false, true}) {
            SCOPED_TRACE(std::string(source) + (asBase64 ? " as Base64" : ""));
            CXMLDocPtrEx src;
            // The Base64 run feeds the same document in encoded form. Import recognises it, and
            // IsBase64Content() carries the fact over to the new document.
            std::string input = asBase64 ? base64(source) : source;
            ASSERT_EQ(src.Import(ATL::CStringA(input.c_str())), S_OK);
            CXMLDocPtrEx doc;
            // The new document takes over charset and encoding from the source. The encoding
            // string belongs to src, which frees it with its own tree, so a duplicate is passed.
            ASSERT_EQ(doc.Create(src.GetHandle()->charset,
                                 src.GetHandle()->encoding ? xmlStrdup(src.GetHandle()->encoding)
                                                           : nullptr,
                                 src.IsBase64Content()),
                      S_OK);
            CXMLEnvelopingSignaturePtr signature;
            SignPara para;
            ASSERT_EQ(signature.Initialize(doc, src, ATL::CStringA(kGost2012_256Sig),
                                           ATL::CStringA(kGost2012_256Digest), para),
                      S_OK);
            ASSERT_EQ(sign(signature, kSigners[0].key), S_OK);
            std::string out = text_of(doc);
            // Checks that the output has the form of the input: XML text starts with '<', a
            // character that Base64 does not contain.
            EXPECT_EQ(out[0] != '<', asBase64);
            CXMLDocPtrEx read;
            ASSERT_EQ(read.Import(ATL::CStringA(out.c_str())), S_OK);
            EXPECT_EQ(verify(read), S_OK);
            // The content keeps its own namespace, none included.
            CXMLXPathInternal query;
            // An element without a namespace that is moved under a default namespace would be read
            // back as part of it. Searching the re-read text by name and namespace together shows
            // that p kept its own, and exactly one match rules out a second copy.
            xmlNodeSetPtr copied = query.GetNodesFromDoc(
                read.GetHandle(),
                ATL::CStringA(strstr(source, "urn:d") == nullptr
                                  ? "//*[local-name()='p' and namespace-uri()='']"
                                  : "//*[local-name()='p' and namespace-uri()='urn:d']"));
            EXPECT_TRUE(copied != nullptr && copied->nodeNr == 1) << text_of(read);
        }
    }
}

// An RSA signature made by the context over a template of the library's own is accepted by
// xmlsec1 with the OpenSSL backend.
TEST(XmlSignatureContext, RsaSignatureVerifiesWithXmlsec1) {
    capi_test::KeyCase rsa{"signer-rsa", PROV_RSA_AES,
                           L"Microsoft Enhanced RSA and AES Cryptographic Provider", CALG_SHA_256};
    mscrypto_test::Doc made = mscrypto_test::make_template(
        "<Doc><p>data &amp; more</p></Doc>", xmlSecMSCryptoTransformSha256GetKlass(),
        xmlSecMSCryptoTransformRsaSha256GetKlass(), false);
    CXMLDocPtrEx doc;
    // The template is handed over as text, so the context signs a document that it parsed itself.
    ASSERT_EQ(doc.Import(ATL::CStringA(mscrypto_test::doc_text(made.get()).c_str())), S_OK);
    CXMLSignatureNodePtrEx signature(mscrypto_test::signature_node(doc.GetHandle()));
    ASSERT_EQ(signature.AddKeyInfoNode(), S_OK);
    ASSERT_EQ(sign(signature, rsa), S_OK);
    std::string file = trv_test::home() + "/rsa-signed.xml";
    mscrypto_test::write_file(file, text_of(doc));
    EXPECT_EQ(
        mscrypto_test::run("xmlsec1 --verify --trusted-pem " + trv_test::pki_file("root-rsa.pem") +
                           " --untrusted-pem " + trv_test::pki_file("inter-rsa.pem") + " " + file),
        0)
        << mscrypto_test::log_text();
    CXMLDocPtrEx read;
    ASSERT_EQ(reimport(doc, read), S_OK);
    EXPECT_EQ(verify(read), S_OK);
}

// "#name" for an identifier that was never declared: found only with the lenient flag, and only
// by the element that carries exactly that value in its single Id, id or ID attribute.
TEST(XmlSignatureContext, LenientIdentifierResolution) {
    // The third row shows that a prefixed, lower-case id counts. In the fourth an element has both
    // ID and x:ID, and is refused although one of them matches. The last two hold quotes: pasted
    // into an XPath test, the last URI would read ='other' or '1'='1' and be true for any element,
    // so it must resolve to nothing.
    const struct {
        const char* attribute;
        const char* uri;
        unsigned int flags;
        bool signs;
    } cases[] = {
        {"ID='target'", "#target", 0x10, true},
        {"ID='target'", "#target", 0, false},
        {"xx:id='target' xmlns:xx='urn:xx'", "#target", 0x10, true},
        {"ID='target' x:ID='other' xmlns:x='urn:x'", "#target", 0x10, false},
        {"ID=\"t' or '1'='1\"", "#t' or '1'='1", 0x10, false},
        {"ID='target'", "#other' or '1'='1", 0x10, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.attribute) + " " + c.uri);
        // One row writes its attribute in double quotes because the value itself contains single
        // ones.
        std::string text = std::string("<Doc><a ") + c.attribute + ">signed</a><b>free</b></Doc>";
        mscrypto_test::Doc made = mscrypto_test::parse(text);
        xmlNodePtr sig = xmlSecTmplSignatureCreate(
            made.get(), xmlSecTransformExclC14NId,
            xmlSecMSCryptoTransformGost2012GostR3411_256TRVXMLSecGetKlass(), nullptr);
        xmlAddChild(xmlDocGetRootElement(made.get()), sig);
        xmlNodePtr ref = xmlSecTmplSignatureAddReference(
            sig, xmlSecMSCryptoTransformGostR3411_2012_256TRVXMLSecGetKlass(), nullptr,
            BAD_CAST c.uri, nullptr);
        xmlSecTmplReferenceAddTransform(ref, xmlSecTransformExclC14NId);
        CXMLDocPtrEx doc;
        // Going through text drops whatever the building tree knew about identifiers, so the
        // lookup starts from plain attributes.
        ASSERT_EQ(doc.Import(ATL::CStringA(mscrypto_test::doc_text(made.get()).c_str())), S_OK);
        CXMLSignatureNodePtrEx signature(mscrypto_test::signature_node(doc.GetHandle()));
        ASSERT_EQ(signature.AddKeyInfoNode(), S_OK);
        HRESULT hr = sign(signature, kSigners[0].key, c.flags);
        EXPECT_EQ(SUCCEEDED(hr), c.signs) << std::hex << hr;
        if (c.signs) {
            CXMLDocPtrEx read;
            ASSERT_EQ(reimport(doc, read), S_OK);
            EXPECT_EQ(verify(read, c.flags), S_OK);
            // The same text that has just verified fails when the flag is missing, so the flag has
            // to be given on both sides.
            EXPECT_NE(verify(read, 0), S_OK) << "without the flag the name is not known";
        }
    }
}

// A signed document cannot make the context read a file, go to the network or run XSLT: such
// references fail before anything is fetched or run.
TEST(XmlSignatureContext, ReferencesStayInsideTheDocument) {
    std::string secret = trv_test::home() + "/secret.txt";
    // The file exists and can be read. A refusal therefore cannot be explained by a missing file,
    // and the distinctive content would be recognised in the output.
    mscrypto_test::write_file(secret, "TOP-SECRET");
    const char kXslt[] =
        "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
        "<xsl:template match='/'>x</xsl:template></xsl:stylesheet>";
    // Covers a file named by URL and by plain path, a network address and a transform. The XSLT
    // row uses the document itself as input, so there the transform is the one thing left to
    // refuse.
    const struct {
        const char* name;
        std::string uri;
        bool xslt;
    } cases[] = {
        {"file", "file://" + secret, false},
        {"relative file", secret, false},
        {"http", "http://127.0.0.1:9/never", false},
        {"XSLT on the document", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mscrypto_test::Doc made = mscrypto_test::parse("<Doc>data</Doc>");
        xmlNodePtr sig = xmlSecTmplSignatureCreate(
            made.get(), xmlSecTransformExclC14NId,
            xmlSecMSCryptoTransformGost2012GostR3411_256TRVXMLSecGetKlass(), nullptr);
        xmlAddChild(xmlDocGetRootElement(made.get()), sig);
        xmlNodePtr ref = xmlSecTmplSignatureAddReference(
            sig, xmlSecMSCryptoTransformGostR3411_2012_256TRVXMLSecGetKlass(), nullptr,
            BAD_CAST c.uri.c_str(), nullptr);
        if (c.xslt) {
            xmlSecTmplReferenceAddTransform(ref, xmlSecTransformEnvelopedId);
            xmlNodePtr t = xmlSecTmplReferenceAddTransform(ref, xmlSecTransformXsltId);
            ASSERT_NE(t, nullptr);
            // The temporary document from parse() lives until the end of this statement, which is
            // long enough for the deep copy. The copy belongs to made's document and is then owned
            // by the transform node it is added to.
            xmlNodePtr sheet = xmlDocCopyNode(
                xmlDocGetRootElement(mscrypto_test::parse(kXslt).get()), made.get(), 1);
            xmlAddChild(t, sheet);
        }
        CXMLDocPtrEx doc;
        ASSERT_EQ(doc.Import(ATL::CStringA(mscrypto_test::doc_text(made.get()).c_str())), S_OK);
        CXMLSignatureNodePtrEx signature(mscrypto_test::signature_node(doc.GetHandle()));
        ASSERT_EQ(signature.AddKeyInfoNode(), S_OK);
        // The exact code is left open, since the rows are refused for different reasons. The check
        // after it makes sure that nothing of the file was written into the document before the
        // refusal.
        EXPECT_NE(sign(signature, kSigners[0].key), S_OK);
        EXPECT_FALSE(contains(text_of(doc), "TOP-SECRET"));
    }
    // The same references in a document signed elsewhere: an honest enveloped signature with one
    // more Reference to the file fails verification.
    CXMLDocPtrEx doc;
    ASSERT_EQ(doc.Import(ATL::CStringA("<Doc>data</Doc>")), S_OK);
    CXMLEnvelopedSignaturePtr signature;
    SignPara para;
    ASSERT_EQ(signature.Initialize(doc, ATL::CStringA(kGost2012_256Sig),
                                   ATL::CStringA(kGost2012_256Digest), para),
              S_OK);
    ASSERT_EQ(sign(signature, kSigners[0].key), S_OK);
    std::string signedText = text_of(doc);
    // Points the reference at the file and leaves the recorded digest and signature value as they
    // were. replace() fails the test if the exported reference is ever written differently.
    std::string withFile =
        replace(signedText, "<Reference URI=\"\">", "<Reference URI=\"file://" + secret + "\">");
    CXMLDocPtrEx read;
    ASSERT_EQ(read.Import(ATL::CStringA(withFile.c_str())), S_OK);
    EXPECT_NE(verify(read), S_OK);
}

// The signer through a WS-Security token reference in KeyInfo.
TEST(XmlSignatureContext, SignerFromASecurityTokenReference) {
    // The certificate travels in the token as Base64 of its DER form and must be that of
    // kSigners[0], whose key signs below.
    std::string cert = base64(file_text(trv_test::pki_file("signer-gost2012-256.der")));
    std::string text = std::string("<S:Envelope xmlns:S='urn:soap' xmlns:wsse='") + kWsseNamespace +
                       "' xmlns:wsu='" + kWsuNamespace +
                       "'><S:Header><wsse:Security>"
                       "<wsse:BinarySecurityToken wsu:Id='X509-1' ValueType='" +
                       kWssX509v3ValueType + "' EncodingType='" + kWssBase64EncodingType + "'>" +
                       cert +
                       "</wsse:BinarySecurityToken></wsse:Security></S:Header>"
                       "<S:Body wsu:Id='Body-1'>payload</S:Body></S:Envelope>";
    mscrypto_test::Doc made = mscrypto_test::parse(text);
    xmlNodePtr security = xmlSecFindNode(xmlDocGetRootElement(made.get()), BAD_CAST "Security",
                                         BAD_CAST kWsseNamespace);
    xmlNodePtr sig = xmlSecTmplSignatureCreate(
        made.get(), xmlSecTransformExclC14NId,
        xmlSecMSCryptoTransformGost2012GostR3411_256TRVXMLSecGetKlass(), nullptr);
    xmlAddChild(security, sig);
    xmlNodePtr ref = xmlSecTmplSignatureAddReference(
        sig, xmlSecMSCryptoTransformGostR3411_2012_256TRVXMLSecGetKlass(), nullptr,
        BAD_CAST "#Body-1", nullptr);
    xmlSecTmplReferenceAddTransform(ref, xmlSecTransformExclC14NId);
    xmlNodePtr keyInfo = xmlSecTmplSignatureEnsureKeyInfo(sig, nullptr);
    xmlNodePtr str = xmlNewChild(keyInfo, nullptr, BAD_CAST "SecurityTokenReference", nullptr);
    // xmlNewChild with a null namespace gives the child that of its parent, here the one of
    // KeyInfo. The element has to be moved into the WS-Security namespace, using the declaration
    // already on the Envelope, before Reference below takes it over through str->ns.
    xmlSetNs(str, xmlSearchNsByHref(made.get(), security, BAD_CAST kWsseNamespace));
    xmlNodePtr r = xmlNewChild(str, str->ns, BAD_CAST "Reference", nullptr);
    // Names the token by its wsu:Id. The lookup thus needs that attribute to be known as an
    // identifier, just as "#Body-1" does.
    xmlSetProp(r, BAD_CAST "URI", BAD_CAST "#X509-1");
    xmlSetProp(r, BAD_CAST "ValueType", BAD_CAST kWssX509v3ValueType);

    CXMLDocPtrEx doc;
    ASSERT_EQ(doc.Import(ATL::CStringA(mscrypto_test::doc_text(made.get()).c_str())), S_OK);
    // Registration belongs to the parsed tree and is not part of the text. It must come before
    // signing and has to be repeated for every document read later, or the two references would
    // have nothing to point to.
    ASSERT_EQ(doc.RegisterWsuID(), S_OK);
    CXMLSignatureNodePtrEx signature(mscrypto_test::signature_node(doc.GetHandle()));
    ASSERT_EQ(sign(signature, kSigners[0].key), S_OK);

    CXMLDocPtrEx read;
    ASSERT_EQ(reimport(doc, read), S_OK);
    ASSERT_EQ(read.RegisterWsuID(), S_OK);
    ATL2::CCertContext found;
    EXPECT_EQ(verify(read, 0, &found), S_OK);
    // KeyInfo holds just the reference to the token, so a certificate found here has come through
    // it.
    EXPECT_FALSE(found.IsEmpty());
    CXMLDocPtrEx changed;
    // The body is outside the Security header and is covered by the reference alone; changing its
    // case is enough to break the digest.
    ASSERT_EQ(changed.Import(ATL::CStringA(replace(text_of(doc), "payload", "PAYLOAD").c_str())),
              S_OK);
    ASSERT_EQ(changed.RegisterWsuID(), S_OK);
    EXPECT_EQ(verify(changed), NTE_BAD_SIGNATURE);
}

// Without KeyInfo the signer is the certificate of the certificate values that the
// signing-certificate reference names, wherever it stands in the run of values.
TEST(XmlSignatureContext, SignerFromTheCertificateValues) {
    std::string signerDer = file_text(trv_test::pki_file("signer-gost2012-256.der"));
    std::string otherDer = file_text(trv_test::pki_file("signer-gost2001.der"));
    // The digest algorithm given here has to be the one that the DigestMethod written below names,
    // because the verifier recomputes the certificate's digest with that method and compares.
    Trovane::ASN1::COtherCertID id = Trovane::ASN1::OtherCertIDFromCertificate(
        Trovane::CBlob(reinterpret_cast<const unsigned char*>(signerDer.data()), signerDer.size()),
        Trovane::ASN1::CAlgorithmIdentifierEx("1.2.643.7.1.1.2.2"), true);
    const Trovane::CBlob& hash = id.get_otherCertHash().get_otherHash()->get_hashValue();
    Trovane::CBlob issuerSerial = id.get_issuerSerial()->encode();
    // Passes the length along with the pointer, since a digest or DER value may contain zero
    // bytes.
    auto b64 = [](const Trovane::CBlob& b) {
        return base64(std::string(reinterpret_cast<const char*>(b.pbData()), b.cbData()));
    };

    // The certificate values are offered in different orders, and a reference that names one of
    // them decides which is the signer. With the right certificate present but no reference to it,
    // the result is still XML_E_MISSING: a lone value is not taken for the signer.
    const struct {
        const char* name;
        std::vector<std::string> values;
        bool withReference;
        HRESULT hr;
    } cases[] = {
        {"signer first", {signerDer, otherDer}, true, S_OK},
        {"signer after another certificate", {otherDer, signerDer}, true, S_OK},
        {"an empty value before the signer", {"", signerDer}, true, S_OK},
        {"only another certificate", {otherDer}, true, XML_E_MISSING},
        {"no reference", {signerDer}, false, XML_E_MISSING},
        {"no values", {}, true, XML_E_MISSING},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CXMLDocPtrEx doc;
        ASSERT_EQ(doc.Import(ATL::CStringA("<Doc>data</Doc>")), S_OK);
        CXMLEnvelopedSignaturePtr signature;
        SignPara para;
        ASSERT_EQ(signature.Initialize(doc, ATL::CStringA(kGost2012_256Sig),
                                       ATL::CStringA(kGost2012_256Digest), para),
                  S_OK);
        ASSERT_EQ(sign(signature, kSigners[0].key), S_OK);
        std::string values;
        // An empty entry becomes an element without content. The search has to step over it and
        // not give up or take it for a certificate.
        for (const std::string& v : c.values) {
            values +=
                "<EncapsulatedX509Certificate>" + base64(v) + "</EncapsulatedX509Certificate>";
        }
        // The identifier is generated anew for each signature, so the Target can be written only
        // after the template exists. The returned copy stays in use until the text is complete and
        // is freed after that.
        xmlChar* sigId = xmlGetProp(signature.GetHandle(), BAD_CAST "Id");
        std::string properties =
            std::string(
                "<Object><QualifyingProperties xmlns='http://uri.etsi.org/01903/v1.3.2#' "
                "Target='#") +
            reinterpret_cast<char*>(sigId) + "'><SignedProperties><SignedSignatureProperties>" +
            (c.withReference
                 ? "<SigningCertificateV2><Cert><CertDigest>"
                   "<ds:DigestMethod xmlns:ds='http://www.w3.org/2000/09/xmldsig#' Algorithm='" +
                       std::string(kGost2012_256Digest) +
                       "'/><ds:DigestValue xmlns:ds='http://www.w3.org/2000/09/xmldsig#'>" +
                       b64(hash) + "</ds:DigestValue></CertDigest><IssuerSerialV2>" +
                       b64(issuerSerial) + "</IssuerSerialV2></Cert></SigningCertificateV2>"
                 : std::string()) +
            "</SignedSignatureProperties></SignedProperties><UnsignedProperties>"
            "<UnsignedSignatureProperties><CertificateValues>" +
            values +
            "</CertificateValues></UnsignedSignatureProperties></UnsignedProperties>"
            "</QualifyingProperties></Object>";
        xmlFree(sigId);
        // KeyInfo is outside SignedInfo: replacing it by the properties keeps the signature.
        std::string text = text_of(doc);
        size_t from = text.find("<KeyInfo>");
        size_t to = text.find("</KeyInfo>");
        ASSERT_NE(to, std::string::npos);
        // Cuts from the opening tag through the end of the closing one, hence the added length.
        // The properties go in at the same place, inside the Signature, where Object takes the
        // default namespace that KeyInfo had.
        text.replace(from, to + strlen("</KeyInfo>") - from, properties);
        CXMLDocPtrEx read;
        ASSERT_EQ(read.Import(ATL::CStringA(text.c_str())), S_OK);
        ATL2::CCertContext found;
        // The signature value is right in every row, so the expected code depends on the search
        // for the signer alone.
        EXPECT_EQ(verify(read, 0, &found), c.hr);
        EXPECT_EQ(found.IsEmpty(), c.hr != S_OK);
        if (!found.IsEmpty()) {
            // Compares the bytes with the signer's file. When two certificates are offered, this
            // is what shows that the right one was picked.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(found->pbCertEncoded),
                                  found->cbCertEncoded),
                      signerDer);
            ATL2::CCertContext again;
            // The standalone lookup has to agree with the context: it is given the same node and
            // document and must find a signer as well.
            EXPECT_EQ(GetOneSignatureSigningCertificate(
                          mscrypto_test::signature_node(read.GetHandle()), read, again),
                      S_OK);
            EXPECT_FALSE(again.IsEmpty());
        }
    }
}

namespace {

// The signature of SignerFromTheCertificateValues with its KeyInfo replaced by objects: the signer
// is to be found among the certificate values only.
std::string signature_with_objects(const std::string& objects) {
    // The function returns a string, so failures are recorded with EXPECT and the work goes on.
    // Callers get the signed text either way, and without a KeyInfo to replace they get it as it
    // is.
    CXMLDocPtrEx doc;
    EXPECT_EQ(doc.Import(ATL::CStringA("<Doc>data</Doc>")), S_OK);
    CXMLEnvelopedSignaturePtr signature;
    SignPara para;
    EXPECT_EQ(signature.Initialize(doc, ATL::CStringA(kGost2012_256Sig),
                                   ATL::CStringA(kGost2012_256Digest), para),
              S_OK);
    EXPECT_EQ(sign(signature, kSigners[0].key), S_OK);
    std::string text = text_of(doc);
    size_t from = text.find("<KeyInfo>");
    size_t to = text.find("</KeyInfo>");
    EXPECT_NE(to, std::string::npos);
    if (to == std::string::npos) {
        return text;
    }
    xmlChar* sigId = xmlGetProp(signature.GetHandle(), BAD_CAST "Id");
    // Fills in every TARGET, unlike replace(), since some callers pass two property sets and each
    // has to name the generated identifier.
    std::string filled = std::regex_replace(objects, std::regex("TARGET"),
                                            std::string("#") + reinterpret_cast<char*>(sigId));
    xmlFree(sigId);
    text.replace(from, to + strlen("</KeyInfo>") - from, filled);
    return text;
}

}  // namespace

// Where the signer is looked for among the certificate values, the walk takes the first of what
// verification wants once and reads an Object by its local name. For each such set the signer
// found (or not) and the whole verification's verdict stay as they are.
TEST(XmlSignatureContext, SignerValuesOfLooselyFormedProperties) {
    std::string signerDer = file_text(trv_test::pki_file("signer-gost2012-256.der"));
    std::string otherDer = file_text(trv_test::pki_file("signer-gost2001.der"));
    Trovane::ASN1::COtherCertID id = Trovane::ASN1::OtherCertIDFromCertificate(
        Trovane::CBlob(reinterpret_cast<const unsigned char*>(signerDer.data()), signerDer.size()),
        Trovane::ASN1::CAlgorithmIdentifierEx("1.2.643.7.1.1.2.2"), true);
    const Trovane::CBlob& hash = id.get_otherCertHash().get_otherHash()->get_hashValue();
    Trovane::CBlob issuerSerial = id.get_issuerSerial()->encode();
    auto b64 = [](const Trovane::CBlob& b) {
        return base64(std::string(reinterpret_cast<const char*>(b.pbData()), b.cbData()));
    };
    const std::string ns132 = "http://uri.etsi.org/01903/v1.3.2#";
    const std::string ns141 = "http://uri.etsi.org/01903/v1.4.1#";
    // Shared by all the rows, so the certificate is named in the same way throughout. What varies
    // is the Object around the properties, their namespace and the unsigned part.
    const std::string signedProps =
        "<SignedProperties><SignedSignatureProperties><SigningCertificateV2><Cert><CertDigest>"
        "<ds:DigestMethod xmlns:ds='http://www.w3.org/2000/09/xmldsig#' Algorithm='" +
        std::string(kGost2012_256Digest) +
        "'/><ds:DigestValue xmlns:ds='http://www.w3.org/2000/09/xmldsig#'>" + b64(hash) +
        "</ds:DigestValue></CertDigest><IssuerSerialV2>" + b64(issuerSerial) +
        "</IssuerSerialV2></Cert></SigningCertificateV2></SignedSignatureProperties>"
        "</SignedProperties>";
    // With a namespace given, the value element leaves that of the properties around it. This
    // makes the row whose value is of the 1.4.1 namespace while everything else stays 1.3.2.
    auto value = [&](const std::string& der, const std::string& ns = std::string()) {
        std::string attr = ns.empty() ? std::string() : " xmlns='" + ns + "'";
        return "<EncapsulatedX509Certificate" + attr + ">" + base64(der) +
               "</EncapsulatedX509Certificate>";
    };
    auto usp = [&](const std::string& values) {
        return "<UnsignedSignatureProperties><CertificateValues>" + values +
               "</CertificateValues></UnsignedSignatureProperties>";
    };
    auto qp = [&](const std::string& unsignedProps, const std::string& ns = std::string()) {
        return "<QualifyingProperties xmlns='" + (ns.empty() ? ns132 : ns) + "' Target='TARGET'>" +
               signedProps + "<UnsignedProperties>" + unsignedProps +
               "</UnsignedProperties></QualifyingProperties>";
    };
    const std::string one = qp(usp(value(signerDer)));
    // Each row records two outcomes for one text: what the context makes of the signer and what
    // XadesVerify reports. An element in front of the values is stepped over, but one between them
    // ends the run, so a signer behind it is not found. The rows with found true and an
    // XML_E_MISSING context do have a certificate and fail all the same.
    const struct {
        const char* name;
        std::string objects;
        HRESULT context;  // the XML-Signature context over the signer found
        bool found;
        HRESULT error;  // XadesVerify fails with it
        DWORD status, type;
    } cases[] = {
        {"one set", "<Object>" + one + "</Object>", S_OK, true, E_INVALIDARG, 12, XADES_BES},
        {"Object of another namespace", "<o:Object xmlns:o='urn:other'>" + one + "</o:Object>",
         XML_E_MISSING, false, XML_E_MISSING, 2, XADES_XMLDSIG},
        {"two sets in one Object", "<Object>" + one + one + "</Object>", XML_E_MISSING, false,
         XML_E_MISSING, 2, XADES_XMLDSIG},
        {"two sets in two Objects", "<Object>" + one + "</Object><Object>" + one + "</Object>",
         XML_E_MISSING, false, XML_E_MISSING, 2, XADES_XMLDSIG},
        {"another element between the Objects",
         "<Object/><Other xmlns='urn:other'/><Object>" + one + "</Object>", XML_E_MISSING, false,
         XML_E_MISSING, 2, XADES_XMLDSIG},
        {"two UnsignedProperties",
         "<Object><QualifyingProperties xmlns='" + ns132 + "' Target='TARGET'>" + signedProps +
             "<UnsignedProperties>" + usp(value(signerDer)) +
             "</UnsignedProperties><UnsignedProperties/></QualifyingProperties></Object>",
         S_OK, true, E_INVALIDARG, 12, XADES_BES},
        {"two UnsignedSignatureProperties",
         "<Object>" + qp(usp(value(signerDer)) + usp(value(otherDer))) + "</Object>", S_OK, true,
         E_INVALIDARG, 12, XADES_BES},
        {"properties of the 1.4.1 namespace",
         "<Object>" + qp(usp(value(signerDer)), ns141) + "</Object>", XML_E_MISSING, false,
         XML_E_MISSING, 2, XADES_XMLDSIG},
        {"a value of the 1.4.1 namespace",
         "<Object>" + qp(usp(value(signerDer, ns141))) + "</Object>", XML_E_MISSING, false,
         XML_E_MISSING, 2, XADES_BES},
        {"another element before the values",
         "<Object>" + qp(usp("<Other/>" + value(signerDer))) + "</Object>", S_OK, true,
         E_INVALIDARG, 12, XADES_BES},
        {"another element between the values",
         "<Object>" + qp(usp(value(otherDer) + "<Other/>" + value(signerDer))) + "</Object>",
         XML_E_MISSING, false, XML_E_MISSING, 2, XADES_BES},
        {"a second set after another element",
         "<Object>" + one + "</Object><Other xmlns='urn:other'/><Object>" + one + "</Object>",
         XML_E_MISSING, true, XML_E_MISSING, 8, XADES_BES},
        {"a set in an Object of another namespace before the own one",
         "<o:Object xmlns:o='urn:other'>" + one + "</o:Object><Object>" + qp(usp(value(otherDer))) +
             "</Object>",
         XML_E_MISSING, true, XML_E_MISSING, 8, XADES_BES},
        {"an own set without the signer's value after it",
         "<Object>" + qp(usp(value(otherDer))) + "</Object><o:Object xmlns:o='urn:other'>" + one +
             "</o:Object>",
         XML_E_MISSING, false, XML_E_MISSING, 2, XADES_BES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = signature_with_objects(c.objects);
        CXMLDocPtrEx read;
        ASSERT_EQ(read.Import(ATL::CStringA(text.c_str())), S_OK);
        ATL2::CCertContext found;
        HRESULT context = verify(read, 0, &found);
        PXADES_VERIFICATION_INFO_ARRAY info = nullptr;
        // Clears any code left by the verify() call above, so the value read afterwards comes from
        // XadesVerify.
        CSP_SetLastError(0);
        BOOL ok = XadesVerify(nullptr, nullptr, reinterpret_cast<const BYTE*>(text.data()),
                              static_cast<DWORD>(text.size()), &info);
        // Read at once, before freeing the array or any other call can replace it.
        DWORD error = CSP_GetLastError();
        // 99 is used by no row. If there is no result array, or it does not hold exactly one
        // signature, both comparisons below fail and nothing is read out of bounds.
        DWORD status = 99, type = 99;
        if (info != nullptr && info->cVerificationInfo == 1) {
            status = info->rgVerificationInfo[0].dwStatus;
            type = info->rgVerificationInfo[0].dwXadesType;
        }
        XadesFreeVerificationInfoArray(info);
        EXPECT_EQ(context, c.context);
        EXPECT_EQ(!found.IsEmpty(), c.found);
        // Fails in every row, also where the context accepted the signature. For those the table
        // expects E_INVALIDARG, so a context result of S_OK does not mean that the whole
        // verification succeeds.
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, (DWORD)c.error);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(type, c.type);
    }
}

// References by identifier through every canonicalisation (the one the library adds before a
// digest included), an XPath transform and a PrefixList: signed by the context, verified by xmlsec1
// and by the context, a change refused; the library's canonical writer does the verification's
// work (its count grows with the referenced element, which the library's own would walk instead).
TEST(XmlSignatureContext, IdentifierReferencesThroughTheCanonicalWriter) {
    const capi_test::KeyCase rsa{"signer-rsa", PROV_RSA_AES,
                                 L"Microsoft Enhanced RSA and AES Cryptographic Provider",
                                 CALG_SHA_256};
    std::string big;
    // Makes the element behind "#a" large, so that the work spent on it stands out clearly from
    // the work spent on SignedInfo.
    for (int i = 0; i < 500; ++i) {
        big += "<i n='" + std::to_string(i) + "'>v</i>";
    }
    const std::string document =
        "<!-- c --><r:Root xmlns:r='urn:r' xmlns:u='urn:u' xmlns='urn:d' xml:lang='en'>"
        "<A Id='a' u:x='1'><B xmlns=''>t<!-- in -->data</B>" +
        big +
        "</A>"
        "<r:C Id='c' xml:space='preserve'><?pi x?><D xmlns:u='urn:u2' u:y='2'>t</D></r:C>"
        "<E Id='e'><F>keep</F><G>drop</G></E>@</r:Root>";
    const char kExclusive[] = "http://www.w3.org/2001/10/xml-exc-c14n#";
    // An empty transforms argument leaves the Transforms element out. The reference then yields a
    // node set with no canonicalisation named, and the library has to add one before the digest.
    auto reference = [](const std::string& uri, const std::string& transforms) {
        return "<Reference URI='" + uri + "'>" +
               (transforms.empty() ? std::string()
                                   : "<Transforms>" + transforms + "</Transforms>") +
               "<DigestMethod Algorithm='http://www.w3.org/2001/04/xmlenc#sha256'/>"
               "<DigestValue/></Reference>";
    };
    // The four references cover three elements: "#a" with no transform, "#c" twice with different
    // algorithms, and "#e" through an XPath that drops G. The namespace and xml: attributes on and
    // above them make inherited context matter to the result.
    const std::string tmpl =
        "<Signature xmlns='http://www.w3.org/2000/09/xmldsig#' Id='made'><SignedInfo>"
        "<CanonicalizationMethod Algorithm='" +
        std::string(kExclusive) +
        "'/><SignatureMethod Algorithm='http://www.w3.org/2001/04/xmldsig-more#rsa-sha256'/>" +
        reference("#a", "") +
        reference("#c",
                  "<Transform Algorithm='http://www.w3.org/2006/12/xml-c14n11#WithComments'/>") +
        reference("#c", "<Transform Algorithm='" + std::string(kExclusive) +
                            "'><InclusiveNamespaces xmlns='" + kExclusive +
                            "' PrefixList='u #default'/></Transform>") +
        reference("#e",
                  "<Transform Algorithm='http://www.w3.org/TR/1999/REC-xpath-19991116'>"
                  "<XPath>not(ancestor-or-self::*[local-name()='G'])</XPath></Transform>"
                  "<Transform Algorithm='http://www.w3.org/TR/2001/REC-xml-c14n-20010315'/>") +
        "</SignedInfo><SignatureValue/></Signature>";
    const std::string text = replace(document, "@", tmpl);
    CXMLDocPtrEx doc;
    ASSERT_EQ(doc.Import(ATL::CStringA(text.c_str())), S_OK);
    static const xmlChar* kIds[] = {BAD_CAST "Id", nullptr};
    // Declares the Id attributes as identifiers in this tree so that "#a", "#c" and "#e" resolve
    // while signing. The list of names ends with a null pointer.
    xmlSecAddIDs(doc.GetHandle(), xmlDocGetRootElement(doc.GetHandle()), kIds);
    xmlNodePtr node = mscrypto_test::signature_node(doc.GetHandle());
    ASSERT_NE(node, nullptr);
    CXMLSignatureNodePtrEx signature(node);
    ASSERT_EQ(signature.AddKeyInfoNode(), S_OK);
    ASSERT_EQ(sign(signature, rsa), S_OK);
    const std::string signedText = text_of(doc);
    const std::string file = trv_test::home() + "/id-references.xml";
    mscrypto_test::write_file(file, signedText);
    EXPECT_EQ(mscrypto_test::run("xmlsec1 --verify --id-attr:Id A --id-attr:Id C --id-attr:Id E "
                                 "--id-attr:Id Signature --node-id made --trusted-pem " +
                                 trv_test::pki_file("root-rsa.pem") + " --untrusted-pem " +
                                 trv_test::pki_file("inter-rsa.pem") + " " + file),
              0)
        << mscrypto_test::log_text();
    CXMLDocPtrEx read;
    ASSERT_EQ(read.Import(ATL::CStringA(signedText.c_str())), S_OK);
    EXPECT_EQ(verify(read), S_OK);
    // Each text lies in something a reference covers: two in A, one in E's kept part and one in
    // the processing instruction in C. The Z goes in after the first character, so "data" becomes
    // "dZata" and "t<!-- in -->" changes the text, not the comment.
    for (const char* change : {"data", "keep", "t<!-- in -->", "x?>"}) {
        SCOPED_TRACE(change);
        std::string changed = signedText;
        changed.insert(changed.find(change) + 1, "Z");
        CXMLDocPtrEx other;
        ASSERT_EQ(other.Import(ATL::CStringA(changed.c_str())), S_OK);
        EXPECT_EQ(verify(other), NTE_BAD_SIGNATURE);
    }
    // What the XPath leaves out may change.
    CXMLDocPtrEx dropped;
    ASSERT_EQ(dropped.Import(ATL::CStringA(replace(signedText, "drop", "gone").c_str())), S_OK);
    EXPECT_EQ(verify(dropped), S_OK);

    // #a alone: the canonicalisation the library adds in front of its digest is the writer's
    // (its count takes in the 500 elements; libxml2's would leave it at SignedInfo's few).
    const size_t first = tmpl.find("<Reference");
    const size_t second = tmpl.find("<Reference", first + 1);
    const size_t end = tmpl.find("</SignedInfo>");
    // Keeps the template up to the second Reference and joins the end of SignedInfo to it, which
    // leaves "#a" as the one reference.
    const std::string alone = tmpl.substr(0, second) + tmpl.substr(end);
    CXMLDocPtrEx one;
    ASSERT_EQ(one.Import(ATL::CStringA(replace(document, "@", alone).c_str())), S_OK);
    xmlSecAddIDs(one.GetHandle(), xmlDocGetRootElement(one.GetHandle()), kIds);
    CXMLSignatureNodePtrEx oneSignature(mscrypto_test::signature_node(one.GetHandle()));
    ASSERT_EQ(oneSignature.AddKeyInfoNode(), S_OK);
    ASSERT_EQ(sign(oneSignature, rsa), S_OK);
    CXMLDocPtrEx oneRead;
    ASSERT_EQ(oneRead.Import(ATL::CStringA(text_of(one).c_str())), S_OK);
    // The counter keeps running across the whole process, so the check uses the difference over
    // this one verification. It is read after signing, which would otherwise add its own work to
    // the figure.
    const unsigned long long before = trv::work::Read(trv::work::Event::kCanonicalWork);
    EXPECT_EQ(verify(oneRead), S_OK);
    EXPECT_GT(trv::work::Read(trv::work::Event::kCanonicalWork) - before, 500u);
}
