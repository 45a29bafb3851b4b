// OCSP messages: certificate identifiers against those openssl puts into its requests, requests
// signed here and read by openssl, responses of the local responder decoded and verified, and
// the extension values.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <vector>

#include "asn1rt/received.h"
#include "ocsp/msg/support.h"
#include "ocsp/ocsp_ext.h"
#include "ocsp/ocsp_msg.h"
#include "ocsp_test_util.h"
#include "support/work.h"
#include "validation/evidence/cades_refs.h"

using namespace Trovane;
using namespace Trovane::PKI::OCSP;
using namespace ocsp_test;
using Trovane::ASN1::CAlgorithmIdentifierEx;
using Trovane::ASN1::CBigInteger;

namespace {

// Serves as a CertID hash throughout, and once, in the signed request test, as an OID that signing
// must refuse.
const char kSha1[] = "1.3.14.3.2.26";
const char kStreebog256[] = "1.2.643.7.1.1.2.2";

// The CertID of the first single request of an openssl request.
CCertID openssl_cert_id(const std::string& cert, const std::string& digest) {
    // The name holds both certificate and digest, so rows do not share a file; a second round
    // simply overwrites its own.
    std::string out = tmp(cert + "-" + digest + ".req");
    bool ok = false;
    std::string text =
        openssl_output("ocsp -" + digest + " -issuer " + issuer_of(cert) + ".pem -cert " + cert +
                           ".pem -no_nonce -reqout '" + out + "'",
                       &ok);
    // EXPECT rather than ASSERT, because the fatal gtest macros need a function returning void.
    // The openssl output is printed when the command fails.
    EXPECT_TRUE(ok) << text;
    CRequestMessage m;
    m.decode(read_blob(out));
    EXPECT_EQ(m.get_requestList().size(), 1u);
    // Returned by value since m dies here. get_certID gives a pointer that is null for the other
    // choices of CReqCert; openssl requests name certificates by CertID, so it can be
    // dereferenced.
    return *m.get_requestList().front().get_reqCert().get_certID();
}

struct Signer {
    const capi_test::KeyCase* key;
    const char* signatureOid;
};

// A provider and key spec for the key of a test certificate.
struct SignerKey {
    Cert cert;
    HCRYPTPROV prov = 0;
    DWORD spec = 0;
    // Filled in by CryptAcquireCertificatePrivateKey; only when it is TRUE does the caller own
    // prov and have to release it.
    BOOL mustFree = FALSE;
    // The order matters: the key is imported first, then linked to the certificate context,
    // because CryptAcquireCertificatePrivateKey finds the key through that context.
    explicit SignerKey(const capi_test::KeyCase& k) : cert(capi_test::cert(k.cert)) {
        capi_test::import_key(k);
        capi_test::link_key(cert.get(), k);
        EXPECT_TRUE(
            CryptAcquireCertificatePrivateKey(cert.get(), 0, nullptr, &prov, &spec, &mustFree));
    }
    // Releases the provider only if the acquire call handed over ownership; when it failed, prov
    // is still 0 and nothing is released.
    ~SignerKey() {
        if (mustFree && prov != 0) {
            CryptReleaseContext(prov, 0);
        }
    }
    CBlob der() const { return CBlob(cert->pbCertEncoded, cert->cbCertEncoded); }
};

// Runs parallel to the first three entries of capi_test::kKeyCases: entry k must be an algorithm
// that key k can sign with. Entry 2 is SHA-256 with RSA, for signer-rsa.
const char* const kSignatureOids[] = {"1.2.643.7.1.1.3.2", "1.2.643.2.2.3",
                                      "1.2.840.113549.1.1.11"};

}  // namespace

// Each CertID is computed here from the certificate and its issuer, then compared member by member
// with the one openssl made, so a failure shows which member differs.
TEST(OcspCertId, EqualsTheCertIdOpensslPutsIntoItsRequest) {
    struct Row {
        const char* cert;
        const char* digest;
        const char* oid;
    } rows[] = {{"signer-rsa", "sha1", kSha1},
                {"signer-rsa", "sha256", "2.16.840.1.101.3.4.2.1"},
                {"revoked-rsa", "sha1", kSha1},
                {"signer-gost2012-256", "md_gost12_256", kStreebog256},
                {"revoked-gost", "sha1", kSha1}};
    // The second round is made again from the same certificates: each still its own.
    for (int round = 0; round < 2; ++round)
        for (const Row& r : rows) {
            // The label carries the round, so a failure seen only in the repeated pass can be told
            // from one in the first.
            SCOPED_TRACE(std::string(r.cert) + " " + r.digest + (round > 0 ? ", again" : ""));
            CCertID theirs = openssl_cert_id(r.cert, r.digest);
            // The issuer's certificate is needed as well: the key hash is taken over the issuer's
            // public key, while the serial number comes from the certificate itself.
            CCertID ours(CAlgorithmIdentifierEx(r.oid), der(r.cert), der(issuer_of(r.cert)));
            EXPECT_STREQ(ours.get_hashAlgorithm().get_algorithm(), r.oid);
            EXPECT_EQ(ours.get_issuerNameHash(), theirs.get_issuerNameHash());
            EXPECT_EQ(ours.get_issuerKeyHash(), theirs.get_issuerKeyHash());
            EXPECT_EQ(ours.get_serialNumber(), theirs.get_serialNumber());
            // Encoded and decoded again it stays equal; other hash parameters make it unequal.
            CCertID back;
            back.decode(ours.encode());
            EXPECT_EQ(back, ours);
            CCertID withParams = ours;
            ASN1::CAlgorithmIdentifier alg(r.oid);
            // 05 00 is a DER NULL. The length is passed explicitly because the second byte is zero
            // and would end a C string.
            alg.put_parameters(CBlob((const unsigned char*)"\x05\x00", 2));
            withParams.put_hashAlgorithm(alg);
            EXPECT_NE(withParams, ours);
        }
}

