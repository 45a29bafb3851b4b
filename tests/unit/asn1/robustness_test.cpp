// Outside bytes: every prefix of a valid encoding is refused, and damaged encodings are either
// read or refused with 0x80093101, the value kept as it was; nothing reads past the input (the
// sanitizer build runs these too).
#include <gtest/gtest.h>

#include <functional>

#include "asn1/algorithm.h"
#include "asn1_test_util.h"

using namespace Trovane::ASN1;
using asn1sys::genconf;
using asn1sys::hexBlob;
using Trovane::CBlob;

namespace {

const HRESULT kCoding = (HRESULT)0x80093101;

// Decodes bytes into a fresh value holding a marker; returns the HRESULT and whether the value is
// still the marker.
struct Decoder {
    const char* name;
    std::function<HRESULT(const CBlob&, bool* kept)> decode;
};

template <class T>
Decoder decoderOf(const char* name, const T& marker) {
    return Decoder{name, [marker](const CBlob& der, bool* kept) {
                       T value(marker);
                       HRESULT hr = hresultOf([&] { value.decode(der); });
                       *kept = value == marker;
                       return hr;
                   }};
}

// Only the bytes in [0, n) of the input are given, in a buffer of exactly that size.
CBlob prefix(const CBlob& b, size_t n) {
    return CBlob(b.pbData(), n);
}

}  // namespace

TEST(Asn1Robustness, PrefixesAndDamagedBytes) {
    struct Sample {
        Decoder decoder;
        CBlob der;
    };
    CAlgorithmIdentifier markerAlg("1.2.3");
    CPolicyInformationList markerList{CPolicyInformation("1.2.3")};
    const Sample samples[] = {
        {decoderOf("AlgorithmIdentifier", markerAlg),
         genconf("asn1=SEQUENCE:a\n[a]\no=OID:1.2.643.2.2.19\np=SEQUENCE:p\n"
                 "[p]\nk=OID:1.2.643.2.2.35.1\nd=OID:1.2.643.2.2.30.1\n")},
        {decoderOf("OtherHashAlgAndValue", COtherHashAlgAndValue(hexBlob("01"), markerAlg)),
         genconf("asn1=SEQUENCE:h\n[h]\na=SEQUENCE:a\nv=FORMAT:HEX,OCTETSTRING:0102030405\n"
                 "[a]\no=OID:2.16.840.1.101.3.4.2.1\np=NULL\n")},
        {decoderOf("PolicyInformations", markerList),
         genconf("asn1=SEQUENCE:l\n[l]\na=SEQUENCE:a\nb=SEQUENCE:b\n"
                 "[a]\no=OID:1.2.643.100.113.1\nq=SEQUENCE:qs\n[qs]\nq1=SEQUENCE:q1\n"
                 "[q1]\nid=OID:1.3.6.1.5.5.7.2.1\ncps=IA5STRING:http://127.0.0.1/cps\n"
                 "[b]\no=OID:1.2.3.4\n")},
        {decoderOf("INTEGER", CBigInteger(hexBlob("2A"))),
         genconf("asn1=INTEGER:0x00FFEEDDCCBBAA99887766554433221100\n")},
    };
    for (const Sample& s : samples) {
        SCOPED_TRACE(s.decoder.name);
        ASSERT_FALSE(s.der.empty());
        bool kept = false;
        ASSERT_EQ(s.decoder.decode(s.der, &kept), S_OK);
        ASSERT_FALSE(kept);
        for (size_t n = 0; n < s.der.cbData(); ++n) {
            EXPECT_EQ(s.decoder.decode(prefix(s.der, n), &kept), kCoding) << "prefix " << n;
            EXPECT_TRUE(kept) << "prefix " << n;
        }
        for (size_t i = 0; i < s.der.cbData(); ++i) {
            for (unsigned char mask : {0x01, 0x80, 0xFF, 0x20}) {
                CBlob damaged = s.der;
                damaged.pbData()[i] ^= mask;
                HRESULT hr = s.decoder.decode(damaged, &kept);
                EXPECT_TRUE(hr == S_OK || (hr == kCoding && kept))
                    << "byte " << i << " mask " << (int)mask << " hr " << std::hex << hr;
            }
        }
    }
}
