// The document: XML or Base64 input, the outer form kept on output, restricted parsing.
#include <libxml/globals.h>
#include <libxml/parser.h>

#include "xades/xml/xml_stream.h"
#include "xades_test_util.h"

using namespace xades_test;

namespace {

// The attribute value holds a double quote and the text a two-byte UTF-8 character, so an export
// that gets quoting or encoding wrong differs from libxml2's own.
const char kPlain[] = "<?xml version=\"1.0\"?>\n<a xmlns=\"urn:x\" q='\"'><b>t\xC3\xA9xt</b></a>\n";

struct ImportCase {
    const char* name;
    // A std::string keeps its length, which the test passes on, so the input need not end at a
    // zero byte.
    std::string input;
    HRESULT hr;
    // The expected answer of IsBase64Content, which is checked for failed imports too: text that
    // decodes but is not XML still counts as Base64.
    bool base64;
};

}  // namespace

TEST(XmlDocument, ImportFormsAndTheOuterFormOfExport) {
    // In the case with line breaks the two lines decode to the start tag and the end tag of one
    // element, so the decoder has to skip the break and join both parts before parsing.
    const ImportCase cases[] = {
        {"plain XML", kPlain, S_OK, false},
        {"Base64 of XML", base64(kPlain), S_OK, true},
        {"Base64 with line breaks", "PGE+\r\nPC9hPg==", S_OK, true},
        {"Base64 of text that is not XML", base64("not xml at all"), XML_E_PARSE, true},
        {"neither", "<a><b></a>", XML_E_PARSE, false},
        {"empty", "", XML_E_PARSE, false},
        {"entity-free DOCTYPE", "<!DOCTYPE a><a/>", S_OK, false},
        {"leading comment", "<!-- c --><a/>", S_OK, false},
    };
    for (const ImportCase& c : cases) {
        SCOPED_TRACE(c.name);
        CXMLDocPtrEx doc;
        EXPECT_EQ(doc.Import(Trovane::CBlob(reinterpret_cast<const unsigned char*>(c.input.data()),
                                            c.input.size())),
                  c.hr);
        EXPECT_EQ(doc.IsBase64Content(), c.base64);
        if (c.hr != S_OK) {
            EXPECT_EQ(doc.GetRootElement(), nullptr);
            // The string is filled beforehand to show that a failed export empties it rather than
            // leaving old text that could pass for a result.
            ATL::CStringA out("kept?");
            EXPECT_NE(doc.Export(out), S_OK);
            EXPECT_EQ(out.GetLength(), 0);
            continue;
        }
        std::string out = text_of(doc);
        // Exported in the form it came in: Base64 decodes to XML, plain XML is XML.
        CXMLDocPtrEx again;
        // The import runs on the exported text with its explicit length, so the outer form is
        // detected afresh and does not come from the first object.
        ASSERT_EQ(again.Import(ATL::CStringA(out.c_str(), static_cast<int>(out.size()))), S_OK);
        EXPECT_EQ(again.IsBase64Content(), c.base64);
        EXPECT_EQ(out[0] == '<', !c.base64);
    }
}

namespace {

// Serialises with libxml2 itself, as the yardstick for the exports. The string is built from the
// returned size because UTF-16 output contains zero bytes, and the buffer belongs to libxml2's
// allocator, hence xmlFree.
std::string dump_of(xmlDocPtr doc) {
    xmlChar* dump = nullptr;
    int size = 0;
    xmlDocDumpMemory(doc, &dump, &size);
    std::string text(reinterpret_cast<char*>(dump), static_cast<size_t>(size));
    xmlFree(dump);
    return text;
}

// A document of about `bytes` bytes: items with attributes, short and long text, a comment, a
// CDATA section and an empty element each.
std::string large_document(size_t bytes) {
    std::string items;
    // The limit is compared with the items alone and checked before an item is added, so the
    // result runs over it by up to one item plus the declaration and the root tags.
    for (size_t i = 0; items.size() < bytes; ++i) {
        items += "<item n=\"" + std::to_string(i) + "\" q='a&amp;b'>text of item " +
                 std::to_string(i) + "<!-- c --><![CDATA[<x>]]><e></e><f/></item>\n";
    }
    return "<?xml version=\"1.0\"?>\n<doc xmlns=\"urn:d\">" + items + "</doc>";
}

struct SerialisationCase {
    const char* name;
    std::string input;
};

}  // namespace

