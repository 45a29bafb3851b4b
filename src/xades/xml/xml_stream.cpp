#include "xades/xml/xml_stream.h"

#include <libxml/SAX2.h>
#include <libxml/parserInternals.h>
#include <libxml/uri.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "xades/xml/xml_c14n.h"

namespace {

// ---- the exclusive canonical form ---------------------------------------------------------------

const char kXmlNamespace[] = "http://www.w3.org/XML/1998/namespace";

bool IsXmlNs(const xmlNs* ns) {
    return ns != nullptr && xmlStrEqual(ns->prefix, BAD_CAST "xml") &&
           xmlStrEqual(ns->href, BAD_CAST kXmlNamespace);
}

bool IsEmpty(const xmlChar* s) {
    return s == nullptr || s[0] == 0;
}

// Absent and empty prefixes and URIs are the same here.
bool SameText(const xmlChar* a, const xmlChar* b) {
    return xmlStrEqual(IsEmpty(a) ? BAD_CAST "" : a, IsEmpty(b) ? BAD_CAST "" : b);
}

// Namespaces by prefix, the default one first.
bool NsBefore(const xmlNs* a, const xmlNs* b) {
    return xmlStrcmp(a->prefix, b->prefix) < 0;
}

// Attributes without a namespace first, by name; then by namespace URI and name.
bool AttrBefore(const xmlAttr* a, const xmlAttr* b) {
    if (a->ns == b->ns) {
        return xmlStrcmp(a->name, b->name) < 0;
    }
    if (a->ns == nullptr || b->ns == nullptr) {
        return a->ns == nullptr;
    }
    if (a->ns->prefix == nullptr || b->ns->prefix == nullptr) {
        return a->ns->prefix == nullptr;
    }
    int order = xmlStrcmp(a->ns->href, b->ns->href);
    return order != 0 ? order < 0 : xmlStrcmp(a->name, b->name) < 0;
}

// A namespace URI the canonical form cannot carry: a relative one (canonicalisation refuses the
// document), or one with a quotation mark (written in other quotes).
bool RefusedNamespace(const xmlNs* ns) {
    if (IsEmpty(ns->href)) {
        return false;
    }
    if (xmlStrchr(ns->href, '"') != nullptr) {
        return true;
    }
    xmlURIPtr uri = xmlParseURI(reinterpret_cast<const char*>(ns->href));
    if (uri == nullptr) {
        return true;
    }
    bool relative = IsEmpty(BAD_CAST uri->scheme);
    xmlFreeURI(uri);
    return relative;
}

// Writes the exclusive canonical form (1.0, without comments, no prefix list) of a whole document
// from the pieces the stream (or a walk of a tree) hands over in document order: start and end
// tags of elements, the leaves inside the root, and what lies before and after it. The text
// gathers in a small buffer that goes to the sink in large pieces. Inclusive, it writes the
// inclusive form (1.0, without comments) instead: of a whole document the two differ only
// in the namespaces an element renders, there every declaration that changes what its parent has
// in scope (no element's parent is left out, so no xml: attribute is inherited).
class CCanonicalWriter {
public:
    explicit CCanonicalWriter(CanonicalSink out, bool inclusive = false)
        : m_out(std::move(out)), m_inclusive(inclusive) {}

