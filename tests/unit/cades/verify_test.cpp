// Verification of CAdES signers: signatures of the creation code and of openssl cms verify in
// message, detached and hash forms; tampered signatures fail at the stage that catches them;
// argument refusals; the signer-certificate callback; countersignatures; type detection and the
// attribute and identifier readers over real signatures.
#include "cades/verify/verify.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>

#include "asn1/attribute.h"
#include "cades/stamp/archive.h"
#include "cades/stamp/ats_hash_index.h"
#include "cades/stamp/timestamp.h"
#include "cades/verify/verify_stamp.h"
#include "cades_test_util.h"
#include "capi/cert/cert_impl.h"
#include "capi/cert/store_impl.h"
#include "common/signing_cert_id.h"
#include "common/verify_stage.h"
#include "der_edit.h"
#include "loopback_peer.h"
#include "ocsp_test_util.h"
#include "sid_edit.h"
#include "validation/cades_refs.h"
#include "validation/evidence.h"
#include "validation/evidenced.h"
#include "validation/extraction.h"
#include "validation/initial.h"
#include "validation/process.h"
#include "validation/stamp_authority.h"

using namespace msg_test;

namespace {

const Bytes kContent(1024, 0x5A);
const HRESULT kNotFound = (HRESULT)0x80070490;

bool SameBlob(const CRYPTOAPI_BLOB& a, const CRYPTOAPI_BLOB& b) {
    return a.cbData == b.cbData &&
           (a.cbData == 0 || std::memcmp(a.pbData, b.pbData, a.cbData) == 0);
}

using cades_test::Info;

class CadesVerify : public ::testing::Test {
protected:
    void SetUp() override {
        ocsp_test::install_test_pki_trust();
        if (std::getenv("CADES_TEST_TRACE") != nullptr) {
            support_registry_set_long("\\config\\trace\\Level", 0x7F);
        }
    }
};

// The SignerInfo of a CAdES-BES countersignature by counter over the encoded signerInfo.
Bytes Countersign(const Bytes& signerInfo, const Signer& counter) {
    CMSG_SIGNER_ENCODE_INFO ci = counter.info();
    _CADES_SIGN_PARA cp{};
    cp.dwSize = sizeof cp;
    cp.dwCadesType = CADES_BES;
    cp.pSignerCert = counter.cert.get();
    CADES_COSIGN_PARA cs{sizeof cs, &ci, &cp};
    PCRYPT_DATA_BLOB attr = nullptr;
    if (!CadesMsgCountersignEncoded(kEnc, signerInfo.data(), (DWORD)signerInfo.size(), 1, &cs,
                                    &attr)) {
        ADD_FAILURE() << std::hex << CSP_GetLastError();
        return Bytes();
    }
    std::vector<Bytes> parts = der_edit::elements(Bytes(attr->pbData, attr->pbData + attr->cbData));
    CadesFreeBlob(attr);
    return der_edit::elements(parts.at(1)).at(0);
}

// A CAdES-BES of the creation code; extra signed attributes as the caller gives them.
Bytes SignBes(const Signer& s, bool detached, const Bytes& content = kContent,
              std::vector<CRYPT_ATTRIBUTE> auth = {}, bool withCert = true) {
    CRYPT_SIGN_MESSAGE_PARA sign{};
    sign.cbSize = sizeof sign;
    sign.dwMsgEncodingType = kEnc;
    sign.pSigningCert = s.cert.get();
    sign.HashAlgorithm.pszObjId = const_cast<LPSTR>(s.sc->hashOid);
    PCCERT_CONTEXT certs[1] = {s.cert.get()};
    sign.cMsgCert = withCert ? 1 : 0;
    sign.rgpMsgCert = withCert ? certs : nullptr;
    sign.cAuthAttr = (DWORD)auth.size();
    sign.rgAuthAttr = auth.empty() ? nullptr : auth.data();
    _CADES_SIGN_PARA cades{};
    cades.dwSize = sizeof cades;
    cades.dwCadesType = CADES_BES;
    CADES_SIGN_MESSAGE_PARA para{sizeof para, &sign, &cades};
    const BYTE* pieces[1] = {content.data()};
    DWORD sizes[1] = {(DWORD)content.size()};
    PCRYPT_DATA_BLOB blob = nullptr;
    EXPECT_TRUE(CadesSignMessage(&para, detached, 1, pieces, sizes, &blob))
        << std::hex << CSP_GetLastError();
    if (blob == nullptr) {
        return {};
    }
    Bytes out(blob->pbData, blob->pbData + blob->cbData);
    CadesFreeBlob(blob);
    return out;
}

// openssl cms -sign with the test PKI's key (CAdES signing-certificate-v2 when cades is set).
Bytes SignOpenssl(const std::string& name, const std::string& md, bool cades, bool detached) {
    std::string in = temp_path("ossl.in"), out = temp_path("ossl.p7s");
    write_file(in, kContent);
    std::string args = "cms -sign -binary -outform DER -in " + in + " -signer " +
                       pki(name + ".pem") + " -inkey " + pki(name + ".key.pem") + " -md " + md +
                       " -out " + out + (cades ? " -cades" : "") + (detached ? "" : " -nodetach");
    EXPECT_TRUE(openssl(args)) << read_file(temp_path("openssl.log")).data();
    return read_file(out);
}

struct Verdict {
    BOOL ok = FALSE;
    HRESULT error = S_OK;
    Info info;
    Bytes content;
};

CRYPT_VERIFY_MESSAGE_PARA MessagePara() {
    CRYPT_VERIFY_MESSAGE_PARA vp{};
    vp.cbSize = sizeof vp;
    vp.dwMsgAndCertEncodingType = kEnc;
    return vp;
}

Verdict VerifyAttached(const Bytes& msg, DWORD type, CRYPT_VERIFY_MESSAGE_PARA vp = MessagePara()) {
    CADES_VERIFICATION_PARA cvp{};
    cvp.dwSize = sizeof cvp;
    cvp.dwCadesType = type;
    CADES_VERIFY_MESSAGE_PARA para{sizeof para, &vp, &cvp};
    Verdict v;
    PCADES_VERIFICATION_INFO info = nullptr;
    PCRYPT_DATA_BLOB decoded = nullptr;
    v.ok = CadesVerifyMessage(&para, 0, msg.data(), (DWORD)msg.size(), &decoded, &info);
    v.error = v.ok ? S_OK : (HRESULT)CSP_GetLastError();
    v.info.reset(info);
    if (decoded != nullptr) {
        v.content.assign(decoded->pbData, decoded->pbData + decoded->cbData);
        CadesFreeBlob(decoded);
    }
    return v;
}

Verdict VerifyDetached(const Bytes& msg, DWORD type, const Bytes& content = kContent) {
    CRYPT_VERIFY_MESSAGE_PARA vp = MessagePara();
    CADES_VERIFICATION_PARA cvp{};
    cvp.dwSize = sizeof cvp;
    cvp.dwCadesType = type;
    CADES_VERIFY_MESSAGE_PARA para{sizeof para, &vp, &cvp};
    // Two pieces: the signature is over their concatenation.
    const BYTE* pieces[2] = {content.data(), content.data() + 100};
    DWORD sizes[2] = {100, (DWORD)content.size() - 100};
    Verdict v;
    PCADES_VERIFICATION_INFO info = nullptr;
    v.ok = CadesVerifyDetachedMessage(&para, 0, msg.data(), (DWORD)msg.size(), 2, pieces, sizes,
                                      &info);
    v.error = v.ok ? S_OK : (HRESULT)CSP_GetLastError();
    v.info.reset(info);
    return v;
}

Bytes HashOf(const Bytes& data, const char* hashOid) {
    ALG_ID alg = CertOIDToAlgId(hashOid);
    Trovane::CBlob h = CadesUtils::CalculateHashBlob(Trovane::CBlob(data.data(), data.size()), alg);
    return Bytes(h.pbData(), h.pbData() + h.cbData());
}

Verdict VerifyByHash(const Bytes& msg, DWORD type, const Bytes& hash, const char* hashOid) {
    CRYPT_VERIFY_MESSAGE_PARA vp = MessagePara();
    CADES_VERIFICATION_PARA cvp{};
    cvp.dwSize = sizeof cvp;
    cvp.dwCadesType = type;
    CADES_VERIFY_MESSAGE_PARA para{sizeof para, &vp, &cvp};
    CRYPT_ALGORITHM_IDENTIFIER alg{const_cast<LPSTR>(hashOid), {0, nullptr}};
    Verdict v;
    PCADES_VERIFICATION_INFO info = nullptr;
    v.ok = CadesVerifyHash(&para, 0, msg.data(), (DWORD)msg.size(), hash.data(), (DWORD)hash.size(),
                           &alg, &info);
    v.error = v.ok ? S_OK : (HRESULT)CSP_GetLastError();
    v.info.reset(info);
    return v;
}

TEST_F(CadesVerify, CreatedBesVerifiesInEveryForm) {
    for (const SignerCase& sc : kSigners) {
        SCOPED_TRACE(sc.cert);
        Signer s(sc);
        Bytes attached = SignBes(s, false);
        Verdict v = VerifyAttached(attached, CADES_BES);
        ASSERT_TRUE(v.ok) << std::hex << v.error << " status " << (v.info ? v.info->dwStatus : 99);
        EXPECT_EQ(v.content, kContent);
        ASSERT_NE(v.info, nullptr);
        EXPECT_EQ(v.info->dwStatus, 0u);
        EXPECT_EQ(v.info->dwSize, sizeof(CADES_VERIFICATION_INFO));
        ASSERT_NE(v.info->pSignerCert, nullptr);
        EXPECT_TRUE(
            CertCompareCertificate(kEnc, v.info->pSignerCert->pCertInfo, s.cert->pCertInfo));
        EXPECT_NE(v.info->pSigningTime, nullptr);
        EXPECT_EQ(v.info->pSignatureTimeStampTime, nullptr);

        Bytes detached = SignBes(s, true);
        Verdict d = VerifyDetached(detached, CADES_BES);
        EXPECT_TRUE(d.ok) << std::hex << d.error;
        Verdict h = VerifyByHash(detached, CADES_BES, HashOf(kContent, sc.hashOid), sc.hashOid);
        EXPECT_TRUE(h.ok) << std::hex << h.error;
        EXPECT_EQ(h.info->dwStatus, 0u);

        // On the open message, against the content or against a hash of it.
        Msg m = decode(detached, &kContent);
        PCADES_VERIFICATION_INFO raw = nullptr;
        EXPECT_TRUE(CadesMsgVerifySignature(m.get(), 0, nullptr, &raw) == FALSE);  // default form
        CadesFreeVerificationInfo(raw);
        Bytes hash = HashOf(kContent, sc.hashOid);
        CADES_MESSAGE_CONTENT_HASH_PARA hp{{const_cast<LPSTR>(sc.hashOid), {0, nullptr}},
                                           {(DWORD)hash.size(), hash.data()}};
        CADES_VERIFICATION_PARA cvp{};
        cvp.dwSize = sizeof cvp;
        cvp.dwCadesType = CADES_BES;
        cvp.pMessageContentHashPara = &hp;
        Msg bare = decode(detached);
        EXPECT_TRUE(CadesMsgVerifySignature(bare.get(), 0, &cvp, nullptr))
            << std::hex << CSP_GetLastError();
    }
}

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
        if (c.ok) {
            EXPECT_EQ(v.content, kContent);
        }
        Verdict d = VerifyDetached(SignOpenssl(c.cert, c.md, c.cades, true), c.type);
        EXPECT_EQ(d.ok, c.ok) << std::hex << d.error;
    }
}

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

TEST_F(CadesVerify, Refusals) {
    Signer s(kSigners[3]);
    Bytes msg = SignBes(s, false);
    CRYPT_VERIFY_MESSAGE_PARA vp = MessagePara();
    auto callback = [](void*, DWORD, PCERT_INFO, HCERTSTORE) -> PCCERT_CONTEXT { return nullptr; };
    CRYPT_VERIFY_MESSAGE_PARA withCallback = vp;
    withCallback.pfnGetSignerCertificate = callback;
    CADES_MESSAGE_CONTENT_HASH_PARA hp{};
    int policyData = 0;
    auto cvpOf = [](DWORD size, PCADES_MESSAGE_CONTENT_HASH_PARA hash, void* policy, DWORD type) {
        CADES_VERIFICATION_PARA p{};
        p.dwSize = size;
        p.pMessageContentHashPara = hash;
        p.pPolicyData = policy;
        p.dwCadesType = type;
        return p;
    };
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
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        CADES_VERIFY_MESSAGE_PARA para{sizeof para, c.vp, &c.cvp};
        PCADES_VERIFICATION_INFO info = reinterpret_cast<PCADES_VERIFICATION_INFO>(1);
        EXPECT_FALSE(CadesVerifyMessage(&para, 0, msg.data(), (DWORD)msg.size(), nullptr, &info));
        EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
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
    EXPECT_TRUE(FAILED((HRESULT)CSP_GetLastError()));
    // A signer index beyond the signers.
    CADES_VERIFICATION_PARA bes = cvpOf(full, nullptr, nullptr, CADES_BES);
    CADES_VERIFY_MESSAGE_PARA one{sizeof one, &vp, &bes};
    EXPECT_FALSE(CadesVerifyMessage(&one, 1, msg.data(), (DWORD)msg.size(), nullptr, nullptr));
    EXPECT_TRUE(FAILED((HRESULT)CSP_GetLastError()));
}

