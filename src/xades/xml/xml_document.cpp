/*
 * Reads XML into a libxml2 tree and writes it back as text, with limits on what a document may
 * declare. Input may be markup or Base64. It comes from memory through a reader that the parser's
 * callbacks share, and that reader counts what the document type adds and can cut the input short.
 * Output is gathered in fixed-size blocks, either from the whole tree or piece by piece while the
 * tree is being freed. The freeing form consumes the document, so nothing may use its nodes
 * afterwards.
 */
#include "xades/xml/xml_document.h"

#include <libxml/SAX2.h>
#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlsave.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "win32/last_error.h"
#include "xades/xml/xml_libs.h"
#include "xades/xml/xml_stream.h"

namespace {

// Any entity declaration ends the parse at once: nothing is defined, so nothing can expand or be
// fetched. The parser context is the one the SAX callbacks receive as their user data.
void RefuseEntityDecl(void* ctx, const xmlChar* /*name*/, int /*type*/, const xmlChar* /*publicId*/,
                      const xmlChar* /*systemId*/, xmlChar* /*content*/) {
    xmlParserCtxtPtr parser = static_cast<xmlParserCtxtPtr>(ctx);
    // Stopping the parser is not enough: ParseRestricted decides by wellFormed whether to drop the
    // tree.
    parser->wellFormed = 0;
    xmlStopParser(parser);
}

// The parser's table of one element's attributes grows to about ten slots per attribute, and its
// namespace stack holds two per declaration in scope: past these the element being read carries
// more than the limit allows, and the rest of the text is held back (the parse then fails).
bool Overgrown(xmlParserCtxtPtr parser) {
    // For a limit of 100, reading ends once the table has more than 1020 slots or the stack more
    // than 200 entries.
    return parser->maxatts > 10 * kMaxElementAttributes + 20 ||
           parser->nsNr > 2 * kMaxElementAttributes;
}

void LimitedStartElement(void* ctx, const xmlChar* localname, const xmlChar* prefix,
                         const xmlChar* uri, int namespaceCount, const xmlChar** namespaces,
                         int attributeCount, int defaulted, const xmlChar** attributes) {
    // A refused element never reaches libxml2's own handler, so no node is built for it.
    if (!RefuseElement(static_cast<xmlParserCtxtPtr>(ctx), localname, prefix, namespaceCount,
                       namespaces, attributeCount, defaulted)) {
        xmlSAX2StartElementNs(ctx, localname, prefix, uri, namespaceCount, namespaces,
                              attributeCount, defaulted, attributes);
    }
}

// The reader of a restricted parser, which its SAX handler (the parser's own copy) holds.
MemoryReader* ReaderOf(xmlParserCtxtPtr parser) {
    return parser != nullptr && parser->sax != nullptr
               ? static_cast<MemoryReader*>(parser->sax->_private)
               : nullptr;
}

// Notes the namespace declarations the internal subset defaults, by element, before the
// declaration goes where libxml2 puts it.
void NoteAttributeDecl(void* ctx, const xmlChar* element, const xmlChar* name, int type, int def,
                       const xmlChar* defaultValue, xmlEnumerationPtr tree) {
    xmlParserCtxtPtr parser = static_cast<xmlParserCtxtPtr>(ctx);
    MemoryReader* reader = ReaderOf(parser);
    const char* attribute = reinterpret_cast<const char*>(name);
    // Only declarations that carry a value count, since implied and required attributes add
    // nothing to an element by themselves.
    if (reader != nullptr && element != nullptr && attribute != nullptr &&
        defaultValue != nullptr && def != XML_ATTRIBUTE_IMPLIED && def != XML_ATTRIBUTE_REQUIRED &&
        std::strncmp(attribute, "xmlns", 5) == 0 && (attribute[5] == 0 || attribute[5] == ':')) {
        try {
            // The stored key is the declared prefix: xmlns gives the empty string and xmlns:ds
            // gives ds.
            reader->defaultedPrefixes[reinterpret_cast<const char*>(element)].insert(
                attribute[5] == 0 ? attribute + 5 : attribute + 6);
        } catch (...) {
            // An exception must not travel through libxml2's C frames, so a failed insertion ends
            // the parse instead.
            parser->wellFormed = 0;
            xmlStopParser(parser);
        }
    }
    // Called on every path, because libxml2's handler takes over the enumeration in tree.
    xmlSAX2AttributeDecl(ctx, element, name, type, def, defaultValue, tree);
}

// What the internal subset's defaults added to the element: its defaulted attributes, and the
// declarations it carries of a prefix the subset defaults for its type (libxml2 adds them again to
// an element of the type inside another).
unsigned long DefaultsAdded(const MemoryReader& reader, const xmlChar* localname,
                            const xmlChar* prefix, int namespaceCount, const xmlChar** namespaces,
                            int defaulted) {
    unsigned long added = defaulted > 0 ? static_cast<unsigned long>(defaulted) : 0;
    if (reader.defaultedPrefixes.empty() || localname == nullptr || namespaces == nullptr) {
        return added;
    }
    std::string name = reinterpret_cast<const char*>(localname);
    // The document type names elements as they are written, so the look-up needs the form
    // prefix:name.
    if (prefix != nullptr) {
        name = reinterpret_cast<const char*>(prefix) + (":" + name);
    }
    auto found = reader.defaultedPrefixes.find(name);
    if (found == reader.defaultedPrefixes.end()) {
        return added;
    }
    for (int i = 0; i < namespaceCount; ++i) {
        // The array holds a prefix and a URI for each declaration, so the prefixes sit at even
        // places. A null prefix is the default namespace, noted under the empty string.
        const xmlChar* declared = namespaces[2 * i];
        if (found->second.count(declared == nullptr ? std::string()
                                                    : reinterpret_cast<const char*>(declared))) {
            ++added;
        }
    }
    return added;
}

// Feeds the parser from memory and returns 0 at the end of the data or after a refusal; the parser
// sees both as the end of input.
int ReadFromMemory(void* context, char* buffer, int length) {
    MemoryReader* reader = static_cast<MemoryReader*>(context);
    // Tested before each portion, because the start-element callback runs only when the whole tag
    // has been read, and by then a huge tag would already be in memory. The parser is null until
    // NewRestrictedParser has set it.
    if (!reader->refused && reader->parser != nullptr && Overgrown(reader->parser)) {
        XTRACE_AS("Import",
                  "An element carries more than %d attributes and namespace "
                  "declarations\n",
                  kMaxElementAttributes);
        reader->refused = true;
    }
    if (reader->refused) {
        return 0;
    }
    size_t n = length > 0 ? std::min(reader->left, static_cast<size_t>(length)) : 0;
    if (n > 0) {
        memcpy(buffer, reader->data, n);
        reader->data += n;
        reader->left -= n;
    }
    return static_cast<int>(n);
}

}  // namespace