    bool StartTag(xmlNodePtr element) {
        for (xmlNsPtr ns = element->nsDef; ns != nullptr; ns = ns->next) {
            if (RefusedNamespace(ns)) {
                return false;
            }
        }
        m_marks.push_back(m_rendered.size());
        m_pending += '<';
        AppendName(element);
        // The namespaces the element and its attributes use, where the nearest rendered
        // declaration of the prefix says otherwise.
        m_namespaces.clear();
        if (m_inclusive) {
            return InclusiveRest(element);
        }
        bool usesNoNamespace = false;
        bool usesDefault = false;
        xmlNsPtr own = element->ns;
        if (own == nullptr) {
            own = xmlSearchNs(element->doc, element, nullptr);
            usesNoNamespace = true;
        }
        if (own != nullptr && !IsXmlNs(own)) {
            if (!Rendered(own->prefix, own->href)) {
                m_namespaces.push_back(own);
            }
            m_rendered.push_back({own->prefix, own->href});
            usesDefault = IsEmpty(own->prefix);
        }
        m_attributes.clear();
        for (xmlAttrPtr attr = element->properties; attr != nullptr; attr = attr->next) {
            m_attributes.push_back(attr);
            xmlNsPtr ns = attr->ns;
            if (ns != nullptr && !IsXmlNs(ns)) {
                bool rendered = Rendered(ns->prefix, ns->href);
                m_rendered.push_back({ns->prefix, ns->href});
                if (!rendered) {
                    m_namespaces.push_back(ns);
                }
                usesDefault = usesDefault || IsEmpty(ns->prefix);
            } else if (ns != nullptr && IsEmpty(ns->prefix) && IsEmpty(ns->href)) {
                usesNoNamespace = true;
            }
        }
        if (usesNoNamespace && !usesDefault && !Rendered(nullptr, nullptr)) {
            m_pending += " xmlns=\"\"";
        }
        return Rest(element);
    }

    // The inclusive form's namespaces: the declarations whose URI differs from the one in scope
    // for their prefix (xmlns="" only where a default namespace is in scope), then the rest.
    bool InclusiveRest(xmlNodePtr element) {
        m_attributes.clear();
        for (xmlAttrPtr attr = element->properties; attr != nullptr; attr = attr->next) {
            m_attributes.push_back(attr);
        }
        for (xmlNsPtr ns = element->nsDef; ns != nullptr; ns = ns->next) {
            if (!IsXmlNs(ns) && !Rendered(ns->prefix, ns->href)) {
                m_namespaces.push_back(ns);
            }
        }
        for (xmlNsPtr ns = element->nsDef; ns != nullptr; ns = ns->next) {
            if (!IsXmlNs(ns)) {
                m_rendered.push_back({ns->prefix, ns->href});
            }
        }
        return Rest(element);
    }

    // The namespaces gathered and the attributes, sorted, then the end of the start tag.
    bool Rest(xmlNodePtr element) {
        std::sort(m_namespaces.begin(), m_namespaces.end(), NsBefore);
        for (xmlNsPtr ns : m_namespaces) {
            if (ns->prefix != nullptr) {
                m_pending += " xmlns:";
                Append(ns->prefix);
                m_pending += "=\"";
            } else {
                m_pending += " xmlns=\"";
            }
            Append(ns->href);
            m_pending += '"';
        }
        std::sort(m_attributes.begin(), m_attributes.end(), AttrBefore);
        for (xmlAttrPtr attr : m_attributes) {
            m_pending += ' ';
            if (attr->ns != nullptr && !IsEmpty(attr->ns->prefix)) {
                Append(attr->ns->prefix);
                m_pending += ':';
            }
            Append(attr->name);
            m_pending += "=\"";
            xmlNodePtr value = attr->children;
            if (value != nullptr && value->next == nullptr && value->type == XML_TEXT_NODE) {
                AppendCanonicalEscaped(m_pending, value->content, CanonicalEscaping::kAttribute);
            } else if (value != nullptr) {
                xmlChar* text = xmlNodeListGetString(element->doc, value, 1);
                if (text == nullptr) {
                    return false;
                }
                AppendCanonicalEscaped(m_pending, text, CanonicalEscaping::kAttribute);
                xmlFree(text);
            }
            m_pending += '"';
        }
        m_pending += '>';
        return Spill();
    }

    bool EndTag(xmlNodePtr element) {
        if (m_marks.empty()) {
            return false;
        }
        m_rendered.resize(m_marks.back());
        m_marks.pop_back();
        m_pending += "</";
        AppendName(element);
        m_pending += '>';
        return Spill();
    }

