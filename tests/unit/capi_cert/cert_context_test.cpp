// Certificate and CRL contexts over the test PKI: decoded views, reference counting against the
// registry, malformed input, hashes and signature checks (GOST and RSA).
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capi/cert/cert_impl.h"
#include "capi_cert_util.h"
#include "der_edit.h"
#include "support/support.h"
#include "support/work.h"

using namespace capi_test;

namespace {

// Loads certificates and CRLs of the test PKI and compares what the CryptoAPI calls report with
// OpenSSL, with known values or with expected last errors. Malformed and mutated input is built by
// editing real encodings. The later tests look below the interface: repeated signature checks, the
// cache of kept parses with its byte bound and work counters, and the registry of live contexts,
// driven from many threads through one table for both kinds. Counters and the cache setting are
// shared by the process, so tests compare differences and remove the setting when done.
const char* const kAllCerts[] = {
    "root-gost",           "inter-gost",  "signer-gost2001", "signer-gost2012-256",
    "signer-gost2012-512", "kx-gost2001", "tsa-gost",        "root-rsa",
    "inter-rsa",           "signer-rsa",  "ocsp-rsa"};

// The fields OpenSSL sees, to compare with the CryptoAPI view.
struct OpenSslView {
    // Most significant octet first, as OpenSSL stores it; the CryptoAPI blob runs the other way.
    Bytes serialBe;
    Bytes issuer;
    Bytes subject;
    Bytes spkiBits;
    int extensions;
};

// Copies every field into vectors before X509_free, because the pointers obtained from the X509
// object belong to it and die with it.
OpenSslView openssl_view(const Bytes& der) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, (long)der.size());
    EXPECT_NE(x, nullptr);
    OpenSslView v;
    const ASN1_INTEGER* sn = X509_get0_serialNumber(x);
    v.serialBe.assign(sn->data, sn->data + sn->length);
    // Used twice: each X509_NAME_get0_der call sets it to an encoding inside the certificate, so
    // the issuer is copied before the subject is asked for.
    const unsigned char* enc = nullptr;
    size_t len = 0;
    X509_NAME_get0_der(X509_get_issuer_name(x), &enc, &len);
    v.issuer.assign(enc, enc + len);
    X509_NAME_get0_der(X509_get_subject_name(x), &enc, &len);
    v.subject.assign(enc, enc + len);
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x);
    // The bits alone, without the BIT STRING header or its count of unused bits, which is also
    // what PublicKey.pbData is compared against.
    v.spkiBits.assign(bits->data, bits->data + bits->length);
    v.extensions = X509_get_ext_count(x);
    X509_free(x);
    return v;
}

TEST(CertContext, DecodedViewMatchesOpenSsl) {
    for (const char* name : kAllCerts) {
        SCOPED_TRACE(name);
        Bytes der = pki(std::string(name) + ".der");
        Cert c = cert(name);
        ASSERT_NE(c, nullptr);
        // The received encoding is kept byte for byte.
        EXPECT_EQ(Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded), der);
        EXPECT_EQ(c->dwCertEncodingType, kEnc);
        OpenSslView v = openssl_view(der);
        const CERT_INFO* info = c->pCertInfo;
        // Reversed for the comparison: a serial 11 02 from OpenSSL becomes 02 11, the order
        // CERT_INFO uses.
        Bytes le(v.serialBe.rbegin(), v.serialBe.rend());
        EXPECT_EQ(blob_bytes(info->SerialNumber), le);  // little-endian
        EXPECT_EQ(blob_bytes(info->Issuer), v.issuer);
        EXPECT_EQ(blob_bytes(info->Subject), v.subject);
        EXPECT_EQ(Bytes(info->SubjectPublicKeyInfo.PublicKey.pbData,
                        info->SubjectPublicKeyInfo.PublicKey.pbData +
                            info->SubjectPublicKeyInfo.PublicKey.cbData),
                  v.spkiBits);
        EXPECT_EQ((int)info->cExtension, v.extensions);
        EXPECT_EQ(info->dwVersion, 2u);  // v3
        // A context made straight from bytes belongs to no store.
        EXPECT_EQ(c->hCertStore, nullptr);
    }
}

TEST(CertContext, SerialValidityAndAlgorithms) {
    Cert c = cert("signer-gost2012-256");
    ASSERT_NE(c, nullptr);
    const CERT_INFO* info = c->pCertInfo;
    EXPECT_EQ(blob_bytes(info->SerialNumber), (Bytes{0x02, 0x11}));  // 0x1102 little-endian
    EXPECT_STREQ(info->SubjectPublicKeyInfo.Algorithm.pszObjId, "1.2.643.7.1.1.1.1");
    EXPECT_STREQ(info->SignatureAlgorithm.pszObjId, "1.2.643.7.1.1.3.2");
    // End entities run to 2040-01-01 00:00:00 UTC.
    SYSTEMTIME st{};
    // ASSERT, because the date fields below mean nothing if the conversion failed.
    ASSERT_TRUE(CSP_FileTimeToSystemTime(&info->NotAfter, &st));
    EXPECT_EQ(st.wYear, 2040);
    EXPECT_EQ(st.wMonth, 1);
    EXPECT_EQ(st.wDay, 1);
    // A null time means now, and 0 means inside the validity period, so the outcome depends on the
    // clock of the machine running the test.
    EXPECT_EQ(CertVerifyTimeValidity(nullptr, c->pCertInfo), 0);

    Cert rsa = cert("signer-rsa");
    ASSERT_NE(rsa, nullptr);
    EXPECT_STREQ(rsa->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId, "1.2.840.113549.1.1.1");
    // 05 00 is an encoded NULL: the parameters are present in the RSA key's algorithm and reported
    // as encoded, not dropped as empty.
    EXPECT_EQ(blob_bytes(rsa->pCertInfo->SubjectPublicKeyInfo.Algorithm.Parameters),
              (Bytes{0x05, 0x00}));
    // The length is in bits: 2048 for the RSA key, and 256 for the GOST key below.
    EXPECT_EQ(CertGetPublicKeyLength(kEnc, &rsa->pCertInfo->SubjectPublicKeyInfo), 2048u);
    EXPECT_EQ(CertGetPublicKeyLength(kEnc, &c->pCertInfo->SubjectPublicKeyInfo), 256u);
}

// Integers least significant octet first: sign-extension octets do not count, the sign does.
TEST(CertContext, IntegerBlobsCompareAsNumbers) {
    const struct {
        Bytes a, b;
        bool same;
    } rows[] = {
        {{0x02, 0x11}, {0x02, 0x11}, true},
        {{0x02, 0x11}, {0x02, 0x11, 0x00}, true},  // 00 before a clear top bit
        {{0x03, 0x02, 0x01, 0x9A, 0x00}, {0x03, 0x02, 0x01, 0x9A}, false},  // positive, negative
        {{0x9A, 0xFF}, {0x9A}, true},  // FF before a set top bit
        {{0x02, 0x11}, {0x02, 0x12}, false},
        {{0x02, 0x11}, {0x11, 0x02}, false},
        {{}, {}, false},  // an empty blob names no number
    };
    for (const auto& r : rows) {
        // Copied because the blob structure holds a non-const pointer and the rows are const.
        Bytes a = r.a, b = r.b;
        CRYPT_INTEGER_BLOB ia{(DWORD)a.size(), a.data()}, ib{(DWORD)b.size(), b.data()};
        EXPECT_EQ(CertCompareIntegerBlob(&ia, &ib) != FALSE, r.same);
        // Asked the other way round too: the answer must not depend on which operand carries the
        // extra sign octet.
        EXPECT_EQ(CertCompareIntegerBlob(&ib, &ia) != FALSE, r.same);
    }
    // Null blobs are unequal even to each other, like the two empty blobs in the last row.
    EXPECT_FALSE(CertCompareIntegerBlob(nullptr, nullptr));
}

