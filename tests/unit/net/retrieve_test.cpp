// CryptRetrieveObjectByUrlW against the local peers: the object types, the POST retrieval form,
// the cache in the platform home and its flags, and the failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

#include "capi/wincrypt.h"
#include "capi_cert_util.h"
#include "net_test_util.h"

using namespace net_test;
namespace fs = std::filesystem;

namespace {

const std::string kCacheDir = "/urlcache";

BOOL retrieve(const std::string& url, LPCSTR type, DWORD flags, void** out,
              CRYPT_RETRIEVE_AUX_INFO* aux = nullptr, DWORD timeout = 5000) {
    std::wstring w = wide(url);
    return CryptRetrieveObjectByUrlW(w.c_str(), type, flags, timeout, out, nullptr, nullptr,
                                     nullptr, aux);
}

CRYPT_RETRIEVE_AUX_INFO aux_info() {
    CRYPT_RETRIEVE_AUX_INFO aux{};
    aux.cbSize = sizeof(aux);
    return aux;
}

// The POST retrieval form: address, "/", Base64 with '+', '/', '=' escaped, content type.
std::string post_form(const std::string& address, const Bytes& body) {
    DWORD n = 0;
    EXPECT_TRUE(CryptBinaryToStringA(body.data(), (DWORD)body.size(),
                                     CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, nullptr, &n));
    std::string b64(n, '\0');
    EXPECT_TRUE(CryptBinaryToStringA(body.data(), (DWORD)body.size(),
                                     CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, &b64[0], &n));
    b64.resize(n);
    std::string escaped;
    for (char c : b64) {
        escaped += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
    }
    return address + "/" + escaped + "?Content-type: application/ocsp-request";
}

// The name of a URL's entry in the cache directory: the SHA-256 of the URL in hex.
std::string entry_name(const std::string& url) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(url.data(), url.size(), md, &n, EVP_sha256(), nullptr) != 1) {
        return std::string();
    }
    std::string name;
    for (unsigned int i = 0; i < n; ++i) {
        static const char kDigits[] = "0123456789abcdef";
        name += kDigits[md[i] >> 4];
        name += kDigits[md[i] & 15];
    }
    return name;
}

Bytes blob_of(void* array) {
    auto* a = static_cast<CRYPT_BLOB_ARRAY*>(array);
    EXPECT_EQ(a->cBlob, 1u);
    return Bytes(a->rgBlob[0].pbData, a->rgBlob[0].pbData + a->rgBlob[0].cbData);
}

}  // namespace

TEST(RetrieveObjectByUrl, ReturnsCrlAndCertificateContexts) {
    void* crl = nullptr;
    CRYPT_RETRIEVE_AUX_INFO aux = aux_info();
    ASSERT_TRUE(retrieve(trv_test::peer_url("crl-inter-gost"), CONTEXT_OID_CRL,
                         CRYPT_WIRE_ONLY_RETRIEVAL, &crl, &aux))
        << std::hex << CSP_GetLastError();
    EXPECT_EQ(aux.dwHttpStatusCode, 200u);
    auto* c = static_cast<PCCRL_CONTEXT>(crl);
    EXPECT_EQ(capi_test::crl_content(c),
              capi_test::crl_content(trv_test::pki_bytes("inter-gost.crl")));
    CertFreeCRLContext(c);

    void* cert = nullptr;
    ASSERT_TRUE(retrieve(trv_test::peer_url("cert-inter-rsa"), CONTEXT_OID_CERTIFICATE,
                         CRYPT_WIRE_ONLY_RETRIEVAL, &cert));
    auto* k = static_cast<PCCERT_CONTEXT>(cert);
    EXPECT_EQ(Bytes(k->pbCertEncoded, k->pbCertEncoded + k->cbCertEncoded),
              trv_test::pki_bytes("inter-rsa.der"));
    CertFreeCertificateContext(k);
}

