// CadesSignMessage and CadesMsgOpenToEncode: CAdES-BES over content in pieces, attached and
// detached, for the four signers, verified by openssl cms; the attributes CAdES-BES adds.
// The platform's container header first: it brings OpenSSL's X.509 names, which the CryptoAPI
// headers below shadow with a macro.
// clang-format off
#include "capi/csp/prov_container.h"
// clang-format on
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "cades_test_util.h"
#include "capi_cert_util.h"
#include "der_edit.h"
#include "support/support.h"
#include "support/work.h"
#include "test_home.h"
#include "trovane_cades.h"
#include "trovane_common.h"
#include "trovane_tsp.h"
#include "trovane_validation.h"

using namespace msg_test;

namespace {

const Bytes kContent(7000, 0x3C);

bool openssl_verifies(const Bytes& msg, bool detached) {
    return cades_test::openssl_cms_verifies("msg", msg, detached ? &kContent : nullptr, kContent);
}

TEST(CadesSignMessage, BesAttachedAndDetachedVerifyWithOpenssl) {
    for (const SignerCase& sc : kSigners) {
        Signer s(sc);
        for (bool detached : {false, true}) {
            SCOPED_TRACE(std::string(sc.cert) + (detached ? " detached" : " attached"));
            CRYPT_SIGN_MESSAGE_PARA sign{};
            sign.cbSize = sizeof sign;
            sign.dwMsgEncodingType = kEnc;
            sign.pSigningCert = s.cert.get();
            sign.HashAlgorithm.pszObjId = const_cast<LPSTR>(sc.hashOid);
            PCCERT_CONTEXT certs[1] = {s.cert.get()};
            sign.cMsgCert = 1;
            sign.rgpMsgCert = certs;
            _CADES_SIGN_PARA cades{};
            cades.dwSize = sizeof cades;
            cades.dwCadesType = CADES_BES;
            CADES_SIGN_MESSAGE_PARA para{sizeof para, &sign, &cades};
            // Three pieces; the signature is over their concatenation.
            const BYTE* pieces[3] = {kContent.data(), kContent.data() + 1000,
                                     kContent.data() + 1001};
            DWORD sizes[3] = {1000, 1, (DWORD)kContent.size() - 1001};
            PCRYPT_DATA_BLOB blob = nullptr;
            ASSERT_TRUE(CadesSignMessage(&para, detached, 3, pieces, sizes, &blob))
                << std::hex << CSP_GetLastError();
            Bytes msg(blob->pbData, blob->pbData + blob->cbData);
            CadesFreeBlob(blob);
            EXPECT_TRUE(openssl_verifies(msg, detached))
                << read_file(temp_path("openssl.log")).data();
            Msg m = decode(msg, detached ? &kContent : nullptr);
            Bytes attrs = param(m.get(), CMSG_SIGNER_AUTH_ATTR_PARAM);
            auto* a = reinterpret_cast<const CRYPT_ATTRIBUTES*>(attrs.data());
            EXPECT_EQ(a->cAttr, 4u);  // content type, digest, signing-certificate-v2, time
            EXPECT_NE(CertFindAttribute("1.2.840.113549.1.9.16.2.47", a->cAttr, a->rgAttr),
                      nullptr);
        }
    }
}

TEST(CadesSignMessage, Sha1IdentifierAndRefusals) {
    Signer rsa(kSigners[3]);
    CRYPT_SIGN_MESSAGE_PARA sign{};
    sign.cbSize = sizeof sign;
    sign.dwMsgEncodingType = kEnc;
    sign.pSigningCert = rsa.cert.get();
    sign.HashAlgorithm.pszObjId = const_cast<LPSTR>(rsa.sc->hashOid);
    _CADES_SIGN_PARA cades{};
    cades.dwSize = sizeof cades;
    cades.dwCadesType = CADES_BES;
    cades.szHashAlgorithm = "1.3.14.3.2.26";
    CADES_SIGN_MESSAGE_PARA para{sizeof para, &sign, &cades};
    const BYTE* pieces[1] = {kContent.data()};
    DWORD sizes[1] = {(DWORD)kContent.size()};
    PCRYPT_DATA_BLOB blob = nullptr;
    ASSERT_TRUE(CadesSignMessage(&para, FALSE, 1, pieces, sizes, &blob));
    Msg m = decode(Bytes(blob->pbData, blob->pbData + blob->cbData));
    CadesFreeBlob(blob);
    Bytes attrs = param(m.get(), CMSG_SIGNER_AUTH_ATTR_PARAM);
    auto* a = reinterpret_cast<const CRYPT_ATTRIBUTES*>(attrs.data());
    EXPECT_NE(CertFindAttribute("1.2.840.113549.1.9.16.2.12", a->cAttr, a->rgAttr), nullptr);

    cades.dwCadesType = CADES_DEFAULT;  // CAdES-X Long Type 1, and no time-stamp service named
    EXPECT_FALSE(CadesSignMessage(&para, FALSE, 1, pieces, sizes, &blob));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)TSP_E_NO_ADDRESS);
    cades.dwCadesType = CADES_BES;
    sign.pSigningCert = nullptr;
    EXPECT_FALSE(CadesSignMessage(&para, FALSE, 1, pieces, sizes, &blob));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
    EXPECT_FALSE(CadesSignMessage(nullptr, FALSE, 1, pieces, sizes, &blob));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);

    // CadesMsgOpenToEncode's own checks.
    EXPECT_EQ(CadesMsgOpenToEncode(kEnc, 0, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
    CMSG_SIGNER_ENCODE_INFO signers[2] = {rsa.info(), rsa.info()};
    CMSG_SIGNED_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    info.cSigners = 2;
    info.rgSigners = signers;
    PCCERT_CONTEXT certs[1] = {rsa.cert.get()};
    _CADES_ENCODE_INFO encode{sizeof encode, &info, 1, certs, 0, nullptr};
    EXPECT_EQ(CadesMsgOpenToEncode(kEnc, 0, &encode, nullptr, nullptr), nullptr);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);  // cSignerCerts 1 for two signers
    // A certificate whose key is not the signer's is passed over; none other is found.
    Cert other = capi_test::cert("signer-gost2012-256");
    PCCERT_CONTEXT wrong[1] = {other.get()};
    info.cSigners = 1;
    _CADES_ENCODE_INFO encodeWrong{sizeof encodeWrong, &info, 1, wrong, 0, nullptr};
    EXPECT_EQ(CadesMsgOpenToEncode(kEnc, 0, &encodeWrong, nullptr, nullptr), nullptr);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_SIGNER_NOT_FOUND);
}