TEST(CertContext, FindExtensionAndAttribute) {
    Cert c = cert("signer-gost2012-256");
    ASSERT_NE(c, nullptr);
    PCERT_EXTENSION ski = CertFindExtension(szOID_SUBJECT_KEY_IDENTIFIER, c->pCertInfo->cExtension,
                                            c->pCertInfo->rgExtension);
    ASSERT_NE(ski, nullptr);
    EXPECT_EQ(ski->Value.pbData[0], 0x04);  // the extension value is the encoded OCTET STRING
    PCERT_EXTENSION bc = CertFindExtension(szOID_BASIC_CONSTRAINTS2, c->pCertInfo->cExtension,
                                           c->pCertInfo->rgExtension);
    ASSERT_NE(bc, nullptr);
    EXPECT_TRUE(bc->fCritical);
    // Cleared first, so the code checked below can come from this lookup and not from an earlier
    // call.
    CSP_SetLastError(0);
    EXPECT_EQ(CertFindExtension("1.2.3.4", c->pCertInfo->cExtension, c->pCertInfo->rgExtension),
              nullptr);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_NOT_FOUND);

    // Both attributes have no values; the lookup goes by the object identifier alone.
    CRYPT_ATTRIBUTE attrs[2] = {{(LPSTR) "1.2.840.113549.1.9.3", 0, nullptr},
                                {(LPSTR) "1.2.840.113549.1.9.4", 0, nullptr}};
    // The result points into the caller's array and is not a copy, so it lives as long as attrs
    // does.
    EXPECT_EQ(CertFindAttribute("1.2.840.113549.1.9.4", 2, attrs), &attrs[1]);
    EXPECT_EQ(CertFindAttribute("1.2.840.113549.1.9.5", 2, attrs), nullptr);
}

// Follows one context through its whole life by its raw pointer. Creation and duplication give one
// reference each, two frees end it, and from then on the stale pointer has to be recognised
// without being read. The counter of refused frees is read as a difference because it covers the
// whole process.
TEST(CertContext, ReferenceCountingAndStalePointers) {
    Bytes der = pki("signer-rsa.der");
    PCCERT_CONTEXT c = CertCreateCertificateContext(kEnc, der.data(), (DWORD)der.size());
    ASSERT_NE(c, nullptr);
    // The same pointer with one more reference, so c and d each need a free of their own.
    PCCERT_CONTEXT d = CertDuplicateCertificateContext(c);
    EXPECT_EQ(d, c);
    EXPECT_TRUE(CertFreeCertificateContext(c));
    // Still alive through the duplicate.
    EXPECT_EQ(CertEnumCertificateContextProperties(d, 0), 0u);
    EXPECT_TRUE(CertFreeCertificateContext(d));
    // Freed now: every use is an error, never a crash. Each refused free is counted.
    const uint64_t refused = trv::work::Read(trv::work::Event::kRefusedContextFrees);
    CSP_SetLastError(0);
    // The third free for two references: refused with an error, not passed on to the heap.
    EXPECT_FALSE(CertFreeCertificateContext(c));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(trv::work::Read(trv::work::Event::kRefusedContextFrees), refused + 1);
    // A refused duplicate changes no count of refused frees; the later check expects exactly one
    // more, for the forged pointer.
    EXPECT_EQ(CertDuplicateCertificateContext(c), nullptr);
    DWORD cb = 0;
    EXPECT_FALSE(CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, nullptr, &cb));
    // A forged pointer is refused the same way.
    CERT_CONTEXT forged{};
    CSP_SetLastError(0);
    // A zeroed structure on the stack that no create call returned, so it has no entry among the
    // live contexts.
    EXPECT_FALSE(CertFreeCertificateContext(&forged));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(trv::work::Read(trv::work::Event::kRefusedContextFrees), refused + 2);
    // Freeing nothing is allowed, and refuses nothing.
    CSP_SetLastError(0);
    EXPECT_TRUE(CertFreeCertificateContext(nullptr));
    EXPECT_EQ(CSP_GetLastError(), 0u);
    EXPECT_EQ(trv::work::Read(trv::work::Event::kRefusedContextFrees), refused + 2);

    // CRL contexts alike.
    Bytes crlDer = pki("inter-rsa.crl");
    PCCRL_CONTEXT l = CertCreateCRLContext(kEnc, crlDer.data(), (DWORD)crlDer.size());
    ASSERT_NE(l, nullptr);
    // Adds a second reference without keeping the returned pointer, which equals l; the two frees
    // below settle both.
    EXPECT_EQ(CertDuplicateCRLContext(l), l);
    EXPECT_TRUE(CertFreeCRLContext(l));
    EXPECT_TRUE(CertFreeCRLContext(l));
    CSP_SetLastError(0);
    EXPECT_FALSE(CertFreeCRLContext(l));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    // The third step from the same starting value: certificates and CRLs add to one counter.
    EXPECT_EQ(trv::work::Read(trv::work::Event::kRefusedContextFrees), refused + 3);
    EXPECT_TRUE(CertFreeCRLContext(nullptr));
}

TEST(CertContext, MalformedInputFailsWithAsn1Codes) {
    Bytes der = pki("signer-rsa.der");
    // One extra zero byte after a complete certificate: the decoder must account for all of its
    // input, not just the first element.
    Bytes trailing = der;
    trailing.push_back(0);
    Bytes truncated(der.begin(), der.end() - 10);
    Bytes wrongTag = der;
    // 0x31 is the tag of a SET, where the outer element has to be a SEQUENCE, 0x30.
    wrongTag[0] = 0x31;
    Bytes badTime = der;
    // Corrupt one digit of the first time ("YYMMDD..."): find the UTCTime tag.
    for (size_t i = 0; i + 15 < badTime.size(); ++i) {
        // 0x17 is the UTCTime tag and 13 the length of YYMMDDHHMMSSZ; asking for both makes a
        // chance match in other data less likely.
        if (badTime[i] == 0x17 && badTime[i + 1] == 13) {
            // Offsets 0 and 1 are tag and length, 2 and 3 the year, so 4 is the first digit of the
            // month.
            badTime[i + 4] = 'x';
            break;
        }
    }
    // Forms OpenSSL's certificate parser takes and the ASN.1 runtime refuses.
    std::vector<Bytes> parts = der_edit::elements(der);
    // The fields of the to-be-signed part in order: version at 0, serial number at 1, signature
    // algorithm at 2. The edits below rely on these positions.
    std::vector<Bytes> tbs = der_edit::elements(parts[0]);
    Bytes longTag = tbs[1];  // the serial number's INTEGER tag in the long form
    longTag[0] = 0x1F;
    // With the line above this turns 02 into 1F 02, leaving length and value alone: an INTEGER 02
    // 02 11 02 becomes 1F 02 02 11 02. Tag numbers below 31 must use the single octet.
    longTag.insert(longTag.begin() + 1, 0x02);
    Bytes oid = der_edit::elements(tbs[2])[0];
    // In place of the algorithm's parameters stands an element with tag number 0 and no content,
    // 20 00, the constructed spelling of the end-of-contents tag.
    Bytes eocValue = der_edit::constructed(0x30, {oid, {0x20, 0x00}});
    // Here the parameters are a well-formed SEQUENCE whose content is the pair 00 00, which ends
    // indefinite lengths and has no place inside a definite one.
    Bytes eocInside = der_edit::constructed(0x30, {oid, {0x30, 0x02, 0x00, 0x00}});
    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {{"trailing byte", trailing},
                 {"truncated", truncated},
                 {"wrong outer tag", wrongTag},
                 {"bad time", badTime},
                 {"empty", Bytes()},
                 {"garbage", Bytes{0x30, 0x03, 0x02, 0x01, 0x01}},
                 {"long-form low tag", der_edit::with_tbs_element(der, 1, longTag)},
                 {"end-of-contents as a value", der_edit::with_tbs_element(der, 2, eocValue)},
                 {"end-of-contents inside a value", der_edit::with_tbs_element(der, 2, eocInside)},
                 {"indefinite length", der_edit::indefinite(0x30, parts)}};
    // Every row goes through two entry points, making a context and decoding an object, and both
    // have to refuse it with the same family of codes.
    for (const Case& c : cases) {
        CSP_SetLastError(0);
        PCCERT_CONTEXT p =
            CertCreateCertificateContext(kEnc, c.bytes.data(), (DWORD)c.bytes.size());
        EXPECT_EQ(p, nullptr) << c.name;
        DWORD err = CSP_GetLastError();
        // The mask drops the low byte, so any code of the ASN.1 family passes: 0x80093102, for
        // unexpected end of data, becomes 0x80093100.
        EXPECT_EQ(err & 0xFFFFFF00, 0x80093100u) << c.name << " " << std::hex << err;
        // Decoding the same bytes as an object fails the same way and leaves the output alone.
        uint64_t out[64];
        // A known pattern in the output, so that a write during a failed decode shows up at the
        // first word below.
        std::memset(out, 0x5A, sizeof out);
        // The full 512 bytes are offered, so the failure cannot be put down to a short buffer.
        DWORD n = sizeof out;
        CSP_SetLastError(0);
        EXPECT_FALSE(CryptDecodeObject(kEnc, X509_CERT_TO_BE_SIGNED, c.bytes.data(),
                                       (DWORD)c.bytes.size(), 0, out, &n))
            << c.name;
        err = CSP_GetLastError();
        EXPECT_EQ(err & 0xFFFFFF00, 0x80093100u) << c.name << " " << std::hex << err;
        EXPECT_EQ(out[0], 0x5A5A5A5A5A5A5A5Au) << c.name;
    }
    // A certificate with a trailing byte is no CRL either; here any non-zero error is accepted.
    EXPECT_EQ(CertCreateCRLContext(kEnc, trailing.data(), (DWORD)trailing.size()), nullptr);
    EXPECT_NE(CSP_GetLastError(), 0u);
}

