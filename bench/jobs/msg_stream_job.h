// What the streaming benchmark (msg_stream.cpp) and its job program (msg_stream_job.cpp) share:
// the signers and the jobs. The job program links the libraries only, as a host does, so its peak
// resident set is not the harness's.
#pragma once

#include <string>

#include "capi/wincrypt.h"

namespace msg_stream {

struct SignerKey {
    const char* name;
    DWORD provType;
    const char* provName;
    const char* hashOid;
    const char* opensslMd;
};
inline const SignerKey kKeys[] = {
    {"signer-rsa", PROV_RSA_AES, MS_ENH_RSA_AES_PROV_A, "2.16.840.1.101.3.4.2.1", "sha256"},
    {"signer-gost2012-256", PROV_GOST_2012_256, nullptr, "1.2.643.7.1.1.2.2", "md_gost12_256"},
};
constexpr int kKeyCount = 2;

// What the host reads and hands to CryptMsgUpdate at a time.
constexpr size_t kHostPiece = 64u << 10;

enum Job { kBaseline, kSignDetached, kSignAttached, kVerifyDetached, kDecodeAttached, kImportKey };

// The files of a working directory.
inline const char kContentFile[] = "content.bin";
inline std::string message_file(const SignerKey& k, bool detached) {
    return std::string(k.name) + (detached ? ".detached.p7s" : ".attached.p7s");
}

}  // namespace msg_stream
