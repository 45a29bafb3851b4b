// SignedData both ways with openssl cms and the gost engine: what is signed here verifies there
// (GOST 2001, 2012-256, 2012-512, RSA with SHA-1 and SHA-2; attached and detached; with and without
// signed attributes; streamed and whole; several signers), and what openssl signs (with and without
// -cades, attached and detached, DER, -stream BER and the detached -stream S/MIME form) verifies
// here, whole and in small pieces.
#include <unistd.h>

#include "msg_util.h"

using namespace msg_test;

namespace {

const Bytes kContent = [] {
    Bytes b;
    for (int i = 0; i < 100000; ++i) {
        b.push_back((unsigned char)(i * 7 + (i >> 8)));
    }
    return b;
}();

bool openssl_verifies(const Bytes& msg, bool detached) {
    std::string m = temp_path("here.p7s");
    std::string d = temp_path("here.data");
    write_file(m, msg);
    write_file(d, kContent);
    std::string out = temp_path("here.out");
    // Both hierarchies, roots and intermediates, as trust anchors: the chains are not the point.
    std::string cas = temp_path("cas.pem");
    Bytes all = read_file(pki("roots.pem"));
    Bytes inter = read_file(pki("intermediates.pem"));
    all.insert(all.end(), inter.begin(), inter.end());
    write_file(cas, all);
    std::string args = "cms -verify -binary -inform DER -in " + m + " -CAfile " + cas +
                       " -purpose any -out " + out;
    if (detached) {
        args += " -content " + d;
    }
    return openssl(args) && read_file(out) == kContent;
}

// Decodes in pieces of `piece` bytes through a streaming decoder; returns the content handed out.
Bytes decode_pieces(const Bytes& msg, size_t piece, const Bytes* detached, PCCERT_CONTEXT cert) {
    Sink sink;
    CMSG_STREAM_INFO si = sink.info();
    Msg m(CryptMsgOpenToDecode(kEnc, detached ? CMSG_DETACHED_FLAG : 0, 0, 0, nullptr, &si));
    for (size_t i = 0; i < msg.size(); i += piece) {
        size_t n = std::min(piece, msg.size() - i);
        EXPECT_TRUE(CryptMsgUpdate(m.get(), msg.data() + i, (DWORD)n, i + n == msg.size()))
            << std::hex << CSP_GetLastError();
    }
    if (detached) {
        // The content follows the signature, in pieces too.
        for (size_t i = 0; i < detached->size(); i += 4096) {
            size_t n = std::min<size_t>(4096, detached->size() - i);
            EXPECT_TRUE(
                CryptMsgUpdate(m.get(), detached->data() + i, (DWORD)n, i + n == detached->size()));
        }
    } else {
        EXPECT_EQ(sink.finals, 1);
    }
    EXPECT_EQ(verify(m.get(), 0, cert), 0u);
    return sink.data;
}

TEST(MsgInterop, SignedHereVerifiesWithOpenssl) {
    CRYPT_ATTR_BLOB timeValue{15, (BYTE*)"\x17\x0d" "250601120000Z"};
    CRYPT_ATTRIBUTE signingTime{(LPSTR)szOID_RSA_signingTime, 1, &timeValue};
    for (const SignerCase& sc : kSigners) {
        Signer s(sc);
        for (int variant = 0; variant < 8; ++variant) {
            bool detached = variant & 1, attrs = variant & 2, stream = variant & 4;
            SCOPED_TRACE(std::string(sc.cert) + " detached=" + std::to_string(detached) +
                         " attrs=" + std::to_string(attrs) + " stream=" + std::to_string(stream));
            Bytes msg = sign({attrs ? s.info(1, &signingTime) : s.info()}, {s.cert_blob()},
                             kContent, detached, stream);
            EXPECT_TRUE(openssl_verifies(msg, detached));
            // And here, whole and in small pieces (indefinite lengths across updates when
            // streamed).
            Msg m = decode(msg, detached ? &kContent : nullptr);
            EXPECT_EQ(verify(m.get(), 0, s.cert.get()), 0u);
            if (stream) {
                Bytes out = decode_pieces(msg, 5, detached ? &kContent : nullptr, s.cert.get());
                EXPECT_EQ(out, detached ? Bytes() : kContent);
            }
        }
    }
}

TEST(MsgInterop, SeveralSignersVerifyWithOpenssl) {
    Signer gost(kSigners[1]), rsa(kSigners[3]), gost512(kSigners[2]);
    CRYPT_ATTR_BLOB timeValue{15, (BYTE*)"\x17\x0d" "250601120000Z"};
    CRYPT_ATTRIBUTE signingTime{(LPSTR)szOID_RSA_signingTime, 1, &timeValue};
    Bytes msg =
        sign({gost.info(1, &signingTime), rsa.info(1, &signingTime), gost512.info()},
             {gost.cert_blob(), rsa.cert_blob(), gost512.cert_blob()}, kContent, false, false);
    EXPECT_TRUE(openssl_verifies(msg, false));
    Msg m = decode(msg);
    EXPECT_EQ(dword_param(m.get(), CMSG_SIGNER_COUNT_PARAM), 3u);
    EXPECT_EQ(dword_param(m.get(), CMSG_CERT_COUNT_PARAM), 3u);
    // The encoding sorts the signers (DER SET OF): each is found by its certificate.
    for (const Signer* s : {&gost, &rsa, &gost512}) {
        EXPECT_TRUE(CryptMsgControl(m.get(), 0, CMSG_CTRL_VERIFY_SIGNATURE, s->cert->pCertInfo))
            << s->sc->cert << " " << std::hex << CSP_GetLastError();
    }
    // Another key of the same kind is a bad signature for every signer, never success.
    Cert other = capi_test::cert("tsa-gost");
    int bad = 0;
    for (DWORD i = 0; i < 3; ++i) {
        DWORD e = verify(m.get(), i, other.get());
        bad += e == (DWORD)NTE_BAD_SIGNATURE ? 1 : 0;
    }
    EXPECT_EQ(bad, 2);  // the 256-bit GOST signers; RSA fails on the key type
    EXPECT_FALSE(CryptMsgControl(m.get(), 0, CMSG_CTRL_VERIFY_SIGNATURE, other->pCertInfo));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_SIGNER_NOT_FOUND);
}