// Builds the parser and ties it to the reader in both directions. The context keeps the reader's
// address, so the reader must outlive it; the caller frees the context.
xmlParserCtxtPtr NewRestrictedParser(MemoryReader& reader) {
    xmlParserCtxtPtr ctxt = xmlCreateIOParserCtxt(nullptr, nullptr, ReadFromMemory, nullptr,
                                                  &reader, XML_CHAR_ENCODING_NONE);
    if (ctxt == nullptr) {
        return nullptr;
    }
    // Comes before the assignments below, since setting options can alter the same fields and
    // handlers.
    xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_COMPACT);
    ctxt->replaceEntities = 0;
    ctxt->loadsubset = 0;
    ctxt->validate = 0;
    ctxt->sax->entityDecl = RefuseEntityDecl;
    // Without this handler an external subset named by the document is not loaded.
    ctxt->sax->externalSubset = nullptr;
    ctxt->sax->startElementNs = LimitedStartElement;
    ctxt->sax->attributeDecl = NoteAttributeDecl;
    ctxt->sax->_private = &reader;
    reader.parser = ctxt;
    return ctxt;
}

// Applies two limits: one on what a single element carries, the other on what the document type's
// defaults have added over the whole document. True means the parse has been stopped and the
// caller must not build the element.
bool RefuseElement(xmlParserCtxtPtr ctxt, const xmlChar* localname, const xmlChar* prefix,
                   int namespaceCount, const xmlChar** namespaces, int attributeCount,
                   int defaulted) {
    if (namespaceCount + attributeCount > kMaxElementAttributes) {
        XTRACE_AS("Import",
                  "An element carries more than %d attributes and namespace declarations\n",
                  kMaxElementAttributes);
    } else {
        MemoryReader* reader = ReaderOf(ctxt);
        // Without a reader there is nowhere to keep the running total, so only the limit for a
        // single element applies.
        if (reader == nullptr) {
            return false;
        }
        // Brought to the limit at most, so that the sum cannot wrap.
        reader->defaultsAdded =
            std::min(kMaxDefaultedAttributes + 1,
                     reader->defaultsAdded + DefaultsAdded(*reader, localname, prefix,
                                                           namespaceCount, namespaces, defaulted));
        // The total stops at the limit plus one, which is still enough to fail this test.
        if (reader->defaultsAdded <= kMaxDefaultedAttributes) {
            return false;
        }
        XTRACE_AS("Import",
                  "The document type's defaults add more than %lu attributes and namespace "
                  "declarations to the elements\n",
                  kMaxDefaultedAttributes);
    }
    ctxt->wellFormed = 0;
    xmlStopParser(ctxt);
    return true;
}

