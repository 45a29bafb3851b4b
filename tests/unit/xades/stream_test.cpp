// A document read as a stream for an enveloped signature, against the same document read whole:
// its canonical form beside libxml2's own exclusive canonicaliser over the tree, and its
// serialisation (with one more child of the root, as a signature adds) beside the tree's, byte for
// byte, over a table of documents and a run of generated ones; text outside the streamed class
// read the tree way with the tree way's results.
#include <gtest/gtest.h>
#include <libxml/c14n.h>
#include <libxml/parser.h>

#include <random>
#include <string>
#include <vector>

#include "xades/xml/xml_stream.h"
#include "xades_test_util.h"

namespace {

// Namespaces, escapes, nodes around and inside the root, empty elements both ways.
const char* const kDocuments[] = {
    // Default and prefixed namespaces declared on ancestors, one never used.
    "<a:Doc xmlns:a='urn:a' xmlns='urn:d' xmlns:u='urn:unused'><Item><a:x/>"
    "<b xmlns:c='urn:c' c:at='1'/></Item><a:y><z/></a:y></a:Doc>",
    // Redeclared with the same and with another URI.
    "<p:R xmlns:p='urn:p'><p:S xmlns:p='urn:p'><p:T xmlns:p='urn:q'>t<p:V/></p:T><p:U/></p:S>"
    "</p:R>",
    // The default namespace undeclared, and declared again below.
    "<R xmlns='urn:d'><S xmlns=''><T/></S><U/></R>",
    "<R><S xmlns=''/><T xmlns='urn:x'><U xmlns=''><V/><W xmlns='urn:x'/></U></T></R>",
    // One URI under two prefixes and as the default.
    "<R xmlns='urn:a' xmlns:a='urn:a'><a:E a:x='1'/><E x='2'/></R>",
    // Attributes in namespaces and xml: attributes, in an order the canonical form changes.
    "<R xmlns:b='urn:b' xmlns:a='urn:z'><E z='1' b:y='2' a:x='3' xml:lang='en' a='4' "
    "xml:space='preserve' b:a='5'><F xml:lang='ru'/></E></R>",
    // Every escape in attribute values and text.
    "<R a='&amp;&lt;&gt;&quot;&#9;&#10;&#13;' b=\"'\" c='\t x\n y'>&amp; &lt; &gt; \" ' \t"
    "&#13;\r\n x&#xD;y<e v='&#xD;&#xA;'/>&#9;</R>",
    // CDATA, character references, text beyond ASCII.
    "<R><![CDATA[<raw> & \" ]]]]><![CDATA[>]]><s>&#x41;&#169;&#x4E2D;&#128512;</s>"
    "\xD0\xA2\xD0\xB5\xD0\xBA\xD1\x81\xD1\x82 \xC4\x9B\xC5\xA1 \xE4\xB8\xAD</R>",
    // Processing instructions and comments inside and outside the root, white space around it.
    "  \n<?first data?>\n<!-- c1 -->\n<?empty?><R><?in  x ?><!-- in --><s>1<!--x-->2<?p?></s>"
    "<!--last--></R>\n<!-- after --><?last \r more?>\n  ",
    // Empty elements both ways, and ones with white space only.
    "<R><e/><f></f><g> </g><h>\n</h></R>",
    // Declarations.
    "<?xml version='1.0' encoding='UTF-8'?><R>x</R>",
    "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n<R>\xC3\xA9</R>",
    "<?xml version='1.0'?>\n<R a='\xC3\xA9'>\xC3\xA9</R>",
    // Text around the children at every level.
    "<R>lead<a>1</a>mid<b><c>2</c>tail<d/></b>end</R>",
    // A root alone.
    "<R/>",
    "<R>text only</R>",
    "<R xmlns='urn:r' xmlns:p='urn:p' p:a='1' a='&lt;'/>",
    // The benchmark's shape.
    "<Doc><Item n=\"0\">payload</Item>\n<Item n=\"1\">payload</Item>\n</Doc>",
};

std::string deep_document() {
    std::string open, close;
    for (int i = 0; i < 200; ++i) {
        std::string name = "d" + std::to_string(i);
        open +=
            "<" + name +
            (i % 7 == 0 ? " xmlns:p" + std::to_string(i) + "='urn:" + name + "'" : std::string()) +
            ">" + (i % 3 == 0 ? "t&amp;" : "");
        close = (i % 5 == 0 ? "<!--c--><s/></" : "</") + name + ">" + close;
    }
    return open + "<leaf a='1'/>" + close;
}

std::string huge_leaf_document() {
    std::string text;
    while (text.size() < 3 * 1024 * 1024) {
        text += "a line of text &amp; &lt;more&gt; \xC3\xA9&#13;\n";
    }
    return "<R><before/><big kind='leaf'>" + text + "</big><after/></R>";
}

std::vector<std::string> table() {
    std::vector<std::string> docs(std::begin(kDocuments), std::end(kDocuments));
    docs.push_back(deep_document());
    docs.push_back(huge_leaf_document());
    return docs;
}

// ---- generated documents ---------------------------------------------------------------------

class Generator {
public:
    explicit Generator(unsigned seed) : m_random(seed) {}

