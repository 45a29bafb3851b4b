// OCSP certificate identifiers: CertID and CertIdWithSignature.
#include "ocsp/msg/cert_id.h"

#include <cstdint>
#include <cstring>

#include "asn1/signing_cert_id.h"
#include "common/decoded_once.h"
#include "ocsp/msg/support.h"

namespace Trovane {

using namespace Trovane::ASN1;
using namespace Trovane::PKI::OCSP::detail;

// Computes the identifiers by which an OCSP message names a certificate, and converts them to and
// from ASN.1. One form holds hashes of the issuer's name and key with the serial number; the other
// holds the issuer, the serial number, a hash of the certificate's signed part and its signature.
// MakeHash supplies the hashes of the first form, and a small cache shared by the whole process
// saves computing them again for each certificate of the same issuer. The encode and decode
// methods go through the traits, whose set and get do the field-by-field conversion.
Trovane::CBlob MakeHash(HCRYPTPROV hProv, ALG_ID algId, const Trovane::CBlob& data,
                        HCRYPTHASH* phHash) {
    // Declared before hash so that it is destroyed after it: a CryptoAPI hash has to be gone
    // before its provider is released.
    Prov prov;
    takeProvider(prov, hProv, algId, 0);
    Hash hash;
    // The second call runs only if the first succeeded, so the last error raised belongs to the
    // call that failed.
    if (!CryptCreateHash(hProv != 0 ? hProv : prov.get(), algId, 0, 0, hash.put()) ||
        !CryptHashData(hash.get(), data.pbData(), dword(data.cbData()), 0)) {
        raiseLastError();
    }
    // Read while hash still holds the handle. Once the value has been taken, CryptoAPI accepts no
    // more data for this hash, so a caller given the handle cannot extend it.
    Trovane::CBlob value = hashValue(hash.get());
    if (phHash != nullptr) {
        *phHash = hash.release();  // the caller's now
    }
    return value;
}

namespace PKI {
namespace OCSP {

// ---- CCertID --------------------------------------------------------------------------------

CCertID::CCertID(const CAlgorithmIdentifier& hashAlgorithm, const Trovane::CBlob& issuerNameHash,
                 const Trovane::CBlob& issuerKeyHash, const CBigInteger& serialNumber)
    : m_hashAlgorithm(hashAlgorithm),
      m_issuerNameHash(issuerNameHash),
      m_issuerKeyHash(issuerKeyHash),
      m_serialNumber(serialNumber) {}

namespace {

// The issuer's name and key hashes of a CertID.
struct IssuerHashes {
    Trovane::CBlob nameHash;
    Trovane::CBlob keyHash;
};

}  // namespace

CCertID::CCertID(const CAlgorithmIdentifierEx& hashAlg, const Trovane::CBlob& cert,
                 const Trovane::CBlob& issuerCert) {
    // The two contexts have to live through the constructor call below, which reads names, key and
    // serial number straight from them.
    Trovane::cert_ptr issuer = certOf(issuerCert);
    Trovane::cert_ptr subject = certOf(cert);
    *this = CCertID(hashAlg, subject.get(), issuer.get());
}

CCertID::CCertID(const CAlgorithmIdentifierEx& hashAlg, PCCERT_CONTEXT cert,
                 PCCERT_CONTEXT issuer) {
    // The two hashes are kept, bounded, by the algorithm, the name and the key they are computed
    // from: the certificates a status check asks about mostly share a few issuers.
    static auto* kept = new Trovane::CDecodedOnce<IssuerHashes, 16>;  // outlives destructors
    if (cert == nullptr || cert->pCertInfo == nullptr || issuer == nullptr ||
        issuer->pCertInfo == nullptr) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    const ALG_ID algId = hashAlg.get_algId();
    // The name is the Issuer field of the certificate asked about, while the key comes from the
    // issuer's own certificate. No check is made here that the two belong together.
    const CERT_NAME_BLOB& name = cert->pCertInfo->Issuer;
    const CRYPT_BIT_BLOB& key = issuer->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    // The name's length goes into the look-up key as a fixed 8 bytes. Without it, a 2-byte name
    // with a 1-byte key and a 1-byte name with a 2-byte key could give the same bytes and share an
    // entry.
    const uint64_t nameSize = name.cbData;
    // The layout is algorithm, name length, name, key. With a 4-byte ALG_ID, a name of 90 bytes
    // and a key of 270 this makes 4 + 8 + 90 + 270 = 372 bytes.
    Trovane::CBlob lookup(sizeof algId + sizeof nameSize + name.cbData + key.cbData);
    unsigned char* k = lookup.pbData();
    std::memcpy(k, &algId, sizeof algId);
    std::memcpy(k + sizeof algId, &nameSize, sizeof nameSize);
    // An empty blob may have a null pointer, which memcpy must not be given even for a length of
    // zero.
    if (name.cbData != 0) {
        std::memcpy(k + sizeof algId + sizeof nameSize, name.pbData, name.cbData);
    }
    if (key.cbData != 0) {
        std::memcpy(k + sizeof algId + sizeof nameSize + name.cbData, key.pbData, key.cbData);
    }
    IssuerHashes hashes;
    // An algorithm without an id skips the look-up and goes straight to MakeHash. If either hash
    // throws, put is not reached and nothing is cached.
    if (algId == 0 || !kept->find(lookup, hashes)) {
        // Only the contents of the key's bit string are hashed, without the algorithm that stands
        // beside it in SubjectPublicKeyInfo, as OCSP defines the issuer key hash.
        hashes.keyHash = MakeHash(0, algId, Trovane::CBlob(key.pbData, key.cbData), nullptr);
        hashes.nameHash = MakeHash(0, algId, bytesOf(name), nullptr);
        // Has to come before the moves below, which take the values out of hashes.
        kept->put(std::move(lookup), hashes);
    }
    m_hashAlgorithm = hashAlg;
    m_issuerNameHash = std::move(hashes.nameHash);
    m_issuerKeyHash = std::move(hashes.keyHash);
    // The serial number differs for each certificate, so it is read every time and kept out of the
    // shared entry.
    m_serialNumber = GetSerialFromCertContext(cert);
}

Trovane::CBlob CCertID::encode() const {
    return asn1Encode<ASN1T_CertID_traits>(*this);
}

void CCertID::decode(const Trovane::CBlob& encoded) {
    asn1Decode<ASN1T_CertID_traits>(encoded, *this);
}

// The hash algorithm is part of the identity: the same certificate identified once with SHA-1 and
// once with SHA-256 gives two unequal values.
bool operator==(const CCertID& a, const CCertID& b) {
    return a.get_hashAlgorithm() == b.get_hashAlgorithm() &&
           a.get_issuerKeyHash() == b.get_issuerKeyHash() &&
           a.get_issuerNameHash() == b.get_issuerNameHash() &&
           a.get_serialNumber() == b.get_serialNumber();
}

bool operator!=(const CCertID& a, const CCertID& b) {
    return !(a == b);
}

// The strings are placed in ctxt, which must outlive out. Filling v first means that a throw
// halfway leaves out untouched.
void ASN1T_CertID_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const CCertID& in) {
    ASN1_T v{};
    ASN1T_AlgorithmIdentifier_traits::set(ctxt, v.hashAlgorithm, in.get_hashAlgorithm());
    v.issuerNameHash = octetsIn(ctxt, in.get_issuerNameHash());
    v.issuerKeyHash = octetsIn(ctxt, in.get_issuerKeyHash());
    v.serialNumber = BigIntegerToASN1String(ctxt, in.get_serialNumber());
    out = v;
}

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

// Takes the fields from three sources: the certificate context for issuer, serial number and
// algorithm, an ASN.1 decoding for the signature, and CryptoAPI for the hash of the signed part.
CCertIdWithSignature::CCertIdWithSignature(const Trovane::CBlob& cert) {
    Trovane::cert_ptr ctx = certOf(cert);
    m_issuer = bytesOf(ctx->pCertInfo->Issuer);
    m_serialNumber = GetSerialFromCertContext(ctx.get());
    const CRYPT_ALGORITHM_IDENTIFIER& alg = ctx->pCertInfo->SignatureAlgorithm;
    m_signatureAlgorithm.put_algorithm(alg.pszObjId);
    m_signatureAlgorithm.put_parameters(bytesOf(alg.Parameters));
    // CERT_INFO describes only the signed part and has no signature value, so the whole
    // certificate is decoded again to reach it. parsed depends on buf, which therefore stays in
    // scope.
    ASN1BERDecodeBuffer buf(cert.pbData(), cert.cbData());
    asn1data::ASN1T_Certificate parsed{};
    if (asn1data::ASN1C_Certificate(buf, parsed).decode() < 0) {
        ATL::AtlThrow(kHrCoding);
    }
    m_signatureValue = bits(parsed.signature);
    DWORD len = 0;
    // The first call only asks for the length. The hash algorithm follows from the certificate's
    // own signature algorithm, so the length varies: 20 bytes for SHA-1, 32 for SHA-256.
    if (!CryptHashToBeSigned(0, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, cert.pbData(),
                             dword(cert.cbData()), nullptr, &len)) {
        raiseLastError();
    }
    Trovane::CBlob hash(len);
    if (!CryptHashToBeSigned(0, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, cert.pbData(),
                             dword(cert.cbData()), hash.pbData(), &len)) {
        raiseLastError();
    }
    // Cuts the buffer to the length the second call reported, so that no unused bytes enter
    // comparisons or the encoding.
    hash.resize(len);
    m_tbsCertificateHash = hash;
}

Trovane::CBlob CCertIdWithSignature::encode() const {
    return asn1Encode<ASN1T_CertIdWithSignature_traits>(*this);
}

void CCertIdWithSignature::decode(const Trovane::CBlob& encoded) {
    asn1Decode<ASN1T_CertIdWithSignature_traits>(encoded, *this);
}

// Every field counts, the signature included, so two certificates with the same issuer and serial
// number but different signatures are unequal.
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
    // The issuer is held as an already encoded name and goes in as an open type, without being
    // taken apart.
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
    // The conversion itself lives in the free functions; the traits only give it the shape
    // asn1Encode and asn1Decode expect.
    ASN1T_CertIdWithSignature_set(ctxt, out, in);
}

void ASN1T_CertIdWithSignature_traits::get(const ASN1_T& in, CCertIdWithSignature& out) {
    ASN1T_CertIdWithSignature_get(in, out);
}

void ASN1T_CertIdWithSignature_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(asn1data::asn1Copy_CertIdWithSignature(ctxt, &in, &out));
}

}  // namespace OCSP
}  // namespace PKI
}  // namespace Trovane
