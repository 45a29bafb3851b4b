// Signatures made by cosigning, signing a hash, adding a hash signer and countersigning, carried
// through CAdES-T, X Long Type 1 and A against the local time-stamp, OCSP and CRL services: each
// verifies here in the form it was made for, and openssl cms -verify accepts the message.
#include "atl/atlexcept.h"
#include "msg_util.h"
#include "ocsp_test_util.h"
#include "pki_paths.h"
#include "support/support.h"
#include "trovane_cades.h"
#include "util/owner.h"

using namespace msg_test;

namespace {

const Bytes kContent(3000, 0x47);

using Info = Trovane::unique_c_ptr<CADES_VERIFICATION_INFO, CadesFreeVerificationInfo>;

class CadesCreatedForms : public ::testing::Test {
protected:
    // Every test has a fresh platform home: the trust goes into each.
    void SetUp() override {
        ocsp_test::install_test_pki_trust();
        if (std::getenv("CADES_TEST_TRACE") != nullptr) {
            support_registry_set_long("\\config\\trace\\Level", 0x7F);
        }
    }
};

// The CAdES parameters of one form with the local authority of a family.
struct Form {
    std::wstring tsa;
    _CADES_SERVICE_CONNECTION_PARA service{};
    _CADES_SIGN_PARA cades{};
    Form(DWORD type, const char* tsaName, const Signer* signer) {
        std::string url = trv_test::peer_url(tsaName);
        tsa.assign(url.begin(), url.end());
        service.dwSize = sizeof service;
        service.wszUri = tsa.c_str();
        cades.dwSize = sizeof cades;
        cades.dwCadesType = type;
        cades.pSignerCert = signer != nullptr ? signer->cert.get() : nullptr;
        cades.pTspConnectionPara = &service;
    }
    Form(const Form&) = delete;
};

// The caller's signing parameters of s, its certificate in the message.
struct SignPara {
    CRYPT_SIGN_MESSAGE_PARA sign{};
    PCCERT_CONTEXT certs[1];
    CADES_SIGN_MESSAGE_PARA para{};
    SignPara(const Signer& s, _CADES_SIGN_PARA* cades) {
        sign.cbSize = sizeof sign;
        sign.dwMsgEncodingType = kEnc;
        sign.pSigningCert = s.cert.get();
        sign.HashAlgorithm.pszObjId = const_cast<LPSTR>(s.sc->hashOid);
        certs[0] = s.cert.get();
        sign.cMsgCert = 1;
        sign.rgpMsgCert = certs;
        para.dwSize = sizeof para;
        para.pSignMessagePara = &sign;
        para.pCadesSignPara = cades;
    }
};

Bytes Take(PCRYPT_DATA_BLOB blob) {
    if (blob == nullptr) {
        return {};
    }
    Bytes b(blob->pbData, blob->pbData + blob->cbData);
    CadesFreeBlob(blob);
    return b;
}

Bytes HashOf(const Signer& s, const Bytes& data) {
    HCRYPTHASH h = 0;
    EXPECT_TRUE(CryptCreateHash(s.prov, CertOIDToAlgId(s.sc->hashOid), 0, 0, &h));
    EXPECT_TRUE(CryptHashData(h, data.data(), (DWORD)data.size(), 0));
    Bytes v(64);
    DWORD n = 64;
    EXPECT_TRUE(CryptGetHashParam(h, HP_HASHVAL, v.data(), &n, 0));
    CryptDestroyHash(h);
    v.resize(n);
    return v;
}

// A CAdES-BES of kContent by s.
Bytes SignBes(const Signer& s, bool detached) {
    _CADES_SIGN_PARA cades{};
    cades.dwSize = sizeof cades;
    cades.dwCadesType = CADES_BES;
    SignPara p(s, &cades);
    const BYTE* pieces[1] = {kContent.data()};
    DWORD sizes[1] = {(DWORD)kContent.size()};
    PCRYPT_DATA_BLOB blob = nullptr;
    EXPECT_TRUE(CadesSignMessage(&p.para, detached, 1, pieces, sizes, &blob))
        << std::hex << CSP_GetLastError();
    return Take(blob);
}

bool OpensslVerifies(const Bytes& msg, bool detached) {
    std::string m = temp_path("forms.p7s"), d = temp_path("forms.data"), cas = temp_path("cas.pem");
    write_file(m, msg);
    Bytes all = read_file(pki("roots.pem"));
    Bytes inter = read_file(pki("intermediates.pem"));
    all.insert(all.end(), inter.begin(), inter.end());
    write_file(cas, all);
    std::string out = temp_path("forms.out");
    std::string args = "cms -verify -binary -inform DER -in " + m + " -CAfile " + cas +
                       " -purpose any -out " + out;
    if (detached) {
        write_file(d, kContent);
        args += " -content " + d;
    }
    return openssl(args) && read_file(out) == kContent;
}

struct Verdict {
    BOOL ok = FALSE;
    HRESULT error = S_OK;
    Info info;
};

// Signer index of msg verified as form, attached or against kContent.
Verdict Verify(const Bytes& msg, DWORD index, DWORD form, bool detached) {
    CRYPT_VERIFY_MESSAGE_PARA vp{};
    vp.cbSize = sizeof vp;
    vp.dwMsgAndCertEncodingType = kEnc;
    CADES_VERIFICATION_PARA cvp{};
    cvp.dwSize = sizeof cvp;
    cvp.dwCadesType = form;
    CADES_VERIFY_MESSAGE_PARA para{sizeof para, &vp, &cvp};
    PCADES_VERIFICATION_INFO info = nullptr;
    Verdict v;
    if (detached) {
        const BYTE* pieces[1] = {kContent.data()};
        DWORD sizes[1] = {(DWORD)kContent.size()};
        v.ok = CadesVerifyDetachedMessage(&para, index, msg.data(), (DWORD)msg.size(), 1, pieces,
                                          sizes, &info);
    } else {
        PCRYPT_DATA_BLOB decoded = nullptr;
        v.ok = CadesVerifyMessage(&para, index, msg.data(), (DWORD)msg.size(), &decoded, &info);
        Take(decoded);
    }
    v.error = v.ok ? S_OK : (HRESULT)CSP_GetLastError();
    v.info.reset(info);
    return v;
}

// The index of the one signer of msg that carries unsigned attributes (the enhanced one).
DWORD StampedIndex(const Bytes& msg, bool detached) {
    Msg m = decode(msg, detached ? &kContent : nullptr);
    std::vector<DWORD> stamped;
    for (DWORD i = 0; i < dword_param(m.get(), CMSG_SIGNER_COUNT_PARAM); ++i) {
        DWORD n = 0;
        if (CryptMsgGetParam(m.get(), CMSG_SIGNER_UNAUTH_ATTR_PARAM, i, nullptr, &n)) {
            stamped.push_back(i);
        }
    }
    EXPECT_EQ(stamped.size(), 1u);
    return stamped.empty() ? 0 : stamped[0];
}

struct FormCase {
    const char* name;
    DWORD form;
};
const FormCase kForms[] = {{"T", CADES_T}, {"X Long Type 1", CADES_X_LONG_TYPE_1}, {"A", CADES_A}};

// Of two signers, the enhanced one verifies in its form and the other as CAdES-BES.
void ExpectBoth(const Bytes& msg, DWORD form, bool detached) {
    const DWORD added = StampedIndex(msg, detached);
    Verdict v = Verify(msg, added, form, detached);
    EXPECT_TRUE(v.ok) << std::hex << v.error << " status " << (v.info ? v.info->dwStatus : 99);
    if (v.ok) {
        EXPECT_NE(v.info->pSignatureTimeStampTime, nullptr);
        EXPECT_EQ(v.info->pArchiveTimeStampTime != nullptr, form == CADES_A);
    }
    Verdict b = Verify(msg, 1 - added, CADES_BES, detached);
    EXPECT_TRUE(b.ok) << std::hex << b.error;
    EXPECT_TRUE(OpensslVerifies(msg, detached)) << read_file(temp_path("openssl.log")).data();
}

// Attached with a cosigner of another algorithm; detached (where the message digested the
// content with its own algorithm only) with the same signer once more.
TEST_F(CadesCreatedForms, CosignerInEachForm) {
    Signer rsa(kSigners[3]), gost(kSigners[1]);
    for (bool detached : {false, true}) {
        const Signer& second = detached ? rsa : gost;
        for (const FormCase& f : kForms) {
            SCOPED_TRACE(std::string(f.name) + (detached ? " detached" : " attached"));
            Msg m = decode(SignBes(rsa, detached), detached ? &kContent : nullptr);
            // The cosigner's certificate goes in first: what is added after an archive stamp is
            // no longer covered by it.
            if (!detached) {
                CERT_BLOB cert = second.cert_blob();
                ASSERT_TRUE(CryptMsgControl(m.get(), 0, CMSG_CTRL_ADD_CERT, &cert));
            }
            Form form(f.form, detached ? "tsa-rsa" : "tsa-gost", &second);
            CMSG_SIGNER_ENCODE_INFO info = second.info();
            CADES_COSIGN_PARA co{sizeof co, &info, &form.cades};
            ASSERT_TRUE(CadesMsgAddEnhancedSignature(m.get(), &co))
                << std::hex << CSP_GetLastError();
            ExpectBoth(param(m.get(), CMSG_ENCODED_MESSAGE), f.form, detached);
        }
    }
}

TEST_F(CadesCreatedForms, SignedHashInEachForm) {
    Signer s(kSigners[2]);
    Bytes hash = HashOf(s, kContent);
    for (const FormCase& f : kForms) {
        SCOPED_TRACE(f.name);
        Form form(f.form, "tsa-gost", nullptr);
        SignPara p(s, &form.cades);
        PCRYPT_DATA_BLOB blob = nullptr;
        ASSERT_TRUE(
            CadesSignHash(&p.para, hash.data(), (DWORD)hash.size(), "1.2.840.113549.1.7.1", &blob))
            << std::hex << CSP_GetLastError();
        Bytes msg = Take(blob);
        Verdict v = Verify(msg, 0, f.form, true);
        EXPECT_TRUE(v.ok) << std::hex << v.error << " status " << (v.info ? v.info->dwStatus : 99);
        EXPECT_TRUE(OpensslVerifies(msg, true)) << read_file(temp_path("openssl.log")).data();
    }
}

TEST_F(CadesCreatedForms, AddedHashSignerInEachForm) {
    Signer first(kSigners[1]), added(kSigners[3]);
    Bytes detached = SignBes(first, true);
    Bytes hash = HashOf(added, kContent);
    for (const FormCase& f : kForms) {
        SCOPED_TRACE(f.name);
        Form form(f.form, "tsa-rsa", nullptr);
        SignPara p(added, &form.cades);
        PCRYPT_DATA_BLOB blob = nullptr;
        ASSERT_TRUE(CadesAddHashSignature(&p.para, detached.data(), (DWORD)detached.size(),
                                          hash.data(), (DWORD)hash.size(), &blob))
            << std::hex << CSP_GetLastError();
        ExpectBoth(Take(blob), f.form, true);
    }
}

// A countersigner is made in T or X Long Type 1 (A is refused for it); the countersigned signer
// then goes on to A with its countersignature under the archive stamp.
TEST_F(CadesCreatedForms, CountersignerInEachForm) {
    Signer main(kSigners[3]), counter(kSigners[1]);
    for (const FormCase& f : kForms) {
        SCOPED_TRACE(f.name);
        Msg m = decode(SignBes(main, false));
        Form form(f.form, "tsa-gost", &counter);
        CMSG_SIGNER_ENCODE_INFO info = counter.info();
        CADES_COSIGN_PARA co{sizeof co, &info, &form.cades};
        const Bytes before = param(m.get(), CMSG_ENCODED_MESSAGE);
        if (f.form == CADES_A) {
            EXPECT_FALSE(CadesMsgCountersign(m.get(), 0, 1, &co));
            EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
            EXPECT_EQ(param(m.get(), CMSG_ENCODED_MESSAGE), before);
            form.cades.dwCadesType = CADES_X_LONG_TYPE_1;
        }
        ASSERT_TRUE(CadesMsgCountersign(m.get(), 0, 1, &co)) << std::hex << CSP_GetLastError();
        if (f.form == CADES_A) {
            Form outer(CADES_A, "tsa-rsa", &main);
            ASSERT_TRUE(CadesMsgEnhanceSignature(m.get(), 0, &outer.cades))
                << std::hex << CSP_GetLastError();
        }
        Bytes msg = param(m.get(), CMSG_ENCODED_MESSAGE);
        Verdict v = Verify(msg, 0, f.form == CADES_A ? CADES_A : CADES_BES, false);
        EXPECT_TRUE(v.ok) << std::hex << v.error << " status " << (v.info ? v.info->dwStatus : 99);

        // The countersignature in its own form, over the signer's signature value.
        Msg d = decode(msg);
        Bytes signerInfo = param(d.get(), CMSG_ENCODED_SIGNER, 0);
        Bytes attrs = param(d.get(), CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0);
        const auto* a = reinterpret_cast<const CRYPT_ATTRIBUTES*>(attrs.data());
        const CRYPT_ATTRIBUTE* cs = CertFindAttribute("1.2.840.113549.1.9.6", a->cAttr, a->rgAttr);
        ASSERT_NE(cs, nullptr);
        ASSERT_EQ(cs->cValue, 1u);
        // A countersignature carries no certificate: the caller's store supplies it.
        capi_test::Store store = capi_test::memory_store();
        ASSERT_TRUE(CertAddCertificateContextToStore(store.get(), counter.cert.get(),
                                                     CERT_STORE_ADD_ALWAYS, nullptr));
        CADES_VERIFICATION_PARA cvp{};
        cvp.dwSize = sizeof cvp;
        cvp.hAdditionalStore = store.get();
        cvp.dwCadesType = f.form == CADES_A ? CADES_X_LONG_TYPE_1 : f.form;
        PCADES_VERIFICATION_INFO info2 = nullptr;
        BOOL ok = CadesMsgVerifyCountersignatureEncoded(
            0, kEnc, signerInfo.data(), (DWORD)signerInfo.size(), cs->rgValue[0].pbData,
            cs->rgValue[0].cbData, nullptr, &cvp, &info2);
        Info held(info2);
        EXPECT_TRUE(ok) << std::hex << CSP_GetLastError() << " status "
                        << (info2 ? info2->dwStatus : 99);
        if (ok) {
            EXPECT_NE(info2->pSignatureTimeStampTime, nullptr);
            EXPECT_EQ(info2->pCadesCTimeStampTime != nullptr, cvp.dwCadesType != CADES_T);
        }
        EXPECT_TRUE(OpensslVerifies(msg, false)) << read_file(temp_path("openssl.log")).data();
    }
}

// A signer that hands its CA's certificate over in the message is taken to X Long Type 1 with
// nothing in the CA store: the chain is built over the message's certificates. They add no trust:
// a root the message carries but Root does not hold is still refused, and the trace names where
// the chain stopped.
TEST(CadesSignedXLong, ChainBuiltOverTheMessagesCertificates) {
    capi_test::add_to_store(L"Root", "root-gost");
    ASSERT_EQ(support_registry_set_long("\\config\\trace\\Level", 0x7F), 0);
    ASSERT_EQ(support_registry_set_string("\\config\\trace\\File", "chain.log"), 0);
    const std::string trace = trv_test::home() + "/chain.log";
    struct Row {
        const char* name;
        const SignerCase* signer;
        std::vector<const char*> carried;  // besides the signer's certificate
        HRESULT error;                     // S_OK: signed
        const char* traced;                // in the trace of the refusal
    };
    const Row rows[] = {
        {"intermediate in the message", &kSigners[1], {"inter-gost"}, S_OK, nullptr},
        {"intermediate nowhere",
         &kSigners[1],
         {},
         CERT_E_CHAINING,
         "Chain ends: no certificate of the issuer \"CN=Trovane Test GOST CA"},
        // The GOST stamp's chain finds its intermediate in CA; the RSA signer's root is untrusted.
        {"untrusted root in the message",
         &kSigners[3],
         {"inter-rsa", "root-rsa"},
         CERT_E_CHAINING,
         "Chain ends: root \"CN=Trovane Test RSA Root"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::remove(trace.c_str());
        if (r.signer == &kSigners[3]) {
            capi_test::add_to_store(L"CA", "inter-gost");
        }
        Signer s(*r.signer);
        std::vector<capi_test::Cert> carried;
        std::vector<PCCERT_CONTEXT> certs = {s.cert.get()};
        for (const char* name : r.carried) {
            carried.push_back(capi_test::cert(name));
            certs.push_back(carried.back().get());
        }
        Form form(CADES_X_LONG_TYPE_1, "tsa-gost", nullptr);
        SignPara p(s, &form.cades);
        p.sign.cMsgCert = (DWORD)certs.size();
        p.sign.rgpMsgCert = certs.data();
        const BYTE* pieces[1] = {kContent.data()};
        DWORD sizes[1] = {(DWORD)kContent.size()};
        PCRYPT_DATA_BLOB blob = nullptr;
        BOOL ok = CadesSignMessage(&p.para, FALSE, 1, pieces, sizes, &blob);
        Bytes msg = Take(blob);
        ASSERT_EQ(ok != FALSE, r.error == S_OK) << std::hex << CSP_GetLastError();
        if (!ok) {
            EXPECT_EQ(CSP_GetLastError(), (DWORD)r.error) << std::hex << CSP_GetLastError();
            const Bytes log = read_file(trace);
            const std::string text(log.begin(), log.end());
            EXPECT_NE(text.find(r.traced), std::string::npos) << text;
            continue;
        }
        Verdict v = Verify(msg, 0, CADES_X_LONG_TYPE_1, false);
        EXPECT_TRUE(v.ok) << std::hex << v.error << " status " << (v.info ? v.info->dwStatus : 99);
        EXPECT_TRUE(OpensslVerifies(msg, false)) << read_file(temp_path("openssl.log")).data();
    }
}
}  // namespace
