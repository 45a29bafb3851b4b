// Helpers of the message tests: the four signers of the test PKI with their keys in containers,
// encode and decode through the message functions, and openssl cms (gost engine) as checker.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "capi_cert_util.h"
#include "test_home.h"
#include "util/owner.h"

namespace msg_test {

using capi_test::Bytes;
using capi_test::Cert;
using capi_test::kEnc;

// Ties a certificate of the test PKI to the provider that holds its key and to its digest, given
// once as the OID for the message functions and once under an openssl name.
struct SignerCase {
    const char* cert;
    DWORD provType;
    const wchar_t* provName;
    const char* hashOid;
    const char* opensslMd;
};
const SignerCase kSigners[] = {
    {"signer-gost2001", PROV_GOST_2001_DH, nullptr, "1.2.643.2.2.9", "md_gost94"},
    {"signer-gost2012-256", PROV_GOST_2012_256, nullptr, "1.2.643.7.1.1.2.2", "md_gost12_256"},
    {"signer-gost2012-512", PROV_GOST_2012_512, nullptr, "1.2.643.7.1.1.2.3", "md_gost12_512"},
    {"signer-rsa", PROV_RSA_AES, L"Microsoft Enhanced RSA and AES Cryptographic Provider",
     "2.16.840.1.101.3.4.2.1", "sha256"},
};

// A signer certificate with its key in a container, and the provider handle to sign with.
struct Signer {
    const SignerCase* sc = nullptr;
    Cert cert;
    HCRYPTPROV prov = 0;
    explicit Signer(const SignerCase& c) : sc(&c) {
        // The key is imported first and the certificate then linked to it, because
        // CryptAcquireCertificatePrivateKey finds the key through that link.
        capi_test::KeyCase k{c.cert, c.provType, c.provName, 0};
        capi_test::import_key(k);
        cert = capi_test::cert(c.cert);
        capi_test::link_key(cert.get(), k);
        DWORD keySpec = 0;
        BOOL callerFree = FALSE;
        EXPECT_TRUE(CryptAcquireCertificatePrivateKey(cert.get(), 0, nullptr, &prov, &keySpec,
                                                      &callerFree));
    }
    ~Signer() {
        // prov is still 0 when no handle was acquired, and then there is nothing to release.
        if (prov != 0) {
            CryptReleaseContext(prov, 0);
        }
    }
    // The result borrows from this object and from auth: certificate info, provider handle and
    // attributes are not copied, so both must outlive the message opened with it.
    CMSG_SIGNER_ENCODE_INFO info(DWORD cAuth = 0, PCRYPT_ATTRIBUTE auth = nullptr) const {
        CMSG_SIGNER_ENCODE_INFO si{};
        si.cbSize = sizeof si;
        si.pCertInfo = cert->pCertInfo;
        si.hCryptProv = prov;
        si.dwKeySpec = AT_KEYEXCHANGE;
        si.HashAlgorithm.pszObjId = const_cast<LPSTR>(sc->hashOid);
        si.cAuthAttr = cAuth;
        si.rgAuthAttr = auth;
        return si;
    }
    // Points into the certificate context, so the blob is valid only as long as the Signer keeps
    // its certificate.
    CERT_BLOB cert_blob() const { return CERT_BLOB{cert->cbCertEncoded, cert->pbCertEncoded}; }
};

using Msg = Trovane::unique_c_ptr<void, CryptMsgClose>;

// Asks for the size with a null buffer, then for the data. A failure of the first call marks the
// test failed and returns empty bytes.
inline Bytes param(HCRYPTMSG h, DWORD type, DWORD index = 0) {
    DWORD n = 0;
    if (!CryptMsgGetParam(h, type, index, nullptr, &n)) {
        ADD_FAILURE() << "param " << type << " error " << std::hex << CSP_GetLastError();
        return Bytes();
    }
    Bytes b(n);
    EXPECT_TRUE(CryptMsgGetParam(h, type, index, b.data(), &n));
    // The second call sets n to the bytes really written, which may be fewer than the size first
    // reported.
    b.resize(n);
    return b;
}

inline DWORD dword_param(HCRYPTMSG h, DWORD type) {
    DWORD v = 0, n = sizeof v;
    EXPECT_TRUE(CryptMsgGetParam(h, type, 0, &v, &n)) << std::hex << CSP_GetLastError();
    return v;
}

// Collects what a streamed message hands out.
struct Sink {
    Bytes data;
    int finals = 0;
    bool refuse = false;
    // Static, since the message functions take a plain function pointer; arg is the Sink that
    // info() passed as this. With refuse set it returns FALSE and stores nothing, which lets a
    // test make the output fail midway.
    static BOOL WINAPI out(const void* arg, BYTE* p, DWORD n, BOOL final) {
        auto* s = static_cast<Sink*>(const_cast<void*>(arg));
        if (s->refuse) {
            return FALSE;
        }
        s->data.insert(s->data.end(), p, p + n);
        // Counts the calls marked final, so that sign() can check there was exactly one.
        s->finals += final ? 1 : 0;
        return TRUE;
    }
    // Hands out this, so the Sink must neither move nor go away while the message is open.
    CMSG_STREAM_INFO info() { return CMSG_STREAM_INFO{CMSG_INDEFINITE_LENGTH, &Sink::out, this}; }
};

// Signs content with the signers; streamed output when stream is set.
inline Bytes sign(const std::vector<CMSG_SIGNER_ENCODE_INFO>& signers,
                  const std::vector<CERT_BLOB>& certs, const Bytes& content, bool detached,
                  bool stream) {
    CMSG_SIGNED_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    info.cSigners = (DWORD)signers.size();
    // The casts are needed only because the structure's fields are pointers to non-const; the
    // vectors stay the caller's.
    info.rgSigners = const_cast<PCMSG_SIGNER_ENCODE_INFO>(signers.data());
    info.cCertEncoded = (DWORD)certs.size();
    info.rgCertEncoded = const_cast<PCERT_BLOB>(certs.data());
    Sink sink;
    CMSG_STREAM_INFO si = sink.info();
    Msg m(CryptMsgOpenToEncode(kEnc, detached ? CMSG_DETACHED_FLAG : 0, CMSG_SIGNED, &info, nullptr,
                               stream ? &si : nullptr));
    EXPECT_NE(m, nullptr) << std::hex << CSP_GetLastError();
    if (!m) {
        return Bytes();
    }
    // Three pieces, so that streamed output spans updates.
    size_t third = content.size() / 3;
    // The remainder goes to the last piece: 10 bytes are sent as 3, 3 and 4. With fewer than 3
    // bytes the first two updates are empty. Only the last call passes TRUE, which completes the
    // message.
    EXPECT_TRUE(CryptMsgUpdate(m.get(), content.data(), (DWORD)third, FALSE));
    EXPECT_TRUE(CryptMsgUpdate(m.get(), content.data() + third, (DWORD)third, FALSE));
    EXPECT_TRUE(CryptMsgUpdate(m.get(), content.data() + 2 * third,
                               (DWORD)(content.size() - 2 * third), TRUE))
        << std::hex << CSP_GetLastError();
    // Streamed output has already gone to the sink piece by piece; only a message opened without
    // streaming is fetched as a parameter.
    if (stream) {
        EXPECT_EQ(sink.finals, 1);
        return sink.data;
    }
    return param(m.get(), CMSG_CONTENT_PARAM);
}

// Decodes a whole message (and, when detached, the content after it).
inline Msg decode(const Bytes& der, const Bytes* detachedContent = nullptr) {
    // Message type 0 leaves the type to be read from the encoded message itself.
    Msg m(CryptMsgOpenToDecode(kEnc, detachedContent ? CMSG_DETACHED_FLAG : 0, 0, 0, nullptr,
                               nullptr));
    // A detached message takes two final updates, the first ending the signature message and the
    // second the content it covers. A failed update marks the test failed, but the handle is still
    // returned.
    EXPECT_TRUE(CryptMsgUpdate(m.get(), der.data(), (DWORD)der.size(), TRUE))
        << std::hex << CSP_GetLastError();
    if (detachedContent != nullptr) {
        EXPECT_TRUE(
            CryptMsgUpdate(m.get(), detachedContent->data(), (DWORD)detachedContent->size(), TRUE));
    }
    return m;
}

// Verifies signer index with a certificate; returns the last error (0 on success).
inline DWORD verify(HCRYPTMSG m, DWORD index, PCCERT_CONTEXT cert) {
    // The signature is checked against the certificate passed in, whatever certificates the
    // message carries.
    CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA p{sizeof p, 0, index, CMSG_VERIFY_SIGNER_CERT,
                                         const_cast<CERT_CONTEXT*>(cert)};
    if (CryptMsgControl(m, 0, CMSG_CTRL_VERIFY_SIGNATURE_EX, &p)) {
        return 0;
    }
    // Read straight after the failed call, before another call can replace it. Since 0 means
    // success here, a failure that leaves error 0 is reported as a test failure.
    DWORD e = CSP_GetLastError();
    EXPECT_NE(e, 0u);
    return e;
}

// ---- files and openssl
// ---------------------------------------------------------------------------

inline std::string temp_path(const std::string& name) {
    // Inside the test program's own platform home, which goes with the run.
    auto dir = std::filesystem::path(trv_test::home()) / "msg-files";
    // Does no harm when the directory exists, so each call may repeat it.
    std::filesystem::create_directories(dir);
    return (dir / name).string();
}

inline void write_file(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), (std::streamsize)b.size());
}

// A file that cannot be opened gives empty bytes, not a test failure.
inline Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Runs openssl with the test PKI's configuration (gost engine); true on exit status 0.
inline bool openssl(const std::string& args) {
    // The log is overwritten on each run, so it holds the output of the last command only. args
    // reaches the shell as it stands, so paths with special characters need quoting by the caller.
    std::string cmd = "OPENSSL_CONF=" + trv_test::pki_file("openssl.cnf") + " openssl " + args +
                      " > " + temp_path("openssl.log") + " 2>&1";
    return std::system(cmd.c_str()) == 0;
}

inline std::string pki(const std::string& name) {
    return trv_test::pki_file(name);
}

}  // namespace msg_test
