// Key containers on disk. Files are written to a temporary name with mode 0600 and renamed into
// place, so a crash never leaves a half-written key; key bytes pass only through wiped memory.
#include "capi/csp/prov_container.h"

#include <dirent.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/bounded_cache.h"
#include "base/openssl_init.h"
#include "capi/cert/file_write.h"
#include "support/home.h"
#include "support/io.h"
#include "support/support.h"
#include "support/work.h"

namespace trv::capi {

namespace {

using bio_ptr = std::unique_ptr<BIO, Trovane::free_deleter<BIO_free_all>>;

// A home that cannot be made (its parent folder missing, no access) fails with the home's own
// code: the container is not what is missing.
std::string keys_root(bool machine) {
    return make_home_dir({"keys", machine ? "machine" : "user"});
}

const char* slot_name(DWORD spec) {
    return spec == AT_SIGNATURE ? "signature" : "exchange";
}

std::string key_path(const std::string& dir, DWORD spec) {
    return dir + "/" + slot_name(spec) + ".key";
}

std::string flag_path(const std::string& dir, DWORD spec) {
    return dir + "/" + slot_name(spec) + ".exportable";
}

std::string public_path(const std::string& dir, DWORD spec) {
    return dir + "/" + slot_name(spec) + ".pub";
}

bool file_exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A slot holds a key only in a regular file; anything else there (a directory, a named pipe, a
// link) is passed over as no key, and the trace says so. st receives the file's status.
bool key_file_exists(const std::string& path, struct stat& st) {
    if (lstat(path.c_str(), &st) != 0) {
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        static TSupportDbContext_* ctx = support_print_init(nullptr, "capi", 0, 0x7F);
        support_cprint_print_(ctx, "key file %s passed over: %s\n", "", __LINE__, __func__,
                              path.c_str(),
                              S_ISLNK(st.st_mode)    ? "a symbolic link"
                              : S_ISDIR(st.st_mode)  ? "a directory"
                              : S_ISFIFO(st.st_mode) ? "a named pipe"
                                                     : "not a regular file");
        return false;
    }
    return true;
}

// Reads a whole key file (at most 1 MiB) into wiped memory; a link, a named pipe or another
// special file in its place is refused.
secure_bytes read_file(const std::string& path) {
    secure_bytes data;
    if (read_file_bounded(path, 1 << 20, data) != ReadResult::ok) {
        fail(NTE_BAD_KEYSET);
    }
    return data;
}

// What a write or a folder that could not be made says by its errno: the disk is full, the
// place cannot be written (permissions, a read-only file system), or the write failed otherwise.
// Never NTE_BAD_KEYSET, which says that the container is not there.
[[noreturn]] void fail_write(int error) {
    switch (error) {
        case ENOSPC:
        case EDQUOT:
            fail(HRESULT_FROM_WIN32(ERROR_DISK_FULL));
        case EACCES:
        case EPERM:
        case EROFS:
            fail(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
        case ENOENT:
        case ENOTDIR:
            fail(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
        default:
            fail(HRESULT_FROM_WIN32(ERROR_WRITE_FAULT));
    }
}

void write_file(const std::string& path, const uint8_t* data, size_t n) {
    errno = 0;
    if (!write_file_atomic(path, data, n)) {
        fail_write(errno);
    }
}

// The passphrase callback of PEM reading: hands out the PIN, or nothing when there is none, so
// OpenSSL never prompts on a terminal.
int pin_callback(char* buf, int size, int, void* user) {
    const auto* pin = static_cast<const secure_string*>(user);
    if (pin == nullptr || pin->empty() || static_cast<int>(pin->size()) > size) {
        return -1;
    }
    std::memcpy(buf, pin->data(), pin->size());
    return static_cast<int>(pin->size());
}

bool is_encrypted_pem(const secure_bytes& pem) {
    static const char kTag[] = "-----BEGIN ENCRYPTED PRIVATE KEY-----";
    return pem.size() >= sizeof(kTag) - 1 &&
           std::search(pem.begin(), pem.end(), kTag, kTag + sizeof(kTag) - 1) != pem.end();
}

pkey_ptr parse_key(const secure_bytes& pem, const secure_string* pin) {
    bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    check(bio != nullptr, NTE_NO_MEMORY);
    pkey_ptr key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, pin_callback, const_cast<secure_string*>(pin)));
    ERR_clear_error();
    return key;
}

// A key file of a container, parsed: the one place where container keys are decoded.
pkey_ptr parse_container_key(const secure_bytes& pem, const secure_string* pin) {
    trv::work::Count(trv::work::Event::kContainerKeyParses);
    return parse_key(pem, pin);
}

// What tells one file from another, or from itself after a change. The change time cannot be set
// back by the file's owner, so an edit in place that restores size and modification time is
// seen too (unless it lands within one tick of the file system's clock).
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;

    explicit FileId(const struct stat& st)
        : dev(st.st_dev),
          ino(st.st_ino),
          size(st.st_size),
          mtime_s(st.st_mtim.tv_sec),
          mtime_ns(st.st_mtim.tv_nsec),
          ctime_s(st.st_ctim.tv_sec),
          ctime_ns(st.st_ctim.tv_nsec) {}
    bool operator==(const FileId& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime_s == o.mtime_s &&
               mtime_ns == o.mtime_ns && ctime_s == o.ctime_s && ctime_ns == o.ctime_ns;
    }
};

// What the process knows of one key file, by its path. A key in the clear is kept; a
// PIN-protected one is only pointed at, so it goes with the last context that holds it.
struct SlotEntry {
    FileId id;
    container_key_ptr clear_key;
    std::weak_ptr<const ContainerKey> pin_key;
    // The key pair's public key: derived from the key, or a public half found equal to the key's
    // own public key, in this process; empty when not known that way.
    bytes spki;
};
using slot_entry_ptr = std::shared_ptr<const SlotEntry>;

BoundedCache<slot_entry_ptr>& slot_cache() {
    static auto* cache = new BoundedCache<slot_entry_ptr>(256);  // outlives exit, as its keys
    return *cache;
}

slot_entry_ptr cached_slot(const std::string& path, const FileId& id) {
    std::optional<slot_entry_ptr> entry = slot_cache().find(path);
    return entry && *entry && (*entry)->id == id ? *entry : nullptr;
}

const size_t kSaltLen = 16;

void sha256(const void* a, size_t na, const void* b, size_t nb, uint8_t out[32]) {
    const EVP_MD* md = digest_for(CALG_SHA_256);
    md_ctx_ptr ctx(EVP_MD_CTX_new());
    unsigned int len = 0;
    check(md != nullptr && ctx != nullptr && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1 &&
              EVP_DigestUpdate(ctx.get(), a, na) == 1 &&
              (nb == 0 || EVP_DigestUpdate(ctx.get(), b, nb) == 1) &&
              EVP_DigestFinal_ex(ctx.get(), out, &len) == 1 && len == 32,
          NTE_FAIL);
}

// Salt, then SHA-256 of salt and PIN: lets a context's PIN be compared with the one that opened
// a key without keeping the PIN itself.
secure_bytes pin_tag(const secure_string& pin, const uint8_t* salt) {
    secure_bytes tag(kSaltLen + 32);
    std::memcpy(tag.data(), salt, kSaltLen);
    sha256(salt, kSaltLen, pin.data(), pin.size(), tag.data() + kSaltLen);
    return tag;
}

bool pin_opens(const ContainerKey& key, const secure_string* pin) {
    if (pin == nullptr || pin->empty() || key.pin_tag.size() != kSaltLen + 32) {
        return false;
    }
    secure_bytes tag = pin_tag(*pin, key.pin_tag.data());
    return CRYPTO_memcmp(tag.data(), key.pin_tag.data(), tag.size()) == 0;
}

// A key parsed before from the same file that may serve this caller: one in the clear, or a
// PIN-protected one still held by a context, for the PIN that opened it.
container_key_ptr reuse_key(const SlotEntry* entry, const secure_string* pin) {
    if (entry == nullptr) {
        return nullptr;
    }
    if (entry->clear_key) {
        return entry->clear_key;
    }
    container_key_ptr key = entry->pin_key.lock();
    return key && pin_opens(*key, pin) ? key : nullptr;
}

// The public half file's content for a key file: the key file's SHA-256, then the SPKI.
bytes public_half(const secure_bytes& key_file, const bytes& spki) {
    bytes out(32 + spki.size());
    sha256(key_file.data(), key_file.size(), nullptr, 0, out.data());
    std::copy(spki.begin(), spki.end(), out.begin() + 32);
    return out;
}

// Writes the public half beside a key that lacks it (written before it was kept, or beside a key
// replaced by a writer that does not keep it). Nothing depends on it, so a failure only means
// that the next reader derives it again.
void keep_public_half(const std::string& path, const bytes& expected) {
    bytes present;
    if (read_file_bounded(path, 64 << 10, present) == ReadResult::ok && present == expected) {
        return;
    }
    write_file_atomic(path, expected.data(), expected.size());
}

// The SPKI of the public half kept beside a key file, when that half was written for these very
// bytes; empty otherwise. Anyone who can read the key file can write such a half: it is a
// candidate to check against the key, never an authority.
bytes kept_public_key(const std::string& dir, DWORD spec, const secure_bytes& key_file) {
    bytes half;
    if (read_file_bounded(public_path(dir, spec), 64 << 10, half) != ReadResult::ok ||
        half.size() <= 32) {
        return bytes();
    }
    bytes spki(half.begin() + 32, half.end());
    return public_half(key_file, spki) == half ? spki : bytes();
}

// Whether the DER SubjectPublicKeyInfo is the public key of the key pair.
bool is_public_key_of(const bytes& spki, EVP_PKEY* pair) {
    try {
        SpkiParts parts = split_public_key_der(spki);
        pkey_ptr pub = join_public_key(parts.oid.c_str(), parts.params.data(), parts.params.size(),
                                       parts.key.data(), parts.key.size(), 0);
        bool same = EVP_PKEY_eq(pair, pub.get()) == 1;
        ERR_clear_error();
        return same;
    } catch (const ATL::CAtlException&) {
        ERR_clear_error();
        return false;  // not a public key we read: not this one
    }
}

// Sets OpenSSL up for reading a key file: with the gost engine unless the file is a PKCS #8 key in
// the clear of an algorithm OpenSSL reads without it (an encrypted key shows its algorithm only
// once decrypted, so it always gets the engine).
void init_for_key_file(const secure_bytes& pem) {
    openssl_base_init();
    std::string oid;
    bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    if (bio != nullptr && PEM_read_bio(bio.get(), &name, &header, &der, &len) == 1 &&
        std::strcmp(name, "PRIVATE KEY") == 0) {
        const unsigned char* p = der;
        PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
        const ASN1_OBJECT* alg = nullptr;
        char text[80];
        if (info != nullptr && PKCS8_pkey_get0(&alg, nullptr, nullptr, nullptr, info) == 1 &&
            OBJ_obj2txt(text, sizeof(text), alg, 1) > 0) {
            oid = text;
        }
        PKCS8_PRIV_KEY_INFO_free(info);  // wipes the key it held
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(der, static_cast<size_t>(len > 0 ? len : 0));
    ERR_clear_error();
    openssl_init_for_key(oid.empty() ? nullptr : oid.c_str());
}

// Parses a key file just read (its bytes and status) and remembers it under path.
container_key_ptr open_key_file(const std::string& dir, DWORD spec, const secure_bytes& pem,
                                const struct stat& st, const secure_string* pin) {
    bool encrypted = is_encrypted_pem(pem);
    if (encrypted && (pin == nullptr || pin->empty())) {
        fail(SCARD_W_WRONG_CHV);
    }
    init_for_key_file(pem);
    auto key = std::make_shared<ContainerKey>();
    key->pkey = parse_container_key(pem, encrypted ? pin : nullptr);
    if (!key->pkey) {
        fail(encrypted ? SCARD_W_WRONG_CHV : NTE_KEYSET_ENTRY_BAD);
    }
    key->bits = EVP_PKEY_get_bits(key->pkey.get());
    if (is_gost_key(key->pkey.get())) {
        key->contexts = std::make_shared<ContextPool>();
    }
    if (encrypted) {
        uint8_t salt[kSaltLen];
        random_bytes(salt, sizeof(salt));
        key->pin_tag = pin_tag(*pin, salt);
    }
    auto entry = std::make_shared<SlotEntry>(SlotEntry{FileId(st), nullptr, {}, {}});
    if (encrypted) {
        entry->pin_key = key;
    } else {
        entry->clear_key = key;
    }
    // Encoding the public key anew would build OpenSSL's whole table of key encoders, kept for
    // the life of the process, on every first load of a container: the half is taken instead when
    // its key is the key pair's own, and written again from the key pair when it is not.
    entry->spki = kept_public_key(dir, spec, pem);
    if (entry->spki.empty() || !is_public_key_of(entry->spki, key->pkey.get())) {
        entry->spki = public_key_der(key->pkey.get());
        keep_public_half(public_path(dir, spec), public_half(pem, entry->spki));
    }
    slot_cache().put(key_path(dir, spec), std::move(entry));
    return key;
}

// RSA private-key operations on one key object all take that object's lock, and every thread but
// the one that first signed with it shares a second blinding under another lock. So each thread
// signs with a copy of its own of an RSA key in the clear, made once and kept while the parsed key
// lives; the parsed key is still found by file identity first, so a changed or deleted file is
// seen as before. PIN-protected keys are not copied: they go with the last context that holds them.
container_key_ptr thread_copy(const container_key_ptr& key) {
    if (!key || !key->pin_tag.empty() || EVP_PKEY_get_id(key->pkey.get()) != EVP_PKEY_RSA) {
        return key;
    }
    struct Copy {
        std::weak_ptr<const ContainerKey> of;
        container_key_ptr copy;
    };
    static constexpr size_t kMaxCopies = 4;  // per thread
    thread_local std::vector<Copy> copies;
    copies.erase(
        std::remove_if(copies.begin(), copies.end(), [](const Copy& c) { return c.of.expired(); }),
        copies.end());
    for (const Copy& c : copies) {
        if (!c.of.owner_before(key) && !key.owner_before(c.of)) {
            return c.copy;
        }
    }
    auto copy = std::make_shared<ContainerKey>();
    copy->pkey.reset(EVP_PKEY_dup(key->pkey.get()));
    if (!copy->pkey) {
        ERR_clear_error();
        return key;
    }
    copy->bits = key->bits;
    if (copies.size() >= kMaxCopies) {
        copies.erase(copies.begin());
    }
    copies.push_back(Copy{key, copy});
    return copy;
}

}  // namespace

std::string container_dir(const std::string& name, bool machine) {
    static const char kHex[] = "0123456789abcdef";
    std::string enc;
    for (unsigned char c : name) {
        enc += kHex[c >> 4];
        enc += kHex[c & 15];
    }
    if (enc.empty() || enc.size() > 400) {
        fail(NTE_BAD_KEYSET_PARAM);
    }
    return keys_root(machine) + "/" + enc;
}

bool container_exists(const std::string& dir) {
    struct stat st {};
    return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void create_container(const std::string& dir) {
    if (mkdir(dir.c_str(), 0700) != 0) {
        if (errno == EEXIST) {
            fail(NTE_EXISTS);
        }
        fail_write(errno);
    }
    chmod(dir.c_str(), 0700);
}

void delete_container(const std::string& dir) {
    if (!container_exists(dir)) {
        fail(NTE_BAD_KEYSET);
    }
    for (DWORD spec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
        slot_cache().erase(key_path(dir, spec));
    }
    // The slot files, and temporary ones a writer that crashed left behind.
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.rfind("exchange.", 0) == 0 || name.rfind("signature.", 0) == 0) {
                unlink((dir + "/" + name).c_str());
            }
        }
        closedir(d);
    }
    if (rmdir(dir.c_str()) != 0) {
        fail(NTE_BAD_KEYSET);
    }
}

