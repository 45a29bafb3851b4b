// A document read as a stream for an enveloped signature: libxml2 builds the tree as usual, but
// every piece of the root's content is written out and freed as soon as it is complete, so only
// the open elements and the pieces of the element being read are held at any time. Two texts are
// written as the parse goes: the content as the document's serialisation writes it, and the
// exclusive canonical form (1.0, without comments) of the whole document. A document read for
// verification keeps its signatures (the ds:Signature children of the root) as trees instead, and
// only the canonical form beside them.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "xades/private.h"
#include "xades/xml/xml_document.h"

// Takes the next piece of a canonical form; false stops the writing.
using CanonicalSink = std::function<bool(const char*, size_t)>;

// What a streamed import keeps beside the skeleton of the document.
struct CStreamedContent {
    // Tells this record from anything else a document's _private might hold.
    static constexpr unsigned kMagic = 0x5354524Du;
    unsigned magic = kMagic;
    // The root's content as the serialisation writes it (between the root's tags).
    CXmlText body;
    // The exclusive canonical form of the whole document as it was read.
    CXmlText canonical;
    // The root and the count of its namespace declarations and attributes when it was read: the
    // canonical form holds for the skeleton only while they are as they were.
    xmlNodePtr root = nullptr;
    int rootNamespaces = 0;
    int rootAttributes = 0;
    // Set once the canonical form has been digested (and released).
    bool consumed = false;
    // A document read for verification keeps every ds:Signature child of the root as a tree (the
    // root holds them alone) and no serialisation; the canonical form then includes each of them,
    // between begin and end.
    struct KeptSignature {
        xmlNodePtr element;
        size_t begin;
        size_t end;
    };
    bool keepsSignatures = false;
    std::vector<KeptSignature> kept;
    // The hashes (IdentifierHash) of the identifier values the content carried outside the kept
    // signatures: the skeleton no longer holds those elements.
    std::vector<size_t> contentIdentifiers;
};

// The hash of an identifier value the streamed read keeps.
size_t IdentifierHash(const char* value);

// Whether the content outside the kept signatures may carry the value as an identifier (by hash:
// false means it does not).
bool StreamedContentMayCarry(const CStreamedContent& content, const char* value);

// The record of a document imported as a stream, or null.
CStreamedContent* StreamedContentOf(xmlDocPtr doc) noexcept;

// Whether the root of the skeleton still has the namespace declarations and attributes it had
// when the canonical form was written.
bool StreamedRootUnchanged(const CStreamedContent& content) noexcept;

// Parses the bytes as ImportStreamed describes. True with the skeleton in doc and its record in
// content (doc->_private pointing to it); false, with nothing made, for a document outside the
// class this path is exact for and on any failure.
bool ParseStreamed(const char* data, size_t length, xmlDocPtr& doc,
                   std::unique_ptr<CStreamedContent>& content);

// The same read for the verification of the signatures the document holds: every ds:Signature
// child of the root stays a tree, the rest is kept only as the canonical form. False, with nothing
// made, besides the cases above, for a document whose root is a ds:Signature or that has one deeper
// in the content: a walk for signatures must find in the skeleton what it finds in the whole tree.
// The values of the content's attributes of local name "id" in any case or namespace (or
// registered IDs) are kept as hashes in contentIdentifiers, so that a reference by identifier can
// tell whether the skeleton finds every carrier.
bool ParseStreamedKeepingSignatures(const char* data, size_t length, xmlDocPtr& doc,
                                    std::unique_ptr<CStreamedContent>& content);

// The record's canonical form without the span [skipBegin, skipEnd), in its pieces, to the sink;
// false when the sink refused one.
bool ForEachCanonicalPiece(const CStreamedContent& content, size_t skipBegin, size_t skipEnd,
                           const CanonicalSink& sink);

// Whether the writer of the streamed canonical form writes this document's tree exactly as
// libxml2's canonicaliser writes its exclusive canonical form (1.0, without comments, no prefix
// list): elements whose namespace URIs are absolute, text, CDATA, processing instructions and
// comments; no DOCTYPE or entity reference anywhere. One walk of the tree.
bool TreeCanonicalFormWritable(xmlDocPtr doc);

// Writes that canonical form of the whole document by one walk of its tree, in pieces of about
// 16 KiB to the sink (nothing is gathered whole). False, with nothing written, when the document
// is not writable as above; false too when the sink refused a piece. Inclusive: the inclusive
// canonical form 1.0, without comments, instead.
bool WriteTreeCanonicalForm(xmlDocPtr doc, CanonicalSink sink, bool inclusive = false);
// The same for a document the caller found TreeCanonicalFormWritable, without walking it again.
bool WriteWritableTreeCanonicalForm(xmlDocPtr doc, CanonicalSink sink, bool inclusive);

// ---- the pieces shared with CXmlDoc's import and export
// ------------------------------------------

// The caller's bytes handed to the parser a piece at a time: the parser keeps only what it has
// not consumed yet instead of a copy of the whole document.
struct MemoryReader {
    const char* data;
    size_t left;
    // The parser fed, once made: an element that has grown past the limit of its attributes gets
    // no more text (the parser's check of an element's attributes costs their count squared).
    xmlParserCtxtPtr parser = nullptr;
    bool refused = false;
    // The prefixes ("" for the default namespace) whose declaration the internal subset defaults,
    // by the qualified name of the element, and what the defaults have added to elements so far.
    std::unordered_map<std::string, std::unordered_set<std::string>> defaultedPrefixes{};
    unsigned long defaultsAdded = 0;
};

// Attributes and namespace declarations one element may carry; an element with more is refused.
constexpr int kMaxElementAttributes = 10000;

// Attributes and namespace declarations the internal subset's defaults may add to the elements of
// one document, all together. libxml2 adds a defaulted namespace declaration to every element of
// the type, and checks each defaulted attribute against the element's others, so a few bytes of
// declarations would otherwise cost memory and time for every element; a document past this is
// refused.
constexpr unsigned long kMaxDefaultedAttributes = 10000;

// Stops the parser at an element it must not take: more than kMaxElementAttributes attributes and
// namespace declarations, or defaults of the internal subset that take the document past
// kMaxDefaultedAttributes (the document is then not well-formed); true when it did. Every
// start-of-element callback of a restricted parser calls it first, with its own arguments.
bool RefuseElement(xmlParserCtxtPtr ctxt, const xmlChar* localname, const xmlChar* prefix,
                   int namespaceCount, const xmlChar** namespaces, int attributeCount,
                   int defaulted);

// A parser of the reader's bytes with the options of every import (xml_document.h): no network,
// no entity substitution, any entity declaration refused, no DTD loading, no element with more
// attributes than the limit above and no more defaults than the limit above. Null when libxml2
// cannot make one; the caller frees it (xmlFreeParserCtxt).
xmlParserCtxtPtr NewRestrictedParser(MemoryReader& reader);

// The output of a save context: the text it writes into and whether a write failed.
struct SaveSink {
    CXmlText* text;
    bool failed;
};

// The save context's output callback for a SaveSink.
int WriteToText(void* context, const char* buffer, int length);

// Flushes the context into its sink; false when it or the sink failed.
bool FlushedSave(xmlSaveCtxtPtr save, const SaveSink& sink);

// The element's start tag as the serialisation writes it when the element has content.
bool WriteSavedStartTag(xmlSaveCtxtPtr save, SaveSink& sink, xmlNodePtr element);

// The element's end tag.
bool WriteSavedEndTag(xmlSaveCtxtPtr save, SaveSink& sink, xmlNodePtr element);
