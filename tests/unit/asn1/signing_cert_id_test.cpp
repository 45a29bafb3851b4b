// Signing-certificate identifiers against independent tools: the hashes equal `openssl dgst` of
// the certificate, the attribute values equal those `openssl cms -sign -cades` writes, the
// finder tells apart certificates with the same subject, and the combination rules.
#include "asn1/signing_cert_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "asn1_test_util.h"
#include "pki_objects.h"
#include "support/work.h"
#include "validation/checks/signer_chain.h"

using namespace Trovane::ASN1;
using asn1sys::hexOf;

namespace {

const HRESULT kBadFormat = (HRESULT)0x8007000B;

// Signs with openssl -cades and returns the signer's signed attributes.
CAttributes cadesAttributes(const std::string& signer, const std::string& md) {
    asn1sys::writeFile("data.txt", "content");
    std::string out = signer + "-" + md + ".p7s";
    asn1sys::openssl("cms -sign -cades -binary -in data.txt -outform DER -out " + out +
                     " -signer '" + trv_test::pki_file(signer + ".pem") + "' -inkey '" +
                     trv_test::pki_file(signer + ".key.pem") + "' -md " + md);
    CAttributes attributes;
    attributes.decode(
        asn1sys::firstSigner(asn1sys::fileBlob(asn1sys::homeFile(out))).signedAttributes);
    return attributes;
}

std::string dgst(const std::string& file, const std::string& md) {
    asn1sys::openssl("dgst -" + md + " -binary -out digest.bin '" + file + "'");
    return hexOf(asn1sys::fileBlob(asn1sys::homeFile("digest.bin")));
}

// A CRYPT_ATTRIBUTES view over attributes (each value kept alive by the holder).
struct Attrs {
    explicit Attrs(const std::vector<std::pair<const char*, Trovane::CBlob>>& list) {
        for (const auto& a : list) {
            values.push_back(a.second);
        }
        for (size_t i = 0; i < list.size(); ++i) {
            blobs.push_back({(DWORD)values[i].cbData(), values[i].pbData()});
        }
        for (size_t i = 0; i < list.size(); ++i) {
            attrs.push_back({const_cast<char*>(list[i].first), 1, &blobs[i]});
        }
        view = {(DWORD)attrs.size(), attrs.data()};
    }
    std::vector<Trovane::CBlob> values;
    std::vector<CRYPT_ATTR_BLOB> blobs;
    std::vector<CRYPT_ATTRIBUTE> attrs;
    CRYPT_ATTRIBUTES view{};
};

}  // namespace

TEST(Asn1SigningCertId, MatchesOpensslCades) {
    struct Case {
        const char* signer;
        const char* md;
        const char* oid;
        const char* attribute;
    };
    const Case cases[] = {
        {"signer-rsa", "sha256", "2.16.840.1.101.3.4.2.1", kOidSigningCertificateV2},
        {"signer-rsa", "sha1", "1.3.14.3.2.26", kOidSigningCertificate},
        {"signer-gost2012-256", "md_gost12_256", "1.2.643.7.1.1.2.2", kOidSigningCertificateV2},
        {"signer-gost2012-512", "md_gost12_512", "1.2.643.7.1.1.2.3", kOidSigningCertificateV2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.signer) + " " + c.md);
        Trovane::CBlob cert = asn1sys::pkiBlob(std::string(c.signer) + ".der");
        EXPECT_EQ(hexOf(CalculateCertificateHash(cert, c.oid)),
                  dgst(trv_test::pki_file(std::string(c.signer) + ".der"), c.md));
        CAttributes attributes = cadesAttributes(c.signer, c.md);
        auto it = attributes.find(c.attribute);
        ASSERT_NE(it, attributes.end());
        ASSERT_EQ(it->size(), 1u);
        // openssl writes the GOST hash algorithms with NULL parameters, CreateAttribute without
        // any: built with openssl's algorithm identifier, the value is the same bytes.
        Trovane::CBlob written = it->begin()->get_value();
        if (std::string(c.md).rfind("md_gost", 0) == 0) {
            CAlgorithmIdentifierEx withNull(c.oid);
            withNull.put_parameters(asn1sys::hexBlob("0500"));
            CESSCertIDv2List certs{ESSCertIDv2FromCertificate(cert, withNull)};
            EXPECT_EQ(hexOf(CAttrSigningCertificateV2(certs).get_value()), hexOf(written));
            CAttrSigningCertificateV2 ours(CadesUtils::CreateAttribute(cert, c.oid));
            EXPECT_TRUE(ours.get_certs().front().get_certHash() ==
                        CAttrSigningCertificateV2(written).get_certs().front().get_certHash());
        } else {
            EXPECT_EQ(hexOf(CadesUtils::CreateAttribute(cert, c.oid)), hexOf(written));
        }
        // The identifier read back from openssl's attribute names this certificate.
        Attrs attrs({{c.attribute, it->begin()->get_value()}});
        COtherCertID id = Trovane::PKI::GetSignerCertIdEx(&attrs.view, false, true);
        EXPECT_TRUE(OtherCertIDMatches(id, cert));
        EXPECT_TRUE(Trovane::PKI::CheckSignerCertIdEx(&attrs.view, cert, true));
        EXPECT_FALSE(Trovane::PKI::CheckSignerCertIdEx(
            &attrs.view, asn1sys::pkiBlob("signer-gost2001.der"), true));
    }
}

