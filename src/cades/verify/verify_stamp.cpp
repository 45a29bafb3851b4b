// The time-stamps a verification validates: for one kind, the earliest valid stamp (invalid ones
// are skipped); each stamp with the evidence embedded for it, its authority's certificate and
// chain, the token's signature and its imprint over the stamped data.
#include "cades/verify/verify_stamp.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "asn1/signing_cert_id.h"
#include "asn1rt/tlv.h"
#include "cades/stamp/archive.h"
#include "cades/stamp/ats_hash_index.h"
#include "cades/stamp/timestamp.h"
#include "common/oids.h"
#include "support/work.h"
#include "tsp/client.h"
#include "validation/checks/stamp_authority.h"
#include "validation/engine/process.h"
#include "validation/evidence/evidenced.h"
#include "validation/evidence/extraction.h"
#include "validation/evidence/initial.h"

namespace CadesMsgVerifySignatureImplNamespace {

using Trovane::PKI::TSP::Client::CStamp;

namespace {

bool SameOid(const char* a, const char* b) {
    return a != nullptr && std::strcmp(a, b) == 0;
}

// The token as the stamp read it on import: each token is read as a message once.
ATL2::CCryptMsg TokenMessage(const CStamp& stamp, const char* fn) {
    ATL2::CCryptMsg token;
    try {
        token.AttachCopy(stamp.get_Message());
    } catch (const ATL::CAtlException&) {
        ADES_TRACE_AS(fn, "Exception thrown: _hr\n");
        throw;
    }
    return token;
}

// A stamp that does not match its data or authority returns a failure; reading errors raise.
HRESULT ValidateStamp(HCRYPTMSG hMsg, DWORD index, const char* attrOid, const StampedData& data,
                      const StampChainValidation& how, const Trovane::CDateTime* time,
                      _CADES_PROXY_PARA* proxy, ReferencedValidationData* evidence,
                      boost::shared_ptr<SignaturePolicy> policy, bool requestFlag,
                      ATL2::CCryptMsg token, const CStamp& stamp, DWORD flags,
                      StampReadings& readings) {
    const char* fn = "ValidateStamp";
    SignaturePolicy stampPolicy(CADES_BES);
    if (evidence->trustPoints != nullptr) {
        stampPolicy.signerTrustPoints = *evidence->trustPoints;
    }
    HCERTSTORE additional = evidence->additionalStore;
    if (!SameOid(attrOid, kOidCadesCTimeStamp) && policy->tspRevReq == SignaturePolicy::noCheck) {
        additional = nullptr;
    }
    unsigned int status = 0;
    // The token's evidence and signer from its attributes as the import read them, when it did.
    const CRYPT_ATTRIBUTES* tokenAttrs = nullptr;
    const bool asRead = stamp.get_UnsignedAttributesAsRead(tokenAttrs);
    std::unique_ptr<ReferencedValidationData> stampEvidence = ExtractReferencedValidationData(
        {token.GetHandle(), hMsg}, 0, status, additional, stampPolicy, true, index, nullptr,
        &readings.Evidence(), asRead ? &tokenAttrs : nullptr, stamp.get_SignedAttributesAsRead());
    stampEvidence->valuesRequired = evidence->valuesRequired;
    stampEvidence->refsRequired = evidence->refsRequired;

    ATL2::CCertStore chainStore = CadesMsgEnhanceSignatureImplNamespace::BuildStampChainStore(
        &readings.ChainStores(), nullptr, stamp.get_Certificates());
    HCERTSTORE search = stampEvidence->referencedCerts.GetHandle();
    if (stampEvidence->valuesRequired) {
        search = stampEvidence->refsRequired ? stampEvidence->referencedEmbeddedCerts.GetHandle()
                                             : stampEvidence->allCerts.GetHandle();
    }
    void* stores[2] = {search, chainStore.GetHandle()};
    ATL2::CCertContext tsaCert;
    tsaCert.AttachCopy(stamp.get_TSACertificate(stores, 2));  // the stamp keeps its own reference
    if (tsaCert.IsEmpty()) {
        ADES_TRACE_AS(fn, "Stamp certificate has not been found.\n");
        return CRYPT_E_NOT_FOUND;
    }
    ADES_TRACE_AS(fn, "Stamp certificate found\n");

    CEvidencedValidation source;
    source.referencedData = stampEvidence.get();
    source.message = hMsg;
    source.additionalStore = chainStore;
    source.proxyPara = proxy;
    source.flags = flags;
    CEvidenceMatch sink(stampEvidence.get());
    StampChainValidation chain = how;
    chain.requestFlag = requestFlag;
    StampAuthorityVerdict verdict =
        CheckStampAuthority(chain, source, sink, tsaCert, stamp, *time, StampTokenRule::verifyCode);
    if (verdict.chain != S_OK) {
        ADES_TRACE_AS(fn, "Stamp certificate chain has not been validated = %xl\n",
                      (unsigned)verdict.chain);
        return verdict.chain;
    }
    ADES_TRACE_AS(fn, "Stamp certificate verified\n");
    if (verdict.token != S_OK) {
        ADES_TRACE_AS(fn, "Stamp is invalid = %xl\n", (unsigned)verdict.token);
        return verdict.token;
    }
    ADES_TRACE_AS(fn, "Stamp verified\n");

    // No digest is longer than kMaxDigest: a longer imprint matches nothing.
    const unsigned long kMaxDigest = 64;
    unsigned char imprint[kMaxDigest];
    unsigned long imprintSize = 0;
    stamp.get_DataHash(nullptr, &imprintSize);
    if (imprintSize <= kMaxDigest) {
        stamp.get_DataHash(imprint, &imprintSize);
    }
    const ALG_ID alg = stamp.get_DataHashAlg();
    auto matches = [&](const Trovane::CBlob& d) {
        // Digested in one call without a provider context of its own; an algorithm that call
        // does not know takes the provider's way, with its errors.
        unsigned char h[kMaxDigest];
        DWORD hSize = sizeof(h);
        if (d.cbData() <= UINT32_MAX &&
            CryptHashCertificate(0, alg, 0, d.pbData(), static_cast<DWORD>(d.cbData()), h,
                                 &hSize)) {
            return hSize != 0 && hSize == imprintSize && std::memcmp(h, imprint, hSize) == 0;
        }
        Trovane::CBlob slow = CadesUtils::CalculateHashBlob(d, alg);
        return slow.cbData() != 0 && slow.cbData() == imprintSize &&
               std::memcmp(slow.pbData(), imprint, imprintSize) == 0;
    };
    // An empty first blob means no such form of the data (the archive input has only the
    // whole form): a token over the empty string must not match it.
    if (data.First().cbData() != 0 && matches(data.First())) {
        return S_OK;
    }
    if (data.Second().cbData() == 0) {
        ADES_TRACE_AS(fn, "Invalid timestamp hash.\n");
        return NTE_BAD_HASH;
    }
    ADES_TRACE_AS(fn, "Hash on data without tag and length encoded doesn't match\n");
    ADES_TRACE_AS(fn, "Trying hash on data with tag ang length.\n");
    if (matches(data.Second())) {
        return S_OK;
    }
    ADES_TRACE_AS(fn, "Invalid timestamp hash.\n");
    return NTE_BAD_HASH;
}

// Whether the token carries the four evidence attributes (an attribute met twice raises).
bool IsEnhanced(const CRYPT_ATTRIBUTES* attrs) {
    return Trovane::FindOneInstanceSingleValueAttr(attrs, kOidCompleteRevRefs) != nullptr &&
           Trovane::FindOneInstanceSingleValueAttr(attrs, kOidCompleteCertRefs) != nullptr &&
           Trovane::FindOneInstanceSingleValueAttr(attrs, kOidRevValues) != nullptr &&
           Trovane::FindOneInstanceSingleValueAttr(attrs, kOidCertValues) != nullptr;
}

VerifiedStamp ToResult(const CStamp& stamp) {
    VerifiedStamp r;
    r.valid = true;
    r.time = stamp.get_Time();
    r.accuracy = stamp.get_Accuracy();
    return r;
}

// readings when they are those of signer index of msg, else new ones kept in own.
StampReadings& ReadingsOf(HCRYPTMSG msg, DWORD index, StampReadings* readings,
                          std::unique_ptr<StampReadings>& own) {
    if (readings != nullptr && readings->Of(msg, index)) {
        return *readings;
    }
    own.reset(new StampReadings(msg, index));
    return *own;
}

}  // namespace

HRESULT StampReadings::ReadUnsigned() {
    if (m_unsignedRead) {
        return S_OK;
    }
    HRESULT hr = E_FAIL;
    DWORD size = 0;
    if (m_msg != nullptr) {
        hr = CryptMsgGetParam(m_msg, CMSG_SIGNER_UNAUTH_ATTR_PARAM, m_index, nullptr, &size)
                 ? S_OK
                 : trv::hresult_of_last_error();
    }
    if (FAILED(hr)) {
        return hr;
    }
    // Never shorter than the array's head, which reads as no attributes when the platform wrote
    // less.
    std::unique_ptr<BYTE[]> bytes(new BYTE[std::max<size_t>(size, sizeof(CRYPT_ATTRIBUTES))]);
    DWORD written = size;
    if (!CryptMsgGetParam(m_msg, CMSG_SIGNER_UNAUTH_ATTR_PARAM, m_index, bytes.get(), &written)) {
        return trv::hresult_of_last_error();
    }
    if (written < sizeof(CRYPT_ATTRIBUTES)) {
        std::memset(bytes.get(), 0, sizeof(CRYPT_ATTRIBUTES));
    }
    m_unsigned = std::move(bytes);
    m_unsignedSize = written;
    m_unsignedRead = true;
    return S_OK;
}

const CRYPT_ATTRIBUTES* StampReadings::UnsignedAttributes(const char* fn) {
    HRESULT hr = ReadUnsigned();
    if (FAILED(hr)) {
        if (fn != nullptr) {
            ADES_TRACE_AS(fn, "Exception thrown: _hr\n");
        }
        ATL::AtlThrow(hr);
    }
    return reinterpret_cast<const CRYPT_ATTRIBUTES*>(m_unsigned.get());
}

// A signer without unsigned attributes (every BES) is common: no exception carries that.
const CRYPT_ATTRIBUTES* StampReadings::SignerUnsignedAttributes() {
    if (FAILED(ReadUnsigned()) || m_unsignedSize < sizeof(CRYPT_ATTRIBUTES)) {
        return nullptr;
    }
    return reinterpret_cast<const CRYPT_ATTRIBUTES*>(m_unsigned.get());
}

const CStamp& StampReadings::Stamp(const CRYPT_ATTR_BLOB& token) {
    // A value of the attributes read once is found by where it lies: the same bytes.
    for (const Imported& s : m_stamps) {
        if (s.data == token.pbData && s.size == token.cbData) {
            if (s.failure) {
                std::rethrow_exception(s.failure);
            }
            return *s.stamp;
        }
    }
    Imported read{token.pbData, token.cbData, std::unique_ptr<CStamp>(new CStamp), nullptr};
    try {
        read.stamp->Import(token.pbData, token.cbData, nullptr);
    } catch (const ATL::CAtlException&) {
        read.failure = std::current_exception();
    }
    m_stamps.push_back(std::move(read));
    if (m_stamps.back().failure) {
        std::rethrow_exception(m_stamps.back().failure);
    }
    return *m_stamps.back().stamp;
}

const CadesMsgEnhanceSignatureImplNamespace::MessageChainStores& StampReadings::ChainStores() {
    using CadesMsgEnhanceSignatureImplNamespace::MessageChainStores;
    if (m_chainStores != nullptr) {
        return *m_chainStores;
    }
    std::unique_ptr<MessageChainStores> stores(new MessageChainStores);
    auto check = [](HRESULT hr) {
        if (FAILED(hr)) {
            ADES_TRACE_AS("ChainStores", "Exception thrown: _hr\n");
            ATL::AtlThrow(hr);
        }
    };
    check(stores->certificates.Open(CERT_STORE_PROV_MSG, ATL2::kDefaultEncoding, 0,
                                    CERT_STORE_READONLY_FLAG, m_msg));
    check(stores->values.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    // The signer's attributes as read for the stamps, and its signature time-stamps as imported
    // for their own validation: neither is read again here. A token the stamp could not import
    // is read as a message, as the certificate-values reader reads it.
    auto tokens = [this](const CRYPT_ATTR_BLOB& value, ATL2::CCryptMsg& token,
                         ATL::CStringA& buffer) -> const CRYPT_ATTRIBUTES* {
        const CStamp* stamp = nullptr;
        try {
            stamp = &Stamp(value);
            token.AttachCopy(stamp->get_Message());
        } catch (const ATL::CAtlException&) {
            return TokenUnsignedAttributes(value, token, buffer);
        }
        const CRYPT_ATTRIBUTES* attrs = nullptr;
        if (stamp->get_UnsignedAttributesAsRead(attrs)) {
            return attrs;  // null: a token without evidence of its own contributes nothing
        }
        try {
            return ::GetUnauthAttr(token, 0, buffer);
        } catch (const ATL::CAtlException&) {
            return nullptr;  // a token without evidence of its own contributes nothing
        }
    };
    // The signer's certificate-values as its evidence read them from this same array (every
    // stamp's extraction reads it first): a reading that succeeded met one such attribute with one
    // value at most, and decoded exactly that value.
    const CRYPT_ATTR_BLOB* signerValue = nullptr;
    try {
        m_evidence.Read();
        const CRYPT_ATTRIBUTES* attrs = UnsignedAttributes(nullptr);
        if (SignerUnsignedAttributes() == attrs) {
            const CRYPT_ATTRIBUTE* a =
                Trovane::FindOneInstanceSingleValueAttr(attrs, kOidCertValues);
            signerValue = a != nullptr ? &a->rgValue[0] : nullptr;
        }
    } catch (...) {
        signerValue = nullptr;  // decoded below, with the reader's own errors
    }
    // A token's certificate-values as its import decoded them: the same bytes, not decoded again.
    auto decoded = [this, signerValue](const CRYPT_ATTR_BLOB& value) -> const Trovane::CBlobList* {
        if (signerValue != nullptr && value.pbData == signerValue->pbData &&
            value.cbData == signerValue->cbData) {
            return &m_evidence.CertValues();
        }
        for (const Imported& s : m_stamps) {
            if (s.stamp != nullptr && !s.failure) {
                if (const Trovane::CBlobList* known = s.stamp->get_CertificateValuesAsRead(value)) {
                    return known;
                }
            }
        }
        return nullptr;
    };
    // All or none: values that cannot all be read contribute none. Each is added as it is read
    // (one a store refuses is left out, as before); a failure empties the store again.
    try {
        CollectCertificateValues(
            UnsignedAttributes(nullptr),
            [&](const Trovane::CBlob& cert) {
                CertAddEncodedCertificateToStore(stores->values, ATL2::kDefaultEncoding,
                                                 cert.pbData(), static_cast<DWORD>(cert.cbData()),
                                                 CERT_STORE_ADD_USE_EXISTING, nullptr);
            },
            tokens, decoded);
    } catch (...) {
        ATL2::CCertStore none;
        check(none.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
        stores->values = std::move(none);
    }
    m_chainStores = std::move(stores);
    return *m_chainStores;
}

VerifiedStamp GetEarliestStamp(HCRYPTMSG hMsg, DWORD index, const char* attrOid,
                               const StampedData& data, const StampChainValidation& how,
                               const Trovane::CDateTime* time, _CADES_PROXY_PARA* proxy,
                               ReferencedValidationData* evidence,
                               boost::shared_ptr<SignaturePolicy> policy, bool requestFlag,
                               DWORD flags, StampReadings* readings) {
    const char* fn = "GetEarliestStamp";
    ADES_TRACE_AS(fn, "Looking for an earliest valid timestamp\n");
    std::unique_ptr<StampReadings> own;
    readings = &ReadingsOf(hMsg, index, readings, own);
    const CRYPT_ATTRIBUTES* attrs = readings->UnsignedAttributes(fn);
    const CStamp* earliest = nullptr;
    unsigned count = 0;
    // Why the stamps were refused: one reason shared by all of them is what the caller gets.
    HRESULT reason = S_OK;
    bool oneReason = true;
    for (DWORD i = 0; i < attrs->cAttr; ++i) {
        const CRYPT_ATTRIBUTE& attr = attrs->rgAttr[i];
        if (!SameOid(attr.pszObjId, attrOid)) {
            continue;
        }
        ADES_TRACE_AS(fn, "%s attribute found\n", attrOid);
        for (DWORD j = 0; j < attr.cValue; ++j) {
            ADES_TRACE_AS(fn, "Value #%d:\n", (int)j);
            // Imported once in this verification: the chain stores may have read it already.
            const CStamp& stamp = readings->Stamp(attr.rgValue[j]);
            ATL2::CCryptMsg token = TokenMessage(stamp, fn);
            const CRYPT_ATTRIBUTES* tokenAttrs = nullptr;
            ATL::CStringA tokenAttrBuffer;
            if (!stamp.get_UnsignedAttributesAsRead(tokenAttrs) &&
                SUCCEEDED(token.GetParam(CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0, tokenAttrBuffer))) {
                tokenAttrs = reinterpret_cast<const CRYPT_ATTRIBUTES*>(tokenAttrBuffer.GetString());
            }
            if (tokenAttrs == nullptr) {
                ADES_TRACE_AS(fn,
                              "Expression FAILED (not fatal): msgStamp.GetUnauthAttr(0, "
                              "attrsFromStamp, pAttrsFromStamp)\n");
            } else {
                bool enhanced = IsEnhanced(tokenAttrs);
                ADES_TRACE_AS(fn, "timestamp is enhanced: %d\n", enhanced ? 1 : 0);
            }
            HRESULT r = ValidateStamp(hMsg, index, attrOid, data, how, time, proxy, evidence,
                                      policy, requestFlag, token, stamp, flags, *readings);
            if (FAILED(r)) {
                ADES_TRACE_AS(fn, "Stamp has not been verified, error 0x%08x\n", (unsigned)r);
                oneReason = oneReason && (reason == S_OK || reason == r);
                reason = r;
                continue;
            }
            ADES_TRACE_AS(fn, "Hash verified\n");
            ADES_TRACE_AS(fn, "Stamp time: %s\n", stamp.get_Time().getGeneralizedTime().c_str());
            if (count == 0 || stamp.get_Time() < earliest->get_Time()) {
                earliest = &stamp;
            }
            ++count;
        }
    }
    if (count == 0) {
        ADES_TRACE_AS(fn, "No valid time stamps found in signature for attribute\n");
        ATL::AtlThrow(FAILED(reason) && oneReason ? reason : HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
    }
    ADES_TRACE_AS(fn, "Earliest stamp time: %s\n",
                  earliest->get_Time().getGeneralizedTime().c_str());
    return ToResult(*earliest);
}

namespace {

// The DER of each OBJECT IDENTIFIER the CAdES-C input covers, as the encoder writes it: taken once
// per process from an attribute of that type without values.
class CoveredTypes {
public:
    CoveredTypes() {
        for (const char* oid :
             {kOidSignatureTimeStamp, kOidCompleteCertRefs, kOidCompleteRevRefs}) {
            m_types.push_back(Type{oid, TypeTlv(oid)});
        }
    }
    // Empty for a type not covered (or one the encoder refused).
    const std::vector<unsigned char>* Find(const char* oid) const {
        for (const Type& t : m_types) {
            if (SameOid(oid, t.oid)) {
                return t.tlv.empty() ? nullptr : &t.tlv;
            }
        }
        return nullptr;
    }

private:
    struct Type {
        const char* oid;
        std::vector<unsigned char> tlv;
    };
    static std::vector<unsigned char> TypeTlv(const char* oid) {
        CRYPT_ATTRIBUTE bare{const_cast<char*>(oid), 0, nullptr};
        ATL::CStringA encoded;
        if (FAILED(ATL2::CryptEncodeObject(PKCS_ATTRIBUTE, &bare, encoded))) {
            return {};
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(encoded.GetString());
        const size_t size = static_cast<size_t>(encoded.GetLength());
        ASN1TagInfo outer, type;
        if (size == 0 || bytes[0] != 0x30 || rtReadTLV(bytes, size, &outer) != 0 ||
            outer.indefinite || outer.totalLength != size ||
            rtReadTLV(bytes + outer.headerLength, outer.contentLength, &type) != 0 ||
            bytes[outer.headerLength] != 0x06) {
            return {};
        }
        const unsigned char* at = bytes + outer.headerLength;
        return std::vector<unsigned char>(at, at + type.totalLength);
    }
    std::vector<Type> m_types;
};

// The DER of a single-valued attribute of a type the CAdES-C input covers, up to its value: where
// the encoder would write the value as it stands, the attribute is that header and the value.
// False where it would not (the encoder is asked then). outer is the size of the attribute's own
// tag and length at the start of header.
// The DER of the attribute's type when its DER is composed (see below), else null.
const std::vector<unsigned char>* ComposableType(const CRYPT_ATTRIBUTE& attr) {
    static const CoveredTypes* const kTypes = new CoveredTypes;
    const std::vector<unsigned char>* type = kTypes->Find(attr.pszObjId);
    if (type == nullptr || attr.cValue != 1 || attr.rgValue == nullptr) {
        return nullptr;  // a SET OF more values is the encoder's to order
    }
    const CRYPT_ATTR_BLOB& value = attr.rgValue[0];
    ASN1TagInfo info;
    // The encoder keeps a SEQUENCE or SET value byte for byte; one of definite length that is
    // exactly one TLV passes its checks as it stands.
    if (value.pbData == nullptr || value.cbData == 0 ||
        (value.pbData[0] != 0x30 && value.pbData[0] != 0x31) ||
        rtReadTLV(value.pbData, value.cbData, &info) != 0 || info.indefinite ||
        info.totalLength != value.cbData) {
        return nullptr;
    }
    return type;
}

bool ComposedHeader(const CRYPT_ATTRIBUTE& attr, std::vector<unsigned char>& header,
                    size_t& outer) {
    const std::vector<unsigned char>* type = ComposableType(attr);
    if (type == nullptr) {
        return false;
    }
    const CRYPT_ATTR_BLOB& value = attr.rgValue[0];
    unsigned char set[kRtMaxDerHeader];
    const size_t setSize = rtWriteDerHeader(0x31, value.cbData, set);
    header.clear();
    rtAppendDerHeader(0x30, type->size() + setSize + value.cbData, header);
    outer = header.size();
    header.insert(header.end(), type->begin(), type->end());
    header.insert(header.end(), set, set + setSize);
    return true;
}

// The attributes of the types the CAdES-C input covers, in the order it covers them.
const char* const kCadesCCovered[] = {kOidSignatureTimeStamp, kOidCompleteCertRefs,
                                      kOidCompleteRevRefs};

bool CoveredByCadesC(const char* oid) {
    for (const char* covered : kCadesCCovered) {
        if (SameOid(oid, covered)) {
            return true;
        }
    }
    return false;
}

// Each attrOid attribute of attrs appended to first without and to second with its outer tag and
// length, each form where not null: one encoding serves both.
void AppendAttributesToHash(const CRYPT_ATTRIBUTES* attrs, const char* oid, Trovane::CBlob* first,
                            Trovane::CBlob* second) {
    std::vector<unsigned char> header;
    size_t outer = 0;
    for (DWORD i = 0; i < attrs->cAttr; ++i) {
        if (!SameOid(attrs->rgAttr[i].pszObjId, oid)) {
            continue;
        }
        // Where the encoder would write the value as it stands, its DER is composed here.
        if (ComposedHeader(attrs->rgAttr[i], header, outer)) {
            const CRYPT_ATTR_BLOB& value = attrs->rgAttr[i].rgValue[0];
            if (first != nullptr) {
                first->append(header.data() + outer, header.size() - outer);
                first->append(value.pbData, value.cbData);
            }
            if (second != nullptr) {
                second->append(header.data(), header.size());
                second->append(value.pbData, value.cbData);
            }
            continue;
        }
        ATL::CStringA encoded;
        HRESULT hr = ATL2::CryptEncodeObject(PKCS_ATTRIBUTE, &attrs->rgAttr[i], encoded);
        if (FAILED(hr)) {
            ADES_TRACE_AS("CadesCHashInput", "Exception thrown: _hr\n");
            ATL::AtlThrow(hr);
        }
        trv::work::Count(trv::work::Event::kCadesCAttributeEncodings);
        const auto* bytes = reinterpret_cast<const unsigned char*>(encoded.GetString());
        const size_t size = static_cast<size_t>(encoded.GetLength());
        ASN1TagInfo info;
        if (size == 0 || bytes[0] != 0x30 || rtReadTLV(bytes, size, &info) != 0 ||
            info.indefinite) {
            ADES_TRACE_AS("CadesCHashInput", "Exception thrown: CRYPT_E_ASN1_INTERNAL\n");
            ATL::AtlThrow(CRYPT_E_ASN1_INTERNAL);
        }
        if (first != nullptr) {
            first->append(bytes + info.headerLength, info.contentLength);
        }
        if (second != nullptr) {
            second->append(bytes, size);
        }
    }
}

// The signature value followed by every signature-time-stamp, complete-certificate-refs and
// complete-revocation-refs attribute (in that order), without (first) and with (second) each
// attribute's outer tag and length. Where every covered attribute is composed from its value, the
// second form is made only when a stamp does not match the first (most never do), from the same
// attributes: attrs stay readings' while the result lives.
StampedData CadesCHashInput(HCRYPTMSG hMsg, DWORD index, StampReadings& readings) {
    using namespace CadesMsgEnhanceSignatureImplNamespace;
    Trovane::CBlob signature = ExtractSignature(hMsg, index);
    // The unsigned attributes are read once for the six pieces and the stamps.
    const CRYPT_ATTRIBUTES* attrs = readings.UnsignedAttributes(nullptr);
    // Each form is made in one buffer: a covered attribute adds its values and at most three
    // headers (of the attribute, its type and its value set) of up to six octets each.
    size_t room = signature.cbData();
    bool composed = true;
    for (DWORD i = 0; i < attrs->cAttr; ++i) {
        const CRYPT_ATTRIBUTE& attr = attrs->rgAttr[i];
        if (!CoveredByCadesC(attr.pszObjId)) {
            continue;
        }
        composed = composed && ComposableType(attr) != nullptr;
        room += 64;
        for (DWORD j = 0; j < attr.cValue && attr.rgValue != nullptr; ++j) {
            room += attr.rgValue[j].cbData + 6;
        }
    }
    auto make = [attrs](const unsigned char* signature, size_t signatureSize, size_t room,
                        Trovane::CBlob* first, Trovane::CBlob* second) {
        for (Trovane::CBlob* form : {first, second}) {
            if (form != nullptr) {
                form->reserve(room);
                form->append(signature, signatureSize);
            }
        }
        for (const char* oid : kCadesCCovered) {
            AppendAttributesToHash(attrs, oid, first, second);
        }
    };
    if (!composed) {
        // The encoder's attributes are encoded once for both forms.
        ToHashBlobPair pair;
        make(signature.pbData(), signature.cbData(), room, &pair.first, &pair.second);
        return StampedData(std::move(pair));
    }
    Trovane::CBlob first;
    make(signature.pbData(), signature.cbData(), room, &first, nullptr);
    // The second form from the first's leading signature; small enough to be held in place.
    const size_t signatureSize = signature.cbData();
    return StampedData(std::move(first),
                       [make, signatureSize](const Trovane::CBlob& first, Trovane::CBlob& second) {
                           make(first.pbData(), signatureSize,
                                first.cbData() + first.cbData() / 8 + 64, nullptr, &second);
                       });
}

}  // namespace

bool ComposeCadesCAttribute(const CRYPT_ATTRIBUTE& attr, std::vector<unsigned char>& der) {
    size_t outer = 0;
    if (!ComposedHeader(attr, der, outer)) {
        return false;
    }
    der.insert(der.end(), attr.rgValue[0].pbData, attr.rgValue[0].pbData + attr.rgValue[0].cbData);
    return true;
}

CStamp GetEarliestArchiveStamp(
    HCRYPTMSG hMsg, DWORD index,
    std::vector<CadesMsgArchiveSignatureImplNamespace::ArchiveTimestampAttributeData> records,
    _CADES_PROXY_PARA* proxy, ReferencedValidationData* evidence,
    boost::shared_ptr<SignaturePolicy> policy, bool requestFlag, DWORD flags, bool valuesRequired,
    StampReadings& readings) {
    using namespace CadesMsgArchiveSignatureImplNamespace;
    const char* fn = "GetEarliestArchiveStamp";
    ADES_TRACE_AS(fn, "Looking for an earliest valid archive timestamp...\n");
    ATL2::CCryptMsg msg;
    msg.AttachCopy(hMsg);
    auto check = [&](HRESULT hr) {
        if (FAILED(hr)) {
            ADES_TRACE_AS(fn, "Exception thrown: _hr\n");
            ATL::AtlThrow(hr);
        }
    };
    ATL::CStringA encodedSigner, signerBuffer, unauthBuffer;
    check(msg.GetParam(CMSG_ENCODED_SIGNER, index, encodedSigner));
    const CMSG_CMS_SIGNER_INFO* signer = nullptr;
    check(msg.GetAndDecodeCmsSignerInfo(index, signerBuffer, signer));
    check(msg.GetParam(CMSG_SIGNER_UNAUTH_ATTR_PARAM, index, unauthBuffer));
    auto* unauth = reinterpret_cast<const CRYPT_ATTRIBUTES*>(unauthBuffer.GetString());
    if (records.empty()) {
        ADES_TRACE_AS(fn, "No valid archive timestamps found in signature for attribute\n");
        ATL::AtlThrow(HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
    }
    const bool values = evidence->valuesRequired, refs = evidence->refsRequired;
    CStamp earliest;
    for (size_t i = 0; i < records.size(); ++i) {
        const CStamp& stamp = records[i].stamp;
        ADES_TRACE_AS(fn, "Validating archive timestamp # %d...\n", (int)i);
        if (std::strcmp(stamp.get_DataHashAlgOID(), signer->HashAlgorithm.pszObjId) != 0) {
            ADES_TRACE_AS(fn, "Exception thrown: CRYPT_E_BAD_MSG\n");
            ATL::AtlThrow(CRYPT_E_BAD_MSG);
        }
        ATL2::CCryptMsg tokenMsg = TokenMessage(stamp, fn);

        ATSHashIndexV3 recalculated;
        recalculated.SetHashAlgOID(stamp.get_DataHashAlgOID());
        ATL2::CCertStore certs = GetCertsFromSignedData(msg);
        ATL2::CCertStore crls = GetCRLsFromSignedData(msg);
        recalculated.SetCertStore(certs);
        recalculated.SetCRLStore(crls);
        recalculated.SetUnsignedAttributes(unauth);
        recalculated.Calculate();

        ATL::CStringA tokenAttrBuffer;
        check(tokenMsg.GetParam(CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0, tokenAttrBuffer));
        auto* tokenAttrs = reinterpret_cast<const CRYPT_ATTRIBUTES*>(tokenAttrBuffer.GetString());
        const bool enhanced = IsEnhanced(tokenAttrs);
        ADES_TRACE_AS(fn, "archive-time-stamp-V3 is enhanced: %d\n", enhanced ? 1 : 0);
        auto bad = [&](const char* line) {
            ADES_TRACE_AS(fn, "%s", line);
            ADES_TRACE_AS(fn, "Exception thrown: CRYPT_E_BAD_MSG\n");
            ATL::AtlThrow(CRYPT_E_BAD_MSG);
        };
        const CRYPT_ATTRIBUTE* oldIndex = nullptr;
        const CRYPT_ATTRIBUTE* indexAttr = nullptr;
        for (DWORD k = 0; k < tokenAttrs->cAttr; ++k) {
            if (SameOid(tokenAttrs->rgAttr[k].pszObjId, kOidLongTermValidation)) {
                oldIndex = &tokenAttrs->rgAttr[k];
            } else if (indexAttr == nullptr &&
                       SameOid(tokenAttrs->rgAttr[k].pszObjId, kOidAtsHashIndexV3)) {
                indexAttr = &tokenAttrs->rgAttr[k];
            }
        }
        if (oldIndex != nullptr) {
            bad("archive-time-stamp-V3 should not contain old attribute ats-hash-index.\n");
        }
        if (indexAttr == nullptr || indexAttr->cValue == 0) {
            bad("No ats-hash-index-V3 attribute found in the archive-time-stamp-V3.\n");
        }
        ADES_TRACE_AS(fn, "ats-hash-index-V3 attribute has been found.\n");
        ATSHashIndexV3 stored;
        stored.Decode(indexAttr);
        ADES_TRACE_AS(fn, "stamp alg=%s, index alg=%s\n", stamp.get_DataHashAlgOID(),
                      stored.GetHashAlgOID());
        if (std::strcmp(stamp.get_DataHashAlgOID(), stored.GetHashAlgOID()) != 0) {
            bad("ats-hash-index-v3 and archive timestamp hash algorithms are not the same.\n");
        }
        if (!recalculated.IsValid(stored)) {
            bad("Ats-hash-index-V3 is invalid.\n");
        }
        ADES_TRACE_AS(fn, "ats-hash-index-V3 is OK.\n");

        ADES_TRACE_AS(fn, "Preparing hash data for calculating hash of the archive timestamp...\n");
        ATL::CStringA contentType;
        check(msg.GetParam(CMSG_INNER_CONTENT_TYPE_PARAM, 0, contentType));
        ToHashBlobPair pair;
        check(PrepareArchiveTimestampV3HashData(
            contentType, encodedSigner,
            Trovane::CBlob(indexAttr->rgValue[0].pbData, indexAttr->rgValue[0].cbData), pair));
        const bool last = i + 1 == records.size();
        ADES_TRACE_AS(fn, "Archive timestamp is last = %d\n", last ? 1 : 0);

        Trovane::CDateTime chainTime =
            last ? Trovane::CDateTime::Now() : records[i + 1].stamp.get_Time();
        evidence->refsRequired = last ? refs : (refs || enhanced);
        evidence->valuesRequired = last ? values : (enhanced ? valuesRequired : values);
        const Trovane::CDateTime stampTime = stamp.get_Time();
        StampChainValidation how;
        how.policy = policy.get();
        how.freshAt = &stampTime;
        how.accuracy = stamp.get_Accuracy();
        HRESULT r = ValidateStamp(hMsg, index, kOidArchiveTimeStampV3, StampedData(std::move(pair)),
                                  how, &chainTime, proxy, evidence, policy, requestFlag, tokenMsg,
                                  stamp, flags, readings);
        if (FAILED(r)) {
            ADES_TRACE_AS(fn, "Exception thrown: hVerified\n");
            ATL::AtlThrow(r);
        }
        ADES_TRACE_AS(fn, "Hash verified\n");
        ADES_TRACE_AS(fn, "Archive timestamp time: %s\n",
                      stamp.get_Time().getGeneralizedTime().c_str());
        if (i == 0 || stamp.get_Time() < earliest.get_Time()) {
            earliest = stamp;
        }
    }
    evidence->valuesRequired = values;
    evidence->refsRequired = refs;
    ADES_TRACE_AS(fn, "Earliest archive timestamp time: %s\n",
                  earliest.get_Time().getGeneralizedTime().c_str());
    return earliest;
}

VerifiedStamp VerifyArchiveStamps(HCRYPTMSG msg, DWORD index, _CADES_PROXY_PARA* proxy,
                                  ReferencedValidationData* evidence,
                                  boost::shared_ptr<SignaturePolicy> policy, bool requestFlag,
                                  DWORD flags, bool valuesRequired, StampReadings* readings) {
    using namespace CadesMsgArchiveSignatureImplNamespace;
    std::unique_ptr<StampReadings> own;
    readings = &ReadingsOf(msg, index, readings, own);
    const CRYPT_ATTRIBUTES* attrs = readings->UnsignedAttributes("CadesMsgVerifySignatureImpl");
    std::list<ArchiveTimestampAttributeData> list;
    FindArchiveTimeStampsV3(attrs, list);
    std::vector<ArchiveTimestampAttributeData> records(list.begin(), list.end());
    return ToResult(GetEarliestArchiveStamp(msg, index, std::move(records), proxy, evidence, policy,
                                            requestFlag, flags, valuesRequired, *readings));
}

VerifiedStamp VerifyCadesCStamps(HCRYPTMSG msg, DWORD index, _CADES_PROXY_PARA* proxy,
                                 ReferencedValidationData* evidence,
                                 boost::shared_ptr<SignaturePolicy> policy, bool requestFlag,
                                 DWORD flags, bool valuesRequired,
                                 const Trovane::CDateTime* archiveTime, StampReadings* readings) {
    std::unique_ptr<StampReadings> own;
    readings = &ReadingsOf(msg, index, readings, own);
    const StampedData data = CadesCHashInput(msg, index, *readings);
    if (archiveTime != nullptr) {
        // Against the embedded evidence at the earliest archive time.
        // Under the policy alone: each stamp's chain is judged at the time handed to it, and its
        // authority's evidence must postdate that stamp, not any other.
        StampChainValidation how;
        how.policy = policy.get();
        const bool values = evidence->valuesRequired, refs = evidence->refsRequired;
        evidence->valuesRequired = valuesRequired;
        evidence->refsRequired = true;
        struct Restore {
            ReferencedValidationData* e;
            bool v, r;
            ~Restore() {
                e->valuesRequired = v;
                e->refsRequired = r;
            }
        } restore{evidence, values, refs};
        return GetEarliestStamp(msg, index, kOidCadesCTimeStamp, data, how, archiveTime, proxy,
                                evidence, policy, requestFlag, flags, readings);
    }
    // Online at the present time.
    const Trovane::CDateTime now = Trovane::CDateTime::Now();
    return GetEarliestStamp(msg, index, kOidCadesCTimeStamp, data, StampChainValidation(), &now,
                            proxy, evidence, policy, requestFlag, flags, readings);
}

VerifiedStamp VerifySignatureStamps(HCRYPTMSG msg, DWORD index, _CADES_PROXY_PARA* proxy,
                                    ReferencedValidationData* evidence,
                                    boost::shared_ptr<SignaturePolicy> policy, bool requestFlag,
                                    DWORD flags, const Trovane::CDateTime& cadesCTime,
                                    StampReadings* readings) {
    const StampedData data(CadesMsgEnhanceSignatureImplNamespace::ExtractSignature(msg, index),
                           nullptr);
    StampChainValidation how;
    how.policy = policy.get();
    return GetEarliestStamp(msg, index, kOidSignatureTimeStamp, data, how, &cadesCTime, proxy,
                            evidence, policy, requestFlag, flags, readings);
}

std::vector<Trovane::CBlob> ArchiveTokensInTimeOrder(const CRYPT_ATTRIBUTES* attrs) {
    std::list<CadesMsgArchiveSignatureImplNamespace::ArchiveTimestampAttributeData> list;
    CadesMsgArchiveSignatureImplNamespace::FindArchiveTimeStampsV3(attrs, list);
    std::vector<Trovane::CBlob> tokens;
    for (const auto& record : list) {
        unsigned long size = 0;
        record.stamp.Export(nullptr, &size);
        Trovane::CBlob token(size);
        record.stamp.Export(token.pbData(), &size);
        token.resize(size);
        tokens.push_back(token);
    }
    return tokens;
}

}  // namespace CadesMsgVerifySignatureImplNamespace