// Names are kept as received: an issuer whose RDN lists its attributes out of DER order stays so in
// the context and in the decoded to-be-signed part, and reads as text in that order.
TEST(CertContext, NamesAsReceived) {
    // DER orders the elements of a SET by their encodings, which would put CN first, since 30 09
    // sorts before 30 0A. The reversed order shows whether anything sorts the name again on the
    // way through.
    Bytes unsorted =  // O (2.5.4.10) before CN (2.5.4.3) in one RDN
        der_edit::constructed(
            0x30,
            {der_edit::constructed(
                0x31, {
                          {0x30, 0x0A, 0x06, 0x03, 0x55, 0x04, 0x0A, 0x0C, 0x03, 'O', 'r', 'g'},
                          {0x30, 0x09, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x02, 'C', 'A'},
                      })});
    // Index 3 is the issuer, after version, serial number and algorithm. The signature no longer
    // fits the changed bytes, but making a context does not check it.
    Bytes der = der_edit::with_tbs_element(pki("signer-rsa.der"), 3, unsorted);
    Cert c(CertCreateCertificateContext(kEnc, der.data(), (DWORD)der.size()));
    ASSERT_NE(c, nullptr) << std::hex << CSP_GetLastError();
    EXPECT_EQ(Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded), der);
    EXPECT_EQ(blob_bytes(c->pCertInfo->Issuer), unsorted);
    DWORD n = 0;
    // With no output buffer the call reports the size needed in n.
    ASSERT_TRUE(CryptDecodeObject(kEnc, X509_CERT_TO_BE_SIGNED, der.data(), (DWORD)der.size(), 0,
                                  nullptr, &n));
    // Rounded up to whole 8-byte words, 13 bytes giving 2, and held as uint64_t so that the
    // CERT_INFO at its start is aligned.
    std::vector<uint64_t> block((n + 7) / 8);
    ASSERT_TRUE(CryptDecodeObject(kEnc, X509_CERT_TO_BE_SIGNED, der.data(), (DWORD)der.size(), 0,
                                  block.data(), &n));
    // The blobs of the decoded structure point into block, so it must stay alive while they are
    // read.
    EXPECT_EQ(blob_bytes(reinterpret_cast<const CERT_INFO*>(block.data())->Issuer), unsorted);
    char text[64];
    ASSERT_GT(CertNameToStrA(kEnc, &c->pCertInfo->Issuer, CERT_X500_NAME_STR, text, sizeof text),
              0u);
    // The plus sign joins attributes of one RDN, where separate RDNs would be divided by a comma.
    EXPECT_STREQ(text, "O=Org + CN=CA");
}

// Expected digests from OpenSSL directly (the gost engine is loaded by the library).
Bytes digest(const char* md, const Bytes& data) {
    const EVP_MD* m = EVP_get_digestbyname(md);
    EXPECT_NE(m, nullptr) << md;
    // Sized for the largest digest OpenSSL can give, then cut to the length actually written.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, m, nullptr);
    out.resize(n);
    return out;
}

// Each algorithm goes through three calls: one for the size, one with a buffer too small, and one
// that must match OpenSSL's own digest of the same bytes.
TEST(CertContext, HashCertificateTable) {
    Cert c = cert("signer-gost2001");
    ASSERT_NE(c, nullptr);
    Bytes der(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
    struct Case {
        ALG_ID alg;
        const char* md;
    } cases[] = {{CALG_MD5, "md5"},
                 {CALG_SHA1, "sha1"},
                 {CALG_SHA_256, "sha256"},
                 {CALG_SHA_512, "sha512"},
                 {CALG_GR3411, "md_gost94"},
                 {CALG_GR3411_2012_256, "md_gost12_256"},
                 {CALG_GR3411_2012_512, "md_gost12_512"}};
    for (const Case& k : cases) {
        DWORD n = 0;
        ASSERT_TRUE(CryptHashCertificate(0, k.alg, 0, der.data(), (DWORD)der.size(), nullptr, &n))
            << k.md;
        Bytes small(1);
        // One byte is shorter than any digest in the table, so this call must fail for every row.
        DWORD one = 1;
        EXPECT_FALSE(
            CryptHashCertificate(0, k.alg, 0, der.data(), (DWORD)der.size(), small.data(), &one));
        EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_MORE_DATA);
        // The failed call still writes the size needed, so a caller can allocate and try again
        // without a separate size query.
        EXPECT_EQ(one, n);
        Bytes h(n);
        ASSERT_TRUE(CryptHashCertificate(0, k.alg, 0, der.data(), (DWORD)der.size(), h.data(), &n));
        EXPECT_EQ(h, digest(k.md, der)) << k.md;
    }
    // An unknown algorithm is refused, not replaced by a default.
    DWORD n = 64;
    Bytes h(64);
    // The buffer is large enough for any digest above, which leaves the algorithm identifier 0 as
    // the reason for the refusal.
    EXPECT_FALSE(CryptHashCertificate(0, 0, 0, der.data(), (DWORD)der.size(), h.data(), &n));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)NTE_BAD_ALGID);
}

TEST(CertContext, HashToBeSignedUsesTheSignatureHash) {
    Cert c = cert("signer-gost2012-256");
    ASSERT_NE(c, nullptr);
    // The to-be-signed part is the first element inside the outer SEQUENCE.
    const BYTE* p = c->pbCertEncoded;
    // The size of the outer header: 30 82 and two length octets give 2 + 2 = 4, while a short
    // length gives 2.
    size_t hdr = (p[1] & 0x80) ? 2 + (p[1] & 0x7F) : 2;
    const BYTE* tbs = p + hdr;
    // The same rule for the inner header; this is the header's size, and the content length is
    // worked out next.
    size_t tbsLen = (tbs[1] & 0x80) ? 2 + (tbs[1] & 0x7F) : 2;
    size_t contentLen = 0;
    // Runs for the long form of length, which an element with 128 or more content bytes uses. The
    // octets are joined from the most significant down: 82 01 F4 gives 0x01F4, or 500.
    for (int i = 0; i < (tbs[1] & 0x7F) && (tbs[1] & 0x80); ++i) {
        contentLen = (contentLen << 8) | tbs[2 + i];
    }
    // Header and content together, because the signature covers the complete encoded element and
    // not just what is inside it.
    Bytes tbsBytes(tbs, tbs + tbsLen + contentLen);
    Bytes h(64);
    DWORD n = 64;
    ASSERT_TRUE(CryptHashToBeSigned(0, kEnc, c->pbCertEncoded, c->cbCertEncoded, h.data(), &n));
    h.resize(n);
    // No algorithm was passed to the call: it has to take the hash from the signature algorithm
    // named in the certificate.
    EXPECT_EQ(h, digest("md_gost12_256", tbsBytes));
}

