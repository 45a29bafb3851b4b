// Key blobs (round trips, the exponent-one key, malformed blobs) and ciphers.
#include <cstring>

#include "prov_test_util.h"

using namespace prov_test;

namespace {

DWORD err() {
    return CSP_GetLastError();
}

// Asks for the size with a null buffer, exports into a buffer of that size, then trims to the
// length actually written. exp is the key that wraps the secret in a SIMPLEBLOB; the other blob
// types here pass 0. The checks are EXPECT because gtest's ASSERT macros cannot be used in a
// function that returns a value.
Bytes export_blob(HCRYPTKEY key, DWORD type, HCRYPTKEY exp = 0) {
    DWORD cb = 0;
    EXPECT_TRUE(CryptExportKey(key, exp, type, 0, nullptr, &cb)) << std::hex << err();
    Bytes b(cb);
    EXPECT_TRUE(CryptExportKey(key, exp, type, 0, b.data(), &cb)) << std::hex << err();
    b.resize(cb);
    return b;
}

// pub is the key that unwraps a SIMPLEBLOB. The default flag makes the imported key exportable, so
// callers can export it again and compare bytes. A failed import is recorded and the test runs on
// with handle 0.
HCRYPTKEY import_blob(HCRYPTPROV prov, const Bytes& b, HCRYPTKEY pub = 0,
                      DWORD flags = CRYPT_EXPORTABLE) {
    HCRYPTKEY k = 0;
    EXPECT_TRUE(CryptImportKey(prov, b.data(), static_cast<DWORD>(b.size()), pub, flags, &k))
        << std::hex << err();
    return k;
}

// Signs with the pair that spec selects in the context itself, so no key handle is passed. The
// size query and the real signature use the same hash object, so the query must leave it usable.
Bytes sign(HCRYPTPROV prov, DWORD spec, ALG_ID alg, const std::string& data) {
    HCRYPTHASH h = 0;
    EXPECT_TRUE(CryptCreateHash(prov, alg, 0, 0, &h));
    EXPECT_TRUE(CryptHashData(h, reinterpret_cast<const BYTE*>(data.data()),
                              static_cast<DWORD>(data.size()), 0));
    DWORD cb = 0;
    EXPECT_TRUE(CryptSignHashA(h, spec, nullptr, 0, nullptr, &cb)) << std::hex << err();
    Bytes s(cb);
    EXPECT_TRUE(CryptSignHashA(h, spec, nullptr, 0, s.data(), &cb));
    CryptDestroyHash(h);
    return s;
}

// Returns the verdict instead of expecting success, because some tests need a signature to be
// rejected. Failures in hashing still count against the test.
bool verify(HCRYPTPROV prov, HCRYPTKEY pub, ALG_ID alg, const std::string& data, const Bytes& s) {
    HCRYPTHASH h = 0;
    EXPECT_TRUE(CryptCreateHash(prov, alg, 0, 0, &h));
    EXPECT_TRUE(CryptHashData(h, reinterpret_cast<const BYTE*>(data.data()),
                              static_cast<DWORD>(data.size()), 0));
    BOOL ok = CryptVerifySignatureA(h, s.data(), static_cast<DWORD>(s.size()), pub, nullptr, 0);
    CryptDestroyHash(h);
    return ok != FALSE;
}

Bytes encrypt(HCRYPTKEY key, Bytes data, BOOL final = TRUE, DWORD flags = 0) {
    DWORD len = static_cast<DWORD>(data.size());
    // A null buffer asks only for the output size. The chained CBC test goes through here too, so
    // this query must not advance the key's chaining state.
    EXPECT_TRUE(CryptEncrypt(key, 0, final, flags, nullptr, &len, 0));
    Bytes buf = data;
    // The buffer is never made smaller than the input, so a low size answer cannot cut off the
    // plaintext copied into it.
    buf.resize(std::max<size_t>(len, data.size()));
    // n goes in as the plaintext length and comes back as the ciphertext length, while the last
    // argument gives the capacity. The 43 bytes of kText under padded AES go in as 43 and come out
    // as 48.
    DWORD n = static_cast<DWORD>(data.size());
    EXPECT_TRUE(CryptEncrypt(key, 0, final, flags, buf.data(), &n, static_cast<DWORD>(buf.size())))
        << std::hex << err();
    buf.resize(n);
    return buf;
}

// Decrypts in place on a by-value copy, so the caller's ciphertext survives and can be decrypted
// again with another handle. No size query is needed, since the plaintext is not longer than the
// ciphertext.
Bytes decrypt(HCRYPTKEY key, Bytes data, BOOL final = TRUE, DWORD flags = 0) {
    DWORD n = static_cast<DWORD>(data.size());
    EXPECT_TRUE(CryptDecrypt(key, 0, final, flags, data.data(), &n)) << std::hex << err();
    data.resize(n);
    return data;
}

// 43 bytes: not a multiple of an 8 or 16 byte block, so padding is exercised, and short enough for
// one 1024-bit RSA block with either padding.
const std::string kText = "The quick brown fox jumps over the lazy dog";

TEST(CapiBlob, RsaPublicAndPrivateRoundTrip) {
    Ctx a(PROV_RSA_AES, MS_ENH_RSA_AES_PROV_A);
    Ctx b(PROV_RSA_FULL, MS_STRONG_PROV_A);
    HCRYPTKEY key = 0;
    // The upper 16 bits of the flags hold the key length in bits, so this asks for 1024 bits, a
    // 128-byte modulus.
    ASSERT_TRUE(CryptGenKey(a.h, AT_KEYEXCHANGE, (1024u << 16) | CRYPT_EXPORTABLE, &key));
    Bytes pub = export_blob(key, PUBLICKEYBLOB);
    // BLOBHEADER (8), RSAPUBKEY (12) and the modulus (128) make 148 bytes. The magic checked next
    // is the first field after the header, hence offset 8.
    ASSERT_EQ(pub.size(), 8u + 12u + 128u);
    EXPECT_EQ(std::memcmp(pub.data() + 8, "RSA1", 4), 0);
    HCRYPTKEY pub_key = import_blob(b.h, pub);
    EXPECT_EQ(export_blob(pub_key, PUBLICKEYBLOB), pub);
    Bytes plain(kText.begin(), kText.end());
    EXPECT_EQ(decrypt(key, encrypt(pub_key, plain)), plain);
    EXPECT_EQ(decrypt(key, encrypt(pub_key, plain, TRUE, CRYPT_OAEP), TRUE, CRYPT_OAEP), plain);

    Bytes priv = export_blob(key, PRIVATEKEYBLOB);
    // After the two headers come the modulus (128), five half-length numbers p, q, dp, dq and iqmp
    // (5 * 64 = 320) and d (128): 576 bytes, which is 128 * 9 / 2, and 596 in all.
    EXPECT_EQ(priv.size(), 8u + 12u + 128u * 9 / 2);
    EXPECT_EQ(std::memcmp(priv.data() + 8, "RSA2", 4), 0);
    HCRYPTKEY priv_key = import_blob(b.h, priv);
    EXPECT_EQ(export_blob(priv_key, PRIVATEKEYBLOB), priv);
    // The imported pair signs as the context's exchange key; the original's public key verifies.
    EXPECT_TRUE(verify(a.h, key, CALG_SHA1, kText, sign(b.h, AT_KEYEXCHANGE, CALG_SHA1, kText)));
    for (HCRYPTKEY k : {key, pub_key, priv_key}) {
        CryptDestroyKey(k);
    }
}

TEST(CapiBlob, NonExportableKeysStayInside) {
    Ctx a(PROV_RSA_AES);
    HCRYPTKEY key = 0;
    // Only the size is in the flags. Without CRYPT_EXPORTABLE the private half must be refused,
    // and already at the size query with a null buffer.
    ASSERT_TRUE(CryptGenKey(a.h, AT_KEYEXCHANGE, 1024u << 16, &key));
    DWORD cb = 0;
    EXPECT_FALSE(CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, nullptr, &cb));
    EXPECT_EQ(err(), (DWORD)NTE_BAD_KEY_STATE);
    HCRYPTKEY aes = 0;
    ASSERT_TRUE(CryptGenKey(a.h, CALG_AES_128, 0, &aes));
    EXPECT_FALSE(CryptExportKey(aes, 0, PLAINTEXTKEYBLOB, 0, nullptr, &cb));
    EXPECT_EQ(err(), (DWORD)NTE_BAD_KEY_STATE);
    CryptDestroyKey(aes);
    CryptDestroyKey(key);
}

