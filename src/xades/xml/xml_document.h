// The parsed XML document that the XAdES and XML-encryption functions pass around: imported from
// XML text or from Base64 text that carries XML, written back out in the same outer form.
//
// Documents are parsed with fixed options whatever the host set as libxml2's global defaults: no
// network, no entity substitution, no DTD loading or validation. A document that declares any
// entity (the entity-expansion and external-entity attacks) is refused before anything expands.
// The parser reads the caller's bytes piece by piece instead of taking a copy of them whole.
#pragma once

#include <libxml/tree.h>

#include <memory>
#include <utility>
#include <vector>

#include "atl/atlstr.h"
#include "capi/wincrypt.h"
#include "common/atl2.h"
#include "util/blob.h"
#include "xades/private.h"

// A serialised document, written in blocks while the tree it comes from is still alive and copied
// out in one piece once the tree is gone: the text never grows by copying, and the tree, the text
// and the caller's copy are never all held at once.
class CXmlText {
public:
    CXmlText() noexcept = default;
    CXmlText(const CXmlText&) = delete;
    CXmlText& operator=(const CXmlText&) = delete;

    size_t Size() const noexcept { return m_size; }
    bool Empty() const noexcept { return m_size == 0; }
    // Appends the bytes; false when memory runs out (the text is then incomplete).
    bool Append(const char* data, size_t length) noexcept;
    void Clear() noexcept;
    // Removes the last bytes when they are `suffix` (false, and nothing removed, when not).
    bool RemoveSuffix(const char* suffix, size_t length) noexcept;
    // Copies the whole text to out (Size() bytes).
    void CopyTo(char* out) const noexcept;
    // Takes over the blocks of other after its own, without copying them; other is left empty.
    bool AppendMoved(CXmlText& other) noexcept;
    // Calls visit(data, length) for each block in order while it returns true; false when one
    // returned false.
    template <class F>
    bool ForEachBlock(F&& visit) const {
        for (const Block& block : m_blocks) {
            if (block.used > 0 && !visit(block.data.get(), block.used)) {
                return false;
            }
        }
        return true;
    }
    // Moves the text into a new blob (new for the record, new[] for the bytes: XadesFreeBlob
    // releases it), freeing each block once copied; the text is left empty. E_OUTOFMEMORY leaves
    // it as it was.
    HRESULT MoveToBlob(PCRYPT_DATA_BLOB* destination) noexcept;

private:
    // Small enough to be carved from the room a freed tree leaves in the heap.
    static constexpr size_t kBlockSize = 64 * 1024;
    struct Block {
        std::unique_ptr<char[]> data;
        size_t used;
    };
    std::vector<Block> m_blocks;
    size_t m_size = 0;
};

struct CStreamedContent;

class CXmlDoc {
public:
    CXmlDoc() noexcept;
    ~CXmlDoc();
    CXmlDoc(const CXmlDoc&) = delete;
    CXmlDoc& operator=(const CXmlDoc&) = delete;

    // Parses text (XML, or Base64 of XML: the text counts as Base64 exactly when the platform's
    // decoder accepts it so; then the Base64 flag is set). A document held before is freed first.
    // S_OK, or XML_E_PARSE when the text gives no document with a root element.
    HRESULT Import(const ATL::CStringA& text);
    HRESULT Import(const BYTE* data, DWORD length);
    HRESULT Import(const Trovane::CBlob& data);
    // Import for a document that is to get an enveloped signature as the last child of its root.
    // A plain UTF-8 document (no DOCTYPE, no Base64) is read as a stream: what stays as the tree
    // is its skeleton (what precedes the root, the root element without its content, what
    // follows it), and the content is kept as its serialisation and as the exclusive canonical
    // form of the whole document, which a whole-document Reference of the enveloped Signature
    // digests (ExportAndFree puts the content back between the root's tags). Any other text, or
    // any trouble on the way, gets Import itself, with its results and codes.
    HRESULT ImportStreamed(const BYTE* data, DWORD length);
    // Import for verifying the signatures of a plain UTF-8 document: read as a stream that keeps
    // every ds:Signature child of the root as a tree, the rest only as the canonical form of the
    // whole document with the span of each kept signature (ParseStreamedKeepingSignatures). True
    // when it was read so; false, with no document held, for any other text or any trouble (the
    // caller then imports it whole). Such a document cannot be exported.
    bool ImportKeepingSignatures(const BYTE* data, DWORD length);
    // The record of a document read as a stream, or null.
    const CStreamedContent* Streamed() const noexcept { return m_streamed.get(); }

