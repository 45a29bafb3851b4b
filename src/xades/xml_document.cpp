/*
 * Reads XML text, or Base64 of it, into a libxml2 tree that the object owns, and writes the tree
 * out again. The imports meet in ParseInto, which frees the old tree, tries a Base64 decode and
 * hands the resulting bytes to ParseRestricted. Export dumps the tree and encodes the dump when
 * m_base64 is set, a flag that ParseInto and Create write. Nodes taken from the tree die with it,
 * so they must not be kept across a new import, Create or Cleanup.
 */
#include "xades/xml_document.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <climits>
#include <cstring>
#include <new>

#include "win32/last_error.h"
#include "xades/xml_libs.h"

namespace {

// Any entity declaration ends the parse at once: nothing is defined, so nothing can expand or be
// fetched. The parser context is the one the SAX callbacks receive as their user data.
void RefuseEntityDecl(void* ctx, const xmlChar* /*name*/, int /*type*/,
                      const xmlChar* /*publicId*/, const xmlChar* /*systemId*/,
                      xmlChar* /*content*/) {
    xmlParserCtxtPtr parser = static_cast<xmlParserCtxtPtr>(ctx);
    // ParseRestricted judges the result by this flag, so clearing it gets the partly built tree
    // freed instead of returned.
    parser->wellFormed = 0;
    xmlStopParser(parser);
}

// Parses with options fixed here, whatever libxml2's process-wide defaults say: no network, no
// entity substitution, no DTD loading, validation or default attributes.
xmlDocPtr ParseRestricted(const char* data, size_t length) {
    // The parser takes its size as an int; a length above 2147483647 would be narrowed to a wrong
    // or negative one.
    if (length > static_cast<size_t>(INT_MAX)) {
        return nullptr;
    }
    xmlParserCtxtPtr ctxt = xmlCreateMemoryParserCtxt(data, static_cast<int>(length));
    if (ctxt == nullptr) {
        return nullptr;
    }
    xmlCtxtUseOptions(ctxt, XML_PARSE_NONET);
    ctxt->replaceEntities = 0;
    ctxt->loadsubset = 0;
    ctxt->validate = 0;
    // The handler table belongs to this context, so replacing entries here changes no other
    // parser.
    ctxt->sax->entityDecl = RefuseEntityDecl;
    ctxt->sax->externalSubset = nullptr;
    xmlParseDocument(ctxt);
    // Freeing the context does not free the tree, so a rejected tree has to be freed here, and an
    // accepted one passes to the caller.
    xmlDocPtr doc = ctxt->myDoc;
    ctxt->myDoc = nullptr;
    if (!ctxt->wellFormed && doc != nullptr) {
        xmlFreeDoc(doc);
        doc = nullptr;
    }
    xmlFreeParserCtxt(ctxt);
    return doc;
}

}  // namespace

CXmlDoc::~CXmlDoc() {
    Cleanup();
}

// Resetting the pointer lets this run repeatedly, as it does before a new parse and again in the
// destructor.
void CXmlDoc::Cleanup() noexcept {
    if (m_doc != nullptr) {
        xmlFreeDoc(m_doc);
        m_doc = nullptr;
    }
}

// The node is borrowed from the tree; null means either no document or a document without a root,
// as just after Create.
xmlNodePtr CXmlDoc::GetRootElement() const noexcept {
    return m_doc == nullptr ? nullptr : xmlDocGetRootElement(m_doc);
}

HRESULT CXmlDoc::ParseInto(const char* data, size_t length, const char* failureLine) {
    Cleanup();
    // Declared at function level because text may point into its buffer until the parse is done.
    ATL::CStringA decoded;
    const char* text = data;
    size_t size = length;
    // A zero length would make CryptStringToBinaryA look for a terminating null, and 4294967296
    // would be cast to 0, so both skip the decode. Plain XML fails it because '<' is outside the
    // Base64 alphabet, and is parsed as it stands; "PGEvPg==" decodes to the 4 bytes "<a/>".
    if (length > 0 && length <= 0xFFFFFFFFu &&
        SUCCEEDED(ATL2::CryptStringToBinaryA(data, static_cast<DWORD>(length),
                                             CRYPT_STRING_BASE64, decoded))) {
        // Base64 text: its decoded bytes are the document, without a second try as plain text.
        m_base64 = true;
        text = decoded.GetString();
        size = static_cast<size_t>(decoded.GetLength());
    }
    m_doc = ParseRestricted(text, size);
    if (m_doc == nullptr || xmlDocGetRootElement(m_doc) == nullptr) {
        XTRACE_AS("Import", "%s", failureLine);
        return XML_E_PARSE;
    }
    return S_OK;
}

HRESULT CXmlDoc::Import(const ATL::CStringA& text) {
    return ParseInto(text.GetString(), static_cast<size_t>(text.GetLength()),
                     "Windows was unable to parse the requested XML data\n");
}

