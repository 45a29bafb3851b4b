// Signing-certificate identifiers.
#include "asn1/signing_cert_id.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <utility>

#include "asn1/name.h"
#include "capi/msg.h"
#include "common/decoded_once.h"
#include "common/oids.h"
#include "common/trace_line.h"
#include "support/work.h"
#include "trovane_common.h"

namespace {

const HRESULT kHrBadFormat = HRESULT_FROM_WIN32(ERROR_BAD_FORMAT);  // 0x8007000B

thread_local TSupportDbContext_* t_traceContext = nullptr;

void trace(TSupportDbContext_* context, int line, const char* func, const char* text) {
    TRV_TRACE_AT(context, line, func, "%s", text);
}

// Into the context of the calling subsystem.
void traceCaller(int line, const char* func, const char* text) {
    trace(t_traceContext != nullptr ? t_traceContext : cades_db_ctx, line, func, text);
}

[[noreturn]] void raiseLastError() {
    ATL::AtlThrow(ATL::AtlCryptLastError());
}

DWORD narrowSize(size_t size) {
    if (size > (size_t)UINT_MAX) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    return (DWORD)size;
}

Trovane::CBlob blobOf(const CRYPT_ATTR_BLOB& value) {
    return Trovane::CBlob(value.cbData != 0 ? value.pbData : nullptr, value.cbData);
}

// The single value of the attribute with this OID, or false when there is none.
bool singleValue(const CRYPT_ATTRIBUTES* attributes, const char* oid, Trovane::CBlob& value) {
    const CRYPT_ATTRIBUTE* attribute = Trovane::FindOneInstanceSingleValueAttr(attributes, oid);
    if (attribute == nullptr) {
        return false;
    }
    value = blobOf(attribute->rgValue[0]);
    return true;
}

const char* const kMissingIssuerSerial =
    "issuerSerial must be included in (other)SigningCert attribute value\n";
const char* const kMissingIssuerSerialV2 =
    "issuerSerial must be included in (other)SigningCert(V2) attribute value\n";
const char* const kNotFound = "(other)SigningCert attribute not found\n";

}  // namespace

// ---- building identifiers -----------------------------------------------------------------------

namespace CadesUtils {

Trovane::CBlob CreateAttribute(const Trovane::CBlob& certificateBlob, const char* hashAlgorithm) {
    const char* failed = nullptr;
    if (hashAlgorithm == nullptr) {
        failed = "Assert FAILED: hashAlgorithm\n";
    } else if (certificateBlob.cbData() == 0) {
        failed = "Assert FAILED: certificateBlob.cbData()\n";
    } else if (certificateBlob.pbData() == nullptr) {
        failed = "Assert FAILED: certificateBlob.pbData()\n";
    }
    if (failed != nullptr) {
        trace(cades_db_ctx, __LINE__, "CreateAttribute", failed);
        ATL::AtlThrow(E_INVALIDARG);
    }
    using namespace Trovane::ASN1;
    if (std::strcmp(hashAlgorithm, szOID_OIWSEC_sha1) == 0) {
        CESSCertIDList certs{ESSCertIDFromCertificate(certificateBlob)};
        CAttrSigningCertificate attribute(certs);
        return attribute.get_value();
    }
    // Without parameters: the hash identifiers need none, and readers take them absent or NULL
    // (openssl writes NULL for the GOST hashes); the identifier is compared in the form it came.
    CAlgorithmIdentifierEx algorithm(hashAlgorithm);
    CESSCertIDv2List certs{ESSCertIDv2FromCertificate(certificateBlob, algorithm)};
    CAttrSigningCertificateV2 attribute;
    attribute.put_certs(certs);
    return attribute.get_value();
}

}  // namespace CadesUtils

