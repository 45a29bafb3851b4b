// Reading back the validation evidence a CAdES signature carries in its unsigned attributes, and
// resolving every reference it makes against the values available.
#include "validation/extraction.h"

#include <cstring>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include "asn1/signing_cert_id.h"
#include "atl/atlexcept.h"
#include "common/decoded_once.h"
#include "common/oids.h"
#include "common/verify_stage.h"
#include "support/work.h"
#include "validation/trace.h"

using Trovane::CBlob;

namespace {

const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
const DWORD kSystemStoreFlags = 0x18080;  // current user, read-only, shared contexts

[[noreturn]] void Raise(HRESULT hr, const char* line) {
    VTRACE("%s", line);
    ATL::AtlThrow(hr);
}

void Check(HRESULT hr, const char* line = "Assert FAILED: SUCCEEDED(hr)\n") {
    if (hr != S_OK) {
        Raise(FAILED(hr) ? hr : E_FAIL, line);
    }
}

// The bare SHA-1 form of an OtherHash as the otherHash form with id-sha1.
Trovane::ASN1::COtherHash WithAlgorithm(const Trovane::ASN1::COtherHash& hash) {
    if (hash.get_sha1Hash() != nullptr) {
        return Trovane::ASN1::COtherHash(Trovane::ASN1::COtherHashAlgAndValue(
            *hash.get_sha1Hash(), Trovane::ASN1::CAlgorithmIdentifier(szOID_OIWSEC_sha1)));
    }
    return hash;
}

// The references brought, in place, to the form their search compares: each hash in the bare
// SHA-1 form in the otherHash form, as the candidates' identifiers carry it.
void ToSearched(Trovane::PKI::CAdES::CCompleteCertificateRefs& refs) {
    for (Trovane::ASN1::COtherCertID& ref : refs) {
        trv::work::Count(trv::work::Event::kEvidenceReferences);
        if (ref.get_otherCertHash().get_sha1Hash() != nullptr) {
            ref.put_otherCertHash(WithAlgorithm(ref.get_otherCertHash()));
        }
    }
}

void ToSearched(Trovane::PKI::CAdES::CCompleteRevocationRefs& refs) {
    for (Trovane::PKI::CAdES::CCrlOcspRef& ref : refs) {
        if (ref.crlids() != nullptr) {
            for (Trovane::PKI::CAdES::CCrlValidatedID& id : *ref.crlids()) {
                trv::work::Count(trv::work::Event::kEvidenceReferences);
                if (id.get_crlHash().get_sha1Hash() != nullptr) {
                    id.put_crlHash(WithAlgorithm(id.get_crlHash()));
                }
            }
        }
        if (ref.ocspids() != nullptr) {
            for (Trovane::PKI::CAdES::COcspResponsesID& id : *ref.ocspids()) {
                trv::work::Count(trv::work::Event::kEvidenceReferences);
                if (id.get_ocspRepHash() != nullptr &&
                    id.get_ocspRepHash()->get_sha1Hash() != nullptr) {
                    Trovane::ASN1::COtherHash hash = WithAlgorithm(*id.get_ocspRepHash());
                    id.put_ocspRepHash(&hash);
                }
            }
        }
    }
}

// A copy of refs brought to the searched form, for references the caller keeps as they are.
template <class Refs>
Refs Searched(const Refs& refs) {
    trv::work::Count(trv::work::Event::kEvidenceCopies);
    Refs searched(refs);
    ToSearched(searched);
    return searched;
}

struct AttributeSpec {
    const char* oid;
    const char* zeroOrMany;
    const char* twice;
};

const AttributeSpec kSpecs[] = {
    {kOidCompleteCertRefs, "sz_id_aa_ets_certificateRefs: multiple or zero values\n",
     "sz_id_aa_ets_certificateRefs: two or more occurences\n"},
    {kOidCompleteRevRefs, "sz_id_aa_ets_revocationRefs: multiple or zero values\n",
     "sz_id_aa_ets_revocationRefs: two or more occurences\n"},
    {kOidCertValues, "sz_id_aa_ets_certValues: multiple or zero values\n",
     "sz_id_aa_ets_certValues: two or more occurences\n"},
    {kOidRevValues, "sz_id_aa_ets_revocationValues: multiple or zero values\n",
     "sz_id_aa_ets_revocationValues: two or more occurences\n"},
};

// Octets as hexadecimal text, last octet first when reversed (a little-endian serial number).
std::string HexText(const BYTE* p, size_t n, bool reversed = false) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        BYTE b = p[reversed ? n - 1 - i : i];
        text += kHex[b >> 4];
        text += kHex[b & 15];
    }
    return text.empty() ? "(none)" : text;
}

std::string SerialText(const CRYPT_INTEGER_BLOB& serial) {
    return HexText(serial.pbData, serial.cbData, true);
}

std::string NameText(const CERT_NAME_BLOB& name) {
    CERT_NAME_BLOB copy = name;
    DWORD n = CertNameToStrA(ATL2::kDefaultEncoding, &copy, CERT_X500_NAME_STR, nullptr, 0);
    if (n <= 1) {
        return "(unreadable name)";
    }
    std::string text(n, '\0');
    CertNameToStrA(ATL2::kDefaultEncoding, &copy, CERT_X500_NAME_STR, &text[0], n);
    text.resize(n - 1);
    return text;
}

// Integers compare by value: high-order zero octets (at the end, little-endian) do not count.
bool SameSerial(const CRYPT_INTEGER_BLOB& a, const CRYPT_INTEGER_BLOB& b) {
    DWORD na = a.cbData, nb = b.cbData;
    while (na > 1 && a.pbData[na - 1] == 0) {
        --na;
    }
    while (nb > 1 && b.pbData[nb - 1] == 0) {
        --nb;
    }
    return na == nb && (na == 0 || std::memcmp(a.pbData, b.pbData, na) == 0);
}

// The certificate's key identifier as the platform's look-up by identifier takes it.
CBlob KeyIdentifier(PCCERT_CONTEXT cert) {
    DWORD n = 0;
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_IDENTIFIER_PROP_ID, nullptr, &n) ||
        n == 0) {
        return CBlob();
    }
    CBlob id(n);
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_IDENTIFIER_PROP_ID, id.pbData(), &n)) {
        return CBlob();
    }
    id.resize(n);
    return id;
}

