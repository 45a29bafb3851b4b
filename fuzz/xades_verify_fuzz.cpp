// Documents from outside through the exported XAdES verification, reading and decryption
// functions: every selected signature is verified, its form and certificates read, and the first
// EncryptedData decrypted. Failures are expected; crashes, leaks, undefined behaviour and results
// left allocated are not, and a refused document leaves no output behind. The test PKI that
// signed the seeds is trusted in the run's own platform home, and nothing goes online.
//
// Built a second time as xades_unsigned_fuzz (TRV_FUZZ_UNSIGNED_ONLY): the input's first byte
// chooses one of the signed documents of fuzz/home and the rest takes the place of its
// UnsignedProperties element, so the signature still verifies and the time-stamp, reference and
// value readers behind it get hostile input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_check.h"
#include "trovane_xades.h"
#include "verify_home.h"

namespace {

void Verify(const BYTE* bytes, DWORD length, DWORD type) {
    XADES_VERIFICATION_PARA vp{};
    vp.dwSize = sizeof vp;
    vp.dwSignatureType = type;
    XADES_VERIFY_MESSAGE_PARA para{sizeof para, &vp};
    PXADES_VERIFICATION_INFO_ARRAY info = nullptr;
    XadesVerify(&para, nullptr, bytes, length, &info);
    if (info != nullptr) {
        XadesFreeVerificationInfoArray(info);
    }
}

void Read(const BYTE* bytes, DWORD length) {
    BOOL result = FALSE;
    XadesIsTypeEncoded(nullptr, bytes, length, XADES_BES, &result);
    XadesGetSigningCertIdHashAlg(nullptr, bytes, length);
    PCRYPT_DATA_BLOB id = nullptr;
    if (XadesGetSigningCertId(nullptr, bytes, length, &id)) {
        XadesFreeBlob(id);
    } else if (id != nullptr) {
        std::fprintf(stderr, "identifier written on failure\n");
        std::abort();
    }
    PCRYPT_SEQUENCE_OF_ANY values = nullptr;
    if (XadesGetCertificateValues(nullptr, bytes, length, &values)) {
        XadesFreeBlobArray(values);
    }
}

#ifdef TRV_FUZZ_UNSIGNED_ONLY
// A signed document cut around its UnsignedProperties element.
struct Base {
    const char* file;
    std::string before, after;
};

Base kBases[] = {
    {"xades_gost.xml", {}, {}},
    {"xades_rsa.xml", {}, {}},
};

void Cut(Base& b) {
    std::vector<uint8_t> bytes = fuzz::read_home_file(b.file);
    std::string text(bytes.begin(), bytes.end());
    const std::string name = "UnsignedProperties";
    size_t first = text.find(name), last = text.rfind(name);
    size_t start = first == std::string::npos ? first : text.rfind('<', first);
    size_t end = last == std::string::npos ? last : text.find('>', last);
    if (start == std::string::npos || end == std::string::npos || start >= end) {
        fuzz::failure("fuzz home: a base document has no UnsignedProperties");
    }
    b.before = text.substr(0, start);
    b.after = text.substr(end + 1);
}
#endif

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::set_up_home();
#ifdef TRV_FUZZ_UNSIGNED_ONLY
    for (Base& b : kBases) {
        Cut(b);
    }
#endif
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
#ifdef TRV_FUZZ_UNSIGNED_ONLY
    if (size == 0 || size > 1 << 20) {
        return 0;
    }
    const Base& base = kBases[data[0] % (sizeof kBases / sizeof kBases[0])];
    std::string document = base.before;
    document.append(reinterpret_cast<const char*>(data + 1), size - 1);
    document += base.after;
    const BYTE* bytes = reinterpret_cast<const BYTE*>(document.data());
    const DWORD length = static_cast<DWORD>(document.size());
    for (DWORD type : {XADES_DEFAULT, XADES_T, XADES_X_LONG_TYPE_1}) {
        Verify(bytes, length, type);
    }
    Read(bytes, length);
#else
    const BYTE* bytes = reinterpret_cast<const BYTE*>(data);
    const DWORD length = static_cast<DWORD>(size);

    PXADES_VERIFICATION_INFO_ARRAY info = nullptr;
    XadesVerify(nullptr, nullptr, bytes, length, &info);
    if (info != nullptr) {
        XadesFreeVerificationInfoArray(info);
    }
    Verify(bytes, length, XADES_X_LONG_TYPE_1);
    Read(bytes, length);

    CRYPT_DECRYPT_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    PCRYPT_DATA_BLOB plain = nullptr;
    if (length != 0) {
        if (CryptDecryptXml(&para, bytes, length, &plain)) {
            XadesFreeBlob(plain);
        } else if (plain != nullptr) {
            std::fprintf(stderr, "decryption result written on failure\n");
            std::abort();
        }
    }
#endif
    return 0;
}