namespace Trovane {
namespace ASN1 {

CESSCertID ESSCertIDFromCertificate(const Trovane::CBlob& certificate) {
    CESSCertID id(CalculateCertificateHash(certificate, szOID_OIWSEC_sha1));
    CIssuerSerial issuerSerial = GetIssuerSerialFromCertificate(certificate);
    id.put_issuerSerial(&issuerSerial);
    return id;
}

CESSCertIDv2 ESSCertIDv2FromCertificate(const Trovane::CBlob& certificate,
                                        const CAlgorithmIdentifierEx& hashAlgorithm) {
    CESSCertIDv2 id(CalculateCertificateHash(certificate, hashAlgorithm.get_algorithm()),
                    hashAlgorithm);
    CIssuerSerial issuerSerial = GetIssuerSerialFromCertificate(certificate);
    id.put_issuerSerial(&issuerSerial);
    return id;
}

COtherCertID OtherCertIDFromCertificate(const Trovane::CBlob& certificate,
                                        const CAlgorithmIdentifierEx& hashAlgorithm,
                                        bool includeIssuerSerial) {
    COtherCertID id(CalculateCertificateHash(certificate, hashAlgorithm.get_algorithm()),
                    hashAlgorithm);
    if (includeIssuerSerial) {
        CIssuerSerial issuerSerial = GetIssuerSerialFromCertificate(certificate);
        id.put_issuerSerial(&issuerSerial);
    }
    return id;
}

Trovane::CBlob CalculateCertificateHash(const Trovane::CBlob& certificate,
                                        const std::string& hashAlgorithmOid) {
    return CalculateCertificateHash(certificate.pbData(), certificate.cbData(),
                                    hashAlgorithmOid.c_str());
}

Trovane::CBlob CalculateCertificateHash(const unsigned char* data, size_t size,
                                        const char* hashAlgorithmOid) {
    // Kept, bounded, by the algorithm and the certificate's exact bytes: the evidence readers and
    // the OCSP checks of one verification hash the same few certificates again and again.
    static auto* kept = new Trovane::CDecodedOnce<Trovane::CBlob, 32>;  // outlives destructors
    ALG_ID algId = CertOIDToAlgId(hashAlgorithmOid);
    if (algId == 0) {
        ATL::AtlThrow(NTE_BAD_ALGID);  // never fall back to another algorithm's hash
    }
    DWORD length = narrowSize(size);
    const size_t oidSize = std::strlen(hashAlgorithmOid);
    Trovane::CBlob key(oidSize + 1 + size);
    std::memcpy(key.pbData(), hashAlgorithmOid, oidSize + 1);
    if (size != 0) {
        std::memcpy(key.pbData() + oidSize + 1, data, size);
    }
    const BYTE* bytes = size != 0 ? data : nullptr;
    Trovane::CBlob hash;
    if (kept->find(key, hash)) {
        return hash;
    }
    // Room for any digest first: asking for the size alone computes the hash as well.
    DWORD hashSize = 64;
    hash.resize(hashSize);
    if (!CryptHashCertificate(0, algId, 0, bytes, length, hash.pbData(), &hashSize)) {
        if (CSP_GetLastError() != ERROR_MORE_DATA) {
            raiseLastError();
        }
        hash.resize(hashSize);
        if (!CryptHashCertificate(0, algId, 0, bytes, length, hash.pbData(), &hashSize)) {
            raiseLastError();
        }
    }
    hash.resize(hashSize);
    kept->put(std::move(key), hash);
    return hash;
}

namespace {
CIssuerSerial readIssuerSerial(const Trovane::CBlob& certificate);
}  // namespace

CIssuerSerial GetIssuerSerialFromCertificate(const Trovane::CBlob& certificate) {
    // Kept, bounded, by the certificate's exact bytes, which alone it follows from: the signer's
    // identifier is checked against the same certificate by each extraction of a verification.
    static auto* kept = new Trovane::CDecodedOnce<CIssuerSerial, 16>;  // outlives destructors
    CIssuerSerial issuerSerial;
    if (kept->find(certificate, issuerSerial)) {
        return issuerSerial;
    }
    trv::work::Count(trv::work::Event::kIssuerSerialsRead);
    issuerSerial = readIssuerSerial(certificate);
    kept->put(certificate, issuerSerial);
    return issuerSerial;
}

namespace {

CIssuerSerial readIssuerSerial(const Trovane::CBlob& certificate) {
    ATL2::CCertContext context(CertCreateCertificateContext(
        ATL2::kDefaultEncoding, certificate.pbData(), narrowSize(certificate.cbData())));
    if (context.IsEmpty()) {
        raiseLastError();
    }
    return IssuerSerialOf(context);
}

}  // namespace

CIssuerSerial IssuerSerialOf(const CERT_CONTEXT* certificate) {
    if (certificate == nullptr || certificate->pCertInfo == nullptr) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    const CERT_NAME_BLOB& issuer = certificate->pCertInfo->Issuer;
    CGeneralName name;
    name.put_directoryName(
        Trovane::CBlob(issuer.cbData != 0 ? issuer.pbData : nullptr, issuer.cbData));
    CGeneralNames names{name};
    return CIssuerSerial(names, GetSerialFromCertContext(certificate));
}

CBigInteger GetSerialFromCertContext(const CERT_CONTEXT* certificate) {
    if (certificate == nullptr || certificate->pCertInfo == nullptr) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    // The context holds the signed number least significant octet first; the value is its
    // shortest two's complement octets, most significant first, as its DER encoding carries them.
    const CRYPT_INTEGER_BLOB& number = certificate->pCertInfo->SerialNumber;
    if (number.cbData == 0) {
        return CBigInteger(Trovane::CBlob(1));  // zero
    }
    if (number.pbData == nullptr) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    const BYTE* le = number.pbData;
    size_t n = number.cbData;
    while (n >= 2 && ((le[n - 1] == 0x00 && (le[n - 2] & 0x80) == 0) ||
                      (le[n - 1] == 0xFF && (le[n - 2] & 0x80) != 0))) {
        --n;
    }
    CBigInteger serial(n);
    std::reverse_copy(le, le + n, serial.pbData());
    return serial;
}

namespace {

// The Name with its RDNs in reverse order; empty when it does not decode.
Trovane::CBlob ReversedName(const Trovane::CBlob& encoded) {
    try {
        CName name;
        name.decode(encoded);
        name.reverse();
        return name.encode();
    } catch (const ATL::CAtlException&) {
        return Trovane::CBlob();
    }
}

bool SameNameInOrder(const Trovane::CBlob& a, const Trovane::CBlob& b) {
    if (a.cbData() == 0 || b.cbData() == 0 || a.cbData() > UINT_MAX || b.cbData() > UINT_MAX) {
        return a.cbData() == 0 && b.cbData() == 0;
    }
    CERT_NAME_BLOB x{(DWORD)a.cbData(), const_cast<BYTE*>(a.pbData())};
    CERT_NAME_BLOB y{(DWORD)b.cbData(), const_cast<BYTE*>(b.pbData())};
    return TrvCompareCertificateNameRfc5280(&x, &y) != FALSE;
}

// Whether the content octets are equal without the leading zero octets a positive number may
// carry (compared in place: every candidate a reference is searched among is compared so).
bool SameMagnitude(const CBigInteger& a, const CBigInteger& b) {
    auto skip = [](const CBigInteger& number) {
        size_t n = 0;
        while (n + 1 < number.cbData() && number.pbData()[n] == 0) {
            ++n;
        }
        return n;
    };
    const size_t i = skip(a);
    const size_t j = skip(b);
    const size_t n = a.cbData() - i;
    return n == b.cbData() - j && (n == 0 || std::memcmp(a.pbData() + i, b.pbData() + j, n) == 0);
}

}  // namespace

bool SameName(const Trovane::CBlob& a, const Trovane::CBlob& b, bool eitherOrder) {
    if (a == b || SameNameInOrder(a, b)) {
        return true;
    }
    if (!eitherOrder) {
        return false;
    }
    Trovane::CBlob reversed = ReversedName(a);
    return reversed.cbData() != 0 && SameNameInOrder(reversed, b);
}

bool SameIssuerSerial(const CIssuerSerial& a, const CIssuerSerial& b, bool eitherOrder) {
    if (!SameMagnitude(a.get_serialNumber(), b.get_serialNumber())) {
        return false;
    }
    const std::list<CGeneralName>& x = a.get_issuer();
    const std::list<CGeneralName>& y = b.get_issuer();
    if (x.size() != y.size()) {
        return false;
    }
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        const Trovane::CBlob* p = i->get_directoryName();
        const Trovane::CBlob* q = j->get_directoryName();
        if (p != nullptr && q != nullptr ? !SameName(*p, *q, eitherOrder) : !(*i == *j)) {
            return false;
        }
    }
    return true;
}

bool OtherCertIDNames(const COtherCertID& reference, const COtherCertID& computed,
                      bool eitherOrder) {
    if (!(reference.get_otherCertHash() == computed.get_otherCertHash())) {
        return false;
    }
    const CIssuerSerial* a = reference.get_issuerSerial();
    const CIssuerSerial* b = computed.get_issuerSerial();
    return a == nullptr || (b != nullptr && SameIssuerSerial(*a, *b, eitherOrder));
}

bool OtherCertIDMatches(const COtherCertID& id, const Trovane::CBlob& certificate,
                        bool eitherOrder) {
    const COtherHash& hash = id.get_otherCertHash();
    bool withIssuerSerial = id.get_issuerSerial() != nullptr;
    if (const COtherHashAlgAndValue* other = hash.get_otherHash()) {
        CAlgorithmIdentifierEx algorithm(other->get_hashAlgorithm());
        return OtherCertIDNames(
            id, OtherCertIDFromCertificate(certificate, algorithm, withIssuerSerial), eitherOrder);
    }
    if (hash.get_sha1Hash() != nullptr) {
        COtherCertID computed(CalculateCertificateHash(certificate, szOID_OIWSEC_sha1));
        if (withIssuerSerial) {
            CIssuerSerial issuerSerial = GetIssuerSerialFromCertificate(certificate);
            computed.put_issuerSerial(&issuerSerial);
        }
        return OtherCertIDNames(id, computed, eitherOrder);
    }
    return false;
}

}  // namespace ASN1

