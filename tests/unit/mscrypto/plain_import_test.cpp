// Key bytes imported through the exponent-one key: the RSA key pair behind it is made once per
// provider type for the whole process, never for a transform that gets no key, and transforms
// that hold their keys at the same time, in one thread or in several, do not disturb each other.
#include <xmlsec/transforms.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mscrypto_test_util.h"
#include "support/work.h"

using namespace mscrypto_test;

namespace {

uint64_t key_pairs_made() {
    return trv::work::Read(trv::work::Event::kExponentOneKeysMade);
}

Bytes bytes_of(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

Bytes counting(size_t n, unsigned char start) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<unsigned char>(start + i);
    }
    return b;
}

// One transform in a chain of its own, given its key at once; run() feeds it one input.
class Keyed {
public:
    Keyed(xmlSecTransformId id, xmlSecTransformOperation op, xmlSecKeyDataId keyId,
          const Bytes& keyBytes) {
        EXPECT_EQ(xmlSecTransformCtxInitialize(&ctx_), 0);
        xmlSecTransformPtr t = xmlSecTransformCtxCreateAndAppend(&ctx_, id);
        if (t == nullptr) {
            return;
        }
        t->operation = op;
        Key key(xmlSecKeyCreate());
        xmlSecKeyDataPtr value = xmlSecKeyDataCreate(keyId);
        if (!key || value == nullptr ||
            xmlSecBufferSetData(xmlSecKeyDataBinaryValueGetBuffer(value), keyBytes.data(),
                                (xmlSecSize)keyBytes.size()) < 0 ||
            xmlSecKeySetValue(key.get(), value) < 0) {
            if (value != nullptr) {
                xmlSecKeyDataDestroy(value);
            }
            return;
        }
        ready_ = xmlSecTransformSetKey(t, key.get()) == 0;
    }
    ~Keyed() { xmlSecTransformCtxFinalize(&ctx_); }
    Keyed(const Keyed&) = delete;
    Keyed& operator=(const Keyed&) = delete;

    bool ready() const { return ready_; }

    // The output, empty after a failure.
    Bytes run(const Bytes& in) {
        if (!ready_ ||
            xmlSecTransformCtxBinaryExecute(&ctx_, in.data(), (xmlSecSize)in.size()) < 0 ||
            ctx_.result == nullptr) {
            return Bytes();
        }
        const xmlSecByte* p = xmlSecBufferGetData(ctx_.result);
        return Bytes(p, p + xmlSecBufferGetSize(ctx_.result));
    }

private:
    xmlSecTransformCtx ctx_;
    bool ready_ = false;
};

Bytes run_once(xmlSecTransformId id, xmlSecTransformOperation op, xmlSecKeyDataId keyId,
               const Bytes& key, const Bytes& in) {
    Keyed t(id, op, keyId, key);
    return t.run(in);
}

const xmlSecTransformOperation kEncrypt = xmlSecTransformOperationEncrypt;
const xmlSecTransformOperation kDecrypt = xmlSecTransformOperationDecrypt;

// HMAC-SHA-256 of RFC 4231 test case 2 and the AES key wrap of RFC 3394 section 4.1.
const char kHmacData[] = "what do ya want for nothing?";
const Bytes kHmacValue = {0x5b, 0xdc, 0xc1, 0x46, 0xbf, 0x60, 0x75, 0x4e, 0x6a, 0x04, 0x24,
                          0x26, 0x08, 0x95, 0x75, 0xc7, 0x5a, 0x00, 0x3f, 0x08, 0x9d, 0x27,
                          0x39, 0x83, 0x9d, 0xec, 0x58, 0xb9, 0x64, 0xec, 0x38, 0x43};
const Bytes kWrapData = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                         0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
const Bytes kWrapped = {0x1F, 0xA6, 0x8B, 0x0A, 0x81, 0x12, 0xB4, 0x47, 0xAE, 0xF3, 0x4B, 0xD8,
                        0xFB, 0x5A, 0x7B, 0x82, 0x9D, 0x3E, 0x86, 0x23, 0x71, 0xD2, 0xCF, 0xE5};

// Every kind of transform that imports key bytes, each checked against a fixed value or by its
// inverse; `seed` varies the cipher keys. The number of the checks that failed.
int every_family_once(unsigned char seed) {
    int failed = 0;
    const Bytes plain = bytes_of("the plain text of one round, longer than a block");
    struct Cipher {
        xmlSecTransformId id;
        xmlSecKeyDataId keyId;
        size_t keyBytes;
    };
    const Cipher ciphers[] = {
        {xmlSecMSCryptoTransformAes128CbcGetKlass(), xmlSecMSCryptoKeyDataAesGetKlass(), 16},
        {xmlSecMSCryptoTransformDes3CbcGetKlass(), xmlSecMSCryptoKeyDataDesGetKlass(), 24},
    };
    for (const Cipher& c : ciphers) {
        const Bytes key = counting(c.keyBytes, seed);
        const Bytes sealed = run_once(c.id, kEncrypt, c.keyId, key, plain);
        failed += sealed.size() <= plain.size();
        failed += run_once(c.id, kDecrypt, c.keyId, key, sealed) != plain;
    }
    failed += run_once(xmlSecMSCryptoTransformHmacSha256GetKlass(), xmlSecTransformOperationSign,
                       xmlSecMSCryptoKeyDataHmacGetKlass(), bytes_of("Jefe"),
                       bytes_of(kHmacData)) != kHmacValue;
    failed += run_once(xmlSecMSCryptoTransformKWAes128GetKlass(), kEncrypt,
                       xmlSecMSCryptoKeyDataAesGetKlass(), counting(16, 0), kWrapData) != kWrapped;
    const Bytes kek3 = counting(24, seed);
    const Bytes key24 = counting(24, 0x80);
    const Bytes wrapped3 = run_once(xmlSecMSCryptoTransformKWDes3GetKlass(), kEncrypt,
                                    xmlSecMSCryptoKeyDataDesGetKlass(), kek3, key24);
    failed += run_once(xmlSecMSCryptoTransformKWDes3GetKlass(), kDecrypt,
                       xmlSecMSCryptoKeyDataDesGetKlass(), kek3, wrapped3) != key24;
    return failed;
}