HRESULT CXmlDoc::Import(const BYTE* data, DWORD length) {
    // A null pointer is accepted only with length 0, which then fails in the parser. This early
    // exit drops the earlier document just as ParseInto would.
    if (data == nullptr && length != 0) {
        Cleanup();
        XTRACE_AS("Import", "It is unable to parse the requested XML data\n");
        return XML_E_PARSE;
    }
    return ParseInto(reinterpret_cast<const char*>(data), length,
                     "It is unable to parse the requested XML data\n");
}

HRESULT CXmlDoc::Import(const Trovane::CBlob& data) {
    // The cast below keeps 32 bits, so a longer blob would be parsed as a truncated one.
    if (data.cbData() > 0xFFFFFFFFu) {
        XTRACE_AS("Import", "It is unable to encode the requested binary data\n");
        return XML_E_PARSE;
    }
    return Import(data.pbData(), static_cast<DWORD>(data.cbData()));
}

// Takes over encoding whatever the outcome: freed here on failure, otherwise by xmlFreeDoc along
// with the document. It must therefore come from libxml2's allocator, and the caller must not free
// it.
HRESULT CXmlDoc::Create(int charset, xmlChar* encoding, bool base64) {
    Cleanup();
    m_doc = xmlNewDoc(BAD_CAST "1.0");
    if (m_doc == nullptr) {
        XTRACE_AS("Create", "Failed to create new document\n");
        if (encoding != nullptr) {
            xmlFree(encoding);
        }
        return XML_E_MISSING;
    }
    m_doc->charset = charset;
    m_doc->encoding = encoding;
    m_base64 = base64;
    return S_OK;
}

namespace {

struct XmlBuffer {
    xmlChar* data = nullptr;
    int size = 0;
    ~XmlBuffer() {
        if (data != nullptr) {
            xmlFree(data);
        }
    }
};

HRESULT Base64Of(const xmlChar* data, int size, ATL::CStringA& text) {
    return ATL2::FillSizeThenData(text, [&](BYTE* out, DWORD* n) {
        return CryptBinaryToStringA(data, static_cast<DWORD>(size), CRYPT_STRING_BASE64,
                                    reinterpret_cast<LPSTR>(out), n);
    });
}

}  // namespace

HRESULT CXmlDoc::Export(ATL::CStringA& text) {
    text.Empty();
    if (m_doc == nullptr) {
        XTRACE_AS("Export", "Failed to encode the document\n");
        return XML_E_MISSING;
    }
    XmlBuffer dump;
    xmlDocDumpMemory(m_doc, &dump.data, &dump.size);
    // The dump function returns nothing, so a null buffer is the sign that it failed.
    if (dump.data == nullptr || dump.size < 0) {
        XTRACE_AS("Export", "Failed to encode the document\n");
        return E_OUTOFMEMORY;
    }
    if (!m_base64) {
        text.SetString(reinterpret_cast<const char*>(dump.data), dump.size);
        return S_OK;
    }
    HRESULT hr = Base64Of(dump.data, dump.size, text);
    if (FAILED(hr)) {
        text.Empty();
        XTRACE_AS("Export", "Failed to encode the document\n");
    }
    return hr;
}

// Sets *destination only on success. The caller then owns two allocations: the bytes, to be
// released with delete[], and the blob structure, with delete.
HRESULT CXmlDoc::Export(PCRYPT_DATA_BLOB* destination) {
    if (destination == nullptr) {
        XTRACE_AS("Export", "Bad argument PCRYPT_DATA_BLOB* = 0\n");
        return E_INVALIDARG;
    }
    ATL::CStringA text;
    HRESULT hr = Export(text);
    if (FAILED(hr)) {
        return hr;
    }
    PCRYPT_DATA_BLOB blob = new (std::nothrow) CRYPT_DATA_BLOB{0, nullptr};
    // At least one byte is allocated, so pbData is not null even for empty text; cbData still says
    // 0.
    BYTE* bytes = new (std::nothrow) BYTE[text.GetLength() > 0 ? text.GetLength() : 1];
    if (blob == nullptr || bytes == nullptr) {
        delete blob;
        delete[] bytes;
        XTRACE_AS("Export", "Failed to encode the document\n");
        return E_OUTOFMEMORY;
    }
    memcpy(bytes, text.GetString(), static_cast<size_t>(text.GetLength()));
    blob->cbData = static_cast<DWORD>(text.GetLength());
    blob->pbData = bytes;
    *destination = blob;
    return S_OK;
}

namespace ATL2 {

HRESULT CryptStringToBinaryA(const char* text, DWORD length, DWORD flags, ATL::CStringA& bytes) {
    return FillSizeThenData(bytes, [&](BYTE* out, DWORD* n) {
        // The leading :: picks the system function; without it the name would find this wrapper.
        return ::CryptStringToBinaryA(text, length, flags, out, n, nullptr, nullptr);
    });
}

}  // namespace ATL2
