// The canonical writer against libxml2's own canonicaliser: random documents (namespaces declared,
// redeclared and undeclared, xml: attributes, comments, processing instructions, CDATA, character
// references) under node sets of every kind the XML Security Library makes (node lists with
// attributes and namespace nodes, subtrees, their complements, joined by every operation), in
// every mode, with and without comments and PrefixLists; then the work the hostile shapes cost.
#include <libxml/c14n.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <xmlsec/nodeset.h>

#include <random>
#include <string>
#include <vector>

#include "support/work.h"
#include "xades/xml/xml_c14n.h"
#include "xades_test_util.h"

using namespace xades_test;

namespace {

int Contains(void* set, xmlNodePtr node, xmlNodePtr parent) {
    return xmlSecNodeSetContains(static_cast<xmlSecNodeSetPtr>(set), node, parent);
}

std::string Libxml2(xmlSecNodeSetPtr set, const CanonicalMethod& m) {
    xmlBufferPtr buffer = xmlBufferCreate();
    xmlOutputBufferPtr out = xmlOutputBufferCreateBuffer(buffer, nullptr);
    std::vector<xmlChar*> list;
    if (m.prefixes != nullptr) {
        for (const std::string& p : *m.prefixes) {
            list.push_back(const_cast<xmlChar*>(BAD_CAST p.c_str()));
        }
        list.push_back(nullptr);
    }
    int rc = xmlC14NExecute(set->doc, Contains, set, m.mode, list.empty() ? nullptr : list.data(),
                            m.withComments ? 1 : 0, out);
    xmlOutputBufferClose(out);
    std::string text = rc >= 0
                           ? std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                                         static_cast<size_t>(xmlBufferLength(buffer)))
                           : std::string("(failed)");
    xmlBufferFree(buffer);
    return text;
}

std::string Own(xmlSecNodeSetPtr set, const CanonicalMethod& m) {
    std::string out;
    bool ok = WriteCanonicalForm(set, m, [&out](const char* data, size_t size) {
        out.append(data, size);
        return true;
    });
    return ok ? out : std::string("(failed)");
}

// A random document of a few dozen nodes over a small pool of prefixes and URIs.
class CRandomDoc {
public:
    explicit CRandomDoc(unsigned seed) : m_rng(seed) {}

    std::string Make() {
        std::string s = "<?xml version='1.0'?>\n";
        if (Chance(2)) {
            s += "<!-- head --><?top a?>";
        }
        m_budget = 60;
        Element(s, 0, true);
        if (Chance(2)) {
            s += "<!-- tail --><?end?>";
        }
        return s;
    }

private:
    bool Chance(int in) { return std::uniform_int_distribution<int>(0, in - 1)(m_rng) == 0; }
    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(m_rng); }

    void Element(std::string& s, int depth, bool root) {
        static const char* const kPrefixes[] = {"", "a", "b", "c"};
        static const char* const kUris[] = {"urn:x", "urn:y", "http://e/z", "urn:a"};
        --m_budget;
        std::string prefix = kPrefixes[Pick(4)];
        std::string name = (prefix.empty() ? "" : prefix + ":") + "e" + std::to_string(Pick(3));
        s += "<" + name;
        // Declarations: always the element's own prefix when it has one at the root.
        std::vector<std::string> declared;
        for (int i = 0; i < 4; ++i) {
            std::string p = kPrefixes[i];
            bool must = root && (p == prefix || Chance(2));
            if (!must && !Chance(4)) {
                continue;
            }
            if (p.empty()) {
                s += Chance(4) && !root ? " xmlns=''"
                                        : std::string(" xmlns='") + kUris[Pick(4)] + "'";
            } else {
                s += " xmlns:" + p + "='" + kUris[Pick(4)] + "'";
            }
            declared.push_back(p);
        }
        if (root) {
            // Every prefix is bound somewhere above the rest.
            for (int i = 1; i < 4; ++i) {
                bool has = false;
                for (const std::string& d : declared) {
                    has = has || d == kPrefixes[i];
                }
                if (!has) {
                    s += std::string(" xmlns:") + kPrefixes[i] + "='" + kUris[Pick(4)] + "'";
                }
            }
        }
        static const char* const kAttrs[] = {"z",        "a:q", "b:q", "xml:lang", "xml:space",
                                             "xml:base", "m",   "c:r", "xml:x"};
        static const char* const kValues[] = {
            "v", "en",  "a&amp;b&lt;&gt;", "t&#9;n&#10;r&#13;", "q&quot;'", "../x/", "http://h/p/",
            "",  "sub/"};
        std::vector<int> used;
        for (int i = 0; i < 3; ++i) {
            int a = Pick(9);
            bool dup = false;
            for (int u : used) {
                dup = dup || u == a || (a >= 1 && a <= 2 && u >= 1 && u <= 2);
            }
            if (dup || Chance(2)) {
                continue;
            }
            used.push_back(a);
            s += std::string(" ") + kAttrs[a] + "=\"" + kValues[Pick(9)] + "\"";
        }
        s += ">";
        int children = depth > 4 ? 0 : (depth < 2 ? 2 : 0) + Pick(4);
        for (int i = 0; i < children && m_budget > 0; ++i) {
            switch (Pick(7)) {
                case 0:
                    s += "t&amp;x&lt;y&gt;&#13;\n ";
                    break;
                case 1:
                    s += "<!-- c" + std::to_string(i) + " -->";
                    break;
                case 2:
                    s += "<?pi d&lt;?>";
                    break;
                case 3:
                    s += "<![CDATA[<c>&]]>";
                    break;
                default:
                    Element(s, depth + 1, false);
                    break;
            }
        }
        s += "</" + name + ">";
    }

    std::mt19937 m_rng;
    int m_budget = 0;
};

