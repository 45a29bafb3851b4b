// Content info and signer info.
#include "asn1/content_info.h"

#include "asn1/name.h"

namespace Trovane {
namespace ASN1 {

// Converts ContentInfo between its value class, the generated struct and encoded bytes, and fills
// CSignerInfo from either of the two generated SignerInfo types. Encoding and decoding are handed
// to the traits, whose set checks the content against its type before anything reaches the
// caller's context. Both signer readers share one template for the common fields and add the
// issuer themselves, since only its form differs.
Trovane::CBlob CContentInfo::encode() const {
    return asn1Encode<ASN1T_ContentInfo_traits>(*this);
}

void CContentInfo::decode(const Trovane::CBlob& encoded) {
    asn1Decode<ASN1T_ContentInfo_traits>(encoded, *this);
}

void ASN1T_ContentInfo_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const CContentInfo& in) {
    ASN1BERDecodeBuffer scratch;
    ASN1CTXT* sc = scratch.getCtxtPtr();
    ASN1_T value{};
    ASN1TObjId_traits::set(sc, value.contentType, in.get_contentType());
    ASN1TOpenType_traits::set(sc, value.content, in.get_content());
    // Needs both fields filled in, so it comes after the two set calls. A mismatch throws here,
    // before out or ctxt is touched.
    if (asn1data::asn1DTC_ContentInfo(sc, &value) != 0) {
        ATL::AtlThrow(kHrCoding);
    }
    // The parts of value were built in scratch's context, which ends with this call, so the caller
    // gets a deep copy made in ctxt.
    ASN1_T copied{};
    copy(ctxt, value, copied);
    out = copied;
}

// Both fields are read into locals first, so a failure while reading either one leaves out
// unchanged.
void ASN1T_ContentInfo_traits::get(const ASN1_T& in, CContentInfo& out) {
    Trovane::CStringProxy type;
    ASN1TObjId_traits::get(in.contentType, type);
    Trovane::CBlob content;
    ASN1TOpenType_traits::get(in.content, content);
    out.put_contentType(type.c_str());
    out.put_content(content);
}

void ASN1T_ContentInfo_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const Trovane::CBlob& in) {
    asn1DecodeT<ASN1T_ContentInfo_traits>(in, ctxt, out);
}

void ASN1T_ContentInfo_traits::get(const ASN1_T& in, Trovane::CBlob& out) {
    out = asn1EncodeT<ASN1T_ContentInfo_traits>(in);
}

void ASN1T_ContentInfo_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(asn1data::asn1Copy_ContentInfo(ctxt, &in, &out));
}

// Issuers are compared in their stored encoding. The same Name with its length written 81 05 in
// one message and 05 in another therefore makes two signers unequal.
bool operator==(const CSignerInfo& a, const CSignerInfo& b) {
    return a.get_version() == b.get_version() &&
           a.get_digestAlgorithm() == b.get_digestAlgorithm() && a.get_issuer() == b.get_issuer() &&
           a.get_serialNumber() == b.get_serialNumber() &&
           a.get_keyIdentifier() == b.get_keyIdentifier() &&
           a.get_signature() == b.get_signature() &&
           a.get_signatureAlgorithm() == b.get_signatureAlgorithm();
}

bool operator!=(const CSignerInfo& a, const CSignerInfo& b) {
    return !(a == b);
}

namespace {

// Everything but the issuer, whose form differs between the two generated types: a sid by
// subjectKeyIdentifier gives its key identifier, one by issuer and serial number its serial.
template <class SignerInfo>
CSignerInfo readSignerInfo(const SignerInfo& in) {
    CSignerInfo read;
    read.put_version((uint32_t)in.version);
    CAlgorithmIdentifier digest, signature;
    ASN1T_AlgorithmIdentifier_get(digest, in.digestAlgorithm);
    ASN1T_AlgorithmIdentifier_get(signature, in.signatureAlgorithm);
    read.put_digestAlgorithm(digest);
    read.put_signatureAlgorithm(signature);
    Trovane::CBlob value;
    ASN1TDynOctStr_traits::get(in.signature, value);
    read.put_signature(value);
    // A key identifier alternative with a null pointer falls through to the next test, fails it
    // because t is the wrong alternative, and throws.
    if (in.sid.t == asn1data::T_SignerIdentifier_subjectKeyIdentifier &&
        in.sid.u.subjectKeyIdentifier != nullptr) {
        Trovane::CBlob keyId;
        ASN1TDynOctStr_traits::get(*in.sid.u.subjectKeyIdentifier, keyId);
        read.put_keyIdentifier(keyId);
        return read;
    }
    // Past this point the issuer and serial pointer is known to be non-null. Both callers rely on
    // that when they dereference it for the issuer, so they must call this function first.
    if (in.sid.t != asn1data::T_SignerIdentifier_issuerAndSerialNumber ||
        in.sid.u.issuerAndSerialNumber == nullptr) {
        ATL::AtlThrow(kHrCoding);
    }
    CBigInteger serial;
    ASN1StringToBigInteger(in.sid.u.issuerAndSerialNumber->serialNumber, serial);
    read.put_serialNumber(serial);
    return read;
}

// Whether the sid names its signer by issuer and serial number.
template <class SignerInfo>
bool byIssuerAndSerial(const SignerInfo& in) {
    return in.sid.t == asn1data::T_SignerIdentifier_issuerAndSerialNumber;
}

}  // namespace

void ASN1T_SignerInfo_get(CSignerInfo& out, const asn1data::ASN1T_SignerInfo& in) {
    CSignerInfo read = readSignerInfo(in);
    if (byIssuerAndSerial(in)) {
        Trovane::CBlob issuer;
        ASN1T_Name_traits::get(in.sid.u.issuerAndSerialNumber->issuer, issuer);
        read.put_issuer(issuer);
    }
    // Assigned last, so a throw from any read above leaves out as it was.
    out = read;
}

void ASN1T_SignerInfo_get(CSignerInfo& out, const asn1data::ASN1T_SignerInfoAsReceived& in) {
    CSignerInfo read = readSignerInfo(in);
    if (byIssuerAndSerial(in)) {
        // In this generated type the issuer is an open type, so its bytes are taken directly and
        // no Name is decoded or encoded again.
        const ASN1TOpenType& issuer = in.sid.u.issuerAndSerialNumber->issuer;
        read.put_issuer(Trovane::CBlob(issuer.data, issuer.numocts));
    }
    out = read;
}

}  // namespace ASN1
}  // namespace Trovane
