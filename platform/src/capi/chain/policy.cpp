// CertVerifyCertificateChainPolicy: the base and basic-constraints policies built in, every other
// policy (an OID string or a small integer) dispatched to the function installed or registered
// for it. An installed function comes before the built-in one of the same id.
#include <cstring>

#include "base/guarded.h"
#include "capi/chain/chain_impl.h"

namespace trv::chain {

namespace {

// Records the verdict. The policy functions return TRUE even with a finding: TRUE says that the
// check ran, and dwError says how it ended.
void set_finding(CERT_CHAIN_POLICY_STATUS* status, HRESULT hr, LONG chain, LONG element) {
    status->dwError = static_cast<DWORD>(hr);
    status->lChainIndex = chain;
    status->lElementIndex = element;
}

// One error bit of the trust status, the error it stands for and the flag that waives it.
struct Rule {
    // May combine several bits, any one of which makes the rule fire.
    DWORD bit;
    HRESULT error;
    // Zero for a rule that no flag can waive, since zero never meets the caller's flags.
    DWORD waiver;
};

// In the order of gravity: the first rule that fires (on the first element showing it) is the
// verdict.
const Rule kBaseRules[] = {
    {CERT_TRUST_IS_NOT_SIGNATURE_VALID, TRUST_E_CERT_SIGNATURE, 0},
    {CERT_TRUST_IS_REVOKED, CRYPT_E_REVOKED, 0},
    {CERT_TRUST_IS_CYCLIC, CERT_E_CHAINING, 0},
    {CERT_TRUST_IS_UNTRUSTED_ROOT, CERT_E_UNTRUSTEDROOT, CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG},
    {CERT_TRUST_IS_NOT_TIME_VALID, CERT_E_EXPIRED, CERT_CHAIN_POLICY_IGNORE_NOT_TIME_VALID_FLAG},
    {CERT_TRUST_IS_NOT_TIME_NESTED, CERT_E_VALIDITYPERIODNESTING,
     CERT_CHAIN_POLICY_IGNORE_NOT_TIME_NESTED_FLAG},
    {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, TRUST_E_BASIC_CONSTRAINTS,
     CERT_CHAIN_POLICY_IGNORE_INVALID_BASIC_CONSTRAINTS_FLAG},
    {CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT, CERT_E_CRITICAL,
     CERT_CHAIN_POLICY_IGNORE_NOT_SUPPORTED_CRITICAL_EXT_FLAG},
    {CERT_TRUST_INVALID_EXTENSION | CERT_TRUST_INVALID_POLICY_CONSTRAINTS |
         CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY,
     CERT_E_INVALID_POLICY, CERT_CHAIN_POLICY_IGNORE_INVALID_POLICY_FLAG},
    {CERT_TRUST_INVALID_NAME_CONSTRAINTS | CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT |
         CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT | CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT |
         CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT,
     CERT_E_INVALID_NAME, CERT_CHAIN_POLICY_IGNORE_INVALID_NAME_FLAG},
    {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, CERT_E_WRONG_USAGE,
     CERT_CHAIN_POLICY_IGNORE_WRONG_USAGE_FLAG},
};

// Which "revocation unknown" waiver applies to an element: end, root or CA in between.
DWORD revocation_waiver(const CERT_SIMPLE_CHAIN& chain, DWORD element) {
    // Tested first, so a chain of one self-signed certificate is governed by the end flag and not
    // by the root flag.
    if (element == 0) {
        return CERT_CHAIN_POLICY_IGNORE_END_REV_UNKNOWN_FLAG;
    }
    const CERT_CHAIN_ELEMENT& e = *chain.rgpElement[element];
    // Being last is not enough to be the root. In a chain of three, element 2 takes the root flag
    // only if it is self-signed; otherwise it counts as a CA.
    if (element + 1 == chain.cElement && (e.TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED)) {
        return CERT_CHAIN_POLICY_IGNORE_ROOT_REV_UNKNOWN_FLAG;
    }
    return CERT_CHAIN_POLICY_IGNORE_CA_REV_UNKNOWN_FLAG;
}

}  // namespace

// Writes status only when it finds something, so the caller must have set it to success
// beforehand. A null para means that no flag is set.
BOOL verify_base_policy(PCCERT_CHAIN_CONTEXT chain, const CERT_CHAIN_POLICY_PARA* para,
                        CERT_CHAIN_POLICY_STATUS* status) {
    const DWORD flags = para != nullptr ? para->dwFlags : 0;
    // Rules are the outer loop, so gravity beats position: with element 0 expired and element 2
    // revoked, the verdict is CRYPT_E_REVOKED at element 2. Reordering the table changes the
    // verdicts.
    for (const Rule& rule : kBaseRules) {
        if (rule.waiver & flags) {
            continue;
        }
        for (DWORD c = 0; c < chain->cChain; ++c) {
            const CERT_SIMPLE_CHAIN& simple = *chain->rgpChain[c];
            for (DWORD k = 0; k < simple.cElement; ++k) {
                if (simple.rgpElement[k]->TrustStatus.dwErrorStatus & rule.bit) {
                    set_finding(status, rule.error, static_cast<LONG>(c), static_cast<LONG>(k));
                    return TRUE;
                }
            }
        }
    }
    // Reached only when no rule of the table fired, so an incomplete chain or an unknown
    // revocation status never hides a graver error. Chains are taken in turn here: an unknown
    // status in chain 0 is reported before a partial chain 1.
    for (DWORD c = 0; c < chain->cChain; ++c) {
        const CERT_SIMPLE_CHAIN& simple = *chain->rgpChain[c];
        // No flag waives this one. With three elements the finding points at index 2, the last
        // certificate reached.
        if (simple.TrustStatus.dwErrorStatus & CERT_TRUST_IS_PARTIAL_CHAIN) {
            // No issuer was found for the last element: nothing vouches for it.
            set_finding(status, CERT_E_CHAINING, static_cast<LONG>(c),
                        static_cast<LONG>(simple.cElement) - 1);
            return TRUE;
        }
        for (DWORD k = 0; k < simple.cElement; ++k) {
            DWORD errors = simple.rgpElement[k]->TrustStatus.dwErrorStatus;
            // The waiver depends on the position, so a flag for the end certificate does not
            // excuse a CA above it. The offline bit then only selects which of the two errors is
            // reported.
            if ((errors & CERT_TRUST_REVOCATION_STATUS_UNKNOWN) &&
                !(flags & revocation_waiver(simple, k))) {
                set_finding(status,
                            (errors & CERT_TRUST_IS_OFFLINE_REVOCATION)
                                ? CRYPT_E_REVOCATION_OFFLINE
                                : CRYPT_E_NO_REVOCATION_CHECK,
                            static_cast<LONG>(c), static_cast<LONG>(k));
                return TRUE;
            }
        }
    }
    // Nothing was found, and status keeps the success values it came with.
    return TRUE;
}

BOOL verify_basic_constraints_policy(PCCERT_CHAIN_CONTEXT chain, const CERT_CHAIN_POLICY_PARA* para,
                                     CERT_CHAIN_POLICY_STATUS* status) {
    const DWORD flags = para != nullptr ? para->dwFlags : 0;
    // With both flags set, role equals neither constant below, so the end certificate may be of
    // either kind, just as with no flag.
    const DWORD role = flags & (BASIC_CONSTRAINTS_CERT_CHAIN_POLICY_CA_FLAG |
                                BASIC_CONSTRAINTS_CERT_CHAIN_POLICY_END_ENTITY_FLAG);
    for (DWORD c = 0; c < chain->cChain; ++c) {
        const CERT_SIMPLE_CHAIN& simple = *chain->rgpChain[c];
        for (DWORD k = 0; k < simple.cElement; ++k) {
            // Keeps the facts alive while bc refers into them; a temporary would leave that
            // reference dangling.
            const std::shared_ptr<const CertFacts> f = facts_of(simple.rgpElement[k]->pCertContext);
            const CERT_BASIC_CONSTRAINTS2_INFO& bc = f->constraints;
            bool ok = f->basic_constraints_ok;
            // A certificate without the extension passes at any position, while one whose
            // basic_constraints_ok is false fails whatever its role.
            if (ok && f->has_basic_constraints) {
                if (k > 0) {
                    // k - 1 is the number of certificates between this one and the end
                    // certificate: 0 for its direct issuer, 2 for k = 3. The test k > 0 keeps the
                    // unsigned subtraction from wrapping.
                    ok = may_issue(bc, k - 1);
                } else if (role == BASIC_CONSTRAINTS_CERT_CHAIN_POLICY_CA_FLAG) {
                    ok = bc.fCA != FALSE;
                } else if (role == BASIC_CONSTRAINTS_CERT_CHAIN_POLICY_END_ENTITY_FLAG) {
                    ok = bc.fCA == FALSE;
                }
            }
            if (!ok) {
                set_finding(status, TRUST_E_BASIC_CONSTRAINTS, static_cast<LONG>(c),
                            static_cast<LONG>(k));
                return TRUE;
            }
        }
    }
    return TRUE;
}

}  // namespace trv::chain

