// The OID table: look-ups by OID, ALG_ID, {hash, key} pair and name, the GOST ids, enumeration.
#include <cstring>

#include "capi_cert_util.h"

using namespace capi_test;

namespace {

TEST(OidTable, OidToAlgIdAndBackTable) {
    // Each row is looked up from OID to ALG_ID, and back only where reverse is set. An alg of 0
    // means that the OID has no algorithm.
    struct Case {
        const char* oid;
        ALG_ID alg;
        bool reverse;  // CertAlgIdToOID gives this OID back
    } cases[] = {
        {"1.2.643.2.2.9", CALG_GR3411, true},
        {"1.2.643.7.1.1.2.2", CALG_GR3411_2012_256, true},
        {"1.2.643.7.1.1.2.3", CALG_GR3411_2012_512, true},
        {"1.2.643.2.2.21", CALG_G28147, true},
        {"1.2.643.2.2.19", CALG_GR3410EL, true},
        {"1.2.643.2.2.98", CALG_DH_EL_SF, true},
        {"1.2.643.7.1.1.1.1", CALG_GR3410_12_256, true},
        {"1.2.643.7.1.1.1.2", CALG_GR3410_12_512, true},
        {"1.2.643.7.1.1.6.1", CALG_DH_GR3410_12_256_SF, true},
        {"1.2.643.7.1.1.6.2", CALG_DH_GR3410_12_512_SF, true},
        {"1.3.14.3.2.26", CALG_SHA1, true},
        {"2.16.840.1.101.3.4.2.1", CALG_SHA_256, true},
        {"2.16.840.1.101.3.4.2.3", CALG_SHA_512, true},
        {"1.2.840.113549.2.5", CALG_MD5, true},
        {"1.2.840.113549.1.1.1", CALG_RSA_KEYX, true},
        {"1.2.840.10040.4.1", CALG_DSS_SIGN, true},
        {"2.16.840.1.101.3.4.1.42", CALG_AES_256, true},
        {"1.2.840.113549.3.7", CALG_3DES, true},
        {"1.2.840.113549.3.2", CALG_RC2, true},
        // Signature OIDs give their hash.
        {"1.2.643.2.2.3", CALG_GR3411, false},
        {"1.2.643.7.1.1.3.2", CALG_GR3411_2012_256, false},
        {"1.2.840.113549.1.1.11", CALG_SHA_256, false},
        {"1.2.3.4", 0, false},
        {"2.5.4.3", 0, false},  // a name attribute is not an algorithm
    };
    for (const Case& k : cases) {
        EXPECT_EQ(CertOIDToAlgId(k.oid), k.alg) << k.oid;
        // Several OIDs can share one ALG_ID, but the way back gives just one: 1.2.643.2.2.3 yields
        // CALG_GR3411, which answers with 1.2.643.2.2.9. Such rows are checked in one direction.
        if (k.reverse) {
            EXPECT_STREQ(CertAlgIdToOID(k.alg), k.oid);
        }
    }
    EXPECT_EQ(CertOIDToAlgId(nullptr), 0u);
    EXPECT_EQ(CertAlgIdToOID(0x1234), nullptr);
}

TEST(OidTable, FindOidInfoByEveryKey) {
    // The ALG_ID key is passed by address, so it needs a variable. The row that comes back belongs
    // to the table and is not freed.
    ALG_ID hash = CALG_GR3411;
    PCCRYPT_OID_INFO info =
        CryptFindOIDInfo(CRYPT_OID_INFO_ALGID_KEY, &hash, CRYPT_HASH_ALG_OID_GROUP_ID);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->pszOID, "1.2.643.2.2.9");
    EXPECT_EQ(info->dwGroupId, (DWORD)CRYPT_HASH_ALG_OID_GROUP_ID);
    EXPECT_EQ(info->cbSize, sizeof(CRYPT_OID_INFO));

