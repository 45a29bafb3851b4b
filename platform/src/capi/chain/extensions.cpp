// Extension readers shared by the path builder and the built-in chain policies.
#include <openssl/objects.h>

#include "capi/chain/chain_impl.h"
#include "capi/name/dn_compare.h"
#include "support/work.h"

namespace trv::chain {

const CERT_EXTENSION* find_extension(PCCERT_CONTEXT c, const char* oid) {
    return CertFindExtension(oid, c->pCertInfo->cExtension, c->pCertInfo->rgExtension);
}

bool decode_extension(const CERT_EXTENSION& ext, LPCSTR type, std::vector<uint64_t>& storage) {
    trv::work::Count(trv::work::Event::kChainExtensionDecodes);
    const DWORD encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    // Decoded once into room that the usual extension fits in (each decode is a full read);
    // asked for its size only when it does not fit.
    storage.assign(64, 0);
    const DWORD room = static_cast<DWORD>(storage.size() * sizeof(uint64_t));
    DWORD size = room;
    if (CryptDecodeObjectEx(encoding, type, ext.Value.pbData, ext.Value.cbData, 0, nullptr,
                            storage.data(), &size)) {
        return true;
    }
    if (size <= room) {
        return false;
    }
    storage.assign(size / sizeof(uint64_t) + 1, 0);
    return CryptDecodeObjectEx(encoding, type, ext.Value.pbData, ext.Value.cbData, 0, nullptr,
                               storage.data(), &size) != FALSE;
}

bool read_basic_constraints(PCCERT_CONTEXT c, bool& present, CERT_BASIC_CONSTRAINTS2_INFO& out) {
    out = CERT_BASIC_CONSTRAINTS2_INFO{};
    const CERT_EXTENSION* ext = find_extension(c, szOID_BASIC_CONSTRAINTS2);
    present = ext != nullptr;
    if (!present) {
        return true;
    }
    // A fixed structure with nothing outside it: decoded in place.
    DWORD size = sizeof out;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, X509_BASIC_CONSTRAINTS2,
                             ext->Value.pbData, ext->Value.cbData, 0, nullptr, &out, &size)) {
        out = CERT_BASIC_CONSTRAINTS2_INFO{};
        return false;
    }
    return true;
}

bool is_self_issued(PCCERT_CONTEXT c) {
    const CERT_INFO& info = *c->pCertInfo;
    return trv::capi::same_dn(info.Subject, info.Issuer);
}

std::string oid_text(const asn1_object_st* oid) {
    char buf[128];
    const int n = OBJ_obj2txt(buf, sizeof(buf), oid, 1);
    return n > 0 && n < static_cast<int>(sizeof(buf)) ? std::string(buf, static_cast<size_t>(n))
                                                      : std::string();
}

}  // namespace trv::chain
