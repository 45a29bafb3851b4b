// Feeds arbitrary messages to CAdES verification and reading: the message verified as attached
// and as detached under each form, its signers' forms, evidence, time-stamps and identifiers read
// from the open message and from each encoded SignerInfo, and the countersignatures of the first
// signer verified against it. Every call either succeeds or fails with a non-zero last error;
// everything handed out is released. The test PKI that signed the seeds is trusted in the run's
// own platform home, and nothing goes online.
//
// Built a second time as cades_unsigned_fuzz (TRV_FUZZ_UNSIGNED_ONLY): the input's first byte
// chooses one of the signatures of fuzz/home and the rest takes the place of its first signer's
// unsigned attributes, so the signature still verifies and the time-stamps, certificate and
// revocation values and references, archive time-stamps and countersignatures behind it get
// hostile input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cades/verify/verify.h"
#include "cms_splice.h"
#include "fuzz_check.h"
#include "verify_home.h"

namespace {

using fuzz::check_failure;
using fuzz::kEnc;

const BYTE kContent[] = "content";  // what the detached seeds sign

void FreeArray(PCRYPT_SEQUENCE_OF_ANY a) {
    if (a != nullptr) {
        CadesFreeBlobArray(a);
    }
}

void ReadSigner(HCRYPTMSG m, DWORD i, const BYTE* signer, DWORD cbSigner) {
    DWORD type = 0;
    if (!CadesMsgGetType(m, i, &type))
        check_failure("CadesMsgGetType");
    BOOL is = FALSE;
    if (!CadesMsgIsTypeEncoded(0, signer, cbSigner, CADES_A, &is))
        check_failure("IsTypeEncoded");
    PCRYPT_SEQUENCE_OF_ANY a = nullptr, b = nullptr;
    if (CadesMsgGetCertificateValues(m, i, &a))
        FreeArray(a);
    else
        check_failure("certificate values");
    a = nullptr;
    if (CadesMsgGetCertificateValuesEncoded(0, signer, cbSigner, &a))
        FreeArray(a);
    else
        check_failure("certificate values, encoded");
    a = nullptr;
    if (CadesMsgGetRevocationValuesEncoded(0, signer, cbSigner, &a, &b)) {
        FreeArray(a);
        FreeArray(b);
    } else {
        check_failure("revocation values");
    }
    a = nullptr;
    if (CadesMsgGetSignatureTimestampsEncoded(0, signer, cbSigner, &a))
        FreeArray(a);
    else
        check_failure("signature time-stamps");
    a = nullptr;
    if (CadesMsgGetArchiveTimestamps(m, i, 0, nullptr, &a))
        FreeArray(a);
    else
        check_failure("archive time-stamps");
    PCRYPT_DATA_BLOB id = nullptr;
    if (CadesMsgGetSigningCertIdEncoded(0, signer, cbSigner, &id))
        CadesFreeBlob(id);
    else
        check_failure("signing certificate id");
    if (CadesMsgGetSigningCertIdHashAlg(m, i) == 0)
        check_failure("signing certificate hash");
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
        const BYTE* pieces[1] = {kContent};
        DWORD sizes[1] = {sizeof kContent - 1};
        ok = CadesVerifyDetachedMessage(&para, 0, data, (DWORD)size, 1, pieces, sizes, &info);
    } else {
        PCRYPT_DATA_BLOB decoded = nullptr;
        ok = CadesVerifyMessage(&para, 0, data, (DWORD)size, &decoded, &info);
        if (decoded != nullptr)
            CadesFreeBlob(decoded);
    }
    if (!ok)
        check_failure("verification");
    CadesFreeVerificationInfo(info);
}

