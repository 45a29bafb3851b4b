// State of a client response (private to the OCSP client).
#pragma once

#include <map>
#include <vector>

#include "ocsp/ocsp_client.h"
#include "ocsp/ocsp_private.h"
#include "ocsp/private.h"

namespace Trovane {
namespace PKI {
namespace OCSP {
namespace Client {

struct CResponse::Impl {
    ResponseStatus status = internalError;
    CBasicResponse basic;
    Trovane::ASN1::CExtensions additional;
    std::map<unsigned long, CExtCrlID> crlRefs;
    std::map<unsigned long, CExtArchiveCutoff> archiveCutoffs;
    std::map<unsigned long, CExtHistoricalRequest> historical;
    std::map<unsigned long, Trovane::ASN1::CExtensions> singleAdditional;
    // Filled by VerifyCertificate: whether the responder may sign each single response.
    mutable std::vector<DWORD> accepted;
    mutable std::vector<ATL2::CCertContext> singleCerts;
    ATL2::CCertStore certs;
    mutable ATL2::CCertContext responder;
    Trovane::CBlob nonce;
    Trovane::CBlob encoded;
    bool exchangeMark = false;
    const CResponsePolicy* policy = nullptr;
    ResponsePolicyPtr ownedPolicy;

    void reset();
    void importBytes(const unsigned char* pb, unsigned long cb);
    void indexSingles();
    void checkImported() const;
    const CSingleResponse& single(unsigned long i) const;
    unsigned long indexByCertID(const CCertID& id) const;
};

}  // namespace Client
}  // namespace OCSP
}  // namespace PKI
}  // namespace Trovane
