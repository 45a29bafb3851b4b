// OCSP messages: certificate identifiers and status, requests and responses.
#include "ocsp/ocsp_msg.h"

#include <climits>
#include <cstring>

#include "asn1/general_name.h"
#include "asn1/name.h"
#include "common/provider_lookup.h"
#include "common/signing_cert_id.h"
#include "common/win32_shims.h"

namespace Trovane {

using namespace Trovane::ASN1;

namespace {

// Builds, parses, signs and verifies OCSP requests and responses, with the certificate identifiers
// and statuses they carry. To encode, fields are filled into generated ASN.1 structures; to sign,
// the signed part is encoded alone, hashed and signed through CryptoAPI, and the signature is kept
// in wire order. Decoding fills the fields and also keeps the signed part as received, which
// verification prefers to a fresh encoding. CResponseMessage carries the status and the response
// bytes, CBasicResponse the content of a basic response. Set the fields, then sign, then encode,
// because encoding does not renew the signature.
[[noreturn]] void raiseLastError() {
    ATL::AtlThrowLastWin32();
}

// CryptoAPI takes 32-bit lengths. A larger size raises instead of being cut: 0x100000005 would
// otherwise become 5, and only the first five bytes would be hashed or parsed.
DWORD dword(size_t n) {
    if (n > (size_t)UINT_MAX) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    return (DWORD)n;
}

// Owners of the CryptoAPI handles used while hashing, signing and verifying.
struct Prov {
    // Zero means there is nothing to release. Declare the provider before the hashes and keys made
    // from it: locals are destroyed in reverse order, and CryptoAPI wants those gone before the
    // last reference to the context is released.
    HCRYPTPROV h = 0;
    ~Prov() {
        if (h != 0) {
            CryptReleaseContext(h, 0);
        }
    }
};
struct Hash {
    HCRYPTHASH h = 0;
    ~Hash() {
        if (h != 0) {
            CryptDestroyHash(h);
        }
    }
};
struct Key {
    HCRYPTKEY h = 0;
    ~Key() {
        if (h != 0) {
            CryptDestroyKey(h);
        }
    }
};
// Owns a certificate context parsed from DER. Construction raises when the bytes do not parse, so
// p is never null in a finished object, and copying is disabled because two owners would free the
// same context twice.
struct CertCtx {
    PCCERT_CONTEXT p = nullptr;
    explicit CertCtx(const Trovane::CBlob& der) {
        p = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.pbData(),
                                         dword(der.cbData()));
        if (p == nullptr) {
            raiseLastError();
        }
    }
    ~CertCtx() { CertFreeCertificateContext(p); }
    CertCtx(const CertCtx&) = delete;
    CertCtx& operator=(const CertCtx&) = delete;
};

// A provider reference for the call: the caller's (with a reference of our own) or one that
// supports algId (and algId2).
void takeProvider(Prov& prov, HCRYPTPROV given, ALG_ID algId, ALG_ID algId2) {
    // With a given handle no provider is searched for, even if the handle does not support the
    // algorithms. When no reference can be added prov stays empty, which is why MakeHash creates
    // its hash on the handle it was given.
    if (given != 0) {
        if (CryptContextAddRef(given, nullptr, 0)) {
            prov.h = given;
        }
        return;
    }
    prov.h = TRVGetDefaultCSPThrow(algId, algId2);
    if (prov.h == 0) {
        // An algorithm the platform has no provider for is never replaced by another.
        if (algId == 0 || algId2 == 0 || GetLastError() == 0) {
            // A zero algorithm identifier, or a failure that set no error code, gets this definite
            // code. MakeHash passes 0 as the second algorithm, so a missing provider shows there
            // as NTE_BAD_ALGID.
            ATL::AtlThrow(NTE_BAD_ALGID);
        }
        raiseLastError();
    }
}

// Reading the value finishes the hash: CryptoAPI accepts no more data for it afterwards. The size
// is asked first, so this works for any algorithm's digest length.
Trovane::CBlob hashValue(HCRYPTHASH hash) {
    DWORD size = 0;
    DWORD len = sizeof size;
    if (!CryptGetHashParam(hash, HP_HASHSIZE, (BYTE*)&size, &len, 0)) {
        raiseLastError();
    }
    Trovane::CBlob value(size);
    len = size;
    if (!CryptGetHashParam(hash, HP_HASHVAL, value.pbData(), &len, 0)) {
        raiseLastError();
    }
    value.resize(len);
    return value;
}

// Signs data with the key of hProv/dwKeySpec under hashAlg; the value in CryptoAPI's order.
Trovane::CBlob signData(HCRYPTPROV hProv, DWORD dwKeySpec, ALG_ID hashAlg,
                        const Trovane::CBlob& data) {
    // An additional reference holds the provider while the hash is in use. The caller's own handle
    // is neither released nor changed here.
    Prov prov;
    if (hProv != 0 && CryptContextAddRef(hProv, nullptr, 0)) {
        prov.h = hProv;
    }
    Hash hash;
    if (!CryptCreateHash(hProv, hashAlg, 0, 0, &hash.h) ||
        !CryptHashData(hash.h, data.pbData(), dword(data.cbData()), 0)) {
        raiseLastError();
    }
    // The first call only asks for the length. The second may write fewer bytes than that, hence
    // the resize to what was really written.
    DWORD len = 0;
    if (!CryptSignHashA(hash.h, dwKeySpec, nullptr, 0, nullptr, &len)) {
        raiseLastError();
    }
    Trovane::CBlob signature(len);
    if (!CryptSignHashA(hash.h, dwKeySpec, nullptr, 0, signature.pbData(), &len)) {
        raiseLastError();
    }
    signature.resize(len);
    // The reference is released by hand so that a failure to do so is raised, which a destructor
    // would not report. The handle is cleared first, otherwise Prov would release it a second
    // time.
    if (prov.h != 0) {
        HCRYPTPROV h = prov.h;
        prov.h = 0;
        if (!CryptReleaseContext(h, 0)) {
            raiseLastError();
        }
    }
    return signature;
}

// Verifies a signature held in wire order over data with the key of the certificate; false for
// a bad signature, raises on any other failure.
bool verifyData(const Trovane::CBlob& certificate, const CAlgorithmIdentifierEx& algorithm,
                const Trovane::CBlob& signature, const Trovane::CBlob& data) {
    CertCtx cert(certificate);
    // The provider must support both the certificate's key algorithm and the hash of the signature
    // algorithm, so the two are worked out before one is chosen. An unknown key algorithm gives 0,
    // which takeProvider turns into an error.
    ALG_ID keyAlg = CertOIDToAlgId(cert.p->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId);
    if (keyAlg == 0) {
        SetLastError((DWORD)NTE_BAD_ALGID);
    }
    ALG_ID hashAlg = algorithm.get_algId();
    Prov prov;
    takeProvider(prov, 0, keyAlg, hashAlg);
    Hash hash;
    if (!CryptCreateHash(prov.h, hashAlg, 0, 0, &hash.h) ||
        !CryptHashData(hash.h, data.pbData(), dword(data.cbData()), 0)) {
        raiseLastError();
    }
    // CryptoAPI expects the signature with its bytes in the opposite order to the wire. This
    // undoes the reversal that the sign methods apply.
    Trovane::CBlob reversed = signature.reversed();
    Key key;
    if (!CryptImportPublicKeyInfo(prov.h, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                  &cert.p->pCertInfo->SubjectPublicKeyInfo, &key.h)) {
        raiseLastError();
    }
    if (CryptVerifySignatureA(hash.h, reversed.pbData(), dword(reversed.cbData()), key.h, nullptr,
                              0)) {
        return true;
    }
    // Only this code means that the signature does not match. Other failures, such as a provider
    // error, must not be taken for a bad signature and are raised.
    if (GetLastError() == (DWORD)NTE_BAD_SIGNATURE) {
        return false;
    }
    raiseLastError();
}

Trovane::CBlob bytesOf(const CRYPTOAPI_BLOB& b) {
    return Trovane::CBlob(b.pbData, b.cbData);
}

Trovane::CBlob octets(const ASN1TDynOctStr& s) {
    return Trovane::CBlob(s.data, s.numocts);
}

// Rounds the bit count up to whole bytes, so 9 bits give 2 bytes. The exact count is not kept, and
// bitsIn later writes a multiple of eight.
Trovane::CBlob bits(const ASN1TDynBitStr& s) {
    return Trovane::CBlob(s.data, (s.numbits + 7) / 8);
}

// The bytes are duplicated into the context, so the ASN.1 value stays valid after the blob is gone
// and is freed together with the context.
ASN1TDynOctStr octetsIn(ASN1CTXT* ctxt, const Trovane::CBlob& b) {
    ASN1TDynOctStr s{};
    s.numocts = length32(b.cbData());
    s.data = dupBytes(ctxt, b.pbData(), b.cbData());
    return s;
}

// The length of a bit string is counted in bits, eight for each byte of the blob: a 64-byte
// signature gives 512.
ASN1TDynBitStr bitsIn(ASN1CTXT* ctxt, const Trovane::CBlob& b) {
    ASN1TDynBitStr s{};
    s.numbits = length32(b.cbData(), 8);
    s.data = dupBytes(ctxt, b.pbData(), b.cbData());
    return s;
}

// The memory belongs to the context, so callers never free it and must not use it once the context
// is destroyed.
template <class T>
T* alloc(ASN1CTXT* ctxt) {
    return allocZ<T>(ctxt);
}

// Reads one DER/BER header at p (end e): returns the offset of the content and sets len; an
// indefinite length is refused here (kept bytes must be exact).
size_t readHeader(const unsigned char* p, size_t avail, unsigned char& tag, size_t& len) {
    if (avail < 2) {
        ATL::AtlThrow(kHrCoding);
    }
    tag = p[0];
    // A tag number of 31 announces further tag bytes. Only a single tag byte is handled here, so
    // such elements are refused.
    if ((tag & 0x1F) == 0x1F) {
        ATL::AtlThrow(kHrCoding);
    }
    size_t pos = 1;
    // Below 0x80 the byte is the length itself. Otherwise its low seven bits tell how many length
    // bytes follow: 30 82 01 0A gives n = 2, len = 0x010A = 266 and a content offset of 4.
    unsigned char l = p[pos++];
    if (l < 0x80) {
        len = l;
    } else {
        size_t n = l & 0x7F;
        // A count of zero is the indefinite form. More bytes than size_t has would shift the top
        // bits out of len, and the last test keeps the loop within the available bytes.
        if (n == 0 || n > sizeof(size_t) || pos + n > avail) {
            ATL::AtlThrow(kHrCoding);
        }
        len = 0;
        for (size_t i = 0; i < n; ++i) {
            len = (len << 8) | p[pos++];
        }
    }
    // Written as a subtraction because pos + len could overflow for a huge length. pos never
    // exceeds avail at this point, so the difference cannot wrap.
    if (len > avail - pos) {
        ATL::AtlThrow(kHrCoding);
    }
    return pos;
}

}  // namespace