    std::string Document() {
        std::string out;
        if (Pick(3) == 0) {
            out +=
                Pick(2) == 0 ? "<?xml version='1.0'?>" : "<?xml version='1.0' encoding='UTF-8'?>";
        }
        out += Pick(2) == 0 ? "<!--head-->\n<?app x?>" : "";
        std::vector<std::string> scope;
        Element(out, 0, scope);
        out += Pick(2) == 0 ? "\n<?tail y?><!--end-->" : "";
        return out;
    }

    // One element with its content, in the scope of the given prefixes.
    std::string Fragment(const std::vector<std::string>& scope) {
        std::string out;
        Element(out, 2, scope);
        return out + Text(false);
    }

    size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(m_random); }

private:
    template <size_t N>
    const char* From(const char* const (&items)[N]) {
        return items[Pick(N)];
    }

    std::string Text(bool attribute) {
        static const char* const kText[] = {"t",
                                            "&amp;",
                                            "&lt;",
                                            ">",
                                            "\"",
                                            "'",
                                            "&#13;",
                                            "&#9;",
                                            " ",
                                            "\n",
                                            "\xC3\xA9",
                                            "&#xA0;",
                                            "<![CDATA[c&<>]]>",
                                            "<!--c-->",
                                            "<?p d?>",
                                            "\t"};
        static const char* const kValue[] = {"v",  "&amp;", "&lt;",    ">",    "&quot;",
                                             "'",  "&#13;", "&#10;",   "&#9;", " ",
                                             "\t", "\n",    "\xC3\xA9"};
        std::string s;
        for (size_t n = Pick(4); n > 0; --n) {
            s += attribute ? From(kValue) : From(kText);
        }
        return s;
    }

    // scope: the prefixes declared around the element ("" for a default namespace).
    void Element(std::string& out, int depth, std::vector<std::string> scope) {
        static const char* const kPrefixes[] = {"", "a", "b"};
        static const char* const kUris[] = {"urn:1", "urn:2", "http://example.com/x"};
        std::string declarations;
        for (const char* p : kPrefixes) {
            if (Pick(4) != 0) {
                continue;
            }
            const char* uri = From(kUris);
            if (p[0] == 0) {
                declarations += std::string(" xmlns='") + (Pick(4) == 0 ? "" : uri) + "'";
            } else {
                declarations += std::string(" xmlns:") + p + "='" + uri + "'";
            }
            scope.push_back(p);
        }
        std::string prefix;
        if (Pick(2) == 0) {
            const std::string& p = scope.empty() ? std::string() : scope[Pick(scope.size())];
            prefix = p.empty() ? "" : p + ":";
        }
        std::string name = prefix + "e" + std::to_string(Pick(3));
        out += "<" + name + declarations;
        // Attributes of distinct local names, so that no two expand to the same name.
        for (const char* local : {"x", "y", "z"}) {
            if (Pick(3) != 0) {
                continue;
            }
            std::string p;
            if (Pick(2) == 0) {
                const std::string& s = scope.empty() ? std::string() : scope[Pick(scope.size())];
                p = s.empty() ? "" : s + ":";
            }
            if (Pick(6) == 0) {
                p = "xml:";
            }
            out += " " + p + local + "=\"" + Text(true) + "\"";
        }
        size_t children = depth >= 5 ? 0 : Pick(4);
        if (children == 0 && Pick(2) == 0) {
            out += "/>";
            return;
        }
        out += ">" + Text(false);
        for (size_t i = 0; i < children; ++i) {
            Element(out, depth + 1, scope);
            out += Text(false);
        }
        out += "</" + name + ">";
    }