// Whether the sid names the certificate: its issuer (as RFC 5280 7.1 compares names) and serial
// number, or its key identifier.
bool SidNames(const CERT_ID& sid, PCCERT_CONTEXT cert) {
    const CERT_INFO& info = *cert->pCertInfo;
    switch (sid.dwIdChoice) {
        case CERT_ID_ISSUER_SERIAL_NUMBER: {
            const CERT_NAME_BLOB& issuer = sid.IssuerSerialNumber.Issuer;
            return SameSerial(sid.IssuerSerialNumber.SerialNumber, info.SerialNumber) &&
                   Trovane::ASN1::SameName(CBlob(issuer.pbData, issuer.cbData),
                                           CBlob(info.Issuer.pbData, info.Issuer.cbData));
        }
        case CERT_ID_KEY_IDENTIFIER: {
            CBlob id = KeyIdentifier(cert);
            return id.cbData() != 0 && id.cbData() == sid.KeyId.cbData &&
                   std::memcmp(id.pbData(), sid.KeyId.pbData, id.cbData()) == 0;
        }
        default:
            return false;
    }
}

std::string SidText(const CERT_ID& sid) {
    if (sid.dwIdChoice == CERT_ID_ISSUER_SERIAL_NUMBER) {
        return "issuer \"" + NameText(sid.IssuerSerialNumber.Issuer) + "\", serial " +
               SerialText(sid.IssuerSerialNumber.SerialNumber);
    }
    if (sid.dwIdChoice == CERT_ID_KEY_IDENTIFIER) {
        return "key identifier " + HexText(sid.KeyId.pbData, sid.KeyId.cbData);
    }
    return "an identifier of kind " + std::to_string(sid.dwIdChoice);
}

std::string CertificateText(PCCERT_CONTEXT cert) {
    CBlob id = KeyIdentifier(cert);
    return "subject \"" + NameText(cert->pCertInfo->Subject) + "\", issuer \"" +
           NameText(cert->pCertInfo->Issuer) + "\", serial " +
           SerialText(cert->pCertInfo->SerialNumber) + ", key identifier " +
           HexText(id.pbData(), id.cbData());
}

// The certificate chosen for the signer must be the one its sid names; a sid that cannot be read
// names none.
void CheckSignerIdentifier(HCRYPTMSG message, unsigned int signerIndex, PCCERT_CONTEXT cert) {
    ATL2::CCryptMsg msg;
    msg.AttachCopy(message);
    ATL::CStringA buffer;
    HRESULT hr = msg.GetParam(CMSG_SIGNER_CERT_ID_PARAM, signerIndex, buffer);
    if (FAILED(hr) || buffer.GetLength() < static_cast<int>(sizeof(CERT_ID))) {
        VTRACE("The SignerInfo's sid cannot be read (0x%08X): it names no certificate\n",
               static_cast<unsigned>(hr));
        ATL::AtlThrow(CRYPT_E_SIGNER_NOT_FOUND);
    }
    const CERT_ID& sid = *reinterpret_cast<const CERT_ID*>(buffer.GetString());
    if (!SidNames(sid, cert)) {
        VTRACE("Signer certificate (%s) is not the one the SignerInfo's sid names (%s)\n",
               CertificateText(cert).c_str(), SidText(sid).c_str());
        ATL::AtlThrow(CRYPT_E_SIGNER_NOT_FOUND);
    }
}

// first followed by second; null when second adds nothing (first is then kept as it is).
std::unique_ptr<Trovane::CBlobList> Joined(const Trovane::CBlobList* first,
                                           const Trovane::CBlobList* second) {
    if (second == nullptr || second->empty()) {
        return nullptr;
    }
    trv::work::Count(trv::work::Event::kEvidenceCopies);
    std::unique_ptr<Trovane::CBlobList> joined(first != nullptr ? new Trovane::CBlobList(*first)
                                                                : new Trovane::CBlobList);
    joined->insert(joined->end(), second->begin(), second->end());
    return joined;
}

// Appends the four lists of one source of evidence to those gathered so far, each in its order.
// A revocation value list stays absent while nothing is added to it.
void AppendEvidence(const ExtraEvidence& from,
                    Trovane::PKI::CAdES::CCompleteCertificateRefs& certRefs,
                    Trovane::PKI::CAdES::CCompleteRevocationRefs& revRefs,
                    Trovane::ASN1::CCertificateValues& certValues,
                    Trovane::PKI::CAdES::CRevocationValues& revValues) {
    trv::work::Count(trv::work::Event::kEvidenceCopies,
                     !from.certRefs.empty() + !from.revRefs.empty() + !from.certValues.empty());
    certRefs.insert(certRefs.end(), from.certRefs.begin(), from.certRefs.end());
    revRefs.insert(revRefs.end(), from.revRefs.begin(), from.revRefs.end());
    certValues.insert(certValues.end(), from.certValues.begin(), from.certValues.end());
    if (auto crls = Joined(revValues.get_crlVals(), from.revValues.get_crlVals())) {
        revValues.put_crlVals(crls.get());
    }
    if (auto ocsps = Joined(revValues.get_ocspVals(), from.revValues.get_ocspVals())) {
        revValues.put_ocspVals(ocsps.get());
    }
}

// A memory store of the certificate values (a value met twice is kept once).
ATL2::CCertStore ValueStore(const Trovane::ASN1::CCertificateValues& certValues) {
    ATL2::CCertStore store;
    Check(store.Open(CERT_STORE_PROV_MEMORY, 0, ATL2::EmptyProv, 0, nullptr));
    for (const CBlob& value : certValues) {
        PCCERT_CONTEXT cert = CertCreateCertificateContext(ATL2::kDefaultEncoding, value.pbData(),
                                                           static_cast<DWORD>(value.cbData()));
        if (cert == nullptr) {
            Raise(trv::hresult_of_last_error(), "Assert FAILED: SUCCEEDED(hr)\n");
        }
        BOOL added = CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_NEW, nullptr);
        HRESULT hr = added ? S_OK : trv::hresult_of_last_error();
        CertFreeCertificateContext(cert);
        if (!added && hr != CRYPT_E_EXISTS) {
            Raise(hr, "Assert FAILED: SUCCEEDED(hr)\n");
        }
    }
    return store;
}

// The message's own store of certificates and CRLs.
ATL2::CCertStore MessageStore(HCRYPTMSG message) {
    ATL2::CCertStore store;
    Check(store.Open(CERT_STORE_PROV_MSG, ATL2::kDefaultEncoding, ATL2::EmptyProv, 0, message));
    return store;
}