// ---- signed attributes --------------------------------------------------------------------------

const CRYPT_ATTRIBUTE* FindOneInstanceSingleValueAttr(const CRYPT_ATTRIBUTES* attributes,
                                                      const char* oid) {
    if (attributes == nullptr || oid == nullptr) {
        return nullptr;
    }
    const CRYPT_ATTRIBUTE* found = nullptr;
    for (DWORD i = 0; i < attributes->cAttr; ++i) {
        const CRYPT_ATTRIBUTE& attribute = attributes->rgAttr[i];
        if (attribute.pszObjId != nullptr && std::strcmp(attribute.pszObjId, oid) == 0) {
            if (found != nullptr) {
                ATL::AtlThrow(kHrBadFormat);
            }
            found = &attribute;
        }
    }
    if (found != nullptr && (found->cValue != 1 || found->rgValue == nullptr)) {
        ATL::AtlThrow(kHrBadFormat);
    }
    return found;
}

namespace PKI {

CTraceContextScope::CTraceContextScope(TSupportDbContext_* context) : m_previous(t_traceContext) {
    t_traceContext = context;
}

CTraceContextScope::~CTraceContextScope() {
    t_traceContext = m_previous;
}

namespace {

// The identifiers a signing-certificate value lists, read once while kept by the value's exact
// bytes: every evidence reading and check of a verification reads the same attribute. Only the
// list is wanted, so the value's fields are decoded without the attribute object's encoding of
// them again.
template <class Attribute, class List>
List CertsOf(const Trovane::CBlob& value) {
    static auto* kept = new Trovane::CDecodedOnce<List, 16>;  // outlives static destructors
    List certs;
    if (!kept->find(value, certs)) {
        typename Attribute::Fields fields;
        ASN1::asn1Decode<typename Attribute::Traits>(value, fields);
        certs.swap(fields.certs);
        kept->put(value, certs);
    }
    return certs;
}

enum Kind { kV1 = 0, kOther = 1, kV2 = 2 };

// The identifier of the first entry of the attribute, with its issuerSerial; null when the
// attribute is absent. An empty entry list raises 0x8007000B.
template <class Entry>
std::unique_ptr<ASN1::COtherCertID> firstId(const std::list<Entry>& certs,
                                            ASN1::COtherCertID* (*makeId)(const Entry&)) {
    if (certs.empty()) {
        ATL::AtlThrow(kHrBadFormat);
    }
    std::unique_ptr<ASN1::COtherCertID> id(makeId(certs.front()));
    id->put_issuerSerial(certs.front().get_issuerSerial());
    return id;
}

std::unique_ptr<ASN1::COtherCertID> readEntry(const CRYPT_ATTRIBUTES* attributes, int kind) {
    static const char* const kOids[] = {ASN1::kOidSigningCertificate,
                                        ASN1::kOidOtherSigningCertificate,
                                        ASN1::kOidSigningCertificateV2};
    Trovane::CBlob value;
    if (!singleValue(attributes, kOids[kind], value)) {
        return nullptr;
    }
    trv::work::Count(trv::work::Event::kSignerCertIdReads);
    switch (kind) {
        case kV1:
            return firstId<ASN1::CESSCertID>(
                CertsOf<ASN1::CAttrSigningCertificate, ASN1::CESSCertIDList>(value),
                [](const ASN1::CESSCertID& entry) {
                    return new ASN1::COtherCertID(entry.get_certHash(),
                                                  ASN1::CAlgorithmIdentifier(szOID_OIWSEC_sha1));
                });
        case kOther:
            return firstId<ASN1::COtherCertID>(
                CertsOf<ASN1::CAttrOtherSigningCertificate, ASN1::COtherCertIDList>(value),
                [](const ASN1::COtherCertID& entry) { return new ASN1::COtherCertID(entry); });
        default:
            return firstId<ASN1::CESSCertIDv2>(
                CertsOf<ASN1::CAttrSigningCertificateV2, ASN1::CESSCertIDv2List>(value),
                [](const ASN1::CESSCertIDv2& entry) {
                    return new ASN1::COtherCertID(entry.get_certHash(), entry.get_hashAlgorithm());
                });
    }
}

// The entry of kind, refused when issuerSerial is required and it has none: the line traced, then
// raised 0x8007000B, or with lacking given, answered as null and *lacking set (an entry without
// issuerSerial is common, and the caller then tries the form that does without).
const ASN1::COtherCertID* required(const ASN1::COtherCertID* entry, int kind,
                                   bool requireIssuerSerial, bool* lacking) {
    static const char* const kFunctions[] = {"GetSignCertAttr", "GetOtherSignCertAttr",
                                             "GetSignCertAttrV2"};
    static const int kLines[] = {__LINE__, __LINE__, __LINE__};
    if (entry == nullptr || !requireIssuerSerial || entry->get_issuerSerial() != nullptr) {
        return entry;
    }
    traceCaller(kLines[kind], kFunctions[kind],
                kind == kV2 ? kMissingIssuerSerialV2 : kMissingIssuerSerial);
    if (lacking == nullptr) {
        ATL::AtlThrow(kHrBadFormat);
    }
    *lacking = true;
    return nullptr;
}

// GetSignerCertIdEx with its two expected refusals answered, not raised: false and why set to
// CRYPT_E_NOT_FOUND (no attribute) or 0x8007000B (an entry without the required issuerSerial),
// each after the line GetSignerCertIdEx traces. The attributes are read in the same order, so a
// malformed one raises as before. entry(kind) reads an attribute's first entry.
template <class EntryOf>
bool readSignerCertId(EntryOf entry, bool allowEssPair, bool requireIssuerSerial,
                      ASN1::COtherCertID& id, HRESULT& why) {
    bool lacking = false;
    auto v1 = required(entry(kV1), kV1, requireIssuerSerial, &lacking);
    auto other = lacking ? nullptr : required(entry(kOther), kOther, requireIssuerSerial, &lacking);
    auto v2 = lacking ? nullptr : required(entry(kV2), kV2, requireIssuerSerial, &lacking);
    if (lacking) {
        why = kHrBadFormat;
        return false;
    }
    if (!v1 && !other && !v2) {
        traceCaller(__LINE__, "GetSignerCertIdEx", kNotFound);
        why = CRYPT_E_NOT_FOUND;
        return false;
    }
    // The accepted combinations: any one alone (other-signing-certificate alone only without
    // the ESS pair), the ESS pair only when allowed, v2 with other-signing-certificate.
    bool accepted;
    if (v1 && other) {
        accepted = false;
    } else if (v1 && v2) {
        accepted = allowEssPair;
    } else if (other && !v2) {
        accepted = !allowEssPair;
    } else {
        accepted = true;
    }
    if (!accepted) {
        traceCaller(__LINE__, "GetSignerCertIdEx",
                    "Multiple instances of signingCert attributes are not allowed.\n");
        ATL::AtlThrow(kHrBadFormat);
    }
    id = v2 ? *v2 : (other ? *other : *v1);
    return true;
}

// matches(id): whether the entry id names the certificate.
template <class EntryOf, class Matches>
bool checkSignerCertId(EntryOf entry, Matches matches, bool mustBePresent) {
    auto v1 = entry(kV1);
    auto other = entry(kOther);
    auto v2 = entry(kV2);
    if (!v1 && !other && !v2) {
        traceCaller(__LINE__, "CheckSignerCertIdEx", kNotFound);
        return !mustBePresent;
    }
    for (const ASN1::COtherCertID* id : {v2, other, v1}) {
        if (id != nullptr && !matches(*id)) {
            return false;
        }
    }
    return true;
}

std::unique_ptr<ASN1::COtherCertID> attributeOf(const CRYPT_ATTRIBUTES* attributes, int kind,
                                                bool requireIssuerSerial) {
    std::unique_ptr<ASN1::COtherCertID> entry = readEntry(attributes, kind);
    return required(entry.get(), kind, requireIssuerSerial, nullptr) != nullptr ? std::move(entry)
                                                                                : nullptr;
}

}  // namespace

std::unique_ptr<ASN1::COtherCertID> GetSignCertAttr(const CRYPT_ATTRIBUTES* attributes,
                                                    bool requireIssuerSerial) {
    return attributeOf(attributes, kV1, requireIssuerSerial);
}

std::unique_ptr<ASN1::COtherCertID> GetSignCertAttrV2(const CRYPT_ATTRIBUTES* attributes,
                                                      bool requireIssuerSerial) {
    return attributeOf(attributes, kV2, requireIssuerSerial);
}

std::unique_ptr<ASN1::COtherCertID> GetOtherSignCertAttr(const CRYPT_ATTRIBUTES* attributes,
                                                         bool requireIssuerSerial) {
    return attributeOf(attributes, kOther, requireIssuerSerial);
}

// Each reads the attributes of one call once, as a CSignerCertIds of its own.
ASN1::COtherCertID GetSignerCertIdEx(const CRYPT_ATTRIBUTES* signedAttributes, bool allowEssPair,
                                     bool requireIssuerSerial) {
    return CSignerCertIds(signedAttributes).Get(allowEssPair, requireIssuerSerial);
}

bool FindSignerCertIdEx(const CRYPT_ATTRIBUTES* signedAttributes, bool allowEssPair,
                        bool requireIssuerSerial, ASN1::COtherCertID& id) {
    return CSignerCertIds(signedAttributes).Find(allowEssPair, requireIssuerSerial, id);
}

bool CheckSignerCertIdEx(const CRYPT_ATTRIBUTES* signedAttributes, Trovane::CBlob certificate,
                         bool mustBePresent) {
    return CSignerCertIds(signedAttributes).Check(certificate, mustBePresent);
}

// ---- CSignerCertIds ----

struct CSignerCertIds::Reading {
    bool done = false;
    std::exception_ptr failure;
    std::unique_ptr<ASN1::COtherCertID> entry;
};

CSignerCertIds::CSignerCertIds(const CRYPT_ATTRIBUTES* signedAttributes)
    : m_attributes(signedAttributes), m_readings(new Reading[3]) {}

CSignerCertIds::~CSignerCertIds() = default;

const ASN1::COtherCertID* CSignerCertIds::Entry(int kind) {
    Reading& reading = m_readings[kind];
    if (!reading.done) {
        // Nothing between two readings changes the attributes' bytes: the first answer holds.
        try {
            reading.entry = readEntry(m_attributes, kind);
        } catch (...) {
            reading.failure = std::current_exception();
        }
        reading.done = true;
    }
    if (reading.failure) {
        std::rethrow_exception(reading.failure);
    }
    return reading.entry.get();
}

ASN1::COtherCertID CSignerCertIds::Get(bool allowEssPair, bool requireIssuerSerial) {
    ASN1::COtherCertID id;
    HRESULT why = S_OK;
    if (!readSignerCertId([this](int kind) { return Entry(kind); }, allowEssPair,
                          requireIssuerSerial, id, why)) {
        ATL::AtlThrow(why);
    }
    return id;
}

bool CSignerCertIds::Find(bool allowEssPair, bool requireIssuerSerial, ASN1::COtherCertID& id) {
    HRESULT why = S_OK;
    return readSignerCertId([this](int kind) { return Entry(kind); }, allowEssPair,
                            requireIssuerSerial, id, why);
}

bool CSignerCertIds::Check(const Trovane::CBlob& certificate, bool mustBePresent) {
    return checkSignerCertId(
        [this](int kind) { return Entry(kind); },
        [&](const ASN1::COtherCertID& id) { return ASN1::OtherCertIDMatches(id, certificate); },
        mustBePresent);
}

bool CSignerCertIds::Check(const BYTE* encoded, size_t size, bool mustBePresent, KnownId known,
                           const void* context) {
    std::unique_ptr<Trovane::CBlob> certificate;  // copied only for an entry known does not answer
    auto matches = [&](const ASN1::COtherCertID& id) {
        const ASN1::COtherHashAlgAndValue* hash = id.get_otherCertHash().get_otherHash();
        if (hash != nullptr && known != nullptr) {
            if (const ASN1::COtherCertID* computed = known(context, hash->get_hashAlgorithm())) {
                // With issuerSerial or without, as OtherCertIDMatches compares: the reference's
                // issuerSerial, when it has one, against the certificate's.
                return ASN1::OtherCertIDNames(id, *computed);
            }
        }
        if (!certificate) {
            certificate.reset(new Trovane::CBlob(encoded, size));
        }
        return ASN1::OtherCertIDMatches(id, *certificate);
    };
    return checkSignerCertId([this](int kind) { return Entry(kind); }, matches, mustBePresent);
}

}  // namespace PKI
}  // namespace Trovane