// The document is parsed as libxml2 parses it from memory in one piece, and every export form
// gives exactly what xmlDocDumpMemory gives, in the document's own encoding, whatever the size.
TEST(XmlDocument, ParseAndExportMatchLibxml2InEveryEncodingAndSize) {
    // Little-endian UTF-16: the mark FF FE, then two bytes a character, low byte first, so 18 04
    // is U+0418. The last written zero is the high half of the closing bracket; the terminator the
    // compiler adds after it is cut off below by sizeof minus one.
    const char utf16[] = "\xFF\xFE<\0r\0>\0\x18\x04<\0/\0r\0>\0";
    const SerialisationCase cases[] = {
        {"UTF-8 with declaration, namespaces and quotes", kPlain},
        {"no declaration", "<a b='1'>x</a>"},
        {"ISO-8859-1",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r a=\"\xE9\">\xE9t\xE9</r>"},
        {"windows-1251", "<?xml version=\"1.0\" encoding=\"windows-1251\"?><r>\xC8\xEC\xFF</r>"},
        {"UTF-16 with byte-order mark", std::string(utf16, sizeof utf16 - 1)},
        {"DOCTYPE, comment and processing instruction around the root",
         "<!DOCTYPE r><!-- before --><?pi data?><r><![CDATA[a<b]]><e></e></r><!-- after -->"},
        {"character references and white space",
         "<r a=\"&#10;&#9;x\">&#xE9;&lt;&gt;&amp; \r\n <s>  </s></r>"},
        {"nested deeper than the tree is freed, with prefixes, namespaces and mixed content",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!--p--><s:E xmlns:s=\"urn:s\" a=\"1\">t"
         "<s:B><x:C xmlns:x=\"urn:x\" x:a=\"&quot;\"><D><E><F><G>\xC3\xA9</G><G/></F></E>"
         "</D>tail<!--c--><?p i?></x:C></s:B><H xmlns=\"urn:h\"><I/></H></s:E><?after x?><!--z-->"},
        {"root with text only", "<r>only text &amp; more</r>"},
        {"empty root", "<r a='1'/>"},
        {"larger than the parser's reads and the export's blocks", large_document(3 << 20)},
    };
    for (const SerialisationCase& c : cases) {
        SCOPED_TRACE(c.name);
        CXMLDocPtrEx doc;
        // ASSERT ends the whole test at the first case that does not import, since the comparisons
        // below need a tree.
        ASSERT_EQ(doc.Import(reinterpret_cast<const BYTE*>(c.input.data()),
                             static_cast<DWORD>(c.input.size())),
                  S_OK);
        // The reference is parsed with network access off and no other option, so entity and blank
        // handling are libxml2's defaults and a difference in the tree comes from Import.
        xmlDocPtr reference = xmlReadMemory(c.input.data(), static_cast<int>(c.input.size()),
                                            nullptr, nullptr, XML_PARSE_NONET);
        ASSERT_NE(reference, nullptr);
        const std::string expected = dump_of(reference);
        xmlFreeDoc(reference);
        // The strings are compared inside EXPECT_TRUE so that a failure prints a short message;
        // EXPECT_EQ would print both texts, more than 3 MB each in the last case.
        EXPECT_TRUE(dump_of(doc.GetHandle()) == expected) << "the parsed tree differs";

        // Export allocates both the structure and its bytes, and the caller owns them: the bytes
        // go with delete[] and the structure with delete, in that order, because the pointer to
        // the bytes is inside the structure.
        PCRYPT_DATA_BLOB blob = nullptr;
        ASSERT_EQ(doc.Export(&blob), S_OK);
        ASSERT_NE(blob, nullptr);
        EXPECT_TRUE(std::string(reinterpret_cast<char*>(blob->pbData), blob->cbData) == expected);
        delete[] blob->pbData;
        delete blob;
        EXPECT_TRUE(text_of(doc) == expected);
        CXmlText text;
        ASSERT_EQ(doc.Export(text), S_OK);
        // CopyTo is given no length, so the target must already have Size() bytes.
        std::string copied(text.Size(), '\0');
        text.CopyTo(&copied[0]);
        EXPECT_TRUE(copied == expected);

        // Written while the tree is freed, with the empty-tag default as it is and reversed.
        for (int noEmpty : {0, 1}) {
            // A new document is imported for both passes because ExportAndFree consumes the tree.
            CXMLDocPtrEx freed;
            ASSERT_EQ(freed.Import(reinterpret_cast<const BYTE*>(c.input.data()),
                                   static_cast<DWORD>(c.input.size())),
                      S_OK);
            // xmlSaveNoEmptyTags is a global of libxml2: when it is not zero, an empty element is
            // written as a start tag and an end tag instead of one short tag. The old value is
            // kept because other tests share it.
            const int oldNoEmpty = xmlSaveNoEmptyTags;
            xmlSaveNoEmptyTags = noEmpty;
            // The expected text has to be taken before the export frees the tree, and under the
            // same setting of the global.
            const std::string expectedHere = dump_of(freed.GetHandle());
            CXmlText freeing;
            HRESULT hr = freed.ExportAndFree(freeing);
            // Restored before the result is asserted: a failing ASSERT returns from the test and
            // would leave the changed setting to the tests that follow.
            xmlSaveNoEmptyTags = oldNoEmpty;
            ASSERT_EQ(hr, S_OK);
            EXPECT_EQ(freed.GetHandle(), nullptr);
            std::string written(freeing.Size(), '\0');
            freeing.CopyTo(&written[0]);
            // The message is limited to the first 400 characters, since one of the documents is
            // several megabytes long.
            EXPECT_TRUE(written == expectedHere) << noEmpty << "\n" << written.substr(0, 400);
        }
    }
}

