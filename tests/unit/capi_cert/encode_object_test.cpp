// Object coding: fixed encodings of the structure types the system uses, decoded views of real
// certificates and of SignerInfos written by the openssl command line, buffer conventions
// (size query, ERROR_MORE_DATA, ALLOC flag, self-contained output) and malformed input.
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "capi_cert_util.h"
#include "der_edit.h"
#include "test_home.h"

using namespace capi_test;

namespace {

// Asks for the size first, then encodes into a buffer of that size. A refused structure gives an
// empty result without failing the test, so a comparison with expected bytes is what reveals it.
// The final resize uses the length reported by the second call, in case the query gave only an
// upper bound.
Bytes encode(LPCSTR type, const void* info) {
    DWORD n = 0;
    if (!CryptEncodeObject(kEnc, type, info, nullptr, &n)) {
        return Bytes();
    }
    Bytes out(n);
    EXPECT_TRUE(CryptEncodeObject(kEnc, type, info, out.data(), &n));
    out.resize(n);
    return out;
}

// Decodes into an 8-aligned buffer; also checks that every pointer of a blob lies inside it.
struct Decoded {
    // 64-bit words give the alignment that the decoded structures need. The structures hold
    // pointers into this same buffer; moving a Decoded keeps them valid because the vector hands
    // over its storage, but a copy's pointers would still lead into the original.
    std::vector<uint64_t> words;
    DWORD size = 0;
    // The result is a view into words and dies with this object, so the Decoded must be kept in a
    // variable while the view is used.
    template <class T>
    const T* as() const {
        return reinterpret_cast<const T*>(words.data());
    }
    // Tests only where p starts, over the range from the first byte up to but not including size;
    // the length of what p points to isn't looked at.
    bool inside(const void* p) const {
        auto* b = reinterpret_cast<const BYTE*>(words.data());
        return p >= b && p < b + size;
    }
};

Decoded decode(LPCSTR type, const Bytes& der, DWORD flags = 0) {
    Decoded d;
    EXPECT_TRUE(
        CryptDecodeObject(kEnc, type, der.data(), (DWORD)der.size(), flags, nullptr, &d.size))
        << std::hex << CSP_GetLastError();
    // Rounds up to whole words and adds a spare one, so data() isn't null even for size 0. For 19
    // bytes this gives 26 / 8 + 1 = 4 words.
    d.words.resize((d.size + 7) / 8 + 1);
    // d.size goes in as the room available and comes back as the size used, which inside() then
    // relies on.
    EXPECT_TRUE(CryptDecodeObject(kEnc, type, der.data(), (DWORD)der.size(), flags, d.words.data(),
                                  &d.size));
    return d;
}

// Two digits make one byte, and a single digit left at the end is dropped. An empty string gives
// no bytes, which the integer table uses to mark refused input.
Bytes hexbytes(const char* hex) {
    Bytes out;
    for (const char* p = hex; p[0] && p[1]; p += 2) {
        while (*p == ' ') {
            ++p;
        }
        unsigned v;
        sscanf(p, "%2x", &v);
        out.push_back((BYTE)v);
    }
    return out;
}

TEST(EncodeObject, FixedEncodingsTable) {
    // Integer blobs are little-endian: 02 11 stands for 0x1102 and is encoded with its octets
    // reversed, as 02 02 11 02.
    BYTE le[] = {0x02, 0x11};
    CRYPT_INTEGER_BLOB serial{2, le};
    // The blob is signed. A lone 0x80 is -128 and stays one octet; putting 00 in front would turn
    // it into +128.
    BYTE neg[] = {0x80};
    CRYPT_INTEGER_BLOB negative{1, neg};
    // Reversed, this is 00 00 7F. Both zeros are superfluous since 7F already has a clear sign
    // bit, so DER keeps just 7F.
    BYTE padded[] = {0x7F, 0x00, 0x00};
    CRYPT_INTEGER_BLOB redundant{3, padded};
    BYTE abc[] = {'a', 'b', 'c'};
    CRYPT_DATA_BLOB octets{3, abc};
    // The elements are already DER, an INTEGER 5 and an empty OCTET STRING. The encoder only joins
    // them and adds a header: 3 + 2 octets give 30 05.
    BYTE e1[] = {0x02, 0x01, 0x05}, e2[] = {0x04, 0x00};
    CRYPT_DER_BLOB elements[] = {{3, e1}, {2, e2}};
    CRYPT_SEQUENCE_OF_ANY seq{2, elements};
    // Empty parameters are left out altogether, whereas the two octets of nullParam below are
    // written as an explicit NULL. The two forms differ in DER and must not be mixed up.
    CRYPT_ALGORITHM_IDENTIFIER alg{(LPSTR) "1.2.643.7.1.1.2.2", {0, nullptr}};
    BYTE nullParam[] = {0x05, 0x00};
    CRYPT_ALGORITHM_IDENTIFIER sha1{(LPSTR) "1.3.14.3.2.26", {2, nullParam}};
    BYTE dataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
    CRYPT_ATTR_BLOB value{sizeof dataOid, dataOid};
    CRYPT_ATTRIBUTE contentType{(LPSTR) "1.2.840.113549.1.9.3", 1, &value};
    // Given in descending order on purpose: DER sorts the members of a SET OF by their encoding,
    // so 04 01 01 has to come out first.
    BYTE b2[] = {0x04, 0x01, 0x02}, b1[] = {0x04, 0x01, 0x01};
    CRYPT_ATTR_BLOB unsorted[] = {{3, b2}, {3, b1}};
    CRYPT_ATTRIBUTE twoValues{(LPSTR) "1.2.3", 2, unsorted};
    // The third member of SYSTEMTIME is the day of the week, so the first value is 1 January 2025,
    // a Wednesday. The years lie on both sides of 2050, where the encoding changes from UTCTime to
    // GeneralizedTime.
    SYSTEMTIME st2025{2025, 1, 3, 1, 0, 0, 0, 0}, st2050{2050, 6, 0, 15, 12, 30, 45, 0};
    FILETIME ft2025, ft2050;
    CSP_SystemTimeToFileTime(&st2025, &ft2025);
    CSP_SystemTimeToFileTime(&st2050, &ft2050);
    // For ca a path length of 0 is a real constraint and is written as 02 01 00. For ee everything
    // has its default value, which DER omits, leaving the empty sequence 30 00.
    CERT_BASIC_CONSTRAINTS2_INFO ca{TRUE, TRUE, 0}, ee{FALSE, FALSE, 0};
    // The two bits make 0xC0. The blob declares no unused bits, but DER drops trailing zero bits
    // of a named bit list, so the expected encoding counts six unused: 03 02 06 C0.
    BYTE usage = CERT_DIGITAL_SIGNATURE_KEY_USAGE | CERT_NON_REPUDIATION_KEY_USAGE;
    CRYPT_BIT_BLOB keyUsage{1, &usage, 0};
    LPSTR ekus[] = {(LPSTR) "1.3.6.1.5.5.7.3.8"};
    CERT_ENHKEY_USAGE eku{1, ekus};
    // The content is given as three raw octets. The encoder adds an OCTET STRING header, 04 03,
    // and then the explicit tag, A0 05.
    CRYPT_TIME_STAMP_REQUEST_INFO tsr{
        (LPSTR) "1.3.6.1.4.1.311.3.2.1", (LPSTR) "1.2.840.113549.1.7.1", {3, abc}, 0, nullptr};
    struct Case {
        const char* name;
        LPCSTR type;
        const void* info;
        const char* der;
    } cases[] = {
        {"serial", X509_MULTI_BYTE_INTEGER, &serial, "02021102"},
        {"negative", X509_MULTI_BYTE_INTEGER, &negative, "020180"},
        {"redundant sign octets", X509_MULTI_BYTE_INTEGER, &redundant, "02017F"},
        {"octet string", X509_OCTET_STRING, &octets, "0403616263"},
        {"sequence of any", X509_SEQUENCE_OF_ANY, &seq, "3005020105 0400"},
        {"algorithm", X509_ALGORITHM_IDENTIFIER, &alg, "300A06082A85030701010202"},
        {"algorithm with NULL", X509_ALGORITHM_IDENTIFIER, &sha1, "300906052B0E03021A0500"},
        {"attribute", PKCS_ATTRIBUTE, &contentType,
         "301806092A864886F70D010903310B06092A864886F70D010701"},
        {"attribute values in DER order", PKCS_ATTRIBUTE, &twoValues,
         "300C06022A03310604010104 0102"},
        {"UTCTime", X509_CHOICE_OF_TIME, &ft2025, "170D3235303130313030303030305A"},
        {"GeneralizedTime after 2049", X509_CHOICE_OF_TIME, &ft2050,
         "180F32303530303631353132333034355A"},
        {"basic constraints CA", X509_BASIC_CONSTRAINTS2, &ca, "30060101FF020100"},
        {"basic constraints by OID", szOID_BASIC_CONSTRAINTS2, &ee, "3000"},
        {"key usage", X509_KEY_USAGE, &keyUsage, "030206C0"},
        {"enhanced key usage", szOID_ENHANCED_KEY_USAGE, &eku, "300A06082B06010505070308"},
        {"time-stamp request", PKCS_TIME_REQUEST, &tsr,
         "3020 060A2B0601040182370302 01 3012 06092A864886F70D010701 A005 0403616263"},
    };
    for (const Case& k : cases) {
        std::string flat;
        // Spaces in the table only set the nested parts apart for the reader, so they are removed
        // before the conversion.
        for (const char* p = k.der; *p; ++p) {
            if (*p != ' ') {
                flat.push_back(*p);
            }
        }
        EXPECT_EQ(encode(k.type, k.info), hexbytes(flat.c_str())) << k.name;
    }
    // The time-stamp request as written, with its content wrapped once.
    Decoded d = decode(PKCS_TIME_REQUEST, encode(PKCS_TIME_REQUEST, &tsr));
    EXPECT_STREQ(d.as<CRYPT_TIME_STAMP_REQUEST_INFO>()->pszContentType, "1.2.840.113549.1.7.1");
    // The decoder takes off the OCTET STRING header that the encoder added, so the raw content
    // comes back rather than its DER.
    EXPECT_EQ(blob_bytes(d.as<CRYPT_TIME_STAMP_REQUEST_INFO>()->Content), Bytes(abc, abc + 3));
}

// Decoded integers are their content octets in little-endian order; the unsigned form drops one
// sign octet (the CRL number's form); padded and empty INTEGERs are refused.
TEST(EncodeObject, DecodedIntegersAreTheirOctetsLittleEndian) {
    // A leading octet is refused when it only repeats the sign: 00 01 and FF 80 could each be one
    // octet shorter. 00 80 and FF 7F are minimal, because without the first octet the sign would
    // change.
    struct Case {
        const char* der;
        const char* asInt;  // little-endian, empty when refused
        // Differs from asInt only for 02020080, where the 00 serves just to keep 128 positive. The
        // 00 of 020100 is the whole value and must stay.
        const char* asUint;
    } cases[] = {
        {"020100", "00", "00"},
        {"020180", "80", "80"},
        {"02020080", "8000", "80"},
        {"0203010203", "030201", "030201"},
        {"0202FF7F", "7FFF", "7FFF"},
        {"02140102030405060708090A0B0C0D0E0F1011121314", "14131211100F0E0D0C0B0A090807060504030201",
         "14131211100F0E0D0C0B0A090807060504030201"},
        {"02020001", "", ""},
        {"0202FF80", "", ""},
        {"0200", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.der);
        const Bytes der = hexbytes(c.der);
        for (bool uint : {false, true}) {
            LPCSTR type = uint ? "2.5.29.20" : X509_MULTI_BYTE_INTEGER;  // CRL number: unsigned
            const char* want = uint ? c.asUint : c.asInt;
            DWORD n = 0;
            // The size query alone has to refuse bad input; decode() is called only after it
            // succeeds, since it would record a failure otherwise.
            BOOL ok = CryptDecodeObject(kEnc, type, der.data(), (DWORD)der.size(), 0, nullptr, &n);
            // An empty expected string means that the input has to be refused.
            EXPECT_EQ(ok != FALSE, *want != 0);
            if (ok) {
                Decoded d = decode(type, der);
                EXPECT_EQ(blob_bytes(*d.as<CRYPT_INTEGER_BLOB>()), hexbytes(want));
            }
        }
    }
}

TEST(EncodeObject, SerialNumbersOfRealCertificatesRoundTrip) {
    for (const char* name : {"root-gost", "signer-gost2001", "signer-rsa", "expired-rsa"}) {
        Cert c = cert(name);
        Bytes der = encode(X509_MULTI_BYTE_INTEGER, &c->pCertInfo->SerialNumber);
        // OpenSSL serves as the independent reference here: it parses the same certificate and
        // encodes the serial itself. The pointer is a copy because d2i_X509 moves it forward.
        const unsigned char* p = c->pbCertEncoded;
        X509* x = d2i_X509(nullptr, &p, c->cbCertEncoded);
        unsigned char* q = nullptr;
        // The output includes tag and length, so it can be compared directly with what
        // CryptEncodeObject wrote. OpenSSL allocates q, hence the OPENSSL_free below.
        int n = i2d_ASN1_INTEGER(X509_get0_serialNumber(x), &q);
        EXPECT_EQ(der, Bytes(q, q + n)) << name;
        OPENSSL_free(q);
        X509_free(x);
        Decoded back = decode(X509_MULTI_BYTE_INTEGER, der);
        EXPECT_EQ(blob_bytes(*back.as<CRYPT_INTEGER_BLOB>()),
                  blob_bytes(c->pCertInfo->SerialNumber));
    }
}

TEST(EncodeObject, ExtensionsOfRealCertificates) {
    Cert inter = cert("inter-gost");
    Cert signer = cert("signer-gost2012-256");
    Cert tsa = cert("tsa-gost");
    // Returns the DER inside the extension, without the OCTET STRING around it, as the decoders
    // expect. A missing extension records a failure and gives empty bytes instead of a null
    // access.
    auto ext = [](const Cert& c, const char* oid) {
        PCERT_EXTENSION e =
            CertFindExtension(oid, c->pCertInfo->cExtension, c->pCertInfo->rgExtension);
        EXPECT_NE(e, nullptr) << oid;
        return e != nullptr ? blob_bytes(e->Value) : Bytes();
    };
    Decoded bc = decode(szOID_BASIC_CONSTRAINTS2, ext(inter, szOID_BASIC_CONSTRAINTS2));
    EXPECT_TRUE(bc.as<CERT_BASIC_CONSTRAINTS2_INFO>()->fCA);
    // The flag is checked together with the value, because a path length of 0 and no limit at all
    // differ only in fPathLenConstraint.
    EXPECT_TRUE(bc.as<CERT_BASIC_CONSTRAINTS2_INFO>()->fPathLenConstraint);
    EXPECT_EQ(bc.as<CERT_BASIC_CONSTRAINTS2_INFO>()->dwPathLenConstraint, 0u);
    bc = decode(X509_BASIC_CONSTRAINTS2, ext(signer, szOID_BASIC_CONSTRAINTS2));
    EXPECT_FALSE(bc.as<CERT_BASIC_CONSTRAINTS2_INFO>()->fCA);

    // Key usage with NOCOPY into 32 bytes, as the chain policy reads it.
    Bytes ku = ext(signer, szOID_KEY_USAGE);
    // With NOCOPY the blob may point into ku instead of buf, so ku must stay alive and unchanged
    // while bits is in use. The array of 64-bit words provides the alignment.
    uint64_t buf[4];
    DWORD n = sizeof buf;
    ASSERT_TRUE(CryptDecodeObject(kEnc, szOID_KEY_USAGE, ku.data(), (DWORD)ku.size(),
                                  CRYPT_DECODE_NOCOPY_FLAG, buf, &n));
    auto* bits = reinterpret_cast<const CRYPT_BIT_BLOB*>(buf);
    ASSERT_GE(bits->cbData, 1u);
    EXPECT_EQ(bits->pbData[0] & 0xC0, 0xC0);
    // Getting the original bytes back shows that the unused bit count survives as well, not just
    // the usage bits.
    EXPECT_EQ(encode(X509_KEY_USAGE, bits), ku);

    Decoded eku = decode(szOID_ENHANCED_KEY_USAGE, ext(tsa, szOID_ENHANCED_KEY_USAGE));
    ASSERT_EQ(eku.as<CERT_ENHKEY_USAGE>()->cUsageIdentifier, 1u);
    EXPECT_STREQ(eku.as<CERT_ENHKEY_USAGE>()->rgpszUsageIdentifier[0], "1.3.6.1.5.5.7.3.8");

    // All extensions re-encode to what the certificate carries.
    CERT_EXTENSIONS all{signer->pCertInfo->cExtension, signer->pCertInfo->rgExtension};
    Bytes der = encode(X509_EXTENSIONS, &all);
    // From here to the end of the test the name cert means these bytes and hides the helper
    // function.
    Bytes cert(signer->pbCertEncoded, signer->pbCertEncoded + signer->cbCertEncoded);
    // The extension list must occur in the certificate as one unbroken run, which checks the
    // order, the critical flags and the outer header in one go.
    EXPECT_NE(std::search(cert.begin(), cert.end(), der.begin(), der.end()), cert.end());
    Decoded back = decode(X509_EXTENSIONS, der);
    EXPECT_EQ(back.as<CERT_EXTENSIONS>()->cExtension, all.cExtension);
}

TEST(EncodeObject, NamesNarrowAndUnicode) {
    Cert c = cert("signer-gost2012-256");
    Bytes subject = blob_bytes(c->pCertInfo->Subject);
    Decoded narrow = decode(X509_NAME, subject);
    const CERT_NAME_INFO* n = narrow.as<CERT_NAME_INFO>();
    ASSERT_EQ(n->cRDN, 4u);
    EXPECT_STREQ(n->rgRDN[0].rgRDNAttr[0].pszObjId, szOID_COUNTRY_NAME);
    EXPECT_EQ(n->rgRDN[0].rgRDNAttr[0].dwValueType, (DWORD)CERT_RDN_PRINTABLE_STRING);
    // Builds the string up to a terminating NUL, so this also relies on the decoder putting one
    // after the narrow value.
    EXPECT_EQ(std::string((char*)n->rgRDN[0].rgRDNAttr[0].Value.pbData), "RU");
    EXPECT_EQ(n->rgRDN[2].rgRDNAttr[0].dwValueType, (DWORD)CERT_RDN_UTF8_STRING);
    // Works only if each value keeps its string type in dwValueType; choosing the type anew could
    // change the tag and with it the bytes of the name.
    EXPECT_EQ(encode(X509_NAME, n), subject);

    Decoded wide = decode(X509_UNICODE_NAME, subject);
    const CERT_NAME_INFO* w = wide.as<CERT_NAME_INFO>();
    EXPECT_STREQ((const wchar_t*)w->rgRDN[2].rgRDNAttr[0].Value.pbData, L"Подпись");
    // The length is in bytes and leaves out the terminator that the comparison above needs: seven
    // letters, each of sizeof(wchar_t) bytes, whatever that size is on the platform.
    EXPECT_EQ(w->rgRDN[2].rgRDNAttr[0].Value.cbData, 7 * sizeof(wchar_t));
    EXPECT_TRUE(wide.inside(w->rgRDN[2].rgRDNAttr[0].Value.pbData));
    EXPECT_EQ(encode(X509_UNICODE_NAME, w), subject);

    // Values of CERT_RDN_ANY_TYPE get PrintableString when they can, UTF8String otherwise.
    CERT_RDN_ATTR attrs[] = {
        {(LPSTR)szOID_COMMON_NAME, CERT_RDN_ANY_TYPE, {4 * sizeof(wchar_t), (BYTE*)L"Test"}},
        {(LPSTR)szOID_ORGANIZATION_NAME, CERT_RDN_ANY_TYPE, {3 * sizeof(wchar_t), (BYTE*)L"Тест"}}};
    CERT_RDN rdns[] = {{1, &attrs[0]}, {1, &attrs[1]}};
    CERT_NAME_INFO info{2, rdns};
    Bytes der = encode(X509_UNICODE_NAME, &info);
    ASSERT_GT(der.size(), 20u);
    // The headers of Name, RDN and attribute take two octets each, and the common name OID takes
    // five (06 03 55 04 03), so the tag of the first value is at 2 + 2 + 2 + 5 = 11.
    EXPECT_EQ(der[11], 0x13);  // PrintableString
    Decoded again = decode(X509_UNICODE_NAME, der);
    EXPECT_EQ(again.as<CERT_NAME_INFO>()->rgRDN[1].rgRDNAttr[0].dwValueType,
              (DWORD)CERT_RDN_UTF8_STRING);
    // A type that cannot hold the text is refused.
    CERT_RDN_ATTR bad{(LPSTR)szOID_COUNTRY_NAME, CERT_RDN_PRINTABLE_STRING, {2, (BYTE*)"R@"}};
    CERT_RDN badRdn{1, &bad};
    CERT_NAME_INFO badName{1, &badRdn};
    DWORD size = 0;
    EXPECT_FALSE(CryptEncodeObject(kEnc, X509_NAME, &badName, nullptr, &size));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_INVALID_PRINTABLE_STRING);
}

