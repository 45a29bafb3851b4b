// Verification of edited and crafted CAdES signers: a changed byte fails at the stage that
// catches it, in message and hash forms; a sid edited to name another certificate is refused by
// every entry point; nested time-stamp tokens stop at a bound; signed attributes out of DER
// order verify over the bytes as received.
#include <algorithm>
#include <functional>

#include "asn1/attribute.h"
#include "asn1/signing_cert_id.h"
#include "cades_verify_util.h"
#include "common/verify_stage.h"
#include "sid_edit.h"

using namespace msg_test;
using namespace cades_verify_test;

namespace {

// One byte of the element at path (indices of nested elements) of the encoded message changed.
Bytes Flip(const Bytes& der, std::vector<size_t> path, size_t offsetFromEnd = 1) {
    std::function<Bytes(const Bytes&, size_t)> walk = [&](const Bytes& tlv, size_t depth) -> Bytes {
        if (depth == path.size()) {
            Bytes out = tlv;
            out[out.size() - offsetFromEnd] ^= 0x01;
            return out;
        }
        std::vector<Bytes> parts = der_edit::elements(tlv);
        parts.at(path[depth]) = walk(parts.at(path[depth]), depth + 1);
        return der_edit::constructed(tlv[0], parts);
    };
    return walk(der, 0);
}

TEST_F(CadesVerify, TamperedSignaturesFailAtTheirStage) {
    Signer s(kSigners[3]);
    Signer other(kSigners[1]);
    Bytes good = SignBes(s, false);
    // ContentInfo[1] = [0] { SignedData }; SignedData: 0 version, 1 digests, 2 encap, 3 certs,
    // 4 signerInfos. SignerInfo: 0 version, 1 sid, 2 digestAlg, 3 [0] signed attrs, 4 sigAlg, 5
    // sig.
    Bytes content = Flip(good, {1, 0, 2, 1, 0});
    // A digit of the signing time (the second of the DER-sorted signed attributes).
    Bytes attribute = Flip(good, {1, 0, 4, 0, 3, 1}, 2);
    Bytes signature = Flip(good, {1, 0, 4, 0, 5});

    // A signing-certificate attribute that names another certificate of the message.
    Trovane::CBlob otherDer(other.cert->pbCertEncoded, other.cert->cbCertEncoded);
    Trovane::CBlob v2 = CadesUtils::CreateAttribute(otherDer, "2.16.840.1.101.3.4.2.1");
    CRYPT_ATTR_BLOB value{(DWORD)v2.cbData(), v2.pbData()};
    CRYPT_ATTRIBUTE attr{const_cast<LPSTR>("1.2.840.113549.1.9.16.2.47"), 1, &value};
    Bytes wrongCert =
        sign({s.info(1, &attr)}, {s.cert_blob(), other.cert_blob()}, kContent, false, false);
    static const SignerCase kRevoked{"revoked-rsa", PROV_RSA_AES,
                                     L"Microsoft Enhanced RSA and AES Cryptographic Provider",
                                     "2.16.840.1.101.3.4.2.1", "sha256"};
    Signer revoked(kRevoked);
    struct Case {
        const char* name;
        Bytes msg;
        DWORD status;
    } cases[] = {
        {"content changed", content, 8},
        {"signed attribute changed", attribute, 8},
        {"signature value changed", signature, 8},
        // The certificate it names is not the one the sid names: refused at the signer stage.
        {"signing certificate names another certificate", wrongCert, 4},
        {"revoked signer", SignBes(revoked, false), 6},
    };
    EXPECT_TRUE(VerifyAttached(good, CADES_BES).ok);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Verdict v = VerifyAttached(c.msg, CADES_BES);
        EXPECT_FALSE(v.ok);
        EXPECT_TRUE(FAILED(v.error)) << std::hex << v.error;
        ASSERT_NE(v.info, nullptr);
        EXPECT_EQ(v.info->dwStatus, c.status) << std::hex << v.error;
    }
}

