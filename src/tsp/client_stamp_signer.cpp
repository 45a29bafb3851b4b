// The signer of a time-stamp token: the certificate its signing-certificate reference or its
// signer identifier names, the token's signature and fields checked against it, and the chain of
// that certificate validated at genTime; and the content-type match of a signed message.
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>

#include "asn1/attribute.h"
#include "asn1/signing_cert_id.h"
#include "common/chain_policies.h"
#include "common/oids.h"
#include "support/work.h"
#include "trovane_chain_policies.h"
#include "tsp/client_stamp_impl.h"
#include "tsp/tsp_trace.h"
#include "win32/last_error.h"

namespace Trovane {
namespace PKI {
namespace TSP {
namespace Client {

namespace {

// The blob covers the whole DER certificate, signature included, which is what a certificate hash
// in a signing-certificate reference is taken over.
Trovane::CBlob encodingOf(PCCERT_CONTEXT cert) {
    return Trovane::CBlob(cert->pbCertEncoded, cert->cbCertEncoded);
}

// Lengths are compared first, so memcmp runs only on equal sizes and cannot read past the shorter
// encoding.
bool sameEncoding(PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
    return a->cbCertEncoded == b->cbCertEncoded &&
           std::memcmp(a->pbCertEncoded, b->pbCertEncoded, a->cbCertEncoded) == 0;
}

// Whether the certificate is the one the signing-certificate reference names (its hash).
bool namedById(const ASN1::COtherCertID& id, PCCERT_CONTEXT cert) {
    // One count per certificate hashed, so a search through a store counts each candidate it
    // tries.
    trv::work::Count(trv::work::Event::kStampAuthorityHashes);
    return ASN1::OtherCertIDMatches(id, encodingOf(cert));
}

// Whether value is an OBJECT IDENTIFIER in DER whose dotted text is exactly `dotted`.
bool derOidNamed(const CRYPT_ATTR_BLOB& value, const char* dotted) {
    ASN1TagInfo header;
    ASN1OBJID arcs;
    // Eleven characters for each arc leave room for ten digits, as in 4294967295, and a dot; the
    // last one is for the terminator.
    char text[ASN_K_MAXSUBIDS * 11 + 1];
    return value.cbData != 0 && value.pbData[0] == 0x06 &&
           rtReadDerHeader(value.pbData, value.cbData, &header) == ASN_OK &&
           header.totalLength == value.cbData &&
           rtOidDecode(value.pbData + header.headerLength, header.contentLength, &arcs) == ASN_OK &&
           rtOidToText(&arcs, text, sizeof text) > 0 && std::strcmp(text, dotted) == 0;
}

}  // namespace

// Compares the content type stated in the signed attributes with inner, the dotted OID of the
// content. acceptMissing decides the result only when the lookup finds no attribute; an attribute
// that is found but names another type gives false whatever the flag says.
bool contentTypeAttributeNames(const CRYPT_ATTRIBUTES* attributes, const char* inner,
                               bool acceptMissing) {
    const CRYPT_ATTRIBUTE* attribute =
        FindOneInstanceSingleValueAttr(attributes, ASN1::kOidContentType);
    if (attribute == nullptr) {
        return acceptMissing;
    }
    const CRYPT_ATTR_BLOB& bytes = attribute->rgValue[0];
    // A value in DER that names inner is read without the attribute's decoder; any other value
    // is the decoder's to judge.
    if (derOidNamed(bytes, inner)) {
        return true;
    }
    ASN1::CAttrContentType value(Trovane::CBlob(bytes.pbData, bytes.cbData));
    return std::strcmp(inner, value.get_contentType()) == 0;
}

namespace {

// The chain's own verdict where it does not lead soundly to a trusted root. Time validity is the
// policy's to judge, at genTime, and revocation the caller's: neither is looked at here.
HRESULT chainTrustError(PCCERT_CHAIN_CONTEXT chain) {
    // The groups are tested in order and the first hit decides, so a chain with several faults
    // reports one code. With the bits for a bad signature (0x8) and an untrusted root (0x20) both
    // set, e is 0x28 and the result is TRUST_E_CERT_SIGNATURE. A chain whose only bit is the one
    // for time validity (0x1) passes through to S_OK.
    DWORD e = chain->TrustStatus.dwErrorStatus;
    if (e & CERT_TRUST_IS_NOT_SIGNATURE_VALID) {
        return TRUST_E_CERT_SIGNATURE;
    }
    if (e & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_EXPLICIT_DISTRUST)) {
        return CERT_E_UNTRUSTEDROOT;
    }
    if (e & (CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_CYCLIC)) {
        return CERT_E_CHAINING;
    }
    if (e & CERT_TRUST_INVALID_BASIC_CONSTRAINTS) {
        return TRUST_E_BASIC_CONSTRAINTS;
    }
    if (e &
        (CERT_TRUST_INVALID_NAME_CONSTRAINTS | CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT |
         CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT | CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT |
         CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT)) {
        return CERT_E_INVALID_NAME;
    }
    if (e & CERT_TRUST_INVALID_POLICY_CONSTRAINTS) {
        return CERT_E_INVALID_POLICY;
    }
    if (e & (CERT_TRUST_INVALID_EXTENSION | CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT)) {
        return CERT_E_CRITICAL;
    }
    return S_OK;
}

// The user's read-only "AddressBook", or an empty holder when it cannot be opened.
ATL2::CCertStore addressBook() {
    ATL2::CCertStore store;
    // The result of Open is not looked at here; callers test IsEmpty before they search the store.
    store.Open(CERT_STORE_PROV_SYSTEM_W, 0, 0,
               CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, L"AddressBook");
    return store;
}

}  // namespace

// Settles which certificate the token's signing-certificate reference names and leaves it in
// authority, with authorityById set. The order is the given certificate, the token's own
// certificates, the caller's stores, then the address book. A given certificate the reference does
// not name is no error: the search simply goes on. The method is const but updates signerCertId,
// authority and authorityById, which later calls reuse. Failures, exceptions from the search
// included, come back as an HRESULT.
HRESULT CStamp::Impl::FindBySigningCertAttr(PCCERT_CONTEXT given, void** stores,
                                            unsigned long storeCount) const {
    CTraceContextScope scope(tsp_db_ctx);
    HRESULT hr = OpenMessage();
    if (FAILED(hr)) {
        return hr;
    }
    // The reference is read once and kept for later calls. It comes from the attributes already at
    // hand if there are some, otherwise from the message.
    if (signerCertId == nullptr) {
        // Declared outside the inner block because attributes may point into it until
        // GetSignerCertIdEx has finished reading.
        ATL::CStringA buffer;
        const CRYPT_ATTRIBUTES* attributes = SignedAsRead();
        if (attributes == nullptr) {
            trv::work::Count(trv::work::Event::kStampAttributeReads);
            hr = message.GetParam(CMSG_SIGNER_AUTH_ATTR_PARAM, 0, buffer);
            if (FAILED(hr)) {
                return hr;
            }
            attributes = reinterpret_cast<const CRYPT_ATTRIBUTES*>(buffer.GetString());
        }
        try {
            signerCertId = std::make_shared<const ASN1::COtherCertID>(
                GetSignerCertIdEx(attributes, true, false));
        } catch (...) {
            return hresultOf(std::current_exception());
        }
    }
    // A shared copy keeps the reference alive for the rest of the call, whatever happens to the
    // member.
    const std::shared_ptr<const ASN1::COtherCertID> id = signerCertId;
    // A reference that carries the sha1Hash form ends here, before any certificate is compared,
    // even a given one. VerifyCertificate reacts to this failure by turning to FindBySignerId.
    if (id->get_otherCertHash().get_sha1Hash() != nullptr) {
        return CRYPT_E_NOT_FOUND;
    }
    try {
        // The certificate the reference named already (the search before a verification found
        // it): the same bytes match the same reference.
        if (given != nullptr && authorityById && !authority.IsEmpty() &&
            sameEncoding(authority, given)) {
            return S_OK;
        }
        if (given != nullptr && namedById(*id, given)) {
            if (authority.IsEmpty() ||
                !CertCompareCertificate(kEncoding, authority->pCertInfo, given->pCertInfo)) {
                authority.AttachCopy(given);
            }
            authorityById = true;
            return S_OK;
        }
        // Takes the first certificate in the store that matches and can be detached; a match that
        // cannot be detached is passed over and the enumeration continues.
        auto searchIn = [&](HCERTSTORE store) -> bool {
            PCCERT_CONTEXT c = nullptr;
            // Each call frees the context passed in as the previous one, so c needs no release
            // while the loop runs on, including on continue.
            while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
                bool matches = false;
                try {
                    matches = namedById(*id, c);
                } catch (...) {
                    matches = false;  // a certificate that cannot be hashed names no one
                }
                if (!matches) {
                    continue;
                }
                ATL2::CCertContext found;
                found.AttachCopy(c);
                if (SUCCEEDED(found.DetachFromStore())) {
                    // Leaving the loop early means no further enumeration call will free c, so it
                    // is released here; found holds its own reference.
                    CertFreeCertificateContext(c);
                    authority = found;
                    authorityById = true;
                    return true;
                }
            }
            return false;
        };
        if (searchIn(certificates)) {
            return S_OK;
        }
        // A null array is allowed whatever storeCount says, and null entries are skipped.
        for (unsigned long i = 0; stores != nullptr && i < storeCount; ++i) {
            if (stores[i] != nullptr && searchIn(static_cast<HCERTSTORE>(stores[i]))) {
                return S_OK;
            }
        }
        ATL2::CCertStore book = addressBook();
        if (!book.IsEmpty() && searchIn(book)) {
            return S_OK;
        }
    } catch (...) {
        return hresultOf(std::current_exception());
    }
    return CRYPT_E_NOT_FOUND;
}

// Looks up the certificate by the signer identifier in the message, without using the
// signing-certificate reference. It therefore clears authorityById, which makes a later
// FindBySigningCertAttr check the hash. The stores are tried in the same order as there.
HRESULT CStamp::Impl::FindBySignerId(void** stores, unsigned long storeCount) const {
    HRESULT hr = OpenMessage();
    if (FAILED(hr)) {
        return hr;
    }
    ATL::CStringA buffer;
    hr = message.GetParam(CMSG_SIGNER_CERT_ID_PARAM, 0, buffer);
    if (FAILED(hr)) {
        return hr;
    }
    // The CERT_ID and the blobs it points to lie inside buffer, which must live until the last
    // search is done.
    const CERT_ID* signerId = reinterpret_cast<const CERT_ID*>(buffer.GetString());
    auto searchIn = [&](HCERTSTORE store) -> HRESULT {
        PCCERT_CONTEXT c =
            CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_CERT_ID, signerId, nullptr);
        if (c == nullptr) {
            return CRYPT_E_NOT_FOUND;
        }
        ATL2::CCertContext found;
        found.Attach(c);
        HRESULT detached = found.DetachFromStore();
        if (SUCCEEDED(detached)) {
            authority = found;
            authorityById = false;
        }
        return detached;
    };
    hr = searchIn(certificates);
    // Only CRYPT_E_NOT_FOUND moves the search to the next store. Success ends it, and so does a
    // certificate that was found but could not be detached, whose error is returned.
    if (hr != CRYPT_E_NOT_FOUND) {
        return hr;
    }
    for (unsigned long i = 0; stores != nullptr && i < storeCount; ++i) {
        if (stores[i] != nullptr) {
            hr = searchIn(static_cast<HCERTSTORE>(stores[i]));
            if (hr != CRYPT_E_NOT_FOUND) {
                return hr;
            }
        }
    }
    ATL2::CCertStore book = addressBook();
    return book.IsEmpty() ? CRYPT_E_NOT_FOUND : searchIn(book);
}

// Checks the token itself: its signer, content type, signature, tsa name and critical extensions.
// The chain is left to VerifyCertificate. FindBySigningCertAttr has to come first because it sets
// the authority that the signature and the tsa name are checked against. Verdicts are returned as
// codes, while a message that cannot be opened throws.
HRESULT CStamp::Verify(PCCERT_CONTEXT certificate, char* criticalExtensions) const {
    const Impl& s = *m_impl;
    s.requireImported();
    HRESULT hr = s.FindBySigningCertAttr(certificate, nullptr, 0);
    if (FAILED(hr)) {
        return hr;
    }
    hr = s.OpenMessage();
    if (FAILED(hr)) {
        ATL::AtlThrow(hr);
    }
    // A token Import decoded has TSTInfo content (decode refuses any other) and its signed
    // attributes at hand.
    const CRYPT_ATTRIBUTES* signedAttributes = s.SignedAsRead();
    trv::work::Count(trv::work::Event::kStampAttributeReads, signedAttributes == nullptr ? 1 : 0);
    if (signedAttributes != nullptr
            ? !contentTypeAttributeNames(signedAttributes, kOidTstInfo, false)
            : !MatchEContentType(s.message, 0, kOidTstInfo, false)) {
        return E_FAIL;
    }
    // The shared pointer keeps the decoded token alive to the end of the method, since token and
    // the extensions read below refer into it. A token decoded here is not stored in the stamp.
    std::shared_ptr<const TSP::CToken> decoded = s.decoded;
    if (decoded == nullptr) {
        auto read = std::make_shared<TSP::CToken>();
        read->decode(s.token);  // the stamp's bytes, not a copy
        decoded = read;
    }
    const TSP::CToken& token = *decoded;
    if (!token.verify(s.authority.GetHandle())) {
        return NTE_BAD_SIGNATURE;
    }
    // The tsa field is optional, and an empty blob skips the comparison.
    if (!s.tsaBlob.empty() && !namesCertificate(s.tsaBlob, s.authority)) {
        return TSP_E_SIGNER_MISMATCH;  // the token names another authority than its signer
    }
    // criticalExtensions lists the critical extensions the caller accepts, as OIDs separated by
    // semicolons. Null accepts none and "*" accepts all; extensions not marked critical are passed
    // over.
    if (const ASN1::CExtensions* extensions = token.get_extensions()) {
        for (const ASN1::CExtension& e : *extensions) {
            if (!e.get_critical()) {
                continue;
            }
            if (criticalExtensions == nullptr) {
                return CERT_E_CRITICAL;
            }
            if (std::strcmp(criticalExtensions, "*") == 0) {
                continue;
            }
            // Semicolons around both strings make the search match whole OIDs only. With the list
            // "1.2.3;1.2.4", the OID 1.2 becomes ";1.2;" and is not found, while 1.2.4 is. Blanks
            // are not stripped, so "1.2.3; 1.2.4" does not accept 1.2.4.
            std::string list = ";" + std::string(criticalExtensions) + ";";
            std::string entry = ";" + std::string(e.get_extnID()) + ";";
            if (list.find(entry) == std::string::npos) {
                return CERT_E_CRITICAL;
            }
        }
    }
    return S_OK;
}

// Validates the signer's chain at the token's genTime. Verdicts on the certificate or its chain
// are returned; a certificate that cannot be found and platform calls that fail are thrown. The
// token's signature is not checked here, that is Verify's part.
HRESULT CStamp::VerifyCertificate(PCCERT_CONTEXT certificate, void** stores,
                                  unsigned long storeCount) const {
    CTraceContextScope scope(tsp_db_ctx);
    const Impl& s = *m_impl;
    PCCERT_CONTEXT cert = certificate;
    if (cert == nullptr) {
        // An authority held from an earlier call is used as it is, without a new search. Otherwise
        // the signer identifier is tried only after the signing-certificate reference has failed.
        if (s.authority.IsEmpty()) {
            s.requireImported();
            if (FAILED(s.FindBySigningCertAttr(nullptr, stores, storeCount)) &&
                FAILED(s.FindBySignerId(stores, storeCount))) {
                ATL::AtlThrow(CRYPT_E_NOT_FOUND);
            }
        }
        cert = s.authority;
    }
    s.requireImported();
    HRESULT opened = s.OpenMessage();
    if (FAILED(opened)) {
        ATL::AtlThrow(opened);
    }
    // The chain checked must be that of the certificate that signed this token.
    if (!CheckSignerCertId(s.message, 0, encodingOf(cert), true)) {
        TSP_TRACE("Signer certificate does not match authenticated attributes\n");
        return TSP_E_SIGNER_MISMATCH;
    }
    if (!s.tsaBlob.empty() && !namesCertificate(s.tsaBlob, cert)) {
        TSP_TRACE("The token names another authority than its signer\n");
        return TSP_E_SIGNER_MISMATCH;
    }
    // The collection lets the chain engine draw issuers from the token's certificates and the
    // caller's stores together. A store that cannot be added throws, so a chain is not built from
    // fewer stores than the caller named.
    ATL2::CCertStore collection;
    HRESULT hr = collection.Open(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
    if (FAILED(hr)) {
        ATL::AtlThrow(hr);
    }
    hr = collection.AddStoreToCollection(s.certificates, 0, 0);
    if (FAILED(hr)) {
        ATL::AtlThrow(hr);
    }
    for (unsigned long i = 0; stores != nullptr && i < storeCount; ++i) {
        if (stores[i] == nullptr) {
            continue;
        }
        ATL2::CCertStore member;
        hr = member.AttachWeak(static_cast<HCERTSTORE>(stores[i]));
        if (SUCCEEDED(hr)) {
            hr = collection.AddStoreToCollection(member, 0, 0);
        }
        if (FAILED(hr)) {
            ATL::AtlThrow(hr);
        }
    }
    ATL2::CCertContext subject;
    subject.AttachCopy(cert);
    if (subject.IsEmpty()) {
        ATL::AtlThrow(E_FAIL);
    }
    CERT_CHAIN_PARA chainPara{};
    chainPara.cbSize = sizeof(chainPara);
    PCCERT_CHAIN_CONTEXT raw = nullptr;
    // The null time makes the engine build the chain for the current time, not genTime. This is
    // why chainTrustError passes over time validity and the policy below gets genTime.
    if (!CertGetCertificateChain(nullptr, subject, nullptr, collection, &chainPara,
                                 CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT |
                                     CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE,
                                 nullptr, &raw)) {
        ATL::AtlThrowLastWin32();
    }
    ATL2::CCertChainContext chain(raw);
    s.requireImported();
    HRESULT trust = chainTrustError(chain);
    if (trust != S_OK) {
        TSP_TRACE("The authority's chain is not trusted: 0x%X\n", static_cast<unsigned>(trust));
        return trust;
    }
    // Comes before the policy call, which asks for one of Trovane's own policies by its
    // identifier.
    Trovane::InstallChainPolicies();
    FILETIME genTime = s.time.getFileTime();
    TRVPRIVATEKEY_USAGE_PERIOD_EXTRA_CERT_CHAIN_POLICY_PARA extra{};
    extra.cbSize = sizeof(extra);
    // extra holds a pointer to genTime, and policyPara one to extra, so all three must outlive the
    // policy call.
    extra.pKeyUsageVerifyTime = &genTime;
    CERT_CHAIN_POLICY_PARA policyPara{};
    policyPara.cbSize = sizeof(policyPara);
    policyPara.dwFlags = TRV_CHAIN_POLICY_TSP_EKU_NOT_SOLE_FLAG;
    policyPara.pvExtraPolicyPara = &extra;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof(status);
    // A false return means the policy could not be evaluated and throws. A true return only says
    // that it ran; its verdict is in status.dwError.
    if (!CertVerifyCertificateChainPolicy(TRV_CERT_CHAIN_POLICY_TIMESTAMP_SIGNING, chain,
                                          &policyPara, &status)) {
        TSP_TRACE("CertVerifyCertificateChainPolicy failed: 0x%X\n",
                  static_cast<unsigned>(CSP_GetLastError()));
        ATL::AtlThrowLastWin32();
    }
    if (status.dwError != 0) {
        TSP_TRACE("CertVerifyCertificateChainPolicy returned status.dwError = 0x%X\n",
                  static_cast<unsigned>(status.dwError));
        return static_cast<HRESULT>(status.dwError);
    }
    return S_OK;
}

}  // namespace Client
}  // namespace TSP
}  // namespace PKI