    // A node inside the root that is not an element: text and CDATA as text, a processing
    // instruction, a comment (left out). False for anything else.
    bool Leaf(xmlNodePtr node) {
        switch (node->type) {
            case XML_TEXT_NODE:
            case XML_CDATA_SECTION_NODE:
                AppendCanonicalEscaped(m_pending, node->content, CanonicalEscaping::kText);
                return Spill();
            case XML_PI_NODE:
                AppendPi(node);
                return Spill();
            case XML_COMMENT_NODE:
                return true;
            default:
                return false;
        }
    }

    // A child of the document before or after the root: a processing instruction on a line of its
    // own, a comment left out. False for anything else.
    bool OutsideRoot(xmlNodePtr node, bool beforeRoot) {
        if (node->type == XML_COMMENT_NODE) {
            return true;
        }
        if (node->type != XML_PI_NODE) {
            return false;
        }
        if (!beforeRoot) {
            m_pending += '\n';
        }
        AppendPi(node);
        if (beforeRoot) {
            m_pending += '\n';
        }
        return Spill();
    }

    bool Finish() { return Flush(); }

    // How many bytes of the canonical form are written so far.
    size_t Position() const { return m_flushed + m_pending.size(); }

private:
    struct RenderedNs {
        const xmlChar* prefix;
        const xmlChar* href;
    };

    // Whether the nearest rendered declaration of the prefix is of this URI (no declaration
    // counts as the empty default namespace).
    bool Rendered(const xmlChar* prefix, const xmlChar* href) const {
        for (size_t i = m_rendered.size(); i > 0; --i) {
            const RenderedNs& r = m_rendered[i - 1];
            if (SameText(prefix, r.prefix)) {
                return SameText(href, r.href);
            }
        }
        return IsEmpty(prefix) && IsEmpty(href);
    }

    void Append(const xmlChar* s) {
        if (s != nullptr) {
            m_pending += reinterpret_cast<const char*>(s);
        }
    }

    void AppendName(xmlNodePtr element) {
        if (element->ns != nullptr && !IsEmpty(element->ns->prefix)) {
            Append(element->ns->prefix);
            m_pending += ':';
        }
        Append(element->name);
    }

    void AppendPi(xmlNodePtr node) {
        m_pending += "<?";
        Append(node->name);
        if (!IsEmpty(node->content)) {
            m_pending += ' ';
            AppendCanonicalEscaped(m_pending, node->content, CanonicalEscaping::kPi);
        }
        m_pending += "?>";
    }

    // Moves the gathered text into the output once there is enough of it.
    bool Spill() { return m_pending.size() < kSpillSize || Flush(); }

    bool Flush() {
        bool ok = m_pending.empty() || m_out(m_pending.data(), m_pending.size());
        m_flushed += m_pending.size();
        m_pending.clear();
        return ok;
    }

    static constexpr size_t kSpillSize = 16 * 1024;