std::vector<std::string> container_names(bool machine) {
    std::vector<std::string> names;
    std::string root = keys_root(machine);
    DIR* d = opendir(root.c_str());
    if (d == nullptr) {
        return names;
    }
    while (dirent* e = readdir(d)) {
        std::string hex = e->d_name;
        if (hex == "." || hex == ".." || hex.size() % 2 != 0) {
            continue;
        }
        // Only the names container_dir makes: lower-case hex digits, two per byte.
        auto nibble = [](char c) {
            return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        };
        std::string name;
        bool ok = true;
        for (size_t i = 0; i < hex.size() && ok; i += 2) {
            int hi = nibble(hex[i]);
            int lo = nibble(hex[i + 1]);
            ok = hi >= 0 && lo >= 0;
            name += static_cast<char>(ok ? (hi << 4) | lo : 0);
        }
        if (ok && container_exists(root + "/" + hex)) {
            names.push_back(name);
        }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

container_key_ptr load_container_key(const std::string& dir, DWORD spec, const secure_string* pin,
                                     bool* exportable) {
    openssl_base_init();  // the engine comes with the first key file that may need it
    std::string path = key_path(dir, spec);
    struct stat st {};
    if (!key_file_exists(path, st)) {
        return nullptr;
    }
    container_key_ptr key = reuse_key(cached_slot(path, FileId(st)).get(), pin);
    if (!key) {
        secure_bytes pem;
        if (read_file_bounded(path, 1 << 20, pem, nullptr, &st) != ReadResult::ok) {
            fail(NTE_BAD_KEYSET);
        }
        key = open_key_file(dir, spec, pem, st, pin);
    }
    if (exportable != nullptr) {
        *exportable = file_exists(flag_path(dir, spec));
    }
    return thread_copy(key);
}

bytes container_public_key(const std::string& dir, DWORD spec) {
    std::string path = key_path(dir, spec);
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return bytes();
    }
    // Only what this process derived from the key pair, or checked against it: the half on disk
    // alone proves nothing.
    slot_entry_ptr entry = cached_slot(path, FileId(st));
    return entry ? entry->spki : bytes();
}

void save_container_key(const std::string& dir, DWORD spec, EVP_PKEY* pkey,
                        const secure_string* pin, bool exportable) {
    openssl_base_init();  // a GOST key exists only once the engine is loaded
    bio_ptr bio(BIO_new(BIO_s_secmem()));
    check(bio != nullptr, NTE_NO_MEMORY);
    bool encrypt = pin != nullptr && !pin->empty();
    int ok = PEM_write_bio_PKCS8PrivateKey(bio.get(), pkey, encrypt ? EVP_aes_256_cbc() : nullptr,
                                           encrypt ? const_cast<char*>(pin->data()) : nullptr,
                                           encrypt ? static_cast<int>(pin->size()) : 0, nullptr,
                                           nullptr);
    ERR_clear_error();
    check(ok == 1, NTE_BAD_KEY);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    check(n > 0 && data != nullptr, NTE_FAIL);
    const std::string path = key_path(dir, spec);
    slot_cache().erase(path);
    write_file(path, reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(n));
    secure_bytes written(data, data + n);
    bytes spki = public_key_der(pkey);
    keep_public_half(public_path(dir, spec), public_half(written, spki));
    // The public key of the pair just written is known here: the file needs no parse for it.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        slot_cache().put(path,
                         std::make_shared<SlotEntry>(SlotEntry{FileId(st), nullptr, {}, spki}));
    }
    std::string flag = flag_path(dir, spec);
    if (exportable) {
        static const uint8_t kYes[] = {'1', '\n'};
        write_file(flag, kYes, sizeof(kYes));
    } else {
        unlink(flag.c_str());
    }
}