// A SignerInfo written by the openssl command line: decoded as CMS_SIGNER_INFO and
// PKCS7_SIGNER_INFO, and re-encoded byte for byte.
Bytes openssl_signer_info(const std::string& signer) {
    std::string dir = trv_test::home();
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before openssl reads it.
    std::ofstream(dir + "/data.txt") << "signed content";
    // The paths are in single quotes so that spaces in them don't split the command. -nodetach
    // keeps the content in the message, and -binary keeps openssl from converting its line ends.
    std::string cmd = "OPENSSL_CONF='" + trv_test::pki_file("openssl.cnf") +
                      "' openssl cms -sign -binary -nodetach -outform DER -in '" + dir +
                      "/data.txt' -signer '" + trv_test::pki_file(signer + ".pem") + "' -inkey '" +
                      trv_test::pki_file(signer + ".key.pem") + "' -out '" + dir + "/sig.der' 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(dir + "/sig.der", std::ios::binary);
    // The extra parentheses around the first iterator keep this from being read as a function
    // declaration.
    Bytes msg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // ContentInfo { type, [0] SignedData { version, digests, content, [0] certs, signerInfos } }
    std::vector<Bytes> ci = der_edit::elements(msg);
    std::vector<Bytes> sd = der_edit::elements(der_edit::elements(ci.at(1)).at(0));
    return der_edit::elements(sd.back()).at(0);
}