// The countersignature attributes of signer 0, each value verified against the signer.
void VerifyCountersignatures(HCRYPTMSG m, const std::vector<BYTE>& signer) {
    DWORD cb = 0;
    if (!CryptMsgGetParam(m, CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0, nullptr, &cb))
        return;
    std::vector<BYTE> buffer(cb);
    if (!CryptMsgGetParam(m, CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0, buffer.data(), &cb))
        return;
    auto* attrs = reinterpret_cast<const CRYPT_ATTRIBUTES*>(buffer.data());
    int verified = 0;
    for (DWORD a = 0; a < attrs->cAttr && verified < 4; ++a) {
        const CRYPT_ATTRIBUTE& attr = attrs->rgAttr[a];
        if (attr.pszObjId == nullptr || std::strcmp(attr.pszObjId, szOID_RSA_counterSign) != 0) {
            continue;
        }
        for (DWORD v = 0; v < attr.cValue && verified < 4; ++v, ++verified) {
            CADES_VERIFICATION_PARA cvp{};
            cvp.dwSize = sizeof cvp;
            cvp.dwCadesType = CADES_BES;
            PCADES_VERIFICATION_INFO info = nullptr;
            if (!CadesMsgVerifyCountersignatureEncoded(
                    0, kEnc, signer.data(), (DWORD)signer.size(), attr.rgValue[v].pbData,
                    attr.rgValue[v].cbData, nullptr, &cvp, &info)) {
                check_failure("countersignature");
            }
            CadesFreeVerificationInfo(info);
        }
    }
}

void ReadMessage(const uint8_t* data, size_t size) {
    HCRYPTMSG m = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
    if (m == nullptr) {
        return;
    }
    if (CryptMsgUpdate(m, data, (DWORD)size, TRUE)) {
        DWORD count = 0, n = sizeof count;
        if (CryptMsgGetParam(m, CMSG_SIGNER_COUNT_PARAM, 0, &count, &n)) {
            std::vector<BYTE> first;
            for (DWORD i = 0; i < count && i < 4; ++i) {
                DWORD cb = 0;
                if (!CryptMsgGetParam(m, CMSG_ENCODED_SIGNER, i, nullptr, &cb))
                    continue;
                std::vector<BYTE> signer(cb);
                if (!CryptMsgGetParam(m, CMSG_ENCODED_SIGNER, i, signer.data(), &cb))
                    continue;
                signer.resize(cb);
                ReadSigner(m, i, signer.data(), cb);
                if (i == 0) {
                    first = signer;
                    VerifyCountersignatures(m, first);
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
}

#ifdef TRV_FUZZ_UNSIGNED_ONLY
struct Base {
    const char* file;
    bool detached;
    fuzz::Bytes message;
    fuzz::SignerPath path;
};

Base kBases[] = {
    {"cades_gost.der", false, {}, {}},
    {"cades_rsa_detached.der", true, {}, {}},
};
#endif

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::set_up_home();
#ifdef TRV_FUZZ_UNSIGNED_ONLY
    for (Base& b : kBases) {
        b.message = fuzz::read_home_file(b.file);
        if (!fuzz::find_first_signer(b.message, b.path)) {
            fuzz::failure("fuzz home: a base signature is not a DER signed message");
        }
    }
#endif
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) {
        return 0;
    }
#ifdef TRV_FUZZ_UNSIGNED_ONLY
    if (size == 0) {
        return 0;
    }
    const Base& base = kBases[data[0] % (sizeof kBases / sizeof kBases[0])];
    const fuzz::Bytes message = fuzz::splice_unsigned(base.message, base.path, data + 1, size - 1);
    for (DWORD form : {CADES_BES, CADES_X_LONG_TYPE_1, CADES_A}) {
        Verify(message.data(), message.size(), form, base.detached);
    }
    ReadMessage(message.data(), message.size());
#else
    Verify(data, size, PKCS7_TYPE, false);
    Verify(data, size, CADES_BES, true);
    Verify(data, size, CADES_X_LONG_TYPE_1, false);
    Verify(data, size, CADES_A, false);
    ReadMessage(data, size);
#endif
    return 0;
}