    CanonicalSink m_out;
    bool m_inclusive;
    std::string m_pending;
    size_t m_flushed = 0;
    std::vector<RenderedNs> m_rendered;
    // Where the rendered namespaces of each open element begin.
    std::vector<size_t> m_marks;
    std::vector<xmlNsPtr> m_namespaces;
    std::vector<xmlAttrPtr> m_attributes;
};

// ---- the stream ---------------------------------------------------------------------------------

// Marks in an element's _private: its start tag is written (its content follows piece by piece),
// or the element is written whole and its content freed (what is left is freed with its
// siblings once the next element begins).
char g_startWritten;
char g_written;
// A ds:Signature child of the root kept as a tree for verification (until the parse ends).
char g_kept;

const char kDsigNamespace[] = "http://www.w3.org/2000/09/xmldsig#";

bool IsDsigSignature(xmlNodePtr element) {
    return element->ns != nullptr && xmlStrEqual(element->name, BAD_CAST "Signature") &&
           xmlStrEqual(element->ns->href, BAD_CAST kDsigNamespace);
}

// Keeps the values of the attributes a look-up by identifier may take (local name "id" in any
// case and namespace: Id, ID, xml:id, wsu:Id ...; or one the parser registered as an ID): the
// content leaves the tree, and a name a signature resolves must not be carried there too.
void RecordIdentifiers(xmlNodePtr element, std::vector<size_t>& hashes) {
    for (xmlAttrPtr a = element->properties; a != nullptr; a = a->next) {
        if (a->atype == XML_ATTRIBUTE_ID || xmlStrcasecmp(a->name, BAD_CAST "id") == 0) {
            xmlNodePtr text = a->children;
            if (text != nullptr && text->next == nullptr && text->type == XML_TEXT_NODE &&
                text->content != nullptr) {
                hashes.push_back(IdentifierHash(reinterpret_cast<const char*>(text->content)));
                continue;
            }
            xmlChar* value = xmlNodeListGetString(element->doc, a->children, 1);
            hashes.push_back(
                IdentifierHash(value != nullptr ? reinterpret_cast<char*>(value) : ""));
            xmlFree(value);
        }
    }
}

// Calls visit(node, entering) for the node and every node below it in document order: an element
// on entering and again on leaving it, any other node once (entering). Stops at the first visit
// that returns false. No recursion: deep documents cannot exhaust the stack.
template <class Visit>
bool WalkSubtree(xmlNodePtr top, Visit&& visit) {
    xmlNodePtr node = top;
    for (;;) {
        if (!visit(node, true)) {
            return false;
        }
        if (node->type == XML_ELEMENT_NODE && node->children != nullptr) {
            node = node->children;
            continue;
        }
        for (;;) {
            if (node->type == XML_ELEMENT_NODE && !visit(node, false)) {
                return false;
            }
            if (node == top) {
                return true;
            }
            if (node->next != nullptr) {
                node = node->next;
                break;
            }
            node = node->parent;
            if (node == nullptr) {
                return false;
            }
        }
    }
}

class CStream {
public:
    CStream(xmlParserCtxtPtr ctxt, CStreamedContent& content)
        : m_ctxt(ctxt), m_content(content), m_canonical([&content](const char* data, size_t size) {
              return content.canonical.Append(data, size);
          }) {
        m_sink = SaveSink{&content.body, false};
        m_keep = content.keepsSignatures;
    }
    ~CStream() { CloseSave(); }
    CStream(const CStream&) = delete;
    CStream& operator=(const CStream&) = delete;

    static CStream* Of(void* ctx) {
        return static_cast<CStream*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
    }

    // After libxml2 made the element (and so ended any text run of its parent, which makes the
    // parent's earlier children safe to free).
    void ElementStarted(xmlNodePtr parent) {
        xmlNodePtr element = m_ctxt->node;
        if (m_failed || m_kept != nullptr) {
            // Inside a kept signature everything stays as the tree.
            return;
        }
        if (element == nullptr || element == parent || element->type != XML_ELEMENT_NODE) {
            Fail();
            return;
        }
        bool ok;
        if (parent == nullptr) {
            ok = element->parent == reinterpret_cast<xmlNodePtr>(m_ctxt->myDoc) &&
                 m_root == nullptr && !(m_keep && IsDsigSignature(element)) && BeginRoot(element);
        } else {
            ok = element->parent == parent && WriteBefore(parent, element);
            if (ok && m_keep && IsDsigSignature(element)) {
                // Written once it is complete; a signature deeper down is outside the class.
                ok = parent == m_root;
                m_kept = element;
                element->_private = &g_kept;
                if (!ok) {
                    Fail();
                }
                return;
            }
            if (ok && m_keep) {
                RecordIdentifiers(element, m_content.contentIdentifiers);
            }
        }
        if (!ok || !m_canonical.StartTag(element)) {
            Fail();
        }
    }

    // Before libxml2 closes the element (ctxt->node is still the element).
    xmlNodePtr ElementEnding() const { return m_failed ? nullptr : m_ctxt->node; }

