// The runtime reads the common forms of a value itself, as OpenSSL's template decoder reads them,
// and leaves every other input to that decoder. Over real values (the openssl-made fixtures and
// the fuzz corpus), every value nested in them and their mutations, both readings must give the
// same status and the same value, with and without definite forms asked for.
#include <dirent.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "asn1data/asn1data.h"
#include "pki_paths.h"
#include "test_util.h"

using namespace asn1data;
using asn1test::Bytes;

namespace {

const ASN1_ITEM* (*const kItems[])(void) = {
    Certificate_it,
    CertificateList_it,
    Name_it,
    Extensions_it,
    GeneralNames_it,
    CRLDistPointsSyntax_it,
    AuthorityInfoAccessSyntax_it,
    CertificatePolicies_it,
    AuthorityKeyIdentifier_it,
    IssuingDistributionPoint_it,
    DirectoryString_it,
    AlgorithmIdentifier_it,
    SubjectPublicKeyInfo_it,
    ContentInfo_it,
    SignedData_it,
    SignerInfo_it,
    SignedAttributes_it,
    EnvelopedData_it,
    SigningCertificate_it,
    SigningCertificateV2_it,
    TimeStampReq_it,
    TimeStampResp_it,
    TSTInfo_it,
    PKIStatusInfo_it,
    OCSPRequest_it,
    OCSPResponse_it,
    BasicOCSPResponse_it,
    CertID_it,
    ResponderID_it,
    OtherSigningCertificate_it,
    ASN1CADES::SignaturePolicyIdentifier_it,
    ASN1CADES::CompleteCertificateRefs_it,
    ASN1CADES::CompleteRevocationRefs_it,
    CertificateValues_it,
    ASN1CADES::RevocationValues_it,
    ASN1CADES::OcspIdentifier_it,
    ASN1CADES::ATSHashIndexV3_it,
    GostR3410_2012_KeyTransport_it,
    CertificateSerialNumber_it,
    Time_it,
    KeyUsage_it,
    TOpenType_it,
    TObjId_it,
};

// Storage for one value of any item above, zeroed.
struct ValueBuffer {
    explicit ValueBuffer(const ASN1_ITEM* it) {
        size_t n = sizeof(void*);
        if (it->itype == ASN1_ITYPE_SEQUENCE || it->itype == ASN1_ITYPE_CHOICE) {
            n = (size_t)it->size;
        } else if (it->itype == ASN1_ITYPE_PRIMITIVE && it->templates == nullptr) {
            n = sizeof(ASN1OBJID);  // the largest primitive form
        }
        words.reset(new std::max_align_t[n / sizeof(std::max_align_t) + 1]());
    }
    void* get() { return words.get(); }
    std::unique_ptr<std::max_align_t[]> words;
};

// Both readings of `bytes` as `it`: the same status, and on success the same value.
::testing::AssertionResult sameReading(const ASN1_ITEM* it, const Bytes& bytes, bool* read) {
    for (unsigned options : {0u, (unsigned)asn1rt::kDefiniteOnly}) {
        ASN1CTXT direct, openssl;
        if (rtInitContext(&direct) != 0 || rtInitContext(&openssl) != 0) {
            return ::testing::AssertionFailure() << "no context";
        }
        ValueBuffer a(it), b(it);
        int st = asn1rt::decodeItemBytes(&direct, it, bytes.data(), bytes.size(), a.get(), options);
        int ref = asn1rt::decodeItemBytes(&openssl, it, bytes.data(), bytes.size(), b.get(),
                                          options | asn1rt::kTemplateDecoderOnly);
        if (st != ref) {
            return ::testing::AssertionFailure()
                   << it->sname << " options " << options << ": status " << st
                   << ", OpenSSL's decoder " << ref;
        }
        if (st == 0 && !asn1rt::equalItem(it, a.get(), b.get())) {
            return ::testing::AssertionFailure()
                   << it->sname << " options " << options << ": the values differ";
        }
        if (st == 0 && read != nullptr) {
            *read = true;
        }
    }
    return ::testing::AssertionSuccess();
}

std::string hexOf(const Bytes& b) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// Every definite-length value inside data (and inside OCTET STRINGs that hold one value), data
// itself included.
void collectValues(const unsigned char* data, size_t len, int depth, std::set<Bytes>& out) {
    size_t pos = 0;
    while (pos < len && depth < 40) {
        ASN1TagInfo t{};
        if (rtReadTLV(data + pos, len - pos, &t) != 0 || t.indefinite) {
            return;
        }
        const unsigned char* content = data + pos + t.headerLength;
        out.insert(Bytes(data + pos, data + pos + t.totalLength));
        ASN1TagInfo inner{};
        if (t.constructed) {
            collectValues(content, t.contentLength, depth + 1, out);
        } else if (t.tag == V_ASN1_OCTET_STRING && t.contentLength > 2 &&
                   rtReadTLV(content, t.contentLength, &inner) == 0 &&
                   inner.totalLength == t.contentLength) {
            collectValues(content, t.contentLength, depth + 1, out);
        }
        pos += t.totalLength;
    }
}

std::vector<Bytes> realValues() {
    std::vector<Bytes> files;
    const auto& fx = asn1test::fixtures();
    for (const char* name :
         {"ca.der", "tsa.der", "rsa.der", "crl.der", "tsq.der", "tsr.der", "tst.der", "ocspreq.der",
          "ocspresp.der", "signed.der", "signed_ber.der", "enveloped.der", "enveloped_kuz.der"}) {
        files.push_back(fx.get(name));
    }
    // The fuzz corpus (signed messages with their evidence, tokens, OCSP and CRL values) and the
    // test PKI's certificates and CRLs.
    std::vector<std::string> dirs = {trv_test::pki_dir()};
    const std::string corpus = std::string(std::getenv("TRV_TEST_DATA")) + "/../fuzz/corpus";
    dirs.push_back(corpus);
    if (DIR* d = opendir(corpus.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_type == DT_DIR && e->d_name[0] != '.') {
                dirs.push_back(corpus + "/" + e->d_name);
            }
        }
        closedir(d);
    }
    for (const std::string& dir : dirs) {
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d)) {
                if (e->d_type == DT_REG) {
                    Bytes b = asn1test::readFile(dir + "/" + e->d_name);
                    if (!b.empty()) {
                        files.push_back(std::move(b));
                    }
                }
            }
            closedir(d);
        }
    }
    return files;
}