// Checks that the message's inner content type is the expected one and that the signer's
// content-type attribute agrees with it. A null or empty expectedContentType skips the first
// check, but the attribute must still name the inner type.
bool MatchEContentType(HCRYPTMSG message, DWORD signerIndex, const char* expectedContentType,
                       bool acceptMissingAttribute) {
    ATL2::CCryptMsg msg;
    msg.AttachCopy(message);
    ATL::CStringA contentType;
    HRESULT hr = msg.GetParam(CMSG_INNER_CONTENT_TYPE_PARAM, 0, contentType);
    if (FAILED(hr)) {
        ATL::AtlThrow(hr);
    }
    // The size the message reports for this parameter counts the terminating null. Cutting at
    // strlen drops it; otherwise a std::string holding it would never equal the expected text.
    std::string inner(contentType.GetString(), std::strlen(contentType.GetString()));
    if (expectedContentType != nullptr && *expectedContentType != 0 &&
        inner != expectedContentType) {
        return false;
    }
    // Passed in to back the attributes, so it has to stay in scope until they have been compared.
    ATL::CStringA buffer;
    const CRYPT_ATTRIBUTES* attributes = ExtractSignedAttributes(msg, signerIndex, buffer);
    return PKI::TSP::Client::contentTypeAttributeNames(attributes, inner.c_str(),
                                                       acceptMissingAttribute);
}

}  // namespace Trovane