namespace {

// Parses with options fixed here, whatever libxml2's process-wide defaults say: no network, no
// entity substitution, no DTD loading, validation or default attributes. Short text is kept inside
// its node rather than in an allocation of its own.
xmlDocPtr ParseRestricted(const char* data, size_t length) {
    // The upper bound keeps the size within the int lengths that libxml2 works with.
    if (data == nullptr || length == 0 || length > static_cast<size_t>(INT_MAX)) {
        return nullptr;
    }
    MemoryReader reader{data, length};
    xmlParserCtxtPtr ctxt = NewRestrictedParser(reader);
    if (ctxt == nullptr) {
        return nullptr;
    }
    xmlParseDocument(ctxt);
    xmlDocPtr doc = ctxt->myDoc;
    // The tree is detached first, so from here it belongs to this function and then to the caller,
    // apart from the context.
    ctxt->myDoc = nullptr;
    // The refusal is tested as well, because to the parser the text held back only looks like an
    // end of input.
    if ((!ctxt->wellFormed || reader.refused) && doc != nullptr) {
        xmlFreeDoc(doc);
        doc = nullptr;
    }
    xmlFreeParserCtxt(ctxt);
    return doc;
}

// Text whose first character after white space is '<' is XML: Base64 has no such character, so
// the decoder (which copies the whole text before it fails) is not asked.
bool StartsAsMarkup(const char* data, size_t length) {
    // Text of nothing but white space gives false, and so does text that opens with a byte order
    // mark; ParseInto then tries Base64 first and falls back to plain XML.
    for (size_t i = 0; i < length; ++i) {
        char c = data[i];
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            return c == '<';
        }
    }
    return false;
}

}  // namespace

CXmlDoc::CXmlDoc() noexcept = default;

CXmlDoc::~CXmlDoc() {
    Cleanup();
}

// Frees the tree and the streamed content and leaves the pointers null, so a second call does
// nothing and each import can begin with it.
void CXmlDoc::Cleanup() noexcept {
    if (m_doc != nullptr) {
        m_doc->_private = nullptr;
        xmlFreeDoc(m_doc);
        m_doc = nullptr;
    }
    m_streamed.reset();
}

// Exchanges pointers without moving a node, so node pointers stay valid and now belong to the
// other object's document.
void CXmlDoc::Swap(CXmlDoc& other) noexcept {
    std::swap(m_doc, other.m_doc);
    std::swap(m_base64, other.m_base64);
    std::swap(m_streamed, other.m_streamed);
}

xmlNodePtr CXmlDoc::GetRootElement() const noexcept {
    return m_doc == nullptr ? nullptr : xmlDocGetRootElement(m_doc);
}