// Covers each issuing step of both chains, including a root checked against its own key.
// CryptVerifyCertificateSignature answers through its return value,
// CertVerifySubjectCertificateContext through the flags.
TEST(CertContext, SignatureChecksGostAndRsa) {
    struct Case {
        const char* subject;
        const char* issuer;
    } cases[] = {{"signer-gost2001", "inter-gost"},
                 {"signer-gost2012-256", "inter-gost"},
                 {"signer-gost2012-512", "inter-gost"},
                 {"inter-gost", "root-gost"},
                 {"root-gost", "root-gost"},
                 {"signer-rsa", "inter-rsa"},
                 {"inter-rsa", "root-rsa"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.subject);
        Cert subject = cert(k.subject);
        Cert issuer = cert(k.issuer);
        ASSERT_TRUE(subject && issuer);
        EXPECT_TRUE(CryptVerifyCertificateSignature(0, kEnc, subject->pbCertEncoded,
                                                    subject->cbCertEncoded,
                                                    &issuer->pCertInfo->SubjectPublicKeyInfo));
        // On input the bits name the checks wanted. On return the bits of passed checks are
        // cleared and those of failed ones remain, so 0 means that both passed.
        DWORD flags = CERT_STORE_SIGNATURE_FLAG | CERT_STORE_TIME_VALIDITY_FLAG;
        EXPECT_TRUE(CertVerifySubjectCertificateContext(subject.get(), issuer.get(), &flags));
        EXPECT_EQ(flags, 0u);
    }
    // A wrong issuer and a tampered signature fail.
    Cert signer = cert("signer-gost2012-256");
    Cert wrong = cert("root-gost");
    EXPECT_FALSE(CryptVerifyCertificateSignature(0, kEnc, signer->pbCertEncoded,
                                                 signer->cbCertEncoded,
                                                 &wrong->pCertInfo->SubjectPublicKeyInfo));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)NTE_BAD_SIGNATURE);
    DWORD flags = CERT_STORE_SIGNATURE_FLAG;
    // TRUE says that the checks were carried out, not that they passed; the failed signature shows
    // in the bit left set. Testing the return value alone would accept this wrong issuer.
    EXPECT_TRUE(CertVerifySubjectCertificateContext(signer.get(), wrong.get(), &flags));
    EXPECT_EQ(flags, (DWORD)CERT_STORE_SIGNATURE_FLAG);

    Bytes tampered(signer->pbCertEncoded, signer->pbCertEncoded + signer->cbCertEncoded);
    // The signature is the last field of a certificate, so the fifth byte from the end lies within
    // it: the encoding still parses and just the verification fails.
    tampered[tampered.size() - 5] ^= 0x01;
    Cert inter = cert("inter-gost");
    EXPECT_FALSE(CryptVerifyCertificateSignature(0, kEnc, tampered.data(), (DWORD)tampered.size(),
                                                 &inter->pCertInfo->SubjectPublicKeyInfo));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)NTE_BAD_SIGNATURE);
}

// Starts with real certificates, then spoils one pointer at a time in shallow copies. The copies
// share all other memory with a, which therefore has to stay alive to the end.
TEST(CertContext, CompareFunctions) {
    Cert a = cert("signer-rsa");
    Cert b = cert("signer-rsa");
    Cert other = cert("kx-rsa");
    ASSERT_TRUE(a && b && other);
    EXPECT_TRUE(CertCompareCertificate(kEnc, a->pCertInfo, b->pCertInfo));
    EXPECT_FALSE(CertCompareCertificate(kEnc, a->pCertInfo, other->pCertInfo));
    // Serial numbers compare by value: an extra high-order zero octet does not matter.
    CERT_INFO padded = *a->pCertInfo;
    Bytes serial = blob_bytes(padded.SerialNumber);
    // Serials are stored least significant octet first, so appending adds a high-order zero: 02 11
    // becomes 02 11 00, the same number.
    serial.push_back(0);
    // Redirects the copy to the local vector; the certificate's own serial is left as it was.
    padded.SerialNumber = {(DWORD)serial.size(), serial.data()};
    EXPECT_TRUE(CertCompareCertificate(kEnc, a->pCertInfo, &padded));
    // The two certificates have the same issuer name, so the mismatch found above must come from
    // another field.
    EXPECT_TRUE(CertCompareCertificateName(kEnc, &a->pCertInfo->Issuer, &other->pCertInfo->Issuer));
    EXPECT_FALSE(CertCompareCertificateName(kEnc, &a->pCertInfo->Issuer, &a->pCertInfo->Subject));
    EXPECT_TRUE(CertComparePublicKeyInfo(kEnc, &a->pCertInfo->SubjectPublicKeyInfo,
                                         &b->pCertInfo->SubjectPublicKeyInfo));
    EXPECT_FALSE(CertComparePublicKeyInfo(kEnc, &a->pCertInfo->SubjectPublicKeyInfo,
                                          &other->pCertInfo->SubjectPublicKeyInfo));

    // A caller's blob with a length and no bytes is refused, never read (and finds nothing).
    CERT_INFO hollow = *a->pCertInfo;
    // The length stays as it was, so a function that trusted it would read through a null pointer.
    hollow.SerialNumber.pbData = nullptr;
    EXPECT_FALSE(CertCompareCertificate(kEnc, a->pCertInfo, &hollow));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    // Restored from the certificate before the next field is spoiled, so that each refusal has a
    // single cause.
    hollow = *a->pCertInfo;
    hollow.Issuer.pbData = nullptr;
    EXPECT_FALSE(CertCompareCertificate(kEnc, &hollow, a->pCertInfo));
    EXPECT_NE(CSP_GetLastError(), 0u);
    EXPECT_FALSE(CertCompareCertificateName(kEnc, &a->pCertInfo->Issuer, &hollow.Issuer));
    EXPECT_NE(CSP_GetLastError(), 0u);
    // Copied by value, which keeps the certificate's real key structure unchanged.
    CERT_PUBLIC_KEY_INFO keyless = a->pCertInfo->SubjectPublicKeyInfo;
    keyless.PublicKey.pbData = nullptr;
    EXPECT_FALSE(CertComparePublicKeyInfo(kEnc, &keyless, &a->pCertInfo->SubjectPublicKeyInfo));
    EXPECT_NE(CSP_GetLastError(), 0u);
    // The store holds the very certificate from which hollow was copied, so a search that ignored
    // the missing issuer bytes would have something to find.
    Store store = memory_store();
    ASSERT_TRUE(
        CertAddCertificateContextToStore(store.get(), a.get(), CERT_STORE_ADD_NEW, nullptr));
    // At this point hollow has a good serial number and an issuer without bytes.
    EXPECT_EQ(
        CertFindCertificateInStore(store.get(), kEnc, 0, CERT_FIND_SUBJECT_CERT, &hollow, nullptr),
        nullptr);
    EXPECT_EQ(CertFindCertificateInStore(store.get(), kEnc, 0, CERT_FIND_ISSUER_NAME,
                                         &hollow.Issuer, nullptr),
              nullptr);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_NOT_FOUND);
}