TEST(OcspCertId, AHashThePlatformLacksIsRefusedNeverReplaced) {
    // MD2 and MD4 CertIDs, and OIDs no one knows, fail with NTE_BAD_ALGID.
    for (const char* oid : {"1.2.840.113549.2.2", "1.2.840.113549.2.4", "1.2.3.4.5"}) {
        SCOPED_TRACE(oid);
        CAlgorithmIdentifierEx alg(oid);
        // The CertID is built as a temporary inside the lambda, so the exception must come from
        // the constructor itself; code_of turns it into a comparable code.
        EXPECT_EQ(code_of([&] { CCertID(alg, der("signer-rsa"), der("inter-rsa")); }),
                  NTE_BAD_ALGID);
    }
    // The hash of nothing is the hash of the empty string.
    CBlob empty = MakeHash(0, CALG_SHA1, CBlob(), nullptr);
    // This is the well-known SHA-1 value of zero bytes, so an empty blob is hashed like other
    // input and not treated as an error.
    EXPECT_EQ(empty.writeToHexString(), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
    // Empty data does not bypass the algorithm check: algorithm 0 is still refused.
    EXPECT_EQ(code_of([] { MakeHash(0, 0, CBlob(), nullptr); }), NTE_BAD_ALGID);
}

TEST(OcspReqCert, ChoicesCopiesAndTheirEncodings) {
    // A default object already holds the CertID choice; the getters of the two other choices
    // return null.
    CReqCert def;
    EXPECT_NE(def.get_certID(), nullptr);
    EXPECT_EQ(def.get_fullCert(), nullptr);
    EXPECT_EQ(def.get_certIdWithSignature(), nullptr);

    CReqCert attr;
    // put_fullCert replaces the default CertID choice, so get_certID turns null. The type is
    // stored beside the bytes and is not checked against them: an ordinary certificate is passed
    // as an attribute certificate here.
    attr.put_fullCert(CReqCert::attributeCertificate, der("signer-rsa"));
    EXPECT_EQ(attr.get_certID(), nullptr);
    ASSERT_NE(attr.get_fullCertType(), nullptr);
    EXPECT_EQ(*attr.get_fullCertType(), CReqCert::attributeCertificate);

    CReqCert copy(attr);
    // Changing the choice in the copy must leave the source alone, which shows that the two do not
    // share their content.
    copy.put_certID(CCertID());
    EXPECT_NE(attr.get_fullCert(), nullptr);

    // A request naming certificates in all three ways gets version 1 and reads back the same.
    CCertIdWithSignature ws(der("signer-gost2012-256"));
    EXPECT_FALSE(ws.get_tbsCertificateHash().empty());
    EXPECT_STREQ(ws.get_signatureAlgorithm().get_algorithm(), "1.2.643.7.1.1.3.2");
    CSingleRequestList list;
    // The order of the three entries matters, since the decoded list is walked below in the same
    // order: CertID, full certificate, CertID with signature.
    list.push_back(CSingleRequest(
        CReqCert(CCertID(CAlgorithmIdentifierEx(kSha1), der("signer-rsa"), der("inter-rsa")))));
    list.push_back(CSingleRequest(CReqCert(CReqCert::certificate, der("signer-rsa"))));
    list.push_back(CSingleRequest(CReqCert(ws)));
    CRequestMessage m;
    m.put_requestList(list);
    // No version is set by hand: it follows from the list given to put_requestList. A single entry
    // that is not a plain CertID is enough to need version 1.
    EXPECT_EQ(m.get_version(), 1);
    CRequestMessage back;
    back.decode(m.encode());
    EXPECT_EQ(back.get_version(), 1);
    ASSERT_EQ(back.get_requestList().size(), 3u);
    // The iterator moves on only in the last check of an entry; the ASSERT before it looks at the
    // same entry and guards the dereference.
    auto it = back.get_requestList().begin();
    EXPECT_NE((it++)->get_reqCert().get_certID(), nullptr);
    ASSERT_NE(it->get_reqCert().get_fullCert(), nullptr);
    EXPECT_EQ(*(it++)->get_reqCert().get_fullCert(), der("signer-rsa"));
    ASSERT_NE(it->get_reqCert().get_certIdWithSignature(), nullptr);
    EXPECT_EQ(*it->get_reqCert().get_certIdWithSignature(), ws);

    // Only CertIDs: version 0 and no version field.
    list.resize(1);
    // The list has to be put again, because the version is worked out from the list the message is
    // given: with the one CertID entry left it falls back from 1 to 0.
    m.put_requestList(list);
    EXPECT_EQ(m.get_version(), 0);
    CBlob plain = m.encode();
    // The first step goes from the request to its to-be-signed part, the second to the first
    // member of that. 0x30 is the SEQUENCE of the request list; an encoded version would come
    // first with tag 0xA0.
    EXPECT_EQ(FirstInnerElement(FirstInnerElement(plain, true), true).pbData()[0], 0x30);
}

TEST(OcspCertStatus, RevokedGoodAndTheirTimes) {
    ASN1::CrlReason reason = ASN1::crlReasonKeyCompromise;
    // The 600 milliseconds are there to exercise rounding: the encoded time has whole seconds, so
    // 12:00:00.600 is read back as 12:00:01.
    CDateTime t(2025, 6, 1, 12, 0, 0, 600);
    CCertStatus s(t, &reason);
    ASSERT_NE(s.get_revocationReason(), nullptr);
    CBlob enc = ASN1::asn1Encode<ASN1T_CertStatus_traits>(s);
    CCertStatus back;
    ASN1::asn1Decode<ASN1T_CertStatus_traits>(enc, back);
    ASSERT_TRUE(back.isRevoked());
    EXPECT_EQ(*back.get_revocationTime(), CDateTime(2025, 6, 1, 12, 0, 1));
    EXPECT_EQ(*back.get_revocationReason(), reason);
    // Switching to good must also drop the time and reason of the earlier revocation, so neither
    // can be read from a status that is not revoked.
    s.put_good();
    EXPECT_TRUE(s.isGood());
    EXPECT_EQ(s.get_revocationTime(), nullptr);
    EXPECT_EQ(s.get_revocationReason(), nullptr);
    // A null reason means that none is given; the reason used at construction must not reappear.
    s.put_revoked(t, nullptr);
    EXPECT_EQ(s.get_revocationReason(), nullptr);
    // A status nobody has set reads as unknown, so forgetting to set it cannot pass for good.
    EXPECT_TRUE(CCertStatus().isUnknown());
}

TEST(OcspRequestMessage, SignedHereReadByOpensslAndVerifiedOverTheReceivedBytes) {
    // The index selects a key and its signature OID together, so kKeyCases and kSignatureOids have
    // to stay in step.
    for (size_t k = 0; k < 3; ++k) {
        const capi_test::KeyCase& key = capi_test::kKeyCases[k];
        SCOPED_TRACE(key.cert);
        SignerKey signer(key);
        CSingleRequestList list;
        list.push_back(CSingleRequest(
            CReqCert(CCertID(CAlgorithmIdentifierEx(kSha1), der("signer-rsa"), der("inter-rsa")))));
        CRequestMessage m;
        m.put_requestList(list);
        // The requestor name is the encoded subject taken straight from the certificate. It must
        // be set before sign, as it belongs to the signed part of the request.
        CBlob name(signer.cert->pCertInfo->Subject.pbData, signer.cert->pCertInfo->Subject.cbData);
        m.put_requestorName(&name);
        CBlobList certs{signer.der()};
        m.sign(signer.prov, signer.spec, CAlgorithmIdentifierEx(kSignatureOids[k]), &certs);
        EXPECT_TRUE(m.verify(signer.der()));
        // A null list keeps the certificates, an empty one drops them from the encoding.
        m.sign(signer.prov, signer.spec, CAlgorithmIdentifierEx(kSignatureOids[k]), nullptr);
        // The certificate comes from the first sign call: signing again with a null list replaced
        // the signature but left the stored list as it was.
        ASSERT_NE(m.get_signatureCerts(), nullptr);
        EXPECT_EQ(m.get_signatureCerts()->size(), 1u);
        CBlob encoded = m.encode();

        std::string path = tmp(std::string(key.cert) + ".signed.req");
        write_file(path, encoded);
        bool ok = false;
        // openssl is only asked to parse and print the request; the signature itself is checked by
        // verify here.
        std::string text = openssl_output("ocsp -reqin '" + path + "' -req_text", &ok);
        EXPECT_TRUE(ok) << text;
        EXPECT_NE(text.find("Requestor Name"), std::string::npos) << text;
        EXPECT_NE(text.find("Signature Algorithm"), std::string::npos) << text;

        // A decoded message keeps the bytes it was read from, and verify works over those. The
        // steps below depend on it.
        CRequestMessage received;
        received.decode(encoded);
        EXPECT_TRUE(received.verify(signer.der()));
        // The received bytes are what was signed: a changed name still verifies, a copy does not.
        Cert ca = capi_test::cert("inter-rsa");
        // The subject of a different certificate, so that encoding the message again would give
        // other bytes than those signed.
        CBlob other(ca->pCertInfo->Subject.pbData, ca->pCertInfo->Subject.cbData);
        received.put_requestorName(&other);
        EXPECT_TRUE(received.verify(signer.der()));
        // The copy does not take over the received bytes. It is verified over a new encoding,
        // which now holds the other requestor name, so the signature no longer fits.
        CRequestMessage copy(received);
        EXPECT_FALSE(copy.verify(signer.der()));

        // One flipped byte of the signature: false, not an exception.
        CBlob flipped = encoded;
        // The certificate is the last element and the signature stands just before it. Going back
        // by the certificate's length and 20 more passes the two headers between them and lands in
        // the signature: with headers of 4 bytes each it hits the 12th byte from its end. This
        // holds only while exactly one certificate is attached.
        flipped.pbData()[flipped.cbData() - signer.der().cbData() - 20] ^= 1;
        CRequestMessage bad;
        bad.decode(flipped);
        EXPECT_FALSE(bad.verify(signer.der()));

        CBlobList none;
        // An empty list differs from null: it replaces the stored certificates, and the optional
        // field is left out, so the decoded message returns null and not an empty list.
        m.sign(signer.prov, signer.spec, CAlgorithmIdentifierEx(kSignatureOids[k]), &none);
        CRequestMessage noCerts;
        noCerts.decode(m.encode());
        EXPECT_EQ(noCerts.get_signatureCerts(), nullptr);
        // A hash OID is no signature algorithm.
        EXPECT_EQ(code_of([&] {
                      m.sign(signer.prov, signer.spec, CAlgorithmIdentifierEx(kSha1), nullptr);
                  }),
                  CRYPT_E_NOT_FOUND);
    }
}

// A message without requests can still be encoded and read back; absent optional parts come back
// as null pointers.
TEST(OcspRequestMessage, EmptyAndMalformedInput) {
    CRequestMessage fresh;
    CRequestMessage back;
    back.decode(fresh.encode());
    EXPECT_EQ(back.get_requestList().size(), 0u);
    EXPECT_EQ(back.get_signature(), nullptr);
    EXPECT_EQ(back.get_requestExtensions(), nullptr);
    // Empty input has an error code of its own, distinct from the one for malformed bytes below.
    EXPECT_EQ(code_of([&] { back.decode(CBlob()); }), (HRESULT)0x80093102L);
    // In turn: a tag without a length; an empty SEQUENCE lacking its mandatory content; an outer
    // length of 3 with only 2 bytes following; and an outer length of 5 with only 4 following.
    for (const char* hex : {"00", "3000", "30033001", "300530030201"}) {
        CBlob b;
        b.readFromHexString(hex);
        EXPECT_EQ(code_of([&] { CRequestMessage().decode(b); }), (HRESULT)0x80093101L) << hex;
    }
    // Verifying a message that has no signature is a misuse and raises an error, unlike a wrong
    // signature, for which verify returns false.
    EXPECT_EQ(code_of([&] { fresh.verify(der("signer-rsa")); }), E_INVALIDARG);
}

TEST(OcspResponseMessage, ResponsesOfTheLocalResponderDecodeAndVerify) {
    // The status numbers are 0 for good, 1 for revoked and 2 for unknown. The sixth character of
    // the responder's name later selects the wrong certificate to try: 'r' in ocsp-rsa gives
    // another RSA one, otherwise a GOST one is used. New responder names must keep that position
    // meaningful.
    struct Row {
        const char* cert;
        const char* bad;
        uint32_t status;
        const char* responder;
    } rows[] = {{"signer-rsa", "", 0, "ocsp-rsa"},
                {"revoked-rsa", "", 1, "ocsp-rsa"},
                {"signer-rsa", "unknown", 2, "ocsp-rsa"},
                {"signer-gost2012-256", "", 0, "ocsp-gost"},
                {"revoked-gost", "", 1, "ocsp-gost"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.cert) + " " + r.bad);
        CBlob bytes = responder_answer(r.cert, r.bad);
        CResponseMessage outer;
        outer.decode(bytes);
        ASSERT_EQ(outer.get_responseStatus(), successful);
        ASSERT_STREQ(outer.get_responseType(), "1.3.6.1.5.5.7.48.1.1");
        // Encoding the decoded message again must reproduce the responder's bytes exactly.
        EXPECT_EQ(outer.encode(), bytes);
        CBasicResponse basic;
        // The outer message carries the basic response as opaque bytes, which need a decoding step
        // of their own; the type checked above says that they are of this kind.
        basic.decode(*outer.get_response());
        ASSERT_EQ(basic.get_responses().size(), 1u);
        const CSingleResponse& single = basic.get_responses().front();
        EXPECT_EQ(single.get_certStatus().get_type(), r.status);
        if (r.status == 1) {
            ASSERT_NE(single.get_certStatus().get_revocationTime(), nullptr);
            EXPECT_EQ(*single.get_certStatus().get_revocationTime(),
                      CDateTime(2025, 6, 1, 0, 0, 0));
        }
        // The identifier built from the responder's certificate has to match the one in the
        // response. The values are compared as well, so the test does not rest on the equality
        // operator alone.
        EXPECT_EQ(CResponderID::fromCert(CResponderID::byName, der(r.responder)),
                  basic.get_responderID());
        EXPECT_EQ(CResponderID::fromCert(CResponderID::byName, der(r.responder)).get_value(),
                  basic.get_responderID().get_value());
        EXPECT_TRUE(basic.verify(der(r.responder)));
        // Another key of the same type: false, not an exception.
        EXPECT_FALSE(
            basic.verify(der(r.responder[5] == 'r' ? "ocsp-checked-rsa" : "signer-gost2012-256")));
        // A copy verifies over its own encoding, which for DER input is the same.
        CBasicResponse copy(basic);
        EXPECT_TRUE(copy.verify(der(r.responder)));
        // The copy is encoded anew from its members, so equality here shows that decoding lost
        // nothing.
        EXPECT_EQ(copy.encode(), *outer.get_response());
    }
}

