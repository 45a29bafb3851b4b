// Names: the text form against encodings made by openssl, hostile values that must stay one
// value, the register's string types and the refusals of bad text.
#include "asn1/name.h"

#include <gtest/gtest.h>

#include <string>

#include "asn1_test_util.h"
#include "capi/wincrypt.h"
#include "pki_objects.h"

using namespace Trovane::ASN1;
using asn1sys::hexBlob;

namespace {

// A Name of one RDN per line "type=ASN1-value" (genconf syntax); "+" joins attributes of an RDN.
Trovane::CBlob nameDer(const std::vector<std::string>& rdns) {
    // Two strings are filled side by side: conf holds the [name] section with one line per RDN,
    // and sections holds everything those lines refer to. They are joined only at the end, because
    // a section header written into conf would cut off the r lines that follow it.
    std::string conf = "asn1=SEQUENCE:name\n[name]\n";
    std::string sections;
    int n = 0;
    for (size_t i = 0; i < rdns.size(); ++i) {
        conf += "r" + std::to_string(i) + "=SET:rdn" + std::to_string(i) + "\n";
        sections += "[rdn" + std::to_string(i) + "]\n";
        std::string rest = rdns[i];
        size_t start = 0;
        while (true) {
            // The separator is a plus with a blank on each side, so a plus inside a value
            // survives: "CN=UTF8:a + SN=UTF8:b" gives two attributes, "CN=UTF8:a+b" gives one.
            size_t plus = rest.find(" + ", start);
            std::string atav = rest.substr(start, plus == std::string::npos ? plus : plus - start);
            size_t eq = atav.find('=');
            // n runs on across all RDNs, which keeps the section names a1, a2 and so on unique in
            // the whole configuration.
            std::string section = "a" + std::to_string(++n);
            sections += "x" + std::to_string(n) + "=SEQUENCE:" + section + "\n";
            conf += "";
            // Quoted and escaped so that the configuration parser keeps every byte.
            std::string value = atav.substr(eq + 1);
            // Only the text after the type prefix may be quoted. "UTF8:x" splits at its first
            // colon, but "FORMAT:UTF8,UTF8:..." has one colon too many, so the search skips the 7
            // characters of "FORMAT:" and finds the colon before the data.
            size_t colon = value.find(':', value.rfind("FORMAT:", 0) == 0 ? 7 : 0);
            std::string quoted = "\"";
            for (char ch : value.substr(colon + 1)) {
                if (ch == '\\' || ch == '"' || ch == '#' || ch == '$') {
                    quoted += '\\';
                }
                quoted += ch;
            }
            quoted += '"';
            // The section of the attribute is followed by the header of its RDN again, so that the
            // x line of a further attribute lands in the RDN and not in the attribute just
            // written.
            sections += "[" + section + "]\ntype=OID:" + atav.substr(0, eq) +
                        "\nvalue=" + value.substr(0, colon + 1) + quoted + "\n[rdn" +
                        std::to_string(i) + "]\n";
            if (plus == std::string::npos) {
                break;
            }
            start = plus + 3;
        }
    }
    return asn1sys::genconf(conf + sections);
}

}  // namespace

// Names encoded by openssl: text and back gives the same DER; the text is as expected.
TEST(Asn1Name, HostileNamesRoundTrip) {
    // reencoded is what encoding the name read back from text must return. The DER is compared
    // only when it is S_OK.
    struct Case {
        std::vector<std::string> rdns;
        std::wstring text;
        HRESULT reencoded = S_OK;
    };
    const Case cases[] = {
        {{"C=PRINTABLE:RU", "O=UTF8:Org", "CN=UTF8:Test"}, L"C=RU,O=Org,CN=Test"},
        {{"CN=UTF8:x,O=Bank"}, L"CN=x\\,O\\=Bank"},
        {{"CN=UTF8:a+b", "O=UTF8:\"q\""}, L"CN=a\\+b,O=\\\"q\\\""},
        {{"CN=UTF8:#not hex"}, L"CN=\\#not hex"},
        {{"CN=UTF8: lead and trail "}, L"CN=\\ lead and trail\\ "},
        {{"CN=UTF8:back\\slash;<>"}, L"CN=back\\\\slash\\;\\<\\>"},
        {{"CN=FORMAT:UTF8,UTF8:\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD"}, L"CN=\x0418\x0432\x0430\x043D"},
        {{"CN=UTF8:a + SN=UTF8:b", "C=PRINTABLE:RU"}, L"CN=a+SN=b,C=RU"},
        {{"1.2.3.4=UTF8:x"}, L"1.2.3.4=#0C0178"},
        // No text form: printed as its encoding, which the table refuses for CN.
        {{"CN=VISIBLE:vis"}, L"CN=#1A03766973", (HRESULT)0x80093101},
        {{"emailAddress=IA5:a@b.c", "DC=IA5:example", "serialNumber=PRINTABLE:123"},
         L"E=a@b.c,DC=example,SERIALNUMBER=123"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rdns[0]);
        Trovane::CBlob der = nameDer(c.rdns);
        CName name;
        std::wstring text;
        ASSERT_EQ(hresultOf([&] { name.decode(der); }), S_OK);
        ASSERT_EQ(hresultOf([&] { text = name.toString().str(); }), S_OK);
        EXPECT_EQ(text, c.text);
        CName back;
        // Reading the text succeeds for every row, the VisibleString one included; its refusal
        // comes from encode below.
        ASSERT_EQ(hresultOf([&] { back.fromString(c.text.c_str()); }), S_OK);
        Trovane::CBlob again;
        ASSERT_EQ(hresultOf([&] { again = back.encode(); }), c.reencoded);
        if (c.reencoded == S_OK) {
            EXPECT_EQ(asn1sys::hexOf(again), asn1sys::hexOf(der));
        }
        // size counts RDNs, not attributes, so the row with CN and SN joined by a plus counts 2
        // together with its C.
        EXPECT_EQ(back.size(), c.rdns.size());
    }
}