TEST(RetrieveObjectByUrl, PostFormCarriesAnOcspRequestAndCachesTheAnswer) {
    Bytes req = ocsp_request("inter-gost", "revoked-gost");
    ASSERT_FALSE(req.empty());
    std::string url = post_form(trv_test::peer_url("ocsp-inter-gost"), req);
    void* array = nullptr;
    CRYPT_RETRIEVE_AUX_INFO aux = aux_info();
    ASSERT_TRUE(retrieve(url, CONTEXT_OID_OCSP_RESP, CRYPT_HTTP_POST_RETRIEVAL, &array, &aux))
        << std::hex << CSP_GetLastError();
    EXPECT_EQ(aux.dwHttpStatusCode, 200u);
    Bytes body = blob_of(array);
    std::free(array);
    std::string resp = trv_test::home() + "/post-form.resp";
    std::ofstream(resp, std::ios::binary).write((const char*)body.data(), body.size());
    // The request's nonce came back: openssl checks it against the request.
    std::string reqfile = trv_test::home() + "/revoked-gost.ocsp.req";
    EXPECT_TRUE(openssl("ocsp -reqin '" + reqfile + "' -respin '" + resp +
                        "' -CAfile roots.pem -verify_other intermediates.pem"));

    // The cache answers OCSP only while the configured validity lasts.
    void* cached = nullptr;
    EXPECT_FALSE(retrieve(url, CONTEXT_OID_OCSP_RESP,
                          CRYPT_HTTP_POST_RETRIEVAL | CRYPT_CACHE_ONLY_RETRIEVAL, &cached));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_NOT_FOUND);
    ScopedLong validity("\\config\\Brannock\\cache_settings\\OcspValiditySeconds", 60);
    ASSERT_TRUE(retrieve(url, CONTEXT_OID_OCSP_RESP,
                         CRYPT_HTTP_POST_RETRIEVAL | CRYPT_CACHE_ONLY_RETRIEVAL, &cached));
    EXPECT_EQ(blob_of(cached), body);
    std::free(cached);
}

TEST(RetrieveObjectByUrl, CacheFlagsAndResyncTime) {
    const std::string url = trv_test::peer_url("crl-root-rsa");
    void* crl = nullptr;
    // Nothing fetched yet: the cache alone has nothing; a result not to be cached stays out.
    EXPECT_FALSE(retrieve(url, CONTEXT_OID_CRL, CRYPT_CACHE_ONLY_RETRIEVAL, &crl));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_NOT_FOUND);
    ASSERT_TRUE(retrieve(url, CONTEXT_OID_CRL, CRYPT_DONT_CACHE_RESULT, &crl));
    CertFreeCRLContext(static_cast<PCCRL_CONTEXT>(crl));
    EXPECT_FALSE(retrieve(url, CONTEXT_OID_CRL, CRYPT_CACHE_ONLY_RETRIEVAL, &crl));

    ASSERT_TRUE(retrieve(url, CONTEXT_OID_CRL, 0, &crl));
    CertFreeCRLContext(static_cast<PCCRL_CONTEXT>(crl));
    CRYPT_RETRIEVE_AUX_INFO aux = aux_info();
    FILETIME synced{};
    aux.pLastSyncTime = &synced;
    ASSERT_TRUE(retrieve(url, CONTEXT_OID_CRL, CRYPT_CACHE_ONLY_RETRIEVAL, &crl, &aux));
    EXPECT_EQ(aux.dwHttpStatusCode, 0u) << "answered from the wire";
    EXPECT_NE(synced.dwHighDateTime, 0u);
    CertFreeCRLContext(static_cast<PCCRL_CONTEXT>(crl));

    // Entries fetched before the re-sync time do not answer.
    FILETIME later = synced;
    later.dwHighDateTime += 1;
    aux.pftCacheResync = &later;
    EXPECT_FALSE(retrieve(url, CONTEXT_OID_CRL, CRYPT_CACHE_ONLY_RETRIEVAL, &crl, &aux));

    // Every cache file is named by a hash: no text of any URL reaches a path.
    for (const auto& e : fs::directory_iterator(trv_test::home() + kCacheDir)) {
        EXPECT_TRUE(std::regex_match(e.path().filename().string(), std::regex("[0-9a-f]{64}")))
            << e.path();
    }
}

