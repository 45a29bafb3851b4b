// Key containers in the platform home: <home>/keys/{user,machine}/<hex of the name>/, a directory
// of mode 0700 holding one PKCS #8 PEM file of mode 0600 per key pair (exchange.key,
// signature.key), encrypted with PBES2/AES-256 under the container's PIN when one is set.
#pragma once

#include "base/private.h"

#include <string>
#include <vector>

#include "capi/csp/prov_internal.h"

namespace trv::capi {

// The directory of a container; the name is hex-encoded so that no name can leave the home.
std::string container_dir(const std::string& name, bool machine);
bool container_exists(const std::string& dir);
void create_container(const std::string& dir);  // NTE_EXISTS when it exists
void delete_container(const std::string& dir);  // NTE_BAD_KEYSET when it does not
std::vector<std::string> container_names(bool machine);

// Reads key pair spec of the container; nullptr when the container holds none. An encrypted
// key needs the PIN: a missing or wrong one fails with SCARD_W_WRONG_CHV.
pkey_ptr load_container_key(const std::string& dir, DWORD spec, const secure_string* pin,
                            bool* exportable);
// Writes key pair spec, encrypted when pin is given and not empty.
void save_container_key(const std::string& dir, DWORD spec, EVP_PKEY* pkey,
                        const secure_string* pin, bool exportable);
// Whether any key pair of the container is stored encrypted under a PIN.
bool container_has_pin(const std::string& dir);
// Checks a PIN against every encrypted key of the container (SCARD_W_WRONG_CHV if it fails).
void check_container_pin(const std::string& dir, const secure_string& pin);

}  // namespace trv::capi