TEST(CapiBlob, DssAndGostPublicKeysRoundTrip) {
    Ctx dss(PROV_DSS, MS_DEF_DSS_PROV_A);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(dss.h, CALG_DSS_SIGN, (1024u << 16) | CRYPT_EXPORTABLE, &key));
    Bytes sig = sign(dss.h, AT_SIGNATURE, CALG_SHA1, kText);
    // A DSA signature here is r and s, 20 bytes each, without a DER wrapper.
    EXPECT_EQ(sig.size(), 40u);
    Bytes pub = export_blob(key, PUBLICKEYBLOB);
    // BLOBHEADER (8), magic and bit length (8), p, g and y of 128 bytes each, the 20-byte q and
    // the 24-byte DSSSEED: 444 bytes.
    EXPECT_EQ(pub.size(), 8u + 8u + 3 * 128u + 20u + 24u);
    Ctx other(PROV_DSS);
    HCRYPTKEY pub_key = import_blob(other.h, pub);
    EXPECT_TRUE(verify(other.h, pub_key, CALG_SHA1, kText, sig));
    EXPECT_FALSE(verify(other.h, pub_key, CALG_SHA1, kText + ".", sig));
    // Importing a private blob also installs it as the signature pair of the other context, which
    // is what lets sign() use AT_SIGNATURE there.
    HCRYPTKEY priv_key = import_blob(other.h, export_blob(key, PRIVATEKEYBLOB));
    EXPECT_TRUE(
        verify(dss.h, key, CALG_SHA1, kText, sign(other.h, AT_SIGNATURE, CALG_SHA1, kText)));
    for (HCRYPTKEY k : {key, pub_key, priv_key}) {
        CryptDestroyKey(k);
    }

    struct Gost {
        DWORD type;
        ALG_ID hash;
        // Length of the public point, two coordinates: 2 * 32 bytes for the 256-bit keys, 2 * 64
        // for the 512-bit one.
        size_t point;
    };
    for (Gost g : {Gost{PROV_GOST_2001_DH, CALG_GR3411, 64},
                   Gost{PROV_GOST_2012_256, CALG_GR3411_2012_256, 64},
                   Gost{PROV_GOST_2012_512, CALG_GR3411_2012_512, 128}}) {
        Ctx a(g.type);
        ASSERT_TRUE(CryptGenKey(a.h, AT_SIGNATURE, 0, &key));
        Bytes gpub = export_blob(key, PUBLICKEYBLOB);
        EXPECT_EQ(std::memcmp(gpub.data() + 8, "MAG1", 4), 0);
        // Strictly greater, because more than the headers and the point is in the blob: over 84
        // bytes for a 64-byte point. The exact length is not pinned.
        EXPECT_GT(gpub.size(), 8u + 12u + g.point);
        Ctx b(PROV_GOST_2012_512);  // any GOST provider takes any GOST key
        HCRYPTKEY imported = import_blob(b.h, gpub);
        EXPECT_EQ(export_blob(imported, PUBLICKEYBLOB), gpub);
        EXPECT_TRUE(verify(b.h, imported, g.hash, kText, sign(a.h, AT_SIGNATURE, g.hash, kText)));
        CryptDestroyKey(imported);
        CryptDestroyKey(key);
    }
}

