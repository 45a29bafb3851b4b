// The runtime itself: contexts, lists, object identifiers, big-integer texts, characters, times.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "asn1data/pkix.h"
#include "asn1rt/asn1rt.h"
#include "test_util.h"

namespace {

// Follows one context from rtInitContext to the use after rtFreeContext. Release clears the mark
// that rtContextIsInit reads, and a later allocation through the same context then returns null,
// so code that holds a context past its release must expect null from it.
TEST(Asn1Context, AllocationsLiveUntilRelease) {
    ASN1CTXT ctxt;
    ASSERT_EQ(rtInitContext(&ctxt), 0);
    // A request for zero octets still yields a non-null pointer, so a caller can treat null as
    // failure without looking at the size first.
    void* empty = rtMemHeapAlloc(&ctxt, 0);
    EXPECT_NE(empty, nullptr);
    // The first and the last octet are both read, since zeroing that stopped short of the 100000
    // octets would leave the front looking right.
    auto* z = static_cast<unsigned char*>(rtMemHeapAllocZ(&ctxt, 100000));  // own block
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z[0], 0);
    EXPECT_EQ(z[99999], 0);
    // The copy is compared while the context is open, because memory taken from a context ends
    // with it.
    EXPECT_STREQ(rtMemHeapStrDup(&ctxt, "abc"), "abc");
    rtFreeContext(&ctxt);
    EXPECT_FALSE(rtContextIsInit(&ctxt));
    EXPECT_EQ(rtMemHeapAlloc(&ctxt, 1), nullptr);  // released context allocates nothing
    rtFreeContext(&ctxt);                          // twice is harmless
}

// A released context's memory is kept by the thread for the next contexts: what the next ones
// are handed must hold none of the earlier bytes, however many contexts were open at once.
TEST(Asn1Context, MemoryOfAReleasedContextIsWipedBeforeReuse) {
    // Only the first eight octets are given and the other 40 are zero. memcmp covers all 48, so a
    // piece that was wiped differs at the very first octet, 0xC3.
    const unsigned char secret[48] = {0xC3, 0x5A, 0xC3, 0x5A, 0xC3, 0x5A, 0xC3, 0x5A};
    // The counts run from one context to twenty, so the test covers a single block coming back as
    // well as many blocks coming back together.
    for (int open : {1, 3, 20}) {
        std::vector<ASN1CTXT> held(open);
        for (ASN1CTXT& c : held) {
            ASSERT_EQ(rtInitContext(&c), 0);
            // 40 pieces of 48 octets put 1920 octets of the pattern into each context.
            for (int i = 0; i < 40; ++i) {  // most of a block, in small pieces
                ASSERT_NE(rtMemHeapDup(&c, secret, sizeof secret), nullptr);
            }
        }
        // Every context is released before any of them is opened again. Releasing and reopening
        // them one by one would put only one context's memory up for reuse at a time.
        for (ASN1CTXT& c : held) {
            rtFreeContext(&c);
        }
        for (ASN1CTXT& c : held) {
            ASSERT_EQ(rtInitContext(&c), 0);
            for (int i = 0; i < 40; ++i) {
                auto* p = static_cast<unsigned char*>(rtMemHeapAlloc(&c, sizeof secret));
                ASSERT_NE(p, nullptr);
                EXPECT_NE(std::memcmp(p, secret, sizeof secret), 0) << open << " open, piece " << i;
                std::memset(p, 0x11, sizeof secret);  // handed out: the caller may write it all
            }
        }
    }
}

// A list is a pointer that starts null. Appending takes the address of that pointer so that the
// first append can create the list, and the elements come back by index in the order they were
// added.
TEST(Asn1Context, ListsKeepOrder) {
    ASN1CTXT ctxt;
    ASSERT_EQ(rtInitContext(&ctxt), 0);
    ASN1TSeqOfList list = nullptr;
    // Counting a null list is allowed and gives 0, so callers need no check of their own before
    // looping.
    EXPECT_EQ(rtSeqOfCount(list), 0u);
    for (int i = 0; i < 5; ++i) {
        int* e = rtSeqOfAppendNew<int>(&ctxt, &list);
        ASSERT_NE(e, nullptr);
        *e = i;
    }
    ASSERT_EQ(rtSeqOfCount(list), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(*rtSeqOfAt<int>(list, (size_t)i), i);
    }
    // Valid indexes run from 0 to count - 1. With five elements index 5 is one past the end and
    // yields null.
    EXPECT_EQ(rtSeqOfGet(list, 5), nullptr);
}

// Released contexts give their lists back for the next ones on the thread: a list taken again
// starts empty, whether a caller or a decode made it, and holds only what is appended to it then.
TEST(Asn1Context, ListsOfReleasedContextsStartEmptyWhenTakenAgain) {
    // A Name of two relative names with one attribute each: the inner sets take 13 and 21 octets,
    // together 34, which is the 0x22 of the outer length. The counts below, 2 and then 1, follow
    // from this.
    const auto names = asn1test::hex(
        "3022 310B 3009 0603 550406 1302 5255 3113 3011 0603 550403 130A 5465 7374 2043 4120 3120");
    // The first round fills lists, and the later rounds are the ones that can be handed a used
    // list. Elements left in it would raise the counts above 2, 1 or 0, and the round number in
    // the message tells which pass saw it.
    for (int round = 0; round < 3; ++round) {
        ASN1CTXT ctxt;
        ASSERT_EQ(rtInitContext(&ctxt), 0);
        asn1data::ASN1T_Name name{};
        ASSERT_EQ(
            asn1rt::decodeItemBytes(&ctxt, asn1data::Name_it(), names.data(), names.size(), &name),
            0);
        ASSERT_EQ(rtSeqOfCount(name.u.rdnSequence), 2u) << round;
        for (size_t i = 0; i < 2; ++i) {
            // Each element of the outer list is itself a list, and rtSeqOfGet hands it out
            // untyped, hence the cast before it can be counted.
            EXPECT_EQ(rtSeqOfCount(static_cast<ASN1TSeqOfList>(rtSeqOfGet(name.u.rdnSequence, i))),
                      1u)
                << round;
        }
        ASN1TSeqOfList list = nullptr;
        ASSERT_EQ(rtSeqOfInit(&ctxt, &list), 0);
        EXPECT_EQ(rtSeqOfCount(list), 0u) << round;
        // Seven elements are left in the caller's list, so that a later round has something to
        // find if the list were not emptied.
        for (int i = 0; i < 7; ++i) {
            ASSERT_NE(rtSeqOfAppendNew<int>(&ctxt, &list), nullptr);
        }
    }
}
// Each value is built in src and copied into dst, then src is released before anything is
// compared. A copy that still pointed into src would be reading released memory at that point, so
// the order of these steps is what gives the test its meaning.
TEST(Asn1Context, PrimitiveCopiesAreIndependent) {
    ASN1CTXT src;
    ASN1CTXT dst;
    ASSERT_EQ(rtInitContext(&src), 0);
    ASSERT_EQ(rtInitContext(&dst), 0);
    ASN1TDynOctStr o{};
    ASSERT_EQ(rtSetOctStr(&src, &o, "abc", 3), 0);
    ASN1TDynBitStr b{};
    // Nine bits need two octets: eight in 0xF0 and the ninth as the top bit of 0x80. A copy that
    // rounded the length down to 9 / 8 = 1 octet would lose that last bit, which the check of
    // data[1] looks for.
    ASSERT_EQ(rtSetBitStr(&src, &b, "\xF0\x80", 9), 0);
    ASN1TOpenType t{};
    // An open type holds one complete encoded value with its tag and length. Here it is a NULL, 05
    // 00, so the count is two octets though the content is empty.
    ASSERT_EQ(rtSetOpenType(&src, &t, "\x05\x00", 2), 0);
    const char* text = rtMemHeapStrDup(&src, "text");
    ASN1TDynOctStr o2{};
    ASN1TDynBitStr b2{};
    ASN1TOpenType t2{};
    const char* text2 = nullptr;
    ASSERT_EQ(rtCopyOctStr(&dst, &o, &o2), 0);
    ASSERT_EQ(rtCopyBitStr(&dst, &b, &b2), 0);
    ASSERT_EQ(rtCopyOpenType(&dst, &t, &t2), 0);
    ASSERT_EQ(rtCopyCharStr(&dst, text, &text2), 0);
    rtFreeContext(&src);
    EXPECT_EQ(std::string((const char*)o2.data, o2.numocts), "abc");
    EXPECT_EQ(b2.numbits, 9u);
    EXPECT_EQ(b2.data[1], 0x80);
    EXPECT_EQ(t2.numocts, 2u);
    EXPECT_STREQ(text2, "text");
    // The output starts as a non-null text so that the next check proves it was overwritten:
    // copying a null text succeeds and stores null.
    const char* none = "x";
    ASSERT_EQ(rtCopyCharStr(&dst, nullptr, &none), 0);
    EXPECT_EQ(none, nullptr);
}

