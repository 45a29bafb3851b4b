// Every signature the library's own signing makes (XML-Signature, XAdES-BES, XAdES-T with the
// local time-stamping authorities), for each signer of the test PKI, in the enveloped and
// enveloping forms, verifies with the form it was made in and stage 0; the same signature with
// its signed document changed fails at the signature value, and one whose time-stamp token names
// two signers fails at the time-stamp.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "capi_cert_util.h"
#include "loopback_peer.h"
#include "pki_paths.h"
#include "sid_edit.h"
#include "stamp_test_util.h"
#include "trovane_xades.h"
#include "xades/xades_methods.h"
#include "xades_test_util.h"

namespace {

using capi_test::add_to_store;

using capi_test::KeyCase;

const KeyCase kSigners[] = {
    capi_test::kKeyCases[1],  // GOST R 34.10-2001
    capi_test::kKeyCases[0],  // GOST R 34.10-2012 256
    {"signer-gost2012-512", PROV_GOST_2012_512, nullptr, CALG_GR3411_2012_512},
    capi_test::kKeyCases[2],  // RSA
};

// Signed with the time-stamping authority at tsaUrl (none when empty).
std::string sign_at(const KeyCase& k, DWORD typeWord, const std::string& text,
                    const std::string& tsaUrl, HCERTSTORE extra = nullptr) {
    capi_test::import_key(k);
    capi_test::Cert cert = capi_test::cert(k.cert);
    capi_test::link_key(cert.get(), k);
    XADES_SIGN_PARA para{};
    para.dwSize = sizeof para;
    para.dwSignatureType = typeWord;
    para.pSignerCert = cert.get();
    para.hAdditionalStore = extra;
    if (std::string(k.cert) == "signer-rsa") {
        para.szDigestMethod = XadesMethods::kDigestSha256;
        para.szSignatureMethod = XadesMethods::kSignatureRsaSha256;
    }
    std::wstring url;
    CADES_SERVICE_CONNECTION_PARA service{};
    if (!tsaUrl.empty()) {
        url.assign(tsaUrl.begin(), tsaUrl.end());
        service.dwSize = sizeof service;
        service.wszUri = url.c_str();
        para.pTspConnectionPara = &service;
    }
    XADES_SIGN_MESSAGE_PARA message{sizeof message, &para};
    PCRYPT_DATA_BLOB out = nullptr;
    EXPECT_TRUE(XadesSign(&message, nullptr, FALSE, reinterpret_cast<const BYTE*>(text.data()),
                          static_cast<DWORD>(text.size()), &out))
        << k.cert << " " << std::hex << CSP_GetLastError();
    if (out == nullptr) {
        return "";
    }
    std::string signed_(reinterpret_cast<const char*>(out->pbData), out->cbData);
    XadesFreeBlob(out);
    return signed_;
}

// Signed with the local time-stamping authority of this name (none when null).
std::string sign(const KeyCase& k, DWORD typeWord, const std::string& text,
                 const char* tsa = nullptr, HCERTSTORE extra = nullptr) {
    return sign_at(k, typeWord, text, tsa != nullptr ? trv_test::peer_url(tsa) : "", extra);
}

const char kDocument[] = "<Order Id='o1'><Item n='1'>Tea &amp; cake</Item></Order>";

// Both roots trusted, both intermediates known, in this program's home.
void trust_test_pki() {
    add_to_store(L"Root", "root-gost");
    add_to_store(L"Root", "root-rsa");
    add_to_store(L"CA", "inter-gost");
    add_to_store(L"CA", "inter-rsa");
}

TEST(XadesVerifySigned, EverySignatureTheSigningSideMakes) {
    trust_test_pki();
    const std::string document = kDocument;
    for (const KeyCase& k : kSigners) {
        for (DWORD xades : {(DWORD)XADES_XMLDSIG, (DWORD)XADES_BES, (DWORD)XADES_T}) {
            for (DWORD form : {(DWORD)XML_XADES_SIGNATURE_TYPE_ENVELOPED,
                               (DWORD)XML_XADES_SIGNATURE_TYPE_ENVELOPING}) {
                SCOPED_TRACE(std::string(k.cert) + " type " + std::to_string(xades) + " form " +
                             std::to_string(form));
                const bool rsa = std::string(k.cert) == "signer-rsa";
                std::string signed_ =
                    sign(k, xades | form, document,
                         xades == XADES_T ? (rsa ? "tsa-rsa" : "tsa-gost") : nullptr);
                ASSERT_FALSE(signed_.empty());
                PXADES_VERIFICATION_INFO_ARRAY info = nullptr;
                BOOL ok =
                    XadesVerify(nullptr, nullptr, reinterpret_cast<const BYTE*>(signed_.data()),
                                static_cast<DWORD>(signed_.size()), &info);
                EXPECT_TRUE(ok) << std::hex << CSP_GetLastError();
                ASSERT_NE(info, nullptr);
                ASSERT_EQ(info->cVerificationInfo, 1u);
                const XADES_VERIFICATION_INFO& e = info->rgVerificationInfo[0];
                EXPECT_EQ(e.dwXadesType, xades);
                EXPECT_EQ(e.dwStatus, 0u);
                EXPECT_NE(e.pSignerCert, nullptr);
                EXPECT_EQ(e.pSigningTime != nullptr, xades != XADES_XMLDSIG);
                EXPECT_EQ(e.pSignatureTimeStampTime != nullptr, xades == XADES_T);
                XadesFreeVerificationInfoArray(info);

                std::string changed = signed_;
                size_t p = changed.find("Tea &amp; cake");
                ASSERT_NE(p, std::string::npos);
                changed.replace(p, 3, "Tee");
                info = nullptr;
                EXPECT_FALSE(XadesVerify(nullptr, nullptr,
                                         reinterpret_cast<const BYTE*>(changed.data()),
                                         static_cast<DWORD>(changed.size()), &info));
                ASSERT_NE(info, nullptr);
                EXPECT_EQ(info->rgVerificationInfo[0].dwStatus, 8u);
                XadesFreeVerificationInfoArray(info);
            }
        }
    }
}

struct Outcome {
    BOOL ok;
    DWORD error, status, type;
    bool stampTimes;
};

// Verified as the signature asks, its OCSP requests through proxy and the caller's further
// certificates and CRLs in store, each when given.
Outcome verify(const std::string& signed_, PCADES_PROXY_PARA proxy = nullptr,
               HCERTSTORE store = nullptr) {
    PXADES_VERIFICATION_INFO_ARRAY info = nullptr;
    Outcome o{};
    XADES_VERIFICATION_PARA para{};
    para.dwSize = sizeof para;
    para.pProxyPara = proxy;
    para.hAdditionalStore = store;
    XADES_VERIFY_MESSAGE_PARA message{sizeof message, &para};
    o.ok = XadesVerify(proxy != nullptr || store != nullptr ? &message : nullptr, nullptr,
                       reinterpret_cast<const BYTE*>(signed_.data()),
                       static_cast<DWORD>(signed_.size()), &info);
    o.error = CSP_GetLastError();
    o.status = 99;
    if (info != nullptr && info->cVerificationInfo == 1) {
        const XADES_VERIFICATION_INFO& e = info->rgVerificationInfo[0];
        o.status = e.dwStatus;
        o.type = e.dwXadesType;
        o.stampTimes =
            e.pSignatureTimeStampTime != nullptr && e.pSigAndRefsTimeStampTime != nullptr &&
            CSP_CompareFileTime(e.pSigAndRefsTimeStampTime, e.pSignatureTimeStampTime) >= 0;
    }
    XadesFreeVerificationInfoArray(info);
    return o;
}

// The signature with the first element whose local name starts with `name` after the property
// `property` taken out (whatever prefix the elements carry).
std::string without_first(const std::string& signed_, const std::string& property,
                          const std::string& name) {
    size_t p = signed_.find(property);
    size_t n = p == std::string::npos ? p : signed_.find(name, p);
    EXPECT_NE(n, std::string::npos) << name;
    if (n == std::string::npos)
        return signed_;
    size_t b = signed_.rfind('<', n);
    size_t close = signed_.find("</", n);
    size_t e = close == std::string::npos ? close : signed_.find('>', close);
    EXPECT_NE(e, std::string::npos) << name;
    if (e == std::string::npos)
        return signed_;
    std::string out = signed_;
    out.erase(b, e + 1 - b);
    return out;
}

// X Long Type 1 made by the signing side verifies with its times, again with no network at all
// (a child process in a network namespace of its own) from the evidence it carries, and not with
// a certificate or revocation value taken out.
TEST(XadesVerifySigned, XLongType1OnlineAndOffline) {
    add_to_store(L"Root", "root-gost");
    add_to_store(L"Root", "root-rsa");
    const std::string document = "<Order Id='o1'><Item n='1'>Tea &amp; cake</Item></Order>";
    for (const KeyCase& k : {kSigners[1], kSigners[3]}) {
        SCOPED_TRACE(k.cert);
        const bool rsa = std::string(k.cert) == "signer-rsa";
        capi_test::Store extra = capi_test::memory_store();
        ASSERT_TRUE(CertAddCertificateContextToStore(
            extra.get(), capi_test::cert(rsa ? "inter-rsa" : "inter-gost").get(),
            CERT_STORE_ADD_ALWAYS, nullptr));
        std::string signed_ = sign(k, XADES_X_LONG_TYPE_1 | XML_XADES_SIGNATURE_TYPE_ENVELOPED,
                                   document, rsa ? "tsa-rsa" : "tsa-gost", extra.get());
        ASSERT_FALSE(signed_.empty());
        Outcome online = verify(signed_);
        EXPECT_TRUE(online.ok) << std::hex << online.error << " status " << std::dec
                               << online.status;
        EXPECT_EQ(online.status, 0u);
        EXPECT_EQ(online.type, (DWORD)XADES_X_LONG_TYPE_1);
        EXPECT_TRUE(online.stampTimes);
        const std::string cut[] = {
            without_first(signed_, "CertificateValues>", "EncapsulatedX509Certificate"),
            without_first(signed_, "RevocationValues>", "Encapsulated"),
        };
        for (const std::string& c : cut) {
            EXPECT_FALSE(verify(c).ok);
        }

        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (unshare(CLONE_NEWNET) != 0)
                _exit(77);
            int result = 0;
            Outcome offline = verify(signed_);
            if (!offline.ok || offline.status != 0 || offline.type != XADES_X_LONG_TYPE_1 ||
                !offline.stampTimes) {
                result |= 1;
                fprintf(stderr, "offline: error %lx status %lu\n", (unsigned long)offline.error,
                        (unsigned long)offline.status);
            }
            for (const std::string& c : cut) {
                if (verify(c).ok)
                    result |= 2;
            }
            _exit(result);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 77)
            GTEST_SKIP() << "no network namespace for this user";
        EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "offline";
        EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "a value taken out, offline";
    }
}

