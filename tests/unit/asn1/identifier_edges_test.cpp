// Edge cases of the certificate identifiers (ESSCertID, ESSCertIDv2, OtherCertID and their hashes),
// the typed attribute setters that leave field and value as they were when the new content cannot
// be encoded, and the readers of a signer's attributes in an open message (openssl cms -sign as
// the producer).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "asn1/attribute.h"
#include "asn1/cert_id.h"
#include "asn1/signing_cert_id.h"
#include "asn1_test_util.h"
#include "der_edit.h"
#include "pki_objects.h"
#include "util/owner.h"

using namespace Trovane::ASN1;
using asn1sys::hexBlob;
using asn1sys::hexOf;

namespace {

const char kSha1[] = "1.3.14.3.2.26";
const char kSha256[] = "2.16.840.1.101.3.4.2.1";

Trovane::CBlob hash32() {
    return Trovane::CBlob(std::vector<unsigned char>(32, 0xAB).data(), 32);
}
Trovane::CBlob hash20() {
    return Trovane::CBlob(std::vector<unsigned char>(20, 0xCD).data(), 20);
}

CIssuerSerial issuerSerial(const wchar_t* dns, const char* serialHex) {
    CGeneralName name;
    name.put_dNSName(dns);
    return CIssuerSerial(CGeneralNames{name}, CBigInteger(hexBlob(serialHex)));
}

// The tag of the first element inside an encoded SEQUENCE.
unsigned char firstTag(const Trovane::CBlob& encoded) {
    der_edit::Bytes b(encoded.pbData(), encoded.pbData() + encoded.cbData());
    std::vector<der_edit::Bytes> parts = der_edit::elements(b);
    return parts.empty() ? 0 : parts[0][0];
}

}  // namespace

TEST(Asn1CertIdEdges, Sha256IsTheDefaultOfAnEssCertIdV2ByItsExactText) {
    // Parameters or not, SHA-256 is left out; read back it has none, so it is another value.
    CAlgorithmIdentifier withNull(kSha256);
    withNull.put_parameters(hexBlob("0500"));
    CESSCertIDv2 id(hash32(), withNull);
    Trovane::CBlob encoded = id.encode();
    EXPECT_EQ(firstTag(encoded), 0x04);
    CESSCertIDv2 read;
    read.decode(encoded);
    EXPECT_STREQ(read.get_hashAlgorithm().get_algorithm(), kSha256);
    EXPECT_TRUE(read.get_hashAlgorithm().get_parameters().empty());
    EXPECT_TRUE(read != id);

    // Written out explicitly by another producer: read as written, written again without it.
    const std::string hashHex(64, 'A');
    Trovane::CBlob explicitForm =
        hexBlob("3031300D0609608648016503040201050004" + std::string("20") + hashHex);
    CESSCertIDv2 stated;
    stated.decode(explicitForm);
    EXPECT_STREQ(stated.get_hashAlgorithm().get_algorithm(), kSha256);
    EXPECT_EQ(hexOf(stated.get_hashAlgorithm().get_parameters()), "0500");
    EXPECT_EQ(firstTag(stated.encode()), 0x04);

    // The same algorithm spelt with a leading zero in an arc is not the default's text, so it is
    // written with its parameters (DER itself leaves out only a value equal to the default).
    CAlgorithmIdentifier spelt("2.16.840.1.101.3.4.2.01");
    spelt.put_parameters(hexBlob("0500"));
    EXPECT_EQ(firstTag(CESSCertIDv2(hash32(), spelt).encode()), 0x30);
}

TEST(Asn1CertIdEdges, IssuerSerialDecidesEquality) {
    const CIssuerSerial is = issuerSerial(L"ca.example", "01");
    CESSCertID a(hash20()), b(hash20());
    b.put_issuerSerial(&is);
    EXPECT_TRUE(a != b);
    CESSCertIDv2 a2(hash32()), b2(hash32());
    b2.put_issuerSerial(&is);
    EXPECT_TRUE(a2 != b2);
    COtherCertID a3(hash20()), b3(hash20());
    b3.put_issuerSerial(&is);
    EXPECT_TRUE(a3 != b3);
    EXPECT_FALSE(a3.compare_noHashParam(b3));

    // Issuer names in another order differ; serials that differ only by redundant sign octets
    // do not.
    CGeneralName one, two;
    one.put_dNSName(L"one.example");
    two.put_dNSName(L"two.example");
    CBigInteger serial(hexBlob("7F"));
    EXPECT_TRUE(CIssuerSerial(CGeneralNames{one, two}, serial) !=
                CIssuerSerial(CGeneralNames{two, one}, serial));
    EXPECT_TRUE(CIssuerSerial(CGeneralNames{one}, CBigInteger(hexBlob("007F"))) ==
                CIssuerSerial(CGeneralNames{one}, serial));
    EXPECT_TRUE(CIssuerSerial(CGeneralNames{one}, CBigInteger(hexBlob("FF80"))) ==
                CIssuerSerial(CGeneralNames{one}, CBigInteger(hexBlob("80"))));

    // Decoding an encoding without issuerSerial into an object that held one clears it.
    CESSCertID held(hash20());
    held.put_issuerSerial(&is);
    held.decode(CESSCertID(hash20()).encode());
    EXPECT_EQ(held.get_issuerSerial(), nullptr);
    CESSCertIDv2 held2(hash32());
    held2.put_issuerSerial(&is);
    held2.decode(CESSCertIDv2(hash32()).encode());
    EXPECT_EQ(held2.get_issuerSerial(), nullptr);
    COtherCertID held3(hash20());
    held3.put_issuerSerial(&is);
    held3.decode(COtherCertID(hash20()).encode());
    EXPECT_EQ(held3.get_issuerSerial(), nullptr);
}