// Computes the digest of data in one go. With hProv zero a default provider for algId is looked
// up; otherwise the hash is created on the caller's handle. Failures are raised, so a returned
// value is a complete digest.
Trovane::CBlob MakeHash(HCRYPTPROV hProv, ALG_ID algId, const Trovane::CBlob& data,
                        HCRYPTHASH* phHash) {
    Prov prov;
    takeProvider(prov, hProv, algId, 0);
    Hash hash;
    if (!CryptCreateHash(hProv != 0 ? hProv : prov.h, algId, 0, 0, &hash.h) ||
        !CryptHashData(hash.h, data.pbData(), dword(data.cbData()), 0)) {
        raiseLastError();
    }
    Trovane::CBlob value = hashValue(hash.h);
    if (phHash != nullptr) {
        *phHash = hash.h;
        hash.h = 0;  // the caller's now
    }
    return value;
}

namespace PKI {
namespace OCSP {

// Returns the first element inside an outer SEQUENCE, header included, exactly as encoded. For 30
// 0A 30 03 02 01 00 and so on, the outer content starts at 2 and the inner header takes 2 bytes
// for a length of 3, so the result is the five bytes 30 03 02 01 00. The decode methods use it to
// keep the signed part.
Trovane::CBlob FirstInnerElement(const Trovane::CBlob& der, bool mustBeSequence) {
    const unsigned char* p = der.pbData();
    size_t avail = der.cbData();
    unsigned char tag = 0;
    size_t len = 0;
    size_t pos = readHeader(p, avail, tag, len);
    if (tag != 0x30) {
        ATL::AtlThrow(kHrCoding);
    }
    // The outer length is passed as the limit, so an inner element that claims to run past its
    // parent is refused. It is passed by value, which lets the same variable receive the inner
    // length.
    size_t inner = readHeader(p + pos, len, tag, len);
    if (mustBeSequence && tag != 0x30) {
        ATL::AtlThrow(kHrCoding);
    }
    return Trovane::CBlob(p + pos, inner + len);
}

// ---- CCertID --------------------------------------------------------------------------------

CCertID::CCertID(const CAlgorithmIdentifier& hashAlgorithm, const Trovane::CBlob& issuerNameHash,
                 const Trovane::CBlob& issuerKeyHash, const CBigInteger& serialNumber)
    : m_hashAlgorithm(hashAlgorithm),
      m_issuerNameHash(issuerNameHash),
      m_issuerKeyHash(issuerKeyHash),
      m_serialNumber(serialNumber) {}

// Names cert by its issuer: a hash of the issuer's public key, a hash of the issuer name and the
// serial number. Nothing checks that issuerCert really issued cert; a wrong one gives an
// identifier with a foreign key hash.
CCertID::CCertID(const CAlgorithmIdentifierEx& hashAlg, const Trovane::CBlob& cert,
                 const Trovane::CBlob& issuerCert) {
    CertCtx issuer(issuerCert);
    CertCtx subject(cert);
    m_hashAlgorithm = hashAlg;
    // The hash covers the contents of the public key bit string only, without the tag, length and
    // unused-bits byte and without the algorithm that stands beside it in the certificate.
    const CRYPT_BIT_BLOB& key = issuer.p->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    m_issuerKeyHash = MakeHash(0, hashAlg.get_algId(), Trovane::CBlob(key.pbData, key.cbData),
                               nullptr);
    // The name is taken from the certificate's own issuer field, in its encoded form, and not from
    // the subject of issuerCert.
    m_issuerNameHash =
        MakeHash(0, hashAlg.get_algId(), bytesOf(subject.p->pCertInfo->Issuer), nullptr);
    m_serialNumber = GetSerialFromCertContext(subject.p);
}

Trovane::CBlob CCertID::encode() const {
    return asn1Encode<ASN1T_CertID_traits>(*this);
}

void CCertID::decode(const Trovane::CBlob& encoded) {
    asn1Decode<ASN1T_CertID_traits>(encoded, *this);
}

// Both sides must have been made with the same hash algorithm. Two identifiers of one certificate,
// one made with SHA-1 and one with SHA-256, compare as different.
bool operator==(const CCertID& a, const CCertID& b) {
    return a.get_hashAlgorithm() == b.get_hashAlgorithm() &&
           a.get_issuerKeyHash() == b.get_issuerKeyHash() &&
           a.get_issuerNameHash() == b.get_issuerNameHash() &&
           a.get_serialNumber() == b.get_serialNumber();
}

bool operator!=(const CCertID& a, const CCertID& b) {
    return !(a == b);
}

void ASN1T_CertID_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const CCertID& in) {
    ASN1_T v{};
    ASN1T_AlgorithmIdentifier_traits::set(ctxt, v.hashAlgorithm, in.get_hashAlgorithm());
    v.issuerNameHash = octetsIn(ctxt, in.get_issuerNameHash());
    v.issuerKeyHash = octetsIn(ctxt, in.get_issuerKeyHash());
    v.serialNumber = BigIntegerToASN1String(ctxt, in.get_serialNumber());
    out = v;
}

// The target is assigned at the end, after the algorithm and the serial number have been
// converted, so an error in either leaves it unchanged.
void ASN1T_CertID_traits::get(const ASN1_T& in, CCertID& out) {
    CAlgorithmIdentifier alg;
    ASN1T_AlgorithmIdentifier_traits::get(in.hashAlgorithm, alg);
    CBigInteger serial;
    ASN1StringToBigInteger(in.serialNumber, serial);
    out = CCertID(alg, octets(in.issuerNameHash), octets(in.issuerKeyHash), serial);
}

void ASN1T_CertID_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(asn1data::asn1Copy_CertID(ctxt, &in, &out));
}

// ---- CCertIdWithSignature -------------------------------------------------------------------

CCertIdWithSignature::CCertIdWithSignature(const Trovane::CBlob& issuer,
                                           const CBigInteger& serialNumber,
                                           const Trovane::CBlob& tbsCertificateHash,
                                           const CAlgorithmIdentifier& signatureAlgorithm,
                                           const Trovane::CBlob& signatureValue)
    : m_issuer(issuer),
      m_serialNumber(serialNumber),
      m_tbsCertificateHash(tbsCertificateHash),
      m_signatureAlgorithm(signatureAlgorithm),
      m_signatureValue(signatureValue) {}

// Takes the issuer, serial number and signature algorithm from the parsed context, the signature
// value from a separate ASN.1 decode, and the hash of the signed part from CryptoAPI.
CCertIdWithSignature::CCertIdWithSignature(const Trovane::CBlob& cert) {
    CertCtx ctx(cert);
    m_issuer = bytesOf(ctx.p->pCertInfo->Issuer);
    m_serialNumber = GetSerialFromCertContext(ctx.p);
    const CRYPT_ALGORITHM_IDENTIFIER& alg = ctx.p->pCertInfo->SignatureAlgorithm;
    m_signatureAlgorithm.put_algorithm(alg.pszObjId);
    m_signatureAlgorithm.put_parameters(bytesOf(alg.Parameters));
    // CERT_INFO holds only the to-be-signed fields of a certificate, so the signature value has to
    // be read by decoding the whole certificate.
    ASN1BERDecodeBuffer buf(cert.pbData(), cert.cbData());
    asn1data::ASN1T_Certificate parsed{};
    if (asn1data::ASN1C_Certificate(buf, parsed).decode() < 0) {
        ATL::AtlThrow(kHrCoding);
    }
    m_signatureValue = bits(parsed.signature);
    // CryptHashToBeSigned hashes the signed part of the encoded certificate with the algorithm
    // named in its signature. It is called once for the length and once for the value.
    DWORD len = 0;
    if (!CryptHashToBeSigned(0, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, cert.pbData(),
                             dword(cert.cbData()), nullptr, &len)) {
        raiseLastError();
    }
    Trovane::CBlob hash(len);
    if (!CryptHashToBeSigned(0, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, cert.pbData(),
                             dword(cert.cbData()), hash.pbData(), &len)) {
        raiseLastError();
    }
    hash.resize(len);
    m_tbsCertificateHash = hash;
}