TEST_F(CadesVerify, HashModeNeedsTheSignatureToHold) {
    Signer s(kSigners[3]);
    Bytes detached = SignBes(s, true);
    Bytes hash = HashOf(kContent, s.sc->hashOid);
    Bytes otherHash = HashOf(Bytes(10, 1), s.sc->hashOid);
    Bytes shortHash(hash.begin(), hash.end() - 1);
    Bytes badSignature = Flip(detached, {1, 0, 4, 0, 5});
    struct Case {
        const char* name;
        Bytes msg, hash;
        DWORD type;
        HRESULT error;
    } cases[] = {
        {"other hash", detached, otherHash, CADES_BES, CRYPT_E_HASH_VALUE},
        {"shorter hash", detached, shortHash, CADES_BES, CRYPT_E_HASH_VALUE},
        {"signature changed", badSignature, hash, CADES_BES, 0},
        {"signature changed, plain PKCS #7", badSignature, hash, PKCS7_TYPE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Verdict v = VerifyByHash(c.msg, c.type, c.hash, s.sc->hashOid);
        EXPECT_FALSE(v.ok);
        EXPECT_TRUE(FAILED(v.error));
        if (c.error != 0) {
            EXPECT_EQ(v.error, c.error);
        }
        ASSERT_NE(v.info, nullptr);
        EXPECT_EQ(v.info->dwStatus, 8u);
    }
}

// ---- the signer named by the sid ----------------------------------------------------------------

using sid_edit::EditSignedData;
using sid_edit::SidForm;
using sid_edit::SidNaming;
using sid_edit::WithFirstSignerSid;
using sid_edit::WithSid;

// The same signature without its encapsulated content.
Bytes WithoutContent(const Bytes& msg) {
    return EditSignedData(msg, [](std::vector<Bytes>& sd) {
        sd.at(2) = der_edit::constructed(0x30, {der_edit::elements(sd[2]).at(0)});
    });
}

// A valid signature whose sid is edited to name another certificate the message carries verifies
// with the certificate its signing-certificate attribute names, so the message layer and the CAdES
// result would name two signers: every verification entry point refuses it at the signer stage,
// for both forms of the sid, for a signature and for a countersignature. The same signatures with
// a sid naming their signer, in either form, verify; openssl agrees on the messages.
TEST_F(CadesVerify, AnEditedSidNamingAnotherCertificateIsRefused) {
    struct Family {
        const SignerCase& signer;
        const char* other;  // another certificate of the same kind, carried in the message
    };
    const Family families[] = {{kSigners[3], "kx-rsa"}, {kSigners[1], "kx-gost2012-256"}};
    struct Row {
        const char* name;
        SidForm form;
        bool toOther;  // false: the sid names the signer itself
    };
    const Row rows[] = {
        {"issuerAndSerialNumber of the signer", SidForm::IssuerSerial, false},
        {"subjectKeyIdentifier of the signer", SidForm::KeyId, false},
        {"issuerAndSerialNumber of another certificate", SidForm::IssuerSerial, true},
        {"subjectKeyIdentifier of another certificate", SidForm::KeyId, true},
    };
    auto expect = [](const char* entry, BOOL ok, HRESULT error, PCADES_VERIFICATION_INFO info,
                     bool valid) {
        SCOPED_TRACE(entry);
        Info owned(info);
        EXPECT_EQ(ok != FALSE, valid) << std::hex << error;
        ASSERT_NE(info, nullptr);
        if (valid) {
            EXPECT_EQ(info->dwStatus, 0u);
        } else {
            EXPECT_EQ(error, CRYPT_E_SIGNER_NOT_FOUND) << std::hex << error;
            EXPECT_EQ(info->dwStatus, (DWORD)Trovane::kStageEvidenceSigner);
        }
    };
    for (const Family& f : families) {
        SCOPED_TRACE(f.signer.cert);
        Signer s(f.signer);
        capi_test::Cert other = capi_test::cert(f.other);
        // openssl's CAdES-BES carrying the other certificate too.
        std::string in = temp_path("sid.in"), out = temp_path("sid.p7s");
        write_file(in, kContent);
        ASSERT_TRUE(openssl("cms -sign -binary -nodetach -cades -outform DER -in " + in +
                            " -signer " + pki(std::string(f.signer.cert) + ".pem") + " -inkey " +
                            pki(std::string(f.signer.cert) + ".key.pem") + " -md " +
                            f.signer.opensslMd + " -certfile " +
                            pki(std::string(f.other) + ".pem") + " -out " + out))
            << read_file(temp_path("openssl.log")).data();
        const Bytes signedMsg = read_file(out);
        for (const Row& r : rows) {
            SCOPED_TRACE(r.name);
            const Bytes msg = WithFirstSignerSid(
                signedMsg, SidNaming(r.toOther ? other.get() : s.cert.get(), r.form));
            EXPECT_EQ(cades_test::openssl_cms_verifies("sid", msg, nullptr, kContent), !r.toOther);
            Verdict attached = VerifyAttached(msg, CADES_BES);
            expect("CadesVerifyMessage", attached.ok, attached.error, attached.info.release(),
                   !r.toOther);
            const Bytes detached = WithoutContent(msg);
            Verdict pieces = VerifyDetached(detached, CADES_BES);
            expect("CadesVerifyDetachedMessage", pieces.ok, pieces.error, pieces.info.release(),
                   !r.toOther);
            Verdict byHash = VerifyByHash(detached, CADES_BES, HashOf(kContent, f.signer.hashOid),
                                          f.signer.hashOid);
            expect("CadesVerifyHash", byHash.ok, byHash.error, byHash.info.release(), !r.toOther);
            Msg m = decode(msg);
            CADES_VERIFICATION_PARA cvp{};
            cvp.dwSize = sizeof cvp;
            cvp.dwCadesType = CADES_BES;
            PCADES_VERIFICATION_INFO info = nullptr;
            BOOL ok = CadesMsgVerifySignature(m.get(), 0, &cvp, &info);
            expect("CadesMsgVerifySignature", ok, ok ? S_OK : (HRESULT)CSP_GetLastError(), info,
                   !r.toOther);
        }
    }

    // A countersignature of the library whose sid names another certificate the verifier has.
    Signer s(kSigners[3]), counter(kSigners[1]);
    capi_test::Cert other = capi_test::cert("kx-gost2012-256");
    Bytes signerInfo = param(decode(SignBes(s, false)).get(), CMSG_ENCODED_SIGNER, 0);
    Bytes countersignature = Countersign(signerInfo, counter);
    ASSERT_FALSE(countersignature.empty());
    capi_test::Store store = capi_test::memory_store();
    for (PCCERT_CONTEXT c : {counter.cert.get(), other.get()}) {
        ASSERT_TRUE(
            CertAddCertificateContextToStore(store.get(), c, CERT_STORE_ADD_ALWAYS, nullptr));
    }
    CADES_VERIFICATION_PARA cvp{};
    cvp.dwSize = sizeof cvp;
    cvp.hAdditionalStore = store.get();
    cvp.dwCadesType = CADES_BES;
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string("countersignature, ") + r.name);
        const Bytes edited = WithSid(
            countersignature, SidNaming(r.toOther ? other.get() : counter.cert.get(), r.form));
        PCADES_VERIFICATION_INFO info = nullptr;
        BOOL ok = CadesMsgVerifyCountersignatureEncoded(0, kEnc, signerInfo.data(),
                                                        (DWORD)signerInfo.size(), edited.data(),
                                                        (DWORD)edited.size(), nullptr, &cvp, &info);
        expect("CadesMsgVerifyCountersignatureEncoded", ok, ok ? S_OK : (HRESULT)CSP_GetLastError(),
               info, !r.toOther);
        ok = CadesMsgVerifyCountersignatureEncodedEx(
            0, kEnc, signerInfo.data(), (DWORD)signerInfo.size(), edited.data(),
            (DWORD)edited.size(), 0, nullptr, 0, nullptr, &cvp, &info);
        expect("CadesMsgVerifyCountersignatureEncodedEx", ok,
               ok ? S_OK : (HRESULT)CSP_GetLastError(), info, !r.toOther);
    }
}

}  // namespace

