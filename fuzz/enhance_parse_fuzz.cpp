// Feeds arbitrary bytes, as a signed message, to what the enhancement reads of a message before
// it asks any service: the signer's form, its archive time-stamps, the ats-hash-index-v3 values
// inside them, the certificate and CRL stores and the hash index over them, the archive hash
// input and the CAdES-C attribute encodings, and an enhancement to CAdES-BES (which finds and
// checks the signer's certificate and changes nothing). Every failure is an exception or FALSE
// with a last error, never a crash, and the message is never changed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <vector>

#include "cades/stamp/archive.h"
#include "cades/stamp/ats_hash_index.h"
#include "cades/stamp/timestamp.h"
#include "fuzz_check.h"

namespace {

using namespace CadesMsgArchiveSignatureImplNamespace;
using namespace CadesMsgEnhanceSignatureImplNamespace;

template <class F>
void guarded(F f) {
    try {
        f();
    } catch (const ATL::CAtlException&) {
    }
}

std::vector<unsigned char> encoded(HCRYPTMSG m) {
    DWORD n = 0;
    if (!CryptMsgGetParam(m, CMSG_ENCODED_MESSAGE, 0, nullptr, &n)) {
        return {};
    }
    std::vector<unsigned char> out(n);
    if (!CryptMsgGetParam(m, CMSG_ENCODED_MESSAGE, 0, out.data(), &n)) {
        return {};
    }
    out.resize(n);
    return out;
}

void hashIndexOfToken(const CRYPT_ATTR_BLOB& token) {
    guarded([&] {
        ATL2::CCryptMsg msg = OpenToDecode(Trovane::CBlob(token.pbData, token.cbData));
        ATL::CStringA buffer;
        const CRYPT_ATTRIBUTES* attrs = UnsignedAttributesOrNull(msg, 0, buffer);
        for (DWORD i = 0; attrs != nullptr && i < attrs->cAttr; ++i) {
            if (std::strcmp(attrs->rgAttr[i].pszObjId, kOidAtsHashIndexV3) == 0) {
                ATSHashIndexV3 index;
                guarded([&] { index.Decode(&attrs->rgAttr[i]); });
            }
        }
    });
}

void signer(HCRYPTMSG m, DWORD i) {
    DWORD form = 0;
    if (!CadesMsgGetType(m, i, &form)) {
        fuzz::check_failure("CadesMsgGetType");
    }
    ATL::CStringA buffer;
    const CRYPT_ATTRIBUTES* attrs = nullptr;
    guarded([&] { attrs = UnsignedAttributesOrNull(m, i, buffer); });
    guarded([&] {
        std::list<ArchiveTimestampAttributeData> records;
        FindArchiveTimeStampsV3(attrs, records);
    });
    for (DWORD a = 0; attrs != nullptr && a < attrs->cAttr; ++a) {
        const CRYPT_ATTRIBUTE& attr = attrs->rgAttr[a];
        if (std::strcmp(attr.pszObjId, kOidArchiveTimeStampV3) == 0) {
            for (DWORD v = 0; v < attr.cValue; ++v) {
                hashIndexOfToken(attr.rgValue[v]);
            }
        }
    }
    for (const char* oid : {kOidSignatureTimeStamp, kOidCompleteCertRefs, kOidCompleteRevRefs}) {
        guarded([&] { (void)ExtractUnsignedAttributesToHash(m, i, oid, true); });
    }
    guarded([&] {
        ATL2::CCryptMsg dup;
        dup.AttachCopy(m);
        ATL2::CCertStore certs = GetCertsFromSignedData(dup);
        ATL2::CCertStore crls = GetCRLsFromSignedData(dup);
        ATSHashIndexV3 index;
        index.SetHashAlgOID(kOidSha256);
        index.SetCertStore(certs);
        index.SetCRLStore(crls);
        index.SetUnsignedAttributes(attrs);
        index.Calculate();
        Trovane::CBlob value;
        index.Encode(value);
        ATL::CStringA signerInfo;
        if (SUCCEEDED(dup.GetParam(CMSG_ENCODED_SIGNER, i, signerInfo))) {
            ToHashBlobPair pair;
            (void)PrepareArchiveTimestampV3HashData(ATL::CStringA("1.2.840.113549.1.7.1"),
                                                    signerInfo, value, pair);
        }
    });
    _CADES_SIGN_PARA para{};
    para.dwSize = sizeof para;
    para.dwCadesType = CADES_BES;
    if (!CadesMsgEnhanceSignature(m, i, &para)) {
        fuzz::check_failure("CadesMsgEnhanceSignature");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) {
        return 0;
    }
    HCRYPTMSG m = CryptMsgOpenToDecode(fuzz::kEnc, 0, 0, 0, nullptr, nullptr);
    if (m == nullptr) {
        return 0;
    }
    if (CryptMsgUpdate(m, data, (DWORD)size, TRUE)) {
        std::vector<unsigned char> before = encoded(m);
        DWORD count = 0;
        DWORD n = sizeof count;
        if (CryptMsgGetParam(m, CMSG_SIGNER_COUNT_PARAM, 0, &count, &n)) {
            for (DWORD i = 0; i < count && i < 4; ++i) {
                signer(m, i);
            }
        }
        if (encoded(m) != before) {
            std::fprintf(stderr, "the message changed\n");
            std::abort();
        }
    }
    CryptMsgClose(m);
    return 0;
}
