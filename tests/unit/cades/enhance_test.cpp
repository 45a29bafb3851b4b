// Enhancement of signatures made by openssl cms -cades to CAdES-T, -X Long Type 1 and -A against
// the local time-stamp, OCSP and CRL services: openssl verifies the result and the stamps, the
// evidence attributes are those RFC 5126 and EN 319 122-1 define, their hashes equal openssl dgst
// over the objects, and a failing service or a revoked signer leaves the message as it was.
#include <algorithm>
#include <map>
#include <sstream>

#include "cades/stamp/archive.h"
#include "cades/stamp/ats_hash_index.h"
#include "cades/stamp/timestamp.h"
#include "cades_test_util.h"
#include "der_edit.h"
#include "pki_paths.h"
#include "tsp/service_addresses.h"

using namespace msg_test;

namespace {

const Bytes kData = {'E', 'n', 'h', 'a', 'n', 'c', 'e', ' ', 'm', 'e', '\n'};

struct Family {
    const char* signer;
    const char* md;    // openssl digest name of the signer's and the stamps' hash
    const char* hash;  // its OID
    const char* tsa;   // urls.txt name of the time-stamping authority
};
const Family kGost = {"signer-gost2012-256", "md_gost12_256", "1.2.643.7.1.1.2.2", "tsa-gost"};
const Family kRsa = {"signer-rsa", "sha256", "2.16.840.1.101.3.4.2.1", "tsa-rsa"};

class CadesEnhance : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("CADES_TEST_TRACE") != nullptr) {
            support_registry_set_long("\\config\\trace\\Level", 0x7F);
        }
        for (const char* root : {"root-gost", "root-rsa"}) {
            capi_test::add_to_store(L"Root", root);
        }
        for (const char* inter : {"inter-gost", "inter-rsa"}) {
            capi_test::add_to_store(L"CA", inter);
        }
    }

    // A CAdES-BES signature by openssl cms -sign -cades over kData, attached.
    static Bytes openssl_bes(const Family& f, const char* signer = nullptr) {
        std::string name = signer != nullptr ? signer : f.signer;
        std::string in = temp_path("data.txt"), out = temp_path(name + ".p7s");
        write_file(in, kData);
        EXPECT_TRUE(openssl("cms -sign -binary -cades -nodetach -in " + in + " -signer " +
                            pki(name + ".pem") + " -inkey " + pki(name + ".key.pem") + " -md " +
                            f.md + " -outform DER -out " + out))
            << read_file(temp_path("openssl.log")).data();
        return read_file(out);
    }

    static bool openssl_verifies(const Bytes& msg) {
        return cades_test::openssl_cms_verifies("enh", msg, nullptr, kData);
    }

    // Enhances signer 0 of the encoded message; the message's new encoding, or the old one
    // (with ok false) when the call failed.
    static Bytes enhance(const Bytes& msg, _CADES_SIGN_PARA& para, bool& ok, DWORD& error) {
        Msg m = decode(msg);
        ok = CadesMsgEnhanceSignature(m.get(), 0, &para) != FALSE;
        error = ok ? 0 : CSP_GetLastError();
        return param(m.get(), CMSG_ENCODED_MESSAGE);
    }
};

struct Para {
    std::wstring tsa;
    _CADES_SERVICE_CONNECTION_PARA service{};
    _CADES_SIGN_PARA sign{};
    explicit Para(DWORD type, const std::wstring& address) : tsa(address) {
        service.dwSize = sizeof service;
        service.wszUri = tsa.c_str();
        sign.dwSize = sizeof sign;
        sign.dwCadesType = type;
        sign.pTspConnectionPara = &service;
    }
};

