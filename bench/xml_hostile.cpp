// Hostile XML beside normal XML, as time per byte: reading a document of one element with 80,000
// attributes (refused at the attribute limit) beside a document of the same size in ordinary
// elements, and an XPath transform whose expression costs the cube of the document (stopped by the
// operation budget) beside the usual enveloped-signature expression over a large document. The
// figure to compare is the time per byte (bytes_per_second); nothing here is asserted.
#include <benchmark/benchmark.h>
#include <xmlsec/transforms.h>
#include <xmlsec/xmltree.h>

#include <string>

#include "xades/xml/xml_document.h"
#include "xades/xml/xml_libs.h"
#include "xades/xml/xml_xpath_filter.h"

namespace {

const size_t kReadBytes = 870 * 1024;

std::string ordinary_document(size_t bytes) {
    std::string text = "<Doc>";
    for (size_t i = 0; text.size() < bytes; ++i) {
        text += "<Item n=\"" + std::to_string(i) + "\" k=\"v\">payload</Item>\n";
    }
    return text + "</Doc>";
}

std::string many_attributes(size_t bytes) {
    std::string text = "<Doc";
    for (size_t i = 0; text.size() < bytes; ++i) {
        text += " a" + std::to_string(i) + "=\"v\"";
    }
    return text + "/>";
}

void read(benchmark::State& state, const std::string& text, bool refused) {
    LoadXMLLibs();
    for (auto _ : state) {
        CXMLDocPtrEx doc;
        HRESULT hr =
            doc.Import(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()));
        if ((hr == S_OK) == refused) {
            state.SkipWithError("unexpected verdict");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_Read_OrdinaryElements(benchmark::State& state) {
    static const std::string text = ordinary_document(kReadBytes);
    read(state, text, false);
}
BENCHMARK(BM_Read_OrdinaryElements)->Unit(benchmark::kMillisecond);

void BM_Read_80000Attributes(benchmark::State& state) {
    static const std::string text = many_attributes(kReadBytes);
    read(state, text, true);
}
BENCHMARK(BM_Read_80000Attributes)->Unit(benchmark::kMillisecond);

// The document with a Transform element of the XPath transform at its end; the transform runs
// over the whole document under one budget, as a verification runs it.
void xpath(benchmark::State& state, const std::string& body, const std::string& expression,
           bool stopped) {
    LoadXMLLibs();
    const std::string text = "<Doc>" + body +
                             "<sig><ds:Transform xmlns:ds='http://www.w3.org/2000/09/xmldsig#' "
                             "Algorithm='http://www.w3.org/TR/1999/REC-xpath-19991116'><ds:XPath>" +
                             expression + "</ds:XPath></ds:Transform></sig></Doc>";
    CXMLDocPtrEx doc;
    if (doc.Import(ATL::CStringA(text.c_str())) != S_OK) {
        state.SkipWithError("document");
        return;
    }
    xmlNodePtr node = xmlSecFindNode(doc.GetRootElement(), xmlSecNodeTransform, xmlSecDSigNs);
    unsigned long operations = 0;
    for (auto _ : state) {
        CXPathBudget budget(doc.GetHandle());
        xmlSecTransformCtxPtr ctx = xmlSecTransformCtxCreate();
        xmlSecTransformPtr t =
            xmlSecTransformCtxNodeRead(ctx, node, xmlSecTransformUsageDSigTransform);
        int rc = t == nullptr || xmlSecTransformCtxSetUri(ctx, BAD_CAST "", node) < 0
                     ? -1
                     : xmlSecTransformCtxExecute(ctx, doc.GetHandle());
        xmlSecTransformCtxDestroy(ctx);
        if ((rc < 0) != stopped || budget.Exceeded() != stopped) {
            state.SkipWithError("unexpected verdict");
            break;
        }
        operations = budget.Spent();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["operations"] = static_cast<double>(operations);
    state.counters["bytes"] = static_cast<double>(text.size());
}

// 64 KB: the canonical form of an XPath transform's output asks the node set about every node, and
// the XML Security Library searches a set of selected nodes from its start (the square of the
// document: 870 KB take half a minute).
void BM_XPath_EnvelopedExpression_OrdinaryDocument(benchmark::State& state) {
    static const std::string body = ordinary_document(64 * 1024);
    xpath(state, body, "not(ancestor-or-self::sig)", false);
}
BENCHMARK(BM_XPath_EnvelopedExpression_OrdinaryDocument)->Unit(benchmark::kMillisecond);

void BM_XPath_CubicExpression_5KB(benchmark::State& state) {
    std::string body;
    while (body.size() < 5 * 1024) {
        body += "<z/>";
    }
    xpath(state, body, "not(//*[//*[name()='none']])", true);
}
BENCHMARK(BM_XPath_CubicExpression_5KB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
