// Names as text: CertStrToName and CertNameToStr round trips (commas, plus signs, quotes,
// non-ASCII, Russian identifiers), the string forms and flags, parse errors with their position,
// and CertGetNameString over the test PKI.
#include "capi_cert_util.h"
#include "der_edit.h"  // OpenSSL's headers come before the CryptoAPI's X509_NAME

using namespace capi_test;

namespace {

// Gives the DER of the name in text, or empty bytes when the sizing call cannot parse it; the last
// error then still tells why. Two results can be compared byte for byte, which is how the tests
// show that different spellings mean the same name.
Bytes str_to_name(const char* text, DWORD type) {
    DWORD n = 0;
    LPCSTR err = nullptr;
    if (!CertStrToNameA(kEnc, text, type, nullptr, nullptr, &n, &err)) {
        return Bytes();
    }
    Bytes out(n);
    EXPECT_TRUE(CertStrToNameA(kEnc, text, type, nullptr, out.data(), &n, &err));
    out.resize(n);
    return out;
}

// The reverse of str_to_name. CertNameToStrA returns a count that includes the NUL, the same for
// sizing and for writing, so the text is n - 1 long. der must be a name that can be formatted,
// since a count of 0 leaves nothing to subtract from.
std::string name_to_str(const Bytes& der, DWORD type) {
    CERT_NAME_BLOB blob{(DWORD)der.size(), (BYTE*)der.data()};
    DWORD n = CertNameToStrA(kEnc, &blob, type, nullptr, 0);
    std::string out(n, '\0');
    EXPECT_EQ(CertNameToStrA(kEnc, &blob, type, out.data(), n), n);
    out.resize(n - 1);
    return out;
}

// The universal tag of the value of the i-th attribute (in order of appearance).
std::vector<BYTE> value_tags(const Bytes& der) {
    std::vector<BYTE> tags;
    // A name nests three deep: a sequence of RDNs, each a set of attributes, each a pair of OID
    // and value. Hence at(1) picks the value and at(0) its first byte, the tag. An RDN with two
    // attributes, such as "OU=Dept + L=Moscow", adds two tags.
    for (const Bytes& rdn : der_edit::elements(der)) {
        for (const Bytes& atv : der_edit::elements(rdn)) {
            tags.push_back(der_edit::elements(atv).at(1).at(0));
        }
    }
    return tags;
}

// The input length of -1 makes the NUL part of the conversion and of n. One unit for each UTF-8
// byte plus the NUL is always room enough, as UTF-16 never takes more units than UTF-8 takes
// bytes. The conversion goes through CP_ACP, so that code page has to be UTF-8 for the Cyrillic
// rows.
std::wstring wide_of(const std::string& utf8) {
    std::wstring w(utf8.size() + 1, L'\0');
    int n = MultiByteToWideChar(CP_ACP, 0, utf8.c_str(), -1, w.data(), (int)w.size());
    EXPECT_GT(n, 0);
    // A failed conversion gives an empty string instead of a length below zero.
    w.resize(n > 0 ? (size_t)n - 1 : 0);
    return w;
}

TEST(CertNames, X500RoundTripTable) {
    // text must be spelled just as the formatter writes it, because it is compared with the output
    // as well as parsed: one blank after a comma, quotes only where needed, inner quotes doubled.
    // tags are the string types chosen by the parser: 0x13 PrintableString, 0x0C UTF8String, 0x12
    // NumericString, 0x16 IA5String. A quotation mark is outside PrintableString and moves a value
    // to UTF8String, while an equals sign is inside it.
    struct Case {
        const char* text;
        std::vector<BYTE> tags;
    } cases[] = {
        {"CN=Simple Name, O=Org, C=RU", {0x13, 0x13, 0x13}},
        {"CN=\"Doe, John\", O=\"A+B Ltd\", C=US", {0x13, 0x13, 0x13}},
        {"CN=\"He said \"\"hi\"\"\", OU=\"x=y\"", {0x0C, 0x13}},
        {"CN=Иванов Иван Иванович, O=\"ООО \"\"Рога и копыта\"\"\", L=Москва", {0x0C, 0x0C, 0x0C}},
        {"OU=Dept + L=Moscow, CN=Multi", {0x13, 0x13, 0x13}},
        {"INN=007700000000, OGRN=1027700000000, SNILS=12345678901, INNLE=7700000000",
         {0x12, 0x12, 0x12, 0x12}},
        {"E=user@example.com, CN=\" leading and trailing \"", {0x16, 0x13}},
        {"1.2.3.4=custom value", {0x13}},
        {"CN=", {0x13}},
    };
    for (const Case& k : cases) {
        Bytes der = str_to_name(k.text, CERT_X500_NAME_STR);
        // The row must parse before anything else is tried, since name_to_str needs a real name.
        ASSERT_FALSE(der.empty()) << k.text << " " << std::hex << CSP_GetLastError();
        EXPECT_EQ(name_to_str(der, CERT_X500_NAME_STR), k.text);
        EXPECT_EQ(value_tags(der), k.tags) << k.text;
        // Through the wide forms too.
        std::wstring wide = wide_of(k.text);
        DWORD n = 0;
        ASSERT_TRUE(
            CertStrToNameW(kEnc, wide.c_str(), CERT_X500_NAME_STR, nullptr, nullptr, &n, nullptr));
        Bytes viaWide(n);
        ASSERT_TRUE(CertStrToNameW(kEnc, wide.c_str(), CERT_X500_NAME_STR, nullptr, viaWide.data(),
                                   &n, nullptr));
        // Both entry points must build the same DER, so the wide text may not lead to other string
        // types.
        EXPECT_EQ(viaWide, der);
        CERT_NAME_BLOB blob{(DWORD)der.size(), der.data()};
        std::wstring back(CertNameToStrW(kEnc, &blob, CERT_X500_NAME_STR, nullptr, 0), L'\0');
        CertNameToStrW(kEnc, &blob, CERT_X500_NAME_STR, back.data(), (DWORD)back.size());
        // The returned count includes the NUL, which would make the string differ from wide.
        back.pop_back();
        EXPECT_EQ(back, wide);
    }
}

TEST(CertNames, RealSubjectsRoundTripAsText) {
    for (const char* name : {"signer-gost2012-256", "root-rsa", "tsa-gost"}) {
        Cert c = cert(name);
        Bytes subject = blob_bytes(c->pCertInfo->Subject);
        std::string text = name_to_str(subject, CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG);
        Bytes again = str_to_name(text.c_str(), CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG);
        // The texts are compared, not the DER: a certificate may hold a value in another string
        // type than the parser would choose, and such a name still passes. Both sides are
        // formatted without the reverse flag, so a wrong order after the reversed trip would show.
        EXPECT_EQ(name_to_str(again, CERT_X500_NAME_STR), name_to_str(subject, CERT_X500_NAME_STR));
    }
    Cert c = cert("signer-gost2012-256");
    // The reverse flag puts the last RDN first: the subject is stored from C to CN and reads from
    // CN to C.
    EXPECT_EQ(name_to_str(blob_bytes(c->pCertInfo->Subject),
                          CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG),
              "CN=Signer GOST 2012-256, OU=Подпись, O=Trovane Test, C=RU");
}

TEST(CertNames, FormsAndFlags) {
    // One name serves all the forms: three RDNs, one value that needs quotes and one RDN with two
    // attributes. Reversal turns the RDNs around but keeps CN before OU within theirs.
    Bytes der = str_to_name("C=RU, O=\"A, B\", CN=y + OU=x", CERT_X500_NAME_STR);
    ASSERT_FALSE(der.empty());
    struct Case {
        DWORD type;
        const char* text;
    } cases[] = {
        {CERT_X500_NAME_STR, "C=RU, O=\"A, B\", CN=y + OU=x"},
        {CERT_SIMPLE_NAME_STR, "RU, \"A, B\", y + x"},
        {CERT_OID_NAME_STR, "2.5.4.6=RU, 2.5.4.10=\"A, B\", 2.5.4.3=y + 2.5.4.11=x"},
        {CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG, "CN=y + OU=x, O=\"A, B\", C=RU"},
        {CERT_X500_NAME_STR | CERT_NAME_STR_SEMICOLON_FLAG, "C=RU; O=\"A, B\"; CN=y + OU=x"},
        {CERT_X500_NAME_STR | CERT_NAME_STR_CRLF_FLAG, "C=RU\r\nO=\"A, B\"\r\nCN=y + OU=x"},
        {CERT_X500_NAME_STR | CERT_NAME_STR_NO_QUOTING_FLAG, "C=RU, O=A, B, CN=y + OU=x"},
        {CERT_X500_NAME_STR | CERT_NAME_STR_NO_PLUS_FLAG, "C=RU, O=\"A, B\", CN=y OU=x"},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(name_to_str(der, k.type), k.text) << std::hex << k.type;
    }
    // Parsing with other separators and the flags the system tries (0x40002, 0x2040002).
    EXPECT_EQ(str_to_name("C=RU; O=\"A, B\"; CN=y + OU=x",
                          CERT_OID_NAME_STR | CERT_NAME_STR_SEMICOLON_FLAG),
              der);
    // Here the flag works on the way in: the text starts with CN, yet the encoding starts with C
    // and equals der.
    EXPECT_EQ(str_to_name("CN=y + OU=x, O=\"A, B\", C=RU",
                          CERT_OID_NAME_STR | CERT_NAME_STR_ENABLE_UTF8_UNICODE_FLAG |
                              CERT_NAME_STR_REVERSE_FLAG),
              der);
    // Blanks at both ends and around the separators and equals signs are dropped, and the plus
    // sign needs none.
    EXPECT_EQ(str_to_name("  C = RU ,O=\"A, B\",CN=y+OU=x  ", CERT_X500_NAME_STR), der);
    // ST is accepted beside S. Only the lengths of the encodings are compared.
    EXPECT_EQ(str_to_name("ST=Moscow Region, S=Moscow Region", CERT_X500_NAME_STR).size(),
              str_to_name("S=Moscow Region, S=Moscow Region", CERT_X500_NAME_STR).size());
    // The narrow result cut short stays NUL-terminated on a character boundary.
    Bytes cyr = str_to_name("CN=Жжж", CERT_X500_NAME_STR);
    CERT_NAME_BLOB blob{(DWORD)cyr.size(), cyr.data()};
    char buf[6];
    // "CN=" takes 3 bytes and each letter 2, so 6 bytes hold one letter and the NUL exactly. The
    // result is the count written, not the 10 bytes of the full text.
    EXPECT_EQ(CertNameToStrA(kEnc, &blob, CERT_X500_NAME_STR, buf, sizeof buf), 6u);
    EXPECT_STREQ(buf, "CN=\xD0\x96");
}

TEST(CertNames, ParseErrorsTable) {
    // errorAt counts bytes from the start of text. An unknown key is reported where the key
    // begins, 6 in "CN=a, XX=1", and a character the type does not allow where the value begins:
    // "INN=12a" gives 4, not the 6 of the letter.
    struct Case {
        const char* text;
        HRESULT error;
        int errorAt;  // offset of *ppszError
    } cases[] = {
        {"CN", CRYPT_E_INVALID_X500_STRING, 0},
        {"CN=a, XX=1", CRYPT_E_INVALID_X500_STRING, 6},
        {"CN=\"unterminated", CRYPT_E_INVALID_X500_STRING, 3},
        {"CN=\"a\" b", CRYPT_E_INVALID_X500_STRING, 7},
        {"C=Россия", CRYPT_E_INVALID_PRINTABLE_STRING, 2},
        {"INN=12a", CRYPT_E_INVALID_NUMERIC_STRING, 4},
        {"E=пользователь@example.com", CRYPT_E_INVALID_IA5_STRING, 2},
        {"1.2.=x", CRYPT_E_INVALID_X500_STRING, 0},
    };
    for (const Case& k : cases) {
        DWORD n = 0;
        LPCSTR err = nullptr;
        // The sizing call alone must find the error, as no buffer is passed.
        EXPECT_FALSE(CertStrToNameA(kEnc, k.text, CERT_X500_NAME_STR, nullptr, nullptr, &n, &err))
            << k.text;
        EXPECT_EQ(CSP_GetLastError(), (DWORD)k.error) << k.text;
        ASSERT_NE(err, nullptr) << k.text;
        // The subtraction holds because the error pointer points into the very text that was
        // passed in.
        EXPECT_EQ(err - k.text, k.errorAt) << k.text;
    }
    // A malformed encoded name gives 0 characters and an ASN.1 error.
    BYTE bad[] = {0x30, 0x05, 0x31, 0x03, 0x30, 0x01, 0x06};
    CERT_NAME_BLOB blob{sizeof bad, bad};
    // Filled beforehand, so the empty string checked below must have been written by the failing
    // call.
    char buf[16] = "x";
    EXPECT_EQ(CertNameToStrA(kEnc, &blob, CERT_X500_NAME_STR, buf, sizeof buf), 0u);
    EXPECT_EQ(buf[0], 0);
    // The mask drops the low byte: the exact ASN.1 code is left open, only its range is fixed.
    EXPECT_EQ(CSP_GetLastError() & 0xFFFFFF00, 0x80093100u);
}

// Same convention as name_to_str, with the NUL counted. A name that is not there gives a count of
// 1 and so an empty string, as the e-mail row expects.
std::string name_string(PCCERT_CONTEXT c, DWORD type, DWORD flags, void* para) {
    DWORD n = CertGetNameStringA(c, type, flags, para, nullptr, 0);
    std::string s(n, '\0');
    EXPECT_EQ(CertGetNameStringA(c, type, flags, para, s.data(), n), n);
    s.resize(n - 1);
    return s;
}

TEST(CertNames, GetNameStringTable) {
    Cert c = cert("signer-gost2012-256");
    // A variable, because CERT_NAME_RDN_TYPE takes its string form through a pointer; the table
    // keeps that pointer, so x500 must live as long as the loop.
    DWORD x500 = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
    // The meaning of para follows type: the OID text for CERT_NAME_ATTR_TYPE, a pointer to the
    // string form for CERT_NAME_RDN_TYPE. With null there the issuer comes out in stored order, C
    // first.
    struct Case {
        DWORD type;
        DWORD flags;
        void* para;
        std::string expect;
    } cases[] = {
        {CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, "Signer GOST 2012-256"},
        {CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG, nullptr, "Trovane Test GOST CA"},
        {CERT_NAME_ATTR_TYPE, 0, (void*)szOID_ORGANIZATIONAL_UNIT_NAME, "Подпись"},
        {CERT_NAME_ATTR_TYPE, CERT_NAME_ISSUER_FLAG, (void*)szOID_ORGANIZATION_NAME,
         "Trovane Test"},
        {CERT_NAME_RDN_TYPE, 0, &x500, "CN=Signer GOST 2012-256, OU=Подпись, O=Trovane Test, C=RU"},
        {CERT_NAME_RDN_TYPE, CERT_NAME_ISSUER_FLAG, nullptr,
         "C=RU, O=Trovane Test, CN=Trovane Test GOST CA"},
        {CERT_NAME_EMAIL_TYPE, 0, nullptr, ""},
        {CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr, "Signer GOST 2012-256"},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(name_string(c.get(), k.type, k.flags, k.para), k.expect) << k.type;
    }
    const wchar_t friendly[] = L"Моя подпись";
    CRYPT_DATA_BLOB blob{sizeof friendly, (BYTE*)friendly};
    // Must come after the table: its last row expects the friendly type to fall back to the common
    // name, which holds only until this property is set. The blob's size is in bytes and includes
    // the NUL.
    ASSERT_TRUE(CertSetCertificateContextProperty(c.get(), CERT_FRIENDLY_NAME_PROP_ID, 0, &blob));
    EXPECT_EQ(name_string(c.get(), CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr), "Моя подпись");
    wchar_t wide[64];
    // 20 characters and the NUL.
    EXPECT_EQ(
        CertGetNameStringW(c.get(), CERT_NAME_ATTR_TYPE, 0, (void*)szOID_COMMON_NAME, wide, 64),
        21u);
    EXPECT_STREQ(wide, L"Signer GOST 2012-256");
    // A freed context gives nothing and an error.
    PCCERT_CONTEXT stale = CertDuplicateCertificateContext(c.get());
    // This gives back the reference taken by the duplicate, and the reset gives up the one held by
    // c. Nothing after this point may use c.
    CertFreeCertificateContext(stale);
    c.reset();
    EXPECT_EQ(CertGetNameStringW(stale, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, wide, 64), 0u);
    EXPECT_NE(CSP_GetLastError(), 0u);
}

}  // namespace