Trovane::CBlob CCertIdWithSignature::encode() const {
    return asn1Encode<ASN1T_CertIdWithSignature_traits>(*this);
}

void CCertIdWithSignature::decode(const Trovane::CBlob& encoded) {
    asn1Decode<ASN1T_CertIdWithSignature_traits>(encoded, *this);
}

bool operator==(const CCertIdWithSignature& a, const CCertIdWithSignature& b) {
    return a.get_issuer() == b.get_issuer() && a.get_serialNumber() == b.get_serialNumber() &&
           a.get_tbsCertificateHash() == b.get_tbsCertificateHash() &&
           a.get_signatureAlgorithm() == b.get_signatureAlgorithm() &&
           a.get_signatureValue() == b.get_signatureValue();
}

bool operator!=(const CCertIdWithSignature& a, const CCertIdWithSignature& b) {
    return !(a == b);
}

void ASN1T_CertIdWithSignature_set(ASN1CTXT* ctxt, asn1data::ASN1T_CertIdWithSignature& out,
                                   const CCertIdWithSignature& in) {
    asn1data::ASN1T_CertIdWithSignature v{};
    // The issuer is carried as an open type: its encoded bytes go in as they are, without being
    // taken apart as a name.
    ASN1TOpenType_traits::set(ctxt, v.issuer, in.get_issuer());
    v.serialNumber = BigIntegerToASN1String(ctxt, in.get_serialNumber());
    v.tbsCertificateHash = bitsIn(ctxt, in.get_tbsCertificateHash());
    ASN1T_AlgorithmIdentifier_traits::set(ctxt, v.signatureAlgorithm, in.get_signatureAlgorithm());
    v.signatureValue = bitsIn(ctxt, in.get_signatureValue());
    out = v;
}

void ASN1T_CertIdWithSignature_get(const asn1data::ASN1T_CertIdWithSignature& in,
                                   CCertIdWithSignature& out) {
    Trovane::CBlob issuer;
    ASN1TOpenType_traits::get(in.issuer, issuer);
    CBigInteger serial;
    ASN1StringToBigInteger(in.serialNumber, serial);
    CAlgorithmIdentifier alg;
    ASN1T_AlgorithmIdentifier_traits::get(in.signatureAlgorithm, alg);
    out = CCertIdWithSignature(issuer, serial, bits(in.tbsCertificateHash), alg,
                               bits(in.signatureValue));
}

void ASN1T_CertIdWithSignature_traits::set(ASN1CTXT* ctxt, ASN1_T& out,
                                           const CCertIdWithSignature& in) {
    ASN1T_CertIdWithSignature_set(ctxt, out, in);
}

void ASN1T_CertIdWithSignature_traits::get(const ASN1_T& in, CCertIdWithSignature& out) {
    ASN1T_CertIdWithSignature_get(in, out);
}

void ASN1T_CertIdWithSignature_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(asn1data::asn1Copy_CertIdWithSignature(ctxt, &in, &out));
}

// ---- CReqCert -------------------------------------------------------------------------------

namespace {

// The three classes below are the possible contents of a CReqCert. A class overrides just the
// getters of its own form, and callers find the form by seeing which getter is not null; clone is
// what makes a CReqCert copyable without knowing the form.
class Impl_CertID : public CReqCert::Impl {
public:
    explicit Impl_CertID(const CCertID& id) : m_id(id) {}
    const CCertID* get_certID() const override { return &m_id; }
    Impl* clone() const override { return new Impl_CertID(*this); }

private:
    CCertID m_id;
};

class Impl_FullCertificate : public CReqCert::Impl {
public:
    Impl_FullCertificate(CReqCert::fullCertificateType type, const Trovane::CBlob& cert)
        : m_cert(cert), m_type(type) {}
    const Trovane::CBlob* get_fullCert() const override { return &m_cert; }
    const CReqCert::fullCertificateType* get_fullCertType() const override { return &m_type; }
    Impl* clone() const override { return new Impl_FullCertificate(*this); }

private:
    Trovane::CBlob m_cert;
    CReqCert::fullCertificateType m_type;
};

class Impl_CertIdWithSignature : public CReqCert::Impl {
public:
    explicit Impl_CertIdWithSignature(const CCertIdWithSignature& id) : m_id(id) {}
    const CCertIdWithSignature* get_certIdWithSignature() const override { return &m_id; }
    Impl* clone() const override { return new Impl_CertIdWithSignature(*this); }

private:
    CCertIdWithSignature m_id;
};

}  // namespace

// A default object is a CertID with empty content, so get_certID is not null for it. The decode
// methods start from an empty full certificate instead.
CReqCert::CReqCert() : m_impl(new Impl_CertID(CCertID())) {}
CReqCert::CReqCert(const CCertID& certID) : m_impl(new Impl_CertID(certID)) {}
CReqCert::CReqCert(fullCertificateType type, const Trovane::CBlob& encodedCertificate)
    : m_impl(new Impl_FullCertificate(type, encodedCertificate)) {}
CReqCert::CReqCert(const CCertIdWithSignature& id) : m_impl(new Impl_CertIdWithSignature(id)) {}
CReqCert::CReqCert(const CReqCert& other) : m_impl(other.m_impl->clone()) {}
CReqCert::~CReqCert() = default;

CReqCert& CReqCert::operator=(const CReqCert& other) {
    if (this != &other) {
        // The clone is made before the old content is freed, so if copying raises, this object
        // keeps what it had.
        m_impl.reset(other.m_impl->clone());
    }
    return *this;
}

void CReqCert::put_certID(const CCertID& certID) {
    m_impl.reset(new Impl_CertID(certID));
}

void CReqCert::put_fullCert(fullCertificateType type, const Trovane::CBlob& encodedCertificate) {
    m_impl.reset(new Impl_FullCertificate(type, encodedCertificate));
}

void CReqCert::put_certIdWithSignature(const CCertIdWithSignature& id) {
    m_impl.reset(new Impl_CertIdWithSignature(id));
}

void ASN1T_FullCertificate_set(ASN1CTXT* ctxt, asn1data::ASN1T_FullCertificate& out,
                               CReqCert::fullCertificateType type, const Trovane::CBlob& in) {
    asn1data::ASN1T_FullCertificate v{};
    // The choice starts as -1, selecting nothing, and stays so for a type other than the two
    // handled here.
    v.t = -1;
    if (type == CReqCert::certificate) {
        v.t = asn1data::T_FullCertificate_certificate;
        v.u.certificate = alloc<asn1data::ASN1T_Certificate>(ctxt);
        ASN1T_Certificate_traits::set(ctxt, *v.u.certificate, in);
    } else if (type == CReqCert::attributeCertificate) {
        v.t = asn1data::T_FullCertificate_attributeCertificate;
        v.u.attributeCertificate = alloc<asn1data::ASN1T_AttributeCertificate>(ctxt);
        // An attribute certificate is passed through as encoded bytes, while an ordinary
        // certificate goes through its own traits.
        ASN1TOpenType_traits::set(ctxt, *v.u.attributeCertificate, in);
    }
    out = v;
}

// Raises a coding error when neither form is present, so out is changed only for a form that was
// read.
void ASN1T_FullCertificate_get(const asn1data::ASN1T_FullCertificate& in, CReqCert& out) {
    Trovane::CBlob der;
    if (in.t == asn1data::T_FullCertificate_certificate && in.u.certificate != nullptr) {
        ASN1T_Certificate_traits::get(*in.u.certificate, der);
        out.put_fullCert(CReqCert::certificate, der);
    } else if (in.t == asn1data::T_FullCertificate_attributeCertificate &&
               in.u.attributeCertificate != nullptr) {
        ASN1TOpenType_traits::get(*in.u.attributeCertificate, der);
        out.put_fullCert(CReqCert::attributeCertificate, der);
    } else {
        ATL::AtlThrow(kHrCoding);
    }
}