// The subjects and issuers of the test PKI (one with a Cyrillic OU) go through text unchanged.
TEST(Asn1Name, TestPkiNamesRoundTrip) {
    for (const char* cert : {"signer-gost2012-256", "signer-rsa", "tsa-gost", "inter-rsa"}) {
        Trovane::CBlob der = asn1sys::pkiBlob(std::string(cert) + ".der");
        PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                          der.pbData(), (DWORD)der.cbData());
        ASSERT_NE(ctx, nullptr);
        // The Subject and Issuer blobs point into the certificate context, which is why the
        // context is freed only after both were handled.
        for (const CERT_NAME_BLOB* blob : {&ctx->pCertInfo->Subject, &ctx->pCertInfo->Issuer}) {
            Trovane::CBlob encoded(blob->pbData, blob->cbData);
            CName name;
            name.decode(encoded);
            std::wstring text = name.toString().str();
            // rfind from position 0 that returns 0 is a prefix test: the text must begin with
            // these two RDNs, in encoded order.
            EXPECT_EQ(text.rfind(L"C=RU,O=Trovane Test,", 0), 0u) << cert;
            EXPECT_TRUE(CName(text.c_str()).encode() == encoded) << cert;
        }
        CertFreeCertificateContext(ctx);
    }
}

// Reads each text into a name and compares the encoding. In the first row both attributes sit in
// one SET: each takes 10 bytes with its header, two make 20 (0x14), and the SET with its own
// header makes 22 (0x16) for the outer SEQUENCE. The string type follows the attribute type: CN
// gets UTF8String (0C), E and DC get IA5String (16).
TEST(Asn1Name, TextToEncoding) {
    struct Case {
        const wchar_t* text;
        HRESULT hr;
        const char* der;  // of the Name
    };
    const Case cases[] = {
        {L"CN=a+SN=b", S_OK, "30163114300806035504030C0161300806035504040C0162"},
        {L"E=x,DC=x", S_OK,
         "30253110300E06092A864886F70D0109011601783111300F060A0992268993F22C640119160178"},
        {L"CN=", S_OK, "300B3109300706035504030C00"},
        {L"CN=a=b", S_OK, "300E310C300A06035504030C03613D62"},
        {L"2.5.4.3=abc", S_OK, "300E310C300A06035504030C03616263"},
        {L"1.2.3.4=#0C0161", S_OK, "300C310A300806032A03040C0161"},
        {L"CN=#0C0161", S_OK, "300C310A300806035504030C0161"},  // "#": the encoded value
        {L"CN", E_INVALIDARG, nullptr},
        {L"", E_INVALIDARG, nullptr},
        {L"CN=a,", E_INVALIDARG, nullptr},
        {L"CN=a,,O=b", E_INVALIDARG, nullptr},
        {L"CN=a+", E_INVALIDARG, nullptr},
        {L"CN=a\\", E_INVALIDARG, nullptr},            // a lone escape
        {L"CN=#0C01", E_INVALIDARG, nullptr},          // not one complete encoding
        {L"1.2.3.4=abc", E_INVALIDARG, nullptr},       // an unknown type has no string type
        {L"C=R\x00FC", (HRESULT)0x80093101, nullptr},  // not PrintableString
    };
    for (const Case& c : cases) {
        Trovane::CBlob der;
        // Construction and encoding share one call, so a row states the combined result and does
        // not tell which of the two steps refused the text.
        HRESULT hr = hresultOf([&] { der = CName(c.text).encode(); });
        EXPECT_EQ(hr, c.hr) << std::hex << hr;
        if (c.der != nullptr && hr == S_OK) {
            EXPECT_EQ(asn1sys::hexOf(der), asn1sys::hexOf(hexBlob(c.der)));
        }
    }
    // cn is no short name: kept as OID text, refused when encoded; so is " O".
    EXPECT_EQ(hresultOf([] { CName(L"cn=x").encode(); }), E_INVALIDARG);
    EXPECT_EQ(hresultOf([] { CName(L"CN=a, O=b").encode(); }), E_INVALIDARG);
}