    // Different pairs may lead to one OID: CALG_GR3411_2012_256 gives 1.2.643.7.1.1.3.2 both with
    // the signature key and with the DH key.
    struct SignCase {
        ALG_ID hash, key;
        const char* oid;
    } signs[] = {{CALG_GR3411, CALG_GR3410EL, "1.2.643.2.2.3"},
                 {CALG_GR3411_2012_256, CALG_GR3410_12_256, "1.2.643.7.1.1.3.2"},
                 {CALG_GR3411_2012_512, CALG_GR3410_12_512, "1.2.643.7.1.1.3.3"},
                 {CALG_GR3411_2012_256, CALG_DH_GR3410_12_256_SF, "1.2.643.7.1.1.3.2"},
                 {CALG_SHA1, CALG_RSA_SIGN, "1.2.840.113549.1.1.5"},
                 {CALG_SHA_256, CALG_RSA_SIGN, "1.2.840.113549.1.1.11"},
                 {CALG_SHA1, CALG_DSS_SIGN, "1.2.840.10040.4.3"}};
    for (const SignCase& k : signs) {
        // The order is part of the key: hash first, then public key.
        ALG_ID pair[2] = {k.hash, k.key};
        PCCRYPT_OID_INFO s =
            CryptFindOIDInfo(CRYPT_OID_INFO_SIGN_KEY, pair, CRYPT_SIGN_ALG_OID_GROUP_ID);
        ASSERT_NE(s, nullptr) << k.oid;
        EXPECT_STREQ(s->pszOID, k.oid);
    }
    // Both ids occur in the pairs above, each with another partner, so a look-up that matched only
    // one half would find a row here.
    ALG_ID mismatch[2] = {CALG_SHA_256, CALG_GR3410_12_256};
    EXPECT_EQ(CryptFindOIDInfo(CRYPT_OID_INFO_SIGN_KEY, mismatch, CRYPT_SIGN_ALG_OID_GROUP_ID),
              nullptr);

    // By OID in the signature group: Algid is the hash, ExtraInfo starts with the key ALG_ID.
    PCCRYPT_OID_INFO sig = CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, (void*)"1.2.643.7.1.1.3.3",
                                            CRYPT_SIGN_ALG_OID_GROUP_ID);
    ASSERT_NE(sig, nullptr);
    EXPECT_EQ(sig->Algid, (ALG_ID)CALG_GR3411_2012_512);
    ASSERT_GE(sig->ExtraInfo.cbData, 4u);
    DWORD key = 0;
    // Copied rather than read through a cast, as a byte pointer promises no alignment for a DWORD.
    // The size check before it keeps the copy inside the data.
    memcpy(&key, sig->ExtraInfo.pbData, 4);
    EXPECT_EQ(key, (DWORD)CALG_GR3410_12_512);
    // The OID just found in the signature group must be missing here: a nonzero group limits the
    // search, it is not a mere hint.
    EXPECT_EQ(CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, (void*)"1.2.643.7.1.1.3.3",
                               CRYPT_HASH_ALG_OID_GROUP_ID),
              nullptr);

    // The name key is wide text, and group 0 searches all groups.
    PCCRYPT_OID_INFO byName = CryptFindOIDInfo(CRYPT_OID_INFO_NAME_KEY, (void*)L"SHA256", 0);
    ASSERT_NE(byName, nullptr);
    EXPECT_STREQ(byName->pszOID, "2.16.840.1.101.3.4.2.1");
    // For these name attributes it is enough that a row exists in the RDN group.
    for (const char* rdn :
         {"1.2.643.100.1", "1.2.643.100.3", "1.2.643.3.131.1.1", "1.2.643.100.4"}) {
        PCCRYPT_OID_INFO r =
            CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, (void*)rdn, CRYPT_RDN_ATTR_OID_GROUP_ID);
        ASSERT_NE(r, nullptr) << rdn;
    }
    EXPECT_EQ(CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, nullptr, 0), nullptr);
    // An unknown key type finds nothing, whatever the key points to.
    EXPECT_EQ(CryptFindOIDInfo(99, (void*)"1.2", 0), nullptr);
}

