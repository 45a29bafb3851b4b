// CMS ContentInfo (RFC 5652 section 3) and a read-only view of a SignerInfo (section 5.3).
#pragma once

#include "asn1/algorithm.h"
#include "asn1/asn1_bridge.h"
#include "asn1/private.h"

namespace Trovane {
namespace ASN1 {

// A content type and the encoding that stands inside [0] of the content field. The relation of
// the two is checked when the value is encoded (the type library's table of content types).
class CContentInfo {
public:
    CContentInfo() = default;
    CContentInfo(const char* contentType, const Trovane::CBlob& content)
        : m_contentType(contentType), m_content(content) {}

    const char* get_contentType() const { return m_contentType.c_str(); }
    void put_contentType(const char* contentType) {
        m_contentType = Trovane::CStringProxy(contentType);
    }
    const Trovane::CBlob& get_content() const { return m_content; }
    void put_content(const Trovane::CBlob& content) { m_content = content; }

    Trovane::CBlob encode() const;
    void decode(const Trovane::CBlob& encoded);

private:
    Trovane::CStringProxy m_contentType;
    Trovane::CBlob m_content;
};

// Filled only by decoding (asn1Decode with ASN1T_SignerInfo_traits); the attributes are not kept.
// A signer may be named by issuer and serial number or by subjectKeyIdentifier.
class CSignerInfo {
public:
    CSignerInfo() = default;

    uint32_t get_version() const { return m_version; }
    const Trovane::CBlob& get_issuer() const { return m_issuer; }
    const CBigInteger& get_serialNumber() const { return m_serialNumber; }
    const CAlgorithmIdentifier& get_signatureAlgorithm() const { return m_signatureAlgorithm; }
    const CAlgorithmIdentifier& get_digestAlgorithm() const { return m_digestAlgorithm; }
    const Trovane::CBlob& get_signature() const { return m_signature; }
    // The subjectKeyIdentifier of a sid of that form (RFC 5652 5.3), whose issuer and serial
    // number are then empty; empty for a sid by issuer and serial number.
    const Trovane::CBlob& get_keyIdentifier() const { return m_keyIdentifier; }
    void put_version(uint32_t version) { m_version = version; }
    void put_issuer(const Trovane::CBlob& issuer) { m_issuer = issuer; }
    void put_serialNumber(const CBigInteger& serialNumber) { m_serialNumber = serialNumber; }
    void put_signatureAlgorithm(const CAlgorithmIdentifier& algorithm) {
        m_signatureAlgorithm = algorithm;
    }
    void put_digestAlgorithm(const CAlgorithmIdentifier& algorithm) {
        m_digestAlgorithm = algorithm;
    }
    void put_signature(const Trovane::CBlob& signature) { m_signature = signature; }
    void put_keyIdentifier(const Trovane::CBlob& keyIdentifier) { m_keyIdentifier = keyIdentifier; }

private:
    uint32_t m_version = 0;
    Trovane::CBlob m_issuer;  // the encoded issuer Name as the message carries it
    CBigInteger m_serialNumber;
    CAlgorithmIdentifier m_signatureAlgorithm;
    CAlgorithmIdentifier m_digestAlgorithm;
    Trovane::CBlob m_signature;
    Trovane::CBlob m_keyIdentifier;
};

bool operator==(const CSignerInfo& a, const CSignerInfo& b);
bool operator!=(const CSignerInfo& a, const CSignerInfo& b);

struct ASN1T_ContentInfo_traits
    : CCodeClassT<asn1data::ASN1T_ContentInfo, asn1data::ASN1C_ContentInfo> {
    typedef asn1data::ASN1T_ContentInfo ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const CContentInfo& in);
    static void get(const ASN1_T& in, CContentInfo& out);
    // A whole encoded ContentInfo.
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const Trovane::CBlob& in);
    static void get(const ASN1_T& in, Trovane::CBlob& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

// All-or-nothing: a failed read leaves out as it was. From the generated SignerInfo the issuer is
// the DER of its decoded Name; from SignerInfoAsReceived it is the Name as the message carries it.
void ASN1T_SignerInfo_get(CSignerInfo& out, const asn1data::ASN1T_SignerInfo& in);
void ASN1T_SignerInfo_get(CSignerInfo& out, const asn1data::ASN1T_SignerInfoAsReceived& in);

// Decodes a SignerInfo keeping the issuer's bytes as received (a BER length stays as it came).
struct ASN1T_SignerInfo_traits
    : CCodeClassT<asn1data::ASN1T_SignerInfoAsReceived, asn1data::ASN1C_SignerInfoAsReceived> {
    typedef asn1data::ASN1T_SignerInfoAsReceived ASN1_T;
    static void get(const ASN1_T& in, CSignerInfo& out) { ASN1T_SignerInfo_get(out, in); }
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
        checkCoding(asn1data::asn1Copy_SignerInfoAsReceived(ctxt, &in, &out));
    }
};

}  // namespace ASN1
}  // namespace Trovane