std::wstring wide(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

// OID -> number of attributes of signer 0's unsigned attributes.
std::map<std::string, int> unsigned_types(const Bytes& msg) {
    std::map<std::string, int> out;
    Msg m = decode(msg);
    DWORD n = 0;
    if (!CryptMsgGetParam(m.get(), CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0, nullptr, &n)) {
        return out;
    }
    Bytes b = param(m.get(), CMSG_SIGNER_UNAUTH_ATTR_PARAM);
    const auto* attrs = reinterpret_cast<const CRYPT_ATTRIBUTES*>(b.data());
    for (DWORD i = 0; i < attrs->cAttr; ++i) {
        out[attrs->rgAttr[i].pszObjId] += 1;
    }
    return out;
}

// The single value of signer 0's (last) unsigned attribute of a type.
Bytes unsigned_value(const Bytes& msg, const char* oid, DWORD signer = 0) {
    Msg m = decode(msg);
    Bytes b = param(m.get(), CMSG_SIGNER_UNAUTH_ATTR_PARAM, signer);
    const auto* attrs = reinterpret_cast<const CRYPT_ATTRIBUTES*>(b.data());
    Bytes value;
    for (DWORD i = 0; i < attrs->cAttr; ++i) {
        if (strcmp(attrs->rgAttr[i].pszObjId, oid) == 0 && attrs->rgAttr[i].cValue == 1) {
            value.assign(attrs->rgAttr[i].rgValue[0].pbData,
                         attrs->rgAttr[i].rgValue[0].pbData + attrs->rgAttr[i].rgValue[0].cbData);
        }
    }
    return value;
}

// OID -> number of "object:" lines of openssl cms -cmsout -print that name it.
std::map<std::string, int> openssl_printed_objects(const Bytes& msg) {
    std::map<std::string, int> out;
    std::string in = temp_path("print.p7s"), text = temp_path("print.txt");
    write_file(in, msg);
    EXPECT_TRUE(openssl("cms -cmsout -print -inform DER -in " + in + " -out " + text));
    Bytes printed = read_file(text);
    std::istringstream lines(std::string(printed.begin(), printed.end()));
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find("object: ");
        if (at == std::string::npos) {
            continue;
        }
        std::string name = line.substr(at + 8);
        size_t open = name.rfind('(');
        // "name (oid)", or the bare OID for a type openssl has no name for.
        out[open != std::string::npos ? name.substr(open + 1, name.size() - open - 2) : name] += 1;
    }
    return out;
}

Bytes dgst(const char* md, const Bytes& data) {
    std::string in = temp_path("dgst.in"), out = temp_path("dgst.out");
    write_file(in, data);
    EXPECT_TRUE(openssl(std::string("dgst -") + md + " -binary -out " + out + " " + in));
    return read_file(out);
}

// The OCTET STRING contents of a DER SEQUENCE OF OCTET STRING.
std::vector<Bytes> octets_of(const Bytes& seq) {
    std::vector<Bytes> out;
    for (const Bytes& e : der_edit::elements(seq)) {
        ASN1TagInfo info;
        EXPECT_EQ(rtReadTLV(e.data(), e.size(), &info), 0);
        out.emplace_back(e.begin() + (long)info.headerLength, e.end());
    }
    return out;
}

// Every certificate hash of a CompleteCertificateRefs value (otherHash algorithm-and-value form).
std::vector<Bytes> ref_hashes(const Bytes& refs) {
    std::vector<Bytes> out;
    for (const Bytes& otherCertId : der_edit::elements(refs)) {
        Bytes otherHash = der_edit::elements(otherCertId)[0];
        std::vector<Bytes> algAndValue = der_edit::elements(otherHash);
        out.push_back(octets_of(der_edit::constructed(0x30, {algAndValue[1]}))[0]);
    }
    return out;
}