    // After libxml2 closed it: written, and its content freed.
    void ElementEnded(xmlNodePtr element) {
        if (m_failed || (m_kept != nullptr && element != m_kept)) {
            return;
        }
        if (element == nullptr || m_ctxt->node != (element == m_root ? nullptr : element->parent)) {
            Fail();
            return;
        }
        if (element == m_kept) {
            m_kept = nullptr;
            if (!WriteKept(element)) {
                Fail();
            }
            return;
        }
        bool ok;
        if (element == m_root) {
            ok = WriteBefore(element, nullptr) && m_canonical.EndTag(element);
            m_rootEnded = ok;
        } else if (element->_private == &g_startWritten) {
            ok = WriteBefore(element, nullptr) &&
                 (m_save == nullptr || WriteSavedEndTag(m_save, m_sink, element)) &&
                 m_canonical.EndTag(element);
        } else {
            ok = element->_private == nullptr &&
                 (m_save == nullptr || xmlSaveTree(m_save, element) >= 0);
            for (xmlNodePtr c = element->children; ok && c != nullptr; c = c->next) {
                ok = m_canonical.Leaf(c);
            }
            ok = ok && m_canonical.EndTag(element);
            FreeChildren(element, nullptr);
        }
        element->_private = &g_written;
        if (!ok) {
            Fail();
        }
    }

    void Fail() {
        m_failed = true;
        xmlStopParser(m_ctxt);
    }

    // After the parse: what follows the root, and the checks that the document is of the class.
    bool Finish(xmlDocPtr doc) {
        if (m_failed || m_root == nullptr || !m_rootEnded || doc == nullptr ||
            xmlDocGetRootElement(doc) != m_root || doc->intSubset != nullptr ||
            doc->extSubset != nullptr || !SameEncoding(doc->encoding)) {
            return false;
        }
        for (xmlNodePtr n = m_root->next; n != nullptr; n = n->next) {
            if (!m_canonical.OutsideRoot(n, false)) {
                return false;
            }
        }
        if (!m_canonical.Finish() || !CloseSave()) {
            return false;
        }
        m_root->_private = nullptr;
        for (const CStreamedContent::KeptSignature& kept : m_content.kept) {
            kept.element->_private = nullptr;
        }
        m_content.root = m_root;
        m_content.rootNamespaces = CountNamespaces(m_root);
        m_content.rootAttributes = CountAttributes(m_root);
        return true;
    }

    static int CountNamespaces(xmlNodePtr element) {
        int n = 0;
        for (xmlNsPtr ns = element->nsDef; ns != nullptr; ns = ns->next) {
            ++n;
        }
        return n;
    }

    static int CountAttributes(xmlNodePtr element) {
        int n = 0;
        for (xmlAttrPtr a = element->properties; a != nullptr; a = a->next) {
            ++n;
        }
        return n;
    }

private:
    // The document's text is UTF-8 as it stands: no encoding named but UTF-8, nothing converted.
    bool BeginRoot(xmlNodePtr root) {
        xmlDocPtr doc = m_ctxt->myDoc;
        if (doc == nullptr || doc->intSubset != nullptr || doc->extSubset != nullptr ||
            xmlSaveNoEmptyTags || m_ctxt->input == nullptr || m_ctxt->input->buf == nullptr ||
            m_ctxt->input->buf->encoder != nullptr) {
            return false;
        }
        const xmlChar* encoding =
            m_ctxt->encoding != nullptr ? m_ctxt->encoding : m_ctxt->input->encoding;
        if (encoding != nullptr && xmlStrcasecmp(encoding, BAD_CAST "UTF-8") != 0) {
            return false;
        }
        m_hasEncoding = encoding != nullptr;
        if (m_hasEncoding) {
            m_encoding = reinterpret_cast<const char*>(encoding);
        }
        // The context the export writes the whole document with: the same escaping of the
        // content as there. A read for verification writes no serialisation.
        if (!m_keep) {
            m_save = xmlSaveToIO(WriteToText, nullptr, &m_sink,
                                 m_hasEncoding ? m_encoding.c_str() : nullptr, XML_SAVE_AS_XML);
            if (m_save == nullptr) {
                return false;
            }
        }
        for (xmlNodePtr n = doc->children; n != nullptr && n != root; n = n->next) {
            if (!m_canonical.OutsideRoot(n, true)) {
                return false;
            }
        }
        m_root = root;
        root->_private = &g_startWritten;
        return true;
    }

