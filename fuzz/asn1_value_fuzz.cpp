// Decodes arbitrary bytes with the decode() of each of the system's ASN.1 value classes and with
// the primitive traits of the coding bridge. A decode either succeeds or raises and leaves the
// value as it was; what decodes must encode (or raise) without faults, and an encoding must read
// back to a value that encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "asn1/algorithm.h"
#include "asn1/asn1_bridge.h"
#include "asn1/attribute.h"
#include "asn1/content_info.h"
#include "asn1/dist_point.h"
#include "asn1/extension.h"
#include "asn1/name.h"
#include "asn1/pki_status.h"

namespace {

using namespace Trovane::ASN1;
using Trovane::CBlob;

// Prints the type before the finding, then aborts, so the fuzzer stops on the current input and
// keeps it. Nothing is thrown here, so no enclosing runs() or catch block can swallow a finding.
[[noreturn]] void failure(const char* what, const char* type) {
    std::fprintf(stderr, "%s: %s\n", type, what);
    std::abort();
}

// Runs f; true when it returned, false when it raised the library's exception.
template <class F>
bool runs(F f) {
    // Only CAtlException counts as a refusal. Any other exception type passes through, leaves the
    // fuzz target and ends the run as a crash.
    try {
        f();
        return true;
    } catch (const ATL::CAtlException&) {
        return false;
    }
}

// A value class with encode() and decode(); marker is what the value holds before decoding.
template <class T>
void valueClass(const char* name, const CBlob& input, const T& marker) {
    // Works on a copy, so the caller's marker stays intact for the comparison after a failed
    // decode and as the starting value of the second decode. T therefore needs a copy constructor
    // and operator== besides decode() and encode().
    T value(marker);
    if (!runs([&] { value.decode(input); })) {
        if (!(value == marker)) {
            failure("failed decode changed the value", name);
        }
        return;
    }
    CBlob first;
    // The reference bytes come from the value and not from input, because a decoder may accept a
    // longer form of the same value, such as a length of 3 written as 81 03, and write it back as
    // 03.
    if (!runs([&] { first = value.encode(); })) {
        return;  // a decoded value need not be encodable (bad OID text, table verdict)
    }
    T again(marker);
    CBlob second;
    // The order matters: second is produced only if first was decoded, and the bytes are compared
    // only if both steps returned. Unlike the first encode, a raise here is a finding, because
    // these bytes came from encode() itself.
    if (!runs([&] { again.decode(first); }) || !runs([&] { second = again.encode(); }) ||
        !(second == first)) {
        failure("own encoding does not read back to the same bytes", name);
    }
}

// A typed value decoded from the bytes in its constructor; what it holds must encode again.
template <class T>
void typedValue(const char* name, const CBlob& input) {
    try {
        // The constructor does the decoding, so there is no earlier value to compare after a
        // refusal. One try block covers both steps: a refused input skips encode(), and a raise
        // from encode() is accepted too. The encoded bytes are dropped without a round trip.
        T value(input);
        value.encode();
    } catch (const ATL::CAtlException&) {
    }
    (void)name;
}

// A primitive traits structure: decode into In-form values through asn1Decode, encode them back
// with asn1Encode from the form set() takes (conv turns the one into the other).
template <class Traits, class Out, class Conv>
void traits(const char* name, const CBlob& input, const Out& marker, Conv conv) {
    Out value(marker);
    if (!runs([&] { asn1Decode<Traits>(input, value); })) {
        if (!(value == marker)) {
            failure("failed decode changed the value", name);
        }
        return;
    }
    CBlob first;
    // conv runs inside the guarded call, so a raise from it counts as a refusal to encode. For the
    // string types it returns a pointer into value, which stays valid because value outlives the
    // call and the lambdas take it by reference.
    if (!runs([&] { first = asn1Encode<Traits>(conv(value)); })) {
        return;
    }
    Out again(marker);
    CBlob second;
    if (!runs([&] { asn1Decode<Traits>(first, again); }) ||
        !runs([&] { second = asn1Encode<Traits>(conv(again)); }) || !(second == first)) {
        failure("own encoding does not read back to the same bytes", name);
    }
}

// The conv for types whose decoded form is also what the encoder takes. It returns its own
// argument without copying, so the result must not outlive that argument.
template <class T>
const T& same(const T& v) {
    return v;
}

CGeneralName Named(const wchar_t* dns) {
    CGeneralName name;
    name.put_dNSName(dns);
    return name;
}

// Compared by encoding: CName has no comparison of its own.
template <class T>
struct EncodedAs : T {
    // Copies a plain T into the wrapper, which inherits decode() and encode(). valueClass then
    // deduces the wrapper as its type, so its copies compare through the operator below.
    explicit EncodedAs(const T& v) : T(v) {}
    // valueClass calls this outside runs(), so a raise from encode() would leave the fuzz target.
    // A marker wrapped in this type must therefore be encodable.
    bool operator==(const EncodedAs& other) const { return this->encode() == other.encode(); }
};

}  // namespace