// Every node XPath can select: elements, text, comments, PIs, attributes, namespace nodes and the
// document itself.
xmlNodeSetPtr AllNodes(xmlDocPtr doc) {
    xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
    xmlXPathObjectPtr r = xmlXPathEvalExpression(BAD_CAST "(//. | //@* | //namespace::*)", ctx);
    xmlNodeSetPtr all = r->nodesetval;
    r->nodesetval = nullptr;
    xmlXPathFreeObject(r);
    xmlXPathFreeContext(ctx);
    return all;
}

// A random part of the nodes, namespace nodes copied as XPath copies them.
xmlNodeSetPtr Part(xmlNodeSetPtr all, std::mt19937& rng, int keepIn, bool elementsOnly) {
    xmlNodeSetPtr part = xmlXPathNodeSetCreate(nullptr);
    for (int i = 0; i < all->nodeNr; ++i) {
        xmlNodePtr n = all->nodeTab[i];
        if (elementsOnly && n->type != XML_ELEMENT_NODE) {
            continue;
        }
        if (std::uniform_int_distribution<int>(0, keepIn - 1)(rng) != 0) {
            continue;
        }
        if (n->type == XML_NAMESPACE_DECL) {
            xmlNsPtr ns = reinterpret_cast<xmlNsPtr>(n);
            xmlXPathNodeSetAddNs(part, reinterpret_cast<xmlNodePtr>(ns->next), ns);
        } else {
            xmlXPathNodeSetAdd(part, n);
        }
    }
    return part;
}

// The elements of the part that lie below the root element and inside no other of the part.
xmlNodeSetPtr Outermost(xmlNodeSetPtr part) {
    xmlNodeSetPtr kept = xmlXPathNodeSetCreate(nullptr);
    for (int i = 0; i < part->nodeNr; ++i) {
        xmlNodePtr n = part->nodeTab[i];
        bool inside = n->parent == nullptr || n->parent->type != XML_ELEMENT_NODE;
        for (xmlNodePtr a = n->parent; a != nullptr && !inside; a = a->parent) {
            inside = xmlXPathNodeSetContains(part, a) != 0;
        }
        if (!inside) {
            xmlXPathNodeSetAdd(kept, n);
        }
    }
    xmlXPathFreeNodeSet(part);
    return kept;
}

// The set of URI="": the document's children, each as a tree (comments kept or not).
xmlSecNodeSetPtr WholeDocument(xmlDocPtr doc, bool comments) {
    xmlNodeSetPtr nodes = xmlXPathNodeSetCreate(nullptr);
    for (xmlNodePtr c = doc->children; c != nullptr; c = c->next) {
        if (comments || c->type != XML_COMMENT_NODE) {
            xmlXPathNodeSetAdd(nodes, c);
        }
    }
    return xmlSecNodeSetCreate(doc, nodes,
                               comments ? xmlSecNodeSetTree : xmlSecNodeSetTreeWithoutComments);
}