    bool SameEncoding(const xmlChar* encoding) const {
        if (encoding == nullptr) {
            return !m_hasEncoding;
        }
        return m_hasEncoding && xmlStrEqual(encoding, BAD_CAST m_encoding.c_str());
    }

    // Writes the parent's children before stop (all of them when stop is null) and frees them:
    // the parent's start tag first when it is not written yet; an element among them is already
    // written.
    bool WriteBefore(xmlNodePtr parent, xmlNodePtr stop) {
        if (parent->_private != &g_startWritten) {
            if (parent->_private != nullptr ||
                (m_save != nullptr && !WriteSavedStartTag(m_save, m_sink, parent))) {
                return false;
            }
            parent->_private = &g_startWritten;
        }
        for (xmlNodePtr c = parent->children; c != stop; c = c->next) {
            if (c == nullptr) {
                return false;
            }
            if (c->type == XML_ELEMENT_NODE) {
                if (c->_private != &g_written && c->_private != &g_kept) {
                    return false;
                }
            } else if ((m_save != nullptr && xmlSaveTree(m_save, c) < 0) || !m_canonical.Leaf(c)) {
                return false;
            }
        }
        FreeChildren(parent, stop);
        return true;
    }

    // Frees the parent's children before stop, but for the kept signatures.
    static void FreeChildren(xmlNodePtr parent, xmlNodePtr stop) {
        xmlNodePtr c = parent->children;
        while (c != nullptr && c != stop) {
            xmlNodePtr next = c->next;
            if (c->_private != &g_kept) {
                xmlUnlinkNode(c);
                xmlFreeNode(c);
            }
            c = next;
        }
    }

    // The canonical form of a complete kept signature, where the document has it, and its span.
    bool WriteKept(xmlNodePtr signature) {
        size_t begin = m_canonical.Position();
        bool written = WalkSubtree(signature, [this](xmlNodePtr node, bool entering) {
            if (node->type == XML_ELEMENT_NODE) {
                return entering ? m_canonical.StartTag(node) : m_canonical.EndTag(node);
            }
            return m_canonical.Leaf(node);
        });
        if (!written) {
            return false;
        }
        m_content.kept.push_back({signature, begin, m_canonical.Position()});
        return true;
    }

    bool CloseSave() {
        if (m_save == nullptr) {
            return true;
        }
        int closed = xmlSaveClose(m_save);
        m_save = nullptr;
        return closed >= 0 && !m_sink.failed;
    }