TEST_F(CadesEnhance, OpensslBesToEachFormCarriesWhatTheStandardsDefine) {
    struct Row {
        DWORD type;
        std::map<std::string, int> attrs;
    };
    const std::map<std::string, int> xl = {{kOidSignatureTimeStamp, 1}, {kOidCompleteCertRefs, 1},
                                           {kOidCompleteRevRefs, 1},    {kOidCertValues, 1},
                                           {kOidRevValues, 1},          {kOidCadesCTimeStamp, 1}};
    std::map<std::string, int> a = xl;
    a[kOidArchiveTimeStampV3] = 1;
    const Row rows[] = {
        {CADES_T, {{kOidSignatureTimeStamp, 1}}}, {CADES_X_LONG_TYPE_1, xl}, {CADES_A, a}};
    for (const Family* f : {&kGost, &kRsa}) {
        Bytes bes = openssl_bes(*f);
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(f->signer) + " form 0x" + std::to_string(r.type));
            Para p(r.type, wide(trv_test::peer_url(f->tsa)));
            bool ok = false;
            DWORD error = 0;
            Bytes out = enhance(bes, p.sign, ok, error);
            ASSERT_TRUE(ok) << std::hex << error;
            EXPECT_EQ(unsigned_types(out), r.attrs);
            std::map<std::string, int> printed = openssl_printed_objects(out);
            for (const auto& attr : r.attrs) {
                EXPECT_EQ(printed[attr.first], attr.second) << attr.first;
            }
            EXPECT_TRUE(openssl_verifies(out)) << read_file(temp_path("openssl.log")).data();
            std::string file = temp_path("enh.der");
            write_file(file, out);
            EXPECT_TRUE(openssl("asn1parse -inform DER -in " + file));

            // The signature time-stamp's imprint is over the signature value.
            Msg m = decode(out);
            Bytes signature = param(m.get(), CMSG_ENCRYPTED_DIGEST);
            std::string data = temp_path("sigvalue.bin"), token = temp_path("token.der");
            write_file(data, signature);
            write_file(token, unsigned_value(out, kOidSignatureTimeStamp));
            std::string chain = temp_path("tsa-chain.pem");
            Bytes pem = read_file(pki(std::string(f->tsa) + ".chain.pem"));
            write_file(chain, pem);
            if (r.type == CADES_T) {
                EXPECT_TRUE(openssl("ts -verify -token_in -in " + token + " -data " + data +
                                    " -CAfile " + pki("roots.pem") + " -untrusted " +
                                    pki("intermediates.pem")))
                    << read_file(temp_path("openssl.log")).data();
                continue;
            }
            // References: every hash is openssl dgst of one certificate of certificate-values,
            // and the signer's own certificate is not referenced.
            std::vector<Bytes> values = der_edit::elements(unsigned_value(out, kOidCertValues));
            std::vector<Bytes> digests;
            for (const Bytes& c : values) {
                digests.push_back(dgst(f->md, c));
            }
            Bytes signerDigest = dgst(f->md, read_file(pki(std::string(f->signer) + ".der")));
            std::vector<Bytes> refs = ref_hashes(unsigned_value(out, kOidCompleteCertRefs));
            EXPECT_EQ(refs.size() + 1, values.size());
            for (const Bytes& h : refs) {
                EXPECT_NE(std::find(digests.begin(), digests.end(), h), digests.end());
                EXPECT_NE(h, signerDigest);
            }
            EXPECT_EQ(der_edit::elements(unsigned_value(out, kOidCompleteRevRefs)).size(),
                      values.size());
            if (r.type != CADES_A) {
                continue;
            }
            // The archive token's ats-hash-index-v3: one hash per certificate of the message,
            // openssl dgst over its bytes as the message holds them.
            Bytes archive = unsigned_value(out, kOidArchiveTimeStampV3);
            ASSERT_FALSE(archive.empty());
            Bytes index = unsigned_value(archive, kOidAtsHashIndexV3);
            ASSERT_FALSE(index.empty());
            // Beside it, its authority's references and values, as in the other stamps.
            std::map<std::string, int> tokenAttrs = unsigned_types(archive);
            for (const char* oid :
                 {kOidCompleteCertRefs, kOidCompleteRevRefs, kOidCertValues, kOidRevValues}) {
                EXPECT_EQ(tokenAttrs[oid], 1) << oid;
            }
            std::vector<Bytes> parts = der_edit::elements(index);
            ASSERT_EQ(parts.size(), f == &kRsa ? 3u : 4u);
            std::vector<Bytes> certHashes = octets_of(parts[parts.size() - 3]);
            DWORD count = dword_param(m.get(), CMSG_CERT_COUNT_PARAM);
            ASSERT_EQ(certHashes.size(), count);
            for (DWORD i = 0; i < count; ++i) {
                EXPECT_EQ(certHashes[i], dgst(f->md, param(m.get(), CMSG_CERT_PARAM, i))) << i;
            }
            EXPECT_EQ(octets_of(parts[parts.size() - 1]).size(), 6u);
        }
    }
}

