// Real objects for the value-class tests: files of the test PKI, and objects made here by the
// openssl command line (with the gost engine of the test PKI's configuration).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "asn1data/asn1data.h"
#include "asn1rt/asn1rt.h"
#include "pki_paths.h"
#include "test_home.h"
#include "util/blob.h"

namespace asn1sys {

inline Trovane::CBlob fileBlob(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Trovane::CBlob(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

inline Trovane::CBlob pkiBlob(const std::string& name) {
    Trovane::CBlob b = fileBlob(trv_test::pki_file(name));
    EXPECT_FALSE(b.empty()) << "missing test PKI file " << name;
    return b;
}

// Runs `openssl <args>` in the test home with the test PKI's configuration; false on failure.
inline bool openssl(const std::string& args) {
    std::string cmd = "cd '" + trv_test::home() + "' && OPENSSL_CONF='" +
                      trv_test::pki_file("openssl.cnf") + "' openssl " + args + " >/dev/null 2>&1";
    bool ok = std::system(cmd.c_str()) == 0;
    EXPECT_TRUE(ok) << cmd;
    return ok;
}

inline std::string homeFile(const std::string& name) {
    return trv_test::home() + "/" + name;
}

inline void writeFile(const std::string& name, const std::string& text) {
    std::ofstream(homeFile(name)) << text;
}

// The DER of structure s of type T (a member of a decoded structure).
template <class T, class C>
Trovane::CBlob derOf(T& s) {
    ASN1BEREncodeBuffer buf;
    C coder(buf, s);
    int n = coder.encode();
    EXPECT_GT(n, 0);
    return n > 0 ? Trovane::CBlob(buf.getMsgPtr(), (size_t)n) : Trovane::CBlob();
}

// The Extensions of an encoded certificate.
inline Trovane::CBlob certExtensions(const Trovane::CBlob& cert) {
    ASN1BERDecodeBuffer buf(cert.pbData(), cert.cbData());
    asn1data::ASN1T_Certificate c{};
    asn1data::ASN1C_Certificate coder(buf, c);
    EXPECT_GE(coder.decode(), 0);
    return derOf<asn1data::ASN1T_Extensions, asn1data::ASN1C_Extensions>(
        c.tbsCertificate.extensions);
}

// The extnValue of the first extension with the OID in an encoded certificate.
inline Trovane::CBlob certExtension(const Trovane::CBlob& cert, const char* oid) {
    ASN1BERDecodeBuffer buf(cert.pbData(), cert.cbData());
    asn1data::ASN1T_Certificate c{};
    asn1data::ASN1C_Certificate coder(buf, c);
    EXPECT_GE(coder.decode(), 0);
    ASN1OBJID want{};
    rtOidFromText(oid, &want);
    for (size_t i = 0; i < rtSeqOfCount(c.tbsCertificate.extensions); ++i) {
        auto* e = rtSeqOfAt<asn1data::ASN1T_Extension>(c.tbsCertificate.extensions, i);
        if (e->extnID == want) {
            return Trovane::CBlob(e->extnValue.data, e->extnValue.numocts);
        }
    }
    ADD_FAILURE() << "no extension " << oid;
    return Trovane::CBlob();
}

// The signed attributes (SET OF Attribute) and the SignerInfo of the first signer of a CMS
// SignedData given as a ContentInfo.
struct SignerParts {
    Trovane::CBlob signedAttributes;
    Trovane::CBlob signerInfo;
    Trovane::CBlob signedData;
};
inline SignerParts firstSigner(const Trovane::CBlob& cms) {
    SignerParts parts;
    ASN1BERDecodeBuffer buf(cms.pbData(), cms.cbData());
    asn1data::ASN1T_ContentInfo ci{};
    asn1data::ASN1C_ContentInfo ciCoder(buf, ci);
    EXPECT_GE(ciCoder.decode(), 0);
    parts.signedData = Trovane::CBlob(ci.content.data, ci.content.numocts);
    ASN1BERDecodeBuffer sdBuf(ci.content.data, ci.content.numocts);
    asn1data::ASN1T_SignedData sd{};
    asn1data::ASN1C_SignedData sdCoder(sdBuf, sd);
    EXPECT_GE(sdCoder.decode(), 0);
    auto* si = rtSeqOfAt<asn1data::ASN1T_SignerInfo>(sd.signerInfos, 0);
    parts.signedAttributes =
        derOf<asn1data::ASN1T_SignedAttributes, asn1data::ASN1C_SignedAttributes>(si->signedAttrs);
    parts.signerInfo = derOf<asn1data::ASN1T_SignerInfo, asn1data::ASN1C_SignerInfo>(*si);
    return parts;
}

}  // namespace asn1sys