TEST(CrlContext, DecodedViewAndCertificateLookups) {
    Crl crl = capi_test::crl("inter-gost");
    ASSERT_NE(crl, nullptr);
    const CRL_INFO* info = crl->pCrlInfo;
    Cert inter = cert("inter-gost");
    // Ties the CRL to its issuer by name; the signature check further down ties it by key.
    EXPECT_EQ(blob_bytes(info->Issuer), blob_bytes(inter->pCertInfo->Subject));
    // ASSERT, because entry 0 is read straight after.
    ASSERT_EQ(info->cCRLEntry, 1u);
    EXPECT_EQ(blob_bytes(info->rgCRLEntry[0].SerialNumber), (Bytes{0x01, 0x14}));  // 0x1401
    SYSTEMTIME st{};
    CSP_FileTimeToSystemTime(&info->NextUpdate, &st);
    EXPECT_EQ(st.wYear, 2045);
    EXPECT_TRUE(CryptVerifyCertificateSignature(0, kEnc, crl->pbCrlEncoded, crl->cbCrlEncoded,
                                                &inter->pCertInfo->SubjectPublicKeyInfo));

    Cert revoked = cert("revoked-gost");
    Cert good = cert("signer-gost2012-256");
    Cert rsa = cert("signer-rsa");
    PCRL_ENTRY entry = nullptr;
    // TRUE means that the search was carried out. Whether the certificate is listed is told by
    // entry, which is null for the good certificate below.
    ASSERT_TRUE(CertFindCertificateInCRL(revoked.get(), crl.get(), 0, nullptr, &entry));
    ASSERT_NE(entry, nullptr);
    // The entry is a pointer into the CRL's own array and not a copy, so it must not be used after
    // the CRL is freed.
    EXPECT_EQ(entry, &info->rgCRLEntry[0]);
    ASSERT_TRUE(CertFindCertificateInCRL(good.get(), crl.get(), 0, nullptr, &entry));
    EXPECT_EQ(entry, nullptr);
    EXPECT_TRUE(CertIsValidCRLForCertificate(good.get(), crl.get(), 0, nullptr));
    // The RSA certificate has a different issuer, so this CRL says nothing about it.
    EXPECT_FALSE(CertIsValidCRLForCertificate(rsa.get(), crl.get(), 0, nullptr));
    EXPECT_NE(CSP_GetLastError(), 0u);

    // A duplicate is the same pointer with its own reference, freed by hand below; the owner crl
    // releases the first one.
    PCCRL_CONTEXT dup = CertDuplicateCRLContext(crl.get());
    EXPECT_EQ(dup, crl.get());
    EXPECT_TRUE(CertFreeCRLContext(dup));
}

}  // namespace

namespace {

// Goes through the kinds of subject (blob, certificate, CRL) and of issuer (key, certificate,
// none). The type code tells the function what each void pointer is, so code and pointer in a row
// must agree.
TEST(CertContext, SignatureCheckExForms) {
    Cert signer = cert("signer-rsa");
    Cert inter = cert("inter-rsa");
    Cert root = cert("root-rsa");
    Crl crl = capi_test::crl("inter-rsa");
    // Borrows the encoding held by signer; nothing is copied.
    CRYPT_DATA_BLOB blob{signer->cbCertEncoded, signer->pbCertEncoded};
    // The wrong issuer is the root: it belongs to the same chain but signed the intermediate and
    // not this certificate, so being higher up must not be enough.
    struct Case {
        const char* name;
        DWORD subjectType;
        void* subject;
        DWORD issuerType;
        void* issuer;
        bool ok;
    } cases[] = {
        {"blob by key", CRYPT_VERIFY_CERT_SIGN_SUBJECT_BLOB, &blob,
         CRYPT_VERIFY_CERT_SIGN_ISSUER_PUBKEY, &inter->pCertInfo->SubjectPublicKeyInfo, true},
        {"cert by cert", CRYPT_VERIFY_CERT_SIGN_SUBJECT_CERT, (void*)signer.get(),
         CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT, (void*)inter.get(), true},
        {"crl by cert", CRYPT_VERIFY_CERT_SIGN_SUBJECT_CRL, (void*)crl.get(),
         CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT, (void*)inter.get(), true},
        {"wrong issuer", CRYPT_VERIFY_CERT_SIGN_SUBJECT_CERT, (void*)signer.get(),
         CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT, (void*)root.get(), false},
        {"null issuer", CRYPT_VERIFY_CERT_SIGN_SUBJECT_CERT, (void*)signer.get(),
         CRYPT_VERIFY_CERT_SIGN_ISSUER_NULL, nullptr, false},
    };
    for (const Case& k : cases) {
        // Cleared for every row, so that a refusal which sets no error is noticed.
        CSP_SetLastError(0);
        EXPECT_EQ(CryptVerifyCertificateSignatureEx(0, kEnc, k.subjectType, k.subject, k.issuerType,
                                                    k.issuer, 0, nullptr) != FALSE,
                  k.ok)
            << k.name;
        if (!k.ok) {
            EXPECT_NE(CSP_GetLastError(), 0u) << k.name;
        }
    }
}

// Revocation is looked up in the store the issuer's context belongs to, so the same question gets
// a different answer as that store changes: first no CRL, then one that clears the good
// certificate and catches the revoked one.
TEST(CertContext, RevocationByTheIssuersStore) {
    Store store = memory_store();
    PCCERT_CONTEXT issuer = nullptr;
    Cert inter = cert("inter-gost");
    // The last argument receives the store's own context of the intermediate. The one in inter
    // belongs to no store and could not lead to a CRL.
    ASSERT_TRUE(
        CertAddCertificateContextToStore(store.get(), inter.get(), CERT_STORE_ADD_NEW, &issuer));
    // Owns the reference just received; issuer remains usable as a plain pointer for as long as
    // held lives.
    Cert held(issuer);
    Cert revoked = cert("revoked-gost");
    Cert good = cert("signer-gost2012-256");
    // No CRL in the store yet.
    DWORD flags = CERT_STORE_REVOCATION_FLAG | CERT_STORE_SIGNATURE_FLAG;
    ASSERT_TRUE(CertVerifySubjectCertificateContext(good.get(), issuer, &flags));
    // The signature bit is cleared because that check passed. The revocation bit stays and NO_CRL
    // is added, which tells an undecided status from a certificate known to be revoked.
    EXPECT_EQ(flags, (DWORD)(CERT_STORE_REVOCATION_FLAG | CERT_STORE_NO_CRL_FLAG));
    Crl crl = capi_test::crl("inter-gost");
    ASSERT_TRUE(CertAddCRLContextToStore(store.get(), crl.get(), CERT_STORE_ADD_NEW, nullptr));
    // Set again before each call, since the call rewrites it with the result.
    flags = CERT_STORE_REVOCATION_FLAG;
    ASSERT_TRUE(CertVerifySubjectCertificateContext(good.get(), issuer, &flags));
    EXPECT_EQ(flags, 0u);
    flags = CERT_STORE_REVOCATION_FLAG;
    ASSERT_TRUE(CertVerifySubjectCertificateContext(revoked.get(), issuer, &flags));
    // The bit stays without NO_CRL beside it: a CRL was found, and it lists the certificate.
    EXPECT_EQ(flags, (DWORD)CERT_STORE_REVOCATION_FLAG);
    // The expired certificate fails the time check only.
    Cert expired = cert("expired-gost");
    flags = CERT_STORE_TIME_VALIDITY_FLAG | CERT_STORE_SIGNATURE_FLAG;
    ASSERT_TRUE(CertVerifySubjectCertificateContext(expired.get(), issuer, &flags));
    // The signature bit is cleared, so expiry is reported apart from a bad signature.
    EXPECT_EQ(flags, (DWORD)CERT_STORE_TIME_VALIDITY_FLAG);
}

// Every truncation and many single-byte changes of real encodings: each call either succeeds or
// fails with a non-zero last error, and never reads outside its input (checked under ASan).
TEST(CertContext, MutatedEncodingsNeverCrash) {
    Cert signer = cert("signer-gost2012-256");
    Bytes der(signer->pbCertEncoded, signer->pbCertEncoded + signer->cbCertEncoded);
    Bytes crlDer = pki("inter-gost.crl");
    Bytes name = blob_bytes(signer->pCertInfo->Subject);
    // The structure types tried on each input, whatever it really is: most pairings are wrong on
    // purpose, and they must end in an error and not in a misread.
    LPCSTR types[] = {X509_NAME,       X509_UNICODE_NAME,   X509_CERT_TO_BE_SIGNED,
                      X509_EXTENSIONS, CMS_SIGNER_INFO,     X509_SEQUENCE_OF_ANY,
                      PKCS_ATTRIBUTE,  X509_PUBLIC_KEY_INFO};
    // Sends one input through context creation, decoding and name conversion. Success is not
    // required anywhere; for the creation of a certificate and for decoding, a failure has to
    // leave an error behind.
    auto probe = [&](const Bytes& in) {
        CSP_SetLastError(0);
        PCCERT_CONTEXT c = CertCreateCertificateContext(kEnc, in.data(), (DWORD)in.size());
        if (c == nullptr) {
            EXPECT_NE(CSP_GetLastError(), 0u);
        }
        // For most mutated inputs the pointer is null, which the free functions accept.
        CertFreeCertificateContext(c);
        PCCRL_CONTEXT r = CertCreateCRLContext(kEnc, in.data(), (DWORD)in.size());
        CertFreeCRLContext(r);
        for (LPCSTR t : types) {
            DWORD n = 0;
            CSP_SetLastError(0);
            // Asks for the size alone; there is no output buffer that could be overrun.
            if (!CryptDecodeObject(kEnc, t, in.data(), (DWORD)in.size(), 0, nullptr, &n)) {
                EXPECT_NE(CSP_GetLastError(), 0u);
            }
        }
        // Treats the input as an encoded name. The cast removes const for a structure that has no
        // read-only form.
        CERT_NAME_BLOB blob{(DWORD)in.size(), (BYTE*)in.data()};
        char buf[512];
        CertNameToStrA(kEnc, &blob, CERT_X500_NAME_STR, buf, sizeof buf);
    };
    for (const Bytes* src : {&der, &crlDer, &name}) {
        // Lengths 0 to 64 are tried one by one, where the outer headers are cut, and after that
        // every 37th: 101, 138 and so on.
        for (size_t len = 0; len < src->size(); len += (len < 64 ? 1 : 37)) {
            probe(
                Bytes(src->begin(), src->begin() + len));  // exact-size copies: ASan sees overreads
        }
        for (size_t i = 0; i < src->size(); i += 7) {
            // Every seventh byte is set in turn to 0x00, 0x80 and 0xFF, which as a length octet
            // mean zero, the indefinite form and a reserved value.
            for (BYTE v : {0x00, 0x80, 0xFF}) {
                Bytes m = *src;
                m[i] = v;
                probe(m);
            }
        }
    }
}

}  // namespace