// Gives the same input to each decoder in turn. The markers are rebuilt on every call, so no value
// carries over from one input to the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const CBlob input(data, size);
    // A DER NULL: tag 05, length 00. The size is passed as 2 because the second byte is zero and
    // would end the text if the literal were read as a C string.
    const CBlob marker(reinterpret_cast<const unsigned char*>("\x05\x00"), 2);
    CAlgorithmIdentifier alg("1.2.3");
    // With the parameters filled in, a failed decode that had already cleared or replaced them
    // shows up as a difference from the marker.
    alg.put_parameters(marker);

    valueClass("AlgorithmIdentifier", input, alg);
    valueClass("AlgorithmIdentifierEx", input, CAlgorithmIdentifierEx(alg));
    valueClass("BigInteger", input, CBigInteger(marker));
    valueClass("OtherHashAlgAndValue", input, COtherHashAlgAndValue(marker, alg));
    valueClass("PolicyInformation", input, CPolicyInformation("1.2.3"));
    // Two different entries make a partly changed list visible: a failed decode that dropped one,
    // or appended what it had read so far, no longer equals the marker.
    valueClass("PolicyInformationList", input,
               CPolicyInformationList{CPolicyInformation("1.2.3"), CPolicyInformation("1.2.4")});

    CName name(L"C=RU,CN=marker");
    valueClass("AttributeTypeAndValue", input, CAttributeTypeAndValue(L"CN=marker", stDefault));
    valueClass("RelativeDistinguishedName", input, CRelativeDistinguishedName(L"CN=a+SN=b"));
    valueClass("Name", input, EncodedAs<CName>(name));
    valueClass("GeneralName", input, Named(L"marker"));
    valueClass("TimeChoice", input,
               EncodedAs<CTimeChoice>(CTimeChoice(Trovane::CDateTime(2001, 2, 3, 4, 5, 6))));
    valueClass("IssuerSerial", input,
               CIssuerSerial(CGeneralNames{Named(L"m")}, CBigInteger(marker)));
    valueClass("ESSCertID", input, CESSCertID(marker));
    valueClass("ESSCertIDv2", input, CESSCertIDv2(marker, alg));
    valueClass("OtherHash", input, COtherHash(marker));
    valueClass("OtherCertID", input, COtherCertID(marker, alg));
    valueClass("Attribute", input, CAttribute("1.2.3"));
    valueClass("Attributes", input, CAttributes{CAttribute("1.2.3"), CAttribute("1.2.4")});
    valueClass("Extension", input, CExtension(CExtValue("1.2.3", marker), true));
    valueClass("Extensions", input, CExtensions{CExtension(CExtValue("1.2.3", marker), true)});
    valueClass("PKIFailureInfo", input, CPKIFailureInfo(5));
    valueClass("PKIStatusInfo", input, EncodedAs<CPKIStatusInfo>(CPKIStatusInfo(pkiStatusWaiting)));
    valueClass("ContentInfo", input, EncodedAs<CContentInfo>(CContentInfo("1.2.3", marker)));
    valueClass("DistributionPointName", input, CDistributionPointName(CGeneralNames{Named(L"m")}));
    // The marker is a default-constructed value, so what shows here is a failed decode that leaves
    // something behind, not one that clears a field.
    valueClass("DistributionPoint", input, CDistributionPoint());
    valueClass("AccessDescription", input, CAccessDescription("1.2.3", Named(L"m")));
    valueClass("AuthorityInfoAccessSyntax", input, CAuthorityInfoAccessSyntax());
    valueClass("CertificateValues", input, CCertificateValues{marker});
    CCertId certId{Named(L"m"), CBigInteger(marker)};
    valueClass("RevAnnContent", input,
               EncodedAs<CRevAnnContent>(CRevAnnContent(pkiStatusWaiting, certId,
                                                        Trovane::CDateTime(2001, 1, 1, 0, 0, 0),
                                                        Trovane::CDateTime(2001, 1, 1, 0, 0, 0))));
    typedValue<CAttrSigningCertificate>("SigningCertificate", input);
    typedValue<CAttrSigningCertificateV2>("SigningCertificateV2", input);
    typedValue<CAttrOtherSigningCertificate>("OtherSigningCertificate", input);
    typedValue<CAttrSigningTime>("SigningTime", input);
    typedValue<CAttrContentType>("ContentType", input);
    typedValue<CAttrMessageDigest>("MessageDigest", input);
    typedValue<CExtCRLReason>("CRLReason", input);
    typedValue<CExtHoldInstructionCode>("HoldInstructionCode", input);
    typedValue<CExtInvalidityDate>("InvalidityDate", input);
    typedValue<CExtCertificateIssuer>("CertificateIssuer", input);
    typedValue<CExtPrivateKeyUsagePeriod>("PrivateKeyUsagePeriod", input);
    {
        CCertificateValue one(marker.pbData(), marker.cbData());
        try {
            // Only the way decode() ends is exercised here; what the object holds afterwards is
            // not compared with the marker.
            one.decode(input);
        } catch (const ATL::CAtlException&) {
        }
        CSignerInfo signer;
        try {
            asn1Decode<ASN1T_SignerInfo_traits>(input, signer);
            CName issuer;
            // The issuer comes out of the SignerInfo as encoded bytes and is decoded a second time
            // as a name. Sharing one try block means this runs only when the SignerInfo was
            // accepted, and toString() only when the name was.
            issuer.decode(signer.get_issuer());
            issuer.toString();
        } catch (const ATL::CAtlException&) {
        }
        CCRLDistPointsSyntax points;
        CGeneralNames names;
        try {
            asn1Decode<ASN1T_CRLDistPointsSyntax_traits>(input, points);
            asn1Encode<ASN1T_CRLDistPointsSyntax_traits>(points);
        } catch (const ATL::CAtlException&) {
        }
        try {
            asn1Decode<ASN1T_GeneralNames_traits>(input, names);
            // Turns each decoded name into text. A raise ends the loop, so the names after that
            // one are not converted for this input.
            for (const CGeneralName& n : names) {
                n.toString();
            }
        } catch (const ATL::CAtlException&) {
        }
        try {
            CName text;
            text.decode(input);
            // The temporary string from toString() lives until the end of this declaration, so the
            // pointer from c_str() is valid while the constructor parses it.
            CName back(text.toString().c_str());  // the text form reads back
        } catch (const ATL::CAtlException&) {
        }
    }

    // The lambda hands the encoder a plain character pointer, while the decoder fills a
    // CStringProxy; this is the difference between the two forms that conv bridges.
    traits<ASN1IA5String_traits>("IA5String", input, Trovane::CStringProxy("marker"),
                                 [](const Trovane::CStringProxy& v) { return v.c_str(); });
    traits<ASN1UTF8String_traits>("UTF8String", input, Trovane::CWStringProxy(L"marker"),
                                  [](const Trovane::CWStringProxy& v) { return v.c_str(); });
    traits<ASN1TDynOctStr_traits>("OctetString", input, marker, same<CBlob>);
    traits<ASN1TDynBitStr_traits>("BitString", input, marker, same<CBlob>);
    traits<ASN1TObjId_traits>("ObjectIdentifier", input, Trovane::CStringProxy("1.2.3"),
                              [](const Trovane::CStringProxy& v) { return v.c_str(); });
    traits<ASN1TOpenType_traits>("OpenType", input, marker, same<CBlob>);
    traits<ASN1GeneralizedTime_traits>("GeneralizedTime", input,
                                       Trovane::CDateTime(2000, 1, 1, 0, 0, 0),
                                       same<Trovane::CDateTime>);
    // The decoded certificate is held as a CBlob, as the CRL below is, so the blob marker and
    // same<CBlob> serve for both.
    traits<ASN1T_Certificate_traits>("Certificate", input, marker, same<CBlob>);
    traits<ASN1T_CertificateList_traits>("CertificateList", input, marker, same<CBlob>);
    // Refused inputs return 0 as well, which lets libFuzzer keep them in the corpus when they
    // reach new code.
    return 0;
}
