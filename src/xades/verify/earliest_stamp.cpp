// The time-stamps of a XAdES signature: decoding, the evidence of each token, and the choice of the
// earliest valid one.
#include "xades/verify/earliest_stamp.h"

#include <libxml/tree.h>
#include <xmlsec/strings.h>
#include <xmlsec/xmltree.h>

#include <boost/shared_ptr.hpp>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "asn1/attribute.h"
#include "atl/atlexcept.h"
#include "cades/verify/verify.h"
#include "cades_para.h"
#include "common/last_error.h"
#include "common/provider_lookup.h"
#include "tsp/client.h"
#include "util/datetime.h"
#include "validation/checks/stamp_authority.h"
#include "validation/engine/interfaces.h"
#include "validation/engine/process.h"
#include "validation/engine/signature_policy.h"
#include "validation/evidence/cades_refs.h"
#include "validation/evidence/evidenced.h"
#include "validation/evidence/extraction.h"
#include "validation/evidence/initial.h"
#include "validation/evidence/referenced.h"
#include "xades/private.h"
#include "xades/props/props_values.h"
#include "xades/props/props_walk.h"
#include "xades/verify/verify_one.h"
#include "xades/xml/xml_c14n.h"
#include "xades/xml/xml_document.h"
#include "xades/xml/xml_libs.h"

using Trovane::CBlob;

