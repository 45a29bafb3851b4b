// Verification of every signer of one open message: each signer's verdict is the one it gets on a
// message of its own, in any order and after the message's certificates changed, while the
// candidates made from the message's certificates serve all of its signers.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cades_verify_util.h"
#include "common/verify_stage.h"
#include "support/work.h"

using namespace msg_test;
using namespace cades_verify_test;

namespace {

struct SignerVerdict {
    BOOL ok = FALSE;
    HRESULT error = S_OK;
    DWORD status = 99;
    uint64_t candidates = 0;  // certificates listed as candidates meanwhile
};

SignerVerdict VerifySigner(HCRYPTMSG m, DWORD index) {
    CADES_VERIFICATION_PARA cvp{};
    cvp.dwSize = sizeof cvp;
    cvp.dwCadesType = CADES_BES;
    PCADES_VERIFICATION_INFO info = nullptr;
    const uint64_t listed = trv::work::Read(trv::work::Event::kEvidenceCandidates);
    SignerVerdict v;
    v.ok = CadesMsgVerifySignature(m, index, &cvp, &info);
    v.error = v.ok ? S_OK : (HRESULT)CSP_GetLastError();
    v.candidates = trv::work::Read(trv::work::Event::kEvidenceCandidates) - listed;
    v.status = info != nullptr ? info->dwStatus : 99;
    CadesFreeVerificationInfo(info);
    return v;
}

std::string Text(const SignerVerdict& v) {
    char text[64];
    std::snprintf(text, sizeof text, "ok %d error 0x%08X status %u", (int)v.ok, (unsigned)v.error,
                  (unsigned)v.status);
    return text;
}

bool SameVerdict(const SignerVerdict& a, const SignerVerdict& b) {
    return a.ok == b.ok && a.error == b.error && a.status == b.status;
}

// The index of the signer whose sid names cert, or -1.
int SignerOf(HCRYPTMSG m, PCCERT_CONTEXT cert) {
    for (DWORD i = 0; i < dword_param(m, CMSG_SIGNER_COUNT_PARAM); ++i) {
        Bytes b = param(m, CMSG_SIGNER_CERT_INFO_PARAM, i);
        const auto* id = reinterpret_cast<const CERT_INFO*>(b.data());
        if (SameBlob(id->SerialNumber, cert->pCertInfo->SerialNumber) &&
            SameBlob(id->Issuer, cert->pCertInfo->Issuer)) {
            return (int)i;
        }
    }
    return -1;
}

// The index of cert among the message's certificates, or -1.
int CertIndex(HCRYPTMSG m, PCCERT_CONTEXT cert) {
    for (DWORD i = 0; i < dword_param(m, CMSG_CERT_COUNT_PARAM); ++i) {
        Bytes b = param(m, CMSG_CERT_PARAM, i);
        if (b == Bytes(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded)) {
            return (int)i;
        }
    }
    return -1;
}

void DeleteCert(HCRYPTMSG m, PCCERT_CONTEXT cert) {
    int at = CertIndex(m, cert);
    ASSERT_GE(at, 0);
    DWORD index = (DWORD)at;
    ASSERT_TRUE(CryptMsgControl(m, 0, CMSG_CTRL_DEL_CERT, &index))
        << std::hex << CSP_GetLastError();
}

void AddCert(HCRYPTMSG m, PCCERT_CONTEXT cert) {
    CRYPT_DATA_BLOB blob{cert->cbCertEncoded, cert->pbCertEncoded};
    ASSERT_TRUE(CryptMsgControl(m, 0, CMSG_CTRL_ADD_CERT, &blob)) << std::hex << CSP_GetLastError();
}

// A CAdES-BES by openssl with four RSA signers: the test PKI's signer under the trusted root; a
// signer whose signature value is altered here; one under a root nobody trusts; one whose
// certificate the message does not carry (its sid and signing-certificate attribute name no
// certificate there, nor in the user's stores).
class CadesVerifySigners : public CadesVerify {
protected:
    void SetUp() override {
        CadesVerify::SetUp();
        std::string in = temp_path("signers.in"), out = temp_path("signers.p7s");
        write_file(in, kContent);
        std::string args =
            "cms -sign -binary -outform DER -nodetach -cades -md sha256 -in " + in + " -out " + out;
        for (const char* name : kNames) {
            args += " -signer " + pki(std::string(name) + ".pem") + " -inkey " +
                    pki(std::string(name) + ".key.pem");
            certs[name] = capi_test::cert(name);
        }
        ASSERT_TRUE(openssl(args)) << read_file(temp_path("openssl.log")).data();
        message = read_file(out);
        // The altered signature: the last octet of that signer's signature value.
        Msg m = decode(message);
        for (const char* name : kNames) {
            index[name] = SignerOf(m.get(), certs[name].get());
            ASSERT_GE(index[name], 0) << name;
        }
        Bytes signature = param(m.get(), CMSG_ENCRYPTED_DIGEST, (DWORD)index[kAltered]);
        auto at = std::search(message.begin(), message.end(), signature.begin(), signature.end());
        ASSERT_NE(at, message.end());
        at[signature.size() - 1] ^= 0x01;
        Msg altered = decode(message);
        DeleteCert(altered.get(), certs[kMissing].get());
        message = param(altered.get(), CMSG_ENCODED_MESSAGE);
    }