TEST(XmlDocument, ExportIntoABlobIsTheSerialisation) {
    CXMLDocPtrEx doc;
    ASSERT_EQ(doc.Import(reinterpret_cast<const BYTE*>(kPlain), sizeof kPlain - 1), S_OK);
    xmlChar* dump = nullptr;
    int size = 0;
    xmlDocDumpMemory(doc.GetHandle(), &dump, &size);
    PCRYPT_DATA_BLOB blob = nullptr;
    ASSERT_EQ(doc.Export(&blob), S_OK);
    ASSERT_NE(blob, nullptr);
    // Both sides are built with their lengths, so the comparison also shows that cbData counts the
    // text alone, without a terminator.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(blob->pbData), blob->cbData),
              std::string(reinterpret_cast<char*>(dump), static_cast<size_t>(size)));
    xmlFree(dump);
    delete[] blob->pbData;
    delete blob;
    // The cast picks the overload that takes a pointer to a blob pointer; a bare nullptr would not
    // say which Export is meant.
    EXPECT_EQ(doc.Export(static_cast<PCRYPT_DATA_BLOB*>(nullptr)), E_INVALIDARG);

    CXMLDocPtrEx empty;
    // The address of a local serves as a recognisable value that is not null. It is compared and
    // not dereferenced, and it must still be there after the failed export, so a caller's pointer
    // changes on success alone.
    PCRYPT_DATA_BLOB untouched = reinterpret_cast<PCRYPT_DATA_BLOB>(&size);
    EXPECT_NE(empty.Export(&untouched), S_OK);
    EXPECT_EQ(untouched, reinterpret_cast<PCRYPT_DATA_BLOB>(&size));
}

TEST(XmlDocument, ExportIntoBlocksFailsWithoutADocument) {
    CXMLDocPtrEx empty;
    CXmlText text;
    // Old content shows that a failure empties the text. This differs from the blob form, which
    // leaves the caller's pointer alone on failure.
    ASSERT_TRUE(text.Append("old", 3));
    EXPECT_EQ(empty.Export(text), XML_E_MISSING);
    EXPECT_TRUE(text.Empty());
    // The text is filled again because the first call has just emptied it; otherwise the second
    // check would pass without proving anything.
    ASSERT_TRUE(text.Append("old", 3));
    EXPECT_EQ(empty.ExportAndFree(text), XML_E_MISSING);
    EXPECT_TRUE(text.Empty());
}

// The Base64 form is written whole, in its outer form, and the tree is gone afterwards.
TEST(XmlDocument, ExportAndFreeKeepsTheBase64Form) {
    CXMLDocPtrEx doc;
    const std::string input = base64(kPlain);
    ASSERT_EQ(doc.Import(ATL::CStringA(input.c_str())), S_OK);
    // Taken first, with the export that keeps the tree, since nothing can be serialised after
    // ExportAndFree.
    const std::string expected = text_of(doc);
    CXmlText text;
    ASSERT_EQ(doc.ExportAndFree(text), S_OK);
    EXPECT_EQ(doc.GetHandle(), nullptr);
    std::string written(text.Size(), '\0');
    text.CopyTo(&written[0]);
    EXPECT_EQ(written, expected);
}