namespace {

// Signature time-stamp attributes nested in each other's tokens: the certificate reader follows
// them as far as a real signature nests, and refuses a crafted depth instead of recursing on.
TEST_F(CadesVerify, CertificateReaderBoundsNestedTokens) {
    Signer s(kSigners[3]);
    Bytes inter = capi_test::pki("inter-rsa.der");
    Trovane::ASN1::CCertificateValues values;
    values.push_back(Trovane::CBlob(inter.data(), inter.size()));
    Trovane::CBlob cv = values.encode();
    // Level 0 carries certificate values; each further level wraps the one below as its token.
    Bytes level = sign({s.info()}, {s.cert_blob()}, kContent, false, false);
    {
        Msg m = decode(level);
        AddUnsigned(m.get(), "1.2.840.113549.1.9.16.2.23",
                    Bytes(cv.pbData(), cv.pbData() + cv.cbData()));
        level = param(m.get(), CMSG_ENCODED_MESSAGE);
    }
    for (int depth = 1; depth <= 6; ++depth) {
        Msg m = decode(sign({s.info()}, {s.cert_blob()}, kContent, false, false));
        AddUnsigned(m.get(), "1.2.840.113549.1.9.16.2.14", level);
        PCRYPT_SEQUENCE_OF_ANY certs = nullptr;
        BOOL ok = CadesMsgGetCertificateValues(m.get(), 0, &certs);
        SCOPED_TRACE(depth);
        if (depth <= 4) {
            ASSERT_TRUE(ok) << std::hex << CSP_GetLastError();
            ASSERT_EQ(certs->cValue, 1u);
            EXPECT_EQ(Blob(certs->rgValue[0]), inter);
            CadesFreeBlobArray(certs);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_BAD_MSG);
            EXPECT_EQ(certs, nullptr);
        }
        level = param(m.get(), CMSG_ENCODED_MESSAGE);
    }
}

}  // namespace

