// Helpers shared by the OCSP message classes.
#include "ocsp/msg/support.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/provider_lookup.h"
#include "common/win32_shims.h"
#include "provider/rnetmsg.h"
#include "support/work.h"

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

// The bytes of a certificate, wherever they are held.
struct CertificateBytes {
    const unsigned char* p;
    size_t n;
    const unsigned char* pbData() const { return p; }
    size_t cbData() const { return n; }
};

// What a signature check is over: the certificate, the hash algorithm, the signature and the data.
struct SignatureInput {
    CertificateBytes certificate;
    ALG_ID hashAlg;
    const Trovane::CBlob& signature;
    const Trovane::CBlob& data;

    // Taken from the lengths and the signature only: the signature differs with the data and the
    // key, so that it spreads the entries; whether an entry is this input is decided by every byte.
    size_t hash() const {
        size_t h = std::hash<std::string_view>()(std::string_view(
            reinterpret_cast<const char*>(signature.pbData()), signature.cbData()));
        for (size_t v : {certificate.cbData(), data.cbData(), static_cast<size_t>(hashAlg)}) {
            h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        }
        return h;
    }
};

// The certificate, hash algorithm, signature and data, each preceded by its length.
std::string signatureKey(const SignatureInput& in) {
    trv::work::Count(trv::work::Event::kOcspSignatureKeysBuilt);
    std::string key;
    key.reserve(in.certificate.cbData() + in.signature.cbData() + in.data.cbData() +
                4 * sizeof(size_t) + sizeof in.hashAlg);
    auto append = [&key](const void* p, size_t n) {
        key.append(reinterpret_cast<const char*>(&n), sizeof n);
        key.append(static_cast<const char*>(p), n);
    };
    append(in.certificate.pbData(), in.certificate.cbData());
    append(&in.hashAlg, sizeof in.hashAlg);
    append(in.signature.pbData(), in.signature.cbData());
    append(in.data.pbData(), in.data.cbData());
    return key;
}

// Whether key is signatureKey(in), read in place.
bool IsKeyOf(const std::string& key, const SignatureInput& in) {
    size_t at = 0;
    auto next = [&key, &at](const void* p, size_t n) {
        if (key.size() - at < sizeof n + n || std::memcmp(key.data() + at, &n, sizeof n) != 0 ||
            (n != 0 && std::memcmp(key.data() + at + sizeof n, p, n) != 0)) {
            return false;
        }
        at += sizeof n + n;
        return true;
    };
    return next(in.certificate.pbData(), in.certificate.cbData()) &&
           next(&in.hashAlg, sizeof in.hashAlg) &&
           next(in.signature.pbData(), in.signature.cbData()) &&
           next(in.data.pbData(), in.data.cbData()) && at == key.size();
}

// Signatures found good, keyed by every byte they were checked over: a verification checks the
// same responses again for each chain that meets them, and their validity never changes. A
// look-up compares the kept bytes in place; a key is built only for what is added. At most kMax
// entries; when full, all go at once.
class VerifiedSignatures {
public:
    bool contains(const SignatureInput& in, size_t hash) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto range = m_keys.equal_range(hash);
        for (auto it = range.first; it != range.second; ++it) {
            if (IsKeyOf(it->second, in)) {
                return true;
            }
        }
        return false;
    }
    void add(const SignatureInput& in, size_t hash) {
        std::string key = signatureKey(in);
        std::lock_guard<std::mutex> lock(m_mutex);
        auto range = m_keys.equal_range(hash);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == key) {
                return;
            }
        }
        if (m_keys.size() >= kMax) {
            m_keys.clear();
        }
        m_keys.emplace(hash, std::move(key));
    }

private:
    static constexpr size_t kMax = 256;
    std::mutex m_mutex;
    std::unordered_multimap<size_t, std::string> m_keys;
};

VerifiedSignatures& verifiedSignatures() {
    static auto* kept = new VerifiedSignatures;  // outlives static destructors
    return *kept;
}

}  // namespace

namespace {

// cert: the certificate of bytes, read from them when null.
bool verifyWith(const CertificateBytes& bytes, PCCERT_CONTEXT cert,
                const CAlgorithmIdentifierEx& algorithm, const Trovane::CBlob& signature,
                const Trovane::CBlob& data) {
    const ALG_ID hashAlg = algorithm.get_algId();
    const SignatureInput input{bytes, hashAlg, signature, data};
    const size_t seen = input.hash();
    if (verifiedSignatures().contains(input, seen)) {
        return true;  // these very bytes were verified with this certificate's key before
    }
    Trovane::cert_ptr read;
    if (cert == nullptr) {
        read.reset(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, bytes.p,
                                                dword(bytes.n)));
        if (!read) {
            raiseLastError();
        }
        cert = read.get();
    }
    ALG_ID keyAlg = CertOIDToAlgId(cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId);
    if (keyAlg == 0) {
        SetLastError((DWORD)NTE_BAD_ALGID);
    }
    // A check only hashes and imports a public key: the default provider's kept verify context
    // serves it, rather than a context acquired and released for each response.
    const HCRYPTPROV kept = keyAlg != 0 ? TRVCAPI_I_CryptKeptDefaultCryptProv(keyAlg, hashAlg) : 0;
    Prov prov;
    if (kept == 0) {
        takeProvider(prov, 0, keyAlg, hashAlg);
    }
    const HCRYPTPROV use = kept != 0 ? kept : prov.get();
    Hash hash;
    if (!CryptCreateHash(use, hashAlg, 0, 0, hash.put()) ||
        !CryptHashData(hash.get(), data.pbData(), dword(data.cbData()), 0)) {
        raiseLastError();
    }
    // Reversed on the stack for signatures of keys up to 8192 bits.
    BYTE small[1024];
    Trovane::CBlob large;
    BYTE* reversed = small;
    if (signature.cbData() > sizeof small) {
        large = signature.reversed();
        reversed = large.pbData();
    } else {
        std::reverse_copy(signature.pbData(), signature.pbData() + signature.cbData(), small);
    }
    Key key;
    if (!CryptImportPublicKeyInfo(use, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                  &cert->pCertInfo->SubjectPublicKeyInfo, key.put())) {
        raiseLastError();
    }
    if (CryptVerifySignatureA(hash.get(), signature.cbData() != 0 ? reversed : nullptr,
                              dword(signature.cbData()), key.get(), nullptr, 0)) {
        verifiedSignatures().add(input, seen);
        return true;
    }
    if (GetLastError() == (DWORD)NTE_BAD_SIGNATURE) {
        return false;
    }
    raiseLastError();
}

}  // namespace

bool verifyData(const Trovane::CBlob& certificate, const CAlgorithmIdentifierEx& algorithm,
                const Trovane::CBlob& signature, const Trovane::CBlob& data) {
    return verifyWith({certificate.pbData(), certificate.cbData()}, nullptr, algorithm, signature,
                      data);
}

bool verifyData(PCCERT_CONTEXT certificate, const CAlgorithmIdentifierEx& algorithm,
                const Trovane::CBlob& signature, const Trovane::CBlob& data) {
    // A context made by hand without its decoded part is read from its bytes, as any other.
    return verifyWith({certificate->pbCertEncoded, certificate->cbCertEncoded},
                      certificate->pCertInfo != nullptr ? certificate : nullptr, algorithm,
                      signature, data);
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
