// The XAdES form a signature's properties make, and the reading functions that do not need a
// signature value: form questions, signer counts, refusals.
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <string>

#include "trovane_xades.h"
#include "xades/props/props_walk.h"

namespace {

// Builds small signature documents as text and checks what the reading functions answer about
// them. doc() wraps chosen properties into one Signature, form_of() parses such a text and
// evaluates its root, and the encoded entry points get the same kind of text as bytes. The
// signatures carry an empty SignatureValue, so the answers rest on structure: which properties are
// present, in which namespace, and what the Target names. Where a call must refuse, its output is
// preloaded with a marker value, so a stray write shows up as a changed marker.
const char kSignedProps[] =
    "<x:SignedProperties Id='SP1'><x:SignedSignatureProperties>"
    "<x:SigningTime>2026-01-01T00:00:00Z</x:SigningTime>"
    "<x:SigningCertificateV2><x:Cert/></x:SigningCertificateV2>"
    "</x:SignedSignatureProperties></x:SignedProperties>";

// A Signature (Id S1 unless told otherwise) whose QualifyingProperties carry the signed
// properties and the given unsigned signature properties.
std::string doc(const std::string& unsignedChildren, const std::string& signatureId = "S1",
                const std::string& target = "#S1", const std::string& signedProps = kSignedProps,
                const std::string& extraObject = "") {
    // A single dash leaves UnsignedProperties out altogether, while an empty string still writes
    // the two wrapper elements with nothing inside. The form test needs both, because doc("-") and
    // doc("") are different documents that must both come out as BES.
    std::string unsignedPart = unsignedChildren == "-"
                                   ? ""
                                   : "<x:UnsignedProperties><x:UnsignedSignatureProperties>" +
                                         unsignedChildren +
                                         "</x:UnsignedSignatureProperties></x:UnsignedProperties>";
    // The prefixes d and x are bound on the Signature, so fragments passed in can use them without
    // declaring them. An empty signatureId drops the Id attribute instead of writing an empty one,
    // and extraObject lands after the first Object as its sibling.
    return "<d:Signature xmlns:d='http://www.w3.org/2000/09/xmldsig#' "
           "xmlns:x='http://uri.etsi.org/01903/v1.3.2#'" +
           (signatureId.empty() ? std::string() : " Id='" + signatureId + "'") +
           "><d:SignedInfo/><d:SignatureValue/><d:Object><x:QualifyingProperties Target='" +
           target + "'>" + signedProps + unsignedPart + "</x:QualifyingProperties></d:Object>" +
           extraObject + "</d:Signature>";
}

// The Signature has to be the root of the text, since the root element is what gets evaluated. The
// tree lives for this call alone; the form is a plain number and outlasts it. A text that does not
// parse fails the test and yields 0xFFFF.
unsigned form_of(const std::string& text) {
    xmlDocPtr d = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                XML_PARSE_NONET);
    // EXPECT and not ASSERT, because ASSERT returns without a value and would not compile in a
    // function that returns unsigned. The null document is then kept away from the evaluation, and
    // xmlFreeDoc accepts it.
    EXPECT_NE(d, nullptr) << text;
    unsigned form = d != nullptr ? EvaluateSignatureType(xmlDocGetRootElement(d)) : 0xFFFF;
    xmlFreeDoc(d);
    return form;
}

const std::string kSts = "<x:SignatureTimeStamp/>";
// Built from kSts during static initialisation, so it must stay below kSts: objects of one source
// file are initialised in the order of their definitions.
const std::string kLong = kSts +
                          "<x:SigAndRefsTimeStampV2/><x:CompleteCertificateRefsV2/>"
                          "<x:CompleteRevocationRefs/><x:CertificateValues/><x:RevocationValues/>";