namespace {

using der_edit::constructed;

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// A detached signature whose signed attributes stand out of DER order (messageDigest before
// contentType), signed by openssl over exactly those bytes: it verifies against the content and
// against the content's hash alike.
TEST_F(CadesVerify, SignedAttributesOutOfDerOrderVerifyInHashMode) {
    capi_test::Cert cert = capi_test::cert("signer-rsa");
    const char* sha256 = "2.16.840.1.101.3.4.2.1";
    Bytes digest = HashOf(kContent, sha256);
    const Bytes oidContentType = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x03};
    const Bytes oidDigest = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04};
    const Bytes oidV2 = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                         0x0D, 0x01, 0x09, 0x10, 0x02, 0x2F};
    const Bytes oidData = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
    const Bytes oidSignedData = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
    const Bytes algSha256 = {0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                             0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00};
    const Bytes algRsa = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                          0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
    Trovane::CBlob certDer(cert->pbCertEncoded, cert->cbCertEncoded);
    Trovane::CBlob v2 = CadesUtils::CreateAttribute(certDer, sha256);
    Bytes attrs = Cat({
        constructed(0x30, {oidDigest, constructed(0x31, {constructed(0x04, {digest})})}),
        constructed(0x30, {oidContentType, constructed(0x31, {oidData})}),
        constructed(0x30,
                    {oidV2, constructed(0x31, {Bytes(v2.pbData(), v2.pbData() + v2.cbData())})}),
    });
    Bytes toSign = constructed(0x31, {attrs});
    std::string in = temp_path("attrs.der"), sig = temp_path("attrs.sig");
    write_file(in, toSign);
    ASSERT_TRUE(
        openssl("dgst -sha256 -sign " + pki("signer-rsa.key.pem") + " -out " + sig + " " + in));
    Bytes signature = read_file(sig);
    Bytes serial(cert->pCertInfo->SerialNumber.pbData,
                 cert->pCertInfo->SerialNumber.pbData + cert->pCertInfo->SerialNumber.cbData);
    std::reverse(serial.begin(), serial.end());
    if (serial[0] & 0x80) {
        serial.insert(serial.begin(), 0);
    }
    Bytes issuer(cert->pCertInfo->Issuer.pbData,
                 cert->pCertInfo->Issuer.pbData + cert->pCertInfo->Issuer.cbData);
    Bytes signerInfo = constructed(0x30, {{0x02, 0x01, 0x01},
                                          constructed(0x30, {issuer, constructed(0x02, {serial})}),
                                          algSha256,
                                          constructed(0xA0, {attrs}),
                                          algRsa,
                                          constructed(0x04, {signature})});
    Bytes signedData = constructed(
        0x30,
        {{0x02, 0x01, 0x01},
         constructed(0x31, {algSha256}),
         constructed(0x30, {oidData}),
         constructed(0xA0, {Bytes(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded)}),
         constructed(0x31, {signerInfo})});
    Bytes msg = constructed(0x30, {oidSignedData, constructed(0xA0, {signedData})});

    Verdict content = VerifyDetached(msg, CADES_BES);
    EXPECT_TRUE(content.ok) << std::hex << content.error;
    Verdict hash = VerifyByHash(msg, CADES_BES, digest, sha256);
    EXPECT_TRUE(hash.ok) << std::hex << hash.error;
    // The same bytes with the signature broken fail in both modes.
    signature.back() ^= 1;
    signerInfo = constructed(0x30, {{0x02, 0x01, 0x01},
                                    constructed(0x30, {issuer, constructed(0x02, {serial})}),
                                    algSha256,
                                    constructed(0xA0, {attrs}),
                                    algRsa,
                                    constructed(0x04, {signature})});
    signedData = constructed(
        0x30,
        {{0x02, 0x01, 0x01},
         constructed(0x31, {algSha256}),
         constructed(0x30, {oidData}),
         constructed(0xA0, {Bytes(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded)}),
         constructed(0x31, {signerInfo})});
    msg = constructed(0x30, {oidSignedData, constructed(0xA0, {signedData})});
    EXPECT_FALSE(VerifyDetached(msg, CADES_BES).ok);
    EXPECT_FALSE(VerifyByHash(msg, CADES_BES, digest, sha256).ok);
}

}  // namespace