// A structure of the kind the type library declares, with an OPTIONAL member whose type is a named
// SEQUENCE OF (a list held in a pointer slot).
struct ASN1T_OptionalNames {
    ASN1INT number;
    // Null stands for absent. A list made by rtSeqOfInit with nothing in it stands for present but
    // empty, and the two encode differently.
    ASN1TSeqOfList names;  // [0] GeneralNames OPTIONAL
};
// The explicit tag [0] wraps the whole list. An empty list therefore becomes A0 02 30 00, while a
// null one adds no octets at all.
ASN1_SEQUENCE(OptionalNames) =
    {
        ASN1_EMBED(ASN1T_OptionalNames, number, TInt),
        ASN1_EXP_OPT(ASN1T_OptionalNames, names, asn1data::GeneralNames, 0),
} ASN1_SEQUENCE_END_name(ASN1T_OptionalNames, OptionalNames)

        TEST(Asn1Context, AbsentOptionalNamedListEncodes) {
    // The absent form is just the INTEGER 5 in a SEQUENCE, five octets. The empty form adds four
    // octets for the wrapped list, so the inner length grows from 3 to 7 and the whole value from
    // 5 to 9.
    const asn1test::Bytes absent = asn1test::hex("3003020105");
    const asn1test::Bytes empty = asn1test::hex("3007020105 A0023000");
    ASN1T_OptionalNames value{};
    value.number = 5;
    std::vector<unsigned char> der;
    EXPECT_EQ(asn1rt::encodeToVector(OptionalNames_it(), &value, &der), 5);
    EXPECT_EQ(der, absent);
    ASN1CTXT ctxt;
    ASSERT_EQ(rtInitContext(&ctxt), 0);
    ASN1T_OptionalNames back{};
    // Set to something other than 5, so that the second encoding matches only if decoding really
    // wrote the number.
    back.number = 1;
    ASSERT_EQ(
        asn1rt::decodeItemBytes(&ctxt, OptionalNames_it(), absent.data(), absent.size(), &back), 0);
    EXPECT_EQ(back.names, nullptr);
    // The vector still holds the first encoding. The comparison after this call shows that
    // encodeToVector replaces the contents instead of adding to them.
    EXPECT_EQ(asn1rt::encodeToVector(OptionalNames_it(), &back, &der), 5);
    EXPECT_EQ(der, absent);
    // An empty list is present.
    ASSERT_EQ(rtSeqOfInit(&ctxt, &value.names), 0);
    EXPECT_EQ(asn1rt::encodeToVector(OptionalNames_it(), &value, &der), 9);
    EXPECT_EQ(der, empty);
}

// The runtime reports failure as a negative status, while zero and positive results, often a
// length, are success. The mapping turns both kinds of success into 0, as the 12 shows, and gives
// lack of memory its own code apart from the other errors listed here.
TEST(Asn1Status, MapsToSystemCodes) {
    EXPECT_EQ(rtErrToHResult(0), 0);
    EXPECT_EQ(rtErrToHResult(12), 0);
    // The codes have their top bit set and are negative as signed numbers, so both sides are
    // compared as unsigned 32-bit values.
    EXPECT_EQ((uint32_t)rtErrToHResult(ASN_E_NOMEM), 0x80093106u);
    for (int st : {ASN_E_ENDOFBUF, ASN_E_IDNOTFOU, ASN_E_BADVALUE, ASN_E_TRAILING, ASN_E_CONSVIO,
                   ASN_E_TOODEEP, ASN_E_INVUTF8}) {
        EXPECT_EQ((uint32_t)rtErrToHResult(st), 0x80093101u) << st;
    }
}

// Reading a text checks its form, the size of each arc and the number of arcs. It does not check
// that the first two arcs make an identifier that can be encoded: "7" is accepted here and refused
// later by the encoder.
TEST(Asn1Oid, TextIsReadStrictly) {
    struct Case {
        std::string text;
        bool ok;
        uint32_t numids;
    };
    // The loop adds 128 arcs to the first one, giving 129, one too many. Dropping the leading "1."
    // with substr(2) leaves 128, the longest text that is accepted, so the two rows sit on either
    // side of the limit.
    std::string arcs129 = "1";
    for (int i = 0; i < 128; ++i) {
        arcs129 += ".1";
    }
    // Blanks and tabs around an arc are skipped, but an empty arc, a sign, a letter or a non-ASCII
    // character is refused. The largest arc read from text is 4294967294; 4294967295 is refused in
    // any position, though it fits in 32 bits.
    const Case cases[] = {
        {"1.2.643.2.2.9", true, 6},
        {" 1 .2\t. 3", true, 3},
        {"7", true, 1},
        {"1.2.4294967294", true, 3},
        {"", false, 0},
        {".1.2", false, 0},
        {"1.2.", false, 0},
        {"1..2", false, 0},
        {"1.2a", false, 0},
        {"1.-2", false, 0},
        {"4294967295.1", false, 0},
        {"1.4294967295.1", false, 0},
        {"1.2.4294967295", false, 0},
        {"1.2.99999999999999999999", false, 0},
        {arcs129, false, 0},
        {arcs129.substr(2), true, 128},
        {"1.2\xD0\x90", false, 0},
    };
    for (const Case& c : cases) {
        ASN1OBJID oid{};
        int st = rtOidFromText(c.text.c_str(), &oid);
        EXPECT_EQ(st == 0, c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(oid.numids, c.numids) << c.text;
        }
    }
}

