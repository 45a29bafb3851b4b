// The backend's table and its registration: the slot layout, the classes found by name and href
// after start-up, and the identifiers of classes the backend does not carry.
#include <xmlsec/keysdata.h>
#include <xmlsec/transforms.h>

#include <cstring>
#include <set>

#include "mscrypto_test_util.h"

using namespace mscrypto_test;

namespace {

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new Environment);

using Slot = xmlSecMSCryptoFunctionSlot;

// The functions in the table have different signatures: some take a keys manager, some take
// nothing and return a klass. Casting each to the one slot type lets them be compared as plain
// addresses. A slot must be cast back to its real type before it is called, as the next test does.
template <class F>
Slot as_slot(F f) {
    return reinterpret_cast<Slot>(f);
}

TEST(MSCryptoTable, SlotLayout) {
    xmlSecMSCryptoFunctionsPtr t = xmlSecCryptoGetFunctions_mscrypto();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(xmlSecCryptoGetFunctions_mscrypto(), t);  // one table, filled once

    // Every slot this backend fills; all others (unbuilt families, the library's classes the
    // backend does not carry, the password callback) are null.
    const std::pair<int, Slot> filled[] = {
        {0, as_slot(xmlSecMSCryptoInit)},
        {1, as_slot(xmlSecMSCryptoShutdown)},
        {2, as_slot(xmlSecMSCryptoKeysMngrInit)},
        {3, as_slot(xmlSecMSCryptoKeyDataAesGetKlass)},
        {4, as_slot(xmlSecMSCryptoKeyDataDesGetKlass)},
        {5, as_slot(xmlSecMSCryptoKeyDataDsaGetKlass)},
        {7, as_slot(xmlSecMSCryptoKeyDataGost2001GetKlass)},
        {10, as_slot(xmlSecMSCryptoKeyDataHmacGetKlass)},
        {11, as_slot(xmlSecMSCryptoKeyDataRsaGetKlass)},
        {12, as_slot(xmlSecMSCryptoKeyDataX509GetKlass)},
        {13, as_slot(xmlSecMSCryptoKeyDataRawX509CertGetKlass)},
        {14, as_slot(xmlSecMSCryptoX509StoreGetKlass)},
        {15, as_slot(xmlSecMSCryptoTransformAes128CbcGetKlass)},
        {16, as_slot(xmlSecMSCryptoTransformAes192CbcGetKlass)},
        {17, as_slot(xmlSecMSCryptoTransformAes256CbcGetKlass)},
        {18, as_slot(xmlSecMSCryptoTransformKWAes128GetKlass)},
        {19, as_slot(xmlSecMSCryptoTransformKWAes192GetKlass)},
        {20, as_slot(xmlSecMSCryptoTransformKWAes256GetKlass)},
        {21, as_slot(xmlSecMSCryptoTransformDes3CbcGetKlass)},
        {22, as_slot(xmlSecMSCryptoTransformKWDes3GetKlass)},
        {23, as_slot(xmlSecMSCryptoTransformDsaSha1GetKlass)},
        {30, as_slot(xmlSecMSCryptoTransformGost28147TRVXMLSecGetKlass)},
        {31, as_slot(xmlSecMSCryptoTransformGostTransport2001GetKlass)},
        {32, as_slot(xmlSecMSCryptoTransformGostTransport2012_256GetKlass)},
        {33, as_slot(xmlSecMSCryptoTransformGostTransport2012_512GetKlass)},
        {34, as_slot(xmlSecMSCryptoTransformGost2001GostR3411_94GetKlass)},
        {35, as_slot(xmlSecMSCryptoTransformGost2001GostR3411_94TRVXMLSecGetKlass)},
        {36, as_slot(xmlSecMSCryptoTransformGost2012GostR3411_256TRVXMLSecGetKlass)},
        {37, as_slot(xmlSecMSCryptoTransformGost2012GostR3411_512TRVXMLSecGetKlass)},
        {40, as_slot(xmlSecMSCryptoTransformHmacMd5GetKlass)},
        {42, as_slot(xmlSecMSCryptoTransformHmacSha1GetKlass)},
        {44, as_slot(xmlSecMSCryptoTransformHmacSha256GetKlass)},
        {45, as_slot(xmlSecMSCryptoTransformHmacSha384GetKlass)},
        {46, as_slot(xmlSecMSCryptoTransformHmacSha512GetKlass)},
        {47, as_slot(xmlSecMSCryptoTransformMd5GetKlass)},
        {49, as_slot(xmlSecMSCryptoTransformRsaMd5GetKlass)},
        {51, as_slot(xmlSecMSCryptoTransformRsaSha1GetKlass)},
        {53, as_slot(xmlSecMSCryptoTransformRsaSha256GetKlass)},
        {54, as_slot(xmlSecMSCryptoTransformRsaSha384GetKlass)},
        {55, as_slot(xmlSecMSCryptoTransformRsaSha512GetKlass)},
        {56, as_slot(xmlSecMSCryptoTransformRsaPkcs1GetKlass)},
        {57, as_slot(xmlSecMSCryptoTransformRsaOaepGetKlass)},
        {58, as_slot(xmlSecMSCryptoTransformGostR3411_94GetKlass)},
        {59, as_slot(xmlSecMSCryptoTransformGostR3411_94TRVXMLSecGetKlass)},
        {60, as_slot(xmlSecMSCryptoTransformGostR3411_2012_256TRVXMLSecGetKlass)},
        {61, as_slot(xmlSecMSCryptoTransformGostR3411_2012_512TRVXMLSecGetKlass)},
        {64, as_slot(xmlSecMSCryptoTransformSha1GetKlass)},
        {66, as_slot(xmlSecMSCryptoTransformSha256GetKlass)},
        {67, as_slot(xmlSecMSCryptoTransformSha384GetKlass)},
        {68, as_slot(xmlSecMSCryptoTransformSha512GetKlass)},
        {69, as_slot(xmlSecMSCryptoAppInit)},
        {70, as_slot(xmlSecMSCryptoAppShutdown)},
        {71, as_slot(xmlSecMSCryptoAppDefaultKeysMngrInit)},
        {72, as_slot(xmlSecMSCryptoAppDefaultKeysMngrAdoptKey)},
        {73, as_slot(xmlSecMSCryptoAppDefaultKeysMngrLoad)},
        {74, as_slot(xmlSecMSCryptoAppDefaultKeysMngrSave)},
        {75, as_slot(xmlSecMSCryptoAppKeysMngrCertLoad)},
        {76, as_slot(xmlSecMSCryptoAppKeysMngrCertLoadMemory)},
        {77, as_slot(xmlSecMSCryptoAppKeyLoad)},
        {78, as_slot(xmlSecMSCryptoAppKeyLoadMemory)},
        {79, as_slot(xmlSecMSCryptoAppPkcs12Load)},
        {80, as_slot(xmlSecMSCryptoAppPkcs12LoadMemory)},
        {81, as_slot(xmlSecMSCryptoAppKeyCertLoad)},
        {82, as_slot(xmlSecMSCryptoAppKeyCertLoadMemory)},
        // 83: the default password callback, which this backend does not have (null).
    };
    // Remembers which slots the list names, so the second loop can check the remainder. The two
    // loops together make the list exact in both directions: a listed slot that is null or holds
    // another function fails in the first, and a slot filled without being listed fails in the
    // second. Slot 6, for example, is not in the list, so it must be null.
    std::set<int> seen;
    for (const auto& f : filled) {
        EXPECT_EQ(t[f.first], f.second) << "slot " << f.first;
        seen.insert(f.first);
    }
    for (int i = 0; i < XMLSEC_MSCRYPTO_FUNCTIONS_SLOTS; ++i) {
        if (seen.count(i) == 0) {
            EXPECT_EQ(t[i], nullptr) << "slot " << i;
        }
    }
}

