// Reading the evidence attributes a CAdES signer carries (complete certificate and revocation
// references, certificate and revocation values), and bringing their references to the form a
// search compares.
#include <cstring>
#include <memory>
#include <utility>

#include "common/decoded_once.h"
#include "common/oids.h"
#include "validation/engine/trace.h"
#include "validation/evidence/extraction_stages.h"

using Trovane::CBlob;

namespace EvidenceExtraction {

namespace {

// The bare SHA-1 form of an OtherHash as the otherHash form with id-sha1.
Trovane::ASN1::COtherHash WithAlgorithm(const Trovane::ASN1::COtherHash& hash) {
    if (hash.get_sha1Hash() != nullptr) {
        return Trovane::ASN1::COtherHash(Trovane::ASN1::COtherHashAlgAndValue(
            *hash.get_sha1Hash(), Trovane::ASN1::CAlgorithmIdentifier(szOID_OIWSEC_sha1)));
    }
    return hash;
}

}  // namespace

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

namespace {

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

// Calls f(k, value) for each evidence attribute of attributes, k its index in kSpecs and value its
// bytes in place, after the rules every reading keeps: one value each, each attribute at most once.
template <class F>
void ForEachEvidenceAttributeIn(const CRYPT_ATTRIBUTES& attributes, F&& f) {
    trv::work::Count(trv::work::Event::kEvidenceReads);
    bool seen[4] = {false, false, false, false};
    for (DWORD i = 0; i < attributes.cAttr; ++i) {
        const CRYPT_ATTRIBUTE& attr = attributes.rgAttr[i];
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
            f(k, attr.rgValue[0]);
        }
    }
}

// The same for the signer's unsigned attributes read from the message. False when the signer has
// no unsigned attributes to read.
template <class F>
bool ForEachEvidenceAttribute(HCRYPTMSG message, unsigned int signerIndex, F&& f) {
    ATL2::CCryptMsg msg;
    msg.AttachCopy(message);
    ATL::CStringA buffer;
    if (msg.IsEmpty() || msg.GetParam(CMSG_SIGNER_UNAUTH_ATTR_PARAM, signerIndex, buffer) != S_OK ||
        buffer.GetLength() < static_cast<int>(sizeof(CRYPT_ATTRIBUTES))) {
        return false;
    }
    ForEachEvidenceAttributeIn(*reinterpret_cast<const CRYPT_ATTRIBUTES*>(buffer.GetString()), f);
    return true;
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

template <class T>
void DecodeInto(T& value, const CBlob& encoded, const Trovane::PKI::CAdES::CRevocationValues*) {
    value.decode(encoded);
}
// An OCSP value whose octets are those of a value of known takes known's reading of them.
void DecodeInto(Trovane::PKI::CAdES::CRevocationValues& value, const CBlob& encoded,
                const Trovane::PKI::CAdES::CRevocationValues* known) {
    if (known != nullptr && known->get_ocspVals() != nullptr) {
        value.decode(encoded, *known);
    } else {
        value.decode(encoded);
    }
}

// The value read from exactly these bytes (and brought to its searched form), shared read only:
// the same signer's evidence is read by every verification of it, and a copy of a decoded list
// costs an allocation per element. Nothing in it is ever changed once shared. known: revocation
// values of the verification read already.
template <class T>
std::shared_ptr<const T> SharedValue(
    const CRYPT_ATTR_BLOB& bytes, const Trovane::PKI::CAdES::CRevocationValues* known = nullptr) {
    static auto* kept = new Trovane::CDecodedOnce<std::shared_ptr<const T>, 16>;  // never freed
    const unsigned char* data = bytes.cbData != 0 ? bytes.pbData : nullptr;
    std::shared_ptr<const T> value;
    if (kept->find(data, bytes.cbData, value)) {
        return value;
    }
    CBlob encoded(data, bytes.cbData);
    auto read = std::make_shared<T>();
    DecodeInto(*read, encoded, known);
    AsRead(*read);
    value = std::move(read);
    kept->put(std::move(encoded), value);
    return value;
}

}  // namespace

namespace {

// Each evidence attribute's value shared into read.
struct IntoShared {
    SignerEvidence::Shared& read;
    const Trovane::PKI::CAdES::CRevocationValues* known;  // read already (null: none)
    void operator()(int k, const CRYPT_ATTR_BLOB& value) const {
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
                read.revValues = SharedValue<Trovane::PKI::CAdES::CRevocationValues>(value, known);
                break;
        }
    }
};

}  // namespace

SignerEvidence::Shared ReadShared(HCRYPTMSG message, unsigned int signerIndex,
                                  const Trovane::PKI::CAdES::CRevocationValues* known) {
    SignerEvidence::Shared read;
    ForEachEvidenceAttribute(message, signerIndex, IntoShared{read, known});
    return read;
}

SignerEvidence::Shared ReadShared(const CRYPT_ATTRIBUTES* attributes,
                                  const Trovane::PKI::CAdES::CRevocationValues* known) {
    SignerEvidence::Shared read;
    if (attributes != nullptr) {
        ForEachEvidenceAttributeIn(*attributes, IntoShared{read, known});
    }
    return read;
}

}  // namespace EvidenceExtraction

using namespace EvidenceExtraction;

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
        ForEachEvidenceAttribute(message, signerIndex, [&](int k, const CRYPT_ATTR_BLOB& bytes) {
            const CBlob value(bytes.cbData != 0 ? bytes.pbData : nullptr, bytes.cbData);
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
        WithoutEmptyLists(revValues);
        return;
    }
    if (auto crls = Joined(revValues.get_crlVals(), newRevValues.get_crlVals())) {
        revValues.put_crlVals(crls.get());
    }
    if (auto ocsps = Joined(revValues.get_ocspVals(), newRevValues.get_ocspVals())) {
        revValues.put_ocspVals(ocsps.get());
    }
}

SignerEvidence::SignerEvidence(const Shared& read, const ATL2::CCertStore& ownStore)
    : m_message(nullptr),
      m_index(0),
      m_source(nullptr),
      m_shared(read),
      m_ownStore(ownStore),
      m_read(true) {}

void SignerEvidence::Read() {
    if (m_read) {
        return;
    }
    m_shared = m_source != nullptr ? ReadShared(m_source->SignerUnsignedAttributes())
                                   : ReadShared(m_message, m_index);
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