HRESULT CXmlDoc::ParseInto(const char* data, size_t length, const char* failureLine) {
    Cleanup();
    // Declared at this level because text may point into it until the parse is over.
    ATL::CStringA decoded;
    const char* text = data;
    size_t size = length;
    // The length test protects the cast to DWORD. Text that does not decode goes on as plain XML.
    if (length > 0 && length <= 0xFFFFFFFFu && !StartsAsMarkup(data, length) &&
        SUCCEEDED(ATL2::CryptStringToBinaryA(data, static_cast<DWORD>(length), CRYPT_STRING_BASE64,
                                             decoded))) {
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
    // A null pointer with length 0 passes this test and is refused by the parse as empty input.
    if (data == nullptr && length != 0) {
        Cleanup();
        XTRACE_AS("Import", "It is unable to parse the requested XML data\n");
        return XML_E_PARSE;
    }
    return ParseInto(reinterpret_cast<const char*>(data), length,
                     "It is unable to parse the requested XML data\n");
}

HRESULT CXmlDoc::ImportStreamed(const BYTE* data, DWORD length) {
    Cleanup();
    const char* text = reinterpret_cast<const char*>(data);
    // Only text that starts as markup is streamed. Anything else, and any text the streaming parse
    // declines, goes through Import, which clears the object again before it parses.
    if (data != nullptr && StartsAsMarkup(text, length) &&
        ParseStreamed(text, length, m_doc, m_streamed)) {
        m_base64 = false;
        return S_OK;
    }
    return Import(data, length);
}

// Unlike ImportStreamed this has no second way: false means the text was not taken, and the caller
// chooses what to do next.
bool CXmlDoc::ImportKeepingSignatures(const BYTE* data, DWORD length) {
    Cleanup();
    const char* text = reinterpret_cast<const char*>(data);
    if (data == nullptr || !StartsAsMarkup(text, length) ||
        !ParseStreamedKeepingSignatures(text, length, m_doc, m_streamed)) {
        return false;
    }
    m_base64 = false;
    return true;
}

HRESULT CXmlDoc::Import(const Trovane::CBlob& data) {
    // Checked before the cast: a size of 4294967297 would become 1 and a single byte would be
    // parsed.
    if (data.cbData() > 0xFFFFFFFFu) {
        XTRACE_AS("Import", "It is unable to encode the requested binary data\n");
        return XML_E_PARSE;
    }
    return Import(data.pbData(), static_cast<DWORD>(data.cbData()));
}

// Takes ownership of encoding in every case: it is freed here on failure and by xmlFreeDoc with
// the document otherwise. It must therefore come from libxml2's allocator.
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

// Fills the last block and then adds new ones, so existing text is never moved to grow: with 10
// bytes free, 25 bytes go in as 10 and 15. On failure the part already copied stays.
bool CXmlText::Append(const char* data, size_t length) noexcept {
    while (length > 0) {
        if (m_blocks.empty() || m_blocks.back().used == kBlockSize) {
            Block block{std::unique_ptr<char[]>(new (std::nothrow) char[kBlockSize]), 0};
            if (block.data == nullptr) {
                return false;
            }
            // The vector can throw while growing, and this method is noexcept, so the exception is
            // turned into false.
            try {
                m_blocks.push_back(std::move(block));
            } catch (...) {
                return false;
            }
        }
        Block& last = m_blocks.back();
        size_t n = std::min(length, kBlockSize - last.used);
        memcpy(last.data.get() + last.used, data, n);
        last.used += n;
        m_size += n;
        data += n;
        length -= n;
    }
    return true;
}

void CXmlText::Clear() noexcept {
    m_blocks.clear();
    m_size = 0;
}

// Compares the whole suffix before it removes anything, so false leaves the text as it was.
bool CXmlText::RemoveSuffix(const char* suffix, size_t length) noexcept {
    if (length > m_size) {
        return false;
    }
    // Compared from the end backwards, across block boundaries.
    size_t blockIndex = m_blocks.size();
    size_t offset = 0;
    for (size_t i = length; i > 0; --i) {
        // Moves back to the previous block that holds bytes. It cannot run past the first one,
        // because length is at most m_size.
        while (offset == 0) {
            --blockIndex;
            offset = m_blocks[blockIndex].used;
        }
        --offset;
        if (m_blocks[blockIndex].data[offset] != suffix[i - 1]) {
            return false;
        }
    }
    size_t left = length;
    while (left > 0) {
        Block& last = m_blocks.back();
        // A block that would be left empty is dropped whole. For the suffix /> with only > in the
        // last block, that block goes and the one before loses its final byte.
        if (last.used > left) {
            last.used -= left;
            break;
        }
        left -= last.used;
        m_blocks.pop_back();
    }
    m_size -= length;
    return true;
}

// Hands the blocks over without copying their bytes. It may leave a partly filled block in the
// middle, which is why readers go by each block's used count and not by the block size.
bool CXmlText::AppendMoved(CXmlText& other) noexcept {
    try {
        // The only step that can fail comes first; with the room reserved, the moves below cannot
        // throw, so false leaves both texts unchanged.
        m_blocks.reserve(m_blocks.size() + other.m_blocks.size());
    } catch (...) {
        return false;
    }
    for (Block& block : other.m_blocks) {
        m_blocks.push_back(std::move(block));
    }
    m_size += other.m_size;
    other.m_blocks.clear();
    other.m_size = 0;
    return true;
}

// The buffer must have room for Size() bytes; no terminator is written.
void CXmlText::CopyTo(char* out) const noexcept {
    for (const Block& block : m_blocks) {
        memcpy(out, block.data.get(), block.used);
        out += block.used;
    }
}

HRESULT CXmlText::MoveToBlob(PCRYPT_DATA_BLOB* destination) noexcept {
    if (m_size > 0xFFFFFFFFu) {
        return E_OUTOFMEMORY;
    }
    PCRYPT_DATA_BLOB blob = new (std::nothrow) CRYPT_DATA_BLOB{0, nullptr};
    // An empty text still gets one byte, so the blob's pointer is not null.
    BYTE* bytes = new (std::nothrow) BYTE[m_size > 0 ? m_size : 1];
    if (blob == nullptr || bytes == nullptr) {
        // Either allocation may have failed alone; deleting a null pointer does nothing.
        delete blob;
        delete[] bytes;
        return E_OUTOFMEMORY;
    }
    BYTE* out = bytes;
    for (Block& block : m_blocks) {
        memcpy(out, block.data.get(), block.used);
        out += block.used;
        // Each block is released as soon as it is copied, so memory use falls while the copy
        // proceeds.
        block.data.reset();
    }
    blob->cbData = static_cast<DWORD>(m_size);
    blob->pbData = bytes;
    Clear();
    *destination = blob;
    return S_OK;
}

// Receives the bytes of a libxml2 save context. The failure is also kept in the sink, where the
// serialisers check it after the save calls.
int WriteToText(void* context, const char* buffer, int length) {
    SaveSink* sink = static_cast<SaveSink*>(context);
    if (length < 0 || !sink->text->Append(buffer, static_cast<size_t>(length))) {
        sink->failed = true;
        return -1;
    }
    return length;
}

namespace {

// The serialisation of xmlDocDumpMemory (the document's own encoding, XML declaration, no
// formatting), written straight into the blocks.
bool Serialize(xmlDocPtr doc, CXmlText& text) {
    SaveSink sink{&text, false};
    xmlSaveCtxtPtr save = xmlSaveToIO(
        WriteToText, nullptr, &sink, reinterpret_cast<const char*>(doc->encoding), XML_SAVE_AS_XML);
    if (save == nullptr) {
        return false;
    }
    long written = xmlSaveDoc(save, doc);
    // Closing writes out what the context still buffers, so the result can be judged only after
    // this call.
    int closed = xmlSaveClose(save);
    return written >= 0 && closed >= 0 && !sink.failed;
}

// Serialising while freeing. The pieces are written through one save context, so escaping and
// encoding are those of the whole-document serialisation: an element's start tag is the element
// written without its children ("<name .../>" with ">" for "/>"), its content is written child by
// child, each child freed once written, and its end tag follows. Only documents in UTF-8 (or
// without an encoding) qualify, where bytes written beside the context are bytes it would write.

enum class Progress { NotApplicable, Done, Failed };

// Elements nested this deep are written whole.
constexpr int kMaxFreeingDepth = 4;

// Looks at direct children only. An element that holds just text gains little from being written
// in pieces, so WriteContentFreeing writes it whole.
bool HasElementChild(xmlNodePtr node) {
    for (xmlNodePtr c = node->children; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) {
            return true;
        }
    }
    return false;
}

}  // namespace