void AppendCertCandidates(HCERTSTORE store, std::list<CCachedCertId>& out) {
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;) {
        trv::work::Count(trv::work::Event::kEvidenceCandidates);
        out.emplace_back(c);
    }
}

void AppendCrlCandidates(HCERTSTORE store, std::list<CCachedCrlId>& out) {
    for (PCCRL_CONTEXT c = nullptr; (c = CertEnumCRLsInStore(store, c)) != nullptr;) {
        out.emplace_back(c->pbCrlEncoded, c->cbCrlEncoded);
    }
}

// The signer's certificate: the one its signing-certificate attribute names, found by find among
// the candidates, else the one its sid names in every store searched.
// The signer's signed attributes, read from the message once for the search and the check of its
// certificate: both read the same signer of the same message, which nothing changes in between, so
// a second read would give the same attributes (or raise the same error, as each use does again).
class SignedAttributes {
public:
    SignedAttributes(HCRYPTMSG message, unsigned int signerIndex)
        : m_message(message), m_index(signerIndex) {}
    SignedAttributes(const SignedAttributes&) = delete;
    SignedAttributes& operator=(const SignedAttributes&) = delete;

    HCRYPTMSG message() const { return m_message; }
    unsigned int index() const { return m_index; }
    // Only for a message that is there (the identifier readers refuse a null one themselves).
    const CRYPT_ATTRIBUTES* Get() {
        if (!m_tried) {
            m_tried = true;
            try {
                m_attributes = Trovane::ExtractSignedAttributes(m_message, m_index, m_buffer);
            } catch (const ATL::CAtlException& e) {
                m_error = e.m_hr;
            }
        }
        if (m_attributes == nullptr) {
            ATL::AtlThrow(m_error);
        }
        return m_attributes;
    }
    // The signer's identifier attributes of Get(), each read once for the search and the check.
    Trovane::PKI::CSignerCertIds& Ids() {
        if (!m_ids) {
            m_ids.reset(new Trovane::PKI::CSignerCertIds(Get()));
        }
        return *m_ids;
    }

private:
    HCRYPTMSG m_message;
    unsigned int m_index;
    bool m_tried = false;
    const CRYPT_ATTRIBUTES* m_attributes = nullptr;
    HRESULT m_error = E_FAIL;
    ATL::CStringA m_buffer;
    std::unique_ptr<Trovane::PKI::CSignerCertIds> m_ids;
};

bool FindSignerId(SignedAttributes& attributes, bool allowEssPair, bool requireIssuerSerial,
                  Trovane::ASN1::COtherCertID& id) {
    if (attributes.message() == nullptr) {
        return FindSignerCertId(nullptr, attributes.index(), allowEssPair, requireIssuerSerial, id);
    }
    return attributes.Ids().Find(allowEssPair, requireIssuerSerial, id);
}

Trovane::ASN1::COtherCertID GetSignerId(SignedAttributes& attributes, bool allowEssPair,
                                        bool requireIssuerSerial) {
    if (attributes.message() == nullptr) {
        return GetSignerCertId(nullptr, attributes.index(), allowEssPair, requireIssuerSerial);
    }
    return attributes.Ids().Get(allowEssPair, requireIssuerSerial);
}

template <class Find>
void FindSignerCertificate(ReferencedValidationData& data, HCRYPTMSG first,
                           SignedAttributes& attributes, unsigned int signerIndex,
                           const SignaturePolicy& policy, bool timeStamp, Find find) {
    data.signerIdFromAttributes = false;
    bool found = false;
    bool relaxed = false;
    Trovane::ASN1::COtherCertID signerId;
    try {
        found = FindSignerId(attributes, timeStamp, true, signerId);
    } catch (const ATL::CAtlException&) {
    }
    if (!found && policy.mandatedCertificateRef != 0 && !policy.strictSignerCertId) {
        try {
            signerId = GetSignerId(attributes, timeStamp, false);
            found = true;
            relaxed = true;
        } catch (const ATL::CAtlException&) {
            Raise(CRYPT_E_NO_SIGNER, "Signer certificate reference not found\n");
        }
    }
    if (found) {
        data.signerIdFromAttributes = true;
        data.signerCert = find(signerId, relaxed);
        if (data.signerCert.IsEmpty()) {
            Raise(kNotFound, "Signer certificate not found\n");
        }
        return;
    }
    ATL2::CCryptMsg msg;
    msg.AttachCopy(first);
    ATL::CStringA idBuffer;
    HRESULT hr = msg.GetParam(CMSG_SIGNER_CERT_ID_PARAM, signerIndex, idBuffer);
    PCCERT_CONTEXT cert = nullptr;
    if (hr == S_OK && idBuffer.GetLength() >= static_cast<int>(sizeof(CERT_ID))) {
        cert = CertFindCertificateInStore(data.allCerts, ATL2::kDefaultEncoding, 0,
                                          CERT_FIND_CERT_ID, idBuffer.GetString(), nullptr);
        if (cert == nullptr) {
            hr = trv::hresult_of_last_error();
        }
    } else if (hr == S_OK) {
        hr = E_FAIL;
    }
    if (cert == nullptr) {
        Raise(hr == CRYPT_E_INVALID_INDEX ? CRYPT_E_NO_SIGNER : hr,
              "Signer certificate not found\n");
    }
    data.signerCert.Attach(cert);
    hr = data.signerCert.DetachFromStore();
    if (FAILED(hr)) {
        Raise(hr, "Assert FAILED: SUCCEEDED(hr)\n");
    }
}

// One signer per signature: the certificate chosen is the one the SignerInfo's sid names (RFC
// 5652 5.3) and the one its signing-certificate references name first (RFC 5035), else the
// message layer and this verification would name different signers.
void CheckSigner(ReferencedValidationData& data, HCRYPTMSG first, SignedAttributes& attributes,
                 unsigned int signerIndex, const SignaturePolicy& policy) {
    CheckSignerIdentifier(first, signerIndex, data.signerCert);
    CBlob signerDer(data.signerCert->pbCertEncoded, data.signerCert->cbCertEncoded);
    const bool mustBePresent = policy.mandatedCertificateRef != 0;
    if (first == nullptr || !attributes.Ids().Check(signerDer, mustBePresent)) {
        VTRACE("Signer certificate (%s) is not the one its signing-certificate attributes name\n",
               CertificateText(data.signerCert).c_str());
        Raise(CRYPT_E_SIGNER_NOT_FOUND,
              "Signer certificate does not match authenticated attributes\n");
    }
}

