// Key containers in the platform home: <home>/keys/{user,machine}/<hex of the name>/, a directory
// of mode 0700 holding one PKCS #8 PEM file of mode 0600 per key pair (exchange.key,
// signature.key), encrypted with PBES2/AES-256 under the container's PIN when one is set. Beside
// each key file its public half (exchange.pub, signature.pub): the SHA-256 of the key file it
// belongs to, then the DER SubjectPublicKeyInfo. It is written with the key, or when a key written
// without it is first read. It saves encoding the public key when the key is parsed, and it is
// believed only once found equal to the parsed key's own public key: whoever can read a key file
// (a PIN-protected one is meant to be safe to read) can write a half with the right digest. A half
// that is not the key's is written again from the key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/private.h"
#include "capi/csp/prov_internal.h"

namespace trv::capi {

// The directory of a container; the name is hex-encoded so that no name can leave the home.
std::string container_dir(const std::string& name, bool machine);
bool container_exists(const std::string& dir);
void create_container(const std::string& dir);  // NTE_EXISTS when it exists
void delete_container(const std::string& dir);  // NTE_BAD_KEYSET when it does not
std::vector<std::string> container_names(bool machine);

// A key pair read from a container slot. One parse serves every context that loads the same
// file; the key is never changed afterwards. A key stored in the clear stays parsed in a bounded
// process-wide cache; a PIN-protected one only as long as some context holds it, and it serves
// only a context that gives the PIN it was opened with.
struct ContainerKey {
    pkey_ptr pkey;
    int bits = 0;          // its size, read once
    secure_bytes pin_tag;  // PIN-protected: a salt, then the SHA-256 of salt and PIN
    // GOST keys: signature contexts kept for it, which go with it (a changed file is a new key).
    context_pool_ptr contexts;
};
using container_key_ptr = std::shared_ptr<const ContainerKey>;

// Reads key pair spec of the container; nullptr when the container holds none. An encrypted
// key needs the PIN: a missing or wrong one fails with SCARD_W_WRONG_CHV. The file is parsed
// again only when it is another file or has changed (device, inode, size, modification and
// change times).
container_key_ptr load_container_key(const std::string& dir, DWORD spec, const secure_string* pin,
                                     bool* exportable);
// The DER SubjectPublicKeyInfo of key pair spec, without parsing the private key again: known
// when this process wrote the key file, or parsed it and checked the public half against it; empty
// otherwise (load the key instead).
bytes container_public_key(const std::string& dir, DWORD spec);
// Writes key pair spec, encrypted when pin is given and not empty.
void save_container_key(const std::string& dir, DWORD spec, EVP_PKEY* pkey,
                        const secure_string* pin, bool exportable);
// Whether any key pair of the container is stored encrypted under a PIN.
bool container_has_pin(const std::string& dir);
// Checks a PIN against every encrypted key of the container (SCARD_W_WRONG_CHV if it fails);
// returns the keys it opened, which the checking context may hold so they need no second parse.
std::vector<container_key_ptr> check_container_pin(const std::string& dir,
                                                   const secure_string& pin);

}  // namespace trv::capi