// The context buffers its output, so it must be flushed before bytes are appended beside it;
// otherwise they would land ahead of text written earlier.
bool FlushedSave(xmlSaveCtxtPtr save, const SaveSink& sink) {
    return xmlSaveFlush(save) >= 0 && !sink.failed;
}

bool WriteSavedStartTag(xmlSaveCtxtPtr save, SaveSink& sink, xmlNodePtr element) {
    xmlNodePtr first = element->children;
    xmlNodePtr last = element->last;
    // With its child links cleared, an element a with attribute x is written as <a x="1"/>, and
    // swapping the last two characters gives <a x="1">.
    element->children = nullptr;
    element->last = nullptr;
    long written = xmlSaveTree(save, element);
    // The links are restored before the result is examined, so the tree is whole again on failure
    // too.
    element->children = first;
    element->last = last;
    return written >= 0 && FlushedSave(save, sink) && sink.text->RemoveSuffix("/>", 2) &&
           sink.text->Append(">", 1);
}

bool WriteSavedEndTag(xmlSaveCtxtPtr save, SaveSink& sink, xmlNodePtr element) {
    // The element's content may still be in the context's buffer, and the end tag has to follow
    // it.
    if (!FlushedSave(save, sink)) {
        return false;
    }
    CXmlText& text = *sink.text;
    bool ok = text.Append("</", 2);
    if (ok && element->ns != nullptr && element->ns->prefix != nullptr) {
        const char* prefix = reinterpret_cast<const char*>(element->ns->prefix);
        ok = text.Append(prefix, strlen(prefix)) && text.Append(":", 1);
    }
    const char* name = reinterpret_cast<const char*>(element->name);
    return ok && text.Append(name, strlen(name)) && text.Append(">", 1);
}