TEST(Asn1Name, StringTypesAndLimits) {
    // The same three letters under two string types: BMPString takes two bytes per character,
    // hence length 6, while the default for CN is UTF8String with length 3.
    EXPECT_EQ(asn1sys::hexOf(CAttributeTypeAndValue(L"CN=abc", stBMPString).get_value()),
              "1E06006100620063");
    EXPECT_EQ(asn1sys::hexOf(CAttributeTypeAndValue(L"CN=abc", stDefault).get_value()),
              "0C03616263");
    EXPECT_EQ(asn1sys::hexOf(encodeCharString(L"\x00E9", stTeletexString)), "1401E9");
    EXPECT_EQ(decodeCharString(hexBlob("1401E9")).str(), L"\x00E9");  // T.61 read as Latin-1
    EXPECT_EQ(decodeCharString(hexBlob("1203313233")).str(), L"123");
    // The pair D83D DE00 is joined into one character: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    // The way back is refused in the next line, so reading and writing BMPString are not symmetric
    // here.
    EXPECT_EQ(decodeCharString(hexBlob("1E04D83DDE00")).str(), L"\x1F600");  // surrogate pair
    EXPECT_EQ(hresultOf([] { encodeCharString(L"\x1F600", stBMPString); }), (HRESULT)0x80093101);
    // stDefault needs an attribute type to pick a string type from; encodeCharString gets only the
    // text, so it has nothing to choose by.
    EXPECT_EQ(hresultOf([] { encodeCharString(L"a", stDefault); }), (HRESULT)0x80093101);
    EXPECT_EQ(hresultOf([] { decodeCharString(hexBlob("1A0161")); }), (HRESULT)0x80093101);
    EXPECT_EQ(hresultOf([] { decodeCharString(Trovane::CBlob()); }), (HRESULT)0x80093101);
    // The length limit is inclusive: 32768 characters pass, and one more is refused with
    // E_INVALIDARG.
    std::wstring longest(32768, L'a');
    EXPECT_EQ(
        hresultOf([&] { CATAVRegister::valueFromStr("2.5.4.3", longest.c_str(), stDefault); }),
        S_OK);
    longest += L'a';
    EXPECT_EQ(
        hresultOf([&] { CATAVRegister::valueFromStr("2.5.4.3", longest.c_str(), stDefault); }),
        E_INVALIDARG);
    // The register's size is pinned, so a change to the set of registered types has to be made
    // here as well.
    EXPECT_EQ(CATAVRegister::registered_.size(), 22u);
    // Default objects print without raising: an attribute with neither type nor value leaves just
    // the separator and the hex mark. An empty CName encodes as an empty SEQUENCE, although the
    // constructor refuses an empty text.
    EXPECT_EQ(CAttributeTypeAndValue().toString().str(), L"=#");
    EXPECT_EQ(CName().toString().str(), L"");
    EXPECT_EQ(asn1sys::hexOf(CName().encode()), "3000");
    EXPECT_EQ(asn1sys::hexOf(CAttrCountry("RU").get_value()), "13025255");
}

TEST(Asn1Name, EqualityAndAppending) {
    // Attributes of one RDN are compared in the order given, so the same two attributes swapped
    // are a different value.
    CRelativeDistinguishedName ab(L"CN=a+SN=b"), ba(L"SN=b+CN=a");
    EXPECT_TRUE(ab != ba);
    EXPECT_TRUE(ab == CRelativeDistinguishedName(L"CN=a+SN=b"));
    // Equality looks at the encoded value, not only the text: RU as PrintableString and RU as
    // UTF8String differ.
    EXPECT_TRUE(CAttributeTypeAndValue(L"C=RU", stPrintableString) !=
                CAttributeTypeAndValue(L"C=RU", stUTF8String));
    CName name(L"C=RU");
    // fromString appends to what the name already holds; it does not replace it.
    name.fromString(L"CN=x");
    EXPECT_EQ(name.toString().str(), L"C=RU,CN=x");
    // A failing piece leaves those before it appended; a failed decode leaves the name alone.
    EXPECT_EQ(hresultOf([&] { name.fromString(L"O=y,bad"); }), E_INVALIDARG);
    // Two RDNs were there before, O=y was appended, and "bad" has no "=" and stopped the reading:
    // 3 in all.
    EXPECT_EQ(name.size(), 3u);
    // The header promises three bytes of content and none follow.
    EXPECT_EQ(hresultOf([&] { name.decode(hexBlob("3003")); }), (HRESULT)0x80093101);
    EXPECT_EQ(name.size(), 3u);
}