TEST(Asn1CertIdEdges, OtherHashFormsAndAlgorithms) {
    // The sha1Hash form and the otherHash form naming SHA-1 are different alternatives.
    COtherCertID bare(hash20());
    COtherCertID named(hash20(), CAlgorithmIdentifier(kSha1));
    EXPECT_TRUE(bare != named);
    EXPECT_FALSE(bare.compare_noHashParam(named));

    // The same value under two algorithms: unequal, equal when the algorithm is not looked at.
    COtherCertID sha256(hash32(), CAlgorithmIdentifier(kSha256));
    COtherCertID gost(hash32(), CAlgorithmIdentifier("1.2.643.7.1.1.2.2"));
    EXPECT_TRUE(sha256 != gost);
    EXPECT_TRUE(sha256.compare_noHashParam(gost));

    COtherHash empty1, empty2;
    EXPECT_TRUE(empty1 == empty2);
    EXPECT_EQ(empty1.get_sha1Hash(), nullptr);
    EXPECT_EQ(empty1.get_otherHash(), nullptr);
    EXPECT_EQ(empty1.get_type(), 0u);
}

// A typed setter whose new content cannot be encoded raises and leaves both the field and the
// encoded value as they were.
TEST(Asn1AttributeSetters, FailedSetterLeavesFieldAndValue) {
    CAttrContentType type("1.2.840.113549.1.7.1");
    Trovane::CBlob typeValue = type.get_value();
    EXPECT_EQ(hresultOf([&] { type.put_contentType("not an oid"); }), E_INVALIDARG);
    EXPECT_STREQ(type.get_contentType(), "1.2.840.113549.1.7.1");
    EXPECT_TRUE(type.get_value() == typeValue);

    // An issuer name that an IA5String cannot carry, and a policy that is no OID.
    CGeneralName mail;
    mail.put_rfc822Name(L"\x0436@example");
    const CIssuerSerial unencodable(CGeneralNames{mail}, CBigInteger(hexBlob("01")));
    const CPolicyInformationList badPolicies{CPolicyInformation("no oid")};

    CESSCertID id(hash20());
    CESSCertID badId(hash20());
    badId.put_issuerSerial(&unencodable);
    CAttrSigningCertificate v1(CESSCertIDList{id});
    Trovane::CBlob v1Value = v1.get_value();
    EXPECT_NE(hresultOf([&] { v1.put_certs(CESSCertIDList{badId}); }), S_OK);
    ASSERT_EQ(v1.get_certs().size(), 1u);
    EXPECT_EQ(v1.get_certs().front().get_issuerSerial(), nullptr);
    EXPECT_TRUE(v1.get_value() == v1Value);
    EXPECT_EQ(hresultOf([&] { v1.put_policies(&badPolicies); }), E_INVALIDARG);
    EXPECT_EQ(v1.get_policies(), nullptr);
    EXPECT_TRUE(v1.get_value() == v1Value);

    CESSCertIDv2 badId2(hash32());
    badId2.put_issuerSerial(&unencodable);
    CAttrSigningCertificateV2 v2(CESSCertIDv2List{CESSCertIDv2(hash32())});
    Trovane::CBlob v2Value = v2.get_value();
    EXPECT_NE(hresultOf([&] { v2.put_certs(CESSCertIDv2List{badId2}); }), S_OK);
    EXPECT_EQ(v2.get_certs().front().get_issuerSerial(), nullptr);
    EXPECT_TRUE(v2.get_value() == v2Value);
    EXPECT_EQ(hresultOf([&] { v2.put_policies(&badPolicies); }), E_INVALIDARG);
    EXPECT_EQ(v2.get_policies(), nullptr);
    EXPECT_TRUE(v2.get_value() == v2Value);

    COtherCertID badOther(hash20());
    badOther.put_issuerSerial(&unencodable);
    CAttrOtherSigningCertificate other(COtherCertIDList{COtherCertID(hash20())});
    Trovane::CBlob otherValue = other.get_value();
    EXPECT_NE(hresultOf([&] { other.put_certs(COtherCertIDList{badOther}); }), S_OK);
    EXPECT_EQ(other.get_certs().front().get_issuerSerial(), nullptr);
    EXPECT_TRUE(other.get_value() == otherValue);
}