// Suffixes are found and removed across the text's blocks.
TEST(XmlDocument, TextSuffixAcrossBlocks) {
    CXmlText text;
    // The block is one byte short of 64 KiB, so of the two characters added next the slash is byte
    // 65,536 and the bracket byte 65,537, which puts the suffix across the 64 KiB mark.
    const std::string block(64 * 1024 - 1, 'a');
    ASSERT_TRUE(text.Append(block.data(), block.size()));
    ASSERT_TRUE(text.Append("/>", 2));
    // The last character matches and the one before it does not, so a comparison that stopped at
    // the final piece would wrongly accept this.
    EXPECT_FALSE(text.RemoveSuffix("x>", 2));
    // The text has 65,537 bytes and this suffix 65,538. A suffix longer than the text must be
    // refused without reading before its start.
    EXPECT_FALSE(text.RemoveSuffix(std::string(block.size() + 3, 'a').c_str(), block.size() + 3));
    // Removing three bytes takes the two appended ones and the last of the run, leaving 65,534.
    // Both refusals above must have left the text unchanged for this to match.
    EXPECT_TRUE(text.RemoveSuffix("a/>", 3));
    EXPECT_EQ(text.Size(), block.size() - 1);
    // Appending after a removal shows that new text goes directly behind the shortened end, with
    // no gap and no leftover byte.
    ASSERT_TRUE(text.Append(">", 1));
    std::string all(text.Size(), '\0');
    text.CopyTo(&all[0]);
    EXPECT_EQ(all, std::string(block.size() - 1, 'a') + ">");
}

TEST(XmlDocument, CreateTakesTheSourceForm) {
    CXMLDocPtrEx doc;
    // The last argument sets the outer form, which for a created document cannot be detected from
    // any input.
    ASSERT_EQ(doc.Create(XML_CHAR_ENCODING_UTF8, xmlStrdup(BAD_CAST "UTF-8"), true), S_OK);
    // Create makes a document with no root, so one is attached here. From then on the node belongs
    // to the document and is freed with it.
    xmlDocSetRootElement(doc.GetHandle(),
                         xmlNewDocNode(doc.GetHandle(), nullptr, BAD_CAST "r", nullptr));
    EXPECT_TRUE(doc.IsBase64Content());
    std::string out = text_of(doc);
    ATL::CStringA decoded;
    // The export is in Base64, so it has to be decoded before the declaration and the root can be
    // looked for.
    ASSERT_EQ(ATL2::CryptStringToBinaryA(out.c_str(), static_cast<DWORD>(out.size()),
                                         CRYPT_STRING_BASE64, decoded),
              S_OK);
    EXPECT_TRUE(contains(decoded.GetString(), "encoding=\"UTF-8\""));
    EXPECT_TRUE(contains(decoded.GetString(), "<r/>"));
    doc.Cleanup();
    EXPECT_EQ(doc.GetHandle(), nullptr);
}

TEST(XmlDocument, FailuresOfTheTwoTextFormsAreTracedApart) {
    trace_on();
    CXMLDocPtrEx doc;
    // The same three characters, a start tag that is not closed, go through the string import and
    // the byte import, so the overload is the one thing that differs between the two trace lines.
    const char bad[] = "<a>";
    EXPECT_EQ(doc.Import(ATL::CStringA(bad)), XML_E_PARSE);
    EXPECT_EQ(doc.Import(reinterpret_cast<const BYTE*>(bad), 3), XML_E_PARSE);
    trace_off();
    // The trace is read once after both failures, so the checks show that both messages appear but
    // not which call wrote which.
    std::string log = trace();
    EXPECT_TRUE(contains(log, "Windows was unable to parse the requested XML data\n")) << log;
    EXPECT_TRUE(contains(log, "It is unable to parse the requested XML data\n")) << log;
}