// The SigAndRefsTimeStamp's authority is judged at the present time, when a request would be
// allowed, by evidence issued after that stamp (less its accuracy): the token carries what was
// gathered after it, so an X Long Type 1 verifies from what it carries also when the authority
// answers seconds after the evidence the stamp covers was read. Each OCSP request would reach the
// proxy, which counts them and answers none.
TEST(XadesVerifySigned, XLongType1EvidenceCarriedAnswersWithoutRequests) {
    add_to_store(L"Root", "root-gost");
    add_to_store(L"Root", "root-rsa");
    for (const KeyCase& k : {kSigners[1], kSigners[3]}) {
        const bool rsa = std::string(k.cert) == "signer-rsa";
        const std::string family = rsa ? "rsa" : "gost";
        capi_test::Store extra = capi_test::memory_store();
        ASSERT_TRUE(CertAddCertificateContextToStore(
            extra.get(), capi_test::cert("inter-" + family).get(), CERT_STORE_ADD_ALWAYS, nullptr));
        for (bool slow : {false, true}) {
            SCOPED_TRACE(std::string(k.cert) +
                         (slow ? ", the authority answering seconds later" : ""));
            const std::string tsa = slow ? trv_test::peer_url("base") + "/bad/slow/tsa/" + family
                                         : trv_test::peer_url("tsa-" + family);
            const std::string signed_ =
                sign_at(k, XADES_X_LONG_TYPE_1 | XML_XADES_SIGNATURE_TYPE_ENVELOPED, kDocument, tsa,
                        extra.get());
            ASSERT_FALSE(signed_.empty());
            trv_test::LoopbackPeer proxy({trv_test::LoopbackPeer::Answer{503, "", "", false}});
            const std::string proxyUrl = proxy.url("");
            const std::wstring proxyUri(proxyUrl.begin(), proxyUrl.end());
            CADES_PROXY_PARA proxyPara{sizeof proxyPara, proxyUri.c_str(), nullptr};
            Outcome o = verify(signed_, &proxyPara);
            EXPECT_TRUE(o.ok) << std::hex << o.error << " status " << std::dec << o.status;
            EXPECT_EQ(o.status, 0u);
            EXPECT_EQ(o.type, (DWORD)XADES_X_LONG_TYPE_1);
            EXPECT_TRUE(o.stampTimes);
            std::vector<std::string> asked = proxy.requests();
            EXPECT_TRUE(asked.empty())
                << asked.size()
                << " requests, the first: " << asked.front().substr(0, asked.front().find('\r'));
        }
    }
}