// An entry that another writer puts in place (here by hand) answers the next look-up, though the
// one before found nothing there: also where the cache directory itself was missing.
TEST(RetrieveObjectByUrl, AnEntryPutInPlaceAfterAMissAnswers) {
    const std::string url = trv_test::peer_url("crl-inter-gost");
    const std::string name = entry_name(url);
    ASSERT_FALSE(name.empty());
    const fs::path dir = trv_test::home() + kCacheDir;
    const Bytes crlBytes = trv_test::pki_bytes("inter-gost.crl");
    for (bool withDir : {false, true}) {
        SCOPED_TRACE(withDir ? "directory present" : "directory missing");
        fs::remove_all(dir);
        if (withDir) {
            fs::create_directories(dir);
        }
        void* crl = nullptr;
        EXPECT_FALSE(retrieve(url, CONTEXT_OID_CRL, CRYPT_CACHE_ONLY_RETRIEVAL, &crl));
        EXPECT_FALSE(retrieve(url, CONTEXT_OID_CRL, CRYPT_CACHE_ONLY_RETRIEVAL, &crl));
        fs::create_directories(dir);
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(crlBytes.data()),
                   (std::streamsize)crlBytes.size());
        ASSERT_TRUE(retrieve(url, CONTEXT_OID_CRL, CRYPT_CACHE_ONLY_RETRIEVAL, &crl));
        auto* c = static_cast<PCCRL_CONTEXT>(crl);
        EXPECT_EQ(Bytes(c->pbCrlEncoded, c->pbCrlEncoded + c->cbCrlEncoded), crlBytes);
        CertFreeCRLContext(c);
        // And gone again: nothing answers.
        fs::remove(dir / name);
        EXPECT_FALSE(retrieve(url, CONTEXT_OID_CRL, CRYPT_CACHE_ONLY_RETRIEVAL, &crl));
    }
}

