// The ATL owners of provider, hash and key handles; HMAC; DSS signatures against openssl; bad
// input to public-key import and key parameters.
#include <cstring>

#include "atl/atlcrypt.h"
#include "prov_test_util.h"

using namespace prov_test;

namespace {

// Drives the provider through the ATL owners and through plain CryptoAPI calls. Results are
// compared with published HMAC values, with openssl run on the same data, or with the exact error
// code expected of a refusal. Files under path() carry data, keys and signatures to and from
// openssl, so each has to be written before the command that reads it. The error helper reads the
// last error, so it must be called right after the call that failed.
DWORD err() {
    return CSP_GetLastError();
}

TEST(CapiAtl, OwnersSignVerifyAndCopy) {
    ATL::CCryptProv prov;
    ASSERT_EQ(prov.InitVerifyContext(PROV_GOST_2012_256, nullptr), S_OK);
    DWORD type = 0;
    ASSERT_EQ(prov.GetProvType(&type), S_OK);
    EXPECT_EQ(type, (DWORD)PROV_GOST_2012_256);
    {
        // The inner block ends the copy's life before prov is used again, so key generation below
        // also shows that releasing the copy left the original handle usable.
        ATL::CCryptProv copy(prov);  // its own reference
        BYTE rnd[8];
        EXPECT_EQ(copy.GenRandom(sizeof(rnd), rnd), S_OK);
    }
    ATL::CCryptKey key;
    ASSERT_EQ(key.Generate(prov, AT_SIGNATURE), S_OK);
    ATL::CCryptHash hash;
    ASSERT_EQ(hash.Initialize(prov, CALG_GR3411_2012_256), S_OK);
    ASSERT_EQ(hash.AddData(reinterpret_cast<const BYTE*>("abc"), 3), S_OK);
    // Taken after the data went in and before signing, because signing finishes a hash. The copy
    // holds the same state and can be used to verify on its own.
    ATL::CCryptHash copy(hash);  // CryptDuplicateHash
    DWORD size = 0;
    ASSERT_EQ(copy.GetSize(&size), S_OK);
    EXPECT_EQ(size, 32u);
    // A signature with a 256-bit key is two 32-octet numbers, 64 octets in all.
    BYTE sig[64];
    DWORD cb = sizeof(sig);
    ASSERT_EQ(hash.Sign(sig, &cb), S_OK);
    EXPECT_EQ(copy.Verify(sig, cb, key), S_OK);
    sig[3] ^= 1;
    // The same copy is verified a second time, so the first verification must not have used it up.
    EXPECT_EQ(copy.Verify(sig, cb, key), NTE_BAD_SIGNATURE);
    ATL::CCryptKey dup(key);
    ALG_ID alg = 0;
    ASSERT_EQ(dup.GetAlgId(&alg), S_OK);
    EXPECT_EQ(alg, (ALG_ID)CALG_GR3410_12_256);

    // An owner that was not initialised holds no handle; the error tells which kind of handle was
    // missing.
    ATL::CCryptHash empty;
    EXPECT_EQ(empty.AddData(reinterpret_cast<const BYTE*>("x"), 1), NTE_BAD_HASH);
    ATL::CCryptProv none;
    EXPECT_EQ(none.GenRandom(1, sig), NTE_BAD_UID);
}

TEST(CapiAtl, SessionKeyEncryptsThroughOwner) {
    ATL::CCryptProv prov;
    ASSERT_EQ(prov.InitVerifyContext(PROV_RSA_AES, MS_ENH_RSA_AES_PROV_A), S_OK);
    ATL::CCryptKey key;
    ASSERT_EQ(key.Generate(prov, CALG_AES_256), S_OK);
    DWORD bits = 0;
    ASSERT_EQ(key.GetKeyLength(&bits), S_OK);
    EXPECT_EQ(bits, 256u);
    // The buffer is twice the text, since encryption works in place and needs room for the
    // padding.
    BYTE buf[32] = "sixteen byte msg";
    DWORD n = 16;
    // The final call pads, and a text that already fills its block gains a whole one: 16 octets
    // become 32.
    ASSERT_EQ(key.Encrypt(TRUE, buf, &n, sizeof(buf)), S_OK);
    EXPECT_EQ(n, 32u);
    // The final decryption strips the padding again and sets n back from 32 to 16, the length used
    // for the comparison.
    ASSERT_EQ(key.Decrypt(TRUE, buf, &n), S_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "sixteen byte msg");
}

TEST(CapiHmac, Rfc4231AndGost) {
    Ctx ctx(PROV_RSA_AES);
    // HMAC keys come in as RC2 PLAINTEXTKEYBLOBs of any length.
    Bytes blob = {PLAINTEXTKEYBLOB, 2, 0, 0, 0x02, 0x66, 0, 0, 4, 0, 0, 0, 'J', 'e', 'f', 'e'};
    // The blob above is an 8-octet header with the algorithm in little-endian order, a 4-octet key
    // length of 4, then the key. One imported key serves all the HMACs of this test.
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptImportKey(ctx.h, blob.data(), static_cast<DWORD>(blob.size()), 0,
                               CRYPT_IPSEC_HMAC_KEY, &key))
        << std::hex << err();
    struct Case {
        ALG_ID alg;
        const char* hex;
    };
    for (Case c :
         {Case{CALG_SHA_256, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
          Case{CALG_SHA1, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"}}) {
        HCRYPTHASH h = 0;
        ASSERT_TRUE(CryptCreateHash(ctx.h, CALG_HMAC, key, 0, &h));
        const std::string data = "what do ya want for nothing?";
        // The refused octet must not enter the hash: the same handle goes on to produce the
        // published value.
        EXPECT_FALSE(CryptHashData(h, reinterpret_cast<const BYTE*>(data.data()), 1, 0));
        EXPECT_EQ(err(), (DWORD)NTE_BAD_HASH_STATE);  // HP_HMAC_INFO comes first
        // Zeroed inner and outer strings select the standard HMAC pads.
        HMAC_INFO info{};
        info.HashAlgid = c.alg;
        ASSERT_TRUE(CryptSetHashParam(h, HP_HMAC_INFO, reinterpret_cast<BYTE*>(&info), 0));
        ASSERT_TRUE(CryptHashData(h, reinterpret_cast<const BYTE*>(data.data()),
                                  static_cast<DWORD>(data.size()), 0));
        EXPECT_EQ(to_hex(hash_value(h)), c.hex);
        CryptDestroyHash(h);
    }
    // HMAC with Streebog-256 agrees with openssl's.
    write_file(path("hm"), Bytes{'a', 'b', 'c'});
    // Needs openssl's gost engine. Key and data are the same as in the calls below, and -binary
    // gives raw octets that compare directly with the hash value.
    ASSERT_EQ(run("openssl dgst -engine gost -md_gost12_256 -hmac Jefe -binary -out " +
                  path("hm.out") + " " + path("hm")),
              0);
    HCRYPTHASH h = 0;
    ASSERT_TRUE(CryptCreateHash(ctx.h, CALG_HMAC, key, 0, &h));
    HMAC_INFO info{};
    info.HashAlgid = CALG_GR3411_2012_256;
    ASSERT_TRUE(CryptSetHashParam(h, HP_HMAC_INFO, reinterpret_cast<BYTE*>(&info), 0));
    ASSERT_TRUE(CryptHashData(h, reinterpret_cast<const BYTE*>("abc"), 3, 0));
    EXPECT_EQ(hash_value(h), read_file(path("hm.out")));
    CryptDestroyHash(h);
    CryptDestroyKey(key);
}

TEST(CapiDss, SignaturesInteroperateWithOpenssl) {
    // CryptoAPI's DSS signature is r||s, 20 bytes each, each little-endian; openssl's is DER.
    ASSERT_EQ(run("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 "
                  "-pkeyopt dsa_paramgen_q_bits:160 -out " +
                  path("dsap.pem")),
              0);
    ASSERT_EQ(run("openssl genpkey -paramfile " + path("dsap.pem") + " -out " + path("dsa.pem")),
              0);
    // Puts the openssl key into the container that the next call opens by name, so it has to come
    // first.
    ASSERT_TRUE(trv_import_pkcs8_container("dss", AT_SIGNATURE, path("dsa.pem").c_str(), nullptr,
                                           nullptr, 0));
    HCRYPTPROV h = 0;
    ASSERT_TRUE(CryptAcquireContextA(&h, "dss", MS_DEF_DSS_PROV_A, PROV_DSS, 0));
    const std::string data = "DSS data";
    write_file(path("data"), Bytes(data.begin(), data.end()));
    HCRYPTHASH hh = 0;
    ASSERT_TRUE(CryptCreateHash(h, CALG_SHA1, 0, 0, &hh));
    ASSERT_TRUE(CryptHashData(hh, reinterpret_cast<const BYTE*>(data.data()),
                              static_cast<DWORD>(data.size()), 0));
    Bytes sig(40);
    DWORD cb = 40;
    ASSERT_TRUE(CryptSignHashA(hh, AT_SIGNATURE, nullptr, 0, sig.data(), &cb)) << std::hex << err();
    // r and s back to big-endian, then DER for openssl.
    Bytes r(sig.rbegin() + 20, sig.rend());
    // Reading backwards starts at the end of the signature: s is octets 39 down to 20, and r above
    // is 19 down to 0.
    Bytes s(sig.rbegin(), sig.rbegin() + 20);
    // Makes a minimal, positive DER INTEGER. Leading zeros go unless the next octet has its top
    // bit set, and a zero is put in front of a value that would read as negative: 00 7F becomes
    // 7F, 00 80 stays, 80 becomes 00 80. The size test keeps one octet for the value zero.
    auto integer = [](Bytes v) {
        while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80)) {
            v.erase(v.begin());
        }
        if (v[0] & 0x80) {
            v.insert(v.begin(), 0);
        }
        Bytes out;
        der_append(out, 0x02, v);
        return out;
    };
    Bytes body = integer(r);
    Bytes si = integer(s);
    body.insert(body.end(), si.begin(), si.end());
    Bytes der;
    der_append(der, 0x30, body);
    write_file(path("dsa.sig"), der);
    Bytes info = export_public_key_info(h, AT_SIGNATURE);
    // The public key is exported from the container, not taken from dsa.pem, so the check covers
    // the export as well. The structure points into info, which must live until here.
    write_file(path("dsa.pub"), spki_der(*reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(info.data())));
    EXPECT_EQ(run("openssl dgst -sha1 -verify " + path("dsa.pub") + " -signature " +
                  path("dsa.sig") + " " + path("data")),
              0);
    CryptDestroyHash(hh);
    CryptReleaseContext(h, 0);
}

TEST(CapiBadInput, PublicKeyInfoAndKeyParams) {
    Ctx ctx(PROV_GOST_2012_256);
    // The header announces 64 octets but 62 are left in the array, so this is no valid key value
    // either.
    BYTE junk[64] = {0x04, 0x40};
    CERT_PUBLIC_KEY_INFO info{};
    info.Algorithm.pszObjId = const_cast<LPSTR>("1.2.3.4");
    info.PublicKey = {sizeof(junk), junk, 0};
    HCRYPTKEY key = 0;
    EXPECT_FALSE(CryptImportPublicKeyInfo(ctx.h, X509_ASN_ENCODING, &info, &key));
    EXPECT_EQ(err(), (DWORD)NTE_BAD_ALGID);
    // A known key algorithm now, but Parameters is still zeroed, so no curve is named.
    info.Algorithm.pszObjId = const_cast<LPSTR>("1.2.643.7.1.1.1.1");
    EXPECT_FALSE(CryptImportPublicKeyInfo(ctx.h, X509_ASN_ENCODING, &info, &key));  // no params
    EXPECT_EQ(err(), (DWORD)NTE_BAD_PUBLIC_KEY);
    // Only the refusal of a null structure is checked, not its error code.
    EXPECT_FALSE(CryptImportPublicKeyInfo(ctx.h, X509_ASN_ENCODING, nullptr, &key));

    // The value 7 is neither AT_KEYEXCHANGE nor AT_SIGNATURE.
    EXPECT_FALSE(CryptGetUserKey(ctx.h, 7, &key));
    EXPECT_EQ(err(), (DWORD)NTE_BAD_KEY);
    // A real algorithm, but an RSA one asked of a GOST provider; the next call uses a number that
    // names no algorithm here. Both get the same error.
    EXPECT_FALSE(CryptGenKey(ctx.h, CALG_RSA_KEYX, 0, &key));
    EXPECT_EQ(err(), (DWORD)NTE_BAD_ALGID);
    EXPECT_FALSE(CryptGenKey(ctx.h, 0x7777, 0, &key));
    EXPECT_EQ(err(), (DWORD)NTE_BAD_ALGID);
    EXPECT_FALSE(trv_gen_key_paramset(ctx.h, CALG_GR3410_12_256, "1.2.3", 0, &key));
    EXPECT_EQ(err(), (DWORD)NTE_BAD_DATA);
    // The first key generated in this context: the export below reads it through AT_SIGNATURE, and
    // the parameter checks use its handle.
    ASSERT_TRUE(trv_gen_key_paramset(ctx.h, CALG_GR3410_12_256, "1.2.643.7.1.2.1.1.1", 0, &key))
        << std::hex << err();
    Bytes buf = export_public_key_info(ctx.h, AT_SIGNATURE);
    auto* spki = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buf.data());
    EXPECT_STREQ(spki->Algorithm.pszObjId, "1.2.643.7.1.1.1.1");
    // The parameters name the TC 26 256 A set.
    Bytes params(spki->Algorithm.Parameters.pbData,
                 spki->Algorithm.Parameters.pbData + spki->Algorithm.Parameters.cbData);
    EXPECT_NE(to_hex(params).find("2a85030701020101"), std::string::npos) << to_hex(params);
    DWORD v = 0;
    DWORD cb = sizeof(v);
    // A signature key has no initialisation vector, so the refusal is about the parameter type, as
    // for the unknown number below, and not about the 4-octet buffer.
    EXPECT_FALSE(CryptGetKeyParam(key, KP_IV, reinterpret_cast<BYTE*>(&v), &cb, 0));
    EXPECT_EQ(err(), (DWORD)NTE_BAD_TYPE);
    EXPECT_FALSE(CryptGetKeyParam(key, 0x999, reinterpret_cast<BYTE*>(&v), &cb, 0));
    EXPECT_EQ(err(), (DWORD)NTE_BAD_TYPE);
    CryptDestroyKey(key);
}

}  // namespace