// With the signer's chain check asked for, an expired signer is refused though the chain
// policies are installed and its root trusted; a valid signer of the same hierarchy signs.
TEST(CadesSignMessage, ChainCheckRefusesAnExpiredSigner) {
    ASSERT_TRUE(TrvRegisterChainPolicies());
    // The check builds the chain from the system stores only.
    for (const auto& [store, cert] :
         {std::pair{L"Root", "root-gost"}, std::pair{L"CA", "inter-gost"}}) {
        HCERTSTORE h =
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, store);
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(CertAddCertificateContextToStore(h, capi_test::cert(cert).get(),
                                                     CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
        CertCloseStore(h, 0);
    }
    const SignerCase expired = {"expired-gost", PROV_GOST_2012_256, nullptr, "1.2.643.7.1.1.2.2",
                                "md_gost12_256"};
    struct Row {
        const SignerCase* signer;
        DWORD error;  // 0: signed
    };
    for (const Row& r : {Row{&kSigners[1], 0}, Row{&expired, DWORD(CERT_E_EXPIRED)}}) {
        SCOPED_TRACE(r.signer->cert);
        Signer s(*r.signer);
        CRYPT_SIGN_MESSAGE_PARA sign{};
        sign.cbSize = sizeof sign;
        sign.dwMsgEncodingType = kEnc;
        sign.pSigningCert = s.cert.get();
        sign.HashAlgorithm.pszObjId = const_cast<LPSTR>(r.signer->hashOid);
        CADES_SIGN_OPTIONS_PARA options{sizeof options, CADES_OPTION_CHECK_CHAIN_NOW};
        _CADES_SIGN_PARA cades{};
        cades.dwSize = sizeof cades;
        cades.dwCadesType = CADES_BES;
        cades.pOptionsPara = &options;
        CADES_SIGN_MESSAGE_PARA para{sizeof para, &sign, &cades};
        const BYTE* pieces[1] = {kContent.data()};
        DWORD sizes[1] = {(DWORD)kContent.size()};
        PCRYPT_DATA_BLOB blob = nullptr;
        CSP_SetLastError(0);
        BOOL ok = CadesSignMessage(&para, FALSE, 1, pieces, sizes, &blob);
        EXPECT_EQ(ok, r.error == 0) << std::hex << CSP_GetLastError();
        if (ok) {
            CadesFreeBlob(blob);
        } else {
            EXPECT_EQ(CSP_GetLastError(), r.error) << std::hex << CSP_GetLastError();
        }
    }
}

// Every CadesSignMessage acquires the key anew and compares the container's public key with the
// certificate's: neither parses the private key again once it has been read, and what is signed
// with the key read before verifies.
TEST(CadesSignMessage, RepeatedSigningParsesTheKeyOnce) {
    for (const SignerCase& sc : kSigners) {
        SCOPED_TRACE(sc.cert);
        Signer s(sc);
        cades_test::SignPara p(s);
        const BYTE* pieces[1] = {kContent.data()};
        DWORD sizes[1] = {(DWORD)kContent.size()};
        Bytes msg;
        uint64_t before = 0;
        for (int i = 0; i < 4; ++i) {
            if (i == 1) {
                before = trv::work::Read(trv::work::Event::kContainerKeyParses);
            }
            PCRYPT_DATA_BLOB blob = nullptr;
            ASSERT_TRUE(CadesSignMessage(&p.para, FALSE, 1, pieces, sizes, &blob))
                << std::hex << CSP_GetLastError();
            msg.assign(blob->pbData, blob->pbData + blob->cbData);
            CadesFreeBlob(blob);
        }
        EXPECT_EQ(trv::work::Read(trv::work::Event::kContainerKeyParses), before);
        EXPECT_TRUE(openssl_verifies(msg, false)) << read_file(temp_path("openssl.log")).data();
    }
}

// A closed port of this host: bound once, then given up.
int ClosedLocalPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n), 0);
    close(fd);
    return ntohs(a.sin_port);
}

