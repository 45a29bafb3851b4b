// Feeds arbitrary bytes to the message decoder: whole, or in partial updates whose sizes come from
// the input, with and without a streaming output, detached or not. Whatever decodes is read
// through every parameter and re-encoded; a failure must leave a non-zero last error, and every
// handle closes. The input's first byte is the mode (bit 0 streamed, bit 1 detached, bit 2 in
// pieces of 1 + mode / 8 bytes), the message follows: the seeds of fuzz/corpus/msg_decode_fuzz
// carry their mode byte (fuzz/make_msg_seeds.py).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "capi/wincrypt.h"
#include "fuzz_check.h"

namespace {

using fuzz::check_failure;
using fuzz::kEnc;

BOOL WINAPI sink(const void*, BYTE*, DWORD, BOOL) {
    return TRUE;
}

void read_params(HCRYPTMSG m) {
    static const DWORD kParams[] = {CMSG_TYPE_PARAM,
                                    CMSG_CONTENT_PARAM,
                                    CMSG_BARE_CONTENT_PARAM,
                                    CMSG_INNER_CONTENT_TYPE_PARAM,
                                    CMSG_SIGNER_COUNT_PARAM,
                                    CMSG_SIGNER_INFO_PARAM,
                                    CMSG_SIGNER_HASH_ALGORITHM_PARAM,
                                    CMSG_SIGNER_CERT_INFO_PARAM,
                                    CMSG_SIGNER_AUTH_ATTR_PARAM,
                                    CMSG_SIGNER_UNAUTH_ATTR_PARAM,
                                    CMSG_CERT_COUNT_PARAM,
                                    CMSG_CERT_PARAM,
                                    CMSG_CRL_COUNT_PARAM,
                                    CMSG_CRL_PARAM,
                                    CMSG_ENCRYPTED_DIGEST,
                                    CMSG_ENCODED_SIGNER,
                                    CMSG_ENCODED_MESSAGE,
                                    CMSG_VERSION_PARAM,
                                    CMSG_SIGNER_CERT_ID_PARAM,
                                    CMSG_CMS_SIGNER_INFO_PARAM,
                                    CMSG_COMPUTED_HASH_PARAM,
                                    CMSG_ATTR_CERT_COUNT_PARAM,
                                    CMSG_ATTR_CERT_PARAM};
    for (DWORD p : kParams) {
        for (DWORD index = 0; index < 2; ++index) {
            DWORD n = 0;
            if (!CryptMsgGetParam(m, p, index, nullptr, &n)) {
                check_failure("CryptMsgGetParam size");
                continue;
            }
            std::vector<uint64_t> buf(n / 8 + 1);
            if (!CryptMsgGetParam(m, p, index, buf.data(), &n)) {
                check_failure("CryptMsgGetParam");
            }
        }
    }
    // What decoded re-encodes, and the re-encoding decodes again.
    DWORD n = 0;
    if (CryptMsgGetParam(m, CMSG_ENCODED_MESSAGE, 0, nullptr, &n)) {
        std::vector<BYTE> der(n);
        if (CryptMsgGetParam(m, CMSG_ENCODED_MESSAGE, 0, der.data(), &n)) {
            HCRYPTMSG again = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
            if (!CryptMsgUpdate(again, der.data(), n, TRUE)) {
                std::fprintf(stderr, "re-encoding does not decode\n");
                std::abort();
            }
            CryptMsgClose(again);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    uint8_t mode = data[0];
    ++data;
    --size;
    CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, sink, nullptr};
    bool streaming = mode & 1;
    DWORD flags = (mode & 2) ? CMSG_DETACHED_FLAG : 0;
    HCRYPTMSG m = CryptMsgOpenToDecode(kEnc, flags, 0, 0, nullptr, streaming ? &stream : nullptr);
    size_t piece = (mode & 4) ? 1 + (mode >> 3) : size + 1;
    bool ok = true;
    for (size_t i = 0; ok && (i < size || i == 0); i += piece) {
        size_t n = i + piece > size ? size - i : piece;
        ok = CryptMsgUpdate(m, data + i, static_cast<DWORD>(n), i + n >= size);
        if (!ok) {
            check_failure("CryptMsgUpdate");
        }
    }
    if (ok) {
        if (flags != 0) {
            static const BYTE kByte = 1;
            CryptMsgUpdate(m, &kByte, 1, TRUE);
        }
        read_params(m);
    }
    if (!CryptMsgClose(m)) {
        std::abort();
    }
    return 0;
}