using CertLists = std::vector<const std::list<CCachedCertId>*>;
using CrlLists = std::vector<const std::list<CCachedCrlId>*>;
using OcspLists = std::vector<const std::list<CCachedOcspId>*>;

bool Embedded(ReferencedValidationData& data, const CertLists* embedded, PCCERT_CONTEXT cert);
void AddReferencedIn(ReferencedValidationData& data, const CertLists* embedded, PCCERT_CONTEXT cert,
                     void (*raise)(HRESULT, const char*));

// The signer's certificate found and checked (status: the stage reached), then the stores of
// the referenced certificates opened with it in them when its attributes name it. embedded: the
// candidates data.embeddedCerts holds (null: asked of the store).
template <class Find>
void SignerAndReferenced(ReferencedValidationData& data, HCRYPTMSG first, unsigned int signerIndex,
                         const SignaturePolicy& policy, bool timeStamp, unsigned int& status,
                         Find find, const CertLists* embedded = nullptr) {
    SignedAttributes attributes(first, signerIndex);
    FindSignerCertificate(data, first, attributes, signerIndex, policy, timeStamp, find);
    status = Trovane::kStageEvidenceSigner;
    CheckSigner(data, first, attributes, signerIndex, policy);
    Check(data.referencedCerts.Open(CERT_STORE_PROV_MEMORY, 0, ATL2::EmptyProv, 0, nullptr),
          "Exception thrown: hr\n");
    Check(data.referencedEmbeddedCerts.Open(CERT_STORE_PROV_MEMORY, 0, ATL2::EmptyProv, 0, nullptr),
          "Exception thrown: hr\n");
    if (data.signerIdFromAttributes) {
        AddReferencedIn(data, embedded, data.signerCert, Raise);
    }
}

ATL2::CCertContext FindCertIn(const CertLists& lists, const Trovane::ASN1::COtherCertID& id,
                              bool relaxed, bool namesEitherOrder = false) {
    for (const std::list<CCachedCertId>* list : lists) {
        ATL2::CCertContext found = FindCertById(*list, id, relaxed, namesEitherOrder);
        if (!found.IsEmpty()) {
            return found;
        }
    }
    return ATL2::CCertContext();
}

// Whether the certificate is one of data.embeddedCerts, which hold exactly the candidates of
// embedded (null: not known here, asked of the store).
bool Embedded(ReferencedValidationData& data, const CertLists* embedded, PCCERT_CONTEXT cert) {
    if (embedded == nullptr) {
        trv::work::Count(trv::work::Event::kEvidenceStoreLookups);
        return InStore(data.embeddedCerts, cert);
    }
    // As the store's look-up of an existing certificate compares: by the exact encoding.
    for (const std::list<CCachedCertId>* list : *embedded) {
        for (const CCachedCertId& candidate : *list) {
            if (candidate.cbEncoded() == cert->cbCertEncoded &&
                std::memcmp(candidate.pbEncoded(), cert->pbCertEncoded, cert->cbCertEncoded) == 0) {
                return true;
            }
        }
    }
    return false;
}

// AddReferenced with embedded as in Embedded.
void AddReferencedIn(ReferencedValidationData& data, const CertLists* embedded, PCCERT_CONTEXT cert,
                     void (*raise)(HRESULT, const char*)) {
    if (!CertAddCertificateContextToStore(data.referencedCerts, cert, CERT_STORE_ADD_ALWAYS,
                                          nullptr)) {
        raise(trv::hresult_of_last_error(), "Exception thrown: hr\n");
    }
    if (Embedded(data, embedded, cert) &&
        !CertAddCertificateContextToStore(data.referencedEmbeddedCerts, cert, CERT_STORE_ADD_ALWAYS,
                                          nullptr)) {
        raise(trv::hresult_of_last_error(), "Exception thrown: hr\n");
    }
}

// Each reference of certRefs and revRefs (each list in its order, made by ToSearched) resolved
// among the candidates (each list in its order, as if joined), as ResolveReferences does.
// embedded: as in Embedded.
void ResolveIn(ReferencedValidationData& data, const CertLists& certs, const CrlLists& crls,
               const OcspLists& ocsps,
               const std::vector<const Trovane::PKI::CAdES::CCompleteCertificateRefs*>& certRefs,
               const std::vector<const Trovane::PKI::CAdES::CCompleteRevocationRefs*>& revRefs,
               void (*raise)(HRESULT, const char*), bool namesEitherOrder,
               const CertLists* embedded = nullptr) {
    for (const Trovane::PKI::CAdES::CCompleteCertificateRefs* refs : certRefs) {
        for (const Trovane::ASN1::COtherCertID& ref : *refs) {
            ATL2::CCertContext cert = FindCertIn(certs, ref, true, namesEitherOrder);
            if (cert.IsEmpty()) {
                raise(kNotFound, "Certificate from certRefs not found\n");
            }
            AddReferencedIn(data, embedded, cert, raise);
        }
    }
    for (const Trovane::PKI::CAdES::CCompleteRevocationRefs* refs : revRefs) {
        for (const Trovane::PKI::CAdES::CCrlOcspRef& ref : *refs) {
            if (ref.get_crlids() != nullptr) {
                for (const Trovane::PKI::CAdES::CCrlValidatedID& id : *ref.get_crlids()) {
                    ATL2::CCRLContext crl;
                    for (size_t i = 0; crl.IsEmpty() && i < crls.size(); ++i) {
                        crl.Attach(FindCRLById(*crls[i], id, namesEitherOrder));
                    }
                    if (crl.IsEmpty()) {
                        raise(kNotFound, "CRL from revRefs not found in revVals\n");
                    }
                    if (!CertAddCRLContextToStore(data.referencedCerts, crl, CERT_STORE_ADD_ALWAYS,
                                                  nullptr)) {
                        raise(trv::hresult_of_last_error(), "Exception thrown: _hr\n");
                    }
                }
            }
            if (ref.get_ocspids() != nullptr) {
                for (const Trovane::PKI::CAdES::COcspResponsesID& id : *ref.get_ocspids()) {
                    CBlob found;
                    for (size_t i = 0; found.empty() && i < ocsps.size(); ++i) {
                        found = FindOCSPById(*ocsps[i], id, namesEitherOrder);
                    }
                    if (found.empty()) {
                        raise(kNotFound, "OCSP response from revRefs not found in revVals\n");
                    }
                    data.referencedOcsp.emplace_back(found);
                }
            }
        }
    }
}