TEST(XmlDocument, ByteStringDecoderKeepsZeroBytes) {
    ATL::CStringA bytes("old");
    // The four characters decode to the bytes 00, 61 and 00. A result measured as a C string would
    // have length 0 here.
    ASSERT_EQ(ATL2::CryptStringToBinaryA("AGEA", 4, CRYPT_STRING_BASE64, bytes), S_OK);
    ASSERT_EQ(bytes.GetLength(), 3);
    // Both strings are built with an explicit length, because the constructor without one would
    // stop at the leading zero byte.
    EXPECT_EQ(std::string(bytes.GetString(), 3), std::string("\0a\0", 3));
    // Angle brackets are outside the Base64 alphabet, so decoding fails; this is also how XML text
    // can be told from its Base64 form.
    EXPECT_NE(ATL2::CryptStringToBinaryA("<a/>", 4, CRYPT_STRING_BASE64, bytes), S_OK);
    EXPECT_EQ(bytes.GetLength(), 3) << "a failure leaves the output as it was";
}

// Entity declarations end the parse before anything expands or is fetched, whatever the host set
// as libxml2's process-wide defaults.
TEST(XmlDocument, EntityAttacksAreRefusedWithHostileGlobalDefaults) {
    // The file really exists and has a recognisable content, so a parser that fetched it would
    // show that text in the result.
    std::string secret = trv_test::home() + "/secret.txt";
    mscrypto_test::write_file(secret, "TOP-SECRET-CONTENT");
    std::string laughs = "<!DOCTYPE l [<!ENTITY a \"hahahahaha\">";
    // Entity a has 10 characters, and b to k are ten levels of ten references to the level before.
    // The single reference to k would expand to 10 to the power of 11 characters from a document
    // of well under a kilobyte.
    for (char c = 'b'; c <= 'k'; ++c) {
        std::string refs;
        for (int i = 0; i < 10; ++i) {
            refs += std::string("&") + static_cast<char>(c - 1) + ";";
        }
        laughs += std::string("<!ENTITY ") + c + " \"" + refs + "\">";
    }
    laughs += "]><l>&k;</l>";
    const struct {
        const char* name;
        std::string text;
    } attacks[] = {
        {"billion laughs", laughs},
        {"external entity",
         "<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secret + "\">]><r>&x;</r>"},
        {"parameter entity",
         "<!DOCTYPE r [<!ENTITY % p SYSTEM \"file://" + secret + "\"> %p;]><r/>"},
        {"attribute default from an entity",
         "<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secret + "\">]><r a=\"&x;\"/>"},
    };
    // This function sets libxml2's global and returns the old value. With 1 a parser substitutes
    // entities by default, which is the setting these inputs need to do harm, so Import has to
    // override it.
    int oldSubstitute = xmlSubstituteEntitiesDefault(1);
    int oldLoad = xmlLoadExtDtdDefaultValue;
    // This asks for external DTDs to be loaded as well, to complete attributes from them.
    xmlLoadExtDtdDefaultValue = XML_DETECT_IDS | XML_COMPLETE_ATTRS;
    for (const auto& a : attacks) {
        SCOPED_TRACE(a.name);
        CXMLDocPtrEx doc;
        EXPECT_EQ(doc.Import(ATL::CStringA(a.text.c_str())), XML_E_PARSE);
        EXPECT_EQ(doc.GetHandle(), nullptr);
    }
    // An external DTD is not read either: the document parses and carries nothing of the file.
    CXMLDocPtrEx dtd;
    // The DOCTYPE names the file but declares no entity, so it is accepted, unlike the cases
    // above, and the export is searched for the file's content.
    std::string withDtd = "<!DOCTYPE r SYSTEM \"file://" + secret + "\"><r>x</r>";
    EXPECT_EQ(dtd.Import(ATL::CStringA(withDtd.c_str())), S_OK);
    EXPECT_FALSE(contains(text_of(dtd), "TOP-SECRET"));
    // Both globals are put back for the tests that run later in the same process.
    xmlSubstituteEntitiesDefault(oldSubstitute);
    xmlLoadExtDtdDefaultValue = oldLoad;
}