namespace {

// The digest of the time-stamped data with the token's imprint algorithm; empty on failure.
CBlob CalculateTimeStampImprint(const std::string& data, ALG_ID algorithm) {
    // The lookup only tells whether the identifier names a registered hash algorithm. One that is
    // not found is replaced by SHA-1, and the caller's comparison with the token's imprint still
    // decides whether the candidate goes on.
    if (CryptFindOIDInfo(CRYPT_OID_INFO_ALGID_KEY, &algorithm, CRYPT_HASH_ALG_OID_GROUP_ID) ==
        nullptr) {
        algorithm = CALG_SHA1;
    }
    HCRYPTPROV provider = 0;
    // A throw while acquiring the provider is turned into a zero handle, so the single check below
    // covers both a throw and a zero return, and the caller sees an empty digest instead of an
    // exception.
    try {
        provider = Trovane::TRVGetDefaultCSPThrow(algorithm, 0);
    } catch (...) {
        provider = 0;
    }
    if (provider == 0) {
        XTRACE("Error: GetEarliestStamp() hProv can't attach.\n");
        return CBlob();
    }
    CBlob digest;
    HCRYPTHASH hash = 0;
    if (!CryptCreateHash(provider, algorithm, 0, 0, &hash)) {
        XTRACE("Error: GetEarliestStamp() error in CryptCreateHash(). GetLastError=0x%08x\n",
               static_cast<unsigned>(CSP_GetLastError()));
    } else {
        // The size is asked for first and the value second. The first HP_HASHVAL query also
        // finishes the hash object, so all data must have been fed in before it; CryptHashData
        // fails afterwards.
        DWORD size = 0;
        if (!CryptHashData(hash, reinterpret_cast<const BYTE*>(data.data()),
                           static_cast<DWORD>(data.size()), 0)) {
            XTRACE("Error: GetEarliestStamp() error in CryptHashData(). GetLastError=0x%08x\n",
                   static_cast<unsigned>(CSP_GetLastError()));
        } else if (!CryptGetHashParam(hash, HP_HASHVAL, nullptr, &size, 0) || size == 0) {
            XTRACE(
                "Error: GetEarliestStamp() error in CryptGetHashParam() when obtain hash size. "
                "GetLastError=0x%08x\n",
                static_cast<unsigned>(CSP_GetLastError()));
        } else {
            CBlob value(size);
            if (!CryptGetHashParam(hash, HP_HASHVAL, value.pbData(), &size, 0) || size == 0) {
                XTRACE(
                    "Error: GetEarliestStamp() error in CryptGetHashParam() when obtain hash. "
                    "GetLastError=0x%08x\n",
                    static_cast<unsigned>(CSP_GetLastError()));
            } else {
                // The second call writes back the number of bytes it really produced, and the blob
                // is cut to that. For SHA-256 both calls report 32 and the length stays the same.
                // The digest is assigned only here, so each earlier failure leaves it empty.
                value.resize(size);
                digest = value;
            }
        }
        // The hash object belongs to the provider context, so it is destroyed before the context
        // is released below. Both steps are also reached after a hashing error.
        CryptDestroyHash(hash);
    }
    CryptReleaseContext(provider, 0);
    return digest;
}

// S_OK with result set to a copy of the earliest valid candidate; E_INVALIDARG for an empty
// candidate list; a negative chain-validation code at once; raises E_INVALIDARG when no
// candidate is valid.
HRESULT GetEarliestStamp(const XadesStampContext& context, bool sigAndRefs,
                         std::list<xmlNode*>& candidates, std::list<xmlNode*>& covered,
                         Trovane::CDateTime* validationTime, const StampChainValidation& how,
                         Trovane::PKI::TSP::Client::CStamp& result) {
    // The document, evidence, reference and value pointers of the context are dereferenced here or
    // further down without a check, so the caller must have set them all.
    CXMLDocPtrEx& document = *context.document;
    xmlNode* signature = context.signature;
    _CADES_PROXY_PARA* proxyPara = context.proxyPara;
    ReferencedValidationData* signatureEvidence = context.evidence;
    const boost::shared_ptr<SignaturePolicy>& policy = context.policy;
    Trovane::PKI::CAdES::CCompleteCertificateRefs* certRefs = context.certRefs;
    Trovane::PKI::CAdES::CCompleteRevocationRefs* revRefs = context.revRefs;
    Trovane::ASN1::CCertificateValues* certValues = context.certValues;
    Trovane::PKI::CAdES::CRevocationValues* revValues = context.revValues;
    const unsigned int flags = context.flags;
    XTRACE("GetEarliestStamp() finding timestamp...\n");
    if (candidates.empty()) {
        XTRACE("Error: GetEarliestStamp() valid timestamp(s) not found.\n");
        return E_INVALIDARG;
    }
    // Holds a separate copy of the best stamp so far, because the loop's own stamp object ends
    // with each pass. It stays null until a candidate has passed all the checks.
    std::unique_ptr<Trovane::PKI::TSP::Client::CStamp> chosen;
    for (xmlNode* candidate : candidates) {
        Trovane::PKI::TSP::Client::CStamp stamp;
        bool decoded = false;
        // An ATL exception from decoding costs only this candidate, and the loop goes on with the
        // next. Exceptions of other types are not caught and leave the function.
        try {
            decoded = DecodeTimestamp(candidate, stamp);
        } catch (const ATL::CAtlException& e) {
            XTRACE("Error: GetEarliestStamp() the token does not import, m_hr=0x%08x\n",
                   static_cast<unsigned>(e.m_hr));
            decoded = false;
        }
        if (!decoded) {
            XTRACE("Error: GetEarliestStamp() invalid timestamp encoding, try next.\n");
            continue;
        }
        xmlNode* method =
            xmlSecFindChild(candidate, xmlSecNodeCanonicalizationMethod, xmlSecDSigNs);
        std::string methodUri;
        if (method == nullptr) {
            // The element is optional; without it the time-stamped data is canonicalised with
            // Canonical XML 1.0 (omits comments).
            methodUri = reinterpret_cast<const char*>(xmlSecHrefC14N);
        } else {
            // xmlGetProp returns an allocated copy, so the text is moved into the string before it
            // is freed. A method element without the attribute gives an empty string, which
            // reaches the canonicalizer below as a null algorithm and not as the Canonical XML 1.0
            // default used when the element is absent.
            xmlChar* uri = xmlGetProp(method, BAD_CAST "Algorithm");
            methodUri = uri != nullptr ? reinterpret_cast<const char*>(uri) : "";
            xmlFree(uri);
        }
        if (!methodUri.empty()) {
            XTRACE("OK: GetEarliestStamp() timestamp canonicalization algorithm: %s\n",
                   methodUri.c_str());
        }
        std::string data;
        bool canonical = true;
        // The canonical forms are joined in list order with nothing between them: outputs of 120
        // and 80 bytes give 200 bytes to hash. A different order of the covered nodes changes the
        // digest and makes the imprint comparison fail. One node that can't be canonicalized
        // rejects the candidate.
        for (xmlNode* element : covered) {
            ATL::CStringA text;
            if (!CanonicalizeXmlNode(element, document.GetHandle(),
                                     methodUri.empty() ? nullptr : BAD_CAST methodUri.c_str(),
                                     text)) {
                canonical = false;
                break;
            }
            data.append(text.GetString(), static_cast<size_t>(text.GetLength()));
        }
        if (!canonical) {
            XTRACE("Error: GetEarliestStamp() can't find canonicalize node.\n");
            continue;
        }
        XTRACE("GetEarliestStamp() checking timestamp imprint...\n");
        // The digest is worked out anew for each candidate, since both the canonicalization method
        // and the hash algorithm come from the time-stamp itself.
        CBlob digest = CalculateTimeStampImprint(data, stamp.get_DataHashAlg());
        if (digest.empty()) {
            XTRACE("Error: GetEarliestStamp() CalculateTimeStampImprint() failed.\n");
            continue;
        }
        unsigned long imprintSize = 0;
        stamp.get_DataHash(nullptr, &imprintSize);
        CBlob imprint(imprintSize);
        stamp.get_DataHash(imprint.pbData(), &imprintSize);
        // The lengths are compared first, so memcmp runs only when both buffers hold the same
        // number of bytes. A 20-byte imprint against a 32-byte digest is rejected without reading
        // either.
        if (imprintSize != digest.cbData() ||
            std::memcmp(imprint.pbData(), digest.pbData(), digest.cbData()) != 0) {
            XTRACE("Error: GetEarliestStamp() hashes not match.\n");
            continue;
        }

        // The stamp is exported back to its encoded form because the evidence extraction below
        // works on a CryptoAPI message handle. Failing to open or fill that message returns from
        // the whole function, unlike the checks above, which move on to the next candidate.
        unsigned long derSize = 0;
        stamp.Export(nullptr, &derSize);
        std::vector<unsigned char> der(derSize);
        stamp.Export(der.data(), &derSize);
        HCRYPTMSG raw = CryptMsgOpenToDecode(ATL2::kDefaultEncoding, 0, 0, 0, nullptr, nullptr);
        if (raw == nullptr) {
            return trv::hresult_of_last_error();
        }
        ATL2::CCryptMsg message(raw);
        // The whole token goes in with one call, so the final flag is TRUE; no further data may be
        // added to the message after it.
        if (!CryptMsgUpdate(message, der.data(), static_cast<DWORD>(derSize), TRUE)) {
            return trv::hresult_of_last_error();
        }

        // Each candidate gets its own policy object, which takes over the signature's trust points
        // when there are any. It is declared before the evidence extracted with it, so it is
        // destroyed after that evidence.
        SignaturePolicy stampPolicy(1);
        if (signatureEvidence->trustPoints != nullptr &&
            signatureEvidence->trustPoints != &stampPolicy.signerTrustPoints) {
            stampPolicy.signerTrustPoints = *signatureEvidence->trustPoints;
        }
        // The signature's references name certificates its values carry: a long form hands
        // them on to every time-stamp's extraction.
        HCERTSTORE handedOn = (sigAndRefs || policy->tspRevReq != SignaturePolicy::noCheck ||
                               signatureEvidence->valuesRequired)
                                  ? signatureEvidence->allCerts.GetHandle()
                                  : nullptr;
        // The token's own evidence attributes, then the signature's properties.
        unsigned int stage = 0;
        // The four lists are dereferenced here, so none of the pointers may be null, even when the
        // signature carries no such properties.
        const ExtraEvidence signatureLists{*certRefs, *revRefs, *certValues, *revValues};
        std::unique_ptr<ReferencedValidationData> evidence = ExtractReferencedValidationData(
            {message.GetHandle()}, 0, stage, handedOn, stampPolicy, true, 0, &signatureLists);
        // The token's evidence is held to the same demands as the signature's, so both flags are
        // copied before the authority check uses the evidence.
        evidence->valuesRequired = signatureEvidence->valuesRequired;
        evidence->refsRequired = signatureEvidence->refsRequired;

        XTRACE("GetEarliestStamp() building timestamp certificate chain...\n");
        ATL2::CCertStore chainStore =
            BuildStampChainStore(&document, signature, nullptr, stamp.get_Certificates());
        ATL2::CCertStore evidenceStore;
        evidenceStore.AttachWeak(evidence->restrictedOther());
        // The certificate of the authority is looked up with two stores: the one from the
        // extracted evidence, then the one built from the document and the token's own
        // certificates.
        void* stores[2] = {evidenceStore.GetHandle(), chainStore.GetHandle()};
        ATL2::CCertContext authority;
        authority.AttachCopy(stamp.get_TSACertificate(stores, 2));  // the stamp keeps its own
        if (authority.IsEmpty()) {
            XTRACE("Error: GetEarliestStamp() can't find certificate.\n");
            continue;
        }
        XTRACE("OK: GetEarliestStamp() timestamp certificate found.\n");

        CEvidencedValidation source;
        // The source and the sink both work on this one evidence object through a raw pointer,
        // while the unique_ptr keeps ownership. It must therefore stay alive until
        // CheckStampAuthority has returned.
        source.referencedData = evidence.get();
        source.additionalStore = chainStore;
        source.proxyPara = proxyPara;
        source.flags = flags;
        CEvidenceMatch sink(evidence.get());
        XTRACE("GetEarliestStamp() validating timestamp certificate chain...\n");
        // The settings arrive as a const reference, so a copy is made to take the request flag of
        // the context.
        StampChainValidation chain = how;
        chain.requestFlag = context.requestFlag;
        StampAuthorityVerdict verdict = CheckStampAuthority(
            chain, source, sink, authority, stamp, *validationTime, StampTokenRule::badSignature);
        // The two halves of the verdict act differently. Any chain result other than S_OK ends the
        // search, even if an earlier candidate was already chosen, while a bad token result only
        // skips this candidate.
        if (verdict.chain != S_OK) {
            return verdict.chain;
        }
        XTRACE("OK: GetEarliestStamp() timestamp certificate verified.\n");
        if (verdict.token != S_OK) {
            XTRACE("Error: GetEarliestStamp() can't verify timestamp certificate.\n");
            continue;
        }
        XTRACE("OK: GetEarliestStamp() timestamp verified.\n");
        // The comparison is strict, so of two stamps with the same time the first in the list is
        // kept. With times 10:05, 10:02 and 10:02, the second replaces the first and the third
        // changes nothing.
        if (!chosen || stamp.get_Time() < chosen->get_Time()) {
            chosen.reset(new Trovane::PKI::TSP::Client::CStamp(stamp));
        }
    }
    // Here E_INVALIDARG is thrown, whereas an empty candidate list returns the same code. Neither
    // of the two functions below catches it, so their callers must be ready for both.
    if (!chosen) {
        XTRACE("Error: GetEarliestStamp() Can't find valid timestamp.\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    result = *chosen;
    XTRACE("GetEarliestStamp() timestamp found.\n");
    return S_OK;
}

}  // namespace

// Runs the search with default chain settings and with the signature's certificate store handed on
// to every token, whatever the policy says. The time is written only on a success code; otherwise
// the caller's value is left alone.
HRESULT ValidateSigAndRefsTimeStamps(XadesStampContext& context, std::list<xmlNode*>& candidates,
                                     std::list<xmlNode*>& covered, Trovane::CDateTime& now,
                                     Trovane::CDateTime& time) {
    Trovane::PKI::TSP::Client::CStamp result;
    HRESULT hr =
        GetEarliestStamp(context, true, candidates, covered, &now, StampChainValidation(), result);
    if (SUCCEEDED(hr)) {
        time = result.get_Time();
    }
    return hr;
}

// Unlike the function above, this one puts the signature policy into the chain settings, and the
// policy helps decide whether the signature's certificates are handed on, so context.policy must
// not be null. The settings borrow the raw pointer, and the context keeps the policy alive during
// the call. Time and accuracy are written together, from the same stamp, only on a success code.
HRESULT ValidateSignatureTimeStamps(XadesStampContext& context, std::list<xmlNode*>& candidates,
                                    std::list<xmlNode*>& covered,
                                    Trovane::CDateTime& validationTime, Trovane::CDateTime& time,
                                    long& accuracy) {
    StampChainValidation how;
    how.policy = context.policy.get();
    Trovane::PKI::TSP::Client::CStamp result;
    HRESULT hr =
        GetEarliestStamp(context, false, candidates, covered, &validationTime, how, result);
    if (SUCCEEDED(hr)) {
        time = result.get_Time();
        accuracy = result.get_Accuracy();
    }
    return hr;
}