namespace {

// Checks are repeated with the same bytes and keys (chains and CRLs met again and again): a
// repeated check gives the verdict of the first one, and a good signature never vouches for
// other bytes or another key.
TEST(CertContext, RepeatedSignatureChecksKeepTheirVerdicts) {
    Cert signerRsa = cert("signer-rsa");
    Cert interRsa = cert("inter-rsa");
    Cert rootRsa = cert("root-rsa");
    Cert signerGost = cert("signer-gost2012-256");
    Cert interGost = cert("inter-gost");
    Crl crlRsa = capi_test::crl("inter-rsa");
    ASSERT_TRUE(signerRsa && interRsa && rootRsa && signerGost && interGost && crlRsa);
    auto bytes = [](const BYTE* p, DWORD n) { return Bytes(p, p + n); };
    // Takes the bytes by value, so the original stays good for its own rows.
    auto flipped = [](Bytes b, size_t fromEnd) {
        b[b.size() - fromEnd] ^= 0x01;
        return b;
    };
    const Bytes rsa = bytes(signerRsa->pbCertEncoded, signerRsa->cbCertEncoded);
    const Bytes gost = bytes(signerGost->pbCertEncoded, signerGost->cbCertEncoded);
    const Bytes crl = bytes(crlRsa->pbCrlEncoded, crlRsa->cbCrlEncoded);
    struct Case {
        const char* name;
        Bytes subject;
        // Points into the contexts loaded above, which outlive the table.
        const CERT_PUBLIC_KEY_INFO* key;
        bool ok;
    } cases[] = {
        {"rsa certificate", rsa, &interRsa->pCertInfo->SubjectPublicKeyInfo, true},
        {"rsa certificate, other key", rsa, &rootRsa->pCertInfo->SubjectPublicKeyInfo, false},
        {"rsa certificate, signature changed", flipped(rsa, 5),
         &interRsa->pCertInfo->SubjectPublicKeyInfo, false},
        {"gost certificate", gost, &interGost->pCertInfo->SubjectPublicKeyInfo, true},
        {"gost certificate, signature changed", flipped(gost, 5),
         &interGost->pCertInfo->SubjectPublicKeyInfo, false},
        {"crl", crl, &interRsa->pCertInfo->SubjectPublicKeyInfo, true},
        {"crl, other key", crl, &rootRsa->pCertInfo->SubjectPublicKeyInfo, false},
        {"crl, signature changed", flipped(crl, 3), &interRsa->pCertInfo->SubjectPublicKeyInfo,
         false},
    };
    // Good and bad rows alternate within a round. From the second round on each check has been
    // made before, so an answer remembered under too narrow a key, such as the bytes without the
    // issuer's key, would surface as a wrong verdict.
    for (int round = 0; round < 3; ++round) {
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(k.name) + ", round " + std::to_string(round));
            CSP_SetLastError(0);
            EXPECT_EQ(
                CryptVerifyCertificateSignature(0, kEnc, k.subject.data(), (DWORD)k.subject.size(),
                                                const_cast<CERT_PUBLIC_KEY_INFO*>(k.key)) != FALSE,
                k.ok);
            if (!k.ok) {
                // A remembered refusal must also set the same error as a fresh one.
                EXPECT_EQ(CSP_GetLastError(), (DWORD)NTE_BAD_SIGNATURE);
            }
        }
    }
}

// Contexts made from the same bytes share nothing a caller can see: properties stay with their
// context, and each lives on after the other is freed.
TEST(CertContext, ContextsOfTheSameBytesAreIndependent) {
    Bytes der = pki("inter-rsa.der");
    Cert first(CertCreateCertificateContext(kEnc, der.data(), (DWORD)der.size()));
    Cert second(CertCreateCertificateContext(kEnc, der.data(), (DWORD)der.size()));
    ASSERT_TRUE(first && second);
    // Two contexts even though they may share one parse inside: the cache test further down
    // expects equal pCertInfo pointers for the same bytes.
    EXPECT_NE(first.get(), second.get());
    const BYTE name[] = {'x', 0, 0, 0};
    CRYPT_DATA_BLOB value{sizeof name, const_cast<BYTE*>(name)};
    ASSERT_TRUE(
        CertSetCertificateContextProperty(first.get(), CERT_FRIENDLY_NAME_PROP_ID, 0, &value));
    DWORD cb = 0;
    // The friendly name was set on first; finding it here would mean that properties are stored
    // with the shared parse and not with the context.
    EXPECT_FALSE(
        CertGetCertificateContextProperty(second.get(), CERT_FRIENDLY_NAME_PROP_ID, nullptr, &cb));
    // Copied while first is alive, to compare with what second still shows once first is gone.
    Bytes subject = blob_bytes(first->pCertInfo->Subject);
    first.reset();
    EXPECT_EQ(blob_bytes(second->pCertInfo->Subject), subject);
    EXPECT_EQ(Bytes(second->pbCertEncoded, second->pbCertEncoded + second->cbCertEncoded), der);
}