// ESSCertIDv2 names its hash algorithm with an AlgorithmIdentifier whose parameters the GOST
// R 34.11-2012 identifiers do not need: written here without them (as CreateAttribute always
// has), while openssl writes NULL. A reader accepts both forms, and either names the certificate
// by its hash alone.
TEST(Asn1SigningCertId, GostHashAlgorithmWithAndWithoutNullParameters) {
    struct Case {
        const char* signer;
        const char* oid;
    };
    const Case cases[] = {
        {"signer-gost2012-256", "1.2.643.7.1.1.2.2"},
        {"signer-gost2012-512", "1.2.643.7.1.1.2.3"},
    };
    Trovane::CBlob other = asn1sys::pkiBlob("signer-gost2001.der");
    for (const Case& c : cases) {
        Trovane::CBlob cert = asn1sys::pkiBlob(std::string(c.signer) + ".der");
        CAttrSigningCertificateV2 written(CadesUtils::CreateAttribute(cert, c.oid));
        ASSERT_EQ(written.get_certs().size(), 1u);
        EXPECT_EQ(written.get_certs().front().get_hashAlgorithm().get_parameters().cbData(), 0u);
        for (bool null_parameters : {false, true}) {
            SCOPED_TRACE(std::string(c.signer) + (null_parameters ? " NULL" : " absent"));
            CAlgorithmIdentifierEx algorithm(c.oid);
            if (null_parameters) {
                algorithm.put_parameters(asn1sys::hexBlob("0500"));
            }
            CESSCertIDv2List certs{ESSCertIDv2FromCertificate(cert, algorithm)};
            Trovane::CBlob value = CAttrSigningCertificateV2(certs).get_value();
            Attrs attrs({{kOidSigningCertificateV2, value}});
            COtherCertID id = Trovane::PKI::GetSignerCertIdEx(&attrs.view, false, true);
            EXPECT_STREQ(
                id.get_otherCertHash().get_otherHash()->get_hashAlgorithm().get_algorithm(), c.oid);
            EXPECT_TRUE(OtherCertIDMatches(id, cert));
            EXPECT_FALSE(OtherCertIDMatches(id, other));
            EXPECT_TRUE(Trovane::PKI::CheckSignerCertIdEx(&attrs.view, cert, true));
            EXPECT_FALSE(Trovane::PKI::CheckSignerCertIdEx(&attrs.view, other, true));
            // Decoded and encoded again, each form keeps its own bytes.
            EXPECT_EQ(hexOf(CAttrSigningCertificateV2(value).get_value()), hexOf(value));
        }
    }
}

