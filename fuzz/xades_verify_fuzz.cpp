// Documents from outside through the exported XAdES verification, reading and decryption
// functions: every selected signature is verified, its form and certificates read, and the first
// EncryptedData decrypted. Failures are expected; crashes, leaks, undefined behaviour and results
// left allocated are not, and a refused document leaves no output behind.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "trovane_xades.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const BYTE* bytes = reinterpret_cast<const BYTE*>(data);
    const DWORD length = static_cast<DWORD>(size);

    PXADES_VERIFICATION_INFO_ARRAY info = nullptr;
    XadesVerify(nullptr, nullptr, bytes, length, &info);
    if (info != nullptr) {
        XadesFreeVerificationInfoArray(info);
    }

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
    return 0;
}
