// State of a client response (private to the OCSP client).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ocsp/ocsp_client.h"
#include "ocsp/ocsp_private.h"
#include "ocsp/private.h"

namespace Trovane {
namespace PKI {
namespace OCSP {
namespace Client {

// What an import reads off a response's bytes. It depends on the bytes (and on the policy's
// accuracy for thisUpdate, which the import checks as it reads) only, so copies of a response and
// later imports of the same bytes share one; nothing changes it once read.
struct ParsedResponse {
    ResponseStatus status = internalError;
    // The basic response: read by the import, or shared with the reading that read it before.
    CBasicResponse own;
    std::shared_ptr<const CBasicResponse> shared;
    const CBasicResponse& basic() const { return shared ? *shared : own; }
    Trovane::ASN1::CExtensions additional;
    std::map<unsigned long, CExtCrlID> crlRefs;
    std::map<unsigned long, CExtArchiveCutoff> archiveCutoffs;
    std::map<unsigned long, CExtHistoricalRequest> historical;
    std::map<unsigned long, Trovane::ASN1::CExtensions> singleAdditional;
    ATL2::CCertStore certs;  // the response's own certificates, read only
    Trovane::CBlob nonce;
    Trovane::CBlob encoded;
    // The basicOCSPResponse's bytes as the outer message carries them (empty for a bare one).
    Trovane::CBlob basicEncoded;
    // The policy's thisUpdate accuracy the import checked against.
    std::wstring accuracy;
    long accuracyUnits = 0;
};

struct CResponse::Impl {
    std::shared_ptr<const ParsedResponse> parsed;  // never null; empty until an import
    // Filled by VerifyCertificate: whether the responder may sign each single response.
    mutable std::vector<DWORD> accepted;
    // The notAfter of the certificate each single response was last looked up or asked for: all
    // that is read of that certificate, so no copy of it is kept.
    struct CertNotAfter {
        bool known = false;
        FILETIME notAfter{};
    };
    mutable std::vector<CertNotAfter> singleCerts;
    mutable ATL2::CCertContext responder;
    // Whether responder is one of the response's own certificates: they are read off the bytes
    // and searched first, so every later search of this content finds that same one.
    mutable bool responderOwn = false;
    bool exchangeMark = false;
    const CResponsePolicy* policy = nullptr;
    ResponsePolicyPtr ownedPolicy;

    void reset();
    void forgetResponder() const {
        responder.Free();
        responderOwn = false;
    }
    // read (when given): the basic response the bytes carry, read from readFrom already and
    // shared as it is.
    void importBytes(const unsigned char* pb, unsigned long cb,
                     const std::shared_ptr<const CBasicResponse>* read = nullptr,
                     const Trovane::CBlob* readFrom = nullptr);
    void checkImported() const;
    const CSingleResponse& single(unsigned long i) const;
    unsigned long indexByCertID(const CCertID& id) const;
};

}  // namespace Client
}  // namespace OCSP
}  // namespace PKI
}  // namespace Trovane