// Every transform and key data of the table is found by name and by href after start-up.
TEST(MSCryptoTable, EveryClassFoundByNameAndHref) {
    xmlSecMSCryptoFunctionsPtr t = xmlSecCryptoGetFunctions_mscrypto();
    int transforms = 0;
    // Only 15 to 68 hold transform getters. Slot 14 returns a key data store klass and slot 69 is
    // an application function, so widening this range would call a function through the wrong
    // type. Null slots inside the range are skipped because there is nothing to call.
    for (int i = 15; i <= 68; ++i) {
        if (t[i] == nullptr) {
            continue;
        }
        // The getter returns the address of the klass, and that address is the identifier. The
        // look-ups below therefore compare pointers: finding another klass registered under the
        // same name or href is a failure too.
        xmlSecTransformId id = reinterpret_cast<xmlSecTransformId (*)(void)>(t[i])();
        SCOPED_TRACE(reinterpret_cast<const char*>(id->name));
        EXPECT_EQ(xmlSecTransformIdListFindByName(xmlSecTransformIdsGet(), id->name,
                                                  xmlSecTransformUsageAny),
                  id);
        EXPECT_EQ(xmlSecTransformIdListFindByHref(xmlSecTransformIdsGet(), id->href,
                                                  xmlSecTransformUsageAny),
                  id);
        ++transforms;
    }
    // The loop passes over null slots silently, so this count is what notices one that has become
    // empty. It adds up as 9 slots in 15 to 23, 8 in 30 to 37, 17 in 40 to 61 and 4 in 64 to 68.
    // Adding or removing a transform means changing this number and the list in SlotLayout.
    EXPECT_EQ(transforms, 38);
    // Key data getters end at slot 13, and they return another klass type than the transforms,
    // hence the separate loop and cast. There is no count here; a key data slot that became null
    // is caught by SlotLayout.
    for (int i = 3; i <= 13; ++i) {
        if (t[i] == nullptr) {
            continue;
        }
        xmlSecKeyDataId id = reinterpret_cast<xmlSecKeyDataId (*)(void)>(t[i])();
        EXPECT_EQ(
            xmlSecKeyDataIdListFindByName(xmlSecKeyDataIdsGet(), id->name, xmlSecKeyDataUsageAny),
            id)
            << id->name;
        EXPECT_EQ(
            xmlSecKeyDataIdListFindByHref(xmlSecKeyDataIdsGet(), id->href, xmlSecKeyDataUsageAny),
            id)
            << id->name;
    }
    // The system's own identifiers, as documents carry them.
    xmlSecTransformId gost = xmlSecTransformIdListFindByHref(
        xmlSecTransformIdsGet(), BAD_CAST "urn:ietf:params:xml:ns:trvxmlsec:algorithms:gostr3411",
        xmlSecTransformUsageDigestMethod);
    // The look-up above asks for a digest method only and the one below for any usage; both must
    // lead to the klass whose getter sits in slot 59. The literal strings matter here, since the
    // loop above takes name and href from the klass itself and would still pass if either were
    // changed.
    EXPECT_EQ(gost, xmlSecMSCryptoTransformGostR3411_94TRVXMLSecGetKlass());
    EXPECT_EQ(xmlSecTransformIdListFindByName(
                  xmlSecTransformIdsGet(), BAD_CAST "gostr3411-trvxmlsec", xmlSecTransformUsageAny),
              gost);
}

