// Helpers of the CAdES verification tests: signatures made here and by openssl, the verification
// entry points in their three forms with what each hands out, the fixtures, and the enhancement
// and attribute edits the tests of the long forms and of the time-stamps build their cases from.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "cades/verify/verify.h"
#include "cades_test_util.h"
#include "der_edit.h"
#include "loopback_peer.h"
#include "ocsp_test_util.h"

namespace cades_verify_test {

using msg_test::Bytes;
using msg_test::decode;
using msg_test::kEnc;
using msg_test::Msg;
using msg_test::openssl;
using msg_test::param;
using msg_test::pki;
using msg_test::read_file;
using msg_test::Signer;
using msg_test::temp_path;
using msg_test::write_file;

inline const Bytes kContent(1024, 0x5A);
inline const HRESULT kNotFound = (HRESULT)0x80070490;

inline bool SameBlob(const CRYPTOAPI_BLOB& a, const CRYPTOAPI_BLOB& b) {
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
inline Bytes Countersign(const Bytes& signerInfo, const Signer& counter) {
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
inline Bytes SignBes(const Signer& s, bool detached, const Bytes& content = kContent,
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
inline Bytes SignOpenssl(const std::string& name, const std::string& md, bool cades,
                         bool detached) {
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

inline CRYPT_VERIFY_MESSAGE_PARA MessagePara() {
    CRYPT_VERIFY_MESSAGE_PARA vp{};
    vp.cbSize = sizeof vp;
    vp.dwMsgAndCertEncodingType = kEnc;
    return vp;
}

inline Verdict VerifyAttached(const Bytes& msg, DWORD type,
                              CRYPT_VERIFY_MESSAGE_PARA vp = MessagePara()) {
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

inline Verdict VerifyDetached(const Bytes& msg, DWORD type, const Bytes& content = kContent) {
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

inline Bytes HashOf(const Bytes& data, const char* hashOid) {
    ALG_ID alg = CertOIDToAlgId(hashOid);
    Trovane::CBlob h = CadesUtils::CalculateHashBlob(Trovane::CBlob(data.data(), data.size()), alg);
    return Bytes(h.pbData(), h.pbData() + h.cbData());
}

inline Verdict VerifyByHash(const Bytes& msg, DWORD type, const Bytes& hash, const char* hashOid) {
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

// An unsigned attribute with one value, added to signer 0 of an open message.
inline void AddUnsigned(HCRYPTMSG m, const char* oid, const Bytes& value) {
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

inline Bytes Blob(const CRYPT_DER_BLOB& b) {
    return Bytes(b.pbData, b.pbData + b.cbData);
}

inline const char kTs[] = "1.2.840.113549.1.9.16.2.14";
inline const char kCertRefsOid[] = "1.2.840.113549.1.9.16.2.21";
inline const char kRevValuesOid[] = "1.2.840.113549.1.9.16.2.24";
inline const char kArchiveOid[] = "0.4.0.1733.2.4";

// Signer 0 of msg enhanced to form with the time-stamping authority at url.
inline Bytes EnhanceAt(const Bytes& msg, DWORD form, const std::string& url) {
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
inline Bytes Enhance(const Bytes& msg, DWORD form, const char* tsa) {
    return EnhanceAt(msg, form, trv_test::peer_url(tsa));
}

// The authority of the family as it answers with a misbehaviour of the local peers.
inline std::string MisbehavingTsa(const char* misbehaviour, const char* family) {
    return trv_test::peer_url("base") + "/bad/" + misbehaviour + "/tsa/" + family;
}

// Index of signer 0's first unsigned attribute of a type, or -1.
inline int AttrIndex(HCRYPTMSG m, const char* oid) {
    Bytes b = param(m, CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0);
    const auto* attrs = reinterpret_cast<const CRYPT_ATTRIBUTES*>(b.data());
    for (DWORD i = 0; i < attrs->cAttr; ++i) {
        if (std::strcmp(attrs->rgAttr[i].pszObjId, oid) == 0) {
            return (int)i;
        }
    }
    return -1;
}

inline Bytes AttrValue(const Bytes& msg, const char* oid) {
    Msg m = decode(msg);
    Bytes b = param(m.get(), CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0);
    const auto* attrs = reinterpret_cast<const CRYPT_ATTRIBUTES*>(b.data());
    int i = AttrIndex(m.get(), oid);
    return i < 0 ? Bytes() : Blob(attrs->rgAttr[i].rgValue[0]);
}

// msg with signer 0's attribute of a type removed, and replaced by one with value when given.
inline Bytes Replace(const Bytes& msg, const char* oid, const Bytes* value) {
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
inline const Family kFamilies[] = {{"signer-rsa", "sha256", "tsa-rsa"},
                                   {"signer-gost2012-256", "md_gost12_256", "tsa-gost"}};

class CadesVerifyEnhanced : public CadesVerify {};

}  // namespace cades_verify_test