TEST(EncodeObject, SignerInfoFromOpenSsl) {
    for (const char* signer : {"signer-rsa", "signer-gost2012-256"}) {
        SCOPED_TRACE(signer);
        Bytes si = openssl_signer_info(signer);
        ASSERT_FALSE(si.empty());
        Cert c = cert(signer);
        Decoded d = decode(CMS_SIGNER_INFO, si);
        const auto* info = d.as<CMSG_CMS_SIGNER_INFO>();
        // Version 1 goes with a signer identified by issuer and serial number, the choice checked
        // next.
        EXPECT_EQ(info->dwVersion, 1u);
        ASSERT_EQ(info->SignerId.dwIdChoice, (DWORD)CERT_ID_ISSUER_SERIAL_NUMBER);
        EXPECT_EQ(blob_bytes(info->SignerId.IssuerSerialNumber.Issuer),
                  blob_bytes(c->pCertInfo->Issuer));
        EXPECT_EQ(blob_bytes(info->SignerId.IssuerSerialNumber.SerialNumber),
                  blob_bytes(c->pCertInfo->SerialNumber));
        // This OID is the message digest attribute, which must be present whenever there are
        // signed attributes.
        ASSERT_NE(CertFindAttribute("1.2.840.113549.1.9.4", info->AuthAttrs.cAttr,
                                    info->AuthAttrs.rgAttr),
                  nullptr);
        // The field holds the signature value, not a digest: 64 octets for a 256-bit GOST key and
        // more for RSA.
        EXPECT_GT(info->EncryptedHash.cbData, 32u);
        // Even a pointer three levels down must lead into the output buffer, since decoding
        // without NOCOPY may not refer back to si.
        EXPECT_TRUE(d.inside(info->AuthAttrs.rgAttr[0].rgValue[0].pbData));
        EXPECT_EQ(encode(CMS_SIGNER_INFO, info), si);

        Decoded p7 = decode(PKCS7_SIGNER_INFO, si);
        EXPECT_EQ(blob_bytes(p7.as<CMSG_SIGNER_INFO>()->SerialNumber),
                  blob_bytes(c->pCertInfo->SerialNumber));
        EXPECT_EQ(encode(PKCS7_SIGNER_INFO, p7.as<CMSG_SIGNER_INFO>()), si);

        // The signed attributes re-encode as the SET the signature covers.
        CRYPT_ATTRIBUTES attrs = info->AuthAttrs;
        Bytes set = encode(PKCS_ATTRIBUTES, &attrs);
        // The first octet is skipped because the tags differ: the attributes are stored under the
        // implicit tag [0], A0, but signed as a SET, 31. Length and content are the same in both.
        EXPECT_NE(std::search(si.begin(), si.end(), set.begin() + 1, set.end()), si.end());
    }
}