// A cached CRL answers until its nextUpdate; one without nextUpdate only within the configured
// age (a day unless set) of the time its entry was written, and one written in the future (a clock
// set back) not at all. Each entry is put in place by hand, its time set back as if it had been
// fetched so long ago; a CRL that does not answer is fetched again from the wire.
TEST(RetrieveObjectByUrl, CachedCrlsAnswerWithinTheirAgeAndNeverPastNextUpdate) {
    const std::string url = trv_test::peer_url("crl-inter-rsa");
    const fs::path dir = trv_test::home() + kCacheDir;
    const fs::path entry = dir / entry_name(url);
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    const Bytes noNext = numberless_crl(now - 3 * 86400, false, false);
    const Bytes current = numberless_crl(now - 3 * 86400, false);   // to now + 27 days
    const Bytes expired = numberless_crl(now - 40 * 86400, false);  // ended 10 days ago
    const Bytes served = trv_test::pki_bytes("inter-rsa.crl");
    ASSERT_TRUE(noNext != current && noNext != served && current != served);
    const long kUnset = -1;
    struct Case {
        const char* what;
        const Bytes& cached;
        int64_t fetchedAgo;  // seconds before now; negative: in the future
        long maxAge;         // \config\net\CrlCacheMaxAgeSeconds, or kUnset
        bool answers;
    };
    const Case cases[] = {
        {"no nextUpdate, within the age set", noNext, 10, 60, true},
        {"no nextUpdate, past the age set", noNext, 120, 60, false},
        {"no nextUpdate, within a day", noNext, 2 * 3600, kUnset, true},
        {"no nextUpdate, past a day", noNext, 2 * 86400, kUnset, false},
        {"no nextUpdate, an age of 0", noNext, 10, 0, false},
        {"no nextUpdate, written in the future", noNext, -3600, kUnset, false},
        {"nextUpdate ahead, past the age set", current, 2 * 86400, 60, true},
        {"nextUpdate passed, fetched a moment ago", expired, 10, kUnset, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<ScopedLong> maxAge;
        if (c.maxAge != kUnset) {
            maxAge.reset(new ScopedLong("\\config\\net\\CrlCacheMaxAgeSeconds", c.maxAge));
        }
        fs::create_directories(dir);
        fs::remove(entry);
        std::ofstream(entry, std::ios::binary)
            .write(reinterpret_cast<const char*>(c.cached.data()),
                   (std::streamsize)c.cached.size());
        const timespec fetched{static_cast<time_t>(now - c.fetchedAgo), 0};
        const timespec times[2] = {fetched, fetched};
        ASSERT_EQ(utimensat(AT_FDCWD, entry.c_str(), times, 0), 0);

        // The cache alone answers, or has nothing; a normal retrieval takes the entry or the wire.
        void* crl = nullptr;
        EXPECT_EQ(retrieve(url, CONTEXT_OID_CRL, CRYPT_CACHE_ONLY_RETRIEVAL, &crl), c.answers);
        if (crl != nullptr) {
            CertFreeCRLContext(static_cast<PCCRL_CONTEXT>(crl));
            crl = nullptr;
        }
        CRYPT_RETRIEVE_AUX_INFO aux = aux_info();
        ASSERT_TRUE(retrieve(url, CONTEXT_OID_CRL, 0, &crl, &aux))
            << std::hex << CSP_GetLastError();
        auto* got = static_cast<PCCRL_CONTEXT>(crl);
        const Bytes bytes(got->pbCrlEncoded, got->pbCrlEncoded + got->cbCrlEncoded);
        CertFreeCRLContext(got);
        EXPECT_EQ(aux.dwHttpStatusCode, c.answers ? 0u : 200u);
        // The service issues its CRL afresh: the file's content, not its bytes.
        EXPECT_TRUE(c.answers ? bytes == c.cached
                              : capi_test::crl_content(bytes) == capi_test::crl_content(served));
    }
}

TEST(RetrieveObjectByUrl, IgnoresCacheEntriesThatAreNoRegularFileOrDamaged) {
    const std::string url = trv_test::peer_url("crl-inter-rsa");
    void* crl = nullptr;
    ASSERT_TRUE(retrieve(url, CONTEXT_OID_CRL, CRYPT_WIRE_ONLY_RETRIEVAL, &crl));
    auto* fetched = static_cast<PCCRL_CONTEXT>(crl);
    const Bytes served(fetched->pbCrlEncoded, fetched->pbCrlEncoded + fetched->cbCrlEncoded);
    CertFreeCRLContext(fetched);
    fs::path entry;
    for (const auto& e : fs::directory_iterator(trv_test::home() + kCacheDir)) {
        std::ifstream in(e.path(), std::ios::binary);
        Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (b == served) {
            entry = e.path();
        }
    }
    ASSERT_FALSE(entry.empty());
    // A link in its place (to a good CRL), a FIFO, and damaged bytes: none answers.
    fs::remove(entry);
    fs::create_symlink(trv_test::pki_file("inter-rsa.crl"), entry);
    EXPECT_FALSE(retrieve(url, CONTEXT_OID_CRL, CRYPT_CACHE_ONLY_RETRIEVAL, &crl));
    fs::remove(entry);
    ASSERT_EQ(mkfifo(entry.c_str(), 0600), 0);
    EXPECT_FALSE(retrieve(url, CONTEXT_OID_CRL, CRYPT_CACHE_ONLY_RETRIEVAL, &crl));
    fs::remove(entry);
    std::ofstream(entry, std::ios::binary) << "\x30\x82\xff\xff";
    crl = nullptr;
    EXPECT_FALSE(retrieve(url, CONTEXT_OID_CRL, CRYPT_CACHE_ONLY_RETRIEVAL, &crl));
    EXPECT_EQ(crl, nullptr);
    // A normal retrieval replaces the damaged entry.
    ASSERT_TRUE(retrieve(url, CONTEXT_OID_CRL, 0, &crl));
    CertFreeCRLContext(static_cast<PCCRL_CONTEXT>(crl));
    EXPECT_TRUE(retrieve(url, CONTEXT_OID_CRL, CRYPT_CACHE_ONLY_RETRIEVAL, &crl));
    CertFreeCRLContext(static_cast<PCCRL_CONTEXT>(crl));
}

// The cache folder and its entries answer only while no other local user may write them: a write
// bit for the group or others, or an owner that is neither this user nor root, makes the entry
// answer nothing, with a trace line naming the folder or file and why. Each change is seen by the
// next look-up, after one that the same folder answered, and put right the entry answers again.
// Only root can give a file to another owner: those rows are skipped otherwise.
TEST(RetrieveObjectByUrl, CacheFoldersAndEntriesOthersMayWriteAnswerNothing) {
    const std::string url = trv_test::peer_url("crl-inter-gost");
    const std::string dir = trv_test::home() + kCacheDir;
    const std::string entry = dir + "/" + entry_name(url);
    const Bytes crlBytes = trv_test::pki_bytes("inter-gost.crl");
    fs::create_directories(dir);
    ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
    std::ofstream(entry, std::ios::binary)
        .write(reinterpret_cast<const char*>(crlBytes.data()), (std::streamsize)crlBytes.size());
    ASSERT_EQ(chmod(entry.c_str(), 0600), 0);
    auto answers = [&] {
        void* crl = nullptr;
        if (!retrieve(url, CONTEXT_OID_CRL, CRYPT_CACHE_ONLY_RETRIEVAL, &crl)) {
            return false;
        }
        CertFreeCRLContext(static_cast<PCCRL_CONTEXT>(crl));
        return true;
    };
    const uid_t me = geteuid();
    const uid_t other = capi_test::kOtherUser;
    // Rows without a trace line: the entry answers.
    const capi_test::ModeCase cases[] = {
        {"folder of mode 0755", dir, 0755, me, nullptr},
        {"file of mode 0644", entry, 0644, me, nullptr},
        {"folder others may write", dir, 0777, me, "URL cache folder "},
        {"folder its group may write", dir, 0770, me, "URL cache folder "},
        {"folder others may write, sticky", dir, 01777, me, "URL cache folder "},
        {"file its group may write", entry, 0664, me, "URL cache file "},
        {"file others may write", entry, 0606, me, "URL cache file "},
        {"folder of another user", dir, 0700, other, "URL cache folder "},
        {"file of another user", entry, 0600, other, "URL cache file "},
    };
    ScopedLong trace("\\config\\trace\\net\\Level", 0x7F);
    for (const capi_test::ModeCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.owner != me && me != 0) {
            continue;
        }
        ASSERT_TRUE(answers());
        ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0);
        ASSERT_EQ(chown(c.path.c_str(), c.owner, (gid_t)-1), 0);
        testing::internal::CaptureStderr();
        const bool answered = answers();
        const std::string lines = testing::internal::GetCapturedStderr();
        EXPECT_EQ(answered, c.trace == nullptr);
        if (c.trace != nullptr) {
            EXPECT_TRUE(
                capi_test::says_why_unread(lines, c.trace + c.path + " not read: ", c.owner != me));
        }
        ASSERT_EQ(chown(c.path.c_str(), me, (gid_t)-1), 0);
        ASSERT_EQ(chmod(c.path.c_str(), &c.path == &dir ? 0700 : 0600), 0);
        EXPECT_TRUE(answers()) << "not answering again once put right";
    }
}