// The text between the first open tag `<name>` after `from` and its close tag.
struct Span {
    size_t begin, end;
};
Span content_of(const std::string& text, const std::string& name, size_t from = 0) {
    size_t open = text.find("<" + name + ">", from);
    EXPECT_NE(open, std::string::npos) << name;
    if (open == std::string::npos) {
        return {0, 0};
    }
    size_t begin = open + name.size() + 2;
    return {begin, text.find("</" + name + ">", begin)};
}

// The X Long Type 1 (signed by the signing side, which references OCSP responses only) with a
// reference to crl among its revocation references and its sig-and-refs time-stamp made again by
// tsa over them; the CRL value is not carried.
std::string with_crl_reference(const std::string& signed_, const capi_test::Bytes& crl,
                               const char* tsa) {
    BYTE hash[32];
    DWORD size = sizeof hash;
    EXPECT_TRUE(
        CryptHashCertificate(0, CALG_SHA_256, 0, crl.data(), (DWORD)crl.size(), hash, &size));
    const std::string ds = " xmlns:ds='http://www.w3.org/2000/09/xmldsig#'";
    const std::string crlRefs =
        "<CRLRefs><CRLRef><DigestAlgAndValue><ds:DigestMethod" + ds +
        " Algorithm='http://www.w3.org/2001/04/xmlenc#sha256'/><ds:DigestValue" + ds + ">" +
        xades_test::to_base64(capi_test::Bytes(hash, hash + size)) +
        "</ds:DigestValue></DigestAlgAndValue></CRLRef></CRLRefs>";
    std::string out = signed_;
    const Span refs = content_of(out, "CompleteRevocationRefs");
    out.insert(refs.begin, crlRefs);
    xmlDocPtr doc = xmlReadMemory(out.data(), (int)out.size(), nullptr, nullptr, 0);
    EXPECT_NE(doc, nullptr);
    if (doc == nullptr) {
        return out;
    }
    const std::string covered = xades_test::exclusive_c14n(
        doc, {"ds:SignatureValue", "xa:SignatureTimeStamp", "xa:CompleteCertificateRefsV2",
              "xa:CompleteRevocationRefs"});
    xmlFreeDoc(doc);
    const Span token =
        content_of(out, "EncapsulatedTimeStamp", out.find("<SigAndRefsTimeStampV2>"));
    out.replace(token.begin, token.end - token.begin,
                xades_test::to_base64(stamp_test::stamped(covered, tsa)));
    return out;
}