namespace {

// Writes and frees the children in order, so the memory of the tree shrinks as the text grows.
// SerializeFreeing starts at depth 1: calls at depths 1 to 3 may open a child, and a call at depth
// 4 writes each child whole.
bool WriteContentFreeing(xmlSaveCtxtPtr save, SaveSink& sink, xmlNodePtr element, int depth) {
    xmlNodePtr child = element->children;
    while (child != nullptr) {
        // Read before the child is freed, as its next pointer goes with it.
        xmlNodePtr next = child->next;
        bool ok;
        if (child->type == XML_ELEMENT_NODE && depth < kMaxFreeingDepth && HasElementChild(child)) {
            ok = WriteSavedStartTag(save, sink, child) &&
                 WriteContentFreeing(save, sink, child, depth + 1) &&
                 WriteSavedEndTag(save, sink, child);
        } else {
            ok = xmlSaveTree(save, child) >= 0;
        }
        // What was written before the failure is already freed, so the tree cannot be serialised
        // again.
        if (!ok) {
            return false;
        }
        // Unlinking keeps the parent's child list valid, so freeing the document later does not
        // meet this node again.
        xmlUnlinkNode(child);
        xmlFreeNode(child);
        child = next;
    }
    return true;
}

bool Qualifies(xmlDocPtr doc, xmlNodePtr root) {
    // The start tag is made by cutting the ending /> off, so it needs a root with content and a
    // serialiser that writes empty elements in the short form.
    if (doc->type != XML_DOCUMENT_NODE || root == nullptr || root->children == nullptr ||
        xmlSaveNoEmptyTags) {
        return false;
    }
    if (doc->encoding != nullptr && xmlStrcasecmp(doc->encoding, BAD_CAST "UTF-8") != 0) {
        return false;
    }
    // libxml2 writes XHTML documents by other rules, and these two identifiers are how it
    // recognises them.
    xmlDtdPtr dtd = xmlGetIntSubset(doc);
    return dtd == nullptr || !xmlIsXHTML(dtd->SystemID, dtd->ExternalID);
}

// streamed: the content of a document imported as a stream, which goes in right after the root's
// start tag, before what the root holds now.
Progress SerializeFreeing(xmlDocPtr doc, CXmlText& text, CXmlText* streamed) {
    // NotApplicable is returned only while the tree is still whole, so the caller can serialise it
    // another way. Once content may have been moved or freed, the outcome is Done or Failed.
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (!Qualifies(doc, root)) {
        return Progress::NotApplicable;
    }
    SaveSink sink{&text, false};
    xmlSaveCtxtPtr save = xmlSaveToIO(
        WriteToText, nullptr, &sink, reinterpret_cast<const char*>(doc->encoding), XML_SAVE_AS_XML);
    if (save == nullptr) {
        return Progress::NotApplicable;
    }
    // The declaration, what precedes the root and the root's start tag: the document written
    // with the root's content and what follows the root held back.
    xmlNodePtr first = root->children;
    xmlNodePtr last = root->last;
    xmlNodePtr after = root->next;
    xmlNodePtr docLast = doc->last;
    root->children = nullptr;
    root->last = nullptr;
    root->next = nullptr;
    // The document's last pointer has to agree with the shortened list while the root stands as
    // its final node.
    doc->last = root;
    long written = xmlSaveDoc(save, doc);
    root->children = first;
    root->last = last;
    root->next = after;
    doc->last = docLast;
    // The shortened document ends with the empty root and a line feed, so <r/> and its line feed
    // become <r>, ready for the content.
    if (written < 0 || !FlushedSave(save, sink) || !text.RemoveSuffix("/>\n", 3) ||
        !text.Append(">", 1)) {
        xmlSaveClose(save);
        text.Clear();
        return Progress::NotApplicable;
    }
    if (streamed != nullptr && !text.AppendMoved(*streamed)) {
        xmlSaveClose(save);
        return Progress::Failed;
    }
    bool ok = WriteContentFreeing(save, sink, root, 1) && WriteSavedEndTag(save, sink, root) &&
              text.Append("\n", 1);
    // Comments and processing instructions after the root are written but not freed here; they go
    // with the document.
    for (xmlNodePtr node = root->next; ok && node != nullptr; node = node->next) {
        // Flushed each time, because the line feed below is appended beside the context.
        ok = xmlSaveTree(save, node) >= 0 && FlushedSave(save, sink);
        if (ok && node->type != XML_XINCLUDE_START && node->type != XML_XINCLUDE_END) {
            ok = text.Append("\n", 1);
        }
    }
    int closed = xmlSaveClose(save);
    return ok && closed >= 0 && !sink.failed ? Progress::Done : Progress::Failed;
}

HRESULT Base64Of(const CXmlText& plain, CXmlText& text) {
    std::unique_ptr<char[]> bytes(new (std::nothrow) char[plain.Size() > 0 ? plain.Size() : 1]);
    // The encoder takes its length as a DWORD, so a larger text is refused rather than cut.
    if (bytes == nullptr || plain.Size() > 0xFFFFFFFFu) {
        return E_OUTOFMEMORY;
    }
    plain.CopyTo(bytes.get());
    ATL::CStringA encoded;
    HRESULT hr = ATL2::FillSizeThenData(encoded, [&](BYTE* out, DWORD* n) {
        return CryptBinaryToStringA(reinterpret_cast<const BYTE*>(bytes.get()),
                                    static_cast<DWORD>(plain.Size()), CRYPT_STRING_BASE64,
                                    reinterpret_cast<LPSTR>(out), n);
    });
    if (FAILED(hr)) {
        return hr;
    }
    // The binary copy is no longer needed and is released before the encoded text is copied into
    // blocks.
    bytes.reset();
    return text.Append(encoded.GetString(), static_cast<size_t>(encoded.GetLength()))
               ? S_OK
               : E_OUTOFMEMORY;
}

}  // namespace