namespace {

using Msg = Trovane::unique_c_ptr<void, CryptMsgClose>;

// A message that openssl cms -sign made with the extra arguments, opened for decoding.
Msg openssl_signed(const std::string& name, const std::string& extra) {
    asn1sys::writeFile("data.txt", "content");
    EXPECT_TRUE(asn1sys::openssl("cms -sign -binary -in data.txt -outform DER -out " + name +
                                 " -signer '" + trv_test::pki_file("signer-rsa.pem") +
                                 "' -inkey '" + trv_test::pki_file("signer-rsa.key.pem") +
                                 "' -md sha256 " + extra));
    Trovane::CBlob der = asn1sys::fileBlob(asn1sys::homeFile(name));
    Msg m(CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr));
    EXPECT_TRUE(CryptMsgUpdate(m.get(), der.pbData(), (DWORD)der.cbData(), TRUE));
    return m;
}

bool has(const CRYPT_ATTRIBUTES* attrs, const char* oid) {
    for (DWORD i = 0; i < attrs->cAttr; ++i) {
        if (std::strcmp(attrs->rgAttr[i].pszObjId, oid) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

// ExtractSignedAttributes, GetUnauthAttr and GetSignerCertId over messages openssl signed: with
// CAdES attributes, without signed attributes, and with an unsigned attribute added here.
TEST(Asn1SignerAttributeReaders, ReadTheSignersAttributesOfAnOpenMessage) {
    Trovane::CBlob cert(trv_test::pki_bytes("signer-rsa.der").data(),
                        trv_test::pki_bytes("signer-rsa.der").size());
    Msg cades = openssl_signed("cades.p7s", "-cades");
    ATL::CStringA buffer;
    const CRYPT_ATTRIBUTES* signedAttrs = Trovane::ExtractSignedAttributes(cades.get(), 0, buffer);
    ASSERT_NE(signedAttrs, nullptr);
    EXPECT_TRUE(has(signedAttrs, "1.2.840.113549.1.9.3"));
    EXPECT_TRUE(has(signedAttrs, "1.2.840.113549.1.9.4"));
    EXPECT_TRUE(has(signedAttrs, "1.2.840.113549.1.9.16.2.47"));
    COtherCertID id = GetSignerCertId(cades.get(), 0, false, true);
    EXPECT_TRUE(OtherCertIDMatches(id, cert));
    EXPECT_NE(id.get_issuerSerial(), nullptr);
    // The caller's handle is not consumed by the readers.
    DWORD count = 0, size = sizeof count;
    EXPECT_TRUE(CryptMsgGetParam(cades.get(), CMSG_SIGNER_COUNT_PARAM, 0, &count, &size));
    EXPECT_EQ(count, 1u);
    ATL::CStringA none;
    EXPECT_NE(hresultOf([&] { GetUnauthAttr(cades.get(), 0, none); }), S_OK);
    EXPECT_NE(hresultOf([&] { Trovane::ExtractSignedAttributes(cades.get(), 1, none); }), S_OK);

    Msg plain = openssl_signed("noattr.p7s", "-noattr");
    ATL::CStringA empty;
    const CRYPT_ATTRIBUTES* noAttrs = Trovane::ExtractSignedAttributes(plain.get(), 0, empty);
    ASSERT_NE(noAttrs, nullptr);
    EXPECT_EQ(noAttrs->cAttr, 0u);
    EXPECT_EQ(hresultOf([&] { GetSignerCertId(plain.get(), 0, false, false); }), CRYPT_E_NOT_FOUND);
    EXPECT_EQ(hresultOf([&] { GetSignerCertId(nullptr, 0, false, false); }), E_INVALIDARG);

    // An unsigned attribute added to the open message is what GetUnauthAttr gives.
    der_edit::Bytes attr = {0x30, 0x0B, 0x06, 0x03, 0x2A, 0x03, 0x04,
                            0x31, 0x04, 0x04, 0x02, 0xBE, 0xEF};
    CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA add{sizeof add, 0, {(DWORD)attr.size(), attr.data()}};
    ASSERT_TRUE(CryptMsgControl(cades.get(), 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &add));
    ATL::CStringA unsignedBuffer;
    const CRYPT_ATTRIBUTES* unsignedAttrs = GetUnauthAttr(cades.get(), 0, unsignedBuffer);
    ASSERT_NE(unsignedAttrs, nullptr);
    ASSERT_EQ(unsignedAttrs->cAttr, 1u);
    EXPECT_STREQ(unsignedAttrs->rgAttr[0].pszObjId, "1.2.3.4");
    ASSERT_EQ(unsignedAttrs->rgAttr[0].cValue, 1u);
    EXPECT_EQ(unsignedAttrs->rgAttr[0].rgValue[0].cbData, 4u);
}