// An identifier the backend lacks must come back as unknown and not as some neighbouring klass.
// The hrefs and names are written out because there is no getter in the table to take them from.
TEST(MSCryptoTable, IdentifiersTheBackendDoesNotCarry) {
    const char* transforms[] = {
        "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256",
        "http://www.w3.org/2001/04/xmldsig-more#hmac-ripemd160",
        "http://www.w3.org/2001/04/xmlenc#ripemd160",
        "http://www.w3.org/2001/04/xmldsig-more#rsa-ripemd160",
    };
    for (const char* href : transforms) {
        EXPECT_EQ(xmlSecTransformIdListFindByHref(xmlSecTransformIdsGet(), BAD_CAST href,
                                                  xmlSecTransformUsageAny),
                  xmlSecTransformIdUnknown)
            << href;
    }
    // The two GOST 2012 names are absent as key data although slots 36 and 37 hold GOST 2012
    // signature transforms, so a signature transform in the table does not imply a key data klass
    // named after it.
    for (const char* name : {"ecdsa", "gostr34102012-256", "gostr34102012-512"}) {
        EXPECT_EQ(xmlSecKeyDataIdListFindByName(xmlSecKeyDataIdsGet(), BAD_CAST name,
                                                xmlSecKeyDataUsageAny),
                  xmlSecKeyDataIdUnknown)
            << name;
    }
}