// Names and other text are written as text: markup characters survive a write and a re-read.
TEST(XmlDocument, ElementTextIsEscapedNotParsed) {
    // The third text contains an ampersand already written as an entity. It must come back with
    // those same five characters; if it were taken as markup it would shrink to a single
    // ampersand. The empty text must clear the element.
    const char* const texts[] = {"O=A&B", "CN=A&B;C", "a<b>&amp;\"'", "",
                                 "\xD0\x98\xD0\xBC\xD1\x8F"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        CXMLDocPtrEx doc;
        // The element starts with text and a child, so the comparison at the end also shows that
        // the old text is replaced and not added to.
        ASSERT_EQ(doc.Import(ATL::CStringA("<r><Issuer>old<x/></Issuer></r>")), S_OK);
        xmlNodePtr issuer = xmlFirstElementChild(doc.GetRootElement());
        ASSERT_EQ(SetElementText(issuer, text, strlen(text)), S_OK);
        CXMLDocPtrEx read;
        // Writing the document and reading it again shows the escaping in the serialised form,
        // which a look at the tree in memory would not.
        ASSERT_EQ(read.Import(ATL::CStringA(text_of(doc).c_str())), S_OK);
        // xmlNodeGetContent returns a copy with the entities resolved, which the caller has to
        // free with xmlFree.
        xmlChar* content = xmlNodeGetContent(xmlFirstElementChild(read.GetRootElement()));
        EXPECT_STREQ(reinterpret_cast<char*>(content), text);
        xmlFree(content);
    }
    EXPECT_EQ(SetElementText(nullptr, "x", 1), E_INVALIDARG);
}

namespace {

// An element named e carrying `attributes` attributes and `declarations` namespace declarations.
std::string element_with(const char* name, int attributes, int declarations) {
    // Declarations come first, then attributes, all with distinct names, as a repeated name would
    // make the document ill-formed and fail for another reason than the count. One of each gives a
    // declaration of p0 followed by the attribute a0.
    std::string text = std::string("<") + name;
    for (int i = 0; i < declarations; ++i) {
        text += " xmlns:p" + std::to_string(i) + "='urn:p" + std::to_string(i) + "'";
    }
    for (int i = 0; i < attributes; ++i) {
        text += " a" + std::to_string(i) + "='v'";
    }
    return text + "/>";
}

}  // namespace

// libxml2 checks an element's attributes against each other, so reading one element costs the
// square of their count: an element past the limit is refused, however the document is read.
TEST(XmlDocument, AnElementWithMoreAttributesThanTheLimitIsRefused) {
    // Declarations and attributes count together, so half of each reaches the limit. This relies
    // on an even limit: with an odd one the two halves fall one short, and the case with one
    // declaration more would be at the limit and parse.
    const int limit = kMaxElementAttributes;
    const struct {
        const char* name;
        std::string text;
        HRESULT hr;
    } cases[] = {
        {"attributes at the limit", element_with("r", limit, 0), S_OK},
        {"one attribute more", element_with("r", limit + 1, 0), XML_E_PARSE},
        {"declarations and attributes at the limit", element_with("r", limit / 2, limit / 2), S_OK},
        {"one declaration more", element_with("r", limit / 2, limit / 2 + 1), XML_E_PARSE},
        {"80,000 attributes", element_with("r", 80000, 0), XML_E_PARSE},
        {"80,000 declarations", element_with("r", 0, 80000), XML_E_PARSE},
        {"80,000 attributes below the root", "<r><s/>" + element_with("e", 80000, 0) + "</r>",
         XML_E_PARSE},
        {"Base64 of 80,000 attributes", base64(element_with("r", 80000, 0)), XML_E_PARSE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const BYTE* bytes = reinterpret_cast<const BYTE*>(c.text.data());
        CXMLDocPtrEx tree;
        EXPECT_EQ(tree.Import(bytes, static_cast<DWORD>(c.text.size())), c.hr);
        EXPECT_EQ(tree.GetRootElement() != nullptr, c.hr == S_OK);
        // The streamed import gets an object of its own, so that its result does not depend on the
        // tree read before; both ways of reading must agree on every case.
        CXMLDocPtrEx streamed;
        EXPECT_EQ(streamed.ImportStreamed(bytes, static_cast<DWORD>(c.text.size())), c.hr);
    }
}

namespace {

// An internal subset defaulting `prefixes` namespace declarations and `attributes` attributes on
// every element a.
std::string defaulting_dtd(int prefixes, int attributes) {
    // The declarations name element type a, while the root is r, so the defaults reach the
    // children and leave the root alone. One of each kind gives an a element the prefix p0 and the
    // attribute b0.
    std::string text = "<!DOCTYPE r [";
    for (int i = 0; i < prefixes; ++i) {
        text +=
            "<!ATTLIST a xmlns:p" + std::to_string(i) + " CDATA 'urn:p" + std::to_string(i) + "'>";
    }
    for (int i = 0; i < attributes; ++i) {
        text += "<!ATTLIST a b" + std::to_string(i) + " CDATA 'v'>";
    }
    return text + "]>";
}

std::string repeated(const std::string& text, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += text;
    }
    return out;
}

}  // namespace