TEST(Asn1Direct, EveryValueInsideRealValuesReadsAsOpenSslReadsIt) {
    ASSERT_TRUE(asn1test::fixtures().ok);
    std::set<Bytes> values;
    for (const Bytes& f : realValues()) {
        collectValues(f.data(), f.size(), 0, values);
    }
    ASSERT_GT(values.size(), 1000u);
    size_t read = 0;
    for (const Bytes& v : values) {
        for (auto item : kItems) {
            bool ok = false;
            ASSERT_TRUE(sameReading(item(), v, &ok)) << hexOf(v);
            read += ok ? 1 : 0;
        }
    }
    EXPECT_GT(read, 500u);  // the comparison met values that decode, not only refusals
}

// One edit of a real value: the byte at `at` changed, removed or doubled, or the value cut there.
Bytes edited(const Bytes& good, size_t at, int kind) {
    Bytes b = good;
    switch (kind) {
        case 0:
            b[at] ^= 0x01;
            break;
        case 1:
            b[at] ^= 0x20;  // the constructed bit of a tag
            break;
        case 2:
            b[at] = 0x80;  // an indefinite length, or a long form without octets
            break;
        case 3:
            b[at] = 0x00;
            break;
        case 4:
            b[at] = 0x1F;  // a long-form tag
            break;
        case 5:
            b[at] = 0x81;
            break;
        case 6:
            b.erase(b.begin() + (long)at);
            break;
        case 7:
            b.insert(b.begin() + (long)at, b[at]);
            break;
        default:
            b.resize(at);
            break;
    }
    return b;
}

TEST(Asn1Direct, MutatedValuesReadAsOpenSslReadsThem) {
    ASSERT_TRUE(asn1test::fixtures().ok);
    const auto& fx = asn1test::fixtures();
    struct Case {
        const char* file;
        const ASN1_ITEM* (*item)(void);
    } cases[] = {
        {"tsa.der", Certificate_it},        {"crl.der", CertificateList_it},
        {"signed.der", ContentInfo_it},     {"tsr.der", TimeStampResp_it},
        {"tsq.der", TimeStampReq_it},       {"ocspresp.der", OCSPResponse_it},
        {"ocspreq.der", OCSPRequest_it},    {"enveloped.der", ContentInfo_it},
        {"signed_ber.der", ContentInfo_it},
    };
    for (const Case& c : cases) {
        const Bytes good = fx.get(c.file);
        ASSERT_FALSE(good.empty()) << c.file;
        bool read = false;
        ASSERT_TRUE(sameReading(c.item(), good, &read)) << c.file;
        ASSERT_TRUE(read) << c.file;
        // Every position of the headers region of a value is edited; the long contents (keys,
        // signatures) only at some positions.
        for (size_t at = 0; at < good.size(); at += at < 512 ? 1 : 13) {
            for (int kind = 0; kind < 9; ++kind) {
                Bytes bad = edited(good, at, kind);
                ASSERT_TRUE(sameReading(c.item(), bad, nullptr))
                    << c.file << " edit " << kind << " at " << at;
            }
        }
    }
}

// Forms at the edge of what the runtime reads itself, each in a value that decodes: the same
// value comes out either way.
TEST(Asn1Direct, EdgeFormsDecodeTheSameEitherWay) {
    struct Case {
        const char* what;
        const char* hex;
        const ASN1_ITEM* (*item)(void);
    } cases[] = {
        {"indefinite SEQUENCE", "3080 0603 2A0304 0500 0000", AlgorithmIdentifier_it},
        {"constructed OCTET STRING", "2480 0402 0102 0401 03 0000", TOctStr_it},
        {"long form of a short length", "3081 07 0603 2A0304 0500", AlgorithmIdentifier_it},
        {"length with a leading zero octet", "3082 0007 0603 2A0304 0500", AlgorithmIdentifier_it},
        {"high tag number in an open type", "3008 0603 2A0304 9F1F 00", AlgorithmIdentifier_it},
        {"empty SEQUENCE OF", "3000", Extensions_it},
        {"a serial number", "0201 05", CertificateSerialNumber_it},
        {"open type of every class", "3009 0603 2A0304 A002 0500", AlgorithmIdentifier_it},
    };
    for (const Case& c : cases) {
        const Bytes bytes = asn1test::hex(c.hex);
        bool read = false;
        EXPECT_TRUE(sameReading(c.item(), bytes, &read)) << c.what;
        EXPECT_TRUE(read) << c.what;
    }
}

}  // namespace