HRESULT CXmlDoc::Export(CXmlText& text) {
    text.Clear();
    // With streamed content held apart, the tree is not the whole document, so it is refused here;
    // ExportAndFree can put the two together.
    if (m_doc == nullptr || m_streamed != nullptr) {
        XTRACE_AS("Export", "Failed to encode the document\n");
        return XML_E_MISSING;
    }
    CXmlText plain;
    // Base64 output needs the whole serialisation first, so it goes to a text of its own; plain
    // output is written straight to the caller's.
    CXmlText& target = m_base64 ? plain : text;
    if (!Serialize(m_doc, target) || target.Empty()) {
        target.Clear();
        XTRACE_AS("Export", "Failed to encode the document\n");
        return E_OUTOFMEMORY;
    }
    if (!m_base64) {
        return S_OK;
    }
    HRESULT hr = Base64Of(plain, text);
    if (FAILED(hr)) {
        text.Clear();
        XTRACE_AS("Export", "Failed to encode the document\n");
    }
    return hr;
}

// Leaves the object empty whether it succeeds or not, so the document can be exported this way
// once.
HRESULT CXmlDoc::ExportAndFree(CXmlText& text) {
    text.Clear();
    if (m_doc == nullptr || (m_streamed != nullptr && m_streamed->keepsSignatures)) {
        XTRACE_AS("Export", "Failed to encode the document\n");
        Cleanup();
        return XML_E_MISSING;
    }
    CXmlText* streamed = m_streamed != nullptr ? &m_streamed->body : nullptr;
    // The freeing form gives plain text, so a Base64 document without streamed content goes
    // through Export instead.
    Progress progress =
        m_base64 ? Progress::NotApplicable : SerializeFreeing(m_doc, text, streamed);
    if (progress == Progress::NotApplicable && streamed != nullptr) {
        // The skeleton alone is not the document.
        progress = Progress::Failed;
    }
    HRESULT hr = S_OK;
    if (progress == Progress::NotApplicable) {
        hr = Export(text);
    } else if (progress == Progress::Failed || text.Empty()) {
        text.Clear();
        XTRACE_AS("Export", "Failed to encode the document\n");
        hr = E_OUTOFMEMORY;
    }
    Cleanup();
    return hr;
}

