// Byte-buffer fills (size then data, first guess of 512 bytes), hash values, public keys, object
// coding, the small-buffer template and the OID walks that find a signature algorithm.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "capi_cert_util.h"
#include "common/atl2.h"

using capi_test::Bytes;

namespace {

// Takes the length from the string object, so binary contents with zero bytes are compared whole.
std::string str(const ATL::CStringA& s) {
    return std::string(s.GetString(), s.GetLength());
}

// A stand-in for one CryptoAPI call: answers each call from a script and records the room it
// was given.
struct Call {
    BOOL ok;
    // Set after each call, successful or not. FALSE with 0 plays a platform call that fails
    // without giving a reason.
    DWORD lastError;
    DWORD size;  // reported size (and bytes written when ok and there is room)
};
// Follows the CryptoAPI size protocol: a null output asks for the size, and otherwise *size holds
// the room on entry and the reported size on return.
struct ScriptedFill {
    std::vector<Call> script;
    std::vector<DWORD> given;  // room of each call, ~0u for a size query
    size_t next = 0;

    BOOL operator()(BYTE* out, DWORD* size) {
        // Recorded before *size is overwritten with the scripted answer further down.
        given.push_back(out == nullptr ? ~0u : *size);
        // at() throws when the code under test makes more calls than the script has, so an
        // unexpected retry fails the test.
        Call c = script.at(next++);
        if (c.ok && out != nullptr) {
            // Writing stops at the room given even when the script reports more: a size of 9 with
            // room for 8 writes eight bytes and still reports 9.
            for (DWORD i = 0; i < c.size && i < *size; ++i) {
                out[i] = (BYTE)('a' + i % 26);
            }
        }
        *size = c.size;
        CSP_SetLastError(c.lastError);
        return c.ok;
    }
};

// Runs one fill function against a script. The result of the call is returned, and an exception
// passes through, in which case given is not filled in.
template <class Run>
HRESULT run_script(std::vector<Call> script, ATL::CStringA& buffer, std::vector<DWORD>* given,
                   Run run) {
    ScriptedFill fill{std::move(script), {}};
    // fill is reached by reference through the lambda. Passed by value, a copy would collect the
    // record and given would come back empty.
    HRESULT hr = run(buffer, [&](BYTE* p, DWORD* n) { return fill(p, n); });
    if (given != nullptr) {
        *given = fill.given;
    }
    return hr;
}

// The generic lambda stands in for the function template, which cannot be passed as an argument
// before the type of the callback is known.
HRESULT size_then_data(std::vector<Call> script, ATL::CStringA& buffer,
                       std::vector<DWORD>* given = nullptr) {
    return run_script(std::move(script), buffer, given,
                      [](ATL::CStringA& b, auto f) { return ATL2::FillSizeThenData(b, f); });
}

HRESULT first_guess(std::vector<Call> script, ATL::CStringA& buffer,
                    std::vector<DWORD>* given = nullptr) {
    return run_script(std::move(script), buffer, given,
                      [](ATL::CStringA& b, auto f) { return ATL2::FillFirstGuess(b, f); });
}

const DWORD kMore = ERROR_MORE_DATA;

}  // namespace

TEST(ByteBuffers, SizeThenDataFillsExactlyWhatWasWritten) {
    ATL::CStringA buffer("old");
    std::vector<DWORD> given;
    // The query reports 10 and the second call gets that much room but writes 7 bytes, so the
    // length must come from the second answer.
    ASSERT_EQ(size_then_data({{TRUE, 0, 10}, {TRUE, 0, 7}}, buffer, &given), S_OK);
    EXPECT_EQ(given, (std::vector<DWORD>{~0u, 10u}));
    EXPECT_EQ(str(buffer), "abcdefg");
    EXPECT_EQ(buffer.GetString()[7], '\0');

    // Size zero is a success too, and it must clear the seven bytes left from the call above.
    ASSERT_EQ(size_then_data({{TRUE, 0, 0}, {TRUE, 0, 0}}, buffer), S_OK);
    EXPECT_EQ(buffer.GetLength(), 0);
}

