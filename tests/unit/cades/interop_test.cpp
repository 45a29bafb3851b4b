// Signatures as other producers write them: openssl cms in its variants (streamed BER, PEM and
// S/MIME, detached, digests and padding modes, key identifiers, several signers, no certificates,
// no attributes), and small DER edits for what other libraries emit and openssl cannot be told to
// write. `openssl cms -verify` is the independent checker of which of them are valid.
#include <algorithm>
#include <functional>
#include <optional>

#include "cades/verify/verify.h"
#include "cades_test_util.h"
#include "der_edit.h"
#include "ocsp/policy.h"
#include "ocsp_test_util.h"
#include "test_home.h"
#include "tsp/client.h"

using namespace msg_test;

namespace {

const HRESULT kOk = S_OK;
const HRESULT kNotFound = (HRESULT)0x80070490;

// Large enough that streamed output splits it into several OCTET STRING pieces.
const Bytes kData = [] {
    Bytes b(10000);
    for (size_t i = 0; i < b.size(); ++i) {
        b[i] = (unsigned char)(i * 7 + 3);
    }
    return b;
}();

using cades_test::Info;

// The OCSP policy is read per request in this program, so that a test may deny a responder
// (and take the CRL path) for one signature.
void readOcspPolicyPerRequest() {
    support_registry_set_bool(ocsp_test::policy_path("LegacyPolicyReading").c_str(), 1);
}
const bool kOcspPolicyPerRequest = trv_test::each_home(&readOcspPolicyPerRequest);

// ---- DER edits

using Edit = std::function<Bytes(const Bytes&)>;

// The value with the element at path (indices of nested elements, negative from the end)
// replaced by what edit makes of it; definite lengths around it written again.
Bytes At(const Bytes& der, std::vector<int> path, const Edit& edit) {
    std::function<Bytes(const Bytes&, size_t)> walk = [&](const Bytes& tlv, size_t depth) {
        if (depth == path.size()) {
            return edit(tlv);
        }
        std::vector<Bytes> parts = der_edit::elements(tlv);
        int i = path[depth] < 0 ? (int)parts.size() + path[depth] : path[depth];
        parts.at((size_t)i) = walk(parts.at((size_t)i), depth + 1);
        return der_edit::constructed(tlv[0], parts);
    };
    return walk(der, 0);
}

// ContentInfo: 1 [0] { SignedData }; SignedData: 0 version, 1 digests, 2 encap, ..., last the
// signer infos. SignerInfo: version, sid, digestAlg, [0] signed attrs, sigAlg, signature, [1].
const std::vector<int> kSignedData = {1, 0};
const std::vector<int> kFirstSigner = {1, 0, -1, 0};

std::vector<int> Path(std::vector<int> base, std::vector<int> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

Bytes Oid(const char* text) {
    CRYPT_ALGORITHM_IDENTIFIER alg{const_cast<LPSTR>(text), {0, nullptr}};
    DWORD n = 0;
    EXPECT_TRUE(CryptEncodeObject(kEnc, X509_ALGORITHM_IDENTIFIER, &alg, nullptr, &n));
    Bytes out(n);
    EXPECT_TRUE(CryptEncodeObject(kEnc, X509_ALGORITHM_IDENTIFIER, &alg, out.data(), &n));
    out.resize(n);
    return der_edit::elements(out).at(0);
}

// A value with this tag and content (definite length).
Bytes Primitive(unsigned char tag, const Bytes& content) {
    Bytes out = der_edit::constructed(0x30, {content});
    out[0] = tag;
    return out;
}

Bytes Attribute(const char* oid, std::vector<Bytes> values) {
    return der_edit::constructed(0x30, {Oid(oid), der_edit::constructed(0x31, values)});
}

// The eContent as a definite-length constructed OCTET STRING of three pieces, the last one
// itself constructed.
Bytes ChunkedContent(const Bytes& msg) {
    return At(msg, Path(kSignedData, {2, 1}), [](const Bytes& explicitTag) {
        Bytes octets = der_edit::elements(explicitTag).at(0);
        ASN1TagInfo t{};
        EXPECT_EQ(rtReadTLV(octets.data(), octets.size(), &t), 0);
        Bytes data(octets.begin() + (long)t.headerLength, octets.end());
        auto piece = [&](size_t from, size_t to) {
            return Primitive(0x04, Bytes(data.begin() + (long)from, data.begin() + (long)to));
        };
        size_t n = data.size();
        Bytes inner = der_edit::constructed(0x24, {piece(n / 2, 3 * n / 4), piece(3 * n / 4, n)});
        Bytes chunked = der_edit::constructed(0x24, {piece(0, n / 2), inner});
        return der_edit::constructed(0xA0, {chunked});
    });
}

// A streamed (indefinite-length) message without its eContent: a detached signature as streaming
// encoders write it (openssl cms -stream keeps the content even when asked for a detached one).
Bytes DetachIndefinite(const Bytes& msg) {
    const Bytes idData = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
    auto at = std::search(msg.begin(), msg.end(), idData.begin(), idData.end());
    EXPECT_NE(at, msg.end());
    size_t start = (size_t)(at - msg.begin()) + idData.size();
    ASN1TagInfo t{};
    EXPECT_EQ(rtReadTLV(msg.data() + start, msg.size() - start, &t), 0);
    EXPECT_EQ(msg[start], 0xA0);
    EXPECT_EQ(msg[start + 1], 0x80);
    Bytes out(msg.begin(), msg.begin() + (long)start);
    out.insert(out.end(), msg.begin() + (long)(start + t.totalLength), msg.end());
    return out;
}

// The first signer's element that follows its signed attributes (the signature algorithm).
Edit SignatureAlgorithm(const char* oid) {
    return [oid](const Bytes& msg) {
        return At(msg, kFirstSigner, [oid](const Bytes& signer) {
            std::vector<Bytes> parts = der_edit::elements(signer);
            size_t i = parts.at(3)[0] == 0xA0 ? 4 : 3;
            parts.at(i) = der_edit::constructed(0x30, {Oid(oid), {0x05, 0x00}});
            return der_edit::constructed(0x30, parts);
        });
    };
}

// Zero octets after the message, as it comes out of the room a PDF container reserves for it.
Edit ZeroPadded(size_t n) {
    return [n](const Bytes& msg) {
        Bytes out = msg;
        out.resize(msg.size() + n, 0x00);
        return out;
    };
}

Bytes SignedDataVersion3(const Bytes& msg) {
    return At(msg, Path(kSignedData, {0}), [](const Bytes&) { return Bytes{0x02, 0x01, 0x03}; });
}

// Unsigned attributes added to the first signer (it has none).
Edit Unsigned(std::vector<Bytes> attrs) {
    return [attrs](const Bytes& msg) {
        return At(msg, kFirstSigner, [&](const Bytes& signer) {
            std::vector<Bytes> parts = der_edit::elements(signer);
            parts.push_back(der_edit::constructed(0xA1, attrs));
            return der_edit::constructed(0x30, parts);
        });
    };
}

// The first signer's signed attributes changed by edit (a list of whole Attributes) and signed
// again by openssl with the RSA test signer's key.
Edit Resigned(const char* md, std::function<void(std::vector<Bytes>&)> edit,
              const char* signerName = "signer-rsa") {
    return [md, edit, signerName](const Bytes& msg) {
        return At(msg, kFirstSigner, [&](const Bytes& signer) {
            std::vector<Bytes> parts = der_edit::elements(signer);
            std::vector<Bytes> attrs = der_edit::elements(parts.at(3));
            edit(attrs);
            std::sort(attrs.begin(), attrs.end());  // DER order of the SET OF
            Bytes set = der_edit::constructed(0x31, attrs);
            std::string in = temp_path("attrs.der"), out = temp_path("attrs.sig");
            write_file(in, set);
            EXPECT_TRUE(openssl(std::string("dgst -") + md + " -sign " +
                                pki(std::string(signerName) + ".key.pem") + " -binary -out " + out +
                                " " + in));
            Bytes sig = read_file(out);
            parts[3] = set;
            parts[3][0] = 0xA0;
            parts[5] = Primitive(0x04, sig);
            return der_edit::constructed(0x30, parts);
        });
    };
}

// The first signer's signed attributes sent in reverse order or in an indefinite length, the
// signature left as it was (over their DER form), or made again over the form sent.
enum class Sent { Reversed, Indefinite };
Edit SignedAttributesSent(Sent form, bool resign) {
    return [form, resign](const Bytes& msg) {
        return At(msg, kFirstSigner, [&](const Bytes& signer) {
            std::vector<Bytes> parts = der_edit::elements(signer);
            std::vector<Bytes> attrs = der_edit::elements(parts.at(3));
            if (form == Sent::Reversed) {
                std::reverse(attrs.begin(), attrs.end());
                parts[3] = der_edit::constructed(0xA0, attrs);
            } else {
                parts[3] = der_edit::indefinite(0xA0, attrs);
            }
            if (resign) {
                Bytes set = parts[3];
                set[0] = 0x31;
                std::string in = temp_path("attrs.der"), out = temp_path("attrs.sig");
                write_file(in, set);
                EXPECT_TRUE(openssl("dgst -sha256 -sign " + pki("signer-rsa.key.pem") +
                                    " -binary -out " + out + " " + in));
                parts[5] = Primitive(0x04, read_file(out));
            }
            return der_edit::constructed(0x30, parts);
        });
    };
}

// The value with every length written in the long form (0x82 and two octets): BER, not DER.
Bytes LongLengths(const Bytes& tlv) {
    Bytes content;
    if (tlv[0] & 0x20) {
        for (const Bytes& e : der_edit::elements(tlv)) {
            Bytes l = LongLengths(e);
            content.insert(content.end(), l.begin(), l.end());
        }
    } else {
        ASN1TagInfo t{};
        EXPECT_EQ(rtReadTLV(tlv.data(), tlv.size(), &t), 0);
        content.assign(tlv.begin() + (long)t.headerLength, tlv.end());
    }
    Bytes out{tlv[0], 0x82, (unsigned char)(content.size() >> 8), (unsigned char)content.size()};
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// The first signer's issuer name (in its issuerAndSerialNumber) with long-form lengths.
Bytes SidIssuerLongLengths(const Bytes& msg) {
    return At(msg, Path(kFirstSigner, {1, 0}), LongLengths);
}

// An unsigned attribute whose Attribute, value SET and value use indefinite lengths, in an
// indefinite-length [1] after the signature.
Bytes UnsignedIndefinite(const Bytes& msg) {
    return At(msg, kFirstSigner, [](const Bytes& signer) {
        std::vector<Bytes> parts = der_edit::elements(signer);
        Bytes value = der_edit::indefinite(0x30, {Primitive(0x0C, {'x', 'y', 'z'})});
        Bytes attr = der_edit::indefinite(
            0x30, {Oid("1.2.643.100.999"), der_edit::indefinite(0x31, {value})});
        parts.push_back(der_edit::indefinite(0xA1, {attr}));
        return der_edit::constructed(0x30, parts);
    });
}

// A countersignature by another signer identified by its key identifier, written by openssl as
// a signer without signed attributes over the first signer's signature value.
Edit CountersignedByKeyId(const std::string& counter, const std::string& md) {
    return [counter, md](const Bytes& msg) {
        return At(msg, kFirstSigner, [&](const Bytes& signer) {
            std::vector<Bytes> parts = der_edit::elements(signer);
            ASN1TagInfo t{};
            EXPECT_EQ(rtReadTLV(parts.at(5).data(), parts[5].size(), &t), 0);
            std::string in = temp_path("sigvalue.bin"), out = temp_path("counter.p7s");
            write_file(in, Bytes(parts[5].begin() + (long)t.headerLength, parts[5].end()));
            EXPECT_TRUE(openssl("cms -sign -binary -noattr -keyid -nocerts -md " + md +
                                " -signer " + pki(counter + ".pem") + " -inkey " +
                                pki(counter + ".key.pem") + " -in " + in + " -outform DER -out " +
                                out));
            Bytes counterMsg = read_file(out);
            std::vector<Bytes> signedData =
                der_edit::elements(der_edit::elements(der_edit::elements(counterMsg).at(1)).at(0));
            Bytes counterSigner = der_edit::elements(signedData.back()).at(0);
            parts.push_back(
                der_edit::constructed(0xA1, {Attribute("1.2.840.113549.1.9.6", {counterSigner})}));
            return der_edit::constructed(0x30, parts);
        });
    };
}

// The encapsulated content taken out: a detached signature over the same content.
Bytes Detach(const Bytes& msg) {
    return At(msg, Path(kSignedData, {2}), [](const Bytes& encap) {
        return der_edit::constructed(0x30, {der_edit::elements(encap).at(0)});
    });
}

const char kSigningCertV1[] = "1.2.840.113549.1.9.16.2.12";
const char kSigningCertV2[] = "1.2.840.113549.1.9.16.2.47";
const char kSignatureTimeStamp[] = "1.2.840.113549.1.9.16.2.14";

// The signing-certificate attribute's first ESSCertID without its IssuerSerial.
void DropIssuerSerial(std::vector<Bytes>& attrs) {
    for (Bytes& a : attrs) {
        std::vector<Bytes> parts = der_edit::elements(a);
        if (parts[0] != Oid(kSigningCertV1) && parts[0] != Oid(kSigningCertV2)) {
            continue;
        }
        a = At(a, {1, 0, 0, 0}, [](const Bytes& certId) {
            std::vector<Bytes> fields = der_edit::elements(certId);
            EXPECT_EQ(fields.back()[0], 0x30);  // issuerSerial
            fields.pop_back();
            return der_edit::constructed(0x30, fields);
        });
        return;
    }
    ADD_FAILURE() << "no signing-certificate attribute";
}

// ---- the producers

enum class Out { Der, Pem, Smime };

// The base64 body of a PEM or S/MIME text, decoded as it stands.
Bytes Unarmour(const Bytes& text, Out out) {
    std::string s(text.begin(), text.end());
    size_t from = 0, to = s.size();
    if (out == Out::Pem) {
        from = s.find('\n', s.find("-----BEGIN")) + 1;
        to = s.find("-----END");
    } else {
        from = s.find("\n\n");
        from = from == std::string::npos ? s.find("\r\n\r\n") + 4 : from + 2;
    }
    std::string body = s.substr(from, to - from);
    DWORD n = 0;
    EXPECT_TRUE(CryptStringToBinaryA(body.c_str(), (DWORD)body.size(), CRYPT_STRING_BASE64, nullptr,
                                     &n, nullptr, nullptr));
    Bytes der(n);
    EXPECT_TRUE(CryptStringToBinaryA(body.c_str(), (DWORD)body.size(), CRYPT_STRING_BASE64,
                                     der.data(), &n, nullptr, nullptr));
    der.resize(n);
    return der;
}

struct Row {
    const char* name;
    std::vector<std::string> signers;  // test PKI names
    std::string args;                  // openssl cms -sign options
    Edit edit;                         // applied to what openssl wrote (DER)
    DWORD type;
    bool opensslOk;             // what openssl cms -verify says
    HRESULT ours;               // S_OK: valid; otherwise the error it fails with
    bool certsInStore = false;  // the signer's certificate given beside the message
    Out out = Out::Der;
    bool contentRemoved = false;         // by the edit: the content is given beside
    std::optional<HRESULT> byHash = {};  // verified against a hash, when not as above
};

class CadesInterop : public ::testing::Test {
protected:
    void SetUp() override { ocsp_test::install_test_pki_trust(); }

    // Files made once for the suite, outside the tests' homes.
    static std::string Made(const std::string& name) {
        return trv_test::scratch_dir() + "/cades-interop-" + name;
    }

    static void SetUpTestSuite() {
        write_file(Made("data.bin"), kData);
        // Every CA as trusted for openssl, which takes no separate untrusted intermediates here.
        Bytes ca = read_file(pki("roots.pem")), inter = read_file(pki("intermediates.pem"));
        Bytes printable = read_file(pki("chain-ps.pem"));
        ca.insert(ca.end(), inter.begin(), inter.end());
        ca.insert(ca.end(), printable.begin(), printable.end());
        write_file(Made("ca.pem"), ca);
        // An ECDSA signer under the RSA intermediate: a key type the library does not verify.
        std::string ec = Made("signer-ec");
        ASSERT_TRUE(openssl("ecparam -name prime256v1 -genkey -noout -out " + ec + ".key.pem"));
        ASSERT_TRUE(
            openssl("req -new -key " + ec + ".key.pem -subj /CN=ec-signer -out " + ec + ".csr"));
        ASSERT_TRUE(openssl("x509 -req -in " + ec + ".csr -CA " + pki("inter-rsa.pem") +
                            " -CAkey " + pki("inter-rsa.key.pem") +
                            " -set_serial 0x3001 -days 3650 -out " + ec + ".pem"));
    }

    static std::string Cert(const std::string& name) {
        return name == "signer-ec" ? Made(name) + ".pem" : pki(name + ".pem");
    }
    static std::string Key(const std::string& name) {
        return name == "signer-ec" ? Made(name) + ".key.pem" : pki(name + ".key.pem");
    }

    static bool Detached(const Row& r) {
        return r.contentRemoved || r.args.find("-nodetach") == std::string::npos;
    }

    static Bytes Produce(const Row& r) {
        std::string out = temp_path("row.p7s");
        std::string args = "cms -sign -binary -in " + Made("data.bin") + " -out " + out +
                           " -outform " +
                           (r.out == Out::Der   ? "DER"
                            : r.out == Out::Pem ? "PEM"
                                                : "SMIME");
        for (const std::string& s : r.signers) {
            args += " -signer " + Cert(s) + " -inkey " + Key(s);
        }
        EXPECT_TRUE(openssl(args + " " + r.args)) << read_file(temp_path("openssl.log")).data();
        Bytes msg = read_file(out);
        if (r.out != Out::Der) {
            msg = Unarmour(msg, r.out);
        }
        return r.edit ? r.edit(msg) : msg;
    }

    static bool OpensslVerifies(const Row& r, const Bytes& msg) {
        std::string in = temp_path("check.p7s");
        write_file(in, msg);
        std::string args = "cms -verify -binary -inform DER -in " + in + " -CAfile " +
                           Made("ca.pem") + " -out " + temp_path("check.out");
        if (Detached(r)) {
            args += " -content " + Made("data.bin");
        }
        if (r.certsInStore) {
            std::string certs = temp_path("signers.pem");
            Bytes all;
            for (const std::string& s : r.signers) {
                Bytes c = read_file(Cert(s));
                all.insert(all.end(), c.begin(), c.end());
            }
            write_file(certs, all);
            args += " -certfile " + certs;
        }
        return openssl(args);
    }

    struct Verdict {
        BOOL ok = FALSE;
        HRESULT error = S_OK;
        Info info;
        Bytes content;
    };

    // openssl's CAdES-BES of the family's signer made X Long Type 1 and its references edited.
    static void XLongType1References(const std::string& family);

    // Detached signatures also against the caller's hash of the content.
    static Verdict Ours(const Row& r, const Bytes& msg, DWORD index, bool byHash = false) {
        CRYPT_VERIFY_MESSAGE_PARA vp{};
        vp.cbSize = sizeof vp;
        vp.dwMsgAndCertEncodingType = kEnc;
        capi_test::Store store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
        for (const std::string& s : r.signers) {
            Bytes der = read_file(Cert(s));
            PCCERT_CONTEXT c = nullptr;
            DWORD n = 0;
            std::string pem(der.begin(), der.end());
            EXPECT_TRUE(CryptStringToBinaryA(pem.c_str(), (DWORD)pem.size(),
                                             CRYPT_STRING_BASE64HEADER, nullptr, &n, nullptr,
                                             nullptr));
            Bytes raw(n);
            EXPECT_TRUE(CryptStringToBinaryA(pem.c_str(), (DWORD)pem.size(),
                                             CRYPT_STRING_BASE64HEADER, raw.data(), &n, nullptr,
                                             nullptr));
            c = CertCreateCertificateContext(kEnc, raw.data(), n);
            EXPECT_NE(c, nullptr);
            CertAddCertificateContextToStore(store.get(), c, CERT_STORE_ADD_ALWAYS, nullptr);
            CertFreeCertificateContext(c);
        }
        CADES_VERIFICATION_PARA cvp{};
        cvp.dwSize = sizeof cvp;
        cvp.dwCadesType = r.type;
        cvp.hAdditionalStore = r.certsInStore ? store.get() : nullptr;
        CADES_VERIFY_MESSAGE_PARA para{sizeof para, &vp, &cvp};
        Verdict v;
        PCADES_VERIFICATION_INFO info = nullptr;
        if (byHash) {
            Msg m = decode(msg);
            Bytes algBuf = param(m.get(), CMSG_SIGNER_HASH_ALGORITHM_PARAM, index);
            auto* alg = reinterpret_cast<CRYPT_ALGORITHM_IDENTIFIER*>(algBuf.data());
            // A digest the platform lacks cannot be computed here: the host would pass some
            // hash of the content, and the signer's algorithm is what must be refused.
            const ALG_ID algId = CertOIDToAlgId(alg->pszObjId);
            Trovane::CBlob hash = algId != 0
                                      ? CadesUtils::CalculateHashBlob(
                                            Trovane::CBlob(kData.data(), kData.size()), algId)
                                      : Trovane::CBlob(Bytes(32, 0x5A).data(), 32);
            v.ok = CadesVerifyHash(&para, index, msg.data(), (DWORD)msg.size(), hash.pbData(),
                                   (DWORD)hash.cbData(), alg, &info);
        } else if (Detached(r)) {
            const BYTE* pieces[2] = {kData.data(), kData.data() + 4000};
            DWORD sizes[2] = {4000, (DWORD)kData.size() - 4000};
            v.ok = CadesVerifyDetachedMessage(&para, index, msg.data(), (DWORD)msg.size(), 2,
                                              pieces, sizes, &info);
        } else {
            PCRYPT_DATA_BLOB decoded = nullptr;
            v.ok = CadesVerifyMessage(&para, index, msg.data(), (DWORD)msg.size(), &decoded, &info);
            if (decoded != nullptr) {
                v.content.assign(decoded->pbData, decoded->pbData + decoded->cbData);
                CadesFreeBlob(decoded);
            }
        }
        v.error = v.ok ? S_OK : (HRESULT)CSP_GetLastError();
        v.info.reset(info);
        return v;
    }
};

TEST_F(CadesInterop, OtherProducersGetTheVerdictOpensslGives) {
    const std::string bes = " -nodetach -cades -md sha256";
    const Bytes unknownValue = {0x0C, 0x03, 'x', 'y', 'z'};
    const Row rows[] = {
        // BER as streaming encoders write it.
        {"indefinite lengths, content in pieces",
         {"signer-rsa"},
         bes + " -stream -indef",
         {},
         CADES_BES,
         true,
         kOk},
        {"indefinite lengths, content removed: detached",
         {"signer-rsa"},
         bes + " -stream -indef",
         DetachIndefinite,
         CADES_BES,
         true,
         kOk,
         false,
         Out::Der,
         true},
        {"streamed PEM",
         {"signer-gost2012-256"},
         "-nodetach -cades -md md_gost12_256 -stream",
         {},
         CADES_BES,
         true,
         kOk,
         false,
         Out::Pem},
        {"streamed S/MIME",
         {"signer-rsa"},
         bes + " -stream",
         {},
         CADES_BES,
         true,
         kOk,
         false,
         Out::Smime},
        {"content as nested constructed OCTET STRINGs",
         {"signer-rsa"},
         bes,
         ChunkedContent,
         CADES_BES,
         true,
         kOk},
        {"certificates and signer infos in indefinite-length sets",
         {"signer-rsa"},
         bes,
         [](const Bytes& m) {
             auto indefinite = [](const Bytes& set) {
                 return der_edit::indefinite(set[0], der_edit::elements(set));
             };
             return At(At(m, Path(kSignedData, {3}), indefinite), Path(kSignedData, {-1}),
                       indefinite);
         },
         CADES_BES,
         true,
         kOk},
        {"detached", {"signer-gost2012-512"}, "-cades -md md_gost12_512", {}, CADES_BES, true, kOk},
        {"zero octets after the message",
         {"signer-rsa"},
         bes,
         ZeroPadded(8192),
         CADES_BES,
         true,
         kOk},
        {"zero octets after a detached signature",
         {"signer-gost2012-256"},
         "-cades -md md_gost12_256",
         ZeroPadded(3),
         CADES_BES,
         true,
         kOk},

        // Digests and signature algorithms.
        {"SHA-1 digest, signing-certificate v1",
         {"signer-rsa"},
         " -nodetach -cades -md sha1",
         {},
         CADES_BES,
         true,
         kOk},
        {"SHA-384 digest, detached", {"signer-rsa"}, "-cades -md sha384", {}, CADES_BES, true, kOk},
        {"SHA-512 digest, signing-certificate v2 by SHA-512",
         {"signer-rsa"},
         " -nodetach -cades -md sha512",
         {},
         CADES_BES,
         true,
         kOk},
        {"RSA-PSS, default salt length",
         {"signer-rsa"},
         bes + " -keyopt rsa_padding_mode:pss",
         {},
         CADES_BES,
         true,
         kOk,
         false,
         Out::Der,
         false,
         NTE_BAD_ALGID},
        {"RSA-PSS, explicit salt length, SHA-512",
         {"signer-rsa"},
         " -nodetach -cades -md sha512 -keyopt rsa_padding_mode:pss -keyopt rsa_pss_saltlen:32",
         {},
         CADES_BES,
         true,
         kOk,
         false,
         Out::Der,
         false,
         NTE_BAD_ALGID},
        // RSA-PSS against a hash: the parameters are read in message mode only.
        {"RSA-PSS, detached",
         {"signer-rsa"},
         "-cades -md sha384 -keyopt rsa_padding_mode:pss -keyopt rsa_pss_saltlen:-1",
         {},
         CADES_BES,
         true,
         kOk,
         false,
         Out::Der,
         false,
         NTE_BAD_ALGID},
        {"sha256WithRSAEncryption as signature algorithm",
         {"signer-rsa"},
         bes,
         SignatureAlgorithm("1.2.840.113549.1.1.11"),
         CADES_BES,
         true,
         kOk},
        {"signature algorithm of another key type",
         {"signer-rsa"},
         bes,
         SignatureAlgorithm("1.2.643.7.1.1.3.2"),
         CADES_BES,
         false,
         NTE_BAD_ALGID},
        {"GOST R 34.10-2001 with GOST R 34.11-94",
         {"signer-gost2001"},
         "-nodetach -cades -md md_gost94",
         {},
         CADES_BES,
         true,
         kOk},
        {"GOST R 34.10-2012-256 with Streebog-256",
         {"signer-gost2012-256"},
         "-nodetach -cades -md md_gost12_256",
         {},
         CADES_BES,
         true,
         kOk},
        {"GOST R 34.10-2012-512 with Streebog-512",
         {"signer-gost2012-512"},
         "-nodetach -md md_gost12_512",
         {},
         PKCS7_TYPE,
         true,
         kOk},
        {"ECDSA signer: not supported", {"signer-ec"}, bes, {}, CADES_BES, true, NTE_BAD_ALGID},
        {"SHA3-256 digest: not supported",
         {"signer-rsa"},
         " -nodetach -cades -md sha3-256",
         {},
         CADES_BES,
         true,
         NTE_BAD_ALGID},

        // Signer identification and certificates.
        {"signer by subjectKeyIdentifier",
         {"signer-rsa"},
         bes + " -keyid",
         {},
         CADES_BES,
         true,
         kOk},
        {"signer's issuer name in long-form lengths",
         {"signer-rsa"},
         bes,
         SidIssuerLongLengths,
         CADES_BES,
         true,
         kOk},
        {"countersigned by a key identifier signer",
         {"signer-rsa"},
         bes,
         CountersignedByKeyId("signer-gost2012-256", "md_gost12_256"),
         CADES_BES,
         true,
         kOk},
        {"no certificates, signer given beside",
         {"signer-gost2012-256"},
         "-nodetach -cades -md md_gost12_256 -nocerts",
         {},
         CADES_BES,
         true,
         kOk,
         true},
        {"no certificates and none given",
         {"signer-rsa"},
         bes + " -nocerts",
         {},
         CADES_BES,
         false,
         kNotFound},
        {"two signers",
         {"signer-rsa", "signer-gost2012-256"},
         "-nodetach -cades",
         {},
         CADES_BES,
         true,
         kOk},
        {"no signed attributes, plain PKCS #7",
         {"signer-rsa"},
         "-nodetach -noattr -md sha256",
         {},
         PKCS7_TYPE,
         true,
         kOk},
        {"no signed attributes, as CAdES-BES",
         {"signer-rsa"},
         "-nodetach -noattr -md sha256",
         {},
         CADES_BES,
         true,
         CRYPT_E_NO_SIGNER},
        {"signing-certificate v2 without IssuerSerial",
         {"signer-rsa"},
         bes,
         Resigned("sha256", DropIssuerSerial),
         CADES_BES,
         true,
         kOk},
        {"signing-certificate v1 without IssuerSerial",
         {"signer-rsa"},
         " -nodetach -cades -md sha1",
         Resigned("sha1", DropIssuerSerial),
         CADES_BES,
         true,
         kOk},

        // What other libraries write.
        {"eContentType other than id-data",
         {"signer-rsa"},
         bes + " -econtent_type 1.2.840.113549.1.9.16.1.31",
         {},
         CADES_BES,
         true,
         kOk},
        {"SignedData version 3 over id-data",
         {"signer-rsa"},
         bes,
         SignedDataVersion3,
         CADES_BES,
         true,
         kOk},
        {"unknown signed attribute",
         {"signer-rsa"},
         bes,
         Resigned("sha256",
                  [&](std::vector<Bytes>& a) {
                      a.push_back(Attribute("1.2.643.100.999", {unknownValue}));
                  }),
         CADES_BES,
         true,
         kOk},
        {"unknown unsigned attribute",
         {"signer-rsa"},
         bes,
         Unsigned({Attribute("1.2.643.100.999", {unknownValue})}),
         CADES_BES,
         true,
         kOk},
        {"unsigned attribute with no value",
         {"signer-rsa"},
         bes,
         Unsigned({Attribute("1.2.643.100.999", {})}),
         CADES_BES,
         true,
         kOk},
        {"signature time-stamp with no value, as CAdES-BES",
         {"signer-rsa"},
         bes,
         Unsigned({Attribute(kSignatureTimeStamp, {})}),
         CADES_BES,
         true,
         kOk},
        {"signature time-stamp with no value, as CAdES-T",
         {"signer-rsa"},
         bes,
         Unsigned({Attribute(kSignatureTimeStamp, {})}),
         CADES_T,
         true,
         kNotFound},
        {"signing time twice",
         {"signer-rsa"},
         bes,
         Resigned("sha256",
                  [](std::vector<Bytes>& a) {
                      for (const Bytes& attr : std::vector<Bytes>(a)) {
                          if (der_edit::elements(attr)[0] == Oid(szOID_RSA_signingTime)) {
                              a.push_back(attr);
                          }
                      }
                  }),
         CADES_BES,
         false,
         HRESULT_FROM_WIN32(ERROR_BAD_FORMAT)},
        {"unsigned attribute in indefinite lengths",
         {"signer-rsa"},
         bes,
         UnsignedIndefinite,
         CADES_BES,
         true,
         kOk},
        {"signed attributes out of DER order, signed in DER order",
         {"signer-rsa"},
         bes,
         SignedAttributesSent(Sent::Reversed, false),
         CADES_BES,
         false,
         NTE_BAD_SIGNATURE},
        {"signed attributes out of DER order, signed as sent",
         {"signer-rsa"},
         bes,
         SignedAttributesSent(Sent::Reversed, true),
         CADES_BES,
         true,
         kOk},
        {"signed attributes in an indefinite length, signed as sent",
         {"signer-rsa"},
         bes,
         SignedAttributesSent(Sent::Indefinite, true),
         CADES_BES,
         false,
         kOk},
        {"an attribute certificate and another certificate format among the certificates",
         {"signer-rsa"},
         bes,
         [](const Bytes& m) {
             return At(m, Path(kSignedData, {3}), [](const Bytes& set) {
                 std::vector<Bytes> certs = der_edit::elements(set);
                 // [2] v2AttrCert and [3] other (a format OID and a value): opaque to a verifier
                 // that needs neither.
                 certs.push_back(der_edit::constructed(
                     0xA2, {der_edit::constructed(0x30, {Primitive(0x02, {0x01})}),
                            der_edit::constructed(0x30, {Oid("1.2.840.113549.1.1.11")}),
                            Primitive(0x03, {0x00, 0x5A})}));
                 certs.push_back(der_edit::constructed(
                     0xA3, {Oid("1.2.643.100.999"), Primitive(0x04, {0x01, 0x02})}));
                 return der_edit::constructed(set[0], certs);
             });
         },
         CADES_BES,
         true,
         kOk},
        {"SignedData version 1 with a key identifier signer",
         {"signer-rsa"},
         bes + " -keyid",
         [](const Bytes& m) {
             return At(m, Path(kSignedData, {0}), [](const Bytes&) { return Bytes{2, 1, 1}; });
         },
         CADES_BES,
         true,
         kOk},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Bytes msg = Produce(r);
        ASSERT_FALSE(msg.empty());
        EXPECT_EQ(OpensslVerifies(r, msg), r.opensslOk)
            << read_file(temp_path("openssl.log")).data();
        for (DWORD i = 0; i < r.signers.size(); ++i) {
            SCOPED_TRACE("signer " + std::to_string(i));
            Verdict v = Ours(r, msg, i);
            EXPECT_EQ(v.error, r.ours)
                << std::hex << v.error << " status " << (v.info ? v.info->dwStatus : 99);
            EXPECT_EQ(v.ok, r.ours == kOk);
            // Status 0 stands for verified: a failure names the stage it stopped at.
            if (!v.ok && v.info) {
                EXPECT_NE(v.info->dwStatus, 0u);
            }
            if (v.ok && !Detached(r)) {
                EXPECT_EQ(v.content, kData);
            }
            // The same signer against the content's hash, in the same signature made detached.
            Verdict h = Ours(r, Detached(r) ? msg : Detach(msg), i, true);
            EXPECT_EQ(h.error, r.byHash.value_or(r.ours))
                << "by hash " << std::hex << h.error << " status "
                << (h.info ? h.info->dwStatus : 99);
            if (!h.ok && h.info) {
                EXPECT_NE(h.info->dwStatus, 0u);
            }
            // A signer that verifies has a form, and it is the one it verified as.
            if (r.ours == kOk) {
                Msg m = decode(msg);
                DWORD type = 0;
                EXPECT_TRUE(CadesMsgGetType(m.get(), i, &type)) << std::hex << CSP_GetLastError();
                BOOL is = FALSE;
                EXPECT_TRUE(CadesMsgIsType(m.get(), i, r.type, &is))
                    << std::hex << CSP_GetLastError();
                EXPECT_TRUE(is) << std::hex << type;
            }
        }
    }
}

// ---- X Long Type 1 evidence as other producers write it -----------------------------------------

const char kCertRefs[] = "1.2.840.113549.1.9.16.2.21";
const char kRevRefs[] = "1.2.840.113549.1.9.16.2.22";
const char kCadesC[] = "1.2.840.113549.1.9.16.2.25";

Bytes ContentOf(const Bytes& tlv) {
    ASN1TagInfo t{};
    EXPECT_EQ(rtReadTLV(tlv.data(), tlv.size(), &t), 0);
    return Bytes(tlv.begin() + (long)t.headerLength, tlv.end());
}

// Every element of tlv, inner ones first, replaced by what f makes of it.
Bytes Map(const Bytes& tlv, const Edit& f) {
    if ((tlv[0] & 0x20) == 0) {
        return f(tlv);
    }
    std::vector<Bytes> parts = der_edit::elements(tlv);
    for (Bytes& p : parts) {
        p = Map(p, f);
    }
    return f(der_edit::constructed(tlv[0], parts));
}

// The message with the value of signer 0's unsigned attribute oid replaced by what f makes of it.
Bytes WithAttribute(const Bytes& msg, const char* oid, const Edit& f) {
    return At(msg, kFirstSigner, [&](const Bytes& signer) {
        std::vector<Bytes> parts = der_edit::elements(signer);
        std::vector<Bytes> attrs = der_edit::elements(parts.back());
        bool found = false;
        for (Bytes& a : attrs) {
            std::vector<Bytes> at = der_edit::elements(a);
            if (at[0] == Oid(oid)) {
                a = Attribute(oid, {f(der_edit::elements(at[1]).at(0))});
                found = true;
            }
        }
        EXPECT_TRUE(found) << oid;
        parts.back() = der_edit::constructed(0xA1, attrs);
        return der_edit::constructed(0x30, parts);
    });
}

// Hash algorithm identifiers of one OID written with NULL parameters.
Bytes NullParameters(const Bytes& value) {
    return Map(value, [](const Bytes& e) {
        if (e[0] != 0x30) {
            return e;
        }
        std::vector<Bytes> parts = der_edit::elements(e);
        for (const char* hash : {"2.16.840.1.101.3.4.2.1", "2.16.840.1.101.3.4.2.2",
                                 "2.16.840.1.101.3.4.2.3", "1.3.14.3.2.26"}) {
            if (parts.size() == 1 && parts[0] == Oid(hash)) {
                return der_edit::constructed(0x30, {parts[0], {0x05, 0x00}});
            }
        }
        return e;
    });
}

// Every PrintableString of the value (the names of the references) as a UTF8String.
Bytes Utf8Names(const Bytes& value) {
    return Map(value, [](const Bytes& e) {
        Bytes out = e;
        if (out[0] == 0x13) {
            out[0] = 0x0C;
        }
        return out;
    });
}

// OtherCertIDs without their optional issuerSerial.
Bytes WithoutIssuerSerial(const Bytes& certRefs) {
    std::vector<Bytes> ids = der_edit::elements(certRefs);
    for (Bytes& id : ids) {
        id = der_edit::constructed(0x30, {der_edit::elements(id).at(0)});
    }
    return der_edit::constructed(0x30, ids);
}

// The identifiers of one list of each CrlOcspRef ([0] CrlValidatedIDs, [1] OcspResponsesIDs)
// without their optional second field (crlIdentifier, ocspRepHash).
Bytes WithoutOptionalField(const Bytes& revRefs, unsigned char list) {
    std::vector<Bytes> refs = der_edit::elements(revRefs);
    for (Bytes& ref : refs) {
        std::vector<Bytes> parts = der_edit::elements(ref);
        for (Bytes& p : parts) {
            if (p[0] != list) {
                continue;
            }
            Bytes listId = der_edit::elements(p).at(0);
            std::vector<Bytes> ids = der_edit::elements(der_edit::elements(listId).at(0));
            for (Bytes& id : ids) {
                id = der_edit::constructed(0x30, {der_edit::elements(id).at(0)});
            }
            p = der_edit::constructed(
                list, {der_edit::constructed(0x30, {der_edit::constructed(0x30, ids)})});
        }
        ref = der_edit::constructed(0x30, parts);
    }
    return der_edit::constructed(0x30, refs);
}

Bytes WithoutOcspRepHash(const Bytes& revRefs) {
    return WithoutOptionalField(revRefs, 0xA1);
}

Bytes WithoutCrlIdentifier(const Bytes& revRefs) {
    return WithoutOptionalField(revRefs, 0xA0);
}

const char kRevValues[] = "1.2.840.113549.1.9.16.2.24";

// An OCSPResponse (successful, id-pkix-ocsp-basic) around a BasicOCSPResponse.
Bytes OcspResponseOf(const Bytes& basic) {
    const Bytes status = {0x0A, 0x01, 0x00};
    const Bytes basicType = {0x06, 0x09, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x01};
    return der_edit::constructed(
        0x30, {status, der_edit::constructed(
                           0xA0, {der_edit::constructed(
                                     0x30, {basicType, der_edit::constructed(0x04, {basic})})})});
}

// The BasicOCSPResponse with its responder's certificate (the family's delegated responder or
// root, whichever its byName responder id names) in its certs field, as responders send it; the
// signature does not cover that field.
Bytes WithResponderCertificate(const Bytes& basic, const std::string& family) {
    std::vector<Bytes> parts = der_edit::elements(basic);
    std::vector<Bytes> tbs = der_edit::elements(parts.at(0));
    const Bytes& responderId = tbs.at(tbs.at(0)[0] == 0xA0 ? 1 : 0);
    EXPECT_EQ(responderId[0], 0xA1);  // byName, as the local responders answer
    const Bytes name = der_edit::elements(responderId).at(0);
    for (const std::string& c : {"ocsp-" + family, "root-" + family}) {
        capi_test::Cert cert = capi_test::cert(c);
        if (capi_test::blob_bytes(cert->pCertInfo->Subject) == name) {
            parts.resize(3);
            Bytes der(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
            parts.push_back(der_edit::constructed(0xA0, {der_edit::constructed(0x30, {der})}));
            return der_edit::constructed(0x30, parts);
        }
    }
    ADD_FAILURE() << "no responder certificate";
    return basic;
}

// The OCSP values as a responder sends them (its certificate inside), their references' hashes
// over the BasicOCSPResponse so sent or over the OCSPResponse around it (whole).
Bytes ResponsesWithCertificates(const Bytes& x, const std::string& family, bool whole) {
    std::vector<std::pair<Bytes, Bytes>> changed;  // the value as it was, as it is sent
    Bytes out = WithAttribute(x, kRevValues, [&](const Bytes& values) {
        std::vector<Bytes> parts = der_edit::elements(values);
        for (Bytes& p : parts) {
            if (p[0] != 0xA1) {
                continue;
            }
            std::vector<Bytes> responses = der_edit::elements(der_edit::elements(p).at(0));
            for (Bytes& r : responses) {
                Bytes sent = WithResponderCertificate(r, family);
                changed.emplace_back(r, sent);
                r = sent;
            }
            p = der_edit::constructed(0xA1, {der_edit::constructed(0x30, responses)});
        }
        return der_edit::constructed(0x30, parts);
    });
    EXPECT_FALSE(changed.empty());
    return WithAttribute(out, kRevRefs, [&](const Bytes& refs) {
        Bytes r = refs;
        for (const auto& c : changed) {
            bool found = false;
            for (ALG_ID alg : {CALG_SHA_256, CALG_SHA1, CALG_SHA_384, CALG_SHA_512}) {
                auto hash = [alg](const Bytes& b) {
                    Trovane::CBlob h =
                        CadesUtils::CalculateHashBlob(Trovane::CBlob(b.data(), b.size()), alg);
                    return Bytes(h.pbData(), h.pbData() + h.cbData());
                };
                Bytes old = hash(c.first);
                auto at = std::search(r.begin(), r.end(), old.begin(), old.end());
                if (at != r.end()) {
                    Bytes now = hash(whole ? OcspResponseOf(c.second) : c.second);
                    std::copy(now.begin(), now.end(), at);
                    found = true;
                    break;
                }
            }
            EXPECT_TRUE(found) << "no reference hash of an OCSP value";
        }
        return r;
    });
}

// A new CAdES-C time-stamp of the local authority over the signature value and the signature
// time-stamp and reference attributes, as the edited references' producer would have got it.
Bytes Restamped(const Bytes& msg) {
    Bytes signer = msg;
    for (int i : kFirstSigner) {
        std::vector<Bytes> parts = der_edit::elements(signer);
        signer = parts.at(i < 0 ? parts.size() + i : (size_t)i);
    }
    std::vector<Bytes> parts = der_edit::elements(signer);
    Bytes data = ContentOf(parts.at(5));
    std::vector<Bytes> attrs = der_edit::elements(parts.back());
    for (const char* oid : {kSignatureTimeStamp, kCertRefs, kRevRefs}) {
        for (const Bytes& a : attrs) {
            if (der_edit::elements(a).at(0) == Oid(oid)) {
                Bytes c = ContentOf(a);
                data.insert(data.end(), c.begin(), c.end());
            }
        }
    }
    Trovane::PKI::TSP::Client::CRequest request;
    request.put_DataHashAlg("2.16.840.1.101.3.4.2.1");
    request.AddData(data.data(), (unsigned long)data.size());
    request.put_CertReq(true);
    std::string u = trv_test::peer_url("tsa-rsa");
    std::wstring url(u.begin(), u.end());
    request.put_TSAAddress(url.c_str());
    const Trovane::PKI::TSP::Client::CStamp& stamp = request.Send(false);
    unsigned long size = 0;
    stamp.Export(nullptr, &size);
    Bytes token(size);
    stamp.Export(token.data(), &size);
    token.resize(size);
    return WithAttribute(msg, kCadesC, [&](const Bytes&) { return token; });
}

// openssl's CAdES-BES of a test hierarchy's signer (PrintableString or escaped names), made X Long
// Type 1 by the library, then its references as other producers write them (the CAdES-C
// time-stamp made again over them): hash identifiers with NULL parameters, no issuerSerial, no
// ocspRepHash, names in another string type. Each verifies to stage 0 from the evidence it carries.
// Two shapes: the intermediate proved by its root's own OCSP answer (no CRL reference at all), and
// by its root's CRL (that responder denied by the OCSP policy), whose references the CRL rows edit.
void CadesInterop::XLongType1References(const std::string& family) {
    ASSERT_TRUE(IsLegacyPolicyReading());
    capi_test::Store root(
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root"));
    capi_test::Store ca(
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"CA"));
    ASSERT_TRUE(CertAddCertificateContextToStore(
        root.get(), capi_test::cert("root-" + family).get(), CERT_STORE_ADD_USE_EXISTING, nullptr));
    ASSERT_TRUE(CertAddCertificateContextToStore(ca.get(), capi_test::cert("inter-" + family).get(),
                                                 CERT_STORE_ADD_USE_EXISTING, nullptr));
    Row base{"X Long Type 1",
             {"signer-" + family},
             " -nodetach -cades -md sha256",
             {},
             CADES_X_LONG_TYPE_1,
             true,
             kOk};
    Bytes bes = Produce(base);
    std::wstring address;
    {
        std::string u = trv_test::peer_url("tsa-rsa");
        address.assign(u.begin(), u.end());
    }
    _CADES_SERVICE_CONNECTION_PARA service{};
    service.dwSize = sizeof service;
    service.wszUri = address.c_str();
    _CADES_SIGN_PARA para{};
    para.dwSize = sizeof para;
    para.dwCadesType = CADES_X_LONG_TYPE_1;
    para.pTspConnectionPara = &service;

    struct Case {
        const char* name;
        Edit edit;
        bool crl;  // edits CRL references only
    };
    const Case cases[] = {
        {"as the library writes them", nullptr, false},
        {"hash algorithms with NULL parameters",
         [](const Bytes& x) {
             return WithAttribute(WithAttribute(x, kCertRefs, NullParameters), kRevRefs,
                                  NullParameters);
         },
         false},
        {"certificate references without issuerSerial",
         [](const Bytes& x) { return WithAttribute(x, kCertRefs, WithoutIssuerSerial); }, false},
        {"OCSP references without ocspRepHash",
         [](const Bytes& x) { return WithAttribute(x, kRevRefs, WithoutOcspRepHash); }, false},
        {"CRL references without crlIdentifier",
         [](const Bytes& x) { return WithAttribute(x, kRevRefs, WithoutCrlIdentifier); }, true},
        {"issuer and responder names as UTF8String",
         [](const Bytes& x) {
             return WithAttribute(WithAttribute(x, kCertRefs, Utf8Names), kRevRefs, Utf8Names);
         },
         false},
        {"OCSP values with the responder's certificate, hashes over them",
         [&](const Bytes& x) { return ResponsesWithCertificates(x, family, false); }, false},
        {"OCSP values with the responder's certificate, hashes over the OCSPResponse",
         [&](const Bytes& x) { return ResponsesWithCertificates(x, family, true); }, false},
    };
    for (bool byCrl : {false, true}) {
        SCOPED_TRACE(byCrl ? "intermediate by its root's CRL" : "intermediate by its root's OCSP");
        Bytes xl;
        {
            std::optional<ocsp_test::ScopedPolicy> deny;
            if (byCrl) {
                deny.emplace(ocsp_test::ScopedPolicy::list(
                    "DeniedOCSPs", trv_test::peer_url("ocsp-root-" + family)));
            }
            Msg m = decode(bes);
            ASSERT_TRUE(CadesMsgEnhanceSignature(m.get(), 0, &para))
                << std::hex << CSP_GetLastError();
            xl = param(m.get(), CMSG_ENCODED_MESSAGE);
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Bytes msg = xl;
            if (c.edit) {
                msg = c.edit(xl);
                if (c.crl && !byCrl) {
                    EXPECT_EQ(msg, xl) << "a CRL reference where the root answered by OCSP";
                    continue;
                }
                ASSERT_NE(msg, xl);
                msg = Restamped(msg);
            }
            Verdict v = Ours(base, msg, 0);
            EXPECT_EQ(v.error, kOk)
                << std::hex << v.error << " status " << (v.info ? v.info->dwStatus : 99);
            EXPECT_TRUE(v.ok);
            EXPECT_EQ(v.content, kData);
        }
    }
}

TEST_F(CadesInterop, XLongType1ReferencesAsProducersWriteThem) {
    XLongType1References("ps");
}

// The same under a CA whose names hold every character RFC 4514 escapes and a Cyrillic value.
TEST_F(CadesInterop, XLongType1ReferencesWithEscapedNames) {
    XLongType1References("esc");
}

// The signing-certificate-v2 attribute as other producers write it, signed again with the signer's
// key: its hash algorithm with NULL parameters, its issuer in another string type than the
// certificate's (PrintableString there, UTF8String here).
TEST_F(CadesInterop, SigningCertificateV2AsProducersWriteIt) {
    capi_test::Store root(
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root"));
    capi_test::Store ca(
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"CA"));
    ASSERT_TRUE(CertAddCertificateContextToStore(root.get(), capi_test::cert("root-ps").get(),
                                                 CERT_STORE_ADD_USE_EXISTING, nullptr));
    ASSERT_TRUE(CertAddCertificateContextToStore(ca.get(), capi_test::cert("inter-ps").get(),
                                                 CERT_STORE_ADD_USE_EXISTING, nullptr));
    auto signingCert = [](const Edit& f) {
        return [f](std::vector<Bytes>& attrs) {
            for (Bytes& a : attrs) {
                std::vector<Bytes> at = der_edit::elements(a);
                if (at[0] == Oid(kSigningCertV2)) {
                    a = Attribute(kSigningCertV2, {f(der_edit::elements(at[1]).at(0))});
                }
            }
        };
    };
    // ESSCertIDv2 { hashAlgorithm (sha512 here: openssl writes it), certHash, issuerSerial }.
    const Row rows[] = {
        {"hash algorithm with NULL parameters",
         {"signer-ps"},
         " -nodetach -cades -md sha512",
         Resigned("sha512", signingCert(NullParameters), "signer-ps"),
         CADES_BES,
         true,
         kOk},
        {"issuer as UTF8String",
         {"signer-ps"},
         " -nodetach -cades -md sha256",
         Resigned("sha256", signingCert(Utf8Names), "signer-ps"),
         CADES_BES,
         true,
         kOk},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Bytes msg = Produce(r);
        EXPECT_TRUE(OpensslVerifies(r, msg)) << read_file(temp_path("openssl.log")).data();
        Verdict v = Ours(r, msg, 0);
        EXPECT_EQ(v.error, r.ours)
            << std::hex << v.error << " status " << (v.info ? v.info->dwStatus : 99);
    }
}

// ESSCertIDv2s with their hash algorithm written out (SHA-256 with NULL parameters) where the
// DEFAULT lets it be left out.
Bytes ExplicitSha256(const Bytes& signingCertificateV2) {
    std::vector<Bytes> parts = der_edit::elements(signingCertificateV2);
    std::vector<Bytes> ids = der_edit::elements(parts.at(0));
    for (Bytes& id : ids) {
        std::vector<Bytes> fields = der_edit::elements(id);
        if (fields.at(0)[0] == 0x04) {
            fields.insert(fields.begin(), der_edit::constructed(
                                              0x30, {Oid("2.16.840.1.101.3.4.2.1"), {0x05, 0x00}}));
        }
        id = der_edit::constructed(0x30, fields);
    }
    parts[0] = der_edit::constructed(0x30, ids);
    return der_edit::constructed(0x30, parts);
}

// A signature time-stamp whose authority writes its signing-certificate-v2 as many do: the
// hash algorithm written out with NULL parameters (the token signed again with the authority's
// key). The CAdES-T verifies.
TEST_F(CadesInterop, TimeStampSigningCertificateWithNullParameters) {
    Row base{"CAdES-T", {"signer-rsa"}, " -nodetach -cades -md sha256", {}, CADES_T, true, kOk};
    Msg m = decode(Produce(base));
    std::wstring address;
    {
        std::string u = trv_test::peer_url("tsa-rsa");
        address.assign(u.begin(), u.end());
    }
    _CADES_SERVICE_CONNECTION_PARA service{};
    service.dwSize = sizeof service;
    service.wszUri = address.c_str();
    _CADES_SIGN_PARA para{};
    para.dwSize = sizeof para;
    para.dwCadesType = CADES_T;
    para.pTspConnectionPara = &service;
    ASSERT_TRUE(CadesMsgEnhanceSignature(m.get(), 0, &para)) << std::hex << CSP_GetLastError();
    const Bytes t = param(m.get(), CMSG_ENCODED_MESSAGE);
    Edit tokenEdit = Resigned(
        "sha256",
        [](std::vector<Bytes>& attrs) {
            bool found = false;
            for (Bytes& a : attrs) {
                std::vector<Bytes> at = der_edit::elements(a);
                if (at[0] == Oid(kSigningCertV2)) {
                    a = Attribute(kSigningCertV2,
                                  {ExplicitSha256(der_edit::elements(at[1]).at(0))});
                    found = true;
                }
            }
            EXPECT_TRUE(found) << "the token has no signing-certificate-v2";
        },
        "tsa-rsa");
    Bytes edited = WithAttribute(t, kSignatureTimeStamp, tokenEdit);
    ASSERT_NE(edited, t);
    for (const Bytes& msg : {t, edited}) {
        Verdict v = Ours(base, msg, 0);
        EXPECT_EQ(v.error, kOk) << std::hex << v.error << " status "
                                << (v.info ? v.info->dwStatus : 99);
        EXPECT_TRUE(v.ok);
    }
}

// A countersignature of another producer (openssl, signer by key identifier, no signed
// attributes) verifies against the signer it countersigns, in DER and with both SignerInfos in
// indefinite lengths.
TEST_F(CadesInterop, CountersignatureInBerVerifies) {
    Row r{"countersigned",
          {"signer-rsa"},
          " -nodetach -cades -md sha256",
          CountersignedByKeyId("signer-gost2012-256", "md_gost12_256"),
          CADES_BES,
          true,
          kOk};
    Bytes msg = Produce(r);
    Bytes signer =
        der_edit::elements(
            der_edit::elements(der_edit::elements(der_edit::elements(msg).at(1)).at(0)).back())
            .at(0);
    std::vector<Bytes> parts = der_edit::elements(signer);
    Bytes counter =
        der_edit::elements(der_edit::elements(der_edit::elements(parts.back()).at(0)).at(1)).at(0);
    parts.pop_back();
    Bytes plainSigner = der_edit::constructed(0x30, parts);
    capi_test::Store store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    capi_test::Cert counterCert = capi_test::cert("signer-gost2012-256");
    ASSERT_TRUE(CertAddCertificateContextToStore(store.get(), counterCert.get(),
                                                 CERT_STORE_ADD_ALWAYS, nullptr));
    CADES_VERIFICATION_PARA cvp{};
    cvp.dwSize = sizeof cvp;
    cvp.hAdditionalStore = store.get();
    cvp.dwCadesType = PKCS7_TYPE;
    auto ber = [](const Bytes& si) { return der_edit::indefinite(0x30, der_edit::elements(si)); };
    for (bool indefinite : {false, true}) {
        SCOPED_TRACE(indefinite ? "indefinite lengths" : "DER");
        Bytes s = indefinite ? ber(plainSigner) : plainSigner;
        Bytes c = indefinite ? ber(counter) : counter;
        PCADES_VERIFICATION_INFO info = nullptr;
        EXPECT_TRUE(CadesMsgVerifyCountersignatureEncoded(
            0, kEnc, s.data(), (DWORD)s.size(), c.data(), (DWORD)c.size(), nullptr, &cvp, &info))
            << std::hex << CSP_GetLastError();
        Info owned(info);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->dwStatus, 0u);
    }
}

// An attached message another producer wrote with indefinite lengths (ContentInfo, SignedData,
// encapContentInfo and the content in pieces, as openssl cms -sign -stream writes it; a SHA-1/RSA
// signer, named by issuer and serial number or by key identifier), countersigned by the library:
// every parameter of its signer reads back, on the open message and in the message written again,
// and CadesVerifyMessage verifies it. A signer named by key identifier is named in the PKCS #7
// forms by an issuer of one key-identifier RDN and serial number 0, by which the certificate
// store finds its certificate.
TEST_F(CadesInterop, CountersignedStreamedMessageReadsBack) {
    const char kKeyIdRdn[] = "1.3.6.1.4.1.311.10.7.1";
    capi_test::Cert signerCert = capi_test::cert("signer-rsa");
    DWORD n = 0;
    ASSERT_TRUE(CertGetCertificateContextProperty(signerCert.get(), CERT_KEY_IDENTIFIER_PROP_ID,
                                                  nullptr, &n));
    Bytes keyId(n);
    ASSERT_TRUE(CertGetCertificateContextProperty(signerCert.get(), CERT_KEY_IDENTIFIER_PROP_ID,
                                                  keyId.data(), &n));
    // The issuer and serial number the PKCS #7 forms give for the signer.
    const Bytes keyIdIssuer = der_edit::constructed(
        0x30, {der_edit::constructed(
                  0x31, {der_edit::constructed(0x30, {Oid(kKeyIdRdn), Primitive(0x04, keyId)})})});
    const CERT_NAME_BLOB& certIssuer = signerCert->pCertInfo->Issuer;
    const Bytes issuerName(certIssuer.pbData, certIssuer.pbData + certIssuer.cbData);
    const CRYPT_INTEGER_BLOB& certSerial = signerCert->pCertInfo->SerialNumber;
    const Bytes serial(certSerial.pbData, certSerial.pbData + certSerial.cbData);
    struct Case {
        const char* name;
        const char* args;
        Bytes issuer, serial;
    } cases[] = {
        {"by issuer and serial number", "", issuerName, serial},
        {"by key identifier", " -keyid", keyIdIssuer, Bytes{0x00}},
    };
    const DWORD params[] = {CMSG_SIGNER_INFO_PARAM,
                            CMSG_SIGNER_CERT_INFO_PARAM,
                            CMSG_SIGNER_HASH_ALGORITHM_PARAM,
                            CMSG_SIGNER_AUTH_ATTR_PARAM,
                            CMSG_SIGNER_UNAUTH_ATTR_PARAM,
                            CMSG_COMPUTED_HASH_PARAM,
                            CMSG_ENCRYPTED_DIGEST,
                            CMSG_ENCODED_SIGNER,
                            CMSG_SIGNER_CERT_ID_PARAM,
                            CMSG_CMS_SIGNER_INFO_PARAM};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Row r{"streamed",
              {"signer-rsa"},
              std::string(" -nodetach -cades -md sha1 -stream -indef") + c.args,
              {},
              CADES_BES,
              true,
              kOk};
        Bytes streamed = Produce(r);
        ASSERT_EQ(streamed.at(1), 0x80);  // written with indefinite lengths
        Msg m = decode(streamed);
        Signer counter(kSigners[1]);
        CMSG_SIGNER_ENCODE_INFO ci = counter.info();
        _CADES_SIGN_PARA cp{};
        cp.dwSize = sizeof cp;
        cp.dwCadesType = CADES_BES;
        cp.pSignerCert = counter.cert.get();
        CADES_COSIGN_PARA co{sizeof co, &ci, &cp};
        ASSERT_TRUE(CadesMsgCountersign(m.get(), 0, 1, &co)) << std::hex << CSP_GetLastError();
        const Bytes countersigned = param(m.get(), CMSG_ENCODED_MESSAGE);
        Msg again = decode(countersigned);
        for (HCRYPTMSG h : {m.get(), again.get()}) {
            SCOPED_TRACE(h == m.get() ? "open message" : "written again");
            for (DWORD p : params) {
                SCOPED_TRACE("parameter " + std::to_string(p));
                n = 0;
                ASSERT_TRUE(CryptMsgGetParam(h, p, 0, nullptr, &n))
                    << std::hex << CSP_GetLastError();
                std::vector<uint64_t> buf(n / 8 + 1);
                ASSERT_TRUE(CryptMsgGetParam(h, p, 0, buf.data(), &n))
                    << std::hex << CSP_GetLastError();
                const CERT_NAME_BLOB* issuer = nullptr;
                const CRYPT_INTEGER_BLOB* number = nullptr;
                if (p == CMSG_SIGNER_CERT_INFO_PARAM) {
                    auto* info = reinterpret_cast<const CERT_INFO*>(buf.data());
                    issuer = &info->Issuer;
                    number = &info->SerialNumber;
                } else if (p == CMSG_SIGNER_INFO_PARAM) {
                    auto* info = reinterpret_cast<const CMSG_SIGNER_INFO*>(buf.data());
                    issuer = &info->Issuer;
                    number = &info->SerialNumber;
                    EXPECT_STREQ(info->HashAlgorithm.pszObjId, szOID_OIWSEC_sha1);
                    EXPECT_EQ(info->UnauthAttrs.cAttr, 1u);
                } else if (p == CMSG_SIGNER_UNAUTH_ATTR_PARAM) {
                    auto* attrs = reinterpret_cast<const CRYPT_ATTRIBUTES*>(buf.data());
                    ASSERT_EQ(attrs->cAttr, 1u);
                    EXPECT_STREQ(attrs->rgAttr[0].pszObjId, szOID_RSA_counterSign);
                }
                if (issuer != nullptr) {
                    EXPECT_EQ(Bytes(issuer->pbData, issuer->pbData + issuer->cbData), c.issuer);
                    EXPECT_EQ(Bytes(number->pbData, number->pbData + number->cbData), c.serial);
                }
                if (p == CMSG_SIGNER_CERT_INFO_PARAM) {
                    // What names the signer finds its certificate among the message's.
                    capi_test::Store certs(CertOpenStore(CERT_STORE_PROV_MSG, kEnc, 0, 0, h));
                    PCCERT_CONTEXT found = CertFindCertificateInStore(
                        certs.get(), kEnc, 0, CERT_FIND_SUBJECT_CERT, buf.data(), nullptr);
                    EXPECT_TRUE(found != nullptr && CertCompareCertificate(kEnc, found->pCertInfo,
                                                                           signerCert->pCertInfo));
                    CertFreeCertificateContext(found);
                }
            }
        }
        EXPECT_TRUE(OpensslVerifies(r, countersigned))
            << read_file(temp_path("openssl.log")).data();
        Verdict v = Ours(r, countersigned, 0);
        EXPECT_TRUE(v.ok) << std::hex << v.error;
        EXPECT_EQ(v.content, kData);
    }
}

}  // namespace