TEST_F(CadesEnhance, FailuresLeaveTheMessageAsItWas) {
    const std::string base = trv_test::peer_url("base");
    const std::wstring tsa = wide(trv_test::peer_url(kGost.tsa));
    Bytes bes = openssl_bes(kGost);
    Para toT(CADES_T, tsa);
    bool ok = false;
    DWORD error = 0;
    Bytes cadesT = enhance(bes, toT.sign, ok, error);
    ASSERT_TRUE(ok) << std::hex << error;
    Bytes revoked = openssl_bes(kGost, "revoked-gost");

    // A proxy nobody listens on stops every OCSP request; the time-stamp service is reached
    // directly (its own proxy setting, present and null, takes the place of the OCSP one).
    std::wstring deadProxy = L"http://127.0.0.1:9";
    _CADES_PROXY_PARA ocspDown{sizeof ocspDown, deadProxy.c_str(), nullptr};

    struct Case {
        const char* name;
        const Bytes* msg;
        DWORD type;
        std::wstring tsa;
        bool ocspDown;
    };
    const Case cases[] = {
        {"TSA down, BES to T", &bes, CADES_T, wide(base + "/status/503"), false},
        {"TSA down, BES to X Long Type 1", &bes, CADES_X_LONG_TYPE_1, wide(base + "/garbage"),
         false},
        {"TSA down, T to X Long Type 1", &cadesT, CADES_X_LONG_TYPE_1, wide(base + "/status/503"),
         false},
        {"OCSP down, BES to X Long Type 1", &bes, CADES_X_LONG_TYPE_1, tsa, true},
        {"OCSP down, T to A", &cadesT, CADES_A, tsa, true},
        {"revoked signer, BES to X Long Type 1", &revoked, CADES_X_LONG_TYPE_1, tsa, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Para p(c.type, c.tsa);
        if (c.ocspDown) {
            p.service.wszProxyUri = nullptr;  // present: no proxy for the time-stamp service
            p.sign.pProxyPara = &ocspDown;
        }
        Msg m = decode(*c.msg);
        Bytes before = param(m.get(), CMSG_ENCODED_MESSAGE);
        EXPECT_FALSE(CadesMsgEnhanceSignature(m.get(), 0, &p.sign));
        EXPECT_NE(CSP_GetLastError(), 0u);
        EXPECT_EQ(param(m.get(), CMSG_ENCODED_MESSAGE), before);
    }
}

TEST_F(CadesEnhance, FormsAlreadyPresentAndRefusals) {
    const std::wstring tsa = wide(trv_test::peer_url(kRsa.tsa));
    Bytes bes = openssl_bes(kRsa);
    Para toA(CADES_A, tsa);
    bool ok = false;
    DWORD error = 0;
    Bytes cadesA = enhance(bes, toA.sign, ok, error);
    ASSERT_TRUE(ok) << std::hex << error;

    struct Case {
        const char* name;
        const Bytes* msg;
        DWORD type;
        BOOL result;
        DWORD error;
    };
    const Case cases[] = {
        {"BES asked for BES", &bes, CADES_BES, TRUE, 0},
        {"A asked for T", &cadesA, CADES_T, TRUE, 0},
        {"A asked for X Long Type 1", &cadesA, CADES_DISABLE_REDUNDANCY | CADES_X_LONG_TYPE_1, TRUE,
         0},
        {"both flags", &bes, CADES_DISABLE_REDUNDANCY | CADES_USE_OCSP_AUTHORIZED_POLICY | CADES_T,
         FALSE, (DWORD)E_INVALIDARG},
        {"unknown form", &bes, 0x1D, FALSE, (DWORD)E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Para p(c.type, tsa);
        Msg m = decode(*c.msg);
        Bytes before = param(m.get(), CMSG_ENCODED_MESSAGE);
        EXPECT_EQ(CadesMsgEnhanceSignature(m.get(), 0, &p.sign), c.result);
        if (!c.result) {
            EXPECT_EQ(CSP_GetLastError(), c.error);
        }
        EXPECT_EQ(param(m.get(), CMSG_ENCODED_MESSAGE), before);
    }

    // A CAdES-A signer asked for CAdES-A again: its archive stamp gets its authority's evidence
    // anew and a second archive stamp, with its own authority's evidence, follows it.
    Bytes twice = enhance(cadesA, toA.sign, ok, error);
    ASSERT_TRUE(ok) << std::hex << error;
    EXPECT_EQ(unsigned_types(twice)[kOidArchiveTimeStampV3], 2);
    EXPECT_TRUE(openssl_verifies(twice));
    Msg m = decode(twice);
    Bytes b = param(m.get(), CMSG_SIGNER_UNAUTH_ATTR_PARAM);
    const auto* attrs = reinterpret_cast<const CRYPT_ATTRIBUTES*>(b.data());
    std::vector<Bytes> archives;
    for (DWORD i = 0; i < attrs->cAttr; ++i) {
        if (strcmp(attrs->rgAttr[i].pszObjId, kOidArchiveTimeStampV3) == 0) {
            archives.emplace_back(
                attrs->rgAttr[i].rgValue[0].pbData,
                attrs->rgAttr[i].rgValue[0].pbData + attrs->rgAttr[i].rgValue[0].cbData);
        }
    }
    // DER puts the attributes in order of their encodings: which is which is told by content.
    ASSERT_EQ(archives.size(), 2u);
    int refreshed = 0;
    for (const Bytes& token : archives) {
        refreshed += unsigned_types(token)[kOidCertValues];
        EXPECT_FALSE(unsigned_value(token, kOidAtsHashIndexV3).empty());
    }
    EXPECT_EQ(refreshed, 2);
}

TEST_F(CadesEnhance, CertificateListedTwiceAndServiceClockBehind) {
    const std::string base = trv_test::peer_url("base");
    const std::wstring tsa = wide(trv_test::peer_url(kRsa.tsa));
    Msg m = decode(openssl_bes(kRsa));
    Bytes cert = read_file(pki(std::string(kRsa.signer) + ".der"));
    CRYPT_DATA_BLOB again{(DWORD)cert.size(), cert.data()};
    ASSERT_TRUE(CryptMsgControl(m.get(), 0, CMSG_CTRL_ADD_CERT, &again));
    Bytes twice = param(m.get(), CMSG_ENCODED_MESSAGE);

    // Stamped once per distinct certificate.
    Para toA(CADES_A, tsa);
    bool ok = false;
    DWORD error = 0;
    Bytes cadesA = enhance(twice, toA.sign, ok, error);
    ASSERT_TRUE(ok) << std::hex << error;
    Bytes index =
        unsigned_value(unsigned_value(cadesA, kOidArchiveTimeStampV3), kOidAtsHashIndexV3);
    std::vector<Bytes> parts = der_edit::elements(index);
    ASSERT_EQ(parts.size(), 3u);
    Msg a = decode(cadesA);
    EXPECT_EQ(octets_of(parts[0]).size(), dword_param(a.get(), CMSG_CERT_COUNT_PARAM) - 1);

    // A new archive stamp from a service whose clock is behind the latest stamp is refused, and
    // the CAdES-C time-stamp refreshed before it does not stay either.
    Para toX(CADES_X_LONG_TYPE_1, tsa);
    Bytes xl = enhance(openssl_bes(kRsa), toX.sign, ok, error);
    ASSERT_TRUE(ok) << std::hex << error;
    Para behind(CADES_A, wide(base + "/bad/tsa-time-shift/tsa/rsa"));
    Msg x = decode(xl);
    Bytes before = param(x.get(), CMSG_ENCODED_MESSAGE);
    EXPECT_FALSE(CadesMsgEnhanceSignature(x.get(), 0, &behind.sign));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)CADES_E_ARCHIVE_TS_TOO_EARLY);
    EXPECT_EQ(param(x.get(), CMSG_ENCODED_MESSAGE), before);
}