// The CRL candidates of the revocation values, in their order.
void AppendValueCrls(const Trovane::PKI::CAdES::CRevocationValues& revValues,
                     std::list<CCachedCrlId>& out) {
    if (revValues.get_crlVals() != nullptr) {
        for (const CBlob& crl : *revValues.get_crlVals()) {
            out.emplace_back(crl);
        }
    }
}

void AppendValueOcsps(const Trovane::PKI::CAdES::CRevocationValues& revValues,
                      std::list<CCachedOcspId>& out) {
    if (revValues.get_ocspVals() != nullptr) {
        for (const CBlob& response : *revValues.get_ocspVals()) {
            out.emplace_back(response);
        }
    }
}

// Calls f(k, value) for each of the signer's evidence attributes, k its index in kSpecs, after the
// rules every reading keeps: one value each, each attribute at most once. False when the signer
// has no unsigned attributes to read.
template <class F>
bool ForEachEvidenceAttribute(HCRYPTMSG message, unsigned int signerIndex, F&& f) {
    ATL2::CCryptMsg msg;
    msg.AttachCopy(message);
    ATL::CStringA buffer;
    if (msg.IsEmpty() || msg.GetParam(CMSG_SIGNER_UNAUTH_ATTR_PARAM, signerIndex, buffer) != S_OK ||
        buffer.GetLength() < static_cast<int>(sizeof(CRYPT_ATTRIBUTES))) {
        return false;
    }
    trv::work::Count(trv::work::Event::kEvidenceReads);
    const CRYPT_ATTRIBUTES* attributes =
        reinterpret_cast<const CRYPT_ATTRIBUTES*>(buffer.GetString());
    bool seen[4] = {false, false, false, false};
    for (DWORD i = 0; i < attributes->cAttr; ++i) {
        const CRYPT_ATTRIBUTE& attr = attributes->rgAttr[i];
        if (attr.pszObjId == nullptr) {
            continue;
        }
        for (int k = 0; k < 4; ++k) {
            if (std::strcmp(attr.pszObjId, kSpecs[k].oid) != 0) {
                continue;
            }
            if (attr.cValue != 1) {
                Raise(CRYPT_E_BAD_MSG, kSpecs[k].zeroOrMany);
            }
            if (seen[k]) {
                Raise(CRYPT_E_BAD_MSG, kSpecs[k].twice);
            }
            seen[k] = true;
            const CBlob value(attr.rgValue[0].cbData != 0 ? attr.rgValue[0].pbData : nullptr,
                              attr.rgValue[0].cbData);
            f(k, value);
        }
    }
    return true;
}

}  // namespace

void ExtractAttributes(HCRYPTMSG message, unsigned int signerIndex,
                       Trovane::PKI::CAdES::CCompleteCertificateRefs& certRefs,
                       Trovane::PKI::CAdES::CCompleteRevocationRefs& revRefs,
                       Trovane::ASN1::CCertificateValues& certValues,
                       Trovane::PKI::CAdES::CRevocationValues& revValues) {
    Trovane::PKI::CAdES::CCompleteCertificateRefs newCertRefs;
    Trovane::PKI::CAdES::CCompleteRevocationRefs newRevRefs;
    Trovane::ASN1::CCertificateValues newCertValues;
    Trovane::PKI::CAdES::CRevocationValues newRevValues;
    const bool read =
        ForEachEvidenceAttribute(message, signerIndex, [&](int k, const CBlob& value) {
            switch (k) {
                case 0:
                    Trovane::DecodeOnce(value, newCertRefs);
                    break;
                case 1:
                    Trovane::DecodeOnce(value, newRevRefs);
                    break;
                case 2:
                    newCertValues.decode(value);
                    break;
                default:
                    Trovane::DecodeOnce(value, newRevValues);
                    break;
            }
        });
    if (!read) {
        return;
    }
    // What was read is moved, not copied, to the end of what was gathered so far; revocation
    // values are joined by copy only behind values gathered already.
    certRefs.splice(certRefs.end(), newCertRefs);
    revRefs.splice(revRefs.end(), newRevRefs);
    certValues.splice(certValues.end(), newCertValues);
    if (revValues.get_crlVals() == nullptr && revValues.get_ocspVals() == nullptr) {
        revValues = std::move(newRevValues);
        if (revValues.get_crlVals() != nullptr && revValues.get_crlVals()->empty()) {
            revValues.put_crlVals(nullptr);
        }
        if (revValues.get_ocspVals() != nullptr && revValues.get_ocspVals()->empty()) {
            revValues.put_ocspVals(nullptr);
        }
        return;
    }
    if (auto crls = Joined(revValues.get_crlVals(), newRevValues.get_crlVals())) {
        revValues.put_crlVals(crls.get());
    }
    if (auto ocsps = Joined(revValues.get_ocspVals(), newRevValues.get_ocspVals())) {
        revValues.put_ocspVals(ocsps.get());
    }
}

HRESULT SystemStores::Open(const wchar_t* name, ATL2::CCertStore& store,
                           const std::list<CCachedCertId>*& candidates) {
    for (const Kept& kept : m_kept) {
        if (std::wcscmp(kept.name, name) == 0) {
            store = kept.store;
            candidates = &kept.candidates;
            return S_OK;
        }
    }
    ATL2::CCertStore opened;
    HRESULT hr = opened.Open(CERT_STORE_PROV_SYSTEM_W, 0, ATL2::EmptyProv, kSystemStoreFlags, name);
    if (hr != S_OK) {
        return hr;
    }
    std::list<CCachedCertId> listed;
    AppendCertCandidates(opened, listed);
    m_kept.push_back(Kept{name, opened, std::move(listed)});
    store = opened;
    candidates = &m_kept.back().candidates;
    return S_OK;
}

bool InStore(HCERTSTORE store, PCCERT_CONTEXT cert) {
    if (store == nullptr) {
        return false;
    }
    PCCERT_CONTEXT found = CertFindCertificateInStore(store, ATL2::kDefaultEncoding, 0,
                                                      CERT_FIND_EXISTING, cert, nullptr);
    if (found == nullptr) {
        return false;
    }
    CertFreeCertificateContext(found);
    return true;
}

