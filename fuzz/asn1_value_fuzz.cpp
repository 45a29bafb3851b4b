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

namespace {

using namespace Trovane::ASN1;
using Trovane::CBlob;

[[noreturn]] void failure(const char* what, const char* type) {
    std::fprintf(stderr, "%s: %s\n", type, what);
    std::abort();
}

// Runs f; true when it returned, false when it raised the library's exception.
template <class F>
bool runs(F f) {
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
    T value(marker);
    if (!runs([&] { value.decode(input); })) {
        if (!(value == marker)) {
            failure("failed decode changed the value", name);
        }
        return;
    }
    CBlob first;
    if (!runs([&] { first = value.encode(); })) {
        return;  // a decoded value need not be encodable (bad OID text, table verdict)
    }
    T again(marker);
    CBlob second;
    if (!runs([&] { again.decode(first); }) || !runs([&] { second = again.encode(); }) ||
        !(second == first)) {
        failure("own encoding does not read back to the same bytes", name);
    }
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

template <class T>
const T& same(const T& v) {
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const CBlob input(data, size);
    const CBlob marker(reinterpret_cast<const unsigned char*>("\x05\x00"), 2);
    CAlgorithmIdentifier alg("1.2.3");
    alg.put_parameters(marker);

    valueClass("AlgorithmIdentifier", input, alg);
    valueClass("AlgorithmIdentifierEx", input, CAlgorithmIdentifierEx(alg));
    valueClass("BigInteger", input, CBigInteger(marker));
    valueClass("OtherHashAlgAndValue", input, COtherHashAlgAndValue(marker, alg));
    valueClass("PolicyInformation", input, CPolicyInformation("1.2.3"));
    valueClass("PolicyInformationList", input,
               CPolicyInformationList{CPolicyInformation("1.2.3"), CPolicyInformation("1.2.4")});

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
    traits<ASN1T_Certificate_traits>("Certificate", input, marker, same<CBlob>);
    traits<ASN1T_CertificateList_traits>("CertificateList", input, marker, same<CBlob>);
    return 0;
}