// The host's callback supplies the signer certificate of a message that carries none.
TEST_F(CadesVerify, CallbackSuppliesTheSignerCertificate) {
    Signer s(kSigners[3]);
    Bytes msg = SignBes(s, false, kContent, {}, false);
    struct Seen {
        int calls = 0;
        bool issuerMatches = false;
        PCCERT_CONTEXT cert = nullptr;
    } seen;
    seen.cert = s.cert.get();
    CRYPT_VERIFY_MESSAGE_PARA vp = MessagePara();
    vp.pvGetArg = &seen;
    vp.pfnGetSignerCertificate = [](void* arg, DWORD, PCERT_INFO id, HCERTSTORE) -> PCCERT_CONTEXT {
        auto* s = static_cast<Seen*>(arg);
        ++s->calls;
        s->issuerMatches =
            CertCompareCertificateName(kEnc, &id->Issuer, &s->cert->pCertInfo->Issuer) &&
            SameBlob(id->SerialNumber, s->cert->pCertInfo->SerialNumber);
        return CertDuplicateCertificateContext(s->cert);
    };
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
    EXPECT_FALSE(CadesMsgVerifyCountersignatureEncodedEx(
        0, kEnc, otherSigner.data(), (DWORD)otherSigner.size(), countersignature.data(),
        (DWORD)countersignature.size(), 0, nullptr, 0, nullptr, &cvp, &info));
    owned.reset(info);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->dwStatus, 8u);

    // Refusals before anything is decoded.
    int x = 0;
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
        info = reinterpret_cast<PCADES_VERIFICATION_INFO>(1);
        EXPECT_FALSE(CadesMsgVerifyCountersignatureEncodedEx(
            0, c.encoding, signerInfo.data(), (DWORD)signerInfo.size(), countersignature.data(),
            (DWORD)countersignature.size(), c.signerType, c.signer, c.flags, c.reserved, &cvp,
            &info));
        EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
        EXPECT_EQ(info, nullptr);
    }
    CERT_INFO some{};
    EXPECT_FALSE(CadesMsgVerifyCountersignatureEncoded(
        0, kEnc, signerInfo.data(), (DWORD)signerInfo.size(), countersignature.data(),
        (DWORD)countersignature.size(), &some, &cvp, nullptr));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
    Bytes garbage(10, 0x30);
    EXPECT_FALSE(CadesMsgVerifyCountersignatureEncoded(
        0, kEnc, garbage.data(), (DWORD)garbage.size(), countersignature.data(),
        (DWORD)countersignature.size(), nullptr, &cvp, nullptr));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_ASN1_INTERNAL);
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

// An unsigned attribute with one value, added to signer 0 of an open message.
void AddUnsigned(HCRYPTMSG m, const char* oid, const Bytes& value) {
    CRYPT_ATTR_BLOB v{(DWORD)value.size(), const_cast<BYTE*>(value.data())};
    CRYPT_ATTRIBUTE a{const_cast<LPSTR>(oid), 1, &v};
    Bytes encoded;
    DWORD n = 0;
    ASSERT_TRUE(CryptEncodeObject(kEnc, PKCS_ATTRIBUTE, &a, nullptr, &n));
    encoded.resize(n);
    ASSERT_TRUE(CryptEncodeObject(kEnc, PKCS_ATTRIBUTE, &a, encoded.data(), &n));
    CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA p{sizeof p, 0, {n, encoded.data()}};
    ASSERT_TRUE(CryptMsgControl(m, 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &p))
        << std::hex << CSP_GetLastError();
}

TEST_F(CadesVerify, TypeOfEachForm) {
    Signer s(kSigners[3]);
    Bytes bes = SignBes(s, false);
    const Bytes kNull = {0x05, 0x00};
    const std::string arc = "1.2.840.113549.1.9.16.2.";
    // The implied form of a signature-policy-identifier (NULL) as a signed attribute.
    CRYPT_ATTR_BLOB implied{(DWORD)kNull.size(), const_cast<BYTE*>(kNull.data())};
    CRYPT_ATTRIBUTE policyAttr{const_cast<LPSTR>("1.2.840.113549.1.9.16.2.15"), 1, &implied};
    Bytes besPolicy = SignBes(s, false, kContent, {policyAttr});
    struct Case {
        std::vector<std::string> unsignedOids;
        DWORD type;
        bool policy = false;
    } cases[] = {
        {{}, CADES_BES},
        {{arc + "14"}, CADES_T},
        {{arc + "14", arc + "22"}, 0xD},
        {{arc + "14", arc + "21", arc + "25", arc + "23"}, CADES_X_LONG_TYPE_1},
        {{arc + "14", arc + "21", arc + "25", arc + "24", "0.4.0.1733.2.4"}, CADES_A},
        {{"0.4.0.1733.2.4"}, 0x81},
        {{arc + "26", arc + "27", arc + "48"}, 0x21},
        {{arc + "140"}, CADES_BES},  // one more digit is another attribute
        {{}, CADES_BES | 2, true},
        {{arc + "14", arc + "21", arc + "25", arc + "23"}, CADES_X_LONG_TYPE_1 | 2, true},
    };
    for (const Case& c : cases) {
        Msg m = decode(c.policy ? besPolicy : bes);
        for (const std::string& oid : c.unsignedOids) {
            AddUnsigned(m.get(), oid.c_str(), kNull);
        }
        SCOPED_TRACE(c.type);
        DWORD type = 0;
        ASSERT_TRUE(CadesMsgGetType(m.get(), 0, &type));
        EXPECT_EQ(type, c.type);
        Bytes signer = param(m.get(), CMSG_ENCODED_SIGNER, 0);
        for (DWORD asked : {CADES_BES, CADES_T, CADES_X_LONG_TYPE_1, CADES_A, PKCS7_TYPE,
                            CADES_DEFAULT, CADES_T | CADES_USE_OCSP_AUTHORIZED_POLICY}) {
            DWORD r = asked == CADES_DEFAULT ? CADES_X_LONG_TYPE_1 : asked;
            BOOL expected = r == PKCS7_TYPE || (c.type & r) == r;
            BOOL result = 2, encoded = 2;
            ASSERT_TRUE(CadesMsgIsType(m.get(), 0, asked, &result));
            ASSERT_TRUE(
                CadesMsgIsTypeEncoded(0, signer.data(), (DWORD)signer.size(), asked, &encoded));
            EXPECT_EQ(result, expected) << std::hex << asked;
            EXPECT_EQ(encoded, expected) << std::hex << asked;
        }
    }
    // A plain PKCS #7 signer.
    Msg plain = decode(SignOpenssl("signer-rsa", "sha256", false, false));
    DWORD type = 0;
    ASSERT_TRUE(CadesMsgGetType(plain.get(), 0, &type));
    EXPECT_EQ(type, (DWORD)PKCS7_TYPE);
    BOOL r = 2;
    ASSERT_TRUE(CadesMsgIsType(plain.get(), 0, CADES_BES, &r));
    EXPECT_FALSE(r);
    ASSERT_TRUE(CadesMsgIsType(plain.get(), 0, PKCS7_TYPE, &r));
    EXPECT_TRUE(r);
    // Failures leave the output alone.
    type = 7;
    EXPECT_FALSE(CadesMsgGetType(plain.get(), 3, &type));
    EXPECT_EQ(type, 7u);
    EXPECT_FALSE(CadesMsgGetType(plain.get(), 0, nullptr));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
    EXPECT_FALSE(CadesMsgIsTypeEncoded(0, bes.data(), 5, CADES_BES, &r));
}

Bytes Blob(const CRYPT_DER_BLOB& b) {
    return Bytes(b.pbData, b.pbData + b.cbData);
}

TEST_F(CadesVerify, ReadersReturnTheStoredValues) {
    Signer s(kSigners[3]);
    Msg m = decode(SignBes(s, false));
    Bytes inter = capi_test::pki("inter-rsa.der"), root = capi_test::pki("root-rsa.der");
    Bytes crl = capi_test::pki("inter-rsa.crl");
    Trovane::ASN1::CCertificateValues certValues;
    certValues.push_back(Trovane::CBlob(inter.data(), inter.size()));
    certValues.push_back(Trovane::CBlob(root.data(), root.size()));
    Trovane::CBlob cv = certValues.encode();
    Trovane::PKI::CAdES::CRevocationValues revValues;
    Trovane::CBlobList crls;
    crls.push_back(Trovane::CBlob(crl.data(), crl.size()));
    revValues.put_crlVals(&crls);
    Trovane::CBlob rv = revValues.encode();
    const Bytes token1 = {0x30, 0x03, 0x02, 0x01, 0x01}, token2 = {0x30, 0x03, 0x02, 0x01, 0x02};

    // Before any evidence: empty certificates, nothing else.
    PCRYPT_SEQUENCE_OF_ANY certs = nullptr, crlArr = nullptr, ocspArr = nullptr, stamps = nullptr;
    EXPECT_FALSE(CadesMsgGetCertificateValues(m.get(), 0, &certs));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_ATTRIBUTES_MISSING);
    AddUnsigned(m.get(), "1.2.840.113549.1.9.16.2.23",
                Bytes(cv.pbData(), cv.pbData() + cv.cbData()));
    AddUnsigned(m.get(), "1.2.840.113549.1.9.16.2.24",
                Bytes(rv.pbData(), rv.pbData() + rv.cbData()));
    AddUnsigned(m.get(), "1.2.840.113549.1.9.16.2.25", token1);
    AddUnsigned(m.get(), "1.2.840.113549.1.9.16.2.25", token2);
    AddUnsigned(m.get(), "0.4.0.1733.2.4", token2);

    ASSERT_TRUE(CadesMsgGetCertificateValues(m.get(), 0, &certs)) << std::hex << CSP_GetLastError();
    ASSERT_EQ(certs->cValue, 2u);
    EXPECT_EQ(Blob(certs->rgValue[0]), inter);
    EXPECT_EQ(Blob(certs->rgValue[1]), root);
    CadesFreeBlobArray(certs);
    ASSERT_TRUE(CadesMsgGetRevocationValues(m.get(), 0, &crlArr, &ocspArr));
    ASSERT_EQ(crlArr->cValue, 1u);
    EXPECT_EQ(Blob(crlArr->rgValue[0]), crl);
    EXPECT_EQ(ocspArr->cValue, 0u);
    EXPECT_EQ(ocspArr->rgValue, nullptr);
    CadesFreeBlobArray(crlArr);
    CadesFreeBlobArray(ocspArr);
    ASSERT_TRUE(CadesMsgGetCadesCTimestamps(m.get(), 0, &stamps));
    ASSERT_EQ(stamps->cValue, 2u);
    EXPECT_EQ(Blob(stamps->rgValue[0]), token1);
    EXPECT_EQ(Blob(stamps->rgValue[1]), token2);
    CadesFreeBlobArray(stamps);
    ASSERT_TRUE(CadesMsgGetArchiveTimestamps(m.get(), 0, 0, nullptr, &stamps));
    ASSERT_EQ(stamps->cValue, 1u);
    CadesFreeBlobArray(stamps);
    stamps = nullptr;
    EXPECT_FALSE(CadesMsgGetSignatureTimestamps(m.get(), 0, &stamps));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_NOT_FOUND);
    EXPECT_EQ(stamps, nullptr);
    int x = 0;
    EXPECT_FALSE(CadesMsgGetArchiveTimestamps(m.get(), 0, 0, &x, &stamps));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);

    // The same through the encoded form, and what openssl reads from the message.
    Bytes signer = param(m.get(), CMSG_ENCODED_SIGNER, 0);
    ASSERT_TRUE(
        CadesMsgGetCertificateValuesEncoded(0, signer.data(), (DWORD)signer.size(), &certs));
    EXPECT_EQ(certs->cValue, 2u);
    CadesFreeBlobArray(certs);
    EXPECT_FALSE(CadesMsgGetCertificateValuesEncoded(0, signer.data(), 4, &certs));
    EXPECT_FALSE(CadesMsgGetCertificateValuesEx(nullptr, &certs));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
    EXPECT_FALSE(CadesMsgGetCertificateValues(m.get(), 0, nullptr));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);

    // A second certificate-values attribute lists its certificates again, duplicates included.
    AddUnsigned(m.get(), "1.2.840.113549.1.9.16.2.23",
                Bytes(cv.pbData(), cv.pbData() + cv.cbData()));
    Bytes twice = param(m.get(), CMSG_ENCODED_SIGNER, 0);
    ASSERT_TRUE(CadesMsgGetCertificateValuesEncoded(0, twice.data(), (DWORD)twice.size(), &certs));
    EXPECT_EQ(certs->cValue, 4u);
    CadesFreeBlobArray(certs);
}