// Failures give the last error as an HRESULT, a failure without last error gives E_FAIL (never
// success), a size beyond the room given is refused; the caller's buffer stays as it was.
TEST(ByteBuffers, FailuresLeaveTheBufferAsItWas) {
    // raises separates a returned error from one thrown as CAtlException. The thrown ones are
    // sizes that cannot be believed: 9 bytes reported for room of 8, and 0xFFFFFFFF, which is
    // beyond the int length of a CStringA.
    struct Case {
        std::vector<Call> script;
        HRESULT expected;
        bool raises;
    } cases[] = {
        {{{FALSE, (DWORD)CRYPT_E_NOT_FOUND, 0}}, CRYPT_E_NOT_FOUND, false},
        {{{FALSE, ERROR_INVALID_PARAMETER, 0}}, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER), false},
        {{{FALSE, 0, 0}}, E_FAIL, false},
        {{{TRUE, 0, 8}, {FALSE, 0, 8}}, E_FAIL, false},
        {{{TRUE, 0, 8}, {FALSE, kMore, 20}}, HRESULT_FROM_WIN32(kMore), false},
        {{{TRUE, 0, 8}, {TRUE, 0, 9}}, E_INVALIDARG, true},
        {{{TRUE, 0, 0xFFFFFFFF}}, E_INVALIDARG, true},
    };
    for (const Case& c : cases) {
        ATL::CStringA buffer("kept");
        HRESULT hr = S_OK;
        bool raised = false;
        try {
            hr = size_then_data(c.script, buffer);
        } catch (const ATL::CAtlException& e) {
            // Both ways of failing end up in hr, so one comparison covers them, while raised
            // remembers which one it was.
            raised = true;
            hr = e.m_hr;
        }
        EXPECT_EQ(hr, c.expected);
        EXPECT_EQ(raised, c.raises);
        EXPECT_EQ(str(buffer), "kept");
    }
}

TEST(ByteBuffers, FirstGuessRetriesOnceWithTheSizeAskedFor) {
    ATL::CStringA buffer;
    std::vector<DWORD> given;
    // The data fits the first guess of 512, so one call is enough and no size query is made.
    ASSERT_EQ(first_guess({{TRUE, 0, 100}}, buffer, &given), S_OK);
    EXPECT_EQ(given, (std::vector<DWORD>{512u}));
    EXPECT_EQ(buffer.GetLength(), 100);

    // 700 bytes exceed the guess, so the second call gets exactly the 700 that were asked for.
    // run_script replaces the contents of given, so the record starts afresh.
    ASSERT_EQ(first_guess({{FALSE, kMore, 700}, {TRUE, 0, 700}}, buffer, &given), S_OK);
    EXPECT_EQ(given, (std::vector<DWORD>{512u, 700u}));
    EXPECT_EQ(buffer.GetLength(), 700);

    // There is one retry: when the second call asks for 900 after being given 700, the error goes
    // to the caller. A success that reports more than its room, 513 of 512 or 701 of 700, is
    // raised as E_INVALIDARG.
    struct Case {
        std::vector<Call> script;
        HRESULT expected;
        bool raises;
    } cases[] = {
        {{{FALSE, 0, 0}}, E_FAIL, false},
        {{{FALSE, (DWORD)CRYPT_E_NOT_FOUND, 0}}, CRYPT_E_NOT_FOUND, false},
        {{{FALSE, kMore, 700}, {FALSE, 0, 700}}, E_FAIL, false},
        {{{FALSE, kMore, 700}, {FALSE, kMore, 900}}, HRESULT_FROM_WIN32(kMore), false},
        {{{FALSE, kMore, 700}, {TRUE, 0, 701}}, E_INVALIDARG, true},
        {{{TRUE, 0, 513}}, E_INVALIDARG, true},
    };
    for (const Case& c : cases) {
        ATL::CStringA kept("kept");
        HRESULT hr = S_OK;
        bool raised = false;
        try {
            hr = first_guess(c.script, kept);
        } catch (const ATL::CAtlException& e) {
            raised = true;
            hr = e.m_hr;
        }
        EXPECT_EQ(hr, c.expected);
        EXPECT_EQ(raised, c.raises);
        EXPECT_EQ(str(kept), "kept");
    }
}