// libxml2 adds the namespace declarations the internal subset defaults to each element of the type,
// and checks each defaulted attribute against the element's others, so a few bytes of declarations
// cost memory and time for every element. What the defaults add to a document's elements, all
// together, is counted: past the limit the document is refused with a trace line, however it is
// read. A few defaults on a few elements parse, the defaulted namespaces in scope, and so do
// defaults at the limit and defaults for a type that the elements are not of.
TEST(XmlDocument, WhatTheInternalSubsetDefaultsAddIsCounted) {
    // The counts below are worked out for a limit of 10,000: 100 defaults on 100 elements reach it
    // exactly, and one more element makes 10,100. The trace text checked in the loop has the
    // number written out, so it must change together with the constant.
    const int limit = static_cast<int>(kMaxDefaultedAttributes);
    // The prefix x is declared nowhere but in the defaults, so x:b resolves to a namespace if they
    // are applied. The defaults add 7 in all: one on r and two on each of the three a elements.
    // The implied Id has no default value and adds nothing.
    const std::string benign =
        "<!DOCTYPE r [<!ATTLIST r xmlns CDATA 'urn:d'><!ATTLIST a xmlns:x CDATA 'urn:x' kind CDATA "
        "'k'><!ATTLIST x:b Id ID #IMPLIED>]><r><a><x:b Id='b1'/></a><a/><a>t</a></r>";
    // The case with another element type has 40,000 elements and 200 declared defaults, so a count
    // that ignored the element's type would refuse it.
    const struct {
        const char* name;
        std::string text;
        HRESULT hr;
    } cases[] = {
        {"a few defaults on a few elements", benign, S_OK},
        {"declarations at the limit",
         defaulting_dtd(100, 0) + "<r>" + repeated("<a/>", limit / 100) + "</r>", S_OK},
        {"declarations over the limit",
         defaulting_dtd(100, 0) + "<r>" + repeated("<a/>", limit / 100 + 1) + "</r>", XML_E_PARSE},
        {"attributes over the limit",
         defaulting_dtd(0, 100) + "<r>" + repeated("<a/>", limit / 100 + 1) + "</r>", XML_E_PARSE},
        {"both over the limit",
         defaulting_dtd(50, 50) + "<r>" + repeated("<a/>", limit / 100 + 1) + "</r>", XML_E_PARSE},
        {"defaults of another element type",
         defaulting_dtd(100, 100) + "<r>" + repeated("<c/>", 4 * limit) + "</r>", S_OK},
        {"a thousand declarations on ten thousand elements",
         defaulting_dtd(1000, 0) + "<r>" + repeated("<a/>", 10000) + "</r>", XML_E_PARSE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        trace_on();
        const BYTE* bytes = reinterpret_cast<const BYTE*>(c.text.data());
        CXMLDocPtrEx tree;
        EXPECT_EQ(tree.Import(bytes, static_cast<DWORD>(c.text.size())), c.hr);
        EXPECT_EQ(tree.GetRootElement() != nullptr, c.hr == S_OK);
        CXMLDocPtrEx streamed;
        EXPECT_EQ(streamed.ImportStreamed(bytes, static_cast<DWORD>(c.text.size())), c.hr);
        trace_off();
        // The line must appear when the document is refused and be absent when it parses, which
        // tells this refusal from an ordinary parse error.
        EXPECT_EQ(contains(trace(), "The document type's defaults add more than 10000 attributes"),
                  c.hr != S_OK)
            << trace();
    }
    CXMLDocPtrEx doc;
    ASSERT_EQ(doc.Import(ATL::CStringA(benign.c_str())), S_OK);
    xmlNodePtr root = doc.GetRootElement();
    // The root has no declaration of its own in the text, so a namespace on it can come from the
    // internal subset alone.
    ASSERT_NE(root->ns, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(root->ns->href), "urn:d");
    // The first child of the root is a, and its first child is x:b, whose prefix is declared by
    // the default on a.
    xmlNodePtr b = xmlFirstElementChild(xmlFirstElementChild(root));
    ASSERT_NE(b, nullptr);
    ASSERT_NE(b->ns, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(b->ns->href), "urn:x");
}