void AddReferenced(ReferencedValidationData& data, PCCERT_CONTEXT cert,
                   void (*raise)(HRESULT, const char*)) {
    AddReferencedIn(data, nullptr, cert, raise != nullptr ? raise : Raise);
}

namespace {

// A store of data.allCerts and, for a system store kept for the verification, its candidates.
struct Member {
    HCERTSTORE store;
    const std::list<CCachedCertId>* candidates;
};

// The system store name, from kept when given, else opened here.
HRESULT OpenSystem(SystemStores* kept, const wchar_t* name, ATL2::CCertStore& store,
                   const std::list<CCachedCertId>*& candidates) {
    candidates = nullptr;
    if (kept != nullptr) {
        return kept->Open(name, store, candidates);
    }
    return store.Open(CERT_STORE_PROV_SYSTEM_W, 0, ATL2::EmptyProv, kSystemStoreFlags, name);
}

// OpenEvidenceStores without the look at the certificates: members receives the stores of
// data.allCerts in the order they were added. kept: the system stores of the verification.
void OpenStores(ReferencedValidationData& data, HCERTSTORE additionalStore,
                const SignaturePolicy* policy, void (*raise)(HRESULT, const char*),
                std::vector<Member>& members, SystemStores* kept = nullptr) {
    if (raise == nullptr) {
        raise = Raise;
    }
    auto check = [raise](HRESULT hr) {
        if (hr != S_OK) {
            raise(FAILED(hr) ? hr : E_FAIL, "Assert FAILED: SUCCEEDED(hr)\n");
        }
    };
    check(data.embeddedCerts.Open(CERT_STORE_PROV_COLLECTION, 0, ATL2::EmptyProv, 0, nullptr));
    check(data.embeddedCerts.AddStoreToCollection(data.messageStores, 0, 0));
    check(data.embeddedCerts.AddStoreToCollection(data.valueCerts, 0, 0));

    check(data.allCerts.Open(CERT_STORE_PROV_COLLECTION, 0, ATL2::EmptyProv, 0, nullptr));
    for (const wchar_t* name : {L"My", L"CA", L"AddressBook"}) {
        ATL2::CCertStore system;
        const std::list<CCachedCertId>* listed = nullptr;
        if (OpenSystem(kept, name, system, listed) == S_OK) {
            if (data.allCerts.AddStoreToCollection(system, 0, 0) == S_OK) {
                members.push_back({system, listed});
            }
            data.openedStores.push_back(system);
        }
    }
    check(data.allCerts.AddStoreToCollection(data.messageStores, 0, 0));
    members.push_back({data.messageStores, nullptr});
    check(data.allCerts.AddStoreToCollection(data.valueCerts, 0, 0));
    members.push_back({data.valueCerts, nullptr});
    if (additionalStore != nullptr) {
        ATL2::CCertStore additional;
        check(additional.AttachWeak(additionalStore));
        check(data.allCerts.AddStoreToCollection(additional, 0, 0));
        members.push_back({additional, nullptr});
        data.additionalStore = additionalStore;
    }
    const std::list<CCachedCertId>* rootListed = nullptr;
    check(OpenSystem(kept, L"Root", data.rootCerts, rootListed));
    if (data.allCerts.AddStoreToCollection(data.rootCerts, 0, 0) == S_OK) {
        members.push_back({data.rootCerts, rootListed});
    }
    if (policy != nullptr && !policy->signerTrustPoints.empty()) {
        data.trustPoints = &policy->signerTrustPoints;
        data.openedStores.push_back(data.rootCerts);
        ATL2::CCertStore trusted;
        check(trusted.Open(CERT_STORE_PROV_MEMORY, 0, ATL2::EmptyProv, 0, nullptr));
        for (const SignaturePolicy::TrustPoint& point : policy->signerTrustPoints) {
            if (!point.certificate.IsEmpty()) {
                CertAddCertificateContextToStore(trusted, point.certificate, CERT_STORE_ADD_NEW,
                                                 nullptr);
            }
        }
        data.rootCerts = trusted;
        if (data.allCerts.AddStoreToCollection(data.rootCerts, 0, 0) == S_OK) {
            members.push_back({data.rootCerts, nullptr});
        }
    }
}

}  // namespace

std::list<CCachedCertId> OpenEvidenceStores(ReferencedValidationData& data,
                                            HCERTSTORE additionalStore,
                                            const SignaturePolicy* policy,
                                            void (*raise)(HRESULT, const char*)) {
    std::vector<Member> members;
    OpenStores(data, additionalStore, policy, raise, members);
    std::list<CCachedCertId> candidates;
    AppendCertCandidates(data.allCerts, candidates);
    return candidates;
}

void ResolveReferences(ReferencedValidationData& data, std::list<CCachedCertId>& candidates,
                       const Trovane::PKI::CAdES::CCompleteCertificateRefs& certRefs,
                       const Trovane::PKI::CAdES::CCompleteRevocationRefs& revRefs,
                       const Trovane::PKI::CAdES::CRevocationValues& revValues, HCERTSTORE crlStore,
                       void (*raise)(HRESULT, const char*), bool namesEitherOrder) {
    // Referenced CRLs: those of the revocation values, then those of crlStore.
    std::list<CCachedCrlId> crlCandidates;
    AppendValueCrls(revValues, crlCandidates);
    AppendCrlCandidates(crlStore, crlCandidates);
    std::list<CCachedOcspId> ocspCandidates;
    AppendValueOcsps(revValues, ocspCandidates);
    const Trovane::PKI::CAdES::CCompleteCertificateRefs searchedCertRefs = Searched(certRefs);
    const Trovane::PKI::CAdES::CCompleteRevocationRefs searchedRevRefs = Searched(revRefs);
    ResolveIn(data, {&candidates}, {&crlCandidates}, {&ocspCandidates}, {&searchedCertRefs},
              {&searchedRevRefs}, raise, namesEitherOrder);
}