namespace {

// One TLV with a definite length in its shortest form.
Bytes tlv(unsigned char tag, const Bytes& content) {
    // Lengths below 128 take one byte, those up to 255 take 81 and one byte, larger ones 82 and
    // two bytes, high byte first. 300 bytes, or 0x012C, give 82 01 2C. Content must stay below
    // 65536 bytes, as higher length bits have no place here.
    Bytes out{tag};
    if (content.size() < 0x80) {
        out.push_back(static_cast<unsigned char>(content.size()));
    } else if (content.size() < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<unsigned char>(content.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(content.size() >> 8));
        out.push_back(static_cast<unsigned char>(content.size()));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// Joins encodings in the order given and does not sort them, so a caller can build a SET whose
// members are out of DER order.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// The attribute is the last arc of an OID under 2.5.4, encoded as 55 04 and that byte: 03 is the
// common name, 06 the country, 0A the organisation. The value must be a complete TLV. The country
// RU as a PrintableString becomes 30 09 06 03 55 04 06 13 02 52 55.
Bytes atv(unsigned char attribute, const Bytes& value) {
    return tlv(0x30, cat({{0x06, 0x03, 0x55, 0x04, attribute}, value}));
}

}  // namespace

// A responder's name is the DER of its decoding: the received bytes where they are DER already,
// a BER form normalised; the same in revocation references.
TEST(OcspResponderId, ANameIsTheDerOfItsDecoding) {
    const Bytes ru = atv(0x06, tlv(0x13, {'R', 'U'}));
    const Bytes org = atv(0x0A, tlv(0x0C, {'O', 'r', 'g'}));
    const Bytes cn = atv(0x03, tlv(0x0C, {'N', 'a', 'm', 'e'}));
    // der: DER as nameIsDer judges it; ber: not DER at all (so the value differs from the bytes
    // received). A row neither is DER that the check does not vouch for (the same bytes).
    struct Row {
        const char* name;
        Bytes encoded;
        bool der;
        bool ber;
    };
    // In the indefinite form 80 stands in place of a length, and two zero bytes close the content.
    // BER allows this, DER does not.
    Bytes indefinite = {0x30, 0x80};
    Bytes rdn = tlv(0x31, ru);
    indefinite.insert(indefinite.end(), rdn.begin(), rdn.end());
    indefinite.insert(indefinite.end(), {0x00, 0x00});
    // The RDN is 13 bytes long, so this writes 30 81 0D where DER demands 30 0D.
    Bytes longForm = {0x30, 0x81, static_cast<unsigned char>(rdn.size())};
    longForm.insert(longForm.end(), rdn.begin(), rdn.end());
    // DER sorts the members of a SET by their encoded bytes: ru begins 30 09 and cn 30 0B, so ru
    // comes first and the reverse order is only BER. Tag 2C is a UTF8String in constructed form,
    // also barred by DER. The INTEGER row is the one with both flags false: its value passes
    // through unchanged though nameIsDer does not vouch for it.
    const Row rows[] = {
        {"three RDNs", tlv(0x30, cat({tlv(0x31, ru), tlv(0x31, org), tlv(0x31, cn)})), true, false},
        {"no RDN", tlv(0x30, {}), true, false},
        {"a multi-valued RDN in order", tlv(0x30, tlv(0x31, cat({ru, cn}))), true, false},
        {"a multi-valued RDN out of order", tlv(0x30, tlv(0x31, cat({cn, ru}))), false, true},
        {"a long length where the short one is due", longForm, false, true},
        {"an indefinite length", indefinite, false, true},
        {"a constructed string",
         tlv(0x30, tlv(0x31, atv(0x03, tlv(0x2C, cat({tlv(0x0C, {'a'}), tlv(0x0C, {'b'})}))))),
         false, true},
        {"a long length inside a value", tlv(0x30, tlv(0x31, atv(0x03, {0x0C, 0x81, 0x01, 'a'}))),
         false, true},
        {"a BMPString", tlv(0x30, tlv(0x31, atv(0x03, tlv(0x1E, {0x00, 'a', 0x00, 'b'})))), true,
         false},
        {"a SEQUENCE value", tlv(0x30, tlv(0x31, atv(0x03, tlv(0x30, {0x02, 0x01, 0x05})))), true,
         false},
        {"a tagged value", tlv(0x30, tlv(0x31, atv(0x03, tlv(0xA0, tlv(0x0C, {'a'}))))), true,
         false},
        {"an INTEGER value", tlv(0x30, tlv(0x31, atv(0x03, {0x02, 0x01, 0x05}))), false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // A1 is the explicit tag of the byName choice; the name follows it whole, with its own
        // header.
        const Bytes id = tlv(0xA1, r.encoded);
        ASN1BERDecodeBuffer buf(id.data(), id.size());
        asn1data::ASN1T_ResponderID decoded{};
        // The decoder reports failure by a negative status, so the result is used only after this
        // check.
        ASSERT_GE(asn1data::ASN1C_ResponderID(buf, decoded).decode(), 0);
        CResponderID encodedAgain;
        ASN1T_ResponderID_traits::get(decoded, encodedAgain);
        EXPECT_EQ(asn1rt::nameIsDer(r.encoded.data(), r.encoded.size()), r.der);
        EXPECT_EQ(encodedAgain.get_type(), CResponderID::byName);
        // The value must differ from the received bytes exactly in the BER rows; rows that are
        // DER, vouched for or not, keep every byte.
        EXPECT_EQ(encodedAgain.get_value() != CBlob(r.encoded.data(), r.encoded.size()), r.ber);

        // The same name in revocation references: one reference with one OCSP identifier.
        const Bytes identifier =
            tlv(0x30, cat({id, tlv(0x18, {'2', '0', '2', '6', '1', '2', '1', '7', '0', '5', '1',
                                          '7', '0', '0', 'Z'})}));
        // From the outside in: the list of references, one reference, its tagged OCSP part, the
        // structure inside that, its list of identifiers, and one entry holding only the
        // identifier, without the optional hash.
        const Bytes refs =
            tlv(0x30, tlv(0x30, tlv(0xA1, tlv(0x30, tlv(0x30, tlv(0x30, identifier))))));
        Trovane::PKI::CAdES::CCompleteRevocationRefs read;
        ASSERT_NO_THROW(read.decode(CBlob(refs.data(), refs.size())));
        ASSERT_EQ(read.size(), 1u);
        ASSERT_NE(read.front().get_ocspids(), nullptr);
        ASSERT_EQ(read.front().get_ocspids()->size(), 1u);
        const CResponderID& inRefs =
            read.front().get_ocspids()->front().get_ocspIdentifier().get_ocspResponderID();
        EXPECT_EQ(inRefs.get_type(), CResponderID::byName);
        // The references are decoded by a different route than the single responder identifier
        // above, and both must arrive at the same normalised name.
        EXPECT_EQ(inRefs.get_value(), encodedAgain.get_value());
    }
}

// Revocation references with several responders, a key among them, a name written in a form
// that is not DER and a CRL issuer's name before them: each responder keeps its own name, the
// one encoding again gives, whichever of them are taken as received.
TEST(OcspResponderId, EachResponderOfRevocationReferencesKeepsItsOwnName) {
    const Bytes ru = atv(0x06, tlv(0x13, {'R', 'U'}));
    const Bytes cn = atv(0x03, tlv(0x0C, {'N', 'a', 'm', 'e'}));
    // Builds a name with one common name of two characters, R and c. The differing last character
    // makes a mix-up between responders visible.
    auto named = [&](unsigned char c) {
        return tlv(0x30, tlv(0x31, atv(0x03, tlv(0x0C, {'R', c}))));
    };
    const Bytes time =
        tlv(0x18, {'2', '0', '2', '6', '1', '2', '1', '7', '0', '5', '1', '7', '0', '0', 'Z'});
    // The inner SEQUENCE holds the responder and the production time; the outer one is the list
    // entry, again without the optional hash.
    auto identifier = [&](const Bytes& responderId) {
        return tlv(0x30, tlv(0x30, cat({responderId, time})));
    };
    const Bytes key(20, 0x5A);
    // cn starts with 30 0B and ru with 30 09, so this order breaks the DER sorting and the name
    // has to be rewritten. It stands between names that are kept as received.
    const Bytes outOfOrder = tlv(0x30, tlv(0x31, cat({cn, ru})));
    const Bytes crlIssuer = named('c');
    // The tagged CRL part: one entry with a 20-byte hash, then the issuer name and its UTCTime. It
    // puts a name in front of the responders that must not be counted as one of them.
    const Bytes crls = tlv(
        0xA0,
        tlv(0x30,
            tlv(0x30, tlv(0x30, cat({tlv(0x04, Bytes(20, 0x11)),
                                     tlv(0x30, cat({crlIssuer, tlv(0x17, {'2', '6', '1', '2', '1',
                                                                          '7', '0', '5', '1', '7',
                                                                          '0', '0', 'Z'})}))})))));
    // Tag A1 marks a responder named by its distinguished name, A2 one given by key hash. The key
    // entry carries no name, so a count of names and a count of responders drift apart after it.
    const Bytes first =
        tlv(0x30,
            cat({crls, tlv(0xA1, tlv(0x30, tlv(0x30, cat({identifier(tlv(0xA1, named('1'))),
                                                          identifier(tlv(0xA2, tlv(0x04, key))),
                                                          identifier(tlv(0xA1, outOfOrder)),
                                                          identifier(tlv(0xA1, named('3')))}))))}));
    // A second reference without a CRL part, so responders must also be matched correctly across
    // the border between references.
    const Bytes second =
        tlv(0x30, tlv(0xA1, tlv(0x30, tlv(0x30, identifier(tlv(0xA1, named('4')))))));
    const Bytes refs = tlv(0x30, cat({first, second}));

    Trovane::PKI::CAdES::CCompleteRevocationRefs read;
    ASSERT_NO_THROW(read.decode(CBlob(refs.data(), refs.size())));
    // Collects the responders of both references into one sequence in reading order, which is the
    // order of the expected table.
    std::vector<CResponderID> responders;
    for (const auto& ref : read) {
        ASSERT_NE(ref.get_ocspids(), nullptr);
        for (const auto& id : *ref.get_ocspids()) {
            responders.push_back(id.get_ocspIdentifier().get_ocspResponderID());
        }
    }
    // The DER form of the name that was written out of order: the same two attributes with ru in
    // front.
    const Bytes sorted = tlv(0x30, tlv(0x31, cat({ru, cn})));
    const struct {
        CResponderID::Type type;
        Bytes value;
    } expected[] = {{CResponderID::byName, named('1')},
                    {CResponderID::byKey, key},
                    {CResponderID::byName, sorted},
                    {CResponderID::byName, named('3')},
                    {CResponderID::byName, named('4')}};
    // Fatal on a mismatch, because the loop indexes both sequences with the same counter.
    ASSERT_EQ(responders.size(), std::size(expected));
    for (size_t i = 0; i < responders.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(responders[i].get_type(), expected[i].type);
        EXPECT_EQ(responders[i].get_value(),
                  CBlob(expected[i].value.data(), expected[i].value.size()));
    }
}

// A signature found good is known again by every byte it was checked over: looked up without a
// key built, and a change of the data, the algorithm or the certificate under the same signature
// bytes is checked anew and refused.
TEST(OcspResponseMessage, AVerifiedSignatureIsKnownAgainByEveryByte) {
    CResponseMessage outer;
    outer.decode(responder_answer("signer-rsa"));
    // A copy of the received basic response, used as the untouched base from which each altered
    // variant is made.
    const CBlob inner = *outer.get_response();
    CBasicResponse basic;
    basic.decode(inner);
    ASSERT_TRUE(basic.verify(der("ocsp-rsa")));
    // Read after the first successful verify, so the key built for that one is not counted; from
    // here on the counter must stand still.
    const uint64_t keys = trv::work::Read(trv::work::Event::kOcspSignatureKeysBuilt);
    for (int round = 0; round < 3; ++round) {
        EXPECT_TRUE(basic.verify(der("ocsp-rsa")));
        // A fresh copy has to be recognised too, which means the knowledge is not kept in the
        // object that was verified first.
        EXPECT_TRUE(CBasicResponse(basic).verify(der("ocsp-rsa")));
    }
    EXPECT_EQ(trv::work::Read(trv::work::Event::kOcspSignatureKeysBuilt), keys);

    // Finds the first occurrence of part in the response and inverts the given bits at offset,
    // counted from the start of part. If part is not found, the test is marked as failed and the
    // bytes come back unchanged, without writing outside the buffer.
    auto flipped = [&inner](const CBlob& part, size_t offset, unsigned char bits) {
        const unsigned char* at = static_cast<const unsigned char*>(
            memmem(inner.pbData(), inner.cbData(), part.pbData(), part.cbData()));
        EXPECT_NE(at, nullptr);
        CBlob changed = inner;
        if (at != nullptr) {
            changed.pbData()[at - inner.pbData() + offset] ^= bits;
        }
        return changed;
    };
    const CCertID& id = *basic.get_responses().front().get_reqCert().get_certID();
    // sha256WithRSAEncryption made sha1WithRSAEncryption (0x0B to 0x05).
    const unsigned char sha256Rsa[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                       0xF7, 0x0D, 0x01, 0x01, 0x0B};
    struct Row {
        // Offset 10 is the last of the 11 OID bytes, and 0x0B ^ 0x05 is 0x0E, which turns 0B into
        // 05. The third row leaves the response as it is and changes only the certificate it is
        // verified with.
        const char* what;
        CBlob bytes;
        const char* cert;
    } rows[] = {
        {"data", flipped(id.get_issuerKeyHash(), 3, 0x01), "ocsp-rsa"},
        {"algorithm", flipped(CBlob(sha256Rsa, sizeof sha256Rsa), 10, 0x0B ^ 0x05), "ocsp-rsa"},
        {"certificate", inner, "ocsp-checked-rsa"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        CBasicResponse changed;
        changed.decode(r.bytes);
        // Makes sure that the change did not touch the signature: a lookup by signature bytes
        // alone would find the good result, and that is the case under test.
        ASSERT_EQ(*changed.get_signature(), *basic.get_signature());
        // The second round shows that a refusal is not remembered as a success.
        for (int round = 0; round < 2; ++round) {
            EXPECT_FALSE(changed.verify(der(r.cert)));
        }
    }
    // The refused variants must not have displaced or spoiled the result for the genuine response.
    EXPECT_TRUE(basic.verify(der("ocsp-rsa")));
}

TEST(OcspResponseMessage, SignedHereVerifiedByOpenssl) {
    SignerKey signer(capi_test::kKeyCases[2]);  // signer-rsa stands in for a responder
    // Identification by key uses a SHA-1 hash of the public key, hence the 20 bytes checked next.
    CResponderID id = CResponderID::fromCert(CResponderID::byKey, signer.der());
    EXPECT_EQ(id.get_value().cbData(), 20u);
    CBasicResponse basic(CDateTime::Now(), id);
    CSingleResponseList list;
    CSingleResponse single(
        CReqCert(CCertID(CAlgorithmIdentifierEx(kSha1), der("signer-rsa"), der("inter-rsa"))),
        CCertStatus(), CDateTime::Now());
    CSingleResponse good(single);
    CCertStatus status;
    status.put_good();
    // Takes the CertID of the first object but a status that was set to good; the default status
    // would be unknown, and openssl could not report good below.
    list.push_back(CSingleResponse(single.get_reqCert(), status, CDateTime::Now()));
    basic.put_responses(list);
    EXPECT_EQ(basic.get_version(), 0);
    // At this point the response has not been signed yet, and encode raises an error instead of
    // returning an incomplete structure.
    EXPECT_EQ(code_of([&] { basic.encode(); }), E_FAIL);
    basic.put_clockPrecisionDigits(0);
    basic.sign(signer.prov, signer.spec, CAlgorithmIdentifierEx("1.2.840.113549.1.1.11"));
    CBlobList certs{signer.der()};
    // Certificates may be attached after signing, since they lie outside the signed data; the
    // verify that follows confirms it.
    basic.put_certs(&certs);
    EXPECT_TRUE(basic.verify(signer.der()));
    CResponseMessage outer;
    CBlob encoded = basic.encode();
    // The type OID names a basic response, which tells a reader how to decode the bytes passed
    // with it.
    outer.put_response("1.3.6.1.5.5.7.48.1.1", &encoded);
    outer.put_responseStatus(successful);
    std::string path = tmp("made-here.resp");
    write_file(path, outer.encode());
    bool ok = false;
    // The first run skips verification and looks only at the status openssl reports for the
    // certificate; the second run checks the signature.
    std::string text = openssl_output("ocsp -respin '" + path +
                                          "' -resp_text -noverify -issuer inter-rsa.pem -cert "
                                          "signer-rsa.pem -no_nonce",
                                      &ok);
    EXPECT_TRUE(ok) << text;
    EXPECT_NE(text.find("signer-rsa.pem: good"), std::string::npos) << text;
    // The signer is an ordinary certificate, not one issued for OCSP signing, so it is handed over
    // explicitly and declared trusted as a responder.
    text = openssl_output("ocsp -respin '" + path +
                              "' -verify_other signer-rsa.pem -trust_other -CAfile roots.pem "
                              "-partial_chain -no_nonce",
                          &ok);
    EXPECT_NE(text.find("Response verify OK"), std::string::npos) << text;

    // A type without response bytes is refused, while null for both removes the response.
    EXPECT_EQ(code_of([&] { outer.put_response("1.2.3", nullptr); }), E_INVALIDARG);
    outer.put_response(nullptr, nullptr);
    EXPECT_EQ(outer.get_response(), nullptr);
    // A default message has status 2, internalError, and no response bytes: a SEQUENCE of 3 bytes
    // holding the ENUMERATED 0A 01 02.
    EXPECT_EQ(CResponseMessage().encode().writeToHexString(), "30030A0102");
}

TEST(OcspResponseMessage, ClockPrecision) {
    CDateTime t(2025, 1, 1, 0, 0, 1, 234, 567);
    CClockPrecision p;
    // As long as no precision is set, a time passes through unchanged, microseconds included.
    EXPECT_EQ(p.truncateDigits(t), t);
    p.put_clockPrecisionDigits(3);
    // With three digits the 567 microseconds are dropped and not rounded up: 1.234567 seconds
    // become 1.234.
    EXPECT_EQ(p.truncateDigits(t), CDateTime(2025, 1, 1, 0, 0, 1, 234));
    p.put_clockPrecisionDigits(0);
    EXPECT_TRUE(p.isSecondPrecision());
    // With no digits exactly half a second goes down, 1.500 to 1, but one microsecond more goes up
    // to 2. This boundary is why both times are tested.
    EXPECT_EQ(p.truncateDigits(CDateTime(2025, 1, 1, 0, 0, 1, 500)),
              CDateTime(2025, 1, 1, 0, 0, 1));
    EXPECT_EQ(p.truncateDigits(CDateTime(2025, 1, 1, 0, 0, 1, 500, 1)),
              CDateTime(2025, 1, 1, 0, 0, 2));
    // One value below zero and one above the digits of a microsecond time; both are refused when
    // set, not when used.
    for (int bad : {7, -1}) {
        EXPECT_EQ(code_of([&] { p.put_clockPrecisionDigits(bad); }), E_INVALIDARG);
    }
}

TEST(OcspExtensions, ValuesAndTheirContent) {
    // CRL references: members written only when present; times rounded to whole seconds.
    CExtCrlID crl;
    EXPECT_TRUE(crl.get_value().empty());
    unsigned int n = 7;
    crl.put_crlNum(&n);
    // Read as 30 05, then A1 03 for the tagged number, then 02 01 07 for the INTEGER 7.
    EXPECT_EQ(crl.get_value().writeToHexString(), "3005A103020107");
    crl.put_crlNum(nullptr);
    // Clearing the last member leaves an empty SEQUENCE, not the empty blob of an object in which
    // nothing was ever set.
    EXPECT_EQ(crl.get_value().writeToHexString(), "3000");
    CDateTime t(2025, 1, 1, 12, 0, 0, 600);
    crl.put_crlTime(&t);
    crl.put_crlUrl("http://crl.example/ca.crl");
    CExtCrlID back(crl.get_value());
    ASSERT_NE(back.get_crlTime(), nullptr);
    EXPECT_EQ(*back.get_crlTime(), CDateTime(2025, 1, 1, 12, 0, 1));
    EXPECT_STREQ(back.get_crlUrl(), "http://crl.example/ca.crl");
    EXPECT_EQ(back.get_crlNum(), nullptr);
    CExtHistoricalRequest hist;
    // Given the same members, both extensions encode alike, so only the OID tells them apart.
    hist.put_crlTime(&t);
    hist.put_crlUrl("http://crl.example/ca.crl");
    EXPECT_EQ(hist.get_value(), crl.get_value());
    EXPECT_STRNE(hist.get_oid(), crl.get_oid());

    // Acceptable responses.
    CStringList types{CStringProxy("1.3.6.1.5.5.7.48.1.1")};
    CExtAcceptableResponses acc(types);
    // 0B counts 11 bytes: the two header bytes of the OID and its nine content bytes.
    EXPECT_EQ(acc.get_value().writeToHexString(), "300B06092B0601050507300101");
    CExtAcceptableResponses accBack(acc.get_value());
    EXPECT_EQ(accBack.get_acceptableResponses().size(), 1u);
    // A string that is not an OID is refused in the constructor, before anything is encoded.
    EXPECT_EQ(code_of([] { CExtAcceptableResponses(CStringList{CStringProxy("x.y")}); }),
              E_INVALIDARG);

    // Service locator: the locator alone writes nothing until the issuer is set.
    CExtServiceLocator loc;
    ASN1::CAuthorityInfoAccessSyntax aia;
    ASN1::CGeneralName uri;
    uri.put_uniformResourceIdentifier(L"http://ocsp.example/");
    aia.push_back(ASN1::CAccessDescription("1.3.6.1.5.5.7.48.1", uri));
    loc.put_locator(&aia);
    // The issuer is mandatory in this structure, so until it is set the value stays empty although
    // a locator is present.
    EXPECT_TRUE(loc.get_value().empty());
    Cert ca = capi_test::cert("inter-rsa");
    CBlob issuer(ca->pCertInfo->Subject.pbData, ca->pCertInfo->Subject.cbData);
    loc.put_issuer(issuer);
    CExtServiceLocator locBack(loc.get_value());
    EXPECT_EQ(locBack.get_issuer(), issuer);
    ASSERT_NE(locBack.get_locator(), nullptr);
    EXPECT_EQ(*locBack.get_locator(), aia);
    CExtServiceLocator bare;
    bare.put_issuer(issuer);
    // The locator is optional: left out of the encoding, it reads back as null and not as an empty
    // list.
    EXPECT_EQ(CExtServiceLocator(bare.get_value()).get_locator(), nullptr);
    // 30 00 is a well-formed empty SEQUENCE, but it lacks the mandatory issuer and is therefore
    // refused on decoding.
    EXPECT_EQ(code_of([] { CExtServiceLocator(CBlob((const unsigned char*)"\x30\x00", 2)); }),
              (HRESULT)0x80093101L);

    // Archive cutoff, nonce (bytes as they are), and copies that keep their own content.
    CExtArchiveCutoff cut(t);
    // The cutoff set at 12:00:00.600 is encoded in whole seconds and reads back as 12:00:01.
    EXPECT_EQ(CExtArchiveCutoff(cut.get_value()).get_archiveCutoff(),
              CDateTime(2025, 1, 1, 12, 0, 1));
    CBlob raw((const unsigned char*)"\x01\x02", 2);
    // The two bytes are not required to form a valid encoding: the nonce comes back just as it was
    // given.
    EXPECT_EQ(CExtNonce(raw).get_nonce(), raw);
    CExtCrlID copy(crl);
    // Removing the URL from the copy must not reach the original, so the text is not shared
    // between them.
    copy.put_crlUrl(nullptr);
    EXPECT_STREQ(crl.get_crlUrl(), "http://crl.example/ca.crl");
    EXPECT_NE(copy.get_value(), crl.get_value());
}