TEST(EncodeObject, BufferConventions) {
    BYTE abc[] = {'a', 'b', 'c'};
    CRYPT_DATA_BLOB octets{3, abc};
    Bytes der = encode(X509_OCTET_STRING, &octets);
    // Encoding: too small a buffer gets ERROR_MORE_DATA and the size.
    BYTE small[2];
    // The encoding takes five octets, 04 03 61 62 63, so a buffer of two must be refused and n
    // raised to 5.
    DWORD n = 2;
    EXPECT_FALSE(CryptEncodeObject(kEnc, X509_OCTET_STRING, &octets, small, &n));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_MORE_DATA);
    EXPECT_EQ(n, 5u);
    // Encoding with the ALLOC flag hands out LocalAlloc'ed memory.
    BYTE* allocated = nullptr;
    // With the ALLOC flag the buffer argument is the address of a pointer that receives the
    // memory; the caller owns it and frees it with LocalFree.
    ASSERT_TRUE(CryptEncodeObjectEx(kEnc, X509_OCTET_STRING, &octets, CRYPT_ENCODE_ALLOC_FLAG,
                                    nullptr, &allocated, &n));
    EXPECT_EQ(Bytes(allocated, allocated + n), der);
    LocalFree(allocated);
    // Decoding: size query, too small, ALLOC.
    DWORD need = 0;
    ASSERT_TRUE(CryptDecodeObject(kEnc, X509_OCTET_STRING, der.data(), (DWORD)der.size(), 0,
                                  nullptr, &need));
    // The output is one block, the structure followed directly by its three data octets: 16 + 3 =
    // 19 bytes with 64-bit pointers.
    EXPECT_EQ(need, sizeof(CRYPT_DATA_BLOB) + 3);
    uint64_t buf[4];
    // buf itself is large enough; only the stated size is one byte short, so the check is on the
    // number passed in.
    DWORD tooSmall = need - 1;
    EXPECT_FALSE(CryptDecodeObject(kEnc, X509_OCTET_STRING, der.data(), (DWORD)der.size(), 0, buf,
                                   &tooSmall));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_MORE_DATA);
    EXPECT_EQ(tooSmall, need);
    CRYPT_DATA_BLOB* out = nullptr;
    ASSERT_TRUE(CryptDecodeObjectEx(kEnc, X509_OCTET_STRING, der.data(), (DWORD)der.size(),
                                    CRYPT_DECODE_ALLOC_FLAG, nullptr, &out, &n));
    EXPECT_EQ(blob_bytes(*out), Bytes(abc, abc + 3));
    // A single LocalFree is enough, as the data lies in the same block as the structure.
    LocalFree(out);
    // Unknown structure types are refused.
    EXPECT_FALSE(CryptEncodeObject(kEnc, (LPCSTR)9999, &octets, nullptr, &n));
    EXPECT_NE(CSP_GetLastError(), 0u);
    EXPECT_FALSE(CryptDecodeObject(kEnc, "1.2.3.4", der.data(), (DWORD)der.size(), 0, nullptr, &n));
    EXPECT_NE(CSP_GetLastError(), 0u);
}

