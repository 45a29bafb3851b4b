// The gost engine is loaded when a process first meets GOST, not before: each kind of entry
// through which GOST can come first works in a fresh process (the gost_first program), and RSA
// work alone never loads the engine. Keys and certificates of the test PKI; the messages are
// signed by the openssl command line.
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "capi/prov.h"
#include "capi_cert_util.h"
#include "pki_paths.h"
#include "prov_test_util.h"
#include "trovane_xades.h"

using namespace prov_test;

namespace {

struct Outcome {
    int status = -1;
    std::string output;
};

// Runs gost_first with kind and file in a process of its own.
Outcome run_fresh(const std::string& kind, const std::string& file = "") {
    std::string cmd = std::string("'") + TRV_GOST_FIRST + "' " + kind + " '" + trv_test::pki_dir() +
                      "'" + (file.empty() ? "" : " '" + file + "'") + " 2>&1";
    Outcome out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr) {
        out.output += buf;
    }
    int status = pclose(p);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

std::string openssl(const std::string& args) {
    return "OPENSSL_CONF=" + trv_test::pki_file("openssl.cnf") + " openssl " + args;
}

// An attached message over "abc" signed by a PKI signer with openssl.
std::string signed_message(const std::string& signer, const char* md) {
    write_file(path("content.txt"), Bytes{'a', 'b', 'c'});
    const std::string out = path(signer + ".p7s");
    EXPECT_EQ(run(openssl("cms -sign -binary -nodetach -in " + path("content.txt") + " -signer " +
                          trv_test::pki_file(signer + ".pem") + " -inkey " +
                          trv_test::pki_file(signer + ".key.pem") + " -md " + md +
                          " -outform DER -out " + out)),
              0);
    return out;
}

// An XML-Signature over a small document, enveloped, by the GOST R 34.10-2012 (256) signer of the
// test PKI, signed by this process; the signer's chain is put in the stores the verifier reads.
std::string signed_xml() {
    capi_test::add_to_store(L"Root", "root-gost");
    capi_test::add_to_store(L"CA", "inter-gost");
    const capi_test::KeyCase& k = capi_test::kKeyCases[0];
    capi_test::import_key(k);
    capi_test::Cert cert = capi_test::cert(k.cert);
    capi_test::link_key(cert.get(), k);
    XADES_SIGN_PARA para{};
    para.dwSize = sizeof para;
    para.dwSignatureType = XADES_XMLDSIG | XML_XADES_SIGNATURE_TYPE_ENVELOPED;
    para.pSignerCert = cert.get();
    XADES_SIGN_MESSAGE_PARA message{sizeof message, &para};
    const std::string text = "<Order Id='o1'><Item n='1'>Tea</Item></Order>";
    PCRYPT_DATA_BLOB out = nullptr;
    EXPECT_TRUE(XadesSign(&message, nullptr, FALSE, reinterpret_cast<const BYTE*>(text.data()),
                          static_cast<DWORD>(text.size()), &out))
        << std::hex << CSP_GetLastError();
    const std::string file = path("signed.xml");
    if (out != nullptr) {
        write_file(file, Bytes(out->pbData, out->pbData + out->cbData));
        XadesFreeBlob(out);
    }
    return file;
}

void import_key(const char* container, const std::string& signer) {
    ASSERT_TRUE(trv_import_pkcs8_container(container, AT_KEYEXCHANGE,
                                           trv_test::pki_file(signer + ".key.pem").c_str(), nullptr,
                                           nullptr, 0))
        << std::hex << CSP_GetLastError();
}

// GOST R 34.11-2012 (256) of "abc" as this process computes it.
std::string streebog_abc() {
    HCRYPTPROV prov = 0;
    HCRYPTHASH hash = 0;
    BYTE value[64];
    DWORD n = sizeof value;
    static const BYTE kData[] = {'a', 'b', 'c'};
    bool ok =
        CryptAcquireContextA(&prov, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT) &&
        CryptCreateHash(prov, CALG_GR3411_2012_256, 0, 0, &hash) &&
        CryptHashData(hash, kData, sizeof kData, 0) &&
        CryptGetHashParam(hash, HP_HASHVAL, value, &n, 0);
    if (hash != 0) {
        CryptDestroyHash(hash);
    }
    if (prov != 0) {
        CryptReleaseContext(prov, 0);
    }
    return ok ? to_hex(Bytes(value, value + n)) : std::string();
}

}  // namespace

TEST(GostEngineOnDemand, AFreshProcessMeetsGostFirstThroughEachEntry) {
    import_key("gost-first", "signer-gost2012-256");
    const std::string message = signed_message("signer-gost2012-256", "md_gost12_256");
    const std::string digest = streebog_abc();
    const std::string xml = signed_xml();
    ASSERT_EQ(digest.size(), 64u);
    struct Row {
        const char* kind;
        std::string file;
        std::string expected;
    } rows[] = {
        {"public-key", "", "ok\n"},    {"container", "", "ok\n"}, {"import", "", "ok\n"},
        {"digest", "", digest + "\n"}, {"cipher", "", "ok\n"},    {"message", message, "ok\n"},
        {"xml", xml, "ok\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kind);
        Outcome out = run_fresh(row.kind, row.file);
        EXPECT_EQ(out.status, 0) << out.output;
        EXPECT_EQ(out.output, row.expected);
    }
}

TEST(GostEngineOnDemand, RsaWorkAloneNeverLoadsTheEngine) {
    Outcome out = run_fresh("rsa", signed_message("signer-rsa", "sha256"));
    EXPECT_EQ(out.status, 0) << out.output;
    EXPECT_EQ(out.output, "ok\n");
}
