// One job of the streaming benchmark (msg_stream.cpp) in a process of its own that links the
// libraries only, as a host does: `msg_stream_job JOB KEY DIR PKI` runs job JOB (msg_stream_job.h)
// with signer KEY over the files in DIR and the test PKI in PKI; exit status 0 when it did its
// work. The baseline job only initialises what a signature needs before its first content byte.
#include "jobs/msg_stream_job.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "trovane_cades.h"

namespace {

using namespace msg_stream;
const DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Read with C I/O, as the content is: the first iostream of a process sets up the C++ locale
// (about 0.25 MB resident), which is the host's cost, not the library's.
std::vector<BYTE> read_all(const std::string& p) {
    std::vector<BYTE> out;
    std::FILE* f = std::fopen(p.c_str(), "rb");
    if (f == nullptr) {
        return out;
    }
    BYTE piece[4096];
    for (size_t n; (n = std::fread(piece, 1, sizeof piece, f)) > 0;) {
        out.insert(out.end(), piece, piece + n);
    }
    std::fclose(f);
    return out;
}

struct FileSink {
    std::FILE* file = nullptr;
    size_t bytes = 0;
    static BOOL WINAPI out(const void* arg, BYTE* p, DWORD n, BOOL) {
        auto* s = static_cast<FileSink*>(const_cast<void*>(arg));
        s->bytes += n;
        return s->file == nullptr || std::fwrite(p, 1, n, s->file) == n;
    }
};

// The size of a file, by C I/O as the host reads it; -1 when it cannot be told.
long size_of(std::FILE* f) {
    long n = std::fseek(f, 0, SEEK_END) == 0 ? std::ftell(f) : -1;
    return std::fseek(f, 0, SEEK_SET) == 0 ? n : -1;
}

// Feeds the file to the message in host pieces, the last one final.
bool feed_file(HCRYPTMSG m, const std::string& file) {
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    long size = size_of(f);
    size_t total = size > 0 ? static_cast<size_t>(size) : 0;
    std::vector<BYTE> piece(kHostPiece);
    bool ok = size > 0;
    for (size_t done = 0; ok && done < total;) {
        size_t n = std::fread(piece.data(), 1, std::min(piece.size(), total - done), f);
        done += n;
        ok = n > 0 && CryptMsgUpdate(m, piece.data(), (DWORD)n, done == total);
    }
    std::fclose(f);
    return ok;
}

long size_of(const std::string& file) {
    std::FILE* f = std::fopen(file.c_str(), "rb");
    long n = f != nullptr ? size_of(f) : -1;
    if (f != nullptr) {
        std::fclose(f);
    }
    return n;
}

struct Signer {
    PCCERT_CONTEXT cert = nullptr;
    HCRYPTPROV prov = 0;
    ~Signer() {
        if (prov != 0) {
            CryptReleaseContext(prov, 0);
        }
        CertFreeCertificateContext(cert);
    }
};

// The certificate, and with withKey the key container the import job made.
bool open_signer(const std::string& pki, const SignerKey& k, bool withKey, Signer& s) {
    std::vector<BYTE> der = read_all(pki + "/" + k.name + ".der");
    s.cert = CertCreateCertificateContext(kEnc, der.data(), (DWORD)der.size());
    return s.cert != nullptr &&
           (!withKey || CryptAcquireContextA(&s.prov, k.name, k.provName, k.provType, 0));
}

// Opens a CAdES-BES signing message to out (streamed; detached or attached).
HCRYPTMSG open_to_sign(const SignerKey& k, const Signer& s, bool detached, FileSink& out) {
    CMSG_SIGNER_ENCODE_INFO si{};
    si.cbSize = sizeof si;
    si.pCertInfo = s.cert->pCertInfo;
    si.hCryptProv = s.prov;
    si.dwKeySpec = AT_KEYEXCHANGE;
    si.HashAlgorithm.pszObjId = const_cast<LPSTR>(k.hashOid);
    CERT_BLOB certBlob{s.cert->cbCertEncoded, s.cert->pbCertEncoded};
    CMSG_SIGNED_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    info.cSigners = 1;
    info.rgSigners = &si;
    info.cCertEncoded = 1;
    info.rgCertEncoded = &certBlob;
    PCCERT_CONTEXT signerCert = s.cert;
    CADES_ENCODE_INFO cades{sizeof cades, &info, 1, &signerCert, 0, nullptr};
    CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, FileSink::out, &out};
    return CadesMsgOpenToEncode(kEnc, detached ? CMSG_DETACHED_FLAG : 0, &cades, nullptr, &stream);
}

// Runs one job; the exit status of the child (0 when it did its work).
int run_child(Job job, const SignerKey& k, const std::string& dir, const std::string& pki) {
    setenv("TROVANE_HOME", (dir + "/home").c_str(), 1);
    const std::string content = dir + "/" + kContentFile;
    if (job == kImportKey) {
        std::string key = pki + "/" + k.name + ".key.pem";
        return trv_import_pkcs8_container(k.name, AT_KEYEXCHANGE, key.c_str(), nullptr, nullptr, 0)
                   ? 0
                   : 2;
    }
    const bool detached = job == kSignDetached || job == kVerifyDetached;
    const bool verifies = job == kVerifyDetached || job == kDecodeAttached;
    Signer s;
    if (!open_signer(pki, k, !verifies, s)) {
        return 2;
    }
    const std::string msgFile = dir + "/" + message_file(k, detached);
    switch (job) {
        case kBaseline: {
            // Everything a signature needs before its first content byte.
            FileSink none;
            HCRYPTMSG m = open_to_sign(k, s, true, none);
            bool ok = m != nullptr;
            CryptMsgClose(m);
            return ok ? 0 : 3;
        }
        case kSignDetached:
        case kSignAttached: {
            FileSink out;
            out.file = std::fopen(msgFile.c_str(), "wb");
            HCRYPTMSG m = out.file != nullptr ? open_to_sign(k, s, detached, out) : nullptr;
            bool ok = m != nullptr && feed_file(m, content);
            CryptMsgClose(m);
            ok = out.file != nullptr && std::fclose(out.file) == 0 && ok;
            return ok ? 0 : 3;
        }
        case kVerifyDetached:
        case kDecodeAttached: {
            FileSink out;
            CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, FileSink::out, &out};
            HCRYPTMSG m = CryptMsgOpenToDecode(kEnc, detached ? CMSG_DETACHED_FLAG : 0, 0, 0,
                                               nullptr, &stream);
            bool ok = m != nullptr && feed_file(m, msgFile) && (!detached || feed_file(m, content));
            CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA para{sizeof para, 0, 0, CMSG_VERIFY_SIGNER_CERT,
                                                    const_cast<PCERT_CONTEXT>(s.cert)};
            ok = ok && CryptMsgControl(m, 0, CMSG_CTRL_VERIFY_SIGNATURE_EX, &para);
            ok = ok && (detached || static_cast<long>(out.bytes) == size_of(content));
            CryptMsgClose(m);
            return ok ? 0 : 3;
        }
        case kImportKey:
            break;
    }
    return 4;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: msg_stream_job JOB KEY DIR PKI\n");
        return 1;
    }
    int job = std::atoi(argv[1]);
    int key = std::atoi(argv[2]);
    if (job < kBaseline || job > kImportKey || key < 0 || key >= kKeyCount) {
        return 1;
    }
    return run_child(static_cast<Job>(job), kKeys[key], argv[3], argv[4]);
}