struct Method {
    int mode;
    bool comments;
    std::vector<std::string> prefixes;
    bool hasList;
};

std::vector<Method> Methods() {
    return {
        {XML_C14N_1_0, false, {}, false},
        {XML_C14N_1_0, true, {}, false},
        {XML_C14N_1_1, false, {}, false},
        {XML_C14N_1_1, true, {}, false},
        {XML_C14N_EXCLUSIVE_1_0, false, {}, false},
        {XML_C14N_EXCLUSIVE_1_0, true, {}, false},
        {XML_C14N_EXCLUSIVE_1_0, false, {"a", "#default"}, true},
        {XML_C14N_EXCLUSIVE_1_0, false, {"b", "", "b", "xml", "zz"}, true},
        {XML_C14N_EXCLUSIVE_1_0, true, {"c"}, true},
    };
}

}  // namespace

TEST(XmlC14nWalk, AgreesWithLibxml2OnRandomDocumentsAndSets) {
    std::mt19937 rng(20261217);
    int compared = 0;
    for (unsigned seed = 1; seed <= 150; ++seed) {
        CRandomDoc maker(seed);
        std::string text = maker.Make();
        xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "r.xml", nullptr,
                                      XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_NOERROR);
        ASSERT_NE(doc, nullptr) << text;
        xmlNodeSetPtr all = AllNodes(doc);
        for (int shape = 0; shape < 13; ++shape) {
            xmlSecNodeSetPtr set = nullptr;
            switch (shape) {
                case 0:  // the whole document as URI="" gives it
                    set = WholeDocument(doc, false);
                    break;
                case 1:  // an XPath result: any nodes, attributes and namespace nodes
                case 2:
                    set = xmlSecNodeSetCreate(doc, Part(all, rng, shape == 1 ? 2 : 4, false),
                                              xmlSecNodeSetNormal);
                    break;
                case 3:  // subtrees, as an identifier or Filter 2.0 keeps them
                case 4:
                case 5:
                    set = xmlSecNodeSetCreate(
                        doc, Part(all, rng, 6, true),
                        shape == 3 ? xmlSecNodeSetTree : xmlSecNodeSetTreeWithoutComments);
                    break;
                case 6:  // the enveloped-signature shape: the document less a subtree
                case 7: {
                    set = WholeDocument(doc, shape == 7);
                    xmlSecNodeSetPtr cut =
                        xmlSecNodeSetCreate(doc, Part(all, rng, 8, true),
                                            shape == 6 ? xmlSecNodeSetTreeWithoutCommentsInvert
                                                       : xmlSecNodeSetTreeInvert);
                    set = xmlSecNodeSetAdd(set, cut, xmlSecNodeSetIntersection);
                    break;
                }
                case 8: {  // subtree of the document, then an XPath filter of it
                    set = xmlSecNodeSetCreate(doc, Part(all, rng, 5, true), xmlSecNodeSetTree);
                    set = xmlSecNodeSetAdd(
                        set,
                        xmlSecNodeSetCreate(doc, Part(all, rng, 2, false), xmlSecNodeSetNormal),
                        xmlSecNodeSetIntersection);
                    break;
                }
                case 9: {  // Filter 2.0: intersect, subtract, union
                    set = xmlSecNodeSetCreate(doc, Part(all, rng, 4, true), xmlSecNodeSetTree);
                    set = xmlSecNodeSetAdd(
                        set, xmlSecNodeSetCreate(doc, Part(all, rng, 6, true), xmlSecNodeSetTree),
                        xmlSecNodeSetSubtraction);
                    set = xmlSecNodeSetAdd(
                        set, xmlSecNodeSetCreate(doc, Part(all, rng, 8, false), xmlSecNodeSetTree),
                        xmlSecNodeSetUnion);
                    break;
                }
                case 12: {  // the document less subtrees none of which holds another
                    set = WholeDocument(doc, false);
                    xmlSecNodeSetPtr cut = xmlSecNodeSetCreate(
                        doc, Outermost(Part(all, rng, 3, true)), xmlSecNodeSetTreeInvert);
                    set = xmlSecNodeSetAdd(set, cut, xmlSecNodeSetIntersection);
                    break;
                }
                case 10:  // a node list's complement
                    set = xmlSecNodeSetCreate(doc, Part(all, rng, 3, false), xmlSecNodeSetInvert);
                    break;
                default: {  // a list of sets inside the ring
                    xmlSecNodeSetPtr inner =
                        xmlSecNodeSetCreate(doc, Part(all, rng, 3, true), xmlSecNodeSetTree);
                    set = WholeDocument(doc, true);
                    set = xmlSecNodeSetAddList(set, inner, xmlSecNodeSetIntersection);
                    break;
                }
            }
            ASSERT_NE(set, nullptr);
            for (const Method& m : Methods()) {
                CanonicalMethod how{m.mode, m.comments, m.hasList ? &m.prefixes : nullptr};
                std::string expected = Libxml2(set, how);
                std::string own = Own(set, how);
                ++compared;
                if (own != expected) {
                    ADD_FAILURE() << "seed " << seed << " shape " << shape << " mode " << m.mode
                                  << " comments " << m.comments << " list " << m.hasList << "\n"
                                  << text << "\nlibxml2: " << expected << "\nown:     " << own;
                    xmlSecNodeSetDestroy(set);
                    xmlXPathFreeNodeSet(all);
                    xmlFreeDoc(doc);
                    return;
                }
            }
            xmlSecNodeSetDestroy(set);
        }
        xmlXPathFreeNodeSet(all);
        xmlFreeDoc(doc);
    }
    EXPECT_GT(compared, 10000);
}