// Each row breaks one layer. 04016100 has an octet left after a complete value, 040561 promises
// five octets and holds one, and 3084FFFFFFFF claims nearly 4 GiB, which must not overflow a
// bounds check. In 3003060180 the OID ends in the middle of an arc, since 80 announces another
// octet.
TEST(EncodeObject, MalformedInputTable) {
    struct Case {
        const char* name;
        LPCSTR type;
        const char* der;
    } cases[] = {
        {"trailing byte", X509_OCTET_STRING, "04016100"},
        {"truncated", X509_OCTET_STRING, "040561"},
        {"wrong tag", X509_OCTET_STRING, "0301 00"},
        {"indefinite length", X509_SEQUENCE_OF_ANY, "3080020101 0000"},
        {"length too long", X509_SEQUENCE_OF_ANY, "3084FFFFFFFF"},
        {"bad OID", X509_ALGORITHM_IDENTIFIER, "3003060180"},
        {"bad time", X509_CHOICE_OF_TIME, "170D3235313330313030303030305A"},
        {"time without zone", X509_CHOICE_OF_TIME, "170B323530313031303030303030"},
        {"attribute without set", PKCS_ATTRIBUTE, "300406022A03"},
        {"signer info garbage", CMS_SIGNER_INFO, "3003020101"},
        {"empty", X509_INTEGER, ""},
    };
    for (const Case& k : cases) {
        std::string flat;
        for (const char* p = k.der; *p; ++p) {
            if (*p != ' ') {
                flat.push_back(*p);
            }
        }
        Bytes der = hexbytes(flat.c_str());
        DWORD n = 0;
        CSP_SetLastError(0);
        // Only the size is asked for, so malformed input has to be noticed before any output
        // buffer is involved.
        EXPECT_FALSE(CryptDecodeObject(kEnc, k.type, der.data(), (DWORD)der.size(), 0, nullptr, &n))
            << k.name;
        // The low byte is masked off because it names the particular ASN.1 error; any code of the
        // 0x800931xx family will do.
        EXPECT_EQ(CSP_GetLastError() & 0xFFFFFF00, 0x80093100u)
            << k.name << " " << std::hex << CSP_GetLastError();
    }
}

}  // namespace