    std::mt19937 m_random;
};

// ---- the two ways ----------------------------------------------------------------------------

std::string canonical_of_tree(const std::string& text) {
    CXmlDoc doc;
    if (doc.Import(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size())) !=
        S_OK) {
        return "(not parsed)";
    }
    xmlChar* out = nullptr;
    int size =
        xmlC14NDocDumpMemory(doc.GetHandle(), nullptr, XML_C14N_EXCLUSIVE_1_0, nullptr, 0, &out);
    std::string result = size < 0 ? "(refused)" : std::string(reinterpret_cast<char*>(out), size);
    xmlFree(out);
    return result;
}

// Streamed: the canonical form written while reading, or why there is none.
std::string canonical_of_stream(const std::string& text) {
    xmlDocPtr doc = nullptr;
    std::unique_ptr<CStreamedContent> content;
    if (!ParseStreamed(text.data(), text.size(), doc, content)) {
        return "(not streamed)";
    }
    EXPECT_EQ(StreamedContentOf(doc), content.get());
    // The root is all that is left of the content.
    EXPECT_EQ(xmlDocGetRootElement(doc)->children, nullptr);
    std::string result(content->canonical.Size(), '\0');
    content->canonical.CopyTo(&result[0]);
    doc->_private = nullptr;
    xmlFreeDoc(doc);
    return result;
}

// The document as the export writes it after a last child was added to its root.
std::string exported(const std::string& text, bool streamed) {
    CXmlDoc doc;
    const BYTE* data = reinterpret_cast<const BYTE*>(text.data());
    const DWORD size = static_cast<DWORD>(text.size());
    HRESULT hr = streamed ? doc.ImportStreamed(data, size) : doc.Import(data, size);
    if (hr != S_OK) {
        return "(not parsed)";
    }
    EXPECT_EQ(StreamedContentOf(doc.GetHandle()) != nullptr, streamed);
    xmlNodePtr added = xmlNewDocNode(doc.GetHandle(), nullptr, BAD_CAST "Added", nullptr);
    xmlSetNs(added, xmlNewNs(added, BAD_CAST "urn:added", BAD_CAST "s"));
    xmlNodeAddContent(added, BAD_CAST "a&b");
    xmlAddChild(doc.GetRootElement(), added);
    CXmlText out;
    if (doc.ExportAndFree(out) != S_OK) {
        return "(not exported)";
    }
    std::string result(out.Size(), '\0');
    out.CopyTo(&result[0]);
    return result;
}

TEST(XmlStream, CanonicalFormAndSerialisationAreThoseOfTheTree) {
    for (const std::string& doc : table()) {
        SCOPED_TRACE(doc.substr(0, 300));
        const std::string expected = canonical_of_tree(doc);
        ASSERT_NE(expected, "(not parsed)");
        EXPECT_EQ(canonical_of_stream(doc), expected);
        EXPECT_EQ(exported(doc, true), exported(doc, false));
    }
}

TEST(XmlStream, GeneratedDocuments) {
    Generator generate(20261215);
    int compared = 0;
    for (int i = 0; i < 400; ++i) {
        const std::string doc = generate.Document();
        SCOPED_TRACE(doc);
        const std::string expected = canonical_of_tree(doc);
        // The generator may write a document libxml2 refuses (an attribute twice by its URI).
        if (expected == "(not parsed)") {
            EXPECT_EQ(canonical_of_stream(doc), "(not streamed)");
            continue;
        }
        ++compared;
        EXPECT_EQ(canonical_of_stream(doc), expected);
        EXPECT_EQ(exported(doc, true), exported(doc, false));
    }
    EXPECT_GT(compared, 300);
}

