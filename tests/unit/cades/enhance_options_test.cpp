// The options of the enhancement against the local services: no certificate request (flag 1)
// with the authority's certificate from the caller's additional store, the request flag (4), CRLs
// past the URL cache (8), the OCSP-authorized policy, further OCSP addresses for a signer whose
// certificate names no responder; and the attribute forms the archive steps refuse.
#include "atl/atlexcept.h"
#include "msg_util.h"
#include "ocsp_test_util.h"
#include "pki_paths.h"
#include "trovane_cades.h"

using namespace msg_test;

namespace {

const Bytes kData(500, 0x6F);
const char kOidSignatureTimeStamp[] = "1.2.840.113549.1.9.16.2.14";
const char kOidCadesCTimeStamp[] = "1.2.840.113549.1.9.16.2.25";
const char kOidArchive[] = "0.4.0.1733.2.4";

std::wstring Wide(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

class CadesEnhanceOptions : public ::testing::Test {
protected:
    // Every test has a fresh platform home: the trust goes into each.
    void SetUp() override {
        ocsp_test::install_test_pki_trust();
        if (std::getenv("CADES_TEST_TRACE") != nullptr) {
            support_registry_set_long("\\config\\trace\\Level", 0x7F);
        }
    }
};

// openssl cms -sign -cades over kData, attached, with a certificate and key of files.
Bytes OpensslBes(const std::string& certPem, const std::string& keyPem) {
    std::string in = temp_path("opt.in"), out = temp_path("opt.p7s");
    write_file(in, kData);
    EXPECT_TRUE(openssl("cms -sign -binary -cades -nodetach -md sha256 -in " + in + " -signer " +
                        certPem + " -inkey " + keyPem + " -outform DER -out " + out))
        << read_file(temp_path("openssl.log")).data();
    return read_file(out);
}

struct Para {
    std::wstring tsa;
    _CADES_SERVICE_CONNECTION_PARA service{};
    CADES_SIGN_OPTIONS_PARA options{sizeof options, 0};
    _CADES_SIGN_PARA sign{};
    Para(DWORD type, DWORD flags) : tsa(Wide(trv_test::peer_url("tsa-rsa"))) {
        service.dwSize = sizeof service;
        service.wszUri = tsa.c_str();
        options.dwFlags = flags;
        sign.dwSize = sizeof sign;
        sign.dwCadesType = type;
        sign.pTspConnectionPara = &service;
        sign.pOptionsPara = &options;
    }
};

struct Result {
    bool ok;
    DWORD error;
    Bytes msg;  // the message after the call
};

Result Enhance(const Bytes& msg, _CADES_SIGN_PARA& para) {
    Msg m = decode(msg);
    Result r;
    r.ok = CadesMsgEnhanceSignature(m.get(), 0, &para) != FALSE;
    r.error = r.ok ? 0 : CSP_GetLastError();
    r.msg = param(m.get(), CMSG_ENCODED_MESSAGE);
    return r;
}

// Signer 0 of msg verified as form, with an additional store when given.
HRESULT Verify(const Bytes& msg, DWORD form, HCERTSTORE additional = nullptr) {
    CRYPT_VERIFY_MESSAGE_PARA vp{};
    vp.cbSize = sizeof vp;
    vp.dwMsgAndCertEncodingType = kEnc;
    CADES_VERIFICATION_PARA cvp{};
    cvp.dwSize = sizeof cvp;
    cvp.dwCadesType = form;
    cvp.hAdditionalStore = additional;
    CADES_VERIFY_MESSAGE_PARA para{sizeof para, &vp, &cvp};
    PCADES_VERIFICATION_INFO info = nullptr;
    PCRYPT_DATA_BLOB decoded = nullptr;
    BOOL ok = CadesVerifyMessage(&para, 0, msg.data(), (DWORD)msg.size(), &decoded, &info);
    HRESULT hr = ok ? S_OK : (HRESULT)CSP_GetLastError();
    CadesFreeVerificationInfo(info);
    if (decoded != nullptr) {
        CadesFreeBlob(decoded);
    }
    return hr;
}

// The values of signer 0's unsigned attributes of a type, in order.
std::vector<Bytes> Values(const Bytes& msg, const char* oid) {
    Msg m = decode(msg);
    std::vector<Bytes> out;
    DWORD n = 0;
    if (!CryptMsgGetParam(m.get(), CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0, nullptr, &n)) {
        return out;
    }
    Bytes b = param(m.get(), CMSG_SIGNER_UNAUTH_ATTR_PARAM);
    const auto* attrs = reinterpret_cast<const CRYPT_ATTRIBUTES*>(b.data());
    for (DWORD i = 0; i < attrs->cAttr; ++i) {
        if (std::strcmp(attrs->rgAttr[i].pszObjId, oid) == 0) {
            for (DWORD j = 0; j < attrs->rgAttr[i].cValue; ++j) {
                const CRYPT_ATTR_BLOB& v = attrs->rgAttr[i].rgValue[j];
                out.emplace_back(v.pbData, v.pbData + v.cbData);
            }
        }
    }
    return out;
}

DWORD CertCount(const Bytes& token) {
    return dword_param(decode(token).get(), CMSG_CERT_COUNT_PARAM);
}

// Without a certificate request the signature time-stamp's token carries no certificate (the
// enhancement finds the authority's in the system store "AddressBook"). The request flag, CRLs past
// the URL cache, the OCSP-authorized policy and an additional store with the authority's chain each
// give a signature that verifies in its form.
TEST_F(CadesEnhanceOptions, FlagsAndAdditionalStore) {
    Bytes bes = OpensslBes(pki("signer-rsa.pem"), pki("signer-rsa.key.pem"));
    {
        capi_test::Store book(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                            CERT_SYSTEM_STORE_CURRENT_USER, L"AddressBook"));
        ASSERT_NE(book, nullptr);
        ASSERT_TRUE(CertAddCertificateContextToStore(book.get(), capi_test::cert("tsa-rsa").get(),
                                                     CERT_STORE_ADD_USE_EXISTING, nullptr));
    }
    capi_test::Store chainStore = capi_test::memory_store();
    for (const char* name : {"tsa-rsa", "inter-rsa"}) {
        ASSERT_TRUE(CertAddCertificateContextToStore(chainStore.get(), capi_test::cert(name).get(),
                                                     CERT_STORE_ADD_ALWAYS, nullptr));
    }
    struct Row {
        const char* name;
        DWORD type;
        DWORD flags;
        bool store;
        bool ok;
    } rows[] = {
        {"no certificate request", CADES_X_LONG_TYPE_1, CADES_OPTION_NO_TSA_CERT_REQUEST, false,
         true},
        {"no certificate request, T", CADES_T, CADES_OPTION_NO_TSA_CERT_REQUEST, false, true},
        {"T", CADES_T, 0, false, true},
        {"additional store", CADES_X_LONG_TYPE_1, 0, true, true},
        {"request flag", CADES_X_LONG_TYPE_1, CADES_OPTION_REQUEST_FLAG, false, true},
        {"CRLs past the URL cache", CADES_X_LONG_TYPE_1, CADES_OPTION_CRL_BYPASS_CACHE, false,
         true},
        {"OCSP-authorized policy", CADES_X_LONG_TYPE_1 | CADES_USE_OCSP_AUTHORIZED_POLICY, 0, false,
         true},
        {"A with every flag but the chain test", CADES_A,
         CADES_OPTION_NO_TSA_CERT_REQUEST | CADES_OPTION_REQUEST_FLAG |
             CADES_OPTION_CRL_BYPASS_CACHE,
         true, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Para p(r.type, r.flags);
        p.sign.hAdditionalStore = r.store ? chainStore.get() : nullptr;
        Result res = Enhance(bes, p.sign);
        ASSERT_EQ(res.ok, r.ok) << std::hex << res.error;
        std::vector<Bytes> stamps = Values(res.msg, kOidSignatureTimeStamp);
        ASSERT_EQ(stamps.size(), 1u);
        // A token that carries its authority's evidence has its certificates moved out into the
        // evidence: only the bare token of T shows what the service was asked for.
        if ((r.type & 0xFFFF) == CADES_T) {
            const bool noCertReq = (r.flags & CADES_OPTION_NO_TSA_CERT_REQUEST) != 0;
            EXPECT_EQ(CertCount(stamps[0]) == 0, noCertReq);
        }
        HRESULT hr = Verify(res.msg, r.type);
        EXPECT_EQ(hr, S_OK) << std::hex << hr;
    }
}

// A signer certificate without an OCSP address of its own (issued here by the test PKI's RSA
// intermediate, with the serial number of a certificate its responder knows as good): the
// enhancement asks the caller's further OCSP addresses in order and stops at the first definite
// answer.
TEST_F(CadesEnhanceOptions, FurtherOcspAddresses) {
    const std::string dir = temp_path("no-aia");
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(
        openssl("x509 -in " + pki("kx-rsa.pem") + " -noout -serial -out " + dir + "/serial.txt"));
    Bytes serialLine = read_file(dir + "/serial.txt");
    std::string serial(serialLine.begin(), serialLine.end());
    serial = serial.substr(serial.find('=') + 1);
    serial.erase(serial.find_last_not_of("\r\n") + 1);
    const std::string ext = dir + "/ext.cnf";
    const std::string conf =
        "[ ext ]\nbasicConstraints = critical,CA:FALSE\n"
        "keyUsage = critical,digitalSignature,nonRepudiation\n"
        "authorityKeyIdentifier = keyid\nsubjectKeyIdentifier = hash\n";
    write_file(ext, Bytes(conf.begin(), conf.end()));
    ASSERT_TRUE(openssl("req -new -key " + pki("signer-rsa.key.pem") +
                        " -subj /CN=No-OCSP-Signer -out " + dir + "/req.csr"))
        << read_file(temp_path("openssl.log")).data();
    ASSERT_TRUE(openssl("x509 -req -in " + dir + "/req.csr -CA " + pki("inter-rsa.pem") +
                        " -CAkey " + pki("inter-rsa.key.pem") + " -set_serial 0x" + serial +
                        " -days 3650 -sha256 -extfile " + ext + " -extensions ext -out " + dir +
                        "/cert.pem"))
        << read_file(temp_path("openssl.log")).data();
    Bytes bes = OpensslBes(dir + "/cert.pem", pki("signer-rsa.key.pem"));
    ASSERT_FALSE(bes.empty());

    const std::wstring good = Wide(trv_test::peer_url("ocsp-inter-rsa"));
    const std::wstring revoked = Wide(trv_test::peer_url("base") + "/bad/revoked/ocsp/inter-rsa");
    const std::wstring down = Wide(trv_test::peer_url("base") + "/status/503");
    struct Row {
        const char* name;
        std::vector<std::wstring> addresses;
        bool ok;
    } rows[] = {
        {"none", {}, false},
        {"the responder", {good}, true},
        {"a failing one, then the responder", {down, good}, true},
        {"one that says revoked, then the responder", {revoked, good}, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Para p(CADES_X_LONG_TYPE_1, 0);
        std::vector<LPCWSTR> list;
        for (const std::wstring& a : r.addresses) {
            list.push_back(a.c_str());
        }
        p.sign.cOcspAddresses = (DWORD)list.size();
        p.sign.rgwszOcspAddresses = list.empty() ? nullptr : list.data();
        Result res = Enhance(bes, p.sign);
        EXPECT_EQ(res.ok, r.ok) << std::hex << res.error;
        if (res.ok) {
            EXPECT_EQ(Verify(res.msg, CADES_X_LONG_TYPE_1), S_OK);
        } else {
            EXPECT_NE(res.error, 0u);
            EXPECT_EQ(res.msg, bes);
        }
    }
}

// msg with one more unsigned attribute on signer 0, of values as given.
Bytes WithAttribute(const Bytes& msg, const char* oid, const std::vector<Bytes>& values) {
    Msg m = decode(msg);
    std::vector<CRYPT_ATTR_BLOB> blobs;
    for (const Bytes& v : values) {
        blobs.push_back({(DWORD)v.size(), const_cast<BYTE*>(v.data())});
    }
    CRYPT_ATTRIBUTE attr{const_cast<LPSTR>(oid), (DWORD)blobs.size(), blobs.data()};
    DWORD n = 0;
    EXPECT_TRUE(CryptEncodeObject(kEnc, PKCS_ATTRIBUTE, &attr, nullptr, &n));
    Bytes encoded(n);
    EXPECT_TRUE(CryptEncodeObject(kEnc, PKCS_ATTRIBUTE, &attr, encoded.data(), &n));
    encoded.resize(n);
    CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA add{
        sizeof add, 0, {(DWORD)encoded.size(), encoded.data()}};
    EXPECT_TRUE(CryptMsgControl(m.get(), 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &add))
        << std::hex << CSP_GetLastError();
    return param(m.get(), CMSG_ENCODED_MESSAGE);
}

// Archive attribute forms the verification and the archive enhancement refuse: the older
// archive time-stamp types, an archive-time-stamp-v3 without exactly one value, and a second
// CAdES-C time-stamp attribute to be re-enhanced.
TEST_F(CadesEnhanceOptions, ArchiveAttributeRefusals) {
    Bytes bes = OpensslBes(pki("signer-rsa.pem"), pki("signer-rsa.key.pem"));
    Para toA(CADES_A, 0);
    Result a = Enhance(bes, toA.sign);
    ASSERT_TRUE(a.ok) << std::hex << a.error;
    Para toX(CADES_X_LONG_TYPE_1, 0);
    Result xl = Enhance(bes, toX.sign);
    ASSERT_TRUE(xl.ok) << std::hex << xl.error;
    const Bytes token = Values(a.msg, kOidArchive).at(0);
    const Bytes cadesC = Values(xl.msg, kOidCadesCTimeStamp).at(0);
    const HRESULT kOldType = (HRESULT)0x8007065E;
    struct Row {
        const char* name;
        Bytes msg;
        HRESULT verify;   // as CAdES-A
        HRESULT enhance;  // to CAdES-A
    } rows[] = {
        {"archive-time-stamp", WithAttribute(a.msg, "1.2.840.113549.1.9.16.2.27", {token}),
         kOldType, kOldType},
        {"archive-time-stamp-v2", WithAttribute(a.msg, "1.2.840.113549.1.9.16.2.48", {token}),
         kOldType, kOldType},
        {"archive-time-stamp-v3 with two values", WithAttribute(a.msg, kOidArchive, {token, token}),
         CADES_E_ARCHIVE_TS_VALUES, CADES_E_ARCHIVE_TS_VALUES},
        {"archive-time-stamp-v3 with no value", WithAttribute(a.msg, kOidArchive, {}),
         CADES_E_ARCHIVE_TS_VALUES, CADES_E_ARCHIVE_TS_VALUES},
        {"second CAdES-C time-stamp attribute",
         WithAttribute(xl.msg, kOidCadesCTimeStamp, {cadesC}), S_OK, NTE_NOT_SUPPORTED},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.verify != S_OK) {
            HRESULT hr = Verify(r.msg, CADES_A);
            EXPECT_EQ(hr, r.verify) << std::hex << hr;
        }
        Para p(CADES_A, 0);
        Result res = Enhance(r.msg, p.sign);
        EXPECT_FALSE(res.ok);
        EXPECT_EQ(res.error, (DWORD)r.enhance) << std::hex << res.error;
        EXPECT_EQ(res.msg, r.msg);
    }
}

}  // namespace
