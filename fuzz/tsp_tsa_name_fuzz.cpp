// The comparison of a time-stamp token's tsa field with the authority's certificate: the input is
// a two-byte length, a GeneralName of that length, then a certificate (the seed corpus's tsa.der
// when the rest is not one). A directory name of the certificate's own subject always names it;
// nothing else the input holds may crash the comparison.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "tsp/client.h"

namespace {

using Trovane::PKI::TSP::Client::TsaNamesCertificate;

PCCERT_CONTEXT certificate(const unsigned char* der, size_t size) {
    return size == 0
               ? nullptr
               : CertCreateCertificateContext(X509_ASN_ENCODING, der, static_cast<DWORD>(size));
}

PCCERT_CONTEXT fixedCertificate() {
    static const std::vector<unsigned char> der = [] {
        std::ifstream in(TRV_FUZZ_CORPUS_DIR "/tsa.der", std::ios::binary);
        return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    }();
    return certificate(der.data(), der.size());
}

// [4] EXPLICIT around the subject's encoding: a directory name.
std::vector<unsigned char> directoryName(const CERT_NAME_BLOB& subject) {
    std::vector<unsigned char> out{0xA4};
    const size_t n = subject.cbData;
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<unsigned char>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<unsigned char>(n >> 8),
                               static_cast<unsigned char>(n & 0xFF)});
    }
    out.insert(out.end(), subject.pbData, subject.pbData + n);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const size_t length = std::min<size_t>((size_t{data[0]} << 8) | data[1], size - 2);
    const unsigned char* name = data + 2;
    PCCERT_CONTEXT cert = certificate(name + length, size - 2 - length);
    if (cert == nullptr) {
        cert = fixedCertificate();
    }
    if (cert == nullptr) {
        return 0;
    }
    TsaNamesCertificate(name, length, cert);
    if (cert->pCertInfo->Subject.cbData != 0 && cert->pCertInfo->Subject.cbData < 0x10000) {
        const std::vector<unsigned char> own = directoryName(cert->pCertInfo->Subject);
        if (!TsaNamesCertificate(own.data(), own.size(), cert)) {
            std::fprintf(stderr,
                         "a directory name of the certificate's subject does not name it\n");
            std::abort();
        }
    }
    CertFreeCertificateContext(cert);
    return 0;
}