TEST_F(CadesEnhance, EveryWayInAndAllSigners) {
    const std::wstring tsa = wide(trv_test::peer_url(kRsa.tsa));
    // Two signers, one of them revoked.
    std::string in = temp_path("data.txt"), out = temp_path("two.p7s");
    write_file(in, kData);
    ASSERT_TRUE(openssl("cms -sign -binary -cades -nodetach -in " + in + " -signer " +
                        pki("signer-rsa.pem") + " -inkey " + pki("signer-rsa.key.pem") +
                        " -signer " + pki("revoked-rsa.pem") + " -inkey " +
                        pki("revoked-rsa.key.pem") + " -md sha256 -outform DER -out " + out));
    Bytes two = read_file(out);

    Para toT(CADES_T, tsa);
    CADES_ENHANCE_MESSAGE_PARA enhance{sizeof enhance, kEnc, &toT.sign};
    PCRYPT_DATA_BLOB blob = nullptr;
    ASSERT_TRUE(CadesEnhanceMessageAll(&enhance, two.data(), (DWORD)two.size(), &blob))
        << std::hex << CSP_GetLastError();
    Bytes both(blob->pbData, blob->pbData + blob->cbData);
    CadesFreeBlob(blob);
    for (DWORD i = 0; i < 2; ++i) {
        EXPECT_FALSE(unsigned_value(both, kOidSignatureTimeStamp, i).empty()) << i;
    }
    EXPECT_TRUE(openssl_verifies(both));

    // The revoked signer fails CAdES-X Long Type 1: neither signer keeps anything.
    Para toX(CADES_X_LONG_TYPE_1, tsa);
    Msg m = decode(two);
    Bytes before = param(m.get(), CMSG_ENCODED_MESSAGE);
    EXPECT_FALSE(CadesMsgEnhanceSignatureAll(m.get(), &toX.sign));
    EXPECT_NE(CSP_GetLastError(), 0u);
    EXPECT_EQ(param(m.get(), CMSG_ENCODED_MESSAGE), before);

    // One signer through the encoded form; an index beyond the signers leaves the blob pointer.
    enhance.pCadesSignPara = &toT.sign;
    ASSERT_TRUE(CadesEnhanceMessage(&enhance, 1, two.data(), (DWORD)two.size(), &blob));
    Bytes one(blob->pbData, blob->pbData + blob->cbData);
    CadesFreeBlob(blob);
    Msg oneMsg = decode(one);
    int stamped = 0;
    for (DWORD i = 0; i < 2; ++i) {
        DWORD n = 0;
        if (CryptMsgGetParam(oneMsg.get(), CMSG_SIGNER_UNAUTH_ATTR_PARAM, i, nullptr, &n)) {
            stamped += unsigned_value(one, kOidSignatureTimeStamp, i).empty() ? 0 : 1;
        }
    }
    EXPECT_EQ(stamped, 1);
    blob = nullptr;
    EXPECT_FALSE(CadesEnhanceMessage(&enhance, 2, two.data(), (DWORD)two.size(), &blob));
    EXPECT_NE(CSP_GetLastError(), 0u);
    EXPECT_EQ(blob, nullptr);
    EXPECT_FALSE(CadesEnhanceMessage(nullptr, 0, two.data(), (DWORD)two.size(), &blob));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
}