bool container_has_pin(const std::string& dir) {
    for (DWORD spec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
        std::string path = key_path(dir, spec);
        if (file_exists(path) && is_encrypted_pem(read_file(path))) {
            return true;
        }
    }
    return false;
}

std::vector<container_key_ptr> check_container_pin(const std::string& dir,
                                                   const secure_string& pin) {
    openssl_init();
    std::vector<container_key_ptr> opened;
    for (DWORD spec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
        std::string path = key_path(dir, spec);
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        slot_entry_ptr entry = cached_slot(path, FileId(st));
        if (entry && entry->clear_key) {
            continue;
        }
        if (container_key_ptr key = reuse_key(entry.get(), &pin)) {
            opened.push_back(std::move(key));
            continue;
        }
        secure_bytes pem;
        if (read_file_bounded(path, 1 << 20, pem, nullptr, &st) != ReadResult::ok) {
            fail(NTE_BAD_KEYSET);
        }
        if (is_encrypted_pem(pem)) {
            opened.push_back(open_key_file(dir, spec, pem, st, &pin));
        }
    }
    return opened;
}

}  // namespace trv::capi

using namespace trv::capi;

extern "C" BOOL trv_import_pkcs8_container(LPCSTR pszContainer, DWORD dwKeySpec, LPCSTR pszKeyFile,
                                           LPCSTR pszFilePassword, LPCSTR pszPin, DWORD dwFlags) {
    return trv::guarded([&] {
        check(pszContainer != nullptr && pszKeyFile != nullptr,
              HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
        check(dwKeySpec == AT_KEYEXCHANGE || dwKeySpec == AT_SIGNATURE, NTE_BAD_KEY);
        check((dwFlags & ~(CRYPT_EXPORTABLE | CRYPT_MACHINE_KEYSET)) == 0, NTE_BAD_FLAGS);
        trv::openssl_base_init();
        check(file_exists(pszKeyFile), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
        secure_bytes file = read_file(pszKeyFile);
        init_for_key_file(file);
        secure_string password(pszFilePassword != nullptr ? pszFilePassword : "");
        pkey_ptr key = parse_key(file, &password);
        if (!key) {
            // DER: a plain PrivateKeyInfo, or an encrypted one under the file password.
            const unsigned char* p = file.data();
            key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(file.size())));
            if (!key) {
                bio_ptr bio(BIO_new_mem_buf(file.data(), static_cast<int>(file.size())));
                check(bio != nullptr, NTE_NO_MEMORY);
                key.reset(d2i_PKCS8PrivateKey_bio(bio.get(), nullptr, pin_callback, &password));
            }
            ERR_clear_error();
        }
        check(key != nullptr, NTE_BAD_DATA);
        std::string dir = container_dir(pszContainer, (dwFlags & CRYPT_MACHINE_KEYSET) != 0);
        bool created = false;
        if (!container_exists(dir)) {
            create_container(dir);
            created = true;
        }
        try {
            secure_string pin(pszPin != nullptr ? pszPin : "");
            // The container keeps one PIN: no key in the clear beside encrypted ones, no second
            // PIN.
            if (pin.empty()) {
                check(!container_has_pin(dir), SCARD_W_WRONG_CHV);
            } else {
                check_container_pin(dir, pin);
            }
            save_container_key(dir, dwKeySpec, key.get(), &pin, (dwFlags & CRYPT_EXPORTABLE) != 0);
        } catch (...) {
            if (created) {
                // A container made for this import goes with it, and what was written into it.
                try {
                    delete_container(dir);
                } catch (...) {
                }
            }
            throw;
        }
    });
}
