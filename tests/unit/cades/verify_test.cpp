// Verification of CAdES-BES and plain PKCS #7 signers: signatures of the creation code and of
// openssl cms in message, detached and hash forms; argument refusals; the signer-certificate
// callback; countersignatures.
#include <cstdlib>

#include "cades_verify_util.h"

using namespace msg_test;
using namespace cades_verify_test;

namespace {

// Each test signs a message, passes it to the CAdES verification calls, directly or through the
// Verify helpers, and checks three results: the returned verdict, the last error, and the dwStatus
// of the information structure. That structure can come back from a failed call as well as a
// successful one, so calls that ask for it hand it to an owner or free it by hand. The cases run
// from accepted signatures to refused arguments, then a certificate supplied by a callback, then
// countersignatures, where the encoded signer is taken out of a decoded message first.
TEST_F(CadesVerify, CreatedBesVerifiesInEveryForm) {
    for (const SignerCase& sc : kSigners) {
        SCOPED_TRACE(sc.cert);
        Signer s(sc);
        Bytes attached = SignBes(s, false);
        Verdict v = VerifyAttached(attached, CADES_BES);
        // The 99 is printed when no information structure came back, so the failure message itself
        // does not go through a null pointer.
        ASSERT_TRUE(v.ok) << std::hex << v.error << " status " << (v.info ? v.info->dwStatus : 99);
        EXPECT_EQ(v.content, kContent);
        ASSERT_NE(v.info, nullptr);
        EXPECT_EQ(v.info->dwStatus, 0u);
        // The callee fills in dwSize; the caller passed no size for this structure.
        EXPECT_EQ(v.info->dwSize, sizeof(CADES_VERIFICATION_INFO));
        ASSERT_NE(v.info->pSignerCert, nullptr);
        EXPECT_TRUE(
            CertCompareCertificate(kEnc, v.info->pSignerCert->pCertInfo, s.cert->pCertInfo));
        EXPECT_NE(v.info->pSigningTime, nullptr);
        // A BES signature carries no time-stamp, so this pointer stays null although the signing
        // time above is present.
        EXPECT_EQ(v.info->pSignatureTimeStampTime, nullptr);

        Bytes detached = SignBes(s, true);
        Verdict d = VerifyDetached(detached, CADES_BES);
        EXPECT_TRUE(d.ok) << std::hex << d.error;
        // The hash uses the signer's own digest algorithm, and the detached message is checked
        // without the content being passed at all.
        Verdict h = VerifyByHash(detached, CADES_BES, HashOf(kContent, sc.hashOid), sc.hashOid);
        EXPECT_TRUE(h.ok) << std::hex << h.error;
        EXPECT_EQ(h.info->dwStatus, 0u);

        // On the open message, against the content or against a hash of it.
        Msg m = decode(detached, &kContent);
        // Starts null, so freeing it below is defined even if the call hands nothing out.
        PCADES_VERIFICATION_INFO raw = nullptr;
        EXPECT_TRUE(CadesMsgVerifySignature(m.get(), 0, nullptr, &raw) == FALSE);  // default form
        // A call that returns FALSE may still hand out the structure, as the rows with status 10
        // in Refusals show, so it is freed here despite the failure.
        CadesFreeVerificationInfo(raw);
        Bytes hash = HashOf(kContent, sc.hashOid);
        // The first member names the hash algorithm, with no parameters; the second points into
        // the hash vector, which therefore has to outlive the verification call below.
        CADES_MESSAGE_CONTENT_HASH_PARA hp{{const_cast<LPSTR>(sc.hashOid), {0, nullptr}},
                                           {(DWORD)hash.size(), hash.data()}};
        CADES_VERIFICATION_PARA cvp{};
        cvp.dwSize = sizeof cvp;
        cvp.dwCadesType = CADES_BES;
        cvp.pMessageContentHashPara = &hp;
        // Decoded without the content, unlike m above, so the hash in cvp is the one thing the
        // messageDigest can be compared with.
        Msg bare = decode(detached);
        EXPECT_TRUE(CadesMsgVerifySignature(bare.get(), 0, &cvp, nullptr))
            << std::hex << CSP_GetLastError();
    }
}

// Every row is run attached and then detached, and both forms must give the same verdict. The
// third and fifth rows use the same signature settings and differ in the form asked for: accepted
// as PKCS7_TYPE, refused as CADES_BES.
TEST_F(CadesVerify, OpensslSignaturesVerify) {
    struct Case {
        const char* cert;
        const char* md;
        bool cades;
        DWORD type;
        bool ok;
    } cases[] = {
        {"signer-rsa", "sha256", true, CADES_BES, true},
        {"signer-gost2012-256", "md_gost12_256", true, CADES_BES, true},
        {"signer-rsa", "sha256", false, PKCS7_TYPE, true},
        {"signer-gost2012-512", "md_gost12_512", false, PKCS7_TYPE, true},
        // Without a signing-certificate attribute the signer is not CAdES-BES.
        {"signer-rsa", "sha256", false, CADES_BES, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cert) + (c.cades ? " -cades" : "") + " type " +
                     std::to_string(c.type));
        Verdict v = VerifyAttached(SignOpenssl(c.cert, c.md, c.cades, false), c.type);
        EXPECT_EQ(v.ok, c.ok) << std::hex << v.error;
        // The content is compared for accepted rows alone; what a refused call leaves there is not
        // part of the check.
        if (c.ok) {
            EXPECT_EQ(v.content, kContent);
        }
        Verdict d = VerifyDetached(SignOpenssl(c.cert, c.md, c.cades, true), c.type);
        EXPECT_EQ(d.ok, c.ok) << std::hex << d.error;
    }
}