TEST(RetrieveObjectByUrl, FailuresSetTheErrorAndLeaveTheOutputAlone) {
    struct Case {
        std::string url;
        LPCSTR type;
        DWORD timeout;
        DWORD cap;
        HRESULT error;
        DWORD status;
    };
    const HRESULT scheme = HRESULT_FROM_WIN32(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
    const Case cases[] = {
        {"file:///etc/passwd", nullptr, 0, 0, scheme, 0},
        {"ftp://127.0.0.1/x.crl", CONTEXT_OID_CRL, 0, 0, scheme, 0},
        {"ldap://127.0.0.1/cn=CA?certificateRevocationList", CONTEXT_OID_CRL, 0, 0, scheme, 0},
        {"FILE:/etc/passwd", nullptr, 0, 0, scheme, 0},
        {"data:,abc", nullptr, 0, 0, scheme, 0},
        {peer("/bad/redirect-file/crl/inter-rsa.crl"), CONTEXT_OID_CRL, 0, 0, scheme, 0},
        {peer("/size/5000"), nullptr, 0, 4096, HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE), 0},
        {peer("/chunked/300000"), nullptr, 0, 4096, HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE), 0},
        {peer("/bad/http-404/crl/inter-rsa.crl"), CONTEXT_OID_CRL, 0, 0, CRYPT_E_NOT_FOUND, 404},
        {peer("/bad/http-500/crl/inter-rsa.crl"), CONTEXT_OID_CRL, 0, 0, CRYPT_E_NOT_FOUND, 500},
        {peer("/garbage"), CONTEXT_OID_CRL, 0, 0, 0, 200},
        {peer("/garbage"), CONTEXT_OID_OCSP_RESP, 0, 0, 0, 200},
        {trv_test::peer_url("cert-inter-rsa"), CONTEXT_OID_CRL, 0, 0, 0, 200},
        {trv_test::peer_url("crl-inter-rsa"), CONTEXT_OID_CERTIFICATE, 0, 0, 0, 200},
        // Last: a peer that sends nothing within the time-out is backed off like one that refuses.
        {peer("/bad/slow/crl/inter-rsa.crl"), CONTEXT_OID_CRL, 300, 0,
         HRESULT_FROM_WIN32(ERROR_INTERNET_TIMEOUT), 0},
    };
    for (const Case& c : cases) {
        void* out = reinterpret_cast<void*>(0x1234);
        CRYPT_RETRIEVE_AUX_INFO aux = aux_info();
        aux.dwMaxUrlRetrievalByteCount = c.cap;
        CSP_SetLastError(0);
        EXPECT_FALSE(retrieve(c.url, c.type, CRYPT_WIRE_ONLY_RETRIEVAL, &out, &aux, c.timeout))
            << c.url;
        if (c.error != 0) {
            EXPECT_EQ(HRESULT_FROM_WIN32(CSP_GetLastError()), c.error) << c.url;
        } else {
            EXPECT_NE(CSP_GetLastError(), 0u) << c.url;
        }
        EXPECT_EQ(aux.dwHttpStatusCode, c.status) << c.url;
        EXPECT_EQ(out, reinterpret_cast<void*>(0x1234)) << c.url;
    }
}