TEST(CapiBlob, SymmetricBlobsRoundTrip) {
    Ctx a(PROV_RSA_AES);
    HCRYPTKEY exch = 0;
    ASSERT_TRUE(CryptGenKey(a.h, AT_KEYEXCHANGE, 1024u << 16, &exch));
    for (ALG_ID alg : {CALG_AES_128, CALG_AES_192, CALG_AES_256, CALG_3DES, CALG_RC2}) {
        HCRYPTKEY key = 0;
        ASSERT_TRUE(CryptGenKey(a.h, alg, CRYPT_EXPORTABLE, &key));
        Bytes plain(kText.begin(), kText.end());
        // No IV is set on any handle, so decrypting ct with the copies also shows that they start
        // from the same IV and mode as the original.
        Bytes ct = encrypt(key, plain);
        Bytes blob = export_blob(key, PLAINTEXTKEYBLOB);
        HCRYPTKEY copy = import_blob(a.h, blob);
        EXPECT_EQ(decrypt(copy, ct), plain) << std::hex << alg;
        Bytes simple = export_blob(key, SIMPLEBLOB, exch);
        // BLOBHEADER (8), the ALG_ID of the wrapping key (4) and one RSA block (128) make 140
        // bytes.
        EXPECT_EQ(simple.size(), 8u + 4u + 128u);
        HCRYPTKEY unwrapped = import_blob(a.h, simple, exch);
        EXPECT_EQ(decrypt(unwrapped, ct), plain) << std::hex << alg;
        EXPECT_EQ(export_blob(unwrapped, PLAINTEXTKEYBLOB), blob);
        for (HCRYPTKEY k : {key, copy, unwrapped}) {
            CryptDestroyKey(k);
        }
    }
    CryptDestroyKey(exch);
}