TEST_F(CadesVerify, Refusals) {
    Signer s(kSigners[3]);
    Bytes msg = SignBes(s, false);
    CRYPT_VERIFY_MESSAGE_PARA vp = MessagePara();
    // Returns no certificate. The row using it expects a refusal with E_INVALIDARG, so it is the
    // presence of the callback that matters, not its answer.
    auto callback = [](void*, DWORD, PCERT_INFO, HCERTSTORE) -> PCCERT_CONTEXT { return nullptr; };
    CRYPT_VERIFY_MESSAGE_PARA withCallback = vp;
    withCallback.pfnGetSignerCertificate = callback;
    CADES_MESSAGE_CONTENT_HASH_PARA hp{};
    // Its address serves as a non-null policy pointer; the value plays no part in the
    // expectations.
    int policyData = 0;
    // Value-initialises the structure, so fields that are not parameters here, such as
    // hAdditionalStore, are zero in every row.
    auto cvpOf = [](DWORD size, PCADES_MESSAGE_CONTENT_HASH_PARA hash, void* policy, DWORD type) {
        CADES_VERIFICATION_PARA p{};
        p.dwSize = size;
        p.pMessageContentHashPara = hash;
        p.pPolicyData = policy;
        p.dwCadesType = type;
        return p;
    };
    // The exact structure size; the first row passes one byte more, the smallest size that is too
    // large.
    const DWORD full = sizeof(CADES_VERIFICATION_PARA);
    struct Case {
        const char* name;
        CADES_VERIFICATION_PARA cvp;
        CRYPT_VERIFY_MESSAGE_PARA* vp;
        DWORD status;  // 99: no information handed out
    } cases[] = {
        {"dwSize too large", cvpOf(full + 1, nullptr, nullptr, 0), &vp, 99},
        {"content hash given", cvpOf(full, &hp, nullptr, 0), &vp, 99},
        {"callback under the default form", cvpOf(full, nullptr, nullptr, 0), &withCallback, 99},
        {"unknown form", cvpOf(full, nullptr, nullptr, 2), &vp, 10},
        {"redundancy flag", cvpOf(full, nullptr, nullptr, 0x10001), &vp, 10},
        {"policy data", cvpOf(full, nullptr, &policyData, 0), &vp, 10},
        {"policy data with a form", cvpOf(full, nullptr, &policyData, CADES_BES), &vp, 10},
    };
    // The loop variable is not const because the parameter structure takes a plain pointer to the
    // row's cvp.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        CADES_VERIFY_MESSAGE_PARA para{sizeof para, c.vp, &c.cvp};
        // A non-null marker that is no real structure: a refusal that forgot to write the output
        // would leave 1 here and fail the null check for the rows with 99.
        PCADES_VERIFICATION_INFO info = reinterpret_cast<PCADES_VERIFICATION_INFO>(1);
        EXPECT_FALSE(CadesVerifyMessage(&para, 0, msg.data(), (DWORD)msg.size(), nullptr, &info));
        EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
        // Takes over whatever was handed out, so the rows with status 10 do not leak; for the
        // others it holds null.
        Info owned(info);
        if (c.status == 99) {
            EXPECT_EQ(info, nullptr);
        } else {
            ASSERT_NE(info, nullptr);
            EXPECT_EQ(info->dwStatus, c.status);
        }
    }
    // Null pointers the caller must give.
    EXPECT_FALSE(CadesVerifyMessage(nullptr, 0, msg.data(), (DWORD)msg.size(), nullptr, nullptr));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
    CADES_VERIFY_MESSAGE_PARA noVp{sizeof noVp, nullptr, nullptr};
    EXPECT_FALSE(CadesVerifyMessage(&noVp, 0, msg.data(), (DWORD)msg.size(), nullptr, nullptr));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
    PCADES_VERIFICATION_INFO info = nullptr;
    EXPECT_FALSE(CadesMsgVerifySignature(nullptr, 0, nullptr, &info));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
    EXPECT_EQ(info, nullptr);
    // A message that is not signed data.
    Bytes enveloped =
        read_file(std::string(std::getenv("TRV_TEST_DATA")) + "/../fuzz/corpus/enveloped.der");
    // Without this check a missing file would give an empty input, and the refusal below would
    // come from that and not from the message type.
    ASSERT_FALSE(enveloped.empty());
    CADES_VERIFY_MESSAGE_PARA plain{sizeof plain, &vp, nullptr};
    EXPECT_FALSE(
        CadesVerifyMessage(&plain, 0, enveloped.data(), (DWORD)enveloped.size(), nullptr, nullptr));
    // The platform's decoder may refuse it before its type is looked at.
    EXPECT_TRUE(CSP_GetLastError() == (DWORD)CRYPT_E_UNEXPECTED_MSG_TYPE ||
                CSP_GetLastError() == (DWORD)CRYPT_E_INVALID_MSG_TYPE)
        << std::hex << CSP_GetLastError();
    // Not a message at all.
    EXPECT_FALSE(CadesVerifyMessage(&plain, 0, enveloped.data(), 5, nullptr, nullptr));
    // FAILED asks for the top bit, so a plain system code such as 87 would not pass; the exact
    // code is left open because it depends on where decoding stops.
    EXPECT_TRUE(FAILED((HRESULT)CSP_GetLastError()));
    // A signer index beyond the signers.
    CADES_VERIFICATION_PARA bes = cvpOf(full, nullptr, nullptr, CADES_BES);
    CADES_VERIFY_MESSAGE_PARA one{sizeof one, &vp, &bes};
    // The message has one signer, at index 0, so 1 is the first index out of range.
    EXPECT_FALSE(CadesVerifyMessage(&one, 1, msg.data(), (DWORD)msg.size(), nullptr, nullptr));
    EXPECT_TRUE(FAILED((HRESULT)CSP_GetLastError()));
}

