/*
 * Starts and stops the XML libraries around one pthread_once control and one atomic state, and
 * redirects libxml2's generic errors into the trace. LoadXMLLibs and UnLoadXMLLibs share the
 * control, so whichever comes first decides whether the start-up ever runs.
 */
#include "xades/xml/xml_libs.h"

#include <libxml/parser.h>
#include <xmlsec/xmlsec.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "trovane_xmlsec_mscrypto.h"
#include "xades/xml/xml_c14n.h"
#include "xades/xml/xml_xpath_filter.h"

extern "C" {
pthread_once_t libxml_init_once = PTHREAD_ONCE_INIT;
}

namespace {

// The state only moves forward; nothing leads back from kUnloaded.
enum LibsState { kNotRun = 0, kStarted = 1, kUnloaded = 2 };
std::atomic<int> g_state{kNotRun};

void libxml2_init() {
    // Set before the steps, so a start-up that fails halfway still counts as started and is shut
    // down later.
    g_state.store(kStarted);
    xmlInitParser();
    if (xmlSecInit() < 0) {
        XTRACE_AS("libxml2_init", "Error: xmlsec initialization failed.\n");
        return;
    }
    // Anything but 1 is refused, which covers both a mismatch and an error.
    if (xmlSecCheckVersionExt(1, 2, 25, xmlSecCheckVersionABICompatible) != 1) {
        XTRACE_AS("libxml2_init", "Error: loaded xmlsec library version is not compatible.\n");
        return;
    }
    if (xmlSecMSCryptoAppInit(nullptr) < 0) {
        XTRACE_AS("libxml2_init", "Error: crypto initialization failed.\n");
        return;
    }
    if (xmlSecMSCryptoInit() < 0) {
        XTRACE_AS("libxml2_init", "Error: xmlsec-crypto initialization failed.\n");
        return;
    }
    // A failed registration is traced without returning, so the canonicalisations are still tried.
    if (RegisterBoundedXPathTransforms() < 0) {
        XTRACE_AS("libxml2_init", "Error: the XPath transforms could not be registered.\n");
    }
    if (RegisterOwnCanonicalizations() < 0) {
        XTRACE_AS("libxml2_init", "Error: the canonicalisations could not be registered.\n");
    }
}

void C_xmlErrorsHandler(void* /*ctx*/, const char* format, ...) {
    if (xades_db_ctx == nullptr || !support_print_is(xades_db_ctx, 8)) {
        return;
    }
    char buffer[1024];
    memset(buffer, 0, sizeof buffer);
    va_list args;
    va_start(args, format);
    // The terminator takes one of the 1023 bytes: a message of 2000 characters is cut to 1022.
    vsnprintf(buffer, 1023, format, args);
    va_end(args);
    // The message may quote document content: it is data, never a format.
    XTRACE_AS("C_VA_xmlErrorsHandler", "%s", buffer);
}

}  // namespace

HRESULT LoadXMLLibs() {
    pthread_once(&libxml_init_once, libxml2_init);
    if (g_state.load() == kUnloaded) {
        return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    }
    return S_OK;
}

void UnLoadXMLLibs() {
    // Run the start-up first if it never ran, so that a later first call cannot start it again.
    pthread_once(&libxml_init_once, []() { g_state.store(kUnloaded); });
    // The exchange lets just one caller see kStarted, so repeated or concurrent calls shut down
    // once.
    if (g_state.exchange(kUnloaded) != kStarted) {
        return;
    }
    // The reverse of the start-up order, since the backend rests on xmlsec and xmlsec on libxml2.
    xmlSecMSCryptoShutdown();
    xmlSecMSCryptoAppShutdown();
    xmlSecShutdown();
    xmlCleanupParser();
}

bool XMLLibsAvailable() {
    return g_state.load() == kStarted;
}

// The initialisers read the current handler and context before the body replaces them.
LibXML2Tracer::LibXML2Tracer()
    : m_savedHandler(*__xmlGenericError()), m_savedContext(*__xmlGenericErrorContext()) {
    xmlSetGenericErrorFunc(nullptr, C_xmlErrorsHandler);
}

LibXML2Tracer::~LibXML2Tracer() {
    xmlSetGenericErrorFunc(m_savedContext, m_savedHandler);
}