// Text the stream leaves to the tree: it comes out as the tree path makes it (or fails as there).
TEST(XmlStream, OtherTextIsReadWhole) {
    const std::string utf16("<\0R\0>\0x\0<\0/\0R\0>\0", 16);
    const std::string rows[] = {
        "<!DOCTYPE R [<!ELEMENT R (#PCDATA)>]>\n<R>x</R>",
        "<?xml version='1.0' encoding='ISO-8859-1'?><R>\xE9</R>",
        "<R xmlns:p='relative/uri'><p:x/></R>",
        "<R xmlns='rel'/>",
        "<R><a></R>",
        "<R/><S/>",
        "<R>&undeclared;</R>",
        // Well-formed, with a warning of the parser.
        "<?xml version='1.1'?><R/>",
        "",
        "   ",
        xades_test::base64("<R>in Base64</R>"),
        "\xEF\xBB\xBF<R>after a byte order mark</R>",
        utf16,
    };
    for (const std::string& doc : rows) {
        SCOPED_TRACE(doc);
        CXmlDoc whole, streamed;
        const BYTE* data = reinterpret_cast<const BYTE*>(doc.data());
        const DWORD size = static_cast<DWORD>(doc.size());
        const HRESULT hr = whole.Import(data, size);
        EXPECT_EQ(streamed.ImportStreamed(data, size), hr);
        EXPECT_EQ(StreamedContentOf(streamed.GetHandle()), nullptr);
        EXPECT_EQ(streamed.IsBase64Content(), whole.IsBase64Content());
        if (hr == S_OK) {
            EXPECT_EQ(xades_test::text_of(streamed), xades_test::text_of(whole));
        }
    }
}

// ---- kept signatures -----------------------------------------------------------------------

// Signatures as children of the root: namespaces declared on them, taken from the root, redeclared
// inside; escapes, comments and identifiers in them.
const char* const kSignatures[] = {
    "<ds:Signature xmlns:ds='http://www.w3.org/2000/09/xmldsig#' Id='s1'><ds:SignedInfo>x&amp;y"
    "</ds:SignedInfo><ds:Object><a:q xmlns:a='urn:a' a:z='1' Id='o1'>t&#13;</a:q><!--c-->"
    "</ds:Object></ds:Signature>",
    "<Signature xmlns='http://www.w3.org/2000/09/xmldsig#'><SignedInfo/><Object xmlns=''>"
    "<e a:x='2'/><?pi d?></Object></Signature>",
    "<a:Signature xmlns:a='http://www.w3.org/2000/09/xmldsig#'><a:X xmlns:a='urn:other' "
    "xml:lang='en'><a:y/></a:X></a:Signature>",
};

// The exclusive canonical form of the tree with the index-th ds:Signature child of the root taken
// out (none for -1).
std::string canonical_without(const std::string& text, int index) {
    CXmlDoc doc;
    if (doc.Import(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size())) !=
        S_OK) {
        return "(not parsed)";
    }
    xmlNodePtr removed = nullptr;
    int seen = 0;
    for (xmlNodePtr c = doc.GetRootElement()->children; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE && xmlStrEqual(c->name, BAD_CAST "Signature") &&
            seen++ == index) {
            removed = c;
        }
    }
    if (removed != nullptr) {
        xmlUnlinkNode(removed);
    }
    xmlChar* out = nullptr;
    int size =
        xmlC14NDocDumpMemory(doc.GetHandle(), nullptr, XML_C14N_EXCLUSIVE_1_0, nullptr, 0, &out);
    std::string result = size < 0 ? "(refused)" : std::string(reinterpret_cast<char*>(out), size);
    xmlFree(out);
    xmlFreeNode(removed);
    return result;
}

std::string pieces(const CStreamedContent& content, size_t begin, size_t end) {
    std::string out;
    EXPECT_TRUE(ForEachCanonicalPiece(content, begin, end, [&](const char* data, size_t size) {
        out.append(data, size);
        return true;
    }));
    return out;
}

