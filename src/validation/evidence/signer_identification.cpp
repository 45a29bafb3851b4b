// Identifying a CAdES signer's certificate: the one its signing-certificate attribute names, else
// the one its sid names, and checking that both name the certificate chosen. A signature outside
// a message (XAdES) names its signer by one reference, which is all there is to find and check.
#include <cstring>
#include <string>

#include "asn1/signing_cert_id.h"
#include "atl/atlexcept.h"
#include "common/verify_stage.h"
#include "validation/engine/trace.h"
#include "validation/evidence/extraction_stages.h"

using Trovane::CBlob;

namespace EvidenceExtraction {

namespace {

const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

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
            if (!SameSerial(sid.IssuerSerialNumber.SerialNumber, info.SerialNumber)) {
                return false;
            }
            // The same octets are the same name, as SameName finds first; compared in place.
            if (issuer.cbData == info.Issuer.cbData &&
                (issuer.cbData == 0 ||
                 std::memcmp(issuer.pbData, info.Issuer.pbData, issuer.cbData) == 0)) {
                return true;
            }
            return Trovane::ASN1::SameName(CBlob(issuer.pbData, issuer.cbData),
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

// The signer's signed attributes, read from the message once for the search and the check of its
// certificate: both read the same signer of the same message, which nothing changes in between, so
// a second read would give the same attributes (or raise the same error, as each use does again).
class SignedAttributes {
public:
    // read: the signer's signed attributes as read already (null: read here when asked).
    SignedAttributes(HCRYPTMSG message, unsigned int signerIndex, const CRYPT_ATTRIBUTES* read)
        : m_message(message), m_index(signerIndex), m_tried(read != nullptr), m_attributes(read) {}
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

// The signer's certificate: the one its signing-certificate attribute names, found among certs
// (candidate: the one it was made from), else the one its sid names in every store searched.
void FindSignerCertificate(ReferencedValidationData& data, HCRYPTMSG first,
                           SignedAttributes& attributes, unsigned int signerIndex,
                           const SignaturePolicy& policy, bool timeStamp, const CertLists& certs,
                           const CCachedCertId*& candidate) {
    candidate = nullptr;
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
        data.signerCert = FindCertIn(certs, signerId, relaxed, false, &candidate);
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

// The identifier a candidate computed already under alg (null: none yet).
const Trovane::ASN1::COtherCertID* ComputedId(const void* candidate,
                                              const Trovane::ASN1::CAlgorithmIdentifier& alg) {
    return static_cast<const CCachedCertId*>(candidate)->computedId(alg);
}

// One signer per signature: the certificate chosen is the one the SignerInfo's sid names (RFC
// 5652 5.3) and the one its signing-certificate references name first (RFC 5035), else the
// message layer and this verification would name different signers. candidate: the one the
// certificate was made from (same octets), whose identifiers are compared as computed.
void CheckSigner(ReferencedValidationData& data, HCRYPTMSG first, SignedAttributes& attributes,
                 unsigned int signerIndex, const SignaturePolicy& policy,
                 const CCachedCertId* candidate) {
    CheckSignerIdentifier(first, signerIndex, data.signerCert);
    const bool mustBePresent = policy.mandatedCertificateRef != 0;
    if (first == nullptr ||
        !attributes.Ids().Check(data.signerCert->pbCertEncoded, data.signerCert->cbCertEncoded,
                                mustBePresent, candidate != nullptr ? ComputedId : nullptr,
                                candidate)) {
        VTRACE("Signer certificate (%s) is not the one its signing-certificate attributes name\n",
               CertificateText(data.signerCert).c_str());
        Raise(CRYPT_E_SIGNER_NOT_FOUND,
              "Signer certificate does not match authenticated attributes\n");
    }
}

}  // namespace

void SignerAndReferenced(ReferencedValidationData& data, HCRYPTMSG first, unsigned int signerIndex,
                         const SignaturePolicy* policy, bool timeStamp, unsigned int& status,
                         const CertLists& certs, const CertLists* embedded,
                         const CRYPT_ATTRIBUTES* signedRead,
                         const Trovane::ASN1::COtherCertID* named) {
    if (named != nullptr) {
        data.signerIdFromAttributes = true;
        data.signerCert = FindCertIn(certs, *named, true, true);
        if (data.signerCert.IsEmpty()) {
            Raise(kNotFound, "Signer certificate not found\n");
        }
        status = Trovane::kStageEvidenceSigner;
    } else {
        SignedAttributes attributes(first, signerIndex, first != nullptr ? signedRead : nullptr);
        const CCachedCertId* candidate = nullptr;
        FindSignerCertificate(data, first, attributes, signerIndex, *policy, timeStamp, certs,
                              candidate);
        status = Trovane::kStageEvidenceSigner;
        CheckSigner(data, first, attributes, signerIndex, *policy, candidate);
    }
    Check(data.referencedCerts.Open(CERT_STORE_PROV_MEMORY, 0, ATL2::EmptyProv, 0, nullptr),
          "Exception thrown: hr\n");
    Check(data.referencedEmbeddedCerts.Open(CERT_STORE_PROV_MEMORY, 0, ATL2::EmptyProv, 0, nullptr),
          "Exception thrown: hr\n");
    if (data.signerIdFromAttributes) {
        AddReferencedIn(data, embedded, data.signerCert, Raise);
    }
}

}  // namespace EvidenceExtraction