TEST(XadesForm, FromThePropertiesPresent) {
    const std::string other = "<d:Object><x:QualifyingProperties Target='#S1'>" +
                              std::string(kSignedProps) + "</x:QualifyingProperties></d:Object>";
    struct Case {
        const char* name;
        std::string text;
        unsigned form;
    };
    // The forms build on each other. doc(kSts) gives T, and the complete set of long properties on
    // top gives X-Long. Leave out one member of that set, such as CompleteRevocationRefs, and the
    // answer falls back to T; leave out the signature time-stamp and it falls back to BES, however
    // many long properties remain.
    const Case cases[] = {
        {"no Id on the signature", doc("-", ""), XADES_FORM_XMLDSIG},
        {"target without #", doc("-", "S1", "S1"), XADES_FORM_XMLDSIG},
        {"target of another case", doc("-", "S1", "#s1"), XADES_FORM_XMLDSIG},
        // SigningTime is optional: the signing certificate makes the signature XAdES.
        {"no signing time",
         doc("-", "S1", "#S1",
             "<x:SignedProperties><x:SignedSignatureProperties>"
             "<x:SigningCertificate><x:Cert/></x:SigningCertificate>"
             "</x:SignedSignatureProperties></x:SignedProperties>"),
         XADES_FORM_BES},
        {"no signing certificate",
         doc("-", "S1", "#S1",
             "<x:SignedProperties><x:SignedSignatureProperties>"
             "<x:SigningTime>2026-01-01T00:00:00Z</x:SigningTime>"
             "</x:SignedSignatureProperties></x:SignedProperties>"),
         XADES_FORM_XMLDSIG},
        {"signing certificate in the 1.4.1 namespace",
         doc("-", "S1", "#S1",
             "<x:SignedProperties><x:SignedSignatureProperties>"
             "<v:SigningCertificateV2 xmlns:v='http://uri.etsi.org/01903/v1.4.1#'><v:Cert/>"
             "</v:SigningCertificateV2></x:SignedSignatureProperties></x:SignedProperties>"),
         XADES_FORM_BES},
        {"signed properties only", doc("-"), XADES_FORM_BES},
        {"empty unsigned properties", doc(""), XADES_FORM_BES},
        {"signature time-stamp", doc(kSts), XADES_FORM_T},
        {"long form", doc(kLong), XADES_FORM_X_LONG_TYPE_1},
        // EN 319 132-1 writes what XAdES 1.4.1 added in the 1.4.1 namespace.
        {"long form, V2 properties in the 1.4.1 namespace",
         doc(kSts + "<v:SigAndRefsTimeStampV2 xmlns:v='http://uri.etsi.org/01903/v1.4.1#'/>"
                    "<v:CompleteCertificateRefsV2 xmlns:v='http://uri.etsi.org/01903/v1.4.1#'/>"
                    "<x:CompleteRevocationRefs/><x:CertificateValues/><x:RevocationValues/>"),
         XADES_FORM_X_LONG_TYPE_1},
        {"V2 names in another namespace",
         doc(kSts + "<v:SigAndRefsTimeStampV2 xmlns:v='urn:other'/>"
                    "<v:CompleteCertificateRefsV2 xmlns:v='urn:other'/>"
                    "<x:CompleteRevocationRefs/><x:CertificateValues/><x:RevocationValues/>"),
         XADES_FORM_T},
        {"long form without revocation references",
         doc(kSts + "<x:SigAndRefsTimeStamp/><x:CompleteCertificateRefs/><x:CertificateValues/>"
                    "<x:RevocationValues/>"),
         XADES_FORM_T},
        {"archive time-stamp", doc(kLong + "<x:ArchiveTimeStamp/>"), XADES_FORM_A},
        {"long properties without a signature time-stamp",
         doc("<x:SigAndRefsTimeStamp/><x:CompleteCertificateRefs/><x:CompleteRevocationRefs/>"
             "<x:CertificateValues/><x:RevocationValues/>"),
         XADES_FORM_BES},
        {"a second property set claiming the signature",
         doc(kSts, "S1", "#S1", kSignedProps, other), XADES_FORM_XMLDSIG},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(form_of(c.text), c.form) << c.name;
    }
}

TEST(XadesForm, TimeStampRunsAreContiguous) {
    std::string text =
        doc("<x:SignatureTimeStamp/><x:SignatureTimeStamp/>"
            "<x:CompleteCertificateRefs/><x:SignatureTimeStamp/>");
    xmlDocPtr d = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, 0);
    ASSERT_NE(d, nullptr);
    std::list<xmlNode*> run;
    GetUnsignedAttributesSignatureTimestamps(
        GetUnsignedSignatureProperties(xmlDocGetRootElement(d)), run);
    EXPECT_EQ(run.size(), 2u);
    xmlFreeDoc(d);
}

// The return value tells whether the question could be answered and *result holds the answer; the
// tests check the two apart.
BOOL is_type(const std::string& text, DWORD type, BOOL* result) {
    return XadesIsTypeEncoded(nullptr, reinterpret_cast<const BYTE*>(text.data()),
                              static_cast<DWORD>(text.size()), type, result);
}