// CRYPT_OAEP on a SIMPLEBLOB asks for OAEP wrapping; it was taken and PKCS #1 v1.5 made.
TEST(CapiBlob, SimpleBlobHonoursOaep) {
    Ctx a(PROV_RSA_AES);
    HCRYPTKEY exch = 0;
    ASSERT_TRUE(CryptGenKey(a.h, AT_KEYEXCHANGE, 1024u << 16, &exch));
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(a.h, CALG_AES_128, CRYPT_EXPORTABLE, &key));
    Bytes plain = export_blob(key, PLAINTEXTKEYBLOB);
    // Skips BLOBHEADER (8) and the key length field (4), leaving the raw key bytes.
    Bytes secret(plain.begin() + 12, plain.end());
    DWORD cb = 0;
    ASSERT_TRUE(CryptExportKey(key, exch, SIMPLEBLOB, CRYPT_OAEP, nullptr, &cb));
    Bytes simple(cb);
    ASSERT_TRUE(CryptExportKey(key, exch, SIMPLEBLOB, CRYPT_OAEP, simple.data(), &cb));
    // The wrapped key is the OAEP encryption of the secret, little-endian as the cipher's.
    Bytes wrapped(simple.begin() + 12, simple.end());
    EXPECT_EQ(decrypt(exch, wrapped, TRUE, CRYPT_OAEP), secret);
    HCRYPTKEY out = 0;
    // Without CRYPT_OAEP the import must fail: the padding is chosen by the caller and not
    // detected from the block.
    EXPECT_FALSE(CryptImportKey(a.h, simple.data(), static_cast<DWORD>(simple.size()), exch,
                                CRYPT_EXPORTABLE, &out));
    HCRYPTKEY back = import_blob(a.h, simple, exch, CRYPT_EXPORTABLE | CRYPT_OAEP);
    EXPECT_EQ(export_blob(back, PLAINTEXTKEYBLOB), plain);
    // The flag means nothing to other blob types.
    EXPECT_FALSE(CryptExportKey(key, 0, PLAINTEXTKEYBLOB, CRYPT_OAEP, nullptr, &cb));
    EXPECT_EQ(err(), (DWORD)NTE_BAD_FLAGS);
    for (HCRYPTKEY k : {exch, key, back}) {
        CryptDestroyKey(k);
    }
}

