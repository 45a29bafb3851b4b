// Adding signers: CadesAddHashSignature (a signer over the caller's hash added to a detached
// signature) and CadesMsgAddEnhancedSignature (a cosigner added to an open message), for the
// four signers, checked by openssl cms; refusals leave the caller's message as it was.
#include "asn1/signing_cert_id.h"
#include "cades_test_util.h"
#include "trovane_cades.h"
#include "trovane_validation.h"

using namespace msg_test;

namespace {

// Signatures, hashes and detached decodes in these tests are taken from these same bytes, so a
// detached message matches whenever kContent is handed over with it. One test alters byte 10 of a
// copy, so the content must stay longer than that.
const Bytes kContent(6000, 0x61);

using Params = cades_test::SignPara;
using cades_test::hash_of;

// Pass null for detachedContent when the message carries its content, and the content itself when
// it is detached. kContent goes to the helper in both cases.
bool openssl_verifies(const Bytes& msg, const Bytes* detachedContent) {
    return cades_test::openssl_cms_verifies("add", msg, detachedContent, kContent);
}

// Copies the bytes out before CadesFreeBlob releases the library's blob, so the caller's pointer
// is dead afterwards. The blob is read at once and must not be null: callers first assert that the
// call which made it succeeded, or test the pointer.
Bytes take(PCRYPT_DATA_BLOB blob) {
    Bytes b(blob->pbData, blob->pbData + blob->cbData);
    EXPECT_TRUE(CadesFreeBlob(blob));
    return b;
}

// A CAdES-BES signature of kContent by s.
Bytes sign_content(const Signer& s, bool detached) {
    // The para inside p is what the library gets, so p has to stay alive until the signing call
    // returns.
    Params p(s);
    const BYTE* pieces[1] = {kContent.data()};
    DWORD sizes[1] = {(DWORD)kContent.size()};
    PCRYPT_DATA_BLOB blob = nullptr;
    EXPECT_TRUE(CadesSignMessage(&p.para, detached, 1, pieces, sizes, &blob))
        << std::hex << CSP_GetLastError();
    // EXPECT_TRUE does not stop the function, so after a failed signing the blob can still be
    // null; an empty result then keeps take from reading through it.
    return blob != nullptr ? take(blob) : Bytes();
}

// Returns the encoded SignerInfos in the message's own index order. Tests that cannot rely on that
// order search the result with contains.
std::vector<Bytes> encoded_signers(HCRYPTMSG m) {
    std::vector<Bytes> out;
    for (DWORD i = 0; i < dword_param(m, CMSG_SIGNER_COUNT_PARAM); ++i) {
        out.push_back(param(m, CMSG_ENCODED_SIGNER, i));
    }
    return out;
}

// Compares whole encodings, so a signer that was re-encoded with even one byte changed counts as
// missing.
bool contains(const std::vector<Bytes>& all, const Bytes& one) {
    return std::find(all.begin(), all.end(), one) != all.end();
}

// Signs detached with one signer, adds another from nothing but a hash, and then checks the result
// three ways: with openssl, by comparing the decoded message with the one before, and by verifying
// each signer with its certificate.
TEST(CadesAddHashSignature, SecondSignerOverCallersHashVerifiesWithOpenssl) {
    for (size_t i = 0; i < std::size(kSigners); ++i) {
        // The first signer and the one added differ in key and hash algorithm, except that the
        // GOST 2012-256 case also adds a signer of its own algorithm.
        Signer first(kSigners[i]);
        // With four signers the pairs are 0+1, 1+1, 2+3 and 3+0: the modulo wraps the last one
        // round to the first, and index 1 is paired with itself.
        Signer added(kSigners[i == 1 ? 1 : (i + 1) % std::size(kSigners)]);
        SCOPED_TRACE(std::string(first.sc->cert) + " + " + added.sc->cert);
        Bytes detached = sign_content(first, true);
        Params p(added);
        // The hash must be made with the added signer's algorithm, not the first one's, because
        // the library sees only this value and not the content.
        Bytes hash = hash_of(added, kContent);
        PCRYPT_DATA_BLOB blob = nullptr;
        ASSERT_TRUE(CadesAddHashSignature(&p.para, detached.data(), (DWORD)detached.size(),
                                          hash.data(), (DWORD)hash.size(), &blob))
            << std::hex << CSP_GetLastError();
        Bytes msg = take(blob);
        EXPECT_TRUE(openssl_verifies(msg, &kContent)) << read_file(temp_path("openssl.log")).data();

        // The old message is decoded as well, to have the first signer's encoding at hand for the
        // byte comparison below.
        Msg before = decode(detached, &kContent);
        Msg after = decode(msg, &kContent);
        ASSERT_EQ(dword_param(after.get(), CMSG_SIGNER_COUNT_PARAM), 2u);
        std::vector<Bytes> signers = encoded_signers(after.get());
        // The first signer is looked for at any index, since adding one may change the order of
        // the signers.
        EXPECT_TRUE(contains(signers, param(before.get(), CMSG_ENCODED_SIGNER, 0)));
        // sc points to the signer's case, so equal pointers mean the same certificate. That holds
        // for the pair 1+1, where the message must still hold one certificate and not a second
        // copy.
        EXPECT_EQ(dword_param(after.get(), CMSG_CERT_COUNT_PARAM), first.sc == added.sc ? 1u : 2u);
        // The order of the signers is not known, so the message-digest attribute tells which
        // certificate belongs to signer k.
        for (DWORD k = 0; k < 2; ++k) {
            Bytes attrs = param(after.get(), CMSG_SIGNER_AUTH_ATTR_PARAM, k);
            auto* a = reinterpret_cast<const CRYPT_ATTRIBUTES*>(attrs.data());
            const CRYPT_ATTRIBUTE* digest =
                CertFindAttribute("1.2.840.113549.1.9.4", a->cAttr, a->rgAttr);
            ASSERT_NE(digest, nullptr);
            // The attribute value is a DER OCTET STRING with one tag byte and one length byte
            // before the hash, so a 32-byte hash makes a value of 34 bytes. The size is compared
            // first, and only on a match are the bytes after those two compared. In the pair 1+1
            // both signers match, which is harmless because both have the same certificate.
            if (digest->rgValue[0].cbData == hash.size() + 2 &&
                Bytes(digest->rgValue[0].pbData + 2,
                      digest->rgValue[0].pbData + digest->rgValue[0].cbData) == hash) {
                EXPECT_EQ(verify(after.get(), k, added.cert.get()), 0u);
            } else {
                EXPECT_EQ(verify(after.get(), k, first.cert.get()), 0u);
            }
        }
        // The hash of other content gives a signature that openssl refuses.
        Bytes other = kContent;
        // Flips the lowest bit of one byte, 0x61 to 0x60, leaving the length as it was, so only
        // the digest can tell the two contents apart.
        other[10] ^= 1;
        EXPECT_FALSE(openssl_verifies(msg, &other));
    }
}

// Over content of another type than id-data, the new signer's content-type is the message's and
// the SignedData is of version 3 (RFC 5652).
TEST(CadesAddHashSignature, ContentTypeOfTheMessage) {
    Signer rsa(kSigners[3]), gost(kSigners[1]);
    const char kType[] = "1.2.840.113549.1.7.5";
    const Bytes typeTlv = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x05};
    Params base(rsa);
    Bytes rsaHash = hash_of(rsa, kContent);
    PCRYPT_DATA_BLOB blob = nullptr;
    // The first signature is made from a hash too, because this call takes the content type as an
    // argument. CadesAddHashSignature below has no such argument, so the type of the new signer
    // can come only from the message.
    ASSERT_TRUE(CadesSignHash(&base.para, rsaHash.data(), (DWORD)rsaHash.size(), kType, &blob))
        << std::hex << CSP_GetLastError();
    Bytes detached = take(blob);
    Params p(gost);
    Bytes hash = hash_of(gost, kContent);
    ASSERT_TRUE(CadesAddHashSignature(&p.para, detached.data(), (DWORD)detached.size(), hash.data(),
                                      (DWORD)hash.size(), &blob))
        << std::hex << CSP_GetLastError();
    Msg m = decode(take(blob), &kContent);
    // The parameter is a NUL-terminated string in a temporary buffer; std::string copies it before
    // the buffer goes away at the end of the statement.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(
                  param(m.get(), CMSG_INNER_CONTENT_TYPE_PARAM).data())),
              kType);
    EXPECT_EQ(dword_param(m.get(), CMSG_VERSION_PARAM), 3u);
    ASSERT_EQ(dword_param(m.get(), CMSG_SIGNER_COUNT_PARAM), 2u);
    for (DWORD k = 0; k < 2; ++k) {
        Bytes attrs = param(m.get(), CMSG_SIGNER_AUTH_ATTR_PARAM, k);
        auto* a = reinterpret_cast<const CRYPT_ATTRIBUTES*>(attrs.data());
        const CRYPT_ATTRIBUTE* type =
            CertFindAttribute("1.2.840.113549.1.9.3", a->cAttr, a->rgAttr);
        ASSERT_NE(type, nullptr);
        // The whole encoded value is compared, tag and length included, and for both signers: the
        // old and the new one must name the same type.
        EXPECT_EQ(Bytes(type->rgValue[0].pbData, type->rgValue[0].pbData + type->rgValue[0].cbData),
                  typeTlv);
    }
    // Either index may hold the RSA signer, so its certificate is tried on both and one match is
    // enough.
    EXPECT_EQ(verify(m.get(), 0, rsa.cert.get()) == 0 || verify(m.get(), 1, rsa.cert.get()) == 0,
              true);
}

