// Hashes (known answers), HMAC, and signatures checked against the openssl command line.
#include <openssl/err.h>

#include "prov_test_util.h"
#include "support/work.h"

using namespace prov_test;

namespace {

// Checks the CryptoAPI hash and signature calls of several provider types against fixed digests
// and against the openssl program. The hash tests feed data through CryptHashData and compare the
// value read back, whether the input came whole, in pieces or through a duplicate. The signature
// test runs once per row of kSignCases and goes both ways, passing data, keys and signatures to
// and from openssl as files under path(). Signatures are byte-reversed at each crossing, because
// CryptoAPI holds them least significant byte first. The last error is read before another
// CryptoAPI call can overwrite it.
DWORD err() {
    return CSP_GetLastError();
}

// 63 octets. ParamsStateAndDuplicate relies on that length and on the text starting with "0123":
// it feeds 4 octets, then the other 59 from offset 4.
const std::string kM1 = "012345678901234567890123456789012345678901234567890123456789012";

TEST(CapiHash, KnownAnswers) {
    struct Case {
        DWORD type;
        ALG_ID alg;
        std::string data;
        const char* hex;
    };
    const Case cases[] = {
        // GOST R 34.11-94 with the hash parameter set of RFC 4357 (1.2.643.2.2.30.1)
        {PROV_GOST_2001_DH, CALG_GR3411, "message digest",
         "bc6041dd2aa401ebfa6e9886734174febdb4729aa972d60f549ac39b29721ba0"},
        // RFC 6986 example 1
        {PROV_GOST_2012_256, CALG_GR3411_2012_256, kM1,
         "9d151eefd8590b89daa6ba6cb74af9275dd051026bb149a452fd84e5e57b5500"},
        {PROV_GOST_2012_512, CALG_GR3411_2012_512, kM1,
         "1b54d01a4af5b9d5cc3d86d68d285462b19abc2475222f35c085122be4ba1ffa00ad30f8767b3a82384c65"
         "74f024c311e2a481332b08ef7f41797891c1646f48"},
        {PROV_RSA_AES, CALG_SHA_256, "abc",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {PROV_RSA_FULL, CALG_SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {PROV_RSA_FULL, CALG_MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    };
    // A new context per row, since the provider type decides which algorithms can be created.
    // Comparing hex strings also catches a value of the wrong length.
    for (const auto& c : cases) {
        Ctx ctx(c.type);
        EXPECT_EQ(to_hex(digest(ctx.h, c.alg, c.data)), c.hex) << std::hex << c.alg;
    }
}

// Hashes come after others of their kind were dropped in the middle of a message, finished, or
// duplicated and dropped, on this thread: each still starts from nothing, and from the second
// round on takes a context this thread handed back rather than a new one.
TEST(CapiHash, HashesStartCleanAfterEarlierOnes) {
    struct Case {
        DWORD type;
        ALG_ID alg;
        const char* hex;  // of kM1
    };
    const Case cases[] = {
        // RFC 6986 example 1
        {PROV_GOST_2012_256, CALG_GR3411_2012_256,
         "9d151eefd8590b89daa6ba6cb74af9275dd051026bb149a452fd84e5e57b5500"},
        {PROV_GOST_2012_512, CALG_GR3411_2012_512,
         "1b54d01a4af5b9d5cc3d86d68d285462b19abc2475222f35c085122be4ba1ffa00ad30f8767b3a82384c65"
         "74f024c311e2a481332b08ef7f41797891c1646f48"},
        // openssl dgst -sha256, -sha1 and -md5 of the same 63 octets
        {PROV_RSA_AES, CALG_SHA_256,
         "074f6e9ac301d5d1b6df6f1dfb8c6f89c187ea945d352ce6a29279a9c630680b"},
        {PROV_RSA_FULL, CALG_SHA1, "984b0f2f6d78c24020f5a79d409f67ab99302891"},
        {PROV_RSA_FULL, CALG_MD5, "c5e256437e758092dbfe06283e489019"},
    };
    const std::string other = "another message, left unfinished";
    const BYTE* bytes = reinterpret_cast<const BYTE*>(other.data());
    uint64_t made = 0;
    for (int round = 0; round < 3; ++round) {
        // Round 0 may create contexts, so the counter is sampled only once every algorithm has run
        // and its hashes are destroyed. Sampling earlier would count that first filling as a
        // failure to reuse.
        if (round == 1) {
            made = trv::work::Read(trv::work::Event::kDigestContextsMade);
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(round);
            Ctx ctx(c.type);
            // Three hashes are open at once here, one more than a plain digest needs, and all are
            // destroyed before digest() runs. The known answer is therefore computed when contexts
            // in each of the three states have just been given back.
            HCRYPTHASH dropped = 0, finished = 0, copy = 0;
            ASSERT_TRUE(CryptCreateHash(ctx.h, c.alg, 0, 0, &dropped));
            ASSERT_TRUE(CryptHashData(dropped, bytes, (DWORD)other.size(), 0));
            ASSERT_TRUE(CryptCreateHash(ctx.h, c.alg, 0, 0, &finished));
            ASSERT_TRUE(CryptHashData(finished, bytes, (DWORD)other.size(), 0));
            EXPECT_FALSE(hash_value(finished).empty());
            ASSERT_TRUE(CryptDuplicateHash(dropped, nullptr, 0, &copy));
            // Moves the copy past the point where it was duplicated, so the copy and its source
            // are dropped with different states.
            ASSERT_TRUE(CryptHashData(copy, bytes, 5, 0));
            CryptDestroyHash(dropped);
            CryptDestroyHash(finished);
            CryptDestroyHash(copy);
            EXPECT_EQ(to_hex(digest(ctx.h, c.alg, kM1)), c.hex) << std::hex << c.alg;
        }
    }
    // Rounds 1 and 2 together must add nothing to the counter. A context lost on any of the paths
    // above, such as destroying a duplicate, would have to be replaced by a new one and show up
    // here.
    EXPECT_EQ(trv::work::Read(trv::work::Event::kDigestContextsMade), made);
}

TEST(CapiHash, AgreesWithOpensslGost94) {
    Bytes data(3000);
    for (size_t i = 0; i < data.size(); ++i) {
        // The cast keeps the low eight bits: i = 36 gives 252 and i = 37 gives 259, stored as 3.
        // As 7 is odd, all 256 byte values occur before the pattern repeats.
        data[i] = static_cast<BYTE>(i * 7);
    }
    write_file(path("d.bin"), data);
    ASSERT_EQ(run("openssl dgst -engine gost -md_gost94 -binary -out " + path("d.md") + " " +
                  path("d.bin")),
              0);
    Ctx ctx(PROV_GOST_2001_DH);
    HCRYPTHASH h = 0;
    ASSERT_TRUE(CryptCreateHash(ctx.h, CALG_GR3411, 0, 0, &h));
    // In pieces, as callers feed it.
    ASSERT_TRUE(CryptHashData(h, data.data(), 1000, 0));
    // The first piece of 1000 octets is no multiple of the 32-octet block (31 blocks and 8 octets
    // over), so the hash has to carry a partial block into this call.
    ASSERT_TRUE(CryptHashData(h, data.data() + 1000, 2000, 0));
    EXPECT_EQ(hash_value(h), read_file(path("d.md")));
    CryptDestroyHash(h);
}

TEST(CapiHash, ParamsStateAndDuplicate) {
    Ctx ctx(PROV_GOST_2012_256);
    HCRYPTHASH h = 0;
    ASSERT_TRUE(CryptCreateHash(ctx.h, CALG_GR3411_2012_256, 0, 0, &h));
    ASSERT_TRUE(CryptHashData(h, reinterpret_cast<const BYTE*>("0123"), 4, 0));
    HCRYPTHASH dup = 0;
    ASSERT_TRUE(CryptDuplicateHash(h, nullptr, 0, &dup));
    // Only the duplicate gets the remaining 59 octets. It must reach the digest of the whole of
    // kM1 from the state copied after "0123", while h stays open at 4 octets for the checks below.
    ASSERT_TRUE(CryptHashData(dup, reinterpret_cast<const BYTE*>(kM1.data() + 4), 59, 0));
    EXPECT_EQ(to_hex(hash_value(dup)),
              "9d151eefd8590b89daa6ba6cb74af9275dd051026bb149a452fd84e5e57b5500");
    DWORD v = 0;
    DWORD cb = sizeof(v);
    ASSERT_TRUE(CryptGetHashParam(h, HP_ALGID, reinterpret_cast<BYTE*>(&v), &cb, 0));
    EXPECT_EQ(v, (DWORD)CALG_GR3411_2012_256);
    // Reading the algorithm or the size does not finish the hash, as the accepted CryptHashData
    // further down shows. cb still holds 4 from the previous call, which fits this DWORD too.
    ASSERT_TRUE(CryptGetHashParam(h, HP_HASHSIZE, reinterpret_cast<BYTE*>(&v), &cb, 0));
    EXPECT_EQ(v, 32u);
    BYTE small[8];
    // A call refused for its missing length leaves the hash open.
    EXPECT_FALSE(CryptGetHashParam(h, HP_HASHVAL, small, nullptr, 0));
    EXPECT_EQ(err(), (DWORD)ERROR_INVALID_PARAMETER);
    // Zero octets leave the digest unchanged, so this call only probes whether h still accepts
    // data.
    ASSERT_TRUE(CryptHashData(h, small, 0, 0));
    cb = sizeof(small);
    // 8 octets cannot hold the 32-octet value, so the call fails and reports the needed size in
    // cb. It still closes the hash: the next CryptHashData is refused although no value was
    // delivered.
    EXPECT_FALSE(CryptGetHashParam(h, HP_HASHVAL, small, &cb, 0));
    EXPECT_EQ(err(), (DWORD)ERROR_MORE_DATA);
    EXPECT_EQ(cb, 32u);
    // Once the value is read, no more data.
    EXPECT_FALSE(CryptHashData(h, small, 1, 0));
    EXPECT_EQ(err(), (DWORD)NTE_BAD_HASH_STATE);
    CryptDestroyHash(h);
    CryptDestroyHash(dup);
    // h was destroyed above and serves only as the output slot. The call is expected to fail, so
    // there is no new handle to destroy.
    EXPECT_FALSE(CryptCreateHash(ctx.h, 0x8077, 0, 0, &h));
    EXPECT_EQ(err(), (DWORD)NTE_BAD_ALGID);
}

struct SignCase {
    DWORD type;
    ALG_ID sign_alg;  // CryptGenKey arguments
    // For CryptGenKey the upper 16 bits carry the key length in bits, so 1024u << 16 asks for a
    // 1024-bit key; 0 leaves the length to the provider.
    DWORD gen_flags;
    ALG_ID hash;
    const char* openssl_md;
    const char* genpkey;  // openssl genpkey arguments for the reverse direction
};

// Each row needs its own provider type, because the test names are built from it and gtest
// requires them to be unique.
const SignCase kSignCases[] = {
    {PROV_GOST_2001_DH, AT_SIGNATURE, 0, CALG_GR3411, "md_gost94",
     "-engine gost -algorithm gost2001 -pkeyopt paramset:A"},
    {PROV_GOST_2012_256, AT_SIGNATURE, 0, CALG_GR3411_2012_256, "md_gost12_256",
     "-engine gost -algorithm gost2012_256 -pkeyopt paramset:A"},
    {PROV_GOST_2012_512, AT_SIGNATURE, 0, CALG_GR3411_2012_512, "md_gost12_512",
     "-engine gost -algorithm gost2012_512 -pkeyopt paramset:A"},
    {PROV_RSA_AES, CALG_RSA_SIGN, 1024u << 16, CALG_SHA_256, "sha256",
     "-algorithm RSA -pkeyopt rsa_keygen_bits:1024"},
};

class CapiSign : public ::testing::TestWithParam<SignCase> {};

// Signs here, checks the reversed value with openssl, and the other way round.
TEST_P(CapiSign, InteroperatesWithOpenssl) {
    const SignCase& c = GetParam();
    const std::string data = "Data to be signed, " + std::to_string(c.type);
    write_file(path("data"), Bytes(data.begin(), data.end()));
    HCRYPTPROV h = 0;
    // CRYPT_NEWKEYSET creates the container and fails if one of that name already exists.
    ASSERT_TRUE(CryptAcquireContextA(&h, "signer", nullptr, c.type, CRYPT_NEWKEYSET));
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(h, c.sign_alg, c.gen_flags, &key)) << std::hex << err();
    HCRYPTHASH hh = 0;
    ASSERT_TRUE(CryptCreateHash(h, c.hash, 0, 0, &hh));
    ASSERT_TRUE(CryptHashData(hh, reinterpret_cast<const BYTE*>(data.data()),
                              static_cast<DWORD>(data.size()), 0));
    DWORD cb = 0;
    // With a null buffer the call only reports the signature length. The real call follows with
    // the same hash, and the vector is then cut to the length that call returned.
    ASSERT_TRUE(CryptSignHashA(hh, AT_SIGNATURE, nullptr, 0, nullptr, &cb)) << std::hex << err();
    Bytes sig(cb);
    ASSERT_TRUE(CryptSignHashA(hh, AT_SIGNATURE, nullptr, 0, sig.data(), &cb));
    sig.resize(cb);
    // The same hash object serves for signing and for both verifications, so signing must leave
    // its value usable.
    EXPECT_TRUE(CryptVerifySignatureA(hh, sig.data(), cb, key, nullptr, 0)) << std::hex << err();
    Bytes bad = sig;
    // One flipped bit in the middle: for a 128-octet RSA signature this is bit 0 of octet 64. The
    // length stays right, so the refusal must come from the value itself.
    bad[bad.size() / 2] ^= 1;
    EXPECT_FALSE(CryptVerifySignatureA(hh, bad.data(), cb, key, nullptr, 0));
    EXPECT_EQ(err(), (DWORD)NTE_BAD_SIGNATURE);
    EXPECT_EQ(ERR_peek_error(), 0ul);  // OpenSSL's reasons for the refusal are not left queued

    Bytes info = export_public_key_info(h, AT_SIGNATURE);
    write_file(path("pub.der"), spki_der(*reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(info.data())));
    write_file(path("sig"), reversed(sig));
    EXPECT_EQ(run(std::string("openssl dgst -engine gost -") + c.openssl_md + " -verify " +
                  path("pub.der") + " -signature " + path("sig") + " " + path("data")),
              0);
    // Same command, key and data as the run that just succeeded, so the changed byte order is what
    // makes openssl refuse.
    write_file(path("sig"), sig);  // not reversed: must not verify
    EXPECT_NE(run(std::string("openssl dgst -engine gost -") + c.openssl_md + " -verify " +
                  path("pub.der") + " -signature " + path("sig") + " " + path("data")),
              0);
    CryptDestroyHash(hh);
    CryptDestroyKey(key);
    CryptReleaseContext(h, 0);

    // openssl signs; the public key comes in through CryptImportPublicKeyInfo.
    ASSERT_EQ(run(std::string("openssl genpkey ") + c.genpkey + " -out " + path("o.pem")), 0);
    ASSERT_EQ(run("openssl pkey -engine gost -in " + path("o.pem") + " -pubout -outform DER -out " +
                  path("o.pub")),
              0);
    ASSERT_EQ(run(std::string("openssl dgst -engine gost -") + c.openssl_md + " -sign " +
                  path("o.pem") + " -out " + path("o.sig") + " " + path("data")),
              0);
    // The signing context is released by now, so the public key read from o.pub is the one this
    // half verifies with.
    Ctx verify(c.type);
    SpkiParts spki(read_file(path("o.pub")));
    HCRYPTKEY pub = 0;
    ASSERT_TRUE(CryptImportPublicKeyInfo(verify.h, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                         &spki.info, &pub))
        << std::hex << err();
    ASSERT_TRUE(CryptCreateHash(verify.h, c.hash, 0, 0, &hh));
    ASSERT_TRUE(CryptHashData(hh, reinterpret_cast<const BYTE*>(data.data()),
                              static_cast<DWORD>(data.size()), 0));
    Bytes osig = reversed(read_file(path("o.sig")));
    EXPECT_TRUE(
        CryptVerifySignatureA(hh, osig.data(), static_cast<DWORD>(osig.size()), pub, nullptr, 0))
        << std::hex << err();
    // Octet 0 here was the last octet of openssl's file, so this damages a different place than
    // the middle bit used above.
    osig[0] ^= 0x80;
    EXPECT_FALSE(
        CryptVerifySignatureA(hh, osig.data(), static_cast<DWORD>(osig.size()), pub, nullptr, 0));
    // Peeking neither removes an entry nor touches the CryptoAPI last error, so err() below still
    // reports the refused verification.
    EXPECT_EQ(ERR_peek_error(), 0ul);
    EXPECT_EQ(err(), (DWORD)NTE_BAD_SIGNATURE);
    CryptDestroyHash(hh);
    CryptDestroyKey(pub);
}

INSTANTIATE_TEST_SUITE_P(All, CapiSign, ::testing::ValuesIn(kSignCases),
                         [](const ::testing::TestParamInfo<SignCase>& i) {
                             // PROV_RSA_AES is 24, for example, so its instance is named type24.
                             return "type" + std::to_string(i.param.type);
                         });

}  // namespace