HRESULT CXmlDoc::Export(ATL::CStringA& text) {
    text.Empty();
    CXmlText serialized;
    HRESULT hr = Export(serialized);
    if (FAILED(hr)) {
        return hr;
    }
    // The string class counts its length in an int.
    if (serialized.Size() > static_cast<size_t>(INT_MAX)) {
        XTRACE_AS("Export", "Failed to encode the document\n");
        return E_OUTOFMEMORY;
    }
    const int length = static_cast<int>(serialized.Size());
    serialized.CopyTo(text.GetBuffer(length));
    // The length is given outright, since in some encodings, such as UTF-16, the text contains
    // zero bytes and a search for the terminator would cut it.
    text.ReleaseBufferSetLength(length);
    return S_OK;
}

HRESULT CXmlDoc::Export(PCRYPT_DATA_BLOB* destination) {
    if (destination == nullptr) {
        XTRACE_AS("Export", "Bad argument PCRYPT_DATA_BLOB* = 0\n");
        return E_INVALIDARG;
    }
    CXmlText serialized;
    HRESULT hr = Export(serialized);
    if (FAILED(hr)) {
        return hr;
    }
    // The destination is written only when the move succeeds.
    hr = serialized.MoveToBlob(destination);
    if (FAILED(hr)) {
        XTRACE_AS("Export", "Failed to encode the document\n");
    }
    return hr;
}

HRESULT SetElementText(xmlNodePtr element, const char* text, size_t length) {
    // A null text is allowed with length 0 and gives an element with an empty text node.
    if (element == nullptr || element->type != XML_ELEMENT_NODE ||
        (text == nullptr && length != 0) || length > static_cast<size_t>(INT_MAX)) {
        return E_INVALIDARG;
    }
    // A text node, unlike the content setters, takes its bytes literally: nothing is parsed as
    // an entity reference.
    xmlNodePtr node = xmlNewDocTextLen(element->doc, BAD_CAST(text != nullptr ? text : ""),
                                       static_cast<int>(length));
    if (node == nullptr) {
        return E_OUTOFMEMORY;
    }
    // The old content goes only after the new node exists, so the element keeps its text when that
    // allocation fails.
    xmlNodeSetContent(element, nullptr);
    if (xmlAddChild(element, node) == nullptr) {
        // A node that could not be added still belongs to this function.
        xmlFreeNode(node);
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

namespace ATL2 {

// Decodes into a string used as a byte buffer. The result can contain zero bytes, so its size must
// be taken from GetLength and not from a terminator.
HRESULT CryptStringToBinaryA(const char* text, DWORD length, DWORD flags, ATL::CStringA& bytes) {
    return FillSizeThenData(bytes, [&](BYTE* out, DWORD* n) {
        // The leading colons pick the global function; without them the name would mean this
        // wrapper.
        return ::CryptStringToBinaryA(text, length, flags, out, n, nullptr, nullptr);
    });
}

}  // namespace ATL2
