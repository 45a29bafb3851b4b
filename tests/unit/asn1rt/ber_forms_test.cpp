// The BER forms a received value may take (indefinite lengths, constructed strings, long-form
// lengths, tags of every class and number inside open types) read as the value of their DER form,
// and are refused with the runtime's codes where only definite forms are asked for.
#include <gtest/gtest.h>

#include <memory>

#include "asn1data/asn1data.h"
#include "test_util.h"

using namespace asn1data;

namespace {

// Storage for one value of an item, zeroed.
struct ValueBuffer {
    explicit ValueBuffer(const ASN1_ITEM* it) {
        size_t n = sizeof(void*);
        if (it->itype == ASN1_ITYPE_SEQUENCE || it->itype == ASN1_ITYPE_CHOICE) {
            n = (size_t)it->size;
        } else if (it->itype == ASN1_ITYPE_PRIMITIVE && it->templates == nullptr) {
            n = sizeof(ASN1OBJID);  // the largest primitive form
        }
        words.reset(new std::max_align_t[n / sizeof(std::max_align_t) + 1]());
    }
    void* get() { return words.get(); }
    std::unique_ptr<std::max_align_t[]> words;
};

TEST(Asn1BerForms, ReadAsTheirDerFormAndRefusedWhereOnlyDefiniteFormsAreAsked) {
    struct Case {
        const char* what;
        const char* ber;
        const char* der;  // the same value in DER
        const ASN1_ITEM* (*item)(void);
        int definiteOnly;  // the status with kDefiniteOnly
    } cases[] = {
        {"indefinite SEQUENCE", "3080 0603 2A0304 0500 0000", "3007 0603 2A0304 0500",
         AlgorithmIdentifier_it, ASN_E_INVLEN},
        {"indefinite constructed OCTET STRING", "2480 0402 0102 0401 03 0000", "0403 010203",
         TOctStr_it, ASN_E_INVLEN},
        {"definite constructed OCTET STRING", "2407 0402 0102 0401 03", "0403 010203", TOctStr_it,
         ASN_E_DECFAIL},
        {"long form of a short length", "3081 07 0603 2A0304 0500", "3007 0603 2A0304 0500",
         AlgorithmIdentifier_it, ASN_OK},
        {"length with a leading zero octet", "3082 0007 0603 2A0304 0500", "3007 0603 2A0304 0500",
         AlgorithmIdentifier_it, ASN_OK},
        {"high tag number in an open type", "3008 0603 2A0304 9F1F 00", "3008 0603 2A0304 9F1F 00",
         AlgorithmIdentifier_it, ASN_OK},
        {"open type of another class", "3009 0603 2A0304 A002 0500", "3009 0603 2A0304 A002 0500",
         AlgorithmIdentifier_it, ASN_OK},
        {"indefinite open type", "300B 0603 2A0304 3080 0500 0000",
         "300B 0603 2A0304 3080 0500 0000", AlgorithmIdentifier_it, ASN_E_INVLEN},
        {"empty SEQUENCE OF", "3000", "3000", Extensions_it, ASN_OK},
        {"indefinite SEQUENCE OF", "3080 0000", "3000", Extensions_it, ASN_E_INVLEN},
        {"a serial number", "0201 05", "0201 05", CertificateSerialNumber_it, ASN_OK},
    };
    for (const Case& c : cases) {
        const ASN1_ITEM* it = c.item();
        const asn1test::Bytes ber = asn1test::hex(c.ber);
        const asn1test::Bytes der = asn1test::hex(c.der);
        ASN1CTXT ctxt;
        ASSERT_EQ(rtInitContext(&ctxt), 0);
        ValueBuffer a(it), b(it), c2(it);
        EXPECT_EQ(asn1rt::decodeItemBytes(&ctxt, it, ber.data(), ber.size(), a.get()), ASN_OK)
            << c.what;
        ASSERT_EQ(asn1rt::decodeItemBytes(&ctxt, it, der.data(), der.size(), b.get()), ASN_OK)
            << c.what;
        EXPECT_TRUE(asn1rt::equalItem(it, a.get(), b.get())) << c.what;
        EXPECT_EQ(asn1rt::decodeItemBytes(&ctxt, it, ber.data(), ber.size(), c2.get(),
                                          asn1rt::kDefiniteOnly),
                  c.definiteOnly)
            << c.what;
        rtFreeContext(&ctxt);
    }
}

}  // namespace