// A value read once is kept by its exact bytes: read again and again, alternately, each names its
// own certificate only, and the refusal of a missing issuerSerial holds for a value read before.
TEST(Asn1SigningCertId, ValuesReadBeforeNameTheirOwnCertificateOnly) {
    Trovane::CBlob a = asn1sys::pkiBlob("signer-rsa.der");
    Trovane::CBlob b = asn1sys::pkiBlob("signer-gost2012-256.der");
    const char* sha256 = "2.16.840.1.101.3.4.2.1";
    Attrs forA({{kOidSigningCertificateV2, CadesUtils::CreateAttribute(a, sha256)}});
    Attrs forB({{kOidSigningCertificateV2, CadesUtils::CreateAttribute(b, sha256)}});
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_TRUE(
            OtherCertIDMatches(Trovane::PKI::GetSignerCertIdEx(&forA.view, false, true), a));
        EXPECT_TRUE(Trovane::PKI::CheckSignerCertIdEx(&forA.view, a, true));
        EXPECT_FALSE(Trovane::PKI::CheckSignerCertIdEx(&forA.view, b, true));
        EXPECT_TRUE(
            OtherCertIDMatches(Trovane::PKI::GetSignerCertIdEx(&forB.view, false, true), b));
        EXPECT_TRUE(Trovane::PKI::CheckSignerCertIdEx(&forB.view, b, true));
        EXPECT_FALSE(Trovane::PKI::CheckSignerCertIdEx(&forB.view, a, true));
    }
    CESSCertIDv2List bare{ESSCertIDv2FromCertificate(a, CAlgorithmIdentifierEx(sha256))};
    bare.front().put_issuerSerial(nullptr);
    Attrs withoutSerial({{kOidSigningCertificateV2, CAttrSigningCertificateV2(bare).get_value()}});
    EXPECT_TRUE(
        OtherCertIDMatches(Trovane::PKI::GetSignerCertIdEx(&withoutSerial.view, false, false), a));
    EXPECT_EQ(hresultOf([&] { Trovane::PKI::GetSignerCertIdEx(&withoutSerial.view, false, true); }),
              kBadFormat);
}

// A certificate's hash answers for its exact bytes and the algorithm asked for only, whatever was
// hashed before: the same certificate under another algorithm, and one octet changed at its end or
// at its start, each give openssl's digest of what they are.
TEST(Asn1SigningCertId, HashesAnswerForTheExactBytesAndAlgorithm) {
    Trovane::CBlob cert = asn1sys::pkiBlob("signer-rsa.der");
    Trovane::CBlob tail(cert);
    tail.pbData()[tail.cbData() - 1] ^= 0x01;
    Trovane::CBlob head(cert);
    head.pbData()[0] ^= 0x01;
    struct Case {
        const char* what;
        const Trovane::CBlob* bytes;
        const char* oid;
        const char* md;
    } cases[] = {
        {"sha256", &cert, "2.16.840.1.101.3.4.2.1", "sha256"},
        {"sha1", &cert, "1.3.14.3.2.26", "sha1"},
        {"last octet changed", &tail, "2.16.840.1.101.3.4.2.1", "sha256"},
        {"first octet changed", &head, "2.16.840.1.101.3.4.2.1", "sha256"},
        {"GOST R 34.11-2012", &cert, "1.2.643.7.1.1.2.2", "md_gost12_256"},
    };
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " round " + std::to_string(round));
            const Trovane::CBlob& bytes = *c.bytes;
            asn1sys::writeFile(
                "hashed.der",
                std::string(reinterpret_cast<const char*>(bytes.pbData()), bytes.cbData()));
            EXPECT_EQ(hexOf(CalculateCertificateHash(bytes, c.oid)),
                      dgst(asn1sys::homeFile("hashed.der"), c.md));
        }
    }
}

namespace {

// Two self-signed certificates named cn, with those serial numbers, made by openssl into files
// named after prefix.
std::vector<Trovane::CBlob> selfSignedPair(const std::string& prefix, const std::string& cn,
                                           const char* serial1, const char* serial2) {
    std::vector<Trovane::CBlob> certs;
    for (const char* serial : {serial1, serial2}) {
        std::string file = prefix + serial + ".der";
        asn1sys::openssl("req -x509 -newkey rsa:2048 -nodes -keyout " + prefix + ".key -subj /CN=" +
                         cn + " -set_serial " + serial + " -days 1 -outform DER -out " + file);
        certs.push_back(asn1sys::fileBlob(asn1sys::homeFile(file)));
    }
    return certs;
}

}  // namespace