namespace {

// The revocation values with empty lists absent, as ExtractAttributes gathers them.
void WithoutEmptyLists(Trovane::PKI::CAdES::CRevocationValues& values) {
    if (values.get_crlVals() != nullptr && values.get_crlVals()->empty()) {
        values.put_crlVals(nullptr);
    }
    if (values.get_ocspVals() != nullptr && values.get_ocspVals()->empty()) {
        values.put_ocspVals(nullptr);
    }
}

template <class T>
void AsRead(T&) {}
void AsRead(Trovane::PKI::CAdES::CCompleteCertificateRefs& refs) {
    ToSearched(refs);
}
void AsRead(Trovane::PKI::CAdES::CCompleteRevocationRefs& refs) {
    ToSearched(refs);
}
void AsRead(Trovane::PKI::CAdES::CRevocationValues& values) {
    WithoutEmptyLists(values);
}

// The value read from exactly these bytes (and brought to its searched form), shared read only:
// the same signer's evidence is read by every verification of it, and a copy of a decoded list
// costs an allocation per element. Nothing in it is ever changed once shared.
template <class T>
std::shared_ptr<const T> SharedValue(const CBlob& encoded) {
    static auto* kept = new Trovane::CDecodedOnce<std::shared_ptr<const T>, 16>;  // never freed
    std::shared_ptr<const T> value;
    if (kept->find(encoded, value)) {
        return value;
    }
    auto read = std::make_shared<T>();
    read->decode(encoded);
    AsRead(*read);
    value = std::move(read);
    kept->put(encoded, value);
    return value;
}

template <class T>
const T& ValueOrEmpty(const std::shared_ptr<const T>& value) {
    static const T* empty = new T;  // never freed
    return value ? *value : *empty;
}

}  // namespace

namespace {

// ExtractAttributes for one message, each attribute's value shared rather than copied, its
// references in the searched form.
SignerEvidence::Shared ReadShared(HCRYPTMSG message, unsigned int signerIndex) {
    SignerEvidence::Shared read;
    ForEachEvidenceAttribute(message, signerIndex, [&](int k, const CBlob& value) {
        switch (k) {
            case 0:
                read.certRefs = SharedValue<Trovane::PKI::CAdES::CCompleteCertificateRefs>(value);
                break;
            case 1:
                read.revRefs = SharedValue<Trovane::PKI::CAdES::CCompleteRevocationRefs>(value);
                break;
            case 2:
                read.certValues = SharedValue<Trovane::ASN1::CCertificateValues>(value);
                break;
            default:
                read.revValues = SharedValue<Trovane::PKI::CAdES::CRevocationValues>(value);
                break;
        }
    });
    return read;
}

}  // namespace

void SignerEvidence::Read() {
    if (m_read) {
        return;
    }
    m_shared = ReadShared(m_message, m_index);
    m_read = true;
}

const Trovane::PKI::CAdES::CCompleteCertificateRefs& SignerEvidence::CertRefs() const {
    return ValueOrEmpty(m_shared.certRefs);
}

const Trovane::PKI::CAdES::CCompleteRevocationRefs& SignerEvidence::RevRefs() const {
    return ValueOrEmpty(m_shared.revRefs);
}

const Trovane::ASN1::CCertificateValues& SignerEvidence::CertValues() const {
    return ValueOrEmpty(m_shared.certValues);
}

const Trovane::PKI::CAdES::CRevocationValues& SignerEvidence::RevValues() const {
    return ValueOrEmpty(m_shared.revValues);
}

void SignerEvidence::Prepare() {
    Read();
    if (m_prepared) {
        return;
    }
    ATL2::CCertStore values = ValueStore(CertValues());
    ATL2::CCertStore message = MessageStore(m_message);
    std::list<CCachedCertId> certs;
    AppendCertCandidates(message, certs);
    AppendCertCandidates(values, certs);
    std::list<CCachedCrlId> crls, ownCrls;
    AppendValueCrls(RevValues(), crls);
    AppendCrlCandidates(message, ownCrls);
    std::list<CCachedOcspId> ocsps;
    AppendValueOcsps(RevValues(), ocsps);
    valueCerts = std::move(values);
    messageStore = std::move(message);
    certCandidates = std::move(certs);
    valueCrls = std::move(crls);
    messageCrls = std::move(ownCrls);
    valueOcsps = std::move(ocsps);
    m_prepared = true;
}

