// Helpers of the RFC 3161 message tests: openssl ts as the independent authority and checker
// (replies, queries, their text forms, verification), and the TSA keys of the test PKI.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/ts.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "atl/atlexcept.h"
#include "msg_util.h"
#include "net_test_util.h"
#include "util/blob.h"

namespace tsp_token {

using Trovane::CBlob;

inline CBlob blob(const std::vector<unsigned char>& b) {
    return CBlob(b.data(), b.size());
}
inline CBlob text(const std::string& s) {
    return CBlob(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

template <class F>
HRESULT hresult(F f) {
    try {
        f();
    } catch (const ATL::CAtlException& e) {
        return e;
    }
    return S_OK;
}

inline std::string path(const std::string& name) {
    return trv_test::home() + "/" + name;
}
inline CBlob file(const std::string& name) {
    return blob(net_test::read_file(path(name)));
}
inline void write(const std::string& name, const CBlob& b) {
    FILE* f = std::fopen(path(name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(b.pbData(), 1, b.cbData(), f);
    std::fclose(f);
}

// stdout of an openssl command run in the test PKI.
inline std::string capture(const std::string& args) {
    return net_test::openssl_capture(args, false);
}

// "Name: value" lines of `openssl ts ... -text`; the hex dump after "Message data:" becomes the
// value of "Message data" (bytes as lower-case hex).
inline std::map<std::string, std::string> fields(const std::string& textForm) {
    std::map<std::string, std::string> out;
    std::istringstream in(textForm);
    std::string line;
    bool dump = false;
    while (std::getline(in, line)) {
        if (dump && line.size() > 4 && line.compare(0, 4, "    ") == 0) {
            size_t dash = line.find(" - ");
            std::string hex = line.substr(dash + 3, 48);
            for (char& c : hex) {
                c = c == '-' ? ' ' : c;
            }
            std::istringstream bytes(hex);
            std::string b;
            while (bytes >> b) {
                out["Message data"] += b;
            }
            continue;
        }
        dump = false;
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string key = line.substr(0, colon);
        std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
        if (key == "Message data") {
            dump = true;
            continue;
        }
        out.emplace(key, value);
    }
    return out;
}

inline std::string hex(const CBlob& b) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < b.cbData(); ++i) {
        out += digits[b.pbData()[i] >> 4];
        out += digits[b.pbData()[i] & 15];
    }
    return out;
}

// An INTEGER as openssl ts prints it ("0x" and the hexadecimal digits).
inline std::string integerText(const unsigned char* data, size_t n) {
    BIGNUM* bn = BN_bin2bn(data, static_cast<int>(n), nullptr);
    char* h = BN_bn2hex(bn);
    std::string out = std::string("0x") + h;
    OPENSSL_free(h);
    BN_free(bn);
    return out;
}
inline std::string integerText(uint32_t v) {
    unsigned char b[4] = {(unsigned char)(v >> 24), (unsigned char)(v >> 16),
                          (unsigned char)(v >> 8), (unsigned char)v};
    return integerText(b, 4);
}

// The text openssl gives an OID (its long name when it has one).
inline std::string oidName(const char* oid) {
    ASN1_OBJECT* o = OBJ_txt2obj(oid, 1);
    char buf[128] = {0};
    OBJ_obj2txt(buf, sizeof buf, o, 0);
    ASN1_OBJECT_free(o);
    return buf;
}

template <class F>
std::string printed(F print) {
    BIO* b = BIO_new(BIO_s_mem());
    print(b);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string out(p, static_cast<size_t>(n));
    BIO_free(b);
    return out;
}

// A GeneralizedTime text as openssl prints it.
inline std::string timeText(const char* genTime) {
    ASN1_GENERALIZEDTIME* t = ASN1_GENERALIZEDTIME_new();
    ASN1_GENERALIZEDTIME_set_string(t, genTime);
    std::string out = printed([&](BIO* b) { ASN1_GENERALIZEDTIME_print(b, t); });
    ASN1_GENERALIZEDTIME_free(t);
    return out;
}

// An encoded GeneralName as openssl prints it.
inline std::string nameText(const CBlob& encoded) {
    const unsigned char* p = encoded.pbData();
    GENERAL_NAME* g = d2i_GENERAL_NAME(nullptr, &p, static_cast<long>(encoded.cbData()));
    if (g == nullptr) {
        return "<bad name>";
    }
    // openssl ts prints a directory name in its one-line form.
    std::string out;
    if (g->type == GEN_DIRNAME) {
        char* line = X509_NAME_oneline(g->d.dirn, nullptr, 0);
        out = std::string("DirName:") + line;
        OPENSSL_free(line);
    } else {
        out = printed([&](BIO* b) { GENERAL_NAME_print(b, g); });
    }
    GENERAL_NAME_free(g);
    return out;
}

// The two authorities of the test PKI.
struct Tsa {
    const char* fam;         // "rsa", "gost"
    const char* cert;        // certificate name in the PKI
    const char* md;          // openssl digest name of the imprints
    const char* hashOid;     // its OID
    const char* certIdHash;  // hash of the signing-certificate attribute
    msg_test::SignerCase key;
};
const Tsa kTsas[] = {
    {"rsa",
     "tsa-rsa",
     "sha256",
     "2.16.840.1.101.3.4.2.1",
     "2.16.840.1.101.3.4.2.1",
     {"tsa-rsa", PROV_RSA_AES, L"Microsoft Enhanced RSA and AES Cryptographic Provider",
      "2.16.840.1.101.3.4.2.1", "sha256"}},
    {"gost",
     "tsa-gost",
     "md_gost12_256",
     "1.2.643.7.1.1.2.2",
     "1.3.14.3.2.26",
     {"tsa-gost", PROV_GOST_2012_256, nullptr, "1.2.643.7.1.1.2.2", "md_gost12_256"}},
};

// A query made by openssl ts for the data file (extra: more options), then its reply signed by
// the authority's section of the PKI's configuration. Returns the reply; the query stays in
// <name>.tsq, the bare token in <name>.tst.
inline CBlob opensslReply(const Tsa& t, const std::string& name, const std::string& extra) {
    std::string data = path("data.txt");
    write("data.txt", text("the data stamped"));
    EXPECT_TRUE(net_test::openssl("ts -query -data '" + data + "' -" + t.md + " -cert " + extra +
                                  " -out '" + path(name + ".tsq") + "'"));
    EXPECT_TRUE(net_test::openssl_tsa_reply(
        t.fam, "-queryfile '" + path(name + ".tsq") + "' -out '" + path(name + ".tsr") + "'"));
    net_test::openssl("ts -reply -in '" + path(name + ".tsr") + "' -token_out -out '" +
                      path(name + ".tst") + "'");
    return file(name + ".tsr");
}

}  // namespace tsp_token