TEST(MSCryptoTable, RegistrationWalk) {
    // A table with only null slots registers nothing and reports nothing.
    xmlSecMSCryptoFunctionSlot empty[XMLSEC_MSCRYPTO_FUNCTIONS_SLOTS] = {};
    // The list of transforms is shared by the whole process and already filled at start-up, so the
    // size is compared with what it was just before the call and not with a fixed number.
    xmlSecSize before = xmlSecPtrListGetSize(xmlSecTransformIdsGet());
    EXPECT_EQ(xmlSecMSCryptoFunctionsRegisterKeyDataAndTransforms(empty), 0);
    EXPECT_EQ(xmlSecPtrListGetSize(xmlSecTransformIdsGet()), before);
    // A missing table is an error, unlike a table whose slots are all null, which succeeds with 0.
    EXPECT_EQ(xmlSecMSCryptoFunctionsRegisterKeyDataAndTransforms(nullptr), -1);
}

// Registration does not follow the slot numbers: the GOST 2012 512 signature is in slot 37 and DSA
// in slot 23, yet the GOST one must be registered first. MD5, in slot 47, still comes after DSA.
TEST(MSCryptoTable, RegistrationOrderPutsTheAddedGostSlotsBeforeDsa) {
    xmlSecPtrListPtr ids = xmlSecTransformIdsGet();
    // Gives the position of a klass in the registered list, or -1 when it is absent. The result is
    // signed because xmlSecSize cannot hold -1.
    auto index_of = [ids](xmlSecTransformId id) {
        for (xmlSecSize i = 0; i < xmlSecPtrListGetSize(ids); ++i) {
            if (xmlSecPtrListGetItem(ids, i) == id) {
                return static_cast<long>(i);
            }
        }
        return -1L;
    };
    long gost = index_of(xmlSecMSCryptoTransformGost2012GostR3411_512TRVXMLSecGetKlass());
    long dsa = index_of(xmlSecMSCryptoTransformDsaSha1GetKlass());
    long md5 = index_of(xmlSecMSCryptoTransformMd5GetKlass());
    // Without this check an unregistered GOST klass, at -1, would pass as coming before DSA. The
    // other two need no such check: a missing DSA or MD5 gives -1, which cannot be greater than an
    // index of 0 or more.
    ASSERT_GE(gost, 0);
    EXPECT_LT(gost, dsa);
    EXPECT_LT(dsa, md5);
}

TEST(MSCryptoTable, KeysManagerGetsOneX509Store) {
    xmlSecKeysMngrPtr mngr = xmlSecKeysMngrCreate();
    ASSERT_NE(mngr, nullptr);
    EXPECT_EQ(xmlSecMSCryptoKeysMngrInit(mngr), 0);
    EXPECT_EQ(xmlSecMSCryptoKeysMngrInit(mngr), 0);  // a second call keeps the one store
    // The size is asserted after both calls, so a second store added by the repeated call would
    // show up as 2.
    ASSERT_EQ(xmlSecPtrListGetSize(&mngr->storesList), 1u);
    EXPECT_NE(xmlSecKeysMngrGetDataStore(mngr, xmlSecMSCryptoX509StoreGetKlass()), nullptr);
    xmlSecKeysMngrDestroy(mngr);
    EXPECT_EQ(xmlSecMSCryptoKeysMngrInit(nullptr), -1);
}

}  // namespace
