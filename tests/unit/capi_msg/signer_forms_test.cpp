// Signer forms of the _EX verification (public key, certificate, chain, none for a signer of
// id-alg-noSignature) and the attribute certificates of a message: given when encoding, read,
// added and deleted by control, kept apart from the certificates and through re-encoding.
#include "capi/chain.h"
#include "msg_util.h"
#include "util/capi_owner.h"

using namespace msg_test;

namespace {

// The tests build signed messages, decode them and check the result of verifying a signer named in
// different ways, by control or, for a countersignature, by a direct call. One helper turns the
// control into an error code, 0 for success, so that refusals can be compared exactly; two others
// supply a chain and a signer without a signature. The last test uses hand-built DER attribute
// certificates and edits one decoded message in steps, re-encoding and decoding again, so the
// order of its controls decides which certificate is left.
const Bytes kContent = {'f', 'o', 'r', 'm', 's'};

// The count 15 is the tag, the length octet and the 13 characters of the time. The literal is
// split in two because a hex escape takes as many hex digits as follow, and would swallow the
// leading digits of the year.
CRYPT_ATTR_BLOB kTimeValue{15, (BYTE*)"\x17\x0d"
                               "250601120000Z"};
CRYPT_ATTRIBUTE kSigningTime{(LPSTR)szOID_RSA_signingTime, 1, &kTimeValue};

using Chain = Trovane::chain_ptr;

// Builds with the default engine, the current time and no extra store. A chain that ends in an
// untrusted root still counts as built, since trust is reported inside the chain. EXPECT does not
// stop the test, so a caller that depends on the chain has to assert on it.
Chain chain_of(PCCERT_CONTEXT cert) {
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    EXPECT_TRUE(CertGetCertificateChain(nullptr, cert, nullptr, nullptr, &para, 0, nullptr, &chain))
        << std::hex << CSP_GetLastError();
    return Chain(chain);
}

// Gives 0 for a verified signature and the last error for a refusal.
DWORD verify_ex(HCRYPTMSG m, DWORD type, const void* signer, DWORD index = 0) {
    CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA p{sizeof p, 0, index, type, const_cast<void*>(signer)};
    if (CryptMsgControl(m, 0, CMSG_CTRL_VERIFY_SIGNATURE_EX, &p)) {
        return 0;
    }
    DWORD e = CSP_GetLastError();
    // A refusal that set no error would be returned as 0 and read by the callers as success.
    EXPECT_NE(e, 0u);
    return e;
}

// A signer of id-alg-noSignature: named by the certificate, no key.
CMSG_SIGNER_ENCODE_INFO unsigned_signer(const Signer& s, bool attrs) {
    CMSG_SIGNER_ENCODE_INFO si = attrs ? s.info(1, &kSigningTime) : s.info();
    // Nothing is signed with a key, so no provider handle is passed.
    si.hCryptProv = 0;
    si.HashEncryptionAlgorithm.pszObjId = const_cast<LPSTR>(szOID_PKIX_NO_SIGNATURE);
    return si;
}

TEST(MsgVerifyEx, EverySignerForm) {
    for (const SignerCase& sc : {kSigners[1], kSigners[3]}) {
        SCOPED_TRACE(sc.cert);
        Signer s(sc);
        // The refusal of otherChain below means something as long as this signer has another key
        // than s.
        Signer other(kSigners[sc.provType == PROV_RSA_AES ? 1 : 2]);
        Chain chain = chain_of(s.cert.get());
        ASSERT_NE(chain, nullptr);
        Chain otherChain = chain_of(other.cert.get());
        Msg m = decode(sign({s.info(1, &kSigningTime)}, {s.cert_blob()}, kContent, false, false));
        // Points into the certificate context that s owns, so s has to outlive its use.
        const CERT_PUBLIC_KEY_INFO* key = &s.cert->pCertInfo->SubjectPublicKeyInfo;
        EXPECT_EQ(verify_ex(m.get(), CMSG_VERIFY_SIGNER_PUBKEY, key), 0u);
        EXPECT_EQ(verify_ex(m.get(), CMSG_VERIFY_SIGNER_CERT, s.cert.get()), 0u);
        EXPECT_EQ(verify_ex(m.get(), CMSG_VERIFY_SIGNER_CHAIN, chain.get()), 0u);
        // Another signer's chain, no signer, a signed signer taken as unsigned: never success.
        EXPECT_NE(verify_ex(m.get(), CMSG_VERIFY_SIGNER_CHAIN, otherChain.get()), 0u);
        EXPECT_EQ(verify_ex(m.get(), CMSG_VERIFY_SIGNER_CHAIN, nullptr),
                  (DWORD)ERROR_INVALID_PARAMETER);
        // Without a key the signature value is expected to be the bare digest, which a real
        // signature is not.
        EXPECT_EQ(verify_ex(m.get(), CMSG_VERIFY_SIGNER_NULL, nullptr), (DWORD)NTE_BAD_SIGNATURE);
        // The value 7 is none of the signer types, so the valid certificate passed with it does
        // not help.
        EXPECT_EQ(verify_ex(m.get(), 7, s.cert.get()), (DWORD)ERROR_INVALID_PARAMETER);
        // The message has one signer, at index 0, so 1 is the first index out of range.
        EXPECT_EQ(verify_ex(m.get(), CMSG_VERIFY_SIGNER_CERT, s.cert.get(), 1),
                  (DWORD)CRYPT_E_INVALID_INDEX);
        // An empty chain names no signer.
        CERT_CHAIN_CONTEXT empty{};
        empty.cbSize = sizeof empty;
        EXPECT_EQ(verify_ex(m.get(), CMSG_VERIFY_SIGNER_CHAIN, &empty),
                  (DWORD)ERROR_INVALID_PARAMETER);
    }
}

TEST(MsgVerifyEx, SignerWithoutSignature) {
    Signer s(kSigners[0]);
    for (bool attrs : {false, true}) {
        SCOPED_TRACE(attrs ? "signed attributes" : "content digest");
        CMSG_SIGNER_ENCODE_INFO si = unsigned_signer(s, attrs);
        // The message is detached, so the same octets can be decoded below with the right content
        // and with other content.
        Bytes msg = sign({si}, {s.cert_blob()}, kContent, true, false);
        Msg m = decode(msg, &kContent);
        EXPECT_EQ(verify_ex(m.get(), CMSG_VERIFY_SIGNER_NULL, nullptr), 0u);
        // The signature value is the digest signed, the message digest without attributes.
        if (!attrs) {
            EXPECT_EQ(param(m.get(), CMSG_ENCRYPTED_DIGEST),
                      param(m.get(), CMSG_COMPUTED_HASH_PARAM));
        }
        // A key does not vouch for it, and other content is a digest mismatch.
        EXPECT_EQ(verify_ex(m.get(), CMSG_VERIFY_SIGNER_CERT, s.cert.get()),
                  (DWORD)NTE_BAD_SIGNATURE);
        Bytes otherContent = {'o', 't', 'h', 'e', 'r'};
        Msg wrong = decode(msg, &otherContent);
        // With attributes the content is bound by the message digest attribute, so the hash
        // comparison fails first; without them the signature value is itself the content digest,
        // and the mismatch shows up as a bad signature.
        EXPECT_EQ(verify_ex(wrong.get(), CMSG_VERIFY_SIGNER_NULL, nullptr),
                  attrs ? (DWORD)CRYPT_E_HASH_VALUE : (DWORD)NTE_BAD_SIGNATURE);
    }
    // A changed signature value does not pass as the digest.
    Msg m = decode(sign({unsigned_signer(s, true)}, {}, kContent, false, false));
    Bytes sig = param(m.get(), CMSG_ENCRYPTED_DIGEST);
    Bytes der = param(m.get(), CMSG_ENCODED_MESSAGE);
    // With signed attributes the signature value is the digest of those attributes, not the
    // message digest stored among them, so the search lands on the signature value.
    auto at = std::search(der.begin(), der.end(), sig.begin(), sig.end());
    ASSERT_NE(at, der.end());
    // One flipped bit keeps all lengths intact, so the message still decodes and the refusal comes
    // from the verification.
    at[3] ^= 0x01;
    Msg tampered = decode(der);
    EXPECT_EQ(verify_ex(tampered.get(), CMSG_VERIFY_SIGNER_NULL, nullptr),
              (DWORD)NTE_BAD_SIGNATURE);
}

TEST(MsgVerifyEx, CountersignatureByChain) {
    Signer s(kSigners[3]), counter(kSigners[1]);
    Msg m = decode(sign({s.info(1, &kSigningTime)}, {}, kContent, false, false));
    CMSG_SIGNER_ENCODE_INFO ci = counter.info();
    ASSERT_TRUE(CryptMsgCountersign(m.get(), 0, 1, &ci)) << std::hex << CSP_GetLastError();
    // Read after countersigning; the countersignature is made over the signature value held in
    // this encoded signer.
    Bytes signer = param(m.get(), CMSG_ENCODED_SIGNER);
    Bytes attrs = param(m.get(), CMSG_SIGNER_UNAUTH_ATTR_PARAM);
    // The structure and the blobs it leads to lie inside attrs, which must stay alive and
    // unchanged while a and cs are used.
    const auto* a = reinterpret_cast<const CRYPT_ATTRIBUTES*>(attrs.data());
    ASSERT_EQ(a->cAttr, 1u);
    const CRYPT_ATTR_BLOB& cs = a->rgAttr[0].rgValue[0];
    // The second chain is well formed too, but belongs to the signer of the message, who did not
    // make the countersignature.
    Chain chain = chain_of(counter.cert.get()), wrong = chain_of(s.cert.get());
    EXPECT_TRUE(CryptMsgVerifyCountersignatureEncodedEx(
        0, kEnc, signer.data(), (DWORD)signer.size(), cs.pbData, cs.cbData,
        CMSG_VERIFY_SIGNER_CHAIN, (void*)chain.get(), 0, nullptr))
        << std::hex << CSP_GetLastError();
    EXPECT_FALSE(CryptMsgVerifyCountersignatureEncodedEx(
        0, kEnc, signer.data(), (DWORD)signer.size(), cs.pbData, cs.cbData,
        CMSG_VERIFY_SIGNER_CHAIN, (void*)wrong.get(), 0, nullptr));
    EXPECT_NE(CSP_GetLastError(), 0u);
}

// One length octet holds up to 127. A content of 128 octets would get 0x80, which BER reads as an
// indefinite length. The largest value built here, the whole attribute certificate, has 76 octets
// of content.
Bytes tlv(uint8_t tag, const Bytes& content) {
    Bytes out{tag, (uint8_t)content.size()};  // short lengths only
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// An attribute certificate of RFC 5755 (version 2); a message does not check its signature.
Bytes attr_cert(uint8_t serial) {
    // Stands in for empty name lists and for the empty attribute list, which keeps the certificate
    // short enough for tlv.
    const Bytes emptySeq = {0x30, 0x00};
    const Bytes alg = tlv(0x30, {0x06, 0x03, 0x2B, 0x65, 0x70});
    Bytes info = {0x02, 0x01, 0x01};  // version v2
    for (const Bytes& part :
         {tlv(0x30, tlv(0xA1, emptySeq)),  // holder: entityName
          tlv(0xA0, tlv(0x30, emptySeq)),  // issuer: v2Form
          alg, Bytes{0x02, 0x01, serial},  // signature, serialNumber
          tlv(0x30, Bytes{0x18, 0x0F, '2', '0', '2', '5',  '0',  '1', '0', '1', '0', '0',
                          '0',  '0',  '0', '0', 'Z', 0x18, 0x0F, '2', '0', '3', '5', '0',
                          '1',  '0',  '1', '0', '0', '0',  '0',  '0', '0', 'Z'}),
          emptySeq}) {  // attributes
        info.insert(info.end(), part.begin(), part.end());
    }
    Bytes content = tlv(0x30, info);
    // The algorithm is repeated outside the signed part, as in any X.509 structure, followed by a
    // bit string with no unused bits and a single zero octet as its value.
    for (const Bytes& part : {alg, Bytes{0x03, 0x02, 0x00, 0x00}}) {
        content.insert(content.end(), part.begin(), part.end());
    }
    return tlv(0x30, content);
}

TEST(MsgAttrCerts, KeptApartThroughEncodeControlsAndReencoding) {
    Signer s(kSigners[2]);
    // The two differ in the serial number alone, which is enough to tell later which one was
    // deleted.
    Bytes ac1 = attr_cert(1), ac2 = attr_cert(2);
    CMSG_SIGNER_ENCODE_INFO si = s.info(1, &kSigningTime);
    CERT_BLOB cert = s.cert_blob();
    CERT_BLOB acBlob{(DWORD)ac1.size(), ac1.data()};
    CMSG_SIGNED_ENCODE_INFO info{};
    // The size tells the library how far the structure reaches; the attribute certificate fields
    // are at its end.
    info.cbSize = sizeof info;
    info.cSigners = 1;
    info.rgSigners = &si;
    info.cCertEncoded = 1;
    info.rgCertEncoded = &cert;
    info.cAttrCertEncoded = 1;
    info.rgAttrCertEncoded = &acBlob;
    Msg enc(CryptMsgOpenToEncode(kEnc, 0, CMSG_SIGNED, &info, nullptr, nullptr));
    ASSERT_NE(enc, nullptr) << std::hex << CSP_GetLastError();
    ASSERT_TRUE(CryptMsgUpdate(enc.get(), kContent.data(), (DWORD)kContent.size(), TRUE));
    Bytes der = param(enc.get(), CMSG_CONTENT_PARAM);

    Msg m = decode(der);
    EXPECT_EQ(dword_param(m.get(), CMSG_CERT_COUNT_PARAM), 1u);
    EXPECT_EQ(dword_param(m.get(), CMSG_ATTR_CERT_COUNT_PARAM), 1u);
    EXPECT_EQ(param(m.get(), CMSG_ATTR_CERT_PARAM, 0), ac1);
    EXPECT_EQ(param(m.get(), CMSG_CERT_PARAM, 0), capi_test::blob_bytes(cert));
    EXPECT_EQ(dword_param(m.get(), CMSG_VERSION_PARAM), 4u);  // RFC 5652: v2 attribute certificate
    // A null buffer asks for the size only, and even that is refused for an index past the single
    // entry.
    DWORD n = 0;
    EXPECT_FALSE(CryptMsgGetParam(m.get(), CMSG_ATTR_CERT_PARAM, 1, nullptr, &n));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_INVALID_INDEX);
    // The message store holds the certificate only.
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_MSG, kEnc, 0, CERT_STORE_READONLY_FLAG, m.get());
    ASSERT_NE(store, nullptr) << std::hex << CSP_GetLastError();
    int inStore = 0;
    // Each call frees the context passed in, so running the loop until null leaves none to
    // release.
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;) {
        ++inStore;
    }
    EXPECT_EQ(inStore, 1);
    CertCloseStore(store, 0);

    // Controls: add one, delete the first; the certificates stay as they were.
    CRYPT_DATA_BLOB add{(DWORD)ac2.size(), ac2.data()};
    ASSERT_TRUE(CryptMsgControl(m.get(), 0, CMSG_CTRL_ADD_ATTR_CERT, &add))
        << std::hex << CSP_GetLastError();
    DWORD first = 0;
    // Index 0 is ac1. Once it is gone ac2 moves down to index 0, which makes index 1 out of range
    // for the next call.
    ASSERT_TRUE(CryptMsgControl(m.get(), 0, CMSG_CTRL_DEL_ATTR_CERT, &first));
    DWORD beyond = 1;
    EXPECT_FALSE(CryptMsgControl(m.get(), 0, CMSG_CTRL_DEL_ATTR_CERT, &beyond));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_INVALID_INDEX);
    // A well-formed octet string, refused for its tag since an attribute certificate is a
    // SEQUENCE. The count of 1 after re-encoding shows that it was not added.
    Bytes notAc = {0x04, 0x01, 0x00};
    CRYPT_DATA_BLOB bad{(DWORD)notAc.size(), notAc.data()};
    EXPECT_FALSE(CryptMsgControl(m.get(), 0, CMSG_CTRL_ADD_ATTR_CERT, &bad));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_ASN1_BADTAG);

    Bytes again = param(m.get(), CMSG_ENCODED_MESSAGE);
    Msg m2 = decode(again);
    EXPECT_EQ(dword_param(m2.get(), CMSG_ATTR_CERT_COUNT_PARAM), 1u);
    EXPECT_EQ(param(m2.get(), CMSG_ATTR_CERT_PARAM, 0), ac2);
    EXPECT_EQ(dword_param(m2.get(), CMSG_CERT_COUNT_PARAM), 1u);
    // The signature covers the signed attributes and through them the content, not the
    // certificates field, so editing that field leaves it valid.
    EXPECT_EQ(verify(m2.get(), 0, s.cert.get()), 0u);
    // openssl reads the certificates field with the attribute certificate in it.
    write_file(temp_path("ac.p7s"), again);
    // The -noverify option skips the check of the signer's certificate chain; the signature itself
    // is still checked.
    EXPECT_TRUE(openssl("cms -verify -binary -inform DER -in " + temp_path("ac.p7s") +
                        " -noverify -out /dev/null"))
        << read_file(temp_path("openssl.log")).data();
    // Deleting the last leaves no certificates field entry of that kind.
    ASSERT_TRUE(CryptMsgControl(m2.get(), 0, CMSG_CTRL_DEL_ATTR_CERT, &first));
    Msg m3 = decode(param(m2.get(), CMSG_ENCODED_MESSAGE));
    EXPECT_EQ(dword_param(m3.get(), CMSG_ATTR_CERT_COUNT_PARAM), 0u);
    EXPECT_EQ(verify(m3.get(), 0, s.cert.get()), 0u);
}

}  // namespace