// Tests the getters in turn and writes the first form that is present. The pointers they give
// belong to in, and what is written into out is allocated in ctxt.
void ASN1T_ReqCert_set(ASN1CTXT* ctxt, asn1data::ASN1T_ReqCert& out, const CReqCert& in) {
    asn1data::ASN1T_ReqCert v{};
    v.t = -1;
    if (const CCertID* id = in.get_certID()) {
        v.t = asn1data::T_ReqCert_certID;
        v.u.certID = alloc<asn1data::ASN1T_CertID>(ctxt);
        ASN1T_CertID_traits::set(ctxt, *v.u.certID, *id);
    } else if (const Trovane::CBlob* cert = in.get_fullCert()) {
        v.t = asn1data::T_ReqCert_fullCertificate;
        v.u.fullCertificate = alloc<asn1data::ASN1T_FullCertificate>(ctxt);
        ASN1T_FullCertificate_set(ctxt, *v.u.fullCertificate, *in.get_fullCertType(), *cert);
    } else if (const CCertIdWithSignature* ws = in.get_certIdWithSignature()) {
        v.t = asn1data::T_ReqCert_certIdWithSignature;
        v.u.certIdWithSignature = alloc<asn1data::ASN1T_CertIdWithSignature>(ctxt);
        ASN1T_CertIdWithSignature_set(ctxt, *v.u.certIdWithSignature, *ws);
    }
    out = v;
}

// A choice that matches none of the three leaves out as it was, without an error. What the caller
// put there beforehand is then the result, so the decode methods choose their starting value on
// purpose.
void ASN1T_ReqCert_get(const asn1data::ASN1T_ReqCert& in, CReqCert& out) {
    if (in.t == asn1data::T_ReqCert_certID && in.u.certID != nullptr) {
        CCertID id;
        ASN1T_CertID_traits::get(*in.u.certID, id);
        out.put_certID(id);
    } else if (in.t == asn1data::T_ReqCert_fullCertificate && in.u.fullCertificate != nullptr) {
        ASN1T_FullCertificate_get(*in.u.fullCertificate, out);
    } else if (in.t == asn1data::T_ReqCert_certIdWithSignature &&
               in.u.certIdWithSignature != nullptr) {
        CCertIdWithSignature id;
        ASN1T_CertIdWithSignature_get(*in.u.certIdWithSignature, id);
        out.put_certIdWithSignature(id);
    }
}

// ---- CCertStatus ----------------------------------------------------------------------------

struct CCertStatus::Impl {
    // The codes used below are 0 for good, 1 for revoked and 2 for unknown. A new status starts as
    // unknown, so nothing counts as good before it has been set.
    uint32_t type = 2;
    Trovane::CDateTime revocationTime;
    std::unique_ptr<CrlReason> reason;

    Impl() = default;
    Impl(const Impl& o)
        : type(o.type),
          revocationTime(o.revocationTime),
          reason(o.reason ? new CrlReason(*o.reason) : nullptr) {}
};

CCertStatus::CCertStatus() : m_impl(new Impl) {}

CCertStatus::CCertStatus(const Trovane::CDateTime& revocationTime, const CrlReason* reason)
    : m_impl(new Impl) {
    put_revoked(revocationTime, reason);
}

CCertStatus::CCertStatus(const CCertStatus& other) : m_impl(new Impl(*other.m_impl)) {}
CCertStatus::~CCertStatus() = default;

CCertStatus& CCertStatus::operator=(const CCertStatus& other) {
    if (this != &other) {
        m_impl.reset(new Impl(*other.m_impl));
    }
    return *this;
}

uint32_t CCertStatus::get_type() const {
    return m_impl->type;
}

const Trovane::CDateTime* CCertStatus::get_revocationTime() const {
    // The time and reason may remain stored after a change back to good or unknown. Checking the
    // type here and in get_revocationReason keeps such leftovers out of sight.
    return m_impl->type == 1 ? &m_impl->revocationTime : nullptr;
}

const CrlReason* CCertStatus::get_revocationReason() const {
    return m_impl->type == 1 ? m_impl->reason.get() : nullptr;
}

void CCertStatus::put_good() {
    m_impl->type = 0;
}

void CCertStatus::put_unknown() {
    m_impl->type = 2;
}

void CCertStatus::put_revoked(const Trovane::CDateTime& revocationTime, const CrlReason* reason) {
    // The reason is copied before anything changes. The call therefore works with a pointer that
    // this object itself gave out, and a failed allocation leaves the status as it was.
    std::unique_ptr<CrlReason> r(reason != nullptr ? new CrlReason(*reason) : nullptr);
    m_impl->type = 1;
    m_impl->revocationTime = revocationTime;
    m_impl->reason = std::move(r);
}

void ASN1T_CertStatus_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const CCertStatus& in) {
    ASN1_T v{};
    if (in.isGood()) {
        v.t = asn1data::T_CertStatus_good;
    } else if (in.isRevoked()) {
        v.t = asn1data::T_CertStatus_revoked;
        v.u.revoked = alloc<asn1data::ASN1T_RevokedInfo>(ctxt);
        v.u.revoked->revocationTime =
            DateToASN1GeneralizedTime(ctxt, *in.get_revocationTime(), true);
        // The reason is optional: without one the field is left unset, which differs from writing
        // a reason with the value zero.
        if (const CrlReason* r = in.get_revocationReason()) {
            auto* reason = alloc<asn1data::ASN1T_CRLReason>(ctxt);
            *reason = *r;
            v.u.revoked->revocationReason = reason;
        }
    } else {
        v.t = asn1data::T_CertStatus_unknown;
    }
    out = v;
}

// A revoked status without a time is refused, since the time is mandatory. For a choice that is
// not recognised out is not touched; in CBasicResponse::decode that means a fresh status, which is
// unknown.
void ASN1T_CertStatus_traits::get(const ASN1_T& in, CCertStatus& out) {
    if (in.t == asn1data::T_CertStatus_good) {
        out.put_good();
    } else if (in.t == asn1data::T_CertStatus_revoked && in.u.revoked != nullptr) {
        if (in.u.revoked->revocationTime == nullptr) {
            ATL::AtlThrow(kHrCoding);
        }
        Trovane::CDateTime time(in.u.revoked->revocationTime);
        if (in.u.revoked->revocationReason != nullptr) {
            CrlReason reason = (CrlReason)*in.u.revoked->revocationReason;
            out.put_revoked(time, &reason);
        } else {
            out.put_revoked(time, nullptr);
        }
    } else if (in.t == asn1data::T_CertStatus_unknown) {
        out.put_unknown();
    }
}

void ASN1T_CertStatus_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(asn1data::asn1Copy_CertStatus(ctxt, &in, &out));
}

// ---- CSingleRequest -------------------------------------------------------------------------

struct CSingleRequest::Impl {
    CReqCert reqCert;
    // Null means the field is absent. CRequestMessage leaves it out of the encoding for an empty
    // list as well.
    std::unique_ptr<CExtensions> extensions;

    Impl() = default;
    Impl(const Impl& o)
        : reqCert(o.reqCert), extensions(o.extensions ? new CExtensions(*o.extensions) : nullptr) {}
};

CSingleRequest::CSingleRequest() : m_impl(new Impl) {}
CSingleRequest::CSingleRequest(const CReqCert& reqCert) : m_impl(new Impl) {
    m_impl->reqCert = reqCert;
}
CSingleRequest::CSingleRequest(const CSingleRequest& other) : m_impl(new Impl(*other.m_impl)) {}
CSingleRequest::~CSingleRequest() = default;

CSingleRequest& CSingleRequest::operator=(const CSingleRequest& other) {
    if (this != &other) {
        m_impl.reset(new Impl(*other.m_impl));
    }
    return *this;
}

const CReqCert& CSingleRequest::get_reqCert() const {
    return m_impl->reqCert;
}

const CExtensions* CSingleRequest::get_singleRequestExtensions() const {
    return m_impl->extensions.get();
}

// Stores a copy, so the caller keeps its own list, and null removes the extensions.
void CSingleRequest::put_singleRequestExtensions(const CExtensions* extensions) {
    copy_to_auto_ptr(m_impl->extensions, extensions);
}

// ---- CRequestMessage ------------------------------------------------------------------------

struct CRequestMessage::Impl {
    // Derived in put_requestList from the kinds of identifier used, or read from a decoded
    // message.
    int version = 0;
    CSingleRequestList requestList;
    std::unique_ptr<Trovane::CBlob> requestorName;
    std::unique_ptr<CExtensions> requestExtensions;
    std::unique_ptr<CAlgorithmIdentifierEx> signatureAlgorithm;
    std::unique_ptr<Trovane::CBlob> signature;
    std::unique_ptr<Trovane::CBlobList> signatureCerts;
    Trovane::CBlob tbs;  // as received; empty unless decoded

    Impl() = default;
    // Copies start without the received bytes: they verify over a fresh encoding.
    Impl(const Impl& o) : version(o.version), requestList(o.requestList) {
        copy_to_auto_ptr(requestorName, o.requestorName.get());
        copy_to_auto_ptr(requestExtensions, o.requestExtensions.get());
        copy_to_auto_ptr(signatureAlgorithm, o.signatureAlgorithm.get());
        copy_to_auto_ptr(signature, o.signature.get());
        copy_to_auto_ptr(signatureCerts, o.signatureCerts.get());
    }

    void fill(ASN1CTXT* ctxt, asn1data::ASN1T_OCSPRequest& out) const;
    Trovane::CBlob encodeTbs() const;
};