// The host's callback supplies the signer certificate of a message that carries none.
TEST_F(CadesVerify, CallbackSuppliesTheSignerCertificate) {
    Signer s(kSigners[3]);
    // The last argument leaves the certificate out of the message; the content and the other
    // settings are the defaults written out.
    Bytes msg = SignBes(s, false, kContent, {}, false);
    // Reached through pvGetArg, because a lambda that has to convert to a plain function pointer
    // cannot capture anything.
    struct Seen {
        int calls = 0;
        bool issuerMatches = false;
        PCCERT_CONTEXT cert = nullptr;
    } seen;
    // A borrowed pointer: s owns the context and has to outlive both verifications.
    seen.cert = s.cert.get();
    CRYPT_VERIFY_MESSAGE_PARA vp = MessagePara();
    vp.pvGetArg = &seen;
    vp.pfnGetSignerCertificate = [](void* arg, DWORD, PCERT_INFO id, HCERTSTORE) -> PCCERT_CONTEXT {
        auto* s = static_cast<Seen*>(arg);
        ++s->calls;
        s->issuerMatches =
            CertCompareCertificateName(kEnc, &id->Issuer, &s->cert->pCertInfo->Issuer) &&
            SameBlob(id->SerialNumber, s->cert->pCertInfo->SerialNumber);
        // Hands the verifier a reference of its own to release; returning the bare pointer would
        // let it drop the one that s holds.
        return CertDuplicateCertificateContext(s->cert);
    };
    // The same message without the callback must fail, which shows that the success below comes
    // from the certificate the callback supplies.
    Verdict without = VerifyAttached(msg, CADES_BES);
    EXPECT_FALSE(without.ok);
    Verdict v = VerifyAttached(msg, CADES_BES, vp);
    EXPECT_TRUE(v.ok) << std::hex << v.error;
    EXPECT_EQ(seen.calls, 1);
    EXPECT_TRUE(seen.issuerMatches);
}

