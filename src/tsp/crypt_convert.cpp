#include "tsp/crypt_convert.h"

#include <cstring>

#include "atl/atlexcept.h"

namespace Trovane {
namespace PKI {
namespace TSP {

Trovane::ASN1::CAttributes CRYPTToASN1Attributes(const CRYPT_ATTRIBUTES* attributes) {
    Trovane::ASN1::CAttributes out;
    if (attributes == nullptr) {
        return out;
    }
    for (DWORD i = 0; i < attributes->cAttr; ++i) {
        const CRYPT_ATTRIBUTE& a = attributes->rgAttr[i];
        Trovane::ASN1::CAttribute attribute(a.pszObjId);
        for (DWORD v = 0; v < a.cValue; ++v) {
            attribute.add(Trovane::CBlob(a.rgValue[v].pbData, a.rgValue[v].cbData));
        }
        out.push_back(attribute);
    }
    return out;
}

std::vector<CRYPT_ATTRIBUTE> ASN1toCRYPTAttributes(const Trovane::ASN1::CAttributes* attributes,
                                                   std::vector<Trovane::CBlob>& oidStore,
                                                   std::vector<CRYPTOAPI_BLOB>& valueBlobs,
                                                   std::vector<Trovane::CBlob>& valueStore) {
    if (attributes == nullptr) {
        ATL::AtlThrow(E_POINTER);
    }
    // The pointers handed out must not move: room for everything first.
    size_t values = 0;
    for (const Trovane::ASN1::CAttribute& a : *attributes) {
        values += a.size();
    }
    oidStore.reserve(oidStore.size() + attributes->size());
    valueBlobs.reserve(valueBlobs.size() + values);
    valueStore.reserve(valueStore.size() + values);
    std::vector<CRYPT_ATTRIBUTE> out;
    for (const Trovane::ASN1::CAttribute& a : *attributes) {
        size_t first = valueBlobs.size();
        for (const Trovane::ASN1::CAttrValue& v : a) {
            valueStore.push_back(v.get_value());
            Trovane::CBlob& copy = valueStore.back();
            valueBlobs.push_back(CRYPTOAPI_BLOB{static_cast<DWORD>(copy.cbData()), copy.pbData()});
        }
        size_t n = std::strlen(a.get_oid());
        oidStore.emplace_back(reinterpret_cast<const unsigned char*>(a.get_oid()), n);
        oidStore.back().append(reinterpret_cast<const unsigned char*>(""), 1);
        CRYPT_ATTRIBUTE attribute{};
        attribute.pszObjId = reinterpret_cast<LPSTR>(oidStore.back().pbData());
        attribute.cValue = static_cast<DWORD>(a.size());
        attribute.rgValue = a.size() != 0 ? &valueBlobs[first] : nullptr;
        out.push_back(attribute);
    }
    return out;
}

std::vector<CRYPTOAPI_BLOB> ASN1ToCRYPTCerts(const Trovane::CBlobList* certificates,
                                             std::vector<Trovane::CBlob>& store) {
    if (certificates == nullptr) {
        ATL::AtlThrow(E_POINTER);
    }
    store.reserve(store.size() + certificates->size());
    std::vector<CRYPTOAPI_BLOB> out;
    for (const Trovane::CBlob& cert : *certificates) {
        store.push_back(cert);
        out.push_back(CRYPTOAPI_BLOB{static_cast<DWORD>(store.back().cbData()),
                                     store.back().pbData()});
    }
    return out;
}

}  // namespace TSP
}  // namespace PKI
}  // namespace Trovane