namespace {

// ExtractReferencedValidationData with the last message's evidence read once for the whole
// verification: only the other messages (a time-stamp token) are read here. The stores and the
// candidates hold what the joined ones would, in the same order.
std::unique_ptr<ReferencedValidationData> ExtractBeside(
    const std::vector<HCRYPTMSG>& messages, unsigned int signerIndex, unsigned int& status,
    HCERTSTORE additionalStore, const SignaturePolicy& policy, bool timeStamp,
    unsigned int outerSignerIndex, SignerEvidence& last) {
    const size_t own = messages.size() - 1;  // the messages read here, before the last
    // One message of its own (a time-stamp token beside its signer) is read shared; more are
    // gathered into lists of their own.
    SignerEvidence::Shared shared;
    Trovane::PKI::CAdES::CCompleteCertificateRefs gatheredCertRefs;
    Trovane::PKI::CAdES::CCompleteRevocationRefs gatheredRevRefs;
    Trovane::ASN1::CCertificateValues gatheredCertValues;
    Trovane::PKI::CAdES::CRevocationValues gatheredRevValues;
    if (own == 1) {
        shared = ReadShared(messages[0], signerIndex);
    } else {
        for (size_t m = 0; m < own; ++m) {
            ExtractAttributes(messages[m], m == 0 ? signerIndex : outerSignerIndex,
                              gatheredCertRefs, gatheredRevRefs, gatheredCertValues,
                              gatheredRevValues);
        }
        ToSearched(gatheredCertRefs);
        ToSearched(gatheredRevRefs);
    }
    const Trovane::PKI::CAdES::CCompleteCertificateRefs& certRefs =
        own == 1 ? ValueOrEmpty(shared.certRefs) : gatheredCertRefs;
    const Trovane::PKI::CAdES::CCompleteRevocationRefs& revRefs =
        own == 1 ? ValueOrEmpty(shared.revRefs) : gatheredRevRefs;
    const Trovane::ASN1::CCertificateValues& certValues =
        own == 1 ? ValueOrEmpty(shared.certValues) : gatheredCertValues;
    const Trovane::PKI::CAdES::CRevocationValues& revValues =
        own == 1 ? ValueOrEmpty(shared.revValues) : gatheredRevValues;
    last.Read();

    std::unique_ptr<ReferencedValidationData> data(new ReferencedValidationData);
    status = Trovane::kStageEvidenceMatch;
    last.Prepare();

    // Certificate values: this stamp's own (those the signer carries too are the signer's) beside
    // the signer's.
    ATL2::CCertStore ownValues;
    if (own == 0) {
        data->valueCerts = last.valueCerts;
    } else {
        Trovane::ASN1::CCertificateValues fresh;
        for (const CBlob& value : certValues) {
            PCCERT_CONTEXT cert = CertCreateCertificateContext(
                ATL2::kDefaultEncoding, value.pbData(), static_cast<DWORD>(value.cbData()));
            if (cert == nullptr) {
                Raise(trv::hresult_of_last_error(), "Assert FAILED: SUCCEEDED(hr)\n");
            }
            const bool known = InStore(last.valueCerts, cert);
            CertFreeCertificateContext(cert);
            if (!known) {
                fresh.push_back(value);
            }
        }
        if (fresh.empty()) {
            // Nothing of its own (a token carries no values, as a rule): the signer's store holds
            // all of them, as a collection of it alone would.
            data->valueCerts = last.valueCerts;
        } else {
            ownValues = ValueStore(fresh);
            Check(
                data->valueCerts.Open(CERT_STORE_PROV_COLLECTION, 0, ATL2::EmptyProv, 0, nullptr));
            Check(data->valueCerts.AddStoreToCollection(ownValues, 0, 0));
            Check(data->valueCerts.AddStoreToCollection(last.valueCerts, 0, 0));
        }
    }

    // Message stores, embedded and all certificates.
    std::vector<ATL2::CCertStore> ownMessages;
    Check(data->messageStores.Open(CERT_STORE_PROV_COLLECTION, 0, ATL2::EmptyProv, 0, nullptr));
    for (size_t m = 0; m < own; ++m) {
        ownMessages.push_back(MessageStore(messages[m]));
        Check(data->messageStores.AddStoreToCollection(ownMessages.back(), 0, 0));
    }
    Check(data->messageStores.AddStoreToCollection(last.messageStore, 0, 0));
    std::vector<Member> members;
    OpenStores(*data, additionalStore, &policy, nullptr, members, &last.systemStores);
    // The candidates of every store searched, in its order: the system stores' and the signer's
    // as kept for the verification, the others listed here.
    std::list<std::list<CCachedCertId>> listed;
    CertLists certLists;
    // The candidates of data->embeddedCerts (the messages' and the values'), all of them.
    CertLists embedded;
    auto list = [&](HCERTSTORE store) {
        listed.emplace_back();
        AppendCertCandidates(store, listed.back());
        certLists.push_back(&listed.back());
    };
    for (const Member& member : members) {
        if (member.candidates != nullptr) {
            certLists.push_back(member.candidates);
        } else if (member.store == data->messageStores.GetHandle()) {
            for (const ATL2::CCertStore& store : ownMessages) {
                list(store);
                embedded.push_back(certLists.back());
            }
        } else if (member.store == data->valueCerts.GetHandle()) {
            if (!ownValues.IsEmpty()) {
                list(ownValues);
                embedded.push_back(certLists.back());
            }
        } else {
            list(member.store);
        }
    }
    certLists.push_back(&last.certCandidates);
    embedded.push_back(&last.certCandidates);

    SignerAndReferenced(
        *data, messages.front(), signerIndex, policy, timeStamp, status,
        [&](const Trovane::ASN1::COtherCertID& id, bool relaxed) {
            return FindCertIn(certLists, id, relaxed);
        },
        &embedded);
    std::list<CCachedCrlId> ownCrls, ownMessageCrls;
    AppendValueCrls(revValues, ownCrls);
    for (const ATL2::CCertStore& store : ownMessages) {
        AppendCrlCandidates(store, ownMessageCrls);
    }
    std::list<CCachedOcspId> ownOcsps;
    AppendValueOcsps(revValues, ownOcsps);
    ResolveIn(*data, certLists, {&ownCrls, &last.valueCrls, &ownMessageCrls, &last.messageCrls},
              {&ownOcsps, &last.valueOcsps}, {&certRefs, &last.CertRefs()},
              {&revRefs, &last.RevRefs()}, Raise, false, &embedded);
    return data;
}

}  // namespace

std::unique_ptr<ReferencedValidationData> ExtractReferencedValidationData(
    const std::vector<HCRYPTMSG>& messages, unsigned int signerIndex, unsigned int& status,
    HCERTSTORE additionalStore, const SignaturePolicy& policy, bool timeStamp,
    unsigned int outerSignerIndex, const ExtraEvidence* extra, SignerEvidence* last) {
    status = Trovane::kStageEvidenceRead;
    if (messages.empty() || messages.front() == nullptr) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    const unsigned int lastIndex = messages.size() == 1 ? signerIndex : outerSignerIndex;
    if (last != nullptr && extra == nullptr && last->Of(messages.back(), lastIndex)) {
        return ExtractBeside(messages, signerIndex, status, additionalStore, policy, timeStamp,
                             outerSignerIndex, *last);
    }
    Trovane::PKI::CAdES::CCompleteCertificateRefs certRefs;
    Trovane::PKI::CAdES::CCompleteRevocationRefs revRefs;
    Trovane::ASN1::CCertificateValues certValues;
    Trovane::PKI::CAdES::CRevocationValues revValues;
    for (size_t m = 0; m < messages.size(); ++m) {
        ExtractAttributes(messages[m], m == 0 ? signerIndex : outerSignerIndex, certRefs, revRefs,
                          certValues, revValues);
    }
    if (extra != nullptr) {
        AppendEvidence(*extra, certRefs, revRefs, certValues, revValues);
    }

    std::unique_ptr<ReferencedValidationData> data(new ReferencedValidationData);
    status = Trovane::kStageEvidenceMatch;

    // Certificate values.
    data->valueCerts = ValueStore(certValues);

    // Message stores, embedded and all certificates.
    Check(data->messageStores.Open(CERT_STORE_PROV_COLLECTION, 0, ATL2::EmptyProv, 0, nullptr));
    for (HCRYPTMSG message : messages) {
        Check(data->messageStores.AddStoreToCollection(MessageStore(message), 0, 0));
    }
    std::list<CCachedCertId> candidates = OpenEvidenceStores(*data, additionalStore, &policy);
    SignerAndReferenced(*data, messages.front(), signerIndex, policy, timeStamp, status,
                        [&](const Trovane::ASN1::COtherCertID& id, bool relaxed) {
                            return FindCertById(candidates, id, relaxed);
                        });
    ResolveReferences(*data, candidates, certRefs, revRefs, revValues, data->messageStores, Raise,
                      extra != nullptr);
    return data;
}