TEST(MsgInterop, RsaWithEveryDigestBothWays) {
    static const SignerCase kRsaDigests[] = {
        {"signer-rsa", PROV_RSA_AES, kSigners[3].provName, "1.3.14.3.2.26", "sha1"},
        {"signer-rsa", PROV_RSA_AES, kSigners[3].provName, "2.16.840.1.101.3.4.2.2", "sha384"},
        {"signer-rsa", PROV_RSA_AES, kSigners[3].provName, "2.16.840.1.101.3.4.2.3", "sha512"},
    };
    CRYPT_ATTR_BLOB timeValue{15, (BYTE*)"\x17\x0d" "250601120000Z"};
    CRYPT_ATTRIBUTE signingTime{(LPSTR)szOID_RSA_signingTime, 1, &timeValue};
    std::string data = temp_path("rsa.data");
    write_file(data, kContent);
    for (const SignerCase& sc : kRsaDigests) {
        SCOPED_TRACE(sc.opensslMd);
        Signer s(sc);
        Bytes msg = sign({s.info(1, &signingTime)}, {s.cert_blob()}, kContent, false, false);
        EXPECT_TRUE(openssl_verifies(msg, false));
        std::string out = temp_path("rsa.p7s");
        ASSERT_TRUE(openssl("cms -sign -binary -nodetach -in " + data + " -signer " +
                            pki("signer-rsa.pem") + " -inkey " + pki("signer-rsa.key.pem") +
                            " -md " + sc.opensslMd + " -outform DER -out " + out));
        Msg m = decode(read_file(out));
        EXPECT_EQ(verify(m.get(), 0, s.cert.get()), 0u);
        Bytes cms = param(m.get(), CMSG_CMS_SIGNER_INFO_PARAM);
        EXPECT_STREQ(
            reinterpret_cast<const CMSG_CMS_SIGNER_INFO*>(cms.data())->HashAlgorithm.pszObjId,
            sc.hashOid);
    }
}

TEST(MsgInterop, OpensslSignedVerifiesHere) {
    std::string data = temp_path("ossl.data");
    write_file(data, kContent);
    for (const SignerCase& sc : kSigners) {
        Cert cert = capi_test::cert(sc.cert);
        for (int variant = 0; variant < 8; ++variant) {
            bool detached = variant & 1, cades = variant & 2, stream = variant & 4;
            SCOPED_TRACE(std::string(sc.cert) + " detached=" + std::to_string(detached) +
                         " cades=" + std::to_string(cades) + " stream=" + std::to_string(stream));
            std::string out = temp_path("ossl.p7s");
            std::string args = "cms -sign -binary -in " + data + " -signer " +
                               pki(std::string(sc.cert) + ".pem") + " -inkey " +
                               pki(std::string(sc.cert) + ".key.pem") + " -md " + sc.opensslMd +
                               " -outform DER -out " + out;
            args += detached ? "" : " -nodetach";
            args += cades ? " -cades" : "";
            args += stream ? " -stream" : "";
            if (detached && stream) {
                // DER output of -stream always carries the content; the detached streamed form
                // is S/MIME multipart/signed, whose signature part is taken out as it stands.
                std::string mime = temp_path("ossl.smime");
                args.replace(args.find("-outform DER -out " + out), std::string::npos,
                             "-outform SMIME -out " + mime);
                ASSERT_TRUE(openssl(args)) << read_file(temp_path("openssl.log")).data();
                args = "cms -cmsout -inform SMIME -in " + mime + " -outform DER -out " + out;
            }
            ASSERT_TRUE(openssl(args)) << read_file(temp_path("openssl.log")).data();
            Bytes msg = read_file(out);
            if (stream && !detached) {
                EXPECT_EQ(msg[1], 0x80);  // indefinite-length BER
            }
            Msg m = decode(msg, detached ? &kContent : nullptr);
            EXPECT_EQ(verify(m.get(), 0, cert.get()), 0u);
            if (!detached) {
                EXPECT_EQ(param(m.get(), CMSG_CONTENT_PARAM), kContent);
            }
            Bytes streamed = decode_pieces(msg, 7, detached ? &kContent : nullptr, cert.get());
            if (!detached) {
                EXPECT_EQ(streamed, kContent);
            }
            // Re-encoded as DER here, the message still verifies with openssl.
            Bytes der = param(m.get(), CMSG_ENCODED_MESSAGE);
            EXPECT_TRUE(openssl_verifies(der, detached));
        }
    }
}

}  // namespace