TEST(MSCryptoPlainImport, OneKeyPairPerProviderTypeWhateverTheTransforms) {
    // The AES ciphers, HMAC and the AES wrap work in an AES provider, Triple DES in an RSA one:
    // at most two key pairs, fewer when earlier tests of this program made them already.
    const uint64_t before = key_pairs_made();
    EXPECT_EQ(every_family_once(1), 0);
    const uint64_t warm = key_pairs_made();
    EXPECT_LE(warm - before, 2u);

    // Many transforms holding their keys at once, run in reverse order and each finalized
    // before the next runs, do not make another key pair, and each uses its own key.
    const Bytes plain = bytes_of("held at the same time as the others");
    const int kHeld = 8;
    std::vector<std::unique_ptr<Keyed>> held;
    for (int i = 0; i < kHeld; ++i) {
        held.push_back(std::make_unique<Keyed>(xmlSecMSCryptoTransformAes256CbcGetKlass(), kEncrypt,
                                               xmlSecMSCryptoKeyDataAesGetKlass(),
                                               counting(32, (unsigned char)(16 * i))));
        ASSERT_TRUE(held.back()->ready());
    }
    std::vector<Bytes> sealed(kHeld);
    for (int i = kHeld - 1; i >= 0; --i) {
        sealed[i] = held[i]->run(plain);
        held[i].reset();
    }
    for (int i = 0; i < kHeld; ++i) {
        SCOPED_TRACE(i);
        const Bytes own = counting(32, (unsigned char)(16 * i));
        const Bytes other = counting(32, (unsigned char)(16 * ((i + 1) % kHeld)));
        EXPECT_EQ(run_once(xmlSecMSCryptoTransformAes256CbcGetKlass(), kDecrypt,
                           xmlSecMSCryptoKeyDataAesGetKlass(), own, sealed[i]),
                  plain);
        EXPECT_NE(run_once(xmlSecMSCryptoTransformAes256CbcGetKlass(), kDecrypt,
                           xmlSecMSCryptoKeyDataAesGetKlass(), other, sealed[i]),
                  plain);
    }

    // Threads running every family at once share the key pairs too.
    const int kThreads = 4;
    const int kRounds = 6;
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            for (int r = 0; r < kRounds; ++r) {
                failures[t] += every_family_once((unsigned char)(t * 32 + r));
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
    }
    EXPECT_EQ(key_pairs_made(), warm);
}

// Documents whose key is nowhere: processing stops when the key is looked for, before any key
// pair is made (none when it cannot be used).
TEST(MSCryptoPlainImport, NoKeyPairForAKeyThatIsNotFound) {
    const std::string enc = "http://www.w3.org/2001/04/xmlenc#";
    auto encrypted = [&enc](const std::string& method, const std::string& keyInfo) {
        return "<EncryptedData xmlns='" + enc + "' Type='" + enc +
               "Element'><EncryptionMethod Algorithm='" + enc + method +
               "'/><KeyInfo xmlns='http://www.w3.org/2000/09/xmldsig#'>" + keyInfo +
               "</KeyInfo><CipherData><CipherValue>"
               "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=</CipherValue></CipherData>"
               "</EncryptedData>";
    };
    auto wrapped = [&enc](const std::string& method) {
        return "<EncryptedKey xmlns='" + enc + "'><EncryptionMethod Algorithm='" + enc + method +
               "'/><KeyInfo xmlns='http://www.w3.org/2000/09/xmldsig#'><KeyName>nobody</KeyName>"
               "</KeyInfo><CipherData><CipherValue>AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA</CipherValue>"
               "</CipherData></EncryptedKey>";
    };
    const std::string name = "<KeyName>nobody</KeyName>";
    const std::string documents[] = {
        encrypted("aes128-cbc", name),
        encrypted("tripledes-cbc", name),
        encrypted("aes256-cbc", wrapped("kw-aes128")),
        encrypted("tripledes-cbc", wrapped("kw-tripledes")),
    };
    Mngr mngr = manager_holding(key_from_cert(signer(capi_test::kKeyCases[2]).get(),
                                              xmlSecKeyDataTypePrivate | xmlSecKeyDataTypePublic));
    for (const std::string& text : documents) {
        SCOPED_TRACE(text);
        const uint64_t before = key_pairs_made();
        EXPECT_EQ(decrypt_doc(text, mngr.get()), "");
        EXPECT_EQ(key_pairs_made(), before);
    }

    // An HMAC signature with no key given.
    Doc doc = make_template("<Doc>signed</Doc>", xmlSecMSCryptoTransformSha256GetKlass(),
                            xmlSecMSCryptoTransformHmacSha256GetKlass(), false);
    const uint64_t before = key_pairs_made();
    Dsig ctx(xmlSecDSigCtxCreate(nullptr));
    EXPECT_LT(xmlSecDSigCtxVerify(ctx.get(), signature_node(doc.get())), 0);
    EXPECT_EQ(key_pairs_made(), before);
}

}  // namespace