TEST(ByteBuffers, HashValue) {
    ATL2::CCryptHashEx empty;
    ATL::CStringA value;
    // An object that was not initialised has no hash to read and must report an error.
    EXPECT_EQ(empty.GetValue(value), E_FAIL);

    ATL::CCryptProv prov;
    // A verify context opens no key container, and hashing needs none.
    ASSERT_EQ(prov.InitVerifyContext(PROV_RSA_AES, MS_ENH_RSA_AES_PROV_A), S_OK);
    ATL2::CCryptHashEx hash;
    ASSERT_EQ(hash.Initialize(prov, CALG_SHA_256), S_OK);
    const BYTE data[] = {'a', 'b', 'c'};
    ASSERT_EQ(hash.AddData(data, sizeof data), S_OK);
    ASSERT_EQ(hash.GetValue(value), S_OK);
    BYTE expected[SHA256_DIGEST_LENGTH];
    // OpenSSL computes the digest independently, so the expected value does not come from the
    // provider under test.
    SHA256(data, sizeof data, expected);
    // The size is given because a digest may contain zero bytes.
    EXPECT_EQ(str(value), std::string((const char*)expected, sizeof expected));

    // A copy is a hash of its own.
    ATL2::CCryptHashEx copy(hash);
    ATL::CStringA again;
    // The copy was taken after the value had been read, so it must carry the finished digest and
    // not start as a hash of no data.
    ASSERT_EQ(copy.GetValue(again), S_OK);
    EXPECT_EQ(str(again), str(value));
}

// The public key of a container of the test PKI equals the one in its certificate.
TEST(ByteBuffers, ExportPublicKeyInfoMatchesTheCertificate) {
    ATL2::CCryptProvEx empty;
    ATL::CStringA info;
    // Without an open provider there is no key to export.
    EXPECT_EQ(empty.ExportPublicKeyInfo(info, AT_KEYEXCHANGE), E_FAIL);

    for (const capi_test::KeyCase& k : capi_test::kKeyCases) {
        // k.cert names both the certificate to load and the container that Initialize opens below.
        capi_test::import_key(k);
        capi_test::Cert cert = capi_test::cert(k.cert);
        ASSERT_NE(cert, nullptr);
        ATL2::CCryptProvEx prov;
        // Narrows the wide name character by character, which is correct only for ASCII. The
        // string must outlive the Initialize call that takes its c_str(); a missing name is passed
        // on as null.
        std::string prov_name =
            k.provName ? std::string(k.provName, k.provName + wcslen(k.provName)) : std::string();
        ASSERT_EQ(prov.Initialize(k.provType, k.cert, k.provName ? prov_name.c_str() : nullptr),
                  S_OK)
            << k.cert;
        ATL::CStringA buffer("kept");
        // AT_SIGNATURE + 7 is 9 and names no key, so the export must fail and leave the buffer as
        // it was.
        EXPECT_TRUE(FAILED(prov.ExportPublicKeyInfo(buffer, AT_SIGNATURE + 7))) << k.cert;
        EXPECT_EQ(str(buffer), "kept");
        ASSERT_EQ(prov.ExportPublicKeyInfo(buffer, AT_KEYEXCHANGE), S_OK) << k.cert;
        // The exported bytes begin with a CERT_PUBLIC_KEY_INFO, so spki is valid only while buffer
        // is neither changed nor destroyed.
        auto* spki = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(const_cast<char*>(buffer.GetString()));
        EXPECT_TRUE(
            CertComparePublicKeyInfo(capi_test::kEnc, spki, &cert->pCertInfo->SubjectPublicKeyInfo))
            << k.cert;
    }
}

TEST(ByteBuffers, ObjectCodingRoundTrip) {
    // A little-endian serial number becomes a DER INTEGER and comes back.
    BYTE serial[] = {0x01, 0x10, 0x7F};
    CRYPT_INTEGER_BLOB in{sizeof serial, serial};
    ATL::CStringA der;
    ASSERT_EQ(ATL2::CryptEncodeObject(X509_MULTI_BYTE_INTEGER, &in, der), S_OK);
    // DER stores the most significant byte first: tag 02, length 03, then 7F 10 01. The top bit of
    // 7F is clear, so no leading zero byte is needed.
    EXPECT_EQ(str(der), std::string("\x02\x03\x7F\x10\x01", 5));

    ATL::CStringA decoded;
    ASSERT_EQ(ATL2::CryptDecodeObject(X509_MULTI_BYTE_INTEGER, (const BYTE*)der.GetString(),
                                      der.GetLength(), decoded),
              S_OK);
    // The decoded buffer starts with the blob structure itself, and decoded must stay unchanged
    // while out is in use.
    auto* out = reinterpret_cast<const CRYPT_INTEGER_BLOB*>(decoded.GetString());
    ASSERT_EQ(out->cbData, 3u);
    EXPECT_EQ(Bytes(out->pbData, out->pbData + 3), Bytes(serial, serial + 3));

    // Malformed input: the platform's error, the buffer as it was.
    const BYTE bad[] = {0x02, 0x05, 0x01};
    ATL::CStringA kept("kept");
    // The header 02 05 promises five bytes of content and one follows.
    HRESULT hr = ATL2::CryptDecodeObject(X509_MULTI_BYTE_INTEGER, bad, sizeof bad, kept);
    EXPECT_TRUE(FAILED(hr));
    EXPECT_EQ(str(kept), "kept");
}

