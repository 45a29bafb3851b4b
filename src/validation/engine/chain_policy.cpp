// The chain-policy callbacks of the library: signature, time-stamp signing, OCSP signing and the
// CA-only basic-constraints policy. A policy violation is a verdict in the status structures and
// the result TRUE; FALSE (with the last error) means the check itself could not be made.
#include "provider/chain_policy.h"

#include <array>
#include <atomic>
#include <cstring>
#include <forward_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "asn1/signing_cert_id.h"
#include "atl/atlexcept.h"
#include "common/atl2.h"
#include "common/chain_policies.h"
#include "common/oids.h"
#include "support/work.h"
#include "trovane_validation.h"
#include "validation/engine/trace.h"

namespace {

const HRESULT kBadSize = ERROR_INVALID_PARAMETER;  // raised bare, not as an HRESULT

// The common head of both extra statuses.
struct ExtraStatusHead {
    DWORD cbSize;
    DWORD dwError;
    LONG lChainIndex;
    LONG lElementIndex;
};

typedef TRVPRIVATEKEY_USAGE_PERIOD_EXTRA_CERT_CHAIN_POLICY_PARA KeyPeriodPara;
typedef TRVPRIVATEKEY_USAGE_PERIOD_EXTRA_CERT_CHAIN_POLICY_STATUS KeyPeriodStatus;
typedef TRVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_PARA OcspPara;
typedef TRVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_STATUS OcspStatus;

// ---- the chain ----

PCCERT_CHAIN_ELEMENT ChainElement(PCCERT_CHAIN_CONTEXT chain, DWORD index) {
    if (chain == nullptr || chain->cChain == 0 || chain->rgpChain == nullptr ||
        chain->rgpChain[0] == nullptr || chain->rgpChain[0]->cElement <= index ||
        chain->rgpChain[0]->rgpElement == nullptr ||
        chain->rgpChain[0]->rgpElement[index] == nullptr ||
        chain->rgpChain[0]->rgpElement[index]->pCertContext == nullptr) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    return chain->rgpChain[0]->rgpElement[index];
}

PCCERT_CONTEXT EndCertificate(PCCERT_CHAIN_CONTEXT chain) {
    return ChainElement(chain, 0)->pCertContext;
}

PCERT_EXTENSION FindExtension(PCCERT_CONTEXT cert, const char* oid) {
    return CertFindExtension(oid, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
}

// Object and function pointers have the same size and form on every POSIX target.
void* FunctionAddress(PFN_CERT_DLL_VERIFY_CERTIFICATE_CHAIN_POLICY f) {
    void* address = nullptr;
    static_assert(sizeof(address) == sizeof(f), "function address size");
    std::memcpy(&address, &f, sizeof(f));
    return address;
}

// A decoded extension: into room on the stack in one call, as the key usage and the basic
// constraints always fit (each decode is a full read of the extension); a larger one is asked
// for its size first.
std::atomic<bool> g_allInstalled{false};  // every policy had a function installed

class SmallDecode {
public:
    HRESULT Decode(LPCSTR type, const CERT_EXTENSION& ext, DWORD flags) {
        trv::work::Count(trv::work::Event::kChainPolicyExtensionDecodes);
        DWORD size = sizeof(m_room);
        if (::CryptDecodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, type, ext.Value.pbData,
                                ext.Value.cbData, flags, reinterpret_cast<BYTE*>(m_room), &size)) {
            m_size = size;
            return S_OK;
        }
        HRESULT hr = trv::hresult_of_last_error();
        if (hr != HRESULT_FROM_WIN32(ERROR_MORE_DATA)) {
            return hr;
        }
        trv::work::Count(trv::work::Event::kChainPolicyExtensionDecodes, 2);
        hr = ATL2::CryptDecodeObject(type, ext.Value.pbData, ext.Value.cbData, m_large, flags);
        if (SUCCEEDED(hr)) {
            m_size = static_cast<size_t>(m_large.GetLength());
        }
        return hr;
    }
    const void* Data() const {
        return m_large.IsEmpty() ? static_cast<const void*>(m_room)
                                 : static_cast<const void*>(m_large.GetString());
    }
    size_t Size() const { return m_size; }

private:
    uint64_t m_room[16];  // aligned for the structure decoded into it
    ATL::CStringA m_large;
    size_t m_size = 0;
};

// What a policy reads from a small extension (the key usage's first octet, the basic constraints'
// CA flag), kept by the extension's exact bytes on each thread: a verification judges the same
// responders' and authorities' certificates several times, and the same bytes always read the
// same. Only successful readings are kept; a few per thread, of short extensions.
struct SmallReading {
    bool fits = false;  // the decoded structure was whole
    BYTE value = 0;
};

enum class SmallKind : BYTE { keyUsage = 1, basicConstraints = 2 };

class SmallReadings {
public:
    bool find(SmallKind kind, const CRYPT_DATA_BLOB& bytes, SmallReading& out) const {
        for (const Entry& e : m_entries) {
            if (e.kind == kind && e.size == bytes.cbData &&
                std::memcmp(e.bytes, bytes.pbData, bytes.cbData) == 0) {
                out = e.reading;
                return true;
            }
        }
        return false;
    }
    void put(SmallKind kind, const CRYPT_DATA_BLOB& bytes, const SmallReading& reading) {
        if (bytes.cbData > sizeof(Entry::bytes)) {
            return;
        }
        Entry& e = m_entries[m_next];
        m_next = (m_next + 1) % kCapacity;
        e.kind = kind;
        e.size = bytes.cbData;
        std::memcpy(e.bytes, bytes.pbData, bytes.cbData);
        e.reading = reading;
    }
    void clear() { m_entries = {}; }

private:
    static constexpr size_t kCapacity = 8;
    struct Entry {
        SmallKind kind{};
        DWORD size = 0;
        BYTE bytes[32] = {};
        SmallReading reading;
    };
    std::array<Entry, kCapacity> m_entries{};
    size_t m_next = 0;
};

thread_local SmallReadings t_smallReadings;

// The reading of ext as kind: kept, or decoded now (a failure raises, kept not).
SmallReading ReadSmall(SmallKind kind, const CERT_EXTENSION& ext) {
    SmallReading reading;
    if (ext.Value.cbData != 0 && ext.Value.pbData != nullptr &&
        t_smallReadings.find(kind, ext.Value, reading)) {
        return reading;
    }
    SmallDecode decoded;
    HRESULT hr;
    if (kind == SmallKind::keyUsage) {
        hr = decoded.Decode(szOID_KEY_USAGE, ext, CRYPT_DECODE_NOCOPY_FLAG);
        reading.fits = SUCCEEDED(hr) && decoded.Size() >= sizeof(CRYPT_BIT_BLOB);
        if (reading.fits) {
            const CRYPT_BIT_BLOB* bits = static_cast<const CRYPT_BIT_BLOB*>(decoded.Data());
            reading.value = (bits->cbData != 0 && bits->pbData != nullptr) ? bits->pbData[0] : 0;
        }
    } else {
        hr = decoded.Decode(szOID_BASIC_CONSTRAINTS2, ext, 0);
        reading.fits = SUCCEEDED(hr) && decoded.Size() >= sizeof(CERT_BASIC_CONSTRAINTS2_INFO);
        if (reading.fits) {
            reading.value =
                static_cast<const CERT_BASIC_CONSTRAINTS2_INFO*>(decoded.Data())->fCA ? 1 : 0;
        }
    }
    if (FAILED(hr) || !reading.fits) {
        ATL::AtlThrow(FAILED(hr) ? hr : E_FAIL);
    }
    if (ext.Value.cbData != 0 && ext.Value.pbData != nullptr) {
        t_smallReadings.put(kind, ext.Value, reading);
    }
    return reading;
}

// ---- structure checks ----

void CheckAndInitPolicyStatus(PCERT_CHAIN_POLICY_STATUS status) {
    if (status == nullptr || status->cbSize != sizeof(CERT_CHAIN_POLICY_STATUS)) {
        PTRACE(
            "Unknown pPolicyStatus structure (sizeof(*pPolicyStatus) != pPolicyStatus->cbSize)\n");
        ATL::AtlThrow(kBadSize);
    }
    status->dwError = 0;
    status->lChainIndex = -1;
    status->lElementIndex = -1;
}

template <class ExtraStatus>
ExtraStatus* CheckInitAndGetExtraStatus(PCERT_CHAIN_POLICY_STATUS status) {
    ExtraStatus* extra = static_cast<ExtraStatus*>(status->pvExtraPolicyStatus);
    PTRACE("pExtraStatus = 0x%08x\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(extra)));
    if (extra != nullptr) {
        if (extra->cbSize != sizeof(ExtraStatus)) {
            PTRACE(
                "Unknown pExtraStatus structure (sizeof(*pExtraStatus) != pExtraStatus->cbSize)\n");
            ATL::AtlThrow(kBadSize);
        }
        extra->dwError = 0;
        extra->lChainIndex = -1;
        extra->lElementIndex = -1;
    }
    return extra;
}

// The caller's parameters: flags, and the extra parameters of type Extra as given, after the
// checks every policy makes (a known policy-parameter size, an extra structure no larger than
// Extra). Null when no extra parameters were given; extra is zeroed either way.
template <class Extra>
const Extra* CheckPolicyPara(PCERT_CHAIN_POLICY_PARA para, DWORD& flags, Extra& extra) {
    std::memset(&extra, 0, sizeof(extra));
    flags = 0;
    if (para == nullptr) {
        PTRACE("pPolicyPara is NULL\n");
        return nullptr;
    }
    if (para->cbSize != sizeof(CERT_CHAIN_POLICY_PARA)) {
        PTRACE("Unknown pPolicyPara structure (sizeof(*pPolicyPara) != pPolicyPara->cbSize)\n");
        ATL::AtlThrow(kBadSize);
    }
    flags = para->dwFlags;
    const Extra* given = static_cast<const Extra*>(para->pvExtraPolicyPara);
    PTRACE("pExtraPara = 0x%08x\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(given)));
    if (given == nullptr) {
        return nullptr;
    }
    if (given->cbSize > sizeof(Extra)) {
        PTRACE("Unknown pExtraPara structure (sizeof(*pExtraPara) != pExtraPara->cbSize)\n");
        ATL::AtlThrow(kBadSize);
    }
    extra.cbSize = sizeof(Extra);
    return given;
}

// The extra parameters are copied as far as cbSize reaches to the end of each field (fields
// beyond it are absent: zero). Returns whether extra parameters were given.
bool CheckAndGetExtraPara(PCERT_CHAIN_POLICY_PARA para, DWORD& flags, KeyPeriodPara& extra) {
    const KeyPeriodPara* given = CheckPolicyPara(para, flags, extra);
    if (given == nullptr) {
        return false;
    }
    if (given->cbSize >= offsetof(KeyPeriodPara, pKeyUsageVerifyTime) + sizeof(LPFILETIME)) {
        extra.pKeyUsageVerifyTime = given->pKeyUsageVerifyTime;
    }
    return true;
}

bool CheckAndGetExtraPara(PCERT_CHAIN_POLICY_PARA para, DWORD& flags, OcspPara& extra) {
    const OcspPara* given = CheckPolicyPara(para, flags, extra);
    if (given == nullptr) {
        return false;
    }
    const DWORD size = given->cbSize;
    if (size >= offsetof(OcspPara, pKeyUsageVerifyTime) + sizeof(LPFILETIME)) {
        extra.pKeyUsageVerifyTime = given->pKeyUsageVerifyTime;
    }
    // The count and the array count only together.
    if (size >= offsetof(OcspPara, rgCertId) + sizeof(POCSP_CERT_ID)) {
        extra.cCertId = given->cCertId;
        extra.rgCertId = given->rgCertId;
    }
    if (size >= sizeof(OcspPara)) {
        extra.pfnIsOCSPAuthorized = given->pfnIsOCSPAuthorized;
    }
    return true;
}

// ---- reporting ----

class CReport {
public:
    CReport(PCERT_CHAIN_POLICY_STATUS status, ExtraStatusHead* extra)
        : m_status(status), m_extra(extra) {}

    bool HasExtraStatus() const { return m_extra != nullptr; }

    // An own finding. True when the remaining checks must be skipped (no extra status).
    bool ReportError(HRESULT code, DWORD bits) {
        if (m_extra != nullptr) {
            PTRACE("Extra status was supplied. Setting pExtraStatus->dwError |= 0x%08x\n",
                   static_cast<unsigned>(bits));
            m_extra->dwError |= bits;
            PTRACE("Extra status was supplied. Other checks can be performed - returning false.\n");
            return false;
        }
        PTRACE(
            "No extra status supplied. Setting pPolicyStatus->dwError = 0x%08x, "
            "pPolicyStatus->lChainIndex = 0, pPolicyStatus->lElementIndex = 0.\n",
            static_cast<unsigned>(code));
        m_status->dwError = static_cast<DWORD>(code);
        m_status->lChainIndex = 0;
        m_status->lElementIndex = 0;
        PTRACE(
            "Error encountered and no extra status supplied. Other checks must not be "
            "performed - returning true.\n");
        return true;
    }

    // A sub-policy's statuses merged in. True when the remaining checks must be skipped.
    bool Merge(const CERT_CHAIN_POLICY_STATUS& other, const ExtraStatusHead* otherExtra) {
        if (other.dwError != 0) {
            PTRACE("pOtherPolicyStatus->dwError = 0x%08x\n", static_cast<unsigned>(other.dwError));
            PTRACE("pOtherPolicyStatus->lChainIndex = %i, pOtherPolicyStatus->lElementIndex = %i\n",
                   static_cast<int>(other.lChainIndex), static_cast<int>(other.lElementIndex));
            m_status->dwError = other.dwError;
            m_status->lChainIndex = other.lChainIndex;
            m_status->lElementIndex = other.lElementIndex;
        }
        if (m_extra != nullptr) {
            if (otherExtra != nullptr && otherExtra->dwError != 0) {
                PTRACE("pOtherExtraStatus->dwError = 0x%08x\n",
                       static_cast<unsigned>(otherExtra->dwError));
                PTRACE(
                    "pOtherExtraStatus->lChainIndex = %i, pOtherExtraStatus->lElementIndex = %i\n",
                    static_cast<int>(otherExtra->lChainIndex),
                    static_cast<int>(otherExtra->lElementIndex));
                m_extra->dwError |= otherExtra->dwError;
                m_extra->lChainIndex = otherExtra->lChainIndex;
                m_extra->lElementIndex = otherExtra->lElementIndex;
            }
            PTRACE("Extra status was supplied. Other checks can be performed - returning false.\n");
            return false;
        }
        if (other.dwError != 0) {
            PTRACE(
                "Error encountered and no extra status supplied. Other checks must not be "
                "performed - returning true.\n");
            return true;
        }
        PTRACE("No error encountered. Other checks can be performed - returning false.\n");
        return false;
    }

private:
    PCERT_CHAIN_POLICY_STATUS m_status;
    ExtraStatusHead* m_extra;
};

// The structures a sub-policy (private-key usage period, signature) is called with.
struct SubPolicyCall {
    CERT_CHAIN_POLICY_PARA para = {sizeof(CERT_CHAIN_POLICY_PARA), 0, nullptr};
    KeyPeriodPara extraPara = {sizeof(KeyPeriodPara), nullptr};
    CERT_CHAIN_POLICY_STATUS status = {sizeof(CERT_CHAIN_POLICY_STATUS), 0, 0, 0, nullptr};
    KeyPeriodStatus extraStatus = {sizeof(KeyPeriodStatus), 0, 0, 0};

    SubPolicyCall(DWORD flags, bool withExtraPara, LPFILETIME keyUsageTime, bool withExtraStatus) {
        para.dwFlags = flags;
        if (withExtraPara) {
            extraPara.pKeyUsageVerifyTime = keyUsageTime;
            para.pvExtraPolicyPara = &extraPara;
        }
        if (withExtraStatus) {
            status.pvExtraPolicyStatus = &extraStatus;
        }
    }
    const ExtraStatusHead* OtherExtra() const {
        return status.pvExtraPolicyStatus != nullptr
                   ? reinterpret_cast<const ExtraStatusHead*>(&extraStatus)
                   : nullptr;
    }
};

// The signature policy run before the time-stamp and OCSP policies. True: stop.
bool SignaturePolicyPreCheck(PCCERT_CHAIN_CONTEXT chain, DWORD flags, bool withExtraPara,
                             LPFILETIME keyUsageTime, CReport& report) {
    SubPolicyCall call(flags, withExtraPara, keyUsageTime, report.HasExtraStatus());
    BOOL ok = CertDllVerifySignatureCertificateChainPolicy(TRV_CERT_CHAIN_POLICY_SIGNATURE, chain,
                                                           &call.para, &call.status);
    if (!ok) {
        HRESULT hr = trv::hresult_of_last_error();
        report.Merge(call.status, call.OtherExtra());
        ATL::AtlThrow(hr);
    }
    return report.Merge(call.status, call.OtherExtra());
}

// The private-key usage period sub-policy, merged into the report. True: stop.
bool KeyUsagePeriodCheck(PCCERT_CHAIN_CONTEXT chain, DWORD flags, bool withExtraPara,
                         LPFILETIME keyUsageTime, CReport& report) {
    SubPolicyCall call(flags, withExtraPara, keyUsageTime, report.HasExtraStatus());
    if (!CertDllVerifyPrivateKeyUsagePeriodCertificateChainPolicy(
            TRV_CERT_CHAIN_POLICY_PRIVATEKEY_USAGE_PERIOD, chain, &call.para, &call.status)) {
        HRESULT hr = trv::hresult_of_last_error();
        PTRACE(
            "TRVCERT_CHAIN_POLICY_PRIVATEKEY_USAGE_PERIOD check returned FALSE. Exception will "
            "be thrown.\n");
        report.Merge(call.status, call.OtherExtra());
        ATL::AtlThrow(hr);
    }
    return report.Merge(call.status, call.OtherExtra());
}

// ---- the implementations ----

void SignatureImpl(LPCSTR, PCCERT_CHAIN_CONTEXT chain, PCERT_CHAIN_POLICY_PARA para,
                   PCERT_CHAIN_POLICY_STATUS status) {
    CheckAndInitPolicyStatus(status);
    KeyPeriodStatus* extraStatus = CheckInitAndGetExtraStatus<KeyPeriodStatus>(status);
    DWORD flags = 0;
    KeyPeriodPara extraPara;
    bool withExtraPara = CheckAndGetExtraPara(para, flags, extraPara);
    CReport report(status, reinterpret_cast<ExtraStatusHead*>(extraStatus));
    PCCERT_CONTEXT cert = EndCertificate(chain);

    if (KeyUsagePeriodCheck(chain, flags, withExtraPara, extraPara.pKeyUsageVerifyTime, report)) {
        return;
    }

    PCERT_EXTENSION ext = FindExtension(cert, szOID_KEY_USAGE);
    if (ext == nullptr) {
        return;
    }
    SmallReading reading;
    try {
        reading = ReadSmall(SmallKind::keyUsage, *ext);
    } catch (const ATL::CAtlException&) {
        PTRACE("Key Usage extension could not be decoded.\n");
        throw;
    }
    const BYTE first = reading.value;
    if ((first & (CERT_DIGITAL_SIGNATURE_KEY_USAGE | CERT_NON_REPUDIATION_KEY_USAGE)) == 0) {
        PTRACE(
            "Key Usage extension does not contain neither digitalSignature nor nonRepudiation "
            "bits.\n");
        report.ReportError(CERT_E_WRONG_USAGE, TRV_SIGNATURE_KEY_USAGE_MISSING);
    }
}

void TimestampSigningImpl(LPCSTR, PCCERT_CHAIN_CONTEXT chain, PCERT_CHAIN_POLICY_PARA para,
                          PCERT_CHAIN_POLICY_STATUS status) {
    CheckAndInitPolicyStatus(status);
    KeyPeriodStatus* extraStatus = CheckInitAndGetExtraStatus<KeyPeriodStatus>(status);
    DWORD flags = 0;
    KeyPeriodPara extraPara;
    bool withExtraPara = CheckAndGetExtraPara(para, flags, extraPara);
    CReport report(status, reinterpret_cast<ExtraStatusHead*>(extraStatus));
    // The low word and the two extended-key-usage flags; no key-usage-time flag for this policy.
    const DWORD known = 0xFFFF | TRV_CHAIN_POLICY_TSP_EKU_NOT_SOLE_FLAG |
                        TRV_CHAIN_POLICY_TSP_EKU_NOT_CRITICAL_FLAG;
    if ((flags & ~known) != 0) {
        PTRACE("pPolicyPara->dwFlags contains unknown flags");
        ATL::AtlThrow(kBadSize);
    }
    PCCERT_CHAIN_ELEMENT end = ChainElement(chain, 0);
    if (SignaturePolicyPreCheck(chain, (flags & 0xFFFF) | 0x40000000, withExtraPara,
                                extraPara.pKeyUsageVerifyTime, report)) {
        return;
    }
    int result = IsValidByApplicationUsage(
        end->pCertContext, end->pApplicationUsage, kOidKpTimeStamping,
        (flags & TRV_CHAIN_POLICY_TSP_EKU_NOT_SOLE_FLAG) == 0 ? 1 : 0,
        (flags & TRV_CHAIN_POLICY_TSP_EKU_NOT_CRITICAL_FLAG) == 0 ? 1 : 0, 0, 1);
    if (result != 0) {
        report.ReportError(CERT_E_WRONG_USAGE, static_cast<DWORD>(result));
    }
}

}  // namespace

namespace {

// The name and key hashes of one hash algorithm (named as the CertIDs asked about name it).
struct CertIdHashes {
    const char* oid = nullptr;
    Trovane::CBlob name;
    Trovane::CBlob key;  // empty without key bits: such hashes name no one
};

// Name and key hashes against which CertIDs are compared, made once per hash algorithm over the
// certificate's own bytes, which the chain holds for the whole policy call (as the caller holds
// the CertIDs whose algorithm names the checker keeps).
class CCertIDChecker {
public:
    CCertIDChecker(bool requireKey, const CERT_NAME_BLOB& name, const CRYPT_BIT_BLOB& key)
        : m_name(name.cbData != 0 ? name.pbData : nullptr),
          m_nameSize(name.cbData),
          m_key(key.cbData != 0 ? key.pbData : nullptr),
          m_keySize(key.cbData) {
        if (requireKey && (m_keySize == 0 || m_key == nullptr)) {
            ATL::AtlThrow(E_INVALIDARG);
        }
    }
    CCertIDChecker(const CCertIDChecker&) = delete;
    CCertIDChecker& operator=(const CCertIDChecker&) = delete;

    // The hashes under the algorithm oid names; NTE_BAD_ALGID for one the platform does not know.
    const CertIdHashes& findEntry(const char* oid) const {
        for (size_t i = 0; i < m_count; ++i) {
            if (std::strcmp(m_inPlace[i].oid, oid) == 0) {
                return m_inPlace[i];
            }
        }
        for (const CertIdHashes& h : m_more) {
            if (std::strcmp(h.oid, oid) == 0) {
                return h;
            }
        }
        CertIdHashes made;
        made.oid = oid;
        made.name = Trovane::ASN1::CalculateCertificateHash(m_name, m_nameSize, oid);
        if (m_keySize != 0) {
            made.key = Trovane::ASN1::CalculateCertificateHash(m_key, m_keySize, oid);
        }
        // A call asks about one algorithm or two; more come only from a caller's odd CertIDs.
        if (m_count < kInPlace) {
            m_inPlace[m_count] = std::move(made);
            return m_inPlace[m_count++];
        }
        m_more.push_front(std::move(made));
        return m_more.front();
    }

private:
    static constexpr size_t kInPlace = 2;
    const BYTE* m_name;
    DWORD m_nameSize;
    const BYTE* m_key;
    DWORD m_keySize;
    mutable CertIdHashes m_inPlace[kInPlace];
    mutable size_t m_count = 0;
    mutable std::forward_list<CertIdHashes> m_more;
};

bool BlobEquals(const Trovane::CBlob& a, const CRYPTOAPI_BLOB& b) {
    return a.cbData() == b.cbData &&
           (b.cbData == 0 || std::memcmp(a.pbData(), b.pbData, b.cbData) == 0);
}

// Whether a CertID names the CA of these (name hash, key hash): both must match (RFC 6960
// 4.1.1), so that another CA of the same name is not taken for it.
bool Names(const CertIdHashes& hashes, const OCSP_CERT_ID& id) {
    return BlobEquals(hashes.name, id.IssuerNameHash) && BlobEquals(hashes.key, id.IssuerKeyHash);
}

// Whether every CertID asked about names the CA of the checker (none asked: no).
bool NamesEvery(const CCertIDChecker& checker, const OcspPara& para) {
    if (para.cCertId == 0) {
        return false;
    }
    for (DWORD i = 0; i < para.cCertId; ++i) {
        const OCSP_CERT_ID& id = para.rgCertId[i];
        try {
            if (!Names(checker.findEntry(id.HashAlgorithm.pszObjId), id)) {
                return false;
            }
        } catch (...) {
            return false;  // a hash that cannot be made names no one
        }
    }
    return true;
}

void CheckOcspCertIds(const OcspPara& para, OcspStatus* extraStatus) {
    if (para.cCertId > 0) {
        bool bad = para.rgCertId == nullptr;
        for (DWORD i = 0; !bad && i < para.cCertId; ++i) {
            const OCSP_CERT_ID& id = para.rgCertId[i];
            bad = id.HashAlgorithm.pszObjId == nullptr || id.IssuerNameHash.cbData == 0 ||
                  id.IssuerNameHash.pbData == nullptr || id.IssuerKeyHash.cbData == 0 ||
                  id.IssuerKeyHash.pbData == nullptr || id.SerialNumber.cbData == 0 ||
                  id.SerialNumber.pbData == nullptr ||
                  static_cast<const void*>(id.HashAlgorithm.pszObjId) ==
                      static_cast<const void*>(id.SerialNumber.pbData) ||
                  id.IssuerNameHash.pbData == id.IssuerKeyHash.pbData;
        }
        if (bad) {
            PTRACE("rgCertId[i] if set must not be NULL\n");
            ATL::AtlThrow(kBadSize);
        }
    }
    if (extraStatus != nullptr && extraStatus->rgdwCertIdStatus != nullptr) {
        for (DWORD i = 0; i < para.cCertId; ++i) {
            extraStatus->rgdwCertIdStatus[i] = 0;
        }
    }
}

// Whether the responder is a CA comes first: it decides which signature checks follow. A failure
// of the basic-constraints policy itself raises.
bool ResponderIsCa(PCCERT_CHAIN_CONTEXT chain, CReport& report) {
    CERT_CHAIN_POLICY_PARA bcPara = {sizeof(CERT_CHAIN_POLICY_PARA),
                                     BASIC_CONSTRAINTS_CERT_CHAIN_POLICY_CA_FLAG, nullptr};
    CERT_CHAIN_POLICY_STATUS bcStatus = {sizeof(CERT_CHAIN_POLICY_STATUS), 0, 0, 0, nullptr};
    if (!CertDllVerifyBasicConstraintsCertificateChainPolicy(CERT_CHAIN_POLICY_BASIC_CONSTRAINTS,
                                                             chain, &bcPara, &bcStatus)) {
        HRESULT hr = trv::hresult_of_last_error();
        PTRACE(
            "CERT_CHAIN_POLICY_BASIC_CONSTRAINTS check returned FALSE. Exception will be "
            "thrown.\n");
        report.Merge(bcStatus, nullptr);
        ATL::AtlThrow(hr);
    }
    return bcStatus.dwError == 0;
}

// A delegated responder answers for the CertIDs that name its own issuer, or for any when the
// host's callback authorizes it; never for its own certificate. Raises CERT_E_WRONG_USAGE.
void CheckDelegatedCertId(const OCSP_CERT_ID& id, DWORD i, const CCertIDChecker& issuerChecker,
                          const OcspPara& extraPara, PCCERT_CONTEXT responder) {
    const CertIdHashes& hashes = issuerChecker.findEntry(id.HashAlgorithm.pszObjId);
    if (!Names(hashes, id)) {
        if (extraPara.pfnIsOCSPAuthorized != nullptr) {
            if (extraPara.pfnIsOCSPAuthorized(responder)) {
                PTRACE(
                    "Certificate of OCSP service is authorized to sign status of "
                    "any certificate.\n");
            } else {
                PTRACE(
                    "Certificate of OCSP responder is not valid for signing status "
                    "of pExtraPara->rgCertId[%i]: issuer in CertId differs from "
                    "one of OCSP certificate and OCSP responder is not authorized "
                    "to sign status of any certificate (end entity case).\n",
                    static_cast<int>(i));
                ATL::AtlThrow(CERT_E_WRONG_USAGE);
            }
        } else {
            PTRACE(
                "Certificate of OCSP responder is not valid for signing status of "
                "pExtraPara->rgCertId[%i]: issuer in CertId differs from one of "
                "OCSP certificate (end entity case).\n",
                static_cast<int>(i));
            ATL::AtlThrow(CERT_E_WRONG_USAGE);
        }
    }
    // Both serials little-endian, as CERT_INFO holds them.
    const CRYPT_INTEGER_BLOB& serial = responder->pCertInfo->SerialNumber;
    if (serial.cbData == id.SerialNumber.cbData &&
        std::memcmp(serial.pbData, id.SerialNumber.pbData, serial.cbData) == 0 &&
        BlobEquals(hashes.key, id.IssuerKeyHash)) {
        PTRACE("\"Cyclic\" status checking in pExtraPara->rgCertId[%i].\n", static_cast<int>(i));
        ATL::AtlThrow(CERT_E_WRONG_USAGE);
    }
}

// Each CertID the responder may answer for is marked in the extra status; the first it may not
// is reported once.
void CheckCertIdsAllowed(PCCERT_CHAIN_CONTEXT chain, bool caCase,
                         const CCertIDChecker& subjectChecker, const OcspPara& extraPara,
                         OcspStatus* extraStatus, CReport& report) {
    PCCERT_CONTEXT responder = ChainElement(chain, 0)->pCertContext;
    const CERT_INFO* info = responder->pCertInfo;
    PCCERT_CONTEXT keyHolder =
        chain->rgpChain[0]->cElement > 1 ? ChainElement(chain, 1)->pCertContext : responder;
    CCertIDChecker issuerChecker(true, info->Issuer,
                                 keyHolder->pCertInfo->SubjectPublicKeyInfo.PublicKey);

    bool failedBefore = false;
    for (DWORD i = 0; i < extraPara.cCertId; ++i) {
        const OCSP_CERT_ID& id = extraPara.rgCertId[i];
        try {
            if (!caCase) {
                CheckDelegatedCertId(id, i, issuerChecker, extraPara, responder);
            } else if (!Names(subjectChecker.findEntry(id.HashAlgorithm.pszObjId), id)) {
                PTRACE(
                    "Certificate of OCSP responder is not valid for signing status of "
                    "pExtraPara->rgCertId[%i]: issuer in CertId differs from subject of OCSP "
                    "certificate (CA case).\n",
                    static_cast<int>(i));
                ATL::AtlThrow(CERT_E_WRONG_USAGE);
            }
            if (extraStatus != nullptr && extraStatus->rgdwCertIdStatus != nullptr) {
                extraStatus->rgdwCertIdStatus[i] = 1;
            }
            continue;
        } catch (const ATL::CAtlException& e) {
            PTRACE("CAtlException raised while checking pExtraPara->rgCertId[%i]: m_hr = 0x%08x\n",
                   static_cast<int>(i), static_cast<unsigned>(e.m_hr));
        } catch (...) {
            PTRACE("Unknown exception raised while checking pExtraPara->rgCertId[%i]\n",
                   static_cast<int>(i));
        }
        if (!failedBefore) {
            failedBefore = true;
            if (report.ReportError(CERT_E_WRONG_USAGE, TRV_OCSP_SIGNING_CERT_ID_NOT_ALLOWED)) {
                break;
            }
        }
    }
}

void OCSPSigningImpl(LPCSTR, PCCERT_CHAIN_CONTEXT chain, PCERT_CHAIN_POLICY_PARA para,
                     PCERT_CHAIN_POLICY_STATUS status) {
    CheckAndInitPolicyStatus(status);
    OcspStatus* extraStatus = CheckInitAndGetExtraStatus<OcspStatus>(status);
    DWORD flags = 0;
    OcspPara extraPara;
    bool withExtraPara = CheckAndGetExtraPara(para, flags, extraPara);
    CReport report(status, reinterpret_cast<ExtraStatusHead*>(extraStatus));

    CheckOcspCertIds(extraPara, extraStatus);
    PCCERT_CHAIN_ELEMENT end = ChainElement(chain, 0);
    PCCERT_CONTEXT responder = end->pCertContext;
    if (extraStatus != nullptr) {
        extraStatus->fOcspNoCheck = FindExtension(responder, kOidOcspNoCheck) != nullptr ? 1 : 0;
    }
    if (flags >= 0x10000) {
        PTRACE("pPolicyPara->dwFlags contains unknown flags");
        ATL::AtlThrow(kBadSize);
    }

    const bool caCase = ResponderIsCa(chain, report);
    const CERT_INFO* info = responder->pCertInfo;
    // A CA answers for what it issued, named by its subject and its key (a certificate without
    // key bits names nothing).
    CCertIDChecker subjectChecker(false, info->Subject, info->SubjectPublicKeyInfo.PublicKey);
    // RFC 6960 4.2.2.2: the CA that issued the certificates may sign their statuses with the key
    // that issued them. Its key usage speaks for certificates and CRLs (keyCertSign, cRLSign), so
    // digitalSignature and nonRepudiation are asked only of other responders.
    const bool issuingCa = caCase && NamesEvery(subjectChecker, extraPara);
    if (issuingCa) {
        PTRACE("Certificate of OCSP responder is the CA that issued every certificate asked.\n");
        if (KeyUsagePeriodCheck(chain, flags, withExtraPara, extraPara.pKeyUsageVerifyTime,
                                report)) {
            return;
        }
    } else if (SignaturePolicyPreCheck(chain, flags, withExtraPara, extraPara.pKeyUsageVerifyTime,
                                       report)) {
        return;
    }
    if (!caCase && IsValidByApplicationUsage(responder, end->pApplicationUsage, kOidKpOcspSigning,
                                             0, 0, 1, 1) != 0) {
        PTRACE(
            "Certificate of OCSP responder is strictly EE certificate and is not valid for "
            "signing OCSP responses by Application Policy or EKU.\n");
        report.ReportError(CERT_E_WRONG_USAGE, TRV_OCSP_SIGNING_EKU_MISSING);
        return;
    }
    if (extraPara.cCertId == 0) {
        return;
    }
    CheckCertIdsAllowed(chain, caCase, subjectChecker, extraPara, extraStatus, report);
}

template <class Impl>
BOOL CertDllVerifyCertificateChainPolicyProxy(Impl impl, LPCSTR oid, PCCERT_CHAIN_CONTEXT chain,
                                              PCERT_CHAIN_POLICY_PARA para,
                                              PCERT_CHAIN_POLICY_STATUS status) {
    try {
        impl(oid, chain, para, status);
        PTRACE("Finish. Returning TRUE.\n");
        return TRUE;
    } catch (const ATL::CAtlException& e) {
        PTRACE("CAtlException caught (m_hr=0x%08x) - setting last error and returning FALSE\n",
               static_cast<unsigned>(e.m_hr));
        CSP_SetLastError(static_cast<DWORD>(e.m_hr));
    } catch (...) {
        PTRACE("Unknown exception caught - setting last error and returning FALSE\n");
        CSP_SetLastError(static_cast<DWORD>(E_FAIL));
    }
    return FALSE;
}

}  // namespace

extern "C" {

void BasicConstraintsImpl(LPCSTR, PCCERT_CHAIN_CONTEXT chain, PCERT_CHAIN_POLICY_PARA para,
                          PCERT_CHAIN_POLICY_STATUS status) {
    CheckAndInitPolicyStatus(status);
    const DWORD bothRoles = BASIC_CONSTRAINTS_CERT_CHAIN_POLICY_CA_FLAG |
                            BASIC_CONSTRAINTS_CERT_CHAIN_POLICY_END_ENTITY_FLAG;
    const DWORD role = para != nullptr ? (para->dwFlags & bothRoles) : 0;
    if (role == 0 || role == bothRoles) {
        return;
    }
    if (role == BASIC_CONSTRAINTS_CERT_CHAIN_POLICY_END_ENTITY_FLAG) {
        PTRACE(
            "Check for BASIC_CONSTRAINTS_CERT_CHAIN_POLICY_END_ENTITY_FLAG only is not "
            "implemented .\n");
        status->dwError = static_cast<DWORD>(TRUST_E_BASIC_CONSTRAINTS);
        status->lChainIndex = 0;
        status->lElementIndex = 0;
        ATL::AtlThrow(E_NOTIMPL);
    }
    auto fail = [status]() {
        status->dwError = static_cast<DWORD>(TRUST_E_BASIC_CONSTRAINTS);
        status->lChainIndex = 0;
        status->lElementIndex = 0;
    };
    PCCERT_CONTEXT cert = EndCertificate(chain);
    PCERT_EXTENSION ext = FindExtension(cert, szOID_BASIC_CONSTRAINTS2);
    if (ext == nullptr) {
        ext = FindExtension(cert, "2.5.29.10");
    }
    if (ext == nullptr) {
        if (chain->rgpChain[0]->cElement == 1 &&
            (chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_PARTIAL_CHAIN) == 0) {
            PTRACE("Self-signed certificate without BASIC CONSTRAINTS can be CA\n");
            return;
        }
        fail();
        return;
    }
    SmallReading reading;
    try {
        reading = ReadSmall(SmallKind::basicConstraints, *ext);
    } catch (const ATL::CAtlException&) {
        fail();
        throw;
    }
    if (reading.value == 0) {
        fail();
    }
}

BOOL WINAPI CertDllVerifySignatureCertificateChainPolicy(LPCSTR oid, PCCERT_CHAIN_CONTEXT chain,
                                                         PCERT_CHAIN_POLICY_PARA para,
                                                         PCERT_CHAIN_POLICY_STATUS status) {
    PTRACE("Start\n");
    return CertDllVerifyCertificateChainPolicyProxy(SignatureImpl, oid, chain, para, status);
}

BOOL WINAPI CertDllVerifyTimestampSigningCertificateChainPolicy(LPCSTR oid,
                                                                PCCERT_CHAIN_CONTEXT chain,
                                                                PCERT_CHAIN_POLICY_PARA para,
                                                                PCERT_CHAIN_POLICY_STATUS status) {
    PTRACE("Start\n");
    return CertDllVerifyCertificateChainPolicyProxy(TimestampSigningImpl, oid, chain, para, status);
}

BOOL WINAPI CertDllVerifyOCSPSigningCertificateChainPolicy(LPCSTR oid, PCCERT_CHAIN_CONTEXT chain,
                                                           PCERT_CHAIN_POLICY_PARA para,
                                                           PCERT_CHAIN_POLICY_STATUS status) {
    PTRACE("Start\n");
    return CertDllVerifyCertificateChainPolicyProxy(OCSPSigningImpl, oid, chain, para, status);
}

BOOL WINAPI TrvRegisterChainPolicies(void) {
    // Each policy that has no function installed in this process gets ours: once in a process,
    // and again after the platform dropped what was installed (support_forget_process_state).
    // A set lives as long as the process.
    static const HCRYPTOIDFUNCSET set =
        CryptInitOIDFunctionSet(CRYPT_OID_VERIFY_CERTIFICATE_CHAIN_POLICY_FUNC, 0);
    auto installed = [](LPCSTR oid) {
        void* address = nullptr;
        HCRYPTOIDFUNCADDR h = nullptr;
        if (set != nullptr &&
            CryptGetOIDFunctionAddress(set, X509_ASN_ENCODING, oid,
                                       CRYPT_GET_INSTALLED_OID_FUNC_FLAG, &address, &h)) {
            CryptFreeOIDFunctionAddress(h, 0);
        }
        return address != nullptr;
    };
    // Installed addresses go only all at once (the platform drops every one), and ours, once in
    // place, stay before any installed later: while the first is there, all three are.
    if (g_allInstalled.load(std::memory_order_acquire) &&
        installed(TRV_CERT_CHAIN_POLICY_SIGNATURE)) {
        return TRUE;
    }
    static std::mutex* lock = new std::mutex;  // outlives static destructors
    std::lock_guard<std::mutex> guard(*lock);
    trv::work::Count(trv::work::Event::kChainPolicyRegistrationChecks);
    const CRYPT_OID_FUNC_ENTRY entries[] = {
        {TRV_CERT_CHAIN_POLICY_SIGNATURE,
         FunctionAddress(&CertDllVerifySignatureCertificateChainPolicy)},
        {TRV_CERT_CHAIN_POLICY_TIMESTAMP_SIGNING,
         FunctionAddress(&CertDllVerifyTimestampSigningCertificateChainPolicy)},
        {TRV_CERT_CHAIN_POLICY_OCSP_SIGNING,
         FunctionAddress(&CertDllVerifyOCSPSigningCertificateChainPolicy)},
    };
    std::vector<CRYPT_OID_FUNC_ENTRY> missing;
    for (const CRYPT_OID_FUNC_ENTRY& e : entries) {
        if (!installed(e.pszOID)) {
            missing.push_back(e);
        }
    }
    if (!missing.empty() &&
        !CryptInstallOIDFunctionAddress(nullptr, X509_ASN_ENCODING,
                                        CRYPT_OID_VERIFY_CERTIFICATE_CHAIN_POLICY_FUNC,
                                        static_cast<DWORD>(missing.size()), missing.data(), 0)) {
        return FALSE;
    }
    g_allInstalled.store(true, std::memory_order_release);
    return TRUE;
}

}  // extern "C"

namespace {

// The library's start: the clients below the engine (time-stamp, OCSP) install the policies
// through the frame instead of calling up here. Every program linking the library links this
// object (the library names TrvRegisterChainPolicies undefined at each link), so it runs in all.
[[maybe_unused]] const bool g_policiesHandedOver =
    (Trovane::HandOverChainPolicies(&TrvRegisterChainPolicies), true);

}  // namespace

#if TRV_WORK_COUNTERS
void ChainPolicyForgetExtensionReadings() {
    t_smallReadings.clear();
}
#endif

BOOL WINAPI CertDllVerifyBasicConstraintsCertificateChainPolicy(LPCSTR oid,
                                                                PCCERT_CHAIN_CONTEXT chain,
                                                                PCERT_CHAIN_POLICY_PARA para,
                                                                PCERT_CHAIN_POLICY_STATUS status) {
    PTRACE("Start\n");
    return CertDllVerifyCertificateChainPolicyProxy(BasicConstraintsImpl, oid, chain, para, status);
}
