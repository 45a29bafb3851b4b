// Building, checking against the administrator's policy and signing an OCSP request.
#include <cstring>

#include "common/oids.h"
#include "common/provider_lookup.h"
#include "common/win32_shims.h"
#include "ocsp/request_impl.h"
#include "support/work.h"
#include "util/capi_owner.h"
#include "util/secure.h"

namespace Trovane {

using namespace Trovane::ASN1;

// Turns the certificate identifiers, extensions and nonce held by a request object into its
// encoding. Sign drops an earlier encoding and calls MakeRequest, which validates the content,
// fills the message and, when given a certificate, hands it to SignRequest before encoding.
// SignRequest collects the certificates to send, opens the key and takes the signature algorithm
// from GetSignAlg. The result is kept in encoded, which also marks the work as done. The building
// functions do not call CheckPolicies: Ask runs it for the content, Approach for each address.
const char* GetSignAlg(unsigned long long hProv, PCCERT_CONTEXT cert) {
    ALG_ID keyAlg = CertOIDToAlgId(cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId);
    // The signature OID table is searched by pairs of hash and signing key algorithm, so a
    // key-exchange identifier has to become its signing counterpart or the lookup below finds
    // nothing.
    if (keyAlg == CALG_RSA_KEYX) {
        keyAlg = CALG_RSA_SIGN;
    } else if (keyAlg == CALG_DH_SF) {
        keyAlg = CALG_DSS_SIGN;
    }
    if (keyAlg == 0) {
        ATL::AtlThrow(NTE_BAD_ALGID);
    }
    PROV_ENUMALGS alg;
    DWORD flags = CRYPT_FIRST;
    for (;;) {
        // The call overwrites size with the length it returned, so it is set afresh on each pass.
        DWORD size = sizeof alg;
        if (!CryptGetProvParam((HCRYPTPROV)hProv, PP_ENUMALGS, (BYTE*)&alg, &size, flags)) {
            break;
        }
        flags = 0;
        ALG_ID hash = alg.aiAlgid;
        // The provider also lists ciphers and key algorithms; only those known as hashes go on to
        // the pairing.
        if (CryptFindOIDInfo(CRYPT_OID_INFO_ALGID_KEY, &hash, CRYPT_HASH_ALG_OID_GROUP_ID) ==
            nullptr) {
            continue;
        }
        ALG_ID pair[2] = {hash, keyAlg};
        PCCRYPT_OID_INFO info =
            CryptFindOIDInfo(CRYPT_OID_INFO_SIGN_KEY, pair, CRYPT_SIGN_ALG_OID_GROUP_ID);
        // The first hash that forms a known signature with this key wins, so the provider's
        // enumeration order decides. The OID string belongs to the system's table and must not be
        // freed by the caller.
        if (info != nullptr) {
            return info->pszOID;
        }
    }
    ATL::AtlThrow(NTE_BAD_ALGID);
}

namespace PKI {
namespace OCSP {
namespace Client {

namespace {

// Scheme values and the position of their deny flag.
const struct {
    CRequest::enumAuthTypes type;
    int slot;
} kSchemes[] = {{CRequest::authAnonymous, 0},
                {CRequest::authBasic, 1},
                {CRequest::authDigest, 2},
                {CRequest::authNTLM, 3},
                {CRequest::authNegotiate, 4}};

// A type that is not in kSchemes is not denied, whatever the flags say.
bool denied(const bool flags[5], int64_t type) {
    for (const auto& s : kSchemes) {
        if (flags[s.slot] && s.type == type) {
            return true;
        }
    }
    return false;
}

// A string shorter than the prefix simply compares unequal; the comparison is case-sensitive.
bool startsWith(const std::wstring& s, const wchar_t* prefix) {
    return s.compare(0, std::wcslen(prefix), prefix) == 0;
}

bool nonceLengthValid(long long n) {
    return n >= 0 && n <= 0xFFFF;
}

// The range test comes before the casts, so neither can truncate n. A length of 0 gives an empty
// blob without asking the provider.
Trovane::CBlob randomBytes(HCRYPTPROV prov, long long n) {
    if (!nonceLengthValid(n)) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    Trovane::CBlob bytes((size_t)n);
    if (n > 0 && !CryptGenRandom(prov, (DWORD)n, bytes.pbData())) {
        ATL::AtlThrowLastWin32();
    }
    return bytes;
}

}  // namespace

// With http false only the request's content is tested, with true only the addresses and
// authentication, which may change from one attempt to the next. A breach is thrown, and normal
// return means that this half passed.
void CRequest::Impl::CheckPolicies(bool http) {
    const CRequestPolicy& p = *policy;
    if (!http) {
        OCSP_TRACE("Checking policies...\n");
        if ((useNonce && p.DisableNonce) || (!useNonce && p.RequireNonce)) {
            ATL::AtlThrow(OCSP_E_EXTENSION_POLICY);
        }
        if (p.DisableUnsignedRequests && !isSigned()) {
            ATL::AtlThrow(OCSP_E_UNSIGNED_REFUSED);
        }
        if (p.DisableSignedRequests && isSigned()) {
            ATL::AtlThrow(OCSP_E_SIGNED_REFUSED);
        }
        if ((useAcceptableResponses && p.DisableAcceptResp) ||
            (!useAcceptableResponses && p.RequireAcceptResp)) {
            ATL::AtlThrow(OCSP_E_EXTENSION_POLICY);
        }
        OCSP_TRACE("Checking policies... OK.\n");
        return;
    }
    OCSP_TRACE("Checking HTTP policies...\n");
    const std::wstring& address = transport.address;
    const std::wstring& proxy = transport.proxyAddress;
    if (p.AllowedOCSPs.present && !p.AllowedOCSPs.contains(address)) {
        ATL::AtlThrow(OCSP_E_ADDRESS_DENIED);
    }
    // Tested after the allowed list, so an address on both lists is refused.
    if (p.DeniedOCSPs.present && p.DeniedOCSPs.contains(address)) {
        ATL::AtlThrow(OCSP_E_ADDRESS_DENIED);
    }
    if (p.AllowedProxies.present && !p.AllowedProxies.contains(proxy)) {
        ATL::AtlThrow(OCSP_E_ADDRESS_DENIED);
    }
    // The rows of Deny are 0 for an https responder, 1 for http, 2 for an https proxy and 3 for
    // http.
    if (startsWith(address, L"https://") && denied(p.Deny[0], transport.authType)) {
        ATL::AtlThrow(OCSP_E_AUTH_DENIED);
    }
    if (startsWith(address, L"http://") && denied(p.Deny[1], transport.authType)) {
        ATL::AtlThrow(OCSP_E_AUTH_DENIED);
    }
    if (startsWith(proxy, L"https://") && denied(p.Deny[2], transport.proxyAuthType)) {
        ATL::AtlThrow(OCSP_E_PROXY_AUTH_DENIED);
    }
    if (startsWith(proxy, L"http://") && denied(p.Deny[3], transport.proxyAuthType)) {
        ATL::AtlThrow(OCSP_E_PROXY_AUTH_DENIED);
    }
    OCSP_TRACE("Checking HTTP policies... OK.\n");
}

// Ask also calls this before any address is tried, so bad content fails early. The policy's nonce
// length matters only while a nonce is still to be generated.
void CRequest::Impl::checkContent() const {
    for (unsigned long i = 0; i < ids.size(); ++i) {
        if (ids[i].get_serialNumber().cbData() == 0) {
            OCSP_TRACE("CertID is not specified for request[%d]\n", (int)i);
            ATL::AtlThrow(CRYPT_E_NOT_FOUND);
        }
    }
    if (useNonce && nonce.empty() && !nonceLengthValid(policy->NonceLength)) {
        ATL::AtlThrow(E_INVALIDARG);
    }
}

void CRequest::Impl::MakeRequest(PCCERT_CONTEXT signerCert, enumCertToInclude include,
                                 wchar_t* pin) {
    // An existing encoding is kept: Ask calls this for each address and sends the same bytes every
    // time, and a request encoded by Sign is not replaced by an unsigned one.
    if (!encoded.empty()) {
        return;
    }
    OCSP_TRACE("Making request...\n");
    checkContent();
    CRequestMessage message;
    OCSP_TRACE("Filling SRs...\n");
    CSingleRequestList list;
    for (unsigned long i = 0; i < ids.size(); ++i) {
        CSingleRequest single{CReqCert(ids[i])};
        CExtensions ext;
        // The extension maps are keyed by the position in ids, so an entry belongs to the
        // certificate at that index.
        auto add = singleAdditional.find(i);
        if (add != singleAdditional.end()) {
            for (const CExtension& e : add->second) {
                ext.push_back(e);
            }
        }
        auto crl = crlLocators.find(i);
        if (crl != crlLocators.end()) {
            ext.push_back(CExtension(crl->second, false));
        }
        auto hist = historical.find(i);
        if (hist != historical.end()) {
            ext.push_back(CExtension(hist->second, true));
        }
        auto loc = serviceLocators.find(i);
        if (loc != serviceLocators.end()) {
            ext.push_back(CExtension(loc->second, false));
        }
        // The field is left out when there is nothing to put in it, as the standard allows no
        // empty extension list.
        if (!ext.empty()) {
            single.put_singleRequestExtensions(&ext);
        }
        list.push_back(single);
    }
    message.put_requestList(list);
    OCSP_TRACE("Filling extensions...\n");
    // Generated once and kept in the member: a later re-encoding carries the same value, and
    // Exchange matches the response against it.
    if (useNonce && nonce.empty()) {
        if (provider == 0) {
            provider = TRVGetAnyCSP();
        }
        nonce = toOctetString(randomBytes(provider, policy->NonceLength));
    }
    // Works on a copy, so that the nonce and response types added below do not pile up in the
    // member when the request is encoded again.
    CExtensions ext = additional;
    if (useNonce) {
        ext.push_back(CExtension(CExtNonce(nonce), false));
    }
    if (useAcceptableResponses) {
        CStringList types{CStringProxy(kOidOcspBasic)};
        ext.push_back(CExtension(CExtAcceptableResponses(types), false));
    }
    if (!ext.empty()) {
        message.put_requestExtensions(&ext);
    }
    // The signature covers the request list and extensions, so both must be complete by now.
    if (signerCert != nullptr) {
        SignRequest(&message, signerCert, include, pin);
    }
    OCSP_TRACE("Encoding request...\n");
    // Assigned only at the end: if signing or encoding throws, encoded stays empty and the next
    // call starts over.
    encoded = message.encode();
    trv::work::Count(trv::work::Event::kOcspRequestsEncoded);
    OCSP_TRACE("Making request... OK.\n");
}

void CRequest::Impl::Sign(PCCERT_CONTEXT signerCert, enumCertToInclude include, wchar_t* pin) {
    if (isSigned()) {
        ATL::AtlThrow(OCSP_E_REQUEST_STATE);
    }
    // MakeRequest takes a null certificate as a wish for an unsigned request, so null has to be
    // stopped here.
    if (signerCert == nullptr) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    // An encoding made before (by Export or an import) was unsigned: it is made again, signed,
    // with the same nonce, so that Sign never leaves an unsigned request behind.
    encoded.clear();
    MakeRequest(signerCert, include, pin);
}

void CRequest::Impl::SignRequest(CRequestMessage* message, PCCERT_CONTEXT signerCert,
                                 enumCertToInclude include, wchar_t* pin) {
    OCSP_TRACE("Signing request...\n");
    Trovane::CBlob subject(signerCert->pCertInfo->Subject.pbData,
                           signerCert->pCertInfo->Subject.cbData);
    message->put_requestorName(&subject);
    long long choice = include;
    if (include == certsFromPolicy) {
        // The casts read the low 32 bits as signed, so a policy value of 0xFFFFFFFF becomes -1,
        // which like 0 attaches no certificates.
        choice = (int32_t)(uint32_t)policy->CertsToInclude;
    }
    std::vector<ATL2::CCertContext> chosen;
    if (choice != 0 && choice != -1) {
        chosen.emplace_back();
        chosen.back().AttachCopy(signerCert);
        if (choice == 2 || choice == 3) {
            ATL2::CCertChainContext chain =
                BuildChain(signerCert, nullptr, CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE);
            if (chain->cChain > 0) {
                const CERT_SIMPLE_CHAIN* s = chain->rgpChain[0];
                // Element 0 is the signer, already added. In a chain of four, choice 3 gives last
                // = 3 and adds elements 1 and 2; choice 2 gives last = 2 and adds element 1 only.
                // Shorter chains than need add nothing beyond the signer.
                DWORD need = choice == 3 ? 3 : 4;
                if (s->cElement >= need) {
                    DWORD last = s->cElement - (choice == 3 ? 1 : 2);
                    for (DWORD e = 1; e < last; ++e) {
                        chosen.emplace_back();
                        chosen.back().AttachCopy(s->rgpElement[e]->pCertContext);
                    }
                }
            }
        }
    }
    Trovane::CBlobList certList;
    for (const ATL2::CCertContext& c : chosen) {
        certList.push_back(Trovane::CBlob(c->pbCertEncoded, c->cbCertEncoded));
        ATL2::CCertContext copy = DetachedCopy(c);
        if (requestCerts.IsEmpty()) {
            ATL::AtlThrow(E_FAIL);
        }
        // With this disposition a certificate already in the store is no error; the existing one
        // is kept.
        if (!CertAddCertificateContextToStore(requestCerts, copy, CERT_STORE_ADD_USE_EXISTING,
                                              nullptr)) {
            ATL::AtlThrowLastWin32();
        }
    }
    HCRYPTPROV prov = 0;
    DWORD keySpec = 0;
    BOOL mustFree = FALSE;
    if (!CryptAcquireCertificatePrivateKey(signerCert, CRYPT_ACQUIRE_USE_PROV_INFO_FLAG, nullptr,
                                           &prov, &keySpec, &mustFree)) {
        ATL::AtlThrowLastWin32();
    }
    // When mustFree is false the handle belongs to the certificate context, and releasing it here
    // would take it from its owner; the guard then holds 0.
    Trovane::unique_prov release(mustFree ? prov : 0);
    if (pin != nullptr) {
        std::string narrow = tostring(pin);
        BOOL ok = CryptSetProvParam(prov, PP_SIGNATURE_PIN, (const BYTE*)narrow.c_str(), 0);
        // Wiped before the result is tested, so the narrow copy is also cleared when setting the
        // PIN failed.
        Trovane::wipe(narrow);
        if (!ok) {
            ATL::AtlThrowLastWin32();
        }
    }
    const char* oid = GetSignAlg(prov, signerCert);
    message->sign(prov, keySpec, CAlgorithmIdentifierEx(oid), &certList);
    // Recorded only once sign has returned, so a failed attempt leaves the earlier value.
    signatureAlgorithm = oid;
    if (signer.IsEmpty()) {
        signer.AttachCopy(signerCert);
    }
    OCSP_TRACE("Signing request... OK.\n");
}

}  // namespace Client
}  // namespace OCSP
}  // namespace PKI
}  // namespace Trovane
