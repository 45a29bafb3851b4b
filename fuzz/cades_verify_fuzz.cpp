// Feeds arbitrary messages to CAdES verification and reading: the message verified as attached
// and as detached under each form, its signers' forms, evidence, time-stamps and identifiers read
// from the open message and from each encoded SignerInfo, and a countersignature verified against
// its signer. Every call either succeeds or fails with a non-zero last error; everything handed out
// is released. The only certificates whose addresses a run can reach are those that verify under
// the test PKI, whose services are on 127.0.0.1.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cades/verify.h"
#include "fuzz_check.h"

namespace {

using fuzz::check_failure;
using fuzz::kEnc;

void FreeArray(PCRYPT_SEQUENCE_OF_ANY a) {
    if (a != nullptr) {
        CadesFreeBlobArray(a);
    }
}

void ReadSigner(HCRYPTMSG m, DWORD i, const BYTE* signer, DWORD cbSigner) {
    DWORD type = 0;
    if (!CadesMsgGetType(m, i, &type)) check_failure("CadesMsgGetType");
    BOOL is = FALSE;
    if (!CadesMsgIsTypeEncoded(0, signer, cbSigner, CADES_A, &is)) check_failure("IsTypeEncoded");
    PCRYPT_SEQUENCE_OF_ANY a = nullptr, b = nullptr;
    if (CadesMsgGetCertificateValues(m, i, &a)) FreeArray(a); else check_failure("certificate values");
    a = nullptr;
    if (CadesMsgGetCertificateValuesEncoded(0, signer, cbSigner, &a)) FreeArray(a);
    else check_failure("certificate values, encoded");
    a = nullptr;
    if (CadesMsgGetRevocationValuesEncoded(0, signer, cbSigner, &a, &b)) {
        FreeArray(a);
        FreeArray(b);
    } else {
        check_failure("revocation values");
    }
    a = nullptr;
    if (CadesMsgGetSignatureTimestampsEncoded(0, signer, cbSigner, &a)) FreeArray(a);
    else check_failure("signature time-stamps");
    a = nullptr;
    if (CadesMsgGetArchiveTimestamps(m, i, 0, nullptr, &a)) FreeArray(a);
    else check_failure("archive time-stamps");
    PCRYPT_DATA_BLOB id = nullptr;
    if (CadesMsgGetSigningCertIdEncoded(0, signer, cbSigner, &id)) CadesFreeBlob(id);
    else check_failure("signing certificate id");
    if (CadesMsgGetSigningCertIdHashAlg(m, i) == 0) check_failure("signing certificate hash");
}

void Verify(const uint8_t* data, size_t size, DWORD form, bool detached) {
    CRYPT_VERIFY_MESSAGE_PARA vp{sizeof vp, kEnc, 0, nullptr, nullptr};
    CADES_VERIFICATION_PARA cvp{};
    cvp.dwSize = sizeof cvp;
    cvp.dwCadesType = form;
    CADES_VERIFY_MESSAGE_PARA para{sizeof para, &vp, &cvp};
    PCADES_VERIFICATION_INFO info = nullptr;
    BOOL ok;
    if (detached) {
        static const BYTE content[] = "content";
        const BYTE* pieces[1] = {content};
        DWORD sizes[1] = {sizeof content - 1};
        ok = CadesVerifyDetachedMessage(&para, 0, data, (DWORD)size, 1, pieces, sizes, &info);
    } else {
        PCRYPT_DATA_BLOB decoded = nullptr;
        ok = CadesVerifyMessage(&para, 0, data, (DWORD)size, &decoded, &info);
        if (decoded != nullptr) CadesFreeBlob(decoded);
    }
    if (!ok) check_failure("verification");
    CadesFreeVerificationInfo(info);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) {
        return 0;
    }
    Verify(data, size, PKCS7_TYPE, false);
    Verify(data, size, CADES_BES, true);
    Verify(data, size, CADES_X_LONG_TYPE_1, false);

    HCRYPTMSG m = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
    if (m == nullptr) {
        return 0;
    }
    if (CryptMsgUpdate(m, data, (DWORD)size, TRUE)) {
        DWORD count = 0, n = sizeof count;
        if (CryptMsgGetParam(m, CMSG_SIGNER_COUNT_PARAM, 0, &count, &n)) {
            std::vector<BYTE> first;
            for (DWORD i = 0; i < count && i < 4; ++i) {
                DWORD cb = 0;
                if (!CryptMsgGetParam(m, CMSG_ENCODED_SIGNER, i, nullptr, &cb)) continue;
                std::vector<BYTE> signer(cb);
                if (!CryptMsgGetParam(m, CMSG_ENCODED_SIGNER, i, signer.data(), &cb)) continue;
                signer.resize(cb);
                ReadSigner(m, i, signer.data(), cb);
                if (i == 0) {
                    first = signer;
                } else {
                    // Signer i as a countersignature of signer 0.
                    PCADES_VERIFICATION_INFO info = nullptr;
                    if (!CadesMsgVerifyCountersignatureEncoded(0, kEnc, first.data(),
                                                               (DWORD)first.size(), signer.data(),
                                                               cb, nullptr, nullptr, &info)) {
                        check_failure("countersignature");
                    }
                    CadesFreeVerificationInfo(info);
                }
            }
        }
    }
    CryptMsgClose(m);
    return 0;
}
