// The time-stamp client request: settings under the administrator's policy, the imprint, the
// RFC 3161 request built from them, and the exchange with the time-stamping authority.
#include <cstring>

#include "asn1/asn1_convert.h"
#include "atl/atlexcept.h"
#include "common/provider_lookup.h"
#include "provider/pkirequest.h"
#include "tsp/client_impl.h"
#include "tsp/tsp_messages.h"
#include "tsp/tsp_trace.h"
#include "win32/last_error.h"

namespace Trovane {
namespace PKI {
namespace TSP {
namespace Client {

namespace {

// The constructor's fallbacks when the policy names no hash algorithm: the first if the platform
// has an OID entry for it, else SHA-1.
const ALG_ID kGostR3411_94 = 0x801E;
const ALG_ID kSha1 = 0x8004;
// A nonce longer than this is a configuration mistake, not a stronger nonce.
const long kMaxNonceLength = 256;

// Lets the text setters take null as "empty"; building a std::wstring from a null pointer would be
// undefined.
std::wstring wideOrEmpty(const wchar_t* text) {
    return text != nullptr ? std::wstring(text) : std::wstring();
}

// The text as sent to a trace: converted to narrow text, user information of an address left out.
std::string traceableAddress(const std::wstring& address) {
    // The conversion to narrow text can throw. A trace line must not make Send fail, so every
    // exception ends here and a fixed text takes the address's place.
    try {
        return PKIAddressForTrace(ASN1::tostring(address.c_str()));
    } catch (...) {
        return std::string("<address not printable>");
    }
}

}  // namespace

// ---- Impl -------------------------------------------------------------------------------------

CRequest::Impl::Impl() {
    // The policy has to be loaded first, because the four presets below read it. Each
    // authentication type is derived from the address set just before it, so the addresses come
    // before their types. The hash algorithm and policy identifier are left to the CRequest
    // constructor, which goes through the checking setters.
    LoadGroupPolicy();
    connection.address = policy.DefaultTSPURL.value();
    connection.proxyAddress = policy.DefaultProxy.value();
    connection.authType = policy.InitialAuthType(connection.address);
    connection.proxyAuthType = policy.InitialProxyAuthType(connection.proxyAddress);
}

// The body runs before the members are destroyed, so the hash goes while provider still holds the
// context it was created in.
CRequest::Impl::~Impl() {
    if (hash != 0) {
        CryptDestroyHash(hash);
    }
}

// Overwrites certReq and useNonce with the policy's defaults. Assign therefore loads a policy
// object of its own instead of calling this, and takes both values from the source.
void CRequest::Impl::LoadGroupPolicy() {
    policy.Load();
    certReq = policy.DefaultCertReq.value();
    useNonce = policy.UseNonceByDefault.value();
}

// An empty encoded is the sign that MakeRequest must build again, so every setter that changes the
// request's content calls this before it stores the new value. The status is reset too, as it
// belonged to an exchange with the former request. The imprint stays.
void CRequest::Impl::DropRequest() {
    encoded.clear();
    connection.httpStatus = 0;
}

void CRequest::Impl::Assign(const Impl& other) {
    // Everything that can fail comes first, so that a failed assignment changes nothing.
    CTSPPolicy fresh;
    fresh.Load();
    HCRYPTHASH copy = 0;
    // Duplicating copies the running state: after "ab" was added to the source, both objects can
    // go on with different data and neither sees the other's.
    if (other.hash != 0 && !CryptDuplicateHash(other.hash, nullptr, 0, &copy)) {
        ATL::AtlThrowLastWin32();
    }
    policy = fresh;
    connection = other.connection;
    certReq = other.certReq;
    useNonce = other.useNonce;
    policyId = other.policyId;
    algId = other.algId;
    hashOid = other.hashOid;
    dataHash = other.dataHash;
    encoded = other.encoded;
    keptNonce = other.keptNonce;
    keptExtensions = other.keptExtensions;
    clientCert = other.clientCert;
    connection.clientCert = clientCert;  // our own reference, not the source's
    flags = other.flags;
    provider = other.provider;
    if (hash != 0) {
        CryptDestroyHash(hash);
    }
    hash = copy;
    // The stamp and the response answer the source's exchange, or this object's former one, and do
    // not belong to the settings just taken.
    stamp = CStamp();
    response.clear();
}

void CRequest::Impl::CheckPolicies() {
    CTSPSettings settings{&connection, policyId, hashOid, useNonce};
    // The qualifier is needed: inside this member the plain name would find the member itself, not
    // the namespace function that does the checks.
    Client::CheckPolicies(policy, settings);
}

// Builds the request once and keeps it. Export, Send and get_DataHash all come through here, so
// they work on the same bytes and the same nonce until a setter drops them. An imported request
// also ends at the first test and is sent as it came.
void CRequest::Impl::MakeRequest() {
    if (!encoded.empty()) {
        return;
    }
    TSP_TRACE("Making request...\n");
    // A request built here carries no extensions, so those of an earlier imported request must not
    // stay behind.
    keptExtensions.clear();
    // Reading the hash value finishes the hash, and no more data can be added to that handle. The
    // value moves to dataHash and the handle is given up; from then on AddData raises
    // CRYPT_E_EXISTS until ResetData.
    if (hash != 0) {
        DWORD size = 0;
        if (!CryptGetHashParam(hash, HP_HASHVAL, nullptr, &size, 0)) {
            ATL::AtlThrowLastWin32();
        }
        Trovane::CBlob value(size);
        if (!CryptGetHashParam(hash, HP_HASHVAL, value.pbData(), &size, 0)) {
            ATL::AtlThrowLastWin32();
        }
        value.resize(size);
        dataHash = value;
        // The member is cleared before the handle is destroyed. If destroying fails and raises,
        // the destructor will not try the same handle a second time.
        HCRYPTHASH finished = hash;
        hash = 0;
        if (!CryptDestroyHash(finished)) {
            ATL::AtlThrowLastWin32();
        }
    }
    // Reached with neither AddData nor a non-empty put_DataHash before it; put_DataHash with size
    // 0 also ends here.
    if (dataHash.empty()) {
        ATL::AtlThrow(TSP_E_NO_DATA_HASH);
    }
    ASN1::CAlgorithmIdentifierEx algorithm(hashOid.c_str());
    TSP_TRACE("Initializing request...\n");
    TSP::CRequest request(algorithm, dataHash, certReq);
    if (!policyId.empty()) {
        request.put_reqPolicy(policyId.c_str());
    }
    // Stays empty when no nonce is used. That empty value goes to keptNonce, where Send takes it
    // as "no nonce" and checks the time instead.
    ASN1::CBigInteger nonce;
    if (useNonce) {
        // The length is checked only when a nonce is wanted: 1 and 256 pass, 0 and 257 raise
        // E_INVALIDARG. A bad policy value thus does no harm to requests without a nonce.
        long length = policy.NonceLength.value();
        if (length < 1 || length > kMaxNonceLength) {
            ATL::AtlThrow(E_INVALIDARG);
        }
        // The random integer may come out negative; abs makes the nonce non-negative.
        nonce = ASN1::MakeRandomBigInteger(0, static_cast<unsigned long>(length)).abs();
        request.put_nonce(&nonce);
    }
    TSP_TRACE("Encoding request...\n");
    // Encoded into a local first: if encoding raises, encoded stays empty and the next call builds
    // again from the imprint already in dataHash.
    Trovane::CBlob built = request.encode();
    encoded = built;
    keptNonce = nonce;
    TSP_TRACE("Making request... OK.\n");
}

// ---- CRequest ---------------------------------------------------------------------------------

CRequest::CRequest() : m_impl(new Impl()) {
    // The policy text may carry more after the identifier, so only the part before the first blank
    // counts: "1.2.3 name" gives "1.2.3". Without a blank, find returns npos and substr keeps the
    // whole text. A text that begins with a blank gives an empty string and so the fallback below.
    std::wstring defaultHash = m_impl->policy.DefaultHashAlg.value();
    defaultHash = defaultHash.substr(0, defaultHash.find(L' '));
    if (!defaultHash.empty()) {
        put_DataHashAlg(defaultHash.c_str());
    } else {
        ALG_ID gost = kGostR3411_94;
        bool known = CryptFindOIDInfo(CRYPT_OID_INFO_ALGID_KEY, &gost,
                                      CRYPT_HASH_ALG_OID_GROUP_ID) != nullptr;
        put_DataHashAlg(static_cast<unsigned int>(known ? kGostR3411_94 : kSha1));
    }
    if (!m_impl->policy.DefaultPolicyID.value().empty()) {
        put_PolicyID(m_impl->policy.DefaultPolicyID.value().c_str());
    }
}

// Starts from a bare Impl because Assign reads the policy itself; the default constructor would
// read it a second time for nothing.
CRequest::CRequest(const CRequest& other) : m_impl(new Impl(Impl::Bare())) {
    m_impl->Assign(*other.m_impl);
}

CRequest& CRequest::operator=(const CRequest& other) {
    // Assign drops the target's stamp and response, so assigning a request to itself would lose
    // them without this test.
    if (this != &other) {
        m_impl->Assign(*other.m_impl);
    }
    return *this;
}

CRequest::~CRequest() = default;

void CRequest::put_DataHashAlg(unsigned int algId) {
    Impl& m = *m_impl;
    // A running hash was created with the present algorithm and cannot change it. The caller has
    // to call ResetData first, which gives up the data added so far.
    if (m.hash != 0) {
        ATL::AtlThrow(NTE_BAD_HASH_STATE);
    }
    if (algId == m.algId) {
        return;
    }
    m.DropRequest();
    m.algId = algId;
    ALG_ID id = algId;
    CSP_SetLastError(0);  // only the look-up's own error may be reported
    PCCRYPT_OID_INFO info =
        CryptFindOIDInfo(CRYPT_OID_INFO_ALGID_KEY, &id, CRYPT_HASH_ALG_OID_GROUP_ID);
    if (info == nullptr) {
        DWORD error = CSP_GetLastError();
        // The look-up can fail without setting an error. Raising the last error would then raise a
        // success code, so NTE_BAD_ALGID stands in for it.
        ATL::AtlThrow(error != 0 ? trv::hresult_of_last_error() : NTE_BAD_ALGID);
    }
    m.hashOid = info->pszOID;
}

void CRequest::put_DataHashAlg(const char* oid) {
    Impl& m = *m_impl;
    if (oid == nullptr) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    if (m.hash != 0) {
        ATL::AtlThrow(NTE_BAD_HASH_STATE);
    }
    if (m.hashOid == oid) {
        return;
    }
    // Built before anything is changed, so that an OID refused here leaves the algorithm and the
    // built request as they were.
    ASN1::CAlgorithmIdentifierEx algorithm(oid);
    ALG_ID id = algorithm.get_algId();  // 0 (last error NTE_BAD_ALGID) for an unknown OID
    // The OID goes into the request, so another text needs another request even when both map
    // to the same ALG_ID (two OIDs unknown to the platform both give 0).
    m.DropRequest();
    m.hashOid = oid;
    m.algId = id;
}

void CRequest::put_DataHashAlg(const wchar_t* oid) {
    if (oid == nullptr) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    put_DataHashAlg(ASN1::tostring(oid).c_str());
}

unsigned int CRequest::get_DataHashAlg() const {
    return m_impl->algId;
}

const char* CRequest::get_DataHashAlgOID() const {
    return m_impl->hashOid.c_str();
}

// The first call opens the provider and creates the hash; later calls feed the same handle. A
// non-empty dataHash means that the imprint is finished, given or imported. Further data is
// refused then, since it could no longer enter the imprint.
void CRequest::AddData(const unsigned char* data, unsigned long size) {
    Impl& m = *m_impl;
    if (data == nullptr && size != 0) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    if (!m.dataHash.empty()) {
        ATL::AtlThrow(CRYPT_E_EXISTS);
    }
    if (m.hash == 0) {
        // Attach expects an empty holder, so a context left from an earlier hash is released
        // first. TRUE hands the new handle to the holder, which then releases it.
        m.provider.Release();
        HCRYPTPROV provider = TRVGetDefaultCSPThrow(m.algId, 0);
        if (provider == 0) {
            ATL::AtlThrowLastWin32();
        }
        m.provider.Attach(provider, TRUE);
        HCRYPTHASH hash = 0;
        if (!CryptCreateHash(m.provider, m.algId, 0, 0, &hash)) {
            ATL::AtlThrowLastWin32();
        }
        // Stored only after creation succeeded; after a failure the member is still 0 and the next
        // call starts over.
        m.hash = hash;
    }
    if (!CryptHashData(m.hash, data, size, 0)) {
        ATL::AtlThrowLastWin32();
    }
}

// Size 0 clears the imprint. While AddData's hash is running the call is refused, because
// MakeRequest would overwrite the given value with the hash's.
void CRequest::put_DataHash(const unsigned char* hash, unsigned long size) {
    Impl& m = *m_impl;
    if (hash == nullptr && size != 0) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    if (m.hash != 0) {
        ATL::AtlThrow(NTE_BAD_HASH_STATE);
    }
    m.DropRequest();
    m.dataHash.assign(hash, size);
}

// Although const, this builds the request and so finishes a running hash. Even a call with a null
// buffer, which only asks for the size, ends the series of AddData calls, and it raises whatever
// MakeRequest raises.
void CRequest::get_DataHash(unsigned char* buffer, unsigned long* size) const {
    m_impl->MakeRequest();
    CopyToCaller(m_impl->dataHash, buffer, size);
}

// Returns to the state before any data while keeping the other settings. The encoded request must
// go as well, or MakeRequest would hand out the one with the old imprint.
void CRequest::ResetData() {
    Impl& m = *m_impl;
    m.dataHash.clear();
    m.encoded.clear();
    if (m.hash != 0) {
        CryptDestroyHash(m.hash);
        m.hash = 0;
    }
}

void CRequest::put_CertReq(bool certReq) {
    // Setting the value it already has keeps the built request and with it the nonce; put_UseNonce
    // and put_PolicyID do the same.
    if (certReq != m_impl->certReq) {
        m_impl->DropRequest();
        m_impl->certReq = certReq;
    }
}

bool CRequest::get_CertReq() const {
    return m_impl->certReq;
}

void CRequest::put_UseNonce(bool useNonce) {
    if (useNonce != m_impl->useNonce) {
        m_impl->DropRequest();
        m_impl->useNonce = useNonce;
    }
}

bool CRequest::get_UseNonce() const {
    return m_impl->useNonce;
}

void CRequest::put_PolicyID(const char* policy) {
    if (policy == nullptr) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    if (m_impl->policyId != policy) {
        m_impl->DropRequest();
        m_impl->policyId = policy;
    }
}

void CRequest::put_PolicyID(const wchar_t* policy) {
    if (policy == nullptr) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    put_PolicyID(ASN1::tostring(policy).c_str());
}

const char* CRequest::get_PolicyID() const {
    return m_impl->policyId.c_str();
}

// The address, credentials and proxy are not part of the encoded request, so these setters do not
// drop it and the same bytes can go to another address. The authentication type also stays as it
// is; the constructor derived it from the policy's address only.
void CRequest::put_TSAAddress(const wchar_t* address) {
    m_impl->connection.address = wideOrEmpty(address);
}

const wchar_t* CRequest::get_TSAAddress() const {
    return m_impl->connection.address.c_str();
}

void CRequest::put_TSAAuthType(enumAuthTypes type) {
    m_impl->connection.authType = static_cast<int64_t>(type);
}

CRequest::enumAuthTypes CRequest::get_TSAAuthType() const {
    return static_cast<enumAuthTypes>(static_cast<int32_t>(m_impl->connection.authType));
}

void CRequest::put_TSAUserName(const wchar_t* name) {
    m_impl->connection.userName = wideOrEmpty(name);
}

const wchar_t* CRequest::get_TSAUserName() const {
    return m_impl->connection.userName.c_str();
}

void CRequest::put_TSAPassword(const wchar_t* password) {
    m_impl->connection.password = wideOrEmpty(password);
}

const wchar_t* CRequest::get_TSAPassword() const {
    return m_impl->connection.password.c_str();
}

void CRequest::put_ProxyAddress(const wchar_t* address) {
    m_impl->connection.proxyAddress = wideOrEmpty(address);
    // Set for null as well, which tells an empty address given by the caller from one that was
    // never given.
    m_impl->connection.proxyGiven = true;
}

const wchar_t* CRequest::get_ProxyAddress() const {
    return m_impl->connection.proxyAddress.c_str();
}

void CRequest::put_ProxyAuthType(enumAuthTypes type) {
    m_impl->connection.proxyAuthType = static_cast<int64_t>(type);
}

CRequest::enumAuthTypes CRequest::get_ProxyAuthType() const {
    return static_cast<enumAuthTypes>(static_cast<int32_t>(m_impl->connection.proxyAuthType));
}

void CRequest::put_ProxyUserName(const wchar_t* name) {
    m_impl->connection.proxyUserName = wideOrEmpty(name);
}

const wchar_t* CRequest::get_ProxyUserName() const {
    return m_impl->connection.proxyUserName.c_str();
}

void CRequest::put_ProxyPassword(const wchar_t* password) {
    m_impl->connection.proxyPassword = wideOrEmpty(password);
}

const wchar_t* CRequest::get_ProxyPassword() const {
    return m_impl->connection.proxyPassword.c_str();
}

void CRequest::put_ClientCertificate(const CERT_CONTEXT* certificate) {
    Impl& m = *m_impl;
    // The choice is made on a local holder and stored at the end, so an exception on the way
    // leaves the former certificate in place. A null certificate leaves the holder empty and
    // thereby removes the client certificate.
    ATL2::CCertContext held;
    if (certificate != nullptr) {
        held.AttachCopy(certificate);
        ATL::CStringA keyInfo;
        if (FAILED(held.GetKeyProvInfo(keyInfo))) {
            // The same certificate in the user's own store may have its private key.
            HCERTSTORE my =
                CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                              CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, L"My");
            if (my != nullptr) {
                PCCERT_CONTEXT found =
                    CertFindCertificateInStore(my, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                               CERT_FIND_EXISTING, certificate, nullptr);
                if (found != nullptr) {
                    ATL2::CCertContext candidate;
                    candidate.Attach(found);
                    // The store's copy replaces the given certificate only if this succeeds. When
                    // the store does not open, has no match or the detaching fails, the given
                    // certificate is used without a key.
                    if (SUCCEEDED(candidate.DetachFromStore())) {
                        held = candidate;
                    }
                }
                CertCloseStore(my, 0);
            }
        }
    }
    m.clientCert = held;
    m.connection.clientCert = m.clientCert;
}

PCCERT_CONTEXT CRequest::get_ClientCertificate() const {
    return m_impl->connection.clientCert;
}

void CRequest::put_Flags(unsigned int flags) {
    m_impl->flags = flags;
}

unsigned int CRequest::get_Flags() const {
    return m_impl->flags;
}

long long CRequest::get_HTTPStatus() const {
    return static_cast<long long>(m_impl->connection.httpStatus);
}

Trovane::CBlob CRequest::get_Response() const {
    return m_impl->response;
}

void CRequest::Export(unsigned char* buffer, unsigned long* size) {
    // Callers usually ask for the size first and then for the bytes. Both calls see the kept
    // request; building anew each time would put another nonce into the second one.
    m_impl->MakeRequest();
    CopyToCaller(m_impl->encoded, buffer, size);
}

void CRequest::Import(unsigned char* data, unsigned long size) {
    Impl& m = *m_impl;
    if (data == nullptr && size != 0) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    Trovane::CBlob bytes(data, size);
    // Decoded first: bytes that are refused are never kept, so never sent.
    TSP::CRequest request;
    request.decode(bytes);
    ASN1::CAlgorithmIdentifierEx algorithm(request.get_hashAlgorithm());
    ALG_ID id = algorithm.get_algId();  // 0 (last error NTE_BAD_ALGID) for an unknown OID
    ASN1::CExtensions extensions;
    if (const ASN1::CExtensions* given = request.get_extensions()) {
        extensions = *given;
    }
    // The imported imprint replaces whatever was being hashed.
    if (m.hash != 0) {
        // All decoding is done by now, so the running hash is given up only for a request that was
        // accepted.
        CryptDestroyHash(m.hash);
        m.hash = 0;
    }
    // The given bytes are kept as they are and not encoded again, so Export and Send pass on
    // exactly what was imported. The fields below mirror them for the getters and for the checks
    // on the reply.
    m.encoded = bytes;
    m.certReq = request.get_certReq();
    m.useNonce = request.get_nonce() != nullptr;
    // A request without a policy gives a null pointer, which std::string must not be assigned
    // from.
    m.policyId = request.get_reqPolicy() != nullptr ? request.get_reqPolicy() : "";
    m.algId = id;
    m.hashOid = algorithm.get_algorithm();
    m.dataHash = request.get_hashedMessage();
    m.keptNonce = request.get_nonce() != nullptr ? *request.get_nonce() : ASN1::CBigInteger();
    m.keptExtensions = extensions;
}

// The policy is checked before anything is built or sent. A reply then passes the status, Import
// against this request, its granted state, the time window when there is no nonce and, with
// verify, the signature and the chain. Each step relies on the one before it.
const CStamp& CRequest::Send(bool verify) {
    Impl& m = *m_impl;
    m.CheckPolicies();
    m.MakeRequest();
    if (m.connection.address.empty()) {
        ATL::AtlThrow(TSP_E_NO_ADDRESS);
    }
    TSP_TRACE("Sending request to \"%s\"...\n", traceableAddress(m.connection.address).c_str());
    // Taken before the exchange, so the time the authority and the network need counts against the
    // window below.
    Trovane::CDateTime t0 = Trovane::CDateTime::Now();
    Trovane::CBlob body = m.encoded;
    Trovane::CBlob reply = SendRequest(&m.connection, L"Trovane stampagent.dll",
                                       L"Content-type: application/timestamp-query", &body,
                                       (m.flags & 1) != 0, false, nullptr);
    if (m.connection.httpStatus != 200) {
        // The transport's error stays the thread's last error for the caller.
        DWORD transport = CSP_GetLastError();
        TSP_TRACE("HTTP STATUS: %d\n", static_cast<int>(m.connection.httpStatus));
        if (transport != 0) {
            TSP_TRACE("Transport error: 0x%08x (%s)\n", static_cast<unsigned>(transport),
                      TransportErrorText(transport).c_str());
        }
        // Set back because the trace calls above may have changed it.
        CSP_SetLastError(transport);
        ATL::AtlThrow(TSP_E_HTTP_STATUS);
    }
    // Kept before Import, so that get_Response still gives the bytes of a reply that Import
    // refuses.
    m.response = reply;
    m.stamp.Import(reply.pbData(), static_cast<unsigned long>(reply.cbData()), this);
    unsigned int status = m.stamp.get_Status();  // a bare token has none: 0x8007139F
    // Status 0 and 1 mean granted; from 2 on there is no stamp to check. Without verify the reply
    // is returned all the same, so that the caller can read its status and failure information.
    if (status >= 2) {
        if (verify) {
            ATL::AtlThrow(TSP_E_NOT_GRANTED);
        }
        return m.stamp;
    }
    // With a nonce in the request this is skipped, as Import has already compared the two.
    if (!m.stamp.get_HasNonce() && m.keptNonce.cbData() == 0) {
        // Without a nonce only the time tells a fresh reply from a replayed one.
        long accuracy = m.policy.StampAccuracy.value();
        // Widened before multiplying, since long has 32 bits on Windows and 3000000 * 1000 would
        // overflow it. A policy value of 500 gives 500000; zero or a negative value gives an empty
        // window, and genTime must then equal t0. Both limits themselves are accepted.
        Trovane::CDateTimeSpan window(0, accuracy > 0 ? static_cast<int64_t>(accuracy) * 1000 : 0);
        const Trovane::CDateTime& genTime = m.stamp.get_Time();
        if (genTime < t0 - window || genTime > t0 + window) {
            ATL::AtlThrow(TSP_E_TIME_OUTSIDE_ACCURACY);
        }
    }
    if (verify) {
        // The null arguments mean the authority's certificate as the stamp finds it and no
        // critical extension accepted.
        HRESULT hr = m.stamp.Verify(nullptr, nullptr);
        if (hr != S_OK) {
            // Any result but S_OK counts as a failure, also a positive one, which AtlThrow would
            // raise as a success code. The macro turns it into a failing HRESULT: 1 becomes
            // 0x80070001.
            ATL::AtlThrow(hr < 0 ? hr : HRESULT_FROM_WIN32(hr));
        }
        hr = m.stamp.VerifyCertificate(nullptr, nullptr, 0);
        if (hr != S_OK) {
            ATL::AtlThrow(hr < 0 ? hr : HRESULT_FROM_WIN32(hr));
        }
    }
    // A reference to the member, not a copy: the next Send imports into the same object.
    return m.stamp;
}

}  // namespace Client
}  // namespace TSP
}  // namespace PKI
}  // namespace Trovane