TEST(RetrieveObjectByUrl, FollowsRedirectsOnlyWithinTheScheme) {
    void* crl = nullptr;
    ASSERT_TRUE(retrieve(peer("/bad/redirect-same/crl/inter-rsa.crl"), CONTEXT_OID_CRL,
                         CRYPT_WIRE_ONLY_RETRIEVAL, &crl));
    CertFreeCRLContext(static_cast<PCCRL_CONTEXT>(crl));
}

TEST(RetrieveObjectByUrl, RefusesMalformedPostForms) {
    const std::string base = trv_test::peer_url("ocsp-inter-rsa");
    for (const std::string& url :
         {base + "/MAA%3D", base + "/%ZZ?Content-type: x", base + "/?Content-type: x",
          base + "/MAA%3D?Accept: x", std::string("file:///x/MAA%3D?Content-type: x")}) {
        void* out = nullptr;
        CSP_SetLastError(0);
        EXPECT_FALSE(retrieve(url, CONTEXT_OID_OCSP_RESP, CRYPT_HTTP_POST_RETRIEVAL, &out)) << url;
        EXPECT_NE(CSP_GetLastError(), 0u) << url;
        EXPECT_EQ(out, nullptr);
    }
}

TEST(RetrieveObjectByUrl, OverTlsAndNeverDownToPlainHttp) {
    const std::string tls = trv_test::peer_url("base-tls");
    ASSERT_EQ(support_registry_set_string("\\config\\net\\CAFile",
                                          trv_test::pki_file("roots.pem").c_str()),
              0);
    void* crl = nullptr;
    EXPECT_TRUE(
        retrieve(tls + "/crl/inter-gost.crl", CONTEXT_OID_CRL, CRYPT_WIRE_ONLY_RETRIEVAL, &crl))
        << std::hex << CSP_GetLastError();
    CertFreeCRLContext(static_cast<PCCRL_CONTEXT>(crl));
    crl = nullptr;
    EXPECT_TRUE(retrieve(tls + "/bad/redirect-same/crl/inter-gost.crl", CONTEXT_OID_CRL,
                         CRYPT_WIRE_ONLY_RETRIEVAL, &crl));
    CertFreeCRLContext(static_cast<PCCRL_CONTEXT>(crl));
    crl = nullptr;
    EXPECT_FALSE(retrieve(tls + "/bad/redirect-plain/crl/inter-gost.crl", CONTEXT_OID_CRL,
                          CRYPT_WIRE_ONLY_RETRIEVAL, &crl));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INTERNET_UNRECOGNIZED_SCHEME);
    EXPECT_EQ(crl, nullptr);
    support_registry_delete_value("\\config\\net\\CAFile");
}