// Two certificates with the same subject and issuer, told apart by hash and serial number.
TEST(Asn1SigningCertId, FinderPicksTheRightCertificate) {
    std::vector<Trovane::CBlob> certs = selfSignedPair("same", "Same", "0x0A", "0x0B");
    CAlgorithmIdentifierEx sha256("2.16.840.1.101.3.4.2.1");
    for (size_t i = 0; i < certs.size(); ++i) {
        COtherCertID id = OtherCertIDFromCertificate(certs[i], sha256, true);
        EXPECT_TRUE(OtherCertIDMatches(id, certs[i]));
        EXPECT_FALSE(OtherCertIDMatches(id, certs[1 - i]));
        COtherCertID sha1(CalculateCertificateHash(certs[i], "1.3.14.3.2.26"));
        EXPECT_TRUE(OtherCertIDMatches(sha1, certs[i]));
        EXPECT_FALSE(OtherCertIDMatches(sha1, certs[1 - i]));
        // The right hash with the other certificate's issuer-serial does not match.
        CIssuerSerial otherSerial = GetIssuerSerialFromCertificate(certs[1 - i]);
        id.put_issuerSerial(&otherSerial);
        EXPECT_FALSE(OtherCertIDMatches(id, certs[i]));
    }
    EXPECT_EQ(hexOf(GetIssuerSerialFromCertificate(certs[1]).get_serialNumber().get_value()), "0B");
    EXPECT_EQ(hresultOf([&] { CalculateCertificateHash(certs[0], "1.2.3.4"); }), NTE_BAD_ALGID);
}

namespace {

// The certificate's identifier under SHA-256 with its issuerSerial, as an evidence search that
// found it keeps it; null under any other algorithm (not computed there).
const COtherCertID* KnownSha256(const void* context, const CAlgorithmIdentifier& alg) {
    const auto* known = static_cast<const COtherCertID*>(context);
    return std::string(alg.get_algorithm()) == "2.16.840.1.101.3.4.2.1" ? known : nullptr;
}

}  // namespace

// A check handed the identifiers computed already for the certificate answers as one that
// computes them: a reference's issuerSerial still has to name the certificate (same subject and
// issuer, another serial does not), and an entry under another algorithm (signing-certificate's
// SHA-1) is computed from the bytes.
TEST(Asn1SigningCertId, KnownIdentifiersAnswerAsComputedOnes) {
    std::vector<Trovane::CBlob> certs = selfSignedPair("known", "Known", "0x1A", "0x1B");
    const char* sha256 = "2.16.840.1.101.3.4.2.1";
    const char* sha1 = "1.3.14.3.2.26";
    CESSCertIDv2List crossed{ESSCertIDv2FromCertificate(certs[0], CAlgorithmIdentifierEx(sha256))};
    CIssuerSerial serialOfOther = GetIssuerSerialFromCertificate(certs[1]);
    crossed.front().put_issuerSerial(&serialOfOther);
    const Trovane::CBlob v2 = CadesUtils::CreateAttribute(certs[0], sha256);
    const Trovane::CBlob v1 = CadesUtils::CreateAttribute(certs[0], sha1);
    const Trovane::CBlob v1Other = CadesUtils::CreateAttribute(certs[1], sha1);
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, Trovane::CBlob>> attributes;
        bool namesFirst;  // names certs[0]
    } cases[] = {
        {"v2", {{kOidSigningCertificateV2, v2}}, true},
        {"v2 with the other's issuerSerial",
         {{kOidSigningCertificateV2, CAttrSigningCertificateV2(crossed).get_value()}},
         false},
        {"v1", {{kOidSigningCertificate, v1}}, true},
        {"v2 and v1", {{kOidSigningCertificateV2, v2}, {kOidSigningCertificate, v1}}, true},
        {"v2, and v1 of the other",
         {{kOidSigningCertificateV2, v2}, {kOidSigningCertificate, v1Other}},
         false},
    };
    for (const Case& c : cases) {
        Attrs attrs(c.attributes);
        for (size_t i = 0; i < certs.size(); ++i) {
            SCOPED_TRACE(std::string(c.what) + ", certificate " + std::to_string(i));
            const bool expected = c.namesFirst && i == 0;
            EXPECT_EQ(Trovane::PKI::CheckSignerCertIdEx(&attrs.view, certs[i], true), expected);
            const COtherCertID known =
                OtherCertIDFromCertificate(certs[i], CAlgorithmIdentifierEx(sha256), true);
            Trovane::PKI::CSignerCertIds ids(&attrs.view);
            EXPECT_EQ(ids.Check(certs[i].pbData(), certs[i].cbData(), true, KnownSha256, &known),
                      expected);
            EXPECT_EQ(ids.Check(certs[i].pbData(), certs[i].cbData(), true, nullptr, nullptr),
                      expected);
        }
    }
}