TEST(CapiBlob, ExponentOneKeyImportsPlainSessionKey) {
    // A private key with e = d = dp = dq = 1 makes RSA the identity, so a SIMPLEBLOB carries a
    // session key in the clear inside the PKCS #1 v1.5 block.
    Ctx a(PROV_RSA_AES, MS_ENH_RSA_AES_PROV_A);
    HCRYPTKEY gen = 0;
    ASSERT_TRUE(CryptGenKey(a.h, AT_KEYEXCHANGE, (1024u << 16) | CRYPT_EXPORTABLE, &gen));
    Bytes priv = export_blob(gen, PRIVATEKEYBLOB);
    const size_t n = 128;
    const size_t h = 64;
    // Blob numbers are little-endian, so the value 1 is a first byte of 1 followed by zeros up to
    // the field's full length.
    auto one = [&](size_t off, size_t len) {
        std::fill(priv.begin() + off, priv.begin() + off + len, 0);
        priv[off] = 1;
    };
    // pubexp is a 4-byte field at offset 16, after BLOBHEADER (8), the magic (4) and the bit
    // length (4).
    std::memset(priv.data() + 16, 0, 4);
    priv[16] = 1;            // pubexp
    // The modulus starts at 20, p at 148 and q at 212, so dp is at 276, dq at 340, iqmp at 404 and
    // d at 468, ending at 596. The modulus, the primes and iqmp do not depend on the exponent and
    // stay as generated.
    one(20 + n + 2 * h, h);  // dp
    one(20 + n + 3 * h, h);  // dq
    one(20 + n + 5 * h, n);  // d
    HCRYPTKEY one_key = import_blob(a.h, priv);
    Bytes session = from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    // The filler must not be zero, since the first zero after the 00 02 prefix ends the padding.
    Bytes block(n, 0x5A);  // 00 02 PS 00 K, big-endian
    block[0] = 0;
    block[1] = 2;
    // With a 32-byte key the separator lands at index 128 - 32 - 1 = 95, leaving 93 padding bytes,
    // well above the 8 that PKCS #1 v1.5 demands.
    block[n - session.size() - 1] = 0;
    std::copy(session.begin(), session.end(), block.end() - static_cast<long>(session.size()));
    // Bytes 4 to 7 are the little-endian ALG_ID of the session key, 0x6610 (AES-256, matching the
    // 32 bytes), and bytes 8 to 11 that of the wrapping key, 0xA400 (RSA key exchange).
    Bytes blob = {SIMPLEBLOB, CUR_BLOB_VERSION, 0, 0, 0x10, 0x66, 0, 0, 0x00, 0xA4, 0, 0};
    Bytes le = reversed(block);
    blob.insert(blob.end(), le.begin(), le.end());
    HCRYPTKEY key = import_blob(a.h, blob, one_key);
    Bytes plain = export_blob(key, PLAINTEXTKEYBLOB);
    EXPECT_EQ(Bytes(plain.begin() + 12, plain.end()), session);
    for (HCRYPTKEY k : {gen, one_key, key}) {
        CryptDestroyKey(k);
    }
}

TEST(CapiBlob, MalformedBlobsAreRefused) {
    Ctx a(PROV_RSA_AES);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(a.h, AT_KEYEXCHANGE, (1024u << 16) | CRYPT_EXPORTABLE, &key));
    Bytes priv = export_blob(key, PRIVATEKEYBLOB);
    HCRYPTKEY out = 0;
    // Every truncation fails cleanly.
    for (size_t len = 0; len < priv.size(); len += 7) {
        // Steps of 7 over the 596-byte blob run from the empty input to 595, one byte short. No
        // error code is checked, only the refusal.
        EXPECT_FALSE(CryptImportKey(a.h, priv.data(), static_cast<DWORD>(len), 0, 0, &out));
    }
    // Each case starts again from the good blob and changes one byte, so the error code can be
    // tied to that field: version at 1, type at 0, then the first letter of the magic at 8.
    Bytes bad = priv;
    bad[1] = 3;
    EXPECT_FALSE(CryptImportKey(a.h, bad.data(), static_cast<DWORD>(bad.size()), 0, 0, &out));
    EXPECT_EQ(err(), (DWORD)NTE_BAD_VER);
    bad = priv;
    bad[0] = 0x42;
    EXPECT_FALSE(CryptImportKey(a.h, bad.data(), static_cast<DWORD>(bad.size()), 0, 0, &out));
    EXPECT_EQ(err(), (DWORD)NTE_BAD_TYPE);
    bad = priv;
    bad[8] = 'X';
    EXPECT_FALSE(CryptImportKey(a.h, bad.data(), static_cast<DWORD>(bad.size()), 0, 0, &out));
    EXPECT_EQ(err(), (DWORD)NTE_BAD_DATA);
    // The length field and the 16 key bytes agree, so the algorithm id alone causes the refusal.
    Bytes plain = {PLAINTEXTKEYBLOB, 2, 0, 0, 0x77, 0x66, 0, 0, 16, 0, 0, 0};
    plain.resize(plain.size() + 16);
    EXPECT_FALSE(CryptImportKey(a.h, plain.data(), static_cast<DWORD>(plain.size()), 0, 0, &out));
    EXPECT_EQ(err(), (DWORD)NTE_BAD_ALGID);
    plain[4] = 0x0E;  // AES-128 with a 16-byte key, but one byte short
    EXPECT_FALSE(
        CryptImportKey(a.h, plain.data(), static_cast<DWORD>(plain.size() - 1), 0, 0, &out));
    EXPECT_EQ(err(), (DWORD)NTE_BAD_DATA);
    CryptDestroyKey(key);
}