// The result is the length without the terminator. "1.2.840.113549" has 14 characters, so the
// buffer must hold at least 15. An identifier with no arcs gives an empty text and length 0.
TEST(Asn1Oid, ArcsToText) {
    ASN1OBJID oid{4, {1, 2, 840, 113549}};
    char buf[32];
    EXPECT_EQ(rtOidToText(&oid, buf, sizeof(buf)), 14);
    EXPECT_STREQ(buf, "1.2.840.113549");
    EXPECT_EQ(rtOidToText(&oid, buf, 14), ASN_E_BUFOVFLW);  // no room for the terminator
    ASN1OBJID none{};
    EXPECT_EQ(rtOidToText(&none, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "");
}

// Takes each text through rtOidFromText, the encoder and the decoder, and expects the same arcs
// back. All the texts parse; the refusals come from the encoder, which needs at least two arcs and
// limits the first pair.
TEST(Asn1Oid, EncodesOnlyValidIdentifiers) {
    ASN1CTXT ctxt;
    ASSERT_EQ(rtInitContext(&ctxt), 0);
    struct Case {
        const char* text;
        const char* der;  // empty: refused
    };
    // The first two arcs a and b are written as one number, 40 * a + b. For 2.999 that is 1079 = 8
    // * 128 + 55, hence 88 37. For 2.4294967215 it is 4294967295, five octets from 8F to 7F. A
    // first arc of 3, or a second arc of 40 under 1, has no such form.
    const Case cases[] = {
        {"1.2.643.2.2.9", "06062A8503020209"},
        {"2.999.3", "0603883703"},
        {"0.39", "060127"},
        {"1.2.840.113549.1.1.11", "06092A864886F70D01010B"},
        {"2.4294967215", "06058FFFFFFF7F"},
        {"7", ""},
        {"3.1", ""},
        {"1.40", ""},
    };
    for (const Case& c : cases) {
        ASN1OBJID oid{};
        ASSERT_EQ(rtOidFromText(c.text, &oid), 0) << c.text;
        std::vector<unsigned char> der;
        int n = asn1rt::encodeToVector(TObjId_it(), &oid, &der);
        if (*c.der == '\0') {
            EXPECT_LT(n, 0) << c.text;
            continue;
        }
        ASSERT_GT(n, 0) << c.text;
        EXPECT_EQ(der, asn1test::hex(c.der)) << c.text;
        ASN1OBJID back{};
        EXPECT_EQ(asn1rt::decodeItemBytes(&ctxt, TObjId_it(), der.data(), der.size(), &back), 0);
        EXPECT_TRUE(back == oid) << c.text;
    }
}

TEST(Asn1Oid, ContentCodersAreTheItemsOwn) {
    // The content octets alone, for callers that meet an identifier outside a decoded structure:
    // the very octets and arcs the OBJECT IDENTIFIER item writes and reads.
    for (const char* text : {"1.2.643.2.2.9", "2.999.3", "0.39", "2.4294967215",
                             "1.2.840.113549.1.9.16.2.47.1.2.3.4.5.6.7"}) {
        ASN1OBJID oid{};
        ASSERT_EQ(rtOidFromText(text, &oid), 0) << text;
        std::vector<unsigned char> der;
        ASSERT_GT(asn1rt::encodeToVector(TObjId_it(), &oid, &der), 0) << text;
        // kRtMaxOidContent is the size a caller reserves, because rtOidEncode is not told how
        // large the buffer is.
        unsigned char content[kRtMaxOidContent];
        const int n = rtOidEncode(oid, content);
        // With a null buffer rtOidEncode writes nothing and returns the same count, so a caller
        // can ask for the size first.
        ASSERT_EQ(n, rtOidEncode(oid, nullptr)) << text;
        // Two octets are skipped: the tag and a single length octet. That holds because the
        // contents here are well under 128 octets.
        ASSERT_EQ(std::vector<unsigned char>(content, content + n),
                  std::vector<unsigned char>(der.begin() + 2, der.end()))
            << text;
        ASN1OBJID back{};
        ASSERT_EQ(rtOidDecode(content, (size_t)n, &back), ASN_OK) << text;
        EXPECT_TRUE(back == oid) << text;
    }
    ASN1OBJID widest{};
    widest.numids = ASN_K_MAXSUBIDS;
    // The first arc is 2 because under 0 or 1 the second may not pass 39. The first pair then
    // becomes 80 + 4294967295 = 4294967375, which does not fit in 32 bits, so both coders need a
    // wider number for it. The arcs are set directly because rtOidFromText refuses 4294967295.
    widest.subid[0] = 2;
    for (uint32_t i = 1; i < ASN_K_MAXSUBIDS; ++i) {
        widest.subid[i] = 0xFFFFFFFFu;
    }
    unsigned char content[kRtMaxOidContent];
    // The fullest content: ASN_K_MAXSUBIDS - 1 numbers, as the first two arcs share one, and each
    // of them takes five octets of seven bits.
    const int n = rtOidEncode(widest, content);
    ASSERT_GT(n, 0);
    ASN1OBJID back{};
    ASSERT_EQ(rtOidDecode(content, (size_t)n, &back), ASN_OK);
    EXPECT_TRUE(back == widest);
    for (const char* text : {"7", "3.1", "1.40"}) {
        ASN1OBJID oid{};
        ASSERT_EQ(rtOidFromText(text, &oid), 0) << text;
        EXPECT_EQ(rtOidEncode(oid, nullptr), ASN_E_BADVALUE) << text;
    }
}

// Malformed identifiers are refused both as whole values and as bare content, and in either case
// the caller's identifier keeps its old arcs.
TEST(Asn1Oid, MalformedContentIsRefused) {
    ASN1CTXT ctxt;
    ASSERT_EQ(rtInitContext(&ctxt), 0);
    // In turn: no content, a last octet that announces another, a leading 80 that only pads, a
    // number too large for an arc, an octet left over after the value, and a longer arc that
    // breaks off.
    for (const char* h :
         {"0600", "06022A80", "0603802A03", "0606FFFFFFFFFF7F", "06012A00", "0603 2A 90 80"}) {
        auto der = asn1test::hex(h);
        // Filled with 9.9.9 beforehand, so that a decoder writing arcs before it has checked
        // everything would be noticed.
        ASN1OBJID oid{3, {9, 9, 9}};
        EXPECT_LT(asn1rt::decodeItemBytes(&ctxt, TObjId_it(), der.data(), der.size(), &oid), 0)
            << h;
        EXPECT_EQ(oid.numids, 3u) << h;  // untouched
    }
    // The content alone: empty, padded, unfinished, an arc past 32 bits, more arcs than are held.
    std::vector<unsigned char> manyArcs(ASN_K_MAXSUBIDS, 0x01);
    // 2A 90 80 80 80 01 has an arc of five octets, as many as a valid 32-bit arc may take, but its
    // value is 4294967297, so the check must be on the value and not on the octet count. In
    // manyArcs each octet is one number and the first yields two arcs, which makes ASN_K_MAXSUBIDS
    // + 1.
    const std::vector<unsigned char> contents[] = {
        {},
        asn1test::hex("2A80"),
        asn1test::hex("802A03"),
        asn1test::hex("2A9080"),
        asn1test::hex("2A9080808001"),
        asn1test::hex("FFFFFFFFFF7F"),
        manyArcs,
    };
    for (const std::vector<unsigned char>& c : contents) {
        ASN1OBJID oid{3, {9, 9, 9}};
        EXPECT_EQ(rtOidDecode(c.data(), c.size(), &oid), ASN_E_BADVALUE) << c.size();
        EXPECT_EQ(oid.numids, 3u);  // untouched
    }
}

TEST(Asn1BigInt, TextRadixConversions) {
    ASN1CTXT ctxt;
    ASSERT_EQ(rtInitContext(&ctxt), 0);
    unsigned char mag[256];
    ASN1BigInt bi;
    // The number keeps its magnitude in the caller's buffer, so mag has to stay alive as long as
    // bi is used.
    rtBigIntInit(&bi, mag, sizeof(mag));
    // Radix 0 lets the text decide: "0x" means hexadecimal, anything else decimal. That is why
    // "255" below comes out as "FF" and why "12a" is refused.
    ASSERT_EQ(rtBigIntSetStr(&ctxt, &bi, "0x0100", 0), 0);
    EXPECT_EQ(rtBigIntDigitsNum(&bi, 10), 3);
    char buf[64];
    ASSERT_EQ(rtBigIntToString(&ctxt, &bi, 10, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "256");
    ASSERT_EQ(rtBigIntSetStr(&ctxt, &bi, "255", 0), 0);
    ASSERT_EQ(rtBigIntToString(&ctxt, &bi, 16, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "FF");
    // "FF" needs three characters with its terminator, so a buffer of two is reported as too
    // small.
    EXPECT_EQ(rtBigIntToString(&ctxt, &bi, 16, buf, 2), ASN_E_BUFOVFLW);
    // No digits, a prefix without digits, digits outside the radix, a doubled sign, and a sign
    // placed after the prefix.
    for (const char* bad : {"", "0x", "12a", "0xZZ", "--1", "0x-1"}) {
        EXPECT_EQ(rtBigIntSetStr(&ctxt, &bi, bad, 0), ASN_E_BADVALUE) << bad;
    }
}

TEST(Asn1BigInt, NumberLargerThanCapacityIsRefused) {
    ASN1CTXT ctxt;
    ASSERT_EQ(rtInitContext(&ctxt), 0);
    unsigned char mag[4] = {0};
    ASN1BigInt bi;
    rtBigIntInit(&bi, mag, sizeof(mag));
    // 0xFFFFFFFF fills the four octets exactly. The next number, 4294967296, needs a fifth and is
    // refused, so the limit is tested from both sides and in both radixes.
    EXPECT_EQ(rtBigIntSetStr(&ctxt, &bi, "0xFFFFFFFF", 0), 0);
    EXPECT_EQ(rtBigIntSetStr(&ctxt, &bi, "4294967296", 10), ASN_E_TOOBIG);
    // 600 hexadecimal digits make 300 octets, more than the 256 of the buffer below.
    std::string huge = "0x" + std::string(600, 'F');  // more than the usual 256-byte buffer
    unsigned char big[256];
    rtBigIntInit(&bi, big, sizeof(big));
    EXPECT_EQ(rtBigIntSetStr(&ctxt, &bi, huge.c_str(), 0), ASN_E_TOOBIG);
    // Decimal digits do not map onto octets one for one, so this text of 6000 digits checks that
    // the limit also holds while a long decimal number is being converted.
    std::string enormous(6000, '9');
    EXPECT_EQ(rtBigIntSetStr(&ctxt, &bi, enormous.c_str(), 10), ASN_E_TOOBIG);
    // Without a caller buffer the magnitude goes to the context.
    ASN1BigInt dyn;
    // A null buffer with capacity 0 makes the number take its room from the context. The same 300
    // octets that were refused above are then stored, and they stay valid only as long as ctxt
    // does.
    rtBigIntInit(&dyn, nullptr, 0);
    ASSERT_EQ(rtBigIntSetStr(&ctxt, &dyn, huge.c_str(), 0), 0);
    EXPECT_EQ(dyn.numocts, 300u);
}

// Here an integer is held as text giving its content octets in hexadecimal, sign included.
// Encoding shortens it to the fewest octets, and decoding writes it with two upper-case digits for
// each octet.
TEST(Asn1BigInt, IntegerTextEncodesMinimally) {
    ASN1CTXT ctxt;
    ASSERT_EQ(rtInitContext(&ctxt), 0);
    struct Case {
        const char* text;
        const char* der;
        const char* back;
    };
    // "0xFF" is the single octet FF, which is -1, while 255 has to be written "0x00FF". A leading
    // 00 or FF is dropped only if the next octet keeps the sign: FFFF80 shrinks to 80, but 00FF
    // stays. An odd number of digits gains a zero in front, so "0x0AB" becomes 00 AB.
    const Case cases[] = {
        {"0x00", "020100", "0x00"},       {"0x0001", "020101", "0x01"},
        {"0x00FF", "020200FF", "0x00FF"}, {"0xFF", "0201FF", "0xFF"},
        {"0xFFFF80", "020180", "0x80"},   {"0x0AB", "020200AB", "0x00AB"},
        {"0xab", "0201AB", "0xAB"},
    };
    for (const Case& c : cases) {
        // The item's value is the text pointer itself, so the coders are given the address of that
        // pointer.
        const char* text = c.text;
        std::vector<unsigned char> der;
        ASSERT_GT(asn1rt::encodeToVector(TBigInt_it(), &text, &der), 0) << c.text;
        EXPECT_EQ(der, asn1test::hex(c.der)) << c.text;
        const char* back = nullptr;
        ASSERT_EQ(asn1rt::decodeItemBytes(&ctxt, TBigInt_it(), der.data(), der.size(), &back), 0);
        EXPECT_STREQ(back, c.back);
    }
    // The prefix is required here: "12" is refused, although rtBigIntSetStr with radix 0 would
    // read it as decimal.
    for (const char* bad : {"0x", "12", "0xG1"}) {
        std::vector<unsigned char> der;
        EXPECT_LT(asn1rt::encodeToVector(TBigInt_it(), &bad, &der), 0) << bad;
    }
    for (const char* h : {"0200", "02020001", "0202FF80"}) {  // empty and padded integers
        auto der = asn1test::hex(h);
        // A refused integer must leave the caller's pointer as it was, which the last comparison
        // checks.
        const char* v = "0x01";
        EXPECT_LT(asn1rt::decodeItemBytes(&ctxt, TBigInt_it(), der.data(), der.size(), &v), 0);
        EXPECT_STREQ(v, "0x01");
    }
}

TEST(Asn1Text, Utf8AndWideConversions) {
    EXPECT_EQ(rtUTF8CharSize(L'a'), 1);
    EXPECT_EQ(rtUTF8CharSize(0x416), 2);
    EXPECT_EQ(rtUTF8CharSize(0x20AC), 3);
    EXPECT_EQ(rtUTF8CharSize(0x1F600), 4);
    // Surrogate values are not characters of their own, so they have no UTF-8 size and give 0.
    EXPECT_EQ(rtUTF8CharSize(0xD800), 0);
    // One character for each UTF-8 size, 1 + 2 + 3 + 4 = 10 octets. The last needs a wchar_t wider
    // than 16 bits, so one element is one character throughout this test.
    const wchar_t wide[] = {L'T', 0x416, 0x20AC, 0x1F600, 0};
    char utf8[32];
    ASSERT_EQ(rtWCSToUTF8(wide, utf8, sizeof(utf8)), 10);
    EXPECT_EQ(rtUTF8Len(utf8), 4);
    wchar_t back[8];
    ASSERT_EQ(rtUTF8ToWCS(utf8, back, 8), 4);
    EXPECT_EQ(std::wstring(back), std::wstring(wide));
    // Capacities include the terminator: four characters do not fit in four elements, nor ten
    // octets in ten.
    EXPECT_EQ(rtUTF8ToWCS(utf8, back, 4), ASN_E_BUFOVFLW);
    EXPECT_EQ(rtWCSToUTF8(wide, utf8, 10), ASN_E_BUFOVFLW);
    const wchar_t surrogate[] = {0xDC00, 0};
    EXPECT_EQ(rtWCSToUTF8(surrogate, utf8, sizeof(utf8)), ASN_E_BADVALUE);
    // In turn: a two-octet and a three-octet form longer than needed, an encoded surrogate, a
    // value above 10FFFF, a continuation octet with no start, and a sequence cut short. Measuring
    // and converting must refuse the same texts, so both are called.
    for (const char* bad :
         {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80", "\xE2\x82"}) {
        EXPECT_EQ(rtUTF8Len(bad), ASN_E_INVUTF8);
        EXPECT_EQ(rtUTF8ToWCS(bad, back, 8), ASN_E_INVUTF8);
    }
}

// 16-bit texts: a surrogate pair is one character both ways; a lone surrogate is refused.
TEST(Asn1Text, Utf16Conversions) {
    struct Row {
        std::vector<uint16_t> units;
        const char* utf8;  // null: refused
    } rows[] = {
        {{'T', 0x416, 0x20AC}, "T\xD0\x96\xE2\x82\xAC"},
        {{0xD83D, 0xDE00, 'x'}, "\xF0\x9F\x98\x80x"},
        {{}, ""},
        {{0xD83D}, nullptr},
        {{0xDE00, 0xD83D}, nullptr},
        {{'a', 0xDC00, 'b'}, nullptr},
    };
    for (const Row& r : rows) {
        std::string utf8 = "keep";
        int st = rtUTF16ToUTF8(r.units.data(), r.units.size(), &utf8);
        if (r.utf8 == nullptr) {
            EXPECT_EQ(st, ASN_E_BADVALUE);
            EXPECT_EQ(utf8, "keep");
            continue;
        }
        ASSERT_EQ(st, 0);
        EXPECT_EQ(utf8, r.utf8);
        // Filled beforehand to show that the result replaces the old units. This matters most for
        // the empty row, where nothing may remain.
        std::vector<uint16_t> back{1, 2, 3};
        ASSERT_EQ(rtUTF8ToUTF16(utf8.data(), utf8.size(), &back), 0);
        EXPECT_EQ(back, r.units);
    }
    std::vector<uint16_t> units;
    EXPECT_EQ(rtUTF8ToUTF16("\xED\xA0\x80", 3, &units), ASN_E_INVUTF8);
}

// Name texts: each string type's wide form both ways, lenient when reading single-byte types,
// strict to the type's set when writing.
TEST(Asn1Text, WideNameTexts) {
    struct Row {
        int tag;
        const char* content;  // hex
        std::wstring text;
        // The two directions are marked separately because some contents can be read but not
        // written back: "A@" is read as a PrintableString, yet '@' is outside the set that may be
        // written.
        bool reads, writes;  // content -> text, text -> content
    } rows[] = {
        {V_ASN1_UTF8STRING, "D096 78", L"\u0416x", true, true},
        {V_ASN1_BMPSTRING, "0416 0078", L"\u0416x", true, true},
        {V_ASN1_BMPSTRING, "D83D DE00", L"\x1F600", true, false},  // a pair; no BMP form back
        {V_ASN1_BMPSTRING, "D83D 0078", L"", false, false},        // lone surrogate
        {V_ASN1_UNIVERSALSTRING, "0001F600", L"\x1F600", true, true},
        {V_ASN1_UNIVERSALSTRING, "0000D800", L"", false, false},
        {V_ASN1_T61STRING, "E9 41", L"\u00E9A", true, true},   // Latin-1
        {V_ASN1_PRINTABLESTRING, "4140", L"A@", true, false},  // read leniently
        {V_ASN1_IA5STRING, "E9", L"", false, false},
        {V_ASN1_IA5STRING, "61 40", L"a@", true, true},
        {V_ASN1_NUMERICSTRING, "3120 32", L"1 2", true, true},
        {V_ASN1_VISIBLESTRING, "7E", L"~", true, true},
    };
    for (const Row& r : rows) {
        asn1test::Bytes content = asn1test::hex(r.content);
        std::wstring text = L"keep";
        EXPECT_EQ(rtCharStringToWide(r.tag, content.data(), content.size(), &text) == 0, r.reads)
            << r.content;
        if (r.reads) {
            EXPECT_EQ(text, r.text) << r.content;
        }
        // A row without a text has nothing to write, so only its reading is checked.
        if (r.text.empty()) {
            continue;
        }
        std::vector<unsigned char> back;
        EXPECT_EQ(rtWideToCharString(r.tag, r.text.data(), r.text.size(), &back) == 0, r.writes)
            << r.content;
        if (r.writes) {
            EXPECT_EQ(back, content) << r.content;
        }
    }
    // These calls cover refusals that need no matching content: a lone surrogate, a letter among
    // digits, and 0x416, which does not fit the single octet of a T61String. An OCTET STRING is
    // not a character type at all, so its tag gives ASN_E_INVPARAM instead of ASN_E_BADVALUE.
    const wchar_t lone = 0xDC00;
    std::vector<unsigned char> out;
    EXPECT_EQ(rtWideToCharString(V_ASN1_UTF8STRING, &lone, 1, &out), ASN_E_BADVALUE);
    EXPECT_EQ(rtWideToCharString(V_ASN1_NUMERICSTRING, L"1a", 2, &out), ASN_E_BADVALUE);
    EXPECT_EQ(rtWideToCharString(V_ASN1_T61STRING, L"\x416", 1, &out), ASN_E_BADVALUE);
    EXPECT_EQ(rtWideToCharString(V_ASN1_OCTET_STRING, L"a", 1, &out), ASN_E_INVPARAM);
    std::wstring text;
    EXPECT_EQ(rtCharStringToWide(V_ASN1_UTF8STRING, (const unsigned char*)"\xC0\xAF", 2, &text),
              ASN_E_INVUTF8);
}

// Whatever the string type, the program's side of the value is UTF-8 and the item converts it to
// the type's own form. The cases check that conversion both ways, and that text the type cannot
// hold is refused when encoding.
TEST(Asn1Text, CharacterStringForms) {
    ASN1CTXT ctxt;
    ASSERT_EQ(rtInitContext(&ctxt), 0);
    struct Case {
        const ASN1_ITEM* it;
        const char* text;
        const char* der;  // empty: refused
    };
    // The letter D0 96 stays as it is in a UTF8String and becomes 04 16 in a BMPString. The
    // character 1F600 fits the four octets of a UniversalString but not the two of a BMPString, so
    // that case is refused.
    const Case cases[] = {
        {TUTF8Str_it(), "\xD0\x96x", "0C03D09678"},
        {TBMPStr_it(), "\xD0\x96x", "1E0404160078"},
        {TUniversalStr_it(), "\xF0\x9F\x98\x80", "1C040001F600"},
        {TBMPStr_it(), "\xF0\x9F\x98\x80", ""},
        {TPrintableStr_it(), "RU", "13025255"},
        {TPrintableStr_it(), "a@b", ""},
        {TIA5Str_it(), "a@b", "1603614062"},
        {TIA5Str_it(), "\xD0\x96", ""},
        {TNumericStr_it(), "123 4", "120531323320 34"},
        {TNumericStr_it(), "12a", ""},
        {TUTF8Str_it(), "\xC0\xAF", ""},
    };
    for (const Case& c : cases) {
        const char* text = c.text;
        std::vector<unsigned char> der;
        int n = asn1rt::encodeToVector(c.it, &text, &der);
        if (*c.der == '\0') {
            EXPECT_LT(n, 0) << c.it->sname << " " << c.text;
            continue;
        }
        ASSERT_GT(n, 0) << c.it->sname;
        EXPECT_EQ(der, asn1test::hex(c.der)) << c.it->sname;
        const char* back = nullptr;
        ASSERT_EQ(asn1rt::decodeItemBytes(&ctxt, c.it, der.data(), der.size(), &back), 0);
        EXPECT_STREQ(back, c.text);
    }
    // Wire content that is not of the form is refused on decode as well.
    for (const char* h : {"0C02C0AF", "1E03000041", "1E02D800", "130161", "1301 40", "0C0141 00"}) {
        auto der = asn1test::hex(h);
        const char* v = "keep";
        // The item is picked by the tag octet, so each content is judged by the rules of its own
        // type: a form longer than needed, an odd number of BMP octets, a lone surrogate, '@' in a
        // PrintableString, and an octet left over after the value.
        const ASN1_ITEM* it = der[0] == 0x0C   ? TUTF8Str_it()
                              : der[0] == 0x1E ? TBMPStr_it()
                                               : TPrintableStr_it();
        int st = asn1rt::decodeItemBytes(&ctxt, it, der.data(), der.size(), &v);
        // The accepted neighbour of 13 01 40: with the same tag and length, only the character
        // decides. Decoding is strict about '@' here, whereas rtCharStringToWide reads it.
        if (std::string(h) == "130161") {
            EXPECT_EQ(st, 0);  // "a" is printable
            continue;
        }
        EXPECT_LT(st, 0) << h;
        EXPECT_STREQ(v, "keep") << h;
    }
}

// Encoding accepts only a complete time text, while decoding also takes the shorter form without
// seconds and returns it as it came, without filling in zeros.
TEST(Asn1Time, GeneralizedTimeCoderWritesTag24) {
    asn1data::ASN1T_GeneralizedTime t = "20240229235958Z";
    EXPECT_EQ(asn1test::encodeWith<asn1data::ASN1C_GeneralizedTime>(t),
              asn1test::hex("180F3230323430323239323335393538 5A"));
    // Too short, a month 13, a fraction point with no digits, and a null text. Each must yield no
    // octets together with a negative status.
    for (const char* bad : {"2024", "20241332000000Z", "20240229235958.Z", (const char*)nullptr}) {
        asn1data::ASN1T_GeneralizedTime b = bad;
        int st = 0;
        EXPECT_TRUE(asn1test::encodeWith<asn1data::ASN1C_GeneralizedTime>(b, &st).empty());
        EXPECT_LT(st, 0);
    }
    auto der = asn1test::hex("180D32303234303232393233 35395A");  // no seconds: BER allows it
    ASN1BERDecodeBuffer buf(der.data(), der.size());
    asn1data::ASN1T_GeneralizedTime back = nullptr;
    ASSERT_EQ(asn1test::decodeWith<asn1data::ASN1C_GeneralizedTime>(buf, back), 0);
    EXPECT_STREQ(back, "202402292359Z");
}

// Exercises the time classes from both ends: fields set one by one and turned into text, and texts
// parsed into fields.
TEST(Asn1Time, TextsAndFields) {
    ASN1CGeneralizedTime gt;
    ASSERT_EQ(gt.setYear(2024), 0);
    gt.setMonth(2);
    gt.setDay(29);
    gt.setHour(23);
    gt.setMinute(59);
    gt.setSecond(58);
    char buf[32];
    ASSERT_EQ(gt.getText(buf, sizeof(buf)), 15);
    EXPECT_STREQ(buf, "20240229235958Z");
    // The fraction is in thousandths, and its trailing zeros are not written: 120 becomes ".12".
    // The text is then 14 digits, three characters of fraction and the Z, 18 in all.
    gt.setFraction(120);
    ASSERT_GT(gt.getText(buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "20240229235958.12Z");
    EXPECT_EQ(gt.getTextLength(), 18u);
    ASN1CUTCTime ut;
    // A UTCTime has two digits for the year and covers 1950 to 2049, so 49 is read as 2049 and 50
    // as 1950, and 2050 cannot be set.
    EXPECT_EQ(ut.setYear(2050), ASN_E_BADVALUE);
    EXPECT_EQ(ut.parseString("491231235959Z"), 0);
    EXPECT_EQ(ut.getYear(), 2049);
    EXPECT_EQ(ut.parseString("500101000000Z"), 0);
    EXPECT_EQ(ut.getYear(), 1950);
    ASN1CGeneralizedTime parsed;
    EXPECT_EQ(parsed.parseString("20240229235958.12Z"), 0);
    EXPECT_EQ(parsed.getFraction(), 120);
    // A month 13, a single digit for the seconds, a fraction ending in zero, no Z, an offset
    // instead of Z, and no time at all. The parser takes only the form that getText writes.
    for (const char* bad : {"20241301000000Z", "2024022923595Z", "20240229235958.10Z",
                            "20240229235958", "20240229235958+0300", "x"}) {
        EXPECT_LT(parsed.parseString(bad), 0) << bad;
    }
    ASN1CTime empty(false);
    EXPECT_EQ(empty.getTextLength(), 0u);
    // A day the month does not have gives no text.
    ASN1CGeneralizedTime april;
    // Each field is within its own range; only day and month together are wrong. Asking for the
    // text reports that as ASN_E_BADVALUE, and the length is then 0.
    april.setYear(2023);
    april.setMonth(4);
    april.setDay(31);
    april.setHour(0);
    april.setMinute(0);
    april.setSecond(0);
    EXPECT_EQ(april.getText(buf, sizeof(buf)), ASN_E_BADVALUE);
    EXPECT_EQ(april.getTextLength(), 0u);
}

// Days are checked against their month (leap years of the Gregorian calendar), and a second 60
// only ends a minute 59 (a leap second), when a time text is decoded, encoded or parsed.
TEST(Asn1Time, CalendarFieldsMustExist) {
    struct Row {
        const char* text;
        bool utc;
        bool valid;
    };
    // 2000 is a leap year because 400 divides it, while 2100 is not, being divisible by 100 only.
    // Second 60 is accepted after 23:59 but not after 12:00, and second 61 is refused even there.
    const Row rows[] = {
        {"20240229000000Z", false, true},  {"20000229000000Z", false, true},
        {"20230229000000Z", false, false}, {"21000229000000Z", false, false},
        {"20230431000000Z", false, false}, {"20231231235959Z", false, true},
        {"240229000000Z", true, true},     {"230229000000Z", true, false},
        {"230631000000Z", true, false},    {"20161231235960Z", false, true},
        {"20161231120060Z", false, false}, {"161231235961Z", true, false},
    };
    for (const Row& r : rows) {
        const ASN1_ITEM* it = r.utc ? TUTCTime_it() : TGenTime_it();
        // The value is put together by hand: the tag, 0x17 for UTCTime or 0x18 for
        // GeneralizedTime, then one length octet, which is enough for texts of 13 or 15
        // characters.
        asn1test::Bytes der = {(unsigned char)(r.utc ? 0x17 : 0x18),
                               (unsigned char)std::strlen(r.text)};
        der.insert(der.end(), r.text, r.text + std::strlen(r.text));
        ASN1CTXT ctxt;
        ASSERT_EQ(rtInitContext(&ctxt), 0);
        const char* decoded = "keep";
        EXPECT_EQ(asn1rt::decodeItemBytes(&ctxt, it, der.data(), der.size(), &decoded) == 0,
                  r.valid)
            << r.text;
        std::vector<unsigned char> encoded;
        const char* text = r.text;
        EXPECT_EQ(asn1rt::encodeToVector(it, &text, &encoded) > 0, r.valid) << r.text;
        // The same text goes through decoding, encoding and parsing, and all three must agree with
        // the row. A change to the calendar rules in one of them alone fails here.
        ASN1CTime parsed(r.utc, false);
        EXPECT_EQ(parsed.parseString(r.text) == 0, r.valid) << r.text;
    }
}

// Time texts as FILETIME counts, against the C library's own calendar (timegm).
TEST(Asn1Time, CountsOfHundredNanoseconds) {
    // Gives the expected count on its own, without the runtime. timegm returns seconds from 1970,
    // which become units of 100 ns; the constant is the distance from 1601 to 1970 in those units.
    // The sum is signed because timegm is negative for dates such as 1950, and only the total is
    // made unsigned.
    auto ticksOf = [](int y, int mo, int d, int h, int mi, int s, uint64_t frac) {
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
        return (uint64_t)((int64_t)timegm(&tm) * 10000000 + 116444736000000000LL) + frac;
    };
    struct Row {
        const char* text;
        bool utc;
        bool ok;
        uint64_t ticks;
    };
    // Missing seconds count as 0. A fraction is read to seven digits and the rest is dropped, so
    // .123456789 gives 1234567, while .5 gives 5000000. The leap second 23:59:60 counts as the
    // first second of the next day. Counting starts at 1601, which is 0, so a time in 1600 is
    // refused.
    const Row rows[] = {
        {"250101000000Z", true, true, ticksOf(2025, 1, 1, 0, 0, 0, 0)},
        {"491231235959Z", true, true, ticksOf(2049, 12, 31, 23, 59, 59, 0)},
        {"500101000000Z", true, true, ticksOf(1950, 1, 1, 0, 0, 0, 0)},
        {"2501011230Z", true, true, ticksOf(2025, 1, 1, 12, 30, 0, 0)},
        {"20250101000000.1234567Z", false, true, ticksOf(2025, 1, 1, 0, 0, 0, 1234567)},
        {"20250101000000.123456789Z", false, true, ticksOf(2025, 1, 1, 0, 0, 0, 1234567)},
        {"20240229120000.5Z", false, true, ticksOf(2024, 2, 29, 12, 0, 0, 5000000)},
        {"20161231235960Z", false, true, ticksOf(2017, 1, 1, 0, 0, 0, 0)},
        {"16010101000000Z", false, true, 0},
        {"16001231235959Z", false, false, 0},
        {"20250229000000Z", false, false, 0},
        {"250101000000+0300", true, false, 0},
        {"20250101000000", false, false, 0},
        {"20250101000000.Z", false, false, 0},
        {"2501010000", true, false, 0},
    };
    for (const Row& r : rows) {
        // The starting value 42 shows that a refused text leaves the output alone.
        uint64_t ticks = 42;
        EXPECT_EQ(rtTimeTextToTicks(r.text, r.utc, &ticks) == ASN_OK, r.ok) << r.text;
        EXPECT_EQ(ticks, r.ok ? r.ticks : 42u) << r.text;
    }
    // Back to DER texts of the whole second; UTCTime holds 1950-2049 only.
    struct Back {
        uint64_t ticks;
        bool utc;
        const char* text;  // null: refused
    };
    // The fraction is cut off, not rounded: 9999999 units past midnight still give 00:00:00. The
    // UTCTime rows lie on both sides of its range, and the largest count falls in a year of more
    // than four digits, which the text cannot hold.
    const Back back[] = {
        {ticksOf(2025, 1, 1, 0, 0, 0, 9999999), true, "250101000000Z"},
        {ticksOf(2025, 1, 1, 0, 0, 0, 9999999), false, "20250101000000Z"},
        {ticksOf(1950, 1, 1, 0, 0, 0, 0), true, "500101000000Z"},
        {ticksOf(1949, 12, 31, 23, 59, 59, 0), true, nullptr},
        {ticksOf(2050, 1, 1, 0, 0, 0, 0), true, nullptr},
        {ticksOf(2050, 1, 1, 0, 0, 0, 0), false, "20500101000000Z"},
        {0, false, "16010101000000Z"},
        {UINT64_MAX, false, nullptr},
    };
    for (const Back& b : back) {
        char buf[32];
        int n = rtTicksToTimeText(b.ticks, b.utc, buf, sizeof(buf));
        if (b.text == nullptr) {
            EXPECT_EQ(n, ASN_E_BADVALUE) << b.ticks;
            continue;
        }
        ASSERT_EQ(n, (int)std::strlen(b.text)) << b.text;
        EXPECT_STREQ(buf, b.text);
        // A buffer of exactly n characters has no room for the terminator and must be refused.
        EXPECT_EQ(rtTicksToTimeText(b.ticks, b.utc, buf, (size_t)n), ASN_E_BUFOVFLW) << b.text;
    }
}

// rtReadTLV measures one complete value at the start of the buffer. For an indefinite length it
// has to walk the nested values to the matching end-of-contents, and so it needs a limit on depth.
TEST(Asn1Tlv, ReadsOneValueWithBoundedNesting) {
    ASN1TagInfo info;
    // The FF after the value is not part of it: the total is 2 + 3 = 5 octets, and what follows is
    // left to the caller.
    auto def = asn1test::hex("3003020101FF");
    ASSERT_EQ(rtReadTLV(def.data(), def.size(), &info), 0);
    EXPECT_EQ(info.totalLength, 5u);
    // Two nested indefinite lengths around an INTEGER. The total covers both headers, the content
    // and both end marks: 2 + 2 + 3 + 2 + 2 = 11 octets.
    auto indef = asn1test::hex("3080 3080 0201 01 0000 0000");
    ASSERT_EQ(rtReadTLV(indef.data(), indef.size(), &info), 0);
    EXPECT_TRUE(info.indefinite);
    EXPECT_EQ(info.totalLength, indef.size());
    auto open = asn1test::hex("3080 0201 01");
    EXPECT_EQ(rtReadTLV(open.data(), open.size(), &info), ASN_E_ENDOFBUF);
    // A primitive value has no inner values to walk, so an indefinite length is not allowed for
    // it, even with the end mark present.
    auto primIndef = asn1test::hex("0480 0000");
    EXPECT_EQ(rtReadTLV(primIndef.data(), primIndef.size(), &info), ASN_E_INVLEN);
    std::vector<unsigned char> deep;
    // Forty levels, each of them properly closed by the second loop, so depth is the only reason
    // left to refuse the value.
    for (int i = 0; i < 40; ++i) {
        deep.push_back(0x30);
        deep.push_back(0x80);
    }
    for (int i = 0; i < 40; ++i) {
        deep.push_back(0);
        deep.push_back(0);
    }
    EXPECT_EQ(rtReadTLV(deep.data(), deep.size(), &info), ASN_E_TOODEEP);
    // The first length octet announces five more, which is over the four that the reader takes.
    auto longLen = asn1test::hex("3085FFFFFFFFFF");
    EXPECT_EQ(rtReadTLV(longLen.data(), longLen.size(), &info), ASN_E_INVLEN);
    // Tag numbers below 31 have only the short form; 31 and above only the long one.
    auto longTag = asn1test::hex("BF0500");
    EXPECT_EQ(rtReadTLV(longTag.data(), longTag.size(), &info), ASN_E_BADVALUE);
    ASN1CTXT ctxt;
    ASSERT_EQ(rtInitContext(&ctxt), 0);
    ASN1TOpenType t{};
    EXPECT_EQ(rtSetOpenType(&ctxt, &t, longTag.data(), longTag.size()), ASN_E_BADVALUE);
    // End-of-contents only closes an indefinite length: as a value it would end its parent.
    // (The fuzz target found 20 00 as AlgorithmIdentifier parameters in a TimeStampReq: it
    // decoded, and its re-encoding did not.)
    for (const char* h : {"0000", "2000"}) {
        // Both the primitive and the constructed form of the end mark are tried, against the
        // reader, the setter and the open type item, so that none of them lets it through as a
        // value.
        auto eoc = asn1test::hex(h);
        EXPECT_EQ(rtReadTLV(eoc.data(), eoc.size(), &info), ASN_E_BADVALUE) << h;
        EXPECT_EQ(rtSetOpenType(&ctxt, &t, eoc.data(), eoc.size()), ASN_E_BADVALUE) << h;
        EXPECT_LT(asn1rt::decodeItemBytes(&ctxt, TOpenType_it(), eoc.data(), eoc.size(), &t), 0)
            << h;
    }
    auto alg = asn1test::hex("300F 0609608648016503040201 2000");
    asn1data::ASN1T_AlgorithmIdentifier algId{};
    EXPECT_LT(asn1rt::decodeItemBytes(&ctxt, asn1data::AlgorithmIdentifier_it(), alg.data(),
                                      alg.size(), &algId),
              0);
    // 31 is the lowest number in the long form: BF, 1F and a zero length make a header of three
    // octets and no content.
    auto highTag = asn1test::hex("BF1F00");
    ASSERT_EQ(rtReadTLV(highTag.data(), highTag.size(), &info), 0);
    EXPECT_EQ(info.tag, 31);
    EXPECT_EQ(info.totalLength, 3u);
}

// Every length a caller writes comes from here: the shortest form, read back by the one reader.
TEST(Asn1Tlv, WritesTheShortestLength) {
    struct Row {
        size_t length;
        const char* header;  // tag 04 and the length octets
    };
    // Each length stands next to a point where the form grows. Up to 0x7F the length is its own
    // octet; from 0x80 a first octet of 81, 82 and so on says how many follow, as in 82 01 00 for
    // 0x100.
    std::vector<Row> rows = {{0, "0400"},
                             {0x7F, "047F"},
                             {0x80, "048180"},
                             {0xFF, "0481FF"},
                             {0x100, "04820100"},
                             {0xFFFF, "0482FFFF"},
                             {0x10000, "0483010000"},
                             {0xFFFFFFu, "0483FFFFFF"},
                             {0x1000000u, "048401000000"}};
    // A length of 2^32 exists only where size_t has 64 bits. It takes five length octets, so the
    // writer can produce it but the reader refuses it.
    if (sizeof(size_t) == 8) {
        rows.push_back({(size_t)0x100000000ull, "04850100000000"});
    }
    for (const Row& r : rows) {
        const auto want = asn1test::hex(r.header);
        unsigned char header[kRtMaxDerHeader];
        ASSERT_EQ(rtWriteDerHeader(0x04, r.length, header), want.size()) << r.header;
        EXPECT_EQ(std::vector<unsigned char>(header, header + want.size()), want) << r.header;
        // rtDerLengthSize counts the length octets without the tag, hence one less than the whole
        // header.
        EXPECT_EQ(rtDerLengthSize(r.length), want.size() - 1) << r.header;
        // The vector starts with one octet so that the comparison, which begins after it, shows
        // the header being added at the end and not written over the front.
        std::vector<unsigned char> appended{0xAA};
        rtAppendDerHeader(0x04, r.length, appended);
        EXPECT_EQ(std::vector<unsigned char>(appended.begin() + 1, appended.end()), want);
        ASN1TagInfo info{};
        if (want.size() <= 6) {  // lengths the reader takes (at most four length octets)
            // rtPeekHeader reads the header without asking for the content, so a length of
            // 0xFFFFFF can be checked with no such buffer behind it.
            ASSERT_EQ(rtPeekHeader(header, want.size(), &info), 0) << r.header;
            EXPECT_EQ(info.contentLength, r.length) << r.header;
            EXPECT_EQ(info.headerLength, want.size()) << r.header;
        } else {
            EXPECT_EQ(rtPeekHeader(header, want.size(), &info), ASN_E_INVLEN) << r.header;
        }
    }
    std::vector<unsigned char> value;
    // 0x80 octets are the smallest content that needs the long form, so the value must begin with
    // 04 81 80. The temporary vector lives until the call has returned, which keeps its data
    // pointer valid.
    ASSERT_EQ(
        rtWritePrimitiveTLV(4, asn1test::hex(std::string(0x80 * 2, 'A')).data(), 0x80, &value), 0);
    EXPECT_EQ(std::vector<unsigned char>(value.begin(), value.begin() + 3),
              asn1test::hex("048180"));
}

// The header readers: what each refuses, and that the DER reader refuses exactly what a DER
// writer never writes (an indefinite or longer-than-needed length).
TEST(Asn1Tlv, HeaderReadersKeepTheirRules) {
    struct Row {
        const char* bytes;
        int header;  // rtReadHeader
        int der;     // rtReadDerHeader
        int peek;    // rtPeekHeader
        // The two lengths are compared only if a reader succeeds; in rows that all three refuse
        // they are just 0.
        size_t headerLength;
        size_t contentLength;
    };
    const std::string long80 = std::string(0x80 * 2, '0');
    // In 30 05 02 the content is cut short, which the peek reader lets pass and the others do not.
    // 81 03 and 82 00 03 are longer than needed for 3, so only the DER reader refuses them. Five
    // length octets are refused by all three even where the value is small, and 9F 81 00 is a tag
    // number of 128 in two octets.
    const std::vector<Row> rows = {
        {"3003020105", 0, 0, 0, 2, 3},
        {"300502", ASN_E_ENDOFBUF, ASN_E_ENDOFBUF, 0, 2, 5},
        {"3081030201 05", 0, ASN_E_INVLEN, 0, 3, 3},
        {"30820003020105", 0, ASN_E_INVLEN, 0, 4, 3},
        {"3080020105 0000", 0, ASN_E_INVLEN, 0, 2, 0},
        {"0480 0000", ASN_E_INVLEN, ASN_E_INVLEN, ASN_E_INVLEN, 0, 0},
        {"308500000000 03", ASN_E_INVLEN, ASN_E_INVLEN, ASN_E_INVLEN, 0, 0},
        {"3081", ASN_E_ENDOFBUF, ASN_E_ENDOFBUF, ASN_E_ENDOFBUF, 0, 0},
        {"30", ASN_E_ENDOFBUF, ASN_E_ENDOFBUF, ASN_E_ENDOFBUF, 0, 0},
        {"0000", ASN_E_BADVALUE, ASN_E_BADVALUE, ASN_E_BADVALUE, 0, 0},
        {"9F1F0100", 0, 0, 0, 3, 1},
        {"9F1F810100", 0, ASN_E_INVLEN, 0, 4, 1},
        {"9F20810100", 0, ASN_E_INVLEN, 0, 4, 1},
        {"9F81000100", 0, 0, 0, 4, 1},
    };
    for (const Row& r : rows) {
        const auto bytes = asn1test::hex(r.bytes);
        for (int which = 0; which < 3; ++which) {
            ASN1TagInfo info{};
            int st = which == 0   ? rtReadHeader(bytes.data(), bytes.size(), &info)
                     : which == 1 ? rtReadDerHeader(bytes.data(), bytes.size(), &info)
                                  : rtPeekHeader(bytes.data(), bytes.size(), &info);
            const int want = which == 0 ? r.header : which == 1 ? r.der : r.peek;
            EXPECT_EQ(st, want) << r.bytes << " reader " << which;
            if (st == 0) {
                EXPECT_EQ(info.headerLength, r.headerLength) << r.bytes << " reader " << which;
                EXPECT_EQ(info.contentLength, r.contentLength) << r.bytes << " reader " << which;
                // An indefinite length has no known end at this point, so the header readers
                // report a total of 0 for it, unlike rtReadTLV, which walks to the end.
                EXPECT_EQ(info.totalLength, info.indefinite ? 0 : r.headerLength + r.contentLength)
                    << r.bytes;
            }
        }
    }
    // The counterpart to the refused 81 03: a content of 128 octets really needs 81 80, so the DER
    // reader accepts it.
    auto minimal = asn1test::hex("308180" + long80);
    ASN1TagInfo info{};
    ASSERT_EQ(rtReadDerHeader(minimal.data(), minimal.size(), &info), 0);
    EXPECT_EQ(info.contentLength, 0x80u);
    EXPECT_EQ(rtReadHeader(nullptr, 2, &info), ASN_E_INVPARAM);
}

// rtReadHeader reads the usual forms in place and hands the rest to the full reader, which
// rtPeekHeader still uses alone: over every first two octets, length octets of each form and
// buffers cut at every size, both give the same status and the same fields.
TEST(Asn1Tlv, TheHeaderReadInPlaceIsTheFullReadersHeader) {
    const std::vector<std::vector<unsigned char>> tails = {{},
                                                           {0x00},
                                                           {0x01},
                                                           {0x80},
                                                           {0x00, 0x05},
                                                           {0x01, 0x00},
                                                           {0x00, 0x81},
                                                           {0x00, 0x00, 0x00, 0x03},
                                                           {0xFF, 0xFF, 0xFF, 0xFF}};
    // The sizes 0 to 8 cut the buffer inside and just after the headers. 130 is a two-octet header
    // with 128 octets of content, and 400 is the whole buffer.
    const size_t cuts[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 130, 400};
    // Some 6.5 million combinations are compared, so only the first difference is kept, as text,
    // and a single check at the end reports it.
    std::string firstDifference;
    for (int b0 = 0; b0 < 256; ++b0) {
        for (int b1 = 0; b1 < 256; ++b1) {
            for (const auto& tail : tails) {
                // Octets after the tail are 0x01, so a tag or length that runs past the tail still
                // reads defined values.
                std::vector<unsigned char> bytes(400, 0x01);
                bytes[0] = static_cast<unsigned char>(b0);
                bytes[1] = static_cast<unsigned char>(b1);
                std::copy(tail.begin(), tail.end(), bytes.begin() + 2);
                for (size_t cut : cuts) {
                    ASN1TagInfo read{}, peek{};
                    const int st = rtReadHeader(bytes.data(), cut, &read);
                    int want = rtPeekHeader(bytes.data(), cut, &peek);
                    // rtPeekHeader does not check that the content is there, while rtReadHeader
                    // does, so that one rule is added to the expected status. The subtraction
                    // cannot wrap, because a header that was read lies within the cut. An
                    // indefinite length gives no count to check.
                    if (want == 0 && !peek.indefinite &&
                        peek.contentLength > cut - peek.headerLength) {
                        want = ASN_E_ENDOFBUF;
                    }
                    // The fields are compared only after success, since neither reader is expected
                    // to fill them in the same way when it fails.
                    const bool same =
                        st == want &&
                        (st != 0 || (read.tagClass == peek.tagClass && read.tag == peek.tag &&
                                     read.constructed == peek.constructed &&
                                     read.indefinite == peek.indefinite &&
                                     read.headerLength == peek.headerLength &&
                                     read.contentLength == peek.contentLength &&
                                     read.totalLength == peek.totalLength));
                    if (!same && firstDifference.empty()) {
                        char text[64];
                        std::snprintf(text, sizeof(text), "%02X %02X %02X %02X cut %zu", b0, b1,
                                      bytes[2], bytes[3], cut);
                        firstDifference = text;
                    }
                }
            }
        }
    }
    EXPECT_EQ(firstDifference, "");
}

}  // namespace
