// The time-stamp client stamp: an imported reply or token and its fields. Its signer and the
// verifications are in client_stamp_signer.cpp.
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
#include "support/work.h"
#include "trovane_chain_policies.h"
#include "tsp/client_impl.h"
#include "tsp/client_stamp_impl.h"
#include "tsp/tsp_messages.h"
#include "tsp/tsp_trace.h"
#include "win32/last_error.h"

namespace Trovane {
namespace PKI {
namespace TSP {
namespace Client {

namespace {

// Import refuses any reply whose status is this or higher, so 6 is the largest value get_Status
// can give. The refusal comes before the new state is taken over, which leaves the stamp empty.
const uint32_t kStatusUndefined = 7;
// A token carries its authority's chain, a handful of certificates. Its certificates are not
// signed, so anyone on the path can pad them: a cap keeps every import of one cheap.
const size_t kMaxCertificates = 256;

// Whether a token may answer the request it is imported for: its nonce is the request's, or
// neither has one (then Send judges its genTime against the local clock).
bool NonceAnswers(Trovane::NonceMatch match) {
    // Absence has to match on both sides: a token with a nonce is refused for a request without
    // one, just as a request's nonce may not go unanswered. The switch has no default, so the
    // cases spell out which results fall through to false.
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

ATL2::CCertStore newMemoryStore() {
    trv::work::Count(trv::work::Event::kStampStoreOpens);
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (store == nullptr) {
        ATL::AtlThrowLastWin32();
    }
    return ATL2::CCertStore(store);
}

// Adds one certificate of the token; count is what the token brought so far.
void addCertificate(HCERTSTORE store, const Trovane::CBlob& encoded, size_t& count) {
    // The count goes up before the test, so the 256th certificate is added and the 257th raises
    // before it reaches the store. The caller keeps one count for the token's own list and its
    // certificate values: 200 of the first leave room for 56 of the second. ADD_ALWAYS keeps
    // duplicates, and they count too.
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

// Whether the bytes are a SEQUENCE whose first element is an OBJECT IDENTIFIER.
bool BeginsWithObjectIdentifier(const Trovane::CBlob& bytes) {
    // Only the header and the first content byte are looked at. A token starting 30 82 xx xx 06
    // has a four-byte header, so b[4] is the byte tested; a response has 30 there and gives false.
    // The size test must come before b[0] is read, and the headerLength test before the content
    // byte, or short input would be read past its end.
    const unsigned char* b = bytes.pbData();
    const size_t size = bytes.cbData();
    ASN1TagInfo outer{};
    return size >= 2 && b[0] == 0x30 && rtPeekHeader(b, size, &outer) == 0 &&
           outer.headerLength < size && b[outer.headerLength] == 0x06;
}

}  // namespace

// Rethrowing lets the catch clauses sort the exception by type. An ATL exception keeps its own
// code, which is how the certificate cap raised inside AppendCertificateValuesToCertificates
// reaches Import's caller as TSP_E_TOO_MANY_CERTIFICATES and not as E_FAIL.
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

// A number without bytes stands for an absent nonce, so callers pass an empty CBigInteger where
// there is none. The comparison is handed over as a callback, to be run only if the classification
// needs it.
Trovane::NonceMatch ClassifyStampNonce(const ASN1::CBigInteger& request,
                                       const ASN1::CBigInteger& token) {
    return Trovane::ClassifyNonce(request.cbData() != 0, token.cbData() != 0,
                                  [&] { return request.compare(token) == 0; });
}

void CopyToCaller(const Trovane::CBlob& bytes, unsigned char* buffer, unsigned long* size) {
    if (size == nullptr) {
        ATL::AtlThrow(E_POINTER);
    }
    // The capacity must be read before the needed size overwrites it. The size is reported on
    // every path from here: a 32-byte hash asked for with a null buffer just sets 32, and with a
    // capacity of 20 sets 32 and raises ERROR_MORE_DATA with nothing copied.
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

const std::wstring& CStamp::Impl::TsaText() const {
    if (!tsaNameMade) {
        // Set before decoding, so a name that fails to decode is not tried again on each call. The
        // flag is needed because an empty text is also a valid result.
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

// Opens the token's message on first use and keeps it in the mutable member, so later calls return
// at once. The member is assigned only after the whole token has been accepted; on failure it
// stays empty and a later call tries again.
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
    // Owns the handle from here on, so the early return below closes it.
    ATL2::CCryptMsg held(msg);
    trv::work::Count(trv::work::Event::kTokenReads);
    // TRUE marks this as the final block: the whole token is passed in a single call.
    if (!CryptMsgUpdate(held, token->pbData(), static_cast<DWORD>(token->cbData()), TRUE)) {
        return trv::hresult_of_last_error();
    }
    message = held;
    return S_OK;
}

// Adds the certificates carried in the signer's unsigned attributes to the store that already
// holds the token's own. It uses the attributes decoded at import when there are any and asks the
// message otherwise. Having none is a success. A failure can leave some certificates added, which
// is harmless to the old state because Import works on one set aside.
HRESULT CStamp::Impl::AppendCertificateValuesToCertificates() {
    HRESULT hr = OpenMessage();
    if (FAILED(hr)) {
        return hr;
    }
    // Must outlive the loop below: when the message is asked, the attribute array and the pointers
    // inside it lie in this buffer.
    ATL::CStringA buffer;
    const CRYPT_ATTRIBUTES* attributes = UnsignedAsRead();
    if (attributes == nullptr && AttributesAsRead()) {
        return S_OK;  // the signer has none
    }
    if (attributes == nullptr) {
        trv::work::Count(trv::work::Event::kStampAttributeReads);
        // The query also fails when the signer has no unsigned attributes, so a failure here means
        // there is nothing to add.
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
                // Shared with earlier readings of the same bytes (an authority's chain), not
                // copied.
                std::shared_ptr<const ASN1::CCertificateValues> values =
                    ASN1::CCertificateValues::read(a.rgValue[v].pbData, a.rgValue[v].cbData);
                for (const Trovane::CBlob& cert : *values) {
                    addCertificate(certificates, cert, certificateCount);
                }
                // Kept only where the value lies in the token's own bytes, which the stamp keeps.
                if (attributes != reinterpret_cast<const CRYPT_ATTRIBUTES*>(buffer.GetString())) {
                    valuesAsRead.push_back({a.rgValue[v].pbData, a.rgValue[v].cbData, values});
                }
            }
        }
    } catch (...) {
        return hresultOf(std::current_exception());
    }
    return S_OK;
}

// ---- CStamp -----------------------------------------------------------------------------------

CStamp::CStamp() : m_impl(new Impl()) {}

CStamp::CStamp(const CStamp& other) : m_impl(new Impl(*other.m_impl)) {}

CStamp& CStamp::operator=(const CStamp& other) {
    if (this != &other) {
        // The copy is complete before reset drops the old state, so an exception while copying
        // leaves this stamp as it was.
        m_impl.reset(new Impl(*other.m_impl));
    }
    return *this;
}

CStamp& CStamp::operator=(CStamp&& other) noexcept {
    // The source receives this stamp's former state, not a null pointer, so its methods can still
    // be called.
    m_impl.swap(other.m_impl);
    return *this;
}

CStamp::~CStamp() = default;

void CStamp::Import(const unsigned char* data, unsigned long size, const CRequest* request) {
    TSP_TRACE("Importing time-stamp...\n");
    // Tested before the reset below, so this refusal leaves the earlier stamp in place, unlike the
    // later ones. A null pointer with size zero passes and fails only if the empty bytes do not
    // decode.
    if (data == nullptr && size != 0) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    // Filled aside and taken over only when whole: a refused reply leaves an empty stamp.
    m_impl.reset(new Impl());
    std::unique_ptr<Impl> next(new Impl());
    Impl& s = *next;
    s.certificates = newMemoryStore();
    s.time = Trovane::CDateTime::Now();
    // One copy of the caller's bytes, which the decoded token and the stamp share.
    auto bytes = std::make_shared<const Trovane::CBlob>(data, size);

    auto read = std::make_shared<TSP::CToken>();
    TSP::CToken& token = *read;
    bool haveToken = false;
    // A token's ContentInfo begins with its content type, where a response has its status (a
    // SEQUENCE): such bytes are no response, and are neither read nor made room for as one.
    std::unique_ptr<TSP::CResponse> reply;
    bool isResponse = !BeginsWithObjectIdentifier(*bytes);
    if (isResponse) {
        reply.reset(new TSP::CResponse);
        try {
            // A failure here is not final: the same bytes are then tried as a bare token, and it
            // is that decoder's exception the caller sees.
            reply->decode(*bytes);
        } catch (...) {
            isResponse = false;
        }
    }
    if (!isResponse) {
        TSP_TRACE("Failed to decode as time-stamp response...\n");
        TSP_TRACE("Trying to decode as time-stamp token...\n");
        // Decoding must come before the move below, which leaves bytes null. Only this branch sets
        // decoded, since only here does the decoded token lie in exactly the bytes the stamp
        // keeps.
        token.decode(bytes);
        s.token = std::move(bytes);
        s.decoded = read;
        s.tst = read;
        haveToken = true;
    } else {
        TSP_TRACE("Checking status of time-stamp response...\n");
        const TSP::CResponse& response = *reply;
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
        // A token is taken only under status 0 or 1. Any other accepted reply still imports
        // without an exception: its status, text and failure bits can be read, while the getters
        // that need a token raise kNotImported.
        if (s.status <= 1 && response.get_timeStampToken() != nullptr) {
            token = *response.get_timeStampToken();
            // token is a reference to the object read points to, so the assignment above has
            // filled what tst will share. The stamp keeps a fresh encoding, and decoded stays
            // null, so the message and attributes are read from these bytes when needed.
            s.token = std::make_shared<const Trovane::CBlob>(token.encode());
            s.tst = read;
            haveToken = true;
        }
    }
    if (haveToken) {
        TSP_TRACE("Parsing and checking time-stamp token fields...\n");
        // Without an accuracy field the member stays -1, which Compare takes as the sign to use
        // the default accuracy.
        if (const CAccuracy* a = token.get_accuracy()) {
            s.accuracy = static_cast<int64_t>(AccuracyMicroseconds(*a));
        }
        s.time = token.get_genTime();
        const char* hashAlgorithm = token.get_hashAlgorithm().get_algorithm();
        // Cleared first because a failed lookup need not set an error. Without this, an error left
        // by an earlier call could be reported in place of NTE_BAD_ALGID.
        CSP_SetLastError(0);
        s.algId = CertOIDToAlgId(hashAlgorithm);
        if (s.algId == 0) {
            ATL::AtlThrow(CSP_GetLastError() != 0 ? trv::hresult_of_last_error() : NTE_BAD_ALGID);
        }
        s.ordering = token.get_ordering();
        s.tsaBlob = token.get_tsaEncoded();
        if (const Trovane::CBlobList* certs = token.get_certificates()) {
            // Tested ahead of the loop so that an oversized list is refused before any of it is
            // parsed into the store.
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
            if (token.get_hashedMessage().compare(r.dataHash) != 0 || r.hashOid != hashAlgorithm) {
                ATL::AtlThrow(CRYPT_E_HASH_VALUE);
            }
            static const ASN1::CBigInteger* const kNone = new ASN1::CBigInteger;
            const ASN1::CBigInteger* nonce = token.get_nonce();
            if (!NonceAnswers(
                    ClassifyStampNonce(r.keptNonce, nonce != nullptr ? *nonce : *kNone))) {
                ATL::AtlThrow(TSP_E_NONCE_MISMATCH);
            }
            // RFC 3161 2.4.2: a policy asked for is the policy the token is made under.
            if (!r.policyId.empty() && r.policyId != token.get_policy()) {
                ATL::AtlThrow(TSP_E_POLICY_MISMATCH);
            }
        }
        // Comes after the request checks, so a token that answers another request is refused
        // before its message is opened. The two algorithm errors below are forgiven: the stamp
        // imports, though its store may then lack certificates from the attributes.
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
    // Looked at before the import check, so a refused request reports its reason and not just
    // kNotImported. Only the lowest set bit decides: 0x21 has bits 0 and 5 and gives
    // NTE_BAD_ALGID, while 0x20 gives NTE_BAD_DATA. The search ends because some bit is known to
    // be set.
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
    CopyToCaller(*s.token, buffer, size);
}

// Needs a status, not a token: it works for a refusal that brought no token, and raises
// kNotImported for a stamp imported from a bare token, which has no status. The same holds for the
// status text and the failure bits.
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

// The return value tells two kinds of null apart. True with null means the signer has no unsigned
// attributes; false means they were not decoded at import, and the caller has to ask the message.
bool CStamp::get_UnsignedAttributesAsRead(const CRYPT_ATTRIBUTES*& attributes) const {
    m_impl->requireImported();
    attributes = m_impl->UnsignedAsRead();
    return m_impl->AttributesAsRead();
}

const CRYPT_ATTRIBUTES* CStamp::get_SignedAttributesAsRead() const {
    m_impl->requireImported();
    return m_impl->SignedAsRead();
}

const Trovane::CBlobList* CStamp::get_CertificateValuesAsRead(const CRYPT_ATTR_BLOB& value) const {
    m_impl->requireImported();
    for (const Impl::ValuesAsRead& read : m_impl->valuesAsRead) {
        // Matched by address and length, not by content: only a value taken from
        // get_UnsignedAttributesAsRead of this token is found. A copy of the same bytes gives
        // null, as does a token that came inside a reply. The list returned belongs to the stamp.
        if (read.data == value.pbData && read.size == value.cbData) {
            return read.certificates.get();
        }
    }
    return nullptr;
}

PCCERT_CONTEXT CStamp::get_TSACertificate(void** stores, unsigned long storeCount) const {
    m_impl->requireImported();
    // The signing-certificate reference is tried first, and the signer identifier only if that
    // fails. The context returned is the one the stamp holds, so a later search may replace it.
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
    return m_impl->tst->get_hashAlgorithm().get_algorithm();
}

void CStamp::get_DataHash(unsigned char* buffer, unsigned long* size) const {
    m_impl->requireImported();
    CopyToCaller(m_impl->tst->get_hashedMessage(), buffer, size);
}

const char* CStamp::get_PolicyID() const {
    m_impl->requireImported();
    return m_impl->tst->get_policy();
}

void CStamp::get_SerialNumber(unsigned char* buffer, unsigned long* size) const {
    m_impl->requireImported();
    CopyToCaller(m_impl->tst->get_serialNumber().get_value(), buffer, size);
}

const Trovane::CDateTime& CStamp::get_Time() const {
    m_impl->requireImported();
    return m_impl->time;
}

// Gives -1 when the token states no accuracy; the default accuracy is not put in its place here.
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
    const ASN1::CBigInteger* nonce = m_impl->tst->get_nonce();
    // A nonce without bytes counts as absent, the same rule ClassifyStampNonce applies.
    return nonce != nullptr && nonce->cbData() != 0;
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
    // Part of the state Import replaces, so it is set after the import whose stamp it is meant
    // for.
    m_impl->defaultAccuracy = accuracy;
}

long CStamp::get_DefaultAccuracy() const {
    return static_cast<long>(m_impl->defaultAccuracy);
}

// Gives -1 when this stamp is earlier, 1 when it is later, and 0 when the times are equal or the
// order cannot be told. Zero is therefore not an equivalence: with an accuracy of 1 s, times 0 s
// and 1.5 s give 0, as do 1.5 s and 3 s, yet 0 s against 3 s gives -1. Do not use it as a sort
// order.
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
    // When one authority made both tokens and both set the ordering flag, the times alone decide,
    // however close they are.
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
    // Ordered only if the two intervals do not meet. With 1 s on each side, 10 s and 12.5 s give
    // 11 < 11.5 and so -1; 10 s and 11.5 s overlap and end in 0. Intervals that just touch also
    // give 0.
    if (a.time + spanA < b.time - spanB) {
        return -1;
    }
    if (b.time + spanB < a.time - spanA) {
        return 1;
    }
    return 0;
}

}  // namespace Client
}  // namespace TSP
}  // namespace PKI

}  // namespace Trovane