TEST(CapiCipher, AesCbcKnownAnswerAndShortBuffer) {
    // SP 800-38A F.2.1, chained calls without provider padding.
    Ctx a(PROV_RSA_AES);
    Bytes blob = {PLAINTEXTKEYBLOB, 2, 0, 0, 0x0E, 0x66, 0, 0, 16, 0, 0, 0};
    Bytes k = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
    blob.insert(blob.end(), k.begin(), k.end());
    HCRYPTKEY key = import_blob(a.h, blob);
    Bytes iv = from_hex("000102030405060708090a0b0c0d0e0f");
    ASSERT_TRUE(CryptSetKeyParam(key, KP_IV, iv.data(), 0));
    // Final is FALSE, so exactly one block comes out without padding and the chain stays open. The
    // second block matches its known answer only if this ciphertext block was kept as its chaining
    // value.
    EXPECT_EQ(to_hex(encrypt(key, from_hex("6bc1bee22e409f96e93d7e117393172a"), FALSE)),
              "7649abac8119b246cee98e9b12e9197d");
    EXPECT_EQ(to_hex(encrypt(key, from_hex("ae2d8a571e03ac9c9eb76fac45af8e51"), FALSE)),
              "5086cb9b507219ee95db113a917678b2");
    // With Final, PKCS #5 padding adds a block; a short buffer reports the size and is untouched.
    ASSERT_TRUE(CryptSetKeyParam(key, KP_IV, iv.data(), 0));
    // The fill pattern makes any write into the short buffer visible. A full 16-byte block still
    // gains a whole padding block, so 32 bytes are reported.
    Bytes buf(16, 0xAB);
    DWORD n = 16;
    EXPECT_FALSE(CryptEncrypt(key, 0, TRUE, 0, buf.data(), &n, 16));
    EXPECT_EQ(err(), (DWORD)ERROR_MORE_DATA);
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(buf, Bytes(16, 0xAB));
    DWORD v = 0;
    DWORD cb = sizeof(v);
    ASSERT_TRUE(CryptGetKeyParam(key, KP_BLOCKLEN, reinterpret_cast<BYTE*>(&v), &cb, 0));
    // KP_BLOCKLEN is in bits, not bytes.
    EXPECT_EQ(v, 128u);
    CryptDestroyKey(key);
}

