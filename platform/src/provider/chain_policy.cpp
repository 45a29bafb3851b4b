// The provider runtime's private-key usage period policy and application-usage test.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

// Before the CryptoAPI headers, whose X509_NAME struct type would hide OpenSSL's.
#include "asn1data/pkix.h"
#include "base/guarded.h"
#include "capi/chain/chain_impl.h"
#include "provider/chain_policy.h"

namespace {

using trv::chain::filetime_value;
using trv::chain::find_extension;

// A GeneralizedTime of the period as FILETIME; false when it is not a valid time.
bool period_time(ASN1GeneralizedTime text, uint64_t& out) {
    // The text goes through the ASN.1 runtime's parser into calendar fields, then through
    // SYSTEMTIME into the 64-bit value that judge_period compares.
    ASN1CGeneralizedTime t;
    if (t.parseString(text) != 0) {
        return false;
    }
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(t.getYear());
    st.wMonth = static_cast<WORD>(t.getMonth());
    st.wDay = static_cast<WORD>(t.getDay());
    st.wHour = static_cast<WORD>(t.getHour());
    st.wMinute = static_cast<WORD>(t.getMinute());
    st.wSecond = static_cast<WORD>(t.getSecond());
    // The field is unsigned, so a negative fraction is taken as 0 and not wrapped to a large
    // number of milliseconds.
    st.wMilliseconds = static_cast<WORD>(t.getFraction() < 0 ? 0 : t.getFraction());
    FILETIME ft{};
    if (!CSP_SystemTimeToFileTime(&st, &ft)) {
        return false;
    }
    out = filetime_value(ft);
    return true;
}

// KEY_USAGE_PERIOD_* bits of c at time; false when the extension is malformed.
bool judge_period(PCCERT_CONTEXT c, uint64_t time, DWORD& bits) {
    // Both ends are optional and judged apart. With notBefore 1 March and notAfter 1 June, 15
    // February sets the not-yet-valid bit, 2 June the expired bit, 1 April none; a period whose
    // ends are reversed can set both.
    bits = 0;
    const CERT_EXTENSION* ext = find_extension(c, "2.5.29.16");
    if (ext == nullptr) {
        return true;
    }
    ASN1BERDecodeBuffer buf(ext->Value.pbData, ext->Value.cbData);
    asn1data::ASN1T_PrivateKeyUsagePeriod period{};
    asn1data::ASN1C_PrivateKeyUsagePeriod control(buf, period);
    if (control.Decode() != 0) {
        return false;
    }
    uint64_t bound = 0;
    if (period.notBefore != nullptr) {
        if (!period_time(period.notBefore, bound)) {
            return false;
        }
        // The comparison is strict here and at notAfter, so a time equal to either bound is inside
        // the period.
        bits |= time < bound ? KEY_USAGE_PERIOD_NOT_YET_VALID : 0;
    }
    if (period.notAfter != nullptr) {
        if (!period_time(period.notAfter, bound)) {
            return false;
        }
        bits |= time > bound ? KEY_USAGE_PERIOD_EXPIRED : 0;
    }
    return true;
}

// Compares the dotted strings exactly and skips null entries; an empty list holds nothing.
bool has(const CERT_ENHKEY_USAGE& u, const char* oid) {
    for (DWORD i = 0; i < u.cUsageIdentifier; ++i) {
        if (u.rgpszUsageIdentifier[i] != nullptr && strcmp(u.rgpszUsageIdentifier[i], oid) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

BOOL WINAPI CertDllVerifyPrivateKeyUsagePeriodCertificateChainPolicy(
    LPCSTR, PCCERT_CHAIN_CONTEXT pChainContext, PCERT_CHAIN_POLICY_PARA pPolicyPara,
    PCERT_CHAIN_POLICY_STATUS pPolicyStatus) {
    return trv::guarded([&] {
        // Sizes and pointers are checked before the first write, so a refused call leaves the
        // caller's status structures untouched.
        if (pPolicyStatus == nullptr || pPolicyStatus->cbSize != sizeof(*pPolicyStatus) ||
            (pPolicyPara != nullptr && pPolicyPara->cbSize != sizeof(*pPolicyPara))) {
            trv::fail(E_INVALIDARG);
        }
        auto* extra = static_cast<CERT_CHAIN_POLICY_KEY_USAGE_PERIOD_STATUS*>(
            pPolicyStatus->pvExtraPolicyStatus);
        if (extra != nullptr && extra->cbSize != sizeof(*extra)) {
            trv::fail(E_INVALIDARG);
        }
        const auto* extra_para = pPolicyPara != nullptr
                                     ? static_cast<const CERT_CHAIN_POLICY_KEY_USAGE_PERIOD_PARA*>(
                                           pPolicyPara->pvExtraPolicyPara)
                                     : nullptr;
        // Unlike the status structures, the parameter may be shorter than the known type, but not
        // longer; the time is read below only when cbSize reaches past that field.
        if (extra_para != nullptr && extra_para->cbSize > sizeof(*extra_para)) {
            trv::fail(E_INVALIDARG);
        }
        if (pChainContext == nullptr || pChainContext->cChain == 0 ||
            pChainContext->rgpChain[0]->cElement == 0) {
            trv::fail(E_INVALIDARG);
        }
        // Starts from success: -1 says that no chain or element is to blame, and the early returns
        // below leave it so.
        pPolicyStatus->dwError = 0;
        pPolicyStatus->lChainIndex = -1;
        pPolicyStatus->lElementIndex = -1;
        if (extra != nullptr) {
            extra->dwError = 0;
            extra->lChainIndex = -1;
            extra->lElementIndex = -1;
        }
        const DWORD flags = pPolicyPara != nullptr ? pPolicyPara->dwFlags : 0;
        const FILETIME* time =
            extra_para != nullptr &&
                    extra_para->cbSize >=
                        offsetof(CERT_CHAIN_POLICY_KEY_USAGE_PERIOD_PARA, pKeyUsageVerifyTime) +
                            sizeof(LPFILETIME)
                ? extra_para->pKeyUsageVerifyTime
                : nullptr;
        if ((flags & KEY_USAGE_PERIOD_NO_TIME_FLAG) || time == nullptr) {
            return;  // nothing to judge the period at
        }
        // Only the end certificate, element 0 of the first chain, is judged; the periods of its
        // issuers are not looked at.
        PCCERT_CONTEXT end = pChainContext->rgpChain[0]->rgpElement[0]->pCertContext;
        DWORD bits = 0;
        if (!judge_period(end, filetime_value(*time), bits)) {
            pPolicyStatus->dwError = static_cast<DWORD>(CERT_E_MALFORMED);
        } else if (bits != 0) {
            // Too early and too late share this code; the caller tells them apart by the bits in
            // extra->dwError.
            pPolicyStatus->dwError = static_cast<DWORD>(CERT_E_EXPIRED);
        } else {
            return;
        }
        pPolicyStatus->lChainIndex = 0;
        pPolicyStatus->lElementIndex = 0;
        if (extra != nullptr) {
            extra->dwError = bits;
            extra->lChainIndex = 0;
            extra->lElementIndex = 0;
        }
    });
}

// Returns 0 when the usage is allowed, else a mask of the tests that failed. For a certificate
// with two usages, one of them usageOid, soleUsage alone gives just APP_USAGE_NOT_SOLE_USAGE.
int WINAPI IsValidByApplicationUsage(PCCERT_CONTEXT pCert, PCERT_ENHKEY_USAGE pApplicationUsage,
                                     LPCSTR usageOid, int soleUsage, int critical, int ownExtension,
                                     int chainUsage) {
    // An argument that cannot be judged allows nothing.
    const int kAll =
        APP_USAGE_CHAIN_LACKS_USAGE | APP_USAGE_NO_EXTENSION | APP_USAGE_EXTENSION_LACKS_USAGE;
    // Replaced only by the last step of the lambda, so a failure before it reports these three
    // refusals.
    int result = kAll;
    trv::guarded([&] {
        if (pCert == nullptr || pCert->pCertInfo == nullptr || usageOid == nullptr ||
            IS_INTOID(usageOid)) {
            trv::fail(E_INVALIDARG);
        }
        int bits = 0;
        // A null pApplicationUsage skips this test: the chain then sets no limit.
        if (chainUsage && pApplicationUsage != nullptr && !has(*pApplicationUsage, usageOid)) {
            bits |= APP_USAGE_CHAIN_LACKS_USAGE;
        }
        const CERT_EXTENSION* ext = find_extension(pCert, szOID_ENHANCED_KEY_USAGE);
        if (ext == nullptr) {
            // A missing extension counts only when the caller asked something of it; with all
            // three flags zero the certificate's own usages are not examined.
            bits |= (soleUsage || critical || ownExtension) ? APP_USAGE_NO_EXTENSION : 0;
        } else if (soleUsage || critical || ownExtension) {
            // The usages as the chain engine read them from the certificate's bytes: its chain
            // was built a moment ago, and a decode here each time would only repeat it.
            const std::shared_ptr<const trv::chain::CertFacts> facts = trv::chain::facts_of(pCert);
            // Failing here leaves the initial mask in place, so an extension that could not be
            // read allows nothing.
            if (!facts->usage_ok) {
                trv::fail(CRYPT_E_ASN1_BADTAG);
            }
            if (std::find(facts->usage.begin(), facts->usage.end(), usageOid) ==
                facts->usage.end()) {
                bits |= APP_USAGE_EXTENSION_LACKS_USAGE;
            }
            if (soleUsage && facts->usage_count != 1) {
                bits |= APP_USAGE_NOT_SOLE_USAGE;
            }
            if (critical && !ext->fCritical) {
                bits |= APP_USAGE_NOT_CRITICAL;
            }
        }
        result = bits;
    });
    return result;
}
