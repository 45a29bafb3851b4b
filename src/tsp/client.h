// The time-stamp client: a request that is built under the administrator's time-stamp policy,
// sent to a time-stamping authority and answered with a stamp, and the stamp itself (an imported
// TimeStampResp or bare TimeStampToken with its fields, its verification and the validation of
// its authority's chain). The CAdES functions and the XAdES layer take every time-stamp they add
// from here.
//
// Every failure raises ATL::CAtlException with an HRESULT (the codes of trovane_tsp.h and the
// platform's), except Verify and VerifyCertificate, which return theirs.
#pragma once

#include <cstdint>
#include <memory>

#include "capi/wincrypt.h"
#include "trovane_tsp.h"
#include "tsp/private.h"
#include "util/blob.h"
#include "util/datetime.h"

namespace Trovane {
namespace PKI {
namespace TSP {
namespace Client {

class CRequest;

// Output buffers of the getters below: *size holds the capacity on entry and the size needed on
// return; a null buffer asks for the size only; a capacity too small raises 0x800700EA after the
// size is written.
class CStamp {
public:
    CStamp();
    CStamp(const CStamp& other);
    CStamp& operator=(const CStamp& other);
    // Takes other's stamp and leaves other with this one's.
    CStamp& operator=(CStamp&& other) noexcept;
    ~CStamp();

    // Imports a TimeStampResp or a bare TimeStampToken and, with a request, checks it against
    // the request: its imprint, hash and hash algorithm (CRYPT_E_HASH_VALUE), its nonce
    // (TSP_E_NONCE_MISMATCH) and, when the request names a policy, its policy
    // (TSP_E_POLICY_MISMATCH). A token with more than 256 certificates (its certificates and
    // those of its certificate-values attributes together) is refused with
    // TSP_E_TOO_MANY_CERTIFICATES. A failed import leaves the stamp empty.
    void Import(const unsigned char* data, unsigned long size, const CRequest* request);
    // The DER TimeStampToken; a response that carries failure information raises a code chosen
    // by its lowest failure bit instead.
    void Export(unsigned char* buffer, unsigned long* size) const;

    // The status fields of an imported TimeStampResp; 0x8007139F after a bare token.
    unsigned int get_Status() const;
    const wchar_t* get_StatusString() const;
    unsigned int get_FailInfo() const;

    // The token opened as a message, owned by the stamp (its copies share it); a token the
    // platform cannot read raises the platform's code.
    HCRYPTMSG get_Message() const;

    // The token's fields; 0x8007139F when no token is imported.
    HCERTSTORE get_Certificates() const;
    // The token signer's unsigned attributes as Import read them (owned by the stamp; null: the
    // signer has none). False when Import did not read them (a token inside a reply): ask
    // get_Message then.
    bool get_UnsignedAttributesAsRead(const CRYPT_ATTRIBUTES*& attributes) const;
    // The token signer's signed attributes as Import read them (owned by the stamp); null when
    // Import did not read them or the signer has none: ask get_Message then.
    const CRYPT_ATTRIBUTES* get_SignedAttributesAsRead() const;
    // The certificates of a certificate-values value among get_UnsignedAttributesAsRead's, found
    // by where the value lies, as Import decoded them (owned by the stamp); null for any other
    // bytes or when Import did not decode that value.
    const Trovane::CBlobList* get_CertificateValuesAsRead(const CRYPT_ATTR_BLOB& value) const;
    // The authority's certificate, found by the token's signing-certificate attribute, else by
    // the signer's identifier, in the token, the extra stores (null entries skipped) and the
    // current user's "AddressBook"; null when not found. Owned by the stamp.
    PCCERT_CONTEXT get_TSACertificate(void** stores, unsigned long storeCount) const;
    ALG_ID get_DataHashAlg() const;
    const char* get_DataHashAlgOID() const;
    void get_DataHash(unsigned char* buffer, unsigned long* size) const;
    const char* get_PolicyID() const;
    void get_SerialNumber(unsigned char* buffer, unsigned long* size) const;
    const Trovane::CDateTime& get_Time() const;
    // Microseconds; -1 when the token has none.
    long get_Accuracy() const;
    bool get_Ordering() const;
    bool get_HasNonce() const;
    const wchar_t* get_TSA() const;
    void get_TSABlob(unsigned char* buffer, unsigned long* size) const;

    // The accuracy Compare assumes for a token without one (microseconds, -1: none). Every
    // import resets it.
    void put_DefaultAccuracy(long accuracy);
    long get_DefaultAccuracy() const;

    // -1, 0 or 1 as this stamp is earlier than, not distinguishable from, or later than other.
    int Compare(const CStamp* other) const;

