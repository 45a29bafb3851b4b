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
#include <cerrno>

#include "capi/cert/file_write.h"
#include "base/openssl_init.h"
#include "support/home.h"
#include "support/io.h"
#include "support/support.h"

namespace trv::capi {

namespace {

using bio_ptr = std::unique_ptr<BIO, ossl_deleter<BIO_free_all>>;

std::string keys_root(bool machine) {
    try {
        return make_home_dir({"keys", machine ? "machine" : "user"});
    } catch (const ATL::CAtlException&) {
        fail(NTE_BAD_KEYSET);
    }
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

bool file_exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A slot holds a key only in a regular file; anything else there (a directory, a named pipe, a
// link) is passed over as no key, and the trace says so.
bool key_file_exists(const std::string& path) {
    struct stat st {};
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

void write_file(const std::string& path, const uint8_t* data, size_t n) {
    if (!write_file_atomic(path, data, n)) {
        fail(NTE_BAD_KEYSET);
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
        fail(errno == EEXIST ? NTE_EXISTS : NTE_BAD_KEYSET);
    }
    chmod(dir.c_str(), 0700);
}

void delete_container(const std::string& dir) {
    if (!container_exists(dir)) {
        fail(NTE_BAD_KEYSET);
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

pkey_ptr load_container_key(const std::string& dir, DWORD spec, const secure_string* pin,
                            bool* exportable) {
    openssl_init();
    std::string path = key_path(dir, spec);
    if (!key_file_exists(path)) {
        return nullptr;
    }
    secure_bytes pem = read_file(path);
    bool encrypted = is_encrypted_pem(pem);
    if (encrypted && (pin == nullptr || pin->empty())) {
        fail(SCARD_W_WRONG_CHV);
    }
    pkey_ptr key = parse_key(pem, encrypted ? pin : nullptr);
    if (!key) {
        fail(encrypted ? SCARD_W_WRONG_CHV : NTE_KEYSET_ENTRY_BAD);
    }
    if (exportable != nullptr) {
        *exportable = file_exists(flag_path(dir, spec));
    }
    return key;
}

void save_container_key(const std::string& dir, DWORD spec, EVP_PKEY* pkey,
                        const secure_string* pin, bool exportable) {
    openssl_init();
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
    write_file(key_path(dir, spec), reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(n));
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

void check_container_pin(const std::string& dir, const secure_string& pin) {
    for (DWORD spec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
        std::string path = key_path(dir, spec);
        if (!file_exists(path)) {
            continue;
        }
        secure_bytes pem = read_file(path);
        if (is_encrypted_pem(pem) && !parse_key(pem, &pin)) {
            fail(SCARD_W_WRONG_CHV);
        }
    }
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
        trv::openssl_init();
        check(file_exists(pszKeyFile), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
        secure_bytes file = read_file(pszKeyFile);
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
            save_container_key(dir, dwKeySpec, key.get(), &pin,
                               (dwFlags & CRYPT_EXPORTABLE) != 0);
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