    // A new empty document (XML 1.0) with the given character set, encoding (taken over; it must
    // come from libxml2's allocator, null for none) and Base64 flag. XML_E_MISSING when libxml2
    // cannot make it.
    HRESULT Create(int charset, xmlChar* encoding, bool base64);

    // Serialises the whole document (Base64 of it when the flag is set). S_OK; a failure leaves
    // the text empty (resp. the destination unchanged) and returns the failure's code:
    // XML_E_MISSING without a document (or for a document read as a stream, whose content only
    // ExportAndFree writes), E_INVALIDARG for a null destination, E_OUTOFMEMORY or the encoder's
    // error. The blob is allocated with new (record) and new[] (bytes); XadesFreeBlob
    // releases it.
    HRESULT Export(ATL::CStringA& text);
    HRESULT Export(PCRYPT_DATA_BLOB* destination);
    // The same serialisation into blocks (see CXmlText); a failure leaves the text empty.
    HRESULT Export(CXmlText& text);
    // The same serialisation, freeing the tree on the way: the root's content is freed piece by
    // piece once written, so the text takes the room the tree gives back instead of adding to it.
    // A document read as a stream gets its kept content right after the root's start tag, before
    // what the root holds now. The document is gone afterwards, whatever the result; a failure
    // leaves the text empty.
    HRESULT ExportAndFree(CXmlText& text);

    xmlDocPtr& GetHandle() noexcept { return m_doc; }
    xmlNodePtr GetRootElement() const noexcept;
    bool IsBase64Content() const noexcept { return m_base64; }
    // Frees the document now.
    void Cleanup() noexcept;
    // Exchanges the two documents (and their Base64 flags).
    void Swap(CXmlDoc& other) noexcept;

private:
    HRESULT ParseInto(const char* data, size_t length, const char* failureLine);

    xmlDocPtr m_doc = nullptr;
    bool m_base64 = false;
    // The content of a document imported as a stream; m_doc->_private points to it.
    std::unique_ptr<CStreamedContent> m_streamed;
};

// The document of the signature functions, with the operations for WS-Security documents.
class CXMLDocPtrEx : public CXmlDoc {
public:
    // Declares the value of every WS-Security utility Id attribute as an XML ID, the first owner
    // in document order winning; a value already declared keeps its owner. S_OK.
    HRESULT RegisterWsuID();

    // Follows a SecurityTokenReference to the security token it names (the Reference's URI without
    // its first character, matched against the token's attribute of local name Id) and puts the
    // X.509 certificate carried there into certificate. XML_E_MISSING when a child, an attribute
    // value or the token is missing or wrong; raises ATL::CAtlException XML_E_MISSING when the
    // Reference or the token lacks one of its attributes; the certificate decoder's code when the
    // token holds no certificate.
    HRESULT GetCertFromSecurityTokenReference(xmlNodePtr tokenReference,
                                              ATL2::CCertContext& certificate);
};

// Replaces the element's content by one text node holding the bytes as they are: "&", "<" and
// the like are written escaped and read back unchanged (a name such as "O=A&B" survives).
// E_INVALIDARG for a null element or null text with a length, E_OUTOFMEMORY when libxml2 fails.
HRESULT SetElementText(xmlNodePtr element, const char* text, size_t length);

namespace ATL2 {

// The platform's CryptStringToBinaryA into a byte string (zero bytes kept, length = byte count).
// S_OK, or the last error as an HRESULT (output unchanged). Raises ATL::CAtlException
// E_INVALIDARG when the platform reports more bytes than it was given room for.
HRESULT CryptStringToBinaryA(const char* text, DWORD length, DWORD flags, ATL::CStringA& bytes);

}  // namespace ATL2