TEST_F(CadesVerify, Countersignature) {
    Signer s(kSigners[3]), counter(kSigners[1]);
    Bytes msg = SignBes(s, false);
    Msg m = decode(msg);
    // The encoded SignerInfo of signer 0. The countersignature is made over the signature value
    // inside it, so the same bytes go to the signing and to the verification.
    Bytes signerInfo = param(m.get(), CMSG_ENCODED_SIGNER, 0);
    Bytes countersignature = Countersign(signerInfo, counter);
    ASSERT_FALSE(countersignature.empty());
    // The countersignature carries no certificate of its own: the caller's store supplies it.
    capi_test::Store store = capi_test::memory_store();
    ASSERT_TRUE(CertAddCertificateContextToStore(store.get(), counter.cert.get(),
                                                 CERT_STORE_ADD_ALWAYS, nullptr));
    CADES_VERIFICATION_PARA cvp{};
    cvp.dwSize = sizeof cvp;
    cvp.hAdditionalStore = store.get();
    cvp.dwCadesType = CADES_BES;
    PCADES_VERIFICATION_INFO info = nullptr;
    // X509_ASN_ENCODING alone is enough here; the table further down shows PKCS_7_ASN_ENCODING
    // alone being refused.
    EXPECT_TRUE(CadesMsgVerifyCountersignatureEncoded(
        0, X509_ASN_ENCODING, signerInfo.data(), (DWORD)signerInfo.size(), countersignature.data(),
        (DWORD)countersignature.size(), nullptr, &cvp, &info))
        << std::hex << CSP_GetLastError();
    Info owned(info);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->dwStatus, 0u);
    EXPECT_TRUE(
        CertCompareCertificate(kEnc, info->pSignerCert->pCertInfo, counter.cert->pCertInfo));

    // Over another signature value the messageDigest no longer matches.
    Bytes otherSigner =
        param(decode(SignBes(s, false, Bytes(50, 7))).get(), CMSG_ENCODED_SIGNER, 0);
    // The other signer info comes from the same key over fifty bytes of 7, so its signature value
    // differs while the countersignature itself is unchanged. Status 8 is expected for the
    // mismatch.
    EXPECT_FALSE(CadesMsgVerifyCountersignatureEncodedEx(
        0, kEnc, otherSigner.data(), (DWORD)otherSigner.size(), countersignature.data(),
        (DWORD)countersignature.size(), 0, nullptr, 0, nullptr, &cvp, &info));
    // The call has overwritten info, so the reset frees the first structure, still held by owned,
    // and takes over the second.
    owned.reset(info);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->dwStatus, 8u);

    // Refusals before anything is decoded.
    int x = 0;
    // Each row spoils one argument of an otherwise acceptable call; x lends its address wherever a
    // non-null pointer is needed.
    struct Case {
        const char* name;
        DWORD encoding, signerType, flags;
        void *signer, *reserved;
        CERT_INFO* ci;
    } cases[] = {
        {"PKCS #7 encoding alone", PKCS_7_ASN_ENCODING, 0, 0, nullptr, nullptr, nullptr},
        {"signer type", kEnc, 1, 0, nullptr, nullptr, nullptr},
        {"signer", kEnc, 0, 0, &x, nullptr, nullptr},
        {"flags", kEnc, 0, 1, nullptr, nullptr, nullptr},
        {"reserved", kEnc, 0, 0, nullptr, &x, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The marker is set again for each row, to show that a refusal clears the output.
        info = reinterpret_cast<PCADES_VERIFICATION_INFO>(1);
        EXPECT_FALSE(CadesMsgVerifyCountersignatureEncodedEx(
            0, c.encoding, signerInfo.data(), (DWORD)signerInfo.size(), countersignature.data(),
            (DWORD)countersignature.size(), c.signerType, c.signer, c.flags, c.reserved, &cvp,
            &info));
        EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
        EXPECT_EQ(info, nullptr);
    }
    // Even a zeroed CERT_INFO is refused: passing one at all is the invalid argument.
    CERT_INFO some{};
    EXPECT_FALSE(CadesMsgVerifyCountersignatureEncoded(
        0, kEnc, signerInfo.data(), (DWORD)signerInfo.size(), countersignature.data(),
        (DWORD)countersignature.size(), &some, &cvp, nullptr));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
    // Read as DER, 30 30 announces a SEQUENCE of 48 bytes, but 8 follow, so decoding the signer
    // info fails before the countersignature matters.
    Bytes garbage(10, 0x30);
    EXPECT_FALSE(CadesMsgVerifyCountersignatureEncoded(
        0, kEnc, garbage.data(), (DWORD)garbage.size(), countersignature.data(),
        (DWORD)countersignature.size(), nullptr, &cvp, nullptr));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_ASN1_INTERNAL);
}

}  // namespace