    // Each signer verified first on a message of its own.
    std::map<std::string, SignerVerdict> Alone(const Bytes& der) {
        std::map<std::string, SignerVerdict> verdicts;
        for (const char* name : kNames) {
            Msg own = decode(der);
            verdicts[name] = VerifySigner(own.get(), (DWORD)index[name]);
        }
        return verdicts;
    }

    static constexpr const char* kValid = "signer-rsa";
    static constexpr const char* kAltered = "signer-esc";
    static constexpr const char* kUntrusted = "signer-ps";
    static constexpr const char* kMissing = "expired-rsa";
    static constexpr const char* kNames[] = {kValid, kAltered, kUntrusted, kMissing};

    std::map<std::string, capi_test::Cert> certs;
    std::map<std::string, int> index;
    Bytes message;
};

// Every signer of one open message gets the verdict it gets alone, whichever signers were
// verified before it; the message's certificates are listed as candidates once for all of them.
TEST_F(CadesVerifySigners, EachSignerOfOneMessageGetsItsOwnVerdict) {
    const std::map<std::string, SignerVerdict> alone = Alone(message);
    EXPECT_TRUE(alone.at(kValid).ok) << Text(alone.at(kValid));
    for (const char* name : {kAltered, kUntrusted, kMissing}) {
        EXPECT_FALSE(alone.at(name).ok) << name;
    }
    // Not found at the evidence stage: no other certificate stands in for the one it names.
    EXPECT_EQ(alone.at(kMissing).error, kNotFound) << Text(alone.at(kMissing));
    EXPECT_EQ(alone.at(kMissing).status, (DWORD)Trovane::kStageEvidenceMatch);
    EXPECT_NE(alone.at(kUntrusted).status, (DWORD)Trovane::kStageEvidenceMatch);

    Msg probe = decode(message);
    const uint64_t certCount = dword_param(probe.get(), CMSG_CERT_COUNT_PARAM);
    ASSERT_GE(certCount, 3u);
    const std::vector<std::vector<const char*>> orders = {
        {kValid, kAltered, kUntrusted, kMissing},
        {kMissing, kUntrusted, kAltered, kValid},
        {kUntrusted, kMissing, kValid, kAltered},
    };
    for (const std::vector<const char*>& order : orders) {
        Msg m = decode(message);
        bool listed = false;
        for (int round = 0; round < 2; ++round) {
            for (const char* name : order) {
                SCOPED_TRACE(std::string(name) + " round " + std::to_string(round));
                const SignerVerdict v = VerifySigner(m.get(), (DWORD)index[name]);
                const SignerVerdict& own = alone.at(name);
                EXPECT_TRUE(SameVerdict(v, own)) << Text(v) << " alone " << Text(own);
                // Alone, a signer's verification lists the message's certificates; on the
                // shared message only the first one that searches them does.
                EXPECT_EQ(own.candidates - v.candidates,
                          own.candidates == 0 || !listed ? 0 : certCount);
                listed = listed || own.candidates != 0;
            }
        }
    }
}

// The message's candidates follow its certificates: a signer whose certificate was taken out of
// the open message is not found any more, and is found again once it is put back.
TEST_F(CadesVerifySigners, ChangedCertificatesChangeTheVerdicts) {
    Msg m = decode(message);
    for (const char* name : kNames) {
        VerifySigner(m.get(), (DWORD)index[name]);
    }
    DeleteCert(m.get(), certs[kValid].get());
    AddCert(m.get(), certs[kMissing].get());
    const std::map<std::string, SignerVerdict> alone = Alone(param(m.get(), CMSG_ENCODED_MESSAGE));
    EXPECT_EQ(alone.at(kValid).error, kNotFound) << Text(alone.at(kValid));
    EXPECT_NE(alone.at(kMissing).status, (DWORD)Trovane::kStageEvidenceMatch);
    for (const char* name : kNames) {
        SCOPED_TRACE(name);
        const SignerVerdict v = VerifySigner(m.get(), (DWORD)index[name]);
        EXPECT_TRUE(SameVerdict(v, alone.at(name))) << Text(v) << " alone " << Text(alone.at(name));
    }
    AddCert(m.get(), certs[kValid].get());
    const SignerVerdict back = VerifySigner(m.get(), (DWORD)index[kValid]);
    EXPECT_TRUE(back.ok) << Text(back);
}

}  // namespace
