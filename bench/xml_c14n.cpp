// Canonical forms of hostile documents beside ordinary ones, as time per byte (bytes_per_second):
// inclusive canonicalisation of a document whose root declares 4,000 namespaces over 200 children,
// the canonical form after an XPath transform of a 258 KB document, and 100 and 1,000 "#id"
// References each canonicalised by identifier (the document grows with them), beside an ordinary
// document of the same size and, for the References, libxml2's canonicaliser over the same runs
// (the XML Security Library's own transform). Nothing here is asserted.
#include "xades/xml/xml_c14n.h"

#include <benchmark/benchmark.h>
#include <libxml/c14n.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <xmlsec/nodeset.h>
#include <xmlsec/transforms.h>
#include <xmlsec/xmltree.h>

#include <string>

#include "xades/xml/xml_document.h"
#include "xades/xml/xml_libs.h"
#include "xades/xml/xml_xpath_filter.h"

namespace {

std::string ordinary_document(size_t bytes) {
    std::string text = "<Doc xmlns='urn:doc' xmlns:a='urn:a'>";
    for (size_t i = 0; text.size() < bytes; ++i) {
        text += "<Item n=\"" + std::to_string(i) + "\" a:k=\"v\">payload &amp; text</Item>\n";
    }
    return text + "</Doc>";
}

// 4,000 declarations on the root and 200 children: about 100 KB.
std::string namespace_document() {
    std::string text = "<Doc";
    for (int i = 0; i < 4000; ++i) {
        text += " xmlns:p" + std::to_string(i) + "=\"urn:n" + std::to_string(i) + "\"";
    }
    text += ">";
    for (int i = 0; i < 200; ++i) {
        text += "<p" + std::to_string(i) + ":Child>" + std::to_string(i) + "</p" +
                std::to_string(i) + ":Child>";
    }
    return text + "</Doc>";
}

struct Parsed {
    CXMLDocPtrEx doc;
    size_t bytes = 0;
    bool ok = false;
};

bool parse(Parsed& p, const std::string& text) {
    LoadXMLLibs();
    p.bytes = text.size();
    p.ok = p.doc.Import(reinterpret_cast<const BYTE*>(text.data()),
                        static_cast<DWORD>(text.size())) == S_OK;
    return p.ok;
}

void canonical(benchmark::State& state, const Parsed& p, xmlSecNodeSetPtr set, int mode) {
    size_t written = 0;
    for (auto _ : state) {
        written = 0;
        bool ok = WriteCanonicalForm(set, CanonicalMethod{mode, false, nullptr},
                                     [&written](const char*, size_t size) {
                                         written += size;
                                         return true;
                                     });
        if (!ok) {
            state.SkipWithError("canonical form");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.bytes));
    state.counters["bytes"] = static_cast<double>(p.bytes);
    state.counters["written"] = static_cast<double>(written);
}

void whole(benchmark::State& state, const std::string& text, int mode) {
    Parsed p;
    if (!parse(p, text)) {
        state.SkipWithError("document");
        return;
    }
    xmlDocPtr doc = p.doc.GetHandle();
    xmlSecNodeSetPtr set = xmlSecNodeSetCreate(
        doc, xmlXPathNodeSetCreate(xmlDocGetRootElement(doc)), xmlSecNodeSetTreeWithoutComments);
    canonical(state, p, set, mode);
    xmlSecNodeSetDestroy(set);
}

void BM_C14N_Inclusive_Ordinary100KB(benchmark::State& state) {
    whole(state, ordinary_document(100 * 1024), XML_C14N_1_0);
}
BENCHMARK(BM_C14N_Inclusive_Ordinary100KB)->Unit(benchmark::kMillisecond);

// libxml2 took 12-15 s for this one (every namespace in scope searched for at every element).
void BM_C14N_Inclusive_4000Namespaces100KB(benchmark::State& state) {
    whole(state, namespace_document(), XML_C14N_1_0);
}
BENCHMARK(BM_C14N_Inclusive_4000Namespaces100KB)->Unit(benchmark::kMillisecond);

void BM_C14N_Exclusive_4000Namespaces100KB(benchmark::State& state) {
    whole(state, namespace_document(), XML_C14N_EXCLUSIVE_1_0);
}
BENCHMARK(BM_C14N_Exclusive_4000Namespaces100KB)->Unit(benchmark::kMillisecond);

// The node set an XPath transform leaves (every node but one subtree, attributes and namespace
// nodes included), canonicalised: libxml2 with the library's set search took 24 s on 258 KB.
void post_xpath(benchmark::State& state, const std::string& body) {
    Parsed p;
    if (!parse(p, "<Doc xmlns='urn:doc' xmlns:a='urn:a'>" + body + "<sig>x</sig></Doc>")) {
        state.SkipWithError("document");
        return;
    }
    xmlDocPtr doc = p.doc.GetHandle();
    xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
    xmlXPathRegisterNs(ctx, BAD_CAST "d", BAD_CAST "urn:doc");
    xmlXPathObjectPtr r = xmlXPathEvalExpression(
        BAD_CAST "(//. | //@* | //namespace::*)[not(ancestor-or-self::d:sig)]", ctx);
    xmlNodeSetPtr nodes = r->nodesetval;
    r->nodesetval = nullptr;
    xmlXPathFreeObject(r);
    xmlXPathFreeContext(ctx);
    xmlSecNodeSetPtr set = xmlSecNodeSetCreate(doc, nodes, xmlSecNodeSetNormal);
    canonical(state, p, set, XML_C14N_EXCLUSIVE_1_0);
    state.counters["set"] = static_cast<double>(nodes->nodeNr);
    xmlSecNodeSetDestroy(set);
}

void BM_C14N_AfterXPath_Ordinary258KB(benchmark::State& state) {
    post_xpath(state, ordinary_document(258 * 1024));
}
BENCHMARK(BM_C14N_AfterXPath_Ordinary258KB)->Unit(benchmark::kMillisecond);

// The same through a transform chain, as a Reference runs it: the XPath transform (under its
// budget) and the exclusive canonicalisation read from the document's Transform elements.
void BM_C14N_XPathTransformChain_Ordinary258KB(benchmark::State& state) {
    Parsed p;
    const std::string text =
        "<Doc>" + ordinary_document(258 * 1024) +
        "<sig><ds:Transforms xmlns:ds='http://www.w3.org/2000/09/xmldsig#'>"
        "<ds:Transform Algorithm='http://www.w3.org/TR/1999/REC-xpath-19991116'>"
        "<ds:XPath>not(ancestor-or-self::sig)</ds:XPath></ds:Transform>"
        "<ds:Transform Algorithm='http://www.w3.org/2001/10/xml-exc-c14n#'/>"
        "</ds:Transforms></sig></Doc>";
    if (!parse(p, text)) {
        state.SkipWithError("document");
        return;
    }
    xmlDocPtr doc = p.doc.GetHandle();
    xmlNodePtr transforms =
        xmlSecFindNode(xmlDocGetRootElement(doc), xmlSecNodeTransforms, xmlSecDSigNs);
    size_t written = 0;
    for (auto _ : state) {
        CXPathBudget budget(doc);
        xmlSecTransformCtxPtr ctx = xmlSecTransformCtxCreate();
        int rc = xmlSecTransformCtxNodesListRead(ctx, transforms,
                                                 xmlSecTransformUsageDSigTransform) < 0 ||
                         xmlSecTransformCtxSetUri(ctx, BAD_CAST "", transforms) < 0
                     ? -1
                     : xmlSecTransformCtxExecute(ctx, doc);
        written = rc >= 0 && ctx->result != nullptr ? xmlSecBufferGetSize(ctx->result) : 0;
        xmlSecTransformCtxDestroy(ctx);
        if (rc < 0) {
            state.SkipWithError("transforms");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["bytes"] = static_cast<double>(text.size());
    state.counters["written"] = static_cast<double>(written);
}
BENCHMARK(BM_C14N_XPathTransformChain_Ordinary258KB)->Unit(benchmark::kMillisecond);

// N elements with an Id each (the document grows with N), each canonicalised by "#id" through a
// transform context, as a Reference is: the library's own canonicalisation or the XML Security
// Library's (libxml2's canonicaliser over the whole document).
void id_references(benchmark::State& state, bool own) {
    const int count = static_cast<int>(state.range(0));
    std::string text = "<Doc xmlns='urn:doc' xmlns:a='urn:a'>";
    for (int i = 0; i < count; ++i) {
        text += "<Data Id=\"d" + std::to_string(i) + "\" a:k=\"v\"><Value>" + std::to_string(i) +
                " payload of the referenced element</Value></Data>\n";
    }
    text += "<Signature/></Doc>";
    Parsed p;
    if (!parse(p, text)) {
        state.SkipWithError("document");
        return;
    }
    xmlDocPtr doc = p.doc.GetHandle();
    static const xmlChar* kIds[] = {BAD_CAST "Id", nullptr};
    xmlSecAddIDs(doc, xmlDocGetRootElement(doc), kIds);
    xmlNodePtr here = xmlDocGetRootElement(doc)->last;
    xmlSecTransformId c14n = own ? OwnCanonicalization(xmlSecTransformExclC14NGetKlass())
                                 : xmlSecTransformExclC14NGetKlass();
    size_t written = 0;
    for (auto _ : state) {
        written = 0;
        // As one verification runs its References.
        CCanonicalRunScope run;
        for (int i = 0; i < count; ++i) {
            const std::string uri = "#d" + std::to_string(i);
            xmlSecTransformCtxPtr ctx = xmlSecTransformCtxCreate();
            int rc = xmlSecTransformCtxSetUri(ctx, BAD_CAST uri.c_str(), here) < 0 ||
                             xmlSecTransformCtxCreateAndAppend(ctx, c14n) == nullptr
                         ? -1
                         : xmlSecTransformCtxExecute(ctx, doc);
            if (rc >= 0 && ctx->result != nullptr) {
                written += xmlSecBufferGetSize(ctx->result);
            }
            xmlSecTransformCtxDestroy(ctx);
            if (rc < 0) {
                state.SkipWithError("reference");
                return;
            }
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["bytes"] = static_cast<double>(text.size());
    state.counters["written"] = static_cast<double>(written);
}

void BM_C14N_IdReferences_Own(benchmark::State& state) {
    id_references(state, true);
}
BENCHMARK(BM_C14N_IdReferences_Own)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_C14N_IdReferences_Libxml2(benchmark::State& state) {
    id_references(state, false);
}
BENCHMARK(BM_C14N_IdReferences_Libxml2)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