TEST(CadesAddHashSignature, Refusals) {
    Signer rsa(kSigners[3]), gost(kSigners[1]);
    // The message is signed by the GOST signer and the calls below add the RSA one, so the hash
    // length is judged by the added signer's SHA-256 and not by the message's algorithm.
    Bytes detached = sign_content(gost, true);
    Bytes sha256 = hash_of(rsa, kContent);
    // A signed-data ContentInfo whose SignedData lists no digest algorithm.
    const Bytes noDigestAlgs = {0x30, 0x23, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
                                0x01, 0x07, 0x02, 0xA0, 0x16, 0x30, 0x14, 0x02, 0x01, 0x01,
                                0x31, 0x00, 0x30, 0x0B, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                0xF7, 0x0D, 0x01, 0x07, 0x01, 0x31, 0x00};
    // A data ContentInfo.
    const Bytes dataInfo = {0x30, 0x11, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
                            0x01, 0x07, 0x01, 0xA0, 0x04, 0x04, 0x02, 0x41, 0x42};
    // 11 is the number of bytes in the literal without its closing NUL. The attribute below points
    // to this value, so both must outlive the calls that use them.
    CRYPT_ATTR_BLOB typeValue{11, (BYTE*)"\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x01"};
    CRYPT_ATTRIBUTE callerType{(LPSTR) "1.2.840.113549.1.9.3", 1, &typeValue};
    struct Case {
        const char* name;
        const Bytes* message;
        size_t hashLength;  // 0: the right hash
        int change;         // 1 no certificate, 2 oversized _CADES_SIGN_PARA, 3 content-type
        HRESULT expected;
    };
    const Bytes garbage = {0x30, 0x03, 0x02, 0x01};
    const Case cases[] = {
        {"hash of 20 bytes for SHA-256", &detached, 20, 0, NTE_BAD_HASH},
        {"hash of 48 bytes for SHA-256", &detached, 48, 0, NTE_BAD_HASH},
        {"no signing certificate", &detached, 0, 1, E_INVALIDARG},
        {"oversized _CADES_SIGN_PARA", &detached, 0, 2, E_INVALIDARG},
        {"caller's content-type attribute", &detached, 0, 3, E_INVALIDARG},
        {"data instead of signed-data", &dataInfo, 0, 0, CRYPT_E_BAD_MSG},
        {"no digest algorithms", &noDigestAlgs, 0, 0, CRYPT_E_BAD_MSG},
        {"not a ContentInfo", &garbage, 0, 0, (HRESULT)0x80093101},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so that a field spoiled by one case does not carry over into
        // the next.
        Params p(rsa);
        if (c.change == 1) {
            p.sign.pSigningCert = nullptr;
        } else if (c.change == 2) {
            // Claims four bytes more than the structure has; the call must refuse the size instead
            // of reading past the end.
            p.cades.dwSize = sizeof p.cades + 4;
        } else if (c.change == 3) {
            p.sign.cAuthAttr = 1;
            p.sign.rgAuthAttr = &callerType;
        }
        // The filler bytes have the wrong length on purpose: 20 or 48 instead of 32. Cases about
        // something else use the right hash, so that the hash cannot be what fails.
        Bytes hash = c.hashLength == 0 ? sha256 : Bytes(c.hashLength, 0x22);
        PCRYPT_DATA_BLOB blob = nullptr;
        EXPECT_FALSE(CadesAddHashSignature(&p.para, c.message->data(), (DWORD)c.message->size(),
                                           hash.data(), (DWORD)hash.size(), &blob));
        EXPECT_EQ(CSP_GetLastError(), (DWORD)c.expected);
        // The output pointer started as null and must still be null, so a caller has nothing to
        // free after a refusal.
        EXPECT_EQ(blob, nullptr);
    }
    // Null pointers are refused, never read.
    Params p(rsa);
    PCRYPT_DATA_BLOB blob = nullptr;
    struct NullCase {
        PCADES_SIGN_MESSAGE_PARA para;
        const BYTE* message;
        const BYTE* hash;
        PCRYPT_DATA_BLOB* out;
    };
    // Each row has exactly one null pointer. The lengths passed below stay those of the real
    // buffers, so a null message or hash comes with a nonzero size.
    const NullCase nulls[] = {
        {nullptr, detached.data(), sha256.data(), &blob},
        {&p.para, nullptr, sha256.data(), &blob},
        {&p.para, detached.data(), nullptr, &blob},
        {&p.para, detached.data(), sha256.data(), nullptr},
    };
    for (const NullCase& n : nulls) {
        EXPECT_FALSE(CadesAddHashSignature(n.para, n.message, (DWORD)detached.size(), n.hash,
                                           (DWORD)sha256.size(), n.out));
        EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
    }
    // The structure's own size is right, but both pointers in it are null.
    CADES_SIGN_MESSAGE_PARA noSign{sizeof noSign, nullptr, nullptr};
    EXPECT_FALSE(CadesAddHashSignature(&noSign, detached.data(), (DWORD)detached.size(),
                                       sha256.data(), (DWORD)sha256.size(), &blob));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
    // The blob is shared by the null cases above and this call, so one check covers them all.
    EXPECT_EQ(blob, nullptr);
}

