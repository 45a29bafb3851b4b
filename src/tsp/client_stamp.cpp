// The time-stamp client stamp: an imported reply or token, its fields, its verification and the
// validation of its authority's chain; and the content-type match of a signed message.
#include <climits>
#include <cstring>
#include <exception>
#include <utility>

#include "asn1/attribute.h"
#include "asn1/general_name.h"
#include "asn1/signing_cert_id.h"
#include "asn1rt/tlv.h"
#include "atl/atlexcept.h"
#include "common/decoded_once.h"
#include "common/oids.h"
#include "trovane_chain_policies.h"
#include "tsp/client_impl.h"
#include "tsp/tsp_messages.h"
#include "tsp/tsp_trace.h"
#include "win32/last_error.h"

namespace Trovane {
namespace PKI {
namespace TSP {
namespace Client {

namespace {

const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
const HRESULT kNotImported = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
const uint32_t kStatusUndefined = 7;
// A token carries its authority's chain, a handful of certificates. Its certificates are not
// signed, so anyone on the path can pad them: a cap keeps every import of one cheap.
const size_t kMaxCertificates = 256;

// Whether a token may answer the request it is imported for: its nonce is the request's, or
// neither has one (then Send judges its genTime against the local clock).
bool NonceAnswers(Trovane::NonceMatch match) {
    switch (match) {
        case Trovane::NonceMatch::Equal:
        case Trovane::NonceMatch::BothAbsent:
            return true;
        case Trovane::NonceMatch::ResponseOnly:
        case Trovane::NonceMatch::RequestOnly:
        case Trovane::NonceMatch::Differ:
            break;
    }
    return false;
}

thread_local uint64_t t_storeOpens = 0;

ATL2::CCertStore newMemoryStore() {
    ++t_storeOpens;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (store == nullptr) {
        ATL::AtlThrowLastWin32();
    }
    return ATL2::CCertStore(store);
}

// Adds one certificate of the token; count is what the token brought so far.
void addCertificate(HCERTSTORE store, const Trovane::CBlob& encoded, size_t& count) {
    if (++count > kMaxCertificates) {
        ATL::AtlThrow(TSP_E_TOO_MANY_CERTIFICATES);
    }
    // Read and added in one call: no context of its own is made only to be freed again.
    if (!CertAddEncodedCertificateToStore(store, kEncoding, encoded.pbData(),
                                          static_cast<DWORD>(encoded.cbData()),
                                          CERT_STORE_ADD_ALWAYS, nullptr)) {
        ATL::AtlThrow(trv::hresult_of_last_error());
    }
}

Trovane::CBlob encodingOf(PCCERT_CONTEXT cert) {
    return Trovane::CBlob(cert->pbCertEncoded, cert->cbCertEncoded);
}

bool sameEncoding(PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
    return a->cbCertEncoded == b->cbCertEncoded &&
           std::memcmp(a->pbCertEncoded, b->pbCertEncoded, a->cbCertEncoded) == 0;
}

thread_local uint64_t t_authorityHashes = 0;
thread_local uint64_t t_attributeReads = 0;

// Whether the certificate is the one the signing-certificate reference names (its hash).
bool namedById(const ASN1::COtherCertID& id, PCCERT_CONTEXT cert) {
    ++t_authorityHashes;
    return ASN1::OtherCertIDMatches(id, encodingOf(cert));
}

// The DER of id-ct-TSTInfo: a content-type value of exactly these bytes names it without being
// decoded (every token carries one); any other value is the decoder's to judge.
const unsigned char kTstInfoTypeDer[] = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                         0x0D, 0x01, 0x09, 0x10, 0x01, 0x04};

// Whether the signed attributes' content-type attribute names inner; a missing one gives
// acceptMissing, one met twice or with other than one value raises.
bool contentTypeAttributeNames(const CRYPT_ATTRIBUTES* attributes, const char* inner,
                               bool acceptMissing) {
    const CRYPT_ATTRIBUTE* attribute =
        FindOneInstanceSingleValueAttr(attributes, ASN1::kOidContentType);
    if (attribute == nullptr) {
        return acceptMissing;
    }
    const CRYPT_ATTR_BLOB& bytes = attribute->rgValue[0];
    if (std::strcmp(inner, kOidTstInfo) == 0 && bytes.cbData == sizeof(kTstInfoTypeDer) &&
        std::memcmp(bytes.pbData, kTstInfoTypeDer, sizeof(kTstInfoTypeDer)) == 0) {
        return true;
    }
    ASN1::CAttrContentType value(Trovane::CBlob(bytes.pbData, bytes.cbData));
    return std::strcmp(inner, value.get_contentType()) == 0;
}

HRESULT hresultOf(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const ATL::CAtlException& x) {
        return x.m_hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

Trovane::CBlob valueOf(const CERT_NAME_BLOB& blob) {
    return Trovane::CBlob(blob.pbData, blob.cbData);
}

bool sameDirectoryName(const Trovane::CBlob& a, const Trovane::CBlob& b) {
    if (a.cbData() > UINT_MAX || b.cbData() > UINT_MAX) {
        return false;
    }
    CERT_NAME_BLOB x{static_cast<DWORD>(a.cbData()), const_cast<BYTE*>(a.pbData())};
    CERT_NAME_BLOB y{static_cast<DWORD>(b.cbData()), const_cast<BYTE*>(b.pbData())};
    return a == b || TrvCompareCertificateNameRfc5280(&x, &y) != FALSE;
}

wchar_t asciiLower(wchar_t c) {
    return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

bool sameIgnoringAsciiCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

// Two general names of one form as RFC 5280 7 compares them: directory names by 7.1, DNS names
// without regard to case, mail addresses with the host part without regard to case; the others
// by their encoding.
bool sameGeneralName(const Trovane::CBlob& a, const Trovane::CBlob& b) {
    if (a == b) {
        return true;
    }
    ASN1::CGeneralName x, y;
    try {
        x.decode(a);
        y.decode(b);
    } catch (...) {
        return false;  // a form not held here: its encoding alone names it
    }
    if (x.get_type() != y.get_type()) {
        return false;
    }
    switch (x.get_type()) {
        case ASN1::CGeneralName::directoryName:
            return sameDirectoryName(*x.get_directoryName(), *y.get_directoryName());
        case ASN1::CGeneralName::dNSName:
            return sameIgnoringAsciiCase(x.get_dNSName(), y.get_dNSName());
        case ASN1::CGeneralName::rfc822Name: {
            std::wstring m = x.get_rfc822Name(), n = y.get_rfc822Name();
            size_t at = m.rfind(L'@');
            return at != std::wstring::npos && at == n.rfind(L'@') &&
                   m.compare(0, at, n, 0, at) == 0 &&
                   sameIgnoringAsciiCase(m.substr(at), n.substr(at));
        }
        default:
            return false;
    }
}

// Whether a token's tsa field (a GeneralName) names the certificate: a directory name its
// subject, any form one of its subjectAltName entries (RFC 3161 2.4.2).
bool namesCertificate(const Trovane::CBlob& tsa, PCCERT_CONTEXT cert) {
    const CERT_INFO& info = *cert->pCertInfo;
    // A directory name of exactly the subject's bytes names it without being decoded (the
    // comparison below takes equal bytes as the same name).
    ASN1TagInfo named;
    if (rtReadTLV(tsa.pbData(), tsa.cbData(), &named) == 0 &&
        named.tagClass == V_ASN1_CONTEXT_SPECIFIC && named.tag == 4 && named.constructed &&
        !named.indefinite && named.totalLength == tsa.cbData() &&
        named.contentLength == info.Subject.cbData && info.Subject.cbData != 0 &&
        std::memcmp(tsa.pbData() + named.headerLength, info.Subject.pbData, info.Subject.cbData) ==
            0) {
        return true;
    }
    try {
        ASN1::CGeneralName name;
        Trovane::DecodeOnce(tsa, name);  // the same few authorities' names, time and again
        if (name.get_type() == ASN1::CGeneralName::directoryName &&
            sameDirectoryName(*name.get_directoryName(), valueOf(info.Subject))) {
            return true;
        }
    } catch (...) {
        // a form not held here is looked for among the alternative names by its encoding
    }
    PCERT_EXTENSION san = CertFindExtension("2.5.29.17", info.cExtension, info.rgExtension);
    if (san == nullptr) {
        return false;
    }
    ASN1TagInfo outer;
    if (rtReadTLV(san->Value.pbData, san->Value.cbData, &outer) != 0 ||
        outer.tagClass != V_ASN1_UNIVERSAL || outer.tag != V_ASN1_SEQUENCE || !outer.constructed ||
        outer.indefinite) {
        return false;
    }
    const unsigned char* p = san->Value.pbData + outer.headerLength;
    size_t left = outer.contentLength;
    while (left > 0) {
        ASN1TagInfo entry;
        if (rtReadTLV(p, left, &entry) != 0 || entry.totalLength > left) {
            return false;
        }
        if (sameGeneralName(tsa, Trovane::CBlob(p, entry.totalLength))) {
            return true;
        }
        p += entry.totalLength;
        left -= entry.totalLength;
    }
    return false;
}

// The chain's own verdict where it does not lead soundly to a trusted root. Time validity is the
// policy's to judge, at genTime, and revocation the caller's: neither is looked at here.
HRESULT chainTrustError(PCCERT_CHAIN_CONTEXT chain) {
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
    store.Open(CERT_STORE_PROV_SYSTEM_W, 0, 0,
               CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, L"AddressBook");
    return store;
}

// Whether the bytes are a SEQUENCE whose first element is an OBJECT IDENTIFIER.
bool BeginsWithObjectIdentifier(const Trovane::CBlob& bytes) {
    const unsigned char* b = bytes.pbData();
    const size_t size = bytes.cbData();
    ASN1TagInfo outer{};
    return size >= 2 && b[0] == 0x30 && rtPeekHeader(b, size, &outer) == 0 &&
           outer.headerLength < size && b[outer.headerLength] == 0x06;
}

}  // namespace

bool TsaNamesCertificate(const unsigned char* tsa, size_t size, PCCERT_CONTEXT cert) {
    return cert != nullptr && tsa != nullptr && namesCertificate(Trovane::CBlob(tsa, size), cert);
}

StampWork StampWorkOnThisThread() {
    return StampWork{TSP::TokenReadsOnThisThread(), t_authorityHashes, t_attributeReads,
                     t_storeOpens};
}

Trovane::NonceMatch ClassifyStampNonce(const ASN1::CBigInteger& request,
                                       const ASN1::CBigInteger& token) {
    return Trovane::ClassifyNonce(request.cbData() != 0, token.cbData() != 0,
                                  [&] { return request.compare(token) == 0; });
}

void CopyToCaller(const Trovane::CBlob& bytes, unsigned char* buffer, unsigned long* size) {
    if (size == nullptr) {
        ATL::AtlThrow(E_POINTER);
    }
    unsigned long capacity = *size;
    *size = static_cast<unsigned long>(bytes.cbData());
    if (buffer == nullptr) {
        return;
    }
    if (bytes.cbData() > capacity) {
        ATL::AtlThrow(HRESULT_FROM_WIN32(ERROR_MORE_DATA));
    }
    if (!bytes.empty()) {
        std::memcpy(buffer, bytes.pbData(), bytes.cbData());
    }
}

class CStamp::Impl {
public:
    // An empty stamp has no store: only an import fills one (and every reader asks for an
    // imported stamp first).
    Impl() = default;
    // A copy shares the certificate store, the opened token and the token as read, and finds its
    // authority afresh.
    Impl(const Impl& other)
        : status(other.status),
          statusText(other.statusText),
          failInfo(other.failInfo),
          statusPresent(other.statusPresent),
          certificates(other.certificates),
          policy(other.policy),
          nonce(other.nonce),
          serialNumber(other.serialNumber),
          time(other.time),
          accuracy(other.accuracy),
          defaultAccuracy(other.defaultAccuracy),
          ordering(other.ordering),
          algId(other.algId),
          hashAlgorithm(other.hashAlgorithm),
          tsaName(other.tsaName),
          tsaNameMade(other.tsaNameMade),
          tsaBlob(other.tsaBlob),
          dataHash(other.dataHash),
          token(other.token),
          message(other.message),
          decoded(other.decoded),
          signerCertId(other.signerCertId) {}
    Impl& operator=(const Impl&) = delete;

    bool imported() const { return !token.empty(); }
    void requireImported() const {
        if (!imported()) {
            ATL::AtlThrow(kNotImported);
        }
    }
    void requireStatus() const {
        if (!statusPresent) {
            ATL::AtlThrow(kNotImported);
        }
    }

    HRESULT OpenMessage() const;
    HRESULT AppendCertificateValuesToCertificates();
    HRESULT FindBySigningCertAttr(PCCERT_CONTEXT given, void** stores,
                                  unsigned long storeCount) const;
    HRESULT FindBySignerId(void** stores, unsigned long storeCount) const;
    // The token's attribute arrays as Import decoded them; null when it did not (the token came
    // inside a reply) or the signer has none: the message is asked then.
    const CRYPT_ATTRIBUTES* SignedAsRead() const {
        return decoded != nullptr ? decoded->get_signedAttributesAsRead() : nullptr;
    }
    const CRYPT_ATTRIBUTES* UnsignedAsRead() const {
        return decoded != nullptr ? decoded->get_unsignedAttributesAsRead() : nullptr;
    }
    // Whether the two above answer for the token (null then: the signer has none).
    bool AttributesAsRead() const { return decoded != nullptr && decoded->get_attributesAsRead(); }

    // The authority's name as text, made when first asked for (verifications never ask).
    const std::wstring& TsaText() const;

    uint32_t status = 0;
    std::wstring statusText;
    uint32_t failInfo = 0;
    bool statusPresent = false;
    ATL2::CCertStore certificates;
    size_t certificateCount = 0;  // brought by the token, counted against kMaxCertificates
    mutable ATL2::CCertContext authority;
    // True while authority is the certificate the signing-certificate reference named: the same
    // bytes given again need not be hashed again.
    mutable bool authorityById = false;
    std::string policy;
    ASN1::CBigInteger nonce;
    ASN1::CBigInteger serialNumber;
    Trovane::CDateTime time = Trovane::CDateTime::Now();
    int64_t accuracy = -1;
    int64_t defaultAccuracy = -1;
    bool ordering = false;
    ALG_ID algId = 0;
    std::string hashAlgorithm;
    mutable std::wstring tsaName;
    mutable bool tsaNameMade = false;
    Trovane::CBlob tsaBlob;
    Trovane::CBlob dataHash;
    Trovane::CBlob token;
    mutable ATL2::CCryptMsg message;
    // The token as Import read it from exactly these bytes; null when it came inside a reply.
    std::shared_ptr<const TSP::CToken> decoded;
    // The token's signing-certificate reference once read from its own signed attributes.
    mutable std::shared_ptr<const ASN1::COtherCertID> signerCertId;
};

const std::wstring& CStamp::Impl::TsaText() const {
    if (!tsaNameMade) {
        tsaNameMade = true;
        // The name is informational: one that has no text form leaves the text empty, and its
        // DER still tells one authority from another.
        if (!tsaBlob.empty()) {
            try {
                ASN1::CGeneralName name;
                Trovane::DecodeOnce(tsaBlob, name);
                tsaName = name.toString().c_str();
            } catch (...) {
                tsaName.clear();
            }
        }
    }
    return tsaName;
}

HRESULT CStamp::Impl::OpenMessage() const {
    if (!message.IsEmpty()) {
        return S_OK;
    }
    // Import read the token as a message already: that one serves, not a second reading.
    if (decoded != nullptr && decoded->get_message() != nullptr) {
        message.AttachCopy(decoded->get_message());
        return S_OK;
    }
    HCRYPTMSG msg = CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr);
    if (msg == nullptr) {
        return trv::hresult_of_last_error();
    }
    ATL2::CCryptMsg held(msg);
    TSP::CountTokenRead();
    if (!CryptMsgUpdate(held, token.pbData(), static_cast<DWORD>(token.cbData()), TRUE)) {
        return trv::hresult_of_last_error();
    }
    message = held;
    return S_OK;
}

HRESULT CStamp::Impl::AppendCertificateValuesToCertificates() {
    HRESULT hr = OpenMessage();
    if (FAILED(hr)) {
        return hr;
    }
    ATL::CStringA buffer;
    const CRYPT_ATTRIBUTES* attributes = UnsignedAsRead();
    if (attributes == nullptr && AttributesAsRead()) {
        return S_OK;  // the signer has none
    }
    if (attributes == nullptr) {
        ++t_attributeReads;
        if (FAILED(message.GetParam(CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0, buffer)) ||
            buffer.GetLength() == 0) {
            return S_OK;
        }
        attributes = reinterpret_cast<const CRYPT_ATTRIBUTES*>(buffer.GetString());
    }
    if (certificates.IsEmpty()) {
        return E_FAIL;
    }
    try {
        for (DWORD i = 0; i < attributes->cAttr; ++i) {
            const CRYPT_ATTRIBUTE& a = attributes->rgAttr[i];
            if (a.pszObjId == nullptr ||
                std::strcmp(a.pszObjId, ASN1::kOidCertificateValues) != 0) {
                continue;
            }
            for (DWORD v = 0; v < a.cValue; ++v) {
                ASN1::CCertificateValues values;
                values.decode(Trovane::CBlob(a.rgValue[v].pbData, a.rgValue[v].cbData));
                for (const Trovane::CBlob& cert : values) {
                    addCertificate(certificates, cert, certificateCount);
                }
            }
        }
    } catch (...) {
        return hresultOf(std::current_exception());
    }
    return S_OK;
}

HRESULT CStamp::Impl::FindBySigningCertAttr(PCCERT_CONTEXT given, void** stores,
                                            unsigned long storeCount) const {
    CTraceContextScope scope(tsp_db_ctx);
    HRESULT hr = OpenMessage();
    if (FAILED(hr)) {
        return hr;
    }
    if (signerCertId == nullptr) {
        ATL::CStringA buffer;
        const CRYPT_ATTRIBUTES* attributes = SignedAsRead();
        if (attributes == nullptr) {
            ++t_attributeReads;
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
    const std::shared_ptr<const ASN1::COtherCertID> id = signerCertId;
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
        auto searchIn = [&](HCERTSTORE store) -> bool {
            PCCERT_CONTEXT c = nullptr;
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

// ---- CStamp -----------------------------------------------------------------------------------

CStamp::CStamp() : m_impl(new Impl()) {}

CStamp::CStamp(const CStamp& other) : m_impl(new Impl(*other.m_impl)) {}

CStamp& CStamp::operator=(const CStamp& other) {
    if (this != &other) {
        m_impl.reset(new Impl(*other.m_impl));
    }
    return *this;
}

CStamp& CStamp::operator=(CStamp&& other) noexcept {
    m_impl.swap(other.m_impl);
    return *this;
}

CStamp::~CStamp() = default;

void CStamp::Import(const unsigned char* data, unsigned long size, const CRequest* request) {
    TSP_TRACE("Importing time-stamp...\n");
    if (data == nullptr && size != 0) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    // Filled aside and taken over only when whole: a refused reply leaves an empty stamp.
    m_impl.reset(new Impl());
    std::unique_ptr<Impl> next(new Impl());
    Impl& s = *next;
    s.certificates = newMemoryStore();
    s.time = Trovane::CDateTime::Now();
    Trovane::CBlob bytes(data, size);

    auto read = std::make_shared<TSP::CToken>();
    TSP::CToken& token = *read;
    bool haveToken = false;
    TSP::CResponse response;
    // A token's ContentInfo begins with its content type, where a response has its status (a
    // SEQUENCE): such bytes are no response, and are not read as one only to fail.
    bool isResponse = !BeginsWithObjectIdentifier(bytes);
    if (isResponse) {
        try {
            response.decode(bytes);
        } catch (...) {
            isResponse = false;
        }
    }
    if (!isResponse) {
        TSP_TRACE("Failed to decode as time-stamp response...\n");
        TSP_TRACE("Trying to decode as time-stamp token...\n");
        token.decode(bytes);
        s.token = std::move(bytes);  // not read again below
        s.decoded = read;
        haveToken = true;
    } else {
        TSP_TRACE("Checking status of time-stamp response...\n");
        const ASN1::CPKIStatusInfo& info = response.get_status();
        s.status = static_cast<uint32_t>(info.get_pkiStatus());
        for (const ASN1::CPKIFreeTextString& text : info.get_statusString()) {
            s.statusText += text.get_value();
        }
        s.failInfo = info.get_failureInfo().get_value();
        if (s.status >= kStatusUndefined) {
            ATL::AtlThrow(E_FAIL);
        }
        s.statusPresent = true;
        if (s.status <= 1 && response.get_timeStampToken() != nullptr) {
            token = *response.get_timeStampToken();
            s.token = token.encode();
            haveToken = true;
        }
    }
    if (haveToken) {
        TSP_TRACE("Parsing and checking time-stamp token fields...\n");
        if (const CAccuracy* a = token.get_accuracy()) {
            s.accuracy = static_cast<int64_t>(AccuracyMicroseconds(*a));
        }
        s.time = token.get_genTime();
        s.hashAlgorithm = token.get_hashAlgorithm().get_algorithm();
        CSP_SetLastError(0);
        s.algId = CertOIDToAlgId(s.hashAlgorithm.c_str());
        if (s.algId == 0) {
            ATL::AtlThrow(CSP_GetLastError() != 0 ? trv::hresult_of_last_error() : NTE_BAD_ALGID);
        }
        s.dataHash = token.get_hashedMessage();
        if (token.get_nonce() != nullptr) {
            s.nonce = *token.get_nonce();
        }
        s.ordering = token.get_ordering();
        s.policy = token.get_policy();
        s.serialNumber = token.get_serialNumber();
        s.tsaBlob = token.get_tsaEncoded();
        if (const Trovane::CBlobList* certs = token.get_certificates()) {
            if (certs->size() > kMaxCertificates) {
                ATL::AtlThrow(TSP_E_TOO_MANY_CERTIFICATES);
            }
            for (const Trovane::CBlob& cert : *certs) {
                addCertificate(s.certificates, cert, s.certificateCount);
            }
        }
        if (request != nullptr) {
            const CRequest::Impl& r = *request->m_impl;
            // The imprint is the hash and its algorithm: the same octets under another
            // algorithm answer another request.
            if (s.dataHash.compare(r.dataHash) != 0 || s.hashAlgorithm != r.hashOid) {
                ATL::AtlThrow(CRYPT_E_HASH_VALUE);
            }
            if (!NonceAnswers(ClassifyStampNonce(r.keptNonce, s.nonce))) {
                ATL::AtlThrow(TSP_E_NONCE_MISMATCH);
            }
            // RFC 3161 2.4.2: a policy asked for is the policy the token is made under.
            if (!r.policyId.empty() && s.policy != r.policyId) {
                ATL::AtlThrow(TSP_E_POLICY_MISMATCH);
            }
        }
        HRESULT hr = s.AppendCertificateValuesToCertificates();
        if (hr == NTE_BAD_ALGID || hr == CRYPT_E_UNKNOWN_ALGO) {
            hr = S_OK;
        }
        if (FAILED(hr)) {
            ATL::AtlThrow(hr);
        }
    }
    m_impl = std::move(next);
    TSP_TRACE("Importing time-stamp... OK\n");
}

void CStamp::Export(unsigned char* buffer, unsigned long* size) const {
    const Impl& s = *m_impl;
    if (s.failInfo != 0) {
        uint32_t lowest = 0;
        while ((s.failInfo & (1u << lowest)) == 0) {
            ++lowest;
        }
        switch (lowest) {
            case 0:
                ATL::AtlThrow(NTE_BAD_ALGID);
            case 2:
            case 15:
            case 16:
                ATL::AtlThrow(NTE_NOT_SUPPORTED);
            case 5:
                ATL::AtlThrow(NTE_BAD_DATA);
            default:
                ATL::AtlThrow(kNotImported);
        }
    }
    s.requireImported();
    CopyToCaller(s.token, buffer, size);
}

unsigned int CStamp::get_Status() const {
    m_impl->requireStatus();
    return m_impl->status;
}

const wchar_t* CStamp::get_StatusString() const {
    m_impl->requireStatus();
    return m_impl->statusText.c_str();
}

unsigned int CStamp::get_FailInfo() const {
    m_impl->requireStatus();
    return m_impl->failInfo;
}

HCRYPTMSG CStamp::get_Message() const {
    m_impl->requireImported();
    HRESULT hr = m_impl->OpenMessage();
    if (FAILED(hr)) {
        ATL::AtlThrow(hr);
    }
    return m_impl->message;
}

HCERTSTORE CStamp::get_Certificates() const {
    m_impl->requireImported();
    return m_impl->certificates;
}

bool CStamp::get_UnsignedAttributesAsRead(const CRYPT_ATTRIBUTES*& attributes) const {
    m_impl->requireImported();
    attributes = m_impl->UnsignedAsRead();
    return m_impl->AttributesAsRead();
}

PCCERT_CONTEXT CStamp::get_TSACertificate(void** stores, unsigned long storeCount) const {
    m_impl->requireImported();
    if (SUCCEEDED(m_impl->FindBySigningCertAttr(nullptr, stores, storeCount)) ||
        SUCCEEDED(m_impl->FindBySignerId(stores, storeCount))) {
        return m_impl->authority;
    }
    return nullptr;
}

ALG_ID CStamp::get_DataHashAlg() const {
    m_impl->requireImported();
    return m_impl->algId;
}

const char* CStamp::get_DataHashAlgOID() const {
    m_impl->requireImported();
    return m_impl->hashAlgorithm.c_str();
}

void CStamp::get_DataHash(unsigned char* buffer, unsigned long* size) const {
    m_impl->requireImported();
    CopyToCaller(m_impl->dataHash, buffer, size);
}

const char* CStamp::get_PolicyID() const {
    m_impl->requireImported();
    return m_impl->policy.c_str();
}

void CStamp::get_SerialNumber(unsigned char* buffer, unsigned long* size) const {
    m_impl->requireImported();
    CopyToCaller(m_impl->serialNumber.get_value(), buffer, size);
}

const Trovane::CDateTime& CStamp::get_Time() const {
    m_impl->requireImported();
    return m_impl->time;
}

long CStamp::get_Accuracy() const {
    m_impl->requireImported();
    return static_cast<long>(m_impl->accuracy);
}

bool CStamp::get_Ordering() const {
    m_impl->requireImported();
    return m_impl->ordering;
}

bool CStamp::get_HasNonce() const {
    m_impl->requireImported();
    return m_impl->nonce.cbData() != 0;
}

const wchar_t* CStamp::get_TSA() const {
    m_impl->requireImported();
    return m_impl->TsaText().c_str();
}

void CStamp::get_TSABlob(unsigned char* buffer, unsigned long* size) const {
    m_impl->requireImported();
    CopyToCaller(m_impl->tsaBlob, buffer, size);
}

void CStamp::put_DefaultAccuracy(long accuracy) {
    m_impl->defaultAccuracy = accuracy;
}

long CStamp::get_DefaultAccuracy() const {
    return static_cast<long>(m_impl->defaultAccuracy);
}

int CStamp::Compare(const CStamp* other) const {
    if (other == nullptr) {
        ATL::AtlThrow(E_POINTER);
    }
    const Impl& a = *m_impl;
    const Impl& b = *other->m_impl;
    b.requireImported();
    if (a.time == b.time) {
        return 0;
    }
    if (a.tsaBlob.compare(b.tsaBlob) == 0 && a.ordering && b.ordering) {
        return a.time < b.time ? -1 : 1;
    }
    a.requireImported();
    int64_t accA = a.accuracy != -1 ? a.accuracy : a.defaultAccuracy;
    int64_t accB = b.accuracy != -1 ? b.accuracy : b.defaultAccuracy;
    if (accA < 0 || accB < 0) {
        return 0;  // no accuracy known: the two cannot be ordered
    }
    Trovane::CDateTimeSpan spanA = Trovane::CDateTimeSpan::FromMicroseconds(accA);
    Trovane::CDateTimeSpan spanB = Trovane::CDateTimeSpan::FromMicroseconds(accB);
    if (a.time + spanA < b.time - spanB) {
        return -1;
    }
    if (b.time + spanB < a.time - spanA) {
        return 1;
    }
    return 0;
}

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
    t_attributeReads += signedAttributes == nullptr ? 1 : 0;
    if (signedAttributes != nullptr
            ? !contentTypeAttributeNames(signedAttributes, kOidTstInfo, false)
            : !MatchEContentType(s.message, 0, kOidTstInfo, false)) {
        return E_FAIL;
    }
    std::shared_ptr<const TSP::CToken> decoded = s.decoded;
    if (decoded == nullptr) {
        auto read = std::make_shared<TSP::CToken>();
        read->decode(s.token);
        decoded = read;
    }
    const TSP::CToken& token = *decoded;
    if (!token.verify(s.authority.GetHandle())) {
        return NTE_BAD_SIGNATURE;
    }
    if (!s.tsaBlob.empty() && !namesCertificate(s.tsaBlob, s.authority)) {
        return TSP_E_SIGNER_MISMATCH;  // the token names another authority than its signer
    }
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
            std::string list = ";" + std::string(criticalExtensions) + ";";
            std::string entry = ";" + std::string(e.get_extnID()) + ";";
            if (list.find(entry) == std::string::npos) {
                return CERT_E_CRITICAL;
            }
        }
    }
    return S_OK;
}

HRESULT CStamp::VerifyCertificate(PCCERT_CONTEXT certificate, void** stores,
                                  unsigned long storeCount) const {
    CTraceContextScope scope(tsp_db_ctx);
    const Impl& s = *m_impl;
    PCCERT_CONTEXT cert = certificate;
    if (cert == nullptr) {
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
    TrvRegisterChainPolicies();
    FILETIME genTime = s.time.getFileTime();
    TRVPRIVATEKEY_USAGE_PERIOD_EXTRA_CERT_CHAIN_POLICY_PARA extra{};
    extra.cbSize = sizeof(extra);
    extra.pKeyUsageVerifyTime = &genTime;
    CERT_CHAIN_POLICY_PARA policyPara{};
    policyPara.cbSize = sizeof(policyPara);
    policyPara.dwFlags = TRV_CHAIN_POLICY_TSP_EKU_NOT_SOLE_FLAG;
    policyPara.pvExtraPolicyPara = &extra;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof(status);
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

bool MatchEContentType(HCRYPTMSG message, DWORD signerIndex, const char* expectedContentType,
                       bool acceptMissingAttribute) {
    ATL2::CCryptMsg msg;
    msg.AttachCopy(message);
    ATL::CStringA contentType;
    HRESULT hr = msg.GetParam(CMSG_INNER_CONTENT_TYPE_PARAM, 0, contentType);
    if (FAILED(hr)) {
        ATL::AtlThrow(hr);
    }
    std::string inner(contentType.GetString(), std::strlen(contentType.GetString()));
    if (expectedContentType != nullptr && *expectedContentType != 0 &&
        inner != expectedContentType) {
        return false;
    }
    ATL::CStringA buffer;
    const CRYPT_ATTRIBUTES* attributes = ExtractSignedAttributes(msg, signerIndex, buffer);
    return PKI::TSP::Client::contentTypeAttributeNames(attributes, inner.c_str(),
                                                       acceptMissingAttribute);
}

}  // namespace Trovane