// Turns the fields into the generated structure for encode and encodeTbs. Everything it points to
// lives in ctxt, so the structure may be used only as long as that context exists, and out is
// assigned last.
void CRequestMessage::Impl::fill(ASN1CTXT* ctxt, asn1data::ASN1T_OCSPRequest& out) const {
    asn1data::ASN1T_OCSPRequest r{};
    r.tbsRequest.version = version;
    checkCoding(rtSeqOfInit(ctxt, &r.tbsRequest.requestList));
    for (const CSingleRequest& single : requestList) {
        auto* req = rtSeqOfAppendNew<asn1data::ASN1T_Request>(ctxt, &r.tbsRequest.requestList);
        if (req == nullptr) {
            ATL::AtlThrow(kHrCtxtMemory);
        }
        ASN1T_ReqCert_set(ctxt, req->reqCert, single.get_reqCert());
        const CExtensions* ext = single.get_singleRequestExtensions();
        // An empty extension list is left out rather than written as an empty sequence, because
        // the ASN.1 definition of Extensions requires at least one element.
        if (ext != nullptr && !ext->empty()) {
            ASN1T_Extensions_traits::set(ctxt, req->singleRequestExtensions, *ext);
        }
    }
    // The requestor's name is stored as a bare encoded Name and wrapped here in the directory form
    // of GeneralName, which the field requires. Decoding takes the wrapping off again.
    if (requestorName) {
        CGeneralName name;
        name.put_directoryName(*requestorName);
        r.tbsRequest.requestorName = alloc<asn1data::ASN1T_GeneralName>(ctxt);
        ASN1T_GeneralName_traits::set(ctxt, *r.tbsRequest.requestorName, name);
    }
    if (requestExtensions && !requestExtensions->empty()) {
        ASN1T_Extensions_traits::set(ctxt, r.tbsRequest.requestExtensions, *requestExtensions);
    }
    // An empty signature counts as unsigned, and the certificates are then dropped too, since they
    // have no place outside the signature. A signature without an algorithm cannot be encoded and
    // raises.
    if (signature && !signature->empty()) {
        if (!signatureAlgorithm) {
            ATL::AtlThrow(CRYPT_E_BAD_MSG);
        }
        r.optionalSignature = alloc<asn1data::ASN1T_Signature>(ctxt);
        r.optionalSignature->signature = bitsIn(ctxt, *signature);
        ASN1T_AlgorithmIdentifier_traits::set(ctxt, r.optionalSignature->signatureAlgorithm,
                                              *signatureAlgorithm);
        if (signatureCerts && !signatureCerts->empty()) {
            ASN1T_CertificateSeqOfList_traits::set(ctxt, r.optionalSignature->certs,
                                                   *signatureCerts);
        }
    }
    out = r;
}

// Fills the complete request but encodes its inner part alone, so a signature left from earlier
// does not get into the bytes to be signed.
Trovane::CBlob CRequestMessage::Impl::encodeTbs() const {
    ASN1BERDecodeBuffer scratch;
    asn1data::ASN1T_OCSPRequest r{};
    fill(scratch.getCtxtPtr(), r);
    ASN1BEREncodeBuffer buf;
    int n = asn1data::ASN1C_TBSRequest(buf, r.tbsRequest).encode();
    if (n < 1) {
        ATL::AtlThrow(kHrCoding);
    }
    return Trovane::CBlob(buf.getMsgPtr(), (size_t)n);
}

CRequestMessage::CRequestMessage() : m_impl(new Impl) {}
CRequestMessage::CRequestMessage(const CRequestMessage& other)
    : m_impl(new Impl(*other.m_impl)) {}
CRequestMessage::~CRequestMessage() = default;

CRequestMessage& CRequestMessage::operator=(const CRequestMessage& other) {
    if (this != &other) {
        m_impl.reset(new Impl(*other.m_impl));
    }
    return *this;
}

int CRequestMessage::get_version() const {
    return m_impl->version;
}
const CSingleRequestList& CRequestMessage::get_requestList() const {
    return m_impl->requestList;
}
const Trovane::CBlob* CRequestMessage::get_requestorName() const {
    return m_impl->requestorName.get();
}
const CExtensions* CRequestMessage::get_requestExtensions() const {
    return m_impl->requestExtensions.get();
}
const CAlgorithmIdentifierEx* CRequestMessage::get_signatureAlgorithm() const {
    return m_impl->signatureAlgorithm.get();
}
const Trovane::CBlob* CRequestMessage::get_signature() const {
    return m_impl->signature.get();
}
const Trovane::CBlobList* CRequestMessage::get_signatureCerts() const {
    return m_impl->signatureCerts.get();
}

// The version follows from the list: 0 when it holds CertIDs only or is empty, 1 as soon as one
// entry uses another form. A list of a CertID and a full certificate therefore gives 1.
void CRequestMessage::put_requestList(const CSingleRequestList& list) {
    int version = 0;
    for (const CSingleRequest& s : list) {
        if (s.get_reqCert().get_certID() == nullptr) {
            version = 1;
        }
    }
    m_impl->version = version;
    m_impl->requestList = list;
}

void CRequestMessage::put_requestorName(const Trovane::CBlob* name) {
    copy_to_auto_ptr(m_impl->requestorName, name);
}

void CRequestMessage::put_requestExtensions(const CExtensions* extensions) {
    copy_to_auto_ptr(m_impl->requestExtensions, extensions);
}

// Encodes the fields as they stand, with the stored signature if there is one. An unsigned request
// is valid, unlike in CBasicResponse::encode.
Trovane::CBlob CRequestMessage::encode() const {
    ASN1BERDecodeBuffer scratch;
    asn1data::ASN1T_OCSPRequest r{};
    m_impl->fill(scratch.getCtxtPtr(), r);
    ASN1BEREncodeBuffer buf;
    int n = asn1data::ASN1C_OCSPRequest(buf, r).encode();
    if (n < 1) {
        ATL::AtlThrow(kHrCoding);
    }
    return Trovane::CBlob(buf.getMsgPtr(), (size_t)n);
}

void CRequestMessage::decode(const Trovane::CBlob& encoded) {
    if (encoded.empty()) {
        ATL::AtlThrow((HRESULT)0x80093102L);
    }
    ASN1BERDecodeBuffer buf(encoded.pbData(), encoded.cbData());
    asn1data::ASN1T_OCSPRequest r{};
    checkCoding(asn1data::ASN1C_OCSPRequest(buf, r).decode());
    Impl& m = *m_impl;
    m.requestorName.reset();
    m.requestExtensions.reset();
    m.signatureAlgorithm.reset();
    m.signature.reset();
    m.signatureCerts.reset();
    m.version = r.tbsRequest.version;
    size_t n = rtSeqOfCount(r.tbsRequest.requestList);
    for (size_t i = 0; i < n; ++i) {
        const auto* req = rtSeqOfAt<asn1data::ASN1T_Request>(r.tbsRequest.requestList, i);
        if (req == nullptr) {
            ATL::AtlThrow(kHrCoding);
        }
        // Starts as an empty full certificate rather than the default CertID. If no form is
        // recognised, get_certID then gives null and the entry cannot pass for a request with a
        // real CertID.
        CReqCert reqCert(CReqCert::certificate, Trovane::CBlob());
        ASN1T_ReqCert_get(req->reqCert, reqCert);
        CSingleRequest single(reqCert);
        if (req->singleRequestExtensions != nullptr) {
            CExtensions ext;
            ASN1T_Extensions_traits::get(req->singleRequestExtensions, ext);
            single.put_singleRequestExtensions(&ext);
        }
        m.requestList.push_back(single);
    }
    if (r.tbsRequest.requestorName != nullptr) {
        // Only a directory name is a requestor's Name; other forms are not read as one.
        CGeneralName name;
        ASN1T_GeneralName_traits::get(*r.tbsRequest.requestorName, name);
        if (const Trovane::CBlob* dn = name.get_directoryName()) {
            m.requestorName.reset(new Trovane::CBlob(*dn));
        }
    }
    if (r.tbsRequest.requestExtensions != nullptr) {
        CExtensions ext;
        ASN1T_Extensions_traits::get(r.tbsRequest.requestExtensions, ext);
        m.requestExtensions.reset(new CExtensions(ext));
    }
    if (r.optionalSignature != nullptr) {
        m.signature.reset(new Trovane::CBlob(bits(r.optionalSignature->signature)));
        CAlgorithmIdentifier alg;
        ASN1T_AlgorithmIdentifier_traits::get(r.optionalSignature->signatureAlgorithm, alg);
        m.signatureAlgorithm.reset(new CAlgorithmIdentifierEx(alg));
        if (r.optionalSignature->certs != nullptr) {
            Trovane::CBlobList certs;
            ASN1T_CertificateSeqOfList_traits::get(r.optionalSignature->certs, certs);
            m.signatureCerts.reset(new Trovane::CBlobList(certs));
        }
    }
    // The signed part is cut out of the input itself, because encoding the fields again need not
    // give the same bytes, and the signature covers the bytes that were sent.
    m.tbs = FirstInnerElement(encoded, false);
}