TEST(TempBuffer, GrowsFromInlineStorageAndKeepsItsElements) {
    // Room for four elements lies inside the object, yet Get returns null until the first
    // Reallocate.
    ATL2::CTempBufferEx<char, 4> buffer;
    EXPECT_EQ(buffer.Get(), nullptr);
    char* inline_storage = buffer.Reallocate(4);
    EXPECT_FALSE(buffer.OnHeap());
    std::memcpy(inline_storage, "abcd", 4);
    // A smaller count needs no move, so the pointer stays the same.
    EXPECT_EQ(buffer.Reallocate(2), inline_storage);

    // Ten elements exceed the inline room: the storage moves to the heap and the four elements
    // must come along.
    char* heap = buffer.Reallocate(10);
    EXPECT_TRUE(buffer.OnHeap());
    EXPECT_EQ(std::string(heap, 4), "abcd");
    std::memcpy(heap, "0123456789", 10);
    // Growing may move the block, so the old pointer must not be used after this call; the ten
    // elements have to survive this move as well.
    heap = buffer.Reallocate(1000);
    EXPECT_EQ(std::string(heap, 10), "0123456789");
    // A smaller count keeps the heap storage and what it holds.
    EXPECT_EQ(buffer.Reallocate(3), heap);
    EXPECT_EQ(std::string(buffer.Get(), 3), "012");

    try {
        ATL2::CTempBufferEx<DWORD, 4> huge;
        // This many DWORDs need more bytes than size_t can express, so the request has to end in
        // an exception instead of a block of the wrong size.
        huge.Reallocate(static_cast<size_t>(-1) / 2);
        ADD_FAILURE() << "an impossible size was granted";
    } catch (const ATL::CAtlException& e) {
        EXPECT_EQ(e.m_hr, E_OUTOFMEMORY);
    }
}

TEST(OidWalks, SignatureAlgorithmOfHashAndPublicKey) {
    // The null rows are of two kinds: known algorithms that do not belong together, such as a GOST
    // hash with an RSA key or a 256-bit hash with a 512-bit key, and an OID known to neither side.
    struct Case {
        const char* hash;
        const char* pubKey;
        const char* signature;  // null: the platform pairs them with nothing
    } cases[] = {
        {"1.2.643.2.2.9", "1.2.643.2.2.19", "1.2.643.2.2.3"},
        {"1.2.643.7.1.1.2.2", "1.2.643.7.1.1.1.1", "1.2.643.7.1.1.3.2"},
        {"1.2.643.7.1.1.2.3", "1.2.643.7.1.1.1.2", "1.2.643.7.1.1.3.3"},
        {"1.3.14.3.2.26", "1.2.840.113549.1.1.1", "1.2.840.113549.1.1.5"},
        {"2.16.840.1.101.3.4.2.1", "1.2.840.113549.1.1.1", "1.2.840.113549.1.1.11"},
        {"2.16.840.1.101.3.4.2.3", "1.2.840.113549.1.1.1", "1.2.840.113549.1.1.13"},
        {"1.2.643.2.2.9", "1.2.840.113549.1.1.1", nullptr},
        {"2.16.840.1.101.3.4.2.1", "1.2.643.2.2.19", nullptr},
        {"1.2.643.7.1.1.2.2", "1.2.643.7.1.1.1.2", nullptr},
        {"1.2.3.4", "1.2.643.2.2.19", nullptr},
        {"1.2.643.2.2.9", "1.2.3.4", nullptr},
        {"", "", nullptr},
    };
    for (const Case& c : cases) {
        ATL2::CFindSignatureAlgorithmEnum find(c.hash, c.pubKey);
        // As callers run it: the platform's walk with the library's callback.
        CryptEnumOIDInfo(CRYPT_HASH_ALG_OID_GROUP_ID, 0, &find,
                         ATL2::COidInfoEnum::EnumOIDInfoCallback);
        // Errors raised by a handler and the outcome of the search are kept apart: finding nothing
        // is no handler error and shows in m_hr alone.
        EXPECT_EQ(find.HandlerError(), S_OK);
        if (c.signature == nullptr) {
            EXPECT_EQ(find.m_hr, CRYPT_E_NOT_FOUND) << c.hash << " " << c.pubKey;
            EXPECT_EQ(find.m_pInfo, nullptr);
        } else {
            EXPECT_EQ(find.m_hr, S_OK) << c.hash << " " << c.pubKey;
            // A branch instead of an assertion, so that one missing algorithm does not end the
            // test before the remaining rows have run.
            if (find.m_pInfo != nullptr) {
                EXPECT_STREQ(find.m_pInfo->pszOID, c.signature);
                EXPECT_EQ(find.m_pInfo->dwGroupId, (DWORD)CRYPT_SIGN_ALG_OID_GROUP_ID);
            } else {
                ADD_FAILURE() << "no signature algorithm for " << c.hash << " " << c.pubKey;
            }
        }
    }
}

