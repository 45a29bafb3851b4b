// RFC 3161 requests, responses and tokens: what openssl ts writes is read here field for field
// against its own text form and verified; tokens signed here verify with openssl ts; requests
// travel both ways; hostile and tampered inputs are refused and leave the object as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

// OpenSSL's headers come before the CryptoAPI names that shadow theirs.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/ts.h>
#include <openssl/x509v3.h>

#include "asn1/signing_cert_id.h"
#include "der_edit.h"
#include "support/work.h"
#include "tsp/client.h"
#include "tsp/tsp_messages.h"
#include "tsp_token_util.h"

using namespace tsp_token;
using Trovane::ASN1::CAlgorithmIdentifierEx;
using Trovane::ASN1::CAttribute;
using Trovane::ASN1::CAttributes;
using Trovane::ASN1::CBigInteger;
using Trovane::ASN1::CGeneralName;
using Trovane::PKI::TSP::AccuracyMicroseconds;
using Trovane::PKI::TSP::CAccuracy;
using Trovane::PKI::TSP::CRequest;
using Trovane::PKI::TSP::CResponse;
using Trovane::PKI::TSP::CToken;

namespace {

const char kSigningCertificate[] = "1.2.840.113549.1.9.16.2.12";
const char kSigningCertificateV2[] = "1.2.840.113549.1.9.16.2.47";

// Every field openssl prints of a TSTInfo, compared with what the token holds.
void expectFieldsAsOpensslPrints(const CToken& token, const std::string& textForm) {
    std::map<std::string, std::string> f = fields(textForm);
    EXPECT_EQ(f["Version"], std::to_string(token.get_version()));
    EXPECT_EQ(f["Policy OID"], oidName(token.get_policy()));
    EXPECT_EQ(f["Hash Algorithm"], oidName(token.get_hashAlgorithm().get_algorithm()));
    EXPECT_EQ(f["Message data"], hex(token.get_hashedMessage()));
    EXPECT_EQ(f["Serial number"],
              integerText(token.get_serialNumber().pbData(), token.get_serialNumber().cbData()));
    EXPECT_EQ(f["Time stamp"], timeText(token.get_genTimeZ()));
    const CAccuracy* a = token.get_accuracy();
    if (a == nullptr) {
        EXPECT_EQ(f["Accuracy"], "unspecified");
    } else {
        auto part = [](uint32_t v, const char* unit) {
            return (v != 0 ? integerText(v) : std::string("unspecified")) + " " + unit;
        };
        EXPECT_EQ(f["Accuracy"], part(a->seconds, "seconds") + ", " + part(a->millis, "millis") +
                                     ", " + part(a->micros, "micros"));
    }
    EXPECT_EQ(f["Ordering"], token.get_ordering() ? "yes" : "no");
    const CBigInteger* nonce = token.get_nonce();
    EXPECT_EQ(f["Nonce"], nonce ? integerText(nonce->pbData(), nonce->cbData()) : "unspecified");
    const CGeneralName* tsa = token.get_tsa();
    EXPECT_EQ(f["TSA"], tsa ? nameText(tsa->encode()) : "unspecified");
}

const CAttribute* findAttribute(const CAttributes* list, const char* oid) {
    if (list == nullptr) {
        return nullptr;
    }
    for (const CAttribute& a : *list) {
        if (std::string(a.get_oid()) == oid) {
            return &a;
        }
    }
    return nullptr;
}

CBlob der(const char* cert) {
    return blob(trv_test::pki_bytes(std::string(cert) + ".der"));
}

}  // namespace

// Replies of openssl ts -reply (RSA and GOST 2012-256, with and without nonce) decode to exactly
// the fields openssl prints, verify with the authority's certificate only, and encode back to the
// same bytes.
TEST(TspResponse, OpensslRepliesReadAsOpensslPrintsThemAndVerify) {
    for (const Tsa& t : kTsas) {
        for (bool nonce : {true, false}) {
            SCOPED_TRACE(std::string(t.fam) + (nonce ? " nonce" : " no nonce"));
            std::string name = std::string("reply-") + t.fam + (nonce ? "-n" : "");
            CBlob reply = opensslReply(t, name, nonce ? "" : "-no_nonce");
            ASSERT_FALSE(reply.empty());

            CResponse response;
            ASSERT_EQ(hresult([&] { response.decode(reply); }), S_OK);
            EXPECT_EQ(response.get_status().get_pkiStatus(), Trovane::ASN1::pkiStatusGranted);
            const CToken* token = response.get_timeStampToken();
            ASSERT_NE(token, nullptr);
            expectFieldsAsOpensslPrints(
                *token, capture("ts -reply -in '" + path(name + ".tsr") + "' -text"));
            EXPECT_EQ(token->get_nonce() != nullptr, nonce);
            EXPECT_STREQ(token->get_policy(), "2.999.1.1");

            // The imprint is the query's.
            CRequest query;
            query.decode(file(name + ".tsq"));
            EXPECT_EQ(token->get_hashedMessage(), query.get_hashedMessage());
            EXPECT_STREQ(token->get_hashAlgorithm().get_algorithm(), t.hashOid);

            // Signer, signed attributes and certificates as the authority sent them.
            CBlob tsaCert = der(t.cert);
            EXPECT_TRUE(token->verify(tsaCert));
            EXPECT_FALSE(token->verify(der("signer-rsa")));
            EXPECT_NE(findAttribute(token->get_signedAttributes(), std::string(t.fam) == "rsa"
                                                                       ? kSigningCertificateV2
                                                                       : kSigningCertificate),
                      nullptr);
            EXPECT_EQ(token->get_unsignedAttributes(), nullptr);
            ASSERT_NE(token->get_certificates(), nullptr);
            bool found = false;
            for (const CBlob& c : *token->get_certificates()) {
                found = found || c == tsaCert;
            }
            EXPECT_TRUE(found);
            EXPECT_GT(token->get_signerInfo().get_signature().cbData(), 0u);

            // The bare token is the one inside the reply, byte for byte.
            EXPECT_EQ(token->encode(), file(name + ".tst"));
            EXPECT_EQ(response.encode(), reply);
            CToken bare;
            bare.decode(file(name + ".tst"));
            EXPECT_TRUE(bare.verify(tsaCert));
            EXPECT_STREQ(bare.get_genTimeZ(), token->get_genTimeZ());
        }
    }
}