// CAdES-T signing against the time-stamp service at url; the last error of the failure.
DWORD SignTAgainst(const std::string& url) {
    Signer s(kSigners[3]);
    std::wstring address(url.begin(), url.end());
    _CADES_SERVICE_CONNECTION_PARA service{};
    service.dwSize = sizeof service;
    service.wszUri = address.c_str();
    cades_test::SignPara p(s, CADES_T);
    p.cades.pTspConnectionPara = &service;
    const BYTE* pieces[1] = {kContent.data()};
    DWORD sizes[1] = {(DWORD)kContent.size()};
    PCRYPT_DATA_BLOB blob = nullptr;
    CSP_SetLastError(0);
    if (CadesSignMessage(&p.para, FALSE, 1, pieces, sizes, &blob)) {
        CadesFreeBlob(blob);
        return 0;
    }
    return CSP_GetLastError();
}

// An English text as it reads, without a line break at its end.
template <class Text>
std::string Narrow(const Text& text) {
    std::string out;
    for (int i = 0; i < text.GetLength(); ++i) {
        out += text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

// A time-stamp service that cannot be reached and a libcurl that cannot be loaded each fail the
// signing with a code whose text names what happened, and the trace says why in words: libcurl's
// reason for the refused connection, the loader's reason for the library. The loader's path is
// read at start, so a copy of this program started with a file of libcurl's name that is no
// library on it signs and prints what it got.
TEST(CadesSignMessage, AnUnreachableServiceOrMissingLibcurlSaysSo) {
    if (std::getenv("TRV_TEST_UNLOADABLE_LIBCURL") != nullptr) {
        support_registry_set_long("\\config\\trace\\net\\Level", 0x7F);
        DWORD error = SignTAgainst("http://127.0.0.1:9/tsa");
        std::printf("\nerror 0x%08x: %s\n", (unsigned)error,
                    Narrow(GetErrorMessage((int)error, 0x0409)).c_str());
        BYTE data[] = {1, 2, 3};
        CRYPT_DATA_BLOB in{sizeof data, data};
        CSP_SetLastError(0);
        EXPECT_EQ(GetMSStamp(&in, L"http://127.0.0.1:9/ms", nullptr), nullptr);
        std::printf("GetMSStamp error 0x%08x\n", (unsigned)CSP_GetLastError());
        return;
    }
    const std::string netLog = trv_test::home() + "/net.log";
    const std::string tspLog = trv_test::home() + "/tsp.log";
    for (const char* area : {"net", "tsp"}) {
        const std::string path = std::string("\\config\\trace\\") + area;
        ASSERT_EQ(support_registry_set_long((path + "\\Level").c_str(), 0x7F), 0);
        ASSERT_EQ(support_registry_set_string((path + "\\File").c_str(),
                                              (std::string(area) + ".log").c_str()),
                  0);
    }
    const std::string port = std::to_string(ClosedLocalPort());
    const DWORD refused = SignTAgainst("http://127.0.0.1:" + port + "/tsa");
    EXPECT_EQ(refused, (DWORD)TSP_E_HTTP_STATUS) << std::hex << refused;
    EXPECT_EQ(Narrow(GetErrorMessage((int)refused, 0x0409)),
              "The time-stamping authority could not be reached or did not answer with HTTP "
              "status 200.");
    const Bytes netBytes = read_file(netLog), tspBytes = read_file(tspLog);
    const std::string net(netBytes.begin(), netBytes.end()), tsp(tspBytes.begin(), tspBytes.end());
    EXPECT_NE(
        net.find("127.0.0.1:" + port + "/tsa: curl 7: Failed to connect to 127.0.0.1 port " + port),
        std::string::npos)
        << net;
    EXPECT_NE(tsp.find("Transport error: 0x00002efd (The connection to the server could not be "
                       "made.)"),
              std::string::npos)
        << tsp;

    const std::string dir = trv_test::scratch_dir() + "/unloadable-libcurl";
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
    std::ofstream(dir + "/libcurl.so.4") << "not a library\n";
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = 0;
    const std::string cmd = "TRV_TEST_UNLOADABLE_LIBCURL=1 LD_LIBRARY_PATH='" + dir + "' '" + self +
                            "' --gtest_filter=CadesSignMessage.AnUnreachableServiceOrMissingLibcurl"
                            "SaysSo 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        output += line;
    }
    pclose(pipe);
    EXPECT_NE(
        output.find("\nerror 0x8007007e: A library the operation needs could not be loaded.\n"),
        std::string::npos)
        << output;
    EXPECT_NE(output.find("libcurl cannot be loaded: " + dir + "/libcurl.so.4: "),
              std::string::npos)
        << output;
    // The Authenticode time-stamp as well.
    EXPECT_NE(output.find("\nGetMSStamp error 0x8007007e\n"), std::string::npos) << output;
}

}  // namespace