TEST_F(CadesVerify, SigningCertificateIdentifier) {
    struct Case {
        Bytes msg;
        PCCERT_CONTEXT cert;
        ALG_ID alg;
    };
    Signer gost(kSigners[1]);
    capi_test::Cert rsa = capi_test::cert("signer-rsa");
    Case cases[] = {
        {SignBes(gost, false), gost.cert.get(), CertOIDToAlgId(gost.sc->hashOid)},
        {SignOpenssl("signer-rsa", "sha256", true, false), rsa.get(),
         CertOIDToAlgId("2.16.840.1.101.3.4.2.1")},
    };
    for (const Case& c : cases) {
        Msg m = decode(c.msg);
        PCRYPT_DATA_BLOB id = nullptr;
        ASSERT_TRUE(CadesMsgGetSigningCertId(m.get(), 0, &id)) << std::hex << CSP_GetLastError();
        auto* certId = reinterpret_cast<const CERT_ID*>(id->pbData);
        EXPECT_EQ(certId->dwIdChoice, (DWORD)CERT_ID_ISSUER_SERIAL_NUMBER);
        EXPECT_TRUE(CertCompareCertificateName(
            kEnc, const_cast<CERT_NAME_BLOB*>(&certId->IssuerSerialNumber.Issuer),
            &c.cert->pCertInfo->Issuer));
        EXPECT_TRUE(
            SameBlob(certId->IssuerSerialNumber.SerialNumber, c.cert->pCertInfo->SerialNumber));
        EXPECT_EQ(id->cbData, sizeof(CERT_ID) + certId->IssuerSerialNumber.Issuer.cbData +
                                  certId->IssuerSerialNumber.SerialNumber.cbData);
        // The look-up by that identifier finds the certificate.
        capi_test::Store store = capi_test::memory_store();
        ASSERT_TRUE(
            CertAddCertificateContextToStore(store.get(), c.cert, CERT_STORE_ADD_ALWAYS, nullptr));
        PCCERT_CONTEXT found =
            CertFindCertificateInStore(store.get(), kEnc, 0, CERT_FIND_CERT_ID, certId, nullptr);
        EXPECT_NE(found, nullptr);
        CertFreeCertificateContext(found);
        Bytes signer = param(m.get(), CMSG_ENCODED_SIGNER, 0);
        PCRYPT_DATA_BLOB encodedId = nullptr;
        ASSERT_TRUE(
            CadesMsgGetSigningCertIdEncoded(0, signer.data(), (DWORD)signer.size(), &encodedId));
        EXPECT_EQ(encodedId->cbData, id->cbData);
        CadesFreeBlob(encodedId);
        CadesFreeBlob(id);
        EXPECT_EQ(CadesMsgGetSigningCertIdHashAlg(m.get(), 0), c.alg);
        EXPECT_EQ(CadesMsgGetSigningCertIdHashAlgEncoded(0, signer.data(), (DWORD)signer.size()),
                  c.alg);
    }
    // No signing-certificate attribute.
    Msg plain = decode(SignOpenssl("signer-rsa", "sha256", false, false));
    PCRYPT_DATA_BLOB id = nullptr;
    EXPECT_FALSE(CadesMsgGetSigningCertId(plain.get(), 0, &id));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_NOT_FOUND);
    EXPECT_EQ(id, nullptr);
    EXPECT_EQ(CadesMsgGetSigningCertIdHashAlg(plain.get(), 0), 0u);
    EXPECT_FALSE(CadesMsgGetSigningCertId(plain.get(), 0, nullptr));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
    EXPECT_FALSE(CadesMsgGetSigningCertIdEx(nullptr, &id));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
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

namespace {

const char kTs[] = "1.2.840.113549.1.9.16.2.14";
const char kCertRefsOid[] = "1.2.840.113549.1.9.16.2.21";
const char kRevValuesOid[] = "1.2.840.113549.1.9.16.2.24";
const char kArchiveOid[] = "0.4.0.1733.2.4";

// Signer 0 of msg enhanced to form with the time-stamping authority at url.
Bytes EnhanceAt(const Bytes& msg, DWORD form, const std::string& url) {
    std::wstring address(url.begin(), url.end());
    _CADES_SERVICE_CONNECTION_PARA service{};
    service.dwSize = sizeof service;
    service.wszUri = address.c_str();
    _CADES_SIGN_PARA para{};
    para.dwSize = sizeof para;
    para.dwCadesType = form;
    para.pTspConnectionPara = &service;
    Msg m = decode(msg);
    EXPECT_TRUE(CadesMsgEnhanceSignature(m.get(), 0, &para)) << std::hex << CSP_GetLastError();
    return param(m.get(), CMSG_ENCODED_MESSAGE);
}

// Signer 0 of msg enhanced to form with the local time-stamping authority of the family.
Bytes Enhance(const Bytes& msg, DWORD form, const char* tsa) {
    return EnhanceAt(msg, form, trv_test::peer_url(tsa));
}

// The authority of the family as it answers with a misbehaviour of the local peers.
std::string MisbehavingTsa(const char* misbehaviour, const char* family) {
    return trv_test::peer_url("base") + "/bad/" + misbehaviour + "/tsa/" + family;
}

// Index of signer 0's first unsigned attribute of a type, or -1.
int AttrIndex(HCRYPTMSG m, const char* oid) {
    Bytes b = param(m, CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0);
    const auto* attrs = reinterpret_cast<const CRYPT_ATTRIBUTES*>(b.data());
    for (DWORD i = 0; i < attrs->cAttr; ++i) {
        if (std::strcmp(attrs->rgAttr[i].pszObjId, oid) == 0) {
            return (int)i;
        }
    }
    return -1;
}

Bytes AttrValue(const Bytes& msg, const char* oid) {
    Msg m = decode(msg);
    Bytes b = param(m.get(), CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0);
    const auto* attrs = reinterpret_cast<const CRYPT_ATTRIBUTES*>(b.data());
    int i = AttrIndex(m.get(), oid);
    return i < 0 ? Bytes() : Blob(attrs->rgAttr[i].rgValue[0]);
}

// msg with signer 0's attribute of a type removed, and replaced by one with value when given.
Bytes Replace(const Bytes& msg, const char* oid, const Bytes* value) {
    Msg m = decode(msg);
    int i = AttrIndex(m.get(), oid);
    EXPECT_GE(i, 0);
    CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR_PARA del{sizeof del, 0, (DWORD)i};
    EXPECT_TRUE(CryptMsgControl(m.get(), 0, CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR, &del));
    if (value != nullptr) {
        AddUnsigned(m.get(), oid, *value);
    }
    return param(m.get(), CMSG_ENCODED_MESSAGE);
}

struct Family {
    const char* signer;
    const char* md;
    const char* tsa;
};

// An RSA and a GOST signer, each with the digest it signs with and a time-stamp authority of its
// family.
const Family kFamilies[] = {{"signer-rsa", "sha256", "tsa-rsa"},
                            {"signer-gost2012-256", "md_gost12_256", "tsa-gost"}};

class CadesVerifyEnhanced : public CadesVerify {};

// Every form the enhancement makes verifies with its times; the readers and the type detection
// see what it added.
TEST_F(CadesVerifyEnhanced, EnhancedFormsVerifyWithTheirTimes) {
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.signer);
        Bytes bes = SignOpenssl(f.signer, f.md, true, false);
        Bytes t = Enhance(bes, CADES_T, f.tsa);
        Bytes xl = Enhance(bes, CADES_X_LONG_TYPE_1, f.tsa);
        Bytes a = Enhance(xl, CADES_A, f.tsa);
        struct Row {
            const char* name;
            const Bytes* msg;
            DWORD verifyAs, type;
            bool cadesC, archive;
        } rows[] = {
            {"T", &t, CADES_T, CADES_T, false, false},
            {"X Long Type 1", &xl, CADES_X_LONG_TYPE_1, CADES_X_LONG_TYPE_1, true, false},
            {"X Long Type 1, default form", &xl, CADES_DEFAULT, CADES_X_LONG_TYPE_1, true, false},
            {"A", &a, CADES_A, CADES_A, true, true},
            {"A as X Long Type 1", &a, CADES_X_LONG_TYPE_1, CADES_A, true, false},
            {"A as BES", &a, CADES_BES, CADES_A, false, false},
        };
        for (const Row& r : rows) {
            SCOPED_TRACE(r.name);
            Verdict v = VerifyAttached(*r.msg, r.verifyAs);
            ASSERT_TRUE(v.ok) << std::hex << v.error << " status "
                              << (v.info ? v.info->dwStatus : 99);
            EXPECT_EQ(v.content, kContent);
            EXPECT_EQ(v.info->dwStatus, 0u);
            EXPECT_NE(v.info->pSigningTime, nullptr);
            EXPECT_EQ(v.info->pSignatureTimeStampTime != nullptr, r.verifyAs != CADES_BES);
            EXPECT_EQ(v.info->pCadesCTimeStampTime != nullptr, r.cadesC);
            EXPECT_EQ(v.info->pArchiveTimeStampTime != nullptr, r.archive);
            if (r.cadesC) {
                EXPECT_GE(CSP_CompareFileTime(v.info->pCadesCTimeStampTime,
                                              v.info->pSignatureTimeStampTime),
                          0);
            }
            if (r.archive) {
                EXPECT_GE(CSP_CompareFileTime(v.info->pArchiveTimeStampTime,
                                              v.info->pCadesCTimeStampTime),
                          0);
            }
            Msg m = decode(*r.msg);
            DWORD type = 0;
            ASSERT_TRUE(CadesMsgGetType(m.get(), 0, &type));
            EXPECT_EQ(type, r.type);
        }
        // A form the signature does not reach.
        Verdict v = VerifyAttached(t, CADES_X_LONG_TYPE_1);
        EXPECT_FALSE(v.ok);

        // The readers hand out what the enhancement stored.
        Msg m = decode(a);
        PCRYPT_SEQUENCE_OF_ANY stamps = nullptr;
        ASSERT_TRUE(CadesMsgGetSignatureTimestamps(m.get(), 0, &stamps));
        ASSERT_EQ(stamps->cValue, 1u);
        EXPECT_EQ(Blob(stamps->rgValue[0]), AttrValue(a, kTs));
        CadesFreeBlobArray(stamps);
        for (DWORD flags : {0u, 1u}) {
            ASSERT_TRUE(CadesMsgGetArchiveTimestamps(m.get(), 0, flags, nullptr, &stamps))
                << std::hex << CSP_GetLastError();
            ASSERT_EQ(stamps->cValue, 1u);
            // Re-exported in time order, the token is the stored one.
            EXPECT_EQ(Blob(stamps->rgValue[0]), AttrValue(a, kArchiveOid));
            CadesFreeBlobArray(stamps);
        }
        PCRYPT_SEQUENCE_OF_ANY certs = nullptr, crls = nullptr, ocsp = nullptr;
        ASSERT_TRUE(CadesMsgGetCertificateValues(m.get(), 0, &certs));
        EXPECT_GE(certs->cValue, 2u);  // the authority's and the signer's chains
        CadesFreeBlobArray(certs);
        ASSERT_TRUE(CadesMsgGetRevocationValues(m.get(), 0, &crls, &ocsp));
        EXPECT_GE(crls->cValue + ocsp->cValue, 1u);
        CadesFreeBlobArray(crls);
        CadesFreeBlobArray(ocsp);
    }
}

// Enhancing and verifying the time-stamped forms frees no context twice and none the code does not
// own: the platform's count of refused frees stays where it was. (A stale free of a context the
// time-stamp still held could drop the reference of whatever context took its address since.)
TEST_F(CadesVerifyEnhanced, StampedFormsFreeOnlyTheContextsTheyOwn) {
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.signer);
        const uint64_t refused = trv::capi::refused_context_frees();
        Bytes bes = SignOpenssl(f.signer, f.md, true, false);
        Bytes t = Enhance(bes, CADES_T, f.tsa);
        Bytes xl = Enhance(bes, CADES_X_LONG_TYPE_1, f.tsa);
        EXPECT_EQ(trv::capi::refused_context_frees(), refused) << "while enhancing";
        struct Row {
            const char* name;
            const Bytes* msg;
            DWORD form;
        };
        for (const Row& r :
             {Row{"T", &t, CADES_T}, Row{"X Long Type 1", &xl, CADES_X_LONG_TYPE_1}}) {
            SCOPED_TRACE(r.name);
            const uint64_t before = trv::capi::refused_context_frees();
            Verdict v = VerifyAttached(*r.msg, r.form);
            ASSERT_TRUE(v.ok) << std::hex << v.error;
            EXPECT_EQ(trv::capi::refused_context_frees(), before);
        }
    }
}

// Tampered enhanced signatures fail at the stage that catches them.
TEST_F(CadesVerifyEnhanced, TamperedEvidenceAndStampsFail) {
    Bytes bes = SignOpenssl("signer-rsa", "sha256", true, false);
    Signer rsa(kSigners[3]);
    Bytes otherBes =
        Enhance(Enhance(SignBes(rsa, false, Bytes(50, 7)), CADES_X_LONG_TYPE_1, "tsa-rsa"), CADES_A,
                "tsa-rsa");
    Bytes xl = Enhance(bes, CADES_X_LONG_TYPE_1, "tsa-rsa");
    Bytes a = Enhance(xl, CADES_A, "tsa-rsa");
    Bytes t = Enhance(bes, CADES_T, "tsa-rsa");
    {
        Verdict v = VerifyAttached(a, CADES_A);
        ASSERT_TRUE(v.ok) << std::hex << v.error << " status " << (v.info ? v.info->dwStatus : 99);
    }

    Bytes otherStamp = AttrValue(otherBes, kTs);
    Bytes otherArchive = AttrValue(otherBes, kArchiveOid);
    // A reference whose hash no longer matches its value: a byte of the last certificate hash.
    Bytes refs = AttrValue(xl, kCertRefsOid);
    Bytes badRefs = refs;
    std::vector<Bytes> ids = der_edit::elements(badRefs);
    std::vector<Bytes> first = der_edit::elements(ids.at(0));
    first.at(0).back() ^= 1;  // otherHash (SHA-1 form) or its hashValue's last octet
    ids.at(0) = der_edit::constructed(0x30, first);
    badRefs = der_edit::constructed(0x30, ids);

    static const SignerCase kRevoked{"revoked-rsa", PROV_RSA_AES,
                                     L"Microsoft Enhanced RSA and AES Cryptographic Provider",
                                     "2.16.840.1.101.3.4.2.1", "sha256"};
    Signer revoked(kRevoked);
    Bytes revokedT = Enhance(SignBes(revoked, false), CADES_T, "tsa-rsa");
    // Stamped before the signer's revocation: the stamp's time counts for X Long Type 1, whose
    // evidence shows the revocation came later; T judges the chain now.
    Bytes revokedBes = SignBes(revoked, false);
    Bytes revokedLaterT = EnhanceAt(revokedBes, CADES_T, MisbehavingTsa("tsa-time-past", "rsa"));
    Bytes revokedLaterXl =
        EnhanceAt(revokedBes, CADES_X_LONG_TYPE_1, MisbehavingTsa("tsa-time-past", "rsa"));

    struct Case {
        const char* name;
        Bytes msg;
        DWORD form;
        std::vector<DWORD> statuses;
        bool ok = false;
    } cases[] = {
        {"signature time-stamp over other data", Replace(t, kTs, &otherStamp), CADES_T, {3}},
        {"archive time-stamp over other data",
         Replace(a, kArchiveOid, &otherArchive),
         CADES_A,
         {14}},
        {"revocation values removed",
         Replace(xl, kRevValuesOid, nullptr),
         CADES_X_LONG_TYPE_1,
         {1, 2, 4, 5, 6, 7, 9, 12}},
        {"certificate reference hash changed",
         Replace(xl, kCertRefsOid, &badRefs),
         CADES_X_LONG_TYPE_1,
         {1, 2, 4, 9}},
        {"revoked signer before the signature time-stamp", revokedT, CADES_T, {6}},
        {"revoked signer after the signature time-stamp, T", revokedLaterT, CADES_T, {6}},
        {"revoked signer after the signature time-stamp, X Long Type 1",
         revokedLaterXl,
         CADES_X_LONG_TYPE_1,
         {0},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Verdict v = VerifyAttached(c.msg, c.form);
        EXPECT_EQ(v.ok, c.ok);
        EXPECT_TRUE(c.ok ? v.error == S_OK : FAILED(v.error)) << std::hex << v.error;
        ASSERT_NE(v.info, nullptr);
        EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), v.info->dwStatus),
                  c.statuses.end())
            << "status " << v.info->dwStatus << " error " << std::hex << v.error;
    }
}

