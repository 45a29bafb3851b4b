// Documents from outside through the XML layer: imported (XML or Base64), their WS-Security
// identifiers declared, canonicalised, each Signature's signer looked for and the signature
// verified with the lenient identifiers on, the first EncryptedData decrypted, the root element's
// text read as a date-time, and the document exported. Failures are expected; crashes, leaks and
// undefined behaviour are not.
#include "xades/verify/verify_certid.h"
#include "xades/xml/xml_sigctx.h"

// xmlsec.h first: the other xmlsec headers rely on its types.
// clang-format off
#include <xmlsec/xmlsec.h>
// clang-format on
#include <xmlsec/errors.h>
#include <xmlsec/xmltree.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "atl/atlexcept.h"
#include "xades/xml/xml_c14n.h"
#include "xades/xml/xml_datetime.h"
#include "xades/xml/xml_document.h"
#include "xades/xml/xml_encctx.h"
#include "xades/xml/xml_libs.h"

namespace {

void quiet(const char*, int, const char*, const char*, const char*, int, const char*) {}
void quietGeneric(void*, const char*, ...) {}

// The root element's own text, as much of it as a date-time can use. xmlNodeGetContent would
// walk the whole tree and expand every entity reference on the way (which the parser left
// unexpanded): on a large or nested document the harness, not the code under test, took minutes.
std::string rootText(xmlNodePtr root) {
    const size_t kMax = 256;
    std::string text;
    for (xmlNodePtr n = root != nullptr ? root->children : nullptr;
         n != nullptr && text.size() < kMax; n = n->next) {
        if ((n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) &&
            n->content != nullptr) {
            const char* chars = reinterpret_cast<const char*>(n->content);
            text.append(chars, strnlen(chars, kMax - text.size()));
        }
    }
    return text;
}

void verifyAll(CXMLDocPtrEx& doc) {
    xmlNodePtr node = xmlSecFindNode(doc.GetRootElement(), BAD_CAST "Signature",
                                     BAD_CAST "http://www.w3.org/2000/09/xmldsig#");
    if (node == nullptr) {
        return;
    }
    CXMLSignatureNodePtrEx signature(node);
    CXMLSecDSigCtxPtrEx ctx;
    CXadesSignerLocator locator;
    if (ctx.Create() == S_OK &&
        ctx.InitBySignatureNodeAndFillCert(doc, signature, locator) == S_OK) {
        ctx.SetFlag(0x10);
        ctx.Verify(signature);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = [] {
        LoadXMLLibs();
        xmlSecErrorsSetCallback(quiet);
        xmlSetGenericErrorFunc(nullptr, quietGeneric);
        return true;
    }();
    (void)started;
    if (size > 0xFFFFFFFFu) {
        return 0;
    }
    try {
        CXMLDocPtrEx doc;
        if (doc.Import(data, static_cast<DWORD>(size)) != S_OK) {
            return 0;
        }
        doc.RegisterWsuID();
        ATL::CStringA text;
        CanonicalizeXmlNode(doc.GetRootElement(), doc.GetHandle(), nullptr, text);
        Trovane::CDateTime time;
        TryGetUTCTimeFromStr(rootText(doc.GetRootElement()).c_str(), time);
        verifyAll(doc);
        doc.Export(text);

        CEncXmlDoc encrypted;
        if (encrypted.Import(data, static_cast<DWORD>(size)) == S_OK) {
            CEncXmlCtx ctx;
            if (ctx.Create() == S_OK && ctx.AddKeysStores(0, nullptr) == S_OK) {
                ctx.Decrypt(encrypted);
            }
        }
    } catch (const ATL::CAtlException&) {
        // Raised for missing attributes and unreadable values: a clean refusal.
    }
    return 0;
}
