// Helpers of the CAdES tests over those of the message tests: the signing parameters of one
// signer, a hash made with the signer's provider, openssl cms -verify against the test PKI, and
// an owner of verification information.
#pragma once

#include <memory>
#include <string>

#include "msg_util.h"
#include "trovane_cades.h"
#include "util/owner.h"

namespace cades_test {

using msg_test::Bytes;
using msg_test::Signer;

// CadesSignMessage's parameters for one signer that includes its certificate.
struct SignPara {
    CRYPT_SIGN_MESSAGE_PARA sign{};
    _CADES_SIGN_PARA cades{};
    CADES_SIGN_MESSAGE_PARA para{};
    PCCERT_CONTEXT certs[1];
    explicit SignPara(const Signer& s, DWORD type = CADES_BES) {
        sign.cbSize = sizeof sign;
        sign.dwMsgEncodingType = msg_test::kEnc;
        sign.pSigningCert = s.cert.get();
        sign.HashAlgorithm.pszObjId = const_cast<LPSTR>(s.sc->hashOid);
        certs[0] = s.cert.get();
        sign.cMsgCert = 1;
        sign.rgpMsgCert = certs;
        cades.dwSize = sizeof cades;
        cades.dwCadesType = type;
        para.dwSize = sizeof para;
        para.pSignMessagePara = &sign;
        para.pCadesSignPara = &cades;
    }
};

// The hash of data by the signer's hash algorithm, made with its provider.
inline Bytes hash_of(const Signer& s, const Bytes& data) {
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

// openssl cms -verify of msg against the test PKI's roots and intermediates (detached when
// detachedContent is given); true when it verifies and gives back expected. The files are named
// after prefix.
inline bool openssl_cms_verifies(const std::string& prefix, const Bytes& msg,
                                 const Bytes* detachedContent, const Bytes& expected) {
    using msg_test::read_file;
    using msg_test::temp_path;
    using msg_test::write_file;
    std::string m = temp_path(prefix + ".p7s"), d = temp_path(prefix + ".data"),
                cas = temp_path("cas.pem"), out = temp_path(prefix + ".out");
    write_file(m, msg);
    Bytes all = read_file(msg_test::pki("roots.pem"));
    Bytes inter = read_file(msg_test::pki("intermediates.pem"));
    all.insert(all.end(), inter.begin(), inter.end());
    write_file(cas, all);
    std::string args = "cms -verify -binary -inform DER -in " + m + " -CAfile " + cas +
                       " -purpose any -out " + out;
    if (detachedContent != nullptr) {
        write_file(d, *detachedContent);
        args += " -content " + d;
    }
    return msg_test::openssl(args) && read_file(out) == expected;
}

using Info = Trovane::unique_c_ptr<CADES_VERIFICATION_INFO, CadesFreeVerificationInfo>;

}  // namespace cades_test
