// Start-up and shut-down of the XML libraries (libxml2, the XML Security Library and the CryptoAPI
// backend), once per process, and the guard that routes libxml2's generic error messages into the
// "xades" trace context while an exported function works.
#pragma once

#include <libxml/xmlerror.h>

#include "common/trace_line.h"
#include "trovane_common.h"
#include "trovane_xml.h"
#include "win32/winerror.h"
#include "xades/private.h"

// Runs the start-up once per process (other first callers wait for it). S_OK when the libraries
// are available, also after a start-up step failed (that is traced once; the functions that need
// the missing piece then fail on their own). After UnLoadXMLLibs the libraries are gone for good:
// the result is then HRESULT_FROM_WIN32(ERROR_INVALID_STATE) and the caller must not touch XML.
HRESULT LoadXMLLibs();

// UnLoadXMLLibs (trovane_xml.h) shuts the libraries down for a host that asks for it; the start-up
// is not run again in this process, and every later LoadXMLLibs fails.

// True once the start-up has run and UnLoadXMLLibs has not.
bool XMLLibsAvailable();

// Saves libxml2's generic error handler of this thread and installs one that writes each message
// as one trace line (at most 1022 characters, written as data, never as a format) into "xades";
// the destructor puts back exactly what it found, so guards nest.
class LibXML2Tracer {
public:
    LibXML2Tracer();
    ~LibXML2Tracer();

    LibXML2Tracer(const LibXML2Tracer&) = delete;
    LibXML2Tracer& operator=(const LibXML2Tracer&) = delete;

private:
    xmlGenericErrorFunc m_savedHandler;
    void* m_savedContext;
};

// Trace lines of the XML layer, in the "xades" context.
#define XTRACE(fmt, ...) TRV_TRACE_TO(xades_db_ctx, fmt, ##__VA_ARGS__)
// The same under a function name of the caller's choosing.
#define XTRACE_AS(func, fmt, ...) TRV_TRACE_AS(xades_db_ctx, func, fmt, ##__VA_ARGS__)

// Codes of the XML layer: text that cannot be parsed or an XPath that cannot be evaluated, and an
// element, attribute or certificate that is missing or a tree operation that failed.
const HRESULT XML_E_PARSE = HRESULT_FROM_WIN32(ERROR_XML_PARSE_ERROR);
const HRESULT XML_E_MISSING = HRESULT_FROM_WIN32(ERROR_XMLDSIG_ERROR);