// ---- cosigning ------------------------------------------------------------------------------

struct Cosigner {
    // A copy of the signer's structure, so a test can spoil its fields without touching the
    // Signer.
    CMSG_SIGNER_ENCODE_INFO info;
    _CADES_SIGN_PARA cades{};
    // Both structures start zeroed: what the constructor does not set, such as pOptionsPara, stays
    // null unless a test fills it in.
    CADES_COSIGN_PARA para{};
    Cosigner(const Signer& s, DWORD type, DWORD cbSize = sizeof(CMSG_SIGNER_ENCODE_INFO))
        : info(s.info()) {
        info.cbSize = cbSize;
        cades.dwSize = sizeof cades;
        cades.dwCadesType = type;
        // Borrowed from the Signer, which must therefore outlive this object.
        cades.pSignerCert = s.cert.get();
        para.dwSize = sizeof para;
        // para points into this same object, to info and cades. A copy of a Cosigner would still
        // point to the original's members, so tests build it in place and change info or cades
        // directly.
        para.pSigner = &info;
        para.pCadesSignPara = &cades;
    }
};

// The message stays open throughout: it is decoded, cosigned through its handle, checked by index,
// and only then encoded again for openssl.
TEST(CadesMsgAddEnhancedSignature, CosignerVerifiesWithOpensslAttachedAndDetached) {
    for (size_t i = 0; i < std::size(kSigners); ++i) {
        Signer first(kSigners[i]);
        Signer next(kSigners[(i + 1) % std::size(kSigners)]);
        for (bool detached : {false, true}) {
            // A detached message has digested its content with its own algorithms only: there
            // the cosigner is one of the same algorithm (the same signer once more).
            const Signer& second = detached ? first : next;
            SCOPED_TRACE(std::string(first.sc->cert) + " + " + second.sc->cert +
                         (detached ? " detached" : " attached"));
            Bytes signature = sign_content(first, detached);
            Msg m = decode(signature, detached ? &kContent : nullptr);
            // Kept from before the cosigning, to show that the first signer's bytes are not
            // touched.
            const Bytes firstSigner = param(m.get(), CMSG_ENCODED_SIGNER, 0);
            // The legacy (PKCS #7) size of the signer structure is read as far as it goes.
            Cosigner co(second, CADES_BES,
                        i == 0 ? CMSG_SIGNER_ENCODE_INFO_PKCS7_SIZE
                               : (DWORD)sizeof(CMSG_SIGNER_ENCODE_INFO));
            ASSERT_TRUE(CadesMsgAddEnhancedSignature(m.get(), &co.para))
                << std::hex << CSP_GetLastError();
            ASSERT_EQ(dword_param(m.get(), CMSG_SIGNER_COUNT_PARAM), 2u);
            // Here the first signer is expected at index 0 still, byte for byte.
            // DifferentCosignerInEitherOrder below makes no assumption about the position.
            EXPECT_EQ(param(m.get(), CMSG_ENCODED_SIGNER, 0), firstSigner);
            EXPECT_EQ(verify(m.get(), 0, first.cert.get()), 0u);
            EXPECT_EQ(verify(m.get(), 1, second.cert.get()), 0u);
            // CAdES-BES attributes were completed: signing-certificate(-v2) and signingTime.
            Bytes attrs = param(m.get(), CMSG_SIGNER_AUTH_ATTR_PARAM, 1);
            auto* a = reinterpret_cast<const CRYPT_ATTRIBUTES*>(attrs.data());
            EXPECT_NE(CertFindAttribute("1.2.840.113549.1.9.5", a->cAttr, a->rgAttr), nullptr);
            EXPECT_NE(CertFindAttribute("1.2.840.113549.1.9.16.2.47", a->cAttr, a->rgAttr),
                      nullptr);
            // No certificate is added: openssl finds a new cosigner's in the message only when
            // it is given one, so add it for the check.
            if (!detached) {
                // Only the attached form has a cosigner with another certificate. In the detached
                // form the cosigner is the first signer again, whose certificate came with the
                // signature.
                CERT_BLOB cert = second.cert_blob();
                ASSERT_TRUE(CryptMsgControl(m.get(), 0, CMSG_CTRL_ADD_CERT, &cert));
            }
            // Encoded after the certificate was added, so that openssl gets it along with both
            // signers.
            Bytes msg = param(m.get(), CMSG_ENCODED_MESSAGE);
            EXPECT_TRUE(openssl_verifies(msg, detached ? &kContent : nullptr))
                << read_file(temp_path("openssl.log")).data();
        }
    }
}