TEST(CapiCipher, Gost28147AgreesWithOpensslAndPads) {
    Ctx a(PROV_GOST_2012_256);
    Bytes k = from_hex("0123456789abcdef0123456789abcdef0123456789abcdeffedcba9876543210");
    Bytes blob = {PLAINTEXTKEYBLOB, 2, 0, 0, 0x1E, 0x66, 0, 0, 32, 0, 0, 0};
    blob.insert(blob.end(), k.begin(), k.end());
    HCRYPTKEY key = import_blob(a.h, blob);
    DWORD v = 0;
    DWORD cb = sizeof(v);
    ASSERT_TRUE(CryptGetKeyParam(key, KP_BLOCKLEN, reinterpret_cast<BYTE*>(&v), &cb, 0));
    EXPECT_EQ(v, 64u);
    ASSERT_TRUE(CryptGetKeyParam(key, KP_KEYLEN, reinterpret_cast<BYTE*>(&v), &cb, 0));
    EXPECT_EQ(v, 256u);
    ASSERT_TRUE(CryptGetKeyParam(key, KP_MODE, reinterpret_cast<BYTE*>(&v), &cb, 0));
    EXPECT_EQ(v, (DWORD)CRYPT_MODE_CFB);
    Bytes iv = from_hex("1122334455667788");
    ASSERT_TRUE(CryptSetKeyParam(key, KP_IV, iv.data(), 0));
    Bytes data(1500);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<BYTE>(i);
    }
    char oid[32];
    cb = sizeof(oid);
    ASSERT_TRUE(CryptGetKeyParam(key, KP_CIPHEROID, reinterpret_cast<BYTE*>(oid), &cb, 0));
    EXPECT_STREQ(oid, "1.2.643.2.2.31.1");
    Bytes ct_a = encrypt(key, data);
    // CFB with key meshing on the TC 26 Z parameter set, the engine's default for openssl enc
    // (more than 1 KiB, so the key is meshed).
    ASSERT_TRUE(CryptSetKeyParam(key, KP_CIPHEROID,
                                 reinterpret_cast<const BYTE*>("1.2.643.7.1.2.5.1.1"), 0));
    // A refused OID must leave the earlier parameter set in place, or the comparison with openssl
    // below would fail.
    EXPECT_FALSE(CryptSetKeyParam(key, KP_CIPHEROID, reinterpret_cast<const BYTE*>("1.2.3"), 0));
    // The IV is not set again after ct_a was made. Since openssl starts from the same IV, the
    // match below needs the chain to be back at it for this message.
    Bytes ct = encrypt(key, data);
    EXPECT_NE(ct, ct_a);
    write_file(path("plain"), data);
    ASSERT_EQ(run("openssl enc -engine gost -gost89 -nopad -K " + to_hex(k) + " -iv " + to_hex(iv) +
                  " -in " + path("plain") + " -out " + path("ct")),
              0);
    EXPECT_EQ(ct, read_file(path("ct")));

    // CBC with the GOST padding (4): any length round-trips.
    DWORD mode = CRYPT_MODE_CBC;
    DWORD padding = ISO10126_PADDING;
    ASSERT_TRUE(CryptSetKeyParam(key, KP_MODE, reinterpret_cast<BYTE*>(&mode), 0));
    ASSERT_TRUE(CryptSetKeyParam(key, KP_PADDING, reinterpret_cast<BYTE*>(&padding), 0));
    for (size_t len : {0u, 1u, 7u, 8u, 9u, 100u}) {
        Bytes part(data.begin(), data.begin() + static_cast<long>(len));
        Bytes enc = encrypt(key, part);
        // Padding is added even to whole blocks: 0 and 7 bytes give 8, 8 and 9 give 16, and 100
        // give 104.
        EXPECT_EQ(enc.size(), (len / 8 + 1) * 8);
        EXPECT_EQ(decrypt(key, enc), part) << len;
    }
    padding = 9;
    EXPECT_FALSE(CryptSetKeyParam(key, KP_PADDING, reinterpret_cast<BYTE*>(&padding), 0));
    EXPECT_EQ(err(), (DWORD)NTE_BAD_DATA);
    CryptDestroyKey(key);
}

TEST(CapiCipher, RsaCiphertextIsLittleEndianForOpenssl) {
    HCRYPTPROV h = 0;
    ASSERT_TRUE(CryptAcquireContextA(&h, "rsa", nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET));
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(h, AT_KEYEXCHANGE, 1024u << 16, &key));
    Bytes info = export_public_key_info(h, AT_KEYEXCHANGE);
    // The CERT_PUBLIC_KEY_INFO at the start of info points into the same buffer, so info must stay
    // alive while the DER is built.
    write_file(path("rsa.pub"), spki_der(*reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(info.data())));
    write_file(path("m"), Bytes(kText.begin(), kText.end()));
    ASSERT_EQ(run("openssl pkeyutl -encrypt -pubin -keyform DER -inkey " + path("rsa.pub") +
                  " -in " + path("m") + " -out " + path("c")),
              0);
    // openssl writes the RSA result big-endian while CryptDecrypt takes it little-endian, so the
    // bytes are reversed first.
    Bytes c = reversed(read_file(path("c")));
    EXPECT_EQ(decrypt(key, c), Bytes(kText.begin(), kText.end()));
    // One flipped ciphertext bit scrambles the whole RSA result, so the padding no longer parses
    // and the call must report bad data.
    c[5] ^= 1;
    DWORD n = static_cast<DWORD>(c.size());
    EXPECT_FALSE(CryptDecrypt(key, 0, TRUE, 0, c.data(), &n));
    EXPECT_EQ(err(), (DWORD)NTE_BAD_DATA);
    CryptDestroyKey(key);
    CryptReleaseContext(h, 0);
}

}  // namespace