// A certificate's issuer-serial is read from its bytes once while kept, and each certificate (new
// bytes) still gives its own.
TEST(Asn1SigningCertId, IssuerSerialIsReadOncePerCertificate) {
    std::vector<Trovane::CBlob> certs = selfSignedPair("kept", "Kept", "0x0C", "0x0D");
    const uint64_t before = trv::work::Read(trv::work::Event::kIssuerSerialsRead);
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(hexOf(GetIssuerSerialFromCertificate(certs[0]).get_serialNumber().get_value()),
                  "0C");
        EXPECT_EQ(hexOf(GetIssuerSerialFromCertificate(certs[1]).get_serialNumber().get_value()),
                  "0D");
        EXPECT_TRUE(
            OtherCertIDMatches(OtherCertIDFromCertificate(
                                   certs[round % 2], CAlgorithmIdentifierEx("1.3.14.3.2.26"), true),
                               certs[round % 2]));
    }
    EXPECT_EQ(trv::work::Read(trv::work::Event::kIssuerSerialsRead) - before, 2u);
}

TEST(Asn1SigningCertId, CombinationRules) {
    Trovane::CBlob cert = asn1sys::pkiBlob("signer-rsa.der");
    Trovane::CBlob v1 = CadesUtils::CreateAttribute(cert, "1.3.14.3.2.26");
    Trovane::CBlob v2 = CadesUtils::CreateAttribute(cert, "2.16.840.1.101.3.4.2.1");
    COtherCertIDList others{
        OtherCertIDFromCertificate(cert, CAlgorithmIdentifierEx("2.16.840.1.101.3.4.2.3"), false)};
    Trovane::CBlob other = CAttrOtherSigningCertificate(others).get_value();
    struct Case {
        bool v1, v2, other;
        HRESULT strict, pair;  // allowEssPair false / true
        const char* winner;    // hash algorithm of the returned identifier
    };
    const Case cases[] = {
        {true, false, false, S_OK, S_OK, "1.3.14.3.2.26"},
        {false, true, false, S_OK, S_OK, "2.16.840.1.101.3.4.2.1"},
        {false, false, true, S_OK, kBadFormat, "2.16.840.1.101.3.4.2.3"},
        {true, true, false, kBadFormat, S_OK, "2.16.840.1.101.3.4.2.1"},
        {false, true, true, S_OK, S_OK, "2.16.840.1.101.3.4.2.1"},
        {true, false, true, kBadFormat, kBadFormat, nullptr},
        {true, true, true, kBadFormat, kBadFormat, nullptr},
        {false, false, false, CRYPT_E_NOT_FOUND, CRYPT_E_NOT_FOUND, nullptr},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<const char*, Trovane::CBlob>> list;
        if (c.v1)
            list.push_back({kOidSigningCertificate, v1});
        if (c.v2)
            list.push_back({kOidSigningCertificateV2, v2});
        if (c.other)
            list.push_back({kOidOtherSigningCertificate, other});
        Attrs attrs(list);
        for (bool pair : {false, true}) {
            COtherCertID id;
            HRESULT hr =
                hresultOf([&] { id = Trovane::PKI::GetSignerCertIdEx(&attrs.view, pair, false); });
            EXPECT_EQ(hr, pair ? c.pair : c.strict) << c.v1 << c.v2 << c.other << pair;
            if (hr == S_OK) {
                EXPECT_STREQ(
                    id.get_otherCertHash().get_otherHash()->get_hashAlgorithm().get_algorithm(),
                    c.winner);
            }
        }
        // Every combination is checked attribute by attribute against the same certificate.
        EXPECT_EQ(Trovane::PKI::CheckSignerCertIdEx(&attrs.view, cert, true), !list.empty());
        EXPECT_EQ(Trovane::PKI::CheckSignerCertIdEx(&attrs.view, cert, false), true);
    }
    // requireIssuerSerial: an other-signing-certificate without issuerSerial is refused.
    Attrs otherOnly({{kOidOtherSigningCertificate, other}});
    EXPECT_EQ(hresultOf([&] { Trovane::PKI::GetSignerCertIdEx(&otherOnly.view, false, true); }),
              kBadFormat);
    // Twice the same attribute, an empty certificate list: malformed.
    Attrs twice({{kOidSigningCertificateV2, v2}, {kOidSigningCertificateV2, v2}});
    EXPECT_EQ(hresultOf([&] { Trovane::PKI::CheckSignerCertIdEx(&twice.view, cert, true); }),
              kBadFormat);
    Attrs empty(
        {{kOidSigningCertificateV2, CAttrSigningCertificateV2(CESSCertIDv2List()).get_value()}});
    EXPECT_EQ(hresultOf([&] { Trovane::PKI::GetSignerCertIdEx(&empty.view, false, false); }),
              kBadFormat);
    EXPECT_EQ(hresultOf([&] { CadesUtils::CreateAttribute(Trovane::CBlob(), "1.3.14.3.2.26"); }),
              E_INVALIDARG);
    EXPECT_FALSE(Trovane::PKI::CheckSignerCertId(nullptr, 0, cert, false));
    ATL2::CCertContext none;
    unsigned int policyError = 7;
    EXPECT_EQ(IsCertChainValidForSignatureOnTimeNow(none, &policyError), E_FAIL);
    EXPECT_EQ(policyError, 0u);
}