// Certificates of over 200 KiB (those up to 256 KiB are kept parsed), each made distinct by an
// extension of its own: parsed one after another and freed, they leave at most the configured
// bytes of parses kept (the default bound too), and an ordinary certificate is still parsed once
// for every context of its bytes. Whether one of the large ones is kept at all depends on how the
// bound is split among the cache's shards, so only the bound is asserted of them.
TEST(CertContext, KeptParsesStayWithinTheirByteBound) {
    Bytes base = pki("signer-rsa.der");
    std::vector<Bytes> tbs = der_edit::elements(der_edit::elements(base).at(0));
    ASSERT_EQ(tbs.back().at(0), 0xA3);  // [3] extensions
    std::vector<Bytes> exts = der_edit::elements(der_edit::elements(tbs.back()).at(0));
    const std::string kMarker = "distinct-certificate-no.";
    // 204800 bytes of filler, which the marker at its start makes easy to find in the finished
    // encoding.
    Bytes payload(200 * 1024, 'x');
    std::copy(kMarker.begin(), kMarker.end(), payload.begin());
    const Bytes oid = {0x06, 0x03, 0x2A, 0x03, 0x04};  // 1.2.3.4, not critical
    // An extension of two elements, the identifier and an OCTET STRING (0x04) with the payload;
    // leaving out the critical flag means not critical.
    exts.push_back(der_edit::constructed(0x30, {oid, der_edit::constructed(0x04, {payload})}));
    // The extensions are the last field of the to-be-signed part, so the edit replaces the last
    // index and builds the [3] wrapper and the inner SEQUENCE anew.
    Bytes large = der_edit::with_tbs_element(
        base, tbs.size() - 1, der_edit::constructed(0xA3, {der_edit::constructed(0x30, exts)}));
    // Guards the premise: a certificate above 256 KiB would not be kept, and the bound would then
    // be met without being tested.
    ASSERT_LT(large.size(), 256u * 1024);
    // The offset just behind the marker, still inside the payload: the four bytes there can change
    // without touching any length in the encoding.
    const size_t at = std::search(large.begin(), large.end(), kMarker.begin(), kMarker.end()) -
                      large.begin() + kMarker.size();
    struct Case {
        const char* what;
        long configured;  // 0: not set
        size_t bound;
        // At 200 KiB each, 600 certificates are about 117 MiB against a bound of 4 MiB, 200 are
        // about 39 MiB against 8 MiB, and 50 are about 10 MiB against 256 KiB.
        int count;  // enough to fill the bound several times over
    } cases[] = {
        {"default", 0, 4u << 20, 600},
        {"configured 8 MiB", 8L << 20, 8u << 20, 200},
        {"configured 256 KiB", 256L << 10, 256u << 10, 50},
    };
    // Runs on across the cases, so no large certificate comes back and every one needs a new
    // parse.
    uint32_t serial = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        if (k.configured != 0) {
            ASSERT_EQ(support_registry_set_long("\\config\\cert\\ParsedCacheBytes", k.configured),
                      0);
        } else {
            // Removes a value that may be left in the registry, so this case really runs with the
            // built-in bound.
            support_registry_delete_value("\\config\\cert\\ParsedCacheBytes");
        }
        size_t most = 0;
        for (int i = 0; i < k.count; ++i, ++serial) {
            Bytes der = large;
            std::memcpy(der.data() + at, &serial, sizeof serial);
            PCCERT_CONTEXT c = CertCreateCertificateContext(kEnc, der.data(), (DWORD)der.size());
            ASSERT_NE(c, nullptr);
            CertFreeCertificateContext(c);
            // Sampled after every certificate: the peak has to stay within the bound, not merely
            // the amount left at the end.
            most = std::max(most, trv::capi::parsed_cache_bytes());
        }
        EXPECT_LE(most, k.bound);
        Bytes der = pki("signer-rsa.der");
        // Both contexts are alive together, and equal pCertInfo pointers show that the second one
        // reused the parse of the first.
        PCCERT_CONTEXT a = CertCreateCertificateContext(kEnc, der.data(), (DWORD)der.size());
        PCCERT_CONTEXT b = CertCreateCertificateContext(kEnc, der.data(), (DWORD)der.size());
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(a->pCertInfo, b->pCertInfo);
        CertFreeCertificateContext(a);
        CertFreeCertificateContext(b);
        // The parses kept are of one kind each: a certificate's bytes are no CRL, nor a CRL's
        // a certificate, however recently they were parsed as such.
        Bytes crlDer = pki("inter-rsa.crl");
        PCCRL_CONTEXT crl = CertCreateCRLContext(kEnc, crlDer.data(), (DWORD)crlDer.size());
        ASSERT_NE(crl, nullptr);
        CertFreeCRLContext(crl);
        // These bytes were parsed as a certificate just before; a cache keyed by the bytes without
        // their kind could return that parse here.
        EXPECT_EQ(CertCreateCRLContext(kEnc, der.data(), (DWORD)der.size()), nullptr);
        EXPECT_EQ(CertCreateCertificateContext(kEnc, crlDer.data(), (DWORD)crlDer.size()), nullptr);
    }
    // The setting outlives the test, so it is removed to give later tests the default again.
    support_registry_delete_value("\\config\\cert\\ParsedCacheBytes");
}

// A kept parse is looked up by a sample of the bytes and taken only when the bytes are the same:
// certificates of one length that differ only in their middle (an extension) each get their own
// parse, however they come in turn, and finding one hashes a bounded part of it, not the whole.
TEST(CertContext, KeptParsesAreFoundByASampleAndTakenOnlyForTheSameBytes) {
    Bytes base = pki("signer-rsa.der");
    std::vector<Bytes> tbs = der_edit::elements(der_edit::elements(base).at(0));
    ASSERT_EQ(tbs.back().at(0), 0xA3);  // [3] extensions
    std::vector<Bytes> exts = der_edit::elements(der_edit::elements(tbs.back()).at(0));
    // 64 KiB of filler makes up nearly the whole certificate, so its middle is sure to fall in
    // here.
    Bytes payload(64 * 1024, 'y');
    const Bytes oid = {0x06, 0x03, 0x2A, 0x03, 0x05};  // 1.2.3.5, not critical
    exts.push_back(der_edit::constructed(0x30, {oid, der_edit::constructed(0x04, {payload})}));
    Bytes first = der_edit::with_tbs_element(
        base, tbs.size() - 1, der_edit::constructed(0xA3, {der_edit::constructed(0x30, exts)}));
    Bytes second = first;
    const size_t middle = first.size() / 2;
    // One byte differs, inside the extension value: the length and the structure are the same, so
    // only a comparison of the full bytes can tell the two apart.
    second[middle] = 'z';
    // The added extension was appended, so it is the last one; its value is copied out for the
    // comparisons below.
    auto last_extension = [&](PCCERT_CONTEXT c) {
        const CERT_INFO& info = *c->pCertInfo;
        return blob_bytes(info.rgExtension[info.cExtension - 1].Value);
    };
    // The order alternates: first, second, first in round 0, then second, first, second in round
    // 1. Each certificate is thus asked for right after itself and right after its near twin.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const Bytes& one = round % 2 == 0 ? first : second;
        const Bytes& other = round % 2 == 0 ? second : first;
        const uint64_t hashed = trv::work::Read(trv::work::Event::kParseKeyBytesHashed);
        Cert a(CertCreateCertificateContext(kEnc, one.data(), (DWORD)one.size()));
        ASSERT_TRUE(a);
        // At most 128 bytes are hashed to find a certificate of more than 65536, so the cost of a
        // lookup does not grow with its size.
        EXPECT_LE(trv::work::Read(trv::work::Event::kParseKeyBytesHashed) - hashed, 128u);
        Cert b(CertCreateCertificateContext(kEnc, other.data(), (DWORD)other.size()));
        Cert c(CertCreateCertificateContext(kEnc, one.data(), (DWORD)one.size()));
        ASSERT_TRUE(b && c);
        EXPECT_EQ(Bytes(a->pbCertEncoded, a->pbCertEncoded + a->cbCertEncoded), one);
        EXPECT_EQ(Bytes(b->pbCertEncoded, b->pbCertEncoded + b->cbCertEncoded), other);
        EXPECT_EQ(Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded), one);
        // The two values differ in a single byte; equal values would mean that one certificate had
        // been given the parse of the other.
        EXPECT_NE(last_extension(a.get()), last_extension(b.get()));
        EXPECT_EQ(last_extension(a.get()), last_extension(c.get()));
        // Separate parses, even if the sampled bytes of both lead to the same place in the cache.
        EXPECT_NE(a->pCertInfo, b->pCertInfo);
    }
}

// One family of contexts (certificates or CRLs) driven through the public calls, for the tests of
// the registry that run both.
struct ContextKind {
    const char* name;
    const char* file;
    // Plain function pointers over untyped contexts, so one test body serves both kinds; the
    // lambdas in the table capture nothing and cast back to the real type.
    const void* (*create)(const Bytes&);
    const void* (*duplicate)(const void*);
    BOOL (*free)(const void*);
    // Adds from the encoding and not from a context, so the store's entry shares no reference with
    // the contexts the test itself counts.
    BOOL (*add)(HCERTSTORE, const Bytes&);
    const void* (*next)(HCERTSTORE, const void*);  // enumeration: frees the previous context
    // Asks the registry whether the address belongs to a live context, which may be done with a
    // pointer already freed.
    bool (*live)(const void*);
};