namespace {

// Keeps the extra word of each record it is shown and returns true, which lets the walk go on.
struct RecordPubKeys : ATL2::CPublicKeyAlgorithmOidEnum {
    std::vector<DWORD> extras;
    bool OnPubKeyAlg(const char*, const wchar_t*, ALG_ID, DWORD extra) override {
        extras.push_back(extra);
        return true;
    }
};

}  // namespace

// Records without OID raise E_FAIL, which stops the walk and never crosses the platform; the
// extra word is read only when the record has four bytes of it.
TEST(OidWalks, MalformedRecords) {
    BYTE extra[8] = {0x24, 0xAA, 0, 0, 1, 2, 3, 4};
    CRYPT_OID_INFO info{};
    info.cbSize = sizeof info;
    info.pszOID = "1.2.643.2.2.19";
    info.ExtraInfo = {3, extra};
    RecordPubKeys rec;
    EXPECT_TRUE(ATL2::COidInfoEnum::EnumOIDInfoCallback(&info, &rec));
    info.ExtraInfo = {8, extra};
    EXPECT_TRUE(ATL2::COidInfoEnum::EnumOIDInfoCallback(&info, &rec));
    info.ExtraInfo = {8, nullptr};
    EXPECT_TRUE(ATL2::COidInfoEnum::EnumOIDInfoCallback(&info, &rec));
    // Three bytes are too few and give 0. With eight, the first four, 24 AA 00 00, read as
    // little-endian 0xAA24 and the rest is ignored. A null pointer gives 0 even though its size
    // says 8.
    EXPECT_EQ(rec.extras, (std::vector<DWORD>{0, 0xAA24, 0}));

    // The same record without its OID now goes through the hash walk and the key walk, which must
    // both refuse it.
    info.pszOID = nullptr;
    ATL2::CFindSignatureAlgorithmEnum hashWalk("1.2.643.2.2.9", "1.2.643.2.2.19");
    EXPECT_FALSE(ATL2::COidInfoEnum::EnumOIDInfoCallback(&info, &hashWalk));
    EXPECT_EQ(hashWalk.HandlerError(), E_FAIL);
    ATL::CStringA oid("1.2.643.2.2.19");
    ATL2::CFindSignatureAlgPubKeyEnum keyWalk(CALG_GR3411, oid);
    EXPECT_FALSE(ATL2::COidInfoEnum::EnumOIDInfoCallback(&info, &keyWalk));
    EXPECT_EQ(keyWalk.HandlerError(), E_FAIL);
    try {
        // Called directly, the handler throws. In the calls above it was the callback that caught
        // this and turned it into FALSE and a HandlerError.
        hashWalk.OnHashAlg(nullptr, L"", CALG_GR3411);
        ADD_FAILURE() << "a record without OID was accepted";
    } catch (const ATL::CAtlException& e) {
        EXPECT_EQ(e.m_hr, E_FAIL);
    }

    // Enumerate runs the walk itself and raises what a handler raised.
    struct Throws : ATL2::CHashAlgorithmOidEnum {
        bool OnHashAlg(const char*, const wchar_t*, ALG_ID) override {
            ATL::AtlThrow(NTE_BAD_ALGID);
        }
    } throws;
    try {
        // The walk must meet at least one hash algorithm for the handler to run. NTE_BAD_ALGID
        // differs from the E_FAIL of a missing OID, so it shows that the handler's own code came
        // through.
        throws.Enumerate(CRYPT_HASH_ALG_OID_GROUP_ID);
        ADD_FAILURE() << "the handler's error was lost";
    } catch (const ATL::CAtlException& e) {
        EXPECT_EQ(e.m_hr, NTE_BAD_ALGID);
    }
}