// FindSignerCertIdEx answers as GetSignerCertIdEx does, but for its two expected refusals, no
// attribute and (issuerSerial required) a first entry without issuerSerial, which it gives as
// false instead of raising. The attributes are read in the same order: an entry that lacks
// issuerSerial decides before a refused combination behind it.
TEST(Asn1SigningCertId, FindAnswersTheExpectedRefusalsAndRaisesTheRest) {
    Trovane::CBlob cert = asn1sys::pkiBlob("signer-rsa.der");
    Trovane::CBlob v1 = CadesUtils::CreateAttribute(cert, "1.3.14.3.2.26");
    Trovane::CBlob v2 = CadesUtils::CreateAttribute(cert, "2.16.840.1.101.3.4.2.1");
    CESSCertIDList bareV1List{ESSCertIDFromCertificate(cert)};
    bareV1List.front().put_issuerSerial(nullptr);
    Trovane::CBlob bareV1 = CAttrSigningCertificate(bareV1List).get_value();
    CESSCertIDv2List bareV2List{
        ESSCertIDv2FromCertificate(cert, CAlgorithmIdentifierEx("2.16.840.1.101.3.4.2.1"))};
    bareV2List.front().put_issuerSerial(nullptr);
    Trovane::CBlob bareV2 = CAttrSigningCertificateV2(bareV2List).get_value();
    COtherCertIDList others{
        OtherCertIDFromCertificate(cert, CAlgorithmIdentifierEx("2.16.840.1.101.3.4.2.3"), false)};
    Trovane::CBlob bareOther = CAttrOtherSigningCertificate(others).get_value();
    Trovane::CBlob emptyV2 = CAttrSigningCertificateV2(CESSCertIDv2List()).get_value();
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, Trovane::CBlob>> attrs;
        bool lacks;  // the first entry read lacks issuerSerial
    } cases[] = {
        {"v1", {{kOidSigningCertificate, v1}}, false},
        {"v1 without issuerSerial", {{kOidSigningCertificate, bareV1}}, true},
        {"v2", {{kOidSigningCertificateV2, v2}}, false},
        {"v2 without issuerSerial", {{kOidSigningCertificateV2, bareV2}}, true},
        {"other without issuerSerial", {{kOidOtherSigningCertificate, bareOther}}, true},
        {"none", {}, false},
        {"v1 and v2", {{kOidSigningCertificate, v1}, {kOidSigningCertificateV2, v2}}, false},
        {"v1 without issuerSerial and other",
         {{kOidSigningCertificate, bareV1}, {kOidOtherSigningCertificate, bareOther}},
         true},
        {"v2 twice", {{kOidSigningCertificateV2, v2}, {kOidSigningCertificateV2, v2}}, false},
        {"v2 with no entry", {{kOidSigningCertificateV2, emptyV2}}, false},
    };
    for (const Case& c : cases) {
        Attrs attrs(c.attrs);
        for (bool require : {false, true}) {
            for (bool pair : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + (require ? ", issuerSerial required" : "") +
                             (pair ? ", ESS pair allowed" : ""));
                COtherCertID got;
                HRESULT raised = hresultOf(
                    [&] { got = Trovane::PKI::GetSignerCertIdEx(&attrs.view, pair, require); });
                const bool refused = c.attrs.empty() || (require && c.lacks);
                if (refused) {
                    EXPECT_EQ(raised, c.attrs.empty() ? CRYPT_E_NOT_FOUND : kBadFormat);
                }
                const unsigned char marker[20] = {0x11};
                COtherCertID found(Trovane::CBlob(marker, sizeof marker));
                const COtherCertID untouched = found;
                bool answer = false;
                HRESULT hr = hresultOf([&] {
                    answer = Trovane::PKI::FindSignerCertIdEx(&attrs.view, pair, require, found);
                });
                if (refused) {
                    EXPECT_EQ(hr, S_OK);
                    EXPECT_FALSE(answer);
                    EXPECT_TRUE(found == untouched);
                } else if (raised != S_OK) {
                    EXPECT_EQ(hr, raised);
                } else {
                    EXPECT_EQ(hr, S_OK);
                    EXPECT_TRUE(answer);
                    EXPECT_TRUE(found == got);
                }
            }
        }
    }
}