void CRequestMessage::sign(HCRYPTPROV hProv, DWORD dwKeySpec,
                           const CAlgorithmIdentifierEx& signatureAlgorithm,
                           const Trovane::CBlobList* certs) {
    // The request is encoded before the new signature is stored, so the fields, the requestor's
    // name and the extensions have to be complete by now.
    Trovane::CBlob tbs = m_impl->encodeTbs();
    // For an entry of the signature group, Algid is the hash algorithm that goes with the
    // signature OID, which is what signData needs. The entry belongs to the system and is not
    // freed.
    PCCRYPT_OID_INFO info = CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY,
                                             (void*)signatureAlgorithm.get_algorithm(),
                                             CRYPT_SIGN_ALG_OID_GROUP_ID);
    if (info == nullptr) {
        ATL::AtlThrow(CRYPT_E_NOT_FOUND);
    }
    Trovane::CBlob value = signData(hProv, dwKeySpec, info->Algid, tbs);
    // CryptoAPI delivers the signature in the reverse of the order used in the message. It is
    // stored in message order, which verify expects.
    value.reverse();
    m_impl->signatureAlgorithm.reset(new CAlgorithmIdentifierEx(signatureAlgorithm));
    m_impl->signature.reset(new Trovane::CBlob(value));
    if (certs != nullptr) {
        m_impl->signatureCerts.reset(new Trovane::CBlobList(*certs));
    }
}

// Calling this on an unsigned request is an error and raises; false is kept for a signature that
// does not match the certificate's key. Whether the certificate itself is valid is not examined.
bool CRequestMessage::verify(const Trovane::CBlob& signerCertificate) const {
    if (!m_impl->signature || !m_impl->signatureAlgorithm) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    Trovane::CBlob tbs = m_impl->tbs.empty() ? m_impl->encodeTbs() : m_impl->tbs;
    return verifyData(signerCertificate, *m_impl->signatureAlgorithm, *m_impl->signature, tbs);
}

// ---- CResponseMessage -----------------------------------------------------------------------

struct CResponseMessage::Impl {
    // A message that nobody has filled in reports an internal error, so it cannot be taken for a
    // successful response.
    ResponseStatus status = internalError;
    std::unique_ptr<Trovane::CStringProxy> type;
    std::unique_ptr<Trovane::CBlob> response;

    Impl() = default;
    Impl(const Impl& o) : status(o.status) {
        copy_to_auto_ptr(type, o.type.get());
        copy_to_auto_ptr(response, o.response.get());
    }
};

CResponseMessage::CResponseMessage() : m_impl(new Impl) {}
CResponseMessage::CResponseMessage(const CResponseMessage& other)
    : m_impl(new Impl(*other.m_impl)) {}
CResponseMessage::~CResponseMessage() = default;

CResponseMessage& CResponseMessage::operator=(const CResponseMessage& other) {
    if (this != &other) {
        m_impl.reset(new Impl(*other.m_impl));
    }
    return *this;
}

ResponseStatus CResponseMessage::get_responseStatus() const {
    return m_impl->status;
}
void CResponseMessage::put_responseStatus(ResponseStatus status) {
    m_impl->status = status;
}
const char* CResponseMessage::get_responseType() const {
    return m_impl->type ? m_impl->type->c_str() : nullptr;
}
const Trovane::CBlob* CResponseMessage::get_response() const {
    return m_impl->response.get();
}

// The type and the bytes come and go together: giving just one raises E_INVALIDARG, and giving
// neither clears both. ASN1T_OCSPResponse_traits::set depends on this when it reads the bytes
// after testing only the type.
void CResponseMessage::put_response(const char* type, const Trovane::CBlob* response) {
    if ((type == nullptr) != (response == nullptr)) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    if (type == nullptr) {
        m_impl->type.reset();
        m_impl->response.reset();
        return;
    }
    // Both copies are made before either member is replaced. A failed allocation cannot leave a
    // type without bytes, and arguments that point into this object stay valid while they are
    // read.
    std::unique_ptr<Trovane::CStringProxy> t(new Trovane::CStringProxy(type));
    std::unique_ptr<Trovane::CBlob> r(new Trovane::CBlob(*response));
    m_impl->type = std::move(t);
    m_impl->response = std::move(r);
}

Trovane::CBlob CResponseMessage::encode() const {
    return asn1Encode<ASN1T_OCSPResponse_traits>(*this);
}

void CResponseMessage::decode(const Trovane::CBlob& encoded) {
    asn1Decode<ASN1T_OCSPResponse_traits>(encoded, *this);
}

// Writes the status in any case and the response bytes only if a type is set, so an error status
// can be sent without a body.
void ASN1T_OCSPResponse_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const CResponseMessage& in) {
    ASN1_T v{};
    v.responseStatus = in.get_responseStatus();
    if (in.get_responseType() != nullptr) {
        v.responseBytes = alloc<asn1data::ASN1T_ResponseBytes>(ctxt);
        ASN1TObjId_traits::set(ctxt, v.responseBytes->responseType, in.get_responseType());
        v.responseBytes->response = octetsIn(ctxt, *in.get_response());
    }
    out = v;
}

// Works on a local message and assigns it at the end, so a failure leaves out unchanged and an
// absent body does not let an older one survive.
void ASN1T_OCSPResponse_traits::get(const ASN1_T& in, CResponseMessage& out) {
    CResponseMessage m;
    m.put_responseStatus((ResponseStatus)in.responseStatus);
    if (in.responseBytes != nullptr) {
        Trovane::CStringProxy type;
        ASN1TObjId_traits::get(in.responseBytes->responseType, type);
        Trovane::CBlob response = octets(in.responseBytes->response);
        m.put_response(type.c_str(), &response);
    }
    out = m;
}

void ASN1T_OCSPResponse_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(asn1data::asn1Copy_OCSPResponse(ctxt, &in, &out));
}

// ---- CResponderID ---------------------------------------------------------------------------

CResponderID CResponderID::fromCert(Type type, const Trovane::CBlob& encodedCertificate) {
    // By name, the result holds the certificate's encoded subject; by key, the SHA-1 hash of the
    // public key bits. The certificate is parsed first, so bytes that do not parse raise before
    // the type is looked at.
    CertCtx cert(encodedCertificate);
    if (type == byName) {
        return CResponderID(byName, bytesOf(cert.p->pCertInfo->Subject));
    }
    if (type != byKey) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    Prov prov;
    // Needs a provider of this type on the system, otherwise the call raises. CRYPT_VERIFYCONTEXT
    // asks for no stored key, which is enough for hashing.
    if (!CryptAcquireContextA(&prov.h, nullptr, nullptr, PROV_GOST_2001_DH, CRYPT_VERIFYCONTEXT)) {
        raiseLastError();
    }
    const CRYPT_BIT_BLOB& key = cert.p->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    return CResponderID(byKey,
                        MakeHash(prov.h, CALG_SHA1, Trovane::CBlob(key.pbData, key.cbData), nullptr));
}

Trovane::CBlob CResponderID::encode() const {
    return asn1Encode<ASN1T_ResponderID_traits>(*this);
}

void CResponderID::decode(const Trovane::CBlob& encoded) {
    asn1Decode<ASN1T_ResponderID_traits>(encoded, *this);
}

// Identifiers of different types are unequal even when they denote the same certificate, because a
// name cannot be compared with a key hash. Key hashes are compared byte by byte, names through
// CryptoAPI.
bool operator==(const CResponderID& a, const CResponderID& b) {
    if (a.get_type() != b.get_type()) {
        return false;
    }
    if (a.get_type() == CResponderID::byKey) {
        return a.get_value() == b.get_value();
    }
    // Copied because CERT_NAME_BLOB wants a pointer to writable data. The copies must live until
    // the comparison is done, as the structures only point into them.
    Trovane::CBlob x = a.get_value();
    Trovane::CBlob y = b.get_value();
    CERT_NAME_BLOB nx{dword(x.cbData()), x.pbData()};
    CERT_NAME_BLOB ny{dword(y.cbData()), y.pbData()};
    return CertCompareCertificateName(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, &nx, &ny) != FALSE;
}

bool operator!=(const CResponderID& a, const CResponderID& b) {
    return !(a == b);
}

// Raises for a type that is neither a name nor a key, since the field is mandatory and could not
// be encoded.
void ASN1T_ResponderID_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const CResponderID& in) {
    ASN1_T v{};
    if (in.get_type() == CResponderID::byName) {
        v.t = asn1data::T_ResponderID_byName;
        v.u.byName = alloc<asn1data::ASN1T_Name>(ctxt);
        ASN1T_Name_traits::set(ctxt, *v.u.byName, in.get_value());
    } else if (in.get_type() == CResponderID::byKey) {
        v.t = asn1data::T_ResponderID_byKey;
        v.u.byKey = alloc<ASN1TDynOctStr>(ctxt);
        *v.u.byKey = octetsIn(ctxt, in.get_value());
    } else {
        ATL::AtlThrow(E_INVALIDARG);
    }
    out = v;
}

// Unlike ASN1T_ReqCert_get, this raises for a form it does not know, so a response without a
// readable responder cannot be decoded.
void ASN1T_ResponderID_traits::get(const ASN1_T& in, CResponderID& out) {
    if (in.t == asn1data::T_ResponderID_byName && in.u.byName != nullptr) {
        Trovane::CBlob name;
        ASN1T_Name_traits::get(*in.u.byName, name);
        out.put_value(CResponderID::byName, name);
    } else if (in.t == asn1data::T_ResponderID_byKey && in.u.byKey != nullptr) {
        out.put_value(CResponderID::byKey, octets(*in.u.byKey));
    } else {
        ATL::AtlThrow(E_INVALIDARG);
    }
}

