// Attribute values and their lists: equality by exact OID text and value bytes, in order.
#include "asn1/attr_value.h"

#include <gtest/gtest.h>

#include "asn1_test_util.h"

using namespace Trovane::ASN1;
using asn1sys::hexBlob;

TEST(Asn1AttrValue, Equality) {
    const char* signingTime = "1.2.840.113549.1.9.5";
    struct Case {
        CAttrValue a;
        CAttrValue b;
        bool equal;
    };
    // An omitted value equals an empty blob, so a value built from the OID alone matches one given
    // CBlob(). The OID is compared as text: "1.2.03" differs from "1.2.3" although the arcs are
    // numerically equal. Value bytes must agree in length too, so 0500 does not match 050000.
    const Case cases[] = {
        {CAttrValue(), CAttrValue(), true},
        {CAttrValue(), CAttrValue(signingTime, Trovane::CBlob()), false},
        {CAttrValue(signingTime), CAttrValue(signingTime, Trovane::CBlob()), true},
        {CAttrValue("1.2.3", hexBlob("0500")), CAttrValue("1.2.4", hexBlob("0500")), false},
        {CAttrValue("1.2.3", hexBlob("0500")), CAttrValue("1.2.03", hexBlob("0500")), false},
        {CAttrValue("1.2.3", hexBlob("0500")), CAttrValue("1.2.3", hexBlob("0501")), false},
        {CAttrValue("1.2.3", hexBlob("0500")), CAttrValue("1.2.3", hexBlob("050000")), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.a.get_oid() << " / " << c.b.get_oid();
        // Checked apart from ==, so that the two operators cannot drift into disagreeing.
        EXPECT_EQ(c.a != c.b, !c.equal);
    }
}

TEST(Asn1AttrValue, ListEquality) {
    CAttrValue x("1.2.3", hexBlob("0500"));
    // Shares its OID with x, so only the value bytes tell the two apart in the order check below.
    CAttrValue y("1.2.3", hexBlob("020101"));
    EXPECT_TRUE(CAttrValueList() == CAttrValueList());
    // A default element still counts towards the length.
    EXPECT_TRUE(CAttrValueList() != CAttrValueList{CAttrValue()});
    EXPECT_TRUE((CAttrValueList{x, y}) == (CAttrValueList{x, y}));
    EXPECT_TRUE((CAttrValueList{x, y}) != (CAttrValueList{y, x}));  // order counts
    EXPECT_TRUE((CAttrValueList{x}) != (CAttrValueList{x, x}));
}

TEST(Asn1AttrValue, CopiesAndValueAccess) {
    CAttrValue a("1.2.840.113549.1.9.3", hexBlob("06092A864886F70D010701"));
    CAttrValue b = a;
    // value() gives access to the stored blob itself, so the append changes b in place: 11 bytes
    // (tag, length and 9 content octets) become 12.
    b.value().append(hexBlob("00"));
    EXPECT_EQ(a.get_value().cbData(), 11u);  // copies are independent
    EXPECT_EQ(b.get_value().cbData(), 12u);
    EXPECT_STREQ(b.get_oid(), "1.2.840.113549.1.9.3");
    a = b;
    EXPECT_TRUE(a == b);
}
