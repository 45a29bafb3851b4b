// Authenticode time-stamp request and reply: coding of the request, replies signed here and
// checked by openssl, replies of the local end point read and verified here, and bad replies.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

// The type library's headers (OpenSSL's) come before the CryptoAPI names that shadow theirs.
#include "atl/atlexcept.h"
#include "msg_util.h"
#include "net_test_util.h"
#include "trovane_tsp.h"
#include "tsp/ms_messages.h"

using Trovane::CBlob;
using Trovane::ASN1::CAttribute;
using Trovane::ASN1::CAttributes;
using Trovane::ASN1::CContentInfo;
using Trovane::PKI::TSP::CMSRequest;
using Trovane::PKI::TSP::CMSStamp;

namespace {

const char kCounterSignature[] = "1.3.6.1.4.1.311.3.2.1";
// The PKCS #7 data type, used as the content type of the requests built here.
const char kData[] = "1.2.840.113549.1.7.1";

CBlob blob(const std::vector<unsigned char>& b) {
    return CBlob(b.data(), b.size());
}
CBlob text(const std::string& s) {
    return CBlob(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// Turns the outcome of a call into a value that can be compared: S_OK when f returns, the carried
// HRESULT when it raises CAtlException. An exception of another type passes through and fails the
// test.
template <class F>
HRESULT hresult(F f) {
    try {
        f();
    } catch (const ATL::CAtlException& e) {
        return e;
    }
    return S_OK;
}

CBlob file_blob(const std::string& path) {
    return blob(net_test::read_file(path));
}

// Must return void, because ASSERT_NE leaves the function with a plain return; that ends this
// helper only, not the test that called it.
void write(const std::string& path, const CBlob& b) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(b.pbData(), 1, b.cbData(), f);
    std::fclose(f);
}

// A reply of the local end point for the given content.
CBlob peer_reply(const std::string& fam, const std::string& content) {
    // The input blob points into content without copying it, so content has to outlive the
    // GetMSStamp call.
    CRYPT_DATA_BLOB in{(DWORD)content.size(), (BYTE*)content.data()};
    std::wstring url = net_test::wide(trv_test::peer_url("authenticode-" + fam));
    PCRYPT_DATA_BLOB out = GetMSStamp(&in, url.c_str(), nullptr);
    // EXPECT and not ASSERT, since this function returns a value. On failure the caller gets an
    // empty blob, which the tests check for before they use the reply.
    EXPECT_NE(out, nullptr) << std::hex << CSP_GetLastError();
    // The bytes are copied out before FreeMSStamp releases the structure that holds them.
    CBlob reply = out ? CBlob(out->pbData, out->cbData) : CBlob();
    FreeMSStamp(out);
    return reply;
}

}  // namespace

// The platform's encoder serves as the reference: its output is decoded field by field and must
// come out of encode() byte for byte the same.
TEST(CMSRequest, CodesWhatThePlatformEncoderWrites) {
    BYTE value[] = {0x05, 0x00};
    CRYPT_ATTR_BLOB values[] = {{2, value}};
    CRYPT_ATTRIBUTE attr{const_cast<LPSTR>("1.2.3.4"), 1, values};
    CRYPT_TIME_STAMP_REQUEST_INFO info{};
    info.pszTimeStampAlgorithm = const_cast<LPSTR>(kCounterSignature);
    info.pszContentType = const_cast<LPSTR>(kData);
    info.Content = {3, (BYTE*)"sig"};
    info.cAttribute = 1;
    info.rgAttribute = &attr;
    DWORD n = 0;
    // The first call has no buffer and only yields the size in n; the second fills a blob of that
    // size.
    ASSERT_TRUE(CryptEncodeObject(msg_test::kEnc, PKCS_TIME_REQUEST, &info, nullptr, &n));
    CBlob platform(n);
    ASSERT_TRUE(CryptEncodeObject(msg_test::kEnc, PKCS_TIME_REQUEST, &info, platform.pbData(), &n));

    CMSRequest request;
    request.decode(platform);
    EXPECT_STREQ(request.get_timeStampAlgorithm(), kCounterSignature);
    EXPECT_STREQ(request.get_contentInfo().get_contentType(), kData);
    // The platform was given the bare bytes "sig", but get_content returns them still wrapped as
    // an OCTET STRING, so the expected value is wrapped too.
    EXPECT_EQ(request.get_contentInfo().get_content(), Trovane::ASN1::toOctetString(text("sig")));
    ASSERT_NE(request.get_attributes(), nullptr);
    ASSERT_EQ(request.get_attributes()->size(), 1u);
    EXPECT_STREQ(request.get_attributes()->front().get_oid(), "1.2.3.4");
    EXPECT_EQ(request.encode(), platform);

    // An empty list is written as absent and reads back as absent.
    CMSRequest copy = request;
    CAttributes none;
    // The copy loses its attributes here while the original must keep its one attribute, which the
    // size check below confirms.
    copy.put_attributes(&none);
    CMSRequest read;
    read.decode(copy.encode());
    EXPECT_EQ(read.get_attributes(), nullptr);
    EXPECT_EQ(request.get_attributes()->size(), 1u);  // the copy was deep

    // Bad input: a type that is no OID cannot be encoded; a bad encoding leaves the object whole.
    CMSRequest untyped("", CContentInfo(kData, Trovane::ASN1::toOctetString(text("x"))));
    EXPECT_EQ(hresult([&] { untyped.encode(); }), E_INVALIDARG);
    // One byte short, so the outer length promises more than there is. Encoding the object again
    // afterwards shows that the failed decode changed nothing.
    CBlob cut(platform.pbData(), platform.cbData() - 1);
    EXPECT_NE(hresult([&] { request.decode(cut); }), S_OK);
    EXPECT_EQ(request.encode(), platform);
}

// Follows one stamp through its states: unsigned, signed, changed, copied and cleared. Once sign()
// has been called, the setters used here produce a new signature without another call to it.
TEST(CMSStamp, SignsARepliesThatOpensslVerifiesAndRebuildsOnChange) {
    msg_test::Signer signer(msg_test::kSigners[3]);  // RSA
    ASSERT_NE(signer.prov, 0u);
    CBlob certificate(signer.cert->pbCertEncoded, signer.cert->cbCertEncoded);
    CMSStamp stamp(Trovane::ASN1::toOctetString(text("signature value")),
                   Trovane::CDateTime(2026, 1, 2, 3, 4, 5));
    // Content and time alone are not enough: without a signature there is no message to encode.
    EXPECT_EQ(hresult([&] { stamp.encode(); }), E_FAIL);
    Trovane::CBlobList certs{certificate};
    // Set before signing so that the first message already carries the certificate, which openssl
    // needs to find the signer.
    stamp.put_certificates(&certs);
    // The algorithm identifier is SHA-256, the digest for the signature.
    stamp.sign(signer.prov, AT_KEYEXCHANGE, certificate,
               Trovane::ASN1::CAlgorithmIdentifierEx("2.16.840.1.101.3.4.2.1"));
    CBlob first = stamp.encode();
    std::string dir = trv_test::home() + "/";
    write(dir + "stamp.p7", first);
    // With -noverify openssl skips the check of the signer's certificate chain but still checks
    // the signature, and writes the signed content to stamp.out for the comparison below.
    EXPECT_TRUE(net_test::openssl("cms -verify -inform DER -binary -noverify -in '" + dir +
                                  "stamp.p7' -out '" + dir + "stamp.out'"));
    EXPECT_EQ(file_blob(dir + "stamp.out"), text("signature value"));
    EXPECT_TRUE(stamp.verify(certificate));
    std::vector<unsigned char> other = trv_test::pki_bytes("signer-gost2012-256.der");
    // A certificate that did not sign makes verify return false; it does not raise.
    EXPECT_FALSE(stamp.verify(blob(other)));

    // A change re-signs at once; the signer stays the same.
    Trovane::ASN1::CSignerInfo before = stamp.get_signerInfo();
    stamp.put_signingTime(Trovane::CDateTime(2027, 1, 2, 3, 4, 5));
    CBlob second = stamp.encode();
    EXPECT_NE(second, first);
    EXPECT_EQ(stamp.get_signerInfo().get_serialNumber(), before.get_serialNumber());
    CMSStamp read;
    read.decode(second);
    EXPECT_EQ(read.get_signingTime(), Trovane::CDateTime(2027, 1, 2, 3, 4, 5));
    ASSERT_NE(read.get_certificates(), nullptr);
    EXPECT_EQ(read.get_certificates()->size(), 1u);
    // Decoding gives the object a message but no key to sign with, so encode() fails just as on a
    // stamp that was never signed.
    EXPECT_EQ(hresult([&] { read.encode(); }), E_FAIL);  // decoded, never signed here

    // Without a list: no certificates in the message; a copy holds its own provider reference.
    stamp.put_certificates(nullptr);
    CMSStamp copy = stamp;
    // The original is cleared before the copy is used. The copy must still encode, and sign again
    // when its content changes below, without help from the original.
    stamp.clear();
    CMSStamp bare;
    bare.decode(copy.encode());
    EXPECT_EQ(bare.get_certificates(), nullptr);
    copy.put_content(Trovane::ASN1::toOctetString(text("another")));
    EXPECT_TRUE(copy.verify(certificate));

    // Signing an empty content fails, but the stamp counts as signed: a content builds it later.
    CMSStamp empty;
    EXPECT_EQ(hresult([&] {
                  empty.sign(signer.prov, AT_KEYEXCHANGE, certificate,
                             Trovane::ASN1::CAlgorithmIdentifierEx("2.16.840.1.101.3.4.2.1"));
              }),
              (HRESULT)0x80093101L);
    // No second sign() call: the provider, key and certificate given to the failed one are still
    // held, and the new content is signed with them.
    empty.put_content(Trovane::ASN1::toOctetString(text("late")));
    EXPECT_TRUE(empty.verify(certificate));
}

TEST(CMSStamp, ReadsAndVerifiesRepliesOfTheLocalEndPoint) {
    for (const char* fam : {"rsa", "gost"}) {
        SCOPED_TRACE(fam);
        CBlob reply = peer_reply(fam, "value");
        ASSERT_FALSE(reply.empty());
        CMSStamp stamp;
        stamp.decode(reply);
        EXPECT_EQ(stamp.get_content(), Trovane::ASN1::toOctetString(text("value")));
        // The clock is read after the reply has arrived, and 300 seconds either way are allowed,
        // so the signing time may lie anywhere in a window of ten minutes.
        std::time_t now = std::time(nullptr);
        Trovane::CDateTime t = stamp.get_signingTime();
        EXPECT_LE(Trovane::CDateTime(now - 300, 0), t);
        EXPECT_LE(t, Trovane::CDateTime(now + 300, 0));
        ASSERT_NE(stamp.get_certificates(), nullptr);
        EXPECT_GE(stamp.get_certificates()->size(), 2u);  // the TSA and its chain
        EXPECT_TRUE(stamp.verify(blob(trv_test::pki_bytes(std::string("tsa-") + fam + ".der"))));
        // This certificate belongs to neither end point, so it must fail for both families,
        // including the RSA one where the key type is the same.
        EXPECT_FALSE(stamp.verify(blob(trv_test::pki_bytes("signer-rsa.der"))));
    }
}

TEST(CMSStamp, BadRepliesLeaveTheObjectAsItWas) {
    CBlob good = peer_reply("rsa", "kept");
    ASSERT_FALSE(good.empty());
    CMSStamp stamp;
    stamp.decode(good);

    // A SignedData without signed attributes has no signingTime; openssl makes one.
    std::string dir = trv_test::home() + "/";
    write(dir + "plain.txt", text("plain"));
    // The option -noattr leaves out the signed attributes and with them signingTime, while
    // -nodetach keeps the content inside, so only the missing time sets this message apart.
    ASSERT_TRUE(net_test::openssl("cms -sign -binary -nodetach -noattr -outform DER -in '" + dir +
                                  "plain.txt' -signer tsa-rsa.pem -inkey tsa-rsa.key.pem -out '" +
                                  dir + "noattr.p7'"));
    CBlob noattr = file_blob(dir + "noattr.p7");
    CBlob truncated(good.pbData(), good.cbData() / 2);
    CBlob garbage = text("not a message at all");
    struct Case {
        const char* name;
        CBlob bytes;
        // S_OK works as a marker here, since a row can never expect success: the failure check
        // applies to each row, and an exact code is compared only for the missing signingTime.
        HRESULT hr;  // S_OK: any failure
    } cases[] = {
        {"no signingTime", noattr, (HRESULT)0x8009200DL},
        {"truncated", truncated, S_OK},
        {"garbage", garbage, S_OK},
        {"empty", CBlob(), S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same stamp is used for all rows, so the checks after each decode also show that the
        // earlier failures left nothing behind.
        HRESULT hr = hresult([&] { stamp.decode(c.bytes); });
        EXPECT_TRUE(FAILED(hr));
        if (c.hr != S_OK) {
            EXPECT_EQ(hr, c.hr);
        }
        EXPECT_EQ(stamp.get_content(), Trovane::ASN1::toOctetString(text("kept")));
        ASSERT_NE(stamp.get_certificates(), nullptr);
        EXPECT_TRUE(stamp.verify(blob(trv_test::pki_bytes("tsa-rsa.der"))));
    }
}

// A reply without certificates decoded into an object that held another reply's certificates
// leaves it with none: the object never mixes two replies.
TEST(CMSStamp, AReplyWithoutCertificatesDropsThoseOfTheEarlierOne) {
    CBlob withCerts = peer_reply("rsa", "first");
    ASSERT_FALSE(withCerts.empty());
    CMSStamp stamp;
    stamp.decode(withCerts);
    ASSERT_NE(stamp.get_certificates(), nullptr);
    ASSERT_FALSE(stamp.get_certificates()->empty());

    std::string dir = trv_test::home() + "/";
    write(dir + "second.txt", text("second"));
    // Unlike -noattr above, -nocerts keeps the signed attributes, so signingTime is present and
    // the decode succeeds; only the certificates are missing.
    ASSERT_TRUE(net_test::openssl("cms -sign -binary -nodetach -nocerts -outform DER -in '" + dir +
                                  "second.txt' -signer tsa-rsa.pem -inkey tsa-rsa.key.pem -out '" +
                                  dir + "nocerts.p7'"));
    CBlob withoutCerts = file_blob(dir + "nocerts.p7");
    stamp.decode(withoutCerts);
    EXPECT_EQ(stamp.get_content(), Trovane::ASN1::toOctetString(text("second")));
    // Null and an empty list are both accepted, as the point is that nothing of the first reply
    // remains.
    EXPECT_TRUE(stamp.get_certificates() == nullptr || stamp.get_certificates()->empty());
    // The signer's certificate is handed in by the caller, so a message that carries none can
    // still be verified.
    EXPECT_TRUE(stamp.verify(blob(trv_test::pki_bytes("tsa-rsa.der"))));
}