// An OID listed more than once answers with its first row, in any group and in its own; the
// text must match whole.
TEST(OidTable, FindByOidTakesTheFirstRowOfWholeText) {
    // The rows with a null expected value try near misses: one digit more than a listed OID, one
    // part fewer, a blank at the end, the empty text. A search by prefix or by length alone would
    // fail on them.
    struct Case {
        const char* oid;
        DWORD group;
        const char* expected;  // null: not found
        DWORD firstValue;      // the first row's key ALG_ID (signatures) or length bound (names)
    } cases[] = {
        {"1.2.643.2.2.3", 0, "1.2.643.2.2.3", CALG_GR3410EL},
        {"1.2.643.7.1.1.3.2", CRYPT_SIGN_ALG_OID_GROUP_ID, "1.2.643.7.1.1.3.2", CALG_GR3410_12_256},
        {"1.2.840.113549.1.1.11", 0, "1.2.840.113549.1.1.11", CALG_RSA_SIGN},
        {"1.2.840.113549.1.1.5", CRYPT_SIGN_ALG_OID_GROUP_ID, "1.2.840.113549.1.1.5",
         CALG_RSA_SIGN},
        {"2.5.4.12", CRYPT_RDN_ATTR_OID_GROUP_ID, "2.5.4.12", 64},
        {"1.2.840.113549.1.1.1", CRYPT_PUBKEY_ALG_OID_GROUP_ID, "1.2.840.113549.1.1.1", 0},
        {"1.2.840.113549.1.1.1", CRYPT_SIGN_ALG_OID_GROUP_ID, nullptr, 0},
        {"1.2.840.113549.1.1.111", 0, nullptr, 0},
        {"1.2.840.113549.1.1", 0, nullptr, 0},
        {"2.5.4.12 ", 0, nullptr, 0},
        {"", 0, nullptr, 0},
        // Longer than any text of the table, beginning with one of them.
        {"1.2.840.113549.1.1.11.1.2.840.113549.1.1.11.1.2.840.113549.1.1.11", 0, nullptr, 0},
    };
    for (const Case& k : cases) {
        PCCRYPT_OID_INFO info = CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, (void*)k.oid, k.group);
        if (k.expected == nullptr) {
            EXPECT_EQ(info, nullptr) << "'" << k.oid << "'";
            // Leaves before info is read, as it is null for these rows.
            continue;
        }
        ASSERT_NE(info, nullptr) << k.oid;
        EXPECT_STREQ(info->pszOID, k.expected);
        // The group of the row found decides how firstValue is read, not the group asked for:
        // 1.2.643.2.2.3 is looked up in group 0 and still answers with a signature row. For the
        // public key row neither branch applies, and its 0 is not compared.
        if (info->dwGroupId == CRYPT_SIGN_ALG_OID_GROUP_ID) {
            DWORD key = 0;
            ASSERT_GE(info->ExtraInfo.cbData, 4u);
            memcpy(&key, info->ExtraInfo.pbData, 4);
            // This is what tells the first row from a later one of the same text:
            // 1.2.643.7.1.1.3.2 also stands for the DH key, but must answer with
            // CALG_GR3410_12_256.
            EXPECT_EQ(key, k.firstValue) << k.oid;
        } else if (info->dwGroupId == CRYPT_RDN_ATTR_OID_GROUP_ID) {
            EXPECT_EQ(info->dwValue, k.firstValue) << k.oid;
            EXPECT_STREQ(info->pwszName, L"T");
        }
    }
}

// State handed through the void pointer of the enumeration to collect. The high default of
// stopAfter lets a walk run to its end.
struct Walk {
    std::vector<std::string> oids;
    size_t stopAfter = 1000;
};

BOOL WINAPI collect(PCCRYPT_OID_INFO info, void* arg) {
    auto* w = static_cast<Walk*>(arg);
    w->oids.push_back(info->pszOID);
    // Stops once stopAfter rows are stored: with 2, the first call gives 1 < 2 and goes on, the
    // second 2 < 2 and ends the walk.
    return w->oids.size() < w->stopAfter;
}