// A read for verification keeps the root's signatures as its only children, and its canonical form
// less any one signature's span is libxml2's canonical form of the tree without that signature.
TEST(XmlStream, KeptSignaturesAndTheirSpans) {
    Generator generate(20261216);
    int compared = 0;
    for (int i = 0; i < 200; ++i) {
        std::string doc = "<r:Doc xmlns:r='urn:r' xmlns:a='urn:root-a' xmlns='urn:d' at='1'>";
        int signatures = 0;
        for (size_t n = generate.Pick(5); n > 0; --n) {
            if (generate.Pick(2) == 0) {
                doc += kSignatures[generate.Pick(3)];
                ++signatures;
            } else {
                doc += generate.Fragment({"a"});
            }
        }
        doc += "</r:Doc>";
        SCOPED_TRACE(doc);
        const std::string whole = canonical_without(doc, -1);
        if (whole == "(not parsed)") {
            continue;
        }
        compared += signatures > 0 ? 1 : 0;
        xmlDocPtr skeleton = nullptr;
        std::unique_ptr<CStreamedContent> content;
        ASSERT_TRUE(ParseStreamedKeepingSignatures(doc.data(), doc.size(), skeleton, content));
        ASSERT_EQ(content->kept.size(), static_cast<size_t>(signatures));
        xmlNodePtr child = xmlDocGetRootElement(skeleton)->children;
        for (const CStreamedContent::KeptSignature& kept : content->kept) {
            EXPECT_EQ(child, kept.element);
            child = child != nullptr ? child->next : nullptr;
        }
        EXPECT_EQ(child, nullptr);
        EXPECT_EQ(content->body.Size(), 0u);
        EXPECT_EQ(pieces(*content, 0, 0), whole);
        for (int k = 0; k < signatures; ++k) {
            const CStreamedContent::KeptSignature& kept = content->kept[k];
            EXPECT_EQ(pieces(*content, kept.begin, kept.end), canonical_without(doc, k)) << k;
        }
        skeleton->_private = nullptr;
        xmlFreeDoc(skeleton);
    }
    EXPECT_GT(compared, 100);
}

// What a read for verification leaves to the tree: a signature as the root or deeper down. An
// identifier in the content outside the kept signatures (local name "id" in any case or
// namespace) is kept by its value, for a reference by that name to go to the tree; one on the root
// or inside a kept signature stays in the skeleton.
TEST(XmlStream, ReadForVerificationOnlyWhereTheSkeletonAnswersAsTheTree) {
    const char kSig[] = "<Signature xmlns='http://www.w3.org/2000/09/xmldsig#' Id='s'/>";
    struct Row {
        std::string doc;
        bool streamed;
        const char* carried;  // a value the content carries, or null
    };
    const Row rows[] = {
        {std::string("<R Id='r' xml:id='x'><a/>") + kSig + "</R>", true, nullptr},
        {std::string("<R><a/>") + kSig + kSig + "</R>", true, nullptr},
        {"<R><a/></R>", true, nullptr},
        {kSig, false, nullptr},
        {std::string("<R><a>") + kSig + "</a></R>", false, nullptr},
        {std::string("<R><a Id='1'/>") + kSig + "</R>", true, "1"},
        {std::string("<R><a><b id='1'/></a>") + kSig + "</R>", true, "1"},
        {std::string("<R><a ID='1'/>") + kSig + "</R>", true, "1"},
        {std::string("<R><a iD='1'/>") + kSig + "</R>", true, "1"},
        {std::string("<R><a xml:id='x1'/>") + kSig + "</R>", true, "x1"},
        {std::string("<R xmlns:w='urn:w'><a w:Id='1'/>") + kSig + "</R>", true, "1"},
        {std::string("<R><a Id='1&amp;2'/>") + kSig + "</R>", true, "1&2"},
        {std::string("<!DOCTYPE R><R>") + kSig + "</R>", false, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.doc);
        CXmlDoc doc;
        EXPECT_EQ(doc.ImportKeepingSignatures(reinterpret_cast<const BYTE*>(row.doc.data()),
                                              static_cast<DWORD>(row.doc.size())),
                  row.streamed);
        EXPECT_EQ(doc.Streamed() != nullptr, row.streamed);
        if (row.streamed) {
            // The root's and the kept signature's identifiers are in the skeleton, not the
            // content's.
            for (const char* skeleton : {"r", "x", "s"}) {
                EXPECT_FALSE(StreamedContentMayCarry(*doc.Streamed(), skeleton)) << skeleton;
            }
            if (row.carried != nullptr) {
                EXPECT_TRUE(StreamedContentMayCarry(*doc.Streamed(), row.carried));
            }
            // Nothing to export: the content is not there.
            CXmlText out;
            EXPECT_EQ(doc.ExportAndFree(out), (HRESULT)XML_E_MISSING);
        }
    }
}

}  // namespace