// A query for a policy the authority does not serve is refused: status rejection with the
// failure bit unacceptedPolicy, no token.
TEST(TspResponse, RejectionCarriesItsFailureBitAndNoToken) {
    CBlob reply = opensslReply(kTsas[0], "rejected", "-tspolicy 1.2.3.4.5");
    CResponse response;
    ASSERT_EQ(hresult([&] { response.decode(reply); }), S_OK);
    EXPECT_EQ(response.get_status().get_pkiStatus(), Trovane::ASN1::pkiStatusRejection);
    EXPECT_TRUE(response.get_status().get_failureInfo().get_bit(15));  // unacceptedPolicy
    EXPECT_EQ(response.get_timeStampToken(), nullptr);
    EXPECT_EQ(response.encode(), reply);

    // A default response is a bare rejection.
    CBlob rejection = CResponse().encode();
    const unsigned char expected[] = {0x30, 0x05, 0x30, 0x03, 0x02, 0x01, 0x02};
    EXPECT_EQ(rejection, CBlob(expected, sizeof expected));
}

// Queries of openssl ts -query read here as openssl prints them and encode to the same bytes; a
// request made here is read by openssl and answered by its authority with the same imprint and
// nonce.
TEST(TspRequest, TravelsBothWaysWithOpenssl) {
    struct Case {
        const char* options;
        bool nonce, policy;
    } cases[] = {
        {"", true, false}, {"-no_nonce", false, false}, {"-tspolicy 2.999.1.2", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        opensslReply(kTsas[0], "query", c.options);
        CBlob encoded = file("query.tsq");
        CRequest request;
        request.decode(encoded);
        std::map<std::string, std::string> f =
            fields(capture("ts -query -in '" + path("query.tsq") + "' -text"));
        EXPECT_EQ(f["Version"], std::to_string(request.get_version()));
        EXPECT_EQ(f["Hash Algorithm"], oidName(request.get_hashAlgorithm().get_algorithm()));
        EXPECT_EQ(f["Message data"], hex(request.get_hashedMessage()));
        EXPECT_EQ(f["Policy OID"], c.policy ? request.get_reqPolicy() : "unspecified");
        ASSERT_EQ(request.get_nonce() != nullptr, c.nonce);
        if (c.nonce) {
            EXPECT_EQ(f["Nonce"],
                      integerText(request.get_nonce()->pbData(), request.get_nonce()->cbData()));
        }
        EXPECT_EQ(f["Certificate required"], request.get_certReq() ? "yes" : "no");
        EXPECT_EQ(request.get_extensions(), nullptr);
        EXPECT_EQ(request.encode(), encoded);
    }

    // Made here: openssl reads it and its authority answers it.
    const unsigned char hash[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    const unsigned char nonceBytes[] = {0x00, 0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34};
    CRequest mine(CAlgorithmIdentifierEx("2.16.840.1.101.3.4.2.1"), CBlob(hash, sizeof hash), true);
    mine.put_reqPolicy("2.999.1.2");
    CBigInteger nonce(nonceBytes, sizeof nonceBytes);
    mine.put_nonce(&nonce);
    Trovane::ASN1::CExtensions none;
    mine.put_extensions(&none);  // empty: not written
    write("mine.tsq", mine.encode());
    std::map<std::string, std::string> f =
        fields(capture("ts -query -in '" + path("mine.tsq") + "' -text"));
    EXPECT_EQ(f["Policy OID"], "2.999.1.2");
    EXPECT_EQ(f["Message data"], hex(CBlob(hash, sizeof hash)));
    EXPECT_EQ(f["Nonce"], "0x9ABCDEF01234");
    EXPECT_EQ(f["Certificate required"], "yes");
    CRequest mineRead;
    mineRead.decode(mine.encode());
    EXPECT_EQ(mineRead.get_extensions(), nullptr);
    EXPECT_EQ(*mineRead.get_nonce(), nonce);
    ASSERT_TRUE(net_test::openssl_tsa_reply(
        "rsa", "-queryfile '" + path("mine.tsq") + "' -out '" + path("mine.tsr") + "'"));
    CResponse response;
    response.decode(file("mine.tsr"));
    ASSERT_NE(response.get_timeStampToken(), nullptr);
    EXPECT_EQ(response.get_timeStampToken()->get_hashedMessage(), CBlob(hash, sizeof hash));
    ASSERT_NE(response.get_timeStampToken()->get_nonce(), nullptr);
    EXPECT_EQ(*response.get_timeStampToken()->get_nonce(), nonce);
    EXPECT_STREQ(response.get_timeStampToken()->get_policy(), "2.999.1.2");

    // A request without options writes none of them; a policy that is no OID fails in encode.
    CRequest plain(CAlgorithmIdentifierEx("2.16.840.1.101.3.4.2.1"), CBlob(hash, sizeof hash),
                   false);
    CRequest read;
    read.decode(plain.encode());
    EXPECT_EQ(read.get_reqPolicy(), nullptr);
    EXPECT_EQ(read.get_nonce(), nullptr);
    EXPECT_EQ(read.get_extensions(), nullptr);
    EXPECT_FALSE(read.get_certReq());
    plain.put_reqPolicy("not an oid");
    EXPECT_EQ(hresult([&] { plain.encode(); }), E_INVALIDARG);
}

// Tokens signed here (RSA and GOST 2012-256, with the signing-certificate attribute openssl asks
// for) verify with openssl ts -verify against the PKI's roots, and read back field for field.
TEST(TspToken, SignedHereVerifiesWithOpenssl) {
    for (const Tsa& t : kTsas) {
        SCOPED_TRACE(t.fam);
        msg_test::Signer signer(t.key);
        ASSERT_NE(signer.prov, 0u);
        CBlob cert = der(t.cert);
        write("data.txt", text("the data stamped"));
        std::string digest =
            capture("dgst -" + std::string(t.md) + " -binary '" + path("data.txt") + "'");
        CBlob imprint = text(digest);
        const unsigned char serialBytes[] = {0x01, 0x23, 0x45, 0x67, 0x89};
        CToken token("2.999.1.7", CAlgorithmIdentifierEx(t.hashOid), imprint,
                     CBigInteger(serialBytes, sizeof serialBytes),
                     Trovane::CDateTime(2026, 12, 14, 18, 30, 5, 250), true);
        CAccuracy accuracy{1, 500, 0};
        token.put_accuracy(&accuracy);
        const unsigned char nonceBytes[] = {0x7F, 0x01};
        CBigInteger nonce(nonceBytes, sizeof nonceBytes);
        token.put_nonce(&nonce);
        PCCERT_CONTEXT ctx = signer.cert.get();
        CGeneralName tsa;
        tsa.put_directoryName(
            CBlob(ctx->pCertInfo->Subject.pbData, ctx->pCertInfo->Subject.cbData));
        token.put_tsa(&tsa);
        CAttributes attributes;
        CAttribute signingCert(std::string(t.certIdHash) == "1.3.14.3.2.26"
                                   ? kSigningCertificate
                                   : kSigningCertificateV2);
        signingCert.add(CadesUtils::CreateAttribute(cert, t.certIdHash));
        attributes.push_back(signingCert);
        token.put_signedAttributes(&attributes);
        Trovane::CBlobList certs{cert};
        token.put_certificates(&certs);
        EXPECT_EQ(hresult([&] { token.encode(); }), E_FAIL);  // built, not signed yet

        token.sign(signer.prov, AT_KEYEXCHANGE, cert, CAlgorithmIdentifierEx(t.hashOid));
        CBlob encoded = token.encode();
        write("mine.tst", encoded);
        EXPECT_TRUE(net_test::openssl("ts -verify -data '" + path("data.txt") + "' -in '" +
                                      path("mine.tst") + "' -token_in -CAfile chain-" + t.fam +
                                      ".pem"));
        EXPECT_TRUE(token.verify(cert));
        EXPECT_STREQ(token.get_genTimeZ(), "20261214183005.25Z");

        CToken read;
        read.decode(encoded);
        expectFieldsAsOpensslPrints(
            read, capture("ts -reply -in '" + path("mine.tst") + "' -token_in -text"));
        EXPECT_STREQ(read.get_genTimeZ(), "20261214183005.25Z");
        EXPECT_EQ(*read.get_accuracy(), accuracy);
        EXPECT_TRUE(read.get_ordering());
        EXPECT_EQ(read.get_serialNumber(), token.get_serialNumber());
        EXPECT_EQ(*read.get_tsa(), tsa);
        EXPECT_TRUE(read.verify(cert));
        EXPECT_EQ(read.get_signerInfo(), token.get_signerInfo());
        ASSERT_NE(read.get_certificates(), nullptr);
        EXPECT_EQ(*read.get_certificates(), certs);
        EXPECT_NE(findAttribute(read.get_signedAttributes(), signingCert.get_oid()), nullptr);

        // Changed after signing: the token as signed comes back until it is signed again.
        token.put_nonce(nullptr);
        EXPECT_EQ(token.encode(), encoded);
        token.sign(signer.prov, AT_KEYEXCHANGE, cert, CAlgorithmIdentifierEx(t.hashOid));
        CToken resigned;
        resigned.decode(token.encode());
        EXPECT_EQ(resigned.get_nonce(), nullptr);

        // Changed after decoding: no whole encoding, never the inner content.
        read.put_nonce(nullptr);
        EXPECT_EQ(hresult([&] { read.encode(); }), E_FAIL);
        CResponse carrying;
        carrying.put_timeStampToken(&read);
        EXPECT_EQ(hresult([&] { carrying.encode(); }), E_FAIL);
        EXPECT_TRUE(read.verify(cert));  // the message as it was decoded
    }
}

// A token read before answers only for its exact bytes: one octet changed in the serial number or
// in the signature reads as what it now is, and a token changed after it was read leaves the next
// read of the same bytes as they were.
TEST(TspToken, ReadAgainOnlyForTheSameBytes) {
    msg_test::Signer signer(kTsas[0].key);
    ASSERT_NE(signer.prov, 0u);
    CBlob cert = der(kTsas[0].cert);
    const unsigned char serialBytes[] = {0x5A, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    CToken token("2.999.1.3", CAlgorithmIdentifierEx("2.16.840.1.101.3.4.2.1"), CBlob(32),
                 CBigInteger(serialBytes, sizeof serialBytes),
                 Trovane::CDateTime(2026, 12, 16, 6, 0, 0), false);
    const unsigned char nonceBytes[] = {0x7F, 0x02};
    CBigInteger nonce(nonceBytes, sizeof nonceBytes);
    token.put_nonce(&nonce);
    token.sign(signer.prov, AT_KEYEXCHANGE, cert, CAlgorithmIdentifierEx("2.16.840.1.101.3.4.2.1"));
    const CBlob encoded = token.encode();
    CToken first;
    ASSERT_EQ(hresult([&] { first.decode(encoded); }), S_OK);
    ASSERT_TRUE(first.verify(cert));
    first.put_nonce(nullptr);  // a change of the copy read, not of what a later read gives

    const std::vector<unsigned char> serial(serialBytes, serialBytes + sizeof serialBytes);
    const auto at = std::search(encoded.pbData(), encoded.pbData() + encoded.cbData(),
                                serial.begin(), serial.end());
    ASSERT_NE(at, encoded.pbData() + encoded.cbData());
    const size_t serialEnd = static_cast<size_t>(at - encoded.pbData()) + serial.size() - 1;
    struct Case {
        const char* what;
        size_t offset;  // of the octet changed; the encoding's length for none
    } cases[] = {
        {"the same bytes", encoded.cbData()},
        {"serial number", serialEnd},
        {"signature", encoded.cbData() - 1},
        {"the same bytes again", encoded.cbData()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CBlob bytes(encoded);
        if (c.offset < bytes.cbData()) {
            bytes.pbData()[c.offset] ^= 0x01;
        }
        // Read first by a token decoded afresh elsewhere, then again after the one read before.
        CToken read;
        ASSERT_EQ(hresult([&] { read.decode(bytes); }), S_OK);
        CBigInteger expectedSerial(serialBytes, sizeof serialBytes);
        if (c.offset == serialEnd) {
            std::vector<unsigned char> changed(serial);
            changed.back() ^= 0x01;
            expectedSerial = CBigInteger(changed.data(), changed.size());
        }
        EXPECT_EQ(read.get_serialNumber(), expectedSerial);
        ASSERT_NE(read.get_nonce(), nullptr);
        EXPECT_EQ(*read.get_nonce(), nonce);
        EXPECT_EQ(read.verify(cert), c.offset == encoded.cbData());
        EXPECT_EQ(read.get_signerInfo() == token.get_signerInfo(),
                  c.offset != encoded.cbData() - 1);
    }
}

// Reads of the same bytes share the values a token is mostly made of (its signer, certificates,
// TSTInfo fields, authority's name, accuracy, nonce and encoding) rather than copying them, and the
// attribute arrays as the platform read them; a change made to one read stays its own. The first
// read of bytes never met before keeps nothing for later reads: they share from the second on.
TEST(TspToken, ReadsOfTheSameBytesShareTheirValues) {
    msg_test::Signer signer(kTsas[0].key);
    ASSERT_NE(signer.prov, 0u);
    CBlob cert = der(kTsas[0].cert);
    const unsigned char serialBytes[] = {0x5A, 0x12};
    CToken token("2.999.1.3", CAlgorithmIdentifierEx("2.16.840.1.101.3.4.2.1"), CBlob(32),
                 CBigInteger(serialBytes, sizeof serialBytes),
                 Trovane::CDateTime(2026, 12, 16, 7, 0, 0), false);
    Trovane::CBlobList certs;
    certs.push_back(cert);
    token.put_certificates(&certs);
    CAccuracy accuracy{2, 0, 0};
    token.put_accuracy(&accuracy);
    const unsigned char nonceBytes[] = {0x7F, 0x03};
    CBigInteger nonce(nonceBytes, sizeof nonceBytes);
    token.put_nonce(&nonce);
    PCCERT_CONTEXT ctx = signer.cert.get();
    CGeneralName tsa;
    tsa.put_directoryName(CBlob(ctx->pCertInfo->Subject.pbData, ctx->pCertInfo->Subject.cbData));
    token.put_tsa(&tsa);
    token.sign(signer.prov, AT_KEYEXCHANGE, cert, CAlgorithmIdentifierEx("2.16.840.1.101.3.4.2.1"));
    const CBlob encoded = token.encode();
    CToken first, a, b;
    ASSERT_EQ(hresult([&] { first.decode(encoded); }), S_OK);
    ASSERT_EQ(hresult([&] { a.decode(encoded); }), S_OK);
    ASSERT_EQ(hresult([&] { b.decode(encoded); }), S_OK);
    ASSERT_NE(first.get_certificates(), nullptr);
    EXPECT_NE(first.get_certificates(), a.get_certificates());
    EXPECT_EQ(*first.get_certificates(), *a.get_certificates());
    EXPECT_EQ(first.get_serialNumber(), a.get_serialNumber());
    EXPECT_TRUE(a.get_attributesAsRead());
    EXPECT_EQ(&a.get_signerInfo(), &b.get_signerInfo());
    ASSERT_NE(a.get_certificates(), nullptr);
    EXPECT_EQ(a.get_certificates(), b.get_certificates());
    EXPECT_EQ(a.get_signedAttributesAsRead(), b.get_signedAttributesAsRead());
    EXPECT_EQ(&a.get_serialNumber(), &b.get_serialNumber());
    EXPECT_EQ(&a.get_hashedMessage(), &b.get_hashedMessage());
    EXPECT_EQ(a.get_policy(), b.get_policy());
    ASSERT_NE(a.get_tsa(), nullptr);
    EXPECT_EQ(a.get_tsa(), b.get_tsa());
    ASSERT_NE(a.get_accuracy(), nullptr);
    EXPECT_EQ(a.get_accuracy(), b.get_accuracy());
    ASSERT_NE(a.get_nonce(), nullptr);
    EXPECT_EQ(a.get_nonce(), b.get_nonce());
    CToken copy(a);
    EXPECT_EQ(copy.get_tsa(), a.get_tsa());
    EXPECT_EQ(copy.encode(), encoded);
    EXPECT_TRUE(a.verify(cert));

    a.put_certificates(nullptr);
    a.put_unsignedAttributes(nullptr);
    a.put_tsa(nullptr);
    a.put_nonce(nullptr);
    CAccuracy other{0, 1, 0};
    a.put_accuracy(&other);
    EXPECT_EQ(a.get_certificates(), nullptr);
    EXPECT_EQ(a.get_tsa(), nullptr);
    EXPECT_EQ(a.get_nonce(), nullptr);
    EXPECT_EQ(*a.get_accuracy(), other);
    EXPECT_FALSE(a.get_attributesAsRead());
    EXPECT_EQ(hresult([&] { a.encode(); }), E_FAIL);  // changed after decoding: no encoding
    ASSERT_NE(b.get_certificates(), nullptr);
    EXPECT_EQ(b.get_certificates()->front(), cert);
    ASSERT_NE(b.get_tsa(), nullptr);
    EXPECT_EQ(*b.get_tsa(), tsa);
    ASSERT_NE(b.get_nonce(), nullptr);
    EXPECT_EQ(*b.get_nonce(), nonce);
    EXPECT_EQ(*b.get_accuracy(), accuracy);
    EXPECT_EQ(b.encode(), encoded);
    EXPECT_EQ(copy.encode(), encoded);
    EXPECT_TRUE(b.get_attributesAsRead());
    EXPECT_TRUE(b.verify(cert));
}

// Decoding leaves the signer and its attribute lists as values to the first reader that asks (a
// verification reads the platform's arrays and never asks): the signer is read then, once for
// every copy and later read of the same bytes, and changing one list keeps the other as read.
TEST(TspToken, SignerAndAttributeValuesAreReadWhenFirstAsked) {
    msg_test::Signer signer(kTsas[0].key);
    ASSERT_NE(signer.prov, 0u);
    CBlob cert = der(kTsas[0].cert);
    const unsigned char serialBytes[] = {0x5A, 0x13, 0x77};
    CToken token("2.999.1.3", CAlgorithmIdentifierEx("2.16.840.1.101.3.4.2.1"), CBlob(32),
                 CBigInteger(serialBytes, sizeof serialBytes),
                 Trovane::CDateTime(2026, 12, 17, 5, 20, 0), false);
    CAttribute signingCert(kSigningCertificateV2);
    signingCert.add(CadesUtils::CreateAttribute(cert, "2.16.840.1.101.3.4.2.1"));
    CAttributes attributes;
    attributes.push_back(signingCert);
    token.put_signedAttributes(&attributes);
    token.sign(signer.prov, AT_KEYEXCHANGE, cert, CAlgorithmIdentifierEx("2.16.840.1.101.3.4.2.1"));
    const CBlob encoded = token.encode();

    // Met once before: the reads below share what is read when first asked.
    CToken first;
    ASSERT_EQ(hresult([&] { first.decode(encoded); }), S_OK);
    CToken read;
    ASSERT_EQ(hresult([&] { read.decode(encoded); }), S_OK);
    EXPECT_TRUE(read.verify(cert));
    uint64_t before = trv::work::Read(trv::work::Event::kAsn1ItemsDecoded);
    EXPECT_EQ(read.get_signerInfo(), token.get_signerInfo());
    // Read now, not by decode.
    EXPECT_GT(trv::work::Read(trv::work::Event::kAsn1ItemsDecoded), before);
    CToken copy(read), again;
    ASSERT_EQ(hresult([&] { again.decode(encoded); }), S_OK);
    before = trv::work::Read(trv::work::Event::kAsn1ItemsDecoded);
    EXPECT_EQ(&copy.get_signerInfo(), &read.get_signerInfo());
    EXPECT_EQ(&again.get_signerInfo(), &read.get_signerInfo());
    EXPECT_EQ(trv::work::Read(trv::work::Event::kAsn1ItemsDecoded), before);

    const CAttributes* signedAttributes = read.get_signedAttributes();
    ASSERT_NE(signedAttributes, nullptr);
    EXPECT_NE(findAttribute(signedAttributes, kSigningCertificateV2), nullptr);
    EXPECT_EQ(copy.get_signedAttributes(), signedAttributes);
    EXPECT_EQ(read.get_unsignedAttributes(), nullptr);
    copy.put_unsignedAttributes(&attributes);
    EXPECT_FALSE(copy.get_attributesAsRead());
    ASSERT_NE(copy.get_signedAttributes(), nullptr);
    EXPECT_EQ(copy.get_signedAttributes()->size(), signedAttributes->size());
    EXPECT_NE(findAttribute(copy.get_signedAttributes(), kSigningCertificateV2), nullptr);
    ASSERT_NE(copy.get_unsignedAttributes(), nullptr);
    EXPECT_EQ(read.get_unsignedAttributes(), nullptr);
    EXPECT_TRUE(read.get_attributesAsRead());
    EXPECT_EQ(read.get_signedAttributes(), signedAttributes);
}

// Accuracy: components stay as given, absent ones are not written, and the whole accuracy does
// not wrap past 71 minutes.
TEST(TspToken, AccuracyComponents) {
    msg_test::Signer signer(kTsas[0].key);
    ASSERT_NE(signer.prov, 0u);
    CBlob cert = der(kTsas[0].cert);
    const unsigned char one = 1;
    struct Case {
        CAccuracy accuracy;
        const char* printed;
    } cases[] = {
        {{0, 500, 0}, "unspecified seconds, 0x01F4 millis, unspecified micros"},
        {{0, 0, 0}, "unspecified seconds, unspecified millis, unspecified micros"},
        {{7200, 0, 1}, "0x1C20 seconds, unspecified millis, 0x01 micros"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.printed);
        CToken token("2.999.1.1", CAlgorithmIdentifierEx("2.16.840.1.101.3.4.2.1"), CBlob(32),
                     CBigInteger(&one, 1), Trovane::CDateTime(2026, 1, 1, 0, 0, 0), false);
        token.put_accuracy(&c.accuracy);
        token.sign(signer.prov, AT_KEYEXCHANGE, cert,
                   CAlgorithmIdentifierEx("2.16.840.1.101.3.4.2.1"));
        write("acc.tst", token.encode());
        EXPECT_EQ(
            fields(capture("ts -reply -in '" + path("acc.tst") + "' -token_in -text"))["Accuracy"],
            c.printed);
        CToken read;
        read.decode(token.encode());
        ASSERT_NE(read.get_accuracy(), nullptr);
        EXPECT_EQ(*read.get_accuracy(), c.accuracy);
    }
    EXPECT_NE((CAccuracy{1, 0, 0}), (CAccuracy{0, 1000, 0}));

    // A token with no policy cannot be signed; nothing of it changes.
    CToken empty;
    EXPECT_EQ(hresult([&] {
                  empty.sign(signer.prov, AT_KEYEXCHANGE, cert,
                             CAlgorithmIdentifierEx("2.16.840.1.101.3.4.2.1"));
              }),
              E_INVALIDARG);
    EXPECT_EQ(hresult([&] { empty.encode(); }), E_FAIL);
    EXPECT_EQ(hresult([&] { empty.verify(cert); }), E_FAIL);

    EXPECT_EQ(AccuracyMicroseconds(CAccuracy{1, 0, 0}),
              AccuracyMicroseconds(CAccuracy{0, 1000, 0}));
    EXPECT_EQ(AccuracyMicroseconds(CAccuracy{7200, 3, 4}), 7200003004ull);
    EXPECT_EQ(AccuracyMicroseconds(CAccuracy{0xFFFFFFFFu, 999, 999}), 4294967295999999ull);
}

namespace {

// DER of a SEQUENCE around the given contents.
CBlob sequence(const CBlob& contents) {
    std::vector<unsigned char> out{0x30};
    size_t n = contents.cbData();
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else {
        out.insert(out.end(),
                   {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
    }
    out.insert(out.end(), contents.pbData(), contents.pbData() + n);
    return blob(out);
}

CBlob concat(const CBlob& a, const CBlob& b) {
    CBlob out(a);
    out.append(b.pbData(), b.cbData());
    return out;
}

// A SignedData made by openssl cms over the file, of the given content type ("" for data).
CBlob cmsSigned(const std::string& in, const std::string& contentType, bool detached) {
    std::string out = in + ".p7";
    EXPECT_TRUE(net_test::openssl(
        "cms -sign -binary -outform DER -signer tsa-rsa.pem -inkey tsa-rsa.key.pem -md sha256 " +
        std::string(detached ? "" : "-nodetach ") +
        (contentType.empty() ? "" : "-econtent_type " + contentType + " ") + "-in '" + path(in) +
        "' -out '" + path(out) + "'"));
    return file(out);
}

// The TSTInfo of a token with its authority's name replaced by an otherName.
CBlob withOtherNameTsa(const CBlob& tstInfo) {
    const unsigned char* p = tstInfo.pbData();
    TS_TST_INFO* info = d2i_TS_TST_INFO(nullptr, &p, static_cast<long>(tstInfo.cbData()));
    EXPECT_NE(info, nullptr);
    GENERAL_NAME* name = GENERAL_NAME_new();
    ASN1_TYPE* value = ASN1_TYPE_new();
    ASN1_TYPE_set(value, V_ASN1_NULL, nullptr);
    GENERAL_NAME_set0_othername(name, OBJ_txt2obj("1.2.3.4", 1), value);
    TS_TST_INFO_set_tsa(info, name);
    GENERAL_NAME_free(name);
    unsigned char* der = nullptr;
    int n = i2d_TS_TST_INFO(info, &der);
    CBlob out(der, static_cast<size_t>(n));
    OPENSSL_free(der);
    TS_TST_INFO_free(info);
    return out;
}

}  // namespace

// Tokens whose content openssl cms wrapped differently: one more OCTET STRING reads the same, a
// name of the authority the name class does not hold leaves the token usable without it, and an
// algorithm the platform does not know is reported by verify, not taken for a bad signature.
TEST(TspToken, ContentFormsOfOtherSigners) {
    CBlob reply = opensslReply(kTsas[0], "forms", "");
    CToken reference;
    reference.decode(file("forms.tst"));
    ASSERT_TRUE(net_test::openssl("cms -verify -noverify -binary -inform DER -in '" +
                                  path("forms.tst") + "' -out '" + path("tstinfo.der") + "'"));
    CBlob tstInfo = file("tstinfo.der");
    const char* tstType = "1.2.840.113549.1.9.16.1.4";
    CBlob cert = der("tsa-rsa");

    write("wrapped.der", Trovane::ASN1::toOctetString(tstInfo));
    CToken wrapped;
    ASSERT_EQ(hresult([&] { wrapped.decode(cmsSigned("wrapped.der", tstType, false)); }), S_OK);
    EXPECT_EQ(wrapped.get_serialNumber(), reference.get_serialNumber());
    EXPECT_EQ(wrapped.get_hashedMessage(), reference.get_hashedMessage());
    EXPECT_STREQ(wrapped.get_genTimeZ(), reference.get_genTimeZ());
    EXPECT_EQ(*wrapped.get_tsa(), *reference.get_tsa());

    write("othername.der", withOtherNameTsa(tstInfo));
    CToken otherName;
    ASSERT_EQ(hresult([&] { otherName.decode(cmsSigned("othername.der", tstType, false)); }), S_OK);
    EXPECT_EQ(otherName.get_tsa(), nullptr);
    EXPECT_EQ(otherName.get_serialNumber(), reference.get_serialNumber());
    EXPECT_TRUE(otherName.verify(cert));

    // Two signers: read, but not one token signature to verify. No certificates and no
    // unsigned attributes: null lists, not empty ones.
    ASSERT_TRUE(net_test::openssl(
        "cms -sign -binary -outform DER -nodetach -nocerts -signer tsa-rsa.pem -inkey "
        "tsa-rsa.key.pem -signer tsa-gost.pem -inkey tsa-gost.key.pem -econtent_type "
        "1.2.840.113549.1.9.16.1.4 -in '" +
        path("tstinfo.der") + "' -out '" + path("two.p7") + "'"));
    CToken two;
    ASSERT_EQ(hresult([&] { two.decode(file("two.p7")); }), S_OK);
    EXPECT_FALSE(two.verify(cert));
    EXPECT_EQ(two.get_certificates(), nullptr);
    EXPECT_EQ(two.get_unsignedAttributes(), nullptr);
    EXPECT_NE(two.get_signedAttributes(), nullptr);

    ASSERT_TRUE(net_test::openssl(
        "cms -sign -binary -outform DER -nodetach -signer tsa-rsa.pem -inkey tsa-rsa.key.pem "
        "-md sha3-256 -econtent_type 1.2.840.113549.1.9.16.1.4 -in '" +
        path("tstinfo.der") + "' -out '" + path("sha3.p7") + "'"));
    CToken unknown;
    ASSERT_EQ(hresult([&] { unknown.decode(file("sha3.p7")); }), S_OK);
    EXPECT_EQ(unknown.get_serialNumber(), reference.get_serialNumber());
    EXPECT_EQ(hresult([&] { unknown.verify(cert); }), CRYPT_E_UNKNOWN_ALGO);
}

// Hostile and tampered inputs: each decoder answers with its error and keeps what it held.
TEST(TspMessages, HostileInputsAreRefusedAndLeaveTheObjectWhole) {
    CBlob reply = opensslReply(kTsas[1], "good", "");
    CBlob token = file("good.tst");
    CBlob query = file("good.tsq");
    write("data.bin", text("not a time-stamp"));
    CBlob dataSigned = cmsSigned("data.bin", "", false);
    // A content type that begins as TSTInfo's and runs on.
    CBlob longerType = cmsSigned("data.bin", "1.2.840.113549.1.9.16.1.4.77", false);
    CBlob detached = cmsSigned("data.bin", "1.2.840.113549.1.9.16.1.4", true);
    const unsigned char granted[] = {0x30, 0x03, 0x02, 0x01, 0x00};
    CBlob status(granted, sizeof granted);
    CBlob oversized(Trovane::PKI::TSP::detail::kMaxEncodedBytes + 1);
    oversized.pbData()[0] = 0x30;
    CBlob garbage = text("<html>not DER</html>");

    enum Target { Req, Resp, Tok };
    struct Case {
        const char* name;
        Target target;
        CBlob input;
        HRESULT expected;  // S_FALSE: any failure
    } cases[] = {
        {"empty request", Req, CBlob(), CRYPT_E_ASN1_EOD},
        {"empty response", Resp, CBlob(), E_INVALIDARG},
        {"garbage request", Req, garbage, Trovane::ASN1::kHrCoding},
        {"garbage response", Resp, garbage, Trovane::ASN1::kHrCoding},
        {"garbage token", Tok, garbage, S_FALSE},
        {"truncated request", Req, CBlob(query.pbData(), query.cbData() - 3),
         Trovane::ASN1::kHrCoding},
        {"truncated response", Resp, CBlob(reply.pbData(), reply.cbData() - 3),
         Trovane::ASN1::kHrCoding},
        {"truncated token", Tok, CBlob(token.pbData(), token.cbData() - 3), S_FALSE},
        {"trailing bytes after a request", Req, concat(query, status), Trovane::ASN1::kHrCoding},
        {"trailing bytes after a response", Resp, concat(reply, status), Trovane::ASN1::kHrCoding},
        {"oversized request", Req, oversized, CRYPT_E_ASN1_LARGE},
        {"oversized response", Resp, oversized, CRYPT_E_ASN1_LARGE},
        {"oversized token", Tok, oversized, CRYPT_E_ASN1_LARGE},
        {"token of content type data", Tok, dataSigned, CRYPT_E_BAD_MSG},
        {"token of a content type longer than TSTInfo's", Tok, longerType, CRYPT_E_BAD_MSG},
        {"response carrying a token of content type data", Resp,
         sequence(concat(status, dataSigned)), CRYPT_E_BAD_MSG},
        {"token without content", Tok, detached, TRUST_E_TIME_STAMP},
        {"a response as a token", Tok, reply, S_FALSE},
        {"a token as a response", Resp, token, Trovane::ASN1::kHrCoding},
        {"a token as a request", Req, token, Trovane::ASN1::kHrCoding},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HRESULT hr = S_OK;
        CBlob before, after;
        if (c.target == Req) {
            CRequest request;
            request.decode(query);
            hr = hresult([&] { request.decode(c.input); });
            EXPECT_EQ(request.encode(), query);
        } else if (c.target == Resp) {
            CResponse response;
            response.decode(reply);
            hr = hresult([&] { response.decode(c.input); });
            EXPECT_EQ(response.encode(), reply);
            EXPECT_TRUE(response.get_timeStampToken()->verify(der("tsa-gost")));
        } else {
            CToken t;
            t.decode(token);
            hr = hresult([&] { t.decode(c.input); });
            EXPECT_EQ(t.encode(), token);
            EXPECT_TRUE(t.verify(der("tsa-gost")));
        }
        if (c.expected == S_FALSE) {
            EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
        } else {
            EXPECT_EQ(hr, c.expected) << std::hex << hr;
        }
    }

    // A token whose signature (its last bytes) was altered reads, and does not verify.
    CBlob tampered(token);
    tampered.pbData()[tampered.cbData() - 1] ^= 0x01;
    CToken t;
    ASSERT_EQ(hresult([&] { t.decode(tampered); }), S_OK);
    EXPECT_FALSE(t.verify(der("tsa-gost")));
}

// A token whose signer cannot be read is refused by decode with the decoding error, bare and inside
// a reply, and by the client's import, leaving what each held: none takes in a token whose signer
// a later reader fails on. The signer lies outside what the authority signed, so anyone on the way
// can change it. A BER form that is read (a constructed signature) still decodes and gives its
// signer.
TEST(TspToken, ASignerThatCannotBeReadIsRefusedByDecode) {
    using der_edit::Bytes;
    using der_edit::constructed;
    using der_edit::elements;
    const CBlob reply = opensslReply(kTsas[0], "signer-forms", "");
    const CBlob tokenBlob = file("signer-forms.tst");
    const Bytes token(tokenBlob.pbData(), tokenBlob.pbData() + tokenBlob.cbData());
    using Edit = std::function<Bytes(const Bytes&)>;
    // The token with member i of its first signer changed by edit.
    auto withSignerPart = [&](size_t i, const Edit& edit) {
        std::vector<Bytes> ci = elements(token);
        std::vector<Bytes> sd = elements(elements(ci.at(1)).at(0));
        std::vector<Bytes> signers = elements(sd.back());
        std::vector<Bytes> si = elements(signers.at(0));
        si.at(i) = edit(si.at(i));
        signers[0] = constructed(0x30, si);
        sd.back() = constructed(0x31, signers);
        ci[1] = constructed(0xA0, {constructed(0x30, sd)});
        return constructed(0x30, ci);
    };
    // Member i of a constructed value changed by edit.
    auto member = [](size_t i, const Edit& edit) {
        return [i, edit](const Bytes& b) {
            std::vector<Bytes> parts = elements(b);
            parts.at(i) = edit(parts.at(i));
            return constructed(b[0], parts);
        };
    };
    auto retagged = [](unsigned char tag) {
        return [tag](const Bytes& b) {
            Bytes out(b);
            out[0] = tag;
            return out;
        };
    };
    const size_t kSid = 1, kDigestAlgorithm = 2, kSignedAttributes = 3, kSignatureAlgorithm = 4,
                 kSignature = 5;
    struct Case {
        const char* name;
        Bytes token;
        bool refused;
    } cases[] = {
        {"issuer Name with a primitive SEQUENCE tag",
         withSignerPart(kSid, member(0, retagged(0x10))), true},
        {"issuer Name as a SET", withSignerPart(kSid, member(0, retagged(0x31))), true},
        {"serial number as an OCTET STRING", withSignerPart(kSid, member(1, retagged(0x04))), true},
        {"sid with a primitive SEQUENCE tag", withSignerPart(kSid, retagged(0x10)), true},
        {"digest algorithm with a primitive SEQUENCE tag",
         withSignerPart(kDigestAlgorithm, retagged(0x10)), true},
        {"signed attributes with a primitive tag",
         withSignerPart(kSignedAttributes, retagged(0x80)), true},
        {"signature algorithm with a primitive SEQUENCE tag",
         withSignerPart(kSignatureAlgorithm, retagged(0x10)), true},
        {"signature as a constructed OCTET STRING",
         withSignerPart(kSignature, [](const Bytes& b) { return constructed(0x24, {b}); }), false},
    };
    CToken original;
    original.decode(tokenBlob);
    const CBlob signature = original.get_signerInfo().get_signature();
    const unsigned char granted[] = {0x30, 0x03, 0x02, 0x01, 0x00};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CBlob edited(c.token.data(), c.token.size());
        CToken t;
        t.decode(tokenBlob);
        const HRESULT hr = hresult([&] { t.decode(edited); });
        CResponse response;
        response.decode(reply);
        const HRESULT inReply = hresult(
            [&] { response.decode(sequence(concat(CBlob(granted, sizeof granted), edited))); });
        Trovane::PKI::TSP::Client::CStamp stamp;
        const HRESULT imported = hresult([&] {
            stamp.Import(c.token.data(), static_cast<unsigned long>(c.token.size()), nullptr);
        });
        if (!c.refused) {
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(inReply, S_OK);
            EXPECT_EQ(imported, S_OK);
            EXPECT_EQ(hresult([&] { EXPECT_EQ(t.get_signerInfo().get_signature(), signature); }),
                      S_OK);
            continue;
        }
        // A decoding error of the CRYPT_E_ASN1 family, the same from each reader.
        EXPECT_EQ(static_cast<uint32_t>(hr) & 0xFFFFFF00u, 0x80093100u) << std::hex << hr;
        EXPECT_EQ(inReply, hr) << std::hex << inReply;
        EXPECT_EQ(imported, hr) << std::hex << imported;
        EXPECT_EQ(t.encode(), tokenBlob);
        EXPECT_EQ(t.get_signerInfo(), original.get_signerInfo());
        EXPECT_EQ(response.encode(), reply);
        EXPECT_NE(hresult([&] { stamp.get_Time(); }), S_OK);
    }
}
