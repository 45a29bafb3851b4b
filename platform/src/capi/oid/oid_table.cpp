// The one OID table of the platform: hash, encryption, public-key and signature algorithms (with
// the GOST ALG_IDs of the GOST providers), name attributes, extensions and attributes, enhanced key
// usages. CryptFindOIDInfo, CryptEnumOIDInfo, CertOIDToAlgId and CertAlgIdToOID all read it.
#include "capi/oid/oid_table.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <string_view>
#include <vector>

#include "base/guarded.h"

namespace trv::capi {

namespace {

// ExtraInfo of signature entries: the public-key ALG_ID, then flags.
struct SignExtra {
    DWORD pubKey;
    DWORD flags;
};

// ExtraInfo of name attributes: the string types allowed, in order of preference, 0-terminated.
const DWORD kPrintable[] = {CERT_RDN_PRINTABLE_STRING, 0};
const DWORD kIa5[] = {CERT_RDN_IA5_STRING, 0};
const DWORD kNumeric[] = {CERT_RDN_NUMERIC_STRING, 0};
const DWORD kDirectory[] = {CERT_RDN_PRINTABLE_STRING, CERT_RDN_UTF8_STRING, 0};

struct Row {
    const char* oid;
    const wchar_t* name;
    DWORD group;
    DWORD value;
    DWORD pubKey;           // signature entries
    const DWORD* strTypes;  // name attributes
};

// Order matters: look-ups by ALG_ID or OID return the first entry that matches.
const Row kRows[] = {
    // Hash algorithms
    {"1.2.643.2.2.9", L"GOST R 34.11-94", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_GR3411, 0, nullptr},
    {"1.2.643.7.1.1.2.2", L"GOST R 34.11-2012 256", CRYPT_HASH_ALG_OID_GROUP_ID,
     CALG_GR3411_2012_256, 0, nullptr},
    {"1.2.643.7.1.1.2.3", L"GOST R 34.11-2012 512", CRYPT_HASH_ALG_OID_GROUP_ID,
     CALG_GR3411_2012_512, 0, nullptr},
    {"1.3.14.3.2.26", L"sha1", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA1, 0, nullptr},
    {"1.2.840.113549.2.5", L"md5", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_MD5, 0, nullptr},
    {"2.16.840.1.101.3.4.2.1", L"sha256", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA_256, 0, nullptr},
    {"2.16.840.1.101.3.4.2.2", L"sha384", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA_384, 0, nullptr},
    {"2.16.840.1.101.3.4.2.3", L"sha512", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA_512, 0, nullptr},
    // Encryption algorithms
    {"1.2.643.2.2.21", L"GOST 28147-89", CRYPT_ENCRYPT_ALG_OID_GROUP_ID, CALG_G28147, 0, nullptr},
    {"2.16.840.1.101.3.4.1.2", L"aes128", CRYPT_ENCRYPT_ALG_OID_GROUP_ID, CALG_AES_128, 0, nullptr},
    {"2.16.840.1.101.3.4.1.22", L"aes192", CRYPT_ENCRYPT_ALG_OID_GROUP_ID, CALG_AES_192, 0,
     nullptr},
    {"2.16.840.1.101.3.4.1.42", L"aes256", CRYPT_ENCRYPT_ALG_OID_GROUP_ID, CALG_AES_256, 0,
     nullptr},
    {"1.2.840.113549.3.7", L"3des", CRYPT_ENCRYPT_ALG_OID_GROUP_ID, CALG_3DES, 0, nullptr},
    {"1.3.14.3.2.7", L"des", CRYPT_ENCRYPT_ALG_OID_GROUP_ID, CALG_DES, 0, nullptr},
    {"1.2.840.113549.3.2", L"rc2", CRYPT_ENCRYPT_ALG_OID_GROUP_ID, CALG_RC2, 0, nullptr},
    // Public-key algorithms
    {"1.2.643.2.2.19", L"GOST R 34.10-2001", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_GR3410EL, 0,
     nullptr},
    {"1.2.643.2.2.98", L"GOST R 34.10-2001 DH", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_DH_EL_SF, 0,
     nullptr},
    {"1.2.643.2.2.96", L"GOST R 34.10-2001 ESDH", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_DH_EL_SF, 0,
     nullptr},
    {"1.2.643.2.9.1.5.4", L"GOST R 34.10-2001 (old)", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_GR3410EL,
     0, nullptr},
    {"1.2.643.7.1.1.1.1", L"GOST R 34.10-2012 256", CRYPT_PUBKEY_ALG_OID_GROUP_ID,
     CALG_GR3410_12_256, 0, nullptr},
    {"1.2.643.7.1.1.1.2", L"GOST R 34.10-2012 512", CRYPT_PUBKEY_ALG_OID_GROUP_ID,
     CALG_GR3410_12_512, 0, nullptr},
    {"1.2.643.7.1.1.6.1", L"GOST R 34.10-2012 256 DH", CRYPT_PUBKEY_ALG_OID_GROUP_ID,
     CALG_DH_GR3410_12_256_SF, 0, nullptr},
    {"1.2.643.7.1.1.6.2", L"GOST R 34.10-2012 512 DH", CRYPT_PUBKEY_ALG_OID_GROUP_ID,
     CALG_DH_GR3410_12_512_SF, 0, nullptr},
    {"1.2.840.113549.1.1.1", L"RSA", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_RSA_KEYX, 0, nullptr},
    {"1.2.840.10040.4.1", L"DSA", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_DSS_SIGN, 0, nullptr},
    {"1.2.840.10046.2.1", L"DH", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_DH_SF, 0, nullptr},
    // Signature algorithms: Algid is the hash, ExtraInfo starts with the public-key ALG_ID.
    {"1.2.643.2.2.3", L"GOST R 34.11-94/34.10-2001", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_GR3411,
     CALG_GR3410EL, nullptr},
    {"1.2.643.7.1.1.3.2", L"GOST R 34.11-2012/34.10-2012 256", CRYPT_SIGN_ALG_OID_GROUP_ID,
     CALG_GR3411_2012_256, CALG_GR3410_12_256, nullptr},
    {"1.2.643.7.1.1.3.3", L"GOST R 34.11-2012/34.10-2012 512", CRYPT_SIGN_ALG_OID_GROUP_ID,
     CALG_GR3411_2012_512, CALG_GR3410_12_512, nullptr},
    {"1.2.840.113549.1.1.5", L"sha1RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA1, CALG_RSA_SIGN,
     nullptr},
    {"1.2.840.113549.1.1.4", L"md5RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_MD5, CALG_RSA_SIGN,
     nullptr},
    {"1.2.840.113549.1.1.11", L"sha256RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA_256,
     CALG_RSA_SIGN, nullptr},
    {"1.2.840.113549.1.1.12", L"sha384RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA_384,
     CALG_RSA_SIGN, nullptr},
    {"1.2.840.113549.1.1.13", L"sha512RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA_512,
     CALG_RSA_SIGN, nullptr},
    {"1.3.14.3.2.29", L"sha1RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA1, CALG_RSA_SIGN, nullptr},
    {"1.2.840.10040.4.3", L"sha1DSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA1, CALG_DSS_SIGN,
     nullptr},
    {"2.16.840.1.101.3.4.3.2", L"sha256DSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA_256,
     CALG_DSS_SIGN, nullptr},
    // The same GOST signatures reached from the key-exchange ALG_IDs of the same keys.
    {"1.2.643.2.2.3", L"GOST R 34.11-94/34.10-2001", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_GR3411,
     CALG_DH_EL_SF, nullptr},
    {"1.2.643.7.1.1.3.2", L"GOST R 34.11-2012/34.10-2012 256", CRYPT_SIGN_ALG_OID_GROUP_ID,
     CALG_GR3411_2012_256, CALG_DH_GR3410_12_256_SF, nullptr},
    {"1.2.643.7.1.1.3.3", L"GOST R 34.11-2012/34.10-2012 512", CRYPT_SIGN_ALG_OID_GROUP_ID,
     CALG_GR3411_2012_512, CALG_DH_GR3410_12_512_SF, nullptr},
    // The RSA signatures reached from the ALG_ID of the RSA public-key entry (CALG_RSA_KEYX), so
    // that a certificate's key OID and a hash OID lead to their signature algorithm.
    {"1.2.840.113549.1.1.5", L"sha1RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA1, CALG_RSA_KEYX,
     nullptr},
    {"1.2.840.113549.1.1.4", L"md5RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_MD5, CALG_RSA_KEYX,
     nullptr},
    {"1.2.840.113549.1.1.11", L"sha256RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA_256,
     CALG_RSA_KEYX, nullptr},
    {"1.2.840.113549.1.1.12", L"sha384RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA_384,
     CALG_RSA_KEYX, nullptr},
    {"1.2.840.113549.1.1.13", L"sha512RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA_512,
     CALG_RSA_KEYX, nullptr},
    // Name attributes
    {"2.5.4.3", L"CN", CRYPT_RDN_ATTR_OID_GROUP_ID, 64, 0, kDirectory},
    {"2.5.4.4", L"SN", CRYPT_RDN_ATTR_OID_GROUP_ID, 64, 0, kDirectory},
    {"2.5.4.5", L"SERIALNUMBER", CRYPT_RDN_ATTR_OID_GROUP_ID, 64, 0, kPrintable},
    {"2.5.4.6", L"C", CRYPT_RDN_ATTR_OID_GROUP_ID, 2, 0, kPrintable},
    {"2.5.4.7", L"L", CRYPT_RDN_ATTR_OID_GROUP_ID, 128, 0, kDirectory},
    {"2.5.4.8", L"S", CRYPT_RDN_ATTR_OID_GROUP_ID, 128, 0, kDirectory},
    {"2.5.4.9", L"STREET", CRYPT_RDN_ATTR_OID_GROUP_ID, 128, 0, kDirectory},
    {"2.5.4.10", L"O", CRYPT_RDN_ATTR_OID_GROUP_ID, 64, 0, kDirectory},
    {"2.5.4.11", L"OU", CRYPT_RDN_ATTR_OID_GROUP_ID, 64, 0, kDirectory},
    {"2.5.4.12", L"T", CRYPT_RDN_ATTR_OID_GROUP_ID, 64, 0, kDirectory},
    {"2.5.4.42", L"G", CRYPT_RDN_ATTR_OID_GROUP_ID, 16, 0, kDirectory},
    {"2.5.4.43", L"I", CRYPT_RDN_ATTR_OID_GROUP_ID, 5, 0, kDirectory},
    {"1.2.840.113549.1.9.1", L"E", CRYPT_RDN_ATTR_OID_GROUP_ID, 128, 0, kIa5},
    {"0.9.2342.19200300.100.1.25", L"DC", CRYPT_RDN_ATTR_OID_GROUP_ID, 255, 0, kIa5},
    {"0.9.2342.19200300.100.1.1", L"UID", CRYPT_RDN_ATTR_OID_GROUP_ID, 256, 0, kDirectory},
    {"2.5.4.13", L"Description", CRYPT_RDN_ATTR_OID_GROUP_ID, 1024, 0, kDirectory},
    {"2.5.4.17", L"PostalCode", CRYPT_RDN_ATTR_OID_GROUP_ID, 40, 0, kDirectory},
    {"2.5.4.20", L"Phone", CRYPT_RDN_ATTR_OID_GROUP_ID, 32, 0, kPrintable},
    {"2.5.4.65", L"Pseudonym", CRYPT_RDN_ATTR_OID_GROUP_ID, 128, 0, kDirectory},
    {"1.2.643.100.1", L"OGRN", CRYPT_RDN_ATTR_OID_GROUP_ID, 13, 0, kNumeric},
    {"1.2.643.100.5", L"OGRNIP", CRYPT_RDN_ATTR_OID_GROUP_ID, 15, 0, kNumeric},
    {"1.2.643.100.3", L"SNILS", CRYPT_RDN_ATTR_OID_GROUP_ID, 11, 0, kNumeric},
    {"1.2.643.3.131.1.1", L"INN", CRYPT_RDN_ATTR_OID_GROUP_ID, 12, 0, kNumeric},
    {"1.2.643.100.4", L"INNLE", CRYPT_RDN_ATTR_OID_GROUP_ID, 10, 0, kNumeric},
    // Alternative keys accepted when parsing names (an OID look-up finds the entries above).
    {"2.5.4.8", L"ST", CRYPT_RDN_ATTR_OID_GROUP_ID, 128, 0, kDirectory},
    {"2.5.4.12", L"Title", CRYPT_RDN_ATTR_OID_GROUP_ID, 64, 0, kDirectory},
    {"2.5.4.42", L"GivenName", CRYPT_RDN_ATTR_OID_GROUP_ID, 16, 0, kDirectory},
    {"1.2.840.113549.1.9.1", L"emailAddress", CRYPT_RDN_ATTR_OID_GROUP_ID, 128, 0, kIa5},
    {"2.5.4.5", L"serialNumber", CRYPT_RDN_ATTR_OID_GROUP_ID, 64, 0, kPrintable},
    // Extensions and attributes
    {"2.5.29.14", L"Subject Key Identifier", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0, 0, nullptr},
    {"2.5.29.15", L"Key Usage", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0, 0, nullptr},
    {"2.5.29.16", L"Private Key Usage Period", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0, 0, nullptr},
    {"2.5.29.17", L"Subject Alternative Name", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0, 0, nullptr},
    {"2.5.29.19", L"Basic Constraints", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0, 0, nullptr},
    {"2.5.29.20", L"CRL Number", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0, 0, nullptr},
    {"2.5.29.27", L"Delta CRL Indicator", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0, 0, nullptr},
    {"2.5.29.28", L"Issuing Distribution Point", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0, 0, nullptr},
    {"2.5.29.31", L"CRL Distribution Points", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0, 0, nullptr},
    {"2.5.29.32", L"Certificate Policies", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0, 0, nullptr},
    {"2.5.29.35", L"Authority Key Identifier", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0, 0, nullptr},
    {"2.5.29.37", L"Enhanced Key Usage", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0, 0, nullptr},
    {"1.3.6.1.5.5.7.1.1", L"Authority Information Access", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0, 0,
     nullptr},
    {"1.3.6.1.5.5.7.48.1.5", L"OCSP No Revocation Checking", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0, 0,
     nullptr},
    {"1.2.840.113549.1.9.3", L"Content Type", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0, 0, nullptr},
    {"1.2.840.113549.1.9.4", L"Message Digest", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0, 0, nullptr},
    {"1.2.840.113549.1.9.5", L"Signing Time", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0, 0, nullptr},
    {"1.2.840.113549.1.9.6", L"Counter Signature", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0, 0, nullptr},
    {"1.2.840.113549.1.9.16.2.12", L"Signing Certificate", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0, 0,
     nullptr},
    {"1.2.840.113549.1.9.16.2.47", L"Signing Certificate V2", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0, 0,
     nullptr},
    {"1.2.840.113549.1.9.16.2.14", L"Signature Time Stamp", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0, 0,
     nullptr},
    // Enhanced key usages
    {"1.3.6.1.5.5.7.3.1", L"Server Authentication", CRYPT_ENHKEY_USAGE_OID_GROUP_ID, 0, 0, nullptr},
    {"1.3.6.1.5.5.7.3.2", L"Client Authentication", CRYPT_ENHKEY_USAGE_OID_GROUP_ID, 0, 0, nullptr},
    {"1.3.6.1.5.5.7.3.3", L"Code Signing", CRYPT_ENHKEY_USAGE_OID_GROUP_ID, 0, 0, nullptr},
    {"1.3.6.1.5.5.7.3.4", L"Secure Email", CRYPT_ENHKEY_USAGE_OID_GROUP_ID, 0, 0, nullptr},
    {"1.3.6.1.5.5.7.3.8", L"Time Stamping", CRYPT_ENHKEY_USAGE_OID_GROUP_ID, 0, 0, nullptr},
    {"1.3.6.1.5.5.7.3.9", L"OCSP Signing", CRYPT_ENHKEY_USAGE_OID_GROUP_ID, 0, 0, nullptr},
};

// Longest OID text the index keeps (the table's longest has 26 characters).
constexpr size_t kMaxOidText = 47;

// One OID text of the index with its hash and where its rows lie in Table::rows: a look-up reads
// one line for a hit, rather than a bucket, a node, the text and a list of rows apart.
struct alignas(64) OidSlot {
    uint32_t hash = 0;
    uint16_t first = 0;
    uint16_t count = 0;  // 0: a free slot
    char text[kMaxOidText + 1] = {};
};

// The text's length and a hash of its ends and length: OID texts of the table differ in their last
// arcs or in length, and a look-up costs a length and two loads rather than a pass per character.
uint32_t oid_hash(const char* text, size_t* length) {
    const size_t n = std::strlen(text);
    *length = n;
    uint64_t head = 0;
    uint64_t tail = 0;
    const size_t k = std::min<size_t>(n, sizeof head);
    std::memcpy(&head, text, k);
    std::memcpy(&tail, text + n - k, k);
    uint64_t h = (head * 0x9E3779B97F4A7C15ull) ^ (tail + n) * 0xC2B2AE3D27D4EB4Full;
    return static_cast<uint32_t>(h ^ (h >> 29));
}

// The rows of one OID text in table order.
struct Rows {
    const size_t* b = nullptr;
    const size_t* e = nullptr;
    const size_t* begin() const { return b; }
    const size_t* end() const { return e; }
};

struct Table {
    std::vector<CRYPT_OID_INFO> infos;
    std::vector<SignExtra> extras;
    // The rows of each OID text, in table order: a look-up by OID reads the few rows of its text
    // rather than comparing the text with every row. Open addressing over a power of two of
    // slots, at least twice the texts, so that a probe always meets a free slot.
    std::vector<OidSlot> slots;
    std::vector<size_t> rows;  // grouped by text
};

void index_oids(Table& tab) {
    std::vector<std::string_view> texts;  // in order of first row
    std::vector<std::vector<size_t>> rowsOf;
    for (size_t i = 0; i < tab.infos.size(); ++i) {
        const std::string_view text(tab.infos[i].pszOID);
        size_t k = 0;
        while (k < texts.size() && texts[k] != text) {
            ++k;
        }
        if (k == texts.size()) {
            texts.push_back(text);
            rowsOf.emplace_back();
        }
        rowsOf[k].push_back(i);
    }
    size_t size = 16;
    while (size < 2 * texts.size()) {
        size *= 2;
    }
    tab.slots.resize(size);
    for (size_t k = 0; k < texts.size(); ++k) {
        size_t n = 0;
        const uint32_t h = oid_hash(texts[k].data(), &n);
        if (n > kMaxOidText) {
            std::abort();  // a row of the table itself: the index must hold every text
        }
        size_t at = h & (size - 1);
        while (tab.slots[at].count != 0) {
            at = (at + 1) & (size - 1);
        }
        OidSlot& slot = tab.slots[at];
        slot.hash = h;
        slot.first = static_cast<uint16_t>(tab.rows.size());
        slot.count = static_cast<uint16_t>(rowsOf[k].size());
        std::memcpy(slot.text, texts[k].data(), n);
        tab.rows.insert(tab.rows.end(), rowsOf[k].begin(), rowsOf[k].end());
    }
}

const Table& table() {
    static const Table* t = [] {
        auto* tab = new Table;
        const size_t n = sizeof(kRows) / sizeof(kRows[0]);
        tab->extras.resize(n);  // never resized again: ExtraInfo points into it
        for (size_t i = 0; i < n; ++i) {
            const Row& r = kRows[i];
            CRYPT_OID_INFO info{};
            info.cbSize = sizeof(CRYPT_OID_INFO);
            info.pszOID = r.oid;
            info.pwszName = r.name;
            info.dwGroupId = r.group;
            info.dwValue = r.value;
            info.pwszCNGAlgid = L"";
            info.pwszCNGExtraAlgid = L"";
            if (r.group == CRYPT_SIGN_ALG_OID_GROUP_ID) {
                tab->extras[i] = {r.pubKey, 0};
                info.ExtraInfo.cbData = sizeof(SignExtra);
                info.ExtraInfo.pbData = reinterpret_cast<BYTE*>(&tab->extras[i]);
            } else if (r.strTypes != nullptr) {
                size_t k = 0;
                while (r.strTypes[k] != 0) {
                    ++k;
                }
                info.ExtraInfo.cbData = static_cast<DWORD>((k + 1) * sizeof(DWORD));
                info.ExtraInfo.pbData = reinterpret_cast<BYTE*>(const_cast<DWORD*>(r.strTypes));
            }
            tab->infos.push_back(info);
        }
        index_oids(*tab);
        return tab;
    }();
    return *t;
}

// The rows of an OID text in table order; none for an OID the table does not know.
Rows oid_rows(const char* oid) {
    const Table& t = table();
    size_t n = 0;
    const uint32_t h = oid_hash(oid, &n);
    if (n > kMaxOidText) {
        return Rows();  // longer than any text of the table
    }
    const size_t mask = t.slots.size() - 1;
    for (size_t at = h & mask;; at = (at + 1) & mask) {
        const OidSlot& slot = t.slots[at];
        if (slot.count == 0) {
            return Rows();
        }
        if (slot.hash == h && std::memcmp(slot.text, oid, n + 1) == 0) {
            const size_t* first = t.rows.data() + slot.first;
            return Rows{first, first + slot.count};
        }
    }
}

bool in_group(const CRYPT_OID_INFO& info, DWORD group) {
    return group == 0 || info.dwGroupId == group;
}

bool is_algorithm_group(DWORD g) {
    return g >= CRYPT_HASH_ALG_OID_GROUP_ID && g <= CRYPT_SIGN_ALG_OID_GROUP_ID;
}

bool same_name_ci(const wchar_t* a, const wchar_t* b) {
    for (; *a != 0 && *b != 0; ++a, ++b) {
        if (std::towlower(static_cast<wint_t>(*a)) != std::towlower(static_cast<wint_t>(*b))) {
            return false;
        }
    }
    return *a == *b;
}

}  // namespace

const CRYPT_OID_INFO* find_oid_info(DWORD keyType, const void* key, DWORD group) {
    if (key == nullptr) {
        return nullptr;
    }
    group &= 0xFFFF;  // the high bits are search flags
    if (keyType == CRYPT_OID_INFO_OID_KEY) {
        const Table& t = table();
        for (size_t i : oid_rows(static_cast<const char*>(key))) {
            if (in_group(t.infos[i], group)) {
                return &t.infos[i];
            }
        }
        return nullptr;
    }
    for (const CRYPT_OID_INFO& info : table().infos) {
        if (!in_group(info, group)) {
            continue;
        }
        switch (keyType) {
            case CRYPT_OID_INFO_NAME_KEY:
                if (same_name_ci(info.pwszName, static_cast<const wchar_t*>(key))) {
                    return &info;
                }
                break;
            case CRYPT_OID_INFO_ALGID_KEY:
                if (is_algorithm_group(info.dwGroupId) &&
                    info.Algid == *static_cast<const ALG_ID*>(key)) {
                    return &info;
                }
                break;
            case CRYPT_OID_INFO_SIGN_KEY: {
                const ALG_ID* pair = static_cast<const ALG_ID*>(key);
                if (info.dwGroupId == CRYPT_SIGN_ALG_OID_GROUP_ID && info.Algid == pair[0] &&
                    reinterpret_cast<const SignExtra*>(info.ExtraInfo.pbData)->pubKey == pair[1]) {
                    return &info;
                }
                break;
            }
            default:
                return nullptr;
        }
    }
    return nullptr;
}

}  // namespace trv::capi

using namespace trv::capi;

extern "C" {

PCCRYPT_OID_INFO WINAPI CryptFindOIDInfo(DWORD dwKeyType, void* pvKey, DWORD dwGroupId) {
    const CRYPT_OID_INFO* info = find_oid_info(dwKeyType, pvKey, dwGroupId);
    if (info == nullptr) {
        trv::set_failure((DWORD)CRYPT_E_NOT_FOUND);
    }
    return info;
}

BOOL WINAPI CryptEnumOIDInfo(DWORD dwGroupId, DWORD, void* pvArg,
                             PFN_CRYPT_ENUM_OID_INFO pfnEnumOIDInfo) {
    if (pfnEnumOIDInfo == nullptr) {
        trv::set_failure(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    for (const CRYPT_OID_INFO& info : table().infos) {
        if (in_group(info, dwGroupId & 0xFFFF) && !pfnEnumOIDInfo(&info, pvArg)) {
            return FALSE;  // the callback stopped the walk
        }
    }
    return TRUE;
}

DWORD WINAPI CertOIDToAlgId(LPCSTR pszObjId) {
    if (pszObjId == nullptr) {
        return 0;
    }
    // The first algorithm group that knows the OID answers, each group's rows in table order.
    const std::vector<CRYPT_OID_INFO>& infos = table().infos;
    const Rows rows = oid_rows(pszObjId);
    for (DWORD g = CRYPT_HASH_ALG_OID_GROUP_ID; g <= CRYPT_SIGN_ALG_OID_GROUP_ID; ++g) {
        for (size_t i : rows) {
            if (infos[i].dwGroupId == g) {
                return infos[i].Algid;
            }
        }
    }
    return 0;
}

LPCSTR WINAPI CertAlgIdToOID(DWORD dwAlgId) {
    for (DWORD g = CRYPT_HASH_ALG_OID_GROUP_ID; g <= CRYPT_SIGN_ALG_OID_GROUP_ID; ++g) {
        if (const CRYPT_OID_INFO* info = find_oid_info(CRYPT_OID_INFO_ALGID_KEY, &dwAlgId, g)) {
            return info->pszOID;
        }
    }
    trv::set_failure((DWORD)CRYPT_E_NOT_FOUND);
    return nullptr;
}

}  // extern "C"