// ---- reading an open message --------------------------------------------------------------------

namespace {

// A duplicate of the caller's handle, closed on every path.
class CMsgDuplicate {
public:
    explicit CMsgDuplicate(HCRYPTMSG message) : m_message(CryptMsgDuplicate(message)) {
        if (m_message == nullptr) {
            raiseLastError();
        }
    }
    ~CMsgDuplicate() { CryptMsgClose(m_message); }
    CMsgDuplicate(const CMsgDuplicate&) = delete;
    CMsgDuplicate& operator=(const CMsgDuplicate&) = delete;
    HCRYPTMSG get() const { return m_message; }

private:
    HCRYPTMSG m_message;
};

HRESULT readParam(HCRYPTMSG message, DWORD param, DWORD index, ATL::CStringA& buffer) {
    return ATL2::FillSizeThenData(buffer, [&](BYTE* out, DWORD* size) {
        return CryptMsgGetParam(message, param, index, out, size);
    });
}

const CRYPT_ATTRIBUTES* lockedAttributes(ATL::CStringA& buffer) {
    return reinterpret_cast<const CRYPT_ATTRIBUTES*>(buffer.LockBuffer());
}

}  // namespace

const CRYPT_ATTRIBUTES* Trovane::ExtractSignedAttributes(HCRYPTMSG message, DWORD signerIndex,
                                                         ATL::CStringA& buffer) {
    trv::work::Count(trv::work::Event::kSignedAttributeReads);
    CMsgDuplicate duplicate(message);
    if (SUCCEEDED(readParam(duplicate.get(), CMSG_SIGNER_AUTH_ATTR_PARAM, signerIndex, buffer))) {
        return lockedAttributes(buffer);
    }
    // A signer without signed attributes: its decoded SignerInfo gives an empty array.
    ATL::CStringA encoded;
    HRESULT hr = readParam(duplicate.get(), CMSG_ENCODED_SIGNER, signerIndex, encoded);
    if (SUCCEEDED(hr)) {
        hr = ATL2::CryptDecodeObject(CMS_SIGNER_INFO,
                                     reinterpret_cast<const BYTE*>(encoded.GetString()),
                                     (DWORD)encoded.GetLength(), buffer);
    }
    if (FAILED(hr)) {
        ATL::AtlThrow(hr);
    }
    const auto* info = reinterpret_cast<const CMSG_CMS_SIGNER_INFO*>(buffer.LockBuffer());
    return &info->AuthAttrs;
}