// The signature with crl carried in its RevocationValues as well.
std::string with_crl_value(const std::string& signed_, const capi_test::Bytes& crl) {
    std::string out = signed_;
    out.insert(content_of(out, "RevocationValues").begin,
               "<CRLValues><EncapsulatedCRLValue>" + xades_test::to_base64(crl) +
                   "</EncapsulatedCRLValue></CRLValues>");
    return out;
}

// An X Long Type 1 whose revocation references name a CRL: its CRL reference resolves among the
// values it carries or among the CRLs of the caller's store, for the signature and for each of its
// time-stamps alike (each time-stamp's evidence takes the signature's references in), and is
// refused as not found where neither holds the CRL.
TEST(XadesVerifySigned, XLongType1CrlReferenceResolvesInTheCallersStoreToo) {
    add_to_store(L"Root", "root-rsa");
    const KeyCase& k = kSigners[3];
    capi_test::Store extra = capi_test::memory_store();
    ASSERT_TRUE(CertAddCertificateContextToStore(extra.get(), capi_test::cert("inter-rsa").get(),
                                                 CERT_STORE_ADD_ALWAYS, nullptr));
    const std::string signed_ = sign(k, XADES_X_LONG_TYPE_1 | XML_XADES_SIGNATURE_TYPE_ENVELOPED,
                                     kDocument, "tsa-rsa", extra.get());
    ASSERT_FALSE(signed_.empty());
    const capi_test::Bytes crl = capi_test::pki("inter-rsa.crl");
    const std::string referenced = with_crl_reference(signed_, crl, "tsa-rsa");
    capi_test::Store callers = capi_test::memory_store();
    ASSERT_TRUE(CertAddCRLContextToStore(callers.get(), capi_test::crl("inter-rsa").get(),
                                         CERT_STORE_ADD_ALWAYS, nullptr));
    struct Case {
        const char* name;
        std::string signature;
        HCERTSTORE store;
        bool ok;
    };
    const Case cases[] = {
        {"the CRL carried", with_crl_value(referenced, crl), nullptr, true},
        {"the CRL in the caller's store", referenced, callers.get(), true},
        {"the CRL nowhere", referenced, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = verify(c.signature, nullptr, c.store);
        EXPECT_EQ(o.ok, c.ok ? TRUE : FALSE)
            << std::hex << o.error << " status " << std::dec << o.status;
        if (c.ok) {
            EXPECT_EQ(o.status, 0u);
            EXPECT_EQ(o.type, (DWORD)XADES_X_LONG_TYPE_1);
            EXPECT_TRUE(o.stampTimes);
        } else {
            EXPECT_EQ(o.error, 0x80070490u) << std::hex << o.error;
            EXPECT_EQ(o.status, 4u);  // at the signature's own evidence
        }
    }
}

// ---- the signer of a time-stamp token ----------------------------------------------------------

using sid_edit::SidForm;
using sid_edit::SidNaming;
using xades_test::from_base64;
using xades_test::to_base64;

// The token of a XAdES-T whose sid is edited to name another certificate than the one its
// signing-certificate attribute names has two signers, as a CMS signature would: the evidence
// extraction the CAdES verification uses refuses it at the signature time-stamp stage with
// CRYPT_E_SIGNER_NOT_FOUND (before, the token was only found invalid: E_INVALIDARG). The token
// with its sid rewritten to name the authority verifies.
TEST(XadesVerifySigned, ATimeStampTokenWhoseSidNamesAnotherCertificateIsRefused) {
    trust_test_pki();
    const std::string document = kDocument;
    struct Family {
        const KeyCase& signer;
        const char* tsa;
        const char* other;  // a certificate of the test PKI that did not sign the token
    };
    const Family families[] = {{kSigners[1], "tsa-gost", "signer-gost2012-256"},
                               {kSigners[3], "tsa-rsa", "signer-rsa"}};
    for (const Family& f : families) {
        std::string signed_ =
            sign(f.signer, XADES_T | XML_XADES_SIGNATURE_TYPE_ENVELOPED, document, f.tsa);
        ASSERT_FALSE(signed_.empty());
        const std::string open = "EncapsulatedTimeStamp";
        size_t tag = signed_.find(open);
        ASSERT_NE(tag, std::string::npos);
        size_t begin = signed_.find('>', tag) + 1;
        size_t end = signed_.find('<', begin);
        ASSERT_NE(end, std::string::npos);
        const sid_edit::Bytes token = from_base64(signed_.substr(begin, end - begin));
        ASSERT_FALSE(token.empty());
        // The token reader takes a sid in the issuerAndSerialNumber form only.
        for (bool toOther : {false, true}) {
            SCOPED_TRACE(std::string(f.tsa) +
                         (toOther ? " another certificate" : " the authority"));
            capi_test::Cert named = capi_test::cert(toOther ? f.other : f.tsa);
            std::string edited = signed_;
            edited.replace(begin, end - begin,
                           to_base64(sid_edit::WithFirstSignerSid(
                               token, SidNaming(named.get(), SidForm::IssuerSerial))));
            Outcome o = verify(edited);
            if (toOther) {
                EXPECT_FALSE(o.ok);
                EXPECT_EQ(o.error, (DWORD)CRYPT_E_SIGNER_NOT_FOUND) << std::hex << o.error;
                EXPECT_EQ(o.status, 3u);  // the signature time-stamp
            } else {
                EXPECT_TRUE(o.ok) << std::hex << o.error << " status " << std::dec << o.status;
                EXPECT_EQ(o.status, 0u);
            }
        }
    }
}

}  // namespace