// In each row the functions and the file have to be of one kind, since the casts from void
// pointers are not checked.
const ContextKind kKinds[] = {
    {"certificate", "signer-gost2012-256.der",
     [](const Bytes& b) -> const void* {
         return CertCreateCertificateContext(kEnc, b.data(), (DWORD)b.size());
     },
     [](const void* p) -> const void* {
         return CertDuplicateCertificateContext(static_cast<PCCERT_CONTEXT>(p));
     },
     [](const void* p) { return CertFreeCertificateContext(static_cast<PCCERT_CONTEXT>(p)); },
     [](HCERTSTORE s, const Bytes& b) {
         return CertAddEncodedCertificateToStore(s, kEnc, b.data(), (DWORD)b.size(),
                                                 CERT_STORE_ADD_NEW, nullptr);
     },
     [](HCERTSTORE s, const void* prev) -> const void* {
         return CertEnumCertificatesInStore(s, static_cast<PCCERT_CONTEXT>(prev));
     },
     [](const void* p) { return trv::capi::is_live_cert(static_cast<PCCERT_CONTEXT>(p)); }},
    {"CRL", "inter-gost.crl",
     [](const Bytes& b) -> const void* {
         return CertCreateCRLContext(kEnc, b.data(), (DWORD)b.size());
     },
     [](const void* p) -> const void* {
         return CertDuplicateCRLContext(static_cast<PCCRL_CONTEXT>(p));
     },
     [](const void* p) { return CertFreeCRLContext(static_cast<PCCRL_CONTEXT>(p)); },
     [](HCERTSTORE s, const Bytes& b) {
         return CertAddEncodedCRLToStore(s, kEnc, b.data(), (DWORD)b.size(), CERT_STORE_ADD_NEW,
                                         nullptr);
     },
     [](HCERTSTORE s, const void* prev) -> const void* {
         return CertEnumCRLsInStore(s, static_cast<PCCRL_CONTEXT>(prev));
     },
     [](const void* p) { return trv::capi::is_live_crl(static_cast<PCCRL_CONTEXT>(p)); }},
};

// Threads duplicate and free one shared context, make and free contexts of their own (in batches,
// so that many die between two registrations) and enumerate a store, which frees each previous
// context inside the call, all at once. Every reference counts exactly once: the shared context
// is left with its one reference, and every freed pointer is refused afterwards, never read.
TEST(CertContext, ThreadsSharingAndFreeingContextsKeepExactCounts) {
    const int kThreads = 8, kRounds = 60, kBatch = 40;
    for (const ContextKind& k : kKinds) {
        SCOPED_TRACE(k.name);
        Bytes der = pki(k.file);
        const void* shared = k.create(der);
        ASSERT_NE(shared, nullptr);
        Store store = memory_store();
        ASSERT_TRUE(k.add(store.get(), der));
        // The threads count their failures here and the main thread asserts once after the join,
        // so a worker never leaves its loop halfway with references still held.
        std::atomic<int> faults{0};
        // One list for each thread, all made before the threads start, so each thread appends to
        // its own without a lock.
        std::vector<std::vector<const void*>> freed(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The index is captured by value because the loop goes on changing it; the rest is
            // captured by reference and outlives the threads, which are joined below.
            threads.emplace_back([&, t] {
                for (int r = 0; r < kRounds; ++r) {
                    // Four references taken and given back in every round: the net change to the
                    // shared context is zero, and a lost or doubled count would add up over the
                    // rounds.
                    const void* dups[4];
                    for (const void*& d : dups) {
                        d = k.duplicate(shared);
                        faults += d != shared;
                    }
                    for (const void* d : dups) {
                        faults += !k.free(d);
                    }
                    std::vector<const void*> own;
                    // Every fourth round makes 40 contexts and the others one, so a thread creates
                    // 15 x 40 + 45 = 645 of its own.
                    for (int i = 0; i < (r % 4 == 0 ? kBatch : 1); ++i) {
                        own.push_back(k.create(der));
                        faults += own.back() == nullptr;
                    }
                    const void* again = k.duplicate(own.front());
                    // The free is reached only if the duplicate was right; a wrong pointer counts
                    // as one fault and is not freed.
                    faults += again != own.front() || !k.free(again);
                    for (const void* o : own) {
                        faults += !k.free(o);
                        freed[t].push_back(o);
                    }
                    // The first context found is kept by a duplicate while the enumeration frees
                    // it; the end of the enumeration frees the last one found.
                    const void* first = k.next(store.get(), nullptr);
                    const void* kept = k.duplicate(first);
                    faults += first == nullptr || kept != first;
                    // The store holds one context, so asking for the one after first must return
                    // null, and the call drops the reference to first while doing so.
                    faults += k.next(store.get(), first) != nullptr;
                    // The duplicate has to be alive at this point although the enumeration has
                    // released its own reference; this free is the last.
                    faults += !k.live(kept) || !k.free(kept);
                    // The store is still open when this list is checked, so a context handed out
                    // by an enumeration is expected to die with its own last reference and not
                    // with the store.
                    freed[t].push_back(kept);
                }
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        EXPECT_EQ(faults.load(), 0);
        // Succeeds because the reference from the creation is the one left; the same free further
        // down has to be refused.
        EXPECT_TRUE(k.free(shared));
        for (const auto& list : freed) {
            for (const void* p : list) {
                // Checked after the join: while threads are still making contexts, an address
                // freed by one could already belong to a new context of another.
                ASSERT_FALSE(k.live(p));
                CSP_SetLastError(0);
                ASSERT_EQ(k.duplicate(p), nullptr);
                ASSERT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
                ASSERT_FALSE(k.free(p));
            }
        }
        CSP_SetLastError(0);
        // A second free of the shared context, now without references, to show that the threads
        // left none behind.
        EXPECT_FALSE(k.free(shared));
        EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        EXPECT_EQ(k.duplicate(shared), nullptr);
    }
}

// More threads free one context than it has references, all at once: exactly its references'
// worth of frees succeed, the others are refused.
TEST(CertContext, ConcurrentFreesBeyondTheReferencesAreRefused) {
    // With 4 references and 7 threads freeing once each, 4 frees must succeed and 3 must be
    // refused.
    const int kRefs = 4, kFreers = 7;
    for (const ContextKind& k : kKinds) {
        SCOPED_TRACE(k.name);
        Bytes der = pki(k.file);
        for (int round = 0; round < 40; ++round) {
            const void* c = k.create(der);
            ASSERT_NE(c, nullptr);
            // Starts at 1 because the creation already gave the first reference.
            for (int i = 1; i < kRefs; ++i) {
                ASSERT_EQ(k.duplicate(c), c);
            }
            std::atomic<int> go{0}, ok{0}, refused{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < kFreers; ++t) {
                threads.emplace_back([&] {
                    // A starting line: each thread reports in and waits until all 7 have, so that
                    // the frees overlap as far as possible. Without it the first threads could be
                    // done before the last one starts.
                    ++go;
                    while (go.load() < kFreers) {
                        std::this_thread::yield();
                    }
                    if (k.free(c)) {
                        ++ok;
                    } else if (CSP_GetLastError() == (DWORD)ERROR_INVALID_PARAMETER) {
                        // Counted just for the expected error, so a refusal with another code
                        // would leave the sum below 7 and fail the check of refused.
                        ++refused;
                    }
                });
            }
            for (std::thread& t : threads) {
                t.join();
            }
            ASSERT_EQ(ok.load(), kRefs) << "round " << round;
            ASSERT_EQ(refused.load(), kFreers - kRefs) << "round " << round;
            // The successful frees used up every reference, so the context must be gone whatever
            // order the threads ran in.
            ASSERT_FALSE(k.live(c));
        }
    }
}

}  // namespace