using namespace trv::chain;

BOOL WINAPI CertVerifyCertificateChainPolicy(LPCSTR pszPolicyOID,
                                             PCCERT_CHAIN_CONTEXT pChainContext,
                                             PCERT_CHAIN_POLICY_PARA pPolicyPara,
                                             PCERT_CHAIN_POLICY_STATUS pPolicyStatus) {
    return trv::guarded([&]() -> BOOL {
        // The cbSize tests come before any other field is used, so a structure too short for the
        // fields is refused, not read or written past its end. Larger sizes are accepted.
        if (pszPolicyOID == nullptr || pPolicyStatus == nullptr ||
            pPolicyStatus->cbSize < sizeof(CERT_CHAIN_POLICY_STATUS) ||
            (pPolicyPara != nullptr && pPolicyPara->cbSize < sizeof(CERT_CHAIN_POLICY_PARA))) {
            trv::fail(E_INVALIDARG);
        }
        check_live_chain(pChainContext);
        // Success is set before any policy runs, with -1 for no chain and no element, because the
        // built-in policies write only their findings.
        pPolicyStatus->dwError = 0;
        pPolicyStatus->lChainIndex = -1;
        pPolicyStatus->lElementIndex = -1;
        // Made on the first call and kept, which is sound because a set handle lasts as long as
        // the process.
        static HCRYPTOIDFUNCSET set =
            CryptInitOIDFunctionSet(CRYPT_OID_VERIFY_CERTIFICATE_CHAIN_POLICY_FUNC, 0);
        void* address = nullptr;
        HCRYPTOIDFUNCADDR hold = nullptr;
        // A failed lookup is not an error here, as it leads on to the built-in policies. On
        // success, hold keeps the module of a registered function loaded during the call.
        if (CryptGetOIDFunctionAddress(set, X509_ASN_ENCODING, pszPolicyOID, 0, &address, &hold)) {
            // Object and function pointers have the same size and form on every POSIX target.
            PFN_CERT_DLL_VERIFY_CERTIFICATE_CHAIN_POLICY policy = nullptr;
            static_assert(sizeof(policy) == sizeof(address), "function address size");
            std::memcpy(&policy, &address, sizeof(policy));
            // Cleared so that the error read after the call comes from the policy function and not
            // from something earlier on this thread.
            CSP_SetLastError(0);
            BOOL ok = policy(pszPolicyOID, pChainContext, pPolicyPara, pPolicyStatus);
            // Saved before the free and restored after it, since releasing the handle may change
            // the last error that the caller should see.
            DWORD error = CSP_GetLastError();
            // Only after the policy has returned: this may drop the last reference on the module
            // whose code was running.
            CryptFreeOIDFunctionAddress(hold, 0);
            CSP_SetLastError(error);
            return ok;
        }
        // The built-in policies are named by small integers, so comparing the pointer values is
        // enough and no string is read.
        if (pszPolicyOID == CERT_CHAIN_POLICY_BASE) {
            return verify_base_policy(pChainContext, pPolicyPara, pPolicyStatus);
        }
        if (pszPolicyOID == CERT_CHAIN_POLICY_BASIC_CONSTRAINTS) {
            return verify_basic_constraints_policy(pChainContext, pPolicyPara, pPolicyStatus);
        }
        // Neither a function nor a built-in policy answers to this identifier, so the caller gets
        // a failed call and not a verdict in the status.
        trv::fail(CRYPT_E_NOT_FOUND);
    });
}