namespace {

xmlDocPtr Parse(const std::string& text) {
    return xmlReadMemory(text.data(), static_cast<int>(text.size()), "w.xml", nullptr,
                         XML_PARSE_NONET);
}

// Declarations on the root over 200 children, each child declaring one more.
std::string ManyNamespaces(int declarations) {
    std::string text = "<Doc";
    for (int i = 0; i < declarations; ++i) {
        text += " xmlns:p" + std::to_string(i) + "=\"urn:n" + std::to_string(i) + "\"";
    }
    text += ">";
    for (int i = 0; i < 200; ++i) {
        std::string name = "p" + std::to_string(i % declarations) + ":C";
        text += "<" + name + " xmlns:q=\"urn:q\">" + std::to_string(i) + "</" + name + ">";
    }
    return text + "</Doc>";
}

}  // namespace

// The shapes that made libxml2's canonicaliser quadratic, bounded by their size in work units
// (nodes visited, namespace bindings examined), with the octets libxml2's on a smaller copy.
TEST(XmlC14nWalk, WorkStaysLinearOnHostileShapes) {
    for (int declarations : {300, 4000}) {
        SCOPED_TRACE(declarations);
        xmlDocPtr doc = Parse(ManyNamespaces(declarations));
        ASSERT_NE(doc, nullptr);
        const unsigned long long size = static_cast<unsigned long long>(declarations) + 200 * 3;
        const bool compare = declarations < 1000;
        for (int mode : {XML_C14N_1_0, XML_C14N_1_1, XML_C14N_EXCLUSIVE_1_0}) {
            SCOPED_TRACE(mode);
            xmlSecNodeSetPtr whole =
                xmlSecNodeSetCreate(doc, xmlXPathNodeSetCreate(xmlDocGetRootElement(doc)),
                                    xmlSecNodeSetTreeWithoutComments);
            CanonicalMethod how{mode, false, nullptr};
            const unsigned long long before = trv::work::Read(trv::work::Event::kCanonicalWork);
            std::string own = Own(whole, how);
            // libxml2 examines declarations x children (800,000 for 4,000).
            EXPECT_LT(trv::work::Read(trv::work::Event::kCanonicalWork) - before, 4 * size);
            if (compare) {
                EXPECT_EQ(own, Libxml2(whole, how));
            }
            xmlSecNodeSetDestroy(whole);
        }
        // Children under an element outside the set render what is in scope, as libxml2 does.
        if (compare) {
            xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
            xmlXPathObjectPtr r =
                xmlXPathEvalExpression(BAD_CAST "//*[position() < 20 and parent::*]", ctx);
            xmlNodeSetPtr picked = r->nodesetval;
            r->nodesetval = nullptr;
            xmlXPathFreeObject(r);
            xmlXPathFreeContext(ctx);
            xmlSecNodeSetPtr set = xmlSecNodeSetCreate(doc, picked, xmlSecNodeSetTree);
            for (int mode : {XML_C14N_1_0, XML_C14N_EXCLUSIVE_1_0}) {
                CanonicalMethod how{mode, false, nullptr};
                EXPECT_EQ(Own(set, how), Libxml2(set, how));
            }
            xmlSecNodeSetDestroy(set);
        }
        xmlFreeDoc(doc);
    }
}

