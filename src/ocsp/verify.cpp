// Verification of an OCSP response: the responder's certificate, its signature, its authority
// for each single response, and whether each single response can be relied on now.
#include <atomic>
#include <cstring>

#include "common/chain_policies.h"
#include "common/oids.h"
#include "common/win32_shims.h"
#include "ocsp/response_impl.h"
#include "provider/chain_policy.h"
#include "support/work.h"
#include "trovane_chain_policies.h"

// Decides whether an OCSP response can be relied on, caching in the response's Impl what later
// calls reuse. get_OCSPCertificate searches the stores for the responder, matching its ID and the
// response's signature, and Verify and VerifyCertificate fall back on it when given no
// certificate. VerifyCertificate judges the chain, fills accepted with one flag per single
// response and then checks revocation. VerifySR reads those flags, so VerifyCertificate must run
// first unless the caller passes a verdict of its own. The function declared here is both called
// directly and handed to the OCSP-signing chain policy as a callback.
extern "C" BOOL IsOCSPAuthorized(PCCERT_CONTEXT cert);

namespace Trovane {
namespace PKI {
namespace OCSP {
namespace Client {

using namespace Trovane::ASN1;

namespace {

// With these flags a missing system store fails to open instead of being created, and a search
// cannot alter the user's stores.
const DWORD kOpenExistingReadOnlyCU =
    CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG;

// The OCSP-signing chain policy's parameter and status layouts, as the validation engine's
// callback reads them.
struct PolicyCertId {
    CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
    CRYPT_HASH_BLOB IssuerNameHash;
    CRYPT_HASH_BLOB IssuerKeyHash;
    CRYPT_INTEGER_BLOB SerialNumber;
};
struct PolicyPara {
    DWORD cbSize;
    // VerifyCertificate points this at the response's producedAt, so the policy gets that time and
    // not the current one.
    LPFILETIME pKeyUsageVerifyTime;
    DWORD cCertId;
    // Array of cCertId entries in the order of the response's single responses; rgdwCertIdStatus
    // in the status is indexed the same way.
    PolicyCertId* rgCertId;
    BOOL (*pfnIsOCSPAuthorized)(PCCERT_CONTEXT);
};
struct PolicyStatus {
    DWORD cbSize;
    DWORD dwError;
    LONG lChainIndex;
    LONG lElementIndex;
    BOOL fOcspNoCheck;
    // Buffer owned by the caller, with one DWORD per CertID passed in; VerifyCertificate treats a
    // nonzero entry as accepted.
    DWORD* rgdwCertIdStatus;
};
// These sizes hold for 64-bit builds: 24 bytes of algorithm identifier (pointer 8, parameter blob
// 16) plus three 16-byte blobs make 72. In the two structs below, padding before the pointers is
// counted too. Changing a field's type or order breaks what the callback reads, even where the
// size happens to stay the same.
static_assert(sizeof(PolicyCertId) == 72, "OCSP_CERT_ID layout");
static_assert(sizeof(PolicyPara) == 40, "OCSP-signing extra policy para layout");
static_assert(sizeof(PolicyStatus) == 32, "OCSP-signing extra policy status layout");

Trovane::CBlob keyBits(PCCERT_CONTEXT c) {
    // PublicKey holds the contents of the key's BIT STRING without tag, length or unused-bits
    // count, which is exactly what a CertID's issuer key hash covers.
    const CRYPT_BIT_BLOB& k = c->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    return Trovane::CBlob(k.pbData, k.cbData);
}

Trovane::CBlob nameBytes(const CERT_NAME_BLOB& n) {
    return Trovane::CBlob(n.pbData, n.cbData);
}

// Whether issuer is the certificate authority the CertID names: both its name hash and its key
// hash must match, so that another CA with the same name is not taken for it.
bool namesIssuer(const CCertID& id, PCCERT_CONTEXT issuer) {
    CAlgorithmIdentifierEx alg(id.get_hashAlgorithm());
    ALG_ID algId = alg.get_algId();
    // An algorithm without an ALG_ID cannot be hashed here, so the CertID counts as not matching.
    if (algId == 0) {
        return false;
    }
    try {
        return MakeHash(0, algId, nameBytes(issuer->pCertInfo->Subject), nullptr) ==
                   id.get_issuerNameHash() &&
               MakeHash(0, algId, keyBits(issuer), nullptr) == id.get_issuerKeyHash();
    } catch (const ATL::CAtlException&) {
        // A hash that cannot be computed also means no match, so a failure here never grants
        // authority to sign.
        return false;
    }
}

}  // namespace

ATL2::CCertStore CollectionOf(const ATL2::CCertStore& own, void** stores, unsigned long count) {
    ATL2::CCertStore collection;
    HRESULT hr = collection.Open(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
    if (FAILED(hr)) {
        ATL::AtlThrow(hr);
    }
    // The response's own certificates go in first, followed by the caller's stores in the order
    // given. Null entries are skipped, and a null array is treated as empty whatever count says.
    if (!own.IsEmpty()) {
        hr = collection.AddStoreToCollection(own, 0, 0);
        if (FAILED(hr)) {
            ATL::AtlThrow(hr);
        }
    }
    for (unsigned long i = 0; stores != nullptr && i < count; ++i) {
        if (stores[i] == nullptr) {
            continue;
        }
        ATL2::CCertStore member;
        hr = member.AttachWeak(stores[i]);
        if (SUCCEEDED(hr)) {
            hr = collection.AddStoreToCollection(member, 0, 0);
        }
        if (FAILED(hr)) {
            ATL::AtlThrow(hr);
        }
    }
    return collection;
}

ATL2::CCertChainContext BuildChain(PCCERT_CONTEXT cert, HCERTSTORE extra, DWORD flags) {
    CERT_CHAIN_PARA para{};
    para.cbSize = CERT_CHAIN_PARA_CLASSIC_SIZE;
    PCCERT_CHAIN_CONTEXT raw = nullptr;
    // The null engine and null time select the default engine and the current time. Success means
    // only that a chain was built: an expired certificate or unknown root still returns TRUE and
    // shows up in TrustStatus, so the caller has to pass the result to ChainTrustError.
    if (!CertGetCertificateChain(nullptr, cert, nullptr, extra, &para, flags, nullptr, &raw)) {
        ATL::AtlThrowLastWin32();
    }
    return ATL2::CCertChainContext(raw);
}

HRESULT RunChainPolicy(LPCSTR policyOid, PCCERT_CHAIN_CONTEXT chain, CERT_CHAIN_POLICY_PARA& para,
                       CERT_CHAIN_POLICY_STATUS& status) {
    // FALSE means the policy could not be run at all, and that throws. A fault the policy found in
    // the chain comes back through status.dwError and is returned as an HRESULT, so callers must
    // handle both ways of failing.
    if (!CertVerifyCertificateChainPolicy(policyOid, chain, &para, &status)) {
        DWORD err = GetLastError();
        OCSP_TRACE("CertVerifyCertificateChainPolicy failed: 0x%X\n", err);
        ATL::AtlThrowLastWin32();
    }
    if (status.dwError != 0) {
        OCSP_TRACE("CertVerifyCertificateChainPolicy returned status.dwError = 0x%X\n",
                   status.dwError);
    }
    return (HRESULT)status.dwError;
}

void CopyToCaller(const Trovane::CBlob& bytes, unsigned char* buffer, unsigned long* length) {
    if (length == nullptr) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    // The capacity has to be read before *length is overwritten with the needed size. For 300
    // bytes, a null buffer just reports 300; a capacity of 256 also reports 300 but throws
    // ERROR_MORE_DATA with the buffer untouched, so the caller can allocate and call again.
    unsigned long capacity = *length;
    *length = (unsigned long)bytes.cbData();
    if (buffer == nullptr) {
        return;
    }
    if (capacity < bytes.cbData()) {
        ATL::AtlThrow(HRESULT_FROM_WIN32(ERROR_MORE_DATA));
    }
    std::memcpy(buffer, bytes.pbData(), bytes.cbData());
}

namespace {

HRESULT verifyRevocation(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer, HCERTSTORE store) {
    HCERTSTORE ca = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, kOpenExistingReadOnlyCU, L"CA");
    if (ca == nullptr && GetLastError() != 0) {
        return HRESULT_FROM_WIN32(GetLastError());
    }
    ATL2::CCertStore caStore(ca);
    HCERTSTORE extra[1] = {store};
    CERT_REVOCATION_PARA para{};
    para.cbSize = sizeof para;
    // Naming the issuer spares the provider from searching for it. The chain's collection is
    // offered for further certificates, and the CA store as a place to look for CRLs.
    para.pIssuerCert = issuer;
    para.cCertStore = 1;
    para.rgCertStore = extra;
    para.hCrlStore = caStore.GetHandle();
    CERT_REVOCATION_STATUS status{};
    status.cbSize = sizeof status;
    void* contexts[1] = {(void*)cert};
    HRESULT hr = S_OK;
    // The call fails both for a revoked certificate and for one whose status could not be
    // determined; only the error code tells them apart, and VerifyCertificate sorts them out.
    if (!CertVerifyRevocation(X509_ASN_ENCODING, CERT_CONTEXT_REVOCATION_TYPE, 1, contexts, 0,
                              &para, &status)) {
        hr = trv::hresult_of_last_error();
    }
    OCSP_TRACE("Revocation Provider returned 0x%.8X.\n", (unsigned)hr);
    return hr;
}

}  // namespace

// ---- helpers --------------------------------------------------------------------------------

void RequireChainPolicies() {
    // Throwing here stops VerifyCertificate before it relies on the OCSP-signing policy, so a
    // failed installation cannot pass as a good verdict.
    if (!Trovane::InstallChainPolicies()) {
        ATL::AtlThrowLastWin32();
    }
}

std::wstring ThumbprintText(PCCERT_CONTEXT cert) {
    BYTE hash[20];
    DWORD size = sizeof hash;
    if (!CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &size)) {
        ATL::AtlThrowLastWin32();
    }
    // The hex form is plain ASCII, so widening it character by character loses nothing. The same
    // text is used for the authorised list and the no-check list, so a change of format affects
    // both lookups.
    std::string text = Trovane::CBlob(hash, size).writeToHexString(0);
    return std::wstring(text.begin(), text.end());
}

namespace {

// Whether the response's signature verifies under the certificate der.
bool SignedBy(const CBasicResponse& basic, PCCERT_CONTEXT cert) {
    trv::work::Count(trv::work::Event::kOcspResponseSignatureChecks);
    return basic.verify(cert);
}
}  // namespace

ATL2::CCertContext DetachedCopy(PCCERT_CONTEXT cert) {
    trv::work::Count(trv::work::Event::kOcspDetachedCopies);
    ATL2::CCertContext copy;
    copy.AttachCopy(cert);
    HRESULT hr = copy.DetachFromStore();
    // A copy still tied to its store is not handed out; the failure is thrown instead.
    if (FAILED(hr)) {
        ATL::AtlThrow(hr);
    }
    return copy;
}

bool CriticalAccepted(const char* list, const char* oid) {
    // No list means no critical extension is accepted, which is how VerifyCertificate calls
    // VerifySR.
    if (list == nullptr) {
        return false;
    }
    if (std::strcmp(list, "*") == 0) {
        return true;
    }
    // Wrapping both the list and the OID in semicolons makes only whole entries match: with the
    // list "1.2.3;1.2.4", the OID "1.2" is searched as ";1.2;" and not found, while "1.2.4" is.
    // Spaces are not trimmed, and "*" works only as the entire list.
    std::string all = std::string(";") + list + ";";
    return all.find(std::string(";") + oid + ";") != std::string::npos;
}

HRESULT ChainTrustError(PCCERT_CHAIN_CONTEXT chain) {
    // Revocation is judged by the caller's own check; every other fault makes the chain
    // untrustworthy (an unknown root above all).
    DWORD errors =
        chain->TrustStatus.dwErrorStatus &
        ~(DWORD)(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
    // Several bits can be set at once, and the order of the tests decides which one is reported.
    // With revocation unknown (0x40) and an untrusted root (0x20), the mask leaves 0x20 and the
    // result is CERT_E_UNTRUSTEDROOT. Bits without a test of their own end as TRUST_E_FAIL, so
    // they are not lost.
    if (errors == 0) {
        return S_OK;
    }
    if (errors & CERT_TRUST_IS_REVOKED) {
        return CRYPT_E_REVOKED;
    }
    if (errors & CERT_TRUST_IS_NOT_SIGNATURE_VALID) {
        return TRUST_E_CERT_SIGNATURE;
    }
    if (errors & CERT_TRUST_IS_UNTRUSTED_ROOT) {
        return CERT_E_UNTRUSTEDROOT;
    }
    if (errors & CERT_TRUST_IS_PARTIAL_CHAIN) {
        return CERT_E_CHAINING;
    }
    if (errors & (CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_IS_NOT_TIME_NESTED)) {
        return CERT_E_EXPIRED;
    }
    if (errors & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) {
        return CERT_E_WRONG_USAGE;
    }
    return TRUST_E_FAIL;
}

// ---- CResponse: verification ----------------------------------------------------------------

PCCERT_CONTEXT CResponse::get_OCSPCertificate(void** stores, unsigned long count) const {
    const Impl& m = *m_impl;
    m.checkImported();
    // Only a responder from the response itself ends the search early. One found elsewhere is
    // looked for again, because the stores passed may differ from call to call.
    if (m.responderOwn && !m.responder.IsEmpty()) {
        return m.responder;
    }
    const CResponderID& id = m.parsed->basic().get_responderID();
    const bool byName = id.get_type() == CResponderID::byName;
    // Borrows the bytes of the responder ID, which live as long as the parsed response; the search
    // only reads them, so casting away const is harmless.
    CERT_NAME_BLOB name{(DWORD)id.get_value().cbData(), const_cast<BYTE*>(id.get_value().pbData())};
    // A responder named by its subject is found by the store's own name comparison, the one
    // CResponderID compares with, in the order an enumeration gives: no context is made for the
    // other certificates.
    auto next = [&](HCERTSTORE store, PCCERT_CONTEXT c) {
        trv::work::Count(trv::work::Event::kOcspResponderCandidates);
        // Both functions free the context passed as c and return the next one. Rejected candidates
        // therefore need no release, and c must not be used after the following call.
        return byName ? CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                   0, CERT_FIND_SUBJECT_NAME, &name, c)
                      : CertEnumCertificatesInStore(store, c);
    };
    // The responder an earlier search of these stores took for this content: a certificate of
    // its very bytes is taken again, without its signature checked again or a copy made.
    const PCCERT_CONTEXT before = m.responder.GetHandle();
    auto tryStore = [&](HCERTSTORE store, bool own) -> bool {
        PCCERT_CONTEXT c = nullptr;
        while ((c = next(store, c)) != nullptr) {
            const bool again =
                before != nullptr && before->cbCertEncoded == c->cbCertEncoded &&
                std::memcmp(before->pbCertEncoded, c->pbCertEncoded, c->cbCertEncoded) == 0;
            bool accepted = again;
            try {
                // Named from the context the search made; copied only to check the signature.
                accepted =
                    accepted || ((byName || CResponderID::fromCert(id.get_type(), c) == id) &&
                                 SignedBy(m.parsed->basic(), c));
            } catch (const ATL::CAtlException&) {
                // A certificate whose key cannot check this signature is not the responder.
                accepted = false;
            }
            if (accepted) {
                ATL2::CCertContext found(c);  // owns the enumeration's reference now
                // When the same certificate is found again, the stored copy stays in place, so a
                // pointer returned by an earlier call remains valid. Otherwise the new copy
                // replaces it.
                if (!again) {
                    m.responder = DetachedCopy(found);
                }
                m.responderOwn = own;
                return true;
            }
        }
        return false;
    };
    if (!m.parsed->certs.IsEmpty() && tryStore(m.parsed->certs, true)) {
        return m.responder;
    }
    // The caller's stores, searched under the caller's own references to them.
    for (unsigned long i = 0; stores != nullptr && i < count; ++i) {
        if (stores[i] != nullptr && tryStore(stores[i], false)) {
            return m.responder;
        }
    }
    // Last come the current user's system stores, in this order; one that cannot be opened is
    // skipped. A match here says who signed, not that the signer is trusted, which
    // VerifyCertificate judges by the chain.
    for (const wchar_t* name : {L"AddressBook", L"CA", L"ROOT"}) {
        HCERTSTORE h = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, kOpenExistingReadOnlyCU, name);
        if (h == nullptr) {
            continue;
        }
        ATL2::CCertStore store(h);
        if (tryStore(store, false)) {
            return m.responder;
        }
    }
    return nullptr;
}

HRESULT CResponse::Verify(PCCERT_CONTEXT cert, const char* criticalExtensions) const {
    const Impl& m = *m_impl;
    m.checkImported();
    if (cert == nullptr) {
        // This search gets no caller stores. A responder found only in those must be passed in or
        // located by an earlier get_OCSPCertificate or VerifyCertificate call.
        cert = !m.responder.IsEmpty() ? m.responder.GetHandle() : get_OCSPCertificate(nullptr, 0);
    }
    if (cert == nullptr) {
        ATL::AtlThrow(CRYPT_E_NOT_FOUND);
    }
    // The responder found above was taken for this very signature: it is not checked twice.
    const bool found = !m.responder.IsEmpty() && cert == m.responder.GetHandle();
    if (!found && !SignedBy(m.parsed->basic(), cert)) {
        return NTE_BAD_SIGNATURE;
    }
    if (const CExtensions* ext = m.parsed->basic().get_responseExtensions()) {
        for (const CExtension& e : *ext) {
            // An extension marked critical must be understood by whoever relies on the response,
            // so one the caller does not list fails the whole response.
            if (e.get_critical() && !CriticalAccepted(criticalExtensions, e.get_extnID())) {
                return CERT_E_CRITICAL;
            }
        }
    }
    return S_OK;
}

HRESULT CResponse::VerifySR(unsigned long index, const char* criticalExtensions,
                            bool* accepted) const {
    const Impl& m = *m_impl;
    m.checkImported();
    // Without a verdict from the caller there must be flags from VerifyCertificate; having neither
    // is an error in the order of calls, not a refusal, and so it throws.
    if (accepted == nullptr && m.accepted.empty()) {
        ATL::AtlThrow(OCSP_E_NOT_SUCCESSFUL);
    }
    const CSingleResponse& s = m.single(index);
    bool ok =
        accepted != nullptr ? *accepted : (index < m.accepted.size() && m.accepted[index] != 0);
    if (!ok) {
        return CERT_E_WRONG_USAGE;
    }
    const Trovane::CDateTime* next = s.get_nextUpdate();
    // nextUpdate must be strictly later than thisUpdate; equal times are refused. A response
    // without nextUpdate passes this check and the next one.
    if (next != nullptr && !(*next > s.get_thisUpdate())) {
        return OCSP_E_NEXT_UPDATE;
    }
    // The comparison with the current time applies only when exchangeMark is set, and an entry in
    // historical exempts its single response from it.
    if (m.exchangeMark && next != nullptr && m.parsed->historical.count(index) == 0 &&
        !(*next > Trovane::CDateTime::Now())) {
        return OCSP_E_PRODUCED_AT;
    }
    if (index < m.singleCerts.size() && m.singleCerts[index].known) {
        Trovane::CDateTime notAfter(m.singleCerts[index].notAfter);
        // The status must date from before the certificate expired: a thisUpdate equal to notAfter
        // already fails. The check is skipped when no certificate has been recorded for this
        // index.
        if (!(s.get_thisUpdate() < notAfter)) {
            return OCSP_E_THIS_UPDATE;
        }
    }
    if (const CExtensions* ext = s.get_singleExtensions()) {
        for (const CExtension& e : *ext) {
            if (e.get_critical() && !CriticalAccepted(criticalExtensions, e.get_extnID())) {
                return OCSP_E_CRITICAL_EXTENSION;
            }
        }
    }
    return S_OK;
}

HRESULT CResponse::VerifyCertificate(PCCERT_CONTEXT cert, bool verifySingleResponses, void** stores,
                                     unsigned long count) const {
    const Impl& m = *m_impl;
    m.checkImported();
    if (cert == nullptr) {
        cert =
            !m.responder.IsEmpty() ? m.responder.GetHandle() : get_OCSPCertificate(stores, count);
    }
    if (cert == nullptr) {
        ATL::AtlThrow(CRYPT_E_NOT_FOUND);
    }
    ATL2::CCertStore collection = CollectionOf(m.parsed->certs, stores, count);

    OCSP_TRACE("Building a chain...\n");
    ATL2::CCertChainContext chain =
        BuildChain(cert, collection, CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE);

    // The responder must chain to a trusted root: the response's own certificates prove nothing.
    HRESULT trust = ChainTrustError(chain);
    if (trust != S_OK) {
        OCSP_TRACE("Chain of the OCSP responder is not trusted: 0x%X\n", (unsigned)trust);
        return trust;
    }
    const CERT_SIMPLE_CHAIN* simple = chain->cChain > 0 ? chain->rgpChain[0] : nullptr;
    // Element 0 is the responder and element 1 its issuer. With a single element there is no
    // issuer, and authority can come only from the administrator or from the responder being the
    // CA itself.
    PCCERT_CONTEXT issuer =
        simple != nullptr && simple->cElement >= 2 ? simple->rgpElement[1]->pCertContext : nullptr;
    PCERT_ENHKEY_USAGE usage = simple != nullptr && simple->cElement >= 1
                                   ? simple->rgpElement[0]->pApplicationUsage
                                   : nullptr;

    // Which single responses this responder may sign: the CA itself, a responder that CA
    // certified for OCSP signing, or one the administrator authorised.
    const CSingleResponseList& list = m.parsed->basic().get_responses();
    std::vector<DWORD> flags(list.size(), 0);
    bool authorized = IsOCSPAuthorized(cert) != FALSE;
    // The OCSP-signing usage is not enough alone: below, the responder's issuer must also be the
    // CA named in the CertID, so a delegate of one CA cannot answer for another.
    bool delegatedUsage =
        IsValidByApplicationUsage(cert, usage, kOidKpOcspSigning, 0, 0, 1, 1) == 0;
    size_t i = 0;
    for (const CSingleResponse& s : list) {
        const CCertID& id = *s.get_reqCert().get_certID();
        flags[i++] = authorized || namesIssuer(id, cert) ||
                     (issuer != nullptr && delegatedUsage && namesIssuer(id, issuer));
    }

    bool noCheck = CertFindExtension(kOidOcspNoCheck, cert->pCertInfo->cExtension,
                                     cert->pCertInfo->rgExtension) != nullptr;
    // The OCSP-signing policy judges the responder in every process, whether or not the host
    // installed the policies; the client's own CertID check above stays as a second opinion.
    RequireChainPolicies();
    std::vector<PolicyCertId> ids(list.size());
    std::vector<Trovane::CBlob> keep;
    // The ids entries point into blobs held by keep. Reserving three per single response, 6 for a
    // list of 2, keeps push_back from reallocating and moving blobs already pointed to. Both
    // vectors must outlive the policy call.
    keep.reserve(list.size() * 3);
    i = 0;
    for (const CSingleResponse& s : list) {
        const CCertID& id = *s.get_reqCert().get_certID();
        PolicyCertId& p = ids[i++];
        p.HashAlgorithm.pszObjId = (LPSTR)id.get_hashAlgorithm().get_algorithm();
        keep.push_back(id.get_issuerNameHash());
        p.IssuerNameHash = {(DWORD)keep.back().cbData(), keep.back().pbData()};
        keep.push_back(id.get_issuerKeyHash());
        p.IssuerKeyHash = {(DWORD)keep.back().cbData(), keep.back().pbData()};
        // Little-endian, as CERT_INFO holds serial numbers.
        keep.push_back(id.get_serialNumber().get_value().reversed());
        p.SerialNumber = {(DWORD)keep.back().cbData(), keep.back().pbData()};
    }
    FILETIME producedAt = m.parsed->basic().get_producedAt().getFileTime();
    PolicyPara extra{sizeof(PolicyPara), &producedAt, (DWORD)ids.size(),
                     ids.empty() ? nullptr : ids.data(), &IsOCSPAuthorized};
    std::vector<DWORD> policyFlags(list.size(), 0);
    PolicyStatus extraStatus{
        sizeof(PolicyStatus), 0, -1, -1, FALSE, policyFlags.empty() ? nullptr : policyFlags.data()};
    CERT_CHAIN_POLICY_PARA para{sizeof para, 0, &extra};
    CERT_CHAIN_POLICY_STATUS status{sizeof status, 0, -1, -1, &extraStatus};
    HRESULT verdict = RunChainPolicy(TRV_CERT_CHAIN_POLICY_OCSP_SIGNING, chain, para, status);
    // This is the general verdict; the OCSP-specific one comes separately in extraStatus and is
    // examined only if this one is clear.
    if (verdict != S_OK) {
        return verdict;
    }
    OCSP_TRACE("CertVerifyCertificateChainPolicy returned ocspStatus.dwError = 0x%X\n",
               extraStatus.dwError);
    // The 0x40 bit alone does not fail the responder. The tests run in order: 0x42 is masked to
    // 0x02 and gives CERT_E_EXPIRED, 0x11 gives the same because 0x3 is tested first, and 0x10
    // gives CERT_E_WRONG_USAGE.
    DWORD bits = extraStatus.dwError & ~(DWORD)0x40;
    if (bits != 0) {
        if (bits & 0x3) {
            return CERT_E_EXPIRED;
        }
        return (bits & 0x30) ? CERT_E_WRONG_USAGE : TRUST_E_FAIL;
    }
    noCheck = noCheck || extraStatus.fOcspNoCheck != FALSE;
    for (size_t k = 0; k < flags.size(); ++k) {
        // A single response stays accepted only if the check above and the policy both agree;
        // either can veto the other.
        flags[k] = flags[k] && policyFlags[k] != 0;
    }
    // Has to be stored before the loop below, because VerifySR called with a null verdict reads
    // it.
    m.accepted = flags;

    // The third source of the exemption, after the certificate's own extension and the policy's
    // finding; the list is consulted only if neither applied.
    if (!noCheck && IsNocheckThumbprint(*m.policy, ThumbprintText(cert))) {
        OCSP_TRACE("Certificate of OCSP service is \"Nocheck\" by GP.\n");
        noCheck = true;
    }
    if (verifySingleResponses && !m.accepted.empty()) {
        for (unsigned long k = 0; k < m.accepted.size(); ++k) {
            // The first single response that fails decides the result. With no list of accepted
            // extensions, any critical one in a single response fails here.
            HRESULT hr = VerifySR(k, nullptr, nullptr);
            if (hr != S_OK) {
                return hr;
            }
        }
    }
    for (DWORD c = 0; c < chain->cChain; ++c) {
        const CERT_SIMPLE_CHAIN* sc = chain->rgpChain[c];
        // The last element has no issuer after it in the chain and is not checked. Writing e + 1
        // also keeps an unsigned cElement of 0 from wrapping. For responder, intermediate and
        // root, the first two are checked; with noCheck only the intermediate is, since the
        // exemption covers the responder alone.
        for (DWORD e = 0; e + 1 < sc->cElement; ++e) {
            if (c == 0 && e == 0 && noCheck) {
                continue;
            }
            HRESULT hr = verifyRevocation(sc->rgpElement[e]->pCertContext,
                                          sc->rgpElement[e + 1]->pCertContext, collection);
            if (hr != S_OK) {
                // A status that cannot be determined fails the verification just as a revoked one
                // does; only the code returned differs.
                return hr == CRYPT_E_REVOKED ? CRYPT_E_REVOKED : CRYPT_E_NO_REVOCATION_CHECK;
            }
        }
    }
    return S_OK;
}

}  // namespace Client
}  // namespace OCSP
}  // namespace PKI
}  // namespace Trovane

// Whether the administrator authorised this responder certificate for any certificate. Nothing
// raised crosses into the C caller: a certificate or list that cannot be read is not authorised.
extern "C" BOOL IsOCSPAuthorized(PCCERT_CONTEXT cert) {
    using namespace Trovane::PKI::OCSP::Client;
    try {
        if (cert == nullptr) {
            return FALSE;
        }
        std::wstring thumbprint = ThumbprintText(cert);
        bool result = IsAuthorizedThumbprint(thumbprint);
        OCSP_TRACE(
            "Check OCSP operator certificate %S against AuthorizedOCSPs policy, result: %s \n",
            thumbprint.c_str(), result ? "true" : "false");
        return result ? TRUE : FALSE;
    } catch (...) {
        // FALSE only withholds the administrator's grant: the responder can still qualify as the
        // CA itself or as its delegate.
        return FALSE;
    }
}
