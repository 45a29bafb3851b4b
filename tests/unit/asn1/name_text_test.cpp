// Name texts as producers write them (X509IssuerName, CRL Issuer, ResponderID ByName) read back
// into the Name of a certificate openssl made: escapes, a multi-valued RDN, values with "=" and
// with blanks at their ends, in RFC 4514 order or in encoded order; and texts that are no names.
#include "asn1/name_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asn1/signing_cert_id.h"
#include "asn1rt/asn1rt.h"
#include "capi_cert_util.h"
#include "prov_test_util.h"

namespace {

using prov_test::Bytes;
using prov_test::path;
using prov_test::run;

// The subject of a certificate openssl makes with this -subj (multi-valued RDNs kept), and the
// texts openssl prints of it with these -nameopt options.
struct Made {
    Trovane::CBlob subject;
    std::vector<std::string> texts;
};

Made made_by_openssl(const std::string& subj, const std::vector<std::string>& nameopts) {
    Made out;
    const std::string key = path("name.key.pem"), cert = path("name.pem");
    const std::string conf = path("name.cnf");
    const std::string cnf =
        "[req]\ndistinguished_name = dn\nprompt = no\nutf8 = yes\nstring_mask = utf8only\n"
        "[dn]\nCN = unused\n";
    prov_test::write_file(conf, Bytes(cnf.begin(), cnf.end()));
    EXPECT_EQ(run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + key), 0);
    EXPECT_EQ(run("openssl req -new -x509 -utf8 -config " + conf + " -key " + key + " -subj '" +
                  subj + "' -outform DER -out " + cert),
              0)
        << subj;
    Bytes der = prov_test::read_file(cert);
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                    der.data(), static_cast<DWORD>(der.size()));
    EXPECT_NE(c, nullptr);
    if (c == nullptr) {
        return out;
    }
    out.subject = Trovane::CBlob(c->pCertInfo->Subject.pbData, c->pCertInfo->Subject.cbData);
    CertFreeCertificateContext(c);
    for (const std::string& opt : nameopts) {
        EXPECT_EQ(run("openssl x509 -inform DER -in " + cert + " -noout -subject -nameopt " + opt),
                  0);
        Bytes log = prov_test::read_file(path("cmd.log"));
        std::string text(log.begin(), log.end());
        text = text.substr(text.find('=') + 1);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        out.texts.push_back(text);
    }
    return out;
}

bool names(const std::string& text, const Trovane::CBlob& subject) {
    Trovane::CBlob der;
    return NameFromText(text, der) && Trovane::ASN1::SameName(der, subject, true);
}

TEST(XadesNameText, TextsOfOpensslNameTheSubject) {
    // A multi-valued RDN whose values hold "+" and ",", a value with "=", one with blanks at its
    // ends, characters RFC 4514 escapes, a Cyrillic value.
    const Made m = made_by_openssl(
        "/C=RU/O=Trovane Test \"Escapes\" <a>; b=c\\\\d/OU=#lead/OU= blanks at the ends "
        "/OU=\xD0\xA2\xD0\xB5\xD1\x81\xD1\x82/CN=Multi Valued+OU=Plus\\+Minus\\, Comma"
        "+serialNumber=0042",
        {"RFC2253", "RFC2253,-esc_msb"});
    ASSERT_EQ(m.texts.size(), 2u);
    const std::string& utf8 = m.texts[1];
    ASSERT_NE(utf8.find('+'), std::string::npos) << utf8;
    const std::string rows[] = {
        m.texts[0],  // UTF-8 as \XX pairs
        utf8,
        // The RDNs in encoded order, as earlier versions of this library wrote them.
        "C=RU,O=Trovane Test \\\"Escapes\\\" \\<a\\>\\; b=c\\\\d,OU=\\#lead,"
        "OU=\\ blanks at the ends\\ ,OU=\xD0\xA2\xD0\xB5\xD1\x81\xD1\x82,"
        "CN=Multi Valued+OU=Plus\\+Minus\\, Comma+serialNumber=0042",
        // The values of the multi-valued RDN in another order, "=" escaped, a quoted value, an
        // OID type and a value as #hex (a PrintableString "RU").
        "serialNumber=0042+CN=Multi Valued+OU=\"Plus+Minus, Comma\",OU=\\D0\\A2\\D0\\B5\\D1\\81"
        "\\D1\\82,OU=\\ blanks at the ends\\ ,OU=\\#lead,O=Trovane Test \\\"Escapes\\\" \\<a\\>"
        "\\; b\\=c\\\\d,OID.2.5.4.6=#13025255",
    };
    for (const std::string& text : rows) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(names(text, m.subject));
    }
    // One value changed, one RDN left out, or one value of the multi-valued RDN left out: no
    // match.
    const std::string others[] = {
        utf8.substr(0, utf8.rfind(",C=RU")),
        [&] {
            std::string t = utf8;
            t.replace(t.find("Multi"), 5, "Mult");
            return t;
        }(),
        [&] {
            std::string t = utf8;
            t.erase(t.find("+serialNumber=0042"), 18);
            return t;
        }(),
    };
    for (const std::string& text : others) {
        SCOPED_TRACE(text);
        Trovane::CBlob der;
        EXPECT_TRUE(NameFromText(text, der));
        EXPECT_FALSE(Trovane::ASN1::SameName(der, m.subject, true));
    }
}

// Texts that are not names are refused, and the output is left as it was.
TEST(XadesNameText, TextsThatAreNoNamesAreRefused) {
    const char* const rows[] = {
        "",
        "   \n ",
        "CN",
        "CN=a,",
        "CN=a+",
        "=a",
        "NOSUCHTYPE=a",
        "CN=a\\",          // an escape with nothing after it
        "CN=a\"b",         // a quote inside a plain value
        "CN=a<b",          // "<" unescaped
        "CN=#13025",       // odd number of hexadecimal digits
        "CN=#1302525555",  // more than one element
        "CN=\"unterminated",
    };
    for (const char* text : rows) {
        SCOPED_TRACE(text);
        const unsigned char before[] = {1, 2, 3};
        Trovane::CBlob der(before, sizeof before);
        EXPECT_FALSE(NameFromText(text, der));
        EXPECT_EQ(der, Trovane::CBlob(before, sizeof before));
    }
}

}  // namespace