// The typed attribute values against the attributes openssl wrote.
TEST(Asn1SigningCertId, TypedAttributesOfOpensslSigner) {
    CAttributes attributes = cadesAttributes("signer-gost2012-256", "md_gost12_256");
    CAttributes copy;
    copy.decode(attributes.encode());
    ASSERT_EQ(copy.size(), attributes.size());
    EXPECT_TRUE(copy.front() == attributes.front());
    CAttrContentType type(attributes.find(kOidContentType)->begin()->get_value());
    EXPECT_STREQ(type.get_contentType(), "1.2.840.113549.1.7.1");
    CAttrMessageDigest digest(attributes.find(kOidMessageDigest)->begin()->get_value());
    EXPECT_EQ(digest.get_messageDigest().cbData(), 32u);
    CAttrSigningTime time(attributes.find(kOidSigningTime)->begin()->get_value());
    EXPECT_GE(time.get_time().year(), 2024u);
    CAttrSigningCertificateV2 v2(attributes.find(kOidSigningCertificateV2)->begin()->get_value());
    EXPECT_EQ(v2.get_policies(), nullptr);
    ASSERT_EQ(v2.get_certs().size(), 1u);
    EXPECT_NE(v2.get_certs().front().get_issuerSerial(), nullptr);

    CPolicyInformationList policies{CPolicyInformation("1.2.3.4")};
    v2.put_policies(&policies);
    CAttrSigningCertificateV2 read(v2.get_value());
    ASSERT_NE(read.get_policies(), nullptr);
    v2.put_policies(nullptr);
    EXPECT_EQ(CAttrSigningCertificateV2(v2.get_value()).get_policies(), nullptr);
    EXPECT_EQ(hresultOf([] { CAttrContentType("not an oid"); }), E_INVALIDARG);
    EXPECT_TRUE(CAttrMessageDigest().get_value().empty());

    // find and erase reach the first of two attributes of one type; decode replaces the list.
    CAttribute a(kOidContentType), b(kOidContentType);
    a.add(Trovane::CBlob(type.get_value()));
    b.add(CAttrValue("1.2.3", type.get_value()));
    EXPECT_TRUE(a != b);  // the oid of each value counts
    CAttributes two{a, b};
    EXPECT_TRUE(*two.find(kOidContentType) == a);
    two.erase(kOidContentType);
    EXPECT_TRUE(two.front() == b);
    two.decode(attributes.encode());
    EXPECT_EQ(two.size(), attributes.size());

    CCertificateValues values{asn1sys::pkiBlob("signer-rsa.der"),
                              asn1sys::pkiBlob("inter-rsa.der")};
    CCertificateValues back;
    back.decode(values.encode());
    EXPECT_TRUE(back == values);
    values.push_back(asn1sys::hexBlob("0500"));
    EXPECT_EQ(hresultOf([&] { values.encode(); }), (HRESULT)0x80093101);
}