// ---- a public half planted beside a key file ----------------------------------------------------

struct KeyRow {
    const SignerCase* sc;
    const char* other;  // a certificate whose key the planted half names
};
const KeyRow kPlantRows[] = {{&kSigners[3], "kx-rsa"}, {&kSigners[1], "kx-gost2012-256"}};

std::string ContainerDir(const std::string& name) {
    std::string dir = trv_test::home() + "/keys/user/";
    for (unsigned char c : name) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", c);
        dir += hex;
    }
    return dir;
}

Bytes SpkiOf(PCCERT_CONTEXT cert) {
    Bytes der(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
    std::vector<Bytes> tbs = der_edit::elements(der_edit::elements(der).at(0));
    return tbs.at(tbs.at(0)[0] == 0xA0 ? 6 : 5);
}

// A public key as a CERT_PUBLIC_KEY_INFO gives it: algorithm, parameters, key bits.
Bytes KeyOf(const CERT_PUBLIC_KEY_INFO& info) {
    Bytes out(info.Algorithm.pszObjId,
              info.Algorithm.pszObjId + std::strlen(info.Algorithm.pszObjId));
    out.push_back('|');
    const CRYPT_OBJID_BLOB& params = info.Algorithm.Parameters;
    out.insert(out.end(), params.pbData, params.pbData + params.cbData);
    out.push_back('|');
    out.insert(out.end(), info.PublicKey.pbData, info.PublicKey.pbData + info.PublicKey.cbData);
    return out;
}

// A container holding keyFile (a key file as the library writes it) beside a public half that
// someone who can read the key file can write: its SHA-256, then the SubjectPublicKeyInfo of
// another key.
void Plant(const std::string& name, const Bytes& keyFile, const Bytes& spki) {
    std::filesystem::create_directories(ContainerDir(name));
    const std::string file = ContainerDir(name) + "/exchange.key";
    write_file(file, keyFile);
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    BYTE digest[32];
    DWORD n = sizeof digest;
    ASSERT_TRUE(CryptHashCertificate(0, CALG_SHA_256, 0, keyFile.data(), (DWORD)keyFile.size(),
                                     digest, &n));
    Bytes half(digest, digest + n);
    half.insert(half.end(), spki.begin(), spki.end());
    write_file(ContainerDir(name) + "/exchange.pub", half);
}

// A copy of the PKI certificate whose key is looked for in the container.
msg_test::Cert LinkedCert(const std::string& pkiName, const std::string& container,
                          const SignerCase& sc) {
    msg_test::Cert c = capi_test::cert(pkiName);
    std::wstring wide(container.begin(), container.end());
    CRYPT_KEY_PROV_INFO info{
        wide.data(), const_cast<LPWSTR>(sc.provName), sc.provType, 0, 0, nullptr, AT_KEYEXCHANGE};
    EXPECT_TRUE(CertSetCertificateContextProperty(c.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    return c;
}

// What a host sees of a container: the public key it exports, whether it is found to be the key
// of its own certificate and of the other one, and what CadesSignMessage does with either.
struct Seen {
    Bytes exported;
    DWORD exportError = 0;
    std::pair<BOOL, DWORD> comparedOwn, comparedOther, signedOwn, signedOther;
    bool ownVerifies = false;
    bool operator==(const Seen& o) const {
        return exported == o.exported && exportError == o.exportError &&
               comparedOwn == o.comparedOwn && comparedOther == o.comparedOther &&
               signedOwn == o.signedOwn && signedOther == o.signedOther &&
               ownVerifies == o.ownVerifies;
    }
};

std::pair<BOOL, DWORD> Outcome(BOOL ok) {
    return {ok, ok ? 0 : CSP_GetLastError()};
}

// Each look at a container of its own, made by make(name): none of them is helped by another's
// reading of the key file.
Seen Look(const KeyRow& r, const std::string& prefix,
          const std::function<void(const std::string&)>& make) {
    Seen seen;
    const std::string exporting = prefix + "-export";
    make(exporting);
    HCRYPTPROV h = 0;
    EXPECT_TRUE(CryptAcquireContextA(&h, exporting.c_str(), nullptr, r.sc->provType, 0));
    DWORD n = 0;
    if (CryptExportPublicKeyInfo(h, AT_KEYEXCHANGE, kEnc, nullptr, &n)) {
        std::vector<uint64_t> buf((n + 7) / 8);
        auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buf.data());
        EXPECT_TRUE(CryptExportPublicKeyInfo(h, AT_KEYEXCHANGE, kEnc, info, &n));
        seen.exported = KeyOf(*info);
    } else {
        seen.exportError = CSP_GetLastError();
    }
    CryptReleaseContext(h, 0);

    auto compare = [&](const std::string& pkiName, const std::string& container) {
        make(container);
        msg_test::Cert c = LinkedCert(pkiName, container, *r.sc);
        HCRYPTPROV prov = 0;
        DWORD spec = 0;
        BOOL callerFree = FALSE;
        BOOL ok = CryptAcquireCertificatePrivateKey(c.get(), CRYPT_ACQUIRE_COMPARE_KEY_FLAG,
                                                    nullptr, &prov, &spec, &callerFree);
        std::pair<BOOL, DWORD> out = Outcome(ok);
        if (ok && callerFree) {
            CryptReleaseContext(prov, 0);
        }
        return out;
    };
    seen.comparedOwn = compare(r.sc->cert, prefix + "-compare-own");
    seen.comparedOther = compare(r.other, prefix + "-compare-other");

    auto sign = [&](const std::string& pkiName, const std::string& container, Bytes* msg) {
        make(container);
        msg_test::Cert c = LinkedCert(pkiName, container, *r.sc);
        CRYPT_SIGN_MESSAGE_PARA para{};
        para.cbSize = sizeof para;
        para.dwMsgEncodingType = kEnc;
        para.pSigningCert = c.get();
        para.HashAlgorithm.pszObjId = const_cast<LPSTR>(r.sc->hashOid);
        PCCERT_CONTEXT certs[1] = {c.get()};
        para.cMsgCert = 1;
        para.rgpMsgCert = certs;
        _CADES_SIGN_PARA cades{};
        cades.dwSize = sizeof cades;
        cades.dwCadesType = CADES_BES;
        CADES_SIGN_MESSAGE_PARA p{sizeof p, &para, &cades};
        const BYTE* pieces[1] = {kContent.data()};
        DWORD sizes[1] = {(DWORD)kContent.size()};
        PCRYPT_DATA_BLOB blob = nullptr;
        BOOL ok = CadesSignMessage(&p, FALSE, 1, pieces, sizes, &blob);
        std::pair<BOOL, DWORD> out = Outcome(ok);
        if (ok) {
            msg->assign(blob->pbData, blob->pbData + blob->cbData);
            CadesFreeBlob(blob);
        }
        return out;
    };
    Bytes own, other;
    seen.signedOwn = sign(r.sc->cert, prefix + "-sign-own", &own);
    seen.signedOther = sign(r.other, prefix + "-sign-other", &other);
    seen.ownVerifies = seen.signedOwn.first && openssl_verifies(own, false);
    return seen;
}

// Someone who can read a key file and write beside it plants a public half with the key file's
// digest and another key. The container then reports exactly what it reports with the half the
// library wrote: the export gives the key pair's own public key, the key comparison finds the
// container to hold the key of its certificate and not of the other one, and CadesSignMessage
// signs (verifiably) for its certificate only. The half is written again from the key.
TEST(CadesSignMessage, APlantedPublicHalfChangesNothing) {
    for (const KeyRow& r : kPlantRows) {
        SCOPED_TRACE(r.sc->cert);
        Signer s(*r.sc);  // the key in the container named after the certificate, as written
        const Bytes keyFile = read_file(ContainerDir(r.sc->cert) + "/exchange.key");
        ASSERT_FALSE(keyFile.empty());
        const Bytes ownSpki = SpkiOf(s.cert.get());
        const Bytes otherSpki = SpkiOf(capi_test::cert(r.other).get());
        const std::string key = pki(std::string(r.sc->cert) + ".key.pem");
        Seen written = Look(r, "written", [&](const std::string& name) {
            ASSERT_TRUE(trv_import_pkcs8_container(name.c_str(), AT_KEYEXCHANGE, key.c_str(),
                                                   nullptr, nullptr, 0));
        });
        EXPECT_EQ(written.exported, KeyOf(s.cert->pCertInfo->SubjectPublicKeyInfo));
        EXPECT_EQ(written.comparedOwn, std::make_pair(TRUE, DWORD(0)));
        EXPECT_FALSE(written.comparedOther.first);
        EXPECT_TRUE(written.ownVerifies);
        EXPECT_FALSE(written.signedOther.first);

        Seen planted =
            Look(r, "planted", [&](const std::string& name) { Plant(name, keyFile, otherSpki); });
        EXPECT_TRUE(planted == written)
            << "exported the other key: "
            << (planted.exported ==
                KeyOf(capi_test::cert(r.other)->pCertInfo->SubjectPublicKeyInfo))
            << ", own compared " << planted.comparedOwn.first << " other compared "
            << planted.comparedOther.first << ", own signed " << planted.signedOwn.first
            << " other signed " << planted.signedOther.first << std::hex << " ("
            << planted.signedOther.second << ")";
        // The half beside the key file is the key's own again.
        Bytes half = read_file(ContainerDir("planted-export") + "/exchange.pub");
        ASSERT_GT(half.size(), 32u);
        EXPECT_EQ(Bytes(half.begin() + 32, half.end()), ownSpki);
    }
}

// A PIN-protected key file is meant to be safe to read. With a planted half beside it, the public
// key is not given out before the key has been opened with its PIN: then it is the key's own, and
// stays so for contexts without the PIN.
TEST(CadesSignMessage, APlantedHalfBesideAPinProtectedKeyIsNeverGivenOut) {
    const KeyRow& r = kPlantRows[0];
    const std::string key = pki(std::string(r.sc->cert) + ".key.pem");
    ASSERT_TRUE(
        trv_import_pkcs8_container("pin-source", AT_KEYEXCHANGE, key.c_str(), nullptr, "2468", 0));
    const Bytes keyFile = read_file(ContainerDir("pin-source") + "/exchange.key");
    const Bytes ownKey = KeyOf(capi_test::cert(r.sc->cert)->pCertInfo->SubjectPublicKeyInfo);
    Plant("pin-planted", keyFile, SpkiOf(capi_test::cert(r.other).get()));
    auto exported = [&](const char* pin) {
        HCRYPTPROV h = 0;
        EXPECT_TRUE(CryptAcquireContextA(&h, "pin-planted", nullptr, r.sc->provType, 0));
        if (pin != nullptr) {
            EXPECT_TRUE(CryptSetProvParam(h, PP_SIGNATURE_PIN, (const BYTE*)pin, 0));
        }
        Bytes out;
        DWORD n = 0;
        if (CryptExportPublicKeyInfo(h, AT_KEYEXCHANGE, kEnc, nullptr, &n)) {
            std::vector<uint64_t> buf((n + 7) / 8);
            auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buf.data());
            EXPECT_TRUE(CryptExportPublicKeyInfo(h, AT_KEYEXCHANGE, kEnc, info, &n));
            out = KeyOf(*info);
        } else {
            EXPECT_EQ(CSP_GetLastError(), (DWORD)SCARD_W_WRONG_CHV)
                << std::hex << CSP_GetLastError();
        }
        CryptReleaseContext(h, 0);
        return out;
    };
    EXPECT_EQ(exported(nullptr), Bytes());
    EXPECT_EQ(exported("2468"), ownKey);
    EXPECT_EQ(exported(nullptr), ownKey);
}