struct Rows {
    std::vector<PCCRYPT_OID_INFO> infos;
};

// Keeps the row pointers themselves, not copies, because the test below compares rows by address.
BOOL WINAPI collect_rows(PCCRYPT_OID_INFO info, void* arg) {
    static_cast<Rows*>(arg)->infos.push_back(info);
    return TRUE;
}

// Every row of the table is found by its own text: in its group, the row itself or an earlier row
// of the same text and group; in no group, the first row of its text; and CertOIDToAlgId gives
// the ALG_ID of the first algorithm group's first row of the text.
TEST(OidTable, EveryRowIsFoundByItsText) {
    Rows all;
    ASSERT_TRUE(CryptEnumOIDInfo(0, 0, &all, collect_rows));
    // Guards against a short or empty walk, with which the loop below would prove little or
    // nothing.
    ASSERT_GT(all.infos.size(), 50u);
    for (size_t i = 0; i < all.infos.size(); ++i) {
        PCCRYPT_OID_INFO row = all.infos[i];
        SCOPED_TRACE(row->pszOID);
        // The three expected answers are worked out anew from the enumeration, so the test relies
        // on rows being listed in the order in which a look-up meets them.
        PCCRYPT_OID_INFO firstInGroup = nullptr, first = nullptr, firstAlg = nullptr;
        for (PCCRYPT_OID_INFO other : all.infos) {
            if (std::strcmp(other->pszOID, row->pszOID) != 0) {
                continue;
            }
            first = first != nullptr ? first : other;
            if (other->dwGroupId == row->dwGroupId && firstInGroup == nullptr) {
                firstInGroup = other;
            }
            // Takes the algorithm groups as one run of numbers from hash to signature. The strict
            // comparison lets a lower group replace the choice but not a later row of the same
            // group, so the first row of the lowest group remains.
            if (other->dwGroupId >= CRYPT_HASH_ALG_OID_GROUP_ID &&
                other->dwGroupId <= CRYPT_SIGN_ALG_OID_GROUP_ID &&
                (firstAlg == nullptr || other->dwGroupId < firstAlg->dwGroupId)) {
                firstAlg = other;
            }
        }
        // A copy of the text: found by its characters, not by where they lie.
        const std::string text = row->pszOID;
        // Compared with firstInGroup and not with row, since row may itself be a later duplicate.
        EXPECT_EQ(CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, (void*)text.c_str(), row->dwGroupId),
                  firstInGroup);
        EXPECT_EQ(CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, (void*)text.c_str(), 0), first);
        // A text found only outside the algorithm groups, such as that of a name attribute, must
        // give 0.
        EXPECT_EQ(CertOIDToAlgId(text.c_str()), firstAlg != nullptr ? firstAlg->Algid : 0u);
    }
}

TEST(OidTable, EnumerationByGroup) {
    Walk hashes;
    ASSERT_TRUE(CryptEnumOIDInfo(CRYPT_HASH_ALG_OID_GROUP_ID, 0, &hashes, collect));
    // An exact count: adding or removing a hash row changes it, and the first row is fixed as
    // well.
    EXPECT_EQ(hashes.oids.size(), 8u);
    EXPECT_EQ(hashes.oids.front(), "1.2.643.2.2.9");
    Walk keys;
    ASSERT_TRUE(CryptEnumOIDInfo(CRYPT_PUBKEY_ALG_OID_GROUP_ID, 0, &keys, collect));
    EXPECT_NE(std::find(keys.oids.begin(), keys.oids.end(), "1.2.643.7.1.1.1.2"), keys.oids.end());
    Walk stopped;
    stopped.stopAfter = 2;
    // A walk cut short by its callback returns FALSE, and the two rows collected show that no
    // further call followed the stop.
    EXPECT_FALSE(CryptEnumOIDInfo(0, 0, &stopped, collect));
    EXPECT_EQ(stopped.oids.size(), 2u);
    // Without a callback the enumeration fails.
    EXPECT_FALSE(CryptEnumOIDInfo(0, 0, nullptr, nullptr));
}

}  // namespace