TEST(CadesMsgAddEnhancedSignature, FailureLeavesTheMessageAsItWas) {
    // The cosigner is of the message's own algorithm, so that the platform signs in both forms
    // and the failures come after it.
    Signer first(kSigners[1]), rsa(kSigners[3]);
    const Signer& second = first;
    CRYPT_ATTR_BLOB typeValue{11, (BYTE*)"\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x01"};
    CRYPT_ATTRIBUTE callerType{(LPSTR) "1.2.840.113549.1.9.3", 1, &typeValue};
    struct Case {
        const char* name;
        DWORD type;
        int change;  // 1 oversized cbSize, 2 no certificate info, 3 caller's content-type,
                     // 4 another algorithm (detached only)
        HRESULT expected;
    };
    const Case cases[] = {
        // The enhancement refuses the type word after the platform has signed.
        {"type word refused by the enhancement", 0x300DD, 0, E_INVALIDARG},
        {"signer structure larger than the library's", CADES_BES, 1, E_INVALIDARG},
        {"signer without certificate info", CADES_BES, 2, E_INVALIDARG},
        {"caller's content-type attribute", CADES_BES, 3, E_INVALIDARG},
        // A detached message digested its content with GOST 2012-256 only.
        {"hash algorithm the message has not digested", CADES_BES, 4, NTE_BAD_ALGID},
    };
    for (bool detached : {false, true}) {
        Bytes signature = sign_content(first, detached);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (detached ? " detached" : " attached"));
            // Decoded afresh for each case, so anything a failed call left behind cannot reach the
            // next one.
            Msg m = decode(signature, detached ? &kContent : nullptr);
            // Taken from the open message and not from signature, so that both sides of the later
            // comparison come from the same encoder.
            const Bytes before = param(m.get(), CMSG_ENCODED_MESSAGE);
            // With attached content a cosigner of another algorithm is accepted, as the test above
            // shows, so this refusal exists only for the detached form.
            if (c.change == 4 && !detached) {
                continue;
            }
            Cosigner co(c.change == 4 ? rsa : second, c.type);
            if (c.change == 1) {
                // Claims eight bytes more than the library's structure. A smaller size can be
                // valid, as the legacy one in the test above is.
                co.info.cbSize = sizeof co.info + 8;
            } else if (c.change == 2) {
                co.info.pCertInfo = nullptr;
            } else if (c.change == 3) {
                co.info.cAuthAttr = 1;
                co.info.rgAuthAttr = &callerType;
            }
            EXPECT_FALSE(CadesMsgAddEnhancedSignature(m.get(), &co.para));
            EXPECT_EQ(CSP_GetLastError(), (DWORD)c.expected);
            // The full encoding is compared as well as the count, since a failed call could leave
            // the number of signers right and still alter something else.
            EXPECT_EQ(param(m.get(), CMSG_ENCODED_MESSAGE), before);
            EXPECT_EQ(dword_param(m.get(), CMSG_SIGNER_COUNT_PARAM), 1u);
        }
    }
    Msg m = decode(sign_content(first, false));
    Cosigner co(second, CADES_BES);
    EXPECT_FALSE(CadesMsgAddEnhancedSignature(nullptr, &co.para));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
    EXPECT_FALSE(CadesMsgAddEnhancedSignature(m.get(), nullptr));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
    // Comes last because it spoils co, which the calls before it need intact.
    co.para.pSigner = nullptr;
    EXPECT_FALSE(CadesMsgAddEnhancedSignature(m.get(), &co.para));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
}