// "#id" sets: each canonical form walks the element and its ancestors, not the document.
TEST(XmlC14nWalk, IdentifierSetsCostTheirSubtree) {
    std::string text = "<Doc xmlns='urn:d' xmlns:a='urn:a' xml:lang='en'>";
    for (int i = 0; i < 1000; ++i) {
        text += "<Data Id='d" + std::to_string(i) + "' a:k='v'><V>" + std::to_string(i) +
                "</V><!-- c --></Data>";
    }
    text += "</Doc>";
    xmlDocPtr doc = Parse(text);
    ASSERT_NE(doc, nullptr);
    CCanonicalRunScope run;
    unsigned long long most = 0;
    xmlNodePtr data = xmlDocGetRootElement(doc)->children;
    for (int i = 0; data != nullptr; data = data->next, ++i) {
        xmlSecNodeSetPtr set = xmlSecNodeSetAdd(
            WholeDocument(doc, true),
            xmlSecNodeSetCreate(doc, xmlXPathNodeSetCreate(data), xmlSecNodeSetTreeWithoutComments),
            xmlSecNodeSetIntersection);
        for (int mode : {XML_C14N_1_0, XML_C14N_1_1, XML_C14N_EXCLUSIVE_1_0}) {
            CanonicalMethod how{mode, true, nullptr};
            const unsigned long long before = trv::work::Read(trv::work::Event::kCanonicalWork);
            std::string own = Own(set, how);
            const unsigned long long work =
                trv::work::Read(trv::work::Event::kCanonicalWork) - before;
            if (i > 0) {
                most = std::max(most, work);
            }
            if (i % 97 == 0) {
                EXPECT_EQ(own, Libxml2(set, how)) << i;
            }
        }
        xmlSecNodeSetDestroy(set);
    }
    // The document has 5,000 nodes; one element's form costs a few dozen units.
    EXPECT_LT(most, 100u);
    xmlFreeDoc(doc);
}

// Documents of a fixed shape: what libxml2 refuses is refused (entity references left in the
// tree, relative namespace URIs, also outside the element canonicalised), and DTD defaults of xml:
// attributes give libxml2's octets.
TEST(XmlC14nWalk, FixedDocumentsAsLibxml2) {
    const char* const documents[] = {
        "<!DOCTYPE r [<!ENTITY e 'x'>]><r><a Id='k'>t</a>&e;</r>",
        "<r xmlns:p='rel/ative'><a Id='k'>t</a></r>",
        "<r><a Id='k' xmlns:p='urn:ok'>t</a><b xmlns:q='../up'/></r>",
        "<!DOCTYPE r [<!ATTLIST a xml:lang CDATA 'fr'>]><r xml:lang='en'><a Id='k'>t</a></r>",
        "<r xmlns:p=\"urn:a'b\"><p:a Id='k' xml:base='x/'>t</p:a></r>",
        "<r><a Id='k'><c xmlns:q='../up'/></a><b/></r>",
    };
    for (const char* text : documents) {
        SCOPED_TRACE(text);
        xmlDocPtr doc = xmlReadMemory(text, static_cast<int>(strlen(text)), "f.xml", nullptr,
                                      XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_NOERROR);
        ASSERT_NE(doc, nullptr);
        xmlNodePtr a = xmlDocGetRootElement(doc)->children;
        while (a != nullptr && a->type != XML_ELEMENT_NODE) {
            a = a->next;
        }
        ASSERT_NE(a, nullptr);
        for (int mode : {XML_C14N_1_0, XML_C14N_1_1, XML_C14N_EXCLUSIVE_1_0}) {
            SCOPED_TRACE(mode);
            CanonicalMethod how{mode, false, nullptr};
            xmlSecNodeSetPtr whole = WholeDocument(doc, false);
            EXPECT_EQ(Own(whole, how), Libxml2(whole, how));
            xmlSecNodeSetDestroy(whole);
            xmlSecNodeSetPtr subtree = xmlSecNodeSetCreate(doc, xmlXPathNodeSetCreate(a),
                                                           xmlSecNodeSetTreeWithoutComments);
            EXPECT_EQ(Own(subtree, how), Libxml2(subtree, how));
            xmlSecNodeSetDestroy(subtree);
            // The document less that element: what libxml2 refuses inside it is still refused.
            xmlSecNodeSetPtr less = xmlSecNodeSetAdd(
                WholeDocument(doc, false),
                xmlSecNodeSetCreate(doc, xmlXPathNodeSetCreate(a), xmlSecNodeSetTreeInvert),
                xmlSecNodeSetIntersection);
            EXPECT_EQ(Own(less, how), Libxml2(less, how));
            xmlSecNodeSetDestroy(less);
        }
        xmlFreeDoc(doc);
    }
}