TEST(XadesRead, IsTypeEncoded) {
    const std::string bes = doc("-"), t = doc(kSts), xl = doc(kLong),
                      a = doc(kLong + "<x:ArchiveTimeStamp/>");
    struct Case {
        const std::string* text;
        DWORD asked;
        BOOL expected;
    };
    // A richer signature also answers TRUE for a lesser type: the time-stamped one is still BES.
    // XADES_DEFAULT asks for more than a time-stamp, since t fails it while the long and the
    // archive signatures pass. Asking the long one for XADES_A is a valid question with the answer
    // FALSE.
    const Case cases[] = {
        {&bes, XADES_XMLDSIG, TRUE}, {&t, XADES_BES, TRUE},      {&bes, XADES_T, FALSE},
        {&xl, XADES_DEFAULT, TRUE},  {&t, XADES_DEFAULT, FALSE}, {&a, XADES_DEFAULT, TRUE},
        {&xl, XADES_A, FALSE},       {&a, XADES_A, TRUE},
    };
    for (const Case& c : cases) {
        // 2 is neither TRUE nor FALSE, so the comparison below also fails when the call succeeds
        // without writing an answer.
        BOOL result = 2;
        EXPECT_TRUE(is_type(*c.text, c.asked, &result)) << c.asked;
        EXPECT_EQ(result, c.expected) << c.asked;
    }
    for (DWORD bad : {0x21u, 0x20020u, 0x30u}) {
        BOOL result = 2;
        EXPECT_FALSE(is_type(bes, bad, &result)) << bad;
        EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG) << bad;
        EXPECT_EQ(result, 2);
    }
    EXPECT_FALSE(is_type(bes, XADES_BES, nullptr));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);

    // Two signatures selected: no answer, nothing written.
    const std::string two = "<r>" + doc("-") + doc("-") + "</r>";
    BOOL result = 2;
    EXPECT_FALSE(is_type(two, XADES_BES, &result));
    EXPECT_EQ(result, 2);
}

TEST(XadesRead, SignerCountAndRefusals) {
    const std::string none = "<r/>";
    const std::string three = "<r><a/><a/><b><a/></b></r>";
    const std::string two = "<r>" + doc("-") + doc(kSts) + "</r>";
    auto count = [](const std::string& text, const char* xpath) {
        return XadesGetSignerCount(xpath, reinterpret_cast<const BYTE*>(text.data()),
                                   static_cast<DWORD>(text.size()));
    };
    EXPECT_EQ(count(none, nullptr), 0u);
    EXPECT_EQ(count(three, "//a"), 3u);
    EXPECT_EQ(count(two, ""), 2u);
    // The expression lacks its closing bracket. The count is 0, just as for a document without
    // signatures, so the last error is what tells the two apart.
    EXPECT_EQ(count(two, "//*[local-name()='Signature'"), 0u);
    EXPECT_EQ(CSP_GetLastError(), 0x800705B9u);

    // The variable's own address serves as a marker: it is not null and no allocated blob can have
    // it. Comparing with the copy shows that a refused call left the output pointer alone, neither
    // cleared nor set.
    PCRYPT_DATA_BLOB id = reinterpret_cast<PCRYPT_DATA_BLOB>(&id);
    PCRYPT_DATA_BLOB canary = id;
    EXPECT_FALSE(XadesGetSigningCertId(nullptr, reinterpret_cast<const BYTE*>(two.data()),
                                       static_cast<DWORD>(two.size()), &id));
    EXPECT_EQ(id, canary);
    EXPECT_FALSE(XadesGetSigningCertId(nullptr, reinterpret_cast<const BYTE*>(none.data()),
                                       static_cast<DWORD>(none.size()), nullptr));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
    PCRYPT_SEQUENCE_OF_ANY values = nullptr;
    EXPECT_FALSE(XadesGetCertificateValues(nullptr, nullptr, 0, &values));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
    EXPECT_FALSE(XadesGetCertificateValues(nullptr, reinterpret_cast<const BYTE*>(none.data()),
                                           static_cast<DWORD>(none.size()), nullptr));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
    // A signature without a readable reference has no identifier: an error, never TRUE.
    const std::string bes = doc("-");
    id = canary;
    EXPECT_FALSE(XadesGetSigningCertId(nullptr, reinterpret_cast<const BYTE*>(bes.data()),
                                       static_cast<DWORD>(bes.size()), &id));
    EXPECT_TRUE(FAILED(static_cast<HRESULT>(CSP_GetLastError())));
    EXPECT_EQ(id, canary);
}

}  // namespace