namespace {

// A SEQUENCE OF the given encodings (together 256 octets or more), as a certificate-values
// attribute value carries them.
Trovane::CBlob SequenceOf(const std::vector<Trovane::CBlob>& elements) {
    Trovane::CBlob content;
    for (const Trovane::CBlob& e : elements) {
        content.append(e);
    }
    const size_t n = content.cbData();
    const unsigned char header[4] = {0x30, 0x82, (unsigned char)(n >> 8), (unsigned char)n};
    Trovane::CBlob out(header, sizeof header);
    out.append(content);
    return out;
}

}  // namespace

TEST(Asn1SigningCertId, CertificateValuesAreReadAsReceived) {
    Trovane::CBlob signer = asn1sys::pkiBlob("signer-rsa.der");
    Trovane::CBlob inter = asn1sys::pkiBlob("inter-rsa.der");
    // The signer certificate with its version written out as the default v1 (DER leaves it out):
    // a re-encoding of it would no longer be the certificate its issuer signed or its references
    // hash.
    Trovane::CBlob explicitV1 = signer;
    const std::vector<unsigned char> v3{0xA0, 0x03, 0x02, 0x01, 0x02};
    auto at = std::search(explicitV1.pbData(), explicitV1.pbData() + explicitV1.cbData(),
                          v3.begin(), v3.end());
    ASSERT_NE(at, explicitV1.pbData() + explicitV1.cbData());
    at[4] = 0x00;
    // The same inter certificate with one octet of its signature changed: same length, other bytes.
    Trovane::CBlob otherInter = inter;
    otherInter.pbData()[otherInter.cbData() - 1] ^= 0x01;

    struct Row {
        const char* name;
        std::vector<Trovane::CBlob> elements;
    } rows[] = {
        {"DER certificates", {signer, inter}},
        {"a certificate with an explicit default", {explicitV1, inter}},
        {"the same length, another certificate", {explicitV1, otherInter}},
        {"the first again", {signer, inter}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        CCertificateValues read;
        read.decode(SequenceOf(r.elements));
        ASSERT_EQ(read.size(), r.elements.size());
        auto it = read.begin();
        for (const Trovane::CBlob& e : r.elements) {
            EXPECT_TRUE(*it++ == e);
        }
        // The shared reading gives the same certificates, and the same bytes again (from another
        // buffer) share that reading rather than copying it.
        const Trovane::CBlob bytes = SequenceOf(r.elements);
        std::shared_ptr<const CCertificateValues> shared =
            CCertificateValues::read(bytes.pbData(), bytes.cbData());
        ASSERT_NE(shared, nullptr);
        EXPECT_TRUE(static_cast<const Trovane::CBlobList&>(*shared) == read);
        const Trovane::CBlob again = SequenceOf(r.elements);
        EXPECT_EQ(CCertificateValues::read(again.pbData(), again.cbData()).get(), shared.get());
    }
    // An element that is no certificate refuses the value, also after a good value of its length.
    Trovane::CBlob good = SequenceOf({inter});
    Trovane::CBlob bad = SequenceOf({otherInter});
    bad.pbData()[4] = 0x31;  // the certificate's outer SEQUENCE made a SET
    CCertificateValues kept{signer};
    kept.decode(good);
    EXPECT_EQ(hresultOf([&] { kept.decode(bad); }), (HRESULT)0x80093101);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept.front() == inter);
    EXPECT_EQ(hresultOf([&] { CCertificateValues::read(bad.pbData(), bad.cbData()); }),
              (HRESULT)0x80093101);
}