const CRYPT_ATTRIBUTES* GetUnauthAttr(HCRYPTMSG message, DWORD signerIndex, ATL::CStringA& buffer) {
    CMsgDuplicate duplicate(message);
    HRESULT hr = readParam(duplicate.get(), CMSG_SIGNER_UNAUTH_ATTR_PARAM, signerIndex, buffer);
    if (FAILED(hr)) {
        trace(ades_db_ctx, __LINE__, "GetUnauthAttr", "Exception thrown: _hr\n");
        ATL::AtlThrow(hr);
    }
    return lockedAttributes(buffer);
}

namespace {

// The signed attributes of the message the identifier readers were given.
const CRYPT_ATTRIBUTES* signerAttributes(HCRYPTMSG message, DWORD signerIndex,
                                         ATL::CStringA& buffer) {
    if (message == nullptr) {
        traceCaller(__LINE__, "GetSignerCertId", "Assert FAILED: hMsg\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    return Trovane::ExtractSignedAttributes(message, signerIndex, buffer);
}

}  // namespace

Trovane::ASN1::COtherCertID GetSignerCertId(HCRYPTMSG message, DWORD signerIndex, bool allowEssPair,
                                            bool requireIssuerSerial) {
    ATL::CStringA buffer;
    return Trovane::PKI::GetSignerCertIdEx(signerAttributes(message, signerIndex, buffer),
                                           allowEssPair, requireIssuerSerial);
}

bool FindSignerCertId(HCRYPTMSG message, DWORD signerIndex, bool allowEssPair,
                      bool requireIssuerSerial, Trovane::ASN1::COtherCertID& id) {
    ATL::CStringA buffer;
    return Trovane::PKI::FindSignerCertIdEx(signerAttributes(message, signerIndex, buffer),
                                            allowEssPair, requireIssuerSerial, id);
}

bool Trovane::PKI::CheckSignerCertId(HCRYPTMSG message, DWORD signerIndex,
                                     Trovane::CBlob certificate, bool mustBePresent) {
    if (message == nullptr) {
        return false;
    }
    ATL::CStringA buffer;
    const CRYPT_ATTRIBUTES* attributes =
        Trovane::ExtractSignedAttributes(message, signerIndex, buffer);
    return CheckSignerCertIdEx(attributes, certificate, mustBePresent);
}