// Evidence read once is kept by its exact bytes: in one process, a signature whose evidence
// differs from a good one's in one octet, and a revoked signer, are each judged as if alone, and
// the good signature again after them.
TEST_F(CadesVerifyEnhanced, VerdictsOfOneProcessStayApart) {
    const char kCertValuesOid[] = "1.2.840.113549.1.9.16.2.23";
    Bytes xl =
        Enhance(SignOpenssl("signer-rsa", "sha256", true, false), CADES_X_LONG_TYPE_1, "tsa-rsa");
    static const SignerCase kRevoked{"revoked-rsa", PROV_RSA_AES,
                                     L"Microsoft Enhanced RSA and AES Cryptographic Provider",
                                     "2.16.840.1.101.3.4.2.1", "sha256"};
    Signer revoked(kRevoked);
    Bytes revokedT = Enhance(SignBes(revoked, false), CADES_T, "tsa-rsa");
    // One octet of the last certificate value's signature, and of the last reference's hash.
    std::vector<Bytes> values = der_edit::elements(AttrValue(xl, kCertValuesOid));
    values.back().back() ^= 1;
    Bytes badValues = der_edit::constructed(0x30, values);
    std::vector<Bytes> refs = der_edit::elements(AttrValue(xl, kCertRefsOid));
    std::vector<Bytes> last = der_edit::elements(refs.back());
    last.at(0).back() ^= 1;
    refs.back() = der_edit::constructed(0x30, last);
    Bytes badRefs = der_edit::constructed(0x30, refs);
    struct Row {
        const char* name;
        Bytes msg;
        DWORD form;
        bool ok;
    } rows[] = {
        {"good", xl, CADES_X_LONG_TYPE_1, true},
        {"revoked signer", revokedT, CADES_T, false},
        {"good after the revoked one", xl, CADES_X_LONG_TYPE_1, true},
        {"a certificate value changed", Replace(xl, kCertValuesOid, &badValues),
         CADES_X_LONG_TYPE_1, false},
        {"good after the changed value", xl, CADES_X_LONG_TYPE_1, true},
        {"a certificate reference changed", Replace(xl, kCertRefsOid, &badRefs),
         CADES_X_LONG_TYPE_1, false},
        {"good after the changed reference", xl, CADES_X_LONG_TYPE_1, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Verdict v = VerifyAttached(r.msg, r.form);
        EXPECT_EQ(v.ok != FALSE, r.ok)
            << std::hex << v.error << " status " << (v.info ? v.info->dwStatus : 99);
    }
}

}  // namespace

namespace {

// What a verification in the offline child gave (times zero when not reported).
struct OfflineVerdict {
    BOOL ok;
    HRESULT error;
    DWORD status;
    FILETIME stamp, cadesC, archive;
};

FILETIME TimeOrZero(const FILETIME* t) {
    return t != nullptr ? *t : FILETIME{0, 0};
}

bool SameTime(const FILETIME& a, const FILETIME& b) {
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

OfflineVerdict ToOffline(const Verdict& v) {
    OfflineVerdict o{v.ok, v.error, v.info ? v.info->dwStatus : 99u, {0, 0}, {0, 0}, {0, 0}};
    if (v.info) {
        o.stamp = TimeOrZero(v.info->pSignatureTimeStampTime);
        o.cadesC = TimeOrZero(v.info->pCadesCTimeStampTime);
        o.archive = TimeOrZero(v.info->pArchiveTimeStampTime);
    }
    return o;
}

// Each message verified under its form in a child process with no network at all (a network
// namespace of its own) and a fresh platform home that holds the trust stores and settings of
// this one but no URL cache, so only what a signature carries can answer. Empty when the child
// cannot leave the network.
std::vector<OfflineVerdict> VerifyOffline(const std::vector<std::pair<const Bytes*, DWORD>>& jobs) {
    namespace fs = std::filesystem;
    std::string home = fs::path(trv_test::home()).parent_path() / "trovane-offline-XXXXXX";
    EXPECT_NE(mkdtemp(home.data()), nullptr);
    fs::copy(trv_test::home(), home, fs::copy_options::recursive);
    fs::remove_all(fs::path(home) / "urlcache");
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    EXPECT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        if (unshare(CLONE_NEWNET) != 0) {
            _exit(77);
        }
        setenv("TROVANE_HOME", home.c_str(), 1);
        for (const auto& job : jobs) {
            OfflineVerdict o = ToOffline(VerifyAttached(*job.first, job.second));
            if (write(fds[1], &o, sizeof o) != (ssize_t)sizeof o) {
                _exit(3);
            }
        }
        _exit(0);
    }
    close(fds[1]);
    std::vector<OfflineVerdict> out;
    OfflineVerdict o{};
    while (read(fds[0], &o, sizeof o) == (ssize_t)sizeof o) {
        out.push_back(o);
    }
    close(fds[0]);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    std::error_code ec;
    fs::remove_all(home, ec);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        return {};
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(out.size(), jobs.size());
    return out;
}

// msg whose signer-0 attribute of type oid (a SEQUENCE OF) lost its elements equal to element.
Bytes WithoutElement(const Bytes& msg, const char* oid, const Bytes& element) {
    std::vector<Bytes> parts = der_edit::elements(AttrValue(msg, oid));
    size_t before = parts.size();
    parts.erase(std::remove(parts.begin(), parts.end(), element), parts.end());
    EXPECT_LT(parts.size(), before);
    Bytes value = der_edit::constructed(0x30, parts);
    return Replace(msg, oid, &value);
}

// msg whose archive time-stamp token was changed by edit.
Bytes WithArchiveToken(const Bytes& msg, const std::function<Bytes(const Bytes&)>& edit) {
    Bytes token = edit(AttrValue(msg, kArchiveOid));
    return Replace(msg, kArchiveOid, &token);
}

}  // namespace

// X Long Type 1 and A verify offline from the evidence they carry, with the times they show
// online; with one embedded value taken away they do not.
TEST_F(CadesVerifyEnhanced, LongFormsOffline) {
    const char kCertValuesOid[] = "1.2.840.113549.1.9.16.2.23";
    Bytes bes = SignOpenssl("signer-gost2012-256", "md_gost12_256", true, false);
    Bytes xl = Enhance(bes, CADES_X_LONG_TYPE_1, "tsa-gost");
    Bytes a = Enhance(xl, CADES_A, "tsa-gost");
    Bytes xlNoRevocation = Replace(xl, kRevValuesOid, nullptr);
    Bytes xlNoCaCert = WithoutElement(xl, kCertValuesOid, read_file(pki("inter-gost.der")));
    Bytes aNoTokenRevocation =
        WithArchiveToken(a, [&](const Bytes& t) { return Replace(t, kRevValuesOid, nullptr); });
    Bytes aNoTokenStatus = WithArchiveToken(a, [&](const Bytes& t) {
        return Replace(Replace(t, kRevValuesOid, nullptr), "1.2.840.113549.1.9.16.2.22", nullptr);
    });
    struct Row {
        const char* name;
        const Bytes* msg;
        DWORD form;
        HRESULT error;  // offline; S_OK: verifies with the times it shows online
        bool online;    // verifies online
    } rows[] = {
        {"X Long Type 1", &xl, CADES_X_LONG_TYPE_1, S_OK, true},
        {"A", &a, CADES_A, S_OK, true},
        // The references name values the signature no longer carries.
        {"X Long Type 1 without revocation values", &xlNoRevocation, CADES_X_LONG_TYPE_1, kNotFound,
         false},
        {"A whose archive token lost its revocation values", &aNoTokenRevocation, CADES_A,
         kNotFound, false},
        // Values required: the chain cannot be built from what is carried.
        {"X Long Type 1 without the CA certificate value", &xlNoCaCert, CADES_X_LONG_TYPE_1,
         CERT_E_CHAINING, false},
        // Nothing carried tells the archive authority's status now: online asks the services.
        {"A whose archive token lost its revocation references and values", &aNoTokenStatus,
         CADES_A, CERT_E_REVOCATION_FAILURE, true},
    };
    std::vector<std::pair<const Bytes*, DWORD>> jobs;
    for (const Row& r : rows) {
        jobs.emplace_back(r.msg, r.form);
    }
    std::vector<OfflineVerdict> offline = VerifyOffline(jobs);
    if (offline.empty()) {
        GTEST_SKIP() << "no network namespace for this user";
    }
    ASSERT_EQ(offline.size(), jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i) {
        const Row& r = rows[i];
        const OfflineVerdict& o = offline[i];
        SCOPED_TRACE(r.name);
        OfflineVerdict online = ToOffline(VerifyAttached(*r.msg, r.form));
        EXPECT_EQ(online.ok != FALSE, r.online) << std::hex << online.error;
        if (r.error != S_OK) {
            EXPECT_FALSE(o.ok);
            EXPECT_EQ(o.error, r.error)
                << std::hex << o.error << " status " << std::dec << o.status;
            continue;
        }
        ASSERT_TRUE(o.ok) << std::hex << o.error << " status " << std::dec << o.status;
        EXPECT_EQ(o.status, 0u);
        EXPECT_TRUE(SameTime(o.stamp, online.stamp));
        EXPECT_TRUE(SameTime(o.cadesC, online.cadesC));
        EXPECT_TRUE(SameTime(o.archive, online.archive));
        EXPECT_NE(o.stamp.dwHighDateTime, 0u);
        EXPECT_NE(o.cadesC.dwHighDateTime, 0u);
        EXPECT_EQ(o.archive.dwHighDateTime != 0, r.form == CADES_A);
        Msg m = decode(*r.msg);
        DWORD type = 0;
        ASSERT_TRUE(CadesMsgGetType(m.get(), 0, &type));
        EXPECT_EQ(type, r.form);
    }
}

// One verification opens each system store it reads once: the signer's evidence, each stamp's and
// every chain it builds share that open, so it checks no more directories than there are stores
// it reads, however many stamps and chains the form carries: My, CA, AddressBook and Root of the
// user and Root of the machine; as a BES (whose revocation is asked for online), also the
// machine's Trust, TrustedPeople and CA, where an OCSP request looks for its responder.
TEST_F(CadesVerifyEnhanced, AVerificationChecksEachSystemStoreOnce) {
    Bytes bes = SignOpenssl("signer-gost2012-256", "md_gost12_256", true, false);
    Bytes xl = Enhance(bes, CADES_X_LONG_TYPE_1, "tsa-gost");
    const struct {
        DWORD form;
        uint64_t stores;
    } forms[] = {{CADES_BES, 8}, {CADES_X_LONG_TYPE_1, 5}};
    for (const auto& f : forms) {
        SCOPED_TRACE(f.form);
        for (int round = 0; round < 2; ++round) {
            const uint64_t before = trv::capi::system_store_stamps();
            Verdict v = VerifyAttached(xl, f.form);
            EXPECT_TRUE(v.ok) << std::hex << v.error;
            EXPECT_LE(trv::capi::system_store_stamps() - before, f.stores);
        }
    }
}

// One verification reads the evidence the signer carries once, for its own evidence and for that
// of each of its time-stamps (which includes the signer's): the signer's attributes and each
// token's are read once each, and the signer's values, message store and collections are not
// made again for each stamp. An X Long Type 1 signature has a signature and a CAdES-C time-stamp;
// the CAdES-C token carries evidence attributes, the signature time-stamp token none.
TEST_F(CadesVerifyEnhanced, AVerificationReadsTheSignersEvidenceOnce) {
    // The stores the extractions and chains of one verification open, at most.
    const uint64_t kXlStoreOpens = 48;
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.signer);
        Bytes xl = Enhance(SignOpenssl(f.signer, f.md, true, false), CADES_X_LONG_TYPE_1, f.tsa);
        for (int round = 0; round < 2; ++round) {
            const uint64_t reads = EvidenceReadsOnThisThread();
            const uint64_t opens = ATL2::CCertStore::OpensOnThisThread();
            Verdict v = VerifyAttached(xl, CADES_X_LONG_TYPE_1);
            EXPECT_TRUE(v.ok) << std::hex << v.error;
            // The signer's attributes, then the CAdES-C token's.
            EXPECT_EQ(EvidenceReadsOnThisThread() - reads, 2u);
            EXPECT_LE(ATL2::CCertStore::OpensOnThisThread() - opens, kXlStoreOpens);
        }
    }
}