TEST_F(CadesEnhance, ServiceAddressListFailsOver) {
    const std::string base = trv_test::peer_url("base");
    const std::string good = trv_test::peer_url(kGost.tsa);
    Bytes bes = openssl_bes(kGost);
    const std::string lists[] = {
        base + "/status/503::::" + good,
        "::::" + base + "/garbage::::::::" + good + "::::",
        base + "/ocsp-error/2::::" + good,             // an answer that is no time-stamp response
        base + "/bad/tsa-reject/tsa/gost::::" + good,  // a rejection, no token
        base + "/bad/tsa-imprint-wrong/tsa/gost::::" + good,
    };
    for (const std::string& list : lists) {
        SCOPED_TRACE(list);
        Para p(CADES_T, wide(list));
        bool ok = false;
        DWORD error = 0;
        Bytes out = enhance(bes, p.sign, ok, error);
        EXPECT_TRUE(ok) << std::hex << error;
        EXPECT_EQ(unsigned_types(out)[kOidSignatureTimeStamp], 1);
    }
    using Trovane::PKI::TSP::Client::SplitServiceAddresses;
    struct Split {
        const wchar_t* list;
        std::list<std::wstring> pieces;
    };
    const Split splits[] = {
        {nullptr, {}},
        {L"", {}},
        {L"A", {L"A"}},
        {L"A::::", {L"A"}},
        {L"::::A", {L"A"}},
        {L"A::::A::::B", {L"A", L"B"}},
        {L"A::::::::B:::::C", {L"A", L"B", L":C"}},
    };
    for (const Split& s : splits) {
        EXPECT_EQ(SplitServiceAddresses(s.list), s.pieces) << (s.list ? s.list : L"(null)");
    }
}

}  // namespace