    xmlParserCtxtPtr m_ctxt;
    CStreamedContent& m_content;
    CCanonicalWriter m_canonical;
    SaveSink m_sink{};
    xmlSaveCtxtPtr m_save = nullptr;
    xmlNodePtr m_root = nullptr;
    bool m_rootEnded = false;
    bool m_failed = false;
    bool m_hasEncoding = false;
    std::string m_encoding;
    // A read for verification, and the kept signature being read.
    bool m_keep = false;
    xmlNodePtr m_kept = nullptr;
};

void StreamStartElement(void* ctx, const xmlChar* localname, const xmlChar* prefix,
                        const xmlChar* uri, int namespaceCount, const xmlChar** namespaces,
                        int attributeCount, int defaulted, const xmlChar** attributes) {
    xmlParserCtxtPtr ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    if (RefuseElement(ctxt, localname, prefix, namespaceCount, namespaces, attributeCount,
                      defaulted)) {
        CStream::Of(ctx)->Fail();
        return;
    }
    xmlNodePtr parent = ctxt->node;
    xmlSAX2StartElementNs(ctx, localname, prefix, uri, namespaceCount, namespaces, attributeCount,
                          defaulted, attributes);
    CStream* stream = CStream::Of(ctx);
    // Nothing may unwind through the parser.
    try {
        stream->ElementStarted(parent);
    } catch (...) {
        stream->Fail();
    }
}

void StreamEndElement(void* ctx, const xmlChar* localname, const xmlChar* prefix,
                      const xmlChar* uri) {
    CStream* stream = CStream::Of(ctx);
    xmlNodePtr element = stream->ElementEnding();
    xmlSAX2EndElementNs(ctx, localname, prefix, uri);
    try {
        stream->ElementEnded(element);
    } catch (...) {
        stream->Fail();
    }
}

// A DOCTYPE or an entity reference: outside the class, the tree path takes the document.
void StreamInternalSubset(void* ctx, const xmlChar* /*name*/, const xmlChar* /*externalId*/,
                          const xmlChar* /*systemId*/) {
    CStream::Of(ctx)->Fail();
}

void StreamReference(void* ctx, const xmlChar* /*name*/) {
    CStream::Of(ctx)->Fail();
}

// Any error or warning of the parser: the tree path reads the document again and reports it, so
// the diagnostics are those of that parse alone.
void StreamDiagnostic(void* ctx, xmlErrorPtr /*error*/) {
    CStream::Of(ctx)->Fail();
}

// Whether the node is one the canonical writer writes as libxml2's canonicaliser does: inside the
// root elements, text, CDATA, processing instructions and comments (namespace URIs it can carry);
// outside it processing instructions and comments.
bool WritableNode(xmlNodePtr node, bool insideRoot) {
    switch (node->type) {
        case XML_ELEMENT_NODE:
            for (xmlNsPtr ns = node->nsDef; ns != nullptr; ns = ns->next) {
                if (RefusedNamespace(ns)) {
                    return false;
                }
            }
            for (xmlAttrPtr a = node->properties; a != nullptr; a = a->next) {
                for (xmlNodePtr v = a->children; v != nullptr; v = v->next) {
                    if (v->type != XML_TEXT_NODE) {
                        return false;
                    }
                }
            }
            return true;
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
            return insideRoot;
        case XML_PI_NODE:
        case XML_COMMENT_NODE:
            return true;
        default:
            return false;
    }
}

// Calls visit(node, entering) for every node of the tree below the document in document order:
// an element on entering and again on leaving it, any other node once (entering). Stops at the
// first visit that returns false. No recursion: deep documents cannot exhaust the stack.
template <class Visit>
bool WalkTree(xmlDocPtr doc, Visit&& visit) {
    for (xmlNodePtr node = doc->children; node != nullptr; node = node->next) {
        if (!WalkSubtree(node, visit)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool TreeCanonicalFormWritable(xmlDocPtr doc) {
    if (doc == nullptr || xmlDocGetRootElement(doc) == nullptr) {
        return false;
    }
    return WalkTree(doc, [](xmlNodePtr node, bool entering) {
        return !entering || WritableNode(node, node->parent != nullptr &&
                                                   node->parent->type == XML_ELEMENT_NODE);
    });
}

bool WriteTreeCanonicalForm(xmlDocPtr doc, CanonicalSink sink, bool inclusive) {
    return TreeCanonicalFormWritable(doc) &&
           WriteWritableTreeCanonicalForm(doc, std::move(sink), inclusive);
}

bool WriteWritableTreeCanonicalForm(xmlDocPtr doc, CanonicalSink sink, bool inclusive) {
    xmlNodePtr root = xmlDocGetRootElement(doc);
    CCanonicalWriter writer(std::move(sink), inclusive);
    bool beforeRoot = true;
    bool ok = WalkTree(doc, [&](xmlNodePtr node, bool entering) {
        if (node->type == XML_ELEMENT_NODE) {
            if (!entering) {
                beforeRoot = beforeRoot && node != root;
                return writer.EndTag(node);
            }
            return writer.StartTag(node);
        }
        if (node->parent != nullptr && node->parent->type == XML_ELEMENT_NODE) {
            return writer.Leaf(node);
        }
        return writer.OutsideRoot(node, beforeRoot);
    });
    return ok && writer.Finish();
}

CStreamedContent* StreamedContentOf(xmlDocPtr doc) noexcept {
    if (doc == nullptr || doc->_private == nullptr) {
        return nullptr;
    }
    CStreamedContent* content = static_cast<CStreamedContent*>(doc->_private);
    return content->magic == CStreamedContent::kMagic ? content : nullptr;
}

bool StreamedRootUnchanged(const CStreamedContent& content) noexcept {
    xmlNodePtr root = content.root;
    return root != nullptr && root->doc != nullptr && xmlDocGetRootElement(root->doc) == root &&
           CStream::CountNamespaces(root) == content.rootNamespaces &&
           CStream::CountAttributes(root) == content.rootAttributes;
}

namespace {

bool Parse(const char* data, size_t length, bool keepSignatures, xmlDocPtr& doc,
           std::unique_ptr<CStreamedContent>& content) {
    doc = nullptr;
    content.reset();
    if (data == nullptr || length == 0 || length > static_cast<size_t>(INT_MAX)) {
        return false;
    }
    std::unique_ptr<CStreamedContent> made;
    try {
        made.reset(new CStreamedContent);
    } catch (...) {
        return false;
    }
    made->keepsSignatures = keepSignatures;
    MemoryReader reader{data, length};
    xmlParserCtxtPtr ctxt = NewRestrictedParser(reader);
    if (ctxt == nullptr) {
        return false;
    }
    xmlDocPtr parsed = nullptr;
    bool ok = false;
    try {
        CStream stream(ctxt, *made);
        ctxt->_private = &stream;
        ctxt->sax->startElementNs = StreamStartElement;
        ctxt->sax->endElementNs = StreamEndElement;
        ctxt->sax->internalSubset = StreamInternalSubset;
        ctxt->sax->reference = StreamReference;
        ctxt->sax->serror = StreamDiagnostic;
        xmlParseDocument(ctxt);
        parsed = ctxt->myDoc;
        ctxt->myDoc = nullptr;
        ok = ctxt->wellFormed && !reader.refused && stream.Finish(parsed);
    } catch (...) {
        parsed = parsed != nullptr ? parsed : ctxt->myDoc;
        ctxt->myDoc = nullptr;
        ok = false;
    }
    ctxt->_private = nullptr;
    xmlFreeParserCtxt(ctxt);
    if (!ok) {
        if (parsed != nullptr) {
            xmlFreeDoc(parsed);
        }
        return false;
    }
    parsed->_private = made.get();
    doc = parsed;
    content = std::move(made);
    return true;
}

}  // namespace

bool ParseStreamed(const char* data, size_t length, xmlDocPtr& doc,
                   std::unique_ptr<CStreamedContent>& content) {
    return Parse(data, length, false, doc, content);
}

bool ParseStreamedKeepingSignatures(const char* data, size_t length, xmlDocPtr& doc,
                                    std::unique_ptr<CStreamedContent>& content) {
    return Parse(data, length, true, doc, content);
}

bool ForEachCanonicalPiece(const CStreamedContent& content, size_t skipBegin, size_t skipEnd,
                           const CanonicalSink& sink) {
    size_t at = 0;
    return content.canonical.ForEachBlock([&](const char* data, size_t size) {
        const size_t start = at;
        at += size;
        // The parts of [start, at) before skipBegin and from skipEnd on.
        if (start < skipBegin && !sink(data, std::min(at, skipBegin) - start)) {
            return false;
        }
        if (at > skipEnd) {
            size_t from = std::max(start, skipEnd);
            return sink(data + (from - start), at - from);
        }
        return true;
    });
}

size_t IdentifierHash(const char* value) {
    return std::hash<std::string_view>()(value);
}

bool StreamedContentMayCarry(const CStreamedContent& content, const char* value) {
    const size_t hash = IdentifierHash(value);
    return std::find(content.contentIdentifiers.begin(), content.contentIdentifiers.end(), hash) !=
           content.contentIdentifiers.end();
}