    // The token's signature by its authority's certificate (certificate when it is the one the
    // signing-certificate attribute names), its tsa field, which when present must name that
    // certificate (TSP_E_SIGNER_MISMATCH), its content type and its critical extensions:
    // criticalExtensions null accepts none, "*" all, else a ";"-separated list of OIDs.
    HRESULT Verify(PCCERT_CONTEXT certificate, char* criticalExtensions) const;
    // The chain of the authority's certificate (certificate, else the one found): a chain that
    // does not lead to a trusted root returns the chain's fault (CERT_E_UNTRUSTEDROOT,
    // CERT_E_CHAINING, TRUST_E_CERT_SIGNATURE and the like), else the verdict of the time-stamp
    // chain policy at genTime. A certificate that does not match the token's signing-certificate
    // attribute, or that the token's tsa field does not name, is refused with
    // TSP_E_SIGNER_MISMATCH.
    HRESULT VerifyCertificate(PCCERT_CONTEXT certificate, void** stores,
                              unsigned long storeCount) const;

    class Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

class CRequest {
public:
    enum enumAuthTypes {
        atAnonymous = 0,
        atBasic = 1,
        atNTLM = 2,
        atDigest = 8,
        atNegotiate = 16,
    };

    // Reads the time-stamp policy and takes its defaults (address, proxy, authentication types,
    // certReq, nonce, hash algorithm, policy identifier).
    CRequest();
    // A copy reads the policy anew and takes every setting of other, but not its stamp and
    // response.
    CRequest(const CRequest& other);
    CRequest& operator=(const CRequest& other);
    ~CRequest();

    void put_DataHashAlg(unsigned int algId);
    void put_DataHashAlg(const char* oid);
    void put_DataHashAlg(const wchar_t* oid);
    unsigned int get_DataHashAlg() const;
    const char* get_DataHashAlgOID() const;

    // Hashes data into the imprint; successive calls hash the concatenation.
    void AddData(const unsigned char* data, unsigned long size);
    void put_DataHash(const unsigned char* hash, unsigned long size);
    void get_DataHash(unsigned char* buffer, unsigned long* size) const;
    void ResetData();

    void put_CertReq(bool certReq);
    bool get_CertReq() const;
    void put_UseNonce(bool useNonce);
    bool get_UseNonce() const;
    void put_PolicyID(const char* policy);
    void put_PolicyID(const wchar_t* policy);
    const char* get_PolicyID() const;

    void put_TSAAddress(const wchar_t* address);
    const wchar_t* get_TSAAddress() const;
    void put_TSAAuthType(enumAuthTypes type);
    enumAuthTypes get_TSAAuthType() const;
    void put_TSAUserName(const wchar_t* name);
    const wchar_t* get_TSAUserName() const;
    void put_TSAPassword(const wchar_t* password);
    const wchar_t* get_TSAPassword() const;
    // A null address means no proxy.
    void put_ProxyAddress(const wchar_t* address);
    const wchar_t* get_ProxyAddress() const;
    void put_ProxyAuthType(enumAuthTypes type);
    enumAuthTypes get_ProxyAuthType() const;
    void put_ProxyUserName(const wchar_t* name);
    const wchar_t* get_ProxyUserName() const;
    void put_ProxyPassword(const wchar_t* password);
    const wchar_t* get_ProxyPassword() const;
    // The TLS client certificate (a duplicate is held; the one of the user's "My" store with the
    // same content when the given one has no key).
    void put_ClientCertificate(const CERT_CONTEXT* certificate);
    PCCERT_CONTEXT get_ClientCertificate() const;

    void put_Flags(unsigned int flags);
    unsigned int get_Flags() const;
    long long get_HTTPStatus() const;
    // The body of the last reply that came with status 200.
    Trovane::CBlob get_Response() const;

    // The DER TimeStampReq, built first when needed.
    void Export(unsigned char* buffer, unsigned long* size);
    // Takes a DER TimeStampReq made elsewhere; bytes that do not decode leave the request as it
    // was.
    void Import(unsigned char* data, unsigned long size);

    // Checks the policy, builds the request when needed, posts it to the TSA address, imports
    // the reply and checks its time; with verify, also the token and its authority's chain.
    // The stamp returned belongs to the request until its next change.
    const CStamp& Send(bool verify);

    class Impl;

private:
    friend class CStamp;
    std::unique_ptr<Impl> m_impl;
};

// Whether a token's tsa field (the DER GeneralName, size bytes) names the certificate: a directory
// name its subject, any form one of its subjectAltName entries, as CStamp::Verify checks it.
bool TsaNamesCertificate(const unsigned char* tsa, size_t size, PCCERT_CONTEXT cert);

}  // namespace Client
}  // namespace TSP
}  // namespace PKI

// Whether the message's encapsulated content type is expectedContentType (any when it is empty)
// and signer signerIndex's content-type attribute names the same type; a signer without the
// attribute gives acceptMissingAttribute.
bool MatchEContentType(HCRYPTMSG message, DWORD signerIndex, const char* expectedContentType,
                       bool acceptMissingAttribute);

}  // namespace Trovane
