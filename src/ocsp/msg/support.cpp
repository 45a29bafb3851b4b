// Helpers shared by the OCSP message classes.
#include "ocsp/msg/support.h"

#include <climits>
#include <mutex>
#include <string>
#include <unordered_set>

#include "common/provider_lookup.h"
#include "common/win32_shims.h"

namespace Trovane {

using namespace Trovane::ASN1;

namespace PKI {
namespace OCSP {
namespace detail {

[[noreturn]] void raiseLastError() {
    ATL::AtlThrowLastWin32();
}

DWORD dword(size_t n) {
    if (n > (size_t)UINT_MAX) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    return (DWORD)n;
}

Trovane::cert_ptr certOf(const Trovane::CBlob& der) {
    Trovane::cert_ptr cert(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                        der.pbData(), dword(der.cbData())));
    if (!cert) {
        raiseLastError();
    }
    return cert;
}

void takeProvider(Prov& prov, HCRYPTPROV given, ALG_ID algId, ALG_ID algId2) {
    if (given != 0) {
        if (CryptContextAddRef(given, nullptr, 0)) {
            prov.reset(given);
        }
        return;
    }
    prov.reset(TRVGetDefaultCSPThrow(algId, algId2));
    if (prov.get() == 0) {
        // An algorithm the platform has no provider for is never replaced by another.
        if (algId == 0 || algId2 == 0 || GetLastError() == 0) {
            ATL::AtlThrow(NTE_BAD_ALGID);
        }
        raiseLastError();
    }
}

Trovane::CBlob hashValue(HCRYPTHASH hash) {
    DWORD size = 0;
    DWORD len = sizeof size;
    if (!CryptGetHashParam(hash, HP_HASHSIZE, (BYTE*)&size, &len, 0)) {
        raiseLastError();
    }
    Trovane::CBlob value(size);
    len = size;
    if (!CryptGetHashParam(hash, HP_HASHVAL, value.pbData(), &len, 0)) {
        raiseLastError();
    }
    value.resize(len);
    return value;
}

Trovane::CBlob signData(HCRYPTPROV hProv, DWORD dwKeySpec, ALG_ID hashAlg,
                        const Trovane::CBlob& data) {
    Prov prov;
    if (hProv != 0 && CryptContextAddRef(hProv, nullptr, 0)) {
        prov.reset(hProv);
    }
    Hash hash;
    if (!CryptCreateHash(hProv, hashAlg, 0, 0, hash.put()) ||
        !CryptHashData(hash.get(), data.pbData(), dword(data.cbData()), 0)) {
        raiseLastError();
    }
    DWORD len = 0;
    if (!CryptSignHashA(hash.get(), dwKeySpec, nullptr, 0, nullptr, &len)) {
        raiseLastError();
    }
    Trovane::CBlob signature(len);
    if (!CryptSignHashA(hash.get(), dwKeySpec, nullptr, 0, signature.pbData(), &len)) {
        raiseLastError();
    }
    signature.resize(len);
    if (prov) {
        HCRYPTPROV h = prov.release();
        if (!CryptReleaseContext(h, 0)) {
            raiseLastError();
        }
    }
    return signature;
}

namespace {

// Signatures found good, keyed by every byte they were checked over: a verification checks the
// same responses again for each chain that meets them, and their validity never changes. At most
// kMax entries; when full, all go at once.
class VerifiedSignatures {
public:
    bool contains(const std::string& key) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_keys.count(key) != 0;
    }
    void add(std::string key) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_keys.size() >= kMax) {
            m_keys.clear();
        }
        m_keys.insert(std::move(key));
    }

private:
    static constexpr size_t kMax = 256;
    std::mutex m_mutex;
    std::unordered_set<std::string> m_keys;
};

VerifiedSignatures& verifiedSignatures() {
    static auto* kept = new VerifiedSignatures;  // outlives static destructors
    return *kept;
}

// The certificate, hash algorithm, signature and data, each preceded by its length.
std::string signatureKey(const Trovane::CBlob& certificate, ALG_ID hashAlg,
                         const Trovane::CBlob& signature, const Trovane::CBlob& data) {
    std::string key;
    key.reserve(certificate.cbData() + signature.cbData() + data.cbData() + 4 * sizeof(size_t));
    auto append = [&key](const void* p, size_t n) {
        key.append(reinterpret_cast<const char*>(&n), sizeof n);
        key.append(static_cast<const char*>(p), n);
    };
    append(certificate.pbData(), certificate.cbData());
    append(&hashAlg, sizeof hashAlg);
    append(signature.pbData(), signature.cbData());
    append(data.pbData(), data.cbData());
    return key;
}

}  // namespace

bool verifyData(const Trovane::CBlob& certificate, const CAlgorithmIdentifierEx& algorithm,
                const Trovane::CBlob& signature, const Trovane::CBlob& data) {
    const ALG_ID hashAlg = algorithm.get_algId();
    std::string seen = signatureKey(certificate, hashAlg, signature, data);
    if (verifiedSignatures().contains(seen)) {
        return true;  // these very bytes were verified with this certificate's key before
    }
    Trovane::cert_ptr cert = certOf(certificate);
    ALG_ID keyAlg = CertOIDToAlgId(cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId);
    if (keyAlg == 0) {
        SetLastError((DWORD)NTE_BAD_ALGID);
    }
    Prov prov;
    takeProvider(prov, 0, keyAlg, hashAlg);
    Hash hash;
    if (!CryptCreateHash(prov.get(), hashAlg, 0, 0, hash.put()) ||
        !CryptHashData(hash.get(), data.pbData(), dword(data.cbData()), 0)) {
        raiseLastError();
    }
    Trovane::CBlob reversed = signature.reversed();
    Key key;
    if (!CryptImportPublicKeyInfo(prov.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                  &cert->pCertInfo->SubjectPublicKeyInfo, key.put())) {
        raiseLastError();
    }
    if (CryptVerifySignatureA(hash.get(), reversed.pbData(), dword(reversed.cbData()), key.get(),
                              nullptr, 0)) {
        verifiedSignatures().add(std::move(seen));
        return true;
    }
    if (GetLastError() == (DWORD)NTE_BAD_SIGNATURE) {
        return false;
    }
    raiseLastError();
}

Trovane::CBlob bytesOf(const CRYPTOAPI_BLOB& b) {
    return Trovane::CBlob(b.pbData, b.cbData);
}

Trovane::CBlob octets(const ASN1TDynOctStr& s) {
    return Trovane::CBlob(s.data, s.numocts);
}

Trovane::CBlob bits(const ASN1TDynBitStr& s) {
    return Trovane::CBlob(s.data, (s.numbits + 7) / 8);
}

ASN1TDynOctStr octetsIn(ASN1CTXT* ctxt, const Trovane::CBlob& b) {
    ASN1TDynOctStr s{};
    s.numocts = length32(b.cbData());
    s.data = dupBytes(ctxt, b.pbData(), b.cbData());
    return s;
}

ASN1TDynBitStr bitsIn(ASN1CTXT* ctxt, const Trovane::CBlob& b) {
    ASN1TDynBitStr s{};
    s.numbits = length32(b.cbData(), 8);
    s.data = dupBytes(ctxt, b.pbData(), b.cbData());
    return s;
}

}  // namespace detail
}  // namespace OCSP
}  // namespace PKI
}  // namespace Trovane