void ASN1T_ResponderID_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(asn1data::asn1Copy_ResponderID(ctxt, &in, &out));
}

// ---- CClockPrecision ------------------------------------------------------------------------

void CClockPrecision::put_clockPrecisionDigits(int digits) {
    // Accepts 0 to 6 digits after the second. The conversion to unsigned turns a negative number
    // into a huge one, so a single comparison refuses both ends.
    unsigned d = (unsigned)digits;
    if (d >= 7) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    // The unit is the step of the clock in microseconds, ten to the power of 6 minus the digits: 0
    // digits give 1000000, 3 give 1000 and 6 give 1.
    uint32_t unit = 1;
    for (unsigned i = d; i < 6; ++i) {
        unit *= 10;
    }
    m_unit = unit;
}

// Splits off the fraction of the second in microseconds, then puts back what the precision allows.
// With 123 milliseconds and 456 microseconds the fraction is 123456.
Trovane::CDateTime CClockPrecision::truncateDigits(const Trovane::CDateTime& time) const {
    int64_t us = (int64_t)time.millisecond() * 1000 + time.microsecond();
    Trovane::CDateTime whole = time - Trovane::CDateTimeSpan::FromMicroseconds(us);
    // Cuts down to a multiple of the unit and never rounds up. With 2 digits the unit is 10000,
    // and 987654 becomes 987654 - 7654 = 980000.
    if (m_unit != 1000000) {
        return whole + Trovane::CDateTimeSpan::FromMicroseconds(us - us % m_unit);
    }
    // Whole seconds are rounded, not cut: a fraction of 500000 microseconds stays in the same
    // second, while 500001 moves to the next.
    return us >= 500001 ? whole + Trovane::CDateTimeSpan::OneSecond() : whole;
}

// ---- CSingleResponse ------------------------------------------------------------------------

struct CSingleResponse::Impl {
    // An empty full certificate, not a CertID, until a real identifier is set. put_responses would
    // therefore give version 1 to a list holding such an entry.
    CReqCert reqCert{CReqCert::certificate, Trovane::CBlob()};
    CCertStatus certStatus;
    Trovane::CDateTime thisUpdate;
    std::unique_ptr<Trovane::CDateTime> nextUpdate;
    std::unique_ptr<CExtensions> extensions;

    Impl() = default;
    Impl(const Impl& o) : reqCert(o.reqCert), certStatus(o.certStatus), thisUpdate(o.thisUpdate) {
        copy_to_auto_ptr(nextUpdate, o.nextUpdate.get());
        copy_to_auto_ptr(extensions, o.extensions.get());
    }
};

CSingleResponse::CSingleResponse() : m_impl(new Impl) {}

CSingleResponse::CSingleResponse(const CReqCert& reqCert, const CCertStatus& certStatus,
                                 const Trovane::CDateTime& thisUpdate)
    : m_impl(new Impl) {
    m_impl->reqCert = reqCert;
    m_impl->certStatus = certStatus;
    m_impl->thisUpdate = thisUpdate;
}

CSingleResponse::CSingleResponse(const CSingleResponse& other)
    : m_impl(new Impl(*other.m_impl)) {}
CSingleResponse::~CSingleResponse() = default;

CSingleResponse& CSingleResponse::operator=(const CSingleResponse& other) {
    if (this != &other) {
        m_impl.reset(new Impl(*other.m_impl));
    }
    return *this;
}

const CReqCert& CSingleResponse::get_reqCert() const {
    return m_impl->reqCert;
}
const CCertStatus& CSingleResponse::get_certStatus() const {
    return m_impl->certStatus;
}
const Trovane::CDateTime& CSingleResponse::get_thisUpdate() const {
    return m_impl->thisUpdate;
}
const Trovane::CDateTime* CSingleResponse::get_nextUpdate() const {
    return m_impl->nextUpdate.get();
}
const CExtensions* CSingleResponse::get_singleExtensions() const {
    return m_impl->extensions.get();
}
// Null removes the next update, and the field is then left out of the encoding; a given time is
// copied.
void CSingleResponse::put_nextUpdate(const Trovane::CDateTime* nextUpdate) {
    copy_to_auto_ptr(m_impl->nextUpdate, nextUpdate);
}
void CSingleResponse::put_singleExtensions(const CExtensions* extensions) {
    copy_to_auto_ptr(m_impl->extensions, extensions);
}

// ---- CBasicResponse -------------------------------------------------------------------------

struct CBasicResponse::Impl {
    int version = 0;
    Trovane::CDateTime producedAt;
    CResponderID responderID;
    std::unique_ptr<CAlgorithmIdentifierEx> signatureAlgorithm;
    std::unique_ptr<Trovane::CBlob> signature;
    CSingleResponseList responses;
    std::unique_ptr<Trovane::CBlobList> certs;
    std::unique_ptr<CExtensions> responseExtensions;
    Trovane::CBlob tbs;  // as received
    // Applied only when times are encoded. The stored times keep their full value, so the getters
    // can show finer times than the encoded response carries.
    CClockPrecision precision;

    Impl() = default;
    // The received bytes are not copied, so a copy of a decoded response verifies over a fresh
    // encoding of its fields.
    Impl(const Impl& o)
        : version(o.version),
          producedAt(o.producedAt),
          responderID(o.responderID),
          responses(o.responses),
          precision(o.precision) {
        copy_to_auto_ptr(signatureAlgorithm, o.signatureAlgorithm.get());
        copy_to_auto_ptr(signature, o.signature.get());
        copy_to_auto_ptr(certs, o.certs.get());
        copy_to_auto_ptr(responseExtensions, o.responseExtensions.get());
    }

    // All times of the response go through here. The encoder is also told whether the precision is
    // whole seconds, so the format of the text agrees with the reduced value.
    const char* time(ASN1CTXT* ctxt, const Trovane::CDateTime& t) const {
        return DateToASN1GeneralizedTime(ctxt, precision.truncateDigits(t),
                                         precision.isSecondPrecision());
    }
    void fillData(ASN1CTXT* ctxt, asn1data::ASN1T_ResponseData& out) const;
    Trovane::CBlob encodeData() const;
};

// Both encodeData, which gives the bytes to sign, and encode build the signed part here. That is
// what makes the encoded response match its signature, provided the fields and the precision did
// not change in between.
void CBasicResponse::Impl::fillData(ASN1CTXT* ctxt, asn1data::ASN1T_ResponseData& out) const {
    asn1data::ASN1T_ResponseData d{};
    d.version = version;
    ASN1T_ResponderID_traits::set(ctxt, d.responderID, responderID);
    d.producedAt = time(ctxt, producedAt);
    checkCoding(rtSeqOfInit(ctxt, &d.responses));
    for (const CSingleResponse& s : responses) {
        auto* r = rtSeqOfAppendNew<asn1data::ASN1T_SingleResponse>(ctxt, &d.responses);
        if (r == nullptr) {
            ATL::AtlThrow(kHrCtxtMemory);
        }
        // The entries use the same identifier choice as requests do, so a response can name a
        // certificate by CertID, in full or by its signature.
        ASN1T_ReqCert_set(ctxt, r->certID, s.get_reqCert());
        ASN1T_CertStatus_traits::set(ctxt, r->certStatus, s.get_certStatus());
        r->thisUpdate = time(ctxt, s.get_thisUpdate());
        if (s.get_nextUpdate() != nullptr) {
            r->nextUpdate = time(ctxt, *s.get_nextUpdate());
        }
        const CExtensions* ext = s.get_singleExtensions();
        if (ext != nullptr && !ext->empty()) {
            ASN1T_Extensions_traits::set(ctxt, r->singleExtensions, *ext);
        }
    }
    if (responseExtensions && !responseExtensions->empty()) {
        ASN1T_Extensions_traits::set(ctxt, d.responseExtensions, *responseExtensions);
    }
    out = d;
}

Trovane::CBlob CBasicResponse::Impl::encodeData() const {
    // Supplies only the context in which the structure is built, and has to exist until the
    // encoding below is finished.
    ASN1BERDecodeBuffer scratch;
    asn1data::ASN1T_ResponseData d{};
    fillData(scratch.getCtxtPtr(), d);
    ASN1BEREncodeBuffer buf;
    int n = asn1data::ASN1C_ResponseData(buf, d).encode();
    if (n < 1) {
        ATL::AtlThrow(kHrCoding);
    }
    return Trovane::CBlob(buf.getMsgPtr(), (size_t)n);
}

CBasicResponse::CBasicResponse() : m_impl(new Impl) {}

CBasicResponse::CBasicResponse(const Trovane::CDateTime& producedAt,
                               const CResponderID& responderID)
    : m_impl(new Impl) {
    m_impl->producedAt = producedAt;
    m_impl->responderID = responderID;
}

CBasicResponse::CBasicResponse(const CBasicResponse& other) : m_impl(new Impl(*other.m_impl)) {}
CBasicResponse::~CBasicResponse() = default;