// Two different signers of one algorithm, the cosigner's SignerInfo sorting before or after the
// first one's: both are kept, each verifies, and so does the message with openssl.
TEST(CadesMsgAddEnhancedSignature, DifferentCosignerInEitherOrder) {
    // Static, so that the cases outlive the Signers, which give access to them through the pointer
    // sc. Cosigner sets no options, so no chain test is asked for and these certificates can sign
    // here.
    static const SignerCase kRevokedRsa = {"revoked-rsa", PROV_RSA_AES,
                                           L"Microsoft Enhanced RSA and AES Cryptographic Provider",
                                           "2.16.840.1.101.3.4.2.1", "sha256"};
    static const SignerCase kRevokedGost = {"revoked-gost", PROV_GOST_2012_256, nullptr,
                                            "1.2.643.7.1.1.2.2", "md_gost12_256"};
    Signer rsa(kSigners[3]), revokedRsa(kRevokedRsa), gost(kSigners[1]), revokedGost(kRevokedGost);
    // Each pair appears in both orders. Whichever SignerInfo sorts first, one of the two runs has
    // the cosigner in front and the other has it behind.
    const std::pair<const Signer*, const Signer*> pairs[] = {
        {&rsa, &revokedRsa}, {&revokedRsa, &rsa}, {&gost, &revokedGost}, {&revokedGost, &gost}};
    for (const auto& [first, second] : pairs) {
        for (bool detached : {false, true}) {
            SCOPED_TRACE(std::string(first->sc->cert) + " + " + second->sc->cert +
                         (detached ? " detached" : " attached"));
            Msg m = decode(sign_content(*first, detached), detached ? &kContent : nullptr);
            const Bytes firstSigner = param(m.get(), CMSG_ENCODED_SIGNER, 0);
            Cosigner co(*second, CADES_BES);
            ASSERT_TRUE(CadesMsgAddEnhancedSignature(m.get(), &co.para))
                << std::hex << CSP_GetLastError();
            ASSERT_EQ(dword_param(m.get(), CMSG_SIGNER_COUNT_PARAM), 2u);
            std::vector<Bytes> signers = encoded_signers(m.get());
            EXPECT_TRUE(contains(signers, firstSigner));
            // Guards against the first signer simply appearing twice, which the count of 2 would
            // not show.
            EXPECT_NE(signers[0], signers[1]);
            // One signer verifies with each certificate.
            for (const Signer* s : {first, second}) {
                EXPECT_TRUE(verify(m.get(), 0, s->cert.get()) == 0 ||
                            verify(m.get(), 1, s->cert.get()) == 0)
                    << s->sc->cert;
            }
            // Added in both forms, unlike in the test with the same signer: here the cosigner's
            // certificate always differs from the first one's.
            CERT_BLOB cert = second->cert_blob();
            ASSERT_TRUE(CryptMsgControl(m.get(), 0, CMSG_CTRL_ADD_CERT, &cert));
            Bytes msg = param(m.get(), CMSG_ENCODED_MESSAGE);
            EXPECT_TRUE(openssl_verifies(msg, detached ? &kContent : nullptr))
                << read_file(temp_path("openssl.log")).data();
        }
    }
}