// One X Long Type 1 verification reads each of its two tokens (the signature and the CAdES-C
// time-stamp) as a message once, though the chain store of each stamp takes the signature
// time-stamp's evidence too; takes each token's attribute arrays as its import read them; hashes
// each authority against its token's reference once (the search finds it, the verification of
// the token does not hash it again); and asks the encoder for none of the three attributes the
// CAdES-C stamp covers (each is one SEQUENCE value, composed from its bytes as they stand).
TEST_F(CadesVerifyEnhanced, AVerificationReadsEachTokenOnce) {
    using Trovane::PKI::TSP::Client::StampWork;
    using Trovane::PKI::TSP::Client::StampWorkOnThisThread;
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.signer);
        Bytes xl = Enhance(SignOpenssl(f.signer, f.md, true, false), CADES_X_LONG_TYPE_1, f.tsa);
        for (int round = 0; round < 2; ++round) {
            const StampWork before = StampWorkOnThisThread();
            const uint64_t encodings =
                CadesMsgVerifySignatureImplNamespace::CadesCAttributeEncodingsOnThisThread();
            Verdict v = VerifyAttached(xl, CADES_X_LONG_TYPE_1);
            EXPECT_TRUE(v.ok) << std::hex << v.error;
            const StampWork after = StampWorkOnThisThread();
            EXPECT_EQ(after.tokenReads - before.tokenReads, 2u);
            EXPECT_EQ(after.attributeReads - before.attributeReads, 0u);
            EXPECT_EQ(after.authorityHashes - before.authorityHashes, 2u);
            EXPECT_EQ(CadesMsgVerifySignatureImplNamespace::CadesCAttributeEncodingsOnThisThread() -
                          encodings,
                      0u);
        }
    }
}

// A CAdES-C input attribute composed from its value's bytes is the encoder's DER of it, byte for
// byte, whatever the value's length form; what the encoder would not keep as it stands (a value
// that is no single definite SEQUENCE or SET, more values, another type) is left to the encoder.
TEST(CadesCInput, ComposedAttributesAreTheEncodersBytes) {
    auto sequenceOf = [](size_t contentSize) {
        Bytes v = {0x30};
        if (contentSize < 0x80) {
            v.push_back(static_cast<unsigned char>(contentSize));
        } else if (contentSize < 0x100) {
            v.insert(v.end(), {0x81, static_cast<unsigned char>(contentSize)});
        } else if (contentSize < 0x10000) {
            v.insert(v.end(), {0x82, static_cast<unsigned char>(contentSize >> 8),
                               static_cast<unsigned char>(contentSize)});
        } else {
            v.insert(v.end(), {0x83, static_cast<unsigned char>(contentSize >> 16),
                               static_cast<unsigned char>(contentSize >> 8),
                               static_cast<unsigned char>(contentSize)});
        }
        v.resize(v.size() + contentSize, 0x05);  // content bytes are the encoder's to keep
        return v;
    };
    struct Case {
        const char* name;
        const char* oid;
        std::vector<Bytes> values;
        bool composed;
    };
    const Case cases[] = {
        {"short SEQUENCE", kOidSignatureTimeStamp, {{0x30, 0x03, 0x02, 0x01, 0x05}}, true},
        {"SET", kOidCompleteCertRefs, {{0x31, 0x03, 0x02, 0x01, 0x01}}, true},
        {"one length octet", kOidCompleteRevRefs, {sequenceOf(0x7F - 0x10)}, true},
        {"outer length 0x81", kOidSignatureTimeStamp, {sequenceOf(0xC8)}, true},
        {"outer length 0x82", kOidSignatureTimeStamp, {sequenceOf(0x12C)}, true},
        {"outer length 0x83", kOidCompleteCertRefs, {sequenceOf(0x11170)}, true},
        {"value in a long length form",
         kOidCompleteRevRefs,
         {{0x30, 0x81, 0x03, 0x02, 0x01, 0x05}},
         true},
        {"indefinite inside",
         kOidSignatureTimeStamp,
         {{0x30, 0x07, 0x31, 0x80, 0x02, 0x01, 0x05, 0x00, 0x00}},
         true},
        {"INTEGER", kOidSignatureTimeStamp, {{0x02, 0x01, 0x05}}, false},
        {"indefinite", kOidSignatureTimeStamp, {{0x30, 0x80, 0x02, 0x01, 0x05, 0x00, 0x00}}, false},
        {"trailing octet", kOidCompleteCertRefs, {{0x30, 0x03, 0x02, 0x01, 0x05, 0x00}}, false},
        {"two values",
         kOidCompleteRevRefs,
         {{0x30, 0x03, 0x02, 0x01, 0x07}, {0x30, 0x03, 0x02, 0x01, 0x05}},
         false},
        {"no value", kOidCompleteRevRefs, {}, false},
        {"another type", "1.2.840.113549.1.9.16.2.23", {{0x30, 0x03, 0x02, 0x01, 0x05}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> values = c.values;
        std::vector<CRYPT_ATTR_BLOB> blobs;
        for (Bytes& v : values) {
            blobs.push_back(CRYPT_ATTR_BLOB{static_cast<DWORD>(v.size()), v.data()});
        }
        CRYPT_ATTRIBUTE attr{const_cast<char*>(c.oid), static_cast<DWORD>(blobs.size()),
                             blobs.empty() ? nullptr : blobs.data()};
        std::vector<unsigned char> composed;
        ASSERT_EQ(CadesMsgVerifySignatureImplNamespace::ComposeCadesCAttribute(attr, composed),
                  c.composed);
        if (!c.composed) {
            continue;
        }
        ATL::CStringA encoded;
        ASSERT_EQ(ATL2::CryptEncodeObject(PKCS_ATTRIBUTE, &attr, encoded), S_OK);
        const auto* der = reinterpret_cast<const unsigned char*>(encoded.GetString());
        EXPECT_EQ(composed, Bytes(der, der + encoded.GetLength()));
    }
}

// A long form whose evidence answers for every certificate it names verifies without a request:
// each OCSP request would reach the proxy, which counts them and answers none. The intermediate
// proved by its root's OCSP answer and, with that responder denied at enhancement, by its root's
// CRL; the CAdES-C token's authority is judged at the present time, when a request would be
// allowed, so the CRL carried must answer before the responder is asked.
TEST_F(CadesVerifyEnhanced, EvidenceCarriedAnswersWithoutRequests) {
    ASSERT_TRUE(IsLegacyPolicyReading());  // the OCSP policy is read per request
    for (const Family& f : kFamilies) {
        const std::string family = std::string(f.tsa).substr(4);
        Bytes bes = SignOpenssl(f.signer, f.md, true, false);
        for (bool byCrl : {false, true}) {
            SCOPED_TRACE(std::string(f.signer) + (byCrl ? ", intermediate by CRL" : ", by OCSP"));
            Bytes xl;
            {
                std::optional<ocsp_test::ScopedPolicy> deny;
                if (byCrl) {
                    deny.emplace(ocsp_test::ScopedPolicy::list(
                        "DeniedOCSPs", trv_test::peer_url("ocsp-root-" + family)));
                }
                xl = Enhance(bes, CADES_X_LONG_TYPE_1, f.tsa);
            }
            ASSERT_EQ(AttrValue(xl, kRevValuesOid).empty(), false);
            trv_test::LoopbackPeer proxy({trv_test::LoopbackPeer::Answer{503, "", "", false}});
            const std::string proxyUrl = proxy.url("");
            const std::wstring proxyUri(proxyUrl.begin(), proxyUrl.end());
            CADES_PROXY_PARA proxyPara{sizeof proxyPara, proxyUri.c_str(), nullptr};
            CRYPT_VERIFY_MESSAGE_PARA vp = MessagePara();
            CADES_VERIFICATION_PARA cvp{};
            cvp.dwSize = sizeof cvp;
            cvp.dwCadesType = CADES_X_LONG_TYPE_1;
            cvp.pProxyPara = &proxyPara;
            CADES_VERIFY_MESSAGE_PARA para{sizeof para, &vp, &cvp};
            for (int round = 0; round < 2; ++round) {
                PCADES_VERIFICATION_INFO info = nullptr;
                BOOL ok = CadesVerifyMessage(&para, 0, xl.data(), (DWORD)xl.size(), nullptr, &info);
                Info owned(info);
                EXPECT_TRUE(ok) << std::hex << CSP_GetLastError();
                ASSERT_NE(owned, nullptr);
                EXPECT_EQ(owned->dwStatus, 0u);
                EXPECT_NE(owned->pCadesCTimeStampTime, nullptr);
            }
            std::vector<std::string> asked = proxy.requests();
            EXPECT_TRUE(asked.empty())
                << asked.size()
                << " requests, the first: " << asked.front().substr(0, asked.front().find('\r'));
        }
    }
}

// msg with a CRL added to its SignedData crls field, which no signature covers.
Bytes WithCrl(const Bytes& msg, const Bytes& crl) {
    Msg m = decode(msg);
    CRYPT_DATA_BLOB blob{(DWORD)crl.size(), const_cast<BYTE*>(crl.data())};
    EXPECT_TRUE(CryptMsgControl(m.get(), 0, CMSG_CTRL_ADD_CRL, &blob));
    return param(m.get(), CMSG_ENCODED_MESSAGE);
}

// msg with an OCSP answer carried in its revocation values, and referenced, as a long form
// carries it.
Bytes WithOcspAnswer(const Bytes& msg, const Trovane::CBlob& response) {
    Trovane::CBlob basic = ExctractEncodedBasicOCSPResponse(response);
    CCachedOcspId cached(basic);
    Trovane::PKI::CAdES::COcspListID ids;
    ids.push_back(MakeOcspIdFromBasicOcspResponse(
        cached.basicResponse(), basic,
        Trovane::ASN1::CAlgorithmIdentifierEx(Trovane::ASN1::kSha256Oid)));
    Trovane::PKI::CAdES::CCrlOcspRef ref;
    ref.put_ocspids(&ids);
    Trovane::PKI::CAdES::CCompleteRevocationRefs refs;
    refs.push_back(ref);
    Trovane::CBlobList answers;
    answers.push_back(basic);
    Trovane::PKI::CAdES::CRevocationValues values;
    values.put_ocspVals(&answers);
    Trovane::CBlob r = refs.encode(), v = values.encode();
    Msg m = decode(msg);
    AddUnsigned(m.get(), "1.2.840.113549.1.9.16.2.22", Bytes(r.pbData(), r.pbData() + r.cbData()));
    AddUnsigned(m.get(), kRevValuesOid, Bytes(v.pbData(), v.pbData() + v.cbData()));
    return param(m.get(), CMSG_ENCODED_MESSAGE);
}

// A CRL the presenter puts into a message is as old as he chooses: the CA's CRL from before the
// revocation (thisUpdate 2025-01-01, current till 2045) does not outweigh the responder that says
// "revoked", nor a revoked answer carried beside it, nor, with the responder denied, the CA's
// newer CRL at its distribution point. The status at the present time is asked of the live
// sources; what was carried answers only for a time it was issued after.
TEST_F(CadesVerifyEnhanced, ACarriedOldCrlDoesNotOutweighARevocation) {
    ASSERT_TRUE(IsLegacyPolicyReading());  // the OCSP policy is read per request
    const Bytes oldCrl = capi_test::pki("inter-rsa-base.crl");
    const Trovane::CBlob revokedAnswer = ocsp_test::responder_answer("revoked-rsa");
    const Bytes pkcs7 = SignOpenssl("revoked-rsa", "sha256", false, false);
    const Bytes bes = SignOpenssl("revoked-rsa", "sha256", true, false);
    const Bytes t = Enhance(bes, CADES_T, "tsa-rsa");
    struct Form {
        const char* name;
        DWORD form;
        Bytes msg;
    } forms[] = {{"PKCS #7", PKCS7_TYPE, pkcs7}, {"BES", CADES_BES, bes}, {"T", CADES_T, t}};
    for (const Form& f : forms) {
        for (bool answerCarried : {false, true}) {
            for (bool responderDenied : {false, true}) {
                SCOPED_TRACE(std::string(f.name) + (answerCarried ? ", answer carried" : "") +
                             (responderDenied ? ", responder denied" : ""));
                Bytes msg = WithCrl(f.msg, oldCrl);
                if (answerCarried) {
                    msg = WithOcspAnswer(msg, revokedAnswer);
                }
                std::optional<ocsp_test::ScopedPolicy> deny;
                if (responderDenied) {
                    deny.emplace(ocsp_test::ScopedPolicy::list(
                        "DeniedOCSPs", trv_test::peer_url("ocsp-inter-rsa")));
                }
                Verdict v = VerifyAttached(msg, f.form);
                EXPECT_FALSE(v.ok);
                EXPECT_EQ(v.error, CERT_E_REVOKED) << std::hex << v.error;
                ASSERT_NE(v.info, nullptr);
                EXPECT_EQ(v.info->dwStatus, 6u);
            }
        }
    }
    // The signer's CRL of the same CA answers for a good signer as it did.
    Verdict good = VerifyAttached(
        WithCrl(SignOpenssl("signer-rsa", "sha256", true, false), capi_test::pki("inter-rsa.crl")),
        CADES_BES);
    EXPECT_TRUE(good.ok) << std::hex << good.error;
}

namespace {

// ---- the readers beside what openssl cms -cmsout -print shows of the same signatures

// One line of an ASN.1 dump (openssl asn1parse -i, and the attribute values of cms -print): its
// depth and everything after it but the indentation (lengths, kind, type, value).
struct DumpLine {
    int depth;
    std::string text;
};
using Dump = std::vector<DumpLine>;

// A dump as one text, its depths as indentation (what a failed comparison shows).
std::string TextOf(const Dump& d) {
    std::string out;
    for (const DumpLine& l : d) {
        out += std::string((size_t)l.depth, ' ') + l.text + "\n";
    }
    return out;
}
std::vector<std::string> TextsOf(const std::vector<Dump>& dumps) {
    std::vector<std::string> out;
    for (const Dump& d : dumps) {
        out.push_back(TextOf(d));
    }
    return out;
}

bool ParseDumpLine(const std::string& line, DumpLine* out) {
    static const std::regex re(
        R"(^\s*\d+:d=(\d+)\s+hl=\s*(\d+)\s+l=\s*(\d+|inf)\s+(prim|cons):\s*(.*?)\s*$)");
    std::smatch m;
    if (!std::regex_match(line, m, re)) {
        return false;
    }
    out->depth = std::stoi(m[1].str());
    static const std::regex spaces(R"(\s+)");
    std::string type = std::regex_replace(m[5].str(), spaces, " ");
    out->text = "hl=" + m[2].str() + " l=" + m[3].str() + " " + m[4].str() + ": " + type;
    return true;
}

// The subtree of the element at line i, its depths counted from that element.
Dump Subtree(const Dump& d, size_t i) {
    Dump out;
    for (size_t j = i; j < d.size() && (j == i || d[j].depth > d[i].depth); ++j) {
        out.push_back({d[j].depth - d[i].depth, d[j].text});
    }
    return out;
}

// The subtrees of the children of the element at line i.
std::vector<Dump> Children(const Dump& d, size_t i) {
    std::vector<Dump> out;
    for (size_t j = i + 1; j < d.size() && d[j].depth > d[i].depth; ++j) {
        if (d[j].depth == d[i].depth + 1) {
            out.push_back(Subtree(d, j));
        }
    }
    return out;
}

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// openssl asn1parse of one value.
Dump DumpOf(const Bytes& der) {
    std::string in = temp_path("value.der");
    write_file(in, der);
    EXPECT_TRUE(openssl("asn1parse -inform DER -i -in " + in));
    Bytes text = read_file(temp_path("openssl.log"));
    std::istringstream lines(std::string(text.begin(), text.end()));
    Dump d;
    DumpLine l;
    for (std::string line; std::getline(lines, line);) {
        if (ParseDumpLine(line, &l)) {
            d.push_back(l);
        }
    }
    return d;
}

std::vector<Dump> DumpsOf(const std::vector<Bytes>& values) {
    std::vector<Dump> out;
    for (const Bytes& v : values) {
        out.push_back(DumpOf(v));
    }
    return out;
}

// An attribute of signer 0 as cms -print shows it: its OID and its values, each a scalar
// ("UTCTIME:...") or the dump of a SEQUENCE.
struct PrintedAttr {
    std::string oid;
    std::vector<std::string> scalars;
    std::vector<Dump> dumps;
};
struct Printed {
    std::vector<PrintedAttr> signedAttrs, unsignedAttrs;
    bool unsignedAbsent = false;
    const PrintedAttr* find(const std::vector<PrintedAttr>& attrs, const std::string& oid) const {
        for (const PrintedAttr& a : attrs) {
            if (a.oid == oid) {
                return &a;
            }
        }
        return nullptr;
    }
};

Printed PrintOf(const Bytes& msg) {
    std::string in = temp_path("print.p7s"), out = temp_path("print.txt");
    write_file(in, msg);
    EXPECT_TRUE(openssl("cms -cmsout -print -inform DER -in " + in + " -out " + out));
    Bytes text = read_file(out);
    std::istringstream lines(std::string(text.begin(), text.end()));
    static const std::regex object(R"(^\s*object: .*\(([0-9.]+)\)\s*$)");
    static const std::regex signedStart(R"(^\s*signedAttrs:)"),
        unsignedStart(R"(^\s*unsignedAttrs:)"), signerEnd(R"(^\s*signatureAlgorithm:)"),
        absent(R"(^\s*<ABSENT>\s*$)"), sequence(R"(^\s*SEQUENCE:\s*$)"),
        scalar(R"(^\s*[A-Z ]+:\S)"), edges(R"(^\s+|\s+$)");
    Printed p;
    std::vector<PrintedAttr>* section = nullptr;
    DumpLine l;
    bool inDump = false;
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, signedStart)) {
            section = &p.signedAttrs;
        } else if (std::regex_search(line, unsignedStart)) {
            section = &p.unsignedAttrs;
        } else if (std::regex_search(line, signerEnd)) {
            section = nullptr;
        } else if (section == nullptr) {
            continue;
        } else if (std::regex_match(line, m, object)) {
            section->push_back({m[1].str(), {}, {}});
            inDump = false;
        } else if (ParseDumpLine(line, &l)) {
            if (inDump) {
                section->back().dumps.back().push_back(l);
            }
        } else if (std::regex_search(line, absent)) {
            p.unsignedAbsent = section == &p.unsignedAttrs;
        } else if (!section->empty() && std::regex_search(line, sequence)) {
            section->back().dumps.emplace_back();
            inDump = true;
        } else if (!section->empty() && std::regex_search(line, scalar)) {
            section->back().scalars.push_back(std::regex_replace(line, edges, ""));
            inDump = false;
        }
    }
    return p;
}