namespace {

// The document's canonical form through a transform context whose one transform is made of id
// and read from the Transform element (PrefixList included), as a Reference URI="" runs it.
std::string ThroughTransform(xmlDocPtr doc, xmlNodePtr transformNode, xmlSecTransformId id) {
    xmlSecTransformCtxPtr ctx = xmlSecTransformCtxCreate();
    xmlSecTransformPtr t = xmlSecTransformCtxCreateAndAppend(ctx, id);
    std::string out = "(failed)";
    if (t != nullptr && (id->readNode == nullptr || id->readNode(t, transformNode, ctx) >= 0) &&
        xmlSecTransformCtxSetUri(ctx, BAD_CAST "", transformNode) >= 0 &&
        xmlSecTransformCtxExecute(ctx, doc) >= 0 && ctx->result != nullptr) {
        out.assign(reinterpret_cast<const char*>(xmlSecBufferGetData(ctx->result)),
                   xmlSecBufferGetSize(ctx->result));
    }
    xmlSecTransformCtxDestroy(ctx);
    return out;
}

}  // namespace

// The own transforms read their Transform element as the XML Security Library's do (the
// PrefixList's spaces, #default, an unknown child refused) and write the same octets.
TEST(XmlC14nWalk, TransformsAsTheLibrarysOwn) {
    const char* const lists[] = {"a #default", "a  b", " b",   "b ",
                                 "#default",   "",     "a\tb", "xml c zz"};
    for (const char* list : lists) {
        SCOPED_TRACE(list);
        const std::string text =
            std::string(
                "<r xmlns='urn:d' xmlns:a='urn:a' xmlns:b='urn:b' xmlns:c='urn:c'>"
                "<a:e b:x='1'><!-- c --><f xmlns=''>t</f></a:e>"
                "<T xmlns='' Algorithm='x'><ec:InclusiveNamespaces "
                "xmlns:ec='http://www.w3.org/2001/10/xml-exc-c14n#' PrefixList='") +
            list + "'/></T></r>";
        xmlDocPtr doc = Parse(text);
        ASSERT_NE(doc, nullptr);
        xmlNodePtr transform = xmlDocGetRootElement(doc)->last;
        for (xmlSecTransformId stock :
             {xmlSecTransformExclC14NGetKlass(), xmlSecTransformExclC14NWithCommentsGetKlass(),
              xmlSecTransformInclC14NGetKlass(), xmlSecTransformInclC14N11WithCommentsGetKlass()}) {
            SCOPED_TRACE(reinterpret_cast<const char*>(stock->name));
            const std::string expected = ThroughTransform(doc, transform, stock);
            EXPECT_NE(expected, "(failed)");
            EXPECT_EQ(ThroughTransform(doc, transform, OwnCanonicalization(stock)), expected);
        }
        xmlFreeDoc(doc);
    }
    // A child other than InclusiveNamespaces is refused by both.
    xmlDocPtr doc = Parse("<r><T><other/></T></r>");
    xmlNodePtr transform = xmlDocGetRootElement(doc)->children;
    EXPECT_EQ(ThroughTransform(doc, transform, xmlSecTransformExclC14NGetKlass()), "(failed)");
    EXPECT_EQ(
        ThroughTransform(doc, transform, OwnCanonicalization(xmlSecTransformExclC14NGetKlass())),
        "(failed)");
    xmlFreeDoc(doc);
}
