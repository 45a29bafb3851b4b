// The transforms a signed or encrypted document may make the XML Security Library run: the
// canonicalisations, Base64, the enveloped-signature transform and the XPath filters (under the
// bounds of xml_xpath_filter.h) that the supported signatures and XML Encryption need, the digest
// and signature methods of the crypto backend, and the content ciphers. Nothing that runs code of
// the document's author (XSLT) or reads outside the document is on any list.
#pragma once

#include <xmlsec/transforms.h>

#include "win32/winerror.h"
#include "xades/private.h"

enum XmlTransformUse : unsigned {
    // Transforms of a Reference, a CipherReference or a RetrievalMethod.
    kXmlDocumentTransforms = 1,
    // Digest methods of a Reference.
    kXmlDigestMethods = 2,
    // SignedInfo's CanonicalizationMethod and SignatureMethod.
    kXmlSignedInfoMethods = 4,
    // The block ciphers an EncryptedData may name.
    kXmlContentCiphers = 8,
};

// Replaces the list with exactly the transforms of the uses given (a bit set of XmlTransformUse).
// 0, or -1 when the list cannot be filled (it is then left empty, which the library reads as
// "everything": callers treat -1 as a failure to make the context).
int AllowXmlTransforms(xmlSecPtrListPtr list, unsigned uses);

// The same list for a transform context, its URIs kept to the document itself, and
// PrepareXmlChain as what it does before each run.
int RestrictXmlTransformCtx(xmlSecTransformCtxPtr ctx, unsigned uses);

// Transforms one Reference, CipherReference or RetrievalMethod may name in its Transforms element:
// \config\XAdES\TransformLimit (long, at least 1; missing or out of range means the default). Real
// signatures name two or three; each more canonicalisation costs a pass over the document.
constexpr long kXmlDefaultTransformLimit = 16;
long XmlTransformLimit();

// What a chain of a signed or encrypted document does before it runs (its context's pre-execute
// callback; the signature context's callbacks call it first): a chain naming more transforms
// than the limit is refused, and every stock canonicalisation, the ones the XML Security Library
// put in by itself while it built the chain (between a node set and binary data) included, is
// replaced by the own one. 0, or -1 with the chain left to fail.
int PrepareXmlChain(xmlSecTransformCtxPtr ctx);

// Within a scope (one signing, verification or decryption on the thread; scopes nest, the inner
// one in force while it lives), whether a chain was refused for naming too many transforms.
class CXmlTransformLimitScope {
public:
    CXmlTransformLimitScope() noexcept;
    ~CXmlTransformLimitScope();
    CXmlTransformLimitScope(const CXmlTransformLimitScope&) = delete;
    CXmlTransformLimitScope& operator=(const CXmlTransformLimitScope&) = delete;

    bool Exceeded() const noexcept { return m_exceeded; }
    void MarkExceeded() noexcept { m_exceeded = true; }
    // The scope open on this thread, or null.
    static CXmlTransformLimitScope* Current() noexcept;

private:
    bool m_exceeded = false;
    CXmlTransformLimitScope* m_previous;
};

// The code of a run refused for that: the documents' limits all say "not enough quota".
const HRESULT XML_E_TRANSFORM_LIMIT = HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA);

// Whether the transform is one of the canonicalisations (inclusive 1.0 and 1.1, exclusive, each
// with and without comments).
bool IsXmlCanonicalization(xmlSecTransformId id);

// A document's Base64 transforms are the backend's checked one (trovane_xmlsec_mscrypto.h): text
// its decoder refuses goes no further, and the run fails further on with nothing left behind.
// Whether a Base64 transform of the chain refused its text.
bool XmlBase64Refused(const xmlSecTransformCtx* ctx);

// A Reference to the whole document (URI="") whose transforms are exactly the enveloped-signature
// transform and one canonicalisation gets, in place of the enveloped-signature transform, one that
// hands the canonicaliser the document with the enclosing Signature unlinked for the run: the same
// octets without a test of every node against the node set. Every other chain is left as it is.
// Used in a Reference chain's pre-execute callback, after PrepareXmlChain. 0, or -1 when the
// replacement cannot be made.
int ShortcutEnvelopedReference(xmlSecTransformCtxPtr ctx);