// The chain test the caller asks for (option 2) runs also for a cosigner that brings its own
// signing-certificate-v2 and signingTime: an expired cosigner does not sign.
TEST(CadesMsgAddEnhancedSignature, ChainTestAlsoWithTheCosignersOwnAttributes) {
    ASSERT_TRUE(TrvRegisterChainPolicies());
    // The test builds the chain from the system stores only.
    for (const auto& [store, cert] :
         {std::pair{L"Root", "root-gost"}, std::pair{L"CA", "inter-gost"}}) {
        HCERTSTORE h =
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, store);
        ASSERT_NE(h, nullptr);
        // Replacing an existing entry lets the test run again on stores that already hold these
        // certificates.
        EXPECT_TRUE(CertAddCertificateContextToStore(h, capi_test::cert(cert).get(),
                                                     CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
        // Closes only the handle; the certificates stay in the current user's store, where the
        // chain building below finds them.
        CertCloseStore(h, 0);
    }
    // Has the same hash algorithm as the message's first signer, so the detached form cannot fail
    // for an undigested algorithm and the chain test decides.
    static const SignerCase kExpired = {"expired-gost", PROV_GOST_2012_256, nullptr,
                                        "1.2.643.7.1.1.2.2", "md_gost12_256"};
    Signer first(kSigners[1]);
    // A signingTime of 2025-03-01 (UTCTime), inside the expired certificate's validity.
    const Bytes time = {0x17, 0x0D, '2', '5', '0', '3', '0', '1',
                        '1',  '2',  '0', '0', '0', '0', 'Z'};
    struct Row {
        const SignerCase* cosigner;
        bool ownAttributes;
        DWORD error;  // 0: cosigned
    };
    // The first row is the control: a valid cosigner with its own attributes is accepted, so the
    // refusal in the last row comes from the expired certificate and not from the attributes.
    const Row rows[] = {
        {&kSigners[1], true, 0},
        {&kExpired, false, (DWORD)CERT_E_EXPIRED},
        {&kExpired, true, (DWORD)CERT_E_EXPIRED},
    };
    for (bool detached : {false, true}) {
        Bytes signature = sign_content(first, detached);
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.cosigner->cert) +
                         (r.ownAttributes ? " own attributes" : "") +
                         (detached ? " detached" : " attached"));
            Signer s(*r.cosigner);
            Trovane::CBlob certId = CadesUtils::CreateAttribute(
                Trovane::CBlob(s.cert->pbCertEncoded, s.cert->cbCertEncoded), r.cosigner->hashOid);
            // own points to values, and values points into certId and time. All of them are locals
            // of this pass and must stay alive until the cosigning call returns.
            CRYPT_ATTR_BLOB values[2] = {{(DWORD)certId.cbData(), certId.pbData()},
                                         {(DWORD)time.size(), const_cast<BYTE*>(time.data())}};
            CRYPT_ATTRIBUTE own[2] = {{(LPSTR) "1.2.840.113549.1.9.16.2.47", 1, &values[0]},
                                      {(LPSTR) "1.2.840.113549.1.9.5", 1, &values[1]}};
            Msg m = decode(signature, detached ? &kContent : nullptr);
            const Bytes before = param(m.get(), CMSG_ENCODED_MESSAGE);
            Cosigner co(s, CADES_BES);
            if (r.ownAttributes) {
                co.info.cAuthAttr = 2;
                co.info.rgAuthAttr = own;
            }
            // Asks for the chain test. The structure is only pointed to by co, so it must also
            // live until the call is over.
            CADES_SIGN_OPTIONS_PARA options{sizeof options, CADES_OPTION_CHECK_CHAIN_NOW};
            co.cades.pOptionsPara = &options;
            // Cleared so that an error code left by an earlier row cannot pass for this call's.
            CSP_SetLastError(0);
            BOOL ok = CadesMsgAddEnhancedSignature(m.get(), &co.para);
            // Compares a BOOL with a bool, so success has to be exactly 1, and it is expected just
            // where the row's error is 0.
            EXPECT_EQ(ok, r.error == 0) << std::hex << CSP_GetLastError();
            if (ok) {
                EXPECT_EQ(dword_param(m.get(), CMSG_SIGNER_COUNT_PARAM), 2u);
            } else {
                // Read before the message is queried again, because further library calls may
                // replace the last error.
                EXPECT_EQ(CSP_GetLastError(), r.error) << std::hex << CSP_GetLastError();
                EXPECT_EQ(param(m.get(), CMSG_ENCODED_MESSAGE), before);
            }
        }
    }
}

}  // namespace