CBasicResponse& CBasicResponse::operator=(const CBasicResponse& other) {
    if (this != &other) {
        m_impl.reset(new Impl(*other.m_impl));
    }
    return *this;
}

int CBasicResponse::get_version() const {
    return m_impl->version;
}
const Trovane::CDateTime& CBasicResponse::get_producedAt() const {
    return m_impl->producedAt;
}
const CResponderID& CBasicResponse::get_responderID() const {
    return m_impl->responderID;
}
const CSingleResponseList& CBasicResponse::get_responses() const {
    return m_impl->responses;
}
const CAlgorithmIdentifierEx* CBasicResponse::get_signatureAlgorithm() const {
    return m_impl->signatureAlgorithm.get();
}
const Trovane::CBlob* CBasicResponse::get_signature() const {
    return m_impl->signature.get();
}
const Trovane::CBlobList* CBasicResponse::get_certs() const {
    return m_impl->certs.get();
}
const CExtensions* CBasicResponse::get_responseExtensions() const {
    return m_impl->responseExtensions.get();
}

// The version is worked out as for requests: 1 if an entry is identified by something other than a
// CertID, else 0. It is part of the signed data, so call this before sign.
void CBasicResponse::put_responses(const CSingleResponseList& responses) {
    int version = 0;
    for (const CSingleResponse& s : responses) {
        if (s.get_reqCert().get_certID() == nullptr) {
            version = 1;
        }
    }
    m_impl->responses = responses;
    m_impl->version = version;
}

void CBasicResponse::put_certs(const Trovane::CBlobList* certs) {
    copy_to_auto_ptr(m_impl->certs, certs);
}

void CBasicResponse::put_responseExtensions(const CExtensions* extensions) {
    copy_to_auto_ptr(m_impl->responseExtensions, extensions);
}

// Changes the encoded times and so the signed bytes; set it before signing.
void CBasicResponse::put_clockPrecisionDigits(int digits) {
    m_impl->precision.put_clockPrecisionDigits(digits);
}

Trovane::CBlob CBasicResponse::encode() const {
    const Impl& m = *m_impl;
    // The signature is a mandatory part of a basic response, so one that is neither signed nor
    // decoded cannot be encoded.
    if (!m.signature || !m.signatureAlgorithm) {
        ATL::AtlThrow(E_FAIL);
    }
    ASN1BERDecodeBuffer scratch;
    ASN1CTXT* ctxt = scratch.getCtxtPtr();
    asn1data::ASN1T_BasicOCSPResponse b{};
    // The signed part is built anew from the fields, even for a response that was decoded. Its
    // bytes can therefore differ from those received.
    m.fillData(ctxt, b.tbsResponseData);
    ASN1T_AlgorithmIdentifier_traits::set(ctxt, b.signatureAlgorithm, *m.signatureAlgorithm);
    b.signature = bitsIn(ctxt, *m.signature);
    if (m.certs && !m.certs->empty()) {
        ASN1T_CertificateSeqOfList_traits::set(ctxt, b.certs, *m.certs);
    }
    ASN1BEREncodeBuffer buf;
    int n = asn1data::ASN1C_BasicOCSPResponse(buf, b).encode();
    if (n < 1) {
        ATL::AtlThrow(kHrCoding);
    }
    return Trovane::CBlob(buf.getMsgPtr(), (size_t)n);
}

void CBasicResponse::decode(const Trovane::CBlob& encoded) {
    if (encoded.empty()) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    ASN1BERDecodeBuffer buf(encoded.pbData(), encoded.cbData());
    asn1data::ASN1T_BasicOCSPResponse b{};
    checkCoding(asn1data::ASN1C_BasicOCSPResponse(buf, b).decode());
    // Read everything into a new object first: a failed decode leaves this one as it was.
    std::unique_ptr<Impl> m(new Impl);
    // The precision is a setting of this object and not part of the message, so it has to be
    // carried over or the decode would reset it.
    m->precision = m_impl->precision;
    const asn1data::ASN1T_ResponseData& d = b.tbsResponseData;
    m->version = d.version;
    ASN1T_ResponderID_traits::get(d.responderID, m->responderID);
    if (d.producedAt == nullptr) {
        ATL::AtlThrow(kHrCoding);
    }
    m->producedAt = Trovane::CDateTime(d.producedAt);
    size_t n = rtSeqOfCount(d.responses);
    for (size_t i = 0; i < n; ++i) {
        const auto* r = rtSeqOfAt<asn1data::ASN1T_SingleResponse>(d.responses, i);
        if (r == nullptr || r->thisUpdate == nullptr) {
            ATL::AtlThrow(kHrCoding);
        }
        CReqCert reqCert(CReqCert::certificate, Trovane::CBlob());
        ASN1T_ReqCert_get(r->certID, reqCert);
        CCertStatus status;
        ASN1T_CertStatus_traits::get(r->certStatus, status);
        CSingleResponse single(reqCert, status, Trovane::CDateTime(r->thisUpdate));
        // Both a missing pointer and an empty text mean that no next update was given. An empty
        // text must not reach the date conversion.
        if (r->nextUpdate != nullptr && r->nextUpdate[0] != '\0') {
            Trovane::CDateTime next(r->nextUpdate);
            single.put_nextUpdate(&next);
        }
        if (r->singleExtensions != nullptr) {
            CExtensions ext;
            ASN1T_Extensions_traits::get(r->singleExtensions, ext);
            single.put_singleExtensions(&ext);
        }
        m->responses.push_back(single);
    }
    if (d.responseExtensions != nullptr) {
        CExtensions ext;
        ASN1T_Extensions_traits::get(d.responseExtensions, ext);
        m->responseExtensions.reset(new CExtensions(ext));
    }
    CAlgorithmIdentifier alg;
    ASN1T_AlgorithmIdentifier_traits::get(b.signatureAlgorithm, alg);
    m->signatureAlgorithm.reset(new CAlgorithmIdentifierEx(alg));
    m->signature.reset(new Trovane::CBlob(bits(b.signature)));
    if (b.certs != nullptr) {
        Trovane::CBlobList certs;
        ASN1T_CertificateSeqOfList_traits::get(b.certs, certs);
        m->certs.reset(new Trovane::CBlobList(certs));
    }
    // Keeps the signed part exactly as received for verify. Here the first inner element has to be
    // a SEQUENCE, since the response data is one.
    m->tbs = FirstInnerElement(encoded, true);
    // The only change to this object. Errors raised above leave the earlier content whole, and
    // pointers taken from the old content are no longer valid after this line.
    m_impl = std::move(m);
}

void CBasicResponse::sign(HCRYPTPROV hProv, DWORD dwKeySpec,
                          const CAlgorithmIdentifierEx& signatureAlgorithm) {
    // Encodes the data before the signature is stored. The responses, certificates, extensions and
    // precision have to be set by now, apart from the certificates, which the signature does not
    // cover.
    Trovane::CBlob data = m_impl->encodeData();
    ALG_ID hashAlg = signatureAlgorithm.get_algId();
    Trovane::CBlob value = signData(hProv, dwKeySpec, hashAlg, data);
    // Reversed into the order of the wire, as in CRequestMessage::sign; verifyData turns it back.
    value.reverse();
    m_impl->signatureAlgorithm.reset(new CAlgorithmIdentifierEx(signatureAlgorithm));
    m_impl->signature.reset(new Trovane::CBlob(value));
}

// Tests the signature against the key of the given certificate and nothing more: whether that
// certificate may answer for the responder is not decided here. An unsigned response raises, a
// signature that does not match gives false.
bool CBasicResponse::verify(const Trovane::CBlob& encodedCertificate) const {
    if (!m_impl->signature || !m_impl->signatureAlgorithm) {
        ATL::AtlThrow(E_FAIL);
    }
    // The received bytes come first because they are what the signer signed. Built responses and
    // copies have none, and for them the data is encoded from the fields.
    Trovane::CBlob data = m_impl->tbs.empty() ? m_impl->encodeData() : m_impl->tbs;
    return verifyData(encodedCertificate, *m_impl->signatureAlgorithm, *m_impl->signature, data);
}

// Takes an already encoded basic response and rebuilds its structure in the caller's context.
void ASN1T_BasicOCSPResponse_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const Trovane::CBlob& in) {
    ASN1BERDecodeBuffer buf(in.pbData(), in.cbData());
    ASN1_T tmp{};
    checkCoding(asn1data::ASN1C_BasicOCSPResponse(buf, tmp).decode());
    ASN1_T v{};
    // The decoded structure belongs to the context of buf, which ends with this function. A deep
    // copy into ctxt is needed so that out does not point to freed memory.
    checkCoding(asn1data::asn1Copy_BasicOCSPResponse(ctxt, &tmp, &v));
    out = v;
}

// Gives the bytes by encoding the structure again, so they need not be identical to the bytes it
// was once decoded from.
void ASN1T_BasicOCSPResponse_traits::get(const ASN1_T& in, Trovane::CBlob& out) {
    out = asn1EncodeT<ASN1T_BasicOCSPResponse_traits>(in);
}

void ASN1T_BasicOCSPResponse_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(asn1data::asn1Copy_BasicOCSPResponse(ctxt, &in, &out));
}

}  // namespace OCSP
}  // namespace PKI
}  // namespace Trovane