// Lines of a dump whose text ends with tail.
std::vector<size_t> LinesEndingWith(const Dump& d, const std::string& tail) {
    std::vector<size_t> out;
    for (size_t i = 0; i < d.size(); ++i) {
        if (EndsWith(d[i].text, tail)) {
            out.push_back(i);
        }
    }
    return out;
}

Bytes HexBytes(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back((BYTE)std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

std::string HexOf(const Bytes& b) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (BYTE c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The hex dump of the first OCTET STRING at or after line i.
std::string OctetsAfter(const Dump& d, size_t i) {
    for (; i < d.size(); ++i) {
        size_t at = d[i].text.find("OCTET STRING [HEX DUMP]:");
        if (at != std::string::npos) {
            return d[i].text.substr(at + 24);
        }
    }
    return {};
}

// Seconds since 1970 of a GeneralizedTime or of a FILETIME.
long long SecondsOfGeneralizedTime(const std::string& t) {
    std::tm tm{};
    EXPECT_TRUE(strptime(t.substr(0, 14).c_str(), "%Y%m%d%H%M%S", &tm) != nullptr) << t;
    return (long long)timegm(&tm);
}
long long SecondsOf(const FILETIME& ft) {
    unsigned long long v = ((unsigned long long)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
    return (long long)((v - 116444736000000000ULL) / 10000000ULL);
}

// genTime of a time-stamp token's dump, from the TSTInfo that openssl shows in hex.
long long GenTimeOf(const Dump& token) {
    std::vector<size_t> at = LinesEndingWith(token, ":id-smime-ct-TSTInfo");
    EXPECT_FALSE(at.empty());
    if (at.empty()) {
        return -1;
    }
    Bytes tst = HexBytes(OctetsAfter(token, at[0]));
    // TSTInfo: version, policy, messageImprint, serialNumber, genTime.
    std::vector<Bytes> fields = der_edit::elements(tst);
    for (const Bytes& f : fields) {
        if (f.size() > 2 && f[0] == 0x18) {
            return SecondsOfGeneralizedTime(std::string(f.begin() + 2, f.end()));
        }
    }
    ADD_FAILURE() << "no genTime";
    return -1;
}

std::vector<Bytes> Take(PCRYPT_SEQUENCE_OF_ANY a) {
    std::vector<Bytes> out;
    for (DWORD i = 0; a != nullptr && i < a->cValue; ++i) {
        out.push_back(Blob(a->rgValue[i]));
    }
    CadesFreeBlobArray(a);
    return out;
}

// Signer 0 in the readers' three input forms.
struct ReaderInput {
    HCRYPTMSG msg;
    Bytes encoded, decoded;
    PCMSG_SIGNER_INFO ex() const {
        return reinterpret_cast<PCMSG_SIGNER_INFO>(const_cast<BYTE*>(decoded.data()));
    }
};
enum Form { kMessage, kDecoded, kEncoded };
// A reader in one input form: its result, the last error when it failed, its arrays.
struct ReaderResult {
    BOOL ok = FALSE;
    DWORD error = 0;
    std::vector<Bytes> first, second;
};
using Reader =
    std::function<BOOL(const ReaderInput&, Form, PCRYPT_SEQUENCE_OF_ANY*, PCRYPT_SEQUENCE_OF_ANY*)>;

ReaderResult RunReader(const Reader& r, const ReaderInput& in, Form f) {
    PCRYPT_SEQUENCE_OF_ANY a = nullptr, b = nullptr;
    ReaderResult out;
    out.ok = r(in, f, &a, &b);
    out.error = out.ok ? 0 : CSP_GetLastError();
    out.first = Take(a);
    out.second = Take(b);
    return out;
}

// Readers of one array, in the three forms.
template <class P, class X, class E>
Reader OneArray(P plain, X ex, E encoded) {
    return [=](const ReaderInput& in, Form f, PCRYPT_SEQUENCE_OF_ANY* a, PCRYPT_SEQUENCE_OF_ANY*) {
        return f == kMessage   ? plain(in.msg, 0, a)
               : f == kDecoded ? ex(in.ex(), a)
                               : encoded(0, in.encoded.data(), (DWORD)in.encoded.size(), a);
    };
}

const char kCertValuesOid[] = "1.2.840.113549.1.9.16.2.23";
const char kCadesCOid[] = "1.2.840.113549.1.9.16.2.25";

// The dumps of the certificates a certificate-values value holds (its top element at line i).
void CertificatesAt(const Dump& d, size_t i, std::vector<Dump>* out) {
    for (Dump& c : Children(d, i)) {
        out->push_back(std::move(c));
    }
}

// Every reader returns, in each input form, exactly the values that openssl prints for signer 0:
// the signing time, the signing-certificate identifier and its hash, the certificate values (the
// time-stamp tokens' own included), the CRLs and OCSP responses, and each kind of time-stamp token
// with its genTime, which is the time verification reports.
TEST_F(CadesVerifyEnhanced, ReadersAgreeWithOpensslPrint) {
    Signer gost(kSigners[1]);
    Bytes besRsa = SignOpenssl("signer-rsa", "sha256", true, false);
    Bytes xlRsa = Enhance(besRsa, CADES_X_LONG_TYPE_1, "tsa-rsa");
    struct Row {
        const char* name;
        Bytes msg;
        DWORD form;
    } rows[] = {
        {"BES by openssl", besRsa, CADES_BES},
        {"BES, GOST R 34.11-2012 certificate hash", SignBes(gost, false), CADES_BES},
        {"T", Enhance(besRsa, CADES_T, "tsa-rsa"), CADES_T},
        {"X Long Type 1, GOST", Enhance(SignBes(gost, false), CADES_X_LONG_TYPE_1, "tsa-gost"),
         CADES_X_LONG_TYPE_1},
        {"A", Enhance(xlRsa, CADES_A, "tsa-rsa"), CADES_A},
    };
    struct StampKind {
        const char* oid;
        Reader read;
        FILETIME* CADES_VERIFICATION_INFO::*time;
    } stampKinds[] = {
        {kTs,
         OneArray(CadesMsgGetSignatureTimestamps, CadesMsgGetSignatureTimestampsEx,
                  CadesMsgGetSignatureTimestampsEncoded),
         &CADES_VERIFICATION_INFO::pSignatureTimeStampTime},
        {kCadesCOid,
         OneArray(CadesMsgGetCadesCTimestamps, CadesMsgGetCadesCTimestampsEx,
                  CadesMsgGetCadesCTimestampsEncoded),
         &CADES_VERIFICATION_INFO::pCadesCTimeStampTime},
        {kArchiveOid,
         OneArray(
             [](HCRYPTMSG m, DWORD i, PCRYPT_SEQUENCE_OF_ANY* a) {
                 return CadesMsgGetArchiveTimestamps(m, i, 0, nullptr, a);
             },
             [](PCMSG_SIGNER_INFO s, PCRYPT_SEQUENCE_OF_ANY* a) {
                 return CadesMsgGetArchiveTimestampsEx(s, 0, nullptr, a);
             },
             [](DWORD e, const BYTE* p, DWORD n, PCRYPT_SEQUENCE_OF_ANY* a) {
                 return CadesMsgGetArchiveTimestampsEncoded(e, p, n, 0, nullptr, a);
             }),
         &CADES_VERIFICATION_INFO::pArchiveTimeStampTime},
    };
    Reader certificates = OneArray(CadesMsgGetCertificateValues, CadesMsgGetCertificateValuesEx,
                                   CadesMsgGetCertificateValuesEncoded);
    Reader revocation = [](const ReaderInput& in, Form f, PCRYPT_SEQUENCE_OF_ANY* a,
                           PCRYPT_SEQUENCE_OF_ANY* b) {
        return f == kMessage   ? CadesMsgGetRevocationValues(in.msg, 0, a, b)
               : f == kDecoded ? CadesMsgGetRevocationValuesEx(in.ex(), a, b)
                               : CadesMsgGetRevocationValuesEncoded(0, in.encoded.data(),
                                                                    (DWORD)in.encoded.size(), a, b);
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_FALSE(row.msg.empty());
        Verdict v = VerifyAttached(row.msg, row.form);
        ASSERT_TRUE(v.ok) << std::hex << v.error;
        Printed p = PrintOf(row.msg);
        Msg m = decode(row.msg);
        ReaderInput in{m.get(), param(m.get(), CMSG_ENCODED_SIGNER, 0),
                       param(m.get(), CMSG_SIGNER_INFO_PARAM, 0)};
        // A reader's result in each form against what the print leads to expect: the values'
        // dumps, or a failure with code when the attribute is absent (the message form fails
        // with the platform's code when the signer has no unsigned attributes at all).
        auto expect = [&](const char* what, const Reader& r, const std::vector<Dump>* first,
                          const std::vector<Dump>* second, DWORD absentError) {
            SCOPED_TRACE(what);
            for (Form f : {kMessage, kDecoded, kEncoded}) {
                SCOPED_TRACE(f);
                ReaderResult got = RunReader(r, in, f);
                if (f == kMessage && p.unsignedAbsent) {
                    EXPECT_FALSE(got.ok);
                    continue;
                }
                if (first == nullptr) {
                    EXPECT_FALSE(got.ok);
                    EXPECT_EQ(got.error, absentError) << std::hex << got.error;
                    continue;
                }
                ASSERT_TRUE(got.ok) << std::hex << got.error;
                EXPECT_EQ(got.first.size(), first->size());
                EXPECT_EQ(TextsOf(DumpsOf(got.first)), TextsOf(*first));
                if (second != nullptr) {
                    EXPECT_EQ(TextsOf(DumpsOf(got.second)), TextsOf(*second));
                }
            }
        };

        // The signing time.
        const PrintedAttr* signingTime = p.find(p.signedAttrs, "1.2.840.113549.1.9.5");
        ASSERT_NE(signingTime, nullptr);
        ASSERT_EQ(signingTime->scalars.size(), 1u);
        ASSERT_NE(v.info->pSigningTime, nullptr);
        {
            std::time_t t = (std::time_t)SecondsOf(*v.info->pSigningTime);
            char text[64];
            std::strftime(text, sizeof text, "%b %e %H:%M:%S %Y GMT", std::gmtime(&t));
            EXPECT_EQ(signingTime->scalars[0], std::string("UTCTIME:") + text);
        }

        // The signing-certificate identifier: issuer, serial number, and the hash of the
        // certificate it names under the algorithm the reader gives.
        const PrintedAttr* certId = p.find(p.signedAttrs, "1.2.840.113549.1.9.16.2.47");
        if (certId == nullptr) {
            certId = p.find(p.signedAttrs, "1.2.840.113549.1.9.16.2.12");
        }
        ASSERT_NE(certId, nullptr);
        ASSERT_EQ(certId->dumps.size(), 1u);
        const Dump& id = certId->dumps[0];
        std::vector<size_t> names = LinesEndingWith(id, "cont [ 4 ]");
        ASSERT_FALSE(names.empty());
        PCRYPT_DATA_BLOB idBlob = nullptr;
        ASSERT_TRUE(CadesMsgGetSigningCertId(m.get(), 0, &idBlob));
        const CERT_ID* certIdRead = reinterpret_cast<const CERT_ID*>(idBlob->pbData);
        const CRYPT_INTEGER_BLOB& serial = certIdRead->IssuerSerialNumber.SerialNumber;
        Bytes serialBe(serial.pbData, serial.pbData + serial.cbData);
        std::reverse(serialBe.begin(), serialBe.end());
        EXPECT_EQ(TextOf(DumpOf(Blob(certIdRead->IssuerSerialNumber.Issuer))),
                  TextOf(Subtree(id, names[0] + 1)));
        CadesFreeBlob(idBlob);
        std::string printedSerial;
        for (size_t i = names[0] + 1; i < id.size(); ++i) {
            if (id[i].depth < id[names[0]].depth &&
                id[i].text.find("INTEGER :") != std::string::npos) {
                printedSerial =
                    id[i].text.substr(id[i].text.find(':', id[i].text.find("INTEGER")) + 1);
                break;
            }
        }
        auto unpadded = [](std::string s) {
            return s.erase(0, std::min(s.find_first_not_of('0'), s.size()));
        };
        EXPECT_EQ(unpadded(printedSerial), unpadded(HexOf(serialBe)));
        ALG_ID alg = CadesMsgGetSigningCertIdHashAlg(m.get(), 0);
        ASSERT_NE(alg, 0u);
        ASSERT_NE(v.info->pSignerCert, nullptr);
        Bytes signerCert(v.info->pSignerCert->pbCertEncoded,
                         v.info->pSignerCert->pbCertEncoded + v.info->pSignerCert->cbCertEncoded);
        EXPECT_EQ(HexOf(HashOf(signerCert, CertAlgIdToOID(alg))), OctetsAfter(id, 0));

        // Certificate values: the tokens' own and the signer's, in attribute order.
        bool anyCertValues = false;
        std::vector<Dump> certs;
        for (const PrintedAttr& a : p.unsignedAttrs) {
            if (a.oid == kTs) {
                for (const Dump& token : a.dumps) {
                    for (size_t at : LinesEndingWith(token, ":id-smime-aa-ets-certValues")) {
                        // OBJECT, then the SET of values and the one CertificateValues.
                        CertificatesAt(token, at + 2, &certs);
                    }
                }
            } else if (a.oid == kCertValuesOid) {
                anyCertValues = true;
                ASSERT_EQ(a.dumps.size(), 1u);
                CertificatesAt(a.dumps[0], 0, &certs);
            }
        }
        EXPECT_EQ(anyCertValues, row.form == CADES_X_LONG_TYPE_1 || row.form == CADES_A);
        expect("certificate values", certificates, &certs, nullptr, 0);

        // Revocation values: the CRLs ([0]) and basic OCSP responses ([1]) of the first attribute.
        const PrintedAttr* rev = p.find(p.unsignedAttrs, kRevValuesOid);
        std::vector<Dump> crls, ocsp;
        if (rev != nullptr) {
            ASSERT_EQ(rev->dumps.size(), 1u);
            const Dump& d = rev->dumps[0];
            for (size_t i = 1; i < d.size(); ++i) {
                if (d[i].depth == 1 &&
                    (EndsWith(d[i].text, "cont [ 0 ]") || EndsWith(d[i].text, "cont [ 1 ]"))) {
                    CertificatesAt(d, i + 1, EndsWith(d[i].text, "cont [ 0 ]") ? &crls : &ocsp);
                }
            }
            EXPECT_FALSE(crls.empty() && ocsp.empty());
        }
        expect("revocation values", revocation, rev != nullptr ? &crls : nullptr, &ocsp,
               (DWORD)CRYPT_E_NOT_FOUND);

        // The time-stamp tokens of each kind, and the earliest genTime as verification saw it.
        for (const StampKind& k : stampKinds) {
            SCOPED_TRACE(k.oid);
            std::vector<Dump> tokens;
            long long earliest = -1;
            for (const PrintedAttr& a : p.unsignedAttrs) {
                if (a.oid != k.oid) {
                    continue;
                }
                for (const Dump& token : a.dumps) {
                    tokens.push_back(token);
                    long long t = GenTimeOf(token);
                    earliest = earliest < 0 ? t : std::min(earliest, t);
                }
            }
            expect("time-stamp tokens", k.read, tokens.empty() ? nullptr : &tokens, nullptr,
                   (DWORD)CRYPT_E_NOT_FOUND);
            FILETIME* verified = v.info.get()->*k.time;
            if (tokens.empty()) {
                EXPECT_EQ(verified, nullptr);
            } else {
                ASSERT_NE(verified, nullptr);
                EXPECT_EQ(SecondsOf(*verified), earliest);
            }
        }
    }
}

}  // namespace

namespace {

using namespace CadesMsgEnhanceSignatureImplNamespace;
using CadesMsgArchiveSignatureImplNamespace::GetCertsFromSignedData;
using CadesMsgArchiveSignatureImplNamespace::GetCRLsFromSignedData;

// Signer 0 of an X Long Type 1 with an archive time-stamp v3 of the authority at url added the way
// the enhancement adds one, but without the enhancement's refusal of a stamp older than the ones
// before it; with overEmptyString the token stamps "" instead of the archive input.
Bytes ArchiveAt(const Bytes& xl, const std::string& url, const char* hashOid,
                bool overEmptyString = false) {
    ATL2::CCryptMsg msg = OpenToDecode(Trovane::CBlob(xl.data(), xl.size()));
    {
        // The CAdES-C time-stamp gets its authority's evidence first, as the enhancement does.
        OcspResponses responses;
        ATL2::CCertStore store;
        EXPECT_EQ(store.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr), S_OK);
        EnhanceTimeStamps(msg, 0, kOidCadesCTimeStamp, hashOid, store, responses, nullptr, nullptr,
                          false, 0, nullptr);
        Bytes refreshed = param(msg, CMSG_ENCODED_MESSAGE);
        msg = OpenToDecode(Trovane::CBlob(refreshed.data(), refreshed.size()));
    }
    ATL::CStringA encodedSigner, unsignedAttrs, contentType;
    EXPECT_EQ(msg.GetParam(CMSG_ENCODED_SIGNER, 0, encodedSigner), S_OK);
    EXPECT_EQ(msg.GetParam(CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0, unsignedAttrs), S_OK);
    EXPECT_EQ(msg.GetParam(CMSG_INNER_CONTENT_TYPE_PARAM, 0, contentType), S_OK);
    Trovane::CBlob indexValue;
    ATSHashIndexV3 index;
    index.SetHashAlgOID(hashOid);
    ATL2::CCertStore certs = GetCertsFromSignedData(msg);
    ATL2::CCertStore crls = GetCRLsFromSignedData(msg);
    index.SetCertStore(certs);
    index.SetCRLStore(crls);
    index.SetUnsignedAttributes(
        reinterpret_cast<const CRYPT_ATTRIBUTES*>(unsignedAttrs.GetString()));
    index.Calculate();
    index.Encode(indexValue);
    ToHashBlobPair pair;
    EXPECT_EQ(CadesMsgArchiveSignatureImplNamespace::PrepareArchiveTimestampV3HashData(
                  ATL::CStringA(contentType.GetString()), encodedSigner, indexValue, pair),
              S_OK);
    std::wstring address(url.begin(), url.end());
    _CADES_SERVICE_CONNECTION_PARA service{};
    service.dwSize = sizeof service;
    service.wszUri = address.c_str();
    OcspResponses responses;
    ATL2::CCertStore store;
    EXPECT_EQ(store.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr), S_OK);
    CEvidenceCollector collector(hashOid, store, responses);
    CStamp stamp =
        MakeCAdES_T_NoEvidence(msg, 0, hashOid, overEmptyString ? Trovane::CBlob() : pair.second,
                               &service, nullptr, nullptr, nullptr, collector, false, 1, false, 0);
    ATL2::CCertContext tsa = TsaCertificate(stamp);
    MakeCAdES_Timestamp_CollectEvidence(msg, 0, hashOid, collector,
                                        OpenToDecode(ExportStamp(stamp)), kArchiveOid, tsa, false,
                                        &indexValue);
    return param(msg, CMSG_ENCODED_MESSAGE);
}

// A CAdES-C time-stamp older than the signature time-stamp, and a first archive time-stamp older
// than the CAdES-C time-stamp, fail with their CAdES codes while dwStatus names the stage; equal
// times pass.
TEST_F(CadesVerifyEnhanced, StampOrderFailuresHaveTheirOwnCodes) {
    const char* sha256 = "2.16.840.1.101.3.4.2.1";
    Bytes bes = SignOpenssl("signer-rsa", "sha256", true, false);
    const std::string past = MisbehavingTsa("tsa-time-past", "rsa");
    Bytes t = Enhance(bes, CADES_T, "tsa-rsa");
    Bytes cadesCEarlier =
        EnhanceAt(t, CADES_X_LONG_TYPE_1, MisbehavingTsa("tsa-time-shift", "rsa"));
    Bytes sameTimes = EnhanceAt(bes, CADES_X_LONG_TYPE_1, past);
    Bytes xl = Enhance(bes, CADES_X_LONG_TYPE_1, "tsa-rsa");
    struct Case {
        const char* name;
        Bytes msg;
        DWORD form;
        HRESULT error;  // S_OK: verifies
        DWORD status;
    } cases[] = {
        {"CAdES-C before the signature time-stamp", cadesCEarlier, CADES_X_LONG_TYPE_1,
         CADES_E_CADESC_BEFORE_SIGNATURE_TS, 9},
        {"the same under the default form", cadesCEarlier, CADES_DEFAULT,
         CADES_E_CADESC_BEFORE_SIGNATURE_TS, 9},
        {"CAdES-C and signature time-stamp at one time", sameTimes, CADES_X_LONG_TYPE_1, S_OK, 0},
        {"archive before the CAdES-C time-stamp", ArchiveAt(xl, past, sha256), CADES_A,
         CADES_E_ARCHIVE_TS_TOO_EARLY, 14},
        {"archive at the CAdES-C time-stamp's time", ArchiveAt(sameTimes, past, sha256), CADES_A,
         S_OK, 0},
        {"archive after the CAdES-C time-stamp", Enhance(xl, CADES_A, "tsa-rsa"), CADES_A, S_OK, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Verdict v = VerifyAttached(c.msg, c.form);
        EXPECT_EQ(v.ok, c.error == S_OK);
        EXPECT_EQ(v.error, c.error) << std::hex << v.error;
        ASSERT_NE(v.info, nullptr);
        EXPECT_EQ(v.info->dwStatus, c.status);
    }
}

}  // namespace

namespace {

using namespace CadesMsgEnhanceSignatureImplNamespace;

const char kSha256[] = "2.16.840.1.101.3.4.2.1";

// msg whose signer 0 has its time-stamp attribute oid replaced by a token of the authority at url
// over the empty string, with the authority's evidence in it, as the enhancement adds a token.
Bytes RestampedOverEmptyString(const Bytes& msg, const char* oid, const std::string& url) {
    Bytes without = Replace(msg, oid, nullptr);
    ATL2::CCryptMsg m = OpenToDecode(Trovane::CBlob(without.data(), without.size()));
    std::wstring address(url.begin(), url.end());
    _CADES_SERVICE_CONNECTION_PARA service{};
    service.dwSize = sizeof service;
    service.wszUri = address.c_str();
    OcspResponses responses;
    ATL2::CCertStore store;
    EXPECT_EQ(store.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr), S_OK);
    CEvidenceCollector collector(kSha256, store, responses);
    CStamp stamp = MakeCAdES_T_NoEvidence(m, 0, kSha256, Trovane::CBlob(), &service, nullptr,
                                          nullptr, nullptr, collector, true, 1, false, 0);
    MakeCAdES_Timestamp_CollectEvidence(m, 0, kSha256, collector, OpenToDecode(ExportStamp(stamp)),
                                        oid, TsaCertificate(stamp), true, nullptr);
    return param(m, CMSG_ENCODED_MESSAGE);
}

// A token of the authority at url over the empty string matches no stamped data, whatever the
// kind of stamp: the archive stamp's input has no form without its outer tag and length, and an
// empty first form is no data to compare with.
TEST_F(CadesVerifyEnhanced, StampsOverTheEmptyStringNeverMatch) {
    const std::string url = trv_test::peer_url("tsa-rsa");
    Bytes bes = SignOpenssl("signer-rsa", "sha256", true, false);
    Bytes t = Enhance(bes, CADES_T, "tsa-rsa");
    Bytes xl = Enhance(bes, CADES_X_LONG_TYPE_1, "tsa-rsa");
    struct Case {
        const char* name;
        Bytes msg;
        DWORD form;
        DWORD status;
    } cases[] = {
        {"signature time-stamp", RestampedOverEmptyString(t, kTs, url), CADES_T, 3},
        {"CAdES-C time-stamp", RestampedOverEmptyString(xl, kOidCadesCTimeStamp, url),
         CADES_X_LONG_TYPE_1, 9},
        // With an ats-hash-index-v3 that matches the signature: only the imprint is wrong.
        {"archive time-stamp", ArchiveAt(xl, url, kSha256, true), CADES_A, 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Verdict v = VerifyAttached(c.msg, c.form);
        EXPECT_FALSE(v.ok);
        EXPECT_EQ(v.error, NTE_BAD_HASH) << std::hex << v.error;
        ASSERT_NE(v.info, nullptr);
        EXPECT_EQ(v.info->dwStatus, c.status);
    }
    // The same archive stamp over the archive input verifies.
    Verdict v = VerifyAttached(ArchiveAt(xl, url, kSha256), CADES_A);
    EXPECT_TRUE(v.ok) << std::hex << v.error;
}

// A time-stamping authority of a root nobody trusts, made with the openssl command line: its
// token over data (SHA-256) as openssl ts -reply gives it.
Bytes UntrustedAuthorityToken(const Bytes& data) {
    const std::string dir = temp_path("untrusted-tsa");
    std::filesystem::create_directories(dir);
    const std::string cnf = dir + "/tsa.cnf";
    const std::string conf =
        "[ tsa ]\ndefault_tsa = tsa_x\n[ tsa_x ]\nserial = " + dir +
        "/serial\nsigner_digest = sha256\ndefault_policy = 2.999.1.1\ndigests = sha256\n"
        "ess_cert_id_alg = sha256\ness_cert_id_chain = no\n"
        "[ ext ]\nbasicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n"
        "extendedKeyUsage = critical,timeStamping\n";
    write_file(cnf, Bytes(conf.begin(), conf.end()));
    write_file(dir + "/serial", Bytes{'0', '1', '\n'});
    write_file(dir + "/data.bin", data);
    const std::string root = dir + "/root", tsa = dir + "/tsa";
    EXPECT_TRUE(openssl("req -x509 -newkey rsa:2048 -nodes -keyout " + root + ".key -out " + root +
                        ".pem -days 3650 -subj /CN=Untrusted-Root -addext "
                        "basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"));
    EXPECT_TRUE(openssl("req -newkey rsa:2048 -nodes -keyout " + tsa + ".key -out " + tsa +
                        ".csr -subj /CN=Untrusted-TSA"));
    EXPECT_TRUE(openssl("x509 -req -in " + tsa + ".csr -CA " + root + ".pem -CAkey " + root +
                        ".key -set_serial 7 -days 3650 -extfile " + cnf + " -extensions ext -out " +
                        tsa + ".pem"));
    EXPECT_TRUE(
        openssl("ts -query -data " + dir + "/data.bin -sha256 -cert -out " + dir + "/q.tsq"));
    EXPECT_TRUE(openssl("ts -reply -config " + cnf + " -queryfile " + dir + "/q.tsq -signer " +
                        tsa + ".pem -inkey " + tsa + ".key -chain " + root +
                        ".pem -token_out -out " + dir + "/token.der"))
        << read_file(temp_path("openssl.log")).data();
    return read_file(dir + "/token.der");
}

// When every stamp of a kind fails for one reason, that reason is the verification's code; stamps
// that fail for different reasons leave "no valid stamp".
TEST_F(CadesVerifyEnhanced, RefusedStampsKeepTheirReason) {
    Bytes bes = SignOpenssl("signer-rsa", "sha256", true, false);
    Bytes t = Enhance(bes, CADES_T, "tsa-rsa");
    Msg m = decode(t);
    Bytes untrusted = UntrustedAuthorityToken(param(m.get(), CMSG_ENCRYPTED_DIGEST));
    ASSERT_FALSE(untrusted.empty());
    Bytes overEmpty =
        AttrValue(RestampedOverEmptyString(t, kTs, trv_test::peer_url("tsa-rsa")), kTs);
    Bytes both = Replace(t, kTs, &untrusted);
    {
        Msg b = decode(both);
        AddUnsigned(b.get(), kTs, overEmpty);
        both = param(b.get(), CMSG_ENCODED_MESSAGE);
    }
    struct Case {
        const char* name;
        Bytes msg;
        HRESULT error;
    } cases[] = {
        {"authority of an untrusted root", Replace(t, kTs, &untrusted), CERT_E_CHAINING},
        {"token over the empty string", Replace(t, kTs, &overEmpty), NTE_BAD_HASH},
        {"both", both, kNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Verdict v = VerifyAttached(c.msg, CADES_T);
        EXPECT_FALSE(v.ok);
        EXPECT_EQ(v.error, c.error) << std::hex << v.error;
        ASSERT_NE(v.info, nullptr);
        EXPECT_EQ(v.info->dwStatus, 3u);
    }
}

// Each signature time-stamp of a message is judged on its own bytes, whatever the verification
// read for the stamps before it: a token that differs from the genuine one in one octet of its
// signature fails, alone, beside the genuine one (before or after it) and beside another such
// token.
TEST_F(CadesVerifyEnhanced, EachStampIsJudgedOnItsOwnBytes) {
    Bytes t = Enhance(SignOpenssl("signer-rsa", "sha256", true, false), CADES_T, "tsa-rsa");
    const Bytes genuine = AttrValue(t, kTs);
    ASSERT_FALSE(genuine.empty());
    Bytes changed = genuine, changedElsewhere = genuine;
    changed.back() ^= 1;  // the token's last octet is its signature's
    changedElsewhere[changedElsewhere.size() - 2] ^= 1;
    auto withStamps = [&](const std::vector<const Bytes*>& tokens) {
        Bytes msg = Replace(t, kTs, tokens.at(0));
        Msg m = decode(msg);
        for (size_t i = 1; i < tokens.size(); ++i) {
            AddUnsigned(m.get(), kTs, *tokens[i]);
        }
        return param(m.get(), CMSG_ENCODED_MESSAGE);
    };
    Verdict alone = VerifyAttached(t, CADES_T);
    ASSERT_TRUE(alone.ok) << std::hex << alone.error;
    const FILETIME stampTime = *alone.info->pSignatureTimeStampTime;
    struct Case {
        const char* name;
        std::vector<const Bytes*> tokens;
        HRESULT error;
    } cases[] = {
        {"changed alone", {&changed}, NTE_BAD_SIGNATURE},
        {"genuine, then changed", {&genuine, &changed}, S_OK},
        {"changed, then genuine", {&changed, &genuine}, S_OK},
        {"changed in two ways", {&changed, &changedElsewhere}, NTE_BAD_SIGNATURE},
        {"genuine twice", {&genuine, &genuine}, S_OK},
        {"changed, genuine, changed", {&changed, &genuine, &changedElsewhere}, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Verdict v = VerifyAttached(withStamps(c.tokens), CADES_T);
        EXPECT_EQ(v.error, c.error) << std::hex << v.error;
        ASSERT_NE(v.info, nullptr);
        if (c.error == S_OK) {
            EXPECT_TRUE(v.ok);
            ASSERT_NE(v.info->pSignatureTimeStampTime, nullptr);
            EXPECT_EQ(CSP_CompareFileTime(v.info->pSignatureTimeStampTime, &stampTime), 0);
        } else {
            EXPECT_FALSE(v.ok);
            EXPECT_EQ(v.info->dwStatus, 3u);
        }
    }
}

// Stands for a chain check that ends with a success code other than S_OK: it judged nothing.
class NotJudged : public IChainObserver {
public:
    NotJudged* clone() const override { return new NotJudged; }
    HRESULT chainContext(const CERT_CHAIN_CONTEXT*) override { return S_FALSE; }
};

// A time-stamping authority's chain counts as valid only when its validation gives S_OK, as the
// signer's does: the one check every CAdES and XAdES caller goes through, whatever its rule for a
// refused token.
TEST_F(CadesVerifyEnhanced, StampChainValidOnlyOnSOk) {
    using namespace CadesMsgEnhanceSignatureImplNamespace;
    Bytes t = Enhance(SignOpenssl("signer-rsa", "sha256", true, false), CADES_T, "tsa-rsa");
    const Bytes token = AttrValue(t, kTs);
    ASSERT_FALSE(token.empty());
    Trovane::PKI::TSP::Client::CStamp stamp;
    stamp.Import(token.data(), static_cast<unsigned long>(token.size()), nullptr);
    ATL2::CCertContext authority = TsaCertificate(stamp);
    ASSERT_FALSE(authority.IsEmpty());
    ATL2::CCertStore chainStore = BuildStampChainStore(
        static_cast<const MessageChainStores*>(nullptr), nullptr, stamp.get_Certificates());
    const Trovane::CDateTime now = Trovane::CDateTime::Now();
    FILETIME stampTime = stamp.get_Time().getFileTime();
    for (bool judged : {true, false}) {
        for (StampTokenRule rule : {StampTokenRule::verifyCode, StampTokenRule::badSignature}) {
            SCOPED_TRACE(::testing::Message() << (judged ? "judged" : "not judged") << ", rule "
                                              << static_cast<int>(rule));
            CInitialValidation source(nullptr, chainStore, nullptr, nullptr, nullptr, nullptr, 0);
            CEvidenceSinkNull sink;
            CCadesInitialChainValidation factory(nullptr, &now, 0, false, 0, nullptr);
            std::unique_ptr<CChainValidationProcess> process =
                factory.tspValidation(source, sink, &stampTime, false);
            if (!judged) {
                process->chainObservers().push_back(new NotJudged);
            }
            StampAuthorityVerdict v = JudgeStampAuthority(*process, authority, stamp, now, rule);
            EXPECT_EQ(v.chain, judged ? S_OK : CERT_E_UNTRUSTEDROOT) << std::hex << v.chain;
            EXPECT_EQ(v.token, S_OK) << std::hex << v.token;
            EXPECT_EQ(v.code(), v.chain);
        }
    }
}

// A token its authority did not sign, over a valid chain: each caller's rule gives its code, the
// verification's own (CAdES) or NTE_BAD_SIGNATURE (XAdES).
TEST_F(CadesVerifyEnhanced, RefusedStampTokenTakesTheCallersRule) {
    using namespace CadesMsgEnhanceSignatureImplNamespace;
    Bytes t = Enhance(SignOpenssl("signer-rsa", "sha256", true, false), CADES_T, "tsa-rsa");
    Bytes token = AttrValue(t, kTs);
    ASSERT_FALSE(token.empty());
    token.back() ^= 1;  // the token's last octet is its signature's
    Trovane::PKI::TSP::Client::CStamp stamp;
    stamp.Import(token.data(), static_cast<unsigned long>(token.size()), nullptr);
    ATL2::CCertContext authority = TsaCertificate(stamp);
    ASSERT_FALSE(authority.IsEmpty());
    const HRESULT refusal = stamp.Verify(authority.GetHandle(), nullptr);
    ASSERT_TRUE(FAILED(refusal)) << std::hex << refusal;
    ATL2::CCertStore chainStore = BuildStampChainStore(
        static_cast<const MessageChainStores*>(nullptr), nullptr, stamp.get_Certificates());
    const Trovane::CDateTime now = Trovane::CDateTime::Now();
    struct Case {
        StampTokenRule rule;
        HRESULT expected;
    } cases[] = {{StampTokenRule::verifyCode, refusal},
                 {StampTokenRule::badSignature, NTE_BAD_SIGNATURE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.rule));
        CInitialValidation source(nullptr, chainStore, nullptr, nullptr, nullptr, nullptr, 0);
        CEvidenceSinkNull sink;
        StampAuthorityVerdict v = CheckStampAuthority(StampChainValidation(), source, sink,
                                                      authority, stamp, now, c.rule);
        EXPECT_EQ(v.chain, S_OK) << std::hex << v.chain;
        EXPECT_EQ(v.token, c.expected) << std::hex << v.token;
        EXPECT_EQ(v.code(), c.expected);
    }
}

}  // namespace
