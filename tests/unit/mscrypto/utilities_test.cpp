// The backend utilities: byte order, provider search, random bytes, error texts and text
// conversions.
#include <xmlsec/buffer.h>

#include <cstring>

#include "mscrypto_test_util.h"

using namespace mscrypto_test;

namespace {

TEST(MSCryptoUtil, ConvertEndian) {
    struct Case {
        Bytes in, out;
    };
    // The lengths cover an even count, a single byte and an odd count. In the five-byte case the
    // middle byte, 3, stays where it is.
    const Case cases[] = {
        {{1, 2, 3, 4}, {4, 3, 2, 1}},
        {{7}, {7}},
        {{1, 2, 3, 4, 5}, {5, 4, 3, 2, 1}},
    };
    for (const Case& c : cases) {
        Bytes dst(c.in.size());
        EXPECT_EQ(ConvertEndian(c.in.data(), dst.data(), (xmlSecSize)c.in.size()), 0);
        EXPECT_EQ(dst, c.out);
        // The in-place form overwrites its input, so it works on a copy and leaves the case table
        // intact.
        Bytes inplace = c.in;
        EXPECT_EQ(ConvertEndianInPlace(inplace.data(), (xmlSecSize)inplace.size()), 0);
        EXPECT_EQ(inplace, c.out);
    }
    // A null source, a null destination and a size of zero are each refused with -1.
    Bytes one{1};
    EXPECT_EQ(ConvertEndian(nullptr, one.data(), 1), -1);
    EXPECT_EQ(ConvertEndian(one.data(), nullptr, 1), -1);
    EXPECT_EQ(ConvertEndianInPlace(one.data(), 0), -1);
}

TEST(MSCryptoUtil, FindProvider) {
    // A provider list ends at the entry with a null name. This one has nothing before it, so the
    // search gives a zero handle, as it does for a null list.
    const xmlSecMSCryptoProviderInfo none[] = {{nullptr, 0}};
    EXPECT_EQ(xmlSecMSCryptoFindProvider(none, nullptr, CRYPT_VERIFYCONTEXT, TRUE), 0u);
    EXPECT_EQ(xmlSecMSCryptoFindProvider(nullptr, nullptr, CRYPT_VERIFYCONTEXT, TRUE), 0u);

    // A missing provider is passed over; the default provider of the GOST type answers.
    const xmlSecMSCryptoProviderInfo list[] = {
        {"No Such Provider", PROV_RSA_FULL}, {"", PROV_GOST_2012_512}, {nullptr, 0}};
    HCRYPTPROV h = xmlSecMSCryptoFindProvider(list, nullptr, CRYPT_VERIFYCONTEXT, TRUE);
    ASSERT_NE(h, 0u);
    DWORD type = 0;
    DWORD len = sizeof(type);
    // The handle is asked for its type, which proves that the second entry answered and not the
    // RSA one named first.
    ASSERT_TRUE(CryptGetProvParam(h, PP_PROVTYPE, reinterpret_cast<BYTE*>(&type), &len, 0));
    EXPECT_EQ(type, (DWORD)PROV_GOST_2012_512);
    CryptReleaseContext(h, 0);

    // A container that does not exist yet is created on the retry with CRYPT_NEWKEYSET.
    const xmlSecMSCryptoProviderInfo rsa[] = {{MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES}, {nullptr, 0}};
    // Flags of 0 ask for a named, stored key container, unlike the calls above, which use
    // CRYPT_VERIFYCONTEXT and no container name. Releasing the handle afterwards does not delete
    // that container.
    h = xmlSecMSCryptoFindProvider(rsa, "mscrypto-new-container", 0, FALSE);
    ASSERT_NE(h, 0u);
    CryptReleaseContext(h, 0);
}

TEST(MSCryptoUtil, GenerateRandom) {
    xmlSecBuffer buf;
    // The buffer starts empty, so GenerateRandom has to size it itself.
    ASSERT_EQ(xmlSecBufferInitialize(&buf, 0), 0);
    ASSERT_EQ(xmlSecMSCryptoGenerateRandom(&buf, 32), 0);
    EXPECT_EQ(xmlSecBufferGetSize(&buf), 32u);
    // The bytes are copied out because the next call writes into the same buffer. Two equal runs
    // of 32 random bytes are too unlikely to matter.
    Bytes first(xmlSecBufferGetData(&buf), xmlSecBufferGetData(&buf) + 32);
    ASSERT_EQ(xmlSecMSCryptoGenerateRandom(&buf, 32), 0);
    Bytes second(xmlSecBufferGetData(&buf), xmlSecBufferGetData(&buf) + 32);
    EXPECT_NE(first, second);
    EXPECT_EQ(xmlSecMSCryptoGenerateRandom(&buf, 0), -1);
    xmlSecBufferFinalize(&buf);
}

TEST(MSCryptoUtil, ErrorMessage) {
    xmlChar text[4096];
    xmlSecMSCryptoGetErrorMessage((DWORD)NTE_BAD_SIGNATURE, text, sizeof text);
    EXPECT_GT(strlen(reinterpret_cast<char*>(text)), 0u);
    // No text for the code: the empty string. A buffer too small for the text: empty as well.
    xmlSecMSCryptoGetErrorMessage(0x2BADC0DE, text, sizeof text);
    EXPECT_STREQ(reinterpret_cast<char*>(text), "");
    xmlChar tiny[4];
    xmlSecMSCryptoGetErrorMessage((DWORD)NTE_BAD_SIGNATURE, tiny, sizeof tiny);
    EXPECT_STREQ(reinterpret_cast<char*>(tiny), "");
}

TEST(MSCryptoUtil, TextConversions) {
    const char* utf8 = "Trovane \xD0\xA2\xD0\xB5\xD1\x81\xD1\x82";  // Latin and Cyrillic
    LPWSTR wide = xmlSecMSCryptoConvertUtf8ToUnicode(BAD_CAST utf8);
    ASSERT_NE(wide, nullptr);
    // Eight Latin characters, counting the space, and four Cyrillic letters make 12 wide
    // characters, although the UTF-8 form takes 16 bytes.
    EXPECT_EQ(wcslen(wide), 12u);
    xmlChar* back = xmlSecMSCryptoConvertUnicodeToUtf8(wide);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(reinterpret_cast<char*>(back), utf8);
    xmlFree(back);
    xmlFree(wide);

    // This round trip goes through the local narrow text, so it succeeds only where that form can
    // hold Cyrillic. The caller owns each converted string and releases it with xmlFree.
    char* local = xmlSecMSCryptoConvertUtf8ToTstr(BAD_CAST utf8);
    ASSERT_NE(local, nullptr);
    xmlChar* again = xmlSecMSCryptoConvertTstrToUtf8(local);
    ASSERT_NE(again, nullptr);
    EXPECT_STREQ(reinterpret_cast<char*>(again), utf8);
    xmlFree(again);
    xmlFree(local);

    LPWSTR empty = xmlSecMSCryptoConvertUtf8ToUnicode(BAD_CAST "");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], L'\0');
    xmlFree(empty);

    // Text that is not UTF-8 is refused, never replaced.
    EXPECT_EQ(xmlSecMSCryptoConvertUtf8ToUnicode(BAD_CAST "\xC0\xAF"), nullptr);
    // Null gives null back, whereas the empty text above gives an allocated empty string that must
    // be freed.
    EXPECT_EQ(xmlSecMSCryptoConvertUtf8ToUnicode(nullptr), nullptr);
}

}  // namespace