namespace {

TEST(EncodeObject, TimesTable) {
    struct Case {
        const char* name;
        BYTE tag;
        const char* text;
        bool ok;
        // Rows that are refused leave these at zero, as they are read only after a successful
        // decode.
        WORD year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
    } cases[] = {
        {"UTCTime", 0x17, "250101000000Z", true, 2025, 1, 1, 0, 0, 0, 0},
        {"UTCTime 1950", 0x17, "500101000000Z", true, 1950, 1, 1, 0, 0, 0, 0},
        {"UTCTime 2049", 0x17, "491231235959Z", true, 2049, 12, 31, 23, 59, 59, 0},
        {"UTCTime without seconds", 0x17, "2501010000Z", true, 2025, 1, 1, 0, 0, 0, 0},
        {"GeneralizedTime fraction", 0x18, "20250101000000.5Z", true, 2025, 1, 1, 0, 0, 0, 500},
        {"leap day", 0x18, "20240229120000Z", true, 2024, 2, 29, 12, 0, 0, 0},
        {"not a leap day", 0x18, "20250229120000Z", false},
        {"GeneralizedTime cut short", 0x18, "2025010100001", false},
        {"no zone", 0x18, "20250101000000", false},
        {"local offset", 0x17, "250101000000+0300", false},
        {"empty fraction", 0x18, "20250101000000.Z", false},
        {"month 13", 0x17, "251301000000Z", false},
        {"hour 24", 0x17, "250101240000Z", false},
    };
    for (const Case& k : cases) {
        // One length octet is enough because every text is shorter than 128 characters.
        Bytes der{k.tag, (BYTE)strlen(k.text)};
        der.insert(der.end(), k.text, k.text + strlen(k.text));
        FILETIME ft{};
        // This type decodes to a bare FILETIME with no data behind it, so a fixed buffer does and
        // no size query is needed.
        DWORD n = sizeof ft;
        BOOL ok =
            CryptDecodeObject(kEnc, X509_CHOICE_OF_TIME, der.data(), (DWORD)der.size(), 0, &ft, &n);
        EXPECT_EQ(ok != FALSE, k.ok) << k.name;
        if (!ok) {
            EXPECT_EQ(CSP_GetLastError() & 0xFFFFFF00, 0x80093100u) << k.name;
            // A refused time leaves nothing to compare, so the field checks below are skipped.
            continue;
        }
        SYSTEMTIME st{};
        // Converting back to calendar fields lets a mismatch name the wrong field instead of
        // showing two large tick counts.
        CSP_FileTimeToSystemTime(&ft, &st);
        EXPECT_EQ(st.wYear, k.year) << k.name;
        EXPECT_EQ(st.wMonth, k.month) << k.name;
        EXPECT_EQ(st.wDay, k.day) << k.name;
        EXPECT_EQ(st.wHour, k.hour) << k.name;
        EXPECT_EQ(st.wMinute, k.minute) << k.name;
        EXPECT_EQ(st.wSecond, k.second) << k.name;
        EXPECT_EQ(st.wMilliseconds, k.ms) << k.name;
    }
}

}  // namespace
